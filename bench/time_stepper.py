"""Times TimeStepper.step on its roads:

- Python road: a stepper whose step_single is a short Python method, over
  10^5 samples, beside a plain Python loop that calls the same step_single
  with the same arrays (goal: the driver at least 0.8x the plain loop,
  i.e. ratio loop / driver >= 0.8);
- native per-sample road: a stepper bound to a time-domain model's native
  step (4 keys, 8 poles) over 10^6 samples, beside TimeDomainModel.step on
  the same model, and again with one-sample output delay lines on every key.

Prints best of N runs and the peak memory each case adds, on all cores and
again pinned to one core (each case in a forked child).

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/time_stepper.py
`--samples N`, `--python-samples N` and `--repeat N` change the run.
"""

import argparse
import os
import time

import numpy

import zelphane.extension as zx
from process_memory import in_fork_child, peak_kib, reset_peak

KEYS = [f"P{i}@0" for i in range(4)]
POLES = 8
DT = 1e-12


class Leaky(zx.TimeStepper):
    def __init__(self, k=0.5, **kwargs):
        super().__init__(k=k, **kwargs)
        self.k = k
        self.keys = ("in", "out")
        self.y = 0j

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        y = self.k * self.y + inputs[0]
        outputs[1] = y
        if update_state:
            self.y = y


class Bound(zx.TimeStepper):
    def __init__(self, delayed=False, **kwargs):
        super().__init__(delayed=delayed, **kwargs)
        if delayed:
            self.output_delay_steps = {key: 1 for key in KEYS}


def make_matrix():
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


def case(which, samples, python_samples):
    """The call to time for `which`, prepared."""
    rng = numpy.random.default_rng(5)
    if which in ("driver", "loop"):
        stepper = Leaky()
        values = rng.normal(size=python_samples) + 1j * rng.normal(size=python_samples)
        if which == "driver":
            series = zx.TimeSeries({"in": values}, DT)
            return lambda: stepper.step(series, show_progress=False)

        def loop():
            inputs = numpy.zeros(2, complex)
            outputs = numpy.zeros(2, complex)
            out = numpy.empty(python_samples, complex)
            step_single = stepper.step_single
            last = python_samples - 1
            for t in range(python_samples):
                inputs[0] = values[t]
                outputs[:] = 0
                step_single(inputs, outputs, t, True, t == last)
                out[t] = outputs[1]
            return out

        return loop
    model = zx.TimeDomainModel(make_matrix(), DT)
    series = zx.TimeSeries({key: rng.normal(size=samples) + 1j * rng.normal(size=samples) for key in KEYS}, DT)
    if which == "model":
        return lambda: (model.reset(), model.step(series, show_progress=False))
    stepper = Bound(delayed=which == "bound+lines")
    stepper.bind_native(model._native_step[0], KEYS, context=model)
    return lambda: (model.reset(), stepper.reset(), stepper.step(series, show_progress=False))


def measure(which, samples, python_samples, repeat, one_core, results):
    if one_core:
        os.sched_setaffinity(0, {0})
    call = case(which, samples, python_samples)
    call()
    best = float("inf")
    reset_peak()
    before = peak_kib()
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    results.put((best, max(0, peak_kib() - before)))


def run(which, samples, python_samples, repeat, one_core):
    return in_fork_child(measure, which, samples, python_samples, repeat, one_core)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10**6)
    parser.add_argument("--python-samples", type=int, default=10**5)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for one_core in (False, True):
        print("one core (CPU 0)" if one_core else "all cores")
        times = {}
        for which in ("driver", "loop", "model", "bound", "bound+lines"):
            seconds, kib = run(which, args.samples, args.python_samples, args.repeat, one_core)
            times[which] = seconds
            count = args.python_samples if which in ("driver", "loop") else args.samples
            print(f"  {which:12s} {seconds * 1e3:9.1f} ms  {count / seconds / 1e6:7.2f} M samples/s  "
                  f"peak +{kib / 1024:.1f} MiB")
        print(f"  Python road: plain loop / driver = {times['loop'] / times['driver']:.2f} (goal >= 0.8)")
        print(f"  native road: model / bound stepper = {times['model'] / times['bound']:.2f}, "
              f"with delay lines {times['model'] / times['bound+lines']:.2f}")


if __name__ == "__main__":
    main()
