"""The lowered graph: what the front end hands the generator.

Every name in a Graph is already a valid C identifier, unique across inputs,
constants, nodes and outputs; `origin` keeps the model's own name for messages
and the usage text. Shapes are fixed tuples of ints.
"""

from dataclasses import dataclass, field

import numpy as np

OPERATORS = ("Conv", "Relu", "Add", "MaxPool", "GlobalAveragePool", "Transpose", "Reshape",
             "MatMul", "Softmax")
DTYPES = {"float32": np.dtype("<f4"), "int64": np.dtype("<i8")}


@dataclass
class Tensor:
    """A graph input; its elements are float32."""
    name: str
    shape: tuple
    origin: str = ""


@dataclass
class Const:
    """A compiled-in constant: float32 data or int64 shape entries, C-contiguous."""
    name: str
    dtype: str
    shape: tuple
    data: np.ndarray
    origin: str = ""


@dataclass
class Node:
    """One operator call. Its single output tensor carries the node's name.

    inputs: graph-input, constant or earlier node names in compute order; None
    stands for an absent optional operand (a Conv without bias). A Conv's fourth
    operand is a residual of its output's shape, added to each output after the bias
    (a folded Add).
    attrs: (attribute, kind, value) in setting order, kind "ints", "int" or "string".
    relu: a Conv or Add that computes the Relu of its output (a folded Relu node).
    """
    op: str
    name: str
    inputs: tuple
    attrs: tuple
    shape: tuple
    origin: str = ""
    relu: bool = False


def conv_residual(node):
    """The residual a Conv adds to its outputs (its fourth operand: a folded Add), or None."""
    return node.inputs[3] if node.op == "Conv" and len(node.inputs) > 3 else None


@dataclass
class Output:
    """A graph output: the node computing it and the file it is written to."""
    name: str
    node: str
    shape: tuple
    file: str
    origin: str = ""


@dataclass
class Graph:
    name: str
    inputs: list = field(default_factory=list)
    consts: list = field(default_factory=list)
    nodes: list = field(default_factory=list)
    outputs: list = field(default_factory=list)
    opset: int = 0

    def const(self, name):
        for c in self.consts:
            if c.name == name:
                return c
        raise KeyError(name)

    def node(self, name):
        for n in self.nodes:
            if n.name == name:
                return n
        raise KeyError(name)
