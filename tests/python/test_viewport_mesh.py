"""Meshes of viewport geometry: every shape is filled by the region its
outline covers an odd number of times, exactly, whatever the outline does
(touching, crossing, overlapping itself), and no outline costs more than
about linear work."""
import json
import math
import os
import random
import warnings
import zlib

import gdstk
import numpy as np
import pytest
import shapely
from shapely.ops import polygonize, unary_union

import zelphane.extension as zx
from helpers import interrupt_child, run_limited

kdb = pytest.importorskip("klayout.db")


@pytest.fixture(scope="module")
def technology():
    return zx.basic_technology()


def even_odd_area(rings):
    """Area covered an odd number of times by the closed rings: the faces of
    their noded lines, each kept by the crossing parity of an inner point."""
    lines = unary_union([shapely.LineString(list(r) + [r[0]]) for r in rings])
    faces = list(polygonize(lines))
    if not faces:
        return 0.0
    starts = np.concatenate([np.asarray(r, dtype=float) for r in rings])
    ends = np.concatenate([np.roll(np.asarray(r, dtype=float), -1, axis=0) for r in rings])
    (x1, y1), (x2, y2) = starts.T, ends.T
    rise = np.where(y1 == y2, 1.0, y2 - y1)
    area = 0.0
    for first in range(0, len(faces), 256):
        chunk = faces[first : first + 256]
        inner = np.array([(p.x, p.y) for p in (face.representative_point() for face in chunk)])
        px, py = inner[:, :1], inner[:, 1:]
        crossings = ((y1 > py) != (y2 > py)) & (px < (x2 - x1) * (py - y1) / rise + x1)
        area += sum(face.area for face, odd in zip(chunk, crossings.sum(axis=1) % 2 == 1) if odd)
    return area


def checked_mesh(geometry, record):
    """The record's fill area, after checking that its triangles and edges
    use its own mesh vertices, that every triangle turns counter-clockwise
    and that the edges enclose the same area with the region on their left."""
    vertices = geometry["mesh_vertices"]
    v0, vn = record["mesh_vertex_range"]
    t0, tn = record["triangle_range"]
    e0, en = record["edge_range"]
    triangles = geometry["triangles"][t0 : t0 + tn]
    edges = geometry["edges"][e0 : e0 + en]
    assert np.all((triangles >= v0) & (triangles < v0 + vn))
    assert np.all((edges >= v0) & (edges < v0 + vn))
    corners = vertices[triangles].reshape(-1, 3, 2)
    doubled = (corners[:, 1, 0] - corners[:, 0, 0]) * (corners[:, 2, 1] - corners[:, 0, 1]) - (
        corners[:, 2, 0] - corners[:, 0, 0]
    ) * (corners[:, 1, 1] - corners[:, 0, 1])
    assert np.all(doubled > 0)
    ends = vertices[edges].reshape(-1, 2, 2) - (vertices[v0] if vn else 0)
    enclosed = (ends[:, 0, 0] * ends[:, 1, 1] - ends[:, 1, 0] * ends[:, 0, 1]).sum()
    assert enclosed == pytest.approx(doubled.sum(), rel=1e-9, abs=1e-9)
    return doubled.sum() / 2


def record_rings(geometry, record):
    coordinates = geometry["coordinates"]
    start = record["coordinate_range"][0]
    rings = []
    r0, rn = record["ring_range"]
    for end in geometry["ring_ends"][r0 : r0 + rn]:
        rings.append([tuple(p) for p in coordinates[start:end]])
        start = end
    return rings


# Outlines as public boolean and rule-check test data have them, in
# micrometres, with the area they cover an odd number of times.
BAD_OUTLINES = {
    "bow tie": ([(0, 0), (10, 10), (10, 0), (0, 10)], 50),
    "figure eight": ([(0, 0), (2, 0), (2, 2), (4, 2), (4, 4), (2, 4), (2, 2), (0, 2)], 8),
    "vertex on its own edge": ([(0, 0), (10, 0), (10, 10), (5, 0), (0, 10)], 50),
    "slit along an edge": ([(0, 0), (6, 0), (6, 2), (2, 2), (6, 2), (6, 4), (0, 4)], 24),
    "spike": ([(0, 0), (10, 0), (10, 10), (5, 10), (5, 20), (5, 10), (0, 10)], 100),
    "spike folding back in part": ([(0, 0), (10, 0), (10, 10), (5, 10), (5, 20), (5, 15), (0, 10)], 112.5),
    "collinear overlapping edges": ([(0, 0), (10, 0), (10, 5), (3, 5), (3, 0), (7, 0), (7, 5), (0, 5)], 30),
    "repeated vertices": ([(0, 0), (0, 0), (10, 0), (10, 0), (10, 10), (0, 10), (0, 10)], 100),
    "keyhole": ([(0, 0), (10, 0), (10, 10), (0, 10), (0, 0), (3, 3), (3, 7), (7, 7), (7, 3), (3, 3)], 84),
    "hole touching the outline": (
        [(0, 0), (10, 0), (10, 10), (0, 10), (0, 0), (5, 2), (8, 5), (5, 8), (2, 5), (0, 0)], 71.5),
    "hole touching the outline mid-edge": (
        [(0, 0), (10, 0), (10, 10), (0, 10), (0, 5), (4, 3), (4, 7), (0, 5)], 92),
    "wound twice": ([(0, 0), (10, 0), (10, 10), (0, 10)] * 2, 0),
    "pentagram": ([(0, 10), (6, -8), (-9, 3), (9, 3), (-6, -8)], None),
    "crossing loops": ([(0, 0), (6, 0), (6, 6), (2, 6), (2, 2), (8, 2), (8, 4), (0, 4)], None),
    # Crossings through vertices: one refused the file, one never finished.
    "crossings through vertices": ([(9, 8), (6, 3), (8, 6), (7, 5), (7, 1), (1, 3), (9, 9), (5, 1), (1, 5)], None),
    "crossing at a repeated vertex": ([(2, 1), (0, 3), (3, 0), (3, 1), (3, 3), (1, 0), (3, 0)], None),
}


# Each outline written by gdstk and by KLayout and opened with and without a
# cache, in a child with a memory limit, with the peak memory each open
# added: such outlines once sent the mesher into growing without end.
OPEN_BAD_OUTLINE = """
import json, os, tempfile, warnings
import gdstk
import klayout.db as kdb
def status(key):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(key))
folder = tempfile.mkdtemp()
technology = zx.basic_technology()
opened = {}
for fmt in ("gds", "oas"):
    path = os.path.join(folder, "bad." + fmt)
    if fmt == "gds":
        lib = gdstk.Library()
        cell = lib.new_cell("TOP")
        cell.add(gdstk.Polygon(points, layer=1))
        cell.add(gdstk.rectangle((20, 0), (22, 2), layer=2))
        lib.write_gds(path)
    else:
        layout = kdb.Layout()
        layout.dbu = 0.001
        top = layout.create_cell("TOP")
        outline = [kdb.Point(round(x * 1000), round(y * 1000)) for x, y in points]
        top.shapes(layout.layer(1, 0)).insert(kdb.SimplePolygon(outline, True))
        top.shapes(layout.layer(2, 0)).insert(kdb.Box(20000, 0, 22000, 2000))
        layout.write(path)
    for cached in (False, True):
        with open("/proc/self/clear_refs", "w") as peak:
            peak.write("5")  # the peak starts again from here
        before = status("VmRSS:")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            scene = zx._ViewportScene.open(path, technology=technology,
                                           cache_dir=os.path.join(folder, "cache") if cached else "")
        geometry = scene.geometry()
        opened[f"{fmt} {cached}"] = {
            "peak growth": status("VmHWM:") - before,
            "records": geometry["records"],
            **{key: geometry[key].tolist() for key in ("mesh_vertices", "triangles", "edges")},
        }
print(json.dumps(opened))
"""


@pytest.fixture(scope="module")
def opened_bad_outlines():
    """Per outline name, its geometry tables as each file and open gave them."""
    opened = {}

    def get(name):
        if name not in opened:
            script = f"points = {json.dumps(BAD_OUTLINES[name][0])}\n" + OPEN_BAD_OUTLINE
            opened[name] = json.loads(run_limited(script, memory=1 << 30, timeout=120))
        return opened[name]

    return get


@pytest.mark.parametrize("name", list(BAD_OUTLINES))
@pytest.mark.parametrize("fmt", ["gds", "oas"])
@pytest.mark.parametrize("cached", [False, True])
def test_bad_outlines_open_filled(opened_bad_outlines, name, fmt, cached):
    points, expected = BAD_OUTLINES[name]
    if expected is None:
        expected = even_odd_area([points])
    assert even_odd_area([points]) == pytest.approx(expected)
    tables = opened_bad_outlines(name)[f"{fmt} {cached}"]
    # A few vertices: far below what a runaway reaches before the limit.
    assert tables["peak growth"] < 64 << 20
    geometry = {
        "records": tables["records"],
        "mesh_vertices": np.array(tables["mesh_vertices"], dtype=float).reshape(-1, 2),
        "triangles": np.array(tables["triangles"], dtype=np.uint64).reshape(-1, 3),
        "edges": np.array(tables["edges"], dtype=np.uint64).reshape(-1, 2),
    }
    areas = sorted(checked_mesh(geometry, record) for record in geometry["records"])
    if expected == 0:
        # Nothing to fill: only the rectangle keeps triangles.
        assert areas == pytest.approx([0, 4])
    else:
        # An outline whose lobes cancel opens as the pieces load_layout
        # gives for it; together they fill the region.
        assert 4 in areas
        assert sum(areas) - 4 == pytest.approx(expected, rel=1e-9)


def test_random_outlines_fill_their_even_odd_region(technology):
    random.seed(4)
    cell = zx.Component("fuzz", technology=technology)
    outlines = []
    while len(outlines) < 300:
        size = random.choice([3, 5, 10])
        points = [(float(random.randint(0, size)), float(random.randint(0, size))) for _ in range(random.randint(3, 14))]
        try:
            polygon = zx.Polygon(points)
        except Exception:
            continue  # fewer than three distinct points
        outlines.append(polygon)
        cell.add("WG_CORE", polygon)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        geometry = zx._ViewportScene.from_component(cell, technology).geometry()
    records = geometry["records"]
    assert len(records) == len(outlines)
    for record in records:
        rings = record_rings(geometry, record)
        assert checked_mesh(geometry, record) == pytest.approx(even_odd_area(rings), rel=1e-9, abs=1e-9)


def test_polygons_with_holes_fill_exactly(technology):
    cell = zx.Component("holes", technology=technology)
    ring = zx.Circle(10, inner_radius=6, center=(0, 0))
    holed = zx.boolean([zx.Rectangle((30, 30), (40, 40))], [zx.Rectangle((33, 33), (36, 36))], "-")
    # Holes touching each other and the outline at vertices.
    touching = zx.boolean(
        [zx.Rectangle((0, 50), (10, 60))],
        [zx.Rectangle((0, 52), (5, 55)), zx.Rectangle((5, 55), (8, 58))],
        "-",
    )
    cell.add("WG_CORE", *zx.boolean([ring], [], "+"), *holed, *touching)
    geometry = zx._ViewportScene.from_component(cell, technology).geometry()
    for record in geometry["records"]:
        rings = record_rings(geometry, record)
        outline = shapely.Polygon(rings[0], rings[1:])
        assert checked_mesh(geometry, record) == pytest.approx(outline.area, rel=1e-9)


def test_paths_of_no_length_fill_what_their_ends_cover(technology, tmp_path):
    """Dots with a width, of a component and of a file (path elements of one
    point), fill their outlines: a disc for round ends, a box for extended
    ones."""
    dots = [zx.Path((0, 0), 0.01, caps="round"), zx.Path((1, 0), 0.1, caps="round"), zx.Path((2, 0), 0.033, caps=0.5)]
    cell = zx.Component("dots", technology=technology).add("WG_CORE", *dots)
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    top = library.new_cell("dots")
    for dot, ends in zip(dots, ["round", "round", "extended"]):
        top.add(gdstk.FlexPath([tuple(dot.spine()[0])] * 2, dot.at(0, "width"), ends=ends, simple_path=True))
    library.write_gds(str(tmp_path / "dots.gds"))
    expected = sorted(dot.area() for dot in dots)
    assert 0 not in expected
    for scene in (zx._ViewportScene.from_component(cell, technology),
                  zx._ViewportScene.open(str(tmp_path / "dots.gds"), technology=technology, cache_dir="")):
        geometry = scene.geometry()
        areas = sorted(checked_mesh(geometry, record) for record in geometry["records"])
        assert areas == pytest.approx(expected, rel=1e-9)


def waveguide_outline(n):
    x = np.linspace(0, 3000, n // 2)
    y = 40 * np.sin(x / 9)
    return np.r_[np.c_[x, y - 0.25], np.c_[x, y + 0.25][::-1]]


def ring_outline(n):
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    r = 100 + 3 * np.sin(37 * t)
    return np.c_[r * np.cos(t), r * np.sin(t)]


def comb_outline(n):
    """n / 4 teeth: the sweep line meets them all at once."""
    teeth = n // 4
    points = []
    for k in range(teeth):
        height = 1000 + k % 7
        points += [(10 * k, 0), (10 * k, height), (10 * k + 5, height), (10 * k + 5, 0)]
    return np.array(points + [(10 * teeth, 0), (10 * teeth, -10), (-1, -10), (-1, 0)], dtype=float) / 100


@pytest.mark.parametrize("outline", [waveguide_outline, ring_outline, comb_outline])
def test_large_simple_outlines_add_no_points(technology, outline):
    points = outline(40000)
    polygon = zx.Polygon(points)
    n = len(polygon.vertices)
    cell = zx.Component("large", technology=technology)
    cell.add("WG_CORE", polygon)
    geometry = zx._ViewportScene.from_component(cell, technology).geometry()
    (record,) = geometry["records"]
    # One mesh vertex per outline vertex, n - 2 triangles, one edge per side.
    assert record["mesh_vertex_range"][1] == n
    assert record["triangle_range"][1] == n - 2
    assert record["edge_range"][1] == n
    assert checked_mesh(geometry, record) == pytest.approx(shapely.Polygon(polygon.vertices).area, rel=1e-9)


@pytest.mark.parametrize("points", [
    [(0, 0), (3, 0), (4, 2), (1, 3)],
    [(0, 0), (1, 3), (4, 2), (3, 0)],
    [(math.cos(2 * math.pi * k / 20), math.sin(2 * math.pi * k / 20)) for k in range(20)],
])
def test_convex_outlines_keep_their_vertices(technology, points):
    cell = zx.Component("convex", technology=technology)
    cell.add("WG_CORE", zx.Polygon(points))
    geometry = zx._ViewportScene.from_component(cell, technology).geometry()
    (record,) = geometry["records"]
    n = len(points)
    assert record["mesh_vertex_range"][1] == n and record["triangle_range"][1] == n - 2
    assert np.allclose(geometry["mesh_vertices"], geometry["coordinates"])
    assert checked_mesh(geometry, record) == pytest.approx(shapely.Polygon(geometry["coordinates"]).area, rel=1e-9)


@pytest.mark.parametrize("cached", [False, True])
def test_convex_outlines_from_files_fan_over_their_vertices(technology, tmp_path, cached):
    """Quadrilaterals and 20-gons in both orientations, beside a concave
    outline and a rectangle, read back with the mesh they were given."""
    outlines = [
        [(0, 0), (2, 0.5), (1.5, 2), (-0.3, 1)],
        [(10, 0), (9.7, 1), (11.5, 2), (12, 0.5)],
        [(20 + math.cos(2 * math.pi * k / 20), math.sin(2 * math.pi * k / 20)) for k in range(20)],
        [(30 + math.cos(-2 * math.pi * k / 20), math.sin(-2 * math.pi * k / 20)) for k in range(20)],
        [(40, 0), (44, 0), (44, 4), (42, 1), (40, 4)],
    ]
    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    for points in outlines:
        cell.add(gdstk.Polygon(points, layer=1))
    cell.add(gdstk.rectangle((50, 0), (52, 2), layer=2))
    path = tmp_path / "convex.gds"
    lib.write_gds(path)
    scene = zx._ViewportScene.open(path, technology=technology, cache_dir=str(tmp_path / "c") if cached else "")
    geometry = scene.geometry()
    records = geometry["records"]
    assert len(records) == 6
    for record in records:
        rings = record_rings(geometry, record)
        assert checked_mesh(geometry, record) == pytest.approx(shapely.Polygon(rings[0]).area, rel=1e-9)
        n = record["coordinate_range"][1]
        # No point added: one mesh vertex per coordinate, at the coordinate.
        c0, v0 = record["coordinate_range"][0], record["mesh_vertex_range"][0]
        assert record["mesh_vertex_range"][1] == n and record["triangle_range"][1] == n - 2
        assert np.array_equal(geometry["mesh_vertices"][v0 : v0 + n], geometry["coordinates"][c0 : c0 + n])
        # Edges go round the outline once, in its own order or reversed.
        e0, en = record["edge_range"]
        steps = (geometry["edges"][e0 : e0 + en] - v0).tolist()
        forward = [[k, (k + 1) % n] for k in range(n)]
        assert steps == forward or sorted(steps) == sorted([b, a] for a, b in forward)


def test_outlines_crossing_themselves_everywhere_are_bounded():
    """A random 1600-point path crosses its own outline about a million times
    and a fuzzed file's path of 8191 points far more: each is drawn as its
    outline, with a warning, in bounded time and memory."""
    out = run_limited(
        """
        import os, tempfile, warnings
        import gdstk
        import numpy as np
        technology = zx.basic_technology()
        rng = np.random.default_rng(1)
        points = rng.uniform(0, 100, (1600, 2))
        path = zx.Path(tuple(points[0]), 0.5)
        path.segment([tuple(p) for p in points[1:]])
        cell = zx.Component("random", technology=technology)
        cell.add("WG_CORE", path)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            geometry = zx._ViewportScene.from_component(cell, technology).geometry()
        print(len(geometry["triangles"]), len(geometry["edges"]) > 3000, len(caught))

        lib = gdstk.Library()
        garbage = rng.integers(-2**31, 2**31 - 1, (8191, 2)) / 1000
        lib.new_cell("TOP").add(gdstk.FlexPath(garbage, 0.5, layer=1, simple_path=True))
        name = os.path.join(tempfile.mkdtemp(), "fuzzed.gds")
        lib.write_gds(name, max_points=8191)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            scene = zx._ViewportScene.open(name, technology=technology, cache_dir="")
        print(len(scene.geometry()["triangles"]), len(caught))
        """,
        memory=1 << 30,
        timeout=120,
    )
    assert out.split() == ["0", "True", "1", "0", "1"]


def random_walk(seed, count):
    """An outline as public boolean test data has it: a random walk of steps
    of up to 20 nm in each axis, clipped to a 500 nm box (in micrometres), so
    that it crosses itself here and there and runs back and forth along the
    box's sides, over its own edges, thousands of times."""
    rng = np.random.default_rng(seed)
    return np.clip(np.cumsum(rng.integers(-20, 21, (count, 2)), axis=0), 0, 500) / 1000


@pytest.mark.parametrize(
    "source, seed, count", [("gds", 2, 8000), ("oas", 12, 26000), ("component", 13, 26000)]
)
def test_random_walk_outlines_fill_their_even_odd_region(technology, tmp_path, source, seed, count):
    points = random_walk(seed, count)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if source == "component":
            cell = zx.Component("walk", technology=technology)
            cell.add("WG_CORE", zx.Polygon(points))
            geometry = zx._ViewportScene.from_component(cell, technology).geometry()
        else:
            lib = gdstk.Library()
            lib.new_cell("TOP").add(gdstk.Polygon(points, layer=1))
            path = tmp_path / f"walk.{source}"
            lib.write_gds(path, max_points=8191) if source == "gds" else lib.write_oas(path)
            geometry = zx._ViewportScene.open(path, technology=technology, cache_dir="").geometry()
    (record,) = geometry["records"]
    assert record["triangle_range"][1] > 0
    # Crossing points lie within 1e-4 database units of their place.
    assert checked_mesh(geometry, record) == pytest.approx(even_odd_area(record_rings(geometry, record)), rel=1e-7)


def mast_comb():
    """A comb of 20,000 teeth of distinct heights beside a tall mast, crossed
    once at its foot, in micrometres."""
    teeth = 20000
    k = np.arange(teeth)[:, None]
    height = 100000 + 7 * k
    teeth_points = np.stack([np.c_[10 * k, 0 * k], np.c_[10 * k + 2, height], np.c_[10 * k + 5, height + 3],
                             np.c_[10 * k + 7, 0 * k]], 1).reshape(-1, 2)
    mast = 300 * (100000 + 7 * teeth)
    x = 10 * teeth
    foot = [(x, 0), (x, mast), (x + 5, mast), (x + 5, -10), (x + 15, -20), (x + 15, -10), (-5, -20), (-5, 0)]
    return np.r_[teeth_points, foot] / 1000


def test_outlines_whose_union_scans_without_end_fill(tmp_path):
    """The comb beside a mast: a scan of its union passes every tooth at
    every height (KLayout's merge takes some 20 s). Splitting its edges
    works bin by bin and meets the crossing alone: it fills, in bounded
    time and memory."""
    points = mast_comb()
    np.save(tmp_path / "comb.npy", points)
    out = run_limited(
        f"""
        import warnings
        import numpy as np
        technology = zx.basic_technology()
        cell = zx.Component("comb", technology=technology)
        cell.add("WG_CORE", zx.Polygon(np.load({str(tmp_path / "comb.npy")!r})))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            geometry = zx._ViewportScene.from_component(cell, technology).geometry()
        c = geometry["mesh_vertices"][geometry["triangles"]].reshape(-1, 3, 2)
        doubled = (c[:, 1, 0] - c[:, 0, 0]) * (c[:, 2, 1] - c[:, 0, 1]) - (c[:, 2, 0] - c[:, 0, 0]) * (c[:, 1, 1] - c[:, 0, 1])
        print(doubled.min() > 0, doubled.sum() / 2)
        """,
        memory=1 << 30,
        timeout=60,
    )
    turned, area = out.split()
    assert turned == "True"
    # Its crossing point, rounded to a few hundredths of a database unit,
    # tilts a 200 um edge a little.
    assert float(area) == pytest.approx(even_odd_area([points]), rel=1e-6)


# Outlines of the kinds public boolean test data holds, in database units
# (1 nm): each is opened from an OASIS file, uncached, in a child with a
# memory limit, and must fill its even-odd region with no warning.
def zigzag_rows(seed, turn="as is", scale=1):
    """Rows of zigzags two units tall, one unit apart, x advancing 0 to 19
    units, rows alternating direction, closed by one long edge."""
    rng = np.random.default_rng(seed)
    points = []
    for k, y in enumerate(range(500, 0, -1)):
        xs, x = [], 0
        while x < 500:
            xs.append(x)
            x += int(rng.integers(0, 20))
        if k % 2:
            xs = [500 - v for v in xs]
        points += [(v, y + (1 if i % 2 else -1)) for i, v in enumerate(xs)]
    p = np.array(points, dtype=np.int64)
    if turn == "turned":
        p = np.c_[p[:, 1], 600 - p[:, 0]]
    elif turn == "mirrored":
        p = np.c_[600 - p[:, 0], p[:, 1]]
    return p * scale


def comb_with_bow_tie(teeth):
    """A square wave of `teeth` teeth on one baseline, crossed once at its end."""
    k = np.arange(teeth)[:, None] * 4
    wave = np.stack([np.c_[k, 0 * k], np.c_[k, 0 * k + 10], np.c_[k + 2, 0 * k + 10], np.c_[k + 2, 0 * k]], 1)
    end = 4 * teeth
    tail = [(end, 0), (end + 10, -10), (end + 10, 0), (end, -10), (0, -10)]
    return np.r_[wave.reshape(-1, 2), tail].astype(np.int64)


def manhattan_walk(seed, count, width=5000, band=40):
    """Steps of up to 19 units, alternately along x and y, clipped to a thin
    band: the walk runs back and forth over its own edges."""
    rng = np.random.default_rng(seed)
    steps = rng.integers(1, 20, count) * rng.choice([-1, 1], count)
    x = np.clip(np.cumsum(np.where(np.arange(count) % 2 == 0, steps, 0)), 0, width)
    y = np.clip(np.cumsum(np.where(np.arange(count) % 2 == 1, steps, 0)), 0, band)
    return np.c_[x, y].astype(np.int64)


def star(n, k):
    """The star polygon {n/k}: each edge crosses 2(k - 1) others."""
    t = 2 * np.pi * np.arange(n) * k / n
    return np.round(np.c_[np.cos(t), np.sin(t)] * 100000).astype(np.int64)


def kdb_even_odd_area(points, scale=4096):
    """KLayout's even-odd merge of the outline, scaled up so that rounding
    its crossing points to the grid leaves the area within 1e-7."""
    pts = [kdb.Point(int(x) * scale, int(y) * scale) for x, y in points]
    edges = [kdb.Edge(pts[i], pts[(i + 1) % len(pts)]) for i in range(len(pts))]
    return sum(p.area() for p in kdb.EdgeProcessor().simple_merge_e2p(edges, False, False, 0)) / scale**2


OPEN_OUTLINE = """
import warnings
with warnings.catch_warnings():
    warnings.simplefilter("error")
    geometry = zx._ViewportScene.open(path, technology=zx.basic_technology(), cache_dir="").geometry()
(record,) = geometry["records"]
c = geometry["mesh_vertices"][geometry["triangles"]].reshape(-1, 3, 2) * 1000
doubled = (c[:, 1, 0] - c[:, 0, 0]) * (c[:, 2, 1] - c[:, 0, 1]) - (c[:, 2, 0] - c[:, 0, 0]) * (c[:, 1, 1] - c[:, 0, 1])
print(record["triangle_range"][1], doubled.min() > 0, doubled.sum() / 2)
"""


@pytest.mark.parametrize("points", [
    pytest.param(lambda: zigzag_rows(1), id="zigzag rows"),
    pytest.param(lambda: zigzag_rows(2, "turned"), id="zigzag rows turned"),
    pytest.param(lambda: zigzag_rows(3, "mirrored"), id="zigzag rows mirrored"),
    pytest.param(lambda: zigzag_rows(1, "turned", 7), id="zigzag rows turned and scaled"),
    pytest.param(lambda: comb_with_bow_tie(16000), id="comb of 16k teeth"),
    pytest.param(lambda: comb_with_bow_tie(32000), id="comb of 32k teeth"),
    pytest.param(lambda: manhattan_walk(1, 46800), id="manhattan walk in a thin band"),
    pytest.param(lambda: star(20001, 7), id="star of 20001 points"),
    pytest.param(lambda: star(2001, 20), id="star crossing itself 38 times per edge"),
])
def test_self_crossing_outlines_from_files_fill_their_even_odd_region(tmp_path, points):
    points = points()
    path = tmp_path / "outline.oas"
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    lib.new_cell("TOP").add(gdstk.Polygon(points / 1000, layer=1))
    lib.write_oas(path)
    out = run_limited(f"path = {str(path)!r}\n" + OPEN_OUTLINE, memory=2 << 30, timeout=120)
    triangles, turned, area = out.split()
    assert int(triangles) > 0 and turned == "True"
    assert float(area) == pytest.approx(kdb_even_odd_area(points), rel=1e-6)


def fan(d, r=10**6, turn=0.0):
    """d diameters through one point, each joined to the next from its far
    end: every edge crosses nearly every other, some 2d^2 crossings."""
    a = np.pi * np.arange(d) / d + turn
    ends = np.c_[r * np.cos(a), r * np.sin(a)]
    return np.round(np.stack([ends, -ends], 1).reshape(-1, 2)).astype(np.int64)


def write_outlines(path, outlines):
    """Outlines in database units (1 nm), each a polygon of an OASIS file."""
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = lib.new_cell("TOP")
    for points in outlines:
        cell.add(gdstk.Polygon(points / 1000, layer=1))
    lib.write_oas(path)


def write_outline(path, points):
    write_outlines(path, [points])


def open_outline(path):
    """(triangles, whether all turn counter-clockwise, area in database units)
    of the one polygon of an OASIS file, opened in a child with a memory limit
    (warnings are errors)."""
    out = run_limited(f"path = {str(path)!r}\n" + OPEN_OUTLINE, memory=3 << 29, timeout=120)
    triangles, turned, area = out.split()
    return int(triangles), turned == "True", float(area)


@pytest.fixture(scope="module")
def fan_197_area():
    return even_odd_area([fan(197).tolist()])


# Past 256 vertices such fans were split within a budget per vertex, which
# their crossings (quadratic in the vertex count) overran: they were drawn as
# outlines. Their transforms move every crossing point's rounding.
@pytest.mark.parametrize("points, expected", [
    pytest.param(lambda: fan(129), lambda area: even_odd_area([fan(129).tolist()]), id="129 diameters"),
    pytest.param(lambda: fan(197), lambda area: area, id="197 diameters"),
    pytest.param(lambda: fan(197, turn=0.3), lambda area: even_odd_area([fan(197, turn=0.3).tolist()]),
                 id="turned"),
    pytest.param(lambda: fan(197) * [-1, 1], lambda area: area, id="mirrored"),
    pytest.param(lambda: fan(197) * 7, lambda area: 49 * area, id="scaled by 7"),
    pytest.param(lambda: fan(197) + [3 * 10**6, -2 * 10**6], lambda area: area, id="off centre"),
    pytest.param(lambda: fan(400, turn=0.1), None, id="400 diameters"),
    pytest.param(lambda: fan(600), None, id="600 diameters"),
])
def test_fans_of_diameters_fill_their_even_odd_region(tmp_path, fan_197_area, points, expected):
    points = points()
    write_outline(tmp_path / "fan.oas", points)
    triangles, turned, area = open_outline(tmp_path / "fan.oas")
    assert triangles > 0 and turned
    if expected is None:
        # Every fan of this radius covers nearly the same region.
        assert area == pytest.approx(fan_197_area, rel=1e-2)
    else:
        assert area == pytest.approx(expected(fan_197_area), rel=1e-9)


def crossing_grids(g, vertices):
    """Tiles side by side, each g horizontal strokes back and forth and then
    g vertical strokes over the same square (g^2 crossings per 4g vertices),
    closed by two edges below them."""
    tiles = vertices // (4 * g)
    side = 2 * g
    odd = 2 * np.arange(g) + 1
    lows = np.where(np.arange(g) % 2 == 0, 0, side)
    across = np.stack([np.c_[lows, odd], np.c_[side - lows, odd]], 1).reshape(-1, 2)
    down = np.stack([np.c_[odd, side - lows], np.c_[odd, lows]], 1).reshape(-1, 2)
    tile = np.r_[across, down]
    points = (tile[None] + np.c_[(side + 2) * np.arange(tiles), 0 * np.arange(tiles)][:, None]).reshape(-1, 2)
    end = tiles * (side + 2)
    return np.r_[points, [(end, -2), (0, -2)]].astype(np.int64)


@pytest.mark.parametrize("g, vertices", [(128, 200000), (16, 200000), (128, 1000000)])
def test_crossing_grids_end_in_bounded_time_and_memory(tmp_path, g, vertices):
    """Millions of crossings: filled or drawn as the outline with a warning,
    within the child's time and memory; the budget no longer grows with
    the outline."""
    points = crossing_grids(g, vertices)
    write_outline(tmp_path / "grid.oas", points)
    out = run_limited(
        f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            geometry = zx._ViewportScene.open({str(tmp_path / "grid.oas")!r}, cache_dir="").geometry()
        (record,) = geometry["records"]
        print(record["triangle_range"][1], record["edge_range"][1], [str(w.message) for w in caught])
        """,
        memory=3 << 29,
        timeout=60,
    )
    triangles, edges, warned = out.split(maxsplit=2)
    if int(triangles) == 0:
        assert int(edges) == len(points)
        assert "Viewport polygon too complex to fill is drawn as its outline." in warned
    else:
        assert warned == "[]"


# Per record of the open: its triangle and edge counts, the warnings given,
# the placements (parent and child cells, origin in micrometres) and
# whether the sidecar served it; the scene opened without a cache twice (so
# built twice), then published to a cache and mapped from it.
OPEN_COUNTS = """
import json, tempfile, warnings
zx.config.default_technology = zx.basic_technology()
def counts(path, cache_dir=""):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = zx._ViewportScene.open(path, cache_dir=cache_dir)
    records = scene.geometry()["records"]
    return {"records": [[r["triangle_range"][1], r["edge_range"][1]] for r in records],
            "placements": [[p["parent_cell"], p["child_cell"], list(p["origin"])] for p in scene.placements()],
            "warnings": sorted({str(w.message) for w in caught}), "cache_hit": scene.metadata()["cache_hit"]}
cache = tempfile.mkdtemp()
print(json.dumps({"one": counts(one), "copies": [counts(copies), counts(copies), counts(copies, cache),
                                                 counts(copies, cache)]}))
"""


@pytest.mark.parametrize("outline, step, copies", [
    pytest.param(lambda: fan(500), (3 * 10**6, 0), 64, id="64 fans of 500 diameters"),
    pytest.param(lambda: crossing_grids(16, 150000), (0, 10**5), 16, id="16 crossing grids"),
])
def test_copies_of_outlines_filling_just_within_their_budget_open_bounded(tmp_path, outline, step, copies):
    """Copies of an outline whose fill uses nearly all of one outline's budget
    cost some 60 bytes each in compressed OASIS: the open fills the outline
    once and draws every copy with that fill (the first where it lies, the
    others as placements of a helper cell holding a copy of it), in bounded
    time and memory; the same every time, and its sidecar holds what it
    built."""
    points = outline()
    write_outlines(tmp_path / "one.oas", [points])
    write_outlines(tmp_path / "copies.oas", [points + np.multiply(step, k) for k in range(copies)])
    assert (tmp_path / "copies.oas").stat().st_size < 24 << 10
    out = run_limited(f"one, copies = {str(tmp_path / 'one.oas')!r}, {str(tmp_path / 'copies.oas')!r}\n"
                      + OPEN_COUNTS, memory=1 << 30, timeout=240)
    opened = json.loads(out)
    (alone,) = opened["one"]["records"]
    assert alone[0] > 0 and opened["one"]["warnings"] == []
    first, again, cold, warm = opened["copies"]
    assert not cold["cache_hit"] and warm["cache_hit"]
    for other in (again, cold, warm):
        assert {**other, "cache_hit": False} == {**first, "cache_hit": False}
    assert first["warnings"] == []
    assert first["records"] == [alone, alone]
    # Scene cell 1 is the helper; its copy lies where the first outline does.
    placements = first["placements"]
    assert [placement[:2] for placement in placements] == [[0, 1]] * (copies - 1)
    assert [origin for _, _, origin in placements] == [
        pytest.approx(list(np.multiply(step, k) / 1000)) for k in range(1, copies)]


def distinct_fans(count, d):
    """Fans of d diameters 3 mm apart, each turned a little from the one
    before: no two have the same point list."""
    return [fan(d, turn=k * 0.173 / d) + (3 * 10**6 * k, 0) for k in range(count)]


def oasis_start_end(data):
    """The offset just past the START record of an OASIS file."""
    at = 13

    def unsigned():
        nonlocal at
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    assert unsigned() == 1
    version = unsigned()
    at += version
    kind = unsigned()
    if kind < 4:
        unsigned()
    elif kind < 6:
        unsigned(), unsigned()
    else:
        at += 4 if kind == 6 else 8
    if unsigned() == 0:  # table offsets in START
        for _ in range(12):
            unsigned()
    return at


def unsigned_bytes(value):
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value >> 7 else 0))
        value >>= 7
        if not value:
            return bytes(out)


def padding_cblock(size):
    """A CBLOCK of `size` PAD records (zero bytes), compressed."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(1 << 20)
    data = b"".join(packer.compress(zeros) for _ in range(size >> 20)) + packer.flush()
    return bytes([34, 0]) + unsigned_bytes(size) + unsigned_bytes(len(data)) + data


# Per file: its records' triangle and edge counts and the warnings of its
# open, without a cache.
OPEN_RECORDS = """
import json, warnings
technology = zx.basic_technology()
opened = []
for path in paths:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = zx._ViewportScene.open(path, technology=technology, cache_dir="").geometry()["records"]
    opened.append({"records": [[r["triangle_range"][1], r["edge_range"][1]] for r in records],
                   "warnings": sorted({str(w.message) for w in caught})})
print(json.dumps(opened))
"""


@pytest.mark.parametrize("fmt", ["gds", "oas"])
def test_the_fill_budget_comes_from_the_records_read(tmp_path, fmt):
    """Distinct fans, more than the bytes of their records buy fills for: the
    same ones fill, and the rest are drawn as their outlines, whatever lies
    outside the records. A hole of 10**9 zero bytes after ENDLIB buys
    nothing; a CBLOCK that inflates to 50 MiB of PAD records buys what its
    compressed bytes do, as many plain PAD bytes, not what it inflates to."""
    plain = tmp_path / f"fans.{fmt}"
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    lib.new_cell("TOP").add(*(gdstk.Polygon(points / 1000, layer=1) for points in distinct_fans(16, 300)))
    if fmt == "gds":
        lib.write_gds(plain, max_points=8190)
        padded = tmp_path / "holed.gds"
        padded.write_bytes(plain.read_bytes())
        os.truncate(padded, padded.stat().st_size + 10**9)
        paths = [plain, padded]
    else:
        lib.write_oas(plain)
        data = plain.read_bytes()
        end = oasis_start_end(data)
        block = padding_cblock(50 << 20)
        paths = [tmp_path / "pads.oas", tmp_path / "block.oas"]
        paths[0].write_bytes(data[:end] + bytes(len(block)) + data[end:])
        paths[1].write_bytes(data[:end] + block + data[end:])
    out = run_limited(f"paths = {[str(p) for p in paths]!r}\n" + OPEN_RECORDS, memory=1 << 30, timeout=240)
    first, second = json.loads(out)
    assert first == second
    filled = [triangles > 0 for triangles, _ in first["records"]]
    assert len(filled) == 16 and 1 <= sum(filled) < 16
    assert first["warnings"] == ["Viewport polygon too complex to fill is drawn as its outline."]


# The open of 16,000 copies of a fan in a child whose address space may grow
# by 1 GiB: the records, the placement count and the warnings, with and
# without a cache.
OPEN_MANY_COPIES = """
import json, tempfile, warnings
technology = zx.basic_technology()
opened = []
for cache in ("", tempfile.mkdtemp()):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = zx._ViewportScene.open(path, technology=technology, cache_dir=cache)
    records = scene.geometry()["records"]
    opened.append([[[r["triangle_range"][1], r["edge_range"][1]] for r in records], len(scene.placements()),
                   scene.metadata()["instance_count"], sorted({str(w.message) for w in caught})])
print(json.dumps(opened))
"""


def test_many_copies_of_an_outline_open_in_bounded_memory(tmp_path):
    """16,000 copies of a fan of 500 diameters, 52 bytes each in compressed
    OASIS, once took 1.5 GB and half a minute: the fill and its outline are
    held once and every copy places them."""
    points = fan(500)
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    lib.new_cell("TOP").add(*(gdstk.Polygon((points + (3 * 10**6 * (k % 128), 3 * 10**6 * (k // 128))) / 1000,
                                            layer=1) for k in range(16000)))
    path = tmp_path / "copies.oas"
    lib.write_oas(path)
    assert path.stat().st_size < 1 << 20
    write_outlines(tmp_path / "one.oas", [points])
    (alone,) = json.loads(run_limited(f"paths = [{str(tmp_path / 'one.oas')!r}]\n" + OPEN_RECORDS))[0]["records"]
    opened = json.loads(run_limited(f"path = {str(path)!r}\n" + OPEN_MANY_COPIES, memory=1 << 30, timeout=240))
    assert opened == [[[alone, alone], 15999, 15999, []]] * 2


# One step in a child, its peak resident growth measured: a load, or an
# open without the cache ("uncached") or into an empty cache folder
# ("cached"), with TMPDIR a folder of its own, which must be empty after.
MEASURED_STEP = """
import json, os, tempfile, warnings, zlib
zx.config.default_technology = zx.basic_technology()
warnings.simplefilter("ignore")
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))

# The peak of this process from now on (a child's rusage peak starts at its
# parent's).
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = status("VmRSS:")
peak = lambda: status("VmHWM:")
result = {}
if kind == "load":
    kept = zx.load_layout(path)
else:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = zx._ViewportScene.open(path, cache_dir="" if kind == "uncached" else tempfile.mkdtemp())
    result["warnings"] = sorted({str(w.message) for w in caught})
    result["left"] = os.listdir(os.environ["TMPDIR"]) if kind == "uncached" else []
growth = peak() - before
if kind != "load":
    result["records"] = [[r["triangle_range"][1], r["edge_range"][1]] for r in scene.geometry()["records"]]
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    packet = scene.raster(x0, y0, x1, y1, generation=0, content_width=256, content_height=256, viewport_width=256,
                          viewport_height=256, viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0,
                          display_mode="filled", max_depth=0, hidden_layers=None)
    result["raster"] = zlib.crc32(packet)
print(json.dumps({"growth": growth, **result}))
"""


def test_distinct_compressed_outlines_open_within_the_memory_of_their_load(tmp_path):
    """3,000 fans of 500 diameters, each differing from the one before in one
    vertex (some 60 bytes of OASIS at compression level 9), far more than the
    file's budget fills. Held in memory, the fills and the outlines took many
    times what load_layout holds (8,000 fans: 1.7 GB beside 125 MB); now an
    open without the cache, like one with it, grows by at most twice what the
    load does plus what the open of one fan takes, fills the same fans,
    draws the rest as outlines with the warning, and leaves no file."""
    points = fan(500)
    outlines = []
    for k in range(3000):
        moved = points + (3 * 10**6 * (k % 64), 3 * 10**6 * (k // 64))
        moved[k % len(moved), 0] += k
        outlines.append(moved)
    path, one = tmp_path / "fans.oas", tmp_path / "one.oas"
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    lib.new_cell("TOP").add(*(gdstk.Polygon(p / 1000, layer=1) for p in outlines))
    lib.write_oas(path, compression_level=9)
    assert path.stat().st_size < 250_000
    write_outline(one, points)
    folder = tmp_path / "temporary"
    folder.mkdir()

    def step(kind, source):
        os.environ["TMPDIR"] = str(folder)
        try:
            out = run_limited(f"kind, path = {kind!r}, {str(source)!r}\n" + MEASURED_STEP, memory=2 << 30,
                              timeout=300)
        finally:
            del os.environ["TMPDIR"]
        return json.loads(out.splitlines()[-1])

    load, alone = step("load", path), step("uncached", one)
    opened = {kind: step(kind, path) for kind in ("uncached", "cached")}
    assert opened["uncached"]["records"] == opened["cached"]["records"]
    assert opened["uncached"]["raster"] == opened["cached"]["raster"]
    filled = sum(triangles > 0 for triangles, _ in opened["uncached"]["records"])
    assert 1 <= filled < 100
    for result in opened.values():
        assert result["warnings"] == ["Viewport polygon too complex to fill is drawn as its outline."]
        assert result["left"] == []
    if not any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan")):
        for kind, result in opened.items():
            assert result["growth"] <= 2 * load["growth"] + alone["growth"], (kind, result["growth"], load, alone)


def test_many_ordinary_self_crossing_outlines_all_fill(tmp_path):
    """Random walks as public boolean test data has them, more of them than
    one outline's budget would merge, and thousands of small outlines that
    touch or cross themselves: the budget grows with the file, and every one
    fills as it does alone."""
    walks = [random_walk(seed, 26000) * 1000 + (1000 * (seed % 4), 1000 * (seed // 4)) for seed in range(102, 118)]
    small = [np.asarray(BAD_OUTLINES[name][0]) * 1000 + (20000 * (k % 50), -20000 - 20000 * (k // 50))
             for k, name in enumerate(n for n in BAD_OUTLINES for _ in range(125) if n != "wound twice")]
    write_outlines(tmp_path / "all.oas", walks + small)
    write_outlines(tmp_path / "small.oas", small)
    for k, points in enumerate(walks):
        write_outline(tmp_path / f"walk{k}.oas", points)
    out = run_limited(
        f"""
        import json, warnings
        technology = zx.basic_technology()
        def records(name):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                geometry = zx._ViewportScene.open({str(tmp_path)!r} + "/" + name, technology=technology,
                                                 cache_dir="").geometry()
            return [[r["triangle_range"][1], r["edge_range"][1]] for r in geometry["records"]]
        alone = [record for k in range({len(walks)}) for record in records(f"walk{{k}}.oas")]
        print(json.dumps({{"alone": alone + records("small.oas"), "all": records("all.oas")}}))
        """,
        memory=1 << 30,
        timeout=120,
    )
    opened = json.loads(out)
    assert opened["all"] == opened["alone"]
    assert all(triangles > 0 for triangles, _ in opened["all"][: len(walks)])


def far_comb(teeth):
    """The comb with a bow tie, scaled by 100,000: its offsets from its centre
    reach past 2^31 database units."""
    return comb_with_bow_tie(teeth) * 100000


def test_outlines_reaching_past_the_splitting_range_fill(tmp_path):
    near, far = comb_with_bow_tie(32000), far_comb(32000)
    assert np.abs(far - far.mean(0)).max() > 2**32
    write_outline(tmp_path / "far.oas", far)
    triangles, turned, area = open_outline(tmp_path / "far.oas")
    assert triangles > 0 and turned
    assert area == pytest.approx(kdb_even_odd_area(near) * 1e10, rel=1e-9)


def test_ctrl_c_ends_the_fill_of_outlines_reaching_far(tmp_path):
    """Far combs and far crossing grids, each filled or given up within its
    budget: the signal is answered inside one outline's fill. Each differs
    from the others by a tooth or a tile (copies would share one fill)."""
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = lib.new_cell("TOP")
    for k in range(6):
        cell.add(gdstk.Polygon(far_comb(32000 + k) / 1000 + (0, 1e7 * k), layer=1))
        cell.add(gdstk.Polygon(crossing_grids(128, 200000 + 512 * k) * 100000 / 1000 + (0, 1e7 * k + 5e6),
                               layer=2))
    path = tmp_path / "far.oas"
    lib.write_oas(path)
    out, err, code = interrupt_child(
        f"""
        import warnings
        import zelphane.extension as zx
        warnings.simplefilter("ignore")
        print("ready", flush=True)
        try:
            zx._ViewportScene.open({str(path)!r}, technology=zx.basic_technology(), cache_dir="")
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        """,
        delay=1.0,
        timeout=20,
        memory=3 << 29,
    )
    assert code == 0 and out == "interrupted\n", err
