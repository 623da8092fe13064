"""Times path outlines beside gdstk's FlexPath and KLayout's rounded paths,
each library in a fresh process of its own (all cores and one core, taking
turns over several rounds), with the peak memory of each process and the
ratio ours / fastest peer (median times):

- a waveguide of 10,000 sections (straight runs and 90 degree turns of
  radius 5, width 0.5): the outline alone of a freshly built path, and
  build + outline; gdstk draws a built FlexPath's polygons anew on every
  call, we keep ours once drawn, so every run times a new path's first
  outline;
- 2,000 routed waveguides of 5 to 9 sections, the outline of each (what
  the first bounds or boolean of a routed design asks for);
- 200 waveguides of 64 sections (a long route, outlined in two lines).

Every library draws its bends by its own rule: ours samples each side of
the outline within the tolerance and gives about 45% more vertices than
gdstk at the same tolerance; the vertex counts are printed beside the times.

The times of our own steps (build, outline, length, spine of a meander) are
printed with `--steps`, as the script printed them before.

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/path.py
`--repeat`, `--rounds`, `--only` and `--baseline PYTHONPATH` as in
bench/component.py.
"""

import argparse
import math
import os
import random
import sys
import time
import warnings

import child_runs

WIDTH, RADIUS, TOLERANCE = 0.5, 5.0, 0.005


def staircase_corners(count):
    # Corner points of a staircase of runs of 10 between 90 degree turns of radius 5.
    corners = [(0.0, 0.0), (15.0, 0.0)]
    x, y = 15.0, 0.0
    for k in range(1, count):
        if k % 2:
            y += 20.0
        else:
            x += 20.0
        corners.append((x, y))
    return corners


def our_staircase(turns):
    import zelphane.extension as zx

    path = zx.Path((0, 0), WIDTH)
    for k in range(turns):
        path.segment((10, 0) if k % 2 == 0 else (0, 10), relative=True)
        path.turn(90 if k % 2 == 0 else -90, RADIUS)
    path.segment((10, 0) if turns % 2 == 0 else (0, 10), relative=True)
    return path


def route_corners(seed, turns):
    """A Manhattan route of runs of 12 to 40 between its corners."""
    rng = random.Random(seed)
    x, y = rng.uniform(0, 1000), rng.uniform(0, 1000)
    corners = [(round(x, 3), round(y, 3))]
    horizontal = True
    for _ in range(turns + 1):
        step = round(rng.uniform(12, 40), 3) * rng.choice((-1, 1))
        x, y = (x + step, y) if horizontal else (x, y + step)
        corners.append((round(x, 3), round(y, 3)))
        horizontal = not horizontal
    return corners


def our_route(corners):
    """Our path along the corners: straight runs, and turns of radius 5 where
    the peers round the corners."""
    import zelphane.extension as zx

    path = zx.Path(corners[0], WIDTH)
    for k in range(1, len(corners) - 1):
        (ax, ay), (bx, by), (cx, cy) = corners[k - 1], corners[k], corners[k + 1]
        d_in = (math.copysign(1, bx - ax) if bx != ax else 0, math.copysign(1, by - ay) if by != ay else 0)
        d_out = (math.copysign(1, cx - bx) if cx != bx else 0, math.copysign(1, cy - by) if cy != by else 0)
        path.segment((bx - RADIUS * d_in[0], by - RADIUS * d_in[1]))
        path.turn(90 if d_in[0] * d_out[1] - d_in[1] * d_out[0] > 0 else -90, RADIUS)
    path.segment(corners[-1])
    return path


def gdstk_path(corners):
    import gdstk

    path = gdstk.FlexPath(corners[0], WIDTH, bend_radius=RADIUS, tolerance=TOLERANCE)
    path.segment(corners[1:])
    return path


def klayout_outline(corners):
    import klayout.db as kdb

    per_circle = max(4, math.ceil(math.pi / math.acos(1 - TOLERANCE / RADIUS)))
    spine = kdb.DPath([kdb.DPoint(x, y) for x, y in corners], WIDTH)
    return spine.round_corners(RADIUS, per_circle, 1e-5).polygon()


def vertices_ours(polygons):
    return sum(len(p.vertices) for p in polygons)


def vertices_gdstk(polygon_lists):
    return sum(len(p.points) for polygons in polygon_lists for p in polygons)


def vertices_klayout(polygons):
    return sum(p.num_points() for p in polygons)


def many_case(corner_lists, turns_of_ours):
    """Outlines of many paths, each built before the timed call."""
    return {
        "ours": lambda repeat: child_runs.timed_runs(
            repeat, lambda: [turns_of_ours(c) for c in corner_lists],
            lambda paths: f"{vertices_ours([p.to_polygon() for p in paths])} vertices"),
        "gdstk": lambda repeat: child_runs.timed_runs(
            repeat, lambda: [gdstk_path(c) for c in corner_lists],
            lambda paths: f"{vertices_gdstk([p.to_polygons() for p in paths])} vertices"),
        "klayout": lambda repeat: child_runs.timed_runs(
            repeat, lambda: None,
            lambda _: f"{vertices_klayout([klayout_outline(c) for c in corner_lists])} vertices"),
    }


def all_cases():
    turns = 5000
    corners = staircase_corners(turns + 1)
    routes = [route_corners(seed, 2 + seed % 3) for seed in range(2000)]
    long_routes = [route_corners(seed, 31) for seed in range(200)]
    return {
        "outline of a fresh 10,000-section waveguide": many_case([corners], lambda _: our_staircase(turns)),
        "build + outline, 10,000-section waveguide": {
            "ours": lambda repeat: child_runs.timed_runs(repeat, lambda: None,
                                              lambda _: f"{vertices_ours([our_staircase(turns).to_polygon()])} vertices"),
            "gdstk": lambda repeat: child_runs.timed_runs(
                repeat, lambda: None, lambda _: f"{vertices_gdstk([gdstk_path(corners).to_polygons()])} vertices"),
            "klayout": lambda repeat: child_runs.timed_runs(repeat, lambda: None,
                                                 lambda _: f"{vertices_klayout([klayout_outline(corners)])} vertices"),
        },
        "outlines of 2,000 routed waveguides of 5 to 9 sections": many_case(routes, our_route),
        "outlines of 200 routed waveguides of 64 sections": many_case(long_routes, our_route),
    }


def steps():
    """Our own steps, one run each."""
    import zelphane.extension as zx

    warnings.simplefilter("ignore", RuntimeWarning)

    def timed(label, function):
        start = time.perf_counter()
        result = function()
        print(f"{label:<44s} {time.perf_counter() - start:8.3f} s")
        return result

    def long_path():
        # Straight runs joined by alternating circular and Euler turns.
        path = zx.Path((0, 0), 0.5)
        for k in range(2500):
            path.segment((10, 0), relative=True)
            path.turn(90 if k % 2 == 0 else -90, 5)
            path.segment((0, 2) if k % 2 == 0 else (0, -2), relative=True)
            path.turn(-90 if k % 2 == 0 else 90, 5, euler_fraction=0.5)
        return path

    def meander():
        # Runs of 100 um that alternate east and west, joined by U turns.
        path = zx.Path((0, 0), 0.5)
        for k in range(250):
            sign = 1 if k % 2 == 0 else -1
            path.segment((100 * sign, 0), relative=True)
            path.turn(90 * sign, 5)
            path.segment((0, 2), relative=True)
            path.turn(90 * sign, 5)
        return path

    path = timed("build 10,000 sections", long_path)
    print(f"  path size: {path.size}")
    polygon = timed("outline 10,000 sections (to_polygon)", path.to_polygon)
    print(f"  outline vertices: {polygon.vertices.shape[0]}")
    timed("length of 10,000 sections", path.length)
    path = timed("build 1,000-section meander", meander)
    polygon = timed("outline 1,000-section meander", path.to_polygon)
    print(f"  outline vertices: {polygon.vertices.shape[0]}")
    timed("spine of 1,000-section meander", path.spine)


def main():
    if sys.argv[1:2] == ["--child"]:
        child_runs.child_main(all_cases())
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--steps", action="store_true", help="time our own steps instead")
    parser.add_argument("--no-one-core", action="store_true")
    parser.add_argument("--baseline", help="PYTHONPATH of another build of the module, timed in turn with ours")
    args = parser.parse_args()
    if args.steps:
        steps()
        return
    child_runs.run_cases(os.path.abspath(__file__), child_runs.installed(all_cases()), args.repeat, args.rounds, args.only,
                         one_core=not args.no_one_core, baseline=args.baseline)


if __name__ == "__main__":
    main()
