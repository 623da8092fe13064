"""Times TimeDomainModel.step on a model of 4 keys (16 elements) and 8 poles
over 10^6 samples beside the same evaluation with SciPy: each pole
discretised with cont2discrete(method="foh") and run by lfilter once per
input key, the outputs summed with the residues. Prints best of N runs,
ours, SciPy and the ratio SciPy / ours (goal: at least 2), with the peak
memory each adds, on all cores and again on one core (each case in a forked
child pinned to CPU 0). The outputs are checked to agree.

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/time_domain.py
`--samples N` and `--repeat N` change the run.
"""

import argparse
import math
import os
import time

import numpy
from scipy.signal import cont2discrete, lfilter

import zelphane.extension as zx
from process_memory import in_fork_child, peak_kib, reset_peak, resident_kib

KEYS = [f"P{i}@0" for i in range(4)]
POLES = 8
DT = 1e-12


def make_model():
    rng = numpy.random.default_rng(4)
    half = POLES // 2
    upper = -rng.uniform(0.5e11, 3e11, half) + 1j * rng.uniform(-8e11, 8e11, half)
    poles = numpy.concatenate([upper, upper.conj()])
    residues = {
        (a, b): numpy.r_[rng.normal(size=POLES) * 1e11 + 1j * rng.normal(size=POLES) * 1e11, rng.normal()]
        for a in KEYS
        for b in KEYS
    }
    return zx.PoleResidueMatrix(poles, residues)


def make_inputs(samples):
    rng = numpy.random.default_rng(5)
    return {key: rng.normal(size=samples) + 1j * rng.normal(size=samples) for key in KEYS}


def scipy_filters(matrix):
    """Per pole the first-order-hold filter of the state with unit residue:
    state-output b (numerator) and a (denominator)."""
    filters = []
    for p in matrix.poles:
        a, b, _, d, _ = cont2discrete(
            tuple(numpy.array([[v]], complex) for v in (p, 1, 1, 0)), DT, method="foh"
        )
        # Output r * (x + d u) with the discretised state; numerator per unit residue.
        a, b, d = a[0, 0], b[0, 0], d[0, 0]
        filters.append(([d, b - d * a], [1, -a]))
    return filters


def scipy_run(matrix, filters, inputs):
    residues = matrix.residues
    outputs = {key: numpy.zeros_like(inputs[key]) for key in KEYS}
    for source in KEYS:
        u = inputs[source]
        states = [lfilter(b, a, u) for b, a in filters]
        for target in KEYS:
            r = residues[(source, target)]
            y = outputs[target]
            y += r[-1] * u
            for n in range(POLES):
                y += r[n] * states[n]
    return outputs


def ours_run(model, series):
    return model.step(series, show_progress=False)


def measure(which, samples, repeat, one_core, results):
    if one_core:
        os.sched_setaffinity(0, {0})
    matrix = make_model()
    inputs = make_inputs(samples)
    if which == "ours":
        model = zx.TimeDomainModel(matrix, DT)
        series = zx.TimeSeries(inputs, DT)

        def call():
            model.reset()
            return ours_run(model, series)

    else:
        filters = scipy_filters(matrix)

        def call():
            return scipy_run(matrix, filters, inputs)

    best, growth, result = math.inf, 0, None
    for _ in range(repeat):
        result = None
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
    tail = result["P2@0"][-5:] if which == "ours" else result["P2@0"][-5:]
    results.put((best, growth, numpy.asarray(tail)))


def run(which, samples, repeat, one_core):
    return in_fork_child(measure, which, samples, repeat, one_core)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"TimeDomainModel.step, {len(KEYS)} keys, {POLES} poles, {args.samples} samples, best of {args.repeat}")
    print(f"{'cores':>6} {'ours s':>9} {'scipy s':>9} {'ratio':>6} {'ours MiB':>9} {'scipy MiB':>10}")
    for one_core in (False, True):
        ours, ours_mem, ours_tail = run("ours", args.samples, args.repeat, one_core)
        peer, peer_mem, peer_tail = run("scipy", args.samples, args.repeat, one_core)
        scale = numpy.abs(peer_tail).max()
        assert numpy.abs(ours_tail - peer_tail).max() <= 1e-9 * scale, (ours_tail, peer_tail)
        label = "1" if one_core else "all"
        print(
            f"{label:>6} {ours:9.4f} {peer:9.4f} {peer / ours:6.2f} {ours_mem / 1024:9.1f} {peer_mem / 1024:10.1f}"
        )
    print("goal: ratio >= 2")


if __name__ == "__main__":
    main()
