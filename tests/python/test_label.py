import copy
import math
import re

import pytest

from zelphane.extension import Label

ANCHOR = "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'."


def exact(message):
    return "^" + re.escape(message) + "$"


def state(label):
    return (
        label.text,
        tuple(round(v * 1e5) for v in label.origin),
        label.anchor,
        label.rotation,
        label.scaling,
        label.x_reflection,
    )


def test_defaults():
    label = Label()
    assert state(label) == ("", (0, 0), "NW", 0.0, 1.0, False)
    assert type(label.x_reflection) is bool and label.origin.dtype.name == "float64"


def test_constructor_arguments():
    label = Label("héllo", 1 + 2j, "o", 30, 1.5, [1])
    assert state(label) == ("héllo", (100000, 200000), "O", 30.0, 1.5, True)
    label = Label(text="t", origin=None, x_reflection=0)
    assert state(label) == ("t", (0, 0), "NW", 0.0, 1.0, False)


@pytest.mark.parametrize(
    "name, code",
    [("nw", "NW"), ("N", "N"), ("nE", "NE"), ("w", "W"), ("O", "O"), ("e", "E"), ("Sw", "SW"), ("s", "S"), ("se", "SE")],
)
def test_anchor_names_in_either_case(name, code):
    assert Label("a", anchor=name).anchor == code
    label = Label()
    label.anchor = name
    assert label.anchor == code


@pytest.mark.parametrize("name", ["ON", "NO", "", "C", "NWW", "EN", "WS", "n w"])
def test_unknown_anchor(name):
    with pytest.raises(ValueError, match=exact(ANCHOR)):
        Label("a", anchor=name)
    label = Label(anchor="SE")
    with pytest.raises(ValueError, match=exact(ANCHOR)):
        label.anchor = name
    assert label.anchor == "SE"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"text": 5}, TypeError, ""),
        ({"text": "a\0b"}, ValueError, ""),
        ({"origin": (1, 2, 3)}, TypeError, "'origin' must be a sequence of 2 numbers."),
        ({"origin": "ab"}, RuntimeError, "Error parsing item 'origin[0]'."),
        ({"origin": (math.nan, 0)}, ValueError, "Argument 'origin' must be finite and within the coordinate range."),
        ({"anchor": 5}, TypeError, ""),
        ({"rotation": "x"}, TypeError, ""),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        Label(**kwargs)


def test_setters():
    label = Label("a")
    label.text = "b"
    label.origin = (1, -2)
    label.rotation = 45
    label.scaling = 2
    label.x_reflection = "yes"
    assert state(label) == ("b", (100000, -200000), "NW", 45.0, 2.0, True)
    label.x_reflection = 0
    assert label.x_reflection is False


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("text", 5, TypeError, ""),
        ("text", None, TypeError, ""),
        ("origin", None, TypeError, "'origin' cannot be 'None'."),
        ("origin", [1, 2, 3], TypeError, "'origin' must be a sequence of 2 numbers."),
        ("rotation", "x", TypeError, ""),
        ("scaling", None, TypeError, ""),
        ("anchor", 1, TypeError, ""),
    ],
)
def test_setter_errors_leave_label_unchanged(name, value, error, message):
    label = Label("a", (1, 2), "S", 30, 2, True)
    before = state(label)
    with pytest.raises(error, match="^" + re.escape(message)):
        setattr(label, name, value)
    assert state(label) == before


@pytest.mark.parametrize("name", ["text", "origin", "anchor", "rotation", "scaling", "x_reflection"])
def test_attributes_cannot_be_deleted(name):
    label = Label("a")
    with pytest.raises(TypeError, match="^" + re.escape(f"Cannot delete the '{name}' attribute.")):
        delattr(label, name)


@pytest.mark.parametrize(
    "start, call, origin, rotation, scaling, reflection",
    [
        ({"origin": (1, 2)}, lambda l: l.rotate(90), (-2, 1), 90, 1, False),
        ({"origin": (2, 1)}, lambda l: l.rotate(90, center=(1, 1)), (1, 2), 90, 1, False),
        ({"origin": (1, 2), "rotation": 30}, lambda l: l.transform(x_reflection=True), (1, -2), -30, 1, True),
        ({"origin": (1, 1), "scaling": 1.5}, lambda l: l.scale(2), (2, 2), 0, 3, False),
        ({"origin": (1, 1)}, lambda l: l.scale(-1, (1, 0)), (1, -1), 0, -1, False),
        ({"origin": (1, 2), "rotation": 30}, lambda l: l.mirror(), (1, -2), -30, 1, True),
        ({"origin": (1, 2)}, lambda l: l.mirror((0, 1)), (-1, 2), 180, 1, True),
        ({"origin": (1, 2)}, lambda l: l.mirror((2, 3), (2, 3)), (1, 2), 0, 1, False),
        ({"origin": (1, 2)}, lambda l: l.translate(1 + 1j), (2, 3), 0, 1, False),
        ({"origin": (1, 0)}, lambda l: l.transform((1, 1), 90, 2), (1, 3), 90, 2, False),
    ],
)
def test_transforms(start, call, origin, rotation, scaling, reflection):
    label = Label("a", **start)
    assert call(label) is label
    assert tuple(round(v * 1e5) for v in label.origin) == tuple(v * 100000 for v in origin)
    assert math.isclose(math.remainder(label.rotation - rotation, 360), 0, abs_tol=1e-12)
    assert label.scaling == scaling and label.x_reflection is reflection


def test_double_reflection_restores_the_label():
    label = Label("a", (1, 2), rotation=30)
    label.transform(x_reflection=True).transform(x_reflection=True)
    assert state(label) == ("a", (100000, 200000), "NW", 30.0, 1.0, False)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda l: l.mirror(axis_endpoint=None), TypeError, "'axis_endpoint' cannot be 'None'."),
        (lambda l: l.translate(None), TypeError, "'translation' cannot be 'None'."),
        (lambda l: l.rotate(90, center="abc"), TypeError, "'center' must be a sequence of 2 numbers."),
        (lambda l: l.transform((1, "x")), RuntimeError, "Error parsing item 'translation[1]'."),
        (lambda l: l.scale(math.nan), ValueError, "Argument 'scaling' must be a finite number."),
        (lambda l: l.rotate(), TypeError, "rotate"),
    ],
)
def test_transform_errors_leave_label_unchanged(call, error, message):
    label = Label("a", (1, 2), "S", 30, 2, True)
    before = state(label)
    with pytest.raises(error, match="^" + re.escape(message)):
        call(label)
    assert state(label) == before


@pytest.mark.parametrize(
    "other, equal",
    [
        ({"rotation": 390}, True),
        ({"rotation": -330}, True),
        ({"rotation": 180}, False),
        ({"text": "b"}, False),
        ({"anchor": "N"}, False),
        ({"origin": (1, 2.00001)}, False),
        ({"scaling": 1.0000001}, False),
        ({"x_reflection": True}, False),
    ],
)
def test_equality(other, equal):
    base = dict(text="a", origin=(1, 2), anchor="S", rotation=30, scaling=1)
    assert (Label(**base) == Label(**{**base, **other})) is equal


@pytest.mark.parametrize("copier", [lambda l: l.copy(), copy.copy, copy.deepcopy])
def test_copies(copier):
    label = Label("a", (1, 2), "S", 30, 2, True)
    label.properties["p"] = 1
    c = copier(label)
    assert c == label and c is not label and c._id != label._id
    c.translate((1, 0))
    c.text = "z"
    assert state(label) == ("a", (100000, 200000), "S", 30.0, 2.0, True)


def test_no_structure_methods():
    label = Label("a")
    for name in ("area", "bounds", "to_polygon", "_repr_svg_", "x_min"):
        assert not hasattr(label, name)


def test_text_forms_and_doc():
    label = Label("a", (1, 2), "se")
    assert repr(label) == 'Label(text="a", origin=(1, 2), anchor=SE, rotation=0, scaling=1, x_reflection=False)'
    assert str(label) == 'Label "a" at (1, 2)'
    assert Label.__doc__.startswith("Text label.")
    assert Label.anchor.__doc__ == "Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']: Label anchor."
