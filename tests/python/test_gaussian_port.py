"""GaussianPort: construction rules, waist conventions, comparisons,
reflection and the beam fields against an independent implementation."""
import copy
import math
import re

import numpy
import orthovex
import pytest

from zelphane.extension import GaussianPort, Rectangle
from gaussian_reference import gaussian_beam
from helpers import store_round_trip

ETA0 = 376.73031366685353


def exact(message):
    return "^" + re.escape(message) + "$"


def test_construction_and_attributes():
    port = GaussianPort((0.00026, -0.00025, 1), (0, 3, 4), 2.5, 1.5, 30, 0.01)
    assert port.center.tolist() == [0.0005, 0.0, 1.0]
    assert port.input_vector.tolist() == pytest.approx([0, 0.6, 0.8])
    assert (port.waist_radius, port.waist_position, port.polarization_angle, port.field_tolerance) == (2.5, 1.5, 30, 0.01)
    assert (port.num_modes, port.added_solver_modes, port.classification) == (1, 0, "optical")
    assert repr(port) == ("GaussianPort((0.0005, 0, 1), (0, 0.6, 0.8), waist_radius=2.5, waist_position=1.5, "
                          "polarization_angle=30, field_tolerance=0.01)")
    assert str(port) == "GaussianPort at (0.0005, 0, 1)"
    defaults = GaussianPort((0, 0, 0), (0, 0, 1), 2)
    assert (defaults.waist_position, defaults.polarization_angle, defaults.field_tolerance) == (0, 0, 0.001)


@pytest.mark.parametrize(
    "vector, stored",
    [((1, 0, 0), -5), ((-1, 0, 0), 5), ((0.6, -0.8, 0), 5), ((1, -1, 0), -5), ((0, 0, 2), -5)],
)
def test_waist_distance_follows_the_dominant_component(vector, stored):
    port = GaussianPort((0, 0, 0), vector, 2, waist_distance=5)
    assert port.waist_position == stored and port.waist_distance == 5
    # Only one of the two may be given; NaN counts as not given, and so does
    # None for the distance (the default its signature shows).
    assert GaussianPort((0, 0, 0), vector, 2, math.nan, waist_distance=5).waist_position == stored
    assert GaussianPort((0, 0, 0), vector, 2, 1, waist_distance=None).waist_position == 1
    assert GaussianPort((0, 0, 0), vector, 2, waist_distance=None).waist_position == 0
    assert GaussianPort((0, 0, 0), vector, 2, waist_distance=math.nan).waist_position == 0
    with pytest.raises(RuntimeError, match=exact("Only one of 'waist_position' and 'waist_distance' must be specified.")):
        GaussianPort((0, 0, 0), vector, 2, 1, waist_distance=5)
    port.waist_distance = -2
    assert port.waist_position == -stored / 5 * 2 and port.waist_distance == -2
    # The stored position stays when the direction turns.
    port.input_vector = [-c for c in vector]
    assert port.waist_position == -stored / 5 * 2 and port.waist_distance == 2


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"waist_radius": 0}, ValueError, "Argument 'waist_radius' must be positive."),
        ({"waist_radius": math.nan}, ValueError, "Argument 'waist_radius' must be positive."),
        ({"waist_radius": math.inf}, ValueError, "Argument 'waist_radius' must be finite."),
        ({"field_tolerance": 0}, ValueError, "Argument 'field_tolerance' must be strictly between 0 and 1."),
        ({"field_tolerance": 1}, ValueError, "Argument 'field_tolerance' must be strictly between 0 and 1."),
        ({"input_vector": (0, 0, 0)}, ValueError, "Argument 'input_vector' must have non-negligible length."),
        ({"input_vector": (0, math.nan, 1)}, ValueError, "Argument 'input_vector' must be finite."),
        ({"input_vector": (0, 1)}, TypeError, "'input_vector' must be a sequence of 3 numbers."),
        ({"center": (0, math.inf, 1)}, ValueError, "Argument 'center' must be finite and within the coordinate range."),
        ({"center": (0, "a", 1)}, RuntimeError, "Error parsing item 'center[1]'."),
        ({"center": None}, TypeError, "'center' cannot be 'None'."),
        ({"waist_position": math.inf}, ValueError, "Argument 'waist_position' must be finite."),
        ({"polarization_angle": math.nan}, ValueError, "Argument 'polarization_angle' must be finite."),
        ({"waist_distance": "5"}, TypeError, None),
        ({"waist_distance": math.inf}, ValueError, "Argument 'waist_distance' must be finite."),
    ],
)
def test_construction_errors_leave_the_port(kwargs, error, message):
    port = GaussianPort((1, 2, 3), (0, 0, 1), 2.5)
    args = {"center": (0, 0, 0), "input_vector": (1, 0, 0), "waist_radius": 1, **kwargs}
    with pytest.raises(error, match=exact(message) if message else None):
        GaussianPort(**args)
    with pytest.raises(error):
        port.__init__(**args)
    assert port == GaussianPort((1, 2, 3), (0, 0, 1), 2.5)


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("waist_radius", -1, ValueError),
        ("field_tolerance", 1.5, ValueError),
        ("center", (1, 2), TypeError),
        ("input_vector", (0, 0, 0), ValueError),
        ("input_vector", (math.inf, 0, 0), ValueError),
        ("waist_position", "x", TypeError),
        ("polarization_angle", math.inf, ValueError),
        ("waist_distance", math.nan, ValueError),
    ],
)
def test_setter_errors_keep_the_value(name, value, error):
    port = GaussianPort((1, 2, 3), (0, 0, 1), 2.5, 1, 10, 0.01)
    before = repr(port)
    with pytest.raises(error):
        setattr(port, name, value)
    with pytest.raises(TypeError):
        delattr(port, name)
    assert repr(port) == before


def test_setters_snap_and_normalise():
    port = GaussianPort((0, 0, 0), (0, 0, 1), 2.5)
    port.center = (0.00026, 0, -0.00026)
    port.input_vector = (3, 0, 4)
    port.waist_radius, port.field_tolerance, port.polarization_angle = 3, 0.5, 45
    assert port.center.tolist() == [0.0005, 0, -0.0005]
    assert port.input_vector.tolist() == pytest.approx([0.6, 0, 0.8])
    assert (port.waist_radius, port.field_tolerance, port.polarization_angle) == (3, 0.5, 45)
    with pytest.raises(AttributeError):
        port.num_modes = 2


def test_oblique_vectors_stay_equal_through_copies_reflections_and_storage():
    # (1, 2, 3) divided by its length is a unit vector only within rounding.
    port = GaussianPort((0, 0, 0), (0, 0, 1), 2.5)
    port.input_vector = (1, 2, 3)
    assert port == GaussianPort((0, 0, 0), (1, 2, 3), 2.5)
    for other in (copy.deepcopy(port), port.copy(deep=True), port.reflected().reflected(), *store_round_trip(port)):
        assert other.input_vector.tolist() == port.input_vector.tolist() and other == port


def test_comparisons_and_reflection():
    port = GaussianPort((0, 0, 0), (0, 0, 1), 2.5, 3, 20)
    assert port.matches(GaussianPort((0, 0, 0), (0, 0, 1), 2.5, 3, 20, 0.5))
    assert port != GaussianPort((0, 0, 0), (0, 0, 1), 2.5, 3, 20, 0.5)
    assert port == GaussianPort((0, 0, 0), (0, 0, 1), 2.5, 3, 380)
    reflected = port.reflected()
    assert reflected.input_vector.tolist() == [0, 0, -1]
    assert (reflected.waist_position, reflected.polarization_angle) == (-3, -20)
    assert reflected.waist_distance == port.waist_distance
    assert reflected.is_connected_to(port) and port.is_connected_to(reflected)
    assert not port.matches(reflected)
    assert port.reflected() is not reflected and port.waist_position == 3
    with pytest.raises(TypeError, match=exact("Argument 'port' must be an instance of one of the port classes.")):
        port.matches(5)
    with pytest.raises(TypeError):
        port.is_connected_to(Rectangle((0, 0), (1, 1)))
    assert (port == 5) is False
    with pytest.raises(TypeError):
        port < port


def test_fields_reference_values():
    port = GaussianPort((0, 0, 0), (0, 0, 1), 2.5)
    amplitudes, e_coef, h_coef, e, h = port.fields(0, 0, 0, [1.5e14, 2e14])
    assert amplitudes.shape == (1, 2) and amplitudes.dtype == numpy.complex128
    assert amplitudes[0] == pytest.approx([1, 1], abs=1e-15)
    assert e.tolist() == [1, 0, 0] and h.tolist() == [0, 1, 0]
    assert e_coef.tolist() == pytest.approx([2 / 2.5e5 * math.sqrt(ETA0 / math.pi)] * 2, rel=1e-15)
    assert h_coef.tolist() == pytest.approx((e_coef / ETA0).tolist(), rel=1e-15)
    _, e_coef, h_coef, _, _ = port.fields(0, 0, 0, 2e14, 2.25)
    assert h_coef[0] == pytest.approx(e_coef[0] * 1.5 / ETA0, rel=1e-14)

    turned = GaussianPort((0, 0, 0), (0, 0, 1), 2.5, polarization_angle=90)
    _, _, _, e, h = turned.fields(0, 0, 0, 2e14)
    assert e.tolist() == pytest.approx([0, 1, 0], abs=1e-15) and h.tolist() == pytest.approx([-1, 0, 0], abs=1e-15)
    _, _, _, e, h = GaussianPort((0, 0, 0), (1, 1, 0), 2.5).fields(0, 0, 0, 2e14)
    assert e.tolist() == pytest.approx([1 / math.sqrt(2), -1 / math.sqrt(2), 0])
    assert numpy.cross([1 / math.sqrt(2), 1 / math.sqrt(2), 0], e).tolist() == pytest.approx(h.tolist())


def test_fields_against_an_independent_beam():
    center, vector = (1.0, -2.0, 0.5), (0.3, 0.5, 0.81)
    port = GaussianPort(center, vector, 2.1, waist_position=4.0, polarization_angle=15)
    grid = numpy.stack(numpy.meshgrid(numpy.linspace(-6, 8, 9), numpy.linspace(-8, 4, 7), numpy.linspace(-3, 12, 5)),
                       axis=-1).reshape(-1, 3)
    frequencies = numpy.array([1.5e14, 1.9e14, 2.3e14])
    for medium, eps in [(None, [1, 1, 1]), (2.25, [2.25] * 3), ([1.5, 2.0, 2.5], [1.5, 2.0, 2.5]),
                        (orthovex.Medium(permittivity=3.0), [3.0] * 3)]:
        args = (grid[:, 0], grid[:, 1], grid[:, 2], frequencies) + (() if medium is None else (medium,))
        amplitudes = port.fields(*args)[0]
        expected = gaussian_beam(port.center, vector, 2.1, 4.0, grid, frequencies, numpy.array(eps))
        numpy.testing.assert_allclose(amplitudes, expected, rtol=1e-9, atol=1e-12)


def test_fields_carry_unit_power():
    # |E|^2 / (2 eta) over the waist plane, in square database units.
    port = GaussianPort((0, 0, 0), (0, 0, 1), 1.5)
    step = 0.05
    axis = numpy.arange(-6, 6, step) + step / 2
    x, y = (a.ravel() for a in numpy.meshgrid(axis, axis))
    amplitudes, e_coef, _, _, _ = port.fields(x, y, 0, 2e14, 2.25)
    power = (numpy.abs(amplitudes[:, 0] * e_coef[0]) ** 2).sum() / (2 * ETA0 / 1.5) * (step * 1e5) ** 2
    assert power == pytest.approx(1, rel=1e-9)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1, 2], [1, 2, 3], 0, 2e14), RuntimeError, "Arguments 'x', 'y', and 'z' must have the same size."),
        ((0, 0, 0, []), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (([], 0, 0, 2e14), RuntimeError, "Argument 'x' cannot be empty."),
        ((0, numpy.array([]), 0, 2e14), RuntimeError, "Argument 'y' cannot be empty."),
        ((0, 0, [math.nan], 2e14), ValueError, "Argument 'z' must hold finite values."),
        ((0, 0, 0, [math.inf]), ValueError, "Argument 'frequencies' must hold finite values."),
        ((0, 0, 0, [1e14, 2e14], None), RuntimeError, "Arguments 'frequency' and 'medium' must have the same size."),
        ((0, 0, 0, [1e14, 2e14], [1, 2, 3]), RuntimeError, "Arguments 'frequency' and 'medium' must have the same size."),
        ((0, 0, 0, 2e14, math.nan), ValueError, "Argument 'medium' must give finite permittivities."),
        ((None, 0, 0, 2e14), TypeError, "'x' cannot be 'None'."),
        (("ab", 0, 0, 2e14), RuntimeError, None),
    ],
)
def test_fields_errors(args, error, message):
    port = GaussianPort((0, 0, 0), (0, 0, 1), 2.5)
    with pytest.raises(error, match=exact(message) if message else None):
        port.fields(*args)


def test_fields_broadcast_single_coordinates():
    port = GaussianPort((0, 0, 0), (1, 0, 0), 2.5, 1)
    amplitudes = port.fields([0, 1, 2], 0.5, [0.1], [1e14, 2e14])[0]
    assert amplitudes.shape == (3, 2)
    separate = [port.fields(x, 0.5, 0.1, [1e14, 2e14])[0][0] for x in (0, 1, 2)]
    numpy.testing.assert_array_equal(amplitudes, numpy.array(separate))


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("waist_radius", 0, "GaussianPort waist radius must be positive."),
        ("field_tolerance", 2, "GaussianPort field tolerance must be strictly between 0 and 1."),
        ("input_vector", [0, "inf", 1], "[json.exception.type_error.302] type must be number, but is string"),
    ],
)
def test_stored_forms(key, value, message):
    from helpers import store_round_trip_changed

    port = GaussianPort((0, 0, 0), (0, 0, 1), 2.5, 1, 10)

    def off_grid(form):
        form["center"] = [26, -25, -26]

    assert store_round_trip_changed(port, off_grid).center.tolist() == [0.0005, 0, -0.0005]
    with pytest.raises(RuntimeError, match=exact(message)):
        store_round_trip_changed(port, lambda form: form.__setitem__(key, value))
