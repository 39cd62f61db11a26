#!/usr/bin/python3
"""Takes the weights of a trained ONNX model of the velmora network.

A weights file given in place of the model is checked and copied.

The model's initializers must include all 117 constants with their element
types and shapes, and its nodes must be the 132 nodes of the network (names,
operators, attributes, operands). Any mismatch is reported in one error and
nothing is written; otherwise the weights file is written (atomically).

    import_onnx.py MODEL.onnx|weights.bin -o weights.bin
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network as net  # noqa: E402

ONNX_DTYPE = {net.FLOAT: onnx.TensorProto.FLOAT, net.INT64: onnx.TensorProto.INT64}


def dtype_name(code):
    return onnx.TensorProto.DataType.Name(code).lower()


def shape_text(shape):
    return "(" + ", ".join(str(d) for d in shape) + ")"


def check_initializers(graph):
    """(arrays, problems): the constants found and every mismatch."""
    found = {}
    for t in graph.initializer:
        found.setdefault(t.name, t)
    arrays, problems = {}, []
    for c in net.CONSTANTS:
        t = found.get(c.name)
        if t is None:
            problems.append("initializer %s is missing" % c.name)
            continue
        issues = []
        if t.data_type != ONNX_DTYPE[c.dtype]:
            issues.append("element type %s, expected %s"
                          % (dtype_name(t.data_type), dtype_name(ONNX_DTYPE[c.dtype])))
        if tuple(t.dims) != c.shape:
            issues.append("shape %s, expected %s" % (shape_text(t.dims), shape_text(c.shape)))
        if issues:
            problems.append("initializer %s: %s" % (c.name, ", ".join(issues)))
            continue
        try:
            arrays[c.name] = numpy_helper.to_array(t).astype(net.DTYPES[c.dtype])
        except Exception as e:  # malformed tensor data
            problems.append("initializer %s: unreadable data (%s)" % (c.name, e))
    return arrays, problems


def attr_value(a):
    v = helper.get_attribute_value(a)
    if isinstance(v, bytes):
        return v.decode()
    if isinstance(v, list):
        return tuple(v)
    return v


def first_node_difference(graph):
    """The first way the model's nodes differ from the network, or None."""
    producer = {}
    for node in graph.node:
        for o in node.output:
            producer[o] = node.name
    inputs = {i.name for i in graph.input}
    if net.INPUT_NAME not in inputs:
        return "the model has no input %s" % net.INPUT_NAME
    by_name = {}
    for node in graph.node:
        if node.name in by_name:
            return "node name %s is used twice" % node.name
        by_name[node.name] = node

    def operand(name):
        if name in producer:
            return producer[name]
        return name  # the graph input or an initializer: named as itself

    for n in net.NODES:
        where = "node %d (%s)" % (n.pos, n.name)
        node = by_name.get(n.name)
        if node is None:
            return "%s is missing" % where
        if node.op_type != n.op or node.domain not in ("", "ai.onnx"):
            return "%s is %s, expected %s" % (where, node.op_type, n.op)
        got = [operand(i) for i in node.input]
        while got and got[-1] == "":
            got.pop()
        want = [i for i in n.inputs if i is not None]
        if got != want:
            return "%s has operands %s, expected %s" % (where, ", ".join(got) or "none",
                                                          ", ".join(want))
        attrs = {a.name: attr_value(a) for a in node.attribute}
        expected = {k: v for k, _, v in n.attrs}
        for k, v in expected.items():
            if k not in attrs:
                return "%s lacks attribute %s" % (where, k)
            if attrs[k] != v:
                return "%s has %s = %s, expected %s" % (where, k, attrs[k], v)
        extra = sorted(set(attrs) - set(expected))
        if extra:
            return "%s has the extra attribute %s" % (where, extra[0])
    known = set(net.NODE_BY_NAME)
    for node in graph.node:
        if node.name not in known:
            return "node %s (%s) is not part of the network" % (node.name or "<unnamed>",
                                                                 node.op_type)
    outputs = [operand(o.name) for o in graph.output]
    if outputs != [net.OUTPUT_NODE]:
        return "the model's output is %s, expected %s" % (", ".join(outputs) or "none",
                                                         net.OUTPUT_NODE)
    return None


def convert(path):
    """(arrays, problems) for one ONNX file, or for a weights file (checked as it is)."""
    try:
        with open(path, "rb") as f:
            is_weights = f.read(len(net.MAGIC)) == net.MAGIC
    except OSError as e:
        return None, ["cannot read %s (%s)" % (path, e.strerror)]
    if is_weights:
        try:
            return net.read_weights(path), []
        except ValueError as e:
            return None, [str(e)]
    try:
        model = onnx.load(path)
    except Exception as e:
        return None, ["cannot read %s as an ONNX model (%s)" % (path, e)]
    arrays, problems = check_initializers(model.graph)
    diff = first_node_difference(model.graph)
    if diff:
        problems.append("different network: " + diff)
    if not problems and arrays[net.RESHAPE_START].tolist() != list(net.RESHAPE_START_VALUE):
        problems.append("initializer %s holds %s, expected %s" % (
            net.RESHAPE_START, arrays[net.RESHAPE_START].tolist(), list(net.RESHAPE_START_VALUE)))
    return arrays, problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("model")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    arrays, problems = convert(args.model)
    if problems:
        print("Error: %s does not fit the velmora network; no weights written:\n%s"
              % (args.model, "".join("  - %s\n" % p for p in problems)), end="", file=sys.stderr)
        return 1
    net.write_weights(args.output, arrays)
    print("wrote %s from %s" % (args.output, args.model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
