"""Every signal whose default action ends the process puts the terminal back
first, then takes that action: the process dies of that very signal and the
terminal has the settings it had. A signal ignored at start stays ignored."""
import os
import resource
import select
import signal
import time
import unittest

import harness as h

# Each signal whose default action is to end the process (with a core dump or
# without), SIGKILL aside; three of the real-time ones stand for them all.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
          signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGPIPE,
          signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGXFSZ,
          signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGSYS,
          signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX]


def sanitized():
    with open(h.BIN, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


# In a sanitizer build its runtime holds these from before main: the program
# restores the terminal and hands them on, and the runtime reports them and
# ends the process its own way.
SANITIZER_HELD = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE} if sanitized() else set()


def name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return "SIGRTMIN+%d" % (sig - signal.SIGRTMIN)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Endings(h.HomeTest):
    def check(self, run, sig):
        self.assertNotEqual(run.settings(), run.before)  # the program's own while it runs
        rc = h.terminate(run, sig)
        if sig in SANITIZER_HELD:
            self.assertGreater(rc, 0)
            self.assertIn(b"Sanitizer:DEADLYSIGNAL", run.out)
        else:
            self.assertEqual(rc, -sig)
        self.assertEqual(run.settings(), run.before)

    def test_each_ending_signal_in_a_menu(self):
        for sig in ENDING:
            with self.subTest(signal=name(sig)):
                with h.PtyRun(self.home, prepare=no_core) as run:
                    run.read_until(b"ESC to quit\r\n")
                    self.check(run, sig)

    def test_ending_signals_while_playing(self):
        for sig in (signal.SIGUSR1, signal.SIGALRM, signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS,
                    signal.SIGRTMIN):
            with self.subTest(signal=name(sig)):
                with h.PtyRun(self.home, prepare=no_core) as run:
                    h.choose(run, b"4", b"1")
                    run.read_until(h.HELP.replace("\n", "\r\n").encode())
                    self.check(run, sig)

    def test_output_into_a_closed_pipe(self):
        """fivesine | head -3: head leaves after three lines, and the next key's
        output meets the closed pipe."""
        out, into = os.pipe()

        def prepare():
            no_core()
            os.dup2(into, 1)

        with h.PtyRun(self.home, prepare=prepare) as run:
            os.close(into)
            lines = b""
            deadline = time.monotonic() + 10
            while lines.count(b"\n") < 3:
                self.assertLess(time.monotonic(), deadline, lines)
                if select.select([out], [], [], 0.1)[0]:
                    lines += os.read(out, 4096)
            os.close(out)
            self.assertTrue(lines.startswith(h.OUTPUT_MENU.encode()[:100]))
            run.send(b"4")
            self.assertEqual(run.wait(), -signal.SIGPIPE)
            self.assertEqual(run.settings(), run.before)

    def test_signal_ignored_at_start_stays_ignored(self):
        def prepare():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup leaves it

        with h.PtyRun(self.home, prepare=prepare) as run:
            run.read_until(b"ESC to quit\r\n")
            run.proc.send_signal(signal.SIGHUP)  # an ignored signal is discarded as it is sent
            mark = len(run.out)
            run.send(b"4")
            run.read_until(b"NoSound Driver list\r\n", start=mark)
            self.assertIsNone(run.proc.poll())
            self.assertNotEqual(run.settings(), run.before)
            self.assertEqual(h.terminate(run), -signal.SIGTERM)
            self.assertEqual(run.settings(), run.before)


if __name__ == "__main__":
    unittest.main()
