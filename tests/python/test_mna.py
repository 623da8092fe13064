"""MNA stamps to S matrices and the stacking of stamps onto shared nodes,
against an independent NumPy nodal solution with explicit port branches."""

import re

import numpy
import pytest

import zelphane.extension as zx

GS = "\x1d"


def exact(message):
    return "^" + re.escape(message) + "$"


def mna(frequencies, elements, terminals=None):
    elements = {key: numpy.broadcast_to(numpy.asarray(value, complex), (len(frequencies),)).copy()
                for key, value in elements.items()}
    if terminals is None:
        return zx.MNAMatrix(frequencies, elements)
    return zx.MNAMatrix(frequencies, elements, terminals)


def reference_s(elements, terminals, port_map, frequency_count):
    """S parameters from node voltages and one current unknown per port: each
    port is a source 2*sqrt(Re z) (driven port) or 0 behind its impedance z,
    and the waves are (V -/+ z I) / (2 sqrt(Re z)). Least squares copes with
    floating (differentially driven) networks, whose voltage differences are
    still unique."""
    names = sorted(terminals)
    index = {name: i for i, name in enumerate(names)}
    n = len(names)
    ports = sorted(port_map)
    count = len(ports)
    wiring = []
    for p in ports:
        entry = port_map[p]
        signal, reference, z = (entry[0], None, entry[1]) if len(entry) == 2 else entry
        wiring.append((index[signal], None if reference is None else index[reference], complex(z)))
    result = numpy.zeros((frequency_count, count, count), complex)
    for f in range(frequency_count):
        system = numpy.zeros((n + count, n + count), complex)
        for (a, b), values in elements.items():
            system[index[a], index[b]] += values[f]
        for k, (s, r, z) in enumerate(wiring):
            system[s, n + k] = -1
            system[n + k, s] = 1
            if r is not None:
                system[r, n + k] = 1
                system[n + k, r] = -1
            system[n + k, n + k] = z
        for m, (_, _, zm) in enumerate(wiring):
            rhs = numpy.zeros(n + count, complex)
            rhs[n + m] = 2 * numpy.sqrt(zm.real)
            x = numpy.linalg.lstsq(system, rhs, rcond=None)[0]
            for k, (s, r, z) in enumerate(wiring):
                voltage = x[s] - (0 if r is None else x[r])
                result[f, k, m] = (voltage - z * x[n + k]) / (2 * numpy.sqrt(z.real))
    return ports, result


def s_of(matrix, ports):
    """(frequency, output, input) array from an SMatrix's elements."""
    elements = matrix.elements
    return numpy.stack([numpy.stack([elements[(f"{i}@0", f"{o}@0")] for i in ports], axis=-1)
                        for o in ports], axis=-2)


def check_against_reference(elements, terminals, port_map, frequencies):
    matrix = mna(frequencies, elements, {t: None for t in terminals})
    result = zx._mna_to_s(matrix, port_map)
    ports, expected = reference_s(
        {k: numpy.broadcast_to(numpy.asarray(v, complex), (len(frequencies),)) for k, v in elements.items()},
        terminals, port_map, len(frequencies))
    assert sorted(result.ports) == ports
    assert all(port is None for port in result.ports.values())
    assert len(result.elements) == len(ports) ** 2
    numpy.testing.assert_allclose(result.frequencies, frequencies)
    numpy.testing.assert_allclose(s_of(result, ports), expected, rtol=1e-10, atol=1e-12)
    return result


def resistor(a, b, r):
    g = 1 / r
    if b is None:
        return {(a, a): g}
    return {(a, a): g, (b, b): g, (a, b): -g, (b, a): -g}


def add(*stamps):
    total = {}
    for stamp in stamps:
        for key, value in stamp.items():
            total[key] = total.get(key, 0) + numpy.asarray(value, complex)
    return total


def capacitor(a, b, c, frequencies):
    y = 2j * numpy.pi * numpy.asarray(frequencies) * c
    if b is None:
        return {(a, a): y}
    return {(a, a): y, (b, b): y, (a, b): -y, (b, a): -y}


def inductor(a, b, l, frequencies, branch="_I"):
    """Branch-current form: the current through the inductor is an unknown."""
    stamp = {(a, branch): 1, (branch, a): 1, (branch, branch): -2j * numpy.pi * numpy.asarray(frequencies) * l}
    if b is not None:
        stamp.update({(b, branch): -1, (branch, b): -1})
    return stamp


FREQUENCIES = [1e8, 1e9, 3e9]


# --- conversion to S parameters


@pytest.mark.parametrize("load, expected", [(50, 0), (150, 0.5), (10, -2 / 3), (None, 1)])
def test_one_port_on_a_resistor(load, expected):
    elements = {} if load is None else resistor("a", None, load)
    result = check_against_reference(elements, ["a"], {"P": ("a", 50)}, FREQUENCIES)
    numpy.testing.assert_allclose(result.elements[("P@0", "P@0")], expected, atol=1e-14)


def test_rc_filter():
    g = 1 / 50
    flat = {("in", "in"): g, ("in", "out"): -g, ("out", "in"): -g, ("out", "out"): g}
    result = zx._mna_to_s(mna([1e9], flat), {"in": ("in", 50.0), "out": ("out", 50.0)})
    values = {key: value[0] for key, value in result.elements.items()}
    assert set(values) == {("in@0", "in@0"), ("in@0", "out@0"), ("out@0", "in@0"), ("out@0", "out@0")}
    numpy.testing.assert_allclose([values[("in@0", "in@0")], values[("out@0", "out@0")]], 1 / 3, atol=1e-15)
    numpy.testing.assert_allclose([values[("in@0", "out@0")], values[("out@0", "in@0")]], 2 / 3, atol=1e-15)

    loaded = add(resistor("in", "out", 50), capacitor("out", None, 1e-12, FREQUENCIES))
    check_against_reference(loaded, ["in", "out"], {"in": ("in", 50.0), "out": ("out", 50.0)}, FREQUENCIES)


def test_floating_resistor_between_a_differential_port():
    # The augmented matrix is singular (nothing ties the pair to ground); the
    # voltage across the port is still unique.
    result = check_against_reference(resistor("p", "n", 150), ["p", "n"], {"D": ("p", "n", 50)}, FREQUENCIES)
    numpy.testing.assert_allclose(result.elements[("D@0", "D@0")], 0.5, atol=1e-14)


@pytest.mark.parametrize("load, expected", [(50 + 10j, 0), (50 - 10j, -0.2j)])
def test_complex_reference_impedance_matches_itself_not_its_conjugate(load, expected):
    result = zx._mna_to_s(mna(FREQUENCIES, {("a", "a"): 1 / load}), {"P": ("a", 50 + 10j)})
    numpy.testing.assert_allclose(result.elements[("P@0", "P@0")], expected, atol=1e-14)


def random_network(rng, nodes, grounded=True):
    stamps = []
    for i in range(len(nodes)):
        if grounded:
            stamps.append(resistor(nodes[i], None, rng.uniform(20, 500)))
        for j in range(i + 1, len(nodes)):
            stamps.append(resistor(nodes[i], nodes[j], rng.uniform(10, 300)))
            stamps.append(capacitor(nodes[i], nodes[j], rng.uniform(0.1, 2) * 1e-12, FREQUENCIES))
    return add(*stamps)


@pytest.mark.parametrize("port_map", [
    {"P1": ("n0", 50), "P2": ("n3", 50)},
    {"A": ("n0", 25 + 5j), "B": ("n1", "n2", 100 - 20j), "C": ("n3", 75)},
    {"D1": ("n0", "n1", 50 + 50j), "D2": ("n2", "n3", 30)},
    {"x": ("n2", "n0", 10 + 1j), "y": ("n0", "n3", 60), "z": ("n1", 45 - 3j)},
])
def test_random_networks(port_map):
    rng = numpy.random.default_rng(len(port_map) * 7 + len(str(port_map)))
    nodes = ["n0", "n1", "n2", "n3"]
    elements = add(random_network(rng, nodes), inductor("n1", "n3", 2e-9, FREQUENCIES))
    check_against_reference(elements, nodes + ["_I"], port_map, FREQUENCIES)


@pytest.mark.parametrize("port_map", [
    {"D": ("n0", "n3", 50)},
    {"D1": ("n0", "n1", 50 + 50j), "D2": ("n2", "n3", 30)},
    {"D1": ("n1", "n0", 20), "D2": ("n3", "n1", 80 - 5j), "D3": ("n2", "n0", 45)},
])
def test_floating_networks_with_differential_ports(port_map):
    # Nothing ties the nodes to ground: every augmented matrix is singular,
    # and the voltages across the ports are still unique.
    rng = numpy.random.default_rng(len(port_map))
    nodes = ["n0", "n1", "n2", "n3"]
    check_against_reference(random_network(rng, nodes, grounded=False), nodes, port_map, FREQUENCIES)


def ladder(nodes, frequencies, grounded):
    """A chain of series R-L sections (each inductor a branch-current row
    with a zero diagonal) and shunt capacitors, mostly zeros like every
    nodal stamp. Without a ground resistor, 0 Hz leaves it floating."""
    stamps = [resistor(nodes[0], None, 75)] if grounded else []
    for i in range(len(nodes) - 1):
        middle = f"m{i:02}"
        stamps.append(resistor(nodes[i], middle, 5 + i))
        stamps.append(inductor(middle, nodes[i + 1], (1 + 0.1 * i) * 1e-9, frequencies, branch=f"_I{i:02}"))
        stamps.append(capacitor(nodes[i + 1], None, (0.2 + 0.01 * i) * 1e-12, frequencies))
    return add(*stamps), nodes + [f"m{i:02}" for i in range(len(nodes) - 1)] + [
        f"_I{i:02}" for i in range(len(nodes) - 1)]


@pytest.mark.parametrize("grounded, port_map", [
    (True, {"in": ("n00", 50), "out": ("n11", 50), "tap": ("n05", "n07", 100 + 10j)}),
    # Floating at 0 Hz only: the rank-deficient solve there, the fast one elsewhere.
    (False, {"D1": ("n00", "n04", 50), "D2": ("n11", "n06", 30 - 5j)}),
])
def test_sparse_ladder_over_many_frequencies(grounded, port_map):
    nodes = [f"n{i:02}" for i in range(12)]
    frequencies = [0.0, 1e6] + list(numpy.linspace(1e8, 2e10, 12)) + [0.0]
    elements, terminals = ladder(nodes, frequencies, grounded)
    check_against_reference(elements, terminals, port_map, frequencies)


def test_terminal_outside_every_element_and_port_changes_nothing():
    elements = add(resistor("in", "out", 50), resistor("out", None, 75))
    port_map = {"1": ("in", 50), "2": ("out", 50)}
    plain = zx._mna_to_s(mna(FREQUENCIES, elements), port_map)
    padded = zx._mna_to_s(mna(FREQUENCIES, elements, {"idle": None, "zz": None}), port_map)
    assert padded.ports == plain.ports and list(padded.elements) == list(plain.elements)
    for key, values in plain.elements.items():
        numpy.testing.assert_allclose(padded.elements[key], values, rtol=1e-13, atol=1e-15)


def test_no_frequencies():
    result = zx._mna_to_s(mna([], {}, {"a": None, "b": None}), {"A": ("a", 50), "B": ("b", "a", 50)})
    assert result.frequencies.size == 0
    assert sorted(result.ports) == ["A", "B"]
    assert sorted(result.elements) == [("A@0", "A@0"), ("A@0", "B@0"), ("B@0", "A@0"), ("B@0", "B@0")]
    assert all(values.size == 0 for values in result.elements.values())


def test_element_keys_name_input_then_output():
    # A one-way coupling: current into b controlled by the voltage at a.
    elements = add(resistor("a", None, 50), resistor("b", None, 50), {("b", "a"): [0.01]})
    result = check_against_reference(elements, ["a", "b"], {"A": ("a", 50), "B": ("b", 50)}, [1e9])
    assert abs(result.elements[("A@0", "B@0")][0]) > 0.1
    assert abs(result.elements[("B@0", "A@0")][0]) < 1e-15


@pytest.mark.parametrize("elements, terminals, port_map, message", [
    ({("a", "a"): 0.02}, None, None, "Port map is empty. Must specify terminal-to-port mapping."),
    ({("a", "a"): 0.02}, None, {}, "Port map is empty. Must specify terminal-to-port mapping."),
    ({}, None, {"P": ("a", 50)}, "MNA matrix has no terminals."),
    ({("a", "b"): 1}, None, {"P1": ("c", 50)},
     "Port 'P1' references signal terminal 'c' which does not exist in the MNA matrix. Available terminals: 'a', 'b'"),
    ({("a", "b"): 1}, None, {"P1": ("a", "", 50)},
     "Port 'P1' references reference terminal '' which does not exist in the MNA matrix. "
     "Available terminals: 'a', 'b'"),
    ({("a", "a"): 1}, None, {"B": ("x", 50), "A": ("a", "y", 50)},
     "Port 'A' references reference terminal 'y' which does not exist in the MNA matrix. Available terminals: 'a'"),
    ({("a", "a"): 1}, None, {"P": ("a", 0)}, "Reference impedance for port 'P' must have a positive real part."),
    ({("a", "a"): 1}, None, {"Q": ("a", 50), "P": ("a", -50 + 1j), "O": ("a", 0j)},
     "Reference impedance for port 'O' must have a positive real part."),
    # The signal check of every port comes before any impedance check.
    ({("a", "a"): 1}, None, {"A": ("a", -1), "B": ("b", 50)},
     "Port 'B' references signal terminal 'b' which does not exist in the MNA matrix. Available terminals: 'a'"),
    ({("a", "a"): [0.02, numpy.nan, 0.02]}, None, {"P": ("a", 50)},
     "Singular augmented MNA matrix at frequency index 1. Check stamp consistency and port reference definitions."),
    ({("a", "a"): [0.02, 0.02, numpy.inf]}, None, {"P": ("a", 50)},
     "Singular augmented MNA matrix at frequency index 2. Check stamp consistency and port reference definitions."),
    # A real part that is not a number passes the sign test and spoils the solve.
    ({("a", "a"): 0.02}, None, {"P": ("a", complex(numpy.nan, 1))},
     "Singular augmented MNA matrix at frequency index 0. Check stamp consistency and port reference definitions."),
])
def test_conversion_errors(elements, terminals, port_map, message):
    with pytest.raises(RuntimeError, match=exact(message)):
        zx._mna_to_s(mna(FREQUENCIES, elements, terminals), port_map)


def test_terminal_named_by_the_empty_string_is_not_ground():
    elements = add(resistor("sig", "", 150), resistor("", None, 1e-3))
    result = check_against_reference(elements, ["sig", ""], {"P": ("sig", "", 50)}, FREQUENCIES)
    numpy.testing.assert_allclose(result.elements[("P@0", "P@0")], 0.5, atol=1e-14)


@pytest.mark.parametrize("value", [None, 5, {"a": 1}, zx.YMatrix([1e9], {("a", "a"): [1]})])
def test_conversion_needs_an_mna_matrix(value):
    with pytest.raises(TypeError, match=exact("Argument 'mna' must be an 'MNAMatrix' instance.")):
        zx._mna_to_s(value, {"P": ("a", 50)})


# --- port maps


class Number:
    def __init__(self, value=50.0, complex_raises=False):
        self.value = value
        self.complex_raises = complex_raises

    def __float__(self):
        return self.value

    def __complex__(self):
        if self.complex_raises:
            raise ArithmeticError("no complex form")
        return complex(self.value)


class ComplexOnly:
    def __complex__(self):
        return 50j


class Port(dict):
    pass


@pytest.mark.parametrize("impedance", [50, 50.0, 50 + 0j, numpy.complex128(50), numpy.float32(50), numpy.int64(50), Number()])
def test_port_map_impedance_forms(impedance):
    elements = resistor("a", None, 150)
    result = zx._mna_to_s(mna([1e9], elements), Port(P=("a", impedance)))
    numpy.testing.assert_allclose(result.elements[("P@0", "P@0")], 0.5, atol=1e-14)


@pytest.mark.parametrize("port_map, error, message", [
    (["P", ("a", 50)], TypeError, "'port_map' must be a dict."),
    ({1: ("a", 50.0)}, TypeError, "'port_map' keys must be strings (port names)."),
    ({"P1": ["a", 50.0]}, TypeError,
     "'port_map' values must be tuples of (signal_terminal, impedance) or "
     "(signal_terminal, reference_terminal, impedance)."),
    ({"P1": ("a",)}, TypeError,
     "'port_map' values must be tuples of (signal_terminal, impedance) or "
     "(signal_terminal, reference_terminal, impedance)."),
    ({"P1": ("a", "b", 50, 1)}, TypeError,
     "'port_map' values must be tuples of (signal_terminal, impedance) or "
     "(signal_terminal, reference_terminal, impedance)."),
    ({"P1": (1, 50.0)}, TypeError, "'port_map' signal terminal must be a string."),
    ({"P1": ("a", None, 50.0)}, TypeError,
     "Differential port_map entries must use a non-empty reference terminal string."),
    ({"P1": ("a", 3, 50.0)}, TypeError, "'port_map' reference terminal must be a string or None."),
    ({"P1": ("a", "50")}, TypeError, "'port_map' impedance must be a number (float or complex)."),
    ({"P1": ("a", ComplexOnly())}, TypeError, "'port_map' impedance must be a number (float or complex)."),
    # An exception the value raises itself reaches the caller as raised.
    ({"P1": ("a", Number(complex_raises=True))}, ArithmeticError, "no complex form"),
    ({"P1": ("a", "a", 50.0)}, ValueError, "A differential port_map entry must use distinct signal and reference terminals."),
    # The impedance is checked before the two names are compared.
    ({"P1": ("a", "a", "x")}, TypeError, "'port_map' impedance must be a number (float or complex)."),
    # The first bad entry in the dict's order is the one reported.
    ({"Z": ("a", None, 50), "A": (1, 50)}, TypeError,
     "Differential port_map entries must use a non-empty reference terminal string."),
])
def test_port_map_errors(port_map, error, message):
    with pytest.raises(error, match=exact(message)):
        zx._mna_to_s(mna([1e9], {("a", "a"): 1}), port_map)


def test_port_map_names_that_are_not_utf8_raise():
    for port_map in ({"P\udc80": ("a", 50)}, {"P": ("a\udc80", 50)}, {"P": ("a", "b\udc80", 50)}):
        with pytest.raises(UnicodeEncodeError):
            zx._mna_to_s(mna([1e9], {("a", "a"): 1}), port_map)


def test_port_map_changed_while_it_is_read():
    port_map = {}

    class Clearing(Number):
        def __complex__(self):
            port_map.clear()
            return 50j + 50

    port_map.update({"A": ("a", Clearing()), "B": ("a", 75.0)})
    result = zx._mna_to_s(mna([1e9], {("a", "a"): 0.02}), port_map)
    assert sorted(result.ports) == ["A", "B"]


# --- stacking stamps


def node(index, name):
    return f"{index}{GS}{name}"


def test_unconnected_terminals_get_nodes_of_their_own():
    first = mna([1e9], {("a", "b"): 2}, {"a": None, "b": None})
    second = mna([1e9], {("t", "t"): 3})
    result, nodes = zx._assemble_mna([first, second], [])
    assert nodes == {(0, "a"): node(0, "a"), (0, "b"): node(0, "b"), (1, "t"): node(1, "t")}
    assert list(result.elements) == [(node(0, "a"), node(0, "b")), (node(1, "t"), node(1, "t"))]
    assert result.terminals == {node(0, "a"): None, node(0, "b"): None, node(1, "t"): None}


def test_connections_join_and_boundary_names_rename():
    a = mna([1e9], {("a", "a"): 1})
    b = mna([1e9], {("b", "b"): 2})
    _, nodes = zx._assemble_mna([a, b], [[(0, "a"), (1, "b")]])
    assert nodes == {(0, "a"): node(0, "a"), (1, "b"): node(0, "a")}
    result, nodes = zx._assemble_mna((m for m in [a, b]), [[(0, "a"), (1, "b"), (None, "out")]])
    assert nodes == {(0, "a"): "out", (1, "b"): "out", (None, "out"): "out"}
    numpy.testing.assert_array_equal(result.elements[("out", "out")], [3])
    assert list(result.terminals) == ["out"]


def test_nodes_join_across_connections_and_stamps_add_up():
    first = mna(FREQUENCIES, resistor("a", "b", 50), {"a": None, "b": None})
    second = mna(FREQUENCIES, add(resistor("x", None, 20), capacitor("x", None, 1e-12, FREQUENCIES)))
    result, nodes = zx._assemble_mna([first, second], [[(0, "b"), (1, "x")], [(0, "a"), (None, "in")]])
    middle = node(0, "b")
    assert nodes == {(0, "a"): "in", (0, "b"): middle, (1, "x"): middle, (None, "in"): "in"}
    assert list(nodes) == [(0, "a"), (0, "b"), (1, "x"), (None, "in")]
    expected = add(resistor("in", middle, 50), resistor(middle, None, 20),
                   capacitor(middle, None, 1e-12, FREQUENCIES))
    assert sorted(result.elements) == sorted(expected)
    for key, values in expected.items():
        numpy.testing.assert_allclose(result.elements[key], numpy.broadcast_to(values, (3,)), rtol=1e-14)

    # A chain joined through a shared member of two connections.
    three = [mna([1e9], {("t", "t"): 1}) for _ in range(3)]
    _, nodes = zx._assemble_mna(three, [[(2, "t"), (1, "t")], [(1, "t"), (0, "t")], [(0, "t")]])
    assert set(nodes.values()) == {node(0, "t")}


def test_further_boundary_names_are_tied_to_the_node():
    stamp = mna([1e9, 2e9], {("t", "t"): 1})
    result, nodes = zx._assemble_mna([stamp], [[(0, "t"), (None, "out"), (None, "OUT")]])
    tie = GS + "Iout"
    assert nodes == {(0, "t"): "OUT", (None, "OUT"): "OUT", (None, "out"): "out"}
    assert sorted(result.terminals) == sorted(["OUT", "out", tie])
    for key, value in {("out", tie): 1, (tie, "out"): 1, ("OUT", tie): -1, (tie, "OUT"): -1,
                       ("OUT", "OUT"): 1}.items():
        numpy.testing.assert_array_equal(result.elements[key], [value, value])
    assert len(result.elements) == 5

    # Without an instance terminal on the node nothing is tied.
    result, nodes = zx._assemble_mna([stamp], [[(None, "p"), (None, "n")], [(None, "single")]])
    assert nodes == {(0, "t"): node(0, "t"), (None, "n"): "n", (None, "p"): "p", (None, "single"): "single"}
    assert list(result.terminals) == [node(0, "t")]


def test_terminal_objects_follow_the_first_instance_terminal():
    first_terminal = zx.Terminal((1, 0), zx.Rectangle((0, 0), (1, 1)))
    second_terminal = zx.Terminal((2, 0), zx.Rectangle((0, 0), (1, 1)))
    first = mna([1e9], {("a", "a"): 1}, {"a": first_terminal, "idle": second_terminal})
    second = mna([1e9], {("b", "b"): 1}, {"b": second_terminal})
    result, nodes = zx._assemble_mna([first, second], [[(1, "b"), (0, "a")]])
    assert nodes[(0, "idle")] == node(0, "idle")
    assert list(result.terminals) == [node(0, "a")]
    assert result.terminals[node(0, "a")] is first_terminal


def test_assembled_island_converts_like_the_flat_network():
    # Two RC sections and a shunt inductor joined into a ladder, its ends and
    # the middle exposed; the middle carries two boundary names, each with a
    # port of its own.
    sections = [
        mna(FREQUENCIES, add(resistor("p", "n", 40), capacitor("n", None, 2e-12, FREQUENCIES))),
        mna(FREQUENCIES, add(resistor("p", "n", 70), capacitor("p", "n", 1e-12, FREQUENCIES))),
        mna(FREQUENCIES, inductor("p", None, 3e-9, FREQUENCIES)),
    ]
    connections = [[(0, "p"), (None, "in")], [(0, "n"), (1, "p"), (2, "p"), (None, "mid"), (None, "Mid")],
                   [(1, "n"), (None, "out")]]
    assembled, nodes = zx._assemble_mna(sections, connections)
    port_map = {"1": ("in", 50), "2": ("out", "in", 30 + 5j), "3": ("mid", 75), "4": ("Mid", 50)}
    result = zx._mna_to_s(assembled, port_map)

    flat = add(resistor("in", "mid", 40), capacitor("mid", None, 2e-12, FREQUENCIES),
               resistor("mid", "out", 70), capacitor("mid", "out", 1e-12, FREQUENCIES),
               inductor("mid", None, 3e-9, FREQUENCIES))
    flat = {k: numpy.broadcast_to(numpy.asarray(v, complex), (3,)) for k, v in flat.items()}
    flat_map = dict(port_map, **{"4": ("mid", 50)})
    ports, expected = reference_s(flat, ["in", "mid", "out", "_I"], flat_map, 3)
    numpy.testing.assert_allclose(s_of(result, ports), expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("matrices, connections, error, message", [
    (5, [], TypeError, "Argument 'matrices' must be a sequence."),
    ([{("a", "a"): 1}], [], TypeError, "Argument 'matrices' must contain 'MNAMatrix' items."),
    ("two", [], TypeError, "Argument 'matrices' must contain 'MNAMatrix' items."),
    (None, [], TypeError, "Argument 'matrices' must be a sequence."),
    ([], [], RuntimeError, "Cannot assemble an MNA matrix from zero instances."),
    (2, 5, TypeError, "Argument 'connections' must be a sequence."),
    (2, [5], TypeError, "Each connection must be a sequence."),
    (2, [[(0, "a", 1)]], TypeError, "Each connection member must be a '(index, terminal_name)' sequence."),
    (2, [[0]], TypeError, "Each connection member must be a '(index, terminal_name)' sequence."),
    (2, [[(0, 1)]], TypeError, "Terminal names must be strings."),
    (2, [[(None, b"a")]], TypeError, "Terminal names must be strings."),
    (2, [[(2, "a")]], IndexError, "Connection refers to an invalid instance."),
    (2, [[(-1, "a")]], IndexError, "Connection refers to an invalid instance."),
    (2, [[(2 ** 80, "a")]], IndexError, "Connection refers to an invalid instance."),
    (2, [[(0, "a"), (None, "x" + GS)]], ValueError,
     "A boundary terminal name may not contain the group separator control character (\\x1d)."),
    (2, [[(0, "a"), (1, "zz")]], RuntimeError,
     "A net references terminal 'zz' on reference 1, which has no such terminal."),
])
def test_assembly_errors(matrices, connections, error, message):
    if isinstance(matrices, int) and matrices < 5:
        matrices = [mna([1e9], {("a", "a"): 1})] * matrices
    with pytest.raises(error, match=exact(message)):
        zx._assemble_mna(matrices, connections)


def test_assembly_needs_one_frequency_grid():
    base = mna([1e9, 2e9], {("a", "a"): 1})
    for other in (mna([1e9, 2.5e9], {("a", "a"): 1}), mna([1e9], {("a", "a"): 1})):
        with pytest.raises(RuntimeError, match=exact(
                "Instance 1 frequencies differ from instance 0; all instances must share a grid.")):
            zx._assemble_mna([base, other], [])


def test_assembly_index_must_be_an_integer():
    with pytest.raises(TypeError):
        zx._assemble_mna([mna([1e9], {("a", "a"): 1})], [[(0.0, "a")]])


def test_uninitialised_matrices_are_refused():
    blank = zx.MNAMatrix.__new__(zx.MNAMatrix)
    with pytest.raises(RuntimeError, match=exact("Object is not initialized.")):
        zx._mna_to_s(blank, {"P": ("a", 50)})
    with pytest.raises(RuntimeError, match=exact("Object is not initialized.")):
        zx._assemble_mna([mna([1e9], {("a", "a"): 1}), blank], [])
