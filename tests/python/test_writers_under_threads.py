"""Every writer of stored forms (store documents, dependency maps, design
files, streams, content bytes) runs while another thread replaces or changes
what it writes: the configuration with its default technology and dicts, and
a component with its references, their update dicts, a fiber port and a
model. Writing media, dicts and models runs Python code, so the other thread
takes the interpreter lock in the middle of every write. Each case runs every
writer in turn, in a child process, and reads every result back. Comparisons,
copies and texts of the component and the technology, which run Python code
as they walk them, run the same way."""
import textwrap

import pytest

from helpers import run_in_child

HARNESS = """
import os, sys, threading, time
import orthovex
import zelphane.extension as zx

FOLDER = {folder!r}
Medium = orthovex.Medium
# The threads take turns far more often than by default: a write is then
# interrupted many times over.
sys.setswitchinterval(1e-5)

class Held(zx.Model):
    pass

zx.register_model_class(Held)
zx.config.default_technology = zx.basic_technology()
# Dicts of several media: each one written is a call into the package.
MEDIA = 8
zx.config.default_kwargs = {{"medium": [Medium(permittivity=2.0 + k) for k in range(MEDIA)]}}
zx.config.default_time_steppers = {{"medium": [Medium(permittivity=2.5 + k) for k in range(MEDIA)]}}
SPECS = len(zx.config.default_technology.extrusion_specs)

leaf = zx.Component("leaf")
leaf.add((1, 0), zx.Rectangle((0, 0), (1, 1)))
top = zx.Component("top")
top.add(zx.Reference(leaf, (2, 0), component_updates={{"medium": Medium(permittivity=3.0)}}))
fiber = zx.FiberPort((0, 0, 0), (0, 0, -1), (2, 2), (-1, 1), [(zx.Rectangle((-1, -1), (1, 1)), Medium())])
top.add_port(fiber, "fiber")
top.add_model(Held(), "model")

_, document = zx._export(top)
source = os.path.join(FOLDER, "source.qlf")
zx.write_qlf(source, top)

def sound_config(config):
    for name in ("default_kwargs", "default_time_steppers"):
        assert config[name].keys() == {{"medium"}} and len(config[name]["medium"]) == MEDIA, config
    assert len(config["default_technology"].extrusion_specs) in (SPECS - 1, SPECS), config

def sound_top(component):
    assert component.name == "top" and len(component.references) in (1, 2), component
    assert set(component.ports) == {{"fiber"}} and set(component.models) == {{"model"}}, component
    for reference in component.references:
        assert reference.component.name in ("leaf", "other"), reference
        assert set(reference.component_updates) <= {{"medium"}}, reference

def export_bytes():
    objects, config = zx._import(byte_repr=zx._export(top)[1])
    sound_top(objects[0])
    sound_config(config)

def export_file():
    path = os.path.join(FOLDER, "export.json")
    zx._export(top, filename=path)
    objects, config = zx._import(path)
    sound_top(objects[0])
    sound_config(config)

def dependencies():
    objects = zx._dependencies(top).values()
    assert sum(isinstance(o, zx.Component) and o.name == "top" for o in objects) == 1

def qlf_file():
    path = os.path.join(FOLDER, "written.qlf")
    zx.write_qlf(path, top)
    stream = zx.QlfStream(path, set_config=False)
    sound_top(stream.load_component("top")[0])
    sound_config(stream.config)
    stream.close()

def qlf_stream():
    path = os.path.join(FOLDER, "stream.qlf")
    stream = zx.QlfStream(path, "w")
    stream.write(top)
    stream.close()
    [component] = zx.load_qlf(path, set_config=False)["components"]
    sound_top(component)

def content_bytes():
    assert zx._content_repr({{"a": 1}}).startswith(b"TRUVQLF")

WRITERS = [export_bytes, export_file, dependencies, qlf_file, qlf_stream, content_bytes]

twin = top.copy(True, True)

def comparisons():
    top == twin
    zx.config.default_technology == twin.technology

def copies():
    sound_top(top.copy(True, True))
    assert len(zx.config.default_technology.copy(True).extrusion_specs) in (SPECS - 1, SPECS)

def texts():
    assert repr(top).startswith('Component(name="top", technology=Technology(')
    assert str(zx.config.default_technology).startswith("Basic Technology")
    assert "cross_section=[(Rectangle(" in repr(fiber)

WALKERS = [comparisons, copies, texts]

{case}

failures = []
def loop(body, stop, count):
    def run():
        try:
            while time.monotonic() < stop:
                body()
                count[0] += 1
        except BaseException as error:
            failures.append(f"{{body.__name__}}: {{type(error).__name__}}: {{error}}")
    return run

for writer in {walkers}:
    stop = time.monotonic() + {seconds}
    counts = [0], [0]
    threads = [threading.Thread(target=loop(change, stop, counts[0])),
               threading.Thread(target=loop(writer, stop, counts[1]))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        print(*failures, sep="\\n", file=sys.stderr)
        sys.exit(3)
    assert counts[0][0] > 0 and counts[1][0] > 0, (writer.__name__, counts)
    print(writer.__name__, counts[0][0], counts[1][0])
"""

CASES = {
    "default technology set": """
def change():
    zx.config.default_technology = zx.basic_technology()
""",
    "default kwargs set": """
def change():
    zx.config.default_kwargs = {"medium": [Medium(permittivity=2.0 + k) for k in range(MEDIA)]}
""",
    "default time steppers set": """
def change():
    zx.config.default_time_steppers = {"medium": [Medium(permittivity=2.5 + k) for k in range(MEDIA)]}
""",
    "store document imported with its configuration": """
def change():
    zx._import(byte_repr=document, set_config=True)
""",
    "design file loaded with its configuration": """
def change():
    zx.load_qlf(source)
    zx.QlfStream(source).close()
""",
    # The default technology itself: its media, extrusion specifications and
    # parametric data, and its contents swapped for rebuilt ones.
    "default technology changed": """
def change():
    technology = zx.config.default_technology
    technology.background_medium = Medium(permittivity=3.0)
    spec = technology.pop_extrusion_spec(0)
    technology.insert_extrusion_spec(len(technology.extrusion_specs), spec)
    spec.medium = Medium(permittivity=4.0)
    technology.random_variables = [zx.RandomVariable("v", value=1.0, stdev=0.1)]
    technology.parametric_kwargs = dict(technology.parametric_kwargs)
    technology.update()
""",
    "written component changed": """
def change():
    reference = zx.Reference(leaf, (2, 0), component_updates={"medium": Medium(permittivity=3.0)})
    top.add(reference)
    reference.component_updates = {"medium": Medium(permittivity=3.5)}
    top.remove(top.references[0])
    reference.component = zx.Component("other")
    fiber.cross_section = [(zx.Rectangle((-1, -1), (1, 1)), Medium(permittivity=1.5))]
    top.add_model(Held(), "model")
""",
}


def run_case(tmp_path, case, walkers):
    script = HARNESS.format(folder=str(tmp_path), case=textwrap.dedent(CASES[case]), walkers=walkers, seconds=0.6)
    return [line.split()[0] for line in run_in_child(script, timeout=120, memory=2 << 30).splitlines()]


@pytest.mark.parametrize("case", CASES)
def test_writers_while_another_thread_changes_what_they_write(case, tmp_path):
    assert run_case(tmp_path, case, "WRITERS") == ["export_bytes", "export_file", "dependencies", "qlf_file",
                                                  "qlf_stream", "content_bytes"]


@pytest.mark.parametrize("case", ["default technology changed", "written component changed"])
def test_comparisons_copies_and_texts_while_another_thread_changes_them(case, tmp_path):
    assert run_case(tmp_path, case, "WALKERS") == ["comparisons", "copies", "texts"]
