#!/usr/bin/env python3
"""Checks that the rounded figures the README and the manual page quote agree
with docs/performance.md, the file `make report` writes.

Each quote below is a phrase of a document with the figure's place marked
{}, and the id of the row of docs/performance.md it rounds. A quote agrees
when the value rounds to it at the quote's precision, or is within a fifth
of it either way: "about 9 ms" stands for 7.5 to 11.25 ms, "about 0.3%" for
0.25% to 0.375%. A phrase that says "under {}" agrees with any value below
the figure: for what varies by more than a fifth from run to run. A phrase that is no longer in its document fails
too, so that a figure can't drift out of the check by being reworded; a
measured value that moved too far fails until the document says it anew.

    tools/check_figures.py [root]   (the repository's root; default this
                                     file's parent's parent)

Prints each quote with its value; exits 1 on any that disagrees or is
missing.
"""
import os
import re
import sys

# (document, phrase with {} for the figure, the figure's id in
# docs/performance.md). In the manual page a phrase sits on one source line.
QUOTES = [
    ("README.md", "a key is heard about {} ms later", "native.median"),
    ("docs/fivesine.1", "a key then reaches the sink in about {} ms", "native.median"),
    ("docs/fivesine.1", "at a quantum forced to 1024 frames, in about {} ms", "native1024.median"),
    ("docs/fivesine.1", "through PipeWire's plugin about {} ms", "pwalsa.median"),
    ("docs/fivesine.1", "through PulseAudio about {} ms", "pulse.median"),
    ("docs/fivesine.1", "into ALSA's file plugin under {} ms", "file.median"),
    ("docs/fivesine.1", "the window shows a key, at the median, under {} ms after it", "eye.median"),
    ("docs/fivesine.1", "natively to a PipeWire sink under {}% of one core", "cpu.native"),
    ("docs/fivesine.1", "with NoSound under {}%", "cpu.nosound"),
]

ROW = re.compile(r"^\| `([^`]+)` \|[^|]*\| (-?[0-9.]+) [^|]*\|")


def measured(path):
    """{id: value} from the figures' table of docs/performance.md."""
    values = {}
    with open(path) as f:
        for line in f:
            m = ROW.match(line)
            if m:
                values[m.group(1)] = float(m.group(2))
    return values


def agrees(quoted, value):
    """Whether `quoted`, a number as the document writes it, agrees with
    `value`."""
    decimals = len(quoted.partition(".")[2])
    return round(value, decimals) == float(quoted) or abs(float(quoted) - value) <= abs(value) / 5


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    values = measured(os.path.join(root, "docs", "performance.md"))
    failures = 0
    texts = {}
    for document, phrase, ident in QUOTES:
        if document not in texts:
            with open(os.path.join(root, document)) as f:
                texts[document] = f.read()
        pattern = re.escape(phrase).replace(r"\{\}", r"([0-9]+(?:\.[0-9]+)?)")
        m = re.search(pattern, texts[document])
        if not m:
            print("%s: no longer says %r" % (document, phrase))
            failures += 1
            continue
        if ident not in values:
            print("docs/performance.md has no figure %s, which %s quotes" % (ident, document))
            failures += 1
            continue
        ok = values[ident] < float(m.group(1)) if "under {}" in phrase else agrees(m.group(1), values[ident])
        print("%s %s: %r quotes %s = %g: %s" % ("ok  " if ok else "FAIL", document, phrase.replace("{}", m.group(1)),
                                                ident, values[ident], "agrees" if ok else "disagrees"))
        failures += not ok
    if failures:
        print("%d quote(s) disagree with docs/performance.md or are missing: say the new figure where it is quoted, "
              "or change the quote here with its document" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
