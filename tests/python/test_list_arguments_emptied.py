"""Lists given as arguments, emptied by a finaliser while the call copies
them. A call reads a list argument through a copy of its items, since
converting the items runs Python code that may change the list; the copy
itself must own every item before it allocates anything, because that
allocation can start the collector, and a finaliser that empties the list
frees the item array being read.

Each row is a call that takes a list: `setup` makes what the call needs,
`items` makes the list (afresh for every call), `call` is the expression
whose value is compared. In a child process per row, with the free lists of
small tuples, lists and dicts emptied so that every allocation counts, the
collector's threshold is set so that a collection starts at each of the
call's first allocations, with a garbage cycle whose finaliser empties the
list and then fills the memory it let go. The call must give what it gives
for the list as it was or for the empty list (whichever the finaliser left it
when the copy was made): never a crash, nor an error neither list gives."""

import os
import textwrap

import pytest

from helpers import run_python

HARNESS = textwrap.dedent(
    """
    import gc, sys, warnings
    import numpy
    import zelphane.extension as zx

    warnings.simplefilter("ignore")
    zx.config.default_technology = zx.basic_technology()
    """
) + "{setup}\n" + textwrap.dedent(
    """
    def make_items():
        return {items}

    def call(items):
        return {call}

    def plain(value):
        if isinstance(value, numpy.ndarray):
            return ("array", value.dtype.str, value.shape, repr(value.tolist()))
        if isinstance(value, (list, tuple)):
            return (type(value).__name__, tuple(plain(item) for item in value))
        if isinstance(value, dict):
            return ("dict", tuple(sorted((repr(plain(k)), repr(plain(v))) for k, v in value.items())))
        if isinstance(value, float):
            return ("float", repr(value))
        if value is None or isinstance(value, (bool, int, str)):
            return value
        return (type(value).__name__, repr(value))

    def outcome(items):
        try:
            return plain(call(items))
        except Exception as error:
            return ("raises", type(error).__name__, str(error))

    full = outcome(make_items())
    empty = outcome([])
    assert full != empty, "the call does not read the list"
    assert full[0] != "raises", full

    SIZES = range(1, 21)

    def empty_free_lists(count):
        return ([tuple(range(size)) for size in SIZES for _ in range(count)],
                [[] for _ in range(count)], [{{}} for _ in range(count)])

    target = None
    armed = False
    cleared = 0

    class Emptier:
        def __del__(self):
            global cleared
            if armed and target:
                target.clear()
                cleared += 1
                # New objects in the memory the emptied list let go.
                scribble = [({{f"x{{j}}": j}}, [j] * 3, (str(j) * 30, j)) for j in range(600)]

    failures = []
    for threshold in range(1, {thresholds} + 1):
        for run in range(3):
            target = make_items()
            gc.disable()
            kept = empty_free_lists(2000)
            gc.collect()
            cycle = Emptier()
            cycle.cycle = cycle
            del cycle
            armed = True
            gc.set_threshold(threshold)
            gc.enable()
            got = outcome(target)
            armed = False
            gc.set_threshold(700)
            del kept
            if got not in (full, empty):
                failures.append((threshold, got))
    assert not failures, failures[:3]
    # The finaliser emptied the list inside the calls.
    assert cleared, "no finaliser ran inside the call"
    print("ok", cleared)
    """
)

# A closed outline of 29 points, as child code.
OUTLINE = "[(10 * numpy.cos(a), 10 * numpy.sin(a)) for a in numpy.linspace(0, 6.2, 29)]"

HERE = os.path.dirname(os.path.abspath(__file__))

# The collector starts where the count of new objects first passes the
# threshold, so a copy can be caught only where that count reaches a new
# high. The child code below keeps to that: the sequences a call reads beside
# the row's list are tuples, which are read in place (copying a list makes
# an object that is freed again before the next copy); where a call frees
# small tuples before its copy, the row's list has more than 20 items, so
# that the copy never comes from the free list of small tuples, which
# allocates nothing; and what a call changes is made afresh after the call,
# by the function its result goes through, not inside the call before it.

# Child code: a tetrahedron's medium and faces.
TETRAHEDRON = textwrap.dedent(
    """
    import orthovex
    MEDIUM = orthovex.Medium(permittivity=2.25)
    FACES = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]
    """
)

# Child code: three short wires on layer (1, 0) and a block across them.
WIRES = textwrap.dedent(
    """
    def wire(y):
        c = zx.Component(f"w{y}")
        c.add((1, 0), zx.Rectangle((0, y), (20, y + 0.5)))
        return c
    ROUTES = [wire(0), wire(0.2), wire(5)]
    BLOCK = zx.Rectangle((5, -1), (6, 10))
    """
)

# Child code: metal on two layers for the electrical mesh and router.
METAL = textwrap.dedent(
    """
    M1, M2 = (1, 0), (2, 0)
    BLOCK = zx.Component("block")
    BLOCK.add(M1, zx.Rectangle((0.1, 0.1), (0.2, 0.2)))
    BLOCK.add(M2, zx.Rectangle((0, 0), (1, 1)))
    RULES = [(M1, 0.1, 0.05)]
    ROUTER_RULES = ((M1, 1, 1), (M2, 1, 1))
    VIAS = (((0, 1), (0, 1), 0.4, 0.4),)
    NETS = (((0, 0), 0, (30, 10), 0, (), None, None, 0), ((0, 5), 0, (30, 20), 0, (), None, None, 0))
    BOUNDS = ((-10, -10), (40, 30))
    """
)

# Child code: a 2-port route component, made afresh after every call (the
# call places sections in it), and section factories.
ROUTE = textwrap.dedent(
    """
    SPEC = zx.PortSpec("Strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])

    def section(name, path, end, end_direction):
        c = zx.Component(name)
        c.add((1, 0), path)
        c.add_port(zx.Port((0, 0), 0, SPEC), "P0")
        c.add_port(zx.Port(end, end_direction, SPEC), "P1")
        return c

    def straight(length, **kwargs):
        return section(f"straight {length}", zx.Path((0, 0), 0.5).segment((length, 0)), (length, 0), 180)

    def bend(angle, **kwargs):
        t = numpy.radians(angle)
        end = (5 * numpy.sin(abs(t)), numpy.copysign(5 * (1 - numpy.cos(t)), angle))
        return section(f"bend {angle}", zx.Path((0, 0), 0.5).turn(angle, 5), end, angle + 180)

    def s_bend(length, offset, **kwargs):
        return section(f"s bend {length} {offset}", zx.Path((0, 0), 0.5).s_bend((length, offset)),
                       (length, offset), 180)

    STRAIGHT, BEND, S_BEND = {}, {}, {}

    def fresh_route():
        global ROUTE
        ROUTE = zx.Component("route")
        ROUTE.add_port(zx.Port((0, 0), 0, SPEC), "P0")
        ROUTE.add_port(zx.Port((100, 0), 180, SPEC), "P1")

    def placed(route):
        names = [r.component.name for r in route.references]
        fresh_route()
        return names

    fresh_route()
    """
)

# Child code: two devices joined by two nets for the automatic router, made
# afresh after every call (the router adds its routes to the top cell), and
# an obstacle component. HEAD + (argument i) + TAIL[i] are the 33 arguments
# with argument i left out; `report` drops the timings.
ROUTE_AUTO = textwrap.dedent(
    """
    SPEC = zx.PortSpec("Strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])

    def two_port(name, path, end, end_direction):
        c = zx.Component(name)
        c.add((1, 0), path)
        c.add_port(zx.Port((0, 0), 0, SPEC), "P0")
        c.add_port(zx.Port(end, end_direction, SPEC), "P1")
        return c

    def straight(endpoint, port_spec, **kwargs):
        length = numpy.hypot(*endpoint)
        return two_port("straight", zx.Path((0, 0), 0.5).segment((length, 0)), (length, 0), 180)

    def s_bend(length, offset, port_spec, **kwargs):
        return two_port("s_bend", zx.Path((0, 0), 0.5).s_bend((length, offset)), (length, offset), 180)

    BEND = two_port("bend", zx.Path((0, 0), 0.5).turn(90, 5), (5, 5), 270)
    OBSTACLE = zx.Component("obstacle")
    OBSTACLE.add((1, 0), zx.Rectangle((40, -5), (60, 1)))

    def device(name, ports):
        c = zx.Component(name)
        c.add((1, 0), zx.Rectangle(center=(0, 0), size=(40, 40)))
        for port_name, center, direction in ports:
            c.add_port(zx.Port(center, direction, SPEC), port_name)
        return c

    def length_of(component):
        return zx._route_length(component, None, None)

    def fresh_top():
        global TOP, NETS, HEAD, TAIL
        a = device("a", [(f"o{i}", (20, 5 * i), 180) for i in range(2)])
        b = device("b", [(f"i{i}", (-20, 5 * i), 0) for i in range(2)])
        TOP = zx.Component("top")
        ra, rb = zx.Reference(a), zx.Reference(b, (140, 0))
        TOP.add(ra, rb)
        NETS = tuple(((ra, f"o{i}", 0), (rb, f"i{i}", 0)) for i in range(2))
        ARGS = [TOP, NETS, BEND, None, None, straight, {}, s_bend, {}, SPEC, (OBSTACLE,), -1, True, 5, 1.0,
                100000, 1.0, 10.0, 5.0, 20.0, 0.0, 0, 0.0, ((1, 0),), 1.0, None, -1.0, 3, 0.5, True, True,
                False, None]
        HEAD = {i: tuple(ARGS[:i]) for i in (1, 10, 23, 32)}
        TAIL = {i: tuple(ARGS[i + 1:]) for i in (1, 10, 23, 32)}

    def report(result):
        fresh_top()
        routes = [{k: v for k, v in r.items() if not k.endswith("_us")} for r in result["routes"]]
        return ({k: v for k, v in result.items() if not k.endswith("_us") and k != "routes"}, routes)

    fresh_top()
    """
)

# Child code: a scene of a top cell placing a cell twice that places a leaf
# twice, the leaf with shapes on layers (1, 0) and (2, 0); and the same
# cells in a GDSII file.
SCENE = textwrap.dedent(
    """
    import os, tempfile
    LEAF = zx.Component("leaf")
    LEAF.add((1, 0), zx.Rectangle((0, 0), (1, 1)))
    LEAF.add((2, 0), zx.Rectangle((0, 0), (2, 1)))
    MID = zx.Component("mid")
    MID.add(zx.Reference(LEAF), zx.Reference(LEAF, (5, 0)))
    TOP = zx.Component("top")
    TOP.add(zx.Reference(MID), zx.Reference(MID, (0, 10)))
    SCENE = zx._ViewportScene.from_component(TOP)
    LAYOUT = os.path.join(tempfile.mkdtemp(), "cells.gds")
    zx.write_layout(LAYOUT, TOP)

    def layers_of(cells):
        return {name: sorted(cell.structures) for name, cell in cells.items()}
    """
)

# Child code: MNA stamps of two one-terminal cells.
MNA = textwrap.dedent(
    """
    def stamp(name, value):
        return zx.MNAMatrix([1e9], {(name, name): numpy.array([value], complex)})
    STAMPS = [stamp("a", 1), stamp("b", 2)]
    JOIN = [[(0, "a"), (1, "b"), (None, "out")]]
    """
)

# Child code: S matrices of three 2-port instances in a chain.
CHAIN = textwrap.dedent(
    """
    S = {((i, f"P{p}"), (i, f"P{q}")): numpy.full(2, 0.1 + 0.2 * (p != q))
         for i in range(3) for p in range(2) for q in range(2)}
    LINKS = [((i, "P1", 1), (i + 1, "P0", 1)) for i in range(2)]

    def with_entry(values):
        s = dict(S)
        s[((0, "P0"), (0, "P1"))] = values
        return s
    """
)

# Child code: random variables, and models that keep a list of them:
# `held_by_a_model` gives the list a new model keeps (the model stays alive
# with it). The models have no parametric kwargs, whose snapshot would be
# freed just before the list is read.
VARIABLES = textwrap.dedent(
    """
    import json
    VARIABLES = "[zx.RandomVariable('x', value=1, stdev=0.1), zx.RandomVariable('y', values=[1, 2])]"
    MODEL = zx.Model()
    OWNERS = {}

    def held_by_a_model(variables):
        model = zx.Model()
        model.parametric_kwargs = None
        model.random_variables = variables
        stored = model.random_variables
        OWNERS[id(stored)] = model
        return stored

    def stored_variables(variables):
        model = OWNERS.get(id(variables))
        if model is None:
            model = zx.Model()
            model.parametric_kwargs = None
            model.random_variables = variables
        document = json.loads(zx._export(model)[1])
        return document["data"][model._id]["parametric_data"]["random_variables"]
    """
)

# Child code: the calibre stand-in, and arguments that record their
# conversion to text. The call stops at an error raised after the arguments
# are read.
CALIBRE = textwrap.dedent(
    f"""
    import zelphane._config
    zelphane._config.set_setting("calibre_executable", {os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                                     "standins", "tools", "calibre")!r})
    READ = []

    class Argument:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            READ.append(self.text)
            return self.text

    def arguments_read(arguments):
        READ.clear()
        try:
            zx.drc_check("layout.gds", "rules.drc", engine="calibre", args=arguments, variable_names={{"a": "b"}},
                         show_progress=False)
        except ValueError as error:
            return list(READ), str(error)
    """
)

# Child code: circuit kernel instances and a stepper around a bound filter.
KERNEL = textwrap.dedent(
    """
    def noop(inputs, outputs, time_index, update_state, shutdown):
        pass

    PLAIN = (noop, None, 2, None)
    THROUGH = (noop, None, 2, ((0, 1, 0),))
    EXTERNALS = ((0, 0, 0), (1, 0, 1))

    class Stepper(zx.TimeStepper):
        pass

    STEPPER = Stepper()
    FILTER = numpy.zeros(13)
    FILTER[[0, 1, 7, 8]] = [1, 1.0, 1, 1]
    FILTER[10], FILTER[11] = 0.5, 0.1
    """
)

# Child code: the Verilog-A builder of a finished export.
BUILDER = textwrap.dedent(
    """
    import os, tempfile
    from zelphane._verilog_a import _Signal

    class Exporting(zx.TimeStepper):
        def __init__(self, **kwargs):
            super().__init__(keys=("P1@0",), **kwargs)
            self.keys = ("P1@0",)

        def _emit_verilog_a(self, builder, inputs, prefix, carrier):
            self.builder = builder
            return list(inputs)

    exporting = Exporting()
    exporting.setup(zx.Component("dut"), 1e-12, show_progress=False)
    exporting.write_verilog_a(os.path.join(tempfile.mkdtemp(), "model.va"))
    BUILDER = exporting.builder

    def parts(signal):
        return signal.real, signal.imag
    """
)

# Child code: for the geometry matcher, a route built of straight and bend
# pieces, a U too short for a meander, made afresh after every call (a match
# edits it); plain two-port routes and callables that leave them as they are.
MATCH = textwrap.dedent(
    f"""
    sys.path.insert(0, {HERE!r})
    from match_routes import Kit

    def fresh_u():
        global KIT, U, TARGET, MEASURE, CONNECTOR, REBUILD, NOTIFY
        KIT = Kit()
        U = (KIT.make_parametric(0, KIT.route([(0, 0), (0, 18), (20, 18), (20, 0)])),)
        TARGET = (KIT.measure(U[0]) + 10,)
        MEASURE, CONNECTOR, REBUILD, NOTIFY = KIT.measure, KIT.connector, KIT.rebuild, KIT.notify

    def match_u(obstacles):
        result = zx._match_geometry(U, TARGET, (5,), (1,), None, obstacles, MEASURE, CONNECTOR, REBUILD, NOTIFY,
                                    0.001, 1.0, 5.0, 0, 1.0, 0.0)
        fresh_u()
        return result

    fresh_u()

    def plain_route(i):
        c = zx.Component(f"r{{i}}")
        c.add_port(zx.Port((0, 10 * i), 0, "Strip"), "P0")
        c.add_port(zx.Port((100, 10 * i), 180, "Strip"), "P1")
        return c

    def length(c):
        return 100.0

    def no_connector(start, end, radius):
        return None

    def rebuilt(component, waypoints):
        return True

    def notified(index):
        return True

    def match_plain(routes):
        return zx._match_geometry(routes, (100.0,) * 3, (5,) * 3, (0,) * 3, None, (), length, no_connector, rebuilt,
                                  notified, 0.001, 1.0, 5.0, 0, 1.0, 0.0)
    """
)

CALLS = {
    "Polygon(points)": dict(items=OUTLINE, call="zx.Polygon(items).vertices"),
    "Polygon.vertices = points": dict(
        setup="polygon = zx.Polygon([(0, 0), (1, 0), (0, 1)])", items=OUTLINE,
        call="(setattr(polygon, 'vertices', items), polygon.vertices)[1]"),
    "Polygon(outline, holes)": dict(
        items="[[(-1, -1), (1, -1), (1, 1)], [(2, 2), (3, 2), (3, 3)], [(-5, 2), (-4, 2), (-4, 3)]]",
        call="zx.Polygon([(-10, -10), (10, -10), (10, 10), (-10, 10)], items).holes"),
    "Path.segment(points)": dict(items=OUTLINE, call="zx.Path((0, 0), 1).segment(items).spine()"),
    "Polyhedron(vertices)": dict(
        setup=TETRAHEDRON, items="[(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]",
        call="zx.Polyhedron(MEDIUM, items, FACES).vertices"),
    "Polyhedron vertex given as a list": dict(
        setup=TETRAHEDRON, items="[1.0, 0.0, 0.0]",
        call="zx.Polyhedron(MEDIUM, [(0, 0, 0), items, (0, 1, 0), (0, 0, 1)], FACES).vertices"),
    "Component.add(layer given as a list)": dict(
        items="[int('300'), int('1001')]",
        call="list(zx.Component('c').add(items, zx.Rectangle((0, 0), (1, 1))).structures)"),
    "Component.add_port(ports)": dict(
        items="[zx.Port((0, 0), 0, 'Strip'), zx.Port((5, 0), 180, 'Strip'), zx.Port((5, 5), 90, 'Strip')]",
        call="zx.Component('c').add_port(items)"),
    "Component.add_virtual_net(terminals)": dict(
        items="['A', 'B', 'C']", call="zx.Component('c').add_virtual_net(items).virtual_nets"),
    "Component.add_model(models)": dict(
        items="[zx.Model(), zx.Model()]", call="zx.Component('c').add_model(items)"),
    "Properties[name] = values": dict(
        setup="properties = zx.Properties()", items="[1, 2.5, 'text', b'bytes']",
        call="(properties.__setitem__('name', items), properties['name'])[1]"),
    "Properties[name] = [values given as a list]": dict(
        setup="properties = zx.Properties()", items="[1, 2.5, 'text', b'bytes']",
        call="(properties.__setitem__('name', [items, 7]), properties['name'])[1]"),
    "RandomVariable(values)": dict(items="[1, 2, 3]", call="repr(zx.RandomVariable('x', values=items))"),
    "RandomVariable(value_range)": dict(items="[0.5, 1]", call="repr(zx.RandomVariable('x', value_range=items))"),
    "Model.random_variables = variables": dict(
        setup=VARIABLES, items="eval(VARIABLES)",
        call="(setattr(MODEL, 'random_variables', items), MODEL.random_variables)[1]"),
    "_export(model with random variables)": dict(
        setup=VARIABLES, items="held_by_a_model(eval(VARIABLES))", call="stored_variables(items)"),
    "LayerSpec(color given as a list)": dict(items="[10, 20, 30]", call="zx.LayerSpec((1, 0), 'd', items).color"),
    "Technology.connected_layers = (pair given as a list,)": dict(
        setup="technology = zx.Technology('', '', {}, (), {}, {})", items="[(1, 0), (2, 0)]",
        call="(setattr(technology, 'connected_layers', (items,)), technology.connected_layers)[1]"),
    "MaskSpec(operands)": dict(items="[(1, 0), (2, 0), (5, 1)]", call="repr(zx.MaskSpec(items, (3, 0), '-'))"),
    "PortSpec(path profile given as a list)": dict(
        items="[0.5, 0, (1, 0)]", call="repr(zx.PortSpec('S', 2, (-1, 1), path_profiles=[items]))"),
    "load_layout(layers)": dict(
        setup=SCENE, items="[1, 0]", call="layers_of(zx.load_layout(LAYOUT, layers=[items]))"),
    "_ViewportScene.tree(path)": dict(setup=SCENE, items="[0, 2]", call="SCENE.tree(path=items)"),
    "_ViewportScene.pick(hidden layer given as a list)": dict(
        setup=SCENE, items="[1, 0]", call="SCENE.pick(0.5, 0.5, hidden_layers=[items])"),
    "_assemble_mna(matrices)": dict(setup=MNA, items="list(STAMPS)", call="zx._assemble_mna(items, JOIN)[1]"),
    "_assemble_mna(connections)": dict(setup=MNA, items="list(JOIN)", call="zx._assemble_mna(STAMPS, items)[1]"),
    "_assemble_mna(connection members)": dict(
        setup=MNA, items="[(0, 'a'), (1, 'b'), (None, 'out')]", call="zx._assemble_mna(STAMPS, [items])[1]"),
    "_connect_s_matrices(connections)": dict(
        setup="s = {((i, f'P{p}'), (i, f'P{q}')): numpy.full(2, 0.1 + 0.2 * (p != q)) "
              "for i in range(30) for p in range(2) for q in range(2)}",
        items="[((i, 'P1', 1), (i + 1, 'P0', 1)) for i in range(29)]",
        call="zx._connect_s_matrices(s, items, 30)"),
    "_connect_s_matrices(s_dict values given as lists)": dict(
        setup=CHAIN, items="[0.5, 0.25j]", call="zx._connect_s_matrices(with_entry(items), LINKS, 3)"),
    "_route_collisions(routes)": dict(
        setup=WIRES, items="list(ROUTES)", call="zx._route_collisions(items, [BLOCK], [(1, 0)], 0)"),
    "_route_collisions(obstacles)": dict(
        setup=WIRES, items="[BLOCK, zx.Rectangle((12, -1), (13, 10))]",
        call="zx._route_collisions(ROUTES, items, [(1, 0)], 0)"),
    "_route_collisions(collision_layers)": dict(
        setup=WIRES, items="[(2, 0), (7, 0)]", call="zx._route_collisions(ROUTES, [BLOCK], items, 0)"),
    "_electrical_route(rules)": dict(
        setup=METAL, items="list(ROUTER_RULES)",
        call="zx._electrical_route(items, ((), ()), VIAS, NETS, BOUNDS, 4, 10, 0, 0, 0, 0)"),
    "_electrical_mesh(rule given as a list)": dict(
        setup=METAL, items="[M1, 0.1, 0.05]", call="zx._electrical_mesh(BLOCK, [items], [(0.8, 0.8)], 3)"),
    "_electrical_mesh(targets)": dict(
        setup=METAL, items="[(0.8, 0.8), (0.3, 0.6)]", call="zx._electrical_mesh(BLOCK, RULES, items, 3)"),
    "_electrical_route(nets)": dict(
        setup=METAL, items="list(NETS)",
        call="zx._electrical_route(ROUTER_RULES, ((), ()), VIAS, items, BOUNDS, 4, 10, 0, 0, 0, 0)"),
    "_route(waypoints)": dict(
        setup=ROUTE, items="[(4 * k, 30 * (k > 12), -1) for k in range(1, 25)]",
        call="placed(zx._route(ROUTE, 5, items, straight, STRAIGHT, bend, BEND, s_bend, S_BEND))"),
    "_route_auto(nets)": dict(
        setup=ROUTE_AUTO, items="list(NETS)", call="report(zx._route_auto(*HEAD[1], items, *TAIL[1]))"),
    "_route_auto(obstacles)": dict(
        setup=ROUTE_AUTO, items="[zx.Rectangle((40, -5), (60, 1)), zx.Rectangle((40, 30), (60, 31))]",
        call="report(zx._route_auto(*HEAD[10], items, *TAIL[10]))"),
    "_route_auto(collision_layers)": dict(
        setup=ROUTE_AUTO, items="[(7, 0), (8, 0)]", call="report(zx._route_auto(*HEAD[23], items, *TAIL[23]))"),
    "_route_auto(matching)": dict(
        setup=ROUTE_AUTO, items="[(k, zx.PathLengthMatching(), 1.0, length_of) for k in range(24)]",
        call="report(zx._route_auto(*HEAD[32], items))"),
    # The group's measure is held by the list alone.
    "_route_auto(matching group given as a list)": dict(
        setup=ROUTE_AUTO, items="[11, zx.PathLengthMatching(), 1.0, lambda c: length_of(c)]",
        call="report(zx._route_auto(*HEAD[32], [items]))"),
    "_match_geometry(routes)": dict(
        setup=MATCH, items="[plain_route(i) for i in range(3)]",
        call="match_plain(items)"),
    "_match_geometry(obstacles)": dict(
        setup=MATCH, items="[zx.Rectangle((0, 24), (20, 30)), zx.Rectangle((100, 100), (101, 101))]",
        call="match_u(items)"),
    "_match_ride_bus(nets)": dict(
        items="[((0, 0), (300, 5)), ((0, 20), (300, 35)), ((0, 40), (300, 60))]",
        call="zx._match_ride_bus(items, 0, 5, numpy.pi / 2 * 5, 5)"),
    "drc_check(args for calibre)": dict(
        setup=CALIBRE, items="[Argument('-hier'), Argument('-turbo'), Argument('4')]",
        call="arguments_read(items)"),
    "_CircuitKernel(instances)": dict(
        setup=KERNEL, items="[PLAIN, PLAIN, THROUGH]",
        call="[i['silent'] for i in zx._CircuitKernel(items, (), (), (), (), 0, 0, 0, 20).plan['instances']]"),
    "_CircuitKernel(stateless)": dict(
        setup=KERNEL, items="[0]",
        call="[i['stateless'] for i in "
             "zx._CircuitKernel((PLAIN,), (), (), (), (), 0, 0, 0, 20, stateless=items).plan['instances']]"),
    "_CircuitKernel(activation inputs)": dict(
        setup=KERNEL, items="[0]",
        call="zx._CircuitKernel((THROUGH,), (), (), EXTERNALS, (), 2, 0, 0, 20, activations=((0, 1, items),))"
             ".activated_by"),
    "TimeStepper.bind_native(keys)": dict(
        setup=KERNEL, items="['a@0', 'b@0']",
        call="(STEPPER.bind_native('filter', items, FILTER), STEPPER.keys)[1]"),
    "_VerilogABuilder.sum_signals(signals)": dict(
        setup=BUILDER, items="[_Signal('p'), _Signal('r', 'q'), _Signal('s')]",
        call="parts(BUILDER.sum_signals(items))"),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_a_list_emptied_while_it_is_copied(name):
    row = CALLS[name]
    script = HARNESS.format(setup=row.get("setup", ""), items=row["items"], call=row["call"],
                            thresholds=row.get("thresholds", 8))
    result = run_python(script, timeout=300, address_space=2 << 30)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.startswith("ok")


def test_a_measure_that_empties_its_matching_group_is_called_again():
    """A matching group given as a list, whose measure is held by that list
    alone and empties it when called: the call keeps the measure for its
    length (before, the second call ran the freed function and crashed)."""
    script = HARNESS.split("{setup}")[0] + ROUTE_AUTO + textwrap.dedent(
        """
        calls = []

        def measure(component):
            calls.append(1)
            group.clear()
            return length_of(component)

        group = [11, zx.PathLengthMatching(), 1.0, measure]
        del measure
        zx._route_auto(*HEAD[32], [group])
        print("calls", len(calls))
        """
    )
    result = run_python(script, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["calls", "2"]
