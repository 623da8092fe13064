import math
import threading

import gdstk
import numpy as np
import pytest
import shapely
import shapely.affinity

import zelphane.extension as zx
from gds_bytes import array_gds
from helpers import run_limited, write_deep_chain


@pytest.fixture(scope="module")
def technology():
    return zx.basic_technology()


def outline_of(geometry, record):
    coordinates = geometry["coordinates"]
    r0, rn = record["ring_range"]
    start = record["coordinate_range"][0]
    rings = []
    for end in geometry["ring_ends"][r0 : r0 + rn]:
        rings.append(coordinates[start:end])
        start = end
    return shapely.Polygon(rings[0], rings[1:])


def element_matrix(placement, column, row):
    """Element transform of a placement whose spacing runs along the parent's
    axes: x reflection, scaling, rotation, then the element's origin."""
    angle = math.radians(placement["rotation"])
    s = placement["scaling"]
    t = -s if placement["x_reflection"] else s
    c, n = math.cos(angle), math.sin(angle)
    ox = placement["origin"][0] + column * placement["spacing"][0]
    oy = placement["origin"][1] + row * placement["spacing"][1]
    return np.array([[c * s, -n * t, ox], [n * s, c * t, oy], [0, 0, 1]])


class Reference:
    """The pick's search order spelled out over every element: placed
    content before own geometry, later placements and elements first, lower
    geometry indices first; containment by shapely."""

    def __init__(self, scene):
        self.cells = scene.cells()
        self.placements = scene.placements()
        self.layers = scene.layers()
        geometry = scene.geometry()
        self.records = geometry["records"]
        self.outlines = [outline_of(geometry, r) for r in self.records]

    def flat(self):
        """Every (world polygon) of the scene."""
        out = []

        def walk(cell, matrix):
            first, count = self.cells[cell]["placement_range"]
            for g in range(first, first + count):
                p = self.placements[g]
                for row in range(p["rows"]):
                    for column in range(p["columns"]):
                        walk(p["child_cell"], matrix @ element_matrix(p, column, row))
            first, count = self.cells[cell]["geometry_range"]
            for k in range(first, first + count):
                out.append(self.transformed(self.outlines[k], matrix))

        walk(0, np.eye(3))
        return out

    @staticmethod
    def transformed(polygon, m):
        return shapely.affinity.affine_transform(polygon, [m[0, 0], m[0, 1], m[1, 0], m[1, 1], m[0, 2], m[1, 2]])

    def pick(self, x, y, max_depth=0, hidden_layers=(), hidden_cells=(), hidden_references=()):
        hidden_layers = {tuple(h) for h in hidden_layers}
        hidden_references = {tuple(h) for h in hidden_references}
        point = shapely.Point(x, y)

        def search(cell, matrix, depth, path, repetition):
            if cell in hidden_cells or (max_depth and depth >= max_depth and depth > 0):
                return None
            if max_depth == 0 or depth + 1 < max_depth:
                first, count = self.cells[cell]["placement_range"]
                for g in reversed(range(first, first + count)):
                    if tuple(path + [g]) in hidden_references:
                        continue
                    p = self.placements[g]
                    for row in reversed(range(p["rows"])):
                        for column in reversed(range(p["columns"])):
                            hit = search(p["child_cell"], matrix @ element_matrix(p, column, row), depth + 1,
                                         path + [g], repetition + [row * p["columns"] + column])
                            if hit:
                                return hit
            first, count = self.cells[cell]["geometry_range"]
            for k in range(first, first + count):
                if self.layers[self.records[k]["layer"]]["layer"] in hidden_layers:
                    continue
                if self.transformed(self.outlines[k], matrix).contains(point):
                    return {"cell_id": cell, "geometry_id": k, "depth": depth, "placement_path": path,
                            "repetition_path": repetition}
            return None

        return search(0, np.eye(3), 0, [], [])


@pytest.fixture(scope="module")
def nested(technology):
    leaf = zx.Component("leaf", technology=technology)
    leaf.add("WG_CORE", zx.Rectangle((0, 0), (2, 1)))
    leaf.add("WG_CLAD", zx.Polygon([(0.5, -0.5), (3, 0.5), (0.5, 1.5)]))
    leaf.add("SLAB", zx.Circle(0.8, (1, 1)))
    mid = zx.Component("mid", technology=technology)
    mid.add("WG_CLAD", zx.Polygon([(-1, -1), (7, -1), (7, 6), (3, 2), (-1, 6)]))
    mid.add_reference(zx.Reference(leaf, (1, 1), rotation=30, scaling=1.5))
    mid.add_reference(zx.Reference(leaf, (0, 3), x_reflection=True, columns=2, rows=3, spacing=(2.5, 1.2)))
    top = zx.Component("top", technology=technology)
    top.add("SLAB", zx.Rectangle((-12, -8), (22, 14)))
    top.add("WG_CORE", zx.Rectangle((-2, -2), (3, 3)))
    top.add_reference(zx.Reference(mid, (0, 0)))
    top.add_reference(zx.Reference(mid, (2, 1), rotation=-75))
    top.add_reference(zx.Reference(leaf, (10, -4), rotation=90, columns=3, rows=2, spacing=(1.7, 2.2)))
    scene = zx._ViewportScene.from_component(top, technology)
    return scene, Reference(scene)


def probe_points(reference, count, seed):
    """Random points away from every outline, so that shapely and the mesh
    agree without edge effects."""
    rng = np.random.default_rng(seed)
    edges = shapely.MultiLineString([ring for p in reference.flat() for ring in
                                     [p.exterior.coords, *[i.coords for i in p.interiors]]])
    points = []
    while len(points) < count:
        x, y = rng.uniform(-13, 23), rng.uniform(-9, 15)
        if edges.distance(shapely.Point(x, y)) > 1e-3:
            points.append((x, y))
    return points


FILTERS = {
    "none": {},
    "hidden core": {"hidden_layers": [(2, 0)]},
    "hidden core and slab": {"hidden_layers": [(2, 0), (3, 0), (77, 1)]},
    "hidden leaf": {"hidden_cells": [2]},
    "hidden mid": {"hidden_cells": [1]},
    "hidden second mid": {"hidden_references": [[1]]},
    "hidden rotated leaf of first mid": {"hidden_references": [[0, 3]]},
    "hidden array of first mid": {"hidden_references": [[0, 4], [0, 4]]},
    "depth 1": {"max_depth": 1},
    "depth 2": {"max_depth": 2},
    "depth 3": {"max_depth": 3},
}


@pytest.mark.parametrize("name", FILTERS)
def test_pick_matches_shapely_in_search_order(nested, name):
    scene, reference = nested
    options = FILTERS[name]
    cells = scene.cells()
    assert [c["name"] for c in cells] == ["top", "mid", "leaf"]
    hits = 0
    for x, y in probe_points(reference, 300, 7):
        got = scene.pick(x, y, **options)
        expected = reference.pick(x, y, **options)
        if expected is None:
            assert got is None, (x, y)
            continue
        hits += 1
        assert got is not None, (x, y)
        assert {k: got[k] for k in expected} == expected, (x, y)
        record = reference.records[got["geometry_id"]]
        layer = reference.layers[record["layer"]]
        assert got["cell_name"] == cells[got["cell_id"]]["name"]
        assert (got["layer_id"], got["layer"], got["layer_name"]) == (record["layer"], layer["layer"], layer["name"])
        assert len(got["aabb"]) == 4 and got["aabb"][0] <= x <= got["aabb"][2] and got["aabb"][1] <= y <= got["aabb"][3]
    assert hits > 10


def test_order_of_overlapping_content(technology):
    leaf = zx.Component("leaf", technology=technology)
    leaf.add("WG_CORE", zx.Rectangle((0, 0), (4, 4)))
    top = zx.Component("top", technology=technology)
    top.add("SLAB", zx.Rectangle((0, 0), (4, 4)))
    top.add("WG_CLAD", zx.Rectangle((0, 0), (4, 4)))
    top.add_reference(zx.Reference(leaf, (0, 0)))
    top.add_reference(zx.Reference(leaf, (1, 1), columns=3, rows=2, spacing=(1, 1)))
    scene = zx._ViewportScene.from_component(top, technology)
    hit = scene.pick(3.5, 3.5)
    # The later placement, its highest row, then its highest column.
    assert (hit["depth"], hit["placement_path"], hit["repetition_path"]) == (1, [1], [5])
    assert hit["aabb"] == pytest.approx([3, 2, 7, 6])
    assert scene.pick(1.5, 2.5)["repetition_path"] == [3]
    # On a shared corner and on the edge of the placing cell.
    assert scene.pick(5, 2)["repetition_path"] == [1 * 3 + 2]
    assert scene.pick(7, 1.5)["repetition_path"] == [0 * 3 + 2]
    top_hit = scene.pick(0, 0)
    assert top_hit["placement_path"] == [0] and top_hit["cell_name"] == "leaf"
    own = scene.pick(0.5, 0.5, max_depth=1)
    # The lower geometry index of the top cell wins.
    assert (own["depth"], own["placement_path"], own["repetition_path"]) == (0, [], [])
    assert own["geometry_id"] == min(r["id"] for r in scene.geometry()["records"] if r["cell"] == 0)
    assert scene.pick(4.0, 4.0, max_depth=1) is not None
    assert scene.pick(4.000001, 4.0, max_depth=1) is None
    assert scene.pick(-0.01, 0) is None
    assert scene.pick(0.5, 0.5, hidden_cells=[0]) is None
    both = scene.pick(0.5, 0.5, hidden_layers=[(2, 0)])
    assert both["depth"] == 0 and both["layer"] != (2, 0)


def write_gds(path, build):
    lib = gdstk.Library()
    build(lib)
    lib.write_gds(str(path))
    return str(path)


def lattice_file(tmp_path, columns, rows, v1, v2, size=(1, 1), origin=(3, 4)):
    """A GDSII array reference whose lattice steps are v1 between columns and
    v2 between rows, in micrometres on a 1 nm grid."""

    def nm(v):
        return (round(v[0] * 1000), round(v[1] * 1000))

    path = tmp_path / "lattice.gds"
    path.write_bytes(array_gds(columns, rows, nm(v1), nm(v2), nm(origin), nm(size)))
    return str(path)


def lattice_scene(tmp_path, *args):
    return zx._ViewportScene.open(lattice_file(tmp_path, *args), cache_dir="")


def containing_elements(columns, rows, v1, v2, x, y, near, size=(1, 1), origin=(3, 4)):
    """Elements within 12 steps of `near` (column, row) whose box holds the
    point: no step used here is shorter than a third of the box."""
    c, r = np.meshgrid(np.arange(max(0, near[0] - 12), min(columns, near[0] + 13)),
                       np.arange(max(0, near[1] - 12), min(rows, near[1] + 13)))
    ox = origin[0] + c * np.round(np.array(v1[0]) * 1000) / 1000 + r * np.round(np.array(v2[0]) * 1000) / 1000
    oy = origin[1] + c * np.round(np.array(v1[1]) * 1000) / 1000 + r * np.round(np.array(v2[1]) * 1000) / 1000
    inside = (ox <= x) & (x <= ox + size[0]) & (oy <= y) & (y <= oy + size[1])
    return sorted((r[inside] * columns + c[inside]).tolist())


@pytest.mark.parametrize(
    "columns, rows, v1, v2",
    [
        (1000, 1000, (2 * math.cos(0.5), 2 * math.sin(0.5)), (-3 * math.sin(0.5), 3 * math.cos(0.5))),
        # Elements overlap: the highest row, then the highest column wins.
        (60, 50, (0.6, 0.2), (-0.2, 0.7)),
        (1, 300, (0, 0), (0.35, 0.45)),
        (300, 1, (0.3, -0.4), (0, 0)),
    ],
)
def test_non_integral_lattices(tmp_path, columns, rows, v1, v2):
    scene = lattice_scene(tmp_path, columns, rows, v1, v2)
    rng = np.random.default_rng(3)
    hits = 0
    for _ in range(150):
        c, r = rng.integers(columns), rng.integers(rows)
        x = 3 + c * v1[0] + r * v2[0] + rng.uniform(-0.6, 1.6)
        y = 4 + c * v1[1] + r * v2[1] + rng.uniform(-0.6, 1.6)
        expected = containing_elements(columns, rows, v1, v2, x, y, (c, r))
        got = scene.pick(x, y)
        # Points within a database unit of an element's edge are left out.
        fuzzy = containing_elements(columns, rows, v1, v2, x, y, (c, r), size=(1.002, 1.002), origin=(2.999, 3.999))
        strict = containing_elements(columns, rows, v1, v2, x, y, (c, r), size=(0.998, 0.998), origin=(3.001, 4.001))
        if fuzzy != strict:
            continue
        if not expected:
            assert got is None
            continue
        hits += 1
        assert got["repetition_path"] == [max(expected, key=lambda k: (k // columns, k % columns))]
        assert got["placement_path"] == [0] and got["depth"] == 1
    assert hits > 30


@pytest.mark.parametrize("columns, expect_hit", [(64, True), (65, False)])
def test_degenerate_lattices_over_4096_elements_are_skipped(tmp_path, columns, expect_hit):
    scene = lattice_scene(tmp_path, columns, 64, (1.5, 1.5), (3, 3))
    hit = scene.pick(3.5, 4.5)
    if expect_hit:
        assert hit["repetition_path"] == [0]
    else:
        assert hit is None


def test_huge_rotated_array_in_a_tiny_file(tmp_path):
    angle = 0.3
    column_step = (round(2000 * math.cos(angle)) / 1000, round(2000 * math.sin(angle)) / 1000)
    row_step = (-column_step[1], column_step[0])
    path = lattice_file(tmp_path, 65535, 65535, column_step, row_step, (1, 1), (0, 0))
    output = run_limited(
        f"""
        scene = zx._ViewportScene.open({path!r}, cache_dir="")
        (cx, cy), (rx, ry) = {column_step}, {row_step}
        c, r = 40000, 51234
        x, y = c * cx + r * rx + 0.5, c * cy + r * ry + 0.5
        hit = scene.pick(x, y)
        print(hit["repetition_path"][0], scene.pick(x + 1.0, y))
        for k in range(200):
            scene.pick(x + k * 0.37, y - k * 0.11)
        """,
        timeout=120,
    )
    assert output.split() == [str(51234 * 65535 + 40000), "None"]


def test_deep_chain_of_cells(tmp_path):
    path = write_deep_chain(tmp_path / "deep.gds", layer=1)
    output = run_limited(
        f"""
        scene = zx._ViewportScene.open({path!r}, top_cell="C0", cache_dir="")
        hit = scene.pick(99999.5, 0.5)
        print(hit["depth"], len(hit["placement_path"]), set(hit["repetition_path"]), scene.pick(99998.5, 0.5))
        print(scene.pick(99999.5, 0.5, hidden_cells=[99999]), scene.pick(99999.5, 0.5, max_depth=50000))
        """,
        timeout=300,
    )
    assert output.split() == ["99999", "99999", "{0}", "None", "None", "None"]


def test_explicit_offsets(tmp_path):
    def build(lib):
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
        ref = gdstk.Reference(leaf, (0, 0))
        ref.repetition = gdstk.Repetition(offsets=[(5, 0), (0.5, 0.5), (20, 3)])
        lib.new_cell("TOP").add(ref)

    lib = gdstk.Library()
    build(lib)
    path = str(tmp_path / "offsets.oas")
    lib.write_oas(path)
    scene = zx._ViewportScene.open(path, cache_dir="")
    cases = [(5.5, 0.5, 1, [5, 0, 6, 1]), (20.2, 3.9, 3, [20, 3, 21, 4]), (0.2, 0.2, 0, [0, 0, 1, 1]),
             # Two elements overlap here: the one listed later wins.
             (0.7, 0.7, 2, [0.5, 0.5, 1.5, 1.5])]
    for x, y, k, box in cases:
        hit = scene.pick(x, y)
        assert (hit["placement_path"], hit["repetition_path"]) == ([0], [k])
        assert hit["aabb"] == pytest.approx(box)
    assert scene.pick(3, 3) is None


def test_threads_share_one_scene(nested):
    scene, reference = nested
    points = probe_points(reference, 200, 11)
    expected = [scene.pick(x, y) for x, y in points]
    results = [None] * 4

    def work(i):
        results[i] = [scene.pick(x, y) for x, y in points]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1.0, 2.0, 3), {}, TypeError, "Viewport pick options are keyword-only."),
        ((math.nan, 2.0), {}, ValueError, "Viewport pick position must be finite."),
        ((1.0, -math.inf), {}, ValueError, "Viewport pick position must be finite."),
        (("a", 2.0), {}, TypeError, None),
        ((1.0, 2.0), {"max_depth": -1}, OverflowError, None),
        ((1.0, 2.0), {"max_depth": 2**64}, OverflowError, None),
        ((1.0, 2.0), {"max_depth": 1.0}, TypeError, None),
        ((1.0, 2.0), {"hidden_layers": 5}, TypeError, None),
        ((1.0, 2.0), {"hidden_layers": [(1, 2, 3)]}, TypeError, "Each hidden layer must contain 2 integers."),
        ((1.0, 2.0), {"hidden_layers": [5]}, TypeError, None),
        ((1.0, 2.0), {"hidden_layers": [(1, 2**32)]}, ValueError, "Hidden layer values must fit uint32."),
        ((1.0, 2.0), {"hidden_layers": [(-1, 0)]}, OverflowError, None),
        ((1.0, 2.0), {"hidden_cells": "abc"}, TypeError, "Hidden cells must be a sequence of unsigned integers."),
        ((1.0, 2.0), {"hidden_cells": [0] * 1025}, ValueError, "Hidden cells must not contain more than 1024 items."),
        ((1.0, 2.0), {"hidden_cells": [7]}, RuntimeError, "Viewport visibility contains an invalid cell ID."),
        ((1.0, 2.0), {"hidden_cells": [1.5]}, TypeError, None),
        ((1.0, 2.0), {"hidden_references": b"ab"}, TypeError,
         "Hidden references must be a sequence of placement paths."),
        ((1.0, 2.0), {"hidden_references": [[1]] * 1025}, ValueError,
         "Hidden references must not contain more than 1024 paths."),
        ((1.0, 2.0), {"hidden_references": [[1] * 1025]}, ValueError,
         "Hidden reference paths must not contain more than 1024 items."),
        ((1.0, 2.0), {"hidden_references": [[0] * 1024] * 65}, ValueError,
         "Hidden references must not contain more than 65536 total IDs."),
        ((1.0, 2.0), {"hidden_references": ["ab"]}, TypeError,
         "Hidden reference paths must be a sequence of unsigned integers."),
        ((1.0, 2.0), {"hidden_references": [[]]}, RuntimeError,
         "Viewport visibility contains an empty reference path."),
        ((1.0, 2.0), {"hidden_references": [[5]]}, RuntimeError,
         "Viewport visibility contains an invalid reference path."),
        ((1.0, 2.0), {"hidden_references": [[0, 0]]}, RuntimeError,
         "Viewport visibility contains an invalid reference path."),
        ((1.0, 2.0), {"colour": 1}, TypeError, None),
    ],
)
def test_argument_errors(nested, args, kwargs, error, message):
    scene, _ = nested
    with pytest.raises(error) as info:
        scene.pick(*args, **kwargs)
    if message:
        assert str(info.value) == message


def test_accepted_arguments(nested):
    scene, _ = nested
    assert scene.pick(1.0, 2.0, max_depth=3) is not None
    assert scene.pick(1e300, -1e300) is None
    assert scene.pick(1, 2, hidden_layers=[(k, 0) for k in range(5000)], hidden_cells=(), hidden_references=[]) is None
    assert scene.pick(x=1.0, y=2.0, hidden_layers=iter([[1, 0]]), hidden_references=[[0], (0, 4)]) is not None
    assert scene.pick(1.0, 2.0, hidden_cells=[2] * 1024, hidden_references=[[1]] * 1024) is not None
