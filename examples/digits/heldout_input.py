#!/usr/bin/python3
"""Writes one held-out digit, as a data file for the compiled digits program or as a photo.

    examples/digits/heldout_input.py INDEX -o image.txt
    examples/digits/heldout_input.py INDEX --png digit.png

-o: the 64 values of the (1, 1, 8, 8) input in row-major order, in the text format the program
reads. --png: the digit as dark ink on light paper, 32 x 32 grey, for velmora-prep --model.
The digit it shows is printed on standard output.
"""
import argparse
import os
import struct
import sys
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import cli  # noqa: E402  the project's writer: atomic, never through a planted link


def png_bytes(image):
    """An 8-bit grey PNG of `image` (values 0-255, rows first)."""
    h, w = image.shape
    raw = b"".join(b"\0" + image[y].astype(np.uint8).tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("index", type=int, help="which of the 450 held-out images (0-449)")
    out = ap.add_mutually_exclusive_group(required=True)
    out.add_argument("-o", "--output", help="the data file to write")
    out.add_argument("--png", help="the photo to write")
    args = ap.parse_args()
    data = np.load(os.path.join(HERE, "heldout.npz"))
    images, labels = data["images"], data["labels"]
    if not 0 <= args.index < len(images):
        print("Error: index %d is outside 0-%d." % (args.index, len(images) - 1), file=sys.stderr)
        return 2
    image = images[args.index].reshape(8, 8)
    if args.output:
        values = " ".join("%.9g" % v for v in image.ravel())
        cli.write_file(args.output, (values + "\n").encode())
    else:
        # Ink 1 is black, 0 white paper; each value becomes a 4 x 4 block.
        paper = np.rint(255 * (1 - image)).clip(0, 255)
        cli.write_file(args.png, png_bytes(np.kron(paper, np.ones((4, 4)))))
    print("held-out image %d shows a %d" % (args.index, labels[args.index]))
    return 0


if __name__ == "__main__":
    cli.run(main)
