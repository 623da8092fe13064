import math
import random
import re

import numpy
import pytest
import shapely
from shapely import geometry as sg

import zelphane.extension as zx
from zelphane.extension import Circle, Polygon, Rectangle


def exact(message):
    return "^" + re.escape(message) + "$"


def rect(cx, cy, w, h):
    return Polygon([(cx - w / 2, cy - h / 2), (cx + w / 2, cy - h / 2), (cx + w / 2, cy + h / 2), (cx - w / 2, cy + h / 2)])


def circle_points(r, n=128):
    return [(r * math.cos(2 * math.pi * i / n), r * math.sin(2 * math.pi * i / n)) for i in range(n)]


def to_shapely(polygons):
    return shapely.union_all([sg.Polygon(p.vertices, p.holes) for p in polygons])


def area(polygons):
    return sum(abs(p.area()) for p in polygons)


RING = Polygon(circle_points(5), holes=[circle_points(3)])
BARS = [rect(0, 0, 11, 2), rect(0, 0, 2, 11)]


@pytest.mark.parametrize(
    "operation, count, combine",
    [
        ("+", 1, lambda a, b: a.union(b)),
        ("*", None, lambda a, b: a.intersection(b)),
        ("-", 4, lambda a, b: a.difference(b)),
        ("^", None, lambda a, b: a.symmetric_difference(b)),
    ],
)
def test_boolean_matches_shapely(operation, count, combine):
    result = zx.boolean(RING, BARS, operation)
    assert all(isinstance(p, Polygon) for p in result)
    if count is not None:
        assert len(result) == count
    expected = combine(to_shapely([RING]), to_shapely(BARS)).area
    # Crossing points are snapped to the grid, shapely keeps them exact.
    assert area(result) == pytest.approx(expected, rel=1e-4)


def waveguide_bundle(count=60, pitch=3.0):
    outlines = []
    for k in range(count):
        path = zx.Path((0, pitch * k), 0.5)
        path.segment((10, 0), relative=True).turn(90, 1).turn(-90, 1).segment((10, 0), relative=True)
        path.turn(-90, 1).turn(90, 1).segment((10, 0), relative=True)
        outlines.append(path.to_polygon())
    return outlines


@pytest.mark.parametrize(
    "operation, combine", [("*", lambda a, b: a.intersection(b)), ("-", lambda a, b: a.difference(b))]
)
def test_mask_crossing_a_bundle_matches_shapely(operation, combine):
    # Every waveguide is cut by the zigzag edges (enough vertices for the
    # waveguides to be combined with the mask apart): pieces and area as shapely's.
    bundle = waveguide_bundle()
    top = 3.0 * len(bundle) + 2
    left = [(5 + 2 * (j % 2), top * j / 30 - 1) for j in range(31)]
    right = [(28 + 2 * (j % 2), top * j / 30 - 1) for j in reversed(range(31))]
    mask = Polygon(left + right)
    result = zx.boolean(bundle, mask, operation)
    expected = combine(to_shapely(bundle), to_shapely([mask]))
    assert len(result) == len(expected.geoms)
    assert area(result) == pytest.approx(expected.area, rel=1e-4)


def test_booleans_in_threads_match_one_at_a_time():
    # Scattered groups large enough to be combined apart and in parallel, from
    # several Python threads at once.
    from concurrent.futures import ThreadPoolExecutor

    a = [Rectangle((3 * i, 3 * j), (3 * i + 2, 3 * j + 2)) for i in range(40) for j in range(40)]
    b = [Circle(1, (3 * i + 2, 3 * j + 2)) for i in range(0, 40, 2) for j in range(0, 40, 3)]
    expected = {op: [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in zx.boolean(a, b, op)]
                for op in "+*-^"}
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda op: (op, zx.boolean(a, b, op)), "+*-^" * 3))
    for op, polygons in results:
        assert [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in polygons] == expected[op]


def test_boolean_operands():
    a, b = rect(0, 0, 2, 2), rect(1, 0, 2, 2)
    assert area(zx.boolean(a, b, "+")) == pytest.approx(6)
    assert area(zx.boolean([a], (b,), "*")) == pytest.approx(2)
    assert area(zx.boolean([[a], []], [b], "-")) == pytest.approx(2)
    assert zx.boolean([], [], "+") == []
    assert zx.boolean(a, [], "*") == []
    # Touching only along an edge: nothing in common.
    assert zx.boolean(rect(0, 0, 2, 2), rect(2, 0, 2, 2), "*") == []


@pytest.mark.parametrize("operation", ["**", "", "x", "+-"])
def test_boolean_operation_error_comes_first(operation):
    with pytest.raises(ValueError, match=exact("Argument 'operation' must be one of '+', '*', '-', or '^'.")):
        zx.boolean(None, 5, operation)


@pytest.mark.parametrize(
    "function, args",
    [
        (zx.boolean, (5, [], "+")),
        (zx.intersects, ([], 5)),
        (zx.offset, ("abc", 1)),
        (zx.heal, ([rect(0, 0, 1, 1), 3], 1)),
        (zx.envelope, (1.5,)),
    ],
)
def test_operand_type_errors(function, args):
    name = "operand2" if function is zx.intersects else ("operand1" if function is zx.boolean else "operand")
    message = f"'{name}' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."
    with pytest.raises(TypeError, match=exact(message)):
        function(*args)
    with pytest.raises(TypeError, match=exact("'operand1' cannot be 'None'.")):
        zx.boolean(None, [], "+")


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (rect(0, 0, 2, 2), rect(2, 0, 2, 2), True),
        (rect(0, 0, 2, 2), rect(3, 0, 2, 2), False),
        (rect(0, 0, 2, 2), rect(2, 2, 2, 2), True),
        (RING, rect(0, 0, 1, 1), False),
        (RING, rect(0, 0, 6, 1), True),
        ([], RING, False),
        ([rect(10, 10, 1, 1), rect(0, 0, 10, 10)], [RING], True),
    ],
)
def test_intersects(a, b, expected):
    assert zx.intersects(a, b) is expected
    assert zx.intersects(b, a) is expected


def exact_pairs(size=700, count=100):
    """Seeded pairs of crossing quadrilaterals, triangles with a vertex on the other's edge and triangles sharing a
    vertex, in whole steps within +-3 * size."""
    rng = random.Random(11)
    r = lambda: rng.randint(-size, size)
    pairs = []
    for _ in range(count):
        pairs.append(([(r(), r()) for _ in range(4)], [(r(), r()) for _ in range(4)]))
        k = rng.randint(1, 5)
        start, step = (r(), r()), (r() // k, r() // k)
        j = rng.randint(0, k)
        touch = (start[0] + j * step[0], start[1] + j * step[1])
        edge = [start, (start[0] + k * step[0], start[1] + k * step[1]), (r(), r())]
        pairs.append((edge, [touch, (touch[0] + r(), touch[1] + r()), (touch[0] + r(), touch[1] + r())]))
        shared = (r(), r())
        pairs.append(([shared, (r(), r()), (r(), r())], [shared, (r(), r()), (r(), r())]))
    return pairs


# Whole multiples of a power of two are exact both in database units and in shapely's doubles, so touching stays
# touching. The largest step comes near the coordinate limit.
@pytest.mark.parametrize("step", [0.125, 1, 2.0**14, 2.0**28, 2.0**33])
def test_intersects_matches_shapely_at_large_scales(step):
    checked = 0
    for a, b in exact_pairs():
        a = [(x * step, y * step) for x, y in a]
        b = [(x * step, y * step) for x, y in b]
        sa, sb = sg.Polygon(a), sg.Polygon(b)
        if not (sa.is_valid and sb.is_valid) or sa.area == 0 or sb.area == 0:
            continue
        expected = sa.intersects(sb)
        assert zx.intersects(Polygon(a), Polygon(b)) is expected, (a, b)
        assert zx.intersects(Polygon(b), Polygon(a)) is expected, (a, b)
        checked += 1
    assert checked > 150


@pytest.mark.parametrize(
    "a, b, step",
    [
        ([(-562, -239), (-440, -664), (279, -52), (-346, 404)], [(-334, -616), (-287, 192), (-116, 569), (502, -127)], 2.0**28),
        ([(-230, -634), (14, -676), (223, -108), (-78, -198)], [(-312, 645), (-136, 594), (508, 373), (110, -517)], 2.0**31),
    ],
)
def test_intersects_crossing_far_out(a, b, step):
    # Edges cross; no vertex lies inside the other polygon.
    assert sg.Polygon(a).intersects(sg.Polygon(b))
    assert zx.intersects(Polygon([(x * step, y * step) for x, y in a]), Polygon([(x * step, y * step) for x, y in b]))


def signed_area(points):
    x, y = numpy.asarray(points, dtype=float).T
    return 0.5 * float(numpy.dot(x, numpy.roll(y, -1)) - numpy.dot(numpy.roll(x, -1), y))


def assert_oriented(polygons):
    for p in polygons:
        assert len(p.vertices) >= 3 and signed_area(p.vertices) > 0
        for hole in p.holes:
            assert len(hole) >= 3 and signed_area(hole) < 0


def test_boolean_sliver_stays_counter_clockwise():
    result = zx.boolean(Circle(5, sector=(0, 359.9999999)), Circle(5, inner_radius=4.9999), "*")
    assert result
    assert_oriented(result)


# Moving the vertices of a polygon by one grid step leaves slivers about as thin as the grid, whose crossing points
# snapping can turn inside out or flatten. Far out (1e5) the other boolean engine runs.
@pytest.mark.parametrize("far", [0, 1e5])
@pytest.mark.parametrize("operation", ["+", "*", "-", "^"])
def test_boolean_slivers_keep_orientation(far, operation):
    rng = random.Random(5)
    grid = zx.config.grid
    for _ in range(30):
        angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(10))
        a = [(far + round(math.cos(t), 3), round(math.sin(t), 3)) for t in angles]
        b = [(x + grid * rng.choice((-1, 0, 1)), y + grid * rng.choice((-1, 0, 1))) for x, y in a]
        result = zx.boolean(Polygon(a), Polygon(b), operation)
        assert_oriented(result)
        expected = {"+": sg.Polygon(a).union, "*": sg.Polygon(a).intersection}.get(operation)
        if expected:
            assert sum(p.area() for p in result) == pytest.approx(expected(sg.Polygon(b)).area, abs=0.01)


def test_offset():
    square = rect(0, 0, 2, 2)
    assert area(zx.offset([square, rect(1, 0, 2, 2)], 0)) == pytest.approx(6)
    assert area(zx.offset(square, -0.5)) == pytest.approx(1)
    assert zx.offset(square, -1.5) == []
    grown = zx.offset(square, 1)
    assert area(grown) == pytest.approx(16)
    rounded = zx.offset(square, 1, round_joins=True)
    assert area(rounded) == pytest.approx(sg.box(-1, -1, 1, 1).buffer(1, 256).area, rel=2e-3)
    assert len(zx.offset(BARS, 1, round_joins=True)) == 1
    assert len(zx.offset(BARS, -0.5)) == 1
    trimmed = zx.offset(square, 1, trim_x_min=True)
    assert len(trimmed) == 1
    assert numpy.ravel(trimmed[0].bounds()).tolist() == pytest.approx([-1, -2, 2, 2])
    # Trimming needs a positive distance.
    assert area(zx.offset(square, 0, trim_x_min=True)) == pytest.approx(4)
    assert area(zx.offset(square, -0.5, trim_y_max=True)) == pytest.approx(1)


def test_offset_matches_shapely():
    shapes = [RING] + BARS
    for distance in (0.7, -0.4):
        expected = to_shapely(shapes).buffer(distance, join_style="mitre", mitre_limit=5).area
        assert area(zx.offset(shapes, distance)) == pytest.approx(expected, rel=1e-3)


def test_heal():
    # A sliver 0.02 wide on the square and a block 0.2 away from it.
    parts = [rect(0, 0, 10, 10), rect(5.01, 0, 0.02, 4), rect(8, 0, 5.6, 10)]
    assert area(zx.heal(parts, 0)) == pytest.approx(to_shapely(parts).area)
    healed = zx.heal(parts, 1)
    assert len(healed) == 1
    assert area(healed) == pytest.approx(15.8 * 10)


def polygon_data(polygons):
    return [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in polygons]


@pytest.mark.parametrize(
    "shape",
    [Polygon([(0, 0), (10, 0), (5, 8)]), Polygon(circle_points(5, 16), holes=[circle_points(3, 16)])],
)
def test_heal_of_copies(shape):
    # Many equal cells at one spot: the same object again and again, and equal polygons.
    copies = [shape] * 320 + [Polygon(shape.vertices, holes=shape.holes) for _ in range(320)]
    other = rect(12, 4, 3, 3)
    expected = polygon_data(zx.heal([shape, other], 1))
    assert len(expected) == 2
    assert polygon_data(zx.heal(copies + [other], 1)) == expected
    assert polygon_data(zx.heal(copies, 1)) == polygon_data(zx.heal(shape, 1))


def test_envelope():
    with pytest.raises(ValueError, match=exact("The envelope 'offset' cannot be negative.")):
        zx.envelope(RING, -1)
    with pytest.raises(RuntimeError, match=exact("No valid operands found.")):
        zx.envelope([])
    hull = zx.envelope(BARS)
    assert isinstance(hull, Polygon)
    expected = to_shapely(BARS).convex_hull
    assert abs(hull.area()) == pytest.approx(expected.area)
    grown = zx.envelope(BARS, 0.5)
    assert abs(grown.area()) == pytest.approx(expected.buffer(0.5, join_style="mitre", mitre_limit=5).area, rel=1e-4)
    box = zx.envelope(BARS, use_box=True, round_joins=True)
    assert isinstance(box, Polygon) and abs(box.area()) == pytest.approx(121)
    trimmed = zx.envelope(rect(0, 0, 2, 2), 1, trim_x_min=True)
    assert numpy.ravel(trimmed.bounds()).tolist() == pytest.approx([-1, -2, 2, 2])


@pytest.mark.parametrize(
    "kwargs, bounds",
    [
        ({}, [-5.5, -5.5, 5.5, 5.5]),
        ({"offset": 0.5}, [-6, -6, 6, 6]),
        ({"offset": 0.5, "trim_x_max": True}, [-6, -6, 5.5, 6]),
        ({"offset": 0.5, "trim_x_min": True, "trim_y_min": True, "trim_y_max": True}, [-5.5, -5.5, 6, 5.5]),
        # Without an offset the trim flags change nothing.
        ({"trim_x_min": True, "trim_y_max": True}, [-5.5, -5.5, 5.5, 5.5]),
    ],
)
def test_envelope_box_is_a_rectangle(kwargs, bounds):
    box = zx.envelope(BARS, use_box=True, **kwargs)
    assert isinstance(box, Rectangle) and box.rotation == 0
    assert numpy.ravel(box.bounds()).tolist() == pytest.approx(bounds)


@pytest.mark.parametrize(
    "x0, x1, center",
    [(0, 5e-5, 2e-5), (-5e-5, 0, -2e-5), (-5e-5, 1e-4, 2e-5)],
)
def test_envelope_box_center_halves_toward_zero(monkeypatch, x0, x1, center):
    # An odd grid lets a box have an odd extent in database units.
    monkeypatch.setattr(zx.config, "grid", 5e-5)
    box = zx.envelope(Polygon([(x0, 0), (x1, 0), (x1, 1)]), use_box=True)
    assert box.center.tolist() == pytest.approx([center, 0.5], abs=1e-12)
    assert box.size.tolist() == pytest.approx([x1 - x0, 1], abs=1e-12)


@pytest.mark.parametrize(
    "shape, expected_area",
    [
        (Rectangle((-1, -1), (1, 1)), 4),
        (Rectangle(center=(0, 0), size=(2, 2), rotation=45), 4),
        (Circle(1, (0, 0)), math.pi),
        (Circle(1, (0, 0), inner_radius=0.5), 0.75 * math.pi),
    ],
)
def test_rectangle_and_circle_operands(shape, expected_area):
    converted = shape.to_polygon()
    assert area(zx.boolean(shape, [], "+")) == pytest.approx(abs(converted.area()))
    assert abs(converted.area()) == pytest.approx(expected_area, rel=1e-2)
    # Mixed with polygons, in lists and alone, in every function.
    far = rect(10, 0, 1, 1)
    assert area(zx.boolean([shape, far], converted, "-")) == pytest.approx(1)
    assert zx.intersects(shape, converted) and not zx.intersects([shape], far)
    assert area(zx.offset(shape, 0)) == pytest.approx(abs(converted.area()))
    assert area(zx.heal([shape], 0)) == pytest.approx(abs(converted.area()))
    assert numpy.ravel(zx.envelope(shape, use_box=True).bounds()).tolist() == pytest.approx(
        numpy.ravel(converted.bounds()).tolist()
    )


def test_uninitialized_operands_raise():
    for kind in (Rectangle, Circle, Polygon):
        with pytest.raises(RuntimeError, match=exact("Object is not initialized.")):
            zx.boolean(kind.__new__(kind), [], "+")


def bent_path(i, width=0.5):
    path = zx.Path((0, 3 * i), width)
    path.segment((4, 0), relative=True).turn(90, 1).segment((0, 1), relative=True).turn(-90, 1 + i % 3)
    return path


def polygon_lists(polygons):
    return [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in polygons]


# Operands holding paths, in lists and tuples (outlines built together), a
# generator (built one by one) and the same path twice, with polygons between.
PATH_OPERANDS = {
    "list": lambda: [bent_path(i) for i in range(40)],
    "mixed": lambda: [rect(-1, 3 * i, 1, 1) if i % 5 == 0 else bent_path(i) for i in range(40)],
    "nested": lambda: [(bent_path(i), [bent_path(i + 20)]) for i in range(20)],
    "generator": lambda: (bent_path(i) for i in range(40)),
    "repeated": lambda: (lambda paths: paths + paths[::3])([bent_path(i) for i in range(30)]),
}


@pytest.mark.parametrize("operands", PATH_OPERANDS.values(), ids=PATH_OPERANDS.keys())
@pytest.mark.parametrize("operation", "+*-")
def test_path_operands_give_their_outlines(operands, operation):
    mask = Polygon([(1, -1), (7, 30), (3, 130), (-2, 50)])
    def outlines(item):
        if isinstance(item, (list, tuple)):
            return [polygon for part in item for polygon in outlines(part)]
        return [item.to_polygon() if isinstance(item, zx.Path) else item]

    expected = zx.boolean(outlines(list(operands())), mask, operation)
    assert polygon_lists(zx.boolean(operands(), mask, operation)) == polygon_lists(expected)


def test_path_outline_failure_comes_before_a_later_bad_item():
    hairpin = zx.Path((0, 0), 1000).segment([(1e8, 0), (0, 0.001)])
    message = exact("Path join at (1e+08, 0) reaches beyond the coordinate range.")
    for operand in ([bent_path(i) for i in range(20)] + [hairpin, "bad"], [[hairpin], bent_path(0), None]):
        with pytest.raises(RuntimeError, match=message):
            zx.boolean(operand, [], "+")


def test_generator_path_is_taken_as_yielded():
    def growing():
        path = zx.Path((0, 0), 1).segment((10, 0))
        yield path
        path.segment((10, 10))

    assert area(zx.boolean(growing(), [], "+")) == pytest.approx(10)
