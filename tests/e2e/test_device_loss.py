"""A sound device that goes away while playing: a real PulseAudio server,
played through ALSA's pulse plugin, killed under the program's feet. The
program says so once and plays on, paced by the clock, keys still working."""
import os
import time
import unittest

import harness as h


def thread_ticks(pid):
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks[int(tid)] = int(fields[11]) + int(fields[12])
    return ticks


class DeviceLoss(unittest.TestCase):
    def setUp(self):
        self.server = h.PulseServer()
        self.home = h.Home(self.server.rc)

    def tearDown(self):
        self.server.stop()
        self.home.cleanup()

    def test_plays_on_after_the_device_goes_away(self):
        run = h.start_playing(self.home, b"1", b"1")
        try:
            time.sleep(1.0)
            self.assertIsNone(run.proc.poll())
            self.server.kill()
            run.read_until(b"The sound device was lost; playing on without it.\r\n", timeout=5)
            before = thread_ticks(run.proc.pid)
            time.sleep(2.0)
            after = thread_ticks(run.proc.pid)
            self.assertIsNone(run.proc.poll())
            spent = {tid: after[tid] - before.get(tid, 0) for tid in after}
            tick = os.sysconf("SC_CLK_TCK")
            # Neither hung nor spinning: the stream thread still computes
            # blocks (a few ms each) and nothing takes a core.
            self.assertLess(max(spent.values()) / tick, 1.0, spent)
            self.assertLess(spent[run.proc.pid] / tick, 0.05, "the key loop spins")
            mark = len(run.out)
            run.send(b"n")
            run.read_until(b"Note [70] -> [880.000000]\r\n", start=mark)
            run.read_for(0.5)
            self.assertEqual(run.out.count(b"sound device was lost"), 1)
        finally:
            h.terminate(run)
            run.close()


if __name__ == "__main__":
    unittest.main()
