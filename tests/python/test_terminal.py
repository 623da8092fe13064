"""Terminal: a routing layer and a shared planar structure. Construction,
attributes, bounds and moves through the shared structure, snapping,
comparison, copies, text and SVG forms and the stored JSON form."""

import copy
import json
import math
import re

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import Circle, Label, LayerSpec, Path, Polygon, Rectangle, Technology, Terminal
from helpers import default_technology, store_round_trip, store_round_trip_changed

# Vertices on the default grid but halfway between steps of a grid of 0.01:
# snapping before or after a move gives different points.
FINE = numpy.array([(0.005, 0.015), (2.035, -0.005), (1.005, 3.025), (-0.015, 1.005)])


def exact(message):
    return "^" + re.escape(message) + "$"


def dbu(array):
    return numpy.rint(numpy.asarray(array) * 1e5).astype(numpy.int64).tolist()


@pytest.fixture
def grid():
    saved = zx.config.grid
    yield
    zx.config.grid = saved


def metal_technology():
    return Technology("T", "1.0", {"METAL": LayerSpec((5, 1), "Metal")}, [], {}, orthovex.Medium(permittivity=1.0))


def make_path():
    return Path((0, 0), 0.5).segment((10, 0))


@pytest.mark.parametrize(
    "structure",
    [lambda: Rectangle((0, 0), (2, 1)), lambda: Circle(1, (3, 4)), lambda: Polygon(FINE), make_path],
    ids=["Rectangle", "Circle", "Polygon", "Path"],
)
def test_constructor_shares_the_structure(structure):
    s = structure()
    for terminal in (Terminal((1, 2), s), Terminal(structure=s, routing_layer=[1, 2])):
        assert terminal.routing_layer == (1, 2)
        assert terminal.structure is s
        assert terminal.bounds()[0].tolist() == s.bounds()[0].tolist()


def test_layer_names_come_from_the_default_technology():
    rect = Rectangle((0, 0), (1, 1))
    with default_technology(metal_technology()):
        terminal = Terminal("METAL", rect)
        assert terminal.routing_layer == (5, 1)
        terminal.routing_layer = (7, 0)
        terminal.routing_layer = "METAL"
        assert terminal.routing_layer == (5, 1)
        with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
            Terminal("VIA", rect)
        with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
            terminal.routing_layer = "VIA"
        assert terminal.routing_layer == (5, 1)


def test_reinit_makes_a_new_terminal():
    first, second = Rectangle((0, 0), (1, 1)), Rectangle((5, 5), (6, 6))
    terminal = Terminal((1, 0), first)
    ident = terminal._id
    terminal.properties["a"] = 1
    terminal.__init__((2, 0), second)
    assert terminal._id != ident and "a" not in terminal.properties
    assert terminal.structure is second and terminal.routing_layer == (2, 0)
    # A failing __init__ keeps what the terminal held.
    with pytest.raises(TypeError):
        terminal.__init__((3, 0), "x")
    assert terminal.structure is second and terminal.routing_layer == (2, 0)


def test_uninitialised_terminal_raises():
    empty = Terminal.__new__(Terminal)
    for call in (lambda: empty.structure, lambda: empty.x_mid, empty.bounds, empty.center, empty._repr_svg_,
                 empty.copy, lambda: copy.deepcopy(empty), lambda: repr(empty), lambda: empty.translate((1, 0))):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(RuntimeError):
        empty.x_min = 1
    assert empty == empty and empty != Terminal((1, 0), Rectangle((0, 0), (1, 1)))


@pytest.mark.parametrize(
    "args, error, message",
    [
        (((1, 0), "pad"), TypeError, "Argument 'structure' must be a 2D structure."),
        (((1, 0), None), TypeError, "Argument 'structure' must be a 2D structure."),
        (((1, 0), Label("x", (0, 0))), TypeError, "Argument 'structure' must be a 2D structure."),
        (((1, 0), Rectangle.__new__(Rectangle)), TypeError, "Argument 'structure' must be a 2D structure."),
        ((None, Rectangle((0, 0), (1, 1))), TypeError, "'routing_layer' cannot be 'None'."),
        (((1,), Rectangle((0, 0), (1, 1))), TypeError, None),
        (((-1, 0), Rectangle((0, 0), (1, 1))), RuntimeError, None),
        (((2**32, 0), Rectangle((0, 0), (1, 1))), RuntimeError, None),
        (("NOPE", Rectangle((0, 0), (1, 1))), ValueError, "Layer name not found in technology."),
        (((1, 0),), TypeError, None),
    ],
)
def test_bad_constructor_arguments(args, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        Terminal(*args)


def test_attribute_setters_refuse_bad_values():
    rect = Rectangle((0, 0), (2, 1))
    terminal = Terminal((1, 0), rect)
    for name, value, error, message in [
        ("structure", "pad", TypeError, "'structure' must be a 2D structure."),
        ("structure", None, TypeError, "'structure' must be a 2D structure."),
        ("routing_layer", None, TypeError, "'routing_layer' cannot be 'None'."),
        ("routing_layer", (1, 2, 3), TypeError, None),
        ("x_min", "3", TypeError, "'x_min' must be a number."),
        ("y_mid", None, TypeError, "'y_mid' must be a number."),
        ("x_max", 1 + 2j, TypeError, None),
        ("y_max", math.nan, ValueError, None),
    ]:
        with pytest.raises(error, match=exact(message) if message else None):
            setattr(terminal, name, value)
    for name in ["structure", "routing_layer", "x_min", "x_mid"]:
        with pytest.raises(TypeError):
            delattr(terminal, name)
    assert terminal.structure is rect and terminal.routing_layer == (1, 0)
    assert [a.tolist() for a in terminal.bounds()] == [[0, 0], [2, 1]]


def test_structure_setter_shares_the_new_structure():
    terminal = Terminal((1, 0), Rectangle((0, 0), (2, 1)))
    poly = Polygon([(0, 0), (4, 0), (0, 4)])
    terminal.structure = poly
    assert terminal.structure is poly
    poly.translate((1, 0))
    assert terminal.x_min == 1


def test_moves_reach_the_shared_structure_both_ways():
    rect = Rectangle((0, 0), (2, 1))
    terminal = Terminal((1, 0), rect)
    assert terminal.translate((1, 0)) is terminal
    assert rect.x_min == 1
    rect.translate((0, 2))
    assert terminal.y_min == 2
    other = Terminal((2, 0), rect)
    other.x_max = 10
    assert terminal.x_max == 10


@pytest.mark.parametrize(
    "move",
    [
        lambda o: o.transform((1, -2), 30, 2, True),
        lambda o: o.transform(),
        lambda o: o.rotate(45, (1, 1)),
        lambda o: o.scale(0.5, center=(2, 0)),
        lambda o: o.mirror(),
        lambda o: o.mirror((1, 1), (0, 2)),
    ],
)
def test_moves_are_those_of_the_structure(move):
    terminal = Terminal((1, 0), Polygon(FINE))
    twin = Polygon(FINE)
    assert move(terminal) is terminal
    move(twin)
    assert terminal.structure == twin


def test_mirror_default_endpoint_is_one_database_unit_along_x():
    terminal = Terminal((1, 0), Polygon(FINE))
    twin = Polygon(FINE)
    terminal.mirror(axis_origin=(5, 5))
    twin.mirror((0.00001, 0), (5, 5))
    assert terminal.structure == twin


def test_moves_snap_with_the_grid_in_force(grid):
    terminal = Terminal((1, 0), Polygon(FINE))
    zx.config.grid = 0.01
    terminal.rotate(90)
    expected = Polygon(numpy.column_stack((-FINE[:, 1], FINE[:, 0])))
    assert sorted(dbu(terminal.structure.vertices)) == sorted(dbu(expected.vertices))
    assert all(v % 1000 == 0 for point in dbu(terminal.structure.vertices) for v in point)


def test_bad_move_arguments_leave_the_terminal_in_place():
    terminal = Terminal((1, 0), Rectangle((0, 0), (2, 1)))
    before = repr(terminal)
    for call, error, message in [
        (lambda: terminal.translate(None), TypeError, "'translation' cannot be 'None'."),
        (lambda: terminal.translate((math.inf, 0)), ValueError, None),
        (lambda: terminal.rotate(math.nan), ValueError, "Argument 'rotation' must be a finite number."),
        (lambda: terminal.scale(2, center="ab"), RuntimeError, "Error parsing item 'center[0]'."),
        (lambda: terminal.mirror(axis_endpoint=None), TypeError, "'axis_endpoint' cannot be 'None'."),
        (lambda: terminal.transform(translation=(1, 2, 3)), TypeError, "'translation' must be a sequence of 2 numbers."),
    ]:
        with pytest.raises(error, match=exact(message) if message else None):
            call()
    assert repr(terminal) == before


def test_bound_queries_on_an_odd_span():
    # One database unit wide: the middle keeps its half unit, the centre
    # halves in integers.
    terminal = Terminal((1, 0), Rectangle((0.00001, 0), (0.00002, 1)))
    assert terminal.x_min == 0 and terminal.x_max == 0.00001
    assert terminal.x_mid == 0.000005 and terminal.center().tolist() == [0, 0.5]
    low, high = terminal.bounds()
    size = terminal.size()
    for array in (low, high, size, terminal.center()):
        assert array.dtype == numpy.float64 and array.shape == (2,)
    assert size.tolist() == [0.00001, 1]
    terminal.x_mid = 1
    assert (terminal.x_min, terminal.x_max) == (1, 1.00001)


def test_bound_setters_move_along_one_axis():
    terminal = Terminal((1, 0), Polygon([(0, 0), (4, 0), (4, 2), (0, 2)]))
    terminal.x_min = 0
    assert dbu(terminal.bounds()) == [[0, 0], [400000, 200000]]
    terminal.y_max = 5
    assert dbu(terminal.bounds()) == [[0, 300000], [400000, 500000]]
    terminal.x_max = -1
    terminal.y_mid = 0
    assert dbu(terminal.bounds()) == [[-500000, -100000], [-100000, 100000]]


def test_comparison():
    a = Terminal((1, 0), Rectangle((0, 0), (2, 1)))
    b = Terminal((1, 0), Rectangle((0, 0), (2, 1)))
    b.properties["x"] = 1
    assert a == b and not (a != b)
    assert a != Terminal((1, 1), Rectangle((0, 0), (2, 1)))
    assert a != Terminal((1, 0), Rectangle((0, 0), (2, 2)))
    assert a != Terminal((1, 0), a.structure.to_polygon())
    assert (a == a.structure) is False and (a == "Terminal") is False
    with pytest.raises(TypeError):
        a < b


@pytest.mark.parametrize(
    "shallow", [lambda t: t.copy(), lambda t: t.copy(deep=False), lambda t: t.copy(False), copy.copy],
    ids=["copy", "deep=False", "positional", "copy.copy"],
)
def test_shallow_copies_share_the_structure(shallow):
    terminal = Terminal((1, 0), Rectangle((0, 0), (2, 1)))
    terminal.properties["a"] = 1
    c = shallow(terminal)
    assert type(c) is Terminal and c is not terminal and c == terminal
    assert c.structure is terminal.structure and c._id != terminal._id
    c.properties["a"] = 2
    c.routing_layer = (9, 9)
    assert terminal.properties["a"] == [1] and terminal.routing_layer == (1, 0)
    c.translate((1, 0))
    assert terminal.x_min == 1


@pytest.mark.parametrize(
    "deep", [lambda t: t.copy(deep=True), copy.deepcopy, lambda t: t.__deepcopy__(), lambda t: t.__deepcopy__(5, x=1)],
    ids=["copy", "copy.deepcopy", "no memo", "any arguments"],
)
def test_deep_copies_are_independent(deep):
    terminal = Terminal((1, 0), make_path())
    terminal.properties["a"] = 1
    c = deep(terminal)
    assert type(c) is Terminal and c == terminal and c._id != terminal._id
    assert c.structure is not terminal.structure and c.properties["a"] == [1]
    c.translate((1, 0))
    assert terminal.x_min == 0 and c.x_min == 1


def test_deepcopy_keeps_sharing_within_one_copy():
    rect = Rectangle((0, 0), (2, 1))
    first, second = Terminal((1, 0), rect), Terminal((2, 0), rect)
    a, b, r, again = copy.deepcopy([first, second, rect, first])
    assert a.structure is b.structure is r and r is not rect and again is a


def test_text_forms():
    rect = Rectangle((0, 0), (2, 1))
    terminal = Terminal((1, 0), rect)
    assert repr(terminal) == f"Terminal(routing_layer=(1, 0), structure={rect!r})"
    assert repr(Terminal((4294967295, 7), rect)).startswith("Terminal(routing_layer=(4294967295, 7), ")
    # x spans -3 to 0 database units: the half truncates toward zero first.
    assert str(Terminal((1, 0), Rectangle((-0.00003, 0), (0, 1)))) == "Terminal at (-1e-05, 0.5)"


def test_svg_draws_the_structure_alone():
    saved = zx.config.svg_port_names
    zx.config.svg_port_names = True
    try:
        svg = Terminal((1, 0), Rectangle((0, 0), (2, 1)))._repr_svg_()
    finally:
        zx.config.svg_port_names = saved
    assert svg.startswith("<?xml") and svg.rstrip().endswith("</svg>")
    assert 'class="terminal"' in svg and "<text" not in svg


@pytest.mark.parametrize(
    "structure", [lambda: Rectangle((0, 0), (2, 1), rotation=30), lambda: Circle(1, (3, 4)), make_path],
    ids=["Rectangle", "Circle", "Path"],
)
def test_json_round_trip(structure):
    terminal = Terminal((3, 4294967295), structure())
    terminal.properties["name"] = [1, "two"]
    form = json.loads(zx._export(terminal)[1])["data"][terminal._id]
    assert sorted(form) == ["properties", "routing_layer", "structure", "type", "type_version"]
    assert form["type"] == 23 and form["type_version"] == "0.0" and form["routing_layer"] == [3, 4294967295]
    (back,) = store_round_trip(terminal)
    assert type(back) is Terminal and back == terminal and repr(back) == repr(terminal)
    assert back.properties["name"] == [1, b"two"]


def test_json_reading_snaps_with_the_grid_in_force(grid):
    terminal = Terminal((1, 0), Polygon(FINE))
    _, data = zx._export(terminal)
    zx.config.grid = 0.01
    (back,), _ = zx._import(byte_repr=data)
    assert sorted(dbu(back.structure.vertices)) == sorted(dbu(Polygon(FINE).vertices))
    assert back != terminal


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda v: v.update(structure=None), exact("Terminal record without a structure.")),
        (lambda v: v.update(type=20), exact("Expected type 'Terminal', found 'Port'.")),
        (lambda v: v.update(structure={**v["structure"], "type": 19}), exact("Expected structure type, found 'Label'.")),
        (lambda v: v.update(routing_layer=[-1, 0]), exact("Terminal routing layer out of range.")),
        (lambda v: v.update(routing_layer=[0, 2**32]), exact("Terminal routing layer out of range.")),
        (lambda v: v.update(routing_layer=[1]), None),
        (lambda v: v.update(routing_layer="METAL"), None),
        (lambda v: v.update(structure=[1, 2]), None),
        (lambda v: v.pop("properties"), "key 'properties' not found"),
        (lambda v: v.pop("structure"), "key 'structure' not found"),
    ],
    ids=["null structure", "port type", "label structure", "negative layer", "layer beyond 32 bits", "short layer",
         "layer name", "structure not an object", "no properties", "no structure"],
)
def test_bad_json_forms_are_refused(change, message):
    terminal = Terminal((1, 0), Rectangle((0, 0), (2, 1)))
    with pytest.raises(RuntimeError, match=message):
        store_round_trip_changed(terminal, change)
