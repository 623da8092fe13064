"""_route_auto: batch automatic routing from Python, built into the
caller's component: routes that join their ports, crossings, obstacles
kept clear, the section factories and their cache, the report, endpoint
refinement, bounded searches and every argument check."""

import math
import os
import re
import textwrap

import pytest
import shapely
from shapely.geometry import Polygon as ShapelyPolygon

import zelphane.extension as zx
from zelphane.extension import Component, Path, Port, PortSpec, Rectangle, Reference

from helpers import interrupt_child, run_in_child

PROFILE = PortSpec("Strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
RADIUS = 5


def exact(message):
    return "^" + re.escape(message) + "$"


def two_port(name, path, end, end_direction):
    c = Component(name)
    c.add((1, 0), path)
    c.add_port(Port((0, 0), 0, PROFILE), "P0")
    c.add_port(Port(end, end_direction, PROFILE), "P1")
    return c


def crossing_component(arm=3):
    c = Component("crossing")
    c.add((1, 0), Rectangle(center=(0, 0), size=(2 * arm, 0.5)), Rectangle(center=(0, 0), size=(0.5, 2 * arm)))
    c.add_port(Port((-arm, 0), 0, PROFILE), "w")
    c.add_port(Port((arm, 0), 180, PROFILE), "e")
    c.add_port(Port((0, -arm), 90, PROFILE), "s")
    c.add_port(Port((0, arm), 270, PROFILE), "n")
    return c


class Factories:
    def __init__(self):
        self.calls = []

    def straight(self, endpoint, port_spec, **kwargs):
        self.calls.append(("straight", endpoint, port_spec, kwargs))
        length = math.hypot(*endpoint)
        return two_port("straight", Path((0, 0), 0.5).segment((length, 0)), (length, 0), 180)

    def s_bend(self, length, offset, port_spec, **kwargs):
        self.calls.append(("s_bend", length, offset, port_spec, kwargs))
        return two_port("s_bend", Path((0, 0), 0.5).s_bend((length, offset)), (length, offset), 180)


BEND = two_port("bend", Path((0, 0), 0.5).turn(90, RADIUS), (RADIUS, RADIUS), 270)


def device(name, ports, size=20):
    c = Component(name)
    c.add((1, 0), Rectangle(center=(0, 0), size=(size, size)))
    for port_name, center, direction in ports:
        c.add_port(Port(center, direction, PROFILE), port_name)
    return c


def ports_only(*ports):
    """A component with only ports: (centre, input direction) each, named
    p0, p1 and so on."""
    c = Component("ports")
    for i, (center, direction) in enumerate(ports):
        c.add_port(Port(center, direction, PROFILE), f"p{i}")
    return c


def arguments(_top, _nets, _factories=None, **changes):
    factories = _factories or Factories()
    args = dict(
        component=_top, nets=_nets, bend=BEND, bend45=None, crossing=None, straight_fn=factories.straight,
        straight_kwargs={}, s_bend_fn=factories.s_bend, s_bend_kwargs={}, route_spec=PROFILE, obstacles=[],
        max_crossings=-1, net_reorder=True, radius=RADIUS, grid_size=1.0, max_iterations=100000, straight_cost=1.0,
        bend90_cost=10.0, bend45_cost=5.0, crossing_cost=20.0, proximity_cost=0.0, proximity_radius=0,
        crossing_area_cost=0.0, collision_layers=[(1, 0)], collision_offset=1.0, inner_model=None, margin=-1.0,
        max_reroute_rounds=3, reroute_history_cost=0.5, allow_s_bends=True, refine_routes=True, show_progress=False,
        matching=None)
    args.update(changes)
    return list(args.values())


def route(_top, _nets, _factories=None, **changes):
    return zx._route_auto(*arguments(_top, _nets, _factories, **changes))


def fanout(count, gap=100, pitch=5, target_offset=0):
    """Source ports on the east side of one device, target ports on the west
    side of another; net i joins source i to target i."""
    half = 10 + count * pitch
    a = device("a", [(f"o{i}", (half, i * pitch), 180) for i in range(count)], 2 * half)
    b = device("b", [(f"i{i}", (-half, i * pitch), 0) for i in range(count)], 2 * half)
    top = Component("top")
    ra = Reference(a)
    rb = Reference(b, (2 * half + gap, target_offset))
    top.add(ra, rb)
    return top, ra, rb


def route_components(top):
    return [r.component for r in top.references if r.component.name.startswith("route_auto_")]


def check_joined(top, ra, rb, nets):
    """Each net's route components chain port to port from its source port
    to its target port."""
    for (source, target) in nets:
        start = next(iter(source[0].get_ports(source[1])))
        end = next(iter(target[0].get_ports(target[1])))
        points = {tuple(round(v, 4) for v in start.center), tuple(round(v, 4) for v in end.center)}
        assert points <= {tuple(round(v, 4) for v in p.center) for p in top.ports.values()}


# ---------------------------------------------------------------------------
# Routes


def test_parallel_nets():
    top, ra, rb = fanout(3, target_offset=20)
    nets = [((ra, f"o{i}", 0), (rb, f"i{i}", 0)) for i in range(3)]
    report = route(top, nets)
    assert list(report) == ["total_nets", "successful_nets", "failed_nets", "total_crossings", "total_cost",
                            "worst_net_cost", "route_all_time_us", "prepare_time_us", "initial_route_time_us",
                            "reroute_time_us", "cleanup_time_us", "routes"]
    assert report["total_nets"] == 3 and report["successful_nets"] == 3 and report["failed_nets"] == 0
    assert [r["net_key"] for r in report["routes"]] == [0, 1, 2]
    first = report["routes"][0]
    assert list(first) == [
        "net_key", "success", "failure_message", "iterations", "num_crossings", "num_bends_90", "num_bends_45",
        "total_cost", "route_time_us", "setup_time_us", "search_time_us", "reconstruct_time_us", "graph_nodes",
        "queue_pushes", "max_queue_size", "stale_queue_pops", "dominated_candidates", "crossing_limit_candidates",
        "candidates_generated", "candidates_accepted", "candidate_straight", "candidate_long_straight",
        "candidate_bend90", "candidate_bend45", "candidate_crossing", "candidate_s_bend", "accepted_straight",
        "accepted_long_straight", "accepted_bend90", "accepted_bend45", "accepted_crossing", "accepted_s_bend",
        "blocking_nets", "violating_nets"]
    assert first["blocking_nets"] == [] and first["violating_nets"] == [] and first["failure_message"] == ""
    assert first["candidates_generated"] == sum(first[k] for k in first if k.startswith("candidate_"))
    assert first["candidates_accepted"] == sum(first[k] for k in first if k.startswith("accepted_"))
    assert first["candidate_long_straight"] == 0
    assert report["worst_net_cost"] == max(r["total_cost"] for r in report["routes"])
    names = sorted(c.name for c in route_components(top))
    assert names == ["route_auto_0", "route_auto_1", "route_auto_2"]
    # Two ports per route on the component.
    assert len(top.ports) == 6
    check_joined(top, ra, rb, nets)
    # Routes keep clear of each other: no overlap of the built waveguides.
    obstacle_hits, route_hits = zx._route_collisions(route_components(top), [], [(1, 0)], 0)
    assert route_hits == []


def test_straight_route_length_is_the_distance():
    top, ra, rb = fanout(1, gap=80)
    report = route(top, [((ra, "o0", 0), (rb, "i0", 0))])
    assert report["successful_nets"] == 1
    (c,) = route_components(top)
    assert zx._route_length(c, None, None) == pytest.approx(80)


def test_quarter_turn_length():
    a = device("a", [("o", (10, 0), 180)])
    b = device("b", [("i", (0, -10), 90)])
    top = Component("top")
    ra, rb = Reference(a), Reference(b, (60, 50))
    top.add(ra, rb)
    # Without S bends the router takes one quarter turn (with them it may
    # cut the corner with an S bend).
    # Bends dearer than the straight length they save, or a staircase of
    # bends ties with the single turn.
    report = route(top, [((ra, "o", 0), (rb, "i", 0))], allow_s_bends=False, bend90_cost=50.0)
    assert report["successful_nets"] == 1
    (c,) = route_components(top)
    # Straight runs plus one quarter arc of the bend.
    bend_length = BEND.get_structures((1, 0))[0].length()
    assert zx._route_length(c, None, None) == pytest.approx((60 - 10 - RADIUS) + (40 - RADIUS) + bend_length,
                                                            rel=1e-6)


def test_routes_avoid_obstacles():
    top, ra, rb = fanout(2, gap=80)
    block = Rectangle(center=(70, 2.5), size=(10, 30))
    report = route(top, [((ra, f"o{i}", 0), (rb, f"i{i}", 0)) for i in range(2)], obstacles=[block, ra, rb])
    assert report["successful_nets"] == 2
    hits, _ = zx._route_collisions(route_components(top), [block], [(1, 0)], 0)
    assert hits == []
    # Kept at least the collision offset away, within the grid.
    hits, _ = zx._route_collisions(route_components(top), [block], [(1, 0)], 0.5)
    assert hits == []


def test_swapped_nets_cross_once():
    top, ra, rb = fanout(2, gap=100, pitch=10)
    nets = [((ra, "o0", 0), (rb, "i1", 0)), ((ra, "o1", 0), (rb, "i0", 0))]
    report = route(top, nets, crossing=crossing_component(), net_reorder=False, allow_s_bends=False)
    assert report["successful_nets"] == 2
    assert report["total_crossings"] == 1
    crossings = [r for r in top.references if r.component.name == "crossing"]
    assert len(crossings) == 1
    names = sorted(c.name for c in route_components(top))
    # Each route is split at the crossing.
    assert names == ["route_auto_0", "route_auto_0_1", "route_auto_1", "route_auto_1_1"]


def test_crossings_over_a_rerouted_net_are_dropped():
    # Four nets crossing in reverse order past a block: a net ripped up and
    # routed again elsewhere leaves behind crossings that other routes placed
    # over its old path. The call used to fail with "Could not find
    # successful route crossing"; such a crossing now crosses nothing and
    # its route runs straight through.
    a = device("a", [(f"o{i}", (15, i * 6 - 9), 180) for i in range(4)], 30)
    b = device("b", [(f"i{i}", (-15, i * 6 - 9), 0) for i in range(4)], 30)
    top = Component("top")
    ra, rb = Reference(a), Reference(b, (120, 10))
    top.add(ra, rb)
    nets = [((ra, f"o{i}", 0), (rb, f"i{3 - i}", 0)) for i in range(4)]
    report = route(top, nets, crossing=crossing_component(), grid_size=0.5, max_reroute_rounds=1,
                   obstacles=[Rectangle(center=(60, 5), size=(10, 20))])
    assert report["successful_nets"] >= 1
    crossings = [r for r in top.references if r.component.name == "crossing"]
    # Every crossing left in the layout has both of its routes.
    assert len(crossings) == sum(r["num_crossings"] for r in report["routes"] if r["success"]) // 2
    check_joined(top, ra, rb, [n for n, r in zip(nets, sorted(report["routes"], key=lambda r: r["net_key"]))
                               if r["success"]])


def test_factories_and_their_cache():
    top, ra, rb = fanout(2, gap=100, target_offset=30)
    factories = Factories()
    straight_kwargs = {"extra": 1}
    s_bend_kwargs = {"other": 2}
    report = route(top, [((ra, f"o{i}", 0), (rb, f"i{i}", 0)) for i in range(2)], factories,
                   straight_kwargs=straight_kwargs, s_bend_kwargs=s_bend_kwargs)
    assert report["successful_nets"] == 2
    assert straight_kwargs == {"extra": 1} and s_bend_kwargs == {"other": 2}
    straights = [c for c in factories.calls if c[0] == "straight"]
    assert straights and all(c[3] == {"extra": 1} for c in straights)
    keys = [(c[1], id(c[2])) for c in straights]
    assert len(keys) == len(set(keys))
    assert all(isinstance(c[-2], PortSpec) for c in factories.calls)
    s_bends = [c for c in factories.calls if c[0] == "s_bend"]
    assert len({(c[1], c[2], id(c[3])) for c in s_bends}) == len(s_bends)


@pytest.mark.parametrize(
    "which, result, error, message",
    [
        ("straight_fn", None, TypeError, "Route section factory must return a Component instance."),
        ("straight_fn", KeyError("boom"), KeyError, "'boom'"),
        ("s_bend_fn", 5, TypeError, "Route section factory must return a Component instance."),
        ("s_bend_fn", None, TypeError, "Route section factory must return a Component instance."),
        ("s_bend_fn", ZeroDivisionError("division by zero"), ZeroDivisionError, "division by zero"),
        ("straight_fn", ports_only(((0, 0), 0)), RuntimeError,
         "Straight and S bends must have 2 ports for routing. Component 'ports' has 1."),
        ("straight_fn", ports_only(((0, 0), 0), ((1, 0), 180), ((2, 0), 0)), RuntimeError,
         "Straight and S bends must have 2 ports for routing. Component 'ports' has 3."),
        ("s_bend_fn", ports_only(((0, 0), 0)), RuntimeError,
         "Straight and S bends must have 2 ports for routing. Component 'ports' has 1."),
    ],
)
def test_factory_failures(which, result, error, message):
    def factory(**kwargs):
        if isinstance(result, Exception):
            raise result
        return result

    top, ra, rb = fanout(1, gap=80, target_offset=0.3)
    with pytest.raises(error, match=exact(message)):
        route(top, [((ra, "o0", 0), (rb, "i0", 0))], **{which: factory})


def test_sections_holding_the_component_are_refused():
    top, ra, rb = fanout(1, gap=80)
    factories = Factories()

    def holding(endpoint, port_spec):
        c = factories.straight(endpoint, port_spec)
        c.add(Reference(top))
        return c

    with pytest.raises(RuntimeError, match=exact("Adding this reference would create a dependency cycle.")):
        route(top, [((ra, "o0", 0), (rb, "i0", 0))], straight_fn=holding)
    looped = two_port("bend", Path((0, 0), 0.5).turn(90, RADIUS), (RADIUS, RADIUS), 270)
    looped.add(Reference(top))
    with pytest.raises(RuntimeError, match=exact("Adding this reference would create a dependency cycle.")):
        route(top, [((ra, "o0", 0), (rb, "i0", 0))], bend=looped)
    # The component stays free of cycles.
    assert zx._route_length(top, None, None) >= 0


def test_endpoint_refinement():
    for refine, expected in ((False, "s_bend"), (True, "straight")):
        a = device("a", [("o", (10, 0.3), 180)])
        b = device("b", [("i", (-10, 0.3), 0)])
        top = Component("top")
        ra, rb = Reference(a), Reference(b, (100, 0))
        top.add(ra, rb)
        report = route(top, [((ra, "o", 0), (rb, "i", 0))], refine_routes=refine)
        assert report["successful_nets"] == 1
        (c,) = route_components(top)
        kinds = {r.component.name for r in c.references}
        assert expected in kinds
        if refine:
            assert kinds == {"straight"}
            assert zx._route_length(c, None, None) == pytest.approx(80)


def test_empty_and_failed_nets():
    top = Component("top")
    report = route(top, [])
    assert report["total_nets"] == 0 and report["routes"] == []
    # A target inside a closed ring cannot be reached; the search stops at its
    # iteration limit.
    a = device("a", [("o", (10, 0), 180)])
    b = device("b", [("i", (-10, 0), 0)])
    top = Component("top")
    ra, rb = Reference(a), Reference(b, (100, 0))
    top.add(ra, rb)
    ring = [Rectangle(center=(100, 40), size=(100, 2)), Rectangle(center=(100, -40), size=(100, 2)),
            Rectangle(center=(50, 0), size=(2, 82)), Rectangle(center=(150, 0), size=(2, 82))]
    report = route(top, [((ra, "o", 0), (rb, "i", 0))], obstacles=ring, max_iterations=3000)
    (result,) = report["routes"]
    assert not result["success"]
    assert result["failure_message"] == "No path found after 3000 iterations."
    assert route_components(top) == []


ADVICE = (" Check endpoint placement, set 'collision_layers' to only the layers intended to block routing, or set "
          "'include_port_references_as_obstacles' to false.")


@pytest.mark.parametrize(
    "blocks, message",
    [
        ([], "No path found after 0 iterations."),
        ([(12, 0)], "No path found after 1 iterations. The source port near (10, 0) appears to be inside or too "
                    "close to an obstacle." + ADVICE),
        ([(88, 0)], "No path found after 2000 iterations. The target port near (90, 0) appears to be inside or too "
                    "close to an obstacle." + ADVICE),
        ([(12, 0), (88, 0)], "No path found after 1 iterations. The source and target ports near (10, 0) and (90, 0) "
                             "appear to be inside or too close to an obstacle." + ADVICE),
    ],
)
def test_blocked_endpoints_are_named(blocks, message):
    a = device("a", [("o", (10, 0), 180)])
    b = device("b", [("i", (-10, 0), 0)])
    top = Component("top")
    ra, rb = Reference(a), Reference(b, (100, 0))
    top.add(ra, rb)
    obstacles = [Rectangle(center=c, size=(3, 3)) for c in blocks]
    report = route(top, [((ra, "o", 0), (rb, "i", 0))], obstacles=obstacles, max_iterations=2000 if blocks else 0)
    (result,) = report["routes"]
    assert not result["success"]
    assert result["failure_message"] == message


@pytest.mark.parametrize("rows, index, name", [(1, 0, "o0"), (2, 1, "o0[1]")])
def test_crowded_ports_fail_with_the_congestion_message(rows, index, name):
    # Twelve ports half a micrometre apart cannot fan out within two radii;
    # the instance's repetition index shows when it is not 0.
    a = device("a", [(f"o{i}", (10, i * 0.5), 180) for i in range(12)])
    b = device("b", [(f"i{i}", (-100, i * 10 - 55), 0) for i in range(12)], 200)
    top = Component("top")
    ra = Reference(a, (0, -100 * index), rows=rows, spacing=(0, 100))
    rb = Reference(b, (300, 0))
    top.add(ra, rb)
    report = route(top, [((ra, f"o{i}", index), (rb, f"i{i}", 0)) for i in range(12)])
    first = report["routes"][0]
    assert not first["success"]
    assert first["failure_message"] == (
        f"Port congestion avoidance for port {name} at (10, 0) requires an offset larger than 2 * radius, which leads "
        "to access collisions. Please separate neighboring ports manually, decrease the collision offset, or "
        "increase the routing radius.")
    assert report["failed_nets"] >= 1 and report["successful_nets"] >= 1


def test_net_errors_from_the_batch_router():
    top, ra, rb = fanout(2)
    with pytest.raises(RuntimeError, match=exact("Reference port may only appear in one routed net.")):
        route(top, [((ra, "o0", 0), (rb, "i0", 0)), ((ra, "o0", 0), (rb, "i1", 0))])
    with pytest.raises(RuntimeError, match=exact("Reference port repetition index is out of range.")):
        route(top, [((ra, "o0", 1), (rb, "i0", 0))])
    with pytest.raises(RuntimeError, match=exact("Reference port repetition index is out of range.")):
        route(top, [((ra, "nope", 0), (rb, "i0", 0))])
    with pytest.raises(RuntimeError, match=exact("Reference port may only appear in one routed net.")):
        route(top, [((ra, "o0", 0), (ra, "o0", 0))])
    with pytest.raises(RuntimeError, match=exact("Reference port may only appear in one routed net.")):
        route(top, [((ra, "o0", 0), (rb, "i0", 0)), ((rb, "i1", 0), (rb, "i0", 0))])
    # Ports off the axes.
    tilted = device("tilted", [("o", (10, 0), 170), ("i", (-10, 0), 10)])
    rt = Reference(tilted, (0, 200))
    top.add(rt)
    with pytest.raises(RuntimeError, match=exact(
            "Optical routing currently requires axis-aligned source port orientations.")):
        route(top, [((rt, "o", 0), (rb, "i0", 0))])
    with pytest.raises(RuntimeError, match=exact(
            "Optical routing currently requires axis-aligned target port orientations.")):
        route(top, [((ra, "o0", 0), (rt, "i", 0))])


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_argument_errors():
    top, ra, rb = fanout(1)
    net = [((ra, "o0", 0), (rb, "i0", 0))]
    looped = [Rectangle(center=(0, 0), size=(1, 1))]
    looped.append(looped)
    cases = [
        (dict(component=None), TypeError, "Argument 'component' must be a Component instance."),
        (dict(nets=5), TypeError, "'nets' must be a sequence."),
        (dict(nets=[[(ra, "o0", 0), (rb, "i0", 0)]]), TypeError, "'nets[0]' must be a tuple with 2 reference ports."),
        (dict(nets=[((ra, "o0"), (rb, "i0", 0))]), TypeError,
         "'nets[0][0]' must be a tuple with a Reference, port name, and repetition index."),
        (dict(nets=[((ra, "o0", 0), (rb, "i0", -1))]), ValueError, "'nets[0][1][2]' may not be negative."),
        (dict(nets=[((top, "o0", 0), (rb, "i0", 0))]), TypeError, "'nets[0][0][0]' must be a Reference instance."),
        (dict(nets=[((ra, 3, 0), (rb, "i0", 0))]), TypeError, "'nets[0][0][1]' must be a port name string."),
        (dict(bend=None), TypeError, "Argument 'bend' must be a Component instance."),
        (dict(bend45=5), TypeError, "Argument 'bend45' must be None or a Component."),
        (dict(crossing=5), TypeError, "Argument 'crossing' must be None or a Component."),
        (dict(straight_fn=5), TypeError, "Argument 'straight_fn' must be callable."),
        (dict(straight_kwargs=[]), TypeError, "Argument 'straight_kwargs' must be a dictionary."),
        (dict(s_bend_fn=None), TypeError, "Argument 's_bend_fn' must be callable."),
        (dict(s_bend_kwargs=None), TypeError, "Argument 's_bend_kwargs' must be a dictionary."),
        (dict(route_spec="x"), TypeError, "Argument 'route_spec' must be a PortSpec instance."),
        (dict(collision_layers=5), TypeError, "'collision_layers' must be a sequence."),
        (dict(collision_layers=["core"]), ValueError, "Layer name not found in technology."),
        (dict(collision_layers=[(1, 0), None]), TypeError, "'collision_layers[1]' cannot be 'None'."),
        (dict(collision_offset=-0.00001), ValueError, "Argument 'collision_offset' may not be negative."),
        (dict(obstacles=5), TypeError, "'obstacles' must be a sequence."),
        (dict(obstacles=[[Rectangle(center=(0, 0), size=(1, 1))]]), TypeError,
         "'obstacles[0]' must be a 2D structure, Component, or Reference."),
        (dict(obstacles="ab"), TypeError, "'obstacles' must be a sequence."),
        (dict(obstacles=b"ab"), TypeError, "'obstacles[0]' must be a 2D structure, Component, or Reference."),
        (dict(obstacles=looped), TypeError, "'obstacles[1]' must be a 2D structure, Component, or Reference."),
        (dict(radius=0.000004), ValueError, "Argument 'radius' must be positive."),
        (dict(grid_size=0), ValueError, "Argument 'grid_size' must be positive."),
        (dict(inner_model=5), TypeError, "Argument 'inner_model' must be None or a Model."),
        (dict(max_reroute_rounds=-1), ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
        (dict(max_reroute_rounds=2147483648), ValueError,
         "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
        (dict(reroute_history_cost=-1.0), ValueError, "Argument 'reroute_history_cost' may not be negative."),
        (dict(matching=5), TypeError, "'matching' must be a sequence."),
        (dict(matching=[(0, 1, 1, len)]), TypeError, "Matching groups must be 'PathLengthMatching' instances."),
        (dict(matching=[5]), TypeError, "cannot unpack non-iterable int object"),
        (dict(matching=[(0, 1, 1)]), ValueError, "not enough values to unpack (expected 4, got 3)"),
        (dict(matching=[(0, 1, 1, len, 5)]), ValueError, "too many values to unpack (expected 4)"),
        (dict(matching=[[0, 1, 1, len]]), TypeError, "Matching groups must be 'PathLengthMatching' instances."),
        (dict(max_iterations="many"), TypeError, None),
        (dict(max_crossings=2**64), OverflowError, None),
        (dict(straight_cost="x"), TypeError, None),
        # A radius beyond 32 bits is refused, not cut to its low bits.
        (dict(proximity_cost=1.0, proximity_radius=2**32 + 3), RuntimeError,
         "Argument 'proximity_radius' may not exceed 4096 grid cells."),
        (dict(proximity_cost=1.0, proximity_radius=5000), RuntimeError,
         "Argument 'proximity_radius' may not exceed 4096 grid cells."),
        (dict(radius=math.nan), ValueError, "Argument 'radius' must be finite and within the coordinate range."),
        (dict(grid_size=math.inf), ValueError,
         "Argument 'grid_size' must be finite and within the coordinate range."),
        (dict(margin=math.nan), ValueError, "Argument 'margin' must be finite and within the coordinate range."),
        (dict(collision_offset=1e9), RuntimeError, "Argument 'collision_offset' is too large for the routing grid."),
    ] + [
        # A truth test that raises fails the call with its own exception.
        (dict([(name, Untruthful())]), ZeroDivisionError, "no truth")
        for name in ("net_reorder", "allow_s_bends", "refine_routes", "show_progress")
    ] + [
        (dict([(name, math.nan)]), ValueError, f"Argument '{name}' may not be NaN.")
        for name in ("straight_cost", "bend90_cost", "bend45_cost", "crossing_cost", "proximity_cost",
                     "crossing_area_cost")
    ] + [
        # Two bad arguments: the first checked wins.
        (dict(component=None, nets=5), TypeError, "Argument 'component' must be a Component instance."),
        (dict(nets=5, bend=None), TypeError, "'nets' must be a sequence."),
        (dict(bend=None, bend45=5), TypeError, "Argument 'bend' must be a Component instance."),
        (dict(crossing=5, straight_fn=5), TypeError, "Argument 'crossing' must be None or a Component."),
        (dict(straight_fn=5, straight_kwargs=[]), TypeError, "Argument 'straight_fn' must be callable."),
        (dict(straight_kwargs=[], s_bend_fn=None), TypeError, "Argument 'straight_kwargs' must be a dictionary."),
        (dict(s_bend_fn=None, s_bend_kwargs=None), TypeError, "Argument 's_bend_fn' must be callable."),
        (dict(s_bend_kwargs=None, route_spec="x"), TypeError, "Argument 's_bend_kwargs' must be a dictionary."),
        (dict(route_spec="x", collision_layers=5), TypeError, "Argument 'route_spec' must be a PortSpec instance."),
        (dict(collision_layers=5, collision_offset=-1.0), TypeError, "'collision_layers' must be a sequence."),
        (dict(collision_offset=-1.0, obstacles=5), ValueError, "Argument 'collision_offset' may not be negative."),
        (dict(obstacles=5, radius=0), TypeError, "'obstacles' must be a sequence."),
        (dict(radius=0, grid_size=0), ValueError, "Argument 'radius' must be positive."),
        (dict(grid_size=0, straight_cost=math.nan), ValueError, "Argument 'grid_size' must be positive."),
        (dict(bend90_cost="x", straight_cost=math.nan), TypeError, None),
        (dict(crossing_area_cost=math.nan, inner_model=5), ValueError,
         "Argument 'crossing_area_cost' may not be NaN."),
        (dict(inner_model=5, max_reroute_rounds=-1), TypeError, "Argument 'inner_model' must be None or a Model."),
        (dict(max_reroute_rounds=-1, reroute_history_cost=-1.0), ValueError,
         "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
        (dict(reroute_history_cost=-1.0, matching=5), ValueError,
         "Argument 'reroute_history_cost' may not be negative."),
        (dict(matching=5, nets=[((ra, "o0", 0), (ra, "o0", 0))]), TypeError, "'matching' must be a sequence."),
    ]
    for changes, error, message in cases:
        with pytest.raises(error) as info:
            route(top, net, **changes)
        if message is not None:
            assert str(info.value) == message, changes
    with pytest.raises(RuntimeError, match=exact("Expected 33 arguments.")):
        zx._route_auto(*arguments(top, net)[:-1])
    with pytest.raises(RuntimeError, match=exact("Expected 33 arguments.")):
        zx._route_auto(*arguments(top, net), None)
    # Accepted edge values.
    for changes in (dict(collision_offset=-0.000004), dict(max_reroute_rounds=0), dict(reroute_history_cost=math.nan),
                    dict(matching=[])):
        top, ra, rb = fanout(1)
        report = route(top, [((ra, "o0", 0), (rb, "i0", 0))], **changes)
        assert report["successful_nets"] == 1
        assert "matching" not in report


SEARCH_COSTS = ("straight_cost", "bend90_cost", "bend45_cost", "crossing_cost", "proximity_cost",
                "crossing_area_cost")


REFUSED_COSTS = (
    [(name, value, f"Argument '{name}' may not be negative.") for name in SEARCH_COSTS for value in (-1.0, -math.inf)]
    + [(name, math.nan, f"Argument '{name}' may not be NaN.") for name in SEARCH_COSTS]
    + [("reroute_history_cost", value, "Argument 'reroute_history_cost' may not be negative.")
       for value in (-1.0, -math.inf)]
)


def test_costs_that_break_the_search_are_refused():
    # In a child: with a negative bend cost the search's parent links closed
    # into cycles, and this batch of eight nets ran for many minutes.
    output = run_in_child(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import test_route_auto as t
        for name, value, message in t.REFUSED_COSTS:
            top, ra, rb = t.fanout(8)
            nets = [((ra, f"o{{i}}", 0), (rb, f"i{{i}}", 0)) for i in range(8)]
            try:
                t.route(top, nets, max_iterations=20000, **{{name: value}})
                print(name, value, "accepted")
            except ValueError as error:
                print(name, value, str(error) == message and t.route_components(top) == [])
        """), timeout=120)
    assert output.splitlines() == [f"{name} {value} True" for name, value, _ in REFUSED_COSTS]


@pytest.mark.parametrize("name", SEARCH_COSTS + ("reroute_history_cost",))
def test_infinite_and_zero_costs_are_accepted(name):
    # An infinite cost forbids its moves: a net that needs one fails at its
    # iteration limit instead of the call failing.
    for value in (math.inf, -0.0, 0.0):
        top, ra, rb = fanout(2, target_offset=20)
        report = route(top, [((ra, "o0", 0), (rb, "i1", 0)), ((ra, "o1", 0), (rb, "i0", 0))],
                       crossing=crossing_component(), proximity_radius=2, max_iterations=20000, **{name: value})
        assert report["total_nets"] == 2
        for entry in report["routes"]:
            assert entry["success"] or entry["failure_message"] == "No path found after 20000 iterations."


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(bend=two_port("bad", Path((0, 0), 0.5).segment((5, 0)), (5, 0), 180)),
         "Ports in 90° bend must have orthogonal directions."),
        (dict(bend=Component("empty")), "90° bend is expected to have 2 waveguide ports."),
        (dict(bend=ports_only(((0, 0), 44.9999), ((10, 10), 270))), "Bend ports bend must be axis- or 45° aligned."),
        (dict(bend=ports_only(((0, 0), 45), ((10, 10), 135))), "Ports in 90° bend must be axis-aligned."),
        (dict(bend45=Component("empty")), "45° bend is expected to have 2 waveguide ports."),
        (dict(bend45=ports_only(((0, 0), 0), ((10, 10), 270))),
         "Ports in 45° bend must have relative input directions of 135°."),
        (dict(crossing=ports_only(((0, 0), 0), ((10, 0), 180))), "Crossing is expected to have 4 waveguide ports."),
        (dict(crossing=ports_only(((-10, 0), 45), ((10, 0), 180), ((0, -10), 90), ((0, 10), 270))),
         "Crossing ports must be axis-aligned."),
        (dict(crossing=ports_only(((-10, 0), 0), ((10, 0), 180), ((0, -10), 0), ((0, 10), 270))),
         "Crossing must have 2 horizontal and 2 vertical ports."),
        (dict(crossing=ports_only(((-10, 0), 0), ((10, 0), 180), ((0, -8), 90), ((0, 8), 270))),
         "Crossing must have symmetrically placed ports around the center."),
    ],
)
def test_bend_errors_from_the_router(changes, message):
    top, ra, rb = fanout(1)
    with pytest.raises(RuntimeError, match=exact(message)):
        route(top, [((ra, "o0", 0), (rb, "i0", 0))], **changes)
    assert route_components(top) == []


@pytest.mark.parametrize(
    "changes, label",
    [
        (dict(bend=ports_only(((0, 0), 0), ((RADIUS, RADIUS), 270))), "90° bend"),
        (dict(crossing=ports_only(((-3, 0), 0), ((3, 0), 180), ((0, -3), 90), ((0, 3), 270))), "Crossing"),
    ],
)
def test_sections_without_polygons_warn(changes, label):
    top, ra, rb = fanout(1)
    with pytest.warns(RuntimeWarning, match=exact(
            label + " contains no polygons in the provided 'collision_layers'. Collisions cannot be calculated for "
                    "this route section.")):
        report = route(top, [((ra, "o0", 0), (rb, "i0", 0))], **changes)
    assert report["successful_nets"] == 1


def test_progress_is_silent_for_short_runs(capfd):
    top, ra, rb = fanout(1)
    route(top, [((ra, "o0", 0), (rb, "i0", 0))], show_progress=True)
    assert capfd.readouterr().out == ""


def test_unroutable_batch_is_bounded():
    # Many nets into one closed box: each search ends at its limit, and the
    # whole call finishes.
    output = run_in_child(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import test_route_auto as t
        from zelphane.extension import Component, Rectangle, Reference
        a = t.device("a", [(f"o{{i}}", (10, i - 5), 180) for i in range(8)])
        b = t.device("b", [(f"i{{i}}", (-10, i - 5), 0) for i in range(8)])
        top = Component("top")
        ra, rb = Reference(a), Reference(b, (100, 0))
        top.add(ra, rb)
        ring = [Rectangle(center=(100, 40), size=(100, 2)), Rectangle(center=(100, -40), size=(100, 2)),
                Rectangle(center=(50, 0), size=(2, 82)), Rectangle(center=(150, 0), size=(2, 82))]
        report = t.route(top, [((ra, f"o{{i}}", 0), (rb, f"i{{i}}", 0)) for i in range(8)], obstacles=ring,
                         max_iterations=2000, collision_offset=0.2)
        print(report["failed_nets"])
        """), timeout=120, memory=2 << 30)
    assert output.split() == ["8"]


# One net behind a wall 40 mm long with no iteration limit to speak of: the
# search fills the area around the wall for minutes and gigabytes, and calls
# no Python code meanwhile (no S bends), so nothing but the router itself
# can notice a signal.
WALLED_ROUTE = f"""
import sys, warnings
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import test_route_auto as t
from zelphane.extension import Rectangle
warnings.simplefilter("ignore")
top, ra, rb = t.fanout(1, gap=200)
wall = Rectangle(center=(135, 0), size=(4, 40000))

def state():
    return (len(top.references), len(top.ports), len(top.structures), len(t.route_components(top)),
            sorted(ra.component.ports), sorted(rb.component.ports), (wall.center.tolist(), wall.size.tolist()))

before = state()
"""


@pytest.mark.parametrize("changes", ["", "show_progress=True", "max_reroute_rounds=0, refine_routes=False"])
def test_ctrl_c_ends_a_long_search_and_leaves_the_inputs(changes):
    out, err, code = interrupt_child(WALLED_ROUTE + textwrap.dedent(f"""
        print("ready", flush=True)
        try:
            t.route(top, [((ra, "o0", 0), (rb, "i0", 0))], obstacles=[wall], max_iterations=2**31,
                    allow_s_bends=False, {changes})
        except KeyboardInterrupt:
            print(state() == before)
            raise
        """), memory=2 << 30)
    # Raised by the extension call itself, not by a Python callback.
    frames = [line for line in err.splitlines() if line.startswith("  File ")]
    assert err.rstrip().endswith("KeyboardInterrupt") and frames[-1].endswith(", in route"), err
    assert out.split()[-1] == "True"
    assert code != 0


def test_an_exception_raised_by_a_signal_handler_ends_the_search():
    # The router runs the handlers: what one raises is what the call raises.
    out, err, code = interrupt_child(WALLED_ROUTE + textwrap.dedent("""
        class Stop(Exception):
            pass

        def handler(number, frame):
            raise Stop("stopped by the handler")

        signal.signal(signal.SIGINT, handler)
        print("ready", flush=True)
        try:
            t.route(top, [((ra, "o0", 0), (rb, "i0", 0))], obstacles=[wall], max_iterations=2**31,
                    allow_s_bends=False)
        except Stop as error:
            print(error, state() == before)
        """), memory=2 << 30)
    assert (out, code) == ("stopped by the handler True\n", 0), err


BOUNDS = "Routing search bounds exceed packed routing-state key range."


@pytest.mark.parametrize(
    "target_x, changes, expected",
    [
        # Ports a billion micrometres apart: beyond the search's key range.
        (1e9, "", "net " + BOUNDS),
        (1e12, "", "net " + BOUNDS),
        (100, "obstacles=[Rectangle(center=(1e9, 1e9), size=(1, 1))]", "net " + BOUNDS),
        (100, "margin=1e9", "net " + BOUNDS),
        (100, "obstacles=[Rectangle(center=(0, 0), size=(1e9, 1e9))]",
         "RuntimeError Geometry spans too many routing grid cells (1000000001 by 1000000001)."),
        # A 20 mm square at a 1 um grid would take gigabytes of cells.
        (100, "obstacles=[Rectangle(center=(0, 10500), size=(20000, 20000))]",
         "RuntimeError Geometry spans too many routing grid cells (20001 by 20001)."),
        (100, "obstacles=[Rectangle(center=(0, 0), size=(1e12, 1e12))]",
         "RuntimeError Geometry spans too many routing grid cells (4294967296 by 4294967296)."),
        (100, "collision_offset=1e12", "RuntimeError Argument 'collision_offset' is too large for the routing grid."),
        (100, "crossing=t.crossing_component(1e6)",
         "RuntimeError Geometry spans too many routing grid cells (2000003 by 2000003)."),
        (100, "grid_size=0.00001", "RuntimeError Geometry spans too many routing grid cells (724901 by 725001)."),
        # Ten billion repetitions of an obstacle device.
        (100, "obstacles=[Reference(t.device('x', []), (0, 500), columns=100000, rows=100000, spacing=(30, 30))]",
         "MemoryError "),
        # S bends sized by a huge radius are too long to use: the route
        # takes the quarter bends.
        (100, "radius=1e12", "net "),
        (100, "radius=1e12, allow_s_bends=True, max_iterations=20000", "net "),
        (100, "straight_cost=math.inf, max_iterations=20000", "net No path found after 20000 iterations."),
        (100, "max_iterations=2**63 - 1", "net "),
    ],
)
def test_hostile_sizes_end_cleanly(target_x, changes, expected):
    output = run_in_child(textwrap.dedent(f"""
        import math, sys, warnings
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import test_route_auto as t
        from zelphane.extension import Component, Rectangle, Reference
        warnings.simplefilter("ignore")
        a = t.device("a", [("o", (10, 0), 180)])
        b = t.device("b", [("i", (-10, 0), 0)])
        top = Component("top")
        ra, rb = Reference(a), Reference(b, ({target_x!r}, 3))
        top.add(ra, rb)
        try:
            report = t.route(top, [((ra, "o", 0), (rb, "i", 0))], {changes})
            print("net", report["routes"][0]["failure_message"])
        except Exception as error:
            print(type(error).__name__, error)
        """), timeout=60, memory=1 << 30)
    assert output.rstrip("\n") == expected


# Two nets whose first S-bend takes 1.2 s, so that a progress line is drawn
# before the first pass ends.
SLOW_ROUTE = f"""
import os, sys, time
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import test_route_auto as t
top, ra, rb = t.fanout(2, gap=60, target_offset=3)
factories = t.Factories()
slow = []

def s_bend(length, offset, port_spec):
    if not slow:
        slow.append(1)
        time.sleep(1.2)
    return factories.s_bend(length, offset, port_spec)

def route_slowly():
    return t.route(top, [((ra, f"o{{i}}", 0), (rb, f"i{{i}}", 0)) for i in range(2)], s_bend_fn=s_bend,
                   show_progress=True)
"""


def test_progress_line():
    # The line shows the round and counts and the last one ends the output.
    output = run_in_child(SLOW_ROUTE + "route_slowly()\n", timeout=120)
    # Text mode reads the carriage returns as line ends.
    lines = output.split("\n")
    assert lines[0] == ""
    assert lines[1].startswith("Routing: round 1, ") and lines[1].endswith(" remaining) \\")
    assert lines[-2:] == ["Routing: round 1, 2/2 nets (0 remaining)  ", ""]


def test_progress_to_a_closed_output_does_not_fail():
    output = run_in_child(SLOW_ROUTE + textwrap.dedent("""
        sys.stdout.flush()
        saved = os.dup(1)
        os.close(1)
        report = route_slowly()
        os.dup2(saved, 1)
        print(report["successful_nets"])
        """), timeout=120)
    assert output.split() == ["2"]
