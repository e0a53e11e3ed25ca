#!/usr/bin/env python3
"""Key-to-eye delay of the real program: from a note key to the first moment
the window shows exactly the picture for the new parameters.

The program runs under a private Xvfb (harness.Xvfb, 640x800, depth 24) with
the silent output ("4", then driver "1"). Before it starts, the expected
pictures are worked out from the formulas (harness.picture: the start values,
and each note key's carrier frequency with the second voice at note 64, as
every key sets it). Carrier note keys (w x c v b n , ;), each different from
the one before, are typed 0.3-0.9 s apart at random, each in one write to the
program's pty, the time taken just before it; a key is typed only once the
previous key's picture has shown. After each key the window's pixels are
grabbed with XGetImage (Xlib through ctypes), every 2 ms or so: first a band
of 16 rows where the new picture differs from the one before, and when that
matches, the whole window, which must equal the expected picture pixel for
pixel. The picture came after the start of the last grab that didn't show it
(an X server busy presenting serves a grab late) and before the end of the
first that did; the delay is from the key to the middle of that span, whose
width is printed.

    bench/eye_latency.py [keys]   (default 20; FIVESINE_BIN picks the binary,
                                   default build/fivesine; FIVESINE_SEED
                                   repeats a run's keys)

Prints the median, worst and best delay over the keys. A key whose picture
never shows within 3 s fails the run, and the last grab is saved as a PNG.
"""
import ctypes
import ctypes.util
import os
import sys
import time

import keystream as ks

h = ks.h
WIDTH, HEIGHT = 640, 800
BAND = 16
POLL = 0.002
TIMEOUT = 3.0
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)
Z_PIXMAP = 2


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("funcs", ctypes.c_void_p * 6)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Screen:
    """A connection to the X server, to find the program's window and read its
    pixels. X errors (the window gone, say) are counted, not fatal."""

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetSubImage.restype = ctypes.POINTER(XImage)
        x.XGetSubImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.POINTER(XImage),
                                   ctypes.c_int, ctypes.c_int]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.errors = 0

        def on_error(_display, _event):
            self.errors += 1
            return 0

        self._handler = ERROR_HANDLER(on_error)
        x.XSetErrorHandler(self._handler)
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit("can't open display %s" % display)
        self.root = x.XDefaultRootWindow(self.dpy)
        self.image = None

    def find_window(self, name):
        """The first window, depth first, whose WM_NAME is `name`, or None."""
        x = self.x
        todo = [self.root]
        while todo:
            w = todo.pop()
            title = ctypes.c_char_p()
            if x.XFetchName(self.dpy, w, ctypes.byref(title)) and title.value is not None:
                found = title.value == name.encode()
                x.XFree(title)
                if found:
                    return w
            root, parent = ctypes.c_ulong(), ctypes.c_ulong()
            children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            if x.XQueryTree(self.dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                            ctypes.byref(count)):
                todo.extend(children[i] for i in range(count.value))
                if children:
                    x.XFree(children)
        return None

    def grab(self, window, top, rows):
        """Rows [top, top + rows) of the window as bytes, 32-bit pixels
        0x00RRGGBB little-endian, or None after an X error."""
        errors = self.errors
        if self.image is None:
            image = self.x.XGetImage(self.dpy, window, 0, 0, WIDTH, HEIGHT, ALL_PLANES, Z_PIXMAP)
            self.x.XSync(self.dpy, 0)
            if not image or self.errors != errors:
                return None
            img = image.contents
            if (img.bits_per_pixel, img.bytes_per_line, img.byte_order) != (32, WIDTH * 4, 0):
                raise SystemExit("unexpected image layout: %d bits a pixel, %d bytes a line, byte order %d"
                                 % (img.bits_per_pixel, img.bytes_per_line, img.byte_order))
            self.image = image
        else:
            got = self.x.XGetSubImage(self.dpy, window, 0, top, WIDTH, rows, ALL_PLANES, Z_PIXMAP, self.image, 0, top)
            self.x.XSync(self.dpy, 0)
            if not got or self.errors != errors:
                return None
        return ctypes.string_at(self.image.contents.data + top * WIDTH * 4, rows * WIDTH * 4)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def differing_band(before, after):
    """The top row of the band of BAND rows with the most rows that differ."""
    line = WIDTH * 4
    counts = [int(before[y * line:(y + 1) * line] != after[y * line:(y + 1) * line]) for y in range(HEIGHT)]
    best = max(range(HEIGHT - BAND + 1), key=lambda top: sum(counts[top:top + BAND]))
    if sum(counts[best:best + BAND]) == 0:
        raise SystemExit("two consecutive pictures are the same")
    return best


def save(rows_bytes, path):
    rows = [[int.from_bytes(rows_bytes[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 4], "little") & 0xFFFFFF
             for x in range(WIDTH)] for y in range(len(rows_bytes) // (WIDTH * 4))]
    h.write_png(path, WIDTH, len(rows), rows)


def wait_for(screen, window, expected, top, run, since, deadline):
    """Polls until the window shows `expected`. Returns (earliest, latest,
    grabs, last grab): the picture came after `earliest` (the start of the
    grab before, or `since`) and by `latest` (the end of the band grab that
    showed it), or None for both when it didn't come by `deadline`."""
    line = WIDTH * 4
    band = expected[top * line:(top + BAND) * line]
    grabs, last, earliest = 0, None, since
    while True:
        started = time.monotonic()
        got = screen.grab(window, top, BAND)
        ended = time.monotonic()
        grabs += 1
        if got == band:
            last = screen.grab(window, 0, HEIGHT)
            if last == expected:
                return earliest, ended, grabs, last
        if started > deadline:
            return None, None, grabs, last if last is not None else screen.grab(window, 0, HEIGHT)
        earliest = max(started, since)
        run.read_for(POLL)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    seed, rng = ks.seeded_rng()
    keys = ks.note_keys(count, rng)
    began = time.process_time()
    start_picture = h.picture_bytes(h.picture())
    second_voice = h.note_frequency(ks.SECOND_VOICE_NOTE)
    pictures = {n: h.picture_bytes(h.picture(h.note_frequency(n), second_voice)) for n in
                {ks.NOTES[k] for k in keys}}
    expected = [pictures[ks.NOTES[k]] for k in keys]
    bands = [differing_band(before, after) for before, after in zip([start_picture] + expected, expected)]
    print("pictures worked out in %.1f s of CPU" % (time.process_time() - began))

    x, home = h.Xvfb(), h.Home()
    delays, grabs, spans = [], 0, []
    machine = ks.cpu_times()
    try:
        with h.start_playing(home, b"4", b"1", display=x.display) as run:
            screen = Screen(x.display)
            try:
                deadline = time.monotonic() + 10
                window = None
                while window is None:
                    if time.monotonic() > deadline:
                        raise SystemExit("no window named fivesine within 10 s")
                    window = screen.find_window("fivesine")
                    run.read_for(0.05)
                now = time.monotonic()
                shown, _, _, last = wait_for(screen, window, start_picture, bands[0], run, now, now + 10)
                if shown is None:
                    save(last or b"", "eye_latency-start.png")
                    raise SystemExit("the window never showed the start picture; what it showed is in "
                                     "eye_latency-start.png")
                previous = time.monotonic()
                for i, key in enumerate(keys):
                    run.read_for(previous + rng.uniform(0.3, 0.9) - time.monotonic())
                    moment = time.monotonic()
                    run.send(key)
                    earliest, latest, n, last = wait_for(screen, window, expected[i], bands[i], run, moment,
                                                         moment + TIMEOUT)
                    if earliest is None:
                        save(last or b"", "eye_latency-fail.png")
                        raise SystemExit("key %d (%r): the window did not show its picture within %.0f s; the last "
                                         "grab is in eye_latency-fail.png (seed %d, %d X errors)"
                                         % (i, key, TIMEOUT, seed, screen.errors))
                    delays.append((earliest + latest) / 2 - moment)
                    grabs += n
                    spans.append(latest - earliest)
                    previous = moment
            finally:
                screen.close()
            h.terminate(run)
    finally:
        x.stop()
        home.cleanup()
    median, worst, best = ks.ms_summary(delays)
    print("key to eye over %d keys: median %.1f ms, worst %.1f ms, best %.1f ms" % (len(delays), median, worst, best))
    print("  each figure is the middle of the span the picture came in, %.1f ms wide on average, %.1f ms at most "
          "(%d band grabs); %.0f%% of the machine's CPU time stolen by the hypervisor during the run; seed %d"
          % (1000 * sum(spans) / len(spans), 1000 * max(spans), grabs, ks.steal_since(machine), seed))
    if os.environ.get("FIVESINE_VERBOSE"):
        print("  delays (ms): %s" % " ".join("%.0f" % (1000 * d) for d in delays))


if __name__ == "__main__":
    main()
