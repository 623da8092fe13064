"""Times ExtrusionSpec.extrude.

1,000 separate rectangles extruded with vertical walls (extruded faces) and
with sloped walls (closed meshes), against trimesh.creation.extrude_polygon
building vertical prism meshes of the same outlines; then a sloped extrusion
of a 2,000-vertex star at two heights, with the number of slices it took.

Run against a development build:
  PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/extrude.py
"""
import math
import time
import warnings

import numpy
import orthovex
import shapely.geometry
import trimesh

import zelphane.extension as zx

MEDIUM = orthovex.Medium(permittivity=12.25)


def best_of(repeats, run):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def rectangles(count=1000):
    side = int(math.ceil(math.sqrt(count)))
    return [((i % side) * 10.0, (i // side) * 10.0, (i % side) * 10.0 + 6.0, (i // side) * 10.0 + 3.0)
            for i in range(count)]


def star(points=1000, outer=50.0, inner=49.5):
    angles = numpy.arange(2 * points) * math.pi / points
    radii = numpy.where(numpy.arange(2 * points) % 2 == 0, outer, inner)
    return zx.Polygon(numpy.column_stack((radii * numpy.cos(angles), radii * numpy.sin(angles))))


def main():
    boxes = rectangles()
    ours = [zx.Rectangle((x0, y0), (x1, y1)) for x0, y0, x1, y1 in boxes]
    outlines = [shapely.geometry.box(*b) for b in boxes]
    height = 0.5

    peer_time, meshes = best_of(3, lambda: [trimesh.creation.extrude_polygon(p, height) for p in outlines])
    vertical = zx.ExtrusionSpec(None, MEDIUM, (0, height))
    sloped = zx.ExtrusionSpec(None, MEDIUM, (0, height), sidewall_angle=10)
    vertical_time, solids = best_of(3, lambda: vertical.extrude(*ours))
    sloped_time, meshes_ours = best_of(3, lambda: sloped.extrude(*ours))
    assert len(solids) == len(meshes) == len(meshes_ours) == len(boxes)
    print(f"{len(boxes)} rectangles: trimesh prisms {peer_time * 1e3:.1f} ms")
    print(f"  vertical (extruded faces) {vertical_time * 1e3:.1f} ms, ratio {vertical_time / peer_time:.2f}")
    print(f"  sloped (closed meshes)    {sloped_time * 1e3:.1f} ms, ratio {sloped_time / peer_time:.2f}")

    # Mitred corners keep every offset of this star a scaled copy of it: no
    # topology change anywhere, so the slices are those the slope test asks
    # for where the wall bands pair vertices of different walls.
    shape = star()
    for top in (2.0, 20.0):
        spec = zx.ExtrusionSpec(None, MEDIUM, (0, top), sidewall_angle=20)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            elapsed, result = best_of(1, lambda: spec.extrude(shape))
        heights = set()
        for solid in result:
            heights.update(solid.vertices[:, 2] if isinstance(solid, zx.Polyhedron) else solid.limits)
        print(f"2,000-vertex star, height {top:g}: {len(result)} solids, {len(heights)} slices, "
              f"{len(caught)} warnings, {elapsed * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
