import copy
import gc
import math

import numpy
import pytest

from zelphane.extension import Properties


@pytest.mark.parametrize(
    "value, stored",
    [
        (5, [5]),
        (2.5, [2.5]),
        ("text", [b"text"]),
        ("é", [b"\xc3\xa9"]),
        (b"\x00\xff", [b"\x00\xff"]),
        (True, [1]),
        (numpy.int64(7), [7]),
        (numpy.float64(0.5), [0.5]),
        ([], []),
        ((1, 2), [1, 2]),
        ([1, 2.5, "text", b"bytes", [1, "x"]], [1, 2.5, b"text", b"bytes", [1, b"x"]]),
        ([(3, 4.0)], [[3, 4.0]]),
        (2**63 - 1, [2**63 - 1]),
        (-(2**63), [-(2**63)]),
    ],
)
def test_values_round_trip(value, stored):
    p = Properties()
    p["name"] = value
    result = p["name"]
    assert result == stored
    assert [type(v) for v in result] == [type(v) for v in stored]


@pytest.mark.parametrize(
    "value, error, message",
    [
        ({"a": 1}, TypeError, "Property value of type 'dict' is not supported"),
        (None, TypeError, "Property value of type 'NoneType' is not supported"),
        ([1, [2, [3]]], TypeError, "Property list values can only hold int, float, str or bytes items."),
        ([1, {2}], TypeError, "Property value of type 'set' is not supported"),
        (2**63, OverflowError, "does not fit in a 64-bit integer"),
        ([1, -(2**63) - 1], OverflowError, "does not fit in a 64-bit integer"),
        (1 + 2j, TypeError, "'complex' is not supported"),
    ],
)
def test_invalid_values_leave_entry_unchanged(value, error, message):
    p = Properties(name=1)
    with pytest.raises(error, match=message.replace("[", r"\[").replace("(", r"\(")):
        p["name"] = value
    assert p["name"] == [1]


def test_mapping_protocol():
    p = Properties()
    assert len(p) == 0 and list(p) == [] and "a" not in p
    p["a"] = 1
    p["b"] = [2, 3]
    p["a"] = "new"
    assert len(p) == 2
    assert "a" in p and "c" not in p and 1 not in p
    assert sorted(p) == sorted(p.keys()) == ["a", "b"]
    assert dict(p.items()) == {"a": [b"new"], "b": [2, 3]}
    assert p.values() == [p[name] for name in p.keys()]
    assert p.get("b") == [2, 3]
    assert p.get("c") is None and p.get("c", 0) == 0 and p.get(5, "x") == "x"
    del p["a"]
    assert list(p) == ["b"]
    for key in ("a", 5):
        with pytest.raises(KeyError):
            p[key]
        with pytest.raises(KeyError):
            del p[key]
    with pytest.raises(TypeError, match="Property names must be strings"):
        p[1] = 2
    # Iteration works on a snapshot of the names.
    for name in p:
        p[name + "_copy"] = 0
    assert sorted(p) == ["b", "b_copy"]


def test_unicode_names():
    p = Properties()
    p["naïve ✓"] = 1
    assert list(p) == ["naïve ✓"]
    assert p["naïve ✓"] == [1]
    assert 'Properties(**{"na\\xc3\\xafve \\xe2\\x9c\\x93": 1})' == repr(p)
    # Names that are not valid UTF-8 (from layout files) keep their bytes.
    q = Properties()
    q["\udcff"] = "\udcfe"
    assert list(q) == ["\udcff"] and q["\udcff"] == [b"\xfe"]
    assert repr(q) == 'Properties(**{"\\xff": b"\\xfe"})'


def test_constructor():
    assert len(Properties()) == 0
    assert len(Properties(None)) == 0
    p = Properties({"a": 1}, b=2)
    assert dict(p.items()) == {"a": [1], "b": [2]}
    # The mapping is positional only: the keyword is a property name.
    assert dict(Properties(mapping=3).items()) == {"mapping": [3]}
    q = Properties(p, a=5)
    assert dict(q.items()) == {"a": [5], "b": [2]}
    assert dict(p.items()) == {"a": [1], "b": [2]}
    with pytest.raises(TypeError, match="Argument 'mapping' must be a mapping"):
        Properties([("a", 1)])
    with pytest.raises(TypeError):
        Properties({}, {})
    with pytest.raises(TypeError, match="Property names must be strings"):
        Properties({1: 2})


def test_second_init_replaces_the_set():
    p = Properties(a=1)
    p.__init__(b=2)
    assert dict(p.items()) == {"b": [2]}


def test_subclass():
    class Tagged(Properties):
        pass

    t = Tagged(a=1)
    t.note = "kept"
    assert isinstance(t, Properties) and t["a"] == [1]
    assert t == Properties(a=1)
    copied = t.copy()
    assert type(copied) is Properties and copied == t


def test_equality():
    assert Properties(a=1, b=[2, "x"]) == Properties(b=[2, "x"], a=1)
    assert Properties(a="x") == Properties(a=b"x")
    assert Properties(a=0.0) == Properties(a=-0.0)
    for left, right in [({"a": 1}, {"a": 1.0}), ({"a": 1}, {"a": [1, 1]}), ({"a": 1}, {"b": 1}), ({"a": [[1]]}, {"a": 1})]:
        assert Properties(left) != Properties(right)
    nan = Properties(a=math.nan)
    assert nan != Properties(a=math.nan)
    assert Properties(a=1) != {"a": [1]}
    with pytest.raises(TypeError):
        hash(Properties())


@pytest.mark.parametrize("make_copy", [Properties.copy, copy.copy, copy.deepcopy, lambda p: p.__deepcopy__({})])
def test_copies_are_independent(make_copy):
    p = Properties(a=[1, [2, "x"]])
    q = make_copy(p)
    assert q is not p and type(q) is Properties and q == p
    q["a"] = 0
    q["b"] = 1
    assert dict(p.items()) == {"a": [1, [2, b"x"]]}


def test_objects_outlive_each_other():
    p = Properties(a=1)
    q = p.copy()
    del p
    gc.collect()
    assert q["a"] == [1]
    assert q.copy() is not q


@pytest.mark.parametrize(
    "entries, text",
    [
        ({}, "Properties()"),
        ({"byte_string": b"text"}, 'Properties(**{"byte_string": b"text"})'),
        ({"a": [1, [2, 3]]}, 'Properties(**{"a": [1, [2, 3]]})'),
        ({"a": []}, 'Properties(**{"a": []})'),
        ({"a": [0.1, 2.0, 1e20]}, 'Properties(**{"a": [0.1, 2, 1e+20]})'),
        ({"a": b'q"b\\c\n\xe9'}, 'Properties(**{"a": b"q\\"b\\\\c\\x0a\\xe9"})'),
    ],
)
def test_repr(entries, text):
    assert repr(Properties(entries)) == text


def test_str():
    assert str(Properties()) == "Properties with 0 values"
    assert str(Properties(a=[1, 2])) == "Properties with 1 value"
    assert str(Properties(a=1, b=2)) == "Properties with 2 values"


def test_pickle_keeps_every_entry():
    import pickle

    p = Properties(a=[1, 2.5, b"x", [3, b"y"]], b=[])
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is Properties
    assert q == p
