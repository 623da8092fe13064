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
