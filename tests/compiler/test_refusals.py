#!/usr/bin/python3
"""What the compiler's front end refuses, with its exact words; and the names it makes."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx
from onnx import TensorProto, helper as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vexa_compile as vc  # noqa: E402
from vexa_compile import evaluate, names  # noqa: E402
from onnx_cases import model, rand  # noqa: E402

R = np.random.default_rng(3)
N = h.make_node
COMPILE = os.path.join(ROOT, "tools", "vexa-compile")


def double_input():
    m = model([N("Relu", ["x"], ["y"])], {"x": (2, 3)}, ["y"])
    m.graph.input[0].type.tensor_type.elem_type = TensorProto.DOUBLE
    m.graph.output[0].type.tensor_type.elem_type = TensorProto.DOUBLE
    return m


def foreign_domain():
    m = model([N("Relu", ["x"], ["y"])], {"x": (2,)}, ["y"])
    m.graph.node.insert(0, N("FusedGemm", ["x"], ["q"], name="fg", domain="com.microsoft"))
    m.opset_import.append(h.make_opsetid("com.microsoft", 1))
    return m


DYNAMIC = model([N("Relu", ["x"], ["y"])], {"x": ("N", 3, "H")}, ["y"])
HEAD = "the model cannot be compiled:"

# (case, model, input shapes, the whole message).
REFUSALS = [
    ("every_unsupported_operator_is_named",
     model([N("Relu", ["x"], ["r"], name="r"), N("Concat", ["r", "x"], ["c"], name="cat", axis=1),
            N("Sigmoid", ["c"], ["y"])], {"x": (1, 2, 3, 3)}, ["y"]), {},
     [HEAD, "  Concat node 'cat': operator Concat is not supported",
      "  Sigmoid node (unnamed, output 'y'): operator Sigmoid is not supported"]),
    ("every_unsupported_attribute_is_named",
     model([N("Conv", ["x", "W"], ["c"], name="conv", auto_pad="SAME_UPPER", pads=[1, 1, 1, 1]),
            N("MaxPool", ["c"], ["p"], name="pool", kernel_shape=[2, 2], pads=[2, 0, 0, 0]),
            N("ReduceMean", ["p"], ["m"], name="mean", axes=[1]),
            N("AveragePool", ["m"], ["y"], name="avg", kernel_shape=[2, 2])],
           {"x": (1, 2, 6, 6)}, ["y"], {"W": rand(R, 2, 2, 3, 3)}), {},
     [HEAD, "  Conv node 'conv': attribute pads = [1, 1, 1, 1] is given together with auto_pad SAME_UPPER",
      "  MaxPool node 'pool': attribute pads = [2, 0, 0, 0]: a pad is not smaller than the kernel 2 on axis 2",
      "  ReduceMean node 'mean': attribute axes = [1]: only the mean over every axis after the first two "
      "(a global average pool) is supported",
      "  AveragePool node 'avg': kernel_shape = [2, 2], strides = [1, 1], pads = [0, 0, 0, 0]: AveragePool is "
      "supported with a window of one (removed) or one covering the whole input (GlobalAveragePool)"]),
    ("element_type", double_input(), {}, [HEAD, "  input 'x' has element type double; inputs must be float32"]),
    ("non_finite_initializer",
     model([N("Add", ["x", "b"], ["y"], name="add")], {"x": (2, 3)}, ["y"],
           {"b": np.array([1.0, np.nan, np.inf], np.float32)}), {},
     [HEAD, "  initializer 'b' holds 2 non-finite values (the first at flat index 1: nan)"]),
    ("outputs_that_do_not_depend_on_the_inputs",
     model([N("Add", ["a", "b"], ["k"]), N("Identity", ["x"], ["i"]), N("Relu", ["x"], ["ok"])],
           {"x": (3,)}, ["k", "i", "ok"], {"a": rand(R, 3), "b": rand(R, 3)}), {},
     [HEAD, "  output 'k' does not depend on the graph inputs",
      "  output 'i' is the graph input itself; nothing computes it"]),
    ("output_files_that_collide",
     model([N("Relu", ["x"], ["a/b"]), N("Relu", ["x"], ["a_b"])], {"x": (3,)}, ["a/b", "a_b"]), {},
     [HEAD, "  outputs 'a/b' and 'a_b' would both be written to 'a_b.out'"]),
    ("opset_below_11", model([N("Relu", ["x"], ["y"])], {"x": (2, 3)}, ["y"], opset=10), {},
     [HEAD, "  the model imports opset 10 of the default domain; opsets 11 to 17 are supported"]),
    ("gemm_alpha_without_a_constant",
     model([N("Gemm", ["a", "b"], ["y"], name="fc", alpha=2.0)], {"a": (2, 3), "b": (3, 4)}, ["y"]), {},
     [HEAD, "  Gemm node 'fc': attribute alpha = 2 needs A or B to be a constant"]),
    ("matmul_batch_broadcasting",
     model([N("MatMul", ["a", "b"], ["y"], name="mm")], {"a": (2, 3, 4), "b": (1, 4, 5)}, ["y"]), {},
     [HEAD, "  MatMul node 'mm': inputs of shapes (2, 3, 4) and (1, 4, 5) need batch broadcasting, which is not "
      "supported"]),
    ("batchnorm_training",
     model([N("BatchNormalization", ["x", "s", "b", "m", "v"], ["y", "rm", "rv"], name="bn", training_mode=1)],
           {"x": (2, 3, 4, 4)}, ["y"], {k: np.ones(3, np.float32) for k in "sbmv"}, opset=15), {},
     [HEAD, "  BatchNormalization node 'bn': attribute training_mode = 1 is not supported (inference only)",
      "  BatchNormalization node 'bn': output 1 ('rm') is a training output; only inference is supported",
      "  BatchNormalization node 'bn': output 2 ('rv') is a training output; only inference is supported"]),
    ("dropout_training",
     model([N("Dropout", ["x", "r", "t"], ["y"], name="drop")], {"x": (2, 3)}, ["y"],
           {"r": np.array(0.5, np.float32), "t": np.array(True)}), {},
     [HEAD, "  Dropout node 'drop': input 2 ('t', training_mode) must be a constant false"]),
    ("conv_of_rank_5",
     model([N("Conv", ["x", "W"], ["y"], name="c3")], {"x": (1, 1, 3, 3, 3)}, ["y"], {"W": rand(R, 1, 1, 1, 1, 1)}),
     {}, [HEAD, "  Conv node 'c3': input 0 ('x') has rank 5; Conv takes rank 3 or 4"]),
    ("maxpool_indices", model([N("MaxPool", ["x"], ["y", "idx"], name="pool", kernel_shape=[2, 2])],
                              {"x": (1, 1, 4, 4)}, ["y", "idx"]), {},
     [HEAD, "  MaxPool node 'pool': output 1 ('idx', Indices) is used; only the first output is supported"]),
    ("add_broadcast_at_rank_5",
     model([N("Add", ["x", "b"], ["y"], name="add5")], {"x": (1, 2, 3, 4, 5)}, ["y"], {"b": rand(R, 1, 1, 3, 1, 5)}),
     {}, [HEAD, "  Add node 'add5': broadcasting (1, 1, 3, 1, 5) to (1, 2, 3, 4, 5) (rank 5) is not supported; "
          "ranks 2 to 4"]),
    ("operator_of_another_domain", foreign_domain(), {},
     [HEAD, "  FusedGemm node 'fg': operator com.microsoft.FusedGemm is not supported"]),
    ("dynamic_dimensions", DYNAMIC, {},
     [HEAD, "  input 'x' has dynamic dimensions 0 ('N'), 2 ('H'); fix them with --input-shape x=D0,3,D2"]),
    ("input_shape_against_a_fixed_dimension", DYNAMIC, {"x": (2, 4, 4)},
     [HEAD, "  --input-shape 'x': dimension 1 is fixed at 3 in the model, not 4"]),
    ("input_shape_of_another_rank", DYNAMIC, {"x": (2, 3)},
     [HEAD, "  --input-shape 'x': 2 dimensions given, the input has 3",
      "  input 'x' has dynamic dimensions 0 ('N'), 2 ('H'); fix them with --input-shape x=D0,3,D2"]),
    ("input_shape_of_no_input", DYNAMIC, {"z": (1,)},
     [HEAD, "  --input-shape 'z': the model has no input of that name (inputs: 'x')",
      "  input 'x' has dynamic dimensions 0 ('N'), 2 ('H'); fix them with --input-shape x=D0,3,D2"]),
]


class Refusals(unittest.TestCase):
    def test_each_refusal_lists_every_problem_in_its_words(self):
        for case, m, shapes, message in REFUSALS:
            with self.subTest(case):
                with self.assertRaises(vc.CompileError) as cm:
                    vc.lower(m, shapes)
                self.assertEqual(str(cm.exception).split("\n"), message)

    def test_input_shape_fixes_dynamic_dimensions(self):
        graph = vc.lower(DYNAMIC, {"x": (2, 3, 4)})
        self.assertEqual(graph.inputs[0].shape, (2, 3, 4))
        self.assertEqual(graph.outputs[0].shape, (2, 3, 4))

    def test_checker_refusal_is_in_the_checkers_words(self):
        m = model([N("Relu", ["nothere"], ["y"], name="r")], {"x": (2,)}, [("y", (2,))])
        with self.assertRaises(vc.CompileError) as cm:
            vc.lower(m)
        try:
            onnx.checker.check_model(m)
        except onnx.checker.ValidationError as e:
            words = str(e).strip()
        self.assertEqual(cm.exception.headline, "the ONNX checker refuses the model")
        self.assertEqual(cm.exception.problems, [words])
        self.assertIn("nothere", words)


class Names(unittest.TestCase):
    def test_identifiers_are_valid_unique_and_deterministic(self):
        raw = ["conv1", "p.b", "p_b", "p b", "1x", "class", "__x", "_Y", "main", "", "é", 'q"); system("rm', "p_b",
               "run", "k", "input", "c_W", "op_conv", "a_conv_group", "in_x"]
        first = names.mangle_all(raw)
        self.assertEqual(first, names.mangle_all(raw))
        self.assertEqual(len(set(first)), len(raw))
        for ident in first:
            self.assertTrue(names.is_identifier(ident), ident)
        # Plain names keep their spelling even when an odd name earlier would sanitise to it.
        self.assertEqual(first[0], "conv1")
        self.assertEqual(first[2], "p_b")
        self.assertEqual(names.mangle_all(["p.b", "p_b"]), ["p_b_2", "p_b"])
        # The generator's own locals and prefixes, and the model's prefix, are never a model's name.
        for reserved, ident in zip(raw[-7:], first[-7:]):
            self.assertNotEqual(reserved, ident)
        self.assertEqual(names.mangle_all(["digits_network", "digits", "x"], taken=("digits",),
                                          prefixes=("digits_",)), ["t_digits_network", "t_digits", "x"])

    def test_string_literals_hold_the_exact_bytes(self):
        for s in ['plain', 'a"b\\c', "tri??=graph", "line\nfeed", "é", "\x00z7"]:
            lit = names.cxx_string(s)
            self.assertTrue(lit.startswith('"') and lit.endswith('"'))
            self.assertTrue(all(0x20 <= ord(c) < 0x7f for c in lit))
            body = lit[1:-1]
            decoded = re.sub(rb"\\([0-7]{3}|.)", lambda m: bytes([int(m.group(1), 8)]) if len(m.group(1)) == 3
                             else m.group(1), body.encode())
            self.assertEqual(decoded, s.encode("utf-8"))

    def test_output_files_and_model_names(self):
        self.assertEqual(names.output_file("probs"), "probs.out")
        self.assertEqual(names.output_file("../x/y z"), ".._x_y_z.out")
        self.assertEqual(names.asm_symbol("w1"), "vexa_const_w1")
        for ok in ("digits", "res-net.18", "a_b"):
            self.assertIsNone(names.check_model_name(ok), ok)
        for bad in ("", "a/b", "..", "-x", ".hidden", "a b", "né"):
            self.assertIsNotNone(names.check_model_name(bad), bad)

    def test_a_model_with_hostile_names_lowers_to_identifiers(self):
        w = rand(R, 2, 3, 1, 1)
        m = model([N("Conv", ["in put", "W/0"], ["c;"], name="int"),
                   N("Relu", ["c;"], ['out"put'], name="class")],
                  {"in put": (1, 3, 2, 2)}, ['out"put'], {"W/0": w})
        graph = vc.lower(m)
        everything = [t.name for t in graph.inputs] + [c.name for c in graph.consts] + \
                     [n.name for n in graph.nodes] + [o.name for o in graph.outputs]
        self.assertEqual(len(set(everything)), len(everything))
        for ident in everything:
            self.assertTrue(names.is_identifier(ident), ident)
        self.assertEqual([t.origin for t in graph.inputs], ["in put"])
        self.assertEqual([n.origin for n in graph.nodes], ["int", "class"])
        self.assertEqual(graph.outputs[0].origin, 'out"put')
        self.assertEqual(graph.outputs[0].file, "out_put.out")
        x = rand(R, 1, 3, 2, 2)
        y = evaluate.evaluate(graph, {"in put": x})['out"put']
        expected = np.maximum(np.einsum("nchw,mc->nmhw", x, w[:, :, 0, 0]), 0)
        np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-6)


class CommandLine(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([COMPILE, *args], capture_output=True, text=True)

    def test_help_refusal_and_name(self):
        r = self.run_tool("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--input-shape", r.stdout)
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.onnx")
            onnx.save(REFUSALS[0][1], bad)
            r = self.run_tool(bad)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr.splitlines()[0], "Error: %s: %s" % (bad, HEAD))
            self.assertEqual(r.stderr.splitlines()[1:], REFUSALS[0][3][1:])
            self.assertEqual(os.listdir(tmp), ["bad.onnx"])
            dyn = os.path.join(tmp, "dyn.onnx")
            onnx.save(DYNAMIC, dyn)
            r = self.run_tool(dyn, "--input-shape", "x=2,3,4", "--print-graph")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("input  x (2, 3, 4)", r.stdout)
            # A bad command line: one Error: line, exit status 2, as every tool of the project.
            for args, words in [(["--name", "../evil"], "only letters, digits"),
                                (["--input-shape", "x=2,three"], "--input-shape 'x=2,three': the dimensions"),
                                (["--input-shape", "x=2,3,4", "--segments", "0", "-o", os.path.join(tmp, "out")],
                                 "--segments must be"),
                                (["--no-such-option"], "unrecognized arguments: --no-such-option"),
                                (["--scale", "odd"], "argument --scale: invalid choice")]:
                with self.subTest(args=args):
                    r = self.run_tool(dyn, *args)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                    self.assertIn(words, r.stderr)

    def test_files_that_are_no_model_are_refused_without_reading_them_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "model.onnx")
            os.mkfifo(fifo)
            for path in ("/dev/zero", fifo, os.path.join(tmp, "missing.onnx")):
                with self.subTest(path=path):
                    r = subprocess.run([COMPILE, path, "-o", os.path.join(tmp, "out")], capture_output=True,
                                       text=True, timeout=60)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("cannot read the ONNX model %s" % path, r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


if __name__ == "__main__":
    unittest.main()
