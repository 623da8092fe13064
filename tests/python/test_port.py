"""Port: construction (by port specification or by name), snapping, attributes,
equality, matching and connection tests, the axis-aligned plane, copies and
the stored JSON form."""

import copy
import json
import math
import re

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import Port, PortSpec, Rectangle, Technology, Terminal
from helpers import default_technology, run_in_child, store_round_trip


def exact(message):
    return "^" + re.escape(message) + "$"


def strip(offset=0.0, **kwargs):
    """Optical spec; asymmetric when `offset` is not zero."""
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, offset, (1, 0))}, **kwargs)


def cpw():
    return PortSpec("CPW", 10, (0, 1), path_profiles={"signal": (1, 0, (3, 0)), "gnd": (2, 3, (3, 0))},
                    voltage_path=[(0, 0), (1.5, 0)], impedance=50)


def technology_with(spec):
    return Technology("T", "1", {}, [], {"strip": spec}, orthovex.Medium(permittivity=1.0))


@pytest.mark.parametrize(
    "center, direction, expected",
    [
        ((0.00126, 0.00074), 0, (0.001, 0.0005)),  # full grid along x, half across
        ((0.00126, 0.00074), 90, (0.0015, 0.001)),
        ((0.00126, 0.00074), 45, (0.0015, 0.0005)),
        ((0.00126, 0.00074), 90.0000001, (0.0015, 0.0005)),
        (0.00126 + 0.00074j, -180, (0.001, 0.0005)),
    ],
)
def test_center_snapping(center, direction, expected):
    port = Port(center, direction, strip())
    assert port.center.dtype == numpy.float64 and port.center.shape == (2,)
    assert port.center == pytest.approx(expected, abs=1e-12)


def test_construction_and_attributes():
    spec = strip()
    port = Port((1, 2), 30, spec, extended=False, inverted=True, bend_radius=-5)
    assert port.spec is spec
    assert (port.input_direction, port.extended, port.inverted, port.bend_radius) == (30, False, True, -5)
    assert (port.classification, port.num_modes, port.added_solver_modes) == ("optical", 1, 0)
    default = Port((0, 0), 0, spec)
    assert (default.extended, default.inverted, default.bend_radius) == (True, False, 0)
    assert Port((0, 0), 0, cpw()).classification == "electrical"
    assert Port((0, 0), 0, strip(num_modes=3, added_solver_modes=2)).num_modes == 3

    port.input_direction = 0  # not snapped again
    port.center = (0.00126, 0.00074)  # snapped with the current direction
    assert port.center == pytest.approx((0.001, 0.0005))
    port.bend_radius = 2.5
    port.extended, port.inverted = 1, []
    assert (port.bend_radius, port.extended, port.inverted) == (2.5, True, False)
    for name in ("classification", "num_modes", "added_solver_modes"):
        with pytest.raises(AttributeError):
            setattr(port, name, 1)


def test_spec_by_name_is_shared_with_the_default_technology():
    spec = strip()
    with default_technology(technology_with(spec)) as technology:
        port = Port((0, 0), 0, "strip")
        assert port.spec is spec
        port.spec.width = 3
        assert technology.ports["strip"].width == 3
        with pytest.raises(ValueError, match=exact("Port specification name not found in technology.")):
            Port((0, 0), 0, "rib")


def test_spec_setter_keeps_the_classification():
    optical, electrical = Port((0, 0), 0, strip()), Port((0, 0), 0, cpw())
    other = strip(1)
    optical.spec = other
    assert optical.spec is other
    for port, value, error, message in [
        (optical, cpw(), TypeError, "'spec' cannot be an electrical port specification."),
        (electrical, strip(), TypeError, "'spec' must be an electrical port specification."),
        (optical, "strip", TypeError, "Argument 'spec' must be an instance of PortSpec."),
    ]:
        before = port.spec
        with pytest.raises(error, match=exact(message)):
            port.spec = value
        assert port.spec is before


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, 0, "spec"), TypeError, "'center' cannot be 'None'."),
        (((1, 2, 3), 0, "spec"), TypeError, "'center' must be a sequence of 2 numbers."),
        (((math.nan, 0), 0, "spec"), ValueError, None),
        (((1e300, 0), 0, "spec"), ValueError, None),
        (((0, 0), math.inf, "spec"), ValueError, "Argument 'input_direction' must be finite."),
        (((0, 0), math.nan, "spec"), ValueError, "Argument 'input_direction' must be finite."),
        (((0, 0), "x", "spec"), TypeError, None),
        (((0, 0), 0, 5), TypeError, "Argument 'spec' must be a PortSpec instance or name."),
        (((0, 0), 0, None), TypeError, "Argument 'spec' must be a PortSpec instance or name."),
        (((0, 0), 0, "spec", True, False, math.inf), ValueError, None),
    ],
)
def test_bad_construction_arguments(args, error, message):
    args = tuple(strip() if a == "spec" else a for a in args)
    with pytest.raises(error, match=exact(message) if message else None):
        Port(*args)


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("center", None, TypeError),
        ("center", (math.inf, 0), ValueError),
        ("input_direction", math.nan, ValueError),
        ("input_direction", "x", TypeError),
        ("bend_radius", math.inf, ValueError),
        ("bend_radius", None, TypeError),
        ("extended", numpy.array([1, 2]), ValueError),
    ],
)
def test_bad_attribute_values_leave_the_port_unchanged(name, value, error):
    port = Port((1, 2), 90, strip(), bend_radius=3)
    before = repr(port)
    with pytest.raises(error):
        setattr(port, name, value)
    assert repr(port) == before


@pytest.mark.parametrize("name", ["center", "input_direction", "bend_radius", "spec", "extended", "inverted"])
def test_attributes_cannot_be_deleted(name):
    port = Port((1, 2), 90, strip())
    before = repr(port)
    with pytest.raises(TypeError):
        delattr(port, name)
    assert repr(port) == before


def test_text_forms():
    spec = strip()
    port = Port((1.5, -2), 90, spec, bend_radius=1.5)
    assert repr(port) == f"Port(center=(1.5, -2), input_direction=90, spec={spec!r}, extended=True, inverted=False, bend_radius=1.5)"
    assert str(port) == 'Port at (1.5, -2) at 90 deg with spec "Strip"'


def test_equality():
    spec = strip(0.25)
    port = Port((1, 2), 90, spec)
    assert port == Port((1, 2), 450, strip(0.25)) and port == Port((1, 2), -270, spec)
    for other in [Port((1, 2), 90, spec, bend_radius=1), Port((1, 2), 90, spec, extended=False),
                  Port((1, 2), 90, spec, inverted=True), Port((1, 3), 90, spec), Port((1, 2), 90, strip(-0.25))]:
        assert port != other and not port == other
    assert not port == 1 and port != 1
    with pytest.raises(TypeError):
        port < port


# A: (center, direction, offset of the port specification's profile, inverted); B likewise.
@pytest.mark.parametrize(
    "a, b, matches, connected, can_connect",
    [
        (((0, 0), 0, 0.25, False), ((0, 0), 0, 0.25, False), True, False, False),
        (((0, 0), 0, 0.25, False), ((0, 0), 180, 0.25, False), False, False, False),
        (((0, 0), 0, 0.25, False), ((0, 0), 180, 0.25, True), False, True, True),
        (((0, 0), 0, 0.25, False), ((0, 0), 360, -0.25, True), True, False, False),
        (((0, 0), 0, 0.25, False), ((0, 0), 180, -0.25, False), False, True, True),
        (((0, 0), 0, 0, False), ((0, 0), 180, 0, False), False, True, True),
        (((0, 0), 0, 0, False), ((5, 0), 0, 0, False), False, False, True),
        (((0, 0), 0, 0, False), ((0, 0), 90, 0, False), False, False, True),
    ],
)
def test_matching_and_connection(a, b, matches, connected, can_connect):
    pa = Port(a[0], a[1], strip(a[2]), inverted=a[3])
    pb = Port(b[0], b[1], strip(b[2]), inverted=b[3])
    assert (pa.matches(pb), pa.is_connected_to(port=pb), pa.can_connect_to(pb)) == (matches, connected, can_connect)


def test_matching_ignores_bend_radius_and_extension_but_not_classification():
    port = Port((0, 0), 0, strip())
    assert port.matches(port.copy())
    for other in [Port((0, 0), 0, strip(), bend_radius=2), Port((0, 0), 0, strip(), extended=False)]:
        assert port.matches(other) and port != other
    electrical = Port((0, 0), 180, cpw())
    assert not port.matches(electrical) and not port.can_connect_to(electrical)
    for method in (port.matches, port.is_connected_to, port.can_connect_to):
        with pytest.raises(TypeError, match=exact("Argument 'port' must be an instance of one of the port classes.")):
            method(1)


def test_terminals_in_name_order():
    spec = PortSpec("CPW", 10, (0, 1), path_profiles={"signal": (1, 0, (3, 0)), "gnd": (2, 3, (3, 1))},
                    voltage_path=[(0, 0), (1, 0)])
    for inverted, x in [(False, -2), (True, 4)]:
        port = Port((1, 0), 90, spec, inverted=inverted)
        terminals = port.terminals()
        assert list(terminals) == ["gnd", "signal"]
        gnd = port.terminals("gnd")
        assert isinstance(gnd, Terminal) and gnd == terminals["gnd"]
        assert gnd.routing_layer == (3, 1)
        assert isinstance(gnd.structure, Rectangle)
        assert gnd.structure.center == pytest.approx((x, 0)) and gnd.structure.size == pytest.approx((0, 2))
        assert gnd.structure.rotation == 90
    assert port.terminals("missing") is None and port.terminals(name=None) == terminals
    assert Port((0, 0), 0, strip(1)).terminals() == {"core": Port((0, 0), 0, strip(1)).terminals("core")}
    assert Port((0, 0), 0, PortSpec("s", 1, (0, 1), path_profiles=[(0.5, 0, (1, 0))])).terminals() == {}
    with pytest.raises(TypeError):
        port.terminals(5)


@pytest.mark.parametrize(
    "direction, axis_size, sign, theta, phi",
    [
        (30, (0, 1.5 / math.cos(math.pi / 6), 1.25), "+", 30, 0),
        (180, (0, 1.5, 1.25), "-", 0, 0),
        (135, (0, 1.5 / math.cos(math.pi / 4), 1.25), "-", 45, 180),
        (90, (1.5, 0, 1.25), "+", 0, 180),
    ],
)
def test_axis_aligned_properties(direction, axis_size, sign, theta, phi):
    center, size, d, t, p = Port((1, 2), direction, strip())._axis_aligned_properties()
    assert center == pytest.approx((1, 2, 0.125)) and center.dtype == numpy.float64
    assert size == pytest.approx(axis_size, abs=1e-5)
    assert (d, p) == (sign, phi) and t == pytest.approx(theta)


@pytest.mark.parametrize("direction", [30, 135, -150, 225.5, 89.9])
@pytest.mark.parametrize("turns", [-3, -1, 1, 2, 1000])
def test_axis_aligned_properties_repeat_every_turn(direction, turns):
    spec = strip()
    center, size, d, t, p = Port((1, 2), direction + 360 * turns, spec)._axis_aligned_properties()
    expected_center, expected_size, expected_d, expected_t, expected_p = Port((1, 2), direction,
                                                                              spec)._axis_aligned_properties()
    assert center == pytest.approx(expected_center) and size == pytest.approx(expected_size, abs=1e-5)
    assert (d, p) == (expected_d, expected_p) and t == pytest.approx(expected_t, abs=1e-9)


HUGE_DIRECTIONS_SCRIPT = """
import json
import zelphane.extension as zx
spec = zx.PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})
for direction in (1e19, -1e19, 1e300, -1.7e308):
    made = zx.Port((1, 2), direction, spec)
    assigned = zx.Port((1, 2), 0, spec)
    assigned.input_direction = direction
    stored = zx.Port((1, 2), 0, spec)
    document = json.loads(zx._export(stored)[1])
    document["data"][stored._id]["input_direction"] = direction
    (imported,), _ = zx._import(byte_repr=json.dumps(document).encode())
    for port in (made, assigned, imported):
        center, size, d, theta, phi = port._axis_aligned_properties()
        print(port.input_direction == direction, 0 <= theta <= 180 and phi in (0, 180), d in "+-")
"""


def test_axis_aligned_properties_of_huge_directions_return():
    # Stepping such an angle by whole turns leaves it unchanged: the plane's
    # angle must be reduced in one step. The quadrant of an angle that large
    # is not meaningful; only the answer's form is checked.
    lines = run_in_child(HUGE_DIRECTIONS_SCRIPT).splitlines()
    assert lines == ["True True True"] * 12


@pytest.mark.parametrize("deep", [False, True])
def test_copies(deep):
    port = Port((1, 2), 30, strip(0.25), bend_radius=3, inverted=True)
    port.properties["k"] = 1
    c = port.copy(deep=deep) if deep else copy.copy(port)
    assert c == port and c is not port and c._id != port._id
    assert (c.spec is port.spec) is not deep
    c.properties["k"] = 2
    c.center = (5, 5)
    assert port.properties["k"] == [1] and port.center == pytest.approx((1, 2))
    d = copy.deepcopy(port)
    assert d == port and d.spec is not port.spec


def test_store_round_trip_snaps_with_the_current_grid():
    spec = strip(0.25)
    a, b = Port((1.00005, 2), 0, spec, bend_radius=-2, extended=False), Port((3, 4), 90, spec)
    a.properties["k"] = "v"
    la, lb = store_round_trip(a, b)
    # The port specification is written in place, once per port.
    assert (la, lb) == (a, b) and la.properties["k"] == [b"v"]
    ids, data = zx._export(a)
    grid = zx.config.grid
    zx.config.grid = 0.01
    try:
        (coarse,), _ = zx._import(byte_repr=data)
    finally:
        zx.config.grid = grid
    assert coarse.center == pytest.approx((1, 2))


@pytest.mark.parametrize(
    "member, value, message",
    [
        ("extended", True, "Expected integer 0 or 1."),
        ("type", 10, "Expected type 'Port', found 'PortSpec'."),
        ("center", [1], None),
        ("center", [2**62, 0], "Port center and bend radius must be within the coordinate range and its direction finite."),
        ("input_direction", "x", None),
        # JSON writes a non-finite number as null.
        ("input_direction", None,
         "Port center and bend radius must be within the coordinate range and its direction finite."),
        ("spec", None, None),
    ],
)
def test_malformed_json_is_refused(member, value, message):
    port = Port((1, 2), 0, strip())
    ids, data = zx._export(port)
    document = json.loads(data)
    document["data"][port._id][member] = value
    with pytest.raises(RuntimeError, match=exact(message) if message else None):
        zx._import(byte_repr=json.dumps(document).encode())
