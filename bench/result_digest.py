"""Writes a digest of the geometry results of the benchmark cases and of a few
hundred seeded random cases (booleans, offsets, heal, path outlines, copies
and transforms, bounds of paths and of turned, reflected and scaled arrays of
cells holding them), one line per case: vertex counts and a hash of every contour
in order; then the layout files: our GDSII and OASIS files of a few designs,
byte for byte (GDSII time stamps zeroed), and what loading the files gives,
per file and layer (every cell's structures as polygons, in cell-name order),
with the references and labels of each file, and the bounds and hulls of
every loaded cell and reference of the hierarchical designs (the routed
design and a cell of many-vertex polygons among them). Two builds agree exactly when
their digests are equal:

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/result_digest.py > before.txt
    ... change, rebuild ...
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/result_digest.py > after.txt
    diff before.txt after.txt

`--only geometry` or `--only files` writes one half.
"""

import argparse
import hashlib
import math
import os
import sys
import tempfile
import warnings

import numpy as np

import zelphane.extension as zx

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import layout_designs  # noqa: E402
import peers  # noqa: E402
import polygon_peers  # noqa: E402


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


def recorder(lines):
    def record(name, function):
        try:
            lines.append(f"{name}: {digest(function())}")
        except Exception as exc:  # the error itself is part of the result
            lines.append(f"{name}: {type(exc).__name__}: {exc}")

    return record


def geometry_lines(lines):
    record = recorder(lines)
    for name, ours, _ in (peers.union_large_rows() + peers.rectangle_rows() + peers.star_rows()
                          + peers.waveguide_rows() + peers.mask_outline_rows() + peers.transform_rows()
                          + peers.offset_rows()):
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
    crossing_mask_lines(record)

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

    for name, ours, _ in peers.small_overlap_rows():
        record(name, ours)
    overlap_lines(record)
    placed_bounds_lines(lines, np.random.default_rng(91))

    # Many small shapes against a few large masks: star-shaped or crossed
    # polygons, a frame with a hole, and masks overlapping each other.
    rng = np.random.default_rng(77)
    for i in range(12):
        extent = float(rng.choice([200, 1000]))
        a = random_set(rng, 600, extent, 3.0)
        masks = [zx.Polygon(random_polygon(rng, *rng.uniform(0, extent, 2), extent * 0.4, int(rng.integers(3, 40))))
                 for _ in range(int(rng.integers(1, 4)))]
        if i % 3 == 0:
            outer = [(0.1 * extent, 0.1 * extent), (0.9 * extent, 0.1 * extent), (0.9 * extent, 0.9 * extent),
                     (0.1 * extent, 0.9 * extent)]
            masks.append(zx.Polygon(outer, [[(x * 0.5 + 0.25 * extent, y * 0.5 + 0.25 * extent)
                                             for x, y in reversed(outer)]]))
        for op in "*-":
            record(f"masked {i} {op}", lambda: zx.boolean(a, masks, op))


def crossing_mask_lines(record):
    """The real-design cases of polygon_peers, and bundles of thin shapes
    crossed by masks: neighbours a few database units apart, masks with
    holes, nearly parallel to the shapes, or several overlapping."""
    for name, (kind, op, a, b) in polygon_peers.case_data().items():
        rectangles = polygon_peers.is_rectangle_list(a) and (kind == "offset" or polygon_peers.is_rectangle_list(b))
        build = ((lambda ps: [zx.Rectangle(tuple(p[0]), tuple(p[2])) for p in ps]) if rectangles
                 else (lambda ps: [zx.Polygon(p) for p in ps]))
        za = build(a)
        if kind == "offset":
            record(name, lambda: zx.offset(za, b))
        else:
            zb = build(b)
            record(name, lambda: zx.boolean(za, zb, op))
    rng = np.random.default_rng(55)
    for i in range(24):
        count = int(rng.integers(20, 120))
        gap = float(rng.choice([0.00001, 0.00002, 0.00003, 0.00005, 0.0007, 0.5]))
        width = float(rng.choice([0.3, 0.5, 1.0]))
        shapes = []
        y = 0.0
        for k in range(count):
            if k % 3 == 0:
                path = zx.Path((0.0, y), width)
                path.segment((float(rng.uniform(5, 30)), 0), relative=True)
                path.turn(float(rng.choice([30, 60, 90])), 3.0)
                path.turn(-90 if i % 2 else -30, 3.0)
                shapes.append(path.to_polygon())
            else:
                length = float(rng.uniform(20, 200))
                shapes.append(zx.Rectangle((0.0, y), (round(length, 5), round(y + width, 5))))
            y = round(y + width + gap + (0 if k % 3 else 10.0), 5)
        top = y + 5
        zig = [(float(rng.uniform(5, 15)) + 3 * (j % 2), top * j / 20 - 2) for j in range(21)]
        zag = [(float(rng.uniform(40, 60)) + 3 * (j % 2), top * j / 20 - 2) for j in range(21)][::-1]
        masks = [zx.Polygon(np.round(zig + zag, 5))]
        if i % 3 == 1:
            masks = [zx.Polygon(np.round(zig + zag, 5), [[(20, top * 0.3), (20, top * 0.6), (30, top * 0.6), (30, top * 0.3)]])]
        if i % 4 == 2:
            masks.append(zx.Rectangle((25, -5), (25.00002, top + 5)))
            masks.append(zx.Polygon([(0, 0.00001), (150, 0.00003 + top / 2), (150, top), (0, 0.0)]))
        for op in "*-":
            record(f"crossed bundle {i} {op}", lambda: zx.boolean(shapes, masks, op))


def wavy_contour(rng, n, cx, cy, radius, crossed):
    # A wavy ring; shuffling a few stretches of it makes it cross itself.
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    r = radius * (1 + 0.1 * np.sin(int(rng.integers(3, 60)) * t + rng.uniform(0, 6)))
    points = np.column_stack((cx + r * np.cos(t), cy + r * np.sin(t)))
    if crossed:
        for _ in range(4):
            k = int(rng.integers(0, n - 40))
            rng.shuffle(points[k:k + 40])
    return np.round(points, 3)


def overlap_lines(record):
    # Large polygons meeting in a small part of their boxes, apart, or wide
    # open, with holes, several per operand and crossing themselves.
    rng = np.random.default_rng(33)
    for i in range(40):
        n = int(rng.choice([600, 3000, 9000]))
        crossed = i % 4 == 3
        a = [zx.Polygon(wavy_contour(rng, n, 0, 0, 100, crossed))]
        if i % 5 == 1 and not crossed:
            hole = wavy_contour(rng, n // 4, 60, 0, 20, False)[::-1]
            a = [zx.Polygon(wavy_contour(rng, n, 0, 0, 100, crossed), [hole])]
        if i % 6 == 2:
            a.append(zx.Polygon(wavy_contour(rng, n // 2, 0, 230, 60, crossed)))
        distance = float(rng.uniform(150, 240))
        angle = float(rng.uniform(0, 2 * np.pi))
        cx, cy = distance * math.cos(angle), distance * math.sin(angle)
        b = [zx.Polygon(wavy_contour(rng, n, cx, cy, 100, i % 7 == 5))]
        if i % 8 == 4:
            b.append(zx.Rectangle((cx - 5, cy - 150), (cx + 5, cy + 150)))
        for op in "+*-^":
            record(f"overlap {i} {op}", lambda: zx.boolean(a, b, op))
            record(f"overlap {i} reversed {op}", lambda: zx.boolean(b, a, op))


def bounds_text(call):
    try:
        return repr(np.asarray(call(), dtype=np.float64).tolist())
    except Exception as exc:  # the error itself is part of the result
        return f"{type(exc).__name__}: {exc}"


def placed_bounds_lines(lines, rng):
    """Bounds of paths, of their turned copies, and of cells placing them
    singly and as arrays at quarter and other turns, reflected and scaled,
    before and after the paths change; then hulls."""
    leaf = zx.Component("bounds leaf")
    paths = []
    for i in range(40):
        path = path_case(rng)
        lines.append(f"path bounds {i}: {bounds_text(path.bounds)}")
        for rotation in (90, 30, -7.5):
            turned = path.copy().rotate(rotation, center=(1.5, -2.25))
            lines.append(f"path bounds {i} turned {rotation}: {bounds_text(turned.bounds)}")
        layer = (int(rng.integers(1, 3)), 0)
        try:
            path.to_polygon()
        except RuntimeError:  # an outline that cannot be drawn has no bounds
            continue
        leaf.add(layer, path)
        paths.append(path)
    leaf.add((3, 0), zx.Rectangle((-1, -1), (2, 3)))
    leaf.add((5, 0), zx.Label("far", (80, -60)))
    middle = zx.Component("bounds middle")
    for k in range(24):
        origin = tuple(np.round(rng.uniform(-300, 300, 2), 3))
        columns, rows = (1, 1) if k % 3 == 0 else (int(rng.integers(1, 40)), int(rng.integers(1, 40)))
        middle.add(zx.Reference(leaf, origin, float(rng.choice([0, 90, 180, 270, -90, 30, 45, 7.5, 135])),
                                float(rng.choice([1, 1, 2, 0.5])), bool(rng.integers(0, 2)), columns, rows,
                                tuple(np.round(rng.uniform(-70, 70, 2), 3))))
    top = zx.Component("bounds top")
    for rotation in (0, 90, 180, 270, 30, -45):
        top.add(zx.Reference(middle, tuple(np.round(rng.uniform(-1e3, 1e3, 2), 3)), rotation, 1,
                             bool(rng.integers(0, 2)), 3, 2, (900, -800)))

    def cell_lines(stage):
        for cell in (leaf, middle, top):
            lines.append(f"{stage} {cell.name}: {bounds_text(cell.bounds)} "
                         f"{bounds_text(lambda: cell.bounds(include_labels=False))} "
                         f"{bounds_text(lambda: cell.bounds(layers=[(2, 0)]))}")
            lines.append(f"{stage} {cell.name} hull: {bounds_text(cell.convex_hull)}")
            for n, reference in enumerate(cell.references):
                lines.append(f"{stage} {cell.name} reference {n}: {bounds_text(reference.bounds)} "
                             f"{bounds_text(lambda: reference.bounds(include_labels=False))}")

    cell_lines("placed")
    # Changed paths: a new section, a turn, a reflection.
    for n, path in enumerate(paths[::3]):
        if n % 3 == 0:
            path.segment((3, 4), relative=True)
        elif n % 3 == 1:
            path.rotate(30, center=(2, 1))
        else:
            path.mirror((1, 1))
    cell_lines("changed")


# --- Layout files


def gdsii_bytes(path):
    """The file's bytes with the time stamps of BGNLIB and BGNSTR zeroed."""
    data = bytearray(open(path, "rb").read())
    at = 0
    while at + 4 <= len(data):
        size = int.from_bytes(data[at:at + 2], "big")
        if size < 4:
            break
        if data[at + 2:at + 4] in (b"\x01\x02", b"\x05\x02"):
            data[at + 4:at + size] = bytes(size - 4)
        at += size
    return bytes(data)


def file_digest(path):
    data = gdsii_bytes(path) if path.endswith(".gds") else open(path, "rb").read()
    return f"{len(data)} bytes {hashlib.sha1(data).hexdigest()}"


def value_text(value):
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, np.ndarray):
        return repr(value.tolist())
    return repr(value)


def reference_text(reference):
    fields = (reference.component.name, reference.origin, reference.rotation, reference.scaling,
              reference.x_reflection, reference.columns, reference.rows, reference.spacing,
              sorted(reference.properties.items()))
    return "|".join(value_text(f) for f in fields)


def hash_structure(h, structure):
    """Hashes a structure's type, properties and polygon contours; returns its
    vertex count."""
    polygon = structure if isinstance(structure, zx.Polygon) else structure.to_polygon()
    h.update(type(structure).__name__.encode() + repr(sorted(structure.properties.items())).encode())
    vertices = 0
    for contour in [polygon.vertices] + list(polygon.holes):
        h.update(np.ascontiguousarray(contour, dtype=np.float64).tobytes())
        h.update(b"|")
        vertices += contour.shape[0]
    return vertices


def loaded_lines(name, cells):
    """Per layer, every cell's structures (type, polygon contours); then the
    references and labels of every cell, cells in name order."""
    per_layer = {}
    references = hashlib.sha1()
    labels = hashlib.sha1()
    reference_count = label_count = 0
    for cell_name in sorted(cells):
        cell = cells[cell_name]
        for layer, structures in cell.structures.items():
            h, counts = per_layer.setdefault(layer, (hashlib.sha1(), [0, 0]))
            h.update(cell_name.encode() + b"@")
            for structure in structures:
                counts[1] += hash_structure(h, structure)
                counts[0] += 1
        references.update(cell_name.encode() + b"@" + repr(sorted(cell.properties.items())).encode())
        for reference in cell.references:
            references.update(reference_text(reference).encode())
            reference_count += 1
        labels.update(cell_name.encode() + b"@")
        for layer, items in cell.labels.items():
            for label in items:
                labels.update(f"{layer}|{label!r}".encode())
                label_count += 1
    out = [f"{name}: {len(cells)} cells"]
    for layer in sorted(per_layer):
        h, (structures, vertices) = per_layer[layer]
        out.append(f"{name} layer {layer}: {structures} structures, {vertices} vertices {h.hexdigest()}")
    out.append(f"{name} references: {reference_count} {references.hexdigest()}")
    out.append(f"{name} labels: {label_count} {labels.hexdigest()}")
    return out


def flattened_lines(name, cells):
    """Per layer, the flattened geometry of the cells that no other cell
    places, as a sorted set of polygons: the same whatever arrays and
    composite cells a compacting load made of it."""
    placed = {reference.component.name for cell in cells.values() for reference in cell.references}
    per_layer = {}
    for cell_name in sorted(cells):
        if cell_name in placed:
            continue
        for layer, structures in cells[cell_name].get_structures().items():
            keys = per_layer.setdefault(layer, [])
            for structure in structures:
                polygon = structure if isinstance(structure, zx.Polygon) else structure.to_polygon()
                contours = [polygon.vertices] + list(polygon.holes)
                keys.append(b"|".join(np.ascontiguousarray(np.round(c, 5), dtype=np.float64).tobytes()
                                      for c in contours))
    out = [f"{name}: top cells {sorted(set(cells) - placed)}"]
    for layer in sorted(per_layer):
        keys = sorted(per_layer[layer])
        out.append(f"{name} flattened layer {layer}: {len(keys)} polygons "
                   f"{hashlib.sha1(b'#'.join(keys)).hexdigest()}")
    return out


def loaded_bounds_lines(name, cells):
    """Every cell's bounds (with and without labels, and on one layer) and
    hull, and every reference's bounds, cells in name order, hashed."""
    h = hashlib.sha1()
    for cell_name in sorted(cells):
        cell = cells[cell_name]
        h.update(f"{cell_name}|{bounds_text(cell.bounds)}|{bounds_text(lambda: cell.bounds(include_labels=False))}|"
                 f"{bounds_text(lambda: cell.bounds(layers=[(1, 0)]))}|{bounds_text(cell.convex_hull)}".encode())
        for reference in cell.references:
            h.update(bounds_text(reference.bounds).encode())
    top = cells.get(layout_designs.HIERARCHICAL_TOP)
    return [f"{name}: top {bounds_text(top.bounds) if top else '-'} {h.hexdigest()}"]


def ordered_structures_digest(structures):
    """Count, vertices and a hash of structures in their order (type,
    properties, polygon contours)."""
    h = hashlib.sha1()
    vertices = 0
    for structure in structures:
        vertices += hash_structure(h, structure)
        h.update(b"#")
    return f"{len(structures)} structures, {vertices} vertices {h.hexdigest()}"


def labels_digest(labels):
    return f"{len(labels)} labels {hashlib.sha1(repr(labels).encode()).hexdigest()}"


def hierarchy_lines(name, top):
    """The hierarchy queries of a top cell in their result order: structures
    and labels per layer, of one layer, to depth 1, of a few references, and
    what flattening a copy leaves."""
    out = []
    by_layer = top.get_structures()
    for layer, structures in by_layer.items():
        out.append(f"{name} get_structures layer {layer}: {ordered_structures_digest(structures)}")
    if by_layer:
        layer = min(by_layer)
        out.append(f"{name} get_structures({layer}): {ordered_structures_digest(top.get_structures(layer))}")
    del by_layer
    for layer, structures in top.get_structures(depth=1).items():
        out.append(f"{name} get_structures depth 1 layer {layer}: {ordered_structures_digest(structures)}")
    for layer, labels in top.get_labels().items():
        out.append(f"{name} get_labels layer {layer}: {labels_digest(labels)}")
    for k, reference in enumerate(top.references[:3]):
        for layer, structures in reference.get_structures().items():
            out.append(f"{name} reference {k} layer {layer}: {ordered_structures_digest(structures)}")
    flat = top.copy()
    flat.flatten()
    for layer, structures in flat.structures.items():
        out.append(f"{name} flatten layer {layer}: {ordered_structures_digest(structures)}")
    for layer, labels in flat.labels.items():
        out.append(f"{name} flatten labels layer {layer}: {labels_digest(labels)}")
    out.append(f"{name} flatten references: {len(flat.references)}")
    return out


def our_design(rng):
    """Polygons, rectangles, circles, paths and labels on a few layers, placed
    singly, as arrays, turned, reflected and magnified, with properties."""
    leaf = zx.Component("leaf")
    for shape in random_set(rng, 40, 50, 3.0):
        leaf.add((int(rng.integers(1, 4)), 0), shape)
    for _ in range(6):
        path = path_case(rng)
        try:
            path.to_polygon()
        except RuntimeError:  # an outline that cannot be drawn cannot be written
            continue
        leaf.add((4, 0), path)
    leaf.add((5, 0), zx.Label("leaf label", (1.5, 2.5)))
    leaf.structures[(1, 0)][0].add_gds_property(7, "first shape")
    middle = zx.Component("middle")
    middle.add((1, 0), zx.Rectangle((0, 0), (200, 100)))
    middle.add(zx.Reference(leaf, (-500, -500), 0, 1, False, 4, 4, (60, 70)))
    middle.references[0].add_gds_property(3, "array")
    for k in range(12):
        origin = tuple(np.round(rng.uniform(-300, 300, 2), 3))
        columns, rows = (1, 1) if k % 3 else (int(rng.integers(2, 6)), int(rng.integers(2, 6)))
        middle.add(zx.Reference(leaf, origin, float(rng.choice([0, 90, 180, 270, 30])),
                                float(rng.choice([1, 1, 2])), bool(rng.integers(0, 2)), columns, rows, (60, 70)))
    top = zx.Component("top")
    top.add(zx.Reference(middle, (0, 0)), zx.Reference(middle, (1000, 0), 90, 1, False, 3, 2, (800, 900)))
    top.add((6, 0), zx.Label("top", (0, 0), rotation=45))
    return top


def mixed_design(rng):
    """Shapes on five layers in random order and references to eight leaf
    cells in random order, as users add them: the writers walk one layer at
    a time and the readers meet cells placed before they are read."""
    leaves = [zx.Component(f"cell{n}").add((1, 0), zx.Rectangle((0, 0), (1 + n, 2))) for n in range(8)]
    top = zx.Component("mixed")
    for _ in range(400):
        x, y = rng.uniform(-100, 100, 2)
        top.add((int(rng.integers(1, 6)), 0), zx.Polygon([(x, y), (x + 2, y), (x + 1, y + 3)]))
    for _ in range(300):
        origin = tuple(np.round(rng.uniform(-500, 500, 2), 3))
        top.add(zx.Reference(leaves[int(rng.integers(0, 8))], origin, float(rng.choice([0, 90, 180, 270]))))
    return top


def file_lines(lines):
    warnings.simplefilter("ignore", RuntimeWarning)
    zx.config.default_technology = zx.basic_technology()
    rng = np.random.default_rng(77)
    with tempfile.TemporaryDirectory() as directory:
        def at(name):
            return os.path.join(directory, name)

        sources = {}
        layout_designs.write_hierarchical_gds(at("hierarchical.gds"))
        layout_designs.write_hierarchical_oas(at("hierarchical.oas"))
        layout_designs.write_repetition_oas(at("repetitions.oas"), 1, (40, 20, 30, 10), 300)
        layout_designs.write_drc_like_oas(at("drc-like.oas"))
        for name in ("hierarchical.gds", "hierarchical.oas", "repetitions.oas", "drc-like.oas"):
            for compact in (False, True, "auto"):
                cells = zx.load_layout(at(name), compact=compact)
                # What compaction makes of repeated shapes is its own choice:
                # the repetition file's compacted loads count by their geometry.
                compacted = compact is True or (compact == "auto" and name == "repetitions.oas")
                if name in ("repetitions.oas", "drc-like.oas") and compacted:
                    lines.extend(flattened_lines(f"load {name} compact={compact}", cells))
                else:
                    lines.extend(loaded_lines(f"load {name} compact={compact}", cells))
                sources[(name, compact)] = cells

        for name, compact in (("hierarchical.gds", False), ("hierarchical.oas", False),
                              ("hierarchical.oas", True)):
            lines.extend(loaded_bounds_lines(f"bounds {name} compact={compact}", sources[(name, compact)]))

        # Designs of long polygons: routed waveguides, rings and many-vertex outlines.
        layout_designs.write_routed_gds(at("routed.gds"))
        layout_designs.write_long_polygons_gds(at("long-polygons.gds"), count=2000)
        for name in ("routed.gds", "long-polygons.gds"):
            for compact in (False, True):
                cells = zx.load_layout(at(name), compact=compact)
                lines.extend(loaded_lines(f"load {name} compact={compact}", cells))
                lines.extend(loaded_bounds_lines(f"bounds {name} compact={compact}", cells))

        designs = {"design": [our_design(rng)], "mixed": [mixed_design(rng)],
                   "hierarchical": [sources[("hierarchical.gds", False)][layout_designs.HIERARCHICAL_TOP]],
                   "repetitions": [sources[("repetitions.oas", False)]["TOP"]]}
        for design, tops in designs.items():
            for suffix, options in ((".gds", {}), (".gds", {"paths_to_polygons": False}),
                                    (".oas", {"compression_level": 0}), (".oas", {}),
                                    (".oas", {"paths_to_polygons": False})):
                name = f"{design}{'-paths' if options.get('paths_to_polygons') is False else ''}" \
                       f"{'-level0' if options.get('compression_level') == 0 else ''}{suffix}"
                zx.write_layout(at(name), *tops, **options)
                lines.append(f"write {name}: {file_digest(at(name))}")
                if design in ("design", "mixed"):
                    for compact in (False, True):
                        cells = zx.load_layout(at(name), compact=compact)
                        lines.extend(loaded_lines(f"load {name} compact={compact}", cells))
        lines.extend(hierarchy_lines("hierarchy design", our_design(np.random.default_rng(78))))
        lines.extend(hierarchy_lines("hierarchy hierarchical.gds",
                                     sources[("hierarchical.gds", False)][layout_designs.HIERARCHICAL_TOP]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", choices=["geometry", "files"])
    arguments = parser.parse_args()
    lines = []
    if arguments.only != "files":
        geometry_lines(lines)
    if arguments.only != "geometry":
        file_lines(lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
