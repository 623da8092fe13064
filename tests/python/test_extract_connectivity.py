"""Component.extract_connectivity and Component._extract_net_conductors:
contacts on one layer and across connected layers, device markers, terminal
and point probes, holes, black boxes, arrays, reports and option parsing."""

import random
import re
import warnings

import orthovex
import pytest

from zelphane.extension import Component, LayerSpec, Polygon, Port, PortSpec, Rectangle, Reference, Technology, Terminal
import zelphane.extension as zx
from helpers import run_limited

M1, M2, DEV, OX = (1, 0), (2, 0), (9, 0), (5, 0)


def exact(message):
    return "^" + re.escape(message) + "$"


def technology(conductive=(M1, M2), connections=((M1, M2),), device=True):
    layers = {
        "M1": LayerSpec(M1, "Metal 1", conductive=M1 in conductive),
        "M2": LayerSpec(M2, "Metal 2", conductive=M2 in conductive),
        "OX": LayerSpec(OX, "Oxide"),
        "DEV": LayerSpec(DEV, "Device", device_marker=device),
    }
    return Technology("T", "1.0", layers, [], {}, orthovex.Medium(permittivity=1.0), connected_layers=connections)


def pad(c, name, layer, x, y, size=0.5):
    """Terminal `name` on `layer`: a small square centred at (x, y)."""
    c.add_terminal(Terminal(layer, Rectangle(center=(x, y), size=(size, size))), name)


def probe(c, name, layer, x, y):
    """Zero-area terminal: tested as the point (x, y)."""
    c.add_terminal(Terminal(layer, Rectangle((x, y), (x, y))), name)


def extract(c, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nets = c.extract_connectivity(**kwargs)
    return [[m[1] if m[0] is None else m for m in net] for net in nets], [str(w.message) for w in caught]


def test_own_terminals_join_on_one_island_and_dangling_ones_are_reported():
    c = Component("c", technology())
    c.add(M1, Rectangle((0, 0), (10, 1)))
    pad(c, "b", M1, 9, 0.5)
    pad(c, "a", M1, 1, 0.5)
    pad(c, "lone", M1, 50, 50)
    c.add(M1, Rectangle((20, 0), (30, 1)))  # island without terminals: no net
    nets, caught = extract(c)
    assert nets == [["a", "b"], ["lone"]]
    assert caught == ["Terminal 'lone' from component 'c' is dangling: it forms a net with no other terminal."]
    pad(c, "z", M1, 60, 60)
    assert extract(c)[1] == [
        "These terminals are dangling, each forming a net with no other terminal: 'lone' from component 'c', "
        "'z' from component 'c'."
    ]


@pytest.mark.parametrize(
    "layer_b, rect_b, abutment, joined",
    [
        (M1, ((10, 1), (20, 2)), False, True),  # same layer, corner only
        (M1, ((10, 0), (20, 1)), False, True),  # same layer, edge only
        (M1, ((10.5, 0), (20, 1)), True, False),  # same layer, apart
        (M2, ((10, 0), (20, 1)), True, True),  # connected layers, shared edge
        (M2, ((10, 0), (20, 1)), False, False),
        (M2, ((10, 1), (20, 2)), True, True),  # connected layers, shared corner
        (M2, ((10, 1), (20, 2)), False, False),
        (M2, ((5, 0), (20, 1)), False, True),  # overlapping area
        (OX, ((5, 0), (20, 1)), True, False),  # not conductive
    ],
)
def test_contact_between_two_rectangles(layer_b, rect_b, abutment, joined):
    c = Component("c", technology())
    c.add(M1, Rectangle((0, 0), (10, 1)))
    c.add(layer_b, Rectangle(*rect_b))
    pad(c, "a", M1, 1, 0.5)
    pad(c, "b", M1 if layer_b == OX else layer_b, rect_b[1][0] - 1, (rect_b[0][1] + rect_b[1][1]) / 2)
    nets, _ = extract(c, connect_by_abutment=abutment)
    assert (nets == [["a", "b"]]) == joined, nets


def test_non_box_shapes_use_the_exact_test():
    c = Component("c", technology())
    # Two triangles whose bounds overlap but which only meet at (5, 5),
    # and a third one whose bounds overlap the first but which stays apart.
    c.add(M1, Polygon([(0, 0), (5, 5), (0, 5)]), Polygon([(5, 5), (10, 10), (10, 5)]))
    c.add(M1, Polygon([(1, 0), (6, 0), (6, 4.9)]))
    pad(c, "a", M1, 1, 4, 0.2)
    pad(c, "b", M1, 9, 6, 0.2)
    pad(c, "c", M1, 5.5, 0.5, 0.2)
    assert extract(c)[0] == [["a", "b"], ["c"]]
    # Across layers without abutment only a shared area connects.
    c2 = Component("c2", technology())
    c2.add(M1, Polygon([(0, 0), (5, 5), (0, 5)]))
    c2.add(M2, Polygon([(0, 0), (5, 0), (5, 5)]))
    pad(c2, "a", M1, 1, 4, 0.2)
    pad(c2, "b", M2, 4, 1, 0.2)
    assert extract(c2, connect_by_abutment=False)[0] == [["a"], ["b"]]
    assert extract(c2)[0] == [["a", "b"]]


@pytest.mark.parametrize(
    "options, joined",
    [
        ({}, True),
        ({"excluded_layer_connections": [(M2, M1)]}, False),
        ({"connected_layers": []}, False),
        ({"connected_layers": [("M1", "M2")]}, True),
        ({"conductive_layers": [M1, M2], "connected_layers": [(M1, OX)]}, False),
    ],
)
def test_layer_pair_selection(options, joined):
    c = Component("c", technology(conductive=(M1, M2)))
    c.add(M1, Rectangle((0, 0), (10, 1)))
    c.add(M2, Rectangle((5, 0), (20, 1)))
    pad(c, "a", M1, 1, 0.5)
    pad(c, "b", M2, 19, 0.5)
    assert (extract(c, **options)[0] == [["a", "b"]]) == joined


def test_device_markers_cut_the_conductor_except_under_terminals():
    def strip(**kwargs):
        c = Component("c", technology(conductive=(M1, M2)))
        c.add(M1, Rectangle((0, 0), (20, 2)))
        c.add(M2, Rectangle((0, 0), (20, 2)))
        c.add(DEV, Rectangle((9, -1), (11, 3)))
        pad(c, "a", M1, 1, 1)
        pad(c, "b", M1, 19, 1)
        pad(c, "c", M2, 2, 1)
        pad(c, "d", M2, 18, 1)
        return c

    assert extract(strip(), connected_layers=[])[0] == [["a"], ["b"], ["c"], ["d"]]
    # The nets' conductors are the fragments left beside the marker.
    fragments = [[(layer, tuple(round(v, 6) for corner in p.bounds() for v in corner)) for layer, p in net]
                 for net in strip()._extract_net_conductors(connected_layers=[])]
    assert fragments == [[(M1, (0, 0, 9, 2))], [(M1, (11, 0, 20, 2))], [(M2, (0, 0, 9, 2))], [(M2, (11, 0, 20, 2))]]
    c = strip()
    # A terminal spanning the strip keeps its conductor under the marker;
    # on its own layer only.
    c.add_terminal(Terminal(M1, Rectangle((8.5, 0), (11.5, 2))), "keep")
    assert extract(c, connected_layers=[])[0] == [["a", "b", "keep"], ["c"], ["d"]]
    c = strip()
    probe(c, "point", M1, 10, 1)  # a point keeps nothing, and lies over none
    assert extract(c, connected_layers=[])[0] == [["a"], ["b"], ["c"], ["d"], ["point"]]
    # Without the marker layer everything joins.
    assert extract(strip(), device_layers=[])[0] == [["a", "b", "c", "d"]]


@pytest.mark.parametrize(
    "options, layer",
    [({"device_layers": [M1]}, "(1, 0)"), ({"conductive_layers": [M1, DEV]}, "(9, 0)")],
)
def test_device_layer_that_conducts_fails_unless_excluded(options, layer):
    c = Component("c", technology())
    c.add(M1, Rectangle((0, 0), (2, 1)))
    pad(c, "a", M1, 1, 0.5)
    message = (f"Layer {layer} is both conductive and a device layer. A device marker removes the conductor "
               "beneath it, so it cannot be a conductor itself.")
    for method in (c.extract_connectivity, c._extract_net_conductors):
        with pytest.raises(RuntimeError, match=exact(message)):
            method(**options)
    if "conductive_layers" in options:
        assert extract(c, **options, excluded_layers=[DEV])[0] == [["a"]]


def test_point_probes_and_holes():
    c = Component("c", technology())
    ring = Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], holes=[[(3, 3), (7, 3), (7, 7), (3, 7)]])
    c.add(M1, ring)
    pad(c, "anchor", M1, 1, 1)
    probe(c, "edge", M1, 10, 5)  # outer edge touches
    probe(c, "hole_edge", M1, 3, 5)  # hole boundary does not
    probe(c, "hole", M1, 5, 5)
    nets, caught = extract(c)
    assert nets == [["anchor", "edge"], ["hole"], ["hole_edge"]]
    assert len(caught) == 1 and caught[0].startswith("These terminals are dangling")


def test_terminal_touching_two_islands_is_dropped_with_a_warning():
    c = Component("c", technology())
    c.add(M1, Rectangle((0, 0), (5, 1)), Rectangle((6, 0), (10, 1)))
    c.add_terminal(Terminal(M1, Rectangle((4, 0), (7, 1))), "bridge")
    pad(c, "a", M1, 1, 0.5)
    pad(c, "b", M1, 9, 0.5)
    nets, caught = extract(c)
    assert nets == [["a"], ["b"]]
    assert caught[0] == "Terminal probe 'bridge' touches multiple disconnected conductor islands and will be ignored."


def strip_spec():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, M1)})


def test_port_terminals():
    c = Component("c", technology())
    c.add(M1, Rectangle((0, -1), (10, 1)))
    c.add_port(Port((0, 0), 0, strip_spec()), "P0")  # alone on its island
    c.add_port(Port((50, 0), 0, strip_spec()), "P1")  # over no conductor: no net
    nets, caught = extract(c)
    assert nets == [[("P0", "core")]] and caught == []
    pad(c, "t", M1, 5, 0)
    # Members sort by terminal name: the profile 'core' before 't'.
    assert extract(c)[0] == [[("P0", "core"), "t"]]
    assert c.extract_connectivity()[0][0] == (None, ("P0", "core"), 0)


def test_hierarchy_arrays_and_members():
    tech = technology()
    leaf = Component("leaf", tech)
    leaf.add(M1, Rectangle((0, 0), (1, 1)))
    pad(leaf, "deep", M1, 0.5, 0.5, 0.2)  # two levels down: geometry only
    cell = Component("cell", tech)
    cell.add(M1, Rectangle((0, 0), (10, 1)))
    pad(cell, "t", M1, 0.5, 0.5, 0.2)
    cell.add_reference(Reference(leaf, (9, 1)))
    top = Component("top", tech)
    # Three columns whose strips abut end to end, and a turned copy apart.
    array = top.add_reference(Reference(cell, (0, 0), columns=3, rows=1, spacing=(10, 0)))
    apart = top.add_reference(Reference(cell, (0, 20), rotation=90))
    top.add(M1, Rectangle((-1, 0), (0, 1)))
    pad(top, "root", M1, -0.5, 0.5, 0.2)
    with pytest.warns(RuntimeWarning, match=exact(
            "Terminal 't' from reference to 'cell' is dangling: it forms a net with no other terminal.")):
        nets = top.extract_connectivity()
    flat = [[(m[0], m[1], m[2]) for m in net] for net in nets]
    assert flat == [[(None, "root", 0), (array, "t", 0), (array, "t", 1), (array, "t", 2)], [(apart, "t", 0)]]
    assert flat[0][1][0] is top.references[0]
    # Placed twice side by side is no cycle; placing itself is.
    loop = Component("loop", tech)
    loop.add(M1, Rectangle((0, 0), (1, 1)))
    other = Component("other", tech)
    loop.add_reference(Reference(other)).component = loop
    with pytest.raises(RuntimeError, match=exact(
        "Cyclic component hierarchy encountered during connectivity extraction.")):
        loop.extract_connectivity()


def test_deep_hierarchies_compose_every_level():
    # Every level adds a unit square half a unit further along: one strip
    # from the top's square to the deepest one.
    tech = technology()
    depth = 3000
    cell = Component("leaf", tech)
    cell.add(M2, Rectangle((0, 0), (1, 1)))
    for level in range(depth):
        parent = Component(f"c{level}", tech)
        parent.add(M2, Rectangle((0, 0), (1, 1)))
        parent.add_reference(Reference(cell, (0.5, 0)))
        cell = parent
    pad(cell, "near", M2, 0.25, 0.5, 0.2)
    pad(cell, "far", M2, depth / 2 + 0.75, 0.5, 0.2)
    pad(cell, "beyond", M2, depth / 2 + 1.75, 0.5, 0.2)
    assert extract(cell)[0] == [["beyond"], ["far", "near"]]


def test_huge_arrays_are_refused():
    tech = technology()
    leaf = Component("leaf", tech)
    leaf.add(M1, Rectangle((0, 0), (1, 1)))
    top = Component("top", tech)
    top.add_reference(Reference(leaf, columns=2**31 - 1, rows=2**31 - 1, spacing=(2, 2)))
    with pytest.raises(RuntimeError, match="placed instances"):
        top.extract_connectivity()


PILED_ARRAY = """
import warnings
import orthovex

M1, M2 = (1, 0), (2, 0)
layers = {{"M1": zx.LayerSpec(M1, "M1", conductive=True), "M2": zx.LayerSpec(M2, "M2", conductive=True)}}
tech = zx.Technology("T", "1", layers, [], {{}}, orthovex.Medium(permittivity=1.0), connected_layers=[(M1, M2)])
leaf = zx.Component("leaf", tech)
leaf.add(M1, zx.Rectangle((0, 0), (400, 1)))
if {across_layers}:
    leaf.add(M2, zx.Rectangle((5, 0), (405, 1)))
leaf.add_terminal(zx.Terminal(M1, zx.Rectangle((1, 0.25), (1.5, 0.75))), "t")
top = zx.Component("top", tech)
top.add_reference(zx.Reference(leaf, columns={count}, spacing=({step}, 0)))
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    nets = top.extract_connectivity(connect_by_abutment=not {across_layers})
print(len(nets), len(nets[0]), sorted({{m[2] for m in nets[0]}}) == list(range({count})))
"""


@pytest.mark.parametrize(
    "step, across_layers",
    [
        (0, False),  # every instance at one place
        (0.001, False),  # each one grid step further: still all overlap, none alike
        (0, True),  # joined through an overlap with another layer
    ],
)
def test_piled_conductors_join_in_near_linear_time(step, across_layers):
    """200,000 instances of a long strip with a terminal, all overlapping,
    form one net. Comparing them pair by pair takes several minutes; the
    child has two."""
    count = 200_000
    outcome = run_limited(PILED_ARRAY.format(count=count, step=step, across_layers=across_layers), timeout=120)
    assert outcome.split() == ["1", str(count), "True"]


def test_black_boxes():
    tech = technology()
    inner = Component("inner", tech)
    inner.add(M1, Rectangle((0, 0), (10, 1)))
    box = Component("box", tech)
    box.add(M1, Rectangle((0, 0), (10, 1)))  # ignored in a black box
    pad(box, "l", M1, 0.5, 0.5, 1)
    pad(box, "r", M1, 9.5, 0.5, 1)
    box.add_reference(Reference(inner))
    top = Component("top", tech)
    ref = top.add_reference(Reference(box))
    pad(top, "x", M1, 0, 0.5, 0.2)  # touches terminal l's structure
    full = [[(m[1], m[2]) if m[0] is ref else m[1] for m in net] for net in top.extract_connectivity()]
    assert full == [["x", ("l", 0), ("r", 0)]]
    for boxes in ([box], ["box"]):
        with pytest.warns(RuntimeWarning, match="'r' from reference to 'box' is dangling"):
            nets = top.extract_connectivity(black_boxes=boxes)
        assert [[m[1] for m in net] for net in nets] == [["x", "l"], ["r"]]
    # A root listed as a black box keeps its own terminals and probes only.
    box_nets, _ = extract(box, black_boxes=[box])
    assert box_nets == [["l"], ["r"]]
    with pytest.raises(ValueError, match=exact("Argument 'black_boxes' names no component 'top'.")):
        top.extract_connectivity(black_boxes=["top"])


class PortMapModel(zx.Model):
    def __init__(self, port_map=None):
        super().__init__(port_map=port_map)


@pytest.mark.parametrize("port_map, conductive, black", [
    ({"P0": ("l", 50)}, False, True),
    ({"P0": ("l", 50)}, True, False),
    (None, False, False),
])
def test_model_describing_terminals_makes_a_black_box(port_map, conductive, black):
    tech = technology()
    box = Component("box", tech)
    box.add(M1, Rectangle((0, 0), (10, 1)))
    pad(box, "l", M1, 0.5, 0.5, 1)
    pad(box, "r", M1, 9.5, 0.5, 1)
    box.add_model(PortMapModel(port_map), set_active="electrical")
    top = Component("top", tech)
    top.add_reference(Reference(box))
    pad(top, "x", M1, 0, 0.5, 0.2)
    options = {"conductive_components": [box]} if conductive else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        nets = top.extract_connectivity(**options)
    assert [[m[1] for m in net] for net in nets] == ([["x", "l"], ["r"]] if black else [["x", "l", "r"]])
    # The root is never a black box through its model.
    assert extract(box)[0] == ([["l", "r"]])


def test_net_conductors_follow_the_nets():
    c = Component("c", technology())
    c.add(M1, Rectangle((0, 0), (10, 1)), Rectangle((10, 0), (20, 1)))
    c.add(M2, Rectangle((30, 0), (40, 1)))
    pad(c, "a", M1, 1, 0.5)
    pad(c, "b", M2, 35, 0.5)
    pad(c, "z", M1, 100, 100)
    with pytest.warns(RuntimeWarning):
        nets = c.extract_connectivity()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # conductors never warn
        pieces = c._extract_net_conductors()
    assert len(pieces) == len(nets) == 3
    assert [sorted(tuple(round(v, 6) for corner in p.bounds() for v in corner) for _, p in net) for net in pieces] == [
        [(0, 0, 10, 1), (10, 0, 20, 1)],
        [(30, 0, 40, 1)],
        [],
    ]
    assert {layer for layer, _ in pieces[1]} == {M2}


def test_reports_of_layer_declarations_and_non_conductive_terminals():
    c = Component("c", technology(conductive=(M1,), connections=((M1, M2), (M1, (3, 0)))))
    child = Component("child", c.technology)
    child.add(M1, Rectangle((0, 0), (1, 1)))
    pad(child, "ox", OX, 0.5, 0.5)
    c.add_reference(Reference(child))
    pad(c, "own_ox", OX, 0, 0)
    _, caught = extract(c)
    assert caught[:2] == [
        "Connected layer pairs use undeclared conductive layers (2, 0), (3, 0), which extraction treats as "
        "conductive. Declare them in 'LayerSpec.conductive'.",
        "These terminals are not reported because their layers are not conductive in this extraction: 'own_ox' "
        "from component 'c' on layer (5, 0), 'ox' from reference to 'child' on layer (5, 0).",
    ]
    bare = Component("bare", technology(conductive=(), connections=()))
    pad(bare, "t", M1, 0, 0)
    nets, caught = extract(bare)
    assert nets == [] and caught == [
        "Electrical connectivity extraction found no conductive layers. Declare them in 'LayerSpec.conductive' or "
        "pass 'conductive_layers' explicitly."
    ]
    assert extract(bare, conductive_layers=[]) == ([], [])
    solo = Component("solo", technology())
    pad(solo, "t", OX, 0, 0)
    assert extract(solo)[1] == [
        "Terminal 't' from component 'solo' is on layer (5, 0), which is not conductive in this extraction, so it is "
        "not reported."
    ]


def test_warnings_filtered_into_errors_fail_the_call():
    c = Component("c", technology())
    pad(c, "lone", M1, 0, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="dangling"):
            c.extract_connectivity()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"excluded_layers": None}, TypeError, "Argument 'excluded_layers' must be an iterable of layers."),
        ({"connected_layers": 5}, TypeError, "Argument 'connected_layers' must be an iterable of layer pairs."),
        ({"connected_layers": [(M1,)]}, TypeError, "All items in 'connected_layers' must contain exactly 2 layers."),
        ({"excluded_layer_connections": [(M1, M1)]}, ValueError,
         "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."),
        ({"black_boxes": 3}, TypeError, "Argument 'black_boxes' must be an iterable of Component instances or names."),
        ({"conductive_components": [3]}, TypeError,
         "All items in 'conductive_components' must be Component instances or names."),
        ({"device_layers": ["NOPE"]}, ValueError, None),
    ],
)
@pytest.mark.parametrize("method", ["extract_connectivity", "_extract_net_conductors"])
def test_bad_options(method, kwargs, error, message):
    c = Component("c", technology())
    with pytest.raises(error, match=exact(message) if message else None):
        getattr(c, method)(**kwargs)


def test_options_are_keyword_only():
    c = Component("c", technology())
    with pytest.raises(TypeError):
        c.extract_connectivity([M1])


# ---------------------------------------------------------------------------
# Agreement with KLayout's net extraction on random layouts


klayout = pytest.importorskip("klayout.db")


def klayout_partition(rects, probes):
    layout = klayout.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    index = {M1: layout.layer(*M1), M2: layout.layer(*M2)}
    for layer, (x0, y0, x1, y1) in rects:
        top.shapes(index[layer]).insert(klayout.Box(x0 * 1000, y0 * 1000, x1 * 1000, y1 * 1000))
    l2n = klayout.LayoutToNetlist(klayout.RecursiveShapeIterator(layout, top, []))
    regions = {layer: l2n.make_layer(index[layer], f"l{layer[0]}") for layer in (M1, M2)}
    l2n.connect(regions[M1])
    l2n.connect(regions[M2])
    l2n.connect(regions[M1], regions[M2])
    l2n.extract_netlist()
    groups = {}
    for name, (layer, x, y) in probes.items():
        # KLayout's probe also finds shapes of connected layers; a terminal
        # here touches its own layer only.
        covered = any(lr == layer and x0 < x < x1 and y0 < y < y1 for lr, (x0, y0, x1, y1) in rects)
        net = l2n.probe_net(regions[layer], klayout.DPoint(x, y)) if covered else None
        groups.setdefault(net.cluster_id if net is not None else ("none", name), set()).add(name)
    return sorted(sorted(g) for g in groups.values())


@pytest.mark.parametrize("seed", range(12))
def test_partition_agrees_with_klayout(seed):
    rng = random.Random(seed)
    rects = []
    for _ in range(rng.randint(5, 40)):
        x0, y0 = rng.randint(0, 20), rng.randint(0, 20)
        rects.append((rng.choice((M1, M2)), (x0, y0, x0 + rng.randint(1, 6), y0 + rng.randint(1, 6))))
    # Probe points at half units never lie on an edge.
    probes = {f"p{i}": (rng.choice((M1, M2)), rng.randint(0, 25) + 0.5, rng.randint(0, 25) + 0.5) for i in range(30)}
    c = Component("c", technology(conductive=(M1, M2)))
    for layer, (x0, y0, x1, y1) in rects:
        c.add(layer, Rectangle((x0, y0), (x1, y1)))
    for name, (layer, x, y) in probes.items():
        probe(c, name, layer, x, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = sorted(sorted(m[1] for m in net) for net in c.extract_connectivity())
    assert ours == klayout_partition(rects, probes)


@pytest.mark.parametrize("seed", range(6))
def test_placed_hierarchy_matches_its_flattened_copy(seed):
    """Arrays, quarter turns, reflections and a second level: the nets of
    the instances equal those of the same geometry laid out flat."""
    rng = random.Random(seed)
    tech = technology()

    def random_cell(name, count):
        cell = Component(name, tech)
        for _ in range(count):
            x0, y0 = rng.randint(0, 8), rng.randint(0, 8)
            cell.add(rng.choice((M1, M2)), Rectangle((x0, y0), (x0 + rng.randint(1, 4), y0 + rng.randint(1, 4))))
        return cell

    leaf = random_cell("leaf", 3)
    cell = random_cell("cell", 4)
    cell.add_reference(Reference(leaf, (rng.randint(0, 6), rng.randint(0, 6)), 90 * rng.randint(0, 3),
                                 x_reflection=rng.random() < 0.5))
    for k in range(3):
        probe(cell, f"t{k}", rng.choice((M1, M2)), rng.randint(0, 10) + 0.5, rng.randint(0, 10) + 0.5)
    top = Component("top", tech)
    for _ in range(3):
        top.add_reference(Reference(
            cell, (rng.randint(-10, 10), rng.randint(-10, 10)), 90 * rng.randint(0, 3),
            x_reflection=rng.random() < 0.5, columns=rng.randint(1, 3), rows=rng.randint(1, 2),
            spacing=(rng.randint(4, 9), rng.randint(4, 9))))

    flat = Component("flat", tech)
    for layer, structures in top.get_structures().items():
        flat.add(layer, *structures)
    for r, reference in enumerate(top.references):
        for name, instances in reference.get_terminals().items():
            for i, terminal in enumerate(instances):
                flat.add_terminal(terminal, f"{r}/{name}/{i}")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        refs = top.references
        placed = sorted(sorted(f"{next(i for i, r in enumerate(refs) if r is m[0])}/{m[1]}/{m[2]}" for m in net)
                        for net in top.extract_connectivity())
        expected = sorted(sorted(m[1] for m in net) for net in flat.extract_connectivity())
    assert placed == expected
