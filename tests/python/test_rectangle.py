import math
import re

import numpy
import pytest

from zelphane.extension import Polygon, Rectangle

NOT_ENOUGH = "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'."


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.mark.parametrize(
    "kwargs, center, size",
    [
        ({"corner1": (0, 0), "corner2": (2, 1)}, [1, 0.5], [2, 1]),
        ({"corner1": (2, 1), "corner2": (0, 0)}, [1, 0.5], [2, 1]),
        ({"corner1": (0, 1), "corner2": (2, 0)}, [1, 0.5], [2, 1]),
        ({"corner1": (1, 1)}, [0, 0], [2, 2]),
        ({"corner2": (1, 1)}, [0, 0], [2, 2]),
        ({"corner1": (1, 1), "center": (1, 1)}, [1, 1], [0, 0]),
        ({"corner1": (0, 0), "center": (1, 2)}, [1, 2], [2, 4]),
        ({"size": (2, 1)}, [0, 0], [2, 1]),
        ({"size": (-2, 1)}, [0, 0], [2, 1]),
        ({"size": (2, 1), "center": (5, 5)}, [5, 5], [2, 1]),
        ({"corner1": (0, 0), "corner2": (5, 5), "size": (1, 1)}, [0.5, 0.5], [1, 1]),
        ({"corner2": (2, 2), "size": (1, 1)}, [1.5, 1.5], [1, 1]),
        ({"corner1": (1, 1), "size": (-1, -2)}, [1.5, 2], [1, 2]),
        ({"corner1": 1 + 2j, "corner2": numpy.array([3, 4])}, [2, 3], [2, 2]),
        ({"size": 2 + 1j}, [0, 0], [2, 1]),
    ],
)
def test_construction_forms(kwargs, center, size):
    r = Rectangle(**kwargs)
    assert r.center.tolist() == pytest.approx(center) and r.size.tolist() == pytest.approx(size)
    assert r.rotation == 0.0


def test_positional_arguments_and_rotation():
    r = Rectangle((0, 0), (2, 1), None, None, 45)
    assert r.rotation == 45.0 and r.center.tolist() == [1, 0.5]


def test_odd_sizes_recompute_the_center():
    # center 1 dbu, size 3 dbu: corners -1 and 2, stored center 0.
    r = Rectangle(center=(1e-5, 1e-5), size=(3e-5, 3e-5))
    assert r.center.tolist() == [0, 0] and numpy.round(r.size * 1e5).tolist() == [3, 3]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, NOT_ENOUGH),
        ({"center": (1, 1)}, ValueError, NOT_ENOUGH),
        ({"corner1": None, "size": None, "rotation": 5}, ValueError, NOT_ENOUGH),
        ({"corner1": (1, 2, 3)}, TypeError, "'corner1' must be a sequence of 2 numbers."),
        ({"corner1": (0, 0), "corner2": "ab"}, RuntimeError, "Error parsing item 'corner2[0]'."),
        ({"size": (1, 1), "center": 5}, TypeError, "'center' must be a sequence of 2 numbers."),
        ({"size": (1, "x")}, RuntimeError, "Error parsing item 'size[1]'."),
        ({"size": (1, 1), "rotation": "x"}, TypeError, "must be real number"),
        ({"size": (1, 1), "rotation": math.nan}, ValueError, "Argument 'rotation' must be a finite number."),
        ({"size": (math.inf, 1)}, ValueError, "Argument 'size' must be finite and within the coordinate range."),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        Rectangle(**kwargs)


def test_failed_init_leaves_object_unchanged():
    r = Rectangle(size=(2, 1))
    with pytest.raises(ValueError):
        r.__init__()
    assert r.size.tolist() == [2, 1]


def test_attribute_setters():
    r = Rectangle(size=(2, 1))
    r.size = (-3, 4)
    assert r.size.tolist() == pytest.approx([3, 4], abs=1e-12)
    r.center = 1 + 1j
    assert r.center.tolist() == [1, 1]
    r.rotation = 370
    assert r.rotation == 370.0
    r.rotation = numpy.float32(2.5)
    assert r.rotation == 2.5
    for name, value, error, message in [
        ("center", None, TypeError, "'center' cannot be 'None'."),
        ("size", None, TypeError, "'size' cannot be 'None'."),
        ("center", "abc", TypeError, "'center' must be a sequence of 2 numbers."),
        ("size", ("a", 1), RuntimeError, "Error parsing item 'size[0]'."),
        ("rotation", "1", TypeError, "'rotation' must be a number."),
        ("rotation", math.inf, ValueError, "Argument 'rotation' must be a finite number."),
        ("x_mid", "1", TypeError, "'x_mid' must be a number."),
        ("y_mid", None, TypeError, "'y_mid' must be a number."),
    ]:
        with pytest.raises(error, match=exact(message)):
            setattr(r, name, value)
    with pytest.raises(TypeError, match=exact("'rotation' must be a number.")):
        del r.rotation
    assert (r.center.tolist(), numpy.round(r.size * 1e5).tolist(), r.rotation) == ([1, 1], [3e5, 4e5], 2.5)


def test_mid_reads_and_moves_the_center_only():
    r = Rectangle(center=(1, 2), size=(2, 4), rotation=30)
    assert (r.x_mid, r.y_mid) == (1.0, 2.0)
    r.x_mid = -4
    assert r.center.tolist() == [-4, 2] and r.size.tolist() == [2, 4] and r.rotation == 30
    r.y_mid = 0.5
    assert r.center.tolist() == [-4, 0.5]


def test_measures():
    r = Rectangle((0, 0), (2, 1))
    assert r.area() == 2.0 and r.perimeter() == 6.0
    low, high = r.bounds()
    assert low.tolist() == [0, 0] and high.tolist() == [2, 1]
    assert (r.x_min, r.y_min, r.x_max, r.y_max) == (0, 0, 2, 1)
    big = Rectangle(size=(4e7, 4e7))
    assert big.area() == 1.6e15


@pytest.mark.parametrize(
    "rotation, equal",
    [(0, True), (180, True), (540, True), (-180, True), (90, False), (180.0000001, False), (1e-17, True)],
)
def test_equality_modulo_half_turn(rotation, equal):
    a = Rectangle((0, 0), (2, 1))
    b = Rectangle((0, 0), (2, 1), rotation=rotation)
    assert (a == b) is equal and (a != b) is not equal


def test_equality_needs_same_center_and_size():
    a = Rectangle((0, 0), (2, 1))
    assert a != Rectangle((0, 0), (2, 1.00001)) and a != Rectangle((0.00001, 0), (2, 1))
    assert a != Polygon([(0, 0), (2, 0), (2, 1), (0, 1)])


@pytest.mark.parametrize(
    "method, args, center, size, rotation",
    [
        ("translate", ((1, 2),), [2, 2.5], [2, 1], 0),
        ("rotate", (90,), [-0.5, 1], [2, 1], 90),
        ("rotate", (90, (1, 0.5)), [1, 0.5], [2, 1], 90),
        ("scale", (2,), [2, 1], [4, 2], 0),
        ("scale", (-1,), [-1, -0.5], [2, 1], 180),
        ("mirror", (), [1, -0.5], [2, 1], 0),
        ("transform", ((1, 1), 90, 2, True), [2, 3], [4, 2], 90),
    ],
)
def test_transforms(method, args, center, size, rotation):
    r = Rectangle((0, 0), (2, 1))
    assert getattr(r, method)(*args) is r
    assert r.center.tolist() == pytest.approx(center) and r.size.tolist() == pytest.approx(size)
    assert Rectangle(center=center, size=size, rotation=rotation) == r


def test_quarter_turns_keep_integer_corners():
    r = Rectangle((0.00001, 0.00003), (2.00007, 1.00005))
    before = r.to_polygon()
    for _ in range(4):
        r.rotate(90, center=(0.12345, 6.789))
    assert r.to_polygon() == before


def test_rotated_bounds_and_polygon():
    r = Rectangle(center=(0, 0), size=(2, 2), rotation=45)
    low, high = r.bounds()
    assert high.tolist() == pytest.approx([math.sqrt(2)] * 2, abs=1e-3)
    p = r.to_polygon()
    assert len(p.vertices) == 4 and p.area() == pytest.approx(4, abs=2e-3)


def test_text_forms():
    r = Rectangle((0, 0), (2, 1))
    assert repr(r) == "Rectangle(center=(1, 0.5), size=(2, 1), rotation=0)"
    assert str(r) == "Rectangle at (1, 0.5)"


def test_doc():
    assert Rectangle.__text_signature__ == "(corner1=None, corner2=None, center=None, size=None, rotation=0)"
    assert Rectangle.size.__doc__ == "ndarray: Size of the rectangle."
    names = [m for m in ("add_gds_property", "copy", "__copy__", "__deepcopy__", "area", "perimeter", "bounds",
                         "to_polygon", "transform", "translate", "rotate", "scale", "mirror", "_repr_svg_")]
    assert all(callable(getattr(Rectangle, n)) for n in names)
