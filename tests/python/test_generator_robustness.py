"""Seeded random arguments, extreme and not finite ones among them: every
generator either returns structures with finite bounds or raises one of the
argument, state or memory errors; none crashes or hangs."""
import math
import random

import pytest

import zelphane.extension as zx

LENGTHS = [0, 0.5, 3, -1, 1e-5, 3e-5, 1e6, 1e13, 2.3e13, -2.3e13, math.nan, math.inf, -math.inf, 1e300]
SMALL_LENGTHS = [0, 0.2, 0.3, 0.5, 3, 10, -1, 1e-5, 1e13, math.nan, math.inf]
# Without far lines: the bounds of rings that far out take millions of arc points.
NEAR_LENGTHS = [v for v in SMALL_LENGTHS if v != 1e13]
COUNTS = [0, 1, 2, 3, -1, 1000, 2**31 - 1, -(2**31)]
BIG_COUNTS = [0, 1, 3, -5, 10**4, 10**15, 2**62]
FILL = [0.5, 0, -0.5, 2, 1e20, math.nan, math.inf, "u", "1/(u - 0.5)", "0.2 + 0.6*u", "sqrt(-1)"]
INDICES = [0, 0.3, -0.3, 2.8, 5, -5, math.nan, math.inf]
ALLOWED = (ValueError, RuntimeError, TypeError, MemoryError, OverflowError)


def one(rng, usual, pool):
    """A usual value four times in five, else any value of the pool."""
    return rng.choice(usual if rng.random() < 0.8 else pool)


def some(rng, usual, pool, count):
    return [one(rng, usual, pool) for _ in range(count)]


def pair_or_number(rng, usual, pool):
    return one(rng, usual, pool) if rng.random() < 0.5 else (one(rng, usual, pool), one(rng, usual, pool))


def list_length(rng):
    return 0 if rng.random() < 0.05 else rng.randrange(1, 4)


def width_and_angle(rng):
    choice = rng.choices(range(4), weights=[8, 8, 1, 1])[0]
    if choice == 0:
        return {"width": one(rng, [5, 100], SMALL_LENGTHS)}
    if choice == 1:
        return {"angle": one(rng, [20], [10, 30, 0, -10, 400, math.nan, math.inf])}
    if choice == 2:
        return {"width": 5, "angle": 20}
    return {}


CALLS = {
    "cross": lambda rng: zx.cross(*some(rng, [1, 0.5], LENGTHS, 2)),
    "linear_taper": lambda rng: zx.linear_taper(one(rng, [2], LENGTHS), pair_or_number(rng, [0, 1], LENGTHS)),
    "ruler": lambda rng: zx.ruler(*some(rng, [1, 0.1], LENGTHS, 3), one(rng, [11], COUNTS), one(rng, [5], COUNTS),
                                   one(rng, [0, 1.5], LENGTHS), one(rng, [10], COUNTS), one(rng, [0, 2], LENGTHS),
                                   rng.random() < 0.5),
    "vernier_scale": lambda rng: zx.vernier_scale(*some(rng, [1, 0.1], LENGTHS, 3), one(rng, [10], COUNTS),
                                                   one(rng, [0, 0.2], LENGTHS), rng.random() < 0.5),
    "mmi": lambda rng: zx.mmi(*some(rng, [10, 4], LENGTHS, 2), pair_or_number(rng, [1, 2], BIG_COUNTS),
                              *[pair_or_number(rng, [1, 0.5], LENGTHS) for _ in range(4)]),
    "grating": lambda rng: zx.grating(one(rng, [0.5], [1e-5, -1, 1e6, math.nan]), one(rng, [3], BIG_COUNTS),
                                      one(rng, [2], LENGTHS), rng.choice(FILL), *some(rng, [0, 3], LENGTHS, 2)),
    "apodized_grating": lambda rng: zx.apodized_grating(some(rng, [0.2, 0.5], LENGTHS, list_length(rng)),
                                                        some(rng, [0.3, -0.1], LENGTHS, list_length(rng)),
                                                        *some(rng, [2, 0, 1], LENGTHS, 3)),
    "focused_grating": lambda rng: zx.focused_grating(
        one(rng, [1.55], [0, math.nan, 1e13]), one(rng, [0.6], [1e-5, 0, -1, 1e-300]), one(rng, [0, 0.3], INDICES),
        *some(rng, [10, 3, 0], NEAR_LENGTHS, 2), input_width=one(rng, [None, 0.5], [0, -1, math.nan]),
        fill_factor=rng.choice(FILL), **width_and_angle(rng)),
    "apodized_focused_grating": lambda rng: zx.apodized_focused_grating(
        some(rng, [0.2, 0.3, 1], NEAR_LENGTHS, list_length(rng)),
        some(rng, [0.2, 0.3, 0, -0.1], NEAR_LENGTHS, list_length(rng)),
        some(rng, [2.8, 2.5], INDICES, list_length(rng)), one(rng, [0, 0.4], INDICES),
        one(rng, [10, 0.25], NEAR_LENGTHS), input_width=one(rng, [None, 0.5], [0, -1, math.nan]),
        **width_and_angle(rng)),
}


def structures_of(result):
    if result is None:
        return []
    if isinstance(result, tuple):
        return [s for scale in result for s in scale]
    return result if isinstance(result, list) else [result]


@pytest.mark.parametrize("name", sorted(CALLS))
def test_random_arguments_give_structures_or_errors(name):
    rng = random.Random(name)
    outcomes = set()
    for _ in range(300):
        try:
            result = CALLS[name](rng)
        except ALLOWED as error:
            outcomes.add(type(error).__name__)
            continue
        outcomes.add("result")
        structures = structures_of(result)
        # Large results (a million teeth of a short period) are sampled at both ends.
        for structure in structures[:20] + structures[-20:]:
            bounds = (structure.x_min, structure.y_min, structure.x_max, structure.y_max)
            assert all(math.isfinite(v) for v in bounds)
    # The draws reach both sides.
    assert "result" in outcomes and len(outcomes) > 1
