"""Times _route_auto on a batch of nets fanning out from one device to
another around an obstacle, with the peak memory each run adds, and a single
long search across a field of obstacles (iterations per second). Beside the
batch it times gdsfactory's route_bundle on the same ports where gdsfactory
is installed: a bundle router that lays out parallel manhattan routes
without searching around obstacles, so its figure is a reference for the
layout work, not for the search.

Each case runs in a forked child, so one case's peak memory does not hide
another's. To time on one core: taskset -c 0 python3 bench/routing.py

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/routing.py [--nets N] [--no-peers]
"""

import argparse
import math
import multiprocessing
import time

from process_memory import peak_kib, reset_peak, resident_kib

SPEC_ARGS = ("Strip", 2, (-1, 1))
RADIUS = 5
PITCH = 5


def ours_batch(nets):
    import zelphane.extension as zx
    from zelphane.extension import Component, Path, Port, PortSpec, Rectangle, Reference

    spec = PortSpec(*SPEC_ARGS, path_profiles=[(0.5, 0, (1, 0))])

    def two_port(name, path, end, direction):
        c = Component(name)
        c.add((1, 0), path)
        c.add_port(Port((0, 0), 0, spec), "P0")
        c.add_port(Port(end, direction, spec), "P1")
        return c

    def straight(endpoint, port_spec):
        length = math.hypot(*endpoint)
        return two_port("straight", Path((0, 0), 0.5).segment((length, 0)), (length, 0), 180)

    def s_bend(length, offset, port_spec):
        return two_port("s_bend", Path((0, 0), 0.5).s_bend((length, offset)), (length, offset), 180)

    bend = two_port("bend", Path((0, 0), 0.5).turn(90, RADIUS), (RADIUS, RADIUS), 270)
    half = 10 + nets * PITCH / 2
    a = Component("a")
    a.add((1, 0), Rectangle(center=(0, 0), size=(2 * half, 2 * half)))
    b = Component("b")
    b.add((1, 0), Rectangle(center=(0, 0), size=(2 * half, 2 * half)))
    for i in range(nets):
        y = (i - nets / 2) * PITCH
        a.add_port(Port((half, y), 180, spec), f"o{i}")
        b.add_port(Port((-half, y), 0, spec), f"i{i}")
    top = Component("top")
    ra = Reference(a)
    rb = Reference(b, (2 * half + 60 + nets * PITCH, nets * PITCH))
    top.add(ra, rb)
    block = Rectangle(center=(half + 30 + nets * PITCH / 2, -half), size=(10, 2 * half))
    pairs = [((ra, f"o{i}", 0), (rb, f"i{i}", 0)) for i in range(nets)]

    def call():
        zx._route_auto(top, pairs, bend, None, None, straight, {}, s_bend, {}, spec, [block, ra, rb], -1, True,
                       RADIUS, 1.0, 1000000, 1.0, 20.0, 5.0, 20.0, 0.0, 0, 0.0, [(1, 0)], 1.0, None, -1.0, 3, 0.5,
                       True, True, False, None)
    return call


def ours_search():
    import zelphane.extension as zx
    from zelphane.extension import Component, Path, Port, PortSpec, Rectangle, Reference

    spec = PortSpec(*SPEC_ARGS, path_profiles=[(0.5, 0, (1, 0))])
    bend = Component("bend")
    bend.add((1, 0), Path((0, 0), 0.5).turn(90, RADIUS))
    bend.add_port(Port((0, 0), 0, spec), "P0")
    bend.add_port(Port((RADIUS, RADIUS), 270, spec), "P1")

    def straight(endpoint, port_spec):
        length = math.hypot(*endpoint)
        c = Component("straight")
        c.add((1, 0), Path((0, 0), 0.5).segment((length, 0)))
        c.add_port(Port((0, 0), 0, spec), "P0")
        c.add_port(Port((length, 0), 180, spec), "P1")
        return c

    def s_bend(length, offset, port_spec):
        c = Component("s_bend")
        c.add((1, 0), Path((0, 0), 0.5).s_bend((length, offset)))
        c.add_port(Port((0, 0), 0, spec), "P0")
        c.add_port(Port((length, offset), 180, spec), "P1")
        return c

    a = Component("a")
    a.add_port(Port((0, 0), 180, spec), "o")
    b = Component("b")
    b.add_port(Port((0, 0), 0, spec), "i")
    top = Component("top")
    ra, rb = Reference(a), Reference(b, (1000, 1000))
    top.add(ra, rb)
    # Staggered walls: the search has to find its way through their gaps.
    walls = [Rectangle(center=(100 * k, 500 + (150 if k % 2 else -150)), size=(4, 900)) for k in range(1, 10)]
    holder = {}

    def call():
        report = zx._route_auto(top, [((ra, "o", 0), (rb, "i", 0))], bend, None, None, straight, {}, s_bend, {},
                                spec, walls, -1, False, RADIUS, 1.0, 10000000, 1.0, 20.0, 5.0, 20.0, 0.0, 0, 0.0,
                                [(1, 0)], 1.0, None, -1.0, 0, 0.5, False, False, False, None)
        holder["report"] = report
    return call, holder


def peer_batch(nets):
    import gdsfactory as gf

    gf.gpdk.PDK.activate()
    half = 10 + nets * PITCH / 2
    runs = [0]

    def device(name, x, orientation):
        c = gf.Component(name)
        c.add_polygon([(-half, -half), (half, -half), (half, half), (-half, half)], layer=(1, 0))
        for i in range(nets):
            c.add_port(f"p{i}", center=(x, (i - nets / 2) * PITCH), width=0.5, orientation=orientation, layer=(1, 0))
        return c

    def call():
        # Cell names must be new in every run.
        runs[0] += 1
        top = gf.Component(f"top{runs[0]}")
        ra = top.add_ref(device(f"a{runs[0]}", half, 0))
        rb = top.add_ref(device(f"b{runs[0]}", -half, 180))
        rb.move((2 * half + 60 + nets * PITCH, nets * PITCH))
        gf.routing.route_bundle(top, [ra.ports[f"p{i}"] for i in range(nets)],
                                [rb.ports[f"p{i}"] for i in range(nets)], cross_section="strip", radius=RADIUS)
    return call


def measure(case, nets, repeat, results):
    holder = None
    if case == "ours":
        call = ours_batch(nets)
    elif case == "search":
        call, holder = ours_search()
    else:
        call = peer_batch(nets)
    best, growth = math.inf, 0
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
    extra = None
    if holder:
        route = holder["report"]["routes"][0]
        extra = (route["success"], route["iterations"], route["search_time_us"])
    results.put((best, growth, extra))


def run(case, nets, repeat):
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    child = context.Process(target=measure, args=(case, nets, repeat, results))
    child.start()
    while True:
        try:
            outcome = results.get(timeout=1)
            break
        except Exception:
            if not child.is_alive():
                raise SystemExit(f"The {case} case failed.")
    child.join()
    return outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nets", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-peers", action="store_true")
    options = parser.parse_args()

    best, growth, _ = run("ours", options.nets, options.repeat)
    print(f"_route_auto, {options.nets} nets around a block: {best:.3f} s, "
          f"{options.nets / best:.0f} nets/s, peak +{growth / 1024:.1f} MiB")
    if not options.no_peers:
        try:
            import gdsfactory  # noqa: F401
        except ImportError:
            print("gdsfactory not installed: no peer figure")
        else:
            peer, peer_growth, _ = run("peer", options.nets, options.repeat)
            print(f"gdsfactory route_bundle, {options.nets} nets (no obstacle search): {peer:.3f} s, "
                  f"peak +{peer_growth / 1024:.1f} MiB; ratio {best / peer:.2f}")
    best, growth, (success, iterations, search_us) = run("search", options.nets, options.repeat)
    print(f"one search through 9 staggered walls: {best:.3f} s, success {success}, {iterations} iterations, "
          f"{iterations / max(search_us, 1) * 1e6:.0f} iterations/s, peak +{growth / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
