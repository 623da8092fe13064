import math
import re

import numpy
import pytest

from zelphane.extension import Circle

ORDER = "Inner radius larger or equal to outer radius."


def exact(message):
    return "^" + re.escape(message) + "$"


def test_defaults_and_attribute_kinds():
    c = Circle(10, (-3, 4))
    assert c.radius == 10.0 and type(c.radius) is float
    assert c.center.tolist() == pytest.approx([-3, 4], abs=1e-12) and c.inner_radius == 0.0
    assert c.sector.tolist() == [0, 0] and c.rotation == 0.0 and c.min_evals == 0
    assert type(c.min_evals) is int
    e = Circle((10, 8), inner_radius=(8, 6))
    assert isinstance(e.radius, numpy.ndarray) and e.radius.tolist() == pytest.approx([10, 8], abs=1e-12)
    assert e.inner_radius.tolist() == pytest.approx([8, 6], abs=1e-12)


@pytest.mark.parametrize(
    "kwargs, attribute, expected",
    [
        ({"radius": 9, "inner_radius": 6, "sector": (180, 0)}, "sector", [0, 180]),
        ({"radius": 9, "sector": [-90, 90]}, "sector", [-90, 90]),
        ({"radius": 9, "sector": 1j}, "sector", [0, 1]),
        ({"radius": True}, "radius", 1.0),
        ({"radius": numpy.array([3, 2])}, "radius", [3, 2]),
        ({"radius": numpy.float32(2.5)}, "radius", 2.5),
        ({"radius": 5, "min_evals": -5}, "min_evals", 0),
        ({"radius": 5, "rotation": 400}, "rotation", 400),
        ({"radius": 5, "inner_radius": None}, "inner_radius", 0.0),
    ],
)
def test_constructor_values(kwargs, attribute, expected):
    value = getattr(Circle(**kwargs), attribute)
    if isinstance(expected, list):
        assert value.tolist() == pytest.approx(expected)
    else:
        assert value == pytest.approx(expected)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "Circle"),
        ((None,), {}, TypeError, "'radius' cannot be 'None'."),
        ((5,), {"inner_radius": 5}, ValueError, ORDER),
        ((5,), {"inner_radius": (4, 6)}, ValueError, ORDER),
        ((0,), {}, ValueError, ORDER),
        ((-1,), {}, ValueError, ORDER),
        ((4e-6,), {}, ValueError, ORDER),
        (("ab",), {}, RuntimeError, "Error parsing item 'radius[0]'."),
        ((2 + 3j,), {}, RuntimeError, "Unable to get value from 'radius'."),
        (((1, 2, 3),), {}, TypeError, "'radius' must be a sequence of 2 numbers."),
        ((5, "abc"), {}, TypeError, "'center' must be a sequence of 2 numbers."),
        ((5,), {"sector": (0, "x")}, RuntimeError, "Error parsing item 'sector[1]'."),
        ((5,), {"sector": (0, math.nan)}, ValueError, "Argument 'sector' must be a finite number."),
        ((5,), {"rotation": math.inf}, ValueError, "Argument 'rotation' must be a finite number."),
        ((math.inf,), {}, ValueError, "Argument 'radius' must be finite and within the coordinate range."),
        ((5,), {"min_evals": 1.5}, TypeError, ""),
        ((5,), {"min_evals": 2**40}, OverflowError, ""),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        Circle(*args, **kwargs)


def test_scalar_conversion_errors_name_the_argument():
    class BadFloat:
        def __float__(self):
            raise ValueError("no")

        def __index__(self):
            return 1

    with pytest.raises(RuntimeError, match=exact("Unable to get value from 'radius'.")):
        Circle(BadFloat())


def test_setters_check_radius_order_and_keep_values():
    c = Circle(10, inner_radius=3)
    with pytest.raises(ValueError, match=exact(ORDER)):
        c.radius = 3
    assert c.radius == 10
    c.inner_radius = 2
    assert c.inner_radius == 2
    with pytest.raises(ValueError, match=exact(ORDER)):
        c.inner_radius = 10
    assert c.inner_radius == 2
    c.inner_radius = 0
    assert c.inner_radius == 0.0
    c.radius = (4, 3)
    assert c.radius.tolist() == pytest.approx([4, 3], abs=1e-12)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("radius", None, TypeError, "'radius' cannot be 'None'."),
        ("inner_radius", None, TypeError, "'inner_radius' cannot be 'None'."),
        ("center", None, TypeError, "'center' cannot be 'None'."),
        ("sector", None, TypeError, "'sector' cannot be 'None'."),
        ("center", "abc", TypeError, "'center' must be a sequence of 2 numbers."),
        ("sector", [1], TypeError, "'sector' must be a sequence of 2 numbers."),
        ("rotation", "1", TypeError, "'rotation' must be a number."),
        ("rotation", 1j, TypeError, ""),
        ("rotation", None, TypeError, "'rotation' must be a number."),
        ("x_mid", "1", TypeError, "'x_mid' must be a number."),
        ("y_mid", [1], TypeError, "'y_mid' must be a number."),
        ("min_evals", 2.0, TypeError, ""),
        ("min_evals", 2**32, OverflowError, "'min_evals' value is out of range."),
        ("min_evals", 2**70, OverflowError, "'min_evals' value is out of range."),
    ],
)
def test_setter_errors_leave_circle_and_cache_unchanged(name, value, error, message):
    c = Circle(10, (1, 2), inner_radius=3, sector=(0, 90), rotation=5, min_evals=8)
    polygon = c.to_polygon()
    before = repr(c)
    with pytest.raises(error, match="^" + re.escape(message)):
        setattr(c, name, value)
    assert repr(c) == before and c.to_polygon() == polygon


def test_min_evals_setter():
    c = Circle(1)
    c.min_evals = -5
    assert c.min_evals == 0
    c.min_evals = numpy.int64(300)
    assert c.min_evals == 300
    assert len(c.to_polygon().vertices) >= 300
    c.min_evals = 2**32 - 1
    assert c.min_evals == 2**32 - 1


def test_every_setter_refreshes_the_polygon():
    c = Circle(10)
    for name, value in [
        ("center", (5, 5)),
        ("radius", (10, 5)),
        ("inner_radius", 2),
        ("sector", (0, 180)),
        ("rotation", 30),
        ("min_evals", 500),
        ("x_mid", 1),
        ("y_mid", -1),
    ]:
        before = c.to_polygon()
        setattr(c, name, value)
        assert c.to_polygon() != before, name


def test_mid_reads_the_center_even_for_sectors():
    c = Circle(9, (1, 2), inner_radius=6, sector=(0, 180))
    assert (c.x_mid, c.y_mid) == (1.0, 2.0)
    assert c.y_min == pytest.approx(2.0)
    c.x_mid = 3
    assert c.center.tolist() == pytest.approx([3, 2], abs=1e-12)


def test_measures():
    c = Circle(10)
    assert c.area() == pytest.approx(math.pi * 100, rel=1e-4)
    assert c.perimeter() == pytest.approx(2 * math.pi * 10, rel=1e-4)
    low, high = c.bounds()
    assert low.tolist() == [-10, -10] and high.tolist() == [10, 10]
    ring = Circle(10, inner_radius=5, sector=(0, 90))
    assert ring.area() == pytest.approx(math.pi * 75 / 4, rel=1e-3)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ({"radius": (10, 8)}, {"radius": (10, 8), "rotation": 90}, True),
        ({"radius": (10, 8), "sector": (0, 90)}, {"radius": (10, 8), "sector": (0, 90), "rotation": 90}, False),
        ({"radius": 5, "sector": (0, 90), "rotation": 10}, {"radius": 5, "sector": (0, 90), "rotation": 370}, True),
        ({"radius": 5, "sector": (0, 90)}, {"radius": 5, "sector": (90, 0)}, True),
        ({"radius": 5}, {"radius": 5, "center": (0, 1e-5)}, False),
        ({"radius": 5}, {"radius": 5, "inner_radius": 1e-5}, False),
        ({"radius": 5}, {"radius": 5, "min_evals": 100}, True),
        ({"radius": 5, "sector": (0, 90)}, {"radius": 5, "sector": (0, 90.000001)}, False),
    ],
)
def test_equality(a, b, equal):
    assert (Circle(**a) == Circle(**b)) is equal
    assert (Circle(**a) != Circle(**b)) is not equal


@pytest.mark.parametrize(
    "method, args, center, radius, rotation",
    [
        ("translate", ((1, 2),), [2, 2], [3, 2], 0),
        ("rotate", (90,), [0, 1], [3, 2], 90),
        ("scale", (2, (1, 0)), [1, 0], [6, 4], 0),
        ("mirror", ((0, 1),), [-1, 0], [3, 2], 180),
    ],
)
def test_transforms(method, args, center, radius, rotation):
    c = Circle((3, 2), (1, 0))
    assert getattr(c, method)(*args) is c
    assert c.center.tolist() == pytest.approx(center)
    assert numpy.atleast_1d(c.radius).tolist() == pytest.approx(radius)
    assert c == Circle(radius, center, rotation=rotation)


def test_text_forms():
    c = Circle(10, (-3, 4))
    assert repr(c).startswith("Circle(radius=(10, 10)")
    assert str(c) == "Circle at (-3, 4)"


def test_doc():
    assert Circle.__text_signature__ == "(radius, center=(0, 0), inner_radius=None, sector=(0, 0), rotation=0, min_evals=0)"
    assert Circle.min_evals.__doc__.startswith("int: Minimal number of points")
