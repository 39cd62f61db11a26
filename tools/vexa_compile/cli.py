"""Command line of the compiler's front end."""

import argparse
import os
import sys

from . import backend, frontend, names, passes
from .graph import conv_residual

VERSION_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "VERSION")


LOWERINGS = """Lowered at compile time:
  Identity, Dropout (inference)      removed
  Flatten                            Reshape
  Gemm                               MatMul + Add (transA/transB, alpha, beta folded into constants;
                                     a transposed non-constant operand gets a Transpose)
  BatchNormalization                 folded into the Conv before it when nothing else reads that
                                     Conv; otherwise a depthwise 1 x 1 Conv
  Constant                           a compiled-in constant
  ReduceMean over axes 2..           GlobalAveragePool (+ Reshape when keepdims is 0)
  AveragePool, MaxPool of one tap    removed
  AveragePool over the whole input   GlobalAveragePool
  MatMul of other ranks              Reshape + MatMul (+ Reshape)
  Softmax (opset 13+), axis not last Transpose + Softmax + Transpose
  auto_pad of Conv and MaxPool       explicit pads
  Relu of a Conv or Add output       computed by that Conv or Add when nothing else reads the
                                     output (--separate-relu keeps the node)
  Add of a Conv output and a value   the Conv's residual, added as it stores each output, when
  of its shape computed before it    nothing else reads the Conv's output (an Add's Relu moves along;
                                     --separate-relu keeps the node)
Opsets 11 to 17; float32 data, int64 shape constants.
"""


def describe(graph):
    """The lowered graph as text: inputs, outputs, constants and one line per node."""
    out = ["model %s (opset %d): %d input(s), %d constant(s), %d node(s), %d output(s)"
           % (graph.name, graph.opset, len(graph.inputs), len(graph.consts), len(graph.nodes),
              len(graph.outputs))]
    for t in graph.inputs:
        out.append("input  %s %s  (%s)" % (t.name, t.shape, names.quote(t.origin)))
    for o in graph.outputs:
        out.append("output %s %s -> %s  (%s, from %s)" % (o.name, o.shape, o.file, names.quote(o.origin), o.node))
    for c in graph.consts:
        out.append("const  %s %s %s" % (c.name, c.dtype, c.shape))
    for n in graph.nodes:
        attrs = ", ".join("%s=%s" % (a, v) for a, _, v in n.attrs)
        ins = ", ".join("-" if i is None else i for i in n.inputs)
        residual = " + residual" if conv_residual(n) else ""
        out.append("node   %s = %s(%s)%s%s%s -> %s" % (n.name, n.op, ins, " [%s]" % attrs if attrs else "",
                                                     residual, " + Relu" if n.relu else "", n.shape))
    return "\n".join(out)


class _Parser(argparse.ArgumentParser):
    """A bad command line is one `Error:` line and exit status 2, as for every tool of the project."""

    def error(self, message):
        print("Error: %s (see %s --help)" % (message, self.prog), file=sys.stderr)
        sys.exit(2)


def main(argv=None):
    ap = _Parser(
        prog="vexa-compile",
        description="Checks an ONNX model and lowers it to the operators of the vexa library "
                    "(Conv, Relu, Add, MaxPool, GlobalAveragePool, Transpose, Reshape, MatMul, Softmax); "
                    "with -o OUTDIR, generates the program NAME (NAME DATAFILE..., one data file per input, "
                    "one result file per output) and the embeddable NAME_run into OUTDIR. "
                    "`make compile ONNX=model.onnx` or CMake's vexa_add_model build them.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=LOWERINGS + "\nExit status: 0 when the model lowers, 1 when it is refused (every reason is "
               "listed), 2 for a usage error.")
    ap.add_argument("model", help="the ONNX model file")
    ap.add_argument("--name", help="the model's name (letters, digits, '_', '-', '.'; default: the file's stem)")
    ap.add_argument("--input-shape", action="append", default=[], metavar="NAME=D1,D2,...",
                    help="fix the shape of input NAME (its dynamic dimensions); may be repeated")
    ap.add_argument("--print-graph", action="store_true", help="print the lowered graph")
    ap.add_argument("--classifier", action="store_true",
                    help="say whether the model is an image classifier (one rank-4 image input, one output with "
                         "one axis of classes), which gets the batch classifier NAME-classify, and if not, why")
    ap.add_argument("-o", "--output-dir", metavar="OUTDIR",
                    help="generate the program's sources, weights file, model card NAME.json and a CMakeLists "
                         "into OUTDIR (without it the model is only checked and lowered)")
    ap.add_argument("--keep-outputs", action="store_true",
                    help="keep every node output to the end of the run (velmora's lifecycle); by default each "
                         "is released after its last use")
    ap.add_argument("--exact-rounding", action="store_true",
                    help="convolutions round every product before adding it (velmora's multiply-then-add); "
                         "by default they use one fused multiply-add per tap, faster and as reproducible "
                         "(the same bits on every machine), but not the same bits as the exact rounding")
    ap.add_argument("--separate-relu", action="store_true",
                    help="keep every Relu and Add a node of its own; by default a Relu whose operand is a Conv "
                         "or Add output nothing else reads is computed by that Conv or Add, and an Add of such a "
                         "Conv output and a value of its shape computed before it by that Conv (the same bits, "
                         "one pass fewer)")
    ap.add_argument("--scale", choices=sorted(backend.SCALES), default="unit",
                    help="the scaling the model's images need, for the model card (default unit: p / 255; "
                         "ink: (255 - p) / 255, dark ink on light paper near 1)")
    ap.add_argument("--labels", metavar="FILE", help="class names, one per line, for the model card")
    ap.add_argument("--segments", type=int, default=backend.DEFAULT_SEGMENTS, metavar="N",
                    help="translation units the network is cut into (default %d)" % backend.DEFAULT_SEGMENTS)
    ap.add_argument("--velmora", action="store_true",
                    help="generate with velmora's profile (its file names, symbols and output dense.out): "
                         "velmora's export gives its committed sources")
    ap.add_argument("--version", action="version", version="%(prog)s " + _version())
    args = ap.parse_args(argv)

    name = args.name if args.name is not None else os.path.splitext(os.path.basename(args.model))[0]
    bad = names.check_model_name(name)
    if bad:
        print("Error: %s" % bad, file=sys.stderr)
        return 2
    shapes = {}
    for text in args.input_shape:
        try:
            k, v = frontend.parse_input_shape(text)
        except ValueError as e:
            print("Error: --input-shape %s" % e, file=sys.stderr)
            return 2
        shapes[k] = v
    try:
        graph = frontend.load(args.model, shapes, name)
    except frontend.CompileError as e:
        print("Error: %s: %s" % (args.model, e), file=sys.stderr)
        return 1
    if not args.velmora:
        # velmora's description fixes its nodes and literal attributes; every other program gets these.
        graph = passes.for_program(graph, fold_relu=not args.separate_relu, fold_residual=not args.separate_relu)
    if args.classifier:
        problem = backend.classifier_problem(graph)
        print("image classifier" if problem is None else "no image classifier: %s" % problem)
    elif args.print_graph:
        print(describe(graph))
    elif not args.output_dir:
        print("%s: %d node(s) of the library's operators, %d constant(s)"
              % (args.model, len(graph.nodes), len(graph.consts)))
    if args.output_dir:
        if args.segments < 1:
            print("Error: --segments must be at least 1", file=sys.stderr)
            return 2
        labels = None
        if args.labels is not None:
            try:
                labels = backend.read_labels(args.labels, graph)
            except (OSError, UnicodeDecodeError, ValueError) as e:
                print("Error: --labels: %s" % e, file=sys.stderr)
                return 2
        options = backend.Options(segments=args.segments, keep_outputs=args.keep_outputs,
                                  exact_rounding=args.exact_rounding, scale=args.scale, labels=labels,
                                  velmora=args.velmora, fold_relu=not args.separate_relu and not args.velmora)
        try:
            backend.write(graph, args.output_dir, os.path.basename(args.model), options, name)
        except ValueError as e:
            print("Error: %s: %s" % (args.model, e), file=sys.stderr)
            return 1
    return 0


def _version():
    try:
        with open(VERSION_FILE) as f:
            return f.read().strip()
    except OSError:
        return "unknown"
