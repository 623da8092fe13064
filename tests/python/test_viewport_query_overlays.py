"""Labels, ports and connections a query reports (section 5), checked against
a brute-force expansion of the layout written by gdstk."""
import gdstk
import numpy as np
import pytest

import zelphane.extension as zx
from helpers import two_arm_design
from viewport_packets import overlay_result, query_result, query_sections

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")


def build_library():
    """top holds a label and places mid on a rotated, skewed 3 × 2 lattice, on
    an explicit offset list and once mirrored; mid holds a label on another
    layer and places leaf on an axis-aligned 4 × 3 array and once rotated;
    leaf holds two labels. Every cell has a rectangle."""
    library = gdstk.Library()
    top = library.new_cell("top")
    mid = library.new_cell("mid")
    leaf = library.new_cell("leaf")
    bare = library.new_cell("bare")
    leaf.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    leaf.add(gdstk.Label("a", (0.5, 0.5), layer=2), gdstk.Label("b", (0.9, 0.1), layer=2))
    mid.add(gdstk.rectangle((0, 0), (2, 2), layer=1))
    mid.add(gdstk.Label("m", (1, 1.5), layer=3))
    mid.add(gdstk.Reference(leaf, (0, 0), columns=4, rows=3, spacing=(3, 2.5)))
    mid.add(gdstk.Reference(leaf, (16, 1), rotation=np.pi / 3))
    bare.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    mid.add(gdstk.Reference(bare, (0, 9), columns=5, rows=5, spacing=(1.5, 1.5)))
    top.add(gdstk.rectangle((-2, -2), (0, 0), layer=1))
    top.add(gdstk.Label("t", (-1, -1), layer=2))
    lattice = gdstk.Reference(mid, (5, 5), rotation=0.4)
    lattice.repetition = gdstk.Repetition(columns=3, rows=2, v1=(30, 8), v2=(-9, 27))
    top.add(lattice)
    listed = gdstk.Reference(mid, (-40, 0))
    listed.repetition = gdstk.Repetition(offsets=[(0, 40), (-25, 10)])  # (0, 0) is implied
    top.add(listed)
    top.add(gdstk.Reference(mid, (80, -20), rotation=np.pi / 2, x_reflection=True, magnification=1.5))
    return library


@pytest.fixture(scope="module")
def layout(tmp_path_factory):
    library = build_library()
    path = tmp_path_factory.mktemp("overlays") / "overlays.oas"
    library.write_oas(str(path))
    scene = zx._ViewportScene.open(str(path), cache_dir="")
    return library, scene


def reference_matrices(reference):
    """The element transforms (3 × 3) of a gdstk reference in its parent."""
    c, s = np.cos(reference.rotation), np.sin(reference.rotation)
    linear = reference.magnification * np.array([[c, -s], [s, c]])
    if reference.x_reflection:
        linear = linear @ np.diag([1.0, -1.0])
    offsets = reference.repetition.get_offsets() if reference.repetition.size else np.zeros((1, 2))
    out = []
    for offset in offsets:
        m = np.eye(3)
        m[:2, :2] = linear
        m[:2, 2] = np.asarray(reference.origin) + offset
        out.append(m)
    return out


def expected_overlays(library, scene, window, max_depth=0, hidden_layers=(), hidden_cells=()):
    """Per scene cell index, the sorted (m00, m10, m01, m11, tx - wx, ty - wy)
    of every occurrence whose own label box, mapped to the world, meets the
    window (closed intervals)."""
    index = {cell["name"]: cell["id"] for cell in scene.cells()}
    cells = {cell.name: cell for cell in library.cells}
    x0, y0, x1, y1 = window
    found = {}
    stack = [("top", 0, np.eye(3))]
    while stack:
        name, depth, t = stack.pop()
        if index[name] in hidden_cells or (max_depth and depth >= max_depth):
            continue
        points = [label.origin for label in cells[name].labels if (label.layer, label.texttype) not in hidden_layers]
        if points:
            p = np.array(points)
            lo, hi = p.min(axis=0), p.max(axis=0)
            corners = np.array([[lo[0], lo[1], 1], [lo[0], hi[1], 1], [hi[0], lo[1], 1], [hi[0], hi[1], 1]])
            world = corners @ t.T
            if world[:, 0].max() >= x0 and world[:, 0].min() <= x1 and world[:, 1].max() >= y0 and \
                    world[:, 1].min() <= y1:
                found.setdefault(index[name], []).append(
                    (t[0, 0], t[1, 0], t[0, 1], t[1, 1], t[0, 2] - x0, t[1, 2] - y0))
        for reference in cells[name].references:
            for m in reference_matrices(reference):
                stack.append((reference.cell.name, depth + 1, t @ m))
    return {cell: sorted(rows) for cell, rows in found.items()}


def reported(packet):
    flags, parts = query_sections(packet)
    result = overlay_result(parts[5])
    return flags, {cell: sorted(map(tuple, rows.astype(np.float64).tolist())) for cell, rows in
                   result["cells"].items()}, result


def assert_same(actual, expected):
    assert actual.keys() == expected.keys()
    for cell in expected:
        assert len(actual[cell]) == len(expected[cell]), cell
        assert np.allclose(actual[cell], expected[cell], atol=2e-4), cell


WINDOWS = {"everything": (-200, -200, 200, 200), "part": (-5, 0, 45, 30), "corner": (-45, 35, -20, 60),
           "empty": (300, 300, 310, 310)}


@pytest.mark.parametrize("window", WINDOWS.values(), ids=WINDOWS.keys())
@pytest.mark.parametrize("max_depth", [0, 1, 2, 3])
def test_occurrences_match_expansion(layout, window, max_depth):
    library, scene = layout
    expected = expected_overlays(library, scene, window, max_depth)
    flags, actual, result = reported(scene.query(*window, max_depth=max_depth))
    assert result["origin"] == window[:2]
    assert_same(actual, expected)
    assert flags & 4 == 0
    if window == WINDOWS["everything"]:
        # 1 top, 6 + 3 + 1 mid and 13 leaf occurrences in each mid.
        counts = sorted(len(v) for v in actual.values())
        assert counts == {0: [1, 10, 130], 1: [1], 2: [1, 10], 3: [1, 10, 130]}[max_depth]


@pytest.mark.parametrize(
    "hidden_layers, hidden_cell",
    [([(2, 0)], None), ([(3, 0)], None), ([(2, 0), (3, 0)], None), ([], "mid"), ([], "leaf"), ([(3, 0)], "leaf")],
)
def test_hidden_layers_and_cells(layout, hidden_layers, hidden_cell):
    library, scene = layout
    window = WINDOWS["part"]
    hidden_cells = [c["id"] for c in scene.cells() if c["name"] == hidden_cell]
    expected = expected_overlays(library, scene, window, 0, {tuple(h) for h in hidden_layers}, hidden_cells)
    flags, actual, _ = reported(scene.query(*window, hidden_layers=hidden_layers, hidden_cells=hidden_cells))
    assert_same(actual, expected)


def test_budget_truncates_the_walk(layout):
    library, scene = layout
    window = WINDOWS["everything"]
    total = sum(len(v) for v in expected_overlays(library, scene, window).values())
    flags, _, result = reported(scene.query(*window, max_instances=total))
    assert result["count"] == total and flags & 4 == 0
    for budget in (total - 1, 10, 1, 0):
        flags, actual, result = reported(scene.query(*window, max_instances=budget))
        assert result["count"] == budget and flags & 4
        # The walk records the top cell first.
        assert budget == 0 or len(actual[0]) == 1


def test_occurrences_too_small_on_screen_carry_no_overlays(layout):
    library, scene = layout
    window = WINDOWS["everything"]
    # Each child occurrence spans less than 25 of 400 units: under 100 pixels
    # on a 1000-pixel viewport, so every one is drawn as a proxy.
    flags, actual, _ = reported(scene.query(*window, viewport_width=1000, viewport_height=1000,
                                            min_cell_pixels=100))
    assert list(actual) == [0]
    flags, actual, _ = reported(scene.query(*window, viewport_width=1000, viewport_height=1000,
                                            min_cell_pixels=1))
    assert_same(actual, expected_overlays(library, scene, window))


def test_ports_and_connections_of_components():
    technology = zx.basic_technology()
    top, first, second = two_arm_design(technology, second_rotation=90)
    scene = zx._ViewportScene.from_component(top, technology)
    arm_index = next(c["id"] for c in scene.cells() if c["name"] == "arm")
    flags, parts = query_sections(scene.query(-5, -5, 30, 15))
    result = overlay_result(parts[5])
    # The connection puts the top cell in; both arm occurrences have ports.
    assert sorted(result["cells"]) == sorted([0, arm_index])
    arms = sorted(map(tuple, np.round(result["cells"][arm_index], 5).tolist()))
    assert arms == [(0, 1, -1, 0, 25, 5), (1, 0, 0, 1, 5, 5)]
    # A window holding only the far end of the rotated arm (its ports sit at
    # (20, 0) and (20, 10), plus half the port width around each).
    flags, parts = query_sections(scene.query(19, 9, 21, 11))
    assert sorted(overlay_result(parts[5])["cells"]) == [arm_index]
    # No overlay item near: nothing recorded.
    flags, parts = query_sections(scene.query(5, 4, 6, 5))
    assert overlay_result(parts[5])["cells"] == {}


def test_scene_without_overlay_items(tmp_path):
    library = gdstk.Library()
    library.new_cell("top").add(gdstk.rectangle((0, 0), (1, 1)))
    path = tmp_path / "plain.gds"
    library.write_gds(str(path))
    scene = zx._ViewportScene.open(str(path), cache_dir="")
    flags, parts = query_sections(scene.query(-1, -1, 2, 2, max_instances=0))
    assert overlay_result(parts[5]) == {"origin": (-1, -1), "cells": {}, "count": 0}
    assert flags & 4 == 0
    assert query_result(parts[2])["tally"] >= 0
