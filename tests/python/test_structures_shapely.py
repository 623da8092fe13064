"""Planar structures checked against shapely on random shapes."""

import math

import numpy
import pytest

shapely = pytest.importorskip("shapely")
from shapely import affinity, geometry, ops  # noqa: E402

from zelphane.extension import Circle, Polygon, Rectangle  # noqa: E402

GRID = 1e-3


def star(rng, center, radius, count):
    """Random star-shaped contour on the 0.001 grid (vertices strictly ordered by angle)."""
    angles = numpy.sort(rng.choice(numpy.linspace(0, 2 * math.pi, 720, endpoint=False), count, replace=False))
    radii = radius * rng.uniform(0.3, 1.0, count)
    points = numpy.column_stack((center[0] + radii * numpy.cos(angles), center[1] + radii * numpy.sin(angles)))
    return numpy.round(points / GRID) * GRID


def shapely_of(polygon):
    return geometry.Polygon(polygon.vertices, [h for h in polygon.holes])


def random_case(seed, offset=0.0):
    rng = numpy.random.default_rng(seed)
    outer = star(rng, (offset, offset), 100, int(rng.integers(3, 40)))
    holes = [star(rng, rng.uniform(-60, 60, 2) + offset, rng.uniform(2, 30), int(rng.integers(3, 12)))
             for _ in range(int(rng.integers(0, 5)))]
    # Grid rounding can fold a thin spike of a star onto itself; keep simple contours only.
    holes = [h for h in holes if geometry.Polygon(h).is_valid]
    assert geometry.Polygon(outer).is_valid
    return outer, holes


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("offset", [0.0, 123456.789])
def test_random_polygons_with_holes(seed, offset):
    outer, holes = random_case(seed, offset)
    expected = geometry.Polygon(outer)
    if holes:
        expected = expected.difference(ops.unary_union([geometry.Polygon(h) for h in holes]))
    expected = shapely.set_precision(expected, GRID)
    pieces = [g for g in getattr(expected, "geoms", [expected]) if not g.is_empty]
    if len(pieces) != 1:
        with pytest.raises(RuntimeError, match="Created polygon is invalid."):
            Polygon(outer, holes)
        return
    p = Polygon(outer, holes)
    assert p.area() == pytest.approx(expected.area, rel=1e-9, abs=1e-6)
    low, high = p.bounds()
    assert numpy.concatenate((low, high)) == pytest.approx(expected.bounds, abs=1e-9)
    assert p.perimeter() == pytest.approx(expected.length, abs=1e-5 * (1 + len(p.holes)))
    mine = shapely_of(p)
    assert mine.is_valid and mine.symmetric_difference(expected).area < 1e-6


@pytest.mark.parametrize("seed", range(10))
def test_area_matches_contour_shoelace_exactly(seed):
    rng = numpy.random.default_rng(100 + seed)
    outer = star(rng, (0, 0), 1e6, 25)
    p = Polygon(outer)
    # Exact integer shoelace in database units.
    v = [(int(round(x * 1e5)), int(round(y * 1e5))) for x, y in p.vertices]
    twice = sum(v[i][0] * v[(i + 1) % len(v)][1] - v[(i + 1) % len(v)][0] * v[i][1] for i in range(len(v)))
    assert twice > 0
    assert p.area() == float(twice) / 2 / 1e10 or p.area() == twice / 2e10


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize(
    "operation, reference",
    [
        (lambda p: p.rotate(90), lambda g: affinity.rotate(g, 90, origin=(0, 0))),
        (lambda p: p.rotate(-270, (3, 4)), lambda g: affinity.rotate(g, 90, origin=(3, 4))),
        (lambda p: p.translate((1.5, -2.25)), lambda g: affinity.translate(g, 1.5, -2.25)),
        (lambda p: p.mirror((0, 1)), lambda g: affinity.scale(g, -1, 1, origin=(0, 0))),
        (lambda p: p.scale(2), lambda g: affinity.scale(g, 2, 2, origin=(0, 0))),
    ],
)
def test_exact_transforms_match_shapely(seed, operation, reference):
    # Some random cases have holes that split the shape (refused); take the next seed.
    for attempt in range(200 + 10 * seed, 210 + 10 * seed):
        try:
            p = Polygon(*random_case(attempt))
            break
        except RuntimeError:
            continue
    expected = reference(shapely_of(p))
    operation(p)
    mine = shapely_of(p)
    assert p.area() == pytest.approx(expected.area, rel=1e-12)
    assert mine.symmetric_difference(expected).area < 1e-9
    assert numpy.concatenate(p.bounds()) == pytest.approx(expected.bounds, abs=1e-9)


@pytest.mark.parametrize("rotation", [0, 90, 180, 270, 30, 45])
@pytest.mark.parametrize("seed", range(5))
def test_rectangles_match_shapely(seed, rotation):
    rng = numpy.random.default_rng(300 + seed)
    center = numpy.round(rng.uniform(-50, 50, 2), 3)
    # Even numbers of grid steps keep the unrotated corners on the grid.
    size = numpy.round(rng.uniform(0.1, 20, 2) / (2 * GRID)) * 2 * GRID
    r = Rectangle(center=center, size=size, rotation=rotation)
    box = geometry.box(*(center - size / 2), *(center + size / 2))
    expected = affinity.rotate(box, rotation, origin=tuple(center))
    tolerance = 1e-9 if rotation % 90 == 0 else 2e-3
    assert r.area() == pytest.approx(expected.area, abs=tolerance * 40)
    assert numpy.concatenate(r.bounds()) == pytest.approx(expected.bounds, abs=tolerance)
    assert shapely_of(r.to_polygon()).symmetric_difference(expected).area < tolerance * 40


@pytest.mark.parametrize("seed", range(5))
def test_circles_match_shapely(seed):
    rng = numpy.random.default_rng(400 + seed)
    center = numpy.round(rng.uniform(-50, 50, 2), 3)
    radius = float(numpy.round(rng.uniform(5, 20), 3))
    inner = float(numpy.round(radius * rng.uniform(0.1, 0.8), 3))
    c = Circle(radius, center, inner_radius=inner)
    expected = geometry.Point(center).buffer(radius, 512).difference(geometry.Point(center).buffer(inner, 512))
    assert c.area() == pytest.approx(expected.area, rel=1e-3)
    assert numpy.concatenate(c.bounds()) == pytest.approx(expected.bounds, abs=2e-3)
    polygon = shapely_of(c.to_polygon())
    # Chords stay within the configured tolerance (0.005) of the arcs.
    assert polygon.symmetric_difference(expected).area < 5e-3 * expected.length
