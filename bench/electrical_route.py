"""Times _electrical_route on a fan-out through a field of vias, beside the
same instance on a 2 um grid routed net by net by a plain Python heapq A*
and by pyastar2d (when installed), and times _electrical_mesh of the
instance.

The instance for n nets: sources at (0, 4i) um, targets at the right edge (x = 100)
at y = 6i, 1 um pads at both ends as own metal, a band of 0.8 um vias (on both
routing layers) every 6 um between x = 40 and x = 58, width = spacing = 1 um.
Reported: nets per second, whether every net was routed without conflict,
the total length against the Manhattan total, and the time exponent between
sizes. To time on one core: taskset -c 0 python3 bench/electrical_route.py

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/electrical_route.py [--sizes 100 200 400]
"""

import argparse
import heapq
import math
import time
import warnings

import zelphane.extension as zx

M1, M2 = (1, 0), (2, 0)
WIDTH = 100.0
BAND = (40.0, 58.0)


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


def route_ours(n):
    nets, _, obstacles, bounds = instance(n)
    rules = [(M1, 1, 1), (M2, 1, 1)]
    start = time.perf_counter()
    # Nets that cannot be kept apart are left out (and counted) rather than
    # failing the run.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = zx._electrical_route(rules, [obstacles, obstacles], [([0, 1], [0, 1], 0.4, 0.4)], nets, bounds, 8,
                                       20, 0, 0, 1, 0)
    elapsed = time.perf_counter() - start
    total = sum(math.dist(a, b) for r in results if r for _, pts in r[1] for a, b in zip(pts, pts[1:]))
    manhattan = sum(abs(t[0] - s[0]) + abs(t[1] - s[1]) for s, _, t, *_ in nets)
    routed = sum(r is not None for r in results)
    return elapsed, routed, total / manhattan


def mesh_time(n):
    nets, _, obstacles, bounds = instance(n)
    component = zx.Component("field", technology=zx.basic_technology())
    for o in obstacles:
        component.add(M1, o)
    component.add((9, 0), zx.Rectangle(*bounds))  # the routing area only
    targets = [p for net in nets for p in (net[0], net[2])]
    start = time.perf_counter()
    cells = zx._electrical_mesh(component, [(M1, 1, 1), (M2, 1, 1)], targets, 8)
    return time.perf_counter() - start, len(cells)


def grid_instance(n):
    """Blocked cells of the 2 um grid: the vias grown by the spacing and half
    the width; the grid spans the instance's bounds."""
    _, vias, _, bounds = instance(n)
    (x0, y0), (x1, y1) = bounds
    cols, rows = int((x1 - x0) / 2) + 1, int((y1 - y0) / 2) + 1
    blocked = bytearray(cols * rows)
    reach = 0.4 + 1 + 0.5
    for vx, vy in vias:
        for c in range(max(0, int((vx - reach - x0) / 2) - 1), min(cols, int((vx + reach - x0) / 2) + 2)):
            for r in range(max(0, int((vy - reach - y0) / 2) - 1), min(rows, int((vy + reach - y0) / 2) + 2)):
                x, y = x0 + 2 * c, y0 + 2 * r
                if abs(x - vx) < reach and abs(y - vy) < reach:
                    blocked[r * cols + c] = 1
    cell = lambda p: (int(round((p[0] - x0) / 2)), int(round((p[1] - y0) / 2)))
    return blocked, cols, rows, cell


def route_python_astar(n):
    nets, *_ = instance(n)
    blocked, cols, rows, cell = grid_instance(n)
    start = time.perf_counter()
    total = 0
    routed = 0
    order = sorted(range(n), key=lambda i: -abs(6 * i - 4 * i))
    for i in order:
        s, t = cell(nets[i][0]), cell(nets[i][2])
        goal = t[1] * cols + t[0]
        begin = s[1] * cols + s[0]
        g = {begin: 0}
        parent = {begin: -1}
        heap = [(abs(t[0] - s[0]) + abs(t[1] - s[1]), 0, begin)]
        found = False
        while heap:
            _, cost, node = heapq.heappop(heap)
            if node == goal:
                found = True
                break
            if cost > g[node]:
                continue
            x, y = node % cols, node // cols
            for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if 0 <= nx < cols and 0 <= ny < rows:
                    m = ny * cols + nx
                    if blocked[m] and m != goal:
                        continue
                    c = cost + 1
                    if c < g.get(m, 1 << 60):
                        g[m] = c
                        parent[m] = node
                        heapq.heappush(heap, (c + abs(t[0] - nx) + abs(t[1] - ny), c, m))
        if not found:
            continue
        routed += 1
        node = goal
        while node != -1:
            blocked[node] = 1
            node = parent[node]
        total += 2 * g[goal]
    return time.perf_counter() - start, routed


def route_pyastar2d(n):
    try:
        import numpy as np
        import pyastar2d
    except ImportError:
        return None
    nets, *_ = instance(n)
    blocked, cols, rows, cell = grid_instance(n)
    weights = np.where(np.frombuffer(bytes(blocked), dtype=np.uint8).reshape(rows, cols) > 0, np.inf, 1.0)
    weights = weights.astype(np.float32)
    start = time.perf_counter()
    routed = 0
    order = sorted(range(n), key=lambda i: -abs(6 * i - 4 * i))
    for i in order:
        s, t = cell(nets[i][0]), cell(nets[i][2])
        weights[s[1], s[0]] = 1
        weights[t[1], t[0]] = 1
        path = pyastar2d.astar_path(weights, (s[1], s[0]), (t[1], t[0]), allow_diagonal=False)
        if path is None:
            continue
        routed += 1
        weights[path[:, 0], path[:, 1]] = np.inf
    return time.perf_counter() - start, routed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[100, 200, 400])
    args = parser.parse_args()
    previous = None
    print(f"{'n':>5} {'ours s':>9} {'nets/s':>9} {'routed':>7} {'len/manh':>9} {'py A* nets/s':>13} "
          f"{'ratio':>7} {'pyastar2d nets/s':>17} {'ratio':>7} {'mesh s':>8}")
    for n in args.sizes:
        ours, routed, ratio = route_ours(n)
        python_time, _ = route_python_astar(n)
        peer = route_pyastar2d(n)
        mesh, _ = mesh_time(n)
        ours_rate, python_rate = n / ours, n / python_time
        peer_text = f"{n / peer[0]:17.1f} {ours_rate / (n / peer[0]):7.2f}" if peer else f"{'-':>17} {'-':>7}"
        print(f"{n:5d} {ours:9.3f} {ours_rate:9.1f} {routed:4d}/{n:<3d}{ratio:9.4f} {python_rate:13.1f} "
              f"{ours_rate / python_rate:7.1f} {peer_text} {mesh:8.4f}")
        if previous:
            (pn, pt) = previous
            print(f"      time exponent {math.log(ours / pt) / math.log(n / pn):.2f}")
        previous = (n, ours)


if __name__ == "__main__":
    main()
