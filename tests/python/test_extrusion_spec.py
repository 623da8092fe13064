"""ExtrusionSpec: construction, reference roles that follow the limits, masks
shared with their MaskSpec, media by classification, equality, copies, and
the stored JSON form with both media (including media whose byte form fails)."""
import copy
import json
import math
import re
import subprocess
import sys

import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import ExtrusionSpec, MaskSpec

SILICON = orthovex.Medium(permittivity=12.25)
METAL = orthovex.LossyMetalMedium(conductivity=5.8e7)


def exact(message):
    return "^" + re.escape(message) + "$"


def make(**kwargs):
    args = {"mask_spec": MaskSpec((1, 0)) - (2, 0), "medium": {"optical": SILICON, "electrical": METAL},
            "limits": (0, 0.22), "sidewall_angle": 5}
    args.update(kwargs)
    return ExtrusionSpec(**args)


def stored_form(spec):
    _, data = zx._export(spec)
    document = json.loads(data)
    return document, document["data"][spec._id]


def load(document):
    (loaded,), _ = zx._import(byte_repr=json.dumps(document).encode())
    return loaded


def stored_reference(spec):
    return stored_form(spec)[1]["reference"]


def test_text_forms_and_defaults():
    spec = ExtrusionSpec(MaskSpec((1, 0)), SILICON, (0, 0.25), 8)
    assert spec.reference == "top" and spec.sidewall_angle == 8.0
    assert repr(spec) == ('ExtrusionSpec(mask_spec=MaskSpec((1, 0)), medium=Medium(permittivity=12.25), '
                          'limits=(0, 0.25), sidewall_angle=8, reference="top")')
    assert str(spec) == "ExtrusionSpec for range 0 to 0.25"
    assert spec.limits.dtype.name == "float64" and spec.limits.tolist() == [0, 0.25]
    assert repr(ExtrusionSpec(None, SILICON, (0, 1), reference=0.7)).endswith("reference=0.7)")
    assert ExtrusionSpec.__doc__.splitlines()[0] == "Extrusion specification for masks."
    assert ExtrusionSpec.__text_signature__ == '(mask_spec, medium, limits, sidewall_angle=0, reference="top")'


@pytest.mark.parametrize(
    "limits, reference, read, stored, new_limits, read_after, stored_after",
    [
        ((0, 0.25), None, "top", 25000, (0, 0.5), "top", 50000),
        ((0, 0.25), "middle", "middle", 12500, (-1, 1), "middle", 0),
        ((-0.3, 0), "middle", "middle", -15000, (0, 1), "middle", 50000),
        ((0, 0.25), "bottom", "bottom", 0, (0.1, 0.5), "bottom", 10000),
        ((0, 0.25), 0.1, 0.1, 10000, (0, 0.5), 0.1, 10000),
        ((0, 0.25), 0.0, "bottom", 0, (-1, 0.25), "bottom", -100000),  # a height at a role moves with it
        ((0, 0.25), -7, -7.0, -700000, (1, 2), -7.0, -700000),
    ],
)
def test_reference_roles(limits, reference, read, stored, new_limits, read_after, stored_after):
    kwargs = {} if reference is None else {"reference": reference}
    spec = ExtrusionSpec(None, SILICON, limits, **kwargs)
    assert spec.reference == read and stored_reference(spec) == stored
    spec.limits = new_limits
    assert spec.reference == read_after and stored_reference(spec) == stored_after


def test_reference_setter_uses_the_current_limits():
    spec = ExtrusionSpec(None, SILICON, (-1, 3))
    for value, read, stored in [("middle", "middle", 100000), ("bottom", "bottom", -100000), (2, 2.0, 200000),
                                (3, "top", 300000), ("top", "top", 300000)]:
        spec.reference = value
        assert spec.reference == read and stored_reference(spec) == stored


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"limits": (1, 1)}, ValueError, "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'."),
        ({"limits": (2, 1)}, ValueError, "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'."),
        ({"limits": None}, TypeError, "'limits' cannot be 'None'."),
        ({"limits": (0, 1, 2)}, TypeError, "'limits' must be a sequence of 2 numbers."),
        ({"limits": (0, "a")}, RuntimeError, "Error parsing item 'limits[1]'."),
        ({"limits": (0, math.nan)}, ValueError, "Argument 'limits' must be finite and within the coordinate range."),
        ({"limits": (-math.inf, 0)}, ValueError, "Argument 'limits' must be finite and within the coordinate range."),
        ({"limits": (0, 1e20)}, ValueError, "Argument 'limits' must be finite and within the coordinate range."),
        ({"mask_spec": (1, 0)}, TypeError, "Argument 'mask_spec' must be an instance of MaskSpec."),
        ({"mask_spec": "WG"}, TypeError, "Argument 'mask_spec' must be an instance of MaskSpec."),
        ({"medium": None}, TypeError, "'medium' cannot be 'None'."),
        ({"medium": 5}, TypeError, "Argument 'medium' is expected to be a Orthovex base model or a dictionary."),
        ({"reference": "side"}, ValueError,
         "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'."),
        ({"reference": "Top"}, ValueError,
         "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'."),
        ({"reference": "\udcff"}, ValueError,
         "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'."),
        ({"reference": math.nan}, ValueError,
         "Argument 'reference' must be finite and within the coordinate range."),
        ({"reference": [0]}, TypeError, None),
        ({"sidewall_angle": "5"}, TypeError, None),
        ({"sidewall_angle": math.nan}, ValueError,
         "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees."),
        ({"sidewall_angle": math.inf}, ValueError,
         "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees."),
        ({"sidewall_angle": 90}, ValueError,
         "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees."),
        ({"sidewall_angle": -90}, ValueError,
         "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees."),
        ({"color": 1}, TypeError, None),
    ],
)
def test_constructor_errors_bind_nothing(kwargs, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        make(**kwargs)
    spec = make()
    before = (repr(spec), spec._id)
    with pytest.raises(error):
        spec.__init__(**{**{"mask_spec": None, "medium": SILICON, "limits": (0, 1)}, **kwargs})
    assert (repr(spec), spec._id) == before


def test_mask_spec_is_shared():
    mask = MaskSpec((1, 0))
    spec = ExtrusionSpec(mask, SILICON, (0, 1))
    assert spec.mask_spec is mask and spec.copy().mask_spec is mask
    other = ExtrusionSpec(MaskSpec((1, 0)), SILICON, (0, 1))
    assert spec == other
    mask.dilation = 0.1
    assert spec != other and spec.mask_spec.dilation == 0.1
    assert repr(spec).startswith("ExtrusionSpec(mask_spec=MaskSpec((1, 0), dilation=0.1), ")

    bounds = ExtrusionSpec(None, SILICON, (0, 1))
    assert bounds.mask_layers() == set() and bounds.mask_spec == MaskSpec()
    assert make().mask_layers() == {(1, 0), (2, 0)}

    spec.mask_spec = (3, 4)
    assert spec.mask_spec.layer == (3, 4) and spec.mask_layers() == {(3, 4)}
    assert spec.mask_spec is spec.mask_spec and mask.dilation == 0.1
    spec.mask_spec = mask
    assert spec.mask_spec is mask


@pytest.mark.parametrize("value", [None, (1,), (1, 2, 3), (2**32, 0), (-1, 0), "NO_SUCH_LAYER", 5, [MaskSpec()]])
def test_mask_spec_setter_refuses(value):
    spec = make()
    mask = spec.mask_spec
    with pytest.raises(TypeError, match=exact("Argument 'mask_spec' must be either a layer tuple or an instance of "
                                              "MaskSpec.")):
        spec.mask_spec = value
    assert spec.mask_spec is mask


def test_media_by_classification():
    single = ExtrusionSpec(None, SILICON, (0, 1))
    assert single.medium is SILICON
    assert single.get_medium("optical") is SILICON and single.get_medium(classification="electrical") is SILICON
    both = make()
    assert both.medium == {"optical": SILICON, "electrical": METAL}
    assert both.get_medium("electrical") is METAL and both.get_medium("optical") is SILICON
    electrical_only = ExtrusionSpec(None, {"electrical": METAL}, (0, 1))
    assert electrical_only.medium == {"electrical": METAL}
    with pytest.raises(RuntimeError, match=exact("Medium for classification 'optical' is not available.")):
        electrical_only.get_medium("optical")
    for bad in ["Optical", "", "rf"]:
        with pytest.raises(ValueError, match=exact("Argument 'classification' must be one of 'electrical' or "
                                                   "'optical'.")):
            both.get_medium(bad)
    with pytest.raises(TypeError):
        both.get_medium(1)
    with pytest.warns(RuntimeWarning, match="'thermal'"):
        single.medium = {"optical": METAL, "thermal": SILICON}
    assert single.medium is METAL


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("limits", None, TypeError, "'limits' cannot be 'None'."),
        ("limits", (0, math.inf), ValueError, "Argument 'limits' must be finite and within the coordinate range."),
        ("limits", [1], TypeError, "'limits' must be a sequence of 2 numbers."),
        ("medium", None, TypeError, "'medium' cannot be 'None'."),
        ("medium", {"optical": 5}, None, None),
        ("sidewall_angle", math.nan, ValueError,
         "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees."),
        ("sidewall_angle", -91, ValueError,
         "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees."),
        ("sidewall_angle", None, TypeError, None),
        ("reference", "above", ValueError,
         "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'."),
        ("reference", math.inf, ValueError, "Argument 'reference' must be finite and within the coordinate range."),
        ("reference", None, TypeError, None),
        ("properties", {}, TypeError, "Value must be an instance of 'Properties'."),
    ],
)
def test_setter_errors_keep_the_value(name, value, error, message):
    spec = make()
    before = repr(spec)
    with pytest.raises(error or Exception, match=exact(message) if message else None):
        setattr(spec, name, value)
    assert repr(spec) == before


@pytest.mark.parametrize(
    "name, message",
    [("limits", "'limits' cannot be 'None'."), ("medium", "'medium' cannot be 'None'."),
     ("sidewall_angle", None), ("reference", None), ("mask_spec", None), ("properties", None)],
)
def test_attributes_cannot_be_deleted(name, message):
    spec = make()
    before = repr(spec)
    with pytest.raises(TypeError, match=exact(message) if message else None):
        delattr(spec, name)
    assert repr(spec) == before


def test_setters():
    spec = make()
    spec.limits = (2, 1)  # the setter does not check the order
    assert spec.limits.tolist() == [2, 1] and spec.reference == "top"
    spec.sidewall_angle = -0.0
    other = make(sidewall_angle=0)
    other.limits = (2, 1)
    assert spec.sidewall_angle == 0 and spec == other
    spec.sidewall_angle = 89.5
    assert spec.sidewall_angle == 89.5
    spec.medium = METAL
    assert spec.medium is METAL and spec.get_medium("electrical") is METAL


def test_equality():
    spec = make()
    assert spec == make() and not (spec != make())
    # Media compare by content, properties not at all.
    twin = make(medium={"optical": orthovex.Medium(permittivity=12.25), "electrical": METAL})
    twin.properties["a"] = 1
    assert spec == twin
    assert spec == make(sidewall_angle=5 + 1e-17)
    for other in [make(sidewall_angle=5 + 1e-14), make(limits=(0, 0.23)), make(reference="bottom"),
                  make(mask_spec=MaskSpec((1, 0))), make(medium=SILICON),
                  make(medium={"optical": orthovex.Medium(permittivity=12.0), "electrical": METAL}),
                  make(medium={"optical": SILICON, "electrical": SILICON})]:
        assert spec != other and not (spec == other)
    assert (spec == MaskSpec()) is False and (spec != 5) is True
    with pytest.raises(TypeError):
        spec < make()


def test_copies():
    spec = make()
    spec.properties["k"] = 1
    for shallow in [spec.copy(), spec.copy(deep=False), copy.copy(spec)]:
        assert shallow == spec and shallow is not spec and shallow._id != spec._id
        assert shallow.mask_spec is spec.mask_spec and shallow.properties["k"] == [1]
    for deep in [spec.copy(deep=True), spec.copy(True), copy.deepcopy(spec), spec.__deepcopy__()]:
        assert deep == spec and deep.mask_spec is not spec.mask_spec and deep.mask_spec == spec.mask_spec
        # Media are never copied.
        assert deep.get_medium("optical") is SILICON and deep.get_medium("electrical") is METAL
        deep.properties["k"] = 2
        assert spec.properties["k"] == [1]
    with pytest.raises(TypeError):
        spec.copy(deep=True, other=1)
    # The mask copied with a specification is the copy of that mask for the
    # rest of the same deep copy.
    pair = copy.deepcopy([spec, spec.mask_spec])
    assert pair[0].mask_spec is pair[1] and pair[1] is not spec.mask_spec


def test_uninitialised_and_reinitialised_objects():
    spec = ExtrusionSpec.__new__(ExtrusionSpec)
    for call in (lambda: spec.limits, lambda: spec.mask_spec, lambda: repr(spec), spec.copy, spec.mask_layers,
                 lambda: spec.get_medium("optical"), lambda: setattr(spec, "sidewall_angle", 1)):
        with pytest.raises(RuntimeError, match=exact("Object is not initialized.")):
            call()
    assert spec == spec and spec != make()
    spec.__init__(None, SILICON, (0, 1))
    assert spec == ExtrusionSpec(None, SILICON, (0, 1))
    before = spec._id
    spec.properties["a"] = 1
    spec.__init__(None, METAL, (0, 2))
    assert spec._id != before and "a" not in spec.properties and spec.medium is METAL


# ---------------------------------------------------------------------------
# Stored JSON form


def test_json_form_and_round_trip_with_both_media():
    spec = make(reference=0.1)
    spec.properties["name"] = [1, "two"]
    _, form = stored_form(spec)
    assert list(form) == sorted(form)
    assert {k: form[k] for k in ("limits", "reference", "sidewall_angle", "type", "type_version")} == {
        "limits": [0, 22000], "reference": 10000, "sidewall_angle": 5.0, "type": 9, "type_version": "0.0"}
    assert form["mask_spec"]["type"] == 8 and form["mask_spec"]["operation"] == "-"
    assert form["media"]["optical"]["type"] == 6 and form["media"]["electrical"]["medium"]["class"] == "LossyMetalMedium"

    loaded = load(stored_form(spec)[0])
    assert loaded == spec and repr(loaded) == repr(spec) and loaded.properties["name"] == [1, b"two"]
    optical, electrical = loaded.get_medium("optical"), loaded.get_medium("electrical")
    assert type(optical) is orthovex.Medium and optical == SILICON and optical is not SILICON
    assert type(electrical) is orthovex.LossyMetalMedium and electrical == METAL
    assert loaded != make(reference=0.1, medium={"optical": electrical, "electrical": optical})

    for spec in [ExtrusionSpec(None, {"electrical": METAL}, (-5, -1), reference="middle"),
                 ExtrusionSpec(MaskSpec.parse("(1, 0) ** 0.5 + (2, 0)"), SILICON, (0, 1), -30, 2)]:
        loaded = load(stored_form(spec)[0])
        assert loaded == spec and loaded.reference == spec.reference and loaded.medium == spec.medium


BAD_JSON = [
    ("type", 8, "Expected type 'ExtrusionSpec', found 'MaskSpec'."),
    ("type", 99, "Expected type 'ExtrusionSpec', found ''."),
    ("type", "9", None),
    ("limits", [0], None),
    ("limits", 5, None),
    ("limits", [0, 2**61 + 1], "Extrusion limit out of range."),
    ("limits", [-(2**63), 0], "Extrusion limit out of range."),
    ("limits", [0, 2**64 - 1], "Extrusion limit out of range."),
    ("limits", [1e300, 0], "Extrusion limit out of range."),
    ("limits", ["0", 1], None),
    ("reference", -(2**62), "Extrusion reference out of range."),
    ("reference", None, None),
    ("reference", "top", None),
    ("sidewall_angle", "5", "ExtrusionSpec member 'sidewall_angle' must be a number."),
    ("sidewall_angle", None, "ExtrusionSpec member 'sidewall_angle' must be a number."),
    ("sidewall_angle", 90, "Sidewall angle out of range."),
    ("sidewall_angle", -1e308, "Sidewall angle out of range."),
    ("media", None, None),
    ("media", [], None),
    ("media", {"optical": None}, None),
    ("media", {"optical": None, "electrical": {"type": 7}}, "Expected type 'Medium', found 'LayerSpec'."),
    ("media", {"optical": 5, "electrical": None}, None),
    ("mask_spec", None, None),
    ("mask_spec", {"type": 9}, "Expected type 'MaskSpec', found 'ExtrusionSpec'."),
    ("mask_spec", 8, None),
    ("properties", 5, None),
]


@pytest.mark.parametrize("member, value, message", BAD_JSON)
def test_malformed_json_is_refused(member, value, message):
    document, form = stored_form(make())
    form[member] = value
    with pytest.raises(RuntimeError, match=exact(message) if message else None):
        load(document)


def test_missing_json_members_are_refused():
    document, form = stored_form(make())
    for member in ["type", "limits", "sidewall_angle", "reference", "media", "mask_spec", "properties"]:
        value = form.pop(member)
        with pytest.raises(RuntimeError, match=f"key '{member}' not found"):
            load(document)
        form[member] = value
    form["media"].pop("electrical")
    with pytest.raises(RuntimeError, match="key 'electrical' not found"):
        load(document)


def test_deep_and_overflowing_json_is_refused():
    document, form = stored_form(make())
    text = json.dumps(document)
    with pytest.raises(RuntimeError, match="overflow"):
        zx._import(byte_repr=text.replace('"sidewall_angle": 5.0', '"sidewall_angle": 1e999').encode())
    deep = '{"type": 8, "properties": null, "mask_type": "boolean", "operation": "+", "operands0": [' * 100000
    form["mask_spec"] = "MARK"
    head, tail = json.dumps(document).split('"MARK"')
    with pytest.raises(RuntimeError):
        zx._import(byte_repr=(head + deep + "]}" * 100000 + tail).encode())


BYTES_SCRIPT = """
import zelphane, orthovex
import zelphane.extension as zx
from zelphane.extension import ExtrusionSpec
{replacement}
spec = ExtrusionSpec(None, {{"optical": orthovex.Medium(permittivity=2.0), "electrical": orthovex.PEC}}, (0, 1))
before = (repr(spec), spec._id, spec.copy(deep=True))
try:
    zx._export(spec)
except RuntimeError as error:
    print(type(error.__cause__).__name__, error, error.__cause__, sep="|")
print((repr(spec), spec._id) == before[:2] and spec == before[2] and spec.get_medium("electrical") is orthovex.PEC)
"""


@pytest.mark.parametrize(
    "replacement, expected",
    [
        ("zelphane._orthovex_to_bytes = lambda model: bytearray(b'x')",
         "TypeError|Error in object serialization.|'_orthovex_to_bytes' must return bytes, not 'bytearray'."),
        ("def fail(model):\n    raise KeyError('no bytes')\nzelphane._orthovex_to_bytes = fail",
         "KeyError|Error in object serialization.|'no bytes'"),
    ],
)
def test_media_without_byte_form_fail_the_export(replacement, expected):
    # The package's helpers are looked up once per process: replace them
    # before any medium needs them, in a process of its own.
    script = BYTES_SCRIPT.format(replacement=replacement)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [expected, "True"]
