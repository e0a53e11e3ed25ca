#!/usr/bin/env python3
"""The real program through a real PipeWire graph, by PipeWire's own ALSA
plugin as ALSA's default: how soon a key reaches the sink, and is every frame
played, also when the graph's quantum changes while it plays?

A private PipeWire (harness.PipeWireServer: pipewire, wireplumber,
pipewire-pulse; the graph at 44100 Hz, a null sink "cap") is recorded from
the sink's monitor through pipewire-pulse with parec, asking for 10 ms
fragments, from before the program starts; pw-top runs beside it for the
graph's quantum and error counts. The program plays with the write shim
preloaded and a note key typed every second (bench/recording.py). Two runs,
each on a server of its own:

1. Key to ear, at the graph's own quantum: `keys` keys. A key's delay runs
   from the moment it was typed to the moment its first frame reached the
   sink, as a device would play it (recording.Recorder.time_of: each cycle's
   frames from the cycle's start on). Split at the write that handed the
   frame over: key to write (waiting for the slice, computing it), and write
   to sink (the program's queue in the plugin's ring, and the graph). Also
   "key to frame due" as bench/pulse_check.py gives it through PulseAudio
   (t0 + k/44100 from the first write), to compare with.
2. `seconds` s with the quantum forced to `quantum` frames after a third of
   them (pw-metadata -n settings 0 clock.force-quantum), every frame checked
   against the graph's stream and the recording: gaps before and after the
   first second at the new quantum are counted apart.

For both: the writes that found the queue dry, the graph's errors while the
program played, and how much CPU the hypervisor stole.

    bench/pipewire_check.py [keys] [seconds] [quantum]   (default 20 30 2048;
        FIVESINE_BIN picks the binary, default build/fivesine; FIVESINE_SHIM
        the shim; FIVESINE_PW_ALSA_PLUGIN PipeWire's ALSA plugin; FIVESINE_KEEP=DIR
        keeps each run's files in DIR/1 and DIR/2)

Exits 1 when a frame handed over is not the graph's, or the second run has a
gap after the first second at the new quantum.
"""
import os
import sys

import keystream as ks
import recording as rec



def played(seconds, during=None):
    """One run on a server of its own; returns (run, the quantum the graph
    ran at before the program ended)."""
    run = rec.play_on_pipewire(seconds, "rc", during)
    return run, run.graph[1].get("cap", (0, 0))[0]


def summary(run, checked, quantum):
    print("  the graph's quantum %d frames (%.1f ms); its nodes counted %d errors while the program played (%s)"
          % (quantum, 1000.0 * quantum / ks.RATE, run.graph_errors(),
             ", ".join("%s %d" % (n, e) for n, (_, e) in sorted(run.graph[1].items()))))
    print("  stream: %s%s" % (checked.compared.describe(), "" if checked.heard() == len(run.keys) else
                              "; %d of %d keys never reached the sink"
                              % (len(run.keys) - checked.heard(), len(run.keys))))
    rec.print_writes(checked)
    print("  %.0f%% of the machine's CPU time stolen by the hypervisor during the run; seed %d"
          % (run.stolen, run.seed))


def key_to_ear(keys):
    run, quantum = played(keys + 1)
    checked = rec.Checked(run, quantum)
    if checked.wrong:
        raise SystemExit("WRONG SAMPLE: " + checked.wrong)
    print("1. key to ear, %d keys at the graph's own quantum" % len(run.keys))
    summary(run, checked, quantum)
    to_ear, to_write, write_to_ear, due = [], [], [], []
    t0 = run.writes[0].enter
    for moment, frame, delay in zip(run.typed, checked.follower.taken, checked.key_delays):
        if delay is None:
            continue
        write = ks.write_holding(run.writes, frame)
        to_ear.append(delay)
        to_write.append(write.enter - moment)
        write_to_ear.append(moment + delay - write.enter)
        due.append(t0 + frame / ks.RATE - moment)
    if to_ear:
        for name, values in (("key to ear (the sink)", to_ear), ("  key to the write of its first frame", to_write),
                             ("  that write to the sink", write_to_ear),
                             ("key to frame due (as bench/pulse_check.py)", due)):
            print("  %-44s median %5.1f ms, worst %5.1f ms, best %5.1f ms" % ((name + ":",) + ks.ms_summary(values)))
    return run, checked


def quantum_change(seconds, quantum):
    change_at = max(seconds // 3, 2)
    run, graph_quantum = played(seconds, lambda server, i: i == change_at and server.force_quantum(quantum))
    checked = rec.Checked(run, quantum)
    if checked.wrong:
        raise SystemExit("WRONG SAMPLE: " + checked.wrong)
    print("2. %d s with the quantum forced to %d after %d s" % (seconds, quantum, change_at))
    summary(run, checked, graph_quantum)
    # One second on from the change: the first adjustment may cost a gap,
    # none after it.
    settled = rec.first_frame_after(run, run.typed[change_at - 1] + 1.0)
    after = [g for g in checked.compared.gaps if g[0] >= settled]
    print("  gaps after the first second at the new quantum (from the program's frame %d): %d %s"
          % (settled, len(after), after[:10]))
    return run, checked, after


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    quantum = int(sys.argv[3]) if len(sys.argv) > 3 else 2048
    machine = ks.cpu_times()
    first, _ = key_to_ear(keys)
    second, checked, after = quantum_change(seconds, quantum)
    keep = os.environ.get("FIVESINE_KEEP")
    if keep:
        rec.keep_files(first, os.path.join(keep, "1"))
        rec.keep_files(second, os.path.join(keep, "2"))
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print("load average at the end %s (2 cores); %.0f%% stolen over both runs" % (" ".join(load),
                                                                                   ks.steal_since(machine)))
    if after or checked.compared.changed:
        sys.exit(1)


if __name__ == "__main__":
    main()
