"""Port conversions to the simulation package: the keyword dictionaries of
mode specifications, sources, monitors and impedance calculators as the
stand-in package receives them."""

import math
import re
import warnings

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import Port, PortSpec


def exact(message):
    return "^" + re.escape(message) + "$"


def strip(**kwargs):
    args = dict(target_neff=2.5, path_profiles={"core": (0.5, 0, (1, 0))})
    args.update(kwargs)
    return PortSpec("Strip", 1.5, (-0.5, 0.75), **args)


def line(voltage_path=None, current_path=None, **kwargs):
    return PortSpec("Line", 4, (0, 1), target_neff=1, voltage_path=voltage_path, current_path=current_path,
                    impedance=50, **kwargs)


FREQUENCIES = [1.9e14, 2e14]


def test_source_keywords():
    port = Port((1, 2), 0, strip(num_modes=2, added_solver_modes=1, polarization="TE"))
    source = port.to_orthovex_source(FREQUENCIES, 1, "src")
    assert isinstance(source, orthovex.ModeSource)
    kwargs = source.kwargs
    assert list(kwargs) == ["mode_spec", "source_time", "center", "size", "direction", "mode_index", "num_freqs",
                            "name"]
    assert kwargs["center"] == pytest.approx((1, 2, 0.125)) and type(kwargs["center"]) is tuple
    assert kwargs["size"] == pytest.approx((0, 1.5, 1.25))
    assert (kwargs["direction"], kwargs["mode_index"], kwargs["name"]) == ("+", 1, "src")
    assert isinstance(kwargs["source_time"], orthovex.GaussianPulse)
    assert type(kwargs["num_freqs"]) is int and kwargs["num_freqs"] >= 1
    assert list(kwargs["mode_spec"].kwargs.items()) == [
        ("num_modes", 3),
        ("target_neff", 2.5),
        ("sort_spec", orthovex.ModeSortSpec(filter_key="TE_fraction", filter_reference=0.5)),
        ("angle_theta", 0.0),
        ("angle_phi", 0.0),
        ("bend_axis", 1),
        ("bend_radius", None),
        ("num_pml", (0, 0)),
        ("group_index_step", False),
        ("angle_rotation", False),
        ("precision", "double"),
    ]
    assert port.to_orthovex_source(FREQUENCIES).kwargs["name"] is None


@pytest.mark.parametrize(
    "frequencies, band, count",
    [
        # A band narrower than 2 % of its centre is widened to +-1 %.
        ([1e14, 1.01e14], (0.99 * 1.005e14, 1.01 * 1.005e14), 1),
        ([2e14], (0.99 * 2e14, 1.01 * 2e14), 1),
        # Electrical counts: trunc((1 - 1 / (3 r^2 + 1)) * 2.5 + 1) with r = 1.
        ([1e9, 3e9], (1e9, 3e9), 2),
        ([3e9, 1e9, 2e9], (1e9, 3e9), 2),
        # Optical counts: trunc((1 - 1 / (8 r + 1)) * 5 + 1).
        ([1e14, 3e14], (1e14, 3e14), 5),
        ([1.5e14, 2e14], (1.5e14, 2e14), 4),
    ],
)
def test_source_pulse_band_and_frequency_count(frequencies, band, count):
    source = Port((0, 0), 0, strip()).to_orthovex_source(frequencies)
    assert (source.source_time.fmin, source.source_time.fmax) == pytest.approx(band)
    assert source.num_freqs == count


def test_monitor_keywords_pass_the_frequencies_as_given():
    frequencies = numpy.array(FREQUENCIES)
    monitor = Port((1, 2), 180, strip(polarization="TM")).to_orthovex_monitor(frequencies, "mon")
    assert isinstance(monitor, orthovex.ModeMonitor)
    kwargs = monitor.kwargs
    assert list(kwargs) == ["freqs", "mode_spec", "store_fields_direction", "center", "size", "name"]
    assert kwargs["freqs"] is frequencies
    assert (kwargs["store_fields_direction"], kwargs["name"]) == ("-", "mon")
    assert kwargs["mode_spec"].sort_spec == orthovex.ModeSortSpec(filter_key="TM_fraction", filter_reference=0.5)
    unsorted = Port((0, 0), 0, strip()).to_orthovex_monitor(FREQUENCIES, "m").kwargs["mode_spec"].sort_spec
    assert unsorted.kwargs == {} and unsorted.args == ()


@pytest.mark.parametrize(
    "direction, radius, expected",
    [(0, 5, -5.0), (180, 5, 5.0), (90, 5, 5.0), (270, 5, -5.0), (0, -5, 5.0), (30, 5, -5.0)],
)
def test_bend_radius_follows_the_plane(direction, radius, expected):
    spec = Port((0, 0), direction, strip(), bend_radius=radius).to_orthovex_source(FREQUENCIES).kwargs["mode_spec"]
    assert spec.bend_radius == expected and spec.num_pml == (12, 12)


@pytest.mark.parametrize(
    "direction, use_rotation, rotation, theta, phi",
    [(30, True, True, math.pi / 6, 0.0), (30, False, False, math.pi / 6, 0.0), (0, True, False, 0.0, 0.0),
     (-30, True, True, math.pi / 6, math.pi), (90, True, False, 0.0, math.pi)],
)
def test_angle_rotation(direction, use_rotation, rotation, theta, phi):
    port = Port((0, 0), direction, strip())
    spec = port.to_orthovex_monitor(FREQUENCIES, "m", use_angle_rotation=use_rotation).kwargs["mode_spec"]
    assert spec.angle_rotation is rotation
    assert spec.angle_theta == pytest.approx(theta) and spec.angle_phi == pytest.approx(phi)


def test_one_dimensional_specs_refuse_every_conversion():
    message = ("Port specification must have different lower and upper 'limits' to represent a 2D cross-section. "
               "Mode solving for 1D ports is not supported.")
    optical = Port((0, 0), 0, PortSpec("flat", 1, (0.5, 0.5)))
    electrical = Port((0, 0), 0, PortSpec("flat", 1, (0, 0), voltage_path=[(0, 0), (0, 1)]))
    for call in (lambda: optical.to_orthovex_source(), lambda: optical.to_orthovex_monitor(1, 2, 3, 4, 5),
                 lambda: electrical.to_orthovex_impedance_calculator(1, 2, 3),
                 lambda: optical.to_orthovex_impedance_calculator()):
        with pytest.raises(RuntimeError, match=exact(message)):
            call()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.to_orthovex_source([]), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda p: p.to_orthovex_monitor(numpy.array([]), "m"), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (lambda p: p.to_orthovex_source(None), TypeError, None),
        (lambda p: p.to_orthovex_source(FREQUENCIES, 2), ValueError, "Argument 'mode_index' out of range 0 - 1."),
        (lambda p: p.to_orthovex_source(FREQUENCIES, -1), ValueError, "Argument 'mode_index' out of range 0 - 1."),
        (lambda p: p.to_orthovex_source([-1e14]), ValueError, "Frequencies must be positive."),
        (lambda p: p.to_orthovex_source([math.nan]), ValueError, "Frequencies must be finite."),
        (lambda p: p.to_orthovex_monitor([math.inf], "m"), ValueError, "Frequencies must be finite."),
        (lambda p: p.to_orthovex_monitor(FREQUENCIES), TypeError, None),
        (lambda p: p.to_orthovex_impedance_calculator(), TypeError,
         "Only electrical ports can export an impedance calculator."),
    ],
)
def test_bad_conversion_arguments(call, error, message):
    port = Port((0, 0), 0, strip(num_modes=2, added_solver_modes=3))
    with pytest.raises(error, match=exact(message) if message else None):
        call(port)


def test_target_index_errors_fail_the_call():
    port = Port((0, 0), 0, strip(target_neff=None))
    with pytest.raises(TypeError, match=exact("Argument 'technology' must be a Technology instance or None.")):
        port.to_orthovex_monitor(FREQUENCIES, "m", technology=5)


# The basic technology's own media, dispersive ones among them, are asked
# for their permittivity over the whole array of frequencies at once.
SILICON = orthovex.material_library["cSi"]["Li1993_293K"]


@pytest.mark.parametrize("name", ["Strip", "Rib"])
def test_conversions_with_the_basic_technology_media(name):
    technology = zx.basic_technology()
    spec = technology.ports[name]
    optical = [1.9e14, 2e14]
    # Silicon, the densest medium that reaches into the port, at its densest
    # frequency; its permittivity asked for one frequency at a time.
    index = max(math.sqrt(SILICON.eps_comp(0, 0, f).real) for f in optical)
    assert spec._target_neff(optical, technology) == pytest.approx(index, rel=1e-12)
    # Below 6 THz the electrical media count: silicon's is 12.3.
    assert spec._target_neff([1e9, 2e9], technology) == pytest.approx(math.sqrt(12.3), rel=1e-12)
    port = Port((0, 0), 0, spec)
    for made in (port.to_orthovex_source(optical, technology=technology),
                 port.to_orthovex_monitor(optical, "m", technology=technology),
                 port.to_orthovex_mode_solver(optical, technology=technology),
                 spec.to_orthovex(optical, technology=technology)):
        assert made.kwargs["mode_spec"].kwargs["target_neff"] == pytest.approx(index, rel=1e-12)


@pytest.mark.parametrize("medium", [SILICON, orthovex.material_library["SiO2"]["Palik_LowLoss"],
                                    orthovex.material_library["Cu"]["JohnsonChristy1972"], orthovex.PEC,
                                    orthovex.Medium(permittivity=2.1, conductivity=4e7)], ids=repr)
def test_stand_in_media_take_arrays_of_frequencies(medium):
    frequencies = numpy.array([[1e9, 1e12], [1.9e14, 2e14]])
    together = medium.eps_diagonal_numerical(frequencies)
    assert len(together) == 3 and all(values.shape == (2, 2) for values in together)
    alone = [medium.eps_diagonal_numerical(f)[0] for f in frequencies.flat]
    assert all(type(value) is complex for value in alone)
    numpy.testing.assert_array_equal(together[0].ravel(), alone)
    numpy.testing.assert_array_equal(medium.eps_comp(0, 1, frequencies), numpy.zeros((2, 2)))


# Port direction, voltage path, expected (center, size, sign) of the axis-aligned voltage integral.
@pytest.mark.parametrize(
    "direction, path, center, size, sign",
    [
        (0, [(0, 0), (0, 1)], (1, 2, 0.5), (0, 0, 1), "+"),
        (0, [(0, 1), (0, 0)], (1, 2, 0.5), (0, 0, 1), "-"),
        (90, [(0, 0), (0, 1)], (1, 2, 0.5), (0, 0, 1), "-"),
        (0, [(-1, 0.5), (0.5, 0.5)], (1, 1.75, 0.5), (0, 1.5, 0), "+"),
        (180, [(-1, 0.5), (0.5, 0.5)], (1, 2.25, 0.5), (0, 1.5, 0), "-"),
        (270, [(-1, 0.5), (0.5, 0.5)], (0.75, 2, 0.5), (1.5, 0, 0), "+"),
    ],
)
def test_axis_aligned_voltage_integral(direction, path, center, size, sign):
    port = Port((1, 2), direction, line(voltage_path=path))
    calculator = port.to_orthovex_impedance_calculator(extrapolate_to_endpoints=0, snap_to_grid="s")
    assert isinstance(calculator, orthovex.ImpedanceCalculator)
    assert list(calculator.kwargs) == ["voltage_integral", "current_integral"]
    assert calculator.current_integral is None
    v = calculator.voltage_integral
    assert isinstance(v, orthovex.AxisAlignedVoltageIntegral)
    assert list(v.kwargs) == ["center", "size", "sign", "extrapolate_to_endpoints", "snap_path_to_grid"]
    assert v.center == pytest.approx(center) and v.size == pytest.approx(size, abs=1e-12)
    assert (v.sign, v.extrapolate_to_endpoints, v.snap_path_to_grid) == (sign, 0, "s")


@pytest.mark.parametrize(
    "direction, path, sign",
    [
        (0, [(-1, 0), (1, 0), (1, 1), (-1, 1)], "+"),
        (0, [(-1, 0), (-1, 1), (1, 1), (1, 0)], "-"),
        (180, [(-1, 0), (1, 0), (1, 1), (-1, 1)], "-"),
    ],
)
def test_axis_aligned_current_integral(direction, path, sign):
    calculator = Port((1, 2), direction, line(current_path=path)).to_orthovex_impedance_calculator()
    assert calculator.voltage_integral is None
    i = calculator.current_integral
    assert isinstance(i, orthovex.AxisAlignedCurrentIntegral)
    assert list(i.kwargs) == ["center", "size", "sign", "snap_contour_to_grid"]
    assert i.center == pytest.approx((1, 2, 0.5)) and i.size == pytest.approx((0, 2, 1))
    assert (i.sign, i.snap_contour_to_grid) == (sign, True)


def test_custom_integrals_map_the_points_into_the_plane():
    l_shape = [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)]
    port = Port((1, 2), 90, line(voltage_path=[(0, 0), (1, 1)], current_path=l_shape))
    calculator = port.to_orthovex_impedance_calculator()
    v, i = calculator.voltage_integral, calculator.current_integral
    assert isinstance(v, orthovex.Custom2DVoltageIntegral) and isinstance(i, orthovex.Custom2DCurrentIntegral)
    # Facing +y the transverse axis is x, mirrored: u maps to x - u.
    assert list(v.kwargs) == ["axis", "position", "vertices"] and (v.axis, v.position) == (1, 2.0)
    assert v.vertices.dtype == numpy.float64 and v.vertices == pytest.approx(numpy.array([(1, 0), (0, 1)]))
    expected = [(1 - u, z) for u, z in l_shape + [l_shape[0]]]
    assert i.vertices == pytest.approx(numpy.array(expected))


def test_missing_paths():
    message = ("At least one of 'voltage_path' or 'current_path' must be specified in the electrical PortSpec to "
               "export an impedance calculator. Fully automatic impedance calculation will be available in a "
               "future release.")
    with pytest.raises(RuntimeError, match=exact(message)):
        Port((0, 0), 0, line(current_path=[(0, 0), (1, 0)])).to_orthovex_impedance_calculator()

    port = Port((0, 0), 0, line(voltage_path=[(0, 0)], current_path=[(0, 0), (1, 0), (1, 1)]))
    with pytest.warns(RuntimeWarning, match=exact("Voltage integral path must have at least 2 vertices to be valid.")) as caught:
        calculator = port.to_orthovex_impedance_calculator()
    assert len(caught) == 1 and calculator.voltage_integral is None
    assert isinstance(calculator.current_integral, orthovex.Custom2DCurrentIntegral)

    port = Port((0, 0), 0, line(voltage_path=[(0, 0), (0, 1)], current_path=[(0, 0), (1, 0)]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=exact("Current integral path must have at least 3 vertices to be valid.")):
            port.to_orthovex_impedance_calculator()
