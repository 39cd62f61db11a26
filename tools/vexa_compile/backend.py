"""The compiler's back end: a lowered Graph becomes the sources of a self-contained program
(through tools/gen_model.py, the one generator), its weights file, its model card and a
CMakeLists that builds it against an installed vexa."""

import json
import os
import sys

from . import names
from .graph import conv_residual

_TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _TOOLS not in sys.path:
    sys.path.insert(0, _TOOLS)

import gen_model  # noqa: E402
import network as net  # noqa: E402

SCALES = {
    # What an image's 8-bit pixel values p become before the network sees them.
    "unit": {"formula": "p / 255", "mean": [0.0], "std": [255.0]},
    "xception": {"formula": "p / 127.5 - 1", "mean": [127.5], "std": [127.5]},
    "imagenet": {"formula": "(p / 255 - mean) / std, per channel (R, G, B)",
                 "mean": [0.485 * 255, 0.456 * 255, 0.406 * 255], "std": [0.229 * 255, 0.224 * 255, 0.225 * 255]},
    "raw": {"formula": "p", "mean": [0.0], "std": [1.0]},
    # Dark ink on light paper becomes values near 1: models trained on ink intensity (the digits).
    "ink": {"formula": "(255 - p) / 255", "mean": [255.0], "std": [-255.0]},
}
DEFAULT_SEGMENTS = 4
MIB = float(1 << 20)


class Options:
    def __init__(self, segments=DEFAULT_SEGMENTS, keep_outputs=False, exact_rounding=False, scale="unit", labels=None,
                 velmora=False, fold_relu=True):
        self.segments = segments
        self.keep_outputs = keep_outputs
        self.exact_rounding = exact_rounding
        self.fold_relu = fold_relu
        self.scale = scale
        self.labels = labels
        self.velmora = velmora


def layout_of(shape):
    """channel-first or channel-last for an image-like rank-4 input, inferred from the shape: the
    channel axis is the small one (at most 4) beside larger spatial extents; None otherwise."""
    if len(shape) != 4:
        return None
    first, last = shape[1], shape[3]
    if last <= 4 < first:
        return "channel-last"
    if first <= 4 < last or first <= last:
        return "channel-first"
    return "channel-last"


def model_card(graph, options, model_name):
    """NAME.json: what a program needs to prepare the model's inputs and read its outputs."""
    card = {
        "name": model_name,
        "inputs": [],
        "outputs": [{"name": o.origin, "file": o.file, "shape": list(o.shape)} for o in graph.outputs],
        "exact_rounding": bool(options.exact_rounding),
        "fold_relu": bool(options.fold_relu),
        "keep_outputs": bool(options.keep_outputs),
    }
    for t in graph.inputs:
        entry = {"name": t.origin, "shape": list(t.shape), "layout": layout_of(t.shape)}
        entry["scale"] = dict(SCALES[options.scale], kind=options.scale)
        card["inputs"].append(entry)
    if options.labels is not None:
        card["labels"] = list(options.labels)
    return json.dumps(card, indent=2, ensure_ascii=True) + "\n"


def classifier_problem(graph):
    """None when the model is an image classifier that NAME-classify (tools/classify) can serve: one
    image input (rank 4, a batch of 1, 1 or 3 channels where its layout puts them) and one output
    with a single axis above 1, the classes; otherwise why it is not one."""
    if len(graph.inputs) != 1:
        return "it has %d inputs; an image classifier has one" % len(graph.inputs)
    t = graph.inputs[0]
    shape = tuple(t.shape)
    if len(shape) != 4 or shape[0] != 1:
        return "its input %s has shape %s, no image (1, C, H, W) or (1, H, W, C)" % (names.quote(t.origin), shape)
    channels = shape[1] if layout_of(shape) == "channel-first" else shape[3]
    if channels not in (1, 3):
        return "its input %s has shape %s: %d channels, where images give 1 or 3" % (
            names.quote(t.origin), shape, channels)
    if len(graph.outputs) != 1:
        return "it has %d outputs; an image classifier has one, its classes" % len(graph.outputs)
    o = graph.outputs[0]
    if len([d for d in o.shape if d != 1]) != 1:
        return "its output %s has shape %s, not one axis of classes" % (names.quote(o.origin), tuple(o.shape))
    return None


def classify_main(gen, card_text, model_name):
    """NAME_classify.cpp: the batch classifier of tools/classify around this network, the model card
    compiled in (its input's size, layout and scaling; its labels)."""
    ns, prefix = gen.ns, gen.p.prefix
    return (gen.header +
            "// %s-classify: velmora-classify's program around the compiled %s network, its images\n"
            "// prepared as the model card below says.\n"
            '#include "classify/compiledMain.h"\n#include "%s_graph.h"\n\n'
            "namespace {\n\n"
            "// %s.json, as the compiler wrote it.\n"
            "constexpr const char* card = %s;\n\n"
            "// One worker's network: its own writable set, so workers share nothing the network writes.\n"
            "struct network {\n"
            "    long shapes[%s::writableLength];\n\n"
            "    int run(vexa::tensor<float>& input, vexa::model::runState& run) {\n"
            "        return %s_network(input, run, %s::writablesIn(shapes));\n"
            "    }\n"
            "};\n\n"
            "}  // namespace\n\n"
            "int main(int argc, char** argv) {\n"
            "    return vexa::classify::compiledMain<network>(%s, card, %s::inputs, %s::outputs, %s::nodeCount,\n"
            "                                                 VEXA_VERSION, argc, argv);\n"
            "}\n"
            % (model_name, gen.g.name, gen.stem, model_name, gen_model.cstring(card_text), ns, prefix, ns,
               gen_model.cstring(model_name), ns, ns, ns))


def read_labels(path, graph):
    """The class names of a labels file (one per line); ValueError when they do not fit the model."""
    with open(path, encoding="utf-8") as f:
        labels = [line.rstrip("\r\n") for line in f]
    while labels and not labels[-1].strip():
        labels.pop()
    classes = [o.shape[-1] if o.shape else 1 for o in graph.outputs]
    if len(labels) not in classes:
        raise ValueError("%s holds %d class name(s); the model's output%s %s"
                         % (path, len(labels), "s have" if len(classes) > 1 else " has",
                            " or ".join("%d class(es)" % c for c in classes)))
    return labels


def cmake_lists(name, segments, classify):
    return ("# Generated by vexa-compile: builds %s (the executable) and %s_lib (the embeddable network)\n"
            "# from the sources beside this file, against an installed vexa.\n"
            "cmake_minimum_required(VERSION 3.18)\n"
            "project(%s_model LANGUAGES C CXX ASM)\n"
            "find_package(vexa REQUIRED)\n"
            "vexa_model_targets(%s SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR} SEGMENTS %d%s)\n"
            % (name, name, name.replace(".", "_").replace("-", "_"), name, segments, " CLASSIFY" if classify else ""))


def generator(graph, source, options, stem=None):
    """The generator and its profile for a lowered graph."""
    if options.velmora:
        return gen_model.Generator(gen_model.velmora_from_frontend(graph), gen_model.VELMORA)
    profile = gen_model.general_profile(graph, segments=options.segments, keep_outputs=options.keep_outputs,
                                        exact_rounding=options.exact_rounding, fold_relu=options.fold_relu,
                                        stem=stem)
    return gen_model.Generator(gen_model.from_frontend(graph, names.quote(source)), profile)


def write(graph, outdir, source, options, model_name=None, log=print):
    """Writes the program's files into outdir; returns {path: bytes}. model_name is the NAME the
    files and targets carry (the graph's name is its C++ form)."""
    model_name = model_name or graph.name
    gen = generator(graph, source, options, model_name)
    entries, total = gen_model.layout(gen.g.consts)
    files = {p: t.encode() for p, t in gen.files(outdir, entries, total).items()}
    files[os.path.join(outdir, gen.weights_file)] = gen_model.weights_image(gen.g.consts)
    if not options.velmora:
        card = model_card(graph, options, model_name)
        files[os.path.join(outdir, "%s.json" % model_name)] = card.encode()
        classifier = classifier_problem(graph) is None
        if classifier:
            files[os.path.join(outdir, "%s_classify.cpp" % model_name)] = classify_main(gen, card, model_name).encode()
        files[os.path.join(outdir, "CMakeLists.txt")] = cmake_lists(model_name, options.segments, classifier).encode()
    os.makedirs(outdir, exist_ok=True)
    for path, data in sorted(files.items()):
        net.atomic_write(path, data)
    plan = gen.plan
    log("%s: %d node(s), %d constant(s) (%d bytes of weights), %d translation unit(s)"
        % (gen.g.name, len(gen.g.nodes), len(gen.g.consts), total, len(gen.segments)))
    folded = {op: sum(1 for n in gen.g.nodes if n.relu and n.op == op) for op in ("Conv", "Add")}
    rounding = ("the exact rounding (each product rounded, then added)" if gen.p.exact_rounding else
                "the fused multiply-add rounding (one rounding per tap; --exact-rounding rounds each product)")
    residuals = sum(1 for n in gen.g.nodes if conv_residual(n))
    log("%s: convolutions use %s; %d Relu(s) folded into the Conv before them, %d into the Add before them; "
        "%d Add(s) folded into the Conv before them as its residual"
        % (gen.g.name, rounding, folded["Conv"], folded["Add"], residuals))
    log("%s: planned peak of intermediate memory %.1f MiB, %d bytes (%s; keeping every output: %.1f MiB)"
        % (gen.g.name, plan.peak_bytes / MIB, plan.peak_bytes,
           "every output kept to the end" if gen.p.keep_outputs else "each output released after its last use",
           plan.keep_all_bytes / MIB))
    return files
