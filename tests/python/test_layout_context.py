"""Context information as KLayout (and gdsfactory through it) writes it: in
GDSII a cell "$$$CONTEXT_INFO$$$" whose boundary and references carry the
library's and the cells' meta information, in OASIS "KLAYOUT_CONTEXT"
properties. Loaded, it is held as properties and never as a cell; written
back in either format, KLayout and gdsfactory read the same layout again."""

import importlib.util
import json
import re
import struct
import warnings

import pytest

import zelphane.extension as zx
from gds_bytes import library_start, record, text, text_bytes
from helpers import run_in_child, store_round_trip

kdb = pytest.importorskip("klayout.db")
pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")
needs_gdsfactory = pytest.mark.skipif(importlib.util.find_spec("gdsfactory") is None,
                                      reason="gdsfactory is needed")

DESIGNS = ("mzi", "ring_single", "grating_coupler_elliptical", "pad_array")
# Source and destination formats of a load and write of the tops.
ROUND_TRIPS = (("gds", "gds"), ("oas", "oas"), ("gds", "oas"), ("oas", "gds"))


def strings(values):
    """The strings of a context entry, a list value flattened."""
    return [s for v in values for s in (v if isinstance(v, list) else [v])]


def klayout_tops(path):
    layout = kdb.Layout()
    layout.read(str(path))
    return sorted(cell.name for cell in layout.top_cells())


def klayout_meta(path):
    """KLayout's persisted meta information of the layout and of each cell,
    by name."""
    layout = kdb.Layout()
    layout.read(str(path))
    library = {m.name: m.value for m in layout.each_meta_info() if m.persisted}
    cells = {}
    for cell in layout.each_cell():
        meta = {m.name: m.value for m in cell.each_meta_info() if m.persisted}
        if meta:
            cells[cell.name] = meta
    return library, cells


def load_quietly(path, **kwargs):
    """load_layout with the library properties; any warning fails but the
    note on the layer names that KLayout's OASIS files carry."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "Setting default technology")
        warnings.filterwarnings("ignore", "LAYERNAME metadata was ignored$")
        return zx.load_layout(str(path), library_properties=True, **kwargs)


def write_tops(source, destination):
    cells = load_quietly(source)[0]
    zx.write_layout(str(destination), *zx.find_top_level(*cells.values()))


GENERATE = """
import gdsfactory as gf
gf.gpdk.PDK.activate()
for name in {designs!r}:
    component = getattr(gf.components, name)()
    for suffix in ("gds", "oas"):
        component.write_gds({folder!r} + "/" + name + "." + suffix)
"""

# What gdsfactory makes of a file: the cells of the imported top (names
# without the "$n" that a second import of a name gets), its ports and its
# settings.
SUMMARIZE = """
import json, re
import gdsfactory as gf
gf.gpdk.PDK.activate()
summaries = {{}}
for path in {paths!r}:
    gf.clear_cache()
    c = gf.import_gds(path)
    cells = sorted(re.sub(r"\\$\\d+$", "", c.kcl[i].name) for i in [c.cell_index(), *c.called_cells()])
    ports = [[p.name, list(p.center), p.orientation, p.width, str(p.layer)] for p in c.ports]
    summaries[path] = [cells, ports, c.settings.model_dump(mode="json")]
print(json.dumps(summaries))
"""


@pytest.fixture(scope="module")
def gdsfactory_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gdsfactory")
    run_in_child(GENERATE.format(designs=DESIGNS, folder=str(folder)), timeout=600)
    return folder


@pytest.fixture(scope="module")
def written_back(gdsfactory_files):
    """Each design loaded and its tops written in each format, with what
    gdsfactory reads of the files, originals included, by path."""
    paths = []
    for design in DESIGNS:
        for source, destination in ROUND_TRIPS:
            original = gdsfactory_files / f"{design}.{source}"
            back = gdsfactory_files / f"{design}_{source}_back.{destination}"
            write_tops(original, back)
            paths += [str(original), str(back)]
    paths = sorted(set(paths))
    return json.loads(run_in_child(SUMMARIZE.format(paths=paths), timeout=600))


@needs_gdsfactory
@pytest.mark.parametrize("design", DESIGNS)
def test_gdsfactory_files_load_their_context_as_properties(gdsfactory_files, design):
    held = {}
    for suffix in ("gds", "oas"):
        path = gdsfactory_files / f"{design}.{suffix}"
        cells, library = load_quietly(path)
        tops = zx.find_top_level(*cells.values())
        assert sorted(c.name for c in tops) == klayout_tops(path)
        assert "$$$CONTEXT_INFO$$$" not in cells
        library_meta, cell_meta = klayout_meta(path)
        assert len(strings(library["KLAYOUT_CONTEXT"])) == len(library_meta)
        for top in tops:
            assert top.properties["KLAYOUT_LIBRARY_CONTEXT"] == library["KLAYOUT_CONTEXT"]
        context = {name: c.properties["KLAYOUT_CONTEXT"] for name, c in cells.items()
                   if "KLAYOUT_CONTEXT" in c.properties}
        assert {name: len(strings(v)) for name, v in context.items()} == {
            name: len(meta) for name, meta in cell_meta.items()}
        for value in strings(library["KLAYOUT_CONTEXT"]) + [s for v in context.values() for s in strings(v)]:
            assert value.startswith(b"META(") and not value.endswith(b"\0")
        held[suffix] = (library["KLAYOUT_CONTEXT"], context)
    # Both formats carry the same strings, and they load alike.
    assert held["gds"] == held["oas"]


@needs_gdsfactory
@pytest.mark.parametrize("source, destination", ROUND_TRIPS)
@pytest.mark.parametrize("design", DESIGNS)
def test_tops_written_back_read_alike_in_klayout_and_gdsfactory(gdsfactory_files, written_back, design, source,
                                                                destination):
    original = gdsfactory_files / f"{design}.{source}"
    back = gdsfactory_files / f"{design}_{source}_back.{destination}"
    assert klayout_tops(back) == klayout_tops(original)
    assert klayout_meta(back) == klayout_meta(original)
    assert written_back[str(back)] == written_back[str(original)]


@needs_gdsfactory
@pytest.mark.filterwarnings("ignore:LAYERNAME metadata was ignored")
@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_scene_without_a_top_opens_the_design(gdsfactory_files, suffix):
    path = gdsfactory_files / f"mzi.{suffix}"
    scene = zx._ViewportScene.open(path, cache_dir="")
    cells = scene.cells()
    layout = kdb.Layout()
    layout.read(str(path))
    (top,) = layout.top_cells()
    assert cells[scene.metadata()["top_cell"]]["name"] == top.name
    reached = sorted([top.name] + [layout.cell(i).name for i in top.called_cells()])
    assert sorted(c["name"] for c in cells) == reached


@needs_gdsfactory
def test_context_survives_the_store_and_design_files(gdsfactory_files, tmp_path):
    cells = load_quietly(gdsfactory_files / "mzi.gds")[0]
    (top,) = zx.find_top_level(*cells.values())
    (stored,) = store_round_trip(top)
    zx.write_qlf(tmp_path / "mzi.qlf", top)
    (filed,) = zx.load_full_qlf(tmp_path / "mzi.qlf")
    for loaded in (stored, filed):
        assert loaded.properties == top.properties
        assert [r.component.properties for r in loaded.references] == [r.component.properties for r in top.references]


def klayout_layout_with_meta(columns=1, rows=1):
    """A layout with meta information on the layout and on two of its three
    cells (strings of odd and even length), TOP placing the leaf A
    columns x rows times one by one."""
    layout = kdb.Layout()
    layout.dbu = 0.001
    top, a, b = (layout.create_cell(name) for name in ("TOP", "A", "B"))
    a.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 1000, 500))
    b.shapes(layout.layer(2, 0)).insert(kdb.Box(0, 0, 300, 300))
    for i in range(columns):
        for j in range(rows):
            top.insert(kdb.CellInstArray(a.cell_index(), kdb.Trans(2000 * i, 1000 * j)))
    top.insert(kdb.CellInstArray(b.cell_index(), kdb.Trans(0, -1000)))
    layout.add_meta_info(kdb.LayoutMetaInfo("version", "1.2.3", "of the layout", True))
    layout.add_meta_info(kdb.LayoutMetaInfo("table", {"widths": [0.5, 1, 2.5], "name": "wg", "flag": True}, "", True))
    layout.add_meta_info(kdb.LayoutMetaInfo("scratch", "not written", "", False))
    a.add_meta_info(kdb.LayoutMetaInfo("ports:0", {"center": [0, 250], "width": 500, "layer": "WG"}, "", True))
    a.add_meta_info(kdb.LayoutMetaInfo("odd", "abc", "three bytes", True))
    top.add_meta_info(kdb.LayoutMetaInfo("count", 7, "", True))
    return layout


@pytest.mark.parametrize("source, destination", ROUND_TRIPS)
def test_klayout_meta_information_is_written_back(tmp_path, source, destination):
    original = tmp_path / f"meta.{source}"
    klayout_layout_with_meta().write(str(original))
    cells, library = load_quietly(original)
    assert sorted(cells) == ["A", "B", "TOP"]
    assert len(strings(library["KLAYOUT_CONTEXT"])) == 2
    assert "KLAYOUT_CONTEXT" not in cells["B"].properties
    assert [len(strings(cells[n].properties["KLAYOUT_CONTEXT"])) for n in ("A", "TOP")] == [2, 1]
    assert "KLAYOUT_LIBRARY_CONTEXT" not in cells["A"].properties
    back = tmp_path / f"back.{destination}"
    zx.write_layout(str(back), cells["TOP"])
    assert klayout_tops(back) == ["TOP"]
    assert klayout_meta(back) == klayout_meta(original)
    assert klayout_meta(back)[0]["table"] == {"widths": [0.5, 1, 2.5], "name": "wg", "flag": True}


@pytest.mark.parametrize("columns, compact", [(3, False), (3, True), (300, True)])
def test_context_reaches_cells_in_every_kind_of_load(tmp_path, columns, compact):
    # 300 x 300 single placements are more origins than a compacting load
    # keeps in memory: they go through its temporary files.
    path = tmp_path / "lattice.gds"
    klayout_layout_with_meta(columns, columns).write(str(path))
    plain = load_quietly(path, compact=False)[0]
    cells, library = load_quietly(path, compact=compact, temp_dir=str(tmp_path))
    assert len(strings(library["KLAYOUT_CONTEXT"])) == 2
    for name in ("A", "TOP"):
        assert cells[name].properties["KLAYOUT_CONTEXT"] == plain[name].properties["KLAYOUT_CONTEXT"]
    assert cells["TOP"].properties["KLAYOUT_LIBRARY_CONTEXT"] == library["KLAYOUT_CONTEXT"]
    assert [c.name for c in zx.find_top_level(*cells.values())] == ["TOP"]


def element(start, layer, points, properties=(), name=None):
    """An element of raw records: its start record, SNAME or LAYER and
    DATATYPE, XY and PROPATTR/PROPVALUE pairs in the order given."""
    out = record(start, 0)
    out += text(0x12, name) if name is not None else record(0x0D, 2, struct.pack(">h", layer)) + record(
        0x0E, 2, struct.pack(">h", 0))
    out += record(0x10, 3, b"".join(struct.pack(">ii", *p) for p in points))
    for attribute, value in properties:
        out += record(0x2B, 2, struct.pack(">h", attribute)) + text_bytes(0x2C, value)
    return out + record(0x11, 0)


def structure(name, *elements):
    return record(0x05, 2, bytes(24)) + text(0x06, name) + b"".join(elements) + record(0x07, 0)


def test_context_of_cells_the_file_does_not_hold_and_other_content(tmp_path):
    zero = [(0, 0)] * 5
    context = structure(
        "$$$CONTEXT_INFO$$$",
        element(0x08, 0, zero, [(1, b"META(b)=#2"), (0, b"META(a)='x'")]),
        element(0x0A, None, [(0, 0)], [(0, b"META(gone)=#1")], name="GONE"),
        element(0x08, 1, [(0, 0), (10, 0), (10, 10), (0, 0)]),
        element(0x0A, None, [(0, 0)], [(1, b"META(n)=#5"), (0, b"META(m)='odd'")], name="TOP"),
    )
    top = structure("TOP", element(0x08, 1, [(0, 0), (100, 0), (100, 50), (0, 50), (0, 0)]))
    path = tmp_path / "context.gds"
    path.write_bytes(library_start() + context + top + record(0x04, 0))
    gone = context.index(text(0x12, "GONE")) - 4
    other = context.index(record(0x0D, 2, struct.pack(">h", 1))) - 4
    start = len(library_start())
    with pytest.warns(RuntimeWarning) as caught:
        cells, library = zx.load_layout(str(path), library_properties=True)
    (message,) = [str(w.message) for w in caught if "default technology" not in str(w.message)]
    assert f"SREF record at byte {start + gone} in context cell: context information for a cell the file " \
           "does not hold was ignored" in message
    assert f"BOUNDARY record at byte {start + other} in context cell: element that carries no context " \
           "information was ignored" in message
    assert "fewer than three vertices" not in message
    assert sorted(cells) == ["TOP"] == klayout_tops(path)
    assert library["KLAYOUT_CONTEXT"] == [[b"META(a)='x'", b"META(b)=#2"]]
    assert cells["TOP"].properties["KLAYOUT_CONTEXT"] == [[b"META(m)='odd'", b"META(n)=#5"]]
    back = tmp_path / "back.gds"
    zx.write_layout(str(back), cells["TOP"])
    meta = klayout_meta(path)
    assert meta[1] == {"TOP": {"m": "odd", "n": 5}}
    assert klayout_meta(back) == meta


@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_library_context_is_gathered_from_the_written_trees(tmp_path, suffix):
    leaf = zx.Component("LEAF")
    leaf.properties["KLAYOUT_CONTEXT"] = [[b"own", b"leaf"]]
    leaf.properties["KLAYOUT_LIBRARY_CONTEXT"] = [[b"x", b"yy"]]
    other = zx.Component("OTHER")
    other.properties["KLAYOUT_LIBRARY_CONTEXT"] = [b"yy", b"zzz"]
    top = zx.Component("TOP")
    top.add(zx.Reference(leaf), zx.Reference(other, (10, 0)))
    top.properties["KLAYOUT_CONTEXT"] = [b"top"]
    path = tmp_path / f"gathered.{suffix}"
    zx.write_layout(str(path), top)
    cells, library = load_quietly(path)
    assert library["KLAYOUT_CONTEXT"] == [[b"x", b"yy", b"zzz"]]
    assert cells["TOP"].properties["KLAYOUT_LIBRARY_CONTEXT"] == [[b"x", b"yy", b"zzz"]]
    assert cells["TOP"].properties["KLAYOUT_CONTEXT"] == [b"top"]
    assert cells["LEAF"].properties["KLAYOUT_CONTEXT"] == [[b"own", b"leaf"]]
    for name in ("LEAF", "OTHER"):
        assert "KLAYOUT_LIBRARY_CONTEXT" not in cells[name].properties
    assert "KLAYOUT_CONTEXT" not in cells["OTHER"].properties


def test_given_oasis_library_properties_are_kept_beside_the_context(tmp_path):
    top = zx.Component("TOP")
    top.properties["KLAYOUT_LIBRARY_CONTEXT"] = [[b"a", b"b"]]
    zx.write_layout(str(tmp_path / "merged.oas"), top, library_properties=zx.Properties(note=1))
    zx.write_layout(str(tmp_path / "given.oas"), top, library_properties=zx.Properties(KLAYOUT_CONTEXT=[b"user"]))
    merged = load_quietly(tmp_path / "merged.oas")[1]
    assert (merged["note"], merged["KLAYOUT_CONTEXT"]) == ([1], [[b"a", b"b"]])
    assert load_quietly(tmp_path / "given.oas")[1]["KLAYOUT_CONTEXT"] == [b"user"]


@pytest.mark.parametrize("name, entry, value, message", [
    ("TOP", "KLAYOUT_CONTEXT", [b"x" * 65531], "GDSII context string exceeds the 16-bit record length"),
    ("TOP", "KLAYOUT_LIBRARY_CONTEXT", [[b"ok", b"x" * 65532]],
     "GDSII context string exceeds the 16-bit record length"),
    ("TOP", "KLAYOUT_CONTEXT", [[b"ok", 5]], "GDSII context information must be byte strings"),
    ("$$$CONTEXT_INFO$$$", "other", [1],
     re.escape("GDSII cell name '$$$CONTEXT_INFO$$$' is reserved for context information")),
    ("TOP", "KLAYOUT_CONTEXT", [b"x" * 65530], None),
])
def test_gdsii_refuses_context_it_cannot_hold(tmp_path, name, entry, value, message):
    top = zx.Component(name)
    top.properties[entry] = value
    path = tmp_path / "refused.gds"
    if message is None:
        zx.write_layout(str(path), top)
        assert load_quietly(path)[0][name].properties[entry] == value
    else:
        with pytest.raises(RuntimeError, match=message):
            zx.write_layout(str(path), top)
        assert not path.exists()
    # OASIS holds them all but the reserved name, which is an ordinary name there.
    zx.write_layout(str(tmp_path / "kept.oas"), top)
    assert load_quietly(tmp_path / "kept.oas")[0][name].properties[entry] == value
