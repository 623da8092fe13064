"""Loading GDSII files: files written by gdstk and by KLayout load as KLayout
itself reads them (flattened per layer), with cells, references, labels,
paths, properties and units; duplicate names, filters, the post-load
function and the argument checks; a round trip through write_layout; and
bad files, which always end in a positioned error, never in a crash."""

import gzip
import json
import math
import os
import random
import re
import struct
import threading
import warnings
from fractions import Fraction

import numpy
import pytest

import zelphane.extension as zx
from helpers import assert_layout_read_interrupted, run_limited, store_round_trip

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

needs_peers = pytest.mark.skipif(gdstk is None or kdb is None, reason="gdstk and KLayout's module are needed")
needs_writer = pytest.mark.skipif(not hasattr(zx, "write_layout"), reason="write_layout is not built")

GRID_NOTE = ("current config.grid does not exactly support the GDSII database unit; "
             "polygon vertices are snapped to config.grid")

# --- Raw GDSII records, for files no peer writes

(HEADER, BGNLIB, LIBNAME, UNITS, ENDLIB, BGNSTR, STRNAME, ENDSTR, BOUNDARY, PATH, SREF, AREF, TEXT, LAYER,
 DATATYPE, WIDTH, XY, ENDEL, SNAME, COLROW) = range(20)
TEXTTYPE, PRESENTATION, STRING, STRANS, MAG, ANGLE = 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C
PATHTYPE, PROPATTR, PROPVALUE, BOX, BOXTYPE, BGNEXTN, ENDEXTN = 0x21, 0x2B, 0x2C, 0x2D, 0x2E, 0x30, 0x31


def record(code, data_type=0, payload=b""):
    return struct.pack(">HBB", len(payload) + 4, code, data_type) + payload


def int16(*values):
    return struct.pack(f">{len(values)}h", *values)


def int32(*values):
    return struct.pack(f">{len(values)}i", *values)


def text(value):
    data = value.encode() if isinstance(value, str) else value
    return data + b"\0" * (len(data) % 2)


def real(value):
    """The 8-byte excess-64 real nearest to `value`."""
    if value == 0:
        return bytes(8)
    fraction = abs(Fraction(value))
    exponent = 64
    while fraction >= 1:
        fraction /= 16
        exponent += 1
    while fraction < Fraction(1, 16):
        fraction *= 16
        exponent -= 1
    mantissa = round(fraction * 2**56)
    if mantissa == 2**56:
        mantissa, exponent = 2**52, exponent + 1
    return bytes([(0x80 if value < 0 else 0) | exponent]) + mantissa.to_bytes(7, "big")


def units(meters=1e-9, user=1e-3):
    return record(UNITS, 5, real(user) + real(meters))


def library(*cells, unit=None):
    return b"".join([record(HEADER, 2, int16(600)), record(BGNLIB, 2, int16(*[0] * 12)),
                     record(LIBNAME, 6, text("LIB")), unit or units(), *cells, record(ENDLIB)])


def cell(name, *elements):
    return b"".join([record(BGNSTR, 2, int16(*[0] * 12)), record(STRNAME, 6, text(name)), *elements,
                     record(ENDSTR)])


def xy(points):
    return record(XY, 3, int32(*[c for p in points for c in p]))


def element(kind, *records):
    return b"".join([record(kind), *records, record(ENDEL)])


def boundary(layer, points, datatype=0, *extra):
    return element(BOUNDARY, record(LAYER, 2, int16(layer)), record(DATATYPE, 2, int16(datatype)),
                   xy(list(points) + [points[0]]), *extra)


def sref(name, origin, *transform):
    return element(SREF, record(SNAME, 6, text(name)), *transform, xy([origin]))


def aref(name, columns, rows, points, *transform):
    return element(AREF, record(SNAME, 6, text(name)), *transform, record(COLROW, 2, int16(columns, rows)),
                   xy(points))


def label(layer, string, origin, *extra):
    return element(TEXT, record(LAYER, 2, int16(layer)), record(TEXTTYPE, 2, int16(0)), *extra, xy([origin]),
                   record(STRING, 6, text(string)))


def prop(attribute, value):
    return record(PROPATTR, 2, int16(attribute)) + record(PROPVALUE, 6, text(value))


def transform(reflect=False, magnification=None, rotation=None):
    records = [record(STRANS, 1, struct.pack(">H", 0x8000 if reflect else 0))]
    if magnification is not None:
        records.append(record(MAG, 5, real(magnification)))
    if rotation is not None:
        records.append(record(ANGLE, 5, real(rotation)))
    return b"".join(records)


SQUARE = [(0, 0), (1000, 0), (1000, 1000), (0, 1000)]
TRIANGLE = [(0, 0), (3000, 0), (0, 2000)]
TRIANGLE_UM = [(0, 0), (3, 0), (0, 2)]


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a fresh file and returns its path."""
    count = iter(range(1000))

    def write(data, name=None):
        path = tmp_path / (name or f"file{next(count)}.gds")
        path.write_bytes(data)
        return path

    return write


def load(path, **kwargs):
    return zx.load_layout(path, **kwargs)


@pytest.fixture(scope="module")
def basic():
    return zx.basic_technology()


@pytest.fixture(autouse=True)
def default_technology(basic):
    """Loads without a technology take the configured default: one is set,
    so that no test sees the notice about building one."""
    zx.config.default_technology = basic
    yield
    zx.config.default_technology = None


def bounds(structure):
    """Corners of the bounding box, compared within float rounding."""
    return pytest.approx(numpy.array(structure.bounds()))


# --- What KLayout reads, and what we load, flattened per layer


def klayout_flat(path):
    """{cell name: {(layer, datatype): [(hull, holes)]}} in micrometres,
    each outline a sorted tuple of rounded vertices, as KLayout flattens it."""
    layout = kdb.Layout()
    layout.read(str(path))
    dbu = layout.dbu
    result = {}
    for kl_cell in layout.each_cell():
        per_layer = {}
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            shapes = []
            it = kl_cell.begin_shapes_rec(index)
            while not it.at_end():
                shape = it.shape()
                if shape.is_box() or shape.is_polygon() or shape.is_path() or shape.is_simple_polygon():
                    polygon = shape.polygon.transformed(it.trans())
                    hull = [(p.x * dbu, p.y * dbu) for p in polygon.each_point_hull()]
                    holes = [[(p.x * dbu, p.y * dbu) for p in polygon.each_point_hole(h)]
                             for h in range(polygon.holes())]
                    shapes.append((hull, holes))
                it.next()
            if shapes:
                per_layer[(info.layer, info.datatype)] = shapes
        result[kl_cell.name] = per_layer
    return result


def our_flat(component):
    """The same form as klayout_flat for one of our components."""
    per_layer = {}
    for layer, structures in component.get_structures().items():
        shapes = []
        for structure in structures:
            polygon = structure.to_polygon()
            shapes.append(([tuple(v) for v in polygon.vertices], [[tuple(v) for v in h] for h in polygon.holes]))
        if shapes:
            per_layer[layer] = shapes
    return per_layer


def corners(contour):
    """The vertices of a contour on the nanometre grid that are corners:
    repeated and collinear ones (our path outlines keep the cap points on
    straight sides) are dropped, as KLayout drops them."""
    points = [(round(x * 1000), round(y * 1000)) for x, y in contour]
    changed = True
    while changed and len(points) > 2:
        changed = False
        for i in range(len(points)):
            (ax, ay), (bx, by), (cx, cy) = points[i - 1], points[i], points[(i + 1) % len(points)]
            if (bx - ax) * (cy - ay) == (by - ay) * (cx - ax):
                del points[i]
                changed = True
                break
    return tuple(sorted(points))


def outline_key(hull, holes):
    """Corner set of an outline, start and orientation free."""
    return corners(hull), tuple(sorted(corners(hole) for hole in holes))


def area(hull, holes=()):
    def shoelace(points):
        points = numpy.array(points)
        return 0.5 * abs(numpy.dot(points[:, 0], numpy.roll(points[:, 1], -1)) -
                         numpy.dot(points[:, 1], numpy.roll(points[:, 0], -1)))
    return shoelace(hull) - sum(shoelace(h) for h in holes)


def assert_same_vertex_sets(ours, theirs):
    assert sorted(ours) == sorted(theirs)
    for layer in ours:
        assert sorted(outline_key(*s) for s in ours[layer]) == sorted(outline_key(*s) for s in theirs[layer]), layer


def assert_close_outlines(ours, theirs, tolerance):
    """Pairs each of our outlines with the unmatched peer outline nearest in
    area and box; both must agree within `tolerance` micrometres along the
    outline."""
    assert sorted(ours) == sorted(theirs)
    for layer in ours:
        def rows(shapes):
            return numpy.array([(area(hull, holes), *numpy.min(hull, axis=0), *numpy.max(hull, axis=0))
                                for hull, holes in shapes])
        mine, peer = rows(ours[layer]), rows(theirs[layer])
        assert len(mine) == len(peer), layer
        free = numpy.ones(len(peer), bool)
        for row in mine:
            perimeter = 2 * (row[3] - row[1] + row[4] - row[2])
            error = numpy.max(numpy.abs(peer - row) / (tolerance * perimeter, *[tolerance] * 4), axis=1)
            error[~free] = numpy.inf
            best = int(numpy.argmin(error))
            # A difference of exactly the tolerance passes, however its
            # coordinates round to floats.
            assert error[best] <= 1 + 1e-9, (layer, row, peer[best])
            free[best] = False


def assert_loads_as_klayout_reads(path, tolerance=None):
    """Every cell flattened per layer: the same corner sets as KLayout's
    without a tolerance, else outlines within it (micrometres)."""
    cells = load(path)
    expected = klayout_flat(path)
    assert sorted(cells) == sorted(expected)
    for name, component in cells.items():
        if tolerance is None:
            assert_same_vertex_sets(our_flat(component), expected[name])
        else:
            assert_close_outlines(our_flat(component), expected[name], tolerance)
    return cells


def klayout_regions(path):
    """The layout of a file as KLayout reads it (which the regions need) and
    {(cell name, (layer, datatype)): Region} of every cell flattened."""
    layout = kdb.Layout()
    layout.read(str(path))
    regions = {}
    for kl_cell in layout.each_cell():
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            region = kdb.Region(kl_cell.begin_shapes_rec(index))
            if not region.is_empty():
                regions[(kl_cell.name, (info.layer, info.datatype))] = region
    return layout, regions


def klayout_texts(layout):
    """(cell name, layer, datatype, string, x, y) of every text of every cell
    flattened, in database units."""
    texts = []
    for kl_cell in layout.each_cell():
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            it = kl_cell.begin_shapes_rec(index)
            while not it.at_end():
                if it.shape().is_text():
                    text = it.shape().text.transformed(it.trans())
                    texts.append((kl_cell.name, info.layer, info.datatype, text.string, text.x, text.y))
                it.next()
    return sorted(texts)


def assert_same_cover(original, written, skip=()):
    """KLayout reads every cell of the original again from the written file
    (which may hold more, made by compaction), each covering the same ground
    on every layer (flattened and merged, so that outlines covering nothing
    count for nothing; XOR empty) but the (cell name, layer) pairs in
    `skip`, with the same texts in the same places."""
    original_layout, theirs = klayout_regions(original)
    written_layout, ours = klayout_regions(written)
    assert written_layout.dbu == pytest.approx(original_layout.dbu)
    names = {c.name for c in original_layout.each_cell()}
    assert names <= {c.name for c in written_layout.each_cell()}
    for key in sorted(theirs.keys() | ours.keys()):
        if key in skip or key[0] not in names:
            continue
        difference = theirs.get(key, kdb.Region()).merged() ^ ours.get(key, kdb.Region()).merged()
        assert difference.is_empty(), (key, difference.area())
    assert [t for t in klayout_texts(written_layout) if t[0] in names] == klayout_texts(original_layout)


# --- Random hierarchies written by the peers

LAYERS = [(1, 0), (2, 0), (3, 5)]


def star(rng):
    """A star-shaped polygon (never self-intersecting) on the nanometre grid."""
    cx, cy = rng.uniform(-20, 20), rng.uniform(-20, 20)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(rng.randint(3, 7)))
    return [(round(cx + r * math.cos(t), 3), round(cy + r * math.sin(t), 3))
            for t, r in ((t, rng.uniform(1, 6)) for t in angles)]


def hierarchy_plan(seed, quarter_turns):
    """Cells with polygons, boxes and paths on random layers, placed by
    references with random turns, reflections, magnifications and arrays;
    a plan both peers turn into a file."""
    rng = random.Random(seed)
    plan = []
    for level in range(3):
        for index in range(2 if level < 2 else 1):
            shapes = []
            for _ in range(rng.randint(2, 4)):
                layer, kind = rng.choice(LAYERS), rng.choice(["polygon", "box", "path"])
                if kind == "polygon":
                    shapes.append((kind, layer, star(rng)))
                elif kind == "box":
                    x, y = round(rng.uniform(-20, 20), 3), round(rng.uniform(-20, 20), 3)
                    shapes.append((kind, layer, (x, y, x + round(rng.uniform(0.5, 5), 3),
                                                 y + round(rng.uniform(0.5, 5), 3))))
                else:
                    x, y = round(rng.uniform(-20, 20), 3), round(rng.uniform(-20, 20), 3)
                    spine = [(x, y), (x + round(rng.uniform(2, 9), 3), y)]
                    spine.append((spine[-1][0], y + round(rng.uniform(2, 9), 3)))
                    shapes.append((kind, layer, (spine, 2 * round(rng.uniform(0.1, 1), 3))))
            placements = []
            for child in range(len(plan)):
                if plan[child][1] >= level or rng.random() < 0.3:
                    continue
                origin = (round(rng.uniform(-50, 50), 3), round(rng.uniform(-50, 50), 3))
                rotation = 90 * rng.randint(0, 3) if quarter_turns else round(rng.uniform(-180, 180), 2)
                magnification = rng.choice([1, 2, 3]) if quarter_turns else rng.choice([1, 0.5, 1.75])
                columns, rows = rng.choice([(1, 1), (3, 1), (2, 4)])
                spacing = (round(rng.uniform(5, 30), 3), round(rng.uniform(5, 30), 3))
                placements.append((child, origin, rotation, magnification, rng.random() < 0.5, columns, rows,
                                   spacing))
            plan.append((f"c{level}_{index}", level, shapes, placements))
    return plan


def write_with_gdstk(plan, path):
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    cells = []
    for name, level, shapes, placements in plan:
        target = library.new_cell(name)
        for kind, layer, data in shapes:
            if kind == "polygon":
                target.add(gdstk.Polygon(data, *layer))
            elif kind == "box":
                target.add(gdstk.rectangle(data[:2], data[2:], *layer))
            elif kind == "label":
                target.add(gdstk.Label(data[0], data[1], layer=layer[0], texttype=layer[1]))
            else:
                spine, width = data
                target.add(gdstk.FlexPath(spine, width, ends="extended", simple_path=True, layer=layer[0],
                                          datatype=layer[1]))
        for child, origin, rotation, magnification, reflection, columns, rows, spacing in placements:
            target.add(gdstk.Reference(cells[child], origin, math.radians(rotation), magnification, reflection,
                                       columns, rows, spacing if columns * rows > 1 else None))
        cells.append(target)
    library.write_gds(str(path))


def write_with_klayout(plan, path):
    layout = kdb.Layout()
    layout.dbu = 0.001
    cells = []
    for name, level, shapes, placements in plan:
        target = layout.create_cell(name)
        for kind, layer, data in shapes:
            shapes_of_layer = target.shapes(layout.layer(*layer))
            if kind == "polygon":
                shapes_of_layer.insert(kdb.DPolygon([kdb.DPoint(*p) for p in data]))
            elif kind == "box":
                shapes_of_layer.insert(kdb.DBox(*data))
            elif kind == "label":
                shapes_of_layer.insert(kdb.DText(data[0], *data[1]))
            else:
                spine, width = data
                shapes_of_layer.insert(kdb.DPath([kdb.DPoint(*p) for p in spine], width, width / 2, width / 2))
        for child, origin, rotation, magnification, reflection, columns, rows, spacing in placements:
            trans = kdb.DCplxTrans(magnification, rotation, reflection, *origin)
            a, b = kdb.DVector(spacing[0], 0), kdb.DVector(0, spacing[1])
            target.insert(kdb.DCellInstArray(cells[child].cell_index(), trans, a, b, columns, rows))
        cells.append(target)
    layout.write(str(path))


@needs_peers
@pytest.mark.parametrize("writer", [write_with_gdstk, write_with_klayout], ids=["gdstk", "klayout"])
@pytest.mark.parametrize("seed", range(3))
def test_quarter_turn_hierarchies_load_vertex_for_vertex(writer, seed, tmp_path):
    path = tmp_path / "peer.gds"
    writer(hierarchy_plan(seed, quarter_turns=True), path)
    assert_loads_as_klayout_reads(path)


@needs_peers
@pytest.mark.parametrize("writer", [write_with_gdstk, write_with_klayout], ids=["gdstk", "klayout"])
@pytest.mark.parametrize("seed", range(3))
def test_any_angle_hierarchies_load_within_rounding(writer, seed, tmp_path):
    """Arbitrary angles and fractional magnifications round each placed
    vertex to the grid, ours and KLayout's each their own way."""
    path = tmp_path / "peer.gds"
    writer(hierarchy_plan(seed, quarter_turns=False), path)
    assert_loads_as_klayout_reads(path, 2e-3)


@needs_peers
def test_peer_cells_references_and_arrays(tmp_path):
    """Cells come back by name with their own contents; each placement is a
    reference to the loaded component it names, an axis-aligned array one
    reference with its columns, rows and spacing in the parent's frame."""
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    leaf = library.new_cell("LEAF")
    leaf.add(gdstk.Polygon(TRIANGLE_UM, 1, 0))
    top = library.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (5, 6), math.pi / 2, 2, True))
    top.add(gdstk.Reference(leaf, (-10, 0), 0, 1, False, columns=4, rows=3, spacing=(7.5, 2.25)))
    top.add(gdstk.Reference(leaf, (0, -30), math.pi / 4, 1, False, columns=2, rows=3, spacing=(10, 10)))
    path = tmp_path / "refs.gds"
    library.write_gds(str(path))
    cells = assert_loads_as_klayout_reads(path, 2e-3)

    assert sorted(cells) == ["LEAF", "TOP"]
    assert cells["TOP"].name == "TOP" and cells["LEAF"].name == "LEAF"
    assert list(cells["LEAF"].structures) == [(1, 0)]
    single, array, *turned = cells["TOP"].references
    assert all(r.component is cells["LEAF"] for r in cells["TOP"].references)
    assert tuple(single.origin) == pytest.approx((5, 6))
    assert (single.rotation, single.scaling, single.x_reflection) == (90, 2, True)
    assert (single.columns, single.rows) == (1, 1)
    assert tuple(array.origin) == pytest.approx((-10, 0)) and (array.columns, array.rows) == (4, 3)
    assert tuple(array.spacing) == pytest.approx((7.5, 2.25))
    # An array turned by 45 degrees is no grid along the axes: one reference
    # per instance.
    assert len(turned) == 6 and all((r.columns, r.rows, r.rotation) == (1, 1, 45) for r in turned)


@needs_peers
@pytest.mark.parametrize("ends, tolerance", [("flush", None), ("extended", None), ((0.5, 1.25), None),
                                             ("round", 1e-2)])
def test_paths_load_as_paths_with_their_ends(ends, tolerance, tmp_path):
    """Round ends are polygons of each reader's own making: those agree to
    1e-2 um on a 2 um wide path."""
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    target = library.new_cell("P")
    target.add(gdstk.FlexPath([(0, 0), (10, 0), (10, 8), (25, 8)], 2, ends=ends, simple_path=True, layer=4))
    path = tmp_path / "paths.gds"
    library.write_gds(str(path))
    cells = assert_loads_as_klayout_reads(path, tolerance)
    (loaded,) = cells["P"].structures[(4, 0)]
    assert isinstance(loaded, zx.Path)
    assert loaded.spine() == pytest.approx(numpy.array([[0, 0], [10, 0], [10, 8], [25, 8]]))


@pytest.mark.skipif(gdstk is None, reason="gdstk is needed")
@pytest.mark.parametrize("suffix", ["gds", "oas"])
@pytest.mark.parametrize(
    "change",
    [
        lambda p: p.scale(2),
        lambda p: p.scale(0.75, center=(1, 1)),
        lambda p: p.transform(translation=(1, 2), rotation=30, scaling=1.5, x_reflection=True),
        lambda p: p.mirror((0, 1), (3, 0)).scale(1.5).scale(2),
    ],
)
def test_a_changed_loaded_path_leaves_the_others_alone(suffix, change, tmp_path):
    """Paths of one width on one layer: changing one gives what changing its
    copy gives, and every other path keeps its outline."""
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    cell = library.new_cell("P")
    for k in range(4):
        cell.add(gdstk.FlexPath([(0, 3 * k), (8, 3 * k), (8, 3 * k + 2)], 1, simple_path=True, layer=1))
    path = tmp_path / f"paths.{suffix}"
    (library.write_gds if suffix == "gds" else library.write_oas)(str(path))
    # Outlines from a load of their own: a path keeps the outline it drew.
    untouched = load(path)["P"].structures[(1, 0)]
    paths = load(path)["P"].structures[(1, 0)]
    assert len(paths) == 4 and all(isinstance(p, zx.Path) for p in paths)
    expected = change(untouched[1].copy()).to_polygon().vertices
    change(paths[1])
    assert numpy.array_equal(paths[1].to_polygon().vertices, expected)
    for k in (0, 2, 3):
        assert repr(paths[k]) == repr(untouched[k])
        assert numpy.array_equal(paths[k].to_polygon().vertices, untouched[k].to_polygon().vertices)


# Spines that close on themselves or turn straight back, in micrometres.
RETURNING_SPINES = [
    [(0, 0), (10, 0), (10, 10), (0, 10), (0, 0)],
    [(5, 0), (10, 0), (10, 10), (0, 10), (0, 0), (5, 0)],
    [(0, 0), (0, 8), (6, 8), (6, 0), (0, 0), (0, 8)],
    [(0, 0), (10, 0), (0, 0)],
    [(0, 0), (10, 0), (4, 0)],
    [(0, 0), (10, 0), (10, 5), (10, 0), (20, 0)],
]


# Ends of the paths of each spine, one datatype each: flush, extended by half
# the width, and explicit extensions (begin, end), in micrometres.
PATH_ENDS = [(0, 0), (0.5, 0.5), (0.3, 1.2)]


def write_paths(writer, spines, path):
    """A cell "P" holding a path 1 um wide for every spine (layer 1, 2, ...)
    and end (datatype 0, 1, ...), written by `writer` in the format of the
    file name."""
    if writer == "klayout":
        layout = kdb.Layout()
        layout.dbu = 0.001
        top = layout.create_cell("P")
        for index, spine in enumerate(spines):
            for datatype, (begin, end) in enumerate(PATH_ENDS):
                top.shapes(layout.layer(index + 1, datatype)).insert(
                    kdb.DPath([kdb.DPoint(*p) for p in spine], 1, begin, end))
        layout.write(str(path))
    else:
        library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
        top = library.new_cell("P")
        for index, spine in enumerate(spines):
            for datatype, ends in enumerate(PATH_ENDS):
                ends = {(0, 0): "flush", (0.5, 0.5): "extended"}.get(ends, ends)
                top.add(gdstk.FlexPath(spine, 1, ends=ends, simple_path=True, layer=index + 1, datatype=datatype))
        if path.suffix == ".gds":
            library.write_gds(str(path))
        else:
            library.write_oas(str(path))


def assert_paths_read_and_write_as_klayout_reads(original, spines):
    """The paths of `write_paths` read with the outline KLayout reads (the same
    corners) and its area, the spine kept point for point, and written back
    (either format) to what KLayout read in the first place."""
    directory = original.parent
    original_layout, regions = klayout_regions(original)
    assert_loads_as_klayout_reads(original)
    loaded = load(original)["P"]
    assert sorted(loaded.structures) == sorted(layer for _, layer in regions)
    for (_, (layer, datatype)), region in regions.items():
        (path,) = loaded.structures[(layer, datatype)]
        assert isinstance(path, zx.Path)
        assert path.spine() == pytest.approx(numpy.array(spines[layer - 1]))
        ours = sum(p.area() for p in zx.boolean([path], [], "+"))
        assert ours == pytest.approx(region.area() * 1e-6, abs=1e-6), (layer, datatype)
    # Kept as paths, they are the elements they were.
    for written, paths_to_polygons in [("back.gds", True), ("back.oas", True), ("paths.gds", False),
                                       ("paths.oas", False)]:
        zx.write_layout(directory / written, loaded, paths_to_polygons=paths_to_polygons)
        assert_same_cover(original, directory / written)
        layout = kdb.Layout()
        layout.read(str(directory / written))
        kinds = {s.is_path() for index in layout.layer_indexes() for s in layout.top_cell().shapes(index).each()}
        assert kinds == {not paths_to_polygons}


# Spines that close on themselves or turn straight back, in micrometres.
RETURNING_SPINES = [
    [(0, 0), (10, 0), (10, 10), (0, 10), (0, 0)],
    [(5, 0), (10, 0), (10, 10), (0, 10), (0, 0), (5, 0)],
    [(0, 0), (0, 8), (6, 8), (6, 0), (0, 0), (0, 8)],
    [(0, 0), (10, 0), (0, 0)],
    [(0, 0), (10, 0), (4, 0)],
    [(0, 0), (10, 0), (10, 5), (10, 0), (20, 0)],
]


@needs_peers
@needs_writer
@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_paths_that_close_or_turn_back_keep_their_ends(suffix, tmp_path):
    original = tmp_path / f"returning.{suffix}"
    write_paths("klayout", RETURNING_SPINES, original)
    assert_paths_read_and_write_as_klayout_reads(original, RETURNING_SPINES)


def turned(angle, first=10, second=10):
    """A spine along x that turns by `angle` degrees, on the nanometre grid."""
    t = math.radians(angle)
    return [(0, 0), (first, 0), (round(first + second * math.cos(t), 3), round(second * math.sin(t), 3))]


# Spines with corners sharper than a right angle, in micrometres: an element
# draws them cut half the width beyond the vertex, and on the inner side
# through the vertex where the inner edges meet beyond the pieces.
SHARP_SPINES = [
    turned(100),
    turned(135, 10, 0.5),   # the inner edges meet beyond the short piece, but within half the width
    turned(170),            # an acute corner of 10 degrees
    turned(170, 10, 3),     # the inner edges meet beyond the short piece: through the vertex
    turned(179),            # 1 degree
    [(0, 0), (10, 0), (4, 0.001)],  # all but straight back
    [(0, 0), (10, 0), (0, 1), (10, 2)],
    [(0, 0), (10, 0), (0, 3), (0, 0)],  # closes on itself through two sharp corners
]


@needs_peers
@needs_writer
@pytest.mark.parametrize("writer", ["klayout", "gdstk"])
@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_sharp_corners_read_and_write_as_klayout_reads_them(writer, suffix, tmp_path):
    original = tmp_path / f"sharp.{suffix}"
    write_paths(writer, SHARP_SPINES, original)
    assert_paths_read_and_write_as_klayout_reads(original, SHARP_SPINES)


@needs_peers
@pytest.mark.parametrize("form", ["store", "design file"])
def test_loaded_paths_keep_their_outline_when_stored(form, tmp_path):
    """The store and design files keep the closing piece of a spine that
    closes on itself and the corners a path element draws."""
    original = tmp_path / "paths.gds"
    spines = RETURNING_SPINES + SHARP_SPINES
    write_paths("klayout", spines, original)
    paths = [p for structures in load(original)["P"].structures.values() for p in structures]
    if form == "store":
        stored = store_round_trip(*paths)
    else:
        zx.write_qlf(tmp_path / "paths.qlf", *paths)
        stored = zx.load_full_qlf(tmp_path / "paths.qlf")
    assert len(stored) == len(paths)
    for path, back in zip(paths, stored):
        assert back == path
        assert back.spine() == pytest.approx(path.spine())
        assert numpy.array_equal(back.to_polygon().vertices, path.to_polygon().vertices)


@needs_peers
def test_zero_angle_as_klayout_writes_it(tmp_path):
    layout = kdb.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 1000, 1000))
    layout.create_cell("TOP").insert(kdb.CellInstArray(leaf.cell_index(), kdb.CplxTrans(2, 0, False, 0, 0)))
    path = tmp_path / "magnified.gds"
    layout.write(str(path))
    assert load(path)["TOP"].references[0].scaling == 2


# A real whose mantissa is zero is zero whatever its sign and exponent, as
# both peers read it (KLayout itself writes zero as 4000000000000000).
@needs_peers
@pytest.mark.parametrize("word", ["8000000000000000", "4000000000000000", "4100000000000000"])
def test_zero_reals_of_any_sign_and_exponent_read_as_zero(write, word):
    path = write(library(cell("LEAF", boundary(1, [(0, 0), (1000, 0), (1000, 2000)])),
                         cell("TOP", sref("LEAF", (0, 0), record(STRANS, 1, int16(0)),
                                          record(ANGLE, 5, bytes.fromhex(word))))))
    assert load(path)["TOP"].references[0].rotation == 0
    layout = kdb.Layout()
    layout.read(str(path))
    (instance,) = layout.cell("TOP").each_inst()
    assert instance.dcplx_trans.angle == 0
    (reference,) = next(c for c in gdstk.read_gds(str(path)).cells if c.name == "TOP").references
    assert reference.rotation == 0


@needs_peers
def test_labels_load_with_their_presentation(tmp_path):
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    target = library.new_cell("L")
    written = [gdstk.Label("plain", (1, 2)),
               gdstk.Label("turned", (-3, 4.5), "se", math.pi / 2, 2.5, True, 7, 3),
               gdstk.Label("top", (0, 0), "n", layer=7, texttype=3)]
    target.add(*written)
    path = tmp_path / "labels.gds"
    library.write_gds(str(path))
    cells = load(path)
    read = {lab.text: lab for lab in gdstk.read_gds(str(path)).cells[0].labels}
    loaded = [(layer, lab) for layer, labels in cells["L"].labels.items() for lab in labels]
    assert sorted(lab.text for _, lab in loaded) == sorted(read)
    for layer, ours in loaded:
        theirs = read[ours.text]
        assert layer == (theirs.layer, theirs.texttype)
        assert tuple(ours.origin) == pytest.approx(tuple(theirs.origin))
        assert ours.anchor == theirs.anchor.upper()
        assert ours.rotation == pytest.approx(math.degrees(theirs.rotation))
        assert ours.scaling == theirs.magnification and ours.x_reflection == theirs.x_reflection


@needs_peers
def test_klayout_properties_and_units(tmp_path):
    """Properties that KLayout writes on shapes and instances come back as
    GDSII properties; a 10 nm database unit scales every coordinate."""
    layout = kdb.Layout()
    layout.dbu = 0.01
    leaf = layout.create_cell("LEAF")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 300, 100), layout.properties_id([[5, "five"]]))
    top = layout.create_cell("TOP")
    top.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(kdb.Vector(1000, -200))),
               layout.properties_id([[1, "a"], [2, "bc"]]))
    path = tmp_path / "props.gds"
    layout.write(str(path))
    cells = load(path)
    (box,) = cells["LEAF"].structures[(1, 0)]
    assert numpy.array([[0, 0], [3, 1]]) == bounds(box)
    assert box.properties["S_GDS_PROPERTY"] == [[5, b"five\0"]]
    (reference,) = cells["TOP"].references
    assert tuple(reference.origin) == pytest.approx((10, -2))
    assert sorted(reference.properties["S_GDS_PROPERTY"]) == [[1, b"a\0"], [2, b"bc\0"]]


# --- Raw files: cells, references, labels, properties and units


def test_boxes_polygons_and_properties_from_records(write):
    path = write(library(cell("A",
                              element(BOX, record(LAYER, 2, int16(3)), record(BOXTYPE, 2, int16(1)),
                                      xy([(0, 0), (2000, 0), (2000, 4000), (0, 4000), (0, 0)])),
                              boundary(1, TRIANGLE, 2, prop(7, "x"), prop(9, "yz"), prop(7, "last")),
                              boundary(1, SQUARE))))
    (a,) = load(path).values()
    assert sorted(a.structures) == [(1, 0), (1, 2), (3, 1)]
    (box,) = a.structures[(3, 1)]
    assert isinstance(box, zx.Rectangle) and numpy.array([[0, 0], [2, 4]]) == bounds(box)
    (triangle,) = a.structures[(1, 2)]
    assert isinstance(triangle, zx.Polygon) and triangle.area() == pytest.approx(3)
    # A repeated attribute keeps its last value.
    assert triangle.properties["S_GDS_PROPERTY"] == [[7, b"last\0"], [9, b"yz\0"]]
    (square,) = a.structures[(1, 0)]
    assert isinstance(square, zx.Rectangle) and not square.properties.keys()


def test_references_arrays_and_transforms_from_records(write):
    path = write(library(
        cell("LEAF", boundary(1, SQUARE)),
        cell("TOP",
             sref("LEAF", (5000, -1000), transform(True, 2.0, 90.0), prop(3, "ref")),
             aref("LEAF", 3, 2, [(0, 0), (30000, 0), (0, 20000)]),
             # The same lattice with its vectors crossed by a quarter turn.
             aref("LEAF", 2, 3, [(0, 0), (0, 14000), (21000, 0)], transform(rotation=270.0)),
             aref("LEAF", 2, 2, [(0, 0), (20000, 20000), (-20000, 20000)], transform(rotation=45.0)))))
    cells = load(path)
    single, array, crossed, *turned = cells["TOP"].references
    assert single.component is cells["LEAF"]
    assert tuple(single.origin) == pytest.approx((5, -1))
    assert (single.rotation, single.scaling, single.x_reflection) == (90, 2, True)
    assert single.properties["S_GDS_PROPERTY"] == [[3, b"ref\0"]]
    assert (array.columns, array.rows, tuple(array.spacing)) == (3, 2, pytest.approx((10, 10)))
    assert (crossed.columns, crossed.rows, crossed.rotation) == (3, 2, 270)
    assert tuple(crossed.spacing) == pytest.approx((7, 7))
    assert numpy.array([r.origin for r in turned]) == pytest.approx(numpy.array([(0, 0), (-10, 10), (10, 10), (0, 20)]))
    assert [r.rotation for r in turned] == [45] * 4


@pytest.mark.parametrize("presentation, anchor", [(0x0000, "NW"), (0x0006, "E"), (0x000A, "SE"),
                                                  (0x0031, "N")])
def test_labels_from_records(write, presentation, anchor):
    path = write(library(cell("L", label(2, "pad", (1500, -500), record(PRESENTATION, 1, int16(presentation)),
                                         transform(True, 3.0, 30.0)))))
    ((layer, (ours,)),) = load(path)["L"].labels.items()
    assert layer == (2, 0)
    assert (ours.text, ours.anchor) == ("pad", anchor) and tuple(ours.origin) == pytest.approx((1.5, -0.5))
    assert (ours.rotation, ours.scaling, ours.x_reflection) == (30, 3, True)


@pytest.mark.parametrize("meters, coordinate, expected", [
    (1e-9, 1500, 1.5), (1e-8, 150, 1.5), (1e-6, 3, 3.0), (2e-9, 750, 1.5)])
def test_units_scale_coordinates(write, meters, coordinate, expected):
    path = write(library(cell("U", boundary(1, [(0, 0), (coordinate, 0), (coordinate, coordinate)])),
                         unit=units(meters)))
    (polygon,) = load(path)["U"].structures[(1, 0)]
    assert numpy.array([[0, 0], [expected, expected]]) == bounds(polygon)


def test_units_finer_than_the_grid_snap_with_a_warning(write):
    path = write(library(cell("U", boundary(1, [(0, 0), (3001, 0), (3001, 2999)])), unit=units(5e-10)))
    with pytest.warns(RuntimeWarning, match="polygon vertices are snapped") as caught:
        cells = load(path)
    assert [str(w.message) for w in caught] == [GRID_NOTE]
    (polygon,) = cells["U"].structures[(1, 0)]
    assert numpy.array([[0, 0], [1.501, 1.5]]) == bounds(polygon)


@pytest.mark.parametrize("points", [
    [(0, 0), (0, 2000), (-500, 2000), (-500, 2000), (3000, -700)],  # clockwise, a repeated vertex
    [(4000, 1000), (4000, 1000), (6000, 1000), (5000, 3000), (4000, 1000)],  # repeats at both ends
    [(-3000, -3000), (-1000, -3000), (-1000, -3000), (-1000, -3000), (-3000, -1000)],
])
def test_loaded_polygons_measure_their_vertices(write, points):
    """A loaded polygon's first box is that of its contour as kept: without
    the repeated vertices, whichever way round it runs."""
    path = write(library(cell("U", boundary(1, points))))
    (polygon,) = load(path)["U"].structures[(1, 0)]
    vertices = numpy.array(polygon.vertices)
    assert len(vertices) == len(set(map(tuple, points)))
    assert numpy.array([vertices.min(axis=0), vertices.max(axis=0)]) == bounds(polygon)


def test_duplicate_cell_names_are_renamed_and_placements_take_the_first(write):
    path = write(library(cell("A", boundary(1, SQUARE)), cell("A", boundary(2, SQUARE)),
                         cell("A_DUPLICATE_1", boundary(3, SQUARE)), cell("TOP", sref("A", (0, 0)))))
    cells = load(path)
    assert sorted(cells) == ["A", "A_DUPLICATE_1", "A_DUPLICATE_1_DUPLICATE_1", "TOP"]
    assert {name: list(c.structures) for name, c in cells.items() if name != "TOP"} == {
        "A": [(1, 0)], "A_DUPLICATE_1": [(2, 0)], "A_DUPLICATE_1_DUPLICATE_1": [(3, 0)]}
    assert all(name == c.name for name, c in cells.items())
    assert cells["TOP"].references[0].component is cells["A"]


def test_cell_names_that_are_not_utf8(write):
    path = write(library(cell(b"caf\xe9", boundary(1, SQUARE)), cell("\u00e9t\u00e9", boundary(1, SQUARE))))
    cells = load(path)
    assert sorted(cells) == ["caf\ufffd", "\u00e9t\u00e9"]
    assert all(name == c.name for name, c in cells.items())


def test_missing_cell_is_a_warning(write):
    path = write(library(cell("TOP", sref("GONE", (0, 0)), boundary(1, SQUARE))))
    with pytest.warns(RuntimeWarning, match="cell 'GONE' missing in layout"):
        cells = load(path)
    assert list(cells) == ["TOP"] and cells["TOP"].references == []
    # A warning turned into an error ends the load.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="cell 'GONE' missing in layout"):
            load(path, post_load_function=pytest.fail)


@pytest.mark.parametrize(
    "name, data, quoted",
    [
        (None, library(cell("TOP", sref(b"G\xe9NE", (0, 0)), boundary(1, SQUARE))),
         "cell 'G\ufffdNE' missing in layout"),
        (os.fsdecode(b"caf\xe9.gds"), library(cell("TOP", boundary(1, SQUARE))) + b"\0\0\1\0",
         "caf\ufffd.gds: nonzero trailing tape data at byte"),
    ],
    ids=["cell name", "file name"],
)
def test_warnings_quoting_bytes_that_are_not_utf8(write, name, data, quoted):
    """A warning that quotes a cell name or a file name that is not UTF-8
    replaces those bytes, as errors do, and the load goes on."""
    path = write(data, name)
    with pytest.warns(RuntimeWarning, match=re.escape(quoted)):
        cells = load(path)
    assert list(cells) == ["TOP"] and cells["TOP"].references == []
    assert len(cells["TOP"].structures[(1, 0)]) == 1


def test_tolerated_defects_are_one_warning(write):
    """Defects that cannot change the geometry are noted, once each, in one
    warning, and the file loads."""
    path = write(library(cell("T",
                              element(TEXT, record(TEXTTYPE, 2, int16(0)), xy([(0, 0)]), record(STRING, 6, text("x"))),
                              element(TEXT, record(LAYER, 2, int16(1)), record(TEXTTYPE, 2, int16(0)), xy([(0, 0)]),
                                      record(PRESENTATION, 1, int16(0x000F))),
                              boundary(1, SQUARE, 0, record(PROPATTR, 2, int16(1))))) + bytes(100))
    with pytest.warns(RuntimeWarning) as caught:
        cells = load(path)
    assert len(caught) == 1
    message = str(caught[0].message)
    for note in ["label without a layer, type, or position was skipped", "element without a STRING was kept empty",
                 "out-of-range presentation anchor subfield was clamped", "PROPATTR without a PROPVALUE was dropped"]:
        assert note in message
    assert message.count("; ") == 3
    assert [lab.text for lab in cells["T"].labels[(1, 0)]] == [""]


# --- Filters, library properties, the post-load function and the arguments


@pytest.fixture
def tree(write):
    """TOP places MID, which places LEAF; OTHER stands alone. Layers 1, 2 and
    the basic technology's WG_CORE (2, 0) and METAL (5, 0), with areas, a
    path and a label."""
    path = element(PATH, record(LAYER, 2, int16(1)), record(DATATYPE, 2, int16(0)), record(WIDTH, 3, int32(100)),
                   xy([(0, 0), (5000, 0)]))
    return write(library(cell("LEAF", boundary(1, SQUARE), boundary(5, TRIANGLE)),
                         cell("MID", sref("LEAF", (0, 0)), boundary(2, SQUARE), label(5, "mid", (0, 0))),
                         cell("TOP", sref("MID", (0, 0)), path),
                         cell("OTHER", boundary(2, TRIANGLE))))


def layer_sets(cells):
    return {name: sorted(c.structures) for name, c in cells.items()}


@pytest.mark.parametrize("layers, kept", [
    (None, {(1, 0), (2, 0), (5, 0)}),
    ([], {(1, 0), (2, 0), (5, 0)}),
    ([(1, 0)], {(1, 0)}),
    ([(2, 0), [2, 0], (2, 0)], {(2, 0)}),
    (["WG_CORE", (5, 0)], {(2, 0), (5, 0)}),
    (iter([(5, 0)]), {(5, 0)}),
    ([(7, 7)], set()),
])
def test_layer_filter(tree, layers, kept):
    cells = load(tree, technology=zx.basic_technology(), layers=layers)
    assert sorted(cells) == ["LEAF", "MID", "OTHER", "TOP"]
    assert {layer for c in cells.values() for layer in [*c.structures, *c.labels]} == kept
    # References stay whatever the filter keeps.
    assert len(cells["TOP"].references) == len(cells["MID"].references) == 1


@pytest.mark.parametrize("names, loaded", [
    (None, ["LEAF", "MID", "OTHER", "TOP"]),
    ([], ["LEAF", "MID", "OTHER", "TOP"]),
    (["TOP"], ["LEAF", "MID", "TOP"]),
    (("MID", "OTHER", "MID"), ["LEAF", "MID", "OTHER"]),
    (["NOWHERE"], []),
    ("MIDTOP", []),
])
def test_cell_filter(tree, names, loaded):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cells = load(tree, cell_names=names)
    assert sorted(cells) == loaded
    if "TOP" in loaded:
        assert cells["TOP"].references[0].component is cells["MID"]


def test_single_letter_cells_by_a_string_filter(write):
    """A string is an iterable of one-letter names."""
    path = write(library(cell("A", boundary(1, SQUARE)), cell("B", boundary(1, SQUARE)),
                         cell("AB", boundary(1, SQUARE))))
    assert sorted(load(path, cell_names="AB")) == ["A", "B"]


def test_library_properties_and_technology(tree):
    technology = zx.basic_technology()
    cells, properties = load(tree, technology=technology, library_properties=True)
    assert isinstance(properties, zx.Properties) and not properties.keys()
    assert all(c.technology is technology for c in cells.values())
    assert isinstance(load(tree, library_properties=False), dict)


def test_post_load_function_sees_every_component(tree):
    seen = []

    def mark(component):
        seen.append(component)
        component.add((9, 0), zx.Rectangle((0, 0), (1, 1)))
        return "ignored"

    cells = load(tree, post_load_function=mark)
    assert sorted(c.name for c in seen) == sorted(cells)
    assert all(any(c is s for s in seen) for c in cells.values())
    assert all((9, 0) in c.structures for c in cells.values())


def test_post_load_function_error_ends_the_load(tree):
    seen = []

    def fail_on_second(component):
        if seen:
            raise KeyError("stop")
        seen.append(component)
        component.name = "CHANGED"

    with pytest.raises(KeyError, match="stop"):
        load(tree, post_load_function=fail_on_second)
    assert [c.name for c in seen] == ["CHANGED"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"compact": None}, ValueError, "'compact' must be True, False, or 'auto'."),
    ({"compact": 1}, ValueError, "'compact' must be True, False, or 'auto'."),
    ({"compact": "AUTO"}, ValueError, "'compact' must be True, False, or 'auto'."),
    ({"compact": None, "post_load_function": 3}, ValueError, "'compact' must be"),
    ({"post_load_function": 3}, TypeError, "'post_load_function' must be callable."),
    ({"post_load_function": 3, "technology": 3}, TypeError, "'post_load_function' must be"),
    ({"technology": "basic"}, TypeError, "Argument 'technology' must be a Technology instance or None."),
    ({"technology": 3, "layers": 3}, TypeError, "Argument 'technology'"),
    ({"layers": 3}, TypeError, "Unable to get iterator from argument 'layers'."),
    ({"layers": [(1, 0), (1, 2, 3)]}, RuntimeError, "Unable to get layer from 'layers'."),
    ({"layers": [(-1, 0)]}, RuntimeError, "Unable to get layer from 'layers'."),
    ({"layers": ["NO_SUCH_LAYER"]}, RuntimeError, "Unable to get layer from 'layers'."),
    ({"layers": 3, "cell_names": 3}, TypeError, "Unable to get iterator from argument 'layers'."),
    ({"cell_names": 3}, TypeError, "Unable to get iterator from argument 'cell_names'."),
    ({"cell_names": ["TOP", b"MID"]}, TypeError, "Items in 'cell_names' must be strings."),
    ({"temp_dir": 3}, TypeError, ""),
    ({"no_such_argument": 3}, TypeError, "'no_such_argument' is an invalid keyword argument for load_layout()"),
])
def test_argument_errors(tree, kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        load(tree, **kwargs)


def test_arguments_by_position_and_path_forms(tree):
    technology = zx.basic_technology()
    cells, _ = zx.load_layout(str(tree).encode(), technology, [(1, 0)], ["TOP"], True, None, False, None)
    assert sorted(cells) == ["LEAF", "MID", "TOP"]
    assert sorted(zx.load_layout(str(tree), compact="auto")) == sorted(zx.load_layout(tree, compact=True))
    assert sorted(zx.load_layout(tree, temp_dir=tree.parent)) == sorted(zx.load_layout(tree, temp_dir=b"."))
    with pytest.raises(TypeError, match="load_layout"):
        zx.load_layout()


def test_iterator_errors_propagate(tree):
    def failing():
        yield (1, 0)
        raise OSError("broken iterator")

    with pytest.raises(OSError, match="broken iterator"):
        load(tree, layers=failing())
    with pytest.raises(OSError, match="broken iterator"):
        load(tree, cell_names=(n for n in failing() if False))


def test_loads_in_parallel_threads_agree(tree):
    """The read runs without the interpreter lock: concurrent loads share
    nothing."""
    results = [None] * 6

    def run(index):
        results[index] = layer_sets(load(tree))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(r == layer_sets(load(tree)) for r in results)


# --- A round trip through our own writer


@needs_writer
def test_round_trip_keeps_every_cell(tmp_path):
    technology = zx.basic_technology()
    leaf = zx.Component("LEAF", technology)
    leaf.add((1, 0), zx.Rectangle((0, 0), (2, 1)), zx.Polygon([(0, 0), (3, 0), (1, 2)]))
    leaf.add((2, 0), zx.Circle(3, (10, 0)))
    leaf.add("WG_CORE", zx.Path((0, 0), 0.5).segment((10, 0)).segment((10, 5)))
    leaf.add((7, 1), zx.Label("here", (1, 1), rotation=90, anchor="S"))
    top = zx.Component("TOP", technology)
    top.add(zx.Reference(leaf, (5, 5), 90, 2, True))
    top.add(zx.Reference(leaf, (0, -20), 0, 1, False, 3, 2, (15, 10)))
    top.add((3, 0), zx.Polygon([(0, 0), (5, 0), (5, 5), (0, 5)], holes=[[(1, 1), (2, 1), (2, 2), (1, 2)]]))
    path = tmp_path / "round.gds"
    zx.write_layout(path, top)
    cells = load(path, technology=technology)
    assert sorted(cells) == ["LEAF", "TOP"]
    for name, original in (("LEAF", leaf), ("TOP", top)):
        loaded = cells[name]
        assert sorted(loaded.structures) == sorted(original.structures)
        # A polygon with a hole is written as pieces without holes, so the
        # shapes are compared by what they cover, per layer. The circle comes
        # back as the polygon written for it, which a magnified reference
        # scales where the circle would draw more vertices.
        for layer, structures in original.get_structures().items():
            difference = zx.boolean(loaded.get_structures(layer), structures, "^")
            bound = 1e-2 if (name, layer) == ("TOP", (2, 0)) else 1e-4
            assert sum(p.area() for p in difference) < bound * sum(s.area() for s in structures), layer
        if name == "LEAF":
            assert isinstance(loaded.structures[(2, 0)][0], zx.Polygon)
        if gdstk is not None:
            # Exactly what the file holds, per layer and as a whole.
            written = next(c for c in gdstk.read_gds(str(path)).cells if c.name == name)
            for layer in original.get_structures():
                theirs = [zx.Polygon(p.points) for p in written.get_polygons(layer=layer[0], datatype=layer[1])]
                assert zx.boolean(loaded.get_structures(layer), theirs, "^") == [], layer
            assert numpy.array(loaded.bounds()) == pytest.approx(numpy.array(written.bounding_box()), abs=1e-9)
        assert [(tuple(r.origin), r.rotation, r.scaling, r.x_reflection, r.columns, r.rows)
                for r in loaded.references] == [
            (tuple(r.origin), r.rotation, r.scaling, r.x_reflection, r.columns, r.rows) for r in original.references]
    (written_label,) = cells["LEAF"].labels[(7, 1)]
    assert (written_label.text, written_label.rotation, written_label.anchor) == ("here", 90, "S")


def regular_polygon(count, radius, center=(0, 0), phase=0.0):
    """Vertices at angles (k + phase) 2 pi / count, on the nanometre grid."""
    return [(round(center[0] + radius * math.cos(2 * math.pi * (k + phase) / count), 3),
             round(center[1] + radius * math.sin(2 * math.pi * (k + phase) / count), 3)) for k in range(count)]


def near_circles():
    """Outlines that fit a circle within the tolerance, or nearly so: regular
    polygons of many sizes and vertex counts, turned or with a vertex moved
    by a nanometre, circles as gdstk and KLayout make them, our own circles'
    outlines, and rectangles turned by a hair or with repeated or straight
    points. Shapes whose coordinates have more than three decimals take the
    nanometre grid from the writer."""
    shapes = []
    for count in (5, 8, 32, 54, 64, 100, 128, 199):
        for radius in (0.02, 1, 2.5, 10):
            shapes.append(regular_polygon(count, radius, (3, -1)))
            shapes.append(regular_polygon(count, radius, (0, 0), 0.5))
            shapes.append(regular_polygon(count, radius, (-4, 7), 0.01))
            moved = regular_polygon(count, radius)
            moved[count // 3] = (moved[count // 3][0] + 0.001, moved[count // 3][1])
            shapes.append(moved)
    for radius in (0.5, 1, 3, 10):
        for tolerance in (1e-3, 5e-3, 1e-2):
            shapes.append(gdstk.ellipse((1, 2), radius, tolerance=tolerance).points.tolist())
        for count in (32, 64, 200):
            polygon = kdb.DPolygon.ellipse(kdb.DBox(-radius, -radius, radius, radius), count)
            shapes.append([(p.x, p.y) for p in polygon.each_point_hull()])
        shapes.append(zx.Circle(radius, (2, -3)).to_polygon().vertices.tolist())
        shapes.append(zx.Circle(radius, (2.0005, -3)).to_polygon().vertices.tolist())
    for angle in (1e-4, 1e-3, 1e-2):
        rectangle = gdstk.rectangle((0, 0), (5, 3))
        rectangle.rotate(angle)
        shapes.append(rectangle.points.tolist())
    shapes.append([(0, 0), (0, 0), (5, 0), (5, 3), (5, 3), (0, 3)])
    shapes.append([(0, 0), (2, 0), (5, 0), (5, 3), (0, 3)])
    return shapes


# Rings as (center, outer radius, inner radius) and spines of paths, in
# micrometres; a box and a repeated circle for the compaction to group.
RINGS = [((0, 0), 5, 4.5), ((20, 3), 1, 0.2), ((-7, -9), 12.5, 12)]
SPINES = [[(0, 0), (10, 0), (10, 5)], [(-3, 2), (4, 9), (30, 9)]]


def write_round_trip_file(writer, path):
    """Cell "C" with every near circle on a layer of its own (1, 2, ...),
    rings on layer 1000 (datatype = index), paths 0.5 um wide on layer 1001
    (flush, then extended by half the width) and boxes and circles placed
    four times each on layer 1002; cell "T" places "C" turned and as an
    array."""
    shapes = near_circles()
    if writer == "gdstk":
        library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
        cell = library.new_cell("C")
        for index, points in enumerate(shapes):
            cell.add(gdstk.Polygon(points, index + 1))
        for index, (center, outer, inner) in enumerate(RINGS):
            cell.add(gdstk.ellipse(center, outer, inner_radius=inner, tolerance=1e-3, layer=1000, datatype=index))
        for index, spine in enumerate(SPINES):
            for datatype, ends in enumerate(("flush", "extended")):
                cell.add(gdstk.FlexPath(spine, 0.5, ends=ends, simple_path=True, layer=1001,
                                        datatype=2 * index + datatype))
        for k in range(4):
            cell.add(gdstk.rectangle((40 + 3 * k, 0), (41 + 3 * k, 2), layer=1002))
            cell.add(gdstk.ellipse((40 + 3 * k, 10), 1, tolerance=1e-3, layer=1002))
        top = library.new_cell("T")
        top.add(gdstk.Reference(cell, (100, 0), math.pi / 2, 1, True))
        top.add(gdstk.Reference(cell, (0, -200), columns=2, rows=3, spacing=(150, 100)))
        library.write_gds(str(path))
        return
    layout = kdb.Layout()
    layout.dbu = 0.001
    cell = layout.create_cell("C")
    for index, points in enumerate(shapes):
        cell.shapes(layout.layer(index + 1, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in points], True))
    for index, ((x, y), outer, inner) in enumerate(RINGS):
        ring = kdb.DPolygon.ellipse(kdb.DBox(x - outer, y - outer, x + outer, y + outer), 128)
        hole = kdb.DPolygon.ellipse(kdb.DBox(x - inner, y - inner, x + inner, y + inner), 96)
        ring.insert_hole(list(hole.each_point_hull()))
        cell.shapes(layout.layer(1000, index)).insert(ring)
    for index, spine in enumerate(SPINES):
        for datatype, extension in enumerate((0, 0.25)):
            cell.shapes(layout.layer(1001, 2 * index + datatype)).insert(
                kdb.DPath([kdb.DPoint(*p) for p in spine], 0.5, extension, extension))
    for k in range(4):
        cell.shapes(layout.layer(1002, 0)).insert(kdb.DBox(40 + 3 * k, 0, 41 + 3 * k, 2))
        cell.shapes(layout.layer(1002, 0)).insert(kdb.DPolygon.ellipse(kdb.DBox(39 + 3 * k, 9, 41 + 3 * k, 11), 64))
    top = layout.create_cell("T")
    top.insert(kdb.DCellInstArray(cell.cell_index(), kdb.DCplxTrans(1, 90, True, 100, 0)))
    top.insert(kdb.DCellInstArray(cell.cell_index(), kdb.DCplxTrans(1, 0, False, 0, -200), kdb.DVector(150, 0),
                                  kdb.DVector(0, 100), 2, 3))
    layout.write(str(path))


@needs_peers
@needs_writer
@pytest.mark.parametrize("writer", ["gdstk", "klayout"])
@pytest.mark.parametrize("compact", [False, True])
def test_loaded_files_write_back_covering_the_same_ground(writer, compact, tmp_path):
    """Circles as each peer draws them, near circles, rings, rectangles and
    paths: loaded, no polygon becomes a circle, each measures what the file
    holds (area and bounds per layer, as gdstk reads it), and written back as
    GDSII and as OASIS, KLayout finds the same ground covered on every layer
    of every cell."""
    original = tmp_path / "shapes.gds"
    write_round_trip_file(writer, original)
    cells = load(original, compact=compact)
    structures = [s for c in cells.values() for group in c.structures.values() for s in group]
    assert structures and not any(isinstance(s, zx.Circle) for s in structures)
    theirs = next(c for c in gdstk.read_gds(str(original)).cells if c.name == "C")
    ours = cells["C"]
    layers = {(p.layer, p.datatype) for p in theirs.get_polygons()}
    assert set(ours.get_structures()) == layers
    for layer in sorted(layers):
        if layer[0] == 1001:
            continue  # paths load as paths; gdstk draws them off the grid
        polygons = theirs.get_polygons(layer=layer[0], datatype=layer[1])
        loaded = ours.get_structures(layer)
        assert sum(s.area() for s in loaded) == pytest.approx(sum(p.area() for p in polygons), rel=1e-12,
                                                              abs=1e-12), layer
        low = numpy.min([p.bounding_box()[0] for p in polygons], axis=0)
        high = numpy.max([p.bounding_box()[1] for p in polygons], axis=0)
        assert numpy.array(zx.Component("b").add(layer, *loaded).bounds()) == pytest.approx(
            numpy.array([low, high]), abs=1e-9), layer
    for name in ("back.gds", "back.oas"):
        zx.write_layout(tmp_path / name, *cells.values())
        assert_same_cover(original, tmp_path / name)


# Outlines without area, as other tools write them (layer: points, polygons
# they load as), beside an ordinary triangle.
WITHOUT_AREA = {
    1: ([(0, 0), (5, 0), (10, 0)], 0),  # on one line
    2: ([(0, 0), (10, 0), (10, 5), (10, 0)], 0),  # folding back
    3: ([(0, 0), (12, 8), (9, 2), (3, 6)], 2),  # bow-tie whose lobes cancel
    4: ([(0, 0), (10, 0), (5, 5), (0, 10), (10, 10), (5, 5)], 2),  # figure eight, lobes cancel
    5: ([(0, 0), (4, 0), (0, 3)], 1),
}


@needs_peers
@needs_writer
@pytest.mark.parametrize("writer, suffix", [("gdstk", ".gds"), ("gdstk", ".oas"), ("klayout", ".gds"),
                                            ("klayout", ".oas"), ("ours", ".oas"), ("ours", ".gds")])
def test_outlines_without_area_load_as_the_ground_they_cover(writer, suffix, tmp_path):
    """A Polygon never encloses no area (the constructor refuses one), and
    files hold such outlines: each loads as the polygons of the ground it
    covers, or, covering nothing, is left out with a warning. Ours are a
    thin polygon made on a finer grid, which the writers quantise onto a
    line, beside a triangle. Written back, KLayout finds the same ground."""
    original = tmp_path / f"flat{suffix}"
    if writer == "gdstk":
        library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
        cell = library.new_cell("C")
        for layer, (points, _) in WITHOUT_AREA.items():
            cell.add(gdstk.Polygon(points, layer))
        library.write_gds(str(original)) if suffix == ".gds" else library.write_oas(str(original))
        expected = {layer: count for layer, (_, count) in WITHOUT_AREA.items()}
    elif writer == "klayout":
        layout = kdb.Layout()
        layout.dbu = 0.001
        cell = layout.create_cell("C")
        for layer, (points, _) in WITHOUT_AREA.items():
            cell.shapes(layout.layer(layer, 0)).insert(kdb.DPolygon([kdb.DPoint(*p) for p in points], True))
        layout.write(str(original))
        expected = {layer: count for layer, (_, count) in WITHOUT_AREA.items()}
    else:
        zx.config.grid = 0.0001
        try:
            thin = zx.Polygon([(0, 0), (10, 0.0004), (20, 0)])
        finally:
            zx.config.grid = 0.001
        zx.write_layout(original, zx.Component("C").add((1, 0), thin).add((5, 0), zx.Polygon(WITHOUT_AREA[5][0])))
        expected = {1: 0, 5: 1}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cells = load(original)
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages == ["layout polygon without area was skipped"]
    loaded = cells["C"]
    assert {layer: len(group) for layer, group in loaded.structures.items()} == {
        (layer, 0): count for layer, count in expected.items() if count}
    for group in loaded.structures.values():
        for polygon in group:
            assert zx.Polygon(polygon.vertices).area() == polygon.area() > 0
    for name in ("back.gds", "back.oas"):
        zx.write_layout(tmp_path / name, loaded)
        assert_same_cover(original, tmp_path / name)


def klayout_paths(path):
    """(layer, datatype, width, points) of every path element of the top
    cell as KLayout reads it, in database units, sorted."""
    layout = kdb.Layout()
    layout.read(str(path))
    found = []
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        for shape in layout.top_cell().shapes(index).each():
            assert shape.is_path(), shape
            found.append((info.layer, info.datatype, shape.path.width, [(p.x, p.y) for p in shape.path.each_point()]))
    return sorted(found)


ZERO_WIDTH_SPINES = [[(0, 0), (10, 0), (10, 5)], [(-2, 3), (4, 3)], [(1, 1), (6, 6), (1, 11), (1, 1)]]


@needs_peers
@needs_writer
@pytest.mark.parametrize("writer, suffix", [("gdstk", ".gds"), ("gdstk", ".oas"), ("klayout", ".gds"),
                                            ("klayout", ".oas")])
def test_zero_width_paths_are_written_as_path_elements(writer, suffix, tmp_path):
    """Paths without width (markers and guides in real files) have no
    outline: loaded and written back in either format, with or without
    paths_to_polygons, each is a path element of width 0 along its spine,
    as KLayout and gdstk read it."""
    original = tmp_path / f"lines{suffix}"
    if writer == "gdstk":
        library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
        cell = library.new_cell("L")
        for index, spine in enumerate(ZERO_WIDTH_SPINES):
            cell.add(gdstk.FlexPath(spine, 0, simple_path=True, layer=index + 1, datatype=2))
        library.write_gds(str(original)) if suffix == ".gds" else library.write_oas(str(original))
    else:
        layout = kdb.Layout()
        layout.dbu = 0.001
        cell = layout.create_cell("L")
        for index, spine in enumerate(ZERO_WIDTH_SPINES):
            cell.shapes(layout.layer(index + 1, 2)).insert(kdb.DPath([kdb.DPoint(*p) for p in spine], 0))
        layout.write(str(original))
    expected = klayout_paths(original)
    assert [(layer, width) for layer, _, width, _ in expected] == [(1, 0), (2, 0), (3, 0)]
    loaded = load(original)["L"]
    assert all(isinstance(s, zx.Path) for group in loaded.structures.values() for s in group)
    for name in ("back.gds", "back.oas"):
        for options in ({}, {"paths_to_polygons": False}):
            zx.write_layout(tmp_path / name, loaded, **options)
            assert klayout_paths(tmp_path / name) == expected, (name, options)
            library = (gdstk.read_gds if name.endswith(".gds") else gdstk.read_oas)(str(tmp_path / name))
            (back,) = library.cells
            assert sorted((p.layers[0], p.widths()[0][0], p.spine().tolist()) for p in back.paths) == [
                (index + 1, 0, [list(map(float, q)) for q in spine]) for index, spine in enumerate(ZERO_WIDTH_SPINES)]


@needs_peers
@needs_writer
@pytest.mark.parametrize("suffix", [".gds", ".oas"])
def test_own_zero_width_paths_are_written_along_their_centre_line(suffix, tmp_path):
    """Paths of ours without width, also those a path element could not
    draw with a width (arcs, offsets, round or unlike ends), are written as
    path elements of width 0 along their centre line, offsets included."""
    # Each with the shift of its centre line from its spine.
    paths = [(zx.Path((0, 0), 0).arc(0, 90, 5), (0, 0)), (zx.Path((0, 0), 0, offset=1).segment((5, 0)), (0, 1)),
             (zx.Path((0, 0), 0, caps="round").segment((3, 4)), (0, 0)),
             (zx.Path((0, 0), 0, caps=(0.5, "round")).segment((0, 7)), (0, 0)),
             (zx.Path((2, 2), 0, caps=0.5).segment((9, 2)).s_bend((20, 8)), (0, 0))]
    top = zx.Component("T")
    for index, (path, _) in enumerate(paths):
        top.add((index + 1, 0), path)
    zx.write_layout(tmp_path / f"own{suffix}", top)
    found = klayout_paths(tmp_path / f"own{suffix}")
    assert [(layer, width) for layer, _, width, _ in found] == [(index + 1, 0) for index in range(len(paths))]
    # KLayout drops points that lie in line; gdstk reads them all, each
    # within half a grid step of the sampled spine.
    library = (gdstk.read_gds if suffix == ".gds" else gdstk.read_oas)(str(tmp_path / f"own{suffix}"))
    (cell,) = library.cells
    written = sorted(cell.paths, key=lambda p: p.layers[0])
    assert [(p.layers[0], p.widths()[0][0]) for p in written] == [(index + 1, 0) for index in range(len(paths))]
    for element, (path, shift) in zip(written, paths):
        assert element.spine() == pytest.approx(path.spine() + numpy.array(shift), abs=5.1e-4)
    back = load(tmp_path / f"own{suffix}")["T"]
    assert [len(back.structures[(index + 1, 0)]) for index in range(len(paths))] == [1] * len(paths)


# Paths of no length, one layer each: points in nanometres, width and ends.
# The first four have no outline (no width, or flush ends); the layer after
# them holds a 3 x 2 array of dots, which KLayout writes to OASIS as one
# record with a repetition.
DOTS = [
    ([(0, 0), (0, 0)], 0, "flush"),  # the markers of DRC results, by the thousand
    ([(5, 5), (5, 5), (5, 5)], 0, "flush"),
    ([(0, 0), (0, 0)], 0, "round"),
    ([(0, 0), (0, 0)], 100, "flush"),
    ([(0, 0), (0, 0)], 100, "extended"),
    ([(0, 0), (0, 0)], 100, (20, 30)),
    ([(0, 0), (0, 0)], 100, "round"),
]
DOT_ARRAY = [(x, y) for x in (0, 1000, 2000) for y in (0, 2000)]


def write_dots(writer, path):
    """DOTS and DOT_ARRAY in a cell "D", written by `writer` in the format of
    the file name. gdstk leaves out the round ends with a width, which its
    OASIS files lose; the equal points of the second it writes through a
    RobustPath, which keeps them (a FlexPath writes one point)."""
    if writer == "klayout":
        layout = kdb.Layout()
        layout.dbu = 0.001
        top = layout.create_cell("D")
        for index, (points, width, ends) in enumerate(DOTS):
            begin, end = {"flush": (0, 0), "extended": (width // 2,) * 2, "round": (width // 2,) * 2}.get(ends, ends)
            element = kdb.Path([kdb.Point(*p) for p in points], width, begin, end, ends == "round")
            top.shapes(layout.layer(index + 1, 0)).insert(element)
        for point in DOT_ARRAY:
            top.shapes(layout.layer(len(DOTS) + 1, 0)).insert(kdb.Path([kdb.Point(*point)] * 2, 0))
        layout.write(str(path))
        return
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    top = library.new_cell("D")
    for index, (points, width, ends) in enumerate(DOTS):
        if ends == "round" and width:
            continue
        points, width = [(x / 1000, y / 1000) for x, y in points], width / 1000
        ends = tuple(e / 1000 for e in ends) if isinstance(ends, tuple) else ends
        if len(points) > 2:
            element = gdstk.RobustPath(points[0], width, ends=ends, simple_path=True, layer=index + 1)
            for point in points[1:]:
                element.segment(point)
        else:
            element = gdstk.FlexPath(points, width, ends=ends, simple_path=True, layer=index + 1)
        top.add(element)
    for x, y in DOT_ARRAY:
        top.add(gdstk.FlexPath([(x / 1000, y / 1000)] * 2, 0, simple_path=True, layer=len(DOTS) + 1))
    library.write_gds(str(path)) if path.suffix == ".gds" else library.write_oas(str(path))


def dot_points(points):
    """Points without repeats, a single point given twice: the same dot
    whether a file holds it as one point, two or more."""
    kept = [p for i, p in enumerate(points) if i == 0 or p != points[i - 1]]
    return tuple(kept * 2 if len(kept) == 1 else kept)


def dots_as_klayout_reads(path):
    """{layer: sorted shapes} of the top cell as KLayout reads it: for a
    shape without area its width and points, and each shape's box."""
    layout = kdb.Layout()
    layout.read(str(path))
    found = {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        for shape in layout.top_cell().shapes(index).each():
            box = shape.bbox()
            line = ()
            if shape.polygon.area() == 0:
                assert shape.is_path(), shape
                line = (shape.path.width, dot_points([(p.x, p.y) for p in shape.path.each_point()]))
            found.setdefault((info.layer, info.datatype), []).append((line, (box.left, box.bottom, box.right, box.top)))
    return {layer: sorted(shapes) for layer, shapes in found.items()}


def assert_same_dots(ours, theirs):
    """The same shapes per layer: those without area exactly, the boxes of
    the others within the configured tolerance (5 nm), which circles are
    drawn to."""
    assert sorted(ours) == sorted(theirs)
    for layer in theirs:
        assert [line for line, _ in ours[layer]] == [line for line, _ in theirs[layer]], layer
        assert [box for _, box in ours[layer]] == [pytest.approx(box, abs=5) for _, box in theirs[layer]], layer


def dots_as_gdstk_reads(path):
    """The shape count per layer of the top cell as gdstk reads it, and its
    paths without outline (no width, or flush ends): layer, width and
    points in nanometres. gdstk draws no path of no length, so the others
    count alone."""
    library = (gdstk.read_gds if path.suffix == ".gds" else gdstk.read_oas)(str(path))
    (cell,) = library.cells
    counts = {}
    for layer in [(p.layers[0], p.datatypes[0]) for p in cell.paths] + [(p.layer, p.datatype) for p in cell.polygons]:
        counts[layer] = counts.get(layer, 0) + 1
    lines = sorted(((p.layers[0], p.datatypes[0]), round(p.widths()[0][0] * 1000),
                    dot_points([(round(x * 1000), round(y * 1000)) for x, y in p.spine()]))
                   for p in cell.paths if p.widths()[0][0] == 0 or p.ends[0] == "flush")
    return counts, lines


def dots_for_gdstk(shapes):
    """What gdstk reads of the shapes KLayout reads (dots_as_klayout_reads)."""
    counts = {layer: len(found) for layer, found in shapes.items()}
    return counts, sorted((layer, *line) for layer, found in shapes.items() for line, _ in found if line)


def dots_as_loaded(component):
    """{layer: sorted structures} of a loaded component in the form of
    dots_as_klayout_reads: a path without outline as itself (width, the ends
    of one with a width, and spine), and each structure's bounds, in
    nanometres."""
    found = {}
    for layer, structures in component.structures.items():
        for structure in structures:
            bounds = tuple(round(v * 1000) for v in numpy.ravel(structure.bounds()))
            line = ()
            if isinstance(structure, zx.Path) and len(structure.to_polygon().vertices) == 0:
                width = structure.at(0, output="width")
                line = (repr(structure), str(structure.caps) if width else "",
                        numpy.round(structure.spine() * 1000).tolist())
            found.setdefault(layer, []).append((line, bounds))
    return {layer: sorted(shapes) for layer, shapes in found.items()}


@needs_peers
@needs_writer
@pytest.mark.parametrize("writer, suffix", [("gdstk", ".gds"), ("gdstk", ".oas"), ("klayout", ".gds"),
                                            ("klayout", ".oas")])
def test_paths_of_no_length_write_back_as_the_peers_read_them(writer, suffix, tmp_path):
    """Paths of no length loaded from a file of either peer and written back
    in either format, with or without paths_to_polygons, read in KLayout and
    gdstk as the shapes they read from the original (those without outline
    as paths holding their point twice, the others by their outline), and
    load back alike."""
    original, twin = tmp_path / f"dots{suffix}", tmp_path / "twin.gds"
    write_dots(writer, original)
    write_dots(writer, twin)
    # KLayout refuses gdstk's OASIS paths of one point (no delta): it reads
    # the same dots from gdstk's GDSII. gdstk refuses KLayout's OASIS files.
    theirs = dots_as_klayout_reads(twin if (writer, suffix) == ("gdstk", ".oas") else original)
    assert len(theirs) == len(DOTS) + 1 - (writer == "gdstk")
    gdstk_theirs = dots_for_gdstk(theirs)
    # KLayout writes round ends to OASIS as a path of flush ends and a
    # circle at each end: one more path without outline.
    assert len(gdstk_theirs[1]) == 4 + len(DOT_ARRAY) + ((writer, suffix) == ("klayout", ".oas"))
    if (writer, suffix) != ("klayout", ".oas"):
        assert dots_as_gdstk_reads(original) == gdstk_theirs
    loaded = load(original)["D"]
    ours = dots_as_loaded(loaded)
    for name in ("back.gds", "back.oas"):
        for options in ({}, {"paths_to_polygons": False}):
            zx.write_layout(tmp_path / name, loaded, **options)
            assert_same_dots(dots_as_klayout_reads(tmp_path / name), theirs)
            assert dots_as_gdstk_reads(tmp_path / name) == gdstk_theirs, (name, options)
            assert_same_dots(dots_as_loaded(load(tmp_path / name)["D"]), ours)


# Dots with a width, one layer each: width in nanometres (odd ones among
# them) and ends, KLayout's begin and end extensions or round ends. The cell
# holding them is placed turned by quarter turns and mirrored, the placements
# far enough apart not to overlap.
DOTS_WITH_WIDTH = [(width, ends) for width in (7, 10, 33, 100) for ends in ("round", "extended", (3, 7), "flush")]
DOT_PLACEMENTS = [(rotation, mirror) for rotation in range(4) for mirror in (False, True)]


def write_dots_with_width(writer, path):
    """DOTS_WITH_WIDTH at (13, -21) nm in a cell "D", placed by "T" with
    every DOT_PLACEMENTS; written by `writer` as a path element of one point
    (gdstk) or of the point twice (KLayout)."""
    if writer == "klayout":
        layout = kdb.Layout()
        layout.dbu = 0.001
        dots, top = layout.create_cell("D"), layout.create_cell("T")
        for index, (width, ends) in enumerate(DOTS_WITH_WIDTH):
            begin, end = {"flush": (0, 0), "extended": (width // 2,) * 2, "round": (width // 2,) * 2}.get(ends, ends)
            element = kdb.Path([kdb.Point(13, -21)] * 2, width, begin, end, ends == "round")
            dots.shapes(layout.layer(index + 1, 0)).insert(element)
        for k, (rotation, mirror) in enumerate(DOT_PLACEMENTS):
            top.insert(kdb.CellInstArray(dots.cell_index(), kdb.Trans(rotation, mirror, 1000 * k, 500)))
        layout.write(str(path))
        return
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    dots, top = library.new_cell("D"), library.new_cell("T")
    for index, (width, ends) in enumerate(DOTS_WITH_WIDTH):
        ends = tuple(e / 1000 for e in ends) if isinstance(ends, tuple) else ends
        dots.add(gdstk.FlexPath([(0.013, -0.021)] * 2, width / 1000, ends=ends, simple_path=True, layer=index + 1))
    for k, (rotation, mirror) in enumerate(DOT_PLACEMENTS):
        top.add(gdstk.Reference(dots, (k, 0.5), rotation=rotation * math.pi / 2, x_reflection=mirror))
    library.write_gds(str(path))


def dot_areas_as_klayout_reads(path):
    """{layer: (area, perimeter)} of the top cell "T" flattened, in square
    nanometres and nanometres."""
    layout, regions = klayout_regions(path)
    return {layer: (region.area(), region.perimeter()) for (name, layer), region in regions.items() if name == "T"}


def dot_areas_as_gdstk_reads(path):
    library = (gdstk.read_gds if path.suffix == ".gds" else gdstk.read_oas)(str(path), unit=1e-9)
    (top,) = [c for c in library.cells if c.name == "T"]
    areas = {}
    for polygon in top.get_polygons():
        layer = (polygon.layer, polygon.datatype)
        areas[layer] = areas.get(layer, 0) + polygon.area()
    return areas


@needs_peers
@needs_writer
@pytest.mark.parametrize("writer", ["gdstk", "klayout"])
def test_dots_with_a_width_write_back_what_their_ends_cover(writer, tmp_path):
    """Paths of no length with a width, loaded from either peer's GDSII and
    written back in either format, with or without paths_to_polygons, read
    in KLayout, gdstk and load_layout as covering what KLayout reads them to
    cover in the original: a disc for round ends, a box for extended ones,
    nothing for flush ones; within the tolerance along the outline, which the
    polygons of the round ends are drawn to (and a grid step of the odd
    widths' rounding)."""
    original = tmp_path / "dots.gds"
    write_dots_with_width(writer, original)
    theirs = dot_areas_as_klayout_reads(original)
    layers = [(index + 1, 0) for index in range(len(DOTS_WITH_WIDTH))]
    covered = [layer for layer, (_, ends) in zip(layers, DOTS_WITH_WIDTH) if ends != "flush"]
    assert [layer for layer in layers if theirs.get(layer, (0, 0))[0] > 0] == covered
    slack = (zx.config.tolerance + zx.config.grid) * 1000
    loaded = load(original)["T"]
    for name in ("back.gds", "back.oas"):
        for options in ({}, {"paths_to_polygons": False}):
            back = tmp_path / name
            zx.write_layout(back, loaded, **options)
            ours = dot_areas_as_klayout_reads(back)
            peer = dot_areas_as_gdstk_reads(back)
            again = load(back)["T"].get_structures()
            for layer in layers:
                expected, perimeter = theirs.get(layer, (0, 0))
                bound = slack * perimeter
                found = [ours.get(layer, (0, 0))[0], peer.get(layer, 0), sum(s.area() for s in again[layer]) * 1e6]
                assert found == [pytest.approx(expected, abs=bound)] * 3, (name, options, layer)
                # The smallest dots, which the tolerance alone would let vanish, are there.
                assert [area > 0 for area in found] == [layer in covered] * 3, (name, options, layer)


@needs_peers
@needs_writer
@pytest.mark.parametrize("writer", [write_with_gdstk, write_with_klayout], ids=["gdstk", "klayout"])
@pytest.mark.parametrize("seed", range(4))
def test_peer_files_write_back_covering_the_same_ground(writer, seed, tmp_path):
    """Cells with polygons, boxes, paths (some closing on themselves or
    turning back), near circles and texts, placed with turns, reflections,
    magnifications and arrays: loaded and written back as GDSII, every cell
    flattened covers the same ground per layer as the file it came from.
    Arrays turned by other angles than quarter turns put their instances off
    the grid, where each reader rounds them its own way: those are single
    placements here. A path turned by such an angle is drawn from its turned
    spine, which rounds otherwise than its turned outline: there paths stay
    paths."""
    rng = random.Random(seed)
    plan = hierarchy_plan(seed, quarter_turns=seed % 2 == 0)
    for name, level, shapes, placements in plan:
        placements[:] = [(*p[:5], 1, 1, p[7]) if p[2] % 90 else p for p in placements]
        spine = rng.choice(RETURNING_SPINES)
        shapes.append(("path", LAYERS[0], ([(x / 2, y / 2) for x, y in spine], 0.4)))
        shapes.append(("polygon", LAYERS[1], regular_polygon(rng.choice([64, 100, 128]), rng.uniform(1, 5),
                                                             (rng.uniform(-9, 9), rng.uniform(-9, 9)),
                                                             rng.choice([0, 0.5]))))
        shapes.append(("label", (5, 1), (f"t{name}", (round(rng.uniform(-9, 9), 3), round(rng.uniform(-9, 9), 3)))))
    original = tmp_path / "peer.gds"
    writer(plan, original)
    for compact in (False, True):
        cells = load(original, compact=compact)
        for options in [{"paths_to_polygons": False}] + ([{}] if seed % 2 == 0 else []):
            zx.write_layout(tmp_path / "back.gds", *cells.values(), **options)
            assert_same_cover(original, tmp_path / "back.gds")


# --- Bad files


@pytest.mark.parametrize("data, message", [
    (b"", "layout format at byte 0: unrecognized content signature"),
    (gzip.compress(b"\x00\x06\x00\x02" * 8), "layout format at byte 0: gzip input is not supported yet"),
    (b"<svg></svg>", "layout format at byte 0: unrecognized content signature"),
    (b"\x00\x06\x00", "layout format at byte 0: unrecognized content signature"),
    (b"%SEMI", "layout format at byte 0: truncated OASIS magic"),
])
def test_unrecognised_files(write, data, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        load(write(data))


def test_missing_file(tmp_path):
    path = tmp_path / "absent.gds"
    for compact in ("auto", False):
        with pytest.raises(RuntimeError, match=f"^layout file {path} at byte 0: No such file or directory$"):
            load(path, compact=compact)


# --- Bytes after the library, and reads that never end

# In a child: the layout read from a sparse file or, with `pipe`, from a
# named pipe that a thread feeds with the file and then zeros without end;
# what load_layout loaded (flattened as our_flat has it) or what the scene
# holds, and the bytes the process read meanwhile, as JSON. Warnings are
# errors.
READ_PADDED = """
import json, os, threading, warnings
import zelphane.extension as zx
path, pipe, reader = {path!r}, {pipe!r}, {reader!r}
if pipe:
    with open(path, "rb") as source:
        data = source.read({size})
    path += ".pipe"
    os.mkfifo(path)
    def feed():
        try:
            with open(path, "wb") as out:
                out.write(data)
                zeros = bytes(1 << 16)
                while True:
                    out.write(zeros)
        except BrokenPipeError:
            pass
    threading.Thread(target=feed, daemon=True).start()
def bytes_read():
    with open("/proc/self/io") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith("rchar:"))
technology = zx.basic_technology()
before = bytes_read()
with warnings.catch_warnings():
    warnings.simplefilter("error")
    if reader == "load_layout":
        cells = zx.load_layout(path, technology=technology)
        read = {{}}
        for name, component in cells.items():
            read[name] = {{
                "%d,%d" % layer: [[[list(v) for v in s.to_polygon().vertices],
                                   [[list(v) for v in h] for h in s.to_polygon().holes]] for s in structures]
                for layer, structures in component.get_structures().items()}}
    else:
        metadata = zx._ViewportScene.open(path, technology=technology, cache_dir="").metadata()
        read = {{key: metadata[key] for key in ("name", "bounds", "cell_count", "geometry_count")}}
print(json.dumps({{"read": read, "bytes": bytes_read() - before}}))
"""


def padded_library(tmp_path):
    """A gdstk library of two cells (polygons, a path, references), followed
    by a hole of 2*10**10 zero bytes: (path, bytes before the hole)."""
    lib = gdstk.Library()
    child = lib.new_cell("CHILD")
    child.add(gdstk.rectangle((0, 0), (2, 1), layer=1), gdstk.FlexPath([(0, 0), (5, 0), (5, 3)], 0.5, layer=2))
    top = lib.new_cell("TOP")
    top.add(gdstk.Polygon([(0, 0), (3, 0), (0, 2)], layer=3), gdstk.Reference(child, (10, 0)),
            gdstk.Reference(child, (0, 10), rotation=math.pi / 2))
    path = tmp_path / "padded.gds"
    lib.write_gds(path)
    size = path.stat().st_size
    os.truncate(path, size + 2 * 10**10)
    return path, size


@needs_peers
@pytest.mark.parametrize("reader", ["load_layout", "scene"])
@pytest.mark.parametrize("pipe", [False, True], ids=["sparse hole", "endless zeros through a pipe"])
def test_zeros_after_the_library_are_not_read_to_their_end(reader, pipe, tmp_path):
    """Padding after ENDLIB costs what a tape block needs: neither a hole of
    2*10**10 zero bytes nor a pipe that never stops sending zeros is read
    much past the library, and the read gives what KLayout reads."""
    path, size = padded_library(tmp_path)
    script = READ_PADDED.format(path=str(path), pipe=pipe, reader=reader, size=size)
    out = json.loads(run_limited(script, memory=1 << 30, timeout=120))
    # The file is read in blocks of 256 KiB.
    assert out["bytes"] < 1 << 20
    read = out["read"]
    layout = kdb.Layout()
    layout.read(str(path))
    if reader == "load_layout":
        expected = klayout_flat(path)
        assert sorted(read) == sorted(expected)
        for name, per_layer in read.items():
            ours = {tuple(map(int, layer.split(","))): [(hull, holes) for hull, holes in shapes]
                    for layer, shapes in per_layer.items()}
            assert_same_vertex_sets(ours, expected[name])
    else:
        top = layout.top_cell()
        box = top.dbbox()
        assert read["name"] == top.name
        assert sum(read["bounds"], []) == pytest.approx([box.left, box.bottom, box.right, box.top])
        assert read["cell_count"] == layout.cells()
        assert read["geometry_count"] == sum(c.shapes(i).size() for c in layout.each_cell()
                                             for i in layout.layer_indexes())


def open_scene(path):
    return zx._ViewportScene.open(path, technology=zx.basic_technology(), cache_dir="")


@pytest.mark.parametrize("reader", [load, open_scene], ids=["load_layout", "scene"])
@pytest.mark.parametrize("zeros, noted", [(0, True), (4095, True), (4096, False), (10**6, False)])
def test_nonzero_bytes_after_the_library(write, reader, zeros, noted):
    """The two tape blocks after ENDLIB are looked at: a nonzero byte there
    (another library) is noted with its offset; one beyond is never read."""
    data = library(cell("TOP", boundary(1, SQUARE)))
    path = write(data + bytes(zeros) + b"\1\0" + bytes(100))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loaded = reader(path)
    messages = [str(w.message) for w in caught]
    if noted:
        assert len(messages) == 1 and (f"{path}: nonzero trailing tape data at byte {len(data) + zeros} was "
                                       "ignored; only the first library was read") in messages[0]
    else:
        assert messages == []
    if reader is load:
        assert list(loaded) == ["TOP"] and len(loaded["TOP"].structures[(1, 0)]) == 1
    else:
        assert loaded.metadata()["geometry_count"] == 1


@pytest.mark.parametrize("reader", ["load_layout", "scene"])
@pytest.mark.parametrize("filler", [record(0x18), b""], ids=["endless records", "writer that stalls"])
def test_ctrl_c_ends_a_read_from_a_pipe(reader, filler, tmp_path):
    """A pipe that sends a library without end, or stops sending and stays
    open: the read answers Ctrl-C."""
    head = library()[:-4]
    assert_layout_read_interrupted(reader, tmp_path / "endless.gds", head, filler)


def small_library():
    return library(cell("LEAF", boundary(1, TRIANGLE, 0, prop(1, "p"))),
                   cell("TOP", sref("LEAF", (0, 0), transform(True, 2.0, 90.0)),
                        aref("LEAF", 2, 2, [(0, 0), (4000, 0), (0, 4000)]),
                        element(PATH, record(LAYER, 2, int16(2)), record(DATATYPE, 2, int16(0)),
                                record(WIDTH, 3, int32(200)), xy([(0, 0), (5000, 0)])),
                        label(3, "t", (10, 10))))


def test_every_cut_of_a_file_is_a_positioned_error(write):
    data = small_library()
    path = write(data, "whole.gds")
    assert sorted(load(path)) == ["LEAF", "TOP"]
    for cut in range(len(data)):
        path = write(data[:cut], "cut.gds")
        with pytest.raises(RuntimeError) as caught:
            load(path)
        message = str(caught.value)
        assert " at byte " in message, (cut, message)
        if cut >= 4:
            assert message.startswith(f"{path}: "), (cut, message)


def test_cut_inside_a_record_names_where(write):
    data = small_library()
    header_end = data.index(bytes([0, 20, UNITS, 5]))
    path = write(data[:header_end + 2])
    with pytest.raises(RuntimeError, match=f"^{path}: GDSII record header at byte {header_end}: truncated input$"):
        load(path)
    path = write(data[:header_end + 10])
    with pytest.raises(RuntimeError,
                       match=f"^{path}: GDSII record 0x3 payload at byte {header_end + 4}: truncated input$"):
        load(path)


def bad_element_file(*records):
    prefix = library()[:-4] + record(BGNSTR, 2, int16(*[0] * 12)) + record(STRNAME, 6, text("C"))
    return prefix, prefix + b"".join(records) + record(ENDSTR) + record(ENDLIB)


@pytest.mark.parametrize("records, context", [
    ((struct.pack(">HBB", 5, BOUNDARY, 0),), "GDSII record header at byte {at}: invalid record length"),
    ((struct.pack(">HBB", 2, BOUNDARY, 0),), "GDSII record header at byte {at}: invalid record length"),
    ((record(BOUNDARY, 7),), "GDSII record header at byte {at}: invalid data type or payload size"),
    ((record(BOUNDARY), record(LAYER, 2, int16(1)), record(DATATYPE, 2, int16(0)), record(XY, 3, int32(1, 2, 3))),
     "XY record at byte {at+16} in current element: XY must contain 1 to 8191 complete coordinate pairs"),
    ((record(0x3C),), "0x3c record at byte {at} in library/cell: unexpected or geometry-bearing record"),
    ((record(BOUNDARY), record(0x3C)), "0x3c record at byte {at+4} in current element: "
                                       "unknown or invalid geometry-bearing record"),
    ((boundary(1, SQUARE)[:-4] + xy([(5, 5)]) + record(ENDEL),),
     "BOUNDARY record at byte {at} in area element: polygon is not closed"),
    ((sref("LEAF", (0, 0), transform(magnification=0.0)),),
     "MAG record at byte {at+18} in transform: magnification must be positive"),
    ((aref("LEAF", 0, 2, [(0, 0), (1, 0), (0, 1)]),), "COLROW record at byte {at+12} in AREF: "
                                                     "columns and rows must be positive"),
])
def test_malformed_records(write, records, context):
    prefix, data = bad_element_file(*records)
    path = write(data)
    message = re.sub(r"\{at(?:\+(\d+))?\}", lambda m: str(len(prefix) + int(m.group(1) or 0)), context)
    with pytest.raises(RuntimeError) as caught:
        load(path)
    assert str(caught.value).endswith(message), str(caught.value)
    assert str(caught.value).startswith(f"{path}: ")


@pytest.mark.parametrize("meters, user", [(0, 1e-3), (-1e-9, 1e-3), (1e-9, 0), (1e-9, -1)])
def test_units_must_be_positive(write, meters, user):
    data = library(unit=units(meters, user))
    at = data.index(bytes([0, 20, UNITS, 5]))
    path = write(data)
    with pytest.raises(RuntimeError, match=f"^{path}: UNITS record at byte {at} in library UNITS: "
                                           "units must be positive$"):
        load(path)


def test_arrays_too_large_to_expand(write):
    """An axis-aligned array of any size is one reference; a turned one is
    expanded into single references, at most 2^24 of them."""
    def array(columns, rows, rotation):
        return aref("LEAF", columns, rows, [(0, 0), (columns * 10, 0), (0, rows * 10)], transform(rotation=rotation))

    path = write(library(cell("LEAF", boundary(1, SQUARE)), cell("TOP", array(32767, 32767, 90.0))))
    (reference,) = load(path)["TOP"].references
    assert (reference.columns, reference.rows) == (32767, 32767)
    assert tuple(reference.spacing) == pytest.approx((0.01, 0.01))
    path = write(library(cell("LEAF", boundary(1, SQUARE)), cell("TOP", array(4097, 4096, 45.0))))
    with pytest.raises(RuntimeError, match="^layout expanded instance count exceeds configured bound$"):
        load(path)


def load_in_child(path, **kwargs):
    """load_layout in a child process with 1 GiB to spare: "RuntimeError|message"
    for a refused file; for a loaded one "loaded|", the sorted cell names, the
    number of references and the warnings, separated by "|"."""
    return run_limited(f"""
        import warnings
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                cells = zx.load_layout({str(path)!r}, technology=zx.basic_technology(), **{kwargs!r})
            print("loaded", sorted(cells), sum(len(c.references) for c in cells.values()),
                  [str(w.message) for w in caught], sep="|")
        except Exception as error:
            print(type(error).__name__, error, sep="|")
        """).strip()


EXPANSION_REFUSED = "RuntimeError|layout expanded instance count exceeds configured bound"

# 2896 x 2896 is just below 2^23: each array alone is within the bound of
# expanded references, two are within it together and three are not.
SKEWED_ARRAY = aref("LEAF", 2896, 2896, [(0, 0), (28960, 8688), (0, 28960)])
TURNED_ARRAY = aref("LEAF", 2896, 2896, [(0, 0), (28960, 0), (0, 28960)], transform(rotation=45.0))


@pytest.mark.parametrize("array", [SKEWED_ARRAY, TURNED_ARRAY], ids=["skewed", "turned"])
@pytest.mark.parametrize("compact", [False, True])
def test_expanded_arrays_share_one_bound_per_load(write, array, compact):
    """Arrays that cannot stay one reference each expand into single
    references; a few hundred bytes placing six of them in six cells would be
    50 million references, and are refused before any is made."""
    path = write(library(cell("LEAF", boundary(1, SQUARE)), *[cell(f"T{i}", array) for i in range(6)]))
    assert len(path.read_bytes()) < 1000
    assert load_in_child(path, compact=compact) == EXPANSION_REFUSED


def test_arrays_that_are_not_expanded_do_not_count(write):
    """Arrays of cells left out by the filter, or of a cell the file lacks,
    expand into nothing and leave the bound alone."""
    path = write(library(cell("LEAF", boundary(1, SQUARE)), *[cell(f"T{i}", SKEWED_ARRAY) for i in range(6)]))
    assert load_in_child(path, cell_names=["LEAF"]) == "loaded|['LEAF']|0|[]"
    gone = SKEWED_ARRAY.replace(text("LEAF"), text("GONE"))
    path = write(library(cell("LEAF", boundary(1, SQUARE)), *[cell(f"T{i}", gone) for i in range(6)]))
    names = ["LEAF"] + [f"T{i}" for i in range(6)]
    assert load_in_child(path) == f"loaded|{names}|0|[\"cell 'GONE' missing in layout\"]"


def test_small_expanded_arrays_load_every_instance(write):
    """Below the bound, every instance of every expanded array is a reference
    at its own place."""
    skewed = aref("LEAF", 3, 2, [(0, 0), (30000, 9000), (0, 20000)])
    path = write(library(cell("LEAF", boundary(1, SQUARE)), cell("A", skewed), cell("B", skewed)))
    cells = load(path)
    for name in "AB":
        origins = numpy.array(sorted(tuple(r.origin) for r in cells[name].references))
        expected = sorted((10.0 * i, 3.0 * i + 10.0 * j) for i in range(3) for j in range(2))
        assert origins == pytest.approx(numpy.array(expected))
        assert all(r.component is cells["LEAF"] for r in cells[name].references)


def test_reference_cycle_loads_with_a_warning_and_later_operations_refuse(write):
    path = write(library(cell("A", boundary(1, SQUARE), sref("B", (0, 0))),
                         cell("B", boundary(2, SQUARE), sref("A", (5000, 0))),
                         cell("SELF", sref("SELF", (0, 0)))))
    with pytest.warns(RuntimeWarning, match="^reference cycle detected$"):
        cells = load(path)
    assert cells["A"].references[0].component is cells["B"]
    assert cells["B"].references[0].component is cells["A"]
    assert cells["SELF"].references[0].component is cells["SELF"]
    for component in cells.values():
        assert component.detect_dependency_cycle()
        with pytest.raises(RuntimeError):
            component.bounds()
        with pytest.raises(RuntimeError):
            component.get_structures()
    if hasattr(zx, "write_layout"):
        with pytest.raises(RuntimeError):
            zx.write_layout(path.with_name("out.gds"), cells["A"])
        assert not path.with_name("out.gds").exists()


def test_references_to_many_cells_in_random_order_place_their_own_cells(write):
    # Cells placed in random order by two cells, read before and after them,
    # one twice under one name and one never: every reference places the
    # first cell of its name, in file order, and a missing cell's are dropped.
    # The second cell begins with the missing name the first one ends with.
    rng = random.Random(5)
    names = ["EARLY0", "EARLY1", "TWICE", "LATE0", "LATE1", "GONE"]
    orders = {"TOP": [rng.choice(names) for _ in range(600)] + ["GONE"],
              "TOP2": ["GONE", "GONE", "LATE1", "EARLY0", "TWICE", "LATE1"]}
    tops = [cell(top, *[sref(name, (1000 * k, 0)) for k, name in enumerate(order)]) for top, order in orders.items()]
    path = write(library(cell("EARLY0", boundary(1, SQUARE)), cell("EARLY1", boundary(2, SQUARE)),
                         cell("TWICE", boundary(3, SQUARE)), *tops, cell("LATE0", boundary(4, SQUARE)),
                         cell("LATE1", boundary(5, SQUARE)), cell("TWICE", boundary(6, SQUARE))))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        cells = load(path)
    layers = {"EARLY0": 1, "EARLY1": 2, "TWICE": 3, "LATE0": 4, "LATE1": 5}
    for top, order in orders.items():
        found = [(list(r.component.structures), r.origin[0]) for r in cells[top].references]
        assert found == [([(layers[name], 0)], k) for k, name in enumerate(order) if name != "GONE"]
        assert all(r.component is cells[r.component.name] for r in cells[top].references)


@pytest.mark.parametrize("order", [("EARLY", "LATE", "EARLY"), ("LATE", "EARLY", "LATE"), ("EARLY", "GONE", "LATE")])
def test_references_keep_file_order_whether_their_cells_come_before_or_after(write, order):
    # Placements of cells read before may become references at once, those
    # of cells read later only at the end: the order is the file's either way.
    places = [sref(name, (1000 * k, 0)) for k, name in enumerate(order)]
    path = write(library(cell("EARLY", boundary(1, SQUARE)), cell("TOP", *places), cell("LATE", boundary(2, SQUARE))))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        cells = load(path)
    found = [(r.component.name, r.origin[0]) for r in cells["TOP"].references]
    assert found == [(name, k) for k, name in enumerate(order) if name != "GONE"]
