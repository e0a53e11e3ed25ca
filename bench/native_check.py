#!/usr/bin/env python3
"""The real program played natively to a real PipeWire graph: how soon a key
reaches the sink, and does every cycle get its frames?

A private PipeWire (harness.PipeWireServer: pipewire, wireplumber,
pipewire-pulse; the graph at 44100 Hz, a null sink "cap") is recorded from the
sink's monitor through pipewire-pulse with parec, asking for 10 ms
fragments, from before the program starts. The program picks the sink "cap"
(driver 1), the native output, and carrier note keys are typed at random
moments 0.3-0.9 s apart. The recording is followed frame by frame beside the
graph's stream (bench/keystream.py): any sample no key explains is a wrong
sample and fails the run. A stretch of silence inside the program's sound (a
cycle the sink played nothing in) is counted and taken out first, and the
frames after it must go on where those before it left off. A key's delay
runs from the moment it was typed to the moment its first frame reached the
sink, as a device would play it (recording.Recorder.time_of: each cycle's
frames from the cycle's start on).

Runs, each on a server of its own: at the quantum the program asks for
(256 frames), and with the quantum forced to 1024 before the program starts.
For each, the cycles the program itself counted as filled too late (its
stream statistics are not printed: the graph's own error counts, from
pw-top, stand for them), and the CPU time the hypervisor stole.

    bench/native_check.py [keys] [quanta]   (default 24 and "0,1024", 0 being
        the program's own; FIVESINE_BIN picks the binary, default
        build/fivesine; FIVESINE_SEED repeats a run's keys)
"""
import struct
import sys
import time

import keystream as ks
import recording as rec

h = ks.h

# Frames of the model's stream, before any key, that locate the program's
# first frame in the recording.
ANCHOR = 4096
# Frames of 0 on end that the program's stream never holds: a silence.
SILENCE = 32


def play(keys, quantum):
    seed, rng = ks.seeded_rng()
    notes = ks.note_keys(keys, rng)
    server = h.PipeWireServer()
    recorder = top = None
    typed = []
    machine = ks.cpu_times()
    try:
        if quantum:
            server.force_quantum(quantum)
        top = h.GraphTop(server)
        recorder = rec.Recorder(server.client_env(), "cap.monitor", 10)
        home = h.Home(server.rc)
        with h.start_playing(home, driver_key=b"1", env=server.env) as run:
            run.read_for(1.0)
            for key in notes:
                run.read_for(rng.uniform(0.3, 0.9))
                typed.append(time.monotonic())
                run.send(key)
            run.read_for(1.0)
            graph = top.nodes()
            h.terminate(run)
        time.sleep(0.5)
        recorder.stop()
        data = recorder.data()
    finally:
        if recorder:
            recorder.stop()
        if top:
            top.stop()
        server.stop()
    stolen = ks.steal_since(machine)
    anchor = b"".join(struct.pack("<hh", v, v) for v in h.reference_stream(ANCHOR))
    start = rec.find_frames(data, anchor)
    if start < 0:
        raise SystemExit("the program's first frames are not in the recording (seed %d)" % seed)
    first = start // rec.FRAME
    frames = (len(data) - start) // rec.FRAME
    recorded = struct.unpack("<%dh" % (2 * frames), data[start:start + 4 * frames])[0::2]
    samples, kept, silences = without_silences(recorded)
    follower = ks.Follower(samples, [ks.NOTES[k] for k in notes])
    stop = follower.follow()
    # The sound ends where the program was ended: silence after that.
    tail = samples[stop:]
    if stop < len(samples) and any(tail):
        raise SystemExit("WRONG SAMPLE: the recording departs from the graph's stream at frame %d, after %d of %d "
                         "keys; %s (seed %d)" % (stop, len(follower.taken), keys, follower.describe(stop), seed))
    cycle = graph.get("cap", (0, 0))[0]
    delays = [recorder.time_of(first + kept[frame], cycle) - moment
              for moment, frame in zip(typed, follower.taken) if frame is not None]
    return delays, graph, cycle, stolen, seed, len(follower.taken), len(follower.torn), silences


def without_silences(recorded):
    """The recording with the stretches of silence inside the program's sound
    taken out (cycles the sink played nothing in: the stream never has
    SILENCE frames of 0 on end), so that the follower sees whether the
    program's frames went on after them where they had left off, as a late
    cycle would, or some were lost (a wrong sample); the silence after the
    program was ended stays. Returns (samples, the recorded frame of each,
    [(recorded frame, frames) of each silence])."""
    samples, kept, silences = [], [], []
    end = len(recorded)
    while end and recorded[end - 1] == 0:
        end -= 1
    i = 0
    while i < end:
        if recorded[i] == 0:
            j = i
            while recorded[j] == 0:
                j += 1
            if j - i >= SILENCE:
                silences.append((i, j - i))
                i = j
                continue
        samples.append(recorded[i])
        kept.append(i)
        i += 1
    samples.extend(recorded[end:])
    kept.extend(range(end, len(recorded)))
    return samples, kept, silences


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    quanta = [int(q) for q in (sys.argv[2] if len(sys.argv) > 2 else "0,1024").split(",")]
    for quantum in quanta:
        delays, graph, cycle, stolen, seed, placed, torn, silences = play(keys, quantum)
        mine = graph.get("fivesine", (0, 0))
        print("native, %s: the graph's quantum %d frames (%.1f ms)"
              % ("the program's own quantum" if not quantum else "quantum forced to %d" % quantum,
                 cycle, 1000.0 * cycle / ks.RATE))
        if delays:
            print("  key to ear over %d keys: median %.1f ms, worst %.1f ms, best %.1f ms" %
                  ((len(delays),) + ks.ms_summary(delays)))
        print("  keys placed %d of %d, torn %d; errors the graph counted: %s; fivesine's node %s"
              % (placed, keys, torn, ", ".join("%s %d" % (n, e) for n, (_, e) in sorted(graph.items())), mine))
        print("  silences inside the program's sound (cycles the sink played nothing in; the program's frames went "
              "on after each where they had left off): %d, %d frames%s"
              % (len(silences), sum(n for _, n in silences),
                 "" if not silences else " (recorded frame, frames: %s)" % silences[:10]))
        print("  %.0f%% of the machine's CPU time stolen by the hypervisor; seed %d" % (stolen, seed))


if __name__ == "__main__":
    main()
