"""_route_auto with path-length matching groups: routes lengthened while
routing runs, checked by their built length, their clearance and their
ends; refused groups leave every route as the router made it."""

import math
import re

import pytest
import shapely
from shapely.geometry import Polygon as ShapelyPolygon

import zelphane.extension as zx
from zelphane.extension import Component, Path, PathLengthMatching, Reference

from test_route_auto import BEND, RADIUS, Factories, arguments, ports_only, route_components, two_port

KEYS = ["engine", "bend_census", "group", "handled", "notes", "targets", "lengths", "residuals", "added_bends"]


def exact(message):
    return "^" + re.escape(message) + "$"


def geometric(component):
    return zx._route_length(component, None, None)


class Counting:
    """A measure that counts its calls per component name."""

    def __init__(self, scale=1.0):
        self.scale = scale
        self.calls = {}

    def __call__(self, component):
        self.calls[component.name] = self.calls.get(component.name, 0) + 1
        return self.scale * geometric(component)


def riser_fan(targets_y=(100, 130, 160), spacing=30, x=200):
    """Net i leaves (0, i × spacing) along +x and arrives at (x, targets_y[i])
    from -x: one quarter turn up and one back, with a long vertical leg."""
    a = ports_only(*[((0, i * spacing), 180) for i in range(len(targets_y))])
    b = ports_only(*[((x, y), 0) for y in targets_y])
    top = Component("top")
    ra, rb = Reference(a), Reference(b)
    top.add(ra, rb)
    nets = [((ra, f"p{i}", 0), (rb, f"p{i}", 0)) for i in range(len(targets_y))]
    return top, nets


def run(top, nets, matching, **changes):
    changes.setdefault("allow_s_bends", False)
    changes.setdefault("bend90_cost", 60.0)
    return zx._route_auto(*arguments(top, nets, matching=matching, **changes))


def shapes(top):
    return [shapely.union_all([ShapelyPolygon(s.to_polygon().vertices)
                               for structures in c.get_structures().values() for s in structures])
            for c in sorted(route_components(top), key=lambda c: c.name)]


def assert_clear(top, gap):
    found = shapes(top)
    for i, a in enumerate(found):
        for b in found[i + 1:]:
            assert a.distance(b) >= gap - 1e-6


def end_ports(top):
    return sorted((tuple(round(v, 6) for v in p.center), p.input_direction) for p in top.ports.values())


def lengths(top):
    return [geometric(c) for c in sorted(route_components(top), key=lambda c: c.name)]


def unmatched(targets_y=(100, 105, 160)):
    top, nets = riser_fan(targets_y)
    run(top, nets, None)
    return top


# ---------------------------------------------------------------------------
# Matched groups


@pytest.mark.parametrize("bends, added", [("free", None), ("equal_added", [4, 4, 4]), ("equal", None)])
def test_group_is_matched_within_tolerance(bends, added):
    reference = unmatched()
    top, nets = riser_fan((100, 105, 160))
    report = run(top, nets, [(11, PathLengthMatching(bends=bends), 1.0, geometric)])
    (group,) = report["matching"]
    assert list(group) == KEYS
    assert group["engine"] == "router" and group["group"] == 11
    assert group["handled"] is True, group["notes"]
    built = lengths(top)
    assert built == pytest.approx(group["lengths"], abs=1e-9)
    # Every member within the default length tolerance of its target, by the
    # built geometry.
    for length, target in zip(built, group["targets"]):
        assert abs(length - target) <= 0.001 + 1e-9
    assert max(built) - min(built) <= 0.002
    assert all(r <= 0.001 for r in group["residuals"])
    if added:
        assert group["added_bends"] == added
    # Nothing shortened; the ends never move; routes keep the router's clearance.
    assert all(b >= a - 1e-9 for a, b in zip(lengths(reference), built))
    assert end_ports(top) == end_ports(reference)
    assert_clear(top, 1.0)
    assert zx._route_collisions(route_components(top), [], [(1, 0)], 0) == ([], [])
    # The report lists the matched routes.
    assert [r["num_bends_90"] for r in report["routes"]] == [
        2 + b for b in group["added_bends"]]


def test_census_lists_cells_per_route():
    top, nets = riser_fan((100, 105, 160))
    (group,) = run(top, nets, [(0, PathLengthMatching(bends="equal_added"), 1.0, geometric)])["matching"]
    assert group["bend_census"] == [{"bend": 6}] * 3


def test_phase_objective_uses_the_straight_index():
    top, nets = riser_fan((100, 105, 160))
    measure = Counting(2.5)
    settings = PathLengthMatching(objective="phase", frequency=193e12)
    (group,) = run(top, nets, [(0, settings, 2.5, measure)])["matching"]
    assert group["handled"] is True, group["notes"]
    # Phase tolerance by default: 0.005 in the matched quantity.
    phase = [2.5 * v for v in lengths(top)]
    assert phase == pytest.approx(group["lengths"], abs=1e-6)
    assert max(phase) - min(phase) <= 0.01
    # Each distinct cell is measured once in the group.
    assert all(count == 1 for count in measure.calls.values())


def test_small_shortfall_takes_a_shallow_dip():
    reference = unmatched((100, 130, 160))
    base = lengths(reference)
    top, nets = riser_fan((100, 130, 160))
    settings = PathLengthMatching(nets=[1], target=base[1] + 0.8)
    (group,) = run(top, nets, [(0, settings, 1.0, geometric)])["matching"]
    assert group["handled"] is True, group["notes"]
    assert group["added_bends"] == [0]
    built = lengths(top)
    assert built[1] == pytest.approx(base[1] + 0.8, abs=0.001)
    assert built[0] == base[0] and built[2] == base[2]
    assert end_ports(top) == end_ports(reference)
    assert_clear(top, 1.0)


def test_groups_run_in_order_over_the_same_routes():
    top, nets = riser_fan((100, 105, 160))
    first = PathLengthMatching(nets=[0, 1])
    second = PathLengthMatching(nets=[1, 2])
    report = run(top, nets, [(1, first, 1.0, geometric), (2, second, 1.0, geometric)])
    one, two = report["matching"]
    assert one["group"] == 1 and two["group"] == 2
    assert one["handled"] and two["handled"], (one["notes"], two["notes"])
    built = lengths(top)
    # The second group sees the first group's result for net 1.
    assert two["lengths"][0] == pytest.approx(built[1], abs=1e-9)
    assert built[1] == pytest.approx(built[2], abs=0.002)


# A 45-degree bend drawn on the grid: its far port lies on a lattice point.
BEND45 = two_port("bend45", Path((0, 0), 0.5).segment((2, 0)).segment((4, 2)), (4, 2), 225)


def diagonal_fan(count, rise=60, pitch=100, x=300):
    """Net i leaves (0, i × pitch) along +x and arrives at (x, i × pitch +
    rise): each route climbs on a 45-degree diagonal in a band of its own, so
    the middle parts start on one line across x and end on another."""
    a = ports_only(*[((0, i * pitch), 180) for i in range(count)])
    b = ports_only(*[((x, i * pitch + rise), 0) for i in range(count)])
    top = Component("top")
    ra, rb = Reference(a), Reference(b)
    top.add(ra, rb)
    return top, [((ra, f"p{i}", 0), (rb, f"p{i}", 0)) for i in range(count)]


@pytest.mark.parametrize("count", [3, 4])
def test_equal_bends_ride_a_bus_over_an_ordered_fan(count):
    reference, nets = diagonal_fan(count)
    run(reference, nets, None, bend45=BEND45)
    before = lengths(reference)
    top, nets = diagonal_fan(count)
    report = run(top, nets, [(0, PathLengthMatching(bends="equal"), 1.0, geometric)], bend45=BEND45)
    (group,) = report["matching"]
    # The bus pass committed: no note, no census plan, no insert.
    assert group["handled"] is True and group["notes"] == ""
    common = group["targets"][0]
    assert group["targets"] == [common] * count
    assert common >= max(before) + 0.05
    built = lengths(top)
    assert built == pytest.approx(group["lengths"], abs=1e-9)
    assert all(abs(length - common) <= 0.001 for length in built)
    # Every arm is rebuilt with the same four quarter turns and nothing else.
    assert group["bend_census"] == [{"bend": 4}] * count and group["added_bends"] == [4] * count
    assert [(r["num_bends_90"], r["num_bends_45"]) for r in report["routes"]] == [(4, 0)] * count
    # Nested arms: a net that starts higher rides higher; ends and clearance kept.
    tops = [shape.bounds[3] for shape in shapes(top)]
    assert tops == sorted(tops) and len(set(tops)) == count
    assert end_ports(top) == end_ports(reference)
    assert_clear(top, 1.0)
    assert zx._route_collisions(route_components(top), [], [(1, 0)], 0) == ([], [])


def disjoint_risers():
    """Quarter-turn risers in bands of their own: an ordered fan whose middle
    parts span only two bend radii along the axis."""
    a = ports_only(*[((0, y), 180) for y in (0, 40, 80)])
    b = ports_only(*[((200, y + 20), 0) for y in (0, 40, 80)])
    top = Component("top")
    ra, rb = Reference(a), Reference(b)
    top.add(ra, rb)
    return top, [((ra, f"p{i}", 0), (rb, f"p{i}", 0)) for i in range(3)]


@pytest.mark.parametrize("make, note", [
    (lambda: riser_fan((100, 105, 160)), "ride_bus: the group is not an ordered fan"),
    (disjoint_risers, "ride_bus: x budget exhausted (riser blocks overlap)"),
])
def test_a_refused_bus_leaves_the_census_plan_to_match(make, note):
    top, nets = make()
    (group,) = run(top, nets, [(0, PathLengthMatching(bends="equal"), 1.0, geometric)])["matching"]
    assert group["notes"] == note
    assert group["handled"] is True
    assert max(group["residuals"]) <= 0.001


# ---------------------------------------------------------------------------
# Refused groups restore every route


@pytest.mark.parametrize("settings, notes", [
    (dict(target=100.0), "r0: longer than its target; r1: longer than its target; r2: longer than its target"),
    (dict(target=100000.0, tolerance=1e-6), None),
])
def test_refused_group_restores_every_route(settings, notes):
    reference = unmatched()
    top, nets = riser_fan((100, 105, 160))
    (group,) = run(top, nets, [(0, PathLengthMatching(**settings), 1.0, geometric)])["matching"]
    assert group["handled"] is False
    if notes is not None:
        assert group["notes"] == notes
    assert group["added_bends"] == [0, 0, 0]
    assert lengths(top) == pytest.approx(lengths(reference), abs=1e-9)
    assert group["lengths"] == pytest.approx(lengths(reference), abs=1e-9)
    assert end_ports(top) == end_ports(reference)


def test_spacing_floor_refuses_crowding_inserts():
    reference = unmatched()
    top, nets = riser_fan((100, 105, 160))
    # No insert on the middle net can keep 40 µm from its neighbours.
    (group,) = run(top, nets, [(0, PathLengthMatching(min_gap=40), 1.0, geometric)])["matching"]
    assert group["handled"] is False
    assert group["notes"] == "r1: reverted (collision)"
    assert lengths(top) == pytest.approx(lengths(reference), abs=1e-9)


def test_spacing_floor_kept_by_an_accepted_insert():
    before = shapes(unmatched())
    top, nets = riser_fan((100, 105, 160))
    (group,) = run(top, nets, [(0, PathLengthMatching(min_gap=3), 1.0, geometric)])["matching"]
    assert group["handled"] is True and group["added_bends"] == [0, 4, 0]
    after = shapes(top)
    for other in (0, 2):
        # The insert comes no closer than the floor (or than the route was).
        assert after[1].distance(after[other]) >= min(3.0, before[1].distance(before[other])) - 1e-6


# ---------------------------------------------------------------------------
# Errors


def test_group_net_that_was_not_routed():
    top, nets = riser_fan((100, 105, 160))
    with pytest.raises(ValueError, match=exact("Net 5 in a matching group was not routed successfully.")):
        run(top, nets, [(0, PathLengthMatching(), 1.0, geometric), (1, PathLengthMatching(nets=[5]), 1.0, geometric)])


def test_raising_measure_ends_the_call():
    top, nets = riser_fan((100, 105, 160))
    calls = []

    def measure(component):
        calls.append(component.name)
        raise KeyError("no length")

    with pytest.raises(KeyError, match="no length"):
        run(top, nets, [(0, PathLengthMatching(), 1.0, measure)])
    # The first exception stops every later call.
    assert len(calls) == 1


@pytest.mark.parametrize("result", ["long", None])
def test_measure_returning_a_non_number(result):
    top, nets = riser_fan((100, 105, 160))
    with pytest.raises(TypeError):
        run(top, nets, [(0, PathLengthMatching(), 1.0, lambda c: result)])


@pytest.mark.parametrize("index, ok", [(1.5, True), ((1.5, 2), True), ([1.5, 2.0], False), ((1.5,), False),
                                       ("1", False)])
def test_straight_index_forms(index, ok):
    top, nets = riser_fan((100, 130, 160))
    matching = [(0, PathLengthMatching(), index, geometric)]
    if ok:
        assert run(top, nets, matching)["matching"][0]["handled"] is True
    else:
        with pytest.raises(TypeError, match=exact("A straight index must be a number or a pair of numbers (x, y).")):
            run(top, nets, matching)


def test_uninitialised_group_and_bad_measure():
    top, nets = riser_fan((100, 130, 160))
    with pytest.raises(TypeError, match=exact("Matching groups must be 'PathLengthMatching' instances.")):
        run(top, nets, [(0, PathLengthMatching.__new__(PathLengthMatching), 1.0, geometric)])
    with pytest.raises(TypeError, match=exact("Matching group measures must be callable.")):
        run(top, nets, [(0, PathLengthMatching(), 1.0, 5)])
    with pytest.raises(OverflowError):
        run(top, nets, [(-1, PathLengthMatching(), 1.0, geometric)])


def test_empty_groups():
    top, nets = riser_fan((100, 130, 160))
    report = run(top, nets, [])
    assert "matching" not in report
    top, nets = riser_fan((100, 130, 160))
    settings = PathLengthMatching(nets=[0])
    (group,) = run(top, nets, [(0, settings, 1.0, geometric)])["matching"]
    assert group["handled"] is True and group["notes"] == "" and group["added_bends"] == [0]


@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_non_finite_measures_fail_the_group(value):
    reference = unmatched()
    top, nets = riser_fan((100, 105, 160))
    (group,) = run(top, nets, [(0, PathLengthMatching(), 1.0, lambda c: value)])["matching"]
    # A NaN residual is never within tolerance: the group is refused whole.
    assert group["handled"] is False
    assert lengths(top) == pytest.approx(lengths(reference), abs=1e-9)
