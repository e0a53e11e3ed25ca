"""Ctrl-Z, bg and fg under a real shell with job control (dash and bash), the
program run as the shell's job on a pty: while it is stopped or in the
background the shell has the terminal as it was, and after fg the program has
its own settings back, so a key acts without Enter, in a menu and while
playing."""
import fcntl
import os
import subprocess
import termios
import time
import unittest

import harness as h

PROMPT = b"READY$ "
SHELLS = {
    "dash": ["dash", "-i"],
    "bash": ["bash", "--norc", "--noprofile", "--noediting", "-i"],
}
IFLAG, LFLAG, CC = 0, 3, 6


def key_settings(shell_settings):
    """The settings the program runs with, made from those it found."""
    keys = list(shell_settings)
    keys[IFLAG] &= ~(termios.IXON | termios.IXOFF | termios.ICRNL | termios.INLCR | termios.IGNCR |
                     termios.ISTRIP | termios.PARMRK)
    keys[LFLAG] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.IEXTEN)
    return keys


def flags(settings):
    """What tells one mode from another: the four flag words and VMIN."""
    vmin = settings[CC][termios.VMIN]
    return settings[:4] + [vmin if isinstance(vmin, int) else ord(vmin)]


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def switches(pid):
    with open("/proc/%d/status" % pid) as f:
        return sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)


class Shell(h.PtyRun):
    """An interactive shell on a pty of its own, as a terminal window gives one."""

    def __init__(self, name, home):
        self.master, self.slave = os.openpty()
        env = h.environment(home, extra={"PS1": PROMPT.decode(), "FIVESINE": h.BIN})
        env.pop("ENV", None)
        self.proc = subprocess.Popen(
            SHELLS[name], stdin=self.slave, stdout=self.slave, stderr=self.slave, env=env,
            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.out = b""
        self.job = None
        self.read_until(PROMPT)
        self.before = self.settings()

    def command(self, line):
        """Types a command line and returns the offset of what follows it."""
        mark = len(self.out)
        self.send(line + b"\n")
        return mark

    def prompt_after(self, mark, timeout=20):
        self.read_until(PROMPT, timeout=timeout, start=mark)

    def signal_job(self, key):
        """Types Ctrl-Z or Ctrl-C and waits for the shell's prompt. As in
        harness.terminate, the key is typed again if the prompt doesn't come:
        ThreadSanitizer holds back a signal that lands just as a read starts
        until the read returns. It still runs the handler once."""
        mark = len(self.out)
        for attempt in range(3):
            self.send(key)
            try:
                self.prompt_after(mark, timeout=5 if attempt < 2 else 20)
                return
            except AssertionError:
                if attempt == 2:
                    raise

    def start_job(self):
        mark = self.command(b'"$FIVESINE"')
        self.read_until(b"ESC to quit\r\n", start=mark)
        deadline = time.monotonic() + 10
        while self.job is None:
            self.job = self._child()
            if self.job is None:
                assert time.monotonic() < deadline, "the job did not start"
                time.sleep(0.05)

    def _child(self):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.proc.pid:
                    return int(entry)
        return None

    def wait_for(self, condition, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; got %r" % (what, self.out[-300:]))
            self.read_for(0.05)

    def close(self):
        if self.job is not None:
            try:
                os.kill(self.job, 9)
            except ProcessLookupError:
                pass
        super().close()


class Suspend(unittest.TestCase):
    def setUp(self):
        self.home = h.Home()

    def tearDown(self):
        self.home.cleanup()

    def check_shell_has_the_terminal(self, shell):
        self.assertEqual(flags(shell.settings()), flags(shell.before))
        mark = shell.command(b"echo typed")
        # Echoed as typed, then run: the shell reads lines with echo again.
        shell.read_until(b"echo typed\r\ntyped\r\n", start=mark)
        shell.prompt_after(shell.out.index(b"typed\r\ntyped\r\n", mark))

    def suspend(self, shell):
        shell.signal_job(b"\x1a")
        shell.wait_for(lambda: process_state(shell.job) == "T", "the job to stop")
        self.check_shell_has_the_terminal(shell)

    def resume(self, shell):
        shell.command(b"fg")
        shell.wait_for(lambda: flags(shell.settings()) == flags(key_settings(shell.before)),
                       "the program's settings after fg")

    def end(self, shell):
        shell.signal_job(b"\x03")
        self.assertEqual(flags(shell.settings()), flags(shell.before))

    def test_ctrl_z_and_fg_in_a_menu(self):
        for name in SHELLS:
            with self.subTest(shell=name), Shell(name, self.home) as shell:
                shell.start_job()
                self.assertEqual(flags(shell.settings()), flags(key_settings(shell.before)))
                self.suspend(shell)
                self.resume(shell)
                mark = len(shell.out)
                shell.send(b"4")  # no Enter
                shell.read_until(b"NoSound Driver list\r\n", start=mark)
                self.end(shell)

    def test_ctrl_z_and_fg_while_playing(self):
        for name in SHELLS:
            with self.subTest(shell=name), Shell(name, self.home) as shell:
                shell.start_job()
                shell.send(b"4")
                shell.read_until(b"NoSound Driver list\r\n")
                shell.read_until(b"ESC to quit\r\n", start=shell.out.index(b"Driver list"))
                shell.send(b"1")
                shell.read_until(h.HELP.replace("\n", "\r\n").encode())
                self.suspend(shell)
                self.resume(shell)
                mark = len(shell.out)
                shell.send(b"n")  # no Enter
                shell.read_until(b"Note [70] -> [880.000000]\r\n", start=mark)
                self.end(shell)

    def test_bg_leaves_the_terminal_to_the_shell_until_fg(self):
        for name in SHELLS:
            with self.subTest(shell=name), Shell(name, self.home) as shell:
                shell.start_job()
                self.suspend(shell)
                ran = switches(shell.job)
                mark = shell.command(b"bg")
                shell.prompt_after(mark)
                # In the background it runs on until it reads the terminal,
                # which stops it again.
                shell.wait_for(lambda: switches(shell.job) != ran and process_state(shell.job) == "T",
                               "the job to run and stop on reading")
                self.check_shell_has_the_terminal(shell)
                self.resume(shell)
                mark = len(shell.out)
                shell.send(b"4")
                shell.read_until(b"NoSound Driver list\r\n", start=mark)
                self.end(shell)


if __name__ == "__main__":
    unittest.main()
