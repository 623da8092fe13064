"""Design files of format versions 1 to 6: the Python values they store
(parametric data, update dictionaries, models, values in their byte form)
and the components that carry them, read through load_qlf, QlfStream and
_qlf6_from_bytes. The files are written by the test-side writer of
qlf_reader."""
import gc
import json
import math
import re
import weakref

import pytest

import zelphane.extension as zx
from zelphane.extension import QlfStream, config
import qlf_reader as q
from helpers import run_limited

# The stand-in simulation package's byte form of one medium, as a JSON value.
MEDIUM_JSON = {"args": [], "class": "Medium", "kwargs": {"permittivity": 2.25}}


def medium_bytes(version):
    """A medium as `version` stores it: a CBOR document up to version 3, the
    package's byte form from version 4 on."""
    if version <= 3:
        return q.cbor(MEDIUM_JSON)
    return b"\0\0" + json.dumps(MEDIUM_JSON, separators=(",", ":")).encode()


def from_bytes(value, version=6):
    """The value read back from the byte form older versions gave it."""
    return zx._qlf6_from_bytes(q.older_value_form(value, version))


class OlderCoupler(zx.Model):
    def __init__(self, coupling=0.5, **kwargs):
        super().__init__(coupling=coupling, **kwargs)

    @classmethod
    def _from_qlf6_bytes(cls, data):
        return cls(**zx._qlf6_from_bytes(data))


class OlderResistor(zx.LumpedModel):
    def __init__(self, resistance=50, **kwargs):
        super().__init__(resistance=resistance, **kwargs)

    @classmethod
    def _from_qlf6_bytes(cls, data):
        return cls(**zx._qlf6_from_bytes(data))


@pytest.fixture(autouse=True)
def model_classes():
    zx.register_model_class(OlderCoupler, OlderResistor)
    yield
    for name in ("OlderCoupler", "OlderResistor", "Broken"):
        zx._model_registry.pop(name, None)


@pytest.fixture(autouse=True)
def every_file_parses(tmp_path):
    """Current-version files a test leaves are read by the independent
    reader (older ones are the test's own)."""
    yield
    q.check_files_under(tmp_path)


@pytest.fixture(autouse=True)
def restore_config():
    saved = (config.grid, config.tolerance)
    yield
    config.grid, config.tolerance = saved


# ---------------------------------------------------------------------------
# The tagged values, one case per tag

@pytest.mark.parametrize("value", [
    None, True, False, 0, 1, -1, 64, -(2 ** 62), 2 ** 62, 0.0, -2.5, 1e300, math.inf, 1 + 2j, -0.5j,
    "", "text", "ünïcødé ✓", b"", b"\x00\xffbytes",
    {}, {"a": 1, "b": [2, 3]}, (), (1, "x", None), [], [1, [2, [3, (4,)]]],
    {"": None, 1: "int key", (1, 2): "tuple key", "nested": {"deep": {"deeper": [b"x"]}}},
    re.compile("ab+c"), re.compile(b"[a-z]+", re.IGNORECASE), re.compile("x y", re.VERBOSE | re.MULTILINE),
], ids=repr)
def test_values_read_back_as_stored(value):
    result = from_bytes(value)
    assert result == value and type(result) is type(value)
    if isinstance(value, dict):
        assert list(result) == list(value)


def test_float_nan():
    assert math.isnan(from_bytes(math.nan))


@pytest.mark.parametrize("body, expected", [
    # Integers: the accumulated groups shifted right by one, bit 0 the sign.
    (b"\x02\x00", 0), (b"\x02\x02", 1), (b"\x02\x03", -1), (b"\x02\x01", 0), (b"\x02\x80\x01", 64),
    # Any nonzero byte is true.
    (b"\x01\x07", True), (b"\x01\x00", False),
    # Lengths and counts are older varints: three bytes of text have 0x06.
    (b"\x05\x06abc", "abc"), (b"\x06\x04\x00\x01", b"\x00\x01"),
    (b"\x09\x04\x02\x02\x02\x04", [1, 2]),
    # A key given twice keeps the later value, in the place of the first.
    (b"\x07\x06\x05\x02a\x02\x02\x05\x02b\x02\x04\x05\x02a\x02\x06", {"a": 3, "b": 2}),
    # A pattern: the arguments of re.compile as a tuple body.
    (b"\x0e\x04\x05\x04a+\x02\x04", re.compile("a+", re.IGNORECASE)),
], ids=lambda v: v.hex() if isinstance(v, bytes) else None)
def test_stored_bytes(body, expected):
    assert from_bytes(q.Raw(body)) == expected


@pytest.mark.parametrize("kind, spec, stored, value, expected", [
    # A fixed variable's value is its spec.
    (0, 2.5, None, 2.5, "RandomVariable('x', value=2.5)"),
    (1, (1.0, 0.25), None, None, "RandomVariable('x', value=1.0, stdev=0.25)"),
    (1, (1.0, 0.25), 1.25, 1.25, "RandomVariable('x', value=1.0, stdev=0.25)"),
    (2, (0, 3), 1.5, 1.5, "RandomVariable('x', value_range=(0, 3))"),
    (3, ("a", "b"), "b", "b", "RandomVariable('x', values=('a', 'b'))"),
])
def test_random_variables(kind, spec, stored, value, expected):
    variable = from_bytes(q.OlderRandomVariable(kind, "x", spec, stored))
    assert isinstance(variable, zx.RandomVariable)
    assert repr(variable) == expected
    assert variable.value == value
    assert variable.parent is None


def test_expressions():
    expression = from_bytes(q.OlderExpression(["u"], [("v", "2 * u", 0.0), ("w", "", 3.5)]))
    assert isinstance(expression, zx.Expression)
    assert expression.parameters == ["u"]
    assert expression(2.0).tolist() == [4.0, 3.5]


@pytest.mark.parametrize("version", [3, 4])
def test_simulation_package_objects(version):
    # Version 3 kept a CBOR document, version 4 on the package's byte form.
    medium = from_bytes(q.OlderMedium(medium_bytes(version)), version)
    assert type(medium).__name__ == "Medium" and medium.kwargs == {"permittivity": 2.25}


def test_core_objects_of_the_file():
    file = q.OlderFile()
    layer = file.layer_spec((3, 1), "Metal", (1, 2, 3, 4), 5)
    spec = file.port_spec("Strip", 150000, (-50000, 70000), [("core", 50000, 0, (3, 1))])
    port = file.port((149, 149), 0.0, spec)
    shape = file.rectangle((0, 0), (200000, 100000))
    value = {"layer": q.CoreRef(q.LAYER_SPEC, layer), "port": q.CoreRef(q.PORT, port),
             "shapes": [q.CoreRef(q.STRUCTURE, shape), q.CoreRef(q.STRUCTURE, shape)]}
    technology = file.technology_record("value", "", parametric=q.older_parametric(None, {"": value}))
    file.technology(technology, "value", "")
    result = zx._qlf6_from_bytes(file.bytes())
    assert repr(result["layer"]) == repr(zx.LayerSpec((3, 1), "Metal", "#01020304", "//"))
    assert isinstance(result["port"], zx.Port) and result["port"].spec.description == "Strip"
    assert result["port"].center.tolist() == [0.001, 0.0015]  # snapped as the constructor snaps
    # One record, one object.
    assert result["shapes"][0] is result["shapes"][1]
    assert result["shapes"][0] == zx.Rectangle((-1, -0.5), (1, 0.5))


def test_time_domain_models_of_the_file():
    file = q.OlderFile()
    matrix = file.pole_residue_matrix([-1e13 + 1e15j, -1e13 - 1e15j],
                                      {("P0@0", "P1@0"): [1 + 0.5j, 1 - 0.5j, 0.1]})
    first, second = file.time_domain_model(matrix, 1e-14), file.time_domain_model(matrix, 2e-14)
    value = [q.CoreRef(q.TIME_DOMAIN_MODEL, first), q.CoreRef(q.TIME_DOMAIN_MODEL, second),
             q.CoreRef(q.POLE_RESIDUE_MATRIX, matrix)]
    technology = file.technology_record("value", "", parametric=q.older_parametric(None, {"": value}))
    file.technology(technology, "value", "")
    a, b, prm = zx._qlf6_from_bytes(file.bytes())
    assert isinstance(a, zx.TimeDomainModel) and (a.time_step, b.time_step) == (1e-14, 2e-14)
    # Both models share the one matrix of their record.
    assert a.pole_residue_matrix is prm and b.pole_residue_matrix is prm
    assert prm.poles.tolist() == [-1e13 + 1e15j, -1e13 - 1e15j]


# ---------------------------------------------------------------------------
# Refused values

@pytest.mark.parametrize("body, error, message", [
    (b"\x0f", RuntimeError, r"Unrecognized parametric component data type: invalid or corrupted file\."),
    (b"\xff", RuntimeError, r"Unrecognized parametric component data type: invalid or corrupted file\."),
    # Kinds without a Python value are refused before the reference is read.
    (b"\x0a\x11", TypeError, r"Unrecognized object type: invalid or corrupted file\."),
    (b"\x0a\x00", TypeError, r"Unrecognized object type: invalid or corrupted file\."),
    (b"\x0a\x14", TypeError, r"Unrecognized object type: invalid or corrupted file\."),
    (b"\x0a\x0d\x00", RuntimeError, r"Unexpected object type: invalid or corrupted file\."),
    # A reference into the header.
    (b"\x0a\x04\x04", RuntimeError, r"Unexpected object type: invalid or corrupted file\."),
    (b"\x05\x04\xff\xfe", UnicodeDecodeError, "utf-8"),
    (b"\x07\x02\x09\x00\x00", TypeError, "unhashable"),
    (b"\x0e\x02\x05\x02(", re.error, "missing \\)"),
    (b"\x0c\x04\x05\x02x\x00\x00", RuntimeError, r"Invalid random variable kind 4: invalid or corrupted file\."),
    (b"\x0c\x01\x05\x02x\x03" + bytes(8) + b"\x00", RuntimeError,
     r"Invalid value spec of a Normal random variable\."),
    (b"\x0c\x00\x02\x02\x02\x02\x00", RuntimeError, r"Invalid random variable name: not a string\."),
    # A field that fails fails the variable.
    (b"\x0c\x00\x05\x02x\x0f\x00", RuntimeError, r"Unrecognized parametric component data type"),
    (b"\x0c\x00\x05\x02x\x02\x02\x0a\x11", TypeError, r"Unrecognized object type"),
    # An expression whose text does not compile.
    (b"\x0d\x00\x02\x02v\x08(2 +" + bytes(8), RuntimeError, r"^Compilation error near position 5 in expression"),
])
def test_refused_values(body, error, message):
    with pytest.raises(error, match=message):
        from_bytes(q.Raw(body))


@pytest.mark.parametrize("body", [
    b"\x05\x0aab", b"\x06\x08\x00\x01", b"\x09\x06\x02\x02", b"\x07\x04\x02\x02\x02", b"\x03\x00\x00",
    b"\x04" + bytes(12), b"\x02\x80", b"\x0c", b"\x0c\x01\x05\x02x", b"\x0a\x04", b"\x0a\x04\x80", b"\x01",
    b"\x0d\x04\x02u", b"\x0e\x04\x05\x02a", b"\x0b\x10\x00",
], ids=bytes.hex)
def test_values_cut_short(body):
    # The technology ends the file: its values run into the end of the data.
    data = q.older_file_ending_in_technology(q.older_parametric(None, {"": q.Raw(body)}))
    data = q.cut_older_file(data, data.rindex(body) + len(body))
    with pytest.raises(RuntimeError, match=r"^File input error\.$"):
        zx._qlf6_from_bytes(data)


# ---------------------------------------------------------------------------
# The byte form of a value

def test_from_bytes_arguments():
    assert zx._qlf6_from_bytes.__doc__ == "Internal QLF6 compatibility decoder."
    assert zx._qlf6_from_bytes.__text_signature__ == "(obj)"
    for args in [(), (b"", b"")]:
        with pytest.raises(RuntimeError, match=r"^Exactly 1 positional argument expected\.$"):
            zx._qlf6_from_bytes(*args)
    for value in ["text", bytearray(b"x"), memoryview(b"x"), None]:
        with pytest.raises(TypeError, match=r"^Object to convert must be a bytes instance\.$"):
            zx._qlf6_from_bytes(value)
    with pytest.raises(TypeError):
        zx._qlf6_from_bytes(obj=b"")

    class Subclass(bytes):
        pass

    assert zx._qlf6_from_bytes(Subclass(q.older_value_form([1]))) == [1]


@pytest.mark.parametrize("data, message", [
    (b"", r"^Invalid header size for qlf stream\.$"),
    (q.older_value_form(1)[:-1], r"^Invalid qlf stream size\.$"),
    (q.older_empty_file(100, 500), r"^Invalid byte-representation for Python object\.$"),
])
def test_byte_forms_refused(data, message):
    with pytest.raises(RuntimeError, match=message):
        zx._qlf6_from_bytes(data)


def test_byte_forms_without_the_value_refused(tmp_path):
    invalid = r"^Invalid byte-representation for Python object\.$"
    cases = []
    for kwargs in [{"x": 1}, None, [("", 1)], {b"": 1}]:
        file = q.OlderFile()
        technology = file.technology_record("t", "", parametric=q.older_parametric(None, kwargs))
        file.technology(technology, "t", "")
        cases.append(file.bytes())
    # Two explicit technologies, and one that is a dependency only.
    file = q.OlderFile()
    for name in ("a", "b"):
        file.technology(file.technology_record(name, "", parametric=q.older_parametric(None, {"": 1})), name, "")
    cases.append(file.bytes())
    file = q.OlderFile()
    file.technology(file.technology_record("a", "", parametric=q.older_parametric(None, {"": 1})), "a", "", False)
    cases.append(file.bytes())
    for data in cases:
        with pytest.raises(RuntimeError, match=invalid):
            zx._qlf6_from_bytes(data)
    # The current version is not a byte form of the older versions.
    path = tmp_path / "current.qlf"
    zx.write_qlf(path, 1)
    with pytest.raises(RuntimeError, match=r"^This qlf file is not supported by the QLF6 reader\.$"):
        zx._qlf6_from_bytes(path.read_bytes())


def test_absent_values_keep_the_values_after_them_in_place(tmp_path):
    # A model record marked empty stores no object: the list and dict
    # holding it are absent, but every byte of them is read, so the random
    # variables after them are read in place.
    file = q.OlderFile()
    empty = file.model("", b"", absent=True)
    kwargs = {"": [1, q.CoreRef(q.MODEL, empty), {"k": q.CoreRef(q.MODEL, empty)}], "after": 2}
    variables = [q.OlderRandomVariable(0, "v", 1.5)]
    technology = file.technology_record("t", "", parametric=q.older_parametric("f", kwargs, variables))
    file.technology(technology, "t", "")
    with pytest.raises(RuntimeError, match=r"^Invalid byte-representation for Python object\.$"):
        zx._qlf6_from_bytes(file.bytes())
    path = tmp_path / "older.qlf"
    path.write_bytes(file.bytes())
    (technology,) = zx.load_qlf(path, set_config=False)["technologies"]
    assert technology.parametric_function == "f"
    assert technology.parametric_kwargs == {}
    assert [(v.name, v.value) for v in technology.random_variables] == [("v", 1.5)]


# ---------------------------------------------------------------------------
# Components, references and models of older files

def older_design(version, model_class="OlderCoupler", model_form=None, model_absent=False, child_kwargs=None):
    """An older file of `version`: technology "Demo" 1.0 (a layer, a port
    spec, a background medium), a component "child" (a rectangle
    with properties, two ports, a label, a model, parametric data holding
    values of most kinds), and "top" placing it twice, with update
    dictionaries and virtual connections. Returns (bytes, offsets by name)."""
    file = q.OlderFile(version, grid=100, tolerance=500)
    medium = file.medium(medium_bytes(version))
    layer = file.layer_spec((1, 0), "Core", (255, 0, 0, 128), 3)
    spec = file.port_spec("Strip", 150000, (-50000, 70000), [("core", 50000, 0, (1, 0))])
    technology = file.technology_record("Demo", "1.0", layers=[("core", layer)], port_specs=[("strip", spec)],
                                        media=file.media(medium),
                                        parametric=q.older_parametric("make_technology", {"size": 3}, []),
                                        properties={"kind": [b"tech"]})
    shape = file.rectangle((0, 0), (200000, 100000), properties={"note": [1, 2.5, [b"x", 7]]})
    ports = [("P0", file.port((-100000, 0), 0.0, spec)), ("P1", file.port((100000, 0), 180.0, spec))]
    text = file.label("child", (0, 0))
    form = q.older_value_form({"coupling": 0.25}) if model_form is None else model_form
    model = file.model(model_class, form, parametric=q.older_parametric("__init__", {"coupling": 0.25}, []),
                       absent=model_absent, properties={"m": [1]})
    if child_kwargs is None:
        child_kwargs = {"width": 0.5, "medium": q.OlderMedium(medium_bytes(version)), "names": re.compile("P[0-9]+"),
                        "length": q.OlderExpression(["u"], [("v", "2 * u", 0.0)]),
                        "layer": q.CoreRef(q.LAYER_SPEC, layer), "flags": (True, None, 1 - 1j)}
    child = file.component_record("child", technology, ports=ports, models=[("circuit", model)],
                                  active_models=("circuit", "circuit"), structures=[((1, 0), [shape])],
                                  labels=[((2, 0), [text])],
                                  parametric=q.older_parametric(
                                      "make_child", child_kwargs, [q.OlderRandomVariable(1, "width", (0.5, 0.01))]))
    first = file.reference(child, repetition=(2, 1, (500000, 0)), connections=[(None, "P1", 0, "P0", 1)],
                           kwargs=({"t": 1}, {"c": 2}, {"m": 3}, {("s", 1): 4}))
    second = file.reference(child, origin=(0, 500000), rotation=90.0, connections=[(first, "P0", 0, "P1", 1)])
    top = file.component_record("top", technology, references=[first, second],
                                parametric=q.older_parametric("make_top", {}, []), properties={"top": [2]})
    file.technology(technology, "Demo", "1.0")
    file.component(top, "top")
    file.component(child, "child", explicit=False)
    offsets = {"technology": technology, "child": child, "top": top, "model": model, "layer": layer}
    return file.bytes(properties={"file": [1]}), offsets


@pytest.mark.parametrize("version", [1, 2, 3, 4, 5, 6])
def test_components_of_older_files(version, tmp_path):
    path = tmp_path / "older.qlf"
    path.write_bytes(older_design(version)[0])
    loaded = zx.load_qlf(path, set_config=False)
    (top,), (technology,) = loaded["components"], loaded["technologies"]
    assert top.name == "top" and top.technology is technology
    assert (technology.parametric_function, technology.parametric_kwargs) == ("make_technology", {"size": 3})
    assert technology.random_variables == []
    assert type(technology.background_medium).__name__ == "Medium"
    assert top.parametric_function == "make_top" and top.parametric_kwargs == {}

    first, second = top.references
    child = first.component
    assert second.component is child
    assert child.parametric_function == "make_child"
    kwargs = child.parametric_kwargs
    assert list(kwargs) == ["width", "medium", "names", "length", "layer", "flags"]
    assert kwargs["width"] == 0.5 and kwargs["flags"] == (True, None, 1 - 1j)
    assert type(kwargs["medium"]).__name__ == "Medium" and kwargs["medium"].kwargs == {"permittivity": 2.25}
    assert kwargs["names"] == re.compile("P[0-9]+")
    assert kwargs["length"](3.0) == 6.0
    # The layer spec of the technology's table is the same object.
    assert kwargs["layer"] is technology.layers["core"]
    (variable,) = child.random_variables
    assert repr(variable) == "RandomVariable('width', value=0.5, stdev=0.01)" and variable.parent is child

    model = child.models["circuit"]
    assert type(model) is OlderCoupler
    assert (model.parametric_function, model.parametric_kwargs) == ("__init__", {"coupling": 0.25})
    # The electrical model name is stored from version 3 on.
    assert child.active_model_name == ("circuit" if version >= 3 else {"optical": "circuit"})

    assert (first.technology_updates, first.component_updates, first.model_updates, first.s_matrix_kwargs) == (
        {"t": 1}, {"c": 2}, {"m": 3}, {("s", 1): 4})
    assert (second.technology_updates, second.s_matrix_kwargs, second.time_stepper_kwargs) == ({}, {}, {})
    assert (second.origin.tolist(), second.rotation, first.columns) == ([0, 5], 90, 2)
    assert [((a[0] is first, a[1], a[2]), (b[0] is first, b[1], b[2])) for a, b in top.virtual_connections] == [
        ((True, "P1", 0), (True, "P0", 1)), ((False, "P0", 0), (True, "P1", 1))]

    assert sorted(child.ports) == ["P0", "P1"] and child.ports["P0"].spec is technology.ports["strip"]
    (shape,) = child.structures[(1, 0)]
    assert shape == zx.Rectangle((-1, -0.5), (1, 0.5))
    # Properties exist from version 6 on.
    if version == 6:
        assert shape.properties["note"] == [1, 2.5, [b"x", 7]]
        assert (model.properties["m"], top.properties["top"], technology.properties["kind"]) == ([1], [2], [b"tech"])
    else:
        assert "note" not in shape.properties and "top" not in top.properties


@pytest.mark.parametrize("version", [2, 6])
def test_older_files_through_a_stream(version, tmp_path):
    path = tmp_path / "older.qlf"
    path.write_bytes(older_design(version)[0])
    stream = QlfStream(path, set_config=False)
    assert stream.contents(only_explicit=False) == {"components": {"top", "child"},
                                                    "technologies": {("Demo", "1.0")}}
    (child,) = stream.load_component("child")
    (top,) = stream.load_component()
    assert top.references[0].component is child and stream.load_component("child") == [child]
    assert stream.load_component("child")[0] is child
    assert child.parametric_kwargs["width"] == 0.5
    (technology,) = stream.load_technology("Demo", "1.0")
    assert technology is top.technology
    if version == 6:
        assert stream.properties["file"] == [1]
    stream.close()
    # Objects outlive their stream.
    assert child.models["circuit"].parametric_kwargs == {"coupling": 0.25}


def test_older_designs_saved_in_the_current_version(tmp_path):
    older, current = tmp_path / "older.qlf", tmp_path / "current.qlf"
    kwargs = {"width": 0.5, "names": re.compile("P[0-9]+", re.I), "flags": (True, None, 1 - 1j), "deep": {1: [b"x"]}}
    older.write_bytes(older_design(3, child_kwargs=kwargs)[0])
    (top,) = zx.load_qlf(older, set_config=False)["components"]
    zx.write_qlf(current, top)
    (again,) = zx.load_qlf(current, set_config=False)["components"]
    assert again == top
    child = again.references[0].component
    assert child.parametric_kwargs == kwargs and child.models["circuit"].parametric_kwargs == {"coupling": 0.25}
    assert again.references[0].s_matrix_kwargs == {("s", 1): 4} and len(again.virtual_connections) == 2


def test_older_designs_are_released(tmp_path):
    # The references' virtual connections name the references themselves;
    # nothing of the tree may stay once the design is dropped.
    path = tmp_path / "older.qlf"
    path.write_bytes(older_design(6)[0])
    (top,) = zx.load_qlf(path, set_config=False)["components"]
    child = top.references[0].component
    held = [weakref.ref(child.parametric_kwargs["medium"]), weakref.ref(child.models["circuit"])]
    assert all(ref() is not None for ref in held)
    del top, child
    gc.collect()
    assert [ref() for ref in held] == [None, None]

    stream = QlfStream(path, set_config=False)
    medium = weakref.ref(stream.load_component()[0].references[1].component.parametric_kwargs["medium"])
    gc.collect()
    assert medium() is not None  # the stream holds what it loaded until closed
    stream.close()
    gc.collect()
    assert medium() is None


def test_unregistered_model_classes(tmp_path):
    path = tmp_path / "older.qlf"
    path.write_bytes(older_design(6, model_class="Unknown.Model")[0])
    with pytest.raises(RuntimeError, match=r"^Model class 'Unknown\.Model' not found in register: use the "
                                           r"'register_model_class' function to register the class before "
                                           r"loading a qlf file\.$"):
        zx.load_qlf(path, set_config=False)
    # The name ends at its first zero byte.
    path.write_bytes(older_design(6, model_class=b"OlderCoupler\0rest")[0])
    (top,) = zx.load_qlf(path, set_config=False)["components"]
    assert type(top.references[0].component.models["circuit"]) is OlderCoupler


def broken_class(**attributes):
    cls = type("Broken", (zx.Model,), attributes)
    zx._model_registry["Broken"] = cls
    return cls


class NotInitialised(zx.Model):
    def __init__(self):
        pass


@pytest.mark.parametrize("attributes, error, message", [
    ({}, AttributeError, r"^Unable to get method '_from_qlf6_bytes' from class 'Broken'\.$"),
    ({"_from_qlf6_bytes": 3}, AttributeError, r"^Attribute '_from_qlf6_bytes' from class 'Broken' must be callable\.$"),
    ({"_from_qlf6_bytes": staticmethod(lambda data: 3)}, RuntimeError,
     r"^Object created by 'Broken\._from_qlf6_bytes' must be an instance of 'Model'\.$"),
    ({"_from_qlf6_bytes": staticmethod(lambda data: zx.Rectangle((0, 0), (1, 1)))}, RuntimeError,
     r"must be an instance of 'Model'"),
    ({"_from_qlf6_bytes": staticmethod(lambda data: NotInitialised())}, RuntimeError,
     r"^Model instance is not initialized in '_from_qlf6_bytes'\."),
    # What the class raises passes on unchanged.
    ({"_from_qlf6_bytes": staticmethod(lambda data: int("x"))}, ValueError, "invalid literal"),
    ({"_from_qlf6_bytes": staticmethod(lambda: 1)}, TypeError, "positional argument"),
])
def test_bad_model_classes(attributes, error, message, tmp_path):
    broken_class(**attributes)
    path = tmp_path / "older.qlf"
    path.write_bytes(older_design(4, model_class="Broken")[0])
    with pytest.raises(error, match=message):
        zx.load_qlf(path, set_config=False)
    stream = QlfStream(path, set_config=False)
    with pytest.raises(error, match=message):
        stream.load_component("child")
    # The error is not left behind: the stream goes on working.
    assert stream.contents()["components"] == {"top"}
    stream.close()


def test_model_classes_receive_the_stored_form(tmp_path):
    received = []

    def rebuild(data):
        received.append(data)
        return OlderResistor(resistance=zx._qlf6_from_bytes(data))

    broken_class(_from_qlf6_bytes=staticmethod(rebuild))
    form = q.older_value_form(75)
    path = tmp_path / "older.qlf"
    path.write_bytes(older_design(6, model_class="Broken", model_form=form)[0])
    (top,) = zx.load_qlf(path, set_config=False)["components"]
    model = top.references[0].component.models["circuit"]
    # A lumped model is a model; the stored parametric data replace its own.
    assert type(model) is OlderResistor and model.parametric_kwargs == {"coupling": 0.25}
    assert received == [form] and type(received[0]) is bytes


def test_absent_and_cut_short_models(tmp_path):
    path = tmp_path / "older.qlf"
    # A model record marked empty: the components holding it vanish quietly.
    path.write_bytes(older_design(6, model_absent=True)[0])
    assert zx.load_qlf(path, only_explicit=False, set_config=False)["components"] == []
    # A byte form longer than the data.
    data, offsets = older_design(6)
    at = offsets["model"] + 2 + len(q.older_string("OlderCoupler"))
    length = q.older_varint(len(q.older_value_form({"coupling": 0.25})))
    assert data[at:at + len(length)] == length and len(length) == 2
    path.write_bytes(data[:at] + q.older_varint(8000, 2) + data[at + 2:])
    with pytest.raises(RuntimeError, match=r"^Error reading input data\.$"):
        zx.load_qlf(path, set_config=False)


def test_failing_values_of_components(tmp_path):
    path = tmp_path / "older.qlf"
    for kwargs, error, message in [
        ({"bad": q.Raw(b"\x0a\x11")}, TypeError, r"^Unrecognized object type: invalid or corrupted file\.$"),
        ({"bad": q.Raw(b"\x05\x02\xff")}, UnicodeDecodeError, "utf-8"),
        ({"bad": q.Raw(b"\x20")}, RuntimeError, r"^Unrecognized parametric component data type"),
        ({"bad": q.CoreRef(q.TIME_DOMAIN_MODEL, 30)}, RuntimeError,
         r"^Unexpected object type: invalid or corrupted file\.$"),
    ]:
        path.write_bytes(older_design(5, child_kwargs=kwargs)[0])
        with pytest.raises(error, match=message):
            zx.load_qlf(path, set_config=False)
    # A value naming an object of another kind than its record's.
    data, offsets = older_design(6)
    bad = {"bad": q.CoreRef(q.LABEL, offsets["layer"])}
    path.write_bytes(older_design(6, child_kwargs=bad)[0])
    with pytest.raises(RuntimeError, match=r"^Unexpected object type: invalid or corrupted file\.$"):
        zx.load_qlf(path, set_config=False)


# ---------------------------------------------------------------------------
# Hostile input, in a child process with a memory limit

CHILD_PRELUDE = f"""
import re, sys
sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
import qlf_reader as q
"""


def test_deep_and_self_referencing_values(tmp_path):
    output = run_limited(CHILD_PRELUDE + f"folder = {str(tmp_path)!r}\n" + r"""
def nested(depth):
    return b"\x09\x02" * depth + b"\x00"

def message(value):
    try:
        zx._qlf6_from_bytes(q.older_value_form(q.Raw(value)))
        return "read"
    except Exception as error:
        return f"{type(error).__name__}: {error}"

# The keyword dict is level 1, the value level 2: 998 lists and the None
# inside them reach level 1000.
print(message(nested(998)))
print(message(nested(999)))
print(message(nested(10 ** 6)))
print(message(b"\x07\x02" + b"\x05\x00" + nested(10 ** 5)))
print(message(b"\x0c\x00" + nested(10 ** 5)))
print(message(b"\x0e" + nested(10 ** 5)[1:]))

# A component whose parametric data name the component itself, and a
# technology whose data name a component of that technology.
file = q.OlderFile()
technology = file.technology_record("t", "")
file.technology(technology, "t", "", False)
me = file.next()
file.component(file.component_record("c", technology, parametric=q.older_parametric(
    "f", {"me": q.CoreRef(q.COMPONENT, me)})), "c")
path = folder + "/self.qlf"
open(path, "wb").write(file.bytes())
for load in (lambda: zx.load_qlf(path, set_config=False), lambda: zx.QlfStream(path).load_component("c")):
    try:
        load()
    except RuntimeError as error:
        print(error)

file = q.OlderFile()
at = file.next()
component = at + 100
technology = file.technology_record("t", "", parametric=q.older_parametric(None, {"": q.Raw(
    b"\x0a\x0d" + q.older_varint(component, 4))}))
file.data += bytes(component - file.next())
assert file.component_record("c", technology) == component
file.component(component, "c")
file.technology(technology, "t", "")
open(path, "wb").write(file.bytes())
for load in (lambda: zx.load_qlf(path, set_config=False), lambda: zx._qlf6_from_bytes(open(path, "rb").read())):
    try:
        load()
    except RuntimeError as error:
        print(error)
""", memory=1 << 29, timeout=120)
    too_deep = "RuntimeError: Nesting too deep: invalid or corrupted file."
    assert output.splitlines() == ["read", too_deep, too_deep, too_deep, too_deep, too_deep] + [
        "Self-referencing object: invalid or corrupted file."] * 4


def test_counts_and_lengths_beyond_the_data():
    # Weighed against the bytes left before anything is made: nothing of the
    # size claimed is allocated, which the memory limit would show.
    output = run_limited(CHILD_PRELUDE + r"""
claims = [(9, 2 ** 62), (7, 2 ** 40), (8, 10 ** 9), (14, 10 ** 9), (5, 2 ** 31), (6, 2 ** 32 - 1), (11, 2 ** 31),
          (13, 2 ** 40)]
for tag, count in claims:
    body = bytes([tag]) + q.older_varint(count)
    try:
        zx._qlf6_from_bytes(q.older_value_form(q.Raw(body + b"\x00" * 8)))
    except RuntimeError as error:
        print(error)
""", memory=1 << 28, timeout=120)
    assert output.splitlines() == ["File input error."] * 8


def test_model_forms_nested_in_model_forms():
    # A model's byte form is a file whose value may be another model: each
    # level is a Python call, bounded by the interpreter's recursion limit.
    output = run_limited(CHILD_PRELUDE + r"""
class Nest(zx.Model):
    @classmethod
    def _from_qlf6_bytes(cls, data):
        zx._qlf6_from_bytes(data)
        return cls()

zx.register_model_class(Nest)
data = q.older_value_form(1)
for depth in range(1, 3001):
    file = q.OlderFile()
    model = file.model("Nest", data)
    technology = file.technology_record("t", "", parametric=q.older_parametric(None, {"": q.CoreRef(q.MODEL, model)}))
    file.technology(technology, "t", "")
    data = file.bytes()
    if depth in (100, 3000):
        try:
            print(type(zx._qlf6_from_bytes(data)).__name__)
        except RecursionError:
            print("RecursionError")
""", memory=1 << 30, timeout=300)
    assert output.splitlines() == ["Nest", "RecursionError"]


def test_damaged_older_files(tmp_path):
    # Every byte of the records of a design, set to values that make counts,
    # lengths, kinds and tags go wrong: each load ends with a result or an
    # exception of the expected kinds, within the memory limit.
    output = run_limited(CHILD_PRELUDE + f"folder = {str(tmp_path)!r}\n" + r"""
import collections, os, struct, warnings
sys.path.insert(0, os.path.dirname(q.__file__))
from test_older_qlf_files import older_design, OlderCoupler

zx.register_model_class(OlderCoupler)
warnings.simplefilter("ignore")
data, offsets = older_design(6)
table = struct.unpack_from("<Q", data, 18)[0]
outcomes = collections.Counter()
path = os.path.join(folder, "damaged.qlf")
for at in range(30, table):
    for byte in (0x00, 0x01, 0x0a, 0x7f, 0x80, 0xff):
        if data[at] == byte:
            continue
        damaged = bytearray(data)
        damaged[at] = byte
        with open(path, "wb") as out:
            out.write(damaged)
        try:
            zx.load_qlf(path, only_explicit=False, set_config=False)
            outcomes["read"] += 1
        except (RuntimeError, TypeError, ValueError, re.error) as error:
            outcomes[type(error).__name__] += 1
# A damaged flags argument of re.compile may ask for its debug output.
print("outcomes", dict(outcomes))
print("total", sum(outcomes.values()))
""", memory=1 << 30, timeout=600)
    outcomes, total = [line.split(" ", 1)[1] for line in output.splitlines()[-2:]]
    assert int(total) > 3000
    assert "RuntimeError" in outcomes and "read" in outcomes
