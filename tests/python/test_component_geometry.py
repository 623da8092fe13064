"""Component: gathered structures and labels, bounds, centre, size, convex
hull, slice profile and layers; copies, dependencies and cycles, and the
parametric update. Bounds and gathered polygons are checked against KLayout
and gdstk on random hierarchies."""

import copy
import json
import math
import os
import random
import re
import textwrap

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import Component, Label, LayerSpec, Polygon, Port, PortSpec, Rectangle, Reference, Technology

from helpers import run_python


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def tech():
    return Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))


def box(structure):
    low, high = structure.bounds()
    return tuple(round(v, 6) for v in (*low, *high))


def corners(component, *args, **kwargs):
    return numpy.round(numpy.array(component.bounds(*args, **kwargs)), 6).tolist()


@pytest.fixture
def tree(tech):
    """top places mid (turned 90 degrees, moved by (10, 0)); mid places leaf
    (moved by (0, 5)); each has its own rectangle on (1, 0), and leaf a
    second one on (2, 0)."""
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (1, 1)), (2, 0), Rectangle((0, 0), (2, 2)))
    leaf.add(Label("L", (0.5, 0.5)))
    mid = Component("mid", tech).add((1, 0), Rectangle((0, 0), (3, 1)), Reference(leaf, (0, 5)))
    top = Component("top", tech).add((1, 0), Rectangle((-1, -1), (0, 0)), Reference(mid, (10, 0), 90))
    return top, mid, leaf


# --- Gathered structures and labels


def test_get_structures_by_depth_and_layer(tree):
    top, mid, leaf = tree
    own = top.get_structures(depth=0)
    assert list(own) == [(1, 0)] and [box(s) for s in own[(1, 0)]] == [(-1, -1, 0, 0)]
    assert own[(1, 0)][0] is not top.structures[(1, 0)][0]
    assert [box(s) for s in top.get_structures((1, 0), depth=1)] == [(-1, -1, 0, 0), (9, 0, 10, 3)]
    everything = top.get_structures()
    assert sorted(everything) == [(1, 0), (2, 0)]
    assert [box(s) for s in everything[(1, 0)]] == [(-1, -1, 0, 0), (9, 0, 10, 3), (4, 0, 5, 1)]
    assert [box(s) for s in everything[(2, 0)]] == [(3, 0, 5, 2)]
    assert [box(s) for s in top.get_structures("WG", 5)] == [box(s) for s in everything[(1, 0)]]


def vertex_lists(polygon):
    return [polygon.vertices.tolist()] + [hole.tolist() for hole in polygon.holes]


# Gathered array instances are each the placed polygon copied and
# transformed, however the placement computes them: quarter turns with
# translations on the grid, translations off it, other angles and scalings,
# a polygon off the current grid, large translations.
@pytest.mark.parametrize(
    "rotation, scaling, reflection, origin, spacing, grid",
    [
        (0, 1, False, (10, 20), (7, -3), None),
        (90, 1, True, (-3.5, 0.25), (0, 12), None),
        (180, 1, False, (0.00001, 0), (4, 4), None),
        (-90, 1, True, (1, 1), (2.00003, 0.00007), None),
        (450, 1, False, (0, 0), (1, 1), 0.002),
        (30, 1, True, (1, 2), (3, 4), None),
        (90, 2, False, (1, 2), (3, 4), None),
        (270, 1, False, (1e9, -1e9), (10, 10), None),
    ],
)
def test_array_instances_are_transformed_copies(tech, rotation, scaling, reflection, origin, spacing, grid):
    polygon = Polygon([(0, 0), (10.003, 0), (10, 10), (0, 10.001)], holes=[[(2, 2), (2, 4), (4, 4), (4, 2)]])
    polygon.add_gds_property(1, "p")
    leaf = Component("leaf", tech).add((1, 0), polygon)
    top = Component("top", tech).add(Reference(leaf, origin, rotation, scaling, reflection, 3, 2, spacing))
    saved = zx.config.grid
    try:
        if grid:
            zx.config.grid = grid
        placed = top.get_structures((1, 0))
        expected = []
        for row in range(2):
            for column in range(3):
                copy = polygon.copy()
                offset = (round(origin[0] * 1e5) + column * round(spacing[0] * 1e5),
                          round(origin[1] * 1e5) + row * round(spacing[1] * 1e5))
                copy.transform((offset[0] / 1e5, offset[1] / 1e5), rotation, scaling, reflection)
                expected.append(copy)
    finally:
        zx.config.grid = saved
    assert [vertex_lists(p) for p in placed] == [vertex_lists(p) for p in expected]
    assert len({id(p) for p in placed}) == 6 and all(p.properties == polygon.properties for p in placed)


@pytest.mark.parametrize("skip", [["mid"], ("mid",), {"mid"}, iter(["mid"])])
def test_skipped_components_keep_what_they_place(tree, skip):
    top, mid, leaf = tree
    assert [box(s) for s in top.get_structures((1, 0), skip_components=skip)] == [(-1, -1, 0, 0), (4, 0, 5, 1)]


def test_skip_by_component_skips_every_component_of_its_name(tree, tech):
    top, mid, leaf = tree
    twin = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (7, 7)))
    top.add(Reference(twin, (100, 100)))
    assert [box(s) for s in top.get_structures((1, 0), skip_components=[leaf])] == [(-1, -1, 0, 0), (9, 0, 10, 3)]


def test_get_labels(tree):
    top, mid, leaf = tree
    labels = top.get_labels()
    assert list(labels) == [(0, 0)] and labels[(0, 0)][0].origin.tolist() == pytest.approx([4.5, 0.5])
    assert labels[(0, 0)][0] is not leaf.labels[(0, 0)][0]
    assert top.get_labels((0, 0), depth=1) == [] and top.get_labels((0, 0), skip_components=["leaf"]) == []


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.get_structures(skip_components=[5]), TypeError,
     "All 'skip_components' items must be a Component instance or a string."),
    (lambda c: c.get_labels(skip_components=5), TypeError,
     "Argument 'skip_components' must be an iterable of components or names."),
    (lambda c: c.get_structures("missing"), ValueError, "Layer name not found in technology."),
    (lambda c: c.bounds(layers=5), TypeError, "Argument 'layers' must be an iterable of layers or None."),
    (lambda c: c.bounds(1, 1, None, 1), TypeError, "bounds() takes at most 3 arguments (4 given)"),
    (lambda c: c.bounds(extra=1), TypeError, "'extra' is an invalid keyword argument for bounds()"),
    (lambda c: c.bounds(layers=[(1, 0), "missing"]), RuntimeError,
     "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names."),
    (lambda c: c.convex_hull(layers=[(1, -1)]), RuntimeError,
     "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names."),
    (lambda c: c.slice_profile("z", (0, 0)), ValueError, "Argument 'axis' must be one of 'x' or 'y'."),
    (lambda c: c.slice_profile("xy", (0, 0)), ValueError, "Argument 'axis' must be one of 'x' or 'y'."),
    (lambda c: c.slice_profile("x", (0, 0), math.nan), ValueError, None),
])
def test_bad_arguments(tree, call, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        call(tree[0])


# --- Bounds, centre, size and hull


def test_bounds_options(tree, tech):
    top, mid, leaf = tree
    assert corners(top) == [[-1, -1], [10, 3]]
    assert corners(top, layers=[(2, 0)]) == [[3, 0], [5, 2]]
    assert corners(top, layers=["WG"]) == [[-1, -1], [10, 3]]
    assert corners(top, layers=[]) == [[0, 0], [0, 0]]
    spec = PortSpec("S", 1, (0, 1), path_profiles=[(0.5, 0, (1, 0))])
    top.add_port(Port((20, 0), 180, spec))
    top.add(Label("far", (-30, 0)))
    assert corners(top) == [[-30, -1], [20, 3]]
    assert corners(top, False, False) == [[-1, -1], [10, 3]]
    # Ports count for the measured component only.
    assert corners(Component("up", tech).add(top), include_labels=False) == [[-1, -1], [10, 3]]


def zero_width_path():
    return zx.Path((0, 0), 0).segment((10, 0))


def one_point_path():
    return zx.Path((0, 0), 1)


@pytest.mark.parametrize("make_path", [zero_width_path, one_point_path])
def test_a_path_without_outline_adds_nothing_to_bounds(make_path, tech):
    far = Component("far", tech).add((1, 0), Rectangle((100, 100), (110, 105)), (2, 0), make_path())
    assert corners(far) == [[100, 100], [110, 105]]
    # Placed alone it adds nothing either: the parent keeps its own box.
    lone = Component("lone", tech).add((2, 0), make_path())
    parent = Component("parent", tech).add(Reference(far, (5, 0)), Reference(lone, (-50, -50)))
    assert corners(parent) == [[105, 100], [115, 105]]


def bent_path():
    return zx.Path((0, 0), 1, caps=0.5).segment((10, 0)).turn(90, 5)


@pytest.mark.parametrize("change", [
    lambda p: p.segment((3, 4), relative=True),
    lambda p: p.turn(-120, 2),
    lambda p: p.s_bend((20, 8)),
    lambda p: p.bezier([(4, 9), (-6, 12)], relative=True),
    lambda p: setattr(p, "caps", ("round", 2)),
    lambda p: setattr(p, "origin", (-7, 2)),
    lambda p: setattr(p, "x_max", 40),
    lambda p: setattr(p, "y_min", -9),
    lambda p: (setattr(p, "scale_profile", False), p.scale(2)),
    lambda p: p.translate((1.5, -2)),
    lambda p: p.rotate(30, (2, 1)),
    lambda p: p.scale(0.5, (4, 4)),
    lambda p: p.mirror((1, 1)),
    lambda p: p.transform((3, 3), 135, 1.5, True),
], ids=["segment", "turn", "s_bend", "bezier", "caps", "origin", "x_max", "y_min", "scale_profile", "translate",
        "rotate", "scale", "mirror", "transform"])
def test_bounds_follow_a_path_changed_after_they_were_measured(change, tech):
    # Measures keep the path's outline: every change must make them anew,
    # equal to those of a path that was never measured.
    def tree(path):
        leaf = Component("leaf", tech).add((1, 0), path)
        return leaf, Component("top", tech).add(Reference(leaf, (3, 4), 30, 1, False, 3, 2, (40, 40)))

    measured = bent_path()
    leaf, top = tree(measured)
    before = [corners(measured), corners(leaf), corners(top), top.convex_hull().tolist()]
    change(measured)
    fresh = bent_path()
    change(fresh)
    fresh_leaf, fresh_top = tree(fresh)
    after = [corners(measured), corners(leaf), corners(top), top.convex_hull().tolist()]
    assert after == [corners(fresh), corners(fresh_leaf), corners(fresh_top), fresh_top.convex_hull().tolist()]
    assert after[0] != before[0] and after[2] != before[2]


def test_cycles_are_reported_before_any_path_is_measured(tech):
    # A path whose outline fails lies below the cycle: the cycle is what
    # the bounds report, for the component and for a turned reference.
    broken = zx.Path((0, 0), 2).segment((5, 0))
    with pytest.raises(RuntimeError):
        broken.turn(179, 0.2).segment((0, 1), relative=True).to_polygon()
    leaf = Component("leaf", tech).add((1, 0), broken)
    loop = Component("loop", tech).add(Reference(leaf), Reference(Component("spare", tech)))
    loop.references[1].component = loop
    message = "Dependency cycle found: component 'loop' places itself."
    top = Component("top", tech).add(Reference(leaf), Reference(loop, (1, 1), 30, 1, False, 2, 2, (9, 9)))
    for call in (loop.bounds, top.bounds, top.references[1].bounds, lambda: Reference(loop, (0, 0), 45).bounds()):
        with pytest.raises(RuntimeError, match=exact(message)):
            call()
    # Without the cycle the path's own failure is reported.
    loop.references[1].component = Component("spare", tech)
    with pytest.raises(RuntimeError, match="Unable to find intersection"):
        top.bounds()


def leaf_cells(tech, rng):
    """Cells placing nothing: rectangles on two layers, one empty cell and one
    holding only a label."""
    cells = []
    for k in range(12):
        cell = Component(f"leaf{k}", tech)
        for _ in range(rng.randint(1, 3)):
            x, y = round(rng.uniform(-5, 5), 3), round(rng.uniform(-5, 5), 3)
            cell.add((1 + k % 2, 0), Rectangle((x, y), (x + round(rng.uniform(0.1, 3), 3), y + 1)))
        cells.append(cell)
    cells.append(Component("empty", tech))
    cells.append(Component("label only", tech).add(Label("x", (2, 3))))
    return cells


def many_references(tech, odd):
    """A cell of 200 references to leaf cells (quarter turns, reflections,
    scalings, arrays, arrays without instances); `odd` adds, among them, a
    reference turned by 30 degrees or one to a cell that places another."""
    rng = random.Random(5)
    cells = leaf_cells(tech, rng)
    top = Component("top", tech).add((1, 0), Rectangle((-1, -1), (0, 0)))
    for k in range(200):
        columns, rows = rng.choice([(1, 1), (1, 1), (3, 2), (0, 4)])
        origin = (round(rng.uniform(-100, 100), 3), round(rng.uniform(-100, 100), 3))
        top.add(Reference(rng.choice(cells), origin, 90 * rng.randint(0, 3), rng.choice([1, 2]), rng.random() < 0.3,
                          columns, rows, (7, 5)))
        if k == 120 and odd == "turned 30":
            top.add(Reference(cells[0], (300, 0), 30))
        if k == 120 and odd == "two levels":
            top.add(Reference(Component("mid", tech).add(Reference(cells[1], (0, 400))), (0, 0), 90))
    return top


@pytest.mark.parametrize("include_labels", [True, False])
@pytest.mark.parametrize("odd", [None, "turned 30", "two levels"])
def test_bounds_of_a_cell_of_many_references(tech, odd, include_labels):
    # The cell's box is its own rectangle's widened by each reference's box,
    # each measured alone; with quarter turns only, also the box of the
    # flattened cell.
    top = many_references(tech, odd)
    low, high = [-1, -1], [0, 0]
    for reference in top.references:
        if reference.columns * reference.rows == 0 or reference.component.name == "empty":
            continue
        (x0, y0), (x1, y1) = reference.bounds(include_labels=include_labels)
        low, high = [min(low[0], x0), min(low[1], y0)], [max(high[0], x1), max(high[1], y1)]
    expected = numpy.round(numpy.array([low, high]), 6).tolist()
    assert corners(top, include_labels=include_labels) == expected
    if odd is None and include_labels:
        assert corners(copy.deepcopy(top).flatten()) == expected


def broken_path(x):
    # Its outline fails, with a message that names where it lies.
    return zx.Path((x, 0), 2).segment((x + 5, 0)).turn(179, 0.2).segment((0, 1), relative=True)


@pytest.mark.parametrize("odd", [None, "turned 30", "two levels"])
def test_a_cell_of_many_references_reports_what_it_places_first(tech, odd):
    # The placed cells are measured before the cell's own structures: the
    # first failure reported is a placed path's, as the walk orders them.
    broken = Component("broken", tech).add((1, 0), broken_path(0))
    with pytest.raises(RuntimeError) as placed_failure:
        broken.bounds()
    top = many_references(tech, odd)
    top.add((1, 0), broken_path(50))
    top.add(Reference(broken, (0, 0)))
    with pytest.raises(RuntimeError) as failure:
        top.bounds()
    assert str(failure.value) == str(placed_failure.value)
    with pytest.raises(RuntimeError) as own_failure:
        broken_path(50).to_polygon()
    assert str(own_failure.value) != str(placed_failure.value)


def test_empty_component_measures_zero(tech):
    empty = Component("e", tech)
    assert corners(empty) == [[0, 0], [0, 0]]
    assert empty.center().tolist() == [0, 0] and empty.size().tolist() == [0, 0]
    assert empty.convex_hull().shape == (0, 2)


def test_center_stays_on_the_grid(tech):
    c = Component("c", tech).add(Rectangle((0, 0), (0.00001, 3)))
    assert c.center()[0] == 0 and c.center()[1] == pytest.approx(1.5, abs=1e-12)
    assert c.size().tolist() == pytest.approx([0.00001, 3])
    c = Component("n", tech).add(Rectangle((-0.00001, -2), (0, 2)))
    assert c.center().tolist() == [0, 0]


def test_convex_hull(tree):
    top, mid, leaf = tree
    hull = top.convex_hull()
    assert hull.dtype == numpy.float64 and hull.shape[1] == 2
    expected = {(-1, -1), (0, -1), (10, 0), (10, 3), (9, 3), (3, 2), (-1, 0)}
    assert {tuple(p) for p in numpy.round(hull, 6).tolist()} == expected
    assert {tuple(p) for p in numpy.round(top.convex_hull(layers=[(2, 0)]), 6).tolist()} == {(3, 0), (5, 0), (5, 2), (3, 2)}


# --- Slice profile


def test_slice_profile_of_a_waveguide(tech):
    wg = Component("wg", tech).add((1, 0), Rectangle((0, -1.25), (10, 1.25)), (2, 0), Rectangle((0, -0.25), (10, 0.25)))
    assert wg.slice_profile("x", (5, 0)) == [(2.5, 0.0, (1, 0)), (0.5, 0.0, (2, 0))]
    assert wg.slice_profile("x", 5 + 0.5j, 1) == [(1.0, 0.0, (1, 0)), (0.25, -0.375, (2, 0))]
    assert wg.slice_profile("y", (0, 0)) == [(10.0, 5.0, (1, 0)), (10.0, 5.0, (2, 0))]
    assert wg.slice_profile("x", (20, 0)) == []
    top = Component("top", tech).add(Reference(wg, (0, 10)))
    assert top.slice_profile("x", (5, 0)) == [(2.5, 10.0, (1, 0)), (0.5, 10.0, (2, 0))]
    assert top.slice_profile("x", (5, 0), depth=0) == []


# --- Layers


def test_layers(tree):
    top, mid, leaf = tree
    leaf.add((5, 0), Label("x"))
    leaf.remove(leaf.structures[(2, 0)][0])
    assert top.layers() == {(1, 0)}
    assert top.layers(include_dependencies=True) == {(1, 0), (0, 0), (5, 0)}
    assert top.layers(True, include_labels=False) == {(1, 0)}
    assert top.layers(True, include_structures=False) == {(0, 0), (5, 0)}
    assert top.layers(True, False, False) == set()


# --- Copies


def test_shallow_and_deep_copies(tree, tech):
    top, mid, leaf = tree
    mid.add(Reference(leaf, (9, 9)))
    top.parametric_kwargs = {"values": [1, 2]}
    shallow = top.copy()
    assert shallow == top and shallow is not top and shallow._id != top._id
    assert shallow.references[0] is not top.references[0] and shallow.references[0].component is mid
    assert shallow.structures[(1, 0)][0] is not top.structures[(1, 0)][0]
    assert shallow.technology is tech and shallow.parametric_kwargs is top.parametric_kwargs
    for twin in (copy.copy(top), top.copy(copy_technology=True)):
        assert twin.references[0].component is mid
    assert top.copy(copy_technology=True).technology is not tech

    deep = top.copy(deep=True)
    copied_mid = deep.references[0].component
    assert deep == top and copied_mid is not mid and copied_mid == mid
    assert copied_mid.references[0].component is copied_mid.references[1].component is not leaf
    assert deep.technology is tech and copied_mid.technology is tech
    assert deep.parametric_kwargs == {"values": [1, 2]} and deep.parametric_kwargs["values"] is not top.parametric_kwargs["values"]

    standard = copy.deepcopy(top)
    assert standard == top and standard.technology is not tech and standard.technology == tech
    assert standard.references[0].component.technology is standard.technology
    memo = {}
    pair = copy.deepcopy([top, mid], memo)
    assert pair[0].references[0].component is pair[1]
    with pytest.raises(TypeError, match=exact("Deepcopy memo must be a dictionary.")):
        top.__deepcopy__([])


# A deep copy of waveguides, their outlines and a union of them, each in a
# process of its own forked with a limit on its address space a little above
# what it uses: 0 to 72 MiB more in steps of 128 KiB, so that the limit falls
# on every kind of allocation, thread stacks and the memory of new threads
# among them. Prints the extra bytes by exit status.
LOW_MEMORY_CHILD = textwrap.dedent(
    """
    import json, os, resource
    import orthovex
    import zelphane.extension as zx

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def winding(sections):
        path = zx.Path((0, 0), 0.5)
        for k in range(sections):
            if k % 2:
                path.segment((3, 0), relative=True)
            else:
                path.turn(90 if k % 4 == 0 else -90, 5)
        return path

    tech = zx.Technology("T", "1.0", {"WG": zx.LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
    leaf = zx.Component("leaf", tech)
    # On 40 sections the two sides are sampled on two threads; on 300 the
    # lines go in runs over every thread.
    leaf.add((1, 0), winding(40), winding(300), zx.Rectangle((0, 0), (10, 10)),
             zx.Polygon([(0, 0), (5, 0), (0, 5)]))
    top = zx.Component("top", tech).add(zx.Reference(leaf), zx.Reference(leaf, (50, 0), 90))

    def work():
        copied = top.copy(True).references[0].component
        outlines = [s.to_polygon() if isinstance(s, zx.Path) else s for s in copied.structures[(1, 0)]]
        zx.boolean(outlines, [zx.Polygon([(-5, -5), (2000, -5), (2000, 3), (-5, 3)])], "+")

    outcomes = {}
    for extra in range(0, 72 << 20, 128 << 10):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                limit = address_space() + extra
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                work()
            except MemoryError:
                code = 3
            except BaseException:
                code = 4
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        outcomes.setdefault(os.waitstatus_to_exitcode(status), []).append(extra)
    print(json.dumps(outcomes))
    """
)


def test_deep_copy_and_outlines_near_the_memory_limit_raise_memory_error():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer ends the process on a failed allocation instead of throwing")
    result = run_python(LOW_MEMORY_CHILD, timeout=600, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert result.returncode == 0, result.stderr
    outcomes = {int(status): extras for status, extras in json.loads(result.stdout).items()}
    # Exit 3 is a MemoryError; nothing else may end a child early.
    assert set(outcomes) == {0, 3}, ({status: extras[:5] for status, extras in outcomes.items()}, result.stderr)


# A deep copy of many references, limited to a few MiB above what the process
# uses, from the main thread or from a Python thread that called the module
# once before the limit. Each headroom runs in a child forked from a parent
# whose threads never raised a C++ exception themselves (the import aside).
# Prints the exit statuses.
FIRST_THROW_CHILD = textwrap.dedent(
    """
    import json, os, resource, threading
    import orthovex
    import zelphane.extension as zx

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    tech = zx.Technology("T", "1.0", {"WG": zx.LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
    leaf = zx.Component("leaf", tech).add((1, 0), zx.Rectangle((0, 0), (1, 1)))
    top = zx.Component("top", tech)
    for i in range(200_000):
        top.add_reference(zx.Reference(leaf, (i, 0)))

    def copies(headroom):
        if ON_THREAD:
            zx.Component("probe", tech)
        limit = address_space() + headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        kept = []
        try:
            for _ in range(6):
                kept.append(top.copy(True))
        except MemoryError:
            os._exit(3)
        os._exit(0)

    statuses = []
    for headroom in (4 << 20, 10 << 20, 20 << 20, 40 << 20):
        pid = os.fork()
        if pid == 0:
            if ON_THREAD:
                threading.Thread(target=copies, args=(headroom,)).start()
                threading.Event().wait()
            copies(headroom)
        _, status = os.waitpid(pid, 0)
        statuses.append(os.waitstatus_to_exitcode(status))
    print(json.dumps(statuses))
    """
)


@pytest.mark.parametrize("on_thread", [False, True], ids=["main thread", "python thread"])
def test_first_exception_of_a_thread_near_the_memory_limit_is_memory_error(on_thread):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer ends the process on a failed allocation instead of throwing")
    result = run_python(f"ON_THREAD = {on_thread}\n" + FIRST_THROW_CHILD, timeout=300)
    assert result.returncode == 0, result.stderr
    statuses = json.loads(result.stdout)
    # Exit 3 is a MemoryError; a failed allocation of the thread's exception
    # data ends the process with 127.
    assert set(statuses) <= {0, 3} and 3 in statuses, (statuses, result.stderr)


# --- Dependencies and cycles


def test_dependencies(tree, tech):
    top, mid, leaf = tree
    assert leaf.dependencies() == [] and leaf.detect_dependency_cycle() is None
    other = Component("another", tech).add(leaf)
    top.add(other, Reference(leaf))
    deps = top.dependencies()
    assert [c.name for c in deps] == ["another", "leaf", "mid"] and deps[1] is leaf
    assert top.detect_dependency_cycle() is None


@pytest.fixture
def cycle(tech):
    """a places b; b places c; c places b back."""
    a, b, c = Component("a", tech), Component("b", tech), Component("c", tech)
    a.add(b, Rectangle((0, 0), (1, 1)))
    b.add(c, Rectangle((0, 0), (1, 1)))
    c.add(Rectangle((0, 0), (1, 1)))
    c.add_reference(Component("spare", tech)).component = b
    return a, b, c


def test_cycles_are_found(cycle):
    a, b, c = cycle
    assert a.detect_dependency_cycle() is b and c.detect_dependency_cycle() is c
    assert {x.name for x in a.dependencies()} == {"b", "c"}
    assert [x.name for x in b.dependencies()] == ["b", "c"]


@pytest.mark.parametrize("call", [
    lambda a: a.bounds(),
    lambda a: a.center(),
    lambda a: a.size(),
    lambda a: a.convex_hull(),
    lambda a: a.get_structures(),
    lambda a: a.get_labels((0, 0)),
    lambda a: a.slice_profile("x", (0, 0)),
    lambda a: a.copy(deep=True),
    lambda a: copy.deepcopy(a),
], ids=["bounds", "center", "size", "convex_hull", "get_structures", "get_labels", "slice_profile", "copy",
        "deepcopy"])
def test_recursive_calls_refuse_cycles(cycle, call):
    with pytest.raises(RuntimeError, match="component 'b'"):
        call(cycle[0])


def test_what_needs_no_walk_survives_cycles(cycle):
    a, b, c = cycle
    assert [box(s) for s in a.get_structures(depth=1)[(0, 0)]] == [(0, 0, 1, 1)] * 2
    assert a.copy().references[0].component is b
    assert a.layers(include_dependencies=True) == {(0, 0)}


# --- Parametric update


@pytest.fixture
def registry():
    added = []

    def register(name, function):
        zx._component_registry[name] = function
        added.append(name)

    yield register
    for name in added:
        zx._component_registry.pop(name, None)


def straight(length=1.0, width=0.5, use_parametric_cache=True):
    c = Component(f"straight_{length}_{width}")
    c.add((1, 0), Rectangle((0, -width / 2), (length, width / 2)))
    c.parametric_function = "tests.straight"
    c.parametric_kwargs = {"length": length, "width": width}
    straight.calls.append(use_parametric_cache)
    return c


straight.calls = []


def test_update_rebuilds_in_place(registry):
    registry("tests.straight", straight)
    c = straight(length=2)
    ident, obj = c._id, id(c)
    stored = c.parametric_kwargs
    assert c.update(width=1) is c
    assert (c._id, id(c)) == (ident, obj) and straight.calls[-1] is False
    assert c.name == "straight_2_1" and c.parametric_kwargs == {"length": 2, "width": 1}
    assert stored == {"length": 2, "width": 0.5}
    assert corners(c) == [[0, -0.5], [2, 0.5]]
    holder = Component("holder").add(c)
    c.update(length=5)
    assert corners(holder) == [[0, -0.5], [5, 0.5]]


def test_update_failures_change_nothing(registry):
    def rectangle(**kwargs):
        return Rectangle((0, 0), (1, 1))

    def raising(**kwargs):
        raise KeyError("boom")

    c = Component("plain")
    with pytest.raises(RuntimeError, match=exact("Missing parametric data in component.")):
        c.update()
    c.parametric_function = "tests.unknown"
    c.parametric_kwargs = {"a": 1}
    with pytest.raises(RuntimeError, match=exact("Parametric component function not found in component registry.")):
        c.update()
    registry("tests.unknown", rectangle)
    with pytest.raises(TypeError, match=exact("Updated object returned by parametric function 'tests.unknown' is "
                                              "not a 'Component' instance.")):
        c.update(a=2)
    registry("tests.unknown", raising)
    with pytest.raises(KeyError):
        c.update()
    assert c.name == "plain" and c.parametric_kwargs == {"a": 1} and c.structures == {}


# --- Peers: KLayout and gdstk on random hierarchies

klayout_db = pytest.importorskip("klayout.db")
gdstk = pytest.importorskip("gdstk")

LAYERS = [(1, 0), (2, 0), (3, 5)]


def random_points(rng):
    """A star-shaped polygon (never self-intersecting) with grid vertices."""
    cx, cy = rng.uniform(-20, 20), rng.uniform(-20, 20)
    count = rng.randint(3, 8)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(count))
    return [(round(cx + r * math.cos(t), 3), round(cy + r * math.sin(t), 3))
            for t, r in ((t, rng.uniform(1, 6)) for t in angles)]


def random_hierarchy(seed, quarter_turns):
    """The same hierarchy as ours, gdstk's and KLayout's: three levels of
    cells with random polygons and rectangles placed by references with
    random turns, reflections, magnifications and arrays."""
    rng = random.Random(seed)
    layout = klayout_db.Layout()
    layout.dbu = 1e-5
    library = gdstk.Library(unit=1e-6, precision=1e-11)
    cells = []
    for level in range(3):
        for index in range(2 if level < 2 else 1):
            name = f"c{level}_{index}"
            ours, theirs, kl = Component(name), library.new_cell(name), layout.create_cell(name)
            for _ in range(rng.randint(1, 3)):
                layer = rng.choice(LAYERS)
                if rng.random() < 0.5:
                    points = random_points(rng)
                    ours.add(layer, Polygon(points))
                    theirs.add(gdstk.Polygon(points, *layer))
                    kl_shape = klayout_db.DPolygon([klayout_db.DPoint(*p) for p in points])
                else:
                    x, y = round(rng.uniform(-20, 20), 3), round(rng.uniform(-20, 20), 3)
                    w, h = round(rng.uniform(0.5, 5), 3), round(rng.uniform(0.5, 5), 3)
                    ours.add(layer, Rectangle((x, y), (x + w, y + h)))
                    theirs.add(gdstk.rectangle((x, y), (x + w, y + h), *layer))
                    kl_shape = klayout_db.DBox(x, y, x + w, y + h)
                kl.shapes(layout.layer(*layer)).insert(kl_shape)
            for child in [c for c in cells if c[3] < level]:
                if rng.random() < 0.3:
                    continue
                origin = (round(rng.uniform(-50, 50), 3), round(rng.uniform(-50, 50), 3))
                rotation = 90 * rng.randint(0, 3) if quarter_turns else rng.uniform(-180, 180)
                magnification = rng.choice([1, 2, 3]) if quarter_turns else rng.choice([1, 0.5, 1.7])
                reflection = rng.random() < 0.5
                columns, rows = rng.choice([(1, 1), (3, 1), (2, 4)])
                spacing = (round(rng.uniform(-30, 30), 3), round(rng.uniform(-30, 30), 3))
                ours.add(Reference(child[0], origin, rotation, magnification, reflection, columns, rows, spacing))
                ref = gdstk.Reference(child[1], origin, math.radians(rotation), magnification, reflection)
                if columns * rows > 1:
                    ref.repetition = gdstk.Repetition(columns, rows, spacing=spacing)
                theirs.add(ref)
                trans = klayout_db.DCplxTrans(magnification, rotation, reflection, *origin)
                a, b = klayout_db.DVector(spacing[0], 0), klayout_db.DVector(0, spacing[1])
                kl.insert(klayout_db.DCellInstArray(child[2].cell_index(), trans, a, b, columns, rows))
            cells.append((ours, theirs, kl, level))
    return cells, layout


@pytest.mark.parametrize("seed", range(6))
def test_bounds_match_klayout_for_quarter_turns(seed):
    cells, layout = random_hierarchy(seed, quarter_turns=True)
    for ours, theirs, kl, level in cells:
        expected = kl.dbbox()
        assert numpy.array(ours.bounds()) == pytest.approx(
            numpy.array([[expected.left, expected.bottom], [expected.right, expected.top]]), abs=1e-9)


@pytest.mark.parametrize("seed", range(6))
def test_bounds_match_gdstk_for_any_angle(seed):
    for ours, theirs, kl, level in random_hierarchy(seed, quarter_turns=False)[0]:
        assert numpy.array(ours.bounds()) == pytest.approx(numpy.array(theirs.bounding_box()), abs=1e-5)


def assert_same_polygons(mine, peer):
    """Pairs each of our (area, box) rows with the nearest unmatched peer row.
    Each placement level rounds the vertices it turns to the grid (half a
    grid step), and the level above magnifies that by up to 1.7: boxes agree
    within 1.5 grid steps, areas within that band along the outline."""
    mine = numpy.array([(area, *numpy.ravel(bounds)) for area, bounds in mine]).reshape(-1, 5)
    peer = numpy.array([(area, *numpy.ravel(bounds)) for area, bounds in peer]).reshape(-1, 5)
    assert len(mine) == len(peer)
    free = numpy.ones(len(peer), bool)
    for row in mine:
        step = 1.5 * zx.config.grid
        perimeter = 2 * (row[3] - row[1] + row[4] - row[2])
        error = numpy.max(numpy.abs(peer - row) / (step * perimeter, step, step, step, step), axis=1)
        error[~free] = numpy.inf
        best = int(numpy.argmin(error))
        assert error[best] <= 1, (row, peer[best])
        free[best] = False


@pytest.fixture
def fine_grid():
    """Transformed vertices snap to the configured grid: the finest one allowed
    (4 database units) keeps them close to the peer's exact ones."""
    grid = zx.config.grid
    zx.config.grid = 4e-5
    yield
    zx.config.grid = grid


@pytest.mark.parametrize("quarter_turns", [True, False])
@pytest.mark.parametrize("seed", range(4))
def test_structures_match_gdstk_polygons(seed, quarter_turns, fine_grid):
    for ours, theirs, kl, level in random_hierarchy(seed, quarter_turns)[0]:
        for layer in LAYERS:
            assert_same_polygons([(s.area(), s.bounds()) for s in ours.get_structures(layer)],
                                 [(p.area(), p.bounding_box())
                                  for p in theirs.get_polygons(layer=layer[0], datatype=layer[1])])
