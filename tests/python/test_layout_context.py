"""Context information as KLayout (and gdsfactory through it) writes it: in
GDSII a cell "$$$CONTEXT_INFO$$$" whose boundary and references carry the
library's and the cells' meta information, in OASIS "KLAYOUT_CONTEXT"
properties. Loaded, it is held as properties and never as a cell, every
component of a load sharing the library's; written back in either format,
whichever cells are written, KLayout and gdsfactory read the same layout
again."""

import importlib.util
import json
import pathlib
import re
import struct
import warnings

import pytest

import zelphane._config as config
import zelphane.extension as zx
from gds_bytes import library_start, record, text, text_bytes
from helpers import run_in_child, run_limited, store_round_trip, store_round_trip_changed

kdb = pytest.importorskip("klayout.db")
pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")
needs_gdsfactory = pytest.mark.skipif(importlib.util.find_spec("gdsfactory") is None,
                                      reason="gdsfactory is needed")

DESIGNS = ("mzi", "ring_single", "grating_coupler_elliptical", "grating_coupler_array", "pad_array")
# The designs whose tops place other cells.
PLACING = ("mzi", "ring_single", "grating_coupler_array", "pad_array")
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

# What gdsfactory makes of a cell of a file (its top when no name is given):
# the cells it imports (names without the "$n" that a second import of a
# name gets), its ports and its settings; or the exception it raised.
SUMMARIZE = """
import json, re
import gdsfactory as gf
gf.gpdk.PDK.activate()
summaries = []
for path, cell in {targets!r}:
    gf.clear_cache()
    try:
        c = gf.import_gds(path, cellname=cell)
    except Exception as e:
        summaries.append(["raised", type(e).__name__, str(e)])
        continue
    cells = sorted(re.sub(r"\\$\\d+$", "", c.kcl[i].name) for i in [c.cell_index(), *c.called_cells()])
    ports = [[p.name, list(p.center), p.orientation, p.width, str(p.layer)] for p in c.ports]
    summaries.append([cells, ports, c.settings.model_dump(mode="json")])
print(json.dumps(summaries))
"""


def gdsfactory_imports(targets):
    """What gdsfactory makes of each (path, cell name or None), by the pair
    with the path as text."""
    targets = sorted({(str(path), cell) for path, cell in targets}, key=lambda t: (t[0], t[1] or ""))
    summaries = json.loads(run_in_child(SUMMARIZE.format(targets=[list(t) for t in targets]), timeout=600))
    return dict(zip(targets, summaries))


def subcells(path):
    """The cells of a file that another cell places."""
    layout = kdb.Layout()
    layout.read(str(path))
    tops = {cell.cell_index() for cell in layout.top_cells()}
    return sorted(cell.name for cell in layout.each_cell() if cell.cell_index() not in tops)


def klayout_write_alone(source, cell, destination):
    """KLayout's write of one cell of a file, with what it places."""
    layout = kdb.Layout()
    layout.read(str(source))
    options = kdb.SaveLayoutOptions()
    options.select_cell(layout.cell(cell).cell_index())
    layout.write(str(destination), options)


def named(cells, prefix):
    (name,) = [n for n in cells if n.startswith(prefix)]
    return cells[name]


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
            paths += [(original, None), (back, None)]
    return gdsfactory_imports(paths)


@pytest.fixture(scope="module")
def written_alone(gdsfactory_files):
    """Each cell that a design's top places, loaded and written alone in each
    format by us and by KLayout, by design and formats, with what gdsfactory
    makes of those files and of the cell in the original file."""
    cases = {}
    targets = []
    for design in PLACING:
        for source, destination in ROUND_TRIPS:
            original = gdsfactory_files / f"{design}.{source}"
            cells = load_quietly(original)[0]
            written = []
            for i, name in enumerate(subcells(original)):
                ours = gdsfactory_files / f"{design}_{source}_cell{i}.{destination}"
                theirs = gdsfactory_files / f"{design}_{source}_cell{i}_klayout.{destination}"
                zx.write_layout(str(ours), cells[name])
                klayout_write_alone(original, name, theirs)
                written.append((name, ours, theirs))
                targets += [(original, name), (ours, None), (theirs, None)]
            cases[design, source, destination] = written
    return cases, gdsfactory_imports(targets)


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
        # Components share the library's context rather than hold a copy.
        assert not [c for c in cells.values() if "KLAYOUT_LIBRARY_CONTEXT" in c.properties]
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
    assert written_back[str(back), None] == written_back[str(original), None]


@needs_gdsfactory
@pytest.mark.parametrize("source, destination", ROUND_TRIPS)
@pytest.mark.parametrize("design", PLACING)
def test_placed_cells_written_alone_keep_the_library_context(gdsfactory_files, written_alone, design, source,
                                                            destination):
    cases, imported = written_alone
    original = gdsfactory_files / f"{design}.{source}"
    library = klayout_meta(original)[0]
    assert cases[design, source, destination]
    for name, ours, theirs in cases[design, source, destination]:
        assert klayout_tops(ours) == klayout_tops(theirs) == [name]
        assert klayout_meta(ours) == klayout_meta(theirs)
        assert klayout_meta(ours)[0] == library
        # The cross-sections its ports name come with it: gdsfactory imports
        # it as it imports the cell from the whole design.
        expected = imported[str(original), name]
        assert expected[0] != "raised"
        if name.startswith("mmi1x2"):
            assert [port[0] for port in expected[1]] == ["o1", "o2", "o3"]
        assert imported[str(ours), None] == imported[str(theirs), None] == expected


@needs_gdsfactory
@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_placed_cells_of_several_loads_written_together(gdsfactory_files, tmp_path, suffix):
    sources = {design: gdsfactory_files / f"{design}.{suffix}" for design in ("mzi", "ring_single",
                                                                                "grating_coupler_array")}
    loads = {design: load_quietly(path)[0] for design, path in sources.items()}
    chosen = {"mzi": named(loads["mzi"], "mmi1x2"), "ring_single": named(loads["ring_single"], "coupler_ring"),
              "grating_coupler_array": named(loads["grating_coupler_array"], "grating_coupler_elliptical")}
    mmi, coupler, grating = chosen.values()
    tops = tmp_path / f"tops.{suffix}"
    zx.write_layout(str(tops), mmi, coupler)
    top = zx.Component("TOP")
    top.add(zx.Reference(mmi), zx.Reference(coupler, (0, 50)), zx.Reference(grating, (0, 100)))
    placed = tmp_path / f"placed.{suffix}"
    zx.write_layout(str(placed), top)
    assert sorted(klayout_tops(tops)) == sorted([mmi.name, coupler.name])
    assert klayout_tops(placed) == ["TOP"]
    # The libraries share most of their entries; the file holds each once.
    for path, designs in ((tops, ("mzi", "ring_single")), (placed, tuple(sources))):
        library, cell_meta = {}, {}
        for design in designs:
            library.update(klayout_meta(sources[design])[0])
            cell_meta.update(klayout_meta(sources[design])[1])
        meta = klayout_meta(path)
        assert meta[0] == library
        assert meta[1] == {name: cell_meta[name] for name in meta[1]}
    targets = [(sources[design], c.name) for design, c in chosen.items()]
    targets += [(tops, mmi.name), (tops, coupler.name)] + [(placed, c.name) for c in chosen.values()]
    imported = gdsfactory_imports(targets)
    for design, cell in chosen.items():
        expected = imported[str(sources[design]), cell.name]
        assert expected[0] != "raised"
        assert imported[str(placed), cell.name] == expected
        if cell is not grating:
            assert imported[str(tops), cell.name] == expected


STANDIN_KLAYOUT = pathlib.Path(__file__).parents[2] / "standins" / "tools" / "klayout"

# A design-rule check that keeps a copy of the layout it is given.
COPYING_RUNSET = """# python runset
import shutil
import pya
shutil.copyfile(gdsfile, keep)
layout = pya.Layout()
layout.read(gdsfile)
report = pya.ReportDatabase("DRC")
report.top_cell_name = layout.top_cell().name
report.save(resultsfile)
"""

# Library entries of a gdsfactory design changed as another design's could
# differ: a cross-section of the same name with another width, a layer
# enclosure on another layer.
CHANGED_ENTRIES = [
    ("kfactory:cross_section:78687732_500", lambda value: {**value, "width": 600}),
    ("kfactory:layer_enclosure:78687732", lambda value: {**value, "main_layer": kdb.LayerInfo(2, 0, "WG2")}),
]


@needs_gdsfactory
@pytest.mark.parametrize("key, change", CHANGED_ENTRIES, ids=["cross-section", "layer enclosure"])
@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_libraries_that_disagree_are_refused(gdsfactory_files, tmp_path, monkeypatch, key, change, suffix):
    original = gdsfactory_files / f"mzi.{suffix}"
    changed = tmp_path / f"changed.{suffix}"
    layout = kdb.Layout()
    layout.read(str(original))
    layout.add_meta_info(kdb.LayoutMetaInfo(key, change(layout.meta_info_value(key)), "", True))
    layout.write(str(changed))
    cells, library = load_quietly(original)
    other_cells, other_library = load_quietly(changed)
    mmi = named(cells, "mmi1x2")
    bend = named(other_cells, "bend_euler")
    top = zx.Component("TOP")
    top.add(zx.Reference(mmi), zx.Reference(bend, (0, 50)))
    for destination in ("gds", "oas"):
        path = tmp_path / f"both.{destination}"
        for components in ((mmi, bend), (top,)):
            with pytest.raises(RuntimeError, match=re.escape(
                    f"Components '{mmi.name}' and '{bend.name}' carry different library context for '{key}', "
                    "which a layout file holds once.")):
                zx.write_layout(str(path), *components)
            assert not path.exists()
        # Cells of either load, written without the other's, keep their own.
        zx.write_layout(str(path), bend, named(other_cells, "mzi"))
        assert klayout_meta(path)[0] == klayout_meta(changed)[0]
    # An OASIS file given its own library context holds that one.
    given = tmp_path / "given.oas"
    zx.write_layout(str(given), mmi, bend, library_properties=zx.Properties(KLAYOUT_CONTEXT=library["KLAYOUT_CONTEXT"]))
    assert klayout_meta(given)[0] == klayout_meta(original)[0]
    # A check is given the layout without context information, so that the
    # libraries' disagreement does not stop it.
    kept = tmp_path / "checked.gds"
    monkeypatch.setitem(config._settings, "klayout_executable", str(STANDIN_KLAYOUT))
    (tmp_path / "copy.drc").write_text(COPYING_RUNSET)
    assert zx.drc_check(top, tmp_path / "copy.drc", args={"keep": str(kept)}, show_progress=False).exit_code == 0
    assert klayout_meta(kept) == ({}, {})
    assert sorted(subcells(kept)) == sorted([mmi.name, bend.name])
    # The components of a load write its library properties as they stand:
    # made to agree, the two loads write together.
    other_library["KLAYOUT_CONTEXT"] = library["KLAYOUT_CONTEXT"]
    for destination in ("gds", "oas"):
        path = tmp_path / f"agreed.{destination}"
        zx.write_layout(str(path), top)
        assert klayout_meta(path)[0] == klayout_meta(original)[0]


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
    path = gdsfactory_files / "mzi.gds"
    cells = load_quietly(path)[0]
    (top,) = zx.find_top_level(*cells.values())
    (stored,) = store_round_trip(top)
    zx.write_qlf(tmp_path / "mzi.qlf", top)
    (filed,) = zx.load_full_qlf(tmp_path / "mzi.qlf")
    for loaded in (stored, filed):
        assert loaded.properties == top.properties
        assert [r.component.properties for r in loaded.references] == [r.component.properties for r in top.references]
    # Every copy, and every cell it places, writes the library's context.
    library = klayout_meta(path)[0]
    for i, copy in enumerate((stored, filed, top.copy(), top.copy(deep=True))):
        for j, cell in enumerate([copy, *{id(r.component): r.component for r in copy.references}.values()]):
            written = tmp_path / f"copy{i}_{j}.gds"
            zx.write_layout(str(written), cell)
            assert klayout_meta(written)[0] == library
    # The components share one set: documents and files hold its strings once.
    assert zx._export(top)[1].count(b"kfactory:settings:meta_format") == 1
    assert (tmp_path / "mzi.qlf").read_bytes().count(b"kfactory:settings:meta_format") == 1
    # A document that names something else as the library is refused.
    with pytest.raises(RuntimeError, match=re.escape("Expected type 'Properties', found 'Technology'.")):
        store_round_trip_changed(top, lambda form: form.update(source_library=form["technology"]))


@needs_gdsfactory
def test_library_context_on_tops_of_earlier_files(gdsfactory_files, tmp_path):
    # Documents and design files of earlier loads hold the library's strings
    # on the tops, as "KLAYOUT_LIBRARY_CONTEXT", and no library set.
    path = gdsfactory_files / "mzi.gds"
    cells, library = load_quietly(path)
    (top,) = zx.find_top_level(*cells.values())
    top.properties["KLAYOUT_LIBRARY_CONTEXT"] = library["KLAYOUT_CONTEXT"]
    del library["KLAYOUT_CONTEXT"]
    (stored,) = store_round_trip(top)
    zx.write_qlf(tmp_path / "earlier.qlf", top)
    (filed,) = zx.load_full_qlf(tmp_path / "earlier.qlf")
    for i, loaded in enumerate((top, stored, filed)):
        for suffix in ("gds", "oas"):
            written = tmp_path / f"earlier{i}.{suffix}"
            zx.write_layout(str(written), loaded)
            assert klayout_meta(written) == klayout_meta(path)


def test_a_load_shares_one_library_context(tmp_path):
    # Twenty thousand top cells and about 1 MiB of library strings: a copy of
    # the strings per cell would take 20 GiB.
    path = tmp_path / "many.gds"
    layout = kdb.Layout()
    for i in range(32):
        layout.add_meta_info(kdb.LayoutMetaInfo(f"key{i}", f"{i:02}" * 15000, "", True))
    for i in range(20000):
        layout.create_cell(f"C{i}").shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 100, 100))
    layout.write(str(path))
    out = run_limited(f"""
        import warnings
        warnings.simplefilter("ignore")
        cells = zx.load_layout({str(path)!r})
        zx.write_layout({str(tmp_path / "one.gds")!r}, cells["C12345"])
        zx.write_qlf({str(tmp_path / "many.qlf")!r}, *cells.values())
        print(len(cells))
        """, memory=1 << 30)
    assert out.split() == ["20000"]
    assert klayout_meta(tmp_path / "one.gds")[0] == klayout_meta(path)[0]
    assert (tmp_path / "many.qlf").stat().st_size < 4 << 20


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
    # A placed cell written alone keeps the library's and its own.
    alone = tmp_path / f"alone.{destination}"
    zx.write_layout(str(alone), cells["A"])
    assert klayout_meta(alone) == (klayout_meta(original)[0], {"A": klayout_meta(original)[1]["A"]})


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
    assert [c.name for c in zx.find_top_level(*cells.values())] == ["TOP"]
    for name, cell in cells.items():
        alone = tmp_path / f"{name}.gds"
        zx.write_layout(str(alone), cell)
        assert klayout_meta(alone)[0] == klayout_meta(path)[0]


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
    assert cells["TOP"].properties["KLAYOUT_CONTEXT"] == [b"top"]
    assert cells["LEAF"].properties["KLAYOUT_CONTEXT"] == [[b"own", b"leaf"]]
    for name in ("TOP", "LEAF", "OTHER"):
        assert "KLAYOUT_LIBRARY_CONTEXT" not in cells[name].properties
    assert "KLAYOUT_CONTEXT" not in cells["OTHER"].properties
    # Loaded again, each cell writes the whole library's strings.
    zx.write_layout(str(path), cells["OTHER"])
    assert load_quietly(path)[1]["KLAYOUT_CONTEXT"] == [[b"x", b"yy", b"zzz"]]


def test_library_context_numbers_are_kept_once_each(tmp_path):
    # In order of first meeting over the components; an integer and a real
    # of one value are two values, the two zeros one (OASIS keeps no sign).
    one, two = zx.Component("ONE"), zx.Component("TWO")
    one.properties["KLAYOUT_LIBRARY_CONTEXT"] = [[-0.0, 1, 1.0, 0.0, 2.5, 1, b"s", -7], 3]
    two.properties["KLAYOUT_LIBRARY_CONTEXT"] = [[1.0, 0.0, 3, 2.5, -7.0, -7, 1 << 40, b"s"]]
    path = tmp_path / "numbers.oas"
    zx.write_layout(str(path), one, two)
    cells, library = load_quietly(path)
    expected = [(float, 0.0), (int, 1), (float, 1.0), (float, 2.5), (bytes, b"s"), (int, -7), (int, 3),
                (float, -7.0), (int, 1 << 40)]
    assert [(type(v), v) for v in strings(library["KLAYOUT_CONTEXT"])] == expected
    # Many distinct numbers, each met twice, and written back from the load.
    reals = [n / 7 - 1e4 for n in range(150_000)]
    one.properties["KLAYOUT_LIBRARY_CONTEXT"] = [reals + list(range(-5000, 5000))]
    two.properties["KLAYOUT_LIBRARY_CONTEXT"] = [list(range(5000)) + reals[::-1] + [0.5, -0.5]]
    zx.write_layout(str(path), one, two)
    cells, library = load_quietly(path)
    expected = reals + list(range(-5000, 5000)) + [0.5, -0.5]
    assert strings(library["KLAYOUT_CONTEXT"]) == expected
    zx.write_layout(str(tmp_path / "back.oas"), cells["TWO"])
    assert strings(load_quietly(tmp_path / "back.oas")[1]["KLAYOUT_CONTEXT"]) == expected


def test_given_oasis_library_properties_are_kept_beside_the_context(tmp_path):
    top = zx.Component("TOP")
    top.properties["KLAYOUT_LIBRARY_CONTEXT"] = [[b"a", b"b"]]
    zx.write_layout(str(tmp_path / "merged.oas"), top, library_properties=zx.Properties(note=1))
    zx.write_layout(str(tmp_path / "given.oas"), top, library_properties=zx.Properties(KLAYOUT_CONTEXT=[b"user"]))
    merged = load_quietly(tmp_path / "merged.oas")[1]
    assert (merged["note"], merged["KLAYOUT_CONTEXT"]) == ([1], [[b"a", b"b"]])
    assert load_quietly(tmp_path / "given.oas")[1]["KLAYOUT_CONTEXT"] == [b"user"]


@pytest.mark.parametrize("library_length, cell_length", [(70_000, 50_000), (31_990, 31_991), (64_000, 300_000)])
def test_long_context_strings_go_in_pieces(tmp_path, library_length, cell_length):
    # KLayout writes a string of more than 32,000 bytes as pieces of one
    # attribute; reading joins them, writing splits them again, so that
    # nothing is cut on the way through either format.
    layout = kdb.Layout()
    top = layout.create_cell("TOP")
    top.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 100, 100))
    layout.add_meta_info(kdb.LayoutMetaInfo("big", "x" * library_length, None, True))
    layout.add_meta_info(kdb.LayoutMetaInfo("small", "s", None, True))
    top.add_meta_info(kdb.LayoutMetaInfo("cellbig", "y" * cell_length, None, True))
    source = tmp_path / "klayout.gds"
    layout.write(str(source))
    expected = klayout_meta(source)
    assert len(expected[0]["big"]) == library_length
    cells, library = load_quietly(source)
    assert max(len(s) for s in strings(library["KLAYOUT_CONTEXT"])) > library_length
    for destination in ("ours.gds", "ours.oas"):
        zx.write_layout(str(tmp_path / destination), cells["TOP"])
        assert klayout_meta(tmp_path / destination) == expected
        again, library_again = load_quietly(tmp_path / destination)
        assert library_again["KLAYOUT_CONTEXT"] == library["KLAYOUT_CONTEXT"]
        assert again["TOP"].properties["KLAYOUT_CONTEXT"] == cells["TOP"].properties["KLAYOUT_CONTEXT"]


@pytest.mark.parametrize("name, entry, value, message", [
    ("TOP", "KLAYOUT_CONTEXT", [[b"ok", 5]], "GDSII context information must be byte strings"),
    ("$$$CONTEXT_INFO$$$", "other", [1],
     re.escape("GDSII cell name '$$$CONTEXT_INFO$$$' is reserved for context information")),
    ("TOP", "KLAYOUT_CONTEXT", [b"x" * 65530], None),
    ("TOP", "KLAYOUT_CONTEXT", [[b"ok", b"x" * 65532, b"#1,0:as it is"]], None),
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
    cells, library = load_quietly(tmp_path / "kept.oas")
    kept = library["KLAYOUT_CONTEXT"] if entry == "KLAYOUT_LIBRARY_CONTEXT" else cells[name].properties[entry]
    assert kept == value


@pytest.mark.parametrize("first, second, key", [
    (b"META(a)=#1", b"META(a)=#2", "a"),
    (b"META(a)=#1", b"META(a,'note')=#1", "a"),
    (b"META('a b,c)')=#1", b"META('a b,c)')=#2", "a b,c)"),
    (b"META('x\\'y')=#1", b"META('x\\'y',d)=#1", "x\\'y"),
    (b"META(a)=#1", b"META(b)=#1", None),
    (b"META(a)=#1", b"META(a)=#1", None),
    (b"a=1", b"a=2", None),
    (b"META('open=#1", b"META('open=#2", None),
])
@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_library_entries_of_one_key(tmp_path, first, second, key, suffix):
    # Strings that name one meta information key twice cannot both be held;
    # any other two are.
    one, two = zx.Component("ONE"), zx.Component("TWO")
    one.properties["KLAYOUT_LIBRARY_CONTEXT"] = [first]
    two.properties["KLAYOUT_LIBRARY_CONTEXT"] = [[b"META(shared)=#0", second]]
    path = tmp_path / f"both.{suffix}"
    if key is None:
        zx.write_layout(str(path), one, two)
        expected = [first, b"META(shared)=#0"] + ([] if second == first else [second])
        assert strings(load_quietly(path)[1]["KLAYOUT_CONTEXT"]) == expected
    else:
        with pytest.raises(RuntimeError, match=re.escape(
                f"Components 'ONE' and 'TWO' carry different library context for '{key}', "
                "which a layout file holds once.")):
            zx.write_layout(str(path), one, two)
        assert not path.exists()


def test_a_loaded_component_whose_own_library_entry_disagrees(tmp_path):
    original = tmp_path / "meta.gds"
    klayout_layout_with_meta().write(str(original))
    cells, library = load_quietly(original)
    cells["A"].properties["KLAYOUT_LIBRARY_CONTEXT"] = [b"META(version,'of the layout')='2.0'"]
    path = tmp_path / "A.gds"
    with pytest.raises(RuntimeError, match=re.escape(
            "Component 'A' carries different library context for 'version', which a layout file holds once.")):
        zx.write_layout(str(path), cells["A"])
    assert not path.exists()
    # Without the load's library, its own entry is the library's.
    del library["KLAYOUT_CONTEXT"]
    zx.write_layout(str(path), cells["A"])
    assert klayout_meta(path)[0] == {"version": "2.0"}
