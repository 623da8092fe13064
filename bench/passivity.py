"""Times passivity enforcement of a mildly non-passive 2 x 2 model beside
scikit-rf's passivity_enforce on the same model, best of N runs, checks that
both results are passive and prints both times and the ratio ours / peer.

The model is scikit-rf's fit of its bundled ring-slot network with three real
poles, which violates passivity in two bands; ours is the same model in our
convention (s = -j h f: poles and residues conjugated) with frequencies scaled
by 1e-11 as a fit would. Our enforcement runs in every variant (real,
feedthrough) with the network's frequencies.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/passivity.py
`--repeat N` sets the number of runs.
"""

import argparse
import copy
import math
import time
import warnings

import zelphane.extension as zx

import skrf
from skrf.vectorFitting import VectorFitting

F0 = 1e11
PORTS = ("P0@0", "P1@0")


def from_skrf(vf):
    poles, columns = [], []
    for k, q in enumerate(vf.poles):
        q = complex(q)
        poles.append(q.conjugate() / F0)
        columns.append((k, False))
        if q.imag != 0:
            poles.append(q / F0)
            columns.append((k, True))
    residues = {}
    for out in range(2):
        for inp in range(2):
            response = out * 2 + inp
            values = []
            for k, same in columns:
                r = complex(vf.residues[response, k])
                values.append((r if same else r.conjugate()) / F0)
            values.append(complex(vf.constant_coeff[response]))
            residues[(PORTS[inp], PORTS[out])] = values
    return zx.PoleResidueMatrix(poles, residues, 2 * math.pi / F0)


def best_of(repeat, prepare, run):
    best = math.inf
    result = None
    for _ in range(repeat):
        subject = prepare()
        start = time.perf_counter()
        run(subject)
        best = min(best, time.perf_counter() - start)
        result = subject
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    repeat = parser.parse_args().repeat

    network = skrf.data.ring_slot
    vf = VectorFitting(network)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        vf.vector_fit(n_poles_real=3, n_poles_cmplx=0)
        assert not vf.is_passive()
        model = from_skrf(vf)
        assert not model.is_passive()

        peer, theirs = best_of(repeat, lambda: copy.deepcopy(vf), lambda v: v.passivity_enforce())
    print(f"model: ring slot, 3 real poles, {len(network.f)} frequencies")
    print(f"scikit-rf passivity_enforce: {peer * 1e3:8.2f} ms, passive: {theirs.is_passive()}")
    frequencies = network.f
    for real in (False, True):
        for feedthrough in (False, True):
            ours, matrix = best_of(
                repeat,
                model.copy,
                lambda m: m.enforce_passivity(frequencies, real=real, feedthrough=feedthrough),
            )
            print(
                f"ours real={real!s:5} feedthrough={feedthrough!s:5}: {ours * 1e3:8.2f} ms, "
                f"passive: {matrix.is_passive()}, ratio ours/peer {ours / peer:.2f}"
            )


if __name__ == "__main__":
    main()
