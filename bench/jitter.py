#!/usr/bin/env python3
"""How late this machine wakes a thread that sleeps until a moment, as the
stream thread does before each slice: a bare loop that sleeps until every
5.8 ms step (a slice of 256 frames) for a while, nothing else running in it.
Prints the median, 99th percentile and worst lateness, and the stretches
when it woke more than 10 ms late. A lead shorter than what this shows
can't keep a device fed here, whatever the program does.

    bench/jitter.py [seconds]      (default 20)
"""
import statistics
import sys
import time

STEP = 256 / 44100.0


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    start = time.monotonic()
    due = start
    late = []
    stalls = []
    while due - start < seconds:
        due += STEP
        left = due - time.monotonic()
        if left > 0:
            time.sleep(left)
        woke = time.monotonic() - due
        late.append(woke)
        if woke > 0.010 and (not stalls or due - start - stalls[-1][0] > 0.1):
            stalls.append((due - start, woke))
    late.sort()
    ms = lambda s: 1000 * s  # noqa: E731
    print("%d wake-ups over %.0f s: late by median %.2f ms, 99%% %.1f ms, worst %.1f ms"
          % (len(late), seconds, ms(statistics.median(late)), ms(late[len(late) * 99 // 100]), ms(late[-1])))
    print("%d stalls over 10 ms (%.1f a second)%s" % (len(stalls), len(stalls) / seconds,
          "".join("\n  at %6.2f s: %.1f ms" % (at, ms(by)) for at, by in stalls[:20])))


if __name__ == "__main__":
    main()
