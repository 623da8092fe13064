"""SMatrix: construction and its checks, getters, subscription, text forms,
comparison, copies, reciprocity, time delays, phase and delay estimates and
the stored JSON form."""

import copy
import gc
import math
import re
import weakref

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import GaussianPort, Port, PortSpec, Properties, SMatrix
from helpers import store_round_trip


def exact(message):
    return "^" + re.escape(message) + "$"


def strip(modes=1):
    return PortSpec("Strip", 1.5, (-0.5, 0.75), num_modes=modes, path_profiles={"core": (0.5, 0, (1, 0))})


def two_port():
    return SMatrix([1e14, 2e14], {("P0@0", "P1@0"): [0.5 + 0.5j, 1j], ("P1@0", "P1@0"): [0.1, -0.2]})


# --- construction, getters, text forms


def test_construction_and_getters():
    port = Port((0, 0), 0, strip())
    gaussian = GaussianPort((0, 0, 0), (0, 0, 1), 2)
    s = SMatrix(
        numpy.array([2.99792458e14 / 1.55]),
        {("A@0", "B@0"): numpy.array([1 + 2j]), ("G@0", "X@1"): [3]},
        ports={"A": port, "G": gaussian, "B": None},
    )
    numpy.testing.assert_array_equal(s.frequencies, [2.99792458e14 / 1.55])
    assert s.wavelengths[0] == pytest.approx(1.55, rel=1e-15)
    elements = s.elements
    assert list(elements) == [("A@0", "B@0"), ("G@0", "X@1")]
    assert elements[("G@0", "X@1")].dtype == numpy.complex128
    numpy.testing.assert_array_equal(elements[("G@0", "X@1")], [3])
    # Planar ports first, then the 3D table (given None and named-only names).
    ports = s.ports
    assert list(ports) == ["A", "B", "G", "X"]
    assert ports["A"] is port and ports["G"] is gaussian
    assert ports["B"] is None and ports["X"] is None
    assert s.ports["A"] is ports["A"]
    # Fresh copies on every access.
    s.frequencies[0] = 0
    s.elements[("A@0", "B@0")][0] = 0
    assert s.frequencies[0] != 0 and s[("A@0", "B@0")][0] == 1 + 2j


def test_ports_known_only_by_name():
    s = SMatrix([1], {("P0@0", "P0@0"): [0], ("P0@0", "P1@0"): [1j]})
    assert s.ports == {"P0": None, "P1": None}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, {}), {}, TypeError, "'frequencies' cannot be 'None'."),
        ((5, {}), {}, TypeError, "'frequencies' must be a sequence of numbers."),
        (([1j], {}), {}, RuntimeError, "Expected real values. 'frequencies[0]' is complex."),
        (([1], {}), {"ports": [1]}, TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        (([1], {}), {"ports": {1: None}}, TypeError, "Keys in 'ports' must be strings."),
        (([1], {}), {"ports": {"a": 3}}, TypeError, "'ports[a]' must be a port instance or None."),
        (([1], [1]), {}, TypeError, "Argument 'elements' must be a mapping of port tuples to value arrays."),
        (([1], {1: [0]}), {}, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (([1], {("a", "b", "c"): [0]}), {}, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (([1], {("a", 1): [0]}), {}, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (([1], {("a", "b"): None}), {}, TypeError, "'elements['a', 'b']' cannot be 'None'."),
        (([1], {("a", "b"): ["x"]}), {}, RuntimeError, "Error parsing item 'elements['a', 'b'][0]'."),
        (([1, 2], {("P0@0", "P1@0"): [1]}), {}, ValueError,
         "elements['P0@0', 'P1@0'] has length 1, but 'frequencies' has length 2: same size expected."),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=exact(message)):
        SMatrix(*args, **kwargs)


def test_failed_init_keeps_the_object():
    s = two_port()
    with pytest.raises(ValueError):
        s.__init__([1], {("a", "b"): [1, 2]})
    assert s == two_port()


def test_text_forms():
    s = SMatrix([2e14], {("P0@0", "P1@0"): [0.5 + 0.5j]})
    assert repr(s) == ("SMatrix(frequencies=[2e+14], elements={('P0@0', 'P1@0'): [0.5+0.5j]}, "
                       "ports={'P0': None, 'P1': None})")
    assert str(s) == "S matrix with 2 ports"
    empty = SMatrix([], {})
    assert repr(empty) == "SMatrix(frequencies=[], elements={}, ports={})"
    assert str(empty) == "S matrix with 0 ports"
    values = [1j, complex(-0.0, 2), 1 - 2j, 1, 0, complex(1, math.nan), 1e-7 - 2.5e20j]
    s = SMatrix(range(len(values)), {("a", "b"): values})
    assert "[1j, 2j, 1-2j, 1+0j, 0j, 1-nanj, 1e-07-2.5e+20j]" in repr(s)
    port = Port((0, 0), 0, strip())
    assert f"'P': {port!r}" in repr(SMatrix([], {}, {"P": port}))


# --- subscription


def test_subscription():
    s = SMatrix([1, 2], {("P0@0", "P1@0"): [1, 2j], ("a", "b"): [3, 4]}, {"Q": None})
    numpy.testing.assert_array_equal(s["P0@0", "P1@0"], [1, 2j])
    # Absent element between known ports: zeros.
    zeros = s["P1@0", "Q@3"]
    assert zeros.dtype == numpy.complex128
    numpy.testing.assert_array_equal(zeros, [0, 0])
    # A two-character string is itself a key.
    numpy.testing.assert_array_equal(s["ab"], [3, 4])
    with pytest.raises(KeyError, match=re.escape("'X' is not a valid port name.")):
        s["X@0", "P0@0"]
    with pytest.raises(KeyError, match=re.escape("'A@x' is not a valid port name.")):
        s["P0@0", "A@x"]
    for key in (1, ("a", "b", "c"), ("a", 2)):
        with pytest.raises(TypeError, match="Keys in 'elements' must be sequences of 2 strings"):
            s[key]


# --- comparison and copies


def test_comparison():
    s = two_port()
    assert s == two_port() and not (s != two_port())
    changed = two_port()
    changed.apply_time_delay(1e-30)
    assert s != changed
    assert (s == 1) is False and s != "x"
    with pytest.raises(TypeError):
        s < s
    nan = SMatrix([1], {("a", "b"): [math.nan]})
    assert nan == nan
    assert nan != nan.copy()
    # Port objects compare by content; names without port by name only.
    spec = strip()
    a = SMatrix([], {}, {"P": Port((0, 0), 0, spec)})
    assert a == SMatrix([], {}, {"P": Port((0, 0), 0, spec)})
    assert a != SMatrix([], {}, {"P": Port((0, 0), 90, spec)})
    assert a != SMatrix([], {}, {"P": None})
    assert SMatrix([], {}, {"P": None}) != SMatrix([], {}, {"Q": None})


@pytest.mark.parametrize("make_copy", [SMatrix.copy, copy.copy, copy.deepcopy])
def test_copies_share_ports(make_copy):
    port = Port((0, 0), 0, strip())
    s = SMatrix([1], {("P@0", "P@0"): [0.5]}, {"P": port})
    s.properties = Properties()
    s.properties["note"] = "x"
    c = make_copy(s)
    assert c == s and c is not s and type(c) is SMatrix
    assert c._id != s._id
    assert c.ports["P"] is port
    assert c.properties["note"] == [b"x"]
    c.properties["note"] = "y"
    assert s.properties["note"] == [b"x"] and c == s
    c.apply_time_delay(0.25)
    assert c != s


def test_identity_and_id():
    s = two_port()
    assert len(s._id) == 36
    s._id = "{0123456789ABCDEF0123456789abcdef}"
    assert s._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        s._id = "nope"
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        s.properties = {}


# --- in-place operations


def test_force_symmetric():
    s = SMatrix([1], {("P1@0", "P2@0"): [1 + 1j], ("P2@0", "P1@0"): [3 - 1j], ("P1@0", "P3@0"): [0.5j],
                      ("P1@0", "P1@0"): [7]})
    assert s.force_symmetric() is s
    assert s["P1@0", "P2@0"][0] == 2 and s["P2@0", "P1@0"][0] == 2
    assert s["P3@0", "P1@0"][0] == 0.5j and s["P1@0", "P3@0"][0] == 0.5j
    assert s["P1@0", "P1@0"][0] == 7
    before = repr(s)
    s.force_symmetric()
    assert repr(s) == before
    # A fill adds no port entry.
    t = SMatrix([1], {("A", "B"): [1]}, {"A": None, "B": None})
    t.force_symmetric()
    assert list(t.ports) == ["A", "B"]
    empty = SMatrix([], {("a", "b"): [], ("b", "a"): []})
    empty.force_symmetric()
    assert all(len(v) == 0 for v in empty.elements.values())


def test_apply_time_delay():
    f = 2e14
    s = SMatrix([f], {("a", "b"): [1 + 2j], ("b", "a"): [3]})
    assert s.apply_time_delay(0) is s
    assert s["a", "b"][0] == 1 + 2j
    s.apply_time_delay(1 / (4 * f))
    assert s["a", "b"][0] == pytest.approx(1j * (1 + 2j))
    assert s["b", "a"][0] == pytest.approx(3j)
    with pytest.raises(TypeError):
        s.apply_time_delay("x")
    assert SMatrix([], {}).apply_time_delay(1.0) == SMatrix([], {})


# --- estimates


def delayed(frequencies, delay, amplitude=lambda f: 1.0):
    return [amplitude(f) * numpy.exp(2j * numpy.pi * f * delay) for f in frequencies]


def test_actual_delays():
    f = numpy.linspace(1e9, 2e9, 51)
    s = SMatrix(f, {("a", "b"): delayed(f, 2e-9), ("b", "a"): delayed(f, -1e-9)})
    delays = s.estimate_delays()
    assert list(delays) == [("a", "b"), ("b", "a")]
    assert delays["a", "b"] == pytest.approx(2e-9, rel=1e-9)
    # A phase falling with frequency is no negative delay.
    assert delays["b", "a"] == 0
    # A zero frequency counts in the span.
    f = [0, 1e9, 2e9]
    s = SMatrix(f, {("a", "b"): delayed(f, 0.1e-9)})
    assert s.estimate_delays()["a", "b"] == pytest.approx(0.05e-9, rel=1e-9)


def test_lossless_delays():
    f = numpy.linspace(1e9, 5e9, 41)
    flat = SMatrix(f, {("a", "b"): delayed(f, 1e-10)})
    assert flat.estimate_delays(lossless=True) == pytest.approx(flat.estimate_delays())
    # A response falling with frequency has a minimum-phase part to take off.
    lossy = SMatrix(f, {("a", "b"): delayed(f, 1e-10, lambda x: 1 / (1 + (x / 2e9) ** 2))})
    assert lossy.estimate_delays(lossless=True)["a", "b"] < lossy.estimate_delays()["a", "b"]
    # A zero amplitude on the side has no minimum-phase change.
    zero = SMatrix(f, {("a", "b"): [0] + delayed(f[1:], 1e-10, lambda x: x / 1e9)})
    assert zero.estimate_delays(True) == zero.estimate_delays(False)


def test_delays_without_span():
    assert SMatrix([], {("a", "b"): []}).estimate_delays() == {}
    assert SMatrix([1e9], {("a", "b"): [1j]}).estimate_delays(True) == {("a", "b"): 0.0}


def minimum_phase(x, a):
    """Discrete gain-phase relation on one side (frequencies away from zero)."""
    m = len(x)
    if m <= 1:
        return [0.0] * m
    s = [math.log(a[i + 1] / a[i]) / math.log(x[i + 1] / x[i]) for i in range(m - 1)]
    phi = []
    for i in range(m - 1):
        total = 0.0
        for j in range(m - 1):
            if j != i:
                u = abs(math.log((x[j] + x[j + 1]) / (2 * x[i]))) / 2
                total += (s[j] - s[i]) * math.log(1 / math.tanh(u)) * math.log(x[j + 1] / x[j])
        phi.append(-math.pi / 2 * s[i] - total / math.pi)
    return phi + [phi[-1]]


def test_estimate_phase():
    f = numpy.array([-3e9, -1e9, -2e9, 0.0, 2e9, 1e9, 4e9])
    amplitude = lambda x: 1 / (1 + (abs(x) / 2e9) ** 2)
    values = [amplitude(x) * numpy.exp(1j * (0.3 + x * 1e-9)) for x in f]
    s = SMatrix(f, {("a", "b"): values, ("c", "c"): numpy.ones(7)})
    estimated = s.estimate_phase()
    assert estimated is not s and estimated.frequencies.tolist() == f.tolist()
    assert s["a", "b"].tolist() == values  # the source is unchanged
    result = estimated["a", "b"]
    numpy.testing.assert_allclose(abs(result), [amplitude(x) for x in f], rtol=1e-12)
    assert result[3] == values[3]  # zero frequency untouched
    for side, order in ((1, [5, 4, 6]), (-1, [1, 2, 0])):
        x = [f[i] for i in order]
        phi = minimum_phase(x, [amplitude(v) for v in x])
        start = numpy.angle(values[order[0]])
        expected = [start + side * (p - phi[0]) for p in phi]
        numpy.testing.assert_allclose(numpy.angle(result[order]), numpy.angle(numpy.exp(1j * numpy.array(expected))),
                                      atol=1e-12)
    # Constant amplitude: each side keeps its value nearest zero.
    numpy.testing.assert_allclose(estimated["c", "c"], numpy.ones(7))
    single = SMatrix([1e9], {("a", "b"): [0.3 - 0.4j]})
    assert single.estimate_phase()["a", "b"][0] == pytest.approx(0.3 - 0.4j)
    assert SMatrix([1], {}).estimate_phase() == SMatrix([1], {})


# --- stored form


def test_store_round_trip():
    port = Port((0, 0), 0, strip(2))
    s = SMatrix([1e14, 2e14], {("P@0", "P@1"): [0.25 - 1e-300j, 1], ("G@0", "Q@0"): [1j, 2]},
                {"P": port, "G": GaussianPort((0, 0, 0), (0, 0, 1), 2)})
    s.properties = Properties()
    s.properties["label"] = "sm"
    (back,) = store_round_trip(s)
    assert type(back) is SMatrix and back is not s
    # Names without a port object are one table, whichever map holds them.
    assert back == s
    assert back.properties["label"] == [b"sm"]
    assert back.ports["P"] == port
    empty = SMatrix([], {})
    assert store_round_trip(empty)[0] == empty


def test_uninitialized_object():
    s = SMatrix.__new__(SMatrix)
    for use in (repr, str, lambda x: x.frequencies, lambda x: x["a", "b"], lambda x: x.copy(),
                lambda x: x.force_symmetric(), lambda x: x.estimate_delays()):
        with pytest.raises(RuntimeError, match="Object is not initialized."):
            use(s)
    assert s != two_port()


# --- subclasses


@pytest.fixture(scope="module")
def kinds():
    """Two script classes: one with extra state and methods, one bare."""

    class Measured(SMatrix):
        def __init__(self, frequencies, elements, ports=None, source="bench"):
            super().__init__(frequencies, elements, ports)
            self.source = source

        def largest(self):
            return max(abs(v).max() for v in self.elements.values())

    class Simulated(SMatrix):
        pass

    return Measured, Simulated


def test_subclass_instances_work_as_s_matrices(kinds):
    Measured, Simulated = kinds
    s = Measured([1e14, 2e14], {("P0@0", "P1@0"): [0.5 + 0.5j, 1j], ("P1@0", "P1@0"): [0.1, -0.2]})
    assert isinstance(s, SMatrix) and s.source == "bench" and s.largest() == 1
    assert s["P0@0", "P1@0"].tolist() == [0.5 + 0.5j, 1j] and list(s.ports) == ["P0", "P1"]
    assert repr(s) == repr(two_port()) and str(s) == str(two_port())
    # Equality by content, whatever the two classes.
    assert s == two_port() and two_port() == s and not (s != two_port())
    other = Simulated(two_port().frequencies, two_port().elements)
    assert s == other and other == s and not (s != other)
    assert s != Simulated([1e14, 2e14], {("P0@0", "P1@0"): [0.5, 1j]})
    # New matrices made from one are of the base type.
    for made in (s.copy(), copy.copy(s), copy.deepcopy(s), s.estimate_phase()):
        assert type(made) is SMatrix
    assert s.copy() == s
    # In-place operations hand back the subclass instance itself.
    assert s.apply_time_delay(0) is s and s.force_symmetric() is s and s == s.copy()


def test_load_snp_through_a_subclass_gives_the_base_type(kinds, tmp_path):
    Measured, Simulated = kinds
    path = tmp_path / "two.s2p"
    Measured([1e9, 2e9], {("P0@0", "P1@0"): [0.5, 0.25j], ("P1@0", "P0@0"): [0.5, 0.25j]}).write_snp(path)
    for loaded in (Measured.load_snp(path), Simulated([], {}).load_snp(path), Measured.load_snp(path, ["a", "b"])):
        assert type(loaded) is SMatrix
    assert Measured.load_snp(path)["P0@0", "P1@0"].tolist() == [0.5, 0.25j]


def test_subclass_instances_are_accepted_where_s_matrices_are(kinds):
    Measured, _ = kinds
    s = Measured([1e9, 2e9], {("P0@0", "P0@0"): [0.2, 0.1j], ("P0@0", "P1@0"): [0.5, 0.5], ("P1@0", "P0@0"): [0.5, 0.5],
                              ("P1@0", "P1@0"): [0.2, 0.1j]})
    plain = SMatrix(s.frequencies, s.elements)
    assert zx.s_to_y_matrix(s, 50) == zx.s_to_y_matrix(plain, 50)
    assert zx.s_to_z_matrix(s, 50) == zx.s_to_z_matrix(plain, 50)
    back = store_round_trip({"measured": s})[0]["measured"]
    assert type(back) is SMatrix and back == s

    class Answering(zx.Model):
        def __init__(self):
            super().__init__()

        def start(self, component, frequencies, **kwargs):
            return s

    with pytest.warns(RuntimeWarning):
        component = zx.Component("c")
    # One Python object per core matrix: the model's own subclass instance
    # comes back.
    assert Answering().s_matrix(component, s.frequencies, show_progress=False) is s


def test_subclass_instances_are_collected(kinds):
    _, Simulated = kinds
    s = Simulated([1e9], {("a", "b"): [1]})
    s.me = s
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None
