"""Times building a closed 1.3-million-triangle sphere mesh (an icosphere of
eight subdivisions, as NumPy arrays) as a Polyhedron, whose constructor
converts the arrays and checks the mesh is closed, beside trimesh building a
Trimesh of the same arrays and asking whether it is watertight. Prints
seconds per build and the ratio."""
import time

import numpy as np
import orthovex
import trimesh

import zelphane.extension as zx


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    sphere = trimesh.creation.icosphere(subdivisions=8, radius=100.0)
    vertices = np.ascontiguousarray(sphere.vertices, dtype=np.float64)
    faces = np.ascontiguousarray(sphere.faces, dtype=np.int64)
    medium = orthovex.Medium(permittivity=2.25)
    print(f"{len(vertices)} vertices, {len(faces)} triangles")

    def ours():
        zx.Polyhedron(medium, vertices, faces)

    def theirs():
        assert trimesh.Trimesh(vertices, faces).is_watertight

    rows = [("Polyhedron(medium, vertices, triangles)", ours), ("Trimesh(vertices, faces).is_watertight", theirs)]
    times = [best_of(fn) for _, fn in rows]
    for (name, _), seconds in zip(rows, times):
        print(f"{name:42s} {seconds:9.4f} s")
    print(f"{'ratio (ours / trimesh)':42s} {times[0] / times[1]:9.3f}")

    ply = zx.Polyhedron(medium, vertices, faces)
    print(f"{'triangles setter (conversion and check)':42s} {best_of(lambda: setattr(ply, 'triangles', faces)):9.4f} s")


if __name__ == "__main__":
    main()
