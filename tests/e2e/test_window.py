"""The window on a real X server: what it shows is the picture the formulas
give, and it keeps answering while the stream plays, without spinning while
a picture is drawn."""
import subprocess
import time
import unittest

import harness as h


class Window(h.WindowTest):

    def test_screenshot_is_the_picture_of_the_formulas(self):
        run = h.start_playing(self.home, b"4", display=self.x.display)
        try:
            width, height, rows = self.x.drawn_screenshot()
            self.assertIsNone(run.proc.poll())
        finally:
            h.terminate(run)
            run.close()
        self.assertEqual((width, height), (640, 800))
        expected = h.reference_picture()
        wrong = [(x, y, rows[y][x], expected.get((x, y), 0))
                 for y in range(800) for x in range(640) if rows[y][x] != expected.get((x, y), 0)]
        self.assertEqual(wrong[:10], [], "%d pixels differ" % len(wrong))

    def test_window_is_titled_and_output_stays_clean(self):
        run = h.start_playing(self.home, b"4", display=self.x.display)
        try:
            deadline = time.monotonic() + h.DEADLINE
            while True:
                names = subprocess.run(["xwininfo", "-display", self.x.display, "-root", "-tree"],
                                       capture_output=True, text=True).stdout
                if '"fivesine"' in names or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertIn('"fivesine"', names)
            run.read_for(0.3)
            # Nothing but the program's own texts reached the console.
            after_help = run.out.split(h.HELP.replace("\n", "\r\n").encode(), 1)[1]
            self.assertEqual(after_help, b"")
        finally:
            h.terminate(run)
            run.close()

    def test_the_main_thread_sleeps_while_a_picture_is_drawn(self):
        """Keys have the picture drawn again and again while the pointer moves
        over the window: the main thread answers the window and sleeps until
        each picture is done, instead of going round its loop at once."""
        run = h.start_playing(self.home, b"4", display=self.x.display)
        client = h.XClient(self.x.display)
        main = run.proc.pid
        try:
            self.x.drawn_screenshot()
            reads = h.thread_read_calls(main, main)
            ticks = h.thread_ticks(main)[main]
            start = time.monotonic()
            for i in range(120):
                # Each key changes the picture, and the stream thread draws it
                # (a few ms) within a slice of the key, at most one picture
                # every 40 ms. The pointer moves meanwhile.
                run.send(b"ed"[i % 2:i % 2 + 1])
                for j in range(5):
                    time.sleep(0.002)
                    client.warp_pointer(300 + 20 * (j % 2), 400)
                run.read_for(start + 0.045 * (i + 1) - time.monotonic())
            reads = (h.thread_read_calls(main, main) - reads) / 120
            ticks = h.thread_ticks(main)[main] - ticks
            self.assertIsNone(run.proc.poll())
        finally:
            client.close()
            h.terminate(run)
            run.close()
        # Every turn of the main thread's loop reads its wake-up descriptors:
        # a key, its picture and the pointer's moves take about a dozen reads.
        # A loop that doesn't sleep while a picture is drawn goes round
        # hundreds of times meanwhile, however busy the machine.
        self.assertLess(reads, 100, "%.0f reads a key, %d ticks of CPU in all" % (reads, ticks))

if __name__ == "__main__":
    unittest.main()
