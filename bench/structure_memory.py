"""Bytes each loaded polygon, path and reference costs, ours beside gdstk
and KLayout's database module: a GDSII file of N quadrilaterals, one of N
two-point paths and an OASIS file of N single references to a one-polygon
cell (written by gdstk, by KLayout when gdstk is missing) are read in a
process of their own per library, and the resident memory the loaded layout
keeps (after the load, less before it) and the peak growth during the load
are divided by N. A two-point path's outline has as many vertices as the
quadrilateral, so the two rows compare like with like.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/structure_memory.py
`--count N` sets N (10^6 by default).
"""

import argparse
import gc
import math
import multiprocessing
import os
import random
import tempfile
import warnings

import zelphane.extension as zx
from process_memory import in_fork_child, peak_kib, reset_peak, resident_kib

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

QUAD = [(0, 0), (4, 0), (4, 1), (1, 3)]


def places(count, seed=1):
    rng = random.Random(seed)
    return [(round(rng.uniform(-1e4, 1e4), 3), round(rng.uniform(-1e4, 1e4), 3)) for _ in range(count)]


def write_file(case, count, path):
    spots = places(count)
    if gdstk:
        library = gdstk.Library(unit=1e-6, precision=1e-9)
        if case == "references":
            leaf = library.new_cell("leaf")
            leaf.add(gdstk.Polygon(QUAD, 1, 0))
            top = library.new_cell("top")
            top.add(*[gdstk.Reference(leaf, spot, k % 4 * math.pi / 2) for k, spot in enumerate(spots)])
            library.write_oas(path)
            return
        top = library.new_cell("top")
        if case == "polygons":
            top.add(*[gdstk.Polygon([(x + px, y + py) for px, py in QUAD], 1, 0) for x, y in spots])
        else:
            top.add(*[gdstk.FlexPath([(x, y), (x + 5, y + 2)], 0.5, layer=1, datatype=0, simple_path=True)
                      for x, y in spots])
        library.write_gds(path)
        return
    layout = kdb.Layout()
    layout.dbu = 0.001
    if case == "references":
        leaf = layout.create_cell("leaf")
        leaf.shapes(layout.layer(1, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in QUAD]))
        top = layout.create_cell("top")
        for k, (x, y) in enumerate(spots):
            top.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DTrans(k % 4, False, x, y)))
        layout.write(path)
        return
    shapes = layout.create_cell("top").shapes(layout.layer(1, 0))
    for x, y in spots:
        if case == "polygons":
            shapes.insert(kdb.DPolygon([kdb.DPoint(x + px, y + py) for px, py in QUAD]))
        else:
            shapes.insert(kdb.DPath([kdb.DPoint(x, y), kdb.DPoint(x + 5, y + 2)], 0.5))
    layout.write(path)


def read(library, path):
    if library == "ours":
        return zx.load_layout(path, compact=False)
    if library == "gdstk":
        return gdstk.read_oas(path) if path.endswith(".oas") else gdstk.read_gds(path)
    layout = kdb.Layout()
    layout.read(path)
    return layout


def measure(library, path, results):
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    gc.collect()
    before = resident_kib()
    reset_peak()
    loaded = read(library, path)
    gc.collect()
    kept = resident_kib() - before
    peak = peak_kib() - before
    results.put((kept, peak))
    del loaded


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=10**6)
    options = parser.parse_args()
    count = options.count
    libraries = ["ours"] + [name for name, module in (("gdstk", gdstk), ("klayout", kdb)) if module]
    with tempfile.TemporaryDirectory() as directory:
        figures = {}
        for case in ("polygons", "paths", "references"):
            path = os.path.join(directory, f"{case}.oas" if case == "references" else f"{case}.gds")
            context = multiprocessing.get_context("fork")
            writer = context.Process(target=write_file, args=(case, count, path))
            writer.start()
            writer.join()
            for library in libraries:
                kept, peak = in_fork_child(measure, library, path)
                figures[case, library] = kept * 1024 / count
                print(f"{case:<9} {library:<8} kept {kept * 1024 / count:7.1f} B each,"
                      f" peak growth {peak * 1024 / count:7.1f} B each", flush=True)
        for library in libraries:
            ratio = figures["paths", library] / figures["polygons", library]
            print(f"{library:<8} path / polygon {ratio:5.2f}", flush=True)
        for case in ("polygons", "paths", "references"):
            for peer in libraries[1:]:
                print(f"{case:<9} ours / {peer} {figures[case, 'ours'] / figures[case, peer]:5.2f}", flush=True)


if __name__ == "__main__":
    main()
