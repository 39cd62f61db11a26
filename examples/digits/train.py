#!/usr/bin/python3
"""Trains a small CNN on the handwritten digits bundled with scikit-learn (8 x 8, 10 classes)
and exports it as digits.onnx, with labels.txt and the held-out images in heldout.npz.

Deterministic: a fixed seed, one thread, a fixed held-out split. Takes a few seconds.

    examples/digits/train.py [--out DIR]
"""

import argparse
import io
import os
import sys

import numpy as np
import torch
from sklearn.datasets import load_digits
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import cli  # noqa: E402  the project's writer: atomic, never through a planted link

SEED = 20240521
HELD_OUT = 0.25
EPOCHS = 30


class DigitsNet(nn.Module):
    """Conv-BN-ReLU, max pooling, Conv-BN-ReLU, global pooling, a dense classifier and Softmax:
    every piece is a library operator or lowers to one."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(1, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
            nn.MaxPool2d(2),
            nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
            nn.MaxPool2d(2))
        self.classifier = nn.Sequential(nn.Flatten(), nn.Dropout(0.2), nn.Linear(32 * 2 * 2, 10))

    def forward(self, x):
        return torch.softmax(self.classifier(self.features(x)), dim=1)


def split():
    """Images scaled to [0, 1] in (N, 1, 8, 8) and labels, split by a fixed permutation."""
    digits = load_digits()
    x = (digits.images / 16.0).astype(np.float32)[:, None]
    y = digits.target.astype(np.int64)
    order = np.random.default_rng(SEED).permutation(len(y))
    cut = int(len(y) * (1 - HELD_OUT))
    return x[order[:cut]], y[order[:cut]], x[order[cut:]], y[order[cut:]]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    args = ap.parse_args()
    torch.manual_seed(SEED)
    torch.set_num_threads(1)
    xtr, ytr, xte, yte = split()
    net = DigitsNet()
    opt = torch.optim.Adam(net.parameters(), lr=3e-3)
    loss_fn = nn.NLLLoss()
    xt, yt = torch.from_numpy(xtr), torch.from_numpy(ytr)
    gen = torch.Generator().manual_seed(SEED)
    for _ in range(EPOCHS):
        net.train()
        for idx in torch.randperm(len(yt), generator=gen).split(64):
            opt.zero_grad()
            loss = loss_fn(torch.log(net(xt[idx]) + 1e-9), yt[idx])
            loss.backward()
            opt.step()
    net.eval()
    with torch.no_grad():
        pred = net(torch.from_numpy(xte)).argmax(dim=1).numpy()
    accuracy = float((pred == yte).mean())
    print("held-out accuracy: %.4f (%d of %d images)" % (accuracy, int((pred == yte).sum()), len(yte)))

    os.makedirs(args.out, exist_ok=True)
    model = io.BytesIO()
    torch.onnx.export(net, torch.zeros(1, 1, 8, 8), model, input_names=["image"], output_names=["probs"],
                      opset_version=13, do_constant_folding=True)
    cli.write_file(os.path.join(args.out, "digits.onnx"), model.getvalue())
    cli.write_file(os.path.join(args.out, "labels.txt"), "".join("%d\n" % k for k in range(10)).encode())
    heldout = io.BytesIO()
    np.savez_compressed(heldout, images=xte, labels=yte, torch_classes=pred.astype(np.int64))
    cli.write_file(os.path.join(args.out, "heldout.npz"), heldout.getvalue())

if __name__ == "__main__":
    cli.run(main)
