"""Only the program's own texts reach the console: driver names from ALSA's
configuration are printed as text, never as commands to the terminal."""
import os
import unittest

import harness as h

# The description holds an escape sequence that clears the screen, a line
# break, a tab, DEL and U+009B (CSI as one character, in UTF-8).
ESCAPES_RC = ('pcm.!default { type file; slave.pcm "null"; file "%s"; format "raw"; '
              'hint { show on description "a\\033[2Jb\nc\\td\\177e\\302\\233f" } }\n')
class DriverTexts(unittest.TestCase):
    def home(self, rc):
        home = h.Home()
        self.addCleanup(home.cleanup)
        with open(os.path.join(home.dir, ".asoundrc"), "w") as f:
            f.write(rc.replace("%s", home.capture))
        return home

    def test_description_with_control_characters_is_printed_as_text(self):
        with h.PtyRun(self.home(ESCAPES_RC)) as run:
            run.read_until(b"ESC to quit\r\n")
            run.send(b"1")
            run.read_until(b"ESC to quit\r\n", start=run.read_until(b"Driver list\r\n").index(b"Driver list"))
            self.assertIn(b"\r\n1 - default: a [2Jb, c d e f\r\n", run.out)
            self.assertNotIn(b"\x1b", run.out)
            run.send(b"\x1b")
            self.assertEqual(run.wait(), 0)


if __name__ == "__main__":
    unittest.main()
