"""Calls that do their work without the interpreter lock, run in a loop by
three threads while a fourth changes what they read: the technology, the
operands, the input arrays, the ports, the state of a time stepper, the
scene. Each case runs in a child process for a few seconds; the child must
end normally, every call giving what the unchanged inputs give."""
import os
import textwrap

import pytest

from helpers import run_in_child

HARNESS = """
import os, sys, threading, time
import numpy as np
import zelphane.extension as zx

FOLDER = {folder!r}
{case}
stop = time.monotonic() + {seconds}
done = [0, 0]

def loop(body, slot):
    def run():
        try:
            while time.monotonic() < stop:
                body()
                done[slot] += 1
        except BaseException as error:
            print(f"{{type(error).__name__}}: {{error}}", file=sys.stderr, flush=True)
            os._exit(3)
    return run

threads = [threading.Thread(target=loop(mutate, 1))] + [threading.Thread(target=loop(work, 0)) for _ in range(3)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(*done)
"""

# A small OASIS file of 60 layers and a technology of 200 further layers,
# none of them in the file: each scene scans every technology layer once per
# file layer, while the technology loses and regains its layers.
VIEWPORT_OPEN = """
import gdstk
library = gdstk.Library()
cell = library.new_cell("TOP")
for k in range(60):
    cell.add(gdstk.rectangle((k, 0), (k + 0.5, 1), layer=k + 1))
path = os.path.join(FOLDER, "small.oas")
library.write_oas(path)
technology = zx.basic_technology()
for k in range(200):
    technology.add_layer(f"EXTRA{k}", zx.LayerSpec((100 + k, 0), f"extra {k}", (1, 2, 3, 4), "/"))
expected = [(layer["layer"], layer["name"]) for layer in zx._ViewportScene.open(path, technology).layers()]
steps = 0

def mutate():
    global steps
    name = f"EXTRA{steps % 200}"
    if steps % 2:
        technology.remove_layer(name)
        technology.add_layer(name, zx.LayerSpec((100 + steps % 200, 0), "again" * (steps % 7), (5, 6, 7, 8), "/"))
    else:
        technology.layers[name] = zx.LayerSpec((100 + steps % 200, 0), "d" * (steps % 9), (5, 6, 7, 8), "//")
        technology.layers[name].description = "e" * (steps % 11)
    steps += 1
"""

CASES = {
    "viewport scene of a technology": VIEWPORT_OPEN + """
def work():
    scene = zx._ViewportScene.open(path, technology)
    assert [(layer["layer"], layer["name"]) for layer in scene.layers()] == expected
""",
    "viewport scene of the default technology": VIEWPORT_OPEN + """
zx.config.default_technology = technology

def work():
    scene = zx._ViewportScene.open(path, cache_dir="")
    assert [(layer["layer"], layer["name"]) for layer in scene.layers()] == expected
""",
    # The scenes of one sidecar-backed file, queried while another thread
    # fills their whole tables and opens the file again.
    "viewport scene queries": """
import gdstk
library = gdstk.Library()
leaf = library.new_cell("LEAF")
for k in range(20):
    leaf.add(gdstk.ellipse((3 * k, 0), 1, layer=1 + k % 3), gdstk.rectangle((3 * k, 2), (3 * k + 1, 3), layer=4))
top = library.new_cell("TOP")
top.add(gdstk.Reference(leaf, (0, 0), columns=5, rows=4, spacing=(70, 10)))
path = os.path.join(FOLDER, "array.oas")
library.write_oas(path)
cache = os.path.join(FOLDER, "cache")
zx.config.default_technology = zx.basic_technology()
zx._ViewportScene.open(path, cache_dir=cache)
scene = zx._ViewportScene.open(path, cache_dir=cache)
assert scene.metadata()["file_backed"]
box = (-5, -5, 400, 50)
expected = (scene.query(*box), scene.pick(30.2, 0.1), scene.assets())

def work():
    assert (scene.query(*box), scene.pick(30.2, 0.1), scene.assets()) == expected

def mutate():
    other = zx._ViewportScene.open(path, cache_dir=cache)
    for s in (scene, other):
        assert len(s.geometry()["records"]) == 40 and len(s.placements()) == 1
""",
    "layout loading": """
import gdstk
library = gdstk.Library()
cell = library.new_cell("TOP")
for k in range(200):
    cell.add(gdstk.rectangle((k, 0), (k + 0.5, 1), layer=1 + k % 3))
path = os.path.join(FOLDER, "cells.gds")
library.write_gds(path)
technology = zx.basic_technology()
technology.add_layer("ONE", zx.LayerSpec((1, 0), "one"))
steps = 0

def work():
    cells = zx.load_layout(path, technology=technology, layers=["ONE", (2, 0)])
    assert sorted(len(v) for v in cells["TOP"].get_structures().values()) == [67, 67]

def mutate():
    global steps
    name = f"EXTRA{steps % 50}"
    technology.add_layer(name, zx.LayerSpec((10 + steps % 50, 0), "x" * (steps % 13)))
    technology.remove_layer(f"EXTRA{(steps + 25) % 50}")
    steps += 1
""",
    "boolean operations": """
squares = [zx.Rectangle((k, 0), (k + 2, 2)).to_polygon() for k in range(0, 400, 4)]
bands = [[(-1, 0.5), (500, 0.5), (500, 1.5), (-1, 1.5)], [(-1, 1), (500, 1), (500, 3), (-1, 3)]]
cutter = zx.Polygon(bands[0])

def area():
    return round(sum(p.area() for p in zx.boolean(squares, [cutter], "-")), 6)

# Every state the changes go through; a call reads one of them.
expected = set()
for band in bands:
    for x_min in (0, 0.5):
        cutter.vertices, squares[0].x_min = band, x_min
        expected.add(area())
steps = 0

def work():
    assert area() in expected

def mutate():
    global steps
    cutter.vertices = bands[steps % 2]
    squares[0].x_min = 0.5 * (steps // 2 % 2)
    steps += 1
""",
    "triangulation": """
shapes = [np.array([(0, 0), (4, 0), (4, 4), (0, 4), (1, 1), (1, 3), (3, 3), (3, 1)], float),
          np.array([(0, 0), (6, 0), (6, 2), (0, 2), (1, 0.5), (1, 1.5), (5, 1.5), (5, 0.5)], float)]
vertices = shapes[0].copy()
expected = []
for shape in shapes:
    vertices[:] = shape
    expected.append(zx._triangulate(vertices, [4, 8]))
steps = 0

def work():
    result = zx._triangulate(vertices, [4, 8])
    assert any(np.array_equal(result, e) for e in expected)

def mutate():
    global steps
    vertices[:] = shapes[steps % 2]
    steps += 1
""",
    # A face of 100 holes extruded between two dilations is meshed, without
    # the lock, for the simulation package.
    "meshes of an extruded face": """
import orthovex

def holed(count, width):
    square = lambda x0, y0, x1, y1: [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return zx.Polygon(square(0, 0, count + 1, 1), [square(x + 0.2, 0.2, x + 0.2 + width, 0.2 + width)
                                                   for x in range(count)])

faces = [holed(100, 0.3), holed(100, 0.4)]
solid = zx.Extruded(orthovex.Medium(permittivity=2.0), faces[0], (0, 1), (0, 0.05))
states = [(face, limits) for face in faces for limits in ((0, 1), (0, 2))]

def triangles():
    return solid.to_orthovex().geometry.kwargs["triangles"]

expected = []
for solid.face, solid.limits in states:
    expected.append(triangles())
steps = 0

def work():
    result = triangles()
    assert any(np.array_equal(result, e) for e in expected)

def mutate():
    global steps
    solid.face, solid.limits = states[steps % len(states)]
    steps += 1
""",
    "extrusion": """
import itertools
import orthovex
media = [orthovex.Medium(permittivity=2.0), orthovex.Medium(permittivity=3.0)]
spec = zx.ExtrusionSpec(zx.MaskSpec((1, 0)), media[0], (0, 0.5), 10)
outline = zx.Polygon([(0, 0), (20, 0), (20, 3), (10, 6), (0, 3)])
states = list(itertools.product([(0, 0.5), (0, 2)], [10, 30], media))

def solids():
    return repr(spec.extrude(outline))

# Every state the changes go through; a call reads one of them.
expected = set()
for spec.limits, spec.sidewall_angle, spec.medium in states:
    expected.add(solids())
steps = 0

def work():
    assert solids() in expected

def mutate():
    global steps
    spec.limits, spec.sidewall_angle, spec.medium = states[steps % len(states)]
    steps += 1
""",
    "gaussian port fields": """
port = zx.GaussianPort((0, 0, 1), (0, 0, -1), 5)
x = np.linspace(-10, 10, 4001)
expected = port.fields(x, 0, 0, [1.9e14, 2e14])[0]

def work():
    assert np.array_equal(port.fields(x, 0, 0, [1.9e14, 2e14])[0], expected)

def mutate():
    port.waist_radius = 7
    port.center = (1, 2, 3)
    port.waist_radius = 5
    port.center = (0, 0, 1)
""",
    # Resizing moves an array's values (the first ones kept) to a new buffer
    # and frees the old one.
    "joining S matrices": """
rng = np.random.default_rng(1)
count, frequencies = 60, 200
labels = ("P0@0", "P1@0")
s_dict = {((i, a), (i, b)): 0.4 * (rng.normal(size=frequencies) + 1j * rng.normal(size=frequencies))
          for i in range(count) for a in labels for b in labels}
connections = [((i, "P1", 1), (i + 1, "P0", 1)) for i in range(count - 1)]
keys = list(s_dict)
expected = zx._connect_s_matrices(s_dict, connections, count)
steps = 0

def work():
    try:
        result = zx._connect_s_matrices(s_dict, connections, count)
    except ValueError as error:
        # A resize caught half way.
        assert "must all have the same length" in str(error)
        return
    assert result.keys() == expected.keys()
    assert all(np.array_equal(result[key], values) for key, values in expected.items())

def mutate():
    global steps
    values = s_dict[keys[steps % len(keys)]]
    values.resize(frequencies + 1 + steps % 50, refcheck=False)
    values.resize(frequencies, refcheck=False)
    steps += 1
""",
    # Each call waits one poll period for the runner, the lock released.
    "waits for a model's runner": """
import warnings
warnings.simplefilter("ignore", RuntimeWarning)

class Runner:
    def __init__(self, frequencies):
        self.polls, self.frequencies = 0, list(frequencies)

    @property
    def status(self):
        self.polls += 1
        return {"message": "running" if self.polls < 2 else "success", "progress": 50}

    @property
    def s_matrix(self):
        return zx.SMatrix(self.frequencies, {("P0@0", "P1@0"): [0.5] * len(self.frequencies)})

class Slow(zx.Model):
    def start(self, component, frequencies, **kwargs):
        return Runner(frequencies)

model = Slow()
component = zx.Component("cell")
component.add_model(model, "slow")
spec = zx.PortSpec("strip", 1, (-1, 1))
steps = 0

def work():
    matrix = model.s_matrix(component, [1e14, 2e14], show_progress=False)
    assert matrix.elements[("P0@0", "P1@0")].tolist() == [0.5, 0.5]

def mutate():
    global steps
    rectangle = zx.Rectangle((0, 0), (1 + steps % 5, 1))
    component.add((1, 0), rectangle)
    component.add_port(zx.Port((0, steps % 7), 0, spec), f"P{steps % 3}")
    component.remove(rectangle)
    component.add_model(Slow(), f"other{steps % 4}")
    component.remove_model(f"other{(steps + 2) % 4}")
    steps += 1
""",
    # A net behind a long wall: the search runs for seconds, and the lock is
    # released while each progress line is written, every half second.
    "routing with progress lines": f"""
import warnings
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import test_route_auto as t
warnings.simplefilter("ignore", RuntimeWarning)
top, ra, rb = t.fanout(1, gap=200)
wall = zx.Rectangle(center=(135, 0), size=(4, 4000))
steps = 0

def work():
    report = t.route(top, [((ra, "o0", 0), (rb, "i0", 0))], obstacles=[wall], max_iterations=1500000,
                     allow_s_bends=False, max_reroute_rounds=0, show_progress=True)
    assert (report["successful_nets"], report["failed_nets"]) == (0, 1)

def mutate():
    global steps
    rectangle = zx.Rectangle((0, 0), (1 + steps % 5, 1))
    for component in (t.BEND, ra.component, top):
        component.add((1, 0), rectangle)
        component.remove(rectangle)
    ra.component.add_port(zx.Port((0, steps % 7), 0, t.PROFILE), f"extra{{steps % 3}}")
    wall.size = (4 + steps % 2, 4000)
    t.PROFILE.width = 2 + steps % 2
    steps += 1
""",
}

# A native time stepper run over 20000 samples while another thread writes
# its state array and calls it: the direct-form filter reads its coefficient
# counts from the state at every sample.
STEPPER = """
class Stepper(zx.TimeStepper):
    pass

series = zx.TimeSeries({"in": np.ones(20000)}, time_step=1e-12)
stop_words = ("being stepped", "cannot be changed", "needs a state", "needs state")

def stepped(run):
    try:
        return run()
    except (RuntimeError, ValueError) as error:
        assert any(words in str(error) for words in stop_words), error
        return None
"""

CASES.update({
    "native stepping of a filter": STEPPER + """
state = np.array([1, 1, 0, 0, 0, 0, 0, 2, 1, 0, 0.5, 0.5, 0.1, 0.0, 0.0])
stepper = Stepper()
stepper.bind_native("filter", ["in", "out"], state)
expected = stepper.step(series, show_progress=False)["out"]
live = stepper._native_state[0]

def work():
    result = stepped(lambda: stepper.step(series, show_progress=False))
    # The filter settles to the same output whatever state a run starts from.
    assert result is None or np.allclose(result["out"][-100:], expected[-100:])

def mutate():
    live[7] = live[8] = 1e7
    time.sleep(0)
    live[7], live[8] = 2, 1
    stepped(lambda: stepper.reset())
    stepped(lambda: stepper.step_single(np.ones(2, complex), np.zeros(2, complex), 0, True, False))
    time.sleep(0.002)
""",
    "native stepping of an expression": STEPPER + """
expression = zx.Expression("u", ["2 * u + 1"])
stepper = Stepper()
stepper.bind_native("expression", ["in"], np.zeros(1), None, expression)
expected = stepper.step(series, show_progress=False)["in"]
assert np.all(expected == 3)

def work():
    result = stepped(lambda: stepper.step(series, show_progress=False))
    assert result is None or np.array_equal(result["in"], expected)

def mutate():
    for value in range(100):
        expression(value)
""",
    # A low-pass model fed ones settles to one within a few hundred samples,
    # whatever state a run starts from; a step of another thread in the
    # middle of a run would show as a spike. Its readers (equality, the full
    # text, the stored form) read the state the runs write.
    "native stepping of a time-domain model": STEPPER + """
model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1e11], {("in", "out"): [1e11, 0.0]}), 1e-12)
twin = model.copy()
stepper = Stepper()
stepper.bind_native("filter", ["in", "out"], np.array([2, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 1.0]),
                    np.zeros(4, complex), model)
pulse = np.array([1e6, 0], complex)

def work():
    for run in (lambda: model.step(series, show_progress=False), lambda: stepper.step(series, show_progress=False)):
        result = stepped(run)
        assert result is None or np.allclose(result["out"][1000:], 1, rtol=0, atol=1e-9)

def mutate():
    stepped(lambda: model.step_single(pulse, np.zeros(2, complex)))
    stepped(lambda: model.reset())
    stepped(lambda: stepper.step_single(pulse, np.zeros(2, complex), 0, True, False))
    stepped(lambda: model == twin)
    stepped(lambda: repr(model))
    stepped(lambda: zx._export(model))
""",
})


@pytest.mark.parametrize("case", CASES)
def test_calls_without_the_lock_read_what_was_given(case, tmp_path):
    script = HARNESS.format(folder=str(tmp_path), case=textwrap.dedent(CASES[case]), seconds=2)
    # The last line: progress lines may come before it.
    calls, changes = map(int, run_in_child(script, timeout=240).splitlines()[-1].split())
    assert calls > 0 and changes > 0
