"""The vexa compiler's front end: ONNX in, a lowered graph of the library's operators out."""

from .frontend import CompileError, load, lower, parse_input_shape  # noqa: F401
from .graph import Const, Graph, Node, Output, Tensor  # noqa: F401

__all__ = ["CompileError", "load", "lower", "parse_input_shape", "Const", "Graph", "Node", "Output", "Tensor"]
