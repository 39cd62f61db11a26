"""A numpy reference of a lowered Graph with the library's semantics, to check the front
end's lowerings against ONNX Runtime without building anything.

Each operator follows the library's rules, not ONNX's where they differ (Softmax's
two-dimensional coercion, MaxPool's skipped padding taps, Reshape's 0 and -1, MatMul's
unbroadcast batches), so a lowering that leans on ONNX's meaning instead shows up.
Sums are taken in double precision and rounded to float32 once per operator.
"""

import numpy as np

LOWEST = np.finfo(np.float32).min


class EvaluationError(Exception):
    pass


def _aligned(values, rank, axis, fallback):
    """Entry j of a list of length h belongs to axis rank - h + j."""
    h = len(values)
    if axis + h < rank:
        return fallback
    return values[axis + h - rank]


def _split_pads(pads, rank):
    n = len(pads)
    if rank > 2 and n > rank - 2:
        return list(pads[:n // 2]), list(pads[n // 2:2 * (n // 2)])
    return list(pads), []


def _same(n_in, k, d, s, upper):
    out = -(-n_in // s)
    total = max(0, (out - 1) * s + (k - 1) * d + 1 - n_in)
    if upper:
        return out, total // 2
    return out, total - total // 2


def _window_params(x_shape, attrs, kernel):
    rank = len(x_shape)
    pads = list(attrs.get("pads", ()))
    if pads and len(pads) not in (rank - 2, 2 * rank - 4):
        pads = []
    begin_h, end_h = _split_pads(pads, rank)
    axes = []
    for axis in range(2, rank):
        axes.append(dict(n=x_shape[axis],
                         k=_aligned(kernel, rank, axis, 1),
                         s=_aligned(list(attrs.get("strides", ())), rank, axis, 1),
                         d=_aligned(list(attrs.get("dilations", ())), rank, axis, 1),
                         b=_aligned(begin_h, rank, axis, 0),
                         e=_aligned(end_h, rank, axis, 0)))
    return axes


def _taps(xp, axes, out, k_index):
    """The slice of the padded input xp that kernel tap k_index reads for every output."""
    sl = [slice(None), slice(None)]
    for a, o, k in zip(axes, out, k_index):
        start = k * a["d"]
        sl.append(slice(start, start + (o - 1) * a["s"] + 1, a["s"]))
    return xp[tuple(sl)]


def conv(x, w, b, attrs):
    if x.ndim not in (3, 4) or w.ndim != x.ndim:
        raise EvaluationError("Conv: ranks %d and %d" % (x.ndim, w.ndim))
    kernel = list(attrs.get("kernel_shape", w.shape[2:]))
    auto_pad = attrs.get("auto_pad", "NOTSET")
    group = attrs.get("group", 1)
    local = dict(attrs)
    if auto_pad == "VALID":
        local["pads"] = ()
    axes = _window_params(x.shape, local, kernel)
    out = []
    for a in axes:
        if auto_pad in ("SAME_UPPER", "SAME_LOWER"):
            o, a["b"] = _same(a["n"], a["k"], a["d"], a["s"], auto_pad == "SAME_UPPER")
        else:
            num = a["n"] + a["b"] + a["e"] - ((a["k"] - 1) * a["d"] + 1)
            if num < 0:
                raise EvaluationError("Conv: padded input smaller than the kernel")
            o = num // a["s"] + 1
        out.append(o)
    n, c = x.shape[:2]
    m, cg = w.shape[:2]
    if cg * group != c or m % group:
        raise EvaluationError("Conv: group %d does not fit" % group)
    # Zero padding large enough on both ends for every tap any output reads.
    widths = [(0, 0), (0, 0)]
    for a, o in zip(axes, out):
        need = (o - 1) * a["s"] + (a["k"] - 1) * a["d"] + 1
        widths.append((a["b"], max(0, need - a["n"] - a["b"])))
    xp = np.pad(x.astype(np.float64), widths)
    y = np.zeros((n, m) + tuple(out))
    mg = m // group
    w64 = w.astype(np.float64).reshape((m, cg, -1))
    for t, k_index in enumerate(np.ndindex(*[a["k"] for a in axes])):
        patch = _taps(xp, axes, out, k_index)
        for g in range(group):
            xs = patch[:, g * cg:(g + 1) * cg]
            ws = w64[g * mg:(g + 1) * mg, :, t]
            y[:, g * mg:(g + 1) * mg] += np.einsum("nc...,mc->nm...", xs, ws)
    if b is not None:
        y += b.astype(np.float64).reshape(-1)[:m].reshape((1, m) + (1,) * len(out))
    return y.astype(np.float32)


def maxpool(x, attrs):
    if x.ndim not in (3, 4):
        raise EvaluationError("MaxPool: rank %d" % x.ndim)
    kernel = list(attrs["kernel_shape"])
    auto_pad = attrs.get("auto_pad", "NOTSET")
    axes = _window_params(x.shape, attrs, kernel)
    out = []
    for a in axes:
        if a["b"] >= a["k"] or a["e"] >= a["k"]:
            raise EvaluationError("MaxPool: pad not smaller than the kernel")
        num = a["n"] + a["b"] + a["e"] - ((a["k"] - 1) * a["d"] + 1)
        o = float(np.float32(num / a["s"] + 1.0))
        o = int(np.ceil(o)) if attrs.get("ceil_mode", 0) else int(np.floor(o))
        if auto_pad in ("SAME_UPPER", "SAME_LOWER"):
            o, a["b"] = _same(a["n"], a["k"], a["d"], a["s"], auto_pad == "SAME_UPPER")
        out.append(o)
    widths = [(0, 0), (0, 0)]
    for a, o in zip(axes, out):
        need = (o - 1) * a["s"] + (a["k"] - 1) * a["d"] + 1
        widths.append((a["b"], max(0, need - a["n"] - a["b"])))
    # Padding taps are skipped: -inf never wins, and a window of padding only gives lowest().
    xp = np.pad(x, widths, constant_values=-np.inf)
    y = np.full(x.shape[:2] + tuple(out), -np.inf, dtype=np.float32)
    for k_index in np.ndindex(*[a["k"] for a in axes]):
        y = np.maximum(y, _taps(xp, axes, out, k_index))
    y[np.isneginf(y)] = LOWEST
    return y


def global_average_pool(x):
    if x.ndim <= 2:
        return x
    return x.astype(np.float64).mean(axis=tuple(range(2, x.ndim)), keepdims=True).astype(np.float32)


def transpose(x, attrs):
    perm = list(attrs.get("perm", range(x.ndim - 1, -1, -1)))
    return np.ascontiguousarray(np.transpose(x, perm))


def reshape(x, shape):
    target = [int(v) for v in shape.reshape(-1)]
    for i, v in enumerate(target):
        if v == 0 and i < x.ndim:
            target[i] = x.shape[i]
    if target.count(-1) > 1 or (-1 in target and 0 in target):
        raise EvaluationError("Reshape: shape %s" % target)
    if -1 in target:
        j = target.index(-1)
        target[j] = 1
        target[j] = x.size // int(np.prod(target))
    if any(v < 0 for v in target) or int(np.prod(target)) != x.size:
        raise EvaluationError("Reshape: %s does not fit %s" % (target, x.shape))
    return x.reshape(target)


def matmul(a, b):
    ra, rb = a.ndim, b.ndim
    if ra == 1:
        if rb != 1 or a.size != b.size:
            raise EvaluationError("MatMul: vectors %s %s" % (a.shape, b.shape))
        return np.array([np.dot(a.astype(np.float64), b)], dtype=np.float32)
    if ra == 2 and (rb != 2 or a.shape[1] != b.shape[0]):
        raise EvaluationError("MatMul: %s %s" % (a.shape, b.shape))
    if ra in (3, 4) and (rb != ra or a.shape[:-2] != b.shape[:-2] or a.shape[-1] != b.shape[-2]):
        raise EvaluationError("MatMul: %s %s (no batch broadcasting)" % (a.shape, b.shape))
    if ra > 4:
        raise EvaluationError("MatMul: rank %d" % ra)
    return np.matmul(a.astype(np.float64), b.astype(np.float64)).astype(np.float32)


def softmax(x, attrs):
    r = x.ndim
    axis = attrs.get("axis", 1)
    if axis < 0:
        axis += r
    if not 0 <= axis < r:
        raise EvaluationError("Softmax: axis %d of rank %d" % (attrs.get("axis", 1), r))
    rows = int(np.prod(x.shape[:axis]))
    m = x.astype(np.float64).reshape(rows, -1)
    e = np.exp(m - m.max(axis=1, keepdims=True))
    return (e / e.sum(axis=1, keepdims=True)).astype(np.float32).reshape(x.shape)


def add(a, b):
    target = np.broadcast_shapes(a.shape, b.shape)
    for s in (a.shape, b.shape):
        if s != target and s != (1,) and not 2 <= len(target) <= 4:
            raise EvaluationError("Add: broadcasting %s to %s" % (s, target))
    return (a.astype(np.float64) + b).astype(np.float32)


def relu(x):
    return np.where(x < 0, np.float32(0), x).astype(np.float32)


def evaluate(graph, inputs):
    """The outputs of graph for inputs (a list in graph order, or a dict by input origin or
    name), as a dict from each output's origin to its float32 array."""
    if isinstance(inputs, dict):
        inputs = [inputs[t.origin] if t.origin in inputs else inputs[t.name] for t in graph.inputs]
    env = {}
    for t, v in zip(graph.inputs, inputs):
        v = np.asarray(v, dtype=np.float32)
        if tuple(v.shape) != tuple(t.shape):
            v = v.reshape(t.shape)
        env[t.name] = v
    for c in graph.consts:
        env[c.name] = c.data.copy()
    for n in graph.nodes:
        args = [None if i is None else env[i] for i in n.inputs]
        attrs = {a: v for a, _, v in n.attrs}
        if n.op == "Conv":
            y = conv(args[0], args[1], args[2] if len(args) > 2 else None, attrs)
            if len(args) > 3 and args[3] is not None:  # a residual folded into the Conv
                if args[3].shape != y.shape:
                    raise EvaluationError("Conv %s: residual of shape %s for an output of %s"
                                          % (n.name, args[3].shape, y.shape))
                y = add(y, args[3])
            if n.relu:
                y = relu(y)
        elif n.op == "MaxPool":
            y = maxpool(args[0], attrs)
        elif n.op == "Relu":
            y = relu(args[0])
        elif n.op == "Add":
            y = add(args[0], args[1])
            if n.relu:
                y = relu(y)
        elif n.op == "GlobalAveragePool":
            y = global_average_pool(args[0])
        elif n.op == "Transpose":
            y = transpose(args[0], attrs)
        elif n.op == "Reshape":
            y = reshape(args[0], args[1])
        elif n.op == "MatMul":
            y = matmul(args[0], args[1])
        elif n.op == "Softmax":
            y = softmax(args[0], attrs)
        else:
            raise EvaluationError("unknown operator %s" % n.op)
        if tuple(y.shape) != tuple(n.shape):
            raise EvaluationError("%s %s: computed shape %s, the graph says %s"
                                  % (n.op, n.name, y.shape, n.shape))
        env[n.name] = y
    return {o.origin: env[o.node] for o in graph.outputs}
