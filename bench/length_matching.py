"""Times the planning hooks of length matching on a bus of 32 nets (and 256):
insert sizes, resolved targets, insert corners, the bus-riding plan and the
bend census plan, in microseconds per call, beside the goal of 50 µs per call
for 32 nets. The geometry matcher and route-time matching are not built yet;
their cases are reported as such.

To time on one core: taskset -c 0 python3 bench/length_matching.py

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/length_matching.py
"""

import math
import time

import zelphane.extension as zx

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
    print("_match_geometry and route-time matching: not built yet")


if __name__ == "__main__":
    main()
