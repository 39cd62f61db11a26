#!/usr/bin/python3
"""Exports real architectures from torchvision as ONNX, with fixed-seed random weights (the
pretrained ones cannot be downloaded), for the compiler's tests and benchmarks.

    zoo.py [--size 64] [--out DIR] [NAME...]      (default: every model)

resnet18, regnet_x_400mf (grouped 3 x 3 convolutions) and mnasnet0_5 (a ReduceMean head)
compile; squeezenet1_0 joins branches with Concat and is refused.
"""

import argparse
import os
import sys

MODELS = ("resnet18", "regnet_x_400mf", "mnasnet0_5", "squeezenet1_0")
SEED = 1234


def build(name):
    import torch
    import torchvision

    torch.manual_seed(SEED)
    net = getattr(torchvision.models, name)(weights=None)
    # Random running statistics and affine terms, so the normalisations are not identities.
    gen = torch.Generator().manual_seed(SEED)
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                c = m.num_features
                m.running_mean.copy_(torch.randn(c, generator=gen) * 0.1)
                m.running_var.copy_(torch.rand(c, generator=gen) + 0.5)
                m.weight.copy_(torch.rand(c, generator=gen) + 0.5)
                m.bias.copy_(torch.randn(c, generator=gen) * 0.1)
    return net.eval()


def export(name, path, size=64):
    """Writes model name to path for input (1, 3, size, size); returns path."""
    import torch

    torch.set_num_threads(1)
    net = build(name)
    torch.onnx.export(net, torch.zeros(1, 3, size, size), path, input_names=["image"],
                      output_names=["logits"], opset_version=13, do_constant_folding=True)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=64, help="input height and width (default 64)")
    ap.add_argument("--out", default=".", help="directory for NAME.onnx")
    ap.add_argument("names", nargs="*", metavar="NAME", help="any of %s" % ", ".join(MODELS))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name in args.names or MODELS:
        if name not in MODELS:
            ap.error("unknown model %s (models: %s)" % (name, ", ".join(MODELS)))
        print(export(name, os.path.join(args.out, name + ".onnx"), args.size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
