"""Cost of one call through the bindings' object frame, beside gdstk and
KLayout's database module doing the same small thing: building a rectangle,
reading a member, calling a method of a 100-vertex polygon and initialising
one object again. Best of --repeat runs of --number calls each, in ns per
call. Then the memory a loop of re-initialisations of one object keeps
(resident growth over --reinit calls, bytes per call), which stays flat
when a replaced core object goes at once.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/call_overhead.py
and on one core: taskset -c 0 python3 bench/call_overhead.py
"""

import argparse
import gc
import math
import timeit

import zelphane.extension as zx
from process_memory import resident_kib

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

KEPT = {}
RING = [(10 * math.cos(2 * math.pi * k / 100), 10 * math.sin(2 * math.pi * k / 100)) for k in range(100)]


def cases():
    zx.config.default_technology = zx.basic_technology()
    rect = zx.Rectangle((0, 0), (1, 1))
    component = zx.Component("cell")
    polygon = zx.Polygon(RING)
    ours = {
        "Rectangle((0,0),(1,1))": lambda: zx.Rectangle((0, 0), (1, 1)),
        "rect.center": lambda: rect.center,
        "component.name": lambda: component.name,
        "polygon.area()": polygon.area,
        "polygon.translate((0,0))": lambda: polygon.translate((0, 0)),
        "rect.__init__((0,0),(1,1))": lambda: rect.__init__((0, 0), (1, 1)),
    }
    peers = {}
    if gdstk:
        g_polygon = gdstk.Polygon(RING)
        g_cell = gdstk.Cell("cell")
        g_rect = gdstk.rectangle((0, 0), (1, 1))
        peers["gdstk"] = {
            "Rectangle((0,0),(1,1))": lambda: gdstk.rectangle((0, 0), (1, 1)),
            "rect.center": lambda: g_rect.bounding_box(),
            "component.name": lambda: g_cell.name,
            "polygon.area()": g_polygon.area,
            "polygon.translate((0,0))": lambda: g_polygon.translate((0, 0)),
        }
    if kdb:
        k_box = kdb.DBox(0, 0, 1, 1)
        k_polygon = kdb.DPolygon([kdb.DPoint(x, y) for x, y in RING])
        # A cell lives only as long as its layout.
        k_cell = KEPT.setdefault("layout", kdb.Layout()).create_cell("cell")
        shift = kdb.DVector(0, 0)
        peers["klayout"] = {
            "Rectangle((0,0),(1,1))": lambda: kdb.DBox(0, 0, 1, 1),
            "rect.center": k_box.center,
            "component.name": lambda: k_cell.name,
            "polygon.area()": k_polygon.area,
            "polygon.translate((0,0))": lambda: k_polygon.move(shift),
        }
    return ours, peers


def per_call_ns(function, number, repeat):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number * 1e9


def reinit_growth(make, again, count):
    obj = make()
    for _ in range(1000):
        again(obj)
    gc.collect()
    before = resident_kib()
    for _ in range(count):
        again(obj)
    gc.collect()
    return (resident_kib() - before) * 1024 / count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=200000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--reinit", type=int, default=200000)
    args = parser.parse_args()
    ours, peers = cases()
    names = list(peers)
    print(f"{'case':28s} {'ours ns':>9s}" + "".join(f" {n + ' ns':>12s} {'ratio':>7s}" for n in names))
    for case, function in ours.items():
        mine = per_call_ns(function, args.number, args.repeat)
        row = f"{case:28s} {mine:9.1f}"
        for name in names:
            peer = peers[name].get(case)
            if peer is None:
                row += f" {'-':>12s} {'-':>7s}"
            else:
                theirs = per_call_ns(peer, args.number, args.repeat)
                row += f" {theirs:12.1f} {mine / theirs:7.2f}"
        print(row)
    large = [(100 * math.cos(2 * math.pi * k / 20000), 100 * math.sin(2 * math.pi * k / 20000)) for k in range(20000)]
    growth = {
        "Rectangle": (lambda: zx.Rectangle((0, 0), (1, 1)), lambda o: o.__init__((0, 0), (1, 1)), args.reinit),
        "Component": (lambda: zx.Component("c"), lambda o: o.__init__("c"), args.reinit),
        "Polygon (100 vertices)": (lambda: zx.Polygon(RING), lambda o: o.__init__(RING), args.reinit),
        "Polygon (20000 vertices)": (lambda: zx.Polygon(large), lambda o: o.__init__(large), args.reinit // 100),
    }
    print(f"\n{'re-initialised again':28s} {'calls':>9s} {'kept B/call':>12s}")
    for case, (make, again, count) in growth.items():
        print(f"{case:28s} {count:9d} {reinit_growth(make, again, count):12.1f}")


if __name__ == "__main__":
    main()
