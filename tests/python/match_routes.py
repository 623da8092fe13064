"""Route fixtures for the geometry matcher tests: routes built of straight and bend
pieces with ports "P0" and "P1", the test's own exact length measure, the
connector and the rebuild (a manhattan polyline through the waypoints)."""
import itertools
import math

import zelphane.extension as zx
from zelphane.extension import Component, Path, Port, PortSpec

SPEC = PortSpec("Strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
LAYER = (1, 0)
WIDTH = 0.5


class Kit:
    """Builds pieces and routes and knows the length of every piece it made."""

    def __init__(self, radius=5.0, piecewise_stubs=False):
        self.radius = radius
        # Stubs rebuilt as parametric routes of straight and bend pieces, so
        # that their bends are counted.
        self.piecewise_stubs = piecewise_stubs
        self.lengths = {}
        self.names = itertools.count()
        self.calls = {"measure": 0, "connector": 0, "rebuild": 0, "notify": 0}
        # Parametric routes by index, with the pieces they began with.
        self.parametric = {}

    def _piece(self, kind, points, length, start_direction, end_direction):
        c = Component(f"{kind}{next(self.names)}")
        c.add(LAYER, self.path(points))
        c.add_port(Port(points[0], start_direction, SPEC), "P0")
        c.add_port(Port(points[-1], end_direction, SPEC), "P1")
        self.lengths[c.name] = length
        return c

    @staticmethod
    def path(points):
        path = Path(points[0], WIDTH)
        for p in points[1:]:
            path.segment(p)
        return path

    def pieces(self, corners):
        """Straights between bends of the kit's radius at every inner corner."""
        r = self.radius
        bends = []
        ends = [corners[0]]
        for a, b, c in zip(corners, corners[1:], corners[2:]):
            u = unit(a, b)
            v = unit(b, c)
            enter = (b[0] - u[0] * r, b[1] - u[1] * r)
            leave = (b[0] + v[0] * r, b[1] + v[1] * r)
            ends.append(enter)
            bends.append((enter, b, leave))
            ends.append(leave)
        ends.append(corners[-1])
        pieces = []
        for s, e in zip(ends[::2], ends[1::2]):
            if math.dist(s, e) > 1e-9:
                pieces.append(self._piece("straight", [s, e], math.dist(s, e), direction(s, e), direction(e, s)))
        for enter, corner, leave in bends:
            # Drawn as the corner; its length is the quarter circle's.
            pieces.append(self._piece("bend", [enter, corner, leave], math.pi / 2 * r, direction(enter, corner),
                                      direction(leave, corner)))
        return pieces

    def route(self, corners):
        """A route along a manhattan polyline, ports "P0" and "P1" at its ends."""
        route = Component(f"route{next(self.names)}")
        for piece in self.pieces(corners):
            route.add_reference(piece)
        route.add_port(Port(corners[0], direction(corners[0], corners[1]), SPEC), "P0")
        route.add_port(Port(corners[-1], direction(corners[-1], corners[-2]), SPEC), "P1")
        return route

    # --- the callables of _match_geometry

    def measure(self, component):
        self.calls["measure"] += 1
        if component.name in self.lengths:
            return self.lengths[component.name]
        return sum(self.measure(reference.component) for reference in component.references)

    def connector(self, start, end, radius):
        self.calls["connector"] += 1
        s, e = tuple(start.center), tuple(end.center)
        return self._piece("stub", [s, e], math.dist(s, e), start.input_direction, end.input_direction)

    def make_parametric(self, index, route):
        self.parametric[index] = (route, list(route.references))
        return route

    def rebuild(self, component, waypoints):
        """Stubs are redrawn; a parametric route gets one piece along the new polyline."""
        self.calls["rebuild"] += 1
        start = component.ports["P0"]
        end = tuple(component.ports["P1"].center)
        horizontal = abs(math.cos(math.radians(start.input_direction))) >= 0.5
        corners = manhattan(tuple(start.center), [tuple(p) for p in waypoints], end, horizontal)
        length = polyline_length(corners) + (len(corners) - 2) * (math.pi / 2 - 2) * self.radius
        if self.piecewise_stubs and component.name.startswith("stub"):
            component.remove(*component.references)
            component.remove(*component.structures.get(LAYER, []))
            for piece in self.pieces(corners):
                component.add_reference(piece)
            component.parametric_function = "kit_route"
            self.lengths.pop(component.name, None)
        elif component.references:
            component.remove(*component.references)
            piece = Component(f"rebuilt{next(self.names)}")
            piece.add(LAYER, self.path(corners))
            piece.add_port(Port(corners[0], start.input_direction, SPEC), "P0")
            piece.add_port(Port(corners[-1], component.ports["P1"].input_direction, SPEC), "P1")
            self.lengths[piece.name] = length
            component.add_reference(piece)
        else:
            component.remove(*component.structures.get(LAYER, []))
            component.add(LAYER, self.path(corners))
            self.lengths[component.name] = length
        return True

    def notify(self, index):
        """Restores a parametric route to the pieces it began with."""
        self.calls["notify"] += 1
        route, pieces = self.parametric[index]
        route.remove(*route.references)
        for reference in pieces:
            route.add_reference(reference)
        return True


def unit(a, b):
    d = math.dist(a, b)
    return ((b[0] - a[0]) / d, (b[1] - a[1]) / d)


def direction(a, b):
    """Input direction of a port at a for a piece running towards b."""
    return math.degrees(math.atan2(b[1] - a[1], b[0] - a[0])) % 360


def polyline_length(points):
    return sum(math.dist(a, b) for a, b in zip(points, points[1:]))


def manhattan(start, waypoints, end, horizontal=None):
    """A manhattan polyline from start through the waypoints to end, leaving
    start horizontally or not (by default along the straight from start to
    end): from each point it runs on along its own segment's axis and turns
    once towards the next point."""
    if horizontal is None:
        horizontal = abs(end[0] - start[0]) >= abs(end[1] - start[1])
    corners = [start]
    a = start
    for b in list(waypoints) + [end]:
        if horizontal:
            if abs(b[1] - a[1]) > 1e-9:
                corners.append((b[0], a[1]))
                horizontal = False
        else:
            if abs(b[0] - a[0]) > 1e-9:
                corners.append((a[0], b[1]))
                horizontal = True
        corners.append(b)
        a = b
    cleaned = [corners[0]]
    for p in corners[1:]:
        if math.dist(p, cleaned[-1]) > 1e-9:
            cleaned.append(p)
    # Drop the points that lie on a straight line between their neighbours.
    kept = [cleaned[0]]
    for p, q in zip(cleaned[1:], cleaned[2:]):
        o = kept[-1]
        if abs((p[0] - o[0]) * (q[1] - o[1]) - (p[1] - o[1]) * (q[0] - o[0])) > 1e-12:
            kept.append(p)
    kept.append(cleaned[-1])
    return kept
