"""Times constructing, transforming and measuring a 100,000-vertex polygon,
beside shapely on the same data. Prints seconds per operation and the ratio."""
import time

import numpy as np
import shapely
import shapely.affinity

import zelphane.extension as zx


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    n = 100_000
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    r = 100 + 10 * np.sin(37 * t)
    points = np.column_stack((r * np.cos(t), r * np.sin(t)))

    ours = zx.Polygon(points)
    theirs = shapely.Polygon(points)
    rows = [
        ("construct", lambda: zx.Polygon(points), lambda: shapely.Polygon(points)),
        ("translate", lambda: ours.copy().translate((3.5, -2.25)),
         lambda: shapely.affinity.translate(theirs, 3.5, -2.25)),
        ("rotate 30", lambda: ours.copy().rotate(30), lambda: shapely.affinity.rotate(theirs, 30, origin=(0, 0))),
        ("area", lambda: zx.Polygon(points).area(), lambda: shapely.Polygon(points).area),
        ("bounds", lambda: zx.Polygon(points).bounds(), lambda: shapely.Polygon(points).bounds),
    ]
    print(f"{'operation':<12}{'zelphane [s]':>14}{'shapely [s]':>14}{'ratio':>8}")
    for name, a, b in rows:
        ta, tb = best_of(a), best_of(b)
        print(f"{name:<12}{ta:>14.5f}{tb:>14.5f}{ta / tb:>8.2f}")


if __name__ == "__main__":
    main()
