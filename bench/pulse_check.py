#!/usr/bin/env python3
"""The real program through a real PulseAudio server: is every frame it wrote
played, unchanged and without a gap, and were its writes in time?

A private PulseAudio server with a null sink (harness.PulseServer) is
recorded from its monitor with parec from before the program starts. The
program plays to it through ALSA's pulse plugin (default PCM = pulse, a HOME
of its own) for 30 s (or the first argument), a carrier note key typed every
second, with the write shim preloaded: it logs every snd_pcm_writei and keeps
the frames handed over. Then:

- What the program handed to ALSA is followed frame by frame beside the
  graph's stream, each key placed where it took effect (bench/keystream.py,
  as bench/latency.py does); a frame no key explains is a wrong sample.
- The recording starts with the sink's silence; the program's first frame is
  found by matching. From there the recording must equal what was handed
  over, frame for frame, up to the last frame of the program's sound (after
  which only silence follows: what was still queued when the program was
  ended is not played). Where it departs: silence, or a jump, after which the
  stream goes on (where it left off, or further on) is a gap; anything else
  is a changed sample. Both fail the run. Recording = handed over and handed
  over = graph together say the recording holds the graph's stream.
- Late writes, from the shim's log: counting from the first write that found
  frames already queued (the stream has started), a write is late when
  snd_pcm_delay just before it gave 0 or fewer frames, or failed with -EPIPE,
  or the write itself returned -EPIPE. (Through the pulse plugin alsa-lib
  reports no underrun while the server plays silence, so the delay is what
  shows it.) The delays seen before the writes are printed too.

    bench/pulse_check.py [seconds]   (default 30; FIVESINE_BIN picks the
                                      binary, default build/fivesine;
                                      FIVESINE_SHIM the shim; FIVESINE_SEED
                                      repeats a run's keys; FIVESINE_KEEP=DIR
                                      keeps the recording and the shim's files)

Exits 1 on a gap, a changed or wrong sample, a key never heard or a late
write.
"""
import errno
import json
import os
import shutil
import struct
import sys
import time

import keystream as ks

h = ks.h
EPIPE = -errno.EPIPE
FRAME = 4  # bytes: 16-bit stereo


def find_frames(haystack, needle, start=0):
    """Byte offset of the first frame-aligned occurrence, or -1."""
    at = haystack.find(needle, start)
    while at >= 0 and at % FRAME:
        at = haystack.find(needle, at + 1)
    return at


def same_for(a, ao, b, bo):
    """How many bytes a[ao:] and b[bo:] agree for, in whole frames."""
    n = min(len(a) - ao, len(b) - bo)
    a, b = memoryview(a), memoryview(b)
    done = 0
    step = 1 << 16
    while done < n:
        m = min(step, n - done)
        if a[ao + done:ao + done + m] == b[bo + done:bo + done + m]:
            done += m
            continue
        lo, hi = done, done + m  # the first difference is in [lo, hi)
        while hi - lo > FRAME:
            mid = lo + (hi - lo) // 2 // FRAME * FRAME
            if a[ao + lo:ao + mid] == b[bo + lo:bo + mid]:
                lo = mid
            else:
                hi = mid
        return lo
    return n - n % FRAME


def compare(recording, written):
    """Walks the recording beside what was handed over. Returns (recorded
    frame of the program's first frame, frames of the program's sound, gaps as
    (program's frame, frames of silence, frames of the program lost))."""
    probe = written[:32 * FRAME]
    start = find_frames(recording, probe)
    if start < 0:
        raise SystemExit("the program's first 32 frames are nowhere in the recording")
    r, w, gaps = start, 0, []
    while True:
        n = same_for(recording, r, written, w)
        r += n
        w += n
        if w == len(written) or r == len(recording):
            if recording[r:].strip(b"\0"):
                raise SystemExit("after the program's last frame the recording is not silent, from recorded frame %d"
                                 % (r // FRAME))
            return start // FRAME, w // FRAME, gaps
        zeros = 0
        while r + zeros < len(recording) and recording[r + zeros:r + zeros + FRAME] == b"\0\0\0\0":
            zeros += FRAME
        if r + zeros == len(recording):
            return start // FRAME, w // FRAME, gaps
        resumed = find_frames(written, recording[r + zeros:r + zeros + 32 * FRAME], w)
        if resumed < 0:
            got = struct.unpack("<8h", recording[r:r + 16].ljust(16, b"\0"))[0::2]
            want = struct.unpack("<8h", written[w:w + 16].ljust(16, b"\0"))[0::2]
            raise SystemExit("CHANGED SAMPLE at the program's frame %d (%.3f s): recorded %s, handed over %s"
                             % (w // FRAME, w / FRAME / ks.RATE, list(got), list(want)))
        gaps.append((w // FRAME, zeros // FRAME, (resumed - w) // FRAME))
        r += zeros
        w = resumed


def late_writes(writes):
    started = next((i for i, w in enumerate(writes) if w.delay_rc == 0 and w.delay > 0), len(writes))
    after = writes[started:]
    late = [w for w in after if (w.delay_rc == 0 and w.delay <= 0) or w.delay_rc == EPIPE or w.result == EPIPE]
    delays = sorted(w.delay for w in after if w.delay_rc == 0)
    return started, late, delays


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    seed, rng = ks.seeded_rng()
    keys = ks.note_keys(seconds - 1, rng)
    server = h.PulseServer()
    home = h.Home(server.rc)
    log = os.path.join(home.dir, "writes.bin")
    handed = os.path.join(home.dir, "written.raw")
    monitor = os.path.join(home.dir, "monitor.raw")
    env = dict(ks.shim_environment(log), FIVESINE_SHIM_DATA=handed)
    typed = []
    machine = ks.cpu_times()
    try:
        parec = server.record(monitor)
        try:
            with h.start_playing(home, b"1", b"1", env=env) as run:
                deadline = time.monotonic() + 10
                while not ks.read_shim_log(log):
                    if time.monotonic() > deadline:
                        raise SystemExit("no write reached ALSA within 10 s: is the shim loaded?")
                    run.read_for(0.001)
                begin = time.monotonic()
                for i, key in enumerate(keys, 1):
                    run.read_for(begin + i - time.monotonic())
                    moment = time.monotonic()
                    run.send(key)
                    typed.append(moment)
                run.read_for(begin + seconds - time.monotonic())
                h.terminate(run)
            time.sleep(1.0)  # what the server still plays is recorded
        finally:
            h.stop_recording(parec)
        stolen = ks.steal_since(machine)
        writes = ks.read_shim_log(log)
        written_left, written = ks.read_written(handed, writes)
        with open(monitor, "rb") as f:
            recording = f.read()
        recording = recording[: len(recording) // FRAME * FRAME]
        keep = os.environ.get("FIVESINE_KEEP")
        if keep:
            os.makedirs(keep, exist_ok=True)
            for path in (log, handed, monitor):
                shutil.copy(path, keep)
            with open(os.path.join(keep, "keys.json"), "w") as f:
                json.dump({"keys": [k.decode() for k in keys], "typed": typed, "seed": seed}, f)
    finally:
        server.stop()
        home.cleanup()

    started_cpu = time.process_time()
    follower = ks.Follower(written_left, [ks.NOTES[k] for k in keys])
    stop = follower.follow()
    if stop < len(written_left):
        raise SystemExit("WRONG SAMPLE: what the program handed to ALSA departs from the graph's stream at frame %d, "
                         "after %d of %d keys, and no key explains it; %s (seed %d)"
                         % (stop, len(follower.taken), len(keys), follower.describe(stop), seed))
    first, played, gaps = compare(recording, written)
    analysis = time.process_time() - started_cpu
    noise = sum(1 for i in range(0, first * FRAME, FRAME) if recording[i:i + FRAME] != b"\0\0\0\0")
    heard = [(m, f) for m, f in zip(typed, follower.taken) if f is not None]

    started, late, delays = late_writes(writes)
    t0 = writes[0].enter
    print("through PulseAudio for %d s, %d keys: %d frames handed over; the program's sound is %d of them "
          "(%.2f s) from recorded frame %d, the last %d never played (queued when it was ended)"
          % (seconds, len(keys), len(written_left), played, played / ks.RATE, first, len(written_left) - played))
    problems = []
    if noise:
        problems.append("%d non-silent frames before the program's first frame" % noise)
    if gaps:
        problems.append("%d gaps: %s (program's frame, frames of silence, frames of the program lost)"
                        % (len(gaps), gaps[:20]))
    if len(heard) < len(keys):
        problems.append("%d of %d keys never heard" % (len(keys) - len(heard), len(keys)))
    print("  stream: %s" % ("what was handed over is the graph's stream, and was played unchanged without a gap"
                            if not problems else "; ".join(problems)))
    if delays:
        mid = delays[len(delays) // 2]
        print("  %s\n  late writes: %d (counted from write %d, the first to find frames queued: delay <= 0 just "
              "before it, or -EPIPE from the delay or the write); %d writes returned -EPIPE\n"
              "  delay just before a write: min %d, median %d, max %d frames (%.1f / %.1f / %.1f ms)"
              % (ks.write_summary(writes), len(late), started, sum(1 for w in writes if w.result == EPIPE),
                 delays[0], mid, delays[-1],
                 1000 * delays[0] / ks.RATE, 1000 * mid / ks.RATE, 1000 * delays[-1] / ks.RATE))
    else:
        print("  %s; no write found frames queued" % ks.write_summary(writes))
    for w in late[:10]:
        print("    late write at %.3f s: %d frames, delay %s, returned %d"
              % (w.enter - t0, w.frames, w.delay if w.delay_rc == 0 else "error %d" % w.delay_rc, w.result))
    if heard:
        median, worst, best = ks.ms_summary([t0 + f / ks.RATE - m for m, f in heard])
        print("  key to frame due (t0 + k/44100 from the first write; the server's own latency not counted): "
              "median %.1f ms, worst %.1f ms, best %.1f ms" % (median, worst, best))
    print("  %.0f%% of the machine's CPU time stolen by the hypervisor during the run; analysis %.2f s of CPU; "
          "seed %d" % (stolen, analysis, seed))
    if problems or late:
        sys.exit(1)


if __name__ == "__main__":
    main()
