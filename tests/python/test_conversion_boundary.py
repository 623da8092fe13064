"""Argument conversion at the binding boundary: input that changes while it
is read, and lengths no memory can hold, end in a result or a Python
exception, never in a crash."""

import os
import subprocess
import sys
import textwrap

import pytest

import zelphane.extension as zx


class Emptying:
    """A number whose conversion empties the list it was put in."""

    def __init__(self, value):
        self.value = value
        self.target = []

    def __float__(self):
        self.target.clear()
        return float(self.value)

    def __index__(self):
        self.target.clear()
        return int(self.value)


def emptying_list(items, first):
    """`items` with the first coordinate (or value) replaced by an Emptying."""
    number = Emptying(first)
    result = list(items)
    result[0] = (number, *result[0][1:]) if isinstance(result[0], tuple) else number
    number.target = result
    return result


TRIANGLE = [(0, 0), (1, 0), (1, 1)]
SQUARE = [(0, 0), (4, 0), (4, 4), (0, 4)]


def set_vertices(points):
    polygon = zx.Polygon(SQUARE)
    polygon.vertices = points
    return polygon.vertices.tolist()


def segment_end(points):
    return zx.Path((0, 0), 0.1).segment(points).spine()[-1].tolist()


def bezier_end(points):
    return zx.Path((0, 0), 0.1).bezier(points).spine()[-1].tolist()


def property_value(values):
    properties = zx.Properties()
    properties["a"] = values
    return properties["a"]


# Each case converts a list that one of its own numbers empties while it is
# read: the conversion sees the list as it was when the call began.
@pytest.mark.parametrize(
    "convert, items, expected",
    [
        pytest.param(lambda p: zx.Polygon(p).vertices.tolist(), TRIANGLE, [[0, 0], [1, 0], [1, 1]], id="Polygon"),
        pytest.param(set_vertices, TRIANGLE, [[0, 0], [1, 0], [1, 1]], id="vertices setter"),
        pytest.param(segment_end, [(1, 0), (1, 1)], [1, 1], id="Path.segment"),
        pytest.param(bezier_end, [(1, 0), (1, 1)], [1, 1], id="Path.bezier"),
        pytest.param(lambda p: zx.snap_to_grid(p).tolist(), TRIANGLE, [[0, 0], [1, 0], [1, 1]], id="snap_to_grid"),
        pytest.param(property_value, [1, 2, 3], [1, 2, 3], id="Properties value"),
        pytest.param(lambda p: zx.LayerSpec(p, "").layer, [3, 4], (3, 4), id="LayerSpec layer"),
        pytest.param(lambda p: zx.LayerSpec((1, 0), "", p).color.tolist(), [1, 2, 3], [1, 2, 3, 255], id="LayerSpec color"),
        pytest.param(lambda p: [m.layer for m in zx.MaskSpec(p).operand1], [(1, 0), (2, 0)], [(1, 0), (2, 0)], id="MaskSpec operands"),
    ],
)
def test_list_emptied_during_conversion(convert, items, expected):
    first = items[0][0] if isinstance(items[0], tuple) else items[0]
    values = emptying_list(items, first)
    assert convert(values) == expected
    assert values == []  # the conversion did run the code that empties it


def holes_by_setter(holes):
    polygon = zx.Polygon(SQUARE)
    polygon.holes = holes
    return polygon


# The emptied list is the list of holes, while its first hole is read.
@pytest.mark.parametrize("make", [lambda holes: zx.Polygon(SQUARE, holes), holes_by_setter], ids=["Polygon", "setter"])
def test_holes_emptied_during_conversion(make):
    hole = emptying_list([(1, 1), (1, 2), (2, 2)], 1)
    holes = [hole, [(2.5, 2.5), (3, 2.5), (3, 3)]]
    hole[0][0].target = holes
    assert len(make(holes).holes) == 2
    assert holes == []


# Lengths that cannot be held: the first kind is refused before anything is
# allocated, the second fails to allocate under a limit on the address space.
# Both run in a child process, so no case can take this one down.
ENTRIES = {
    "Polygon holes": "zx.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], holes=VALUE)",
    "holes setter": "setattr(zx.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)]), 'holes', VALUE)",
    "Path.interpolate": "zx.Path((0, 0), 1).segment((10, 0)).interpolate(VALUE)",
    "Expression parameter": "zx.Expression(VALUE, [])",
    "snap_to_grid": "zx.snap_to_grid(VALUE)",
    "grid_floor": "zx.grid_floor(VALUE)",
    "grid_ceil": "zx.grid_ceil(VALUE)",
}

CHILD = textwrap.dedent(
    """
    import resource, sys
    import zelphane.extension as zx

    def size_of_address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    limit = size_of_address_space() + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for name, code in CASES:
        for value in ("range(2**62)", "range(10**9)"):
            try:
                eval(code.replace("VALUE", value))
                outcome = "no error"
            except Exception as error:
                outcome = type(error).__name__
            print(name, value, outcome, sep="|", flush=True)
    """
)


@pytest.fixture(scope="module")
def oversized_outcomes():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer ends the process on a failed allocation instead of throwing")
    script = "CASES = " + repr(list(ENTRIES.items())) + "\n" + CHILD
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    outcomes = {}
    for line in result.stdout.splitlines():
        name, value, outcome = line.split("|")
        outcomes[name, value] = outcome
    return outcomes


@pytest.mark.parametrize(
    "name, too_long, too_large",
    [
        ("Polygon holes", "MemoryError", "MemoryError"),
        ("holes setter", "MemoryError", "MemoryError"),
        ("Path.interpolate", "ValueError", "MemoryError"),
        ("Expression parameter", "ValueError", "MemoryError"),
        ("snap_to_grid", "MemoryError", "MemoryError"),
        ("grid_floor", "MemoryError", "MemoryError"),
        ("grid_ceil", "MemoryError", "MemoryError"),
    ],
)
def test_oversized_input_raises(oversized_outcomes, name, too_long, too_large):
    assert oversized_outcomes[name, "range(2**62)"] == too_long
    assert oversized_outcomes[name, "range(10**9)"] == too_large


# Exceptions raised by the items an argument is read from. A plain failure to
# convert (a ValueError, say, for an item that is no number) gives the
# binding's own message, the original chained as its cause; any other
# exception (Ctrl-C, lack of memory, an exit, user code's own) reaches the
# caller as it was raised.
class OwnError(Exception):
    pass


def number(error):
    """An item whose conversion to a number raises `error`."""

    class Number:
        def __float__(self):
            raise error

        def __index__(self):
            raise error

        def __complex__(self):
            raise error

    return Number()


def sequence(error):
    """A sequence whose length, items and iteration raise `error`."""

    class Sequence:
        def __len__(self):
            raise error

        def __getitem__(self, index):
            raise error

        def __iter__(self):
            raise error

    return Sequence()


def unreadable(error):
    """A sequence of two items, each of which raises `error` when fetched."""

    class Sequence:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            raise error

    return Sequence()


def set_vertices(points):
    zx.Polygon(SQUARE).vertices = points


TETRAHEDRON = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]


def polyhedron(vertices, faces):
    return zx.Polyhedron(zx.basic_technology().extrusion_specs[0].medium, vertices, faces)


CONVERTING = [
    ("Rectangle", lambda e: zx.Rectangle((number(e), 0), (1, 1)), RuntimeError, "Error parsing item 'corner1[0]'."),
    ("Rectangle of a sequence", lambda e: zx.Rectangle(sequence(e), (1, 1)), TypeError,
     "'corner1' must be a sequence of 2 numbers."),
    ("Polygon", lambda e: zx.Polygon([(0, 0), (1, 0), (number(e), 1)]), RuntimeError,
     "Error parsing item 'vertices[2]'."),
    ("Polygon of a sequence", lambda e: zx.Polygon(sequence(e)), TypeError, "'vertices' must be a sequence."),
    ("Polygon of unreadable items", lambda e: zx.Polygon(unreadable(e)), TypeError, "'vertices' must be a sequence."),
    ("Polygon holes", lambda e: zx.Polygon(SQUARE, [[(1, 1), (2, 1), (2, number(e))]]), RuntimeError,
     "Error parsing item 'holes[0]'."),
    ("vertices setter", lambda e: set_vertices([(0, 0), (number(e), 0), (1, 1)]), RuntimeError,
     "Error parsing item 'vertices[1]'."),
    ("Path", lambda e: zx.Path((number(e), 0), 1), RuntimeError, "Error parsing item 'origin[0]'."),
    ("Path caps", lambda e: zx.Path((0, 0), 1, caps=(number(e), 0)), ValueError,
     "Argument 'caps[0]' must be a float or 'round'."),
    ("Path.segment", lambda e: zx.Path((0, 0), 1).segment([(1, 0), (number(e), 1)]), RuntimeError,
     "Error parsing item 'endpoint[1]'."),
    ("Path.segment width", lambda e: zx.Path((0, 0), 1).segment((1, 0), width=number(e)), ValueError,
     "Interpolator 'width' value cannot be parsed as a float."),
    ("Path.bezier", lambda e: zx.Path((0, 0), 1).bezier([(1, 0), (number(e), 1)]), RuntimeError,
     "Error parsing item 'controls[1]'."),
    ("boolean", lambda e: zx.boolean(sequence(e), [zx.Rectangle((0, 0), (1, 1))], "+"), TypeError,
     "'operand1' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."),
    ("offset", lambda e: zx.offset(sequence(e), 1), TypeError,
     "'operand' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."),
    ("snap_to_grid", lambda e: zx.snap_to_grid(number(e)), TypeError,
     "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates."),
    ("SMatrix frequencies", lambda e: zx.SMatrix([number(e)], {("a", "b"): [1]}), RuntimeError,
     "Error parsing item 'frequencies[0]'."),
    ("SMatrix frequencies of a sequence", lambda e: zx.SMatrix(sequence(e), {("a", "b"): [1]}), TypeError,
     "'frequencies' must be a sequence of numbers."),
    ("SMatrix frequencies of unreadable items", lambda e: zx.SMatrix(unreadable(e), {("a", "b"): [1, 1]}),
     RuntimeError, "Error parsing item 'frequencies[0]'."),
    ("SMatrix elements", lambda e: zx.SMatrix([1e9], {("a", "b"): [number(e)]}), RuntimeError,
     "Error parsing item 'elements['a', 'b'][0]'."),
    ("PoleResidueMatrix poles", lambda e: zx.PoleResidueMatrix([number(e)], {("a", "b"): [1, 0]}), RuntimeError,
     "Error parsing item 'poles[0]'."),
    ("PoleResidueMatrix delays",
     lambda e: zx.PoleResidueMatrix([-1], {("a", "b"): [1, 0]}, delays={("a", "b"): number(e)}), RuntimeError,
     "Error parsing item 'delays['a', 'b']'."),
    ("TimeSeries", lambda e: zx.TimeSeries({"a": [number(e)]}, 1.0), RuntimeError,
     "Error parsing item 'values['a'][0]'."),
    ("Reference", lambda e: zx.Reference(zx.Component("c"), (number(e), 0)), RuntimeError,
     "Error parsing item 'origin[0]'."),
    ("Port", lambda e: zx.Port((number(e), 0), 0, zx.PortSpec("strip", 1, (-1, 1))), RuntimeError,
     "Error parsing item 'center[0]'."),
    ("LayerSpec layer", lambda e: zx.LayerSpec((1, number(e)), ""), RuntimeError,
     "Error converting 'layer[1]' to positive integer."),
    ("LayerSpec color", lambda e: zx.LayerSpec((1, 0), "", (1, 2, number(e))), ValueError,
     "Component 'color[2]' outside valid range [0-255]."),
    ("MaskSpec", lambda e: zx.MaskSpec([(1, 0), (2, number(e))]), TypeError,
     "All items in 'operands' must be MaskSpec instances or layers."),
    ("Polyhedron vertices", lambda e: polyhedron([(0, 0, 0), (1, 0, 0), (0, 1, number(e)), (0, 0, 1)], TETRAHEDRON),
     RuntimeError, "Error parsing item 'vertices[2]'."),
    ("Polyhedron faces", lambda e: polyhedron([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                                              [(0, 2, number(e))] + TETRAHEDRON[1:]),
     RuntimeError, "Error parsing item 'triangles[0]'."),
    ("PathLengthMatching", lambda e: zx.PathLengthMatching(nets=[0, number(e)]), RuntimeError,
     "Error parsing item 'nets[1]'."),
    ("manhattan path", lambda e: zx._manhatan_path((number(e), 0), (10, 5), -1, 0, [2, 7]), RuntimeError,
     "Error parsing item 'center1[0]'."),
    ("manhattan path waypoints", lambda e: zx._manhatan_path((0, 0), (10, 5), -1, 0, [(number(e), 7)]),
     RuntimeError, "Error parsing item 'waypoints[0]'."),
]


@pytest.mark.parametrize("make", [KeyboardInterrupt, MemoryError, SystemExit, OwnError],
                         ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("call, _type, _message", [case[1:] for case in CONVERTING],
                         ids=[case[0] for case in CONVERTING])
def test_exceptions_of_items_pass_unchanged(call, _type, _message, make):
    raised = make("raised by an item")
    with pytest.raises(make) as caught:
        call(raised)
    assert caught.value is raised


@pytest.mark.parametrize("call, error, message", [case[1:] for case in CONVERTING],
                         ids=[case[0] for case in CONVERTING])
def test_plain_failures_keep_their_message_with_the_original_as_cause(call, error, message):
    raised = ValueError("not a number")
    with pytest.raises(error) as caught:
        call(raised)
    assert str(caught.value) == message and type(caught.value) is error
    assert caught.value.__cause__ is raised
