"""3D ports turned into objects of the simulation package: the axis-aligned
plane, fiber structures, monitors, sources and the mode solver, checked by
the keyword dictionaries the stand-in package receives."""
import math
import re
import warnings

import numpy
import orthovex
import pytest

from zelphane.extension import Circle, FiberPort, GaussianPort, Rectangle, Technology

FREQS = [1.5e14, 2e14]


def exact(message):
    return "^" + re.escape(message) + "$"


def fiber(vector=(1, 0, 0), **kwargs):
    args = {"size": (3, 2), "extrusion_limits": (-5, 5), "target_neff": 1.5,
            "cross_section": [(Rectangle((0, 0), (0.5, 0.2)), orthovex.Medium(permittivity=2.1316))], **kwargs}
    return FiberPort((1, 2, 3), vector, **args)


def technology(optical=1.0, electrical=None):
    media = orthovex.Medium(permittivity=optical)
    if electrical is not None:
        media = {"optical": media, "electrical": orthovex.Medium(permittivity=electrical)}
    return Technology("Demo", "1.0", {}, [], {}, media)


def rotations(geometry):
    """The (angle, axis) rotations and the translation applied, innermost first."""
    steps, translation = [], None
    while isinstance(geometry, orthovex.Transformed):
        if "rotation" in geometry.kwargs:
            steps.append(geometry.rotation)
        else:
            translation = geometry.translation
        geometry = geometry.geometry
    return geometry, steps[::-1], translation


@pytest.mark.parametrize(
    "vector, direction, theta, phi, size",
    [
        ((1, 0, 0), "+", 0, 0, (0, 3, 2)),
        ((0, 0, 1), "+", 0, 0, (3, 2, 0)),
        ((-1, 0, 0), "-", 0, 0, (0, 3, 2)),
        ((-0.8, 0.6, 0), "-", math.degrees(math.acos(0.8)), 180, None),
    ],
)
def test_fiber_plane(vector, direction, theta, phi, size):
    center, plane_size, d, t, p, length = fiber(vector)._axis_aligned_properties()
    assert center.tolist() == [1, 2, 3] and (d, t, p) == (direction, pytest.approx(theta), pytest.approx(phi))
    if size is not None:
        assert plane_size.tolist() == pytest.approx(size) and length == 0
    monitor = fiber(vector).to_orthovex_monitor(FREQS, "m")
    assert list(monitor.kwargs) == ["freqs", "mode_spec", "store_fields_direction", "center", "size", "name"]
    assert monitor.store_fields_direction == direction and monitor.freqs is FREQS
    assert monitor.center == (1, 2, 3) and monitor.size == pytest.approx(tuple(plane_size.tolist()))


@pytest.mark.parametrize(
    "vector, turns",
    [
        ((1, 0, 0), [(math.pi / 2, 0), (math.pi / 2, 2)]),
        ((0, 0, 1), [(math.pi, 2)]),
        ((math.sin(math.radians(10)), 0, math.cos(math.radians(10))), [(math.radians(10), 0), (math.pi / 2, 2)]),
    ],
)
def test_fiber_structures_are_turned_and_placed(vector, turns):
    medium = orthovex.Medium(permittivity=2.1316)
    ring = Circle(0.5)
    (structure,) = fiber(vector, cross_section=[(ring, medium)], extrusion_limits=(-5, 5)).to_orthovex_structures()
    assert isinstance(structure, orthovex.Structure) and structure.medium is medium
    base, steps, translation = rotations(structure.geometry)
    assert [(pytest.approx(a), axis) for a, axis in steps] == turns
    assert translation == (1, 2, 3)
    assert isinstance(base, orthovex.Cylinder)


def test_fiber_extrusion_warnings():
    tilted = fiber((math.sin(0.3), 0, math.cos(0.3)), extrusion_limits=(-100, 0.1))
    with pytest.warns(RuntimeWarning, match="upper extrusion limit is too small"):
        assert len(tilted.to_orthovex_structures()) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            tilted.to_orthovex_structures()
    with pytest.warns(RuntimeWarning, match="lower extrusion limit is too high"):
        fiber((math.sin(0.3), 0, math.cos(0.3)), extrusion_limits=(-0.1, 100)).to_orthovex_structures()


def test_fiber_mode_spec_and_source():
    port = fiber(num_modes=2, added_solver_modes=3, polarization="TM")
    source = port.to_orthovex_source(FREQS, 1, "s")
    assert list(source.kwargs) == ["mode_spec", "source_time", "center", "size", "direction", "mode_index",
                                   "num_freqs", "name"]
    assert (source.mode_index, source.name, source.direction) == (1, "s", "+")
    spec = source.mode_spec
    assert list(spec.kwargs) == ["num_modes", "target_neff", "sort_spec", "angle_theta", "angle_phi",
                                 "group_index_step", "angle_rotation", "precision"]
    assert (spec.num_modes, spec.target_neff, spec.precision) == (5, 1.5, "double")
    assert spec.sort_spec.kwargs == {"filter_key": "TM_fraction", "filter_reference": 0.5}
    assert fiber().to_orthovex_source(FREQS).mode_spec.sort_spec.kwargs == {}
    with pytest.raises(ValueError, match=exact("Argument 'mode_index' out of range 0 - 1.")):
        port.to_orthovex_source(FREQS, 2)
    with pytest.raises(ValueError, match=exact("Argument 'mode_index' out of range 0 - 1.")):
        port.to_orthovex_source(FREQS, -1)
    with pytest.raises(RuntimeError, match=exact("Argument 'frequencies' cannot be empty.")):
        port.to_orthovex_source([])
    with pytest.raises(ValueError, match=exact("Frequencies must be positive.")):
        port.to_orthovex_source([-1.0])
    # A set target index never needs the technology argument.
    assert port.to_orthovex_monitor(FREQS, "m", technology="x").mode_spec.target_neff == 1.5
    with pytest.raises(TypeError, match=exact("Argument 'technology' must be a Technology instance or None.")):
        port.to_orthovex_mode_solver(FREQS, technology="x")


def test_fiber_target_index_from_the_media():
    port = fiber(target_neff=None)
    spec = port.to_orthovex_monitor(FREQS, "m", technology=technology(1.0)).mode_spec
    assert spec.target_neff == pytest.approx(1.46)
    with pytest.raises(TypeError):
        port.to_orthovex_monitor(FREQS, "m", technology=5)


@pytest.mark.parametrize(
    "vector, expected",
    [((0, 0, 1), False), ((0, 0.5, math.sqrt(0.75)), True), ((math.sqrt(0.125), math.sqrt(0.125), math.sqrt(0.75)), False)],
)
def test_fiber_angle_rotation(vector, expected):
    port = fiber(vector)
    assert port.to_orthovex_monitor(FREQS, "m", use_angle_rotation=True).mode_spec.angle_rotation is expected
    assert port.to_orthovex_monitor(FREQS, "m").mode_spec.angle_rotation is False


def test_fiber_mode_solver():
    port = fiber()
    tech = technology(1.0, electrical=3.0)
    solver = port.to_orthovex_mode_solver(FREQS, technology=tech, group_index=True)
    assert list(solver.kwargs) == ["simulation", "plane", "freqs", "mode_spec", "direction"]
    assert solver.freqs is FREQS and solver.direction == "+" and solver.mode_spec.group_index_step is True
    sim = solver.simulation
    assert list(sim.kwargs) == ["structures", "medium", "grid_spec", "center", "size", "run_time"]
    assert sim.medium.permittivity == 1.0 and sim.run_time == 1e-12 and len(sim.structures) == 1
    assert sim.size == pytest.approx((2.5, 3, 2)) and sim.center == (1, 2, 3)
    assert sim.grid_spec.kwargs == {"kind": "auto", "wavelength": pytest.approx(1.49896229),
                                    "min_steps_per_wvl": 20.0, "min_steps_per_sim_size": 20.0}
    assert solver.plane.kwargs == {"center": (1, 2, 3), "size": pytest.approx((0, 3, 2))}
    electrical = port.to_orthovex_mode_solver([1e12], mesh_refinement=8, technology=tech)
    assert electrical.simulation.medium.permittivity == 3.0
    assert electrical.simulation.grid_spec.min_steps_per_wvl == 8
    assert port.to_orthovex_mode_solver([1e12], technology=technology(2.0)).simulation.medium.permittivity == 2.0
    with pytest.raises(ValueError, match=exact("At least 1 frequency value required.")):
        port.to_orthovex_mode_solver([])


@pytest.mark.parametrize("vector, distance", [((0, 0, 1), -2.0), ((0, 0, -1), 2.0)])
def test_gaussian_monitor_and_source(vector, distance):
    port = GaussianPort((1, 2, 3), vector, 2.5, 2, 30, 0.01)
    monitor = port.to_orthovex_monitor(FREQS, "g", 2.25)
    assert list(monitor.kwargs) == ["name", "freqs", "center", "size", "angle_theta", "angle_phi", "pol_angle",
                                    "waist_radius", "waist_distance"]
    assert monitor.waist_distance == distance and monitor.waist_radius == 2.5
    assert monitor.pol_angle == pytest.approx(math.radians(30)) and monitor.center == (1, 2, 3)
    _, size, direction, theta, phi = port._axis_aligned_properties(FREQS, 2.25)
    assert monitor.size == tuple(size.tolist()) and size[2] == 0 and size[0] == size[1] > 0
    source = port.to_orthovex_source([2e14])
    assert list(source.kwargs) == ["source_time", "num_freqs", "center", "size", "direction", "angle_theta",
                                   "angle_phi", "pol_angle", "waist_radius", "waist_distance", "name"]
    assert (source.num_freqs, source.name, source.direction) == (1, None, direction)


def test_gaussian_plane_of_a_tilted_beam():
    t = math.radians(25)
    port = GaussianPort((0, 0, 0), (math.sin(t), 0, -math.cos(t)), 2.5)
    center, size, direction, theta, phi = port._axis_aligned_properties(FREQS)
    assert (direction, theta, phi) == ("-", pytest.approx(25), pytest.approx(180))
    assert size[2] == 0 and size[0] > size[1]
    source = port.to_orthovex_source(FREQS, "b")
    assert (source.angle_theta, source.angle_phi) == (pytest.approx(t), pytest.approx(math.pi))
    with pytest.raises(RuntimeError, match=exact("Argument 'frequencies' cannot be empty.")):
        port._axis_aligned_properties([])
    with pytest.raises(RuntimeError, match=exact("Arguments 'frequency' and 'medium' must have the same size.")):
        port.to_orthovex_monitor(FREQS, "m", None)
