"""Times GDSII writing and reading beside gdstk and KLayout's database module
on the same data, best of N runs, and prints ours, each peer, the ratio
ours / peer and the peak memory growth of each library while it writes or
reads:

- one cell of 10^6 polygons (quadrilaterals at random places) on one layer;
- the same polygons spread over five layers in random order, as a user adds
  shapes (each library keeps a layer's shapes apart from the others in
  memory only when it copies them);
- one cell of 10^6 single references to a leaf cell (random origins and
  quarter turns);
- the same references spread over 20 leaf cells in random order.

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


LAYERS = 5
LEAVES = 20
CASES = ("polygons", "mixed layers", "references", "references to 20 cells")


def places(case, count):
    """Polygon places (x, y, layer) or reference places (origin, rotation,
    leaf); the layer or leaf in random order, as shapes are added."""
    rng = random.Random(3)
    if case in ("polygons", "mixed layers"):
        layers = LAYERS if case == "mixed layers" else 1
        return [(x, y, rng.randint(1, layers)) for x, y in polygon_places(count)]
    leaves = LEAVES if case == "references to 20 cells" else 1
    return [(origin, rotation, rng.randrange(leaves)) for origin, rotation in reference_places(count)]


def leaf_shape(n):
    """Leaf n's polygon: the leaf outline, stretched so that leaves differ."""
    return [(x * (1 + n / 10), y) for x, y in LEAF]


def moved(x, y):
    return [(x + px, y + py) for px, py in LEAF]


# --- Building the data, per library: returns a function that writes it.


def ours_polygons(places):
    top = zx.Component("top")
    for x, y, layer in places:
        top.add((layer, 0), zx.Polygon(moved(x, y)))
    return lambda path: zx.write_layout(path, top)


def ours_references(places):
    leaves = [zx.Component(f"leaf{n}").add((1, 0), zx.Polygon(leaf_shape(n))) for n in range(LEAVES)]
    top = zx.Component("top").add(*[zx.Reference(leaves[n], origin, rotation) for origin, rotation, n in places])
    return lambda path: zx.write_layout(path, top)


def gdstk_polygons(places):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    top = library.new_cell("top")
    for x, y, layer in places:
        top.add(gdstk.Polygon(moved(x, y), layer, 0))
    return library.write_gds


def gdstk_leaves(library):
    leaves = [library.new_cell(f"leaf{n}") for n in range(LEAVES)]
    for n, leaf in enumerate(leaves):
        leaf.add(gdstk.Polygon(leaf_shape(n), 1, 0))
    return leaves


def gdstk_references(places):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaves = gdstk_leaves(library)
    top = library.new_cell("top")
    top.add(*[gdstk.Reference(leaves[n], origin, math.radians(rotation)) for origin, rotation, n in places])
    return library.write_gds


def klayout_layout():
    layout = kdb.Layout()
    layout.dbu = 0.001
    return layout, layout.create_cell("top")


def klayout_shapes(layout, top, places):
    shapes = {layer: top.shapes(layout.layer(layer, 0)) for layer in sorted({p[2] for p in places})}
    for x, y, layer in places:
        shapes[layer].insert(kdb.DPolygon([kdb.DPoint(*p) for p in moved(x, y)]))


def klayout_polygons(places):
    layout, top = klayout_layout()
    klayout_shapes(layout, top, places)
    return lambda path: layout.write(path)


def klayout_instances(layout, top, places):
    leaves = [layout.create_cell(f"leaf{n}") for n in range(LEAVES)]
    for n, leaf in enumerate(leaves):
        leaf.shapes(layout.layer(1, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in leaf_shape(n)]))
    for (x, y), rotation, n in places:
        top.insert(kdb.DCellInstArray(leaves[n].cell_index(), kdb.DTrans(rotation // 90, False, x, y)))


def klayout_references(places):
    layout, top = klayout_layout()
    klayout_instances(layout, top, places)
    return lambda path: layout.write(path)


BUILDERS = {
    **{(case, "ours"): ours_polygons for case in CASES[:2]},
    **{(case, "gdstk"): gdstk_polygons for case in CASES[:2]},
    **{(case, "klayout"): klayout_polygons for case in CASES[:2]},
    **{(case, "ours"): ours_references for case in CASES[2:]},
    **{(case, "gdstk"): gdstk_references for case in CASES[2:]},
    **{(case, "klayout"): klayout_references for case in CASES[2:]},
}


# --- Measuring in a child process


def measure(case, library, count, repeat, directory, results):
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    write = BUILDERS[(case, library)](places(case, count))
    path = os.path.join(directory, f"{case.replace(' ', '-')}-{library}.gds")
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
        for case in CASES:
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
    found = sum(map(len, top.structures.values())) if case in CASES[:2] else len(top.references)
    assert found == count, (case, found, count)


def write_read_file(case, library, count, path, results):
    BUILDERS[(case, library)](places(case, count))(path)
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
        for case in CASES:
            path = os.path.join(directory, f"read-{case.replace(' ', '-')}.gds")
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
