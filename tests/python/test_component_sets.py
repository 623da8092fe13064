"""Module functions over sets of components: find_top_level and
set_unique_names, with components given directly or through iterators."""

import re

import pytest

import zelphane.extension as zx
from zelphane.extension import Component, Reference


def exact(message):
    return "^" + re.escape(message) + "$"


def chain(*names):
    """Components of the given names, each placing the next."""
    components = [Component(name) for name in names]
    for parent, child in zip(components, components[1:]):
        parent.add(Reference(child))
    return components


# --- find_top_level


def test_only_direct_placements_count():
    top, mid, leaf = chain("top", "mid", "leaf")
    assert zx.find_top_level(top, mid) == [top]
    assert {c.name for c in zx.find_top_level(top, leaf)} == {"top", "leaf"}, "mid is not given"
    assert {c.name for c in zx.find_top_level(iter([leaf, mid]), top, mid)} == {"top"}
    assert zx.find_top_level() == []


def test_each_component_counts_once():
    top, leaf = chain("top", "leaf")
    other = Component("top")
    result = zx.find_top_level(top, top, iter([top, other]), leaf)
    assert len(result) == 2 and {id(c) for c in result} == {id(top), id(other)}
    assert all(type(c) is Component for c in result)


def test_self_placement_is_not_top_level():
    a = Component("a")
    a.add_reference(Component("spare")).component = a
    assert zx.find_top_level(a) == []


# --- set_unique_names


def test_names_made_unique_in_argument_order():
    a, b, c = Component("x"), Component("x"), Component("x")
    assert zx.set_unique_names(a, b, c) == [b, c]
    assert [a.name, b.name, c.name] == ["x", "x_1", "x_2"]
    assert zx.set_unique_names(a, b, c) == [], "already unique: nothing changes"


@pytest.mark.parametrize("names, expected", [
    (["", ""], ["C_0", "C_1"]),
    (["a_1", "a_1"], ["a_1", "a_1_1"]),
    (["a", "a_1", "a"], ["a", "a_1", "a_2"]),
])
def test_naming_rule(names, expected):
    components = [Component(n) for n in names]
    zx.set_unique_names(*components)
    assert [c.name for c in components] == expected


def test_each_component_is_followed_by_its_dependencies():
    # first places a "shared" and a "child"; second, named like first's
    # child, is listed after first: first's child claims the name first.
    first, child = chain("first", "child")
    second = Component("child")
    shared = Component("shared")
    first.add(Reference(shared))
    second.add(Reference(shared))
    renamed = zx.set_unique_names(first, second)
    assert (first.name, child.name, shared.name, second.name) == ("first", "child", "shared", "child_1")
    assert renamed == [second], "the shared dependency is renamed at most once"


def test_listed_component_claims_its_name_before_its_dependencies():
    top, inner = chain("n", "n")
    assert zx.set_unique_names(top) == [inner]
    assert (top.name, inner.name) == ("n", "n_1")


def test_repeated_and_iterated_components():
    a, b = Component("x"), Component("x")
    generator = (c for c in [b, a])
    assert zx.set_unique_names(a, generator, iter([a])) == [b]
    assert (a.name, b.name) == ("x", "x_1")


# --- Arguments


@pytest.mark.parametrize("function", [zx.find_top_level, zx.set_unique_names])
@pytest.mark.parametrize("args, message", [
    (lambda a, b: ([a, b],), "Argument 0 is not a 'Component' instance."),
    (lambda a, b: (a, (b,)), "Argument 1 is not a 'Component' instance."),
    (lambda a, b: (a, b, {"k": b}.values()), "Argument 2 is not a 'Component' instance."),
    (lambda a, b: (iter([a]), b, None), "Argument 2 is not a 'Component' instance."),
    (lambda a, b: (a, b, iter([a, "c"])), "Item in iterable is not a 'Component' instance."),
    (lambda a, b: (a, b, iter([Reference(a)])), "Item in iterable is not a 'Component' instance."),
])
def test_bad_arguments_change_nothing(function, args, message):
    a, b = Component("x"), Component("x")
    with pytest.raises(TypeError, match=exact(message)):
        function(*args(a, b))
    assert (a.name, b.name) == ("x", "x")


@pytest.mark.parametrize("function", [zx.find_top_level, zx.set_unique_names])
def test_iterator_errors_pass_through(function):
    def failing():
        yield Component("ok")
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        function(failing())


def test_cycles_are_walked_once():
    a, b = chain("x", "x")
    b.add_reference(Component("spare")).component = a
    assert zx.set_unique_names(b) == [a] and (a.name, b.name) == ("x_1", "x")
    assert zx.find_top_level(a, b) == []
