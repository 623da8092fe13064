import math
import threading

import gdstk
import numpy as np
import pytest
import shapely

import zelphane.extension as zx
from gds_bytes import boundary, label, library_start, record, text
from helpers import two_arm_design
from viewport_packets import parse_atlas, parse_edge_layer, parse_overlay, parse_packet, parse_resident_assets


@pytest.fixture(scope="module")
def technology():
    return zx.basic_technology()


def sections_of(packet):
    parsed = parse_packet(packet)
    assert (parsed["kind"], parsed["flags"]) == (1, 0)
    assert [t for t, _ in parsed["sections"]] == [1, 4, 6, 10]
    return parsed, dict(parsed["sections"])


def cell_meshes(scene):
    """Per cell, its geometries' de-indexed triangle and edge vertices
    (micrometres) and layer indices, in geometry order."""
    geometry = scene.geometry()
    vertices = geometry["mesh_vertices"]
    out = {}
    for record in geometry["records"]:
        t0, tn = record["triangle_range"]
        e0, en = record["edge_range"]
        out.setdefault(record["cell"], []).append(
            (record["layer"], vertices[geometry["triangles"][t0 : t0 + tn]].reshape(-1, 2),
             vertices[geometry["edges"][e0 : e0 + en]].reshape(-1, 2), record))
    return out


def center_of(cell):
    (x0, y0), (x1, y1) = cell["bounds"]
    return ((x0 + x1) / 2, (y0 + y1) / 2) if cell["bounds_valid"] else (0.0, 0.0)


def color_of(layer):
    return np.float32(np.array(layer["color"][:3], dtype=np.float32) / np.float32(255))


@pytest.fixture(scope="module")
def design(technology):
    leaf = zx.Component("leaf", technology=technology)
    leaf.add("WG_CORE", zx.Rectangle((0, 0), (2, 1)))
    leaf.add("WG_CORE", zx.Polygon([(0, 2), (3, 2), (1.5, 4)]))
    leaf.add("WG_CLAD", zx.Circle(1, (5, 5)))
    leaf.add("WG_CORE", zx.Rectangle((7, 0), (9, 1)))
    leaf.add_port(zx.Port((0, 0.5), 0, "Strip"))
    leaf.add_port(zx.Port((9, 0.5), 180, "Strip"))
    ring = zx.Component("ring", technology=technology)
    ring.add("SLAB", zx.Circle(3, (0, 0), inner_radius=2))
    mid = zx.Component("mid", technology=technology)
    mid.add_reference(zx.Reference(leaf, (1, 2), rotation=30, scaling=2))
    mid.add_reference(zx.Reference(ring, (0, 20), columns=3, rows=2, spacing=(7, 8)))
    mid.add("WG_CORE", zx.Label("leaf", (1, 1)))
    top = zx.Component("top", technology=technology)
    a = top.add_reference(zx.Reference(leaf))
    b = top.add_reference(zx.Reference(leaf, (20, 0)))
    top.add_reference(zx.Reference(mid, (-50, -50), x_reflection=True))
    top.add_virtual_connection(a, "P1", b, "P0")
    top.add("WG_CLAD", zx.Label("", (3, 4)))
    top.add("WG_CLAD", zx.Label("héllo", (5, -1), anchor="NE", rotation=45, scaling=3, x_reflection=True))
    scene = zx._ViewportScene.from_component(top, technology)
    return scene, scene.assets(generation=258)


def test_container(design):
    scene, packet = design
    parsed, _ = sections_of(packet)
    assert parsed["generation"] == 258
    assert packet[16:24] == bytes([2, 1, 0, 0, 0, 0, 0, 0])
    assert scene.assets()[16:24] == bytes(8)
    assert scene.assets(generation=2**64 - 1)[16:24] == b"\xff" * 8
    assert scene.assets(generation=258) == packet


def test_resident_meshes_match_the_geometry(design):
    scene, packet = design
    _, sections = sections_of(packet)
    assets = parse_resident_assets(sections[1])
    cells, layers = scene.cells(), scene.layers()
    resident = [c for c in cells if c["geometry_slot"] >= 0]
    assert [c["geometry_slot"] for c in resident] == list(range(len(resident))) and len(resident) == 2
    meshes = cell_meshes(scene)
    triangle_at = edge_at = 0
    run_at = 0
    for slot, cell in enumerate(resident):
        center = center_of(cell)
        frame = assets["frames"][slot]
        assert frame["center"] == pytest.approx(center, abs=1e-12)
        (x0, y0), (x1, y1) = cell["bounds"]
        assert frame["bounds"] == pytest.approx((x0 - center[0], y0 - center[1], x1 - center[0], y1 - center[1]))
        assert frame["half"] == 0.5
        parts = meshes[cell["id"]]
        triangles = np.concatenate([p[1] for p in parts])
        edges = np.concatenate([p[2] for p in parts])
        assert tuple(assets["slots"][slot]) == (triangle_at, len(triangles))
        assert tuple(assets["edge_slots"][slot]) == (edge_at, len(edges))
        got = assets["triangle_positions"][triangle_at : triangle_at + len(triangles)]
        np.testing.assert_allclose(got + center, triangles, atol=1e-5)
        got = assets["edge_positions"][edge_at : edge_at + len(edges)]
        np.testing.assert_allclose(got + center, edges, atol=1e-5)
        colors = np.concatenate([np.tile(color_of(layers[p[0]]), (len(p[1]), 1)) for p in parts])
        assert np.array_equal(assets["triangle_colors"][triangle_at : triangle_at + len(triangles)], colors)
        colors = np.concatenate([np.tile(color_of(layers[p[0]]), (len(p[2]), 1)) for p in parts])
        assert np.array_equal(assets["edge_colors"][edge_at : edge_at + len(edges)], colors)
        # Runs of consecutive geometries on one layer.
        expected_runs = []
        for layer, tri, edge, _ in parts:
            key = layers[layer]["layer"]
            if expected_runs and expected_runs[-1][0] == key:
                expected_runs[-1][1] += len(tri)
                expected_runs[-1][2] += len(edge)
            else:
                expected_runs.append([key, len(tri), len(edge)])
        count = assets["runs_per_slot"][slot]
        got_runs = [((r[0], r[1]), r[2], r[3]) for r in assets["runs"][run_at : run_at + count]]
        assert got_runs == [tuple(r) for r in expected_runs]
        assert frame["color"] == tuple(color_of(layers[parts[0][0]]))
        triangle_at += len(triangles)
        edge_at += len(edges)
        run_at += count
    assert (triangle_at, edge_at, run_at) == (len(assets["triangle_positions"]), len(assets["edge_positions"]),
                                             len(assets["runs"]))


def test_triangles_cover_the_outlines(design):
    scene, packet = design
    _, sections = sections_of(packet)
    assets = parse_resident_assets(sections[1])
    p = assets["triangle_positions"].astype(float).reshape(-1, 3, 2)
    area = 0.5 * np.abs((p[:, 1, 0] - p[:, 0, 0]) * (p[:, 2, 1] - p[:, 0, 1])
                        - (p[:, 2, 0] - p[:, 0, 0]) * (p[:, 1, 1] - p[:, 0, 1]))
    geometry = scene.geometry()
    outlines = 0.0
    for r in geometry["records"]:
        if scene.cells()[r["cell"]]["geometry_slot"] < 0:
            continue
        start = r["coordinate_range"][0]
        rings = []
        for end in geometry["ring_ends"][r["ring_range"][0] : sum(r["ring_range"])]:
            rings.append(geometry["coordinates"][start:end])
            start = end
        outlines += shapely.Polygon(rings[0], rings[1:]).area
    assert area.sum() == pytest.approx(outlines, rel=1e-5)


def test_overlay_definitions(design):
    scene, packet = design
    _, sections = sections_of(packet)
    overlay = parse_overlay(sections[6])
    cells = scene.cells()
    assert [c["name"] for c in overlay["cells"]] == [c["name"] for c in cells]
    for got, cell in zip(overlay["cells"], cells):
        assert got["label_range"] == cell["label_range"] and got["port_range"] == cell["port_range"]
        assert got["connection_range"] == cell["connection_range"]
        assert got["slot"] == (cell["geometry_slot"] if cell["geometry_slot"] >= 0 else 0xFFFFFFFF)
    anchors = {"NW": 0, "N": 1, "NE": 2, "W": 4, "O": 5, "E": 6, "SW": 8, "S": 9, "SE": 10}
    labels = scene.labels()
    assert len(overlay["labels"]) == len(labels) == 3
    for got, want in zip(overlay["labels"], labels):
        assert (got["cell"], got["layer"], got["text"]) == (want["cell"], want["layer"], want["text"])
        assert got["origin"] == pytest.approx(want["origin"])
        assert (got["rotation"], got["scaling"], got["x_reflection"]) == (
            want["rotation"], want["scaling"], int(want["x_reflection"]))
        assert got["anchor"] == anchors[want["anchor"]] and got["trailing"] == 0
    # A label text equal to a cell name shares its string; "" has its own.
    leaf_label = next(i for i, l in enumerate(overlay["labels"]) if l["text"] == "leaf")
    leaf_cell = next(i for i, c in enumerate(overlay["cells"]) if c["name"] == "leaf")
    assert overlay["text_indices"][leaf_label] == overlay["name_indices"][leaf_cell]
    assert overlay["strings"].count("") == 1 and "héllo" in overlay["strings"]
    kinds = {"planar": 0, "gaussian": 1, "fiber": 2}
    for got, want in zip(overlay["ports"], scene.ports(), strict=True):
        assert (got["cell"], got["name"], got["kind"]) == (want["cell"], want["name"], kinds[want["kind"]])
        assert got["flags"] == want["electrical"] | want["extended"] << 1 | want["inverted"] << 2
        assert got["center"] == pytest.approx(want["center"]) and got["width"] == pytest.approx(want["width"])
        assert got["input_vector"] == pytest.approx(want["input_vector"])
        assert got["bend_radius"] == pytest.approx(want["bend_radius"])
    (got,), (want,) = overlay["connections"], scene.connections()
    assert got["names"] == want["endpoint_names"] and got["same_center"] == 0
    assert got["first"] == pytest.approx(want["centers"][0] + want["normals"][0])
    assert got["second"] == pytest.approx(want["centers"][1] + want["normals"][1])


def test_connection_with_equal_centres(technology):
    top, first, second = two_arm_design(technology, second_origin=(10, 0))
    _, sections = sections_of(zx._ViewportScene.from_component(top, technology).assets())
    (connection,) = parse_overlay(sections[6])["connections"]
    assert connection["same_center"] == 1 and connection["names"] == ("P1", "P0")


def test_atlas_recipes(design):
    scene, packet = design
    _, sections = sections_of(packet)
    atlas = parse_atlas(sections[4])
    assert atlas["limits"] == (4096, 65536, 4096, 65536)
    cells, placements, layers = scene.cells(), scene.placements(), scene.layers()
    names = [c["name"] for c in cells]
    ready = {names[i] for i, c in enumerate(atlas["cells"]) if c["flags"] & 16}
    # The top cell places something, so it is never ready.
    assert ready == {"mid", "leaf", "ring"}
    recipe_ids = []
    for cell, got in zip(cells, atlas["cells"]):
        (x0, y0), (x1, y1) = cell["bounds"]
        assert got["bounds"] == pytest.approx((x0, y0, x1, y1))
        flags = (cell["bounds_valid"] | (cell["geometry_range"][1] > 0) << 1 | (cell["geometry_slot"] >= 0) << 2
                 | (cell["name"] in ready) << 4)
        assert got["flags"] == flags
        assert got["geometry_count"] == cell["geometry_range"][1]
        first, count = cell["placement_range"]
        assert got["recipe"] == (len(recipe_ids), count if cell["name"] in ready else 0)
        if cell["name"] in ready:
            recipe_ids += range(first, first + count)
    assert [p["child"] for p in atlas["placements"]] == [placements[i]["child_cell"] for i in recipe_ids]
    for got, i in zip(atlas["placements"], recipe_ids):
        p = placements[i]
        angle = math.radians(p["rotation"])
        s = p["scaling"]
        t = -s if p["x_reflection"] else s
        assert got["linear"] == pytest.approx((math.cos(angle) * s, math.sin(angle) * s, -math.sin(angle) * t,
                                               math.cos(angle) * t), abs=1e-12)
        assert (got["kind"], got["mode"], got["inline"], got["explicit"]) == (0, 1, (0, 0), 0)
        assert (got["columns"], got["rows"]) == (p["columns"], p["rows"])
        assert got["origin"] == pytest.approx(p["origin"])
        assert got["column_step"] == pytest.approx((p["spacing"][0], 0)) if p["columns"] > 1 else True
        assert got["row_step"] == pytest.approx((0, p["spacing"][1])) if p["rows"] > 1 else True
    # Dominant layers: the ring's only layer; the leaf's largest area is the
    # clad circle (pi) over the core's 2 + 3 + 2.
    ring = atlas["cells"][names.index("ring")]
    slab = next(l for l in layers if l["name"] == "SLAB")["layer"]
    assert ring["layer"] == slab and 0 < ring["coverage"] <= 1
    leaf = atlas["cells"][names.index("leaf")]
    core = next(l for l in layers if l["name"] == "WG_CORE")["layer"]
    assert leaf["layer"] == core
    assert atlas["cells"][names.index("mid")]["layer"] == (-1, -1)
    assert atlas["cells"][names.index("mid")]["coverage"] == 0


def write_oas(tmp_path, build):
    lib = gdstk.Library()
    build(lib)
    path = str(tmp_path / "design.oas")
    lib.write_oas(path)
    return zx._ViewportScene.open(path, cache_dir="")


def test_atlas_inline_offsets(tmp_path):
    def build(lib):
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
        mid = lib.new_cell("MID")
        ref = gdstk.Reference(leaf, (2, 3))
        ref.repetition = gdstk.Repetition(offsets=[(5, 0), (0.5, 7.25), (20, 3)])
        mid.add(ref)
        lib.new_cell("TOP").add(gdstk.Reference(mid, (100, 0)))

    scene = write_oas(tmp_path, build)
    _, sections = sections_of(scene.assets())
    atlas = parse_atlas(sections[4])
    explicit = [p for p in atlas["placements"] if p["kind"] == 1]
    assert len(explicit) == 1
    (p,) = explicit
    assert (p["mode"], p["inline"], p["explicit"]) == (1, (0, 4), 4)
    assert p["origin"] == pytest.approx((2, 3))
    assert sorted(map(tuple, atlas["offsets"])) == pytest.approx([(0, 0), (0.5, 7.25), (5, 0), (20, 3)])


def test_layer_runs_follow_the_file_order(tmp_path):
    def build(lib):
        small = lib.new_cell("SMALL")
        for k, layer in enumerate([1, 1, 2, 1]):
            small.add(gdstk.rectangle((k * 2, 0), (k * 2 + 1, 1), layer=layer))
        # Over 4096 geometries: no geometry slot.
        big = lib.new_cell("BIG")
        for k in range(4200):
            big.add(gdstk.rectangle((k * 2, 0), (k * 2 + 1, 1 + k % 3), layer=2 if k % 1000 == 999 else 1))
        top = lib.new_cell("TOP")
        top.add(gdstk.Reference(small), gdstk.Reference(big, (0, 10)))

    scene = write_oas(tmp_path, build)
    cells = scene.cells()
    names = [c["name"] for c in cells]
    big_id = names.index("BIG")
    assert cells[big_id]["geometry_slot"] == -1 and cells[names.index("SMALL")]["geometry_slot"] == 0
    _, sections = sections_of(scene.assets())
    assets = parse_resident_assets(sections[1])
    # Layers 1, 1, 2, 1: three runs of 12, 6 and 6 triangle vertices.
    assert [(r[0], r[2], r[3]) for r in assets["runs"]] == [(1, 12, 16), (2, 6, 8), (1, 6, 8)]

    edge_layer = parse_edge_layer(sections[10])
    (cell,) = edge_layer["cells"]
    assert cell["cell"] == big_id and cell["center"] == pytest.approx(center_of(cells[big_id]))
    meshes = cell_meshes(scene)[big_id]
    edges = np.concatenate([m[2] for m in meshes]).reshape(-1, 4)
    assert cell["edges"] == (0, len(edges)) == (0, 4 * 4200)
    np.testing.assert_allclose(edge_layer["edges"] + np.tile(cell["center"], 2), edges, atol=1e-3)
    assert cell["runs"] == (0, 9)
    assert [r["layer"] for r in edge_layer["runs"]] == [(1, 0), (2, 0)] * 4 + [(1, 0)]
    assert [r["edges"][1] for r in edge_layer["runs"]] == [999 * 4, 4] * 4 + [200 * 4]
    layer_1 = next(l for l in scene.layers() if l["layer"] == (1, 0))
    assert edge_layer["runs"][0]["color"] == layer_1["color"][:3]
    starts = [r["edges"][0] for r in edge_layer["runs"]]
    assert starts == list(np.cumsum([0] + [r["edges"][1] for r in edge_layer["runs"]])[:-1])


def test_empty_scene_sections(technology):
    top = zx.Component("top", technology=technology)
    top.add_reference(zx.Reference(zx.Component("empty", technology=technology)))
    scene = zx._ViewportScene.from_component(top, technology)
    _, sections = sections_of(scene.assets())
    assert sections[1] == bytes(16)
    assert parse_edge_layer(sections[10])["cells"] == [] and len(sections[10]) == 32
    atlas = parse_atlas(sections[4])
    assert [c["layer"] for c in atlas["cells"]] == [(-1, -1), (-1, -1)]


def gds_with_label(path, value):
    data = library_start() + record(0x05, 2, bytes(24)) + text(0x06, "TOP")
    data += boundary([(0, 0), (1000, 0), (1000, 1000), (0, 1000)]) + label(value, (10, 10))
    data += record(0x07, 0) + record(0x04, 0)
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize("value, valid", [
    (b"\xc0\x80", False), (b"\xed\xa0\x80", False), (b"\xf4\x90\x80\x80", False), (b"\xe2\x82", False),
    (b"\xff", False), (b"\xf0\x9f\x98\x80", True), (b"\xc3\xa9t\xc3\xa9", True),
])
def test_label_text_must_be_utf8(tmp_path, value, valid):
    scene = zx._ViewportScene.open(gds_with_label(tmp_path / "label.gds", value), cache_dir="")
    if valid:
        overlay = parse_overlay(sections_of(scene.assets())[1][6])
        assert overlay["labels"][0]["text"] == value.decode()
    else:
        with pytest.raises(RuntimeError, match=r"^Viewport overlay string is not valid UTF-8\.$"):
            scene.assets()


@pytest.mark.parametrize("kwargs, error", [
    ({"generation": -1}, OverflowError), ({"generation": 2**64}, OverflowError),
    ({"generation": "1"}, TypeError), ({"colour": 1}, TypeError),
])
def test_argument_errors(design, kwargs, error):
    scene, _ = design
    with pytest.raises(error):
        scene.assets(**kwargs)
    with pytest.raises(TypeError):
        scene.assets(1, 2)


def test_files_and_threads_give_identical_packets(tmp_path):
    lib = gdstk.Library()
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (1, 2), layer=1), gdstk.Label("L", (0.5, 3), layer=5, texttype=2))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (10, 0), columns=3, rows=2, spacing=(5, 7)))
    top.add(gdstk.ellipse((0, 20), 3, layer=3))
    path = str(tmp_path / "design.gds")
    lib.write_gds(path)
    first = zx._ViewportScene.open(path, cache_dir="")
    second = zx._ViewportScene.open(path, cache_dir="")
    packet = first.assets(generation=7)
    assert second.assets(generation=7) == packet
    results = [None] * 4

    def work(i):
        results[i] = first.assets(generation=7)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [packet] * 4
    overlay = parse_overlay(sections_of(packet)[1][6])
    assert [l["text"] for l in overlay["labels"]] == ["L"]
