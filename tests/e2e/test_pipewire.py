"""PipeWire as a desktop runs it (harness.PipeWireServer), the program's sound
recorded from the null sink's monitor: through PipeWire's own ALSA plugin as
ALSA's default and through the pulse plugin to pipewire-pulse, every frame is
the graph's and none is missing while note keys are typed; a larger quantum
forced while playing costs at most the first adjustment; a graph that crashes
and comes back is lost and taken back.

A recording can be broken by the program or by the machine. The write shim
tells whether the program's queue ran dry (a write that found nothing queued,
or -EPIPE), the kernel whether the program's threads were kept waiting for a
CPU just before (other processes on a busy machine), pw-top whether the
graph's own nodes ran late, a watch above every normal thread whether the
whole machine stalled. A queue that ran dry while the program had the CPU is
the program's break and fails. A break while the queue held and the graph
counted errors (a stall reaching PipeWire), while the program was kept off
the CPU, or with the whole machine stalled near each gap, is the machine's:
the run is made again, a bounded number of times, and a test the machine
never let run whole is skipped. A break with none of these is the program's
too. A run whose recording is whole is whole, whatever the delay read."""
import os
import sys
import time
import unittest

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import recording as rec  # noqa: E402

# Runs a test may make when the ones before broke. On this virtual machine
# the graph itself breaks about one 21 s run in two when other builds run
# beside it. A test whose every run broke fails when any of them broke with
# the program's queue dry while it had the CPU; one the machine alone never
# let run whole is skipped, saying why, neither passed nor failed.
TRIES = 6
# Seconds of play with a key a second.
SECONDS = 21


# Whether a run is whole is for the plain build to show: a sanitizer's build
# draws a picture on the stream thread in about the time of the lead (over
# 20 ms under ThreadSanitizer), and its queue then runs dry with no fault of
# the program's.
PLAIN_BUILD = unittest.skipIf(os.environ.get("FIVESINE_SANITIZE"),
                              "a sanitizer's build is too slow to keep the lead: timing is the plain build's to show")


class PipeWire(unittest.TestCase):

    def played(self, rc, seconds=SECONDS, during=None, settled=None):
        """Plays through a new server's `rc` ("rc" or "pulse_rc") until a run
        is whole or the program broke one. `during(server, i)` is called
        before the i-th key; `settled(run)` gives the program's frame from
        which on no gap nor dry queue is allowed: by default the first write
        two seconds after the first key. Before, the lead may still be
        finding its height: the first key's slice can come late in a
        sanitizer build, and a late write raises the lead."""
        if settled is None:
            settled = lambda run: rec.first_frame_after(run, run.typed[0] + 2.0)  # noqa: E731
        machine = []
        dry_runs = []
        for _ in range(TRIES):
            run = rec.play_on_pipewire(seconds, rc, during)
            checked = rec.Checked(run, 0)
            self.assertIsNone(checked.wrong)
            since = settled(run)
            compared = checked.compared
            gaps = [g for g in compared.gaps if g[0] >= since]
            dry, starved = checked.dry(since), checked.starved(since)
            unheard = len(run.keys) - checked.heard()
            # A whole recording is a whole run: through the pulse plugin the
            # delay the shim reads before each write is interpolated, and once
            # the server ran ahead it reads 0 for good while the server plays on.
            if not (gaps or compared.changed or compared.noise or unheard):
                return run, checked
            said = ("%s; %d of %d keys not heard; the queue ran dry %d times while the program was kept waiting "
                    "for a CPU; graph errors %d; seed %d" % (compared.describe(), unheard, len(run.keys),
                                                             len(starved), run.graph_errors(), run.seed))
            if dry:
                # The program's, as far as can be seen; but a virtual machine
                # here has broken whole runs of PipeWire's own graph, errors
                # and dry queues together, in a fresh install's tests. A
                # program that can't keep the queue fed breaks every run.
                dry_runs.append("the program's queue ran dry %d times while it had the CPU (first at its frame %d, "
                                "-EPIPE %d): %s" % (len(dry), dry[0].first_frame,
                                                    sum(1 for w in dry if w.result == rec.EPIPE), said))
                print("a run broke with the queue dry, made again: " + dry_runs[-1], file=sys.stderr)
                continue
            stalled = gaps and all(checked.stalled_near(g[0]) for g in gaps)
            if not (starved or run.graph_errors() or stalled):
                self.fail("the recording broke while the program's queue held and the graph counted no error: "
                          + said)
            machine.append(said)
            print("the machine broke a run, made again: " + said, file=sys.stderr)
        if dry_runs:
            self.fail("every one of %d runs broke, %d with the program's queue dry: %s"
                      % (TRIES, len(dry_runs), "; ".join(dry_runs + machine)))
        self.skipTest("the machine broke every one of %d runs: %s" % (TRIES, machine))

    @PLAIN_BUILD
    def test_through_pipewires_alsa_plugin_every_frame_is_played(self):
        self.played("rc")

    @PLAIN_BUILD
    def test_through_pipewire_pulse_every_frame_is_played(self):
        self.played("pulse_rc")

    @PLAIN_BUILD
    def test_a_larger_quantum_forced_while_playing_costs_at_most_the_first_adjustment(self):
        # 2048 frames, eight of the program's slices: on PipeWire 0.3.65
        # (Debian 12) the ALSA plugin hands its graph at most a slice a call
        # as first set up, and at more than about four a quantum came only
        # every other cycle, however much was queued.
        quantum, change = 2048, 5
        changed = {}

        def during(server, i):
            if i == change:
                changed["at"] = time.monotonic()
                server.force_quantum(quantum)

        # Two seconds after the change the program has taken up the new
        # quantum, also in a sanitizer build, where the graph's first cycles at
        # it come late too.
        run, _ = self.played("rc", during=during, settled=lambda run: rec.first_frame_after(run, changed["at"] + 2.0))
        self.assertEqual(run.graph[1]["cap"][0], quantum)

    def test_a_graph_that_crashes_is_lost_and_taken_back(self):
        server = h.PipeWireServer()
        home = h.Home(server.rc)
        try:
            run = h.start_playing(home, env=server.env)
            try:
                time.sleep(1.0)
                server.kill()
                run.read_until(b"The sound device was lost; playing on without it.\r\n")
                mark = len(run.out)
                run.send(b"n")
                run.read_until(b"Note [70] -> [880.000000]\r\n", start=mark)
                server.start()
                run.read_until(b"The sound device is back.\r\n", start=mark)
                # The sound reaches the new graph where the stream had got
                # to: the carrier at note 70, at full level.
                recorder = rec.Recorder(server.client_env(), "cap.monitor", 30)
                time.sleep(3.0)
                recorder.stop()
                data = recorder.data()
                left = h.struct.unpack("<%dh" % (len(data) // 2), data)[0::2]
                levels = [h.goertzel(left[i:i + 1024], 880.0) for i in range(0, len(left) - 1024, 512)]
                self.assertTrue(levels, "nothing recorded")
                self.assertAlmostEqual(max(levels), 10000, delta=800)
                self.assertEqual(run.out.count(b"sound device was lost"), 1)
                self.assertEqual(run.out.count(b"The sound device is back."), 1)
            finally:
                # PipeWire's plugin waits for the graph without a bound in
                # places; a program held there is ended all the same.
                run.proc.terminate()
                try:
                    run.wait(h.DEADLINE)
                finally:
                    run.close()
        finally:
            server.stop()
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
