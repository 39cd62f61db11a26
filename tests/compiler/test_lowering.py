#!/usr/bin/python3
"""The compiler's front end against ONNX Runtime: every operator and every lowering on small
generated graphs, lowered and run through the numpy evaluator of the library's semantics."""

import os
import sys
import unittest

import numpy as np
from onnx import helper as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vexa_compile as vc  # noqa: E402
from vexa_compile import evaluate, ort, passes  # noqa: E402
from onnx_cases import model, rand  # noqa: E402

R = np.random.default_rng(7)
N = h.make_node


def conv_case(xshape, wshape, bias=True, **attrs):
    inits = {"W": rand(R, *wshape)}
    ins = ["x", "W"]
    if bias:
        inits["B"] = rand(R, wshape[0])
        ins.append("B")
    return model([N("Conv", ins, ["y"], name="conv", **attrs)], {"x": xshape}, ["y"], inits)


def pool_case(xshape, **attrs):
    return model([N("MaxPool", ["x"], ["y"], name="pool", **attrs)], {"x": xshape}, ["y"])


def one(op, xshape, opset=13, inits=None, extra_inputs=(), **attrs):
    return model([N(op, ["x", *extra_inputs], ["y"], name="n", **attrs)], {"x": xshape}, ["y"],
                 inits or {}, opset=opset)


def gemm(a_shape, b_const=True, c=None, a_const=False, **attrs):
    inputs, inits = {}, {}
    (inits if a_const else inputs)["A"] = a_shape if not a_const else rand(R, *a_shape)
    k, n_ = (a_shape[0] if attrs.get("transA") else a_shape[1]), 5
    b_shape = (n_, k) if attrs.get("transB") else (k, n_)
    (inits if b_const else inputs)["B"] = rand(R, *b_shape) if b_const else b_shape
    names = ["A", "B"]
    if c is not None:
        inits["C"] = rand(R, *c)
        names.append("C")
    return model([N("Gemm", names, ["y"], name="fc", **attrs)], inputs, ["y"], inits)


def bn_params(c, prefix="bn"):
    return {prefix + "_s": rand(R, c), prefix + "_b": rand(R, c), prefix + "_m": rand(R, c),
            prefix + "_v": (np.abs(rand(R, c)) + 0.5).astype(np.float32)}


def bn_node(x, y, prefix="bn", **attrs):
    return N("BatchNormalization", [x, prefix + "_s", prefix + "_b", prefix + "_m", prefix + "_v"], [y],
             name=prefix, **attrs)


def conv_bn(twice=False):
    p = bn_params(4)
    p["W"] = rand(R, 4, 3, 3, 3)
    p["B"] = rand(R, 4)
    nodes = [N("Conv", ["x", "W", "B"], ["c"], name="conv", pads=[1, 1, 1, 1]), bn_node("c", "y", epsilon=1e-3)]
    outs = ["y"]
    if twice:
        nodes.append(N("Relu", ["c"], ["r"], name="relu"))
        outs.append("r")
    return model(nodes, {"x": (1, 3, 6, 5)}, outs, p)


def bn_alone(shape):
    return model([bn_node("x", "y")], {"x": shape}, ["y"], bn_params(shape[1]))


def relu_after_conv(conv_read_again=False, conv_is_output=False):
    """Conv -> Relu; the Conv's output also read by an Add, or itself a graph output."""
    nodes = [N("Conv", ["x", "W", "B"], ["c"], name="conv", pads=[1, 0, 1, 2], strides=[1, 2]),
             N("Relu", ["c"], ["r"], name="relu")]
    outs = ["r"]
    if conv_read_again:
        nodes.append(N("Add", ["c", "r"], ["y"], name="add"))
        outs = ["y"]
    if conv_is_output:
        outs.append("c")
    return model(nodes, {"x": (1, 3, 6, 7)}, outs, {"W": rand(R, 4, 3, 3, 3), "B": rand(R, 4)})


def relu_chain():
    """Convolutions of the shapes the fast kernels take (dense 3 x 3, depthwise 3 x 3, pointwise
    without bias), each followed by a Relu, then a SAME_UPPER pool."""
    # Weights scaled by about 1 / sqrt(taps), so the values stay near 1 down the chain.
    inits = {"W1": rand(R, 16, 8, 3, 3) / 8, "B1": rand(R, 16), "W2": rand(R, 16, 1, 3, 3) / 3, "B2": rand(R, 16),
             "W3": rand(R, 32, 16, 1, 1) / 4}
    nodes = [N("Conv", ["x", "W1", "B1"], ["c1"], name="dense", pads=[1, 1, 1, 1]), N("Relu", ["c1"], ["r1"]),
             N("Conv", ["r1", "W2", "B2"], ["c2"], name="depthwise", group=16, pads=[1, 1, 1, 1]),
             N("Relu", ["c2"], ["r2"]), N("Conv", ["r2", "W3"], ["c3"], name="pointwise"), N("Relu", ["c3"], ["r3"]),
             N("MaxPool", ["r3"], ["y"], name="pool", kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_UPPER")]
    return model(nodes, {"x": (1, 8, 12, 13)}, ["y"], inits)


def relu_after_add(add_read_again=False, add_is_output=False, bias=None):
    """Add -> Relu of two inputs, or (bias) of the input and a constant of that shape broadcast
    over it; the sum also read by another Add, or itself a graph output."""
    inputs, inits = {"x": (1, 3, 4, 5)}, {}
    if bias is None:
        inputs["z"] = (1, 3, 4, 5)
    else:
        inits["z"] = rand(R, *bias)
    nodes = [N("Add", ["x", "z"], ["s"], name="add"), N("Relu", ["s"], ["r"], name="relu")]
    outs = ["r"]
    if add_read_again:
        nodes.append(N("Add", ["s", "r"], ["y"], name="again"))
        outs = ["y"]
    if add_is_output:
        outs.append("s")
    return model(nodes, inputs, outs, inits)


def residual_block():
    """ResNet's basic block: Conv, Relu, Conv, the sum with the block's input, Relu."""
    inits = {"W1": rand(R, 4, 4, 3, 3) / 6, "B1": rand(R, 4), "W2": rand(R, 4, 4, 3, 3) / 6, "B2": rand(R, 4)}
    nodes = [N("Conv", ["x", "W1", "B1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]), N("Relu", ["c1"], ["r1"]),
             N("Conv", ["r1", "W2", "B2"], ["c2"], name="conv2", pads=[1, 1, 1, 1]),
             N("Add", ["c2", "x"], ["s"], name="residual"), N("Relu", ["s"], ["y"], name="out")]
    return model(nodes, {"x": (1, 4, 6, 6)}, ["y"], inits)


def residual_variants(kind):
    """A Conv's output summed with another value, as a residual block sums it: `downsample` sums
    two Convs (the later one takes the earlier one's output), `constant` adds a constant of the
    output's shape (the first operand), `read_again` lets a Relu read the Conv's output too,
    `broadcast` adds a per-channel constant, `later` adds a value computed after the Conv,
    `relu_first` adds a Conv whose own Relu is folded. Only the first two fold."""
    inits = {"W1": rand(R, 4, 4, 3, 3) / 6, "B1": rand(R, 4), "Wd": rand(R, 4, 4, 1, 1) / 2}
    conv = N("Conv", ["x", "W1", "B1"], ["c1"], name="conv1", pads=[1, 1, 1, 1])
    nodes, outs = [conv], ["y"]
    if kind == "downsample":
        nodes += [N("Conv", ["x", "Wd"], ["d"], name="down"), N("Add", ["c1", "d"], ["s"], name="sum"),
                  N("Relu", ["s"], ["y"], name="out")]
    elif kind == "read_again":
        nodes += [N("Relu", ["c1"], ["r"]), N("Add", ["c1", "x"], ["s"], name="sum"),
                  N("Add", ["s", "r"], ["y"], name="again")]
    elif kind == "broadcast":
        inits["b"] = rand(R, 4, 1, 1)
        nodes += [N("Add", ["c1", "b"], ["y"], name="sum")]
    elif kind == "constant":
        inits["b"] = rand(R, 1, 4, 6, 6)
        nodes += [N("Add", ["b", "c1"], ["y"], name="sum")]
    elif kind == "later":
        # The later Conv is read twice, and the earlier one's other operand comes after it.
        nodes += [N("Conv", ["x", "Wd"], ["d"], name="down"), N("Add", ["c1", "d"], ["y"], name="sum"),
                  N("Relu", ["d"], ["r"])]
        outs = ["y", "r"]
    elif kind == "relu_first":
        nodes += [N("Relu", ["c1"], ["r"]), N("Add", ["r", "x"], ["y"], name="sum")]
    return model(nodes, {"x": (1, 4, 6, 6)}, outs, inits)


def softmax(shape, axis, opset):
    return one("Softmax", shape, opset=opset, axis=axis)


# (case, model, ops the lowered graph must hold in order). Inputs are random normal values.
CASES = [
    # Conv: padding, strides, dilations, groups, automatic padding, 1-D.
    ("conv_asymmetric_pads_and_strides", conv_case((1, 3, 7, 6), (4, 3, 3, 3), pads=[1, 0, 2, 1], strides=[2, 1]),
     ["Conv"]),
    ("conv_dilations", conv_case((2, 2, 9, 8), (3, 2, 3, 2), dilations=[2, 3], pads=[2, 1, 0, 3]), ["Conv"]),
    ("conv_groups", conv_case((1, 4, 5, 5), (6, 2, 3, 3), group=2, strides=[2, 2]), ["Conv"]),
    ("conv_depthwise_strided_no_bias", conv_case((1, 5, 8, 7), (5, 1, 3, 3), bias=False, group=5, strides=[2, 2],
                                                 pads=[1, 1, 1, 1]), ["Conv"]),
    ("conv_same_upper_stride_2", conv_case((1, 3, 7, 6), (2, 3, 3, 2), auto_pad="SAME_UPPER", strides=[2, 2]),
     ["Conv"]),
    ("conv_same_lower_odd_padding", conv_case((1, 3, 6, 7), (2, 3, 3, 4), auto_pad="SAME_LOWER", strides=[2, 1]),
     ["Conv"]),
    ("conv_valid", conv_case((1, 2, 6, 6), (2, 2, 3, 3), auto_pad="VALID", strides=[2, 2]), ["Conv"]),
    ("conv_1d", conv_case((2, 3, 9), (4, 3, 3), pads=[2, 1], strides=[2]), ["Conv"]),
    ("conv_1d_same_lower", conv_case((1, 2, 8), (3, 2, 4), auto_pad="SAME_LOWER", strides=[3]), ["Conv"]),
    # Relu after Conv: folded in programs only where the Relu alone reads the Conv (PROGRAM_NODES).
    ("conv_relu", relu_after_conv(), ["Conv", "Relu"]),
    ("conv_relu_conv_read_again", relu_after_conv(conv_read_again=True), ["Conv", "Relu", "Add"]),
    ("conv_relu_conv_is_an_output", relu_after_conv(conv_is_output=True), ["Conv", "Relu"]),
    ("conv_relu_chain", relu_chain(), ["Conv", "Relu", "Conv", "Relu", "Conv", "Relu", "MaxPool"]),
    # Relu after Add: folded the same way, broadcast operands included.
    ("add_relu", relu_after_add(), ["Add", "Relu"]),
    ("add_relu_broadcast_channel_bias", relu_after_add(bias=(3, 1, 1)), ["Add", "Relu"]),
    ("add_relu_add_read_again", relu_after_add(add_read_again=True), ["Add", "Relu", "Add"]),
    ("add_relu_add_is_an_output", relu_after_add(add_is_output=True), ["Add", "Relu"]),
    ("residual_block", residual_block(), ["Conv", "Relu", "Conv", "Add", "Relu"]),
    # The sum of a Conv and a value of its shape computed before it: the Conv's residual in programs.
    ("residual_downsample", residual_variants("downsample"), ["Conv", "Conv", "Add", "Relu"]),
    ("residual_conv_read_again", residual_variants("read_again"), ["Conv", "Relu", "Add", "Add"]),
    ("residual_constant", residual_variants("constant"), ["Conv", "Add"]),
    ("residual_broadcast", residual_variants("broadcast"), ["Conv", "Add"]),
    ("residual_conv_read_twice_other_later", residual_variants("later"), ["Conv", "Conv", "Add", "Relu"]),
    ("residual_after_folded_relu", residual_variants("relu_first"), ["Conv", "Relu", "Add"]),
    ("gemm_relu", model([N("Gemm", ["A", "B", "C"], ["g"], name="fc"), N("Relu", ["g"], ["y"])], {"A": (3, 4)},
                        ["y"], {"B": rand(R, 4, 5), "C": rand(R, 5)}), ["MatMul", "Add", "Relu"]),
    ("relu", one("Relu", (2, 3, 4)), ["Relu"]),
    ("add_two_inputs", model([N("Add", ["x", "z"], ["y"])], {"x": (2, 3, 4, 5), "z": (2, 3, 4, 5)}, ["y"]),
     ["Add"]),
    ("add_broadcast_channel_bias", one("Add", (1, 3, 4, 5), inits={"b": rand(R, 3, 1, 1)}, extra_inputs=["b"]),
     ["Add"]),
    ("add_broadcast_row", one("Add", (2, 3), inits={"b": rand(R, 3)}, extra_inputs=["b"]), ["Add"]),
    # MaxPool: explicit pads (which ONNX skips), ceil mode, automatic padding, dilations, 1-D.
    ("maxpool_asymmetric_pads", pool_case((1, 2, 7, 6), kernel_shape=[3, 2], strides=[2, 1], pads=[1, 0, 2, 1]),
     ["MaxPool"]),
    ("maxpool_ceil_mode", pool_case((1, 2, 6, 7), kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1),
     ["MaxPool"]),
    ("maxpool_ceil_mode_last_window_in_padding", pool_case((1, 1, 5, 5), kernel_shape=[2, 2], strides=[2, 2],
                                                           pads=[1, 1, 1, 1], ceil_mode=1), ["MaxPool"]),
    ("maxpool_same_upper", pool_case((1, 2, 7, 6), kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_UPPER"),
     ["MaxPool"]),
    ("maxpool_same_lower", pool_case((1, 2, 4, 5), kernel_shape=[3, 2], strides=[2, 2], auto_pad="SAME_LOWER"),
     ["MaxPool"]),
    ("maxpool_valid", pool_case((1, 2, 7, 6), kernel_shape=[3, 3], strides=[2, 2], auto_pad="VALID"),
     ["MaxPool"]),
    ("maxpool_valid_ceil_mode_stride_over_kernel", pool_case((1, 1, 6, 7), kernel_shape=[2, 2], strides=[3, 3],
                                                            auto_pad="VALID", ceil_mode=1), ["MaxPool"]),
    ("maxpool_dilations", pool_case((1, 2, 8, 9), kernel_shape=[2, 3], dilations=[2, 2], pads=[1, 1, 0, 2]),
     ["MaxPool"]),
    ("maxpool_1d", pool_case((2, 3, 9), kernel_shape=[3], strides=[2], pads=[1, 1]), ["MaxPool"]),
    ("global_average_pool", one("GlobalAveragePool", (2, 3, 5, 4)), ["GlobalAveragePool"]),
    ("transpose_perm", one("Transpose", (2, 3, 4, 5), perm=[0, 2, 3, 1]), ["Transpose"]),
    ("transpose_default_reverses", one("Transpose", (2, 3, 4)), ["Transpose"]),
    ("reshape_zero_and_minus_one", one("Reshape", (2, 3, 4), inits={"s": np.array([0, -1], np.int64)},
                                       extra_inputs=["s"]), ["Reshape"]),
    ("reshape_minus_one_first", one("Reshape", (2, 3, 4), inits={"s": np.array([-1, 4], np.int64)},
                                    extra_inputs=["s"]), ["Reshape"]),
    ("matmul_2d", one("MatMul", (3, 4), inits={"w": rand(R, 4, 5)}, extra_inputs=["w"]), ["MatMul"]),
    ("matmul_batched_3d", model([N("MatMul", ["x", "z"], ["y"])], {"x": (2, 3, 4), "z": (2, 4, 5)}, ["y"]),
     ["MatMul"]),
    ("matmul_batched_4d", model([N("MatMul", ["x", "z"], ["y"])], {"x": (2, 2, 3, 4), "z": (2, 2, 4, 3)}, ["y"]),
     ["MatMul"]),
    ("matmul_3d_by_matrix", one("MatMul", (2, 3, 4), inits={"w": rand(R, 4, 5)}, extra_inputs=["w"]),
     ["Reshape", "MatMul", "Reshape"]),
    ("matmul_vector", one("MatMul", (4,), inits={"w": rand(R, 4, 5)}, extra_inputs=["w"]),
     ["Reshape", "MatMul", "Reshape"]),
    ("softmax_13_last_axis", softmax((2, 3, 4), -1, 13), ["Softmax"]),
    ("softmax_13_middle_axis", softmax((2, 3, 4), 1, 13), ["Transpose", "Softmax", "Transpose"]),
    ("softmax_13_first_axis_negative", softmax((3, 2, 2), -3, 13), ["Transpose", "Softmax", "Transpose"]),
    ("softmax_13_axis_before_ones", softmax((2, 5, 1, 1), 1, 13), ["Softmax"]),
    ("softmax_11_middle_axis_coerces", softmax((2, 3, 4), 1, 11), ["Softmax"]),
    ("softmax_11_default_axis", one("Softmax", (2, 3, 4), opset=11), ["Softmax"]),
    # Lowered at compile time.
    ("identity", model([N("Identity", ["x"], ["i"]), N("Relu", ["i"], ["y"])], {"x": (2, 3)}, ["y"]), ["Relu"]),
    ("dropout_opset_11", model([N("Dropout", ["x"], ["d"], ratio=0.3), N("Relu", ["d"], ["y"])], {"x": (2, 3)},
                               ["y"], opset=11), ["Relu"]),
    ("dropout_opset_13_inference", model([N("Dropout", ["x", "r", "t"], ["d"]), N("Relu", ["d"], ["y"])],
                                         {"x": (2, 3)}, ["y"], {"r": np.array(0.5, np.float32),
                                                                "t": np.array(False)}), ["Relu"]),
    ("flatten_default_axis", one("Flatten", (2, 3, 4, 5)), ["Reshape"]),
    ("flatten_axis_0", one("Flatten", (2, 3, 4), axis=0), ["Reshape"]),
    ("flatten_negative_axis", one("Flatten", (2, 3, 4, 5), axis=-1), ["Reshape"]),
    ("gemm_constant_b", gemm((3, 4)), ["MatMul"]),
    ("gemm_trans_b_alpha_beta_bias_row", gemm((3, 4), c=(5,), transB=1, alpha=0.5, beta=2.0), ["MatMul", "Add"]),
    ("gemm_trans_a_input", gemm((4, 3), c=(3, 5), transA=1), ["Transpose", "MatMul", "Add"]),
    ("gemm_trans_a_constant_alpha", gemm((4, 3), b_const=False, a_const=True, transA=1, alpha=3.0),
     ["MatMul"]),
    ("gemm_input_b_transposed", gemm((3, 4), b_const=False, c=(1, 5), transB=1), ["Transpose", "MatMul", "Add"]),
    ("gemm_scalar_bias", gemm((3, 4), c=(), beta=0.25), ["MatMul", "Add"]),
    ("batchnorm_folded_into_conv", conv_bn(), ["Conv"]),
    ("batchnorm_after_shared_conv", conv_bn(twice=True), ["Conv", "Conv", "Relu"]),
    ("batchnorm_on_input", bn_alone((2, 4, 3, 5)), ["Conv"]),
    ("batchnorm_1d", bn_alone((3, 4, 6)), ["Conv"]),
    ("batchnorm_on_features", bn_alone((3, 4)), ["Reshape", "Conv", "Reshape"]),
    ("constant_operand", model([N("Constant", [], ["k"], value=h.make_tensor("k", 1, [3], [1.0, -2.0, 0.5])),
                                N("Add", ["x", "k"], ["y"])], {"x": (2, 3)}, ["y"]), ["Add"]),
    ("constant_value_float", model([N("Constant", [], ["k"], value_float=1.5), N("Add", ["x", "k"], ["y"])],
                                   {"x": (2, 3)}, ["y"]), ["Add"]),
    ("constant_shape_for_reshape", model([N("Constant", [], ["s"], value_ints=[-1, 6]),
                                          N("Reshape", ["x", "s"], ["y"])], {"x": (2, 3, 2)}, [("y", (2, 6))]),
     ["Reshape"]),
    ("reducemean_keepdims", one("ReduceMean", (2, 3, 4, 5), axes=[2, 3]), ["GlobalAveragePool"]),
    ("reducemean_no_keepdims_negative_axes", one("ReduceMean", (2, 3, 4, 5), axes=[-1, -2], keepdims=0),
     ["GlobalAveragePool", "Reshape"]),
    ("averagepool_window_of_one", model([N("AveragePool", ["x"], ["p"], kernel_shape=[1, 1]),
                                         N("Relu", ["p"], ["y"])], {"x": (1, 2, 3, 3)}, ["y"]), ["Relu"]),
    ("maxpool_window_of_one", model([N("MaxPool", ["x"], ["p"], kernel_shape=[1, 1], strides=[1, 1]),
                                     N("Relu", ["p"], ["y"])], {"x": (1, 2, 3, 3)}, ["y"]), ["Relu"]),
    ("averagepool_whole_input", one("AveragePool", (2, 3, 4, 5), kernel_shape=[4, 5]), ["GlobalAveragePool"]),
    ("two_outputs_and_a_dead_branch", model([N("Relu", ["x"], ["a"]), N("Transpose", ["x"], ["dead"]),
                                             N("Add", ["a", "x"], ["b"])], {"x": (2, 3)}, ["a", "b"]),
     ["Relu", "Add"]),
]


# The nodes of a compiled program (vexa_compile.passes) where they differ from the lowering's:
# (op, Relu folded) in order.
PROGRAM_NODES = {
    "conv_relu": [("Conv", True)],
    "conv_relu_conv_read_again": [("Conv", False), ("Relu", False), ("Add", False)],
    "conv_relu_conv_is_an_output": [("Conv", False), ("Relu", False)],
    "conv_relu_chain": [("Conv", True), ("Conv", True), ("Conv", True), ("MaxPool", False)],
    "batchnorm_after_shared_conv": [("Conv", False), ("Conv", False), ("Relu", False)],
    "add_relu": [("Add", True)],
    "add_relu_broadcast_channel_bias": [("Add", True)],
    "add_relu_add_read_again": [("Add", False), ("Relu", False), ("Add", False)],
    "add_relu_add_is_an_output": [("Add", False), ("Relu", False)],
    "residual_block": [("Conv", True), ("Conv", True)],
    "residual_downsample": [("Conv", False), ("Conv", True)],
    "residual_conv_read_again": [("Conv", False), ("Relu", False), ("Add", False), ("Add", False)],
    "residual_constant": [("Conv", False)],
    "residual_broadcast": [("Conv", False), ("Add", False)],
    "residual_conv_read_twice_other_later": [("Conv", False), ("Conv", False), ("Add", False), ("Relu", False)],
    "residual_after_folded_relu": [("Conv", True), ("Add", False)],
    "gemm_relu": [("MatMul", False), ("Add", True)],
}

# With the Relus kept as nodes, a residual Add still folds into its Conv.
SEPARATE_RELU_NODES = {
    "residual_block": ["Conv", "Relu", "Conv", "Relu"],
    "residual_downsample": ["Conv", "Conv", "Relu"],
    "residual_constant": ["Conv"],
}


def within(ours, theirs):
    return float(np.max(np.abs(ours - theirs) / (1.0 + np.abs(theirs)))) if ours.size else 0.0


@unittest.skipUnless(ort.available(), "ONNX Runtime is not installed (tools/setup test)")
class Lowering(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inputs = []
        for _, m, _ in CASES:
            feeds = {}
            for vi in m.graph.input:
                if vi.name in {i.name for i in m.graph.initializer}:
                    continue
                feeds[vi.name] = rand(R, *[d.dim_value for d in vi.type.tensor_type.shape.dim])
            cls.inputs.append(feeds)
        cls.expected = ort.run_many([(m, feeds) for (_, m, _), feeds in zip(CASES, cls.inputs)])

    def test_every_case_matches_onnx_runtime(self):
        for (case, m, ops), feeds, expected in zip(CASES, self.inputs, self.expected):
            with self.subTest(case):
                self.assertNotIsInstance(expected, Exception, case)
                graph = vc.lower(m)
                self.assertEqual([n.op for n in graph.nodes], ops)
                ours = evaluate.evaluate(graph, feeds)
                self.assertEqual(sorted(ours), sorted(expected))
                for name, theirs in expected.items():
                    self.assertEqual(ours[name].shape, theirs.shape, name)
                    self.assertLessEqual(within(ours[name], theirs), 1e-5, "%s: %s" % (case, name))
                for n in graph.nodes:
                    self.assertIn(n.op, vc.graph.OPERATORS)

    def test_program_graphs_match_onnx_runtime_with_explicit_pads_and_folded_relus(self):
        for (case, m, ops), feeds, expected in zip(CASES, self.inputs, self.expected):
            with self.subTest(case):
                lowered = vc.lower(m)
                graph = passes.for_program(lowered)
                self.assertEqual([(n.op, n.relu) for n in graph.nodes],
                                 PROGRAM_NODES.get(case, [(op, False) for op in ops]))
                self.assertEqual([n.op for n in passes.for_program(lowered, fold_relu=False).nodes],
                                 SEPARATE_RELU_NODES.get(case, ops))
                for n in graph.nodes:  # the operators warn about both at run time
                    self.assertNotIn("auto_pad", [a for a, _, _ in n.attrs], n.name)
                    self.assertNotIn(("ceil_mode", "int", 1), n.attrs, n.name)
                self.assertEqual([(o.origin, o.file) for o in graph.outputs],
                                 [(o.origin, o.file) for o in lowered.outputs])
                ours = evaluate.evaluate(graph, feeds)
                for name, theirs in expected.items():
                    self.assertLessEqual(within(ours[name], theirs), 1e-5, "%s: %s" % (case, name))

    def test_a_folded_residual_is_the_value_computed_first(self):
        graph = passes.for_program(vc.lower(residual_variants("downsample")))
        conv1, down = graph.nodes
        self.assertEqual(down.inputs[2:], (None, conv1.name))
        self.assertEqual([o.node for o in graph.outputs], [down.name])
        graph = passes.for_program(vc.lower(residual_block()))
        self.assertEqual(graph.nodes[1].inputs[3], graph.inputs[0].name)

    def test_auto_pad_a_maxpool_cannot_spell_stays(self):
        # Dilation 3, kernel 2, SAME: 3 pad units, 2 at one end, not smaller than the kernel, which
        # the operator refuses in explicit pads; its own SAME rule serves.
        m = model([N("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[3, 3], auto_pad="SAME_UPPER")],
                  {"x": (1, 1, 5, 5)}, ["y"])
        graph = passes.for_program(vc.lower(m))
        self.assertIn(("auto_pad", "string", "SAME_UPPER"), graph.nodes[0].attrs)

    def test_batchnorm_fold_leaves_the_shared_weights_alone(self):
        # Two convolutions share W; folding the normalisation into one must not change the other.
        p = bn_params(4)
        p["W"] = rand(R, 4, 3, 1, 1)
        m = model([N("Conv", ["x", "W"], ["c1"], name="c1"), bn_node("c1", "y1"),
                   N("Conv", ["x", "W"], ["y2"], name="c2")], {"x": (1, 3, 2, 2)}, ["y1", "y2"], p)
        graph = vc.lower(m)
        self.assertEqual([n.op for n in graph.nodes], ["Conv", "Conv"])
        c2 = graph.node("c2")
        np.testing.assert_array_equal(graph.const(c2.inputs[1]).data, p["W"])
        x = {"x": rand(R, 1, 3, 2, 2)}
        ours, theirs = evaluate.evaluate(graph, x), ort.run(m, x)
        for k in theirs:
            self.assertLessEqual(within(ours[k], theirs[k]), 1e-5, k)

    def test_reshape_constants_hold_resolved_entries(self):
        # The library writes the resolved entries into its shape operand; two reshapes sharing
        # (0, -1) on different shapes would otherwise see each other's.
        s = np.array([0, -1], np.int64)
        m = model([N("Reshape", ["x", "s"], ["y1"]), N("Reshape", ["z", "s"], ["y2"])],
                  {"x": (2, 3, 4), "z": (3, 2, 2)}, ["y1", "y2"], {"s": s})
        graph = vc.lower(m)
        shapes = [tuple(graph.const(n.inputs[1]).data) for n in graph.nodes]
        self.assertEqual(shapes, [(2, 12), (3, 4)])


if __name__ == "__main__":
    unittest.main()
