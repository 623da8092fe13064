"""Times flattening beside gdstk and KLayout's database module on the same
hierarchy, best of N runs on a fresh build each, and prints ours, each peer
and the ratio ours / peer:

- flattening a cell placing a 316 x 316 array of one leaf cell;
- flattening a cell with 10^5 single references (quarter turns) to it;
- clipping that cell of single references to a box holding about half of
  them (KLayout: the region boolean with the box; gdstk has no counterpart).

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/component_edits.py
Peers that are not installed are left out. `--repeat N` sets the number of runs.
"""

import argparse
import warnings

from component import (
    best_of,
    gdstk,
    gdstk_array,
    gdstk_singles,
    kdb,
    klayout_array,
    klayout_singles,
    our_array,
    our_singles,
    placements,
    row,
)

CLIP = ((-1e4, -1e4), (0, 1e4))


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


if __name__ == "__main__":
    main()
