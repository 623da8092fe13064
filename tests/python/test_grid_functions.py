import math
import re

import numpy
import pytest

import zelphane.extension as zx

VALUE_ERROR = "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates."
FUNCTIONS = [zx.snap_to_grid, zx.grid_floor, zx.grid_ceil]


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.mark.parametrize(
    "function, value, kwargs, expected",
    [
        # Exact halves go to the larger multiple.
        (zx.snap_to_grid, 0.0015, {}, 0.002),
        (zx.snap_to_grid, -0.0015, {}, -0.001),
        (zx.snap_to_grid, 0.00149, {}, 0.001),
        (zx.snap_to_grid, -0.0025, {}, -0.002),
        # An odd step of 5 units: negatives more than half a step up round up.
        (zx.snap_to_grid, 3e-5, {"grid": 5e-5}, 5e-5),
        (zx.snap_to_grid, -3e-5, {"grid": 5e-5}, 0.0),
        (zx.snap_to_grid, -4e-5, {"grid": 5e-5}, -5e-5),
        (zx.snap_to_grid, 2e-5, {"grid": 5e-5}, 0.0),
        (zx.snap_to_grid, -2e-5, {"grid": 5e-5}, 0.0),
        (zx.snap_to_grid, -5e-5, {"grid": 5e-5}, -5e-5),
        # A one-unit step leaves every value as it is.
        (zx.snap_to_grid, -3e-5, {"grid": 1e-5}, -3e-5),
        (zx.snap_to_grid, 0.0123, {"multiple": 2}, 0.012),
        (zx.snap_to_grid, 0.0123, {"grid": 0.005, "multiple": 3}, 0.015),
        (zx.snap_to_grid, 7, {"grid": 2.5}, 7.5),
        (zx.snap_to_grid, 0.0, {}, 0.0),
        (zx.grid_floor, -0.0001, {}, -0.001),
        (zx.grid_floor, 0.0019, {}, 0.001),
        (zx.grid_floor, 0.002, {}, 0.002),
        (zx.grid_ceil, 0.0001, {}, 0.001),
        (zx.grid_ceil, -0.0019, {}, -0.001),
        (zx.grid_ceil, 0.0123, {"multiple": 2}, 0.014),
        (zx.grid_floor, 0.0123, {"grid": None, "multiple": 5}, 0.01),
        # Beyond 2^52 steps nothing is left to round; specials pass through.
        (zx.grid_floor, 1e30, {}, 1e30),
        (zx.grid_ceil, -math.inf, {}, -math.inf),
    ],
)
def test_scalars(function, value, kwargs, expected):
    result = function(value, **kwargs)
    assert type(result) is float
    assert result == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_nan_floor_and_ceil_and_snap_range(function):
    if function is zx.snap_to_grid:
        with pytest.raises(ValueError):
            function(math.nan)
        with pytest.raises(ValueError):
            function([0.0, 1e300])
    else:
        assert math.isnan(function(math.nan))


def test_configured_grid_is_the_default(monkeypatch):
    monkeypatch.setattr(zx.config, "grid", 0.005)
    assert zx.snap_to_grid(0.0124) == pytest.approx(0.01)
    assert zx.grid_ceil(0.0001) == pytest.approx(0.005)
    assert zx.grid_floor(-0.0001, grid=0.001) == pytest.approx(-0.001)


@pytest.mark.parametrize(
    "value, shape",
    [
        ([1 + 2j], (1, 2)),
        ([(1, 2), [3, 4]], (2, 2)),
        (numpy.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), (3, 2)),
        (numpy.array([[1, 2]], dtype=numpy.int32), (1, 2)),
        ([], (0, 2)),
        # Complex items are coordinates, and an empty string is an empty sequence.
        (numpy.array([1 + 1j, 2]), (2, 2)),
        ("", (0, 2)),
        ((), (0, 2)),
        ([1.0, 2.0], (2,)),
        ((1, 2, 3), (3,)),
        (numpy.array([1.0, 2.0]), (2,)),
        (numpy.array([True, False]), (2,)),
        (numpy.float64(1.5), None),
        (3, None),
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_result_shapes(function, value, shape):
    result = function(value)
    if shape is None:
        assert type(result) is float
    else:
        assert isinstance(result, numpy.ndarray) and result.dtype == numpy.float64 and result.shape == shape


@pytest.mark.parametrize(
    "function, value, expected",
    [
        (zx.snap_to_grid, [0.0015 - 0.0015j, (0.0123, -0.0004)], [[0.002, -0.001], [0.012, 0.0]]),
        (zx.grid_floor, [(0.0015, -0.0015)], [[0.001, -0.002]]),
        (zx.grid_ceil, [(0.0015, -0.0015)], [[0.002, -0.001]]),
        (zx.snap_to_grid, numpy.array([0.0015, -0.0015]), [0.002, -0.001]),
        (zx.grid_floor, [0.0015, -0.0015], [0.001, -0.002]),
        (zx.grid_ceil, numpy.array([1, 2], dtype=numpy.int64), [1, 2]),
    ],
)
def test_sequence_values(function, value, expected):
    assert numpy.ravel(function(value)).tolist() == pytest.approx(numpy.ravel(expected).tolist(), abs=1e-12)


def test_inputs_are_not_modified():
    points = numpy.array([[0.0015, 0.0025]])
    numbers = numpy.array([0.0015])
    zx.snap_to_grid(points)
    zx.grid_ceil(numbers)
    assert points.tolist() == [[0.0015, 0.0025]] and numbers.tolist() == [0.0015]


@pytest.mark.parametrize(
    "value",
    [
        None,
        1 + 2j,
        "ab",
        object(),
        numpy.zeros((2, 3)),
        numpy.zeros((2, 2, 2)),
        [1.0, "a"],
        [1.0, 2j],
        [(1, 2), 3],
        [(1, 2, 3)],
        [numpy.array([1.0])],
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_value_type_error(function, value):
    with pytest.raises(TypeError, match=exact(VALUE_ERROR)):
        function(value)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"grid": 0}, ValueError, "'grid' must be greater than 0."),
        ({"grid": 0.000001}, ValueError, "'grid' must be greater than 0."),
        ({"grid": -1}, ValueError, "'grid' must be greater than 0."),
        ({"grid": math.nan}, ValueError, "'grid' must be greater than 0."),
        ({"multiple": 0}, ValueError, "'multiple' must be greater than 0."),
        ({"multiple": -3}, ValueError, "'multiple' must be greater than 0."),
        ({"grid": "a"}, TypeError, None),
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_argument_errors_come_before_the_value(function, kwargs, error, message):
    # The value is invalid too; the grid and multiple are checked first.
    with pytest.raises(error, match=exact(message) if message else None):
        function(None, **kwargs)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_keywords(function):
    assert function(value=0.0123, grid=0.001, multiple=2) == function(0.0123, 0.001, 2)
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(1, multiple=1.5)


@pytest.mark.parametrize("function", [zx.grid_floor, zx.grid_ceil])
def test_huge_step_does_not_overflow(function):
    # The grid times the multiple passes the 64-bit range.
    assert math.isfinite(function(1.0, grid=1e13, multiple=2**31 - 1))
    assert zx.snap_to_grid(1.0, grid=1e13, multiple=2**31 - 1) == 0.0
