#!/usr/bin/python3
"""Writes a deterministic image-like input tensor (1, 256, 256, 3) in [-1, 1].

The picture is smooth colour gradients with a few discs and boxes and a little
fixed-seed noise, scaled like a photo for this family of networks
(pixel / 127.5 - 1). The file is in the tensor text format: one line, values
formatted like C's %g, separated by single spaces.

    make_sample.py [--variant N] -o FILE
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

if __name__ == "__main__":
    cli.catch_signals()  # before the slow imports below

import numpy as np  # noqa: E402
import network as net  # noqa: E402


def image(variant=1):
    """The sample as float32 values, exactly as they read back from the file."""
    rng = np.random.Generator(np.random.PCG64(1000 + variant))
    _, h, w, _ = net.INPUT_SHAPE
    y, x = np.mgrid[0:h, 0:w] / np.array([h - 1, w - 1]).reshape(2, 1, 1)
    phase = rng.uniform(0, 2 * np.pi, size=3)
    freq = rng.uniform(0.5, 2.0, size=(3, 2))
    img = np.empty((h, w, 3))
    for c in range(3):
        img[..., c] = 0.45 * np.sin(2 * np.pi * (freq[c, 0] * x + freq[c, 1] * y) + phase[c])
    for _ in range(4):  # discs with soft edges
        cy, cx = rng.uniform(0.15, 0.85, size=2)
        r = rng.uniform(0.06, 0.2)
        colour = rng.uniform(-0.9, 0.9, size=3)
        edge = 1 / (1 + np.exp((np.hypot(y - cy, x - cx) - r) * 60))
        img = img * (1 - edge[..., None]) + colour * edge[..., None]
    for _ in range(2):  # boxes
        y0, x0 = rng.uniform(0.05, 0.7, size=2)
        y1, x1 = y0 + rng.uniform(0.1, 0.3), x0 + rng.uniform(0.1, 0.3)
        inside = (y >= y0) & (y <= y1) & (x >= x0) & (x <= x1)
        img[inside] = 0.5 * img[inside] + 0.5 * rng.uniform(-1, 1, size=3)
    img += rng.normal(0, 0.03, size=img.shape)
    img = np.clip(img, -1, 1).reshape(net.INPUT_SHAPE).astype(np.float32)
    return np.array([float("%g" % v) for v in img.ravel()], dtype=np.float32).reshape(img.shape)


def to_text(values):
    return " ".join("%g" % float(v) for v in np.asarray(values).ravel())


def main():
    ap = cli.ArgumentParser(prog="make_sample.py", description=__doc__.splitlines()[0])
    ap.add_argument("--variant", type=int, default=1)
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    net.atomic_write(args.output, to_text(image(args.variant)).encode())
    return 0


if __name__ == "__main__":
    cli.run(main)
