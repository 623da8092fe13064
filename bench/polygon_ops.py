"""Times the polygon module functions against shapely (and pyclipper when installed).

A quick look in one process; bench/polygon_peers.py compares against all
peers on real-design data, each library in a process of its own.

Run with the development package on the path, e.g.
PYTHONPATH=build/dev/pkg python3 bench/polygon_ops.py
"""

import math
import time

import shapely
from shapely import geometry as sg

import zelphane.extension as zx

try:
    import pyclipper
except ImportError:
    pyclipper = None


def star(cx, cy, r, n=64):
    return [
        (cx + (r if i % 2 else 0.6 * r) * math.cos(math.pi * i / n), cy + (r if i % 2 else 0.6 * r) * math.sin(math.pi * i / n))
        for i in range(2 * n)
    ]


def best(f, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    grid = 20
    a_pts = [star(3 * i, 3 * j, 2.0) for i in range(grid) for j in range(grid)]
    b_pts = [star(3 * i + 1, 3 * j + 0.5, 2.0) for i in range(grid) for j in range(grid)]
    za = [zx.Polygon(p) for p in a_pts]
    zb = [zx.Polygon(p) for p in b_pts]
    sa = shapely.union_all([sg.Polygon(p) for p in a_pts])
    sb = shapely.union_all([sg.Polygon(p) for p in b_pts])
    scale = 1e5
    ca = [[(round(x * scale), round(y * scale)) for x, y in p] for p in a_pts]
    cb = [[(round(x * scale), round(y * scale)) for x, y in p] for p in b_pts]

    print(f"{len(za)} + {len(zb)} polygons of {len(a_pts[0])} vertices")
    for op, name, sh, pc in [
        ("+", "union", lambda: sa.union(sb), "CT_UNION"),
        ("*", "intersection", lambda: sa.intersection(sb), "CT_INTERSECTION"),
        ("-", "difference", lambda: sa.difference(sb), "CT_DIFFERENCE"),
        ("^", "xor", lambda: sa.symmetric_difference(sb), "CT_XOR"),
    ]:
        line = f"{name:13s} zelk {best(lambda: zx.boolean(za, zb, op)) * 1e3:8.2f} ms   shapely {best(sh) * 1e3:8.2f} ms"
        if pyclipper:
            def run():
                c = pyclipper.Pyclipper()
                c.AddPaths(ca, pyclipper.PT_SUBJECT, True)
                c.AddPaths(cb, pyclipper.PT_CLIP, True)
                c.Execute(getattr(pyclipper, pc), pyclipper.PFT_NONZERO, pyclipper.PFT_NONZERO)
            line += f"   pyclipper {best(run) * 1e3:8.2f} ms"
        print(line)

    line = f"{'offset':13s} zelk {best(lambda: zx.offset(za, 0.2)) * 1e3:8.2f} ms   shapely {best(lambda: sa.buffer(0.2, join_style='mitre', mitre_limit=5)) * 1e3:8.2f} ms"
    if pyclipper:
        def run_offset():
            o = pyclipper.PyclipperOffset(5.0)
            o.AddPaths(ca, pyclipper.JT_MITER, pyclipper.ET_CLOSEDPOLYGON)
            o.Execute(0.2 * scale)
        line += f"   pyclipper {best(run_offset) * 1e3:8.2f} ms"
    print(line)
    print(f"{'intersects':13s} zelk {best(lambda: zx.intersects(za, zb)) * 1e3:8.2f} ms   shapely {best(lambda: sa.intersects(sb)) * 1e3:8.2f} ms")
    print(f"{'envelope':13s} zelk {best(lambda: zx.envelope(za)) * 1e3:8.2f} ms   shapely {best(lambda: sa.convex_hull) * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
