"""_route: manhattan routes filled leg by leg from Python section
factories, through waypoints, with the section cache, the end alignment
bends, the extended flags and every argument and factory failure."""

import math
import re
import textwrap
import warnings

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Component, Path, Port, PortSpec, Reference

from helpers import run_in_child

SPEC = PortSpec("Strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
NAMES = ("P0", "P1")


def exact(message):
    return "^" + re.escape(message) + "$"


def section(name, path, end, end_direction):
    c = Component(name)
    c.add((1, 0), path)
    c.add_port(Port((0, 0), 0, SPEC), NAMES[0])
    c.add_port(Port(end, end_direction, SPEC), NAMES[1])
    return c


class Factories:
    """Straight, bend and S-bend factories that log their requests."""

    def __init__(self, radius):
        self.radius = radius
        self.calls = []
        self.kwargs = ({"tag": "s"}, {"tag": "b"}, {"tag": "z"})

    def straight(self, length, tag):
        self.calls.append(("straight", length))
        return section(f"straight {length}", Path((0, 0), 0.5).segment((length, 0)), (length, 0), 180)

    def bend(self, angle, tag):
        self.calls.append(("bend", angle))
        r = self.radius
        t = math.radians(angle)
        end = (r * math.sin(abs(t)), math.copysign(r * (1 - math.cos(t)), angle))
        path = Path((0, 0), 0.5)
        if r > 0:
            path.turn(angle, r)
        else:
            path.segment((0.001, 0))
        return section(f"bend {angle}", path, end, angle + 180)

    def s_bend(self, length, offset, tag):
        self.calls.append(("s_bend", length, offset))
        return section(f"s bend {length} {offset}", Path((0, 0), 0.5).s_bend((length, offset)), (length, offset), 180)

    def args(self):
        return (self.straight, self.kwargs[0], self.bend, self.kwargs[1], self.s_bend, self.kwargs[2])

    def placed(self, route):
        """The factory request behind each placed reference, in order."""
        return [ref.component.name for ref in route.references]


def route_component(start, start_direction, end, end_direction):
    c = Component("route")
    c.add_port(Port(start, start_direction, SPEC), NAMES[0])
    c.add_port(Port(end, end_direction, SPEC), NAMES[1])
    return c


def check_chain(route):
    """The sections join port to port from the route's start to its end,
    each used once."""
    def key(port):
        return tuple(numpy.round(port.center, 4))

    ends = {}
    for i, ref in enumerate(route.references):
        (a,), (b,) = ref.get_ports(NAMES[0]), ref.get_ports(NAMES[1])
        ends[i] = (key(a), key(b))
    current, goal = key(route.ports[NAMES[0]]), key(route.ports[NAMES[1]])
    unused = set(ends)
    while unused:
        step = next((i for i in sorted(unused) if current in ends[i]), None)
        assert step is not None, (current, ends)
        unused.remove(step)
        a, b = ends[step]
        current = b if current == a else a
    assert current == goal


def run(route, radius, waypoints=(), factories=None):
    factories = factories or Factories(radius)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = zx._route(route, radius, list(waypoints), *factories.args())
    assert result is route
    return factories


# Ports: start at the origin facing +x travel (input 0); `end` is where the
# route arrives, `arrive` the direction of travel on arrival.
@pytest.mark.parametrize(
    "end, arrive, radius, expected",
    [
        # Parallel, straight ahead: one straight.
        ((30, 0), 0, 5, ["straight 30.0"]),
        # Parallel with a small offset: an S bend then the rest straight.
        ((100, 2), 0, 10, ["s bend 8.718 2.0", "straight 91.282"]),
        # Too short for both: one S bend over the whole distance.
        ((8.719, 2), 0, 10, ["s bend 8.719 2.0"]),
        # A wide offset: bend, straight, bend, straight.
        ((50, 30), 0, 10, ["bend 90.0", "straight 10.0", "bend -90.0", "straight 30.0"]),
        ((50, -30), 0, 10, ["bend -90.0", "straight 10.0", "bend 90.0", "straight 30.0"]),
        # One quarter turn.
        ((20, 20), 90, 5, ["straight 15.0", "bend 90.0", "straight 15.0"]),
        ((20, -20), 270, 5, ["straight 15.0", "bend -90.0", "straight 15.0"]),
        # Already meeting: nothing placed.
        ((0, 0), 0, 5, []),
    ],
)
def test_legs(end, arrive, radius, expected):
    route = route_component((0, 0), 0, end, arrive + 180)
    factories = run(route, radius)
    assert factories.placed(route) == expected
    # Both quarter bends are asked for even when unused.
    assert ("bend", 90.0) in factories.calls and ("bend", -90.0) in factories.calls
    check_chain(route)


@pytest.mark.parametrize(
    "end, arrive, radius",
    [
        # U-turns, quarter turns backwards, parallel runs backwards.
        ((5, 0), 180, 10),
        ((-5, 0), 180, 10),
        ((40, 0), 180, 10),
        ((-40, 0), 180, 10),
        ((10, 5), 180, 10),
        ((10, -50), 180, 10),
        ((-10, 50), 180, 10),
        ((-30, 20), 90, 5),
        ((-30, -20), 90, 5),
        ((2, 30), 90, 5),
        ((30, -3), 90, 5),
        ((-20, 3), 0, 5),
        ((-20, 30), 0, 5),
        ((3, 1), 0, 5),
        ((-50, 100), 0, 5),
        ((12, 40), 0, 5),
    ],
)
def test_legs_close(end, arrive, radius):
    route = route_component((0, 0), 0, end, arrive + 180)
    run(route, radius)
    check_chain(route)


def test_u_turn_ahead_sets_end_unextended():
    route = route_component((0, 0), 0, (5, 0), 0)
    factories = run(route, 10)
    assert factories.placed(route)[:2] == ["bend 90.0", "bend -90.0"]
    assert route.ports["P1"].extended is False
    assert route.ports["P0"].extended is True
    check_chain(route)


def test_quarter_turn_behind_flags():
    # End far behind the start, arrival across it: the opposite bend first.
    route = route_component((0, 0), 0, (-40, 20), 270)
    run(route, 5)
    assert (route.ports["P0"].extended, route.ports["P1"].extended) == (False, True)
    route = route_component((0, 0), 0, (-40, -20), 270)
    run(route, 5)
    assert route.ports["P1"].extended is False
    check_chain(route)


@pytest.mark.parametrize("direction, first", [(100, -10.0), (140, 40.0), (-80, -10.0), (90, None)])
def test_alignment_bends(direction, first):
    # A start port off the axes gets a bend onto the nearest one first.
    route = route_component((0, 0), direction, (0, 100), 270)
    factories = run(route, 5)
    if first is None:
        assert [c for c in factories.calls if c[0] == "bend"] == [("bend", 90.0), ("bend", -90.0)]
    else:
        assert factories.calls[0] == ("bend", first)
        assert factories.placed(route)[0] == f"bend {first}"


def test_section_cache_and_kwargs():
    route = route_component((0, 0), 0, (60, 60), 270)
    factories = Factories(5)
    run(route, 5, [(20, 0, -1), (20, 40, 90)], factories)
    straights = [c for c in factories.calls if c[0] == "straight"]
    assert len(straights) == len(set(straights))
    names = factories.placed(route)
    components = {}
    for ref in route.references:
        components.setdefault(ref.component.name, set()).add(id(ref.component))
    assert all(len(ids) == 1 for ids in components.values())
    assert len(names) > len(components)
    # The items set last stay in the dictionaries.
    assert factories.kwargs[0]["length"] == straights[-1][1]
    assert factories.kwargs[1]["angle"] == -90.0
    assert set(factories.kwargs[0]) == {"tag", "length"}
    check_chain(route)


def test_waypoints():
    route = route_component((0, 0), 0, (100, 0), 180)
    run(route, 5, [(50, 30, 0)])
    check_chain(route)
    # Numpy arrays of waypoints; angle -1 lets the router choose.
    route = route_component((0, 0), 0, (100, 0), 180)
    run(route, 5, numpy.array([[30, 0, -1], [30, 50, -1], [70, 50, -1]]))
    check_chain(route)
    # The route passes every waypoint.
    centres = {tuple(numpy.round(p.center, 4)) for ref in route.references for p in ref.get_ports("P1")}
    assert {(30, 50), (70, 50)} <= centres or {(30.0, 50.0), (70.0, 50.0)} <= centres


def test_radius_rounding_and_zero():
    route = route_component((0, 0), 0, (20, 20), 270)
    run(route, 0)
    route = route_component((0, 0), 0, (20, 20), 270)
    run(route, -0.000004)
    with pytest.raises(ValueError, match=exact("Argument 'radius' cannot be negative.")):
        zx._route(route_component((0, 0), 0, (20, 20), 270), -0.00001, [], *Factories(1).args())


def test_factory_returning_one_component():
    straight = section("one", Path((0, 0), 0.5).segment((5, 0)), (5, 0), 180)
    calls = []

    def same(**kwargs):
        calls.append(kwargs)
        return straight

    route = route_component((0, 0), 0, (5, 0), 180)
    zx._route(route, 1, [], same, {}, Factories(1).bend, {"tag": 0}, same, {})
    assert [r.component for r in route.references] == [straight]


def test_non_manhattan_waypoint():
    route = route_component((0, 0), 0, (100, 0), 180)
    with pytest.raises(ValueError, match=exact("Internal routing received non-manhattan port direction.")):
        zx._route(route, 5, [(50, 30, 45)], *Factories(5).args())
    assert route.references == []


def test_disconnection_warning():
    # An S-bend factory that lands 1 unit short leaves the leg open.
    factories = Factories(10)

    def short_s_bend(length, offset, tag):
        return section("short", Path((0, 0), 0.5).s_bend((length - 1, offset)), (length - 1, offset), 180)

    route = route_component((0, 0), 0, (8.719, 2), 180)
    with pytest.warns(RuntimeWarning, match=re.escape(
            "Routing unable to connect the required ports. Disconnection between ports at (7.719, 2) and (8.719, 2).")):
        zx._route(route, 10, [], factories.straight, {"tag": 0}, factories.bend, {"tag": 0}, short_s_bend,
                  {"tag": 0})


def bad_factory(result):
    def factory(**kwargs):
        if isinstance(result, Exception):
            raise result
        return result
    return factory


@pytest.mark.parametrize(
    "which, result, error, message",
    [
        (0, 5, TypeError, "Expected Component instance from 'straight_fn' call."),
        (1, None, TypeError, "Expected Component instance from 'bend_fn' call."),
        (2, "x", TypeError, "Expected Component instance from 's_bend_fn' call."),
        (0, KeyError("boom"), KeyError, "'boom'"),
        (0, Component("no ports"), RuntimeError, "Port not found in this reference's component (3D ports not included)."),
    ],
)
def test_factory_failures(which, result, error, message):
    factories = Factories(10)
    args = list(factories.args())
    args[2 * which] = bad_factory(result)
    # An S bend then a straight: every factory is called.
    route = route_component((0, 0), 0, (100, 2), 180)
    with pytest.raises(error, match=exact(message)):
        zx._route(route, 10, [], *args)


def test_section_without_far_port():
    half = Component("half")
    half.add_port(Port((0, 0), 0, SPEC), "P0")
    route = route_component((0, 0), 0, (30, 0), 180)
    f = Factories(5)
    with pytest.raises(RuntimeError, match=exact("Expected a port with name 'P1' in route section.")):
        zx._route(route, 5, [], bad_factory(half), {}, f.bend, {"tag": 0}, f.s_bend, {"tag": 0})
    # Sections placed before the failure stay.
    assert len(route.references) == 1


def test_factory_returning_the_route_itself():
    route = route_component((0, 0), 0, (30, 0), 180)
    f = Factories(5)
    with pytest.raises(RuntimeError, match=exact("Adding this reference would create a dependency cycle.")):
        zx._route(route, 5, [], bad_factory(route), {}, f.bend, {"tag": 0}, f.s_bend, {"tag": 0})
    assert route.references == []


def test_argument_errors():
    f = Factories(5)
    good = route_component((0, 0), 0, (30, 0), 180)
    one_port = Component("c")
    one_port.add_port(Port((0, 0), 0, SPEC), "a")
    cases = [
        ((good, 5, []), RuntimeError, None),
        ((None, 5, []) + f.args(), TypeError, "Argument 'component' must be a Component instance."),
        ((one_port, 5, []) + f.args(), TypeError, "Component expected to have 2 ports."),
        ((good, "r", []) + f.args(), TypeError, "Argument 'radius' must be a float."),
        ((good, 5, None) + f.args(), TypeError, "'waypoints' cannot be 'None'."),
        ((good, 5, 3) + f.args(), TypeError, "'waypoints' must be a sequence."),
        ((good, 5, [(1, 2)]) + f.args(), RuntimeError, "Error parsing item 'waypoints[0]'."),
        ((good, 5, [], None, {}, f.bend, {}, f.s_bend, {}), ValueError, "Argument 'straight_fn' must be callable."),
        ((good, 5, [], f.straight, [], f.bend, {}, f.s_bend, {}), ValueError,
         "Argument 'straight_kwargs' must be a dictionary."),
        ((good, 5, [], f.straight, {}, 1, {}, f.s_bend, {}), ValueError, "Argument 'bend_fn' must be callable."),
        ((good, 5, [], f.straight, {}, f.bend, None, f.s_bend, {}), ValueError,
         "Argument 'bend_kwargs' must be a dictionary."),
        ((good, 5, [], f.straight, {}, f.bend, {}, 2, {}), ValueError, "Argument 's_bend_fn' must be callable."),
        ((good, 5, [], f.straight, {}, f.bend, {}, f.s_bend, 0), ValueError,
         "Argument 's_bend_kwargs' must be a dictionary."),
        ((good, 5, "abc") + f.args(), TypeError, "'waypoints' must be a sequence."),
        ((good, 5, [(1, 2, 3), "abc"]) + f.args(), RuntimeError, "Error parsing item 'waypoints[1]'."),
        ((good, math.nan, []) + f.args(), ValueError, "Argument 'radius' must be finite and within the coordinate range."),
        # Two bad arguments: the first checked wins.
        ((one_port, "r", None) + f.args(), TypeError, "Component expected to have 2 ports."),
        ((good, "r", None) + f.args(), TypeError, "Argument 'radius' must be a float."),
        ((good, -1, None) + f.args(), ValueError, "Argument 'radius' cannot be negative."),
        ((good, 5, None, None, {}, f.bend, {}, f.s_bend, {}), TypeError, "'waypoints' cannot be 'None'."),
        ((good, 5, [], None, None, f.bend, {}, f.s_bend, {}), ValueError, "Argument 'straight_fn' must be callable."),
        ((good, 5, [], f.straight, None, None, {}, f.s_bend, {}), ValueError,
         "Argument 'straight_kwargs' must be a dictionary."),
        ((good, 5, [], f.straight, {}, None, None, f.s_bend, {}), ValueError, "Argument 'bend_fn' must be callable."),
        ((good, 5, [], f.straight, {}, f.bend, None, None, {}), ValueError,
         "Argument 'bend_kwargs' must be a dictionary."),
        ((good, 5, [], f.straight, {}, f.bend, {}, None, None), ValueError, "Argument 's_bend_fn' must be callable."),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as info:
            zx._route(*args)
        if message is not None:
            assert str(info.value) == message


NEVER_CLOSES = "RuntimeError Route leg cannot be closed: its end ports share their position but not their direction."


@pytest.mark.parametrize(
    "end, end_direction, radius, expected",
    [
        # Coincident ends: facing apart or at a quarter turn the cursors
        # never meet; facing each other nothing is needed.
        ((0, 0), 90, 5, NEVER_CLOSES),
        ((0, 0), 0, 5, NEVER_CLOSES),
        ((0, 0), 180, 5, "placed 0"),
        # Ends far apart, and a huge radius: plain sections, no huge work.
        ((1e9, 0), 180, 5, "placed 1"),
        ((1e12, 0), 180, 5, "placed 1"),
        ((1e12, 1e12), 270, 5, "placed 3"),
        ((100, 100), 270, 1e12, "TypeError Expected Component instance from 's_bend_fn' call."),
        ((100, 100), 270, math.inf, "ValueError Argument 'radius' must be finite and within the coordinate range."),
    ],
)
def test_hostile_ends_do_not_hang(end, end_direction, radius, expected):
    output = run_in_child(textwrap.dedent(f"""
        import math
        import zelphane.extension as zx
        from zelphane.extension import Component, Path, Port, PortSpec
        profile = PortSpec("Strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
        def section(path, end, direction):
            c = Component("s")
            c.add((1, 0), path)
            c.add_port(Port((0, 0), 0, profile), "P0")
            c.add_port(Port(end, direction, profile), "P1")
            return c
        def bend(angle):
            t = math.radians(angle)
            return section(Path((0, 0), 0.5).turn(angle, 5), (5 * math.sin(abs(t)), math.copysign(5 * (1 - math.cos(t)), angle)), angle + 180)
        route = Component("route")
        route.add_port(Port((0, 0), 0, profile), "P0")
        route.add_port(Port({end!r}, {end_direction!r}, profile), "P1")
        try:
            zx._route(route, {radius!r}, [], lambda length: section(Path((0, 0), 0.5).segment((length, 0)), (length, 0), 180), {{}},
                      bend, {{}}, lambda length, offset: None, {{}})
            print("placed", len(route.references))
        except Exception as error:
            print(type(error).__name__, error)
        """).replace("inf,", "math.inf,"), timeout=60, memory=1 << 30)
    assert output.rstrip("\n") == expected


def travel_at(route, point):
    """Direction of travel where the route passes `point`."""
    for ref in route.references:
        (port,) = ref.get_ports(NAMES[1])
        if numpy.allclose(port.center, point):
            return (port.input_direction - 180) % 360
    raise AssertionError(f"no section ends at {point}")


@pytest.mark.parametrize(
    "waypoint, end, arrive, travel",
    [
        # Straight ahead, with the next point straight ahead: kept.
        ((30, 0), (60, 0), 0, 0),
        # Beside the cursor, the next point further left: a quarter turn
        # when far enough to the side, else turning back.
        ((0, 20), (0, 40), 90, 90),
        ((0, 10), (0, 40), 90, 180),
        ((0, -20), (0, -40), 270, 270),
        # Ahead and to the left, the next point left again: a quarter turn.
        ((30, 20), (30, 60), 90, 90),
        # An explicit angle wins.
        ((30, 20, 0), (60, 60), 90, 0),
    ],
)
def test_waypoint_directions(waypoint, end, arrive, travel):
    route = route_component((0, 0), 0, end, arrive + 180)
    point = waypoint[:2]
    angle = waypoint[2] if len(waypoint) == 3 else -1
    run(route, 5, [(*point, angle)])
    check_chain(route)
    assert travel_at(route, point) == travel
