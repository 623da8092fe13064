"""The raster request of viewport scenes: packets parsed byte by byte, pixels
checked against shapely on the pixel squares."""
import math
import struct

import numpy as np
import pytest
import shapely
import shapely.affinity

import zelphane.extension as zx
from helpers import run_limited
from test_gds_load import boundary, cell, element, library, record, text, xy, AREF, COLROW, SNAME, transform

COLOR = (200, 60, 20, 255)


def parse(packet):
    """The packet's header fields, the payload header and the pixels as an
    array of raster rows (row 0 at the minimum y)."""
    magic, version, reserved, kind, flags, count, generation, total = struct.unpack_from("<4sHHHHIQQ", packet)
    assert (magic, version, reserved, kind, flags, count) == (b"QLLV", 1, 0, 3, 0, 1)
    assert total == len(packet)
    section, zero, offset, length = struct.unpack_from("<IIQQ", packet, 32)
    assert (section, zero, offset, length) == (11, 0, 56, total - 56)
    fields = struct.unpack_from("<4d10IQ", packet, 56)
    header = dict(zip(("x0", "y0", "x1", "y1", "width", "height", "stride", "one_a", "one_b", "one_c",
                       "content_width", "content_height", "mode", "status", "work"), fields))
    header["generation"] = generation
    assert header["stride"] == 4 * header["width"]
    assert (header["one_a"], header["one_b"], header["one_c"]) == (1, 1, 1)
    pixels = None
    if header["status"] == 1:
        assert length == 80 + header["height"] * header["stride"]
        pixels = np.frombuffer(packet, np.uint8, offset=136).reshape(header["height"], header["width"], 4)
    else:
        assert length == 80
    return header, pixels


def raster(scene, x0, y0, x1, y1, size, mode="filled", dpr=1.0, content=None, at=(0, 0), **options):
    content = content or (size, size)
    return scene.raster(x0, y0, x1, y1, generation=options.pop("generation", 0), content_width=content[0],
                        content_height=content[1], viewport_width=size, viewport_height=size,
                        viewport_pixel_x=at[0], viewport_pixel_y=at[1], effective_dpr=dpr, display_mode=mode,
                        max_depth=options.pop("max_depth", 0), hidden_layers=options.pop("hidden_layers", None),
                        **options)


@pytest.fixture(scope="module")
def technology():
    technology = zx.basic_technology()
    technology.layers["OPAQUE"] = zx.LayerSpec((40, 0), "opaque", COLOR, "solid")
    technology.layers["SECOND"] = zx.LayerSpec((41, 0), "second", (10, 200, 90, 255), "hollow")
    technology.layers["HATCH"] = zx.LayerSpec((42, 3), "hatch", (30, 30, 250, 255), "xx")
    technology.layers["DOTS"] = zx.LayerSpec((43, 1), "dots", (250, 30, 30, 200), ":")
    return technology


@pytest.fixture(scope="module")
def shapes(technology):
    """A component whose shapes reach it through rotated, mirrored and
    arrayed placements, and the same shapes in world coordinates."""
    leaf = zx.Component("leaf", technology=technology)
    leaf.add("OPAQUE", zx.Rectangle((0, 0), (3, 1.2)), zx.Polygon([(0, 2), (2.5, 2), (0.4, 4.1)]))
    top = zx.Component("top", technology=technology)
    top.add("OPAQUE", zx.Circle(3.1, (24, 24)), zx.Rectangle(center=(6, 22), size=(7, 2.3), rotation=17))
    top.add_reference(zx.Reference(leaf, (2, 1), rotation=33, columns=3, rows=2, spacing=(6.5, 7)))
    top.add_reference(zx.Reference(leaf, (26, 2), rotation=-100, scaling=1.3, x_reflection=True))
    world = shapely.unary_union([shapely.Polygon(s.to_polygon().vertices)
                                 for s in top.get_structures("OPAQUE", depth=-1)])
    return top, world


def pixel_boxes(header):
    """Shapely boxes of the raster pixels, row by row."""
    sx = (header["x1"] - header["x0"]) / header["width"]
    sy = (header["y1"] - header["y0"]) / header["height"]
    return [[shapely.box(header["x0"] + i * sx, header["y0"] + j * sy, header["x0"] + (i + 1) * sx,
                         header["y0"] + (j + 1) * sy) for i in range(header["width"])]
            for j in range(header["height"])], sx


@pytest.mark.parametrize("dpr", [0.75, 1.0, 2.0])
def test_filled_pixels_follow_the_shapes(shapes, dpr):
    top, world = shapes
    scene = zx._ViewportScene.from_component(top)
    header, pixels = parse(raster(scene, -2, -2, 30, 30, 128, dpr=dpr))
    assert header["status"] == 1 and header["mode"] == 1
    boxes, pitch = pixel_boxes(header)
    boundary_line = world.boundary
    inside = outside = 0
    for j, row in enumerate(boxes):
        for i, box in enumerate(row):
            pixel = tuple(pixels[j, i])
            if world.contains(box.buffer(0.3 * pitch)):
                assert pixel == COLOR, (i, j)
                inside += 1
            elif box.distance(world) > (dpr + 1) * pitch:
                assert pixel == (0, 0, 0, 0), (i, j)
                outside += 1
            elif box.intersects(boundary_line):
                assert pixel[3] > 0, (i, j)
    assert inside > 500 and outside > 5000


def test_windows_into_a_cell_with_many_buckets(technology):
    """A cell of 400 shapes has a pick grid of several buckets; windows that
    see part of it draw exactly what lies there, shapes across buckets and
    the large one on the cell-wide chain included."""
    many = zx.Component("many", technology=technology)
    shapes = [zx.Rectangle((3 * i, 3 * j), (3 * i + 1.7, 3 * j + 2.2)) for i in range(20) for j in range(20)]
    shapes.append(zx.Rectangle((10.2, 20.6), (44.9, 43.3)))
    shapes.append(zx.Polygon([(0, 50), (58, 57), (30, 59)]))
    many.add("OPAQUE", *shapes)
    world = shapely.unary_union([shapely.Polygon(s.to_polygon().vertices) for s in shapes])
    scene = zx._ViewportScene.from_component(many)
    assert max(cell["geometry_range"][1] for cell in scene.cells()) > 64
    for box in [(-2, -2, 62, 62), (17.3, 14.1, 33.3, 30.1), (40.5, 1.5, 48.5, 9.5), (5, 45, 35, 60)]:
        header, pixels = parse(raster(scene, *box, 64))
        boxes, pitch = pixel_boxes(header)
        for j, row in enumerate(boxes):
            for i, pixel_box in enumerate(row):
                pixel = tuple(pixels[j, i])
                if world.contains(pixel_box.buffer(0.3 * pitch)):
                    assert pixel == COLOR, (box, i, j)
                elif pixel_box.distance(world) > 2 * pitch:
                    assert pixel == (0, 0, 0, 0), (box, i, j)
                elif pixel_box.intersects(world.boundary):
                    assert pixel[3] > 0, (box, i, j)


def test_outline_draws_every_crossed_pixel_and_no_fill(shapes):
    top, world = shapes
    scene = zx._ViewportScene.from_component(top)
    header, pixels = parse(raster(scene, -2, -2, 30, 30, 96, mode="outline"))
    assert header["status"] == 1 and header["mode"] == 0
    boxes, pitch = pixel_boxes(header)
    boundary_line = world.boundary
    crossed = 0
    for j, row in enumerate(boxes):
        for i, box in enumerate(row):
            if box.intersects(boundary_line):
                crossed += 1
                assert pixels[j, i, 3] > 0, (i, j)
            elif box.distance(boundary_line) > 1.5 * pitch:
                assert tuple(pixels[j, i]) == (0, 0, 0, 0), (i, j)
    assert crossed > 200


def test_packet_header_places_the_content_in_the_viewport(shapes):
    top, _ = shapes
    scene = zx._ViewportScene.from_component(top)
    packet = scene.raster(0, 0, 40, 20, generation=258, content_width=16, content_height=8, viewport_width=80,
                          viewport_height=40, viewport_pixel_x=10, viewport_pixel_y=4, effective_dpr=1.5,
                          display_mode="hatched", max_depth=0, hidden_layers=[])
    assert packet[16:24] == bytes([2, 1, 0, 0, 0, 0, 0, 0])
    header, pixels = parse(packet)
    # One viewport pixel is 0.5 µm each way; the raster adds one on every side.
    assert (header["x0"], header["y0"]) == (0 + 10 * 0.5 - 0.5, 0 + 4 * 0.5 - 0.5)
    assert (header["x1"], header["y1"]) == (0 + 26 * 0.5 + 0.5, 0 + 12 * 0.5 + 0.5)
    assert (header["width"], header["height"]) == (18, 10)
    assert (header["content_width"], header["content_height"], header["mode"]) == (16, 8, 2)
    assert header["status"] == 1 and pixels.shape == (10, 18, 4)
    assert header["work"] > 0


def test_hatched_solid_layer_blends_at_fixed_alpha(technology):
    block = zx.Component("block", technology=technology)
    block.add("OPAQUE", zx.Rectangle((0, 0), (10, 10)))
    scene = zx._ViewportScene.from_component(block)
    _, pixels = parse(raster(scene, -5, -5, 15, 15, 20, mode="hatched"))
    expected = tuple((c * 77 + 127) // 255 for c in COLOR[:3]) + (77,)
    assert tuple(pixels[11, 11]) == expected
    assert tuple(pixels[1, 1]) == (0, 0, 0, 0)


@pytest.mark.parametrize("layer", ["HATCH", "DOTS"])
def test_hatching_continues_across_neighbouring_rasters(technology, layer):
    block = zx.Component("block", technology=technology)
    block.add(layer, zx.Rectangle((-100, -100), (200, 200)))
    scene = zx._ViewportScene.from_component(block)

    def tile(x, y):
        return parse(raster(scene, 0, 0, 64, 64, 64, mode="hatched", dpr=1.5, content=(32, 24), at=(x, y)))[1]

    left, right, lower = tile(0, 0), tile(16, 0), tile(0, 10)
    # Raster column k shows viewport column k - 1 + pixel_x.
    assert np.array_equal(left[:, 17:33], right[:, 1:17])
    assert np.array_equal(left[11:25], lower[1:15])
    coverage = left[1:-1, 1:-1, 3]
    assert 0 < np.count_nonzero(coverage) < coverage.size


def test_later_layers_draw_over_earlier_ones(technology):
    pair = zx.Component("pair", technology=technology)
    pair.add("OPAQUE", zx.Rectangle((0, 0), (10, 10)))
    pair.add("SECOND", zx.Rectangle((5, 0), (15, 10)))
    scene = zx._ViewportScene.from_component(pair)
    order = [layer["layer"] for layer in scene.layers()]
    _, pixels = parse(raster(scene, -5, -5, 20, 20, 25))
    overlap = tuple(pixels[10, 12])
    # Both opaque and filled: the later layer record's colour wins.
    later = COLOR if order.index((40, 0)) > order.index((41, 0)) else (10, 200, 90, 255)
    assert overlap == later


def test_filters_and_depth(shapes, technology):
    top, world = shapes
    scene = zx._ViewportScene.from_component(top)
    cells = {c["name"]: c["id"] for c in scene.cells()}
    placements = scene.placements()
    full = parse(raster(scene, -2, -2, 30, 30, 64))[1]
    # The leaf hidden: only the top cell's own shapes are left.
    own = parse(raster(scene, -2, -2, 30, 30, 64, hidden_cells=[cells["leaf"]]))[1]
    depth_one = parse(raster(scene, -2, -2, 30, 30, 64, max_depth=1))[1]
    assert np.array_equal(own, depth_one)
    assert own[..., 3].sum() < full[..., 3].sum()
    # Hiding the arrayed placement by its path keeps the single one.
    arrayed = next(p["id"] for p in placements if p["columns"] == 3)
    single = next(p["id"] for p in placements if p["columns"] == 1)
    without_array = parse(raster(scene, -2, -2, 30, 30, 64, hidden_references=[[arrayed]]))[1]
    without_single = parse(raster(scene, -2, -2, 30, 30, 64, hidden_references=[[single]]))[1]
    assert without_array[..., 3].sum() < full[..., 3].sum()
    assert without_single[..., 3].sum() < full[..., 3].sum()
    assert not np.array_equal(without_array, without_single)
    # Every visible layer hidden: nothing to show.
    header, pixels = parse(raster(scene, -2, -2, 30, 30, 64, hidden_layers=[(40, 0), (40, 0)]))
    assert header["status"] == 3 and pixels is None


def test_instances_below_a_pixel_are_one_mark_each(technology):
    dot = zx.Component("dot", technology=technology)
    dot.add("OPAQUE", zx.Rectangle((0, 0), (0.2, 0.2)))
    grid = zx.Component("grid", technology=technology)
    grid.add_reference(zx.Reference(dot, (0, 0), columns=40, rows=30, spacing=(10, 10)))
    scene = zx._ViewportScene.from_component(grid)
    header, pixels = parse(raster(scene, -5, -5, 395, 395, 100))
    assert header["status"] == 1
    drawn = pixels[..., 3] > 0
    # Each instance centre lands in the pixel that holds it, nothing else.
    expected = np.zeros_like(drawn)
    for c in range(40):
        for r in range(30):
            x, y = c * 10 + 0.1, r * 10 + 0.1
            expected[int((y + 5) / 4) + 1, int((x + 5) / 4) + 1] = True
    assert np.array_equal(drawn, expected)


def test_instances_below_a_pixel_honour_hidden_layers_and_paths(technology):
    dot = zx.Component("dot", technology=technology)
    dot.add("OPAQUE", zx.Rectangle((0, 0), (0.2, 0.2)))
    pair = zx.Component("pair", technology=technology)
    pair.add("OPAQUE", zx.Rectangle((0, 0), (0.2, 0.2)))
    pair.add_reference(zx.Reference(dot, (3.5, 3.5)))
    grid = zx.Component("grid", technology=technology)
    grid.add_reference(zx.Reference(pair, (0, 0), columns=20, rows=20, spacing=(10, 10)))
    scene = zx._ViewportScene.from_component(grid)
    cells = {c["id"]: c["name"] for c in scene.cells()}
    outer = next(p["id"] for p in scene.placements() if cells[p["parent_cell"]] == "grid")
    inner = next(p["id"] for p in scene.placements() if cells[p["parent_cell"]] == "pair")
    view = (-3, -3, 197, 197)  # 4 µm a pixel: a pair instance is one mark at its centre

    def drawn_at(x, y):
        expected = np.zeros((52, 52), bool)
        for c in range(20):
            for r in range(20):
                expected[int((y + 10 * r + 3) // 4) + 1, int((x + 10 * c + 3) // 4) + 1] = True
        return expected

    assert np.array_equal(parse(raster(scene, *view, 50))[1][..., 3] > 0, drawn_at(1.85, 1.85))
    # Every visible layer hidden: nothing, not even marks.
    assert parse(raster(scene, *view, 50, hidden_layers=[(40, 0)]))[0]["status"] == 3
    # The inner dot hidden in every instance: the instances are expanded
    # instead of marked, and only the pair's own square is drawn, where it is.
    pixels = parse(raster(scene, *view, 50, hidden_references=[[outer, inner]]))[1]
    assert np.array_equal(pixels[..., 3] > 0, drawn_at(0.1, 0.1))


def test_empty_scene_gives_a_status_packet(technology):
    empty = zx.Component("empty", technology=technology)
    header, pixels = parse(raster(zx._ViewportScene.from_component(empty), 0, 0, 1, 1, 4))
    assert header["status"] in (3, 0x10) and pixels is None


def test_threads_share_one_scene(shapes):
    from concurrent.futures import ThreadPoolExecutor

    top, _ = shapes
    scene = zx._ViewportScene.from_component(top)
    expected = raster(scene, -2, -2, 30, 30, 64)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: raster(scene, -2, -2, 30, 30, 64), range(16)))
    assert all(r == expected for r in results)


NAN, INF = math.nan, math.inf
ARGUMENT_CASES = [
    (dict(x0=NAN), ValueError, "Viewport raster bounds and DPR must be finite."),
    (dict(y1=INF), ValueError, "Viewport raster bounds and DPR must be finite."),
    (dict(dpr=NAN), ValueError, "Viewport raster bounds and DPR must be finite."),
    (dict(content=(513, 8)), ValueError, "Viewport raster dimensions are outside the supported range."),
    (dict(content=(0, 8)), ValueError, "Viewport raster dimensions are outside the supported range."),
    (dict(size=16385), ValueError, "Viewport raster dimensions are outside the supported range."),
    (dict(at=(57, 0)), ValueError, "Viewport raster dimensions are outside the supported range."),
    (dict(max_depth=2**31), ValueError, "Viewport raster depth exceeds the supported range."),
    (dict(mode="solid"), ValueError, "Viewport raster display mode must be outline, filled, or hatched."),
    (dict(hidden_layers=[(1, k) for k in range(1025)]), ValueError,
     "Hidden layers must not contain more than 1024 items."),
    (dict(hidden_layers=[(1, 2, 3)]), TypeError, "Each hidden layer must contain 2 integers."),
    (dict(hidden_layers=[(1, 2**32)]), ValueError, "Hidden layer values must fit uint32."),
    (dict(hidden_cells="abc"), TypeError, "Hidden cells must be a sequence of unsigned integers."),
    (dict(hidden_cells=list(range(1025))), ValueError, "Hidden cells must not contain more than 1024 items."),
    (dict(hidden_references="ab"), TypeError, "Hidden references must be a sequence of placement paths."),
    (dict(hidden_references=[[0]] * 1025), ValueError, "Hidden references must not contain more than 1024 paths."),
    (dict(hidden_references=[[0] * 1025]), ValueError,
     "Hidden reference paths must not contain more than 1024 items."),
    (dict(hidden_references=[[0] * 1024] * 65), ValueError,
     "Hidden references must not contain more than 65536 total IDs."),
    (dict(x1=0), RuntimeError, "Viewport raster bounds must be finite and ordered."),
    (dict(dpr=0.0), RuntimeError, "Viewport raster DPR must be finite and in (0, 2]."),
    (dict(dpr=2.5), RuntimeError, "Viewport raster DPR must be finite and in (0, 2]."),
    (dict(x0=1e16, x1=1e16 + 2), RuntimeError, "Viewport raster transform is not ordered."),
    (dict(x0=-1.7e308, x1=1.7e308), RuntimeError, "Viewport raster transform exceeds the finite range."),
    (dict(hidden_cells=[99]), RuntimeError, "Viewport visibility contains an invalid cell ID."),
    (dict(hidden_references=[[]]), RuntimeError, "Viewport visibility contains an empty reference path."),
    (dict(hidden_references=[[99]]), RuntimeError, "Viewport visibility contains an invalid reference path."),
]


@pytest.mark.parametrize("change, error, message", ARGUMENT_CASES)
def test_argument_messages(shapes, change, error, message):
    top, _ = shapes
    scene = zx._ViewportScene.from_component(top)
    arguments = dict(x0=0.0, y0=0.0, x1=8.0, y1=8.0, size=64, mode="filled", dpr=1.0, content=(8, 8), at=(0, 0),
                     max_depth=0, hidden_layers=None)
    arguments.update(change)
    box = [arguments.pop(k) for k in ("x0", "y0", "x1", "y1")]
    with pytest.raises(error, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
        raster(scene, *box, **arguments)


def test_integer_and_positional_arguments(shapes):
    top, _ = shapes
    scene = zx._ViewportScene.from_component(top)
    with pytest.raises(TypeError, match="^Viewport raster options are keyword-only.$"):
        scene.raster(0, 0, 1, 1, 0)
    with pytest.raises(OverflowError):
        raster(scene, 0, 0, 1, 1, 8, generation=-1)
    with pytest.raises(TypeError):
        raster(scene, 0, 0, 1, 1, 8, max_depth=1.5)
    # The largest sizes and depth are accepted.
    header, _ = parse(raster(scene, 0, 0, 1, 1, 16384, content=(512, 512), at=(16384 - 512, 0), dpr=2.0,
                             max_depth=2**31 - 1, hidden_layers=[(k, 0) for k in range(1024)]))
    assert header["width"] == 514


def test_huge_rotated_array_is_bounded(tmp_path):
    """A tiny file whose 65535 × 65535 array sits on a rotated lattice: the
    raster stops at its budgets instead of visiting four billion elements."""
    step = 1000
    cos, sin = math.cos(math.radians(30)), math.sin(math.radians(30))
    corners = [(0, 0), (round(65535 * step * cos), round(65535 * step * sin)),
               (round(-65535 * step * sin), round(65535 * step * cos))]
    array = element(AREF, record(SNAME, 6, text("unit")), transform(rotation=30),
                    record(COLROW, 2, struct.pack(">HH", 65535, 65535)), xy(corners))
    data = library(cell("top", array), cell("unit", boundary(1, [(0, 0), (400, 0), (400, 400), (0, 400)])))
    path = tmp_path / "rotated.gds"
    path.write_bytes(data)
    assert len(data) < 400
    output = run_limited(f"""
        import struct
        scene = zx._ViewportScene.open({str(path)!r}, cache_dir="")
        # Far out, around element (30000, 30000): reached through the element
        # window, not by walking the elements before it.
        for box in [(-1000, -1000, 1000, 1000), (-5, -5, 5, 5), (10976, 40976, 10986, 40986)]:
            packet = scene.raster(*box, generation=0, content_width=512, content_height=512, viewport_width=512,
                                  viewport_height=512, viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0,
                                  display_mode="filled", max_depth=0, hidden_layers=None)
            print(struct.unpack_from("<I", packet, 56 + 68)[0])
        """, memory=2 << 30, timeout=120)
    statuses = [int(s) for s in output.split()]
    # Drawn, or stopped by a budget; never a scan of every element.
    assert all(s == 1 or s & 0x3C for s in statuses), statuses
    assert statuses[1] == statuses[2] == 1
