"""Argument conversion at the binding boundary: input that changes while it
is read, and lengths no memory can hold, end in a result or a Python
exception, never in a crash."""

import os
import subprocess
import sys
import textwrap

import pytest

import zelphane.extension as zx


class Emptying:
    """A number whose conversion empties the list it was put in."""

    def __init__(self, value):
        self.value = value
        self.target = []

    def __float__(self):
        self.target.clear()
        return float(self.value)

    def __index__(self):
        self.target.clear()
        return int(self.value)


def emptying_list(items, first):
    """`items` with the first coordinate (or value) replaced by an Emptying."""
    number = Emptying(first)
    result = list(items)
    result[0] = (number, *result[0][1:]) if isinstance(result[0], tuple) else number
    number.target = result
    return result


TRIANGLE = [(0, 0), (1, 0), (1, 1)]
SQUARE = [(0, 0), (4, 0), (4, 4), (0, 4)]


def set_vertices(points):
    polygon = zx.Polygon(SQUARE)
    polygon.vertices = points
    return polygon.vertices.tolist()


def segment_end(points):
    return zx.Path((0, 0), 0.1).segment(points).spine()[-1].tolist()


def bezier_end(points):
    return zx.Path((0, 0), 0.1).bezier(points).spine()[-1].tolist()


def property_value(values):
    properties = zx.Properties()
    properties["a"] = values
    return properties["a"]


# Each case converts a list that one of its own numbers empties while it is
# read: the conversion sees the list as it was when the call began.
@pytest.mark.parametrize(
    "convert, items, expected",
    [
        pytest.param(lambda p: zx.Polygon(p).vertices.tolist(), TRIANGLE, [[0, 0], [1, 0], [1, 1]], id="Polygon"),
        pytest.param(set_vertices, TRIANGLE, [[0, 0], [1, 0], [1, 1]], id="vertices setter"),
        pytest.param(segment_end, [(1, 0), (1, 1)], [1, 1], id="Path.segment"),
        pytest.param(bezier_end, [(1, 0), (1, 1)], [1, 1], id="Path.bezier"),
        pytest.param(lambda p: zx.snap_to_grid(p).tolist(), TRIANGLE, [[0, 0], [1, 0], [1, 1]], id="snap_to_grid"),
        pytest.param(property_value, [1, 2, 3], [1, 2, 3], id="Properties value"),
        pytest.param(lambda p: zx.LayerSpec(p, "").layer, [3, 4], (3, 4), id="LayerSpec layer"),
        pytest.param(lambda p: zx.LayerSpec((1, 0), "", p).color.tolist(), [1, 2, 3], [1, 2, 3, 255], id="LayerSpec color"),
        pytest.param(lambda p: [m.layer for m in zx.MaskSpec(p).operand1], [(1, 0), (2, 0)], [(1, 0), (2, 0)], id="MaskSpec operands"),
    ],
)
def test_list_emptied_during_conversion(convert, items, expected):
    first = items[0][0] if isinstance(items[0], tuple) else items[0]
    values = emptying_list(items, first)
    assert convert(values) == expected
    assert values == []  # the conversion did run the code that empties it


def holes_by_setter(holes):
    polygon = zx.Polygon(SQUARE)
    polygon.holes = holes
    return polygon


# The emptied list is the list of holes, while its first hole is read.
@pytest.mark.parametrize("make", [lambda holes: zx.Polygon(SQUARE, holes), holes_by_setter], ids=["Polygon", "setter"])
def test_holes_emptied_during_conversion(make):
    hole = emptying_list([(1, 1), (1, 2), (2, 2)], 1)
    holes = [hole, [(2.5, 2.5), (3, 2.5), (3, 3)]]
    hole[0][0].target = holes
    assert len(make(holes).holes) == 2
    assert holes == []


# Lengths that cannot be held: the first kind is refused before anything is
# allocated, the second fails to allocate under a limit on the address space.
# Both run in a child process, so no case can take this one down.
ENTRIES = {
    "Polygon holes": "zx.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], holes=VALUE)",
    "holes setter": "setattr(zx.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)]), 'holes', VALUE)",
    "Path.interpolate": "zx.Path((0, 0), 1).segment((10, 0)).interpolate(VALUE)",
    "Expression parameter": "zx.Expression(VALUE, [])",
    "snap_to_grid": "zx.snap_to_grid(VALUE)",
    "grid_floor": "zx.grid_floor(VALUE)",
    "grid_ceil": "zx.grid_ceil(VALUE)",
}

CHILD = textwrap.dedent(
    """
    import resource, sys
    import zelphane.extension as zx

    def size_of_address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    limit = size_of_address_space() + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for name, code in CASES:
        for value in ("range(2**62)", "range(10**9)"):
            try:
                eval(code.replace("VALUE", value))
                outcome = "no error"
            except Exception as error:
                outcome = type(error).__name__
            print(name, value, outcome, sep="|", flush=True)
    """
)


@pytest.fixture(scope="module")
def oversized_outcomes():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer ends the process on a failed allocation instead of throwing")
    script = "CASES = " + repr(list(ENTRIES.items())) + "\n" + CHILD
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    outcomes = {}
    for line in result.stdout.splitlines():
        name, value, outcome = line.split("|")
        outcomes[name, value] = outcome
    return outcomes


@pytest.mark.parametrize(
    "name, too_long, too_large",
    [
        ("Polygon holes", "MemoryError", "MemoryError"),
        ("holes setter", "MemoryError", "MemoryError"),
        ("Path.interpolate", "ValueError", "MemoryError"),
        ("Expression parameter", "ValueError", "MemoryError"),
        ("snap_to_grid", "MemoryError", "MemoryError"),
        ("grid_floor", "MemoryError", "MemoryError"),
        ("grid_ceil", "MemoryError", "MemoryError"),
    ],
)
def test_oversized_input_raises(oversized_outcomes, name, too_long, too_large):
    assert oversized_outcomes[name, "range(2**62)"] == too_long
    assert oversized_outcomes[name, "range(10**9)"] == too_large
