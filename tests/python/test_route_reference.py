"""Routes checked against references outside the router: the exact cost of
an L route in a free field, an exact Dijkstra over (cell, direction) states
with the router's moves and costs that brackets the router's cost among
obstacles, and gdsfactory's route_single for the legs of _route."""

import heapq
import math
import warnings

import pytest

import zelphane.extension as zx
from zelphane.extension import Component, Path, Port, PortSpec, Rectangle, Reference

SPEC = PortSpec("Strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
WIDTH = 0.5
OFFSET = 1.0
BEND_COST = 10.0
STEPS = ((1, 0), (0, 1), (-1, 0), (0, -1))


def two_port(name, path, end, end_direction):
    c = Component(name)
    c.add((1, 0), path)
    c.add_port(Port((0, 0), 0, SPEC), "P0")
    c.add_port(Port(end, end_direction, SPEC), "P1")
    return c


def straight(endpoint, port_spec):
    length = math.hypot(*endpoint)
    return two_port("straight", Path((0, 0), WIDTH).segment((length, 0)), (length, 0), 180)


def s_bend(length, offset, port_spec):
    return two_port("s_bend", Path((0, 0), WIDTH).s_bend((length, offset)), (length, offset), 180)


def terminal(name, port_direction):
    # Geometry off the collision layer: only the explicit obstacles block.
    c = Component(name)
    c.add((2, 0), Rectangle(center=(0, 0), size=(1, 1)))
    c.add_port(Port((0, 0), port_direction, SPEC), "p")
    return c


def route_auto(source, source_direction, target, target_direction, radius, grid, obstacles=()):
    """One net from a port at `source` to one at `target` (directions are the
    ports' input directions); the router's report of the net."""
    bend = two_port("bend", Path((0, 0), WIDTH).turn(90, radius), (radius, radius), 270)
    top = Component("top")
    ra = Reference(terminal("a", source_direction), source)
    rb = Reference(terminal("b", target_direction), target)
    top.add(ra, rb)
    blocks = [Rectangle(corner1=lo, corner2=hi) for lo, hi in obstacles]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        report = zx._route_auto(
            top, [((ra, "p", 0), (rb, "p", 0))], bend, None, None, straight, {}, s_bend, {}, SPEC, blocks, -1,
            True, radius, grid, 1000000, 1.0, BEND_COST, 5.0, 20.0, 0.0, 0, 0.0, [(1, 0)], OFFSET, None, -1.0, 3,
            0.5, False, True, False, None)
    (result,) = report["routes"]
    return result


# ---------------------------------------------------------------------------
# Free field


@pytest.mark.parametrize("x, y, radius, grid", [(100, 60, 5, 1.0), (100, 60, 5, 2.5), (37, 81, 5, 1.0),
                                                (200, 150, 10, 5.0), (64, 48, 8, 2.0)])
def test_l_route_cost_in_free_field(x, y, radius, grid):
    # East from the origin, north into the target: the straight cells of
    # both arms less the bend's reach, plus one bend.
    result = route_auto((0, 0), 180, (x, y), 90, radius, grid)
    assert result["success"]
    assert result["total_cost"] == pytest.approx((x + y - 2 * radius) / grid + BEND_COST, abs=1e-9)


# ---------------------------------------------------------------------------
# Among obstacles: an exact search of two footprint models


def dijkstra(source, target, reach, free):
    """Least cost from state `source` to state `target` over (cell,
    direction) states: a straight step of one cell costs 1, a quarter bend
    moves `reach` cells along and across for BEND_COST. `free(a, b, d, e)`
    says whether the move from cell a heading d to cell b heading e is
    allowed."""
    best = {source: 0.0}
    heap = [(0.0, source)]
    while heap:
        g, state = heapq.heappop(heap)
        if state == target:
            return g
        if g > best[state]:
            continue
        x, y, d = state
        dx, dy = STEPS[d]
        moves = [((x + dx, y + dy, d), 1.0)]
        for turn in (1, 3):
            e = (d + turn) % 4
            ex, ey = STEPS[e]
            moves.append(((x + (dx + ex) * reach, y + (dy + ey) * reach, e), BEND_COST))
        for nxt, cost in moves:
            if abs(nxt[0]) > 400 or abs(nxt[1]) > 400 or not free((x, y), nxt[:2], d, nxt[2]):
                continue
            if g + cost < best.get(nxt, math.inf):
                best[nxt] = g + cost
                heapq.heappush(heap, (g + cost, nxt))
    return math.inf


def inside(point, box, grow):
    (x0, y0), (x1, y1) = box
    return x0 - grow < point[0] < x1 + grow and y0 - grow < point[1] < y1 + grow


def optimistic(boxes, grid, reach):
    """Allows every move the router can make: only the centre line of the
    move (sampled along the arc of a bend) must keep out of the obstacles
    shrunk by a cell."""
    def free(a, b, d, e):
        if d == e:
            points = [b]
        else:
            # Arc from a to b about the corner's opposite point.
            dx, dy = STEPS[d]
            ex, ey = STEPS[e]
            cx, cy = a[0] + ex * reach, a[1] + ey * reach
            points = []
            for i in range(9):
                t = i / 8 * math.pi / 2
                points.append((cx - ex * reach * math.cos(t) + dx * reach * math.sin(t),
                               cy - ey * reach * math.cos(t) + dy * reach * math.sin(t)))
        return not any(inside((px * grid, py * grid), box, -grid) for px, py in points for box in boxes)
    return free


def conservative(boxes, grid, reach, limit):
    """Allows only moves the router surely allows: the move's whole box,
    grown by the clearance, half the width and one and a half cells, keeps
    out of the obstacles, and within `limit` (inside the router's bounds)."""
    grow = OFFSET + WIDTH / 2 + 1.5 * grid

    def free(a, b, d, e):
        lo = (min(a[0], b[0]) * grid, min(a[1], b[1]) * grid)
        hi = (max(a[0], b[0]) * grid, max(a[1], b[1]) * grid)
        if not (inside(lo, limit, 0) and inside(hi, limit, 0)):
            return False
        for (x0, y0), (x1, y1) in boxes:
            if lo[0] < x1 + grow and hi[0] > x0 - grow and lo[1] < y1 + grow and hi[1] > y0 - grow:
                return False
        return True
    return free


@pytest.mark.parametrize("obstacles, target", [
    # A wall across the way: round it above or below.
    ([((15, -12), (25, 20))], (40, 8)),
    # Two staggered walls: a slalom.
    ([((10, -20), (14, 6)), ((26, 2), (30, 30))], (40, 0)),
    # A block before the source and a channel into the target: out round the
    # block and back onto the axis before the channel.
    ([((12, -10), (16, 10)), ((32, -16), (56, -8)), ((32, 8), (56, 16))], (48, 0)),
])
def test_cost_between_footprint_models(obstacles, target):
    grid, radius = 1.0, 4.0
    reach = round(radius / grid)
    # Both ports face the route travelling east: out of the source, into the
    # target.
    result = route_auto((0, 0), 180, target, 0, radius, grid, obstacles)
    assert result["success"]
    source_state = (0, 0, 0)
    target_state = (round(target[0] / grid), round(target[1] / grid), 0)
    low = dijkstra(source_state, target_state, reach, optimistic(obstacles, grid, reach))
    high = dijkstra(source_state, target_state, reach,
                    conservative(obstacles, grid, reach, ((-20, -40), (target[0] + 20, 50))))
    assert low <= result["total_cost"] + 1e-9
    assert result["total_cost"] <= high + 1e-9
    assert high < math.inf


# ---------------------------------------------------------------------------
# _route against gdsfactory's route_single


class Sections:
    """Section factories with real geometry that log the pieces they make."""

    def __init__(self, radius):
        self.radius = radius

    def straight(self, length):
        return two_port(f"straight {length}", Path((0, 0), WIDTH).segment((length, 0)), (length, 0), 180)

    def bend(self, angle):
        r, t = self.radius, math.radians(angle)
        end = (r * math.sin(abs(t)), math.copysign(r * (1 - math.cos(t)), angle))
        return two_port(f"bend {angle}", Path((0, 0), WIDTH).turn(angle, r), end, angle + 180)

    def s_bend(self, length, offset):
        return two_port(f"s_bend {length} {offset}", Path((0, 0), WIDTH).s_bend((length, offset)), (length, offset),
                        180)


def our_route(end, arrive, radius):
    route = Component("route")
    route.add_port(Port((0, 0), 0, SPEC), "P0")
    route.add_port(Port(end, arrive + 180, SPEC), "P1")
    sections = Sections(radius)
    zx._route(route, radius, [], sections.straight, {}, sections.bend, {}, sections.s_bend, {})
    # The pieces in the order of travel, port to port from the start.
    def key(port):
        return tuple(round(float(v), 4) for v in port.center)

    ends = []
    for ref in route.references:
        (a,), (b,) = ref.get_ports("P0"), ref.get_ports("P1")
        ends.append((key(a), key(b), ref.component.name.split()))
    pieces, at = [], key(route.ports["P0"])
    while ends:
        i = next(i for i, (a, b, _) in enumerate(ends) if at in (a, b))
        a, b, (kind, *values) = ends.pop(i)
        at = b if at == a else a
        pieces.append((kind, float(values[0])) if kind == "straight" else (kind,))
    return pieces, zx._route_length(route, (1, 0), None)


def peer_route(gf, end, arrive, radius):
    c = gf.Component()
    c.add_port("a", center=(0, 0), width=WIDTH, orientation=0, layer=(1, 0))
    c.add_port("b", center=end, width=WIDTH, orientation=(arrive + 180) % 360, layer=(1, 0))
    bend = gf.components.bend_circular(radius=radius, cross_section="strip")
    route = gf.routing.route_single(c, c.ports["a"], c.ports["b"], cross_section="strip", bend=bend, radius=radius)
    pieces = []
    for instance in route.instances:
        settings = instance.cell.settings
        pieces.append(("straight", float(settings["length"])) if "length" in settings and "angle" not in settings
                      else ("bend",))
    # Lengths in database units of 1 nm.
    return pieces, route.length / 1000


@pytest.fixture(scope="module")
def gf():
    gdsfactory = pytest.importorskip("gdsfactory")
    gdsfactory.gpdk.PDK.activate()
    return gdsfactory


@pytest.mark.parametrize("end, arrive, radius", [
    # L legs.
    ((50, 30), 90, 5), ((80, -45), 270, 10),
    # U legs.
    ((30, 60), 180, 10), ((-20, -50), 180, 5), ((50, 40), 180, 10),
    # Offsets wider than two radii: the S-shaped leg of two bends.
    ((60, 40), 0, 10), ((40, -35), 0, 10),
])
def test_route_matches_gdsfactory(gf, end, arrive, radius):
    ours, our_length = our_route(end, arrive, radius)
    peers, peer_length = peer_route(gf, end, arrive, radius)
    assert [p[0] for p in ours] == [p[0] for p in peers]
    for a, b in zip(ours, peers):
        if a[0] == "straight":
            assert a[1] == pytest.approx(b[1], abs=1e-3)
    assert our_length == pytest.approx(peer_length, abs=0.01)
