#!/usr/bin/python3
"""The trained digits example and real torchvision architectures through the front end,
against ONNX Runtime."""

import filecmp
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import vexa_compile as vc  # noqa: E402
from vexa_compile import evaluate, ort, zoo  # noqa: E402

DIGITS = os.path.join(ROOT, "examples", "digits")
ZOO_SIZE = 48


def within(ours, theirs):
    return float(np.max(np.abs(ours - theirs) / (1.0 + np.abs(theirs))))


def batched(path, batch):
    """The model with its batch extent set to batch, so ONNX Runtime runs every image at once."""
    m = onnx.load(path)
    for vi in list(m.graph.input) + list(m.graph.output):
        vi.type.tensor_type.shape.dim[0].dim_value = batch
    return m


@unittest.skipUnless(ort.available(), "ONNX Runtime is not installed (tools/setup test)")
class Digits(unittest.TestCase):
    def test_every_held_out_image_gets_onnx_runtimes_class(self):
        held = np.load(os.path.join(DIGITS, "heldout.npz"))
        images, labels, torch_classes = held["images"], held["labels"], held["torch_classes"]
        graph = vc.load(os.path.join(DIGITS, "digits.onnx"))
        self.assertEqual([t.shape for t in graph.inputs], [(1, 1, 8, 8)])
        self.assertEqual([(o.origin, o.file, o.shape) for o in graph.outputs], [("probs", "probs.out", (1, 10))])
        theirs = ort.run(batched(os.path.join(DIGITS, "digits.onnx"), len(images)), {"image": images})["probs"]
        ours = np.concatenate([evaluate.evaluate(graph, [img[None]])["probs"] for img in images])
        self.assertLessEqual(within(ours, theirs), 1e-5)
        np.testing.assert_array_equal(ours.argmax(axis=1), theirs.argmax(axis=1))
        np.testing.assert_array_equal(ours.argmax(axis=1), torch_classes)
        self.assertGreaterEqual(float((torch_classes == labels).mean()), 0.95)

    def test_training_again_gives_the_committed_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run([sys.executable, os.path.join(DIGITS, "train.py"), "--out", tmp],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, r"held-out accuracy: 0\.9\d+")
            for f in ("digits.onnx", "labels.txt", "heldout.npz"):
                self.assertTrue(filecmp.cmp(os.path.join(tmp, f), os.path.join(DIGITS, f), shallow=False), f)


@unittest.skipUnless(ort.available(), "ONNX Runtime is not installed (tools/setup test)")
class Zoo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vexa-zoo-")
        cls.paths = {name: zoo.export(name, os.path.join(cls.tmp.name, name + ".onnx"), ZOO_SIZE)
                     for name in zoo.MODELS}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, name, ops):
        graph = vc.load(self.paths[name])
        for op in ops:
            self.assertIn(op, {n.op for n in graph.nodes}, name)
        x = np.random.default_rng(5).standard_normal((1, 3, ZOO_SIZE, ZOO_SIZE)).astype(np.float32)
        theirs = ort.run(self.paths[name], {"image": x})["logits"]
        ours = evaluate.evaluate(graph, [x])["logits"]
        self.assertEqual(ours.shape, (1, 1000))
        self.assertLessEqual(within(ours, theirs), 1e-5, name)
        return graph

    def test_resnet18(self):
        self.check("resnet18", ["Conv", "MaxPool", "Add", "GlobalAveragePool", "MatMul"])

    def test_regnet_x_400mf_has_grouped_convolutions(self):
        graph = self.check("regnet_x_400mf", ["Conv"])
        groups = {dict((a, v) for a, _, v in n.attrs)["group"] for n in graph.nodes if n.op == "Conv"}
        self.assertTrue(any(g > 1 for g in groups), groups)

    def test_mnasnet0_5_reducemean_head(self):
        graph = self.check("mnasnet0_5", ["GlobalAveragePool", "Reshape"])
        onnx_ops = {n.op_type for n in onnx.load(self.paths["mnasnet0_5"]).graph.node}
        self.assertIn("ReduceMean", onnx_ops)
        depthwise = [n for n in graph.nodes if n.op == "Conv" and dict((a, v) for a, _, v in n.attrs)["group"] > 1]
        self.assertTrue(depthwise)

    def test_squeezenet_is_refused_naming_concat(self):
        with self.assertRaises(vc.CompileError) as cm:
            vc.load(self.paths["squeezenet1_0"])
        self.assertTrue(cm.exception.problems)
        for p in cm.exception.problems:
            self.assertRegex(p, r"^Concat node '.*': operator Concat is not supported$")


class Velmora(unittest.TestCase):
    def test_the_exported_network_lowers_to_its_own_tables(self):
        # velmora's ONNX export goes through the general path and comes out as the network's
        # 132 nodes: the same names, operands, attributes in their setting order, and shapes.
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        import network as net
        tools = os.path.join(ROOT, "tools")
        with tempfile.TemporaryDirectory(prefix="vexa-velmora-") as tmp:
            weights, path = os.path.join(tmp, "w.bin"), os.path.join(tmp, "velmora.onnx")
            subprocess.run([sys.executable, os.path.join(tools, "make_weights.py"), "-o", weights], check=True)
            subprocess.run([sys.executable, os.path.join(tools, "export_onnx.py"), weights, "-o", path], check=True)
            graph = vc.load(path)
        self.assertEqual([(c.name, c.dtype, c.shape) for c in graph.consts],
                         [(c.name, c.dtype, tuple(c.shape)) for c in net.CONSTANTS])
        self.assertEqual([(t.name, t.shape) for t in graph.inputs], [(net.INPUT_NAME, net.INPUT_SHAPE)])
        self.assertEqual(len(graph.nodes), len(net.NODES))
        for ours, theirs in zip(graph.nodes, net.NODES):
            self.assertEqual((ours.op, ours.name, ours.inputs, ours.attrs, ours.shape),
                             (theirs.op, theirs.name, tuple(theirs.inputs), theirs.attrs, tuple(theirs.shape)))
        self.assertEqual([o.node for o in graph.outputs], [net.NODES[-1].name])


if __name__ == "__main__":
    unittest.main()
