"""Python values stored as native values in store documents."""
import collections
import json
import math
import random
import re

import numpy
import pytest

import zelphane.extension as zx
from helpers import store_round_trip


def native_data(document):
    """The encoded body of the document's single native value."""
    doc = json.loads(document)
    (entry,) = [e for e in doc["data"].values() if e["type"] == 5]
    return entry["data"]


def replace_native_data(document, data):
    doc = json.loads(document)
    for entry in doc["data"].values():
        if entry["type"] == 5:
            entry["data"] = data
    return json.dumps(doc).encode()


def assert_same(result, expected):
    """Equal, of the same type, recursively (NaN equal to NaN)."""
    assert type(result) is type(expected)
    if isinstance(expected, numpy.ndarray):
        assert result.dtype == expected.dtype.newbyteorder("=")
        assert result.shape == expected.shape
        numpy.testing.assert_array_equal(result, expected)
    elif isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(result)
    elif isinstance(expected, complex):
        assert_same(result.real, expected.real)
        assert_same(result.imag, expected.imag)
    elif isinstance(expected, (list, tuple)):
        assert len(result) == len(expected)
        for r, e in zip(result, expected):
            assert_same(r, e)
    elif isinstance(expected, dict):
        assert list(result.keys()) == list(expected.keys())
        for r, e in zip(result.values(), expected.values()):
            assert_same(r, e)
    else:
        assert result == expected


VALUES = [
    None,
    True,
    False,
    0,
    -1,
    2**63 - 1,
    -(2**63),
    2**63,
    -(2**64) - 5,
    10**5000,  # beyond the interpreter's decimal conversion limit
    0.1,
    -0.0,
    1e308,
    5e-324,
    math.inf,
    -math.inf,
    math.nan,
    complex(1.5, -2),
    complex(math.inf, math.nan),
    "",
    "text with \x00 and é and 😀",
    b"",
    bytes(range(256)),
    bytearray(b"\x00abc"),
    (),
    (1, "a", (None,)),
    [],
    [1, [2, [3, []]]],
    {},
    {"b": 1, "a": 2, 3: "x", (1, 2): [4], None: None, 2.5: b"y", frozenset({1}): ()},
    {1, "two", (3,)},
    frozenset(),
    frozenset({b"a", 1.5}),
    re.compile("a+b", re.IGNORECASE | re.MULTILINE),
    re.compile(b"[\x00-\x7f]+"),
    numpy.arange(12.0).reshape(3, 4),
    numpy.array([1 + 2j, math.nan], dtype=numpy.complex64),
    numpy.array([[True, False]]),
    numpy.zeros((0, 3), dtype=numpy.int16),
    numpy.array(7, dtype=numpy.uint64),
    numpy.array(["ab", "cde"]),
    numpy.array([b"x", b"yz"]),
    numpy.array(["2020-01-01", "NaT"], dtype="datetime64[ns]"),
    numpy.array([1, 2, 3], dtype=">i4"),
    numpy.arange(10)[::3],  # not contiguous
    numpy.asfortranarray(numpy.arange(6).reshape(2, 3)),
    numpy.float64(2.5),
    numpy.float32(-1.25),
    numpy.int8(-3),
    numpy.uint64(2**64 - 1),
    numpy.bool_(True),
    numpy.complex128(1j),
    numpy.str_("numpy text"),
    numpy.bytes_(b"raw"),
    numpy.datetime64("2021-05-06T07:08"),
]


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_round_trip(value):
    assert_same(store_round_trip(value)[0], value)


def test_nested_mixture_round_trip():
    value = {"arrays": [numpy.eye(2), (numpy.int32(4), re.compile("x"))], "set": {1, 2}, "big": [2**80] * 3}
    result = store_round_trip(value)[0]
    assert result.keys() == value.keys()
    numpy.testing.assert_array_equal(result["arrays"][0], numpy.eye(2))
    assert result["arrays"][1] == (numpy.int32(4), re.compile("x"))
    assert result["set"] == {1, 2} and result["big"] == [2**80] * 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (collections.OrderedDict(b=1, a=2), {"b": 1, "a": 2}),
        (collections.namedtuple("Point", "x y")(1, 2), (1, 2)),
        (type("MyInt", (int,), {})(7), 7),
        (type("MyStr", (str,), {})("s"), "s"),
    ],
    ids=["OrderedDict", "namedtuple", "int subclass", "str subclass"],
)
def test_subclasses_stored_as_base_type(value, expected):
    assert_same(store_round_trip(value)[0], expected)


def test_properties_inside_values_are_shared_records():
    p = zx.Properties()
    p["a"] = [1, 2.5, "x"]
    exported, data = zx._export(p, {"props": p, "list": [p]})
    # The set is one record, referred to from the value.
    assert sum(1 for v in exported.values() if isinstance(v, zx.Properties)) == 1
    (props, value), _ = zx._import(byte_repr=data)
    assert props == p
    assert value["props"] is props and value["list"][0] is props


def test_empty_properties_inside_value():
    (value,) = store_round_trip([zx.Properties()])
    assert isinstance(value[0], zx.Properties) and len(value[0]) == 0


class Unsupported:
    pass


@pytest.mark.parametrize(
    "value, message",
    [
        (Unsupported(), "Unable to serialize object of type 'Unsupported'."),
        ([1, {"k": Unsupported()}], "Unable to serialize object of type 'Unsupported'."),
        (len, "Unable to serialize object of type 'builtin_function_or_method'."),
        (numpy.ma.masked_array([1, 2]), "Unable to serialize object of type 'MaskedArray'."),
        (numpy.array([1, None]), "Unable to serialize NumPy array of dtype 'object'."),
        (numpy.zeros(2, dtype="i4,f8"), "Unable to serialize NumPy array of dtype"),
        ("\ud800", "Unable to serialize native value: 'utf-8' codec can't encode"),
    ],
    ids=["class", "nested", "function", "ndarray subclass", "object dtype", "structured dtype", "surrogate"],
)
def test_unsupported_values(value, message):
    with pytest.raises(RuntimeError) as info:
        zx._export(value)
    assert str(info.value).startswith(message)


def test_self_referencing_container_is_refused():
    value = []
    value.append(value)
    with pytest.raises(RuntimeError, match="nested too deeply"):
        zx._export(value)


def test_nesting_limit():
    value = None
    for _ in range(150):
        value = [value]
    assert store_round_trip(value)[0] == value
    for _ in range(100):
        value = [value]
    with pytest.raises(RuntimeError, match="nested too deeply"):
        zx._export(value)


def test_document_form():
    data = native_data(zx._export({"k": [1, 2.5, math.nan, 2**64]})[1])
    assert data == {
        "version": 1,
        "value": ["dict", [[["str", "k"], ["list", [["int", 1], ["float", 2.5], ["float", "nan"], ["bigint", "10000000000000000"]]]]]],
    }


@pytest.mark.parametrize(
    "data, message",
    [
        ({"version": 2, "value": ["none"]}, "Unsupported native value version 2."),
        ({"value": ["none"]}, "Invalid native value data."),
        ([1], "Invalid native value data."),
        ({"version": 1, "value": ["mystery", 1]}, "Invalid native value tag 'mystery'."),
        ({"version": 1, "value": "none"}, "Invalid 'value' entry in native value."),
        ({"version": 1, "value": ["int", 1.5]}, "Invalid 'int' entry in native value."),
        ({"version": 1, "value": ["bigint", "0x10"]}, "Invalid integer text in native value."),
        ({"version": 1, "value": ["float", "infinity"]}, "Invalid 'float' entry in native value."),
        ({"version": 1, "value": ["bytes", "*"]}, "Invalid 'bytes' entry in native value."),
        ({"version": 1, "value": ["dict", [[["list", []], ["none"]]]]}, "Invalid native value: unhashable type"),
        ({"version": 1, "value": ["dict", [[["none"]]]]}, "Invalid 'dict' entry in native value."),
        ({"version": 1, "value": ["ndarray", "<f8", [3], "AAAAAAAAAAA="]}, "NumPy data size does not match"),
        ({"version": 1, "value": ["ndarray", "<f8", [2**62, 2**62], ""]}, "Invalid NumPy shape"),
        ({"version": 1, "value": ["ndarray", "O", [0], ""]}, "Invalid NumPy dtype 'O'"),
        ({"version": 1, "value": ["ndarray", "i4,f8", [0], ""]}, "Invalid NumPy dtype"),
        ({"version": 1, "value": ["ndarray", "<f8", [-1], ""]}, "Invalid 'ndarray' entry"),
        ({"version": 1, "value": ["npscalar", "nonsense", ""]}, "Invalid native value:"),
        ({"version": 1, "value": ["pattern", ["int", 1], 0]}, "Invalid pattern in native value."),
        ({"version": 1, "value": ["pattern", ["str", "("], 0]}, "Invalid native value:"),
        ({"version": 1, "value": ["object", 11, "x"]}, "Invalid object type 11 in native value."),
        ({"version": 1, "value": ["object", 26, "x"]}, "Component not found in data: x"),
        ({"version": 1, "value": ["object", 2, "missing"]}, "missing"),
    ],
)
def test_corrupt_bodies_are_refused(data, message):
    document = replace_native_data(zx._export(None)[1], data)
    with pytest.raises(RuntimeError) as info:
        zx._import(byte_repr=document)
    assert message in str(info.value)


def test_deeply_nested_document_is_refused():
    body = ["none"]
    for _ in range(300):
        body = ["list", [body]]
    document = replace_native_data(zx._export(None)[1], {"version": 1, "value": body})
    with pytest.raises(RuntimeError, match="nested too deeply"):
        zx._import(byte_repr=document)


def test_fuzzed_documents_never_crash():
    value = {
        "a": [1, 2**70, 1.5, math.inf, 1j, "é", b"\x00", bytearray(b"z")],
        "b": (numpy.arange(4.0), numpy.int16(3), re.compile("q"), {1, 2}, frozenset({3})),
        "c": zx.Properties(),
    }
    value["c"]["k"] = [1, "v"]
    document = zx._export(value)[1]
    rng = random.Random(1234)
    for size in range(0, len(document), 7):
        truncated = document[:size]
        with pytest.raises(RuntimeError):
            zx._import(byte_repr=truncated)
    for _ in range(600):
        mutated = bytearray(document)
        for _ in range(rng.randint(1, 4)):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        try:
            zx._import(byte_repr=bytes(mutated))
        except (RuntimeError, TypeError):
            pass


def test_circuit_matrices_inside_values_are_shared_records():
    """Data models keep their S, Y, Z, MNA and pole-residue matrices in their
    arguments; stored, each becomes one record referred to from the value."""
    s = zx.SMatrix([1e9, 2e9], {("a@0", "a@0"): [0.5, 0.25j], ("a@0", "b@0"): [0.1, 0.2]})
    matrices = [
        s,
        zx.YMatrix([1e9], {("a", "b"): [1 + 2j]}),
        zx.ZMatrix([1e9], {("a", "a"): [50]}),
        zx.MNAMatrix([1e9], {("n", "n"): [0.02]}),
        zx.PoleResidueMatrix([-1 + 5j, -1 - 5j], {("a@0", "a@0"): [0.5, 0.5, 0.1]}),
    ]
    value, = store_round_trip({"matrices": matrices, "again": s})
    assert all(type(x) is type(y) and x == y for x, y in zip(value["matrices"], matrices))
    assert value["again"] is value["matrices"][0]
