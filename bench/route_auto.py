"""Times _route_auto on 64 nets between two rows of ports, past three
rectangular obstacles, at grids of 5 um and 2 um: wall time, nets routed,
search iterations per second, the report's phase times and the peak memory
each run adds. Beside it, on the same grid and cost model, one net through a
plain Python A* over (cell, direction) states, and where gdsfactory is
installed its route_astar (one net, same obstacles) and route_bundle (all
nets, no obstacles: a bundle router that does not search).

Nets: source i at (0, 20 i), target i at (2000, 600 + 20 i); bend radius
10 um, clearance 2 um. Each case runs in a forked child so that its peak
memory stands alone; a run longer than 3 s is not repeated and a case still
running after --limit seconds is stopped. The devices' rectangles lie off the
collision layer, so routes may pass behind the ports. To time on one core:
taskset -c 0 python3 bench/route_auto.py

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/route_auto.py [--grids 5 2] [--nets 64] [--limit 900] [--no-peers]
"""

import argparse
import heapq
import math
import multiprocessing
import time

from process_memory import peak_kib, reset_peak, resident_kib

NETS = 64
PITCH = 20
TARGET_X = 2000
TARGET_Y = 600
RADIUS = 10
CLEARANCE = 2
WIDTH = 0.5
STRAIGHT_COST = 1.0
BEND_COST = 10.0
# (centre, size) in um.
OBSTACLES = [((600, 300), (200, 700)), ((1100, 900), (200, 600)), ((1500, 300), (150, 500))]


def instance(grid, nets, crossing=False, diagonal=False, max_crossings=-1, tag=""):
    """The component and the 33 _route_auto arguments of the benchmark's
    design: `nets` nets past the three obstacles on a `grid` um grid, with a
    crossing component and a 45-degree bend when asked."""
    from zelphane.extension import Component, Path, Port, PortSpec, Rectangle, Reference

    spec = PortSpec("Strip", 2, (-1, 1), path_profiles=[(WIDTH, 0, (1, 0))])

    def two_port(name, path, end, direction):
        c = Component(name)
        c.add((1, 0), path)
        c.add_port(Port((0, 0), 0, spec), "P0")
        c.add_port(Port(end, direction, spec), "P1")
        return c

    def straight(endpoint, port_spec):
        # Drawn along the displacement, so a diagonal one ends on its port.
        angle = math.degrees(math.atan2(endpoint[1], endpoint[0]))
        c = Component("straight")
        c.add((1, 0), Path((0, 0), WIDTH).segment(tuple(endpoint)))
        c.add_port(Port((0, 0), angle, spec), "P0")
        c.add_port(Port(tuple(endpoint), angle + 180, spec), "P1")
        return c

    def s_bend(length, offset, port_spec):
        return two_port("s_bend", Path((0, 0), WIDTH).s_bend((length, offset)), (length, offset), 180)

    bend = two_port("bend", Path((0, 0), WIDTH).turn(90, RADIUS), (RADIUS, RADIUS), 270)
    bend45 = None
    if diagonal:
        # Straight pieces, so that its end port lies on the grid.
        bend45 = two_port("bend45", Path((0, 0), WIDTH).segment((4, 0)).segment((10, 6)), (10, 6), 225)
    cross = None
    if crossing:
        arm = 3
        cross = Component("crossing")
        cross.add((1, 0), Rectangle(center=(0, 0), size=(2 * arm, WIDTH)),
                  Rectangle(center=(0, 0), size=(WIDTH, 2 * arm)))
        for name, centre, direction in (("w", (-arm, 0), 0), ("e", (arm, 0), 180), ("s", (0, -arm), 90),
                                        ("n", (0, arm), 270)):
            cross.add_port(Port(centre, direction, spec), name)
    a = Component(f"a{tag}")
    b = Component(f"b{tag}")
    a.add((2, 0), Rectangle(center=(-10, PITCH * (nets - 1) / 2), size=(20, PITCH * nets)))
    b.add((2, 0), Rectangle(center=(10, PITCH * (nets - 1) / 2), size=(20, PITCH * nets)))
    for i in range(nets):
        a.add_port(Port((0, PITCH * i), 180, spec), f"o{i}")
        b.add_port(Port((0, PITCH * i), 0, spec), f"i{i}")
    top = Component(f"top{tag}")
    ra, rb = Reference(a), Reference(b, (TARGET_X, TARGET_Y))
    top.add(ra, rb)
    blocks = [Rectangle(center=c, size=s) for c, s in OBSTACLES]
    pairs = [((ra, f"o{i}", 0), (rb, f"i{i}", 0)) for i in range(nets)]
    return top, [top, pairs, bend, bend45, cross, straight, {}, s_bend, {}, spec, blocks, max_crossings, True,
                 RADIUS, grid, 10000000, STRAIGHT_COST, BEND_COST, 5.0, 20.0, 0.0, 0, 0.0, [(1, 0)], CLEARANCE,
                 None, -1.0, 3, 0.5, True, True, False, None]


def ours(grid, nets):
    import zelphane.extension as zx

    runs = [0]

    def call():
        runs[0] += 1
        _, arguments = instance(grid, nets, tag=str(runs[0]))
        return zx._route_auto(*arguments)
    return call


def python_astar(grid):
    """A plain A* over (cell, direction): a straight step of one cell costs
    the straight cost, a 90-degree bend advances R/G cells along and across
    at the bend cost; cells whose centre lies within clearance plus half a
    width of an obstacle are blocked, and a move must keep off them."""
    reach = CLEARANCE + WIDTH / 2
    k = round(RADIUS / grid)
    blocked = set()
    for (cx, cy), (sx, sy) in OBSTACLES:
        x0, x1 = math.floor((cx - sx / 2 - reach) / grid), math.ceil((cx + sx / 2 + reach) / grid)
        y0, y1 = math.floor((cy - sy / 2 - reach) / grid), math.ceil((cy + sy / 2 + reach) / grid)
        for x in range(x0, x1 + 1):
            for y in range(y0, y1 + 1):
                if (abs(x * grid - cx) <= sx / 2 + reach and abs(y * grid - cy) <= sy / 2 + reach):
                    blocked.add((x, y))
    source, target = (0, 0), (round(TARGET_X / grid), round(TARGET_Y / grid))
    margin = 4 * (k + 1) + max(target) // 2
    xmin, ymin = -margin, -margin
    xmax = max(round((c[0] + s[0] / 2) / grid) for c, s in OBSTACLES + [((TARGET_X, 0), (0, 0))]) + margin
    ymax = max(round((c[1] + s[1] / 2) / grid) for c, s in OBSTACLES + [((0, TARGET_Y), (0, 0))]) + margin
    steps = ((1, 0), (0, 1), (-1, 0), (0, -1))

    def free(x, y):
        return xmin <= x <= xmax and ymin <= y <= ymax and (x, y) not in blocked

    def h(x, y):
        return STRAIGHT_COST * (abs(target[0] - x) + abs(target[1] - y))

    def call():
        start = (source[0], source[1], 0)
        best = {start: 0.0}
        heap = [(h(*source), 0.0, start)]
        iterations = 0
        while heap:
            f, g, state = heapq.heappop(heap)
            iterations += 1
            if g > best[state]:
                continue
            x, y, d = state
            if (x, y) == target and d == 0:
                return iterations, g
            dx, dy = steps[d]
            moves = []
            if free(x + dx, y + dy):
                moves.append(((x + dx, y + dy, d), STRAIGHT_COST))
            for turn in (1, 3):
                e = (d + turn) % 4
                ex, ey = steps[e]
                cells = [(x + dx * j, y + dy * j) for j in range(1, k + 1)]
                cells += [(x + dx * k + ex * j, y + dy * k + ey * j) for j in range(1, k + 1)]
                if all(free(*c) for c in cells):
                    moves.append(((cells[-1][0], cells[-1][1], e), BEND_COST))
            for nxt, cost in moves:
                g2 = g + cost
                if g2 < best.get(nxt, math.inf):
                    best[nxt] = g2
                    heapq.heappush(heap, (g2 + h(nxt[0], nxt[1]), g2, nxt))
        return iterations, None
    return call


def peer_astar(grid):
    import gdsfactory as gf

    gf.gpdk.PDK.activate()
    runs = [0]
    bend = gf.components.bend_circular(radius=RADIUS, cross_section="strip")

    def call():
        runs[0] += 1
        top = gf.Component(f"astar{runs[0]}")
        for (cx, cy), (sx, sy) in OBSTACLES:
            top.add_polygon([(cx - sx / 2, cy - sy / 2), (cx + sx / 2, cy - sy / 2), (cx + sx / 2, cy + sy / 2),
                             (cx - sx / 2, cy + sy / 2)], layer=(1, 0))
        top.add_port("a", center=(0, 0), width=WIDTH, orientation=0, layer=(1, 0))
        top.add_port("b", center=(TARGET_X, TARGET_Y), width=WIDTH, orientation=180, layer=(1, 0))
        # Its default bend is an electrical wire corner, which a strip cannot take.
        gf.routing.route_astar(top, top.ports["a"], top.ports["b"], resolution=grid, avoid_layers=[(1, 0)],
                               distance=CLEARANCE, cross_section="strip", bend=bend)
    return call


def peer_bundle(nets):
    import gdsfactory as gf

    gf.gpdk.PDK.activate()
    runs = [0]

    def call():
        runs[0] += 1
        top = gf.Component(f"bundle{runs[0]}")
        a = gf.Component(f"ba{runs[0]}")
        b = gf.Component(f"bb{runs[0]}")
        for i in range(nets):
            a.add_port(f"o{i}", center=(0, PITCH * i), width=WIDTH, orientation=0, layer=(1, 0))
            b.add_port(f"i{i}", center=(0, PITCH * i), width=WIDTH, orientation=180, layer=(1, 0))
        ra = top.add_ref(a)
        rb = top.add_ref(b)
        rb.move((TARGET_X, TARGET_Y))
        gf.routing.route_bundle(top, [ra.ports[f"o{i}"] for i in range(nets)],
                                [rb.ports[f"i{i}"] for i in range(nets)], cross_section="strip", radius=RADIUS)
    return call


def measure(case, grid, nets, repeat, results):
    call = {"ours": lambda: ours(grid, nets), "python": lambda: python_astar(grid),
            "astar": lambda: peer_astar(grid), "bundle": lambda: peer_bundle(nets)}[case]()
    best, growth, extra = math.inf, 0, None
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        outcome = call()
        elapsed = time.perf_counter() - start
        growth = max(growth, peak_kib() - before)
        if elapsed < best:
            best, extra = elapsed, outcome
        # A long run is not repeated.
        if elapsed > 3:
            break
    if case == "ours":
        routes = extra["routes"]
        extra = {key: extra[key] for key in ("successful_nets", "total_nets", "route_all_time_us", "prepare_time_us",
                                             "initial_route_time_us", "reroute_time_us", "cleanup_time_us")}
        extra["iterations"] = sum(r["iterations"] for r in routes)
        extra["search_us"] = sum(r["search_time_us"] for r in routes)
        extra["failures"] = sorted({r["failure_message"] for r in routes if not r["success"]})
    results.put((best, growth, extra))


def run(case, grid, nets, repeat, limit):
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    child = context.Process(target=measure, args=(case, grid, nets, repeat, results))
    start = time.perf_counter()
    child.start()
    while True:
        try:
            outcome = results.get(timeout=1)
            break
        except Exception:
            if not child.is_alive():
                print(f"  the {case} case failed")
                return None
            if time.perf_counter() - start > limit:
                child.kill()
                child.join()
                print(f"  the {case} case ({nets} nets) did not finish within {limit:g} s")
                return None
    child.join()
    return outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grids", type=float, nargs="+", default=[5.0, 2.0])
    parser.add_argument("--nets", type=int, default=NETS)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--limit", type=float, default=900, help="seconds after which a case is stopped")
    options = parser.parse_args()
    try:
        import gdsfactory  # noqa: F401
        peers = not options.no_peers
    except ImportError:
        print("gdsfactory not installed: no peer figures")
        peers = False

    for grid in options.grids:
        print(f"grid {grid:g} um")
        r = None
        outcome = run("ours", grid, options.nets, options.repeat, options.limit)
        if outcome:
            best, growth, r = outcome
            rate = r["iterations"] / max(r["search_us"], 1) * 1e6
            print(f"  _route_auto, {options.nets} nets: {best:.3f} s, routed {r['successful_nets']}/{r['total_nets']}, "
                  f"{r['iterations']} iterations, {rate:.0f} iterations/s, peak +{growth / 1024:.1f} MiB")
            print("  phases (ms): " + ", ".join(
                f"{key[:-8]} {r[key] / 1000:.1f}" for key in ("route_all_time_us", "prepare_time_us",
                                                             "initial_route_time_us", "reroute_time_us",
                                                             "cleanup_time_us")))
            for message in r["failures"]:
                print(f"  failure: {message}")
        one = math.nan
        outcome = run("python", grid, 1, 1, options.limit)
        if outcome:
            py_best, py_growth, (iterations, cost) = outcome
            py_rate = iterations / py_best
            line = (f"  Python A*, one net: {py_best:.3f} s, {iterations} iterations, {py_rate:.0f} iterations/s, "
                    f"cost {cost}, peak +{py_growth / 1024:.1f} MiB")
            if r:
                line += f"; search throughput ratio {rate / py_rate:.1f}x"
            print(line)
        outcome = run("ours", grid, 1, options.repeat, options.limit)
        if outcome:
            one = outcome[0]
            print(f"  _route_auto, one net: {one:.3f} s, peak +{outcome[1] / 1024:.1f} MiB")
        if peers:
            outcome = run("astar", grid, 1, 1, options.limit)
            if outcome:
                print(f"  gdsfactory route_astar, one net: {outcome[0]:.3f} s, peak +{outcome[1] / 1024:.1f} MiB"
                      f"; ratio to our one net {outcome[0] / one:.1f}x")
    if peers:
        outcome = run("bundle", 0, options.nets, options.repeat, options.limit)
        if outcome:
            print(f"gdsfactory route_bundle, {options.nets} nets, no obstacles: {outcome[0]:.3f} s, "
                  f"peak +{outcome[1] / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
