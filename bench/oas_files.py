"""Times OASIS writing and reading beside gdstk and KLayout's database module
on the same data, best of N runs, and prints ours, each peer, the ratio
ours / peer and the peak memory growth of each library while it works:

- write one cell of 10^6 polygons (quadrilaterals at random places) at
  compression level 1 (one CBLOCK per cell for us; gdstk's zlib level 1;
  KLayout with CBLOCKs and without its shape compaction, which we do not do);
  on one layer, and spread over five layers in random order as a user adds
  them;
- the mixed layers again with every library's default settings (ours:
  level 9; gdstk: level 6; KLayout: its defaults);
- write one cell of 10^6 single references to a leaf cell (random origins and
  quarter turns), and to 20 leaf cells in random order, at level 1;
- read back the file each library wrote in every case (ours without
  compaction);
- the hierarchical design of bench/layout_designs.py read and written, and
  the repetition-heavy OASIS file read (by default and without compaction),
  each library in a process of its own, with the peak memory of that
  process and its growth over the set-up.

Every library builds its own copy of the data first (not timed); each case
runs in a child process of its own so that the peak memory of one library
does not hide another's, and once more pinned to CPU 0 for the one-core
column (as taskset -c 0).

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/oas_files.py
Peers that are not installed are left out. `--repeat N` sets the number of
runs, `--count N` the number of polygons and references, `--only files` or
`--only designs` one part.
"""

import argparse
import math
import multiprocessing
import os
import tempfile
import time
import warnings

import zelphane.extension as zx

# Layouts and memory probes shared with the GDSII benchmark beside this file.
from gds_files import (CASES, LEAVES, gdstk_leaves, klayout_instances, klayout_layout, klayout_shapes, leaf_shape,
                       moved, peak_kib, places, reset_peak, resident_kib, row, run_both)

import layout_designs

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

LEVEL = 1


# --- Building the data, per library: returns a function that writes it.


# Levels: LEVEL, or None for each library's default settings.


def ours_polygons(places, level):
    top = zx.Component("top")
    for x, y, layer in places:
        top.add((layer, 0), zx.Polygon(moved(x, y)))
    if level is None:
        return lambda path: zx.write_layout(path, top)
    return lambda path: zx.write_layout(path, top, compression_level=level)


def ours_references(places, level):
    leaves = [zx.Component(f"leaf{n}").add((1, 0), zx.Polygon(leaf_shape(n))) for n in range(LEAVES)]
    top = zx.Component("top").add(*[zx.Reference(leaves[n], origin, rotation) for origin, rotation, n in places])
    if level is None:
        return lambda path: zx.write_layout(path, top)
    return lambda path: zx.write_layout(path, top, compression_level=level)


def gdstk_writer(library, level):
    if level is None:
        return library.write_oas
    return lambda path: library.write_oas(path, compression_level=level)


def gdstk_polygons(places, level):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    top = library.new_cell("top")
    for x, y, layer in places:
        top.add(gdstk.Polygon(moved(x, y), layer, 0))
    return gdstk_writer(library, level)


def gdstk_references(places, level):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaves = gdstk_leaves(library)
    top = library.new_cell("top")
    top.add(*[gdstk.Reference(leaves[n], origin, math.radians(rotation)) for origin, rotation, n in places])
    return gdstk_writer(library, level)


def klayout_writer(layout, level):
    options = kdb.SaveLayoutOptions()
    options.format = "OASIS"
    if level is not None:
        options.oasis_write_cblocks = True
        options.oasis_compression_level = 0
    return lambda path: layout.write(path, options)


def klayout_polygons(places, level):
    layout, top = klayout_layout()
    klayout_shapes(layout, top, places)
    return klayout_writer(layout, level)


def klayout_references(places, level):
    layout, top = klayout_layout()
    klayout_instances(layout, top, places)
    return klayout_writer(layout, level)


BUILDERS = {
    **{(case, "ours"): ours_polygons for case in CASES[:2]},
    **{(case, "gdstk"): gdstk_polygons for case in CASES[:2]},
    **{(case, "klayout"): klayout_polygons for case in CASES[:2]},
    **{(case, "ours"): ours_references for case in CASES[2:]},
    **{(case, "gdstk"): gdstk_references for case in CASES[2:]},
    **{(case, "klayout"): klayout_references for case in CASES[2:]},
}


def ours_read(path):
    return zx.load_layout(path, compact=False)


def gdstk_read(path):
    return gdstk.read_oas(path)


def klayout_read(path):
    layout = kdb.Layout()
    layout.read(path)
    return layout


READERS = {"ours": ours_read, "gdstk": gdstk_read, "klayout": klayout_read}


# --- Measuring in a child process


def timed(action, repeat):
    best, growth = math.inf, 0
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
        del result
    return best, growth


def measure_write(case, library, count, repeat, path, level, results):
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    write = BUILDERS[(case, library)](places(case, count), level)
    best, growth = timed(lambda: write(path), repeat)
    results.put((best, growth, os.path.getsize(path)))


def measure_read(library, repeat, path, results):
    warnings.simplefilter("ignore", RuntimeWarning)
    read = READERS[library]
    best, growth = timed(lambda: read(path), repeat)
    results.put((best, growth, os.path.getsize(path)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--only", choices=["files", "designs"])
    arguments = parser.parse_args()
    count, repeat = arguments.count, arguments.repeat
    peers = [name for name, module in (("gdstk", gdstk), ("klayout", kdb)) if module]
    with tempfile.TemporaryDirectory() as directory:
        def file(case, library):
            return os.path.join(directory, f"{case.replace(' ', '-')}-{library}.oas")

        if arguments.only in (None, "files"):
            for case in CASES:
                ours = run_both(measure_write, case, "ours", count, repeat, file(case, "ours"), LEVEL)
                row(f"write {count} {case}", ours,
                    [(name, run_both(measure_write, case, name, count, repeat, file(case, name), LEVEL))
                     for name in peers])
            default = os.path.join(directory, "default-{}.oas")
            ours = run_both(measure_write, "mixed layers", "ours", count, repeat, default.format("ours"), None)
            row(f"write {count} mixed layers, defaults", ours,
                [(name, run_both(measure_write, "mixed layers", name, count, repeat, default.format(name), None))
                 for name in peers])
            # Each library reads its own file and ours.
            for case in CASES:
                for source in ["ours", *peers]:
                    path = file(case, source)
                    ours = run_both(measure_read, "ours", repeat, path)
                    row(f"read {count} {case} ({source})", ours,
                        [(name, run_both(measure_read, name, repeat, path)) for name in peers])
        if arguments.only in (None, "designs"):
            layout_designs.design_rows(directory, repeat, cases=["OASIS"])


if __name__ == "__main__":
    main()
