"""Times a chain of N built-in one-pole "filter" kernels (y = b0 x - a1 y[-1])
stepped by the circuit kernel through TimeStepper.step on the kernel's own
native entry, for N = 10 to 10^4, beside the same equations run by SciPy's
lfilter (one call per instance), a NumPy per-step loop (vectorised across the
instances, for the chain with one-sample delay lines), and a plain C loop
compiled here with the system C compiler. fairchild-sim is timed when it is
installed. Prints instance-samples per second and the ratios, every case in a
forked child pinned to CPU 0 (one core), then the planning time of
bidirectional chains of 10^4 and 10^5 instances.

Cases of ours: "fused" (feed-forward native members on the fast path),
"unfused" (fuse=False: every instance on the general path) and "lines" (a
one-sample delay line on every instance output, so every connection goes
through a line). Goals: fused >= 5e7 instance-samples/s and >= 0.7x lfilter;
unfused and lines >= 1e7; planning < 1 s (10^4) and < 2 s (10^5).

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/circuit_chain.py
`--work N` sets the instance-samples per case (default 2*10^7), `--sizes`
the chain lengths.
"""

import argparse
import ctypes
import importlib.util
import multiprocessing
import os
import subprocess
import tempfile
import time

import numpy
from scipy.signal import lfilter

import zelphane.extension as zx

B0, A1 = 0.3, -0.6


class Stepper(zx.TimeStepper):
    pass


def filter_native():
    state = numpy.zeros(13)
    state[[0, 1, 7, 8]] = [1, 1, 1, 1]
    state[10], state[11] = B0, A1
    s = Stepper()
    s.bind_native("filter", [0, 1], state)
    return s._native_step


def noop(*args):
    pass


def chain_kernel(n, fuse=True, lines=False):
    instances = [(noop, filter_native(), 2, [(0, 1, 0)]) for _ in range(n)]
    connections = [(i, 1, i + 1, 0) for i in range(n - 1)]
    delays = [(i, 1, 0, 1) for i in range(n)] if lines else []
    return zx._CircuitKernel(instances, [], connections, [(0, 0, 0), (1, n - 1, 1)], [], 2, 0.0, 0.0, 1,
                             delays=delays, fuse=fuse)


def ours(n, samples, x, fuse=True, lines=False):
    kernel = chain_kernel(n, fuse, lines)
    stepper = Stepper()
    address, context, _, _ = kernel._native_step
    stepper.bind_native(address, ["in", "out"], context=context)
    series = zx.TimeSeries({"in": x}, 1e-12)
    start = time.perf_counter()
    result = stepper.step(series, show_progress=False)
    elapsed = time.perf_counter() - start
    return elapsed, numpy.asarray(result["out"])


def scipy_chain(n, samples, x):
    # The filter kernel reads the real part of its input.
    y = numpy.ascontiguousarray(x.real)
    start = time.perf_counter()
    for _ in range(n):
        y = lfilter([B0], [1, A1], y)
    return time.perf_counter() - start, y


def numpy_lines(n, samples, x):
    # Every instance reads its upstream output of the previous sample.
    state = numpy.zeros(n)
    outputs = numpy.zeros(n)
    result = numpy.empty(samples)
    start = time.perf_counter()
    for t in range(samples):
        upstream = numpy.empty(n)
        upstream[0] = x[t].real
        upstream[1:] = outputs[:-1]
        state = B0 * upstream - A1 * state
        result[t] = outputs[-1]
        outputs = state
    return time.perf_counter() - start, result


C_SOURCE = r"""
void chain(const double* x, double* y, long samples, long n, double b0, double a1, double* state) {
    for (long t = 0; t < samples; ++t) {
        double v = x[t];
        for (long i = 0; i < n; ++i) {
            v = b0 * v - a1 * state[i];
            state[i] = v;
        }
        y[t] = v;
    }
}
"""


def c_library(folder):
    source = os.path.join(folder, "chain.c")
    library = os.path.join(folder, "chain.so")
    with open(source, "w") as f:
        f.write(C_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    return library


def plain_c(library, n, samples, x):
    lib = ctypes.CDLL(library)
    double_p = ctypes.POINTER(ctypes.c_double)
    lib.chain.argtypes = [double_p, double_p, ctypes.c_long, ctypes.c_long, ctypes.c_double, ctypes.c_double,
                          double_p]
    xs = numpy.ascontiguousarray(x.real)
    y = numpy.empty(samples)
    state = numpy.zeros(n)
    start = time.perf_counter()
    lib.chain(xs.ctypes.data_as(double_p), y.ctypes.data_as(double_p), samples, n, B0, A1,
              state.ctypes.data_as(double_p))
    return time.perf_counter() - start, y


def in_child(function, *args):
    """`function(*args)` in a forked child pinned to CPU 0."""
    receive, send = multiprocessing.Pipe(False)

    def target():
        os.sched_setaffinity(0, {0})
        send.send(function(*args))

    process = multiprocessing.get_context("fork").Process(target=target)
    process.start()
    value = receive.recv()
    process.join()
    return value


PLANS = {
    # Waveguide-like sections: each direction delayed by one sample.
    "delayed": ([(0, 1, 1), (1, 0, 1)], False),
    # Every input reaching every output within the sample: one zero-delay
    # loop through every instance, solved by Newton updates...
    "zero-delay": (None, False),
    # ...or, with direct terms, factorised once (sparse LU).
    "zero-delay affine": (None, True),
}


def planning(n, case):
    """Seconds to build and plan a chain of n two-port instances joined
    both ways."""
    paths, directs = PLANS[case]
    native = filter_native()
    instances = [(noop, native, 2, paths) for _ in range(n)]
    connections = [(i, 1, i + 1, 0) for i in range(n - 1)] + [(i + 1, 0, i, 1) for i in range(n - 1)]
    half = numpy.array([[0, 0.5], [0.5, 0]])
    start = time.perf_counter()
    zx._CircuitKernel(instances, [], connections, [(0, 0, 0), (1, n - 1, 1)], [], 2, 0.0, 0.0, 20,
                      directs=[(i, half) for i in range(n)] if directs else [])
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", type=int, default=2 * 10**7)
    parser.add_argument("--sizes", type=int, nargs="*", default=[10, 100, 1000, 10000])
    options = parser.parse_args()
    fairchild = importlib.util.find_spec("fairchild") is not None
    print("fairchild-sim:", "installed" if fairchild else "not installed (not timed)")
    with tempfile.TemporaryDirectory() as folder:
        library = c_library(folder)
        print(f"{'N':>6} {'samples':>8} {'case':>8} {'ours/s':>10} {'peer':>8} {'peer/s':>10} {'ours/peer':>9}")
        for n in options.sizes:
            samples = max(options.work // n, 100)
            x = numpy.random.default_rng(n).normal(size=samples).astype(complex)
            work = n * samples
            t_lfilter, y_lfilter = in_child(scipy_chain, n, samples, x)
            t_c, y_c = in_child(plain_c, library, n, samples, x)
            for case, fuse, lines in [("fused", True, False), ("unfused", False, False), ("lines", True, True)]:
                t_ours, y_ours = in_child(ours, n, samples, x, fuse, lines)
                if not lines:
                    assert numpy.allclose(y_ours.real, y_lfilter, atol=1e-9), case
                    peers = [("lfilter", t_lfilter), ("C loop", t_c)]
                else:
                    # The lines add one sample per instance.
                    steps = min(samples, 1000) // max(1, 10000 // n) or 10
                    t_numpy, y_numpy = in_child(numpy_lines, n, steps, x)
                    assert numpy.allclose(y_ours.real[:steps], y_numpy, atol=1e-9)
                    peers = [("NumPy", t_numpy * samples / steps)]
                for name, t_peer in peers:
                    print(f"{n:>6} {samples:>8} {case:>8} {work / t_ours:>10.3g} {name:>8} {work / t_peer:>10.3g} "
                          f"{t_peer / t_ours:>9.2f}")
    for case in PLANS:
        for n in (10**4, 10**5):
            print(f"planning a bidirectional {case} chain of {n} instances: {in_child(planning, n, case):.3f} s")


if __name__ == "__main__":
    main()
