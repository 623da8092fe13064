"""Time to build and outline long paths: 10,000 straight and curved sections,
and a meander of 1,000 sections. Prints times only."""

import time

import zelphane.extension as zx


def timed(label, function):
    start = time.perf_counter()
    result = function()
    print(f"{label:<44s} {time.perf_counter() - start:8.3f} s")
    return result


def long_path():
    # A staircase: straight runs joined by alternating circular and Euler turns.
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


if __name__ == "__main__":
    path = timed("build 10,000 sections", long_path)
    print(f"  path size: {path.size}")
    polygon = timed("outline 10,000 sections (to_polygon)", path.to_polygon)
    print(f"  outline vertices: {polygon.vertices.shape[0]}")
    timed("length of 10,000 sections", path.length)
    path = timed("build 1,000-section meander", meander)
    polygon = timed("outline 1,000-section meander", path.to_polygon)
    print(f"  outline vertices: {polygon.vertices.shape[0]}")
    timed("spine of 1,000-section meander", path.spine)
