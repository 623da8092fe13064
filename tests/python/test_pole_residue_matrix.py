"""PoleResidueMatrix: construction and its checks, getters, evaluation, RMS
error, text forms, comparison, copies, the stored JSON form and the passivity
verdict (checked against scikit-rf's passivity test)."""

import copy
import json
import math
import re

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import FiberPort, GaussianPort, PoleResidueMatrix, Port, PortSpec, Properties, SMatrix
from helpers import store_round_trip

TWO_PI = 2 * math.pi


def exact(message):
    return "^" + re.escape(message) + "$"


def strip():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})


def resonator():
    """Two ports, a conjugate pair of poles near 200 THz and a delay."""
    poles = [-1e13 + 1.2e15j, -1e13 - 1.2e15j]
    residues = {
        ("P0@0", "P1@0"): [0.5e13 + 1e12j, 0.5e13 - 1e12j, 0.1],
        ("P1@0", "P0@0"): [0.5e13 + 1e12j, 0.5e13 - 1e12j, 0.1],
        ("P0@0", "P0@0"): [2e12, 2e12, -0.2j],
    }
    return PoleResidueMatrix(poles, residues, delays={("P0@0", "P1@0"): 1e-13})


def model_values(poles, values, scaling, delay, frequencies):
    f = numpy.asarray(frequencies, dtype=float)
    s = -1j * scaling * f
    total = values[-1] + sum(r / (s - p) for p, r in zip(poles, values[:-1]))
    return numpy.exp(2j * math.pi * f * delay) * total


# --- construction and getters


def test_construction_and_getters():
    port = Port((0, 0), 0, strip())
    gaussian = GaussianPort((0, 0, 0), (0, 0, 1), 2)
    m = PoleResidueMatrix(
        numpy.array([-1 + 2j, -3]),
        {("A@0", "G@0"): numpy.array([1, 2j, 0.5]), ("X@1", "Q"): [0, 0, 1]},
        frequency_scaling=2.5,
        ports={"A": port, "G": gaussian, "B": None},
        delays={("A@0", "G@0"): 1e-12, ("no", "element"): 2e-12},
    )
    numpy.testing.assert_array_equal(m.poles, [-1 + 2j, -3])
    assert m.poles.dtype == numpy.complex128
    assert list(m.residues) == [("A@0", "G@0"), ("X@1", "Q")]
    numpy.testing.assert_array_equal(m.residues["A@0", "G@0"], [1, 2j, 0.5])
    assert m.frequency_scaling == 2.5
    assert m.delays == {("A@0", "G@0"): 1e-12, ("no", "element"): 2e-12}
    # Planar ports first, then 3D ports and names without a port, by name.
    assert m.ports == {"A": port, "B": None, "G": gaussian, "Q": None, "X": None}
    assert list(m.ports) == ["A", "B", "G", "Q", "X"]
    assert m.ports["A"] is port and m.ports["G"] is gaussian
    # Getters hand out copies.
    m.poles[0] = 7
    m.residues["A@0", "G@0"][0] = 7
    assert m.poles[0] == -1 + 2j and m.residues["A@0", "G@0"][0] == 1
    assert str(m) == "Pole-residue matrix with 2 poles and 5 ports"


def test_defaults_and_constant_only_matrix():
    m = PoleResidueMatrix([], {("a", "b"): [0.5]})
    assert m.frequency_scaling == 6.283185307179586
    assert m.delays == {}
    assert m.ports == {"a": None, "b": None}
    assert str(m) == "Pole-residue matrix with 0 poles and 2 ports"
    # Only the constant term, at any frequency.
    numpy.testing.assert_array_equal(m([-1e15, 0, 3e14])["a", "b"], [0.5, 0.5, 0.5])


@pytest.mark.parametrize(
    "label, port",
    [
        ("P0@12", "P0"),
        ("a@b@3", "a@b"),
        ("P@x", "P@x"),
        ("P@", "P@"),
        ("@1", "@1"),
        ("@12", "@12"),
        ("ab", "ab"),
        ("P@99999999999999999999999", "P@99999999999999999999999"),
    ],
)
def test_port_names_of_keys(label, port):
    m = PoleResidueMatrix([], {(label, label): [1]})
    assert list(m.ports) == [port]


def test_ports_named_by_keys_are_added_once():
    port = Port((0, 0), 0, strip())
    m = PoleResidueMatrix([], {("A@0", "A@1"): [1], ("B@0", "A@0"): [2]}, ports={"A": port})
    assert m.ports == {"A": port, "B": None}
    assert str(m) == "Pole-residue matrix with 0 poles and 2 ports"


def test_delays_forms():
    residues = {("a", "b"): [1], ("b", "a"): [2]}
    assert PoleResidueMatrix([], residues).delays == {}
    assert PoleResidueMatrix([], residues, delays=None).delays == {}
    assert PoleResidueMatrix([], residues, delays=0).delays == {("a", "b"): 0.0, ("b", "a"): 0.0}
    assert PoleResidueMatrix([], residues, delays=2e-12).delays == {("a", "b"): 2e-12, ("b", "a"): 2e-12}
    # A repeated key keeps its first value.
    m = PoleResidueMatrix([], residues, delays={("a", "b"): 1.0, "ab": 2.0})
    assert m.delays == {("a", "b"): 1.0}


def test_repeated_residue_key_keeps_first():
    m = PoleResidueMatrix([], {("a", "b"): [1], "ab": [2]})
    assert list(m.residues) == [("a", "b")]
    assert m.residues["a", "b"][0] == 1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"poles": None}, TypeError, "'poles' cannot be 'None'."),
        ({"residues": [1]}, TypeError, "Argument 'residues' must be a mapping of port tuples to value arrays."),
        ({"residues": {"abc": [1, 2]}}, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ({"residues": {("a", 1): [1, 2]}}, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ({"residues": {("A", "B"): [1, 2]}, "poles": [-1, -2]}, ValueError, "residues['A', 'B'] has length 2, but 3 expected."),
        ({"residues": {("A", "B"): [1, 2, 3]}}, ValueError, "residues['A', 'B'] has length 3, but 2 expected."),
        ({"residues": {("A", "B"): None}}, TypeError, "'residues['A', 'B']' cannot be 'None'."),
        ({"ports": [1]}, TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        ({"ports": {1: None}}, TypeError, "Keys in 'ports' must be strings."),
        ({"ports": {"A": 3}}, TypeError, "'ports[A]' must be a port instance or None."),
        ({"delays": {("a", "b"): "x"}}, RuntimeError, "Error parsing item 'delays['a', 'b']'."),
        ({"delays": {("a", "b"): -1e-12}}, ValueError, "Delays cannot be negative (negative value in 'delays['a', 'b']')."),
        ({"delays": {"abc": 1}}, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ({"delays": "x"}, TypeError, "Argument 'delays' must be a mapping of port tuples to values, or a single number."),
        ({"delays": [1e-12]}, TypeError, "Argument 'delays' must be a mapping of port tuples to values, or a single number."),
        ({"delays": -1}, ValueError, "Delays cannot be negative."),
        ({"frequency_scaling": math.nan}, ValueError, "Argument 'frequency_scaling' must be finite."),
        ({"frequency_scaling": -math.inf}, ValueError, "Argument 'frequency_scaling' must be finite."),
        ({"delays": {("a", "b"): math.nan}}, ValueError,
         "Delays must be finite (non-finite value in 'delays['a', 'b']')."),
        ({"delays": {("a", "b"): math.inf}}, ValueError,
         "Delays must be finite (non-finite value in 'delays['a', 'b']')."),
        ({"delays": math.inf}, ValueError, "Delays must be finite."),
        ({"delays": math.nan}, ValueError, "Delays must be finite."),
    ],
)
def test_construction_errors(kwargs, error, message):
    arguments = {"poles": [-1], "residues": {("a", "b"): [1, 2]}}
    arguments.update(kwargs)
    with pytest.raises(error, match=exact(message)):
        PoleResidueMatrix(**arguments)


def test_failed_init_keeps_the_previous_matrix():
    m = resonator()
    before = repr(m)
    with pytest.raises(ValueError):
        m.__init__([-1], {("a", "b"): [1, 2]}, delays=-1)
    assert repr(m) == before
    m.__init__([], {("x", "y"): [3]})
    assert str(m) == "Pole-residue matrix with 0 poles and 2 ports"


def test_read_only_attributes_and_uninitialized_object():
    m = resonator()
    for name in ("poles", "residues", "frequency_scaling", "delays", "ports"):
        with pytest.raises(AttributeError):
            setattr(m, name, None)
    for name in ("properties", "_id"):
        with pytest.raises(Exception):
            delattr(m, name)
    empty = PoleResidueMatrix.__new__(PoleResidueMatrix)
    for use in (repr, str, lambda x: x.poles, lambda x: x(1.0), lambda x: x.is_passive(), lambda x: x.copy()):
        with pytest.raises(RuntimeError, match="Object is not initialized."):
            use(empty)


# --- evaluation


def test_evaluation_matches_the_formula():
    m = resonator()
    frequencies = numpy.array([1.9e14, -1.9e14, 0, 1.91e14, 1.9e14])
    s = m(frequencies)
    assert isinstance(s, SMatrix)
    # Frequencies exactly as passed, duplicates and order kept.
    numpy.testing.assert_array_equal(s.frequencies, frequencies)
    assert set(s.elements) == set(m.residues)
    for key, values in m.residues.items():
        delay = m.delays.get(key, 0.0)
        expected = model_values(m.poles, values, m.frequency_scaling, delay, frequencies)
        numpy.testing.assert_allclose(s[key], expected, rtol=1e-13)
    # At f = 0 every term is r / (-p).
    numpy.testing.assert_allclose(s["P0@0", "P0@0"][2], 2e12 / 1e13 * 2 * 1e13 ** 2 / (1e13 ** 2 + 1.2e15 ** 2) - 0.2j,
                                  rtol=1e-12)


def test_evaluation_edge_values():
    # 2e15 / (0 - (-1e15)) = 2 exactly.
    assert PoleResidueMatrix([-1e15], {("a", "b"): [2e15, 0]})(0)["a", "b"][0] == 2
    # Without poles: the constant term, delayed.
    m = PoleResidueMatrix([], {("a", "b"): [0.5 + 0.5j]}, delays=1e-12)
    f = 2.5e11
    numpy.testing.assert_allclose(m(f)["a", "b"], [(0.5 + 0.5j) * numpy.exp(2j * math.pi * f * 1e-12)], rtol=1e-15)
    # A zero delay changes nothing; a delay of a key without residues adds nothing.
    plain = PoleResidueMatrix([-1 + 5j], {("a", "b"): [1, 0.25]})
    zero = PoleResidueMatrix([-1 + 5j], {("a", "b"): [1, 0.25]}, delays={("a", "b"): 0.0, ("c", "d"): 1.0})
    assert plain([0.3, 1.7]) == zero([0.3, 1.7])
    assert list(zero([1.0]).elements) == [("a", "b")]
    # A pole exactly at s gives a non-finite value, returned as is.
    assert not numpy.isfinite(PoleResidueMatrix([-1j * TWO_PI], {("a", "b"): [1, 0]})(1.0)["a", "b"][0])


@pytest.mark.parametrize("far", [False, True])
def test_evaluation_over_many_frequencies_and_unsafe_denominators(far):
    # Enough frequencies for several blocks; one of them sits on an axis
    # pole, whose term is infinite; an element with a NaN residue must not
    # spoil the others. A pole so far away that |s - p|^2 overflows still
    # gives its finite term.
    rng = numpy.random.default_rng(5)
    poles = list(-rng.uniform(0.1, 1, 6) + 1j * rng.uniform(-5, 5, 6)) + [-2j * TWO_PI]
    residues = {
        ("a", "a"): list(rng.normal(size=7) + 1j * rng.normal(size=7)) + [0.3],
        ("a", "b"): list(rng.normal(size=7)) + [-0.1j],
        ("b", "a"): [math.nan] + [1.0] * 6 + [0.0],
    }
    if far:
        poles.append(-1e160 + 0j)
        for values in residues.values():
            values.insert(-1, 1e160)
    m = PoleResidueMatrix(poles, residues, TWO_PI, delays={("a", "b"): 0.05})
    frequencies = numpy.linspace(-6, 6, 1201)
    on_pole = frequencies == 2.0
    assert on_pole.sum() == 1
    values = m(frequencies)
    for key, r in residues.items():
        got = values[key]
        if key == ("b", "a"):
            assert numpy.isnan(got).all()
            continue
        assert not numpy.isfinite(got[on_pole]).any()
        with numpy.errstate(all="ignore"):
            expected = model_values(poles, r, TWO_PI, m.delays.get(key, 0.0), frequencies)
        numpy.testing.assert_allclose(got[~on_pole], expected[~on_pole], rtol=1e-13)


def test_call_forms():
    m = resonator()
    one = m(1.5e14)
    assert one == m([1.5e14]) == m(numpy.array([1.5e14])) == m(frequencies=(1.5e14,))
    assert m(2) == m([2.0])
    assert m(True) == m([1.0])
    # Port objects are shared with the evaluated matrix.
    port = Port((0, 0), 0, strip())
    with_port = PoleResidueMatrix([], {("A@0", "A@0"): [1]}, ports={"A": port})
    assert with_port(1.0).ports["A"] is port


@pytest.mark.parametrize(
    "argument, error, message",
    [
        ([], RuntimeError, "Argument 'frequencies' cannot be empty."),
        (numpy.array([]), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (None, TypeError, "'frequencies' cannot be 'None'."),
    ],
)
def test_call_errors(argument, error, message):
    with pytest.raises(error, match=exact(message)):
        resonator()(argument)


def test_call_refuses_non_numbers():
    with pytest.raises(RuntimeError, match=exact("Error parsing item 'frequencies[0]'.")):
        resonator()(["x"])
    with pytest.raises(Exception):
        resonator()([1j])


# --- RMS error


def test_rms_error():
    m = resonator()
    frequencies = numpy.linspace(1.8e14, 2e14, 7)
    data = m(frequencies)
    assert m.get_rms_error(data) == 0
    # Data with one element off by a constant d: sqrt(d^2 / K) with K elements.
    elements = data.elements
    elements["P0@0", "P0@0"] = elements["P0@0", "P0@0"] + 0.3
    assert m.get_rms_error(SMatrix(frequencies, elements)) == pytest.approx(0.3 / math.sqrt(3), rel=1e-12)
    # An element only in the data adds its whole power, and counts as a key.
    elements = data.elements
    elements["X", "Y"] = numpy.full(7, 2j)
    assert m.get_rms_error(SMatrix(frequencies, elements)) == pytest.approx(2 / math.sqrt(4), rel=1e-12)
    # An element only in the model adds its power as well.
    elements = data.elements
    missing = elements.pop(("P0@0", "P0@0"))
    expected = math.sqrt(numpy.sum(numpy.abs(missing) ** 2) / 7 / 3)
    assert m.get_rms_error(SMatrix(frequencies, elements)) == pytest.approx(expected, rel=1e-12)


def test_rms_error_without_elements_or_frequencies_is_nan():
    assert math.isnan(PoleResidueMatrix([], {}).get_rms_error(SMatrix([1.0], {})))
    assert math.isnan(PoleResidueMatrix([], {("a", "b"): [1]}).get_rms_error(SMatrix([], {})))


def test_rms_error_argument():
    with pytest.raises(TypeError, match=exact("Argument 's_matrix' must be an SMatrix instance.")):
        resonator().get_rms_error(resonator())


# --- text forms


def test_repr_of_empty_matrix():
    m = PoleResidueMatrix([], {})
    assert repr(m) == "PoleResidueMatrix(poles=[], residues={}, frequency_scaling=6.28319, ports={}, delays={})"
    assert str(m) == "Pole-residue matrix with 0 poles and 0 ports"


def test_repr():
    port = Port((0, 0), 0, strip())
    m = PoleResidueMatrix(
        [-1 + 2j, -5j],
        {("A@0", "B@0"): [3 - 0.5j, 0, -0.0 + 1j]},
        frequency_scaling=1e-14,
        ports={"A": port},
        delays={("A@0", "B@0"): 1.5e-12},
    )
    assert repr(m) == (
        "PoleResidueMatrix(poles=[-1+2j, -5j], residues={('A@0', 'B@0'): [3-0.5j, 0j, 1j]}, "
        f"frequency_scaling=1e-14, ports={{'A': {port!r}, 'B': None}}, delays={{('A@0', 'B@0'): 1.5e-12}})"
    )


@pytest.mark.parametrize(
    "value, text",
    [
        (-1 + 2j, "-1+2j"),
        (-5j, "-5j"),
        (3 - 0.5j, "3-0.5j"),
        (2j, "2j"),
        (0, "0j"),
        (complex(-0.0, 0), "0j"),
        (1 - 2j, "1-2j"),
        (4, "4+0j"),
        (complex(1, -0.0), "1+0j"),
        (1.23456789e-7 + 1e20j, "1.23457e-07+1e+20j"),
        (complex(1, math.nan), "1-nanj"),
        (complex(math.inf, -math.inf), "inf-infj"),
    ],
)
def test_complex_text(value, text):
    assert repr(PoleResidueMatrix([value], {})).startswith(f"PoleResidueMatrix(poles=[{text}], ")


# --- comparison and copies


def test_equality():
    m = resonator()
    assert m == resonator() and not (m != resonator())
    # Delays and properties take no part.
    other = PoleResidueMatrix([-1e13 + 1.2e15j, -1e13 - 1.2e15j], m.residues)
    other.properties = Properties()
    other.properties["x"] = 1
    assert other == m
    assert PoleResidueMatrix([-1], {("a", "b"): [1, 2]}) != PoleResidueMatrix([-1], {("a", "b"): [1, 2.5]})
    assert PoleResidueMatrix([-1], {("a", "b"): [1, 2]}) != PoleResidueMatrix([-2], {("a", "b"): [1, 2]})
    assert PoleResidueMatrix([], {}, 1.0) != PoleResidueMatrix([], {}, 2.0)
    assert PoleResidueMatrix([], {("a", "b"): [1]}) != PoleResidueMatrix([], {("a", "c"): [1]})
    # The scaling must be finite; a NaN pole shows the same rule.
    nan = PoleResidueMatrix([math.nan], {})
    assert nan == nan and nan != PoleResidueMatrix([math.nan], {})
    port = Port((0, 0), 0, strip())
    assert PoleResidueMatrix([], {}, ports={"A": port}) == PoleResidueMatrix([], {}, ports={"A": Port((0, 0), 360, strip())})
    assert PoleResidueMatrix([], {}, ports={"A": port}) != PoleResidueMatrix([], {}, ports={"A": Port((1, 0), 0, strip())})
    assert PoleResidueMatrix([], {}, ports={"A": port}) != PoleResidueMatrix([], {}, ports={"A": None})


def test_comparison_with_other_objects():
    m = resonator()
    assert m.__eq__(1) is NotImplemented
    assert m.__lt__(m) is NotImplemented
    assert (m == 1) is False and m != "x"
    with pytest.raises(TypeError):
        m < m


@pytest.mark.parametrize("make_copy", [lambda m: m.copy(), copy.copy, copy.deepcopy])
def test_copies(make_copy):
    port = Port((0, 0), 0, strip())
    fiber = FiberPort((0, 0, 0), (1, 0, 0), (10, 10), (-100, 0.1))
    m = PoleResidueMatrix([-1 + 1j], {("A@0", "F@0"): [1, 2]}, ports={"A": port, "F": fiber},
                          delays={("A@0", "F@0"): 1e-12})
    m.properties = Properties()
    m.properties["note"] = "x"
    c = make_copy(m)
    assert type(c) is PoleResidueMatrix and c is not m
    assert c == m and c._id != m._id
    assert c.ports["A"] is port and c.ports["F"] is fiber
    assert c.delays == m.delays and c.frequency_scaling == m.frequency_scaling
    assert c.properties["note"] == m.properties["note"]
    # Properties are copied, not shared.
    c.properties["note"] = "y"
    assert m.properties["note"] != c.properties["note"]


def test_identifier_forms():
    m = resonator()
    m._id = "{0123456789ABCDEF0123456789abcdef}"
    assert m._id == "01234567-89ab-cdef-0123-456789abcdef"
    m._id = "00112233-4455-6677-8899-aabbccddeeff"
    assert m._id == "00112233-4455-6677-8899-aabbccddeeff"
    for bad in ("0011", "00112233-44556677-8899-aabbccddeeff", "{00112233445566778899aabbccddeeff"):
        with pytest.raises(RuntimeError, match=exact("invalid uuid string")):
            m._id = bad
    with pytest.raises(TypeError, match=exact("Value must be an instance of 'Properties'.")):
        m.properties = {}


def test_one_python_object_per_matrix():
    m = resonator()
    (back,) = store_round_trip(m)
    assert back.copy() is not back
    assert isinstance(back, PoleResidueMatrix)


# --- stored form


def test_store_round_trip():
    port = Port((0, 0), 0, strip())
    gaussian = GaussianPort((0, 0, 0), (0, 0, 1), 2)
    m = PoleResidueMatrix(
        [-1e13 + 1.2e15j, -1e13 - 1.2e15j],
        {("A@0", "G@0"): [1e12 - 1e-300j, 1e12, 0.25], ("G@0", "Z@0"): [0, -0.0, 1j]},
        frequency_scaling=1 / 1.8e14,
        ports={"A": port, "G": gaussian, "N": None},
        delays={("A@0", "G@0"): 2e-13, ("x", "y"): 0.0},
    )
    m.properties = Properties()
    m.properties["label"] = "prm"
    (back,) = store_round_trip(m)
    assert type(back) is PoleResidueMatrix and back is not m
    assert back == m
    assert back.delays == m.delays
    assert back.frequency_scaling == m.frequency_scaling
    assert back.properties["label"] == [b"prm"]
    assert back.ports["A"] == port and back.ports["G"] == gaussian
    assert back.ports["N"] is None and back.ports["Z"] is None
    assert back(1.9e14) == m(1.9e14)
    empty = PoleResidueMatrix([], {})
    assert store_round_trip(empty)[0] == empty


@pytest.mark.parametrize(
    "place, message",
    [
        (lambda form: form.__setitem__("frequency_scaling", None),
         "Pole-residue matrix frequency scaling must be finite."),
        (lambda form: form["delays"][0].__setitem__(1, None),
         "Delays must be finite (non-finite value in ('a', 'b'))."),
    ],
)
def test_stored_non_finite_scaling_and_delays_are_refused(place, message):
    # JSON writes a non-finite number as null.
    m = PoleResidueMatrix([-1], {("a", "b"): [1, 2]}, delays=1e-12)
    document = json.loads(zx._export(m)[1])
    place(document["data"][m._id])
    with pytest.raises(RuntimeError, match=exact(message)):
        zx._import(byte_repr=json.dumps(document).encode())


# --- passivity


@pytest.mark.parametrize(
    "poles, residues, passive",
    [
        ([], {}, True),
        ([-1], {}, True),
        ([], {("a", "a"): [1.0]}, True),
        ([], {("a", "a"): [1.5]}, False),
        ([], {("a", "b"): [0.4], ("b", "a"): [0.4], ("a", "a"): [0.4], ("b", "b"): [0.4]}, True),
        ([], {("a", "b"): [0.6], ("b", "a"): [0.6], ("a", "a"): [0.6], ("b", "b"): [0.6]}, False),
        ([-1], {("a", "a"): [0.0, 1.0]}, False),
        ([-1], {("a", "a"): [0.5, 0.0]}, True),
        ([-1], {("a", "a"): [3.0, 0.0]}, False),
        # A missing element (b, a) is a zero.
        ([-1], {("a", "a"): [0.3, 0.1], ("a", "b"): [0.3, 0.1], ("b", "b"): [0.3, 0.1]}, True),
        ([-1], {("a", "a"): [0.5, 0.2], ("a", "b"): [0.5, 0.2], ("b", "b"): [0.5, 0.2]}, False),
        # One element: a 1 x 1 model.
        ([-2 + 3j, -2 - 3j], {("a", "b"): [1.0, 1.0, 0.3]}, True),
        ([-2 + 3j, -2 - 3j], {("a", "b"): [1.0, 1.0, 0.5]}, False),
        ([-0.1 + 3j, -0.1 - 3j], {("a", "b"): [1.0, 1.0, 0.5]}, False),
        # A lossless pole on the axis: the response is unbounded there.
        ([1j, -1j], {("a", "b"): [0.1j, -0.1j, 0.0]}, False),
        # However small its residue, beside other poles too (squared, the
        # residues below 1e-154 vanish), and in a real model of a pair; with
        # no residue at all such a pole is nothing.
        ([0j], {("a", "a"): [1e-200, 0.0]}, False),
        ([-0.0 + 2j], {("a", "a"): [5e-324, 0.0]}, False),
        ([1j, -1j], {("a", "a"): [1e-200, 1e-200, 0.0]}, False),
        ([-1, 0j], {("a", "a"): [0.1, 0.0, 0.0], ("b", "b"): [0.1, 1e-200j, 0.0]}, False),
        ([0j, -1], {("a", "a"): [0.0, 0.5, 0.0]}, True),
        # Values that are not finite give no passive model.
        ([-1], {("a", "a"): [math.nan, 0.0]}, False),
        # Poles near the end of the double range, whose far skirts lie beyond
        # it: peaks of |r / p| + |d| = 0.11 and 1.1.
        ([-1e307], {("a", "a"): [1e305, 0.1]}, True),
        ([-1.5e306 + 1e306j], {("a", "a"): [1.5e304, 0.1]}, True),
        ([-1e307], {("a", "a"): [1e307, 0.1]}, False),
    ],
)
def test_passivity_verdicts(poles, residues, passive):
    m = PoleResidueMatrix(poles, residues)
    before = repr(m)
    assert m.is_passive() is passive
    assert repr(m) == before


def test_passivity_ignores_delays():
    m = resonator()
    undelayed = PoleResidueMatrix(m.poles, m.residues)
    assert m.is_passive() == undelayed.is_passive()


def _random_reciprocal_model(rng, ports, pairs, scale):
    w = TWO_PI * 1e9
    upper = [complex(-rng.uniform(0.05, 0.3), rng.uniform(0.5, 3)) * w for _ in range(pairs)]
    real_pole = -rng.uniform(0.5, 2) * w
    constant = rng.uniform(-0.3, 0.3, (ports, ports))
    constant = (constant + constant.T) / 2
    residues = numpy.zeros((ports, ports, pairs + 1), dtype=complex)
    for a in range(ports):
        for b in range(a, ports):
            for k, p in enumerate(upper):
                # Never a real residue for a complex pole: scikit-rf tells the
                # kind of a pole by its residue.
                residues[a, b, k] = residues[b, a, k] = complex(rng.normal(), rng.normal()) * scale * abs(p.real)
            residues[a, b, pairs] = residues[b, a, pairs] = rng.normal() * scale * abs(real_pole)
    return upper, real_pole, residues, constant


def _skrf_violation_bands(upper, real_pole, residues, constant):
    skrf = pytest.importorskip("skrf")
    from skrf.vectorFitting import VectorFitting

    ports = constant.shape[0]
    network = skrf.Network(frequency=skrf.Frequency(1, 2, 2, unit="hz"), s=numpy.zeros((2, ports, ports)))
    fit = VectorFitting(network)
    fit.poles = numpy.array(upper + [real_pole])
    fit.residues = residues.reshape(ports * ports, -1)
    fit.constant_coeff = constant.reshape(-1)
    fit.proportional_coeff = numpy.zeros(ports * ports)
    return fit.passivity_test()


def _our_model(upper, real_pole, residues, constant):
    ports = constant.shape[0]
    poles = []
    for p in upper:
        poles += [p, p.conjugate()]
    poles.append(real_pole)
    elements = {}
    for a in range(ports):
        for b in range(ports):
            values = []
            for k in range(len(upper)):
                values += [residues[a, b, k], residues[a, b, k].conjugate()]
            values += [residues[a, b, -1], constant[a, b]]
            elements[f"P{b}@0", f"P{a}@0"] = values
    return PoleResidueMatrix(poles, elements)


@pytest.mark.parametrize("seed", range(12))
def test_passivity_agrees_with_scikit_rf(seed):
    rng = numpy.random.default_rng(seed)
    model = _random_reciprocal_model(rng, ports=1 + seed % 3, pairs=1 + seed % 2, scale=rng.uniform(0.1, 0.6))
    bands = _skrf_violation_bands(*model)
    ours = _our_model(*model)
    assert ours.is_passive() == (len(bands) == 0)
    # Cross-check by sampling: inside every band the largest singular value
    # of our evaluation exceeds 1.
    for start, stop in bands:
        middle = 0.5 * (start + stop) if math.isfinite(stop) else 1.1 * start + 1e9
        s = ours([middle])
        ports = model[3].shape[0]
        matrix = numpy.array([[s[f"P{b}@0", f"P{a}@0"][0] for b in range(ports)] for a in range(ports)])
        assert numpy.linalg.svd(matrix, compute_uv=False)[0] > 1


# --- passivity enforcement


def _largest_singular_values(matrix, frequencies):
    s = matrix(frequencies)
    inputs = sorted({key[0] for key in s.elements})
    outputs = sorted({key[1] for key in s.elements})
    zeros = numpy.zeros(len(frequencies), dtype=complex)
    values = numpy.array([[s.elements.get((i, o), zeros) for i in inputs] for o in outputs])
    return numpy.array([numpy.linalg.svd(values[:, :, k], compute_uv=False)[0] for k in range(len(frequencies))])


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([],), {}, RuntimeError, "Argument 'frequencies' cannot be empty."),
        ((None,), {}, TypeError, "'frequencies' cannot be 'None'."),
        (([1e9],), {"max_iterations": 0}, ValueError, "Argument 'max_iterations' must be positive."),
        (([1e9], -3), {}, ValueError, "Argument 'max_iterations' must be positive."),
    ],
)
def test_enforce_passivity_arguments(args, kwargs, error, message):
    m = PoleResidueMatrix([1 + 1j], {("a", "b"): [3, 0]})
    before = repr(m)
    with pytest.raises(error, match=exact(message)):
        m.enforce_passivity(*args, **kwargs)
    assert repr(m) == before


def test_enforce_passivity_without_residues_changes_nothing():
    m = PoleResidueMatrix([1 + 1j, 2], {})
    assert m.enforce_passivity([1.0, 2.0]) is True
    numpy.testing.assert_array_equal(m.poles, [1 + 1j, 2])


def test_enforce_passivity_moves_poles_left():
    m = PoleResidueMatrix([1e9 + 2e9j], {("a", "b"): [0.1, 0.1]})
    assert m.enforce_passivity([1e8, 3e8]) is True
    numpy.testing.assert_array_equal(m.poles, [-1e9 + 2e9j])


def test_enforce_passivity_gives_up_on_a_large_constant():
    m = PoleResidueMatrix([1 - 2j], {("a", "b"): [0.2, 1.5]})
    assert m.enforce_passivity([0.1, 0.5]) is False
    assert m.is_passive() is False
    numpy.testing.assert_array_equal(m.residues["a", "b"], [0.2, 1.5])
    numpy.testing.assert_array_equal(m.poles, [-1 - 2j])


def test_enforce_passivity_fills_missing_elements():
    residues = {("a", "a"): [0.5, 0.2], ("a", "b"): [0.5, 0.2], ("b", "b"): [0.5, 0.2]}
    m = PoleResidueMatrix([-1], residues, delays={("a", "b"): 1e-12})
    assert m.is_passive() is False
    assert m.enforce_passivity(numpy.linspace(-1, 1, 41)) is True
    assert set(m.residues) == {("a", "a"), ("a", "b"), ("b", "a"), ("b", "b")}
    assert m.delays == {("a", "b"): 1e-12}
    assert _largest_singular_values(m, numpy.linspace(-3, 3, 601)).max() <= 1


@pytest.mark.parametrize("feedthrough", [False, True])
def test_enforce_passivity_of_a_mildly_active_complex_model(feedthrough):
    # No conjugate pairs: a complex model, active up to 1.2 near f = -1 and
    # near f = 1.6.
    poles = [-0.05 + 1j, -0.08 - 1.6j, -0.3 + 0.2j]
    residues = {
        ("P0@0", "P0@0"): [0.036 + 0.006j, 0.02j, 0.03, 0.2],
        ("P0@0", "P1@0"): [0.018, 0.07 - 0.02j, 0.024j, 0.1],
        ("P1@0", "P0@0"): [0.018, 0.07 - 0.02j, 0.024j, 0.1],
        ("P1@0", "P1@0"): [0.03j, 0.04 + 0.02j, -0.03, -0.2],
    }
    m = PoleResidueMatrix(poles, residues, frequency_scaling=1.0)
    frequencies = numpy.linspace(-3, 3, 301)
    sampled = numpy.linspace(-4, 4, 8001)
    before = _largest_singular_values(m, sampled)
    assert 1 < before.max() < 1.3 and m.is_passive() is False
    assert (before[sampled < 0] > 1).any() and (before[sampled > 0] > 1).any()
    assert m.enforce_passivity(frequencies, feedthrough=feedthrough) is True
    # Passive by the test and by sampling on both sides of f = 0.
    assert m.is_passive() is True
    assert _largest_singular_values(m, sampled).max() <= 1
    assert m.get_rms_error(PoleResidueMatrix(poles, residues, frequency_scaling=1.0)(frequencies)) < 0.1


def test_enforce_passivity_keeps_a_real_model_real():
    rng = numpy.random.default_rng(4)
    model = _random_reciprocal_model(rng, ports=2, pairs=2, scale=0.4)
    m = _our_model(*model)
    assert m.is_passive() is False
    assert m.enforce_passivity(numpy.linspace(0, 4e9, 201), real=True) is True
    assert m.is_passive() is True
    # Conjugate poles keep conjugate residues.
    for values in m.residues.values():
        for k in (0, 2):
            assert values[k + 1] == pytest.approx(numpy.conj(values[k]), rel=1e-9, abs=1e-9 * abs(values[k]))
    sampled = numpy.linspace(-5e9, 5e9, 4001)
    assert _largest_singular_values(m, sampled).max() <= 1
