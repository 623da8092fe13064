"""Times the Verilog-A export of time steppers:

- a stepper whose emission is a 100-pole, 4-key pole-residue model (every
  element present, every input driven: 400 complex states), exported with
  write_verilog_a, beside OpenVAF compiling the module it wrote (goal: the
  export at most 5 % of that compile);
- the same with a 10x model (1000 poles): export time and text size must
  grow at most 12x (linear in states x keys);
- expression translation of a long parametric expression (goal: at least
  1 MB/s of expression text).

Prints best of N runs and the peak memory of each case (each case in a
forked child), on all cores and pinned to one core.

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/veriloga.py
"""

import argparse
import multiprocessing
import os
import resource
import tempfile
import time

import numpy

import zelphane.extension as zx
from zelphane._verilog_a import _Signal

try:
    import openvaf_py
except ImportError:
    openvaf_py = None

KEYS = [f"P{i}@0" for i in range(4)]


def model(poles, seed=1):
    rng = numpy.random.default_rng(seed)
    p = -rng.uniform(0.1, 2, poles) + 1j * rng.uniform(-5, 5, poles)
    residues = {(a, b): list(rng.normal(size=poles + 1) + 1j * rng.normal(size=poles + 1)) for a in KEYS for b in KEYS}
    return zx.PoleResidueMatrix(list(p), residues)


class Fitted(zx.TimeStepper):
    def __init__(self, poles=100, **kwargs):
        super().__init__(poles=poles, **kwargs)
        self.keys = tuple(KEYS)
        self.matrix = model(poles)

    def _emit_verilog_a(self, builder, inputs, prefix, carrier):
        return builder.pole_residue(inputs, list(self.keys), self.matrix, [True] * len(self.keys), prefix,
                                    None if carrier is None else carrier.expression)


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def in_child(task, *args, one_core=False):
    """(result, peak resident memory in MiB) of task(*args) in a fork."""
    parent, child = multiprocessing.Pipe()
    pid = os.fork()
    if pid == 0:
        if one_core:
            os.sched_setaffinity(0, {0})
        result = task(*args)
        child.send((result, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
        os._exit(0)
    result = parent.recv()
    os.waitpid(pid, 0)
    return result


def export_case(poles, repeat):
    stepper = Fitted(poles=poles)
    stepper.setup(zx.Component("dut", technology=zx.basic_technology()), 1e-12, show_progress=False)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, f"fitted{poles}.va")
    seconds = best(lambda: stepper.write_verilog_a(path), repeat)
    return seconds, os.path.getsize(path), path


def compile_case(path, repeat):
    return best(lambda: openvaf_py.compile_va(path), repeat)


def expression_case(terms, repeat):
    parts = [f"{0.5 + i % 7} * sin(x / {i + 1}) - x^2 / {i + 3}" for i in range(terms)]
    text = " + ".join(parts)
    expression = zx.Expression("x", text)
    stepper = Fitted(poles=1)
    stepper.setup(zx.Component("dut", technology=zx.basic_technology()), 1e-12, show_progress=False)
    captured = []
    stepper._emit_verilog_a = lambda builder, inputs, prefix, carrier: (captured.append(builder), list(inputs))[1]
    stepper.write_verilog_a(os.path.join(tempfile.mkdtemp(), "e.va"))
    builder = captured[0]
    seconds = best(lambda: builder.expression(expression, [_Signal("vx")], "f"), repeat)
    return seconds, len(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    for one_core in (False, True):
        print("one core (taskset-like affinity to CPU 0)" if one_core else "all cores")
        (small, small_size, path), small_memory = in_child(export_case, 100, options.repeat, one_core=one_core)
        (large, large_size, _), large_memory = in_child(export_case, 1000, options.repeat, one_core=one_core)
        print(f"  export 100 poles x 4 keys: {small * 1e3:8.2f} ms, {small_size / 1e6:6.2f} MB text, "
              f"peak {small_memory:.0f} MiB")
        if openvaf_py is not None:
            compiled, compile_memory = in_child(compile_case, path, max(1, options.repeat // 2), one_core=one_core)
            ratio = small / compiled
            print(f"  OpenVAF compile of it:     {compiled * 1e3:8.2f} ms, peak {compile_memory:.0f} MiB; "
                  f"export / compile = {ratio * 100:.2f} % (goal <= 5 %: {'met' if ratio <= 0.05 else 'NOT met'})")
        else:
            print("  OpenVAF (openvaf-py) is not installed: compile time not measured")
        growth = large / small
        size_growth = large_size / small_size
        print(f"  export 1000 poles x 4 keys: {large * 1e3:8.2f} ms, {large_size / 1e6:6.2f} MB text, "
              f"peak {large_memory:.0f} MiB; time x{growth:.2f}, text x{size_growth:.2f} "
              f"(goal <= 12x: {'met' if growth <= 12 and size_growth <= 12 else 'NOT met'})")
        (seconds, size), memory = in_child(expression_case, 4000, options.repeat, one_core=one_core)
        rate = size / seconds / 1e6
        print(f"  expression translation: {size / 1e6:.2f} MB in {seconds * 1e3:.2f} ms = {rate:.1f} MB/s, "
              f"peak {memory:.0f} MiB (goal >= 1 MB/s: {'met' if rate >= 1 else 'NOT met'})")


if __name__ == "__main__":
    main()
