"""Design files through the module functions: write_qlf, load_qlf,
load_full_qlf and _content_repr; every written file is checked by an
independent reader of the container."""
import errno
import os
import pathlib
import re
import struct
import warnings

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Component, Properties, Rectangle, config
from helpers import run_in_child
import qlf_reader
from qlf_reader import FormatError, build_file, native_record
from qlf_samples import Coupler, register_models, Resistor, same, sample_component, sample_objects


@pytest.fixture(autouse=True)
def model_classes():
    remove = register_models()
    yield
    remove()


@pytest.fixture(autouse=True)
def every_file_parses(tmp_path):
    """Every design file a test leaves behind is read by the independent
    reader of the container, which fails on anything out of order."""
    yield
    qlf_reader.check_files_under(tmp_path)


@pytest.fixture(autouse=True)
def restore_config():
    names = ("grid", "tolerance", "default_mesh_refinement", "default_kwargs", "default_time_steppers")
    saved = {name: getattr(config, name) for name in names}
    technology = zx.config.default_technology
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, value in saved.items():
            setattr(config, name, value)
        zx.config.default_technology = technology


def write(path, *objects):
    """Writes the objects and returns the file's container, read by the
    independent reader (which fails the test for anything out of order)."""
    zx.write_qlf(path, *objects)
    return qlf_reader.read_file(path)


def files_in(directory):
    return sorted(p.name for p in directory.iterdir())


SAMPLES = sample_objects()


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("name", list(SAMPLES))
def test_every_kind_reads_back_as_written_and_as_the_store_reads_it(name, tmp_path):
    original = sample_objects()[name]
    path = tmp_path / "one.qlf"
    container = write(path, original)
    assert len(container.explicit) == 1
    (loaded,) = zx.load_full_qlf(path)
    assert type(loaded) is type(original)
    assert same(loaded, original)
    (stored,) = zx._import(byte_repr=zx._export(original)[1])[0]
    assert same(loaded, stored)
    if hasattr(original, "_id") and not isinstance(original, (zx.Model, Properties)):
        assert loaded is not original


def test_every_kind_in_one_file_keeps_order_and_sharing(tmp_path):
    objects = sample_objects()
    path = tmp_path / "all.qlf"
    values = list(objects.values())
    container = write(path, *values)
    explicit_types = [t for _, t in container.explicit]
    assert explicit_types[:3] == [2, 4, 7]
    loaded = zx.load_full_qlf(path)
    assert len(loaded) == len(values)
    for name, original, back in zip(objects, values, loaded):
        assert same(back, original), name
    by_name = dict(zip(objects, loaded))
    # One record per object: what several objects share reads back shared.
    assert by_name["Component"].technology is by_name["Technology"]
    assert by_name["Reference"].component.technology is by_name["Technology"]
    assert by_name["Port"].spec is by_name["PortSpec"]
    # A property set inside a value is the set written on its own.
    assert by_name["native"]["object"] is by_name["Properties"]


def test_kinds_by_python_type(tmp_path):
    # A lumped model is a model; containers and arrays are native values.
    container = write(tmp_path / "kinds.qlf", Resistor(resistance=3), {"a": 1}, numpy.zeros(2), None, Coupler())
    assert [t for _, t in container.explicit] == [24, 5, 5, 5, 24]


def test_a_loaded_component_writes_the_same_layout(tmp_path):
    technology = zx.basic_technology()
    original = sample_component(technology)
    zx.write_qlf(tmp_path / "cell.qlf", original)
    (loaded,) = zx.load_full_qlf(tmp_path / "cell.qlf")
    zx.write_layout(tmp_path / "original.gds", original)
    zx.write_layout(tmp_path / "loaded.gds", loaded)
    assert gds_without_dates(tmp_path / "original.gds") == gds_without_dates(tmp_path / "loaded.gds")

    cells = [zx.load_layout(tmp_path / name, technology=technology) for name in ("original.gds", "loaded.gds")]
    assert sorted(cells[0]) == sorted(cells[1]) == ["top", "top_leaf"]
    for name in cells[0]:
        assert layer_areas(cells[0][name]) == layer_areas(cells[1][name])
        assert len(cells[0][name].references) == len(cells[1][name].references)


def gds_without_dates(path):
    """The GDSII records of a file with the dates of BGNLIB and BGNSTR set to
    zero."""
    data = bytearray(path.read_bytes())
    at = 0
    while at + 4 <= len(data):
        size, kind = struct.unpack_from(">HH", data, at)
        if kind in (0x0102, 0x0502):
            data[at + 4:at + size] = bytes(size - 4)
        if size == 0:
            break
        at += size
    return bytes(data)


def layer_areas(component):
    return {layer: round(sum(s.area() for s in structures), 9)
            for layer, structures in component.get_structures().items()}


def test_same_object_written_twice_is_stored_once(tmp_path):
    rectangle = Rectangle((0, 0), (1, 1))
    component = Component("c", technology=zx.basic_technology()).add((1, 0), rectangle)
    container = write(tmp_path / "twice.qlf", rectangle, component, rectangle, component)
    assert len(container.explicit) == 2
    assert len(container.offsets_of(12)) == 1
    first, second = zx.load_full_qlf(tmp_path / "twice.qlf")
    assert second.get_structures((1, 0)) == [first]


# ---------------------------------------------------------------------------
# The container


def test_container_layout(tmp_path):
    technology = zx.basic_technology()
    component = sample_component(technology)
    path = tmp_path / "layout.qlf"
    container = write(path, component, technology)
    assert container.version == 7 and container.size == os.path.getsize(path)
    versions = container.type_versions
    # Layer specs, components, property sets and paths write
    # versions above 0; nothing else here does.
    assert versions[7] == 2 and versions[26] == 1 and versions[2] == 1 and versions[15] == 1
    assert [v for i, v in enumerate(versions) if i not in (2, 7, 15, 26)] == [0] * 33
    assert [t for _, t in container.explicit] == [26, 11]
    assert set(container.explicit) <= set(container.objects)
    # Records come children first: the component after what it refers to.
    (component_offset, _), (technology_offset, _) = container.explicit
    assert technology_offset < component_offset
    assert all(offset < component_offset for offset in container.offsets_of(12) + container.offsets_of(25))


def test_object_table_in_identifier_order_explicit_list_in_write_order(tmp_path):
    objects = [Rectangle((i, 0), (i + 1, 1)) for i in range(40)]
    for o in objects:
        o._id  # identifiers made before writing
    order = list(reversed(objects[::2])) + objects[1::2]
    path = tmp_path / "order.qlf"
    container = write(path, *order, *order[:5])
    offset_of = {}
    for (offset, _), written in zip(container.explicit, order):
        offset_of[written._id] = offset
    assert len(container.explicit) == len(order)
    table = [offset for offset, _ in container.objects]
    assert len(table) > len(container.explicit)  # configuration objects too
    positions = {offset: i for i, offset in enumerate(table)}
    by_identifier = sorted(offset_of)
    assert [positions[offset_of[i]] for i in by_identifier] == sorted(positions[offset_of[i]] for i in by_identifier)
    # Identifiers set by hand: the table sorts their bytes as unsigned.
    a, b = Rectangle((0, 0), (1, 1)), Rectangle((0, 0), (2, 2))
    a._id = "ff000000-0000-4000-8000-000000000000"
    b._id = "01000000-0000-4000-8000-000000000000"
    container = write(path, a, b)
    explicit = dict(container.explicit)
    assert [offset for offset, _ in container.objects if offset in explicit] == [
        container.explicit[1][0], container.explicit[0][0]]


def test_object_table_of_many_records_in_identifier_order(tmp_path):
    # Enough records for the table's counting passes; some identifiers set
    # by hand share their first bytes, some shapes carry properties.
    polygons = []
    for i in range(70000):
        polygon = zx.Polygon([(i, 0), (i + 1, 0), (i, 1 + i % 3)])
        if i % 1000 == 0:
            polygon._id = f"abcdef01-2345-4678-89ab-{i:012x}"
        if i % 997 == 0:
            polygon.properties["n"] = [i]
        polygons.append(polygon)
    component = Component("many", technology=zx.basic_technology())
    for i, polygon in enumerate(polygons):
        component.add((1 + i % 5, 0), polygon)
    container = write(tmp_path / "many.qlf", component, *polygons)
    offset_of = {polygon._id: offset for polygon, (offset, _) in zip(polygons, container.explicit[1:])}
    assert len(offset_of) == len(polygons)
    table = [offset for offset, _ in container.objects]
    assert len(table) == len(set(table))
    positions = {offset: i for i, offset in enumerate(table)}
    in_table = [positions[offset_of[identifier]] for identifier in sorted(offset_of)]
    assert in_table == sorted(in_table)
    polygon_type = dict(container.objects)[offset_of[polygons[0]._id]]
    assert len(container.offsets_of(polygon_type)) == len(polygons)


def test_configuration_block(tmp_path):
    technology = zx.basic_technology()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        config.grid = 0.005
    config.tolerance = 0.01
    config.default_mesh_refinement = 12.5
    config.default_kwargs = {"radius": 7}
    config.default_technology = technology
    container = write(tmp_path / "config.qlf", Rectangle((0, 0), (1, 1)))
    stored = qlf_reader.parse_config(container)
    assert (stored.grid, stored.tolerance, stored.mesh_refinement) == (500, 1000, 12.5)
    listed = dict(container.objects)
    assert listed[stored.technology] == 11
    assert listed[stored.kwargs] == 5 and listed[stored.time_steppers] == 5
    # Configuration objects are stored but not explicit.
    assert stored.technology not in dict(container.explicit)

    zx.config.default_technology = None
    container = write(tmp_path / "none.qlf")
    assert qlf_reader.parse_config(container).technology == 0
    assert container.explicit == []


def test_empty_file_is_complete(tmp_path):
    path = tmp_path / "empty.qlf"
    container = write(path)
    assert container.explicit == [] and container.properties == 0
    assert zx.load_full_qlf(path) == ()
    assert zx.load_qlf(path) == {"components": [], "technologies": []}


def test_reader_of_the_tests_refuses_what_it_should():
    data, _ = build_file([native_record(b"\x00")])
    qlf_reader.parse(data)
    for damaged in (data[:-1], data + b"\x00", data[:8] + b"\x06" + data[9:]):
        with pytest.raises(FormatError):
            qlf_reader.parse(damaged)
    for value in (0, 127, 128, 16511, 16512, 2**56, 72624976668147839, 72624976668147840, 2**64 - 1):
        assert qlf_reader.read_varint(qlf_reader.encode_varint(value), 0) == (value, len(qlf_reader.encode_varint(value)))


# ---------------------------------------------------------------------------
# load_qlf and load_full_qlf


def test_load_qlf_explicit_and_all(tmp_path):
    technology = zx.basic_technology()
    zx.config.default_technology = technology
    component = sample_component(technology)
    path = tmp_path / "design.qlf"
    zx.write_qlf(path, component)
    explicit = zx.load_qlf(path)
    assert list(explicit) == ["components", "technologies"]
    assert [c.name for c in explicit["components"]] == ["top"]
    assert explicit["technologies"] == []
    everything = zx.load_qlf(path, only_explicit=False)
    assert sorted(c.name for c in everything["components"]) == ["top", "top_leaf"]
    (loaded_technology,) = everything["technologies"]
    assert loaded_technology == technology
    assert all(c.technology is loaded_technology for c in everything["components"])
    assert zx.load_qlf(filename=str(path), only_explicit=True, set_config=False)["components"][0] == component
    assert zx.load_qlf(bytes(path))["components"][0] == component


def test_load_sets_the_configuration_only_when_asked(tmp_path):
    technology = zx.basic_technology()
    config.tolerance = 0.02
    config.default_mesh_refinement = 3.0
    config.default_kwargs = {"bend": 1}
    config.default_technology = technology
    path = tmp_path / "config.qlf"
    zx.write_qlf(path, Rectangle((0, 0), (1, 1)))
    config.tolerance = 0.005
    config.default_mesh_refinement = 20.0
    config.default_kwargs = {}
    zx.config.default_technology = None

    zx.load_qlf(path, set_config=False)
    zx.load_full_qlf(path, set_config=False)
    assert (config.tolerance, config.default_mesh_refinement, config.default_kwargs) == (0.005, 20.0, {})
    zx.load_full_qlf(path)
    assert (config.tolerance, config.default_mesh_refinement, config.default_kwargs) == (0.02, 3.0, {"bend": 1})
    assert zx.config.default_technology == technology


def test_load_full_qlf_keeps_the_explicit_order(tmp_path):
    values = [3, "x", Rectangle((0, 0), (1, 1)), [1, 2], Properties()]
    values[4]["k"] = [1]
    zx.write_qlf(tmp_path / "order.qlf", *values)
    loaded = zx.load_full_qlf(tmp_path / "order.qlf")
    assert isinstance(loaded, tuple)
    assert all(same(a, b) for a, b in zip(loaded, values))


@pytest.mark.parametrize("call", [
    lambda path: zx.write_qlf(filename=path),
    lambda path: zx.load_qlf(),
    lambda path: zx.load_full_qlf(path, True, True),
    lambda path: zx.load_qlf(path, only_explicit=True, other=1),
])
def test_argument_errors(call, tmp_path):
    with pytest.raises(TypeError):
        call(tmp_path / "x.qlf")


def test_write_qlf_without_a_name():
    with pytest.raises(TypeError, match=r"^write_qlf\(\) missing required argument 'filename' \(pos 1\)$"):
        zx.write_qlf()


# ---------------------------------------------------------------------------
# Content bytes


def test_content_repr_layout_and_configuration():
    empty = zx._content_repr()
    assert empty[:8] == b"TRUVQLF\0" and struct.unpack_from("<HQQ", empty, 8) == (7, len(empty), 0)
    bare = zx._content_repr(include_config=False)
    # The record of an empty tuple: type 5 without a properties reference,
    # the encoding version, the tuple tag and its count.
    assert bare[26:] == b"\x05\x01\x0a\x00"
    value = (1, "x", {"k": [2.5]})
    without = zx._content_repr(*value, include_config=False)
    with_config = zx._content_repr(*value)
    assert len(with_config) > len(without)
    assert struct.unpack_from("<QQ", with_config, 10) == (len(with_config), 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        config.grid = config.grid * 2
    assert zx._content_repr(*value, include_config=False) == without
    assert zx._content_repr(*value) != with_config
    assert zx._content_repr(*value, include_config=0) == without


def test_content_repr_ignores_identifiers_and_properties():
    technology = zx.basic_technology()
    a, b = sample_component(technology), sample_component(technology)
    b.properties["x"] = [1]
    assert zx._content_repr(a) == zx._content_repr(b)
    b.add((9, 9), Rectangle((0, 0), (1, 1)))
    assert zx._content_repr(a) != zx._content_repr(b)
    # Structures are not stored inside values.
    with pytest.raises(RuntimeError, match=r"^Unable to serialize object of type 'zelphane\.Rectangle'\.$"):
        zx._content_repr(Rectangle((0, 0), (1, 1)))


@pytest.mark.parametrize("kwargs", [{"x": 1}, {"include_config": True, "x": 1}])
def test_content_repr_keywords(kwargs):
    with pytest.raises(RuntimeError, match=r"^Only 'include_config' accepted as keyword argument\.$"):
        zx._content_repr(1, **kwargs)


def test_content_repr_truth_of_the_keyword_may_fail():
    class Undecided:
        def __bool__(self):
            raise ValueError("no answer")

    with pytest.raises(ValueError, match="no answer"):
        zx._content_repr(1, include_config=Undecided())


# ---------------------------------------------------------------------------
# Failures while writing


def test_unserializable_value_leaves_the_old_file(tmp_path):
    path = tmp_path / "kept.qlf"
    zx.write_qlf(path, 1)
    old = path.read_bytes()
    with pytest.raises(RuntimeError, match=r"^Unable to serialize object of type 'object'\.$"):
        zx.write_qlf(path, 2, object())
    assert path.read_bytes() == old and files_in(tmp_path) == ["kept.qlf"]
    with pytest.raises(RuntimeError, match=r"^Unable to serialize object of type 'function'\.$"):
        zx.write_qlf(tmp_path / "new.qlf", [lambda: 0])
    assert files_in(tmp_path) == ["kept.qlf"]


def test_refused_component_leaves_the_old_file(tmp_path):
    # The refusal comes from deep inside: a model's arguments.
    path = tmp_path / "kept.qlf"
    zx.write_qlf(path, 1)
    old = path.read_bytes()
    cell = Component("cell", technology=zx.basic_technology())
    cell.add_model(Coupler(coupling=object()), "model")
    with pytest.raises(RuntimeError, match=r"^Unable to serialize object of type 'object'\.$"):
        zx.write_qlf(path, Rectangle((0, 0), (1, 1)), cell)
    assert path.read_bytes() == old and files_in(tmp_path) == ["kept.qlf"]


@pytest.mark.parametrize("target, cause", [("missing/x.qlf", errno.ENOENT), (".", errno.EISDIR)],
                         ids=["missing folder", "folder"])
def test_unwritable_paths(target, cause, tmp_path):
    path = str(tmp_path / target)
    with pytest.raises(RuntimeError, match=f"^qlf file {re.escape(path)} at byte 0: {os.strerror(cause)}$"):
        zx.write_qlf(path, 1)
    assert files_in(tmp_path) == []


# Both ways of writing a design file: code that writes `cell` to `path`.
DESIGN_WRITERS = {
    "write_qlf": "zx.write_qlf(path, cell)",
    "QlfStream": "zx.QlfStream(path, 'w').write(cell).close()",
}

SIZE_LIMITED = """
import resource, signal, warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
cell = zx.Component("cell")
for i in range(3000):
    cell.add((1, 0), zx.Rectangle((i, 0), (i + 0.5, 1)))
path = {path!r}
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, resource.RLIM_INFINITY))
try:
    {code}
except RuntimeError as error:
    print(error)
"""


@pytest.mark.parametrize("writer", DESIGN_WRITERS)
def test_output_failures_name_the_file_and_the_cause(tmp_path, writer):
    code = DESIGN_WRITERS[writer]
    # Cut short by the file-size limit: where the output stopped.
    path = str(tmp_path / "big.qlf")
    assert run_in_child(SIZE_LIMITED.format(path=path, code=code)) == \
        f"qlf file {path} at byte 20000: {os.strerror(errno.EFBIG)}\n"
    # A full device (written in place), and files that cannot be made.
    cases = [(tmp_path / "missing" / "x.qlf", errno.ENOENT), (tmp_path, errno.EISDIR)]
    if os.path.exists("/dev/full"):
        cases.append(("/dev/full", errno.ENOSPC))
    if os.geteuid() != 0:  # permissions do not bind the superuser
        locked = tmp_path / "locked"
        locked.mkdir(0o555)
        cases.append((locked / "x.qlf", errno.EACCES))
    for path, cause in cases:
        with pytest.raises(RuntimeError, match=f"^qlf file {re.escape(str(path))} at byte 0: {os.strerror(cause)}$"):
            exec(code, {"zx": zx, "path": path, "cell": Component("cell")})
    assert files_in(tmp_path) == (["locked"] if os.geteuid() != 0 else [])


def test_a_file_named_like_a_temporary_is_not_touched(tmp_path):
    neighbour = tmp_path / "design.qlf.tmp"
    neighbour.write_bytes(b"mine")
    zx.write_qlf(tmp_path / "design.qlf", 1)
    assert neighbour.read_bytes() == b"mine"
    assert files_in(tmp_path) == ["design.qlf", "design.qlf.tmp"]


def test_identifiers_made_in_a_forked_child_are_new(tmp_path):
    # Files deduplicate objects by identifier, so a child process must not
    # repeat the identifiers its parent makes.
    Rectangle((0, 0), (1, 1))._id  # the parent has drawn random bytes
    read, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, Rectangle((0, 0), (1, 1))._id.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    os.waitpid(pid, 0)
    child = os.read(read, 100).decode()
    os.close(read)
    assert len(child) == 36
    assert child != Rectangle((0, 0), (1, 1))._id


def test_the_readme_example_runs(tmp_path, monkeypatch):
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    section = readme[readme.index("## Design files"):]
    code = section[section.index("```python\n") + len("```python\n"):section.index("```\n", section.index("```python"))]
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    assert files_in(tmp_path) == ["design.qlf"]


@pytest.mark.parametrize("version", [1, 6])
def test_older_files_open_with_their_own_configuration(version, tmp_path):
    path = tmp_path / "older.qlf"
    path.write_bytes(qlf_reader.older_empty_file(200, 1000, version))
    before = (config.grid, config.tolerance, config.default_mesh_refinement)
    assert zx.load_qlf(path, set_config=False) == {"components": [], "technologies": []}
    assert (config.grid, config.tolerance, config.default_mesh_refinement) == before
    assert zx.load_qlf(path, only_explicit=False) == {"components": [], "technologies": []}
    # Only grid and tolerance come from an older file.
    assert (config.grid, config.tolerance, config.default_mesh_refinement) == (0.002, 0.01, before[2])
    with pytest.raises(RuntimeError, match=r"^This qlf file does not support this function\.$"):
        zx.load_full_qlf(path)
