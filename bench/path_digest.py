"""Writes a digest of path outlines, one line per path of a table: straight
paths, turns of many angles and radii, circular and elliptical arcs, Euler
turns, widths and offsets changing along the path (linear, smooth, by
expression), corners with miter, bevel and round joins, Bezier, S-bend and
parametric sections, caps, the routed waveguides of bench/path.py and its
10,000-section waveguide. For each path: a hash of the raw bytes of the
outline's vertex array, of the left, right, spine and centre lines, and of
the bounds, area, perimeter and length, or the error each one raises. Two
builds draw paths alike exactly when their digests are equal:

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/path_digest.py > before.txt
    ... change, rebuild ...
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/path_digest.py > after.txt
    diff before.txt after.txt
"""

import hashlib
import sys
import warnings

import numpy as np

import zelphane.extension as zx

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import path as path_bench  # noqa: E402


def cases():
    table = {
        "straight": lambda: zx.Path((0, 0), 0.5).segment((10, 0)),
        "straight, diagonal": lambda: zx.Path((0.1234, -3), 0.7).segment((13.3, 7.77)),
    }
    for angle in (1, 7.5, 30, 45, 60, 89.9, 90, 91, 135, 179, 180, 270, 359, -17, -90, -200):
        for radius in (0.5, 5, 37.3):
            table[f"turn {angle}, radius {radius}"] = (
                lambda a=angle, r=radius: zx.Path((1, 2), 0.5).segment((3, 2)).turn(a, r).segment((4, 0), relative=True))
            table[f"turn {angle}, radius {radius}, offset"] = (
                lambda a=angle, r=radius: zx.Path((1, 2), 0.5, offset=0.3).turn(a, r))
    for start, end in ((0, 90), (-90, 0), (0, 180), (10, 350), (90, -45), (0, 33.3)):
        table[f"arc {start} to {end}"] = lambda a=start, b=end: zx.Path((0, 0), 1).arc(a, b, 10)
        table[f"elliptical arc {start} to {end}"] = (
            lambda a=start, b=end: zx.Path((0, 0), 1).arc(a, b, (10, 6), rotation=20))
        table[f"arc {start} to {end}, widening"] = (
            lambda a=start, b=end: zx.Path((0, 0), 1).arc(a, b, 10, width=(2, "linear")))
    table.update({
        "euler turns": lambda: zx.Path((0, 0), 0.5).turn(90, 10, euler_fraction=0.5).turn(-45, 3, euler_fraction=1),
        "turn, width linear": lambda: zx.Path((0, 0), 0.5).turn(90, 10, width=2.0),
        "turn, width smooth": lambda: zx.Path((0, 0), 0.5).turn(120, 10, width=(0.5, 3.0, "smooth")),
        "turn, offset linear": lambda: zx.Path((0, 0), 0.5).turn(-90, 10, offset=(-1, 1, "linear")),
        "turn, width constant": lambda: zx.Path((0, 0), 0.5).turn(90, 10, width=(2, "constant")),
        "turn, offset constant": lambda: zx.Path((0, 0), 0.5).turn(90, 10, offset=(0.7, "constant")),
        "segment, width linear": lambda: zx.Path((0, 0), 1).segment((10, 0), width=3),
        "segment, width smooth": lambda: zx.Path((0, 0), 1).segment((10, 0)).segment((10, 10), width=(2, "smooth")),
        "segment, offset linear": lambda: zx.Path((0, 0), 1).segment((10, 0), offset=(-1, 1, "linear")),
        "segment, width expression": lambda: zx.Path((0, 0), 1).segment((10, 0), width=("1 + 0.5 * u", "0.5")),
        "corners": lambda: zx.Path((0, 0), 1).segment([(10, 0), (10, 10), (3, 17), (-4, 2)]),
        "corners, round joins": lambda: zx.Path((0, 0), 1).segment([(10, 0), (10, 10), (3, 17), (-4, 2)],
                                                                   join_limit="round"),
        "corners, bevel joins": lambda: zx.Path((0, 0), 1).segment([(10, 0), (0, 1), (10, 2)], join_limit=0.5),
        "bezier": lambda: zx.Path((0, 0), 1).bezier([(5, 10), (10, -5), (20, 0)]),
        "s-bend": lambda: zx.Path((0, 0), 0.5).s_bend((20, 5)),
        "parametric": lambda: zx.Path((0, 0), 0.5).parametric(("-5 * u", "5 * u^2")),
        "caps": lambda: zx.Path((0, 0), 0.5, caps=("round", 0.5)).segment((5, 0)).turn(90, 3),
        "mixed sections": lambda: (zx.Path((0, 0), 0.5).segment((10, 0)).turn(45, 5, width=1.0)
                                   .segment((5, 5), relative=True).arc(-45, -180, 4, offset=0.2).turn(-30, 7)
                                   .segment((3, 0), relative=True, width=0.4)),
    })
    for seed in range(30):
        table[f"routed waveguide {seed}"] = (
            lambda s=seed: path_bench.our_route(path_bench.route_corners(s, 2 + s % 3)))
    for seed in range(5):
        table[f"routed waveguide of 64 sections {seed}"] = (
            lambda s=seed: path_bench.our_route(path_bench.route_corners(s, 31)))
    table["waveguide of 80 sections"] = lambda: path_bench.our_staircase(40)
    table["waveguide of 10,000 sections"] = lambda: path_bench.our_staircase(5000)
    return table


def array_hash(values):
    array = np.ascontiguousarray(np.asarray(values, dtype=np.float64))
    return f"{array.shape} {hashlib.sha256(array.tobytes()).hexdigest()[:24]}"


QUERIES = {
    "outline": lambda p: p.to_polygon().vertices,
    "left": lambda p: p.left_vertices(),
    "right": lambda p: p.right_vertices(),
    "spine": lambda p: p.spine(),
    "center": lambda p: p.center(),
    "bounds": lambda p: p.bounds(),
    "area": lambda p: [p.area()],
    "perimeter": lambda p: [p.perimeter()],
    "length": lambda p: [p.length()],
}


def main():
    warnings.simplefilter("ignore")
    for name, make in cases().items():
        fields = [name]
        # A fresh path per query: each is the first one asked of it.
        for query, ask in QUERIES.items():
            try:
                fields.append(f"{query}={array_hash(ask(make()))}")
            except Exception as error:  # the error is part of the result
                fields.append(f"{query}=error {type(error).__name__}: {error}")
        print(" | ".join(fields), flush=True)


if __name__ == "__main__":
    main()
