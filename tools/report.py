#!/usr/bin/env python3
"""Measures the program as the README and the manual page quote it and writes
the figures, with when, from which commit and on what machine, to one
generated file (docs/performance.md). `make report` builds what it needs and
runs this, then tools/check_figures.py.

Every figure comes from a measuring script of bench/ or from
build/fivesine-bench, run as a user would run it; this only picks the lines
those print. A command that fails, or prints no line this expects, ends the
run with its output and status 1, and the file is left as it was: it is
written whole or not at all.

    tools/report.py [--build DIR] [--out FILE]
        (default build/ and docs/performance.md; FIVESINE_REPORT_KEYS
         scales the key counts, default 1)

The whole run takes a few minutes on a 2-core machine (the file says how
long); the key counts below are chosen for that.
"""
import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

NUMBER = r"(-?[0-9]+(?:\.[0-9]+)?)"
MEDIAN_WORST_BEST = r"median +%s ms, worst +%s ms, best +%s ms" % (NUMBER, NUMBER, NUMBER)


class Failed(Exception):
    pass


def run(name, argv, env):
    """Runs one measuring command from the repository's root; returns its
    output and its wall time, or raises Failed with all it printed."""
    print("== %s: %s" % (name, " ".join(argv)), flush=True)
    began = time.monotonic()
    proc = subprocess.run(argv, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    took = time.monotonic() - began
    print(proc.stdout, end="" if proc.stdout.endswith("\n") else "\n", flush=True)
    if proc.returncode != 0:
        raise Failed("%s failed with status %d after %.0f s:\n%s" % (name, proc.returncode, took, proc.stdout))
    print("   (%.0f s)" % took, flush=True)
    return proc.stdout, took


def find(name, output, pattern, after=None):
    """The groups of the first line of `output` matching `pattern` (after
    the first line matching `after`, if given), as floats."""
    text = output
    if after:
        m = re.search(after, text, re.M)
        if not m:
            raise Failed("%s printed no line matching %r:\n%s" % (name, after, output))
        text = text[m.end():]
    m = re.search(pattern, text, re.M)
    if not m:
        raise Failed("%s printed no line matching %r:\n%s" % (name, pattern, output))
    return [float(g) for g in m.groups()]


def command_line(argv):
    """The command as a person would type it from the repository's root."""
    if argv[0] == sys.executable:
        argv = argv[1:]
    return " ".join(os.path.relpath(a, ROOT) if os.path.isabs(a) and a.startswith(ROOT) else a for a in argv)


def machine():
    """(label, value) pairs describing this machine and its sound stack."""
    def out(argv):
        try:
            return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout.strip()
        except OSError:
            return "not installed"
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    release = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            release[key] = value.strip('"')
    try:
        with open("/etc/debian_version") as f:
            debian = "Debian %s (%s)" % (f.read().strip(), release.get("VERSION_CODENAME", "?"))
    except FileNotFoundError:
        debian = release.get("PRETTY_NAME", "unknown")
    pw = re.search(r"Linked with libpipewire ([0-9.]+)", out(["pipewire", "--version"]))
    steal = ""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    if len(fields) > 8:
        steal = " (the hypervisor's steal counted since boot: %.1f%%)" % (
            100.0 * int(fields[8]) / sum(int(x) for x in fields[1:9]))
    return [
        ("Cores", "%d (%s)%s" % (os.cpu_count(), model, steal)),
        ("Kernel", "Linux %s" % platform.release()),
        ("System", debian),
        ("PipeWire", pw.group(1) if pw else out(["pipewire", "--version"])),
        ("PulseAudio", out(["pulseaudio", "--version"]).replace("pulseaudio ", "")),
        ("User", "root: the sound thread runs SCHED_FIFO, set directly" if os.geteuid() == 0 else
         "uid %d: the sound thread gets what RealtimeKit or the limits grant" % os.geteuid()),
    ]


def commit():
    head = subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=ROOT, stdout=subprocess.PIPE,
                          text=True, check=True).stdout.strip()
    # The generated file itself doesn't make the tree one of a kind.
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no", "--", ".",
                            ":!docs/performance.md"], cwd=ROOT, stdout=subprocess.PIPE, text=True).stdout.strip()
    return head + (" with changes not committed" if dirty else "")


def main():
    parser = argparse.ArgumentParser(description="Measure fivesine and write docs/performance.md")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "performance.md"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    scale = float(os.environ.get("FIVESINE_REPORT_KEYS", "1"))
    keys = lambda n: str(max(3, int(n * scale)))  # noqa: E731
    env = dict(os.environ, FIVESINE_BIN=os.path.join(build, "fivesine"),
               FIVESINE_BENCH_BIN=os.path.join(build, "fivesine-bench"), PYTHONDONTWRITEBYTECODE="1")
    env.pop("FIVESINE_SEED", None)
    py = sys.executable
    began = time.monotonic()
    started = datetime.datetime.now(datetime.timezone.utc)
    where = commit()
    rows = []      # (id, figure, value, unit, sound path, command)
    outputs = []   # (command, output, seconds)

    def step(name, argv, extra=()):
        output, took = run(name, argv + list(extra), env)
        outputs.append((command_line(argv), output, took))
        return output

    def row(ident, figure, value, unit, path, argv):
        rows.append((ident, figure, value, unit, path, command_line(argv)))

    try:
        # Key to ear natively to PipeWire first: the path a desktop takes, and the
        # run most often broken by a busy machine, so a failed run ends soonest.
        argv = [py, "bench/native_check.py", keys(24), "0,1024"]
        output = step("key to ear, native PipeWire", argv)
        for ident, heading, label in (
                ("native", r"^native, the program's own quantum", "a PipeWire sink natively, the program's quantum"),
                ("native1024", r"^native, quantum forced to 1024", "a PipeWire sink natively, quantum forced to 1024")):
            cycle, = find("native_check.py", output, r"the graph's quantum (\d+) frames", after=heading)
            median, worst, _ = find("native_check.py", output, r"key to ear over \d+ keys: " + MEDIAN_WORST_BEST,
                                    after=heading)
            label += " (the graph ran %d frames a cycle)" % cycle
            row(ident + ".median", "Key to ear (the sink), median", "%.1f" % median, "ms", label, argv)
            row(ident + ".worst", "Key to ear (the sink), worst", "%.1f" % worst, "ms", label, argv)
            gaps, = find("native_check.py", output, r"gaps at the sink: (\d+)", after=heading)
            row(ident + ".gaps", "Gaps at the sink (silence, or frames lost after they were handed over)",
                "%d" % gaps, "", label, argv)

        # The blocks, against the floor: the least of ten runs of each.
        argv = [os.path.join(build, "fivesine-bench"),
                "--benchmark_filter=^BM_(StreamCallback/(keyed|steady)|Picture/(note|every)|SinFloor)$",
                "--benchmark_repetitions=10", "--benchmark_report_aggregates_only=true"]
        with tempfile.TemporaryDirectory() as folder:
            results = os.path.join(folder, "bench.json")
            output = step("block benchmarks", argv, ["--benchmark_out_format=json", "--benchmark_out=" + results])
            try:
                with open(results) as f:
                    found = json.load(f)["benchmarks"]
            except (OSError, ValueError) as e:
                raise Failed("fivesine-bench wrote no results (%s):\n%s" % (e, output))
        least = {b["run_name"]: b["cpu_time"] for b in found if b.get("aggregate_name") == "min"}
        names = [("BM_SinFloor", "bench.floor", "Sine floor (BM_SinFloor): one block's sine calls"),
                 ("BM_StreamCallback/keyed", "bench.keyed", "Block, keyed (BM_StreamCallback/keyed)"),
                 ("BM_StreamCallback/steady", "bench.steady", "Block, steady (BM_StreamCallback/steady)"),
                 ("BM_Picture/note", "bench.picture", "One picture after a note key (BM_Picture/note)"),
                 ("BM_Picture/every", "bench.picture.every",
                  "One picture after every field changed (BM_Picture/every)")]
        missing = [n for n, _, _ in names if n not in least]
        if missing:
            raise Failed("fivesine-bench gave no least time for %s:\n%s" % (", ".join(missing), output))
        floor = least["BM_SinFloor"]
        for name, ident, figure in names:
            row(ident, figure + ", CPU time, least of 10", "%.2f" % least[name], "ms", "none", argv[:2])
            if name != "BM_SinFloor":
                row(ident + ".floors", figure + ", against the floor", "%.2f" % (least[name] / floor), "x",
                    "none", argv[:2])

        # How late this machine wakes a sleeping thread: what every figure of
        # the sound stands on.
        argv = [py, "bench/jitter.py", "20"]
        output = step("wake-up lateness", argv)
        median, _, worst = find("jitter.py", output, r"late by median %s ms, 99%% %s ms, worst %s ms"
                                  % (NUMBER, NUMBER, NUMBER))
        row("jitter.median", "A sleeping thread woken late by, median", "%.2f" % median, "ms", "none", argv)
        row("jitter.worst", "A sleeping thread woken late by, worst", "%.1f" % worst, "ms", "none", argv)

        # CPU while playing with the window open and no key.
        for path, label in (("nosound", "NoSound (4, 1), window on Xvfb"),
                            ("native", "a PipeWire sink natively (1, 1), window on Xvfb")):
            argv = [py, "bench/cpu.py", "20", path]
            output = step("CPU, " + path, argv)
            share, _, rss = find("cpu.py", output, r"process %s%% of one core, key loop %s%%, resident %s MiB"
                                 % (NUMBER, NUMBER, NUMBER))
            block, floors = find("cpu.py", output, r"%s ms = %sx the sin floor" % (NUMBER, NUMBER))
            row("cpu.%s" % path, "CPU playing, no key: share of one core", "%.2f" % share, "%", label, argv)
            row("cpu.%s.block" % path, "CPU playing, no key: a block's CPU time, all threads",
                "%.2f" % block, "ms", label, argv)
            row("cpu.%s.floors" % path, "CPU playing, no key: a block's CPU time against the floor",
                "%.2f" % floors, "x", label, argv)
            row("cpu.%s.rss" % path, "Resident memory", "%.1f" % rss, "MiB", label, argv)

        # Key to eye.
        argv = [py, "bench/eye_latency.py", keys(20)]
        output = step("key to eye", argv)
        median, worst, _ = find("eye_latency.py", output, r"key to eye over \d+ keys: " + MEDIAN_WORST_BEST)
        row("eye.median", "Key to eye, median", "%.1f" % median, "ms", "NoSound, window on Xvfb", argv)
        row("eye.worst", "Key to eye, worst", "%.1f" % worst, "ms", "NoSound, window on Xvfb", argv)

        argv = [py, "bench/pipewire_check.py", keys(20), "15", "2048"]
        output = step("key to ear, PipeWire's ALSA plugin", argv)
        cycle, = find("pipewire_check.py", output, r"the graph's quantum (\d+) frames", after=r"^1\. key to ear")
        label = "PipeWire's ALSA plugin as ALSA's default (1, then its line; the graph at %d frames)" % cycle
        median, worst, _ = find("pipewire_check.py", output, r"key to ear \(the sink\): +" + MEDIAN_WORST_BEST)
        row("pwalsa.median", "Key to ear (the sink), median", "%.1f" % median, "ms", label, argv)
        row("pwalsa.worst", "Key to ear (the sink), worst", "%.1f" % worst, "ms", label, argv)

        argv = [py, "bench/pulse_check.py", "20"]
        output = step("key to ear, PulseAudio", argv)
        median, worst, _ = find("pulse_check.py", output, r"key to ear \(the sink.*\): " + MEDIAN_WORST_BEST)
        label = "PulseAudio through ALSA's pulse plugin"
        row("pulse.median", "Key to ear (the sink), median", "%.1f" % median, "ms", label, argv)
        row("pulse.worst", "Key to ear (the sink), worst", "%.1f" % worst, "ms", label, argv)

        argv = [py, "bench/latency.py", keys(24)]
        output = step("key to ear, ALSA's file plugin", argv)
        median, worst, _ = find("latency.py", output, r"key to ear over \d+ keys: " + MEDIAN_WORST_BEST)
        label = "ALSA's file plugin (paced by the program)"
        row("file.median", "Key to ear (frame due), median", "%.1f" % median, "ms", label, argv)
        row("file.worst", "Key to ear (frame due), worst", "%.1f" % worst, "ms", label, argv)
    except Failed as e:
        print("\nmake report: %s\n%s is left as it was." % (e, os.path.relpath(args.out, ROOT)), file=sys.stderr)
        return 1

    took = time.monotonic() - began
    lines = [
        "# Performance of fivesine",
        "",
        "Generated by `make report` (tools/report.py); don't edit it, run that again. "
        "Every figure below is from one run, begun %s, from commit %s, and took %.0f s."
        % (started.strftime("%Y-%m-%d %H:%M UTC"), where, took),
        "The README and the manual page quote these figures rounded; tools/check_figures.py "
        "(run by `make report` and by ctest) checks that they agree.",
        "",
        "## Machine",
        "",
    ]
    lines += ["- %s: %s" % pair for pair in machine()]
    lines += [
        "- Sound servers: private ones as the end-to-end tests start them (tests/e2e/soundservers.py): "
        "a PipeWire graph at 44100 Hz with wireplumber and pipewire-pulse and a null sink, recorded from its "
        "monitor; a PulseAudio server with a null sink.",
        "",
        "## Figures",
        "",
        "Key to ear is from the moment a key was typed to the moment its first changed frame reached the sink "
        "(or, into a file and where marked, was due to be heard). Times of a block are for 16384 frames "
        "(0.37 s of sound); the floor is the sine calls one block with a picture needs.",
        "",
        "| id | figure | value | sound path | command |",
        "|---|---|---|---|---|",
    ]
    for ident, figure, value, unit, path, argv in rows:
        cells = (ident, figure, (value + " " + unit).strip(), path, argv)
        lines.append("| `%s` | %s | %s | %s | `%s` |" % tuple(c.replace("|", "\\|") for c in cells))
    lines += ["", "## What each command printed", ""]
    for argv, output, seconds in outputs:
        lines += ["`%s` (%.0f s):" % (argv, seconds), "", "```", output.rstrip("\n"), "```", ""]
    text = "\n".join(lines)
    partial = args.out + ".partial"
    with open(partial, "w") as f:
        f.write(text)
    os.replace(partial, args.out)
    print("wrote %s in %.0f s" % (os.path.relpath(args.out, ROOT), took))
    return 0


if __name__ == "__main__":
    sys.exit(main())
