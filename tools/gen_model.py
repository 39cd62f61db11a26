#!/usr/bin/python3
"""Generates a network program's sources from a lowered graph.

For velmora (the default) the graph is tools/network.py, and the files are

    model/velmora_graph.h      the graph's facts: inputs, outputs, nodes, constants, FLOPs
    model/velmora_segments.h      what the translation units of the network share
    model/velmora_model.cpp    the model function, the constants and the first nodes
    model/velmora_segmentN.cpp    the other nodes, a few blocks per translation unit
    model/weights.h            declarations of the compiled-in constant arrays
    model/weights.S            their definitions, taken from the weights file with .incbin

The network is straight-line code, one block per node. It is cut into several translation
units so that they compile side by side: each segment creates its nodes and then calls the next
segment, so every object still lives to the end of the run and is destroyed in reverse order.

With --check nothing is written: the exit status is 1 (with a diff) when a
committed file differs from what the tables give.
"""

import argparse
import difflib
import hashlib
import os
import struct
import sys
from collections import namedtuple

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network as net  # noqa: E402
from vexa_compile import names  # noqa: E402
from vexa_compile.graph import conv_residual  # noqa: E402

WEIGHTS_FILE = "vexa_weights.bin"

CLASS = {
    "Conv": "vexa::Conv<float, float, float>",
    "Relu": "vexa::Relu<float, float>",
    "Add": "vexa::Add<float, float, float>",
    "MaxPool": "vexa::MaxPool<float, float>",
    "GlobalAveragePool": "vexa::GlobalAveragePool<float, float>",
    "Transpose": "vexa::Transpose<float, float>",
    "Reshape": "vexa::Reshape<float, float, long>",
    "MatMul": "vexa::MatMul<float, float, float>",
    "Softmax": "vexa::Softmax<float, float>",
}
CTYPE = {net.FLOAT: "float", net.INT64: "long"}
ATTR_TYPE = {"ints": "std::vector<int>", "int": "int", "string": "std::string"}

# The graph the generator works on. Names are C identifiers already; `origin` keeps the name the
# model gave (for messages and the usage text).
GTensor = namedtuple("GTensor", "name origin shape")
GConst = namedtuple("GConst", "name dtype shape")
GNode = namedtuple("GNode", "op name inputs attrs shape relu", defaults=(False,))
GOutput = namedtuple("GOutput", "origin node shape file")
GGraph = namedtuple("GGraph", "name source inputs consts nodes outputs")

# How one program is generated: its function names and files, and how many segments its network
# is cut into.
#   keep_outputs    every node output lives to the end of the run (velmora's lifecycle) unless the
#                   caller lets them go (runState::releaseOutputs: a caller that reads only the
#                   results, such as the batch classifier); otherwise each is released after its
#                   last use
#   exact_rounding  convolutions round every product before adding it (velmora's rule); otherwise
#                   (general profile only) they take the fused multiply-add rounding
#   fold_relu       the graph's Relus were folded into the Convs and Adds before them where they
#                   could be (vexa_compile.passes; a folded node carries relu), recorded in the facts
#   general         any model: C-linkage symbols and file names behind the model's prefix, so
#                   several models link into one program, attribute locals behind a_, exactly
#                   `segments` translation units (empty ones forward), and the embeddable entry.
#                   velmora's own profile keeps its committed spelling.
#   stem            the file names' stem (the model's NAME; its C++ form is the graph's name)
Profile = namedtuple("Profile", "prefix segments input_local keep_outputs exact_rounding fold_relu general stem",
                     defaults=(True, True, False, False, None))


def velmora_graph():
    """velmora's graph, as tools/network.py describes it."""
    return GGraph(
        name="velmora", source="tools/network.py",
        inputs=[GTensor(net.INPUT_NAME, net.INPUT_NAME, net.INPUT_SHAPE)],
        consts=[GConst(c.name, c.dtype, c.shape) for c in net.CONSTANTS],
        nodes=[GNode(n.op, n.name, n.inputs, n.attrs, n.shape) for n in net.NODES],
        outputs=[GOutput(net.OUTPUT_FILE, net.OUTPUT_NODE, net.NODES[-1].shape, net.OUTPUT_FILE)])


VELMORA = Profile(prefix="velmora", segments=8, input_local="input")


def general_profile(graph, segments=4, keep_outputs=False, exact_rounding=False, fold_relu=True, stem=None):
    """The profile of a model other than velmora: identifiers from the graph's (mangled) name,
    files from stem (default the same)."""
    return Profile(prefix=graph.name, segments=segments, input_local="input", keep_outputs=keep_outputs,
                   exact_rounding=exact_rounding, fold_relu=fold_relu, general=True, stem=stem)


def from_frontend(graph, source):
    """A front-end Graph (tools/vexa_compile/graph.py) in the generator's form."""
    return GGraph(name=graph.name, source=source, inputs=list(graph.inputs), consts=list(graph.consts),
                  nodes=list(graph.nodes),
                  outputs=[GOutput(o.origin or o.name, o.node, tuple(o.shape), o.file) for o in graph.outputs])


def velmora_from_frontend(graph):
    """velmora's export through the front end, in velmora's form: its tables' source and output file."""
    g = from_frontend(graph, velmora_graph().source)
    return g._replace(name="velmora", outputs=[o._replace(file=net.OUTPUT_FILE) for o in g.outputs])


def layout(consts):
    """(constant, offset, size in bytes) for every constant, and the weights file's size: the
    arrays in order after a 64-byte header, each at a multiple of 64, as tools/network.py lays out
    velmora's."""
    out = []
    off = net.HEADER_SIZE
    for c in consts:
        off = -(-off // net.ALIGN) * net.ALIGN
        size = count(c.shape) * net.DTYPES[c.dtype].itemsize
        out.append((c, off, size))
        off += size
    return out, -(-off // net.ALIGN) * net.ALIGN


def manifest(consts):
    return "".join("%s %s %s\n" % (c.name, c.dtype, ",".join(map(str, c.shape))) for c in consts).encode()


def weights_image(consts):
    """The weights file of a graph whose constants carry their data (velmora's header format:
    magic, version, array count, size, SHA-256 of the names, types and shapes)."""
    entries, total = layout(consts)
    buf = bytearray(total)
    head = net.MAGIC + struct.pack("<IIQ", net.VERSION, len(consts), total) + hashlib.sha256(manifest(consts)).digest()
    buf[:len(head)] = head
    for c, off, size in entries:
        a = np.ascontiguousarray(c.data, dtype=net.DTYPES[c.dtype])
        if tuple(a.shape) != tuple(c.shape):
            raise ValueError("%s: shape %s, expected %s" % (c.name, a.shape, c.shape))
        buf[off:off + size] = a.tobytes()
    return bytes(buf)


def cstring(text):
    """A C++ string literal holding text exactly (names are data, never code)."""
    out = ['"']
    for b in text.encode():
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7f and c != "?":  # no trigraphs
            out.append(c)
        else:
            out.append('\\%03o' % b)
    out.append('"')
    return "".join(out)


def literal(kind, value):
    if kind == "ints":
        return "{" + ", ".join(str(v) for v in value) + "}"
    if kind == "string":
        return cstring(value)
    return str(value)


def count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def node_flops(node, shapes):
    """Floating-point operations of one node (a multiply-add counts two)."""
    if node.op == "Conv":
        w = shapes[node.inputs[1]]
        extras = [len(node.inputs) > 2 and node.inputs[2], conv_residual(node), node.relu]
        return 2 * count(node.shape) * count(w[1:]) + count(node.shape) * sum(1 for e in extras if e)
    if node.op == "MatMul":
        return 2 * count(node.shape) * shapes[node.inputs[0]][-1]
    if node.op == "Add":
        return count(node.shape) * (2 if node.relu else 1)
    if node.op in ("Relu", "MaxPool", "GlobalAveragePool", "Softmax"):
        return count(shapes[node.inputs[0]])
    return 0


def output_bytes(node):
    """Bytes a node's output allocates: a Reshape views its operand, and a Transpose of rank 0 or 1
    shares its operand's elements."""
    if node.op == "Reshape" or (node.op == "Transpose" and len(node.shape) <= 1):
        return 0
    return 4 * count(node.shape)


class MemoryPlan:
    """When each node output can be released, and the intermediate memory a run then holds.

    An output is released after its last use; a graph output never. A Reshape output is a view
    that does not own its elements, so its source lives as long as the view does (chains of views
    included). keep: every output lives to the end (velmora's lifecycle) unless the run lets them
    go; `release` lists the same last uses either way, `peak_bytes` is the default's peak."""

    def __init__(self, graph, keep):
        nodes = graph.nodes
        made = {n.name: i for i, n in enumerate(nodes)}
        last = dict(made)
        for i, n in enumerate(nodes):
            for x in n.inputs:
                if x in made:
                    last[x] = i
        for o in graph.outputs:
            last[o.node] = len(nodes)
        for n in reversed(nodes):
            if n.op == "Reshape" and n.inputs[0] in made:
                last[n.inputs[0]] = max(last[n.inputs[0]], last[n.name])
        self.keep = keep
        self.release = {}
        for n in nodes:
            if last[n.name] < len(nodes):
                self.release.setdefault(last[n.name], []).append(n.name)
        self.keep_all_bytes = sum(output_bytes(n) for n in nodes)
        live = peak = 0
        size = {n.name: output_bytes(n) for n in nodes}
        for i, n in enumerate(nodes):
            live += size[n.name]
            peak = max(peak, live)
            live -= sum(size[x] for x in self.release.get(i, ()))
        self.released_peak_bytes = peak
        self.peak_bytes = self.keep_all_bytes if keep else peak


class Generator:
    def __init__(self, graph, profile):
        self.g = graph
        self.p = profile
        self.header = "// Generated by tools/gen_model.py from %s; do not edit.\n" % graph.source
        self.const = {c.name: c for c in graph.consts}
        self.input_names = {t.name for t in graph.inputs}
        self.writable = [c for c in graph.consts if c.dtype == net.INT64]
        self.shapes = {t.name: tuple(t.shape) for t in graph.inputs}
        self.shapes.update({c.name: tuple(c.shape) for c in graph.consts})
        self.shapes.update({n.name: tuple(n.shape) for n in graph.nodes})
        self.plan = MemoryPlan(graph, profile.keep_outputs)
        self.segments = self._cut()
        self.input_locals = [self.operand(t.name) for t in graph.inputs]
        # The namespace of the graph's facts: velmora's own, or one behind the model's reserved prefix
        # (a model called `time` or `index` must not meet the C library's functions).
        self.ns = "%s_graph" % graph.name if profile.general else graph.name
        self.stem = profile.stem or graph.name
        if profile.general:
            self._check_locals()

    # --- names ---------------------------------------------------------------

    def symbol(self, c):
        """The C-linkage symbol of a constant's array."""
        return names.asm_symbol(c.name, "%s_k_" % self.p.prefix) if self.p.general else c.name

    def attr_local(self, node, attr):
        return ("a_%s_%s" if self.p.general else "%s_%s") % (node.name, attr)

    @property
    def weights_file(self):
        return "%s.weights" % self.stem if self.p.general else WEIGHTS_FILE

    @property
    def weights_header(self):
        return "%s_weights.h" % self.stem if self.p.general else "weights.h"

    @property
    def weights_source(self):
        return "%s_weights.S" % self.stem if self.p.general else "weights.S"

    @property
    def bounds(self):
        """The symbols that bracket the read-only arrays."""
        stem = self.g.name if self.p.general else "vexa"
        return "%s_weights_begin" % stem, "%s_weights_end" % stem

    def _check_locals(self):
        """Every identifier one function of the network declares is distinct (the front end keeps
        model names off the generator's own: names.RESERVED and the reserved prefixes)."""
        seen = {}
        fixed = ["run", "k", "w", "status", "files", "sink", "shapes"] + self.input_locals
        for x in fixed:
            seen[x] = "the generator"
        for c in self.g.consts:
            for ident in ("c_" + c.name, self.symbol(c)):
                if ident in seen:
                    raise ValueError("constant %s: %s is taken by %s" % (c.name, ident, seen[ident]))
                seen[ident] = "constant " + c.name
        for n in self.g.nodes:
            for ident in [n.name, "op_" + n.name] + [self.attr_local(n, a) for a, _, _ in n.attrs]:
                if ident in seen:
                    raise ValueError("node %s: %s is taken by %s" % (n.name, ident, seen[ident]))
                seen[ident] = "node " + n.name

    # --- names ---------------------------------------------------------------

    def fn(self, what):
        return "%s_%s" % (self.p.prefix, what)

    def operand(self, name):
        if name is None:
            return "vexa::NULL_TENSOR<float>()"
        if name in self.input_names:
            return self.p.input_local if len(self.g.inputs) == 1 else "in_" + name
        if name in self.const:
            return "k.c_" + name
        return name

    # --- segments -----------------------------------------------------------------

    def _cut(self):
        """Node ranges of the translation units, and the outputs each one takes from earlier ones."""
        nodes = self.g.nodes
        size = max(1, -(-len(nodes) // self.p.segments))
        ranges = [(i, min(i + size, len(nodes))) for i in range(0, len(nodes), size)]
        if self.p.general:
            # A fixed set of files whatever the model: the build knows them before it runs.
            ranges += [(len(nodes), len(nodes))] * (self.p.segments - len(ranges))
        made = {}
        for i, n in enumerate(nodes):
            made[n.name] = i
        segments = []
        for lo, hi in ranges:
            needed = []
            for n in nodes[lo:]:
                for x in n.inputs:
                    if x in made and made[x] < lo and x not in needed:
                        needed.append(x)
            for o in self.g.outputs:
                if made[o.node] < lo and o.node not in needed:
                    needed.append(o.node)
            # An output released in this segment or a later one is passed on to where it is released.
            for i in range(lo, len(nodes)):
                for x in self.plan.release.get(i, ()):
                    if made[x] < lo and x not in needed:
                        needed.append(x)
            needed.sort(key=lambda x: made[x])
            segments.append((lo, hi, needed))
        return segments

    def segment_signature(self, k):
        _, _, needed = self.segments[k]
        args = ["[[maybe_unused]] vexa::tensor<float>& %s" % x for x in self.input_locals]
        args += ["vexa::model::runState& run",
                 "%sconst %s& k" % ("[[maybe_unused]] " if self.p.general else "", self.fn("constants"))]
        args += ["vexa::tensor<float>& %s" % x for x in needed]
        return "int %s(%s)" % (self.fn("segment%d" % k), ", ".join(args))

    # --- files -----------------------------------------------------------------

    def graph_h(self):
        g = self.g
        out = [self.header]
        out.append("// The facts of the %s network, for its program, tests and benchmarks.\n" % g.name)
        out.append("#pragma once\n\n#include <cstddef>\n\n#include \"core/tensor\"\n#include \"run.h\"\n\n")
        out.append("namespace %s {\n\n" % self.ns)
        out.append("struct tensorInfo {\n    const char* name;\n    int rank;\n    vexa::INDEX shape[8];\n};\n\n")
        out.append("struct nodeInfo {\n    int index;\n    const char* name;\n    const char* op;\n"
                   "    const char* operands;  // joined by ','; empty for an absent operand\n"
                   "    int rank;\n    vexa::INDEX shape[8];\n    double flops;\n};\n\n")
        out.append("struct constantInfo {\n    const char* name;\n    bool isLong;\n    int rank;\n"
                   "    vexa::INDEX shape[8];\n};\n\n")

        def info(name, shape):
            return "{%s, %d, {%s}}" % (cstring(name), len(shape), ", ".join(map(str, shape)))

        out.append("inline constexpr tensorInfo inputs[] = {\n")
        out += ["    %s,\n" % info(t.origin, t.shape) for t in g.inputs]
        out.append("};\n")
        out.append("// Each output's file name, in the working directory.\n")
        out.append("inline constexpr tensorInfo outputs[] = {\n")
        out += ["    %s,\n" % info(o.file, o.shape) for o in g.outputs]
        out.append("};\n")
        out.append("inline constexpr const char* outputFiles[] = {%s};\n\n"
                   % ", ".join(cstring(o.file) for o in g.outputs))
        out.append("inline constexpr constantInfo constants[] = {\n")
        out += ["    {%s, %s, %d, {%s}},\n" % (cstring(c.name), "true" if c.dtype == net.INT64 else "false",
                                              len(c.shape), ", ".join(map(str, c.shape))) for c in g.consts]
        out.append("};\n\n")
        total = 0
        out.append("inline constexpr nodeInfo nodes[] = {\n")
        for i, n in enumerate(g.nodes):
            f = node_flops(n, self.shapes)
            total += f
            operands = ",".join("" if x is None else x for x in n.inputs)
            out.append("    {%d, %s, %s, %s, %d, {%s}, %d.0},\n"
                       % (i + 1, cstring(n.name), cstring(n.op), cstring(operands), len(n.shape),
                          ", ".join(map(str, n.shape)), f))
        out.append("};\n\n")
        out.append(self.layers_table())
        out.append("inline constexpr size_t nodeCount = %d;\n" % len(g.nodes))
        out.append("inline constexpr size_t constantCount = %d;\n" % len(g.consts))
        out.append("// Floating-point operations of one pass (a multiply-add counts two).\n")
        out.append("inline constexpr double flops = %d.0;\n" % total)
        out.append("// Bytes of node outputs one run allocates (a Reshape output shares its operand's).\n")
        out.append("inline constexpr size_t outputBytes = %d;\n\n"
                   % sum(4 * count(n.shape) for n in g.nodes if n.op != "Reshape"))
        if self.p.general:
            out.append("// The most bytes of node outputs alive at once: %s.\n"
                       % ("every output lives to the end of the run" if self.p.keep_outputs else
                          "each output is released after its last use"))
            out.append("inline constexpr size_t peakBytes = %d;\n" % self.plan.peak_bytes)
            out.append("// How the network was compiled: the convolutions' rounding (exact: each product rounded, then\n"
                       "// added; otherwise one fused multiply-add per tap) and whether Relus were folded into the\n"
                       "// Convs and Adds before them.\n")
            out.append("inline constexpr bool exactRounding = %s;\n" % str(self.p.exact_rounding).lower())
            out.append("inline constexpr bool foldRelu = %s;\n\n" % str(self.p.fold_relu).lower())
        out.append("// The arrays the network writes into (Reshape's target shapes), one set per run in\n"
                   "// flight: the program's run uses the compiled-in arrays themselves.\n")
        out.append("struct writables {\n")
        out += ["    long* %s;\n" % c.name for c in self.writable]
        if not self.writable:
            out.append("    char unused;\n")
        out.append("};\n\n")
        out.append("// The compiled-in arrays as the writable set of a run.\nwritables compiledWritables();\n\n")
        if self.p.general:
            out.append("// A writable set of a run's own: `shapes` (writableLength longs, the caller's) filled with the\n"
                       "// compiled-in entries. Runs on sets of their own share no written memory.\n")
            out.append("inline constexpr size_t writableLength = %d;\n" % max(1, self.writable_length()))
            out.append("writables writablesIn(long* shapes);\n\n")
        out.append("}  // namespace %s\n\n" % self.ns)
        out.append("// The network on a filled input: wraps the constants, runs the nodes and hands the results\n"
                   "// to the run; returns the exit status. The one-argument form writes the result files.\n")
        ins = ", ".join("vexa::tensor<float>& %s" % self.operand(t.name) for t in g.inputs)
        out.append("int %s(%s);\n" % (self.fn("network"), ins))
        out.append("int %s(%s, vexa::model::runState& run);\n" % (self.fn("network"), ins))
        out.append("int %s(%s, vexa::model::runState& run, const %s::writables& w);\n"
                   % (self.fn("network"), ins, self.ns))
        if len(g.inputs) == 1:
            out.append("// The program's entry: reads the data file argv[1] and runs the network.\n")
        else:
            out.append("// The program's entry: reads the data files argv[1] to argv[%d], one per input in order,\n"
                       "// and runs the network.\n" % len(g.inputs))
        out.append("int %s(int argc, char** argv);\n" % self.fn("model"))
        if self.p.general:
            out.append("// The network for a program that embeds it: inputs[i] holds the elements of input i and\n"
                       "// outputs[j] receives those of output j (row-major, sizes as in %s::inputs and\n"
                       "// %s::outputs). No file is read or written; a failure is reported on standard error and\n"
                       "// leaves the outputs untouched. Returns 0 or the executable's exit status for the failure.\n"
                       "// Reentrant: each call writes Reshape's target shapes into a copy of its own, so several\n"
                       "// threads may run the network at once, each getting the bits a single call gets.\n"
                       % (self.ns, self.ns))
            out.append("int %s(const float* const* inputs, float* const* outputs);\n" % self.fn("run"))
        return "".join(out)

    def layer_geometry(self, n):
        """(c, h, w, m, group, kH, kW, strideH, strideW, dilH, dilW, pads (top, left, bottom,
        right), bias) of a rank-4 Conv or MaxPool node, with automatic padding resolved."""
        x = self.shapes[n.inputs[0]]
        if len(x) != 4:
            return None
        a = {k: v for k, _, v in n.attrs}
        _, c, h, w = x
        if n.op == "Conv":
            wshape = self.shapes[n.inputs[1]]
            m, k = wshape[0], tuple(wshape[2:4])
            group = a.get("group", 1)
        else:
            m, k, group = c, tuple(a["kernel_shape"]), c
        strides = tuple(a.get("strides", (1, 1)))
        dil = tuple(a.get("dilations", (1, 1)))
        auto = a.get("auto_pad", "NOTSET")
        if auto in ("SAME_UPPER", "SAME_LOWER"):
            pads = [0, 0, 0, 0]
            for i, d in enumerate((h, w)):
                out = -(-d // strides[i])
                total = max((out - 1) * strides[i] + (k[i] - 1) * dil[i] + 1 - d, 0)
                small, large = total // 2, total - total // 2
                pads[i], pads[i + 2] = (small, large) if auto == "SAME_UPPER" else (large, small)
        elif auto == "VALID":
            pads = [0, 0, 0, 0]
        else:
            pads = list(a.get("pads", (0, 0, 0, 0)))
        bias = n.op == "Conv" and len(n.inputs) > 2 and n.inputs[2] is not None
        return (c, h, w, m, group) + k + strides + dil + tuple(pads) + (bias,)

    def layers_table(self):
        rows = []
        for i, n in enumerate(self.g.nodes):
            if n.op not in ("Conv", "MaxPool"):
                continue
            geo = self.layer_geometry(n)
            if geo is None:
                continue
            fields = ", ".join(str(v) for v in geo[:-1]) + ", " + ("true" if geo[-1] else "false")
            rows.append("    {%d, %s, %s, %s},\n" % (i + 1, cstring(n.name), cstring(n.op), fields))
        out = ["// The geometry of every Conv and MaxPool node (channel-first input c x h x w), automatic\n"
               "// padding resolved, for the kernel tests and benchmarks.\n"]
        out.append("struct layerInfo {\n    int index;\n    const char* name;\n    const char* op;\n"
                   "    vexa::INDEX c, h, w, m, group, kH, kW, strideH, strideW, dilH, dilW;\n"
                   "    vexa::INDEX padTop, padLeft, padBottom, padRight;\n    bool bias;\n};\n\n")
        if rows:
            out.append("inline constexpr layerInfo layers[] = {\n" + "".join(rows) + "};\n\n")
        return "".join(out)

    def segments_h(self):
        out = [self.header]
        out.append("// What the translation units of the network share: the wrapped constants and each\n"
                   "// segment's entry.\n#pragma once\n\n")
        out.append('#include "frame.h"\n#include "observe.h"\n#include "%s_graph.h"\n#include "%s"\n\n'
                   % (self.stem, self.weights_header))
        for op in sorted(CLASS):
            out.append('#include "operators/%s"\n' % op)
        out.append("\n#include <string>\n#include <vector>\n\n")
        out.append("struct %s {\n" % self.fn("constants"))
        for c in self.g.consts:
            out.append("    vexa::tensor<%s>& c_%s;\n" % (CTYPE[c.dtype], c.name))
        out.append("};\n\n")
        for k in range(1, len(self.segments)):
            out.append("%s;\n" % self.segment_signature(k))
        return "".join(out)

    def nodes_code(self, k):
        lo, hi, _ = self.segments[k]
        out = []
        for i in range(lo, hi):
            n = self.g.nodes[i]
            pos = i + 1
            out.append("\n    // %d: %s %s\n" % (pos, n.op, n.name))
            out.append("    run.nodeBegin(%d, %s, %s);\n" % (pos, cstring(n.name), cstring(n.op)))
            op = "op_" + n.name
            out.append("    %s %s(%s);\n" % (CLASS[n.op], op, cstring(n.name)))
            for attr, kind, value in n.attrs:
                local = self.attr_local(n, attr)
                out.append("    %s %s = %s;\n" % (ATTR_TYPE[kind], local, literal(kind, value)))
                out.append("    %s.setAttribute(vexa::attr_%s, %s);\n" % (op, attr, local))
            if n.op == "Conv" and self.p.general:
                if not self.p.exact_rounding:
                    out.append("    %s.setRounding(vexa::kernels::rounding::fused);\n" % op)
            if n.relu and self.p.general:
                out.append("    %s.setFoldedRelu(true);\n" % op)
            args = ", ".join(self.operand(x) for x in n.inputs)
            out.append("    vexa::tensor<float> %s = %s.compute(%s);\n" % (n.name, op, args))
            out.append("    run.nodeDone(%s);\n" % n.name)
            operands = ",".join("" if x is None else x for x in n.inputs)
            out.append("    vexa::model::observeNode(%d, %s, %s, %s, %s);\n"
                       % (pos, cstring(n.name), cstring(n.op), cstring(operands), n.name))
            guard = "if (run.releasesOutputs()) " if self.plan.keep else ""
            for x in self.plan.release.get(i, ()):
                out.append("    %s%s = vexa::tensor<float>();  // its last use\n" % (guard, x))
        out.append("\n")
        if k + 1 < len(self.segments):
            _, _, needed = self.segments[k + 1]
            args = self.input_locals + ["run", "k"] + needed
            out.append("    return %s(%s);\n" % (self.fn("segment%d" % (k + 1)), ", ".join(args)))
        else:
            outs = ", ".join("&" + o.node for o in self.g.outputs)
            out.append("    const int status = run.finish({%s});\n" % outs)
            out.append("    vexa::model::discardContents(run.buffers());\n")
            out.append("    return status;\n")
        return "".join(out)

    def model_cpp(self):
        g = self.g
        ins = self.input_locals
        params = ", ".join("vexa::tensor<float>& %s" % x for x in ins)
        args = ", ".join(ins)
        results = ", ".join(o.file for o in g.outputs)
        out = [self.header]
        out.append("// The %s network: the model function, the %d wrapped constants and the first nodes.\n"
                   % (g.name, len(g.consts)))
        out.append('#include "%s_segments.h"\n' % self.stem)
        if self.p.general:
            out.append('#include "embed.h"\n')
        out.append("\n")
        out.append("%s::writables %s::compiledWritables()\n{\n    return {%s};\n}\n\n"
                   % (self.ns, self.ns, ", ".join("::" + self.symbol(c) for c in self.writable) or "0"))
        if self.p.general:
            out.append(self.writables_in())
        out.append("int %s(%s, vexa::model::runState& run, const %s::writables& w)\n{\n"
                   % (self.fn("network"), params, self.ns))
        if not self.writable:
            out.append("    (void)w;\n")
        for x in ins:
            out.append("    run.addInput(%s);\n" % x)
        out.append("    // Constants: views of the compiled-in arrays, never copied or freed.\n")
        for i, c in enumerate(g.consts):
            t = CTYPE[c.dtype]
            sym = self.symbol(c)
            ptr = "const_cast<float*>(::%s)" % sym if c.dtype == net.FLOAT else "w." + c.name
            out.append("    vexa::tensor<%s> c_%s(%s, {%s}, %s, true);\n"
                       % (t, c.name, ptr, ", ".join(map(str, c.shape)), cstring(c.name)))
            out.append("    vexa::model::observeConstant(%d, %s, %s, c_%s);\n"
                       % (i + 1, cstring(c.name), ptr if c.dtype == net.INT64 else "::" + sym, c.name))
        out.append("    const %s k{\n" % self.fn("constants"))
        cnames = ["c_" + c.name for c in g.consts]
        rows = [", ".join(cnames[i:i + 3]) for i in range(0, len(cnames), 3)]
        out.append("        %s};\n" % ",\n        ".join(rows))
        out.append(self.nodes_code(0))
        out.append("}\n\n")
        out.append("int %s(%s, vexa::model::runState& run)\n{\n"
                   "    return %s(%s, run, %s::compiledWritables());\n}\n\n"
                   % (self.fn("network"), params, self.fn("network"), args, self.ns))
        out.append("int %s(%s)\n{\n" % (self.fn("network"), params))
        out.append("    vexa::model::fileResults files(%s::outputFiles, %d);\n" % (self.ns, len(g.outputs)))
        out.append("    vexa::model::runState run(files, %s::nodeCount);\n" % self.ns)
        out.append("    run.setResultName(%s);\n" % cstring(results))
        out.append("    return run.guard([&] { return %s(%s, run); });\n}\n\n" % (self.fn("network"), args))
        out.append("int %s(int argc, char** argv)\n{\n" % self.fn("model"))
        out.append("    (void)argc;\n")
        for x, t in zip(ins, g.inputs):
            out.append("    vexa::tensor<float> %s({%s}, \"\", vexa::INIT_NONE);\n" % (x, ", ".join(map(str, t.shape))))
        for x in ins:
            out.append("    if (!vexa::model::inputAllocated(%s, %s))\n        return vexa::model::exitRunFailed;\n"
                       % (x, cstring(results)))
        for j, x in enumerate(ins):
            out.append("    if (!vexa::model::readInput(%s, argv[%d]))\n        return vexa::model::exitBadInput;\n"
                       % (x, j + 1))
        out.append("    return %s(%s);\n}\n" % (self.fn("network"), args))
        if self.p.general:
            out.append("\nint %s(const float* const* inputs, float* const* outputs)\n{\n" % self.fn("run"))
            out.append("    // Reshape writes its resolved target shape: into this call's copy, never a shared array.\n")
            out.append("    long shapes[%s::writableLength];\n    const %s::writables w = %s::writablesIn(shapes);\n"
                       % (self.ns, self.ns, self.ns))
            for j, (x, t) in enumerate(zip(ins, g.inputs)):
                out.append("    vexa::tensor<float> %s({%s}, \"\", vexa::INIT_NONE);\n"
                           % (x, ", ".join(map(str, t.shape))))
                out.append("    if (!vexa::model::inputAllocated(%s, \"the result\"))\n"
                           "        return vexa::model::exitRunFailed;\n" % x)
                out.append("    vexa::model::copyIn(%s, inputs[%d]);\n" % (x, j))
            out.append("    vexa::model::copyResults sink(outputs, %d);\n" % len(g.outputs))
            out.append("    vexa::model::runState run(sink, %s::nodeCount);\n" % self.ns)
            out.append("    return run.guard([&] { return %s(%s, run, w); });\n}\n" % (self.fn("network"), args))
        return "".join(out)

    def writable_length(self):
        return sum(count(c.shape) for c in self.writable)

    def writables_in(self):
        """writablesIn: the entries come from literals, so no run ever reads the compiled-in arrays
        (which the executable's run writes)."""
        out = ["%s::writables %s::writablesIn(long* shapes)\n{\n" % (self.ns, self.ns)]
        if not self.writable:
            out.append("    (void)shapes;\n    return {};\n}\n\n")
            return "".join(out)
        values = [int(v) for c in self.writable for v in np.asarray(c.data).reshape(-1)]
        out.append("    static constexpr long initial[%d] = {%s};\n" % (len(values), ", ".join(map(str, values))))
        out.append("    std::copy_n(initial, %d, shapes);\n" % len(values))
        at, fields = 0, []
        for c in self.writable:
            fields.append("shapes + %d" % at)
            at += count(c.shape)
        out.append("    return {%s};\n}\n\n" % ", ".join(fields))
        return "".join(out)

    def segment_cpp(self, k):
        lo, hi, _ = self.segments[k]
        out = [self.header]
        out.append("// The %s network, nodes %d to %d.\n" % (self.g.name, lo + 1, hi))
        out.append('#include "%s_segments.h"\n\n' % self.stem)
        out.append("%s\n{\n" % self.segment_signature(k))
        out.append(self.nodes_code(k))
        out.append("}\n")
        return "".join(out)

    def main_cpp(self):
        g = self.g
        out = [self.header]
        out.append("// Entry of the %s executable: the usage text, or one run of the network.\n" % g.name)
        out.append('#include "program.h"\n#include "%s_graph.h"\n#include "%s"\n\n' % (self.stem, self.weights_header))
        out.append("int main(int argc, char** argv)\n{\n")
        out.append("    return vexa::model::programMain(argc, argv, %s::inputs, %s::outputs, %s::peakBytes, %s, %s,\n"
                   "                                    %s, %s);\n}\n"
                   % (self.ns, self.ns, self.ns, self.bounds[0], self.bounds[1],
                      cstring(", ".join(o.file for o in g.outputs)), self.fn("model")))
        return "".join(out)

    def weights_h(self):
        out = [self.header]
        out.append("// The compiled-in constants, defined in %s from the weights file.\n" % self.weights_source)
        out.append("// C linkage keeps each symbol's name the constant's name.\n#pragma once\n\n")
        out.append('extern "C" {\n')
        for c in self.g.consts:
            const = "const " if c.dtype == net.FLOAT else ""
            out.append("extern %s%s %s[%d];\n" % (const, CTYPE[c.dtype], self.symbol(c), count(c.shape)))
        out.append("// The bounds of the read-only arrays.\n")
        out.append("extern const char %s[];\nextern const char %s[];\n" % self.bounds)
        out.append("}\n")
        return "".join(out)

    def weights_s(self, entries, total):
        out = [self.header]
        out.append("// Each constant is a slice of the weights file \"%s\" (%d bytes), found on the\n"
                   "// assembler's include path; offsets follow the layout of the weights file.\n"
                   % (self.weights_file, total))
        out.append("// Float arrays are read-only; the Reshape target shapes are written at run time.\n")
        begin, end = self.bounds
        out.append("// %s and %s bracket the read-only arrays (paged in early).\n\n" % (begin, end))
        out.append("\t.section .rodata\n\t.balign 4096\n\t.globl %s\n%s:\n\n" % (begin, begin))
        for c, off, size in entries:
            section = ".rodata" if c.dtype == net.FLOAT else ".data"
            sym = self.symbol(c)
            out.append("\t.section %s\n\t.balign 64\n\t.globl %s\n\t.type %s, @object\n"
                       "\t.size %s, %d\n%s:\n\t.incbin \"%s\", %d, %d\n\n"
                       % (section, sym, sym, sym, size, sym, self.weights_file, off, size))
        out.append("\t.section .rodata\n\t.globl %s\n%s:\n\n" % (end, end))
        out.append('\t.section .note.GNU-stack,"",@progbits\n')
        return "".join(out)

    def files(self, model_dir, entries, total):
        name = self.stem
        out = {
            os.path.join(model_dir, "%s_graph.h" % name): self.graph_h(),
            os.path.join(model_dir, "%s_segments.h" % name): self.segments_h(),
            os.path.join(model_dir, "%s_model.cpp" % name): self.model_cpp(),
            os.path.join(model_dir, self.weights_header): self.weights_h(),
            os.path.join(model_dir, self.weights_source): self.weights_s(entries, total),
        }
        for k in range(1, len(self.segments)):
            out[os.path.join(model_dir, "%s_segment%d.cpp" % (name, k))] = self.segment_cpp(k)
        if self.p.general:
            out[os.path.join(model_dir, "%s_main.cpp" % name)] = self.main_cpp()
        return out


def outputs(model_dir):
    entries, total = net.layout()
    return Generator(velmora_graph(), VELMORA).files(model_dir, entries, total)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model-dir", default=os.path.join(root, "model"))
    ap.add_argument("--check", action="store_true",
                    help="compare with the files on disk instead of writing them")
    ap.add_argument("--list", action="store_true", help="print the names of the generated files")
    args = ap.parse_args()
    files = outputs(args.model_dir)
    if args.list:
        for path in sorted(files):
            print(os.path.basename(path))
        return 0
    stale = 0
    for path, text in files.items():
        if args.check:
            try:
                with open(path) as f:
                    old = f.read()
            except OSError:
                old = ""
            if old != text:
                stale += 1
                sys.stdout.writelines(difflib.unified_diff(
                    old.splitlines(True), text.splitlines(True), path, "regenerated", n=1))
                print("%s is stale: run tools/gen_model.py" % path, file=sys.stderr)
        else:
            net.atomic_write(path, text.encode())
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
