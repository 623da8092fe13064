"""Times the MNA-to-S conversion and the stacking of MNA stamps, best of N
runs, and prints ours, the NumPy peer and the ratio ours / peer:

- _mna_to_s of a 40-node RC mesh with 4 ports (2 ground, 2 differential)
  over 2*10^4 frequencies, against a batched numpy.linalg.solve of the same
  augmented systems (one LAPACK call for all frequencies, no pivoting of
  rank-deficient systems);
- _assemble_mna of 2000 two-terminal RC stamps chained into a ladder over
  100 frequencies, against stacking the same stamps into a dense NumPy array.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/mna.py
`--repeat N` sets the number of runs.
"""

import argparse
import math
import time

import numpy

import zelphane.extension as zx


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def mesh(frequencies, side=8, rows=5):
    rng = numpy.random.default_rng(3)
    names = [f"n{i}" for i in range(side * rows)]
    omega = 2j * numpy.pi * frequencies
    elements = {}

    def stamp(a, b, y):
        y = numpy.broadcast_to(numpy.asarray(y, complex), frequencies.shape)
        for key, sign in (((a, a), 1), ((b, b), 1), ((a, b), -1), ((b, a), -1)):
            if None in key:
                continue
            elements[key] = elements.get(key, 0) + sign * y

    for r in range(rows):
        for c in range(side):
            i = r * side + c
            stamp(names[i], None, 1 / rng.uniform(100, 1000) + omega * rng.uniform(1e-14, 1e-13))
            if c + 1 < side:
                stamp(names[i], names[i + 1], 1 / rng.uniform(5, 50) + omega * 1e-13)
            if r + 1 < rows:
                stamp(names[i], names[i + side], 1 / rng.uniform(5, 50))
    return names, elements


def numpy_mna_to_s(names, elements, port_map, count):
    index = {name: i for i, name in enumerate(names)}
    n = len(names)
    ports = sorted(port_map)
    a = numpy.zeros((count, n, n), complex)
    for (r, c), values in elements.items():
        a[:, index[r], index[c]] = values
    b = numpy.zeros((n, len(ports)), complex)
    roots = []
    for k, p in enumerate(ports):
        entry = port_map[p]
        s, ref, z = (entry[0], None, entry[1]) if len(entry) == 2 else entry
        u = numpy.sqrt(complex(z).real)
        roots.append((index[s], None if ref is None else index[ref], u))
        y = 1 / z
        a[:, index[s], index[s]] += y
        b[index[s], k] = 2 * u / z
        if ref is not None:
            a[:, index[ref], index[ref]] += y
            a[:, index[s], index[ref]] -= y
            a[:, index[ref], index[s]] -= y
            b[index[ref], k] = -2 * u / z
    x = numpy.linalg.solve(a, numpy.broadcast_to(b, (count, n, len(ports))))
    s = numpy.stack([(x[:, si, :] - (0 if ri is None else x[:, ri, :])) / u for si, ri, u in roots], axis=1)
    return s - numpy.eye(len(ports))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    repeat = parser.parse_args().repeat

    frequencies = numpy.linspace(1e8, 2e10, 20000)
    names, elements = mesh(frequencies)
    matrix = zx.MNAMatrix(frequencies, elements)
    port_map = {"1": ("n0", 50), "2": ("n39", 50), "3": ("n7", "n32", 100), "4": ("n20", "n19", 75 + 5j)}
    ours = best_of(repeat, lambda: zx._mna_to_s(matrix, port_map))
    peer = best_of(repeat, lambda: numpy_mna_to_s(names, elements, port_map, frequencies.size))
    result = zx._mna_to_s(matrix, port_map)
    check = numpy_mna_to_s(names, elements, port_map, frequencies.size)
    worst = max(abs(result.elements[(f"{i}@0", f"{o}@0")] - check[:, k, m]).max()
                for m, i in enumerate(sorted(port_map)) for k, o in enumerate(sorted(port_map)))
    print(f"_mna_to_s 40 nodes x 4 ports x 2e4 frequencies: ours {ours:.3f} s, numpy {peer:.3f} s, "
          f"ratio {ours / peer:.2f} (largest difference {worst:.1e})")

    frequencies = numpy.linspace(1e8, 1e10, 100)
    y = 1 / 50 + 2j * numpy.pi * frequencies * 1e-13
    section = zx.MNAMatrix(frequencies, {("a", "a"): y, ("b", "b"): y, ("a", "b"): -y, ("b", "a"): -y})
    count = 2000
    stamps = [section] * count
    connections = [[(i, "b"), (i + 1, "a")] for i in range(count - 1)] + [[(0, "a"), (None, "in")]]

    def dense():
        total = numpy.zeros((frequencies.size, count + 1, count + 1), complex)
        for i in range(count):
            total[:, i, i] += y
            total[:, i + 1, i + 1] += y
            total[:, i, i + 1] -= y
            total[:, i + 1, i] -= y
        return total

    ours = best_of(repeat, lambda: zx._assemble_mna(stamps, connections))
    peer = best_of(repeat, dense)
    print(f"_assemble_mna {count} stamps x 100 frequencies: ours {ours:.3f} s, numpy dense {peer:.3f} s, "
          f"ratio {ours / peer:.2f}")


if __name__ == "__main__":
    main()
