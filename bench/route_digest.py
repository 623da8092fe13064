"""Writes a digest of what automatic optical routing gives on the routing
benchmarks' designs, one line per net and one per case: every field of the
per-net report except the times (success, message, iterations, search
counters, bends, crossings, cost, blocking and violating nets), the totals,
and a hash of the routes built into the component (each route's references
with their placement and every structure in order). Two builds route alike
exactly when their digests are equal:

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/route_digest.py > before.txt
    ... change, rebuild ...
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/route_digest.py > after.txt
    diff before.txt after.txt

Each case runs in a forked child (flushed as it ends); `--cases` picks some
by name, `--list` names them.
"""

import argparse
import hashlib
import os
import sys

# Idle BLAS threads of the parent would deadlock the forked children.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import route_auto  # noqa: E402
from process_memory import in_fork_child  # noqa: E402
from result_digest import ordered_structures_digest, reference_text  # noqa: E402

# name: (grid um, nets, crossing component, 45-degree bend, max_crossings)
CASES = {
    "one-5um": (5.0, 1, False, False, -1),
    "one-2um": (2.0, 1, False, False, -1),
    "nets8-5um": (5.0, 8, False, False, -1),
    "nets16-5um": (5.0, 16, False, False, -1),
    "nets8-5um-crossings": (5.0, 8, True, False, -1),
    "nets16-5um-crossings": (5.0, 16, True, False, -1),
    "nets16-5um-no-crossings": (5.0, 16, True, False, 0),
    "nets8-5um-diagonal": (5.0, 8, True, True, -1),
    "nets64-5um": (5.0, 64, False, False, -1),
    "nets64-5um-crossings": (5.0, 64, True, False, -1),
}


def route_lines(name, report, top):
    lines = []
    for route in report["routes"]:
        fields = {key: value for key, value in route.items() if not key.endswith("_time_us")}
        lines.append(f"{name} net {route['net_key']}: {fields}")
    totals = {key: value for key, value in report.items() if key != "routes" and not key.endswith("_time_us")}
    lines.append(f"{name} totals: {totals}")
    routes = hashlib.sha1()
    count = 0
    for reference in top.references:
        component = reference.component
        if not component.name.startswith("route_auto_"):
            continue
        count += 1
        routes.update(reference_text(reference).encode())
        for inner in component.references:
            routes.update(reference_text(inner).encode())
        for layer, structures in component.get_structures().items():
            routes.update(f"{layer}: {ordered_structures_digest(structures)}".encode())
    lines.append(f"{name} routes: {count} built, {routes.hexdigest()}")
    return lines


def measure(name, results):
    import zelphane.extension as zx

    grid, nets, crossing, diagonal, max_crossings = CASES[name]
    top, arguments = route_auto.instance(grid, nets, crossing, diagonal, max_crossings)
    try:
        report = zx._route_auto(*arguments)
    except Exception as error:  # the refusal is the behaviour to compare
        results.put([f"{name} raised {type(error).__name__}: {error}"])
        return
    results.put(route_lines(name, report, top))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="+", choices=list(CASES), default=list(CASES))
    parser.add_argument("--list", action="store_true")
    options = parser.parse_args()
    if options.list:
        print("\n".join(CASES))
        return
    for name in options.cases:
        print("\n".join(in_fork_child(measure, name)), flush=True)


if __name__ == "__main__":
    main()
