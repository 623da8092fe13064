"""The bit sequence generators, the mesh settings derived from a refinement,
the layer refinement of an extrusion in the simulation package and the
frequency classification: results, keyword tables and messages."""
import math
import re

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import ExtrusionSpec, MaskSpec

SILICON = orthovex.Medium(permittivity=12.25)
GOLD = orthovex.LossyMetalMedium(conductivity=4e7)


def exact(message):
    return "^" + re.escape(message) + "$"


# --- Bit sequences


@pytest.mark.parametrize(
    "function, state, expected",
    [
        (zx._prbs7, 1, 2),
        (zx._prbs7, 0x40, 1),  # bit 6 set, bit 5 clear: a one enters
        (zx._prbs7, 0x60, 0x40),  # both taps set: a zero enters
        (zx._prbs7, 0, 0),
        (zx._prbs7, 0x7F, 0x7E),
        (zx._prbs7, 0x1FF, 0x7E),  # bits above the register are ignored
        (zx._prbs15, 0x4000, 1),
        (zx._prbs15, 0x6000, 0x4000),
        (zx._prbs31, 0x40000000, 1),  # taps 30 and 27
        (zx._prbs31, 0x48000000, 0x10000000),
        (zx._prbs31, 0x08000000, 0x10000001),
        (zx._prbs31, 2**64 - 1, 0x7FFFFFFE),
    ],
)
def test_prbs_steps(function, state, expected):
    assert function(state) == expected


@pytest.mark.parametrize("function, period", [(zx._prbs7, 127), (zx._prbs15, 32767)])
def test_prbs_runs_through_every_non_zero_state(function, period):
    state, seen = 1, set()
    for _ in range(period):
        seen.add(state)
        state = function(state)
    assert state == 1 and len(seen) == period


@pytest.mark.parametrize("function", [zx._prbs7, zx._prbs15, zx._prbs31])
def test_prbs_arguments(function):
    with pytest.raises(OverflowError):
        function(-1)
    with pytest.raises(OverflowError):
        function(2**64)
    with pytest.raises(TypeError):
        function(1.5)
    for args in [(), (1, 2)]:
        with pytest.raises(RuntimeError, match=exact("Expected 1 positional argument.")):
            function(*args)


# --- Mesh settings from a refinement


@pytest.mark.parametrize(
    "refinement, expected",
    [(0, 1 / 1.4 + 1.1), (6, 1 / 1.4 + 1.1), (-50, 1 / 1.4 + 1.1), (10, 1 / 3 + 1.1), (27.5, 1.2), (100, 1.2)],
)
def test_auto_scale_from_refinement(refinement, expected):
    assert zx._auto_scale_from_refinement(refinement) == pytest.approx(expected, rel=1e-15)


def test_auto_scale_keeps_nan():
    assert math.isnan(zx._auto_scale_from_refinement(math.nan))


@pytest.mark.parametrize(
    "refinement, expected",
    [(4, 2), (20, 6), (4 + 11.1, 2), (4 - 11.1, 2), (4 + 15.8, 6), (-100, 2 * 87 + 2), (math.nan, None)],
)
def test_layer_steps_from_refinement(refinement, expected):
    assert zx._layer_steps_from_refinement(refinement) == expected


@pytest.mark.parametrize("refinement", [1e300, -1e300, math.inf])
def test_layer_steps_beyond_the_64_bit_range_stay_positive(refinement):
    assert 0 < zx._layer_steps_from_refinement(refinement) < 2**63


@pytest.mark.parametrize("function", [zx._auto_scale_from_refinement, zx._layer_steps_from_refinement])
def test_refinement_arguments(function):
    for args in [(), (1, 2)]:
        with pytest.raises(RuntimeError, match=exact("Expected 1 positional argument.")):
            function(*args)
    with pytest.raises(TypeError):
        function("20")


# --- Layer refinement of an extrusion


def refinement(medium, min_steps=4, classification="optical", limits=(0.5, 1.5)):
    return zx._make_layer_refinement_spec(ExtrusionSpec(MaskSpec((1, 0)), medium, limits), min_steps, classification)


def test_dielectric_layers_snap_their_lower_bound():
    made = refinement(SILICON, 5)
    assert isinstance(made, orthovex.LayerRefinementSpec)
    assert list(made.kwargs) == ["kind", "axis", "bounds", "bounds_snapping", "corner_finder", "corner_refinement",
                                 "refinement_inside_sim_only"]
    assert (made.axis, made.bounds_snapping) == (2, "lower")
    assert made.bounds == pytest.approx((0.5, 1.5)), "database units times 1e-5"
    assert made.refinement_inside_sim_only is False
    assert made.corner_finder == orthovex.CornerFinderSpec(medium="dielectric")
    assert made.corner_refinement == orthovex.GridRefinement(num_cells=2), "no 'dl' for dielectrics"


@pytest.mark.parametrize("metal", [GOLD, orthovex.PEC])
def test_metal_layers_get_steps_across(metal):
    made = refinement(metal, 4)
    assert list(made.kwargs) == ["kind", "axis", "bounds", "bounds_snapping", "min_steps_along_axis",
                                 "corner_finder", "corner_refinement", "refinement_inside_sim_only"]
    assert (made.bounds_snapping, made.min_steps_along_axis) == ("bounds", pytest.approx(3.9))
    assert made.corner_finder == orthovex.CornerFinderSpec(medium="metal")
    assert list(made.corner_refinement.kwargs) == ["num_cells", "dl"]
    assert made.corner_refinement.dl == pytest.approx(0.5), "2 * (1.5 - 0.5) / 4"


@pytest.mark.parametrize("min_steps", [0, -3])
def test_metal_without_steps_is_treated_as_a_dielectric_layer(min_steps):
    made = refinement(GOLD, min_steps)
    assert made.bounds_snapping == "lower" and "min_steps_along_axis" not in made.kwargs
    assert made.corner_finder.medium == "metal"


def test_classification_picks_the_medium():
    media = {"optical": SILICON, "electrical": GOLD}
    assert refinement(media, 4, "electrical").corner_finder.medium == "metal"
    assert refinement(media, 4, "optical").corner_finder.medium == "dielectric"
    # Electrical falls back to the optical medium.
    assert refinement(GOLD, 4, "electrical").corner_finder.medium == "metal"


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((), RuntimeError, "Expected 3 positional arguments."),
        ((1, 2, 3, 4), RuntimeError, "Expected 3 positional arguments."),
        ((MaskSpec((1, 0)), 2, "optical"), TypeError, "Argument 0 must be an ExtrusionSpec instance."),
        ((ExtrusionSpec(MaskSpec((1, 0)), SILICON, (0, 1)), 2, "Optical"), ValueError,
         "Argument 2 must be 'optical' or 'electrical'."),
        ((ExtrusionSpec(MaskSpec((1, 0)), SILICON, (0, 1)), 2.5, "optical"), TypeError, None),
        ((ExtrusionSpec(MaskSpec((1, 0)), SILICON, (0, 1)), 2, b"optical"), TypeError, None),
    ],
)
def test_layer_refinement_arguments(args, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        zx._make_layer_refinement_spec(*args)


def test_layer_refinement_needs_a_medium_that_tells_whether_it_is_pec():
    # A model of the package that is no medium: reading 'is_pec' fails.
    with pytest.raises(AttributeError, match="is_pec"):
        refinement(orthovex.Box(size=(1, 1, 1)))


# --- Frequency classification


@pytest.mark.parametrize(
    "frequencies, expected",
    [
        ([], "optical"),
        (6e12, "optical"),
        (5.9e12, "electrical"),
        ([2e14, 1e9], "electrical"),
        ((2e14, 3e14), "optical"),
        (numpy.array([1e14, 1e12]), "electrical"),
        (numpy.float64(1e9), "electrical"),
        (7, "electrical"),
        ([math.nan], "optical"),
    ],
)
def test_frequency_classification(frequencies, expected):
    assert zx.frequency_classification(frequencies) == expected
    assert zx.frequency_classification(frequencies=frequencies) == expected


@pytest.mark.parametrize(
    "frequencies, error, message",
    [
        (None, TypeError, "'frequencies' cannot be 'None'."),
        (1e14 + 1j, RuntimeError, "Unable to get value from 'frequencies'."),
        (object(), TypeError, "'frequencies' must be a sequence of numbers."),
        ("abc", RuntimeError, "Error parsing item 'frequencies[0]'."),
        ([1e14, "x"], RuntimeError, "Error parsing item 'frequencies[1]'."),
    ],
)
def test_frequency_classification_errors(frequencies, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        zx.frequency_classification(frequencies)
