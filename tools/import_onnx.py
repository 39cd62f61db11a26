#!/usr/bin/python3
"""Takes the weights of a trained ONNX model of the velmora network.

A weights file given in place of the model is checked and copied.

The model's initializers must include all 117 constants with their element
types and shapes, and its nodes must be the 132 nodes of the network (names,
operators, attributes, operands); every weight must be a finite number. Any mismatch is reported in one error and
nothing is written; otherwise the weights file is written (atomically).

    import_onnx.py MODEL.onnx|weights.bin -o weights.bin
"""

import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

if __name__ == "__main__":
    cli.catch_signals()  # before the slow imports below

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import helper, numpy_helper  # noqa: E402
import network as net  # noqa: E402

ONNX_DTYPE = {net.FLOAT: onnx.TensorProto.FLOAT, net.INT64: onnx.TensorProto.INT64}


def dtype_name(code):
    return onnx.TensorProto.DataType.Name(code).lower()


def shape_text(shape):
    return "(" + ", ".join(str(d) for d in shape) + ")"


def non_finite(name, array):
    """The problem with an array holding NaN or infinite values, or None."""
    if array.dtype.kind != "f":
        return None
    nan = int(np.count_nonzero(np.isnan(array)))
    inf = int(np.count_nonzero(np.isinf(array)))
    if not nan and not inf:
        return None
    return "initializer %s: %d of %d values are not finite (%d NaN, %d infinite)" % (
        name, nan + inf, array.size, nan, inf)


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
            problems.append("initializer %s: unreadable data (%s)" % (c.name, cli.one_line(e)))
            continue
        bad = non_finite(c.name, arrays[c.name])
        if bad:
            problems.append(bad)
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
    """(arrays, problems) for one ONNX file, or for a weights file (checked as it is).

    A file that cannot be read, or not as a model, raises cli.Failure."""
    try:
        with open(path, "rb") as f:
            is_weights = f.read(len(net.MAGIC)) == net.MAGIC
        arrays = net.read_weights(path) if is_weights else None
    except OSError as e:
        raise cli.Failure("cannot read %s (%s)" % (path, e.strerror))
    except ValueError as e:
        raise cli.Failure(str(e))
    if is_weights:
        problems = [non_finite(c.name, arrays[c.name]) for c in net.CONSTANTS]
        return arrays, [p for p in problems if p]
    try:
        with warnings.catch_warnings():  # protobuf's complaint joins the error line instead
            warnings.simplefilter("ignore")
            model = onnx.load(path)
    except MemoryError:
        raise
    except Exception as e:
        raise cli.Failure("cannot read %s as an ONNX model (%s)" % (path, cli.one_line(e)))
    arrays, problems = check_initializers(model.graph)
    diff = first_node_difference(model.graph)
    if diff:
        problems.append("different network: " + diff)
    if not problems and arrays[net.RESHAPE_START].tolist() != list(net.RESHAPE_START_VALUE):
        problems.append("initializer %s holds %s, expected %s" % (
            net.RESHAPE_START, arrays[net.RESHAPE_START].tolist(), list(net.RESHAPE_START_VALUE)))
    return arrays, problems


def main():
    ap = cli.ArgumentParser(prog="import_onnx.py", description=__doc__.splitlines()[0])
    ap.add_argument("model")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    arrays, problems = convert(args.model)
    if problems:
        print("Error: %s does not fit the velmora network; no weights written:\n%s"
              % (args.model, "".join("  - %s\n" % p for p in problems)), end="", file=sys.stderr)
        return 1
    written = net.write_weights(args.output, arrays)
    cli.report_written(args.output, written)
    return 0


if __name__ == "__main__":
    cli.run(main)
