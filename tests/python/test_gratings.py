"""Straight, apodized and focused gratings."""
import math
import re

import numpy
import pytest

import zelphane.extension as zx

RANGE_ERROR = "Generated structures exceed the coordinate range."
LENGTH_ERROR = "Argument '{}' must be finite and within the coordinate range."
SINGLE_PARAMETER = "Expression 'fill_factor' must have a single parameter."
N_SIN_ERROR = "'n_sin' must be smaller than the effective index."


def exact(message):
    return "^" + re.escape(message) + "$"


def llround(value):
    return int(math.copysign(math.floor(abs(value) + 0.5), value))


def teeth(structures):
    """(centre x, width, height) of rectangles, in database units."""
    assert all(isinstance(s, zx.Rectangle) for s in structures)
    for s in structures:
        assert s.rotation == 0 and s.center[1] == 0
    return [(round(s.center[0] * 1e5), round(s.size[0] * 1e5), round(s.size[1] * 1e5)) for s in structures]


def signed_area(vertices):
    x, y = numpy.asarray(vertices).T
    return 0.5 * float(numpy.sum(x * numpy.roll(y, -1) - numpy.roll(x, -1) * y))


# --------------------------------------------------------- straight grating


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1, 3, 2), [(75000, 50000, 200000), (175000, 50000, 200000), (275000, 50000, 200000)]),
        ((1, 3, 2, "0.2 + 0.6*u"), [(90000, 20000, 200000), (175000, 50000, 200000), (260000, 80000, 200000)]),
        # Odd tooth widths: the centre is the end minus half the width, truncated.
        ((1, 2, 2, 0.33333), [(83334, 33333, 200000), (183334, 33333, 200000)]),
        # Fill factors above 1 reach back over the previous period.
        ((1, 2, 2, 1.5), [(25000, 150000, 200000), (125000, 150000, 200000)]),
        # A single tooth uses u = 0.
        ((1, 1, 2, "0.3 + u"), [(85000, 30000, 200000)]),
        ((1, 1, 2, "u"), []),
        ((1, 3, 0), []),
        # One database unit is wide enough.
        ((1, 3, 0.00001), [(75000, 50000, 1), (175000, 50000, 1), (275000, 50000, 1)]),
        ((1, 0, 2), []),
        ((1, -4, 2), []),
        ((-1, 3, 2), []),
        ((1, 3, 2, 0), []),
        ((1, 3, 2, -0.5), []),
        # Tooth widths below half a database unit round to nothing; a half rounds up.
        ((1e-5, 3, 2, 0.4), []),
        ((1e-5, 2, 2), [(1, 1, 200000), (2, 1, 200000)]),
        # An infinite fill factor (at u = 0.5) makes no tooth; -2 neither.
        ((1, 3, 2, "1/(u - 0.5)"), [(200000, 200000, 200000)]),
    ],
)
def test_grating_teeth(args, expected):
    assert teeth(zx.grating(*args)) == expected


def test_grating_with_taper():
    taper, *rest = zx.grating(1, 3, 2, 0.5, 5, 0.5)
    assert isinstance(taper, zx.Polygon)
    numpy.testing.assert_allclose(taper.vertices, [(0, -0.25), (5, -1), (5, 1), (0, 0.25)], atol=1e-12)
    assert teeth(rest) == [(575000, 50000, 200000), (675000, 50000, 200000), (775000, 50000, 200000)]
    # A taper to a point, and none without a length.
    assert zx.grating(1, 1, 2, 0.5, 5)[0].vertices.tolist() == [[0, 0], [5, -1], [5, 1]]
    assert teeth(zx.grating(1, 1, 2, 0.5, 0, 0.5)) == [(75000, 50000, 200000)]
    # No width: nothing at all, the taper included.
    assert zx.grating(1, 3, 0, 0.5, 5, 0.5) == []
    # No periods: the taper alone.
    assert [type(s).__name__ for s in zx.grating(1, 0, 2, 0.5, 5, 0.5)] == ["Polygon"]


def test_grating_tooth_ends_follow_the_periods():
    structures = zx.grating(0.7, 50, 1.5, "0.1 + 0.8*u", 3)
    rectangles = structures[1:]
    assert len(rectangles) == 50
    centres = [round(r.center[0] * 1e5) for r in rectangles]
    widths = [round(r.size[0] * 1e5) for r in rectangles]
    assert widths == [llround(70000 * (0.1 + 0.8 * i / 49)) for i in range(50)]
    # Tooth i ends at taper_length + (i + 1) * period.
    assert centres == [300000 + (i + 1) * 70000 - widths[i] // 2 for i in range(50)]


def test_grating_fill_factor_expressions():
    text = zx.grating(1, 5, 2, "0.2 + 0.6*u")
    # A one-parameter Expression stands for the whole table, its own
    # parameter running along the grating.
    expression = zx.Expression("x", [("base", 0.2), ("ff", "base + 0.6*x")])
    assert teeth(zx.grating(1, 5, 2, expression)) == teeth(text)
    assert teeth(zx.grating(1, 5, 2, zx.Expression("t", "0.2 + 0.6*t"))) == teeth(text)
    # The parameter alone is the fill factor.
    assert teeth(zx.grating(1, 3, 2, zx.Expression("x", []))) == teeth(zx.grating(1, 3, 2, "u"))
    # Constants of any numeric type.
    assert teeth(zx.grating(1, 3, 2, numpy.float32(0.25))) == teeth(zx.grating(1, 3, 2, "0.25"))
    # The given Expression is not changed.
    assert expression.parameters == ["x"] and len(expression.expressions) == 2


@pytest.mark.parametrize(
    "fill_factor, error, message",
    [
        (zx.Expression(["x", "y"], "x + y"), RuntimeError, SINGLE_PARAMETER),
        (zx.Expression([], [("a", 0.5)]), RuntimeError, SINGLE_PARAMETER),
        (None, TypeError, "'fill_factor' cannot be 'None'."),
        ([1], TypeError, None),
        ("0.5 +", RuntimeError, None),
        ("v + 1", RuntimeError, None),
    ],
)
def test_grating_fill_factor_errors(fill_factor, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)) as raised:
        zx.grating(1, 3, 2, fill_factor)
    if isinstance(fill_factor, str):
        # The compilation message is the one Expression itself gives.
        with pytest.raises(RuntimeError) as own:
            zx.Expression("u", fill_factor)
        assert str(raised.value) == str(own.value)
        assert str(own.value).startswith("Compilation error near position ")


def test_grating_fill_factor_error_comes_before_the_width_check():
    with pytest.raises(RuntimeError, match=exact(SINGLE_PARAMETER)):
        zx.grating(1, 3, 1, zx.Expression(["x", "y"], "x"))
    # Without a width there is nothing to check.
    assert zx.grating(1, 3, 0, zx.Expression(["x", "y"], "x")) == []


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((math.nan, 3, 2), {}, ValueError, LENGTH_ERROR.format("period")),
        ((1, 3, math.inf), {}, ValueError, LENGTH_ERROR.format("width")),
        ((1, 3, 2), {"taper_length": 1e14}, ValueError, LENGTH_ERROR.format("taper_length")),
        ((1, 3, 2), {"taper_width": -math.inf}, ValueError, LENGTH_ERROR.format("taper_width")),
        ((1, 2.5, 2), {}, TypeError, None),
        ((1, 2**70, 2), {}, OverflowError, None),
        ((1e6, 10**8, 1), {}, RuntimeError, RANGE_ERROR),
        ((1, 3, 2, 1e20), {}, RuntimeError, RANGE_ERROR),
        ((1e-5, 10**15, 1), {}, MemoryError, None),
    ],
)
def test_grating_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        zx.grating(*args, **kwargs)


def test_grating_of_a_million_teeth():
    structures = zx.grating(0.5, 10**6, 1)
    assert len(structures) == 10**6
    assert teeth([structures[0], structures[-1]]) == [(37500, 25000, 100000), (50000000000 - 12500, 25000, 100000)]


# --------------------------------------------------------- apodized grating


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.5, (0.3, 0.4, 0.5), 2), [(65000, 30000, 200000), (150000, 40000, 200000), (245000, 50000, 200000)]),
        # A width that is not positive moves the next tooth back by that much.
        (((0.5, 0.5, 0.5), (0.3, -0.1, 0.3), 2), [(65000, 30000, 200000), (185000, 30000, 200000)]),
        (((0.5, 0.5, 0.5), (0.3, 0, 0.3), 2), [(65000, 30000, 200000), (195000, 30000, 200000)]),
        # The shorter list repeats its last item.
        (((0.5, 1), 0.2, 2), [(60000, 20000, 200000), (180000, 20000, 200000)]),
        ((numpy.array([0.5, 1.0]), [0.2, 0.3, 0.1], 2),
         [(60000, 20000, 200000), (185000, 30000, 200000), (305000, 10000, 200000)]),
        # Odd widths: the centre is the start plus half the width rounded down.
        ((0, 0.00003, 1), [(1, 3, 100000)]),
        # The teeth take the magnitude of the grating width.
        ((0.5, 0.3, -2), [(65000, 30000, 200000)]),
        # Negative gaps step back.
        (((1, -0.5), 0.2, 1), [(110000, 20000, 100000), (80000, 20000, 100000)]),
    ],
)
def test_apodized_grating_teeth(args, expected):
    assert teeth(zx.apodized_grating(*args)) == expected


def test_apodized_grating_with_taper():
    taper, *rest = zx.apodized_grating(0.5, (0.3, 0.4), 2, 5, 0.5)
    numpy.testing.assert_allclose(taper.vertices, [(0, -0.25), (5, -1), (5, 1), (0, 0.25)], atol=1e-12)
    assert teeth(rest) == [(565000, 30000, 200000), (650000, 40000, 200000)]
    assert teeth(zx.apodized_grating(0.5, 0.3, 2, taper_length=-1, taper_width=0.5)) == [(-35000, 30000, 200000)]


@pytest.mark.parametrize(
    "gaps, widths, error, message",
    [
        ((), 0.3, RuntimeError, "Length of teeth spacings must be > 0."),
        ((), (), RuntimeError, "Length of teeth spacings must be > 0."),
        (0.5, [], RuntimeError, "Length of teeth widths must be > 0."),
        (numpy.array([]), [], RuntimeError, "Length of teeth spacings must be > 0."),
        (None, 0.3, TypeError, "'teeth_gaps' cannot be 'None'."),
        (0.5, None, TypeError, "'teeth_widths' cannot be 'None'."),
        # The gaps are read first.
        (None, None, TypeError, "'teeth_gaps' cannot be 'None'."),
        ("x", 0.3, RuntimeError, "Error parsing item 'teeth_gaps[0]'."),
        ([0.1, 2j], 0.3, RuntimeError, "Expected real values. 'teeth_gaps[1]' is complex."),
        (0.5, 1j, RuntimeError, "Unable to get value from 'teeth_widths'."),
        (numpy.array([[0.5, 0.6]]), 0.3, RuntimeError, "Cannot convert array 'teeth_gaps[0]' to number."),
        (0.5, object(), TypeError, "'teeth_widths' must be a sequence of numbers."),
        ([0.5, math.nan], 0.3, ValueError, LENGTH_ERROR.format("teeth_gaps")),
        (0.5, [0.3, 1e14], ValueError, LENGTH_ERROR.format("teeth_widths")),
        ([1e13] * 3, 1, RuntimeError, RANGE_ERROR),
        ([-1e13] * 3, 1, RuntimeError, RANGE_ERROR),
    ],
)
def test_apodized_grating_errors(gaps, widths, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        zx.apodized_grating(gaps, widths, 2)


def test_apodized_grating_other_argument_errors():
    with pytest.raises(ValueError, match=exact(LENGTH_ERROR.format("width"))):
        zx.apodized_grating(0.5, 0.3, math.nan)
    with pytest.raises(ValueError, match=exact(LENGTH_ERROR.format("taper_length"))):
        zx.apodized_grating(0.5, 0.3, 2, math.inf)
    with pytest.raises(TypeError):
        zx.apodized_grating(0.5, 0.3)


# ---------------------------------------------------------- focused grating


def ellipse(q, r):
    """(semi-axis along x, along y, centre x) of the line of ratio q and axis parameter r."""
    s = 1 - q * q
    a = r / s
    return a, r / math.sqrt(s), q * a


def sector(b, extent, angle):
    h = extent / 2
    if angle:
        return (-h, h)
    if h >= b:
        return (-90, 90)
    phi = math.degrees(math.atan2(h, b * math.sqrt(1 - (h / b) ** 2)))
    return (-phi, phi)


def tooth_values(inner, outer, extent, angle):
    """radius, inner radius and centre in database units, and the sector, of a tooth circle."""
    return ((llround(outer[0] * 1e5), llround(outer[1] * 1e5)), (llround(inner[0] * 1e5), llround(inner[1] * 1e5)),
            llround((inner[2] + outer[2]) / 2 * 1e5), sector(outer[1], extent, angle))


def focused_reference(wavelength, period, n_sin, focal_length, length, extent, angle, fill):
    n_eff = wavelength / period + n_sin
    q, a = n_sin / n_eff, wavelength / n_eff
    first, last = llround(focal_length / period), llround((focal_length + length) / period)
    step = 1 / (last - first) if first < last else 1
    result = []
    for m in range(first, last + 1):
        f = fill((m - first) * step)
        result.append(tooth_values(ellipse(q, (m + min(f, 0)) * a), ellipse(q, (m + max(f, 0)) * a), extent, angle))
    return result


def circle_values(c):
    assert isinstance(c, zx.Circle) and c.rotation == 0 and c.center[1] == 0
    radius = numpy.broadcast_to(c.radius, 2)
    inner = numpy.broadcast_to(c.inner_radius, 2)
    return (tuple(round(v * 1e5) for v in radius), tuple(round(v * 1e5) for v in inner), round(c.center[0] * 1e5),
            tuple(c.sector))


def assert_teeth_match(circles, expected):
    assert len(circles) == len(expected)
    for circle, reference in zip(circles, expected):
        got = circle_values(circle)
        assert got[:3] == reference[:3]
        assert got[3] == pytest.approx(reference[3], abs=1e-12)


def test_focused_grating_with_normal_incidence_makes_circular_rings():
    circles = zx.focused_grating(1.55, 0.6, 0, 10, 5, angle=30)
    assert len(circles) == 9
    for m, c in zip(range(17, 26), circles):
        assert c.radius == pytest.approx(0.6 * (m + 0.5), abs=1e-5)
        assert c.inner_radius == pytest.approx(0.6 * m, abs=1e-5)
        assert tuple(c.sector) == (-15, 15)
        assert tuple(c.center) == (0, 0)


@pytest.mark.parametrize(
    "args, kwargs, fill",
    [
        ((1.55, 0.62, 0.37, 12, 6), {"angle": 25}, lambda u: 0.5),
        ((1.55, 0.62, 0.37, 12, 6), {"width": 8}, lambda u: 0.5),
        ((1.31, 0.5, 0.2, 8, 3), {"width": 6, "fill_factor": "0.3 + 0.4*u"}, lambda u: 0.3 + 0.4 * u),
        ((1.31, 0.5, -0.2, 8, 3), {"angle": 40, "fill_factor": "0.6 - u"}, lambda u: 0.6 - u),
        # Wider than the lines: half ellipses.
        ((1.55, 0.6, 0.3, 3, 2), {"width": 100}, lambda u: 0.5),
        # One line: u = 0.
        ((1.55, 0.6, 0.3, 10, 0), {"angle": 20, "fill_factor": "0.2 + 0.6*u"}, lambda u: 0.2 + 0.6 * u),
        ((1.55, 0.6, 0, 0, 1.2), {"angle": 20}, lambda u: 0.5),
    ],
)
def test_focused_grating_teeth_follow_the_ellipse_formulas(args, kwargs, fill):
    circles = zx.focused_grating(*args, **kwargs)
    angle = "angle" in kwargs
    extent = kwargs["angle"] if angle else kwargs["width"]
    assert_teeth_match(circles, focused_reference(*args, extent, angle, fill))


def test_focused_grating_lines_meet_the_axis_at_whole_periods():
    # For any n_sin, the outer ellipse of tooth m reaches the axis at (m + f) * period.
    period = 0.63
    for c, m in zip(zx.focused_grating(1.55, period, 0.45, 9, 4, angle=10, fill_factor=0.4), range(14, 22)):
        radius = numpy.broadcast_to(c.radius, 2)
        inner = numpy.broadcast_to(c.inner_radius, 2)
        assert radius[0] > radius[1] > inner[1]
        # The centres of the two ellipses are a quarter of their semi-axis
        # differences apart from their midpoint; their right vertices lie at
        # the lines' axis points.
        q = 0.45 / (1.55 / period + 0.45)
        c_outer = c.center[0] + q * (radius[0] - inner[0]) / 2
        c_inner = c.center[0] - q * (radius[0] - inner[0]) / 2
        assert c_outer + radius[0] == pytest.approx((m + 0.4) * period, abs=3e-5)
        assert c_inner + inner[0] == pytest.approx(m * period, abs=3e-5)


def test_focused_grating_width_ends_each_circular_arc_at_half_the_width():
    circles = zx.focused_grating(1.55, 0.6, 0, 10, 3, width=8)
    for c in circles:
        phi = math.degrees(math.asin(4 / c.radius))
        assert tuple(c.sector) == pytest.approx((-phi, phi), abs=1e-12)
        polygon = c.to_polygon()
        assert polygon.y_max == pytest.approx(4, abs=1e-3) and polygon.y_min == pytest.approx(-4, abs=1e-3)
    # At least twice the outer semi-axis: half rings.
    for c in zx.focused_grating(1.55, 0.6, 0, 1, 1, width=20):
        assert tuple(c.sector) == (-90, 90)


def test_focused_grating_negative_fill_factor_reaches_back():
    (c,) = zx.focused_grating(1.55, 0.6, 0, 6, 0, angle=10, fill_factor=-0.25)
    assert c.inner_radius == pytest.approx(0.6 * 9.75, abs=1e-5)
    assert c.radius == pytest.approx(0.6 * 10, abs=1e-5)


def test_focused_grating_non_finite_fill_factor_makes_no_tooth():
    circles = zx.focused_grating(1.55, 0.6, 0, 6, 1.2, angle=10, fill_factor="1/(u - 0.5)")
    # Lines 10 to 12: f = -2 at u = 0, infinite at u = 0.5, 2 at u = 1.
    assert [round(c.inner_radius, 5) for c in circles] == [round(0.6 * 8, 5), round(0.6 * 12, 5)]
    assert [round(c.radius, 5) for c in circles] == [6.0, round(0.6 * 14, 5)]


def test_focused_grating_at_the_focal_point():
    structures = zx.focused_grating(1.55, 0.6, 0, 0, 1.2, angle=30, input_width=0.5)
    # No input region: the first line is the focus itself.
    assert [type(s).__name__ for s in structures] == ["Circle"] * 3
    first = structures[0]
    assert first.inner_radius == 0 and first.radius == pytest.approx(0.3)
    polygon = first.to_polygon()
    # A full sector: its apex is the circle centre.
    assert [0, 0] in polygon.vertices.tolist()


@pytest.mark.parametrize("n_sin", [0, 0.45, -0.3])
@pytest.mark.parametrize("input_width", [0.5, 0.00003, 0])
def test_focused_grating_input_region(n_sin, input_width):
    period = 0.6
    region, *circles = zx.focused_grating(1.55, period, n_sin, 10, 2, angle=24, input_width=input_width,
                                          fill_factor="0.3 + 0.2*u")
    assert isinstance(region, zx.Polygon) and len(circles) == 4
    vertices = region.vertices.tolist()
    assert signed_area(vertices) > 0
    aperture = round(input_width * 1e5)
    top, bottom = (aperture + 1) // 2 / 1e5, -(aperture // 2) / 1e5
    top, bottom = round(top, 3), round(bottom, 3)  # snapped to the 1 nm grid
    if top != bottom:
        i = vertices.index([0, top])
        assert vertices[i + 1] == [0, bottom]
    else:
        assert [0, 0] in vertices
    # Only the aperture lies on the y axis; the rest is the arc of line
    # first - 1 + f, which meets the axis at that many periods.
    arc = [v for v in vertices if v[0] != 0]
    assert len(arc) == len(vertices) - (2 if top != bottom else 1)
    line = 17 - 1 + 0.3
    assert line * period - 0.02 < region.x_max <= line * period + 1e-3
    n_eff = 1.55 / period + n_sin
    q = n_sin / n_eff
    a = line * 1.55 / n_eff / (1 - q * q)
    b = line * 1.55 / n_eff / math.sqrt(1 - q * q)
    centre = q * a
    for x, y in arc:
        assert math.hypot((x - centre) / a, y / b) == pytest.approx(1, abs=2e-3 / b)
    # The arc runs from the lower to the upper sector edge, seen from the
    # centre of its ellipse.
    for (x, y), edge in zip((arc[0], arc[-1]), (-12, 12)):
        assert math.degrees(math.atan2(y, x - centre)) == pytest.approx(edge, abs=0.05)


def test_focused_grating_input_region_needs_a_line_before_the_first():
    # F / period rounds to 0: the first line is the focus.
    assert [type(s).__name__ for s in zx.focused_grating(1.55, 0.6, 0, 0.2, 1, angle=30, input_width=0.5)] == [
        "Circle"
    ] * 3


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1.55, 0.6, 0, 10, 5), {}, ValueError, "One of 'width' and 'angle' must be defined."),
        ((1.55, 0.6, 0, 10, 5), {"width": None, "angle": None}, ValueError,
         "One of 'width' and 'angle' must be defined."),
        ((1.55, 0.6, 0, 10, 5), {"width": 5, "angle": 30}, ValueError,
         "Only one of 'width' and 'angle' can be defined."),
        ((0, 0.6, 0, 10, 5), {"angle": 30}, RuntimeError, "'wavelength' must be positive."),
        ((-1, 0.6, 0, 10, 5), {"angle": 30}, RuntimeError, "'wavelength' must be positive."),
        ((1.55, 0, 0, 10, 5), {"angle": 30}, RuntimeError, "'period' must be positive."),
        ((1.55, 0.6, 0, -1, 5), {"angle": 30}, RuntimeError, "'focal_length' must be non-negative."),
        ((1.55, 0.6, 0, 10, -5), {"angle": 30}, RuntimeError, "'grating_length' must be non-negative."),
        ((1.55, 0.6, 0, 10, 5), {"angle": 0}, RuntimeError, "'width' and 'angle' must be positive."),
        ((1.55, 0.6, 0, 10, 5), {"width": -2}, RuntimeError, "'width' and 'angle' must be positive."),
        ((1.55, 0.6, 0, 10, 5), {"angle": 30, "input_width": -1}, RuntimeError,
         "'input_width' must be non-negative."),
        # Checks run in order: the first failing one is reported.
        ((0, 0, 0, -1, -1), {"angle": -1, "input_width": -1}, RuntimeError, "'wavelength' must be positive."),
        ((1.55, 0.6, 0, 10, 5), {"angle": 30, "fill_factor": zx.Expression(["a", "b"], "a")}, RuntimeError,
         SINGLE_PARAMETER),
        ((1.55, 0.6, 0, 10, 5), {"angle": 30, "fill_factor": "1 +"}, RuntimeError,
         'Compilation error near position 4 in expression "1 +".'),
        ((1.55, 0.6, 0, 10, 5), {"angle": 30, "fill_factor": None}, TypeError, "'fill_factor' cannot be 'None'."),
        # |n_sin| must stay below the effective index 1.55 / 0.6 + n_sin.
        ((1.55, 0.6, -1.3, 10, 5), {"angle": 30}, RuntimeError, N_SIN_ERROR),
        ((1.55, 0.6, math.nan, 10, 5), {"angle": 30}, RuntimeError, N_SIN_ERROR),
        ((1.55, 0.6, math.inf, 10, 5), {"angle": 30}, RuntimeError, N_SIN_ERROR),
        ((math.nan, 0.6, 0, 10, 5), {"angle": 30}, ValueError, LENGTH_ERROR.format("wavelength")),
        ((1.55, math.inf, 0, 10, 5), {"angle": 30}, ValueError, LENGTH_ERROR.format("period")),
        ((1.55, 0.6, 0, 1e14, 5), {"angle": 30}, ValueError, LENGTH_ERROR.format("focal_length")),
        ((1.55, 0.6, 0, 10, math.nan), {"angle": 30}, ValueError, LENGTH_ERROR.format("length")),
        ((1.55, 0.6, 0, 10, 5), {"width": math.inf}, ValueError, LENGTH_ERROR.format("width")),
        ((1.55, 0.6, 0, 10, 5), {"angle": 30, "input_width": math.nan}, ValueError,
         LENGTH_ERROR.format("input_width")),
        ((1.55, 0.6, 0, 10, 5), {"angle": math.inf}, ValueError, "Argument 'angle' must be finite."),
        ((1.55, 0.6, 0, 10, 5), {"angle": "30"}, TypeError, None),
        ((1.55, 0.6, 0, 10, 5), {"width": [1]}, TypeError, None),
        ((1.55, 0.6, 0, 10, 5), {"angle": 30, "input_width": "w"}, TypeError, None),
        ((1.55, 0.6, 0, 10), {"angle": 30}, TypeError, None),
        # Nearly grazing lines grow past the coordinate range.
        ((1.55, 0.6, -1.2916, 1e12, 0), {"angle": 10}, RuntimeError, RANGE_ERROR),
        # More teeth than memory could hold.
        ((1.55, 1e-5, 0, 0, 1e10), {"angle": 10}, MemoryError, None),
        ((1.55, 1e-300, 0, 0, 1), {"angle": 10}, MemoryError, None),
    ],
)
def test_focused_grating_errors(args, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        zx.focused_grating(*args, **kwargs)


def test_focused_grating_fill_factor_expression_runs_from_0_to_1():
    text = zx.focused_grating(1.55, 0.6, 0.3, 10, 3, angle=20, fill_factor="0.2 + 0.6*u")
    expression = zx.focused_grating(1.55, 0.6, 0.3, 10, 3, angle=20,
                                    fill_factor=zx.Expression("s", [("ff", "0.2 + 0.6*s")]))
    assert [circle_values(c) for c in expression] == [circle_values(c) for c in text]


def test_focused_grating_of_a_thousand_teeth():
    circles = zx.focused_grating(1.55, 0.6, 0.3, 10, 999 * 0.6, angle=20, input_width=0.5)
    assert len(circles) == 1001


# ------------------------------------------------- apodized focused grating


def apodized_reference(gaps, widths, n_eff, n_sin, focal_length, extent, angle):
    def through(x, ne):
        return ellipse(n_sin / ne, x * (ne - n_sin) / ne)

    result = []
    end = focal_length - gaps[0]
    for g, d, ne in zip(gaps, widths, n_eff):
        start = end + g
        end = start + d
        if end > start:
            result.append(tooth_values(through(start, ne), through(end, ne), extent, angle))
    return result


def test_apodized_focused_grating_single_tooth():
    (c,) = zx.apodized_focused_grating(0.3, 0.3, 2.8, 0, 10, angle=20)
    assert c.inner_radius == pytest.approx(10) and c.radius == pytest.approx(10.3)
    assert tuple(c.sector) == (-10, 10) and tuple(c.center) == (0, 0)
    region, c = zx.apodized_focused_grating(0.3, 0.3, 2.8, 0, 10, angle=20, input_width=0.5)
    assert isinstance(region, zx.Polygon)
    assert region.x_max == pytest.approx(9.7, abs=5e-3) and region.x_max <= 9.7
    assert [0, 0.25] in region.vertices.tolist() and [0, -0.25] in region.vertices.tolist()


@pytest.mark.parametrize(
    "gaps, widths, n_eff, n_sin, kwargs",
    [
        ((0.3, 0.2, 0.25), (0.3, 0.35, 0.4), (2.8, 2.7, 2.6), 0.4, {"angle": 30}),
        ((0.3, 0.2, 0.25), (0.3, -0.1, 0.4), 2.8, 0.4, {"width": 6}),
        (0.2, (0.3, 0.2, 0.25, 0.3), (2.6, 2.7), -0.3, {"width": 100}),
        ((0.1, 0.5), 0.0, 2.5, 0.2, {"angle": 15}),
    ],
)
def test_apodized_focused_grating_teeth_follow_the_ellipse_formulas(gaps, widths, n_eff, n_sin, kwargs):
    circles = zx.apodized_focused_grating(gaps, widths, n_eff, n_sin, 12, **kwargs)
    lists = [list(numpy.atleast_1d(v)) for v in (gaps, widths, n_eff)]
    count = max(len(v) for v in lists)
    for v in lists:
        v.extend([v[-1]] * (count - len(v)))
    angle = "angle" in kwargs
    expected = apodized_reference(*lists, n_sin, 12, kwargs["angle"] if angle else kwargs["width"], angle)
    assert_teeth_match(circles, expected)


def test_apodized_focused_grating_repeats_the_last_index():
    short = zx.apodized_focused_grating((0.3, 0.2, 0.25), 0.3, (2.8, 2.6), 0.4, 12, angle=30)
    full = zx.apodized_focused_grating((0.3, 0.2, 0.25), 0.3, (2.8, 2.6, 2.6), 0.4, 12, angle=30)
    assert [circle_values(c) for c in short] == [circle_values(c) for c in full]


def test_apodized_focused_grating_input_region_follows_the_first_index():
    region, _ = zx.apodized_focused_grating(0.4, 0.3, 2.6, 0.5, 10, angle=20, input_width=0.4)
    # The input line passes through the axis at focal_length - gap.
    assert region.x_max == pytest.approx(9.6, abs=6e-3) and region.x_max <= 9.6 + 1e-3
    # A gap of the whole focal length closes the region on the focus.
    region, _ = zx.apodized_focused_grating(10, 0.3, 2.6, 0.5, 10, angle=20, input_width=0.4)
    assert region.x_max == 0


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (((), (), (), 0, 10), {"angle": 20}, RuntimeError, "Length of teeth spacings must be > 0."),
        ((0.3, (), (), 0, 10), {"angle": 20}, RuntimeError, "Length of teeth widths must be > 0."),
        ((0.3, 0.3, (), 0, 10), {"angle": 20}, RuntimeError, "Length of n_eff must be > 0."),
        # The widths are read first, then the gaps, then the indices.
        ((None, None, None, 0, 10), {"angle": 20}, TypeError, "'teeth_widths' cannot be 'None'."),
        ((None, 0.3, None, 0, 10), {"angle": 20}, TypeError, "'teeth_gaps' cannot be 'None'."),
        (((), 0.3, None, 0, 10), {"angle": 20}, TypeError, "'n_eff' cannot be 'None'."),
        ((0.3, 0.3, [2.8, "x"], 0, 10), {"angle": 20}, RuntimeError, "Error parsing item 'n_eff[1]'."),
        ((0.3, 0.3, (2.8, 0), 0, 10), {"angle": 20}, RuntimeError, "'n_eff' must be a positive value."),
        ((0.3, 0.3, -2.8, 0, 10), {"angle": 20}, RuntimeError, "'n_eff' must be a positive value."),
        ((0.3, 0.3, math.nan, 0, 10), {"angle": 20}, RuntimeError, "'n_eff' must be a positive value."),
        ((0.3, 0.3, math.inf, 0, 10), {"angle": 20}, RuntimeError, "'n_eff' must be a positive value."),
        ((0.3, 0.3, 2.8, 0, -10), {"angle": 20}, RuntimeError, "'focal_length' must be non-negative."),
        ((0.3, 0.3, 2.8, 0, 10), {"width": -20}, RuntimeError, "'width' and 'angle' must be positive."),
        ((0.3, 0.3, 2.8, 0, 10), {"angle": 20, "input_width": -1}, RuntimeError,
         "'input_width' must be non-negative."),
        ((0.3, 0.3, (2.8, 2.5), 2.6, 10), {"angle": 20}, RuntimeError, N_SIN_ERROR),
        ((0.3, 0.3, 2.8, -2.8, 10), {"angle": 20}, RuntimeError, N_SIN_ERROR),
        ((0.3, 0.3, 2.8, math.nan, 10), {"angle": 20}, RuntimeError, N_SIN_ERROR),
        ((11, 0.3, 2.8, 0, 10), {"angle": 20, "input_width": 0.5}, RuntimeError,
         "'teeth_gaps' first gap must not exceed 'focal_length'."),
        ((0.3, 0.3, 2.8, 0, 10), {}, ValueError, "One of 'width' and 'angle' must be defined."),
        ((0.3, 0.3, 2.8, 0, 10), {"width": 1, "angle": 2}, ValueError,
         "Only one of 'width' and 'angle' can be defined."),
        ((0.3, [0.3, math.inf], 2.8, 0, 10), {"angle": 20}, ValueError, LENGTH_ERROR.format("teeth_widths")),
        ((math.nan, 0.3, 2.8, 0, 10), {"angle": 20}, ValueError, LENGTH_ERROR.format("teeth_gaps")),
        ((0.3, 0.3, 2.8, 0, math.inf), {"angle": 20}, ValueError, LENGTH_ERROR.format("focal_length")),
        ((0.3, 0.3, 2.8, 0, 10), {"angle": math.nan}, ValueError, "Argument 'angle' must be finite."),
    ],
)
def test_apodized_focused_grating_errors(args, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        zx.apodized_focused_grating(*args, **kwargs)


def test_apodized_focused_grating_first_gap_beyond_the_focus_is_fine_without_input():
    (c,) = zx.apodized_focused_grating(11, 0.3, 2.8, 0, 10, angle=20)
    assert c.inner_radius == pytest.approx(10) and c.radius == pytest.approx(10.3)


def test_apodized_focused_grating_teeth_without_width_are_left_out():
    assert zx.apodized_focused_grating(0.3, (0, -0.2), 2.8, 0, 10, angle=20) == []
