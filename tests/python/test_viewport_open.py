import collections
import json
import textwrap
import warnings

import gdstk
import numpy as np
import pytest
import shapely

import zelphane.extension as zx
from helpers import gdstk_repetitions, interrupt_child, klayout_design, run_limited, write_deep_chain, write_lines
from test_gds_load import boundary, cell, library
from test_viewport_raster import parse as parse_raster, pixel_boxes, raster

kdb = pytest.importorskip("klayout.db")


HELPER_PREFIX = "_ZELPHANE_VIEWPORT_"


def is_helper(cell):
    return cell["name"].startswith(HELPER_PREFIX)


def flat_counts(scene, texts=False):
    """Per (layer, datatype): flattened geometry and label counts (and with
    `texts` the count of each label text), the instance total of real cells
    and the reachable real cell names."""
    cells = scene.cells()
    layers = [layer["layer"] for layer in scene.layers()]
    records = scene.geometry()["records"]
    placements = scene.placements()
    labels = scene.labels()
    memo = {}

    def count(cell_id):
        # Cells are few in these files; the memo keeps shared cells cheap.
        if cell_id in memo:
            return memo[cell_id]
        cell = cells[cell_id]
        total = collections.Counter()
        g0, gn = cell["geometry_range"]
        for record in records[g0 : g0 + gn]:
            total[("shape", layers[record["layer"]])] += 1
        l0, ln = cell["label_range"]
        for label in labels[l0 : l0 + ln]:
            total[("text", layers[label["layer"]])] += 1
            if texts:
                total[("string", layers[label["layer"]], label["text"])] += 1
        p0, pn = cell["placement_range"]
        for placement in placements[p0 : p0 + pn]:
            n = placement["columns"] * placement["rows"]
            for key, value in count(placement["child_cell"]).items():
                total[key] += n * value
        memo[cell_id] = total
        return total

    top = scene.metadata()["top_cell"]
    instances = sum(p["columns"] * p["rows"] for p in placements if not is_helper(cells[p["child_cell"]]))
    names = sorted(c["name"] for c in cells if not is_helper(c))
    return dict(count(top)), instances, names


def klayout_counts(path, top_name=None, texts=False):
    layout = kdb.Layout()
    layout.read(str(path))
    top = layout.cell(top_name) if top_name else layout.top_cell()
    total = collections.Counter()
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        iterator = top.begin_shapes_rec(index)
        while not iterator.at_end():
            shape = iterator.shape()
            kind = "text" if shape.is_text() else "shape"
            total[(kind, (info.layer, info.datatype))] += 1
            if texts and shape.is_text():
                total[("string", (info.layer, info.datatype), shape.text_string)] += 1
            iterator.next()
    reachable = [top.cell_index()] + list(top.called_cells())
    instances = 0
    for cell_index in reachable:
        for instance in layout.cell(cell_index).each_inst():
            instances += instance.size()
    names = sorted(layout.cell(c).name for c in reachable)
    box = top.bbox()
    return dict(total), instances, names, (box.left, box.bottom, box.right, box.top), layout.dbu


def check_against_klayout(path, top_name=None):
    scene = zx._ViewportScene.open(path, top_cell=top_name, cache_dir="")
    ours, instances, names = flat_counts(scene, texts=True)
    theirs, their_instances, their_names, box, dbu = klayout_counts(path, top_name, texts=True)
    assert ours == theirs
    assert instances == their_instances
    assert names == their_names
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    step = dbu * 1.0000001
    assert np.allclose(np.array([x0, y0, x1, y1]), np.array(box) * dbu, atol=step)
    return scene


# Shape kinds both sides name alike, compared one by one.
SCENE_KINDS = {"rectangle": "rectangle", "polygon": "polygon", "circle": "circle", "path": "path"}
LOADED_KINDS = {"Rectangle": "rectangle", "Polygon": "polygon", "Circle": "circle", "Path": "path"}


def scene_cell_contents(scene):
    """Per real cell: shape kinds per layer and sorted label texts per layer,
    the shapes and labels of its helper cells counted once per instance."""
    cells = scene.cells()
    layers = [layer["layer"] for layer in scene.layers()]
    records = scene.geometry()["records"]
    placements = scene.placements()
    labels = scene.labels()
    contents = {}
    for cell in cells:
        if is_helper(cell):
            continue
        shapes = collections.Counter()
        texts = collections.defaultdict(list)

        def take(source, times):
            g0, gn = source["geometry_range"]
            for record in records[g0 : g0 + gn]:
                shapes[(layers[record["layer"]], SCENE_KINDS.get(record["source_type"], "other"))] += times
            l0, ln = source["label_range"]
            for label in labels[l0 : l0 + ln]:
                texts[layers[label["layer"]]] += [label["text"]] * times

        take(cell, 1)
        p0, pn = cell["placement_range"]
        for placement in placements[p0 : p0 + pn]:
            child = cells[placement["child_cell"]]
            if is_helper(child):
                take(child, placement["columns"] * placement["rows"])
        contents[cell["name"]] = (dict(shapes), {layer: sorted(t) for layer, t in texts.items()})
    return contents


def loaded_cell_contents(path, names):
    library = zx.load_layout(path)
    contents = {}
    for name in names:
        component = library[name]
        shapes = collections.Counter()
        for layer, structures in component.structures.items():
            for structure in structures:
                shapes[(layer, LOADED_KINDS.get(type(structure).__name__, "other"))] += 1
        texts = {layer: sorted(label.text for label in labels) for layer, labels in component.labels.items() if labels}
        contents[name] = (dict(shapes), texts)
    return contents


def rich_library():
    """Rectangles, polygons, circles, paths with every kind of end, labels,
    and shapes, labels and placements that repeat."""
    lib = gdstk.Library()
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
    leaf.add(gdstk.Polygon([(0, 0), (3, 0), (3, 1), (1, 1), (1, 3), (0, 3)], layer=2))
    leaf.add(gdstk.ellipse((5, 5), 1.5, tolerance=1e-3, layer=3))
    leaf.add(gdstk.Label("leaf text", (1, 1), layer=5, texttype=2))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (10, 0), columns=3, rows=2, spacing=(10, 10)))
    top.add(gdstk.FlexPath([(0, 0), (10, 0), (10, 5)], 0.5, layer=4, simple_path=True))
    top.add(gdstk.FlexPath([(0, 10), (10, 10)], 0.2, layer=4, ends="extended", simple_path=True))
    top.add(gdstk.FlexPath([(0, 20), (10, 20)], 0.2, layer=4, ends="round", simple_path=True))
    top.add(gdstk.FlexPath([(0, 30), (10, 30)], 0.2, layer=4, ends=(0.1, 0.3), simple_path=True))
    square = gdstk.rectangle((0, 40), (1, 41), layer=6)
    square.repetition = gdstk.Repetition(4, 3, spacing=(2, 3))
    top.add(square)
    dot = gdstk.ellipse((20, 50), 0.5, layer=7)
    dot.repetition = gdstk.Repetition(offsets=[(1, 0), (10, 1)])
    top.add(dot)
    again = gdstk.Label("again", (1, 2), layer=5)
    again.repetition = gdstk.Repetition(x_offsets=[2, 5, 9])
    top.add(again)
    top.add(gdstk.Label("top", (0, -1), layer=5))
    placed = gdstk.Reference(leaf, (100, 0))
    placed.repetition = gdstk.Repetition(offsets=[(0, 10), (0, 50)])
    top.add(placed)
    return lib


def write_reference_file(kind, path):
    if kind == "gdstk-gds":
        rich_library().write_gds(str(path))
    elif kind == "gdstk-oas":
        # Text strings by reference, repetitions and circle records.
        rich_library().write_oas(str(path), circle_tolerance=1e-3)
    else:
        options = kdb.SaveLayoutOptions()
        options.oasis_compression_level = 10
        klayout_design().write(str(path), options)


REFERENCE_FILES = [("gdstk-gds", "a.gds"), ("gdstk-oas", "a.oas"), ("klayout-oas", "k.oas"), ("klayout-gds", "k.gds")]


@pytest.mark.parametrize("kind, name", REFERENCE_FILES)
def test_reference_files_read_as_load_layout_and_klayout_read_them(kind, name, tmp_path):
    path = tmp_path / name
    write_reference_file(kind, path)
    scene = check_against_klayout(path, "TOP")
    ours = scene_cell_contents(scene)
    assert ours == loaded_cell_contents(path, ours)
    assert set(ours) == ({"TOP", "LEAF"} if kind.startswith("gdstk") else {"TOP", "CHILD"})
    texts = [label["text"] for label in scene.labels()]
    assert "\x00" not in "".join(texts) and texts
    kinds = collections.Counter(record["source_type"] for record in scene.geometry()["records"])
    assert kinds["rectangle"] and kinds["path"] and kinds["polygon"]
    # Only OASIS circle records are circles.
    assert bool(kinds["circle"]) == (kind == "gdstk-oas")


def kinds_library(circle_tolerance):
    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    cell.add(gdstk.ellipse((30, 0), 5, tolerance=1e-3, layer=2))
    # Lobes of equal area wound opposite ways: no area as one outline.
    cell.add(gdstk.Polygon([(0, 0), (2, 2), (2, 0), (0, 2)], layer=3))
    cell.add(gdstk.Polygon([(0, 0), (4, 0), (4, 4), (0, 0), (0, 4)], layer=4))
    cell.add(gdstk.rectangle((0, 10), (3, 11), layer=5))
    cell.add(gdstk.ellipse((0, 40), 2, layer=6))
    cell.add(gdstk.FlexPath([(0, 50), (10, 50)], 1, layer=7, simple_path=True))
    return lib


@pytest.mark.parametrize("name, circle_tolerance", [("k.gds", None), ("k.oas", 0), ("c.oas", 1e-3)])
def test_scene_kinds_are_load_layout_kinds_one_by_one(name, circle_tolerance, tmp_path):
    path = tmp_path / name
    lib = kinds_library(circle_tolerance)
    if name.endswith(".gds"):
        lib.write_gds(str(path))
    else:
        lib.write_oas(str(path), circle_tolerance=circle_tolerance)
    scene = zx._ViewportScene.open(path, cache_dir="")
    ours = scene_cell_contents(scene)
    assert ours == loaded_cell_contents(path, ours)
    shapes = ours["TOP"][0]
    # The reported ellipse: a polygon, unless written as a circle record.
    assert shapes[((2, 0), "circle" if circle_tolerance else "polygon")] == 1
    assert ((2, 0), "circle" if not circle_tolerance else "polygon") not in shapes
    # A bow tie of cancelling lobes covers two triangles.
    assert shapes[((3, 0), "polygon")] == 2
    records = [r for r in scene.geometry()["records"] if scene.layers()[r["layer"]]["layer"] == (3, 0)]
    triangles = scene.geometry()["triangles"]
    vertices = scene.geometry()["mesh_vertices"]
    area = 0.0
    for record in records:
        t0, tn = record["triangle_range"]
        for a, b, c in triangles[t0 : t0 + tn]:
            p, q, r = vertices[a], vertices[b], vertices[c]
            area += abs((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])) / 2
    assert area == pytest.approx(2.0)


@pytest.fixture(scope="module")
def gdstk_library():
    lib = gdstk.Library()
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (1, 2), layer=1))
    leaf.add(gdstk.Label("L", (0.5, 3), layer=5, texttype=2))
    mid = lib.new_cell("MID")
    mid.add(gdstk.Reference(leaf, (3, 0), rotation=np.pi / 2, magnification=2))
    mid.add(gdstk.Polygon([(0, 0), (4, 0), (4, 4), (2, 1), (0, 4)], layer=2))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (10, 0), columns=3, rows=2, spacing=(5, 7)))
    top.add(gdstk.Reference(mid, (-20, 5), x_reflection=True))
    # Right angles only: for other angles the bounds compose the children's
    # boxes, which KLayout measures more tightly.
    top.add(gdstk.Reference(mid, (40, 0), rotation=np.pi))
    top.add(gdstk.FlexPath([(0, 0), (10, 0), (10, 5)], 1, layer=2, ends="extended"))
    top.add(gdstk.ellipse((0, 20), 3, layer=3))
    top.add(gdstk.Label("T", (1, 1), layer=5))
    lone = lib.new_cell("LONE")
    lone.add(gdstk.rectangle((0, 0), (1, 1), layer=9))
    return lib


def cyclic_library():
    """TOP holds a square; A and B, which TOP does not reach, place each
    other."""
    lib = gdstk.Library()
    top = lib.new_cell("TOP")
    top.add(gdstk.rectangle((0, 0), (1, 1)))
    a, b = lib.new_cell("A"), lib.new_cell("B")
    a.add(gdstk.Reference(b))
    b.add(gdstk.Reference(a))
    return lib


def refused_file(kind, path):
    if kind == "cycle":
        cyclic_library().write_oas(str(path))
    elif kind == "array corner":
        # Micrometre file units: the third column lies past 2^63 database units.
        lib = gdstk.Library(precision=1e-6)
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.rectangle((0, 0), (1, 1)))
        lib.new_cell("TOP").add(gdstk.Reference(leaf, (0, 0), columns=3, rows=1, spacing=(5e13, 0)))
        lib.write_oas(str(path))
    elif kind == "path width":
        # 1.5 nm in a file of 0.1 nm units: off the 1 nm Path grid.
        lib = gdstk.Library(precision=1e-10)
        lib.new_cell("TOP").add(gdstk.FlexPath([(0, 0), (1, 0)], 0.0015, simple_path=True))
        lib.write_gds(str(path))
    else:
        lib = gdstk.Library(precision=1e-10)
        lib.new_cell("TOP").add(gdstk.FlexPath([(0, 0.0003), (1, 0.0003)], 0.002, simple_path=True))
        lib.write_oas(str(path))


@pytest.mark.parametrize("kind, name, shared", [
    ("cycle", "c.oas", "reference cycle detected"),
    ("array corner", "f.oas", "repetition endpoint exceeds the coordinate range"),
    ("path width", "w.gds", "path width or extension is not representable on the configured Path grid"),
    ("path coordinate", "p.oas", "path coordinate is not representable on the configured Path grid"),
])
def test_files_load_layout_refuses_are_refused(kind, name, shared, tmp_path):
    path = tmp_path / name
    refused_file(kind, path)
    with pytest.raises(RuntimeError, match=shared):
        zx.load_layout(path)
    with pytest.raises(RuntimeError, match=shared):
        zx._ViewportScene.open(path, cache_dir="")


def test_cycle_out_of_reach_in_gdsii_opens(tmp_path):
    """A GDSII read has no cycle test of its own: cells the top does not
    reach do not matter to the scene."""
    path = tmp_path / "c.gds"
    cyclic_library().write_gds(str(path))
    scene = zx._ViewportScene.open(path, top_cell="TOP", cache_dir="")
    assert [c["name"] for c in scene.cells()] == ["TOP"]


def test_polygon_the_mesher_cannot_take_is_drawn_not_refused(tmp_path):
    """An outline crossing itself over its own vertices, next to a square: the
    file opens with both; a polygon left without triangles is drawn as its
    outline, with a warning."""
    points = [(1, 2), (0, 1), (2, 2), (0, 3), (2, 3), (0, 1), (2, 3), (3, 0), (0, 2)]
    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    cell.add(gdstk.Polygon(points))
    cell.add(gdstk.rectangle((5, 5), (6, 6)))
    path = tmp_path / "t.gds"
    lib.write_gds(str(path))
    for cache in ("", tmp_path / "cache"):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            scene = zx._ViewportScene.open(path, cache_dir=cache)
            geometry = scene.geometry()
        outline, square = geometry["records"]
        assert outline["coordinate_range"][1] == len(points) and square["source_type"] == "rectangle"
        if outline["triangle_range"][1] == 0:
            first = outline["mesh_vertex_range"][0]
            edges = geometry["edges"][slice(outline["edge_range"][0], sum(outline["edge_range"]))]
            assert edges.tolist() == [[first + k, first + (k + 1) % len(points)] for k in range(len(points))]
            assert "layout polygon that cannot be triangulated is drawn as its outline" in [
                str(w.message) for w in caught]


class TestOpenLayoutFiles:
    def test_gdstk_gdsii(self, gdstk_library, tmp_path):
        path = tmp_path / "a.gds"
        gdstk_library.write_gds(str(path))
        scene = check_against_klayout(path, "TOP")
        assert scene.cells()[0]["name"] == "TOP" and scene.metadata()["top_cell"] == 0
        assert scene.metadata()["hierarchy_depth"] == 2
        placement = scene.placements()[0]
        assert (placement["columns"], placement["rows"], placement["spacing"]) == (3, 2, (5.0, 7.0))
        check_against_klayout(path, "LONE")

    def test_gdstk_oasis_with_repetitions(self, tmp_path):
        lib = gdstk_repetitions()
        path = tmp_path / "rep.oas"
        lib.write_oas(str(path))
        scene = check_against_klayout(path, "TOP")
        # One helper per repeated shape or label, numbered in one series.
        assert [c["name"] for c in scene.cells()[2:]] == [
            "_ZELPHANE_VIEWPORT_0", "_ZELPHANE_VIEWPORT_1", "_ZELPHANE_VIEWPORT_LABEL_2"]

    def test_klayout_oasis_and_gdsii(self, tmp_path):
        layout = klayout_design()
        for suffix in ("oas", "gds"):
            path = tmp_path / f"k.{suffix}"
            layout.write(str(path))
            check_against_klayout(path)

    def test_argument_errors(self, tmp_path):
        with pytest.raises(TypeError, match="Argument 'top_cell' must be a string or None."):
            zx._ViewportScene.open(tmp_path / "x.gds", top_cell=3)
        with pytest.raises(TypeError):
            zx._ViewportScene.open(3.5)
        with pytest.raises(TypeError):
            zx._ViewportScene.open("x.gds", technology="tech")

    def test_missing_top_cell(self, gdstk_library, tmp_path):
        path = tmp_path / "a.gds"
        gdstk_library.write_gds(str(path))
        with pytest.raises(RuntimeError, match="Viewport top cell 'NOPE' was not found in the layout."):
            zx._ViewportScene.open(path, top_cell="NOPE")

    def test_cycle(self, tmp_path):
        lib = gdstk.Library()
        a = lib.new_cell("A")
        b = lib.new_cell("B")
        a.add(gdstk.Reference(b))
        b.add(gdstk.Reference(a))
        a.add(gdstk.rectangle((0, 0), (1, 1)))
        path = tmp_path / "cycle.gds"
        lib.write_gds(str(path))
        with pytest.raises(RuntimeError, match="Viewport scene component hierarchy contains a cycle."):
            zx._ViewportScene.open(path, top_cell="A")

    @pytest.mark.parametrize("content", [b"", b"not a layout file at all", bytes(range(256)) * 4])
    def test_foreign_and_empty_files(self, tmp_path, content):
        path = tmp_path / "bad.gds"
        path.write_bytes(content)
        with pytest.raises(RuntimeError):
            zx._ViewportScene.open(path)

    def test_truncated_files_never_crash(self, gdstk_library, tmp_path):
        path = tmp_path / "a.gds"
        gdstk_library.write_gds(str(path))
        data = path.read_bytes()
        cut = tmp_path / "cut.gds"
        for length in range(0, len(data), max(1, len(data) // 40)):
            cut.write_bytes(data[:length])
            with pytest.raises(RuntimeError):
                zx._ViewportScene.open(cut)

    def test_deep_chain_of_cells(self, tmp_path):
        path = tmp_path / "deep.gds"
        write_deep_chain(path)
        output = run_limited(
            f"""
            scene = zx._ViewportScene.open({str(path)!r}, top_cell="C0", cache_dir="")
            m = scene.metadata()
            print(m["cell_count"], m["hierarchy_depth"], m["bounds"])
            """,
            timeout=300,
        )
        assert output.split()[:2] == ["100000", "99999"]


class TestHierarchyViews:
    @pytest.fixture
    def scene(self, tmp_path):
        lib = gdstk.Library()
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.rectangle((0, 0), (1, 2), layer=1))
        mid = lib.new_cell("MID")
        mid.add(gdstk.Reference(leaf, (3, 0), rotation=np.pi))
        top = lib.new_cell("TOP")
        top.add(gdstk.Reference(leaf, (10, 0), columns=3, rows=2, spacing=(5, 7)))
        top.add(gdstk.Reference(mid, (-20, 5)))
        top.add(gdstk.Reference(mid, (0, 50), x_reflection=True))
        path = tmp_path / "t.gds"
        lib.write_gds(str(path))
        return zx._ViewportScene.open(path, cache_dir="")

    def test_tree(self, scene):
        tree = scene.tree()
        assert list(tree) == ["cell_id", "name", "shared", "geometry_count", "effective_geometry_count",
                              "references", "truncated"]
        assert [r["child"]["name"] for r in tree["references"]] == ["LEAF", "MID", "MID"]
        # The second occurrence of MID is shared: its subtree is listed once.
        assert tree["references"][2]["child"]["shared"] is True
        assert tree["references"][2]["child"]["references"] == []
        assert tree["references"][1]["child"]["references"][0]["child"]["shared"] is True
        assert (tree["references"][0]["columns"], tree["references"][0]["rows"]) == (3, 2)
        cut = scene.tree(max_nodes=2)
        placeholder = cut["references"][-1]["child"]
        assert placeholder["placeholder"] is True and placeholder["name"] == "... +2 more references (not shown)"
        assert cut["truncated"] is True and placeholder["offset"] == 1
        assert scene.tree(offset=2)["references"][0]["reference_index"] == 2
        by_reference = scene.tree(by_reference=True, path=[1])
        assert by_reference["name"] == "MID"
        # Composed bounds take the ceiling of turned boxes: right angles are not special.
        assert by_reference["bboxes"][0] == pytest.approx((-18.0, 3.0, -17.0, 5.0), abs=2e-5)
        assert scene.tree(max_depth=1)["references"][1]["child"]["references"] == []

    def test_tree_argument_errors(self, scene):
        for kwargs, error, message in [
            ({"max_nodes": 0}, ValueError, "'max_nodes' must be greater than zero."),
            ({"offset": -1}, ValueError, "'offset' must not be negative."),
            ({"max_depth": 13}, ValueError, "'max_depth' exceeds the tree depth limit."),
            ({"path": [5]}, ValueError, "Tree path does not belong to the current cell."),
            ({"path": 7}, TypeError, "'path' must be a sequence of placement IDs."),
            ({"offset": 4}, ValueError, "'offset' exceeds the cell's placement count."),
        ]:
            with pytest.raises(error, match=message):
                scene.tree(**kwargs)

    def test_cell_bboxes(self, scene):
        boxes = scene.cell_bboxes(1)
        assert len(boxes) == 6 + 2
        assert boxes[:6] == [(10.0, 0.0, 11.0, 2.0), (15.0, 0.0, 16.0, 2.0), (20.0, 0.0, 21.0, 2.0),
                             (10.0, 7.0, 11.0, 9.0), (15.0, 7.0, 16.0, 9.0), (20.0, 7.0, 21.0, 9.0)]
        assert boxes[6] == pytest.approx((-18.0, 3.0, -17.0, 5.0))
        assert boxes[7] == pytest.approx((2.0, 50.0, 3.0, 52.0))
        with pytest.raises(ValueError, match="'cell_id' is out of range."):
            scene.cell_bboxes(9)


def test_flipped_bytes_never_crash(gdstk_library, tmp_path):
    gds = tmp_path / "a.gds"
    gdstk_library.write_gds(str(gds))
    oas = tmp_path / "a.oas"
    gdstk_library.write_oas(str(oas))
    output = run_limited(
        f"""
        import random
        random.seed(7)
        outcomes = set()
        for source in ({str(gds)!r}, {str(oas)!r}):
            data = open(source, "rb").read()
            for trial in range(150):
                damaged = bytearray(data)
                for _ in range(random.randint(1, 4)):
                    damaged[random.randrange(len(damaged))] = random.randrange(256)
                target = source + ".bad"
                open(target, "wb").write(bytes(damaged))
                try:
                    scene = zx._ViewportScene.open(target, cache_dir="")
                    scene.geometry(), scene.cells(), scene.tree(), scene.metadata()
                    outcomes.add("opened")
                except RuntimeError:
                    outcomes.add("refused")
        print(sorted(outcomes))
        """,
        timeout=600,
    )
    assert "refused" in output


@pytest.mark.parametrize("fmt", ["gds", "oas"])
def test_cancelling_outline_with_a_hole_fills_its_ground_cached_and_not(fmt, tmp_path):
    # A square with a keyhole and a lobe wound the other way: no area as one
    # outline; load_layout gives the holed square and the lobe.
    points = [(0, 0), (10, 0), (10, 10), (0, 10), (0, 0), (3, 3), (3, 7), (7, 7), (7, 3), (3, 3), (0, 0),
              (20, 0), (20, 7), (32, 7), (32, 0), (20, 0)]
    lib = gdstk.Library()
    lib.new_cell("TOP").add(gdstk.Polygon(points, layer=1))
    path = tmp_path / f"h.{fmt}"
    lib.write_gds(str(path)) if fmt == "gds" else lib.write_oas(str(path))
    loaded = zx.load_layout(path)["TOP"].structures[(1, 0)]
    assert sorted((s.area(), len(s.holes)) for s in loaded) == [(84, 0), (84, 1)]
    cache = tmp_path / "cache"
    for scene in (zx._ViewportScene.open(path, cache_dir=""), zx._ViewportScene.open(path, cache_dir=cache),
                  zx._ViewportScene.open(path, cache_dir=cache)):
        geometry = scene.geometry()
        assert [r["source_type"] for r in geometry["records"]] == ["polygon", "polygon"]
        corners = geometry["mesh_vertices"][geometry["triangles"].astype(np.int64)]
        u, v = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
        doubled = u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0]
        assert np.all(doubled > 0) and doubled.sum() / 2 == pytest.approx(168)
        # The hole's outline is drawn too.
        assert len(geometry["edges"]) == 12
    assert scene.metadata()["cache_hit"] is True


def line_shapes(scene, absolute=True):
    """Per (real cell, layer): the sorted centre lines of its paths without
    width (path records without triangles) and of those of the helper cells
    it places, once per instance, each a tuple of points in micrometres;
    without `absolute` each line is moved to start at the origin."""
    cells = scene.cells()
    layers = [layer["layer"] for layer in scene.layers()]
    geometry = scene.geometry()
    records = geometry["records"]
    placements = scene.placements()
    lines = collections.defaultdict(list)

    def take(name, source, times):
        g0, gn = source["geometry_range"]
        for record in records[g0 : g0 + gn]:
            if record["source_type"] == "path" and record["triangle_range"][1] == 0:
                c0, cn = record["coordinate_range"]
                points = geometry["coordinates"][c0 : c0 + cn]
                points = points if absolute else points - points[0]
                lines[(name, layers[record["layer"]])] += [tuple(map(tuple, np.round(points, 6)))] * times

    for cell in cells:
        if not is_helper(cell):
            take(cell["name"], cell, 1)
            p0, pn = cell["placement_range"]
            for placement in placements[p0 : p0 + pn]:
                child = cells[placement["child_cell"]]
                if is_helper(child):
                    take(cell["name"], child, placement["columns"] * placement["rows"])
    return {key: sorted(value) for key, value in lines.items()}


def loaded_line_shapes(library, names, absolute=True):
    """line_shapes of the components `load_layout` gives: their paths without
    width, along their centre lines."""
    lines = collections.defaultdict(list)
    for name in names:
        for layer, structures in library[name].structures.items():
            for structure in structures:
                if isinstance(structure, zx.Path) and structure.to_polygon().vertices.size == 0:
                    points = structure.center()
                    points = points if absolute else points - points[0]
                    lines[(name, layer)].append(tuple(map(tuple, np.round(points, 6))))
    return {key: sorted(value) for key, value in lines.items()}


LINE_FILES = [("gdstk", "g.gds"), ("gdstk", "g.oas"), ("klayout", "k.gds"), ("klayout", "k.oas")]


@pytest.mark.parametrize("kind, name", LINE_FILES)
def test_paths_without_width_are_drawn_along_their_centre_lines(kind, name, tmp_path):
    path = tmp_path / name
    write_lines(kind, path)
    library = zx.load_layout(path)
    for cache in ("", tmp_path / "cache", tmp_path / "cache"):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            scene = zx._ViewportScene.open(path, cache_dir=cache)
        geometry = scene.geometry()
        sizes = collections.Counter()
        for record in geometry["records"]:
            if record["source_type"] != "path":
                continue
            # The open polyline through the points, without triangles; a
            # point is one edge from it to itself.
            (c0, cn), (m0, mn), (e0, en) = (record[k] for k in ("coordinate_range", "mesh_vertex_range",
                                                               "edge_range"))
            points = geometry["coordinates"][c0 : c0 + cn]
            assert record["triangle_range"][1] == 0
            assert np.array_equal(geometry["mesh_vertices"][m0 : m0 + mn], points)
            expected = [[m0 + k, m0 + k + 1] for k in range(mn - 1)] or [[m0, m0]]
            assert geometry["edges"][e0 : e0 + en].tolist() == expected
            assert np.allclose(record["bounds"], (points.min(axis=0), points.max(axis=0)))
            sizes[min(cn, 3)] += 1
        # Points, two-point lines and polylines are all there.
        assert set(sizes) == ({2, 3} if (kind, name) == ("gdstk", "g.oas") else {1, 2, 3})
        ours = scene_cell_contents(scene)
        assert ours == loaded_cell_contents(path, ours)
        # GDSII files repeat nothing: every line stays where it is.
        absolute = name.endswith(".gds")
        assert line_shapes(scene, absolute) == loaded_line_shapes(library, ours, absolute)
    assert scene.metadata()["cache_hit"] is True


@pytest.mark.parametrize("mode", ["filled", "outline"])
def test_raster_strokes_lines_and_points_and_fills_nothing(mode, tmp_path):
    path = tmp_path / "g.gds"
    write_lines("gdstk", path)
    top = zx.load_layout(path)["TOP"]
    world = shapely.unary_union([
        shapely.LineString(s.center()) if len(s.center()) > 1 else shapely.Point(s.center()[0])
        for layer in ((1, 0), (2, 3), (3, 0)) for s in top.get_structures(layer, depth=-1)])
    scene = zx._ViewportScene.open(path, cache_dir="")
    header, pixels = parse_raster(raster(scene, -37, -40, 77, 74, 128, mode=mode))
    assert header["status"] == 1
    boxes, pitch = pixel_boxes(header)
    crossed = 0
    for j, row in enumerate(boxes):
        for i, box in enumerate(row):
            if box.intersects(world):
                crossed += 1
                assert pixels[j, i, 3] > 0, (i, j)
            elif box.distance(world) > 2 * pitch:
                assert tuple(pixels[j, i]) == (0, 0, 0, 0), (i, j)
    assert crossed > 150


def test_components_draw_paths_without_width_as_their_files(tmp_path):
    path = tmp_path / "g.gds"
    write_lines("gdstk", path)
    library = zx.load_layout(path)
    scene = zx._ViewportScene.from_component(library["TOP"])
    opened = zx._ViewportScene.open(path, cache_dir="")
    names = {cell["name"] for cell in scene.cells()}
    assert line_shapes(scene) == line_shapes(opened) == loaded_line_shapes(library, names)
    geometry = scene.geometry()
    for record in geometry["records"]:
        if record["source_type"] == "path":
            (m0, mn), (e0, en) = record["mesh_vertex_range"], record["edge_range"]
            assert record["triangle_range"][1] == 0
            assert geometry["edges"][e0 : e0 + en].tolist() == ([[m0 + k, m0 + k + 1] for k in range(mn - 1)]
                                                                 or [[m0, m0]])


@pytest.mark.parametrize("fmt", ["gds", "oas"])
def test_paths_of_no_length_show_as_their_outlines(fmt, tmp_path):
    # One point held twice: with width and square or round ends a filled
    # square or disc (OASIS has no round end: KLayout writes a flush path
    # and circles), with flush ends nothing to draw, without width a point.
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    at = [kdb.Point(1000, 2000)] * 2
    for layer, path in [(1, kdb.Path(at, 400)), (2, kdb.Path(at, 400, 200, 200)),
                        (3, kdb.Path(at, 400, 200, 200, True)), (4, kdb.Path(at, 0))]:
        top.shapes(layout.layer(layer, 0)).insert(path)
    path = tmp_path / f"d.{fmt}"
    layout.write(str(path))
    loaded = zx.load_layout(path)["TOP"].structures
    areas = {layer: sum(s.to_polygon().area() for s in structures) for layer, structures in loaded.items()}
    assert areas[(1, 0)] == areas[(4, 0)] == 0 and areas[(2, 0)] == pytest.approx(0.16)
    cache = tmp_path / "cache"
    # The third open serves the sidecar, telling nothing again.
    for cache_dir, told in (("", True), (cache, True), (cache, False)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            scene = zx._ViewportScene.open(path, cache_dir=cache_dir)
        assert [str(w.message) for w in caught] == ["layout path without an outline was skipped"] * told
        geometry = scene.geometry()
        layers = [layer["layer"] for layer in scene.layers()]
        drawn = collections.defaultdict(float)
        for record in geometry["records"]:
            t0, tn = record["triangle_range"]
            corners = geometry["mesh_vertices"][geometry["triangles"][t0 : t0 + tn].astype(np.int64)]
            u, v = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
            drawn[layers[record["layer"]]] += (u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0]).sum() / 2
        assert sorted(drawn) == [(2, 0), (3, 0), (4, 0)]
        for layer in ((2, 0), (3, 0)):
            assert drawn[layer] == pytest.approx(areas[layer], rel=1e-9)
        (point,) = [r for r in geometry["records"] if layers[r["layer"]] == (4, 0)]
        assert point["edge_range"][1] == 1 and np.allclose(point["bounds"], ((1, 2), (1, 2)))
    assert scene.metadata()["cache_hit"] is True


# Quadrilaterals in a flat top cell: an open takes seconds, far longer than
# the signal's delay.
FLAT_COUNT = 1000000


@pytest.fixture(scope="module")
def flat_file(tmp_path_factory):
    """A flat GDSII file of FLAT_COUNT quadrilaterals on three layers, its
    elements made as one array (gdstk would take seconds per million)."""
    template = boundary(1, [(0, 0)] * 4)
    xy_at = template.index(bytes([0, 44, 0x10, 3])) + 4
    k = np.arange(FLAT_COUNT)
    x, y = k % 2000 * 3000, k // 2000 * 3000
    corners = np.stack([x, y, x + 2000, y + 300, x + 1700, y + 2000, x - 100, y + 1500, x, y], axis=1)
    elements = np.tile(np.frombuffer(template, np.uint8), (FLAT_COUNT, 1))
    elements[:, xy_at : xy_at + 40] = corners.astype(">i4").view(np.uint8)
    elements[:, 8:10] = (1 + k % 3).astype(">i2").reshape(-1, 1).view(np.uint8)
    path = tmp_path_factory.mktemp("flat") / "flat.gds"
    path.write_bytes(library(cell("TOP", elements.tobytes())))
    return path


# The child reports the profile events of the call: a call that raises
# KeyboardInterrupt itself ends with "c_exception"; one that ended first and
# left the signal to the interpreter ends with "c_return" or nothing.
PROFILED = """
import json, os, sys
import zelphane.extension as zx
events = []

def profile(frame, event, arg):
    if event.startswith("c_") and getattr(arg, "__name__", None) in ("open", "from_component"):
        events.append(event)
"""

# After the first line the parent sends SIGINT; the open must end with
# KeyboardInterrupt, and a second open must then give the whole scene.
INTERRUPTED_OPEN = PROFILED + """
path, cache = {path!r}, {cache!r}
print("ready", flush=True)
sys.setprofile(profile)
try:
    zx._ViewportScene.open(path, cache_dir=cache)
except KeyboardInterrupt:
    sys.setprofile(None)
    left = sorted(os.listdir(cache)) if os.path.isdir(cache) else []
    meta = zx._ViewportScene.open(path, cache_dir=cache).metadata()
    print(json.dumps({{"events": events, "left": left, "hit": meta["cache_hit"], "count": meta["geometry_count"],
                      "after": sorted(os.listdir(cache)) if cache else []}}))
"""


@pytest.mark.parametrize("cached", [False, True])
def test_ctrl_c_ends_an_open_and_leaves_no_partial_sidecar(flat_file, cached, tmp_path):
    cache = str(tmp_path / "cache") if cached else ""
    out, err, code = interrupt_child(INTERRUPTED_OPEN.format(path=str(flat_file), cache=cache), delay=0.3,
                                     timeout=300)
    assert code == 0 and out, err
    result = json.loads(out)
    assert result["events"] == ["c_call", "c_exception"]
    assert result["count"] == FLAT_COUNT
    if cached:
        # Nothing, or the whole sidecar, which the second open serves.
        assert result["hit"] == bool(result["left"])
        assert len(result["left"]) <= 1 and set(result["left"]) <= set(result["after"])
        assert [name for name in result["after"] if name.endswith(".qlvs")]
    else:
        assert result["hit"] is False


@pytest.fixture(scope="module")
def concave_file(tmp_path_factory):
    """A flat GDSII file of 400,000 concave 12-gons (arrows): their meshes
    take more than twice what a load holds of them, so that an open without
    the cache builds its scene through a temporary file."""
    count = 400000
    template = boundary(1, [(0, 0)] * 12)
    xy_at = template.index(bytes([0, 108, 0x10, 3])) + 4
    k = np.arange(count)
    x, y = k % 2000 * 3000, k // 2000 * 3000
    shape = np.array([(0, 0), (900, 0), (900, 600), (1500, 600), (1500, 0), (2400, 0), (2400, 1200), (1500, 1200),
                      (1500, 1800), (900, 1800), (900, 1200), (0, 1200), (0, 0)])
    corners = (shape[None, :, :] + np.stack([x, y], axis=1)[:, None, :]).reshape(count, -1)
    elements = np.tile(np.frombuffer(template, np.uint8), (count, 1))
    elements[:, xy_at : xy_at + 104] = corners.astype(">i4").view(np.uint8)
    path = tmp_path_factory.mktemp("concave") / "concave.gds"
    path.write_bytes(library(cell("TOP", elements.tobytes())))
    return path


# An open without the cache stopped by SIGINT at one of its steps (reading,
# staging, writing the temporary sidecar) ends with KeyboardInterrupt and
# leaves nothing in TMPDIR; the next open gives the whole scene.
TEMPORARY_OPEN = PROFILED + """
path = {path!r}
print("ready", flush=True)
sys.setprofile(profile)
try:
    zx._ViewportScene.open(path, cache_dir="")
except KeyboardInterrupt:
    sys.setprofile(None)
    left = sorted(os.listdir(os.environ["TMPDIR"]))
    scene = zx._ViewportScene.open(path, cache_dir="")
    meta = scene.metadata()
    print(json.dumps({{"events": events, "left": left, "count": meta["geometry_count"],
                      "backed": meta["file_backed"], "after": sorted(os.listdir(os.environ["TMPDIR"]))}}))
"""


@pytest.mark.parametrize("delay", [0.3, 1.9])
def test_ctrl_c_ends_an_open_through_a_temporary_file_and_leaves_none(concave_file, delay, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    out, err, code = interrupt_child(TEMPORARY_OPEN.format(path=str(concave_file)), delay=delay, timeout=300)
    assert code == 0 and out, err
    result = json.loads(out)
    assert result["events"] == ["c_call", "c_exception"]
    assert result == {**result, "left": [], "after": [], "count": 400000, "backed": True}


def test_no_room_to_map_the_temporary_file_is_a_memory_error(concave_file, tmp_path, monkeypatch):
    # The file is written; its mapping does not fit the address space left.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    out = run_limited(f"""
        import os, warnings
        warnings.simplefilter("ignore")
        zx.config.default_technology = zx.basic_technology()
        try:
            zx._ViewportScene.open({str(concave_file)!r}, cache_dir="")
        except MemoryError as error:
            print(error, os.listdir(os.environ["TMPDIR"]))
        """, memory=250 << 20, timeout=120)
    assert out.strip() == "Not enough memory to map the viewport scene's temporary file. []"


def test_ctrl_c_ends_a_scene_of_a_large_component(flat_file):
    out, err, code = interrupt_child(PROFILED + textwrap.dedent(f"""
        top = zx.load_layout({str(flat_file)!r})["TOP"]
        print("ready", flush=True)
        sys.setprofile(profile)
        try:
            zx._ViewportScene.from_component(top)
        except KeyboardInterrupt:
            sys.setprofile(None)
            print(events, zx._ViewportScene.from_component(top).metadata()["geometry_count"])
        """), delay=0.3, timeout=300)
    assert code == 0 and out == f"['c_call', 'c_exception'] {FLAT_COUNT}\n", err
