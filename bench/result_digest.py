"""Writes a digest of the geometry results of the benchmark cases and of a few
hundred seeded random cases (booleans, offsets, heal, path outlines, copies
and transforms), one line per case: vertex counts and a hash of every contour
in order. Two builds agree exactly when their digests are equal:

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/result_digest.py > before.txt
    ... change, rebuild ...
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/result_digest.py > after.txt
    diff before.txt after.txt
"""

import hashlib
import math
import sys

import numpy as np

import zelphane.extension as zx

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import peers  # noqa: E402


def digest(polygons):
    if not isinstance(polygons, (list, tuple)):
        polygons = [polygons]
    h = hashlib.sha1()
    counts = []
    for p in polygons:
        contours = [p.vertices] + list(p.holes)
        counts.append(".".join(str(c.shape[0]) for c in contours))
        for c in contours:
            h.update(np.ascontiguousarray(c, dtype=np.float64).tobytes())
            h.update(b"|")
        h.update(b"#")
    summary = ",".join(counts)
    if len(summary) > 60:
        summary = f"{len(polygons)} polygons, {sum(int(x) for c in counts for x in c.split('.'))} vertices"
    return f"{summary} {h.hexdigest()}"


def random_polygon(rng, cx, cy, size, n):
    # Star-shaped when smooth, self-intersecting when the angles are shuffled.
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    if rng.random() < 0.3:
        rng.shuffle(angles)
    r = size * rng.uniform(0.3, 1.0, n)
    return np.round(np.column_stack((cx + r * np.cos(angles), cy + r * np.sin(angles))), 3)


def random_set(rng, count, extent, size):
    out = []
    for _ in range(count):
        kind = rng.integers(0, 4)
        cx, cy = rng.uniform(0, extent, 2)
        if kind == 0:
            w, h = np.round(rng.uniform(0.1, size, 2), 3)
            x, y = round(cx, 3), round(cy, 3)
            out.append(zx.Rectangle((x, y), (x + w, y + h)))
        elif kind == 1:
            out.append(zx.Circle(float(rng.uniform(0.2, size)), (cx, cy)))
        elif kind == 2:
            outer = [(cx - size, cy - size), (cx + size, cy - size), (cx + size, cy + size), (cx - size, cy + size)]
            hole = [(cx - size / 3, cy - size / 3), (cx + size / 3, cy - size / 3), (cx, cy + size / 3)]
            out.append(zx.Polygon(np.round(outer, 3), [np.round(hole, 3)]))
        else:
            try:
                out.append(zx.Polygon(random_polygon(rng, cx, cy, size, int(rng.integers(3, 12)))))
            except RuntimeError:
                pass
    return out


def touching_rectangles():
    # Operands meeting only at a shared edge or corner, and ones far apart.
    a = [zx.Rectangle((0, 0), (1, 1)), zx.Rectangle((5, 5), (6, 6)), zx.Rectangle((20, 0), (21, 1))]
    b = [zx.Rectangle((1, 0), (2, 1)), zx.Rectangle((6, 6), (7, 7)), zx.Rectangle((40, 0), (41, 1))]
    return a, b


def path_case(rng):
    path = zx.Path((0, 0), float(rng.uniform(0.2, 2)), caps=(int(rng.integers(0, 2)), int(rng.integers(0, 2))))
    for _ in range(int(rng.integers(1, 8))):
        k = rng.integers(0, 4)
        if k == 0:
            path.segment(tuple(np.round(rng.uniform(-10, 10, 2), 3)), relative=True)
        elif k == 1:
            path.turn(float(rng.uniform(-170, 170)), float(rng.uniform(1, 10)))
        elif k == 2:
            path.turn(float(rng.choice([-90, 90])), float(rng.uniform(2, 10)), euler_fraction=0.5)
        else:
            try:
                path.s_bend(tuple(np.round(rng.uniform(5, 20, 2), 3)), relative=True)
            except RuntimeError:
                pass
    return path


def main():
    lines = []

    def record(name, function):
        try:
            lines.append(f"{name}: {digest(function())}")
        except Exception as exc:  # the error itself is part of the result
            lines.append(f"{name}: {type(exc).__name__}: {exc}")

    for name, ours, _ in (peers.union_large_rows() + peers.rectangle_rows() + peers.star_rows()
                          + peers.waveguide_rows() + peers.transform_rows() + peers.offset_rows()):
        record(name, ours)

    rng = np.random.default_rng(2024)
    for i in range(120):
        count = int(rng.integers(1, 30))
        extent = float(rng.choice([5, 50, 500]))
        a = random_set(rng, count, extent, 3.0)
        b = random_set(rng, int(rng.integers(0, 30)), extent, 3.0)
        for op in "+*-^":
            record(f"boolean {i} {op}", lambda: zx.boolean(a, b, op))
        if i % 3 == 0:
            d = float(rng.choice([-0.4, 0.3, 1.5]))
            record(f"offset {i} {d}", lambda: zx.offset(a, d))
            record(f"offset round {i} {d}", lambda: zx.offset(a, d, round_joins=True))
            record(f"offset trim {i} {d}", lambda: zx.offset(a, d, trim_x_min=True, trim_y_max=True))
            record(f"heal {i}", lambda: zx.heal(a, 0.2))
            record(f"envelope {i}", lambda: zx.envelope(a, 0.5))
    # Sets large enough to be split into groups of far-apart operands.
    for i in range(16):
        extent = float(rng.choice([100, 400, 2000]))
        a = random_set(rng, 400, extent, 3.0)
        b = random_set(rng, 400, extent, 3.0)
        for op in "+*-^":
            record(f"scattered {i} {op}", lambda: zx.boolean(a, b, op))
        record(f"scattered {i} single", lambda: zx.boolean(a, [], "+"))
    a, b = touching_rectangles()
    for op in "+*-^":
        record(f"touching {op}", lambda: zx.boolean(a, b, op))

    for i in range(100):
        path = path_case(rng)
        record(f"path {i}", path.to_polygon)

    for i in range(60):
        shape = random_set(rng, 1, 10, 5.0)
        if not shape:
            continue
        p = shape[0].to_polygon() if not isinstance(shape[0], zx.Polygon) else shape[0]
        t = tuple(np.round(rng.uniform(-50, 50, 2), 3))
        rot = float(rng.choice([0, 90, 180, -90, 30, 45, 7.5]))
        sc = float(rng.choice([1, 1, 2, 0.5, -1]))
        refl = bool(rng.integers(0, 2))
        record(f"copy {i}", lambda: p.copy())
        record(f"transform {i}", lambda: p.copy().transform(t, rot, sc, refl))
        record(f"rotate {i}", lambda: p.copy().rotate(rot, center=t))
        record(f"mirror {i}", lambda: p.copy().mirror((1, 2), t))
        record(f"translate {i}", lambda: p.copy().translate(t))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
