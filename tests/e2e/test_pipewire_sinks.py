"""The driver menu as a user sees it where a PipeWire server answers (the
harness's, with WirePlumber choosing the default sink): the server's sinks
first, each by its description, the desktop's default sink at the top, then
ALSA's own devices; where no server answers, or one hangs, ALSA's alone, soon,
and nothing said of PipeWire."""
import os
import shutil
import signal
import tempfile
import time
import unittest

import harness as h

SINKS = [("fivesine-one", "Fivesine test sink one"), ("fivesine-two", "Fivesine test sink two")]
# From the output type's key to the whole driver menu: the listing takes a few
# milliseconds; a server that never answers is given up after a wait of the
# program's own (kPipeWireListingMs), which the second bound leaves far behind.
BOUND = 5.0
HUNG_BOUND = 10.0


def crlf(text):
    return text.replace("\n", "\r\n").encode()


class DriverMenuWithPipeWire(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = h.PipeWireServer(sinks=SINKS)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def menu(self, env, output_key=b"1", heading="Alsa"):
        """Answers the output menu with `output_key` (1: ALSA) under `env`,
        then ESC. The driver menu's lines, the whole output, and the seconds
        from the key to the whole driver menu."""
        home = h.Home(self.server.rc)
        self.addCleanup(home.cleanup)
        with h.PtyRun(home, env=env) as run:
            run.read_until(b"ESC to quit\r\n")
            start = len(run.out)
            asked = time.monotonic()
            run.send(output_key)
            run.read_until(b"ESC to quit\r\n", start=start)
            took = time.monotonic() - asked
            run.send(b"\x1b")
            self.assertEqual(run.wait(), 0)
            out = run.out
        head = crlf(h.SEPARATOR + heading + " Driver list\n" + h.SEPARATOR)
        tail = crlf(h.SEPARATOR + "Press a corresponding number or ESC to quit\n")
        menu = out[start:]
        self.assertTrue(menu.startswith(head) and menu.endswith(tail), out)
        lines = menu[len(head):len(menu) - len(tail)].split(b"\r\n")[:-1]
        self.assertEqual([line.split(b" - ", 1)[0] for line in lines],
                         [b"%d" % (i + 1) for i in range(len(lines))], out)
        return [line.split(b" - ", 1)[1] for line in lines], out, took

    def alsa_devices(self):
        """ALSA's part of the menu where the server answers: after the sinks."""
        lines, _, _ = self.menu(self.server.env)
        return lines[len(SINKS):]

    def no_server_env(self):
        """XDG_RUNTIME_DIR (and PipeWire's own runtime folder) an empty folder
        of the test's: no server's socket there."""
        runtime = tempfile.mkdtemp(prefix="fivesine-no-server-")
        os.chmod(runtime, 0o700)
        self.addCleanup(shutil.rmtree, runtime, True)
        return {"XDG_RUNTIME_DIR": runtime, "PIPEWIRE_RUNTIME_DIR": runtime}

    def test_sinks_come_first_the_default_at_the_top_then_alsas_devices(self):
        lines, _, took = self.menu(self.server.env)
        self.assertEqual(lines[:2], [b"Fivesine test sink one", b"Fivesine test sink two"])
        self.assertTrue(lines[2].startswith(b"default"), lines)
        self.assertLess(took, BOUND)
        self.server.choose_default_sink("fivesine-two")
        try:
            moved, _, _ = self.menu(self.server.env)
        finally:
            self.server.choose_default_sink("fivesine-one")
        self.assertEqual(moved, [lines[1], lines[0]] + lines[2:])

    def test_the_silent_output_lists_no_sink(self):
        lines, _, _ = self.menu(self.server.env, b"4", "NoSound")
        self.assertEqual(lines, [b"NoSound"])

    def expect_alsa_alone(self, env, bound, held=None):
        """The menu under `env` is ALSA's part of the menu with the server
        answering, whole within `bound` s, and the console holds nothing but
        the two menus: no word of PipeWire's, nor of its library's log.
        `held`: a server process held still while the menu is asked for."""
        alsa = self.alsa_devices()
        if held:
            held.send_signal(signal.SIGSTOP)
        try:
            lines, out, took = self.menu(env)
        finally:
            if held:
                held.send_signal(signal.SIGCONT)
        self.assertEqual(lines, alsa)
        menus = crlf(h.OUTPUT_MENU + h.SEPARATOR + "Alsa Driver list\n" + h.SEPARATOR) + \
            b"".join(b"%d - %s\r\n" % (i + 1, line) for i, line in enumerate(alsa)) + \
            crlf(h.SEPARATOR + "Press a corresponding number or ESC to quit\n")
        self.assertEqual(out, menus)
        self.assertLess(took, bound)

    def test_without_a_server_alsas_devices_alone_and_nothing_said(self):
        self.expect_alsa_alone(self.no_server_env(), BOUND)

    def test_a_server_that_hangs_is_given_up(self):
        pipewire = next(p for p in self.server.procs if p.args[0] == "pipewire")
        self.expect_alsa_alone(self.server.env, HUNG_BOUND, held=pipewire)


if __name__ == "__main__":
    unittest.main()
