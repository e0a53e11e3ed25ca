"""Driving the real fivesine binary as a user would: under a pty, in a HOME
of the test's own whose .asoundrc sets the default PCM (by default ALSA's file
plugin, capturing the sound); and what the kernel says of its threads.
"""
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest


BIN = os.environ.get("FIVESINE_BIN", os.path.join(os.path.dirname(__file__), "../../build/fivesine"))
BLOCK_FRAMES = 16384
BLOCK_BYTES = 65536
# What ALSA's file plugin may still hold back of what was written: one period.
PERIOD_BYTES = 4096

# How sanitizer reports begin (ThreadSanitizer, AddressSanitizer, UBSan).
SANITIZER_MARKS = (b"WARNING: ThreadSanitizer", b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                   b"runtime error:")

# Deadlines for what must happen soon: far past what a busy two-core machine
# under a sanitizer needs, and only ever reached when something is wrong.
DEADLINE = 30.0

SEPARATOR = "-" * 57 + "\n"
OUTPUT_MENU = (SEPARATOR + "Output Type\n" + SEPARATOR + "1 - Direct Sound\n"
               "2 - Windows Multimedia Waveout\n" "3 - ASIO\n" "4 - NoSound\n" + SEPARATOR +
               "Press a corresponding number or ESC to quit\n")
HELP = ("aqzs edrftg yhujik our modifier les trucs \n"
        "wxcvbn,; pour les notes (foireuxmaismarche)\n")

CAPTURE_RC = ('pcm.!default { type file; slave.pcm "null"; file "%s"; format "raw"; '
              'hint { show on description "capture" } }\n')
BROKEN_RC = 'pcm.!default { type plug slave.pcm "hw:9,0" hint { show on description "broken" } }\n'


# Where a Home is made: in memory (tmpfs) where the system has it. The
# program's sound thread writes into it, through ALSA's file plugin or a
# measuring shim, every slice: a write to a disk's file system now and then
# waits for its journal or its writeback, a stall the program never makes
# itself and that no CPU-time evidence shows.
HOME_PARENT = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


class Home:
    """A HOME of the test's own whose .asoundrc sets the default PCM."""

    def __init__(self, rc=None):
        self.dir = tempfile.mkdtemp(prefix="fivesine-", dir=HOME_PARENT)
        self.capture = os.path.join(self.dir, "capture.raw")
        with open(os.path.join(self.dir, ".asoundrc"), "w") as f:
            f.write(rc if rc is not None else CAPTURE_RC % self.capture)

    def samples(self):
        """Left samples of the capture, checking left equals right."""
        with open(self.capture, "rb") as f:
            data = f.read()
        data = data[: len(data) // 4 * 4]
        frames = struct.unpack("<%dh" % (len(data) // 2), data)
        left, right = frames[0::2], frames[1::2]
        assert left == right, "left and right differ"
        return list(left)

    def captured_bytes(self):
        try:
            return os.path.getsize(self.capture)
        except FileNotFoundError:
            return 0

    def wait_for_capture(self, size, timeout=DEADLINE):
        """Waits until the capture holds at least `size` bytes."""
        deadline = time.monotonic() + timeout
        while self.captured_bytes() < size:
            if time.monotonic() > deadline:
                raise AssertionError("the capture stopped at %d bytes, short of %d" % (self.captured_bytes(), size))
            time.sleep(0.05)

    def wait_for_new_blocks(self, count, since):
        """Waits until `count` whole blocks computed after a moment are in the
        capture, `since` being its size read at that moment. One block may
        have been under way then, and the plugin may hold back a period."""
        self.wait_for_capture(since + (count + 1) * BLOCK_BYTES + PERIOD_BYTES)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def environment(home, display=None, extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    env["HOME"] = home.dir
    env["TERM"] = "xterm"
    if display:
        env["DISPLAY"] = display
    if extra:
        env.update(extra)
    # AddressSanitizer wants its run-time first among the libraries; a shim
    # preloaded before it intercepts nothing of its.
    if "LD_PRELOAD" in env:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def sanitizer_files_for_others(env, folder):
    """A sanitizer reads its suppressions file as the program starts, and
    ends it when it can't: for a program run as another user, the files the
    sanitizers' options name in `env` are copied into `folder` (open to
    others) and named there instead. The checkout they come from may be in a
    home folder no one else can enter."""
    for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        words = env.get(name, "").split()
        for i, word in enumerate(words):
            if word.startswith("suppressions="):
                source = word[len("suppressions="):]
                copy = os.path.join(folder, "%s-%s" % (name.lower(), os.path.basename(source)))
                shutil.copyfile(source, copy)
                os.chmod(copy, 0o644)
                words[i] = "suppressions=" + copy
        if words:
            env[name] = " ".join(words)


class PtyRun:
    """The binary with a pty as its controlling terminal and its stdio.
    `prepare`, if given, runs in the child just before the binary starts (to
    close a descriptor, ignore a signal, ...). `wrap` is a command that runs
    the binary (as_nobody(), say)."""

    def __init__(self, home, display=None, env=None, prepare=None, wrap=()):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)

        def child():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if prepare:
                prepare()

        environ = environment(home, display, env)
        if wrap:
            sanitizer_files_for_others(environ, home.dir)
        self.proc = subprocess.Popen(
            list(wrap) + [BIN], stdin=self.slave, stdout=self.slave, stderr=self.slave,
            env=environ, start_new_session=True, preexec_fn=child)
        self.out = b""

    def send(self, data):
        os.write(self.master, data)

    def read_until(self, text, timeout=DEADLINE, start=0):
        """Reads output until `text` (bytes) has appeared after offset `start`;
        returns all so far. Fails at the deadline, or soon after the program
        ended without writing it."""
        deadline = time.monotonic() + timeout
        ended = None
        while text not in self.out[start:]:
            now = time.monotonic()
            if ended is None and self.proc.poll() is not None:
                ended = now + 2.0  # what it wrote may still be on its way through the pty
            limit = deadline if ended is None else min(deadline, ended)
            if now >= limit:
                if ended is not None:
                    raise AssertionError("the program ended with status %s before %r; %s"
                                         % (self.proc.returncode, text, self.tail()))
                raise AssertionError("timed out waiting for %r; %s" % (text, self.tail()))
            self._read(min(limit - now, 0.2))
        return self.out

    def tail(self):
        """The end of the output, for a failure message: a sanitizer's
        report whole, else the last lines."""
        marks = [self.out.find(m) for m in SANITIZER_MARKS]
        found = [i for i in marks if i >= 0]
        if found:
            first = self.out.rfind(b"\n", 0, max(self.out.rfind(b"\n", 0, min(found)), 0))
            return "got %s" % self.out[max(first, 0):].decode(errors="replace")
        return "got %r" % self.out[-400:]

    def read_for(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return self.out
            self._read(left)

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                time.sleep(0.01)
            self.out += chunk

    def wait(self, timeout=DEADLINE):
        try:
            rc = self.proc.wait(timeout)
        finally:
            self._drain()
        return rc

    def _drain(self):
        """Reads what the pty holds until it has been quiet for a moment.
        Output the kernel has yet to pass on may still come: a test that
        needs a text after the end waits for it with read_until."""
        while select.select([self.master], [], [], 0.1)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.out += chunk

    def settings(self):
        return termios.tcgetattr(self.slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


# The driver key that picks ALSA's own `default` PCM, whatever its line: where
# a PipeWire server answers, its sinks come first.
ALSA_DEFAULT = "ALSA's default"


def choose(run, output_key, driver_key):
    """Answers the two menus, each once it is wholly printed. `driver_key`
    is a key, or ALSA_DEFAULT for the line of ALSA's `default` PCM."""
    run.read_until(b"or ESC to quit\r\n")
    run.send(output_key)
    start = run.read_until(b"Driver list\r\n").index(b"Driver list\r\n")
    menu = run.read_until(b"or ESC to quit\r\n", start=start)[start:]
    if driver_key is ALSA_DEFAULT:
        line = re.search(rb"\r\n(\d) - default(: [^\r]*)?\r\n", menu)
        if line:
            driver_key = line.group(1)
        elif menu.startswith(b"Driver list") and b"NoSound Driver list" in run.out:
            driver_key = b"1"  # the silent output's one driver
        else:
            raise AssertionError("no line for ALSA's default in the driver menu: %r" % menu)
    run.send(driver_key)


def start_playing(home, output_key=b"1", driver_key=ALSA_DEFAULT, display=None, env=None, wrap=()):
    """Runs the binary, picks an output and a driver, and waits for the help lines."""
    run = PtyRun(home, display, env, wrap=wrap)
    choose(run, output_key, driver_key)
    run.read_until(HELP.replace("\n", "\r\n").encode())
    return run


def terminate(run, sig=signal.SIGTERM, send=None):
    """Ends the run with a signal and returns its status. ThreadSanitizer
    defers a signal that lands just as a blocking read starts until the read
    returns, which in a menu is never; so the signal is sent again if the
    first one hasn't ended the run. A program that swallows the signal fails
    every time."""
    for _ in range(3):
        (send or (lambda: run.proc.send_signal(sig)))()
        try:
            return run.wait(3.0)
        except subprocess.TimeoutExpired:
            continue
    return run.wait()


def thread_ticks(pid):
    """CPU time of each thread of a process, user and system, in clock ticks
    (os.sysconf("SC_CLK_TCK") a second), by thread id."""
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks[int(tid)] = int(fields[11]) + int(fields[12])
    return ticks


def thread_read_calls(pid, tid):
    """How many read calls one thread of a process has made (its "syscr"
    in /proc)."""
    with open("/proc/%d/task/%d/io" % (pid, tid)) as f:
        fields = dict(line.split(": ") for line in f.read().splitlines())
    return int(fields["syscr"])


class HomeTest(unittest.TestCase):
    """A test with a HOME of its own, capturing the default PCM."""

    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()


def end_process(proc, sig=signal.SIGTERM, bound=5.0):
    """Ends one process by its id: `sig`, then SIGKILL after `bound` s."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(bound)
            return
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()
