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
import errno
import json
import os
import random
import shutil
import signal
import struct
import subprocess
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

    def __init__(self, env, source, latency_ms=None):
        latency = [] if latency_ms is None else ["--latency-msec=%d" % latency_ms]
        self.proc = subprocess.Popen(["parec"] + latency + ["-d", source, "--raw",
                                                            "--format=s16le", "--rate=44100", "--channels=2"],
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
    noise: non-silent frames recorded before the program's first frame."""

    def __init__(self, recording, written):
        self.first, self.played, self.gaps, self.changed, self.noise = None, 0, [], None, 0
        start = find_frames(recording, written[:32 * FRAME])
        if start < 0:
            self.changed = "the program's first 32 frames are nowhere in the recording"
            return
        self.first = start // FRAME
        self.noise = sum(1 for i in range(0, start, FRAME) if recording[i:i + FRAME] != b"\0\0\0\0")
        r, w = start, 0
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


class ThreadWaits:
    """How long each thread of a process waited for a CPU while it was ready
    to run (the kernel's schedstat), sampled every 20 ms from a thread of
    ours: a write that came late because the machine kept the program off
    the CPU shows as a wait of about the lead just before it."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (CLOCK_MONOTONIC seconds, {thread: ns waited so far})
        self.stopping = threading.Event()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _sample(self):
        while not self.stopping.wait(0.02):
            waited = {}
            try:
                for tid in os.listdir("/proc/%d/task" % self.pid):
                    with open("/proc/%d/task/%s/schedstat" % (self.pid, tid)) as f:
                        waited[tid] = int(f.read().split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread ended meanwhile
            self.samples.append((time.monotonic(), waited))

    def stop(self):
        self.stopping.set()
        self.sampler.join(h.DEADLINE)

    def before(self, moment, span=0.15):
        """The longest any one thread waited for a CPU in the `span` s before
        `moment` (as far as the samples reach), in seconds."""
        times = [t for t, _ in self.samples]
        lo = max(bisect.bisect_left(times, moment - span) - 1, 0)
        hi = min(bisect.bisect_right(times, moment), len(self.samples) - 1)
        if hi <= lo:
            return 0.0
        first, last = self.samples[lo][1], self.samples[hi][1]
        return max((last[tid] - first.get(tid, last[tid]) for tid in last), default=0) / 1e9


class KeyedRun:
    """What one run of play_keyed gave.

    keys, typed: the note keys and when each was typed (just before);
    writes: the shim's log (keystream.read_shim_log); written_left, written:
      the frames handed over (left samples; all bytes);
    recorder: the recording and when it came;
    graph: {node: (quantum, errors)} from pw-top when the program had started
      and just before it was ended, or None without one;
    waits: the program's threads' waits for a CPU (ThreadWaits);
    stalls: the whole machine's stalls meanwhile (harness.StallWatch);
    stolen: % of the machine's CPU time the hypervisor took meanwhile."""

    def graph_errors(self):
        """Errors the graph's nodes counted while the program played."""
        if self.graph is None:
            return 0
        before, after = self.graph
        return sum(max(errors - before.get(name, (0, 0))[1], 0) for name, (_, errors) in after.items())


def play_keyed(rc, env, recorder, seconds, seed=None, during=None, top=None):
    """Plays the program to the default PCM of `rc` for `seconds` s, with a
    note key typed every second from its first write on, `recorder`
    recording (and stopped at the end). `env` is added to the program's environment; `during(i)` is
    called before the i-th key (to change the server meanwhile); `top` is a
    harness.GraphTop to read the graph's errors from."""
    result = KeyedRun()
    result.seed, rng = ks.seeded_rng() if seed is None else (seed, random.Random(seed))
    result.keys = ks.note_keys(seconds - 1, rng)
    home = h.Home(rc)
    log = os.path.join(home.dir, "writes.bin")
    handed = os.path.join(home.dir, "written.raw")
    result.typed = []
    result.graph = None
    result.stalls = []
    machine = ks.cpu_times()
    watch = None
    try:
        with h.start_playing(home, env=dict(ks.shim_environment(log), FIVESINE_SHIM_DATA=handed, **env)) as run:
            deadline = time.monotonic() + h.DEADLINE
            while not ks.read_shim_log(log):
                if time.monotonic() > deadline:
                    raise RuntimeError("no write reached ALSA within %d s: is the shim loaded?" % h.DEADLINE)
                run.read_for(0.001)
            before = top.nodes() if top else None
            result.waits = ThreadWaits(run.proc.pid)
            watch = h.StallWatch()
            begin = time.monotonic()
            for i, key in enumerate(result.keys, 1):
                run.read_for(begin + i - time.monotonic())
                if during:
                    during(i)
                result.typed.append(time.monotonic())
                run.send(key)
            run.read_for(begin + seconds - time.monotonic())
            if top:
                result.graph = (before, top.nodes())
            result.waits.stop()
            result.stalls, watch = watch.stop(), None
            if run.proc.poll() is not None:
                raise RuntimeError("the program ended while it played, status %s; %s"
                                   % (run.proc.returncode, run.tail()))
            h.terminate(run)
        time.sleep(1.0)  # what the server still plays is recorded
        result.stolen = ks.steal_since(machine)
        result.writes = ks.read_shim_log(log)
        result.written_left, result.written = ks.read_written(handed, result.writes)
    finally:
        if watch:
            watch.stop()
        recorder.stop()
        home.cleanup()
    result.recorder = recorder
    return result


def play_on_pipewire(seconds, rc="rc", during=None):
    """play_keyed on a PipeWire server of its own (harness.PipeWireServer),
    recorded from the sink's monitor with pw-top beside it, through the
    server's `rc` ("rc": PipeWire's ALSA plugin, "pulse_rc": the pulse plugin
    to pipewire-pulse); `during(server, i)` is called before the i-th key."""
    server = h.PipeWireServer()
    top = None
    try:
        top = h.GraphTop(server)
        recorder = Recorder(server.client_env(), "cap.monitor", 30)
        return play_keyed(getattr(server, rc), server.env, recorder, seconds, top=top,
                          during=during and (lambda i: during(server, i)))
    finally:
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
    and each key's delay from the moment it was typed to the moment its first
    frame reached the sink at `quantum` frames a cycle (key_delays, seconds,
    None for a key never heard)."""

    def __init__(self, run, quantum):
        self.run = run
        self.follower = ks.Follower(run.written_left, [ks.NOTES[k] for k in run.keys])
        stop = self.follower.follow()
        self.wrong = None
        if stop < len(run.written_left):
            self.wrong = ("what the program handed to ALSA departs from the graph's stream at frame %d, after %d "
                          "of %d keys, and no key explains it; %s (seed %d)"
                          % (stop, len(self.follower.taken), len(run.keys), self.follower.describe(stop), run.seed))
        self.compared = Compared(run.recorder.data(), run.written)
        self.started, self.late, self.delays = late_writes(run.writes)
        self.key_delays = []
        for moment, frame in zip(run.typed, self.follower.taken):
            if frame is None or self.compared.first is None or frame >= self.compared.played:
                self.key_delays.append(None)
            else:
                self.key_delays.append(run.recorder.time_of(self.compared.recorded_frame(frame), quantum) - moment)

    def heard(self):
        return sum(1 for d in self.key_delays if d is not None)

    # A write that found the queue dry after one of the program's threads
    # waited this long for a CPU just before it came late because the machine
    # was busy: the lead it ran dry from is 12 ms or more, and a thread that
    # gets the CPU when it asks waits well under a millisecond.
    STARVED = 0.010
    # A stall of the whole machine this long, up to this long before a dry
    # write, explains it: the queue holds a lead of 12 ms or more.
    STALL = 0.010
    STALL_SPAN = 0.25

    def stalled_near(self, frame):
        """Whether the whole machine stalled within STALL_SPAN of the write
        that handed over the program's frame `frame`: a gap there, with the
        queue held and no error the graph counted, is the machine's too (the
        graph and the recorder stall with everything else)."""
        write = ks.write_holding(self.run.writes, frame)
        return write is not None and any(abs(due - write.enter) <= self.STALL_SPAN and late >= self.STALL
                                         for due, late in self.run.stalls)

    def machines(self, write):
        """Whether the machine made a dry write late: a thread of the program
        kept waiting for a CPU just before it, or the whole machine stalled
        then (which no thread's wait shows)."""
        return (self.run.waits.before(write.enter) >= self.STARVED or
                any(write.enter - self.STALL_SPAN <= due <= write.enter and late >= self.STALL
                    for due, late in self.run.stalls))

    def dry(self, since=0):
        """The writes from the program's frame `since` on that found the queue
        dry while the machine let the program run: its own lateness."""
        return [w for w in self.late if w.first_frame >= since and not self.machines(w)]

    def starved(self, since=0):
        """The other dry writes: the machine's."""
        return [w for w in self.late if w.first_frame >= since and self.machines(w)]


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
