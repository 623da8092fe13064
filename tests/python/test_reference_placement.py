"""Reference: moving it, connecting it to a port, and reading what it places
into its parent (ports, terminals, structures, labels, extent, single
instances and flattened copies)."""

import math
import re
import warnings

import orthovex
import pytest

from zelphane.extension import (
    Component,
    GaussianPort,
    Label,
    LayerSpec,
    Port,
    PortSpec,
    Rectangle,
    Reference,
    Technology,
    Terminal,
)

FULL = 2**32 - 1


def exact(message):
    return "^" + re.escape(message) + "$"


def optical(offset=0.0):
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, offset, (1, 0))})


def electrical():
    return PortSpec("CPW", 10, (0, 1), path_profiles={"signal": (1, 0, (3, 0))}, voltage_path=[(0, 0), (1.5, 0)],
                    impedance=50)


@pytest.fixture
def cell():
    """A unit square on "WG" (layer (7, 2), a layer the default technology
    does not name), a label outside it, a port on each side, a 3D port and a
    terminal."""
    tech = Technology("T", "1.0", {"WG": LayerSpec((7, 2), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
    c = Component("cell", tech).add("WG", Rectangle((0, 0), (1, 1)), (5, 0), Label("L", (2, 0)))
    c.add_port(Port((0, 0.5), 0, optical()), "in")
    c.add_port(Port((1, 0.5), 180, optical()), "out")
    c.add_port(GaussianPort((0.5, 0.5, 1), (0, 0, -1), 2.5), "beam")
    c.add_terminal(Terminal((1, 0), Rectangle((0.25, 0.25), (0.75, 0.75))), "pad")
    return c


def placement(ref):
    return (ref.origin.round(9).tolist(), ref.rotation, ref.scaling, ref.x_reflection, ref.columns, ref.rows,
            ref.spacing.round(9).tolist())


def centers(items):
    return [item.center.round(9).tolist() for item in items]


# --- Moving


@pytest.mark.parametrize(
    "origin, rotation, move, expected",
    [
        ((1, 2), 30, lambda r: r.transform(), ((1, 2), 30, 1, False)),
        ((1, 0), 0, lambda r: r.transform(rotation=90), ((0, 1), 90, 1, False)),
        ((1, 0), 0, lambda r: r.transform(rotation=90, scaling=2), ((0, 2), 90, 2, False)),
        ((1, 2), 30, lambda r: r.transform(x_reflection=True), ((1, -2), -30, 1, True)),
        ((1, 2), 0, lambda r: r.transform((1, 1), 180, 1, True), ((0, 3), 180, 1, True)),
        ((1, 2), 0, lambda r: r.translate(3 - 1j), ((4, 1), 0, 1, False)),
        ((2, 1), 10, lambda r: r.rotate(90, (1, 1)), ((1, 2), 100, 1, False)),
        ((2, 1), 10, lambda r: r.scale(2, (1, 1)), ((3, 1), 10, 2, False)),
        ((1, 2), 30, lambda r: r.mirror(), ((1, -2), -30, 1, True)),
        ((1, 2), 30, lambda r: r.mirror((0, 1)), ((-1, 2), 150, 1, True)),
        ((1, 2), 30, lambda r: r.mirror((3, 3), (3, 3)), ((1, 2), 30, 1, False)),
        # The default endpoint is one database unit along x, so an axis origin
        # off the x axis turns the axis.
        ((1, 2), 0, lambda r: r.mirror(axis_origin=(0, 1)), None),
    ],
)
def test_moving_methods_keep_the_spacing(cell, origin, rotation, move, expected):
    ref = Reference(cell, origin, rotation, columns=2, rows=3, spacing=(2, 3))
    assert move(ref) is ref
    assert (ref.columns, ref.rows, ref.spacing.round(9).tolist()) == (2, 3, [2, 3])
    if expected is None:
        assert ref.origin.round(9).tolist() == pytest.approx([-1, 2], abs=1e-3) and ref.x_reflection
        assert ref.rotation % 360 == pytest.approx(180, abs=1e-2)
        return
    (x, y), rotation, scaling, reflection = expected
    assert ref.origin.round(9).tolist() == pytest.approx([x, y], abs=1e-12)
    assert (ref.rotation, ref.scaling, ref.x_reflection) == (pytest.approx(rotation), scaling, reflection)


def test_moves_are_seen_by_the_parent(cell):
    parent = Component("parent", cell.technology)
    ref = parent.add_reference(Reference(cell))
    ref.rotate(90).translate((5, 0))
    held = parent.references[0]
    assert held.origin.round(9).tolist() == [5, 0] and held.rotation == 90
    assert parent.references[0]["in"].center.round(9).tolist() == [4.5, 0]


# --- Bad input


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda r: r.transform(rotation=math.nan), ValueError, "Argument 'rotation' must be a finite number."),
        (lambda r: r.transform(scaling=math.inf), ValueError, "Argument 'scaling' must be a finite number."),
        (lambda r: r.rotate(-math.inf), ValueError, "Argument 'rotation' must be a finite number."),
        (lambda r: r.scale(math.nan, (1, 1)), ValueError, "Argument 'scaling' must be a finite number."),
        (lambda r: r.transform((1, 2, 3), 90), TypeError, "'translation' must be a sequence of 2 numbers."),
        (lambda r: r.translate(None), TypeError, "'translation' cannot be 'None'."),
        (lambda r: r.translate((1e20, 0)), ValueError,
         "Argument 'translation' must be finite and within the coordinate range."),
        (lambda r: r.rotate(90, "ab"), RuntimeError, "Error parsing item 'center[0]'."),
        (lambda r: r.mirror(None), TypeError, "'axis_endpoint' cannot be 'None'."),
        # The origin would leave the 64-bit range.
        (lambda r: r.scale(4e18), RuntimeError, "Reference origin out of range."),
        (lambda r: r.connect("in", Rectangle((0, 0), (1, 1))), TypeError, "'to_port' must be an instance of Port"),
        (lambda r: r.connect("in", Port((0, 0), 0, optical()), 6), RuntimeError,
         "Index larger than the number of repetitions in this reference."),
        (lambda r: r.connect("in", Port((0, 0), 0, optical()), -1), RuntimeError,
         "Index larger than the number of repetitions in this reference."),
        (lambda r: r.connect("beam", Port((0, 0), 0, optical())), RuntimeError,
         "Port not found in this reference's component (3D ports not included)."),
        (lambda r: r.connect(5, Port((0, 0), 0, optical())), TypeError, None),
        (lambda r: r.get_structures("NOPE"), ValueError, "Layer name not found in technology."),
        (lambda r: r.get_labels(3.5), TypeError,
         "'layer' must be a sequence of 2 non-negative integers or layer name."),
        (lambda r: r.get_structures(depth="a"), TypeError, None),
        (lambda r: r.transformed_component("t", -1), ValueError, "'repetition_index' cannot be negative."),
        (lambda r: r.transformed_component("t", 6), RuntimeError, "Index larger than the maximum repetition index"),
        (lambda r: r.transformed_component(None), TypeError, None),
        (lambda r: r.get_repetition(6), RuntimeError, "Index larger than the maximum repetition index"),
        (lambda r: r[0], TypeError, "Indexing key must be a port or terminal name string."),
        (lambda r: r.get_ports(3), TypeError, None),
        (lambda r: setattr(r, "x_min", "a"), TypeError, "'x_min' must be a number."),
        (lambda r: setattr(r, "y_mid", None), TypeError, "'y_mid' must be a number."),
        (lambda r: setattr(r, "x_max", math.inf), ValueError, None),
    ],
)
def test_bad_input_leaves_the_reference_unchanged(cell, call, error, message):
    ref = Reference(cell, (1, 2), 30, 2, columns=2, rows=3, spacing=(2, 3))
    before = placement(ref)
    with pytest.raises(error, match=exact(message) if message else None):
        call(ref)
    assert placement(ref) == before


# --- Connect


@pytest.mark.parametrize(
    "rotation, reflection, index, target",
    [
        (0, False, 0, Port((10, 20), 0, optical())),
        (90, False, 1, Port((10, 20), 0, optical())),
        # A turned array: the chosen instance's port is placed again after the
        # turn, since the spacing stays in the parent's frame.
        (90, False, 5, Port((-3, 7), 90, optical())),
        (30, True, 4, Port((-3, 7), 270, optical())),
        (0, False, 3, Port((1.5, -2), 45, optical())),
    ],
)
def test_connect_meets_the_target(cell, rotation, reflection, index, target):
    ref = Reference(cell, (1, 2), rotation, 1, reflection, columns=2, rows=3, spacing=(4, 5))
    assert ref.connect("out", target, index) is ref
    placed = ref.get_ports("out")
    assert placed[index].center.round(9).tolist() == pytest.approx(target.center.round(9).tolist(), abs=1e-12)
    assert (placed[index].input_direction - target.input_direction - 180) % 360 == pytest.approx(0, abs=1e-9)
    assert ref.spacing.round(9).tolist() == [4, 5] and ref.scaling == 1


@pytest.mark.parametrize(
    "target, message",
    [
        (Port((0, 0), 0, electrical()), "Incompatible connection between an electrical with an optical port."),
        (Port((0, 0), 0, PortSpec("Wide", 3, (-1, 1), path_profiles={"core": (2, 0, (1, 0))})),
         "Connecting ports with incompatible specifications."),
    ],
)
def test_connect_warns_and_still_moves(cell, target, message):
    ref = Reference(cell, (5, 5))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ref.connect("in", target)
    assert (RuntimeWarning, message) in [(w.category, str(w.message)) for w in caught]
    assert ref["in"].center.round(9).tolist() == [0, 0]


def test_connect_mirrors_for_an_asymmetric_profile(cell):
    asymmetric = Component("asym", cell.technology)
    asymmetric.add_port(Port((0, 0), 0, optical(0.2)), "a")
    ref = Reference(asymmetric)
    # Same profile, same orientation flag: the placed port has to flip.
    ref.connect("a", Port((3, 0), 0, optical(0.2)))
    assert ref.x_reflection and ref["a"].center.round(9).tolist() == [3, 0]
    ref = Reference(asymmetric)
    ref.connect("a", Port((3, 0), 0, optical(0.2), inverted=True))
    assert not ref.x_reflection and ref["a"].center.round(9).tolist() == [3, 0]


# --- Extent


def test_bounds_of_an_array_and_of_nothing(cell):
    square = Component("sq").add(Rectangle((0, 0), (1, 1)))
    ref = Reference(square, columns=3, rows=2, spacing=(2, 3))
    assert [a.round(9).tolist() for a in ref.bounds()] == [[0, 0], [5, 4]]
    assert ref.center().round(9).tolist() == [2.5, 2] and ref.size().round(9).tolist() == [5, 4]
    assert (ref.x_min, ref.y_min, ref.x_max, ref.y_max, ref.x_mid, ref.y_mid) == (0, 0, 5, 4, 2.5, 2)
    hull = ref.convex_hull()
    assert hull.shape == (4, 2) and sorted(map(tuple, hull.round(9).tolist())) == [(0, 0), (0, 4), (5, 0), (5, 4)]
    ref.columns = 0
    assert [a.round(9).tolist() for a in ref.bounds()] == [[0, 0], [0, 0]]
    assert ref.convex_hull().shape == (0, 2) and (ref.x_min, ref.x_max) == (0, 0)
    ref.x_min = 5
    assert ref.origin.round(9).tolist() == [5, 0]


def test_bounds_follow_the_placement(cell):
    # Labels widen the box unless left out; other angles bound the hull.
    ref = Reference(cell, rotation=45)
    low, high = ref.bounds(include_labels=False)
    r = math.sqrt(0.5)
    assert low.round(9).tolist() == pytest.approx([-r, 0], abs=1e-5) and high.round(9).tolist() == pytest.approx([r, 2 * r], abs=1e-5)
    ref = Reference(cell, (10, 0), 90, 2, columns=2, spacing=(5, 0))
    assert [a.round(9).tolist() for a in ref.bounds(False)] == [[8, 0], [15, 2]]
    assert [a.round(9).tolist() for a in ref.bounds()] == [[8, 0], [15, 4]]
    assert ref.convex_hull(False).min(axis=0).round(9).tolist() == [8, 0]


def test_center_halves_toward_zero_while_mid_does_not():
    # Bounds ((0, 0), (1e-5, 1e-5)): an odd sum of database units.
    dot = Component("dot").add(Rectangle((1e-5, 1e-5), (0, 0)))
    ref = Reference(dot, (1e-5, 1e-5))
    assert [a.round(9).tolist() for a in ref.bounds()] == [[0, 0], [1e-5, 1e-5]]
    assert ref.center().round(9).tolist() == [0, 0] and ref.x_mid == 5e-6
    # Assigning what was read moves the reference by one unit.
    ref.x_mid = ref.x_mid
    assert ref.origin.round(9).tolist() == [2e-5, 1e-5]


def test_bound_attributes_move_the_origin_along_one_axis():
    ref = Reference(Component("box").add(Rectangle((1, 2), (3, 4))), (0, 0), columns=1)
    assert ref.x_mid == 2.0
    ref.x_min = 0
    assert ref.origin.round(9).tolist() == [-1, 0]
    ref.y_max = 10
    assert ref.origin.round(9).tolist() == [-1, 6]
    ref.x_mid, ref.y_mid = 0, 0
    assert ref.center().round(9).tolist() == [0, 0] and ref.rotation == 0


# --- Placed contents


def test_ports_per_instance(cell):
    ref = Reference(cell, (10, 0), 90, columns=2, spacing=(5, 0))
    ins = ref.get_ports("in")
    assert all(type(p) is Port for p in ins) and centers(ins) == [[9.5, 0], [14.5, 0]]
    assert [p.input_direction for p in ins] == [90, 90]
    beams = ref.get_ports("beam")
    assert [type(p) for p in beams] == [GaussianPort, GaussianPort]
    assert [b.center.round(9).tolist() for b in beams] == [[9.5, 0.5, 1], [14.5, 0.5, 1]]
    everything = ref.get_ports()
    assert sorted(everything) == ["beam", "in", "out"] and centers(everything["out"]) == [[9.5, 1], [14.5, 1]]
    assert ref.get_ports("nope") == [] and ref.get_ports(None) == everything
    # Copies: changing one leaves the component alone.
    ins[0].center = (100, 100)
    assert cell.ports["in"].center.round(9).tolist() == [0, 0.5]


def test_terminals_per_instance(cell):
    ref = Reference(cell, (10, 0), 0, 2, columns=2, spacing=(5, 0))
    pads = ref.get_terminals("pad")
    assert [t.structure.bounds()[0].round(9).tolist() for t in pads] == [[10.5, 0.5], [15.5, 0.5]]
    assert [t.structure.bounds()[1].round(9).tolist() for t in pads] == [[11.5, 1.5], [16.5, 1.5]]
    assert list(ref.get_terminals()) == ["pad"] and ref.get_terminals("nope") == []
    assert cell.terminals["pad"].structure.bounds()[0].round(9).tolist() == [0.25, 0.25]


def test_indexing(cell):
    single = Reference(cell, (1, 1))
    assert type(single["in"]) is Port and single["in"].center.round(9).tolist() == [1, 1.5]
    assert type(single["beam"]) is GaussianPort and type(single["pad"]) is Terminal
    assert single["nope"] == []
    array = Reference(cell, columns=2, spacing=(5, 0))
    assert centers(array["in"]) == [[0, 0.5], [5, 0.5]]
    # A name held by a port and a terminal: ports first, each in instance order.
    for name in ("in", "beam"):
        cell.add_terminal(Terminal((1, 0), Rectangle((0, 0), (1, 1))), name)
    assert [type(x) for x in single["in"]] == [Port, Terminal]
    assert [type(x) for x in array["beam"]] == [GaussianPort, GaussianPort, Terminal, Terminal]


def test_structures_and_labels_per_instance(cell):
    inner = Component("inner", cell.technology).add("WG", Rectangle((0, 0), (2, 2)))
    cell.add_reference(Reference(inner, (10, 0)))
    ref = Reference(cell, (0, 100), columns=2, spacing=(50, 0))
    by_layer = ref.get_structures()
    assert list(by_layer) == [(7, 2)]
    # Grouped by structure, each one placed for instance 0, then 1.
    assert [s.bounds()[0].round(9).tolist() for s in by_layer[(7, 2)]] == [[0, 100], [50, 100], [10, 100], [60, 100]]
    assert len(ref.get_structures("WG", depth=0)) == 2 and len(ref.get_structures((7, 2), 1)) == 4
    assert ref.get_structures((1, 1)) == []
    labels = ref.get_labels()
    assert list(labels) == [(5, 0)] and [lb.origin.round(9).tolist() for lb in labels[(5, 0)]] == [[2, 100], [52, 100]]
    assert [lb.origin.round(9).tolist() for lb in ref.get_labels((5, 0))] == [[2, 100], [52, 100]]
    assert cell.structures[(7, 2)][0].bounds()[0].round(9).tolist() == [0, 0]


# --- Single instances and flattened copies


def test_get_repetition(cell):
    ref = Reference(cell, (1, 1), 90, columns=2, rows=2, spacing=(3, 4),
                    component_updates={"w": 1, ("w", 1): 2, ("w", 7): 3})
    ref.add_gds_property(3, "tag")
    assert ref.properties["S_GDS_PROPERTY"] == [[3, b"tag"]]
    every = ref.get_repetition()
    assert [r.origin.round(9).tolist() for r in every] == [[1, 1], [4, 1], [1, 5], [4, 5]]
    for r in every:
        assert (r.columns, r.rows, r.spacing.round(9).tolist(), r.rotation) == (1, 1, [0, 0], 90)
        assert r.component is cell and not r.properties.keys()
    assert [r.component_updates for r in every] == [{"w": 1}, {"w": 2}, {"w": 1}, {"w": 1}]
    one = ref.get_repetition(3)
    assert one == every[3] and one._id != every[3]._id
    assert Reference(cell, columns=0).get_repetition() == []


def test_get_repetition_warns_about_bad_keys(cell):
    ref = Reference(cell, columns=2, model_updates={"a": 1, 5: 2, ("b", "x"): 3})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert ref.get_repetition(1).model_updates == {"a": 1}
    assert [(w.category, str(w.message).split(".")[0]) for w in caught] == [
        (UserWarning, "Invalid key for reference updates or kwargs dictionary: 5"),
        (UserWarning, "Invalid key for reference updates or kwargs dictionary: ('b', 'x')"),
    ]


def test_transformed_component(cell):
    cell.add_reference(Reference(Component("inner").add(Rectangle((0, 0), (1, 1))), (3, 0)))
    ref = Reference(cell, (0, 10), 90, columns=2, spacing=(5, 0))
    flat = ref.transformed_component("flat", 1)
    assert flat.name == "flat" and flat.technology is cell.technology
    assert flat.terminals == {}
    assert flat.ports["in"].center.round(9).tolist() == [4.5, 10] and flat.ports["in"].input_direction == 90
    assert flat.structures[(7, 2)][0].bounds()[0].round(9).tolist() == [4, 10]
    assert flat.references[0].origin.round(9).tolist() == [5, 13] and flat.references[0].rotation == 90
    assert flat.labels[(5, 0)][0].origin.round(9).tolist() == [5, 12]
    assert cell.ports["in"].center.round(9).tolist() == [0, 0.5]


def test_a_full_size_array_refuses_to_list_every_instance(cell):
    ref = Reference(cell, columns=1)
    ref.columns, ref.rows = FULL, FULL
    # Measures go through the corner instances.
    assert ref.bounds(False)[1].round(9).tolist() == [1, 1]
    ref.spacing = (2, 3)
    assert ref.x_max == pytest.approx((FULL - 1) * 2 + 2)
    for call in (lambda: ref.get_repetition(), lambda: ref.get_ports("in"), lambda: ref["in"],
                 lambda: ref.get_terminals(), lambda: ref.get_structures(), lambda: ref.get_labels((5, 0))):
        with pytest.raises(MemoryError):
            call()
    # Instance numbers beyond 32 bits: row 2^31, column 7.
    far = ref.get_repetition(FULL * 2**31 + 7)
    assert far.origin.tolist() == pytest.approx([14, 3 * 2**31])


def test_reference_cycles_raise(cell):
    # Assigning a component makes no check, so a hierarchy can place itself.
    holder = Component("holder")
    inner = holder.add_reference(Reference(Component("tmp")))
    cell.add_reference(Reference(holder))
    inner.component = cell
    ref = Reference(cell)
    message = "Dependency cycle found: component 'cell' places itself."
    for call in (ref.bounds, ref.convex_hull, lambda: ref.x_min, ref.get_structures, lambda: ref.get_labels((5, 0))):
        with pytest.raises(RuntimeError, match=exact(message)):
            call()
    # One level only is copied: the flattened instance still places the cycle.
    assert ref.transformed_component("flat").references[-1].component is holder
