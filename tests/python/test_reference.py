"""Reference: construction, placement attributes, the update dictionaries
it holds, text forms and comparison."""

import copy
import math
import re

import orthovex
import pytest

from zelphane.extension import Component, LayerSpec, Rectangle, Reference, Technology

SLOTS = ["technology_updates", "component_updates", "model_updates", "s_matrix_kwargs", "time_stepper_kwargs"]
SETTER_NAMES = ["technology_upadtes", "component_upadtes", "model_upadtes", "s_matrix_kwargs", "time_stepper_kwargs"]


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def component():
    tech = Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
    return Component("cell", tech).add(Rectangle((0, 0), (1, 1)))


def test_defaults(component):
    ref = Reference(component)
    assert ref.component is component and ref.component_name == "cell"
    assert ref.origin.tolist() == [0, 0] and ref.spacing.tolist() == [0, 0]
    assert (ref.rotation, ref.scaling, ref.x_reflection, ref.columns, ref.rows) == (0.0, 1.0, False, 1, 1)
    for slot in SLOTS:
        value = getattr(ref, slot)
        assert value == {} and getattr(ref, slot) is not value


def test_construction_and_attributes(component):
    ref = Reference(component, 1 + 2j, 30, 2, True, 3, 0, (5, -5))
    assert ref.origin.tolist() == [1, 2] and ref.spacing.tolist() == [5, -5]
    assert (ref.rotation, ref.scaling, ref.x_reflection, ref.columns, ref.rows) == (30, 2, True, 3, 0)
    assert Reference(component, None).origin.tolist() == [0, 0]
    ref.origin, ref.spacing = (0.000014, -3), 2j
    assert ref.origin.tolist() == pytest.approx([0.00001, -3], abs=1e-12) and ref.spacing.tolist() == [0, 2]
    ref.rotation, ref.scaling, ref.x_reflection = 720, 3, 0
    assert (ref.rotation, ref.scaling, ref.x_reflection) == (720, 3, False)
    ref.columns, ref.rows = 4294967295, 0
    assert (ref.columns, ref.rows) == (4294967295, 0)
    other = Component("other")
    ref.component = other
    assert ref.component is other and ref.component_name == "other"


def test_changes_reach_the_component_that_holds_it(component):
    parent = Component("parent", component.technology)
    ref = parent.add_reference(Reference(component))
    ref.origin = (4, 0)
    ref.component = parent.add_reference(Component("x", component.technology)).component
    held = parent.references[0]
    assert held is ref and held.origin.tolist() == [4, 0] and held.component_name == "x"


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "action, error, message",
    [
        (lambda c: Reference(None), TypeError, "Argument 'component' must be a Component instance."),
        (lambda c: Reference(Rectangle((0, 0), (1, 1))), TypeError,
         "Argument 'component' must be a Component instance."),
        (lambda c: Reference(c, (1, 2, 3)), TypeError, "'origin' must be a sequence of 2 numbers."),
        (lambda c: Reference(c, spacing=("a", 1)), RuntimeError, "Error parsing item 'spacing[0]'."),
        (lambda c: Reference(c, rows=-1), ValueError, "Number of columns and rows may not be negative."),
        (lambda c: Reference(c, rotation=math.nan), ValueError, "'rotation' must be finite."),
        (lambda c: Reference(c, scaling=math.inf), ValueError, "'scaling' must be finite."),
        (lambda c: Reference(c, (1e20, 0)), ValueError, None),
        (lambda c: Reference(c, technology_updates=5), TypeError,
         "Value assigned to 'technology_updates' must be a dictionary."),
        (lambda c: Reference(c, time_stepper_kwargs=None), TypeError,
         "Value assigned to 'time_stepper_kwargs' must be a dictionary."),
    ],
)
def test_bad_construction(component, action, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        action(component)


POSITIONAL_NAMES = ["origin", "rotation", "scaling", "x_reflection"]


# Short positional calls take their own conversion path: they must build what
# the keyword form builds, and fail as it fails.
@pytest.mark.parametrize(
    "args",
    [(), ((1, 2),), ((1, 2), 90), ([3, 4], 45.5, 0.5), (1 + 2j, 30, 2, True), (None, 180, 1, 0),
     ((0.000014, -3), -90, 2.0, "yes")],
)
def test_positional_and_keyword_calls_agree(component, args):
    by_position = Reference(component, *args)
    by_keyword = Reference(component=component, **dict(zip(POSITIONAL_NAMES, args)))
    assert repr(by_position) == repr(by_keyword) and by_position == by_keyword
    assert by_position.x_reflection is by_keyword.x_reflection


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, (0, 0), "a"), TypeError, "must be real number, not str"),
        ((None, (0, 0), 0, None), TypeError, "must be real number, not NoneType"),
        (("cell", (0, 0), 0, 1, Falsy()), ZeroDivisionError, "no truth"),
        (("cell", (0, 0), 2**2000), OverflowError, "int too large to convert to float"),
        ((None, (0, 0)), TypeError, "Argument 'component' must be a Component instance."),
        (("cell", ("a", 1)), RuntimeError, "Error parsing item 'origin[0]'."),
        (("cell", [1, 2, 3]), TypeError, "'origin' must be a sequence of 2 numbers."),
        (("cell", (0, 0), math.inf), ValueError, "'rotation' must be finite."),
    ],
)
def test_positional_and_keyword_calls_fail_alike(component, args, error, message):
    args = tuple(component if a == "cell" else a for a in args)
    with pytest.raises(error, match=exact(message)):
        Reference(*args)
    with pytest.raises(error, match=exact(message)):
        Reference(component=args[0], **dict(zip(POSITIONAL_NAMES, args[1:])))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: Reference(), "Reference() missing required argument 'component' (pos 1)"),
        (lambda c: Reference(c, *[0] * 13), "Reference() takes at most 13 arguments (14 given)"),
        (lambda c: Reference(c, (0, 0), 0, extra=1),
         "'extra' is an invalid keyword argument for Reference()"),
    ],
)
def test_call_signature_errors(component, call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call(component)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("component", 3, TypeError, "Argument 'component' must be a Component instance."),
        ("origin", None, TypeError, "'origin' cannot be 'None'."),
        ("spacing", [1], TypeError, "'spacing' must be a sequence of 2 numbers."),
        ("origin", (math.inf, 0), ValueError, None),
        ("rotation", "a", TypeError, None),
        ("rotation", math.nan, ValueError, "'rotation' must be finite."),
        ("scaling", -math.inf, ValueError, "'scaling' must be finite."),
        ("x_reflection", Falsy(), ZeroDivisionError, "no truth"),
        ("columns", -1, ValueError, "Value outside range."),
        ("rows", 2**32, ValueError, "Value outside range."),
        ("rows", 2**70, ValueError, "Value outside range."),
        ("columns", 1.5, TypeError, None),
        ("component_name", "x", AttributeError, None),
        ("undefined", 1, AttributeError, None),
    ]
    + [(slot, 5, TypeError, f"Value assigned to '{name}' must be a dictionary.")
       for slot, name in zip(SLOTS, SETTER_NAMES)],
)
def test_bad_assignments_change_nothing(component, name, value, error, message):
    ref = Reference(component, (1, 2), 10, 2, columns=2, rows=3, spacing=(1, 1), model_updates={"a": 1})
    before = repr(ref)
    with pytest.raises(error, match=exact(message) if message else None):
        setattr(ref, name, value)
    assert repr(ref) == before and ref.model_updates == {"a": 1} and ref.component is component
    with pytest.raises((TypeError, AttributeError)):
        delattr(ref, name)


def test_dictionaries_are_held_not_copied(component):
    d = {"w": 1}
    ref = Reference(component, component_updates=d)
    assert ref.component_updates is d
    d["x"] = 2
    assert ref.component_updates == {"w": 1, "x": 2}
    ref.model_updates = {}
    first = ref.model_updates
    first["lost"] = 1
    assert ref.model_updates == {} and ref.model_updates is not first
    e = {("w", 1): 3}
    ref.technology_updates = e
    assert ref.technology_updates is e and ref.component_updates is d


def test_text_forms(component):
    ref = Reference(component, (1.5, -2), 90, 2, True)
    assert repr(ref) == ('Reference(component="cell", origin=(1.5, -2), rotation=90, scaling=2, x_reflection=True, '
                         "repetition=Repetition(columns=1, rows=1, spacing=(0, 0)))")
    assert str(ref) == 'Reference to "cell" at (1.5, -2)'
    assert str(Reference(component, columns=3, rows=2)) == 'Reference to "cell" at (0, 0) in a 3x2 repetition'


class RaisingEquality:
    def __eq__(self, other):
        raise ValueError("cannot compare")


def test_equality(component):
    kwargs = dict(origin=(1, 2), rotation=0, columns=2, spacing=(3, 0), s_matrix_kwargs={"a": [1]})
    ref = Reference(component, **kwargs)
    assert ref == Reference(component, **kwargs) and not (ref != Reference(component, **kwargs))
    assert ref == Reference(component, **{**kwargs, "rotation": 360})
    for change in [{"origin": (1, 3)}, {"columns": 1}, {"s_matrix_kwargs": {"a": [2]}}, {"rotation": 1},
                   {"component": Component("cell")}]:
        assert ref != Reference(**{"component": component, **kwargs, **change})
    assert (ref == 1) is False and (ref != 1) is True
    with pytest.raises(TypeError):
        ref < ref
    # A stored empty dict differs from an empty slot.
    a, b = Reference(component, technology_updates={}), Reference(component)
    b.technology_updates = {}
    assert a != b
    # A comparison that raises counts as a difference.
    x, y = Reference(component, model_updates={"k": RaisingEquality()}), Reference(component)
    y.model_updates = {"k": RaisingEquality()}
    assert x != y and x == x


def test_uninitialised_reference_raises():
    ref = Reference.__new__(Reference)
    for call in (lambda: ref.origin, lambda: repr(ref), lambda: ref.properties,
                 lambda: setattr(ref, "rotation", 1), lambda: ref.model_updates,
                 lambda: ref.copy(), lambda: copy.copy(ref)):
        with pytest.raises(RuntimeError):
            call()


# --- Copies


class RaisingCopy:
    def __deepcopy__(self, memo):
        raise ValueError("no copies")


@pytest.mark.parametrize("make, deep, own_technology", [
    (lambda r: r.copy(), False, False),
    (lambda r: copy.copy(r), False, False),
    (lambda r: r.copy(deep=True), True, False),
    (lambda r: r.copy(deep=True, copy_technology=True), True, True),
    (lambda r: copy.deepcopy(r), True, True),
], ids=["copy", "__copy__", "deep", "deep-technology", "__deepcopy__"])
def test_copies(component, make, deep, own_technology):
    value = [1]
    ref = Reference(component, (1, 2), 30, 2, True, 3, 2, (4, 5), component_updates={"w": value, ("w", 1): 2},
                    model_updates={})
    ref.properties["note"] = 1
    twin = make(ref)
    assert type(twin) is Reference and twin is not ref and twin._id != ref._id
    assert twin == ref and repr(twin) == repr(ref) and twin.properties["note"] == [1]
    twin.properties["note"] = 2
    assert ref.properties["note"] == [1]
    assert (twin.component is component) is not deep
    assert (twin.component.technology is component.technology) is not own_technology
    # The dictionaries are always copied deeply; an empty one stays stored.
    assert twin.component_updates == ref.component_updates and twin.component_updates is not ref.component_updates
    assert twin.component_updates["w"] is not value
    assert twin != Reference(component, (1, 2), 30, 2, True, 3, 2, (4, 5), component_updates=ref.component_updates)
    twin.origin = (0, 0)
    assert ref.origin.tolist() == [1, 2]


def test_deepcopy_shares_the_memo(component):
    value = [1]
    ref = Reference(component, s_matrix_kwargs={"v": value})
    ref2, placed, value2 = copy.deepcopy([ref, component, value])
    assert ref2.component is placed and ref2.s_matrix_kwargs["v"] is value2
    with pytest.raises(TypeError, match=exact("Deepcopy memo must be a dictionary.")):
        ref.__deepcopy__([])
    assert ref.__deepcopy__(None) == ref


@pytest.mark.parametrize("make", [lambda r: r.copy(), lambda r: copy.deepcopy(r)], ids=["copy", "deepcopy"])
def test_failed_dictionary_copy_raises(component, make):
    ref = Reference(component, time_stepper_kwargs={"k": RaisingCopy()})
    with pytest.raises(ValueError, match="no copies"):
        make(ref)


def test_deep_copies_refuse_cycles(component):
    ref = Reference(component)
    component.add_reference(Component("spare", component.technology)).component = component
    assert ref.copy().component is component
    for make in (lambda r: r.copy(deep=True), lambda r: copy.deepcopy(r)):
        with pytest.raises(RuntimeError, match="component 'cell'"):
            make(ref)
