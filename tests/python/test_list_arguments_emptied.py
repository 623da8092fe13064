"""Lists given as arguments, emptied by a finaliser while the call copies
them. A call reads a list argument through a copy of its items, since
converting the items runs Python code that may change the list; the copy
itself must own every item before it allocates anything, because that
allocation can start the collector, and a finaliser that empties the list
frees the item array being read.

Each row is a call that takes a list: `setup` makes what the call needs,
`items` makes the list (afresh for every call), `call` is the expression
whose value is compared. In a child process per row, with the free lists of
small tuples, lists and dicts emptied so that every allocation counts, the
collector's threshold is set so that a collection starts at each of the
call's first allocations, with a garbage cycle whose finaliser empties the
list and then fills the memory it let go. The call must give what it gives
for the list as it was or for the empty list (whichever the finaliser left it
when the copy was made): never a crash, nor an error neither list gives."""

import textwrap

import pytest

from helpers import run_python

HARNESS = textwrap.dedent(
    """
    import gc, sys, warnings
    import numpy
    import zelphane.extension as zx

    warnings.simplefilter("ignore")
    zx.config.default_technology = zx.basic_technology()
    """
) + "{setup}\n" + textwrap.dedent(
    """
    def make_items():
        return {items}

    def call(items):
        return {call}

    def plain(value):
        if isinstance(value, numpy.ndarray):
            return ("array", value.dtype.str, value.shape, repr(value.tolist()))
        if isinstance(value, (list, tuple)):
            return (type(value).__name__, tuple(plain(item) for item in value))
        if isinstance(value, dict):
            return ("dict", tuple(sorted((repr(plain(k)), repr(plain(v))) for k, v in value.items())))
        if isinstance(value, float):
            return ("float", repr(value))
        if value is None or isinstance(value, (bool, int, str)):
            return value
        return (type(value).__name__, repr(value))

    def outcome(items):
        try:
            return plain(call(items))
        except Exception as error:
            return ("raises", type(error).__name__, str(error))

    full = outcome(make_items())
    empty = outcome([])
    assert full != empty, "the call does not read the list"
    assert full[0] != "raises", full

    SIZES = range(1, 21)

    def empty_free_lists(count):
        return ([tuple(range(size)) for size in SIZES for _ in range(count)],
                [[] for _ in range(count)], [{{}} for _ in range(count)])

    target = None
    armed = False
    cleared = 0

    class Emptier:
        def __del__(self):
            global cleared
            if armed and target:
                target.clear()
                cleared += 1
                # New objects in the memory the emptied list let go.
                scribble = [({{f"x{{j}}": j}}, [j] * 3, (str(j) * 30, j)) for j in range(600)]

    failures = []
    for threshold in range(1, {thresholds} + 1):
        for run in range(3):
            target = make_items()
            gc.disable()
            kept = empty_free_lists(2000)
            gc.collect()
            cycle = Emptier()
            cycle.cycle = cycle
            del cycle
            armed = True
            gc.set_threshold(threshold)
            gc.enable()
            got = outcome(target)
            armed = False
            gc.set_threshold(700)
            del kept
            if got not in (full, empty):
                failures.append((threshold, got))
    assert not failures, failures[:3]
    # The finaliser emptied the list inside the calls.
    assert cleared, "no finaliser ran inside the call"
    print("ok", cleared)
    """
)

# A closed outline of 29 points, as child code.
OUTLINE = "[(10 * numpy.cos(a), 10 * numpy.sin(a)) for a in numpy.linspace(0, 6.2, 29)]"

CALLS = {
    "Polygon(points)": dict(items=OUTLINE, call="zx.Polygon(items).vertices"),
    "Polygon.vertices = points": dict(
        setup="polygon = zx.Polygon([(0, 0), (1, 0), (0, 1)])", items=OUTLINE,
        call="(setattr(polygon, 'vertices', items), polygon.vertices)[1]"),
    "Path.segment(points)": dict(items=OUTLINE, call="zx.Path((0, 0), 1).segment(items).spine()"),
    "_connect_s_matrices(connections)": dict(
        setup="s = {((i, f'P{p}'), (i, f'P{q}')): numpy.full(2, 0.1 + 0.2 * (p != q)) "
              "for i in range(30) for p in range(2) for q in range(2)}",
        items="[((i, 'P1', 1), (i + 1, 'P0', 1)) for i in range(29)]",
        call="zx._connect_s_matrices(s, items, 30)"),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_a_list_emptied_while_it_is_copied(name):
    row = CALLS[name]
    script = HARNESS.format(setup=row.get("setup", ""), items=row["items"], call=row["call"],
                            thresholds=row.get("thresholds", 8))
    result = run_python(script, timeout=300, address_space=2 << 30)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.startswith("ok")
