import colorsys
import copy
import math
import re
import struct

import numpy
import pytest

from helpers import default_technology, store_round_trip, store_round_trip_changed
from zelphane.extension import LayerSpec, Technology

INIT_PATTERN = (
    "Argument 'pattern' must be one of 'solid', 'hollow', '', '\\', '/', '//', '|', '||', '-', '=', 'x', 'xx', "
    "'+', '++', '.', or ':'."
)
SETTER_PATTERN = (
    "Argument 'pattern' must be one of 'solid', 'hollow', '\\', '\\\\', '/', '//', '-', '=', 'x', 'xx', '+', '++', "
    "'.', or ':'."
)
PATTERNS = ["solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx", "+", "++", ".", ":"]
BASIC = ["blue", "red", "yellow", "purple", "green", "orange", "cyan", "magenta", "gray"]
LENGTH = "Argument '{}' must be a finite, non-negative length."
COLOR_LENGTH = (
    "String length invalid: 'color' format must match one of 'RGB', 'RGBA', 'RRGGBB', or 'RRGGBBAA' "
    "(3, 4, 6 or 8 hexadecimal digits) with an optional '#' prefix."
)


def exact(message):
    return "^" + re.escape(message) + "$"


def single(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def reference_color(layer, index):
    """The documented default colour: a hue per basic colour (sixths of a turn),
    lightness and saturation from layer + datatype, through colorsys."""
    hues = [3.5, 0.0, 11 / 12, 4.5, 1.5, 0.5, 35 / 12, 16 / 3, -1.0]
    hue = single(hues[(index if index >= 0 else layer[0]) % 9])
    total = layer[0] + layer[1]
    lightness = single(total % 3 * 0.25 + 0.30000001192092896)
    saturation = 0.0 if hue < 0 else single(single(total % 2 * single(0.6)) + single(0.4))
    rgb = colorsys.hls_to_rgb(max(hue, 0.0) / 6, lightness, saturation)
    return [min(255, max(0, int(v * 256))) for v in rgb] + [24]


def state(spec):
    return (
        spec.layer,
        spec.description,
        spec.color.tolist(),
        spec.pattern,
        spec.conductive,
        spec.device_marker,
        spec.min_width,
        spec.min_spacing,
    )


def test_construction():
    spec = LayerSpec((1, 0), "Silicon layer", "blue", "//")
    assert state(spec) == ((1, 0), "Silicon layer", [0x19, 0x8C, 0xFF, 0x18], "//", False, False, None, None)
    assert spec.color.dtype == numpy.uint8 and spec.color.shape == (4,)
    assert LayerSpec((1, 0), "Silicon layer", None, "//").color.tolist() == [0xFF, 0x19, 0x19, 0x18]
    spec = LayerSpec(
        layer=[numpy.int64(3), True], description="é\0x", color=(1, 2, 3), pattern="xx", conductive=[1],
        device_marker=1, min_width=0.1, min_spacing=2
    )
    assert state(spec) == ((3, 1), "é\0x", [1, 2, 3, 255], "xx", True, True, 0.1, 2.0)
    with pytest.raises(TypeError):
        LayerSpec((1, 0), "d", None, "", True)  # flags are keyword-only


def test_default_colors_agree_with_colorsys():
    for layer in [(layer, datatype) for layer in range(0, 30, 3) for datatype in (0, 1, 2, 7)] + [(2**31 - 2, 1)]:
        for index in range(-1, 9):
            color = None if index < 0 else BASIC[index]
            assert LayerSpec(layer, "", color).color.tolist() == reference_color(layer, index), (layer, index)
        assert LayerSpec(layer, "", "grey").color.tolist() == reference_color(layer, 8)


@pytest.mark.parametrize(
    "layer, pattern", [((5, 2), "//"), ((2, 5), "//"), ((7, 7), "\\"), ((1, 0), "\\\\"), ((16, 0), "/"), ((0, 14), "\\")]
)
def test_default_patterns(layer, pattern):
    assert LayerSpec(layer, "").pattern == pattern
    assert LayerSpec(layer, "", pattern="").pattern == pattern


@pytest.mark.parametrize(
    "color, expected",
    [
        ("#1a2", [17, 170, 34, 255]),
        ("1a2b", [17, 170, 34, 187]),
        ("#FF000080", [255, 0, 0, 128]),
        ("00Ff00", [0, 255, 0, 255]),
        ((10, 20, 30), [10, 20, 30, 255]),
        ([0, 0, 0, 0], [0, 0, 0, 0]),
        (b"\x01\x02\x03\x04", [1, 2, 3, 4]),
        (numpy.array([5, 6, 7], dtype=numpy.uint8), [5, 6, 7, 255]),
    ],
)
def test_explicit_colors(color, expected):
    assert LayerSpec((1, 0), "", color).color.tolist() == expected
    spec = LayerSpec((1, 0), "")
    spec.color = color
    assert spec.color.tolist() == expected


@pytest.mark.parametrize(
    "color, message",
    [
        ("12345", COLOR_LENGTH),
        ("#", COLOR_LENGTH),
        ("12G", "Character 'color[2]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ("#ééé", "Character 'color[0]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ("fé0", "Character 'color[1]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ("ff00é", "Character 'color[4]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ("ff0é", COLOR_LENGTH),
        ((1, 2), "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."),
        ((0, 0, 256), "Component 'color[2]' outside valid range [0-255]."),
        ((0, -1, 0), "Component 'color[1]' outside valid range [0-255]."),
        ((0.5, 0, 0), "Component 'color[0]' outside valid range [0-255]."),
        ((0, 0, 0, 2**70), "Component 'color[3]' outside valid range [0-255]."),
        (1.5, "Argument 'color' must be a color string or tuple."),
        ({1: 2}, "Argument 'color' must be a color string or tuple."),
    ],
)
def test_bad_colors(color, message):
    with pytest.raises(ValueError, match=exact(message)):
        LayerSpec((1, 0), "", color)
    spec = LayerSpec((1, 0), "", "#010203")
    with pytest.raises(ValueError, match=exact(message)):
        spec.color = color
    assert spec.color.tolist() == [1, 2, 3, 255]


def test_color_setter_takes_no_names_or_none():
    spec = LayerSpec((1, 0), "", "#010203")
    with pytest.raises(ValueError, match=exact("Character 'color[1]' is not a valid hexadecimal digit (0-9, a-f, A-F).")):
        spec.color = "blue"
    with pytest.raises(ValueError, match=exact("Argument 'color' must be a color string or tuple.")):
        spec.color = None
    with pytest.raises(UnicodeEncodeError):
        spec.color = "\ud800ab"
    assert spec.color.tolist() == [1, 2, 3, 255]


def test_patterns():
    spec = LayerSpec((1, 0), "")
    for name in PATTERNS:
        assert LayerSpec((1, 0), "", pattern=name).pattern == name
        spec.pattern = name
        assert spec.pattern == name
    for bad in ["XX", "///", " ", "solid\0"]:
        with pytest.raises(ValueError, match=exact(INIT_PATTERN)):
            LayerSpec((1, 0), "", pattern=bad)
    for bad in ["", "XX"]:
        with pytest.raises(ValueError, match=exact(SETTER_PATTERN)):
            spec.pattern = bad
    assert spec.pattern == ":"


@pytest.mark.parametrize("name", ["min_width", "min_spacing"])
def test_minimums(name):
    spec = LayerSpec((1, 0), "")
    for value, expected in [(0.1, 0.1), (0.29, 0.29), (0, None), (None, None), (4e-6, None), (6e-6, 1e-5), (3, 3.0)]:
        setattr(spec, name, value)
        assert getattr(spec, name) == expected
        assert getattr(LayerSpec((1, 0), "", **{name: value}), name) == expected
    spec = LayerSpec((1, 0), "", **{name: 0.5})
    for bad in [-1, -1e-9, math.nan, math.inf, 1e14]:
        with pytest.raises(ValueError, match=exact(LENGTH.format(name))):
            setattr(spec, name, bad)
        with pytest.raises(ValueError, match=exact(LENGTH.format(name))):
            LayerSpec((1, 0), "", **{name: bad})
    with pytest.raises(TypeError):
        setattr(spec, name, "1")
    assert getattr(spec, name) == 0.5
    delattr(spec, name)
    assert getattr(spec, name) is None


@pytest.mark.parametrize(
    "layer, error, message",
    [
        (None, TypeError, "'layer' cannot be 'None'."),
        ((1,), TypeError, "'layer' must be a sequence of 2 non-negative integers or layer name."),
        ((1, 2, 3), TypeError, "'layer' must be a sequence of 2 non-negative integers or layer name."),
        (5, TypeError, "'layer' must be a sequence of 2 non-negative integers or layer name."),
        ({1: 0, 2: 0}, TypeError, "'layer' must be a sequence of 2 non-negative integers or layer name."),
        ((-1, 0), RuntimeError, "Error converting 'layer[0]' to positive integer."),
        ((0, 1.0), RuntimeError, "Error converting 'layer[1]' to positive integer."),
        ((2**32, 0), RuntimeError, "Error converting 'layer[0]' to positive integer."),
        ((0, 2**64), RuntimeError, "Error converting 'layer[1]' to positive integer."),
        ("WG_CORE", ValueError, "Layer name not found in technology."),
    ],
)
def test_bad_layers(layer, error, message):
    # Names resolve in the default technology, which has none.
    with default_technology(Technology("T", "", {}, [], {}, {})):
        with pytest.raises(error, match=exact(message)):
            LayerSpec(layer, "")
        spec = LayerSpec((4, 5), "")
        with pytest.raises(error, match=exact(message)):
            spec.layer = layer
        assert spec.layer == (4, 5)


def test_setters_and_deletion():
    spec = LayerSpec((1, 0), "a")
    spec.layer = [2**32 - 1, 7]
    spec.description = "ü"
    spec.conductive = "yes"
    spec.device_marker = []
    assert (spec.layer, spec.description, spec.conductive, spec.device_marker) == ((2**32 - 1, 7), "ü", True, False)
    before = state(spec)
    for name in ["layer", "description", "color", "pattern", "conductive", "device_marker"]:
        with pytest.raises(TypeError):
            delattr(spec, name)
    with pytest.raises(TypeError):
        spec.description = 3
    with pytest.raises(UnicodeEncodeError):
        spec.description = "\udcff"

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        spec.conductive = Bad()
    assert state(spec) == before


def test_text_forms():
    spec = LayerSpec((1, 0), "Core", "#ff191918", "//", min_width=2, min_spacing=0.25)
    assert repr(spec) == (
        'LayerSpec(layer=(1, 0), description="Core", color="#ff191918", pattern="//", conductive=False, '
        "device_marker=False, min_width=2, min_spacing=0.25)"
    )
    assert str(spec) == "LayerSpec (1, 0)"


def test_equality_and_copies():
    a = LayerSpec((1, 0), "Core", "#ff0000", "//")
    b = LayerSpec((1, 0), "Core", "#ff0000", "//")
    b.properties["x"] = 1
    assert a == b and not (a != b)
    assert (a == 3) is False and (a != 3) is True
    with pytest.raises(TypeError):
        a < b
    for field, value in [("layer", (1, 1)), ("description", "core"), ("color", "#ff0001"), ("pattern", "/"),
                         ("conductive", True), ("device_marker", True), ("min_width", 1), ("min_spacing", 1)]:
        c = b.copy()
        setattr(c, field, value)
        assert c != b, field
    for c in (b.copy(), copy.copy(b), copy.deepcopy(b), b.__deepcopy__({})):
        assert c == b and c is not b and c._id != b._id and c.properties["x"] == [1]
        c.color = "#000"
        assert b.color.tolist() == [255, 0, 0, 255]


def test_store_round_trip_keeps_every_field():
    spec = LayerSpec((2**32 - 1, 3), 'a"b\\c é', (1, 2, 3, 4), "||", conductive=True, min_spacing=0.00001)
    back = store_round_trip(spec)[0]
    assert back == spec and state(back) == state(spec)


@pytest.mark.parametrize(
    "change",
    [
        lambda f: f.pop("layer"),
        lambda f: f.pop("properties"),
        lambda f: f.update(type=8),
        lambda f: f.update(type="7"),
        lambda f: f.update(description=5),
        lambda f: f.update(layer=[1]),
        lambda f: f.update(layer=[-1, 0]),
        lambda f: f.update(layer=[2**32, 0]),
        lambda f: f.update(color=[300, 0, 0, 0]),
        lambda f: f.update(color="red"),
        lambda f: f.update(conductive=True),
        lambda f: f.update(min_width=1e300),
        lambda f: f.update(min_width=[1]),
        lambda f: f.update(properties=[]),
    ],
)
def test_malformed_json_is_refused(change):
    with pytest.raises(RuntimeError):
        store_round_trip_changed(LayerSpec((1, 0), "d"), change)
