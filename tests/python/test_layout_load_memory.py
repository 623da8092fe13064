"""Loads of small files whose repetitions expand to many shapes stay within
bounded memory: what one loaded shape costs, what automatic compaction
decides, and a clear refusal before anything is allocated."""

import textwrap

import pytest

from helpers import run_in_child

klayout_db = pytest.importorskip("klayout.db")


def repetition_file(path, boxes=(0, 0), paths=(0, 0), scattered=0):
    """An OASIS file written by KLayout of a box on a lattice, a two-point path
    on a lattice and a quadrilateral at scattered places, the repetitions
    found by KLayout's writer."""
    layout = klayout_db.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    pieces = [
        (boxes, 1, lambda shapes: shapes.insert(klayout_db.Box(0, 0, 1000, 500)), 0),
        (paths, 2, lambda shapes: shapes.insert(
            klayout_db.Path([klayout_db.Point(0, 0), klayout_db.Point(2000, 0)], 200)), 3_000_000),
    ]
    for (columns, rows), layer, insert, y in pieces:
        if columns * rows == 0:
            continue
        leaf = layout.create_cell(f"leaf{layer}")
        insert(leaf.shapes(layout.layer(layer, 0)))
        top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(0, y), klayout_db.Vector(3000, 0),
                                            klayout_db.Vector(0, 2000), columns, rows))
    if scattered:
        leaf = layout.create_cell("quad")
        leaf.shapes(layout.layer(3, 0)).insert(klayout_db.Polygon(
            [klayout_db.Point(0, 0), klayout_db.Point(800, 0), klayout_db.Point(800, 300), klayout_db.Point(200, 700)]))
        for k in range(scattered):
            top.insert(klayout_db.CellInstArray(leaf.cell_index(),
                                                klayout_db.Trans((k * 7919) % 100_003 * 10, 6_000_000 + k * 10)))
    top.flatten(-1, True)
    options = klayout_db.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_compression_level = 10
    options.oasis_write_cblocks = True
    layout.write(str(path), options)
    return path


def load_in_child(path, memory, compact="'auto'"):
    """Loads `path` in a child limited to `memory` bytes of address space and
    returns what it prints: the structure count per layer and the cell count,
    or the exception's type and message."""
    script = f"""
        import warnings
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            cells = zx.load_layout({str(path)!r}, compact={compact})
        except Exception as error:
            print(type(error).__name__, error)
        else:
            counts = {{}}
            for cell in cells.values():
                for layer, structures in cell.structures.items():
                    counts[layer] = counts.get(layer, 0) + len(structures)
            print(len(cells), sorted(counts.items()))
        """
    return run_in_child("import zelphane.extension as zx\n" + textwrap.dedent(script), 300, memory).strip()


def test_loaded_paths_cost_little_address_space(tmp_path):
    # 300,000 two-point paths from a file of a few hundred bytes; at 32 KiB
    # of address space each they would not fit in the limit.
    path = repetition_file(tmp_path / "paths.oas", paths=(600, 500))
    assert path.stat().st_size < 1000
    assert load_in_child(path, 1 << 30, "False") == "1 [((2, 0), 300000)]"


@pytest.mark.parametrize("boxes, layers, compacted", [
    ((1024, 1023), None, False),  # one shape short of 2**20
    ((1024, 1024), None, True),
    ((1024, 1024), [(3, 0)], False),  # the repeated layer is not loaded
])
def test_automatic_compaction_counts_what_repetitions_expand_to(tmp_path, boxes, layers, compacted):
    path = repetition_file(tmp_path / "boxes.oas", boxes=boxes, scattered=3)
    assert path.stat().st_size < 1000
    script = f"""
        import warnings
        import zelphane.extension as zx
        warnings.simplefilter("ignore", RuntimeWarning)
        cells = zx.load_layout({str(path)!r}, layers={layers!r})
        top = cells["TOP"]
        print(len(cells), len(top.structures.get((1, 0), [])), [(r.columns, r.rows) for r in top.references])
        """
    out = run_in_child(textwrap.dedent(script), 300, 1 << 30).strip()
    count = boxes[0] * boxes[1]
    if compacted:
        assert out == f"2 0 [{boxes}]"
    else:
        assert out == f"1 {count if layers is None else 0} []"


def path_kinds_file(path):
    """Two-point and bent paths of each end kind OASIS holds, each on a lattice and once
    more on its own, with a property on one of them."""
    layout = klayout_db.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    points = [klayout_db.Point(0, 0), klayout_db.Point(2000, 0), klayout_db.Point(2000, 1500)]
    kinds = [
        klayout_db.Path(points[:2], 200),
        klayout_db.Path(points, 300, 150, 150),
        klayout_db.Path(points, 400, 100, 300),
    ]
    for k, shape in enumerate(kinds):
        leaf = layout.create_cell(f"leaf{k}")
        leaf.shapes(layout.layer(k + 1, 0)).insert(shape)
        top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(0, k * 100_000),
                                            klayout_db.Vector(5000, 0), klayout_db.Vector(0, 4000), 7, 3))
        top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(-9000, k * 100_000 + 17)))
    top.shapes(layout.layer(1, 0)).insert(kinds[0].moved(0, -50_000)).set_property(5, "marked")
    top.flatten(-1, True)
    options = klayout_db.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_compression_level = 10
    layout.write(str(path), options)
    return path


def flattened(cells):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = {}
        for layer, structures in cells["TOP"].get_structures().items():
            out[layer] = sorted((type(s).__name__, tuple(map(tuple, s.to_polygon().vertices.round(6))),
                                 tuple(sorted(s.properties.items()))) for s in structures)
        return out


def test_repeated_paths_compact_into_arrays_with_their_geometry(tmp_path):
    import warnings
    import zelphane.extension as zx
    path = path_kinds_file(tmp_path / "paths.oas")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expanded = zx.load_layout(str(path), compact=False)
        compacted = zx.load_layout(str(path), compact=True)
    assert [len(expanded["TOP"].structures[(k, 0)]) for k in range(1, 4)] == [23, 22, 22]
    assert flattened(compacted) == flattened(expanded)
    # The three lattices share one composite cell of three paths under one
    # array reference; the single paths stay in the cell.
    (array,) = compacted["TOP"].references
    assert (array.columns, array.rows) == (7, 3)
    composite = array.component.structures
    assert sorted((layer, type(s).__name__) for layer, items in composite.items() for s in items) == \
        [((k, 0), "Path") for k in range(1, 4)]
    assert sum(len(s) for s in compacted["TOP"].structures.values()) == 4


def test_default_load_of_millions_of_repeated_shapes_stays_small(tmp_path):
    # 3.2 million shapes in a file of about 2 kB: 2 million boxes and a million
    # paths on lattices and 200,000 scattered quadrilaterals.
    path = repetition_file(tmp_path / "many.oas", boxes=(2000, 1000), paths=(1000, 1000), scattered=200_000)
    out = load_in_child(path, 768 << 20)
    cells, counts = out.split(" ", 1)
    assert int(cells) > 1, out
    assert sum(count for _, count in eval(counts)) < 250_000, out


def test_default_load_of_many_medium_repetitions_stays_small(tmp_path):
    # 300 shapes on five layers, each repeated in five arrays of 30 x 30: no
    # repetition is large, together they expand to 1.35 million shapes. The
    # load decides on compaction without making the shapes it then drops.
    layout = klayout_db.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    for k in range(300):
        unit = layout.create_cell(f"unit{k}")
        unit.shapes(layout.layer(1 + k % 5, 0)).insert(klayout_db.Box(0, 0, 100 + k, 200 + 2 * k))
        for n in range(5):
            top.insert(klayout_db.CellInstArray(unit.cell_index(), klayout_db.Trans(1_000_000 * n, 37_000 * k),
                                                klayout_db.Vector(1000 + k, 0), klayout_db.Vector(0, 1300 + k), 30, 30))
    top.flatten(-1, True)
    options = klayout_db.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_write_cblocks = True
    path = tmp_path / "medium.oas"
    layout.write(str(path), options)
    out = load_in_child(path, 96 << 20)
    cells, counts = out.split(" ", 1)
    assert int(cells) > 1, out
    assert sum(count for _, count in eval(counts)) < 10_000, out


def test_automatic_load_from_a_pipe_reads_it_once(tmp_path):
    # A pipe cannot be read twice: its expansion decides nothing, and the
    # load ends with everything expanded instead of waiting for a writer.
    import os
    import subprocess
    source = repetition_file(tmp_path / "boxes.oas", boxes=(1024, 1024))
    pipe = tmp_path / "pipe.oas"
    os.mkfifo(pipe)
    writer = subprocess.Popen(["sh", "-c", f"cat '{source}' > '{pipe}'"])
    try:
        assert load_in_child(pipe, 2 << 30) == "1 [((1, 0), 1048576)]"
    finally:
        writer.kill()
        writer.wait()
