"""Compacting layout loads: regular arrays of single placements and shapes come
back as references with repetitions and shared composite cells, the
flattened geometry stays what KLayout reads from the same file, and the
temporary files of large inputs are gone afterwards."""

import os
import random
import re
import signal
import textwrap
import time
import warnings

import gdstk
import numpy as np
import pytest

import zelphane.extension as zx
from helpers import start_python

klayout_db = pytest.importorskip("klayout.db")

LEAF = [(0, 0), (2, 0), (2, 1), (0.5, 1.5)]
LAYERS = [(1, 0), (2, 0), (3, 5)]


def exact(message):
    return "^" + re.escape(message) + "$"


def load(path, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
        return zx.load_layout(str(path), **kwargs)


def random_file(path, seed):
    """A top cell of single placements and shapes, some on regular lattices
    with gaps, some stray or repeated; a leaf placed with several turns."""
    rng = random.Random(seed)
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = library.new_cell("leaf")
    leaf.add(gdstk.Polygon(LEAF, *LAYERS[0]))
    leaf.add(gdstk.rectangle((0, 0), (0.5, 0.25), *LAYERS[2]))
    top = library.new_cell("top")
    for _ in range(8):
        kind = rng.randrange(4)
        x0, y0 = rng.randint(-50, 50), rng.randint(-50, 50)
        dx, dy = rng.choice([0.5, 1, 3]), rng.choice([0.25, 2, 5])
        rotation = rng.choice([0, 90])
        layer = rng.choice(LAYERS)
        for j in range(rng.randint(1, 6)):
            for i in range(rng.randint(1, 7)):
                if rng.random() < 0.1:
                    continue
                x, y = x0 + i * dx, y0 + j * dy
                if kind == 0:
                    top.add(gdstk.Reference(leaf, (x, y), rotation * 3.141592653589793 / 180))
                elif kind == 1:
                    top.add(gdstk.rectangle((x, y), (x + 0.25, y + 0.125), *layer))
                elif kind == 2:
                    top.add(gdstk.Polygon([(x, y), (x + 0.2, y + 0.05), (x, y + 0.1)], *layer))
                else:
                    top.add(gdstk.Reference(leaf, (x, y)))
                    if rng.random() < 0.2:  # the same place twice
                        top.add(gdstk.Reference(leaf, (x, y)))
    library.write_gds(str(path))
    return path


def polygon_key(points):
    return tuple(sorted((round(x, 6), round(y, 6)) for x, y in points))


def our_geometry(component, layer):
    return sorted(polygon_key(s.to_polygon().vertices) for s in component.get_structures(layer))


def klayout_geometry(path, layer):
    layout = klayout_db.Layout()
    layout.read(str(path))
    index = layout.find_layer(*layer)
    if index is None:
        return []
    result = []
    shapes = layout.cell("top").begin_shapes_rec(index)
    while not shapes.at_end():
        polygon = shapes.shape().dpolygon.transformed(shapes.dtrans())
        result.append(polygon_key((p.x, p.y) for p in polygon.each_point_hull()))
        shapes.next()
    return sorted(result)


def arrays(component):
    return [r for r in component.references if r.columns * r.rows > 1]


@pytest.mark.parametrize("seed", range(5))
def test_compacted_geometry_reads_like_klayout(tmp_path, seed):
    path = random_file(tmp_path / "random.gds", seed)
    spill = tmp_path / "spill"
    spill.mkdir()
    plain = load(path, compact=False)
    compacted = load(path, compact=True, temp_dir=str(spill))
    assert not arrays(plain["top"])
    assert arrays(compacted["top"])
    assert set(plain) <= set(compacted)
    assert all(name.startswith("_ZELPHANE_COMPACT_") for name in set(compacted) - set(plain))
    for layer in LAYERS:
        expected = klayout_geometry(path, layer)
        assert our_geometry(plain["top"], layer) == expected, layer
        assert our_geometry(compacted["top"], layer) == expected, layer
    assert not list(spill.iterdir())


def large_lattice(path):
    """90,000 placements on a lattice and one stray: more than the in-memory
    budget of 65,536 origins."""
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = library.new_cell("leaf")
    leaf.add(gdstk.rectangle((0, 0), (1, 1), 1, 0))
    top = library.new_cell("top")
    top.add(*[gdstk.Reference(leaf, (2 * i, 3 * j)) for j in range(300) for i in range(300)])
    top.add(gdstk.Reference(leaf, (-7, -7)))
    library.write_gds(str(path))
    return path


def test_large_lattice_goes_through_temporary_files(tmp_path):
    path = large_lattice(tmp_path / "large.gds")
    spill = tmp_path / "spill"
    spill.mkdir()

    cells = load(path, compact=True, temp_dir=str(spill))
    placed = sorted((r.columns, r.rows, *(round(v, 6) for v in [*r.origin.tolist(), *r.spacing.tolist()]))
                    for r in cells["top"].references)
    assert placed == [(1, 1, -7, -7, 0, 0), (300, 300, 0, 0, 2, 3)]
    assert not list(spill.iterdir())

    # The reader names the file and the record before the reason.
    with pytest.raises(RuntimeError, match=re.escape(
            "large.gds: SREF record at byte ") + r"\d+ .*: " + re.escape(
            "Unable to create compact-layout spill file: No such file or directory") + "$"):
        load(path, compact=True, temp_dir=str(tmp_path / "absent"))


def spill_files_held(pid, directory):
    """Files in `directory` that process `pid` holds open, with a name or
    without (an unnamed one reads "<directory>/#<inode> (deleted)")."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if target.startswith(f"{directory}{os.sep}"):
            held.append(target)
    return held


def test_killed_load_leaves_no_temporary_files(tmp_path):
    path = large_lattice(tmp_path / "large.gds")
    spill = (tmp_path / "spill").resolve()
    spill.mkdir()
    script = textwrap.dedent(
        f"""
        import warnings
        import zelphane.extension as zx
        warnings.simplefilter("ignore", RuntimeWarning)
        while True:
            zx.load_layout({str(path)!r}, compact=True, temp_dir={str(spill)!r})
        """
    )
    # Killed while it holds temporary files, with no chance to remove them.
    held = []
    with start_python(script, env=dict(os.environ, TMPDIR=str(spill))) as child:
        deadline = time.monotonic() + 120
        while not held and child.poll() is None and time.monotonic() < deadline:
            held = spill_files_held(child.pid, spill)
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate()
    assert held, err
    assert not list(spill.iterdir())


def shape_summary(component, layer):
    """Area and box of every flattened structure, rounded: circles are
    discretised by each reader in its own way."""
    result = []
    for s in component.get_structures(layer):
        (x0, y0), (x1, y1) = s.bounds()
        result.append(tuple(round(v, 4) for v in (s.area(), x0, y0, x1, y1)))
    return sorted(result)


def test_oasis_circles_and_repetitions_compact(tmp_path):
    """OASIS circles on a lattice, a polygon with a repetition and single
    placements: compacted, they read as they do without compaction."""
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = library.new_cell("leaf")
    leaf.add(gdstk.rectangle((0, 0), (1, 0.5), 1, 0))
    top = library.new_cell("top")
    for j in range(4):
        for i in range(5):
            top.add(gdstk.ellipse((10 * i, 8 * j), 2, tolerance=1e-4, layer=2))
    triangle = gdstk.Polygon([(0, 0), (1, 0), (0, 2)], 3, 5)
    triangle.repetition = gdstk.Repetition(6, 3, spacing=(4, 5))
    top.add(triangle)
    top.add(*[gdstk.Reference(leaf, (-30 + 3 * i, -20 + 2 * j)) for j in range(4) for i in range(4)])
    path = tmp_path / "mixed.oas"
    library.write_oas(str(path), circle_tolerance=1e-3)

    plain = load(path, compact=False)
    compacted = load(path, compact=True)
    assert len(plain["top"].references) == 16
    assert [(r.columns, r.rows) for r in compacted["top"].references if r.component.name == "leaf"] == [(4, 4)]
    composites = [r for r in compacted["top"].references if r.component.name.startswith("_ZELPHANE_COMPACT_")]
    assert sorted((r.columns, r.rows) for r in composites) == [(5, 4), (6, 3)]
    assert not compacted["top"].get_structures(depth=0)
    for layer in LAYERS:
        assert shape_summary(compacted["top"], layer) == shape_summary(plain["top"], layer), layer
    circles = plain["top"].get_structures((2, 0))
    assert len(circles) == 20 and all(isinstance(c, zx.Circle) for c in circles)


@pytest.mark.parametrize("value", ["yes", 1, None, "Auto"])
def test_compact_must_be_a_bool_or_auto(tmp_path, value):
    path = random_file(tmp_path / "small.gds", 0)
    with pytest.raises(ValueError, match=exact("'compact' must be True, False, or 'auto'.")):
        load(path, compact=value)


def klayout_areas(path):
    """Flattened area per layer of the top cell as KLayout reads the file."""
    layout = klayout_db.Layout()
    layout.read(str(path))
    top = layout.top_cell()
    areas = {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        region = klayout_db.Region(top.begin_shapes_rec(index))
        region.merge()
        areas[(info.layer, info.datatype)] = round(region.area() * layout.dbu ** 2, 6)
    return areas


@pytest.mark.parametrize("seed", range(3))
def test_compacted_hierarchy_written_back_keeps_klayout_areas(tmp_path, seed):
    path = random_file(tmp_path / "random.gds", seed)
    compacted = load(path, compact=True)
    assert arrays(compacted["top"])
    written = tmp_path / "written.gds"
    compacted["top"].write_gds(str(written))
    assert klayout_areas(written) == klayout_areas(path)


def test_automatic_compaction_switches_at_file_size(tmp_path):
    """Files of 256 MiB and more are compacted; the zero padding after the
    library's end makes the size without writing the data."""
    path = random_file(tmp_path / "padded.gds", 1)
    threshold = 256 * 1024 * 1024
    with open(path, "r+b") as stream:
        stream.truncate(threshold - 1)
    assert not arrays(load(path, compact="auto")["top"])
    with open(path, "r+b") as stream:
        stream.truncate(threshold)
    assert arrays(load(path, compact="auto")["top"])


def test_temporary_folder_that_is_a_file(tmp_path):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = library.new_cell("leaf")
    leaf.add(gdstk.rectangle((0, 0), (1, 1), 1, 0))
    top = library.new_cell("top")
    top.add(*[gdstk.Reference(leaf, (2 * i, 3 * j)) for j in range(260) for i in range(260)])
    path = tmp_path / "large.gds"
    library.write_gds(str(path))
    not_a_folder = tmp_path / "plain-file"
    not_a_folder.write_bytes(b"")
    with pytest.raises(RuntimeError, match="Unable to create compact-layout spill file: Not a directory$"):
        load(path, compact=True, temp_dir=str(not_a_folder))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["large.gds", "plain-file"]


def test_post_load_exception_after_spilled_compaction(tmp_path):
    """An exception from the post-load callback ends the load with that
    exception; the temporary files of the spilled compaction are gone."""
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = library.new_cell("leaf")
    leaf.add(gdstk.rectangle((0, 0), (1, 1), 1, 0))
    top = library.new_cell("top")
    top.add(*[gdstk.Reference(leaf, (2 * i, 3 * j)) for j in range(260) for i in range(260)])
    path = tmp_path / "large.gds"
    library.write_gds(str(path))
    spill = tmp_path / "spill"
    spill.mkdir()
    seen = []

    class Interrupted(Exception):
        pass

    def interrupt(component):
        seen.append(component.name)
        raise Interrupted(component.name)

    with pytest.raises(Interrupted):
        load(path, compact=True, temp_dir=str(spill), post_load_function=interrupt)
    assert len(seen) == 1
    assert not list(spill.iterdir())


def vertex_sets(component, layer):
    """Every flattened contour from its smallest vertex: compaction may start
    a polygon at another vertex of the same outline."""
    result = []
    for s in component.get_structures(layer):
        points = [tuple(p) for p in s.to_polygon().vertices.round(7)]
        start = points.index(min(points))
        result.append(tuple(points[start:] + points[:start]))
    return sorted(result)


@pytest.mark.parametrize("grid", [0.001, 0.00005])  # 100 and 5 database units
@pytest.mark.parametrize("step", [3.0, 0.5, 0.35])  # nanometres between instances
def test_repeated_areas_compact_to_the_vertices_they_expand_to(tmp_path, grid, step):
    """Repeated rectangles and quadrilaterals on lattices whose steps are
    on the grid or off it, snapped on even and odd grids: compacted, every
    instance keeps the very vertices it has expanded."""
    library = gdstk.Library(unit=1e-6, precision=1e-11)
    top = library.new_cell("top")
    box = gdstk.rectangle((0.00013, 0.00021), (0.00113, 0.00071), 1, 0)
    box.repetition = gdstk.Repetition(7, 5, spacing=(step * 1e-3, 2 * step * 1e-3))
    quad = gdstk.Polygon([(0, 0), (0.0021, 0.00017), (0.0019, 0.0013), (0.00033, 0.0011)], 3, 5)
    quad.repetition = gdstk.Repetition(6, 4, spacing=(1.5 * step * 1e-3, step * 1e-3))
    top.add(box, quad)
    path = tmp_path / "steps.oas"
    library.write_oas(str(path))
    previous = zx.config.grid
    zx.config.grid = grid
    try:
        plain = load(path, compact=False)
        compacted = load(path, compact=True)
        for layer in [(1, 0), (3, 5)]:
            assert vertex_sets(compacted["top"], layer) == vertex_sets(plain["top"], layer), layer
    finally:
        zx.config.grid = previous


@pytest.mark.parametrize("v1, v2", [
    ((3, 0), (0, 2)),      # columns along x, rows along y
    ((-3, 0), (0, -2)),    # both backwards
    ((0, 2), (3, 0)),      # columns along y
    ((0, -2), (-3, 0)),
    ((3, 1), (-1, 2)),     # neither along an axis
], ids=["xy", "xy-backwards", "yx", "yx-backwards", "skewed"])
def test_repeated_shapes_on_any_lattice_compact_to_what_they_expand_to(tmp_path, v1, v2):
    """Shapes repeated on large lattices of any generators, overlapping and
    beside stray copies of the same shape: the compacted load through
    temporary files holds exactly the shapes the plain load expands."""
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    top = library.new_cell("top")
    # The first lattice alone is past the in-memory budget of origins.
    for columns, rows, x, y in ((257, 256, 0, 0), (10, 8, 4.5, 3), (9, 9, 2000, -50)):
        shape = gdstk.rectangle((x, y), (x + 0.5, y + 0.25), 1, 0)
        shape.repetition = gdstk.Repetition(columns=columns, rows=rows, v1=v1, v2=v2)
        top.add(shape)
    top.add(*(gdstk.rectangle((x, 7), (x + 0.5, 7.25), 1, 0) for x in (0, 3, 6, 9, 40, 41)))
    path = tmp_path / "lattices.oas"
    library.write_oas(str(path))
    spill = tmp_path / "spill"
    spill.mkdir()
    plain = load(path, compact=False)
    compacted = load(path, compact=True, temp_dir=str(spill))

    def boxes(component):
        # Every shape is an upright rectangle: its corners say which one.
        corners = np.array([s.to_polygon().vertices for s in component.get_structures((1, 0))])
        corners = np.round(np.concatenate([corners.min(axis=1), corners.max(axis=1)], axis=1), 6)
        return corners[np.lexsort(corners.T[::-1])]

    expected = boxes(plain["top"])
    assert len(expected) == 257 * 256 + 10 * 8 + 9 * 9 + 6
    np.testing.assert_array_equal(boxes(compacted["top"]), expected)
    assert not list(spill.iterdir())
