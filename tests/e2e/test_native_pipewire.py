"""The program as a native PipeWire client (the driver menu's first line, the
server's default sink), through PipeWire as a desktop runs it
(harness.PipeWireServer), its sound recorded from the null sink's monitor and
each graph cycle's frames logged as the program hands them over (the PipeWire
shim, bench/shim/pipewire_shim.cpp):

- every frame handed over is the graph's stream, every key taken up whole,
  every frame recorded as handed over without a gap, and the sound goes on to
  the end; no cycle is filled after it was due; the node is listed as the
  program, with a media role, asking for a small latency and forcing no
  quantum; the thread that computes the cycles (named fivesine-sound) runs
  SCHED_FIFO as root and takes no page fault in steady play;
- quanta of 2048, 8192 and 256 frames forced one after another while playing,
  with keys typed or none: no gap after the first cycle at the new size, and
  none at the change but the one jump the graph itself makes
  (NativePipeWire.forced);
- a graph at 48000 Hz, which resamples the program's 44100: the frames handed
  over are still the graph's stream, and the sound at the sink has no gap
  (its level and continuity, since resampled samples can't be compared);
- the server killed and started again: the device is reported lost, then
  back, and the sink plays the program's stream again, going on from where it
  stopped, without a gap;
- the window, drawn by the main thread since the graph's thread computes
  sound alone, shows the picture of the start values and of a key, pixel for
  pixel;
- the sink played to removed: the stream plays on where the session manager
  moves it, with nothing printed (without the move, as with
  node.dont-reconnect, the test fails).

Every break (a gap, a changed frame, a key not heard or torn, a cycle filled
after it was due) is the program's unless evidence tied to it shows the
machine made it (recording.Judged: a stall of the whole machine seen by a
real-time watch, the data thread's own wait for a CPU, an error another node
of the graph counted then; the data thread's wait counts when it is more
than half the cycle: a cycle's frames are due within it, and after the
program hands them over the stream's converter and the sink still have to
run before the next cycle begins, so even a cycle handed over in time is
lost when the thread was kept from the CPU for most of it). A run with a
break of the program's fails at once; a run the machine broke is made again,
a bounded number of times, and a test whose every run the machine broke
fails, saying so.
tests/e2e/prove_guards.py shows the guards failing against faults planted on
purpose.
"""
import json
import os
import struct
import subprocess
import sys
import time
import unittest

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import keystream as ks  # noqa: E402
import recording as rec  # noqa: E402
from test_realtime import PRIORITY, STREAM_THREAD, thread_faults  # noqa: E402

# Runs a test may make when the machine broke the ones before. At a quantum
# of 256 frames nothing queued ahead covers a stall of the whole machine, and
# this machine's host stalls it for tens of milliseconds now and then: runs
# are short, and more of them may be made.
TRIES = 6
# Seconds of play, with a key a second where keys are typed.
SECONDS = 12
# The quantum the program asks for (node.latency), in frames at 44100 Hz.
LATENCY = 256
# Frames the program may have handed over unplayed when it was ended: the
# cycle then under way and the one before, at the quantum it asks for.
TAIL = 2 * LATENCY
# Quanta forced one after another while playing, each from the second given.
# Down to the program's own at the end, not below: at 128 frames (2.9 ms
# cycles) this virtual machine's graph dropped a cycle now and then that
# nothing tied to the machine or to the program (1 of 6 runs, the program's
# cycle handed over in time, no stall, no thread kept waiting), too often for
# a guard that must never fail by chance.
FORCED = ((3, 2048), (6, 8192), (9, 256))

ROOT = os.geteuid() == 0

# Whether a run is whole is for the plain build to show: a sanitizer's build
# computes a cycle in several times its plain time.
PLAIN_BUILD = unittest.skipIf(os.environ.get("FIVESINE_SANITIZE"),
                              "a sanitizer's build is too slow for a cycle's deadline: timing is the plain build's "
                              "to show")


def node_properties(server, name):
    """The `info.props` of the graph's node named `name`, from pw-dump, or
    None."""
    out = subprocess.run(["pw-dump"], env=server.client_env(), capture_output=True, timeout=h.DEADLINE).stdout
    for obj in json.loads(out or b"[]"):
        props = (obj.get("info") or {}).get("props") or {}
        if obj.get("type") == "PipeWire:Interface:Node" and props.get("node.name") == name:
            return props
    return None


def data_thread(pid):
    """(tid, (name, policy, priority, nice)) of the thread named
    fivesine-sound, or None."""
    return next(((tid, t) for tid, t in h.thread_scheduling(pid).items() if t[0] == STREAM_THREAD), None)


class NativePipeWire(unittest.TestCase):

    def played(self, keys=True, during=None, started=None, rate=ks.RATE, seconds=SECONDS, allowed=None):
        """Plays natively to a new server's sink for `seconds` s, with a note
        key a second or none, until a run is whole: a break of the program's
        fails at once. Every cycle counts, from the first: nothing fills a
        queue ahead of the graph. `allowed(run)` gives the stretches where a
        gap is the graph's due (recording.Judged's gaps_allowed)."""
        def judge(run):
            return rec.Judged(rec.Checked(run), tail=TAIL, gaps_allowed=allowed(run) if allowed else (), cycles=True)

        return rec.judge_runs(self, lambda: rec.play_on_pipewire(seconds, during=during, key_every=1.0 if keys else None,
                                                                 native=True, rate=rate, started=started),
                              TRIES, judge)

    @PLAIN_BUILD
    def test_every_frame_is_the_graphs_and_reaches_the_sink_on_time(self):
        seen = {}

        def started(server, run):
            seen.clear()
            seen["pid"] = run.proc.pid
            seen["node"] = node_properties(server, "fivesine")
            seen["thread"] = data_thread(run.proc.pid)

        def during(server, i):
            # Faults of the data thread from the third second (start-up
            # done) to the last.
            thread = seen.get("thread")
            if thread and i in (3, SECONDS - 1):
                seen[i] = thread_faults(seen["pid"], thread[0])

        run, judged = self.played(during=during, started=started)
        props = seen["node"]
        self.assertIsNotNone(props, "no node named fivesine in the graph")
        self.assertEqual(props.get("application.name"), "fivesine", props)
        self.assertEqual(props.get("media.role"), "Music", props)
        self.assertEqual(props.get("media.class"), "Stream/Output/Audio", props)
        self.assertEqual(props.get("node.latency"), "%d/44100" % LATENCY, props)
        self.assertNotIn("node.force-quantum", props)
        self.assertNotIn("node.lock-quantum", props)
        # The graph ran at the quantum the program asked for, not forced.
        self.assertEqual(run.graph[1]["cap"][0], LATENCY)
        self.assertEqual({w.frames for w in run.writes}, {LATENCY}, ks.write_summary(run.writes))
        self.assertIsNotNone(seen["thread"], "no thread named %s" % STREAM_THREAD)
        if ROOT:
            self.assertEqual(seen["thread"][1][1:3], (h.SCHED_FIFO, PRIORITY), seen["thread"])
            self.assertEqual(seen[SECONDS - 1] - seen[3], 0, "page faults of the data thread in %d s of keys"
                             % (SECONDS - 4))

    def forced(self, keys):
        """Quanta forced one after another while playing, up from the
        program's own and down again: every cycle is handed what the graph's
        clock then advances by, computed in it, and the sink plays on
        without a gap after the first cycle at the new size.

        What the change itself costs, as measured here on PipeWire 0.3.65
        (the shim logging the graph's clock position beside each cycle): up
        (256 to 2048, 2048 to 8192), nothing. Down (8192 to 128, say), the
        last cycle at the old size is handed its 8192 frames, the clock
        advances by 8192, yet the sink plays 128 of them and goes on with the
        next cycle's: a jump of 8064 frames, with no silence, in the graph after
        the program's frames were handed over; and the first cycle at the
        new size comes 186 ms after the one before, the null sink's timer
        still at the old period. So at a change, one jump of at most the old
        size, and no silence, is the graph's due (see allowed below), from
        the last cycle at the old size to the end of the first at the new;
        any other gap is counted."""
        def during(server, i):
            for at, quantum in FORCED:
                if i == at:
                    server.force_quantum(quantum)

        # PipeWire 1.4.2 (a fresh Debian 13) drops one whole cycle at the old
        # size at a change either way (2048 frames at 2048 to 8192, 8192 at
        # 8192 to 256), again with no silence: at most the old cycle is the
        # graph's due at any change.
        def allowed(run):
            w = run.writes
            return [(w[i - 1].first_frame, w[i].first_frame + w[i].frames, w[i - 1].frames, 1, 0)
                    for i in range(1, len(w)) if w[i].frames != w[i - 1].frames]

        run, _ = self.played(keys, during, allowed=allowed)
        sizes = []
        for w in run.writes:
            if not sizes or sizes[-1] != w.frames:
                sizes.append(w.frames)
        self.assertEqual(sizes, [LATENCY] + [q for _, q in FORCED], ks.write_summary(run.writes))
        self.assertEqual(run.graph[1]["cap"][0], FORCED[-1][1])

    @PLAIN_BUILD
    def test_quanta_forced_while_keys_are_typed_leave_no_gap(self):
        self.forced(True)

    @PLAIN_BUILD
    def test_quanta_forced_while_nothing_is_typed_leave_no_gap(self):
        self.forced(False)

    @PLAIN_BUILD
    def test_a_graph_at_48000_hz_plays_without_a_gap(self):
        run, judged = self.played(rate=48000)
        self.assertIsInstance(judged.checked.compared, rec.Continuity)
        self.assertEqual(run.graph[1]["cap"][0], LATENCY, "the graph's quantum at 48000 Hz")
        # The stream's converter asks for about 256 * 44100 / 48000 frames.
        self.assertTrue(all(230 <= w.frames <= 240 for w in run.writes[len(run.writes) // 2:]),
                        ks.write_summary(run.writes))

    def test_a_server_killed_and_started_again_is_lost_and_taken_back(self):
        """The server killed two seconds in: the program says the device
        was lost; a key typed meanwhile is shown; the server started again,
        the program says it is back, and the sink plays the program's stream
        again where it had got to (with the key), without a gap, to the end."""
        def play():
            server = h.PipeWireServer()
            home = h.Home(server.rc)
            recorder = None
            watch = None
            try:
                log = os.path.join(home.dir, "writes.bin")
                handed = os.path.join(home.dir, "written.raw")
                env = dict(server.env, FIVESINE_SHIM_DATA=handed, **ks.shim_environment(log, ks.PIPEWIRE_SHIM))
                result = rec.KeyedRun()
                result.seed, result.keys, result.typed = 0, [b"n"], []
                result.graph, result.readings, result.others, result.server_waits = None, [], set(), []
                with h.start_playing(home, driver_key=rec.NATIVE, env=env) as run:
                    run.read_for(2.0)
                    self.assertTrue(ks.read_shim_log(log), "no cycle logged")
                    watch = h.StallWatch()
                    server.kill()
                    run.read_until(b"The sound device was lost; playing on without it.\r\n")
                    killed = len(ks.read_shim_log(log))
                    mark = len(run.out)
                    result.typed.append(time.monotonic())
                    run.send(b"n")
                    run.read_until(b"Note [70] -> [880.000000]\r\n", start=mark)
                    server.start()
                    run.read_until(b"The sound device is back.\r\n", start=mark)
                    back = len(ks.read_shim_log(log))
                    recorder = rec.Recorder(server.client_env(), "cap.monitor", 30)
                    run.read_for(3.0)
                    result.stalls = watch.stop()
                    result.stalls_seen, watch = watch.realtime, None
                    self.assertIsNone(run.proc.poll(), run.tail())
                    h.terminate(run)
                    result.out = run.out
                time.sleep(1.0)
                recorder.stop()
                result.recorder, recorder = recorder, None
                result.writes = ks.read_shim_log(log)
                result.written_left, result.written = ks.read_written(handed, result.writes)
                # No cycle came while the server was gone.
                self.assertEqual(killed, back, "cycles logged while the server was gone")
                result.since = result.writes[back].first_frame if back < len(result.writes) else None
                self.assertIsNotNone(result.since, "no cycle after the server came back")
                return result
            finally:
                if watch:
                    watch.stop()
                if recorder:
                    recorder.stop()
                server.stop()
                home.cleanup()

        def judge(run):
            # The stream goes on from where it stopped: the graph's, whole,
            # with the key typed while the server was gone.
            return rec.Judged(rec.Checked(run, since=run.since), tail=TAIL, losses=1, cycles=True)

        run, judged = rec.judge_runs(self, play, TRIES, judge)
        self.assertEqual(run.out.count(b"The sound device is back."), 1)
        compared = judged.checked.compared
        self.assertGreaterEqual(compared.played - run.since, 2 * ks.RATE, compared.describe())
        self.assertIsNotNone(judged.checked.follower.taken[0], "the key typed while the server was gone")
        self.assertGreaterEqual(judged.checked.follower.taken[0], run.since - LATENCY)


if __name__ == "__main__":
    unittest.main()


class NativePicture(unittest.TestCase):
    """To a PipeWire sink the graph's thread computes sound alone and the
    main thread draws: the window shows the picture of the start values, and
    after a key the picture of its fields, pixel for pixel."""

    def test_the_main_thread_draws_the_picture_of_every_key(self):
        server = h.PipeWireServer()
        x = h.Xvfb()
        home = h.Home(server.rc)
        try:
            run = h.start_playing(home, b"1", rec.NATIVE, display=x.display, env=server.env)
            try:
                for key, expected in ((None, h.reference_picture()),
                                      (b"n", h.picture(carrier_freq=880.0, voice2_freq=h.note_frequency(64)))):
                    if key:
                        run.send(key)
                    deadline = time.monotonic() + h.DEADLINE
                    while True:
                        _, _, rows = x.drawn_screenshot()
                        wrong = [(px, y) for y in range(800) for px in range(640)
                                 if rows[y][px] != expected.get((px, y), 0)]
                        if not wrong or time.monotonic() > deadline:
                            break
                        run.read_for(0.2)
                    self.assertEqual(wrong[:10], [], "%d pixels differ after %r" % (len(wrong), key))
                self.assertIsNone(run.proc.poll())
            finally:
                h.terminate(run)
                run.close()
        finally:
            x.stop()
            home.cleanup()
            server.stop()


class NativeSinkRemoved(unittest.TestCase):
    """The sink the program plays to goes away (unplugged, a device switched
    off): the session manager moves the stream to the sink left, and the
    program's stream goes on there with nothing printed."""

    def test_the_stream_goes_where_the_session_manager_moves_it(self):
        server = h.PipeWireServer(sinks=[("cap", None), ("spare", None)])
        recorder = None
        home = h.Home(server.rc)
        try:
            recorder = rec.Recorder(server.client_env(), "spare.monitor", 30)
            run = h.start_playing(home, b"1", rec.NATIVE, env=server.env)
            try:
                run.read_for(1.0)
                self.assertFalse(any(recorder.data()), "the program played to the spare sink before it was moved")
                dump = json.loads(subprocess.run(["pw-dump"], env=server.client_env(), capture_output=True,
                                                 text=True, timeout=h.DEADLINE).stdout)
                cap = next(o["id"] for o in dump if o.get("type", "").endswith(":Node") and
                           o.get("info", {}).get("props", {}).get("node.name") == "cap")
                subprocess.run(["pw-cli", "destroy", str(cap)], env=server.client_env(), check=True,
                               capture_output=True, timeout=h.DEADLINE)
                run.read_for(2.0)
                self.assertIsNone(run.proc.poll())
                said = run.out[run.out.index(h.HELP.replace("\n", "\r\n").encode()):]
                self.assertNotIn(b"lost", said)
            finally:
                h.terminate(run)
                run.close()
            data = recorder.data()
            start = next((i for i in range(0, len(data), rec.FRAME) if data[i:i + rec.FRAME] != b"\0" * rec.FRAME),
                         None)
            self.assertIsNotNone(start, "nothing reached the sink left")
            # A second of the program's stream, within its first ten seconds.
            piece = data[start + 441 * rec.FRAME:start + 44541 * rec.FRAME]
            stream = b"".join(struct.pack("<hh", v, v) for v in h.reference_stream(10 * 44100))
            self.assertGreaterEqual(rec.find_frames(stream, piece), 0, "the sink left plays no stretch of the stream")
        finally:
            if recorder:
                recorder.stop()
            home.cleanup()
            server.stop()
