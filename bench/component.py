"""Times component hierarchy queries beside gdstk and KLayout's database
module on the same hierarchy, each library in a fresh process of its own
(all cores and one core, taking turns over several rounds), with the peak
memory of each process and the ratio ours / fastest peer (median times):

- bounds, the FIRST query of freshly built arrays (1000 x 1000 turned by 90
  degrees, 316 x 316) of a cell drawn like a real one: a routed waveguide
  with bends, a ring of 256 vertices, a taper and pads on four layers; the
  cell and the array are built anew for every run and one bounds() is
  timed, so nothing measured before can help;
- bounds, first query, of 10^5 single references to 500 such cells (each
  cell different), and get_structures and flatten of the same;
- the easy cases of earlier rounds, kept for comparison: a one-polygon
  cell in the same arrays, bounds asked again and again of one array, 10^5
  references to one one-polygon cell, a 316 x 316 array's polygons;
- bounds (first call after a load), get_structures and flatten of the
  hierarchical design of bench/layout_designs.py.

gdstk keeps no cell boxes and draws a FlexPath's polygons when asked;
KLayout keeps cell boxes once computed, so each run measures its first
query after a fresh build. Paths are drawn by each library's own rule:
ours samples each side of the outline within the tolerance and gives more
vertices than the peers.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/component.py
`--repeat N` runs per process, `--rounds N` processes per library and core
setting, `--only TEXT` cases whose name holds TEXT, `--no-designs` leaves out
the hierarchical design, `--baseline PYTHONPATH` times another build of the
module in turn with ours. Peers that are not installed are left out. Peak
memory is that of each process, with its growth over the imports.
"""

import argparse
import math
import os
import random
import sys
import tempfile

import child_runs

LEAF = [(0, 0), (4, 0), (4, 1), (1, 3)]
WIDTH, RADIUS, TOLERANCE = 0.5, 5.0, 0.005


# --- Cells drawn like real ones, as lists of items every library can build


def ring(n, cx, cy, r):
    return [(cx + r * math.cos(2 * math.pi * k / n), cy + r * math.sin(2 * math.pi * k / n)) for k in range(n)]


def route(rng, start, turns):
    """Corners of a Manhattan waveguide: runs of 12 to 40 between 90 degree
    corners, long enough for bends of radius 5 at both ends."""
    x, y = start
    corners = [(x, y)]
    horizontal = True
    for _ in range(turns + 1):
        step = round(rng.uniform(12, 40), 3) * (1 if horizontal else rng.choice((-1, 1)))
        x, y = (x + step, y) if horizontal else (x, y + step)
        corners.append((round(x, 3), round(y, 3)))
        horizontal = not horizontal
    return corners


def cell_items(seed):
    """A device cell: a routed waveguide, a ring, a taper and pads."""
    rng = random.Random(seed)
    items = [("path", (1, 0), route(rng, (0.0, 0.0), rng.randint(2, 4)))]
    cx, cy, r = rng.uniform(10, 30), rng.uniform(-30, -15), rng.uniform(5, 9)
    items.append(("polygon", (1, 0), ring(256, cx, cy, r)))
    items.append(("polygon", (2, 0), ring(64, cx, cy, r + 2)))
    length = rng.uniform(10, 20)
    items.append(("polygon", (1, 0), [(-length, -3), (0, -0.25), (0, 0.25), (-length, 3)]))
    for k in range(rng.randint(2, 4)):
        x, y = rng.uniform(-20, 40), rng.uniform(10, 40)
        items.append(("rectangle", (3 + k % 2, 0), (round(x, 3), round(y, 3), round(x + 8, 3), round(y + 8, 3))))
    return items


# --- Ours


def our_path(corners):
    import zelphane.extension as zx

    path = zx.Path(corners[0], WIDTH)
    position = corners[0]
    for k in range(1, len(corners) - 1):
        a, b, c = corners[k - 1], corners[k], corners[k + 1]
        d_in = (math.copysign(1, b[0] - a[0]) if b[0] != a[0] else 0, math.copysign(1, b[1] - a[1]) if b[1] != a[1] else 0)
        d_out = (math.copysign(1, c[0] - b[0]) if c[0] != b[0] else 0, math.copysign(1, c[1] - b[1]) if c[1] != b[1] else 0)
        before = (b[0] - RADIUS * d_in[0], b[1] - RADIUS * d_in[1])
        if before != position:
            path.segment(before)
        path.turn(90 if d_in[0] * d_out[1] - d_in[1] * d_out[0] > 0 else -90, RADIUS)
        position = (b[0] + RADIUS * d_out[0], b[1] + RADIUS * d_out[1])
    path.segment(corners[-1])
    return path


def our_cell(name, items):
    import zelphane.extension as zx

    cell = zx.Component(name)
    for kind, layer, data in items:
        if kind == "path":
            cell.add(layer, our_path(data))
        elif kind == "polygon":
            cell.add(layer, zx.Polygon(data))
        else:
            cell.add(layer, zx.Rectangle(data[:2], data[2:]))
    return cell


def our_leaf():
    import zelphane.extension as zx

    return zx.Component("leaf").add((1, 0), zx.Polygon(LEAF))


def our_array(leaf, columns, rows, rotation, pitch):
    import zelphane.extension as zx

    return zx.Component("top").add(zx.Reference(leaf, (0, 0), rotation, 1, False, columns, rows, (pitch, pitch)))


def our_singles(cells, places):
    import zelphane.extension as zx

    return zx.Component("top").add(
        *[zx.Reference(cells[k % len(cells)], origin, rotation) for k, (origin, rotation) in enumerate(places)])


# --- gdstk


def gdstk_cell(name, items):
    import gdstk

    cell = gdstk.Cell(name)
    for kind, (layer, datatype), data in items:
        if kind == "path":
            path = gdstk.FlexPath(data[0], WIDTH, bend_radius=RADIUS, tolerance=TOLERANCE, layer=layer,
                                  datatype=datatype)
            path.segment(data[1:])
            cell.add(path)
        elif kind == "polygon":
            cell.add(gdstk.Polygon(data, layer, datatype))
        else:
            cell.add(gdstk.rectangle(data[:2], data[2:], layer, datatype))
    return cell


def gdstk_leaf():
    import gdstk

    leaf = gdstk.Cell("leaf")
    leaf.add(gdstk.Polygon(LEAF, 1, 0))
    return leaf


def gdstk_array(leaf, columns, rows, rotation, pitch):
    import gdstk

    top = gdstk.Cell("top")
    reference = gdstk.Reference(leaf, (0, 0), math.radians(rotation))
    reference.repetition = gdstk.Repetition(columns, rows, spacing=(pitch, pitch))
    top.add(reference)
    return top


def gdstk_singles(cells, places):
    import gdstk

    top = gdstk.Cell("top")
    top.add(*[gdstk.Reference(cells[k % len(cells)], origin, math.radians(rotation))
              for k, (origin, rotation) in enumerate(places)])
    return top


# --- KLayout


def klayout_layout():
    import klayout.db as kdb

    # KLayout's coordinates are 32 bits: its usual unit of 1 nm holds the
    # arrays' extent, ours of 10 pm would not.
    layout = kdb.Layout()
    layout.dbu = 1e-3
    return layout


def klayout_cell(layout, name, items):
    import klayout.db as kdb

    cell = layout.create_cell(name)
    per_circle = max(4, math.ceil(math.pi / math.acos(1 - TOLERANCE / RADIUS)))
    for kind, layer, data in items:
        shapes = cell.shapes(layout.layer(*layer))
        if kind == "path":
            spine = kdb.DPath([kdb.DPoint(*p) for p in data], WIDTH)
            shapes.insert(spine.round_corners(RADIUS, per_circle, 1e-3).polygon())
        elif kind == "polygon":
            shapes.insert(kdb.DPolygon([kdb.DPoint(*p) for p in data]))
        else:
            shapes.insert(kdb.DBox(*data))
    return cell


def klayout_leaf(layout):
    import klayout.db as kdb

    leaf = layout.create_cell("leaf")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in LEAF]))
    return leaf


def klayout_array(layout, leaf, columns, rows, rotation, pitch):
    import klayout.db as kdb

    top = layout.create_cell("top")
    top.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DTrans(rotation // 90, False, 0, 0),
                                  kdb.DVector(pitch, 0), kdb.DVector(0, pitch), columns, rows))
    return top


def klayout_singles(layout, cells, places):
    import klayout.db as kdb

    top = layout.create_cell("top")
    for k, ((x, y), rotation) in enumerate(places):
        top.insert(kdb.DCellInstArray(cells[k % len(cells)].cell_index(), kdb.DTrans(rotation // 90, False, x, y)))
    return top


def klayout_polygons(layout, top):
    import klayout.db as kdb

    return [p for index in layout.layer_indexes() for p in kdb.Region(top.begin_shapes_rec(index)).each()]


# --- Cases


def placements(count, seed=1):
    rng = random.Random(seed)
    return [((round(rng.uniform(-1e4, 1e4), 3), round(rng.uniform(-1e4, 1e4), 3)), 90 * rng.randint(0, 3))
            for _ in range(count)]


def device_items(count):
    return [cell_items(seed) for seed in range(count)]


def plain_bounds(timed):
    """Our bounds as plain numbers for the printed result, converted after
    the timing: the call returns NumPy arrays, and turning them into tuples
    costs about a microsecond, three times a call that finds its box kept."""
    times, (low, high) = timed
    return times, (tuple(map(float, low)), tuple(map(float, high)))


def array_case(columns, rows, rotation, real, again=False):
    pitch = 80 if real else 10
    items = cell_items(7)

    def ours(repeat):
        leaf_of = (lambda: our_cell("device", items)) if real else our_leaf
        if again:
            top = our_array(leaf_of(), columns, rows, rotation, pitch)
            return plain_bounds(child_runs.timed_runs(repeat, lambda: top, lambda t: t.bounds()))
        return plain_bounds(child_runs.timed_runs(repeat, lambda: our_array(leaf_of(), columns, rows, rotation, pitch),
                                                  lambda t: t.bounds()))

    def gdstk_case(repeat):
        leaf_of = (lambda: gdstk_cell("device", items)) if real else gdstk_leaf
        if again:
            top = gdstk_array(leaf_of(), columns, rows, rotation, pitch)
            return child_runs.timed_runs(repeat, lambda: top, lambda t: t.bounding_box())
        # The leaf goes with the top cell's state: a reference does not keep it.
        return child_runs.timed_runs(repeat, lambda: (lambda leaf: (gdstk_array(leaf, columns, rows, rotation, pitch), leaf))(
            leaf_of()), lambda s: s[0].bounding_box())

    def klayout_case(repeat):
        def prepare():
            layout = klayout_layout()
            leaf = klayout_cell(layout, "device", items) if real else klayout_leaf(layout)
            return layout, klayout_array(layout, leaf, columns, rows, rotation, pitch)

        return child_runs.timed_runs(repeat, prepare, lambda s: s[1].dbbox())

    cases = {"ours": ours, "gdstk": gdstk_case}
    if not again:
        cases["klayout"] = klayout_case
    return cases


def singles_cases(cell_count, count=100_000):
    places = placements(count)

    def our_state(real):
        cells = [our_cell(f"device_{k}", items) for k, items in enumerate(device_items(cell_count))] if real else [
            our_leaf()]
        return our_singles(cells, places)

    def gdstk_state(real):
        cells = [gdstk_cell(f"device_{k}", items) for k, items in enumerate(device_items(cell_count))] if real else [
            gdstk_leaf()]
        return gdstk_singles(cells, places), cells

    def klayout_state(real):
        layout = klayout_layout()
        cells = [klayout_cell(layout, f"device_{k}", items) for k, items in
                 enumerate(device_items(cell_count))] if real else [klayout_leaf(layout)]
        return layout, klayout_singles(layout, cells, places)

    def count_of(structures):
        return sum(map(len, structures.values())) if isinstance(structures, dict) else len(structures)

    real = cell_count > 1
    return {
        "bounds": {
            "ours": lambda repeat: plain_bounds(child_runs.timed_runs(repeat, lambda: our_state(real), lambda t: t.bounds())),
            "gdstk": lambda repeat: child_runs.timed_runs(repeat, lambda: gdstk_state(real), lambda s: s[0].bounding_box()),
            "klayout": lambda repeat: child_runs.timed_runs(repeat, lambda: klayout_state(real), lambda s: s[1].dbbox()),
        },
        "get_structures": {
            "ours": lambda repeat: child_runs.timed_runs(repeat, lambda: our_state(real), lambda t: count_of(t.get_structures())),
            "gdstk": lambda repeat: child_runs.timed_runs(repeat, lambda: gdstk_state(real), lambda s: len(s[0].get_polygons())),
            "klayout": lambda repeat: child_runs.timed_runs(repeat, lambda: klayout_state(real),
                                                 lambda s: len(klayout_polygons(*s))),
        },
        "flatten": {
            "ours": lambda repeat: child_runs.timed_runs(repeat, lambda: our_state(real), lambda t: t.flatten() and ""),
            "gdstk": lambda repeat: child_runs.timed_runs(repeat, lambda: gdstk_state(real), lambda s: s[0].flatten() and ""),
            "klayout": lambda repeat: child_runs.timed_runs(repeat, lambda: klayout_state(real),
                                                 lambda s: s[1].flatten(-1, True) and ""),
        },
    }


def all_cases():
    real = singles_cases(500)
    easy = singles_cases(1)
    return {
        "bounds, first query, 1000x1000 array turned 90, device cell": array_case(1000, 1000, 90, True),
        "bounds, first query, 316x316 array, device cell": array_case(316, 316, 0, True),
        "bounds, first query, 10^5 references to 500 device cells": real["bounds"],
        "get_structures, 10^5 references to 500 device cells": real["get_structures"],
        "flatten, 10^5 references to 500 device cells": real["flatten"],
        "(easy) bounds, first query, 1000x1000 array turned 90, one polygon": array_case(1000, 1000, 90, False),
        "(easy) bounds, asked again, 1000x1000 array turned 90, one polygon": array_case(1000, 1000, 90, False,
                                                                                         again=True),
        "(easy) bounds, first query, 10^5 references to one polygon": easy["bounds"],
        "(easy) get_structures, 10^5 references to one polygon": easy["get_structures"],
        "(easy) flatten, 10^5 references to one polygon": easy["flatten"],
        "(easy) get_structures, 316x316 array, one polygon": {
            "ours": lambda repeat: child_runs.timed_runs(repeat, lambda: our_array(our_leaf(), 316, 316, 0, 10),
                                              lambda t: len(t.get_structures((1, 0)))),
            "gdstk": lambda repeat: child_runs.timed_runs(repeat, lambda: (lambda leaf: (gdstk_array(leaf, 316, 316, 0, 10), leaf))(
                gdstk_leaf()), lambda s: len(s[0].get_polygons())),
            "klayout": lambda repeat: child_runs.timed_runs(
                repeat, lambda: (lambda layout: (layout, klayout_array(layout, klayout_leaf(layout), 316, 316, 0, 10)))(
                    klayout_layout()), lambda s: len(klayout_polygons(*s))),
        },
    }


def main():
    if sys.argv[1:2] == ["--child"]:
        child_runs.child_main(all_cases())
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--no-designs", action="store_true")
    parser.add_argument("--no-one-core", action="store_true")
    parser.add_argument("--baseline", help="PYTHONPATH of another build of the module, timed in turn with ours")
    args = parser.parse_args()
    child_runs.run_cases(os.path.abspath(__file__), child_runs.installed(all_cases()), args.repeat, args.rounds, args.only,
                         one_core=not args.no_one_core, baseline=args.baseline)
    if not args.no_designs:
        import layout_designs

        with tempfile.TemporaryDirectory() as directory:
            layout_designs.design_rows(directory, args.repeat, cases=["bounds", "get_structures", "flatten"])


if __name__ == "__main__":
    main()
