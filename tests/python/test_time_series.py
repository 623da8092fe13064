"""TimeSeries: construction, indexing, concatenation, comparison, copies and
stored forms."""
import copy
import json
import struct
import warnings

import numpy as np
import pytest

import zelphane.extension as zx
from helpers import run_in_child, store_round_trip, store_round_trip_changed
from qlf_reader import build_file, encode_varint


@pytest.fixture
def series():
    return zx.TimeSeries({"P0@0": [0, 1, 2, 3], "T1": [-1, -2, -3]}, 1e-10, 5)


def test_construction_pads_sorts_and_indexes(series):
    assert len(series) == 4
    t1 = series["T1"]
    assert t1.dtype == np.complex128
    assert t1.tolist() == [-1, -2, -3, 0]
    assert series[6] == {"P0@0": 1 + 0j, "T1": -2 + 0j}
    assert list(series[np.int64(8)]) == ["P0@0", "T1"]
    assert series[True + 4] == series[5]
    assert np.allclose(series.times, (5 + np.arange(4)) * 1e-10, rtol=0, atol=0)
    keys, data = series._raw_data
    assert keys == ["P0@0", "T1"]
    assert data.shape == (4, 2)
    assert data[:, 1].tolist() == [-1, -2, -3, 0]
    values = series.values
    assert list(values) == ["P0@0", "T1"]
    # Arrays are copies.
    values["T1"][0] = 99
    data[0, 0] = 99
    assert series["T1"][0] == -1 and series._raw_data[1][0, 0] == 0


def test_keys_sort_by_bytes():
    s = zx.TimeSeries({"a": [1], "T1": [2], "P2": [3], "P10": [4]}, 1.0)
    assert s._raw_data[0] == ["P10", "P2", "T1", "a"]


@pytest.mark.parametrize("index", [4, 9, 2**63 - 1, -(2**63)])
def test_index_out_of_range(series, index):
    with pytest.raises(IndexError, match=r"^TimeSeries index out of range \(index >= 5 and index < 9\)\.$"):
        series[index]


def test_empty_series():
    s = zx.TimeSeries({}, 1)
    assert len(s) == 1
    assert s.values == {}
    assert s[0] == {}
    keys, data = s._raw_data
    assert keys == [] and data.shape == (1, 1) and data[0, 0] == 0
    assert s.times.tolist() == [0.0]
    assert str(s) == "Time series with 0 values of length 1"
    assert repr(s) == "TimeSeries(values={}, time_step=1, time_index=0)"
    # All sequences empty: one column of zeros for every key.
    s = zx.TimeSeries({"a": [], "b": np.zeros(0)}, 1)
    assert len(s) == 1 and s["a"].tolist() == [0] and s["b"].tolist() == [0]


def test_text_forms():
    s = zx.TimeSeries({"x": [1 + 2j, -0.5 - 0.25j, 3j, 0]}, 1e-10)
    assert repr(s) == 'TimeSeries(values={"x": [1+2j, -0.5-0.25j, 3j, 0j]}, time_step=1e-10, time_index=0)'
    assert str(s) == "Time series with 1 values of length 4"
    assert repr(zx.TimeSeries({"y": [1234567.0]}, float("nan"), -3)) == (
        'TimeSeries(values={"y": [1.23457e+06+0j]}, time_step=nan, time_index=-3)'
    )


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1, 2], 1.0), TypeError, "'values' must be a dictionary mapping port names to sequences of values."),
        (({1: [1]}, 1.0), TypeError, "Keys in 'values' must be strings."),
        (({"a": None}, 1.0), TypeError, r"values\['a'\]"),
        (({"a": [1]}, "x"), TypeError, None),
        (({"a": [1]}, 1.0, 2**63), OverflowError, None),
    ],
)
def test_construction_errors(args, error, message):
    with pytest.raises(error, match=message):
        zx.TimeSeries(*args)


def test_indexing_errors(series):
    with pytest.raises(TypeError, match=r"^Key not found in TimeSeries\.$"):
        series["nope"]
    with pytest.raises(TypeError, match=r"^TimeSeries keys must be strings or integers\.$"):
        series[1.5]
    with pytest.raises(TypeError, match=r"^TimeSeries keys must be strings or integers\.$"):
        series[2**70]


def test_concatenation():
    a = zx.TimeSeries({"A": [1, 2]}, 1.0, 0)
    b = zx.TimeSeries({"B": [3, 4, 5]}, 1.0, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = a + b
    assert len(c) == 5 and c.time_index == 0 and c.time_step == 1.0
    assert c["A"].tolist() == [1, 2, 0, 0, 0]
    assert c["B"].tolist() == [0, 0, 3, 4, 5]
    assert c.properties is not a.properties
    assert sum([a, b]) == c
    assert a + 0 is a and 0 + a is a and a + False is a


@pytest.mark.parametrize(
    "first, second, message",
    [
        (0, 7, r"'time_index' of second operand \(7\) does not match the end index of the first \(4\)\."),
        (-10, 0, r"'time_index' of second operand \(0\) does not match the end index of the first \(-6\)\."),
    ],
)
def test_concatenation_index_warning(first, second, message):
    a = zx.TimeSeries({"x": [1, 2, 3, 4]}, 1.0, first)
    b = zx.TimeSeries({"x": [5, 6, 7, 8]}, 1.0, second)
    with pytest.warns(RuntimeWarning, match=message):
        c = a + b
    assert c["x"].tolist() == [1, 2, 3, 4, 5, 6, 7, 8] and c.time_index == first


def test_concatenation_errors():
    a = zx.TimeSeries({"x": [1]}, 1e-10)
    b = zx.TimeSeries({"x": [1]}, 1.0000000000000002e-10, 1)
    with pytest.raises(RuntimeError, match=r"^Operation can only be performed between TimeSeries with equal"):
        a + b
    assert a == zx.TimeSeries({"x": [1]}, 1.0000000000000002e-10)  # equality tolerates it
    for other in (1, "a", None):
        with pytest.raises(RuntimeError, match=r"^Operation can only be performed between TimeSeries objects\.$"):
            a + other
        with pytest.raises(RuntimeError, match=r"^Operation can only be performed between TimeSeries objects\.$"):
            other + a
    nan = zx.TimeSeries({"x": [1]}, float("nan"))
    with pytest.raises(RuntimeError, match="equal 'time_step'"):
        nan + nan


def test_equality():
    a = zx.TimeSeries({"x": [1, 2]}, 1.0)
    b = zx.TimeSeries({"x": [1 + 1e-17, 2]}, 1.0)
    assert a == b and not a != b
    b.properties["note"] = 1
    assert a == b
    assert a != zx.TimeSeries({"x": [1 + 1e-15, 2]}, 1.0)
    assert a != zx.TimeSeries({"x": [1, 2]}, 1.0, 1)
    assert a != zx.TimeSeries({"y": [1, 2]}, 1.0)
    assert a != zx.TimeSeries({"x": [1, 2, 0]}, 1.0)
    n = zx.TimeSeries({"x": [float("nan")]}, 1.0)
    assert n == n and n != zx.TimeSeries({"x": [float("nan")]}, 1.0)
    assert (a == 0) is False
    assert a.__lt__(b) is NotImplemented
    with pytest.raises(TypeError):
        hash(a)


def test_time_index_and_read_only_attributes(series):
    series.time_index = -2
    assert series.times[0] == -2e-10 and series[-2]["T1"] == -1
    with pytest.raises(IndexError):
        series[5]
    with pytest.raises(AttributeError):
        series.time_step = 2.0
    with pytest.raises(AttributeError):
        series.values = {}
    with pytest.raises(TypeError):
        series.time_index = 1.5
    with pytest.raises(OverflowError):
        series.time_index = 2**64


def test_copies(series):
    series.properties["tag"] = "x"
    for made in (series.copy(), copy.copy(series), copy.deepcopy(series), series.__deepcopy__({}, extra=1)):
        assert made == series and made is not series
        assert made._id != series._id
        assert made.properties["tag"] == series.properties["tag"]
        made.properties["tag"] = "y"
        assert made.properties["tag"] != series.properties["tag"]


def test_subclass_and_uninitialized():
    class Sub(zx.TimeSeries):
        pass

    s = Sub({"a": [1]}, 1.0)
    assert s == zx.TimeSeries({"a": [1]}, 1.0)
    assert len(s + zx.TimeSeries({"a": [2]}, 1.0, 1)) == 2

    bare = zx.TimeSeries.__new__(zx.TimeSeries)
    message = r"^'TimeSeries' object is not initialized\.$"
    for use in (
        len,
        repr,
        str,
        lambda x: x[0],
        lambda x: x["a"],
        lambda x: x.values,
        lambda x: x._raw_data,
        lambda x: x.times,
        lambda x: x.time_step,
        lambda x: x.time_index,
        lambda x: x.properties,
        lambda x: x._id,
        lambda x: x.copy(),
        lambda x: x == s,
        lambda x: s == x,
        lambda x: x + s,
        lambda x: s + x,
    ):
        with pytest.raises(RuntimeError, match=message):
            use(bare)
    with pytest.raises(RuntimeError, match=message):
        bare.time_index = 3
    with pytest.raises(RuntimeError):
        zx._export(bare)


def test_store_round_trip(series):
    series.properties["note"] = "kept"
    nan = zx.TimeSeries({"z": [complex(float("nan"), float("inf"))]}, float("inf"), -(2**62))
    empty = zx.TimeSeries({}, 0.5, 3)
    a, b, c = store_round_trip(series, nan, empty)
    assert a == series and a.properties["note"] == series.properties["note"]
    assert repr(b) == repr(nan) and b.time_index == -(2**62)
    assert c == empty and c._raw_data[0] == [] and len(c) == 1


def test_store_form():
    s = zx.TimeSeries({"A": [1, 2], "B": [3j, 0]}, 0.5, 7)
    _, data = zx._export(s)
    form = json.loads(data)["data"][s._id]
    assert form["type"] == 30 and form["type_version"] == "0.0"
    assert form["shape"] == [2, 2, 2]
    assert form["values"] == [1, 0, 0, 3, 2, 0, 0, 0]
    assert form["keys"] == ["A", "B"]
    assert form["time_step"] == 0.5 and form["time_index"] == 7
    assert form["properties"] is None


@pytest.mark.parametrize(
    "change",
    [
        lambda f: f.update(values=f["values"][:-1]),
        lambda f: f.update(shape=[3, 2, 2]),
        lambda f: f.update(shape=[2, 2, 3]),
        lambda f: f.update(keys=["A"]),
        lambda f: f.update(shape=[2**62, 2**62, 2]),
        lambda f: f.update(shape=[2**63, 2, 2]),
    ],
)
def test_store_reader_refuses_inconsistent_counts(change):
    s = zx.TimeSeries({"A": [1, 2], "B": [3j, 0]}, 0.5, 7)
    with pytest.raises(RuntimeError, match=r"Invalid TimeSeries data\."):
        store_round_trip_changed(s, change)


@pytest.mark.parametrize(
    "change",
    [
        lambda f: f.pop("keys"),
        lambda f: f.pop("properties"),
        lambda f: f.update(shape=[2, 2]),
        lambda f: f.update(values="abc"),
        lambda f: f.update(time_index="x"),
        lambda f: f.update(type=29),
    ],
)
def test_store_reader_refuses_malformed_forms(change):
    s = zx.TimeSeries({"A": [1, 2]}, 0.5)
    with pytest.raises(RuntimeError):
        store_round_trip_changed(s, change)


def test_allocation_failure_is_memory_error():
    out = run_in_child(
        """
        import zelphane.extension as zx
        a = zx.TimeSeries({"x": range(1000)}, 1.0)
        try:
            zx.TimeSeries({"x": [1]}, 1.0) + a.__class__({"y": [0] * 10}, 1.0, 1)
            s = zx.TimeSeries({str(i): [0] * 10 for i in range(10)}, 1.0)
            for _ in range(40):
                s = s + s
        except MemoryError:
            print("memory")
        """,
        memory=200 << 20,
    )
    assert out.strip() == "memory"


# A series without keys stores its length and no samples: the document bounds
# nothing, and the reader refuses lengths whose row of zeros no memory of the
# machine holds.
def keyless_documents(cols):
    store = {"keys": [], "properties": None, "shape": [0, cols, 2], "time_index": 0, "time_step": 1.0, "type": 30,
             "type_version": "0.0", "values": []}
    qlf = build_file([b"\x1e\x00" + encode_varint(0) + encode_varint(cols) + struct.pack("<dd", 1.0, 0.0)])[0]
    return store, qlf


def test_keyless_series_keeps_its_length_through_both_forms(tmp_path):
    s = zx.TimeSeries({}, 0.5, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(16):
            s = s + s
    assert len(s) == 1 << 16 and s.values == {}
    (loaded,) = store_round_trip(s)
    assert loaded == s and len(loaded) == 1 << 16
    zx.write_qlf(tmp_path / "s.qlf", s)
    (loaded,) = zx.load_full_qlf(tmp_path / "s.qlf", set_config=False)
    assert loaded == s
    store, qlf = keyless_documents(3)
    (tmp_path / "k.qlf").write_bytes(qlf)
    assert len(zx.load_full_qlf(tmp_path / "k.qlf", set_config=False)[0]) == 3


def test_keyless_lengths_beyond_memory_are_memory_errors(tmp_path):
    # 2^40 and 2^62 samples hold 16 TiB and more; 2^27 (2 GiB) exceeds the
    # child's limit of 256 MiB only; 2^63 is no length at all.
    paths = {}
    for cols in (1 << 40, 1 << 62, 1 << 27, 1 << 63):
        store, qlf = keyless_documents(cols)
        document = {"config": {}, "data": {"s": store}, "properties": None, "top_content": [["s", 30]], "type": 1,
                    "type_version": "0.0"}
        (tmp_path / f"{cols}.json").write_text(json.dumps(document))
        (tmp_path / f"{cols}.qlf").write_bytes(qlf)
        paths[cols] = str(tmp_path / str(cols))
    out = run_in_child(f"""
        import json
        import zelphane.extension as zx
        for cols, path in {paths!r}.items():
            for load in (lambda: zx._import(path + ".json"), lambda: zx.load_full_qlf(path + ".qlf", set_config=False)):
                try:
                    load()
                    print(json.dumps([cols, "loaded"]))
                except Exception as error:
                    print(json.dumps([cols, type(error).__name__, str(error)]))
        """, timeout=120, memory=256 << 20)
    results = [json.loads(line) for line in out.splitlines()]
    beyond = "The stored TimeSeries without keys has {} samples, more than the memory of this machine holds."
    assert results[:4] == [[1 << 40, "MemoryError", beyond.format(1 << 40)]] * 2 + \
        [[1 << 62, "MemoryError", beyond.format(1 << 62)]] * 2
    assert results[4] == [1 << 27, "MemoryError", "Not enough memory to read the store document."]
    assert results[5][:2] == [1 << 27, "MemoryError"]
    assert results[6:] == [[1 << 63, "RuntimeError", "Invalid TimeSeries data."],
                           [1 << 63, "RuntimeError", "Truncated or corrupted TimeSeries record in qlf stream."]]
