"""The planning hooks of length matching: insert sizes against the corner
polylines they describe, resolved targets, bus-riding plans checked against
their own length equation, bend census plans, and bad arguments."""
import math
import re

import numpy
import pytest

import zelphane.extension as zx

R = 5.0
BEND = math.pi / 2 * R  # a circular bend's length
GRID = 0.001


def exact(message):
    return "^" + re.escape(message) + "$"


def polyline_length(points):
    return sum(math.dist(a, b) for a, b in zip(points, points[1:]))


@pytest.mark.parametrize("kind, count, corners_per_insert", [("trombone", 1, 4), ("trombone", 3, 12),
                                                             ("staircase", 1, 6)])
@pytest.mark.parametrize("depth", [10.0, 12.345, 40.0])
@pytest.mark.parametrize("axis, start, end", [(0, (0, 0), (300, 0)), (0, (300, 7), (0, 7)), (1, (2, 0), (2, 300))])
def test_insert_length_is_the_corner_polyline_growth(kind, count, corners_per_insert, depth, axis, start, end):
    corners = zx._match_corners(kind, start, end, 150, 60, depth, axis, count, 2 * R + 5)
    assert len(corners) == (4 * count + 2 if kind == "trombone" else 8)
    assert corners[0] == tuple(map(float, start)) and corners[-1] == tuple(map(float, end))
    growth = polyline_length(corners) - math.dist(start, end)
    delta = zx._match_insert(kind, "delta", depth, count, BEND, R, 1.0)
    assert delta == pytest.approx(growth + corners_per_insert * (BEND - 2 * R), abs=1e-9)
    # The corners are on the grid, and the insert leaves the leg where it was.
    assert all(abs(round(v / GRID) * GRID - v) < 1e-9 for point in corners for v in point)


@pytest.mark.parametrize("kind", ["trombone", "staircase"])
@pytest.mark.parametrize("count", [-3, 0, 1, 4])
@pytest.mark.parametrize("index", [1.0, 2.45])
def test_depth_and_delta_are_inverse(kind, count, index):
    for depth in (2 * R, 10.5, 77.0):
        delta = zx._match_insert(kind, "delta", depth, count, BEND * index, R, index)
        assert zx._match_insert(kind, "depth", delta, count, BEND * index, R, index) == pytest.approx(depth)
    for delta in (-100.0, 0.0, 1e-3):
        assert zx._match_insert(kind, "depth", delta, count, BEND * index, R, index) >= 2 * R
    # Counts of 0 or less are one finger.
    assert zx._match_insert(kind, "delta", 20, count, BEND, R, 1) == zx._match_insert(
        kind, "delta", 20, max(count, 1), BEND, R, 1)


def test_insert_values():
    e = R * (math.pi / 2 - 2)
    assert zx._match_insert("trombone", "delta", 10, 1, BEND, R, 1) == pytest.approx(20 + 4 * e)
    assert zx._match_insert("staircase", "delta", -10, 1, BEND, R, 1) == pytest.approx(40 + 6 * e)
    assert zx._match_insert("trombone", "depth", 0, 1, BEND, R, 1) == 2 * R


@pytest.mark.parametrize("lengths, target, offsets, expected", [
    ([10, 12], None, None, (12.0, 12.0)),
    ([10, 12], None, [1, 0], (11.0, 12.0)),
    ([10, 12], 20, [1, 0], (19.0, 20.0)),
    ([10, 12, 11], [1, 2, 3], None, (1.0, 2.0, 3.0)),
    (numpy.array([10, 12]), numpy.float32(20), numpy.array([1, 0]), (19.0, 20.0)),
    ([10, 12], [20], (3, 0), (17.0, 20.0)),
    ([], 5, None, ()),
])
def test_resolve_targets(lengths, target, offsets, expected):
    assert zx._match_resolve_targets(lengths, target, offsets) == expected


@pytest.mark.parametrize("args, error, message", [
    (([10, 12], [15, 16, 17], None), ValueError, "Matching targets must be a single value or one value per net."),
    (([10, 12], [15, 16, 17], [1]), ValueError, "Matching offsets must have one value per net."),
    (([], None, [1]), ValueError, "Matching offsets must have one value per net."),
    ((None, None, None), TypeError, "'lengths' cannot be 'None'."),
    (([1, "a"], None, None), RuntimeError, "Error parsing item 'lengths[1]'."),
    (([1, math.nan], None, None), ValueError, "Argument 'lengths' must hold finite numbers."),
    (([1, 2], math.inf, None), ValueError, "Argument 'target' must hold finite numbers."),
    (([1, 2], None, [0, -math.inf]), ValueError, "Argument 'offsets' must hold finite numbers."),
    (([1, 2], None, 5), TypeError, "'offsets' must be a sequence of numbers."),
])
def test_resolve_targets_errors(args, error, message):
    with pytest.raises(error, match=exact(message)):
        zx._match_resolve_targets(*args)


def fan(starts, ends, start_line=0.0, end_line=200.0, axis=0):
    def point(along, across):
        return (along, across) if axis == 0 else (across, along)
    return [(point(start_line, s), point(end_line, e)) for s, e in zip(starts, ends)]


@pytest.mark.parametrize("starts, ends, target, spacing", [
    ([0, 10, 20], [10, 15, 20], 0, 5),
    ([0, 10.0003, 20.1234], [3.3337, 17.77, 31], 300, 3),
    ([40, 50, 60], [0, 10.5, 20.25], 0, 0),  # every member goes down; 0 is the default spacing of 5
    ([0, 1, 2, 3, 4, 5, 6, 7], [30, 31, 32, 33, 34, 35, 36, 37.0005], 10, 1),
])
@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("index", [1.0, 2.4])
def test_ride_bus_levels_reach_the_planned_length(starts, ends, target, spacing, axis, index):
    bend = BEND * index
    plan = zx._match_ride_bus(fan(starts, ends, 0, 400, axis), target, spacing, bend, R, index)
    assert list(plan) == ["handled", "notes", "target", "axis", "source", "goal", "source_levels", "goal_levels",
                          "rides", "source_risers", "goal_risers"]
    assert plan["handled"] is True and plan["notes"] == "" and plan["axis"] == axis
    assert (plan["source"], plan["goal"]) == (0.0, 400.0)
    assert plan["source_levels"] == tuple(map(float, starts)) and plan["goal_levels"] == tuple(map(float, ends))
    T = plan["target"]
    e = bend - 2 * index * R
    span = 400
    for s, end, level in zip(starts, ends, plan["rides"]):
        travel = abs(level - s) + abs(level - end)
        assert index * (travel + span) + 4 * e == pytest.approx(T, abs=1e-9)
    assert T >= target + 0.05
    # The common length is the best of the 16 candidates on the grid: none of
    # them moves the levels closer to the grid.
    def error_at(length):
        worst = 0
        for s, end, level in zip(starts, ends, plan["rides"]):
            up = s <= end
            t = (length - 4 * e) / index - span
            c = (s + end + t) / 2 if up else (s + end - t) / 2
            worst = max(worst, abs(round(c / GRID) * GRID - c) * 2 * index)
        return worst
    hi, lo = max(starts + ends), min(starts + ends)
    g = spacing if spacing > 0 else 5.0
    least = max(index * (max(2 * (hi + g + 1) - s - end if s <= end else s + end - 2 * (lo - g - 1), 2 * g) + span)
                + 4 * e for s, end in zip(starts, ends))
    base = max(least, target) + 0.05
    candidates = [base + k * GRID / 8 for k in range(16)]
    chosen = min(range(16), key=lambda k: abs(candidates[k] - T))
    assert candidates[chosen] == pytest.approx(T, abs=1e-9)
    assert all(error_at(c) >= error_at(T) - 1e-12 for c in candidates)
    assert all(error_at(c) > error_at(T) + 1e-12 for c in candidates[:chosen]) or chosen == 0
    # Risers: the outermost arm turns first and last.
    first = sorted(plan["source_risers"])
    assert first[0] == pytest.approx(R + 2) and plan["goal_risers"][plan["source_risers"].index(first[0])] == \
        pytest.approx(span - R - 2)
    assert all(b - a == pytest.approx(g + 1.5) for a, b in zip(first, first[1:]))


def test_ride_bus_refusals():
    assert zx._match_ride_bus(fan([0, 10], [5, 15]), 0, 5, BEND, R) is None
    assert zx._match_ride_bus(fan([0, 10, 20], [15, 5, 25]), 0, 5, BEND, R) is None
    assert zx._match_ride_bus([((200, 0), (0, 5)), ((200, 10), (0, 15)), ((200, 20), (0, 25))], 0, 5, BEND, R) is None
    assert zx._match_ride_bus([], 0, 5, BEND, R) is None
    crowded = zx._match_ride_bus(fan([0, 10, 20], [10, 15, 20], 0, 40), 0, 5, BEND, R)
    assert crowded["handled"] is False
    assert crowded["notes"] == "ride_bus: x budget exhausted (riser blocks overlap)"
    assert crowded["rides"] == crowded["source_risers"] == crowded["goal_risers"] == ()
    assert crowded["source_levels"] == (0.0, 10.0, 20.0)
    mixed = zx._match_ride_bus(fan([0, 12, 30], [10, 11, 40]), 0, 5, BEND, R)
    assert mixed["handled"] is False and mixed["notes"] == "ride_bus: up/down groups share a transverse band"


@pytest.mark.parametrize("lengths, counts, limit, expected", [
    ([100, 100.0005, 100], [2, 2, 2], 0.001, (True, 2, 100.0005, (0, 0, 0))),
    ([100, 101, 100], [2, 2, 2], 0.001, (True, 6, None, (4, 4, 4))),
    ([50, 70], [0, 2], 0.001, (True, 6, None, (6, 4))),
    (numpy.array([50.0, 70.0]), numpy.array([0, 6], dtype=numpy.int16), 0.001, (True, 12, None, (12, 6))),
])
def test_census_plan(lengths, counts, limit, expected):
    plan = zx._match_census_plan(lengths, counts, BEND, R, 1.0, limit)
    assert list(plan) == ["handled", "notes", "bend_count", "target", "added_bends"]
    handled, K, T, added = expected
    assert (plan["handled"], plan["bend_count"], plan["added_bends"]) == (handled, K, added)
    least = {0: 0, 4: zx._match_insert("trombone", "delta", 2 * R, 1, BEND, R, 1),
             6: zx._match_insert("staircase", "delta", 2 * R, 1, BEND, R, 1),
             12: 3 * zx._match_insert("trombone", "delta", 2 * R, 1, BEND, R, 1)}
    if T is None:
        T = max(length + least[a] for length, a in zip(lengths, added)) + 0.05
    assert plan["target"] == pytest.approx(T)
    assert plan["notes"] == f"bend_count K={K} T={T:g}"


@pytest.mark.parametrize("counts, note", [
    ([], "bend_count: empty group"),
    ([1, 2], "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)"),
    ([0, 2, 10], "bend_count: no representable K ladder rung"),
    ([2 ** 31 - 1, 2 ** 31 - 3], "bend_count: no representable K ladder rung"),
])
def test_census_refusals(counts, note):
    plan = zx._match_census_plan([1.0] * len(counts), counts, BEND, R, 1.0, 0.001)
    assert plan == {"handled": False, "notes": note, "bend_count": 0, "target": 0.0, "added_bends": ()}


BAD_CALLS = [
    (lambda: zx._match_insert("meander", "size", 1, 1, BEND, R, 1), ValueError,
     "Argument 'kind' must be 'trombone' or 'staircase'."),
    (lambda: zx._match_insert("trombone", "size", 1, 1, BEND, R, 1), ValueError,
     "Argument 'quantity' must be 'depth' or 'delta'."),
    (lambda: zx._match_insert("trombone", "delta", math.nan, 1, BEND, R, 1), ValueError,
     "Argument 'value' must be a finite number."),
    (lambda: zx._match_insert("trombone", "depth", 5, 1, BEND, math.inf, 1), ValueError,
     "Argument 'radius' must be a finite number."),
    (lambda: zx._match_insert("trombone", "depth", 5, 1, BEND, R, 0), ValueError, "Argument 'index' must be positive."),
    (lambda: zx._match_insert("trombone", "depth", 5, 2 ** 31, BEND, R, 1), OverflowError, None),
    (lambda: zx._match_insert("trombone", "depth", "5", 1, BEND, R, 1), TypeError, None),
    (lambda: zx._match_insert("trombone", "depth", 5, 1, BEND, R), TypeError, None),
    (lambda: zx._match_corners("meander", (0, 0), (1, 0), 0, 1, 1, 2, 1, 0), ValueError,
     "Argument 'axis' must be 0 or 1."),
    (lambda: zx._match_corners("meander", (0, 0), (1, 0), 0, 1, 1, 0, 1, 0), ValueError,
     "Argument 'kind' must be 'trombone' or 'staircase'."),
    (lambda: zx._match_corners("trombone", None, (1, 0), 0, 1, 1, 0, 1, 0), TypeError, "'from' cannot be 'None'."),
    (lambda: zx._match_corners("trombone", (0, math.nan), (1, 0), 0, 1, 1, 0, 1, 0), ValueError,
     "Argument 'from' must hold finite coordinates within range."),
    (lambda: zx._match_corners("trombone", (0, 0), (1e15, 0), 0, 1, 1, 0, 1, 0), ValueError,
     "Argument 'to' must hold finite coordinates within range."),
    (lambda: zx._match_corners("trombone", (0, 0), (100, 0), 50, 10, math.inf, 0, 1, 0), ValueError,
     "Argument 'depth' must be a finite number."),
    (lambda: zx._match_corners("trombone", (0, 0), (100, 0), 50, 10, 5, 0, 3, 6), ValueError,
     "Argument 'count' is too large: the fingers do not fit in 'span'."),
    (lambda: zx._match_corners("trombone", (0, 0), (100, 0), 50, 10, 5, 0, 2 ** 31 - 1, 0), ValueError,
     "Argument 'count' is too large: the fingers do not fit in 'span'."),
    (lambda: zx._match_corners("trombone", (0, 0), (100, 0), 50, 10, 5, 0, 2 ** 31, 0), OverflowError, None),
    (lambda: zx._match_corners("staircase", (0, 0), (100, 0), 50, 10, 1e14, 0, 1, 0), ValueError,
     "Insert corners lie outside the coordinate range."),
    (lambda: zx._match_ride_bus("abc", 0, 5, BEND, R), TypeError, "'nets' must be a sequence."),
    (lambda: zx._match_ride_bus(5, 0, 5, BEND, R), TypeError, "'nets' must be a sequence."),
    (lambda: zx._match_ride_bus([[(0, 0), (1, 1)]], 0, 5, BEND, R), TypeError,
     "Item 'nets[0]' must be a (source, goal) tuple."),
    (lambda: zx._match_ride_bus([((0, 0), (1, 1), (2, 2))], 0, 5, BEND, R), TypeError, None),
    (lambda: zx._match_ride_bus([((0, 0), "ab")], 0, 5, BEND, R), RuntimeError, None),
    (lambda: zx._match_ride_bus([((0, 0), (1, math.inf))], 0, 5, BEND, R), ValueError,
     "Argument 'goal' must hold finite coordinates within range."),
    (lambda: zx._match_ride_bus(fan([0, 1, 2], [3, 4, 5]), math.nan, 5, BEND, R), ValueError,
     "Argument 'target' must be a finite number."),
    (lambda: zx._match_ride_bus(fan([0, 1, 2], [3, 4, 5]), 0, 5, BEND, R, -math.inf), ValueError,
     "Argument 'index' must be a finite number."),
    (lambda: zx._match_census_plan([1, 2, 3], [1, 2], BEND, R, 1, 0.001), ValueError,
     "'lengths' and 'bend_counts' must have the same size."),
    (lambda: zx._match_census_plan([1], [2 ** 40], BEND, R, 1, 0.001), ValueError,
     "Argument 'bend_counts' must hold 32-bit integers."),
    (lambda: zx._match_census_plan([1], [2 ** 70], BEND, R, 1, 0.001), RuntimeError,
     "Error parsing item 'bend_counts[0]'."),
    (lambda: zx._match_census_plan([1], [0.5], BEND, R, 1, 0.001), RuntimeError,
     "Error parsing item 'bend_counts[0]'."),
    (lambda: zx._match_census_plan([1], None, BEND, R, 1, 0.001), TypeError, "'bend_counts' cannot be 'None'."),
    (lambda: zx._match_census_plan([math.nan], [2], BEND, R, 1, 0.001), ValueError,
     "Argument 'lengths' must hold finite numbers."),
    (lambda: zx._match_census_plan([1], [2], BEND, R, 1, math.nan), ValueError,
     "Argument 'limit' must be a finite number."),
]


@pytest.mark.parametrize("call, error, message", BAD_CALLS)
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        call()


def test_hooks_are_internal_and_positional():
    for name in ("_match_insert", "_match_resolve_targets", "_match_corners", "_match_ride_bus",
                 "_match_census_plan"):
        function = getattr(zx, name)
        assert function.__doc__ == "Internal use." and function.__text_signature__ == "(*args)"
    with pytest.raises(TypeError):
        zx._match_resolve_targets(lengths=[1], target=None, offsets=None)


def test_corner_lists_too_large_to_hold_raise_memory_error():
    from helpers import run_in_child
    out = run_in_child("""
        import zelphane.extension as zx
        try:
            zx._match_corners("trombone", (0, 0), (1e6, 0), 5e5, 1e6, 5, 0, 10**8, 0)
            print("built")
        except MemoryError:
            print("MemoryError")
        """, timeout=120, memory=256 << 20)
    assert out.strip() == "MemoryError"
