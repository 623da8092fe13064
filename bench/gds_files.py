"""Times reading GDSII files beside gdstk and KLayout's database module on
the same files, best of N runs, and prints ours, each peer and the ratio
ours / peer, with the peak memory each reader adds to a fresh process:

- a file of 10^6 polygons (4 to 8 vertices, one cell, three layers);
- a file of 10^6 single references to one leaf cell (quarter turns).

The files are written once by gdstk (or KLayout when gdstk is missing) into
a temporary folder. Memory is measured in a child process per reader: the
growth of its peak resident size over what it held before the read (Linux).

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/gds_files.py
Peers that are not installed are left out. `--repeat N` sets the number of
runs, `--count N` the number of polygons and references.
"""

import argparse
import math
import os
import random
import subprocess
import sys
import tempfile
import time
import warnings

import zelphane.extension as zx

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


# --- The files


def random_polygons(count, seed=1):
    """Star-shaped polygons of 4 to 8 vertices on the nanometre grid."""
    rng = random.Random(seed)
    for _ in range(count):
        cx, cy = rng.uniform(-1e4, 1e4), rng.uniform(-1e4, 1e4)
        angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(rng.randint(4, 8)))
        yield [(round(cx + r * math.cos(t), 3), round(cy + r * math.sin(t), 3))
               for t, r in ((t, rng.uniform(1, 5)) for t in angles)], (rng.randint(1, 3), 0)


def random_placements(count, seed=2):
    rng = random.Random(seed)
    for _ in range(count):
        yield (round(rng.uniform(-1e4, 1e4), 3), round(rng.uniform(-1e4, 1e4), 3)), 90 * rng.randint(0, 3)


LEAF = [(0, 0), (4, 0), (4, 1), (1, 3)]


def write_polygon_file(path, count):
    if gdstk:
        library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
        top = library.new_cell("TOP")
        top.add(*[gdstk.Polygon(points, *layer) for points, layer in random_polygons(count)])
        library.write_gds(path)
    else:
        layout = kdb.Layout()
        layout.dbu = 0.001
        top = layout.create_cell("TOP")
        for points, layer in random_polygons(count):
            top.shapes(layout.layer(*layer)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in points]))
        layout.write(path)


def write_reference_file(path, count):
    if gdstk:
        library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
        leaf = library.new_cell("LEAF")
        leaf.add(gdstk.Polygon(LEAF, 1, 0))
        top = library.new_cell("TOP")
        top.add(*[gdstk.Reference(leaf, origin, math.radians(rotation))
                  for origin, rotation in random_placements(count)])
        library.write_gds(path)
    else:
        layout = kdb.Layout()
        layout.dbu = 0.001
        leaf = layout.create_cell("LEAF")
        leaf.shapes(layout.layer(1, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in LEAF]))
        top = layout.create_cell("TOP")
        for (x, y), rotation in random_placements(count):
            top.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DTrans(rotation // 90, False, x, y)))
        layout.write(path)


# --- The readers, each returning what it read so that nothing is freed early


def read_ours(path):
    return zx.load_layout(path, compact=False)


def read_gdstk(path):
    return gdstk.read_gds(path)


def read_klayout(path):
    layout = kdb.Layout()
    layout.read(path)
    return layout


READERS = {"ours": read_ours, "gdstk": read_gdstk, "klayout": read_klayout}


def available_peers():
    return [name for name, module in (("gdstk", gdstk), ("klayout", kdb)) if module]


def peak_growth(reader, path):
    """Peak resident growth (MiB) of a fresh process reading `path`."""
    output = subprocess.run([sys.executable, __file__, "--measure", reader, path], check=True,
                            capture_output=True, text=True).stdout
    return float(output.split()[-1])


def memory_kib(field):
    """VmRSS (resident now) or VmHWM (peak resident) of this process, KiB."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def measure(reader, path):
    """Child side of peak_growth: prints the growth in MiB."""
    warnings.simplefilter("ignore", RuntimeWarning)
    zx.config.default_technology = zx.basic_technology()
    before = memory_kib("VmRSS")
    # Resets the peak to what is resident now, so that the imports' own peak
    # does not hide the reader's.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    result = READERS[reader](path)
    growth = memory_kib("VmHWM") - before
    del result
    print(growth / 1024)


def read_row(case, path, repeat):
    ours = best_of(repeat, lambda: read_ours(path))
    text = f"{case:<30} ours {ours:8.3f} s, {peak_growth('ours', path):7.1f} MiB"
    for name in available_peers():
        theirs = best_of(repeat, lambda: READERS[name](path))
        text += (f" | {name} {theirs:8.3f} s, {peak_growth(name, path):7.1f} MiB,"
                 f" ratio {ours / theirs:6.2f}")
    print(text)


def check_counts(polygon_path, reference_path, count):
    cells = read_ours(polygon_path)
    assert sum(len(s) for s in cells["TOP"].structures.values()) == count
    cells = read_ours(reference_path)
    assert len(cells["TOP"].references) == count


def read_benchmarks(folder, count, repeat):
    polygon_path = os.path.join(folder, "polygons.gds")
    reference_path = os.path.join(folder, "references.gds")
    write_polygon_file(polygon_path, count)
    write_reference_file(reference_path, count)
    check_counts(polygon_path, reference_path, count)
    read_row(f"read {count:.0e} polygons", polygon_path, repeat)
    read_row(f"read {count:.0e} references", reference_path, repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--measure", nargs=2, metavar=("READER", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(*args.measure)
        return
    if not (gdstk or kdb):
        sys.exit("gdstk or KLayout's module is needed to write the files")
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    zx.config.default_technology = zx.basic_technology()
    with tempfile.TemporaryDirectory() as folder:
        read_benchmarks(folder, args.count, args.repeat)


if __name__ == "__main__":
    main()
