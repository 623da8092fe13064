"""Times the planning hooks of length matching on a bus of 32 nets (and 256):
insert sizes, resolved targets, insert corners, the bus-riding plan and the
bend census plan, in microseconds per call, beside the goal of 50 µs per call
for 32 nets. Then _match_geometry on a bus of 32 straight routes (and 256)
with light callables (a stored length per piece, a stub connector, a rebuild
that draws the manhattan polyline through the waypoints): time per net, the
callables' evaluations per net, and the time with 64 settled routes beside
256, against the goals of 1 ms and 6 evaluations per net and 5x. Where
gdsfactory is installed, its bundle router on a fan of 32 ports (unmatched,
first call) beside our matching of its backbones. Last, route-time matching
in _route_auto: a staggered bundle of 32 nets (each a jog of its own height)
routed without and with one matching group (best of three each); the
difference per net is the matching's cost, beside a third of kfactory's
3.2 ms per net recorded for its bundle matching.

To time on one core: taskset -c 0 python3 bench/length_matching.py

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/length_matching.py
"""

import math
import pathlib
import sys
import time
import warnings

import zelphane.extension as zx

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from match_routes import Kit  # noqa: E402

RADIUS = 5.0
BEND = math.pi / 2 * RADIUS
GOAL_US = 50.0


def per_call_us(call, repeats):
    call()
    best = math.inf
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(repeats):
            call()
        best = min(best, (time.perf_counter() - start) / repeats)
    return best * 1e6


def cases(nets):
    lengths = [100.0 + 0.37 * i for i in range(nets)]
    counts = [2] * nets
    offsets = [0.01 * i for i in range(nets)]
    bus = [((0.0, 3.0 * i), (400.0, 3.0 * i + 1.5)) for i in range(nets)]
    return {
        "_match_insert": lambda: zx._match_insert("trombone", "depth", 12.5, 2, BEND, RADIUS, 1.0),
        "_match_resolve_targets": lambda: zx._match_resolve_targets(lengths, None, offsets),
        "_match_corners": lambda: zx._match_corners("trombone", (0, 0), (400, 0), 200, 120, 15, 0, 4, 15),
        "_match_ride_bus": lambda: zx._match_ride_bus(bus, 0.0, 2.0, BEND, RADIUS),
        "_match_census_plan": lambda: zx._match_census_plan(lengths, counts, BEND, RADIUS, 1.0, 0.001),
    }


def main():
    for nets in (32, 256):
        print(f"hooks, {nets} nets (µs per call; goal for 32 nets: {GOAL_US:g})")
        for name, call in cases(nets).items():
            us = per_call_us(call, 2000 if nets == 32 else 300)
            verdict = "" if nets != 32 else ("  meets the goal" if us <= GOAL_US else "  misses the goal")
            print(f"  {name:<24} {us:9.2f}{verdict}")
    warnings.simplefilter("ignore", RuntimeWarning)
    for nets in (32, 256):
        kit = Kit()
        # A bus whose deficits grow across it from 15 to 70 µm (trombones),
        # long enough for the nested meanders.
        length = 20.0 * nets + 1000
        routes = [kit.route([(0, 20.0 * i), (length, 20.0 * i)]) for i in range(nets)]
        targets = [length + 15 + 55 * i / (nets - 1) for i in range(nets)]
        start = time.perf_counter()
        result = zx._match_geometry(routes, targets, [5] * nets, [0] * nets, None, [], kit.measure, kit.connector,
                                    kit.rebuild, kit.notify, 0.001, 1.0, 5.0, 0, 1.0, 0.0)
        seconds = time.perf_counter() - start
        residual = max(abs(kit.measure(r) - t) for r, t in zip(routes, targets))
        per_net = seconds / nets * 1e3
        evaluations = kit.calls["rebuild"] / nets
        print(f"_match_geometry, {nets} routes: handled {result['handled']}, largest residual {residual:.2e} um, "
              f"{per_net:.3f} ms per net ({'meets' if per_net <= 1 else 'misses'} 1 ms), {evaluations:.2f} "
              f"evaluations per net ({'meets' if evaluations <= 6 else 'misses'} 6)")
    times = {}
    for settled in (64, 256):
        kit = Kit()
        routes = [kit.route([(0, 20.0 * i), (2000, 20.0 * i)]) for i in range(settled)]
        start = time.perf_counter()
        zx._match_geometry(routes, [2000.0] * settled, [5] * settled, [0] * settled, None, [], kit.measure,
                           kit.connector, kit.rebuild, kit.notify, 0.001, 1.0, 5.0, 0, 1.0, 0.0)
        times[settled] = time.perf_counter() - start
    ratio = times[256] / times[64]
    print(f"_match_geometry, settled routes: 64 in {times[64] * 1e3:.1f} ms, 256 in {times[256] * 1e3:.1f} ms, "
          f"ratio {ratio:.2f} ({'meets' if ratio <= 5 else 'misses'} 5)")
    try:
        import gdsfactory as gf
    except ImportError:
        gf = None
    if gf is not None:
        # gdsfactory's bundle router on a 32-port fan, unmatched, for scale;
        # then our matching of its backbones.
        gf.gpdk.PDK.activate()
        c = gf.Component()
        layer = c.kcl.layer(1, 0)
        n = 32
        starts = [gf.Port(f"a{i}", center=(0, 5 * i), width=0.5, orientation=0, layer=layer) for i in range(n)]
        ends = [gf.Port(f"b{i}", center=(1000 + 5 * (n - 1 - i), 400), width=0.5, orientation=270, layer=layer)
                for i in range(n)]
        start = time.perf_counter()
        bundle = gf.routing.route_bundle(c, starts, ends, cross_section="strip", separation=5, radius=10)
        routed = time.perf_counter() - start
        kit = Kit(radius=10)
        routes = [kit.route([(p.x * 1e-3, p.y * 1e-3) for p in r.backbone]) for r in bundle]
        lengths = [kit.measure(r) for r in routes]
        targets = [max(lengths) + 25] * n
        start = time.perf_counter()
        result = zx._match_geometry(routes, targets, [10] * n, [0] * n, None, [], kit.measure, kit.connector,
                                    kit.rebuild, kit.notify, 0.001, 1.0, 5.0, 0, 1.0, 0.0)
        matched = time.perf_counter() - start
        print(f"gdsfactory route_bundle, 32 ports, unmatched: {routed * 1e3:.1f} ms ({routed / n * 1e3:.2f} ms per "
              f"net); our _match_geometry of its backbones: {matched * 1e3:.1f} ms ({matched / n * 1e3:.3f} ms per "
              f"net, handled {result['handled']}, {kit.calls['rebuild'] / n:.2f} evaluations per net)")
    route_time_matching()


def staggered_bundle(nets):
    """Net i leaves (0, 200 i) along +x and ends at (300, 200 i + 40 + 4 (i mod 8)):
    jogs of eight heights, so lengths differ by up to 28 µm."""
    from test_route_auto import ports_only
    a = ports_only(*[((0, 200 * i), 180) for i in range(nets)])
    b = ports_only(*[((300, 200 * i + 40 + 4 * (i % 8)), 0) for i in range(nets)])
    top = zx.Component("top")
    ra, rb = zx.Reference(a), zx.Reference(b)
    top.add(ra, rb)
    return top, [((ra, f"p{i}", 0), (rb, f"p{i}", 0)) for i in range(nets)]


def route_time_matching(nets=32):
    from test_route_auto import arguments

    def geometric(component):
        return zx._route_length(component, None, None)

    def timed(matching):
        best, report = math.inf, None
        for _ in range(3):
            top, pairs = staggered_bundle(nets)
            args = arguments(top, pairs, matching=matching, allow_s_bends=False, bend90_cost=60.0,
                             max_iterations=1000000)
            start = time.perf_counter()
            report = zx._route_auto(*args)
            best = min(best, time.perf_counter() - start)
        return best, report

    plain, _ = timed(None)
    matched, report = timed([(0, zx.PathLengthMatching(), 1.0, geometric)])
    group = report["matching"][0]
    per_net = max(matched - plain, 0.0) / nets * 1e3
    goal = 3.2 / 3
    print(f"_route_auto, {nets} nets: unmatched {plain * 1e3:.1f} ms, matched {matched * 1e3:.1f} ms; matching "
          f"{per_net:.3f} ms per net ({'meets' if per_net <= goal else 'misses'} {goal:.2f} ms), handled "
          f"{group['handled']}, largest residual {max(group['residuals']):.2e} um")


if __name__ == "__main__":
    main()
