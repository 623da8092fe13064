"""Writes a digest of what _electrical_route returns on a set of instances, one
line per case: the number of nets routed and left out, and a hash of every
result in order (groups, path layers and points, vias), of the warnings in
order and of the error, if any. Two builds route alike exactly when their
digests are equal:

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/electrical_route_digest.py > after.txt
    PYTHONPATH=/work/baseline/pkg:standins/orthovex python3 bench/electrical_route_digest.py > before.txt
    diff before.txt after.txt

Instances: the benchmark's fan-out through a via field at 25, 50 and 100 nets;
seeded fan-outs with crossing orders among random blocks, on one layer and on
two joined by vias, with and without 45-degree tracks, differing widths,
via costs and end layers; trees of nets joining shared pads; nets ending on
conductors; bundles; and calls that end with an error. `--quick` leaves out the
100-net instance (over a minute before the search was sped up).

Where the module has the test hook _electrical_route_trace, a second line per
case hashes the router's pass records (nets routed and failed, distinct
conflicting pairs) and the track lists and costs of every search; they start
with "trace" so that a comparison with a build without the hook can drop them.
"""

import argparse
import hashlib
import random
import sys
import warnings

import zelphane.extension as zx

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import electrical_route  # noqa: E402

M1, M2 = (1, 0), (2, 0)


def net(a, b, la=0, lb=0, own=(), source=None, target=None, cost=0.0):
    return (a, la, b, lb, list(own), source, target, cost)


def pad(x, y, layer=0, size=1.0):
    return (layer, zx.Rectangle(center=(x, y), size=(size, size)))


def bench_case(n):
    nets, _, obstacles, bounds = electrical_route.instance(n)
    return dict(rules=[(M1, 1, 1), (M2, 1, 1)], obstacles=[obstacles, obstacles],
                vias=[([0, 1], [0, 1], 0.4, 0.4)], nets=nets, bounds=bounds, depth=8, iterations=20, allow_partial=1)


def blocks(rng, count, width, height, keep_out):
    """Random rectangles clear of the points in keep_out by 3 um."""
    found = []
    while len(found) < count:
        w, h = rng.choice((1, 2, 4, 6)), rng.choice((1, 2, 4, 6))
        x, y = rng.randrange(8, int(width) - 8), rng.randrange(0, int(height))
        if any(abs(px - x) < w / 2 + 3 and abs(py - y) < h / 2 + 3 for px, py in keep_out):
            continue
        found.append(zx.Rectangle(center=(x, y), size=(w, h)))
    return found


def fan_case(seed, n, two_layers=True, allow_45=0, widths=(1, 1), iterations=8):
    """n nets from a column on the left to a column on the right, with random
    blocks on each layer; with two layers the right column is shuffled and
    the ends lie on random layers."""
    rng = random.Random(seed)
    width, height = 60 + 2 * n, 5 * n + 10
    slots = list(range(n))
    # One layer cannot cross nets: keep their order there.
    if two_layers:
        rng.shuffle(slots)
    nets, ends = [], []
    for i in range(n):
        a, b = (0, 5 * i + rng.choice((0, 1))), (width, 5 * slots[i] + rng.choice((0, 2)))
        la = rng.randrange(2) if two_layers else 0
        lb = rng.randrange(2) if two_layers else 0
        nets.append(net(a, b, la, lb, own=[pad(*a, la), pad(*b, lb)], cost=rng.choice((0.0, 0.5, 2.0))))
        ends += [a, b]
    layers = 2 if two_layers else 1
    rules = [(M1, widths[0], 1), (M2, widths[1], 1)][:layers]
    obstacles = [blocks(rng, n // 2 + 3, width, height, ends) for _ in range(layers)]
    vias = [([0, 1], [0, 1], 0.4, 0.4)] if two_layers else []
    bounds = ((-6, -6), (width + 6, height + 6))
    return dict(rules=rules, obstacles=obstacles, vias=vias, nets=nets, bounds=bounds, depth=7,
                iterations=iterations, allow_45=allow_45, allow_partial=1)


def tree_case(seed, n):
    """Pairs of nets sharing a source pad, joined as trees."""
    rng = random.Random(seed)
    width, height = 70, 8 * n + 10
    nets, ends = [], []
    for i in range(n):
        a = (0, 8 * (i // 2))
        b = (width - rng.randrange(0, 20), 8 * i // 2 + rng.choice((0, 3, 5)))
        shared = pad(*a, size=2.0)
        nets.append(net(a, b, own=[shared, pad(*b)], cost=0.5))
        ends += [a, b]
    obstacles = blocks(rng, n // 2 + 2, width, height, ends)
    return dict(rules=[(M1, 1, 1), (M2, 1, 1)], obstacles=[obstacles, obstacles], vias=[([0, 1], [0, 1], 0.4, 0.4)],
                nets=nets, bounds=((-6, -6), (width + 6, height + 6)), depth=7, iterations=6, allow_partial=1,
                join_group_metal=1)


def conductor_case(seed, n):
    """Nets that may end anywhere on a bar at the target, some starting on
    one."""
    rng = random.Random(seed)
    width, height = 60, 6 * n + 10
    nets, ends = [], []
    for i in range(n):
        a, b = (0, 6 * i), (width, 6 * (n - 1 - i) + 1)
        bar = [(M1, zx.Rectangle((width - 3, b[1] - 0.5), (width + 1, b[1] + 0.5)))]
        source = [(M1, zx.Rectangle((-1, a[1] - 0.5), (2, a[1] + 0.5)))] if rng.random() < 0.5 else None
        nets.append(net(a, b, own=[pad(*a)], source=source, target=bar, cost=1.0))
        ends += [a, b]
    obstacles = blocks(rng, n, width, height, ends)
    return dict(rules=[(M1, 1, 1), (M2, 1, 1)], obstacles=[obstacles, obstacles], vias=[([0, 1], [0, 1], 0.4, 0.4)],
                nets=nets, bounds=((-6, -6), (width + 6, height + 6)), depth=7, iterations=6, allow_partial=1)


def bundle_case(members, dx, run, obstacles=()):
    nets = [net((2 * k, 0), (2 * k + dx, run), own=[pad(2 * k, 0)]) for k in range(members)]
    return dict(rules=[(M1, 1, 1)], obstacles=[list(obstacles)], vias=[], nets=nets,
                bounds=((-10, -10), (2 * members + dx + 10, run + 10)), depth=6, iterations=1, bundle=1)


def cases(quick):
    sizes = (25, 50) if quick else (25, 50, 100)
    for n in sizes:
        yield f"via-field-{n}", bench_case(n)
    for seed in (1, 2, 3):
        yield f"fan-two-layers-{seed}", fan_case(seed, 24)
        yield f"fan-one-layer-{seed}", fan_case(seed, 12, two_layers=False)
        yield f"fan-45-{seed}", fan_case(seed, 16, allow_45=1)
        yield f"fan-widths-{seed}", fan_case(seed, 20, widths=(1, 2), iterations=5)
        yield f"trees-{seed}", tree_case(seed, 12)
        yield f"conductors-{seed}", conductor_case(seed, 10)
    yield "bundle-free", bundle_case(5, 40, 60)
    yield "bundle-around-block", bundle_case(4, 40, 60, [zx.Rectangle((20, 25), (30, 35))])
    yield "bundle-no-route", bundle_case(4, 40, 60, [zx.Rectangle((25, 40), (45, 45))])
    strict = fan_case(4, 10, two_layers=False, iterations=3)
    strict["allow_partial"] = 0
    yield "fan-one-layer-strict", strict
    strict = fan_case(5, 16, iterations=4)
    strict["allow_partial"] = 0
    yield "fan-two-layers-strict", strict


ARGUMENTS = ("rules", "obstacles", "vias", "nets", "bounds", "depth", "iterations", "bundle", "allow_45",
             "allow_partial", "join_group_metal")


def arguments(case):
    defaults = dict(bundle=0, allow_45=0, allow_partial=0, join_group_metal=0)
    return [case.get(name, defaults.get(name)) for name in ARGUMENTS]


def run(function, case):
    """(outcome, warnings): the function's value, or (exception type, text)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = function(*arguments(case))
        except Exception as error:  # noqa: BLE001 - the error is part of the digest
            outcome = (type(error).__name__, str(error))
    return outcome, [f"{w.category.__name__}: {w.message}" for w in caught]


def describe(results, caught):
    h = hashlib.sha1()
    h.update(repr(results).encode())
    h.update(repr(caught).encode())
    if isinstance(results, tuple):
        summary = f"error {results[0]}"
    else:
        summary = f"routed {sum(r is not None for r in results)}/{len(results)}"
    return f"{summary} warnings {len(caught)} {h.hexdigest()}"


def trace_digest(trace):
    """The parts of a trace that must not change: per pass the nets routed
    and failed and the distinct conflicting pairs; per search the net, its
    tracks and cost."""
    h = hashlib.sha1()
    for p in trace["passes"]:
        h.update(repr((p["routed"], p["failed"], p["pairs"])).encode())
    for s in trace["searches"]:
        h.update(repr((s["pass"], s["net"], s["tracks"], s["cost"])).encode())
    passes = ",".join(f"{p['routed']}/{p['pairs']}" for p in trace["passes"])
    return f"passes {passes} {h.hexdigest()}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    traced = getattr(zx, "_electrical_route_trace", None)
    for name, case in cases(args.quick):
        results, caught = run(zx._electrical_route, case)
        print(f"{name} {describe(results, caught)}", flush=True)
        if traced:
            outcome, _ = run(traced, case)
            if isinstance(outcome, tuple) and isinstance(outcome[0], str):
                print(f"trace {name} error {outcome[0]}", flush=True)
            else:
                print(f"trace {name} {trace_digest(outcome[1])}", flush=True)


if __name__ == "__main__":
    main()
