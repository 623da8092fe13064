"""PathLengthMatching: arguments, defaults, validation, attributes, text forms,
copies, comparison and its stored forms (store documents and design files)."""
import copy
import json
import math
import re
import struct
import textwrap

import numpy
import pytest

import zelphane.extension as zx
import qlf_reader
from helpers import run_in_child, store_round_trip, store_round_trip_changed
from qlf_reader import build_file, encode_varint

P = zx.PathLengthMatching


def exact(message):
    return "^" + re.escape(message) + "$"


def index():
    return zx.Interpolator([0, 0.1, 0.2], [2.4, 2.41, 2.43])


def full():
    spec = P([0, 5, 130], target=[10, 20.5, 30], offsets=[1, 0, -2], objective="phase", index=index(),
             frequency=2e14, tolerance=0.002, bends="equal", min_gap=0.5, strict=True)
    spec.properties["note"] = 7
    return spec


ATTRIBUTES = ["nets", "target", "offsets", "objective", "index", "frequency", "tolerance", "bends", "min_gap",
              "strict"]


def values(spec):
    return {name: getattr(spec, name) for name in ATTRIBUTES}


def test_defaults_and_arguments():
    assert values(P()) == dict(nets=(), target=None, offsets=None, objective="length", index=None, frequency=None,
                               tolerance=0.001, bends="free", min_gap=None, strict=False)
    interpolator = index()
    given = [(1, 2), 7.5, [0.5, 1], "phase", interpolator, 2e14, 0.01, "equal_added", 0.25, True]
    by_position = P(*given)
    by_keyword = P(**dict(zip(ATTRIBUTES, given)))
    expected = dict(nets=(1, 2), target=7.5, offsets=(0.5, 1.0), objective="phase", index=interpolator,
                    frequency=2e14, tolerance=0.01, bends="equal_added", min_gap=0.25, strict=True)
    assert values(by_position) == expected and values(by_keyword) == expected
    # The index is shared, not copied.
    assert by_position.index is interpolator
    assert P.__text_signature__.startswith("(nets=(), *, target=None")
    assert "Path-length matching settings for one group of nets." in P.__doc__


@pytest.mark.parametrize("objective, tolerance", [("length", 0.001), ("phase", 0.005), ("group_delay", 0.01)])
def test_effective_tolerance(objective, tolerance):
    spec = P(objective=objective, frequency=None if objective == "length" else 2e14)
    assert spec.tolerance == tolerance and f"tolerance={tolerance}" in repr(spec)
    spec.tolerance = 0
    assert spec.tolerance == tolerance
    spec.tolerance = 0.5
    assert spec.tolerance == 0.5


@pytest.mark.parametrize("kwargs, message", [
    (dict(nets=[1, -1], frequency=-1), "Net indices in 'nets' must be non-negative."),
    (dict(nets=(0, 2, 0)), "Net index 0 repeated in 'nets'."),
    (dict(nets=[3, 3], objective="phase"), "Net index 3 repeated in 'nets'."),
    (dict(frequency=-1), "'frequency' cannot be negative."),
    (dict(index=index()), "'index' is only used by the optical objectives."),
    (dict(frequency=1e14), "'frequency' is only used by the optical objectives."),
    (dict(objective="phase"), "Objective 'phase' requires 'index' -- an interpolator over curvature holding n_eff "
                              "values -- or 'frequency', to mode-solve one from the route's own cross-section."),
    (dict(objective="group_delay", frequency=0), "Objective 'group_delay' requires 'index' -- an interpolator over "
     "curvature holding n_group values -- or 'frequency', to mode-solve one from the route's own cross-section."),
    (dict(tolerance=-1e-9), "'tolerance' cannot be negative."),
    (dict(tolerance=-1, min_gap=-1), "'tolerance' cannot be negative."),
    (dict(min_gap=-0.1), "'min_gap' cannot be negative."),
    (dict(nets=[0, 1, 2], target=[1.0, 2.0]), "'target' must be a single value or one value per net (3), not 2."),
    (dict(nets=[0, 1], target=[1, 2, 3], offsets=[1]),
     "'target' must be a single value or one value per net (2), not 3."),
    (dict(nets=[0, 1], offsets=[1]), "'offsets' must have one value per net (2), not 1."),
])
def test_validation_messages(kwargs, message):
    with pytest.raises(ValueError, match=exact(message)):
        P(**kwargs)


@pytest.mark.parametrize("kwargs", [
    dict(), dict(frequency=0.0), dict(nets=[], target=[1, 2, 3], offsets=[1, 2]), dict(nets=[0, 1, 2], target=5),
    dict(nets=[0, 1, 2], target=[5]), dict(objective="phase", frequency=2e14), dict(objective="phase", index=index()),
    dict(nets=[0, 1], offsets=[1, 2], target=[3, 4]),
])
def test_valid_settings(kwargs):
    P(**kwargs)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(objective="Phase"), ValueError, "Argument 'objective' must be 'length', 'phase', or 'group_delay'."),
    (dict(objective=1), TypeError, None),
    (dict(bends="EQUAL"), ValueError, "Argument 'bends' must be 'free', 'equal_added', or 'equal'."),
    (dict(index=[1, 2]), TypeError, "Argument 'index' must be an Interpolator or None."),
    (dict(frequency="1"), TypeError, "Argument 'frequency' must be a number or None."),
    (dict(tolerance=[1]), TypeError, "Argument 'tolerance' must be a number or None."),
    (dict(min_gap="x"), TypeError, "Argument 'min_gap' must be a number or None."),
    (dict(nets=5), TypeError, "'nets' must be a sequence of numbers."),
    (dict(nets=[0, 1.5]), RuntimeError, "Error parsing item 'nets[1]'."),
    (dict(nets=[0, [1]]), RuntimeError, "Error parsing item 'nets[1]'."),
    (dict(nets=[numpy.array([1, 2])]), RuntimeError, "Cannot convert array 'nets[0]' to number."),
    (dict(nets=numpy.array([[1, 2]])), RuntimeError, "Cannot convert array 'nets[0]' to number."),
    (dict(nets=[2 ** 63]), RuntimeError, "Error parsing item 'nets[0]'."),
    (dict(nets=numpy.array([0.5, 1.0])), RuntimeError, "Error parsing item 'nets[0]'."),
    (dict(nets=numpy.array([2 ** 64 - 1], dtype=numpy.uint64)), RuntimeError, "Error parsing item 'nets[0]'."),
    (dict(target="ab"), RuntimeError, "Error parsing item 'target[0]'."),
    (dict(offsets=[1j]), RuntimeError, "Expected real values. 'offsets[0]' is complex."),
    (dict(target=1j), TypeError, None),
    (dict(strict=[], bogus=1), TypeError, None),
    (dict(nets=1, target=2, offsets=3, objective="length", index=None, frequency=None, tolerance=None), TypeError,
     "'nets' must be a sequence of numbers."),
])
def test_argument_errors(kwargs, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        P(**kwargs)


def test_too_many_arguments():
    with pytest.raises(TypeError):
        P((), None, None, "length", None, None, None, "free", None, False, 1)


@pytest.mark.parametrize("nets, expected", [
    (numpy.array([3, 1, 2], dtype=numpy.int8), (3, 1, 2)),
    (numpy.array([2 ** 62, 0], dtype=numpy.uint64), (2 ** 62, 0)),
    (numpy.array([True, False]), (1, 0)),
    (numpy.arange(10)[::3], (0, 3, 6, 9)),
    ([numpy.int16(4), numpy.array(5), True], (4, 5, 1)),
    ((-(2 ** 63) + 1,), (-(2 ** 63) + 1,)),
    (range(3), (0, 1, 2)),
])
def test_nets_conversions(nets, expected):
    matching = P()
    matching.nets = nets
    assert matching.nets == expected and all(type(n) is int for n in matching.nets)


def test_setters_store_without_validation():
    spec = P([0, 1], target=[1, 2])
    spec.nets = [0, 0, -5]
    spec.target = [1, 2, 3, 4]
    spec.offsets = 3
    spec.index = index()
    spec.frequency = 1e14
    assert spec.nets == (0, 0, -5) and spec.target == (1.0, 2.0, 3.0, 4.0) and spec.offsets == (3.0,)
    assert spec.index is not None and spec.frequency == 1e14
    spec.target = [5]
    assert spec.target == 5.0
    for name in ("nets", "target", "offsets", "frequency", "min_gap"):
        delattr(spec, name)
    assert (spec.nets, spec.target, spec.offsets, spec.frequency, spec.min_gap) == ((), None, None, None, None)
    spec.index = None
    assert spec.index is None
    spec.strict = [1]
    assert spec.strict is True
    spec.objective, spec.bends = "group_delay", "equal"
    assert (spec.objective, spec.bends) == ("group_delay", "equal")


@pytest.mark.parametrize("name, value, error, message", [
    ("frequency", -1, ValueError, "Argument 'frequency' cannot be negative."),
    ("tolerance", -1e-3, ValueError, "Argument 'tolerance' cannot be negative."),
    ("min_gap", -2, ValueError, "Argument 'min_gap' cannot be negative."),
    ("frequency", "1", TypeError, "Argument 'frequency' must be a number or None."),
    ("min_gap", [1], TypeError, "Argument 'min_gap' must be a number or None."),
    ("objective", "Length", ValueError, "Argument 'objective' must be 'length', 'phase', or 'group_delay'."),
    ("objective", 0, TypeError, None),
    ("bends", "none", ValueError, "Argument 'bends' must be 'free', 'equal_added', or 'equal'."),
    ("index", 1.5, TypeError, "Argument 'index' must be an Interpolator or None."),
    ("nets", [1, "a"], RuntimeError, "Error parsing item 'nets[1]'."),
    ("target", object(), TypeError, "'target' must be a sequence of numbers."),
])
def test_setter_errors_keep_the_value(name, value, error, message):
    spec = full()
    before = getattr(spec, name)
    with pytest.raises(error, match=None if message is None else exact(message)):
        setattr(spec, name, value)
    after = getattr(spec, name)
    assert after is before or after == before


# NaN and infinities are refused where they are given: a stored document has
# no form for them, and the planners' comparisons would settle wrongly.
@pytest.mark.parametrize("name, value, message", [
    ("target", math.nan, "Argument 'target' must hold finite numbers."),
    ("target", [10, math.inf], "Argument 'target' must hold finite numbers."),
    ("offsets", numpy.array([0.0, -math.inf]), "Argument 'offsets' must hold finite numbers."),
    ("offsets", math.inf, "Argument 'offsets' must hold finite numbers."),
    ("frequency", math.inf, "Argument 'frequency' must be a finite number."),
    ("frequency", math.nan, "Argument 'frequency' must be a finite number."),
    ("tolerance", math.nan, "Argument 'tolerance' must be a finite number."),
    ("tolerance", numpy.float32("inf"), "Argument 'tolerance' must be a finite number."),
    ("min_gap", math.inf, "Argument 'min_gap' must be a finite number."),
    ("min_gap", -math.inf, "Argument 'min_gap' must be a finite number."),
])
def test_non_finite_numbers_are_refused(name, value, message):
    kwargs = dict(nets=[0, 1], objective="phase", frequency=2e14)
    with pytest.raises(ValueError, match=exact(message)):
        P(**{**kwargs, name: value})
    spec = P(**kwargs, target=[1, 2], offsets=[0, 3], tolerance=0.01, min_gap=0.5)
    before = getattr(spec, name)
    with pytest.raises(ValueError, match=exact(message)):
        setattr(spec, name, value)
    assert getattr(spec, name) == before
    (loaded,) = store_round_trip(spec)
    assert loaded == spec


@pytest.mark.parametrize("name", ["strict", "index", "properties", "objective", "bends", "_id"])
def test_deleting_fixed_attributes_raises(name):
    spec = full()
    with pytest.raises(TypeError):
        delattr(spec, name)


@pytest.mark.parametrize("kwargs, text", [
    (dict(nets=[0, 1]), 'PathLengthMatching(nets=(0, 1), target=None, objective="length", tolerance=0.001, '
                        'bends="free")'),
    (dict(nets=[5], target=10.5, offsets=[2]), 'PathLengthMatching(nets=(5,), target=10.5, offsets=(2,), '
                                               'objective="length", tolerance=0.001, bends="free")'),
    (dict(target=(10.0, 20.0), objective="phase", frequency=2e14, tolerance=0, min_gap=0, strict=False),
     'PathLengthMatching(nets=(), target=(10, 20), objective="phase", frequency=2e+14, tolerance=0.005, '
     'bends="free")'),
    (dict(nets=[2, 1], objective="group_delay", frequency=1.5e14, tolerance=0.123456789, bends="equal_added",
          min_gap=0.5, strict=True),
     'PathLengthMatching(nets=(2, 1), target=None, objective="group_delay", frequency=1.5e+14, '
     'tolerance=0.123457, bends="equal_added", min_gap=0.5, strict=True)'),
])
def test_repr(kwargs, text):
    assert repr(P(**kwargs)) == text


def test_str():
    assert str(P([0, 1, 2], objective="phase", frequency=1)) == "PathLengthMatching 3 net(s), phase"
    assert str(P()) == "PathLengthMatching 0 net(s), length"


@pytest.mark.parametrize("copier", [lambda s: s.copy(), copy.copy, copy.deepcopy,
                                    lambda s: s.__deepcopy__({}, 1, x=2)])
def test_copies(copier):
    spec = full()
    duplicate = copier(spec)
    assert type(duplicate) is P and duplicate is not spec and duplicate == spec
    assert duplicate._id != spec._id and duplicate.properties["note"] == [7]
    assert duplicate.index is not spec.index and duplicate.index == spec.index
    duplicate.nets = [1]
    duplicate.properties["note"] = 8
    assert spec.nets == (0, 5, 130) and spec.properties["note"] == [7]


def test_equality():
    a, b = full(), full()
    assert a == b and not (a != b)
    b.properties["other"] = 1
    b._id = "12345678-1234-1234-1234-123456789abc"
    assert a == b
    for name, value in [("nets", [0, 5]), ("target", 10), ("offsets", None), ("objective", "group_delay"),
                        ("index", None), ("frequency", 1e14), ("tolerance", 0.005), ("bends", "free"),
                        ("min_gap", None), ("strict", False)]:
        changed = full()
        setattr(changed, name, value)
        assert changed != a, name
    # Unset and explicit default tolerances differ although both read 0.001.
    assert P(tolerance=None) != P(tolerance=0.001)
    # Interpolators compare by value.
    x, y = P(objective="phase", index=index()), P(objective="phase", index=index())
    assert x == y
    same = P(target=1.5)
    assert same == same
    assert P().__eq__(5) is NotImplemented and (P() == 5) is False
    with pytest.raises(TypeError):
        P() < P()
    with pytest.raises(TypeError, match="unhashable"):
        hash(P())
    with pytest.raises(TypeError):
        type("Derived", (P,), {})


def test_uninitialised_objects():
    spec = P.__new__(P)
    for call in (lambda: spec.nets, lambda: spec.tolerance, lambda: repr(spec), lambda: str(spec), spec.copy,
                 lambda: copy.deepcopy(spec), lambda: spec.properties, lambda: spec._id,
                 lambda: setattr(spec, "nets", [1]), lambda: setattr(spec, "strict", True)):
        with pytest.raises(TypeError, match="not initialized"):
            call()
    assert spec == spec and spec != P()
    with pytest.raises(RuntimeError, match="Unable to serialize"):
        zx._export(spec)
    spec.__init__([1, 2])
    assert spec == P([1, 2])


def test_failed_init_keeps_the_previous_settings():
    spec = P([1, 2], target=3)
    ident = spec._id
    with pytest.raises(ValueError):
        spec.__init__([1, 1])
    assert spec.nets == (1, 2) and spec.target == 3.0 and spec._id == ident


# --- Store documents


def test_store_round_trip():
    spec = full()
    shared = spec.index
    other = P(objective="group_delay", index=shared)
    loaded, loaded_other = store_round_trip(spec, other)
    assert loaded == spec and loaded_other == other and loaded.properties["note"] == [7]
    assert repr(loaded) == repr(spec)
    _, data = zx._export(spec)
    stored = json.loads(data)["data"][spec._id]
    assert sorted(stored) == ["bends", "frequency", "index", "min_gap", "nets", "objective", "offsets",
                              "properties", "strict", "target", "tolerance", "type", "type_version"]
    assert stored["type"] == 36 and stored["type_version"] == "0.0" and stored["nets"] == [0, 5, 130]
    assert stored["index"]["type"] == 32 and stored["strict"] is True


def test_store_keeps_raw_values():
    spec = P([3, 1], target=7)
    _, data = zx._export(spec)
    stored = json.loads(data)["data"][spec._id]
    assert stored["tolerance"] == 0 and stored["frequency"] == 0 and stored["min_gap"] == 0
    assert stored["target"] == [7.0] and stored["offsets"] == [] and stored["index"] is None
    assert stored["properties"] is None
    (loaded,) = store_round_trip(spec)
    assert loaded == spec and loaded.tolerance == 0.001 and loaded.properties is not None
    # Values that validation would refuse read back as stored.
    spec.nets = [-4, -4]
    spec.offsets = [1, 2, 3]
    (loaded,) = store_round_trip(spec)
    assert loaded.nets == (-4, -4) and loaded.offsets == (1.0, 2.0, 3.0)


@pytest.mark.parametrize("change, expected", [
    (dict(objective="delay"), ("length", "free")),
    (dict(objective="group_delay", bends="EQUAL"), ("group_delay", "free")),
    (dict(objective=3, bends="equal"), ("length", "equal")),
    (dict(bends=None), ("length", "free")),
])
def test_store_enumeration_fallbacks(change, expected):
    loaded = store_round_trip_changed(P([0, 1]), lambda stored: stored.update(change))
    assert (loaded.objective, loaded.bends) == expected


@pytest.mark.parametrize("change, message", [
    (lambda s: s.update(type=32), "Expected type 'PathLengthMatching', found 'Interpolator'."),
    (lambda s: s.update(type=99), "Expected type 'PathLengthMatching', found ''."),
    (lambda s: s.update(strict=1), "type must be boolean, but is number"),
    (lambda s: s.pop("min_gap"), "key 'min_gap' not found"),
    (lambda s: s.pop("index"), "key 'index' not found"),
    (lambda s: s.update(nets="0"), "type must be array, but is string"),
    (lambda s: s.update(target=5), "type must be array, but is number"),
    (lambda s: s.update(offsets=["a"]), "type must be number, but is string"),
    (lambda s: s.update(tolerance=None), "type must be number, but is null"),
    (lambda s: s.update(nets=[1e30]), "Net index out of range."),
    (lambda s: s.update(nets=[2 ** 63]), "Net index out of range."),
    (lambda s: s.update(nets=[0.5]), "Net index out of range."),
    (lambda s: s.update(nets=[True]), "type must be number, but is boolean"),
    (lambda s: s.update(index={"type": 36}), None),
])
def test_store_reader_errors(change, message):
    with pytest.raises(RuntimeError) as info:
        store_round_trip_changed(P([0, 1]), change)
    if message is not None:
        assert str(info.value).endswith(message)


def test_store_accepts_integral_floats_and_null_members():
    loaded = store_round_trip_changed(P([0, 1]), lambda s: s.update(nets=[3.0, -(2.0 ** 62)], strict=False))
    assert loaded.nets == (3, -(2 ** 62)) and loaded.strict is False


# --- Design files


def test_design_file_round_trip(tmp_path):
    shared = index()
    a = full()
    a.index = shared
    b = P([2, 3], objective="group_delay", index=shared)
    path = tmp_path / "matching.qlf"
    zx.write_qlf(path, a, b, shared)
    loaded = zx.load_full_qlf(path)
    assert loaded[:2] == (a, b) and loaded[0].properties["note"] == [7]
    assert loaded[0].index is loaded[1].index is loaded[2]
    container = qlf_reader.parse(path.read_bytes())
    assert len(container.offsets_of(32)) == 1 and len(container.offsets_of(36)) == 2


def record_of(spec, tmp_path):
    path = tmp_path / "one.qlf"
    zx.write_qlf(path, spec)
    data = path.read_bytes()
    container = qlf_reader.parse(data)
    (offset,) = container.offsets_of(36)
    return data[offset:container.table_offset]


def test_design_file_record_layout(tmp_path):
    record = record_of(P([0, 5, 130], target=[1.5], offsets=[2.0, -1.0, 0.0], tolerance=0.25, strict=True),
                       tmp_path)
    expected = (b"\x24\x00" + b"\x03\x00\x0a\x84\x02" + b"\x01" + struct.pack("<d", 1.5) + b"\x03" +
                struct.pack("<3d", 2.0, -1.0, 0.0) + b"\x00" + b"\x00" + struct.pack("<dd", 0.0, 0.25) + b"\x00" +
                struct.pack("<d", 0.0) + b"\x01")
    # Other records (the configuration's) may follow.
    assert record[:len(expected)] == expected


def spec_record(nets=(), target=(), offsets=(), objective=0, index=None, numbers=(0.0, 0.0), bends=0,
                min_gap=0.0, strict=0):
    body = encode_varint(len(nets)) + b"".join(encode_varint(2 * n if n >= 0 else -2 * n + 1) for n in nets)
    for items in (target, offsets):
        body += encode_varint(len(items)) + struct.pack(f"<{len(items)}d", *items)
    body += bytes([objective]) + (b"\x00" if index is None else b"\x01" + encode_varint(index))
    body += struct.pack("<dd", *numbers) + bytes([bends]) + struct.pack("<d", min_gap) + bytes([strict])
    return b"\x24\x00" + body


def test_design_file_keeps_stored_bytes(tmp_path):
    path = tmp_path / "odd.qlf"
    path.write_bytes(build_file([spec_record(nets=(-3, -3), objective=7, bends=9, strict=5)])[0])
    (spec,) = zx.load_full_qlf(path)
    assert spec.nets == (-3, -3) and spec.objective == "" and spec.bends == "" and spec.strict is True
    assert 'objective=""' in repr(spec) and 'bends=""' in repr(spec)


@pytest.mark.parametrize("fields", [dict(target=(math.nan,)), dict(nets=(0, 1), offsets=(0.0, math.inf)),
                                    dict(numbers=(math.inf, 0.0)), dict(numbers=(0.0, math.nan)),
                                    dict(min_gap=-math.inf)])
def test_design_file_records_with_non_finite_numbers_are_refused(tmp_path, fields):
    path = tmp_path / "nan.qlf"
    path.write_bytes(build_file([spec_record(**fields)])[0])
    with pytest.raises(RuntimeError, match=r"PathLengthMatching"):
        zx.load_full_qlf(path, set_config=False)


def test_damaged_design_file_records(tmp_path):
    good = spec_record(nets=(1, 2), target=(1.0,), offsets=(1.0, 2.0))
    files = {f"cut {n}": build_file([good[:n]])[0] for n in range(2, len(good))}
    files["net count 2^60"] = build_file([b"\x24\x00" + encode_varint(1 << 60) + good[3:]])[0]
    files["target count 2^60"] = build_file([b"\x24\x00\x00" + encode_varint(1 << 60) + b"\x00" * 40])[0]
    files["offset count 2^40"] = build_file([b"\x24\x00\x00\x00" + encode_varint(1 << 40) + b"\x00" * 40])[0]
    files["index past the end"] = build_file([spec_record(index=1 << 40)])[0]
    files["index to itself"] = build_file([spec_record(index=26)])[0]
    files["index to a component"] = build_file([spec_record(index=26)], listed=[(26, 26)])[0]
    paths = {}
    for i, (name, data) in enumerate(files.items()):
        paths[name] = str(tmp_path / f"f{i}.qlf")
        (tmp_path / f"f{i}.qlf").write_bytes(data)
    script = textwrap.dedent(f"""
        import json
        import zelphane.extension as zx
        results = {{}}
        for name, path in {paths!r}.items():
            try:
                zx.load_full_qlf(path, set_config=False)
                results[name] = None
            except Exception as error:
                results[name] = [type(error).__name__, str(error)]
        print(json.dumps(results))
        """)
    results = json.loads(run_in_child(script, timeout=120, memory=256 << 20).splitlines()[-1])
    # A cut record reads on into the tables behind it: refused or read, never more.
    for name, result in results.items():
        assert result is None if name.startswith("cut") and result is None else result[0] == "RuntimeError", name
    assert results["cut 2"] is not None
    for name in ("net count 2^60", "target count 2^60", "offset count 2^40"):
        assert results[name][1] == "Truncated or corrupted PathLengthMatching record in qlf stream."
