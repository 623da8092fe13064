"""Times _triangulate on a large polygon: a many-sided exterior with a grid of square holes.

Run against a development build: PYTHONPATH=build/dev/pkg python3 bench/triangulate.py
"""
import sys
import time

import numpy

import zelphane.extension as zx


def region(outer_vertices=96000, holes_per_side=32):
    angles = numpy.linspace(0, 2 * numpy.pi, outer_vertices, endpoint=False)
    radius = 1000 + 5 * numpy.sin(angles * 97)
    rings = [numpy.column_stack((radius * numpy.cos(angles), radius * numpy.sin(angles)))]
    step = 1200 / holes_per_side
    for i in range(holes_per_side):
        for j in range(holes_per_side):
            x = -600 + (i + 0.25) * step
            y = -600 + (j + 0.25) * step
            s = step / 2
            rings.append(numpy.array([(x, y), (x, y + s), (x + s, y + s), (x + s, y)]))
    vertices = numpy.concatenate(rings)
    ends = numpy.cumsum([len(r) for r in rings])
    return vertices, ends


def main():
    outer = int(sys.argv[1]) if len(sys.argv) > 1 else 96000
    vertices, ends = region(outer)
    start = time.perf_counter()
    triangles = zx._triangulate(vertices, ends)
    elapsed = time.perf_counter() - start
    print(f"{len(vertices)} vertices, {len(ends) - 1} holes: {len(triangles)} triangles in {elapsed:.3f} s")


if __name__ == "__main__":
    main()
