import copy
import math
import re
import warnings

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Polygon, Properties

SQUARE = [(0, 0), (4, 0), (4, 4), (0, 4)]
HOLE = [(1, 1), (1, 3), (3, 3), (3, 1)]
INVALID = (
    "Make sure the exterior boundary and holes are non-degenerate and that all holes are inside the exterior "
    "boundary."
)


def exact(message):
    return "^" + re.escape(message) + "$"


def cyclic(array):
    """Contour rows from the lowest vertex on, so contours that differ only in start compare equal."""
    rows = [tuple(row) for row in numpy.asarray(array).tolist()]
    start = rows.index(min(rows))
    return rows[start:] + rows[:start]


def dbu_rows(array):
    return [tuple(int(round(v * 1e5)) for v in row) for row in numpy.asarray(array)]


def dbu(array):
    """Coordinates in database units, for exact comparisons."""
    return sorted(tuple(int(round(v * 1e5)) for v in row) for row in numpy.asarray(array))


@pytest.fixture
def grid():
    saved = zx.config.grid
    yield
    zx.config.grid = saved


def test_construction_and_attributes():
    p = Polygon(SQUARE, holes=[HOLE])
    assert isinstance(p.vertices, numpy.ndarray) and p.vertices.dtype == numpy.float64
    assert p.vertices.shape == (4, 2)
    assert cyclic(p.vertices) == [(0, 0), (4, 0), (4, 4), (0, 4)]
    assert isinstance(p.holes, tuple) and len(p.holes) == 1
    assert cyclic(dbu_rows(p.holes[0])) == [(100000, 100000), (100000, 300000), (300000, 300000), (300000, 100000)]
    assert p.area() == 12.0 and p.perimeter() == 24.0
    low, high = p.bounds()
    assert low.tolist() == [0, 0] and high.tolist() == [4, 4]
    assert (p.x_min, p.y_min, p.x_max, p.y_max, p.x_mid, p.y_mid) == (0, 0, 4, 4, 2, 2)
    assert Polygon(SQUARE).holes == ()


@pytest.mark.parametrize(
    "vertices",
    [
        SQUARE,
        [list(v) for v in SQUARE],
        numpy.array(SQUARE),
        numpy.array(SQUARE, dtype=numpy.float32),
        numpy.array(SQUARE, dtype=numpy.uint8),
        [complex(*v) for v in SQUARE],
        numpy.array([complex(*v) for v in SQUARE]),
        numpy.array([complex(*v) for v in SQUARE]).reshape(4, 1).repeat(1, axis=1).reshape(4),
        tuple(numpy.array(v) for v in SQUARE),
        numpy.array(SQUARE, dtype=numpy.float64)[::-1][::-1],
        numpy.asfortranarray(numpy.array(SQUARE, dtype=float)),
    ],
)
def test_vertex_forms(vertices):
    assert Polygon(vertices).vertices.tolist() == [[0, 0], [4, 0], [4, 4], [0, 4]]


def test_orientation_is_normalised():
    clockwise = Polygon([(4, 0), (0, 0), (0, 4), (4, 4)])
    assert clockwise.area() == 16.0
    x, y = clockwise.vertices.T
    assert numpy.dot(x, numpy.roll(y, -1)) - numpy.dot(y, numpy.roll(x, -1)) > 0


def test_repeated_and_closing_vertices_are_removed():
    p = Polygon([(0, 0), (1, 0), (1, 1), (1, 1), (0, 0)])
    assert p.vertices.tolist() == [[0, 0], [1, 0], [1, 1]]
    # Consecutive vertices that snap to one grid point collapse.
    p = Polygon([(0, 0), (1, 0), (1.0004, 0.0001), (1, 1)])
    assert p.vertices.tolist() == [[0, 0], [1, 0], [1, 1]]


@pytest.mark.parametrize(
    "point, snapped",
    [
        ((0.0005, -0.0005), (0.001, 0.0)),
        ((-0.00051, 0), (-0.001, 0.0)),
        ((0.00049, 0.00149), (0.0, 0.001)),
        ((-0.0015, 0.0025), (-0.001, 0.003)),
    ],
)
def test_grid_snapping(point, snapped):
    p = Polygon([point, (10, 0), (10, 10)])
    assert tuple(p.vertices[0]) == pytest.approx(snapped, abs=1e-12)


@pytest.mark.parametrize("value, snapped", [(3, 5), (2, 0), (-2, 0), (7, 5), (8, 10), (-5, -5)])
def test_snapping_with_odd_grid(grid, value, snapped):
    zx.config.grid = 5e-5
    p = Polygon([(value * 1e-5, 0), (1, 0), (1, 1)])
    assert round(p.vertices[0][0] * 1e5) == snapped


def test_snapping_is_exact_in_integers():
    # 1e8 um is beyond exact float scaling of many inputs; the result stays on the grid.
    p = Polygon([(1e8 + 0.0004, 0), (1e8 + 10, 0), (1e8 + 10, 10)])
    assert p.vertices[0][0] == 1e8
    assert p.area() == 50.0


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None,), {}, TypeError, "'vertices' cannot be 'None'."),
        ((5,), {}, TypeError, "'vertices' must be a sequence."),
        (([(0, 0), "ab", (1, 1)],), {}, RuntimeError, "Error parsing item 'vertices[1]'."),
        (([(0, 0), (1, 0, 0), (1, 1)],), {}, RuntimeError, "Error parsing item 'vertices[1]'."),
        (([(0, 0), None, (1, 1)],), {}, RuntimeError, "Error parsing item 'vertices[1]'."),
        ((numpy.zeros((3, 3)),), {}, RuntimeError, "Error parsing item 'vertices[0]'."),
        ((SQUARE,), {"holes": 5}, TypeError, "'holes' must be a sequence type object."),
        ((SQUARE,), {"holes": [5]}, RuntimeError, "Error parsing item 'holes[0]'."),
        ((SQUARE,), {"holes": [HOLE, [(0, 0), "x"]]}, RuntimeError, "Error parsing item 'holes[1]'."),
        (([],), {}, RuntimeError, "Created polygon is invalid. " + INVALID),
        (([(0, 0), (1, 1)],), {}, RuntimeError, "Created polygon is invalid. " + INVALID),
        (([(0, 0), (1, 1), (2, 2)],), {}, RuntimeError, "Created polygon is invalid. " + INVALID),
        (([(0, 0), (0.0001, 0), (0, 0.0001)],), {}, RuntimeError, "Created polygon is invalid. " + INVALID),
        ((SQUARE,), {"holes": [[(1, 1), (2, 2)]]}, RuntimeError, "Created polygon is invalid. " + INVALID),
        (([(0, 0), (math.nan, 0), (1, 1)],), {}, ValueError, "Argument 'vertices' must be finite"),
        (([(0, 0), (math.inf, 0), (1, 1)],), {}, ValueError, "Argument 'vertices' must be finite"),
        (([(0, 0), (1e300, 0), (1, 1)],), {}, ValueError, "Argument 'vertices' must be finite"),
        ((SQUARE,), {"holes": [[(1, 1), (-1e20, 2), (2, 2)]]}, ValueError, "Argument 'holes' must be finite"),
        ((), {}, TypeError, "Polygon"),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        Polygon(*args, **kwargs)


def test_failed_init_keeps_object_and_invalid_init_keeps_contours():
    p = Polygon(SQUARE)
    with pytest.raises(TypeError):
        p.__init__(None)
    assert p.area() == 16.0
    with pytest.raises(RuntimeError, match="Created polygon is invalid"):
        p.__init__([(0, 0), (1, 1), (2, 2)])
    assert p.vertices.tolist() == [[0, 0], [1, 1], [2, 2]]


def test_vertices_setter():
    p = Polygon(SQUARE, [HOLE])
    p.vertices = [(0, 0), (10, 0), (10, 10), (0, 10), (0, 10)]
    assert cyclic(p.vertices) == [(0, 0), (10, 0), (10, 10), (0, 10)]
    assert p.area() == 96.0
    with pytest.raises(RuntimeError, match=exact("Error parsing item 'vertices[0]'.")):
        p.vertices = ["ab"]
    with pytest.raises(TypeError, match=exact("'vertices' cannot be 'None'.")):
        del p.vertices
    assert p.area() == 96.0
    # An invalid value is kept, and reported.
    with pytest.raises(RuntimeError, match=exact("Polygon is invalid. " + INVALID)):
        p.vertices = [(0, 0), (2, 2), (4, 4)]
    assert p.vertices.tolist() == [[0, 0], [2, 2], [4, 4]]


def test_holes_setter():
    p = Polygon(SQUARE)
    p.holes = [HOLE, numpy.array([(0.5, 0.5), (0.8, 0.5), (0.5, 0.8)])]
    assert len(p.holes) == 2 and p.area() == pytest.approx(16 - 4 - 0.045)
    p.holes = None
    assert p.holes == () and p.area() == 16.0
    p.holes = [HOLE]
    del p.holes
    assert p.holes == ()
    with pytest.raises(TypeError, match=exact("'holes' must be a sequence type object.")):
        p.holes = 3
    assert p.holes == ()
    with pytest.raises(RuntimeError, match=exact("Polygon is invalid. " + INVALID)):
        p.holes = [[(1, 1), (2, 2)]]


def test_setters_keep_identity_and_properties():
    p = Polygon(SQUARE)
    p.properties["name"] = "x"
    ident = p._id
    p.vertices = [(0, 0), (1, 0), (1, 1)]
    p.holes = []
    assert p._id == ident and p.properties["name"] == [b"x"]


def test_holes_are_normalised_inside():
    p = Polygon(SQUARE, holes=[HOLE[::-1]])
    assert p.area() == 12.0
    q = Polygon(SQUARE, holes=[HOLE])
    assert q.area() == 12.0


def test_equality():
    a = Polygon(SQUARE, [HOLE])
    assert a == Polygon(SQUARE, [HOLE]) and not (a != Polygon(SQUARE, [HOLE]))
    assert a != Polygon(SQUARE)
    # The starting vertex matters.
    assert Polygon(SQUARE) != Polygon(SQUARE[1:] + SQUARE[:1])
    assert (a == 1) is False and a != "polygon"
    with pytest.raises(TypeError):
        a < a
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


def test_to_polygon_is_independent_copy():
    p = Polygon(SQUARE)
    a, b = p.to_polygon(), p.to_polygon()
    assert a is not b and a == b == p
    a.translate((5, 5))
    assert p.x_min == 0


def test_area_and_perimeter_are_exact():
    big = 2e7
    p = Polygon([(0, 0), (big, 0), (big, big), (0, big)], [[(1, 1), (1, 2), (2, 2), (2, 1)]])
    assert p.area() == big * big - 1
    assert p.perimeter() == 4 * big + 4
    p = Polygon([(0, 0), (0.003, 0), (0, 0.003)])
    assert p.area() == 4.5e-6


@pytest.mark.parametrize(
    "method, args, expected",
    [
        ("translate", ((1, 2),), [[1, 2], [3, 2], [3, 3], [1, 3]]),
        ("translate", (1 + 2j,), [[1, 2], [3, 2], [3, 3], [1, 3]]),
        ("translate", (numpy.array([1.0, 2.0]),), [[1, 2], [3, 2], [3, 3], [1, 3]]),
        ("rotate", (90,), [[0, 0], [0, 2], [-1, 2], [-1, 0]]),
        ("rotate", (-270,), [[0, 0], [0, 2], [-1, 2], [-1, 0]]),
        ("rotate", (450, (1, 1)), [[2, 0], [2, 2], [1, 2], [1, 0]]),
        ("rotate", (180,), [[0, 0], [-2, 0], [-2, -1], [0, -1]]),
        ("rotate", (360,), [[0, 0], [2, 0], [2, 1], [0, 1]]),
        ("scale", (2,), [[0, 0], [4, 0], [4, 2], [0, 2]]),
        ("scale", (0.5, (2, 1)), [[1, 0.5], [2, 0.5], [2, 1], [1, 1]]),
        ("scale", (-1,), [[0, 0], [-2, 0], [-2, -1], [0, -1]]),
        ("mirror", (), [[0, 0], [0, -1], [2, -1], [2, 0]]),
        ("mirror", ((0, 1),), [[0, 0], [0, 1], [-2, 1], [-2, 0]]),
        ("mirror", ((1, 1),), [[0, 0], [0, 2], [1, 2], [1, 0]]),
        ("mirror", ((5, 1), (1, 1)), [[0, 2], [2, 2], [2, 1], [0, 1]]),
        ("mirror", ((2, 3), (2, 3)), [[0, 0], [2, 0], [2, 1], [0, 1]]),
        ("transform", (), [[0, 0], [2, 0], [2, 1], [0, 1]]),
        ("transform", (None, 90), [[0, 0], [0, 2], [-1, 2], [-1, 0]]),
        ("transform", ((1, 1), 90, 2, True), [[1, 1], [3, 1], [3, 5], [1, 5]]),
    ],
)
def test_transforms(method, args, expected):
    p = Polygon([(0, 0), (2, 0), (2, 1), (0, 1)])
    assert getattr(p, method)(*args) is p
    assert dbu(p.vertices) == dbu(expected)
    assert p.area() == Polygon(expected).area()


def test_quarter_turns_are_exact_and_other_angles_snap():
    coordinate = 123456.78901
    p = Polygon([(coordinate, 0.00001), (coordinate + 1, 0), (coordinate, 1)])
    before = sorted(map(tuple, p.vertices.tolist()))
    for _ in range(4):
        p.rotate(90)
    assert sorted(map(tuple, p.vertices.tolist())) == before
    q = Polygon([(0, 0), (1, 0), (0, 1)]).rotate(30)
    assert all(v % 100 == 0 for point in dbu(q.vertices) for v in point)
    assert q.vertices[1] == pytest.approx([math.sqrt(3) / 2, 0.5], abs=0.0006)


@pytest.mark.parametrize(
    "operation",
    [
        lambda p: p.scale(0.25),
        lambda p: p.rotate(30).scale(0.2),
        lambda p: p.transform((0.0005, 0), 10, 0.3),
    ],
)
def test_vertices_a_transform_folds_together_are_merged(operation):
    # A zigzag one grid step high: shrunk, runs of neighbours land on one grid
    # point, and the last vertex on the first.
    steps = numpy.arange(401)
    zigzag = numpy.column_stack((steps * 0.001, (steps % 2) * 0.001))
    p = Polygon(numpy.vstack((zigzag, [(0.4, 1), (0, 1), (-0.001, 0)])))
    rows = dbu_rows(operation(p).vertices)
    assert len(rows) < 300
    assert all(a != b for a, b in zip(rows, rows[1:] + rows[:1]))
    assert all(v % 100 == 0 for row in rows for v in row)


@pytest.mark.parametrize(
    "operation, moved",
    [
        (lambda p: p.copy(), lambda v: v),
        (lambda p: p.to_polygon(), lambda v: v),
        (lambda p: p.translate((1, -2)), lambda v: v + (1, -2)),
        (lambda p: p.rotate(90), lambda v: numpy.column_stack((-v[:, 1], v[:, 0]))),
        (lambda p: p.transform((1, 0), 180, 1, True), lambda v: numpy.column_stack((1 - v[:, 0], v[:, 1]))),
    ],
)
def test_grid_change_reaches_copies_and_moves(grid, operation, moved):
    # Vertices on the default grid but halfway between steps of the coarser one:
    # snapping before or after the move gives different points.
    fine = numpy.array([(0.005, 0.015), (2.035, -0.005), (1.005, 3.025), (-0.015, 1.005)])
    p = Polygon(fine)
    zx.config.grid = 0.01
    result = operation(p)
    assert cyclic(dbu_rows(result.vertices)) == cyclic(dbu_rows(Polygon(moved(fine)).vertices))


def test_chained_transforms_apply_in_order():
    p = Polygon([(0, 0), (1, 0), (1, 1), (0, 1)])
    assert p.translate((1, 2)).rotate(90) is p
    assert (p.x_min, p.y_min, p.x_max, p.y_max) == (-3, 1, -2, 2)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.translate(None), TypeError, "'translation' cannot be 'None'."),
        (lambda p: p.translate("ab"), RuntimeError, "Error parsing item 'translation[0]'."),
        (lambda p: p.translate((1, 2, 3)), TypeError, "'translation' must be a sequence of 2 numbers."),
        (lambda p: p.translate(5), TypeError, "'translation' must be a sequence of 2 numbers."),
        (lambda p: p.translate((math.nan, 0)), ValueError, "Argument 'translation' must be finite"),
        (lambda p: p.rotate(90, center="abc"), TypeError, "'center' must be a sequence of 2 numbers."),
        (lambda p: p.rotate(math.inf), ValueError, "Argument 'rotation' must be a finite number."),
        (lambda p: p.scale(math.nan), ValueError, "Argument 'scaling' must be a finite number."),
        (lambda p: p.mirror(axis_endpoint=None), TypeError, "'axis_endpoint' cannot be 'None'."),
        (lambda p: p.mirror((1, 0), None), TypeError, "'axis_origin' cannot be 'None'."),
        (lambda p: p.transform(translation=(1, "x")), RuntimeError, "Error parsing item 'translation[1]'."),
        (lambda p: p.rotate(), TypeError, "rotate"),
        (lambda p: p.scale("2"), TypeError, "must be real number"),
    ],
)
def test_transform_argument_errors_leave_polygon_unchanged(call, error, message):
    p = Polygon(SQUARE)
    with pytest.raises(error, match="^" + re.escape(message)):
        call(p)
    assert p.vertices.tolist() == [[0, 0], [4, 0], [4, 4], [0, 4]]


def test_transform_out_of_range_reports_error():
    p = Polygon(SQUARE)
    with pytest.raises(RuntimeError):
        p.scale(1e15)


def test_bounds_setters():
    p = Polygon(SQUARE)
    p.x_min = 3
    assert (p.x_min, p.y_min) == (3.0, 0.0)
    p.y_max = -1
    assert (p.y_min, p.y_max) == (-5.0, -1.0)
    p.x_max = 10.000004
    assert p.x_max == 10.0
    p.x_mid = 0
    p.y_mid = 0.5
    assert (p.x_min, p.x_max, p.y_min, p.y_max) == (-2, 2, -1.5, 2.5)
    for name in ("x_min", "y_min", "x_max", "y_max", "x_mid", "y_mid"):
        with pytest.raises(TypeError, match=exact(f"'{name}' must be a number.")):
            setattr(p, name, "3")
        with pytest.raises(TypeError, match=exact(f"'{name}' must be a number.")):
            delattr(p, name)
        with pytest.raises(ValueError, match=f"'{name}' must be finite"):
            setattr(p, name, math.nan)
    assert (p.x_min, p.x_max, p.y_min, p.y_max) == (-2, 2, -1.5, 2.5)


def test_odd_span_middle():
    p = Polygon([(0, 0), (0.003, 0), (0.003, 0.003)])
    assert p.x_mid == 0.0015
    p.x_mid = 0
    # The move is target - floor-free half of the integer sum.
    assert (p.x_min, p.x_max) == (-0.001, 0.002)


def test_fillet_and_remove_collinear():
    p = Polygon(SQUARE)
    assert p.fillet(0) is p and p.fillet(-1) is p and p.fillet(radius=0) is p
    assert p.vertices.tolist() == [[0, 0], [4, 0], [4, 4], [0, 4]]
    assert p.fillet(1) is p
    assert len(p.vertices) > 8
    assert 16 - (4 - math.pi) - 0.05 < p.area() < 16 - (4 - math.pi)
    with pytest.raises(ValueError, match="'radius' must be finite"):
        p.fillet(math.nan)
    with pytest.raises(TypeError):
        p.fillet("1")
    q = Polygon([(0, 0), (1, 0), (2, 0), (2, 2), (1, 2), (0, 2), (0, 1)], [[(0.5, 0.5), (0.5, 1), (0.5, 1.5), (1.5, 1.5), (1.5, 0.5)]])
    assert q.remove_collinear() is q
    assert len(q.vertices) == 4 and len(q.holes[0]) == 4
    assert q.area() == 3.0


def test_holes_are_cut_back_to_one_piece():
    # A hole outside the boundary removes nothing; one across it is cut back.
    assert Polygon(SQUARE, holes=[[(5, 5), (6, 5), (6, 6)]]).area() == 16.0
    notch = Polygon(SQUARE, holes=[[(3, 3), (6, 3), (6, 6), (3, 6)]])
    assert notch.area() == 15.0 and notch.holes == ()
    with pytest.raises(RuntimeError, match=exact("Created polygon is invalid. " + INVALID)):
        Polygon(SQUARE, holes=[[(1, -1), (3, -1), (3, 5), (1, 5)]])


def test_text_forms_and_svg():
    p = Polygon([(0, 0), (1, 0), (1, 1)], [])
    assert repr(p) == "Polygon(vertices=[(0, 0), (1, 0), (1, 1)], holes=[])"
    assert str(p) == "Polygon with 3 vertices and 0 holes"
    svg = p._repr_svg_()
    assert svg.startswith("<?xml") and "<svg" in svg and "<path" in svg


def test_docs_give_signatures():
    assert Polygon.__text_signature__ == "(vertices, holes=None)"
    assert Polygon.__doc__.startswith("Polygonal geometric object.")
    assert Polygon.fillet.__text_signature__ == "(self, radius)"
    assert Polygon.transform.__text_signature__ == "(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)"
    assert Polygon.vertices.__doc__ == "ndarray: Vertices of the exterior boundary of the polygon (read-only)."
    with pytest.raises(TypeError):

        class Sub(Polygon):
            pass


def test_uninitialised_object_raises():
    p = Polygon.__new__(Polygon)
    with pytest.raises(RuntimeError, match=exact("Unrecognized structure type.")):
        p.area()
    with pytest.raises(RuntimeError, match=exact("Unrecognized structure type.")):
        p.x_min
    with pytest.raises(RuntimeError):
        p.vertices
    with pytest.raises(RuntimeError):
        repr(p)
    with pytest.raises(RuntimeError):
        p.properties
    assert p == p and p != Polygon(SQUARE)


def test_large_array_round_trip():
    rng = numpy.random.default_rng(1)
    angles = numpy.sort(rng.uniform(0, 2 * math.pi, 100_000))
    points = numpy.column_stack((numpy.cos(angles), numpy.sin(angles))) * 1000
    p = Polygon(points)
    vertices = p.vertices
    assert vertices.shape[0] > 90_000
    assert numpy.abs(vertices - numpy.round(vertices, 3)).max() < 1e-9


def star(count, radius=10.0, center=(0.0, 0.0)):
    angles = numpy.arange(count) * (2 * math.pi / count)
    radii = numpy.where(numpy.arange(count) % 2 == 0, radius, radius / 2)
    return numpy.round(numpy.column_stack((center[0] + radii * numpy.cos(angles), center[1] + radii * numpy.sin(angles))), 3)


def measures(p):
    return p.area(), p.perimeter(), numpy.asarray(p.bounds()).tolist()


def assert_measures_fresh(p):
    """What the polygon reports, caches and all, is what a polygon built anew
    from its contours computes."""
    fresh = Polygon(p.vertices, list(p.holes))
    assert measures(p) == measures(fresh)
    assert [cyclic(h) for h in p.holes] == [cyclic(h) for h in fresh.holes]


# Small and large outer contours (measures of large ones are kept between
# calls), with and without a hole.
SHAPES = {
    "small": lambda: Polygon(star(8)),
    "small holed": lambda: Polygon(star(8), [[(-1, -1), (1, -1), (1, 1), (-1, 1)]]),
    "large": lambda: Polygon(star(600)),
    "large holed": lambda: Polygon(star(600), [[(-1, -1), (1, -1), (1, 1), (-1, 1)]]),
}

EDITS = {
    "translate on grid": lambda p: p.translate((3, -2)),
    "translate off grid": lambda p: p.translate((0.123456, 0)),
    "quarter turn": lambda p: p.rotate(90, (1, 2)),
    "turn": lambda p: p.rotate(33),
    "scale": lambda p: p.scale(1.7),
    "mirror": lambda p: p.mirror((1, 1)),
    "transform": lambda p: p.transform((5, 5), 90, 2, True),
    "fillet": lambda p: p.fillet(0.2),
    "remove collinear": lambda p: p.remove_collinear(),
    "new vertices": lambda p: setattr(p, "vertices", star(12, 20)) or p,
    "holes dropped": lambda p: setattr(p, "holes", []) or p,
    "hole added": lambda p: setattr(p, "holes", [[(-2, -2), (2, -2), (0, 2)]]) or p,
    "copy": lambda p: copy.copy(p),
    "deep copy": lambda p: copy.deepcopy(p),
    "to_polygon": lambda p: p.to_polygon(),
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("edit", EDITS)
def test_measures_follow_every_edit(shape, edit):
    p = SHAPES[shape]()
    before = measures(p)  # fills whatever is kept
    edited = EDITS[edit](p)
    assert_measures_fresh(edited)
    # The measures asked twice agree, and a copy keeps them.
    assert measures(edited) == measures(edited) == measures(copy.copy(edited))
    if edited is not p:
        assert measures(p) == before
    # Chained edits on what the first left behind.
    assert_measures_fresh(edited.translate((1, 1)).rotate(90))

