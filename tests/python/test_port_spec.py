"""PortSpec: construction, attributes, text forms, equality, the profile
operations, copies and the stored JSON form."""

import copy
import json
import math
import random
import re

import numpy
import pytest
import shapely
from shapely.geometry import box

import zelphane.extension as zx
from zelphane.extension import Interpolator, Polygon, PortSpec, Rectangle


def exact(message):
    return "^" + re.escape(message) + "$"


def optical(**kwargs):
    args = dict(path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 2))])
    args.update(kwargs)
    return PortSpec("Single mode strip", 1.5, (-0.5, 0.75), **args)


def electrical(**kwargs):
    args = dict(
        num_modes=2,
        path_profiles={"gnd0": (2, -3, (3, 0)), "signal": (1, 0, (3, 0)), "gnd1": (2, 3, (3, 0))},
        voltage_path=[(0, 0), (1.5, 0)],
        current_path=[(-1, -1), (1, -1), (1, 1)],
        impedance=50,
    )
    args.update(kwargs)
    return PortSpec("CPW", 10, (0, 1), **args)


def snapshot(spec):
    return repr(spec), spec.description


# ---------------------------------------------------------------------------
# Text forms


def test_text_forms():
    spec = optical()
    assert repr(spec) == (
        'PortSpec(description="Single mode strip", width=1.5, limits=(-0.5, 0.75), num_modes=1, '
        'added_solver_modes=0, polarization="", target_neff=0, default_radius=0, '
        "path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 2))])"
    )
    assert str(spec) == 'PortSpec "Single mode strip"'

    named = PortSpec("n", 1, (0, 0), polarization="tm", target_neff=2.5, default_radius=5,
                     path_profiles={"": (0.0015, -0.0025, (1, 0)), "b": (1, 0, (7, 3))})
    assert repr(named).endswith(
        'polarization="TM", target_neff=2.5, default_radius=5, '
        'path_profiles={"": (0.0015, -0.0025, (1, 0)), "b": (1, 0, (7, 3))})'
    )

    bare = PortSpec("e", 1, (0, 1), voltage_path=[])
    assert str(bare) == 'Electrical PortSpec "e"'
    assert repr(bare).endswith("path_profiles=[], voltage_path=[], current_path=[], impedance=None)")
    e = PortSpec("e", 1, (0, 1), voltage_path=[(1, 0), (1, 2)], impedance=50)
    assert "voltage_path=[(1, 0), (1, 2)], current_path=[], impedance=Interpolator(x=[0, 1], " in repr(e)


# ---------------------------------------------------------------------------
# Construction and attributes


def test_constructor_conversions():
    spec = PortSpec("d", 2, (0.75, -0.5), polarization="te", target_neff=0)
    assert spec.limits.tolist() == pytest.approx([-0.5, 0.75]) and spec.limits.dtype == numpy.float64
    assert spec.polarization == "TE" and spec.target_neff is None
    assert PortSpec("d", 2, 0.25 + 1j).limits.tolist() == pytest.approx([0.25, 1.0])
    assert PortSpec("d", 2, (0, 1), polarization="None").polarization == ""
    assert spec.classification == "optical" and spec.voltage_path is None and spec.impedance is None
    # Widths and radii round half up.
    assert PortSpec("d", 0.000025, (0, 1), default_radius=0.000015).width == 0.00003
    assert PortSpec("d", 0.000025, (0, 1), default_radius=0.000015).default_radius == 0.00002
    assert spec.num_modes == 1 and spec.added_solver_modes == 0 and spec.default_radius == 0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(width=0), ValueError, "Argument 'width' must be positive."),
        (dict(width=-1), ValueError, "Argument 'width' must be positive."),
        (dict(width=math.nan), ValueError, "Argument 'width' must be positive."),
        (dict(width=math.inf), ValueError, "Argument 'width' must be finite and within the coordinate range."),
        (dict(width=1e20), ValueError, "Argument 'width' must be finite and within the coordinate range."),
        (dict(default_radius=-1), ValueError, "Argument 'default_radius' cannot be negative."),
        (dict(default_radius=math.inf), ValueError,
         "Argument 'default_radius' must be finite and within the coordinate range."),
        (dict(limits=None), TypeError, "'limits' cannot be 'None'."),
        (dict(limits=(1, 2, 3)), TypeError, "'limits' must be a sequence of 2 numbers."),
        (dict(limits=(0, math.nan)), ValueError, "Argument 'limits' must be finite and within the coordinate range."),
        (dict(num_modes=0), ValueError, "Argument 'num_modes' must be positive."),
        (dict(added_solver_modes=-1), ValueError, "Argument 'added_solver_modes' cannot be negative."),
        (dict(polarization="Te"), ValueError, "Argument 'polarization' must be 'TE', 'TM', or None."),
        (dict(target_neff=math.nan), ValueError, "Argument 'target_neff' must be finite."),
        (dict(path_profiles=5), TypeError, "Argument 'path_profiles' must be iterable."),
        (dict(path_profiles=[None]), TypeError, "'path_profiles[0]' cannot be 'None'."),
        (dict(path_profiles=[(1, 0, (1, 0)), (1, 0)]), TypeError, "'path_profiles[1]' must be a sequence of length 3."),
        (dict(path_profiles={"a": (1, 0)}), TypeError, "'a' must be a sequence of length 3."),
        (dict(path_profiles={1: (1, 0, (1, 0))}), TypeError, "Keys in 'path_profiles' must be strings."),
        (dict(path_profiles=[(0, 0, (1, 0))]), ValueError, "Width must be positive."),
        (dict(path_profiles=[(math.nan, 0, (1, 0))]), ValueError, "Width must be positive."),
        (dict(path_profiles=[(1, math.inf, (1, 0))]), ValueError,
         "Argument 'path_profiles[0]' must be finite and within the coordinate range."),
        (dict(path_profiles=[(1, 0, (1, -1))]), RuntimeError, "Error converting '[1]' to positive integer."),
        (dict(path_profiles=[(1, 0, (2**32, 0))]), RuntimeError, "Error converting '[0]' to positive integer."),
        (dict(path_profiles=[(1, 0, (1, 0, 0))]), TypeError,
         "'' must be a sequence of 2 non-negative integers or layer name."),
        (dict(voltage_path=[(0, 0), (1, math.inf)]), ValueError,
         "Argument 'voltage_path' must be finite and within the coordinate range."),
        (dict(current_path=Polygon([(0, 0), (9, 0), (9, 9), (0, 9)], [[(1, 1), (2, 1), (2, 2)]])), RuntimeError,
         "Structures used as current paths cannot contain holes."),
        (dict(num_modes=2, impedance=Interpolator([0, 1], [[1, 1], [2, 2], [3, 3]])), RuntimeError,
         "'impedance' interpolator must have a single value or one value per mode."),
        (dict(num_modes=2**20, impedance=50), ValueError, "An impedance holds at most 65536 modes."),
    ],
)
def test_constructor_errors(kwargs, error, message):
    args = dict(description="d", width=1, limits=(0, 1))
    args.update(kwargs)
    with pytest.raises(error, match=exact(message)):
        PortSpec(**args)


def test_constructor_argument_kinds():
    with pytest.raises(TypeError):
        PortSpec(1, 1, (0, 1))
    with pytest.raises(OverflowError):
        PortSpec("d", 1, (0, 1), num_modes=2**40)
    with pytest.raises(TypeError):
        PortSpec("d", 1, (0, 1), target_neff="x")
    with pytest.raises(TypeError):
        PortSpec("d", 1, (0, 1), impedance="x")
    # Layer names need a technology.
    with pytest.raises((RuntimeError, ValueError)):
        PortSpec("d", 1, (0, 1), path_profiles=[(1, 0, "WG")])


def test_profile_keys_and_order():
    twelve = PortSpec("d", 1, (0, 1), path_profiles=[(1, i, (1, 0)) for i in range(12)])
    order = [0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9]
    assert [p[1] for p in twelve.path_profiles] == order
    assert twelve.path_profiles_list() == twelve.path_profiles

    named = PortSpec("d", 1, (0, 1), path_profiles={"zeta": (1, 0, (1, 0)), "b": (1, 1, (1, 0)), "B": (1, 2, (1, 0))})
    assert list(named.path_profiles) == ["B", "b", "zeta"]
    assert named.path_profiles_list() == [(1.0, 2.0, (1, 0)), (1.0, 1.0, (1, 0)), (1.0, 0.0, (1, 0))]
    assert PortSpec("d", 1, (0, 1), path_profiles={"": (1, 0, (1, 0))}).path_profiles == {"": (1.0, 0.0, (1, 0))}
    # Any iterable gives unnamed profiles.
    spec = PortSpec("d", 1, (0, 1), path_profiles=((1, i, (1, 0)) for i in range(2)))
    assert spec.path_profiles == [(1.0, 0.0, (1, 0)), (1.0, 1.0, (1, 0))]
    assert PortSpec("d", 1, (0, 1)).path_profiles == []


def test_path_profile_for():
    spec = PortSpec("d", 1, (0, 1), path_profiles={"a": (1, -2, (1, 0)), "b": (0.5, 0, (2, 0)), "c": (3, 4, (1, 0))})
    widths, offsets = spec.path_profile_for((1, 0))
    assert widths == pytest.approx([1, 3]) and offsets == pytest.approx([-2, 4])
    assert spec.path_profile_for((2, 0)) == pytest.approx((0.5, 0.0))
    assert spec.path_profile_for([3, 0]) is None
    assert PortSpec("d", 1, (0, 1)).path_profile_for((1, 0)) is None
    with pytest.raises(TypeError, match=exact("Argument 'technology' must be a Technology instance or None.")):
        spec.path_profile_for((1, 0), technology=5)
    with pytest.raises(TypeError, match=exact("'layer' cannot be 'None'.")):
        spec.path_profile_for(None)
    with pytest.raises(TypeError, match=exact("'layer' must be a sequence of 2 non-negative integers or layer name.")):
        spec.path_profile_for(1)


def test_electrical_parts():
    empty = PortSpec("d", 1, (0, 1), voltage_path=[])
    assert empty.classification == "electrical"
    assert empty.voltage_path.shape == empty.current_path.shape == (0, 2) and empty.impedance is None

    spec = electrical(current_path=Rectangle((0, 0), (2, 1)))
    assert sorted(map(tuple, spec.current_path.tolist())) == [(0, 0), (0, 1), (2, 0), (2, 1)]
    assert numpy.allclose(spec.voltage_path, [[0, 0], [1.5, 0]])
    with pytest.raises(TypeError):
        spec.current_path = Rectangle((0, 0), (2, 1))

    impedance = spec.impedance
    assert impedance is spec.impedance  # the bound Python object
    assert impedance.y[0].tolist() == impedance.y[1].tolist() == [50, 50] and len(impedance.y) == 2
    spec.num_modes = 3
    assert len(spec.impedance.y) == 3 and len(impedance.y) == 2
    spec.num_modes = 1
    assert len(spec.impedance.y) == 1

    given = Interpolator([1e9, 2e9], [30, 40 + 1j])
    spec.num_modes = 2
    spec.impedance = given
    assert spec.impedance is not given and len(spec.impedance.y) == 2
    assert spec.impedance.y[1].tolist() == [30, 40 + 1j]
    spec.impedance = None
    assert spec.impedance is None and spec.classification == "electrical"


def _evaluated(interpolator):
    # An evaluation fills the interpolator's sample cache.
    interpolator([1e9])
    return interpolator


@pytest.mark.parametrize(
    "given, expected",
    [
        (50, [50, 50]),
        (25 - 5j, [25 - 5j, 25 - 5j]),
        (Interpolator([1e9, 3e9], [30, 50 + 2j]), [30, 40 + 1j]),
        (_evaluated(Interpolator([1e9, 3e9], [30, 50 + 2j])), [30, 40 + 1j]),
    ],
    ids=["number", "complex", "interpolator", "evaluated-interpolator"],
)
@pytest.mark.parametrize("counts", [(1, 2), (1, 5, 2, 9), (3, 1, 4)])
def test_every_mode_evaluates_to_the_impedance(given, expected, counts):
    frequencies = [1e9, 2e9]
    spec = electrical(num_modes=counts[0], impedance=given)
    for count in counts:
        # Evaluated before each change, so a stale sample cache would show.
        spec.impedance(frequencies)
        spec.num_modes = count
        values = spec.impedance(frequencies)
        assert values.shape == (count, 2)
        numpy.testing.assert_allclose(values, [expected] * count, rtol=1e-12, atol=0)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("width", 0, ValueError, "Argument 'width' must be positive."),
        ("width", math.inf, ValueError, "Argument 'width' must be finite and within the coordinate range."),
        ("width", "1", TypeError, None),
        ("default_radius", -1, ValueError, "Argument 'default_radius' cannot be negative."),
        ("limits", (1, 2, 3), TypeError, "'limits' must be a sequence of 2 numbers."),
        ("limits", (1, "x"), RuntimeError, "Error parsing item 'limits[1]'."),
        ("num_modes", 0, ValueError, "Value out of range."),
        ("num_modes", -1, ValueError, "Value out of range."),
        ("num_modes", 2**32, ValueError, "Value out of range."),
        ("num_modes", 1.5, TypeError, None),
        ("added_solver_modes", -1, ValueError, "Value out of range."),
        ("added_solver_modes", 2**31, ValueError, "Value out of range."),
        ("polarization", "Te", ValueError, "Argument 'polarization' must be 'TE', 'TM', or None."),
        ("polarization", 1, TypeError, None),
        ("target_neff", "x", TypeError, None),
        ("target_neff", math.inf, ValueError, "Argument 'target_neff' must be finite."),
        ("description", 5, TypeError, None),
        ("path_profiles", None, TypeError, "'path_profiles' cannot be 'None'."),
        ("path_profiles", [(1, 0, (1, 0)), (1, 0, (1, 0)), (1, 0, None)], TypeError,
         "'' cannot be 'None'."),
        ("voltage_path", [(0, 0), (1,)], RuntimeError, "Error parsing item 'voltage_path[1]'."),
        ("impedance", Interpolator([0, 1], [[1, 1], [2, 2], [3, 3]]), RuntimeError,
         "'impedance' interpolator must have a single value or one value per mode."),
        ("impedance", "x", TypeError, None),
        ("classification", "optical", AttributeError, None),
    ],
)
def test_setter_errors_keep_the_value(name, value, error, message):
    spec = electrical()
    before = snapshot(spec)
    with pytest.raises(error, match=exact(message) if message else None):
        setattr(spec, name, value)
    assert snapshot(spec) == before


@pytest.mark.parametrize(
    "name",
    ["description", "width", "limits", "default_radius", "num_modes", "added_solver_modes", "polarization",
     "target_neff", "path_profiles", "voltage_path", "current_path", "impedance", "properties", "_id"],
)
def test_attributes_cannot_be_deleted(name):
    spec = electrical()
    before = snapshot(spec)
    with pytest.raises(TypeError, match=exact(f"Cannot delete the '{name}' attribute.")):
        delattr(spec, name)
    assert snapshot(spec) == before


@pytest.mark.parametrize("name, value", [("voltage_path", [(0, 0)]), ("current_path", [(0, 0)]), ("impedance", 50)])
def test_electrical_setters_refuse_optical_specs(name, value):
    spec = optical()
    before = snapshot(spec)
    with pytest.raises(RuntimeError, match=exact(f"'{name}' can only be set on electrical port specs.")):
        setattr(spec, name, value)
    assert snapshot(spec) == before


def test_setters():
    spec = optical()
    spec.description = "é"
    spec.width = 2
    spec.limits = (3, -1)
    spec.default_radius = 10
    spec.num_modes = 4
    spec.added_solver_modes = 2
    spec.polarization = "tm"
    spec.target_neff = 2.4
    spec.path_profiles = {"core": (0.5, 0, (1, 0))}
    assert (spec.description, spec.width, spec.default_radius) == ("é", 2, 10)
    assert spec.limits.tolist() == pytest.approx([-1, 3])
    assert (spec.num_modes, spec.added_solver_modes, spec.polarization, spec.target_neff) == (4, 2, "TM", 2.4)
    assert spec.path_profiles == {"core": (0.5, 0, (1, 0))}
    spec.polarization = None
    spec.target_neff = 0.0
    assert spec.polarization == "" and spec.target_neff is None
    assert spec._is_1D() is False
    spec.limits = (1, 1)
    assert spec._is_1D() is True
    e = electrical()
    e.voltage_path = [(1, 2), 3 + 4j]
    assert numpy.allclose(e.voltage_path, [[1, 2], [3, 4]])


# ---------------------------------------------------------------------------
# Equality, symmetry, inversion, combination


def test_equality():
    a, b = optical(), optical()
    b.description = "other"
    b.properties["x"] = 1
    assert a == b and not (a != b)
    b.target_neff = 1e-17
    assert a == b
    b.target_neff = 1e-15
    assert a != b
    for change in [dict(num_modes=2), dict(added_solver_modes=1), dict(polarization="TE"), dict(default_radius=1),
                   dict(path_profiles=[(0.45, 0, (1, 0))]), dict(path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 3))]),
                   dict(path_profiles={"a": (0.45, 0, (1, 0)), "b": (3, 0, (1, 2))}), dict(voltage_path=[])]:
        assert optical(**change) != a, change
    assert electrical() == electrical()
    assert electrical() != electrical(impedance=None)
    assert electrical() != electrical(impedance=51)
    assert electrical() != electrical(current_path=[(-1, -1), (1, -1)])
    assert (a == 1) is False and (a != "x") is True
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(AttributeError):
        a.unknown = 1


@pytest.mark.parametrize(
    "profiles, symmetric",
    [
        ([], True),
        ([(0.5, 0, (1, 0))], True),
        ([(0.5, 0.5, (1, 0)), (0.5, -0.5, (1, 0))], True),
        ([(0.5, 0.5, (1, 0)), (0.4, -0.5, (1, 0))], False),
        ([(0.5, 0.5, (1, 0)), (0.5, -0.5, (2, 0))], False),
        ([(0.5, 0.5, (1, 0)), (0.5, 0.5, (1, 0)), (0.5, -0.5, (1, 0))], True),
        ({"a": (0.5, 0.5, (1, 0)), "b": (0.5, -0.5, (1, 0))}, True),
    ],
)
def test_symmetry_and_inversion(profiles, symmetric):
    spec = PortSpec("d", 2, (0, 1), path_profiles=profiles)
    spec.properties["p"] = 1
    assert spec.symmetric() is symmetric
    inverted = spec.inverted()
    if symmetric:
        assert inverted is spec
        return
    assert inverted is not spec and "p" not in inverted.properties
    profiles = spec.path_profiles_list()
    offsets = [p[1] for p in profiles]
    assert [p[1] for p in inverted.path_profiles_list()] == [-x for x in offsets]
    assert inverted.inverted() == spec


def test_inversion_of_electrical_specs():
    spec = electrical(path_profiles=[(1, 0.5, (1, 0))], voltage_path=[(-0.00005, 0.00001)], current_path=[(1, 2)])
    inverted = spec.inverted()
    assert inverted.classification == "electrical"
    assert inverted.voltage_path.tolist() == [[0.00005, 0.00001]] and inverted.current_path.tolist() == [[-1, 2]]
    assert inverted.impedance == spec.impedance and inverted.impedance is not spec.impedance
    twice = inverted.inverted()
    assert twice == spec and twice.impedance is not spec.impedance


def test_combined_with():
    named = PortSpec("n", 3, (0, 1), path_profiles={"a": (1, -1, (1, 0)), "b": (1, 1, (2, 0))})
    combined = named.combined_with(named, 1.5)
    assert combined.path_profiles == [(1, -1, (1, 0)), (1, 1, (2, 0)), (1, 0.5, (1, 0)), (1, 2.5, (2, 0))]
    assert named.path_profiles == {"a": (1, -1, (1, 0)), "b": (1, 1, (2, 0))}

    six = PortSpec("s", 1, (0, 1), path_profiles=[(1, i, (1, 0)) for i in range(6)])
    other = PortSpec("o", 9, (5, 6), num_modes=3, polarization="TE", path_profiles=[(1, 10 + i, (1, 0)) for i in range(6)])
    combined = six.combined_with(other)
    assert [p[1] for p in combined.path_profiles] == [0, 1, 14, 15, 2, 3, 4, 5, 10, 11, 12, 13]
    assert (combined.width, combined.limits.tolist(), combined.num_modes, combined.polarization) == (1, [0, 1], 1, "")
    assert combined.description == "s" and combined.classification == "optical"
    assert six.combined_with(other, offset=0) == six.combined_with(other, 0)

    e = electrical()
    with_optical = e.combined_with(six)
    assert with_optical.classification == "electrical" and with_optical.impedance == e.impedance
    assert with_optical.impedance is not e.impedance
    assert six.combined_with(e).classification == "optical"

    with pytest.raises(TypeError, match=exact("'port_spec' must be a PortSpec instance.")):
        six.combined_with(None)
    with pytest.raises(ValueError):
        six.combined_with(six, math.inf)
    huge = PortSpec("h", 1, (0, 1), path_profiles=[(1, 2e13, (1, 0))])
    with pytest.raises(ValueError, match="beyond the coordinate range"):
        huge.combined_with(huge, 2e13)


@pytest.mark.parametrize(
    "a, b, matches",
    [
        ((1, [(1, 0, (1, 0))]), (2, [(1, 0, (1, 0))]), True),
        ((1, [(0.5, -0.25, (1, 0)), (0.5, 0.25, (1, 0))]), (1, [(1, 0, (1, 0))]), True),
        ((4, [(2, -1, (1, 0)), (2, 1, (1, 0))]), (4, [(4, 0, (1, 0))]), True),
        ((1, [(1, 0, (1, 0)), (1, 5, (2, 0))]), (1, [(1, 0, (1, 0))]), True),  # outside the window
        ((1, [(3, 0, (1, 0))]), (1, [(1, 0, (1, 0))]), True),  # clipped to the window
        ((1, [(1, 0, (1, 0))]), (1, [(1, 0, (2, 0))]), False),
        ((2, [(1, 0, (1, 0))]), (2, [(1, 0.1, (1, 0))]), False),
        ((1, []), (3, []), True),
        ((0.00003, [(0.00003, 0, (1, 0))]), (0.00004, [(0.00004, 0, (1, 0))]), True),  # odd widths round up
    ],
)
def test_profile_matches_cases(a, b, matches):
    first = PortSpec("a", a[0], (0, 1), path_profiles=a[1])
    second = PortSpec("b", b[0], (5, 6), path_profiles=b[1])
    assert first.profile_matches(second) is matches
    assert second.profile_matches(first) is matches


def test_profile_matches_needs_equal_modes_and_classification():
    base = optical()
    assert base.profile_matches(base)
    for other in [optical(num_modes=2), optical(added_solver_modes=1), optical(polarization="TE"),
                  optical(voltage_path=[])]:
        assert not base.profile_matches(other)
    other = optical(target_neff=3, default_radius=2)
    other.description = "x"
    assert other.profile_matches(base)
    with pytest.raises(TypeError, match=exact("'port_spec' must be a PortSpec instance.")):
        base.profile_matches(5)


def cross_section(widths_offsets_layers, half):
    """Union of the profile strips inside (-half, half), per layer, in database units."""
    window = box(-half, 0, half, 1)
    result = {}
    for w, o, layer in widths_offsets_layers:
        h = (w + 1) // 2
        strip = box(o - h, 0, o + h, 1).intersection(window)
        # Strips that only touch the window edge lie outside it.
        if strip.area > 0:
            result[layer] = shapely.union(result.get(layer, shapely.Polygon()), strip)
    return {layer: shapely.normalize(shape) for layer, shape in result.items()}


def test_profile_matches_agrees_with_a_union_of_intervals():
    rng = random.Random(11)
    compared = {True: 0, False: 0}
    for _ in range(400):
        width_a, width_b = rng.randint(1, 40), rng.randint(1, 40)
        profiles = []
        for _ in range(2):
            profiles.append([(rng.randint(1, 12), rng.randint(-25, 25), (rng.randint(1, 2), 0))
                             for _ in range(rng.randint(0, 5))])
        if rng.random() < 0.5:
            # Split a profile of the first into two touching or overlapping halves.
            profiles[1] = list(profiles[0])
            if profiles[1]:
                w, o, layer = profiles[1].pop()
                cut = rng.randint(o - w // 2, o + w // 2)
                left, right = cut - (o - w // 2), (o + w // 2) - cut
                for part_w, part_o in [(left, o - w // 2 + left // 2), (right, cut + right // 2)]:
                    if part_w > 0:
                        profiles[1].append((part_w, part_o, layer))
        half = (max(width_a, width_b) + 1) // 2
        first, second = cross_section(profiles[0], half), cross_section(profiles[1], half)
        expected = first.keys() == second.keys() and all(shapely.equals(first[k], second[k]) for k in first)
        specs = [
            PortSpec("s", w * 1e-5, (0, 1), path_profiles=[(pw * 1e-5, po * 1e-5, layer) for pw, po, layer in p])
            for w, p in zip((width_a, width_b), profiles)
        ]
        assert specs[0].profile_matches(specs[1]) is expected, (width_a, width_b, profiles)
        compared[expected] += 1
    assert min(compared.values()) > 40


def test_get_paths():
    spec = PortSpec("d", 3, (0, 1), path_profiles={"b": (0.5, 1, (2, 0)), "a": (1, -0.25, (1, 0))})
    paths = spec.get_paths((1, 2), scale_width=False)
    assert [layer for layer, _ in paths] == [(1, 0), (2, 0)]
    for (layer, path), (w, o, _) in zip(paths, spec.path_profiles_list()):
        assert path.size == 0 and path.origin.tolist() == [1, 2] and path.scale_profile is False
        assert path.at(0, output="width") == pytest.approx(w) and path.at(0, output="offset") == pytest.approx(o)
    assert PortSpec("d", 1, (0, 1)).get_paths((0, 0)) == []
    with pytest.raises(TypeError, match=exact("'origin' cannot be 'None'.")):
        spec.get_paths(None)


def test_target_neff():
    spec = optical(target_neff=3.1)
    assert spec._target_neff([1e14, 2e14]) == 3.1
    assert spec._target_neff([1e9], technology=None) == 3.1
    with pytest.raises(TypeError):
        spec._target_neff(None)
    with pytest.raises(TypeError, match=exact("Argument 'technology' must be a Technology instance or None.")):
        optical()._target_neff([1e14], technology=1)


# ---------------------------------------------------------------------------
# Copies


@pytest.mark.parametrize("copier", [PortSpec.copy, copy.copy, copy.deepcopy, lambda s: s.__deepcopy__(None)])
def test_copies(copier):
    spec = electrical()
    spec.properties["k"] = 1
    c = copier(spec)
    assert type(c) is PortSpec and c is not spec and c == spec and repr(c) == repr(spec)
    assert c._id != spec._id and c.properties["k"] == [1]
    assert c.impedance is not spec.impedance and c.impedance == spec.impedance
    c.num_modes = 5
    c.path_profiles = []
    c.properties["k"] = 2
    assert spec.num_modes == 2 and len(spec.path_profiles) == 3 and spec.properties["k"] == [1]


# ---------------------------------------------------------------------------
# Uninitialised objects


def test_uninitialised_and_reinitialised_objects():
    spec = PortSpec.__new__(PortSpec)
    for get in [lambda: spec.width, lambda: repr(spec), lambda: spec.copy(), lambda: spec.symmetric(),
                lambda: spec.profile_matches(optical()), lambda: optical().profile_matches(spec)]:
        with pytest.raises(RuntimeError):
            get()
    with pytest.raises(RuntimeError):
        spec.width = 1
    spec.__init__("d", 1, (0, 1))
    assert spec.width == 1
    before = spec._id
    spec.__init__("e", 2, (0, 1))
    assert spec._id != before and spec.description == "e"


# ---------------------------------------------------------------------------
# Stored JSON form


def stored_form(spec):
    ids, data = zx._export(spec)
    document = json.loads(data)
    return document, document["data"][spec._id]


def load(document):
    (loaded,), _ = zx._import(byte_repr=json.dumps(document).encode())
    return loaded


def test_json_form():
    spec = electrical(target_neff=2.5, polarization="TE", default_radius=7, added_solver_modes=1)
    spec.properties["k"] = "v"
    _, form = stored_form(spec)
    assert list(form) == sorted(form)
    assert {k: form[k] for k in form if k not in ("electrical_spec", "properties")} == {
        "added_solver_modes": 1, "default_radius": 700000, "description": "CPW", "limits": [0, 100000],
        "num_modes": 2, "polarization": "TE", "target_neff": 2.5, "type": 10, "type_version": "0.0",
        "width": 1000000,
        "path_profiles": [
            {"layer": [3, 0], "name": "gnd0", "offset": -300000, "width": 200000},
            {"layer": [3, 0], "name": "gnd1", "offset": 300000, "width": 200000},
            {"layer": [3, 0], "name": "signal", "offset": 0, "width": 100000},
        ],
    }
    electrical_form = form["electrical_spec"]
    assert electrical_form["voltage_path"] == [[0, 0], [150000, 0]]
    assert electrical_form["current_path"] == [[-100000, -100000], [100000, -100000], [100000, 100000]]
    assert electrical_form["impedance"]["type"] == 32
    assert stored_form(optical())[1]["electrical_spec"] is None


@pytest.mark.parametrize(
    "spec",
    [
        optical(),
        electrical(),
        electrical(impedance=None, voltage_path=[], current_path=None),
        PortSpec("twelve", 1, (0, 1), path_profiles=[(1, i, (i, 0)) for i in range(12)]),
        PortSpec("empty name", 1, (0, 1), path_profiles={"": (1, 0, (1, 0)), "a": (2, 0, (1, 0))}),
        PortSpec("none", 1, (0, 1)),
    ],
    ids=["optical", "electrical", "bare-electrical", "twelve", "empty-name", "no-profiles"],
)
def test_json_round_trip(spec):
    spec.properties["name"] = [1, "two"]
    loaded = load(stored_form(spec)[0])
    assert loaded == spec and repr(loaded) == repr(spec) and loaded.description == spec.description
    assert loaded.path_profiles == spec.path_profiles
    assert loaded.properties["name"] == [1, b"two"]


def test_json_reading_rules():
    document, form = stored_form(PortSpec("d", 1, (0, 1), path_profiles=[(1, i, (1, 0)) for i in range(3)]))
    form["path_profiles"][1]["name"] = "ignored"
    form["polarization"] = "te"
    form["limits"] = [100000, -100000, 7]
    del form["electrical_spec"]
    loaded = load(document)
    assert [p[1] for p in loaded.path_profiles] == [0, 1, 2]
    assert loaded.polarization == "" and loaded.limits.tolist() == [-1, 1] and loaded.classification == "optical"
    form["path_profiles"] = None
    assert load(document).path_profiles == []
    form["path_profiles"] = [{"layer": [1, 0], "name": "x", "offset": 0, "width": 1},
                             {"layer": [2, 0], "name": "x", "offset": 0, "width": 2}]
    assert load(document).path_profiles == {"x": (1e-5, 0, (1, 0))}


BAD_JSON = [
    ("type", 9, "Expected type 'PortSpec', found 'ExtrusionSpec'."),
    ("type", 99, "Expected type 'PortSpec', found ''."),
    ("type", "10", None),
    ("width", None, None),
    ("width", "1", None),
    ("width", 0, "PortSpec member 'width' is out of range."),
    ("width", -5, "PortSpec member 'width' is out of range."),
    ("width", 2**62, "PortSpec member 'width' is out of range."),
    ("width", 2**64 - 1, "PortSpec member 'width' is out of range."),
    ("width", 1e300, "PortSpec member 'width' is out of range."),
    ("limits", [0], None),
    ("limits", 5, None),
    ("limits", [0, -(2**63)], "PortSpec member 'limits' is out of range."),
    ("default_radius", -1, "PortSpec member 'default_radius' is out of range."),
    ("num_modes", 0, "PortSpec member 'num_modes' is out of range."),
    ("num_modes", 2**32, "PortSpec member 'num_modes' is out of range."),
    ("num_modes", -1, "PortSpec member 'num_modes' is out of range."),
    ("added_solver_modes", 2**31, "PortSpec member 'added_solver_modes' is out of range."),
    ("target_neff", "x", None),
    ("target_neff", None, None),
    ("description", 5, None),
    ("polarization", None, "missing"),
    ("path_profiles", 5, "PortSpec member 'path_profiles' must be an array or null."),
    ("path_profiles", [{"layer": [1, 0], "offset": 0}], None),
    ("path_profiles", [{"layer": [1], "offset": 0, "width": 1}], None),
    ("path_profiles", [{"layer": [1, 2**32], "offset": 0, "width": 1}], "PortSpec member 'layer' is out of range."),
    ("path_profiles", [{"layer": [-1, 0], "offset": 0, "width": 1}], "PortSpec member 'layer' is out of range."),
    ("path_profiles", [{"layer": [1, 0], "offset": 2**61 + 1, "width": 1}], "PortSpec member 'offset' is out of range."),
    ("path_profiles", [{"layer": [1, 0], "name": "a", "offset": 0, "width": 1},
                       {"layer": [1, 0], "offset": 0, "width": 1}], None),
    ("path_profiles", [5], None),
    ("electrical_spec", 5, None),
    ("electrical_spec", {"voltage_path": [], "current_path": []}, None),
    ("electrical_spec", {"voltage_path": [[0, 0, 0]], "current_path": [], "impedance": None},
     "Vertices of 'voltage_path' must be arrays of 2 integers."),
    ("electrical_spec", {"voltage_path": 3, "current_path": [], "impedance": None},
     "PortSpec member 'voltage_path' must be an array."),
    ("electrical_spec", {"voltage_path": [], "current_path": [[0, 2**63]], "impedance": None},
     "PortSpec member 'current_path' is out of range."),
    ("electrical_spec", {"voltage_path": [], "current_path": [], "impedance": {"type": 14}},
     "Expected type 'Interpolator', found 'Polygon'."),
    ("properties", 5, None),
]


@pytest.mark.parametrize("member, value, message", BAD_JSON)
def test_malformed_json_is_refused(member, value, message):
    document, form = stored_form(electrical())
    if message == "missing":
        del form[member]
        message = None
    else:
        form[member] = value
    with pytest.raises(RuntimeError, match=exact(message) if message else None):
        load(document)


def test_overflowing_numbers_in_json_are_refused():
    document, form = stored_form(optical(target_neff=2))
    text = json.dumps(document)
    for old, new in [('"target_neff": 2.0', '"target_neff": 1e999'), ('"width": 150000', '"width": 1e999')]:
        assert old in text
        with pytest.raises(RuntimeError, match="overflow"):
            zx._import(byte_repr=text.replace(old, new).encode())


def test_missing_json_members_are_refused():
    document, form = stored_form(optical())
    for member in ["type", "description", "width", "limits", "default_radius", "num_modes", "added_solver_modes",
                   "target_neff", "path_profiles", "properties"]:
        value = form.pop(member)
        with pytest.raises(RuntimeError, match=member):
            load(document)
        form[member] = value
    assert load(document) == optical()
