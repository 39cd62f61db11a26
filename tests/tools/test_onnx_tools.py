#!/usr/bin/python3
"""The model tools: ONNX export and import, the generators and the stale-file check.

Runs with the weights file of the build (VEXA_WEIGHTS_BIN); each case is one
ctest test (tests/tools/CMakeLists.txt lists them).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx
from onnx import helper, numpy_helper

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, TOOLS)
import export_onnx  # noqa: E402
import network as net  # noqa: E402

PY = sys.executable


def tool(name, *args):
    return subprocess.run([PY, os.path.join(TOOLS, name)] + list(args),
                          capture_output=True, text=True)


def weights_path():
    path = os.environ.get("VEXA_WEIGHTS_BIN")
    if not path or not os.path.exists(path):
        raise AssertionError("VEXA_WEIGHTS_BIN does not name the build's weights file")
    return path


class Tools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vexa-tools-test-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def base_model(self):
        if not hasattr(Tools, "_model"):
            Tools._model = export_onnx.build(net.read_weights(weights_path()))
        m = onnx.ModelProto()
        m.CopyFrom(Tools._model)
        return m

    def assert_import_refused(self, model, *expected):
        """Import fails with one error naming each expected text and writes nothing."""
        src = self.path("bad.onnx")
        onnx.save(model, src)
        out = self.path("refused.bin")
        with open(out, "wb") as f:
            f.write(b"keep")
        r = tool("import_onnx.py", src, "-o", out)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.count("Error:"), 1, r.stderr)
        self.assertTrue(r.stderr.startswith("Error: %s does not fit the velmora network" % src),
                        r.stderr)
        for text in expected:
            self.assertIn(text, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep", "an existing weights file must stay untouched")
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".tmp-")], [])
        return r.stderr

    # --- export and import -------------------------------------------------

    def test_export_then_import_gives_the_same_weights_file(self):
        src = weights_path()
        model = self.path("model.onnx")
        back = self.path("back.bin")
        r = tool("export_onnx.py", src, "-o", model)
        self.assertEqual(r.returncode, 0, r.stderr)
        onnx.checker.check_model(model, full_check=True)
        m = onnx.load(model)
        self.assertEqual([i.name for i in m.graph.input], ["input_2"])
        dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
        self.assertEqual(dims, [1, 256, 256, 3])
        self.assertEqual([o.name for o in m.graph.output], ["Softmax"])
        self.assertEqual([n.name for n in m.graph.node], [n.name for n in net.NODES])
        r = tool("import_onnx.py", model, "-o", back)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(src, "rb") as a, open(back, "rb") as b:
            self.assertTrue(a.read() == b.read(), "export then import changed the weights file")

    def test_import_reports_every_initializer_mismatch_at_once(self):
        m = self.base_model()
        inits = m.graph.initializer
        by_name = {t.name: t for t in inits}
        inits.remove(by_name["block7_sepconv21_W_new"])
        wrong_type = numpy_helper.from_array(
            numpy_helper.to_array(by_name["dense_bias_0"]).astype(np.float64), "dense_bias_0")
        by_name["dense_bias_0"].CopyFrom(wrong_type)
        start = by_name[net.RESHAPE_START]
        start.CopyFrom(numpy_helper.from_array(np.array([0, -1], dtype=np.int32), net.RESHAPE_START))
        wrong_shape = numpy_helper.from_array(
            numpy_helper.to_array(by_name["conv2d_1_W_new"]).reshape(256, 128), "conv2d_1_W_new")
        by_name["conv2d_1_W_new"].CopyFrom(wrong_shape)
        self.assert_import_refused(
            m, "initializer block7_sepconv21_W_new is missing",
            "initializer dense_bias_0: element type double, expected float",
            "initializer %s: element type int32, expected int64" % net.RESHAPE_START,
            "initializer conv2d_1_W_new: shape (256, 128), expected (256, 128, 1, 1)")

    def test_import_refuses_a_different_network(self):
        def rename(m):
            m.graph.node[40].name = "Add9b"

        def extra(m):
            m.graph.node.append(helper.make_node("Relu", ["Softmax"], ["extra"], name="Relu99"))

        def op_type(m):
            m.graph.node[2].op_type = "Sigmoid"

        def attribute(m):
            for a in m.graph.node[11].attribute:
                if a.name == "strides":
                    a.ints[:] = [1, 1]

        def swapped(m):
            add = m.graph.node[12]
            add.input[:] = [add.input[1], add.input[0]]

        def dropped_bias(m):
            del m.graph.node[7].input[2]

        cases = [
            (rename, "node 41 (Add9) is missing"),
            (extra, "node Relu99 (Relu) is not part of the network"),
            (op_type, "node 3 (Relu34) is Sigmoid, expected Relu"),
            (attribute, "node 12 (xception_block2_sepconv2_bn_FusedBatchNormV3_0_pooling) has "
                        "strides = (1, 1), expected (2, 2)"),
            (swapped, "node 13 (Add12) has operands conv2d, "
                      "xception_block2_sepconv2_bn_FusedBatchNormV3_0_pooling, expected "
                      "xception_block2_sepconv2_bn_FusedBatchNormV3_0_pooling, conv2d"),
            (dropped_bias, "node 8 (block2_sepconv11) has operands block2_sepconv10, "
                           "block2_sepconv11_W_new, expected"),
        ]
        for change, first_difference in cases:
            with self.subTest(change.__name__):
                m = self.base_model()
                change(m)
                self.assert_import_refused(m, "different network: " + first_difference)

    def test_import_checks_a_weights_file_given_instead_of_a_model(self):
        with open(weights_path(), "rb") as f:
            data = f.read()
        copy = self.path("copy.bin")
        r = tool("import_onnx.py", weights_path(), "-o", copy)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(copy, "rb") as f:
            self.assertTrue(f.read() == data)
        for name, bad, text in [("short.bin", data[:-64], "size 83161600 bytes"),
                                ("other.bin", data[:24] + b"\1" * 32 + data[56:],
                                 "made for a different list of constants")]:
            with self.subTest(name):
                src = self.path(name)
                with open(src, "wb") as f:
                    f.write(bad)
                out = self.path("never.bin")
                r = tool("import_onnx.py", src, "-o", out)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_build_takes_its_weights_from_an_onnx_model(self):
        model = self.path("given.onnx")
        m = self.base_model()
        onnx.save(m, model)
        build = self.path("build")
        configure = subprocess.run(
            ["cmake", "-S", ROOT, "-B", build, "-DVEXA_WEIGHTS=" + model, "-DVEXA_BUILD_TESTS=OFF",
             "-DVEXA_BUILD_BENCHMARKS=OFF", "-DVEXA_BUILD_TOOLS=OFF"], capture_output=True, text=True)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        embedded = os.path.join(build, "model", "vexa_weights.bin")

        def build_weights():
            return subprocess.run(["cmake", "--build", build, "--target", "vexa_weights_file"],
                                  capture_output=True, text=True)

        r = build_weights()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(weights_path(), "rb") as a, open(embedded, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the build did not embed the model's weights")
        # A model of another network stops the build and leaves the weights as they were.
        m.graph.node[0].name = "Transpose1"
        onnx.save(m, model)
        r = build_weights()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("different network: node 1 (Transpose163) is missing", r.stdout + r.stderr)
        with open(weights_path(), "rb") as a, open(embedded, "rb") as b:
            self.assertTrue(a.read() == b.read())

    def test_executable_exports_every_constant_with_its_size(self):
        velmora = os.environ.get("VEXA_VELMORA")
        if not velmora or not os.path.exists(velmora):
            self.fail("VEXA_VELMORA does not name the built executable")
        r = subprocess.run(["nm", "-S", "--defined-only", velmora], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        symbols = {}
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) == 4:
                symbols[f[3]] = (int(f[0], 16), int(f[1], 16), f[2])
        for c in net.CONSTANTS:
            with self.subTest(c.name):
                self.assertIn(c.name, symbols)
                address, size, kind = symbols[c.name]
                self.assertEqual(size, net.nbytes(c))
                self.assertEqual(address % 64, 0)
                # Global read-only data for the weights, global writable data for the shape.
                self.assertEqual(kind, "R" if c.dtype == net.FLOAT else "D")

    # --- generators ---------------------------------------------------------

    def test_default_weights_are_deterministic_and_scaled(self):
        a, b = self.path("w1.bin"), self.path("w2.bin")
        for p in (a, b):
            r = tool("make_weights.py", "-o", p)
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(a, "rb") as fa, open(b, "rb") as fb:
            self.assertTrue(fa.read() == fb.read(), "two runs gave different weights")
        w = net.read_weights(a)
        self.assertEqual(w[net.RESHAPE_START].tolist(), [0, -1])
        # Spot checks of the scaling: He-normal pointwise before a Relu, 1/3 for depthwise.
        self.assertAlmostEqual(float(np.std(w["block5_sepconv11_W_new"])), (2 / 728) ** 0.5, 3)
        self.assertAlmostEqual(float(np.std(w["block5_sepconv1_depthwise_kernel_0"])), 1 / 3, 2)
        self.assertAlmostEqual(float(np.std(w["block5_sepconv31_W_new"])),
                               (1 / 728) ** 0.5 / 8 ** 0.5, 3)

    def test_sample_inputs_are_deterministic_image_like_text(self):
        texts = []
        for variant, name in [(1, "s1a.txt"), (1, "s1b.txt"), (2, "s2.txt")]:
            r = tool("make_sample.py", "--variant", str(variant), "-o", self.path(name))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.path(name)) as f:
                texts.append(f.read())
        self.assertEqual(texts[0], texts[1])
        self.assertNotEqual(texts[0], texts[2])
        for text in (texts[0], texts[2]):
            self.assertNotIn("\n", text)
            words = text.split(" ")
            self.assertEqual(len(words), 196608)
            self.assertTrue(all(w == "%g" % float(w) for w in words))
            v = np.array([float(w) for w in words])
            self.assertGreaterEqual(v.min(), -1)
            self.assertLessEqual(v.max(), 1)
            self.assertGreater(v.std(), 0.2)  # a picture, not a flat field

    def test_stale_generated_files_are_detected(self):
        model_dir = self.path("model")
        os.mkdir(model_dir)
        names = tool("gen_model.py", "--list").stdout.split()
        self.assertIn("velmora_model.cpp", names)
        for name in names:
            shutil.copy(os.path.join(ROOT, "model", name), model_dir)
        r = tool("gen_model.py", "--check", "--model-dir", model_dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        target = os.path.join(model_dir, "velmora_model.cpp")
        with open(target) as f:
            text = f.read()
        with open(target, "w") as f:
            f.write(text.replace("{2, 2}", "{1, 1}", 1))
        r = tool("gen_model.py", "--check", "--model-dir", model_dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn("velmora_model.cpp is stale", r.stderr)
        self.assertIn("-    std::vector<int> block1_conv1_strides = {1, 1};", r.stdout)


if __name__ == "__main__":
    unittest.main()
