"""Times the parametric generators, best of N runs, with the peak memory each
call adds, beside gdsfactory's components of the same shapes where it has
them:

- grating(0.5, 10^6, 1): a million rectangular teeth, returned as Python
  Rectangles; beside it gdsfactory's grating_coupler_rectangular at a smaller
  count (it builds a layout cell through KLayout, so a million teeth take it
  far too long) and ours at that count too, for the ratio;
- focused_grating with 1000 teeth (and an input region), returned as Circle
  ring sectors; beside it gdsfactory's grating_coupler_elliptical with 1000
  periods, which outlines every tooth as a polygon;
- apodized_grating and apodized_focused_grating with 10^5 and 1000 teeth,
  ruler and vernier_scale with 10^5 markers, mmi with 2 x 1000 ports.

Each case runs in a forked child, so one case's peak memory does not hide
another's. To time on one core: taskset -c 0 python3 bench/generators.py

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/generators.py
`--repeat N` sets the number of runs; gdsfactory is left out when it is not
installed, or with `--no-peers`.
"""

import argparse
import math
import time

import zelphane.extension as zx
from process_memory import in_fork_child, peak_kib, reset_peak, resident_kib

try:
    import gdsfactory as gf
except ImportError:
    gf = None

PEER_TEETH = 10**4


def ours_cases():
    return {
        "grating 10^6 teeth": lambda: zx.grating(0.5, 10**6, 1),
        f"grating {PEER_TEETH} teeth": lambda: zx.grating(0.5, PEER_TEETH, 1),
        "grating 10^6 teeth, fill expression": lambda: zx.grating(0.5, 10**6, 1, "0.2 + 0.6*u", 20, 0.5),
        "focused_grating 1000 teeth": lambda: zx.focused_grating(1.554, 0.6482, 0.3735, 10, 999 * 0.6482,
                                                                 angle=40, input_width=0.5),
        "apodized_grating 10^5 teeth": lambda: zx.apodized_grating([0.2, 0.25] * 50000, [0.3, 0.35] * 50000, 10),
        "apodized_focused_grating 1000": lambda: zx.apodized_focused_grating([0.2, 0.25] * 500, 0.3,
                                                                             [2.7, 2.8] * 500, 0.37, 10,
                                                                             width=12, input_width=0.5),
        "ruler 10^5 markers": lambda: zx.ruler(1, 1, 0.1, num_markers=10**5),
        "ruler 10^5 triangles": lambda: zx.ruler(1, 1, 0.1, num_markers=10**5, triangular_marker=True),
        "vernier_scale 2 x 10^5": lambda: zx.vernier_scale(1, 1, 0.1, divider=10**5 - 1),
        "mmi 2 x 1000 ports": lambda: zx.mmi(10, 4000, 1000, 5, 0.5, 1.5),
    }


def peer_cases():
    def prepare():
        gf.gpdk.PDK.activate()

    def rectangular():
        gf.clear_cache()
        return gf.components.grating_coupler_rectangular(n_periods=PEER_TEETH, period=0.5, fill_factor=0.5)

    def elliptical():
        gf.clear_cache()
        return gf.components.grating_coupler_elliptical(n_periods=1000)

    return prepare, {
        f"grating {PEER_TEETH} teeth": rectangular,
        "focused_grating 1000 teeth": elliptical,
    }


def measure(name, peer, repeat, results):
    if peer:
        prepare, cases = peer_cases()
        prepare()
    else:
        cases = ours_cases()
    call = cases[name]
    best = math.inf
    growth = 0
    for _ in range(repeat):
        before = resident_kib()
        reset_peak()
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
        growth = max(growth, peak_kib() - before)
        del result
    results.put((best, growth))


def run(name, peer, repeat):
    return in_fork_child(measure, name, peer, repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--no-peers", action="store_true")
    options = parser.parse_args()
    peers = {} if gf is None or options.no_peers else peer_cases()[1]
    for name in ours_cases():
        seconds, memory = run(name, False, options.repeat)
        text = f"{name:<38} ours {seconds * 1e3:9.2f} ms {memory / 1024:8.1f} MiB"
        if name in peers:
            peer_seconds, peer_memory = run(name, True, max(1, min(options.repeat, 2)))
            text += (f" | gdsfactory {peer_seconds * 1e3:9.2f} ms {peer_memory / 1024:8.1f} MiB,"
                     f" ratio {seconds / peer_seconds:.3g}")
        print(text, flush=True)


if __name__ == "__main__":
    main()
