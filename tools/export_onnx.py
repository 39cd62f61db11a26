#!/usr/bin/python3
"""Writes the velmora network with the weights of a weights file as an ONNX model.

Every node keeps its name, operator and attributes, and its output tensor is
named after the node; the input is "input_2" (1, 256, 256, 3) float and the
output the Softmax node's tensor (1, 5). Any ONNX engine then runs exactly the
network the executable runs.

    export_onnx.py weights.bin -o model.onnx
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402

if __name__ == "__main__":
    cli.catch_signals()  # before the slow imports below

import onnx  # noqa: E402
from onnx import TensorProto, checker, helper, numpy_helper  # noqa: E402
import network as net  # noqa: E402

OPSET = 13


def attribute(name, kind, value):
    if kind == "ints":
        return helper.make_attribute(name, list(value))
    return helper.make_attribute(name, value)


def build(arrays):
    nodes = []
    for n in net.NODES:
        inputs = [i for i in n.inputs if i is not None]
        node = helper.make_node(n.op, inputs, [n.name], name=n.name)
        node.attribute.extend(attribute(*a) for a in n.attrs)
        nodes.append(node)
    inits = [numpy_helper.from_array(arrays[c.name], c.name) for c in net.CONSTANTS]
    graph = helper.make_graph(
        nodes, "velmora",
        [helper.make_tensor_value_info(net.INPUT_NAME, TensorProto.FLOAT, list(net.INPUT_SHAPE))],
        [helper.make_tensor_value_info(net.OUTPUT_NODE, TensorProto.FLOAT,
                                       list(net.NODES[-1].shape))],
        initializer=inits)
    model = helper.make_model(graph, producer_name="vexa",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7  # the lowest IR with opset 13, for the widest choice of engines
    checker.check_model(model)
    return model


def main():
    ap = cli.ArgumentParser(prog="export_onnx.py", description=__doc__.splitlines()[0])
    ap.add_argument("weights")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    try:
        arrays = net.read_weights(args.weights)
    except OSError as e:
        raise cli.Failure("cannot read %s (%s)" % (args.weights, e.strerror))
    except ValueError as e:
        raise cli.Failure(str(e))
    written = net.atomic_write(args.output, build(arrays).SerializeToString())
    cli.report_written(args.output, written)
    return 0


if __name__ == "__main__":
    cli.run(main)
