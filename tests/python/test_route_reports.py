"""_route_length and _route_collisions: the length of built routes through
their reference levels, and where routes come closer than a clearance to
obstacles or to each other, checked against shapely."""

import math
import re
import textwrap

import orthovex
import pytest
import shapely
from shapely.geometry import LineString
from shapely.geometry import Polygon as ShapelyPolygon

import zelphane.extension as zx
from helpers import run_in_child
from zelphane.extension import Circle, Component, Path, Port, PortSpec, Rectangle, Reference


def exact(message):
    return "^" + re.escape(message) + "$"


def strip(profiles=((0.5, 0, (1, 0)), (3, 0, (2, 0)))):
    return PortSpec("Strip", 2, (-1, 1), path_profiles=list(profiles))


def electrical():
    return PortSpec("CPW", 10, (0, 1), path_profiles={"signal": (1, 0, (3, 0))},
                    voltage_path=[(0, 0), (1.5, 0)], current_path=[(-1, -1), (1, -1), (1, 1)], impedance=50)


def route_with_ports(*specs):
    """A route component with one port per port profile, named p0, p1..."""
    c = Component("route")
    for i, spec in enumerate(specs):
        c.add_port(Port((10 * i, 0), 0, spec), f"p{i}")
    return c


def shapely_length(path):
    return LineString(path.spine()).length


# ---------------------------------------------------------------------------
# _route_length


def test_straight_and_arc_lengths_against_analytic_values_and_shapely():
    arc = Path((0, 0), 0.5).arc(-90, 0, 10)
    c = Component("route")
    c.add((1, 0), Path((0, 0), 0.5).segment((25, 0)), arc)
    length = zx._route_length(c, (1, 0), None)
    assert length == 25 + arc.length()
    assert length == pytest.approx(25 + 5 * math.pi, rel=1e-4)
    assert length == pytest.approx(25 + shapely_length(arc), rel=1e-4)


@pytest.mark.parametrize(
    "paths, expected",
    [
        # Two profiles drawing one spine on one layer count once.
        ([((0, 0), 0.5, (10, 0)), ((0, 0), 3, (10, 0))], 10),
        # Traced either way between the same points: one waveguide.
        ([((0, 0), 0.5, (10, 0)), ((10, 0), 0.5, (0, 0))], 10),
        # Different waveguides add up.
        ([((0, 0), 0.5, (10, 0)), ((0, 5), 0.5, (7, 5))], 17),
    ],
)
def test_paths_sharing_end_points_count_once(paths, expected):
    c = Component("route")
    for origin, width, end in paths:
        c.add((1, 0), Path(origin, width).segment(end))
    assert zx._route_length(c, (1, 0), None) == pytest.approx(expected, abs=1e-9)


def test_end_points_snapped_to_the_grid_group_paths():
    # Grid 0.001: the second path runs from 0 to 9.9995 (paths keep half
    # grid points), whose end snaps to 10 like the first one's.
    paths = [Path((0, 0), 0.5).segment((10, 0)), Path((0.0002, 0), 0.5).segment((9.9996, 0))]
    assert paths[1].length() == pytest.approx(9.9995)
    c = Component("route")
    c.add((1, 0), *paths)
    assert zx._route_length(c, (1, 0), None) == pytest.approx((10 + 9.9995) / 2, abs=1e-12)
    # One more half grid apart: two groups.
    c.add((1, 0), Path((0, 0), 0.5).segment((9.999, 0)))
    assert zx._route_length(c, (1, 0), None) == pytest.approx((10 + 9.9995) / 2 + 9.999, abs=1e-12)


def test_length_through_reference_levels():
    straight = Component("straight")
    straight.add((1, 0), Path((0, 0), 0.5).segment((4, 0)))
    bend = Component("bend")
    bend.add((1, 0), Path((0, 0), 0.5).arc(-90, 0, 2))
    piece = Component("piece")
    piece.add(Reference(straight), Reference(bend, (4, 0)))
    route = Component("route")
    # Two placements of the same piece in different places: two waveguides.
    route.add(Reference(piece), Reference(piece, (0, 20), rotation=90), Reference(straight, (0, -10), columns=3,
                                                                                   spacing=(5, 0)))
    expected = 2 * (4 + math.pi) + 3 * 4
    assert zx._route_length(route, (1, 0), None) == pytest.approx(expected, rel=1e-4)


def test_without_a_layer_the_longest_layer_counts():
    c = route_with_ports(strip(), strip())
    c.add((1, 0), Path((0, 0), 0.5).segment((10, 0)))
    c.add((2, 0), Path((0, 0), 3).segment((12, 0)))
    c.add((5, 0), Path((0, 0), 3).segment((30, 0)))
    # The ports' main profile is on (1, 0).
    assert zx._route_length(c, None, None) == pytest.approx(10)
    # A given spec decides instead.
    assert zx._route_length(c, None, strip([(3, 0, (2, 0)), (1, 1, (1, 0))])) == pytest.approx(12)
    # A spec without profiles: the longest layer.
    assert zx._route_length(c, None, PortSpec("bare", 1, (0, 1))) == pytest.approx(30)
    # A given layer ignores the port profile, whatever it is.
    assert zx._route_length(c, (5, 0), "not a port spec") == pytest.approx(30)
    assert zx._route_length(c, (9, 9), None) == 0


@pytest.mark.parametrize(
    "specs, expected",
    [
        # Three optical ports: no spec, every layer (the longest).
        ((strip(), strip(), strip()), 30),
        # One optical and two electrical ports: the electrical one decides.
        ((strip(), electrical(), electrical()), 7),
        # Three optical and two electrical.
        ((strip(), strip(), strip(), electrical(), electrical()), 7),
        # One optical and one electrical: no spec.
        ((strip(), electrical()), 30),
    ],
)
def test_spec_taken_from_ports(specs, expected):
    c = route_with_ports(*specs)
    c.add((1, 0), Path((0, 0), 0.5).segment((10, 0)))
    c.add((3, 0), Path((0, 0), 1).segment((7, 0)))
    c.add((5, 0), Path((0, 0), 1).segment((30, 0)))
    assert zx._route_length(c, None, None) == pytest.approx(expected)


def test_main_profile_choice():
    c = Component("route")
    c.add((1, 0), Path((0, 0), 0.5).segment((10, 0)))
    c.add((2, 0), Path((0, 0), 0.5).segment((20, 0)))
    c.add((3, 0), Path((0, 0), 0.5).segment((30, 0)))
    cases = [
        ([(0.5, 0, (1, 0)), (3, 0, (2, 0))], 10),
        ([(3, 0, (2, 0)), (0.5, 0, (1, 0))], 10),
        ([(0.5, 0.2, (1, 0)), (3, -0.1, (2, 0))], 20),
        ([(1, 0, (3, 0)), (1, 0, (2, 0))], 20),
        # Equal offsets in size, widths and layers: the first in the map.
        ({"a": (1, -1, (3, 0)), "b": (1, 1, (3, 0))}, 30),
    ]
    for profiles, expected in cases:
        spec = PortSpec("s", 2, (-1, 1), path_profiles=profiles)
        assert zx._route_length(c, None, spec) == pytest.approx(expected), profiles


def test_length_layer_names_in_the_component_technology():
    technology = zx.Technology("t", "1", {"core": zx.LayerSpec((1, 0), "core")}, [], {}, orthovex.Medium())
    c = Component("route", technology=technology)
    c.add((1, 0), Path((0, 0), 0.5).segment((10, 0)))
    assert zx._route_length(c, "core", None) == pytest.approx(10)
    with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
        zx._route_length(c, "clad", None)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, None, None), TypeError, "Argument 'component' must be a Component instance."),
        ((Path((0, 0), 1), None, None), TypeError, "Argument 'component' must be a Component instance."),
        ((Component("c"), None, 5), TypeError, "Argument 'port_spec' must be a PortSpec instance."),
        ((Component("c"), (1, -1), None), RuntimeError, "Error converting 'layer[1]' to positive integer."),
    ],
)
def test_length_argument_errors(args, error, message):
    with pytest.raises(error, match=exact(message)):
        zx._route_length(*args)


def test_length_argument_count():
    with pytest.raises(TypeError):
        zx._route_length(Component("c"), None)


# ---------------------------------------------------------------------------
# _route_collisions


def parallel_routes(gap):
    """Two horizontal waveguides of width 0.5, `gap` apart edge to edge."""
    a = Component("a")
    a.add((1, 0), Path((0, 0), 0.5).segment((20, 0)))
    b = Component("b")
    b.add((1, 0), Path((5, 0.5 + gap), 0.5).segment((30, 0.5 + gap)))
    return a, b


def shapely_of(polygons):
    return shapely.union_all([ShapelyPolygon(p.vertices) for p in polygons])


def test_routes_list_emptied_while_the_layers_convert():
    # The layer's conversion empties the list of routes: the call works on
    # the routes as given (before, it read the emptied list's freed items).
    out = run_in_child(textwrap.dedent("""
        import zelphane.extension as zx
        def route(x):
            c = zx.Component("r")
            c.add((1, 0), zx.Rectangle((x, 0), (x + 2, 1)))
            return c
        routes = [route(0), route(1), route(1.5)]
        expected = zx._route_collisions(list(routes), [], [(1, 0)], 0)
        class Layer:
            def __len__(self):
                return 2
            def __getitem__(self, i):
                routes.clear()
                return (1, 0)[i]
        got = zx._route_collisions(routes, [], [Layer()], 0)
        print(got == expected, len(expected[1]))
        """))
    assert out.split() == ["True", "3"]


def test_route_hits_against_shapely():
    a, b = parallel_routes(1)
    assert zx._route_collisions([a, b], [], None, 0.5) == ([], [])
    obstacle_hits, route_hits = zx._route_collisions([a, b], [], None, 1.5)
    assert obstacle_hits == []
    assert len(route_hits) == 1
    # The later route is grown (mitred) and met with the earlier as drawn.
    grown = ShapelyPolygon(b.get_structures((1, 0))[0].to_polygon().vertices).buffer(1.5, join_style="mitre")
    expected = grown.intersection(ShapelyPolygon(a.get_structures((1, 0))[0].to_polygon().vertices))
    got = shapely_of(route_hits)
    assert got.symmetric_difference(expected).area < 1e-6
    low_x, low_y, high_x, high_y = got.bounds
    assert (high_y - low_y) == pytest.approx(0.5)
    assert (high_x - low_x) == pytest.approx(15 + 1.5)


def test_obstacle_hits_against_shapely():
    a, b = parallel_routes(3)
    rect = Rectangle(center=(10, 2), size=(2, 1))
    circle = Circle(1, (25, 5))
    blocker = Component("blocker")
    blocker.add((1, 0), Rectangle(center=(2, -1), size=(1, 1)))
    blocker.add((7, 0), Rectangle(center=(15, 0), size=(1, 1)))
    obstacle_hits, route_hits = zx._route_collisions([a, b], [[rect], circle, Reference(blocker)], [(1, 0)], 1)
    assert route_hits == []
    expected = []
    routes = [ShapelyPolygon(r.get_structures((1, 0))[0].to_polygon().vertices).buffer(1, join_style="mitre")
              for r in (a, b)]
    obstacles = [ShapelyPolygon(rect.to_polygon().vertices), ShapelyPolygon(circle.to_polygon().vertices),
                 ShapelyPolygon(Rectangle(center=(2, -1), size=(1, 1)).to_polygon().vertices)]
    for grown in routes:
        expected.append(shapely.union_all([grown.intersection(o) for o in obstacles]))
    # Intersection vertices lie on the grid: a little off the true circle.
    assert shapely_of(obstacle_hits).symmetric_difference(shapely.union_all(expected)).area < 1e-4
    # The component on (7, 0) counts when every layer does.
    obstacle_hits, _ = zx._route_collisions([a], blocker, None, 0)
    assert shapely_of(obstacle_hits).area == pytest.approx(0.5)


def test_order_decides_which_route_is_grown():
    a = Component("a")
    a.add((1, 0), Rectangle(center=(0, 0), size=(10, 1)))
    b = Component("b")
    b.add((1, 0), Rectangle(center=(0, 2), size=(2, 1)))
    _, ab = zx._route_collisions([a, b], [], None, 1.5)
    _, ba = zx._route_collisions([b, a], [], None, 1.5)
    assert shapely_of(ab).area == pytest.approx(5 * 0.5)
    assert shapely_of(ba).area == pytest.approx(2 * 0.5)


def test_layers_listed_twice_count_twice():
    a = Component("a")
    a.add((1, 0), Rectangle(center=(0, 0), size=(2, 2)))
    hits, _ = zx._route_collisions([a], [Reference(a)], [(1, 0), (1, 0)], 0)
    assert len(hits) >= 1
    once, _ = zx._route_collisions([a], [Reference(a)], [(1, 0)], 0)
    assert shapely_of(hits).area == pytest.approx(shapely_of(once).area)


def test_routes_without_geometry_and_empty_inputs():
    a, b = parallel_routes(0)
    empty = Component("empty")
    assert zx._route_collisions([a], [], None, 1) == ([], [])
    assert zx._route_collisions([], [], None, 1) == ([], [])
    assert zx._route_collisions([empty, a], [Rectangle(center=(0, 0), size=(100, 100))], [(1, 0)], 1)[1] == []
    # Touching routes meet nowhere; 0.000004 rounds to no clearance at all.
    assert zx._route_collisions([a, b], [], None, 0.000004)[1] == []
    assert len(zx._route_collisions([a, b], [], None, 0.01)[1]) == 1


def test_collision_layer_names():
    technology = zx.Technology("t", "1", {"core": zx.LayerSpec((1, 0), "core")}, [], {}, orthovex.Medium())
    a, b = parallel_routes(1)
    a.technology = technology
    assert len(zx._route_collisions([a, b], [], ["core"], 1.5)[1]) == 1
    # The empty technology of an empty list or a first item that is no
    # component knows no names; the list is converted before the items.
    with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
        zx._route_collisions([], [], ["core"], 1)
    with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
        zx._route_collisions([5, a], [], ["core"], 1)
    with pytest.raises(TypeError, match=exact("Each route must be a Component instance.")):
        zx._route_collisions([5, a], [], [(1, 0)], 1)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((5, [], None, 0), TypeError, "'routes' must be a sequence of components."),
        (("ab", [], None, 0), TypeError, "'routes' must be a sequence of components."),
        (([Component("c"), 1], [], None, 0), TypeError, "Each route must be a Component instance."),
        (([], [], 5, 0), TypeError, "'collision_layers' must be a sequence."),
        (([], [], "ab", 0), TypeError, "'collision_layers' must be a sequence."),
        (([], None, None, 0), TypeError,
         "Obstacles must be 2D structures, components, references, or sequences of those."),
        (([], [Rectangle(center=(0, 0), size=(1, 1)), 5], None, 0), TypeError,
         "Obstacles must be 2D structures, components, references, or sequences of those."),
        (([], ["text"], None, 0), TypeError,
         "Obstacles must be 2D structures, components, references, or sequences of those."),
        (([], "text", None, 0), TypeError,
         "Obstacles must be 2D structures, components, references, or sequences of those."),
        (([], [b"ab"], None, 0), TypeError,
         "Obstacles must be 2D structures, components, references, or sequences of those."),
        (([], bytearray(b"ab"), None, 0), TypeError,
         "Obstacles must be 2D structures, components, references, or sequences of those."),
        (([], [], [None], 0), TypeError, "'collision_layers' cannot be 'None'."),
        (([], [], None, 1e15), ValueError, "Argument 'clearance' must be finite and within the coordinate range."),
        (([], [], None), TypeError, "_route_collisions() takes exactly 4 arguments (3 given)"),
        (([], [], None, math.inf), ValueError, "Argument 'clearance' must be finite and within the coordinate range."),
    ],
)
def test_collision_argument_errors(args, error, message):
    with pytest.raises(error, match=exact(message)):
        zx._route_collisions(*args)


def test_deeply_nested_obstacles_raise():
    nested = []
    for _ in range(100000):
        nested = [nested]
    with pytest.raises(RecursionError):
        zx._route_collisions([], nested, None, 0)
    # A list that holds itself ends the same way, not in an endless walk.
    looped = [Rectangle(center=(0, 0), size=(1, 1))]
    looped.append(looped)
    with pytest.raises(RecursionError):
        zx._route_collisions([], looped, None, 0)
