"""Component.query and Reference.query: whole-name matching of ports, 3D ports
and terminals, instance numbering per component name, any-depth steps,
transforms into the queried frame, independent copies, argument rules,
expressions that would backtrack without bound, cycles and deep chains."""

import re

import numpy
import orthovex
import pytest

from zelphane.extension import (Component, GaussianPort, LayerSpec, Port, PortSpec, Rectangle, Reference,
                                Technology, Terminal)


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def tech():
    return Technology("T", "1.0", {"M": LayerSpec((1, 0), "Metal")}, [], {}, orthovex.Medium(permittivity=1.0))


SPEC = PortSpec("w", 1, (-1, 1))


def centers(items):
    return [tuple(numpy.round(item.center, 6)) if not isinstance(item, Terminal)
            else tuple(numpy.round(numpy.mean(item.structure.bounds(), axis=0), 6)) for item in items]


def as_list(result):
    return result if isinstance(result, list) else [result]


@pytest.fixture
def tree(tech):
    """outer places top at (100, 0) turned 90 degrees. top has its own port P0
    at (-5, 0) and places ARRAY as a 2 x 1 array at (0, 0) with spacing
    (10, 0), ARRAY again at (0, 20), and ARRAY2 at (0, 40). ARRAY has ports
    P0 at (0, 0) and P1 at (5, 0) and a terminal GND over (1, 1)-(2, 2);
    ARRAY2 has a port P0 at (0, 0)."""
    array = Component("ARRAY", tech)
    array.add_port(Port((0, 0), 0, SPEC), "P0")
    array.add_port(Port((5, 0), 180, SPEC), "P1")
    array.add_terminal(Terminal((1, 0), Rectangle((1, 1), (2, 2))), "GND")
    array2 = Component("ARRAY2", tech)
    array2.add_port(Port((0, 0), 0, SPEC), "P0")
    top = Component("top", tech)
    top.add_port(Port((-5, 0), 0, SPEC), "P0")
    top.add(Reference(array, columns=2, rows=1, spacing=(10, 0)), Reference(array, (0, 20)),
            Reference(array2, (0, 40)))
    outer = Component("outer", tech).add(Reference(top, (100, 0), 90))
    return outer, top, array


# --- Items of the component itself


def test_whole_names_only(tech):
    c = Component("c", tech)
    c.add_port(Port((1, 0), 0, SPEC), "P1")
    c.add_port(Port((10, 0), 0, SPEC), "P10")
    found = c.query("P1")
    assert isinstance(found, Port) and tuple(found.center) == (1, 0)
    assert found == c.ports["P1"] and found is not c.ports["P1"]
    assert c.query("P") == []
    assert centers(c.query("P1.*")) == [(1, 0), (10, 0)]


@pytest.mark.parametrize("args, expected", [
    (("E1",), ["port", "terminal"]),
    (("E1", 0), ["port"]),
    (("E1", 1), ["terminal"]),
    (("E1", True), ["terminal"]),
    (("E1", 2), []),
    (("E1", -7), ["port", "terminal"]),
    ((".*",), ["port", "port", "3d", "terminal", "terminal"]),
    ((".*", 0), ["port", "port", "3d", "terminal"]),
])
def test_ports_then_3d_ports_then_terminals_with_one_count_per_name(tech, args, expected):
    c = Component("c", tech)
    c.add_port(Port((0, 0), 0, SPEC), "E1")
    c.add_port(Port((1, 0), 0, SPEC), "A")
    c.add_port(GaussianPort((0, 0, 1), (0, 0, -1), 2.5), "G")
    c.add_terminal(Terminal((1, 0), Rectangle((0, 0), (1, 1))), "E1")
    c.add_terminal(Terminal((1, 0), Rectangle((0, 0), (1, 1))), "Z")
    kinds = {Port: "port", GaussianPort: "3d", Terminal: "terminal"}
    result = c.query(*args)
    assert [kinds[type(x)] for x in as_list(result)] == expected
    assert isinstance(result, list) == (len(expected) != 1)


def test_results_are_independent_copies(tree):
    outer, top, array = tree
    port, terminal = top.query("P0", 0), array.query("GND")
    port.center = (7, 7)
    terminal.structure.translate((5, 5))
    assert tuple(top.ports["P0"].center) == (-5, 0)
    assert centers([array.terminals["GND"]]) == [(1.5, 1.5)]
    placed = top.query("ARRAY", 0, "P0")
    placed.spec.width = 3
    assert SPEC.width == 1 and array.ports["P0"].spec.width == 1


# --- Placed components


@pytest.mark.parametrize("args, expected", [
    (("ARRAY", "P0"), [(0, 0), (10, 0), (0, 20)]),
    (("ARRAY", 1, "P0"), [(10, 0)]),
    (("ARRAY", 2, "GND"), [(1.5, 21.5)]),
    (("ARRAY", 3, "GND"), []),
    (("ARRAY.*", 0, "P0"), [(0, 0), (0, 40)]),
    (("ARRAY.*", 2, "P0"), [(0, 20)]),
    (("ARRAY", "GND|P1"), [(5, 0), (15, 0), (5, 20), (1.5, 1.5), (11.5, 1.5), (1.5, 21.5)]),
    (("ARR", "P0"), []),
    (("top", "P0"), []),
])
def test_instances_are_numbered_per_component_name(tree, args, expected):
    outer, top, array = tree
    assert centers(as_list(top.query(*args))) == expected


def turned(x, y):
    """A point of top as outer places it: turned 90 degrees, moved by (100, 0)."""
    return (100 - y, x)


@pytest.mark.parametrize("args, expected", [
    ((None, "P0"), [(-5, 0), (0, 0), (10, 0), (0, 20), (0, 40)]),
    ((None, None, "P0"), [(-5, 0), (0, 0), (10, 0), (0, 20), (0, 40)]),
    ((None, "ARRAY", 2, "GND"), [(1.5, 21.5)]),
    (("top", None, "P1|GND"), [(5, 0), (15, 0), (5, 20), (1.5, 1.5), (11.5, 1.5), (1.5, 21.5)]),
    (("top", None), []),
    ((None,), []),
    ((), []),
])
def test_any_depth(tree, args, expected):
    outer, top, array = tree
    assert centers(as_list(outer.query(*args))) == [turned(*p) for p in expected]


def test_ports_are_transformed_by_every_level(tree):
    outer, top, array = tree
    port = outer.query("top", "ARRAY", 1, "P1")
    assert centers([port]) == [turned(15, 0)] and port.input_direction == pytest.approx(270)
    mirrored = Component("m").add(Reference(array, (0, 0), 0, 2, True))
    port = mirrored.query("ARRAY", "P1")
    assert centers([port]) == [(10, 0)] and port.inverted != array.ports["P1"].inverted
    assert centers([mirrored.query("ARRAY", "GND")]) == [(3, -3)]


def test_3d_ports_are_placed_in_the_plane(tech):
    inner = Component("inner", tech)
    inner.add_port(GaussianPort((1, 0, 2), (1, 0, 0), 2.5), "G")
    outer = Component("outer", tech).add(Reference(inner, (100, 0), 90, columns=1, rows=2, spacing=(0, 10)))
    found = outer.query("inner", "G")
    assert [tuple(numpy.round(p.center, 6)) for p in found] == [(100, 1, 2), (100, 11, 2)]
    assert numpy.round(found[0].input_vector, 6).tolist() == [0, 1, 0]


# --- Reference.query


def test_reference_query_matches_inside_the_placed_component(tree):
    outer, top, array = tree
    (placement,) = outer.references
    assert centers(as_list(placement.query("ARRAY", 1, "P0"))) == [turned(10, 0)]
    assert placement.query("top", "P0") == [], "never the placed component's own name"
    assert [p.center.tolist() for p in as_list(placement.query(None, "P0"))] == \
        [p.center.tolist() for p in as_list(outer.query("top", None, "P0"))]
    assert placement.query() == []


def test_reference_query_gives_one_item_per_instance(tree):
    outer, top, array = tree
    arrayed = top.references[0]
    assert centers(arrayed.query("P0")) == [(0, 0), (10, 0)]
    assert centers(arrayed.query("P.*|GND")) == [(0, 0), (5, 0), (10, 0), (15, 0), (1.5, 1.5), (11.5, 1.5)]
    single = top.references[1].query("P0")
    assert isinstance(single, Port) and tuple(single.center) == (0, 20)


# --- Arguments


@pytest.mark.parametrize("args, error, message", [
    ((3,), TypeError, "Argument 0 cannot be processed: expected a string, or 'None'."),
    ((None, 1), TypeError, "Argument 1 cannot be processed: expected a string, or 'None'."),
    (("A", 1, 2), TypeError, "Argument 2 cannot be processed: expected a string, or 'None'."),
    (("A", 2.5), TypeError, "Argument 1 cannot be processed: expected a string, an integer, or 'None'."),
    ((b"P0",), TypeError, "Argument 0 cannot be processed: expected a string, or 'None'."),
    (("A", None, ("P",)), TypeError, "Argument 2 cannot be processed: expected a string, or 'None'."),
    (("(",), ValueError, "'(' is not a valid regular expression."),
    (("A", "[z-a]"), ValueError, "'[z-a]' is not a valid regular expression."),
    # A back-reference cannot be matched in bounded time: refused.
    ((r"(P)\1",), ValueError, r"'(P)\1' is not a valid regular expression."),
])
@pytest.mark.parametrize("target", ["component", "reference"])
def test_bad_arguments(tree, target, args, error, message):
    outer, top, array = tree
    queried = outer if target == "component" else outer.references[0]
    with pytest.raises(error, match=exact(message)):
        queried.query(*args)


@pytest.mark.parametrize("args, error", [
    (("ARRAY", 2 ** 63, "P0"), OverflowError),
    (("ARRAY", -(2 ** 64), "P0"), OverflowError),
    (("ARRAY", "\ud800"), UnicodeEncodeError),
])
def test_conversion_errors_of_the_runtime(tree, args, error):
    with pytest.raises(error):
        tree[1].query(*args)


def test_expression_characters_are_not_escaped(tech):
    c = Component("c", tech)
    c.add_port(Port((0, 0), 0, SPEC), "a.b")
    c.add_port(Port((1, 0), 0, SPEC), "axb")
    assert len(c.query("a.b")) == 2
    assert tuple(c.query(r"a\.b").center) == (0, 0)


@pytest.mark.parametrize("pattern", [
    "(" * 20000 + "a" + ")" * 20000,
    "a*" * 20000,
    "(?:a|b)*" * 20000,
])
def test_expressions_too_long_to_compile_safely_are_refused(tech, pattern):
    with pytest.raises(ValueError, match=exact(f"'{pattern}' is not a valid regular expression.")):
        Component("c", tech).query(pattern)


def test_long_alternations_are_accepted(tech):
    c = Component("c", tech)
    c.add_port(Port((0, 0), 0, SPEC), "N99")
    names = "|".join(f"N{i}" for i in range(400))
    assert len(names) > 1500 and tuple(c.query(names).center) == (0, 0)


@pytest.mark.parametrize("pattern", ["(a+)+b", "(a|aa)*c", "(a*)*b", "((a+)+)+$x", "(.*a){20}b"])
def test_backtracking_patterns_finish(tech, pattern):
    name = "a" * 5000
    holder = Component("holder", tech).add(Component(name, tech))
    holder.references[0].component.add_port(Port((0, 0), 0, SPEC), name)
    assert holder.query(pattern) == []
    assert holder.query(pattern, "P") == []
    assert holder.query(None, pattern) == []


# --- Hierarchy shapes


def test_cycles(tech):
    a, b, c = Component("a", tech), Component("b", tech), Component("c", tech)
    a.add(b)
    b.add(c)
    b.add_port(Port((0, 0), 0, SPEC), "P")
    c.add_reference(Component("spare", tech)).component = b
    with pytest.raises(RuntimeError, match="component 'b'"):
        a.query(None, "P")
    with pytest.raises(RuntimeError, match="component 'b'"):
        a.references[0].query(None, "P")
    assert isinstance(a.query("b", "c", "b", "P"), Port), "a path without any-depth steps ends"


def test_deep_chain(tech):
    bottom = Component("bottom", tech)
    bottom.add_port(Port((0, 0), 0, SPEC), "P")
    current = bottom
    for level in range(100000):
        parent = Component(f"level{level}", tech)
        # Placed through the attribute: adding checks the whole tree for cycles.
        placement = parent.add_reference(bottom)
        placement.component, placement.origin = current, (1, 0)
        current = parent
    found = current.query(None, "P")
    assert centers([found]) == [(100000, 0)]
