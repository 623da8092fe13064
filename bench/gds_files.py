"""Times GDSII writing and reading beside gdstk and KLayout's database module
on the same data, best of N runs, and prints ours, each peer, the ratio
ours / peer and the peak memory growth of each library while it writes or
reads:

- one cell of 10^6 polygons (quadrilaterals at random places);
- one cell of 10^6 single references to a leaf cell (random origins and
  quarter turns).

Writing: every library builds its own copy of the data first (not timed).
Reading: the files are written once by gdstk (by KLayout when gdstk is
missing) and every library reads the same file; ours reads without
compaction. Each case runs in a child process of its own so that the peak
memory of one library does not hide another's, and once more in a child
pinned to CPU 0 for the one-core column.

Then the rows of the designs of bench/layout_designs.py (the hierarchical
design, a few hundred cells and arrays written by gdstk, read and written;
the routed photonic design and the cell of 20,000 polygons of 600 vertices,
read), each library in a process of its own, with the peak memory of that
process, its growth over the set-up, and the same on one core (taskset -c
0); reads run once per process.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/gds_files.py
Peers that are not installed are left out. `--repeat N` sets the number of
runs, `--count N` the number of polygons and references, `--only read`,
`--only write` or `--only designs` one part.
"""

import argparse
import math
import os
import random
import tempfile
import time
import warnings

import zelphane.extension as zx

import layout_designs
from process_memory import in_fork_child, peak_kib, reset_peak, resident_kib

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

LEAF = [(0, 0), (4, 0), (4, 1), (1, 3)]


def polygon_places(count, seed=1):
    rng = random.Random(seed)
    return [(rng.uniform(-1e4, 1e4), rng.uniform(-1e4, 1e4)) for _ in range(count)]


def reference_places(count, seed=2):
    rng = random.Random(seed)
    return [((rng.uniform(-1e4, 1e4), rng.uniform(-1e4, 1e4)), 90 * rng.randint(0, 3)) for _ in range(count)]


def moved(x, y):
    return [(x + px, y + py) for px, py in LEAF]


# --- Building the data, per library: returns a function that writes it.


def ours_polygons(places):
    top = zx.Component("top").add((1, 0), *[zx.Polygon(moved(x, y)) for x, y in places])
    return lambda path: zx.write_layout(path, top)


def ours_references(places):
    leaf = zx.Component("leaf").add((1, 0), zx.Polygon(LEAF))
    top = zx.Component("top").add(*[zx.Reference(leaf, origin, rotation) for origin, rotation in places])
    return lambda path: zx.write_layout(path, top)


def gdstk_polygons(places):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    top = library.new_cell("top")
    top.add(*[gdstk.Polygon(moved(x, y), 1, 0) for x, y in places])
    return library.write_gds


def gdstk_references(places):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = library.new_cell("leaf")
    leaf.add(gdstk.Polygon(LEAF, 1, 0))
    top = library.new_cell("top")
    top.add(*[gdstk.Reference(leaf, origin, math.radians(rotation)) for origin, rotation in places])
    return library.write_gds


def klayout_layout():
    layout = kdb.Layout()
    layout.dbu = 0.001
    return layout, layout.create_cell("top")


def klayout_polygons(places):
    layout, top = klayout_layout()
    shapes = top.shapes(layout.layer(1, 0))
    for x, y in places:
        shapes.insert(kdb.DPolygon([kdb.DPoint(*p) for p in moved(x, y)]))
    return lambda path: layout.write(path)


def klayout_references(places):
    layout, top = klayout_layout()
    leaf = layout.create_cell("leaf")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in LEAF]))
    index = leaf.cell_index()
    for (x, y), rotation in places:
        top.insert(kdb.DCellInstArray(index, kdb.DTrans(rotation // 90, False, x, y)))
    return lambda path: layout.write(path)


BUILDERS = {
    ("polygons", "ours"): ours_polygons,
    ("polygons", "gdstk"): gdstk_polygons,
    ("polygons", "klayout"): klayout_polygons,
    ("references", "ours"): ours_references,
    ("references", "gdstk"): gdstk_references,
    ("references", "klayout"): klayout_references,
}


# --- Measuring in a child process


def measure(case, library, count, repeat, directory, results):
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    places = polygon_places(count) if case == "polygons" else reference_places(count)
    write = BUILDERS[(case, library)](places)
    del places
    path = os.path.join(directory, f"{case}-{library}.gds")
    best = math.inf
    growth = 0
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        write(path)
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
    results.put((best, growth, os.path.getsize(path)))


def pinned(target, one_core, *args):
    # As taskset -c 0 would: the child and its threads on CPU 0 only.
    if one_core:
        os.sched_setaffinity(0, {0})
    target(*args)


def run_child(target, *args, one_core=False):
    """Runs `target(*args, results)` in a forked child (on CPU 0 only when
    asked) and returns what it put."""
    return in_fork_child(pinned, target, one_core, *args)


def run_both(target, *args):
    """What `target` put (seconds, memory, size), with the seconds of a second
    child on one core after them."""
    return (*run_child(target, *args), run_child(target, *args, one_core=True)[0])


def run_case(case, library, count, repeat, directory):
    return run_both(measure, case, library, count, repeat, directory)


def row(case, ours, peers):
    """Ours and each peer: seconds, peak memory growth and file size, and the
    seconds on one core, with the ratios ours / peer."""
    time_ours, memory_ours, size_ours, one_ours = ours
    text = f"{case:<28} ours {time_ours:8.3f} s (1 core {one_ours:8.3f} s) {memory_ours / 1024:8.1f} MiB" \
           f" {size_ours / 2**20:7.1f} MiB file"
    for name, (seconds, memory, _, one) in peers:
        ratio = memory_ours / memory if memory else math.inf
        text += f" | {name} {seconds:8.3f} s, ratio {time_ours / seconds:5.2f}, 1 core {one:8.3f} s," \
                f" ratio {one_ours / one:5.2f}, {memory / 1024:8.1f} MiB (ratio {ratio:5.2f})"
    print(text, flush=True)


def write_cases(count, repeat):
    """The write half: each case for ours and for every installed peer."""
    peers = [name for name, module in (("gdstk", gdstk), ("klayout", kdb)) if module]
    with tempfile.TemporaryDirectory() as directory:
        for case in ("polygons", "references"):
            ours = run_case(case, "ours", count, repeat, directory)
            row(f"write {count} {case}", ours,
                [(name, run_case(case, name, count, repeat, directory)) for name in peers])


# --- The read half


def read_ours(path):
    return zx.load_layout(path, compact=False)


def read_klayout(path):
    layout = kdb.Layout()
    layout.read(path)
    return layout


READERS = {"ours": read_ours, "gdstk": lambda path: gdstk.read_gds(path), "klayout": read_klayout}


def check_read(case, count, cells):
    """What we read holds every polygon or reference of the file."""
    top = cells["top"]
    found = len(top.structures[(1, 0)]) if case == "polygons" else len(top.references)
    assert found == count, (case, found, count)


def write_read_file(case, library, count, path, results):
    places = polygon_places(count) if case == "polygons" else reference_places(count)
    BUILDERS[(case, library)](places)(path)
    results.put(None)


def measure_read(case, library, count, path, repeat, results):
    warnings.simplefilter("ignore", RuntimeWarning)
    read = READERS[library]
    best = math.inf
    growth = 0
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        result = read(path)
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
        if library == "ours":
            check_read(case, count, result)
        del result
    results.put((best, growth, os.path.getsize(path)))


def read_cases(count, repeat):
    """The read half: one file per case, read by ours and every installed peer."""
    peers = [name for name, module in (("gdstk", gdstk), ("klayout", kdb)) if module]
    if not peers:
        print("read cases need gdstk or KLayout's module to write their files")
        return
    with tempfile.TemporaryDirectory() as directory:
        for case in ("polygons", "references"):
            path = os.path.join(directory, f"read-{case}.gds")
            # Written by a child: heap the parent freed would be reused by the
            # readers' children without showing in their resident size.
            run_child(write_read_file, case, peers[0], count, path)
            ours = run_both(measure_read, case, "ours", count, path, repeat)
            row(f"read {count} {case}", ours,
                [(name, run_both(measure_read, case, name, count, path, repeat)) for name in peers])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--only", choices=["read", "write", "designs"])
    arguments = parser.parse_args()
    # The default technology is built here, once, and not inside a timing.
    warnings.simplefilter("ignore", RuntimeWarning)
    zx.config.default_technology = zx.basic_technology()
    if arguments.only in (None, "write"):
        write_cases(arguments.count, arguments.repeat)
    if arguments.only in (None, "read"):
        read_cases(arguments.count, arguments.repeat)
    if arguments.only in (None, "designs"):
        with tempfile.TemporaryDirectory() as directory:
            layout_designs.design_rows(directory, arguments.repeat, cases=["GDSII"])


if __name__ == "__main__":
    main()
