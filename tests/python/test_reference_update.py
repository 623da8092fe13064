"""Reference.update: the technology step with its chained regeneration of the
components below, the component step, the model-update selection, merged
keyword arguments, the records returned, warnings, cycles and argument
errors."""

import re
import warnings

import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import Component, LayerSpec, Rectangle, Reference, Technology


def exact(message):
    return "^" + re.escape(message) + "$"


class Library:
    """Parametric technology and components registered for one test: leaf
    and other are rectangles, top places leaf twice and other once. Every
    call is logged."""

    def __init__(self):
        self.calls = []
        self.tech = None
        self.other_tech = Technology("O", "1", {}, [], {}, orthovex.Medium(permittivity=1.0))

    def technology(self, width=0.5, use_parametric_cache=True):
        self.calls.append(("tech", width))
        t = Technology("P", str(width), {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
        t.parametric_function, t.parametric_kwargs = "tests.tech", {"width": width}
        return t

    def parametric(self, name, kwargs, technology):
        c = Component(name, technology)
        c.parametric_function, c.parametric_kwargs = f"tests.{name}", kwargs
        return c

    def leaf(self, size=1, use_parametric_cache=True):
        self.calls.append(("leaf", size))
        return self.parametric("leaf", {"size": size}, self.tech).add((1, 0), Rectangle((0, 0), (size, 1)))

    def other(self, use_parametric_cache=True):
        self.calls.append(("other",))
        return self.parametric("other", {}, self.other_tech).add((1, 0), Rectangle((0, 0), (1, 1)))

    def top(self, count=2, use_parametric_cache=True):
        self.calls.append(("top", count))
        c = self.parametric("top", {"count": count}, self.tech)
        leaf = self.leaf()
        for i in range(count):
            c.add(Reference(leaf, (10 * i, 0)))
        return c.add(Reference(self.other()))


@pytest.fixture
def library():
    lib = Library()
    registered = [
        (zx._technology_registry, {"tests.tech": lib.technology}),
        (zx._component_registry, {"tests.leaf": lib.leaf, "tests.other": lib.other, "tests.top": lib.top}),
    ]
    for registry, entries in registered:
        registry.update(entries)
    lib.tech = lib.technology()
    yield lib
    for registry, entries in registered:
        for name in entries:
            registry.pop(name, None)


@pytest.fixture
def placed(library):
    """A reference to a fresh top, and that top; the call log starts empty."""
    top = library.top()
    library.calls.clear()
    return Reference(top, (5, 5)), top


def test_nothing_to_update(placed, library):
    reference, top = placed
    assert reference.update() == []
    assert reference.update(technology_updates={}, component_updates={}, model_updates={}) == []
    assert library.calls == []


def test_component_updates_merge_over_the_stored_ones(placed, library):
    reference, top = placed
    stored_kwargs = top.parametric_kwargs
    reference.component_updates = {"count": 5, "extra": 1}
    with pytest.raises(TypeError, match="extra"):
        reference.update()
    reference.component_updates = {"count": 5}
    ((obj, previous),) = reference.update(component_updates={"count": 3})
    assert obj is top and previous is stored_kwargs and previous == {"count": 2}
    assert len(top.references) == 4 and top.parametric_kwargs == {"count": 3}
    assert reference.component is top
    top.update(**previous)
    assert len(top.references) == 3, "the record restores the component"


def test_technology_updates_chain_through_the_hierarchy(placed, library):
    reference, top = placed
    tech = library.tech
    leaf = top.references[0].component
    stored = tech.parametric_kwargs
    reference.technology_updates = {"width": 0.25}
    records = reference.update(technology_updates={"width": 0.75})
    assert [obj for obj, _ in records] == [tech, leaf, top]
    assert records[0][1] is stored and records[0][1] == {"width": 0.5}
    assert records[1][1] == {} and records[2][1] == {}
    assert tech.version == "0.75" and top.references[0].component is not leaf, "top made a new leaf"
    # Each candidate is checked (a call of its function) and regenerated once,
    # though leaf is placed twice; other is on another technology.
    assert library.calls == [("tech", 0.75), ("leaf", 1), ("leaf", 1),
                             ("top", 2), ("leaf", 1), ("other",), ("top", 2), ("leaf", 1), ("other",)]


def test_without_chaining_only_the_technology(placed, library):
    reference, top = placed
    records = reference.update(technology_updates={"width": 0.75}, chain_technology_updates=False)
    assert [obj for obj, _ in records] == [library.tech]
    assert library.calls == [("tech", 0.75)]
    records = reference.update(technology_updates={"width": 0.5}, component_updates={"count": 1},
                               chain_technology_updates=False)
    assert [obj for obj, _ in records] == [library.tech, top] and len(top.references) == 2


def test_modified_components_are_skipped_with_a_warning(placed, library):
    reference, top = placed
    leaf = top.references[0].component
    leaf.add((2, 0), Rectangle((0, 0), (1, 1)))
    with pytest.warns(RuntimeWarning) as caught:
        records = reference.update(technology_updates={"width": 0.75})
    # top places the changed leaf, so it differs from a fresh top as well.
    assert [str(w.message) for w in caught] == [
        f"Component '{name}' will not be updated because it has been modified after creation."
        for name in ("leaf", "top")]
    assert [obj for obj, _ in records] == [library.tech]
    assert top.references[0].component is leaf and (2, 0) in leaf.structures


def test_warning_as_error_ends_the_update(placed, library):
    reference, top = placed
    top.add((2, 0), Rectangle((0, 0), (1, 1)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="Component 'top' will not be updated"):
            reference.update(technology_updates={"width": 0.75})
    assert library.tech.version == "0.75", "what was updated stays updated"


def test_failing_function_in_the_check_is_raised(placed, library):
    reference, top = placed

    def broken(**kwargs):
        raise KeyError("broken leaf")

    zx._component_registry["tests.leaf"] = broken
    with pytest.raises(KeyError, match="broken leaf"):
        reference.update(technology_updates={"width": 0.75})


@pytest.mark.parametrize("model_updates, stored, fails", [
    ({}, None, False),
    ({"other_model": {"a": 1}}, None, False),
    ({"": {"a": 1}}, None, True),
    ({"a": 1}, None, True),
    ({}, {"a": 1}, True),
    ({"other_model": {"a": 1}}, {"another": {"b": 2}}, False),
])
@pytest.mark.parametrize("classification", ["optical", "electrical"])
def test_model_updates_need_an_active_model(placed, model_updates, stored, fails, classification):
    reference, top = placed
    if stored:
        reference.model_updates = stored
    call = lambda: reference.update(component_updates={"count": 1}, model_updates=model_updates,
                                    classification=classification)
    if fails:
        with pytest.raises(RuntimeError, match=exact("Component 'top' has no active model after update.")):
            call()
        assert len(top.references) == 2, "the component step ran before"
    else:
        assert [obj for obj, _ in call()] == [top]


def test_cycle_below_the_placed_component(placed, library):
    reference, top = placed
    leaf = top.references[0].component
    leaf.add_reference(Component("spare")).component = top
    with pytest.raises(RuntimeError, match="component 'top'"):
        reference.update(technology_updates={"width": 0.75})


@pytest.mark.parametrize("kwargs, error, message", [
    ({"technology_updates": None}, TypeError, "Argument 'technology_updates' must be a dictionary."),
    ({"component_updates": [("a", 1)]}, TypeError, "Argument 'component_updates' must be a dictionary."),
    ({"model_updates": 1, "technology_updates": 1}, TypeError, "Argument 'technology_updates' must be a dictionary."),
    ({"model_updates": "x"}, TypeError, "Argument 'model_updates' must be a dictionary."),
    ({"classification": "Optical"}, ValueError,
     "Argument 'classification' must be one of 'electrical' or 'optical'."),
    ({"classification": None}, TypeError, None),
    ({"unknown": 1}, TypeError, None),
])
def test_bad_arguments_change_nothing(placed, library, kwargs, error, message):
    reference, top = placed
    arguments = {"technology_updates": {"width": 1}, "component_updates": {"count": 1}, **kwargs}
    with pytest.raises(error, match=exact(message) if message else "update"):
        reference.update(**arguments)
    assert library.calls == [] and len(top.references) == 3


class ScaledModel(zx.Model):
    def __init__(self, scale=1):
        super().__init__(scale=scale)
        self.scale = scale


@pytest.mark.parametrize("model_updates, stored, expected", [
    ({"m": {"scale": 2}, "other": {"scale": 9}}, None, 2),
    ({"scale": 3}, None, 3),
    ({}, {"m": {"scale": 4}}, 4),
    ({"scale": 5}, {"scale": 6}, 5),
    ({"other": {"scale": 9}}, None, None),
])
def test_model_updates_reach_the_active_model(placed, model_updates, stored, expected):
    reference, top = placed
    model = ScaledModel()
    top.add_model(model, "m")
    previous = model.parametric_kwargs
    if stored:
        reference.model_updates = stored
    records = reference.update(model_updates=model_updates)
    if expected is None:
        assert records == [] and model.scale == 1
    else:
        ((obj, kwargs),) = records
        assert obj is model and kwargs is previous and kwargs == {"scale": 1}
        assert model.scale == expected and model.parametric_kwargs == {"scale": expected}


def test_model_updates_follow_the_classification(placed):
    reference, top = placed
    top.add_model(ScaledModel(), "m", set_active="optical")
    with pytest.raises(RuntimeError, match=exact("Component 'top' has no active model after update.")):
        reference.update(model_updates={"scale": 2}, classification="electrical")
    assert top.models["m"].scale == 1
    reference.update(model_updates={"scale": 2}, classification="optical")
    assert top.models["m"].scale == 2
