"""Times _connect_s_matrices on a chain of 1000 two-port instances at 200
frequencies beside a NumPy cascade of the same chain (one 2x2 junction per
connection, vectorised over the frequencies), checks that both give the same
S matrix and prints both times and the ratio.

A second case joins a 16 x 16 grid of four-port instances into a 64-port
mesh, where the joined groups grow large and the per-join update dominates;
it is checked at two frequencies against a dense solution of the whole
circuit and only timed.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/connect_s.py
`--repeat N` sets the number of runs.
"""

import argparse
import math
import time

import numpy

import zelphane.extension as zx

INSTANCES = 1000
FREQUENCIES = 200


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def instances():
    rng = numpy.random.default_rng(3)
    reflection = 0.05 * (rng.normal(size=(INSTANCES, 2, FREQUENCIES)) + 1j * rng.normal(size=(INSTANCES, 2, FREQUENCIES)))
    phase = numpy.exp(1j * rng.uniform(0, 2 * numpy.pi, size=(INSTANCES, FREQUENCIES)))
    transmission = 0.99 * phase
    return reflection, transmission


def cascade(reflection, transmission):
    """Redheffer star product of the chain, 2x2 matrices per frequency."""
    s11, s22, s21 = reflection[0, 0], reflection[0, 1], transmission[0]
    s12 = s21
    for k in range(1, INSTANCES):
        t11, t22, t21 = reflection[k, 0], reflection[k, 1], transmission[k]
        t12 = t21
        d = 1 / (1 - s22 * t11)
        s11, s12, s21, s22 = (s11 + s12 * t11 * s21 * d, s12 * t12 * d, t21 * s21 * d, t22 + t21 * s22 * t12 * d)
    return s11, s12, s21, s22


MESH = 16
MESH_FREQUENCIES = 50


def mesh():
    """Grid of passive four-port instances (ports W, E, N, S), joined east to
    west and south to north."""
    rng = numpy.random.default_rng(5)
    z = rng.normal(size=(MESH * MESH, MESH_FREQUENCIES, 4, 4)) + 1j * rng.normal(size=(MESH * MESH, MESH_FREQUENCIES, 4, 4))
    s = 0.9 * numpy.linalg.qr(z)[0]
    names = ["W@0", "E@0", "N@0", "S@0"]
    s_dict = {
        ((k, names[i]), (k, names[o])): numpy.ascontiguousarray(s[k, :, o, i])
        for k in range(MESH * MESH) for i in range(4) for o in range(4)
    }
    connections = []
    for r in range(MESH):
        for c in range(MESH):
            k = r * MESH + c
            if c + 1 < MESH:
                connections.append(((k, "E", 1), (k + 1, "W", 1)))
            if r + 1 < MESH:
                connections.append(((k, "S", 1), (k + MESH, "N", 1)))
    return s_dict, connections


def dense(s_dict, connections, frequency):
    """Every instance port in one matrix; joined ports exchange their waves."""
    ports = sorted({key[0] for key in s_dict})
    index = {p: i for i, p in enumerate(ports)}
    m = numpy.zeros((len(ports), len(ports)), complex)
    for (inp, out), values in s_dict.items():
        m[index[out], index[inp]] = values[frequency]
    internal = [(side[0], side[1] + "@0") for c in connections for side in c]
    external = [p for p in ports if p not in set(internal)]
    i = [index[p] for p in internal]
    e = [index[p] for p in external]
    swap = numpy.zeros((len(i), len(i)))
    for k in range(0, len(i), 2):
        swap[k, k + 1] = swap[k + 1, k] = 1
    solved = numpy.linalg.solve(numpy.eye(len(i)) - swap @ m[numpy.ix_(i, i)], swap @ m[numpy.ix_(i, e)])
    return external, m[numpy.ix_(e, e)] + m[numpy.ix_(e, i)] @ solved


def run_mesh(repeat):
    s_dict, connections = mesh()
    result = zx._connect_s_matrices(s_dict, connections, MESH * MESH)
    for frequency in (0, MESH_FREQUENCIES - 1):
        external, expected = dense(s_dict, connections, frequency)
        got = numpy.array([[result[inp, out][frequency] for inp in external] for out in external])
        numpy.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)
    ours = best_of(repeat, lambda: zx._connect_s_matrices(s_dict, connections, MESH * MESH))
    print(f"_connect_s_matrices, {len(external)}-port mesh of {MESH * MESH} four-port instances, "
          f"{MESH_FREQUENCIES} frequencies: {ours * 1e3:.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    repeat = parser.parse_args().repeat
    reflection, transmission = instances()
    s_dict = {}
    for k in range(INSTANCES):
        a, b = (k, "P0@0"), (k, "P1@0")
        s_dict[a, a] = reflection[k, 0]
        s_dict[b, b] = reflection[k, 1]
        s_dict[a, b] = transmission[k]
        s_dict[b, a] = transmission[k]
    connections = [((k, "P1", 1), (k + 1, "P0", 1)) for k in range(INSTANCES - 1)]
    result = zx._connect_s_matrices(s_dict, connections, INSTANCES)
    s11, s12, s21, s22 = cascade(reflection, transmission)
    first, last = (0, "P0@0"), (INSTANCES - 1, "P1@0")
    numpy.testing.assert_allclose(result[first, first], s11, rtol=1e-9, atol=1e-12)
    numpy.testing.assert_allclose(result[first, last], s21, rtol=1e-9, atol=1e-12)
    numpy.testing.assert_allclose(result[last, first], s12, rtol=1e-9, atol=1e-12)
    numpy.testing.assert_allclose(result[last, last], s22, rtol=1e-9, atol=1e-12)
    ours = best_of(repeat, lambda: zx._connect_s_matrices(s_dict, connections, INSTANCES))
    peer = best_of(repeat, lambda: cascade(reflection, transmission))
    print(f"_connect_s_matrices, {INSTANCES}-instance chain, {FREQUENCIES} frequencies: {ours * 1e3:.1f} ms")
    print(f"NumPy cascade: {peer * 1e3:.1f} ms, ours / NumPy = {ours / peer:.2f}")
    run_mesh(repeat)


if __name__ == "__main__":
    main()
