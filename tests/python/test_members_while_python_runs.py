"""Members and queries read while Python code runs inside them. Making the
Python objects of a result can start the cyclic collector, whose finalisers
run Python code; a finaliser here changes the very object being read
(setters, add/remove, insert/pop, a new __init__), or sleeps a moment while
another thread changes it. Every read must give the object as it was at some
point, whole: no crash, no empty or None slot, no error of a state it never
had.

Each type has a table row: `setup` builds a rich object `obj` (and what the
steps use), `steps` are the statements that move it to state k (0 or 1) one
change at a time (setters, methods that change it in place, a new
__init__), and `calls` are queries read besides every member (found by
dir(), so a new getter is covered without a new row) and repr(obj). In a
child process per type, every member and query is read at every collector
threshold from 1 to 40, so that a finaliser runs at each of its first 40
tracked allocations, with the free lists of small tuples, lists and dicts
emptied first (so that every allocation counts); the finaliser fills the
memory the change let go with new objects, and the result must be the
member in one of the two states. Then for ZELK_MEMBER_SECONDS (1 by
default; a row's `seconds` instead) another thread moves the object between
the states step by step while every read lets it in through a finaliser
that sleeps; a result must be the member in one of the states between
steps."""

import os
import textwrap

import pytest

from helpers import run_python

SECONDS = float(os.environ.get("ZELK_MEMBER_SECONDS", "1"))

HARNESS = textwrap.dedent(
    """
    import gc, random, sys, threading, time, types, warnings
    import numpy
    import orthovex
    import zelphane.extension as zx

    warnings.simplefilter("ignore")
    Medium = orthovex.Medium
    zx.config.default_technology = zx.basic_technology()
    SECONDS = {seconds}
    STEPS = {steps!r}
    CALLS = {calls!r}
    """
) + "{setup}\n" + textwrap.dedent(
    """
    compiled = [compile(step, "<step>", "exec") for step in STEPS]

    def step(index, k):
        exec(compiled[index], globals(), {{"k": k}})

    def change(k):
        for index in range(len(compiled)):
            step(index, k)

    def plain(value):
        # Results in a form that compares by content; walking them reads
        # every item, so a slot left empty would show here.
        if isinstance(value, numpy.ndarray):
            return ("array", value.dtype.str, value.shape, repr(value.tolist()))
        if isinstance(value, (list, tuple)):
            return (type(value).__name__, tuple(plain(item) for item in value))
        if isinstance(value, dict):
            return ("dict", tuple((plain(k), plain(v)) for k, v in value.items()))
        if isinstance(value, float):
            return ("float", repr(value))
        if value is None or isinstance(value, (bool, int, str)):
            return value
        return (type(value).__name__, repr(value))

    # Members whose value is an address or an identifier, which a new
    # __init__ changes while the content stays.
    VOLATILE = {{"_id", "_native_step"}}
    GETTERS = {{}}
    for name in dir(obj):
        if name.startswith("__") or name in VOLATILE:
            continue
        try:
            value = getattr(obj, name)
        except Exception:
            value = None
        if not isinstance(value, (types.BuiltinMethodType, types.MethodType)):
            GETTERS[name] = (lambda name: lambda: getattr(obj, name))(name)
    # The text form is read as a member.
    CALLS = ["repr(obj)"] + CALLS
    for call in CALLS:
        GETTERS[call] = eval(f"lambda: {{call}}")

    def outcome(getter):
        try:
            return getter(), None
        except Exception as error:
            return None, ("raises", type(error).__name__, str(error))

    def read(key):
        value, error = outcome(GETTERS[key])
        return error or plain(value)

    def read_all():
        return {{key: read(key) for key in GETTERS}}

    change(0)
    first = read_all()
    unstable = [key for key, value in read_all().items() if value != first[key]]
    assert not unstable, unstable
    failing = [(call, value) for call, value in ((call, first[call]) for call in CALLS)
               if isinstance(value, tuple) and value[0] == "raises"]
    assert not failing, failing
    # Every state between steps, to state 1 and back.
    between = {{key: {{value}} for key, value in first.items()}}
    for k in (1, 0):
        for index in range(len(STEPS)):
            step(index, k)
            for key, value in read_all().items():
                between[key].add(value)
        if k:
            second = read_all()
    assert any(first[key] != second[key] for key in GETTERS), "the steps change nothing"
    assert read_all() == first, "the steps do not lead back"
    state = 0

    SIZES = range(1, 21)
    SEEDS = {{size: list(range(size)) for size in SIZES}}

    def empty_free_lists(count):
        return ([tuple(SEEDS[size]) for size in SIZES for _ in range(count)],
                [[] for _ in range(count)], [{{}} for _ in range(count)])

    # What empties the free lists of small tuples, lists and dicts is held,
    # with every result, while a run of reads goes on, so that the tuples,
    # lists and dicts a getter makes come from the allocator and count
    # towards the collector. Each read takes a few more, for what the reads
    # before it let go.
    kept = []

    def keep_free_lists_empty():
        if len(kept) > 400:
            kept.clear()
        if not kept:
            kept.append(empty_free_lists(2000))
        kept.append(empty_free_lists(50))

    armed = False
    inside = 0

    class Changer:
        def __del__(self):
            global state, inside
            if armed:
                inside += 1
                state ^= 1
                change(state)
                # New objects, and the list's growing item array, in the
                # memory the change let go, so that a read of it shows.
                scribble = [({{f"x{{j}}": j}}, [j] * 3, (str(j) * 30, j)) for j in range(600)]

    class Sleeper:
        def __del__(self):
            if armed:
                time.sleep(1e-4)

    def read_armed(key, finaliser, threshold):
        global armed
        gc.disable()
        keep_free_lists_empty()
        gc.collect(0)
        cycle = finaliser()
        cycle.cycle = cycle
        del cycle
        armed = True
        gc.set_threshold(threshold)
        gc.enable()
        value, error = outcome(GETTERS[key])
        armed = False
        gc.set_threshold(700)
        result = error or plain(value)
        kept.append((value, result))
        return result

    failures = []
    ran = {{}}
    for key in GETTERS:
        # The last one named before a crash is the member that crashed.
        print("reading", key, file=sys.stderr, flush=True)
        kept.clear()
        inside = 0
        for threshold in range(1, 41):
            value = read_armed(key, Changer, threshold)
            if value not in (first[key], second[key]):
                failures.append((key, threshold, value))
        ran[key] = inside
    assert not failures, failures[:5]
    # The collector did run finalisers inside the reads of results that are
    # containers: the harness reaches into the getters.
    containers = [key for key in GETTERS if isinstance(first[key], tuple) and first[key][:1] in
                  (("list",), ("dict",)) and first[key][1]]
    assert all(ran[key] for key in containers), [key for key in containers if not ran[key]]

    # No changer left over to run beside the other thread.
    armed = False
    gc.collect()
    if state:
        change(0)
    stop = time.monotonic() + SECONDS
    problems = []

    def flip():
        k = 0
        try:
            while time.monotonic() < stop:
                k ^= 1
                change(k)
        except BaseException as error:
            problems.append(f"changing: {{type(error).__name__}}: {{error}}")

    sys.setswitchinterval(1e-5)
    other = threading.Thread(target=flip)
    other.start()
    reads = 0
    while time.monotonic() < stop and not problems:
        for key in GETTERS:
            value = read_armed(key, Sleeper, random.randint(1, 40))
            reads += 1
            if value not in between[key]:
                problems.append(f"{{key}}: {{value!r}}")
    other.join()
    assert not problems, problems[:5]
    print("read", len(GETTERS), "members,", sum(ran.values()), "finalisers inside,", reads, "threaded reads")
    """
)


# A closed outline of `n` vertices, radius `r`, around (x, y), as child code.
def ring(n, r=10, x=0, y=0):
    return (f"[({x} + {r} * numpy.cos(a), {y} + {r} * numpy.sin(a)) "
            f"for a in numpy.linspace(0, 2 * numpy.pi, {n}, endpoint=False)]")


# Per type: `setup` (statements making `obj` and what the steps use),
# `steps` (statements moving it to state `k`, one change each: a setter, one
# add or remove, a method changing it in place, a new __init__), `calls`
# (queries read like members) and `seconds` (of the threaded part, when not
# ZELK_MEMBER_SECONDS).
TYPES = {
    "Rectangle": dict(
        setup="obj = zx.Rectangle((0, 0), (2, 1))",
        steps=["obj.center = [(1, 0.5), (3, -2)][k]", "obj.size = [(2, 1), (5, 4)][k]",
               "obj.rotation = [0, 30][k]"],
        calls=["obj.bounds()", "obj.to_polygon().vertices"]),
    "Circle": dict(
        setup="obj = zx.Circle(2)",
        steps=["obj.radius = [2, 5][k]", "obj.inner_radius = [0, 1][k]", "obj.sector = [(0, 0), (10, 200)][k]",
               "obj.center = [(0, 0), (1, 2)][k]"],
        calls=["obj.bounds()", "obj.to_polygon().vertices"]),
    "Polygon": dict(
        setup=f"""
OUTLINES = [{ring(40)}, {ring(12, 8)}]
HOLES = [[{ring(4, 0.4, -4)}, {ring(4, 0.4, -2.5)}, {ring(4, 0.4, -1)}, {ring(4, 0.4, 0.5)}, {ring(4, 0.4, 2)}],
         [{ring(4, 0.4, 3.5)}]]
obj = zx.Polygon(OUTLINES[0], HOLES[0])
""",
        steps=["obj.vertices = OUTLINES[k]", "obj.holes = HOLES[k]"],
        calls=["obj.bounds()", "obj.to_polygon().holes"]),
    "Label": dict(
        setup="obj = zx.Label('t', (0, 0))",
        steps=["obj.text = ['t', 'other text'][k]", "obj.origin = [(0, 0), (3, 4)][k]", "obj.anchor = ['NW', 'S'][k]",
               "obj.rotation = [0, 45][k]", "obj.scaling = [1, 2][k]", "obj.x_reflection = [False, True][k]"]),
    "Path": dict(
        setup="""
ARGS = [((0, 0), 1), ((1, 1), 2, 0.5)]
SECTIONS = [[(10, 0)], [[(5, 5), (10, 0), (20, 3)]]]
obj = zx.Path(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])", "obj.segment(*SECTIONS[k])", "obj.caps = [(0, 0), (0.5, 'round')][k]",
               "obj.scale_profile = [True, False][k]"],
        calls=["obj.spine()", "obj.left_vertices()", "obj.length()", "obj._integration_points()",
               "obj.to_polygon()"]),
    "Terminal": dict(
        setup=f"""
SHAPES = [zx.Rectangle((0, 0), (1, 1)), zx.Polygon({ring(20)})]
obj = zx.Terminal((1, 0), SHAPES[0])
""",
        steps=["obj.routing_layer = [(1, 0), (2, 3)][k]", "obj.structure = SHAPES[k]"]),
    "LayerSpec": dict(
        setup="obj = zx.LayerSpec((1, 2), 'Core')",
        steps=["obj.layer = [(1, 2), (3, 4)][k]", "obj.description = ['Core', 'Other'][k]",
               "obj.color = ['#ff000080', (0, 255, 0)][k]", "obj.pattern = ['solid', '//'][k]",
               "obj.min_width = [None, 0.5][k]", "obj.min_spacing = [None, 0.3][k]",
               "obj.conductive = [False, True][k]"]),
    "MaskSpec": dict(
        setup="""
OPERANDS = [[zx.MaskSpec((1, 0))], [zx.MaskSpec((i, 0)) for i in range(8)]]
obj = zx.MaskSpec(OPERANDS[0], [zx.MaskSpec((2, 0))], '-')
""",
        steps=["obj.operand1 = OPERANDS[k]", "obj.operand2 = OPERANDS[1 - k]", "obj.operation = ['-', '*'][k]",
               "obj.dilation = [0, 0.5][k]", "obj.translation = [(0, 0), (1, 2)][k]"],
        calls=["obj.get_layers()", "obj.format()"]),
    "PathLengthMatching": dict(
        setup="""
NETS = [[0, 2], list(range(30))]
obj = zx.PathLengthMatching(NETS[0])
""",
        steps=["obj.nets = NETS[k]", "obj.target = [None, 5.0][k]",
               "obj.offsets = [None, [0.1 * i for i in range(30)]][k]",
               "obj.objective = ['length', 'phase'][k]", "obj.tolerance = [0.001, 0.5][k]",
               "obj.bends = ['free', 'equal'][k]"]),
    "PortSpec": dict(
        setup="""
PROFILES = [[(0.5 + 0.1 * i, 0.2 * i, (i, 0)) for i in range(20)], {'a': (1.0, 0.0, (1, 0)), 'b': (2.0, 1.0, (2, 0))}]
obj = zx.PortSpec("strip", 1.5, (0, 0.25), path_profiles=PROFILES[0])
""",
        steps=["obj.path_profiles = PROFILES[k]", "obj.width = [1.5, 3][k]", "obj.limits = [(0, 0.25), (-1, 2)][k]",
               "obj.num_modes = [1, 3][k]", "obj.description = ['strip', 'rib'][k]",
               "obj.polarization = [None, 'TE'][k]"],
        calls=["obj.path_profiles_list()", "obj.get_paths((0, 0))", "obj.path_profile_for((1, 0))",
               "obj.symmetric()", "obj.inverted()"]),
    "Port": dict(
        setup="""
SPECS = [zx.PortSpec('strip', 1.5, (0, 0.25)), zx.PortSpec('rib', 2, (0, 0.5), num_modes=2)]
obj = zx.Port((1, 2), 30, SPECS[0])
""",
        steps=["obj.center = [(1, 2), (5, 6)][k]", "obj.input_direction = [30, 90][k]", "obj.spec = SPECS[k]",
               "obj.bend_radius = [0, 5][k]", "obj.extended = [True, False][k]", "obj.inverted = [False, True][k]"],
        calls=["obj.terminals()"]),
    "ExtrusionSpec": dict(
        setup="""
MASKS = [zx.MaskSpec((1, 0)), zx.MaskSpec([zx.MaskSpec((i, 0)) for i in range(6)], [zx.MaskSpec((9, 0))], '-')]
MEDIA = [Medium(permittivity=4.0), {'optical': Medium(permittivity=3.0), 'electrical': Medium(permittivity=5.0)}]
obj = zx.ExtrusionSpec(MASKS[0], MEDIA[0], (-0.1, 0.22))
""",
        steps=["obj.mask_spec = MASKS[k]", "obj.medium = MEDIA[k]", "obj.limits = [(-0.1, 0.22), (0, 1)][k]",
               "obj.sidewall_angle = [0, 10][k]", "obj.reference = ['top', 'bottom'][k]"]),
    "Technology": dict(
        setup="""
obj = zx.basic_technology()
PAIRS = [[((k, 0), (k + 1, 0)) for k in range(30)], [((k, 5), (k + 1, 5)) for k in range(7)]]
EXTRA = zx.ExtrusionSpec(zx.MaskSpec((9, 0)), Medium(permittivity=5.0), (0, 1))
""",
        steps=["obj.connected_layers = PAIRS[k]",
               "obj.insert_extrusion_spec(0, EXTRA) if k else obj.pop_extrusion_spec(0)",
               "obj.add_layer('EXTRA', zx.LayerSpec((9, 0), 'x')) if k else obj.remove_layer('EXTRA')",
               "obj.add_port('EXTRA', zx.PortSpec('x', 1, (0, 1))) if k else obj.remove_port('EXTRA')",
               "obj.add_connection((20, 0), (21, 0)) if k else obj.remove_connection((20, 0), (21, 0))",
               "obj.background_medium = [Medium(permittivity=1.0), Medium(permittivity=2.0)][k]",
               "obj.random_variables = [[], [zx.RandomVariable('v', value=1.0, stdev=0.1)]][k]",
               "obj.parametric_kwargs = [{}, {'a': 1, 'b': [2, 3]}][k]", "obj.name = ['T', 'Other'][k]"],
        calls=["obj.extrusion_layers()"]),
    "GaussianPort": dict(
        setup="obj = zx.GaussianPort((1, 2, 3), (0, 0.6, 0.8), 2.5)",
        steps=["obj.center = [(1, 2, 3), (4, 5, 6)][k]", "obj.input_vector = [(0, 0.6, 0.8), (1, 0, 0)][k]",
               "obj.waist_radius = [2.5, 4][k]", "obj.waist_position = [0, 1][k]",
               "obj.polarization_angle = [0, 30][k]"],
        calls=["obj.reflected()"]),
    "FiberPort": dict(
        setup="""
SECTIONS = [[(zx.Rectangle((0, 0), (2, 1)), Medium(permittivity=2.0))],
            [(zx.Rectangle((-i, -i), (i + 1, i + 1)), Medium(permittivity=1.0 + i)) for i in range(10)]]
obj = zx.FiberPort((1, 2, 3), (0, 0.6, 0.8), (10, 8), (-1, 2), SECTIONS[0])
""",
        steps=["obj.cross_section = SECTIONS[k]", "obj.center = [(1, 2, 3), (4, 5, 6)][k]",
               "obj.size = [(10, 8), (20, 30)][k]", "obj.extrusion_limits = [(-1, 2), (0, 5)][k]",
               "obj.num_modes = [1, 2][k]", "obj.polarization = [None, 'TE'][k]"],
        calls=["obj.reflected()", "obj.to_orthovex_structures()"]),
    "Polyhedron": dict(
        setup="""
ARGS = [(Medium(permittivity=2.0), [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
         [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]),
        (Medium(permittivity=3.0), [(0, 0, 0), (2, 0, 0), (0, 2, 0), (0, 0, 2), (2, 2, 2)],
         [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 4), (1, 4, 3), (2, 3, 4)])]
obj = zx.Polyhedron(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])", "obj.medium = [Medium(permittivity=5.0), Medium(permittivity=6.0)][k]"]),
    "Extruded": dict(
        setup=f"""
FACES = [zx.Rectangle((0, 0), (2, 1)), zx.Polygon({ring(30)})]
obj = zx.Extruded(Medium(permittivity=2.0), FACES[0], (0, 0.5))
""",
        steps=["obj.face = FACES[k]", "obj.limits = [(0, 0.5), (-1, 3)][k]", "obj.dilations = [(0, 0), (0.1, -0.1)][k]",
               "obj.axis = ['z', 'x'][k]", "obj.medium = [Medium(permittivity=2.0), Medium(permittivity=7.0)][k]"]),
    "ConstructiveSolid": dict(
        setup="""
SOLIDS = [[zx.Extruded(Medium(), zx.Rectangle((0, 0), (1, 1)), (0, 1))],
          [zx.Extruded(Medium(), zx.Rectangle((i, 0), (i + 1, 1)), (0, 1)) for i in range(8)]]
obj = zx.ConstructiveSolid(SOLIDS[0], SOLIDS[1][:2], '+')
""",
        steps=["obj.operand1 = SOLIDS[k]", "obj.operand2 = SOLIDS[1 - k]", "obj.operation = ['+', '-'][k]",
               "obj.medium = [Medium(permittivity=2.0), Medium(permittivity=3.0)][k]"]),
    "Component": dict(
        setup="""
class Held(zx.Model):
    pass

zx.register_model_class(Held)
SPEC = zx.PortSpec('strip', 1.5, (0, 0.25))
LEAF = zx.Component('leaf')
LEAF.add((1, 0), zx.Rectangle((0, 0), (1, 1)))
LEAF.add_port(zx.Port((0, 0), 0, SPEC), 'P0')
LEAF.add_port(zx.Port((1, 0), 180, SPEC), 'P1')
REFERENCES = [zx.Reference(LEAF, (2 * i, 0)) for i in range(12)]
SHAPES = [zx.Rectangle((i, 0), (i + 1, 1)) for i in range(12)]
LABELS = [zx.Label(f'l{i}', (i, 0)) for i in range(12)]
EXTRA_PORT = zx.Port((5, 5), 90, SPEC)
EXTRA_FIBER = zx.GaussianPort((1, 2, 3), (0, 0.6, 0.8), 2.5)
TERMINAL = zx.Terminal((1, 0), zx.Rectangle((0, 0), (1, 1)))
MODEL = Held()
obj = zx.Component('top')
obj.add(*REFERENCES[:2])
obj.add((2, 0), *SHAPES[:2])
obj.add((3, 0), *LABELS[:2])
obj.add_port(zx.Port((0, 0), 0, SPEC), 'own')
""",
        steps=["obj.add(*REFERENCES[2:]) if k else obj.remove(*REFERENCES[2:])",
               "obj.add((2, 0), *SHAPES[2:]) if k else obj.remove(*SHAPES[2:])",
               "obj.add((3, 0), *LABELS[2:]) if k else obj.remove(*LABELS[2:])",
               "obj.add_port(EXTRA_PORT, 'extra') if k else obj.remove_port('extra')",
               "obj.add_port(EXTRA_FIBER, 'fiber') if k else obj.remove_port('fiber')",
               "obj.add_terminal(TERMINAL, 't') if k else obj.remove_terminal('t')",
               "obj.add_model(MODEL, 'm') if k else obj.remove_model('m')",
               "obj.add_virtual_connection(REFERENCES[0], 'P1', REFERENCES[1], 'P0') if k else "
               "obj.remove_virtual_connection(REFERENCES[0], 'P1')",
               "obj.parametric_kwargs = [{}, {'a': 1, 'b': [2, 3]}][k]",
               "obj.random_variables = [[], [zx.RandomVariable('v', value=1.0, stdev=0.1)]][k]",
               "obj.name = ['top', 'other'][k]"],
        calls=["obj.layers()", "obj.get_structures()", "obj.get_labels()", "obj.dependencies()", "obj.bounds()",
               "obj.get_instance_maps()", "obj.select_ports('optical')", "obj.disconnected_reference_ports()",
               "obj.invalid_virtual_connections()", "obj.get_netlist()"]),
    "Reference": dict(
        setup="""
SPEC = zx.PortSpec('strip', 1.5, (0, 0.25))
COMPONENTS = [zx.Component('a'), zx.Component('b')]
COMPONENTS[0].add((1, 0), zx.Rectangle((0, 0), (1, 1)))
COMPONENTS[0].add_port(zx.Port((0, 0), 0, SPEC), 'P0')
for i in range(6):
    COMPONENTS[1].add((i, 0), zx.Rectangle((i, 0), (i + 1, 2)))
    COMPONENTS[1].add_port(zx.Port((i, 0), 90, SPEC), f'Q{i}')
    COMPONENTS[1].add((i, 0), zx.Label(f'l{i}', (i, 1)))
obj = zx.Reference(COMPONENTS[0], (1, 2))
""",
        steps=["obj.component = COMPONENTS[k]", "obj.origin = [(1, 2), (5, 6)][k]", "obj.rotation = [0, 90][k]",
               "obj.scaling = [1, 2][k]", "obj.x_reflection = [False, True][k]", "obj.columns = [1, 3][k]",
               "obj.rows = [1, 2][k]", "obj.spacing = [(0, 0), (10, 10)][k]",
               "obj.component_updates = [{}, {'a': 1, 'b': [2, 3]}][k]",
               "obj.model_updates = [{}, {'c': (1, 2)}][k]"],
        calls=["obj.get_ports()", "obj.get_structures()", "obj.get_labels()", "obj.get_terminals()",
               "obj.bounds()", "obj.get_repetition()", "obj.transformed_component('copy')"]),
    "SMatrix": dict(
        setup="""
ARGS = [([1e9, 2e9], {('a@0', 'b@0'): [0.1, 0.2]}),
        ([1e9, 2e9, 3e9], {(f'p{i}@0', f'p{j}@0'): [0.1 * i, 0.2 * j, 0.3] for i in range(4) for j in range(4)})]
obj = zx.SMatrix(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])"]),
    "YMatrix": dict(
        setup="""
ARGS = [([1e9], {('a', 'b'): [1.0]}),
        ([1e9, 2e9], {(f't{i}', f't{j}'): [1.0 * i, 2.0] for i in range(4) for j in range(4)})]
obj = zx.YMatrix(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])"]),
    "ZMatrix": dict(
        setup="""
ARGS = [([1e9], {('a', 'b'): [1.0]}),
        ([1e9, 2e9], {(f't{i}', f't{j}'): [1.0 * i, 2.0] for i in range(4) for j in range(4)})]
obj = zx.ZMatrix(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])"]),
    "MNAMatrix": dict(
        setup="""
ARGS = [([1e9], {('n', 'n'): [0.02]}),
        ([1e9, 2e9], {(f'n{i}', f'n{j}'): [0.02, 0.01 * i] for i in range(4) for j in range(4)})]
obj = zx.MNAMatrix(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])"]),
    "PoleResidueMatrix": dict(
        setup="""
ARGS = [([-2.0], {('c', 'd'): [1.0, 0.0]}),
        ([-2.0, -3.0 + 1j, -3.0 - 1j], {(f'p{i}', f'p{j}'): [1.0, 0.5, 0.5, 0.1] for i in range(3) for j in range(3)})]
obj = zx.PoleResidueMatrix(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])"]),
    "TimeDomainModel": dict(
        setup="""
MATRICES = [zx.PoleResidueMatrix([-2.0], {('c@0', 'd@0'): [1.0, 0.0]}),
            zx.PoleResidueMatrix([-2.0, -3.0], {(f'p{i}@0', f'p{j}@0'): [1.0, 0.5, 0.1] for i in range(3)
                                                for j in range(3)})]
obj = zx.TimeDomainModel(MATRICES[0], 1.0)
""",
        steps=["obj.__init__(MATRICES[k], 1.0)", "obj.time_step = [1.0, 0.5][k]"]),
    "TimeSeries": dict(
        setup="""
ARGS = [({'a': [1, 2j], 'b': [0.5]}, 1e-12), ({f'k{i}': [i, 2j, 3] for i in range(8)}, 2e-12, 4)]
obj = zx.TimeSeries(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])", "obj.time_index = [0, 7][k]"]),
    "Interpolator": dict(
        setup="""
ARGS = [([0.0, 1.0, 2.0], [1.0, 2.0, 3.0]), (list(range(20)), [list(range(20)), [2 * i for i in range(20)]])]
obj = zx.Interpolator(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])", "obj.parameter_names = [['t'], ['s']][k]"]),
    "Expression": dict(
        setup="""
ARGS = [('x', [('y', '2*x')]), ('t', [(f'e{i}', f'{i}*t + 1') for i in range(10)])]
obj = zx.Expression(*ARGS[0])
""",
        steps=["obj.__init__(*ARGS[k])"]),
    "RandomVariable": dict(
        setup="""
obj = zx.RandomVariable('w', value=1.5, stdev=0.25)
""",
        steps=["obj.__init__('w', value=1.5, stdev=0.25) if k == 0 else obj.__init__('z', values=[1, 2, 3, 4])"]),
    "_CircuitKernel": dict(
        setup="""
def noop(inputs, outputs, time_index, update_state, shutdown):
    pass

ARGS = [([[(noop, None, 2, [(0, 1, 0)])] * 2, [], [(0, 1, 1, 0)], [(0, 0, 0), (1, 1, 1)], [], 2, 0.0, 0.0, 5], {}),
        ([[(noop, None, 2, [(0, 1, 0)])] * 5, [], [(i, 1, i + 1, 0) for i in range(4)], [(0, 0, 0), (1, 4, 1)],
          [], 2, 0.0, 0.0, 5], {'delays': [(0, 1, 1, 0)]})]
obj = zx._CircuitKernel(*ARGS[0][0], **ARGS[0][1])
""",
        steps=["obj.__init__(*ARGS[k][0], **ARGS[k][1])"]),
    "_CircuitKernel stepped": dict(
        # A loop that does not converge in two updates: a step records it, a
        # reset clears it, each in place. The steps run the instances' Python
        # code, so another thread would read the kernel in the middle of one:
        # only finalisers change it.
        setup="""
def python(f, size, paths):
    def step(inputs, outputs, time_index, update_state, shutdown):
        outputs[:] = f(inputs)
    return (step, None, size, paths)

FIRST = python(lambda v: [v[0] + v[1], 0, v[0] + v[1]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
SECOND = python(lambda v: [0, numpy.exp(0.9 * v[0].real) * 0.1], 2, [(0, 1, 0)])
obj = zx._CircuitKernel([FIRST, SECOND, FIRST, SECOND], [], [(0, 2, 1, 0), (1, 1, 0, 1), (2, 2, 3, 0), (3, 1, 2, 1)],
                        [(0, 0, 0), (1, 2, 0)], [], 2, 0.0, 0.0, 2)
INPUTS, OUTPUTS = numpy.ones(2, complex), numpy.zeros(2, complex)
obj.step(INPUTS, OUTPUTS, 0, True, False)
obj.reset()
""",
        steps=["obj.step(INPUTS, OUTPUTS, 0, True, False) if k else obj.reset()"],
        seconds=0),
    "Model": dict(
        setup="""
class Held(zx.Model):
    pass

zx.register_model_class(Held)
obj = Held(a=1)
""",
        steps=["obj.parametric_kwargs = {f'k{i}': [i] * 3 for i in range(40)} if k else {'a': 1}",
               "obj.random_variables = [[], [zx.RandomVariable('v', value=1.0, stdev=0.1)]][k]"]),
    "LumpedModel": dict(
        setup="""
class Lumped(zx.LumpedModel):
    pass

obj = Lumped(a=1, port_map={'z': ('a', 1.0)})
""",
        steps=["obj.port_map = {f'p{i}': (f't{i}', f'r{i}', 50.0 + i) for i in range(40)} if k else "
               "{'z': ('a', 1.0)}",
               "obj.parametric_kwargs = {f'k{i}': [i] * 3 for i in range(40)} if k else {'a': 1}"]),
    "TimeStepper": dict(
        setup="""
class Stepper(zx.TimeStepper):
    pass

def filter_state(b0, a1):
    state = numpy.zeros(13)
    state[[0, 1, 7, 8]] = [1, 1.0, 1, 1]
    state[10], state[11] = b0, a1
    return state

obj = Stepper(a=1)
obj.bind_native('filter', [0, 1], filter_state(0.5, -0.5))
""",
        # Each binding is of a new state array, so that the one replaced goes.
        steps=["obj.bind_native('filter', [0, 1], filter_state(*[(0.5, -0.5), (0.25, 0.75)][k]))",
               "obj.parametric_kwargs = {f'k{i}': [i] * 3 for i in range(40)} if k else {'a': 1}"],
        calls=["obj._native_step"]),
    "Properties": dict(
        setup="""
SETS = [{'a': 1, 'b': [2.5, 'x']}, {f'p{i}': [i, 2 * i, 'v'] for i in range(12)}]
obj = zx.Properties(SETS[0])
""",
        steps=["obj.__init__(SETS[k])", "obj['c'] = [[1], list(range(10))][k]"],
        calls=["list(obj.items())", "list(obj.keys())", "list(obj.values())", "list(obj)", "obj.get('p3')",
               "obj['c']", "len(obj)"]),
}


def run_type(name):
    row = TYPES[name]
    script = HARNESS.format(seconds=row.get("seconds", SECONDS), steps=row["steps"], calls=row.get("calls", []),
                            setup=textwrap.dedent(row["setup"]))
    return run_python(script, timeout=300 + 2 * SECONDS)


@pytest.mark.parametrize("name", list(TYPES))
def test_members_read_while_python_code_changes_the_object(name):
    result = run_type(name)
    assert result.returncode == 0 and result.stdout.startswith("read "), \
        f"exit {result.returncode}: {result.stderr[-3000:]}"
    # A step that failed inside a finaliser is only reported there.
    assert "Exception ignored" not in result.stderr, result.stderr[-3000:]
