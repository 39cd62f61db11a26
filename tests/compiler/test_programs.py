#!/usr/bin/python3
"""Compiled programs against ONNX Runtime: the conformance graphs, the torchvision models and the
digits example, built once per build by tests/compiler/CMakeLists.txt (VEXA_TEST_PROGRAMS names
that build directory); velmora regenerated through the compiler; the compiler's refusals."""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)

import gen_model  # noqa: E402
import vexa_compile as vc  # noqa: E402
from vexa_compile import backend, ort  # noqa: E402

PROGRAMS = os.environ.get("VEXA_TEST_PROGRAMS", "")
COMPILE = os.path.join(ROOT, "tools", "vexa-compile")
DIGITS = os.path.join(ROOT, "examples", "digits")


def within(ours, theirs):
    return float(np.max(np.abs(ours - theirs) / (1.0 + np.abs(theirs)))) if theirs.size else 0.0


def feeds_of(model, rng):
    inits = {i.name for i in model.graph.initializer}
    return {vi.name: rng.standard_normal([d.dim_value for d in vi.type.tensor_type.shape.dim]).astype(np.float32)
            for vi in model.graph.input if vi.name not in inits}


def run_program(exe, feeds, outputs, raw=None):
    """Runs a compiled program on feeds (in graph input order) in a scratch directory; returns
    its exit status, standard error and {output: array} read from the result files. raw, a dict,
    receives the standard output ("stdout") and each result file's bytes (by output)."""
    with tempfile.TemporaryDirectory(prefix="vexa-prog-") as tmp:
        files = []
        for k, arr in enumerate(feeds.values()):
            f = os.path.join(tmp, "in%d.txt" % k)
            with open(f, "w") as fh:
                fh.write(" ".join("%.9g" % v for v in arr.ravel()))
            files.append(f)
        r = subprocess.run([exe, *files], cwd=tmp, capture_output=True, text=True)
        if raw is not None:
            raw["stdout"] = r.stdout
        got = {}
        for name, (file, shape) in outputs.items():
            path = os.path.join(tmp, file)
            if os.path.exists(path):
                with open(path, "rb") as fh:
                    data = fh.read()
                if raw is not None:
                    raw[name] = data
                got[name] = np.array([float(v) for v in data.split()], np.float32).reshape(shape)
        return r.returncode, r.stderr, got


def card(exe):
    with open(exe + ".json") as f:
        return json.load(f)


def program(name):
    return os.path.join(PROGRAMS, name)


@unittest.skipUnless(PROGRAMS and ort.available(), "run by ctest (needs the built programs and ONNX Runtime)")
class Conformance(unittest.TestCase):
    # (program, opset of its model, exact rounding): every convolution is in the opset-13 graph.
    PROGRAMS = [("conformance_11", 11, False), ("conformance_13", 13, False), ("conformance_13_exact", 13, True)]

    def test_every_case_matches_onnx_runtime_in_either_rounding_without_a_warning(self):
        import make_models
        rng = np.random.default_rng(3)
        models = make_models.conformance()
        for name, opset, exact in self.PROGRAMS:
            model = models[opset]
            with self.subTest(name):
                exe = program(name)
                c = card(exe)
                self.assertEqual(c["exact_rounding"], exact)
                self.assertEqual([i["name"] for i in c["inputs"]],
                                 [vi.name for vi in model.graph.input
                                  if vi.name not in {t.name for t in model.graph.initializer}])
                feeds = feeds_of(model, rng)
                theirs = ort.run(model, feeds)
                outs = {o["name"]: (o["file"], o["shape"]) for o in c["outputs"]}
                self.assertEqual(sorted(outs), sorted(theirs))
                raw = {}
                status, err, ours = run_program(exe, feeds, outs, raw)
                self.assertEqual(status, 0, err)
                # SAME and VALID padding and ceil mode run as explicit pads: no operator warns.
                self.assertEqual([l for l in raw["stdout"].splitlines() if l.startswith("Warn")], [])
                for out, expected in theirs.items():
                    self.assertEqual(ours[out].shape, expected.shape, out)
                    self.assertLessEqual(within(ours[out], expected), 1e-5, out)

    def test_folded_relus_and_residuals_give_the_bits_of_separate_nodes(self):
        import make_models
        model = make_models.conformance()[13]
        feeds = feeds_of(model, np.random.default_rng(8))
        runs = []
        for name, folds in (("conformance_13", True), ("conformance_13_separate", False)):
            exe = program(name)
            c = card(exe)
            self.assertEqual((c["fold_relu"], c["exact_rounding"]), (folds, False))
            # Not two copies of one program: only the first has Convs and Adds that compute their Relu.
            sources = os.path.join(PROGRAMS, name + ".vexa")
            text = ""
            for f in sorted(os.listdir(sources)):
                if f.endswith(".cpp"):
                    with open(os.path.join(sources, f)) as fh:
                        text += fh.read()
            self.assertEqual("setFoldedRelu(true)" in text, folds)
            # and Convs that add a residual (a fourth operand).
            self.assertEqual(bool(re.search(r"op_\w+\.compute\([^,()]+, [^,()]+, [^,()]+(\(\))?, [^,()]+\);", text)),
                             folds)
            for op in ("Conv", "Add"):
                folded_ops = re.findall(r"vexa::%s<[^>]*> (op_\w+)\(.*\);\n(?:    .*setAttribute.*\n|    .*= .*;\n|"
                                        r"    .*setRounding.*\n)*    \1\.setFoldedRelu\(true\);" % op, text)
                self.assertEqual(bool(folded_ops), folds, op)
            raw = {}
            status, err, _ = run_program(exe, feeds, {o["name"]: (o["file"], o["shape"]) for o in c["outputs"]}, raw)
            self.assertEqual(status, 0, err)
            runs.append(raw)
        folded, separate = runs
        self.assertEqual(sorted(folded), sorted(separate))
        for out in folded:
            if out != "stdout":
                self.assertTrue(folded[out] == separate[out], out)

    def test_usage_lists_every_input_and_output_file(self):
        exe = program("conformance_13")
        c = card(exe)
        r = subprocess.run([exe], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[1], "Usage: %s%s" % (exe, "".join(' <datafile for input "%s">' % i["name"]
                                                                   for i in c["inputs"])))
        self.assertEqual(lines[3], "This model has %d input(s):" % len(c["inputs"]))
        shape = ", ".join
        for k, i in enumerate(c["inputs"]):
            self.assertEqual(lines[4 + k], '\t %d. "%s" (shape %s):' % (k + 1, i["name"], shape(map(str, i["shape"]))))
        rest = lines[4 + len(c["inputs"]):]
        self.assertEqual(rest[0], "Output(s) will be written in file(s):")
        self.assertEqual(rest[1:-1], ['\t %d. "%s" (shape %s):' % (k + 1, o["file"], shape(map(str, o["shape"])))
                                      for k, o in enumerate(c["outputs"])])
        # Fewer data files than inputs is a usage error too; nothing is written.
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run([exe, "a.txt"], cwd=tmp, capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(os.listdir(tmp), [])

    def test_a_missing_data_file_writes_nothing(self):
        exe = program("conformance_11")
        n = len(card(exe)["inputs"])
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run([exe] + ["missing.txt"] * n, cwd=tmp, capture_output=True, text=True)
            self.assertEqual(r.returncode, 2)
            self.assertIn("Could not open file missing.txt", r.stderr)
            self.assertEqual(os.listdir(tmp), [])


@unittest.skipUnless(PROGRAMS and ort.available(), "run by ctest (needs the built programs and ONNX Runtime)")
class Zoo(unittest.TestCase):
    def test_torchvision_models_match_onnx_runtime(self):
        import make_models
        for name in make_models.ZOO:
            with self.subTest(name):
                path = os.path.join(PROGRAMS, "onnx", name + ".onnx")
                exe = program("zoo_" + name)
                x = {"image": np.random.default_rng(5).standard_normal(
                    (1, 3, make_models.ZOO_SIZE, make_models.ZOO_SIZE)).astype(np.float32)}
                theirs = ort.run(path, x)["logits"]
                status, err, ours = run_program(exe, x, {"logits": ("logits.out", (1, 1000))})
                self.assertEqual(status, 0, err)
                self.assertLessEqual(within(ours["logits"], theirs), 1e-5, name)
                self.assertEqual(card(exe)["inputs"][0]["layout"], "channel-first")


@unittest.skipUnless(PROGRAMS and ort.available(), "run by ctest (needs the built programs and ONNX Runtime)")
class Digits(unittest.TestCase):
    def test_the_embedding_program_gets_onnx_runtimes_class_for_every_held_out_image(self):
        held = np.load(os.path.join(DIGITS, "heldout.npz"))
        images = held["images"].astype("<f4")
        m = onnx.load(os.path.join(DIGITS, "digits.onnx"))
        for vi in list(m.graph.input) + list(m.graph.output):
            vi.type.tensor_type.shape.dim[0].dim_value = len(images)
        theirs = ort.run(m, {"image": images})["probs"].argmax(axis=1)
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "images.f32")
            images.tofile(raw)
            r = subprocess.run([program("embed_digits"), raw], cwd=tmp, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.listdir(tmp), ["images.f32"])  # no file of its own
        ours = np.array([int(v) for v in r.stdout.split()])
        self.assertEqual(len(ours), len(images))
        np.testing.assert_array_equal(ours, theirs)
        np.testing.assert_array_equal(ours, held["torch_classes"])

    def test_threads_running_the_embedded_model_at_once_get_the_bits_of_one_call_at_a_time(self):
        images = np.load(os.path.join(DIGITS, "heldout.npz"))["images"].astype("<f4")
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "images.f32")
            images.tofile(raw)
            for threads in (2, 4, 8):
                with self.subTest(threads=threads):
                    r = subprocess.run([program("embed_digits_threads"), raw, str(threads), "3"], cwd=tmp,
                                       capture_output=True, text=True, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(r.stdout, "%d images, %d threads x 3 rounds: 0 failed, 0 differ from one call "
                                               "at a time\n" % (len(images), threads))

    def test_the_executable_and_its_model_card(self):
        exe = program("digits")
        c = card(exe)
        with open(os.path.join(DIGITS, "labels.txt")) as f:
            self.assertEqual(c["labels"], f.read().split())
        self.assertEqual(c["inputs"], [{"name": "image", "shape": [1, 1, 8, 8], "layout": "channel-first",
                                        "scale": dict(backend.SCALES["ink"], kind="ink")}])
        self.assertEqual(c["outputs"], [{"name": "probs", "file": "probs.out", "shape": [1, 10]}])
        held = np.load(os.path.join(DIGITS, "heldout.npz"))
        status, err, ours = run_program(exe, {"image": held["images"][0][None]},
                                        {"probs": ("probs.out", (1, 10))})
        self.assertEqual(status, 0, err)
        self.assertEqual(int(ours["probs"].argmax()), int(held["torch_classes"][0]))

    def test_an_endless_data_file_stops_at_the_bound_with_this_models_sizes(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run([program("digits"), "/dev/zero"], cwd=tmp, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stderr, "Error: input file /dev/zero gave 0 of the 64 values needed in its first "
                                       "1073741824 bytes, where reading stops (a complete input is about 640 bytes); "
                                       "nothing was computed.\n")
            self.assertEqual(os.listdir(tmp), [])


def write_png(path, pixels):
    """pixels: uint8 (h, w) grey or (h, w, 3) RGB, written as an 8-bit PNG."""
    h, w = pixels.shape[:2]
    colour = 2 if pixels.ndim == 3 else 0
    rows = b"".join(b"\0" + pixels[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


TOOLS = os.environ.get("VEXA_TEST_TOOLS", "")


@unittest.skipUnless(PROGRAMS and TOOLS and ort.available(), "run by ctest (needs the built programs and tools)")
class DigitsImages(unittest.TestCase):
    """Held-out digits as photos would show them (dark ink on light paper, enlarged), through
    velmora-prep --model, the compiled program and velmora-show --model."""

    def test_prepared_as_the_card_says_classified_as_onnx_runtime_and_shown_by_label(self):
        held = np.load(os.path.join(DIGITS, "heldout.npz"))
        exe, model = program("digits"), os.path.join(DIGITS, "digits.onnx")
        labels = card(exe)["labels"]
        prep, show = os.path.join(TOOLS, "velmora-prep"), os.path.join(TOOLS, "velmora-show")
        # (held-out index, enlargement, ink colour (None: grey file)): enlarged by whole factors the
        # area average gives the 8 x 8 pixels back exactly, so the tensor is known to the bit.
        cases = [(0, 4, None), (3, 4, None), (17, 1, None), (42, 5, None), (101, 3, (40, 40, 160)),
                 (222, 4, (0, 0, 0)), (449, 2, None)]
        for index, factor, ink in cases:
            with self.subTest(index=index, factor=factor, ink=ink), \
                    tempfile.TemporaryDirectory(prefix="vexa-digit-") as tmp:
                ink_amount = held["images"][index, 0].astype(np.float64)  # pixel / 16, 1 = full ink
                if ink is None:
                    pixels = np.rint(255 * (1 - ink_amount)).astype(np.uint8)
                    grey = pixels.astype(np.float64)
                else:  # paper white, the ink's colour where the digit is drawn
                    rgb = np.rint(255 + ink_amount[..., None] * (np.array(ink) - 255.0)).astype(np.uint8)
                    pixels, c = rgb, rgb.astype(np.float64)
                    same = (c[..., 0] == c[..., 1]) & (c[..., 1] == c[..., 2])
                    grey = np.where(same, c[..., 0], (299 * c[..., 0] + 587 * c[..., 1] + 114 * c[..., 2]) / 1000)
                big = np.kron(pixels, np.ones((factor, factor, 1) if pixels.ndim == 3 else (factor, factor),
                                              np.uint8))
                write_png(os.path.join(tmp, "digit.png"), big)
                r = subprocess.run([prep, "digit.png", "-o", "t.txt", "--model", exe + ".json"], cwd=tmp,
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(tmp, "t.txt")) as f:
                    tensor = np.array([float(v) for v in f.read().split()], np.float32).reshape(1, 1, 8, 8)
                np.testing.assert_array_equal(tensor[0, 0], ((255 - grey) / 255).astype(np.float32))

                r = subprocess.run([exe, "t.txt"], cwd=tmp, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(tmp, "probs.out")) as f:
                    ours = np.array([float(v) for v in f.read().split()])
                theirs = ort.run(model, {"image": tensor})["probs"][0]
                self.assertEqual(int(ours.argmax()), int(theirs.argmax()))
                # The scaling matches the training: the right digit, as PyTorch classified it.
                self.assertEqual(int(ours.argmax()), int(held["torch_classes"][index]))

                r = subprocess.run([show, "--model", exe + ".json"], cwd=tmp, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(len(lines), 10, r.stdout)
                self.assertEqual(lines[0].split()[0], labels[int(ours.argmax())], r.stdout)


@unittest.skipUnless(PROGRAMS and TOOLS, "run by ctest (needs the built programs and tools)")
class DigitsClassify(unittest.TestCase):
    """digits-classify, the batch classifier vexa_add_model gives the digits model: the numbers of
    velmora-prep --model digits.json IMAGE -o t.txt && digits t.txt, in velmora-classify's csv."""

    def test_held_out_photos_give_the_probabilities_of_prep_and_the_program_bit_for_bit(self):
        held = np.load(os.path.join(DIGITS, "heldout.npz"))
        exe, prep = program("digits"), os.path.join(TOOLS, "velmora-prep")
        labels = card(exe)["labels"]
        with tempfile.TemporaryDirectory(prefix="vexa-digits-classify-") as tmp:
            # (file, held-out index, how it is drawn): heldout_input.py's photos (grey, 32 x 32), an
            # RGB one in blue ink, one stretched to 40 x 24 (resampled unevenly), one of 8 x 8.
            images = []
            for index in (0, 3, 17, 42, 101, 449):
                name = "digit %d.png" % index
                subprocess.run([sys.executable, os.path.join(DIGITS, "heldout_input.py"), str(index), "--png",
                                os.path.join(tmp, name)], check=True, capture_output=True)
                images.append(name)
            ink = held["images"][222, 0].astype(np.float64)
            blue = np.rint(255 + ink[..., None] * (np.array([40, 40, 160]) - 255.0)).astype(np.uint8)
            write_png(os.path.join(tmp, "blue.png"), np.kron(blue, np.ones((3, 3, 1), np.uint8)))
            paper = np.rint(255 * (1 - held["images"][7, 0])).astype(np.uint8)
            write_png(os.path.join(tmp, "wide.png"), np.kron(paper, np.ones((3, 5), np.uint8)))
            write_png(os.path.join(tmp, "small.png"), paper)
            images += ["blue.png", "wide.png", "small.png"]

            # The reference: each image prepared by velmora-prep and run by the digits program; the
            # prepared values (9 digits, the exact floats) also through digits_run, whose nine-digit
            # probabilities are the floats themselves.
            inputs, six = [], []
            for name in images:
                subprocess.run([prep, "--model", exe + ".json", name, "-o", "t.txt"], cwd=tmp, check=True,
                               capture_output=True)
                subprocess.run([exe, "t.txt"], cwd=tmp, check=True, capture_output=True)
                with open(os.path.join(tmp, "t.txt")) as f:
                    inputs.append(np.array(f.read().split(), np.float32))
                with open(os.path.join(tmp, "probs.out")) as f:
                    six.append(f.read().split())
            np.array(inputs, "<f4").tofile(os.path.join(tmp, "inputs.f32"))
            r = subprocess.run([program("embed_digits"), "inputs.f32", "--probabilities"], cwd=tmp, check=True,
                               capture_output=True, text=True)
            exact = [line.split() for line in r.stdout.splitlines()]
            self.assertEqual([["%g" % float(v) for v in row] for row in exact],
                             [["%g" % float(v) for v in row] for row in six])

            with open(os.path.join(tmp, "bad.png"), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n but cut short")
            expected = "file,status,class,probability," + ",".join(labels) + "\n"
            for name, values in zip(images, exact):
                top = int(np.argmax(np.array(values, np.float32)))
                quoted = '"%s"' % name if "," in name else name
                expected += "%s,ok,%s,%s,%s\n" % (quoted, labels[top], values[top], ",".join(values))
                if name == "digit 42.png":
                    expected += "bad.png,Could not decode image bad.png: the PNG file is truncated or corrupt " \
                                "(first not IHDR).,,,,,,,,,,,,\n"
            order = images[:4] + ["bad.png"] + images[4:]
            for jobs in ("1", "4"):
                with self.subTest(jobs=jobs):
                    r = subprocess.run([program("digits-classify"), "-j", jobs] + order, cwd=tmp,
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stderr, "Error: Could not decode image bad.png: the PNG file is truncated "
                                               "or corrupt (first not IHDR).\n")
                    self.assertEqual(r.stdout, expected)

    def test_the_card_gives_its_options_and_refuses_velmoras_scaling(self):
        tool = program("digits-classify")
        r = subprocess.run([tool, "--help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: digits-classify [options] IMAGE...\n"), r.stdout)
        self.assertIn("(1 to 10, default\n                          10)", r.stdout)
        self.assertNotIn("--scale", r.stdout)
        for args, message in [(["--scale", "unit", "x.png"], "option --scale does not go with digits-classify: "
                                                             "the model card gives the scaling."),
                              (["--top", "11", "x.png"], "option --top takes a whole number from 1 to 10, not '11'.")]:
            with self.subTest(args=args):
                r = subprocess.run([tool] + args, capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", "Error: %s\n" % message))

    def test_only_image_classifiers_get_the_tool(self):
        # The conformance models have several inputs and outputs: the compiler says why not.
        for opset in (11, 13):
            model = os.path.join(PROGRAMS, "onnx", "conformance_%d.onnx" % opset)
            r = subprocess.run([sys.executable, COMPILE, model, "--classifier"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, r"^no image classifier: it has \d+ inputs; an image classifier has one\n$")
            self.assertFalse(os.path.exists(program("conformance_%d-classify" % opset)))
        r = subprocess.run([sys.executable, COMPILE, os.path.join(DIGITS, "digits.onnx"), "--classifier"],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout, "image classifier\n")


class Velmora(unittest.TestCase):
    def test_the_exported_network_regenerates_the_committed_sources_and_weights(self):
        tools = os.path.join(ROOT, "tools")
        with tempfile.TemporaryDirectory(prefix="vexa-velmora-") as tmp:
            weights, path, out = (os.path.join(tmp, f) for f in ("w.bin", "velmora.onnx", "gen"))
            subprocess.run([sys.executable, os.path.join(tools, "make_weights.py"), "-o", weights], check=True)
            subprocess.run([sys.executable, os.path.join(tools, "export_onnx.py"), weights, "-o", path], check=True)
            r = subprocess.run([COMPILE, path, "-o", out, "--velmora", "--keep-outputs"], capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("planned peak of intermediate memory 154.9 MiB", r.stdout)
            generated = sorted(os.listdir(out))
            self.assertEqual(generated, sorted([os.path.basename(p) for p in gen_model.outputs(out)] +
                                               [gen_model.WEIGHTS_FILE]))
            for f in generated:
                committed = weights if f == gen_model.WEIGHTS_FILE else os.path.join(ROOT, "model", f)
                with open(os.path.join(out, f), "rb") as a, open(committed, "rb") as b:
                    self.assertTrue(a.read() == b.read(), f)


def kept_index(graph, name):
    return next(i for i, n in enumerate(graph.nodes) if n.name == name)


class MemoryPlan(unittest.TestCase):
    def test_velmora_released_after_last_use(self):
        g = gen_model.velmora_graph()
        kept, released = gen_model.MemoryPlan(g, True), gen_model.MemoryPlan(g, False)
        self.assertEqual(kept.peak_bytes, 162446908)
        self.assertEqual(round(released.peak_bytes / 2 ** 20, 1), 17.2)
        # A program that keeps its outputs lets them go at the same last uses when its caller asks.
        self.assertEqual(kept.release, released.release)
        self.assertEqual(kept.released_peak_bytes, released.peak_bytes)
        self.assertIn("Relu26", kept.release[kept_index(g, "block7_sepconv10")])

    def test_a_view_keeps_its_source_and_segments_release_what_they_are_given(self):
        import make_models
        case = dict((c[0], c[1]) for c in make_models.plan_cases())["view_outlives_its_source"]
        graph = vc.lower(case, name="plan")
        for keep in (False, True):
            with self.subTest(keep_outputs=keep):
                gen = gen_model.Generator(gen_model.from_frontend(graph, "test"),
                                          gen_model.general_profile(graph, segments=3, keep_outputs=keep))
                where = {x: i for i, xs in gen.plan.release.items() for x in xs}
                order = [n.name for n in graph.nodes]
                add = order.index(next(n.name for n in graph.nodes if n.op == "Add"))
                relu = next(n.name for n in graph.nodes if n.op == "Relu" and n.inputs == (graph.inputs[0].name,))
                self.assertEqual(where[relu], add)  # not after the Reshape that viewed it
                # Every release is in scope: the tensor is made in that segment or handed to it.
                for k, (lo, hi, needed) in enumerate(gen.segments):
                    for i in range(lo, hi):
                        for x in gen.plan.release.get(i, ()):
                            self.assertTrue(lo <= order.index(x) < hi or x in needed, (k, x))
                # Kept outputs go only when the run lets them.
                code = "".join(gen.nodes_code(k) for k in range(len(gen.segments)))
                conditional = "if (run.releasesOutputs()) %s = vexa::tensor<float>();" % relu
                self.assertEqual(conditional in code, keep)
                self.assertIn("%s = vexa::tensor<float>();" % relu, code)


class Refusals(unittest.TestCase):
    def test_nothing_is_generated_for_a_refused_model(self):
        import test_refusals
        table = {case: m for case, m, _, _ in test_refusals.REFUSALS}
        digits = onnx.load(os.path.join(DIGITS, "digits.onnx"))
        with tempfile.TemporaryDirectory() as tmp:
            for model, args, status, words in [
                    (table["output_files_that_collide"], [], 1, "would both be written to 'a_b.out'"),
                    (table["non_finite_initializer"], [], 1, "non-finite"),
                    (digits, ["--name", "sub/model"], 2, "only letters, digits"),
                    (digits, ["--name", ".."], 2, "must begin with"),
                    (digits, ["--labels", os.path.join(ROOT, "labels.txt")], 2, "5 class name(s)")]:
                with self.subTest(words):
                    path = os.path.join(tmp, "m.onnx")
                    onnx.save(model, path)
                    out = os.path.join(tmp, "out")
                    r = subprocess.run([COMPILE, path, "-o", out, *args], capture_output=True, text=True)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_make_compile_refuses_a_name_with_a_path(self):
        r = subprocess.run(["make", "-C", ROOT, "compile", "ONNX=" + os.path.join(DIGITS, "digits.onnx"), "NAME=../x"],
                           capture_output=True, text=True, cwd=ROOT)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no path", r.stderr)


@unittest.skipUnless(PROGRAMS, "run by ctest (needs the project's digits program)")
class MakeCompile(unittest.TestCase):
    """`make compile` as the README gives it, in a build directory of its own: it builds the model
    stand-alone (its own kernels library) and the program answers as the project's build does."""

    def test_make_compile_builds_a_program_with_the_projects_answers(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run(["make", "compile", "ONNX=" + os.path.join(DIGITS, "digits.onnx"),
                                "SCALE=ink", "LABELS=" + os.path.join(DIGITS, "labels.txt"), "BUILD=" + tmp],
                               capture_output=True, text=True, cwd=ROOT, timeout=1500)
            self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
            exe = os.path.join(tmp, "models", "digits", "digits")
            self.assertEqual(r.stdout.splitlines()[-1], exe)
            self.assertTrue(os.path.exists(exe + "-classify"))
            outputs = []
            for built in (exe, program("digits")):
                run = os.path.join(tmp, "run_" + str(len(outputs)))
                os.mkdir(run)
                subprocess.run([sys.executable, os.path.join(DIGITS, "heldout_input.py"), "17", "-o",
                                os.path.join(run, "d.txt")], check=True, capture_output=True)
                done = subprocess.run([built, "d.txt"], cwd=run, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(os.path.join(run, "probs.out"), "rb") as f:
                    outputs.append(f.read())
            self.assertEqual(outputs[0], outputs[1])


if __name__ == "__main__":
    unittest.main()
