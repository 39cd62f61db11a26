"""The compiler's front end: an ONNX model in, a lowered Graph of the library's nine
operators out, or one CompileError that lists every reason the model cannot be compiled."""

import math
import os
import stat

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

from . import names
from .graph import DTYPES, Const, Graph, Node, Output, Tensor

OPSETS = range(11, 18)
FLOAT = onnx.TensorProto.FLOAT
INT64 = onnx.TensorProto.INT64
BOOL = onnx.TensorProto.BOOL  # only as Dropout's training_mode, which lowering reads and drops
INT32_MAX = 2 ** 31 - 1


class CompileError(Exception):
    """One refusal: a headline and every problem found, one per line."""

    def __init__(self, problems, headline="the model cannot be compiled"):
        super().__init__(headline)
        self.headline = headline
        self.problems = list(problems)

    def __str__(self):
        return "\n".join([self.headline + ":"] + ["  " + p for p in self.problems])


def _type_name(elem_type):
    try:
        return helper.tensor_dtype_to_np_dtype(elem_type).name
    except Exception:  # noqa: BLE001 - an element type numpy has no name for
        return onnx.TensorProto.DataType.Name(elem_type).lower()


def load(path, input_shapes=None, name=None):
    """Reads, checks and lowers the model in the file path."""
    # The reader takes the whole file into memory: a device or pipe (/dev/zero) would never end,
    # and protocol buffers stop at 2 GiB anyway.
    try:
        st = os.stat(path)
    except OSError as e:
        raise CompileError([e.strerror or str(e)], "cannot read the ONNX model %s" % path) from None
    if not stat.S_ISREG(st.st_mode):
        raise CompileError(["it is not a regular file"], "cannot read the ONNX model %s" % path)
    if st.st_size >= 2 << 30:
        raise CompileError(["it is larger than the 2 GiB an ONNX file can hold"], "cannot read the ONNX model %s" % path)
    try:
        model = onnx.load(path)
    except Exception as e:  # noqa: BLE001 - whatever the protobuf reader says
        raise CompileError(["%s" % e], "cannot read the ONNX model %s" % path) from None
    if name is None:
        name = os.path.splitext(os.path.basename(path))[0]
    return lower(model, input_shapes, name)


def parse_input_shape(text):
    """NAME=1,3,224,224 as (NAME, (1, 3, 224, 224)); ValueError with the reason otherwise."""
    name, sep, dims = text.rpartition("=")
    if not sep or not name:
        raise ValueError("%s is not NAME=D1,D2,..." % names.quote(text))
    try:
        shape = tuple(int(d) for d in dims.split(","))
    except ValueError:
        raise ValueError("%s: the dimensions must be integers separated by commas"
                         % names.quote(text)) from None
    if any(d < 1 for d in shape):
        raise ValueError("%s: every dimension must be at least 1" % names.quote(text))
    return name, shape


def prepare(model, input_shapes=None):
    """The model after the opset test, ONNX's checker, the fixed input shapes and ONNX's
    shape inference; each failure is a CompileError in the words of the check."""
    input_shapes = dict(input_shapes or {})
    opset = None
    for imp in model.opset_import:
        if imp.domain in ("", "ai.onnx"):
            opset = imp.version
    if opset is None or opset not in OPSETS:
        raise CompileError(["the model imports opset %s of the default domain; opsets %d to %d "
                            "are supported" % (opset, OPSETS[0], OPSETS[-1])])
    try:
        onnx.checker.check_model(model)
    except Exception as e:  # noqa: BLE001 - ValidationError and the protobuf ones
        raise CompileError([str(e).strip()], "the ONNX checker refuses the model") from None

    model_copy = onnx.ModelProto()
    model_copy.CopyFrom(model)
    model = model_copy
    graph = model.graph
    inits = {i.name for i in graph.initializer}
    problems = []
    real_inputs = [i for i in graph.input if i.name not in inits]
    by_name = {i.name: i for i in real_inputs}
    for name, shape in input_shapes.items():
        vi = by_name.get(name)
        if vi is None:
            problems.append("--input-shape %s: the model has no input of that name (inputs: %s)"
                            % (names.quote(name), ", ".join(names.quote(i.name) for i in real_inputs)))
            continue
        dims = vi.type.tensor_type.shape.dim
        if vi.type.tensor_type.HasField("shape") and len(dims) != len(shape):
            problems.append("--input-shape %s: %d dimensions given, the input has %d"
                            % (names.quote(name), len(shape), len(dims)))
            continue
        if not vi.type.tensor_type.HasField("shape"):
            vi.type.tensor_type.shape.SetInParent()
            for _ in shape:
                dims.add()
        for k, (dim, want) in enumerate(zip(dims, shape)):
            if dim.HasField("dim_value") and dim.dim_value != want:
                problems.append("--input-shape %s: dimension %d is fixed at %d in the model, not %d"
                                % (names.quote(name), k, dim.dim_value, want))
            else:
                dim.Clear()
                dim.dim_value = want
    for vi in real_inputs:
        t = vi.type.tensor_type
        if not vi.type.HasField("tensor_type"):
            problems.append("input %s is not a tensor" % names.quote(vi.name))
            continue
        if t.elem_type != FLOAT:
            problems.append("input %s has element type %s; inputs must be float32"
                            % (names.quote(vi.name), _type_name(t.elem_type)))
        if not t.HasField("shape"):
            problems.append("input %s has no shape; give it with --input-shape %s=D1,D2,..."
                            % (names.quote(vi.name), vi.name))
            continue
        dynamic, hint = [], []
        for k, dim in enumerate(t.shape.dim):
            if dim.HasField("dim_value") and dim.dim_value > 0:
                hint.append(str(dim.dim_value))
                continue
            if dim.HasField("dim_param"):
                dynamic.append("%d (%s)" % (k, names.quote(dim.dim_param)))
            elif dim.HasField("dim_value"):
                dynamic.append("%d (%d)" % (k, dim.dim_value))
            else:
                dynamic.append("%d (unknown)" % k)
            hint.append("D%d" % k)
        if dynamic:
            problems.append("input %s has dynamic dimension%s %s; fix %s with --input-shape %s=%s"
                            % (names.quote(vi.name), "s" if len(dynamic) > 1 else "", ", ".join(dynamic),
                               "them" if len(dynamic) > 1 else "it", vi.name, ",".join(hint)))
    if problems:
        raise CompileError(problems)
    # Intermediate shapes from an earlier inference may hold the old dynamic dimensions.
    del graph.value_info[:]
    try:
        model = shape_inference.infer_shapes(model, check_type=True, strict_mode=True)
    except Exception as e:  # noqa: BLE001 - InferenceError and friends
        raise CompileError([str(e).strip()], "ONNX shape inference refuses the model") from None
    return model, opset


def lower(model, input_shapes=None, name="model"):
    """The lowered Graph of a ModelProto (checked, shapes fixed and inferred first)."""
    model, opset = prepare(model, input_shapes)
    return _Lowering(model, opset, name).run()


def _node_label(node):
    out = next((o for o in node.output if o), "")
    if node.name:
        return "%s node %s" % (node.op_type, names.quote(node.name))
    return "%s node (unnamed, output %s)" % (node.op_type, names.quote(out))


class _Lowering:
    def __init__(self, model, opset, name):
        self.model = model
        self.opset = opset
        self.name = name
        self.problems = []
        self.values = {}     # ONNX tensor name -> Tensor, Const or Node (None: refused)
        self.nodes = []
        self.consts = []
        self.inputs = []
        self.types = {}
        self.shapes = {}
        self.used_keys = set()
        g = model.graph
        for vi in list(g.input) + list(g.value_info) + list(g.output):
            t = vi.type.tensor_type
            self.types[vi.name] = t.elem_type
            if t.HasField("shape") and all(d.HasField("dim_value") for d in t.shape.dim):
                self.shapes[vi.name] = tuple(d.dim_value for d in t.shape.dim)
        for init in g.initializer:
            self.types[init.name] = init.data_type
            self.shapes[init.name] = tuple(init.dims)
        self.consumers = {}
        for n in g.node:
            for i in n.input:
                if i:
                    self.consumers[i] = self.consumers.get(i, 0) + 1
        for o in g.output:
            self.consumers[o.name] = self.consumers.get(o.name, 0) + 1

    # --- helpers ------------------------------------------------------------

    def key(self, wanted):
        """A unique internal name, the model's own when it is free."""
        k, i = wanted, 2
        while k in self.used_keys:
            k, i = "%s_%d" % (wanted, i), i + 1
        self.used_keys.add(k)
        return k

    def refuse(self, node, what):
        self.problems.append("%s: %s" % (_node_label(node), what))

    def const(self, origin, array):
        array = np.ascontiguousarray(array)
        if array.dtype.kind == "b":
            dtype = "bool"
        else:
            dtype = "int64" if array.dtype.kind in "iu" else "float32"
            array = np.ascontiguousarray(array.astype("<i8" if dtype == "int64" else "<f4"))
        c = Const(self.key(origin), dtype, tuple(int(d) for d in array.shape), array, origin)
        self.consts.append(c)
        return c

    def emit(self, op, origin, inputs, attrs, shape):
        n = Node(op, self.key(origin), tuple(inputs), tuple(attrs), tuple(int(d) for d in shape), origin)
        self.nodes.append(n)
        return n

    def shape(self, name):
        v = self.values.get(name)
        if v is not None:
            return v.shape
        return self.shapes.get(name)

    def attrs(self, node, allowed):
        out = {}
        for a in node.attribute:
            if a.name not in allowed:
                self.refuse(node, "attribute %s is not supported" % names.quote(a.name))
                continue
            v = helper.get_attribute_value(a)
            if isinstance(v, bytes):
                v = v.decode("utf-8", "replace")
            elif isinstance(v, list):
                v = [x.decode("utf-8", "replace") if isinstance(x, bytes) else x for x in v]
            out[a.name] = v
        return out

    def is_const(self, name):
        return isinstance(self.values.get(name), Const)

    # --- the walk -----------------------------------------------------------

    def run(self):
        g = self.model.graph
        inits = {i.name: i for i in g.initializer}
        for init in g.initializer:
            if init.data_type not in (FLOAT, INT64, BOOL):
                self.problems.append("initializer %s has element type %s; only float32 data and int64 "
                                     "shape constants are supported"
                                     % (names.quote(init.name), _type_name(init.data_type)))
                self.values[init.name] = None
                continue
            arr = numpy_helper.to_array(init)
            if not self._finite(arr, "initializer %s" % names.quote(init.name)):
                self.values[init.name] = None
                continue
            self.values[init.name] = self.const(init.name, arr)
        for vi in g.input:
            if vi.name in inits:
                continue
            t = Tensor(self.key(vi.name), self.shapes[vi.name], vi.name)
            self.inputs.append(t)
            self.values[vi.name] = t

        for node in g.node:
            handler = getattr(self, "op_" + node.op_type, None) if node.domain in ("", "ai.onnx") else None
            if handler is None:
                op = node.op_type if node.domain in ("", "ai.onnx") else "%s.%s" % (node.domain, node.op_type)
                self.refuse(node, "operator %s is not supported" % op)
                self._poison(node)
                continue
            before = len(self.problems)
            ins = list(node.input)
            self._check_types(node, ins)
            refused = [i for i in ins if i and i in self.values and self.values[i] is None]
            if refused:
                # An operand was refused already: the node's own checks still run on a stand-in of
                # the shape ONNX infers, so one error lists every offending node.
                if any(self.shapes.get(i) is None for i in refused):
                    self._poison(node)
                    continue
                saved = {i: None for i in refused}
                for i in refused:
                    self.values[i] = self._stand_in(i, inits)
                kept = len(self.nodes), len(self.consts)
                handler(node, ins)
                del self.nodes[kept[0]:], self.consts[kept[1]:]
                self.values.update(saved)
                self._poison(node)
                continue
            if len(self.problems) > before:
                self._poison(node)
                continue
            handler(node, ins)
            if len(self.problems) > before:
                self._poison(node)

        outputs = self._outputs()
        if self.problems:
            raise CompileError(self.problems)
        return self._finish(outputs)

    def _stand_in(self, name, inits):
        shape = self.shapes[name]
        if name in inits:
            return Const(name, "float32", shape, np.zeros(shape, np.float32), name)
        return Tensor(name, shape, name)

    def _poison(self, node):
        for o in node.output:
            if o:
                self.values[o] = None

    def _finite(self, arr, what):
        if arr.dtype.kind == "f":
            bad = np.flatnonzero(~np.isfinite(arr))
            if bad.size:
                self.problems.append("%s holds %d non-finite value%s (the first at flat index %d: %s)"
                                     % (what, bad.size, "" if bad.size == 1 else "s", bad[0],
                                        arr.reshape(-1)[bad[0]]))
                return False
        return True

    # Operand slots that are not float32 data: (op, position) -> allowed element types.
    SLOT_TYPES = {("Reshape", 1): (INT64,), ("Dropout", 1): None, ("Dropout", 2): None}

    def _check_types(self, node, ins):
        for k, i in enumerate(ins):
            if not i:
                continue
            t = self.types.get(i)
            allowed = self.SLOT_TYPES.get((node.op_type, k), (FLOAT,))
            if allowed is None or t is None:
                continue
            if t not in allowed:
                self.refuse(node, "input %d (%s) has element type %s; %s"
                            % (k, names.quote(i), _type_name(t),
                               "only float32 data is supported" if allowed == (FLOAT,) else
                               "it must be int64"))
            elif t == INT64 and not self.is_const(i) and self.values.get(i, 0) is not None:
                self.refuse(node, "input %d (%s) must be a constant" % (k, names.quote(i)))
        for k, o in enumerate(node.output):
            if o and k == 0 and node.op_type != "Constant":
                t = self.types.get(o)
                if t is not None and t != FLOAT:
                    self.refuse(node, "output %s has element type %s; only float32 data is supported"
                                % (names.quote(o), _type_name(t)))

    def _need_shape(self, node, name, k):
        s = self.shape(name)
        if s is None:
            self.refuse(node, "input %d (%s) has a dynamic or unknown shape" % (k, names.quote(name)))
        return s

    def _extra_outputs(self, node, what):
        for k, o in enumerate(node.output[1:], 1):
            if o and self.consumers.get(o):
                self.refuse(node, "output %d (%s, %s) is used; only the first output is supported"
                            % (k, names.quote(o), what))

    def _outputs(self):
        g = self.model.graph
        found = []
        files = {}
        live = self._depends_on_inputs()
        for o in g.output:
            v = self.values.get(o.name)
            if o.name in self.values and v is None:
                continue  # refused already
            if isinstance(v, Tensor):
                self.problems.append("output %s is the graph input itself; nothing computes it"
                                     % names.quote(o.name))
                continue
            if isinstance(v, Const) or (isinstance(v, Node) and id(v) not in live):
                self.problems.append("output %s does not depend on the graph inputs" % names.quote(o.name))
                continue
            if not isinstance(v, Node):
                continue
            f = names.output_file(o.name)
            if f in files:
                self.problems.append("outputs %s and %s would both be written to %s"
                                     % (names.quote(files[f]), names.quote(o.name), names.quote(f)))
                continue
            files[f] = o.name
            found.append((o.name, v, f))
        return found

    def _depends_on_inputs(self):
        live = set()
        for n in self.nodes:
            if any(isinstance(i, Tensor) or (isinstance(i, Node) and id(i) in live) for i in n.inputs):
                live.add(id(n))
        return live

    def _finish(self, outputs):
        # Only what the outputs need is kept; every graph input stays, since each takes a data file.
        keep = set()
        stack = [v for _, v, _ in outputs]
        while stack:
            v = stack.pop()
            if id(v) in keep:
                continue
            keep.add(id(v))
            if isinstance(v, Node):
                stack.extend(i for i in v.inputs if i is not None)
        nodes = [n for n in self.nodes if id(n) in keep]
        consts = [c for c in self.consts if id(c) in keep]
        assert all(c.dtype in DTYPES for c in consts), "a constant of another type reached the graph"
        objs = list(self.inputs) + consts + nodes
        gname = names.sanitize(self.name) if not names.is_identifier(self.name) else self.name
        # The generated program's own names begin with the model's: NAME_network, NAME_segment1 ...
        idents = names.mangle_all([o.origin for o in objs] + [o for o, _, _ in outputs], taken=(gname,),
                                  prefixes=(gname + "_",))
        for obj, ident in zip(objs, idents):
            obj.name = ident
        for n in nodes:
            n.inputs = tuple(None if i is None else i.name for i in n.inputs)
        outs = [Output(ident, v.name, v.shape, f, origin)
                for (origin, v, f), ident in zip(outputs, idents[len(objs):])]
        return Graph(gname, list(self.inputs), consts, nodes, outs, self.opset)

    # --- operators the library has ------------------------------------------

    def _window(self, node, a, xs, kernel):
        """Checks the per-axis lists of Conv and MaxPool; (dilations, pads, strides) or None."""
        sp = len(xs) - 2
        ok = True
        lists = {}
        for attr, default, least in (("dilations", [1] * sp, 1), ("strides", [1] * sp, 1),
                                     ("pads", [0] * (2 * sp), 0)):
            v = list(a.get(attr, default))
            want = 2 * sp if attr == "pads" else sp
            if len(v) != want:
                self.refuse(node, "attribute %s = %s has %d entries, %d expected" % (attr, v, len(v), want))
                ok = False
            elif any(e < least or e > INT32_MAX for e in v):
                self.refuse(node, "attribute %s = %s: every entry must be at least %d" % (attr, v, least))
                ok = False
            lists[attr] = v
        if any(e < 1 or e > INT32_MAX for e in kernel):
            self.refuse(node, "attribute kernel_shape = %s: every entry must be at least 1" % list(kernel))
            ok = False
        ap = a.get("auto_pad", "NOTSET")
        if ap not in ("NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"):
            self.refuse(node, "attribute auto_pad = %s is not supported (NOTSET, SAME_UPPER, SAME_LOWER, "
                              "VALID)" % names.quote(ap))
            ok = False
        elif ap != "NOTSET" and any(lists["pads"]):
            self.refuse(node, "attribute pads = %s is given together with auto_pad %s" % (lists["pads"], ap))
            ok = False
        if not ok:
            return None
        return ap, lists["dilations"], lists["pads"], lists["strides"]

    @staticmethod
    def _given(a, drop=(), override=None):
        """The node's own attributes as the library sets them, in alphabetical order (the order
        velmora sets them in): the lowering keeps the model's choices wherever the library gives
        them ONNX's meaning."""
        override = override or {}
        out = []
        for k in sorted(set(a) | set(override)):
            if k in drop:
                continue
            v = override.get(k, a.get(k))
            if isinstance(v, str):
                out.append((k, "string", v))
            elif isinstance(v, (list, tuple)):
                out.append((k, "ints", tuple(int(x) for x in v)))
            else:
                out.append((k, "int", int(v)))
        return tuple(out)

    @staticmethod
    def _same(in_, k, d, s, upper):
        out = -(-in_ // s)
        total = max(0, (out - 1) * s + (k - 1) * d + 1 - in_)
        small = total // 2
        return out, (total - small, small) if not upper else (small, total - small)

    def op_Conv(self, node, ins):
        a = self.attrs(node, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"})
        if len(ins) < 2:
            return
        xs = self._need_shape(node, ins[0], 0)
        ws = self._need_shape(node, ins[1], 1)
        if xs is None or ws is None:
            return
        r = len(xs)
        if r not in (3, 4):
            return self.refuse(node, "input 0 (%s) has rank %d; Conv takes rank 3 or 4"
                               % (names.quote(ins[0]), r))
        if len(ws) != r:
            return self.refuse(node, "input 1 (%s) has rank %d, input 0 rank %d" % (names.quote(ins[1]), len(ws), r))
        kernel = list(a.get("kernel_shape", ws[2:]))
        if kernel != list(ws[2:]):
            return self.refuse(node, "attribute kernel_shape = %s differs from the weights' extents %s"
                               % (kernel, list(ws[2:])))
        win = self._window(node, a, xs, kernel)
        group = a.get("group", 1)
        if not 1 <= group <= INT32_MAX or xs[1] != ws[1] * group or ws[0] % group:
            return self.refuse(node, "attribute group = %d does not fit %d input channels and weights %s"
                               % (group, xs[1], list(ws)))
        bias = ins[2] if len(ins) > 2 and ins[2] else None
        if bias is not None and self.shape(bias) != (ws[0],):
            return self.refuse(node, "input 2 (%s) has shape %s; (%d,) expected"
                               % (names.quote(bias), self.shape(bias), ws[0]))
        if win is None:
            return
        ap, dil, pads, strides = win
        sp = r - 2
        out = []
        same_pads = []
        for i in range(sp):
            k, d, s = kernel[i], dil[i], strides[i]
            if ap in ("SAME_UPPER", "SAME_LOWER"):
                o, pb = self._same(xs[2 + i], k, d, s, ap == "SAME_UPPER")
                same_pads.append(pb)
            else:
                b, e = (0, 0) if ap == "VALID" else (pads[i], pads[sp + i])
                num = xs[2 + i] + b + e - ((k - 1) * d + 1)
                if num < 0:
                    return self.refuse(node, "the padded input is smaller than the dilated kernel on axis %d"
                                       % (2 + i))
                o = num // s + 1
            out.append(o)
        attrs = self._given(a, {"pads"} if ap != "NOTSET" else set())
        operands = [self.values[ins[0]], self.values[ins[1]], self.values[bias] if bias else None]
        n = self.emit("Conv", node.name or node.output[0], operands, attrs, (xs[0], ws[0], *out))
        self.values[node.output[0]] = n

    def op_Relu(self, node, ins):
        self.attrs(node, set())
        s = self._need_shape(node, ins[0], 0)
        if s is None:
            return
        self.values[node.output[0]] = self.emit("Relu", node.name or node.output[0], [self.values[ins[0]]], (), s)

    def _scalar_const(self, name):
        v = self.values[name]
        if isinstance(v, Const) and v.shape == ():
            return self.const(v.origin, v.data.reshape(1))
        return v

    def op_Add(self, node, ins):
        self.attrs(node, set())
        sa = self._need_shape(node, ins[0], 0)
        sb = self._need_shape(node, ins[1], 1)
        if sa is None or sb is None:
            return
        try:
            target = tuple(np.broadcast_shapes(sa, sb))
        except ValueError:
            return self.refuse(node, "inputs of shapes %s and %s cannot be broadcast" % (sa, sb))
        operands = []
        for k, (i, s) in enumerate(zip(ins, (sa, sb))):
            v = self._scalar_const(i)
            if s == () and not isinstance(v, Const):
                return self.refuse(node, "input %d (%s) has rank 0" % (k, names.quote(i)))
            s = v.shape
            # The library expands an operand of another shape only at ranks 2 to 4, or when it is
            # a single value of rank 1.
            if s != target and not (s == (1,)) and not 2 <= len(target) <= 4:
                return self.refuse(node, "broadcasting %s to %s (rank %d) is not supported; ranks 2 to 4"
                                   % (s, target, len(target)))
            operands.append(v)
        if target == ():
            target = (1,)
        self.values[node.output[0]] = self.emit("Add", node.name or node.output[0], operands, (), target)

    def op_MaxPool(self, node, ins):
        a = self.attrs(node, {"auto_pad", "ceil_mode", "dilations", "kernel_shape", "pads",
                              "storage_order", "strides"})
        self._extra_outputs(node, "Indices")
        xs = self._need_shape(node, ins[0], 0)
        if xs is None:
            return
        r = len(xs)
        if r not in (3, 4):
            return self.refuse(node, "input 0 (%s) has rank %d; MaxPool takes rank 3 or 4"
                               % (names.quote(ins[0]), r))
        kernel = list(a.get("kernel_shape", []))
        if len(kernel) != r - 2:
            return self.refuse(node, "attribute kernel_shape = %s has %d entries, %d expected"
                               % (kernel, len(kernel), r - 2))
        win = self._window(node, a, xs, kernel)
        ceil = a.get("ceil_mode", 0)
        if ceil not in (0, 1):
            return self.refuse(node, "attribute ceil_mode = %d is not supported (0, 1)" % ceil)
        if win is None:
            return
        ap, dil, pads, strides = win
        sp = r - 2
        if ap in ("SAME_UPPER", "SAME_LOWER") or ap == "VALID":
            pads = [0] * (2 * sp)
        if all(k == 1 for k in kernel) and all(s == 1 for s in strides) and not any(pads):
            self.values[node.output[0]] = self.values[ins[0]]   # a window of one: the input itself
            return
        out, begin, end = [], [], []
        rewrite = False
        for i in range(sp):
            n_in, k, d, st = xs[2 + i], kernel[i], dil[i], strides[i]
            big_k = (k - 1) * d + 1
            if ap in ("SAME_UPPER", "SAME_LOWER"):
                o, (b, e) = self._same(n_in, k, d, st, ap == "SAME_UPPER")
            else:
                b, e = pads[i], pads[sp + i]
                if b >= k or e >= k:
                    return self.refuse(node, "attribute pads = %s: a pad is not smaller than the kernel %d "
                                             "on axis %d" % (pads, k, 2 + i))
                num = n_in + b + e - big_k
                if num < 0:
                    return self.refuse(node, "the padded input is smaller than the dilated kernel on axis %d"
                                       % (2 + i))
                o = num // st + 1
                if ceil:
                    oc = -(-num // st) + 1
                    if (oc - 1) * st >= n_in + b:   # ONNX drops a last window that starts in the end padding
                        oc -= 1
                    # The library rounds up without that rule; where the two differ, ceil mode is
                    # floor mode with the end pad the last window needs.
                    if math.ceil(float(np.float32(num / st + 1.0))) != oc:
                        rewrite = True
                    o = oc
            out.append(o)
            begin.append(b)
            end.append(e)
        override, drop = {}, {"storage_order"}   # the order of the Indices output, which is refused
        if ap != "NOTSET":
            drop.add("pads")
        if rewrite:
            for i in range(sp):
                e2 = (out[i] - 1) * strides[i] + (kernel[i] - 1) * dil[i] + 1 - xs[2 + i] - begin[i]
                end[i] = max(end[i], e2)
                if end[i] >= kernel[i]:
                    return self.refuse(node, "attribute ceil_mode = 1 would need an end pad of %d on axis %d, "
                                             "not smaller than the kernel %d" % (end[i], 2 + i, kernel[i]))
            # The explicit pads replace auto_pad, whose own pads would drop the end pad added here.
            override["pads"] = tuple(begin) + tuple(end)
            drop.discard("pads")
            drop.update({"auto_pad", "ceil_mode"})
        attrs = self._given(a, drop, override)
        n = self.emit("MaxPool", node.name or node.output[0], [self.values[ins[0]]], attrs, (xs[0], xs[1], *out))
        self.values[node.output[0]] = n

    def op_GlobalAveragePool(self, node, ins):
        self.attrs(node, set())
        xs = self._need_shape(node, ins[0], 0)
        if xs is None:
            return
        if len(xs) < 3:
            return self.refuse(node, "input 0 has rank %d; at least 3 expected" % len(xs))
        self._gap(node.name or node.output[0], node.output[0], self.values[ins[0]], xs)

    def _gap(self, origin, out, x, xs):
        n = self.emit("GlobalAveragePool", origin, [x], (), xs[:2] + (1,) * (len(xs) - 2))
        self.values[out] = n
        return n

    def op_Transpose(self, node, ins):
        a = self.attrs(node, {"perm"})
        xs = self._need_shape(node, ins[0], 0)
        if xs is None:
            return
        r = len(xs)
        perm = list(a.get("perm", range(r - 1, -1, -1)))
        if sorted(perm) != list(range(r)):
            return self.refuse(node, "attribute perm = %s is not a permutation of %d axes" % (perm, r))
        self._transpose(node.name or node.output[0], node.output[0], self.values[ins[0]], xs, perm,
                        self._given(a))

    def _transpose(self, origin, out, x, xs, perm, attrs=None):
        if isinstance(x, Const):
            v = self.const(origin, np.transpose(x.data, perm))
        else:
            # Without perm both the library and ONNX reverse the axes.
            attrs = (("perm", "ints", tuple(perm)),) if attrs is None else attrs
            v = self.emit("Transpose", origin, [x], attrs, tuple(xs[p] for p in perm))
        if out is not None:
            self.values[out] = v
        return v

    def op_Reshape(self, node, ins):
        a = self.attrs(node, {"allowzero"})
        xs = self._need_shape(node, ins[0], 0)
        if xs is None or len(ins) < 2:
            return
        sv = self.values.get(ins[1])
        if not isinstance(sv, Const):
            return self.refuse(node, "input 1 (%s, the shape) must be a constant" % names.quote(ins[1]))
        given = [int(v) for v in sv.data.reshape(-1)]
        allowzero = a.get("allowzero", 0)
        target = []
        for k, v in enumerate(given):
            if v == 0 and not allowzero:
                if k >= len(xs):
                    return self.refuse(node, "shape entry %d is 0 past the input's rank %d" % (k, len(xs)))
                v = xs[k]
            target.append(v)
        total = int(np.prod(xs, dtype=np.int64))
        if target.count(-1) > 1 or any(v < -1 for v in target):
            return self.refuse(node, "shape %s is not a valid target" % given)
        if -1 in target:
            known = int(np.prod([v for v in target if v != -1], dtype=np.int64))
            if known == 0 or total % known:
                return self.refuse(node, "shape %s does not fit %d elements" % (given, total))
            target[target.index(-1)] = total // known
        if int(np.prod(target, dtype=np.int64)) != total or 0 in target:
            return self.refuse(node, "shape %s does not fit the input's shape %s" % (given, xs))
        # The operator writes the resolved entries back into its shape operand: a constant that
        # other nodes read too must already hold them, or they would see this node's.
        own = sv if self.consumers.get(ins[1], 0) == 1 and sv.shape == (len(given),) else None
        self._reshape(node.name or node.output[0], node.output[0], self.values[ins[0]], target, sv, own)

    def _reshape(self, origin, out, x, target, shape_const=None, own=None):
        target = tuple(int(v) for v in target)
        if isinstance(x, Const):
            v = self.const(origin, x.data.reshape(target))
        else:
            if own is not None:
                shape_const = own
            elif shape_const is None or tuple(int(e) for e in shape_const.data.reshape(-1)) != target:
                shape_const = self.const(origin + "_shape", np.array(target, dtype="<i8"))
            v = self.emit("Reshape", origin, [x, shape_const], (), target)
        if out is not None:
            self.values[out] = v
        return v

    def op_MatMul(self, node, ins):
        self.attrs(node, set())
        sa = self._need_shape(node, ins[0], 0)
        sb = self._need_shape(node, ins[1], 1)
        if sa is None or sb is None:
            return
        self._matmul(node, node.name or node.output[0], node.output[0],
                     self.values[ins[0]], sa, self.values[ins[1]], sb)

    def _matmul(self, node, origin, out, a, sa, b, sb):
        if not sa or not sb:
            return self.refuse(node, "an input of rank 0 is not supported")
        if sa[-1] != (sb[-2] if len(sb) > 1 else sb[0]):
            return self.refuse(node, "inputs of shapes %s and %s do not multiply" % (sa, sb))
        # ONNX's result shape, then the operand shapes the library's rule takes.
        onnx_shape = tuple(np.broadcast_shapes(sa[:-2], sb[:-2])) if len(sa) > 1 and len(sb) > 1 else ()
        onnx_shape += ((sa[-2],) if len(sa) > 1 else ()) + ((sb[-1],) if len(sb) > 1 else ())
        a2 = sa if len(sa) > 1 else (1, sa[0])
        b2 = sb if len(sb) > 1 else (sb[0], 1)
        if len(a2) == len(b2) and a2[:-2] == b2[:-2] and len(a2) <= 4:
            mm_a, mm_b, mm_shape = a2, b2, a2[:-1] + (b2[-1],)
        elif len(b2) == 2 and len(a2) > 2:
            rows = int(np.prod(a2[:-1]))
            mm_a, mm_b, mm_shape = (rows, a2[-1]), b2, (rows, b2[-1])
        else:
            return self.refuse(node, "inputs of shapes %s and %s need batch broadcasting, which is not "
                                     "supported" % (sa, sb))
        if mm_a != sa:
            a = self._reshape(origin + "_a", None, a, mm_a)
        if mm_b != sb:
            b = self._reshape(origin + "_b", None, b, mm_b)
        if mm_shape != onnx_shape:
            mm = self.emit("MatMul", origin + "_matmul", [a, b], (), mm_shape)
            v = self._reshape(origin, out, mm, onnx_shape)
        else:
            v = self.emit("MatMul", origin, [a, b], (), mm_shape)
        if out is not None:
            self.values[out] = v
        return v

    def op_Softmax(self, node, ins):
        a = self.attrs(node, {"axis"})
        xs = self._need_shape(node, ins[0], 0)
        if xs is None:
            return
        r = len(xs)
        if r == 0:
            return self.refuse(node, "input 0 has rank 0")
        axis = a.get("axis", 1 if self.opset < 13 else -1)
        # The library's axis starts at 1, ONNX's at -1 from opset 13 on.
        axis_attr = self._given(a) if "axis" in a or self.opset < 13 else (("axis", "int", -1),)
        if not -r <= axis < r:
            return self.refuse(node, "attribute axis = %d is outside %d to %d" % (axis, -r, r - 1))
        axis %= r
        origin = node.name or node.output[0]
        x = self.values[ins[0]]
        # Before opset 13 ONNX coerces to a matrix around the axis, as the library does (a negative
        # axis counting from the end); from 13 on it normalises along that one axis, which is the
        # same only when nothing follows the axis.
        if self.opset < 13 or int(np.prod(xs[axis + 1:])) == 1:
            n = self.emit("Softmax", origin, [x], axis_attr, xs)
            self.values[node.output[0]] = n
            return
        perm = [k for k in range(r) if k != axis] + [axis]
        inverse = [perm.index(k) for k in range(r)]
        t = self._transpose(origin + "_to_last", None, x, xs, perm)
        s = self.emit("Softmax", origin + "_last", [t], (("axis", "int", -1),), t.shape)
        self._transpose(origin, node.output[0], s, s.shape, inverse)

    # --- lowered at compile time ----------------------------------------------

    def op_Identity(self, node, ins):
        self.attrs(node, set())
        self.values[node.output[0]] = self.values[ins[0]]

    def op_Dropout(self, node, ins):
        self.attrs(node, {"ratio", "seed"})
        self._extra_outputs(node, "mask")
        if len(ins) > 2 and ins[2]:
            t = self.values.get(ins[2])
            if not isinstance(t, Const) or bool(np.any(t.data)):
                return self.refuse(node, "input 2 (%s, training_mode) must be a constant false"
                                   % names.quote(ins[2]))
        self.values[node.output[0]] = self.values[ins[0]]

    def op_Flatten(self, node, ins):
        a = self.attrs(node, {"axis"})
        xs = self._need_shape(node, ins[0], 0)
        if xs is None:
            return
        r = len(xs)
        axis = a.get("axis", 1)
        if not -r <= axis <= r:
            return self.refuse(node, "attribute axis = %d is outside %d to %d" % (axis, -r, r))
        axis = axis + r if axis < 0 else axis
        target = (int(np.prod(xs[:axis])), int(np.prod(xs[axis:])))
        self._reshape(node.name or node.output[0], node.output[0], self.values[ins[0]], target)

    def op_Gemm(self, node, ins):
        a = self.attrs(node, {"alpha", "beta", "transA", "transB"})
        sa = self._need_shape(node, ins[0], 0)
        sb = self._need_shape(node, ins[1], 1)
        if sa is None or sb is None:
            return
        if len(sa) != 2 or len(sb) != 2:
            return self.refuse(node, "inputs of shapes %s and %s; Gemm takes matrices" % (sa, sb))
        alpha, beta = float(a.get("alpha", 1.0)), float(a.get("beta", 1.0))
        origin = node.name or node.output[0]
        A, B = self.values[ins[0]], self.values[ins[1]]
        if alpha != 1.0 and not isinstance(B, Const) and not isinstance(A, Const):
            return self.refuse(node, "attribute alpha = %g needs A or B to be a constant" % alpha)
        has_c = len(ins) > 2 and ins[2] and beta != 0.0
        C = self.values[ins[2]] if has_c else None
        if has_c and beta != 1.0 and not isinstance(C, Const):
            return self.refuse(node, "attribute beta = %g needs C to be a constant" % beta)

        def operand(v, s, trans, scale, letter):
            if isinstance(v, Const):
                data = v.data.T if trans else v.data
                if scale != 1.0:
                    data = (data.astype(np.float64) * scale).astype(np.float32)
                return v if data is v.data else self.const("%s_%s" % (origin, letter), data)
            return self._transpose("%s_trans%s" % (origin, letter), None, v, s, [1, 0]) if trans else v

        scale_b = alpha if isinstance(B, Const) else 1.0
        scale_a = alpha if scale_b == 1.0 and alpha != 1.0 else 1.0
        A2 = operand(A, sa, a.get("transA", 0), scale_a, "A")
        B2 = operand(B, sb, a.get("transB", 0), scale_b, "B")
        m, k = A2.shape
        k2, n = B2.shape
        if k != k2:
            return self.refuse(node, "A and B of shapes %s and %s do not multiply" % (A2.shape, B2.shape))
        if C is None:
            mm = self.emit("MatMul", origin, [A2, B2], (), (m, n))
            self.values[node.output[0]] = mm
            return
        sc = self.shape(ins[2])
        try:
            if tuple(np.broadcast_shapes(sc, (m, n))) != (m, n):
                raise ValueError
        except ValueError:
            return self.refuse(node, "input 2 (%s) of shape %s does not broadcast to %s"
                               % (names.quote(ins[2]), sc, (m, n)))
        if isinstance(C, Const):
            data = C.data.reshape(-1) if C.shape == () else C.data
            if beta != 1.0:
                data = (data.astype(np.float64) * beta).astype(np.float32)
            if data is not C.data:
                C = self.const("%s_C" % origin, data)
        mm = self.emit("MatMul", origin + "_matmul", [A2, B2], (), (m, n))
        self.values[node.output[0]] = self.emit("Add", origin, [mm, C], (), (m, n))

    def op_BatchNormalization(self, node, ins):
        a = self.attrs(node, {"epsilon", "momentum", "training_mode"})
        if a.get("training_mode", 0):
            self.refuse(node, "attribute training_mode = 1 is not supported (inference only)")
        for k, o in enumerate(node.output[1:], 1):
            if o:
                self.refuse(node, "output %d (%s) is a training output; only inference is supported"
                            % (k, names.quote(o)))
        xs = self._need_shape(node, ins[0], 0)
        params = []
        for k, what in ((1, "scale"), (2, "B"), (3, "mean"), (4, "var")):
            v = self.values.get(ins[k])
            if not isinstance(v, Const):
                self.refuse(node, "input %d (%s, %s) must be a constant" % (k, names.quote(ins[k]), what))
            else:
                params.append(v.data.astype(np.float64).reshape(-1))
        if xs is None or len(params) < 4 or a.get("training_mode", 0) or any(node.output[1:]):
            return
        if len(xs) not in (2, 3, 4):
            return self.refuse(node, "input 0 has rank %d; 2 to 4 supported" % len(xs))
        c = xs[1]
        eps = float(a.get("epsilon", 1e-5))
        gamma, beta, mean, var = params
        scale = gamma / np.sqrt(var + eps)
        shift = beta - mean * scale
        origin = node.name or node.output[0]
        x = self.values[ins[0]]
        if (isinstance(x, Node) and x.op == "Conv" and isinstance(x.inputs[1], Const)
                and (x.inputs[2] is None or isinstance(x.inputs[2], Const))
                and sum(self.consumers.get(t, 0) for t, v in self.values.items() if v is x) == 1):
            # Folded into the convolution: its weights scaled per output channel, its bias shifted.
            w = x.inputs[1].data.astype(np.float64)
            b = x.inputs[2].data.astype(np.float64) if x.inputs[2] is not None else np.zeros(c)
            w2 = self.const(x.inputs[1].origin + "_bn", w * scale.reshape((-1,) + (1,) * (w.ndim - 1)))
            b2 = self.const(x.origin + "_bias_bn", (b - mean) * scale + beta)
            x.inputs = (x.inputs[0], w2, b2)
            self.values[node.output[0]] = x
            return
        # Otherwise a depthwise 1 x 1 convolution: the scale as weights, the shift as bias.
        rank = max(len(xs), 3)
        data = x
        if len(xs) == 2:
            data = self._reshape(origin + "_nc1", None, x, (xs[0], c, 1))
        w = self.const(origin + "_scale", scale.reshape((c, 1) + (1,) * (rank - 2)))
        b = self.const(origin + "_shift", shift)
        sp = rank - 2
        attrs = (("dilations", "ints", (1,) * sp), ("group", "int", c), ("kernel_shape", "ints", (1,) * sp),
                 ("pads", "ints", (0,) * (2 * sp)), ("strides", "ints", (1,) * sp))
        conv_origin = origin + "_conv" if len(xs) == 2 else origin
        y = self.emit("Conv", conv_origin, [data, w, b], attrs, data.shape)
        if len(xs) == 2:
            self._reshape(origin, node.output[0], y, xs)
        else:
            self.values[node.output[0]] = y

    def op_Constant(self, node, ins):
        a = self.attrs(node, {"value", "value_float", "value_floats", "value_int", "value_ints"})
        if len(a) != 1:
            return
        kind, v = next(iter(a.items()))
        if kind == "value":
            if v.data_type not in (FLOAT, INT64):
                return self.refuse(node, "attribute value has element type %s; only float32 data and int64 "
                                         "shape constants are supported" % _type_name(v.data_type))
            arr = numpy_helper.to_array(v)
        elif kind in ("value_float", "value_floats"):
            arr = np.array(v, dtype=np.float32)
        else:
            arr = np.array(v, dtype=np.int64)
        if not self._finite(arr, "%s: attribute value" % _node_label(node)):
            return
        self.values[node.output[0]] = self.const(node.output[0], arr)

    def op_ReduceMean(self, node, ins):
        a = self.attrs(node, {"axes", "keepdims"})
        xs = self._need_shape(node, ins[0], 0)
        if xs is None:
            return
        r = len(xs)
        axes = sorted(ax % r for ax in a.get("axes", range(r))) if r else []
        if r < 3 or axes != list(range(2, r)):
            return self.refuse(node, "attribute axes = %s: only the mean over every axis after the first two "
                                     "(a global average pool) is supported" % list(a.get("axes", [])))
        origin = node.name or node.output[0]
        x = self.values[ins[0]]
        if a.get("keepdims", 1):
            self._gap(origin, node.output[0], x, xs)
        else:
            g = self._gap(origin + "_pool", None, x, xs)
            self._reshape(origin, node.output[0], g, xs[:2])

    def op_AveragePool(self, node, ins):
        a = self.attrs(node, {"auto_pad", "ceil_mode", "count_include_pad", "kernel_shape", "pads", "strides"})
        xs = self._need_shape(node, ins[0], 0)
        if xs is None:
            return
        kernel = list(a.get("kernel_shape", []))
        strides = list(a.get("strides", [1] * len(kernel)))
        pads = list(a.get("pads", [0] * 2 * len(kernel)))
        ap = a.get("auto_pad", "NOTSET")
        if len(xs) < 3 or len(kernel) != len(xs) - 2:
            return self.refuse(node, "attribute kernel_shape = %s does not fit an input of shape %s" % (kernel, xs))
        if all(k == 1 for k in kernel) and all(s == 1 for s in strides) and not any(pads):
            self.values[node.output[0]] = self.values[ins[0]]
            return
        if kernel == list(xs[2:]) and not any(pads) and ap in ("NOTSET", "VALID"):
            self._gap(node.name or node.output[0], node.output[0], self.values[ins[0]], xs)
            return
        self.refuse(node, "kernel_shape = %s, strides = %s, pads = %s: AveragePool is supported with a window "
                          "of one (removed) or one covering the whole input (GlobalAveragePool)"
                    % (kernel, strides, pads))
