"""Times the store export and import of a tree of 10^4 components, best of N
runs, and prints the document size and the rate of each direction in MB/s.

The tree: a top cell placing 100 mid cells, each placing 99 leaf cells
(10^4 components in all); every leaf holds a few rectangles and a polygon on
two layers, a port on the technology's specification and a terminal; every
reference carries update kwargs.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/component_files.py
`--repeat N` sets the number of runs.
"""

import argparse
import math
import time
import warnings

import orthovex

import zelphane.extension as zx


def best_of(repeat, run):
    best, result = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def tree(mids=100, leaves=99):
    strip = zx.PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})
    tech = zx.Technology("T", "1.0", {"WG": zx.LayerSpec((1, 0), "Core")}, [], {"strip": strip},
                         orthovex.Medium(permittivity=2.0))
    top = zx.Component("top", tech)
    for m in range(mids):
        mid = zx.Component(f"mid{m}", tech)
        for n in range(leaves):
            leaf = zx.Component(f"leaf{m}_{n}", tech)
            leaf.add((1, 0), zx.Rectangle((0, 0), (10, 2)), zx.Rectangle((10, 0), (12, 5), rotation=30),
                     (2, 0), zx.Polygon([(0, 0), (4, 0), (4, 1), (1, 3)]))
            leaf.add_port(zx.Port((0, 1), 0, tech.ports["strip"]), "P0")
            leaf.add_terminal(zx.Terminal((1, 0), zx.Rectangle((0, 0), (1, 1))), "T")
            mid.add_reference(zx.Reference(leaf, (20 * n, 0), model_updates={"n": n}))
        top.add_reference(zx.Reference(mid, (0, 10 * m), columns=2, spacing=(5000, 0)))
    return top


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    top = tree()
    export_time, (_, data) = best_of(args.repeat, lambda: zx._export(top))
    import_time, (loaded, _) = best_of(args.repeat, lambda: zx._import(byte_repr=data))
    assert loaded[0] == top
    megabytes = len(data) / 1e6
    print(f"document: {megabytes:.1f} MB, 10^4 components")
    print(f"export: {export_time * 1e3:9.1f} ms  {megabytes / export_time:7.1f} MB/s")
    print(f"import: {import_time * 1e3:9.1f} ms  {megabytes / import_time:7.1f} MB/s")


if __name__ == "__main__":
    main()
