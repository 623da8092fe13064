"""Times the direct field of a heavy flat top cell: a GDSII file of N small
rectangles (10^6 by default) on 4 layers is opened as a viewport scene
without the sidecar cache twice, once with the rectangles in the top cell
(the scene builds its field) and once with them in a cell the top cell
places (no field); the difference is the field's cost. Beside it NumPy
builds the same field from the rectangles' bounds (a difference array with
np.add.at and two cumulative sums over the same grid). Best of `--repeat`
runs, each in a child process of its own for its peak memory growth; then
the same on one core (taskset -c 0).

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/viewport_direct_field.py [--count N] [--repeat R]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

CHILD = r"""
import resource, sys, time
kind, path, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "numpy":
    import numpy as np
    data = np.load(path)
    bounds, layers, shape = data["bounds"], data["layers"], data["shape"]
    width, height = int(shape[0]), int(shape[1])
    def cells(lo, hi, low, high, n):
        span = high - low
        first = np.minimum(((lo - low) * n) // span, n - 1)
        end = np.minimum(-((-(hi - low) * n) // span), n)
        end = np.where((lo < hi) & (first >= end), first + 1, end)
        return first, end
    def run():
        x0, y0 = bounds[:, 0].min(), bounds[:, 1].min()
        x1, y1 = bounds[:, 2].max(), bounds[:, 3].max()
        c0, c1 = cells(bounds[:, 0], bounds[:, 2], x0, x1, width)
        r0, r1 = cells(bounds[:, 1], bounds[:, 3], y0, y1, height)
        planes = np.unique(layers)
        plane = np.searchsorted(planes, layers)
        diff = np.zeros((len(planes), height + 1, width + 1), np.int64)
        np.add.at(diff, (plane, r0, c0), 1)
        np.add.at(diff, (plane, r0, c1), -1)
        np.add.at(diff, (plane, r1, c0), -1)
        np.add.at(diff, (plane, r1, c1), 1)
        return diff.cumsum(axis=1).cumsum(axis=2)[:, :height, :width].astype(np.float32)
else:
    import warnings
    import zelphane.extension as zx
    warnings.simplefilter("ignore")
    zx.config.default_technology = zx.basic_technology()
    run = lambda: zx._ViewportScene.open(path, cache_dir="")
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()
before_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = resident()
best = float("inf")
held = 0
extra = ""
for _ in range(repeat):
    start = time.perf_counter()
    result = run()
    best = min(best, time.perf_counter() - start)
    held = max(held, resident() - before)
    if kind != "numpy":
        m = result.metadata()
        extra = f"{m['direct_field_width']} {m['direct_field_height']} {m['direct_field_plane_count']}"
    del result
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before_peak
print(best, max(peak, held) / 2**20, extra)
"""


def run_child(kind, path, repeat, one_core):
    command = [sys.executable, "-c", CHILD, kind, path, str(repeat)]
    if one_core:
        command = ["taskset", "-c", "0", *command]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), out[2:]


def write_files(directory, count):
    import gdstk
    import numpy as np

    rng = random.Random(5)
    flat = gdstk.Cell("FLAT")
    bounds = np.empty((count, 4), np.int64)
    layers = np.empty(count, np.int64)
    for k in range(count):
        x, y = rng.randrange(0, 10**6), rng.randrange(0, 10**6)
        w, h = rng.randrange(1, 500), rng.randrange(1, 500)
        layer = 1 + k % 4
        flat.add(gdstk.rectangle((x * 1e-3, y * 1e-3), ((x + w) * 1e-3, (y + h) * 1e-3), layer=layer))
        # Database units of the scene are 1e-5 µm; the file's are 1e-3 µm.
        bounds[k] = (x * 100, y * 100, (x + w) * 100, (y + h) * 100)
        layers[k] = layer
    flat_path = os.path.join(directory, "flat.gds")
    library = gdstk.Library()
    library.add(flat)
    library.write_gds(flat_path)
    top = gdstk.Cell("TOP")
    top.add(gdstk.Reference(flat))
    placed = gdstk.Library()
    placed.add(flat, top)
    placed_path = os.path.join(directory, "placed.gds")
    placed.write_gds(placed_path)
    return flat_path, placed_path, bounds, layers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10**6)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    import numpy as np

    with tempfile.TemporaryDirectory() as directory:
        flat_path, placed_path, bounds, layers = write_files(directory, args.count)
        for one_core in (False, True):
            label = "one core" if one_core else "all cores"
            flat_time, flat_memory, field = run_child("ours", flat_path, args.repeat, one_core)
            placed_time, placed_memory, _ = run_child("ours", placed_path, args.repeat, one_core)
            width, height, planes = (int(v) for v in field)
            data_path = os.path.join(directory, "field.npz")
            np.savez(data_path, bounds=bounds, layers=layers, shape=np.array([width, height]))
            numpy_time, numpy_memory, _ = run_child("numpy", data_path, args.repeat, one_core)
            field_time = flat_time - placed_time
            print(f"{label}: {args.count} rectangles, field {width} x {height} x {planes} planes")
            print(f"  open with field    {flat_time:8.3f} s  {flat_memory:8.1f} MiB")
            print(f"  open without field {placed_time:8.3f} s  {placed_memory:8.1f} MiB")
            print(f"  field (difference) {field_time:8.3f} s  {flat_memory - placed_memory:8.1f} MiB")
            print(f"  NumPy field        {numpy_time:8.3f} s  {numpy_memory:8.1f} MiB"
                  f"  ratio ours/NumPy {field_time / numpy_time:6.2f}")


if __name__ == "__main__":
    main()
