"""OASIS writing: Component.write_oas and write_layout with OASIS file names.
Files are read back with gdstk and KLayout (flattened geometry per layer,
instance transforms and arrays, labels, paths, properties) and, for what the
peers hide, record by record with a small reader of the records we write;
refusals before any file exists."""

import fractions
import math
import re
import struct
import warnings
import zlib

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import Circle, Component, Label, LayerSpec, Path, Polygon, Properties, Rectangle, Reference
from zelphane.extension import Technology
from helpers import assert_lattice_instances, interrupt_child, reference_positions, run_in_child
from test_gds_write import (assert_same_layer_geometry, exact, grid, kl_instance_origins, kl_layer_geometry,  # noqa: F401
                            random_tree, tech)

gdstk = pytest.importorskip("gdstk")
klayout_db = pytest.importorskip("klayout.db")

LAYERS = [(1, 0), (2, 3)]


def write(path, *components, **kwargs):
    """write_layout that fails on any warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zx.write_layout(str(path), *components, **kwargs)
    return path


# --- A reader of the records this writer produces


class Bytes:
    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        self.at += 1
        return self.data[self.at - 1]

    def take(self, n):
        self.at += n
        assert self.at <= len(self.data), "truncated"
        return self.data[self.at - n:self.at]

    def uint(self):
        value, shift = 0, 0
        while True:
            b = self.byte()
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value

    def sint(self):
        v = self.uint()
        return -(v >> 1) if v & 1 else v >> 1

    def string(self):
        return self.take(self.uint())

    def real(self, kind=None):
        kind = self.uint() if kind is None else kind
        if kind in (0, 1):
            return (-1) ** kind * fractions.Fraction(self.uint())
        if kind in (2, 3):
            return (-1) ** kind * fractions.Fraction(1, self.uint())
        if kind in (4, 5):
            return (-1) ** kind * fractions.Fraction(self.uint(), self.uint())
        if kind == 6:
            return struct.unpack("<f", self.take(4))[0]
        assert kind == 7, kind
        return struct.unpack("<d", self.take(8))[0]

    def gdelta(self):
        first = self.uint()
        if not first & 1:
            dx, dy = [(1, 0), (0, 1), (-1, 0), (0, -1), (1, 1), (-1, 1), (-1, -1), (1, -1)][(first >> 1) & 7]
            return (dx * (first >> 4), dy * (first >> 4))
        x = -(first >> 2) if first & 2 else first >> 2
        second = self.uint()
        return (x, -(second >> 1) if second & 1 else second >> 1)

    def point_list(self):
        assert self.uint() == 4, "only point-list type 4 is written"
        return [self.gdelta() for _ in range(self.uint())]

    def repetition(self):
        kind = self.uint()
        if kind == 1:
            return (1, self.uint() + 2, self.uint() + 2, self.uint(), self.uint())
        if kind in (2, 3):
            return (kind, self.uint() + 2, self.uint())
        if kind == 8:
            return (8, self.uint() + 2, self.uint() + 2, self.gdelta(), self.gdelta())
        assert kind == 9, kind
        return (9, self.uint() + 2, self.gdelta())

    def property_values(self, info):
        count = info >> 4
        if count == 15:
            count = self.uint()
        values = []
        for _ in range(count):
            kind = self.uint()
            if kind <= 7:
                values.append(self.real(kind))
            elif kind == 8:
                values.append(self.uint())
            elif kind == 9:
                values.append(self.sint())
            elif kind <= 12:
                values.append(self.string())
            else:
                values.append(("ref", self.uint()))
        return values


def parse_record(r, record_id):
    """The fields of one record as a dict; `info` is the raw info byte."""
    f = {"id": record_id}
    if record_id in (17, 18):
        f["info"] = info = r.byte()
        if info & 0x80:
            f["cell"] = r.uint() if info & 0x40 else r.string()
        if record_id == 18:
            if info & 0x04:
                f["mag"] = r.real()
            if info & 0x02:
                f["angle"] = r.real()
        f["x"], f["y"] = (r.sint() if info & 0x20 else None), (r.sint() if info & 0x10 else None)
        if info & 0x08:
            f["repetition"] = r.repetition()
    elif record_id == 19:
        f["info"] = info = r.byte()
        if info & 0x40:
            f["text"] = r.uint() if info & 0x20 else r.string()
        if info & 0x01:
            f["layer"] = r.uint()
        if info & 0x02:
            f["type"] = r.uint()
        f["x"], f["y"] = (r.sint() if info & 0x10 else None), (r.sint() if info & 0x08 else None)
        assert not info & 0x04
    elif record_id in (20, 21, 22, 27):
        f["info"] = info = r.byte()
        if info & 0x01:
            f["layer"] = r.uint()
        if info & 0x02:
            f["datatype"] = r.uint()
        if record_id == 20:
            f["w"] = r.uint() if info & 0x40 else None
            f["h"] = r.uint() if info & 0x20 else None
        elif record_id == 21:
            f["points"] = r.point_list()
        elif record_id == 22:
            f["half_width"] = r.uint()
            f["scheme"] = scheme = r.uint()
            if scheme >> 2 == 3:
                f["start"] = r.sint()
            if scheme & 3 == 3:
                f["end"] = r.sint()
            f["points"] = r.point_list()
        else:
            f["radius"] = r.uint()
        f["x"], f["y"] = (r.sint() if info & 0x10 else None), (r.sint() if info & 0x08 else None)
        assert not info & 0x04, "no geometry repetition is written"
    elif record_id == 28:
        f["info"] = info = r.byte()
        assert info & 0x06 == 0x06, "names are always references"
        f["name"] = r.uint()
        f["values"] = r.property_values(info)
    else:
        raise AssertionError(f"unexpected record {record_id} at {r.at}")
    return f


def parse_body(data):
    r, records = Bytes(data), []
    while r.at < len(data):
        records.append(parse_record(r, r.uint()))
    return records


class OasFile:
    """Top-level structure: unit, library properties, cells (raw bytes of
    their bodies and whether they came in a CBLOCK), name tables, END."""

    def __init__(self, path):
        data = open(path, "rb").read()
        r = Bytes(data)
        assert r.take(13) == b"%SEMI-OASIS\r\n"
        assert r.uint() == 1 and r.string() == b"1.0"
        self.unit_bytes = data[r.at:]
        self.unit = r.real()
        assert r.uint() == 1, "table offsets are in the END record"
        self.library_properties, self.cells, self.compressed, self.packed = [], [], [], []
        self.tables = {4: {}, 6: {}, 8: {}, 10: {}}
        self.table_starts = {}
        current = self.library_properties
        while True:
            start = r.at
            record_id = r.uint()
            if record_id == 13:
                assert r.uint() == len(self.cells)
                self.cells.append(b"")
                self.compressed.append(None)
                current = None
            elif record_id == 34:
                assert r.uint() == 0
                size, packed = r.uint(), r.uint()
                self.packed.append(r.take(packed))
                body = zlib.decompress(self.packed[-1], -15)
                assert len(body) == size
                assert self.compressed[-1] is None and self.cells[-1] == b""
                self.cells[-1], self.compressed[-1] = body, True
            elif record_id in self.tables:
                self.table_starts.setdefault(record_id, start)
                name = r.string()
                self.tables[record_id][r.uint()] = name
            elif record_id == 2:
                self.end = data[start:]
                e = Bytes(self.end)
                e.uint()
                self.offsets = []
                for _ in range(6):
                    assert e.uint() == 1, "strict tables"
                    self.offsets.append(e.uint())
                assert set(e.string()) <= {0}
                assert e.uint() == 0 and e.at == len(self.end)
                break
            elif current is not None:
                current.append(parse_record(r, record_id))
            else:
                # A raw cell body: everything up to the next top-level record.
                r.at = start
                body_start = r.at
                while True:
                    mark = r.at
                    next_id = r.uint()
                    if next_id in (13, 2, 4, 6, 8, 10):
                        r.at = mark
                        break
                    parse_record(r, next_id)
                self.cells[-1], self.compressed[-1] = data[body_start:r.at], False
        self.names = [self.tables[4][i].decode() for i in range(len(self.cells))]

    def body(self, name):
        return parse_body(self.cells[self.names.index(name)])

    def property(self, record):
        return self.tables[8][record["name"]].decode(), [
            self.tables[10][v[1]] if isinstance(v, tuple) else v for v in record["values"]]


def geometry(records):
    return [r for r in records if r["id"] in (20, 21, 22, 27)]


# --- Peers


def kl_layout(path):
    layout = klayout_db.Layout()
    layout.read(str(path))
    return layout


def kl_top(layout, name):
    cell = layout.cell(name)
    assert cell is not None, name
    return cell


def gds_cells(path):
    return {cell.name: cell for cell in gdstk.read_oas(str(path)).cells}


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("level", [0, 9])
def test_hierarchy_reads_the_same_in_both_peers(tmp_path, tech, seed, level):
    top = random_tree(seed, tech)
    path = write(tmp_path / "tree.oas", top, compression_level=level)

    cells = gds_cells(path)
    assert set(cells) == {"top", "mid0", "mid1", "leaf0", "leaf1", "leaf2"}
    layout = kl_layout(path)
    kl_cell = kl_top(layout, "top")
    for layer in LAYERS:
        polygons = cells["top"].get_polygons(layer=layer[0], datatype=layer[1])
        box = None
        if polygons:
            (x0, y0), (x1, y1) = gdstk.Polygon([p for polygon in polygons for p in polygon.points]).bounding_box()
            box = [x0, y0, x1, y1]
        assert_same_layer_geometry(top, sum(p.area() for p in polygons), len(polygons), box, layer, 2e-3)
        assert_same_layer_geometry(top, *kl_layer_geometry(layout, kl_cell, layer), layer, 2e-3)


def test_files_load_back_as_written(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (3, 2)), Circle(2, (5, 5)),
                                       make_path((0.25, 0.5)), (7, 3), Label("pin", (1, 1)))
    top = Component("top", tech).add(
        Reference(leaf, (1.5, -2), 90, 1, True), Reference(leaf, (0, 0), 30, 2, columns=3, rows=2, spacing=(20, -15)),
        Reference(leaf, (4, 4), columns=1, rows=3, spacing=(0, -9)), LAYERS[1],
        Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], [[(3, 3), (7, 3), (7, 7), (3, 7)]]))
    top.properties["note"] = ["top", 3]
    top.references[1].properties["inst"] = [-7]
    path = write(tmp_path / "round.oas", top, paths_to_polygons=False)
    cells = zx.load_layout(str(path), technology=tech)
    assert sorted(cells) == ["leaf", "top"]
    loaded = cells["top"]
    # Strings come back as the bytes written.
    assert loaded.properties["note"] == [b"top", 3]
    for ours, theirs in zip(top.references, loaded.references):
        assert theirs.component is cells["leaf"]
        assert (theirs.rotation, theirs.scaling, theirs.x_reflection) == pytest.approx(
            (ours.rotation, ours.scaling, ours.x_reflection))
        assert (theirs.columns, theirs.rows) == (ours.columns, ours.rows)
        assert tuple(theirs.origin) == pytest.approx(tuple(ours.origin))
        assert tuple(theirs.spacing) == pytest.approx(tuple(ours.spacing))
    assert loaded.references[1].properties["inst"] == [-7]
    for component in (leaf, top):
        for layer in LAYERS:
            assert sum(s.area() for s in cells[component.name].get_structures(layer)) == pytest.approx(
                sum(s.area() for s in component.get_structures(layer)), rel=1e-3), (component.name, layer)
    (label,) = cells["leaf"].labels[(7, 3)]
    assert (label.text, tuple(label.origin)) == ("pin", pytest.approx((1, 1)))


# --- Placements


def instance_origins(reference):
    columns, rows = reference.columns, reference.rows
    sx, sy = reference.spacing
    ox, oy = reference.origin
    return sorted((round(ox + c * sx, 6), round(oy + r * sy, 6)) for r in range(rows) for c in range(columns))


def gdstk_instance_origins(reference):
    ox, oy = reference.origin
    repetition = reference.repetition
    offsets = repetition.get_offsets() if repetition.size > 0 else [(0, 0)]
    return sorted((round(ox + dx, 6), round(oy + dy, 6)) for dx, dy in offsets)


@pytest.mark.parametrize("rotation, reflection, scaling, columns, rows, spacing", [
    (0, False, 1, 1, 1, (10, 25)),
    (90, True, 2, 1, 1, (10, 25)),
    (-270, False, 0.5, 3, 2, (10, 25)),
    (180, True, 1.5, 2, 4, (-10, 25)),
    (270, False, 1, 4, 1, (-7, 0)),
    (0, False, 1, 1, 3, (0, -6)),
    (33.3, True, 3, 2, 2, (3, -1)),
    (45, False, 1, 3, 2, (4, -5)),
])
def test_instances_keep_transform_and_array_positions(tmp_path, tech, rotation, reflection, scaling, columns, rows,
                                                      spacing):
    leaf = Component("leaf", tech).add(LAYERS[0], Polygon([(0, 0), (4, 0), (4, 1), (1, 3)]))
    reference = Reference(leaf, (7.5, -3.25), rotation, scaling, reflection, columns=columns, rows=rows,
                          spacing=spacing)
    top = Component("top", tech).add(reference)
    path = write(tmp_path / "refs.oas", top)

    layout = kl_layout(path)
    (instance,) = kl_top(layout, "top").each_inst()
    assert kl_instance_origins(instance) == instance_origins(reference)
    trans = instance.dcplx_trans
    assert layout.cell(instance.cell_index).name == "leaf"
    assert trans.is_mirror() == reflection
    assert trans.mag == pytest.approx(scaling)
    assert (trans.angle - rotation + 180) % 360 - 180 == pytest.approx(0, abs=1e-9)

    (theirs,) = gds_cells(path)["top"].references
    assert theirs.cell.name == "leaf"
    assert gdstk_instance_origins(theirs) == instance_origins(reference)
    assert theirs.x_reflection == reflection
    assert theirs.magnification == pytest.approx(scaling)
    assert (math.degrees(theirs.rotation) - rotation + 180) % 360 - 180 == pytest.approx(0, abs=1e-9)
    assert_same_layer_geometry(top, *kl_layer_geometry(layout, kl_top(layout, "top"), LAYERS[0]), LAYERS[0], 2e-3)


@pytest.mark.parametrize("columns, rows, spacing, repetition", [
    (3, 1, (5, 0), (2, 3, 5000)),
    (1, 4, (0, -2), (9, 4, (0, -2000))),
    (4, 1, (-2, 7), (9, 4, (-2000, 0))),
    (1, 3, (9, 4), (3, 3, 4000)),
    (2, 2, (3, -1), (8, 2, 2, (3000, 0), (0, -1000))),
    (2, 2, (3, 0), (1, 2, 2, 3000, 0)),
    (1, 1, (3, 3), None),
])
def test_repetition_forms(tmp_path, tech, columns, rows, spacing, repetition):
    leaf = Component("leaf", tech)
    top = Component("top", tech).add(Reference(leaf, (1, 1), columns=columns, rows=rows, spacing=spacing))
    (placement,) = OasFile(write(tmp_path / "rep.oas", top)).body("top")
    assert placement.get("repetition") == repetition
    assert bool(placement["info"] & 0x08) == (repetition is not None)


@pytest.mark.parametrize("rotation, scaling, record_id, aa, fields", [
    (0, 1, 17, 0, {}),
    (90, 1, 17, 1, {}),
    (-90, 1, 17, 3, {}),
    (450, 1, 17, 1, {}),
    (-180, 1, 17, 2, {}),
    (45, 1, 18, None, {"angle": 45.0}),
    (0, 2, 18, None, {"mag": 2.0}),
    (-30, 0.25, 18, None, {"mag": 0.25, "angle": -30.0}),
])
def test_placement_forms(tmp_path, tech, rotation, scaling, record_id, aa, fields):
    leaf = Component("leaf", tech)
    top = Component("top", tech).add(Reference(leaf, (2, -3), rotation, scaling))
    (placement,) = OasFile(write(tmp_path / "forms.oas", top)).body("top")
    assert placement["id"] == record_id
    assert (placement["x"], placement["y"]) == (2000, -3000)
    if aa is not None:
        assert (placement["info"] >> 1) & 3 == aa
    assert {k: placement[k] for k in ("mag", "angle") if k in placement} == fields


def test_placement_cell_reference_is_reused_until_it_changes(tmp_path, tech):
    a, b = Component("a", tech), Component("b", tech)
    first = Component("first", tech).add(Reference(a), Reference(a, (1, 0)), Reference(b), Reference(a, (2, 0)))
    second = Component("second", tech).add(Reference(a))
    oas = OasFile(write(tmp_path / "modal.oas", first, second))
    cell_a, cell_b = oas.names.index("a"), oas.names.index("b")
    assert [p.get("cell") for p in oas.body("first")] == [cell_a, None, cell_b, cell_a]
    assert [bool(p["info"] & 0xC0) for p in oas.body("first")] == [True, False, True, True]
    # A new cell starts without modal values.
    assert [p.get("cell") for p in oas.body("second")] == [cell_a]


def test_zero_instances_write_no_placement_but_keep_their_properties(tmp_path, tech):
    leaf = Component("leaf", tech)
    empty = Reference(leaf, columns=0, rows=3)
    empty.properties["gone"] = ["value"]
    oas = OasFile(write(tmp_path / "zero.oas", Component("top", tech).add(empty)))
    assert oas.body("top") == []
    assert list(oas.tables[8].values()) == [b"gone"] and list(oas.tables[10].values()) == [b"value"]


def test_instance_bound(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    path = write(tmp_path / "big.oas", Component("top", tech).add(
        Reference(leaf, columns=4096, rows=4096, spacing=(2, 2))))
    (placement,) = OasFile(path).body("top")
    assert placement["repetition"] == (1, 4096, 4096, 2000, 2000)
    with pytest.raises(RuntimeError, match=exact("OASIS repetition exceeds the configured instance bound")):
        Component("top", tech).add(Reference(leaf, columns=4096, rows=4097)).write_oas(tmp_path / "over.oas")


# Spacings that are no whole number of file units (1 nm, while positions are
# kept in units of 1e-5 um): one rounded spacing would move later instances by
# up to its rounding error times their index.
@pytest.mark.parametrize("columns, rows, spacing, rotation", [
    (1000, 1, (0.0625, 0), 0),
    (1001, 3, (0.06251, -0.0333), 0),
    (5, 300, (1.0, 0.01234567), 90),
    (40, 40, (-0.33333, 0.14286), 30),
    (4096, 2, (2.50001, 0.00567), 180),
])
def test_arrays_off_the_file_grid_keep_every_instance(tmp_path, tech, columns, rows, spacing, rotation):
    origin = (0.00123, -0.00456)
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (0.01, 0.01)))
    top = Component("top", tech).add(Reference(leaf, origin, rotation, columns=columns, rows=rows, spacing=spacing))
    path = write(tmp_path / "array.oas", top)
    lattice = ([round(v * 1e5) for v in origin], [round(v * 1e5) for v in spacing], (columns, rows), 100)

    ours = zx.load_layout(path)["top"].references
    assert all(r.rotation == pytest.approx(rotation) for r in ours)
    assert_lattice_instances([reference_positions(r) for r in ours], *lattice)

    kl_positions = []
    layout = kl_layout(path)
    for instance in layout.cell("top").each_inst():
        array = instance.dcell_inst
        na, nb = (array.na, array.nb) if array.is_regular_array() else (1, 1)
        a, b = (array.a, array.b) if array.is_regular_array() else (klayout_db.DVector(), klayout_db.DVector())
        i, j = numpy.meshgrid(numpy.arange(na), numpy.arange(nb), indexing="ij")
        x = array.trans.disp.x + i.ravel() * a.x + j.ravel() * b.x
        y = array.trans.disp.y + i.ravel() * a.y + j.ravel() * b.y
        kl_positions.append(numpy.rint(numpy.stack([x, y], axis=1) * 1e5))
    assert_lattice_instances(kl_positions, *lattice)

    (cell,) = [c for c in gdstk.read_oas(str(path)).cells if c.name == "top"]
    assert_lattice_instances([numpy.rint((numpy.array(r.repetition.get_offsets() if r.repetition.size else [(0, 0)])
                                          + r.origin) * 1e5) for r in cell.references], *lattice)


def test_arrays_on_the_file_grid_stay_one_placement(tmp_path, tech):
    # Spacings of whole file units, and one whose rounding error stays within
    # a unit over the array, keep the single repetition.
    leaf = Component("leaf", tech)
    top = Component("top", tech).add(Reference(leaf, (0.00049, 0), columns=3000, rows=2, spacing=(0.5, -0.25)),
                                     Reference(leaf, (0, 0), columns=3, spacing=(0.06251, 0)))
    placements = OasFile(write(tmp_path / "grid.oas", top)).body("top")
    assert [p["repetition"] for p in placements] == [(8, 3000, 2, (500, 0), (0, -250)), (2, 3, 63)]


@pytest.mark.parametrize("structure, kwargs", [
    (lambda: Polygon([(-2.3e13, 0), (2.3e13, 0), (0, 1)]).scale(3.9), {}),
    (lambda: Path((-2.3e13, 0), 1).segment((2.3e13, 0)).scale(3.9), {}),
    (lambda: Path((-2.3e13, 0), 1).segment((2.3e13, 0)).scale(3.9), {"paths_to_polygons": False}),
], ids=["polygon", "path outline", "path record"])
def test_geometry_spanning_more_than_64_bits_is_refused(tmp_path, tech, structure, kwargs):
    # Each point lies within the 64-bit coordinates, but not the distance
    # between them, which the reader takes from the points.
    top = Component("top", tech).add(LAYERS[0], structure())
    with pytest.raises(RuntimeError, match=exact("OASIS coordinate exceeds the 64-bit coordinate range.")):
        top.write_oas(tmp_path / "far.oas", **kwargs)


@pytest.mark.parametrize("scaling", [0, -1])
def test_placement_transform_refused(tmp_path, tech, scaling):
    reference = Reference(Component("leaf", tech))
    reference.scaling = scaling
    with pytest.raises(RuntimeError, match=exact(
            "OASIS placement transform must have positive finite magnification and finite rotation")):
        Component("top", tech).add(reference).write_oas(tmp_path / "t.oas")


# --- Geometry records


def test_rectangles_squares_and_modal_layers(tmp_path, tech):
    top = Component("top", tech).add(
        (1, 0), Rectangle((0, 0), (3, 2)), Rectangle((5, 5), (7, 7)), Rectangle((0, 0), (4, 2), rotation=30),
        (1, 2), Rectangle((1, 1), (2, 3)), (3, 2), Rectangle((1, 1), (2, 3)))
    records = OasFile(write(tmp_path / "rect.oas", top)).body("top")
    assert [(r["id"], r["info"]) for r in records] == [(20, 0x7B), (20, 0xD8), (21, 0x38), (20, 0x7A), (20, 0x79)]
    first, square, rotated, datatype_only, layer_only = records
    assert (first["layer"], first["datatype"], first["w"], first["h"], first["x"], first["y"]) == (1, 0, 3000, 2000,
                                                                                                   0, 0)
    assert (square["w"], square["h"], square["x"], square["y"]) == (2000, None, 5000, 5000)
    assert len(rotated["points"]) == 3
    assert datatype_only["datatype"] == 2 and "layer" not in datatype_only
    assert layer_only["layer"] == 3 and "datatype" not in layer_only


def test_polygons_are_point_lists_on_the_grid(tmp_path, tech):
    vertices = [(0, 0), (5, 0), (5.0004, 0.0004), (3, 4), (-1, 2.5)]
    records = OasFile(write(tmp_path / "poly.oas", Component("top", tech).add(
        LAYERS[0], Polygon(vertices)))).body("top")
    (polygon,) = records
    assert (polygon["x"], polygon["y"]) == (0, 0)
    # The vertex that rounds onto its neighbour is dropped; the closing edge
    # is implied.
    assert polygon["points"] == [(5000, 0), (-2000, 4000), (-4000, -1500)]


def test_shapes_vanishing_on_the_grid_write_nothing_and_thin_ones_stay_as_they_quantise(tmp_path, tech, grid):
    # Made on a finer grid than the one they are written on.
    zx.config.grid = 0.0001
    dot = Polygon([(0, 0), (0.0004, 0), (0.0004, 0.0004), (0, 0.0004)])
    tiny = Circle(0.0004, (3, 3))
    thin = Polygon([(0, 0), (10, 0.0004), (20, 0)])
    zx.config.grid = 0.001
    path = write(tmp_path / "dot.oas", Component("top", tech).add(LAYERS[0], dot, tiny))
    assert OasFile(path).body("top") == []
    # Three points on one line are still a polygon the format holds, as in
    # GDSII (the polygon turned them counter-clockwise).
    (record,) = OasFile(write(tmp_path / "thin.oas", Component("top", tech).add(LAYERS[0], thin))).body("top")
    assert (record["id"], record["x"], record["y"], record["points"]) == (21, 20000, 0, [(-10000, 0), (-10000, 0)])


# Outlines that cross or touch themselves, as other tools write them, with
# the number of polygons each loads as: no Polygon encloses no area, so the
# ones whose lobes cancel load as their lobes.
SELF_MEETING = {
    (1, 0): ([(0, 0), (10, 10), (10, 0), (0, 10)], 2),  # bow-tie on the corners of its box
    (2, 0): ([(0, 0), (10, 10), (10, 0), (3, 7)], 1),  # bow-tie with lobes of different areas
    (3, 0): ([(0, 0), (10, 0), (5, 5), (0, 10), (10, 10), (5, 5)], 2),  # figure eight through a vertex, lobes cancel
    (4, 0): ([(0, 0), (10, 0), (5, 5), (10, 10), (0, 10), (5, 5)], 1),  # the same, both lobes one way
    (5, 0): ([(0, 0), (8, 0), (8, 8), (4, 8), (4, 4), (6, 4), (6, 6), (4, 6), (4, 8), (0, 8)], 1),  # vertex touching
}


def test_outlines_that_cross_or_touch_themselves_cover_what_they_were_read_with(tmp_path, tech):
    library = gdstk.Library("LIB", unit=1e-6, precision=1e-9)
    cell = library.new_cell("top")
    for layer, (points, _) in SELF_MEETING.items():
        cell.add(gdstk.Polygon(points, *layer))
    source = tmp_path / "source.gds"
    library.write_gds(str(source))
    loaded = zx.load_layout(str(source), technology=tech)["top"]
    assert {layer: len(group) for layer, group in loaded.structures.items()} == {
        layer: count for layer, (_, count) in SELF_MEETING.items()}
    # Each one a polygon the Polygon itself accepts, measuring the same.
    for group in loaded.structures.values():
        for polygon in group:
            assert Polygon(polygon.vertices).area() == polygon.area() > 0
    path = write(tmp_path / "meeting.oas", loaded)

    # Every one a POLYGON record of its own points: the bow-tie on the corners
    # of a box is no rectangle, nor are its lobes.
    records = OasFile(path).body("top")
    assert [r["id"] for r in records] == [21] * sum(count for _, count in SELF_MEETING.values())
    back = zx.load_layout(str(path), technology=tech)["top"]
    assert sorted(back.structures) == sorted(SELF_MEETING)
    for layer in SELF_MEETING:
        assert [p.vertices.tolist() for p in back.structures[layer]] == [
            p.vertices.tolist() for p in loaded.structures[layer]], layer
    theirs, ours = kl_layout(source), kl_layout(path)
    for layer, (_, count) in SELF_MEETING.items():
        def outlines(layout):
            cell = layout.top_cell()
            return sorted(str(s.polygon) for s in cell.shapes(layout.find_layer(*layer)).each())

        if count == 1:
            assert outlines(ours) == outlines(theirs), layer
        difference = (klayout_db.Region(ours.top_cell().shapes(ours.find_layer(*layer))) ^
                      klayout_db.Region(theirs.top_cell().shapes(theirs.find_layer(*layer))))
        assert difference.is_empty(), layer


def test_circles(tmp_path, tech):
    full = Circle(10, (1, -2))
    # An ellipse, a ring and a sector are outlines.
    others = [Circle((10, 5), (0, 0)), Circle(10, (0, 0), inner_radius=4), Circle(10, (0, 0), sector=(0, 90))]
    top = Component("top", tech).add(LAYERS[0], full, *others)
    path = write(tmp_path / "circles.oas", top)
    circle, *rest = OasFile(path).body("top")
    assert (circle["id"], circle["info"], circle["radius"], circle["x"], circle["y"]) == (27, 0x3B, 10000, 1000,
                                                                                         -2000)
    assert rest and {r["id"] for r in rest} == {21}
    layout = kl_layout(path)
    area, _, box = kl_layer_geometry(layout, kl_top(layout, "top"), LAYERS[0])
    assert area == pytest.approx(sum(s.area() for s in top.get_structures(LAYERS[0])), rel=2e-3)
    # The ring's outline has no vertex exactly at its leftmost point.
    assert box == pytest.approx([-10, -12, 11, 10], abs=1e-2)
    theirs = gds_cells(path)["top"].polygons
    assert sum(p.area() for p in theirs) == pytest.approx(area, rel=2e-3)


def make_path(caps, width=0.5):
    return Path((0, 0), width, caps=caps).segment((10, 0)).segment((10, 10))


@pytest.mark.parametrize("caps, scheme, extensions", [
    ((0.5, 0.5), 10, {}),
    ((0, 0), 5, {}),
    ((0.25, 0.5), 15, {"start": 125, "end": 250}),
    ((0.5, 0), 15, {"start": 250, "end": 0}),
])
def test_paths_as_paths(tmp_path, tech, caps, scheme, extensions):
    top = Component("top", tech).add(LAYERS[0], make_path(caps))
    path = write(tmp_path / "paths.oas", top, paths_to_polygons=False)
    (record,) = OasFile(path).body("top")
    assert (record["id"], record["info"], record["half_width"], record["scheme"]) == (22, 0xFB, 250, scheme)
    assert {k: record[k] for k in ("start", "end") if k in record} == extensions
    assert (record["x"], record["y"], record["points"]) == (0, 0, [(10000, 0), (0, 10000)])

    layout = kl_layout(path)
    (shape,) = kl_top(layout, "top").shapes(layout.find_layer(*LAYERS[0])).each()
    assert shape.is_path() and shape.path_dwidth == pytest.approx(0.5)
    assert shape.dpolygon.area() == pytest.approx(make_path(caps).area(), rel=1e-3)
    (theirs,) = gds_cells(path)["top"].paths
    assert theirs.widths()[0][0] == pytest.approx(0.5)


def test_paths_that_cannot_be_records_become_polygons(tmp_path, tech):
    round_cap = make_path(("round", "round"))
    mixed_caps = make_path(("round", 0))
    tapered = Path((0, 0), 2).segment((10, 0), 4)
    offset = Path((0, 0), 2, 0.5).segment((10, 0))
    rounded_joins = Path((0, 0), 1).segment([(10, 0), (10, 10), (20, 10)], join_limit="round")
    top = Component("top", tech).add(LAYERS[0], round_cap, mixed_caps, tapered, offset, rounded_joins)
    path = write(tmp_path / "paths.oas", top, paths_to_polygons=False)
    assert 22 not in {r["id"] for r in OasFile(path).body("top")}
    layout = kl_layout(path)
    assert_same_layer_geometry(top, *kl_layer_geometry(layout, kl_top(layout, "top"), LAYERS[0]), LAYERS[0], 2e-3)
    # By default every path is a polygon.
    path = write(tmp_path / "default.oas", Component("top", tech).add(LAYERS[0], make_path((0, 0))))
    assert {r["id"] for r in OasFile(path).body("top")} == {21}


def test_curved_paths_of_constant_width_are_paths(tmp_path, tech):
    curved = Path((0, 0), 1, caps=(0, 0)).arc(-90, 0, 20)
    path = write(tmp_path / "arc.oas", Component("top", tech).add(LAYERS[0], curved), paths_to_polygons=False)
    (record,) = OasFile(path).body("top")
    assert record["id"] == 22 and len(record["points"]) > 8
    layout = kl_layout(path)
    (shape,) = kl_top(layout, "top").shapes(layout.find_layer(*LAYERS[0])).each()
    assert shape.is_path() and shape.dpolygon.area() == pytest.approx(curved.area(), rel=1e-3)


def test_path_spines_keep_their_closing_point_and_single_points(tmp_path, tech, grid):
    # Ends that meet, or shrink to one point, only on the grid they are
    # written on. A single point is given twice: readers refuse a point list
    # without a delta.
    zx.config.grid = 0.0001
    loop = Path((0, 0), 1, caps=(0, 0)).segment([(10, 0), (10, 10), (0, 10), (0, 0.0001)])
    point = Path((0, 0), 1, caps=(0, 0)).segment((0.0001, 0))
    zx.config.grid = 0.001
    top = Component("top", tech).add(LAYERS[0], loop, point)
    path = write(tmp_path / "loop.oas", top, paths_to_polygons=False)
    loop_record, point_record = OasFile(path).body("top")
    assert loop_record["points"] == [(10000, 0), (0, 10000), (-10000, 0), (0, -10000)]
    assert (point_record["id"], point_record["points"]) == (22, [(0, 0)])
    layout = kl_layout(path)
    shapes = kl_top(layout, "top").shapes(layout.find_layer(*LAYERS[0])).each()
    assert sorted(len(list(s.path.each_point())) for s in shapes) == [2, 5]


# Paths of no length at (1, 2): width, ends, and whether they are PATH
# records with and without paths_to_polygons. Without width, or with flush
# ends, a path has no outline and is a PATH record holding its point twice;
# ends reaching past the point draw an outline, a RECTANGLE or POLYGON even
# where the ends fit a PATH record and paths_to_polygons is off: gdstk draws
# nothing of a PATH record of no length.
NO_LENGTH = [
    (0, (0, 0), True, True),
    (0, "round", True, True),
    (0, (0.5, "round"), True, True),
    (2, (0, 0), True, True),
    (2, (0.5, 0.5), False, False),
    (2, (0.25, 0), False, False),
    (2, "round", False, False),
]


@pytest.mark.parametrize("width, caps, record_as_polygons, record_as_paths", NO_LENGTH)
@pytest.mark.parametrize("paths_to_polygons", [True, False])
def test_paths_of_no_length(tmp_path, tech, width, caps, record_as_polygons, record_as_paths, paths_to_polygons):
    dot = Path((1, 2), width, caps=caps)
    top = Component("top", tech).add(LAYERS[0], dot)
    path = write(tmp_path / "dot.oas", top, paths_to_polygons=paths_to_polygons)
    (record,) = OasFile(path).body("top")
    is_record = record_as_polygons if paths_to_polygons else record_as_paths
    assert record["id"] in ((22,) if is_record else (20, 21))
    layout = kl_layout(path)
    (shape,) = kl_top(layout, "top").shapes(layout.find_layer(*LAYERS[0])).each()
    cell = gds_cells(path)["top"]
    (theirs,) = cell.paths + cell.polygons
    (back,) = zx.load_layout(str(path), technology=tech)["top"].structures[LAYERS[0]]
    if not is_record:
        assert shape.dpolygon.area() == pytest.approx(dot.area())
        assert theirs.area() == pytest.approx(dot.area())
        return
    assert (record["half_width"], record["points"], record["x"], record["y"]) == (width * 500, [(0, 0)], 1000, 2000)
    assert shape.is_path() and [(p.x, p.y) for p in shape.path.each_point()] == [(1000, 2000)] * 2
    assert shape.polygon.area() == round(dot.area() * 1e6)
    assert theirs.spine().tolist() == [[1, 2], [1, 2]] and theirs.widths()[0][0] == width
    assert repr(back) == repr(dot) and back.spine().tolist() == [[1, 2]]


@pytest.mark.parametrize("paths_to_polygons", [True, False])
def test_dots_too_small_for_the_grid_stay_records(tmp_path, tech, paths_to_polygons):
    """Round ends one grid step wide draw no outline on the grid: the dot is
    a PATH record of flush ends (OASIS has no round ones), not left out."""
    dot = Path((1, 2), 0.001, caps="round")
    assert dot.area() == 0
    path = write(tmp_path / "dot.oas", Component("top", tech).add(LAYERS[0], dot), paths_to_polygons=paths_to_polygons)
    (record,) = OasFile(path).body("top")
    assert (record["id"], record["points"], record["x"], record["y"]) == (22, [(0, 0)], 1000, 2000)
    layout = kl_layout(path)
    (shape,) = kl_top(layout, "top").shapes(layout.find_layer(*LAYERS[0])).each()
    assert shape.is_path() and [(p.x, p.y) for p in shape.path.each_point()] == [(1000, 2000)] * 2


def test_holes_become_triangles_with_the_properties(tmp_path, tech):
    ring = Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], [[(3, 3), (7, 3), (7, 7), (3, 7)]])
    ring.properties["kind"] = ["ring"]
    # A hole crossing the outline is merged away: no triangles.
    notch = Polygon([(20, 0), (30, 0), (30, 10), (20, 10)], [[(25, 5), (35, 5), (35, 6), (25, 6)]])
    top = Component("top", tech).add(LAYERS[0], ring, notch)
    path = write(tmp_path / "ring.oas", top)
    oas = OasFile(path)
    records = oas.body("top")
    triangles = [r for r in records if r["id"] == 21 and len(r["points"]) == 2]
    assert len(triangles) >= 8
    ring_properties = [r for r in records if r["id"] == 28]
    assert len(ring_properties) == len(triangles)
    assert all(oas.property(r) == ("kind", [b"ring"]) for r in ring_properties)
    kl = kl_layout(path)
    region = klayout_db.Region(kl_top(kl, "top").begin_shapes_rec(kl.find_layer(*LAYERS[0])))
    assert region.merged().area() * kl.dbu ** 2 == pytest.approx(84 + 100 - 5)
    assert region.merged().holes().area() * kl.dbu ** 2 == pytest.approx(16)


# --- Labels


def test_labels_share_their_strings_and_modal_values(tmp_path, tech):
    top = Component("top", tech).add(
        (5, 7), Label("IN", (1, 2), "SE", 30, 2, True), Label("IN", (3, 4)), Label("a b", (0, 0)),
        (6, 7), Label("IN", (5, 6)), Label(""))
    path = write(tmp_path / "labels.oas", top)
    oas = OasFile(path)
    assert oas.tables[6] == {0: b"", 1: b"IN", 2: b"a b"}
    texts = oas.body("top")
    assert [(t["info"], t.get("text"), t.get("layer"), t.get("type")) for t in texts] == [
        (0x7B, 1, 5, 7), (0x18, None, None, None), (0x78, 2, None, None), (0x79, 1, 6, None),
        (0x78, 0, None, None)]
    assert [(t["x"], t["y"]) for t in texts] == [(1000, 2000), (3000, 4000), (0, 0), (5000, 6000), (0, 0)]

    layout = kl_layout(path)
    shapes = list(kl_top(layout, "top").shapes(layout.find_layer(5, 7)).each())
    assert sorted((s.text_string, s.text_dpos.x, s.text_dpos.y) for s in shapes) == [
        ("IN", 1, 2), ("IN", 3, 4), ("a b", 0, 0)]
    theirs = gds_cells(path)["top"].labels
    assert sorted((l.text, l.layer, l.texttype) for l in theirs) == [
        ("", 6, 7), ("IN", 5, 7), ("IN", 5, 7), ("IN", 6, 7), ("a b", 5, 7)]


# --- Properties


def test_properties_of_every_kind_of_owner(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    rectangle = Rectangle((0, 0), (2, 2))
    rectangle.properties["box"] = [-3, 2.5, "text", b"\xff\x00"]
    rectangle.properties["S_TOP_CELL"] = ["element names are not reserved"]
    label = Label("t", (0, 0))
    label.properties["note"] = ["label"]
    reference = Reference(leaf, (5, 5), columns=2, spacing=(3, 0))
    reference.properties["inst"] = [7]
    top = Component("top", tech).add(LAYERS[1], rectangle, label, reference)
    top.properties["cell"] = ["value"]
    top.properties["S_BOUNDING_BOX"] = ["dropped"]
    top.properties["S_CELL_OFFSET"] = [0]
    library = Properties()
    library["lib"] = [1, "x"]
    library["S_TOP_CELL"] = ["dropped"]
    library["S_GDS_PROPERTY"] = [[3, b"v"]]
    path = write(tmp_path / "props.oas", top, library_properties=library)

    oas = OasFile(path)
    # Each value of a name is a record of its own.
    assert [oas.property(p) for p in oas.library_properties] == [("S_GDS_PROPERTY", [3, b"v"]), ("lib", [1]),
                                                                 ("lib", [b"x"])]
    # Only the GDSII property is flagged standard.
    assert [p["info"] & 1 for p in oas.library_properties] == [1, 0, 0]
    records = oas.body("top")
    assert oas.property(records[0]) == ("cell", [b"value"])
    names = [oas.property(r) for r in records if r["id"] == 28]
    assert ("S_TOP_CELL", [b"element names are not reserved"]) in names
    assert ("box", [-3]) in names and ("box", [2.5]) in names and ("box", [b"\xff\x00"]) in names
    assert "S_BOUNDING_BOX" not in oas.tables[8].values() and b"S_BOUNDING_BOX" not in oas.tables[8].values()

    layout = kl_layout(path)
    assert {tuple(p) for p in layout.properties(layout.prop_id)} == {(3, "v"), ("lib", 1), ("lib", "x")}
    assert gdstk.read_oas(str(path)).properties == [["S_GDS_PROPERTY", 3, b"v"], ["lib", 1], ["lib", b"x"]]
    kl_cell = kl_top(layout, "top")
    assert kl_cell.property("cell") == "value"
    (instance,) = kl_cell.each_inst()
    assert instance.property("inst") == 7
    shapes = list(kl_cell.shapes(layout.find_layer(*LAYERS[1])).each())
    assert {s.property("note") for s in shapes if s.is_text()} == {"label"}

    cell = gds_cells(path)["top"]
    assert cell.get_property("cell") == [b"value"]
    assert cell.references[0].get_property("inst") == [7]
    assert cell.labels[0].get_property("note") == [b"label"]


# --- File structure


@pytest.mark.parametrize("level", [0, 1, 9])
def test_one_cblock_per_non_empty_cell(tmp_path, tech, level):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    empty = Component("empty", tech)
    top = Component("top", tech).add(Reference(leaf), Reference(empty))
    oas = OasFile(write(tmp_path / "c.oas", top, compression_level=level))
    assert oas.names == ["top", "leaf", "empty"]
    assert oas.compressed == ([False, False, None] if level == 0 else [True, True, None])
    assert oas.cells[2] == b""


LARGE_CELLS = """
import random
import zelphane.extension as zx
from zelphane.extension import Component, Label, Polygon, Reference, Technology

def large_cells(tech):
    # Bodies of several megabytes that mix every kind of record, so that they
    # leave the writer in many pieces, and a small cell between them.
    rng = random.Random(5)
    leaf = Component("leaf", tech).add((1, 0), Polygon([(0, 0), (3, 0), (1, 2)]))
    cells = []
    for name in ("first", "second"):
        cell = Component(name, tech)
        for i in range(40000):
            x, y = rng.uniform(-1e4, 1e4), rng.uniform(-1e4, 1e4)
            n = rng.randint(3, 9)
            cell.add((1 + i % 3, 0), Polygon([(x + rng.uniform(0, 9), y + rng.uniform(0, 9)) for _ in range(n)]))
            if i % 2:
                cell.add(Reference(leaf, (x, y), 90 * rng.randint(0, 3)))
            if i % 7 == 0:
                cell.add((5, 0), Label(f"t{i % 50}", (x, y)))
        cells.append(cell)
    return Component("top", tech).add(Reference(cells[0]), Reference(leaf), Reference(cells[1]))
"""


@pytest.mark.parametrize("level", [1, 9])
def test_large_cell_bodies_are_one_deflate_stream(tmp_path, tech, level):
    namespace = {}
    exec(LARGE_CELLS, namespace)
    top = namespace["large_cells"](tech)
    plain = OasFile(write(tmp_path / "plain.oas", top, compression_level=0))
    packed = OasFile(write(tmp_path / "packed.oas", top, compression_level=level))
    assert packed.names == plain.names == ["top", "first", "leaf", "second"]
    assert packed.compressed == [True] * 4
    assert all(len(cell) > 2 ** 20 for cell in plain.cells[1::2])
    for body, stream in zip(plain.cells, packed.packed):
        deflater = zlib.compressobj(level, zlib.DEFLATED, -15, 8)
        assert stream == deflater.compress(body) + deflater.flush()
    assert packed.cells == plain.cells
    # One processor: every piece is compressed in the writing thread.
    run_in_child(LARGE_CELLS + f"""
import os
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
import orthovex
from zelphane.extension import LayerSpec
tech = Technology("T", "1.0", {{"WG": LayerSpec((1, 0), "Core")}}, [], {{}}, orthovex.Medium(permittivity=1.0))
zx.write_layout({str(tmp_path / "one.oas")!r}, large_cells(tech), compression_level={level})
""", timeout=300)
    assert (tmp_path / "one.oas").read_bytes() == (tmp_path / "packed.oas").read_bytes()


def test_end_record_and_table_offsets(tmp_path, tech):
    path = write(tmp_path / "none.oas")
    data = path.read_bytes()
    oas = OasFile(path)
    assert len(oas.end) == 256 and oas.offsets == [0] * 6 and oas.cells == []
    # 13 bytes before the padding: its length is 240.
    assert oas.end[13] == 240
    # Magic, START (id, version, unit 1000 as an integer real, offset flag).
    assert len(data) == 13 + 1 + 4 + 3 + 1 + 256

    # Tables beyond byte 127: two-byte offsets, a shorter padding.
    many = [(10 * math.cos(k / 10), 10 * math.sin(k / 10)) for k in range(60)]
    top = Component("top", tech).add(LAYERS[0], Label("x"), Polygon(many))
    top.properties["p"] = ["s"]
    oas = OasFile(write(tmp_path / "tables.oas", top, compression_level=0))
    # 17 bytes before the padding, whose length 236 takes two bytes.
    assert len(oas.end) == 256 and oas.end[17:19] == bytes([0xEC, 0x01])
    assert oas.offsets[:4] == [oas.table_starts[4], oas.table_starts[6], oas.table_starts[8], oas.table_starts[10]]
    assert oas.offsets[4:] == [0, 0] and all(o >= 128 for o in oas.offsets[:4])


@pytest.mark.parametrize("grid_value, unit", [(0.001, fractions.Fraction(1000)),
                                              (0.00007, fractions.Fraction(100000, 7)),
                                              (0.003, fractions.Fraction(1000, 3))])
def test_unit_is_one_grid_step(tmp_path, tech, grid, grid_value, unit):
    zx.config.grid = grid_value
    top = Component("top", tech).add(LAYERS[0], Rectangle((0, 0), (grid_value * 10, grid_value * 20)))
    path = write(tmp_path / "unit.oas", top)
    oas = OasFile(path)
    assert oas.unit == unit
    assert oas.unit_bytes[0] == (0 if unit.denominator == 1 else 4)
    (rectangle,) = oas.body("top")
    assert (rectangle["w"], rectangle["h"]) == (10, 20)
    layout = kl_layout(path)
    assert layout.dbu == pytest.approx(grid_value)


# --- Names, copies and entry points


def test_write_oas_default_name_and_options(tmp_path, tech, monkeypatch):
    monkeypatch.chdir(tmp_path)
    top = Component("a/b:c", tech).add(LAYERS[0], make_path((0, 0)))
    assert top.write_oas() is top
    assert [p.name for p in tmp_path.iterdir()] == ["abc.oas"]
    # The cell keeps its name: only the file name drops characters.
    assert OasFile(tmp_path / "abc.oas").names == ["a/b:c"]
    assert top.write_oas(str(tmp_path / "x.oas").encode(), paths_to_polygons=False, compression_level=0) is top
    x = OasFile(tmp_path / "x.oas")
    assert x.compressed == [False]


@pytest.mark.parametrize("name, oasis", [("a.oas", True), ("a.OAS", True), ("a.oasis", True), ("a.OASIS", True),
                                         ("a.Oas", False), ("a.oas.gds", False), ("noext", False)])
def test_format_follows_the_file_name(tmp_path, tech, name, oasis):
    zx.write_layout(tmp_path / name, Component("c", tech), compression_level=10 if not oasis else 9)
    assert (tmp_path / name).read_bytes().startswith(b"%SEMI-OASIS\r\n") == oasis


def test_clashing_names_are_renamed_in_the_file_only(tmp_path, tech):
    first = Component("wg", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    second = Component("wg", tech).add(LAYERS[0], Rectangle((0, 0), (2, 2)))
    top = Component("TOP", tech).add(Reference(first), Reference(second, (10, 0)))
    path = tmp_path / "names.oas"
    with pytest.warns(RuntimeWarning, match=exact(
            "The following components have been renamed in the layout because all names must be non-empty and "
            "unique: 'wg_1'.")):
        assert top.write_oas(path) is top
    cells = gds_cells(path)
    assert set(cells) == {"TOP", "wg", "wg_1"}
    assert cells["wg_1"].polygons[0].area() == pytest.approx(4)
    assert (first.name, second.name) == ("wg", "wg")


def test_pre_export_function_works_on_copies(tmp_path, tech):
    leaf = Component("leaf", tech).add(LAYERS[0], Rectangle((0, 0), (1, 1)))
    top = Component("top", tech).add(Reference(leaf), Reference(leaf, (5, 0)))
    seen = []

    def mark(component):
        seen.append(component.name)
        assert component is not top and component is not leaf
        component.add(LAYERS[1], Rectangle((0, 0), (0.5, 0.5)))
        component.name = component.name.upper()

    path = write(tmp_path / "marked.oas", top, pre_export_function=mark)
    assert seen == ["top", "leaf"]
    cells = gds_cells(path)
    assert set(cells) == {"TOP", "LEAF"}
    assert [r.cell.name for r in cells["TOP"].references] == ["LEAF", "LEAF"]
    assert len(cells["LEAF"].polygons) == 2
    assert (top.name, leaf.name, len(leaf.get_structures(LAYERS[1]))) == ("top", "leaf", 0)


def test_pre_export_exception_propagates_and_writes_nothing(tmp_path, tech):
    def fail(component):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        Component("c", tech).write_oas(tmp_path / "x.oas", pre_export_function=fail)
    assert list(tmp_path.iterdir()) == []


def cyclic(tech):
    a = Component("a", tech)
    b = Component("b", tech)
    a.add(Reference(b))
    b.add_reference(Component("spare", tech)).component = a
    return a


def labelled(tech, text):
    return Component("c", tech).add(Label(text))


def with_property(tech, name):
    rectangle = Rectangle((0, 0), (1, 1))
    rectangle.properties[name] = [1]
    return Component("c", tech).add(LAYERS[0], rectangle)


def placing(tech, name, target, property_name=None):
    reference = Reference(target)
    if property_name is not None:
        reference.properties[property_name] = [1]
    return Component(name, tech).add(reference)


def cyclic_with_bad_placement(tech):
    a = cyclic(tech)
    a.add(placing(tech, "d", Component("e", tech), "a b"))
    return a


def bad_label_above_bad_placement(tech):
    # The cell written first holds the bad label; a cell it places holds the
    # bad placement.
    return placing(tech, "c", placing(tech, "l", Component("m", tech), "a b")).add(Label("a\tb"))


def bad_placement_above_bad_label(tech):
    return placing(tech, "c", labelled(tech, "a\tb"), "a b")


@pytest.mark.parametrize("call, error, message", [
    (lambda p, t: Component("c", t).write_oas(p, compression_level=10), RuntimeError,
     "OASIS compression level must be between 0 and 9"),
    (lambda p, t: zx.write_layout(p, compression_level=10), RuntimeError,
     "OASIS compression level must be between 0 and 9"),
    (lambda p, t: zx.write_layout(p, cyclic(t)), RuntimeError,
     "OASIS export does not support reference cycles involving component 'a'"),
    (lambda p, t: cyclic(t).write_oas(p), RuntimeError,
     "OASIS export does not support reference cycles involving component 'a'"),
    # Of several faults the first in the order of the checks is told.
    (lambda p, t: cyclic_with_bad_placement(t).write_oas(p), RuntimeError,
     "OASIS export does not support reference cycles involving component 'a'"),
    (lambda p, t: bad_label_above_bad_placement(t).write_oas(p), RuntimeError,
     "OASIS text contains characters outside the OASIS a-string range"),
    (lambda p, t: bad_placement_above_bad_label(t).write_oas(p), RuntimeError,
     "OASIS property name contains characters outside the OASIS n-string range"),
    (lambda p, t: Component("a b", t).write_oas(p), RuntimeError,
     "OASIS cell name contains characters outside the OASIS n-string range"),
    (lambda p, t: Component("caf\u00e9", t).write_oas(p), RuntimeError,
     "OASIS cell name contains characters outside the OASIS n-string range"),
    (lambda p, t: labelled(t, "a\tb").write_oas(p), RuntimeError,
     "OASIS text contains characters outside the OASIS a-string range"),
    (lambda p, t: with_property(t, "a b").write_oas(p), RuntimeError,
     "OASIS property name contains characters outside the OASIS n-string range"),
    (lambda p, t: with_property(t, "").write_oas(p), RuntimeError, "OASIS property name must not be empty"),
    (lambda p, t: Component("c", t).write_oas(p, library_properties={}), TypeError,
     "'library_properties' must be a Properties instance."),
    (lambda p, t: Component("c", t).write_oas(p, pre_export_function=5), TypeError,
     "'pre_export_function' must be callable."),
    # The last instance lies past the 64-bit coordinates that the file reads back into.
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), (2e13, 0), columns=5, spacing=(2e13, 0)))
     .write_oas(p), RuntimeError, "OASIS coordinate exceeds the 64-bit coordinate range."),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), (0, -2e13), rows=5, spacing=(0, -2.0000001e13)))
     .write_oas(p), RuntimeError, "OASIS coordinate exceeds the 64-bit coordinate range."),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), columns=4096, rows=4097)).write_oas(p),
     RuntimeError, "OASIS repetition exceeds the configured instance bound"),
    (lambda p, t: Component("c", t).add(Reference(Component("l", t), scaling=0)).write_oas(p), RuntimeError,
     "OASIS placement transform must have positive finite magnification and finite rotation"),
])
def test_refusals_leave_no_file(tmp_path, tech, call, error, message):
    path = tmp_path / "refused.oas"
    with pytest.raises(error, match=exact(message)):
        call(path, tech)
    assert list(tmp_path.iterdir()) == []


def closing_below_the_top(tech):
    # top -> a -> b -> c -> a, beside many placements of a leaf.
    a, b, c = (Component(name, tech) for name in "abc")
    leaf = Component("leaf", tech)
    a.add(Reference(b))
    b.add(Reference(leaf), Reference(c), Reference(leaf))
    c.add_reference(Component("spare", tech)).component = a
    return Component("top", tech).add(*[Reference(leaf, (i, 0)) for i in range(50)], Reference(a))


def closing_after_repeats(tech):
    # top places x, y, x, y; y -> z -> y, behind placements of no instance.
    x, y, z = (Component(name, tech) for name in "xyz")
    y.add(Reference(z))
    z.add(Reference(x, columns=0), Reference(Component("w", tech)))
    z.add_reference(Component("spare", tech)).component = y
    return Component("top", tech).add(Reference(x), Reference(y), Reference(x), Reference(y))


def first_placed_closes_first(tech):
    # top places q, p, q; q -> r -> q and p -> s -> p: q is placed first.
    p, q, r, s = (Component(name, tech) for name in "pqrs")
    q.add(Reference(r))
    r.add_reference(Component("spare", tech)).component = q
    p.add(Reference(s))
    s.add_reference(Component("spare", tech)).component = p
    return Component("top", tech).add(Reference(q), Reference(p), Reference(q))


@pytest.mark.parametrize("make, closing", [(cyclic, "a"), (closing_below_the_top, "a"),
                                           (closing_after_repeats, "y"), (first_placed_closes_first, "q")])
@pytest.mark.parametrize("pre_export", [None, lambda component: True])
def test_cycles_name_the_component_where_they_close(tmp_path, tech, make, closing, pre_export):
    # With a pre-export function the copies are searched, else the caller's
    # components: both name the same component.
    with pytest.raises(RuntimeError, match=exact(
            f"OASIS export does not support reference cycles involving component '{closing}'")):
        make(tech).write_oas(tmp_path / "x.oas", pre_export_function=pre_export)
    assert list(tmp_path.iterdir()) == []


def test_compression_level_is_refused_before_the_pre_export_function_runs(tmp_path, tech):
    calls = []
    with pytest.raises(RuntimeError, match=exact("OASIS compression level must be between 0 and 9")):
        Component("c", tech).write_oas(tmp_path / "x.oas", compression_level=10, pre_export_function=calls.append)
    assert calls == [] and list(tmp_path.iterdir()) == []


def test_library_property_name_is_checked(tmp_path):
    library = Properties()
    library["bad name"] = [1]
    with pytest.raises(RuntimeError, match=exact(
            "OASIS property name contains characters outside the OASIS n-string range")):
        zx.write_layout(tmp_path / "x.oas", library_properties=library)
    assert list(tmp_path.iterdir()) == []


def test_argument_parsing(tmp_path, tech):
    for level in (-1, 256):
        with pytest.raises(OverflowError):
            Component("c", tech).write_oas(tmp_path / "x.oas", compression_level=level)
        with pytest.raises(OverflowError):
            zx.write_layout(tmp_path / "x.oas", compression_level=level)
    with pytest.raises(TypeError, match="write_oas"):
        Component("c", tech).write_oas(tmp_path / "x.oas", bogus=1)
    assert list(tmp_path.iterdir()) == []


def test_unwritable_path_is_reported(tmp_path, tech):
    with pytest.raises(RuntimeError, match="missing.*No such file or directory"):
        Component("c", tech).write_oas(tmp_path / "missing" / "x.oas")


# Ctrl-C ends the export of a large layout (2 million rectangles over four
# layers, seconds of writing and compressing) within milliseconds, in the
# record loop or while compression is waited for, and the file written
# before stays as it was, with nothing beside it; Component.write_oas as
# write_layout.
@pytest.mark.parametrize("write, level, delay", [("zx.write_layout(target, top, ", 9, 0.5),
                                                 ("zx.write_layout(target, top, ", 0, 0.2),
                                                 ("top.write_oas(target, ", 0, 0.2)])
def test_ctrl_c_ends_a_large_export_and_keeps_the_old_file(tmp_path, write, level, delay):
    target = tmp_path / "large.oas"
    out, err, code = interrupt_child(f"""
import os
import warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
top = zx.Component("top")
for layer in range(4):
    top.add((layer + 1, layer % 2), *[zx.Rectangle((x * 2.0, y * 2.0), (x * 2.0 + 1, y * 2.0 + 1.3 + 0.1 * layer))
                                      for x in range(708) for y in range(708)])
zx.write_layout({str(target)!r}, zx.Component("old").add((1, 0), zx.Rectangle((0, 0), (1, 1))))
before = open({str(target)!r}, "rb").read()
print("writing", flush=True)
target = {str(target)!r}
try:
    {write}compression_level={level})
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print(open({str(target)!r}, "rb").read() == before, os.listdir({str(tmp_path)!r}))
""", delay=delay, timeout=15)
    assert (out, code) == ("interrupted\nTrue ['large.oas']\n", 0), err
