"""Times opening a flat GDSII file of N polygons (quadrilaterals at random
places, 10^6 by default) as a viewport scene beside KLayout's database module
loading it and gdstk reading it, best of `--repeat` runs, each library in a
child process of its own so that its peak memory growth is its own. Also on
one core (taskset -c 0 on the children).

Three opens of ours: uncached (cache_dir=""), cold (building the scene and
publishing its sidecar into an empty cache folder each run) and warm (mapping
the sidecar a cold open left, in a process of its own so that its peak
memory is not the build's).

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/viewport.py [--count N] [--repeat R]
"""

import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile

CHILD = r"""
import resource, sys, time
kind, path, repeat, cache = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if kind in ("ours", "cold", "warm"):
    import tempfile
    import zelphane.extension as zx
    import warnings
    warnings.simplefilter("ignore")
    zx.config.default_technology = zx.basic_technology()
    if kind == "ours":
        run = lambda: zx._ViewportScene.open(path, cache_dir="")
    elif kind == "cold":
        run = lambda: zx._ViewportScene.open(path, cache_dir=tempfile.mkdtemp(dir=cache))
    else:
        def run():
            scene = zx._ViewportScene.open(path, cache_dir=cache)
            assert scene.metadata()["cache_hit"]
            return scene
elif kind == "klayout":
    import klayout.db as kdb
    def run():
        layout = kdb.Layout()
        layout.read(path)
        return layout
else:
    import gdstk
    run = lambda: gdstk.read_gds(path)
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()
def high_water():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
before_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = resident()
# Resetting the high-water mark keeps the imports' peak from hiding ours.
try:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    reset = True
except OSError:
    reset = False
best = float("inf")
held = 0
for _ in range(repeat):
    start = time.perf_counter()
    result = run()
    best = min(best, time.perf_counter() - start)
    held = max(held, resident() - before)
    del result
peak = (high_water() - before) if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before_peak
# The larger of the peak growth and what the result holds (a peer's peak can
# hide below the peak the imports reached).
print(best, max(peak, held) / 2**20)
"""


def run_child(kind, path, repeat, one_core, cache=""):
    command = [sys.executable, "-c", CHILD, kind, path, str(repeat), cache]
    if one_core:
        command = ["taskset", "-c", "0"] + command
    try:
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    except (subprocess.CalledProcessError, FileNotFoundError):
        return None
    return float(out[0]), float(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    import gdstk

    random.seed(1)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "flat.gds")
        lib = gdstk.Library()
        cell = lib.new_cell("TOP")
        for _ in range(args.count):
            x, y = random.uniform(0, 10000), random.uniform(0, 10000)
            cell.add(gdstk.Polygon([(x, y), (x + 2, y + 0.5), (x + 1.5, y + 2), (x - 0.3, y + 1)], layer=1))
        lib.write_gds(path)
        del lib, cell
        print(f"flat GDSII of {args.count} polygons ({os.path.getsize(path) / 2**20:.1f} MiB)")
        for one_core in (False, True):
            cold_folder = os.path.join(folder, f"cold-{one_core}")
            warm_folder = os.path.join(folder, f"warm-{one_core}")
            os.mkdir(cold_folder)
            results = {kind: run_child(kind, path, args.repeat, one_core) for kind in ("ours", "klayout", "gdstk")}
            results["cold"] = run_child("cold", path, args.repeat, one_core, cold_folder)
            shutil.rmtree(cold_folder)
            # The warm opens map what one open published.
            run_child("ours", path, 1, one_core)
            subprocess.run([sys.executable, "-c", "import sys, warnings; warnings.simplefilter('ignore');"
                            "import zelphane.extension as zx; zx.config.default_technology = zx.basic_technology();"
                            "zx._ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2])", path, warm_folder],
                           check=True)
            results["warm"] = run_child("warm", path, args.repeat, one_core, warm_folder)
            label = "one core" if one_core else "all cores"
            ours = results["ours"]
            print(f"[{label}] uncached viewport open: {ours[0]:.3f} s, peak growth {ours[1]:.0f} MiB")
            klayout = results["klayout"]
            for kind, goal_time in (("cold", 15), ("warm", 1.5)):
                mine = results[kind]
                text = f"[{label}] {kind} cached open: {mine[0]:.4f} s, peak growth {mine[1]:.0f} MiB"
                if klayout is not None:
                    text += f" ({mine[0] / klayout[0]:.2f}x KLayout's load; goal <= {goal_time}x)"
                print(text)
            print(f"[{label}] sidecar size {os.path.getsize(os.path.join(warm_folder, os.listdir(warm_folder)[0])) / 2**20:.1f} MiB")
            for peer in ("klayout", "gdstk"):
                if results[peer] is None:
                    print(f"[{label}] {peer}: not installed")
                    continue
                time_peer, memory_peer = results[peer]
                print(f"[{label}] {peer}: {time_peer:.3f} s ({ours[0] / time_peer:.1f}x), "
                      f"peak growth {memory_peer:.0f} MiB ({ours[1] / max(memory_peer, 1):.1f}x)")


if __name__ == "__main__":
    main()
