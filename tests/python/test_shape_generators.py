"""The ready-made planar shapes: cross, linear_taper, ruler, vernier_scale and mmi."""
import math
import re

import numpy
import pytest

import zelphane.extension as zx

RANGE_ERROR = "Generated structures exceed the coordinate range."


def exact(message):
    return "^" + re.escape(message) + "$"


def signed_area(vertices):
    x, y = numpy.asarray(vertices).T
    return 0.5 * float(numpy.sum(x * numpy.roll(y, -1) - numpy.roll(x, -1) * y))


def kinds(structures):
    return [type(s).__name__ for s in structures]


# ----------------------------------------------------------------- cross


def test_cross_vertices_run_counterclockwise_around_four_arms():
    c = zx.cross(1, 0.5)
    assert isinstance(c, zx.Polygon)
    expected = [(-1, -0.25), (-0.25, -0.25), (-0.25, -1), (0.25, -1), (0.25, -0.25), (1, -0.25),
                (1, 0.25), (0.25, 0.25), (0.25, 1), (-0.25, 1), (-0.25, 0.25), (-1, 0.25)]
    numpy.testing.assert_allclose(c.vertices, expected, atol=1e-12)
    assert len(c.holes) == 0
    assert signed_area(c.vertices) == pytest.approx(c.area()) == pytest.approx(2 * 2 * 0.5 - 0.5 * 0.5)


@pytest.mark.parametrize(
    "arm_length, arm_width",
    [
        (1, 2),  # half the width reaches the arm length
        (1, 3),
        (1, 0),
        (1, 1e-5),  # one database unit: no half width
        (0, 0.5),
        (-1, 0.5),
        (1, -0.5),
    ],
)
def test_cross_that_does_not_fit_is_none(arm_length, arm_width):
    assert zx.cross(arm_length, arm_width) is None


def test_cross_vertices_snap_with_halves_going_up():
    # 1.0015 um is 15 database units past a 1 nm grid point: +1.0015 goes up
    # to 1.002, -1.0015 goes up to -1.001.
    c = zx.cross(1.0015, 0.5)
    assert c.x_min == pytest.approx(-1.001) and c.x_max == pytest.approx(1.002)
    assert c.y_min == pytest.approx(-1.001) and c.y_max == pytest.approx(1.002)


def test_cross_snaps_to_the_configured_grid(monkeypatch):
    monkeypatch.setattr(zx.config, "grid", 0.01)
    c = zx.cross(1, 0.5)
    # Half width 0.25 lies between the 0.01 grid points 0.25: kept.
    assert sorted(set(numpy.round(c.vertices[:, 0], 9))) == [-1, -0.25, 0.25, 1]
    c = zx.cross(1.004, 0.5)
    assert c.x_max == pytest.approx(1.0) and c.x_min == pytest.approx(-1.0)


# ----------------------------------------------------------- linear taper


@pytest.mark.parametrize(
    "length, widths, expected",
    [
        (2, 1, [(0, -0.5), (2, -0.5), (2, 0.5), (0, 0.5)]),
        (2, (0, 1), [(0, 0), (2, -0.5), (2, 0.5)]),
        (2, (1, 0), [(0, -0.5), (2, 0), (0, 0.5)]),
        (2, [0.5, 1.5], [(0, -0.25), (2, -0.75), (2, 0.75), (0, 0.25)]),
        (2, numpy.array([0.5, 1.5]), [(0, -0.25), (2, -0.75), (2, 0.75), (0, 0.25)]),
        (3, (1.5, 0.5), [(0, -0.75), (3, -0.25), (3, 0.25), (0, 0.75)]),
    ],
)
def test_linear_taper_vertices(length, widths, expected):
    taper = zx.linear_taper(length, widths)
    assert isinstance(taper, zx.Polygon)
    numpy.testing.assert_allclose(taper.vertices, expected, atol=1e-12)
    assert signed_area(taper.vertices) > 0


@pytest.mark.parametrize(
    "length, widths",
    [(2, 0), (2, (0, 0)), (0, 1), (-1, 1), (2, (-1, 1)), (2, (1, -1)), (1e-6, 1)],
)
def test_linear_taper_without_a_shape_is_none(length, widths):
    assert zx.linear_taper(length, widths) is None


@pytest.mark.parametrize(
    "widths, error, message",
    [
        ((1, 2, 3), TypeError, "'widths' must be a sequence of 2 numbers."),
        ("abc", TypeError, "'widths' must be a sequence of 2 numbers."),
        (None, TypeError, "'widths' cannot be 'None'."),
        ("ab", RuntimeError, "Error parsing item 'widths[0]'."),
        ((1, "b"), RuntimeError, "Error parsing item 'widths[1]'."),
        (1 + 1j, RuntimeError, "Unable to get value from 'widths'."),
        ((1, math.nan), ValueError, "Argument 'widths' must be finite and within the coordinate range."),
        (1e15, ValueError, "Argument 'widths' must be finite and within the coordinate range."),
    ],
)
def test_linear_taper_width_errors(widths, error, message):
    with pytest.raises(error, match=exact(message)):
        zx.linear_taper(2, widths)


def test_linear_taper_length_errors():
    with pytest.raises(ValueError, match=exact("Argument 'length' must be finite and within the coordinate range.")):
        zx.linear_taper(math.inf, 1)
    with pytest.raises(TypeError):
        zx.linear_taper("2", 1)
    with pytest.raises(TypeError):
        zx.linear_taper(2)


# ------------------------------------------------------------------ ruler


def marker_table(markers):
    """(x, length) of each rectangle marker, in order."""
    assert all(isinstance(m, zx.Rectangle) for m in markers)
    return [(round(m.center[0], 9), round(m.size[1], 9)) for m in markers]


def test_ruler_default_proportions():
    markers = zx.ruler(1, 1, 0.1)
    assert marker_table(markers) == [(0, 2), (1, 1), (2, 1), (3, 1), (4, 1), (5, 1.5), (6, 1), (7, 1), (8, 1),
                                     (9, 1), (10, 2)]
    for m in markers:
        # Standing on the axis.
        assert m.y_min == pytest.approx(0) and m.size[0] == pytest.approx(0.1) and m.rotation == 0


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"major_marker_steps": 0}, [(x, 1.5 if x % 5 == 0 else 1) for x in range(11)]),
        ({"major_marker_length": -1}, [(x, 1.5 if x == 5 else 1) for x in range(1, 10)]),
        ({"medium_marker_steps": 0}, [(x, 2 if x in (0, 10) else 1) for x in range(11)]),
        ({"medium_marker_length": -1}, [(x, 2 if x in (0, 10) else 1) for x in range(11)]),
        ({"num_markers": 4, "major_marker_steps": 3, "medium_marker_steps": 2},
         [(0, 2), (1, 1), (2, 1.5), (3, 2)]),
        ({"num_markers": 3, "major_marker_length": 3, "medium_marker_length": 2.5},
         [(0, 3), (1, 1), (2, 1)]),
        # Negative major steps: multiples still belong to the major kind, which has no marker.
        ({"num_markers": 4, "major_marker_steps": -2}, [(1, 1), (3, 1)]),
    ],
)
def test_ruler_marker_kinds(kwargs, expected):
    assert marker_table(zx.ruler(1, 1, 0.1, **kwargs)) == expected


def test_ruler_positions_without_a_minor_marker_stay_empty():
    markers = zx.ruler(1, 0, 0.1, medium_marker_length=1, major_marker_length=2)
    assert marker_table(markers) == [(0, 2), (5, 1), (10, 2)]


def test_ruler_runs_left_for_a_negative_unit():
    assert [x for x, _ in marker_table(zx.ruler(-0.5, 1, 0.1, num_markers=3))] == [0, -0.5, -1]


@pytest.mark.parametrize(
    "kwargs", [{"marker_width": 1e-5}, {"marker_width": 0}, {"num_markers": 0}, {"num_markers": -3}]
)
def test_ruler_without_markers_is_empty(kwargs):
    arguments = {"unit": 1, "minor_marker_length": 1, "marker_width": 0.1}
    arguments.update(kwargs)
    assert zx.ruler(**arguments) == []


def test_ruler_rectangles_keep_their_values_unsnapped():
    (marker,) = zx.ruler(1.00001, 1.00015, 0.00003, num_markers=1, major_marker_steps=0, medium_marker_steps=0)
    # Width 3 database units: 2 * (3 // 2) = 2; centre at floor(length / 2).
    numpy.testing.assert_allclose(marker.size, [0.00002, 1.00015], rtol=0, atol=1e-12)
    numpy.testing.assert_allclose(marker.center, [0, 0.50007], rtol=0, atol=1e-12)


def test_ruler_triangles_have_the_apex_on_the_axis_and_are_snapped():
    markers = zx.ruler(1.00001, 1, 0.1, num_markers=6, triangular_marker=True)
    assert kinds(markers) == ["Polygon"] * 6
    for i, m in enumerate(markers):
        x = round(i * 1.00001, 3)  # translated copies land on the 1 nm grid
        length = {0: 2, 5: 1.5}.get(i, 1)
        numpy.testing.assert_allclose(m.vertices, [(x, 0), (x + 0.05, length), (x - 0.05, length)], atol=1e-9)
        assert signed_area(m.vertices) > 0


def test_ruler_triangles_snap_to_the_configured_grid(monkeypatch):
    monkeypatch.setattr(zx.config, "grid", 0.005)
    (marker,) = zx.ruler(1, 1, 0.0123, num_markers=1, triangular_marker=True)
    # Half width 0.00615 snaps to 0.005.
    numpy.testing.assert_allclose(marker.vertices, [(0, 0), (0.005, 2), (-0.005, 2)], atol=1e-12)


def test_ruler_errors():
    with pytest.raises(ValueError, match=exact("Argument 'unit' must be finite and within the coordinate range.")):
        zx.ruler(math.nan, 1, 0.1)
    # The doubled default major length leaves the range first.
    with pytest.raises(ValueError, match="'major_marker_length'"):
        zx.ruler(1, 1.5e13, 0.1)
    with pytest.raises(RuntimeError, match=exact(RANGE_ERROR)):
        zx.ruler(1e12, 1, 0.1, num_markers=10**6)
    with pytest.raises(MemoryError):
        zx.ruler(1e-5, 1, 0.1, num_markers=2**31 - 1)
    with pytest.raises(OverflowError):
        zx.ruler(1, 1, 0.1, num_markers=2**40)
    with pytest.raises(TypeError):
        zx.ruler(1, 1)


# ---------------------------------------------------------- vernier scale


def test_vernier_scale_positions():
    main, secondary = scales = zx.vernier_scale(1, 1, 0.1)
    assert type(scales) is tuple and len(scales) == 2
    numpy.testing.assert_allclose([m.center[0] for m in main], range(11), atol=1e-9)
    numpy.testing.assert_allclose([m.center[0] for m in secondary], [0.9 * j for j in range(11)], atol=1e-9)
    for m in main:
        assert m.y_min == pytest.approx(0) and m.y_max == pytest.approx(1)
    for m in secondary:
        assert m.y_max == pytest.approx(0) and m.y_min == pytest.approx(-1)


def test_vernier_secondary_spacing_rounds_each_position():
    _, secondary = zx.vernier_scale(0.00007, 1, 0.1, divider=3)
    # Spacing 2 * 7 / 3 database units, each position rounded on its own.
    assert [round(m.center[0] * 1e5) for m in secondary] == [0, 5, 9, 14]


def test_vernier_triangles_face_each_other_across_the_gap():
    main, secondary = zx.vernier_scale(1, 1, 0.1, divider=2, gap=0.2, triangular_marker=True)
    assert kinds(main) == kinds(secondary) == ["Polygon"] * 3
    for x, (m, s) in zip([0, 1, 2], zip(main, [*secondary])):
        numpy.testing.assert_allclose(m.vertices, [(x, 0.1), (x + 0.05, 1.1), (x - 0.05, 1.1)], atol=1e-9)
    for x, s in zip([0, 0.5, 1], secondary):
        numpy.testing.assert_allclose(s.vertices, [(x, -0.1), (x - 0.05, -1.1), (x + 0.05, -1.1)], atol=1e-9)
    for p in main + secondary:
        assert signed_area(p.vertices) > 0


def test_vernier_rectangles_use_an_even_width_and_half_the_gap():
    main, secondary = zx.vernier_scale(1, 1, 0.00003, divider=2, gap=0.00003)
    for m in main:
        numpy.testing.assert_allclose(m.size, [0.00002, 1], atol=1e-12)
        assert m.center[1] == pytest.approx(0.50001, abs=1e-12)
    for s in secondary:
        numpy.testing.assert_allclose(s.size, [0.00002, 1], atol=1e-12)
        assert s.center[1] == pytest.approx(-0.50001, abs=1e-12)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 1, 0.1), {"divider": 1}),
        ((1, 1, 0.1), {"divider": -5}),
        ((0, 1, 0.1), {}),
        ((-1, 1, 0.1), {}),
        ((1, 0, 0.1), {}),
        ((1, 1, 1e-5), {}),
    ],
)
def test_vernier_scale_without_a_scale_is_two_empty_lists(args, kwargs):
    assert zx.vernier_scale(*args, **kwargs) == ([], [])


def test_vernier_scale_errors():
    with pytest.raises(ValueError, match=exact("Argument 'gap' must be finite and within the coordinate range.")):
        zx.vernier_scale(1, 1, 0.1, gap=math.inf)
    with pytest.raises(RuntimeError, match=exact(RANGE_ERROR)):
        zx.vernier_scale(1e12, 1, 0.1, divider=10**6)
    with pytest.raises(MemoryError):
        zx.vernier_scale(1e-5, 1, 0.1, divider=2**31 - 1)


# -------------------------------------------------------------------- mmi


def port_centres(ports):
    return [tuple(numpy.round([(p.x_min + p.x_max) / 2, (p.y_min + p.y_max) / 2], 9)) for p in ports]


def test_mmi_with_rectangular_ports():
    body, *ports = zx.mmi(10, 4, 2, 1, 0.5)
    assert isinstance(body, zx.Rectangle)
    numpy.testing.assert_allclose(body.center, [0, 0])
    numpy.testing.assert_allclose(body.size, [10, 4])
    assert kinds(ports) == ["Rectangle"] * 4
    assert port_centres(ports) == [(-5.5, -1), (-5.5, 1), (5.5, -1), (5.5, 1)]
    for p in ports:
        numpy.testing.assert_allclose(p.size, [1, 0.5])


def test_mmi_with_tapered_ports():
    body, left, *right = zx.mmi(10, 4, (1, 2), 1, 0.5, 1)
    numpy.testing.assert_allclose(left.vertices, [(-6, -0.25), (-5, -0.5), (-5, 0.5), (-6, 0.25)], atol=1e-12)
    numpy.testing.assert_allclose(right[0].vertices, [(6, -0.75), (5, -0.5), (5, -1.5), (6, -1.25)], atol=1e-12)
    numpy.testing.assert_allclose(right[1].vertices, [(6, 1.25), (5, 1.5), (5, 0.5), (6, 0.75)], atol=1e-12)
    for p in [left, *right]:
        assert signed_area(p.vertices) > 0


def test_mmi_port_width_zero_makes_triangles():
    _, left, right = zx.mmi(10, 4, 1, 1, 0, 1)
    numpy.testing.assert_allclose(left.vertices, [(-6, 0), (-5, -0.5), (-5, 0.5)], atol=1e-12)
    numpy.testing.assert_allclose(right.vertices, [(6, 0), (5, 0.5), (5, -0.5)], atol=1e-12)


def test_mmi_ports_come_without_a_body():
    ports = zx.mmi(0, 4, 1, 2, 0.5)
    assert kinds(ports) == ["Rectangle", "Rectangle"]
    assert (ports[0].x_min, ports[0].x_max) == pytest.approx((-2, 0))
    assert (ports[1].x_min, ports[1].x_max) == pytest.approx((0, 2))
    polygons = zx.mmi(0, 4, 1, 2, 0.5, 1)
    assert (polygons[0].x_min, polygons[0].x_max) == pytest.approx((-2, 0))
    assert (polygons[1].x_min, polygons[1].x_max) == pytest.approx((0, 2))


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"num_ports": (2, 0)}, [(-5.5, -1), (-5.5, 1)]),
        ({"num_ports": (0, 3)}, [(5.5, -1.33333), (5.5, 0), (5.5, 1.33333)]),
        ({"num_ports": -1}, []),
        ({"port_separation": (0.5, 0)}, [(-5.5, -0.25), (-5.5, 0.25), (5.5, -1), (5.5, 1)]),
        ({"port_separation": 0.00003}, [(-5.5, -0.00001), (-5.5, 0.00002), (5.5, -0.00001), (5.5, 0.00002)]),
        ({"port_separation": None}, [(-5.5, -1), (-5.5, 1), (5.5, -1), (5.5, 1)]),
        ({"port_length": (0, 1)}, [(5.5, -1), (5.5, 1)]),
        ({"port_width": (0.5, 0)}, [(-5.5, -1), (-5.5, 1)]),
        ({"port_width": (0.5, 0), "tapered_width": (0.5, -1)}, [(-5.5, -1), (-5.5, 1)]),
    ],
)
def test_mmi_sides(kwargs, expected):
    arguments = {"length": 10, "width": 4, "num_ports": 2, "port_length": 1, "port_width": 0.5}
    arguments.update(kwargs)
    body, *ports = zx.mmi(**arguments)
    assert isinstance(body, zx.Rectangle)
    assert port_centres(ports) == expected


def test_mmi_without_body_or_ports_is_empty():
    assert zx.mmi(0, 0, 0, 1, 0.5) == []
    assert zx.mmi(-1, 4, 2, -1, 0.5) == []


def test_mmi_port_counts_accept_numpy_values():
    assert len(zx.mmi(10, 4, numpy.array([1, 3]), 1, 0.5)) == 5
    assert len(zx.mmi(10, 4, numpy.int64(2), 1, 0.5)) == 5
    assert len(zx.mmi(10, 4, True, 1, 0.5)) == 3


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"num_ports": 2.5}, RuntimeError, "Unable to get value from 'num_ports'."),
        ({"num_ports": None}, TypeError, "'num_ports' cannot be 'None'."),
        ({"num_ports": (1, 2, 3)}, TypeError, "'num_ports' must be a sequence of 2 numbers."),
        ({"num_ports": numpy.array([1, 2, 3])}, TypeError, "'num_ports' must be a sequence of 2 numbers."),
        ({"num_ports": (1, 2.5)}, RuntimeError, "Error parsing item 'num_ports[1]'."),
        ({"num_ports": 2**64}, RuntimeError, "Unable to get value from 'num_ports'."),
        ({"port_length": None}, TypeError, "'port_length' cannot be 'None'."),
        ({"port_length": "x"}, TypeError, "'port_length' must be a sequence of 2 numbers."),
        ({"port_width": (1, "w")}, RuntimeError, "Error parsing item 'port_width[1]'."),
        ({"tapered_width": (1, 2, 3)}, TypeError, "'tapered_width' must be a sequence of 2 numbers."),
        ({"port_separation": 1j}, RuntimeError, "Unable to get value from 'port_separation'."),
        ({"port_length": math.inf}, ValueError,
         "Argument 'port_length' must be finite and within the coordinate range."),
        ({"width": math.nan}, ValueError, "Argument 'width' must be finite and within the coordinate range."),
        ({"port_separation": 1e13, "num_ports": 10**6}, RuntimeError, RANGE_ERROR),
        ({"port_length": 2e13, "length": 2e13}, RuntimeError, RANGE_ERROR),
    ],
)
def test_mmi_argument_errors(kwargs, error, message):
    arguments = {"length": 10, "width": 4, "num_ports": 2, "port_length": 1, "port_width": 0.5}
    arguments.update(kwargs)
    with pytest.raises(error, match=exact(message)):
        zx.mmi(**arguments)


def test_mmi_with_more_ports_than_memory_raises_memory_error():
    with pytest.raises(MemoryError):
        zx.mmi(10, 4, 10**15, 1, 0.5)
