"""FiberPort: construction rules, attributes, cross-sections, comparisons,
reflection and copies."""
import copy
import math
import re

import orthovex
import pytest

from zelphane.extension import Circle, FiberPort, GaussianPort, Polygon, Rectangle


def exact(message):
    return "^" + re.escape(message) + "$"


def make(**kwargs):
    args = {"center": (0, 0, 0), "input_vector": (1, 0, 0), "size": (10, 10), "extrusion_limits": (-100, 0.1)}
    return FiberPort(**{**args, **kwargs})


def test_construction_and_attributes():
    core = orthovex.Medium(permittivity=2.1316)
    ring = Circle(5)
    port = FiberPort((0.00026, -0.00025, 1), (2, 0, 0), (-10, 4), (-100, 0.1), [(ring, core)], 2, "te", 1.45, 3)
    assert port.center.tolist() == [0.0005, 0.0, 1.0]
    assert port.input_vector.tolist() == [1, 0, 0]
    assert port.size.tolist() == [10, 4] and port.extrusion_limits.tolist() == pytest.approx([-100, 0.1], rel=1e-15)
    assert (port.num_modes, port.added_solver_modes, port.polarization, port.target_neff) == (2, 3, "TE", 1.45)
    assert port.classification == "optical"
    (entry,) = port.cross_section
    assert entry[0] is ring and entry[1] is core
    assert repr(port).startswith("FiberPort((0.0005, 0, 1), (1, 0, 0), size=(10, 4), extrusion_limits=(-100, 0.1), "
                                 "cross_section=[(Circle(")
    assert repr(port).endswith("], num_modes=2, added_solver_modes=3, target_neff=1.45, polarization=\"TE\")")
    assert str(make()) == "FiberPort at (0, 0, 0)"
    # The medium is not inspected.
    assert make(cross_section=[(Circle(5), 1.5)]).cross_section[0][1] == 1.5


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"extrusion_limits": (0, 1)}, ValueError, "The lower 'extrusion_limit' must be negative to guarantee that "
                                                   "the cross-section structures are present in the port plane."),
        ({"extrusion_limits": (-1, 0)}, ValueError, "The upper 'extrusion_limit' must be positive to guarantee that "
                                                    "the cross-section structures are present in the port plane."),
        ({"num_modes": 0}, ValueError, "Argument 'num_modes' must be positive."),
        ({"added_solver_modes": -1}, ValueError, "Argument 'added_solver_modes' cannot be negative."),
        ({"polarization": "Te"}, ValueError, "Argument 'polarization' must be '', 'TE', 'TM', or None."),
        ({"target_neff": math.nan}, ValueError, "Argument 'target_neff' must be finite."),
        ({"target_neff": "x"}, TypeError, None),
        ({"input_vector": (0, 0, 0)}, ValueError, "Argument 'input_vector' must have non-negligible length."),
        ({"center": (math.nan, 0, 0)}, ValueError, "Argument 'center' must be finite and within the coordinate range."),
        ({"size": (math.inf, 1)}, ValueError, "Argument 'size' must be finite and within the coordinate range."),
        ({"cross_section": None}, TypeError,
         "Argument 'cross_section' must be a sequence of '(structure, medium)' tuples."),
        ({"cross_section": [(Circle(5),)]}, TypeError,
         "Argument 'cross_section[0]' must be a sequence with '(structure, medium)'."),
        ({"cross_section": [(Circle(5), 1), (1, 1.5)]}, TypeError, "Argument 'cross_section[1][0]' must be a 2D structure."),
        ({"cross_section": [(orthovex.Medium(), Circle(5))]}, TypeError,
         "Argument 'cross_section[0][0]' must be a 2D structure."),
    ],
)
def test_construction_errors_leave_the_port(kwargs, error, message):
    port = make(num_modes=3)
    with pytest.raises(error, match=exact(message) if message else None):
        make(**kwargs)
    with pytest.raises(error):
        port.__init__(**{"center": (0, 0, 0), "input_vector": (1, 0, 0), "size": (10, 10),
                         "extrusion_limits": (-100, 0.1), **kwargs})
    assert port == make(num_modes=3)


def test_setters():
    port = make()
    port.size = (-10, 4)
    port.extrusion_limits = (0, 1)
    assert port.size.tolist() == [-10, 4] and port.extrusion_limits.tolist() == [0, 1]
    for value, stored in [("te", "TE"), ("tm", "TM"), ("None", ""), (None, ""), ("", "")]:
        port.polarization = value
        assert port.polarization == stored
    port.target_neff = 0.0
    assert port.target_neff is None
    port.target_neff = 2
    assert port.target_neff == 2.0
    port.added_solver_modes = 0
    port.num_modes = 4294967295
    assert port.num_modes == 4294967295
    port.center = (0.00026, 0, 0)
    assert port.center.tolist() == [0.0005, 0, 0]
    port.input_vector = (0, 0, -2)
    assert port.input_vector.tolist() == [0, 0, -1]


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("num_modes", 0, ValueError, "Value out of range."),
        ("num_modes", 2.5, TypeError, None),
        ("added_solver_modes", 4294967296, ValueError, "Value out of range."),
        ("added_solver_modes", -1, ValueError, "Value out of range."),
        ("polarization", "Te", ValueError, "Argument 'polarization' must be '', 'TE', 'TM', or None."),
        ("polarization", 1, TypeError, None),
        ("target_neff", math.inf, ValueError, "Argument 'target_neff' must be finite."),
        ("size", (1, 2, 3), TypeError, "'size' must be a sequence of 2 numbers."),
        ("cross_section", [(Circle(5), 1), (Circle(1),)], TypeError,
         "Argument 'cross_section[1]' must be a sequence with '(structure, medium)'."),
        ("center", None, TypeError, "'center' cannot be 'None'."),
    ],
)
def test_setter_errors_keep_the_value(name, value, error, message):
    port = make(cross_section=[(Rectangle((0, 0), (1, 1)), 2.0)], num_modes=2, polarization="TM", target_neff=1.5)
    before = repr(port)
    with pytest.raises(error, match=exact(message) if message else None):
        setattr(port, name, value)
    with pytest.raises(TypeError):
        delattr(port, name)
    assert repr(port) == before


def test_comparisons():
    a = make(extrusion_limits=(-1, 1))
    b = make(extrusion_limits=(-2, 2))
    assert a.matches(b) and a != b
    assert a == make(extrusion_limits=(-1, 1))
    assert a != make(extrusion_limits=(-1, 1), target_neff=1.5)
    assert not a.matches(GaussianPort((0, 0, 0), (1, 0, 0), 2.5))
    assert not a.is_connected_to(GaussianPort((0, 0, 0), (-1, 0, 0), 2.5))
    with pytest.raises(TypeError, match=exact("Argument 'port' must be an instance of one of the port classes.")):
        a.matches(1)
    assert (a == 1) is False
    with pytest.raises(TypeError):
        a < b


def test_reflection_mirrors_the_cross_section():
    medium = orthovex.Medium(permittivity=2.0)
    rectangle = Rectangle(center=(1, 0), size=(0.5, 0.25))
    triangle = Polygon([(0, 0), (2, 0), (2, 1)])
    port = make(input_vector=(0, 0.6, 0.8), cross_section=[(rectangle, medium), (triangle, medium), (rectangle, 3)])
    reflected = port.reflected()
    assert reflected.input_vector.tolist() == pytest.approx([0, -0.6, -0.8])
    assert reflected.center.tolist() == port.center.tolist()
    (r0, m0), (t0, m1), (r1, m2) = reflected.cross_section
    assert r0.center.tolist() == [-1, 0] and r0 is r1 and r0 is not rectangle
    assert sorted(map(tuple, t0.vertices.tolist())) == [(-2, 0), (-2, 1), (0, 0)]
    assert m0 is medium and m1 is medium and m2 == 3
    assert rectangle.center.tolist() == [1, 0]
    assert reflected.is_connected_to(port) and port.is_connected_to(reflected)
    assert not port.matches(reflected)


def test_copies_share_or_copy_structures():
    ring = Circle(5)
    port = make(cross_section=[(ring, 1.5), (ring, 2.5)])
    port.properties["k"] = 1
    for shallow in (port.copy(), copy.copy(port)):
        assert shallow == port and shallow is not port and shallow.cross_section[0][0] is ring
        assert shallow.properties["k"] == [1] and shallow._id != port._id
    for deep in (port.copy(deep=True), copy.deepcopy(port)):
        (s0, _), (s1, _) = deep.cross_section
        assert deep == port and s0 is not ring and s0 is s1
    copied = port.copy()
    copied.num_modes = 5
    assert port.num_modes == 1


def test_subclasses_are_accepted():
    class Tagged(FiberPort):
        pass

    tagged = Tagged((0, 0, 0), (1, 0, 0), (10, 10), (-1, 1))
    plain = make(extrusion_limits=(-1, 1))
    assert tagged == plain and plain == tagged and plain.matches(tagged)
    assert type(tagged.reflected()) is FiberPort


def test_stored_forms_are_read_back_on_the_current_grid():
    from helpers import store_round_trip, store_round_trip_changed

    medium = orthovex.Medium(permittivity=2.0)
    ring = Circle(1)
    a = make(cross_section=[(ring, medium), (ring, medium)])
    b = make(center=(1, 0, 0), cross_section=[(ring, medium)])
    loaded_a, loaded_b = store_round_trip(a, b)
    assert loaded_a == a and loaded_b == b

    def edit(form):
        form["center"] = [26, -25, 0]
        form["cross_section"] = None
        form["polarization"] = "te"

    loaded = store_round_trip_changed(a, edit)
    assert loaded.center.tolist() == [0.0005, 0, 0] and loaded.cross_section == [] and loaded.polarization == ""


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("input_vector", [0, 0, 0], "3D port input vector must have non-negligible length."),
        ("num_modes", -1, "num_modes out of range."),
        ("size", [1, "a"], "[json.exception.type_error.302] type must be number, but is string"),
        ("type", 20, "Expected type 'FiberPort' or 'GaussianPort', found 'Port'."),
        ("cross_section", [[None, None]], "[json.exception.type_error.304] cannot use at() with null"),
        ("extrusion_limits", [1e300, 0], "FiberPort extrusion limit out of range."),
    ],
)
def test_damaged_stored_forms_are_refused(key, value, message):
    from helpers import store_round_trip_changed

    port = make(cross_section=[(Circle(1), orthovex.Medium())])
    with pytest.raises(RuntimeError, match=exact(message)):
        store_round_trip_changed(port, lambda form: form.__setitem__(key, value))
