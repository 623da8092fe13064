"""_electrical_route: metal nets routed clear of obstacles and of each other,
checked on exact geometry with shapely, with our connectivity extraction
and with KLayout's netlist extractor."""
import math
import os
import re
import warnings

import orthovex
import pytest

import zelphane.extension as zx
from helpers import interrupt_child, run_in_child

shapely = pytest.importorskip("shapely")
from shapely.geometry import LineString, Point as SPoint, box as sbox  # noqa: E402
from shapely.ops import unary_union  # noqa: E402

M1, M2, VIA = (1, 0), (2, 0), (3, 0)
RULES = [(M1, 1, 1), (M2, 1, 1)]
VIAS = [([0, 1], [0, 1], 0.4, 0.4)]


def exact(message):
    return "^" + re.escape(message) + "$"


def net(a, b, la=0, lb=0, own=(), source=None, target=None, cost=0):
    return (a, la, b, lb, list(own), source, target, cost)


def pad(x, y, layer=0, size=1):
    return (layer, zx.Rectangle(center=(x, y), size=(size, size)))


def route(nets, obstacles=None, rules=RULES, vias=VIAS, bounds=None, depth=6, iterations=10, bundle=0, allow_45=0,
          allow_partial=0, join=0):
    if obstacles is None:
        obstacles = [[] for _ in rules]
    if bounds is None:
        xs = [p[0] for n in nets for p in (n[0], n[2])]
        ys = [p[1] for n in nets for p in (n[0], n[2])]
        bounds = ((min(xs) - 10, min(ys) - 10), (max(xs) + 10, max(ys) + 10))
    return zx._electrical_route(rules, obstacles, vias, nets, bounds, depth, iterations, bundle, allow_45,
                                allow_partial, join)


def length(entry):
    return sum(math.dist(a, b) for _, points in entry[1] for a, b in zip(points, points[1:]))


def fan_out(n, with_pads=True):
    return [net((0, 4 * i), (60, 6 * i), own=[pad(0, 4 * i)] if with_pads else []) for i in range(n)]


def metal(entry, rules=RULES, vias=VIAS):
    """Per layer index, the shapely metal of one result: flat-capped,
    bevel-joined paths and the via footprints on their metal layers."""
    shapes = {}
    for layer, points in entry[1]:
        if len(points) > 1:
            line = LineString(points).buffer(rules[layer][1] / 2, cap_style="flat", join_style="bevel")
            shapes.setdefault(layer, []).append(line)
    for (x, y), v in entry[2]:
        _, metal_layers, fx, fy = vias[v]
        for layer in metal_layers:
            shapes.setdefault(layer, []).append(sbox(x - fx, y - fy, x + fx, y + fy))
    return {layer: unary_union(parts) for layer, parts in shapes.items()}


def assert_well_formed(results, nets):
    assert len(results) == len(nets)
    for entry, n in zip(results, nets):
        assert entry is not None
        group, paths, vias = entry
        source, source_layer, target, target_layer = n[0], n[1], n[2], n[3]
        assert paths[0][0] == source_layer and paths[0][1][0] == pytest.approx(source)
        assert paths[-1][0] == target_layer and paths[-1][1][-1] == pytest.approx(target)
        # Every change of layer happens through a via at the joint.
        assert len(vias) == len(paths) - 1
        for (layer_a, a), (layer_b, b), (at, _) in zip(paths, paths[1:], vias):
            assert layer_a != layer_b
            assert a[-1] == pytest.approx(at) and b[0] == pytest.approx(at)
        for _, points in paths:
            for p, q in zip(points, points[1:]):
                dx, dy = abs(q[0] - p[0]), abs(q[1] - p[1])
                assert dx == 0 or dy == 0 or dx == pytest.approx(dy)


def assert_separated(results, nets, obstacles=None, rules=RULES, vias=VIAS):
    shapes = [metal(entry, rules, vias) if entry else {} for entry in results]
    own = [{} for _ in nets]
    for i, n in enumerate(nets):
        for layer, structure in n[4]:
            own[i].setdefault(layer, []).append(shapely.geometry.Polygon(structure.to_polygon().vertices))
    for i in range(len(nets)):
        for j in range(i + 1, len(nets)):
            if results[i] and results[j] and results[i][0] == results[j][0]:
                continue
            for layer, (_, _, spacing) in enumerate(rules):
                a = unary_union([shapes[i].get(layer, shapely.geometry.Polygon())] + own[i].get(layer, []))
                b = unary_union([shapes[j].get(layer, shapely.geometry.Polygon())] + own[j].get(layer, []))
                if a.is_empty or b.is_empty:
                    continue
                assert a.distance(b) >= spacing - 1e-5, (i, j, layer, a.distance(b))
    for layer, entries in enumerate(obstacles or []):
        for obstacle in entries:
            shape = shapely.geometry.Polygon(obstacle.to_polygon().vertices)
            for i, s in enumerate(shapes):
                if layer in s:
                    assert s[layer].distance(shape) >= rules[layer][2] - 1e-5, (i, layer)


def technology():
    layers = {
        "M1": zx.LayerSpec(M1, "Metal 1", conductive=True),
        "M2": zx.LayerSpec(M2, "Metal 2", conductive=True),
        "VIA": zx.LayerSpec(VIA, "Via", conductive=True),
    }
    return zx.Technology("T", "1.0", layers, [], {}, orthovex.Medium(permittivity=1.0),
                         connected_layers=((M1, VIA), (VIA, M2)))


def drawing(results, nets, rules=RULES, vias=VIAS):
    """Polygons per layer of the routed metal, the pads and the via cuts."""
    layer_of = [rule[0] for rule in rules]
    shapes = []
    for entry in results:
        if not entry:
            continue
        for layer, geometry in metal(entry, rules, vias).items():
            parts = getattr(geometry, "geoms", [geometry])
            shapes.extend((layer_of[layer], list(part.exterior.coords)[:-1]) for part in parts)
        for (x, y), v in entry[2]:
            _, _, fx, fy = vias[v]
            shapes.append((VIA, [(x - fx, y - fy), (x + fx, y - fy), (x + fx, y + fy), (x - fx, y + fy)]))
    for n in nets:
        for layer, structure in n[4]:
            shapes.append((layer_of[layer], [tuple(p) for p in structure.to_polygon().vertices]))
    return shapes


def extracted_pairs(results, nets):
    c = zx.Component("routed", technology())
    for layer, points in drawing(results, nets):
        c.add(layer, zx.Polygon(points))
    for i, n in enumerate(nets):
        for end, (point, layer_index) in (("s", (n[0], n[1])), ("t", (n[2], n[3]))):
            c.add_terminal(zx.Terminal(RULES[layer_index][0], zx.Rectangle(center=point, size=(0.2, 0.2))),
                           f"{end}{i}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = c.extract_connectivity()
    return sorted(sorted(m[1] for m in group) for group in found)


def klayout_clusters(results, nets):
    kdb = pytest.importorskip("klayout.db")
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    index = {layer: layout.layer(*layer) for layer in (M1, M2, VIA)}
    for layer, points in drawing(results, nets):
        top.shapes(index[layer]).insert(kdb.DPolygon([kdb.DPoint(x, y) for x, y in points]))
    l2n = kdb.LayoutToNetlist(kdb.RecursiveShapeIterator(layout, top, []))
    regions = {layer: l2n.make_layer(index[layer], f"l{layer[0]}") for layer in (M1, M2, VIA)}
    for region in regions.values():
        l2n.connect(region)
    l2n.connect(regions[M1], regions[VIA])
    l2n.connect(regions[VIA], regions[M2])
    l2n.extract_netlist()
    clusters = []
    for n in nets:
        ends = []
        for point, layer_index in ((n[0], n[1]), (n[2], n[3])):
            probe = l2n.probe_net(regions[RULES[layer_index][0]], kdb.DPoint(*point))
            assert probe is not None
            ends.append(probe.cluster_id)
        clusters.append(ends)
    return clusters


# --- Known optima


def test_straight_net_is_one_segment():
    (entry,) = route([net((0, 0), (50, 0))])
    assert entry == (0, [(0, [(0.0, 0.0), (50.0, 0.0)])], [])


def test_l_shaped_net_has_three_points_at_manhattan_length():
    (entry,) = route([net((0, 0), (30, 40))])
    assert len(entry[1]) == 1 and len(entry[1][0][1]) == 3
    assert length(entry) == pytest.approx(70)


def test_route_around_a_box():
    block = zx.Rectangle((20, -20), (40, 20))
    (entry,) = route([net((0, 0), (60, 0))], obstacles=[[block], []], rules=[(M1, 1, 1), (M2, 1, 1)], vias=[])
    # Past the box by the spacing and half the width, on the first clear line
    # of the 2 um pitch grid: 22 up, 60 across, 22 down.
    assert length(entry) == pytest.approx(104)
    assert_separated([entry], [net((0, 0), (60, 0))], obstacles=[[block], []])


def test_diagonal_route_length():
    (entry,) = route([net((0, 0), (100, 50))], allow_45=1)
    assert length(entry) == pytest.approx(50 + 50 * math.sqrt(2))


def test_layer_change_through_vias():
    wall = zx.Rectangle((20, -40), (40, 40))
    nets = [net((0, 0), (60, 0))]
    results = route(nets, obstacles=[[wall], []])
    assert_well_formed(results, nets)
    (group, paths, vias), = results
    assert [layer for layer, _ in paths] == [0, 1, 0]
    assert len(vias) == 2
    assert_separated(results, nets, obstacles=[[wall], []])


# --- Several nets: separation and both extractions


@pytest.mark.parametrize("n", [8, 16])
def test_fan_out_is_separated_and_connected(n):
    nets = fan_out(n)
    results = route(nets, depth=7, iterations=20)
    assert_well_formed(results, nets)
    assert_separated(results, nets)
    assert extracted_pairs(results, nets) == sorted([f"s{i}", f"t{i}"] for i in range(n))
    clusters = klayout_clusters(results, nets)
    assert all(a == b for a, b in clusters)
    assert len({a for a, _ in clusters}) == n


def test_nested_fan_out_through_a_block():
    # Sources on the left around a block, targets on the right: every net
    # passes the block on one side.
    block = zx.Rectangle((20, 10), (30, 30))
    nets = [net((0, 12 + 2 * i), (60, 2 + 4 * i)) for i in range(8)]
    results = route(nets, obstacles=[[block], [block]], depth=7, iterations=30)
    assert_well_formed(results, nets)
    assert_separated(results, nets, obstacles=[[block], [block]])
    assert extracted_pairs(results, nets) == sorted([f"s{i}", f"t{i}"] for i in range(8))
    clusters = klayout_clusters(results, nets)
    assert all(a == b for a, b in clusters) and len({a for a, _ in clusters}) == 8


def test_two_layer_endpoints():
    nets = [net((0, 0), (40, 10), 0, 1), net((0, 10), (40, 0), 1, 0)]
    results = route(nets, depth=6)
    assert_well_formed(results, nets)
    assert_separated(results, nets)
    assert extracted_pairs(results, nets) == [["s0", "t0"], ["s1", "t1"]]


def test_groups_follow_own_metal():
    shared = zx.Rectangle((-1, -1), (1, 9))
    nets = [net((0, 0), (40, 0), own=[(0, shared)]), net((0, 8), (40, 20), own=[(0, shared)]),
            net((0, 30), (40, 30))]
    results = route(nets)
    assert [r[0] for r in results] == [0, 0, 2]


# --- Results that are not routes


def test_unroutable_net_with_and_without_partial():
    # The target sits inside a closed ring of obstacle.
    ring = [zx.Rectangle((30, -10), (50, -8)), zx.Rectangle((30, 8), (50, 10)), zx.Rectangle((30, -10), (32, 10)),
            zx.Rectangle((48, -10), (50, 10))]
    nets = [net((0, 20), (60, 20)), net((0, 0), (40, 0))]
    with pytest.raises(RuntimeError, match=r"^Net 1: "):
        route(nets, obstacles=[ring, ring])
    with pytest.warns(RuntimeWarning, match=r"^Net 1: "):
        results = route(nets, obstacles=[ring, ring], allow_partial=1)
    assert results[1] is None and results[0] is not None


def test_empty_nets_and_single_net_messages():
    assert route([], bounds=((0, 0), (10, 10))) == []
    block = zx.Rectangle((-10, -5), (5, 5))
    with pytest.raises(RuntimeError, match=exact(
            "Routing endpoint (0, 0) cannot be reached: no track leaves it clear of the obstacle at (-10, -5) to (5, 5).")):
        route([net((0, 0), (30, 0))], obstacles=[[block], [block]])
    with pytest.raises(RuntimeError, match=exact("Electrical routing needs at least one iteration.")):
        route([net((0, 0), (30, 0))], iterations=0)


# --- Arguments


def good_args():
    return [RULES, [[], []], VIAS, [net((0, 0), (10, 0))], ((-5, -5), (15, 5)), 4, 3, 0, 0, 0, 0]


@pytest.mark.parametrize(
    "position, value, kind, message",
    [
        (0, "M1", TypeError, "'rules' must be a sequence."),
        (0, [], RuntimeError, "Electrical routing requires at least one routing layer."),
        (0, [((i, 0), 1, 1) for i in range(33)], RuntimeError, "Electrical routing supports at most 32 routing layers."),
        (0, [(M1, float("nan"), 1)], ValueError, "Argument 'rules' must be finite and within the coordinate range."),
        (0, [("M1", 1, 1)], ValueError, "Layer name not found in technology."),
        (1, "ab", TypeError, "'obstacles' must be a sequence."),
        (1, [[]], ValueError, "'obstacles' must hold one entry per routing rule."),
        (1, [["x"], []], TypeError, "Obstacles must be 2D structures, components, references, or sequences of those."),
        (1, [[5], []], TypeError, "Obstacles must be 2D structures, components, references, or sequences of those."),
        (2, 7, TypeError, "'vias' must be a sequence."),
        (2, [(5, [0], 1, 1)], TypeError, "Via layers must be a sequence."),
        (2, [([0, 2], [0, 1], 1, 1)], ValueError, "Via layer index is out of range."),
        (2, [([0, 1], [0], 1, 1)], RuntimeError, "A via's metal layers must include the layers it joins."),
        (2, [([0, 1], [0, 1], -1, 1)], RuntimeError, "Via footprint may not be negative."),
        (2, [([0, 1], [0, 1], float("inf"), 1)], ValueError,
         "Argument 'vias' must be finite and within the coordinate range."),
        (3, None, TypeError, "'nets' must be a sequence."),
        (3, [net((0, 0), (1e300, 0))], ValueError, "Argument 'nets' must be finite and within the coordinate range."),
        (3, [net((0, 0), (10, 0), cost=float("nan"))], ValueError,
         "Argument 'nets' must be finite and within the coordinate range."),
        (3, [(( 0, 0), 0, (10, 0), 0, 5, None, None, 0)], TypeError,
         "A net's own metal must be a sequence of (layer, structure) pairs."),
        (3, [net((0, 0), (10, 0), own=[(2, zx.Rectangle((0, 0), (1, 1)))])], ValueError,
         "A net's own metal names a layer out of range."),
        (3, [net((0, 0), (10, 0), own=[(0, "pad")])], TypeError, "A net's own metal must be given as structures."),
        (3, [net((0, 0), (10, 0), source=5)], TypeError,
         "Joinable conductor must be a sequence of (layer, polygon) pairs."),
        (3, [net((0, 0), (10, 0), source=[(M1, "x")])], TypeError, "Joinable conductor must be given as polygons."),
        (3, [net((0, 0), (10, 0), 0, 5)], RuntimeError, "Routing layer index is out of range."),
        (3, [net((0, 0), (10, 0), -1, 0)], RuntimeError, "Routing layer index is out of range."),
        (3, [net((0, 0), (100, 0))], RuntimeError, "Routing target (100, 0) lies outside the routing bounds."),
        (4, ((15, 5), (-5, -5)), RuntimeError, "Electrical routing bounds must have positive area."),
        (4, ((-5, -5), (float("nan"), 5)), ValueError,
         "Argument 'bounds' must be finite and within the coordinate range."),
        (5, -1, RuntimeError, "Mesh depth must be between 0 and 24."),
        (5, 25, RuntimeError, "Mesh depth must be between 0 and 24."),
    ],
)
def test_refusals(position, value, kind, message):
    args = good_args()
    args[position] = value
    with pytest.raises(kind, match=exact(message)):
        zx._electrical_route(*args)


def test_dropped_conductor_pairs_are_not_examined():
    # A pair on another layer than its end's is skipped, whatever it holds.
    args = good_args()
    args[3] = [net((0, 0), (10, 0), source=[(M2, "not a structure")], target=[(M1, zx.Rectangle((9, -1), (11, 1)))])]
    (entry,) = zx._electrical_route(*args)
    # The route ends on the conductor, in the middle of the piece it reaches.
    x, y = entry[1][-1][1][-1]
    assert 9 <= x <= 11 and y == 0


def test_hostile_sizes_end_with_an_error():
    script = """
        import zelphane.extension as zx
        rules = [((1, 0), 1e-5, 0)]
        net = ((0, 0), 0, (1e6, 1e6), 0, [], None, None, 0)
        try:
            zx._electrical_route(rules, [[]], [], [net], ((0, 0), (1e6, 1e6)), 24, 3, 0, 0, 0, 0)
        except (MemoryError, RuntimeError) as error:
            print(type(error).__name__)
        """
    out = run_in_child(script, timeout=120, memory=2 << 30)
    assert out.strip() in ("MemoryError", "RuntimeError")


# --- Joining the metal of a group


def test_join_mode_skips_connected_nets_and_lends_routed_metal():
    a, b = pad(0, 0), pad(40, 0)
    nets = [net((0, 0), (40, 0), own=[a, b]), net((0, 0), (40, 0), own=[a, b])]
    results = route(nets, join=1)
    assert results[0] is not None and results[1] is None
    assert results[0][0] == 0
    # Without joining, both nets are routed over the same pads.
    plain = route(nets)
    assert plain[0] is not None and plain[1] is not None

    # A branch from the shared pad may start anywhere on the trunk routed
    # before it.
    nets = [net((0, 0), (60, 0), own=[a, pad(60, 0)]), net((0, 0), (40, 20), own=[a])]
    results = route(nets, join=1)
    assert [r[0] for r in results] == [0, 0]
    branch = results[1][1]
    assert branch[-1][1][-1] == pytest.approx((40, 20))
    # The branch starts on the trunk rather than at the pad: it is shorter
    # than the Manhattan distance from the pad.
    assert length(results[1]) < 60
    groups = extracted_pairs(results, nets)
    assert groups == [["s0", "s1", "t0", "t1"]]


def test_straightening_keeps_routes_clear():
    # A staircase fan-out through a via field: every route stays separated
    # after the corners are straightened.
    field = [zx.Rectangle(center=(30 + 6 * a, 6 * b - 3), size=(0.8, 0.8)) for a in range(3) for b in range(8)]
    nets = [net((0, 4 * i), (60, 6 * i), own=[pad(0, 4 * i), pad(60, 6 * i)]) for i in range(6)]
    results = route(nets, obstacles=[field, field], depth=7, iterations=20)
    assert_well_formed(results, nets)
    assert_separated(results, nets, obstacles=[field, field])
    assert extracted_pairs(results, nets) == sorted([f"s{i}", f"t{i}"] for i in range(6))
    for entry in results:
        for _, points in entry[1]:
            # No collinear or repeated middle points are left.
            for p, q, r in zip(points, points[1:], points[2:]):
                assert (q[0] - p[0]) * (r[1] - q[1]) != (q[1] - p[1]) * (r[0] - q[0])


# --- Bundles


def bundle_nets(xs=(-2, 0, 2), dx=50, run=60, own=None):
    return [net((x, 0), (x + dx, run), own=(own(x) if own else [])) for x in xs]


def test_bundle_members_follow_the_centre_at_their_offsets():
    nets = bundle_nets(xs=(-4, -2, 0, 2, 4))
    results = route(nets, rules=[(M1, 1, 1)], obstacles=[[]], vias=[], bundle=1, iterations=1)
    assert_well_formed(results, nets)
    assert_separated(results, nets, rules=[(M1, 1, 1)], vias=[])
    assert [r[0] for r in results] == [0, 1, 2, 3, 4]
    centre = results[2][1][0][1]
    for entry, x in zip(results, (-4, -2, 0, 2, 4)):
        points = entry[1][0][1]
        assert len(points) == len(centre)
        # The horizontal leg is offset by the member's place in the row: the
        # left members turn right later, so they run higher.
        assert points[1][1] - centre[1][1] == pytest.approx(-x)
    extracted = extracted_pairs(results, nets)
    assert extracted == sorted([f"s{i}", f"t{i}"] for i in range(5))


def test_single_net_bundle_is_an_ordinary_route():
    (entry,) = route([net((0, 0), (30, 40))], bundle=1)
    assert length(entry) == pytest.approx(70)


@pytest.mark.parametrize(
    "nets, rules, message",
    [
        ([net((0, 0), (50, 60)), net((2, 0), (52, 60), 0, 1)], RULES,
         "Every member of a bundle must start and end on the same layers."),
        ([net((0, 0), (50, 60)), net((2, 1), (52, 60))], RULES,
         "A bundle's members must line up at each end, sharing one coordinate there."),
        ([net((0, 0), (50, 60)), net((2, 0), (54, 60))], RULES,
         "A bundle's members must be arranged the same way at both ends; these are ordered or spaced differently "
         "where they arrive."),
        ([net((0, 0), (50, 60)), net((3, 0), (53, 60))], RULES,
         "A bundle's members must be spaced a whole number of tracks apart."),
        ([net((0, 0), (50, 6)), net((2, 0), (52, 6)), net((4, 0), (54, 6))], RULES,
         "A bundle is too wide for how far it runs: its members need room to fan out at each end before the route "
         "may turn."),
        ([net((0, 0), (50, 60), 2, 2), net((2, 0), (52, 60), 2, 2)], RULES, "Routing layer index is out of range."),
        ([net((0, 0), (50, 60)), net((0, 0), (50, 60))], [(M1, 0, 0), (M2, 1, 1)],
         "A bundle's routing layer needs a positive width plus spacing."),
    ],
)
def test_bundle_refusals(nets, rules, message):
    with pytest.raises(RuntimeError, match=exact(message)):
        route(nets, rules=rules, obstacles=[[] for _ in rules], bounds=((-10, -10), (70, 70)), bundle=1)


def test_bundle_pads_keep_their_spacing():
    # Pads a spacing apart are fine; pads closer than that meet the grown
    # metal of their neighbours and the bundle is refused.
    nets = [net((x, 0), (x + 50, 60), own=[pad(x, 0, size=1)]) for x in (-2, 0, 2)]
    results = route(nets, rules=[(M1, 1, 1)], obstacles=[[]], vias=[], bundle=1, iterations=1)
    assert_separated(results, nets, rules=[(M1, 1, 1)], vias=[])
    nets = [net((x, 0), (x + 50, 60), own=[pad(x, 0, size=1.5)]) for x in (-2, 0, 2)]
    with pytest.raises(RuntimeError, match=exact(
            "A bundle's route runs over one of its own members' pads. The pads are kept out of the mesh so they do "
            "not block the bundle, so a bundle cannot presently pass through the row it starts from.")):
        route(nets, rules=[(M1, 1, 1)], obstacles=[[]], vias=[], bundle=1, iterations=1)


def test_fan_out_through_a_via_field_passes_both_extractions():
    # The benchmark's instance at a small size: vias every 6 um in a band
    # block both layers; pads at both ends are the nets' own metal.
    n = 12
    field = [zx.Rectangle(center=(x, 6 * b - 3), size=(0.8, 0.8)) for x in (40, 46, 52, 58) for b in range(n + 1)]
    nets = [net((0, 4 * i), (100, 6 * i), own=[pad(0, 4 * i), pad(100, 6 * i)], cost=0.5) for i in range(n)]
    results = route(nets, obstacles=[field, field], bounds=((-5, -5), (105, 6 * n + 5)), depth=8, iterations=20)
    assert_well_formed(results, nets)
    assert_separated(results, nets, obstacles=[field, field])
    assert extracted_pairs(results, nets) == sorted([f"s{i}", f"t{i}"] for i in range(n))
    clusters = klayout_clusters(results, nets)
    assert all(a == b for a, b in clusters) and len({a for a, _ in clusters}) == n


def test_crossing_nets_on_one_layer_cannot_be_kept_apart():
    nets = [net((0, 10), (20, 10)), net((10, 0), (10, 20))]
    args = dict(rules=[(M1, 1, 1)], obstacles=[[]], vias=[], bounds=((-5, -5), (25, 25)), depth=5, iterations=3)
    with pytest.raises(RuntimeError, match=exact(
            "Electrical routing could not keep 1 pair(s) of nets apart in its best of 3 passes: nets 0 and 1 near "
            "(10, 10).")):
        route(nets, **args)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = route(nets, allow_partial=1, **args)
    assert [str(w.message) for w in caught] == [
        "Net 0: could not be kept apart from net 1 near (10, 10) in the best of 3 passes."]
    assert results[0] is None and results[1][1] == [(0, [(10.0, 0.0), (10.0, 20.0)])]


@pytest.mark.parametrize("join", [0, 1])
def test_ctrl_c_ends_endless_passes_and_leaves_the_inputs(join):
    # Two nets that must cross on one layer never come apart: these passes
    # would go on for hours.
    out, err, code = interrupt_child(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import test_electrical_route as t
        nets = [t.net((0, 10), (20, 10), own=[t.pad(0, 10)], source=[(t.M1, t.zx.Rectangle(center=(0, 10), size=(2, 2)))]),
                t.net((10, 0), (10, 20), own=[t.pad(10, 20)])]
        args = dict(rules=[(t.M1, 1, 1)], obstacles=[[t.zx.Rectangle(center=(20, 0), size=(1, 1))]], vias=[],
                    bounds=((-1, -1), (21, 21)), depth=5, join={join})
        before = repr((nets, args))
        print("ready", flush=True)
        try:
            t.route(nets, iterations=2**31 - 1, **args)
        except KeyboardInterrupt:
            print(repr((nets, args)) == before)
            raise
        """, memory=1 << 30)
    frames = [line for line in err.splitlines() if line.startswith("  File ")]
    assert err.rstrip().endswith("KeyboardInterrupt") and frames[-1].endswith(", in route"), err
    assert out.split() == ["True"]
    assert code != 0


def test_negative_via_costs_are_refused():
    # The search took them as none; NaN and infinity are refused as lengths.
    for cost in (-1.0, -math.inf, -0.000001):
        with pytest.raises(ValueError, match=exact("A net's via cost may not be negative.")):
            route([net((0, 0), (10, 0)), net((0, 4), (10, 4), cost=cost)])
    for cost in (math.nan, math.inf):
        with pytest.raises(ValueError, match=exact("Argument 'nets' must be finite and within the coordinate range.")):
            route([net((0, 0), (10, 0), cost=cost)])
    assert route([net((0, 0), (10, 0), cost=-0.0)])[0][1] == [(0, [(0.0, 0.0), (10.0, 0.0)])]


def test_zero_widths_lay_no_tracks():
    nets = [net((0, 10), (20, 10)), net((10, 0), (10, 20))]
    with pytest.raises(RuntimeError, match=exact(
            "Net 0: Routing endpoint (0, 10) cannot be reached: no track runs through it. "
            "Net 1: Routing endpoint (10, 0) cannot be reached: no track runs through it.")):
        route(nets, rules=[(M1, 0, 1)], obstacles=[[]], vias=[], bounds=((-5, -5), (25, 25)), depth=5)


# --- The router's record of its passes and searches (test builds)


def via_field(n):
    field = [zx.Rectangle(center=(x, 6 * b - 3), size=(0.8, 0.8)) for x in (40, 46, 52, 58) for b in range(n + 1)]
    nets = [net((0, 4 * i), (100, 6 * i), own=[pad(0, 4 * i), pad(100, 6 * i)], cost=0.5) for i in range(n)]
    return dict(obstacles=[field, field], bounds=((-5, -5), (105, 6 * n + 5)), depth=8), nets


@pytest.fixture
def traced():
    if not hasattr(zx, "_electrical_route_trace"):
        pytest.skip("a build without the test hooks")
    return zx._electrical_route_trace


@pytest.mark.parametrize("iterations, allow_partial", [(20, 1), (2, 1), (1, 1)])
def test_trace_records_every_pass_and_search(traced, iterations, allow_partial):
    setting, nets = via_field(10)
    args = [RULES, setting["obstacles"], VIAS, nets, setting["bounds"], setting["depth"], iterations, 0, 0,
            allow_partial, 0]
    with warnings.catch_warnings(record=True) as plain_warnings:
        warnings.simplefilter("always")
        plain = zx._electrical_route(*args)
    with warnings.catch_warnings(record=True) as traced_warnings:
        warnings.simplefilter("always")
        results, trace = traced(*args)
    # The record changes nothing.
    assert results == plain
    assert [str(w.message) for w in traced_warnings] == [str(w.message) for w in plain_warnings]
    passes, searches = trace["passes"], trace["searches"]
    # Passes run until one is free of conflicts, at most as many as asked.
    assert 1 <= len(passes) <= iterations
    assert all(p["pairs"] > 0 for p in passes[:-1])
    assert passes[-1]["pairs"] == 0 or len(passes) == iterations
    for number, p in enumerate(passes):
        mine = [s for s in searches if s["pass"] == number]
        assert p["routed"] == sum(bool(s["tracks"]) for s in mine) == len(mine) - p["failed"]
        for key in ("labels", "expanded", "steps"):
            assert p[key] == sum(s[key] for s in mine)
        assert p["labels"] >= p["expanded"] and p["steps"] >= p["expanded"]
        assert 0 <= p["search_seconds"] <= p["seconds"]
        # No net fails here, so each is searched once in every pass.
        assert sorted(s["net"] for s in mine) == list(range(len(nets)))


def test_trace_graph_links_every_route(traced):
    setting, nets = via_field(6)
    results, trace = traced(RULES, setting["obstacles"], VIAS, nets, setting["bounds"], setting["depth"], 20, 0, 0, 1,
                            0, True)
    graph = trace["graph"]
    values = lambda key: memoryview(graph[key]).cast("q").tolist()  # noqa: E731
    tracks, begin, steps = values("tracks"), values("step_offsets"), values("steps")
    count = len(tracks) // 7
    assert len(begin) == count + 1 and begin[-1] * 5 == len(steps)
    assert len(values("crosser_offsets")) == count + 1 and len(values("owner_offsets")) == count + 1
    assert values("widths") == [100000, 100000]
    final = [s for s in trace["searches"] if s["pass"] == len(trace["passes"]) - 1]
    assert len(final) == len(nets)
    for s in final:
        assert s["tracks"][0] in s["sources"] and s["tracks"][-1] in s["targets"]
        for a, b in zip(s["tracks"], s["tracks"][1:]):
            # Consecutive tracks of a route are joined by a step of the graph.
            assert b in steps[5 * begin[a]:5 * begin[a + 1]:5]
