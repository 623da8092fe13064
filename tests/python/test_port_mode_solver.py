"""Port.to_orthovex_mode_solver and the PortSpec conversions built on it:
the keyword dictionaries the stand-in package receives, the structures of the
extruded cross-section, the frequency classification and the errors."""
import re

import numpy
import orthovex
from orthovex.plugins.mode import ModeSolver
import pytest

import zelphane.extension as zx
from zelphane.extension import ExtrusionSpec, LayerSpec, MaskSpec, Port, PortSpec, Technology

CORE = (1, 0)
METAL_LAYER = (3, 0)
SILICON = orthovex.Medium(permittivity=12.25)
OXIDE = orthovex.Medium(permittivity=2.1)
AIR = orthovex.Medium(permittivity=1.0)
GOLD = orthovex.LossyMetalMedium(conductivity=4e7)


def exact(message):
    return "^" + re.escape(message) + "$"


def strip(limits=(-1, 1)):
    return PortSpec("Strip", 0.5, limits, target_neff=3, path_profiles={"core": (0.3, 0, CORE)})


def line():
    return PortSpec("Line", 4, (-1, 3), target_neff=1, voltage_path=[(0, 0), (0, 1)], impedance=50,
                    path_profiles={"signal": (1, 0, METAL_LAYER)})


def technology(background=None):
    layers = {"CORE": LayerSpec(CORE, "Core"), "METAL": LayerSpec(METAL_LAYER, "Metal")}
    extrusions = [
        ExtrusionSpec(MaskSpec(CORE), SILICON, (0, 0.22)),
        ExtrusionSpec(MaskSpec(CORE), OXIDE, (1, 2)),      # touches the upper limit 1: kept
        ExtrusionSpec(MaskSpec(CORE), OXIDE, (1.5, 2)),    # above it: dropped
        ExtrusionSpec(MaskSpec(METAL_LAYER), {"optical": SILICON, "electrical": GOLD}, (0.5, 1)),
        ExtrusionSpec(MaskSpec(METAL_LAYER), OXIDE, (-1, 2.5)),
    ]
    return Technology("T", "1.0", layers, extrusions, {}, background or {"optical": AIR, "electrical": OXIDE})


@pytest.fixture
def tech():
    return technology()


def test_optical_keyword_tables(tech):
    frequencies = [1e14, 2e14]
    solver = Port((0, 0), 0, strip()).to_orthovex_mode_solver(frequencies, technology=tech)
    assert isinstance(solver, ModeSolver)
    assert list(solver.kwargs) == ["simulation", "plane", "freqs", "mode_spec", "direction"]
    assert solver.freqs is frequencies and solver.direction == "+"
    assert solver.mode_spec.kwargs["target_neff"] == 3

    plane = solver.plane
    assert isinstance(plane, orthovex.Box) and list(plane.kwargs) == ["center", "size"]
    assert plane.center == (0, 0, 0) and plane.size == pytest.approx((0, 0.5, 2))

    simulation = solver.simulation
    assert list(simulation.kwargs) == ["structures", "medium", "grid_spec", "center", "size", "boundary_spec",
                                       "run_time"]
    assert simulation.medium is AIR and simulation.run_time == 1e-12
    assert simulation.center == (0, 0, 0)
    assert simulation.size == pytest.approx((0.25, 0.5, 2)), "half the smaller plane extent along the normal"
    assert simulation.boundary_spec == orthovex.BoundarySpec.all_sides(orthovex.Periodic())

    grid = simulation.grid_spec
    assert list(grid.kwargs) == ["kind", "wavelength", "max_scale", "min_steps_per_wvl", "min_steps_per_sim_size",
                                 "layer_refinement_specs"]
    assert grid.wavelength == pytest.approx(2.99792458e14 / 2e14)
    assert (grid.max_scale, grid.min_steps_per_wvl, grid.min_steps_per_sim_size) == (1.4, 20, 20)
    assert grid.layer_refinement_specs == ()


def test_structures_are_the_extruded_guide_within_the_limits(tech):
    structures = Port((0, 0), 0, strip()).to_orthovex_mode_solver([2e14], technology=tech).simulation.structures
    assert all(isinstance(s, orthovex.Structure) for s in structures)
    assert [s.medium for s in structures] == [SILICON, OXIDE], "the layer above the limits is left out"
    slab = structures[0].geometry
    assert slab.slab_bounds == (0, 0.22)
    vertices = numpy.asarray(slab.vertices)
    # Drawn 2 µm into the guide and prolonged 2 µm outwards.
    assert vertices[:, 0].min() == pytest.approx(-2) and vertices[:, 0].max() == pytest.approx(2)
    assert vertices[:, 1].min() == pytest.approx(-0.15) and vertices[:, 1].max() == pytest.approx(0.15)


def test_direction_and_plane_follow_the_port(tech):
    solver = Port((3, 4), 90, strip()).to_orthovex_mode_solver([2e14], technology=tech)
    assert solver.direction == "+"
    assert solver.plane.center == pytest.approx((3, 4, 0)) and solver.plane.size == pytest.approx((0.5, 0, 2))
    assert Port((3, 4), 180, strip()).to_orthovex_mode_solver([2e14], technology=tech).direction == "-"


def test_mesh_refinement(tech):
    port = Port((0, 0), 0, strip())
    grid = port.to_orthovex_mode_solver([2e14], mesh_refinement=40, technology=tech).simulation.grid_spec
    assert (grid.min_steps_per_wvl, grid.min_steps_per_sim_size) == (40, 40)
    previous = zx.config.default_mesh_refinement
    zx.config.default_mesh_refinement = 12
    try:
        grid = port.to_orthovex_mode_solver([2e14], technology=tech).simulation.grid_spec
    finally:
        zx.config.default_mesh_refinement = previous
    assert grid.min_steps_per_wvl == 12


def test_low_frequency_switches_media_but_not_the_optical_grid(tech):
    solver = Port((0, 0), 0, strip()).to_orthovex_mode_solver([1e12, 2e14], technology=tech)
    simulation = solver.simulation
    assert simulation.medium is OXIDE, "electrical background"
    assert [s.medium for s in simulation.structures] == [SILICON, OXIDE]
    assert simulation.grid_spec.max_scale == 1.4 and simulation.grid_spec.layer_refinement_specs == ()


def test_electrical_spec_refines_the_used_layers_thickest_first(tech):
    solver = Port((0, 0), 0, line()).to_orthovex_mode_solver([1e10], technology=tech)
    grid = solver.simulation.grid_spec
    assert grid.max_scale == pytest.approx(max(1.2, 1 / (20 * 0.4 - 1) + 1.1))
    steps = 2 * int(((20 - 4) * 0.09) ** 2) + 2
    thick, metal = grid.layer_refinement_specs
    assert thick.kwargs == {
        "kind": "from_layer_bounds", "axis": 2, "bounds": (-1, 2.5), "bounds_snapping": "lower",
        "corner_finder": orthovex.CornerFinderSpec(medium="dielectric"),
        "corner_refinement": orthovex.GridRefinement(num_cells=2), "refinement_inside_sim_only": False}
    assert metal.kwargs == {
        "kind": "from_layer_bounds", "axis": 2, "bounds": (0.5, 1), "bounds_snapping": "bounds",
        "min_steps_along_axis": steps - 0.1, "corner_finder": orthovex.CornerFinderSpec(medium="metal"),
        "corner_refinement": orthovex.GridRefinement(num_cells=2, dl=0.5 * 2 / steps),
        "refinement_inside_sim_only": False}
    assert [s.medium for s in solver.simulation.structures] == [GOLD, OXIDE]


def test_port_spec_conversions_go_through_a_port_at_the_origin(tech):
    spec = strip()
    via_spec = spec.to_orthovex([2e14], 10, technology=tech)
    via_port = Port((0, 0), 0, spec).to_orthovex_mode_solver([2e14], 10, technology=tech)
    assert repr(via_spec) == repr(via_port)
    calculator = line().to_orthovex_impedance_calculator()
    assert isinstance(calculator, orthovex.ImpedanceCalculator)
    with pytest.raises(TypeError):
        spec.to_orthovex([2e14], use_angle_rotation=True, technology=tech, extra=1)
    with pytest.raises(TypeError, match="Only electrical"):
        spec.to_orthovex_impedance_calculator()


@pytest.mark.parametrize("call, error, message", [
    (lambda: Port((0, 0), 0, strip((0, 0))).to_orthovex_mode_solver(), RuntimeError,
     "Port specification must have different lower and upper 'limits' to represent a 2D cross-section. "
     "Mode solving for 1D ports is not supported."),
    (lambda: Port((0, 0), 0, strip()).to_orthovex_mode_solver([]), ValueError,
     "At least 1 frequency value required."),
    (lambda: strip().to_orthovex([]), ValueError, "At least 1 frequency value required."),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=exact(message)):
        call()


def test_bad_arguments_fail_cleanly(tech):
    port = Port((0, 0), 0, strip())
    with pytest.raises(TypeError):
        port.to_orthovex_mode_solver([2e14], mesh_refinement="fine", technology=tech)
    with pytest.raises(TypeError):
        port.to_orthovex_mode_solver([2e14], technology=5)
    with pytest.raises(Exception):
        port.to_orthovex_mode_solver("many")


@pytest.mark.parametrize("frequencies, refinement", [([0], None), ([-1e14], None), ([float("nan")], None),
                                                    ([2e14], 0), ([2e14], -5)])
def test_degenerate_steps_leave_the_tolerance_to_the_extruder(tech, frequencies, refinement):
    solver = Port((0, 0), 0, strip()).to_orthovex_mode_solver(frequencies, refinement, technology=tech)
    assert len(solver.simulation.structures) == 2
