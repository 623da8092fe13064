"""Times opening layout files as viewport scenes beside KLayout's database
module loading them and gdstk reading them, each library in a child process
of its own so that its peak memory growth is its own; ours and the peers
alternate, round after round (`--repeat` rounds), and each figure is the
minimum and the median over the rounds. Also on one core (taskset -c 0 on the
children). The files, as `--files` names them:

- flat: a flat GDSII file of N quadrilaterals at random places (10^6 by
  default);
- mixed: a flat GDSII file of N shapes on three layers in the order a user
  adds them, device by device: an axis-aligned rectangle on layer 1, a
  quadrilateral on layer 2 and a 20-gon on layer 3;
- large-oas: an OASIS file of 14 polygons of 25,000 vertices (wavy rings,
  meandering waveguide outlines and spiral waveguide outlines);
- large-gds: a GDSII file of 50 polygons of 8,000 vertices of the same kinds
  on three layers.

- walk-gds: a GDSII file of one outline of 8,000 points, a random walk of
  steps of up to 20 nm in each axis clipped to a 500 nm box (NumPy
  default_rng(2)), as public boolean test data has such outlines: it crosses
  itself and retraces the box's sides thousands of times;
- walks-gds, walks-oas: four such outlines of 26,000 points (seeds 4, 6, 7
  and 8), in GDSII and in OASIS.
- zigzag, zigzag-turned, zigzag-mirrored, zigzag-scaled: OASIS files of three
  outlines of about 26,600 points (seeds 1 to 3), as public boolean test data
  has them: rows of zigzags two units tall, one unit apart, x advancing 0 to
  19 nm, rows alternating direction, closed by one long edge; as generated,
  turned by 90 degrees, mirrored, and turned and scaled by 7.
- comb-16k, comb-32k: an OASIS file of one comb (square wave) of 16,000 or
  32,000 teeth crossed once at its end (a bow tie).
- manhattan: an OASIS file of one Manhattan walk of 46,800 steps of up to
  19 nm, clipped to a band 5 um by 40 nm, running over its own edges.
- stars: an OASIS file of the star polygons {20001/7}, {2001/20} and
  {4001/3}, 200 nm across.
- grid-200k, grid-1m, grid-200k-g16: an OASIS file of one outline of
  crossing strokes: tiles side by side, each g horizontal strokes back and
  forth and then g vertical strokes over the same square (g^2 crossings per
  4g vertices), closed by two edges below; 200,000 or 1,000,000 vertices,
  g = 128 (millions of crossings: drawn as the outline) or g = 16 (800,000
  crossings).
- fan-197, fan-600, fan-1000: an OASIS file of one fan of d diameters of
  radius 1 mm through one point, each joined to the next from its far end
  (some 2 d^2 crossings).
- fan-500, fan-500x16, fan-500x64: an OASIS file of 1, 16 or 64 fans of 500
  diameters, 3 mm apart (each fills just within one outline's budget; a
  further copy costs some 60 bytes);
- grid-150k-g16, grid-150k-g16x16: an OASIS file of 1 or 16 outlines of
  crossing strokes of 150,000 vertices, g = 16, 100 um apart (each fills
  just within one outline's budget).
- fan-500x16000: an OASIS file of 16,000 copies of the fan of 500 diameters
  on a grid 3 mm apart (52 bytes a copy): timed beside load_layout of the
  same file and KLayout's load, with the goal of at most the larger of ten
  times load_layout's time and 40 us a byte of the file, plus one fan's fill
  (the uncached open of one fan), and at most twice load_layout's peak
  memory growth plus that of one fan's open.
- fan-500x8000-distinct, fan-500x16000-distinct: the same grid of 8,000 or
  16,000 fans written at compression level 9, fan k with its point k moved
  by k database units, so that no two share a point list and each costs
  some 60 bytes (472 KB and 939 KB): timed with the same goals.

Three opens of ours: uncached (cache_dir=""), cold (building the scene and
publishing its sidecar into an empty cache folder each run) and warm (mapping
the sidecar a cold open left, in a process of its own so that its peak
memory is not the build's).

The random-walk files and the files after them instead time our uncached open beside KLayout reading
the file and merging each of its polygons (Region.merged(), which fills what
the outline winds around, where our meshes fill what it covers an odd number
of times: the same work of resolving its crossings), and count our
polygons left unfilled (drawn as outlines: the goal is none).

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
        [--files flat,mixed,large-oas,large-gds,walk-gds,walks-gds,walks-oas,zigzag,zigzag-turned,
                 zigzag-mirrored,zigzag-scaled,comb-16k,comb-32k,manhattan,stars,grid-200k,grid-1m,
                 grid-200k-g16,fan-197,fan-600,fan-1000,fan-500,fan-500x16,fan-500x64,grid-150k-g16,
                 grid-150k-g16x16,fan-500x16000] [--pick-only] [--density-only]
"""

import argparse
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import warnings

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
elif kind == "load_layout":
    import zelphane.extension as zx
    import warnings
    warnings.simplefilter("ignore")
    zx.config.default_technology = zx.basic_technology()
    run = lambda: zx.load_layout(path)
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
elif kind == "klayout_merge":
    import klayout.db as kdb
    def run():
        layout = kdb.Layout()
        layout.read(path)
        top = layout.top_cell()
        return layout, [kdb.Region(polygon).merged() for layer in layout.layer_indexes()
                        for polygon in kdb.Region(top.begin_shapes_rec(layer)).each()]
else:
    import gdstk
    run = (lambda: gdstk.read_oas(path)) if path.endswith(".oas") else (lambda: gdstk.read_gds(path))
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


def run_child(kind, path, repeat, one_core, cache="", timeout=None):
    """(best seconds, peak MiB) of the child, None when it cannot run, or
    "timeout" when it did not end within `timeout` seconds."""
    command = [sys.executable, "-c", CHILD, kind, path, str(repeat), cache]
    if one_core:
        command = ["taskset", "-c", "0"] + command
    try:
        out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return "timeout"
    except (subprocess.CalledProcessError, FileNotFoundError):
        return None
    # The figures are the last line: a reader may warn before them.
    best, memory = out.strip().splitlines()[-1].split()
    return float(best), float(memory)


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


def write_flat(path, count):
    import gdstk

    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    for _ in range(count):
        x, y = random.uniform(0, 10000), random.uniform(0, 10000)
        cell.add(gdstk.Polygon([(x, y), (x + 2, y + 0.5), (x + 1.5, y + 2), (x - 0.3, y + 1)], layer=1))
    lib.write_gds(path)
    return f"flat GDSII of {count} quadrilaterals"


def write_mixed(path, count):
    import gdstk

    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    devices = count // 3
    side = 2 * math.sin(math.pi / 20)
    for _ in range(devices):
        x, y = random.uniform(0, 10000), random.uniform(0, 10000)
        cell.add(gdstk.rectangle((x, y), (x + 3, y + 1), layer=1))
        cell.add(gdstk.Polygon([(x, y + 1.5), (x + 2, y + 2), (x + 1.5, y + 3.5), (x - 0.3, y + 2.5)], layer=2))
        cell.add(gdstk.regular_polygon((x + 5, y + 2), side, 20, layer=3))
    lib.write_gds(path)
    return f"mixed GDSII of {3 * devices} shapes (rectangles, quadrilaterals and 20-gons on three layers)"


def large_outlines(count, vertices, seed):
    """Wavy rings, meandering waveguide outlines and spiral waveguide
    outlines of `vertices` points, in micrometres."""
    rng = random.Random(seed)
    shapes = []
    for k in range(count):
        cx, cy = rng.uniform(0, 5000), rng.uniform(0, 5000)
        half = vertices // 2
        if k % 3 == 0:
            points = []
            for i in range(vertices):
                t = 2 * math.pi * i / vertices
                r = 100 + 3 * math.sin(37 * t)
                points.append((cx + r * math.cos(t), cy + r * math.sin(t)))
        elif k % 3 == 1:
            xs = [3000 * i / (half - 1) for i in range(half)]
            points = [(cx + x, cy + 40 * math.sin(x / 9) - 0.25) for x in xs]
            points += [(cx + x, cy + 40 * math.sin(x / 9) + 0.25) for x in reversed(xs)]
        else:
            turns = [(2 * math.pi * 6 * i / (half - 1), 20 + 60 * i / (half - 1)) for i in range(half)]
            points = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a, r in turns]
            points += [(cx + (r + 1) * math.cos(a), cy + (r + 1) * math.sin(a)) for a, r in reversed(turns)]
        shapes.append(points)
    return shapes


def random_walk(seed, count):
    """A random walk of `count` steps of up to 20 nm in each axis, clipped to
    a 500 nm box, in micrometres."""
    import numpy

    steps = numpy.random.default_rng(seed).integers(-20, 21, (count, 2))
    return numpy.clip(numpy.cumsum(steps, axis=0), 0, 500) / 1000


def write_walks(path, walks):
    import gdstk

    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    for seed, count in walks:
        cell.add(gdstk.Polygon(random_walk(seed, count), layer=1))
    if path.endswith(".oas"):
        lib.write_oas(path)
    else:
        # Records beyond 8,190 points, as such test files have them.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            lib.write_gds(path, max_points=max(count for _, count in walks) + 1)
    kind = "OASIS" if path.endswith(".oas") else "GDSII"
    return f"{kind} of {len(walks)} random-walk outline(s) of {walks[0][1]} points"


def zigzag_rows(seed, turn="as is", scale=1):
    """Rows of zigzags two units tall, in database units (1 nm)."""
    import numpy

    rng = numpy.random.default_rng(seed)
    points = []
    for k, y in enumerate(range(500, 0, -1)):
        xs, x = [], 0
        while x < 500:
            xs.append(x)
            x += int(rng.integers(0, 20))
        if k % 2:
            xs = [500 - v for v in xs]
        points += [(v, y + (1 if i % 2 else -1)) for i, v in enumerate(xs)]
    p = numpy.array(points, dtype=numpy.int64)
    if turn == "turned":
        p = numpy.c_[p[:, 1], 600 - p[:, 0]]
    elif turn == "mirrored":
        p = numpy.c_[600 - p[:, 0], p[:, 1]]
    return p * scale


def comb_with_bow_tie(teeth):
    import numpy

    points = [p for k in range(teeth) for p in ((4 * k, 0), (4 * k, 10), (4 * k + 2, 10), (4 * k + 2, 0))]
    end = 4 * teeth
    points += [(end, 0), (end + 10, -10), (end + 10, 0), (end, -10), (0, -10)]
    return numpy.array(points, dtype=numpy.int64)


def manhattan_walk(seed, count, width=5000, band=40):
    import numpy

    rng = numpy.random.default_rng(seed)
    steps = rng.integers(1, 20, count) * rng.choice([-1, 1], count)
    x = numpy.clip(numpy.cumsum(numpy.where(numpy.arange(count) % 2 == 0, steps, 0)), 0, width)
    y = numpy.clip(numpy.cumsum(numpy.where(numpy.arange(count) % 2 == 1, steps, 0)), 0, band)
    return numpy.c_[x, y]


def star(n, k):
    import numpy

    t = 2 * numpy.pi * numpy.arange(n) * k / n
    return numpy.round(numpy.c_[numpy.cos(t), numpy.sin(t)] * 100000)


def crossing_grids(g, vertices):
    """Tiles of g strokes back and forth along x, then g along y over the
    same square, side by side, closed by two edges below them."""
    import numpy

    tiles = vertices // (4 * g)
    side = 2 * g
    odd = 2 * numpy.arange(g) + 1
    lows = numpy.where(numpy.arange(g) % 2 == 0, 0, side)
    across = numpy.stack([numpy.c_[lows, odd], numpy.c_[side - lows, odd]], 1).reshape(-1, 2)
    down = numpy.stack([numpy.c_[odd, side - lows], numpy.c_[odd, lows]], 1).reshape(-1, 2)
    tile = numpy.r_[across, down]
    shifts = numpy.c_[(side + 2) * numpy.arange(tiles), 0 * numpy.arange(tiles)]
    end = tiles * (side + 2)
    return numpy.r_[(tile[None] + shifts[:, None]).reshape(-1, 2), [(end, -2), (0, -2)]].astype(numpy.int64)


def fan(d, r=10**6):
    import numpy

    a = numpy.pi * numpy.arange(d) / d
    ends = numpy.c_[r * numpy.cos(a), r * numpy.sin(a)]
    return numpy.round(numpy.stack([ends, -ends], 1).reshape(-1, 2)).astype(numpy.int64)


def fans(copies):
    """Fans of 500 diameters side by side, 3 mm apart."""
    return [fan(500) + (3 * 10**6 * k, 0) for k in range(copies)]


def grids(copies):
    """Outlines of crossing strokes of 150,000 vertices (g = 16), 100 um apart."""
    return [crossing_grids(16, 150000) + (0, 10**5 * k) for k in range(copies)]


def fan_copies(copies):
    """Copies of the fan of 500 diameters on a grid of 128 columns, 3 mm apart."""
    return [fan(500) + (3 * 10**6 * (k % 128), 3 * 10**6 * (k // 128)) for k in range(copies)]


def distinct_fan_copies(copies):
    """Copies of the fan of 500 diameters on a grid of 128 columns, 3 mm
    apart, copy k with its point k (of 1,000) moved by k database units:
    no two share a point list, and each differs from the one before in one
    vertex (some 60 bytes at compression level 9)."""
    base = fan(500)
    outlines = []
    for k in range(copies):
        points = base + (3 * 10**6 * (k % 128), 3 * 10**6 * (k // 128))
        points[k % len(points), 0] += k
        outlines.append(points)
    return outlines


def write_outlines(path, outlines, text, compression_level=6):
    """Outlines in database units (1 nm), each a polygon on layer 1 of an
    OASIS file (gdstk's compressed blocks at `compression_level`)."""
    import gdstk

    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = lib.new_cell("TOP")
    for points in outlines:
        cell.add(gdstk.Polygon(points / 1000, layer=1))
    lib.write_oas(path, compression_level=compression_level)
    return f"OASIS of {text}"


FILL_CHECK = r"""
import sys, warnings
import zelphane.extension as zx
zx.config.default_technology = zx.basic_technology()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    geometry = zx._ViewportScene.open(sys.argv[1], cache_dir="").geometry()
records = geometry["records"]
print(len(records), sum(record["triangle_range"][1] == 0 for record in records),
      sum("drawn as its outline" in str(w.message) for w in caught))
"""


def merge_bench(folder, path, args):
    try:
        out = subprocess.run([sys.executable, "-c", FILL_CHECK, path], check=True, capture_output=True, text=True,
                             timeout=args.peer_timeout)
        polygons, unfilled, outlines = out.stdout.split()[-3:]
        print(f"ours: {unfilled} of {polygons} polygons without triangles (goal: none), "
              f"outline warning {'given' if int(outlines) else 'not given'}")
    except subprocess.TimeoutExpired:
        print(f"ours: the open did not end within {args.peer_timeout:.0f} s")
    for one_core in (False, True):
        label = "one core" if one_core else "all cores"
        results = rounds(("ours", "klayout_merge", "klayout"), path, args.repeat, one_core, {}, args.peer_timeout)
        if results["ours"] == "timeout":
            print(f"[{label}] uncached open: did not end within {args.peer_timeout:.0f} s")
            results["ours"] = [(float("inf"), float("nan"))]
        best, median, memory = figure(results["ours"])
        line = f"[{label}] uncached open: {best:.4f} s (median {median:.4f} s), peak growth {memory:.0f} MiB"
        if results["klayout_merge"] == "timeout":
            line += f" (KLayout's read and merge did not end within {args.peer_timeout:.0f} s)"
        elif results["klayout_merge"]:
            peer = figure(results["klayout_merge"])
            line += (f" ({best / peer[0]:.2f}x KLayout's read and merge, median {median / peer[1]:.2f}x;"
                     f" peak growth {memory / max(peer[2], 1):.2f}x; goal <= 3x)")
        print(line)
        for kind, text in (("klayout_merge", "KLayout read and merge of each polygon"), ("klayout", "KLayout read")):
            if results[kind] == "timeout":
                print(f"[{label}] {text}: did not end within {args.peer_timeout:.0f} s")
                continue
            if results[kind] is None:
                print(f"[{label}] {text}: not installed")
                continue
            best, median, memory = figure(results[kind])
            print(f"[{label}] {text}: {best:.4f} s (median {median:.4f} s), peak growth {memory:.0f} MiB")


def copies_bench(folder, path, args):
    one = os.path.join(folder, "fan-500-alone.oas")
    write_outlines(one, fans(1), "a fan of 500 diameters")
    for one_core in (False, True):
        label = "one core" if one_core else "all cores"
        cold_folder = os.path.join(folder, f"cold-{one_core}")
        os.makedirs(cold_folder, exist_ok=True)
        results = rounds(("ours", "cold", "load_layout", "klayout"), path, args.repeat, one_core,
                         {"cold": cold_folder}, args.peer_timeout)
        alone = rounds(("ours",), one, args.repeat, one_core, {}, args.peer_timeout)["ours"]
        shutil.rmtree(cold_folder)
        load = figure(results["load_layout"])
        fill, _, fill_memory = figure(alone)
        print(f"[{label}] load_layout: {load[0]:.4f} s (median {load[1]:.4f} s), peak growth {load[2]:.0f} MiB; "
              f"one fan's uncached open {fill:.4f} s, peak growth {fill_memory:.0f} MiB")
        # The goals: the larger of ten times the load's time and the fill
        # budget's 40 us a byte, and twice the load's memory, each with one
        # outline's fill beside.
        time_goal = max(10 * load[0], 40e-6 * os.path.getsize(path)) + fill
        memory_goal = 2 * load[2] + fill_memory
        klayout = figure(results["klayout"]) if results["klayout"] not in (None, "timeout") else None
        for kind, text in (("ours", "uncached open"), ("cold", "cold cached open")):
            if results[kind] == "timeout":
                print(f"[{label}] {text}: did not end within {args.peer_timeout:.0f} s")
                continue
            best, median, memory = figure(results[kind])
            line = (f"[{label}] {text}: {best:.4f} s (median {median:.4f} s), peak growth {memory:.0f} MiB "
                    f"({best / time_goal:.2f} of the time goal {time_goal:.1f} s, the larger of 10x load_layout "
                    f"and 40 us a byte, plus one fill; {memory / max(memory_goal, 1):.2f} of the memory goal "
                    f"{memory_goal:.0f} MiB, 2x load_layout's plus one fill")
            if klayout is not None:
                line += f"; {best / klayout[0]:.2f}x KLayout's load, peak growth {memory / max(klayout[2], 1):.2f}x"
            print(line + ")")
        if klayout is None:
            print(f"[{label}] KLayout read: {results['klayout'] or 'not installed'}")
        else:
            print(f"[{label}] KLayout read: {klayout[0]:.4f} s (median {klayout[1]:.4f} s), "
                  f"peak growth {klayout[2]:.0f} MiB")
    os.remove(one)


def write_large(path, count, vertices, layers):
    import klayout.db as kdb

    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    for k, points in enumerate(large_outlines(count, vertices, 3)):
        outline = [kdb.Point(round(x * 1000), round(y * 1000)) for x, y in points]
        top.shapes(layout.layer(1 + k % layers, 0)).insert(kdb.Polygon(outline, True))
    options = kdb.SaveLayoutOptions()
    options.format = "OASIS" if path.endswith(".oas") else "GDS2"
    layout.write(path, options)
    kind = "OASIS" if path.endswith(".oas") else "GDSII"
    return f"{kind} of {count} polygons of {vertices} vertices"


FILES = {
    "flat": ("flat.gds", lambda path, args: write_flat(path, args.count)),
    "mixed": ("mixed.gds", lambda path, args: write_mixed(path, args.count)),
    "large-oas": ("large.oas", lambda path, args: write_large(path, 14, 25000, 1)),
    "large-gds": ("large.gds", lambda path, args: write_large(path, 50, 8000, 3)),
    "walk-gds": ("walk.gds", lambda path, args: write_walks(path, [(2, 8000)])),
    "walks-gds": ("walks.gds", lambda path, args: write_walks(path, WALKS)),
    "walks-oas": ("walks.oas", lambda path, args: write_walks(path, WALKS)),
    "zigzag": ("zigzag.oas", lambda path, args: write_outlines(
        path, [zigzag_rows(s) for s in (1, 2, 3)], "3 outlines of zigzag rows")),
    "zigzag-turned": ("zigzag-turned.oas", lambda path, args: write_outlines(
        path, [zigzag_rows(s, "turned") for s in (1, 2, 3)], "3 outlines of zigzag rows, turned")),
    "zigzag-mirrored": ("zigzag-mirrored.oas", lambda path, args: write_outlines(
        path, [zigzag_rows(s, "mirrored") for s in (1, 2, 3)], "3 outlines of zigzag rows, mirrored")),
    "zigzag-scaled": ("zigzag-scaled.oas", lambda path, args: write_outlines(
        path, [zigzag_rows(s, "turned", 7) for s in (1, 2, 3)], "3 outlines of zigzag rows, turned, scaled by 7")),
    "comb-16k": ("comb-16k.oas", lambda path, args: write_outlines(
        path, [comb_with_bow_tie(16000)], "a comb of 16,000 teeth with a bow tie")),
    "comb-32k": ("comb-32k.oas", lambda path, args: write_outlines(
        path, [comb_with_bow_tie(32000)], "a comb of 32,000 teeth with a bow tie")),
    "manhattan": ("manhattan.oas", lambda path, args: write_outlines(
        path, [manhattan_walk(1, 46800)], "a Manhattan walk of 46,800 steps in a thin band")),
    "stars": ("stars.oas", lambda path, args: write_outlines(
        path, [star(20001, 7), star(2001, 20), star(4001, 3)], "3 star polygons")),
    "grid-200k": ("grid-200k.oas", lambda path, args: write_outlines(
        path, [crossing_grids(128, 200000)], "crossing strokes, 200,000 vertices, g = 128")),
    "grid-1m": ("grid-1m.oas", lambda path, args: write_outlines(
        path, [crossing_grids(128, 1000000)], "crossing strokes, 1,000,000 vertices, g = 128")),
    "grid-200k-g16": ("grid-200k-g16.oas", lambda path, args: write_outlines(
        path, [crossing_grids(16, 200000)], "crossing strokes, 200,000 vertices, g = 16")),
    "fan-197": ("fan-197.oas", lambda path, args: write_outlines(path, [fan(197)], "a fan of 197 diameters")),
    "fan-600": ("fan-600.oas", lambda path, args: write_outlines(path, [fan(600)], "a fan of 600 diameters")),
    "fan-1000": ("fan-1000.oas", lambda path, args: write_outlines(path, [fan(1000)], "a fan of 1000 diameters")),
    "fan-500": ("fan-500.oas", lambda path, args: write_outlines(path, fans(1), "a fan of 500 diameters")),
    "fan-500x16": ("fan-500x16.oas", lambda path, args: write_outlines(path, fans(16), "16 fans of 500 diameters")),
    "fan-500x64": ("fan-500x64.oas", lambda path, args: write_outlines(path, fans(64), "64 fans of 500 diameters")),
    "grid-150k-g16": ("grid-150k-g16.oas", lambda path, args: write_outlines(
        path, grids(1), "crossing strokes, 150,000 vertices, g = 16")),
    "grid-150k-g16x16": ("grid-150k-g16x16.oas", lambda path, args: write_outlines(
        path, grids(16), "16 outlines of crossing strokes, 150,000 vertices, g = 16")),
    "fan-500x16000": ("fan-500x16000.oas", lambda path, args: write_outlines(
        path, fan_copies(16000), "16,000 copies of a fan of 500 diameters")),
    "fan-500x8000-distinct": ("fan-500x8000-distinct.oas", lambda path, args: write_outlines(
        path, distinct_fan_copies(8000), "8,000 distinct fans of 500 diameters, compression level 9", 9)),
    "fan-500x16000-distinct": ("fan-500x16000-distinct.oas", lambda path, args: write_outlines(
        path, distinct_fan_copies(16000), "16,000 distinct fans of 500 diameters, compression level 9", 9)),
}
WALKS = [(seed, 26000) for seed in (4, 6, 7, 8)]
# Files timed against KLayout's merge of their polygons rather than its load.
MERGE_FILES = {"walk-gds", "walks-gds", "walks-oas", "zigzag", "zigzag-turned", "zigzag-mirrored", "zigzag-scaled",
               "comb-16k", "comb-32k", "manhattan", "stars", "grid-200k", "grid-1m", "grid-200k-g16", "fan-197",
               "fan-600", "fan-1000", "fan-500", "fan-500x16", "fan-500x64", "grid-150k-g16", "grid-150k-g16x16"}
# Files of copies timed against load_layout of the same file.
COPY_FILES = {"fan-500x16000", "fan-500x8000-distinct", "fan-500x16000-distinct"}


def rounds(kinds, path, rounds_count, one_core, caches, timeout=None):
    """Each kind once per round, the kinds alternating: per kind the list of
    (seconds, peak MiB) over the rounds, None when it cannot run, or
    "timeout" once a run did not end within `timeout` seconds."""
    results = {kind: [] for kind in kinds}
    for _ in range(rounds_count):
        for kind in kinds:
            if results[kind] is None or results[kind] == "timeout":
                continue
            cache = caches.get(kind, "")
            outcome = run_child(kind, path, 1, one_core, cache, timeout)
            if outcome is None or outcome == "timeout":
                results[kind] = outcome
            else:
                results[kind].append(outcome)
    return results


def figure(samples):
    times = [t for t, _ in samples]
    memory = statistics.median(m for _, m in samples)
    return min(times), statistics.median(times), memory


def open_bench(folder, path, args):
    for one_core in (False, True):
        label = "one core" if one_core else "all cores"
        cold_folder = os.path.join(folder, f"cold-{one_core}")
        warm_folder = os.path.join(folder, f"warm-{one_core}")
        os.makedirs(cold_folder, exist_ok=True)
        # The warm opens map what one open published.
        subprocess.run([sys.executable, "-c", "import sys, warnings; warnings.simplefilter('ignore');"
                        "import zelphane.extension as zx; zx.config.default_technology = zx.basic_technology();"
                        "zx._ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2])", path, warm_folder],
                       check=True)
        caches = {"cold": cold_folder, "warm": warm_folder}
        peers = ("klayout", "gdstk")
        results = rounds(("ours", "cold", "warm") + peers, path, args.repeat, one_core, caches)
        shutil.rmtree(cold_folder)
        klayout = figure(results["klayout"]) if results["klayout"] else None
        for kind, text, goal in (("ours", "uncached open", 10), ("cold", "cold cached open", 15),
                                 ("warm", "warm cached open", 1.5)):
            best, median, memory = figure(results[kind])
            line = f"[{label}] {text}: {best:.4f} s (median {median:.4f} s), peak growth {memory:.0f} MiB"
            if klayout is not None:
                line += (f" ({best / klayout[0]:.2f}x KLayout's load, median {median / klayout[1]:.2f}x;"
                         f" goal <= {goal}x)")
            print(line)
        (sidecar,) = [f for f in os.listdir(warm_folder) if f.endswith(".qlvs")]
        print(f"[{label}] sidecar size {os.path.getsize(os.path.join(warm_folder, sidecar)) / 2**20:.1f} MiB")
        ours = figure(results["ours"])
        for peer in peers:
            if results[peer] is None:
                print(f"[{label}] {peer}: not installed")
                continue
            best, median, memory = figure(results[peer])
            print(f"[{label}] {peer}: {best:.4f} s (median {median:.4f} s; uncached open {ours[0] / best:.1f}x), "
                  f"peak growth {memory:.0f} MiB (uncached open {ours[2] / max(memory, 1):.1f}x)")
        os.makedirs(cold_folder, exist_ok=True)
        caches = {"cold_raster": cold_folder, "warm_raster": warm_folder}
        first = rounds(("ours_raster", "cold_raster", "warm_raster", "raster_only", "klayout_view"), path,
                       args.repeat, one_core, caches)
        shutil.rmtree(cold_folder)
        shutil.rmtree(warm_folder)
        peer = figure(first["klayout_view"]) if first["klayout_view"] else None
        print(f"[{label}] raster request alone: {figure(first['raster_only'])[0] * 1e3:.1f} ms")
        for kind, text, goal in (("ours_raster", "uncached", None), ("cold_raster", "cold", 15),
                                 ("warm_raster", "warm", 1.5)):
            best, median, memory = figure(first[kind])
            line = (f"[{label}] {text} open and first 512x512 raster: {best:.3f} s (median {median:.3f} s), "
                    f"peak growth {memory:.0f} MiB")
            if peer is not None:
                line += f" ({best / peer[0]:.2f}x KLayout's LayoutView" + (f"; goal <= {goal}x)" if goal else ")")
            print(line)
        if peer is None:
            print(f"[{label}] KLayout LayoutView: not installed")
        else:
            print(f"[{label}] KLayout LayoutView load and first 512x512 image: {peer[0]:.3f} s "
                  f"(median {peer[1]:.3f} s), peak growth {peer[2]:.0f} MiB")


def load_average():
    with open("/proc/loadavg") as handle:
        return " ".join(handle.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3, help="rounds of alternating runs")
    parser.add_argument("--files", default=",".join(FILES), help="which files, of " + ", ".join(FILES))
    parser.add_argument("--pick-only", action="store_true")
    parser.add_argument("--density-only", action="store_true", help="only the density query of the array")
    parser.add_argument("--peer-timeout", type=float, default=180,
                        help="seconds after which a run (ours or a peer's) of the merge files is given up")
    args = parser.parse_args()

    if args.density_only:
        with tempfile.TemporaryDirectory() as folder:
            density_query(folder)
        return

    random.seed(1)
    print(f"load average {load_average()}")
    with tempfile.TemporaryDirectory() as folder:
        for one_core in (False, True):
            pick_bench(folder, one_core)
        if args.pick_only:
            return
        for name in args.files.split(","):
            file_name, write = FILES[name]
            path = os.path.join(folder, file_name)
            text = write(path, args)
            print(f"{text} ({os.path.getsize(path) / 2**20:.1f} MiB); load average {load_average()}")
            bench = copies_bench if name in COPY_FILES else merge_bench if name in MERGE_FILES else open_bench
            bench(folder, path, args)
            os.remove(path)
        density_query(folder)
    print(f"load average {load_average()}")


if __name__ == "__main__":
    main()
