"""Times fitting scikit-rf's ring-slot network (2 ports, 201 frequencies) with
4, 8 and 12 poles by pole_residue_fit (real-valued, with a constant term, no
passivity enforcement) beside scikit-rf's VectorFitting with the same pole
counts, best of N runs, and prints both RMS errors, both times and the ratio
ours / peer (goal: at most 0.2).

The network is sampled in the exp(+i omega t) convention; our models use
s = -i h f, so its data are conjugated before fitting.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/vector_fit.py
`--repeat N` sets the number of runs.
"""

import argparse
import math
import time
import warnings

import numpy
import skrf
from skrf.vectorFitting import VectorFitting

import zelphane.extension as zx

POLE_COUNTS = (4, 8, 12)


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def ring_slot_s_matrix():
    network = skrf.data.ring_slot
    ports = network.s.shape[1]
    elements = {
        (f"P{j}@0", f"P{i}@0"): network.s[:, i, j].conj() for i in range(ports) for j in range(ports)
    }
    return network, zx.SMatrix(network.f, elements)


def ours(data, poles):
    return zx.pole_residue_fit(data, min_poles=poles, max_poles=poles, real=True, feedthrough=True, passive=False,
                               rms_error_tolerance=0, silence_warnings=True)


def peer(network, poles):
    fit = VectorFitting(network)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit.vector_fit(n_poles_real=poles % 2, n_poles_cmplx=poles // 2)
    return fit


def peer_rms(network, fit):
    ports = network.s.shape[1]
    model = numpy.stack(
        [numpy.stack([fit.get_model_response(i, j, network.f) for j in range(ports)], -1) for i in range(ports)], -2
    )
    return float(numpy.sqrt(numpy.mean(numpy.abs(model - network.s) ** 2)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    network, data = ring_slot_s_matrix()
    print(f"{'poles':>5} {'our rms':>10} {'peer rms':>10} {'ours ms':>9} {'peer ms':>9} {'ratio':>6}")
    for poles in POLE_COUNTS:
        _, our_error = ours(data, poles)
        their_error = peer_rms(network, peer(network, poles))
        our_time = best_of(repeat, lambda: ours(data, poles))
        their_time = best_of(repeat, lambda: peer(network, poles))
        print(
            f"{poles:>5} {our_error:>10.3e} {their_error:>10.3e} {our_time * 1e3:>9.2f} {their_time * 1e3:>9.2f}"
            f" {our_time / their_time:>6.3f}"
        )


if __name__ == "__main__":
    main()
