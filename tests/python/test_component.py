"""Component: construction, attributes, element views, subscription,
technology replacement, content editing and named ports and terminals."""

import gc
import re

import orthovex
import pytest

from zelphane.extension import (
    Component,
    GaussianPort,
    Label,
    LayerSpec,
    Polygon,
    Port,
    PortSpec,
    Rectangle,
    Reference,
    Technology,
    Terminal,
)


def exact(message):
    return "^" + re.escape(message) + "$"


def technology(name="T"):
    return Technology(name, "1.0", {"WG": LayerSpec((3, 1), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))


def optical():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})


def electrical():
    return PortSpec("CPW", 10, (0, 1), path_profiles={"signal": (1, 0, (3, 0))}, voltage_path=[(0, 0), (1.5, 0)],
                    impedance=50)


def port(x=0, spec=None):
    return Port((x, 0), 0, spec or optical())


def gaussian():
    return GaussianPort((0, 0, 1), (0, 0, -1), 2.5)


@pytest.fixture
def tech():
    return technology()


# --- Construction and attributes


def test_defaults_share_the_default_technology():
    a, b = Component(), Component("b")
    assert a.name == "" and str(a) == "Unnamed Component" and str(b) == 'Component "b"'
    assert a.technology is b.technology
    assert repr(b).startswith('Component(name="b", technology=Technology(name="Basic Technology"')
    assert a.structures == {} and a.labels == {} and a.ports == {} and a.terminals == {} and a.references == []


def test_attributes(tech):
    c = Component("c", tech)
    assert c.technology is tech
    ident = c._id
    c.name, c._pda_id = "renamed", "pda"
    assert (c.name, c._pda_id, c._id) == ("renamed", "pda", ident)
    other = technology("U")
    c.technology = other
    assert c.technology is other
    c.properties["k"] = 1
    assert c.properties["k"] == [1]
    c.parametric_kwargs = {"a": 1}
    assert c.parametric_kwargs == {"a": 1} and c.parametric_function is None


@pytest.mark.parametrize(
    "action, error, message",
    [
        (lambda: Component("x", 3), TypeError, "Argument 'technology' must be a Technology instance or None."),
        (lambda: Component(5), TypeError, None),
        (lambda: setattr(Component(), "technology", None), TypeError, "Value must be an instance of Technology."),
        (lambda: setattr(Component(), "name", 1), TypeError, None),
        (lambda: delattr(Component(), "name"), TypeError, None),
        (lambda: setattr(Component(), "structures", {}), AttributeError, None),
        (lambda: setattr(Component(), "undefined", 1), AttributeError, None),
        (lambda: len(Component()), TypeError, None),
        (lambda: Component().replace_technology(None), TypeError, "Argument 'new_technology' must be a Technology."),
        (lambda: Component().replace_technology(technology(), 1), TypeError,
         "Argument 'old_technology' must be a Technology or None."),
    ],
)
def test_bad_arguments(action, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        action()


def test_comparisons():
    c = Component("c", technology())
    assert c == c and not (c != c)
    assert (c == 1) is False and (c != 1) is True
    with pytest.raises(TypeError):
        c < c


def test_one_python_object_per_core_object(tech):
    parent, child = Component("p", tech), Component("c", tech)
    parent.add(child)
    first = parent.references[0]
    assert parent.references[0] is first and first.component is child
    ident = first._id
    first.properties["mark"] = 1
    del first
    gc.collect()
    # A new wrapper of the same core reference.
    again = parent.references[0]
    assert again._id == ident and again.properties["mark"] == [1]


# --- Element views


def test_views_share_their_elements(tech):
    c = Component("c", tech)
    r = Rectangle((0, 0), (1, 1))
    label = Label("x", (0, 0))
    c.add((2, 0), r, label)
    structures = c.structures
    assert structures == {(2, 0): [r]} and structures[(2, 0)][0] is r and c.labels[(2, 0)][0] is label
    structures[(2, 0)].clear()
    assert c.structure_count() == 1
    c.structures[(2, 0)][0].translate((5, 0))
    assert r.center.tolist() == pytest.approx([5.5, 0.5])


def test_ports_list_planar_then_3d_each_in_name_order(tech):
    c = Component("c", tech)
    c.add_port(port(1), "P1")
    c.add_port(port(0), "P0")
    c.add_port(gaussian(), "A")
    assert list(c.ports) == ["P0", "P1", "A"]
    assert isinstance(c.ports["A"], GaussianPort)


def test_subscription(tech):
    c = Component("c", tech)
    p, t = port(), Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    c.add_port(p, "a")
    c.add_terminal(t, "a")
    c.add_terminal(t, "t")
    assert c["t"] is t and c["nothing"] == []
    assert c["a"] == [p, t] and c["a"][0] is p
    with pytest.raises(TypeError, match=exact("Indexing key must be a port or terminal name string.")):
        c[0]


def test_counts_exclude_dependencies(tech):
    child = Component("child", tech).add(Rectangle((0, 0), (1, 1)), Label("a", (0, 0)))
    parent = Component("parent", tech).add(child, Rectangle((0, 0), (2, 2)), Polygon([(0, 0), (1, 0), (0, 1)]))
    assert (parent.structure_count(), parent.label_count()) == (2, 0)
    assert (child.structure_count(), child.label_count()) == (1, 1)


def test_replace_technology(tech):
    other = technology("other")
    leaf = Component("leaf", other)
    middle = Component("middle", tech).add(leaf)
    top = Component("top", tech).add(middle)
    new = technology("new")
    assert top.replace_technology(new, tech) is top
    assert (top.technology, middle.technology, leaf.technology) == (new, new, other)
    assert top.technology is new and leaf.technology is other
    top.replace_technology(tech)
    assert all(c.technology is tech for c in (top, middle, leaf))


# --- Content editing


def test_add_follows_the_current_layer(tech):
    c = Component("c", tech)
    assert c.add() is c and c.structures == {}
    r0, r1, r2, r3, r4 = (Rectangle((0, 0), (i + 1, 1)) for i in range(5))
    c.add(r0)
    c.add((1, 0), r1, r2, "WG", r3)
    assert c.structures == {(0, 0): [r0], (1, 0): [r1, r2], (3, 1): [r3]}
    # A layer set inside a generator stays for the arguments after it.
    c.add((x for x in [[7, 0]]), r4, r4)
    assert c.structures[(7, 0)] == [r4, r4] and c.structures[(7, 0)][1] is r4


def test_add_places_components_and_references(tech):
    child = Component("child", tech)
    c = Component("c", tech)
    ref = Reference(child, (1, 2))
    c.add(ref, child, iter([child]))
    refs = c.references
    assert refs[0] is ref and len(refs) == 3
    assert all(r.component is child for r in refs)
    placed = refs[1]
    assert placed.origin.tolist() == [0, 0] and placed.columns == placed.rows == 1 and placed.model_updates == {}


@pytest.mark.parametrize(
    "args, position",
    [
        (lambda r1, r2: ([r1, r2],), 0),
        (lambda r1, r2: ("NO_LAYER", r1), 0),
        (lambda r1, r2: (r1, 42, r2), 1),
        (lambda r1, r2: (r1, (1, -1), r2), 1),
        (lambda r1, r2: (r1, Component()), None),
    ],
)
def test_add_refuses_what_it_cannot_classify(tech, args, position):
    c = Component("c", tech)
    r1, r2 = Rectangle((0, 0), (1, 1)), Rectangle((0, 0), (2, 2))
    arguments = args(r1, r2)
    if position is None:
        # A component is content: only the other rules apply to the rest.
        c.add(*arguments)
        assert len(c.references) == 1
        return
    message = (f"Argument {position} cannot be processed: arguments must be 2D structures, labels, references, "
               "components, layer tuples, or layer names from this component's technology.")
    with pytest.raises(TypeError, match=exact(message)):
        c.add(*arguments)
    # What came before the bad argument stays; nothing after it is added.
    assert c.structures == ({(0, 0): [r1]} if position else {})


def test_add_iterator_items(tech):
    c = Component("c", tech)
    r1, r2 = Rectangle((0, 0), (1, 1)), Rectangle((0, 0), (2, 2))
    c.add(iter([r1, r2]))
    assert c.structures == {(0, 0): [r1, r2]}
    with pytest.raises(TypeError, match=exact("Arguments must be 2D structures, labels, references, components, "
                                              "layer tuples, or layer names from this component's technology.")):
        c.add(iter([r1, [r2]]))
    assert c.structures == {(0, 0): [r1, r2, r1]}

    def failing():
        yield r2
        raise KeyError("from the iterator")

    with pytest.raises(KeyError, match="from the iterator"):
        c.add(failing())
    assert c.structure_count() == 4


def test_added_objects_are_shared(tech):
    c = Component("c", tech)
    r = Rectangle((0, 0), (1, 1))
    c.add(r, r)
    r.translate((10, 0))
    assert [s.center.tolist() for s in c.structures[(0, 0)]] == [pytest.approx([10.5, 0.5])] * 2


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda a, b: a.add(a), "Adding this component would create a dependency cycle."),
        (lambda a, b: b.add(a), "Adding this component would create a dependency cycle."),
        (lambda a, b: b.add(Reference(a)), "Adding this reference would create a dependency cycle."),
        (lambda a, b: b.add(iter([a])), "Adding component would create a dependency cycle."),
        (lambda a, b: b.add(iter([Reference(a)])), "Adding reference would create a dependency cycle."),
        (lambda a, b: b.add_reference(a), "Adding this component would create a dependency cycle."),
        (lambda a, b: b.add_reference(Reference(a)), "Adding this reference would create a dependency cycle."),
    ],
)
def test_cycles_are_refused(tech, build, message):
    a, b, c = Component("a", tech), Component("b", tech), Component("c", tech)
    c.add(b)
    a.add(c)
    with pytest.raises(RuntimeError, match=exact(message)):
        build(a, b)
    assert b.references == [] and len(a.references) == 1


def test_cycle_check_sees_changes_made_by_an_iterator(tech):
    # Between the items of an iterator Python code runs: a component found
    # safe to place for one item may have come to place the parent by the next.
    top, a = Component("top", tech), Component("a", tech)
    first = Reference(a)

    def items():
        yield first
        top.remove(first)
        a.add(top)
        yield Reference(a)

    with pytest.raises(RuntimeError, match=exact("Adding reference would create a dependency cycle.")):
        top.add(items())
    assert top.references == [] and a.references[0].component is top


def test_many_references_to_one_component_in_one_call(tech):
    leaf, top = Component("leaf", tech), Component("top", tech)
    refs = [Reference(leaf, (i * 2, 0)) for i in range(5)]
    top.add(*refs[:2], leaf, (1, 0), *refs[2:])
    assert [r.origin[0] for r in top.references] == pytest.approx([0, 2, 0, 4, 6, 8])
    assert top.references[2].component is leaf and top.references[3] is refs[2]
    with pytest.raises(RuntimeError, match=exact("Adding this reference would create a dependency cycle.")):
        leaf.add(Reference(top))


def test_add_reference(tech):
    child, c = Component("child", tech), Component("c", tech)
    made = c.add_reference(child)
    assert isinstance(made, Reference) and made.component is child and made.origin.tolist() == [0, 0]
    ref = Reference(child, (3, 0))
    assert c.add_reference(ref) is ref and c.add_reference(reference=ref) is ref
    assert c.references == [made, ref, ref]
    with pytest.raises(TypeError, match=exact("'reference' must be an instance of Reference or Component.")):
        c.add_reference(Rectangle((0, 0), (1, 1)))


def test_remove(tech):
    c = Component("c", tech)
    r, kept, label = Rectangle((0, 0), (1, 1)), Rectangle((0, 0), (2, 2)), Label("x", (0, 0))
    child = Component("child", tech)
    c.add(r, r, (1, 0), kept, label)
    ref = c.add_reference(child)
    assert c.remove(Rectangle((0, 0), (1, 1))) is c and c.structure_count() == 3
    # A layer restricts structures and labels, never references.
    c.remove(r, ref, layer=(1, 0))
    assert c.structure_count() == 3 and c.references == []
    c.remove(iter([r, label]))
    assert c.structures == {(1, 0): [kept]} and c.labels == {}
    c.remove(kept, layer="WG")
    c.remove(kept, layer=(1, 0))
    assert c.structures == {}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c, r: c.remove(r, 3), TypeError, "Argument 1 cannot be removed from a 2D component."),
        (lambda c, r: c.remove(r, Component()), TypeError, "Argument 1 cannot be removed from a 2D component."),
        (lambda c, r: c.remove(iter([r, 3])), TypeError, "Object cannot be removed from a 2D component."),
        (lambda c, r: c.remove(r, layer=(1, 0), other=1), TypeError, "'remove()' expects only 1 keyword argument."),
        (lambda c, r: c.remove(r, other=1), TypeError, "'remove()' expects only 'layer' keyword argument."),
        (lambda c, r: c.remove(r, layer="NOPE"), ValueError, "Layer name not found in technology."),
    ],
)
def test_remove_refuses_and_changes_nothing(tech, call, error, message):
    c = Component("c", tech)
    r = Rectangle((0, 0), (1, 1))
    c.add(r)
    with pytest.raises(error, match=exact(message)):
        call(c, r)
    assert c.structures == {(0, 0): [r]}


# --- Ports and terminals


def test_automatic_port_names(tech):
    c = Component("c", tech)
    assert [c.add_port(port()), c.add_port(port()), c.add_port(port(spec=electrical())), c.add_port(gaussian())] == [
        "P0", "P1", "E0", "P2"]
    d = Component("d", tech)
    d.add_port(port(), "a")
    d.add_port(port(), "b")
    d.add_port(port(), "P3")
    assert d.add_port(port()) == "P4"


def test_port_names_are_one_name_space(tech):
    c = Component("c", tech)
    c.add_port(port(), "x")
    g = gaussian()
    c.add_port(g, "x")
    assert c.ports == {"x": g}


def test_port_collections(tech):
    c = Component("c", tech)
    p, q = port(0), port(1)
    assert c.add_port([p, q], "s") == ["s0", "s1"]
    assert c.add_port({"k": q, "j": p}, "ignored") == ["k", "j"]
    assert c.add_port((p, q)) == ["P4", "P5"]
    assert c.ports["s1"] is q and c.ports["j"] is p


@pytest.mark.parametrize(
    "argument, message, stored",
    [
        (lambda: 3, "Argument 'port' must be an instance of one of the port classes, or a sequence or dictionary of "
         "ports.", []),
        (lambda: "ab", "Object 'port[0]' is not an instance of a port class.", []),
        (lambda: [port(), 1], "Object 'port[1]' is not an instance of a port class.", ["P0"]),
        (lambda: {1: port()}, "Dictionary keys must be strings, because they will be used as port names.", []),
        (lambda: {"a": 1}, "Dictionary values must be instances of one of the port classes.", []),
    ],
)
def test_bad_ports(tech, argument, message, stored):
    c = Component("c", tech)
    with pytest.raises(TypeError, match=exact(message)):
        c.add_port(argument())
    # Items before the bad one stay stored.
    assert list(c.ports) == stored


def test_remove_and_rename_ports(tech):
    c = Component("c", tech)
    p, g = port(), gaussian()
    c.add_port(p, "a")
    c.add_port(g, "b")
    assert c.rename_port("a", "b") is c and c.ports == {"b": p, "a": g}
    assert c.rename_port("missing", "z") is c and set(c.ports) == {"a", "b"}
    c.rename_port("b", "c")
    assert c.ports == {"c": p, "a": g}
    assert c.remove_port("a") is g and c.remove_port("c") is p and c.remove_port("c") is None
    assert c.ports == {}


def test_terminals_with_structures(tech):
    c = Component("c", tech)
    first = Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    second = Terminal((2, 0), Rectangle((0, 0), (2, 2)))
    assert c.add_terminal(first, "t", add_structure=True) == "t"
    assert c.structures == {(1, 0): [first.structure]}
    c.add_terminal(second, "t", True, "WG")
    assert c.terminals == {"t": second} and c.structures == {(3, 1): [second.structure]}
    assert c.add_terminal([first, second]) == ["T1", "T2"]
    assert c.add_terminal({"x": first}, "ignored") == ["x"]
    assert c.remove_terminal("x", remove_structure=False) is first and c.remove_terminal("x") is None
    assert c.remove_terminal("t") is second and c.structures == {}
    c.add_terminal(first, "y", add_structure=True)
    c.remove_terminal("y", False)
    assert c.structures == {(1, 0): [first.structure]}


def test_rename_terminals_swaps(tech):
    c = Component("c", tech)
    a, b = (Terminal((1, 0), Rectangle((0, 0), (1, 1))) for _ in range(2))
    c.add_terminal({"a": a, "b": b})
    assert c.rename_terminal("a", "b") is c and c.terminals == {"a": b, "b": a}
    c.rename_terminal("a", "z")
    assert c.terminals == {"b": a, "z": b}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: c.add_terminal(3), TypeError,
         "Argument 'terminal' must be a Terminal instance, or a sequence or dictionary of terminals."),
        (lambda c: c.add_terminal([3]), TypeError, "Object 'terminal[0]' is not a Terminal instance."),
        (lambda c: c.add_terminal({2: 3}), TypeError,
         "Dictionary keys must be strings, because they will be used as terminal names."),
        (lambda c: c.add_terminal({"a": 3}), TypeError, "Dictionary values must be Terminal instances."),
        (lambda c: c.add_terminal(Terminal((1, 0), Rectangle((0, 0), (1, 1))), structure_layer="NOPE"),
         ValueError, "Layer name not found in technology."),
    ],
)
def test_bad_terminals(tech, call, error, message):
    c = Component("c", tech)
    with pytest.raises(error, match=exact(message)):
        call(c)
    assert c.terminals == {} and c.structures == {}


def test_cycles_made_through_the_component_setter_are_survived(tech):
    a, b, spare = Component("a", tech), Component("b", tech), Component("spare", tech)
    a.add(b)
    back = b.add_reference(spare)
    back.component = a
    new = technology("new")
    a.replace_technology(new)
    assert a.technology is new and b.technology is new and spare.technology is tech
    top = Component("top", tech).add(a)
    assert top.references[0].component is a
    with pytest.raises(RuntimeError, match=exact("Adding this component would create a dependency cycle.")):
        b.add(a)


def test_uninitialised_component_raises():
    c = Component.__new__(Component)
    for call in (lambda: repr(c), lambda: c.name, lambda: c.add(), lambda: c["x"], lambda: c.add_port(port()),
                 lambda: c.structure_count()):
        with pytest.raises(RuntimeError):
            call()
    c.__init__("late", technology())
    assert c.name == "late"


# --- Ports by classification


def test_select_ports(tech):
    c = Component("c", tech)
    c.add_port({"o2": port(2), "e0": port(spec=electrical()), "o1": port(1)})
    last = gaussian()
    c.add_port(gaussian(), "a")
    c.add_port(last, "o0")
    optical_ports, electrical_ports = c.select_ports("optical"), c.select_ports("electrical")
    assert list(optical_ports) == ["o1", "o2", "a", "o0"] and list(electrical_ports) == ["e0"]
    views = c.ports
    assert all(optical_ports[name] is views[name] for name in optical_ports)
    assert electrical_ports["e0"] is views["e0"] and optical_ports["o0"] is last
    assert Component("empty", tech).select_ports("optical") == {}


@pytest.mark.parametrize("argument, error, message", [
    ("Optical", ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."),
    ("", ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."),
    (1, TypeError, None),
])
def test_select_ports_refuses(tech, argument, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        Component("c", tech).select_ports(argument)
