"""The velmora network: its 117 constants and its 132 nodes, in one place.

Every other piece (the generated model function, the weight embedding, the
default weights, ONNX import and export, the tests) reads these tables, so a
change here is a change everywhere.

Weights file layout (little-endian), written by write_weights and read back by
read_weights:

    offset 0   8 bytes   magic b"VEXAWTS1"
    offset 8   u32       format version (1)
    offset 12  u32       number of arrays (117)
    offset 16  u64       total file size in bytes
    offset 24  32 bytes  SHA-256 of manifest_signature() (names, types, shapes, order)
    offset 56  8 bytes   zero
    offset 64  ...       the arrays in CONSTANTS order, each starting at a multiple of 64
                         (its offset is given by layout()), row-major, zero padding between

The embedding takes each array straight out of this file with .incbin at its
layout() offset, so the file is the executable's weight image byte for byte.
"""

import hashlib
import struct
from collections import Counter, namedtuple

import numpy as np

import cli

INPUT_NAME = "input_2"
INPUT_SHAPE = (1, 256, 256, 3)
OUTPUT_FILE = "dense.out"

# Element types of the constants, with their numpy form and size.
FLOAT = "float32"
INT64 = "int64"
DTYPES = {FLOAT: np.dtype("<f4"), INT64: np.dtype("<i8")}

Constant = namedtuple("Constant", "name dtype shape")
# attrs: tuple of (attribute, kind, value) in setting order; kind is
# "ints" (vector of int), "int" or "string".
# inputs: operand names in compute order: INPUT_NAME, an earlier node's name,
# a constant's name, or None for the empty bias of a depthwise convolution.
Node = namedtuple("Node", "pos op name inputs attrs shape")

# --- attribute sets ---------------------------------------------------------


def stem_attrs(stride):
    return (("auto_pad", "string", "VALID"), ("dilations", "ints", (1, 1)),
            ("group", "int", 1), ("kernel_shape", "ints", (3, 3)),
            ("strides", "ints", (stride, stride)))


def depthwise_attrs(group):
    return (("dilations", "ints", (1, 1)), ("group", "int", group),
            ("kernel_shape", "ints", (3, 3)), ("pads", "ints", (1, 1, 1, 1)),
            ("strides", "ints", (1, 1)))


POINTWISE = (("dilations", "ints", (1, 1)), ("group", "int", 1),
             ("kernel_shape", "ints", (1, 1)), ("strides", "ints", (1, 1)))
SHORTCUT = (("dilations", "ints", (1, 1)), ("group", "int", 1),
            ("kernel_shape", "ints", (1, 1)), ("pads", "ints", (0, 0, 0, 0)),
            ("strides", "ints", (2, 2)))
POOL = (("auto_pad", "string", "SAME_UPPER"), ("ceil_mode", "int", 0),
        ("kernel_shape", "ints", (3, 3)), ("strides", "ints", (2, 2)))
NONE = ()


def _perm(*p):
    return (("perm", "ints", tuple(p)),)


# --- nodes ------------------------------------------------------------------


def _build_nodes():
    rows = []

    def add(op, name, inputs, attrs, shape):
        rows.append((op, name, tuple(inputs), attrs, tuple(shape)))

    def conv(name, x, attrs, shape):
        add("Conv", name, (x, name + "_W_new", name + "_B_new"), attrs, shape)

    def dw(block, k, x, group, shape):
        name = "block%d_sepconv%d0" % (block, k)
        add("Conv", name, (x, "block%d_sepconv%d_depthwise_kernel_0" % (block, k), None),
            depthwise_attrs(group), shape)
        return name

    def pw(block, k, x, shape):
        name = "block%d_sepconv%d1" % (block, k)
        conv(name, x, POINTWISE, shape)
        return name

    def pool_name(block):
        return "xception_block%d_sepconv2_bn_FusedBatchNormV3_0_pooling" % block

    # Nodes 1-31: input transpose and entry flow (blocks 1-4).
    add("Transpose", "Transpose163", (INPUT_NAME,), _perm(0, 3, 1, 2), (1, 3, 256, 256))
    conv("block1_conv1", "Transpose163", stem_attrs(2), (1, 32, 127, 127))
    add("Relu", "Relu34", ("block1_conv1",), NONE, (1, 32, 127, 127))
    conv("block1_conv2", "Relu34", stem_attrs(1), (1, 64, 125, 125))
    add("Relu", "Relu31", ("block1_conv2",), NONE, (1, 64, 125, 125))
    conv("conv2d", "Relu31", SHORTCUT, (1, 128, 63, 63))
    dw(2, 1, "Relu31", 64, (1, 64, 125, 125))
    pw(2, 1, "block2_sepconv10", (1, 128, 125, 125))
    add("Relu", "Relu33", ("block2_sepconv11",), NONE, (1, 128, 125, 125))
    dw(2, 2, "Relu33", 128, (1, 128, 125, 125))
    pw(2, 2, "block2_sepconv20", (1, 128, 125, 125))
    add("MaxPool", pool_name(2), ("block2_sepconv21",), POOL, (1, 128, 63, 63))
    add("Add", "Add12", (pool_name(2), "conv2d"), NONE, (1, 128, 63, 63))
    conv("conv2d_1", "Add12", SHORTCUT, (1, 256, 32, 32))
    add("Relu", "Relu32", ("Add12",), NONE, (1, 128, 63, 63))
    dw(3, 1, "Relu32", 128, (1, 128, 63, 63))
    pw(3, 1, "block3_sepconv10", (1, 256, 63, 63))
    add("Relu", "Relu29", ("block3_sepconv11",), NONE, (1, 256, 63, 63))
    dw(3, 2, "Relu29", 256, (1, 256, 63, 63))
    pw(3, 2, "block3_sepconv20", (1, 256, 63, 63))
    add("MaxPool", pool_name(3), ("block3_sepconv21",), POOL, (1, 256, 32, 32))
    add("Add", "Add11", (pool_name(3), "conv2d_1"), NONE, (1, 256, 32, 32))
    conv("conv2d_2", "Add11", SHORTCUT, (1, 728, 16, 16))
    add("Relu", "Relu28", ("Add11",), NONE, (1, 256, 32, 32))
    dw(4, 1, "Relu28", 256, (1, 256, 32, 32))
    pw(4, 1, "block4_sepconv10", (1, 728, 32, 32))
    add("Relu", "Relu23", ("block4_sepconv11",), NONE, (1, 728, 32, 32))
    dw(4, 2, "Relu23", 728, (1, 728, 32, 32))
    pw(4, 2, "block4_sepconv20", (1, 728, 32, 32))
    add("MaxPool", pool_name(4), ("block4_sepconv21",), POOL, (1, 728, 16, 16))
    add("Add", "Add10", (pool_name(4), "conv2d_2"), NONE, (1, 728, 16, 16))

    # Nodes 32-111: middle flow, blocks 5-12: (X, R1, R2, R3, A).
    middle = {
        5: ("Add10", "Relu30", "Relu25", "Relu18", "Add9"),
        6: ("Add9", "Relu27", "Relu22", "Relu15", "Add8"),
        7: ("Add8", "Relu26", "Relu20", "Relu12", "Add7"),
        8: ("Add7", "Relu24", "Relu17", "Relu10", "Add6"),
        9: ("Add6", "Relu21", "Relu14", "Relu8", "Add5"),
        10: ("Add5", "Relu19", "Relu11", "Relu6", "Add4"),
        11: ("Add4", "Relu16", "Relu9", "Relu5", "Add3"),
        12: ("Add3", "Relu13", "Relu7", "Relu3", "Add2"),
    }
    s = (1, 728, 16, 16)
    for block in range(5, 13):
        x, r1, r2, r3, a = middle[block]
        assert len(rows) + 1 == 32 + 10 * (block - 5)
        prev = x
        for k, relu in ((1, r1), (2, r2), (3, r3)):
            add("Relu", relu, (prev,), NONE, s)
            prev = pw(block, k, dw(block, k, relu, 728, s), s)
        add("Add", a, (prev, x), NONE, s)

    # Nodes 112-132: exit flow (blocks 13, 14) and head.
    conv("conv2d_3", "Add2", SHORTCUT, (1, 1024, 8, 8))
    add("Relu", "Relu4", ("Add2",), NONE, (1, 728, 16, 16))
    dw(13, 1, "Relu4", 728, (1, 728, 16, 16))
    pw(13, 1, "block13_sepconv10", (1, 728, 16, 16))
    add("Relu", "Relu2", ("block13_sepconv11",), NONE, (1, 728, 16, 16))
    dw(13, 2, "Relu2", 728, (1, 728, 16, 16))
    pw(13, 2, "block13_sepconv20", (1, 1024, 16, 16))
    add("MaxPool", pool_name(13), ("block13_sepconv21",), POOL, (1, 1024, 8, 8))
    add("Add", "Add1", (pool_name(13), "conv2d_3"), NONE, (1, 1024, 8, 8))
    dw(14, 1, "Add1", 1024, (1, 1024, 8, 8))
    pw(14, 1, "block14_sepconv10", (1, 1536, 8, 8))
    add("Relu", "Relu1", ("block14_sepconv11",), NONE, (1, 1536, 8, 8))
    dw(14, 2, "Relu1", 1536, (1, 1536, 8, 8))
    pw(14, 2, "block14_sepconv20", (1, 2048, 8, 8))
    add("Relu", "Relu", ("block14_sepconv21",), NONE, (1, 2048, 8, 8))
    head = "xception_block14_sepconv2_act_Relu_0_"
    add("GlobalAveragePool", head + "pooling", ("Relu",), NONE, (1, 2048, 1, 1))
    add("Transpose", head + "transpose", (head + "pooling",), _perm(0, 2, 3, 1), (1, 1, 1, 2048))
    add("Reshape", head + "reshape", (head + "transpose", head + "reshape_start"), NONE, (1, 2048))
    add("MatMul", "dense", (head + "reshape", "dense_kernel_0"), NONE, (1, 5))
    add("Add", "Add", ("dense", "dense_bias_0"), NONE, (1, 5))
    add("Softmax", "Softmax", ("Add",), (("axis", "int", -1),), (1, 5))

    return tuple(Node(i + 1, *row) for i, row in enumerate(rows))


NODES = _build_nodes()
OUTPUT_NODE = NODES[-1].name

# --- constants in creation order -------------------------------------------

_DEPTHWISE_ORDER = [
    (14, 2), (14, 1), (13, 2), (12, 3), (13, 1), (11, 3), (10, 3), (12, 2), (9, 3),
    (11, 2), (8, 3), (10, 2), (7, 3), (12, 1), (9, 2), (6, 3), (11, 1), (8, 2), (5, 3),
    (10, 1), (7, 2), (9, 1), (6, 2), (4, 2), (8, 1), (5, 2), (7, 1), (6, 1), (4, 1),
    (3, 2), (5, 1), (3, 1), (2, 2), (2, 1),
]

# Conv nodes with weights and bias, in the order their (W, B) pairs are created.
_WEIGHTED_ORDER = """
block14_sepconv21 block14_sepconv11 conv2d_3 block13_sepconv21 block12_sepconv31
block13_sepconv11 block11_sepconv31 block10_sepconv31 block12_sepconv21 block9_sepconv31
block11_sepconv21 block8_sepconv31 block10_sepconv21 block7_sepconv31 block12_sepconv11
block9_sepconv21 block6_sepconv31 block11_sepconv11 block8_sepconv21 block5_sepconv31
block10_sepconv11 block7_sepconv21 conv2d_2 block9_sepconv11 block6_sepconv21
block4_sepconv21 block8_sepconv11 block5_sepconv21 block7_sepconv11 conv2d_1
block6_sepconv11 block4_sepconv11 block3_sepconv21 block5_sepconv11 conv2d
block3_sepconv11 block2_sepconv21 block1_conv2 block2_sepconv11 block1_conv1
""".split()


def _infer_shapes():
    """Output shape of every node and shape of every constant, from the graph."""
    shapes = {INPUT_NAME: INPUT_SHAPE}
    const = {}
    for n in NODES:
        x = shapes[n.inputs[0]]
        a = {k: v for k, _, v in n.attrs}
        if n.op == "Transpose":
            out = tuple(x[p] for p in a["perm"])
        elif n.op in ("Relu",):
            out = x
        elif n.op == "Conv":
            n_, c, h, w = x
            k = a["kernel_shape"]
            st = a["strides"]
            g = a["group"]
            pads = a.get("pads", (0, 0, 0, 0))
            assert a.get("auto_pad", "NOTSET") in ("NOTSET", "VALID")
            hw = [(d + pads[i] + pads[i + 2] - k[i]) // st[i] + 1 for i, d in enumerate((h, w))]
            m = n.shape[1]  # channel count is the one thing the weights decide
            if n.inputs[2] is None:
                assert g == c == m, n.name  # depthwise: one filter per channel
            const[n.inputs[1]] = (m, c // g, k[0], k[1])
            if n.inputs[2] is not None:
                const[n.inputs[2]] = (m,)
            out = (n_, m, hw[0], hw[1])
        elif n.op == "MaxPool":
            n_, c, h, w = x
            st = a["strides"]
            assert a["auto_pad"] == "SAME_UPPER"  # each size becomes ceil(size / stride)
            out = (n_, c, -(-h // st[0]), -(-w // st[1]))
        elif n.op == "Add":
            y = shapes.get(n.inputs[1])
            if y is None:  # classifier bias: one value per class
                y = (x[-1],)
                const[n.inputs[1]] = y
            out = x if len(x) >= len(y) else y
            assert x[-len(y):] == y, n.name
        elif n.op == "GlobalAveragePool":
            out = x[:2] + (1, 1)
        elif n.op == "Reshape":
            const[n.inputs[1]] = (2,)
            out = (x[0], int(np.prod(x[1:])))
        elif n.op == "MatMul":
            const[n.inputs[1]] = (x[-1], n.shape[-1])
            out = x[:-1] + (n.shape[-1],)
        elif n.op == "Softmax":
            out = x
        else:
            raise AssertionError(n.op)
        assert out == n.shape, (n.pos, n.name, out, n.shape)
        shapes[n.name] = out
    return shapes, const


def _build_constants():
    _, shapes = _infer_shapes()
    head = "xception_block14_sepconv2_act_Relu_0_reshape_start"
    order = [("dense_kernel_0", FLOAT), ("dense_bias_0", FLOAT), (head, INT64)]
    order += [("block%d_sepconv%d_depthwise_kernel_0" % bk, FLOAT) for bk in _DEPTHWISE_ORDER]
    for node in _WEIGHTED_ORDER:
        order += [(node + "_W_new", FLOAT), (node + "_B_new", FLOAT)]
    assert sorted(n for n, _ in order) == sorted(shapes), "constant list and graph disagree"
    return tuple(Constant(n, t, shapes[n]) for n, t in order)


CONSTANTS = _build_constants()
CONSTANT_BY_NAME = {c.name: c for c in CONSTANTS}
NODE_BY_NAME = {n.name: n for n in NODES}
RESHAPE_START = "xception_block14_sepconv2_act_Relu_0_reshape_start"
RESHAPE_START_VALUE = (0, -1)


def nbytes(c):
    return int(np.prod(c.shape)) * DTYPES[c.dtype].itemsize


def output_bytes():
    """Bytes of float node outputs one run allocates; the Reshape output views its operand."""
    return sum(4 * int(np.prod(n.shape)) for n in NODES if n.op != "Reshape")


def _self_check():
    counts = Counter(n.op for n in NODES)
    assert len(NODES) == 132
    assert counts == {"Conv": 74, "Relu": 35, "Add": 13, "MaxPool": 4, "Transpose": 2,
                      "GlobalAveragePool": 1, "Reshape": 1, "MatMul": 1, "Softmax": 1}, counts
    assert len(set(n.name for n in NODES)) == 132
    assert len(CONSTANTS) == 117
    assert sum(nbytes(c) for c in CONSTANTS) == 83159748
    assert sum(int(np.prod(c.shape)) for c in CONSTANTS if c.dtype == FLOAT) == 20789933
    kinds = Counter("dw" if "depthwise" in c.name else c.name[-5:] for c in CONSTANTS)
    assert kinds["dw"] == 34 and kinds["W_new"] == 40 and kinds["B_new"] == 40
    assert CONSTANT_BY_NAME["block5_sepconv1_depthwise_kernel_0"].shape == (728, 1, 3, 3)
    assert int(np.prod(CONSTANT_BY_NAME["block14_sepconv21_W_new"].shape)) == 3145728
    # Every node operand is the input, an earlier node, a constant or the empty bias.
    seen = {INPUT_NAME}
    for n in NODES:
        for i in n.inputs:
            assert i is None or i in seen or i in CONSTANT_BY_NAME, (n.name, i)
        seen.add(n.name)
    assert output_bytes() == 162446908


_self_check()

# --- the weights file -------------------------------------------------------

MAGIC = b"VEXAWTS1"
VERSION = 1
HEADER_SIZE = 64
ALIGN = 64


def manifest_signature():
    return "".join("%s %s %s\n" % (c.name, c.dtype, ",".join(map(str, c.shape)))
                   for c in CONSTANTS).encode()


def layout():
    """(constant, offset, size in bytes) for every constant, and the file size."""
    out = []
    off = HEADER_SIZE
    for c in CONSTANTS:
        off = -(-off // ALIGN) * ALIGN
        out.append((c, off, nbytes(c)))
        off += nbytes(c)
    return out, -(-off // ALIGN) * ALIGN


def header():
    _, total = layout()
    h = MAGIC + struct.pack("<IIQ", VERSION, len(CONSTANTS), total)
    h += hashlib.sha256(manifest_signature()).digest()
    return h + b"\0" * (HEADER_SIZE - len(h))


def weights_bytes(arrays):
    """The weights file image for a dict name -> numpy array (shapes checked)."""
    entries, total = layout()
    buf = bytearray(total)
    buf[:HEADER_SIZE] = header()
    for c, off, size in entries:
        a = np.ascontiguousarray(arrays[c.name], dtype=DTYPES[c.dtype])
        if a.shape != c.shape:
            raise ValueError("%s: shape %s, expected %s" % (c.name, a.shape, c.shape))
        buf[off:off + size] = a.tobytes()
    return bytes(buf)


def atomic_write(path, data):
    """Write data to path: a regular file is replaced atomically, a device or FIFO written into
    (cli.write_file); the writer of every tool."""
    return cli.write_file(path, data)


def write_weights(path, arrays):
    return atomic_write(path, weights_bytes(arrays))


def check_weights_bytes(data):
    """Problems with a weights file image, as a list of strings (empty when sound)."""
    _, total = layout()
    problems = []
    if len(data) < HEADER_SIZE or data[:8] != MAGIC:
        return ["not a weights file (bad magic)"]
    version, count, size = struct.unpack_from("<IIQ", data, 8)
    if version != VERSION:
        problems.append("format version %d, expected %d" % (version, VERSION))
    if count != len(CONSTANTS):
        problems.append("%d arrays, expected %d" % (count, len(CONSTANTS)))
    if data[24:56] != hashlib.sha256(manifest_signature()).digest():
        problems.append("made for a different list of constants")
    if size != total or len(data) != total:
        problems.append("size %d bytes (header says %d), expected %d" % (len(data), size, total))
    return problems


def read_weights(path):
    """dict name -> numpy array from a weights file; ValueError when it is not sound."""
    _, total = layout()
    with open(path, "rb") as f:
        data = f.read(total + 1)  # enough to see a wrong size; /dev/zero cannot fill memory
    problems = check_weights_bytes(data)
    if problems:
        raise ValueError("%s: %s" % (path, "; ".join(problems)))
    entries, _ = layout()
    return {c.name: np.frombuffer(data, DTYPES[c.dtype], int(np.prod(c.shape)), off).reshape(c.shape)
            for c, off, _ in entries}


if __name__ == "__main__":
    entries, total = layout()
    print("%d nodes, %d constants, %d bytes of constants, weights file %d bytes"
          % (len(NODES), len(CONSTANTS), sum(nbytes(c) for c in CONSTANTS), total))
