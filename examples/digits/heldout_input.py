#!/usr/bin/python3
"""Writes one held-out digit as a data file for the compiled digits program.

    examples/digits/heldout_input.py INDEX -o image.txt

The 64 values of the (1, 1, 8, 8) input in row-major order, in the text format the program reads;
the digit it shows is printed on standard output.
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import cli  # noqa: E402  the project's writer: atomic, never through a planted link


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("index", type=int, help="which of the 450 held-out images (0-449)")
    ap.add_argument("-o", "--output", required=True, help="the data file to write")
    args = ap.parse_args()
    data = np.load(os.path.join(HERE, "heldout.npz"))
    images, labels = data["images"], data["labels"]
    if not 0 <= args.index < len(images):
        print("Error: index %d is outside 0-%d." % (args.index, len(images) - 1), file=sys.stderr)
        return 2
    values = " ".join("%.9g" % v for v in images[args.index].ravel())
    cli.write_file(args.output, (values + "\n").encode())
    print("held-out image %d shows a %d" % (args.index, labels[args.index]))
    return 0


if __name__ == "__main__":
    cli.run(main)
