"""Module functions of the JSON object store."""
import json
import math
import re
import warnings

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Circle, Label, Path, Properties, Rectangle, config
from helpers import run_limited, store_round_trip


@pytest.fixture(autouse=True)
def restore_config():
    names = ("grid", "tolerance", "default_mesh_refinement", "default_kwargs", "default_time_steppers")
    saved = {name: getattr(config, name) for name in names}
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, value in saved.items():
            setattr(config, name, value)


def make_properties(**entries):
    p = Properties()
    for name, value in entries.items():
        p[name] = value
    return p


@pytest.mark.parametrize(
    "argument, expected",
    [("Rectangle", 12), (12, "Rectangle"), ("Properties", 2), (36, "PathLengthMatching"), (True, "Store")],
)
def test_store_type(argument, expected):
    assert zx._store_type(argument) == expected
    assert zx._store_type(type_id=argument) == expected


@pytest.mark.parametrize("argument", ["Void", "rectangle", "", 0, 37, 268, -1, 2**70])
def test_store_type_invalid(argument):
    with pytest.raises(ValueError, match=r"^Invalid 'type_id'\.$"):
        zx._store_type(argument)


@pytest.mark.parametrize("argument", [1.5, None, b"Rectangle"])
def test_store_type_wrong_type(argument):
    with pytest.raises(TypeError, match=r"^Expected str or int type\.$"):
        zx._store_type(argument)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set."),
        ({"filename": None, "byte_repr": None}, RuntimeError, "One (and only one)"),
        ({"filename": "x.json", "byte_repr": b"{}"}, RuntimeError, "One (and only one)"),
        ({"byte_repr": "text"}, TypeError, "Argument 'byte_repr' must be a bytes instance."),
        ({"byte_repr": bytearray(b"{}")}, TypeError, "Argument 'byte_repr' must be a bytes instance."),
    ],
)
def test_import_arguments(kwargs, error, message):
    with pytest.raises(error) as info:
        zx._import(**kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize("kwargs", [{"name": "x"}, {"filename": None, "other": 1}])
def test_export_keywords(kwargs):
    with pytest.raises(RuntimeError, match=r"^Only 'filename' is accepted as a keyword argument\.$"):
        zx._export(1, **kwargs)


def test_export_nothing():
    objects, data = zx._export()
    assert objects == {}
    doc = json.loads(data)
    assert doc["top_content"] == [] and doc["data"] == {} and doc["type"] == 1
    assert zx._import(byte_repr=data)[0] == []


def test_export_import_keeps_order_and_kinds():
    p = make_properties(a=[1, 2.5, "x"])
    values = [p, 3, {"k": (1, 2)}, None, numpy.arange(3)]
    objects, data = zx._export(*values)
    loaded, stored_config = zx._import(byte_repr=data)
    assert len(loaded) == len(values)
    assert isinstance(loaded[0], Properties) and loaded[0] == p
    assert loaded[1:4] == [3, {"k": (1, 2)}, None]
    numpy.testing.assert_array_equal(loaded[4], numpy.arange(3))
    # The map holds every object written, keyed by store id.
    assert len(objects) == len(values)
    assert any(v is p for v in objects.values())
    assert set(stored_config) == {
        "grid", "tolerance", "mesh_refinement", "default_technology", "default_time_steppers", "default_kwargs"
    }


def test_export_to_file_and_import(tmp_path):
    path = tmp_path / "store.json"
    p = make_properties(name=["value"])
    objects = zx._export(p, [1, 2], filename=path)
    assert isinstance(objects, dict) and len(objects) == 2
    assert zx._import(filename=str(path))[0] == [p, [1, 2]]
    assert zx._import(filename=bytes(path))[0] == [p, [1, 2]]


def test_export_unsupported_to_file_leaves_no_file(tmp_path):
    # The objects before the unsupported one were written, but an export
    # that fails puts no document in place: an old file stays as it was.
    path = tmp_path / "partial.json"
    with pytest.raises(RuntimeError, match="Unable to serialize object of type 'object'."):
        zx._export(1, object(), filename=path)
    assert list(tmp_path.iterdir()) == []
    zx._export(2, filename=path)
    old = path.read_bytes()
    with pytest.raises(RuntimeError, match="Unable to serialize object of type 'object'."):
        zx._export(1, object(), filename=path)
    assert path.read_bytes() == old and list(tmp_path.iterdir()) == [path]
    assert zx._import(filename=path)[0] == [2]


def test_import_missing_file(tmp_path):
    with pytest.raises(RuntimeError, match="Unable to open"):
        zx._import(filename=tmp_path / "missing.json")


def test_dependencies_match_export():
    p = make_properties(a=[1])
    value = {"props": p}
    exported, _ = zx._export(value)
    deps = zx._dependencies(value)
    # The native wrapper is new in each call; the property set keeps its id.
    assert len(deps) == len(exported) == 2
    (p_id,) = [k for k, v in exported.items() if v is p]
    assert deps[p_id] is p
    assert value in deps.values()
    assert zx._dependencies() == {}


@pytest.mark.parametrize(
    "document",
    [b"", b"{", b"[]", b"null", b'{"type": 2}', b'{"type": 1, "top_content": 5}', b"\xff\xfe"],
)
def test_import_corrupt_documents(document):
    with pytest.raises(RuntimeError):
        zx._import(byte_repr=document)


def test_config_round_trip_with_set_config():
    config.grid = 0.005
    config.tolerance = 0.002
    config.default_mesh_refinement = 12.5
    config.default_kwargs = {"radius": 5.0, "Path": {"euler_fraction": 0.25}}
    _, data = zx._export()

    config.grid = 0.001
    config.tolerance = 0.005
    config.default_mesh_refinement = 20.0
    config.default_kwargs = {}
    _, stored = zx._import(byte_repr=data)
    assert stored == {
        "grid": 0.005,
        "tolerance": 0.002,
        "mesh_refinement": 12.5,
        "default_technology": None,
        "default_time_steppers": {},
        "default_kwargs": {"radius": 5.0, "Path": {"euler_fraction": 0.25}},
    }
    assert config.grid == 0.001 and config.default_kwargs == {}  # not applied

    zx._import(byte_repr=data, set_config=True)
    assert config.grid == 0.005
    assert config.tolerance == 0.002
    assert config.default_mesh_refinement == 12.5
    assert config.default_kwargs == {"radius": 5.0, "Path": {"euler_fraction": 0.25}}


@pytest.mark.parametrize(
    "center, message",
    [
        ([2**62, 0], "Port center and bend radius must be within the coordinate range and its direction finite."),
        ([1], None),  # the JSON library's own error
    ],
)
def test_refused_import_leaves_the_config(center, message):
    spec = zx.PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})
    port = zx.Port((0, 0), 0, spec)
    stored_technology = zx.basic_technology()
    config.default_technology = stored_technology
    config.grid = 0.005
    config.tolerance = 0.002
    config.default_mesh_refinement = 12.5
    config.default_kwargs = {"radius": 5.0}
    document = json.loads(zx._export(port)[1])
    document["data"][port._id]["center"] = center

    kept_technology = zx.basic_technology()
    config.default_technology = kept_technology
    config.grid = 0.001
    config.tolerance = 0.005
    config.default_mesh_refinement = 20.0
    config.default_kwargs = {}
    try:
        with pytest.raises(RuntimeError, match=re.escape(message) if message else None):
            zx._import(byte_repr=json.dumps(document).encode(), set_config=True)
        assert (config.grid, config.tolerance, config.default_mesh_refinement) == (0.001, 0.005, 20.0)
        assert config.default_kwargs == {} and config.default_technology is kept_technology
    finally:
        config.default_technology = None


def replace_config(document, **members):
    doc = json.loads(document)
    doc["config"].update(members)
    return json.dumps(doc).encode()


@pytest.mark.parametrize(
    "members, expected",
    [
        ({"grid": 1}, {"grid": 4e-5}),
        ({"tolerance": 0}, {"tolerance": 0.005}),
        ({"tolerance": -3}, {"tolerance": 0.005}),
        ({"mesh_refinement": 0}, {"mesh_refinement": 20.0}),
        ({"mesh_refinement": -1.5}, {"mesh_refinement": 20.0}),
        ({"mesh_refinement": "inf"}, {"mesh_refinement": math.inf}),
        ({"mesh_refinement": "nan"}, {"mesh_refinement": 20.0}),
    ],
)
def test_stored_config_limits(members, expected):
    _, stored = zx._import(byte_repr=replace_config(zx._export()[1], **members))
    for key, value in expected.items():
        assert stored[key] == pytest.approx(value)


@pytest.mark.parametrize(
    "stored_config, expected",
    [
        ({}, {}),
        ({"grid": 500}, {"grid": 0.005}),
        ({"default_technology": None}, {"default_technology": None}),
        ({"tolerance": 300, "default_kwargs": None}, {"tolerance": 0.003}),
    ],
)
def test_stored_config_gives_only_the_members_present(stored_config, expected):
    doc = json.loads(zx._export()[1])
    doc["config"] = stored_config
    assert zx._import(byte_repr=json.dumps(doc).encode())[1] == expected


def test_stored_config_not_an_object_gives_empty_dict():
    doc = json.loads(zx._export()[1])
    doc["config"] = []
    assert zx._import(byte_repr=json.dumps(doc).encode())[1] == {}


@pytest.mark.parametrize(
    "member, message",
    [
        ("default_kwargs", "'default_kwargs' must be a dictionary."),
        ("default_time_steppers", "'default_time_steppers' must be a dictionary."),
    ],
)
def test_stored_config_natives_must_be_dicts(member, message):
    doc = json.loads(zx._export()[1])
    doc["config"][member]["data"] = {"version": 1, "value": ["list", []]}
    with pytest.raises(RuntimeError, match=message):
        zx._import(byte_repr=json.dumps(doc).encode(), set_config=True)


@pytest.mark.parametrize(
    "member, message",
    [
        ("default_kwargs", "Error de-serializing default kwargs"),
        ("default_time_steppers", "Error de-serializing time steppers"),
    ],
)
def test_stored_config_natives_unreadable(member, message):
    config.default_kwargs = {"keep": 1}
    doc = json.loads(zx._export()[1])
    doc["config"][member]["data"] = {"version": 9, "value": ["none"]}
    with pytest.raises(RuntimeError, match=message):
        zx._import(byte_repr=json.dumps(doc).encode(), set_config=True)
    assert config.default_kwargs == {"keep": 1}  # nothing applied


# ---------------------------------------------------------------------------
# Numbers JSON cannot hold and bytes that are not UTF-8


def stored_form(obj):
    """The JSON form of the object in a store document of its own (property
    entries in name order)."""
    doc = json.loads(zx._export(obj)[1])
    ((top_id, _),) = doc["top_content"]
    form = doc["data"][top_id]
    if form["type"] == 2:
        form["data"].sort(key=lambda entry: json.dumps(entry["name"]))
    return form


def rotated_out_of_range(obj):
    # Two finite turns whose sum overflows to an infinite angle.
    obj.rotate(1e308)
    return obj.rotate(1e308)


def path_section(form):
    (section,) = form["path_sections"]
    return section


@pytest.mark.parametrize(
    "make, members, expected",
    [
        (lambda: make_properties(a=math.nan, b=[1, math.inf, [-math.inf]]),
         lambda f: [v["value"] for e in f["data"] for v in e["values"]],
         ["nan", 1, "inf", [{"value": "-inf", "variant": "double"}]]),
        (lambda: Label("t", rotation=math.nan, scaling=-math.inf), lambda f: [f["rotation"], f["scaling"]],
         ["nan", "-inf"]),
        (lambda: rotated_out_of_range(Label("t")), lambda f: f["rotation"], "inf"),
        (lambda: rotated_out_of_range(Rectangle((0, 0), (2, 1))), lambda f: f["rotation"], "inf"),
        (lambda: rotated_out_of_range(Circle(1, sector=(0, 90))), lambda f: f["rotation"], "inf"),
        (lambda: Path((0, 0), 1).segment([(1, 0), (1, 1)], join_limit=math.inf),
         lambda f: path_section(f)["bevel_join_limit"], "inf"),
        (lambda: Path((0, 0), 1).segment([(1, 0), (1, 1)], join_limit=-math.inf),
         lambda f: path_section(f)["bevel_join_limit"], "-inf"),
        (lambda: rotated_out_of_range(Path((0, 0), 1).turn(90, 2, euler_fraction=0.5)),
         lambda f: [path_section(f)["initial_angle"], path_section(f)["final_angle"]], ["inf", "inf"]),
        (lambda: rotated_out_of_range(Path((0, 0), 1).parametric(("-5 * u", "5 * u^2"), (-5, "10 * u"))),
         lambda f: path_section(f)["rotation"], "inf"),
        (lambda: rotated_out_of_range(Path((0, 0), 1).arc(0, 90, 2)),
         lambda f: [path_section(f)[k] for k in ("initial_angle", "final_angle", "rotation", "endpoint_delta")],
         ["inf", "inf", "inf", ["nan", "nan"]]),
        (lambda: Path((0, 0), 1).segment((1, 0), width=(1, 2, "linear")).scale(1e300).scale(1e300),
         lambda f: path_section(f)["width"], {"values": ["inf", "inf"], "variant": "linear"}),
        (lambda: zx.SMatrix([math.nan, 2e14], {("a@0", "b@0"): [complex(math.inf, 0), complex(0, -math.inf)]}),
         lambda f: [f["frequencies"], f["elements"][0][1]], [["nan", 2e14], [["inf", 0.0], [0.0, "-inf"]]]),
        (lambda: zx.YMatrix([1e9, 2e9], {("a", "b"): [complex(math.nan, 1), 1]}),
         lambda f: f["elements"][0][1], [["nan", 1.0], [1.0, 0.0]]),
        (lambda: zx.PoleResidueMatrix([complex(-math.inf, math.nan)], {("a@0", "b@0"): [0.5, complex(math.nan, 0)]}),
         lambda f: [f["poles"], f["residues"][0][1]], [[["-inf", "nan"]], [[0.5, 0.0], ["nan", 0.0]]]),
    ],
    ids=["property values", "label", "label rotated", "rectangle", "circle", "join limit", "negative join limit",
         "euler turn", "parametric section", "arc", "width profile", "s matrix", "y matrix", "pole-residue matrix"],
)
def test_non_finite_numbers_survive_the_store(make, members, expected):
    obj = make()
    form = stored_form(obj)
    assert members(form) == expected
    (loaded,) = store_round_trip(obj)
    assert type(loaded) is type(obj)
    assert stored_form(loaded) == form


INVALID_UTF8 = [b"\xff\xfe", b"\xed\xa0\x80", b"cut \xe2\x82", b"\xf0\x9f\x98", b"\xc0\xaf", b"\x80 a"]


@pytest.mark.parametrize("value", INVALID_UTF8)
def test_property_bytes_that_are_not_utf8_survive_the_store(value):
    p = make_properties(single=value, listed=[value, 1, b"ok"], name_text="\u00e9")
    p["a\udcff"] = value  # a name that is not UTF-8 either, as read from a layout file
    (loaded,) = store_round_trip(p)
    assert loaded == p
    assert loaded["single"] == [value] and loaded["listed"] == [value, 1, b"ok"]
    assert loaded["a\udcff"] == [value]
    # Text keeps its plain JSON form.
    (entry,) = [e for e in stored_form(p)["data"] if e["name"] == "name_text"]
    assert entry["values"] == [{"value": "\u00e9", "variant": "string"}]


def test_native_bytes_that_are_not_utf8_survive_the_store():
    value = {b"\xff": INVALID_UTF8, "k": bytearray(b"\xed\xa0\x80")}
    (loaded,) = store_round_trip(value)
    assert loaded == value and type(loaded["k"]) is bytearray


class StoredGain(zx.TimeStepper):
    def __init__(self, gain=1.0, **kwargs):
        super().__init__(gain=gain, **kwargs)


@pytest.mark.parametrize("type_id, name", [(29, "TimeDomainModel"), (30, "TimeSeries"), (31, "TimeStepper")])
def test_store_type_of_the_time_domain_kinds(type_id, name):
    assert zx._store_type(type_id) == name and zx._store_type(name) == type_id


def test_time_domain_objects_by_python_type():
    zx.register_time_stepper_class(StoredGain)
    try:
        model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 1.0)
        series = zx.TimeSeries({"a": [1, 2j]}, 1e-12, 3)
        stepper = StoredGain(gain=2.0)
        inside = {"stepper": stepper}
        objects, data = zx._export(model, series, stepper, inside)
        document = json.loads(data)
        assert [document["data"][i]["type"] for i in (model._id, series._id, stepper._id)] == [29, 30, 31]
        assert objects[stepper._id] is stepper and objects[model._id] is model and objects[series._id] is series
        loaded, _ = zx._import(byte_repr=data)
        assert [type(x) for x in loaded[:3]] == [zx.TimeDomainModel, zx.TimeSeries, StoredGain]
        assert loaded[0] == model and loaded[1] == series and loaded[2] == stepper
        # A stepper inside a value is the stepper stored on its own.
        assert loaded[3]["stepper"] is loaded[2]
        assert stepper._id in zx._dependencies(inside)

        # The configured default steppers travel with the document.
        config.default_time_steppers = {"*": stepper}
        _, data = zx._export(1)
        config.default_time_steppers = {}
        _, stored = zx._import(byte_repr=data, set_config=True)
        (default,) = stored["default_time_steppers"].values()
        assert type(default) is StoredGain and config.default_time_steppers["*"] is default
    finally:
        zx._time_stepper_registry.pop("StoredGain", None)


GIB = 1 << 30
PAIRS = "[(1, 0)] * {}"


# Values whose stored forms outgrow the memory left: the trees built so far
# are dropped without asking for memory, the call raises MemoryError, and the
# store answers the next call. Where the limit leaves room the call may end
# in its result instead.
@pytest.mark.parametrize("call, memory, outcomes", [
    *[(f"zx.{function}({PAIRS.format(3_000_000)})", memory, outcomes)
      for function in ("_export", "_dependencies")
      for memory, outcomes in [(GIB // 2, {"MemoryError"}), (GIB, {"MemoryError"}),
                               (3 * GIB // 2, {"MemoryError", "result"}), (2 * GIB, {"MemoryError", "result"})]],
    (f"zx._export({PAIRS.format(10_000_000)})", 3 * GIB, {"MemoryError"}),
    (f"zx._dependencies({PAIRS.format(10_000_000)})", 3 * GIB, {"MemoryError"}),
    (f"zx._export({{'pairs': {PAIRS.format(3_000_000)}}}, filename='store.json')", GIB, {"MemoryError"}),
    ("zx._import(byte_repr=DOCUMENT)", GIB // 2, {"MemoryError"}),
    ("zx._import(filename=PATH)", GIB, {"MemoryError"}),
])
def test_store_calls_short_of_memory_raise_memory_error(tmp_path, call, memory, outcomes):
    path = tmp_path / "pairs.json"
    if "DOCUMENT" in call or "PATH" in call:
        path.write_bytes(zx._export([(1, 0)] * 3_000_000)[1])
    out = run_limited(f"""
        import os
        os.chdir({str(tmp_path)!r})
        PATH = {str(path)!r}
        DOCUMENT = open(PATH, "rb").read() if os.path.exists(PATH) else None
        try:
            {call}
            print("result")
        except MemoryError:
            print("MemoryError")
        DOCUMENT = None
        (square,), _ = zx._import(byte_repr=zx._export(zx.Polygon([(0, 0), (2, 0), (2, 2), (0, 2)]))[1])
        print(square.area())
        """, memory=memory, timeout=300)
    outcome, area = out.split()
    assert outcome in outcomes and float(area) == 4


# A document written into memory whose buffer cannot grow: under address
# space limits from well short of what the call needs to past it, each call
# ends in MemoryError or in its result, never in an input or output error,
# as the same document written into a file does; the store answers after.
@pytest.mark.parametrize("call", [
    "zx._export(VALUE)",
    "zx._content_repr(VALUE)",
    "zx._export(VALUE, filename='store.json')",
])
def test_documents_into_memory_short_of_memory_raise_memory_error(tmp_path, call):
    out = run_limited(f"""
        import os, resource
        os.chdir({str(tmp_path)!r})
        VALUE = "x" * 25_000_000
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        outcomes = set()
        for extra in range(30, 151, 5):
            limit = address_space() + (extra << 20)
            resource.setrlimit(resource.RLIMIT_AS, (min(limit, hard), hard))
            try:
                {call}
                outcomes.add("result")
            except MemoryError:
                outcomes.add("MemoryError")
            except Exception as error:
                outcomes.add(repr(error))
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(sorted(outcomes))
        (square,), _ = zx._import(byte_repr=zx._export(zx.Polygon([(0, 0), (2, 0), (2, 2), (0, 2)]))[1])
        print(square.area())
        """, memory=GIB, timeout=300)
    outcomes, area = out.splitlines()
    assert outcomes == "['MemoryError', 'result']" and float(area) == 4
