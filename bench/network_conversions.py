"""Times s_to_z_matrix, z_to_s_matrix, s_to_y_matrix and y_to_s_matrix on an
8-port network at 2*10^4 frequencies beside scikit-rf's s2z, z2s, s2y and y2s
(pseudo waves, the same reference impedances), and y_to_z_matrix and
z_to_y_matrix beside numpy.linalg.inv of the same dense matrices; checks that
both give the same values and prints both times and the ratio peer / ours.

Our time is the module call, from matrix object to matrix object; the peer's
from array to array. One run by default: `--repeat N` takes the best of N.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/network_conversions.py
"""

import argparse
import math
import time

import numpy
from skrf import network as peer

import zelphane.extension as zx

PORTS = 8
FREQUENCIES = 20_000


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def names():
    return [f"P{i}" for i in range(PORTS)]


def to_s_matrix(frequencies, dense):
    labels = [f"{name}@0" for name in names()]
    return zx.SMatrix(frequencies, {(labels[c], labels[r]): dense[:, r, c] for r in range(PORTS)
                                    for c in range(PORTS)})


def to_terminal_matrix(kind, frequencies, dense):
    ports = names()
    return kind(frequencies, {(ports[r], ports[c]): dense[:, r, c] for r in range(PORTS) for c in range(PORTS)})


def dense_s(matrix):
    labels = [f"{name}@0" for name in names()]
    elements = matrix.elements
    return numpy.stack([numpy.stack([elements[(c, r)] for c in labels], -1) for r in labels], -2)


def dense_terminal(matrix):
    ports = names()
    elements = matrix.elements
    return numpy.stack([numpy.stack([elements[(r, c)] for c in ports], -1) for r in ports], -2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=1)
    repeat = parser.parse_args().repeat

    rng = numpy.random.default_rng(11)
    frequencies = numpy.linspace(1e9, 2e10, FREQUENCIES)
    s = 0.2 * (rng.normal(size=(FREQUENCIES, PORTS, PORTS)) + 1j * rng.normal(size=(FREQUENCIES, PORTS, PORTS)))
    z0 = rng.uniform(25, 100, PORTS)
    impedances = dict(zip(names(), z0))
    z = peer.s2z(s, z0, s_def="pseudo")
    y = peer.s2y(s, z0, s_def="pseudo")
    s_object = to_s_matrix(frequencies, s)
    z_object = to_terminal_matrix(zx.ZMatrix, frequencies, z)
    y_object = to_terminal_matrix(zx.YMatrix, frequencies, y)

    cases = [
        ("S->Z", lambda: zx.s_to_z_matrix(s_object, impedances), lambda: peer.s2z(s, z0, s_def="pseudo"),
         dense_terminal),
        ("Z->S", lambda: zx.z_to_s_matrix(z_object, impedances), lambda: peer.z2s(z, z0, s_def="pseudo"), dense_s),
        ("S->Y", lambda: zx.s_to_y_matrix(s_object, impedances), lambda: peer.s2y(s, z0, s_def="pseudo"),
         dense_terminal),
        ("Y->S", lambda: zx.y_to_s_matrix(y_object, impedances), lambda: peer.y2s(y, z0, s_def="pseudo"), dense_s),
    ]
    print(f"{PORTS} ports, {FREQUENCIES} frequencies, best of {repeat}")
    for label, ours, theirs, dense in cases:
        expected = theirs()
        numpy.testing.assert_allclose(dense(ours()), expected, rtol=1e-9, atol=1e-9 * numpy.abs(expected).max())
        ours_time = best_of(repeat, ours)
        peer_time = best_of(repeat, theirs)
        print(f"{label}: ours {ours_time * 1e3:.1f} ms, scikit-rf {peer_time * 1e3:.1f} ms, "
              f"scikit-rf / ours = {peer_time / ours_time:.1f}")

    inversions = [
        ("Y->Z", lambda: zx.y_to_z_matrix(y_object), y),
        ("Z->Y", lambda: zx.z_to_y_matrix(z_object), z),
    ]
    for label, ours, dense in inversions:
        expected = numpy.linalg.inv(dense)
        numpy.testing.assert_allclose(dense_terminal(ours()), expected, rtol=1e-9,
                                      atol=1e-9 * numpy.abs(expected).max())
        ours_time = best_of(repeat, ours)
        peer_time = best_of(repeat, lambda: numpy.linalg.inv(dense))
        print(f"{label}: ours {ours_time * 1e3:.1f} ms, numpy.linalg.inv {peer_time * 1e3:.1f} ms, "
              f"numpy / ours = {peer_time / ours_time:.1f}")


if __name__ == "__main__":
    main()
