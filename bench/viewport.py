"""Times opening a flat GDSII file of N polygons (quadrilaterals at random
places, 10^6 by default) as a viewport scene beside KLayout's database module
loading it and gdstk reading it, best of `--repeat` runs, each library in a
child process of its own so that its peak memory growth is its own. Also on
one core (taskset -c 0 on the children).

Three opens of ours: uncached (cache_dir=""), cold (building the scene and
publishing its sidecar into an empty cache folder each run) and warm (mapping
the sidecar a cold open left, in a process of its own so that its peak
memory is not the build's).

Then the viewer's first picture: the file opened and answered with a first
512 x 512 filled raster of the whole top cell, beside KLayout's LayoutView
loading the same file and drawing its first 512 x 512 image; and the raster
request alone on an open scene.

Then the time of one pick at random points of a 1000 x 1000 array reference,
axis-aligned and with its lattice turned by 30 degrees (goal: under 50 us),
beside KLayout finding the shapes that touch the same points through its
recursive shape iterator over the same file (a bounding-box test, hence its
larger hit counts).

Then a 256 x 256 density query of a 1000 x 1000 array of one small cell (the
whole array in view, each element far below a pixel) beside the rate at which
KLayout's LayoutView draws a 256 x 256 image of the same file, on all cores
and on one.

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/viewport.py [--count N] [--repeat R]
        [--pick-only] [--density-only]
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
import resource, sys, tempfile, time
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
elif kind in ("ours_raster", "cold_raster", "warm_raster", "raster_only"):
    import zelphane.extension as zx
    import warnings
    warnings.simplefilter("ignore")
    zx.config.default_technology = zx.basic_technology()
    def first_raster(scene):
        (x0, y0), (x1, y1) = scene.metadata()["bounds"]
        return scene.raster(x0, y0, x1, y1, generation=0, content_width=512, content_height=512,
                            viewport_width=512, viewport_height=512, viewport_pixel_x=0, viewport_pixel_y=0,
                            effective_dpr=1.0, display_mode="filled", max_depth=0, hidden_layers=None)
    if kind == "raster_only":
        opened = zx._ViewportScene.open(path, cache_dir="")
        run = lambda: first_raster(opened)
    else:
        def run():
            folder = {"ours_raster": "", "cold_raster": tempfile.mkdtemp(dir=cache) if kind == "cold_raster" else "",
                      "warm_raster": cache}[kind]
            scene = zx._ViewportScene.open(path, cache_dir=folder)
            return scene, first_raster(scene)
elif kind == "klayout_view":
    import klayout.lay as lay
    def run():
        view = lay.LayoutView()
        view.load_layout(path, True)
        view.max_hier()
        view.zoom_fit()
        return view, view.get_pixels_with_options(512, 512)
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


PICK_CHILD = r"""
import random, sys, time, warnings
kind, path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(2)
points = [(random.uniform(0, 10000), random.uniform(0, 10000)) for _ in range(count)]
if kind == "ours":
    import zelphane.extension as zx
    warnings.simplefilter("ignore")
    zx.config.default_technology = zx.basic_technology()
    scene = zx._ViewportScene.open(path, cache_dir="")
    pick = scene.pick
    def run():
        return sum(pick(x, y) is not None for x, y in points)
else:
    import klayout.db as kdb
    layout = kdb.Layout()
    layout.read(path)
    top = layout.top_cell()
    layers = layout.layer_indexes()
    dbu = layout.dbu
    def run():
        hits = 0
        for x, y in points:
            box = kdb.Box(round(x / dbu), round(y / dbu), round(x / dbu), round(y / dbu))
            for layer in layers:
                iterator = top.begin_shapes_rec_touching(layer, box)
                if not iterator.at_end():
                    hits += 1
                    break
        return hits
best = float("inf")
for _ in range(3):
    start = time.perf_counter()
    hits = run()
    best = min(best, time.perf_counter() - start)
print(best / count * 1e6, hits)
"""


def rotated_array(path):
    """The same cell in a 1000 x 1000 array whose lattice is turned by 30
    degrees, so that no axis-aligned shortcut applies."""
    import klayout.db as kdb

    layout = kdb.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 4000, 1000))
    leaf.shapes(layout.layer(2, 0)).insert(kdb.Polygon([kdb.Point(0, 2000), kdb.Point(6000, 2000),
                                                        kdb.Point(3000, 7000)]))
    top = layout.create_cell("TOP")
    a = kdb.Vector(8660, 5000)
    b = kdb.Vector(-5000, 8660)
    top.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(kdb.Vector(5000000, 0)), a, b, 1000, 1000))
    layout.write(path)


def pick_bench(folder, one_core):
    for name in ("array.gds", "rotated.gds"):
        pick_bench_file(folder, name, one_core)


def pick_bench_file(folder, name, one_core):
    import gdstk

    path = os.path.join(folder, name)
    if name == "rotated.gds":
        if not os.path.exists(path):
            rotated_array(path)
    elif not os.path.exists(path):
        lib = gdstk.Library()
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.rectangle((0, 0), (4, 1), layer=1))
        leaf.add(gdstk.Polygon([(0, 2), (6, 2), (3, 7)], layer=2))
        leaf.add(gdstk.ellipse((7, 7), 1.5, layer=3))
        top = lib.new_cell("TOP")
        top.add(gdstk.Reference(leaf, (0, 0), columns=1000, rows=1000, spacing=(10, 10)))
        lib.write_gds(path)
    label = "one core" if one_core else "all cores"
    results = {}
    for kind in ("ours", "klayout"):
        command = [sys.executable, "-c", PICK_CHILD, kind, path, "20000"]
        if one_core:
            command = ["taskset", "-c", "0"] + command
        try:
            out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
            results[kind] = (float(out[0]), int(out[1]))
        except (subprocess.CalledProcessError, FileNotFoundError):
            results[kind] = None
    ours = results["ours"]
    kind = "rotated 1000 x 1000 array" if name == "rotated.gds" else "1000 x 1000 array"
    line = f"[{label}] pick in a {kind}: {ours[0]:.1f} us per pick ({ours[1]} hits of 20000)"
    if results["klayout"]:
        peer = results["klayout"]
        line += f"; klayout touching-shape lookup {peer[0]:.1f} us ({ours[0] / peer[0]:.2f}x, {peer[1]} hits)"
    print(line)


def run_child(kind, path, repeat, one_core, cache=""):
    command = [sys.executable, "-c", CHILD, kind, path, str(repeat), cache]
    if one_core:
        command = ["taskset", "-c", "0"] + command
    try:
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    except (subprocess.CalledProcessError, FileNotFoundError):
        return None
    return float(out[0]), float(out[1])


DENSITY_CHILD = r"""
import sys, time
kind, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "ours":
    import warnings
    warnings.simplefilter("ignore")
    import zelphane.extension as zx
    scene = zx._ViewportScene.open(path, cache_dir="")
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    run = lambda: scene.query(x0, y0, x1, y1, viewport_width=256, viewport_height=256, min_cell_pixels=8)
    packet = run()
    assert len(packet) > 256 * 256 * 4  # the density image is there
else:
    import klayout.lay as lay
    view = lay.LayoutView()
    view.load_layout(path, True)
    view.max_hier()
    view.zoom_fit()
    run = lambda: view.get_pixels(256, 256)
run()
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    for _ in range(rounds):
        run()
    best = min(best, (time.perf_counter() - start) / rounds)
print(best)
"""


def density_rate(kind, path, one_core, rounds=200):
    command = [sys.executable, "-c", DENSITY_CHILD, kind, path, str(rounds)]
    if one_core:
        command = ["taskset", "-c", "0"] + command
    try:
        return float(subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()[0])
    except (subprocess.CalledProcessError, FileNotFoundError):
        return None


def density_query(folder):
    import gdstk

    path = os.path.join(folder, "array.gds")
    lib = gdstk.Library()
    child = lib.new_cell("ELEMENT")
    child.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(child, (0, 0), columns=1000, rows=1000, spacing=(2, 2)))
    lib.write_gds(path)
    print("1000 x 1000 array, 256 x 256 image of all of it")
    for one_core in (False, True):
        label = "one core" if one_core else "all cores"
        ours, theirs = density_rate("ours", path, one_core), density_rate("klayout", path, one_core)
        line = f"[{label}] density query: {ours * 1e3:.3f} ms ({1 / ours:.0f} per second)"
        if theirs is None:
            print(line + "; KLayout's LayoutView: not installed")
        else:
            print(line + f"; KLayout image: {theirs * 1e3:.3f} ms ({1 / theirs:.0f} per second), "
                  f"rate ratio {theirs / ours:.1f}x (goal at least 2x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--pick-only", action="store_true")
    parser.add_argument("--density-only", action="store_true", help="only the density query of the array")
    args = parser.parse_args()
    import gdstk

    if args.density_only:
        with tempfile.TemporaryDirectory() as folder:
            density_query(folder)
        return

    random.seed(1)
    with tempfile.TemporaryDirectory() as folder:
        for one_core in (False, True):
            pick_bench(folder, one_core)
        if args.pick_only:
            return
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
            (sidecar,) = [f for f in os.listdir(warm_folder) if f.endswith(".qlvs")]
            print(f"[{label}] sidecar size {os.path.getsize(os.path.join(warm_folder, sidecar)) / 2**20:.1f} MiB")
            for peer in ("klayout", "gdstk"):
                if results[peer] is None:
                    print(f"[{label}] {peer}: not installed")
                    continue
                time_peer, memory_peer = results[peer]
                print(f"[{label}] {peer}: {time_peer:.3f} s ({ours[0] / time_peer:.1f}x), "
                      f"peak growth {memory_peer:.0f} MiB ({ours[1] / max(memory_peer, 1):.1f}x)")
            first = {kind: run_child(kind, path, args.repeat, one_core)
                     for kind in ("ours_raster", "raster_only", "klayout_view")}
            os.mkdir(cold_folder)
            first["cold_raster"] = run_child("cold_raster", path, args.repeat, one_core, cold_folder)
            shutil.rmtree(cold_folder)
            first["warm_raster"] = run_child("warm_raster", path, args.repeat, one_core, warm_folder)
            peer = first["klayout_view"]
            print(f"[{label}] raster request alone: {first['raster_only'][0] * 1e3:.1f} ms")
            for kind, text, goal in (("ours_raster", "uncached", None), ("cold_raster", "cold", 15),
                                     ("warm_raster", "warm", 1.5)):
                ours = first[kind]
                line = f"[{label}] {text} open and first 512x512 raster: {ours[0]:.3f} s, peak growth {ours[1]:.0f} MiB"
                if peer is not None:
                    line += f" ({ours[0] / peer[0]:.2f}x KLayout's LayoutView" + (f"; goal <= {goal}x)" if goal else ")")
                print(line)
            if peer is None:
                print(f"[{label}] KLayout LayoutView: not installed")
            else:
                print(f"[{label}] KLayout LayoutView load and first 512x512 image: {peer[0]:.3f} s, "
                      f"peak growth {peer[1]:.0f} MiB")
        density_query(folder)


if __name__ == "__main__":
    main()
