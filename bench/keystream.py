"""What the sound scripts share: the note keys, the log of the write shim
(libfivesine-alsa-shim.so, loaded with LD_PRELOAD), and a follower that walks
the graph's stream frame by frame beside a recording of it and finds the exact
frame where each note key took effect.

The follower assumes what the scripts type: note keys only, so the three
modulators stay at 0 Hz and are left out of the graph, and every sample is the
carrier plus the second voice at amplitude 1, phase 0. Each key sets the
carrier's frequency from its note; the first key also moves the second voice
from 880 Hz to note 64's frequency. Every stored value is rounded to a 32-bit
float, as tests/e2e/harness.py's Graph does; this is the same arithmetic,
unrolled for speed (about a microsecond a frame in CPython).
"""
import array
import collections
import math
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness as h  # noqa: E402

RATE = 44100
NOTES = {b"w": 61, b"x": 63, b"c": 65, b"v": 66, b"b": 68, b"n": 70, b",": 71, b";": 72}
START_NOTE = 58
SECOND_VOICE_NOTE = 64

# How far before the first differing sample a key may have taken effect, and
# how many frames past it must then match before the key is placed there.
SEARCH_FRAMES = 64
VERIFY_FRAMES = 512
# How far apart the two parts of a key applied in two parts may be found.
TORN_FRAMES = RATE
# Frames between saved states of the model, to step back from.
CHECKPOINT_FRAMES = 4096


# The write shims, by the path the program's frames take: (library, the
# variable that names it). The native PipeWire path hands each graph cycle's
# frames to pw_stream_queue_buffer, which its shim logs in the ALSA shim's
# format: a "write" is then a cycle, and its delay the cycle's headroom.
ALSA_SHIM = ("libfivesine-alsa-shim.so", "FIVESINE_SHIM")
PIPEWIRE_SHIM = ("libfivesine-pipewire-shim.so", "FIVESINE_PW_SHIM")


def shim_library(shim=ALSA_SHIM):
    """A write shim: its variable, else next to the binary under test, else in
    this tree's build/."""
    name, variable = shim
    candidates = [os.environ.get(variable),
                  os.path.join(os.path.dirname(os.path.abspath(h.BIN)), name),
                  os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", name)]
    for path in candidates:
        if path and os.path.exists(path):
            return os.path.abspath(path)
    raise SystemExit("%s not found: `make build`, or set %s" % (name, variable))


def shim_environment(log_path, shim=ALSA_SHIM):
    return {"LD_PRELOAD": shim_library(shim), "FIVESINE_SHIM_LOG": log_path}


Write = collections.namedtuple("Write", "enter return_ frames delay delay_rc result first_frame waited")
_RECORD = struct.Struct("<7q")


def read_shim_log(path):
    """The program's writes in order, times in seconds of CLOCK_MONOTONIC
    (time.monotonic's clock). first_frame is the stream frame the write's
    first frame is, counting what earlier writes accepted; waited is how long
    the writing thread had waited for a CPU in all when the write came in,
    in seconds (None where the kernel doesn't say)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    writes = []
    frame = 0
    for off in range(0, len(data) - _RECORD.size + 1, _RECORD.size):
        enter, ret, frames, delay, delay_rc, result, waited = _RECORD.unpack_from(data, off)
        writes.append(Write(enter / 1e9, ret / 1e9, frames, delay, delay_rc, result, frame,
                            waited / 1e9 if waited >= 0 else None))
        if result > 0:
            frame += result
    return writes


def read_written(path, writes):
    """The left samples of the frames the program handed to ALSA, in stream
    order, from the shim's data file (FIVESINE_SHIM_DATA): each call's frames
    as they came in, of which the frames the call accepted are kept; a call
    with no record (the process ended in it) is kept whole. Checks that left
    equals right."""
    with open(path, "rb") as f:
        data = f.read()
    kept = []
    off = 0
    for w in writes:
        if w.result > 0:
            kept.append(data[off:off + 4 * w.result])
        off += 4 * w.frames
    tail = data[off:]
    kept.append(tail[: len(tail) // 4 * 4])
    data = b"".join(kept)
    values = struct.unpack("<%dh" % (len(data) // 2), data)
    left = list(values[0::2])
    if left != list(values[1::2]):
        raise SystemExit("the program wrote frames whose left and right samples differ")
    return left, data


def write_summary(writes):
    sizes = collections.Counter(w.frames for w in writes)
    common = ", ".join("%d x %d" % (n, size) for size, n in sizes.most_common(3))
    return "%d writes (frames per write: %s%s)" % (len(writes), common, ", ..." if len(sizes) > 3 else "")


def write_holding(writes, frame):
    """The write that handed `frame` to ALSA, or None."""
    lo, hi = 0, len(writes)
    while lo < hi:
        mid = (lo + hi) // 2
        if writes[mid].first_frame <= frame:
            lo = mid + 1
        else:
            hi = mid
    return writes[lo - 1] if lo > 0 else None


def note_keys(count, rng):
    """`count` note keys at random, none the same as the one before it (a key
    that changes nothing can't be found in the sound)."""
    keys, last = [], None
    for _ in range(count):
        key = rng.choice([k for k in NOTES if k != last])
        keys.append(key)
        last = key
    return keys


def _increment(freq):
    """What Step adds to the cycle each period, in double as it computes it."""
    return h.f32(freq) / 44100.0


class Follower:
    """The graph's stream beside `samples` (left samples of a recording whose
    frame 0 is the program's first frame), through the note keys `notes` in
    the order typed.

    follow() steps the model while it matches; where the two part, it places
    the next key at the latest frame boundary from which applying the key makes
    the recording match again for VERIFY_FRAMES frames, looking back at most
    SEARCH_FRAMES. The first key changes the carrier and the second voice; if
    they can't be placed together (one read before the other's write), each is
    placed on its own. taken[i] is the frame from which key i sounds, None for
    a key overtaken by the next before any frame was computed with it."""

    def __init__(self, samples, notes):
        self.samples = samples
        self.notes = list(notes)
        self.taken = []
        self.torn = []  # (key index, carrier frame, second-voice frame) of keys placed in two parts
        self.frame = 0
        self.cc = 0.0  # cycles of the carrier and the second voice before self.frame
        self.vc = 0.0
        self.ic = _increment(h.note_frequency(START_NOTE))
        self.iv = _increment(880.0)
        self._checkpoints = [(0, 0.0, 0.0)]
        self._last_change = -1

    # The model, unrolled: ~1 us a frame. Returns the first frame in
    # [start, end) whose sample differs (or end), with the cycles before it.
    # The sum of two unit sines times 10000 never leaves the 16-bit range, so
    # the sample is the sum truncated, with no wrap.
    def _run(self, start, end, cc, vc, ic, iv):
        samples = self.samples
        f = array.array("f", [0.0])
        sin = math.sin
        for k in range(start, end):
            f[0] = ic + cc
            c = f[0]
            if c > 1:
                f[0] = c - 1.0
                c = f[0]
            f[0] = iv + vc
            v = f[0]
            if v > 1:
                f[0] = v - 1.0
                v = f[0]
            f[0] = sin(c * 6.2831853)
            f[0] = f[0] * 10000.0
            sc = f[0]
            f[0] = sin(v * 6.2831853)
            f[0] = f[0] * 10000.0
            f[0] = sc + f[0]
            if int(f[0]) != samples[k]:
                return k, cc, vc
            cc = c
            vc = v
        return end, cc, vc

    @staticmethod
    def _advance(n, cc, vc, ic, iv):
        """The cycles n frames on, without the samples."""
        f = array.array("f", [0.0])
        for _ in range(n):
            f[0] = ic + cc
            cc = f[0]
            if cc > 1:
                f[0] = cc - 1.0
                cc = f[0]
            f[0] = iv + vc
            vc = f[0]
            if vc > 1:
                f[0] = vc - 1.0
                vc = f[0]
        return cc, vc

    def _state_at(self, frame):
        """Cycles before `frame` under the current parameters, from the last
        checkpoint at or before it."""
        for start, cc, vc in reversed(self._checkpoints):
            if start <= frame:
                return self._advance(frame - start, cc, vc, self.ic, self.iv)
        raise AssertionError("no checkpoint before frame %d" % frame)

    def _matches(self, start, cc, vc, ic, iv, until):
        end = min(until, len(self.samples))
        return self._run(start, end, cc, vc, ic, iv)[0] == end

    def _settle(self, frame, cc, vc, ic, iv):
        self.frame, self.cc, self.vc, self.ic, self.iv = frame, cc, vc, ic, iv
        self._checkpoints = [(frame, cc, vc)]
        self._last_change = frame

    def follow(self):
        """Follows the recording as far as the model and the keys explain it.
        Returns the first frame it can't explain, or len(samples)."""
        n = len(self.samples)
        while True:
            # Step in chunks, saving the state at each chunk's start.
            while self.frame < n:
                end = min(self.frame + CHECKPOINT_FRAMES, n)
                m, self.cc, self.vc = self._run(self.frame, end, self.cc, self.vc, self.ic, self.iv)
                self.frame = m
                if m < end:
                    break
                self._checkpoints.append((m, self.cc, self.vc))
                del self._checkpoints[:-3]
            if self.frame >= n or not self._place_next_key():
                return self.frame

    def _place_next_key(self):
        """Places the next key where the recording parts from the model. A key
        typed before the one ahead of it was ever computed is never heard:
        then a later key explains the change, and the keys it passed over are
        marked None in taken. (A wrong sample can't pass for a key: the key
        must then match VERIFY_FRAMES frames exactly.)"""
        m = self.frame
        lo = max(m - SEARCH_FRAMES, self._last_change + 1, 0)
        iv = _increment(h.note_frequency(SECOND_VOICE_NOTE))
        first = len(self.taken)
        for j in range(first, len(self.notes)):
            ic = _increment(h.note_frequency(self.notes[j]))
            for b in range(m, lo - 1, -1):
                cc, vc = self._state_at(b)
                if self._matches(b, cc, vc, ic, iv, m + VERIFY_FRAMES):
                    self.taken.extend([None] * (j - first) + [b])
                    self._settle(b, cc, vc, ic, iv)
                    return True
            if iv != self.iv and self._place_in_two_parts(m, lo, ic, iv, j - first):
                return True
        return False

    def _place_in_two_parts(self, m, lo, ic, iv, passed_over):
        """The first key, whose two frequencies may have been read on either
        side of a frame or batch boundary, or up to TORN_FRAMES apart."""
        for b1 in range(m, lo - 1, -1):
            cc1, vc1 = self._state_at(b1)
            for first_ic, first_iv in ((ic, self.iv), (self.ic, iv)):
                m2 = self._run(b1, min(m + TORN_FRAMES, len(self.samples)), cc1, vc1, first_ic, first_iv)[0]
                for b2 in range(m2, max(m2 - SEARCH_FRAMES, b1 + 1) - 1, -1):
                    cc2, vc2 = self._advance(b2 - b1, cc1, vc1, first_ic, first_iv)
                    if self._matches(b2, cc2, vc2, ic, iv, m2 + VERIFY_FRAMES):
                        self.taken.extend([None] * passed_over)
                        self.torn.append((len(self.taken), b1 if first_ic == ic else b2,
                                          b2 if first_ic == ic else b1))
                        self.taken.append(b1)
                        self._settle(b2, cc2, vc2, ic, iv)
                        return True
        return False

    def expected(self, start, count):
        """The model's samples from `start` on, with the parameters in force
        at the current frame (start must not be before the last change)."""
        cc, vc = self._state_at(start)
        out = []
        f = array.array("f", [0.0])
        for _ in range(count):
            cc, vc = self._advance(1, cc, vc, self.ic, self.iv)
            f[0] = math.sin(cc * 6.2831853)
            f[0] = f[0] * 10000.0
            sc = f[0]
            f[0] = math.sin(vc * 6.2831853)
            f[0] = f[0] * 10000.0
            f[0] = sc + f[0]
            out.append(int(f[0]))
        return out

    def describe(self, frame):
        """The recording and the model around an unexplained frame."""
        lo = max(frame - 3, self._last_change, 0)
        got = self.samples[lo:frame + 5]
        return "frames %d..%d: recorded %s, the model gives %s" % (
            lo, lo + len(got) - 1, got, self.expected(lo, len(got)))


def seeded_rng():
    seed = int(os.environ.get("FIVESINE_SEED", random.SystemRandom().randrange(1 << 30)))
    return seed, random.Random(seed)


def cpu_times():
    """The machine's CPU time so far, from /proc/stat's first line: (steal,
    total) in clock ticks. Steal is time the hypervisor ran something else
    while this machine had work to do."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    return fields[7], sum(fields[:8])


def steal_since(before):
    steal, total = cpu_times()
    return 100.0 * (steal - before[0]) / max(total - before[1], 1)


def ms_summary(delays):
    ms = sorted(1000.0 * d for d in delays)
    mid = len(ms) // 2
    median = ms[mid] if len(ms) % 2 else (ms[mid - 1] + ms[mid]) / 2
    return median, ms[-1], ms[0]
