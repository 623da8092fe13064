"""Component.build_mask: layers of the whole tree, the bounds operand,
booleans, dilation, healing and translation, the argument rules, cycles, and
agreement with KLayout's region operations on random hierarchies."""

import random
import re

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import (Component, Label, LayerSpec, MaskSpec, Polygon, Port, PortSpec, Rectangle,
                                Reference, Technology, Terminal)


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def tech():
    layers = {"WG": LayerSpec((1, 0), "Core"), "SLAB": LayerSpec((2, 0), "Slab")}
    return Technology("T", "1.0", layers, [], {}, orthovex.Medium(permittivity=1.0))


def boxes(polygons):
    """Sorted (x_min, y_min, x_max, y_max) of each polygon, rounded."""
    return sorted(tuple(round(v, 6) for v in numpy.ravel(p.bounds())) for p in polygons)


def area(polygons):
    return sum(p.area() for p in polygons)


@pytest.fixture
def tree(tech):
    """top places sub twice: at (10, 0) and turned 90 degrees at (0, 20).
    sub holds a 2 x 1 rectangle on (1, 0); top holds a 1 x 1 square on (1, 0)
    and a 4 x 4 square on (2, 0)."""
    sub = Component("sub", tech).add((1, 0), Rectangle((0, 0), (2, 1)))
    top = Component("top", tech).add((1, 0), Rectangle((0, 0), (1, 1)), (2, 0), Rectangle((-1, -1), (3, 3)))
    top.add(Reference(sub, (10, 0)), Reference(sub, (0, 20), 90))
    return top


# --- Layers


def test_layer_collects_the_whole_tree(tree):
    assert boxes(tree.build_mask((1, 0))) == [(-1, 20, 0, 22), (0, 0, 1, 1), (10, 0, 12, 1)]
    assert boxes(tree.build_mask("SLAB")) == [(-1, -1, 3, 3)]


@pytest.mark.parametrize("mask", [
    MaskSpec((7, 0)),
    MaskSpec([(7, 0)], [], "+", 2),
    MaskSpec([(7, 0)], [], "+", -2, (3, 4)),
    MaskSpec((7, 0)) + MaskSpec((8, 0)),
], ids=["plain", "dilated", "eroded-moved", "union"])
@pytest.mark.parametrize("heal", [False, True, 0.5])
def test_unused_layer_gives_nothing(tree, mask, heal):
    assert tree.build_mask(mask, heal=heal) == []


def test_single_polygon_is_handed_on_as_drawn(tech):
    drawn = [(0, 0), (1, 0), (2, 0), (2, 1), (0, 1)]
    c = Component("c", tech).add((1, 0), Polygon(drawn))
    (alone,) = c.build_mask((1, 0))
    assert alone.vertices.tolist() == [list(v) for v in drawn], "neither merged nor normalised"
    c.add((1, 0), Rectangle((1, 0.5), (3, 2)))
    (merged,) = c.build_mask((1, 0))
    assert merged.area() == pytest.approx(2 + 3 - 0.5)


@pytest.mark.parametrize("dilation, expected", [
    (0.5, [(-0.5, -0.5, 2.5, 1.5)]),
    (-0.25, [(0.25, 0.25, 1.75, 0.75)]),
    (-0.5, []),
])
def test_dilation_grows_or_shrinks_with_mitred_corners(tech, dilation, expected):
    c = Component("c", tech).add((1, 0), Rectangle((0, 0), (1, 1)), (1, 0), Rectangle((1, 0), (2, 1)))
    result = c.build_mask(MaskSpec((1, 0)) ** dilation)
    assert boxes(result) == expected
    for polygon in result:
        x0, y0, x1, y1 = numpy.ravel(polygon.bounds())
        assert polygon.area() == pytest.approx((x1 - x0) * (y1 - y0)), "square corners"


def test_translation_moves_each_operand_and_result(tree):
    moved = MaskSpec([(2, 0)], [], "+", 0, (10, 0))
    assert boxes(tree.build_mask(moved)) == [(9, -1, 13, 3)]
    combined = MaskSpec([moved], [(1, 0)], "*", 0, (1, 1))
    assert boxes(tree.build_mask(combined)) == [(11, 1, 13, 2)]


# --- Booleans


@pytest.mark.parametrize("operation, expected_area", [
    ("+", 16 + 2 + 2),
    ("*", 1),
    ("-", 15),
    ("^", 15 + 2 + 2),
])
def test_operations(tree, operation, expected_area):
    mask = MaskSpec([(2, 0)], [(1, 0)], operation)
    assert area(tree.build_mask(mask)) == pytest.approx(expected_area)


@pytest.mark.parametrize("operand1, operand2, operation, expected", [
    ([(7, 0)], [(2, 0)], "-", []),
    ([(7, 0)], [(2, 0)], "*", []),
    ([(2, 0)], [(7, 0)], "*", []),
    ([(7, 0)], [(2, 0)], "+", [(-1, -1, 3, 3)]),
    ([(7, 0)], [(2, 0)], "^", [(-1, -1, 3, 3)]),
    ([(2, 0)], [(7, 0)], "-", [(-1, -1, 3, 3)]),
    ([(7, 0)], [(1, 0)], "+", [(-1, 20, 0, 22), (0, 0, 1, 1), (10, 0, 12, 1)]),
])
def test_empty_operands(tree, operand1, operand2, operation, expected):
    assert boxes(tree.build_mask(MaskSpec(operand1, operand2, operation))) == expected


def test_lone_operand_is_passed_through(tech):
    drawn = [(0, 0), (2, 0), (2, 1), (1, 1), (0, 1)]
    c = Component("c", tech).add((1, 0), Polygon(drawn))
    for mask in (MaskSpec([(7, 0)], [(1, 0)], "+"), MaskSpec([(1, 0)], [(7, 0)], "-"),
                 MaskSpec([(1, 0)], [(7, 0)], "^")):
        (result,) = c.build_mask(mask)
        assert result.vertices.tolist() == [list(v) for v in drawn], mask


def test_operand_lists_are_unions(tree):
    mask = MaskSpec([(1, 0), (2, 0)], [MaskSpec((1, 0)) ** 0.5], "-")
    expected = MaskSpec((2, 0)) - MaskSpec((1, 0)) ** 0.5
    assert area(tree.build_mask(mask)) == pytest.approx(area(tree.build_mask(expected)))
    assert area(tree.build_mask(mask)) == pytest.approx(16 - 4)


# --- Bounds


def test_bounds_operand(tech):
    c = Component("c", tech).add((1, 0), Rectangle((0, 0), (2, 1)))
    c.add(Label("far", (50, 50)))
    assert boxes(c.build_mask(MaskSpec())) == [(0, 0, 2, 1)], "labels do not count"
    c.add_port(Port((5, 0.5), 180, PortSpec("p", 3, (0, 1))))
    c.add_terminal(Terminal((1, 0), Rectangle((-2, -2), (-1, -1))), "T")
    assert boxes(c.build_mask(MaskSpec())) == [(-2, -2, 5, 2)], "ports and terminals count"
    dilated = MaskSpec([], [], "+", 1)
    assert boxes(c.build_mask(dilated)) == [(-2, -2, 5, 2)], "the bounds are not dilated"
    moved = MaskSpec([], [], "+", 1, (3, 4))
    assert boxes(c.build_mask(moved)) == [(1, 2, 8, 6)]


def test_bounds_of_an_empty_component(tech):
    (polygon,) = Component("empty", tech).build_mask(MaskSpec())
    assert polygon.area() == 0 and numpy.ravel(polygon.bounds()).tolist() == [0, 0, 0, 0]


def test_inversion_within_the_bounds(tree):
    # The bounds of tree run from (-1, -1) to (12, 22).
    assert area(tree.build_mask(-MaskSpec((2, 0)))) == pytest.approx(13 * 23 - 16)


# --- Healing


def slivered(tech):
    """A 4 x 4 square with a 0.2-wide spike and a 0.2-wide slot."""
    c = Component("c", tech)
    c.add((1, 0), Polygon([(0, 0), (4, 0), (4, 4), (2.1, 4), (2.1, 2), (1.9, 2), (1.9, 4), (0, 4)]))
    c.add((1, 0), Rectangle((3.9, 1), (6, 1.2)))
    return c


@pytest.mark.parametrize("heal, healed", [(False, False), (0, False), (True, False), (0.5, True), (1, True)])
def test_heal_removes_narrow_features(tech, heal, healed):
    c = slivered(tech)
    result = c.build_mask((1, 0), heal=heal)
    if healed:
        assert boxes(result) == [(0, 0, 4, 4)] and len(result[0].vertices) == 4
    else:
        assert boxes(result) == [(0, 0, 6, 4)] and len(result[0].vertices) == 12


def test_heal_applies_to_each_operand_and_to_the_result(tech):
    c = slivered(tech)
    c.add((2, 0), Rectangle((0, 0), (6, 0.3)))
    # The 0.3-wide strip goes before the union, so nothing of it remains.
    assert boxes(c.build_mask(MaskSpec((1, 0)) + MaskSpec((2, 0)), heal=0.5)) == [(0, 0, 4, 4)]
    # A result narrower than the heal size disappears as well.
    narrow = MaskSpec([(1, 0)], [MaskSpec((1, 0)) ** -0.1], "-")
    assert c.build_mask(narrow, heal=0.5) == []
    assert area(c.build_mask(narrow)) > 0


# --- Arguments and cycles


@pytest.mark.parametrize("value", [3, None, "NOPE", (1, 2, 3), (-1, 0), MaskSpec])
def test_bad_mask_spec(tree, value):
    with pytest.raises(TypeError, match=exact("Argument 'mask_spec' must be an instance of MaskSpec or layer.")):
        tree.build_mask(value)


@pytest.mark.parametrize("heal, error", [(None, TypeError), ("1", TypeError), (float("nan"), ValueError),
                                         (1e300, ValueError)])
def test_bad_heal(tree, heal, error):
    with pytest.raises(error):
        tree.build_mask((1, 0), heal=heal)


def test_mask_spec_argument_is_not_changed(tree):
    mask = MaskSpec((2, 0)) - MaskSpec((1, 0)) ** 0.5
    text = repr(mask)
    tree.build_mask(mask, heal=True)
    assert repr(mask) == text


def test_cycle_is_refused(tech):
    a, b, c = Component("a", tech), Component("b", tech), Component("c", tech)
    a.add(b)
    b.add(c, (1, 0), Rectangle((0, 0), (1, 1)))
    c.add_reference(Component("spare", tech)).component = b
    with pytest.raises(RuntimeError, match="component 'b'"):
        a.build_mask(MaskSpec())
    with pytest.raises(RuntimeError, match="component 'b'"):
        a.build_mask((7, 0))


# --- KLayout peers on random hierarchies

klayout_db = pytest.importorskip("klayout.db")

DBU = 1e-5
PEER_LAYERS = [(1, 0), (2, 0)]


def random_hierarchy(seed):
    """Our component and KLayout's cell with the same rectangles, placed by
    quarter turns, reflections, magnifications and arrays over three levels,
    all on the grid so that both sides are exact."""
    rng = random.Random(seed)
    layout = klayout_db.Layout()
    layout.dbu = DBU
    cells = []
    for level in range(3):
        ours, kl = Component(f"c{level}"), layout.create_cell(f"c{level}")
        for _ in range(rng.randint(2, 5)):
            layer = rng.choice(PEER_LAYERS)
            x, y = rng.randint(-200, 200) / 10, rng.randint(-200, 200) / 10
            w, h = rng.randint(5, 80) / 10, rng.randint(5, 80) / 10
            ours.add(layer, Rectangle((x, y), (x + w, y + h)))
            kl.shapes(layout.layer(*layer)).insert(klayout_db.DBox(x, y, x + w, y + h))
        for child_ours, child_kl in cells:
            origin = (rng.randint(-300, 300) / 10, rng.randint(-300, 300) / 10)
            rotation = 90 * rng.randint(0, 3)
            magnification = rng.choice([1, 2])
            reflection = rng.random() < 0.5
            columns, rows = rng.choice([(1, 1), (3, 1), (2, 2)])
            spacing = (rng.randint(-200, 200) / 10, rng.randint(-200, 200) / 10)
            ours.add(Reference(child_ours, origin, rotation, magnification, reflection, columns, rows, spacing))
            trans = klayout_db.DCplxTrans(magnification, rotation, reflection, *origin)
            a, b = klayout_db.DVector(spacing[0], 0), klayout_db.DVector(0, spacing[1])
            kl.insert(klayout_db.DCellInstArray(child_kl.cell_index(), trans, a, b, columns, rows))
        cells.append((ours, kl))
    ours, kl = cells[-1]
    # Regions read the layout lazily: it is handed back to stay alive.
    regions = [klayout_db.Region(kl.begin_shapes_rec(layout.layer(*layer))) for layer in PEER_LAYERS]
    return ours, regions, layout


def region_area(region):
    return region.merged().area() * DBU * DBU


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("operation, peer", [
    ("+", lambda a, b: a + b),
    ("*", lambda a, b: a & b),
    ("-", lambda a, b: a - b),
    ("^", lambda a, b: a ^ b),
])
def test_booleans_agree_with_klayout(seed, operation, peer):
    ours, (first, second), layout = random_hierarchy(seed)
    result = ours.build_mask(MaskSpec([PEER_LAYERS[0]], [PEER_LAYERS[1]], operation))
    assert area(result) == pytest.approx(region_area(peer(first, second)), rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("dilation", [0.7, -0.3, 2])
def test_dilation_agrees_with_klayout(seed, dilation):
    ours, (first, second), layout = random_hierarchy(seed)
    amount = round(dilation / DBU)
    assert area(ours.build_mask(MaskSpec((1, 0)) ** dilation)) == pytest.approx(
        region_area(first.merged().sized(amount)), rel=1e-9, abs=1e-9)
    grown_difference = (MaskSpec((1, 0)) - MaskSpec((2, 0))) ** dilation
    assert area(ours.build_mask(grown_difference)) == pytest.approx(
        region_area((first - second).sized(amount)), rel=1e-9, abs=1e-9)


def test_heal_true_uses_the_configured_tolerance(tech):
    tolerance = zx.config.tolerance
    zx.config.tolerance = 0.5
    try:
        assert boxes(slivered(tech).build_mask((1, 0), heal=True)) == [(0, 0, 4, 4)]
    finally:
        zx.config.tolerance = tolerance
