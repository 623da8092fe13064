"""Times the SVG picture of a component holding one 100 x 100 array
reference to a small cell (a rectangle and a polygon on two layers), against
gdstk's write_svg of the same layout, best of N runs each.

gdstk writes to a file; ours builds a string. The file goes to a temporary
directory, so the comparison includes gdstk's file output.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/svg.py
`--size N` sets the array side, `--repeat N` the number of runs.
"""

import argparse
import math
import os
import tempfile
import time

import gdstk
import orthovex

import zelphane.extension as zx


def ours(size):
    tech = zx.Technology("T", "1.0", {"WG": zx.LayerSpec((1, 0), "Core"), "SL": zx.LayerSpec((2, 0), "Slab")}, [],
                         {}, orthovex.Medium(permittivity=1))
    cell = zx.Component("cell", tech)
    cell.add((1, 0), zx.Rectangle((0, 0), (8, 2)))
    cell.add((2, 0), zx.Polygon([(0, -1), (8, -1), (6, 3), (2, 3)]))
    top = zx.Component("top", tech)
    top.add_reference(zx.Reference(cell, (0, 0), columns=size, rows=size, spacing=(10, 5)))
    return top


def theirs(size):
    cell = gdstk.Cell("cell")
    cell.add(gdstk.rectangle((0, 0), (8, 2), layer=1))
    cell.add(gdstk.Polygon([(0, -1), (8, -1), (6, 3), (2, 3)], layer=2))
    top = gdstk.Cell("top")
    top.add(gdstk.Reference(cell, (0, 0), columns=size, rows=size, spacing=(10, 5)))
    return top


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    zx.config.svg_reference_depth = -1
    top = ours(args.size)
    svg = top._repr_svg_()
    assert svg.count("<use transform=") == args.size**2
    mine = best_of(args.repeat, top._repr_svg_)

    other = theirs(args.size)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "top.svg")
        other.write_svg(path)
        gdstk_time = best_of(args.repeat, lambda: other.write_svg(path))
        gdstk_bytes = os.path.getsize(path)

    print(f"SVG of a {args.size} x {args.size} array: ours {mine * 1e3:.2f} ms ({len(svg)} characters), "
          f"gdstk write_svg {gdstk_time * 1e3:.2f} ms ({gdstk_bytes} bytes), ratio {gdstk_time / mine:.1f}")


if __name__ == "__main__":
    main()
