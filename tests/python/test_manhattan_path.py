"""_manhatan_path: corner points of axis-aligned polylines between two
points, shaped by coordinate or point waypoints and the end axes."""

import re
import warnings

import numpy
import pytest

import zelphane.extension as zx


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.mark.parametrize(
    "c1, c2, start_axis, end_axis, waypoints, expected",
    [
        ((0, 0), (10, 5), 0, -1, [], [(0, 0), (10, 0), (10, 5)]),
        ((0, 0), (10, 5), 1, -1, [], [(0, 0), (0, 5), (10, 5)]),
        ((0, 0), (10, 5), 5, -1, [], [(0, 0), (0, 5), (10, 5)]),
        # Only the end fixed: the last segment runs along x.
        ((0, 0), (10, 5), -1, 0, [], [(0, 0), (0, 5), (10, 5)]),
        ((0, 0), (10, 5), -1, 1, [], [(0, 0), (10, 0), (10, 5)]),
        ((0, 0), (10, 5), 0, -1, [3], [(0, 0), (3, 0), (3, 5), (10, 5)]),
        # The end axis shapes the path only through the midpoint M.
        ((0, 0), (10, 4), 0, 0, [], [(0, 0), (10, 0), (10, 4)]),
        ((0, 0), (10, 4), 0, 0, [5], [(0, 0), (5, 0), (5, 4), (10, 4)]),
        # Both free: the first value equals c1's y, so it is a y value.
        ((0, 0), (10, 4), -1, -1, [0, 7], [(0, 0), (7, 0), (7, 4), (10, 4)]),
        ((0, 0), (0, 4), -1, -1, [], [(0, 0), (0, 4)]),
        ((0, 0), (10, 4), -1, -1, [], [(0, 0), (10, 0), (10, 4)]),
        # Point form, a 2-D array included.
        ((0, 0), (10, 4), 0, -1, numpy.array([[5, 0], [5, 4]]), [(0, 0), (5, 0), (5, 4), (10, 4)]),
        ((0, 0), (10, 4), 0, -1, [(5, 0), (5, 4)], [(0, 0), (5, 0), (5, 4), (10, 4)]),
        # Each point is reached along the current axis first: the run to
        # (6, 3) goes on to x = 10 before turning to the end.
        ((0, 0), (10, 4), -1, -1, [(0, 3), (6, 3)], [(0, 0), (0, 3), (10, 3), (10, 4)]),
        # A point behind the cursor across the line: a detour.
        ((0, 0), (10, 0), 0, -1, [(5, 0), (3, 2)], [(0, 0), (5, 0), (5, 2), (3, 2), (3, 0), (10, 0)]),
        # Negative and fractional coordinates.
        ((-1.5, 2.25), (-10, -3), 1, 0, [], [(-1.5, 2.25), (-1.5, -3), (-10, -3)]),
    ],
)
def test_vertices(c1, c2, start_axis, end_axis, waypoints, expected):
    result = zx._manhatan_path(c1, c2, start_axis, end_axis, waypoints)
    assert result.dtype == numpy.float64 and result.ndim == 2 and result.shape[1] == 2
    assert [tuple(v) for v in result.tolist()] == [tuple(map(float, v)) for v in expected]
    # Every segment is axis-aligned, the ends are the centres.
    assert tuple(result[0]) == tuple(map(float, c1)) and tuple(result[-1]) == tuple(map(float, c2))
    for a, b in zip(result[:-1], result[1:]):
        assert (a[0] == b[0]) != (a[1] == b[1])


def test_end_anchored_values():
    # From the end: the last value is the x reached first along the end
    # axis, walking back from center2.
    result = zx._manhatan_path((0, 0), (10, 5), -1, 0, [2, 7])
    assert result.tolist() == [[0, 0], [0, 2], [7, 2], [7, 5], [10, 5]]


def test_skipped_point_warns():
    with pytest.warns(RuntimeWarning, match=exact("Skipped point (5, 0) from route")):
        result = zx._manhatan_path((0, 0), (10, 0), 0, -1, [(5, 0), (3, 0)])
    assert result.tolist() == [[0, 0], [10, 0]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=exact("Skipped point (5, 0) from route")):
            zx._manhatan_path((0, 0), (10, 0), 0, -1, [(5, 0), (3, 0)])


@pytest.mark.parametrize(
    "args, error, message",
    [
        (((0, 0), (1, 1), 0, 0), RuntimeError, "Expected 5 arguments."),
        (((0, 0), (1, 1), 0, 0, [], 1), RuntimeError, "Expected 5 arguments."),
        ((None, (1, 1), 0, 0, []), TypeError, "'center1' cannot be 'None'."),
        (((0, 0), (1, 2, 3), 0, 0, []), TypeError, "'center2' must be a sequence of 2 numbers."),
        (((0, 0), (1, 1), 0.5, 0, []), TypeError, None),
        (((0, 0), (1, 1), 0, "x", []), TypeError, None),
        (((0, 0), (1, 1), 0, 0, None), TypeError, "'waypoints' cannot be 'None'."),
        (((0, 0), (1, 1), 0, 0, [(1, 2, 3)]), RuntimeError, "Error parsing item 'waypoints[0]'."),
        (((0, 0), (1e15, 1e15), 0, 0, []), ValueError,
         "Argument 'center2' must be finite and within the coordinate range."),
        (((0, 0), (1, 1), 0, 0, [1e15, 2]), ValueError,
         "Argument 'waypoints' must be finite and within the coordinate range."),
        (((0, 0), (1, 1), 0, 0, [(float("nan"), 2)]), ValueError,
         "Argument 'waypoints' must be finite and within the coordinate range."),
        (((0, 0), (1, 1), 2**70, 0, []), OverflowError, None),
        (((0, 0), (1, 1), 0, 0, "ab"), RuntimeError, "Error parsing item 'waypoints[0]'."),
    ],
)
def test_argument_errors(args, error, message):
    with pytest.raises(Exception) as info:
        zx._manhatan_path(*args)
    if error is not None:
        assert info.type is error
    if message is not None:
        assert str(info.value) == message
