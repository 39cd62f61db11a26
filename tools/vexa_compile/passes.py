"""Rewrites of a lowered Graph for the programs of models other than velmora (velmora's sources
keep the nodes and literal attributes its description fixes): automatic padding and ceil mode
resolved into explicit pads (the operators warn about both at every run), a Relu folded into
the Conv or Add that alone feeds it, and an Add of equal shapes folded into the Conv that alone
feeds it as that Conv's residual."""

from dataclasses import replace

from .graph import Graph

SAME = ("SAME_UPPER", "SAME_LOWER")


def for_program(graph, fold_relu=True, fold_residual=True):
    """The graph a compiled program runs: windows resolved, (fold_relu) Relus folded, and
    (fold_residual) residual Adds folded, after the Relus, so that an Add's folded Relu moves
    with it."""
    graph = resolve_ceil_mode(resolve_auto_pad(graph))
    if fold_relu:
        graph = fold_relus(graph)
    return fold_residuals(graph) if fold_residual else graph


def _shapes(graph):
    shapes = {t.name: tuple(t.shape) for t in graph.inputs}
    shapes.update({c.name: tuple(c.shape) for c in graph.consts})
    shapes.update({n.name: tuple(n.shape) for n in graph.nodes})
    return shapes


def explicit_pads(node, x_shape, w_shape=None):
    """The pads (begins, then ends) that give a Conv or MaxPool node with auto_pad SAME_UPPER,
    SAME_LOWER or VALID the same windows and output, as ONNX places them; None when the node
    has no automatic padding or (MaxPool) a pad would not be smaller than its kernel, which the
    operator refuses."""
    a = {k: v for k, _, v in node.attrs}
    auto = a.get("auto_pad", "NOTSET")
    if auto not in SAME + ("VALID",):
        return None
    sp = len(x_shape) - 2
    kernel = list(w_shape[2:]) if node.op == "Conv" else list(a["kernel_shape"])
    strides = list(a.get("strides", [1] * sp))
    dilations = list(a.get("dilations", [1] * sp))
    begin, end = [0] * sp, [0] * sp
    for i in range(sp):
        size, k, s, d = x_shape[2 + i], kernel[i], strides[i], dilations[i]
        if auto in SAME:
            out = -(-size // s)
            total = max(0, (out - 1) * s + (k - 1) * d + 1 - size)
            small = total // 2
            begin[i], end[i] = (small, total - small) if auto == "SAME_UPPER" else (total - small, small)
        if node.op == "MaxPool" and (begin[i] >= k or end[i] >= k):
            return None
        # The explicit pads must give the output the lowering computed (ceil_mode acts on VALID's).
        span = size + begin[i] + end[i] - ((k - 1) * d + 1)
        out = -(-span // s) + 1 if auto == "VALID" and a.get("ceil_mode", 0) else span // s + 1
        if span < 0 or out != node.shape[2 + i]:
            return None
    return tuple(begin + end)


def resolve_auto_pad(graph):
    """Conv and MaxPool nodes with auto_pad get the explicit pads it means (the operators would
    warn about the attribute at every run). SAME sets the output extent whatever ceil_mode says,
    so a MaxPool's ceil_mode goes with it."""
    shapes = _shapes(graph)
    nodes = []
    for n in graph.nodes:
        pads = None
        if n.op in ("Conv", "MaxPool"):
            w = shapes[n.inputs[1]] if n.op == "Conv" else None
            pads = explicit_pads(n, shapes[n.inputs[0]], w)
        if pads is None:
            nodes.append(n)
            continue
        same = dict((k, v) for k, _, v in n.attrs)["auto_pad"] in SAME
        drop = {"auto_pad", "pads"} | ({"ceil_mode"} if same else set())
        attrs = [t for t in n.attrs if t[0] not in drop] + [("pads", "ints", pads)]
        nodes.append(replace(n, attrs=tuple(sorted(attrs, key=lambda t: t[0]))))
    return replace_nodes(graph, nodes)


def resolve_ceil_mode(graph):
    """A MaxPool whose ceil mode adds a partial window at an axis's end becomes floor mode with
    the end pad that window needs (the same windows, read from the output extent the lowering
    computed), where that pad stays smaller than the kernel."""
    shapes = _shapes(graph)
    nodes = []
    for n in graph.nodes:
        a = {k: v for k, _, v in n.attrs}
        if n.op != "MaxPool" or not a.get("ceil_mode", 0) or a.get("auto_pad", "NOTSET") != "NOTSET":
            nodes.append(n)
            continue
        x = shapes[n.inputs[0]]
        sp = len(x) - 2
        kernel = list(a["kernel_shape"])
        strides = list(a.get("strides", [1] * sp))
        dilations = list(a.get("dilations", [1] * sp))
        pads = list(a.get("pads", [0] * (2 * sp)))
        for i in range(sp):
            need = (n.shape[2 + i] - 1) * strides[i] + (kernel[i] - 1) * dilations[i] + 1 - x[2 + i] - pads[i]
            pads[sp + i] = max(pads[sp + i], need)
        floor = [(x[2 + i] + pads[i] + pads[sp + i] - ((kernel[i] - 1) * dilations[i] + 1)) // strides[i] + 1
                 for i in range(sp)]
        if any(e >= k for e, k in zip(pads[sp:], kernel)) or tuple(floor) != tuple(n.shape[2:]):
            nodes.append(n)
            continue
        attrs = [t for t in n.attrs if t[0] not in ("ceil_mode", "pads")] + [("pads", "ints", tuple(pads))]
        nodes.append(replace(n, attrs=tuple(sorted(attrs, key=lambda t: t[0]))))
    return replace_nodes(graph, nodes)


# The nodes that can compute the Relu of each value they store.
FOLDS_RELU = ("Conv", "Add")


def fold_relus(graph):
    """A Relu whose operand is a Conv or Add output that nothing else reads (no other node, not
    a graph output) is computed by that node as it stores each output (an Add after rounding the
    sum): the Relu node goes, and what read it reads the Conv or Add. The same bits, one pass over
    the tensor fewer."""
    readers = _readers(graph)
    by_name = {n.name: n for n in graph.nodes}
    folded = {}    # Relu name -> the node computing it
    rewritten = {}  # that node's name -> its rewritten node
    for n in graph.nodes:
        if n.op != "Relu":
            continue
        src = by_name.get(n.inputs[0])
        if src is not None and src.op in FOLDS_RELU and not src.relu and readers.get(src.name) == 1:
            rewritten[src.name] = replace(src, relu=True)
            folded[n.name] = src.name
    return _fold(graph, folded, rewritten)


def _readers(graph):
    """How many times each value is read: by the nodes, and once more for each graph output."""
    readers = {}
    for n in graph.nodes:
        for x in n.inputs:
            if x is not None:
                readers[x] = readers.get(x, 0) + 1
    for o in graph.outputs:
        readers[o.node] = readers.get(o.node, 0) + 1
    return readers


def _fold(graph, folded, rewritten):
    """graph without the folded nodes (folded: name -> the node that now computes its value), with
    the rewritten nodes (by name) in place, and what read a folded node reading its replacement."""
    if not folded:
        return graph
    nodes = []
    for n in graph.nodes:
        if n.name in folded:
            continue
        n = rewritten.get(n.name, n)
        if any(x in folded for x in n.inputs):
            n = replace(n, inputs=tuple(folded.get(x, x) for x in n.inputs))
        nodes.append(n)
    outputs = [replace(o, node=folded.get(o.node, o.node)) for o in graph.outputs]
    return replace_nodes(graph, nodes, outputs)


def fold_residuals(graph):
    """An Add of two values of its own shape, one of them the output of a Conv that nothing else
    reads (no other node, not a graph output) and that computes no Relu of its own, and the other
    computed before that Conv: the Conv takes the other as its residual (a fourth operand), adds it
    to each output as it stores it, and then computes the Add's folded Relu. The Add node goes, and
    what read it reads the Conv. The same bits, one pass over the tensor fewer. Of two such Convs,
    the later one takes the earlier one's output."""
    readers = _readers(graph)
    shapes = _shapes(graph)
    position = {n.name: i for i, n in enumerate(graph.nodes)}
    by_name = {n.name: n for n in graph.nodes}
    folded = {}     # Add name -> the Conv computing it
    rewritten = {}  # that Conv's name -> its rewritten node
    for n in graph.nodes:
        if n.op != "Add" or len(n.inputs) != 2 or n.inputs[0] == n.inputs[1]:
            continue
        if any(shapes.get(x) != tuple(n.shape) for x in n.inputs):
            continue
        best = None
        for conv_name, other in (n.inputs, n.inputs[::-1]):
            c = by_name.get(conv_name)
            if c is None or c.op != "Conv" or c.relu or readers.get(c.name) != 1:
                continue
            # The residual must exist when the Conv runs: an input, a constant or an earlier node.
            if position.get(other, -1) >= position[c.name]:
                continue
            if best is None or position[c.name] > position[best[0].name]:
                best = (c, other)
        if best is None:
            continue
        c, other = best
        ins = tuple(c.inputs) + (None,) * (3 - len(c.inputs))
        rewritten[c.name] = replace(c, inputs=ins + (other,), relu=n.relu)
        folded[n.name] = c.name
    return _fold(graph, folded, rewritten)


def replace_nodes(graph, nodes, outputs=None):
    return Graph(graph.name, list(graph.inputs), list(graph.consts), nodes,
                 list(graph.outputs if outputs is None else outputs), graph.opset)
