import re
import warnings

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Polygon


def exact(message):
    return "^" + re.escape(message) + "$"


def test_text_empty_and_spacing():
    assert zx.text("", 1) == []
    assert zx.text(" \t\n", 1) == []


def test_text_letters_only():
    result = zx.text("A B", 1)
    assert len(result) == 2
    assert all(isinstance(p, Polygon) for p in result)


def test_text_bang_vertices():
    dot, bar = zx.text("!", 1)
    numpy.testing.assert_allclose(dot.vertices, [(0, 0.3), (0, 0.2), (0.1, 0.2), (0.1, 0.3)])
    numpy.testing.assert_allclose(bar.vertices, [(0, 0.85), (0, 0.4), (0.1, 0.4), (0.1, 0.85)])


@pytest.mark.parametrize("origin", [(2, 3), 2 + 3j])
def test_text_origin(origin):
    dot = zx.text("!", 1, origin)[0]
    numpy.testing.assert_allclose(dot.vertices[1], (2, 3.2))


def test_text_faces():
    assert len(zx.text("0", 1)) == 2
    assert len(zx.text("0", 1, typeface=1)) == 1
    assert len(zx.text("O", 1, typeface=1)[0].holes) == 1


@pytest.mark.parametrize("typeface", [2, -1])
def test_text_typeface_range(typeface):
    with pytest.raises(ValueError, match=exact("'typeface' must be in range 0 to 1.")):
        zx.text("a", 1, typeface=typeface)


def test_text_bad_origin():
    with pytest.raises(TypeError):
        zx.text("a", 1, (1, 2, 3))


@pytest.mark.parametrize(
    "size, origin, name",
    [
        (1e300, (0, 0), "size"),
        (-1e20, (0, 0), "size"),
        (float("inf"), (0, 0), "size"),
        (float("nan"), (0, 0), "size"),
        (1, (1e300, 0), "origin"),
        (1, complex(0, float("nan")), "origin"),
    ],
)
def test_text_arguments_beyond_the_coordinate_range(size, origin, name):
    message = f"Argument '{name}' must be finite and within the coordinate range."
    with pytest.raises(ValueError, match=exact(message)):
        zx.text("Hi!", size, origin)


def test_text_near_the_coordinate_limit():
    size = 2e13
    dot = zx.text("Hi!", size)[-2]
    # The pen has passed H and i, 83000 design units, when the dot is drawn.
    expected = numpy.array([(0, 30000), (0, 20000), (10000, 20000), (10000, 30000)]) + (83000, 0)
    numpy.testing.assert_allclose(dot.vertices, expected * size * 1e-5, rtol=1e-12)
    # Nine advances run past 64 bits: an error, not wrapped coordinates.
    with pytest.raises(RuntimeError, match=exact("Polygon coordinates exceed the representable range.")):
        zx.text("H" * 10, size)


def test_text_non_ascii_warns_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = zx.text("a\u00e9\u00e9b", 1)
    assert len(result) == 2
    assert [str(w.message) for w in caught] == [
        "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126."
    ]
    assert all(issubclass(w.category, RuntimeWarning) for w in caught)


def test_triangulate_square():
    result = zx._triangulate([(0, 0), (1, 0), (1, 1), (0, 1)], [4])
    assert result.shape == (2, 3, 2)
    assert result.dtype == numpy.float64
    a, b, c = result[:, 0], result[:, 1], result[:, 2]
    areas = 0.5 * ((b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0])
    assert numpy.all(areas > 0)
    assert areas.sum() == pytest.approx(1)


def test_triangulate_with_hole():
    outer = [(0, 0), (4, 0), (4, 4), (0, 4)]
    hole = [(1, 1), (3, 1), (3, 3), (1, 3)]
    result = zx._triangulate(numpy.array(outer + hole, dtype=numpy.int32), numpy.array([4, 8]))
    a, b, c = result[:, 0], result[:, 1], result[:, 2]
    areas = 0.5 * ((b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0])
    assert areas.sum() == pytest.approx(12)


@pytest.mark.parametrize(
    "vertices, ring_ends, error, message",
    [
        (numpy.zeros((4, 3)), [4], ValueError, "'vertices' must have shape (N, 2)."),
        ([(0, 0), (1, 0), (1, 1)], [[3]], ValueError, "'ring_ends' must be one-dimensional."),
        ([(0, 0), (1, 0), (1, 1), (0, 1)], [3], RuntimeError, "Ring ends must terminate at the vertex count."),
        ([(0, 0), (1, float("nan")), (1, 1)], [3], RuntimeError, "Triangulation vertices must be finite."),
        ([(0, 0), (1, 1), (2, 2)], [3], RuntimeError, "Triangulation rings must have nonzero area."),
    ],
)
def test_triangulate_errors(vertices, ring_ends, error, message):
    with pytest.raises(error, match=exact(message)):
        zx._triangulate(vertices, ring_ends)


def test_triangulate_crossing_rings():
    with pytest.raises(RuntimeError, match="^Unable to triangulate polygon: "):
        zx._triangulate([(0, 0), (4, 4), (4, 0), (0, 2)], [4])
