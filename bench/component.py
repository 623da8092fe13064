"""Times component hierarchy queries beside gdstk and KLayout's database
module on the same hierarchy, best of N runs, and prints ours, each peer and
the ratio ours / peer:

- bounds of a cell placing a 1000 x 1000 array turned by 90 degrees;
- bounds of a cell with 10^5 single references to one leaf cell;
- building those 10^5 references, gathering their polygons
  (get_structures) and flattening them;
- gathering the polygons of a 316 x 316 array (get_structures);
- bounds, get_structures and flatten of the hierarchical design of
  bench/layout_designs.py (a few hundred cells and arrays, 3.3 million shapes
  flattened), each library in a process of its own, with the peak memory of
  that process, its growth over loading the design, and the same on one
  core (taskset -c 0).

KLayout keeps cell boxes once computed, so its bounds are timed as the first
query after a fresh build of the layout.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/component.py
Peers that are not installed are left out. `--repeat N` sets the number of runs.
"""

import argparse
import math
import random
import tempfile
import time
import warnings

import zelphane.extension as zx

import layout_designs

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

LEAF = [(0, 0), (4, 0), (4, 1), (1, 3)]


def best_of(repeat, run, prepare=None):
    best = math.inf
    for _ in range(repeat):
        state = prepare() if prepare else None
        start = time.perf_counter()
        run(state) if prepare else run()
        best = min(best, time.perf_counter() - start)
    return best


def placements(count, seed=1):
    rng = random.Random(seed)
    return [((rng.uniform(-1e4, 1e4), rng.uniform(-1e4, 1e4)), 90 * rng.randint(0, 3)) for _ in range(count)]


# --- Ours


def our_leaf():
    return zx.Component("leaf").add((1, 0), zx.Polygon(LEAF))


def our_array(columns, rows, rotation):
    return zx.Component("top").add(zx.Reference(our_leaf(), (0, 0), rotation, 1, False, columns, rows, (10, 10)))


def our_singles(places):
    leaf = our_leaf()
    return zx.Component("top").add(*[zx.Reference(leaf, origin, rotation) for origin, rotation in places])


# --- gdstk


def gdstk_leaf():
    leaf = gdstk.Cell("leaf")
    leaf.add(gdstk.Polygon(LEAF, 1, 0))
    return leaf


def gdstk_array(columns, rows, rotation):
    leaf = gdstk_leaf()
    top = gdstk.Cell("top")
    ref = gdstk.Reference(leaf, (0, 0), math.radians(rotation))
    ref.repetition = gdstk.Repetition(columns, rows, spacing=(10, 10))
    top.add(ref)
    return top, leaf


def gdstk_singles(places):
    leaf = gdstk_leaf()
    top = gdstk.Cell("top")
    top.add(*[gdstk.Reference(leaf, origin, math.radians(rotation)) for origin, rotation in places])
    return top, leaf


# --- KLayout


def klayout_leaf():
    layout = kdb.Layout()
    layout.dbu = 1e-5
    leaf = layout.create_cell("leaf")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in LEAF]))
    return layout, leaf, layout.create_cell("top")


def klayout_array(columns, rows, rotation):
    layout, leaf, top = klayout_leaf()
    top.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DTrans(rotation // 90, False, 0, 0),
                                  kdb.DVector(10, 0), kdb.DVector(0, 10), columns, rows))
    return layout, top


def klayout_singles(places):
    layout, leaf, top = klayout_leaf()
    index = leaf.cell_index()
    for (x, y), rotation in places:
        top.insert(kdb.DCellInstArray(index, kdb.DTrans(rotation // 90, False, x, y)))
    return layout, top


def klayout_polygons(layout, top):
    return list(kdb.Region(top.begin_shapes_rec(layout.layer(1, 0))).each())


def row(case, ours, peers):
    text = f"{case:<40} ours {ours * 1e6:10.1f} us"
    for name, value in peers:
        text += f" | {name} {value * 1e6:10.1f} us, ratio {ours / value:6.2f}"
    print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    places = placements(100_000)

    # Bounds of a turned 1000 x 1000 array.
    ours = our_array(1000, 1000, 90)
    peers = []
    if gdstk:
        top, _ = gdstk_array(1000, 1000, 90)
        peers.append(("gdstk", best_of(repeat, top.bounding_box)))
        assert abs(top.bounding_box()[1][0] - ours.bounds()[1][0]) < 1e-5
    if kdb:
        peers.append(("klayout", best_of(repeat, lambda s: s[1].dbbox(), lambda: klayout_array(1000, 1000, 90))))
    row("bounds, 1000x1000 array turned 90", best_of(repeat, ours.bounds), peers)

    # Bounds of 10^5 single references.
    ours = our_singles(places)
    peers = []
    if gdstk:
        top, _ = gdstk_singles(places)
        peers.append(("gdstk", best_of(repeat, top.bounding_box)))
    if kdb:
        peers.append(("klayout", best_of(repeat, lambda s: s[1].dbbox(), lambda: klayout_singles(places))))
    row("bounds, 10^5 single references", best_of(repeat, ours.bounds), peers)

    # Building those references.
    peers = []
    if gdstk:
        peers.append(("gdstk", best_of(repeat, lambda: gdstk_singles(places))))
    if kdb:
        peers.append(("klayout", best_of(repeat, lambda: klayout_singles(places))))
    row("build 10^5 single references", best_of(repeat, lambda: our_singles(places)), peers)

    # Polygons of those references, and flattening them (a fresh cell each run).
    ours = our_singles(places)
    count = len(ours.get_structures((1, 0)))
    peers = []
    if gdstk:
        top, _ = gdstk_singles(places)
        assert len(top.get_polygons()) == count
        peers.append(("gdstk", best_of(repeat, top.get_polygons)))
    if kdb:
        layout, top = klayout_singles(places)
        assert len(klayout_polygons(layout, top)) == count
        peers.append(("klayout", best_of(repeat, lambda: klayout_polygons(layout, top))))
    row("get_structures, 10^5 single references", best_of(repeat, ours.get_structures), peers)
    peers = []
    if gdstk:
        peers.append(("gdstk", best_of(repeat, lambda s: s[0].flatten(), lambda: gdstk_singles(places))))
    if kdb:
        peers.append(("klayout", best_of(repeat, lambda s: s[1].flatten(-1, True), lambda: klayout_singles(places))))
    row("flatten, 10^5 single references", best_of(repeat, lambda s: s.flatten(), lambda: our_singles(places)), peers)

    # Polygons of a 316 x 316 array.
    ours = our_array(316, 316, 0)
    count = len(ours.get_structures((1, 0)))
    peers = []
    if gdstk:
        top, _ = gdstk_array(316, 316, 0)
        assert len(top.get_polygons()) == count
        peers.append(("gdstk", best_of(repeat, top.get_polygons)))
    if kdb:
        layout, top = klayout_array(316, 316, 0)
        assert len(klayout_polygons(layout, top)) == count
        peers.append(("klayout", best_of(repeat, lambda: klayout_polygons(layout, top))))
    row(f"get_structures, 316x316 array ({count})", best_of(repeat, ours.get_structures), peers)

    with tempfile.TemporaryDirectory() as directory:
        layout_designs.design_rows(directory, repeat, cases=["bounds", "get_structures", "flatten"])


if __name__ == "__main__":
    main()
