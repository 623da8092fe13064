"""Times a layout file whose library context holds many numbers: an OASIS
file of one small cell whose "KLAYOUT_CONTEXT" property holds 160,000
distinct reals (about 1.4 MB), written once by us. Prints, best of N runs,
our load (with the library properties) and our write of the loaded tops back
to OASIS beside KLayout's database module reading the same file and writing
its layout back, the ratios ours / KLayout and the peak memory growth; then,
ours alone, the write of a component whose context numbers are set from
Python and the GDSII writer's refusal of them (a GDSII context holds strings
only). KLayout drops context values that are no strings, so its write-back
writes less than ours.

Each case runs in a forked child so that one library's peak memory does not
hide the other's, and once more pinned to CPU 0 for the one-core column (as
taskset -c 0).

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/layout_context.py
`--repeat N` sets the number of runs, `--count N` the number of reals.
"""

import argparse
import math
import os
import random
import tempfile
import time
import warnings

import zelphane.extension as zx

from gds_files import row, run_both, run_child
from process_memory import peak_kib, reset_peak, resident_kib

try:
    import klayout.db as kdb
except ImportError:
    kdb = None


def context_component(count):
    rng = random.Random(1)
    top = zx.Component("TOP")
    top.add((1, 0), zx.Rectangle((0, 0), (10, 10)))
    top.properties["KLAYOUT_LIBRARY_CONTEXT"] = [[rng.uniform(-1e6, 1e6) for _ in range(count)]]
    return top


def write_file(count, path, results):
    zx.write_layout(path, context_component(count))
    results.put(None)


def ours_load(path, directory):
    return lambda: zx.load_layout(path, library_properties=True)


def ours_write_back(path, directory):
    cells, _ = zx.load_layout(path, library_properties=True)
    tops = zx.find_top_level(*cells.values())
    target = os.path.join(directory, "ours-back.oas")
    return lambda: zx.write_layout(target, *tops)


def klayout_read(path, directory):
    def read():
        layout = kdb.Layout()
        layout.read(path)
        return layout
    return read


def klayout_write_back(path, directory):
    layout = kdb.Layout()
    layout.read(path)
    target = os.path.join(directory, "klayout-back.oas")
    return lambda: layout.write(target)


def ours_set_and_write(count, directory):
    top = context_component(count)
    target = os.path.join(directory, "set.oas")
    return lambda: zx.write_layout(target, top)


def ours_gdsii_refusal(count, directory):
    top = context_component(count)
    target = os.path.join(directory, "refused.gds")

    def refuse():
        try:
            zx.write_layout(target, top)
        except RuntimeError:
            return
        raise AssertionError("the GDSII writer took numbers in a library context")
    return refuse


def measure(build, argument, directory, repeat, results):
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    run = build(argument, directory)
    best = math.inf
    growth = 0
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        kept = run()
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
        del kept
    results.put((best, growth, 0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--count", type=int, default=160_000)
    arguments = parser.parse_args()
    warnings.simplefilter("ignore", RuntimeWarning)
    zx.config.default_technology = zx.basic_technology()
    count, repeat = arguments.count, arguments.repeat
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "context.oas")
        run_child(write_file, count, path)
        print(f"file of {count} reals in its library context: {os.path.getsize(path) / 2**20:.2f} MiB")
        cases = [("load", ours_load, klayout_read), ("write back", ours_write_back, klayout_write_back)]
        for name, ours, peer in cases:
            peers = [("klayout", run_both(measure, peer, path, directory, repeat))] if kdb else []
            row(f"{name} {count} reals", run_both(measure, ours, path, directory, repeat), peers)
        row(f"set and write {count} reals", run_both(measure, ours_set_and_write, count, directory, repeat), [])
        row(f"GDSII refuses {count} reals", run_both(measure, ours_gdsii_refusal, count, directory, repeat), [])


if __name__ == "__main__":
    main()
