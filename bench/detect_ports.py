"""Times Component.detect_ports on 1000 and 10000 straight strip waveguides
(half drawn in the component, half placed through references to one cell)
and prints the time per waveguide: the cost must stay linear, so the two
lines should show about the same figure.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/detect_ports.py
`--repeat N` sets the number of runs (best of N).
"""

import argparse
import math
import time

import orthovex

import zelphane.extension as zx

CORE = (1, 0)
SLAB = (2, 0)


def technology():
    strip = zx.PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, CORE)})
    rib = zx.PortSpec("Rib", 3, (-0.5, 0.75), path_profiles={"core": (0.5, 0, CORE), "slab": (4, 0, SLAB)})
    layers = {"CORE": zx.LayerSpec(CORE, "Core"), "SLAB": zx.LayerSpec(SLAB, "Slab")}
    return zx.Technology("T", "1.0", layers, [], {"Strip": strip, "Rib": rib}, orthovex.Medium(permittivity=1.0))


def layout(count, tech):
    """count waveguides 10 µm long on a square pitch; every other one is a
    reference to a cell holding the same strip, turned by 90 degrees."""
    cell = zx.Component("wg", tech).add(CORE, zx.Rectangle((0, -0.25), (10, 0.25)))
    top = zx.Component("top", tech)
    side = math.ceil(math.sqrt(count))
    for i in range(count):
        x, y = 20 * (i % side), 20 * (i // side)
        if i % 2:
            top.add(zx.Reference(cell, (x, y), 90))
        else:
            top.add(CORE, zx.Rectangle((x, y - 0.25), (x + 10, y + 0.25)))
    return top


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    tech = technology()
    for count in (1000, 10000):
        top = layout(count, tech)
        seconds, ports = best_of(args.repeat, top.detect_ports)
        assert len(ports) == 2 * count, len(ports)
        print(f"{count:6d} waveguides: {seconds * 1e3:9.2f} ms, {seconds / count * 1e6:7.2f} µs per waveguide, "
              f"{len(ports)} ports")


if __name__ == "__main__":
    main()
