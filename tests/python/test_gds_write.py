"""GDSII writing: Component.write_gds and write_layout. Files are read back
with gdstk and KLayout (cells, flattened geometry per layer, instance
transforms and arrays, labels, paths, properties, units) and, for what the
peers hide, record by record; names made unique and the pre-export function
on copies; refusals before any file exists."""

import datetime
import math
import pathlib
import random
import re
import struct
import warnings

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from helpers import interrupt_child, run_isolated
from zelphane.extension import Circle, Component, Label, LayerSpec, Path, Polygon, Rectangle, Reference, Technology

gdstk = pytest.importorskip("gdstk")
klayout_db = pytest.importorskip("klayout.db")

LAYERS = [(1, 0), (2, 3)]


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def tech():
    return Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))


@pytest.fixture
def grid():
    """Restores the configured grid after a test that changes it."""
    saved = zx.config.grid
    yield
    zx.config.grid = saved


# --- Reading the file back


def records(path):
    """(record type, data type, payload) of every record of a GDSII file."""
    data = pathlib.Path(path).read_bytes()
    result, at = [], 0
    while at < len(data):
        length, rtype, dtype = struct.unpack(">HBB", data[at:at + 4])
        assert length >= 4, f"bad record length at {at}"
        result.append((rtype, dtype, data[at + 4:at + length]))
        at += length
    return result


HEADER, BGNLIB, LIBNAME, UNITS, ENDLIB, BGNSTR, STRNAME, ENDSTR = range(8)
BOUNDARY, PATH, SREF, AREF, TEXT, LAYER, DATATYPE, WIDTH, XY, ENDEL = range(8, 18)
COLROW, PRESENTATION, STRANS, PATHTYPE, PROPATTR, PROPVALUE = 0x13, 0x17, 0x1A, 0x21, 0x2B, 0x2C
BGNEXTN, ENDEXTN, SNAME = 0x30, 0x31, 0x12


def elements(path, kind):
    """Records of each element of one kind, from its opening record to ENDEL."""
    result, current = [], None
    for rtype, dtype, payload in records(path):
        if rtype == kind:
            current = []
        elif current is not None:
            if rtype == ENDEL:
                result.append(current)
                current = None
            else:
                current.append((rtype, dtype, payload))
    return result


def field(element, rtype):
    return [(dtype, payload) for t, dtype, payload in element if t == rtype]


def int16(payload):
    return struct.unpack(f">{len(payload) // 2}h", payload)


def int32(payload):
    return struct.unpack(f">{len(payload) // 4}i", payload)


def kl_layout(path):
    layout = klayout_db.Layout()
    layout.read(str(path))
    return layout


def kl_top(layout, name):
    cell = layout.cell(name)
    assert cell is not None, name
    return cell


def gds_cells(path):
    return {cell.name: cell for cell in gdstk.read_gds(str(path)).cells}


def write(path, *components, **kwargs):
    """write_layout that fails on any warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zx.write_layout(str(path), *components, **kwargs)
    return path


# --- Geometry and hierarchy against both peers


def random_tree(seed, tech):
    """Three levels: leaves with rectangles, polygons and ellipse arcs on two
    layers (magnified circles would be drawn with more vertices by our
    flattening than in their own cell); middles placing leaves with any transform; a top placing middles
    singly and as arrays."""
    rng = random.Random(seed)
    leaves = []
    for i in range(3):
        leaf = Component(f"leaf{i}", tech)
        for _ in range(rng.randint(1, 4)):
            layer = rng.choice(LAYERS)
            x, y = rng.randint(-20, 20), rng.randint(-20, 20)
            kind = rng.randrange(3)
            if kind == 0:
                leaf.add(layer, Rectangle((x, y), (x + rng.randint(1, 9), y + rng.randint(1, 9))))
            elif kind == 1:
                leaf.add(layer, Polygon([(x, y), (x + 7, y + 1), (x + 5, y + 6), (x + 1, y + 4)]))
            else:
                leaf.add(layer, Polygon(Circle(rng.randint(2, 5), (x, y), sector=(0, 120)).to_polygon().vertices))
        leaves.append(leaf)
    rotations = [0, 90, 180, 270, -90, 30, 137.5]
    middles = []
    for i in range(2):
        mid = Component(f"mid{i}", tech).add(LAYERS[0], Rectangle((0, 0), (3, 2)))
        for leaf in leaves:
            mid.add(Reference(leaf, (rng.randint(-50, 50), rng.randint(-50, 50)), rng.choice(rotations),
                              rng.choice([1, 2, 0.5]), rng.random() < 0.5))
        middles.append(mid)
    top = Component("top", tech)
    for mid in middles:
        top.add(Reference(mid, (rng.randint(-100, 100), 0), rng.choice(rotations), rng.choice([1, 1.5]),
                          rng.random() < 0.5, columns=rng.randint(1, 3), rows=rng.randint(1, 3),
                          spacing=(rng.randint(60, 90), rng.randint(-90, -60))))
    return top


def assert_same_layer_geometry(ours, areas, counts, boxes, layer, tolerance):
    structures = ours.get_structures(layer)
    assert counts == len(structures), layer
    assert areas == pytest.approx(sum(s.area() for s in structures), rel=1e-3), layer
    if structures:
        low = [min(s.bounds()[0][k] for s in structures) for k in range(2)]
        high = [max(s.bounds()[1][k] for s in structures) for k in range(2)]
        assert boxes == pytest.approx([*low, *high], abs=tolerance), layer


def kl_layer_geometry(layout, cell, layer):
    index = layout.find_layer(*layer)
    if index is None:
        return 0.0, 0, None
    area, count, box = 0.0, 0, klayout_db.DBox()
    shapes = cell.begin_shapes_rec(index)
    while not shapes.at_end():
        polygon = shapes.shape().dpolygon.transformed(shapes.dtrans())
        area += polygon.area()
        box += polygon.bbox()
        count += 1
        shapes.next()
    return area, count, [box.left, box.bottom, box.right, box.top]


@pytest.mark.parametrize("seed", range(6))
def test_hierarchy_reads_the_same_in_both_peers(tmp_path, tech, seed):
    top = random_tree(seed, tech)
    path = write(tmp_path / "tree.gds", top)

    cells = gds_cells(path)
    assert set(cells) == {"top", "mid0", "mid1", "leaf0", "leaf1", "leaf2"}
    layout = kl_layout(path)
    kl_cell = kl_top(layout, "top")
    for layer in LAYERS:
        polygons = cells["top"].get_polygons(layer=layer[0], datatype=layer[1])
        if polygons:
            (x0, y0), (x1, y1) = gdstk.Polygon(
                [p for polygon in polygons for p in polygon.points]).bounding_box()
            box = [x0, y0, x1, y1]
        else:
            box = None
        assert_same_layer_geometry(top, sum(p.area() for p in polygons), len(polygons), box, layer, 2e-3)
        assert_same_layer_geometry(top, *kl_layer_geometry(layout, kl_cell, layer), layer, 2e-3)


def instance_origins(reference):
    columns, rows = reference.columns, reference.rows
    sx, sy = reference.spacing
    ox, oy = reference.origin
    return sorted((round(ox + c * sx, 6), round(oy + r * sy, 6)) for r in range(rows) for c in range(columns))


def kl_instance_origins(instance):
    array = instance.dcell_inst
    na, nb = (array.na, array.nb) if array.is_regular_array() else (1, 1)
    a, b = (array.a, array.b) if array.is_regular_array() else (klayout_db.DVector(), klayout_db.DVector())
    disp = array.trans.disp
    return sorted((round(disp.x + i * a.x + j * b.x, 6), round(disp.y + i * a.y + j * b.y, 6))
                  for i in range(na) for j in range(nb))


@pytest.mark.parametrize("rotation, reflection, scaling, columns, rows", [
    (0, False, 1, 1, 1),
    (90, True, 2, 1, 1),
    (-270, False, 0.5, 3, 2),
    (90, False, 1, 3, 2),
    (180, True, 1.5, 2, 4),
    (270, False, 1, 4, 1),
    (33.3, True, 3, 1, 1),
    (45, False, 1, 3, 2),
])
def test_instances_keep_transform_and_array_positions(tmp_path, tech, rotation, reflection, scaling, columns, rows):
    leaf = Component("leaf", tech).add(LAYERS[0], Polygon([(0, 0), (4, 0), (4, 1), (1, 3)]))
    reference = Reference(leaf, (7.5, -3.25), rotation, scaling, reflection, columns=columns, rows=rows,
                          spacing=(10, 25))
    top = Component("top", tech).add(reference)
    path = write(tmp_path / "refs.gds", top)

    layout = kl_layout(path)
    instances = list(kl_top(layout, "top").each_inst())
    origins = sorted(p for instance in instances for p in kl_instance_origins(instance))
    assert origins == instance_origins(reference)
    for instance in instances:
        trans = instance.dcplx_trans
        assert layout.cell(instance.cell_index).name == "leaf"
        assert trans.is_mirror() == reflection
        assert trans.mag == pytest.approx(scaling)
        assert (trans.angle - rotation + 180) % 360 - 180 == pytest.approx(0, abs=1e-9)
    # A quarter-turn array stays one array; other angles become one
    # placement per instance.
    quarter = rotation % 90 == 0
    assert len(instances) == (1 if quarter else columns * rows)
    # Flattened, the geometry is where ours is.
    assert_same_layer_geometry(top, *kl_layer_geometry(layout, kl_top(layout, "top"), LAYERS[0]), LAYERS[0], 2e-3)


def test_repeated_angles_and_magnifications_keep_their_values(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    references = [Reference(leaf, (10 * i, 0), (i * 37) % 360 - 180 + (0.5 if i % 4 else 0), 1 + (i % 3) / 4)
                  for i in range(60)]
    path = write(tmp_path / "angles.gds", Component("top", tech).add(*references))
    layout = kl_layout(path)
    instances = sorted(kl_top(layout, "top").each_inst(), key=lambda inst: inst.dcplx_trans.disp.x)
    got = [value for i in instances for value in (i.dcplx_trans.angle % 360, i.dcplx_trans.mag)]
    assert got == pytest.approx([value for r in references for value in (r.rotation % 360, r.scaling)], abs=1e-9)


def test_array_orders_columns_and_rows_by_quarter_turn(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    top = Component("top", tech).add(Reference(leaf, (1, 2), 0, columns=3, rows=2, spacing=(10, 20)),
                                     Reference(leaf, (1, 2), 90, columns=3, rows=2, spacing=(10, 20)),
                                     Reference(leaf, (0, 0), 0, columns=0, rows=5, spacing=(10, 20)))
    path = write(tmp_path / "arrays.gds", top)
    arefs = elements(path, AREF)
    assert len(arefs) == 2 and not elements(path, SREF)
    # In grid units of 1 nm.
    assert int16(field(arefs[0], COLROW)[0][1]) == (3, 2)
    assert int32(field(arefs[0], XY)[0][1]) == (1000, 2000, 31000, 2000, 1000, 42000)
    assert int16(field(arefs[1], COLROW)[0][1]) == (2, 3)
    assert int32(field(arefs[1], XY)[0][1]) == (1000, 2000, 1000, 42000, 31000, 2000)


def test_circles_and_rectangles_are_boundaries(tmp_path, tech):
    circle = Circle(5, (1, 2))
    top = Component("top", tech).add(LAYERS[0], circle, Rectangle((0, 0), (3, 4)))
    path = write(tmp_path / "shapes.gds", top)
    # Stored order within a layer.
    outline, rectangle = elements(path, BOUNDARY)
    assert len(field(rectangle, XY)[0][1]) // 8 == 5
    assert len(field(outline, XY)[0][1]) // 8 == len(circle.to_polygon().vertices) + 1
    circle_polygon = next(p for p in gds_cells(path)["top"].polygons if len(p.points) > 4)
    assert circle_polygon.area() == pytest.approx(circle.to_polygon().area(), rel=1e-9)


# --- Labels


@pytest.mark.parametrize("anchor, rotation, scaling, reflection", [
    ("SE", 0, 1, False),
    ("NW", 90, 2, True),
    ("O", 30, 0.5, False),
    ("N", 0, 1, True),
    ("W", -45, 1, False),
])
def test_labels(tmp_path, tech, anchor, rotation, scaling, reflection):
    label = Label("hello", (3.5, -2), anchor, rotation, scaling, reflection)
    top = Component("top", tech).add((5, 7), label)
    path = write(tmp_path / "labels.gds", top)

    (theirs,) = gds_cells(path)["top"].labels
    assert (theirs.text, theirs.layer, theirs.texttype) == ("hello", 5, 7)
    assert tuple(theirs.origin) == pytest.approx((3.5, -2))
    assert theirs.anchor == anchor.lower()
    assert theirs.rotation == pytest.approx(math.radians(rotation))
    assert theirs.magnification == pytest.approx(scaling)
    assert theirs.x_reflection == reflection

    layout = kl_layout(path)
    shapes = list(kl_top(layout, "top").shapes(layout.find_layer(5, 7)).each())
    assert [s.text_string for s in shapes] == ["hello"]
    assert (shapes[0].text_dpos.x, shapes[0].text_dpos.y) == pytest.approx((3.5, -2))

    (text,) = elements(path, TEXT)
    assert int16(field(text, PRESENTATION)[0][1]) == ({"SE": 10, "NW": 0, "O": 5, "N": 1, "W": 4}[anchor],)
    # The identity transform writes no STRANS.
    assert bool(field(text, STRANS)) == (rotation != 0 or scaling != 1 or reflection)


# --- Units and dates


@pytest.mark.parametrize("grid_value, precision", [(0.001, 1e-9), (0.005, 5e-9), (0.00004, 4e-11)])
def test_units_follow_the_grid(tmp_path, tech, grid, grid_value, precision):
    zx.config.grid = grid_value
    top = Component("top", tech).add(LAYERS[0], Rectangle((0, 0), (grid_value * 10, grid_value * 20)))
    path = write(tmp_path / "units.gds", top)
    # The user unit stays the micrometre; the database unit is the grid.
    assert gdstk.gds_units(str(path)) == pytest.approx((1e-6, precision), rel=1e-12)
    layout = kl_layout(path)
    assert layout.dbu == pytest.approx(grid_value, rel=1e-12)
    (boundary,) = elements(path, BOUNDARY)
    points = int32(field(boundary, XY)[0][1])
    assert points[:2] == points[-2:]
    assert sorted(zip(points[:-2:2], points[1:-2:2])) == [(0, 0), (0, 20), (10, 0), (10, 20)]


def test_default_units_are_exact_reals_and_dates_count_from_1900(tmp_path):
    path = write(tmp_path / "empty.gds", library_name="LIB")
    kinds = [(rtype, dtype) for rtype, dtype, _ in records(path)]
    assert kinds == [(HEADER, 2), (BGNLIB, 2), (LIBNAME, 6), (UNITS, 5), (ENDLIB, 0)]
    found = {rtype: payload for rtype, _, payload in records(path)}
    assert found[HEADER] == struct.pack(">h", 600)
    assert found[LIBNAME] == b"LIB\0"
    assert found[UNITS].hex().upper() == "3E4189374BC6A7F0" + "3944B82FA09B5A53"
    dates = int16(found[BGNLIB])
    assert dates[:6] == dates[6:]
    now = datetime.datetime.now()
    assert dates[0] in (now.year - 1900, now.year - 1901) and 1 <= dates[1] <= 12


# --- Paths


def make_path(caps, scale_profile=True, width=2):
    return Path((0, 0), width, caps=caps, scale_profile=scale_profile).segment((10, 0)).segment((10, 10))


@pytest.mark.parametrize("caps, path_type, extensions, gdstk_ends", [
    ("round", 1, None, "round"),
    ((0.5, 0.5), 2, None, "extended"),
    ((0, 0), 0, None, "flush"),
    ((0.25, 0), 4, (500, 0), (0.5, 0)),
])
def test_paths_as_paths(tmp_path, tech, caps, path_type, extensions, gdstk_ends):
    top = Component("top", tech).add(LAYERS[0], make_path(caps))
    path = write(tmp_path / "paths.gds", top, paths_to_polygons=False)
    (element,) = elements(path, PATH)
    assert not elements(path, BOUNDARY)
    assert int16(field(element, PATHTYPE)[0][1]) == (path_type,)
    assert int32(field(element, WIDTH)[0][1]) == (2000,)
    got = (int32(field(element, BGNEXTN)[0][1])[0], int32(field(element, ENDEXTN)[0][1])[0]) \
        if field(element, BGNEXTN) else None
    assert got == extensions
    assert int32(field(element, XY)[0][1]) == (0, 0, 10000, 0, 10000, 10000)

    (theirs,) = gds_cells(path)["top"].paths
    assert theirs.ends == (gdstk_ends,)
    assert theirs.widths()[0][0] == pytest.approx(2)
    layout = kl_layout(path)
    (shape,) = kl_top(layout, "top").shapes(layout.find_layer(*LAYERS[0])).each()
    assert shape.is_path() and shape.path_dwidth == pytest.approx(2)
    # The path's own outline is what KLayout draws from the element.
    assert shape.dpolygon.area() == pytest.approx(make_path(caps).area(), rel=1e-3)


def test_paths_that_cannot_be_elements_become_polygons(tmp_path, tech):
    mixed_caps = make_path(("round", 0))
    tapered = Path((0, 0), 2).segment((10, 0), 4)
    offset = Path((0, 0), 2, 0.5).segment((10, 0))
    rounded_joins = Path((0, 0), 1).segment([(10, 0), (10, 10), (20, 10)], join_limit="round")
    fixed = make_path((0, 0), scale_profile=False)
    top = Component("top", tech).add(LAYERS[0], mixed_caps, tapered, offset, rounded_joins, fixed)
    path = write(tmp_path / "paths.gds", top, paths_to_polygons=False)
    (element,) = elements(path, PATH)
    # Absolute width: negative.
    assert int32(field(element, WIDTH)[0][1]) == (-2000,)
    (theirs,) = gds_cells(path)["top"].paths
    assert theirs.scale_width is False
    assert len(elements(path, BOUNDARY)) == 4
    # By default every path is a polygon.
    path = write(tmp_path / "polygons.gds", top)
    assert not elements(path, PATH) and len(elements(path, BOUNDARY)) == 5
    layout = kl_layout(path)
    assert_same_layer_geometry(top, *kl_layer_geometry(layout, kl_top(layout, "top"), LAYERS[0]), LAYERS[0], 2e-3)


# Paths of no length at (1, 2): width, ends, and the element written with
# its path type. Without width, or with flush ends, a path has no outline and
# is a path element holding its point twice; ends reaching past the point
# draw an outline, a boundary.
NO_LENGTH = [
    (0, (0, 0), PATH, 0),
    (0, "round", PATH, 1),
    (0, (0.5, "round"), PATH, 0),
    (2, (0, 0), PATH, 0),
    (2, (0.5, 0.5), BOUNDARY, None),
    (2, "round", BOUNDARY, None),
    (2, (0.25, 0), BOUNDARY, None),
]


@pytest.mark.parametrize("width, caps, kind, path_type", NO_LENGTH)
@pytest.mark.parametrize("paths_to_polygons", [True, False])
def test_paths_of_no_length(tmp_path, tech, width, caps, kind, path_type, paths_to_polygons):
    dot = Path((1, 2), width, caps=caps)
    top = Component("top", tech).add(LAYERS[0], dot)
    path = write(tmp_path / "dot.gds", top, paths_to_polygons=paths_to_polygons)
    assert len(elements(path, PATH) + elements(path, BOUNDARY)) == 1
    (element,) = elements(path, kind)
    layout = kl_layout(path)
    (shape,) = kl_top(layout, "top").shapes(layout.find_layer(*LAYERS[0])).each()
    cell = gds_cells(path)["top"]
    (theirs,) = cell.paths + cell.polygons
    (back,) = zx.load_layout(str(path), technology=tech)["top"].structures[LAYERS[0]]
    if kind == BOUNDARY:
        assert shape.dpolygon.area() == pytest.approx(dot.area())
        assert theirs.area() == pytest.approx(dot.area())
        return
    assert int16(field(element, PATHTYPE)[0][1]) == (path_type,)
    assert int32(field(element, WIDTH)[0][1]) == (width * 1000,)
    assert int32(field(element, XY)[0][1]) == (1000, 2000, 1000, 2000)
    assert shape.is_path() and [(p.x, p.y) for p in shape.path.each_point()] == [(1000, 2000)] * 2
    assert theirs.spine().tolist() == [[1, 2], [1, 2]] and theirs.widths()[0][0] == width
    assert repr(back) == repr(dot) and back.spine().tolist() == [[1, 2]]


@pytest.mark.parametrize("points, join_limit, element", [
    ([(10, 0), (10, 10), (0, 10)], 1.0, True),  # right angles, which the limit leaves mitred
    ([(10, 0), (4, 0)], 1.0, True),  # straight back, squared off alike
    ([(10, 0), (10, 10)], 0.5, False),  # a right angle the limit bevels
    ([(10, 0), (0, 5)], 1.0, False),  # sharper than a right angle, bevelled
    ([(10, 0), (0, 5)], 5.0, False),  # mitred, where the element squares it off
])
def test_bevelled_paths_are_elements_where_the_element_draws_their_corners(tmp_path, tech, points, join_limit,
                                                                            element):
    ours = Path((0, 0), 1).segment(points, join_limit=join_limit)
    path = write(tmp_path / "paths.gds", Component("top", tech).add(LAYERS[0], ours), paths_to_polygons=False)
    assert (len(elements(path, PATH)), len(elements(path, BOUNDARY))) == ((1, 0) if element else (0, 1))
    # Either way KLayout reads our outline.
    layout = kl_layout(path)
    region = klayout_db.Region(kl_top(layout, "top").begin_shapes_rec(layout.find_layer(*LAYERS[0])))
    assert region.area() * layout.dbu ** 2 == pytest.approx(sum(p.area() for p in zx.boolean([ours], [], "+")),
                                                          abs=1e-6)


@pytest.mark.parametrize("suffix", ["gds", "oas"])
@pytest.mark.parametrize("build, element", [
    (lambda: Path((0, 0), 1).segment([(10, 0), (0, 5)]), False),
    (lambda: Path((0, 0), 1).segment([(10, 0), (0, 0.5)]), False),
    (lambda: Path((0, 0), 1).segment([(10, 0), (10, 10), (0, 10)]), True),
    (lambda: Path((0, 0), 1).segment((10, 0)).segment((0, 5), join_limit=2.0), False),
    (lambda: Path((0, 0), 1).segment((10, 0)).segment((10, 10), join_limit=2.0), True),
    (lambda: Path((0, 0), 1).segment((10, 0)).bezier([(5, 1), (0, 2)]), False),
], ids=["sharp", "all but straight back", "right angles", "sharp between sections", "right angle between sections",
        "sharp before a curve"])
def test_mitres_sharper_than_a_right_angle_become_polygons(tmp_path, tech, suffix, build, element):
    """A path element cuts a turn sharper than a right angle half its width
    beyond the vertex, where the path is mitred: such paths are written as
    their outline, so that KLayout reads the path's own outline (merged as
    KLayout merges it: a mitre running far past an all but straight turn
    makes the outline cross itself)."""
    ours = build()
    path = write(tmp_path / f"paths.{suffix}", Component("top", tech).add(LAYERS[0], ours), paths_to_polygons=False)
    layout = kl_layout(path)
    index = layout.find_layer(*LAYERS[0])
    assert [s.is_path() for s in kl_top(layout, "top").shapes(index).each()] == [element]
    region = klayout_db.Region(kl_top(layout, "top").begin_shapes_rec(index))
    outline = klayout_db.Region(klayout_db.Polygon(
        [klayout_db.Point(round(x / layout.dbu), round(y / layout.dbu)) for x, y in ours.to_polygon().vertices]))
    assert (region ^ outline).is_empty()


# --- Polygons: long contours, fracturing and holes


def star(count, radius=100.0):
    return [(radius * (1 + 0.05 * (i % 2)) * math.cos(2 * math.pi * i / count),
             radius * (1 + 0.05 * (i % 2)) * math.sin(2 * math.pi * i / count)) for i in range(count)]


def test_ten_thousand_vertices_one_boundary_or_triangles(tmp_path, tech):
    polygon = Polygon(star(10000))
    top = Component("top", tech).add(LAYERS[0], polygon)
    path = write(tmp_path / "whole.gds", top)
    (boundary,) = elements(path, BOUNDARY)
    assert [len(payload) // 8 for _, payload in field(boundary, XY)] == [8191, 1810]
    (theirs,) = gds_cells(path)["top"].polygons
    assert len(theirs.points) == 10000
    assert theirs.area() == pytest.approx(polygon.area(), rel=1e-9)

    path = write(tmp_path / "fractured.gds", top, fracture_limit=1000)
    pieces = gds_cells(path)["top"].polygons
    assert len(pieces) >= 9998 and all(len(p.points) == 3 for p in pieces)
    assert sum(p.area() for p in pieces) == pytest.approx(polygon.area(), rel=1e-6)
    kl = kl_layout(path)
    area, count, _ = kl_layer_geometry(kl, kl_top(kl, "top"), LAYERS[0])
    assert (count, area) == (len(pieces), pytest.approx(polygon.area(), rel=1e-6))


@pytest.mark.parametrize("limit, boundaries", [(0, 1), (3, 1), (4, 1), (-1, 1), (6, 1), (5, 4)])
def test_fracture_limit(tmp_path, tech, limit, boundaries):
    hexagon = Polygon([(0, 0), (2, 0), (3, 1), (2, 2), (0, 2), (-1, 1)])
    path = write(tmp_path / "hex.gds", Component("top", tech).add(LAYERS[0], hexagon), fracture_limit=limit)
    found = elements(path, BOUNDARY)
    assert len(found) == boundaries
    assert {len(field(b, XY)[0][1]) // 8 for b in found} == ({7} if boundaries == 1 else {4})


def test_holes_become_triangles_with_the_properties(tmp_path, tech):
    ring = Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], [[(3, 3), (7, 3), (7, 7), (3, 7)]])
    ring.add_gds_property(7, "ring")
    top = Component("top", tech).add(LAYERS[0], ring)
    path = write(tmp_path / "ring.gds", top)
    pieces = gds_cells(path)["top"].polygons
    assert len(pieces) >= 8 and all(len(p.points) == 3 for p in pieces)
    assert sum(p.area() for p in pieces) == pytest.approx(84)
    assert all(p.get_gds_property(7).rstrip("\0") == "ring" for p in pieces)
    kl = kl_layout(path)
    region = klayout_db.Region(kl_top(kl, "top").begin_shapes_rec(kl.find_layer(*LAYERS[0])))
    assert region.merged().area() * kl.dbu ** 2 == pytest.approx(84)
    assert region.merged().holes().area() * kl.dbu ** 2 == pytest.approx(16)


# --- Properties and layer numbers


def test_properties_on_every_element_kind(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    rectangle = Rectangle((0, 0), (2, 2))
    rectangle.add_gds_property(1, "box")
    rectangle.add_gds_property(2, "odd")
    path_structure = make_path((0, 0))
    path_structure.add_gds_property(3, "path")
    label = Label("t", (0, 0))
    label.add_gds_property(4, "text")
    single = Reference(leaf, (5, 5))
    single.add_gds_property(5, "single")
    array = Reference(leaf, (5, 5), columns=2, rows=2, spacing=(3, 3))
    array.add_gds_property(6, "array")
    top = Component("top", tech).add(LAYERS[1], rectangle, path_structure, label, single, array)
    path = write(tmp_path / "props.gds", top, paths_to_polygons=False)

    cell = gds_cells(path)["top"]
    box = next(p for p in cell.polygons if len(p.points) == 4)
    def value(item, attribute):
        return (item.get_gds_property(attribute) or "").rstrip("\0")

    assert (value(box, 1), value(box, 2)) == ("box", "odd")
    assert value(cell.paths[0], 3) == "path"
    assert value(cell.labels[0], 4) == "text"
    assert sorted(value(r, 5) or value(r, 6) for r in cell.references) == ["array", "single"]
    # Odd-length values gain one zero byte.
    (boundary,) = [e for e in elements(path, BOUNDARY) if field(e, PROPATTR)]
    values = [payload for _, payload in field(boundary, PROPVALUE)]
    assert values == [b"box\0", b"odd\0"]
    kl = kl_layout(path)
    shapes = list(kl_top(kl, "top").shapes(kl.find_layer(*LAYERS[1])).each())
    assert {s.property(1) for s in shapes if s.is_box() or s.is_polygon()} >= {"box"}


@pytest.mark.parametrize("value, stored", [(b"ab\0", b"ab"), (b"abc", b"abc\0"), (b"", b""), (b"ab", b"ab"),
                                           (b"\xff\0\x01", b"\xff\0\x01\0")])
def test_property_value_padding(tmp_path, tech, value, stored):
    rectangle = Rectangle((0, 0), (2, 2))
    # Malformed entries are skipped.
    rectangle.properties["S_GDS_PROPERTY"] = [[9, value], [9], ["9", b"x"], 5]
    path = write(tmp_path / "pad.gds", Component("top", tech).add(LAYERS[0], rectangle))
    (boundary,) = elements(path, BOUNDARY)
    assert field(boundary, PROPVALUE)[0][1] == stored


def test_large_layer_numbers_keep_all_bits(tmp_path, tech):
    top = Component("top", tech).add((70000, 65535), Rectangle((0, 0), (1, 1)), (65535, 0), Label("x"))
    path = write(tmp_path / "layers.gds", top)
    (boundary,) = elements(path, BOUNDARY)
    assert field(boundary, LAYER) == [(3, struct.pack(">i", 70000))]
    assert field(boundary, DATATYPE) == [(2, struct.pack(">H", 65535))]
    (text,) = elements(path, TEXT)
    assert field(text, LAYER) == [(2, struct.pack(">H", 65535))]


# --- Names, copies and the pre-export function


def test_clashing_names_are_renamed_in_the_file_only(tmp_path, tech):
    first = Component("wg", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    second = Component("wg", tech).add(LAYERS[0], Rectangle((0, 0), (2, 2)))
    unnamed = Component("", tech).add(LAYERS[0], Rectangle((0, 0), (3, 3)))
    top = Component("TOP", tech).add(Reference(first), Reference(second, (10, 0)), Reference(unnamed, (20, 0)))
    path = tmp_path / "names.gds"
    with pytest.warns(RuntimeWarning, match=exact(
            "The following components have been renamed in the layout because all names must be non-empty and "
            "unique: 'wg_1', 'C_0'.")):
        assert top.write_gds(path) is top
    cells = gds_cells(path)
    assert set(cells) == {"TOP", "wg", "wg_1", "C_0"}
    assert cells["wg_1"].polygons[0].area() == pytest.approx(4)
    assert sorted(r.cell.name for r in cells["TOP"].references) == ["C_0", "wg", "wg_1"]
    assert (first.name, second.name, unnamed.name) == ("wg", "wg", "")
    assert [r.component for r in top.references] == [first, second, unnamed]


def test_pre_export_function_works_on_copies(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    top = Component("top", tech).add(Reference(leaf), Reference(leaf, (5, 0)))
    seen = []

    def mark(component):
        seen.append(component.name)
        assert component is not top and component is not leaf
        component.add(LAYERS[1], Rectangle((0, 0), (0.5, 0.5)))
        component.name = component.name.upper()
        return "ignored"

    path = write(tmp_path / "marked.gds", top, pre_export_function=mark)
    assert seen == ["top", "leaf"]
    cells = gds_cells(path)
    assert set(cells) == {"TOP", "LEAF"}
    assert [r.cell.name for r in cells["TOP"].references] == ["LEAF", "LEAF"]
    assert len(cells["LEAF"].polygons) == 2
    assert (top.name, leaf.name) == ("top", "leaf")
    assert len(leaf.get_structures(LAYERS[1])) == 0 and len(top.get_structures(LAYERS[1])) == 0


def test_pre_export_exception_propagates_and_writes_nothing(tmp_path, tech):
    leaf = Component("leaf", tech)
    top = Component("top", tech).add(Reference(leaf))

    def fail(component):
        if component.name == "leaf":
            raise ValueError("no leaves")

    path = tmp_path / "failed.gds"
    with pytest.raises(ValueError, match="no leaves"):
        top.write_gds(path, pre_export_function=fail)
    with pytest.raises(ValueError, match="no leaves"):
        zx.write_layout(path, top, pre_export_function=fail)
    assert not path.exists()


def test_several_tops_share_cells_and_repeats_are_written_once(tmp_path, tech):
    shared = Component("shared", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    a = Component("a", tech).add(Reference(shared), Reference(shared, (3, 0)))
    b = Component("b", tech).add(Reference(shared))
    path = write(tmp_path / "tops.gds", a, b, a, library_name="chips")
    names = [payload.rstrip(b"\0").decode() for rtype, _, payload in records(path) if rtype == STRNAME]
    assert names == ["a", "shared", "b"]
    assert gdstk.read_gds(str(path)).name == "chips"
    assert [c.name for c in gdstk.read_gds(str(path)).top_level()] == ["a", "b"]


def many_cells_in_any_order(tech):
    """More placed cells than a writer keeps at hand, placed in random order
    and again and again, some also deeper down."""
    rng = random.Random(7)
    leaves = [Component(f"leaf{i}", tech).add(LAYERS[0], Rectangle((0, 0), (1 + i % 7, 1))) for i in range(400)]
    mids = [Component(f"mid{i}", tech).add(*[Reference(rng.choice(leaves), (k, i)) for k in range(40)])
            for i in range(30)]
    return Component("top", tech).add(*[Reference(rng.choice(mids + leaves), (k % 97, k // 97)) for k in range(3000)])


def listing_order(top):
    """Each cell after the one placing it first, its own first placements in
    order before the next placement of the cell above."""
    order, listed = [], set()
    def visit(cell):
        if cell.name in listed:
            return
        listed.add(cell.name)
        order.append(cell.name)
        for reference in cell.references:
            visit(reference.component)
    visit(top)
    return order


@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_many_cells_placed_in_any_order_keep_their_order_and_targets(tmp_path, tech, suffix):
    top = many_cells_in_any_order(tech)
    path = write(tmp_path / f"many.{suffix}", top)
    library = gdstk.read_gds(str(path)) if suffix == "gds" else gdstk.read_oas(str(path))
    assert [cell.name for cell in library.cells] == listing_order(top)
    cells = {cell.name: cell for cell in library.cells}
    for name in ["top", "mid0", "mid29"]:
        ours = [(r.component.name, tuple(numpy.round(r.origin, 6))) for r in
                next(c for c in [top, *(r.component for r in top.references)] if c.name == name).references]
        theirs = [(r.cell.name, tuple(numpy.round(r.origin, 6))) for r in cells[name].references]
        assert theirs == ours


@pytest.mark.parametrize("name, expected", [("a/b:c", "abc.gds"), ("//\u00e9", "component.gds"),
                                            ("my cell", "my cell.gds")])
def test_write_gds_default_file_name(tmp_path, tech, monkeypatch, name, expected):
    monkeypatch.chdir(tmp_path)
    Component(name, tech).add(LAYERS[0], Rectangle((0, 0), (1, 1))).write_gds()
    assert [p.name for p in tmp_path.iterdir()] == [expected]
    # The library is named after the component, bytes unchanged.
    (libname,) = [payload for rtype, _, payload in records(expected) if rtype == LIBNAME]
    assert libname.rstrip(b"\0") == name.encode()


def test_write_gds_options(tmp_path, tech):
    top = Component("top", tech).add(LAYERS[0], make_path((0, 0)), Polygon(star(20)))
    path = tmp_path / "opts.gds"
    assert top.write_gds(str(path).encode(), paths_to_polygons=False, fracture_limit=10) is top
    assert len(elements(path, PATH)) == 1
    assert len(elements(path, BOUNDARY)) >= 18


# --- Refusals


def cyclic(tech):
    a = Component("a", tech)
    b = Component("b", tech)
    a.add(Reference(b))
    # Adding refuses cycles; retargeting a placement does not.
    b.add_reference(Component("spare", tech)).component = a
    return a


@pytest.mark.parametrize("call, error, message", [
    (lambda p, t: zx.write_layout(p, cyclic(t)), RuntimeError, "Dependency cycle found: component 'a' places itself."),
    (lambda p, t: cyclic(t).write_gds(p), RuntimeError, "Dependency cycle found: component 'a' places itself."),
    (lambda p, t: Component("x" * 65531, t).write_gds(p), RuntimeError,
     "GDSII record payload exceeds the 16-bit record length"),
    (lambda p, t: zx.write_layout(p, library_name="L" * 65531), RuntimeError,
     "GDSII record payload exceeds the 16-bit record length"),
    (lambda p, t: Component("c", t).add(Label("x" * 65531)).write_gds(p), RuntimeError,
     "GDSII record payload exceeds the 16-bit record length"),
    (lambda p, t: Component("c", t).add(Label("x", scaling=-1)).write_gds(p), RuntimeError,
     "GDSII magnification must be positive"),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), columns=70000)).write_gds(p), RuntimeError,
     "GDSII array reference exceeds 65535 columns or rows"),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), rotation=90, rows=65536)).write_gds(p),
     RuntimeError, "GDSII array reference exceeds 65535 columns or rows"),
    (lambda p, t: Component("c", t).add(Label("x", (0, 2147484))).write_gds(p), RuntimeError,
     "GDSII coordinate exceeds the 32-bit coordinate range"),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), (-2147484, 0))).write_gds(p), RuntimeError,
     "GDSII coordinate exceeds the 32-bit coordinate range"),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), columns=3, spacing=(1073742, 0))).write_gds(p),
     RuntimeError, "GDSII coordinate exceeds the 32-bit coordinate range"),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), rotation=45, rows=3, spacing=(0, 1073742)))
     .write_gds(p), RuntimeError, "GDSII coordinate exceeds the 32-bit coordinate range"),
    (lambda p, t: zx.write_layout(p, pre_export_function=5), TypeError, "'pre_export_function' must be callable."),
    (lambda p, t: Component("c", t).write_gds(p, pre_export_function=5), TypeError,
     "'pre_export_function' must be callable."),
    (lambda p, t: zx.write_layout(p, library_properties={}), TypeError,
     "'library_properties' must be a Properties instance."),
    (lambda p, t: zx.write_layout(p, Component("c", t), "x"), TypeError,
     "Argument in position 3 is not an instance of 'Component'."),
])
def test_refusals_leave_no_file(tmp_path, tech, call, error, message):
    path = tmp_path / "refused.gds"
    with pytest.raises(error, match=exact(message)):
        call(path, tech)
    assert list(tmp_path.iterdir()) == []


def property_refusal(tech, attribute):
    rectangle = Rectangle((0, 0), (1, 1))
    rectangle.add_gds_property(attribute, "v")
    return Component("c", tech).add(rectangle)


@pytest.mark.parametrize("attribute", [65536, -1])
def test_property_attribute_out_of_range_is_refused(tmp_path, tech, attribute):
    path = tmp_path / "p.gds"
    with pytest.raises(RuntimeError, match=exact("GDSII property attribute exceeds the 16-bit unsigned range")):
        property_refusal(tech, attribute).write_gds(path)
    assert not path.exists()


def test_argument_parsing_errors(tmp_path, tech):
    with pytest.raises(TypeError, match=re.escape("write_layout() missing required argument 'filename' (pos 1)")):
        zx.write_layout()
    with pytest.raises(TypeError, match="write_layout"):
        zx.write_layout(tmp_path / "x.gds", bogus=1)
    for level in (-1, 256):
        with pytest.raises(OverflowError):
            zx.write_layout(tmp_path / "x.gds", compression_level=level)
    with pytest.raises(ValueError):
        zx.write_layout(tmp_path / "x.gds", library_name="a\0b")
    with pytest.raises(TypeError):
        zx.write_layout(None)
    assert list(tmp_path.iterdir()) == []
    # Ignored for GDSII; mixed-case or further extensions are GDSII.
    for name in ("a.Oas", "a.oas.gds", "noext"):
        zx.write_layout(tmp_path / name, Component("c", tech), compression_level=10)
        assert records(tmp_path / name)[0][0] == HEADER


def test_coordinates_at_the_edge_of_the_file_range(tmp_path, tech):
    # The largest grid steps a file holds, from placements, labels and arrays.
    leaf = Component("l", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    edge = Component("edge", tech).add(
        Label("x", (2147483.647, -2147483.648)), Reference(leaf, (-2147483.648, 2147483.647)),
        Reference(leaf, (0, 0), columns=2, rows=3, spacing=(1073741.8235, 715827.882)),
        Reference(leaf, (0, 0), 45, columns=3, spacing=(1073741.8235, 0)))
    path = write(tmp_path / "edge.gds", edge)
    (text,) = elements(path, TEXT)
    assert int32(field(text, XY)[0][1]) == (2147483647, -2147483648)
    (aref,) = elements(path, AREF)
    assert int32(field(aref, XY)[0][1]) == (0, 0, 2147483647, 0, 0, 2147483646)
    srefs = [int32(field(sref, XY)[0][1]) for sref in elements(path, SREF)]
    assert srefs == [(-2147483648, 2147483647), (0, 0), (1073741824, 0), (2147483647, 0)]
    # Geometry is converted as it is written: its range error comes then.
    far = Component("far", tech).add(LAYERS[0], Rectangle((0, 0), (3e6, 1)))
    with pytest.raises(RuntimeError, match=exact("GDSII coordinate exceeds the 32-bit coordinate range")):
        far.write_gds(tmp_path / "far.gds")


LARGE_ARRAY = """
    import sys
    import numpy
    sys.path.insert(0, {tests!r})
    import gdstk
    import klayout.db
    import zelphane.extension as zx
    from helpers import assert_lattice_instances, reference_positions

    columns, rows, spacing = {columns}, {rows}, {spacing!r}
    leaf = zx.Component("leaf").add((1, 0), zx.Rectangle((0, 0), (0.01, 0.01)))
    top = zx.Component("top").add(zx.Reference(leaf, (0.00123, -0.00456), {rotation}, columns=columns, rows=rows,
                                               spacing=spacing))
    zx.write_layout({path!r}, top)
    lattice = ([123, -456], [round(v * 1e5) for v in spacing], (columns, rows), 100)
    ours = zx.load_layout({path!r})["top"].references
    assert_lattice_instances([reference_positions(r) for r in ours], *lattice)
    layout = klayout.db.Layout()
    layout.read({path!r})
    blocks = []
    for instance in layout.cell("top").each_inst():
        array = instance.dcell_inst
        i, j = numpy.meshgrid(numpy.arange(array.na), numpy.arange(array.nb), indexing="ij")
        x = array.trans.disp.x + i.ravel() * array.a.x + j.ravel() * array.b.x
        y = array.trans.disp.y + i.ravel() * array.a.y + j.ravel() * array.b.y
        blocks.append(numpy.rint(numpy.stack([x, y], axis=1) * 1e5))
    assert_lattice_instances(blocks, *lattice)
    print(len(ours), layout.cell("top").child_instances())
"""


@pytest.mark.parametrize("columns, rows, spacing, rotation, arrays", [
    # Neither far corner is a whole number of file units from the origin:
    # the reader cannot space the instances evenly and would place each on
    # its own, more of them than it holds.
    (4097, 4097, (0.06251, 0.0333), 0, 1000),
    (4097, 4097, (0.06251, 0.0333), 90, 1000),
    # Even along y: split along x only.
    (4097, 4097, (0.06251, 0.5), 0, 100),
    # Even along both axes: one array as before.
    (4097, 4097, (0.25, 0.5), 0, 1),
])
def test_large_arrays_read_back_with_every_instance(tmp_path, columns, rows, spacing, rotation, arrays):
    path = str(tmp_path / "large.gds")
    script = LARGE_ARRAY.format(tests=str(pathlib.Path(__file__).parent), columns=columns, rows=rows,
                                spacing=spacing, rotation=rotation, path=path)
    references, instances = map(int, run_isolated(script).split())
    assert references == instances == arrays
    assert len(elements(path, AREF)) == arrays


def test_unwritable_path_is_reported(tmp_path, tech):
    with pytest.raises(RuntimeError, match="layout file .*missing.*No such file or directory"):
        Component("c", tech).write_gds(tmp_path / "missing" / "x.gds")


# Ctrl-C ends the export of a large layout (90,000 curved paths, seconds of
# outlining and writing) at the next element, and the file written before
# stays as it was, with nothing beside it.
@pytest.mark.parametrize("write", ["zx.write_layout(target, top)", "top.write_gds(target)"])
def test_ctrl_c_ends_a_large_export_and_keeps_the_old_file(tmp_path, write):
    target = tmp_path / "large.gds"
    out, err, code = interrupt_child(f"""
import os
import warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
path = zx.Path((0, 0), 0.5).segment((3, 0)).arc(-90, 0, 10).arc(0, 90, 10).bezier([(5, 5), (10, 0)], relative=True)
top = zx.Component("top").add((1, 0), *[path.copy().translate((x * 60.0, y * 60.0))
                                        for x in range(300) for y in range(300)])
target = {str(target)!r}
zx.write_layout(target, zx.Component("old").add((1, 0), zx.Rectangle((0, 0), (1, 1))))
before = open(target, "rb").read()
print("writing", flush=True)
try:
    {write}
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print(open(target, "rb").read() == before, os.listdir({str(tmp_path)!r}))
""", delay=0.5, timeout=15)
    assert (out, code) == ("interrupted\nTrue ['large.gds']\n", 0), err
