"""Loading OASIS files: files written by KLayout and by gdstk, with and
without compressed blocks and validation, load polygon for polygon as
KLayout itself reads them; circles, labels, properties and names defined
after their use; a changed byte is caught by the file's signature; a unit
finer than the grid warns; files that break a rule of the format without
making their meaning doubtful load as KLayout reads them, with a warning; and
bad files, including those KLayout reads leniently, end in a positioned
error."""

import collections
import math
import re
import warnings
import zlib

import numpy
import pytest

import zelphane.extension as zx
from helpers import assert_layout_read_interrupted
from test_gds_load import (EXPANSION_REFUSED, assert_close_outlines, assert_same_cover, assert_same_vertex_sets,
                           hierarchy_plan, klayout_flat, load_in_child, our_flat)

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None

needs_peers = pytest.mark.skipif(gdstk is None or kdb is None, reason="gdstk and KLayout's module are needed")


@pytest.fixture(scope="module")
def basic():
    return zx.basic_technology()


@pytest.fixture(autouse=True)
def default_technology(basic):
    zx.config.default_technology = basic
    yield
    zx.config.default_technology = None


def load(path, **kwargs):
    return zx.load_layout(path, **kwargs)


# --- Files written by the peers


def klayout_layout(plan):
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
            else:
                spine, width = data
                shapes_of_layer.insert(kdb.DPath([kdb.DPoint(*p) for p in spine], width, width / 2, width / 2))
        for child, origin, rotation, magnification, reflection, columns, rows, spacing in placements:
            trans = kdb.DCplxTrans(magnification, rotation, reflection, *origin)
            a, b = kdb.DVector(spacing[0], 0), kdb.DVector(0, spacing[1])
            target.insert(kdb.DCellInstArray(cells[child].cell_index(), trans, a, b, columns, rows))
        cells.append(target)
    return layout


def write_with_klayout(plan, path, compression_level=None, cblocks=True):
    options = kdb.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_write_cblocks = cblocks
    if compression_level is not None:
        options.oasis_compression_level = compression_level
    klayout_layout(plan).write(str(path), options)


def gdstk_library(plan):
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    cells = []
    for name, level, shapes, placements in plan:
        target = library.new_cell(name)
        for kind, layer, data in shapes:
            if kind == "polygon":
                target.add(gdstk.Polygon(data, *layer))
            elif kind == "box":
                target.add(gdstk.rectangle(data[:2], data[2:], *layer))
            else:
                spine, width = data
                target.add(gdstk.FlexPath(spine, width, ends="extended", simple_path=True, layer=layer[0],
                                          datatype=layer[1]))
        for child, origin, rotation, magnification, reflection, columns, rows, spacing in placements:
            target.add(gdstk.Reference(cells[child], origin, math.radians(rotation), magnification, reflection,
                                       columns, rows, spacing if columns * rows > 1 else None))
        cells.append(target)
    return library


def write_with_gdstk(plan, path, **options):
    gdstk_library(plan).write_oas(str(path), **options)


WRITERS = {
    "klayout": lambda plan, path: write_with_klayout(plan, path),
    "klayout-level10": lambda plan, path: write_with_klayout(plan, path, compression_level=10),
    "klayout-no-cblocks": lambda plan, path: write_with_klayout(plan, path, cblocks=False),
    "gdstk": lambda plan, path: write_with_gdstk(plan, path),
    "gdstk-uncompressed": lambda plan, path: write_with_gdstk(plan, path, compression_level=0),
    "gdstk-crc32": lambda plan, path: write_with_gdstk(plan, path, validation="crc32"),
    "gdstk-checksum": lambda plan, path: write_with_gdstk(plan, path, compression_level=0,
                                                          validation="checksum32"),
    "gdstk-standard-properties": lambda plan, path: write_with_gdstk(plan, path, standard_properties=True),
}


def assert_loads_as_klayout_reads(path, tolerance=None):
    cells = load(path)
    expected = klayout_flat(path)
    assert sorted(cells) == sorted(expected)
    for name, component in cells.items():
        if tolerance is None:
            assert_same_vertex_sets(our_flat(component), expected[name])
        else:
            assert_close_outlines(our_flat(component), expected[name], tolerance)
    return cells


@needs_peers
@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("seed", range(2))
def test_quarter_turn_hierarchies_load_vertex_for_vertex(writer, seed, tmp_path):
    path = tmp_path / "peer.oas"
    WRITERS[writer](hierarchy_plan(seed, quarter_turns=True), path)
    assert_loads_as_klayout_reads(path)


@needs_peers
@pytest.mark.parametrize("writer", ["klayout", "gdstk"])
@pytest.mark.parametrize("seed", range(2))
def test_any_angle_hierarchies_load_within_rounding(writer, seed, tmp_path):
    path = tmp_path / "peer.oas"
    WRITERS[writer](hierarchy_plan(seed + 10, quarter_turns=False), path)
    assert_loads_as_klayout_reads(path, 2e-3)


@needs_peers
def test_references_arrays_and_labels(tmp_path):
    layout = kdb.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 3000, 2000))
    leaf.shapes(layout.layer(7, 3)).insert(kdb.Text("label", kdb.Trans(kdb.Vector(-1500, 4500))))
    top = layout.create_cell("TOP")
    top.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(1, True, kdb.Vector(5000, 6000))))
    top.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(kdb.Vector(-10000, 0)), kdb.Vector(7500, 0),
                                 kdb.Vector(0, 2250), 4, 3))
    path = tmp_path / "refs.oas"
    layout.write(str(path))
    cells = assert_loads_as_klayout_reads(path)
    assert sorted(cells) == ["LEAF", "TOP"]
    (text,) = cells["LEAF"].labels[(7, 3)]
    assert text.text == "label" and tuple(text.origin) == pytest.approx((-1.5, 4.5))
    # KLayout writes instances in an order of its own.
    array, single = sorted(cells["TOP"].references, key=lambda r: r.columns, reverse=True)
    assert single.component is cells["LEAF"] and array.component is cells["LEAF"]
    assert tuple(single.origin) == pytest.approx((5, 6))
    assert (single.rotation, single.x_reflection) == (90, True)
    assert (array.columns, array.rows) == (4, 3)
    assert tuple(array.spacing) == pytest.approx((7.5, 2.25))


@needs_peers
@pytest.mark.parametrize("compression_level", [0, 6])
def test_gdstk_circles_load_as_circles(compression_level, tmp_path):
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    cell = library.new_cell("C")
    cell.add(gdstk.ellipse((3, -4), 2.5, tolerance=1e-4, layer=2))
    cell.add(gdstk.ellipse((-10, 0), 0.75, tolerance=1e-4, layer=2, datatype=1))
    path = tmp_path / "circles.oas"
    library.write_oas(str(path), compression_level=compression_level, circle_tolerance=1e-3)
    cells = load(path)
    circles = [(layer, c) for layer, structures in cells["C"].structures.items() for c in structures]
    assert len(circles) == 2 and all(isinstance(c, zx.Circle) for _, c in circles)
    by_layer = dict(circles)
    assert tuple(by_layer[(2, 0)].center) == pytest.approx((3, -4))
    assert by_layer[(2, 0)].radius == pytest.approx(2.5)
    assert tuple(by_layer[(2, 1)].center) == pytest.approx((-10, 0))
    assert by_layer[(2, 1)].radius == pytest.approx(0.75)
    # KLayout turns the same records into polygons of its own: boxes agree.
    expected = klayout_flat(path)["C"]
    for layer, circle in circles:
        ((hull, _),) = expected[layer]
        assert numpy.array(circle.bounds()) == pytest.approx(
            numpy.array([numpy.min(hull, axis=0), numpy.max(hull, axis=0)]), abs=0.02)


@needs_peers
def test_klayout_properties_reach_cells_elements_and_the_library(tmp_path):
    layout = kdb.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    leaf.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 300, 100), layout.properties_id([["name", "five"]]))
    leaf.prop_id = layout.properties_id([["kind", 42]])
    top = layout.create_cell("TOP")
    top.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(kdb.Vector(1000, -200))),
               layout.properties_id([["a", 1.5], [7, "seven"]]))
    layout.prop_id = layout.properties_id([["library", "yes"]])
    path = tmp_path / "props.oas"
    layout.write(str(path))
    cells, library_properties = load(path, library_properties=True)
    (box,) = cells["LEAF"].structures[(1, 0)]
    assert box.properties["name"] == [b"five"]
    assert cells["LEAF"].properties["kind"] == [42]
    (reference,) = cells["TOP"].references
    assert reference.properties["a"] == [1.5]
    assert library_properties["library"] == [b"yes"]


@needs_peers
def test_standard_properties_and_layer_names(tmp_path):
    """gdstk's standard properties reach the library and, through the
    CELLNAME records, the cells; KLayout's layer names are dropped with a
    warning."""
    path = tmp_path / "standard.oas"
    write_with_gdstk(hierarchy_plan(0, quarter_turns=True), path, standard_properties=True)
    cells, library_properties = load(path, library_properties=True)
    assert "S_MAX_SIGNED_INTEGER_WIDTH" in library_properties
    assert all(len(cell.properties["S_CELL_OFFSET"]) == 1 for cell in cells.values())

    layout = kdb.Layout()
    layout.dbu = 0.001
    layout.create_cell("A").shapes(layout.layer(kdb.LayerInfo(1, 0, "metal"))).insert(kdb.Box(0, 0, 10, 10))
    path = tmp_path / "named.oas"
    layout.write(str(path))
    with pytest.warns(RuntimeWarning, match="LAYERNAME metadata was ignored"):
        cells = load(path)
    assert list(cells["A"].structures) == [(1, 0)]


# Quadrilaterals gdstk stores as TRAPEZOID or CTRAPEZOID records (layer:
# points); the crossing ones with corners crossed on a parallel side or
# outside the record's box.
QUADRILATERALS = {
    1: [(0, 0), (10, 0), (0, 5), (10, 5)],  # bow-tie whose lobes cancel
    2: [(0, 0), (10, 0), (2, 5), (8, 5)],  # bow-tie with lobes of different areas
    3: [(0, 0), (6, 6), (6, 0), (0, 6)],  # on the corners of a square
    4: [(0, 0), (10, 0), (4, 6), (6, 6)],  # 45-degree sides crossing
    5: [(0, 0), (0, 1), (1, 0), (1, 2)],  # vertical sides, corners beyond the record's box
    6: [(0, 0), (0, 1), (2, 1), (2, 2)],  # two triangles meeting at a point
    7: [(0, 0), (10, 0), (7, 5), (3, 5)],  # ordinary trapezoid
    8: [(0, 0), (10, 0), (6, 4), (4, 4)],  # ordinary 45-degree trapezoid
    9: [(0, 0), (0, 1), (0, 0), (0, 2)],  # folding back along a line
}


def oriented(points, turns, mirrored):
    """The points turned by quarter turns, mirrored in x first if asked."""
    for _ in range(turns):
        points = [(-y, x) for x, y in points]
    return [(-x, y) for x, y in points] if mirrored else points


@needs_peers
def test_quadrilaterals_that_cross_themselves_load_as_klayout_reads_them(tmp_path):
    """Every orientation of each shape, side by side: the file loads, as the
    same polygons as gdstk's GDSII file of the same library, covering the
    ground KLayout reads from it; the line covers none and is left out with
    a warning. The viewport opens it with the shapes load_layout gives."""
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    cell = library.new_cell("TOP")
    for layer, points in QUADRILATERALS.items():
        for index in range(8):
            shape = [(x + 30 * index, y + 30 * layer) for x, y in oriented(points, index % 4, index >= 4)]
            cell.add(gdstk.Polygon(shape, layer))
    path, gds = tmp_path / "quadrilaterals.oas", tmp_path / "quadrilaterals.gds"
    library.write_oas(str(path))
    library.write_gds(str(gds))

    def outlines(component):
        return {layer: sorted(sorted(map(tuple, s.vertices.tolist())) for s in group)
                for layer, group in component.structures.items()}

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loaded = load(path)["TOP"]
    assert {str(w.message) for w in caught if w.category is RuntimeWarning} == {
        "layout polygon without area was skipped"}
    assert (9, 0) not in loaded.structures
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert outlines(loaded) == outlines(load(gds)["TOP"])
    back = tmp_path / "back.gds"
    zx.write_layout(back, loaded)
    assert_same_cover(path, back)

    with pytest.warns(RuntimeWarning, match="layout polygon without area was skipped"):
        scene = zx._ViewportScene.open(path, cache_dir="")
    layers = [layer["layer"] for layer in scene.layers()]
    drawn = collections.Counter(tuple(layers[r["layer"]]) for r in scene.geometry()["records"])
    layout = kdb.Layout()
    layout.read(str(path))
    read = {(layout.get_info(i).layer, layout.get_info(i).datatype): layout.top_cell().shapes(i).size()
            for i in layout.layer_indexes()}
    assert read == {(layer, 0): 8 for layer in QUADRILATERALS}
    # The scene draws what load_layout gives: crossed shapes as the pieces
    # they cover, the line not at all.
    assert dict(drawn) == {layer: len(group) for layer, group in loaded.structures.items()}


# --- The signature and the reader's strictness


def gdstk_small(path, **options):
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    leaf = library.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (3, 2), layer=1))
    leaf.add(gdstk.Polygon([(0, 0), (5, 0), (4, 3), (1, 2)], layer=2))
    top = library.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (10, 0), columns=3, rows=2, spacing=(6, 4)))
    top.add(gdstk.Label("here", (1, 1), layer=3))
    library.write_oas(str(path), **options)
    return path.read_bytes()


@needs_peers
@pytest.mark.parametrize("validation", ["crc32", "checksum32"])
def test_a_changed_byte_is_caught_by_the_signature(validation, tmp_path):
    data = gdstk_small(tmp_path / "valid.oas", compression_level=0, validation=validation)
    assert sorted(load(tmp_path / "valid.oas")) == ["LEAF", "TOP"]
    # The label's text, changed to another valid text: only the signature
    # tells.
    at = data.index(b"here")
    changed = data[:at] + b"hare" + data[at + 4:]
    path = tmp_path / "changed.oas"
    path.write_bytes(changed)
    end = len(changed) - 256
    with pytest.raises(RuntimeError, match=f"^{re.escape(str(path))}: END record 2 at byte {end}: "
                                           "validation signature mismatch$"):
        load(path)


def oasis_bytes(*records, end_size=256, unit=1000):
    """A file of hand-made records with START (`unit` grid steps per
    micrometre, tables in START) and an END record of `end_size` bytes."""
    start = b"%SEMI-OASIS\r\n" + bytes([1, 3]) + b"1.0" + bytes([0]) + uint(unit) + bytes([0] * 13)
    end_fixed = 1 + 2 + 1
    padding = end_size - end_fixed
    end = bytes([2]) + uint(padding) + b" " * padding + bytes([0])
    return start + b"".join(records) + end


def uint(value):
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        out.append(group | (0x80 if value else 0))
        if not value:
            return bytes(out)


def string(text):
    return uint(len(text)) + text


def rectangle(layer, x, y, w, h):
    return bytes([20, 0x7B]) + uint(layer) + uint(0) + uint(w) + uint(h) + signed(x) + signed(y)


def signed(value):
    magnitude = abs(value)
    first = ((magnitude & 0x3F) << 1) | (1 if value < 0 else 0)
    rest = magnitude >> 6
    if not rest:
        return bytes([first])
    return bytes([first | 0x80]) + uint(rest)


def cblock(payload, uncompressed=None):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = packer.compress(payload) + packer.flush()
    return (bytes([34, 0]) + uint(len(payload) if uncompressed is None else uncompressed) + uint(len(data)) +
            data)


GRID_NOTE = ("current config.grid does not exactly support the OASIS database unit; "
             "polygon vertices are snapped to config.grid")


def test_units_finer_than_the_grid_snap_with_a_warning(tmp_path):
    path = tmp_path / "fine.oas"
    path.write_bytes(oasis_bytes(bytes([14]) + string(b"U") + rectangle(1, 0, 0, 15011, 14999), unit=10000))
    with pytest.warns(RuntimeWarning, match="polygon vertices are snapped") as caught:
        cells = load(path)
    assert [str(w.message) for w in caught] == [GRID_NOTE]
    (box,) = cells["U"].structures[(1, 0)]
    assert numpy.array(box.bounds()) == pytest.approx(numpy.array([[0, 0], [1.501, 1.5]]))
    # A unit the grid holds loads without a note.
    path.write_bytes(oasis_bytes(bytes([14]) + string(b"U") + rectangle(1, 0, 0, 1501, 1500), unit=1000))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (box,) = load(path)["U"].structures[(1, 0)]
    assert numpy.array(box.bounds()) == pytest.approx(numpy.array([[0, 0], [1.501, 1.5]]))


# The largest file coordinate that scales from nanometres into the 64-bit
# database range, and a triangle placed there.
SCALED_LIMIT = (2**63 - 1) // 100


def triangle_at(x):
    return (bytes([21, 0x3B]) + uint(1) + uint(0) + uint(4) + uint(2) + gdelta(10, 0) + gdelta(-10, 20) +
            signed(x) + signed(0))


@pytest.mark.parametrize("element", [lambda x: rectangle(1, x, 0, 10, 20), triangle_at], ids=["box", "triangle"])
@pytest.mark.parametrize("x", [SCALED_LIMIT - 10, -SCALED_LIMIT, SCALED_LIMIT + 1, -SCALED_LIMIT - 1])
def test_coordinates_at_the_edge_of_the_scaled_range(element, x, tmp_path):
    path = tmp_path / "edge.oas"
    data = oasis_bytes(bytes([14]) + string(b"E") + element(x))
    path.write_bytes(data)
    if abs(x) <= SCALED_LIMIT:
        (shape,) = load(path)["E"].structures[(1, 0)]
        assert shape.bounds()[0][0] == pytest.approx(x * 1e-3)
        return
    with pytest.raises(RuntimeError, match=f"^{re.escape(str(path))}: (RECTANGLE record 20|POLYGON record 21) at byte "
                                           r"\d+: GDSII area coordinate: scaled value is outside the coordinate range$"):
        load(path)


def test_hand_made_file_with_names_after_use_loads(tmp_path):
    # CELL by reference 0 and a placement of reference 1 before the CELLNAME
    # records that name them; the placed cell comes last.
    data = oasis_bytes(bytes([13, 0]), rectangle(1, 0, 0, 1000, 500), bytes([17, 0xF0, 1]) + signed(0) + signed(0),
                       bytes([3]) + string(b"TOP"), bytes([3]) + string(b"LEAF"),
                       bytes([14]) + string(b"LEAF") + rectangle(2, 5, 5, 10, 10))
    path = tmp_path / "names.oas"
    path.write_bytes(data)
    cells = load(path)
    assert sorted(cells) == ["LEAF", "TOP"]
    (reference,) = cells["TOP"].references
    assert reference.component is cells["LEAF"]
    (box,) = cells["TOP"].structures[(1, 0)]
    assert numpy.array(box.bounds()) == pytest.approx(numpy.array([[0, 0], [1, 0.5]]))


@needs_peers
def test_klayout_reads_leniently_what_we_refuse(tmp_path):
    """Trailing bytes, an END record one byte short, a CELL record inside a
    CBLOCK and a CBLOCK declaring more bytes than it holds: KLayout reads
    each, we refuse each with the record and byte."""
    cell_body = bytes([14]) + string(b"A") + rectangle(1, 0, 0, 10, 10)
    trailing = oasis_bytes(cell_body) + b"\0"
    short = oasis_bytes(cell_body, end_size=255)
    cases = [
        (trailing, f"END record 2 at byte {len(trailing) - 257}: trailing bytes follow END"),
        (short, f"END record 2 at byte {len(short) - 255}: END record is not exactly 256 bytes"),
        (oasis_bytes(cblock(cell_body)), "CELL record 14 at byte 34 (CBLOCK at byte 34, decompressed byte 0): "
                                         "CELL is forbidden inside CBLOCK"),
        (oasis_bytes(bytes([14]) + string(b"A") + cblock(rectangle(1, 0, 0, 10, 10), uncompressed=20)),
         "CBLOCK record 34 at byte 37: decompressed byte count does not match the declared count"),
    ]
    for index, (data, message) in enumerate(cases):
        path = tmp_path / f"lenient{index}.oas"
        path.write_bytes(data)
        layout = kdb.Layout()
        layout.read(str(path))
        assert layout.cell("A") is not None
        with pytest.raises(RuntimeError) as caught:
            load(path)
        # A failure inside a CBLOCK is named by the CBLOCK and, when it ends a
        # record, by that record as well.
        assert str(caught.value).startswith(f"{path}: ") and str(caught.value).endswith(message), message


def cell(name):
    return bytes([14]) + string(name)


def full_rectangle(layer, datatype, x, y, w, h):
    return bytes([20, 0x7B]) + uint(layer) + uint(datatype) + uint(w) + uint(h) + signed(x) + signed(y)


def int_property(name, *values):
    return bytes([28, len(values) << 4 | 0x04]) + string(name) + b"".join(uint(8) + uint(v) for v in values)


# Files other tools write that break a rule of the format without making their
# meaning doubtful: each loads as KLayout reads it, with a warning that names
# the first record concerned.
LENIENT_FILES = {
    "values_kept_across_cells": (
        cell(b"A") + full_rectangle(1, 2, 0, 0, 10, 20) + cell(b"B") + bytes([20, 0x18]) + signed(100) + signed(50),
        "RECTANGLE record 20 at byte 48: undefined OASIS modal variable layer keeps its value from before the last "
        "CELL or name record"),
    "datatype_never_set": (
        cell(b"A") + bytes([20, 0x79]) + uint(3) + uint(10) + uint(20) + signed(0) + signed(0),
        "RECTANGLE record 20 at byte 37: undefined OASIS modal variable datatype reads as 0"),
    "path_extensions_never_set": (
        cell(b"A") + bytes([22, 0x7B]) + uint(1) + uint(0) + uint(5) + uint(0) + uint(1) + signed(100) + signed(0)
        + signed(0),
        "PATH record 22 at byte 37: undefined OASIS modal variable path-start-extension reads as 0"),
    "property_repeated_in_the_next_cell": (
        cell(b"A") + full_rectangle(1, 0, 0, 0, 10, 10) + int_property(b"p", 1) + cell(b"B")
        + full_rectangle(1, 0, 0, 0, 10, 10) + bytes([29]),
        "LAST_PROPERTY record 29 at byte 62: undefined OASIS modal variable last-property-name keeps its value"),
    "value_reuse_with_a_count": (
        cell(b"A") + full_rectangle(1, 0, 0, 0, 10, 10) + int_property(b"p", 1, 2)
        + full_rectangle(1, 0, 20, 0, 10, 10) + bytes([28, 0x3C]) + string(b"q"),
        "PROPERTY record 28 at byte 61: PROPERTY value reuse has a nonzero UUUU field, which is ignored"),
    "cellname_repeated": (
        bytes([4]) + string(b"A") + uint(5) + bytes([4]) + string(b"A") + uint(5) + bytes([13]) + uint(5)
        + full_rectangle(1, 0, 0, 0, 10, 10),
        "CELLNAME record 4 at byte 38: CELLNAME table repeats reference 5 with the same value"),
    "names_with_spaces_and_utf8": (
        cell("µ ring".encode()) + full_rectangle(1, 0, 0, 0, 10, 10) + int_property(b"a b", 1) + cell(b"top cell")
        + bytes([17, 0xB0]) + string("µ ring".encode()) + signed(50) + signed(0),
        "CELL record 14 at byte 34: OASIS CELL name 'µ ring' holds characters outside the n-string set and is read "
        "as given (4 occurrences)"),
}


@needs_peers
@pytest.mark.parametrize("case", list(LENIENT_FILES))
def test_files_klayout_reads_load_alike_with_a_warning(case, tmp_path):
    body, note = LENIENT_FILES[case]
    path = tmp_path / "lenient.oas"
    path.write_bytes(oasis_bytes(body))
    with pytest.warns(RuntimeWarning) as caught:
        cells = assert_loads_as_klayout_reads(path)
    assert any(f"{path}: {note}" in str(w.message) for w in caught), [str(w.message) for w in caught]
    layout = kdb.Layout()
    layout.read(str(path))
    for name, component in cells.items():
        ours = sorted(sorted((k, v) for k, v in s.properties.items())
                      for structures in component.structures.values() for s in structures)
        theirs = sorted(sorted(shape.properties().items())
                        for index in layout.layer_indexes() for shape in layout.cell(name).shapes(index).each())
        # One value per PROPERTY record on our side; a record of several values
        # gives a list.
        theirs = [[(k, [v]) for k, v in props] for props in theirs]
        assert ours == theirs, name


@needs_peers
def test_what_stays_ambiguous_stays_refused(tmp_path):
    """KLayout reads each of these, but a second reading is as likely: a NUL
    in a name (KLayout ends the name there), a reference given two names, and
    two cells defined through two references of one name (one cell twice, or
    two cells that share a name)."""
    two_cells = bytes([3]) + string(b"A") + bytes([3]) + string(b"A") + bytes([13, 0]) + \
        full_rectangle(1, 0, 0, 0, 10, 10) + bytes([13, 1]) + full_rectangle(1, 0, 50, 0, 10, 10)
    cases = [
        (cell(b"a\0b") + full_rectangle(1, 0, 0, 0, 10, 10),
         "CELL record 14 at byte 34: OASIS CELL name contains an invalid character"),
        (bytes([4]) + string(b"A") + uint(5) + bytes([4]) + string(b"B") + uint(5) + bytes([13]) + uint(5)
         + full_rectangle(1, 0, 0, 0, 10, 10), "CELLNAME record 4 at byte 38: CELLNAME table repeats reference 5"),
        (two_cells, f"END record 2 at byte {34 + len(two_cells)}: CELL records of CELLNAME references 0 and 1 "
                    "share the name 'A'"),
    ]
    for index, (body, message) in enumerate(cases):
        path = tmp_path / f"ambiguous{index}.oas"
        path.write_bytes(oasis_bytes(body))
        with pytest.raises(RuntimeError, match="^" + re.escape(f"{path}: {message}") + "$"):
            load(path)


@needs_peers
def test_every_cut_of_a_file_is_a_positioned_error(tmp_path):
    data = gdstk_small(tmp_path / "whole.oas")
    path = tmp_path / "cut.oas"
    for cut in range(13, len(data)):
        path.write_bytes(data[:cut])
        with pytest.raises(RuntimeError) as caught:
            load(path)
        message = str(caught.value)
        assert message.startswith(f"{path}: ") and " at byte " in message, (cut, message)


@pytest.mark.parametrize("data, message", [
    (b"%SEMI-OASIS\r\n", "START record 1 at byte 13: OASIS START record ID at byte 13: truncated input"),
    (b"%SEMI-OASIS\r\n\x00", "PAD record 0 at byte 13: expected START as the first record"),
    (b"%SEMI-OASIS\r\n\x01\x031.1", "START record 1 at byte 13: unsupported OASIS version"),
    (b"%SEMI-OASIS\r\n\x01\x031.0", "START record 1 at byte 13: OASIS real type at byte 18: truncated input"),
])
def test_bad_starts(data, message, tmp_path):
    path = tmp_path / "bad.oas"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match="^" + re.escape(f"{path}: {message}") + "$"):
        load(path)


@pytest.fixture(scope="module")
def padding_block(tmp_path_factory):
    """A file whose one CBLOCK, of half a megabyte, inflates to 500 MiB of
    PAD records: within the bound on CBLOCK bytes, and many seconds of
    records to read."""
    size = 500 << 20
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(1 << 20)
    data = b"".join(packer.compress(zeros) for _ in range(size >> 20)) + packer.flush()
    path = tmp_path_factory.mktemp("padding") / "padding.oas"
    path.write_bytes(oasis_bytes(bytes([34, 0]) + uint(size) + uint(len(data)) + data))
    return path


@pytest.mark.parametrize("reader", ["load_layout", "scene"])
@pytest.mark.parametrize("source", ["block of padding", "endless padding through a pipe", "writer that stalls"])
def test_ctrl_c_ends_a_long_read(reader, source, padding_block, tmp_path):
    """A small file whose CBLOCK inflates to more records than it holds
    bytes, a pipe that sends PAD records without end, and one that stops
    sending and stays open: the read answers Ctrl-C."""
    if source == "block of padding":
        assert_layout_read_interrupted(reader, padding_block)
    else:
        head = oasis_bytes()[:-256]
        filler = bytes(1) if source == "endless padding through a pipe" else b""
        assert_layout_read_interrupted(reader, tmp_path / "endless.oas", head, filler)


def test_reference_cycle_is_refused(tmp_path):
    a = bytes([14]) + string(b"A") + bytes([17, 0xB0]) + string(b"B") + signed(0) + signed(0)
    b = bytes([14]) + string(b"B") + bytes([17, 0xB0]) + string(b"A") + signed(0) + signed(0)
    data = oasis_bytes(a, b)
    path = tmp_path / "cycle.oas"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match="^" + re.escape(f"{path}: END record 2 at byte {len(data) - 256}: "
                                                           "reference cycle detected") + "$"):
        load(path)


def place(target, x):
    """A single placement at (x, 0) of a cell by name (bytes) or by number."""
    if isinstance(target, int):
        return bytes([17, 0xF0]) + uint(target) + signed(x) + signed(0)
    return bytes([17, 0xB0]) + string(target) + signed(x) + signed(0)


def cellname(name, number):
    return bytes([4]) + string(name) + uint(number)


def cell_number(number):
    return bytes([13]) + uint(number)


# Files whose placements meet their cells before the cells or their final
# names: the references of TOP (placed cell, its layer, x in micrometres,
# properties) come in file order and place the first cell of each final name,
# as a load that only keeps the cells a filter names builds them.
PLACED_BEFORE_NAMED = {
    "numbered_cells_in_file_order": (
        cell_number(0) + full_rectangle(1, 0, 0, 0, 10, 10) + cell_number(1) + place(0, 0) + place(2, 1000)
        + place(0, 2000) + cell_number(2) + full_rectangle(2, 0, 0, 0, 10, 10)
        + cellname(b"EARLY", 0) + cellname(b"TOP", 1) + cellname(b"LATE", 2),
        [("EARLY", 1, 0, {}), ("LATE", 2, 1, {}), ("EARLY", 1, 2, {})]),
    "cells_read_later_or_never": (
        cell(b"TOP") + place(b"LATE", 0) + place(b"GONE", 1000) + place(b"LATE", 2000) + place(b"GONE", 3000)
        + cell(b"LATE") + full_rectangle(1, 0, 0, 0, 10, 10),
        [("LATE", 1, 0, {}), ("LATE", 1, 2, {})]),
    "a_numbered_cell_named_at_the_end_comes_first": (
        cell_number(0) + full_rectangle(1, 0, 0, 0, 10, 10) + cell(b"X") + full_rectangle(2, 0, 0, 0, 10, 10)
        + cell(b"TOP") + place(b"X", 0) + cellname(b"X", 0),
        [("X", 1, 0, {})]),
    "a_cell_read_later_loses_its_name_to_a_numbered_one": (
        cell(b"TOP") + place(b"X", 0) + cell_number(0) + full_rectangle(1, 0, 0, 0, 10, 10) + cell(b"X")
        + full_rectangle(2, 0, 0, 0, 10, 10) + cellname(b"X", 0),
        [("X", 1, 0, {})]),
    "a_named_cell_comes_before_the_numbered_one": (
        cell(b"X") + full_rectangle(2, 0, 0, 0, 10, 10) + cell_number(0) + full_rectangle(1, 0, 0, 0, 10, 10)
        + cell(b"TOP") + place(0, 0) + place(b"X", 1000) + cellname(b"X", 0),
        [("X", 2, 0, {}), ("X", 2, 1, {})]),
    "a_property_string_defined_after_use": (
        cell(b"LEAF") + full_rectangle(1, 0, 0, 0, 10, 10) + cell(b"TOP") + place(b"LEAF", 0)
        + bytes([28, 0x14]) + string(b"p") + uint(15) + uint(7) + place(b"LEAF", 1000)
        + bytes([10]) + string(b"late") + uint(7),
        [("LEAF", 1, 0, {"p": [b"late"]}), ("LEAF", 1, 1, {})]),
}


@pytest.mark.parametrize("case", list(PLACED_BEFORE_NAMED))
def test_placements_before_their_names_are_final(case, tmp_path):
    body, expected = PLACED_BEFORE_NAMED[case]
    path = tmp_path / "placed.oas"
    path.write_bytes(oasis_bytes(body))
    notes = []
    for options in ({}, {"cell_names": ["TOP"]}):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            cells = load(path, **options)
        notes.append([str(w.message) for w in caught])
        references = cells["TOP"].references
        found = [(r.component.name, *[layer for layer, _ in r.component.structures], round(r.origin[0]),
                  dict(r.properties.items())) for r in references]
        assert found == expected
        assert all(r.component is cells[r.component.name] for r in references)
    assert notes[0] == notes[1]


def gdelta(dx, dy):
    """A general delta in its two-value form."""
    return uint(abs(dx) << 2 | (2 if dx < 0 else 0) | 1) + signed(dy)


def skewed_lattice(columns, rows):
    """Repetition of arbitrary lattice vectors, (10, 3) and (0, 10)."""
    return uint(8) + uint(columns - 2) + uint(rows - 2) + gdelta(10, 3) + gdelta(0, 10)


def offset_list(count):
    """Repetition of `count` explicit offsets, each one unit east of the last."""
    return uint(10) + uint(count - 2) + bytes([0x10]) * (count - 1)


def leaf_placements(*repetitions):
    """A placement of LEAF at the origin with each repetition; after the first,
    the cell and the position are the modal ones."""
    first, *rest = repetitions
    return (bytes([17, 0xB8]) + string(b"LEAF") + signed(0) + signed(0) + first +
            b"".join(bytes([17, 0x08]) + repetition for repetition in rest))


LEAF = bytes([14]) + string(b"LEAF") + rectangle(1, 0, 0, 10, 10)


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("case", ["lattices in six cells", "one offset list repeated"])
def test_expanded_repetitions_share_one_bound_per_load(case, compact, tmp_path):
    """Repetitions that cannot stay one reference expand into single
    references: six lattices of almost 2^23 in six cells (a few hundred
    bytes), or one list of 2^20 offsets that a hundred placements repeat for
    three bytes each, are refused before they take gigabytes."""
    if case == "lattices in six cells":
        cells = [bytes([14]) + string(f"T{i}".encode()) + leaf_placements(skewed_lattice(2896, 2896))
                 for i in range(6)]
    else:
        cells = [bytes([14]) + string(b"T") + leaf_placements(offset_list(1 << 20), *[uint(0)] * 99)]
    path = tmp_path / "expanded.oas"
    path.write_bytes(oasis_bytes(LEAF, *cells))
    outcome = load_in_child(path, compact=compact)
    assert outcome.startswith("RuntimeError|") and outcome.endswith(EXPANSION_REFUSED.split("|")[1]), outcome


def test_small_expanded_repetitions_load_every_instance(tmp_path):
    placements = leaf_placements(skewed_lattice(3, 2), offset_list(4), uint(0))
    path = tmp_path / "small.oas"
    path.write_bytes(oasis_bytes(LEAF, bytes([14]) + string(b"T") + placements))
    cells = load(path)
    origins = numpy.array(sorted(tuple(r.origin) for r in cells["T"].references))
    expected = sorted([(10.0 * i, 3.0 * i + 10.0 * j) for i in range(3) for j in range(2)] +
                      [(float(i), 0.0) for i in range(4)] * 2)
    assert origins == pytest.approx(numpy.array(expected) * 1e-3)
