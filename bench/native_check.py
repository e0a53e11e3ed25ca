#!/usr/bin/env python3
"""The real program played natively to a real PipeWire graph: how soon a key
reaches the sink, and does every cycle's frames reach it?

A private PipeWire (harness.PipeWireServer: pipewire, wireplumber,
pipewire-pulse; the graph at 44100 Hz, a null sink "cap") is recorded from the
sink's monitor through pipewire-pulse with parec from before the program
starts, with pw-top beside it. The program picks the sink "cap" (driver 1),
the native output, with the PipeWire shim preloaded, which logs each cycle's
pw_stream_queue_buffer and keeps the frames handed over; a carrier note key
is typed every second (bench/recording.py's play_on_pipewire). What was
handed over is followed frame by frame beside the graph's stream
(bench/keystream.py): any frame no key explains is a wrong sample and fails
the run, as does a recorded frame that was never handed over. Where the
recording leaves what was handed over and then goes on with it (silence, or
frames lost after the program handed them over) is a gap: counted and
printed, not judged (tests/e2e/test_native_pipewire.py judges whose each is).
A key's delay runs from the moment it was typed to the moment its first
frame reached the sink, as a device would play it (recording.Recorder.time_of:
each cycle's frames from the cycle's start on).

Runs, each on a server of its own: at the quantum the program asks for
(256 frames), and with the quantum forced to 1024 once the program's first
cycle was handed over, before the first key. For each, the errors the
graph's nodes counted (pw-top; the program's own node among them), and the
CPU time the hypervisor stole.

    bench/native_check.py [keys] [quanta]   (default 24 and "0,1024", 0 being
        the program's own; FIVESINE_BIN picks the binary, default
        build/fivesine; FIVESINE_PW_SHIM the shim; FIVESINE_SEED repeats a
        run's keys)
"""
import sys

import keystream as ks
import recording as rec


def play(keys, quantum):
    """One run on a server of its own; returns (the run, its Checked, the
    graph's quantum as the program was ended)."""
    forced = (lambda server, run: server.force_quantum(quantum)) if quantum else None
    run = rec.play_on_pipewire(keys + 1, native=True, started=forced)
    cycle = run.graph[1].get("cap", (0, 0))[0]
    checked = rec.Checked(run, cycle)
    if checked.wrong:
        raise SystemExit("WRONG SAMPLE: " + checked.wrong)
    if checked.compared.changed:
        raise SystemExit("CHANGED SAMPLE: %s (seed %d)" % (checked.compared.changed, run.seed))
    return run, checked, cycle


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    quanta = [int(q) for q in (sys.argv[2] if len(sys.argv) > 2 else "0,1024").split(",")]
    for quantum in quanta:
        run, checked, cycle = play(keys, quantum)
        delays = [d for d in checked.key_delays if d is not None]
        print("native, %s: the graph's quantum %d frames (%.1f ms)"
              % ("the program's own quantum" if not quantum else "quantum forced to %d" % quantum,
                 cycle, 1000.0 * cycle / ks.RATE))
        if delays:
            print("  key to ear over %d keys: median %.1f ms, worst %.1f ms, best %.1f ms" %
                  ((len(delays),) + ks.ms_summary(delays)))
        print("  keys heard %d of %d, torn %d; %s" % (checked.heard(), len(run.keys), len(checked.torn()),
                                                      ks.write_summary(run.writes)))
        print("  gaps at the sink: %d; %s" % (len(checked.compared.gaps), checked.compared.describe()))
        print("  errors the graph counted: %s"
              % ", ".join("%s %d" % (n, e) for n, (_, e) in sorted(run.graph[1].items())))
        print("  %.0f%% of the machine's CPU time stolen by the hypervisor; seed %d" % (run.stolen, run.seed))


if __name__ == "__main__":
    main()
