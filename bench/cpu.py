#!/usr/bin/env python3
"""CPU and memory of the real program while it plays with the window open and
no key typed: silent output, a private Xvfb, 10 seconds (or the first
argument). With the second argument `native`, it plays natively to a private
PipeWire server's null sink (harness.PipeWireServer) instead, and its CPU
then includes the PipeWire client's threads in the process; with
`pipewire-alsa`, through PipeWire's ALSA plugin to the same server.

Prints:
- the share of one core used by the whole process and by its main thread
  (the key loop), from /proc's tick counts, and the resident memory at the end;
- the whole process's CPU time per block (16384 frames, 0.3715 s of play):
  every thread's time on a CPU from /proc/PID/task/*/schedstat (its first
  field, in ns), summed over the threads alive at both ends of the run (a
  thread that came or went within it is not counted; how many did is
  printed), divided by the blocks that played meanwhile;
- beside it the sin floor, the CPU time of build/fivesine-bench's BM_SinFloor
  (the 5 x (16384 + 63969) sine calls of one block), best of three before and
  best of three after the play in the same run, the smaller of the two, and
  the block's CPU time as a multiple of it.

    bench/cpu.py [seconds] [nosound|native|pipewire-alsa]
                                (FIVESINE_BIN picks the binary, default
                                 build/fivesine; FIVESINE_BENCH_BIN the
                                 benchmark, default fivesine-bench beside it)
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness as h  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
BLOCK_SECONDS = h.BLOCK_FRAMES / 44100.0
BENCH = os.environ.get("FIVESINE_BENCH_BIN", os.path.join(os.path.dirname(os.path.abspath(h.BIN)), "fivesine-bench"))


def cpu_seconds(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def thread_cpu_ns(pid):
    """{thread id: ns on a CPU so far} for the process's live threads."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                times[int(tid)] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile
    return times


def sin_floor_ms():
    """CPU time of one BM_SinFloor iteration, in ms: the best of three."""
    out = subprocess.run([BENCH, "--benchmark_filter=^BM_SinFloor$", "--benchmark_format=json",
                          "--benchmark_repetitions=3"], check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    return min(b["cpu_time"] * scale[b["time_unit"]] for b in runs)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    path = sys.argv[2] if len(sys.argv) > 2 else "nosound"
    if path not in ("nosound", "native", "pipewire-alsa"):
        raise SystemExit("the path is nosound, native or pipewire-alsa")
    if not os.path.exists(BENCH):
        raise SystemExit("%s not found: `make build`, or set FIVESINE_BENCH_BIN" % BENCH)
    floors = [sin_floor_ms()]
    server = h.PipeWireServer() if path != "nosound" else None
    home, x = h.Home(server.rc if server else None), h.Xvfb()
    try:
        if server is None:
            run = h.start_playing(home, b"4", display=x.display)
        else:
            run = h.start_playing(home, b"1", b"1" if path == "native" else h.ALSA_DEFAULT, display=x.display,
                                  env=server.env)
        pid = run.proc.pid
        try:
            time.sleep(1.0)  # past start-up
            t0 = time.monotonic()
            p0 = cpu_seconds("/proc/%d/stat" % pid)
            m0 = cpu_seconds("/proc/%d/task/%d/stat" % (pid, pid))
            s0 = thread_cpu_ns(pid)
            time.sleep(seconds)
            s1 = thread_cpu_ns(pid)
            elapsed = time.monotonic() - t0
            process = cpu_seconds("/proc/%d/stat" % pid) - p0
            main_thread = cpu_seconds("/proc/%d/task/%d/stat" % (pid, pid)) - m0
            rss = resident_mib(pid)
        finally:
            h.terminate(run)
            run.close()
    finally:
        x.stop()
        home.cleanup()
        if server:
            server.stop()
    floors.append(sin_floor_ms())

    both = s0.keys() & s1.keys()
    changed = len(s0.keys() ^ s1.keys())
    spent_ms = sum(s1[t] - s0[t] for t in both) / 1e6
    blocks = elapsed / BLOCK_SECONDS
    per_block = spent_ms / blocks
    floor = min(floors)
    print("%s: " % path, end="")
    print("played %.1f s: process %.2f%% of one core, key loop %.2f%%, resident %.1f MiB"
          % (elapsed, 100 * process / elapsed, 100 * main_thread / elapsed, rss))
    print("CPU per block (%.1f blocks, all %d threads alive at both ends; %d came or went meanwhile, not counted): "
          "%.2f ms = %.2fx the sin floor of %.2f ms (BM_SinFloor before/after: %.2f / %.2f ms); %.2f%% of one core"
          % (blocks, len(both), changed, per_block, per_block / floor, floor, floors[0], floors[1],
             100 * spent_ms / 1000 / elapsed))


if __name__ == "__main__":
    main()
