"""Walks over deep hierarchies of shared cells: queries whose results are per
instance are refused, before any work, when they would expand to more items
than can be held, with the count in the message; placements that give
nothing are not walked, so a deep tree of cells holding nothing on the
asked layers answers at once. Gathering and flattening are checked against
a brute-force expansion of moderate hierarchies with empty subtrees."""
import json
import pathlib
import random
import textwrap

import numpy
import pytest

from zelphane.extension import Circle, Component, Label, Path, Polygon, Rectangle, Reference, config

from helpers import run_in_child

LIMIT = 2**27
N = 2**40
# Each hostile case runs in a child process that may take this much memory.
MEMORY = 4 << 30


def refused(count, items, name="c40"):
    return ["MemoryError", f"Component '{name}' expands to {count} {items}, more than the limit of {LIMIT}."]


# The child builds a hierarchy in which each of LEVELS cells places the next
# twice: the leaf holds a strip and a label on DEEP, (2, 0), or nothing; the
# top holds its own strip and label on (1, 0). The technology extrudes, and
# looks for ports on, the layer ASKED. It prints what the call gave (or the
# exception) and what the top holds afterwards.
CHILD = textwrap.dedent(
    """
    import json
    import numpy
    import orthovex
    import zelphane.extension
    from zelphane.extension import (Component, ExtrusionSpec, Label, LayerSpec, MaskSpec, PortSpec, Rectangle,
                                    Reference, Technology)

    DEEP = (2, 0)
    tech = Technology("T", "1.0", {"CORE": LayerSpec((1, 0), "Core"), "DEEP": LayerSpec(DEEP, "Deep")},
                      [ExtrusionSpec(MaskSpec(ASKED), orthovex.Medium(permittivity=12.25), (0, 0.22))],
                      {"Strip": PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, ASKED)})},
                      orthovex.Medium(permittivity=1.0))


    def doubling(levels, deep):
        cell = Component("c0", tech)
        if deep:
            cell.add(DEEP, Rectangle((0, -0.25), (10, 0.25)), Label("D", (1, 0)))
        for i in range(1, levels + 1):
            cell = Component(f"c{i}", tech).add(Reference(cell), Reference(cell, (0, 10)))
        return cell.add((1, 0), Rectangle((0, -0.25), (10, 0.25)), Label("T", (1, 0)))


    def write_doubling(path, levels, deep):
        import gdstk
        cell = gdstk.Cell("c0")
        if deep:
            cell.add(gdstk.rectangle((0, -0.25), (10, 0.25), *DEEP))
        library = gdstk.Library()
        library.add(cell)
        for i in range(1, levels + 1):
            parent = gdstk.Cell(f"c{i}")
            parent.add(gdstk.Reference(cell), gdstk.Reference(cell, (0, 10)))
            library.add(parent)
            cell = parent
        cell.add(gdstk.rectangle((0, -0.25), (10, 0.25), 1, 0))
        library.write_gds(path)


    def describe(value):
        if isinstance(value, dict):
            return [[list(key), describe(items)] for key, items in sorted(value.items())]
        if isinstance(value, list):
            return [describe(item) for item in value]
        if isinstance(value, zelphane.extension.Port):
            return ["port", *numpy.round(value.center, 6).tolist(), round(value.input_direction % 360, 6)]
        if isinstance(value, zelphane.extension.Label):
            return ["label", value.text]
        if isinstance(value, zelphane.extension.Extruded):
            return [describe(value.face), numpy.round(value.limits, 6).tolist()]
        if hasattr(value, "bounds"):
            return numpy.round(numpy.array(value.bounds(), dtype=float), 6).ravel().tolist()
        return type(value).__name__


    def own(component):
        return [describe(component.structures), describe(component.labels), len(component.references)]


    top = doubling(LEVELS, DEEP_CONTENT)
    try:
        result = ["ok", describe(CALL(top))]
    except Exception as error:
        result = [type(error).__name__, str(error)]
    print(json.dumps([result, own(top)]))
    """
)

STRIP = [0, -0.25, 10, 0.25]
TOP = [[[[1, 0], [STRIP]]], [[[1, 0], [["label", "T"]]]], 2]
FLAT_TOP = [[[[1, 0], [STRIP]]], [[[1, 0], [["label", "T"]]]], 0]


def from_layout(path):
    return (f"lambda top: (write_doubling({str(path)!r}, LEVELS, DEEP_CONTENT), "
            f"zelphane.extension.orthovex_structures_from_layout({str(path)!r}, tech, 'c40'))[1]")


# (call, levels, leaf content, asked layer, expected outcome); the deep
# content is on (2, 0), the top's own on (1, 0).
CASES = {
    # Results per instance: 2^40 leaf items, refused.
    "labels of a layer": ("lambda top: top.get_labels((2, 0))", 40, True, (1, 0), refused(N, "labels")),
    "labels by layer": ("lambda top: top.get_labels()", 40, True, (1, 0), refused(N + 1, "labels")),
    "structures of a layer": ("lambda top: top.get_structures((2, 0))", 40, True, (1, 0), refused(N, "structures")),
    "structures by layer": ("lambda top: top.get_structures()", 40, True, (1, 0), refused(N + 1, "structures")),
    "flatten": ("lambda top: top.flatten()", 40, True, (1, 0), refused(2 * N, "structures and labels")),
    "mask": ("lambda top: top.build_mask((2, 0))", 40, True, (1, 0), refused(N, "structures")),
    "ports": ("lambda top: top.detect_ports()", 40, True, (2, 0), refused(N, "structures")),
    "extrusion": ("lambda top: top.extrude()", 40, True, (2, 0), refused(N, "structures")),
    "layout extrusion": ("LAYOUT", 40, True, (2, 0), refused(N, "structures")),
    "saturated count": ("lambda top: top.get_structures((2, 0))", 70, True, (1, 0),
                        refused("18446744073709551615 or more", "structures", "c70")),
    # Nothing below the top on the asked layers: answered at once.
    "labels of an empty layer": ("lambda top: top.get_labels((1, 0))", 40, True, (1, 0), ["ok", [["label", "T"]]]),
    "structures of an empty layer": ("lambda top: top.get_structures((1, 0))", 40, True, (1, 0), ["ok", [STRIP]]),
    "structures of empty cells": ("lambda top: top.get_structures()", 40, False, (1, 0),
                                  ["ok", [[[1, 0], [STRIP]]]]),
    "labels of empty cells": ("lambda top: top.get_labels()", 40, False, (1, 0),
                              ["ok", [[[1, 0], [["label", "T"]]]]]),
    "mask of an empty layer": ("lambda top: top.build_mask((1, 0))", 40, True, (1, 0), ["ok", [STRIP]]),
    "ports on an empty layer": ("lambda top: top.detect_ports()", 40, True, (1, 0),
                                ["ok", [["port", 0, 0, 0], ["port", 10, 0, 180]]]),
    "extrusion of an empty layer": ("lambda top: top.extrude()", 40, True, (1, 0),
                                    ["ok", [[STRIP, [0, 0.22]]]]),
    "layout extrusion of an empty layer": ("LAYOUT", 40, True, (1, 0), ["ok", ["Structure"]]),
    "flatten empty cells": ("lambda top: top.flatten()", 40, False, (1, 0), ["ok", STRIP]),
}


@pytest.mark.parametrize("name", CASES)
def test_doubling_hierarchy_is_refused_or_answered_at_once(tmp_path, name):
    call, levels, deep, asked, expected = CASES[name]
    if call == "LAYOUT":
        pytest.importorskip("gdstk")
        call = from_layout(tmp_path / "doubling.gds")
    script = f"ASKED = {asked!r}\nLEVELS = {levels}\nDEEP_CONTENT = {deep}\nCALL = {call}\n" + CHILD
    outcome, top = json.loads(run_in_child(script, 60, MEMORY))
    assert outcome == expected
    # A refused flattening leaves the component as it was.
    assert top == (FLAT_TOP if outcome[0] == "ok" and "flatten" in call else TOP)


ARRAY = textwrap.dedent(
    """
    import json
    from zelphane.extension import Component, Rectangle, Reference
    leaf = Component("leaf")
    if FILLED:
        leaf.add(Rectangle((0, 0), (1, 1)))
    array = Component("array").add(Reference(leaf, columns=32767, rows=32767, spacing=(2, 2)))
    try:
        array.flatten()
        outcome = ["ok"]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps([outcome, len(array.references), sum(map(len, array.structures.values()))]))
    """
)


# Listing every instance of the array would take 1.07 billion entries: with
# something to place it is refused before anything is listed, with nothing
# it is dropped without listing.
@pytest.mark.parametrize(
    "filled, expected",
    [(True, [refused(32767**2, "structures and labels", "array"), 1, 0]), (False, [["ok"], 0, 0])],
)
def test_flattening_a_full_array(filled, expected):
    assert json.loads(run_in_child(f"FILLED = {filled}\n" + ARRAY, 60, MEMORY)) == expected


# The end of a child script: what each of its CALLS gave, ["ok"] or the
# error's type and message.
OUTCOMES = textwrap.dedent(
    """
    outcomes = []
    for call in CALLS:
        try:
            call()
            outcomes.append(["ok"])
        except Exception as error:
            outcomes.append([type(error).__name__, str(error)])
    print(json.dumps(outcomes))
    """
)


RUNS = textwrap.dedent(
    """
    import json
    from zelphane.extension import Component, Rectangle, Reference
    leaf = Component("leaf").add((1, 0), Rectangle((0, 0), (1, 1)))
    side = 2**13
    # One run of references to the leaf, of different sizes: 2^26 + 2^26 + 1.
    top = Component("top").add(Reference(leaf, columns=side, rows=side, spacing=(2, 2)),
                               Reference(leaf, columns=side, rows=side, spacing=(2, 2)), Reference(leaf))
    CALLS = (lambda: top.get_structures(), lambda: top.get_structures((1, 0)), top.flatten)
    """
) + OUTCOMES


def test_a_run_of_arrays_of_one_component_counts_every_instance():
    """Placements of one component in a row are counted each by its own
    array size: one past the limit is refused with the exact count."""
    count = 2 * 2**26 + 1
    assert json.loads(run_in_child(RUNS, 60, MEMORY)) == [
        refused(count, "structures", "top"), refused(count, "structures", "top"),
        refused(count, "structures and labels", "top")]


MANY = textwrap.dedent(
    """
    import json
    from zelphane.extension import Component, Rectangle, Reference
    # More components than a cache of recent ones holds, placed in two
    # sweeps, each placement an array of 2^18: on layer (0, 0) half of them.
    leaves = [Component(f"leaf{i}").add((i % 2, 0), Rectangle((0, 0), (1, 1))) for i in range(600)]
    top = Component("top")
    for sweep in range(2):
        for leaf in leaves:
            top.add(Reference(leaf, columns=2**9, rows=2**9, spacing=(2, 2)))
    CALLS = (lambda: top.get_structures(), lambda: top.get_structures((0, 0)))
    """
) + OUTCOMES


def test_many_components_placed_in_sweeps_count_every_instance():
    assert json.loads(run_in_child(MANY, 60, MEMORY)) == [
        refused(1200 * 2**18, "structures", "top"), refused(600 * 2**18, "structures", "top")]


def test_many_components_placed_in_sweeps_give_every_layer():
    leaves = [Component(f"leaf{i}").add((i, 0), Rectangle((i, 0), (i + 1, 1)), Label(f"t{i}", (i, 0)))
              for i in range(600)]
    top = Component("top")
    for sweep in range(2):
        for leaf in leaves:
            top.add(Reference(leaf, (0, sweep)))
    expected = {(i, 0) for i in range(600)}
    for found in (top.get_structures(), top.get_labels()):
        assert set(found) == expected
        assert all(len(items) == 2 for items in found.values())


# --- Brute-force expansion of moderate hierarchies


def place(point, reference, k):
    """`point` of the placed component in the parent's frame, for instance k."""
    x, y = point
    if reference.x_reflection:
        y = -y
    x, y = x * reference.scaling, y * reference.scaling
    turn = round(reference.rotation / 90) % 4
    for _ in range(turn):
        x, y = -y, x
    columns = reference.columns
    spacing = reference.spacing
    return (reference.origin[0] + (k % columns) * spacing[0] + x,
            reference.origin[1] + (k // columns) * spacing[1] + y)


def placed_item(item, reference, k):
    kind, payload = item
    if kind == "label":
        text, origin = payload
        return kind, (text, place(origin, reference, k))
    x0, y0, x1, y1 = payload
    corners = [place(p, reference, k) for p in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))]
    xs, ys = zip(*corners)
    return kind, (min(xs), min(ys), max(xs), max(ys))


def expand(component, kind, depth, skip, memo=None):
    """{layer: items} of the tree, every instance placed one at a time: own
    items first, then per reference each item of the placed tree carried to
    every instance in turn. A tree is expanded once per depth left (cell
    names are unique here)."""
    memo = {} if memo is None else memo
    key = component.name, depth
    if key in memo:
        return memo[key]
    result = {} if component.name in skip else {
        layer: own_items_of(values, kind)
        for layer, values in (component.labels if kind == "label" else component.structures).items()}
    if depth != 0:
        for reference in component.references:
            below = expand(reference.component, kind, max(depth - 1, -1), skip, memo)
            count = reference.columns * reference.rows
            for layer, items in below.items():
                target = result.setdefault(layer, [])
                target.extend(placed_item(item, reference, k) for item in items for k in range(count))
    memo[key] = result
    return result


def rounded(items):
    def one(item):
        kind, payload = item
        if kind == "label":
            text, (x, y) = payload
            return kind, text, round(float(x), 6), round(float(y), 6)
        return (kind, *(round(float(v), 6) for v in payload))
    return [one(item) for item in items]


def own_items_of(values, kind):
    if kind == "label":
        return [("label", (l.text, tuple(l.origin))) for l in values]
    return [("box", tuple(numpy.array(s.bounds()).ravel())) for s in values]


def ours(component, kind, layer=None, depth=-1, skip=()):
    query = component.get_labels if kind == "label" else component.get_structures
    found = query(layer, depth, skip)
    if layer is not None:
        return rounded(own_items_of(found, kind))
    return {key: rounded(own_items_of(values, kind)) for key, values in found.items()}


def moderate_hierarchy(seed):
    """Cells placing earlier cells by quarter turns, reflections, scalings of
    1 or 2 and small arrays; some cells hold nothing, some only labels or
    only one layer, and two place a doubling chain of empty cells."""
    rng = random.Random(seed)
    chain = Component("chain0")
    for i in range(1, 12):
        chain = Component(f"chain{i}").add(Reference(chain), Reference(chain, (3, 0)))
    cells = []
    for i in range(7):
        cell = Component(f"c{i}")
        kind = rng.choice(["empty", "empty", "labels", "one layer", "both"])
        if kind in ("one layer", "both"):
            x, y = rng.randint(-5, 5), rng.randint(-5, 5)
            cell.add((1, 0), Rectangle((x, y), (x + rng.randint(1, 4), y + rng.randint(1, 4))))
        if kind == "both":
            cell.add((2, 0), Rectangle((0, 0), (1, 2)))
        if kind != "empty":
            cell.add((2, 0), Label(f"t{i}", (rng.randint(-3, 3), rng.randint(-3, 3))))
        for child in rng.sample(cells, min(len(cells), rng.randint(1, 2))):
            columns, rows = (rng.randint(1, 2), rng.randint(1, 2)) if rng.random() < 0.4 else (1, 1)
            cell.add(Reference(child, (rng.randint(-9, 9), rng.randint(-9, 9)), rng.choice([0, 90, 180, 270]),
                               rng.choice([1, 2]), rng.random() < 0.5, columns=columns, rows=rows,
                               spacing=(rng.randint(-7, 7), rng.randint(-7, 7))))
        if i == 3:
            cell.add(Reference(chain, (1, 1), 90))
        cells.append(cell)
    return cells[-1].add(Reference(chain, (0, 2), 180, columns=2))


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("depth, skip", [(-1, ()), (0, ()), (1, ()), (3, ()), (-1, ("c2", "c4"))])
def test_gathering_matches_a_brute_force_expansion(seed, depth, skip):
    top = moderate_hierarchy(seed)
    for kind in ("box", "label"):
        expected = {layer: rounded(items) for layer, items in expand(top, kind, depth, set(skip)).items()}
        assert ours(top, kind, None, depth, skip) == expected
        for layer in ((1, 0), (2, 0), (3, 0)):
            assert ours(top, kind, layer, depth, skip) == expected.get(layer, [])


@pytest.mark.parametrize("seed", range(6))
def test_flattening_matches_a_brute_force_expansion(seed):
    top = moderate_hierarchy(seed)
    expected = [{layer: rounded(items) for layer, items in expand(top, kind, -1, set()).items()}
                for kind in ("box", "label")]
    top.flatten()
    assert top.references == []
    assert [{layer: rounded(own_items_of(values, kind)) for layer, values in found.items()}
            for kind, found in (("box", top.structures), ("label", top.labels))] == expected


EMPTY_ENTRY = textwrap.dedent(
    """
    import json
    import sys
    sys.path.insert(0, TESTS)
    from helpers import store_round_trip_changed
    from zelphane.extension import Component, Reference

    def empty_entry(document):
        document["structures"] = [[[7, 0], []]]

    leaf = store_round_trip_changed(Component("leaf"), empty_entry)
    cell = leaf
    for i in range(40):
        cell = Component(f"c{i}").add(Reference(cell), Reference(cell, (1, 0)))
    found = [cell.get_structures(), cell.get_structures(depth=39), cell.get_structures((7, 0))]
    cell.flatten()
    found += [cell.structures, cell.references]
    print(json.dumps([leaf.structures == {(7, 0): []}] + [repr(value) for value in found]))
    """
)


# A layer entry holding nothing (as a stored document may give) still shows
# in the gathered map and after flattening, however deep below cells giving
# nothing it is placed; those cells are not walked instance by instance.
def test_an_empty_layer_entry_deep_below_still_shows():
    script = f"TESTS = {str(pathlib.Path(__file__).parent)!r}\n" + EMPTY_ENTRY
    assert json.loads(run_in_child(script, 60, MEMORY)) == [True, "{(7, 0): []}", "{}", "[]", "{(7, 0): []}", "[]"]


# --- Placed copies: every instance a copy of its own, as if each level
# copied the placed items and transformed the copy


def key(structure):
    polygon = structure.to_polygon()
    return (type(structure).__name__, sorted(structure.properties.items()), polygon.vertices.tolist(),
            [hole.tolist() for hole in polygon.holes])


def copied_then_transformed(component):
    """{layer: structures} of the tree built one level at a time from the
    structures' own copy and transform: own items first, then per reference
    each placed item carried to every instance in turn."""
    result = {layer: [item.copy() for item in items] for layer, items in component.structures.items()}
    for reference in component.references:
        for layer, items in copied_then_transformed(reference.component).items():
            target = result.setdefault(layer, [])
            for item in items:
                for k in range(reference.columns * reference.rows):
                    shift = ((k % reference.columns) * reference.spacing[0],
                             (k // reference.columns) * reference.spacing[1])
                    translation = (reference.origin[0] + shift[0], reference.origin[1] + shift[1])
                    target.append(item.copy().transform(translation, reference.rotation, reference.scaling,
                                                        reference.x_reflection))
    return result


def off_grid_polygons():
    """Polygons made on a finer grid than the one they are gathered on, under
    quarter turns and arrays on whole grid steps at two levels."""
    leaf = Component("leaf").add((1, 0), Polygon([(0, 0), (0.012, 0.001), (0.007, 0.023)]),
                                 Polygon([(1, 1), (1.003, 1), (1.002, 1.004)]))
    middle = Component("middle").add(Reference(leaf, (0.01, 0.02), 90, columns=3, rows=2, spacing=(0.05, 0.1)),
                                     Reference(leaf, (0, 0), 270, x_reflection=True))
    return Component("top").add(Reference(middle, (1, 0), 180, columns=2, spacing=(5, 0)), Reference(middle))


def shared_structures():
    """One structure listed twice in a placed component and in the top."""
    shape = Polygon([(0, 0), (2, 0), (1, 3)])
    leaf = Component("leaf").add((1, 0), shape, shape)
    return Component("top").add((1, 0), shape, shape).add(Reference(leaf, (3, 0), 90, columns=2, spacing=(10, 0)),
                                                          Reference(leaf, (0, 5)))


def mixed_kinds():
    """Rectangles, circles, paths and polygons with properties, turned by
    30 degrees, magnified, reflected."""
    leaf = Component("leaf")
    leaf.add((1, 0), Rectangle((0, 0), (2, 1)), Circle(1.5, (4, 4)), Polygon([(0, 0), (3, 0), (1, 2)]))
    leaf.add((2, 0), Path((0, 0), 0.5).segment((5, 0)).segment((5, 5)))
    leaf.structures[(1, 0)][2].add_gds_property(3, "kept")
    middle = Component("middle").add((2, 0), Rectangle((0, 0), (1, 1)))
    middle.add(Reference(leaf, (1.5, 0.25), 30, 2, True, columns=2, spacing=(20, 0)))
    return Component("top").add(Reference(middle, (0, 0), 90), Reference(middle, (7, 3), 30, 1, True))


def runs_of_references():
    """Runs of references to one component, broken by another and resumed."""
    a = Component("a").add((1, 0), Rectangle((0, 0), (1, 2)), Polygon([(0, 0), (1, 0), (0, 1)]))
    b = Component("b").add((1, 0), Rectangle((0, 0), (3, 1))).add(Reference(a, (0, 4), 90))
    return Component("top").add(Reference(a, (0, 0)), Reference(a, (5, 0), 180, columns=2, spacing=(0, 4)),
                                Reference(b, (0, 9)), Reference(b, (0, 19), 270), Reference(a, (9, 9), 90))


def test_a_structure_the_top_lists_on_two_layers_is_one_copy_on_both():
    """The top's own structures are copied once however many of its layers
    list them; placed ones are copied for every list they are placed in."""
    shape = Polygon([(0, 0), (2, 0), (1, 3)])
    leaf = Component("leaf").add((1, 0), shape, (2, 0), shape)
    top = Component("top").add((1, 0), shape, (2, 0), shape, (1, 0), shape).add(Reference(leaf, (3, 0)))
    for found in (top.get_structures(), top.get_structures(depth=1), top.get_structures(skip_components=["x"])):
        assert {layer: len(items) for layer, items in found.items()} == {(1, 0): 3, (2, 0): 2}
        own, placed = found[(1, 0)][:2], [found[(1, 0)][2], found[(2, 0)][1]]
        assert own[0] is own[1] is found[(2, 0)][0] and own[0] is not shape
        assert placed[0] is not placed[1] and placed[0] == placed[1] == shape.copy().translate((3, 0))
    single = top.get_structures((1, 0))
    assert single[0] is single[1] and single[2] is not single[1]


@pytest.mark.parametrize("build", [off_grid_polygons, shared_structures, mixed_kinds, runs_of_references])
def test_gathering_and_flattening_copy_every_instance(build):
    saved = config.grid
    top = build()
    config.grid = 0.005
    try:
        expected = {layer: [key(s) for s in items] for layer, items in copied_then_transformed(top).items()}
        originals = [s for c in (top, *(r.component for r in top.references)) for v in c.structures.values()
                     for s in v]
        gathered = top.get_structures()
        assert {layer: [key(s) for s in items] for layer, items in gathered.items()} == expected
        for layer, items in expected.items():
            assert [key(s) for s in top.get_structures(layer)] == items
        assert not any(s is o for items in gathered.values() for s in items for o in originals)
        # Changing what was returned leaves the hierarchy as it was.
        for items in gathered.values():
            for s in items:
                s.translate((1, 1))
        flat = top.copy()
        flat.flatten()
        assert {layer: [key(s) for s in items] for layer, items in flat.structures.items()} == expected
        assert {layer: [key(s) for s in items] for layer, items in top.get_structures().items()} == expected
    finally:
        config.grid = saved
