"""The electrical routing mesh of a component, refined at targets."""
import random
import warnings

import pytest

import zelphane.extension as zx
from helpers import run_in_child

M1 = (1, 0)
M2 = (2, 0)
DBU = 100000


def rect(x0, y0, x1, y1):
    return zx.Rectangle((x0, y0), (x1, y1))


def cell_tuples(cells):
    return [(c["bounds"], c["depth"], c["target"]) for c in cells]


def scaled(cells, factor):
    return [(((a * factor, b * factor), (c * factor, d * factor)), depth, target)
            for ((a, b), (c, d)), depth, target in cells]


# A transcription of the subdivision in database units, for comparison on
# random inputs.
def reference_mesh(rules, bounds, depth, obstacles, targets):
    widths = [w for _, w, _ in rules]
    pitch = max((w + s for _, w, s in rules if w != 0), default=0)
    (x0, y0), (x1, y1) = bounds
    side = max(x1 - x0, y1 - y0)
    side = -(-side // 2 ** depth) * 2 ** depth
    if depth != 24:
        k = depth
        while k < 24 and (side >> k) >= 2 * pitch:
            k += 1
            side = -(-side // 2 ** k) * 2 ** k

    def half(v):
        return int(v / 2) if abs(v) < 2 ** 52 else (abs(v) // 2) * (1 if v >= 0 else -1)

    sx0 = half(x0 + x1) - side // 2
    sy0 = half(y0 + y1) - side // 2
    square = (sx0, sy0, sx0 + side, sy0 + side)
    boxes = []
    for layer_index, polygons in obstacles.items():
        spacing = rules[layer_index][2]
        for (a, b, c, d) in polygons:
            g = (a - spacing, b - spacing, c + spacing, d + spacing)
            if g[0] > square[2] or g[2] < square[0] or g[1] > square[3] or g[3] < square[1]:
                continue
            if widths[layer_index] != 0:
                boxes.append(g)
    cells = []

    def walk(cell, level, active):
        a, b, c, d = cell
        mine = []
        crosses = False
        for box in active:
            if box[0] > c or box[2] < a or box[1] > d or box[3] < b:
                continue
            mine.append(box)
            if not (box[0] <= a and c <= box[2] and box[1] <= b and d <= box[3]):
                crosses = True
        target = any(a <= x <= c and b <= y <= d for x, y in targets)
        if ((level >= depth and not target) or (c - a) < 2 * pitch or (not crosses and not target)
                or c - a <= 1 or d - b <= 1):
            cells.append((cell, level, target))
            return
        mx, my = half(a + c), half(b + d)
        for child in ((a, b, mx, my), (mx, b, c, my), (a, my, mx, d), (mx, my, c, d)):
            walk(child, level + 1, mine)

    walk(square, 0, boxes)
    return [(((a / DBU, b / DBU), (c / DBU, d / DBU)), level, target) for (a, b, c, d), level, target in cells]


def test_worked_example_cells_and_target_refinement():
    component = zx.Component("block")
    component.add(M1, rect(0.1, 0.1, 0.2, 0.2))
    component.add(M2, rect(0, 0, 1, 1))  # sets the bounds only
    rules = [(M1, 0.1, 0.05)]
    cells = cell_tuples(zx._electrical_mesh(component, rules, [], 2))
    expected = [
        ((0, 0), (25, 25)), ((25, 0), (50, 25)), ((0, 25), (25, 50)), ((25, 25), (50, 50)),
        ((50, 0), (100, 50)), ((0, 50), (50, 100)), ((50, 50), (100, 100)),
    ]
    depths = [2, 2, 2, 2, 1, 1, 1]
    assert cells == scaled([(b, d, False) for b, d in zip(expected, depths)], 0.01)

    with_target = cell_tuples(zx._electrical_mesh(component, rules, [(0.8, 0.8)], 2))
    tail = [(((50, 50), (75, 75)), 2, False), (((75, 50), (100, 75)), 2, False),
            (((50, 75), (75, 100)), 2, False), (((75, 75), (100, 100)), 2, True)]
    assert with_target == cells[:-1] + scaled(tail, 0.01)
    for entry in zx._electrical_mesh(component, rules, [(0.8, 0.8)], 2):
        assert set(entry) == {"bounds", "depth", "target"}
        assert isinstance(entry["target"], bool) and isinstance(entry["depth"], int)


def test_bounds_are_squared_and_centred():
    # Bounds (0, 0)-(100, 50) in database units with pitch 10: the side grows
    # to 104 and the square is centred on the bounds.
    component = zx.Component("empty")
    cells = zx._electrical_mesh(component, [(M1, 5e-5, 5e-5)], [(0, 0), (1e-3, 5e-4)], 0)
    xs = [v for c in cells for v in (c["bounds"][0][0], c["bounds"][1][0])]
    ys = [v for c in cells for v in (c["bounds"][0][1], c["bounds"][1][1])]
    assert (min(xs), min(ys), max(xs), max(ys)) == (-2e-5, -27e-5, 102e-5, 77e-5)
    # Target cells are split until narrower than twice the pitch: 104 -> 13.
    flagged = [c for c in cells if c["target"]]
    assert flagged and all(c["bounds"][1][0] - c["bounds"][0][0] == pytest.approx(13e-5) for c in flagged)


def test_single_cell_and_hierarchy():
    component = zx.Component("plain")
    component.add(M2, rect(0, 0, 10, 10))
    assert cell_tuples(zx._electrical_mesh(component, [(M1, 1, 1)], [], 4)) == [(((0, 0), (10, 10)), 0, False)]

    # Polygons placed at any depth of the hierarchy refine the mesh.
    leaf = zx.Component("leaf")
    leaf.add(M1, rect(0, 0, 1, 1))
    middle = zx.Component("middle")
    middle.add_reference(zx.Reference(leaf, (3, 3)))
    top = zx.Component("top")
    top.add(M2, rect(0, 0, 16, 16))
    top.add_reference(zx.Reference(middle, (2, 2)))
    nested = zx._electrical_mesh(top, [(M1, 0.5, 0.25)], [], 3)
    flat = zx.Component("flat")
    flat.add(M2, rect(0, 0, 16, 16))
    flat.add(M1, rect(5, 5, 6, 6))
    assert nested == zx._electrical_mesh(flat, [(M1, 0.5, 0.25)], [], 3)
    assert len(nested) > 1


def test_targets_extend_the_bounds_and_edges_flag_both_cells():
    component = zx.Component("c")
    component.add(M1, rect(0, 0, 8, 8))
    cells = zx._electrical_mesh(component, [(M1, 1, 1)], [(16, 8)], 0)
    assert max(c["bounds"][1][0] for c in cells) >= 16
    # A target on a shared edge flags the cells on both sides.
    cells = zx._electrical_mesh(component, [(M1, 0.25, 0.25)], [(4, 4)], 0)
    flagged = [c["bounds"] for c in cells if c["target"]]
    assert len(flagged) == 4 and all(4 in (b[0][0], b[1][0]) and 4 in (b[0][1], b[1][1]) for b in flagged)


def test_zero_width_layers_do_not_refine_and_zero_pitch_ends():
    component = zx.Component("c")
    component.add(M1, rect(1, 1, 2, 2))
    assert len(zx._electrical_mesh(component, [(M1, 0, 1)], [], 5)) == 1
    # No pitch: target cells split down to a side of one database unit.
    cells = zx._electrical_mesh(component, [(M1, 0, 0)], [(1.5, 1.5)], 0)
    smallest = min(c["bounds"][1][0] - c["bounds"][0][0] for c in cells)
    assert smallest == pytest.approx(1e-5)


@pytest.mark.parametrize("seed", range(12))
def test_random_meshes_match_transcription(seed):
    rng = random.Random(seed)
    rules = [(M1, rng.choice([0, 1, 3, 5]) * 1e-2, rng.choice([0, 1, 2]) * 1e-2),
             (M2, rng.choice([1, 2]) * 1e-2, rng.choice([0, 1]) * 1e-2)]
    component = zx.Component("r")
    obstacles = {0: [], 1: []}
    for _ in range(rng.randrange(0, 12)):
        index = rng.randrange(2)
        x, y = rng.randrange(-50, 250), rng.randrange(-50, 150)
        box = (x, y, x + rng.randrange(1, 60), y + rng.randrange(1, 60))
        obstacles[index].append(box)
        component.add(rules[index][0], rect(*(v / 100 for v in box)))
    component.add((9, 0), rect(0, 0, 2, 1))
    targets = [(rng.randrange(0, 200), rng.randrange(0, 100)) for _ in range(rng.randrange(0, 6))]
    depth = rng.randrange(0, 7)
    got = cell_tuples(zx._electrical_mesh(component, rules, [(x / 100, y / 100) for x, y in targets], depth))
    # Everything in database units: 1/100 user unit is 1000.
    rules_dbu = [(layer, round(w * DBU), round(s * DBU)) for layer, w, s in rules]
    all_boxes = [b for boxes in obstacles.values() for b in boxes] + [(0, 0, 200, 100)]
    x0 = min(min(b[0] for b in all_boxes), *(t[0] for t in targets)) if targets else min(b[0] for b in all_boxes)
    y0 = min(min(b[1] for b in all_boxes), *(t[1] for t in targets)) if targets else min(b[1] for b in all_boxes)
    x1 = max(max(b[2] for b in all_boxes), *(t[0] for t in targets)) if targets else max(b[2] for b in all_boxes)
    y1 = max(max(b[3] for b in all_boxes), *(t[1] for t in targets)) if targets else max(b[3] for b in all_boxes)
    k = 1000
    expected = reference_mesh(
        rules_dbu, ((x0 * k, y0 * k), (x1 * k, y1 * k)), depth,
        {i: [tuple(v * k for v in b) for b in boxes] for i, boxes in obstacles.items()},
        [(x * k, y * k) for x, y in targets])
    assert got == expected


@pytest.mark.parametrize(
    "rules, targets, depth, kind, message",
    [
        ([], [], 2, RuntimeError, "Electrical routing requires at least one routing layer."),
        ([((i, 0), 1, 1) for i in range(33)], [], 2, RuntimeError,
         "Electrical routing supports at most 32 routing layers."),
        ([(M1, 1, 1)], [], 25, RuntimeError, "Mesh depth must be between 0 and 24."),
        ([(M1, 1, 1)], [], -1, RuntimeError, "Mesh depth must be between 0 and 24."),
        ([(M1, -1, 1)], [], 2, RuntimeError, "Routing width may not be negative."),
        ([(M1, 1, -1)], [], 2, RuntimeError, "Routing spacing may not be negative."),
        ([(M1, 1, 1), (M1, 2, 1)], [], 2, RuntimeError, "Each routing layer may carry only one rule."),
        ([(M1, 1, 1), (M1, -2, 1)], [], 2, RuntimeError, "Routing width may not be negative."),
        ("M1", [], 2, TypeError, "'rules' must be a sequence."),
        (5, [], 2, TypeError, "'rules' must be a sequence."),
        ([(M1, 1)], [], 2, TypeError, None),
        ([7], [], 2, TypeError, "Each item of 'rules' must be a tuple."),
        ([("NO SUCH LAYER", 1, 1)], [], 2, ValueError, "Layer name not found in technology."),
        ([(M1, float("nan"), 1)], [], 2, ValueError,
         "Argument 'rules' must be finite and within the coordinate range."),
        ([(M1, 1, 1e300)], [], 2, ValueError, "Argument 'rules' must be finite and within the coordinate range."),
        ([(M1, 1, 1)], 5, 2, TypeError, "'targets' must be a sequence."),
        ([(M1, 1, 1)], "ab", 2, TypeError, "'targets' must be a sequence."),
        ([(M1, 1, 1)], [(float("inf"), 0)], 2, ValueError,
         "Argument 'targets' must be finite and within the coordinate range."),
        ([(M1, 1, 1)], [(1, 2, 3)], 2, TypeError, None),
    ],
)
def test_refusals(rules, targets, depth, kind, message):
    component = zx.Component("c")
    component.add(M1, rect(0, 0, 4, 4))
    with pytest.raises(kind) as info:
        zx._electrical_mesh(component, rules, targets, depth)
    if message is not None:
        assert str(info.value) == message


def test_layer_names_and_empty_component():
    with pytest.raises(RuntimeError, match=r"^Electrical routing bounds must have positive area\.$"):
        zx._electrical_mesh(zx.Component("empty"), [(M1, 1, 1)], [], 2)
    with pytest.raises(TypeError, match="Component instance"):
        zx._electrical_mesh(rect(0, 0, 1, 1), [(M1, 1, 1)], [], 2)
    bare = zx.Component("bare")
    bare.add(M1, rect(0, 0, 4, 4))
    with pytest.raises(Exception, match="Layer name not found in technology."):
        zx._electrical_mesh(bare, [("NO SUCH LAYER", 1, 1)], [], 2)
    technology = zx.basic_technology()
    named = zx.Component("named", technology=technology)
    name = next(iter(technology.layers))
    named.add(name, rect(1, 1, 2, 2))
    named.add((99, 9), rect(0, 0, 8, 8))
    layer = technology.layers[name].layer
    assert zx._electrical_mesh(named, [(name, 0.5, 0.5)], [], 3) == zx._electrical_mesh(
        named, [(layer, 0.5, 0.5)], [], 3)


def test_deep_fine_mesh_is_refused_not_exhausting():
    script = """
        import zelphane.extension as zx
        c = zx.Component("c")
        c.add((1, 0), zx.Rectangle((0, 0), (1000, 1000)))
        c.add((1, 0), zx.Rectangle((1, 1), (2, 2)))
        try:
            zx._electrical_mesh(c, [((1, 0), 1e-5, 0)], [], 24)
        except MemoryError as error:
            print("refused", error)
        """
    out = run_in_child(script, timeout=120, memory=1 << 30)
    assert out.startswith("refused The routing mesh would need more than")
