"""YMatrix, ZMatrix and MNAMatrix: construction and its checks, getters,
subscription, text forms, comparison, copies, reciprocity, Y<->Z inversion
and the stored JSON form."""

import copy
import math
import re

import numpy
import pytest

from zelphane.extension import MNAMatrix, Properties, Rectangle, Terminal, YMatrix, ZMatrix
from helpers import store_round_trip, store_round_trip_changed

TYPES = [YMatrix, ZMatrix, MNAMatrix]
LABELS = {YMatrix: "Y matrix", ZMatrix: "Z matrix", MNAMatrix: "MNA matrix"}


def exact(message):
    return "^" + re.escape(message) + "$"


def terminal(x=0):
    return Terminal((1, 0), Rectangle((x, 0), (1, 1)))


def sample(kind):
    return kind([1e9, 2e9], {("a", "b"): [1 + 2j, -0.5j], ("b", "b"): [3, 4]}, {"c": None})


# --- construction and getters


@pytest.mark.parametrize("kind", TYPES)
def test_construction_and_getters(kind):
    t = terminal()
    m = kind(numpy.array([1e9, 0.0]), {("a", "b"): numpy.array([1 + 2j, 3]), ("b", "c"): [0, 1j]},
             terminals={"a": t, "z": None})
    numpy.testing.assert_array_equal(m.frequencies, [1e9, 0])
    assert m.frequencies.dtype == numpy.float64
    numpy.testing.assert_array_equal(m.wavelengths, [2.99792458e14 / 1e9, math.inf])
    assert list(m.elements) == [("a", "b"), ("b", "c")]
    numpy.testing.assert_array_equal(m.elements["a", "b"], [1 + 2j, 3])
    assert m.elements["b", "c"].dtype == numpy.complex128
    # Names used only by elements come in as None; unused given ones stay.
    assert m.terminals == {"a": t, "b": None, "c": None, "z": None}
    assert m.terminals["a"] is t
    # Getters return copies.
    m.elements["a", "b"][0] = 99
    m.frequencies[0] = 5
    assert m["a", "b"][0] == 1 + 2j and m.frequencies[0] == 1e9


@pytest.mark.parametrize("kind", TYPES)
def test_edge_constructions(kind):
    empty = kind([], {})
    assert empty.terminals == {} and empty.elements == {} and empty.frequencies.size == 0
    no_values = kind([], {("a", "b"): []})
    assert no_values.terminals == {"a": None, "b": None}
    assert no_values["a", "b"].size == 0
    # Repeated pair through different key objects: the first values stay.
    m = kind([1], {("a", "b"): [1], "ab": [2]})
    assert m["a", "b"][0] == 1
    # Keywords and a terminals dict whose entries are also element names.
    t = terminal()
    k = kind(frequencies=[1], elements={("a", "a"): [1]}, terminals={"a": t})
    assert k.terminals["a"] is t


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, {}), {}, TypeError, "'frequencies' cannot be 'None'."),
        ((5, {}), {}, TypeError, "'frequencies' must be a sequence of numbers."),
        (([1], {}), {"terminals": [1]}, TypeError,
         "Argument 'terminals' must be a mapping of terminal names to terminal instances."),
        (([1], {}), {"terminals": {1: None}}, TypeError, "Keys in 'terminals' must be strings."),
        (([1], {}), {"terminals": {"a": 3}}, TypeError, "'terminals[a]' must be a Terminal instance or None."),
        (([1], [1]), {}, TypeError, "Argument 'elements' must be a mapping of terminal tuples to value arrays."),
        (([1], {1: [0]}), {}, TypeError, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        (([1], {("a",): [0]}), {}, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        (([1], {("a", "b", "c"): [0]}), {}, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        (([1], {("a", 1): [0]}), {}, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        (([1], {"abc": [0]}), {}, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
        (([1], {("a", "b"): None}), {}, TypeError, "'{name} elements['a', 'b']' cannot be 'None'."),
        (([1], {("a", "b"): ["x"]}), {}, RuntimeError, "Error parsing item '{name} elements['a', 'b'][0]'."),
        (([1, 2, 3], {("a", "b"): [1, 2]}), {}, ValueError,
         "{name} elements['a', 'b'] has length 2, but 'frequencies' has length 3: same size expected."),
    ],
)
@pytest.mark.parametrize("kind", TYPES)
def test_construction_errors(kind, args, kwargs, error, message):
    with pytest.raises(error, match=exact(message.format(name=kind.__name__))):
        kind(*args, **kwargs)


def test_terminals_are_checked_before_elements():
    with pytest.raises(TypeError, match="terminals"):
        YMatrix([1], [1], {"a": 3})


def test_reinitialisation():
    m = sample(YMatrix)
    with pytest.raises(ValueError):
        m.__init__([1], {("a", "b"): [1, 2]})
    assert m == sample(YMatrix)
    m.__init__([5], {("x", "x"): [1]})
    assert list(m.terminals) == ["x"]
    # The object is still the one bound to its new core matrix.
    assert m.force_symmetric() is m


@pytest.mark.parametrize("kind", TYPES)
def test_uninitialized_object(kind):
    m = kind.__new__(kind)
    for use in (repr, str, lambda x: x.frequencies, lambda x: x.elements, lambda x: x.terminals,
                lambda x: x["a", "b"], lambda x: x.copy(), lambda x: x.force_symmetric()):
        with pytest.raises(RuntimeError, match="Object is not initialized."):
            use(m)
    assert m != sample(kind)


def test_types_cannot_be_subclassed():
    for kind in TYPES:
        with pytest.raises(TypeError):
            type("Sub", (kind,), {})


# --- subscription


@pytest.mark.parametrize("kind", TYPES)
def test_subscription(kind):
    m = kind([1, 2], {("a", "b"): [1, 2j]}, {"c": None})
    numpy.testing.assert_array_equal(m["a", "b"], [1, 2j])
    numpy.testing.assert_array_equal(m[["a", "b"]], [1, 2j])
    numpy.testing.assert_array_equal(m["ab"], [1, 2j])
    # Known terminals without an element: zeros, even transposed.
    for key in (("b", "a"), ("c", "c")):
        zeros = m[key]
        assert zeros.dtype == numpy.complex128
        numpy.testing.assert_array_equal(zeros, [0, 0])
    assert kind([], {}, {"a": None})["a", "a"].size == 0
    with pytest.raises(KeyError, match=re.escape("'x' is not a valid terminal name.")):
        m["a", "x"]
    with pytest.raises(KeyError, match=re.escape("'x' is not a valid terminal name.")):
        m["x", "y"]
    for key in (5, ("a",), ("a", 1), ("a", "b", "c")):
        with pytest.raises(TypeError, match="Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."):
            m[key]
    # Only subscription: no length or item assignment.
    with pytest.raises(TypeError):
        len(m)
    with pytest.raises(TypeError):
        m["a", "b"] = [0, 0]


# --- text forms


@pytest.mark.parametrize("kind", TYPES)
def test_text_forms(kind):
    name, label = kind.__name__, LABELS[kind]
    assert repr(kind([], {})) == f"{name}(frequencies=[], elements={{}}, terminals={{}})"
    assert str(kind([], {})) == f"{label} with 0 terminals"
    assert str(kind([], {}, {"a": None})) == f"{label} with 1 terminals"
    m = kind([1e9], {("a", "a"): [0.01]})
    assert repr(m) == f"{name}(frequencies=[1e+09], elements={{('a', 'a'): [0.01+0j]}}, terminals={{'a': None}})"
    t = terminal()
    assert repr(kind([], {}, {"it's": t})) == f"{name}(frequencies=[], elements={{}}, terminals={{'it's': {t!r}}})"


def test_number_forms():
    values = [2j, -2j, 0, 1, complex(1, -0.0), 1.5 - 0.25j, complex(-0.0, 3), complex(1, math.nan),
              complex(math.nan, 1), 1e-7 - 2.5e20j, complex(math.inf, -math.inf)]
    m = YMatrix(range(len(values)), {("a", "b"): values})
    assert ("[2j, -2j, 0j, 1+0j, 1+0j, 1.5-0.25j, 3j, 1-nanj, nan+1j, 1e-07-2.5e+20j, inf-infj]") in repr(m)
    assert "frequencies=[0, 1, 2, 3" in repr(m)
    assert "frequencies=[0.001, 123457, nan, -inf]" in repr(YMatrix([0.001, 123456.7, math.nan, -math.inf], {}))


# --- comparison and copies


@pytest.mark.parametrize("kind", TYPES)
def test_comparison(kind):
    m = sample(kind)
    assert m == sample(kind) and not (m != sample(kind))
    assert m != kind([1e9, 2e9], {("a", "b"): [1 + 2j, -0.5j], ("b", "b"): [3, 4.5]}, {"c": None})
    assert m != kind([1e9, 2e9], {("a", "b"): [1 + 2j, -0.5j], ("b", "b"): [3, 4]})
    assert m != kind([1e9, 3e9], {("a", "b"): [1 + 2j, -0.5j], ("b", "b"): [3, 4]}, {"c": None})
    assert m != kind([1e9, 2e9], {("b", "a"): [1 + 2j, -0.5j], ("b", "b"): [3, 4]}, {"c": None})
    assert (m == 1) is False and m != "x"
    with pytest.raises(TypeError):
        m < m
    # Properties take no part.
    other = sample(kind)
    other.properties = Properties()
    other.properties["x"] = 1
    assert other == m
    nan = kind([math.nan], {("a", "b"): [1]})
    assert nan == nan and nan != nan.copy()


def test_kinds_never_compare_equal():
    y, z, mna = (sample(kind) for kind in TYPES)
    assert y.__eq__(z) is NotImplemented and z.__eq__(y) is NotImplemented
    assert y != z and z != mna and mna != y


def test_terminal_objects_compare_by_content():
    a = YMatrix([], {}, {"t": terminal()})
    assert a == YMatrix([], {}, {"t": terminal()})
    assert a != YMatrix([], {}, {"t": terminal(5)})
    assert a != YMatrix([], {}, {"t": Terminal((2, 0), Rectangle((0, 0), (1, 1)))})
    assert a != YMatrix([], {}, {"t": None}) and YMatrix([], {}, {"t": None}) != a
    assert YMatrix([], {}, {"t": None}) != YMatrix([], {}, {"u": None})


@pytest.mark.parametrize("make_copy", [lambda m: m.copy(), copy.copy, copy.deepcopy, lambda m: m.__deepcopy__({})])
@pytest.mark.parametrize("kind", TYPES)
def test_copies_share_terminals(kind, make_copy):
    t = terminal()
    m = kind([1], {("a", "b"): [0.5]}, {"a": t})
    m.properties = Properties()
    m.properties["note"] = "x"
    c = make_copy(m)
    assert c == m and c is not m and type(c) is kind
    assert c._id != m._id
    assert c.terminals["a"] is t
    assert c.properties["note"] == [b"x"]
    c.properties["note"] = "y"
    assert m.properties["note"] == [b"x"]
    c.force_symmetric()
    assert c != m and list(m.elements) == [("a", "b")]


def test_identity_properties_and_id():
    m = sample(ZMatrix)
    assert len(m._id) == 36 and m._id == m._id
    for text in ("{0123456789ABCDEF0123456789abcdef}", "01234567-89ab-cdef-0123-456789abcdef",
                 "0123456789abcdef0123456789abcdef"):
        m._id = text
        assert m._id == "01234567-89ab-cdef-0123-456789abcdef"
    for text in ("nope", "01234567-89abcdef0123456789abcdef", "{0123456789abcdef0123456789abcdef"):
        with pytest.raises(RuntimeError, match="invalid uuid string"):
            m._id = text
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        m.properties = {}
    for attribute in ("properties", "_id"):
        with pytest.raises((TypeError, AttributeError)):
            delattr(m, attribute)
    # Properties are copied in, not shared.
    source = sample(YMatrix)
    source.properties["k"] = "v"
    m.properties = source.properties
    source.properties["k"] = "w"
    assert m.properties["k"] == [b"v"]
    assert m.properties is m.properties


# --- reciprocity


@pytest.mark.parametrize("kind", TYPES)
def test_force_symmetric(kind):
    m = kind([1, 2], {("a", "b"): [1 + 2j, 1], ("b", "a"): [3, 1], ("a", "c"): [0.5j, 2], ("c", "c"): [7, 8],
                      ("b", "b"): [1, 2]}, {"d": None})
    assert m.force_symmetric() is m
    numpy.testing.assert_array_equal(m["a", "b"], [2 + 1j, 1])
    numpy.testing.assert_array_equal(m["b", "a"], [2 + 1j, 1])
    numpy.testing.assert_array_equal(m["c", "a"], [0.5j, 2])
    numpy.testing.assert_array_equal(m["a", "c"], [0.5j, 2])
    numpy.testing.assert_array_equal(m["c", "c"], [7, 8])
    # No elements appear for terminals named by no element.
    assert sorted(m.elements) == [("a", "b"), ("a", "c"), ("b", "a"), ("b", "b"), ("c", "a"), ("c", "c")]
    before = repr(m)
    m.force_symmetric()
    assert repr(m) == before


def test_force_symmetric_edge_cases():
    empty = MNAMatrix([], {("a", "b"): [], ("c", "d"): [], ("d", "c"): []})
    empty.force_symmetric()
    assert sorted(empty.elements) == [("a", "b"), ("b", "a"), ("c", "d"), ("d", "c")]
    assert all(v.size == 0 for v in empty.elements.values())
    big = 1.5e308
    overflow = YMatrix([1], {("a", "b"): [big], ("b", "a"): [big]})
    overflow.force_symmetric()
    assert overflow["a", "b"][0].real == math.inf
    # Shared through other holders of the same core matrix.
    m = YMatrix([1], {("a", "b"): [1]})
    same = m.copy()
    m.force_symmetric()
    assert ("b", "a") not in same.elements and ("b", "a") in m.elements


# --- inversion


def random_matrix(rng, n, count):
    values = rng.normal(size=(count, n, n)) + 1j * rng.normal(size=(count, n, n))
    return values + n * numpy.eye(n)


@pytest.mark.parametrize("source, method, target", [(YMatrix, "to_z_matrix", ZMatrix),
                                                    (ZMatrix, "to_y_matrix", YMatrix)])
def test_inversion_equals_numpy(source, method, target):
    rng = numpy.random.default_rng(7)
    names = ["T10", "T2", "in", "out"]  # already in byte order
    dense = random_matrix(rng, len(names), 3)
    dense[:, 0, 3] = 0  # an absent element counts as zero
    elements = {(r, c): dense[:, i, j] for i, r in enumerate(names) for j, c in enumerate(names)
                if dense[0, i, j] != 0}
    t = terminal()
    m = source([1e9, 2e9, 3e9], elements, {"in": t})
    m.properties = Properties()
    m.properties["p"] = 1
    result = getattr(m, method)()
    assert type(result) is target
    assert len(result.properties.keys()) == 0
    assert result.terminals["in"] is t
    assert list(result.elements) == [(r, c) for r in names for c in names]
    expected = numpy.linalg.inv(dense)
    for i, r in enumerate(names):
        for j, c in enumerate(names):
            numpy.testing.assert_allclose(result[r, c], expected[:, i, j], rtol=1e-12, atol=1e-14)
    numpy.testing.assert_array_equal(result.frequencies, m.frequencies)
    back = getattr(result, "to_y_matrix" if method == "to_z_matrix" else "to_z_matrix")()
    for key, values in back.elements.items():
        numpy.testing.assert_allclose(values, m[key], atol=1e-12)


def pivoting_matrix(rng, n, count):
    # Zero diagonal: every column needs a row swap.
    values = rng.normal(size=(count, n, n)) + 1j * rng.normal(size=(count, n, n))
    values[:, numpy.arange(n), numpy.arange(n)] = 0
    return values


def ladder_matrix(rng, n, count):
    # Mostly zeros, as nodal matrices are.
    values = numpy.zeros((count, n, n), complex)
    steps = rng.uniform(1, 2, size=(count, n - 1)) + 1j * rng.uniform(-1, 1, size=(count, n - 1))
    for i in range(n - 1):
        for a, b, sign in ((i, i, 1), (i + 1, i + 1, 1), (i, i + 1, -1), (i + 1, i, -1)):
            values[:, a, b] += sign * steps[:, i]
    values[:, 0, 0] += 1
    return values


@pytest.mark.parametrize("make", [random_matrix, pivoting_matrix, ladder_matrix])
@pytest.mark.parametrize("n", [1, 9])
def test_inversion_over_many_frequencies(make, n):
    # Enough frequencies to pass through several blocks of the frequency loop.
    rng = numpy.random.default_rng(n)
    count = 700
    dense = make(rng, n, count) if n > 1 else random_matrix(rng, n, count)
    names = [f"t{i}" for i in range(n)]
    elements = {(r, c): dense[:, i, j] for i, r in enumerate(names) for j, c in enumerate(names)
                if numpy.any(dense[:, i, j])}
    result = YMatrix(numpy.arange(1.0, count + 1), elements).to_z_matrix()
    expected = numpy.linalg.inv(dense)
    scale = numpy.abs(expected).max()
    for i, r in enumerate(names):
        for j, c in enumerate(names):
            numpy.testing.assert_allclose(result[r, c], expected[:, i, j], rtol=1e-10, atol=1e-12 * scale)


def test_singular_index_in_a_later_block():
    rng = numpy.random.default_rng(5)
    count, n = 400, 6
    dense = pivoting_matrix(rng, n, count)
    dense[317, 4, :] = 0
    names = [f"t{i}" for i in range(n)]
    elements = {(r, c): dense[:, i, j] for i, r in enumerate(names) for j, c in enumerate(names)}
    with pytest.raises(RuntimeError, match=exact("Y matrix is singular at frequency index 317. Cannot invert. "
                                                 "(Check for floating nodes or missing ground reference.)")):
        YMatrix(numpy.arange(1.0, count + 1), elements).to_z_matrix()


def test_inversion_of_one_terminal_and_of_diagonals():
    z = YMatrix([1, 2], {("a", "a"): [0.5, 4j]}).to_z_matrix()
    numpy.testing.assert_allclose(z["a", "a"], [2, -0.25j])
    z = YMatrix([1], {("a", "a"): [2], ("b", "b"): [4]}).to_z_matrix()
    assert z.elements == pytest.approx({("a", "a"): [0.5], ("a", "b"): [0], ("b", "a"): [0], ("b", "b"): [0.25]})
    # Not symmetric when the input is not.
    z = YMatrix([1], {("a", "a"): [1], ("b", "b"): [1], ("a", "b"): [0.5]}).to_z_matrix()
    assert z["a", "b"][0] == pytest.approx(-0.5) and z["b", "a"][0] == 0
    # Terminals but no frequencies: no elements.
    empty = ZMatrix([], {("a", "b"): []}).to_y_matrix()
    assert empty.elements == {} and list(empty.terminals) == ["a", "b"]


@pytest.mark.parametrize(
    "kind, elements, terminals, message",
    [
        (YMatrix, {("a", "a"): [1, 2, 0, 0]}, None, "Y matrix is singular at frequency index 2."),
        (YMatrix, {("a", "a"): [1] * 4, ("a", "b"): [-1] * 4, ("b", "a"): [-1] * 4, ("b", "b"): [1] * 4}, None,
         "Y matrix is singular at frequency index 0."),
        (ZMatrix, {("a", "a"): [1] * 4}, {"floating": None}, "Z matrix is singular at frequency index 0."),
    ],
)
def test_singular_matrices_name_the_index(kind, elements, terminals, message):
    m = kind([1, 2, 3, 4], elements, terminals)
    method = m.to_z_matrix if kind is YMatrix else m.to_y_matrix
    with pytest.raises(RuntimeError, match=exact(message + " Cannot invert. (Check for floating nodes or missing "
                                                 "ground reference.)")):
        method()


@pytest.mark.parametrize("kind, method", [(YMatrix, "to_z_matrix"), (ZMatrix, "to_y_matrix")])
def test_inversion_without_terminals(kind, method):
    with pytest.raises(RuntimeError, match=exact(f"{LABELS[kind]} has no terminals.")):
        getattr(kind([1, 2], {}), method)()


def test_only_y_and_z_convert():
    assert not hasattr(MNAMatrix, "to_z_matrix") and not hasattr(MNAMatrix, "to_y_matrix")
    assert not hasattr(YMatrix, "to_y_matrix") and not hasattr(ZMatrix, "to_z_matrix")


# --- stored form


@pytest.mark.parametrize("kind", TYPES)
def test_store_round_trip(kind):
    t = terminal()
    m = kind([1e9, 2e9], {("a", "b"): [0.25 - 1e-300j, 1], ("b", "b"): [1j, 2]}, {"a": t, "z": None})
    m.properties = Properties()
    m.properties["label"] = "tm"
    back, empty, no_values = store_round_trip(m, kind([], {}), kind([], {("x", "y"): []}))
    assert type(back) is kind and back is not m
    assert back == m
    assert back.properties["label"] == [b"tm"]
    assert back.terminals["a"] == t and back.terminals["z"] is None
    assert empty == kind([], {})
    assert no_values == kind([], {("x", "y"): []})


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda d: d.update(frequencies=[1.0]), RuntimeError,
         "element ('a', 'b') has 2 values, but there are 1 frequencies."),
        (lambda d: d.update(frequencies=[1.0, 2.0, 3.0]), RuntimeError,
         "element ('a', 'b') has 2 values, but there are 3 frequencies."),
        (lambda d: d.update(terminals=[t for t in d["terminals"] if t[0] != "b"]), RuntimeError,
         "element ('a', 'b') names terminal 'b', which is not among its terminals."),
        (lambda d: d["elements"].append(d["elements"][0]), RuntimeError,
         "element ('a', 'b') has 4 values, but there are 2 frequencies."),
    ],
)
@pytest.mark.parametrize("kind", TYPES)
def test_stored_documents_breaking_the_invariants_are_refused(kind, change, error, message):
    m = kind([1, 2], {("a", "b"): [1, 2]})
    with pytest.raises(error, match=exact(kind.__name__ + " " + message)):
        store_round_trip_changed(m, change)
