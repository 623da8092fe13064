import collections

import gdstk
import numpy as np
import pytest

import zelphane.extension as zx
from helpers import gdstk_repetitions, run_limited, write_deep_chain

kdb = pytest.importorskip("klayout.db")


def flat_counts(scene):
    """Per (layer, datatype): flattened geometry and label counts, the
    instance total of real cells and the reachable real cell names."""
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
        p0, pn = cell["placement_range"]
        for placement in placements[p0 : p0 + pn]:
            n = placement["columns"] * placement["rows"]
            for key, value in count(placement["child_cell"]).items():
                total[key] += n * value
        memo[cell_id] = total
        return total

    top = scene.metadata()["top_cell"]
    instances = sum(p["columns"] * p["rows"] for p in placements if cells[p["child_cell"]]["name"])
    names = sorted(c["name"] for c in cells if c["name"])
    return dict(count(top)), instances, names


def klayout_counts(path, top_name=None):
    layout = kdb.Layout()
    layout.read(str(path))
    top = layout.cell(top_name) if top_name else layout.top_cell()
    total = collections.Counter()
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        iterator = top.begin_shapes_rec(index)
        while not iterator.at_end():
            kind = "text" if iterator.shape().is_text() else "shape"
            total[(kind, (info.layer, info.datatype))] += 1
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
    ours, instances, names = flat_counts(scene)
    theirs, their_instances, their_names, box, dbu = klayout_counts(path, top_name)
    assert ours == theirs
    assert instances == their_instances
    assert names == their_names
    (x0, y0), (x1, y1) = scene.metadata()["bounds"]
    step = dbu * 1.0000001
    assert np.allclose(np.array([x0, y0, x1, y1]), np.array(box) * dbu, atol=step)
    return scene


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
        assert all(c["name"] == "" for c in scene.cells()[2:])

    def test_klayout_oasis_and_gdsii(self, tmp_path):
        layout = kdb.Layout()
        layout.dbu = 0.001
        child = layout.create_cell("CHILD")
        l1 = layout.layer(1, 0)
        l7 = layout.layer(7, 3)
        child.shapes(l1).insert(kdb.Box(0, 0, 1000, 500))
        child.shapes(l7).insert(kdb.Polygon([kdb.Point(0, 0), kdb.Point(300, 0), kdb.Point(0, 300)]))
        child.shapes(l7).insert(kdb.Text("hello", kdb.Trans(kdb.Vector(5, 5))))
        top = layout.create_cell("TOP")
        top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Trans.R90, kdb.Vector(5000, 0)),
                                     kdb.Vector(2000, 0), kdb.Vector(0, 3000), 3, 4))
        top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Vector(-4000, 100))))
        top.shapes(l1).insert(kdb.Path([kdb.Point(0, 0), kdb.Point(4000, 0)], 200))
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
