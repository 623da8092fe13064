"""Times flattening beside gdstk and KLayout's database module on the same
hierarchy, best of N runs on a fresh build each, and prints ours, each peer
and the ratio ours / peer:

- flattening a cell placing a 316 x 316 array of one leaf cell;
- flattening a cell with 10^5 single references (quarter turns) to it;
- clipping that cell of single references to a box holding about half of
  them (KLayout: the region boolean with the box; gdstk has no counterpart);
- clipping a cell placing once a design of 1000 blocks, each a 10 x 10 array
  of the leaf, to a box holding a tenth of it (KLayout: the region boolean
  of the shapes touching the box).

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/component_edits.py
Peers that are not installed are left out. `--repeat N` sets the number of runs.
"""

import argparse
import random
import warnings

import zelphane.extension as zx

from component import (
    best_of,
    gdstk,
    gdstk_array,
    gdstk_singles,
    kdb,
    klayout_array,
    klayout_leaf,
    klayout_singles,
    our_array,
    our_leaf,
    our_singles,
    placements,
    row,
)

CLIP = ((-1e4, -1e4), (0, 1e4))


BLOCK_CLIP = ((0, 0), (1e3, 1e3))


def block_origins(seed=2):
    rng = random.Random(seed)
    return [(rng.uniform(0, 3e3), rng.uniform(0, 3e3)) for _ in range(1000)]


def our_design(origins):
    block = zx.Component("block").add(zx.Reference(our_leaf(), columns=10, rows=10, spacing=(10, 10)))
    design = zx.Component("design").add(*[zx.Reference(block, origin) for origin in origins])
    return zx.Component("top").add(zx.Reference(design))


def klayout_design(origins):
    layout, leaf, top = klayout_leaf()
    block = layout.create_cell("block")
    block.insert(kdb.DCellInstArray(leaf.cell_index(), kdb.DTrans(), kdb.DVector(10, 0), kdb.DVector(0, 10), 10, 10))
    design = layout.create_cell("design")
    for x, y in origins:
        design.insert(kdb.DCellInstArray(block.cell_index(), kdb.DTrans(x, y)))
    top.insert(kdb.DCellInstArray(design.cell_index(), kdb.DTrans()))
    return layout, top


def flattened_count(component):
    return sum(len(items) for items in component.structures.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    places = placements(100_000)

    # Flattening a 316 x 316 array.
    count = flattened_count(our_array(316, 316, 0).flatten())
    ours = best_of(repeat, lambda top: top.flatten(), lambda: our_array(316, 316, 0))
    peers = []
    if gdstk:
        top, _ = gdstk_array(316, 316, 0)
        assert len(top.flatten().polygons) == count
        peers.append(("gdstk", best_of(repeat, lambda s: s[0].flatten(), lambda: gdstk_array(316, 316, 0))))
    if kdb:
        peers.append(("klayout", best_of(repeat, lambda s: s[1].flatten(True), lambda: klayout_array(316, 316, 0))))
    row(f"flatten, 316x316 array ({count})", ours, peers)

    # Flattening 10^5 single references.
    count = flattened_count(our_singles(places).flatten())
    ours = best_of(repeat, lambda top: top.flatten(), lambda: our_singles(places))
    peers = []
    if gdstk:
        top, _ = gdstk_singles(places)
        assert len(top.flatten().polygons) == count
        peers.append(("gdstk", best_of(repeat, lambda s: s[0].flatten(), lambda: gdstk_singles(places))))
    if kdb:
        peers.append(("klayout", best_of(repeat, lambda s: s[1].flatten(True), lambda: klayout_singles(places))))
    row(f"flatten, 10^5 single references ({count})", ours, peers)

    # Clipping those references to a box.
    peers = []
    if kdb:
        def klayout_clip(state):
            layout, top = state
            box = kdb.Region(kdb.DBox(*CLIP[0], *CLIP[1]).to_itype(layout.dbu))
            return kdb.Region(top.begin_shapes_rec(layout.layer(1, 0))) & box

        peers.append(("klayout", best_of(repeat, klayout_clip, lambda: klayout_singles(places))))
    ours = best_of(repeat, lambda top: top.set_bounds(CLIP), lambda: our_singles(places))
    row("set_bounds, 10^5 single references", ours, peers)

    # Clipping a placed design of 10^5 polygons to a tenth of it.
    origins = block_origins()
    peers = []
    if kdb:
        def klayout_touching(state):
            layout, top = state
            box = kdb.DBox(*BLOCK_CLIP[0], *BLOCK_CLIP[1]).to_itype(layout.dbu)
            return kdb.Region(top.begin_shapes_rec_touching(layout.layer(1, 0), box)) & kdb.Region(box)

        peers.append(("klayout", best_of(repeat, klayout_touching, lambda: klayout_design(origins))))
    ours = best_of(repeat, lambda top: top.set_bounds(BLOCK_CLIP), lambda: our_design(origins))
    row("set_bounds, placed design of 10^5", ours, peers)


if __name__ == "__main__":
    main()
