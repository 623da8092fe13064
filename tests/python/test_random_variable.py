"""RandomVariable: construction, sampling by the cumulative distribution,
equality, copies and the stored form."""
import copy
import json
import math
import statistics

import pytest

import zelphane.extension as zx
import zelphane.monte_carlo
from helpers import store_round_trip
from zelphane.extension import RandomVariable


def stored_form(variable):
    """The document of one exported variable and its entry."""
    _, data = zx._export(variable)
    doc = json.loads(data)
    (entry,) = doc["data"].values()
    return doc, entry


def test_monte_carlo_module_exports_the_type():
    assert zelphane.monte_carlo.RandomVariable is RandomVariable


@pytest.mark.parametrize(
    "kwargs, text, value",
    [
        ({"value": 2}, "RandomVariable('x', value=2)", 2),
        ({"value": 1.5, "stdev": 0}, "RandomVariable('x', value=1.5)", 1.5),
        ({"value": 1.5, "stdev": 0.25}, "RandomVariable('x', value=1.5, stdev=0.25)", None),
        ({"values": [3]}, "RandomVariable('x', value=3)", 3),
        ({"values": [1, 2, 3]}, "RandomVariable('x', values=(1, 2, 3))", None),
        ({"value_range": [0.5, 1]}, "RandomVariable('x', value_range=(0.5, 1))", None),
        ({"value": 4, "values": None, "stdev": None}, "RandomVariable('x', value=4)", 4),
    ],
)
def test_kinds(kwargs, text, value):
    variable = RandomVariable("x", **kwargs)
    assert repr(variable) == str(variable) == text
    assert variable.name == "x"
    assert variable.parent is None
    assert variable.value == value


def test_attributes_are_read_only():
    variable = RandomVariable("x", value=1)
    for name in ("name", "parent", "value"):
        with pytest.raises(AttributeError):
            setattr(variable, name, 2)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((3,), {"value": 1}, TypeError, "Argument 'name' must be a string."),
        (("x", 5), {"value": 1}, TypeError, "Argument 'parent' must be None, or a Component, Technology, or Model instance."),
        # A parent of the right kind that was never initialised.
        (("x", zx.Component.__new__(zx.Component)), {"value": 1}, RuntimeError, "Object is not initialized."),
        (("x", zx.Technology.__new__(zx.Technology)), {"value": 1}, RuntimeError, "Object is not initialized."),
        (("x",), {}, TypeError, "One of 'value', 'values', or 'value_range' must be specified."),
        (("x",), {"stdev": 1}, TypeError, "One of 'value', 'values', or 'value_range' must be specified."),
        (("x",), {"value": 1, "values": [1]}, TypeError, "Only one of 'value', 'values', or 'value_range' can be specified."),
        (("x",), {"values": [1], "stdev": 1}, TypeError, "Argument 'stdev' can only be specified with 'value'."),
        (("x",), {"value_range": 1}, TypeError, "'value_range' must be a sequence with length 2."),
        (("x",), {"value_range": [1, 2, 3]}, ValueError, "'value_range' must be a sequence with length 2."),
        (("x",), {"values": []}, ValueError, "'values' must be a sequence with length greater than 0."),
        (("x",), {"values": {"a": 1}}, TypeError, "'values' must be a sequence with length greater than 0."),
        (("x",), {"value": 1, "stdev": "wide"}, TypeError, "Argument 'stdev' must be a number."),
        (("x",), {"value": 1, "stdev": -0.1}, ValueError, "Argument 'stdev' must be a finite, non-negative number."),
        (("x",), {"value": 1, "stdev": math.nan}, ValueError, "Argument 'stdev' must be a finite, non-negative number."),
        (("x",), {"value": 1, "stdev": math.inf}, ValueError, "Argument 'stdev' must be a finite, non-negative number."),
        (("x", None, 1), {}, TypeError, None),
        (("x",), {"mean": 1}, TypeError, None),
    ],
)
def test_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error) as info:
        RandomVariable(*args, **kwargs)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("x", [0, 1e-300, 1e-16, 0.001, 0.1, 0.4, 0.5, 0.6, 0.975, 0.999999, 1 - 1e-16, 1])
@pytest.mark.parametrize("mean, stdev", [(0.0, 1.0), (0.22, 0.002), (-3, 7)])
def test_normal_quantile_matches_statistics(x, mean, stdev):
    variable = RandomVariable("t", value=mean, stdev=stdev)
    # The probability is kept inside [1e-16, 1 - 2**-53].
    p = min(max(x, 1e-16), 0.9999999999999999)
    expected = statistics.NormalDist(mean, stdev).inv_cdf(p)
    assert variable.set_by_cdf(x) == pytest.approx(expected, rel=1e-15, abs=1e-15)
    assert variable.value == variable.set_by_cdf(x=x)


@pytest.mark.parametrize(
    "kwargs, x, expected",
    [
        ({"value_range": (2.0, 4.0)}, 0.25, 2.5),
        ({"value_range": (2, 4)}, 1, 4.0),
        ({"value_range": (-1.0, 1.0)}, 0, -1.0),
        ({"values": ("a", "b", "c")}, 0, "a"),
        ({"values": ("a", "b", "c")}, 0.34, "b"),
        ({"values": ("a", "b", "c")}, 0.9999, "c"),
        ({"values": ("a", "b", "c")}, 1, "c"),
        ({"value": "fixed"}, 0.7, "fixed"),
        ({"value": 3, "stdev": 0}, 0.1, 3),
    ],
)
def test_set_by_cdf(kwargs, x, expected):
    variable = RandomVariable("v", **kwargs)
    result = variable.set_by_cdf(x)
    assert result == expected and type(result) is type(expected)
    assert variable.value == expected


@pytest.mark.parametrize("x", [-0.001, 1.001, math.nan, -math.inf])
def test_set_by_cdf_out_of_range(x):
    variable = RandomVariable("v", value=1, stdev=0.1)
    with pytest.raises(ValueError, match=r"^CDF value out of range 0 - 1\.$"):
        variable.set_by_cdf(x)
    assert variable.value is None


def test_set_by_cdf_failure_keeps_the_value():
    # The bounds are combined with Python arithmetic, which refuses text.
    variable = RandomVariable("v", value_range=("a", "b"))
    with pytest.raises(TypeError):
        variable.set_by_cdf(0.5)
    assert variable.value is None


def test_equality_and_hash():
    a = RandomVariable("w", value=0.5, stdev=0.01)
    same = [RandomVariable("w", value=0.5, stdev=0.01), RandomVariable("w", value=0.5, stdev=0.01)]
    different = [
        RandomVariable("h", value=0.5, stdev=0.01),
        RandomVariable("w", value=0.5, stdev=0.02),
        RandomVariable("w", value_range=(0.5, 0.01)),
        RandomVariable("w", value=0.5),
    ]
    assert all(a == b and not a != b and hash(a) == hash(b) for b in same)
    assert all(a != b and not a == b for b in different)
    assert a != "w" and a != (0.5, 0.01)
    # Fixed by value or by a single value alike; the current value is not compared.
    fixed = RandomVariable("w", value=1)
    assert fixed == RandomVariable("w", values=[1])
    a.set_by_cdf(0.9)
    assert a == same[0]
    assert len({a, *same, *different}) == 5


def test_subclass():
    class Named(RandomVariable):
        pass

    variable = Named("n", value=1)
    assert isinstance(variable, RandomVariable)
    assert variable == RandomVariable("n", value=1)
    assert store_round_trip(variable)[0] == variable


def test_uninitialized():
    variable = RandomVariable.__new__(RandomVariable)
    with pytest.raises(RuntimeError, match="not initialized"):
        variable.set_by_cdf(0.5)
    with pytest.raises(RuntimeError, match="not initialized"):
        variable.name


def test_copies():
    spec = [1.0, 2.0]
    variable = RandomVariable("v", values=(spec, [3.0]))
    variable.set_by_cdf(0)
    shallow = copy.copy(variable)
    deep = copy.deepcopy(variable)
    for made in (shallow, deep):
        assert made is not variable and made == variable
        assert made.value == spec
    assert shallow.value is spec
    assert deep.value is not spec
    # Shared values stay shared within one deep copy.
    pair = copy.deepcopy([variable, spec])
    assert pair[0].value is pair[1]


def test_store_round_trip_shares_variables():
    normal = RandomVariable("t", value=0.22, stdev=0.002)
    fixed = RandomVariable("f", value=(1, "one"))
    normal.set_by_cdf(0.3)
    loaded = store_round_trip(normal, fixed, {"variables": [normal, normal, fixed]})
    assert loaded[0] == normal and loaded[1] == fixed
    assert loaded[0].value is None  # the current value of a sampled variable is not stored
    assert loaded[1].value == (1, "one")
    assert loaded[2]["variables"][0] is loaded[0]
    assert loaded[2]["variables"][1] is loaded[0]
    assert loaded[2]["variables"][2] is loaded[1]
    for variable in loaded[:2]:
        assert variable.set_by_cdf(0.5) == variable.set_by_cdf(0.5)


def test_stored_form():
    doc, entry = stored_form(RandomVariable("width", value_range=(1, 2)))
    assert entry["name"] == "width"
    assert entry["variant"] == "Uniform"
    assert entry["type"] == 3 and entry["type_version"] == "0.0" and entry["properties"] is None
    assert entry["value_spec"] == {"version": 1, "value": ["tuple", [["int", 1], ["int", 2]]]}


@pytest.mark.parametrize(
    "change, message",
    [
        ({"variant": "Gamma"}, "Invalid random variable variant 'Gamma'."),
        ({"variant": "Normal", "value_spec": {"version": 1, "value": ["int", 1]}},
         "Invalid value specification of a Normal random variable."),
        ({"variant": "Discrete", "value_spec": {"version": 1, "value": ["tuple", []]}},
         "Invalid value specification of a Discrete random variable."),
        ({"value_spec": {"version": 9, "value": ["int", 1]}}, None),
        ({"name": 5}, None),
        ({"variant": None}, None),
        ({"type": 2}, "Expected type 'RandomVariable', found 'Properties'."),
        ({"type": "3"}, None),
    ],
)
def test_corrupt_stored_forms(change, message):
    doc, entry = stored_form(RandomVariable("w", value=0.5, stdev=0.01))
    entry.update(change)
    with pytest.raises(RuntimeError) as info:
        zx._import(byte_repr=json.dumps(doc).encode())
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("member", ["name", "variant", "value_spec", "properties", "type"])
def test_missing_members(member):
    doc, entry = stored_form(RandomVariable("w", value=1))
    del entry[member]
    with pytest.raises(RuntimeError, match=f"key '{member}' not found"):
        zx._import(byte_repr=json.dumps(doc).encode())
