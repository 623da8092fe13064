"""Times reading a GDSII file of 10^6 single placements on a regular lattice,
ours compacting them into arrays beside ours without compaction, gdstk and
KLayout's database module, best of N runs, with the peak memory growth of each
reader while it reads.

Each reader runs in a child process of its own so that the peak memory of one
does not hide another's. Ours also reports how many references the top cell
came back with (one array when compaction finds the lattice).

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/gds_compact.py
Peers that are not installed are left out. `--repeat N` sets the number of
runs, `--count N` the number of placements (rounded to a square), `--spill`
puts our temporary files in the benchmark's folder instead of anonymous ones.
"""

import argparse
import math
import os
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

from gds_files import peak_kib, reset_peak, resident_kib
from process_memory import in_fork_child

LEAF = [(0, 0), (4, 0), (4, 1), (1, 3)]
PITCH = (7.0, 11.0)


def write_lattice_file(path, side):
    """One leaf cell placed side x side times, each placement on its own."""
    origins = [(i * PITCH[0], j * PITCH[1]) for j in range(side) for i in range(side)]
    if gdstk:
        library = gdstk.Library(unit=1e-6, precision=1e-9)
        leaf = library.new_cell("leaf")
        leaf.add(gdstk.Polygon(LEAF, 1, 0))
        top = library.new_cell("top")
        top.add(*[gdstk.Reference(leaf, origin) for origin in origins])
        library.write_gds(path)
    else:
        leaf = zx.Component("leaf").add((1, 0), zx.Polygon(LEAF))
        top = zx.Component("top").add(*[zx.Reference(leaf, origin) for origin in origins])
        zx.write_layout(path, top)


def read_ours(path, temp_dir, compact):
    cells = zx.load_layout(path, compact=compact, temp_dir=temp_dir)
    return len(cells["top"].references)


def read_gdstk(path, temp_dir, compact):
    return len(gdstk.read_gds(path).top_level()[0].references)


def read_klayout(path, temp_dir, compact):
    layout = kdb.Layout()
    layout.read(path)
    return layout.top_cell().child_instances()


READERS = {"ours compact": read_ours, "ours plain": read_ours, "gdstk": read_gdstk, "klayout": read_klayout}


def measure(name, path, temp_dir, repeat, results):
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    best = math.inf
    growth = 0
    references = None
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        references = READERS[name](path, temp_dir, name == "ours compact")
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
    results.put((best, growth, references))


def run(name, path, temp_dir, repeat):
    return in_fork_child(measure, name, path, temp_dir, repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--spill", action="store_true")
    arguments = parser.parse_args()
    side = max(2, math.isqrt(arguments.count))
    names = ["ours compact", "ours plain"] + [n for n, m in (("gdstk", gdstk), ("klayout", kdb)) if m]
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "lattice.gds")
        write_lattice_file(path, side)
        print(f"{side * side} single placements, file {os.path.getsize(path) / 2**20:.1f} MiB")
        temp_dir = directory if arguments.spill else None
        ours = None
        for name in names:
            seconds, memory, references = run(name, path, temp_dir, arguments.repeat)
            text = f"read {name:<13} {seconds:8.3f} s {memory / 1024:8.1f} MiB peak growth, {references} references"
            if ours is not None:
                text += f" | ours compact / {name}: time {ours[0] / seconds:5.2f}"
                text += f", memory {ours[1] / memory:5.2f}" if memory else ""
            else:
                ours = (seconds, memory)
            print(text)
        leftovers = [entry for entry in os.listdir(directory) if entry.startswith("zelphane_")]
        if leftovers:
            print(f"temporary files left behind: {leftovers}")


if __name__ == "__main__":
    main()
