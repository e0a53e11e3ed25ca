"""Real-time scheduling for the thread that feeds the device.

- Each user gets what they may have, and only the stream thread gets it:
  root and a user with CAP_SYS_NICE (or RLIMIT_RTPRIO, where this machine
  lets a test raise it) SCHED_FIFO directly; a user with none of these
  through the real rtkit-daemon on a private system bus, real-time where
  polkit allows it, a nice level where it allows only that; a user with
  nothing plays as before, prints nothing more, and starts as fast when the
  bus never answers as when there is none.
- Through a real PulseAudio server with two CPU-bound processes per core
  beside it, while note keys are typed from the third second on, every key
  is heard whole, every recorded frame is the graph's, without a gap, the
  device is never lost and the sound goes on to the end. A break the machine
  itself made, shown by evidence tied to it (recording.Judged), doesn't
  count: the run is made again, a bounded number of times.
- A stream thread that never sleeps at real-time priority gets SIGXCPU from
  the kernel, which ends the program with the terminal put back.
"""
import ctypes
import errno
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import keystream  # noqa: E402
import recording as rec  # noqa: E402

HELP = h.HELP.replace("\n", "\r\n").encode()
STREAM_THREAD = "fivesine-sound"
NO_BUS = "unix:path=/nonexistent/fivesine/system_bus_socket"
# RealtimeRequest's numbers (platform/sound/realtime.h).
PRIORITY = 4
NICE = -10
# RLIMIT_RTTIME, soft and hard: set directly, and within RealtimeKit's
# default ceiling of 200 ms.
RTTIME = {"direct": (150000, 1000000), "rtkit": (150000, 200000)}


def rtprio_can_be_raised():
    """Whether this machine lets root raise RLIMIT_RTPRIO (a container may not:
    it takes CAP_SYS_RESOURCE)."""
    return subprocess.run(["prlimit", "--rtprio=20", "true"], capture_output=True).returncode == 0


def realtime_timeout(pid):
    """RLIMIT_RTTIME of a process, (soft, hard) in microseconds."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max realtime timeout"):
                soft, hard = line.split()[3:5]
                return (int(soft) if soft != "unlimited" else None, int(hard) if hard != "unlimited" else None)
    return None


def wait_for_stream_thread(run, settled):
    """The process's threads once settled(the stream thread's entry) holds,
    or as they are at the deadline."""
    deadline = time.monotonic() + h.DEADLINE
    while True:
        threads = h.thread_scheduling(run.proc.pid)
        stream = [t for t in threads.values() if t[0] == STREAM_THREAD]
        if (stream and settled(stream[0])) or time.monotonic() > deadline:
            return threads
        run.read_for(0.05)


ROOT = unittest.skipUnless(os.geteuid() == 0, "setting up the users' cases needs root")


@ROOT
class Scheduling(h.HomeTest):
    """Who gets what, through ALSA's file capture."""

    def setUp(self):
        super().setUp()
        h.open_to_others(self.home.dir)

    def play(self, wrap, bus, expected):
        """Plays as `wrap` says with `bus` as the system bus, and checks the
        stream thread settles at `expected` (policy, priority, nice) while
        every other thread stays as it was; then that it plays and said
        nothing more."""
        if os.path.exists(self.home.capture):
            os.unlink(self.home.capture)  # the last case's, which this user may not write
        with h.start_playing(self.home, b"1", b"1", env={"DBUS_SYSTEM_BUS_ADDRESS": bus}, wrap=wrap) as run:
            threads = wait_for_stream_thread(run, lambda t: t[1:] == expected)
            names = sorted(t[0] for t in threads.values())
            self.assertEqual(names.count(STREAM_THREAD), 1, threads)
            for tid, (name, policy, priority, nice) in threads.items():
                if name == STREAM_THREAD:
                    self.assertEqual((policy, priority, nice), expected, threads)
                else:
                    self.assertEqual((policy, priority, nice), (h.SCHED_OTHER, 0, 0), threads)
            if expected[0] != h.SCHED_OTHER:
                self.assertEqual(realtime_timeout(run.proc.pid), RTTIME["rtkit" if bus != NO_BUS else "direct"])
            # It plays, and a key is answered with the usual lines only.
            since = self.home.captured_bytes()
            mark = len(run.out)
            run.send(b"n")
            run.read_until(b"\r\n", start=mark)
            self.home.wait_for_new_blocks(1, since)
            run.read_for(0.3)
            self.assertNotIn(b"\r\n\r\n", run.out[run.out.index(HELP):])
            self.assertNotIn(b"eal", run.out[run.out.index(HELP):])  # no word of real-time
            h.terminate(run)

    def test_each_user_gets_what_they_may_have(self):
        fifo = (h.SCHED_FIFO, PRIORITY, 0)
        plain = (h.SCHED_OTHER, 0, 0)
        cases = [
            ("root, directly", (), None, fifo),
            ("nobody with CAP_SYS_NICE, directly", h.as_nobody(sys_nice=True), None, fifo),
            ("nobody, through RealtimeKit", h.as_nobody(), h.RTKIT_ALLOWED, (h.SCHED_RR, PRIORITY, 0)),
            ("nobody, a nice level through RealtimeKit", h.as_nobody(), h.RTKIT_NICE_ONLY,
             (h.SCHED_OTHER, 0, NICE)),
            ("nobody, nothing", h.as_nobody(), None, plain),
        ]
        if rtprio_can_be_raised():
            rtprio = ["prlimit", "--rtprio=20"] + h.as_nobody()[3:]
            cases.append(("nobody with RLIMIT_RTPRIO 20, directly", rtprio, None, fifo))
        for name, wrap, rules, expected in cases:
            with self.subTest(name):
                bus = h.SystemBus(rules) if rules else None
                try:
                    self.play(wrap, bus.address if bus else NO_BUS, expected)
                except AssertionError as e:
                    raise AssertionError("%s\n%s" % (e, bus.logs() if bus else "")) from None
                finally:
                    if bus:
                        bus.stop()

    def test_realtimekit_that_answers_after_the_bound_is_asked_again(self):
        """RealtimeKit started by the bus at the first asking, and ready only
        after the program's bound (a second), as on a machine just started:
        the thread plays on as every other meanwhile, and is made real-time
        by the asking made again a few seconds later."""
        bus = h.SystemBus(h.RTKIT_ALLOWED, rtkit_after=2.5)
        try:
            self.play(h.as_nobody(), bus.address, (h.SCHED_RR, PRIORITY, 0))
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, bus.logs())) from None
        finally:
            bus.stop()


@ROOT
class DeviceThreads(unittest.TestCase):
    """As root, through a real PulseAudio server: the client thread of ALSA's
    pulse plugin, which carries what the stream writes on to the server, runs
    as the stream thread does, after the first open and after every open
    that a server restart brings."""

    CLIENT_THREAD = "threaded-ml"  # libpulse's name for it
    LOST = b"The sound device was lost; playing on without it.\r\n"
    BACK = b"The sound device is back.\r\n"

    def new_client_threads(self, run, seen):
        """{tid: scheduling} of the client threads not in `seen`, once one of
        them has the stream thread's scheduling, or as they are at the
        deadline."""
        deadline = time.monotonic() + h.DEADLINE
        while True:
            fresh = {tid: t[1:] for tid, t in h.thread_scheduling(run.proc.pid).items()
                     if t[0] == self.CLIENT_THREAD and tid not in seen}
            if (fresh and (h.SCHED_FIFO, PRIORITY, 0) in fresh.values()) or time.monotonic() > deadline:
                return fresh
            run.read_for(0.05)

    def test_the_client_thread_of_every_open_runs_as_the_stream_thread(self):
        server = h.PulseServer()
        home = h.Home(server.rc)
        try:
            with h.start_playing(home, b"1", b"1") as run:
                seen = set()
                for opened in ("the first open", "the open after a restart", "the open after a second restart"):
                    if seen:
                        mark = len(run.out)
                        server.kill()
                        run.read_until(self.LOST, start=mark)
                        server.start()
                        run.read_until(self.BACK, start=mark)
                    fresh = self.new_client_threads(run, seen)
                    self.assertTrue(fresh, "no client thread of %s" % opened)
                    self.assertEqual(set(fresh.values()), {(h.SCHED_FIFO, PRIORITY, 0)}, opened)
                    seen.update(fresh)
                h.terminate(run)
        finally:
            server.stop()
            home.cleanup()


class SilentBus:
    """A system bus socket that takes connections and never says a word."""

    def __init__(self):
        import socket
        self.dir = tempfile.mkdtemp(prefix="fivesine-silent-")
        os.chmod(self.dir, 0o755)
        path = os.path.join(self.dir, "socket")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.listen(16)
        self.address = "unix:path=" + path

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@ROOT
class Start(h.HomeTest):
    """A user with nothing: a system bus that never answers holds up neither
    the start nor the first sound."""

    TRIES = 3
    # Far from both sides: the program's bound on the bus is a second.
    MARGIN = 0.5

    def setUp(self):
        super().setUp()
        h.open_to_others(self.home.dir)

    def start(self, bus):
        """Seconds from the driver key to the help lines and to the first
        block in the capture."""
        if os.path.exists(self.home.capture):
            os.unlink(self.home.capture)
        run = h.PtyRun(self.home, env={"DBUS_SYSTEM_BUS_ADDRESS": bus}, wrap=h.as_nobody())
        with run:
            h.choose(run, b"1", b"1")
            sent = time.monotonic()
            run.read_until(HELP)
            helped = time.monotonic() - sent
            self.home.wait_for_capture(h.BLOCK_BYTES)
            sounded = time.monotonic() - sent
            h.terminate(run)
        return helped, sounded

    def test_a_bus_that_never_answers_holds_up_nothing(self):
        silent = SilentBus()
        try:
            for _ in range(self.TRIES):
                without = self.start(NO_BUS)
                silently = self.start(silent.address)
                if all(s - w < self.MARGIN for s, w in zip(silently, without)):
                    return
        finally:
            silent.close()
        self.fail("with a bus that never answers, help lines and first block after %.2f s and %.2f s; "
                  "without a bus %.2f s and %.2f s" % (silently + without))


class Burners:
    """Two CPU-bound processes per core (at most 16), at the program's own
    priority."""

    def __init__(self):
        count = 2 * min(os.cpu_count() or 1, 8)
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


@ROOT
class BusyMachine(unittest.TestCase):
    """Root (the direct way) through a real PulseAudio server, beside
    CPU-bound processes, a note key every half second once the stream
    settled: every key is heard, whole, every frame recorded is the graph's
    without a gap, the device is never lost, and the sound goes on to the
    end. Each break is judged on its
    own evidence (recording.Judged); a run the machine broke is made again,
    and a test whose every run it broke fails."""

    SECONDS = 22
    KEY_EVERY = 0.5
    TRIES = 4
    # Seconds from the first write before which gaps and dry writes don't
    # count (the lead finding its height), and after which the keys begin:
    # a new stream on PulseAudio's idle null sink waits about two seconds
    # behind what the sink rendered ahead for nobody, and keys typed
    # meanwhile are taken up together in the first slice after it.
    SETTLE = 2.5
    # The lead at its highest, in frames (93 ms; fivesine(1), "Real-time scheduling"): what
    # may still be queued, unplayed, when the program is ended.
    HIGHEST_LEAD = 4096

    def play_once(self):
        server = h.PulseServer()
        burners = None
        try:
            recorder = rec.FileRecorder(server, os.path.join(server.dir, "monitor.raw"))
            burners = Burners()

            def started(run):
                threads = wait_for_stream_thread(run, lambda t: t[1] == h.SCHED_FIFO)
                self.assertIn((STREAM_THREAD, h.SCHED_FIFO, PRIORITY, 0), threads.values())

            # PulseAudio's main thread, which takes in what the program
            # writes, runs at normal priority beside the burners: its waits
            # for a CPU are read as evidence, as in the hiccup test.
            return rec.play_keyed(server.rc, {}, recorder, self.SECONDS, key_every=self.KEY_EVERY, started=started,
                                  keys_from=self.SETTLE, server_pids=[server.proc.pid])
        finally:
            if burners:
                burners.stop()
            server.stop()

    def judge(self, run):
        return rec.Judged(rec.Checked(run), since=rec.first_frame_after(run, run.writes[0].enter + self.SETTLE),
                          tail=self.HIGHEST_LEAD, dry_writes=False)

    @unittest.skipIf(os.environ.get("FIVESINE_SANITIZE"),
                     "a sanitizer's build runs the stream several times slower: timing is the plain build's to show")
    def test_not_a_frame_lost_beside_cpu_bound_processes(self):
        rec.judge_runs(self, self.play_once, self.TRIES, self.judge)


def thread_faults(pid, tid):
    """Page faults one thread of a process has taken, minor and major."""
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[7]) + int(fields[9])


class IoVec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


SYS_PROCESS_MADVISE = 440  # the same on every architecture Debian builds
MADV_PAGEOUT = 21


def page_out(pid):
    """Has the kernel take back what it may of a process's memory, every
    mapping (process_madvise with MADV_PAGEOUT), as a machine short of memory
    does: pages of files are dropped, to be read again at the next touch.
    Locked mappings are left alone. Returns the bytes taken back."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    fd = os.pidfd_open(pid)
    advised = 0
    try:
        with open("/proc/%d/maps" % pid) as f:
            ranges = [tuple(int(x, 16) for x in line.split()[0].split("-")) for line in f]
        for start, end in ranges:
            iov = IoVec(start, end - start)
            n = libc.syscall(SYS_PROCESS_MADVISE, fd, ctypes.byref(iov), 1, MADV_PAGEOUT, 0)
            if n < 0 and ctypes.get_errno() in (errno.ENOSYS, errno.EPERM):
                raise OSError(ctypes.get_errno(), "process_madvise(MADV_PAGEOUT) is refused here")
            advised += max(n, 0)
    finally:
        os.close(fd)
    return advised


@ROOT
class PageFaults(h.WindowTest):
    """After start-up the stream thread takes no page fault while it plays,
    with keys typed and pictures drawn, also when the machine takes back
    what it may of the program's memory meanwhile."""

    KEY_EVERY = 0.2

    def type_keys(self, run, count):
        rng = keystream.seeded_rng()[1]
        begin = time.monotonic()
        for i, key in enumerate(keystream.note_keys(count, rng), 1):
            run.send(key)
            run.read_for(begin + i * self.KEY_EVERY - time.monotonic())

    @unittest.skipIf(os.environ.get("FIVESINE_SANITIZE"),
                     "a sanitizer's run-time makes mlockall do nothing")
    def test_no_page_fault_in_steady_play(self):
        with h.start_playing(self.home, b"1", b"1", display=self.x.display) as run:
            threads = wait_for_stream_thread(run, lambda t: True)
            stream = [tid for tid, t in threads.items() if t[0] == STREAM_THREAD]
            self.assertEqual(len(stream), 1, threads)
            pid, tid = run.proc.pid, stream[0]
            # Start-up: the first blocks, and the pictures keys have drawn.
            self.type_keys(run, 10)
            run.read_for(1.0)
            before = thread_faults(pid, tid)
            page_out(pid)
            self.type_keys(run, 25)
            run.read_for(0.5)
            after = thread_faults(pid, tid)
            self.assertIsNone(run.proc.poll())
            h.terminate(run)
        self.assertEqual(after - before, 0, "page faults of the stream thread in 5 s of keys")


RUNAWAY_SHIM = os.environ.get("FIVESINE_RUNAWAY_SHIM")


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


FREE_RUNNING_SHIM = os.environ.get("FIVESINE_FREE_RUNNING_SHIM")


@ROOT
class RunningFree(unittest.TestCase):
    """As root (SCHED_FIFO), through a real PulseAudio server, a device that
    comes to take everything at once, a second into play: the program plays
    on, its stream thread sleeping as usual, and the kernel's limit on
    real-time CPU time never ends it."""

    SECONDS = 4.0

    @unittest.skipUnless(FREE_RUNNING_SHIM, "FIVESINE_FREE_RUNNING_SHIM names no shim")
    def test_a_device_running_free_is_paced_by_the_clock(self):
        server = h.PulseServer()
        home = h.Home(server.rc)
        try:
            run = h.PtyRun(home, env={"LD_PRELOAD": FREE_RUNNING_SHIM}, prepare=no_core)
            with run:
                h.choose(run, b"1", b"1")
                run.read_until(HELP)
                threads = wait_for_stream_thread(run, lambda t: t[1] == h.SCHED_FIFO)
                stream = [tid for tid, t in threads.items() if t[0] == STREAM_THREAD]
                self.assertEqual(len(stream), 1, threads)
                # The shim lets the device run free from about a second in.
                run.read_for(1.5)
                before = h.thread_ticks(run.proc.pid)[stream[0]]
                start = time.monotonic()
                run.read_for(self.SECONDS)
                self.assertIsNone(run.proc.poll(), "ended: %s" % run.proc.returncode)
                spent = (h.thread_ticks(run.proc.pid)[stream[0]] - before) / os.sysconf("SC_CLK_TCK")
                elapsed = time.monotonic() - start
                rc = h.terminate(run)
            self.assertEqual(rc, -signal.SIGTERM, run.tail())
            # A thread computing slice after slice takes a whole core; one
            # paced by the clock, a few per cent (a fifth under a sanitizer).
            self.assertLess(spent, elapsed / 2, "the stream thread's CPU in %.1f s" % elapsed)
        finally:
            server.stop()
            home.cleanup()


@ROOT
class Runaway(h.HomeTest):
    @unittest.skipUnless(RUNAWAY_SHIM, "FIVESINE_RUNAWAY_SHIM names no shim")
    def test_a_stream_thread_that_never_sleeps_is_ended_with_the_terminal_put_back(self):
        with h.PtyRun(self.home, env={"LD_PRELOAD": RUNAWAY_SHIM}, prepare=no_core) as run:
            h.choose(run, b"1", b"1")
            run.read_until(HELP)
            self.assertNotEqual(run.settings(), run.before)
            rc = run.wait()
            self.assertEqual(rc, -signal.SIGXCPU, run.tail())
            self.assertEqual(run.settings(), run.before)


if __name__ == "__main__":
    unittest.main()
