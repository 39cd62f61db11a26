"""Small ONNX graphs for the compiler's tests, built with onnx.helper."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference


def model(nodes, inputs, outputs, initializers=(), opset=13, ir_version=8):
    """A checked-ready model: inputs as {name: shape} (float32), outputs as names whose types
    ONNX's own inference gives, or (name, shape) where it gives none; initializers as
    {name: array}."""
    declared = dict(o for o in outputs if isinstance(o, tuple))
    outputs = [o[0] if isinstance(o, tuple) else o for o in outputs]
    inits = [numpy_helper.from_array(np.asarray(v), k) for k, v in dict(initializers).items()]
    graph = helper.make_graph(
        list(nodes), "case",
        [helper.make_tensor_value_info(k, TensorProto.FLOAT, list(s)) for k, s in dict(inputs).items()],
        [helper.make_value_info(o, onnx.TypeProto()) for o in outputs], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], ir_version=ir_version)
    inferred = shape_inference.infer_shapes(m, data_prop=True)
    types = {vi.name: vi.type for vi in list(inferred.graph.value_info) + list(inferred.graph.output)}
    for o in m.graph.output:
        if o.name in declared:
            o.type.CopyFrom(helper.make_tensor_type_proto(TensorProto.FLOAT, declared[o.name]))
        elif o.name in types:
            o.type.CopyFrom(types[o.name])
        else:
            o.type.CopyFrom(helper.make_tensor_type_proto(TensorProto.FLOAT, None))
    return m


def rand(rng, *shape):
    return rng.standard_normal(shape).astype(np.float32)
