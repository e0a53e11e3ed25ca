"""PipeWire as a desktop runs it (harness.PipeWireServer), the program's sound
recorded from the null sink's monitor: through PipeWire's own ALSA plugin as
ALSA's default and through the pulse plugin to pipewire-pulse, every frame is
the graph's and none is missing while note keys are typed, every key is heard
whole, and the sound goes on to the end; a larger quantum forced while playing,
with keys typed or none, costs a few gaps at the change, a quarter of a second
at most, and none after; a graph that crashes and comes back is lost and taken back.

Every break of a recording (a gap, a changed frame, a key not heard or torn,
a write that found the program's queue dry) is the program's unless evidence
tied to it shows the machine made it (recording.Judged: a stall of the whole
machine seen by a real-time watch, the stream thread's own wait for a CPU, an
error another node of the graph counted then). A run with a break of the
program's fails at once; a run the machine broke is made again, a bounded
number of times, and a test whose every run the machine broke fails, saying
so. tests/e2e/prove_guards.py shows each guard failing against faults planted
on purpose.
"""
import os
import sys
import time
import unittest

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import recording as rec  # noqa: E402

# Runs a test may make when the machine broke the ones before.
TRIES = 4
# Seconds of play, with a key a second where keys are typed.
SECONDS = 21
# Seconds from the first write before which gaps and dry writes don't count:
# the lead finding its height.
SETTLE = 3.0
# The lead the program keeps at its highest, in frames (fivesine(1),
# "Real-time scheduling": 93 ms).
HIGHEST_LEAD = 4096
# What a forced quantum may cost at the change (see PipeWire.forced): a
# quarter of a second of silence, in a few gaps. A program that leaves gaps
# for good, as before, fails at the first after the change.
AT_THE_CHANGE = 44100 // 4
GAPS_AT_THE_CHANGE = 6


# Whether a run is whole is for the plain build to show: a sanitizer's build
# draws a picture on the stream thread in about the time of the lead (over
# 20 ms under ThreadSanitizer), and its queue then runs dry with no fault of
# the program's.
PLAIN_BUILD = unittest.skipIf(os.environ.get("FIVESINE_SANITIZE"),
                              "a sanitizer's build is too slow to keep the lead: timing is the plain build's to show")


def frame_at(run, moment):
    return rec.first_frame_after(run, moment)


class PipeWire(unittest.TestCase):

    def played(self, rc, keys=True, during=None, allowed=None, quantum=1024):
        """Plays through a new server's `rc` ("rc" or "pulse_rc"), with a
        note key a second or none, until a run is whole: a break of the
        program's fails at once. `during(server, i)` is called each second;
        `allowed(run)` gives the stretches where a few gaps are the program's
        due (recording.Judged's gaps_allowed)."""
        def judge(run):
            since = frame_at(run, run.writes[0].enter + SETTLE)
            return rec.Judged(rec.Checked(run), since=since, tail=HIGHEST_LEAD + quantum, dry_writes=rc == "rc",
                              gaps_allowed=allowed(run) if allowed else ())

        return rec.judge_runs(self, lambda: rec.play_on_pipewire(SECONDS, rc, during, 1.0 if keys else None),
                              TRIES, judge)

    @PLAIN_BUILD
    def test_through_pipewires_alsa_plugin_every_frame_is_played(self):
        self.played("rc")

    @PLAIN_BUILD
    def test_through_pipewire_pulse_every_frame_is_played(self):
        self.played("pulse_rc")

    def forced(self, rc, keys):
        """A quantum of 2048 frames, eight of the program's slices, forced
        five seconds in: the gaps at the change (from what was queued then to
        half a second after) hold a quarter of a second of silence at most,
        and none comes after. (On PipeWire 0.3.65 the ALSA plugin hands its
        graph at most a slice a call as first set up, and at more than about
        four a quantum came only every other cycle, however much was queued,
        for good.)

        At the change itself the program can't do better than a few gaps:
        the first cycle at the new size takes more than was queued for the
        old one, which PipeWire's ALSA plugin counts as an underrun and plays
        again only a cycle after it was prepared (2048 and then about 3300
        frames of silence here), and pipewire-pulse, fed slices of 256
        frames, leaves about three quanta. One gap of at most the quantum and
        the lead would need the new quantum queued before its first cycle,
        which nothing announces."""
        quantum, change = 2048, 5
        changed = {}

        def during(server, i):
            if i == change:
                changed["at"] = time.monotonic()
                server.force_quantum(quantum)

        def allowed(run):
            # From the frames queued when the quantum changed (the lead at
            # its highest before it) to half a second after.
            return [(frame_at(run, changed["at"] - HIGHEST_LEAD / 44100.0), frame_at(run, changed["at"] + 0.5),
                     AT_THE_CHANGE, GAPS_AT_THE_CHANGE)]

        run, _ = self.played(rc, keys, during, allowed, quantum)
        self.assertEqual(run.graph[1]["cap"][0], quantum)

    @PLAIN_BUILD
    def test_a_larger_quantum_forced_while_keys_are_typed_costs_a_quarter_second_at_most(self):
        self.forced("rc", True)

    @PLAIN_BUILD
    def test_a_larger_quantum_forced_while_nothing_is_typed_costs_a_quarter_second_at_most(self):
        self.forced("rc", False)

    @PLAIN_BUILD
    def test_through_pipewire_pulse_a_larger_quantum_forced_while_keys_are_typed_costs_a_quarter_second_at_most(self):
        self.forced("pulse_rc", True)

    @PLAIN_BUILD
    def test_through_pipewire_pulse_a_larger_quantum_forced_while_nothing_is_typed_costs_a_quarter_second_at_most(self):
        self.forced("pulse_rc", False)

    def test_a_graph_that_crashes_is_lost_and_taken_back(self):
        server = h.PipeWireServer()
        home = h.Home(server.rc)
        try:
            run = h.start_playing(home, driver_key=server.alsa_default_key(), env=server.env)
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
                try:
                    time.sleep(3.0)
                finally:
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
