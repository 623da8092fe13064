"""s_bend_length: the lengths of the three regimes, grid rounding, the
configured default radius and the radius checks."""
import math
import re

import pytest

import zelphane.extension as zx


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def default_kwargs():
    saved = zx.config.default_kwargs
    yield
    zx.config.default_kwargs = saved


@pytest.fixture
def grid():
    saved = zx.config.grid
    yield
    zx.config.grid = saved


@pytest.mark.parametrize(
    "args, expected",
    [
        ((20, 5), 10.0),  # four radii or more: two half turns
        ((-20, 5), 10.0),
        ((12, 5, False), 10.0),  # two radii or more without meander
        ((12, 5), 9.798),  # sqrt(96) = 9.7979... rounded up to the grid
        ((6, 5), 9.166),  # sqrt(84) = 9.1651...
        ((0, 5), 0.0),
        ((1e300, 5), 10.0),  # saturates far beyond four radii
    ],
)
def test_s_bend_length(args, expected):
    assert zx.s_bend_length(*args) == pytest.approx(expected, abs=1e-12)


def test_s_bend_length_rounds_up_to_the_configured_grid(grid):
    zx.config.grid = 0.01
    assert zx.s_bend_length(12, 5) == pytest.approx(9.8)


def test_s_bend_length_takes_the_configured_radius(default_kwargs):
    zx.config.default_kwargs = {}
    with pytest.raises(RuntimeError, match=exact("Please set 'config.default_kwargs[\"radius\"]' before trying to use it.")):
        zx.s_bend_length(1)
    zx.config.default_kwargs = {"radius": 5}
    assert zx.s_bend_length(offset=20, radius=None) == 10.0
    assert zx.s_bend_length(12, meander=False) == 10.0


@pytest.mark.parametrize(
    "radius, error, message",
    [
        (0, ValueError, "Arc radius must be positive."),
        (-1, ValueError, "Arc radius must be positive."),
        (4e-6, ValueError, "Arc radius must be positive."),  # rounds to 0 database units
        (math.nan, ValueError, "Arc radius must be positive."),
        (1e20, ValueError, "Argument 'radius' must be finite and within the coordinate range."),
        ("5", TypeError, None),
    ],
)
def test_s_bend_length_refuses_bad_radii(radius, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        zx.s_bend_length(1, radius)
