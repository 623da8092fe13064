"""_pack_rectangles: placements, unit conversions, the growth and aspect
rules, messages and the validity of packings on random inputs."""
import itertools
import math
import re

import numpy
import pytest

import zelphane.extension as zx

METHODS = ["blsf", "bssf", "baf", "bl", "cp"]
METHOD_ERROR = "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'."


def exact(message):
    return "^" + re.escape(message) + "$"


def pack(sizes, method="bl", max_size=(0, 0), aspect=1.0, growth=1.1, in_order=True, rotation=False):
    return zx._pack_rectangles(sizes, method, max_size, aspect, growth, in_order, rotation)


def plain(result):
    # Positions come back as database units times 1e-5.
    return [(index, tuple(round(float(v), 9) for v in position), rotated) for index, position, rotated in result]


def test_pack_result_types():
    [(index, position, rotated)] = pack([(1.5, 2)])
    assert type(index) is int and type(rotated) is bool
    assert isinstance(position, numpy.ndarray) and position.dtype == numpy.float64 and position.shape == (2,)


@pytest.mark.parametrize(
    "sizes, kwargs, expected",
    [
        ([], {}, []),
        ([(2, 1), (1, 2)], {"rotation": True}, [(0, (0, 0), False), (1, (0, 1), True)]),
        ([(1, 1)] * 4, {}, [(0, (0, 0), False), (1, (1, 0), False), (2, (0, 1), False), (3, (1, 1), False)]),
        # The numpy form of the sizes, in user units.
        (numpy.array([[0.5, 0.25], [0.25, 0.5]]), {"rotation": True},
         [(0, (0, 0), False), (1, (0, 0.25), True)]),
    ],
)
def test_pack_placements(sizes, kwargs, expected):
    assert plain(pack(sizes, **kwargs)) == expected


def test_pack_methods_are_chosen_by_name():
    # In a 10 x 10 bin the 4 x 3 fits the strip beside the 6 x 4 exactly in
    # width (best short side) and leaves less on its long side on top.
    sizes = [(6, 4), (4, 3), (8, 8)]
    by_method = {m: plain(pack(sizes, m, max_size=(10, 10)))[1] for m in ["bssf", "blsf", "baf", "bl"]}
    assert by_method["bssf"] == (1, (6, 0), False)
    assert by_method["blsf"] == (1, (0, 4), False)
    assert by_method["baf"] == (1, (6, 0), False)
    assert by_method["bl"] == (1, (6, 0), False)


def test_pack_leaves_out_what_never_fits():
    # Too wide for the maximum, no rotation: the bin grows until it stops.
    result = plain(pack([(1, 1), (5, 1), (1, 1)], max_size=(4, 100)))
    assert sorted(index for index, _, _ in result) == [0, 2]
    # Turned, it fits.
    result = pack([(1, 1), (5, 1), (1, 1)], max_size=(4, 100), rotation=True)
    assert sorted(index for index, _, _ in result) == [0, 1, 2]


def test_pack_sizes_beyond_the_coordinate_range_are_left_out():
    # The huge width saturates at the 64-bit limit; no bin the growth reaches holds it.
    assert [index for index, _, _ in pack([(1e20, 1), (1, 1)], "cp", in_order=False, rotation=True)] == [1]


def test_pack_growth_and_aspect_replacements():
    sizes = [(3, 1), (1, 1), (1, 2), (2, 2)]
    assert plain(pack(sizes, growth=1)) == plain(pack(sizes, growth=1.1))
    assert plain(pack(sizes, growth=0.5)) == plain(pack(sizes, growth=1.1))
    assert plain(pack(sizes, aspect=0, max_size=(4, 2))) == plain(pack(sizes, aspect=2, max_size=(4, 2)))
    assert plain(pack(sizes, aspect=-1, max_size=(4, 2))) == plain(pack(sizes, aspect=2, max_size=(4, 2)))


@pytest.mark.parametrize("growth", [math.nan, math.inf])
def test_pack_non_finite_growth_stops_after_the_first_bin(growth):
    # The first bin (2 x 2) holds only the first of the two without rotation.
    assert plain(pack([(2, 1), (1, 2)], growth=growth)) == [(0, (0, 0), False)]
    assert len(pack([(2, 1), (1, 2)])) == 2


def test_pack_equal_sizes_out_of_order_keep_their_input_order():
    result = pack([(1, 1), (3, 3), (1, 1), (1, 1)], in_order=False)
    squares = [index for index, _, _ in result if index != 1]
    assert squares == [0, 2, 3]


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([(1, 1)], "bl", (0, 0), 1, 1.1, True), RuntimeError, "Expected 7 positional arguments."),
        (([(1, 1)], "bl", (0, 0), 1, 1.1, True, False, 0), RuntimeError, "Expected 7 positional arguments."),
        (([(1, 1)], "BL", (0, 0), 1, 1.1, True, False), TypeError, METHOD_ERROR),
        (([(1, 1)], 3, (0, 0), 1, 1.1, True, False), TypeError, METHOD_ERROR),
        (([(0, 1)], "bl", (0, 0), 1, 1.1, True, False), RuntimeError, "Sizes must all be positive for packing."),
        (([(1, 1), (4e-6, 1)], "bl", (0, 0), 1, 1.1, True, False), RuntimeError,
         "Sizes must all be positive for packing."),
        (([(1, -1)], "cp", (0, 0), 1, 1.1, False, True), RuntimeError, "Sizes must all be positive for packing."),
        (([(1, math.nan)], "baf", (0, 0), 1, 1.1, False, True), RuntimeError,
         "Sizes must all be positive for packing."),
        ((None, "bl", (0, 0), 1, 1.1, True, False), TypeError, "'sizes' cannot be 'None'."),
        (([(1, 1)], "bl", None, 1, 1.1, True, False), TypeError, "'max_size' cannot be 'None'."),
        (([(1, 1)], "bl", (0, 0), "a", 1.1, True, False), TypeError, None),
        (([(1, 1)], "bl", (0, 0), 1, None, True, False), TypeError, None),
    ],
)
def test_pack_errors(args, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        zx._pack_rectangles(*args)


class Falsy:
    def __bool__(self):
        raise ValueError("no truth")


def test_pack_truth_value_errors_pass_through():
    with pytest.raises(ValueError, match="no truth"):
        pack([(1, 1)], in_order=Falsy())
    with pytest.raises(ValueError, match="no truth"):
        pack([(1, 1)], rotation=Falsy())


@pytest.mark.parametrize(
    "method, in_order, rotation", list(itertools.product(METHODS, [True, False], [True, False]))
)
def test_pack_random_inputs_are_valid(method, in_order, rotation):
    rng = numpy.random.default_rng(17)
    for bounded in (False, True):
        sizes = rng.uniform(0.5, 8, size=(int(rng.integers(1, 40)), 2)).round(3)
        max_size = (20, 15) if bounded else (0, 0)
        result = pack(sizes, method, max_size, 0 if bounded else 1.5, 1.3, in_order, rotation)
        indices = [index for index, _, _ in result]
        assert len(set(indices)) == len(indices)
        if not bounded:
            assert sorted(indices) == list(range(len(sizes)))
        if in_order:
            assert indices == sorted(indices)
        boxes = []
        for index, (x, y), rotated in result:
            assert rotation or not rotated
            w, h = sizes[index][::-1] if rotated else sizes[index]
            assert x >= 0 and y >= 0
            if bounded:
                assert x + w <= 20 + 1e-9 and y + h <= 15 + 1e-9
            boxes.append((x, y, x + w, y + h))
        for a, b in itertools.combinations(boxes, 2):
            assert a[2] <= b[0] + 1e-9 or b[2] <= a[0] + 1e-9 or a[3] <= b[1] + 1e-9 or b[3] <= a[1] + 1e-9
