#!/usr/bin/env python3
"""Key-to-ear delay of the real program, through ALSA's file capture.

The program plays to ALSA's file plugin (a HOME of its own whose .asoundrc
captures the default PCM) with the write shim preloaded, which logs every
snd_pcm_writei with its CLOCK_MONOTONIC time. Carrier note keys (w x c v b n
, ;), each different from the one before, are typed into the program's pty
at random moments 0.3-0.9 s apart, each in one write, the time taken just
before it. Afterwards the graph's stream is followed frame by frame beside
the capture (every stored value a 32-bit float), and where the two part the
next key is placed at the latest frame from which it makes the capture match
again (bench/keystream.py); any sample that no key explains is a wrong sample
and fails the run.

The clock: frame k of the stream is due to be heard at t0 + k/44100, where
t0 is when the first write came into ALSA (the program paces clock-paced
outputs from its first write). A key's delay is the due time of the first
frame it changed minus the moment it was typed. The file plugin writes to
disk in whole buffers, so the capture file's growth is no clock.

    bench/latency.py [keys]     (default 24; FIVESINE_BIN picks the binary,
                                 default build/fivesine; FIVESINE_SHIM the
                                 shim, default next to the binary or in
                                 build/; FIVESINE_SEED repeats a run's keys)

Prints the median, worst and best delay over the keys, what the writes were,
and how long the analysis took.
"""
import os
import sys
import time

import keystream as ks

h = ks.h


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    if count < 1:
        raise SystemExit("at least one key")
    seed, rng = ks.seeded_rng()
    keys = ks.note_keys(count, rng)
    home = h.Home()
    log = os.path.join(home.dir, "writes.bin")
    typed = []
    machine = ks.cpu_times()
    try:
        with h.start_playing(home, b"1", b"1", env=ks.shim_environment(log)) as run:
            deadline = time.monotonic() + 10
            while not ks.read_shim_log(log):
                if time.monotonic() > deadline:
                    raise SystemExit("no write reached ALSA within 10 s: is the shim loaded?")
                run.read_for(0.001)
            for key in keys:
                run.read_for(rng.uniform(0.3, 0.9))
                moment = time.monotonic()
                run.send(key)
                typed.append(moment)
            # Today's blocks take up to two block lengths to sound a key.
            run.read_for(1.5)
            h.terminate(run)
        writes = ks.read_shim_log(log)
        samples = home.samples()
        stolen = ks.steal_since(machine)
    finally:
        home.cleanup()

    started = time.process_time()
    follower = ks.Follower(samples, [ks.NOTES[k] for k in keys])
    stop = follower.follow()
    analysis = time.process_time() - started
    if stop < len(samples):
        raise SystemExit("WRONG SAMPLE: the capture departs from the graph's stream at frame %d, after %d of %d "
                         "keys, and no key explains it; %s (seed %d)"
                         % (stop, len(follower.taken), count, follower.describe(stop), seed))
    if len(follower.taken) < count:
        raise SystemExit("only %d of %d keys were placed in %d captured frames (seed %d)"
                         % (len(follower.taken), count, len(samples), seed))

    t0 = writes[0].enter
    delays = []
    overdue = 0  # keys heard from a frame handed over after it was due
    for i, (moment, frame) in enumerate(zip(typed, follower.taken)):
        if frame is None:
            continue
        write = ks.write_holding(writes, frame)
        if write is None or write.enter < moment:
            raise SystemExit("key %d (%r) is heard from frame %d, which was handed to ALSA at %.4f s, before the "
                             "key was typed at %.4f s: the analysis is wrong (seed %d)"
                             % (i, keys[i], frame, (write.enter - t0) if write else -1, moment - t0, seed))
        delays.append(t0 + frame / ks.RATE - moment)
        if write.enter > t0 + write.first_frame / ks.RATE:
            overdue += 1
    median, worst, best = ks.ms_summary(delays)
    print("key to ear over %d keys: median %.1f ms, worst %.1f ms, best %.1f ms"
          % (len(delays), median, worst, best))
    if len(delays) < count:
        print("  not counted: %d key(s) never heard, the next key having come before any frame was computed "
              "with them" % (count - len(delays)))
    print("  %s; first write took %.2f ms; %d frames captured" % (
        ks.write_summary(writes), 1000 * (writes[0].return_ - writes[0].enter), len(samples)))
    late = [w.enter - (t0 + w.first_frame / ks.RATE) for w in writes[1:]]
    late = [x for x in late if x > 0]
    if late:
        print("  %d writes came after their first frame was due, by up to %.1f ms: a key heard from such a frame "
              "counts from its due time and may show a delay below the lead, even below 0" % (len(late), 1000 * max(late)))
    else:
        print("  every write came before its first frame was due")
    if overdue:
        print("  %d of the keys were heard from a write that came after its first frame was due" % overdue)
    if follower.torn:
        print("  the first key's two frequencies took effect at different frames: %s" % follower.torn)
    print("  %.0f%% of the machine's CPU time stolen by the hypervisor during the run" % stolen)
    print("  analysis %.2f s of CPU for %d frames (%.2f us a frame); seed %d"
          % (analysis, len(samples), 1e6 * analysis / max(len(samples), 1), seed))
    if os.environ.get("FIVESINE_VERBOSE"):
        for i, (moment, frame) in enumerate(zip(typed, follower.taken)):
            if frame is None:
                print("  key %2d %r at %8.4f s: never heard" % (i, keys[i], moment - t0))
            else:
                print("  key %2d %r at %8.4f s: heard from frame %8d (%d into its block of 16384), %.1f ms"
                      % (i, keys[i], moment - t0, frame, frame % h.BLOCK_FRAMES,
                         1000 * (t0 + frame / ks.RATE - moment)))


if __name__ == "__main__":
    main()
