"""The terminal's side of the console: the settings the program runs with and
gives back, flow-control keys and a lone ESC that are keys like any other,
what a terminal sends that is no key, and standard descriptors closed at
start."""
import os
import signal
import termios
import time
import unittest

import harness as h

IFLAG, OFLAG, LFLAG = 0, 1, 3
HELP = h.HELP.replace("\n", "\r\n").encode()
NOTE_70 = b"Note [70] -> [880.000000]\r\n"


def lines_after(run, mark, count, timeout=10):
    """Waits for `count` lines after offset `mark`, then a little more to see
    that no more come; returns them."""
    deadline = time.monotonic() + timeout
    while run.out[mark:].count(b"\r\n") < count:
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %d lines; got %r" % (count, run.out[mark:]))
        run.read_for(0.05)
    run.read_for(0.3)
    return run.out[mark:].split(b"\r\n")[:-1]


class Settings(h.HomeTest):
    # Off while the program runs: each key's bytes come as they are.
    OFF = [(IFLAG, "IXON"), (IFLAG, "IXOFF"), (IFLAG, "ICRNL"), (IFLAG, "INLCR"), (IFLAG, "IGNCR"),
           (IFLAG, "ISTRIP"), (IFLAG, "PARMRK"),
           (LFLAG, "ECHO"), (LFLAG, "ECHONL"), (LFLAG, "ICANON"), (LFLAG, "IEXTEN")]
    # Kept: keyboard signals, and output as it was ("\n" out as CR LF).
    KEPT = [(LFLAG, "ISIG"), (OFLAG, "OPOST"), (OFLAG, "ONLCR")]

    def test_settings_while_running_and_after(self):
        # A terminal with every flag the program turns off set, so that each
        # is seen going and coming back.
        master, slave = os.openpty()
        found = termios.tcgetattr(slave)
        os.close(master)
        os.close(slave)
        for word, flag in self.OFF + self.KEPT:
            found[word] |= getattr(termios, flag)

        def prepare():
            termios.tcsetattr(0, termios.TCSANOW, found)

        with h.PtyRun(self.home, prepare=prepare) as run:
            run.read_until(b"ESC to quit\r\n")
            running = run.settings()
            for word, flag in self.OFF:
                with self.subTest(off=flag):
                    self.assertFalse(running[word] & getattr(termios, flag))
            for word, flag in self.KEPT:
                with self.subTest(kept=flag):
                    self.assertTrue(running[word] & getattr(termios, flag))
            self.assertEqual(running[6][termios.VMIN], 1)
            run.send(b"\x1b")
            self.assertEqual(run.wait(), 0)
            self.assertEqual(run.settings(), found)


class Keys(h.HomeTest):
    def test_ctrl_s_ctrl_q_and_a_lone_esc_are_keys_without_a_meaning(self):
        # A lone ESC acts once the short wait for the rest of a sequence ran
        # out, with nothing typed after it.
        with h.start_playing(self.home, b"4") as run:
            for key in (b"\x13", b"\x11", b"\x1b", b"\x13"):
                with self.subTest(key=key):
                    mark = len(run.out)
                    run.send(key)
                    lines = lines_after(run, mark, 4)
                    self.assertEqual(len(lines), 4)
                    self.assertTrue(lines[0].startswith(b"Note [58] -> [440.000000]"))
            # Output and keys go on after Ctrl-S.
            mark = len(run.out)
            run.send(b"n")
            self.assertEqual(lines_after(run, mark, 4)[0] + b"\r\n", NOTE_70)

    def test_what_terminals_send_besides_keys_does_nothing(self):
        traffic = [
            b"\x1b]11;rgb:0000/0000/0000\x1b\\",    # a colour reply, ended by ST
            b"\x1b]l" + b"w" * 200 + b"\x07",       # a window title, ended by BEL
            b"\x1bP1$r0m\x1b\\",                     # a DCS reply
            b"\x1b_Gi=1;OK\x1b\\",                   # an APC reply
            b"\x1b[M ,,",                            # an X10 mouse click (',' is a note key)
            b"\x1b[" + b"1;" * 400 + b"1m",          # a control sequence longer than any key
            b"\x1b[<0;44;12M", b"\x1b[I", b"\x1b[200~",  # SGR mouse, focus, paste marker
        ]
        with h.start_playing(self.home, b"4") as run:
            mark = len(run.out)
            for data in traffic:
                run.send(data)
            run.send(b"n")
            lines = lines_after(run, mark, 4)
            self.assertEqual(len(lines), 4, lines)
            self.assertEqual(lines[0] + b"\r\n", NOTE_70)

    def test_an_unterminated_string_ends_at_a_pause(self):
        """A stray string introducer (Alt+] sends ESC ]) swallows only what is
        typed without a pause after it; keys after a pause act again."""
        with h.start_playing(self.home, b"4") as run:
            mark = len(run.out)
            run.send(b"\x1b]0;no end")
            # The pause is about 40 ms. Type the key again until it acts,
            # as a user would; a string that never ended would swallow all.
            for _ in range(20):
                time.sleep(0.25)
                run.send(b"n")
                run.read_for(0.25)
                if NOTE_70 in run.out[mark:]:
                    break
            self.assertIn(NOTE_70, run.out[mark:])


class ClosedDescriptors(unittest.TestCase):
    """Started with standard input, output or error closed (fivesine >&-):
    /dev/null takes the place, not the next thing the program opens."""

    def setUp(self):
        self.home = h.Home()
        self.addCleanup(self.home.cleanup)

    @staticmethod
    def closing(fd):
        return lambda: os.close(fd)

    def wait_for_key_settings(self, run):
        # Keys typed before the program takes the terminal would be echoed.
        deadline = time.monotonic() + 10
        while run.settings()[LFLAG] & termios.ECHO:
            self.assertLess(time.monotonic(), deadline, "the program did not set up the terminal")
            time.sleep(0.02)

    def test_closed_stdout_with_the_window(self):
        x = h.Xvfb()
        self.addCleanup(x.stop)
        with h.PtyRun(self.home, display=x.display, prepare=self.closing(1)) as run:
            self.wait_for_key_settings(run)
            run.send(b"4")
            run.send(b"1")
            expected = h.reference_picture()
            deadline = time.monotonic() + 30
            while True:
                width, height, rows = x.screenshot()
                wrong = [(px, py) for py in range(height) for px in range(width)
                         if rows[py][px] != expected.get((px, py), 0)]
                if not wrong or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            self.assertEqual((width, height), (640, 800))
            self.assertEqual(wrong[:10], [], "%d pixels differ" % len(wrong))
            self.assertEqual(os.readlink("/proc/%d/fd/1" % run.proc.pid), "/dev/null")
            run.read_for(0.3)
            # The help lines went nowhere; nothing else came to the console.
            self.assertEqual(run.out, b"")
            self.assertEqual(h.terminate(run), -signal.SIGTERM)

    def test_closed_stderr(self):
        with h.PtyRun(self.home, prepare=self.closing(2)) as run:
            h.choose(run, b"4", b"1")
            run.read_until(HELP)
            self.assertEqual(os.readlink("/proc/%d/fd/2" % run.proc.pid), "/dev/null")
            self.assertEqual(h.terminate(run), -signal.SIGTERM)

    def test_closed_stdin_is_the_end_of_input(self):
        with h.PtyRun(self.home, prepare=self.closing(0)) as run:
            self.assertEqual(run.wait(), 0)
            self.assertEqual(run.out, h.OUTPUT_MENU.replace("\n", "\r\n").encode())


if __name__ == "__main__":
    unittest.main()
