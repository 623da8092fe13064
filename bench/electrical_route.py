"""Times _electrical_route on a fan-out through a field of vias.

The instance for n nets: sources at (0, 4i) um, targets at the right edge
(x = 100) at y = 6i, 1 um pads at both ends as own metal, a band of 0.8 um vias
(on both routing layers) every 6 um between x = 40 and x = 58, width = spacing
= 1 um, mesh depth 8, 20 passes, nets that cannot be kept apart left out.

Three tables, every case in a forked child (its peak memory is the growth of
that child while it runs), on all cores and again pinned to CPU 0 (as taskset
-c 0 would), with the load average before and after:

1. The call at each size (--sizes, default 25 50 100 200 400): best and median
   of --repeat runs (a run over a minute is not repeated), nets routed, total
   length against the Manhattan total, peak memory, the local exponent of
   time over the number of nets between neighbouring sizes, and the time of
   _electrical_mesh on the same instance.
2. The passes of one call (--passes, default 100 nets): per pass the nets
   routed, the distinct pairs of nets left too close, the labels the searches
   made and expanded, the steps of the track graph those expansions looked
   at, the time in the searches and the whole pass.
3. Search by search against a plain Python A* over the same track graph
   (--searches, default 25 50 100 nets): the searches of the first pass are
   replayed in Python with the router's graph, costs and tie-breaks, and must
   find the same tracks at the same cost; ratio of the summed times and median
   of the per-search ratios. The peer runs in a child of its own; its memory
   includes its copy of the graph, ours is that of the traced call (the record
   and the exported graph included: table 1 has the plain call's).

Tables 2 and 3 read the router's record of its passes and searches, which only
test builds carry (_electrical_route_trace); without it they are left out.

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex OPENBLAS_NUM_THREADS=1 python3 bench/electrical_route.py
"""

import argparse
import bisect
import heapq
import math
import os
import statistics
import time
import warnings
from array import array

import zelphane.extension as zx

from process_memory import in_fork_child, peak_kib, reset_peak, resident_kib

M1, M2 = (1, 0), (2, 0)
WIDTH = 100.0
BAND = (40.0, 58.0)
RULES = [(M1, 1, 1), (M2, 1, 1)]
VIAS = [([0, 1], [0, 1], 0.4, 0.4)]
DEPTH, PASSES = 8, 20
UNIT = 1e5  # database units per um


def instance(n):
    nets = []
    for i in range(n):
        pads = [(0, zx.Rectangle(center=(0, 4 * i), size=(1, 1))), (0, zx.Rectangle(center=(WIDTH, 6 * i), size=(1, 1)))]
        nets.append(((0, 4 * i), 0, (WIDTH, 6 * i), 0, pads, None, None, 0.5))
    vias = []
    x = BAND[0]
    while x <= BAND[1]:
        for b in range(n + 1):
            vias.append((x, 6 * b - 3))
        x += 6
    obstacles = [zx.Rectangle(center=v, size=(0.8, 0.8)) for v in vias]
    bounds = ((-5, -5), (WIDTH + 5, 6 * n + 5))
    return nets, vias, obstacles, bounds


def arguments(n):
    nets, _, obstacles, bounds = instance(n)
    return RULES, [obstacles, obstacles], VIAS, nets, bounds, DEPTH, PASSES, 0, 0, 1, 0


def quietly(function, *args):
    # Nets left out are counted, not warned about.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return function(*args)


def pinned(one_core):
    if one_core:
        os.sched_setaffinity(0, {0})


# --- 1. The call at each size


def measure_call(n, repeat, one_core, results):
    pinned(one_core)
    args = arguments(n)
    times, growth = [], 0
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        routes = quietly(zx._electrical_route, *args)
        times.append(time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
        if times[-1] > 60:
            break
    nets = args[3]
    total = sum(math.dist(a, b) for r in routes if r for _, points in r[1] for a, b in zip(points, points[1:]))
    manhattan = sum(abs(t[0] - s[0]) + abs(t[1] - s[1]) for s, _, t, *_ in nets)
    results.put((times, sum(r is not None for r in routes), total / manhattan, growth, mesh_time(n)))


def mesh_time(n):
    """_electrical_mesh of the same instance: the obstacles on the first
    layer of a component, the routing area on a layer of its own."""
    nets, _, obstacles, bounds = instance(n)
    component = zx.Component("field", technology=zx.basic_technology())
    for o in obstacles:
        component.add(M1, o)
    component.add((9, 0), zx.Rectangle(*bounds))
    targets = [p for net in nets for p in (net[0], net[2])]
    start = time.perf_counter()
    zx._electrical_mesh(component, RULES, targets, DEPTH)
    return time.perf_counter() - start


def call_table(sizes, repeat, one_core):
    print(f"\n_electrical_route, {'one core' if one_core else 'all cores'} (load {load()}):")
    print(f"{'nets':>5} {'best s':>9} {'median s':>9} {'runs':>4} {'routed':>8} {'len/manh':>8} {'peak MiB':>9} "
          f"{'exponent':>8} {'mesh s':>7}")
    previous = None
    for n in sizes:
        times, routed, ratio, growth, mesh = in_fork_child(measure_call, n, repeat, one_core)
        best = min(times)
        exponent = f"{math.log(best / previous[1]) / math.log(n / previous[0]):8.2f}" if previous else f"{'':>8}"
        print(f"{n:5d} {best:9.3f} {statistics.median(times):9.3f} {len(times):4d} {routed:4d}/{n:<3d} {ratio:8.4f} "
              f"{growth / 1024:9.1f} {exponent} {mesh:7.4f}", flush=True)
        previous = (n, best)


# --- 2. The passes of one call


def measure_passes(n, one_core, results):
    pinned(one_core)
    start = time.perf_counter()
    _, trace = quietly(zx._electrical_route_trace, *arguments(n))
    results.put((time.perf_counter() - start, trace["passes"]))


def pass_table(n, one_core):
    total, passes = in_fork_child(measure_passes, n, one_core)
    print(f"\npasses of the {n}-net call, {'one core' if one_core else 'all cores'} (load {load()}):")
    print(f"{'pass':>4} {'routed':>6} {'failed':>6} {'pairs':>6} {'labels':>9} {'expanded':>9} {'steps':>10} "
          f"{'search s':>9} {'pass s':>8}")
    for i, p in enumerate(passes):
        print(f"{i:4d} {p['routed']:6d} {p['failed']:6d} {p['pairs']:6d} {p['labels']:9d} {p['expanded']:9d} "
              f"{p['steps']:10d} {p['search_seconds']:9.3f} {p['seconds']:8.3f}")
    searches = sum(p["search_seconds"] for p in passes)
    in_passes = sum(p["seconds"] for p in passes)
    steps = sum(p["steps"] for p in passes)
    print(f"call {total:.3f} s: searches {searches:.3f} s ({steps} steps, {searches / max(steps, 1) * 1e9:.1f} ns "
          f"a step), rest of the passes {in_passes - searches:.3f} s, before and after the passes "
          f"{total - in_passes:.3f} s")


# --- 3. Search by search against a plain Python A* over the same graph

SQRT2 = 1.4142135623730951
SQRT2_LESS_1 = 0.41421356237309515
NO_OWNER = 0xFFFFFFFF
COMPLETION = 1 << 63


def int64s(data):
    values = array("q")
    values.frombytes(data)
    return values.tolist()


class TrackGraph:
    """The router's track graph as plain lists: per track its box, layer,
    line and kind, its steps (to, via, x, y, junction owner), the tracks
    crossing it and the owners of metal on it."""

    def __init__(self, exported):
        t = int64s(exported["tracks"])
        self.x0, self.y0, self.x1, self.y1 = t[0::7], t[1::7], t[2::7], t[3::7]
        self.layer, self.offset, self.kind = t[4::7], t[5::7], t[6::7]
        count = len(self.kind)
        begin, s = int64s(exported["step_offsets"]), int64s(exported["steps"])
        self.steps = [[tuple(s[5 * k:5 * k + 5]) for k in range(begin[i], begin[i + 1])] for i in range(count)]
        begin, c = int64s(exported["crosser_offsets"]), int64s(exported["crossers"])
        self.crossers = [c[begin[i]:begin[i + 1]] for i in range(count)]
        begin, o = int64s(exported["owner_offsets"]), int64s(exported["owners"])
        self.owners = [o[begin[i]:begin[i + 1]] for i in range(count)]
        self.usable = list(exported["usable"])
        widths = int64s(exported["widths"])
        self.width = [widths[layer] for layer in self.layer]


def python_search(graph, source, target, sources, targets, owner, via_cost, entry_cost, diagonal):
    """One search over labels (a point on a track with its cost), pruned by
    dominance along each track, as the router does it: (tracks, cost) of the
    route, or None."""
    kind_of, offset_of = graph.kind, graph.offset
    x0s, y0s, x1s, y1s = graph.x0, graph.y0, graph.x1, graph.y1
    steps_of, owners_of, usable_bits = graph.steps, graph.owners, graph.usable
    tx, ty = target

    def usable(t):
        if usable_bits and not usable_bits[t]:
            return False
        return all(o == owner for o in owners_of[t])

    def travel(kind, px, py, qx, qy):
        if kind >= 2:
            return math.ceil(abs(px - qx) * SQRT2)
        return abs(px - qx) + abs(py - qy)

    def on_line(kind, offset, x, y):
        return (y if kind == 0 else x if kind == 1 else x - y if kind == 2 else x + y) == offset

    def estimate(t, px, py):
        if diagonal:
            dx, dy = abs(tx - px), abs(ty - py)
            return max(dx, dy) + math.floor(min(dx, dy) * SQRT2_LESS_1)
        dx = x0s[t] - tx if tx < x0s[t] else tx - x1s[t] if tx > x1s[t] else 0
        dy = y0s[t] - ty if ty < y0s[t] else ty - y1s[t] if ty > y1s[t] else 0
        return dx + dy

    label_track, label_x, label_y, label_cost, label_pred = [], [], [], [], []
    keys, members = {}, {}
    open_list = []

    def relax(a, px, py, g, pred):
        kind, offset = kind_of[a], offset_of[a]
        key = py if kind == 1 else px
        if a not in keys:
            keys[a], members[a] = [], []
        ks, ms = keys[a], members[a]
        start = bisect.bisect_left(ks, key)
        # Forward from the first key not below this one, then backward.
        for forward in (True, False):
            i = start if forward else start - 1
            while 0 <= i < len(ks):
                other = ms[i]
                ox, oy, oc = label_x[other], label_y[other], label_cost[other]
                d = travel(kind, ox, oy, px, py)
                if g >= oc + d:
                    return
                if oc >= g + d:
                    label_cost[other] = -1
                    del ks[i], ms[i]
                    if not forward:
                        i -= 1
                    continue
                if on_line(kind, offset, ox, oy):
                    break
                i += 1 if forward else -1
        index = len(label_cost)
        label_track.append(a)
        label_x.append(px)
        label_y.append(py)
        label_cost.append(g)
        label_pred.append(pred)
        at = bisect.bisect_right(ks, key)
        ks.insert(at, key)
        ms.insert(at, index)
        heapq.heappush(open_list, (g + estimate(a, px, py), -g, index))

    is_target = set(targets)
    sx, sy = source
    for t in sources:
        if usable(t):
            relax(t, sx, sy, 0 if on_line(kind_of[t], offset_of[t], sx, sy) else 1, -1)
    while open_list:
        _, negative_cost, index = heapq.heappop(open_list)
        if index >= COMPLETION:
            label, tracks = index - COMPLETION, []
            while label >= 0:
                tracks.append(label_track[label])
                label = label_pred[label]
            return tracks[::-1], -negative_cost
        g = label_cost[index]
        if -negative_cost != g:
            continue
        t = label_track[index]
        kind = kind_of[t]
        hx, hy = label_x[index], label_y[index]
        if t in is_target:
            if kind < 2:
                dx, dy = abs(hx - tx), abs(hy - ty)
                reach = max(dx, dy) + math.floor(min(dx, dy) * SQRT2_LESS_1) if diagonal else dx + dy
                c = g + reach + (1 if offset_of[t] != (tx if kind == 1 else ty) else 0)
            else:
                c = g + math.ceil(abs(tx - hx) * SQRT2)
            heapq.heappush(open_list, (c, -c, index + COMPLETION))
        for u, via, x, y, junction in steps_of[t]:
            if not usable(u) or (junction != NO_OWNER and junction != owner):
                continue
            cost = g + travel(kind, hx, hy, x, y) + (kind_of[u] != kind) + (via_cost if via != -1 else 0)
            relax(u, x, y, cost + entry_cost(u), index)
    return None


def measure_our_searches(n, one_core, results):
    pinned(one_core)
    reset_peak()
    before = resident_kib()
    _, trace = quietly(zx._electrical_route_trace, *arguments(n), True)
    growth = peak_kib() - before
    first = [s for s in trace["searches"] if s["pass"] == 0]
    results.put((trace["graph"], first, growth))


def measure_python_searches(n, exported, searches, one_core, results):
    """The first pass's searches replayed in Python. In the first pass nothing
    is claimed and nothing is remembered, so a track costs its width times
    the routes (and the routes' crossing tracks) of the groups before."""
    pinned(one_core)
    nets = arguments(n)[3]
    before = resident_kib()
    reset_peak()
    graph = TrackGraph(exported)
    usage = [0] * len(graph.kind)
    width = graph.width

    def entry_cost(u):
        return usage[u] * width[u]

    times, same, group, group_nodes = [], 0, None, {}
    for s in searches:
        if s["owner"] != group:
            for node in group_nodes:
                usage[node] += 1
                for m in graph.crossers[node]:
                    usage[m] += 1
            group, group_nodes = s["owner"], {}
        source, _, target, _, _, _, _, via_cost = nets[s["net"]]
        source = (round(source[0] * UNIT), round(source[1] * UNIT))
        target = (round(target[0] * UNIT), round(target[1] * UNIT))
        start = time.perf_counter()
        found = python_search(graph, source, target, s["sources"], s["targets"], s["owner"], round(via_cost * UNIT),
                              entry_cost, False)
        times.append(time.perf_counter() - start)
        tracks, cost = found if found else ([], -1)
        same += tracks == s["tracks"] and cost == s["cost"]
        group_nodes.update(dict.fromkeys(tracks))
    results.put((times, same, peak_kib() - before))


def search_table(sizes, one_core):
    print(f"\nsearches of the first pass against a Python A* over the same graph, "
          f"{'one core' if one_core else 'all cores'} (load {load()}):")
    print(f"{'nets':>5} {'tracks':>7} {'steps':>8} {'searches':>8} {'same':>5} {'ours s':>8} {'python s':>9} "
          f"{'ratio':>6} {'median':>6} {'traced MiB':>10} {'python MiB':>10}")
    for n in sizes:
        exported, searches, our_growth = in_fork_child(measure_our_searches, n, one_core)
        times, same, py_growth = in_fork_child(measure_python_searches, n, exported, searches, one_core)
        ours = [s["seconds"] for s in searches]
        ratios = [p / max(o, 1e-9) for p, o in zip(times, ours)]
        tracks, steps = len(exported["tracks"]) // 56, len(exported["steps"]) // 40
        print(f"{n:5d} {tracks:7d} {steps:8d} {len(searches):8d} {same:5d} {sum(ours):8.3f} {sum(times):9.3f} "
              f"{sum(times) / sum(ours):6.1f} {statistics.median(ratios):6.1f} {our_growth / 1024:10.1f} "
              f"{py_growth / 1024:10.1f}", flush=True)


def load():
    with open("/proc/loadavg") as handle:
        return " ".join(handle.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[25, 50, 100, 200, 400])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--passes", type=int, nargs="*", default=[100])
    parser.add_argument("--searches", type=int, nargs="*", default=[25, 50, 100])
    parser.add_argument("--cores", choices=["all", "one", "both"], default="both")
    options = parser.parse_args()
    traced = hasattr(zx, "_electrical_route_trace")
    modes = {"all": [False], "one": [True], "both": [False, True]}[options.cores]
    for one_core in modes:
        call_table(options.sizes, options.repeat, one_core)
        if not traced:
            print("(no _electrical_route_trace in this build: passes and searches left out)")
            continue
        for n in options.passes:
            pass_table(n, one_core)
        if options.searches:
            search_table(options.searches, one_core)
    print(f"\nload at the end: {load()}")


if __name__ == "__main__":
    main()
