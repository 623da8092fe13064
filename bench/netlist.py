"""Times the netlist of a chain of 10^4 references to one two-port cell,
each meeting the next: the first call (caches empty: port connectivity is
computed) against a call that finds it in the cache, best of N runs each.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/netlist.py
`--count N` sets the chain length, `--repeat N` the number of runs.
"""

import argparse
import math
import time

import orthovex

import zelphane.extension as zx


def chain(count):
    tech = zx.Technology("T", "1.0", {"WG": zx.LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1))
    spec = zx.PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})
    cell = zx.Component("wg", tech)
    cell.add_port(zx.Port((0, 0), 0, spec), "P0")
    cell.add_port(zx.Port((10, 0), 180, spec), "P1")
    top = zx.Component("chain", tech)
    for i in range(count):
        top.add_reference(zx.Reference(cell, (10 * i, 0)))
    top.add_port(zx.Port((0, 0), 0, spec), "IN")
    top.add_port(zx.Port((10 * count, 0), 180, spec), "OUT")
    return top


def best_of(repeat, run, prepare=None):
    best = math.inf
    for _ in range(repeat):
        if prepare:
            prepare()
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    top = chain(args.count)
    result = top.get_netlist()
    assert len(result["connections"]) == args.count - 1 and len(result["ports"]) == 2

    first = best_of(args.repeat, top.get_netlist, zx._clear_netlist_caches)
    top.get_netlist()
    hit = best_of(args.repeat, top.get_netlist)
    print(f"get_netlist, {args.count} instances: first call {first * 1e3:.2f} ms, cache hit {hit * 1e3:.2f} ms, "
          f"ratio {first / hit:.1f}")


if __name__ == "__main__":
    main()
