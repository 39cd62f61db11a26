#!/usr/bin/python3
"""Writes deterministic untrained weights for the velmora network.

They are for trying the pipeline, not for classifying anything. Each layer is
scaled so that activations keep a steady size through the network on an
image-like input in [-1, 1], and the five probabilities come out neither
uniform nor one-hot:

  first convolution   He-normal sqrt(2 / fan_in), divided by the sample's RMS
  other stem conv     He-normal sqrt(2 / fan_in)
  depthwise 3x3       sqrt(1 / 9)
  pointwise           sqrt(2 / C) when a Relu follows, else sqrt(1 / C);
                      times 0.5 before a max pool, times 1/sqrt(8) at the end
                      of a middle block
  strided shortcut    sqrt(1 / C) / sqrt(2)
  conv biases         N(0, 0.05^2)
  dense               weights std 1/12, bias N(0, 0.25^2)

    make_weights.py [--seed N] -o weights.bin
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

if __name__ == "__main__":
    cli.catch_signals()  # before the slow imports below

import numpy as np  # noqa: E402
import make_sample  # noqa: E402
import network as net  # noqa: E402

DEFAULT_SEED = 20240611


def consumers():
    users = {}
    for n in net.NODES:
        for i in n.inputs:
            users.setdefault(i, []).append(n)
    return users


def weight_std(node, users, input_rms):
    """Standard deviation of the weights of one weighted Conv node."""
    c = net.CONSTANT_BY_NAME[node.inputs[1]]
    fan_in = int(np.prod(c.shape[1:]))
    if node.inputs[2] is None:                      # depthwise
        return math.sqrt(1.0 / fan_in)
    if node.name == "block1_conv1":
        return math.sqrt(2.0 / fan_in) / input_rms
    if node.name == "block1_conv2":
        return math.sqrt(2.0 / fan_in)
    attrs = {k: v for k, _, v in node.attrs}
    if attrs["strides"] == (2, 2):                  # strided shortcut
        return math.sqrt(1.0 / fan_in) / math.sqrt(2)
    next_ops = [u.op for u in users[node.name]]
    if next_ops == ["Relu"]:
        return math.sqrt(2.0 / fan_in)
    std = math.sqrt(1.0 / fan_in)
    if next_ops == ["MaxPool"]:
        return std * 0.5
    assert next_ops == ["Add"], node.name           # last pointwise of a middle block
    return std / math.sqrt(8)


def make(seed=DEFAULT_SEED):
    rng = np.random.Generator(np.random.PCG64(seed))
    users = consumers()
    input_rms = float(np.sqrt(np.mean(np.square(make_sample.image(1).astype(np.float64)))))
    owner = {}
    for n in net.NODES:
        for i in n.inputs[1:]:
            if i is not None:
                owner[i] = n
    arrays = {}
    for c in net.CONSTANTS:                          # draws in creation order
        if c.name == net.RESHAPE_START:
            arrays[c.name] = np.array(net.RESHAPE_START_VALUE, dtype=np.int64)
            continue
        if c.name == "dense_kernel_0":
            std = 1.0 / 12
        elif c.name == "dense_bias_0":
            std = 0.25
        elif c.name.endswith("_B_new"):
            std = 0.05
        else:
            std = weight_std(owner[c.name], users, input_rms)
        arrays[c.name] = rng.normal(0.0, std, size=c.shape).astype(np.float32)
    return arrays


def main():
    ap = cli.ArgumentParser(prog="make_weights.py", description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED)
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    net.write_weights(args.output, make(args.seed))
    return 0


if __name__ == "__main__":
    cli.run(main)
