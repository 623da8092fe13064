"""Component edits: flattening (against gdstk and KLayout), clipping to a box
(against KLayout's region booleans and case by case), removal with the
clean-up of declared connections and nets, layer remapping and filtering over
a tree, technology replacement by identity, and the refusals of bad
arguments and placement cycles."""

import collections
import math
import random
import re

import orthovex
import pytest

from zelphane.extension import (
    Circle,
    Component,
    Label,
    LayerSpec,
    Polygon,
    Port,
    PortSpec,
    Rectangle,
    Reference,
    Technology,
    Terminal,
)

gdstk = pytest.importorskip("gdstk")
kdb = pytest.importorskip("klayout.db")

DBU = 1e-5
LAYERS = [(1, 0), (2, 3)]


def exact(message):
    return "^" + re.escape(message) + "$"


def technology(name="T"):
    layers = {"WG": LayerSpec((1, 0), "Core"), "SLAB": LayerSpec((2, 3), "Slab"), "METAL": LayerSpec((5, 0), "M")}
    return Technology(name, "1.0", layers, [], {}, orthovex.Medium(permittivity=1.0))


@pytest.fixture
def tech():
    return technology()


def grid_points(points):
    return [(round(x / DBU), round(y / DBU)) for x, y in points]


def box_of(structure):
    """Bounds in user units rounded to the database grid."""
    return tuple(v / 100000 for p in grid_points(structure.bounds()) for v in p)


def origin_of(item):
    return tuple(v / 100000 for v in grid_points([item.origin])[0])


def normalised(points):
    """A ring of integer points independent of start, orientation, repeated
    and collinear vertices: the same polygon drawn by any of the three."""
    ring = []
    for p in points:
        if not ring or ring[-1] != p:
            ring.append(p)
    if len(ring) > 1 and ring[0] == ring[-1]:
        ring.pop()
    changed = True
    while changed and len(ring) > 2:
        changed = False
        for i in range(len(ring)):
            (ax, ay), (bx, by), (cx, cy) = ring[i - 1], ring[i], ring[(i + 1) % len(ring)]
            if (bx - ax) * (cy - ay) - (by - ay) * (cx - ax) == 0:
                del ring[i]
                changed = True
                break
    twice_area = sum(ring[i - 1][0] * ring[i][1] - ring[i][0] * ring[i - 1][1] for i in range(len(ring)))
    if twice_area < 0:
        ring.reverse()
    start = ring.index(min(ring))
    return tuple(ring[start:] + ring[:start])


# --- A random hierarchy built three times: ours, gdstk's and KLayout's


class Trees:
    """Leaves of axis-aligned rectangles, polygons and labels on two layers,
    middles placing leaves, a top placing middles; every placement a quarter
    turn, maybe reflected, magnified by 0.5, 1 or 2, some as arrays. All
    coordinates stay on the database grid, so the three flatten exactly."""

    def __init__(self, seed, tech):
        rng = random.Random(seed)
        self.layout = kdb.Layout()
        self.layout.dbu = DBU
        self.kl_layers = {layer: self.layout.layer(*layer) for layer in LAYERS}
        self.library = gdstk.Library()
        leaves = [self._leaf(f"leaf{i}", rng, tech) for i in range(3)]
        middles = [self._parent(f"mid{i}", rng, tech, leaves, spread=40) for i in range(2)]
        self.ours, self.gds, self.kl = self._parent("top", rng, tech, middles, spread=120)

    def _cell(self, name, tech):
        ours = Component(name, tech)
        gds = self.library.new_cell(name)
        kl = self.layout.create_cell(name)
        return ours, gds, kl

    def _leaf(self, name, rng, tech):
        ours, gds, kl = cell = self._cell(name, tech)
        for _ in range(rng.randint(1, 4)):
            layer = rng.choice(LAYERS)
            x, y = rng.randint(-20, 20), rng.randint(-20, 20)
            if rng.random() < 0.5:
                points = [(x, y), (x + rng.randint(1, 9), y), (x + 5, y + rng.randint(1, 9)), (x, y + 3)]
                ours.add(layer, Polygon(points))
            else:
                w, h = rng.randint(1, 9), rng.randint(1, 9)
                points = [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]
                ours.add(layer, Rectangle((x, y), (x + w, y + h)))
            gds.add(gdstk.Polygon(points, *layer))
            kl.shapes(self.kl_layers[layer]).insert(kdb.Polygon([kdb.Point(*p) for p in grid_points(points)]))
        if rng.random() < 0.7:
            text, origin = f"{name}-t", (rng.randint(-9, 9), rng.randint(-9, 9))
            ours.add(LAYERS[1], Label(text, origin))
            gds.add(gdstk.Label(text, origin, layer=LAYERS[1][0], texttype=LAYERS[1][1]))
            kl.shapes(self.kl_layers[LAYERS[1]]).insert(kdb.Text(text, *grid_points([origin])[0]))
        return cell

    def _parent(self, name, rng, tech, children, spread):
        ours, gds, kl = cell = self._cell(name, tech)
        ours.add(LAYERS[0], Rectangle((0, 0), (4, 2)))
        gds.add(gdstk.rectangle((0, 0), (4, 2), *LAYERS[0]))
        kl.shapes(self.kl_layers[LAYERS[0]]).insert(kdb.Box(0, 0, *grid_points([(4, 2)])[0]))
        for child_ours, child_gds, child_kl in children:
            for _ in range(rng.randint(1, 2)):
                origin = (rng.randint(-spread, spread), rng.randint(-spread, spread))
                rotation = rng.choice([0, 90, 180, 270, -90])
                scaling = rng.choice([0.5, 1, 2])
                reflect = rng.random() < 0.5
                columns, rows = (rng.randint(1, 3), rng.randint(1, 3)) if rng.random() < 0.5 else (1, 1)
                spacing = (rng.randint(30, 60), rng.randint(-60, -30))
                ours.add(Reference(child_ours, origin, rotation, scaling, reflect, columns=columns, rows=rows,
                                   spacing=spacing))
                placed = gdstk.Reference(child_gds, origin, math.radians(rotation), scaling, reflect)
                if columns * rows > 1:
                    placed.repetition = gdstk.Repetition(columns, rows, spacing=spacing)
                gds.add(placed)
                trans = kdb.ICplxTrans(scaling, rotation, reflect, kdb.Vector(*grid_points([origin])[0]))
                (sx, sy), = grid_points([spacing])
                a, b = kdb.Vector(sx, 0), kdb.Vector(0, sy)
                kl.insert(kdb.CellInstArray(child_kl.cell_index(), trans, a, b, columns, rows))
        return cell


def our_polygons(component, layer):
    return collections.Counter(normalised(grid_points(s.to_polygon().vertices))
                               for s in component.structures.get(layer, []))


def our_labels(component, layer):
    return collections.Counter((l.text, *grid_points([l.origin])[0]) for l in component.labels.get(layer, []))


@pytest.mark.parametrize("seed", range(8))
def test_flatten_matches_both_peers(tech, seed):
    trees = Trees(seed, tech)
    top = trees.ours
    assert top.flatten() is top
    assert top.references == [] and top.dependencies() == []
    trees.gds.flatten()
    trees.kl.flatten(True)
    for layer in LAYERS:
        ours = our_polygons(top, layer)
        gds = collections.Counter(normalised(grid_points(p.points)) for p in trees.gds.polygons
                                  if (p.layer, p.datatype) == layer)
        kl = collections.Counter(normalised([(p.x, p.y) for p in shape.polygon.each_point_hull()])
                                 for shape in trees.kl.shapes(trees.kl_layers[layer]).each() if not shape.is_text())
        assert ours == gds == kl, layer
    labels = our_labels(top, LAYERS[1])
    assert labels == collections.Counter((l.text, *grid_points([l.origin])[0]) for l in trees.gds.labels)
    assert labels == collections.Counter((s.text.string, s.text.x, s.text.y)
                                         for s in trees.kl.shapes(trees.kl_layers[LAYERS[1]]).each() if s.is_text())


# --- Flattening, case by case


def spec(width=2):
    return PortSpec("Strip", width, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})


def terminal(structure=None):
    return Terminal((5, 0), structure or Rectangle((0, 0), (1, 1)))


def test_flatten_appends_copies_after_own_content_and_keeps_connection_points(tech):
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (1, 1)), Rectangle((0, 2), (1, 3)),
                                       Label("in", (0, 0)))
    leaf.add_port(Port((0, 0), 0, spec()), "L")
    other = Component("other", tech).add((1, 0), Polygon([(0, 0), (1, 0), (0, 1)]))
    own = Rectangle((-5, -5), (-4, -4))
    top = Component("top", tech).add((1, 0), own)
    array = top.add_reference(Reference(leaf, (10, 0), columns=2, rows=3, spacing=(5, 7)))
    single = top.add_reference(Reference(other, (0, 20), 90))
    top.add_reference(Reference(leaf, (50, 50)))
    top.add_reference(Reference(leaf, columns=0))
    top.add_port(Port((0, 0), 0, spec()), "P")
    top.add_terminal(terminal(), "T")
    top.add_virtual_connection(array, "L", single, "L")
    top.add_virtual_net([(array, "L", 0), (single, "L"), "T"])

    top.flatten()
    # Own structures first, then per reference in order, each placed item
    # carried to every instance before the next item.
    structures = top.structures[(1, 0)]
    instances = [(10 + 5 * c, 7 * r) for r in range(3) for c in range(2)]
    assert structures[0] is own and len(structures) == 1 + 12 + 1 + 2
    assert [box_of(s)[:2] for s in structures[1:13]] == instances + [(x, y + 2) for x, y in instances]
    assert isinstance(structures[13], Polygon) and box_of(structures[13])[:2] == (-1, 20)
    assert [box_of(s)[:2] for s in structures[14:]] == [(50, 50), (50, 52)]
    assert [origin_of(l) for l in top.labels[(1, 0)]] == instances + [(50, 50)]
    assert top.references == [] and top.virtual_connections == [] and top.virtual_nets == []
    assert list(top.ports) == ["P"] and list(top.terminals) == ["T"]
    # The flattened structures are copies: the leaf can change freely.
    leaf.structures[(1, 0)][0].center = (100, 100)
    assert box_of(structures[1])[:2] == (10, 0)


def test_flatten_without_references_only_drops_declarations(tech):
    r, label = Rectangle((0, 0), (1, 1)), Label("x", (0, 0))
    c = Component("c", tech).add(r, label)
    c.add_terminal(terminal(), "A")
    c.add_terminal(terminal(), "B")
    c.add_virtual_net(["A", "B"])
    assert c.flatten() is c
    assert c.structures == {(0, 0): [r]} and c.labels[(0, 0)][0] is label and c.virtual_nets == []


def test_flatten_goes_through_every_level(tech):
    leaf = Component("leaf", tech).add((2, 3), Rectangle((0, 0), (1, 1)))
    middle = Component("middle", tech).add(Reference(leaf, (1, 0), columns=2, spacing=(2, 0)))
    top = Component("top", tech).add(Reference(middle, (0, 10), scaling=2, rows=2, spacing=(0, 10)))
    top.flatten()
    assert sorted(box_of(s) for s in top.structures[(2, 3)]) == [(2, 10, 4, 12), (2, 20, 4, 22), (6, 10, 8, 12), (6, 20, 8, 22)]
    assert middle.references and leaf.structures  # placed components are untouched


# --- Clipping against KLayout's region booleans


def region_of(polygons):
    region = kdb.Region()
    for points in polygons:
        region.insert(kdb.Polygon([kdb.Point(*p) for p in grid_points(points)]))
    return region


@pytest.mark.parametrize("seed", range(8))
def test_set_bounds_keeps_the_area_inside_the_box(tech, seed):
    trees = Trees(seed, tech)
    rng = random.Random(seed)
    (x0, y0), (x1, y1) = trees.ours.bounds()
    bx = sorted(round(rng.uniform(x0, x1), 2) for _ in range(2))
    by = sorted(round(rng.uniform(y0, y1), 2) for _ in range(2))
    box = [(bx[0], by[1]), (bx[1], by[0])]
    (kx0, ky0), (kx1, ky1) = grid_points([(bx[0], by[0]), (bx[1], by[1])])
    kl_box = kdb.Region(kdb.Box(kx0, ky0, kx1, ky1))
    assert trees.ours.set_bounds(box) is trees.ours
    for layer in LAYERS:
        expected = (kdb.Region(trees.kl.begin_shapes_rec(trees.kl_layers[layer])) & kl_box).area()
        kept = trees.ours.get_structures(layer)
        # Cuts through slanted edges snap to the grid: a little area may move.
        assert region_of(s.to_polygon().vertices for s in kept).area() == pytest.approx(expected, rel=1e-6, abs=1e8)
        for s in kept:
            sx0, sy0, sx1, sy1 = grid_points(s.bounds())[0] + grid_points(s.bounds())[1]
            assert kx0 <= sx0 and sx1 <= kx1 and ky0 <= sy0 and sy1 <= ky1


def deep_tree(seed, tech):
    """Four levels of components placing each other singly and as arrays,
    at any angle, mirrored and scaled; leaves of rectangles (some turned),
    polygons and circles."""
    rng = random.Random(seed)
    level = []
    for i in range(3):
        leaf = Component(f"leaf{i}", tech)
        for _ in range(rng.randint(2, 5)):
            x, y = rng.uniform(-20, 20), rng.uniform(-20, 20)
            kind = rng.randrange(3)
            if kind == 0:
                leaf.add(rng.choice(LAYERS), Rectangle(center=(x, y), size=(rng.uniform(1, 9), rng.uniform(1, 9)),
                                                       rotation=rng.choice([0, 0, 90, 30])))
            elif kind == 1:
                leaf.add(rng.choice(LAYERS), Polygon([(x, y), (x + 7, y + 1), (x + 5, y + 6), (x + 1, y + 4)]))
            else:
                leaf.add(rng.choice(LAYERS), Circle(rng.uniform(1, 5), (x, y)))
        level.append(leaf)
    for depth in range(3):
        parents = []
        for i in range(2):
            parent = Component(f"level{depth}-{i}", tech).add(LAYERS[0], Rectangle((0, 0), (3, 2)))
            for child in rng.sample(level, 2):
                parent.add(Reference(child, (rng.uniform(-60, 60), rng.uniform(-60, 60)),
                                     rng.choice([0, 90, 180, 30, 137.5]), rng.choice([1, 0.5, 1.5]),
                                     rng.random() < 0.5, columns=rng.randint(1, 3), rows=rng.randint(1, 3),
                                     spacing=(rng.uniform(20, 50), rng.uniform(-50, -20))))
            parents.append(parent)
        level = parents
    return level[0]


@pytest.mark.parametrize("seed", range(10))
def test_set_bounds_of_a_crossing_placement_equals_clipping_its_flattening(tech, seed):
    """Clipping leaves out, early, what lies outside: the result must still be
    that of flattening everything first."""
    rng = random.Random(seed)
    placed = deep_tree(seed, tech)
    c = Component("c", tech).add(Reference(placed, (3, 4), 15 * rng.randrange(24), rng.choice([1, 2])))
    (x0, y0), (x1, y1) = c.bounds()
    box = [(x0 + rng.uniform(0.1, 0.5) * (x1 - x0), y0 + rng.uniform(0.1, 0.5) * (y1 - y0)),
           (x1 - rng.uniform(0.1, 0.5) * (x1 - x0), y1 - rng.uniform(0.1, 0.5) * (y1 - y0))]
    flat = c.copy().flatten()
    assert c.set_bounds(box).references == []
    assert c.structures == flat.set_bounds(box).structures


# --- Clipping, case by case


def test_set_bounds_cuts_structures_by_kind(tech):
    inside, outside = Rectangle((1, 1), (2, 2)), Rectangle((20, 20), (21, 21))
    c = Component("c", tech).add(
        inside, outside,
        (1, 0), Rectangle((5, 0), (15, 4)),
        (2, 3), Rectangle(center=(10, 2), size=(10, 4), rotation=90),
        (5, 0), Polygon([(8, 0), (12, 0), (12, 12)]),
        (6, 0), Rectangle((10, 2), (12, 4)), Polygon([(10, 5), (12, 5), (12, 7)]),
    )
    c.set_bounds(((0, 0), (10, 10)))
    assert c.structures[(0, 0)][0] is inside and len(c.structures[(0, 0)]) == 1
    (cut,) = c.structures[(1, 0)]
    assert type(cut) is Rectangle and box_of(cut) == (5, 0, 10, 4)
    (turned,) = c.structures[(2, 3)]
    assert type(turned) is Polygon and box_of(turned) == (8, 0, 10, 7)
    (piece,) = c.structures[(5, 0)]
    assert type(piece) is Polygon and piece.area() == pytest.approx(6)
    # Touching the box along an edge counts as crossing: the empty cut goes,
    # and its layer with it.
    assert (6, 0) not in c.structures


def test_set_bounds_ring_across_a_thin_box_gives_two_pieces(tech):
    c = Component("c", tech).add(Circle(10, (0, 0), inner_radius=8))
    c.set_bounds(((-1, -20), (1, 20)))
    pieces = c.structures[(0, 0)]
    assert len(pieces) == 2 and all(type(p) is Polygon for p in pieces)
    assert sorted(round(p.bounds()[0][1]) for p in pieces) == [-10, 8]


def test_set_bounds_splits_arrays_and_flattens_crossing_instances(tech):
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (4, 4)), Label("leaf", (1, 1)))
    leaf.add_port(Port((2, 2), 0, spec()), "L")
    c = Component("c", tech)
    array = c.add_reference(Reference(leaf, columns=3, spacing=(10, 0)))
    kept = c.add_reference(Reference(leaf, (0, 20)))
    c.add_virtual_connection(array, "L", kept, "L")
    c.add_virtual_net([(array, "L", 0), (kept, "L")])
    c.set_bounds(((0, -1), (12, 30)))
    # Instance 0 inside: a new single reference after the kept one; instance
    # 1 crosses: its structures, cut, without its label or port; instance 2
    # lies outside.
    assert c.references[0] is kept
    (single,) = c.references[1:]
    assert single is not array and (single.columns, single.rows) == (1, 1) and origin_of(single) == (0, 0)
    (cut,) = c.structures[(1, 0)]
    assert box_of(cut) == (10, 0, 12, 4)
    assert c.labels == {} and c.virtual_connections == [] and c.virtual_nets == []


@pytest.mark.parametrize("rotation, reflect, scaling, spacing, frame", [
    (0, False, 1, (3, 2), ((0.3, 0.3), (0.7, 0.7))),
    (90, True, 1, (-3, 2), ((0.3, 0.3), (0.7, 0.7))),
    (30, False, 1.5, (4, -3), ((0.7, 0.7), (0.3, 0.3))),
    (137.5, True, 0.5, (2.5, 0), ((0.3, -0.1), (0.7, 1.1))),
    (270, False, 2, (-5, -5), ((0.2, 0.4), (0.6, 0.9))),
])
def test_set_bounds_splits_arrays_as_their_instances_placed_singly(tech, rotation, reflect, scaling, spacing, frame):
    leaf = Component("leaf", tech).add(Polygon([(0, 0), (2, 0), (2, 1), (0, 3)]), Label("l", (1, 1)))
    array = Reference(leaf, (1, -2), rotation, scaling, reflect, columns=7, rows=5, spacing=spacing)
    by_array = Component("a", tech).add(array)
    (x0, y0), (x1, y1) = by_array.bounds()
    box = [(x0 + fx * (x1 - x0), y0 + fy * (y1 - y0)) for fx, fy in frame]
    by_array.set_bounds(box)
    by_singles = Component("s", tech).add(*(array.get_repetition(i) for i in range(35))).set_bounds(box)
    assert by_array.references and by_array.structures
    assert [origin_of(r) for r in by_array.references] == [origin_of(r) for r in by_singles.references]
    assert by_array.structures == by_singles.structures and by_array.labels == by_singles.labels


def test_set_bounds_keeps_labels_ports_and_terminals_only_inside(tech):
    c = Component("c", tech).add(Label("edge", (10, 5)), Label("out", (10.01, 5)), Label("in", (5, 5)))
    c.add_port(Port((5, 5), 0, spec(2)), "inside")
    c.add_port(Port((5, 9.5), 0, spec(2)), "reaching")  # centre inside, width segment not
    c.add_port(Port((5, 9), 0, spec(2)), "touching")
    c.add_terminal(terminal(Rectangle((8, 8), (10, 10))), "T_in")
    c.add_terminal(terminal(Rectangle((9, 9), (11, 11))), "T_out")
    c.set_bounds(((10, 10), (0, 0)))
    assert [l.text for l in c.labels[(0, 0)]] == ["edge", "in"]
    assert sorted(c.ports) == ["inside", "touching"] and list(c.terminals) == ["T_in"]


def test_set_bounds_with_a_box_around_everything_changes_nothing(tech):
    leaf = Component("leaf", tech).add(Rectangle((0, 0), (1, 1)))
    r, label = Rectangle((0, 0), (3, 3)), Label("x", (1, 1))
    c = Component("c", tech).add(r, label, Reference(leaf, (1, 1), columns=2, spacing=(1, 0)))
    c.add_terminal(terminal(), "A")
    references = c.references
    c.set_bounds(((-1, -1), (5, 5)))
    assert c.structures[(0, 0)] == [r] and c.structures[(0, 0)][0] is r and c.labels[(0, 0)][0] is label
    assert c.references[0] is references[0] and list(c.terminals) == ["A"]


def test_set_bounds_far_away_empties_the_component(tech):
    leaf = Component("leaf", tech).add(Rectangle((0, 0), (1, 1)))
    c = Component("c", tech).add(Rectangle((0, 0), (1, 1)), Label("x", (0, 0)))
    a, b = c.add_reference(leaf), c.add_reference(Reference(leaf, columns=4, spacing=(2, 0)))
    c.add_port(Port((0, 0), 0, spec()), "P")
    c.add_terminal(terminal(), "T")
    c.add_virtual_connection(a, "x", b, "x")
    c.add_virtual_net([(a, "T"), (b, "T", 1), "T"])
    c.set_bounds(((100, 100), (101, 101)))
    assert (c.structures, c.labels, c.references, c.ports, c.terminals) == ({}, {}, [], {}, {})
    assert c.virtual_connections == [] and c.virtual_nets == []


def test_set_bounds_on_a_huge_array_expands_only_what_stays(tech):
    leaf = Component("leaf", tech).add(Rectangle((0, 0), (1, 1)))
    c = Component("c", tech)
    array = c.add_reference(Reference(leaf, columns=10**4, rows=10**4, spacing=(2, 2)))
    c.set_bounds(((10, 10), (14.5, 12)))
    # Inside: columns 5 and 6 of row 5. Crossing: column 7 of row 5, cut to
    # half its width; row 6 only touches the box, its cuts are empty.
    assert [origin_of(r) for r in c.references] == [(10, 10), (12, 10)]
    assert [box_of(s) for s in c.structures[(0, 0)]] == [(14, 10, 14.5, 11)]
    # Keeping most of it would take more single references than allowed.
    c = Component("c", tech).add(array)
    with pytest.raises(RuntimeError, match=exact("Clipping would split arrays into more than 16777216 single "
                                                  "references.")):
        c.set_bounds(((0, 0), (19000, 19000)))
    assert c.references == [array]


def test_set_bounds_refuses_to_flatten_a_huge_crossing_placement(tech):
    leaf = Component("leaf", tech).add(Rectangle((0, 0), (1, 1)))
    huge = Component("huge", tech).add(Reference(leaf, columns=10**4, rows=10**4, spacing=(2, 2)))
    r = Rectangle((0, 0), (20, 20))
    c = Component("c", tech).add(r, huge)
    placed = c.references
    message = "Clipping would flatten more than 16777216 structures from references crossing the bounds."
    with pytest.raises(RuntimeError, match=exact(message)):
        c.set_bounds(((0, 0), (10, 10)))
    assert c.structures == {(0, 0): [r]} and c.references == placed
    # Placed whole inside, or as an array whose crossing instances are few,
    # the same component is no trouble.
    c.set_bounds(((-1, -1), (3e4, 3e4)))
    assert c.references == placed
    c = Component("c", tech).add(Reference(huge, columns=30, rows=30, spacing=(2e4, 2e4)))
    c.set_bounds(((0, 0), (2e4 * 29 - 1, 2e4 * 29 - 1)))
    assert len(c.references) == 29 * 29


@pytest.mark.parametrize("bounds, error, message", [
    (((0, 0), (1, 1), (2, 2)), TypeError, "'bounds' must be a sequence of exactly 2 points, 3 found."),
    (((0, 0),), TypeError, "'bounds' must be a sequence of exactly 2 points, 1 found."),
    (None, TypeError, None),
    (3, TypeError, None),
    ((("a", 0), (1, 1)), RuntimeError, "Error parsing item 'bounds[0]'."),
    (((0, float("nan")), (1, 1)), ValueError, None),
])
def test_set_bounds_refuses_bad_bounds(tech, bounds, error, message):
    r = Rectangle((0, 0), (5, 5))
    c = Component("c", tech).add(r)
    with pytest.raises(error, match=exact(message) if message else None):
        c.set_bounds(bounds)
    assert c.structures == {(0, 0): [r]}


# --- Placement cycles


@pytest.fixture
def cycle(tech):
    """a places b; b places c; c places b back."""
    a, b, c = Component("a", tech), Component("b", tech), Component("c", tech)
    a.add(b, Rectangle((0, 0), (1, 1)))
    b.add(c, (1, 0), Rectangle((0, 0), (1, 1)))
    c.add(Rectangle((0, 0), (1, 1)))
    c.add_reference(Component("spare", tech)).component = b
    return a, b, c


@pytest.mark.parametrize("call", [
    lambda a: a.flatten(),
    lambda a: a.set_bounds(((0, 0), (0.5, 0.5))),
    lambda a: a.remap_layers({(1, 0): (2, 0)}, True),
    lambda a: a.remap_label_layers({(1, 0): (2, 0)}, True),
    lambda a: a.filter_layers([(1, 0)], True, True),
    lambda a: a.filter_label_layers([], False, True),
], ids=["flatten", "set_bounds", "remap_layers", "remap_label_layers", "filter_layers", "filter_label_layers"])
def test_edits_over_a_cycle_refuse_and_change_nothing(cycle, call):
    a, b, c = cycle
    before = [(x.structures, x.references) for x in cycle]
    with pytest.raises(RuntimeError, match=exact("Dependency cycle found: component 'b' places itself.")):
        call(a)
    assert [(x.structures, x.references) for x in cycle] == before


def test_layer_edits_of_one_component_need_no_walk(cycle):
    a, b, c = cycle
    b.remap_layers({(1, 0): (2, 0)})
    assert list(b.structures) == [(2, 0)]


# --- Removal


def test_remove_by_identity_every_occurrence(tech):
    r, twin = Rectangle((0, 0), (1, 1)), Rectangle((0, 0), (1, 1))
    label = Label("x", (0, 0))
    c = Component("c", tech).add(r, twin, (1, 0), r, label)
    c.remove(r)
    assert c.structures == {(0, 0): [twin]} and c.structures[(0, 0)][0] is twin
    c.remove(label, layer=(0, 0))
    assert list(c.labels) == [(1, 0)]
    c.remove(label, layer="WG")
    assert c.labels == {}


def test_remove_leaves_everything_when_the_iterator_fails(tech):
    r = Rectangle((0, 0), (1, 1))
    c = Component("c", tech).add(r)

    def items():
        yield r
        raise KeyError("stop")

    with pytest.raises(KeyError):
        c.remove(items())
    assert c.structures == {(0, 0): [r]}


def test_remove_references_cleans_connections_and_nets(tech):
    child = Component("child", tech)
    c = Component("c", tech)
    a, b, d = (c.add_reference(Reference(child, (i, 0))) for i in range(3))
    c.add_virtual_connection(a, "P", b, "P")
    c.add_virtual_connection(b, "P", d, "P")
    c.add_virtual_net([(a, "T"), (b, "T"), (d, "T")])
    c.add_virtual_net([(a, "U"), (d, "U")])
    c.remove(a, layer=(7, 7))
    assert c.references == [b, d]
    assert [(x[0], y[0]) for x, y in c.virtual_connections] == [(b, d)]
    assert c.virtual_nets == [[(b, "T", 0), (d, "T", 0)]]


# --- Layer remapping and filtering


@pytest.fixture
def chain(tech):
    """top -> middle -> leaf, each with structures and labels on (1, 0) and
    (2, 3); the leaf's technology gives the layer names other layers."""
    swapped = Technology("L", "1.0", {"WG": LayerSpec((2, 3), "Core"), "SLAB": LayerSpec((1, 0), "Slab")}, [], {},
                         orthovex.Medium(permittivity=1.0))
    components = []
    for name in ("leaf", "middle", "top"):
        c = Component(name, swapped if name == "leaf" else tech)
        c.add((1, 0), Rectangle((0, 0), (1, 1)), Label(f"{name}1", (0, 0)),
              (2, 3), Rectangle((0, 0), (2, 2)), Label(f"{name}2", (0, 0)))
        if components:
            c.add(components[-1])
        components.append(c)
    return components


class Same:
    """Compares by identity: the objects themselves, not equal ones."""

    def __init__(self, items):
        self.items = items

    def __eq__(self, other):
        return len(self.items) == len(other.items) and all(a is b for a, b in zip(self.items, other.items))

    def __repr__(self):
        return repr(self.items)


def contents(component, labels=False):
    layers = component.labels if labels else component.structures
    return {layer: Same(items) for layer, items in layers.items()}


def test_remap_joins_layers_in_source_order(tech):
    a, b = Rectangle((0, 0), (1, 1)), Rectangle((0, 0), (2, 2))
    c = Component("c", tech).add((2, 0), b, (1, 0), a)
    assert c.remap_layers({(1, 0): (2, 0)}) is c
    assert contents(c) == {(2, 0): Same([a, b])}
    c.remap_layers({(2, 0): (2, 0), (9, 9): (1, 0)})
    assert contents(c) == {(2, 0): Same([a, b])}


@pytest.mark.parametrize("labels", [False, True], ids=["structures", "labels"])
def test_remap_swaps_once_in_every_component_of_the_tree(chain, labels):
    before = [contents(c, labels) for c in chain]
    others = [contents(c, not labels) for c in chain]
    top = chain[-1]
    remap = top.remap_label_layers if labels else top.remap_layers
    # Names resolve in the top's technology; the later of two equal keys wins.
    assert remap({(1, 0): (5, 0), "WG": "SLAB", "SLAB": (1, 0)}, include_dependencies=True) is top
    for old, c in zip(before, chain):
        assert contents(c, labels) == {(1, 0): old[(2, 3)], (2, 3): old[(1, 0)]}
    assert [contents(c, not labels) for c in chain] == others
    remap({(1, 0): (2, 3), (2, 3): (7, 0)})
    assert list(contents(top, labels)) == [(2, 3), (7, 0)]
    assert list(contents(chain[0], labels)) == [(1, 0), (2, 3)]


@pytest.mark.parametrize("labels", [False, True], ids=["structures", "labels"])
def test_filter_keeps_or_drops_layers(chain, labels):
    top, leaf = chain[-1], chain[0]
    edit = top.filter_label_layers if labels else top.filter_layers
    assert edit(iter(["WG"]), True) is top
    assert list(contents(top, labels)) == [(1, 0)] and list(contents(leaf, labels)) == [(1, 0), (2, 3)]
    assert list(contents(top, not labels)) == [(1, 0), (2, 3)]
    edit([(1, 0), (9, 9)], False, include_dependencies=True)
    assert contents(top, labels) == {} and list(contents(leaf, labels)) == [(2, 3)]
    edit([], False, True)
    assert list(contents(leaf, labels)) == [(2, 3)]
    edit([], True, True)
    assert all(contents(c, labels) == {} for c in chain)


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.remap_layers([((1, 0), (2, 0))]), TypeError, "Argument 'layer_map' must be a dictionary."),
    (lambda c: c.remap_layers({"NOPE": (2, 0)}), ValueError, "Layer name not found in technology."),
    (lambda c: c.remap_label_layers({(1, 0): None}), TypeError, "'layer_map[...]' cannot be 'None'."),
    (lambda c: c.remap_layers({(1, 0): (2, 0), (1, -1): (3, 0)}), RuntimeError,
     "Error converting 'layer_map keys[1]' to positive integer."),
    (lambda c: c.filter_layers(3, True), TypeError, "Argument 'layers' must be an iterable of layers."),
    (lambda c: c.filter_layers([(2, 3), "NOPE"], True), RuntimeError,
     "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names."),
    (lambda c: c.filter_label_layers([(2, 3), None], False), RuntimeError,
     "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names."),
    (lambda c: c.filter_layers([(1, 0)]), TypeError, None),
])
def test_layer_edits_refuse_bad_arguments_and_change_nothing(chain, call, error, message):
    top = chain[-1]
    before = [(contents(c), contents(c, True)) for c in chain]
    with pytest.raises(error, match=exact(message) if message else None):
        call(top)
    assert [(contents(c), contents(c, True)) for c in chain] == before


def test_filter_layers_lets_iteration_errors_through(chain):
    def layers():
        yield (1, 0)
        raise KeyError("stop")

    with pytest.raises(KeyError):
        chain[-1].filter_layers(layers(), True)
    assert list(chain[-1].structures) == [(1, 0), (2, 3)]


# --- Technology replacement


def test_replace_technology_matches_by_identity(tech):
    twin = technology()
    leaf, middle = Component("leaf", twin), Component("middle", tech)
    top = Component("top", tech).add(middle.add(leaf))
    new = technology("new")
    top.replace_technology(new, tech)
    assert top.technology is new and middle.technology is new and leaf.technology is twin
    top.replace_technology(tech, None)
    assert all(c.technology is tech for c in (top, middle, leaf))
