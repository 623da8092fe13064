"""_connect_s_matrices against a dense NumPy solution of the same circuit."""

import re

import numpy
import pytest

import zelphane.extension as zx

connect = zx._connect_s_matrices


def exact(message):
    return "^" + re.escape(message) + "$"


def random_instance(rng, index, ports, frequencies, modes=1, scale=0.4):
    """Elements of one instance with `ports` ports named P0, P1, ... of `modes` modes each."""
    labels = [f"P{p}@{m}" for p in range(ports) for m in range(modes)]
    return {
        ((index, a), (index, b)): scale * (rng.normal(size=frequencies) + 1j * rng.normal(size=frequencies))
        for a in labels for b in labels
    }


def reference(s_dict, connections, frequencies):
    """Dense solution: waves leaving one joined port enter its partner."""
    ports = sorted({key[0] for key in s_dict} | {key[1] for key in s_dict}
                   | {(c[i][0], f"{c[i][1]}@{m}") for c in connections for i in (0, 1) for m in range(c[1][2])})
    index = {p: i for i, p in enumerate(ports)}
    n = len(ports)
    m = numpy.zeros((frequencies, n, n), complex)
    for (inp, out), values in s_dict.items():
        m[:, index[out], index[inp]] = values
    pairs = [((a, f"{pa}@{k}"), (b, f"{pb}@{k}")) for (a, pa, _), (b, pb, modes) in connections for k in range(modes)]
    internal = [p for pair in pairs for p in pair]
    external = [p for p in ports if p not in internal]
    i = [index[p] for p in internal]
    e = [index[p] for p in external]
    swap = numpy.zeros((len(i), len(i)))
    for k in range(0, len(i), 2):
        swap[k, k + 1] = swap[k + 1, k] = 1
    mii = m[:, i][:, :, i]
    mie = m[:, i][:, :, e]
    mei = m[:, e][:, :, i]
    mee = m[:, e][:, :, e]
    solved = numpy.linalg.solve(numpy.eye(len(i)) - swap @ mii, swap @ mie)
    result = mee + mei @ solved
    return {(inp, out): result[:, external.index(out), external.index(inp)] for inp in external for out in external}


def check(result, expected):
    assert set(result) <= set(expected)
    for key, values in expected.items():
        got = result.get(key, numpy.zeros_like(values))
        numpy.testing.assert_allclose(got, values, rtol=1e-9, atol=1e-12)


def test_chain():
    rng = numpy.random.default_rng(1)
    s_dict = {}
    for k in range(4):
        s_dict.update(random_instance(rng, k, 2, 5))
    connections = [((k, "P1", 1), (k + 1, "P0", 1)) for k in range(3)]
    result = connect(s_dict, connections, 4)
    check(result, reference(s_dict, connections, 5))
    assert all(v.dtype == numpy.complex128 and v.shape == (5,) for v in result.values())
    assert set(result) == {((i, "P0@0"), (j, "P0@0")) for i in (0,) for j in (0,)} | {
        ((0, "P0@0"), (3, "P1@0")), ((3, "P1@0"), (0, "P0@0")), ((3, "P1@0"), (3, "P1@0"))}


@pytest.mark.parametrize(
    "instances, connections",
    [
        # A ring: the last join closes a loop inside one group.
        ([2, 2, 2], [((0, "P1", 1), (1, "P0", 1)), ((1, "P1", 1), (2, "P0", 1)), ((2, "P1", 1), (0, "P0", 1))]),
        # Two ports of one instance joined to each other.
        ([3], [((0, "P0", 1), (0, "P2", 1))]),
        # Joined in any order, branching.
        ([3, 2, 2], [((1, "P0", 1), (0, "P2", 1)), ((2, "P1", 1), (0, "P1", 1))]),
    ],
)
def test_loops_and_branches(instances, connections):
    rng = numpy.random.default_rng(len(connections))
    s_dict = {}
    for k, ports in enumerate(instances):
        s_dict.update(random_instance(rng, k, ports, 4, scale=0.3))
    check(connect(s_dict, connections, len(instances)), reference(s_dict, connections, 4))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_sparse_instances(seed):
    # Elements missing at random (reflections, transmissions, cross terms of
    # a loop): absent elements are skipped, not read as values.
    rng = numpy.random.default_rng(seed)
    s_dict = {}
    for k in range(4):
        s_dict.update(random_instance(rng, k, 3, 3, scale=0.3))
    s_dict = {key: values for key, values in s_dict.items() if rng.random() < 0.5}
    connections = [((0, "P1", 1), (1, "P0", 1)), ((1, "P2", 1), (2, "P0", 1)), ((2, "P1", 1), (3, "P0", 1)),
                   ((3, "P1", 1), (0, "P2", 1)), ((1, "P1", 1), (2, "P2", 1))]
    check(connect(s_dict, connections, 4), reference(s_dict, connections, 3))


@pytest.mark.parametrize("missing", [((0, "P0@0"), (0, "P1@0")), ((0, "P1@0"), (0, "P0@0"))])
def test_loop_without_one_cross_element(missing):
    s_dict = random_instance(numpy.random.default_rng(6), 0, 3, 4, scale=0.3)
    del s_dict[missing]
    connections = [((0, "P0", 1), (0, "P1", 1))]
    check(connect(s_dict, connections, 1), reference(s_dict, connections, 4))


def test_multimode_ports():
    rng = numpy.random.default_rng(5)
    s_dict = {}
    for k in range(3):
        s_dict.update(random_instance(rng, k, 2, 3, modes=2, scale=0.25))
    # The second 3-tuple's mode count rules.
    connections = [((0, "P1", 7), (1, "P0", 2)), ((1, "P1", 0), (2, "P0", 2))]
    check(connect(s_dict, connections, 3), reference(s_dict, connections, 3))


def test_through_lines():
    line = lambda k: {((k, "A@0"), (k, "B@0")): [1, 1j], ((k, "B@0"), (k, "A@0")): [1, 1j]}
    result = connect({**line(0), **line(1)}, [((0, "B", 1), (1, "A", 1))], 2)
    numpy.testing.assert_array_equal(result[(0, "A@0"), (1, "B@0")], [1, -1])
    numpy.testing.assert_array_equal(result[(1, "B@0"), (0, "A@0")], [1, -1])
    numpy.testing.assert_array_equal(result[(0, "A@0"), (0, "A@0")], [0, 0])
    assert all("B@0" != k[0][1] or k[0][0] != 0 for k in result)


@pytest.mark.parametrize(
    "s_dict, joined, expected",
    [
        # Junction denominator near 1e200: its square overflows.
        ({((0, "A@0"), (0, "A@0")): [1e100], ((0, "A@0"), (0, "C@0")): [1], ((0, "C@0"), (0, "A@0")): [1],
          ((1, "B@0"), (1, "B@0")): [1e100]}, ((0, "A", 1), (1, "B", 1)), 1e100 / (1 - 1e200)),
        # A loop whose denominator is 1e-160: its square is subnormal.
        ({((0, "A@0"), (0, "B@0")): [1 + 1e-160j], ((0, "C@0"), (0, "A@0")): [1], ((0, "B@0"), (0, "C@0")): [1]},
         ((0, "A", 1), (0, "B", 1)), 1),
        # A singular junction: no error, non-finite values.
        ({((0, "A@0"), (0, "A@0")): [1], ((0, "A@0"), (0, "C@0")): [1], ((0, "C@0"), (0, "A@0")): [1],
          ((1, "B@0"), (1, "B@0")): [1]}, ((0, "A", 1), (1, "B", 1)), None),
    ],
)
def test_extreme_junctions(s_dict, joined, expected):
    value = connect(s_dict, [joined], 2)[(0, "C@0"), (0, "C@0")][0]
    if expected is None:
        assert not numpy.isfinite(value)
    else:
        assert value == pytest.approx(expected, rel=1e-12, abs=0)


def test_groups_and_zero_modes():
    rng = numpy.random.default_rng(9)
    s_dict = {}
    for k in range(3):
        s_dict.update(random_instance(rng, k, 2, 2))
    # No connections: the entries come back as they are.
    result = connect(s_dict, [], 3)
    assert set(result) == set(s_dict)
    for key, values in s_dict.items():
        numpy.testing.assert_array_equal(result[key], values)
    # Instance 2 is never joined: it keeps exactly its own entries.
    result = connect(s_dict, [((0, "P1", 1), (1, "P0", 1))], 3)
    assert {k for k in result if k[0][0] == 2 or k[1][0] == 2} == {k for k in s_dict if k[0][0] == 2}
    # A zero-mode join only merges groups; the next join updates both.
    connections = [((0, "P1", 0), (2, "P1", 0)), ((2, "P0", 1), (1, "P0", 1))]
    result = connect(s_dict, connections, 3)
    assert ((0, "P0@0"), (1, "P1@0")) in result
    check(result, reference(s_dict, [connections[1]], 2))
    assert connect({}, connections, 3) == {}


def test_value_forms():
    values = {
        ((0, "A@0"), (0, "A@0")): numpy.array([1 + 2j, 3 - 4j], numpy.complex64),
        ((0, "A@0"), (0, "B@0")): [numpy.complex64(0.5 + 0.25j), 2],
        ((0, "B@0"), (0, "B@0")): (numpy.float32(1.5), True),
        ((0, "B@0"), (0, "A@0")): numpy.array([1, 2]),
    }
    result = connect(values, [], 1)
    numpy.testing.assert_array_equal(result[(0, "A@0"), (0, "A@0")], [1 + 2j, 3 - 4j])
    numpy.testing.assert_array_equal(result[(0, "A@0"), (0, "B@0")], [0.5 + 0.25j, 2])
    numpy.testing.assert_array_equal(result[(0, "B@0"), (0, "B@0")], [1.5, 1])


def test_inputs_untouched_and_results_fresh():
    rng = numpy.random.default_rng(7)
    s_dict = {}
    for k in range(3):
        s_dict.update(random_instance(rng, k, 2, 4))
    # One array behind two elements, a strided view and a foreign byte order.
    s_dict[(0, "P1@0"), (0, "P0@0")] = s_dict[(0, "P0@0"), (0, "P1@0")]
    s_dict[(1, "P1@0"), (1, "P1@0")] = (rng.normal(size=8) + 1j * rng.normal(size=8))[::2]
    s_dict[(2, "P0@0"), (2, "P0@0")] = s_dict[(2, "P0@0"), (2, "P0@0")].astype(">c16")
    before = {key: numpy.array(values) for key, values in s_dict.items()}
    connections = [((0, "P1", 1), (1, "P0", 1)), ((1, "P1", 1), (2, "P0", 1))]
    result = connect(s_dict, connections, 3)
    for key, values in before.items():
        numpy.testing.assert_array_equal(s_dict[key], values)
    check(result, reference(before, connections, 4))
    result = connect(s_dict, [], 3)
    assert not any(numpy.shares_memory(result[key], values) for key, values in s_dict.items())


@pytest.mark.parametrize("change", [list.clear, lambda items: items.extend(range(10000))])
def test_item_conversion_that_changes_the_inputs(change):
    items = []
    s_dict = {}

    class Meddling:
        def __complex__(self):
            change(items)
            s_dict.clear()
            return 2j

    items.extend([Meddling(), 1, 3])
    s_dict[(0, "A@0"), (0, "A@0")] = items
    result = connect(s_dict, [], 1)
    numpy.testing.assert_array_equal(result[(0, "A@0"), (0, "A@0")], [2j, 1, 3])


def test_huge_counts_cost_nothing():
    rng = numpy.random.default_rng(4)
    s_dict = {**random_instance(rng, 0, 2, 2, modes=2), **random_instance(rng, 2**62, 2, 2, modes=2)}
    huge = [((0, "P1", 2**62), (2**62, "P0", 2**62))]
    expected = reference(s_dict, [((0, "P1", 2), (2**62, "P0", 2))], 2)
    check(connect(s_dict, huge, 2**63), expected)
    # Ports that occur nowhere: values stay, the group's pairs become entries.
    result = connect(random_instance(rng, 0, 1, 2), [((0, "X", 2**63), (1, "Y", 2**63))], 2)
    assert len(result) == 1


@pytest.mark.parametrize(
    "args, error, message",
    [
        (({}, []), RuntimeError, "Expected 3 arguments."),
        (([], [], 1), TypeError, "Argument 's_dict' must be a dictionary."),
        (({1: [1]}, [], 1), TypeError, "'s_dict' key must be 2-tuples."),
        (({(1, 2): [1]}, [], 1), TypeError, "'s_dict' key elements must be 2-tuples."),
        (({(1, 2): 5}, [], 1), TypeError, "'s_dict' value must be a sequence."),
        (({((0, "a"), (0, "b")): 5}, [], 1), TypeError, "'s_dict' value must be a sequence."),
        (({((0, "a"), (0, "b")): ["x"]}, [], 1), TypeError, None),
        (({((-1, "a"), (0, "b")): [1]}, [], 1), OverflowError, None),
        (({((0, 1), (0, "b")): [1]}, [], 1), TypeError, None),
        (({}, 5, 1), TypeError, "Argument 'connections' must be a sequence."),
        (({}, [1], 1), TypeError, "'connections' items must be 2-tuples."),
        (({}, [(1, 2)], 1), TypeError, "'connections' must be tuples of 3-tuples."),
        (({}, [((0, "a", 1), (0, 2, 1))], 1), TypeError, None),
        (({}, [], -1), TypeError, "Argument 'num_instances' must be a non-negative integer."),
        (({}, [], 1.5), TypeError, "Argument 'num_instances' must be a non-negative integer."),
        (({((0, "a"), (2, "b")): [1]}, [], 2), ValueError, "Instance index 2 is out of range for 2 instances."),
        (({}, [((0, "a", 1), (5, "b", 1))], 2), ValueError, "Instance index 5 is out of range for 2 instances."),
        (({((0, "a"), (0, "b")): [1, 2], ((0, "b"), (0, "a")): [1]}, [], 1), ValueError,
         "'s_dict' values must all have the same length: found 2 and 1."),
    ],
)
def test_errors(args, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        connect(*args)
    with pytest.raises(TypeError):
        connect(s_dict={}, connections=[], num_instances=1)
