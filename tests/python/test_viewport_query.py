"""The viewer's hierarchical query: packets parsed byte by byte and checked
against brute-force references."""
import math
import struct

import gdstk
import numpy as np
import pytest

import zelphane.extension as zx
from helpers import run_limited, write_deep_chain
from viewport_packets import atlas_proxies, density_image, inline_geometry, query_result, query_sections

kdb = pytest.importorskip("klayout.db")

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")


def layout_file(tmp_path, build, name="layout.gds"):
    """A layout written by gdstk: `build(library)` adds the cells, the first
    added is the top cell."""
    library = gdstk.Library()
    build(library)
    path = tmp_path / name
    (library.write_oas if name.endswith(".oas") else library.write_gds)(str(path))
    return path


def unit_array(columns, rows, pitch=2.0, width=1.0, height=0.6):
    def build(library):
        top = library.new_cell("top")
        child = library.new_cell("child")
        child.add(gdstk.rectangle((0, 0), (width, height)))
        top.add(gdstk.Reference(child, (0, 0), columns=columns, rows=rows, spacing=(pitch, pitch)))

    return build


@pytest.fixture(scope="module")
def big_array(tmp_path_factory):
    path = layout_file(tmp_path_factory.mktemp("array"), unit_array(1000, 500))
    return zx._ViewportScene.open(path, cache_dir="")


def blend(coverage, color):
    """The bytes of an empty pixel after one blend of `color` (bytes) with
    `coverage` (an array), as the density image rounds them."""
    a = np.clip(color[3] * coverage / 255, 0, 1)
    drawn = a > 0
    a = np.maximum(a, 1 / 255)
    out = np.zeros(coverage.shape + (4,), np.int64)
    for k in range(3):
        out[..., k] = np.rint(color[k] / 255 * a * 255)
    out[..., 3] = np.rint(a * 255)
    out[~drawn] = 0
    return out


def overlap_sums(boxes, window, width, height):
    """Per pixel, the summed area of `boxes` (n × 4: x0, y0, x1, y1) inside it,
    element by element. Every box must be narrower than a pixel."""
    x0, y0, x1, y1 = window
    px, py = (x1 - x0) / width, (y1 - y0) / height
    area = np.zeros((height, width))
    c = np.floor((boxes[:, 0] - x0) / px).astype(np.int64)
    r = np.floor((boxes[:, 1] - y0) / py).astype(np.int64)
    assert np.all(boxes[:, 2] - boxes[:, 0] < px) and np.all(boxes[:, 3] - boxes[:, 1] < py)
    for dc in (0, 1):
        for dr in (0, 1):
            cc, rr = c + dc, r + dr
            wx = np.minimum(boxes[:, 2], x0 + (cc + 1) * px) - np.maximum(boxes[:, 0], x0 + cc * px)
            wy = np.minimum(boxes[:, 3], y0 + (rr + 1) * py) - np.maximum(boxes[:, 1], y0 + rr * py)
            keep = (wx > 0) & (wy > 0) & (cc >= 0) & (cc < width) & (rr >= 0) & (rr < height)
            np.add.at(area, (rr[keep], cc[keep]), wx[keep] * wy[keep])
    return area, px * py


def array_boxes(columns, rows, pitch=2.0, width=1.0, height=0.6, turn=False):
    i, j = np.meshgrid(np.arange(columns) * pitch, np.arange(rows) * pitch)
    x, y = i.ravel(), j.ravel()
    if turn:  # the array placed in a cell rotated by 90 degrees
        return np.stack([-y - height, x, -y, x + width], axis=1)
    return np.stack([x, y, x + width, y + height], axis=1)


def layer_color(scene, index=0):
    return scene.layers()[index]["color"]


class TestPacket:
    def test_sections_flags_and_corner_order(self, big_array):
        packet = big_array.query(30, 40, 10, 20, generation=258, viewport_width=64, viewport_height=64)
        assert packet == big_array.query(10, 20, 30, 40, generation=258, viewport_width=64, viewport_height=64)
        assert struct.unpack_from("<Q", packet, 16)[0] == 258
        flags, parts = query_sections(packet)
        assert flags == 0
        result = query_result(parts[2])
        assert result["origin"] == (10, 20)
        # Elements [2k, 2k + 1] × [2j, 2j + 0.6] meeting [10, 30] × [20, 40]:
        # k = 5..15 and j = 10..20.
        assert result["tally"] == 11 * 11
        (instances,) = result["instances"].values()
        assert len(instances) == 121
        # Instances are placed relative to the cell centre (0.5, 0.3).
        corners = sorted(map(tuple, instances[:, 4:].tolist()))
        assert corners[0] == pytest.approx((10 - 10 + 0.5, 20 - 20 + 0.3))
        assert corners[-1] == pytest.approx((30 - 10 + 0.5, 40 - 20 + 0.3))
        assert np.all(instances[:, :4] == [1, 0, 0, 1])
        assert parts[3] == struct.pack("<IIIIdd", 0, 0, 0, 0, 10, 20)
        assert parts[5] == struct.pack("<dd4I", 10, 20, 0, 0, 0, 0)
        assert parts[7] == struct.pack("<dd6I", 10, 20, 0, 0, 40, 64, 0, 0)
        assert parts[8] == parts[9] == b""

    def test_threads_share_a_scene(self, big_array):
        from concurrent.futures import ThreadPoolExecutor

        requests = [((k, k, 300 + 7 * k, 200 + 3 * k), {"viewport_width": 64 + k, "viewport_height": 64,
                                                       "min_cell_pixels": k % 4}) for k in range(24)]
        serial = [big_array.query(*window, **kwargs) for window, kwargs in requests]
        with ThreadPoolExecutor(4) as pool:
            parallel = list(pool.map(lambda r: big_array.query(*r[0], **r[1]), requests))
        assert parallel == serial

    def test_inline_item_in_many_buckets_is_sent_once(self, tmp_path):
        def build(library):
            top = library.new_cell("top")
            top.add(*[gdstk.rectangle((3 * k, 3 * j), (3 * k + 1, 3 * j + 1)) for k in range(80) for j in range(80)])
            top.add(gdstk.rectangle((10, 10), (200, 200), layer=7))

        scene = zx._ViewportScene.open(layout_file(tmp_path, build), cache_dir="")
        flags, parts = query_sections(scene.query(0, 0, 240, 240, max_instances=10))
        items = inline_geometry(parts[3])["items"]
        assert sum(item["layer"] == (7, 0) for item in items) == 1
        assert sum(item["fill"] for item in items) == 6 * 6401
        assert query_result(parts[2])["tally"] == 6401

    def test_inline_geometry_of_cells_without_slot(self, tmp_path):
        # A cell of 5000 rectangles has no geometry slot: its items come inline.
        def build(library):
            top = library.new_cell("top")
            top.add(*[gdstk.rectangle((3 * k, 0), (3 * k + 1, 2), layer=1 + k % 2) for k in range(5000)])

        scene = zx._ViewportScene.open(layout_file(tmp_path, build), cache_dir="")
        assert scene.cells()[0]["geometry_slot"] == -1
        flags, parts = query_sections(scene.query(-0.5, -1, 7.5, 3))
        assert flags == 0
        geometry = inline_geometry(parts[3])
        # Rectangles 0, 1 and 2 meet the window, on layers 1, 2, 1: three items.
        assert [item["layer"][0] for item in geometry["items"]] == [1, 2, 1]
        assert [item["fill"] for item in geometry["items"]] == [6, 6, 6]
        assert [item["line"] for item in geometry["items"]] == [8, 8, 8]
        assert query_result(parts[2])["tally"] == 3
        fill = geometry["fill"] + np.array([-0.5, -1], np.float32)
        # Items follow the cell's pick-grid order; each is one rectangle.
        spans = sorted((fill[k : k + 6, 0].min(), fill[k : k + 6, 0].max()) for k in (0, 6, 12))
        assert spans == [(0, 1), (3, 4), (6, 7)]
        assert np.array_equal(np.unique(fill[:, 1]), [0, 2])
        colors = {l["layer"][0]: np.float32(np.array(l["color"][:3], np.float32) / np.float32(255))
                  for l in scene.layers()}
        for k, item in enumerate(geometry["items"]):
            assert np.array_equal(geometry["fill_colors"][6 * k], colors[item["layer"][0]])
            assert np.array_equal(geometry["line_colors"][8 * k + 7], colors[item["layer"][0]])


class TestDensity:
    @pytest.mark.parametrize(
        "window, viewport",
        [
            ((0, 0, 2000, 1000), (256, 128)),
            ((-3.3, -7.1, 2011.7, 1003.9), (300, 150)),  # pixels cut elements
            ((500.25, 200.5, 1100.75, 700.125), (90, 75)),
        ],
    )
    def test_lattice_against_element_overlaps(self, big_array, window, viewport):
        packet = big_array.query(*window, viewport_width=viewport[0], viewport_height=viewport[1], min_cell_pixels=8)
        flags, parts = query_sections(packet)
        image_window, image = density_image(parts[8])
        assert image_window == window
        height, width = image.shape[:2]
        scale = min(1, 256 / max(viewport))
        assert (width, height) == (math.ceil(viewport[0] * scale), math.ceil(viewport[1] * scale))
        area, pixel = overlap_sums(array_boxes(1000, 500), window, width, height)
        expected = blend(np.clip(area / pixel, 1 / 255, 1) * (area > 0), layer_color(big_array))
        assert np.abs(image.astype(np.int64) - expected).max() <= 1
        assert np.count_nonzero(image[..., 3]) == np.count_nonzero(area > 0)
        result = query_result(parts[2])
        assert result["instances"] == {} and result["proxies"] == []
        assert flags == 0
        # Every element that can meet the window is counted.
        assert result["tally"] == 500000 if window[0] < 0 else result["tally"] > 0

    def test_lattice_in_a_turned_cell(self, tmp_path):
        # Rows run along x once the holding cell is turned by 90 degrees.
        def build(library):
            top = library.new_cell("top")
            middle = library.new_cell("middle")
            child = library.new_cell("child")
            child.add(gdstk.rectangle((0, 0), (1, 0.6)))
            middle.add(gdstk.Reference(child, (0, 0), columns=300, rows=200, spacing=(2, 2)))
            top.add(gdstk.Reference(middle, (0, 0), rotation=math.pi / 2))

        scene = zx._ViewportScene.open(layout_file(tmp_path, build), cache_dir="")
        window = (-401.5, -3, 2.5, 601)
        flags, parts = query_sections(scene.query(*window, viewport_width=128, viewport_height=192, min_cell_pixels=6))
        _, image = density_image(parts[8])
        area, pixel = overlap_sums(array_boxes(300, 200, turn=True), window, 128, 192)
        expected = blend(np.clip(area / pixel, 1 / 255, 1) * (area > 0), layer_color(scene))
        assert np.abs(image.astype(np.int64) - expected).max() <= 1

    def test_explicit_offsets_paint_their_boxes(self, tmp_path):
        rng = np.random.default_rng(5)
        offsets = np.unique(rng.integers(0, 400, size=(600, 2)), axis=0)[:400] * 2.0

        def build(library):
            top = library.new_cell("top")
            child = library.new_cell("child")
            child.add(gdstk.rectangle((0, 0), (0.5, 0.5)))
            reference = gdstk.Reference(child, (0, 0))
            reference.repetition = gdstk.Repetition(offsets=offsets.tolist())
            top.add(reference)

        path = layout_file(tmp_path, build, "offsets.oas")
        scene = zx._ViewportScene.open(path, cache_dir="")
        layout = kdb.Layout()
        layout.read(str(path))
        boxes = []
        for index in layout.layer_indexes():
            shapes = layout.top_cell().begin_shapes_rec(index)
            while not shapes.at_end():
                box = shapes.shape().bbox().transformed(shapes.trans())
                boxes.append([box.left, box.bottom, box.right, box.top])
                shapes.next()
        boxes = np.array(boxes) * layout.dbu
        boxes = np.array(boxes)
        assert len(boxes) == scene.metadata()["instance_count"] > 300
        window = (-1.3, -2.7, 801.9, 803.3)
        flags, parts = query_sections(scene.query(*window, viewport_width=200, viewport_height=200, min_cell_pixels=10))
        _, image = density_image(parts[8])
        # Each box blends on its own: one layer of coverage per box.
        area, pixel = overlap_sums(boxes, window, 200, 200)
        coverage = np.zeros((len(boxes), 200, 200))
        for k, box in enumerate(boxes):
            one, _ = overlap_sums(box[None, :], window, 200, 200)
            coverage[k] = np.clip(one / pixel, 1 / 255, 1) * (one > 0)
        alpha = np.where(coverage > 0, np.maximum(coverage * layer_color(scene)[3] / 255, 1 / 255), 0)
        expected_alpha = 255 * (1 - np.prod(1 - alpha, axis=0))
        assert np.abs(image[..., 3] - expected_alpha).max() <= 2
        assert np.array_equal(image[..., 3] > 0, area > 0)
        assert query_result(parts[2])["tally"] == len(boxes)


class TestLevelsOfDetail:
    @pytest.mark.parametrize(
        "window, viewport, min_cell_pixels, expected",
        [
            # One element is 2.56 pixels: above 1.6, below 4: atlas blocks.
            ((0, 0, 100, 100), 256, 4, "block 1"),
            # Exactly 1.6 pixels wide: mode 1; 1.55: mode 2.
            ((0, 0, 160, 160), 256, 4, "block 1"),
            ((0, 0, 256 / 1.55, 256 / 1.55), 256, 4, "block 2"),
            # Exactly 0.4 pixels: mode 2; 0.39: density.
            ((0, 0, 640, 640), 256, 4, "block 2"),
            ((0, 0, 256 / 0.39, 256 / 0.39), 256, 4, "density"),
            # Exactly the threshold of 2.56 pixels: drawn.
            ((0, 0, 100, 100), 256, 2.56, "instances"),
            # 0.64 pixels: atlas mode 2.
            ((0, 0, 400, 400), 256, 4, "block 2"),
            # 0.256 pixels: density.
            ((0, 0, 1000, 1000), 256, 4, "density"),
            # 2.56 pixels with a threshold of 2: drawn.
            ((0, 0, 100, 100), 256, 2, "instances"),
            # With a threshold of 1 there is no atlas mode 1: 0.9 pixels is mode 2.
            ((0, 0, 256 / 0.9, 256 / 0.9), 256, 1, "block 2"),
            # No threshold: everything is drawn while the budget lasts.
            ((0, 0, 100, 100), 0, 0, "instances"),
        ],
    )
    def test_arrays_seen_small_and_large(self, big_array, window, viewport, min_cell_pixels, expected):
        flags, parts = query_sections(
            big_array.query(*window, viewport_width=viewport, viewport_height=viewport,
                            min_cell_pixels=min_cell_pixels))
        result = query_result(parts[2])
        blocks = atlas_proxies(parts[7])["blocks"]
        image = density_image(parts[8])
        kind = ("instances" if result["instances"] else f"block {blocks[0][1]}" if blocks
                else "density" if image else "none")
        assert kind == expected
        # Elements meeting the window, counted by brute force.
        k = np.arange(1000) * 2.0
        nx = np.count_nonzero((k + 1 >= window[0]) & (k <= window[2]))
        k = np.arange(500) * 2.0
        ny = np.count_nonzero((k + 0.6 >= window[1]) & (k <= window[3]))
        assert result["tally"] == nx * ny
        if blocks:
            cell, mode, slot, flag, columns, rows = blocks[0][:6]
            assert (columns, rows) == (nx, ny)
            assert flag == (mode == 1)
            assert blocks[0][6:] == (1, 0, 0, 1, 0, 0, 2, 0, 0, 2)

    def test_instance_budget(self, big_array):
        window = (0, 0, 100, 100)
        flags, parts = query_sections(big_array.query(*window, max_instances=2601))
        assert sum(map(len, query_result(parts[2])["instances"].values())) == 2601
        assert flags == 0
        # The visible share of the 51 × 51 elements (100 / 101 on each axis)
        # fits 2600: the array is expanded and its last element, past the
        # budget, becomes a box; that element only touches the window, and a
        # box clipped to nothing is dropped.
        flags, parts = query_sections(big_array.query(*window, max_instances=2600))
        result = query_result(parts[2])
        assert sum(map(len, result["instances"].values())) == 2600
        assert result["tally"] == 2601 and result["proxies"] == [] and flags == 0
        # 50 × 50 elements, 2474.8 of them visible by the estimate: expanded
        # under a budget of 2480, the last 20 (row 49, columns 30 to 49)
        # become boxes.
        flags, parts = query_sections(big_array.query(0.5, 0.5, 99.5, 99.5, max_instances=2480))
        result = query_result(parts[2])
        assert sum(map(len, result["instances"].values())) == 2480
        assert [p["box"] for p in result["proxies"]] == [(2 * k - 0.5, 97.5, 1, np.float32(0.6)) for k in range(30, 50)]
        assert result["tally"] == 2500 and flags == 1
        flags, parts = query_sections(big_array.query(*window, max_instances=1000))
        result = query_result(parts[2])
        assert result["instances"] == {}
        (proxy,) = result["proxies"]
        assert flags == 1
        assert result["tally"] == 2601
        assert proxy["subtree"] == 1
        assert proxy["box"] == pytest.approx((0, 0, 100, 100))
        assert proxy["color"] == pytest.approx(np.float32(np.array(layer_color(big_array), np.float32) / 255))
        # With a threshold the budget's overflow becomes an atlas block.
        flags, parts = query_sections(
            big_array.query(*window, max_instances=0, viewport_width=256, viewport_height=256, min_cell_pixels=2))
        (block,) = atlas_proxies(parts[7])["blocks"]
        assert block[1:4] == (2, 0, 0) and block[4:6] == (51, 51)

    def test_explicit_offsets_fold_past_the_budget(self, tmp_path):
        offsets = [(3.0 * k, 0.0) for k in range(1, 300)]

        def build(library):
            top = library.new_cell("top")
            child = library.new_cell("child")
            child.add(gdstk.rectangle((0, 0), (1, 1)))
            reference = gdstk.Reference(child, (0, 0))
            reference.repetition = gdstk.Repetition(offsets=offsets)
            top.add(reference)

        scene = zx._ViewportScene.open(layout_file(tmp_path, build, "row.oas"), cache_dir="")
        n = scene.metadata()["instance_count"]
        assert n == 300
        flags, parts = query_sections(scene.query(-1, -1, 1000, 2, max_instances=100))
        result = query_result(parts[2])
        (instances,) = result["instances"].values()
        # Elements in list order until the budget is spent, the rest in one box.
        assert sorted(instances[:, 4].tolist()) == [3 * k + 1.5 for k in range(100)]
        (proxy,) = result["proxies"]
        assert proxy["box"] == (301, 1, 598, 1) and proxy["subtree"] == 1
        assert result["tally"] == 300 and flags == 1

    def test_hidden_layers(self, tmp_path):
        def build(library):
            top = library.new_cell("top")
            child = library.new_cell("child")
            other = library.new_cell("other")
            child.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
            other.add(gdstk.rectangle((0, 0), (1, 1), layer=2))
            top.add(gdstk.Reference(child, (0, 0), columns=100, rows=100, spacing=(2, 2)))
            top.add(gdstk.Reference(other, (0, 300), columns=10, rows=10, spacing=(2, 2)))

        scene = zx._ViewportScene.open(layout_file(tmp_path, build), cache_dir="")
        window = (0, 0, 400, 400)
        shown = query_result(query_sections(scene.query(*window, max_instances=50))[1][2])
        assert shown["tally"] == 10100
        flags, parts = query_sections(scene.query(*window, hidden_layers=[(1, 0)]))
        result = query_result(parts[2])
        # Only the 100 elements of layer 2 remain, and they are drawn.
        assert result["tally"] == 100
        assert sum(map(len, result["instances"].values())) == 100
        # Hiding a layer forces expansion: no density image, proxies beyond
        # the budget.
        flags, parts = query_sections(scene.query(*window, hidden_layers=[(2, 0)], max_instances=10,
                                                  viewport_width=256, viewport_height=256, min_cell_pixels=50))
        assert density_image(parts[8]) is None and atlas_proxies(parts[7])["blocks"] == []
        result = query_result(parts[2])
        assert result["tally"] == 10000 and len(result["proxies"]) == 1 and flags == 1
        everything = query_result(query_sections(scene.query(*window, hidden_layers=[(1, 0), (2, 0)]))[1][2])
        assert everything["tally"] == 0 and everything["proxies"] == [] and everything["instances"] == {}

    def test_depth_limit(self, tmp_path):
        def build(library):
            top = library.new_cell("top")
            middle = library.new_cell("middle")
            child = library.new_cell("child")
            top.add(gdstk.rectangle((-1, -1), (0, 0)))
            child.add(gdstk.rectangle((0, 0), (1, 1)))
            middle.add(gdstk.Reference(child, (0, 0), columns=3, rows=1, spacing=(2, 2)))
            top.add(gdstk.Reference(middle, (0, 0), columns=2, rows=1, spacing=(10, 10)))

        scene = zx._ViewportScene.open(layout_file(tmp_path, build), cache_dir="")
        counts = [query_result(query_sections(scene.query(-5, -5, 50, 50, max_depth=d))[1][2])["tally"]
                  for d in (0, 1, 2, 3)]
        assert counts == [7, 1, 1, 7]


class TestVisibilityFilters:
    @pytest.fixture
    def scene(self, tmp_path):
        # top places `block` at x = 0 and x = 100 (placements 0 and 1); block
        # places `dot` as 10 × 10 (placement 2) and `ring` once (placement 3).
        def build(library):
            top = library.new_cell("top")
            block = library.new_cell("block")
            dot = library.new_cell("dot")
            ring = library.new_cell("ring")
            dot.add(gdstk.rectangle((0, 0), (1, 1)))
            ring.add(gdstk.rectangle((0, 30), (20, 31), layer=3))
            block.add(gdstk.Reference(dot, (0, 0), columns=10, rows=10, spacing=(2, 2)))
            block.add(gdstk.Reference(ring, (0, 0)))
            top.add(gdstk.Reference(block, (0, 0)))
            top.add(gdstk.Reference(block, (100, 0)))

        return zx._ViewportScene.open(layout_file(tmp_path, build), cache_dir="")

    def cell(self, scene, name):
        return next(c["id"] for c in scene.cells() if c["name"] == name)

    def shown(self, scene, **kwargs):
        flags, parts = query_sections(scene.query(-10, -10, 200, 50, **kwargs))
        result = query_result(parts[2])
        cells = {c["geometry_slot"]: c["name"] for c in scene.cells() if c["geometry_slot"] >= 0}
        counts = {cells[slot]: len(v) for slot, v in result["instances"].items()}
        return result["tally"], counts, flags, result["proxies"]

    def test_hidden_cells_and_paths(self, scene):
        assert self.shown(scene)[:2] == (202, {"dot": 200, "ring": 2})
        assert self.shown(scene, hidden_cells=[self.cell(scene, "dot")])[:2] == (2, {"ring": 2})
        assert self.shown(scene, hidden_cells=[self.cell(scene, "block")])[:2] == (0, {})
        placements = scene.placements()
        first = next(p["id"] for p in placements if p["child_cell"] == self.cell(scene, "block"))
        dots = next(p["id"] for p in placements if p["child_cell"] == self.cell(scene, "dot"))
        assert self.shown(scene, hidden_references=[[first]])[:2] == (101, {"dot": 100, "ring": 1})
        # One array of one block occurrence hidden: the other block keeps its.
        assert self.shown(scene, hidden_references=[[first, dots]])[:2] == (102, {"dot": 100, "ring": 2})

    def test_filters_expand_only_what_they_reach(self, scene):
        ring = self.cell(scene, "ring")
        # The blocks hold a hidden cell and are expanded one by one; the dot
        # arrays below them are untouched by the filter and drawn from the
        # atlas when small.
        flags, parts = query_sections(scene.query(-10, -10, 200, 50, hidden_cells=[ring], viewport_width=256,
                                                  viewport_height=256, min_cell_pixels=50))
        blocks = atlas_proxies(parts[7])["blocks"]
        assert [(b[1], b[4], b[5]) for b in blocks] == [(1, 10, 10), (1, 10, 10)]
        assert query_result(parts[2])["tally"] == 200
        # Drawn exactly, the second array no longer fits the budget of 150 and
        # becomes one box.
        tally, counts, flags, proxies = self.shown(scene, hidden_cells=[ring], max_instances=150)
        assert tally == 200 and counts == {"dot": 100} and flags == 1
        (proxy,) = proxies
        assert proxy["subtree"] == 1 and proxy["box"] == pytest.approx((110, 10, 19, 19))

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"hidden_cells": [99]}, "Viewport visibility contains an invalid cell ID."),
            ({"hidden_references": [[]]}, "Viewport visibility contains an empty reference path."),
            ({"hidden_references": [[2]]}, "Viewport visibility contains an invalid reference path."),
        ],
    )
    def test_bad_filters(self, scene, kwargs, message):
        with pytest.raises(Exception, match=message):
            scene.query(0, 0, 1, 1, **kwargs)


class TestArguments:
    @pytest.mark.parametrize(
        "args, kwargs, error, message",
        [
            ((0, 0, 1, 1, 0), {}, TypeError, "Viewport query options are keyword-only."),
            ((0, math.inf, 1, 1), {}, ValueError, "Viewport query bounds must be finite."),
            ((0, math.nan, 1, 1), {}, ValueError, "Viewport query bounds must be finite."),
            ((0, 0, 1e309, 1), {}, ValueError, "Viewport query bounds must be finite."),
            ((0, 0, 1, 1), {"viewport_width": -1}, ValueError, "Viewport dimensions and minimum cell pixels"),
            ((0, 0, 1, 1), {"viewport_height": -1e-300}, ValueError, "Viewport dimensions and minimum cell pixels"),
            ((0, 0, 1, 1), {"min_cell_pixels": math.nan}, ValueError, "Viewport dimensions and minimum cell pixels"),
            ((0, 0, 1, 1), {"viewport_width": math.inf}, ValueError, "Viewport dimensions and minimum cell pixels"),
            ((0, 0, 1, 1), {"max_instances": 2**32}, ValueError,
             "Viewport query instance budget exceeds the packet limit."),
            ((0, 0, 1, 1), {"max_instances": 2**64}, OverflowError, None),
            ((0, 0, 1, 1), {"max_depth": 1.5}, TypeError, None),
            ((0, 0, 1, 1), {"generation": -1}, OverflowError, None),
            ((0, 0, 1, 1), {"hidden_layers": [(1, 2, 3)]}, TypeError, "Each hidden layer must contain 2 integers."),
            ((0, 0, 1, 1), {"hidden_layers": [(1, 2**32)]}, ValueError, "Hidden layer values must fit uint32."),
            ((0, 0, 1, 1), {"hidden_layers": 5}, TypeError, None),
            ((0, 0, 1, 1), {"hidden_cells": "abc"}, TypeError, "Hidden cells must be a sequence of unsigned integers."),
            ((0, 0, 1, 1), {"hidden_cells": list(range(1025))}, ValueError,
             "Hidden cells must not contain more than 1024 items."),
            ((0, 0, 1, 1), {"hidden_references": b"ab"}, TypeError,
             "Hidden references must be a sequence of placement paths."),
            ((0, 0, 1, 1), {"hidden_references": [[1] * 1025]}, ValueError,
             "Hidden reference paths must not contain more than 1024 items."),
            ((0, 0, 1, 1), {"hidden_references": [[0]] * 1025}, ValueError,
             "Hidden references must not contain more than 1024 paths."),
            ((0, 0, 1, 1), {"hidden_references": [[0] * 1024] * 65}, ValueError,
             "Hidden references must not contain more than 65536 total IDs."),
            ((0, 0, 1, 1), {"wrong": 1}, TypeError, None),
        ],
    )
    def test_messages(self, big_array, args, kwargs, error, message):
        with pytest.raises(error) as raised:
            big_array.query(*args, **kwargs)
        if message:
            assert str(raised.value).startswith(message)

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"max_instances": 2**32 - 1},
            {"viewport_width": -0.0},
            {"viewport_width": 0, "viewport_height": 5, "min_cell_pixels": 3},
            {"hidden_layers": [(k, 0) for k in range(5000)]},
        ],
    )
    def test_accepted_edges(self, big_array, kwargs):
        query_sections(big_array.query(0, 0, 10, 10, **kwargs))

    def test_zero_area_window(self, big_array):
        result = query_result(query_sections(big_array.query(0, 4, 10, 4, viewport_width=100,
                                                              viewport_height=100, min_cell_pixels=3))[1][2])
        # The line y = 4 touches the elements of row 2 only (y in [4, 4.6]).
        assert result["tally"] == 6


class TestHostile:
    def test_deep_chain(self, tmp_path):
        path = tmp_path / "deep.gds"
        write_deep_chain(path)
        output = run_limited(
            f"""
            import struct
            scene = zx._ViewportScene.open({str(path)!r}, top_cell="C0", cache_dir="")
            for kwargs in ({{}}, {{"hidden_layers": [(5, 5)]}}, {{"viewport_width": 99, "viewport_height": 99,
                                                                    "min_cell_pixels": 4}}):
                packet = scene.query(99990, -10, 100010, 10, **kwargs)
                tally = struct.unpack_from("<I", packet, 32 + 24 * 6 + 12)[0]
                print(tally)
            """,
            timeout=300,
        )
        assert output.split() == ["1", "1", "1"]

    def test_huge_rotated_array_in_a_tiny_file(self, tmp_path):
        # 65535 × 65535 elements, rotated: bounded work whatever the zoom.
        def build(library):
            top = library.new_cell("top")
            child = library.new_cell("child")
            child.add(gdstk.rectangle((0, 0), (1, 1)))
            top.add(gdstk.Reference(child, (0, 0), rotation=0.5, columns=65535, rows=65535, spacing=(2, 3)))
            top.add(gdstk.Reference(child, (5, 5), columns=65535, rows=65535, spacing=(2, 3)))

        path = layout_file(tmp_path, build)
        assert path.stat().st_size < 1000
        output = run_limited(
            f"""
            import struct
            scene = zx._ViewportScene.open({str(path)!r}, cache_dir="")
            for window, kwargs in [((-1e6, -1e6, 1e6, 1e6), {{}}),
                                   ((-1e6, -1e6, 1e6, 1e6), {{"viewport_width": 512, "viewport_height": 512,
                                                              "min_cell_pixels": 3}}),
                                   ((1000, 1000, 1300, 1300), {{"max_instances": 10**6}}),
                                   ((1000, 1000, 1300, 1300), {{"hidden_layers": [(9, 9)], "max_depth": 3}})]:
                packet = scene.query(*window, **kwargs)
                print(len(packet) < 50_000_000, struct.unpack_from("<H", packet, 10)[0])
            """,
            timeout=120,
            memory=2 << 30,
        )
        assert output.split()[::2] == ["True"] * 4
        # Seen whole, the two arrays stand for 2 × 65535² instances: the tally
        # saturates at 32 bits in the result and flag bit 1 tells so.
        flags = [int(f) for f in output.split()[1::2]]
        assert flags[1] & 2 and flags[1] & 1
        assert flags[2] & 2 == 0
