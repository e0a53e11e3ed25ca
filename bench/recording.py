"""The real program through a real sound server, recorded from the sink's
monitor: what the measuring scripts and the end-to-end tests share.

A run (play_keyed) records the monitor with parec from before the program
starts, plays for a number of seconds with a note key typed every second and
the write shim preloaded (every snd_pcm_writei logged, the frames handed over
kept), and gives back all of it. Then:

- what the program handed to ALSA is followed frame by frame beside the
  graph's stream, each key placed where it took effect (keystream.Follower);
- the recording is walked beside what was handed over (compare): from the
  program's first frame on it must equal it frame for frame, and where it
  departs there is either a gap (silence, or a jump, after which the stream
  goes on) or a changed sample;
- the writes that found the program's queue run dry are picked from the
  shim's log (late_writes);
- each recorded frame has a time at the sink (Recorder.time_of), so a key's
  delay to the monitor can be worked out.
"""
import bisect
import collections
import errno
import json
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import keystream as ks

h = ks.h
FRAME = 4  # bytes: 16-bit stereo
EPIPE = -errno.EPIPE


class Recorder:
    """parec on a monitor source, every read's arrival kept: (CLOCK_MONOTONIC
    seconds, frames recorded by then). `latency_ms`, if given, is the
    fragment parec asks for: small, so that the server hands over each cycle
    as it comes."""

    def __init__(self, env, source, latency_ms=None, rate=ks.RATE):
        latency = [] if latency_ms is None else ["--latency-msec=%d" % latency_ms]
        self.rate = rate
        self.proc = subprocess.Popen(["parec"] + latency + ["-d", source, "--raw",
                                                            "--format=s16le", "--rate=%d" % rate, "--channels=2"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.chunks = []
        self.arrivals = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + h.DEADLINE
        while not self.arrivals:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("parec recorded nothing from %s" % source)
            time.sleep(0.01)

    def _read(self):
        total = 0
        fd = self.proc.stdout.fileno()
        while True:
            data = os.read(fd, 1 << 16)
            if not data:
                return
            now = time.monotonic()
            self.chunks.append(data)
            total += len(data)
            self.arrivals.append((now, total // FRAME))

    def stop(self):
        h.end_process(self.proc, signal.SIGINT)
        self.reader.join(h.DEADLINE)
        self.proc.stdout.close()

    def data(self):
        data = b"".join(self.chunks)
        return data[:len(data) // FRAME * FRAME]

    def time_of(self, frame, quantum):
        """When recorded frame `frame` reached the sink, as a device would play
        it: a graph cycle takes `quantum` frames at once, and a device would
        play them one after another from the cycle's start. The reads give
        the cycles' times: one that brought the frames up to n came no sooner
        than the cycle that ended with frame n, and the least of them, a read
        that came at once, tells when the cycles ran. Only the reads of the
        half second after the frame count: when the quantum changes (as when
        the program joins the graph) the cycles' times move by up to one."""
        ends = [n for _, n in self.arrivals]
        lo = bisect.bisect_right(ends, frame)
        hi = max(bisect.bisect_right(ends, frame + ks.RATE // 2), lo + 1)
        start = min(t - n / ks.RATE for t, n in self.arrivals[lo:hi])
        return start + (frame + quantum) / ks.RATE


def find_frames(haystack, needle, start=0):
    """Byte offset of the first frame-aligned occurrence, or -1."""
    at = haystack.find(needle, start)
    while at >= 0 and at % FRAME:
        at = haystack.find(needle, at + 1)
    return at


def same_for(a, ao, b, bo):
    """How many bytes a[ao:] and b[bo:] agree for, in whole frames."""
    n = min(len(a) - ao, len(b) - bo)
    a, b = memoryview(a), memoryview(b)
    done = 0
    step = 1 << 16
    while done < n:
        m = min(step, n - done)
        if a[ao + done:ao + done + m] == b[bo + done:bo + done + m]:
            done += m
            continue
        lo, hi = done, done + m  # the first difference is in [lo, hi)
        while hi - lo > FRAME:
            mid = lo + (hi - lo) // 2 // FRAME * FRAME
            if a[ao + lo:ao + mid] == b[bo + lo:bo + mid]:
                lo = mid
            else:
                hi = mid
        return lo
    return n - n % FRAME


class Compared:
    """The recording walked beside what was handed over.

    first: the recorded frame of the program's first frame, or None when its
      first 32 frames are nowhere in the recording;
    played: frames of the program's sound recorded (up to where the walk
      stopped; what was queued when the program ended is never played);
    gaps: (program's frame, frames of silence, frames of the program lost) of
      each place where silence, or a jump, came and the stream then went on;
    changed: where the recording holds what was never handed over (a changed
      sample), as text, or None; the walk stops there;
    noise: non-silent frames recorded before the program's first frame.

    With `since` (a program's frame), the recording began while the program
    played (a recorder started later, on a server started again): the walk
    starts where the recording's first sound is, which must be the program's
    frame `since` or later; what came before is neither played nor noise."""

    def __init__(self, recording, written, since=None):
        self.first, self.played, self.gaps, self.changed, self.noise = None, 0, [], None, 0
        if since is None:
            start, w = find_frames(recording, written[:32 * FRAME]), 0
            if start < 0:
                self.changed = "the program's first 32 frames are nowhere in the recording"
                return
            self.noise = sum(1 for i in range(0, start, FRAME) if recording[i:i + FRAME] != b"\0\0\0\0")
        else:
            sound = len(recording) - len(recording.lstrip(b"\0"))
            start = sound - sound % FRAME
            w = find_frames(written, recording[start:start + 32 * FRAME], since * FRAME)
            if w < 0:
                self.changed = ("the recording's first sound (recorded frame %d) is nowhere in what the program "
                                "handed over from its frame %d on" % (start // FRAME, since))
                return
        self.first = (start - w) // FRAME
        r = start
        while True:
            n = same_for(recording, r, written, w)
            r += n
            w += n
            self.played = w // FRAME
            if w == len(written) or r == len(recording):
                if recording[r:].strip(b"\0"):
                    self.changed = ("after the program's last frame the recording is not silent, from recorded "
                                    "frame %d" % (r // FRAME))
                return
            zeros = 0
            while r + zeros < len(recording) and recording[r + zeros:r + zeros + FRAME] == b"\0\0\0\0":
                zeros += FRAME
            if r + zeros == len(recording):
                return
            resumed = find_frames(written, recording[r + zeros:r + zeros + 32 * FRAME], w)
            if resumed < 0:
                got = struct.unpack("<8h", recording[r:r + 16].ljust(16, b"\0"))
                want = struct.unpack("<8h", written[w:w + 16].ljust(16, b"\0"))
                self.changed = ("a changed sample at the program's frame %d (%.3f s): recorded %s, handed over %s"
                                % (w // FRAME, w / FRAME / ks.RATE, list(got), list(want)))
                return
            self.gaps.append((w // FRAME, zeros // FRAME, (resumed - w) // FRAME))
            r += zeros
            w = resumed

    def broken(self):
        return bool(self.gaps or self.changed or self.noise)

    def describe(self):
        said = []
        if self.noise:
            said.append("%d non-silent frames before the program's first frame" % self.noise)
        if self.gaps:
            said.append("%d gaps: %s (program's frame, frames of silence, frames of the program lost)"
                        % (len(self.gaps), self.gaps[:20]))
        if self.changed:
            said.append(self.changed)
        return "; ".join(said) or "every frame handed over was recorded unchanged, without a gap"

    def recorded_frame(self, frame):
        """The recorded frame of the program's frame `frame`, the gaps before
        it counted."""
        shift = sum(silence - lost for at, silence, lost in self.gaps if at <= frame)
        return self.first + frame + shift


class Continuity:
    """A recording made at another rate than the program's (a graph that
    resamples), walked for what can still be told without the samples: from
    the first sound to the last, every frame of the program's reached the
    sink without a gap. A gap is a run of more than ZEROS frames whose
    samples are all 0 (a tone at the program's level crosses zero in a
    sample or two; a graph that had nothing plays exact zeros, which the
    resampler's filter leaves exact), or a window of WINDOW s whose left
    samples' RMS is under FLOOR (the program's two tones at 10000 each beat
    down to about 4800 at their closest notes). A gap's frames are counted in
    the program's rate from the recording's first sound, less the silence of
    the gaps before it, so that (program's frame, frames of silence, 0) ties
    it to the cycle that made it, to a few cycles (frames a gap lost can't be
    told). `played`: the frames the program had handed over (`writes`, the
    shim's log) when the recording's last sound came in (`arrivals`,
    Recorder's), so that a sound that stopped for good shows as Compared's
    does. The samples themselves are left to what the program handed over."""

    ZEROS = 8
    WINDOW = 0.010
    FLOOR = 1000

    def __init__(self, recording, rate, arrivals, writes):
        self.first, self.played, self.gaps, self.changed, self.noise = None, 0, [], None, 0
        values = struct.unpack("<%dh" % (len(recording) // 2), recording)
        left, right = values[0::2], values[1::2]
        sounding = [i for i in range(len(left)) if left[i] or right[i]]
        if not sounding:
            self.changed = "the recording is silent"
            return
        first, last = sounding[0], sounding[-1]
        scale = ks.RATE / rate
        self.first = first
        came = next(t for t, n in arrivals if n > last)
        self.played = next((w.first_frame for w in writes if w.enter >= came),
                           writes[-1].first_frame + max(writes[-1].result, 0) if writes else 0)
        quiet = []  # (recorded frame, frames)
        run = 0
        for i in range(first, last + 1):
            if left[i] or right[i]:
                if run > self.ZEROS:
                    quiet.append((i - run, run))
                run = 0
            else:
                run += 1
        window = int(self.WINDOW * rate)
        for i in range(first, last + 1 - window, window):
            part = left[i:i + window]
            if math.sqrt(sum(v * v for v in part) / window) < self.FLOOR:
                quiet.append((i, window))
        merged = []
        for at, n in sorted(quiet):
            if merged and at <= merged[-1][0] + merged[-1][1]:
                merged[-1] = (merged[-1][0], max(merged[-1][1], at + n - merged[-1][0]))
            else:
                merged.append((at, n))
        before = 0
        for at, n in merged:
            self.gaps.append((int((at - first - before) * scale), int(n * scale), 0))
            before += n

    def broken(self):
        return bool(self.gaps or self.changed)

    def describe(self):
        if self.changed:
            return self.changed
        if self.gaps:
            return ("%d gaps: %s (program's frame, frames of silence, 0), from a recording at another rate"
                    % (len(self.gaps), self.gaps[:20]))
        return "from the first sound to the last, no gap, at another rate"

    def recorded_frame(self, frame):
        return None


def late_writes(writes):
    """Counting from the first write that found frames already queued (the
    stream has started): (that write's index, the writes that found the
    program's queue run dry, the delays seen just before the writes). A write
    found it dry when snd_pcm_delay just before it gave 0 or fewer frames, or
    failed with -EPIPE, or the write itself returned -EPIPE: through the pulse
    plugin alsa-lib reports no underrun while the server plays silence, so the
    delay is what shows it; PipeWire's plugin reports -EPIPE."""
    started = next((i for i, w in enumerate(writes) if w.delay_rc == 0 and w.delay > 0), len(writes))
    after = writes[started:]
    late = [w for w in after if (w.delay_rc == 0 and w.delay <= 0) or w.delay_rc == EPIPE or w.result == EPIPE]
    delays = sorted(w.delay for w in after if w.delay_rc == 0)
    return started, late, delays


class GraphReadings:
    """pw-top's counts read every half second from a thread of ours while
    the program plays: [(CLOCK_MONOTONIC seconds, {node: (quantum, errors)})].
    pw-top redraws its screen once a second, so a count read at a moment was
    counted up to a second before it."""

    EVERY = 0.5
    REFRESH = 1.0

    def __init__(self, top):
        self.top = top
        self.readings = []
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                nodes = self.top.nodes()
            except (subprocess.SubprocessError, OSError):
                nodes = None
            if nodes:
                self.readings.append((time.monotonic(), nodes))
            if self.stopping.wait(self.EVERY):
                return

    def stop(self):
        self.stopping.set()
        self.reader.join(h.DEADLINE)
        return self.readings


class ThreadWaits:
    """How long each thread of process `pid` (a sound server) had waited for
    a CPU in all, read from /proc/PID/task/*/schedstat every EVERY s from a
    thread of ours while the program plays: [(CLOCK_MONOTONIC seconds,
    {tid: seconds})]. Not every thread of a server is real-time
    (PulseAudio's main thread, which takes in what the program writes, is
    not): one kept off the CPU lets the sink run dry while the program's
    queue looks full."""

    EVERY = 0.02

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def read(self):
        waits = {}
        try:
            tids = os.listdir("/proc/%d/task" % self.pid)
        except OSError:
            return waits
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/schedstat" % (self.pid, tid)) as f:
                    waits[int(tid)] = int(f.read().split()[1]) / 1e9
            except (OSError, IndexError, ValueError):
                continue
        return waits

    def _read(self):
        while True:
            waits = self.read()
            if waits:
                self.samples.append((time.monotonic(), waits))
            if self.stopping.wait(self.EVERY):
                return

    def stop(self):
        self.stopping.set()
        self.reader.join(h.DEADLINE)
        return self.samples


def server_waits(samples, start, end, slack):
    """{tid: seconds} each server thread waited for a CPU between the last
    sample at or before `start` and the first at or after `end`, where those
    two samples lie no more than `slack` s further apart than the span: a
    reader of ours kept from reading ties the waits to nothing."""
    before = [s for s in samples if s[0] <= start]
    after = [s for s in samples if s[0] >= end]
    if not before or not after:
        return {}
    (t0, a), (t1, b) = before[-1], after[0]
    if t1 - t0 > end - start + slack:
        return {}
    return {tid: b[tid] - a[tid] for tid in b if tid in a}


class KeyedRun:
    """What one run of play_keyed gave.

    keys, typed: the note keys and when each was typed (just before);
    writes: the shim's log (keystream.read_shim_log); written_left, written:
      the frames handed over (left samples; all bytes);
    out: what the program printed;
    recorder: the recording and when it came;
    graph: {node: (quantum, errors)} from pw-top when the program had started
      and just before it was ended, or None without one; others: the nodes
      the graph had before the program started (every other is the
      program's); readings: pw-top's counts meanwhile (GraphReadings);
    stalls: the whole machine's stalls meanwhile (harness.StallWatch), and
      whether the watch ran real-time (stalls_seen): a watch that didn't
      sees its own lateness, and excuses nothing;
    server_waits: [samples of ThreadWaits] for each sound server process
      watched (none unless asked for);
    stolen: % of the machine's CPU time the hypervisor took meanwhile."""

    def graph_errors(self):
        """Errors the graph's nodes other than the program's counted while
        the program played."""
        if self.graph is None:
            return 0
        before, after = self.graph
        return sum(max(errors - before.get(name, (0, 0))[1], 0) for name, (_, errors) in after.items()
                   if name in self.others)

    def other_errors(self, start, end):
        """The nodes other than the program's that counted an error that may
        have come between `start` and `end` (seconds), with how many: from
        each two readings in a row that bracket a part of that span, pw-top's
        refresh allowed for."""
        found = {}
        for (t0, a), (t1, b) in zip(self.readings, self.readings[1:]):
            if t0 - GraphReadings.REFRESH > end or t1 < start:
                continue
            for name in self.others:
                if name in a and name in b and b[name][1] > a[name][1]:
                    found[name] = found.get(name, 0) + b[name][1] - a[name][1]
        return found


class FileRecorder:
    """parec on a monitor source straight into a file (harness.PulseServer's
    record), for a run beside CPU-bound processes, where a reader of ours
    could fall behind: no arrival times, so no key delays."""

    def __init__(self, server, path):
        self.path = path
        self.proc = server.record(path)
        self.arrivals = None

    def stop(self):
        """Ends parec and keeps what it recorded."""
        h.end_process(self.proc, signal.SIGINT)
        with open(self.path, "rb") as f:
            self.recorded = f.read()

    def data(self):
        return self.recorded[:len(self.recorded) // FRAME * FRAME]


def play_keyed(rc, env, recorder, seconds, seed=None, during=None, top=None, key_every=1.0, started=None,
               server_pids=(), keys_from=0.0, driver_key=h.ALSA_DEFAULT, shim=ks.ALSA_SHIM):
    """Plays the program to the default PCM of `rc` for `seconds` s, with a
    note key typed every `key_every` s from `keys_from` s after its first
    write on (none when None), `recorder` recording (and stopped at the end). `env` is added to
    the program's environment; `during(i)` is called before the i-th key, or
    each second without keys (to change the server meanwhile); `top` is a
    harness.GraphTop to read the graph's errors from; `started(run)` is
    called once the first write reached ALSA; `server_pids`: the sound
    server's processes whose threads' waits for a CPU are read
    (ThreadWaits). `driver_key` picks the driver (ALSA's default line unless
    given); `shim` is the write shim of the path it takes (keystream's
    ALSA_SHIM, or PIPEWIRE_SHIM for a PipeWire sink, played natively)."""
    result = KeyedRun()
    result.seed, rng = ks.seeded_rng() if seed is None else (seed, random.Random(seed))
    result.keys = ks.note_keys(int((seconds - 1 - keys_from) / key_every), rng) if key_every else []
    result.typed = []
    result.graph = None
    result.readings = []
    result.stalls = []
    result.server_waits = []
    machine = ks.cpu_times()
    watch = None
    readings = None
    waits = []
    home = None
    # Whatever ends the run, every helper it started (the recorder given, the
    # watches) is ended here.
    try:
        result.others = set(top.nodes()) if top else set()
        home = h.Home(rc)
        log = os.path.join(home.dir, "writes.bin")
        handed = os.path.join(home.dir, "written.raw")
        with h.start_playing(home, driver_key=driver_key,
                             env=dict(ks.shim_environment(log, shim), FIVESINE_SHIM_DATA=handed, **env)) as run:
            deadline = time.monotonic() + h.DEADLINE
            while not ks.read_shim_log(log):
                if time.monotonic() > deadline:
                    raise RuntimeError("no write reached the sound layer within %d s: is the shim loaded?"
                                       % h.DEADLINE)
                run.read_for(0.001)
            if started:
                started(run)
            before = top.nodes() if top else None
            readings = GraphReadings(top) if top else None
            watch = h.StallWatch()
            waits = [ThreadWaits(pid) for pid in server_pids]
            begin = time.monotonic()
            steps = [(keys_from + i * key_every, key) for i, key in enumerate(result.keys, 1)] if key_every else \
                [(i, None) for i in range(1, int(seconds))]
            for i, (at, key) in enumerate(steps, 1):
                run.read_for(begin + at - time.monotonic())
                if during:
                    during(i)
                if key:
                    result.typed.append(time.monotonic())
                    run.send(key)
            run.read_for(begin + seconds - time.monotonic())
            if top:
                result.graph = (before, top.nodes())
                result.readings, readings = readings.stop(), None
            result.stalls = watch.stop()
            result.stalls_seen, watch = watch.realtime, None
            result.server_waits, waits = [w.stop() for w in waits], []
            if run.proc.poll() is not None:
                raise RuntimeError("the program ended while it played, status %s; %s"
                                   % (run.proc.returncode, run.tail()))
            h.terminate(run)
            result.out = run.out
        time.sleep(1.0)  # what the server still plays is recorded
        result.stolen = ks.steal_since(machine)
        result.writes = ks.read_shim_log(log)
        result.written_left, result.written = ks.read_written(handed, result.writes)
    finally:
        if readings:
            readings.stop()
        if watch:
            watch.stop()
        for w in waits:
            w.stop()
        recorder.stop()
        if home:
            home.cleanup()
    result.recorder = recorder
    return result


# The driver menu's first line where a PipeWire server answers: its default
# sink, which the program plays to natively.
NATIVE = b"1"


def play_on_pipewire(seconds, rc="rc", during=None, key_every=1.0, native=False, rate=ks.RATE, started=None):
    """play_keyed on a PipeWire server of its own (harness.PipeWireServer, its
    graph at `rate`), recorded from the sink's monitor at that rate with
    pw-top beside it, through the server's `rc` ("rc": PipeWire's ALSA plugin,
    "pulse_rc": the pulse plugin to pipewire-pulse), or with `native` to its
    sink directly (the driver menu's first line), each graph cycle logged by
    the PipeWire shim; `during(server, i)` is called before the i-th key;
    `started(server, run)` once the first frames were handed over. The
    graph's daemon and pipewire-pulse are watched for their threads' waits
    for a CPU (ThreadWaits): a graph thread kept off the CPU misses a cycle
    of every node."""
    server = h.PipeWireServer(rate=rate)
    top = None
    recorder = None
    try:
        top = h.GraphTop(server)
        recorder = Recorder(server.client_env(), "cap.monitor", 30, rate)
        # pw-top shows the recorder's node once it has drawn a screen with it.
        deadline = time.monotonic() + h.DEADLINE
        while len(top.nodes()) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        return play_keyed(getattr(server, rc), server.env, recorder, seconds, top=top, key_every=key_every,
                          during=during and (lambda i: during(server, i)),
                          started=started and (lambda run: started(server, run)),
                          driver_key=NATIVE if native else h.ALSA_DEFAULT,
                          shim=ks.PIPEWIRE_SHIM if native else ks.ALSA_SHIM,
                          server_pids=[p.pid for p in server.procs if p.args[0] in ("pipewire", "pipewire-pulse")])
    finally:
        if recorder:
            recorder.stop()  # already, unless play_keyed never began
        if top:
            top.stop()
        server.stop()


def first_frame_after(run, moment):
    """The program's frame of its first write at or after `moment`."""
    return next((w.first_frame for w in run.writes if w.enter >= moment), len(run.written_left))


class Checked:
    """A KeyedRun checked: the frames handed over against the graph's stream
    (follower, wrong: text or None), the recording against them (compared),
    the writes that found the queue dry (late, counted from write `started`),
    which keys were heard (key_heard), and with `quantum` (frames a cycle)
    each key's delay from the moment it was typed to the moment its first
    frame reached the sink (key_delays, seconds, None for a key never
    heard)."""

    def __init__(self, run, quantum=None, since=None):
        self.run = run
        self.follower = ks.Follower(run.written_left, [ks.NOTES[k] for k in run.keys])
        stop = self.follower.follow()
        self.wrong = None
        if stop < len(run.written_left):
            self.wrong = ("what the program handed to ALSA departs from the graph's stream at frame %d, after %d "
                          "of %d keys, and no key explains it; %s (seed %d)"
                          % (stop, len(self.follower.taken), len(run.keys), self.follower.describe(stop), run.seed))
        rate = getattr(run.recorder, "rate", ks.RATE)
        self.compared = Compared(run.recorder.data(), run.written, since) if rate == ks.RATE else \
            Continuity(run.recorder.data(), rate, run.recorder.arrivals, run.writes)
        self.started, self.late, self.delays = late_writes(run.writes)
        self.key_heard = [frame is not None and self.compared.first is not None and frame < self.compared.played
                          for frame in self.follower.taken]
        self.key_heard += [False] * (len(run.keys) - len(self.key_heard))
        self.key_delays = []
        if quantum is not None and run.recorder.arrivals is not None:
            for moment, frame, heard in zip(run.typed, self.follower.taken, self.key_heard):
                self.key_delays.append(run.recorder.time_of(self.compared.recorded_frame(frame), quantum) - moment
                                       if heard else None)

    def heard(self):
        return sum(self.key_heard)

    def torn(self):
        """The keys applied in two parts: (key index, carrier frame,
        second-voice frame)."""
        return self.follower.torn

    def unplayed(self):
        """Frames the program handed over that never reached the sink, after
        the last one that did."""
        return len(self.run.written_left) - self.compared.played


class Break(collections.namedtuple("Break", "what write excusable")):
    """One break of a run: what it is, as text; the write it is tied to (by
    its time, and as the stream thread's), or None; whether the machine can
    have made it at all (a torn key, a changed frame handed over or a lost
    device are the program's whatever the machine did)."""


class Judged:
    """Every break of a checked run, each the program's unless evidence tied
    to it shows otherwise:

    - the whole machine stalled just before it, seen by a watch that itself
      ran real-time (STALL or longer, ending at most STALL_BEFORE before the
      write the break is tied to, or, for a gap in the recording, while what
      that write handed over was still queued: up to PLAYED_WITHIN after it);
    - the stream thread itself waited for a CPU longer than a slice between
      the write before and the write that came late (its schedstat, read by
      the shim as each write came in), or, with `cycles`, longer than half
      the write's own frames: a graph cycle's frames are due within the
      cycle, whose length the write holds;
    - a node of the graph other than the program's counted an error in that
      stretch (pw-top, read every half second: its counts are tied to the
      moment only as closely as its refresh);
    - a thread of the sound server waited for a CPU SERVER_WAIT or longer in
      that stretch, or with `cycles` half the write's frames if that is less
      (the graph's own threads must run within every cycle for it to play:
      at a quantum of 128 frames, 1.5 ms) (ThreadWaits, read every 20 ms;
      reads further apart than the stretch and WAIT_SLACK tie nothing).

    program: the breaks with no such evidence, as text (the run fails);
    machine: the others, each with its evidence (the run is made again).
    `since`: the program's frame before which gaps and dry writes are not
    counted (the lead finding its height at the start). `tail`: frames the
    program may have queued unplayed when it was ended. `gaps_allowed`:
    [(program's frame from, to, frames at most[, gaps at most[, frames of
    silence at most]])] where that many gaps (one if not said), their frames
    of silence together at most that many (or as the fifth says) and as many
    of the program's lost, and the dry writes that make
    them, are the program's due (a quantum forced meanwhile); every other gap
    there is counted. `allowed`: the gaps so due. `dry_writes`: whether a
    write that found the queue dry is a break of its own; through the pulse
    plugin it is not, since the delay it reads there is interpolated and
    reads 0 now and then while the server holds plenty (the recording shows
    whether the server ran dry). `losses`: how many times the program is to
    report the device lost (a server killed on purpose); any other count is a
    break. `cycles`: each write is a graph cycle (the native PipeWire path).
    """

    SLICE = 256 / ks.RATE
    STALL = 0.005
    STALL_BEFORE = 0.1
    PLAYED_WITHIN = 0.2
    SERVER_WAIT = 0.010
    WAIT_SLACK = 0.05
    LOSS = b"The sound device was lost"

    def __init__(self, checked, since=0, tail=0, gaps_allowed=(), dry_writes=True, losses=0, cycles=False):
        self.checked = checked
        self.cycles = cycles
        run = checked.run
        self.breaks = []
        self.allowed = []
        if checked.wrong:
            self.breaks.append(Break(checked.wrong, None, False))
        for index, carrier, voice in checked.torn():
            self.breaks.append(Break("key %d was applied in two parts: the carrier from frame %d, the second voice "
                                     "from frame %d" % (index, carrier, voice), None, False))
        out = getattr(run, "out", b"")
        if out.count(self.LOSS) != losses:
            self.breaks.append(Break("the program lost the device %d times, not %d%s"
                                     % (out.count(self.LOSS), losses,
                                        ": %r" % out[out.index(self.LOSS):][:80] if self.LOSS in out else ""),
                                     None, False))
        compared = checked.compared
        if compared.noise:
            self.breaks.append(Break("%d non-silent frames before the program's first" % compared.noise, None, False))
        if compared.changed:
            at = self._frame_of(compared.changed)
            self.breaks.append(Break(compared.changed, ks.write_holding(run.writes, at) if at is not None else None,
                                     True))
        elif checked.unplayed() > tail:
            self.breaks.append(Break("the sound stopped for good at the program's frame %d (%.3f s), %d frames before "
                                     "its last" % (compared.played, compared.played / ks.RATE, checked.unplayed()),
                                     None, False))
        # A key the recording never reached is the changed frame's or the
        # stopped sound's; a key the program's stream never took up, or one
        # it took up that the recording passed over, is a break of its own.
        stopped = compared.changed or checked.unplayed() > tail
        taken = checked.follower.taken + [None] * (len(run.keys) - len(checked.follower.taken))
        for i, (heard, frame) in enumerate(zip(checked.key_heard, taken)):
            if heard or checked.wrong or (frame is not None and frame >= compared.played and stopped):
                continue
            write = ks.write_holding(run.writes, frame) if frame is not None else \
                next((w for w in run.writes if w.enter >= run.typed[i]), None)
            self.breaks.append(Break("key %d (%r), typed at %.3f s, was never heard%s"
                                     % (i, run.keys[i], run.typed[i] - run.writes[0].enter,
                                        "" if frame is not None else ": the program's stream never took it up"),
                                     write, True))
        gaps = [g for g in compared.gaps if g[0] >= since]
        used = {}  # allowance: (gaps, frames of silence, frames lost) due there so far
        for at, silence, lost in gaps:
            a = next((a for a in gaps_allowed if a[0] <= at < a[1]), None)
            if a is not None:
                n, quiet, skipped = used.get(a, (0, 0, 0))
                if n < (a[3] if len(a) > 3 else 1) and quiet + silence <= (a[4] if len(a) > 4 else a[2]) and \
                        skipped + lost <= a[2]:
                    used[a] = (n + 1, quiet + silence, skipped + lost)
                    self.allowed.append((at, silence, lost))
                    continue
            self.breaks.append(Break("a gap at the program's frame %d (%.3f s): %d frames of silence, %d of its frames "
                                     "lost" % (at, at / ks.RATE, silence, lost), ks.write_holding(run.writes, at),
                                     True))
        for w in checked.late if dry_writes else ():
            # A dry write where a gap is due is that gap's.
            if w.first_frame >= since and not any(a[0] <= w.first_frame < a[1] for a in gaps_allowed):
                self.breaks.append(Break("a write found the queue dry at the program's frame %d (%.3f s; delay %s, "
                                         "returned %d)" % (w.first_frame, w.first_frame / ks.RATE,
                                                           w.delay if w.delay_rc == 0 else "error %d" % w.delay_rc,
                                                           w.result), w, True))
        self.program, self.machine = [], []
        for b in self.breaks:
            evidence = self.evidence(b) if b.excusable else None
            if evidence:
                self.machine.append("%s, %s" % (b.what, evidence))
            else:
                self.program.append(b.what + (" (%s)" % self.nearest(b) if b.excusable and b.write else ""))

    @staticmethod
    def _frame_of(text):
        import re
        m = re.search(r"program's frame (\d+)", text)
        return int(m.group(1)) if m else None

    def evidence(self, b):
        """What ties the machine to break `b`, as text, or None."""
        run = self.checked.run
        w = b.write
        if w is None:
            return None
        said = []
        after = self.PLAYED_WITHIN if b.what.startswith("a gap") else 0.0
        if getattr(run, "stalls_seen", False):
            near = [(due, late) for due, late in run.stalls
                    if late >= self.STALL and due <= w.enter + after and due + late >= w.enter - self.STALL_BEFORE]
            if near:
                said.append("the whole machine stalled %s ms just before it"
                            % ", ".join("%.0f" % (1000 * late) for _, late in near))
        i = run.writes.index(w)
        if i > 0 and w.waited is not None and run.writes[i - 1].waited is not None:
            waited = w.waited - run.writes[i - 1].waited
            if waited > (w.frames / ks.RATE / 2 if self.cycles else self.SLICE):
                said.append("the stream thread waited %.1f ms for a CPU since the write before" % (1000 * waited))
        errors = run.other_errors(w.enter - self.STALL_BEFORE, w.enter + self.PLAYED_WITHIN) \
            if getattr(run, "readings", None) else {}
        if errors:
            said.append("the graph's %s counted errors then" % errors)
        for samples in getattr(run, "server_waits", None) or []:
            waits = server_waits(samples, w.enter - self.STALL_BEFORE, w.enter + after, self.WAIT_SLACK)
            tid, waited = max(waits.items(), key=lambda t: t[1], default=(None, 0.0))
            if waited >= (min(self.SERVER_WAIT, w.frames / ks.RATE / 2) if self.cycles else self.SERVER_WAIT):
                said.append("the sound server's thread %d waited %.1f ms for a CPU then" % (tid, 1000 * waited))
        return "; ".join(said) or None

    def nearest(self, b):
        """What evidence there was near break `b`, none of it tied to it: to
        tell the program's breaks apart when one is looked into."""
        run = self.checked.run
        w = b.write
        said = []
        if run.stalls:
            due, late = min(run.stalls, key=lambda s: abs(s[0] - w.enter))
            said.append("the nearest stall %.0f ms, %+.3f s from the write%s"
                        % (1000 * late, due - w.enter, "" if getattr(run, "stalls_seen", False)
                           else ", from a watch that never ran real-time"))
        else:
            said.append("no stall seen")
        i = run.writes.index(w)
        if i > 0 and w.waited is not None and run.writes[i - 1].waited is not None:
            said.append("the stream thread waited %.1f ms for a CPU since the write before"
                        % (1000 * (w.waited - run.writes[i - 1].waited)))
        for samples in getattr(run, "server_waits", None) or []:
            waits = server_waits(samples, w.enter - 2.0, w.enter + 2.0, self.WAIT_SLACK)
            if waits:
                said.append("the sound server's threads waited at most %.1f ms for a CPU within 2 s"
                            % (1000 * max(waits.values())))
        if getattr(run, "readings", None):
            errors = run.other_errors(w.enter - 2.0, w.enter + 2.0)
            if errors:
                said.append("other nodes' errors within 2 s: %s" % errors)
        return "; ".join(said)

    def describe(self):
        c = self.checked
        return ("%s; %d of %d keys heard; %s; graph errors of other nodes %d; seed %d"
                % (c.compared.describe(), c.heard(), len(c.run.keys), ks.write_summary(c.run.writes),
                   c.run.graph_errors(), c.run.seed))


def judge_runs(case, play, tries, judge):
    """Makes runs of `play()` until one is whole, at most `tries`: a run with
    a break that is the program's fails `case` (a unittest.TestCase) at once;
    a run the machine broke is made again; when the machine broke every run,
    `case` fails, saying so. `judge(run)` gives a Judged. Returns the whole
    run and its Judged."""
    machine = []
    for _ in range(tries):
        run = play()
        judged = judge(run)
        if judged.program:
            case.fail("a break of the program's: %s; %s%s" % ("; ".join(judged.program[:10]), judged.describe(),
                                                              "; and the machine's: " + "; ".join(judged.machine[:5])
                                                              if judged.machine else ""))
        if not judged.machine:
            return run, judged
        machine.append("; ".join(judged.machine[:5]))
        print("the machine broke a run, made again: " + machine[-1], file=sys.stderr)
    case.fail("the machine broke every one of %d runs, so nothing was shown: %s" % (tries, " | ".join(machine)))


def keep_files(run, folder):
    """Keeps a run's recording, the frames handed over, the shim's log and
    the keys in `folder`, to look at again."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "monitor.raw"), "wb") as f:
        f.write(run.recorder.data())
    with open(os.path.join(folder, "written.raw"), "wb") as f:
        f.write(run.written)
    with open(os.path.join(folder, "run.json"), "w") as f:
        json.dump({"keys": [k.decode() for k in run.keys], "typed": run.typed, "seed": run.seed,
                   "writes": [list(w) for w in run.writes], "arrivals": run.recorder.arrivals}, f)


def print_writes(checked):
    """The writes, the late ones and the delays seen just before them."""
    writes = checked.run.writes
    if not checked.delays:
        print("  %s; no write found frames queued" % ks.write_summary(writes))
        return
    delays = checked.delays
    mid = delays[len(delays) // 2]
    print("  %s\n  late writes: %d (counted from write %d, the first to find frames queued: delay <= 0 just "
          "before it, or -EPIPE from the delay or the write); %d writes returned -EPIPE\n"
          "  delay just before a write: min %d, median %d, max %d frames (%.1f / %.1f / %.1f ms)"
          % (ks.write_summary(writes), len(checked.late), checked.started,
             sum(1 for w in writes if w.result == EPIPE), delays[0], mid, delays[-1],
             1000 * delays[0] / ks.RATE, 1000 * mid / ks.RATE, 1000 * delays[-1] / ks.RATE))
    t0 = writes[0].enter
    for w in checked.late[:10]:
        print("    late write at %.3f s: %d frames, delay %s, returned %d"
              % (w.enter - t0, w.frames, w.delay if w.delay_rc == 0 else "error %d" % w.delay_rc, w.result))
