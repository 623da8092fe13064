"""Layout files shared by the file and hierarchy benchmarks, and the helpers
that measure one program in a process of its own.

- `write_hierarchical_gds`: a hierarchical design written by gdstk: leaf
  cells of rectangles, polygons and paths, placed singly (quarter turns and
  reflections) and as arrays by a few levels of cells up to one top cell,
  a few hundred cells that flatten to millions of shapes;
- `write_routed_gds`: a photonic design written by gdstk as such designs
  are: 273 cells of ring resonators with heaters, MMIs, grating couplers and
  spirals, placed by blocks and groups of blocks, routed by waveguides with
  bends (core and cladding outlines of hundreds of vertices, metal lines),
  shapes on several layers in the order a designer adds them (17 MiB, 2.1
  million vertices in 6,000 polygons);
- `write_long_polygons_gds`: one cell of 20,000 polygons of 600 vertices
  each, at random places;
- `write_repetition_oas`: an OASIS file written by KLayout's module whose
  few shapes carry large regular and irregular repetitions (boxes and paths
  on lattices, polygons at scattered places), a small file that expands to
  millions of shapes;
- `write_medium_repetitions_oas` and `write_drc_like_oas`: small OASIS
  files of many medium repetitions, and of nested cells whose shapes on
  several layers carry regular and irregular repetitions.

Run as a script it writes the files into a folder and prints their sizes
and what they expand to; `--rows FOLDER [TEXT ...]` measures the cases of
`design_rows` on the files in FOLDER (written there when missing), each
library in processes of its own, with peak memory and one-core times.
"""

import math
import os
import random
import subprocess
import sys
import textwrap

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

HIERARCHICAL_TOP = "TOP"


def hierarchical_library(seed=7, leaves=240, middles=60, blocks=12):
    """A gdstk library of leaves + middles + blocks + 1 cells."""
    rng = random.Random(seed)
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf_cells = []
    for n in range(leaves):
        cell = library.new_cell(f"leaf_{n}")
        for _ in range(rng.randint(4, 30)):
            x, y = rng.uniform(0, 20), rng.uniform(0, 20)
            layer = rng.randint(1, 4)
            kind = rng.random()
            if kind < 0.5:
                cell.add(gdstk.rectangle((x, y), (x + rng.uniform(0.2, 3), y + rng.uniform(0.2, 3)), layer))
            elif kind < 0.9:
                count = rng.randint(3, 8)
                points = [(x + rng.uniform(0, 3) * math.cos(2 * math.pi * k / count),
                           y + rng.uniform(0, 3) * math.sin(2 * math.pi * k / count)) for k in range(count)]
                cell.add(gdstk.Polygon(points, layer))
            else:
                points = [(x, y), (x + rng.uniform(1, 5), y), (x + rng.uniform(1, 5), y + rng.uniform(1, 5))]
                cell.add(gdstk.FlexPath(points, 0.2, simple_path=True, layer=layer))
        leaf_cells.append(cell)

    def place(parent, children, singles, arrays, pitch, largest=12):
        for _ in range(singles):
            child = rng.choice(children)
            parent.add(gdstk.Reference(child, (rng.uniform(0, 500), rng.uniform(0, 500)),
                                       rotation=math.pi / 2 * rng.randint(0, 3), x_reflection=rng.random() < 0.3))
        for _ in range(arrays):
            child = rng.choice(children)
            parent.add(gdstk.Reference(child, (rng.uniform(0, 500), rng.uniform(0, 500)),
                                       rotation=math.pi / 2 * rng.randint(0, 3), columns=rng.randint(2, largest),
                                       rows=rng.randint(2, largest), spacing=(pitch, pitch)))

    middle_cells = []
    for n in range(middles):
        cell = library.new_cell(f"middle_{n}")
        place(cell, leaf_cells, rng.randint(10, 40), rng.randint(1, 3), 25)
        middle_cells.append(cell)
    block_cells = []
    for n in range(blocks):
        cell = library.new_cell(f"block_{n}")
        place(cell, middle_cells, rng.randint(5, 15), rng.randint(1, 2), 600)
        block_cells.append(cell)
    top = library.new_cell(HIERARCHICAL_TOP)
    place(top, block_cells, 8, 3, 8000, 4)
    return library


def write_hierarchical_gds(path, seed=7):
    hierarchical_library(seed).write_gds(path)


def write_hierarchical_oas(path, seed=7):
    hierarchical_library(seed).write_oas(path, compression_level=1)


def route_points(rng, start, hops, step):
    """A Manhattan route from `start`: `hops` legs of about `step` each,
    turning at every point, on the nanometre grid."""
    x, y = start
    points = [(x, y)]
    horizontal = True
    for _ in range(hops):
        leg = rng.uniform(step * 0.5, step * 1.5) * rng.choice([-1, 1])
        if horizontal:
            x += leg
        else:
            y += leg
        points.append((round(x, 3), round(y, 3)))
        horizontal = not horizontal
    return points


def routed_library(seed=11, devices=180, blocks=80, groups=12):
    """A gdstk library of devices + blocks + groups + 1 cells: devices on
    the waveguide core (1, 0), slab (2, 0), heater (11, 0), via (12, 0),
    metal (13, 0) and cladding (111, 0) layers, each added as a designer
    adds them (core, cladding, heater, vias, pads, ...); blocks and groups
    place them with quarter turns and route waveguides between them, whose
    bends of 1 nm tolerance make outlines of hundreds of vertices."""
    rng = random.Random(seed)
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    tolerance = 1e-3
    device_cells = []
    for n in range(devices):
        kind = n % 4
        cell = library.new_cell(f"device_{n}")
        if kind == 0:  # ring resonator with a heater and pads
            r = rng.uniform(5, 20)
            cell.add(gdstk.ellipse((0, r + 0.7), r, inner_radius=r - 0.5, tolerance=tolerance, layer=1))
            cell.add(gdstk.rectangle((-r - 10, -0.25), (r + 10, 0.25), layer=1))
            cell.add(gdstk.ellipse((0, r + 0.7), r + 2, inner_radius=r - 2.5, tolerance=tolerance, layer=111))
            cell.add(gdstk.rectangle((-r - 10, -2), (r + 10, 2), layer=111))
            cell.add(gdstk.ellipse((0, r + 0.7), r + 0.5, inner_radius=r - 1, initial_angle=-math.pi / 3,
                                   final_angle=4 * math.pi / 3, tolerance=tolerance, layer=11))
            for side in (-1, 1):
                cell.add(gdstk.rectangle((side * r - 1, r - 4), (side * r + 1, r - 2), layer=12))
                cell.add(gdstk.rectangle((side * (r + 20) - 40, r - 50), (side * (r + 20) + 40, r + 30), layer=13))
            cell.add(gdstk.Label(f"ring{n}", (0, r + 0.7), layer=10))
        elif kind == 1:  # MMI with tapers
            w, length = rng.uniform(3, 8), rng.uniform(20, 60)
            cell.add(gdstk.rectangle((0, -w / 2), (length, w / 2), layer=1))
            for k in (-1, 1):
                y = k * w / 4
                cell.add(gdstk.Polygon([(-10, y - 0.25), (0, y - 0.75), (0, y + 0.75), (-10, y + 0.25)], layer=1))
                cell.add(gdstk.Polygon([(length + 10, y - 0.25), (length, y - 0.75), (length, y + 0.75),
                                        (length + 10, y + 0.25)], layer=1))
            cell.add(gdstk.rectangle((-10, -w / 2 - 3), (length + 10, w / 2 + 3), layer=111))
        elif kind == 2:  # focusing grating coupler
            r0 = rng.uniform(15, 25)
            for t in range(rng.randint(20, 30)):
                r = r0 + 0.63 * t
                cell.add(gdstk.ellipse((0, 0), r + 0.3, inner_radius=r, initial_angle=-math.pi / 9,
                                       final_angle=math.pi / 9, tolerance=tolerance, layer=2))
            spread = r0 * math.tan(math.pi / 9)
            cell.add(gdstk.Polygon([(0, -0.25), (r0, -spread), (r0, spread), (0, 0.25)], layer=1))
            cell.add(gdstk.ellipse((0, 0), r0 + 22, initial_angle=-math.pi / 8, final_angle=math.pi / 8,
                                   tolerance=tolerance, layer=111))
        else:  # spiral delay line
            points = [(0, 0)]
            x = y = 0
            for k in range(rng.randint(3, 8) * 4):
                d = 30 + 4 * k
                x, y = [(x + d, y), (x, y + d), (x - d - 4, y), (x, y - d - 4)][k % 4]
                points.append((x, y))
            for width, layer in ((0.5, 1), (3, 111)):
                cell.add(*gdstk.FlexPath(points, width, bend_radius=8, tolerance=tolerance, layer=layer).to_polygons())
        device_cells.append(cell)

    def routes(cell, count, span, hops):
        for _ in range(count):
            points = route_points(rng, (rng.uniform(0, span), rng.uniform(0, span)), rng.randint(*hops), span / 6)
            radius = rng.uniform(10, 25)
            for width, layer in ((0.5, 1), (4, 111)):
                cell.add(*gdstk.FlexPath(points, width, bend_radius=radius, tolerance=tolerance,
                                         layer=layer).to_polygons())
            if rng.random() < 0.3:
                metal = route_points(rng, (rng.uniform(0, span), rng.uniform(0, span)), 3, span / 5)
                cell.add(*gdstk.FlexPath(metal, 10, layer=13).to_polygons())

    block_cells = []
    for n in range(blocks):
        cell = library.new_cell(f"block_{n}")
        for _ in range(rng.randint(6, 15)):
            cell.add(gdstk.Reference(rng.choice(device_cells), (rng.uniform(0, 800), rng.uniform(0, 800)),
                                     rotation=math.pi / 2 * rng.randint(0, 3)))
        routes(cell, rng.randint(11, 27), 800, (2, 6))
        block_cells.append(cell)
    group_cells = []
    for n in range(groups):
        cell = library.new_cell(f"group_{n}")
        for _ in range(rng.randint(4, 8)):
            cell.add(gdstk.Reference(rng.choice(block_cells), (rng.uniform(0, 4000), rng.uniform(0, 4000)),
                                     rotation=math.pi / 2 * rng.randint(0, 3), x_reflection=rng.random() < 0.2))
        routes(cell, 24, 4000, (3, 8))
        group_cells.append(cell)
    top = library.new_cell(HIERARCHICAL_TOP)
    for n, cell in enumerate(group_cells):
        top.add(gdstk.Reference(cell, (5000 * (n % 4), 5000 * (n // 4))))
    top.add(gdstk.Reference(device_cells[0], (0, -2000), columns=10, rows=4, spacing=(200, 200)))
    routes(top, 20, 20000, (4, 10))
    return library


def write_routed_gds(path, seed=11):
    # gdstk cuts polygons beyond 199 vertices unless told otherwise; layout
    # tools keep them whole.
    routed_library(seed).write_gds(path, max_points=8190)


def long_polygon(rng, vertices=600):
    """A wavy ring outline of `vertices` points on the nanometre grid, about
    10 um across."""
    x, y = rng.uniform(-5000, 5000), rng.uniform(-5000, 5000)
    radius, lobes, depth = rng.uniform(3, 6), rng.randint(3, 9), rng.uniform(0.02, 0.1)
    points = []
    for k in range(vertices):
        angle = 2 * math.pi * k / vertices
        r = radius * (1 + depth * math.sin(lobes * angle))
        points.append((round(x + r * math.cos(angle), 3), round(y + r * math.sin(angle), 3)))
    return points


def write_long_polygons_gds(path, count=20_000, vertices=600, seed=3):
    """One cell "top" of `count` polygons of `vertices` points each on layer
    (1, 0), written by gdstk (by KLayout's module when gdstk is missing)."""
    rng = random.Random(seed)
    outlines = [long_polygon(rng, vertices) for _ in range(count)]
    if gdstk:
        library = gdstk.Library(unit=1e-6, precision=1e-9)
        library.new_cell("top").add(*[gdstk.Polygon(points, 1) for points in outlines])
        library.write_gds(path, max_points=8190)
        return
    layout = kdb.Layout()
    layout.dbu = 0.001
    shapes = layout.create_cell("top").shapes(layout.layer(1, 0))
    for points in outlines:
        shapes.insert(kdb.DPolygon([kdb.DPoint(*p) for p in points], True))
    layout.write(path)


def flattened_count(library):
    """Shapes of the top cell after flattening, counted per cell."""
    counts = {}

    def count(cell):
        if cell.name not in counts:
            own = len(cell.polygons) + len(cell.paths)
            for reference in cell.references:
                repeats = reference.repetition.size if reference.repetition.size else 1
                own += repeats * count(reference.cell)
            counts[cell.name] = own
        return counts[cell.name]

    return count(next(c for c in library.cells if c.name == HIERARCHICAL_TOP))


def write_repetition_file(layout, path):
    """KLayout's most compact OASIS form (repetitions found, CBLOCKs), as
    repetition-heavy files in use are written."""
    options = kdb.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_compression_level = 10
    options.oasis_write_cblocks = True
    layout.write(path, options)


def write_repetition_oas(path, scale=1, lattice=(2000, 1000, 1000, 1000), scattered=200_000):
    """A few shapes with large repetitions: boxes on a 2000 x 1000 lattice,
    two-point paths on a 1000 x 1000 lattice and a polygon at 200,000
    scattered places (scale 1: 3.2 million shapes); `lattice` (box columns and
    rows, path columns and rows) and `scattered` make smaller variants. KLayout's
    writer finds the repetitions; the shapes are made by flattening arrays, so
    the file is written in seconds. Returns the number of shapes it expands to."""
    box_columns, box_rows, path_columns, path_rows = lattice
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    box = layout.create_cell("box")
    box.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 1000, 500))
    path_cell = layout.create_cell("path")
    path_cell.shapes(layout.layer(2, 0)).insert(kdb.Path([kdb.Point(0, 0), kdb.Point(2000, 0)], 200))
    polygon = layout.create_cell("polygon")
    polygon.shapes(layout.layer(3, 0)).insert(
        kdb.Polygon([kdb.Point(0, 0), kdb.Point(800, 0), kdb.Point(800, 300), kdb.Point(200, 700)]))
    top.insert(kdb.CellInstArray(box.cell_index(), kdb.Trans(), kdb.Vector(2000, 0), kdb.Vector(0, 2000),
                                 box_columns * scale, box_rows))
    top.insert(kdb.CellInstArray(path_cell.cell_index(), kdb.Trans(0, 3000000), kdb.Vector(3000, 0),
                                 kdb.Vector(0, 2000), path_columns * scale, path_rows))
    rng = random.Random(5)
    places = set()
    while len(places) < scattered * scale:
        places.add((rng.randrange(0, 2_000_000) * 10, rng.randrange(0, 2_000_000) * 10 + 6_000_000))
    index = polygon.cell_index()
    for x, y in sorted(places):
        top.insert(kdb.CellInstArray(index, kdb.Trans(x, y)))
    top.flatten(-1, True)
    write_repetition_file(layout, path)
    return (box_columns * box_rows + path_columns * path_rows + scattered) * scale


def write_drc_like_oas(path, scale=1):
    """A look-alike of public design-rule test files: a few nested cells whose
    shapes on several layers carry regular repetitions (boxes and paths on
    lattices, a box row along a diagonal) and irregular ones (polygons and
    boxes at scattered places), placed as arrays up to one top cell; written
    by KLayout, which finds the repetitions. Returns the number of shapes the
    top cell expands to."""
    rng = random.Random(11)
    layout = kdb.Layout()
    layout.dbu = 0.001
    box = layout.create_cell("unit_box")
    box.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 400, 400))
    path_cell = layout.create_cell("unit_path")
    path_cell.shapes(layout.layer(2, 0)).insert(kdb.Path([kdb.Point(0, 0), kdb.Point(1500, 0), kdb.Point(1500, 900)], 150))
    polygon = layout.create_cell("unit_polygon")
    polygon.shapes(layout.layer(3, 0)).insert(
        kdb.Polygon([kdb.Point(0, 0), kdb.Point(600, 0), kdb.Point(600, 250), kdb.Point(300, 500), kdb.Point(0, 250)]))
    small = layout.create_cell("unit_small")
    small.shapes(layout.layer(4, 0)).insert(kdb.Box(0, 0, 120, 80))

    def flat_cell(name, placements):
        cell = layout.create_cell(name)
        for unit, trans, a, b, na, nb in placements:
            cell.insert(kdb.CellInstArray(unit.cell_index(), trans, a, b, na, nb))
        cell.flatten(-1, True)
        return cell

    n = 150 * scale
    block = flat_cell("block", [
        (box, kdb.Trans(), kdb.Vector(800, 0), kdb.Vector(0, 800), n, n),
        (path_cell, kdb.Trans(0, n * 800 + 1000), kdb.Vector(2000, 0), kdb.Vector(0, 1200), n // 2, n // 3),
        (box, kdb.Trans(n * 800 + 2000, 0), kdb.Vector(700, 700), kdb.Vector(0, 0), n, 1),
    ])
    scattered = layout.create_cell("scattered")
    for unit, count, extent in ((polygon, 20000 * scale, 200_000), (small, 20000 * scale, 150_000)):
        for x, y in sorted({(rng.randrange(0, extent) * 5, rng.randrange(0, extent) * 5) for _ in range(count)}):
            scattered.insert(kdb.CellInstArray(unit.cell_index(), kdb.Trans(x, y)))
    scattered.flatten(-1, True)
    chip = layout.create_cell("chip")
    chip.insert(kdb.CellInstArray(block.cell_index(), kdb.Trans(), kdb.Vector(150_000, 0), kdb.Vector(0, 150_000), 3, 3))
    chip.insert(kdb.CellInstArray(scattered.cell_index(), kdb.Trans(0, 500_000)))
    top = layout.create_cell("TOP")
    top.insert(kdb.CellInstArray(chip.cell_index(), kdb.Trans(), kdb.Vector(2_000_000, 0), kdb.Vector(0, 2_000_000), 2, 2))
    top.insert(kdb.CellInstArray(scattered.cell_index(), kdb.Trans(1, False, 5_000_000, 0)))
    write_repetition_file(layout, path)
    block_shapes = n * n + (n // 2) * (n // 3) + n
    scattered_shapes = scattered.shapes(layout.layer(3, 0)).size() + scattered.shapes(layout.layer(4, 0)).size()
    return 4 * (9 * block_shapes + scattered_shapes) + scattered_shapes


def write_medium_repetitions_oas(path, shapes=300, arrays=5, side=30):
    """A small file (a few kB) of many medium repetitions: `shapes` boxes,
    paths and triangles on five layers, each repeated in `arrays` arrays of
    side x side at random places, flattened so that KLayout's writer finds
    the repetitions. No repetition is large; together they expand to
    shapes * arrays * side^2 shapes (1.35 million), which the default load
    compacts. Returns that number."""
    rng = random.Random(3)
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    for k in range(shapes):
        unit = layout.create_cell(f"u{k}")
        layer = layout.layer(1 + k % 5, 0)
        if k % 3 == 0:
            unit.shapes(layer).insert(kdb.Box(0, 0, 100 + k, 200 + 2 * k))
        elif k % 3 == 1:
            unit.shapes(layer).insert(kdb.Path([kdb.Point(0, 0), kdb.Point(300 + k, 0)], 50 + 2 * (k % 40)))
        else:
            unit.shapes(layer).insert(kdb.Polygon([kdb.Point(0, 0), kdb.Point(300 + k, 0), kdb.Point(150, 200 + k)]))
        for _ in range(arrays):
            x, y = rng.randrange(0, 10_000_000), rng.randrange(0, 10_000_000)
            top.insert(kdb.CellInstArray(unit.cell_index(), kdb.Trans(x, y), kdb.Vector(1000 + k, 0),
                                         kdb.Vector(0, 1300 + k), side, side))
    top.flatten(-1, True)
    write_repetition_file(layout, path)
    return shapes * arrays * side * side


# --- One program in a process of its own


def run_measured(code, one_core=False, timeout=3600):
    """Runs `code` (Python text that sets `seconds`, `result` and, measured
    after its imports and set-up, `base`: the resident KiB before the timed
    work) in a fresh interpreter of its own, pinned to CPU 0 when asked, and
    returns (seconds, peak resident MiB of that process, peak MiB above
    `base`, result text); (inf, nan, nan, the last line of the error) when it
    fails."""
    script = textwrap.dedent(code) + textwrap.dedent("""
        import sys
        with open("/proc/self/status") as status:
            peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
        sys.stdout.write(f"\\n@@{seconds!r} {peak / 1024!r} {(peak - base) / 1024!r} {result}")
        """)
    command = [sys.executable, "-c", script]
    if one_core:
        command = ["taskset", "-c", "0"] + command
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    try:
        completed = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=environment)
    except subprocess.TimeoutExpired:
        return math.inf, math.nan, math.nan, "timed out"
    if completed.returncode != 0:
        lines = completed.stderr.strip().splitlines()
        return math.inf, math.nan, math.nan, lines[-1] if lines else f"exit status {completed.returncode}"
    seconds, peak, growth, result = completed.stdout.rsplit("@@", 1)[1].split(" ", 3)
    return float(seconds), float(peak), float(growth), result


# Set-up of each library in a child: imports, then `base`.
SETUP = {
    "ours": """
        import warnings
        warnings.simplefilter("ignore", RuntimeWarning)
        import zelphane.extension as zx
        zx.config.default_technology = zx.basic_technology()
        """,
    "gdstk": """
        import gdstk
        """,
    "klayout": """
        import klayout.db as kdb
        """,
}

TIMING = """
    import time
    def resident():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    def best(run, prepare=lambda: None, repeat={repeat}):
        global base
        fastest = float("inf")
        for _ in range(repeat):
            state = prepare()
            if _ == 0:
                base = resident()
            start = time.perf_counter()
            out = run(state)
            fastest = min(fastest, time.perf_counter() - start)
            if _ + 1 < repeat:
                del out
        return fastest, out
    """

# What each library does per case; `state` comes from `prepare`. Reads time
# the read; the rest time one call on a design read beforehand (not timed).
LOADERS = {
    "ours": "zx.load_layout(PATH{options})",
    "gdstk": "gdstk.read_gds(PATH)",
    "gdstk-oas": "gdstk.read_oas(PATH)",
    "klayout": "(lambda layout: (layout.read(PATH), layout)[1])(kdb.Layout())",
}


def case_code(library, action, path, repeat, options=""):
    """Python text for one library and action on the design at `path`:
    read, write_gds, write_oas, bounds, get_structures or flatten."""
    kind = "gdstk" if library.startswith("gdstk") else library
    loader = LOADERS["gdstk-oas" if kind == "gdstk" and path.endswith(".oas") else kind].replace(
        "{options}", options)
    top = {"ours": f"cells[{HIERARCHICAL_TOP!r}]", "gdstk": f"next(c for c in lib.top_level() if c.name == {HIERARCHICAL_TOP!r})",
           "klayout": f"lib.cell({HIERARCHICAL_TOP!r})"}[kind]
    target = repr(path + f".{library}.out")
    actions = {
        ("ours", "read"): "lambda _: zx.load_layout(PATH{options})",
        ("ours", "write_gds"): f"lambda top: zx.write_layout({target} + '.gds', top)",
        ("ours", "write_oas"): f"lambda top: zx.write_layout({target} + '.oas', top, compression_level=1)",
        ("ours", "bounds"): "lambda top: top.bounds()",
        ("ours", "get_structures"): "lambda top: top.get_structures()",
        ("ours", "flatten"): "lambda top: top.flatten()",
        ("gdstk", "read"): f"lambda _: {loader}",
        ("gdstk", "write_gds"): f"lambda lib: lib.write_gds({target} + '.gds')",
        ("gdstk", "write_oas"): f"lambda lib: lib.write_oas({target} + '.oas', compression_level=1)",
        ("gdstk", "bounds"): "lambda top: top.bounding_box()",
        ("gdstk", "get_structures"): "lambda top: top.get_polygons()",
        ("gdstk", "flatten"): "lambda top: top.flatten()",
        ("klayout", "read"): f"lambda _: {loader}",
        ("klayout", "write_gds"): f"lambda lib: lib.write({target} + '.gds')",
        ("klayout", "write_oas"): f"lambda lib: lib.write({target} + '.oas')",
        ("klayout", "bounds"): "lambda top: top.dbbox()",
        ("klayout", "get_structures"): "lambda top: list(kdb.Region(top.begin_shapes_rec_overlapping("
                                       "top.layout().layer(1, 0), top.bbox())).each())",
        ("klayout", "flatten"): "lambda top: top.flatten(-1, True)",
    }
    run = actions[(kind, action)].replace("{options}", options)
    if action == "read":
        prepare = "lambda: None"
    elif kind == "ours":
        prepare = f"lambda: (lambda cells: {top})({loader})"
    elif kind == "gdstk":
        prepare = f"lambda: (lambda lib: lib if {action!r}.startswith('write') else {top})({loader})"
    else:
        # A KLayout cell does not keep its layout alive.
        prepare = (f"lambda: (lambda lib: (kept.append(lib), lib if {action!r}.startswith('write') else {top})[1])"
                   f"({loader})")
    count = {"read": "len(out) if isinstance(out, dict) else out.cells() if hasattr(out, 'cell') else len(out.cells)",
             "get_structures": "sum(map(len, out.values())) if isinstance(out, dict) else len(out)"}.get(
        action, "''")
    return (textwrap.dedent(SETUP[kind]) + textwrap.dedent(TIMING.replace("{repeat}", str(repeat))) +
            f"PATH = {path!r}\nkept = []\nseconds, out = best({run}, {prepare})\nresult = {count}\n")


def design_rows(directory, repeat=3, one_core=True, cases=None):
    """Measures our module, gdstk and KLayout's module, each in processes of
    its own, on the hierarchical and routed designs, the cell of long
    polygons and the repetition-heavy OASIS file, and prints one row per
    case: seconds (the best of `repeat`), the peak resident memory of the
    process and its growth over the set-up, the ratio ours / peer, and the
    same seconds on one core (taskset -c 0). `cases` limits the rows to those
    whose name holds one of its texts."""
    libraries = [name for name, module in (("gdstk", gdstk), ("klayout", kdb)) if module]
    gds = os.path.join(directory, "hierarchical.gds")
    oas = os.path.join(directory, "hierarchical.oas")
    routed = os.path.join(directory, "routed.gds")
    long_polygons = os.path.join(directory, "long-polygons.gds")
    repetitions = os.path.join(directory, "repetitions.oas")
    medium = os.path.join(directory, "medium-repetitions.oas")
    drc_like = os.path.join(directory, "drc-like.oas")
    if gdstk and not os.path.exists(gds):
        write_hierarchical_gds(gds)
        write_hierarchical_oas(oas)
    if gdstk and not os.path.exists(routed):
        write_routed_gds(routed)
    if (gdstk or kdb) and not os.path.exists(long_polygons):
        write_long_polygons_gds(long_polygons)
    if kdb and not os.path.exists(repetitions):
        write_repetition_oas(repetitions)
        write_medium_repetitions_oas(medium)
        write_drc_like_oas(drc_like)
    rows = [
        ("GDSII read, hierarchical design", gds, "read", ""),
        ("GDSII read, routed design", routed, "read", ""),
        ("GDSII read, 20,000 polygons of 600 vertices", long_polygons, "read", ""),
        ("OASIS read, hierarchical design", oas, "read", ""),
        ("OASIS read, repetitions (default load)", repetitions, "read", ""),
        ("OASIS read, repetitions, compact=False", repetitions, "read", ", compact=False"),
        ("OASIS read, medium repetitions (default load)", medium, "read", ""),
        ("OASIS read, DRC look-alike (default load)", drc_like, "read", ""),
        ("GDSII write, hierarchical design", gds, "write_gds", ""),
        ("OASIS write, hierarchical design", gds, "write_oas", ""),
        ("bounds, hierarchical design", gds, "bounds", ""),
        ("get_structures, hierarchical design", gds, "get_structures", ""),
        ("flatten, hierarchical design", gds, "flatten", ""),
    ]
    header = f"{'case':<42}{'ours s':>9}{'MiB':>7}{'+MiB':>7}{'1 core':>9}"
    for name in libraries:
        header += f" | {name + ' s':>10}{'MiB':>7}{'+MiB':>7}{'1 core':>9}{'ratio':>7}{'1c':>7}"
    print(header)
    for name, path, action, options in rows:
        if cases and not any(text in name for text in cases):
            continue
        if not os.path.exists(path):
            continue
        heavy = action in ("flatten", "get_structures") or "repetitions" in name
        # A read runs once per process, as a script reads a file (a heap that
        # an earlier read left behind would serve the next), `repeat`
        # processes each; the libraries take turns, so that the machine's
        # load falls on all of them alike.
        fresh = action == "read"
        count = 1 if heavy or fresh else repeat

        def applicable(library):
            if library != "ours" and options:
                return False
            return not (library == "klayout" and action == "get_structures")  # one layer at a time

        runs = {library: ([], []) for library in ["ours"] + libraries if applicable(library)}
        for _ in range(repeat if fresh else 1):
            for library, (many, one) in runs.items():
                code = case_code(library, action, path, count, options)
                many.append(run_measured(code))
                one.append(run_measured(code, one_core=True) if one_core else (math.nan,) * 4)

        def fastest(measured):
            return min(measured, key=lambda run: run[0])

        (seconds, peak, growth, _), (single, *_rest) = fastest(runs["ours"][0]), fastest(runs["ours"][1])
        line = f"{name:<42}{seconds:>9.4f}{peak:>7.0f}{growth:>7.0f}{single:>9.4f}"
        for library in libraries:
            if library not in runs:
                line += f" | {'-':>10}{'':>7}{'':>7}{'':>9}{'':>6}{'':>6}"
                continue
            (p_seconds, p_peak, p_growth, _), (p_single, *_rest) = fastest(runs[library][0]), fastest(runs[library][1])
            line += (f" | {p_seconds:>10.4f}{p_peak:>7.0f}{p_growth:>7.0f}{p_single:>9.4f}"
                     f"{seconds / p_seconds:>7.2f}{single / p_single:>7.2f}")
        print(line, flush=True)


def main():
    if sys.argv[1:2] == ["--rows"]:
        directory = sys.argv[2] if len(sys.argv) > 2 else "."
        design_rows(directory, cases=sys.argv[3:])
        return
    directory = sys.argv[1] if len(sys.argv) > 1 else "."
    if gdstk:
        path = os.path.join(directory, "hierarchical.gds")
        library = hierarchical_library()
        library.write_gds(path)
        print(f"{path}: {os.path.getsize(path) / 2**20:.1f} MiB, {len(library.cells)} cells, "
              f"{flattened_count(library)} shapes flattened")
        path = os.path.join(directory, "routed.gds")
        library = routed_library()
        library.write_gds(path, max_points=8190)
        polygons = [p for c in library.cells for p in c.polygons]
        print(f"{path}: {os.path.getsize(path) / 2**20:.1f} MiB, {len(library.cells)} cells, {len(polygons)} "
              f"polygons of {sum(len(p.points) for p in polygons)} vertices")
    if gdstk or kdb:
        path = os.path.join(directory, "long-polygons.gds")
        write_long_polygons_gds(path)
        print(f"{path}: {os.path.getsize(path) / 2**20:.1f} MiB")
    if kdb:
        path = os.path.join(directory, "repetitions.oas")
        count = write_repetition_oas(path)
        print(f"{path}: {os.path.getsize(path) / 2**10:.1f} KiB, {count} shapes expanded")


if __name__ == "__main__":
    main()
