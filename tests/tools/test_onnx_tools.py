#!/usr/bin/python3
"""The model tools: ONNX export and import, the generators and the stale-file check.

Runs with the weights file of the build (VEXA_WEIGHTS_BIN); each case is one
ctest test (tests/tools/CMakeLists.txt lists them).
"""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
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


def tool(name, *args, text=True, capture_output=True, **kw):
    return subprocess.run([PY, os.path.join(TOOLS, name)] + list(args),
                          capture_output=capture_output, text=text, **kw)


def kind(path):
    """What is at path, without following a link: 'missing', 'file', 'fifo', 'link -> X', ..."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return "missing"
    if stat.S_ISLNK(mode):
        return "link -> " + os.readlink(path)
    for test, name in ((stat.S_ISREG, "file"), (stat.S_ISFIFO, "fifo"), (stat.S_ISCHR, "char"),
                       (stat.S_ISSOCK, "socket"), (stat.S_ISDIR, "dir")):
        if test(mode):
            return name
    return "other"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FifoReader:
    """A reader on a FIFO, so that a writer can open it; finish() gives what arrived.

    It holds a writing end of its own, so that neither the reader nor the test blocks when the
    writer never comes (or replaced the FIFO by a file).
    """

    def __init__(self, path):
        self.keeper = os.open(path, os.O_RDWR)
        self.fd = os.open(path, os.O_RDONLY)
        self.chunks = []
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _read(self):
        while True:
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                break
            self.chunks.append(chunk)
        os.close(self.fd)

    def finish(self):
        os.close(self.keeper)
        self.thread.join()
        return b"".join(self.chunks)


def weights_path():
    path = os.environ.get("VEXA_WEIGHTS_BIN")
    if not path or not os.path.exists(path):
        raise AssertionError("VEXA_WEIGHTS_BIN does not name the build's weights file")
    return path


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def open_files(pid):
    """What the open file descriptors of a process name (gone ones skipped)."""
    names = []
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return names
    for fd in fds:
        try:
            names.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return names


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

    def assert_no_temporary_file(self, directory):
        self.assertEqual([n for n in os.listdir(directory) if n.startswith(".tmp-")], [])

    def assert_one_error_line(self, r, text, status=1):
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
        self.assertIn(text, r.stderr)

    def writers(self):
        """(tool, arguments before -o) for every tool that writes a file."""
        model = self.path("writer-input.onnx")
        if not os.path.exists(model):
            onnx.save(self.base_model(), model)
        return [("export_onnx.py", [weights_path()]), ("import_onnx.py", [model]),
                ("make_weights.py", []), ("make_sample.py", ["--variant", "2"])]

    # --- export and import -------------------------------------------------

    def test_export_then_import_gives_the_same_weights_file(self):
        src = weights_path()
        model = self.path("model.onnx")
        back = self.path("back.bin")
        r = tool("export_onnx.py", src, "-o", model)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "wrote %s\n" % model)
        onnx.checker.check_model(model, full_check=True)
        m = onnx.load(model)
        self.assertEqual([i.name for i in m.graph.input], ["input_2"])
        dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
        self.assertEqual(dims, [1, 256, 256, 3])
        self.assertEqual([o.name for o in m.graph.output], ["Softmax"])
        self.assertEqual([n.name for n in m.graph.node], [n.name for n in net.NODES])
        r = tool("import_onnx.py", model, "-o", back)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "wrote %s\n" % back)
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
        entries, _ = net.layout()
        bias = next(off for c, off, _ in entries if c.name == "dense_bias_0")
        nan_bias = data[:bias] + np.array([1, np.nan, np.inf, -np.inf, 0], "<f4").tobytes() \
            + data[bias + 20:]
        for name, bad, text in [("short.bin", data[:-64], "size 83161600 bytes"),
                                ("other.bin", data[:24] + b"\1" * 32 + data[56:],
                                 "made for a different list of constants"),
                                ("nan.bin", nan_bias, "initializer dense_bias_0: 3 of 5 values "
                                                      "are not finite (1 NaN, 2 infinite)")]:
            with self.subTest(name):
                src = self.path(name)
                with open(src, "wb") as f:
                    f.write(bad)
                out = self.path("never.bin")
                r = tool("import_onnx.py", src, "-o", out)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_import_refuses_non_finite_weights(self):
        m = self.base_model()
        by_name = {t.name: t for t in m.graph.initializer}

        def spoil(name, values):
            a = numpy_helper.to_array(by_name[name]).copy()
            a.flat[:len(values)] = values
            by_name[name].CopyFrom(numpy_helper.from_array(a, name))

        spoil("block5_sepconv1_depthwise_kernel_0", [np.nan] * 7)
        spoil("dense_kernel_0", [np.inf, -np.inf, np.nan])
        by_name["conv2d_W_new"].dims[:] = [128, 64]
        # Every spoiled initializer is named in the one error, beside the other mismatches.
        self.assert_import_refused(
            m, "initializer block5_sepconv1_depthwise_kernel_0: 7 of 6552 values are not finite "
               "(7 NaN, 0 infinite)",
            "initializer dense_kernel_0: 3 of 10240 values are not finite (1 NaN, 2 infinite)",
            "initializer conv2d_W_new: shape (128, 64), expected (128, 64, 1, 1)")

    # --- writing: special files, failures, signals ---------------------------

    def test_writers_write_into_special_files_and_replace_links(self):
        """Every writer on every kind of target: what it leaves there and where the bytes go."""
        d = self.path("targets")
        os.mkdir(d)
        regular = os.path.join(d, "regular")
        cases = [
            # (target, set-up, status, kind afterwards, where the bytes must be)
            ("new", None, 0, "file", "target"),
            ("existing", "file", 0, "file", "target"),
            ("fifo", "fifo", 0, "fifo", "reader"),
            ("to-null", "link:/dev/null", 0, "link -> /dev/null", None),
            ("to-stdout", "link:/proc/self/fd/1", 0, "link -> /proc/self/fd/1", "stdout"),
            ("to-regular", "link:" + regular, 0, "file", "target"),
            ("dangling", "link:" + os.path.join(d, "nowhere"), 0, "file", "target"),
            ("socket", "socket", 1, "socket", None),
            ("directory", "dir", 1, "dir", None),
        ]
        for name, args in self.writers():
            expected = None
            for target, setup, status, after, where in cases:
                with self.subTest(tool=name, target=target):
                    out = os.path.join(d, "%s-%s" % (name, target))
                    with open(regular, "wb") as f:
                        f.write(b"other file")
                    reader = sock = None
                    if setup == "file":
                        with open(out, "wb") as f:
                            f.write(b"old")
                    elif setup == "fifo":
                        os.mkfifo(out)
                        reader = FifoReader(out)
                    elif setup == "socket":
                        sock = socket.socket(socket.AF_UNIX)
                        sock.bind(out)
                    elif setup == "dir":
                        os.mkdir(out)
                    elif setup:
                        os.symlink(setup[len("link:"):], out)
                    try:
                        r = tool(name, *args, "-o", out, text=False, timeout=300)
                    finally:
                        got = reader.finish() if reader else None
                        if sock:
                            sock.close()
                    stderr = r.stderr.decode()
                    self.assertEqual(r.returncode, status, stderr)
                    self.assertEqual(kind(out), after)
                    self.assertEqual(stat.S_ISCHR(os.stat("/dev/null").st_mode), True)
                    self.assertEqual(read(regular), b"other file", "a link was followed")
                    self.assertFalse(os.path.exists(os.path.join(d, "nowhere")))
                    self.assert_no_temporary_file(d)
                    if status:
                        self.assertEqual(stderr.count("\n"), 1, stderr)
                        self.assertIn("Error: %s is a %s; nothing written"
                                      % (out, after.replace("dir", "directory")), stderr)
                        continue
                    if expected is None:
                        expected = read(out)  # the first row writes a plain new file
                        self.assertGreater(len(expected), 1000)
                    if where == "target":
                        self.assertTrue(read(out) == expected)
                    elif where == "reader":
                        self.assertTrue(got == expected, "the FIFO's reader got other bytes")
                    elif where == "stdout":
                        self.assertTrue(r.stdout == expected, "the bytes did not reach stdout "
                                        "alone (%d bytes, expected %d)"
                                        % (len(r.stdout), len(expected)))

    def test_failures_are_one_error_line_and_lose_nothing(self):
        d = self.path("failures")
        os.mkdir(d)
        os.chmod(d, 0o755)
        model = self.writers()[1][1][0]
        junk, short_model, short_weights = (os.path.join(d, n)
                                            for n in ("junk.onnx", "short.onnx", "short.bin"))
        with open(junk, "wb") as f:
            f.write(b"hello\n")
        with open(short_model, "wb") as f:
            f.write(read(model)[:1 << 20])
        with open(short_weights, "wb") as f:
            f.write(read(weights_path())[:1 << 20])
        locked = os.path.join(d, "locked")
        os.mkdir(locked, 0o555)
        secret = os.path.join(d, "secret.onnx")
        shutil.copy(model, secret)
        os.chmod(secret, 0)
        # Root reads and writes anything: the permission rows run as nobody then.
        as_user = {"user": 65534} if os.geteuid() == 0 else {}
        kept = os.path.join(d, "kept.bin")
        file_dir = os.path.join(d, "plain")
        with open(file_dir, "w") as f:
            f.write("x")
        # The devices are reached through links: a writer that replaced its target then
        # replaces the link, never the machine's device.
        full = os.path.join(d, "full")
        os.symlink("/dev/full", full)
        self.assertEqual(kind("/dev/full"), "char")
        w = weights_path()
        cases = [
            ("import_onnx.py", [model, "-o", "/nodir/x.bin"], {},
             "Error: cannot write /nodir/x.bin (No such file or directory)", 1),
            ("import_onnx.py", [model, "-o", file_dir + "/x.bin"], {},
             "Error: cannot write %s/x.bin (Not a directory)" % file_dir, 1),
            ("import_onnx.py", [os.path.join(d, "absent.onnx"), "-o", kept], {},
             "Error: cannot read %s (No such file or directory)" % os.path.join(d, "absent.onnx"),
             1),
            ("import_onnx.py", [junk, "-o", kept], {},
             "Error: cannot read %s as an ONNX model (" % junk, 1),
            ("import_onnx.py", [short_model, "-o", kept], {},
             "Error: cannot read %s as an ONNX model (" % short_model, 1),
            ("import_onnx.py", [short_weights, "-o", kept], {},
             "Error: %s: size 1048576 bytes (header says 83161664), expected 83161664"
             % short_weights, 1),
            ("export_onnx.py", [short_weights, "-o", kept], {},
             "Error: %s: size 1048576 bytes" % short_weights, 1),
            ("export_onnx.py", [d, "-o", kept], {}, "Error: cannot read %s (Is a directory)" % d,
             1),
            ("import_onnx.py", [secret, "-o", kept], as_user,
             "Error: cannot read %s (Permission denied)" % secret, 1),
            ("export_onnx.py", [w, "-o", os.path.join(locked, "m.onnx")], as_user,
             "Error: cannot write %s/m.onnx (Permission denied)" % locked, 1),
            ("make_weights.py", ["-o", full], {},
             "Error: cannot write %s (No space left on device)" % full, 1),
            ("make_sample.py", ["-o", "/nodir/s.txt"], {},
             "Error: cannot write /nodir/s.txt (No such file or directory)", 1),
            ("import_onnx.py", [], {}, "Error: the following arguments are required: model", 2),
            ("export_onnx.py", [w, "-o", kept, "--bogus"], {},
             "Error: unrecognized arguments: --bogus", 2),
            ("make_sample.py", ["--variant", "x", "-o", kept], {},
             "Error: argument --variant: invalid int value: 'x'", 2),
        ]
        for name, args, kw, text, status in cases:
            with self.subTest(tool=name, args=args):
                with open(kept, "wb") as f:
                    f.write(b"keep")
                r = tool(name, *args, **kw)
                self.assert_one_error_line(r, text, status)
                self.assertEqual(kind(full), "link -> /dev/full")
                self.assertEqual(read(kept), b"keep")
                self.assertEqual(os.listdir(locked), [])
                self.assert_no_temporary_file(d)
        # A failed report of success is a failure too, after the file was written whole.
        with open(full, "w") as no_space:
            r = tool("export_onnx.py", w, "-o", kept, stdout=no_space, capture_output=False,
                     stderr=subprocess.PIPE)
        self.assert_one_error_line(r, "Error: cannot write standard output (No space left on "
                                      "device)")
        onnx.checker.check_model(kept)

    def test_a_stopped_writer_leaves_no_temporary_file(self):
        """SIGTERM, SIGINT or SIGHUP while the output is half written: the old file stays.

        Also while the tool still loads its modules: one line, no traceback."""
        d = self.path("stopped")
        os.mkdir(d)
        model = self.writers()[1][1][0]
        out = os.path.join(d, "out")
        cases = [("export_onnx.py", weights_path(), signal.SIGTERM, "writing"),
                 ("import_onnx.py", model, signal.SIGTERM, "writing"),
                 ("import_onnx.py", model, signal.SIGINT, "writing"),
                 ("export_onnx.py", weights_path(), signal.SIGHUP, "writing"),
                 ("import_onnx.py", model, signal.SIGINT, "loading"),
                 ("make_weights.py", "--seed=1", signal.SIGTERM, "loading")]
        for name, src, sig, when in cases:
            with self.subTest(tool=name, signal=sig.name, when=when):
                for attempt in range(20):  # until the signal lands while the output is open
                    with open(out, "wb") as f:
                        f.write(b"keep")
                    p = subprocess.Popen([PY, os.path.join(TOOLS, name), src, "-o", out],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    writing = False
                    while when == "loading" and p.poll() is None:
                        if "_multiarray_umath" in read_text("/proc/%d/maps" % p.pid):
                            os.kill(p.pid, sig)  # numpy is being loaded: the handler is in place
                            writing = True
                            break
                    while p.poll() is None and not writing:
                        writing = any(t.startswith(d + "/.tmp-") for t in open_files(p.pid))
                        if writing:
                            os.kill(p.pid, signal.SIGSTOP)
                            # Frozen: it is still writing only if the file is still open.
                            writing = any(t.startswith(d + "/.tmp-") for t in open_files(p.pid))
                            if writing:
                                os.kill(p.pid, sig)
                            os.kill(p.pid, signal.SIGCONT)
                    stdout, stderr = p.communicate(timeout=300)
                    if writing:
                        break
                self.assertTrue(writing, "never caught the tool while " + when)
                self.assertEqual(p.returncode, -sig, stderr)
                self.assertEqual(stderr, "Error: stopped by %s\n" % sig.name)
                self.assertEqual(stdout, "")
                self.assertEqual(read(out), b"keep")
                self.assertEqual(os.listdir(d), ["out"])

    def test_tools_print_their_version(self):
        with open(os.path.join(ROOT, "VERSION")) as f:
            version = f.read().strip()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        for name in ("import_onnx.py", "export_onnx.py", "make_weights.py", "make_sample.py"):
            with self.subTest(name):
                # From another directory, to show it finds VERSION next to the script.
                r = tool(name, "--version", cwd="/")
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, "%s %s\n" % (name, version), ""))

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
