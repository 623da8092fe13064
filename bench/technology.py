"""Times the basic technology: building it, its store document both ways
(_export, _import), and MaskSpec.parse of expressions over its layer names.
There is no other implementation to compare with, so it prints the best time
per operation and the operations per second, for one technology and for
batches of them in one document."""
import random
import time

import zelphane.extension as zx
from zelphane.extension import MaskSpec


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def row(name, count, seconds):
    print(f"{name:<42}{count:>7}{seconds:>14.6f}{seconds / count * 1e6:>12.1f}{count / seconds:>14.0f}")


def expression(size, names, rng):
    """Unions of products of named layers, some dilated, some subtracted."""
    terms = []
    length = 0
    while length < size:
        term = " * ".join(repr(rng.choice(names)) for _ in range(rng.randint(1, 3)))
        if rng.random() < 0.2:
            term = f"({term})**{rng.choice(['0.25', '-0.1'])}"
        terms.append(("-" if rng.random() < 0.1 else "") + term)
        length += len(term) + 3
    return " + ".join(terms)


def main():
    print(f"{'operation':<42}{'count':>7}{'best [s]':>14}{'us/object':>12}{'objects/s':>14}")
    row("basic_technology()", 1, best_of(zx.basic_technology))
    for count in (1, 10, 100):
        technologies = [zx.basic_technology(core_thickness=0.2 + i * 1e-3) for i in range(count)]
        _, document = zx._export(*technologies)
        row(f"_export of {count} ({len(document) // count} bytes each)", count,
            best_of(lambda: zx._export(*technologies)))
        row(f"_import of {count}", count, best_of(lambda: zx._import(byte_repr=document)))

    technology = zx.basic_technology()
    names = list(technology.layers)
    rng = random.Random(1)
    for size in (100, 10_000):
        texts = [expression(size, names, rng) for _ in range(10)]
        row(f"MaskSpec.parse with names, {size} bytes", len(texts),
            best_of(lambda: [MaskSpec.parse(text, technology) for text in texts]))


if __name__ == "__main__":
    main()
