"""_match_geometry on routes built in Python from straight and bend pieces:
matched lengths by the test's own exact measure, the meanders' shape, clearance
to obstacles and neighbours, fixed end ports, all-or-nothing refusals, the
callables' failures and every argument check."""
import math
import re
import warnings

import pytest
import shapely
from shapely.geometry import Polygon as ShapelyPolygon

import zelphane.extension as zx
from zelphane.extension import Rectangle

from match_routes import Kit, manhattan

TOL = 0.001


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def exact(message):
    return "^" + re.escape(message) + "$"


def match(kit, routes, targets, *, radius=None, parametric=None, container=None, obstacles=(), tolerance=TOL,
          index=1.0, spacing=5.0, bends=0, census_index=1.0, min_gap=0.0):
    return zx._match_geometry(routes, targets, [kit.radius] * len(routes) if radius is None else radius,
                              [0] * len(routes) if parametric is None else parametric, container, list(obstacles),
                              kit.measure, kit.connector, kit.rebuild, kit.notify, tolerance, index, spacing, bends,
                              census_index, min_gap)


def snapshot(kit, route):
    """What a refusal must leave as it was: the pieces, their geometry and the ends."""
    pieces = sorted((r.component.name, tuple(r.origin)) for r in route.references)
    shapes = sorted(repr(s.to_polygon().vertices.tolist()) for r in route.references
                    for structures in r.component.get_structures().values() for s in structures)
    ports = {name: (tuple(p.center), p.input_direction) for name, p in route.ports.items()}
    # References may come back in another order: the sum of lengths to 1e-9.
    return pieces, shapes, ports, round(kit.measure(route), 9)


def shapes_of(route):
    polygons = [ShapelyPolygon(s.to_polygon().vertices) for structures in route.get_structures().values()
                for s in structures]
    return shapely.union_all(polygons)


def assert_clear(routes, obstacles=(), gap=0.0):
    shapes = [shapes_of(r) for r in routes]
    for i, a in enumerate(shapes):
        for b in shapes[i + 1:]:
            assert a.distance(b) >= gap - 1e-6 and a.intersection(b).area < 1e-9
        for o in obstacles:
            assert a.intersection(ShapelyPolygon(o.vertices)).area < 1e-9


def bus(kit, count, pitch=20, length=300, shorter=None):
    """`count` horizontal routes along x, `pitch` apart."""
    return [kit.route([(0, i * pitch), (length if shorter is None else shorter(i), i * pitch)])
            for i in range(count)]


def test_a_bus_of_straights_reaches_its_targets():
    kit = Kit()
    routes = bus(kit, 3)
    ends = [{n: tuple(p.center) for n, p in r.ports.items()} for r in routes]
    targets = [360.0, 345.5, 331.25]
    result = match(kit, routes, targets)
    assert list(result) == ["handled", "notes", "targets", "added_bends", "bend_census", "changed"]
    assert result["handled"] is True and result["changed"] == [True, True, True]
    assert result["targets"] == targets and result["added_bends"] == [0, 0, 0]
    assert re.fullmatch(r"cluster\[3\] axis0 [+-] @ \d+", result["notes"])
    for route, target, end in zip(routes, targets, ends):
        assert abs(kit.measure(route) - target) <= TOL
        assert {n: tuple(p.center) for n, p in route.ports.items()} == end
    assert_clear(routes, gap=0.5)
    # At most 36 evaluations per route, each one rebuild and one measure.
    assert kit.calls["rebuild"] <= 36 * 3


def test_the_meanders_are_nested_trombones():
    kit = Kit()
    routes = bus(kit, 2)
    result = match(kit, routes, [380.0, 350.0])
    assert result["handled"]
    side = -1 if " - @ " in result["notes"] else 1
    centre = float(result["notes"].rsplit("@ ", 1)[1])
    widths = []
    for route in routes:
        (stub,) = [r.component for r in route.references if r.component.name.startswith("stub")]
        (path,) = stub.structures[(1, 0)]
        corners = [tuple(map(float, p)) for p in path.spine()]
        assert len(corners) == 6
        start, end = corners[0], corners[-1]
        depth = corners[2][1] - corners[1][1]
        width = corners[3][0] - corners[2][0]
        widths.append(width)
        assert depth * side > 0
        expected = zx._match_corners("trombone", start, end, centre, width, depth, 0, 1, 2 * kit.radius + 5)
        assert [tuple(p) for p in expected] == pytest.approx(corners, abs=1e-9)
    # The first in nesting order is 2R + pitch wide; the next one 2 pitch wider.
    assert sorted(widths) == pytest.approx([15.0, 25.0])


def test_obstacles_and_neighbours_keep_clear():
    kit = Kit()
    routes = bus(kit, 2)
    # A block below the bus: the meanders go up.
    block = Rectangle((0, -80), (300, -5))
    result = match(kit, routes, [360.0, 340.0], obstacles=[block])
    assert result["handled"] and " + @ " in result["notes"]
    assert_clear(routes, [block.to_polygon()], gap=0.5)
    # A settled neighbour 10 µm above and a block below leave no room at any
    # finger count: nothing changes.
    kit = Kit()
    routes = bus(kit, 2)
    neighbour = kit.route([(0, 30), (300, 30)])
    before = [snapshot(kit, r) for r in routes + [neighbour]]
    result = match(kit, routes + [neighbour], [360.0, 340.0, 300.0], obstacles=[block])
    assert result["handled"] is False and result["changed"] == [False, False, False]
    assert "REVERTED (group incomplete)" in result["notes"]
    assert [snapshot(kit, r) for r in routes + [neighbour]] == before


def test_settled_and_empty_groups():
    kit = Kit()
    routes = bus(kit, 2)
    result = match(kit, routes, [300.0005, 300.0])
    assert result == {"handled": True, "notes": "ok", "targets": [300.0005, 300.0], "added_bends": [0, 0],
                      "bend_census": [{}, {}], "changed": [False, False]}
    assert kit.calls["connector"] == 0 and kit.calls["rebuild"] == 0
    assert match(kit, [], []) == {"handled": True, "notes": "ok", "targets": [], "added_bends": [],
                                  "bend_census": [], "changed": []}


def test_a_route_longer_than_its_target_refuses_the_group():
    kit = Kit()
    routes = bus(kit, 2)
    before = [snapshot(kit, r) for r in routes]
    result = match(kit, routes, [350.0, 250.0])
    assert result["handled"] is False and result["changed"] == [False, False]
    assert "r1: target below current length" in result["notes"]
    assert result["notes"].endswith("REVERTED (group incomplete)")
    assert [snapshot(kit, r) for r in routes] == before


def test_equal_added_raises_the_targets():
    kit = Kit()
    routes = bus(kit, 2)
    result = match(kit, routes, [320.0, 310.0], bends=1)
    assert result["targets"] == pytest.approx([320 + 2.35 * 5 + 3, 310 + 2.35 * 5 + 3])
    assert result["handled"]
    for route, target in zip(routes, result["targets"]):
        assert abs(kit.measure(route) - target) <= TOL


def test_routes_with_bends_derive_their_radius_and_report_bends():
    kit = Kit(radius=10)
    # An L and a U: the straights along x are matched.
    routes = [kit.route([(0, 0), (300, 0), (300, 100)]), kit.route([(0, 30), (250, 30), (250, 130)])]
    result = match(kit, routes, [520.0, 520.0], radius=[0, 0])
    assert result["handled"], result["notes"]
    assert result["bend_census"] == [{"bend90_r10": 1}, {"bend90_r10": 1}]
    assert result["added_bends"] == [0, 0] and result["changed"] == [True, True]
    for route in routes:
        assert abs(kit.measure(route) - 520.0) <= TOL
    assert_clear(routes, gap=0.5)


class Failing(Kit):
    def __init__(self, where, how):
        super().__init__()
        self.where, self.how = where, how
        self.armed = True

    def fail(self, name, value):
        if self.armed and name == self.where:
            if self.how == "raise":
                raise KeyError("from the caller")
            return self.how
        return value

    def measure(self, component):
        value = super().measure(component)
        return self.fail("measure", value) if self.calls["rebuild"] > 0 else value

    def connector(self, start, end, radius):
        return self.fail("connector", super().connector(start, end, radius))

    def rebuild(self, component, waypoints):
        if self.armed and self.where == "rebuild":
            if self.how == "raise":
                raise KeyError("from the caller")
            return None  # does nothing
        return super().rebuild(component, waypoints)


@pytest.mark.parametrize("where, how, error", [
    ("measure", "raise", KeyError),
    ("measure", "long", TypeError),
    ("measure", math.nan, ValueError),
    ("connector", "raise", KeyError),
    ("rebuild", "raise", KeyError),
])
def test_callables_that_raise_restore_every_route(where, how, error):
    kit = Failing(where, how)
    routes = bus(kit, 3)
    kit.armed = False
    before = [snapshot(kit, r) for r in routes]
    kit.armed = True
    with pytest.raises(error):
        match(kit, routes, [360.0, 345.5, 331.25])
    kit.armed = False
    assert [snapshot(kit, r) for r in routes] == before


@pytest.mark.parametrize("where, how", [("connector", None), ("connector", 5), ("rebuild", "nothing")])
def test_callables_that_do_nothing_refuse_the_group(where, how):
    kit = Failing(where, how)
    routes = bus(kit, 2)
    kit.armed = False
    before = [snapshot(kit, r) for r in routes]
    kit.armed = True
    result = match(kit, routes, [360.0, 345.5])
    assert result["handled"] is False and result["changed"] == [False, False]
    kit.armed = False
    assert [snapshot(kit, r) for r in routes] == before


def test_a_container_occupant_is_an_obstacle():
    kit = Kit()
    routes = bus(kit, 2)
    top = zx.Component("top")
    for r in routes:
        top.add_reference(r)
    device = zx.Component("device")
    device.add((1, 0), Rectangle((100, -60), (200, -5)))
    top.add_reference(zx.Reference(device))
    result = match(kit, routes, [360.0, 340.0], container=top)
    assert result["handled"] and " + @ " in result["notes"]


def fan_routes(kit):
    """Three S-shaped routes from x = 0 to x = 300, in the same order at both ends."""
    return [kit.route([(0, 0), (100, 0), (100, 5), (300, 5)]), kit.route([(0, 20), (150, 20), (150, 35), (300, 35)]),
            kit.route([(0, 40), (200, 40), (200, 60), (300, 60)])]


def test_equal_bends_ride_a_bus():
    kit = Kit(piecewise_stubs=True)
    routes = fan_routes(kit)
    ends = [{n: tuple(p.center) for n, p in r.ports.items()} for r in routes]
    result = match(kit, routes, [0.0, 0.0, 0.0], bends=2)
    assert result["handled"], result["notes"]
    T = result["targets"][0]
    assert result["notes"] == f"ride_bus T={T:.2f} up=3 down=0"
    assert result["targets"] == [T] * 3 and result["changed"] == [True] * 3
    assert result["bend_census"] == [{"bend90_r5": 4}] * 3 and result["added_bends"] == [2, 2, 2]
    for route, end in zip(routes, ends):
        assert abs(kit.measure(route) - T) <= TOL
        assert {n: tuple(p.center) for n, p in route.ports.items()} == end
    assert_clear(routes, gap=0.5)
    # The common length is the riser plan's, from the hook.
    plan = zx._match_ride_bus([((0, 0), (300, 5)), ((0, 20), (300, 35)), ((0, 40), (300, 60))], 0, 5,
                              math.pi / 2 * 5, 5)
    assert plan["target"] == pytest.approx(T)


def test_equal_bends_by_census_when_no_bus_fits():
    kit = Kit(piecewise_stubs=True)
    # Two routes are no fan: trombones bring both to 4 bends.
    routes = [kit.route([(0, 0), (300, 0)]), kit.route([(0, 30), (280, 30)])]
    result = match(kit, routes, [0.0, 0.0], bends=2)
    assert result["handled"], result["notes"]
    T = result["targets"][0]
    assert result["notes"] == f"bend_count K=4 T={T:.2f}; r0: +4 bends (trombone); r1: +4 bends (trombone)"
    assert result["bend_census"] == [{"bend90_r5": 4}] * 2 and result["added_bends"] == [4, 4]
    for route in routes:
        assert abs(kit.measure(route) - T) <= TOL
    # A staircase for the straight route, a trombone for the S-shaped one: 6 bends each.
    kit = Kit(piecewise_stubs=True)
    routes = [kit.route([(0, 0), (300, 0)]), kit.route([(0, 30), (100, 30), (100, 60), (280, 60)])]
    result = match(kit, routes, [0.0, 0.0], bends=2)
    assert result["handled"], result["notes"]
    assert "r0: +6 bends (staircase); r1: +4 bends (trombone)" in result["notes"]
    assert result["bend_census"] == [{"bend90_r5": 6}] * 2
    T = result["targets"][0]
    for route in routes:
        assert abs(kit.measure(route) - T) <= TOL
    assert_clear(routes, gap=0.5)


def test_equal_bends_refusals_leave_the_routes():
    # Mixed parity: the planner refuses before anything changes.
    kit = Kit(piecewise_stubs=True)
    routes = [kit.route([(0, 0), (100, 0), (100, 50)]), kit.route([(0, 30), (50, 30), (50, 40), (90, 40)])]
    before = [snapshot(kit, r) for r in routes]
    result = match(kit, routes, [0.0, 0.0], bends=2)
    assert result == {"handled": False,
                      "notes": "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)",
                      "targets": [], "added_bends": [0, 0], "bend_census": [{"bend90_r5": 1}, {"bend90_r5": 2}],
                      "changed": [False, False]}
    assert [snapshot(kit, r) for r in routes] == before
    # Stubs whose bends do not count: the bus fails its census test, the
    # census fallback cannot reach K; every route is put back.
    kit = Kit()
    routes = fan_routes(kit)
    before = [snapshot(kit, r) for r in routes]
    result = match(kit, routes, [0.0, 0.0, 0.0], bends=2)
    assert result["handled"] is False and result["changed"] == [False, False, False]
    assert result["notes"].endswith("REVERTED (group incomplete)")
    assert [snapshot(kit, r) for r in routes] == before


@pytest.mark.parametrize("where", ["measure", "rebuild"])
def test_equal_bends_restore_after_an_error(where):
    kit = Failing(where, "raise")
    kit.piecewise_stubs = True
    kit.armed = False
    routes = fan_routes(kit)
    before = [snapshot(kit, r) for r in routes]
    kit.armed = True
    with pytest.raises(KeyError):
        match(kit, routes, [0.0, 0.0, 0.0], bends=2)
    kit.armed = False
    assert [snapshot(kit, r) for r in routes] == before


def test_other_bend_codes_are_free():
    kit = Kit()
    assert match(kit, bus(kit, 2), [300.0, 300.0], bends=7)["handled"]


BAD = [
    (lambda kit, r: zx._match_geometry(*([None] * 15)), RuntimeError, "Expected 16 arguments."),
    (lambda kit, r: zx._match_geometry(*([None] * 17)), RuntimeError, "Expected 16 arguments."),
    (lambda kit, r: zx._match_geometry(5, [], [], [], None, [], kit.measure, kit.connector, kit.rebuild, kit.notify,
                                       TOL, 1.0, 5.0, 0, 1.0, 0.0), TypeError,
     "'routes' must be a sequence of components."),
    (lambda kit, r: match(kit, [zx.Path((0, 0), 1)], [1]), TypeError, "Each route must be a Component instance."),
    (lambda kit, r: match(kit, [r[0], r[1], r[0]], [300.0] * 3), ValueError, "Each route may be given only once."),
    (lambda kit, r: match(kit, [zx.Component.__new__(zx.Component)], [1]), TypeError,
     "Each route must be a Component instance."),
    (lambda kit, r: zx._match_geometry(r, None, [5, 5], [0, 0], None, [], kit.measure, kit.connector, kit.rebuild,
                                       kit.notify, TOL, 1.0, 5.0, 0, 1.0, 0.0), TypeError,
     "'targets' cannot be 'None'."),
    (lambda kit, r: match(kit, r, [300.0]), ValueError, "Argument 'targets' must hold one value per route (2), not 1."),
    (lambda kit, r: match(kit, r, [300.0, math.inf]), ValueError, "Argument 'targets' must hold finite numbers."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], radius=[math.nan]), ValueError,
     "Argument 'radius' must hold finite numbers."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], parametric=[0.5]), RuntimeError,
     "Error parsing item 'parametric[0]'."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], tolerance=math.nan), ValueError,
     "Argument 'tolerance' must be a finite number."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], tolerance=-1), ValueError, "Argument 'tolerance' cannot be negative."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], spacing=math.inf), ValueError,
     "Argument 'spacing' must be a finite number."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], min_gap=math.nan), ValueError,
     "Argument 'min_gap' must be a finite number."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], index=[1.45, 1.5]), TypeError,
     "A straight index must be a number or a pair of numbers (x, y)."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], census_index=(1, "a")), TypeError,
     "A straight index must be a number or a pair of numbers (x, y)."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], index=(1.0, math.nan)), ValueError,
     "Argument 'straight_index' must hold positive finite numbers."),
    (lambda kit, r: match(kit, r, [300.0, 300.0], obstacles=Rectangle((0, 0), (1, 1))), TypeError, None),
    (lambda kit, r: zx._match_geometry(r, [300.0, 300.0], [5, 5], [0, 0], None, Rectangle((0, 0), (1, 1)),
                                       kit.measure, kit.connector, kit.rebuild, kit.notify, TOL, 1.0, 5.0, 0, 1.0,
                                       0.0), TypeError, "'obstacles' must be a sequence."),
    (lambda kit, r: zx._match_geometry(r, [300.0, 300.0], [5, 5], [0, 0], None, "abc", kit.measure, kit.connector,
                                       kit.rebuild, kit.notify, TOL, 1.0, 5.0, 0, 1.0, 0.0), TypeError, None),
    (lambda kit, r: match(kit, r, [300.0, 300.0], obstacles=[5]), TypeError, None),
    (lambda kit, r: zx._match_geometry(r, [300.0, 300.0], [5, 5], [0, 0], None, [], None, kit.connector,
                                       kit.rebuild, kit.notify, TOL, 1.0, 5.0, 0, 1.0, 0.0), TypeError,
     "Argument 'measure' must be callable."),
]


@pytest.mark.parametrize("call, error, message", BAD)
def test_bad_arguments(call, error, message):
    kit = Kit()
    routes = bus(kit, 2)
    before = [snapshot(kit, r) for r in routes]
    with pytest.raises(error, match=None if message is None else exact(message)):
        call(kit, routes)
    assert [snapshot(kit, r) for r in routes] == before


def test_small_deficits_get_bumps():
    kit = Kit()
    routes = bus(kit, 2)
    result = match(kit, routes, [305.0, 308.5])
    assert result["handled"], result["notes"]
    for route, target in zip(routes, [305.0, 308.5]):
        assert abs(kit.measure(route) - target) <= TOL
        (stub,) = [r.component for r in route.references if r.component.name.startswith("stub")]
        (path,) = stub.structures[(1, 0)]
        spine = [tuple(map(float, p)) for p in path.spine()]
        # A bump (its sloped sides made manhattan by this rebuild), its top
        # within 2R - 0.2 of the leg.
        assert max(abs(y - spine[0][1]) for _, y in spine) <= 2 * kit.radius - 0.2 + 1e-9
    assert_clear(routes, gap=0.5)


def test_a_straight_index_as_a_number_and_nested_obstacles():
    kit = Kit()
    routes = bus(kit, 2)
    before = [snapshot(kit, r) for r in routes]
    # Nested obstacles give polygons but no boxes. With index 2 the second
    # route seems to need only 10 µm of geometry: a bump, which cannot add
    # the 20 µm that the measure wants. The group is refused and restored.
    result = match(kit, routes, [340.0, 320.0], index=2.0, obstacles=[[Rectangle((0, 200), (1, 201))]])
    assert result["handled"] is False
    assert result["notes"].endswith("r1: unmatched; REVERTED (group incomplete)")
    assert [snapshot(kit, r) for r in routes] == before
    assert zx._match_geometry.__doc__ == "Internal use."


def test_manhattan_rebuild_of_trombone_waypoints():
    corners = [(0.0, 0.0), (42.5, 0.0), (42.5, 20.0), (57.5, 20.0), (57.5, 0.0), (100.0, 0.0)]
    waypoints = [((a[0] + b[0]) / 2, (a[1] + b[1]) / 2) for a, b in zip(corners, corners[1:])
                 if math.dist(a, b) >= 10]
    assert manhattan(corners[0], waypoints, corners[-1]) == corners


def u_route(kit, index, x=0.0):
    """A parametric U too short for a meander: sides of 18, a bottom of 20."""
    return kit.make_parametric(index, kit.route([(x, 0), (x, 18), (x + 20, 18), (x + 20, 0)]))


def test_parametric_routes_without_a_straight_are_shifted():
    kit = Kit()
    u = u_route(kit, 0)
    start = kit.measure(u)
    result = match(kit, [u], [start + 10], parametric=[1])
    assert result["handled"] and result["notes"] == "r0: u-shift" and result["changed"] == [True]
    assert abs(kit.measure(u) - (start + 10)) <= TOL
    # The bottom moved up by 5: each side grew by the half of the deficit.
    (piece,) = [r.component for r in u.references]
    (path,) = piece.structures[(1, 0)]
    assert max(float(p[1]) for p in path.spine()) == pytest.approx(23.0)
    assert {n: tuple(p.center) for n, p in u.ports.items()} == {"P0": (0.0, 0.0), "P1": (20.0, 0.0)}


def test_a_blocked_shift_restores_the_route():
    kit = Kit()
    u = u_route(kit, 0)
    before = snapshot(kit, u)
    # An obstacle just above the bottom: no room to push it out.
    result = match(kit, [u], [kit.measure(u) + 10], parametric=[1], obstacles=[Rectangle((0, 24), (20, 30))])
    assert result["handled"] is False and result["notes"] == "r0: unmatched; REVERTED (group incomplete)"
    assert kit.calls["rebuild"] == 0
    assert snapshot(kit, u) == before
    # A shift that cannot reach its target (the measure ignores the change)
    # is restored through the caller.
    kit = Kit()
    u = u_route(kit, 0)
    before = snapshot(kit, u)
    frozen = kit.measure(u)
    result = zx._match_geometry([u], [frozen + 10], [5], [1], None, [], lambda c: frozen, kit.connector, kit.rebuild,
                                kit.notify, TOL, 1.0, 5.0, 0, 1.0, 0.0)
    assert result["handled"] is False and kit.calls["rebuild"] == 10 and kit.calls["notify"] >= 1
    assert snapshot(kit, u) == before


def test_a_shift_next_to_another_route_is_refused():
    kit = Kit()
    u = u_route(kit, 0)
    # A route whose straight crosses the swept area above the U.
    other = kit.route([(-50, 25), (100, 25)])
    result = match(kit, [u, other], [kit.measure(u) + 10, kit.measure(other)], parametric=[1, 0])
    assert result["handled"] is False and "r0: unmatched" in result["notes"]
    assert kit.calls["rebuild"] == 0


def test_a_bundle_routed_by_gdsfactory_is_matched():
    gf = pytest.importorskip("gdsfactory")
    gf.gpdk.PDK.activate()
    c = gf.Component()
    n, pitch, radius = 32, 5, 10
    layer = c.kcl.layer(1, 0)
    # A fan from a column of ports to a row: the inner routes are shorter.
    starts = [gf.Port(f"a{i}", center=(0, i * pitch), width=0.5, orientation=0, layer=layer) for i in range(n)]
    ends = [gf.Port(f"b{i}", center=(1000 + (n - 1 - i) * pitch, 400), width=0.5, orientation=270, layer=layer)
            for i in range(n)]
    bundle = gf.routing.route_bundle(c, starts, ends, cross_section="strip", separation=pitch, radius=radius)
    kit = Kit(radius=radius)
    # Its unmatched backbones (in nm) as our routes.
    routes = [kit.route([(p.x * 1e-3, p.y * 1e-3) for p in route.backbone]) for route in bundle]
    lengths = [kit.measure(r) for r in routes]
    assert max(lengths) - min(lengths) == pytest.approx(310)
    # Every route lengthened by at least 25 µm: trombones throughout.
    targets = [max(lengths) + 25] * n
    result = match(kit, routes, targets, radius=[radius] * n)
    assert result["handled"], result["notes"]
    assert max(abs(kit.measure(r) - t) for r, t in zip(routes, targets)) <= 0.001
    assert_clear(routes, gap=pitch - 0.5 - 1e-3)
    assert kit.calls["rebuild"] <= 6 * n


@pytest.mark.parametrize("window, fits", [(45, True), (50, False), (59, True)])
def test_cluster_footprint_against_its_window(window, fits):
    # Radius 10, pitch 5, two members needing 100 µm: the half footprint of
    # one finger is 17.5; a window under 49 µm keeps a margin of 2, a longer
    # one a margin of 12.
    kit = Kit(radius=10)
    routes = [kit.route([(0, 0), (window, 0)]), kit.route([(0, 20), (window, 20)])]
    result = match(kit, routes, [window + 100.0] * 2, radius=[10, 10])
    assert (kit.calls["connector"] > 0) == fits
    if not fits:
        assert result["notes"] == "r0: unmatched; r1: unmatched; REVERTED (group incomplete)"
    else:
        assert result["notes"].startswith("cluster[2] axis0 ")
