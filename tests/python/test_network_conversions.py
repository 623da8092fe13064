"""Conversions between S, Y and Z matrices: agreement with scikit-rf and with
an independent NumPy transcription, orientation, output structure, reference
impedance arguments and every refusal."""

import re

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Properties, SMatrix, YMatrix, ZMatrix

try:
    from skrf import network as skrf_network
except ImportError:
    skrf_network = None

needs_skrf = pytest.mark.skipif(skrf_network is None, reason="scikit-rf is not installed")


def exact(message):
    return "^" + re.escape(message) + "$"


NAMES = ["a", "b", "c"]
FREQUENCIES = [1e9, 2e9, 3e9, 4e9]


def random_s(seed=1, n=3, frames=4):
    rng = numpy.random.default_rng(seed)
    return 0.3 * (rng.normal(size=(frames, n, n)) + 1j * rng.normal(size=(frames, n, n)))


def s_matrix(dense, names=NAMES, frequencies=FREQUENCIES):
    """Entry (r, c) is the parameter from port c to port r."""
    return SMatrix(frequencies, {(f"{c}@0", f"{r}@0"): dense[:, i, j] for i, r in enumerate(names)
                                 for j, c in enumerate(names)})


def terminal_matrix(kind, dense, names=NAMES, frequencies=FREQUENCIES):
    return kind(frequencies, {(r, c): dense[:, i, j] for i, r in enumerate(names) for j, c in enumerate(names)})


def dense_s(matrix, names=NAMES):
    elements = matrix.elements
    assert len(elements) == len(names) ** 2
    return numpy.stack([numpy.stack([elements[(f"{c}@0", f"{r}@0")] for c in names], -1) for r in names], -2)


def dense_terminal(matrix, names=NAMES):
    elements = matrix.elements
    assert len(elements) == len(names) ** 2
    return numpy.stack([numpy.stack([elements[(r, c)] for c in names], -1) for r in names], -2)


def pseudo_wave_z_to_s(z, zr):
    """S = F^-1 (Z - Zr) (Z + Zr)^-1 F with F = diag(sqrt(Re zr)), for any zr."""
    zr_matrix = numpy.diag(zr)
    f = numpy.diag(numpy.sqrt(zr.real))
    return numpy.linalg.inv(f) @ (z - zr_matrix) @ numpy.linalg.inv(z + zr_matrix) @ f


# Real impedances (equal or not) and one complex impedance shared by all ports:
# there the pseudo-wave definition coincides with ours.
PEER_IMPEDANCES = [
    None,
    {"a": 25.0, "b": 50.0, "c": 100.0},
    40 - 7j,
]


def impedance_vector(impedances):
    if impedances is None:
        return numpy.full(3, 50.0 + 0j)
    if isinstance(impedances, dict):
        return numpy.array([impedances[name] for name in NAMES], dtype=complex)
    return numpy.full(3, complex(impedances))


@needs_skrf
@pytest.mark.parametrize("impedances", PEER_IMPEDANCES)
def test_agrees_with_scikit_rf(impedances):
    s = random_s()
    z0 = impedance_vector(impedances)
    z_peer = skrf_network.s2z(s, z0, s_def="pseudo")
    y_peer = skrf_network.s2y(s, z0, s_def="pseudo")
    z = zx.s_to_z_matrix(s_matrix(s), impedances)
    y = zx.s_to_y_matrix(s_matrix(s), impedances)
    assert isinstance(z, ZMatrix) and isinstance(y, YMatrix)
    numpy.testing.assert_allclose(dense_terminal(z), z_peer, rtol=1e-12, atol=1e-12 * numpy.abs(z_peer).max())
    numpy.testing.assert_allclose(dense_terminal(y), y_peer, rtol=1e-12, atol=1e-12 * numpy.abs(y_peer).max())

    from_z = zx.z_to_s_matrix(terminal_matrix(ZMatrix, z_peer), impedances)
    from_y = zx.y_to_s_matrix(terminal_matrix(YMatrix, y_peer), impedances)
    numpy.testing.assert_allclose(dense_s(from_z), skrf_network.z2s(z_peer, z0, s_def="pseudo"), atol=1e-12)
    numpy.testing.assert_allclose(dense_s(from_y), skrf_network.y2s(y_peer, z0, s_def="pseudo"), atol=1e-12)
    numpy.testing.assert_allclose(dense_s(from_z), s, atol=1e-12)
    numpy.testing.assert_allclose(dense_s(from_y), s, atol=1e-12)


@needs_skrf
@pytest.mark.parametrize("ports, frames", [(2, 1100), (20, 13)])
def test_long_frequency_lists(ports, frames):
    names = [f"p{i}" for i in range(ports)]
    frequencies = numpy.arange(frames) * 1e6
    s = random_s(seed=3, n=ports, frames=frames) / ports
    z = zx.s_to_z_matrix(s_matrix(s, names, frequencies))
    expected = skrf_network.s2z(s, numpy.full(ports, 50.0), s_def="pseudo")
    numpy.testing.assert_allclose(dense_terminal(z, names), expected, rtol=1e-11,
                                  atol=1e-11 * numpy.abs(expected).max())
    # Singular in a later block of frequencies than the first.
    values = numpy.full((frames, ports, ports), 0.0)
    values[:, range(ports), range(ports)] = 50
    values[frames - 3, ports - 1, ports - 1] = -50
    with pytest.raises(RuntimeError, match=exact(
            f"Singular matrix in z_to_s_matrix at frequency index {frames - 3}: (Z + Zr) is not invertible. "
            "(Check for floating subcircuits.)")):
        zx.z_to_s_matrix(terminal_matrix(ZMatrix, values, names, frequencies))


def test_impedances_differing_in_phase():
    zr = numpy.array([50 + 10j, 30 - 20j, 75 + 0j])
    impedances = dict(zip(NAMES, zr))
    rng = numpy.random.default_rng(5)
    z = 40 * (rng.normal(size=(4, 3, 3)) + 1j * rng.normal(size=(4, 3, 3)))
    expected = numpy.stack([pseudo_wave_z_to_s(zk, zr) for zk in z])
    s = zx.z_to_s_matrix(terminal_matrix(ZMatrix, z), impedances)
    numpy.testing.assert_allclose(dense_s(s), expected, atol=1e-12)
    # Y to S goes its own way, not through Z, and agrees.
    y = numpy.linalg.inv(z)
    numpy.testing.assert_allclose(dense_s(zx.y_to_s_matrix(terminal_matrix(YMatrix, y), impedances)), expected,
                                  atol=1e-12)
    # Back again with the same impedances.
    numpy.testing.assert_allclose(dense_terminal(zx.s_to_z_matrix(s, impedances)), z, rtol=1e-11,
                                  atol=1e-11 * numpy.abs(z).max())
    numpy.testing.assert_allclose(dense_terminal(zx.s_to_y_matrix(s, impedances)), y, rtol=1e-11,
                                  atol=1e-11 * numpy.abs(y).max())


@pytest.mark.parametrize(
    "function, kind, value, impedances, expected",
    [
        (zx.z_to_s_matrix, ZMatrix, 50, None, 0),
        (zx.z_to_s_matrix, ZMatrix, 150, None, 0.5),
        (zx.z_to_s_matrix, ZMatrix, 0, None, -1),
        (zx.y_to_s_matrix, YMatrix, 0, None, 1),
        (zx.y_to_s_matrix, YMatrix, 1 / 50, None, 0),
        # A port loaded by its own (not conjugate) reference impedance is matched.
        (zx.z_to_s_matrix, ZMatrix, 50 + 10j, 50 + 10j, 0),
        (zx.z_to_s_matrix, ZMatrix, 50 - 10j, 50 + 10j, -0.2j),
    ],
)
def test_one_terminal_values(function, kind, value, impedances, expected):
    s = function(kind([1e9], {("T", "T"): [value]}), impedances)
    assert s.ports == {"T": None}
    numpy.testing.assert_allclose(s[("T@0", "T@0")], [expected], atol=1e-15)


@pytest.mark.parametrize(
    "function, s, expected",
    [
        (zx.s_to_y_matrix, 1, 0),  # open
        (zx.s_to_z_matrix, -1, 0),  # short
        (zx.s_to_y_matrix, 0, 1 / 50),
        (zx.s_to_z_matrix, 0.5, 150),
    ],
)
def test_one_port_values(function, s, expected):
    result = function(SMatrix([1e9], {("P@0", "P@0"): [s]}))
    assert result.terminals == {"P": None}
    numpy.testing.assert_allclose(result[("P", "P")], [expected], atol=1e-15)


@pytest.mark.parametrize(
    "function, s, expected",
    [
        # Nearly open: a tiny admittance. Nearly short: a tiny impedance.
        (zx.s_to_y_matrix, 1 - 2.0**-30, (2.0**-30 / (2 - 2.0**-30)) / 50),
        (zx.s_to_z_matrix, -1 + 2.0**-30, 50 * 2.0**-30 / (2 - 2.0**-30)),
    ],
)
def test_small_results_keep_their_precision(function, s, expected):
    # Two uncoupled ports, so each value has a closed form.
    result = function(SMatrix([1], {("a@0", "a@0"): [s], ("b@0", "b@0"): [-s]}))
    numpy.testing.assert_allclose(result[("a", "a")], [expected], rtol=1e-13)


@pytest.mark.parametrize("function", [zx.s_to_y_matrix, zx.s_to_z_matrix])
def test_s_without_elements_gives_diagonal_impedances(function):
    impedances = {"a": 20 + 5j, "b": 75}
    result = function(SMatrix([1e9, 2e9], {}, {"a": None, "b": None}), impedances)
    diagonal = numpy.array([20 + 5j, 75])
    expected = numpy.diag(1 / diagonal if function is zx.s_to_y_matrix else diagonal)
    numpy.testing.assert_allclose(dense_terminal(result, ["a", "b"]), [expected, expected], rtol=1e-15)


def test_orientation():
    # Input port a, output port b.
    y = zx.s_to_y_matrix(SMatrix([1], {("a@0", "b@0"): [0.5]}, {"a": None, "b": None}))
    expected = {("a", "a"): 0.02, ("b", "b"): 0.02, ("b", "a"): -0.02, ("a", "b"): 0}
    assert y.elements.keys() == expected.keys()
    for key, value in expected.items():
        numpy.testing.assert_allclose(y[key], [value], atol=1e-17)
    s = zx.y_to_s_matrix(y)
    numpy.testing.assert_allclose(s[("a@0", "b@0")], [0.5], atol=1e-15)
    numpy.testing.assert_allclose(s[("b@0", "a@0")], [0], atol=1e-15)


def test_output_structure():
    z = ZMatrix([1e9, 2e9], {("a", "a"): [50, 60], ("b", "b"): [70, 80]})
    z.properties = Properties()
    z.properties["note"] = "x"
    s = zx.z_to_s_matrix(z)
    assert s.ports == {"a": None, "b": None}
    assert sorted(s.elements) == [("a@0", "a@0"), ("a@0", "b@0"), ("b@0", "a@0"), ("b@0", "b@0")]
    numpy.testing.assert_array_equal(s[("a@0", "b@0")], [0, 0])
    numpy.testing.assert_array_equal(s.frequencies, [1e9, 2e9])
    assert "note" not in s.properties

    y = zx.s_to_y_matrix(s)
    assert y.terminals == {"a": None, "b": None}
    assert sorted(y.elements) == [("a", "a"), ("a", "b"), ("b", "a"), ("b", "b")]
    numpy.testing.assert_array_equal(y.frequencies, [1e9, 2e9])


@pytest.mark.parametrize(
    "function, matrix, names",
    [
        (zx.z_to_s_matrix, ZMatrix([], {("a", "b"): []}), ["a@0", "b@0"]),
        (zx.y_to_s_matrix, YMatrix([], {}, {"t": None}), ["t@0"]),
        (zx.s_to_y_matrix, SMatrix([], {("a@0", "b@0"): []}), ["a", "b"]),
        (zx.s_to_z_matrix, SMatrix([], {}, {"p": None}), ["p"]),
    ],
)
def test_without_frequencies(function, matrix, names):
    result = function(matrix)
    assert len(result.frequencies) == 0
    assert {key for pair in result.elements for key in pair} == set(names)
    assert len(result.elements) == len(names) ** 2
    assert all(len(values) == 0 for values in result.elements.values())


def test_bare_port_labels():
    s = SMatrix([1], {("A", "B"): [0.5], ("B", "A"): [0.5]}, {"A": None, "B": None})
    z = zx.s_to_z_matrix(s)
    numpy.testing.assert_allclose(z[("A", "B")], [200 / 3])
    back = zx.z_to_s_matrix(z)
    assert sorted(back.elements) == [("A@0", "A@0"), ("A@0", "B@0"), ("B@0", "A@0"), ("B@0", "B@0")]
    numpy.testing.assert_allclose(back[("A@0", "B@0")], [0.5], atol=1e-15)


def test_bare_label_with_at_sign():
    # "x@y" is a port name of its own, so the default and single impedances reach it.
    s = SMatrix([1], {("x@y", "x@y"): [0.5]})
    for impedances in (None, 50, {"x@y": 50}):
        numpy.testing.assert_allclose(zx.s_to_z_matrix(s, impedances)[("x@y", "x@y")], [150])
    with pytest.raises(RuntimeError, match=exact("Missing impedance for terminal 'x@y'.")):
        zx.s_to_z_matrix(s, {"x": 50})


def test_impedance_forms():
    s = s_matrix(random_s(seed=2))
    default = zx.s_to_y_matrix(s)
    assert zx.s_to_y_matrix(s, None) == default
    assert zx.s_to_y_matrix(s, 50) == default
    assert zx.s_to_y_matrix(s, impedances={"c": 50.0, "b": 50 + 0j, "a": 50, "other": -1}) == default
    assert zx.s_to_y_matrix(s_matrix=s, impedances=numpy.float32(50)) == default
    # One complex value for every name.
    # With one impedance zr for all, Z = zr (I + S) (I - S)^-1.
    dense = random_s(seed=2)
    identity = numpy.eye(3)
    expected = (25 + 5j) * (identity + dense) @ numpy.linalg.inv(identity - dense)
    numpy.testing.assert_allclose(dense_terminal(zx.s_to_z_matrix(s, 25 + 5j)), expected, rtol=1e-12,
                                  atol=1e-12 * numpy.abs(expected).max())
    # Extra names in a dict are ignored.
    t0 = zx.z_to_s_matrix(ZMatrix([1], {("T0", "T0"): [150]}), {"T0": 50, "X": 1})
    numpy.testing.assert_allclose(t0[("T0@0", "T0@0")], [0.5])


@pytest.mark.parametrize(
    "impedances, message",
    [
        ({1: 50}, "'impedances' dict keys must be strings (terminal names)."),
        ({"a": "50"}, "'impedances' dict values must be numbers (float or complex)."),
        ({"a": None}, "'impedances' dict values must be numbers (float or complex)."),
        ("50", "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers."),
        ([50, 50], "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers."),
    ],
)
def test_impedance_type_errors(impedances, message):
    with pytest.raises(TypeError, match=exact(message)):
        zx.s_to_z_matrix(s_matrix(random_s()), impedances)


@pytest.mark.parametrize(
    "function, matrix, impedances, message",
    [
        (zx.y_to_s_matrix, YMatrix([1], {("T0", "T1"): [1]}), {"T0": 50},
         "Missing impedance for terminal 'T1'."),
        (zx.z_to_s_matrix, ZMatrix([1], {("T0", "T0"): [1]}), -50,
         "Reference impedance for terminal 'T0' must have a positive real part."),
        (zx.s_to_y_matrix, SMatrix([1], {("a@0", "b@0"): [1]}), {"a": 50, "b": 50j},
         "Reference impedance for terminal 'b' must have a positive real part."),
        (zx.z_to_s_matrix, ZMatrix([], {}), None, "Z matrix has no terminals."),
        (zx.y_to_s_matrix, YMatrix([], {}), None, "Y matrix has no terminals."),
        (zx.s_to_y_matrix, SMatrix([], {}), None, "S matrix has no ports."),
        (zx.s_to_z_matrix, SMatrix([], {}), None, "S matrix has no ports."),
        (zx.s_to_y_matrix, SMatrix([1], {("a@0", "a@1"): [0]}), None,
         "S matrix has multi-mode ports; cannot convert to Y matrix."),
        (zx.s_to_z_matrix, SMatrix([1], {("a@0", "a@1"): [0]}), None,
         "S matrix has multi-mode ports; cannot convert to Z matrix."),
        # Its modes are never listed: there would be billions.
        (zx.s_to_z_matrix, SMatrix([1], {("a@0", "a@4000000000"): [0]}), 75,
         "S matrix has multi-mode ports; cannot convert to Z matrix."),
        # Z + Zr = 0.
        (zx.z_to_s_matrix, ZMatrix([1, 2, 3], {("T", "T"): [50, 10, -50]}), None,
         "Singular matrix in z_to_s_matrix at frequency index 2: (Z + Zr) is not invertible. "
         "(Check for floating subcircuits.)"),
        (zx.y_to_s_matrix, YMatrix([1, 2], {("T", "T"): [0, -1 / 50]}), None,
         "Singular matrix in y_to_s_matrix at frequency index 1: (I + Zr*Y) is not invertible. "
         "(Check for floating subcircuits.)"),
        # Open port: no Z; short: no Y.
        (zx.s_to_z_matrix, SMatrix([1], {("a@0", "a@0"): [1]}), None,
         "Singular matrix in s_to_z_matrix at frequency index 0: (I - S) is not invertible. "
         "(Check for floating subcircuits.)"),
        (zx.s_to_y_matrix, SMatrix([1, 2], {("a@0", "a@0"): [0.5, -1]}), None,
         "Singular matrix in s_to_y_matrix at frequency index 1: (I + S) is not invertible. "
         "(Check for floating subcircuits.)"),
        # A non-number real part passes the impedance check and fails here.
        (zx.z_to_s_matrix, ZMatrix([1], {("T", "T"): [1]}), complex(float("nan"), 0),
         "Singular matrix in z_to_s_matrix at frequency index 0: (Z + Zr) is not invertible. "
         "(Check for floating subcircuits.)"),
    ],
)
def test_refusals(function, matrix, impedances, message):
    before = matrix.copy()
    with pytest.raises(RuntimeError, match=exact(message)):
        function(matrix, impedances)
    assert matrix == before


@pytest.mark.parametrize(
    "function, message",
    [
        (zx.s_to_y_matrix, "Singular matrix in s_to_y_matrix at frequency index 0: (I + S) is not invertible. "
                           "(Check for floating subcircuits.)"),
        (zx.s_to_z_matrix, "Singular matrix in s_to_z_matrix at frequency index 0: (I - S) is not invertible. "
                           "(Check for floating subcircuits.)"),
    ],
)
def test_through_has_neither_y_nor_z(function, message):
    through = SMatrix([1, 2], {("a@0", "b@0"): [1, 1], ("b@0", "a@0"): [1, 1]})
    with pytest.raises(RuntimeError, match=exact(message)):
        function(through)


@pytest.mark.parametrize(
    "function, argument, message",
    [
        (zx.y_to_z_matrix, "z", "'y_matrix' must be a YMatrix instance."),
        (zx.z_to_y_matrix, "y", "'z_matrix' must be a ZMatrix instance."),
        (zx.s_to_y_matrix, "y", "'s_matrix' must be an SMatrix instance."),
        (zx.s_to_z_matrix, None, "'s_matrix' must be an SMatrix instance."),
        (zx.y_to_s_matrix, "s", "'y_matrix' must be a YMatrix instance."),
        (zx.z_to_s_matrix, "y", "'z_matrix' must be a ZMatrix instance."),
    ],
)
def test_wrong_matrix_kinds(function, argument, message):
    matrices = {
        "z": ZMatrix([1], {("a", "a"): [1]}),
        "y": YMatrix([1], {("a", "a"): [1]}),
        "s": SMatrix([1], {("a@0", "a@0"): [0]}),
        None: None,
    }
    with pytest.raises(TypeError, match=exact(message)):
        function(matrices[argument])


def test_argument_parsing():
    y = YMatrix([1], {("a", "a"): [0.02]})
    assert zx.y_to_z_matrix(y_matrix=y) == zx.y_to_z_matrix(y)
    with pytest.raises(TypeError):
        zx.y_to_z_matrix(y, 50)
    with pytest.raises(TypeError):
        zx.y_to_s_matrix()
    with pytest.raises(TypeError):
        zx.s_to_y_matrix(SMatrix([], {}), matrix=1)
    assert zx.s_to_y_matrix.__text_signature__ == "(s_matrix, impedances=50.0)"
    assert zx.z_to_y_matrix.__text_signature__ == "(z_matrix)"


def test_y_z_inversion():
    rng = numpy.random.default_rng(7)
    y = rng.normal(size=(4, 3, 3)) + 1j * rng.normal(size=(4, 3, 3))
    z = zx.y_to_z_matrix(terminal_matrix(YMatrix, y))
    assert isinstance(z, ZMatrix)
    numpy.testing.assert_allclose(dense_terminal(z), numpy.linalg.inv(y), rtol=1e-12, atol=1e-12)
    back = zx.z_to_y_matrix(z)
    assert isinstance(back, YMatrix)
    numpy.testing.assert_allclose(dense_terminal(back), y, rtol=1e-11, atol=1e-11)
    singular = YMatrix([1, 2], {("a", "a"): [1, 0]})
    with pytest.raises(RuntimeError, match="frequency index 1"):
        zx.y_to_z_matrix(singular)


@pytest.mark.parametrize(
    "function, kind",
    [(zx.y_to_z_matrix, YMatrix), (zx.z_to_y_matrix, ZMatrix), (zx.s_to_y_matrix, SMatrix),
     (zx.z_to_s_matrix, ZMatrix)],
)
def test_uninitialized_matrix(function, kind):
    with pytest.raises(RuntimeError, match=exact("Object is not initialized.")):
        function(kind.__new__(kind))
