"""Proves the guards of the tests through a sound server and of the
busy-machine test: runs each of them again and again against the program
with a fault planted on purpose, and clean, and prints how often each failed.
Each fault must make every guard it applies to fail every time; the clean
program must pass every time. Run by hand, not by ctest (it takes hours in
full); from a build made with -DFIVESINE_TESTS=ON, and, for the torn key, a
second build of the program made with -DFIVESINE_FAULT_TORN_KEY=ON:

    python3 tests/e2e/prove_guards.py --build build --fault-build build-fault --runs 10 [--burners 4]

The faults, each brief, each present in every run, at a moment drawn afresh
for every run (between SETTLE s after the first write and two seconds before
the end, away from a forced quantum's change, and a sleep before it):
  sleep  the stream thread sleeps 30 ms once before a write (the write shim);
  drop   one slice is never handed to the device (the write shim);
  torn   one key is applied in two parts (the fault build);
  stop   the sound stops for good at 55% of the run (the write shim).
On the native PipeWire path the PipeWire shim plants them in a graph cycle:
the data thread sleeps 30 ms before handing a cycle over, one cycle's frames
are zeroed, every cycle from 55% on is zeroed.
With --burners N, N CPU-bound processes run beside every run, where the
judging finds its excuses.
"""
import argparse
import collections
import glob
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (test id, seconds of play, keys typed, (start, end) of a stretch
# where one gap is due, in seconds after the first write)
GUARDS = {
    "pipewire-alsa": ("test_pipewire.PipeWire.test_through_pipewires_alsa_plugin_every_frame_is_played",
                      21, True, None),
    "pipewire-pulse": ("test_pipewire.PipeWire.test_through_pipewire_pulse_every_frame_is_played", 21, True, None),
    "quantum-alsa-keys": ("test_pipewire.PipeWire."
                          "test_a_larger_quantum_forced_while_keys_are_typed_costs_a_quarter_second_at_most",
                          21, True, (4.0, 7.0)),
    "quantum-alsa-quiet": ("test_pipewire.PipeWire."
                           "test_a_larger_quantum_forced_while_nothing_is_typed_costs_a_quarter_second_at_most",
                           21, False, (4.0, 7.0)),
    "quantum-pulse-keys": ("test_pipewire.PipeWire."
                           "test_through_pipewire_pulse_a_larger_quantum_forced_while_keys_are_typed_costs_one_gap_"
                           "at_most", 21, True, (4.0, 7.0)),
    "quantum-pulse-quiet": ("test_pipewire.PipeWire."
                            "test_through_pipewire_pulse_a_larger_quantum_forced_while_nothing_is_typed_costs_one_"
                            "gap_at_most", 21, False, (4.0, 7.0)),
    "busy-machine": ("test_realtime.BusyMachine.test_not_a_frame_lost_beside_cpu_bound_processes", 22, True, None),
    "pipewire-native": ("test_native_pipewire.NativePipeWire."
                        "test_every_frame_is_the_graphs_and_reaches_the_sink_on_time", 12, True, None),
    "pipewire-native-48k": ("test_native_pipewire.NativePipeWire.test_a_graph_at_48000_hz_plays_without_a_gap",
                            12, True, None),
}
FAULTS = ("clean", "sleep", "drop", "torn", "stop")
# The first seconds, where the tests let the lead find its height.
SETTLE = 4.0


def moment(fault, seconds, due):
    """When the fault strikes, in seconds after the first write. Where a
    quantum is forced, the program's lead rises to cover it, past 30 ms: a
    sleep strikes before the change, where the lead is the usual one."""
    if fault == "stop":
        return 0.55 * seconds
    if fault == "sleep" and due is not None:
        return random.uniform(SETTLE - 0.8, due[0])
    while True:
        at = random.uniform(SETTLE, seconds - 2.0)
        if due is None or not due[0] <= at <= due[1]:
            return at


def environment(args, fault, seconds, due):
    build = args.fault_build if fault == "torn" else args.build
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
               FIVESINE_BIN=os.path.join(build, "fivesine"),
               FIVESINE_SHIM=os.path.join(args.build, "libfivesine-alsa-shim.so"),
               FIVESINE_PW_SHIM=os.path.join(args.build, "libfivesine-pipewire-shim.so"))
    plugin = glob.glob(os.path.join(HERE, "../../build-deps/pipewire-alsa/usr/lib/*/alsa-lib/"
                                          "libasound_module_pcm_pipewire.so"))
    if plugin and "FIVESINE_PW_ALSA_PLUGIN" not in env:
        env["FIVESINE_PW_ALSA_PLUGIN"] = plugin[0]
    for name in ("FIVESINE_FAULT", "FIVESINE_FAULT_AT"):
        env.pop(name, None)
    if fault in ("sleep", "drop", "stop"):
        env["FIVESINE_FAULT"] = fault
        env["FIVESINE_FAULT_AT"] = "%.3f" % moment(fault, seconds, due)
    return env


def run_guard(test, env):
    """(verdict, the first line that says why): passed, failed or skipped."""
    proc = subprocess.run([sys.executable, "-m", "unittest", test], cwd=HERE, env=env,
                          capture_output=True, text=True, timeout=3600)
    said = proc.stderr
    if proc.returncode == 0:
        return ("skipped" if "skipped" in said.splitlines()[-1] or "OK (skipped" in said else "passed"), ""
    why = next((line for line in said.splitlines() if line.startswith(("AssertionError", "RuntimeError"))),
               said.strip().splitlines()[-1] if said.strip() else "")
    return "failed", why[:300]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "../../build"))
    parser.add_argument("--fault-build", default=os.path.join(HERE, "../../build-fault"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--guards", default=",".join(GUARDS))
    parser.add_argument("--faults", default=",".join(FAULTS))
    parser.add_argument("--burners", type=int, default=0)
    args = parser.parse_args()
    args.build, args.fault_build = os.path.abspath(args.build), os.path.abspath(args.fault_build)
    guards = args.guards.split(",")
    faults = args.faults.split(",")
    if "torn" in faults and not os.path.exists(os.path.join(args.fault_build, "fivesine")):
        raise SystemExit("no fault build in %s: cmake -S . -B build-fault -DFIVESINE_FAULT_TORN_KEY=ON && "
                         "cmake --build build-fault --target fivesine" % args.fault_build)
    burners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.burners)]
    counts = collections.OrderedDict()
    try:
        for _ in range(args.runs):
            for guard in guards:
                test, seconds, keys, due = GUARDS[guard]
                for fault in faults:
                    if fault == "torn" and not keys:
                        continue  # a torn key needs a key
                    began = time.monotonic()
                    verdict, why = run_guard(test, environment(args, fault, seconds, due))
                    if verdict == "failed" and "a break of the program's" in why:
                        verdict = "failed"  # for the program's reason, as a fault must
                    elif verdict == "failed":
                        verdict = "failed-else"  # the machine broke every run, or the test itself broke
                    counts.setdefault((guard, fault), collections.Counter())[verdict] += 1
                    print("%-20s %-6s %-8s %4.0f s %s" % (guard, fault, verdict, time.monotonic() - began, why),
                          flush=True)
    finally:
        for proc in burners:
            proc.kill()
            proc.wait()
    print("\nguard                fault  failed/runs  (each fault must fail every run with a break of the "
          "program's, clean none)")
    for (guard, fault), c in counts.items():
        runs = sum(c.values())
        good = c["failed"] == runs if fault != "clean" else c["passed"] == runs
        print("%-20s %-6s %3d/%-3d %s%s%s" % (guard, fault, c["failed"], runs, "ok" if good else "NOT PROVEN",
                                              " (%d failed otherwise)" % c["failed-else"] if c["failed-else"] else "",
                                              " (%d skipped)" % c["skipped"] if c["skipped"] else ""))


if __name__ == "__main__":
    main()
