"""Times _connect_s_matrices on a chain of 1000 two-port instances at 200
frequencies beside a NumPy cascade of the same chain (one 2x2 junction per
connection, vectorised over the frequencies), checks that both give the same
S matrix and prints both times and the ratio.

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


if __name__ == "__main__":
    main()
