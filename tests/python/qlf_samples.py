"""One object of every kind a design file stores, and comparisons of what
reads back with what was written."""
import re

import numpy
import orthovex

import zelphane.extension as zx
from zelphane.extension import (
    Circle, Component, ConstructiveSolid, Expression, Extruded, ExtrusionSpec, FiberPort, GaussianPort,
    Interpolator, Label, LayerSpec, MaskSpec, MNAMatrix, Path, PoleResidueMatrix, Polygon, Polyhedron, Port,
    PortSpec, Properties, RandomVariable, Rectangle, Reference, SMatrix, Terminal, YMatrix, ZMatrix,
)


class Coupler(zx.Model):
    def __init__(self, coupling=0.5, **kwargs):
        super().__init__(coupling=coupling, **kwargs)

    def start(self, component, frequencies, **kwargs):
        return SMatrix(list(frequencies), {("P0@0", "P1@0"): [0.5] * len(frequencies)})


class Resistor(zx.LumpedModel):
    def __init__(self, *, resistance=50, **kwargs):
        super().__init__(resistance=resistance, **kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        return None


def register_models():
    """Registers the model classes, so that stored models read back; returns
    a function that removes them again."""
    zx.register_model_class(Coupler, Resistor)

    def remove():
        for cls in (Coupler, Resistor):
            zx._model_registry.pop(cls.__name__, None)

    return remove

TETRA_VERTICES = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TETRA_TRIANGLES = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]


def sample_component(technology, name="top"):
    """A component with structures on two layers, a port, a label and an
    array placement of a child."""
    spec = PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (2, 0))})
    leaf = Component(f"{name}_leaf", technology=technology).add((2, 0), Rectangle((0, 0), (1, 1)))
    top = Component(name, technology=technology)
    rectangle = Rectangle((0, 0), (2, 1))
    rectangle.properties["note"] = ["kept"]
    top.add((1, 0), rectangle, Circle(3, (10, 0)), Polygon([(0, 0), (5, 0), (0, 5)]))
    top.add((3, 1), Path((0, 0), 0.5).segment((10, 0)).arc(0, 90, 5), Label("here", (1, 1)))
    top.add_reference(Reference(leaf, (20, 0), 90, columns=2, rows=3, spacing=(5, 5)))
    top.add_port(Port((0, 0), 0, spec), "in")
    return top


def stepped_model():
    """A time-domain model with a running state and a fractional delay line."""
    matrix = PoleResidueMatrix([-1 + 2j, -1 - 2j], {("a@0", "b@0"): [0.5, 0.5, 0.1]}, delays={("a@0", "b@0"): 1.5})
    model = zx.TimeDomainModel(matrix, 1.0)
    model.step(zx.TimeSeries({"a@0": [1, 0.5j, -1]}, 1.0), show_progress=False)
    return model


def sample_objects():
    """name -> one object of that kind (fresh ones at every call)."""
    technology = zx.basic_technology()
    properties = Properties()
    properties["a"] = [1, 2.5, "x"]
    spec = PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (2, 0))})
    medium = orthovex.Medium(permittivity=2.25)
    tetra = Polyhedron(medium, TETRA_VERTICES, TETRA_TRIANGLES)
    extruded = Extruded(medium, Rectangle((0, 0), (1, 1)), (0, 1))
    leaf = Component("leaf", technology=technology).add((2, 0), Rectangle((0, 0), (1, 1)))
    return {
        "Properties": properties,
        "Expression": Expression("u", [("v", "2 * u")]),
        "LayerSpec": LayerSpec((1, 0), "Core", "#ff000018", "/"),
        "MaskSpec": MaskSpec((1, 0)) - (2, 0),
        "ExtrusionSpec": ExtrusionSpec(MaskSpec((1, 0)), medium, (0, 0.25)),
        "PortSpec": spec,
        "Technology": technology,
        "Rectangle": Rectangle((0, 0), (2, 1), rotation=30),
        "Circle": Circle(2, (1, 1), inner_radius=1),
        "Polygon": Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], [[(1, 1), (1, 3), (3, 3), (3, 1)]]),
        "Path": Path((0, 0), 0.5).segment((10, 0)).arc(0, 90, 5),
        "Polyhedron": tetra,
        "Extruded": extruded,
        "ConstructiveSolid": ConstructiveSolid([tetra], [extruded], "-"),
        "Label": Label("text", (1, 2)),
        "Port": Port((1, 2), 90, spec),
        "FiberPort": FiberPort((0, 0, 0), (1, 0, 0), (10, 10), (-100, 0.1), [(Circle(5), medium)]),
        "GaussianPort": GaussianPort((0, 0, 1), (0, 0, -1), 2.5),
        "Terminal": Terminal((1, 0), Rectangle((0, 0), (1, 1))),
        "Reference": Reference(leaf, (1, 2)),
        "Component": sample_component(technology),
        "SMatrix": SMatrix([1e14, 2e14], {("A@0", "B@0"): [0.5, 0.25j]}),
        "PoleResidueMatrix": PoleResidueMatrix([-1 + 5j, -1 - 5j], {("a@0", "a@0"): [0.5, 0.5, 0.1]}),
        "Interpolator": Interpolator([0, 1, 2], [1, 2j, 3]),
        "YMatrix": YMatrix([1e9], {("a", "b"): [1 + 2j]}),
        "ZMatrix": ZMatrix([1e9], {("a", "b"): [1 + 2j]}),
        "MNAMatrix": MNAMatrix([1e9], {("n", "n"): [0.02]}),
        "Model": Coupler(coupling=0.25),
        "LumpedModel": Resistor(resistance=10),
        "Medium": medium,
        "TimeSeries": zx.TimeSeries({"a": [1, 2j], "b": [0.5]}, 1e-12, -3),
        "KeylessTimeSeries": zx.TimeSeries({}, 0.5, 2),
        "TimeDomainModel": stepped_model(),
        "RandomVariable": RandomVariable("w", value=1.5, stdev=0.25),
        "native": {
            "numbers": (1, -2**70, 2.5, float("inf"), 1 + 2j, True, None),
            "text": ["s", b"\xff\x00", bytearray(b"ab")],
            "sets": (frozenset({1, 2}), {3}),
            "array": numpy.arange(6.0).reshape(2, 3),
            "scalar": numpy.float32(1.5),
            "pattern": re.compile("a+b", re.IGNORECASE),
            "object": properties,
        },
    }


def same(a, b):
    """Whether what read back stands for what was written: equality, except
    where equality is identity of parts (constructive solids compare their
    operand objects) or ambiguous (NumPy arrays in values)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, ConstructiveSolid):
        return (a.operation == b.operation and repr(a) == repr(b)
                and all(same(x, y) for x, y in zip(a.operand1, b.operand1))
                and all(same(x, y) for x, y in zip(a.operand2, b.operand2)))
    if isinstance(a, numpy.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and numpy.array_equal(a, b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, re.Pattern):
        return a.pattern == b.pattern and a.flags == b.flags
    if isinstance(a, float) and a != a:
        return b != b
    return bool(a == b)
