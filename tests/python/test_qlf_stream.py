"""The QlfStream type: design files kept open for reading or for writing."""
import gc
import warnings
from pathlib import Path

import pytest

import zelphane.extension as zx
from zelphane.extension import Component, Properties, QlfStream, Rectangle, config
import qlf_reader
from helpers import run_in_child
from qlf_samples import Coupler, register_models, same, sample_component, sample_objects

CLOSED = r"^QlfStream instance already closed\.$"
NOT_READ = r"^QlfStream not opened in read mode\. Contents unavailable\.$"
NOT_WRITE = r"^QlfStream must be opened in write mode\.$"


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
    names = ("grid", "tolerance", "default_mesh_refinement", "default_kwargs")
    saved = {name: getattr(config, name) for name in names}
    technology = zx.config.default_technology
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, value in saved.items():
            setattr(config, name, value)
        zx.config.default_technology = technology


@pytest.fixture
def design(tmp_path):
    """A file whose explicit list is: component "top" of technology A, the
    technology B, a second "top" of technology B, a number; the components'
    leaves and technology A are dependencies only."""
    a, b = zx.basic_technology(), zx.basic_technology()
    b.name, b.version = "B", "2.0"
    zx.config.default_technology = a
    first, second = sample_component(a, "top"), sample_component(b, "top")
    path = tmp_path / "design.qlf"
    zx.write_qlf(path, first, b, second, 42)
    return path, first, second, a, b


# ---------------------------------------------------------------------------
# Reading


def test_contents(design):
    path, *_ = design
    stream = QlfStream(path)
    assert stream.contents() == {"components": {"top"}, "technologies": {("B", "2.0")}}
    assert stream.contents(False) == {"components": {"top", "top_leaf"},
                                      "technologies": {("B", "2.0"), ("Basic Technology", "2.0.0")}}
    assert stream.contents(only_explicit=True)["technologies"] == {("B", "2.0")}
    stream.close()


def test_load_component(design):
    path, first, second, *_ = design
    stream = QlfStream(path, "r")
    explicit = stream.load_component()
    assert explicit == [first, second]
    # Loaded once: every call hands out the same objects.
    assert stream.load_component("top") == explicit
    assert all(x is y for x, y in zip(stream.load_component("top"), explicit))
    # A name finds dependencies too and ignores only_explicit.
    leaves = stream.load_component("top_leaf", only_explicit=True)
    assert len(leaves) == 2 and all(c.name == "top_leaf" for c in leaves)
    assert stream.load_component("missing") == []
    assert len(stream.load_component(only_explicit=False)) == 4
    with pytest.raises(TypeError):
        stream.load_component(None)
    stream.close()


def test_load_technology(design):
    path, first, second, a, b = design
    stream = QlfStream(path)
    assert stream.load_technology() == [b]
    assert sorted(t.name for t in stream.load_technology(only_explicit=False)) == ["B", "Basic Technology"]
    assert stream.load_technology(version="2.0.0") == []
    assert stream.load_technology(version="2.0.0", only_explicit=False) == [a]
    assert stream.load_technology(name="Basic Technology", only_explicit=False) == [a]
    # Both name and version: every technology of the file, only_explicit ignored.
    (loaded_a,) = stream.load_technology("Basic Technology", "2.0.0", True)
    assert loaded_a == a
    assert stream.load_technology("B", "2.0.0") == []
    assert stream.load_component()[0].technology is loaded_a
    stream.close()


def test_data_config_and_properties(design):
    path, first, second, a, b = design
    stream = QlfStream(path, set_config=False)
    data = stream.data()
    assert isinstance(data, list) and data[1:] == [b, second, 42] and data[0] == first
    assert data[0] is stream.load_component()[0]
    assert set(stream.config) == {"grid", "tolerance", "mesh_refinement", "default_technology",
                                  "default_time_steppers", "default_kwargs"}
    assert stream.config["default_technology"] == a
    assert stream.config is stream.config
    assert isinstance(stream.properties, Properties) and len(stream.properties) == 0
    assert len(stream._id) == 36
    stream.close()


def test_set_config(design):
    path, *_ = design
    config.tolerance = 0.123
    QlfStream(path, set_config=False).close()
    assert config.tolerance == 0.123
    QlfStream(path).close()
    assert config.tolerance != 0.123


# ---------------------------------------------------------------------------
# Writing


def test_write_is_chainable_and_close_completes_the_file(tmp_path):
    path = tmp_path / "stream.qlf"
    stream = QlfStream(path, "w")
    assert stream.config is None
    assert stream.write() is stream
    rectangle = Rectangle((0, 0), (1, 1))
    assert stream.write(rectangle, 1).write("two", rectangle) is stream
    stream.properties["origin"] = ["test"]
    stream._id = "{12345678-1234-5678-1234-567812345678}"
    assert stream._id == "12345678-1234-5678-1234-567812345678"
    assert not path.exists(), "the file takes its place at close"
    stream.close()
    container = qlf_reader.read_file(path)
    assert len(container.explicit) == 3
    assert container.record_heads[container.properties][0] == 2
    assert zx.load_full_qlf(path) == (rectangle, 1, "two")
    reader = QlfStream(path)
    assert reader.properties["origin"] == [b"test"]
    reader.close()


def test_every_kind_through_a_stream(tmp_path):
    objects = sample_objects()
    path = tmp_path / "all.qlf"
    stream = QlfStream(path, "w")
    for value in objects.values():
        stream.write(value)
    stream.close()
    stream = QlfStream(path)
    for name, original, loaded in zip(objects, objects.values(), stream.data()):
        assert same(loaded, original), name
    stream.close()


def test_a_refused_write_leaves_the_stream_usable(tmp_path):
    path = tmp_path / "partly.qlf"
    stream = QlfStream(path, "w")
    stream.write(1)
    with pytest.raises(RuntimeError, match=r"^Unable to serialize object of type 'object'\.$"):
        stream.write(2, object(), 3)
    stream.write(4)
    stream.close()
    # What was written before the refused object stays; the refused one is
    # neither written nor listed.
    assert zx.load_full_qlf(path) == (1, 2, 4)


def test_dropped_or_reopened_writing_streams_complete_their_files(tmp_path):
    first, second = tmp_path / "first.qlf", tmp_path / "second.qlf"
    stream = QlfStream(first, "w").write(1)
    stream.__init__(second, "w")
    assert zx.load_full_qlf(first) == (1,)
    stream.write(2)
    del stream
    gc.collect()
    assert zx.load_full_qlf(second) == (2,)


def test_writing_mode_refuses_reading(tmp_path):
    stream = QlfStream(tmp_path / "w.qlf", "w")
    for call in (stream.contents, stream.load_component, stream.load_technology, stream.data):
        with pytest.raises(RuntimeError, match=NOT_READ):
            call()
    stream.close()


def test_reading_mode_refuses_writing(design):
    path, *_ = design
    stream = QlfStream(path)
    with pytest.raises(RuntimeError, match=NOT_WRITE):
        stream.write(1)
    stream.close()


# ---------------------------------------------------------------------------
# States


def test_text_forms_in_every_state(tmp_path, design):
    path, *_ = design
    reader, writer = QlfStream(path), QlfStream(tmp_path / "w.qlf", "w")
    assert (str(reader), repr(reader)) == ("QlfStream in read mode", "QlfStream(..., 'r')")
    assert (str(writer), repr(writer)) == ("QlfStream in write mode", "QlfStream(..., 'w')")
    for stream in (reader, writer):
        assert stream.close() is None and stream.close() is None
        assert (str(stream), repr(stream)) == ("QlfStream closed", "QlfStream(...)")
        assert stream.config is None
    unopened = QlfStream.__new__(QlfStream)
    assert (str(unopened), repr(unopened)) == ("QlfStream closed", "QlfStream(...)")


@pytest.mark.parametrize("call", [
    lambda s: s.contents(),
    lambda s: s.load_component(),
    lambda s: s.load_technology(),
    lambda s: s.write(1),
    lambda s: s.data(),
    lambda s: s.properties,
    lambda s: s._id,
    lambda s: setattr(s, "properties", Properties()),
    lambda s: setattr(s, "_id", "12345678-1234-5678-1234-567812345678"),
])
def test_closed_and_unopened_streams(call, design):
    path, *_ = design
    closed = QlfStream(path)
    closed.close()
    failed = QlfStream(path)
    with pytest.raises(RuntimeError):
        failed.__init__(path.parent / "missing.qlf")
    for stream in (closed, failed, QlfStream.__new__(QlfStream)):
        with pytest.raises(RuntimeError, match=CLOSED):
            call(stream)
        assert stream.close() is None


@pytest.mark.parametrize("mode", ["a", "rw", "", "R", "wb"])
def test_mode_must_be_r_or_w(mode, design):
    path, *_ = design
    stream = QlfStream(path)
    with pytest.raises(ValueError, match=r"^Argument 'mode' must be one of 'r' or 'w'\.$"):
        stream.__init__(path, mode)
    # The stream it held stays open.
    assert stream.contents()["components"] == {"top"}
    stream.close()


def test_argument_errors(design, tmp_path):
    path, *_ = design
    with pytest.raises(TypeError):
        QlfStream()
    with pytest.raises(TypeError):
        QlfStream(path, mode=None)
    with pytest.raises(TypeError):
        QlfStream(path, "r", True, 1)
    with pytest.raises(TypeError):
        QlfStream(path).contents(True, 1)
    with pytest.raises(TypeError):
        QlfStream(path).load_technology(version=None)
    with pytest.raises(TypeError):
        QlfStream(tmp_path / "w.qlf", "w").write(x=1)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (QlfStream,), {})


def test_attribute_values(design):
    path, *_ = design
    stream = QlfStream(path)
    with pytest.raises(TypeError, match=r"^Value must be an instance of 'Properties'\.$"):
        stream.properties = {}
    with pytest.raises(RuntimeError, match="^invalid uuid string$"):
        stream._id = "nonsense"
    with pytest.raises(AttributeError):
        stream.config = {}
    stream.close()


def test_unreadable_file_leaves_no_stream(tmp_path):
    missing = tmp_path / "missing.qlf"
    with pytest.raises(RuntimeError, match=r"^Unable to open '.*missing\.qlf'\.$"):
        QlfStream(missing)
    with pytest.raises(RuntimeError, match=r"^qlf file .*/no/dir\.qlf at byte 0: No such file or directory$"):
        QlfStream(tmp_path / "no" / "dir.qlf", "w")
    assert list(tmp_path.iterdir()) == []


def test_python_code_closing_the_stream_while_it_loads(tmp_path):
    # A model built while data() loads closes the stream it is loaded from:
    # the call finishes, and the stream is closed afterwards.
    path = tmp_path / "model.qlf"
    zx.write_qlf(path, Coupler(coupling=0.75), 5)
    holder = {}

    class Closing(Coupler):
        def __init__(self, **kwargs):
            if "stream" in holder:
                holder["stream"].close()
                holder["stream"].__init__(path)
            super().__init__(**kwargs)

    zx.register_model_class(Closing)
    try:
        zx.write_qlf(path, Closing(coupling=0.75), 5)
        holder["stream"] = stream = QlfStream(path)
        loaded = stream.data()
        assert loaded[1] == 5 and loaded[0].parametric_kwargs["coupling"] == 0.75
        # Reopened by the model: a stream of its own, still readable.
        assert stream.contents() == {"components": set(), "technologies": set()}
        holder.clear()
        stream.close()
    finally:
        zx._model_registry.pop("Closing", None)


def test_writes_of_two_threads_to_one_stream(tmp_path):
    # A write runs Python code (here a medium's conversion, held at a dict of
    # its arguments until the other thread has tried its write): the other
    # thread's write is refused instead of interleaving its records, and the
    # stream stays usable. Then two threads write freely, round after round:
    # the file holds every write that was made.
    script = f"""
import sys, threading, time
sys.path.insert(0, {str(Path(__file__).parent)!r})
import orthovex
import zelphane.extension as zx
from qlf_samples import Coupler, register_models
register_models()
sys.setswitchinterval(1e-5)
zx.config.default_technology = zx.basic_technology()
path = {str(tmp_path / "shared.qlf")!r}
REFUSAL = "QlfStream instance is being written by another thread."

def component(name):
    made = zx.Component(name)
    made.add_model(Coupler(coupling=0.5), "model")
    made.add(zx.Reference(zx.Component(name + "_leaf"), component_updates={{"key": list(range(50))}}))
    return made

def names():
    return {{c.name for c in zx.load_qlf(path, set_config=False)["components"]}}

middle, tried = threading.Event(), threading.Event()

class Waiting(dict):
    def items(self):
        middle.set()
        assert tried.wait(30)
        return super().items()

held = zx.Component("held")
held.add(zx.Reference(zx.Component("held_leaf"), component_updates={{
    "medium": orthovex.Medium(permittivity=2.0, extra=Waiting(a=1))}}))
stream = zx.QlfStream(path, "w")
outcome = []

def other():
    assert middle.wait(30)
    try:
        stream.write(component("other"))
        outcome.append("written")
    except RuntimeError as error:
        outcome.append(str(error))
    tried.set()

thread = threading.Thread(target=other)
thread.start()
stream.write(held)
thread.join()
stream.write(component("after"))
stream.close()
assert outcome == [REFUSAL], outcome
assert names() == {{"held", "after"}}, names()

for round in range(20):
    stream = zx.QlfStream(path, "w")
    written = [set(), set()]

    def write(slot):
        for k in range(30):
            name = f"c{{slot}}_{{k}}"
            try:
                stream.write(component(name))
            except RuntimeError as error:
                assert str(error) == REFUSAL, error
                time.sleep(0)
            else:
                written[slot].add(name)

    threads = [threading.Thread(target=write, args=(slot,)) for slot in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stream.close()
    assert names() == written[0] | written[1], (names(), written)
print("ok")
"""
    assert run_in_child(script, timeout=120, memory=1 << 30).split() == ["ok"]


def test_older_files(tmp_path):
    path = tmp_path / "older.qlf"
    path.write_bytes(qlf_reader.older_empty_file(40, 300))
    stream = QlfStream(path, set_config=False)
    assert stream.config == {"grid": 0.0004, "tolerance": 0.003}
    assert (str(stream), repr(stream)) == ("QlfStream in read mode", "QlfStream(..., 'r')")
    assert stream.contents() == {"components": set(), "technologies": set()}
    assert stream.load_component() == [] and stream.load_technology(only_explicit=False) == []
    with pytest.raises(RuntimeError, match=r"^This QlfStream uses a older version of the qlf format\. "
                                           r"It does not support this function\.$"):
        stream.data()
    with pytest.raises(RuntimeError, match=CLOSED):
        stream.write(1)
    stream.close()
    assert config.grid != 0.0004
    QlfStream(path).close()
    assert (config.grid, config.tolerance) == (0.0004, 0.003)
