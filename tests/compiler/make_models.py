#!/usr/bin/python3
"""Writes the ONNX models the compiled-program tests build once per build:

    conformance_11.onnx, conformance_13.onnx   every small case of test_lowering (and a few of the
                                               memory plan's own) side by side in one graph per
                                               opset, names prefixed with the case's
    resnet18.onnx, regnet_x_400mf.onnx, mnasnet0_5.onnx   (with --zoo) torchvision, fixed seeds

    make_models.py --out DIR [--zoo]
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper as h

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))

from onnx_cases import model, rand  # noqa: E402

ZOO = ("resnet18", "regnet_x_400mf", "mnasnet0_5")
ZOO_SIZE = 48
R = np.random.default_rng(11)
N = h.make_node


def plan_cases():
    """Graphs where releasing an output after its last use would go wrong if it were released
    too early: a view read after its source's own last use, with a buffer of the same size
    allocated in between (which would take the freed one)."""
    return [
        ("view_outlives_its_source",
         model([N("Relu", ["x"], ["r"]), N("Reshape", ["r", "s"], ["v"]), N("Transpose", ["x"], ["t"], perm=[0, 2, 1]),
                N("Relu", ["t"], ["t2"]), N("Reshape", ["t2", "s"], ["tv"]), N("Add", ["v", "tv"], ["y"])],
               {"x": (2, 3, 3)}, [("y", (6, 3))], {"s": np.array([6, 3], np.int64)}), None),
        ("view_of_a_view_and_a_kept_output",
         model([N("Relu", ["x"], ["r"]), N("Flatten", ["r"], ["f"], axis=1), N("Reshape", ["f", "s"], ["v"]),
                N("Transpose", ["x"], ["t"], perm=[1, 0, 2]), N("Add", ["v", "t"], ["y"])],
               {"x": (3, 3, 4)}, ["r", ("y", (3, 3, 4))], {"s": np.array([3, 3, 4], np.int64)}), None),
    ]


def cases():
    import test_lowering
    return list(test_lowering.CASES) + plan_cases()


def opset_of(m):
    return next(i.version for i in m.opset_import if i.domain in ("", "ai.onnx"))


def merge(group, opset):
    """One model holding every case of the group, each name behind "CASE." (so the output files
    are CASE.y.out)."""
    nodes, inputs, outputs, inits = [], [], [], []
    for case, m, _ in group:
        g = m.graph
        p = case + "."

        def ren(n):
            return p + n if n else n
        for n in g.node:
            new = onnx.NodeProto()
            new.CopyFrom(n)
            new.name = p + (n.name or n.output[0])
            del new.input[:]
            new.input.extend(ren(i) for i in n.input)
            del new.output[:]
            new.output.extend(ren(o) for o in n.output)
            nodes.append(new)
        for vi in g.input:
            new = onnx.ValueInfoProto()
            new.CopyFrom(vi)
            new.name = p + vi.name
            inputs.append(new)
        for vi in g.output:
            new = onnx.ValueInfoProto()
            new.CopyFrom(vi)
            new.name = p + vi.name
            outputs.append(new)
        for t in g.initializer:
            new = onnx.TensorProto()
            new.CopyFrom(t)
            new.name = p + t.name
            inits.append(new)
    graph = h.make_graph(nodes, "conformance_%d" % opset, inputs, outputs, inits)
    m = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)], ir_version=8)
    onnx.checker.check_model(m)
    return m


def conformance():
    by_opset = {}
    for c in cases():
        by_opset.setdefault(opset_of(c[1]), []).append(c)
    return {op: merge(group, op) for op, group in sorted(by_opset.items())}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--zoo", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.zoo:
        from vexa_compile import zoo
        for name in ZOO:
            zoo.export(name, os.path.join(args.out, name + ".onnx"), ZOO_SIZE)
        return 0
    for opset, m in conformance().items():
        onnx.save(m, os.path.join(args.out, "conformance_%d.onnx" % opset))
    return 0


if __name__ == "__main__":
    sys.exit(main())
