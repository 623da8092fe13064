"""Times _pack_rectangles on random rectangles for every placement rule, in
input order and as one batch (the batch scores every remaining rectangle
against every free rectangle at each step).

Run against a development build: PYTHONPATH=build/dev/pkg python3 bench/pack_rectangles.py [count]
"""
import sys
import time

import numpy

import zelphane.extension as zx


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    sizes = numpy.random.default_rng(1).uniform(1, 20, size=(count, 2)).round(3)
    area = float((sizes[:, 0] * sizes[:, 1]).sum())
    for in_order in (True, False):
        for method in ("blsf", "bssf", "baf", "bl", "cp"):
            start = time.perf_counter()
            result = zx._pack_rectangles(sizes, method, (0, 0), 1.0, 1.05, in_order, True)
            elapsed = time.perf_counter() - start
            right = max(x + (s[1] if r else s[0]) for (i, (x, y), r), s in ((p, sizes[p[0]]) for p in result))
            top = max(y + (s[0] if r else s[1]) for (i, (x, y), r), s in ((p, sizes[p[0]]) for p in result))
            print(f"{count} rectangles, {method:4} {'in order' if in_order else 'batch   '}: "
                  f"{elapsed:.3f} s, fill {area / (right * top):.2f}")


if __name__ == "__main__":
    main()
