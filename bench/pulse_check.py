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
- A key's delay to the sink: from the moment it was typed to the moment its
  first frame reached the sink, each recorded frame's time worked out from
  when parec's reads came (recording.Recorder.time_of).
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
import os
import sys

import keystream as ks
import recording as rec

h = ks.h


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    server = h.PulseServer()
    try:
        recorder = rec.Recorder(server.env, "out.monitor")
        run = rec.play_keyed(server.rc, {}, recorder, seconds)
    finally:
        server.stop()
    keep = os.environ.get("FIVESINE_KEEP")
    if keep:
        rec.keep_files(run, keep)
    checked = rec.Checked(run, 0)
    if checked.wrong:
        raise SystemExit("WRONG SAMPLE: " + checked.wrong)
    compared = checked.compared
    written = len(run.written_left)
    print("through PulseAudio for %d s, %d keys: %d frames handed over; the program's sound is %d of them "
          "(%.2f s) from recorded frame %s, the last %d never played (queued when it was ended)"
          % (seconds, len(run.keys), written, compared.played, compared.played / ks.RATE, compared.first,
             written - compared.played))
    problems = compared.broken()
    if checked.heard() < len(run.keys):
        problems = True
    print("  stream: %s%s" % (compared.describe(), "" if checked.heard() == len(run.keys) else
                              "; %d of %d keys never heard" % (len(run.keys) - checked.heard(), len(run.keys))))
    rec.print_writes(checked)
    heard = [(m, f) for m, f in zip(run.typed, checked.follower.taken) if f is not None]
    if heard:
        t0 = run.writes[0].enter
        median, worst, best = ks.ms_summary([t0 + f / ks.RATE - m for m, f in heard])
        print("  key to frame due (t0 + k/44100 from the first write; the server's own latency not counted): "
              "median %.1f ms, worst %.1f ms, best %.1f ms" % (median, worst, best))
    to_sink = [d for d in checked.key_delays if d is not None]
    if to_sink:
        print("  key to ear (the sink; each frame's time there from the reads of the monitor, the null sink "
              "playing on at its rate): median %.1f ms, worst %.1f ms, best %.1f ms" % ks.ms_summary(to_sink))
    print("  %.0f%% of the machine's CPU time stolen by the hypervisor during the run; seed %d"
          % (run.stolen, run.seed))
    if problems or checked.late:
        sys.exit(1)


if __name__ == "__main__":
    main()
