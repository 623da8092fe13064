"""No C++ exception leaves a binding: with an operator new that fails at the
Nth allocation of a call (tests/faults/AllocationFaults.cpp, preloaded into
a child process), every function of the module and every method, attribute
and slot of every type ends each call in MemoryError or in its result, for N
swept over the call's allocations, never in a crash. Each binding runs on a
representative argument set from the tables below; one without an entry is
called without arguments. The default run samples a handful of N per call
(1, 2, 3, then geometrically up to the call's count); ZELK_FULL_SWEEP=1
sweeps every N up to 200 and then steps of 5 %.

The calls that build or drop JSON trees (the store, verification results)
are swept again with every allocation from the Nth on failing, as when
memory has run out (EXHAUSTED below): code that allocates while it unwinds
fails there too, where failing one allocation alone lets it pass. The
default run takes a few hundred N spread over each call; ZELK_FULL_SWEEP=1
takes every N, which also finds a fault that only one N shows (an
allocation inside a noexcept operation).

Texts built in memory (reprs, SVG pictures, mask expressions, netlists with
their warnings, a Verilog-A module) are swept with every allocation failing
in turn, and a text that comes back is compared with the one built without
failures: a text cut short where its buffer could not grow is a fault.

Run as a script, this file is the child: `python3 test_allocation_faults.py
GROUP SKIP` sweeps the bindings of GROUP after the first SKIP and prints
what each run ended in."""
import ctypes
import math
import os
import re
import subprocess
import sys
import time
import types

import numpy as np
import orthovex
import pytest

import zelphane.extension as zx
from helpers import run_limited

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = "libzelk_allocation_faults.so"


def fault_library():
    """The preloaded allocator of this build: beside the module of a
    development build, or in the build folder of an installed one."""
    module_folder = os.path.dirname(os.path.realpath(zx.__file__))
    for folder in (module_folder, os.path.join(HERE, "..", "..", "build", "py")):
        path = os.path.join(folder, LIBRARY)
        if os.path.exists(path):
            return os.path.abspath(path)
    return None


# ---------------------------------------------------------------------------
# Fixtures of the calls. Receivers and arguments are made afresh, without
# failures, before each run: a failed run may leave them half changed.

SQUARE = [(0, 0), (4, 0), (4, 4), (0, 4)]
TRIANGLE = [(0, 0), (3, 0), (0, 3)]
FREQUENCIES = [1.9e14, 2.0e14]

_cache = {}


def cached(name, make):
    if name not in _cache:
        _cache[name] = make()
    return _cache[name]


def A(*args, **kwargs):
    """An argument set."""
    return args, kwargs


def tech():
    return cached("tech", zx.basic_technology)


def port_spec():
    return tech().ports["Strip"] if "Strip" in tech().ports else next(iter(tech().ports.values()))


def medium():
    return tech().extrusion_specs[0].medium


def square():
    return zx.Polygon(SQUARE)


def rectangle():
    return zx.Rectangle((0, 0), (2, 1))


def path():
    return zx.Path((0, 0), 0.5).segment((10, 0)).arc(0, 90, 5)


def component(name="c"):
    c = zx.Component(name, tech())
    c.add((1, 0), square(), rectangle())
    c.add_port(zx.Port((0, 0.5), 0, port_spec()))
    c.add_port(zx.Port((2, 0.5), 180, port_spec()))
    return c


def hierarchy():
    leaf = component("leaf")
    top = zx.Component("top", tech())
    top.add_reference(zx.Reference(leaf, (10, 0)))
    top.add((2, 0), zx.Rectangle((0, 0), (1, 1)))
    return top


def polyhedron():
    vertices = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    return zx.Polyhedron(medium(), vertices, [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)])


def extruded():
    return zx.Extruded(medium(), square(), (0, 1))


def s_matrix():
    elements = {("a@0", "b@0"): [0.5, 0.5j], ("b@0", "a@0"): [0.5, 0.5j]}
    ports = {"a": zx.Port((0, 0), 0, port_spec()), "b": zx.Port((5, 0), 180, port_spec())}
    return zx.SMatrix(FREQUENCIES, elements, ports)


def files():
    """A small GDSII file and a design file, written once."""
    def make():
        folder = os.path.abspath("fixtures")
        os.makedirs(folder, exist_ok=True)
        gds = os.path.join(folder, "small.gds")
        zx.write_layout(gds, hierarchy())
        qlf = os.path.join(folder, "small.qlf")
        zx.write_qlf(qlf, hierarchy())
        return {"gds": gds, "qlf": qlf, "folder": folder}
    return cached("files", make)


def scene():
    return zx._ViewportScene.open(files()["gds"], cache_dir="")


def terminal():
    return zx.Terminal((5, 0), zx.Rectangle((0, 0), (2, 2)))


def design():
    """A top cell with two references to a leaf, ports, a terminal, a
    model, a virtual connection and a virtual net."""
    leaf = component("leaf")
    leaf.add_terminal(terminal(), "T")
    top = zx.Component("top", tech())
    first, second = zx.Reference(leaf, (10, 0)), zx.Reference(leaf, (20, 0))
    top.add_reference(first)
    top.add_reference(second)
    top.add((2, 0), zx.Rectangle((0, 0), (1, 1)), zx.Label("L", (0, 0)))
    top.add_port(zx.Port((0, 0.5), 0, port_spec()), "P0")
    top.add_terminal(terminal(), "T")
    top.add_model(model(), "m")
    top.add_virtual_connection(first, "P1", second, "P0")
    top.add_virtual_net([(first, "T"), (second, "T"), "GND"])
    return top


class Stepper(zx.TimeStepper):
    """A stepper around a bound native step (a one-pole filter)."""


class Exporting(zx.TimeStepper):
    """A stepper whose Verilog-A export passes its input through and keeps
    the builder."""

    def __init__(self, **kwargs):
        super().__init__(keys=("a@0",), **kwargs)
        self.keys = ("a@0",)

    def _emit_verilog_a(self, builder, inputs, prefix, carrier):
        _cache["builder"] = builder
        return list(inputs)


def stepper():
    s = Stepper(a=1)
    state = np.zeros(13)
    state[[0, 1, 7, 8]] = [1, 1.0, 1, 1]
    state[10], state[11] = 0.5, 0.1
    s.bind_native("filter", ["a@0", "b@0"], state)
    return s


def set_up(s):
    return s.setup(zx.Component("c", tech()), 1e-12, show_progress=False)


def model():
    m = suite("test_model").CustomModel()
    m.time_stepper = stepper()
    return m


def lumped_model():
    lumped = suite("test_lumped_model")
    m = lumped.rc_filter(port_map=lumped.RC_PORTS)
    m.time_stepper = stepper()
    return m


def parametric_straight(length=1.0, width=0.5, **kwargs):
    zx._component_registry["sweep.straight"] = parametric_straight
    c = zx.Component(f"straight_{length}_{width}", tech())
    c.add((1, 0), zx.Rectangle((0, -width / 2), (length, width / 2)))
    c.parametric_function = "sweep.straight"
    c.parametric_kwargs = {"length": length, "width": width}
    return c


def native_model():
    """A model kept alive with its native step: the step's tuple holds
    addresses into it."""
    _cache["native_model"] = zx.TimeDomainModel(pole_residue(), 1e-12)
    return _cache["native_model"]


def two_terminal_top():
    top = zx.Component("top", tech())
    ref = top.add_reference(suite("test_lumped_model").two_terminal_cell())
    top.add_virtual_net([(ref, "a"), "in"])
    return top


def pole_residue():
    return zx.PoleResidueMatrix([-1 + 2j], {("a@0", "b@0"): [0.5, 0.1], ("b@0", "a@0"): [0.5, 0.1]})


def time_series():
    return zx.TimeSeries({"a@0": [1, 2, 3], "b@0": [0, 1j, 2]}, 1e-12)


def terminal_matrix(cls):
    elements = {("a", "a"): [1.0, 2.0], ("a", "b"): [0.5, 0.5], ("b", "a"): [0.5, 0.5], ("b", "b"): [1.0, 2.0]}
    return cls(FREQUENCIES, elements)


def verilog_a_builder():
    """The builder of a finished export, free for direct calls."""
    def make():
        set_up(Exporting()).write_verilog_a(os.path.abspath("model.va"))
        return _cache["builder"]
    return cached("verilog_a_builder", make)


def signal(real="a", imag=None):
    from zelphane._verilog_a import _Signal
    return _Signal(real, imag)


def suite(name):
    """A module of this test suite, for the fixtures of its calls."""
    import importlib
    return importlib.import_module(name)


def snp_file():
    def make():
        name = os.path.abspath("s.s2p")
        s_matrix().write_snp(name)
        return name
    return cached("snp", make)


def solver_snp_file():
    """Data referred to the port impedances of the comments after each
    frequency, as a field solver writes them."""
    def make():
        name = os.path.abspath("solver.s2p")
        with open(name, "w") as out:
            out.write("# GHz S MA\n1 0.1 10 0.5 20 0.5 20 0.2 30\n! Port Impedance 75 5\n!  40 -5\n"
                      "2 0.1 15 0.5 25 0.5 25 0.2 35\n! Port Impedance 75 5 40 -5\n")
        return name
    return cached("solver snp", make)


def pole_residue_s_matrix():
    return zx.SMatrix(FREQUENCIES, {k: v for k, v in pole_residue()(FREQUENCIES).elements.items()})


def modelled():
    model = suite("test_model").CustomModel()
    c = zx.Component("c", tech())
    c.add_model(model, "m")
    return c


def routed():
    auto = suite("test_route_auto")
    top, first, second = auto.fanout(2)
    return auto, top, [((first, f"o{i}", 0), (second, f"i{i}", 0)) for i in range(2)]


def verification_tools():
    import zelphane._config as config
    verification = suite("test_verification")
    config.set_setting("klayout_executable", verification.KLAYOUT)
    config.set_setting("calibre_executable", verification.CALIBRE)
    technology = zx.Technology("T", "1.0", {"WG": zx.LayerSpec((1, 0), "Core")}, [], {}, medium()["optical"])
    return verification, technology


def runset(name, text):
    path = os.path.abspath(name)
    with open(path, "w") as file:
        file.write(text)
    return path


def drc_results():
    def make():
        verification, technology = verification_tools()
        kept = os.path.abspath("kept.lyrdb")
        zx.drc_check(verification.narrow_component(technology), runset("r.drc", verification.DRC_RUNSET),
                     results_file=kept, show_progress=False)
        return kept
    return cached("drc", make)


def lvs_results():
    def make():
        verification, technology = verification_tools()
        kept = os.path.abspath("kept.lvsdb")
        zx.lvs_check(verification.lvs_design(technology), runset("r.lvs", verification.LVS_RUNSET),
                     results_file=kept, show_progress=False)
        return kept
    return cached("lvs", make)


def qlf6_bytes():
    return suite("qlf_reader").older_value_form({"a": 1.5, "b": [1, "x"]}, 6)


R = 5.0
BEND = math.pi / 2 * R


# Receivers, by type name; a call of the factory is the type's construction.
INSTANCES = {
    "Circle": lambda: zx.Circle(2, (1, 1)),
    "Component": design,
    "Config": lambda: zx.config,
    "ConstructiveSolid": lambda: zx.ConstructiveSolid(polyhedron(), extruded(), "+"),
    "Expression": lambda: zx.Expression("x", [("y", "2 * x + 1")]),
    "Extruded": extruded,
    "ExtrusionSpec": lambda: zx.ExtrusionSpec(zx.MaskSpec((1, 0)), medium(), (0, 0.22)),
    "FiberPort": lambda: zx.FiberPort((0, 0, 1), (0, 0, -1), (4, 4), (-1, 1)),
    "GaussianPort": lambda: zx.GaussianPort((0, 0, 1), (0, 0, -1), 5),
    "Interpolator": lambda: zx.Interpolator([0, 1, 2], [0, 1, 4]),
    "Label": lambda: zx.Label("text", (1, 2)),
    "LayerSpec": lambda: zx.LayerSpec((1, 0), "core"),
    "LumpedModel": lumped_model,
    "MNAMatrix": lambda: zx.MNAMatrix([1e9], {("a", "a"): [0.02], ("a", "b"): [-0.01], ("b", "b"): [0.03]}),
    "MaskSpec": lambda: zx.MaskSpec((1, 0)) + zx.MaskSpec((2, 0)),
    "Model": model,
    "Path": path,
    "PathLengthMatching": lambda: zx.PathLengthMatching(),
    "PoleResidueMatrix": pole_residue,
    "Polygon": square,
    "Polyhedron": polyhedron,
    "Port": lambda: zx.Port((0, 0), 0, port_spec()),
    "PortSpec": lambda: port_spec().copy(),
    "Properties": lambda: zx.Properties({"a": 1, "b": [1, 2]}),
    "QlfStream": lambda: zx.QlfStream(files()["qlf"]),
    "RandomVariable": lambda: zx.RandomVariable("r", value=1, stdev=0.1),
    "Rectangle": rectangle,
    "Reference": lambda: zx.Reference(component(), (1, 2)),
    "SMatrix": s_matrix,
    "Technology": lambda: tech().copy(),
    "Terminal": terminal,
    "TimeDomainModel": lambda: zx.TimeDomainModel(pole_residue(), 1e-12),
    "TimeSeries": time_series,
    "TimeStepper": lambda: set_up(stepper()),
    "YMatrix": lambda: terminal_matrix(zx.YMatrix),
    "ZMatrix": lambda: terminal_matrix(zx.ZMatrix),
    "_CircuitKernel": lambda: zx._CircuitKernel([], [], [], [], [], 0, 0.0, 0.0, 1),
    "_VerilogABuilder": verilog_a_builder,
    "_ViewportScene": scene,
}

TRANSFORMS = {
    "add_gds_property": lambda: A(1, "value"),
    "translate": lambda: A((1, 2)),
    "rotate": lambda: A(30, (1, 1)),
    "scale": lambda: A(2, (1, 1)),
    "transform": lambda: A((1, 2), 30, 2, True),
    "mirror": lambda: A((1, 1), (0, 0)),
}

# Argument sets of the calls that take arguments: "Type.name" for a method or
# slot of a type, the plain name for a function of the module.
CALLS = {
    **{f"{t}.{m}": given for t in ("Circle", "Label", "Path", "Polygon", "Rectangle", "Reference", "Terminal")
       for m, given in TRANSFORMS.items() if m in vars(zx)[t].__dict__},
    **{f"{t}.{op}": (lambda: A(polyhedron())) for t in ("ConstructiveSolid", "Extruded", "Polyhedron")
       for op in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__xor__", "__rxor__")},
    **{f"MaskSpec.{op}": (lambda: A(zx.MaskSpec((3, 0))))
       for op in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__xor__", "__rxor__")},
    "MaskSpec.__pow__": lambda: A(0.5),
    "MaskSpec.__rpow__": lambda: A(0.5),  # reflected: refused
    "MaskSpec.parse": lambda: A("(1, 0) + (2, 0) - (3, 0)"),
    "LumpedModel.start": lambda: A(zx.Component("c", tech()), [1e9]),
    "Model.estimate_cost": lambda: A(zx.Component("c", tech()), [1e9]),
    "Component.__getitem__": lambda: A("P0"),
    "Component.replace_technology": lambda: A(tech().copy()),
    "Component.add_reference": lambda: A(zx.Reference(component("other"), (0, 5))),
    "Component.add_port": lambda: A(zx.Port((5, 5), 90, port_spec()), "Q"),
    "Component.add_terminal": lambda: A(terminal(), "U", True, "WG_CORE"),
    "Component.remove_port": lambda: A("P0"),
    "Component.remove_terminal": lambda: A("T"),
    "Component.rename_port": lambda: A("P0", "Q"),
    "Component.rename_terminal": lambda: A("T", "U"),
    "Component.select_active_model": lambda: A("optical"),
    "Component.activate_model": lambda: A("m"),
    "Component.add_model": lambda: A(zx.Model(b=2), "n"),
    "Component.remove_model": lambda: A("m"),
    "Component.rename_model": lambda: A("m", "n"),
    "Component.setup_time_stepper": lambda: A(1e-12, show_progress=False),
    "Component.s_matrix": lambda: A(FREQUENCIES, show_progress=False),
    "Component.add_virtual_connection_by_instance": lambda: A(0, "P0", 1, "P1"),
    "Component.remove_virtual_connection_by_instance": lambda: A(0, "P1"),
    "Component.add_virtual_connection": lambda c: A(c.references[0], "P0", c.references[1], "P1"),
    "Component.remove_virtual_connection": lambda c: A(c.references[0], "P1"),
    "Component.add_virtual_net": lambda c: A(["VDD", (c.references[0], "T")]),
    "Component.remove_virtual_net_member": lambda c: A(c.references[0], "T"),
    "Component.remove_virtual_net": lambda: A("GND"),
    "Component.remove_virtual_net_by_instance": lambda: A(0, "T"),
    "Component.slice_profile": lambda: A("x", (0, 0.5), 30),
    "Component.select_ports": lambda: A("optical"),
    "Component.set_bounds": lambda: A(((-5, -5), (30, 5))),
    "Component.remap_layers": lambda: A({(1, 0): (7, 0)}, True),
    "Component.remap_label_layers": lambda: A({(0, 0): (7, 0)}, True),
    "Component.filter_layers": lambda: A([(1, 0)], True, True),
    "Component.filter_label_layers": lambda: A([(0, 0)], False, True),
    "Component.build_mask": lambda: A(zx.MaskSpec((1, 0)) + zx.MaskSpec((2, 0)), heal=True),
    "Component.write_gds": lambda: A(os.path.abspath("c.gds")),
    "Component.write_oas": lambda: A(os.path.abspath("c.oas")),
    "Component.query": lambda: A("leaf"),
    "ExtrusionSpec.get_medium": lambda: A("optical"),
    "ExtrusionSpec.extrude": lambda: A(square(), rectangle()),
    "FiberPort.matches": lambda: A(INSTANCES["FiberPort"]()),
    "FiberPort.is_connected_to": lambda: A(INSTANCES["FiberPort"]().reflected()),
    "FiberPort.to_orthovex_monitor": lambda: A(FREQUENCIES, "m", technology=tech()),
    "FiberPort.to_orthovex_source": lambda: A(FREQUENCIES, technology=tech()),
    "FiberPort.to_orthovex_mode_solver": lambda: A(FREQUENCIES, technology=tech()),
    "GaussianPort.matches": lambda: A(INSTANCES["GaussianPort"]()),
    "GaussianPort.is_connected_to": lambda: A(INSTANCES["GaussianPort"]().reflected()),
    "GaussianPort.fields": lambda: A([0, 1], [0, 1], [0, 1], 2e14),
    "GaussianPort._axis_aligned_properties": lambda: A(FREQUENCIES),
    "GaussianPort.to_orthovex_monitor": lambda: A(FREQUENCIES, "m"),
    "GaussianPort.to_orthovex_source": lambda: A(FREQUENCIES),
    "Interpolator.__call__": lambda: A([0.5, 1.5]),
    "LumpedModel.s_matrix": lambda: A(zx.Component("c", tech()), FREQUENCIES, show_progress=False),
    "LumpedModel.setup_time_stepper": lambda: A(zx.Component("c", tech()), 1e-12, show_progress=False),
    "MNAMatrix.__getitem__": lambda: A(("a", "b")),
    "Model.s_matrix": lambda: A(zx.Component("c", tech()), FREQUENCIES, show_progress=False),
    "Model.setup_time_stepper": lambda: A(zx.Component("c", tech()), 1e-12, show_progress=False),
    "Path.updated_copy": lambda: A(1.0, 0.1),
    "Path.segment": lambda: A([(20, 0), (20, 10)], 1.0),
    "Path.arc": lambda: A(0, 90, 3),
    "Path.turn": lambda: A(45, 4),
    "Path.s_bend": lambda: A((5, 20), direction=(0, 1), relative=True),
    "Path.bezier": lambda: A([(5, 0), (10, 5), (15, 5)], relative=True),
    "Path.parametric": lambda: A(("-5 * u", "5 * u^2"), (-5, "10 * u")),
    "Path.at": lambda: A(1.5),
    "Path.interpolate": lambda: A([0, 1, 5]),
    "PoleResidueMatrix.__call__": lambda: A(FREQUENCIES),
    "PoleResidueMatrix.enforce_passivity": lambda: A(FREQUENCIES),
    "PoleResidueMatrix.get_rms_error": lambda: A(pole_residue_s_matrix()),
    "Polygon.fillet": lambda: A(0.5),
    "Polyhedron.write_ply": lambda: A(os.path.abspath("p.ply")),
    "Port.matches": lambda: A(INSTANCES["Port"]()),
    "Port.is_connected_to": lambda: A(zx.Port((0, 0), 180, port_spec(), inverted=True)),
    "Port.can_connect_to": lambda: A(zx.Port((0, 0), 180, port_spec(), inverted=True)),
    "Port.to_orthovex_source": lambda: A(FREQUENCIES, technology=tech()),
    "Port.to_orthovex_monitor": lambda: A(FREQUENCIES, "m", technology=tech()),
    "Port.to_orthovex_mode_solver": lambda: A(FREQUENCIES, technology=tech()),
    "PortSpec.path_profile_for": lambda: A("WG_CORE", tech()),
    "PortSpec.combined_with": lambda: A(port_spec(), 2),
    "PortSpec.profile_matches": lambda: A(port_spec()),
    "PortSpec.get_paths": lambda: A((1, 2)),
    "PortSpec._target_neff": lambda: A(FREQUENCIES, tech()),
    "PortSpec.to_orthovex": lambda: A(FREQUENCIES, technology=tech()),
    "Properties.__setitem__": lambda: A("c", [1, 2.5, "e", b"f"]),
    "Properties.__getitem__": lambda: A("b"),
    "Properties.__delitem__": lambda: A("a"),
    "Properties.__contains__": lambda: A("a"),
    "Properties.get": lambda: A("b"),
    "QlfStream.load_component": lambda: A("top"),
    "RandomVariable.set_by_cdf": lambda: A(0.3),
    "Reference.connect": lambda: A("P0", zx.Port((5, 5), 90, port_spec())),
    "Reference.transformed_component": lambda: A("moved"),
    "Reference.__getitem__": lambda: A("P0"),
    "SMatrix.__getitem__": lambda: A(("a@0", "b@0")),
    "SMatrix.write_snp": lambda: A(os.path.abspath("s.s2p")),
    "SMatrix.load_snp": lambda: A(snp_file()),
    "SMatrix.apply_time_delay": lambda: A(1e-12),
    "Technology.add_layer": lambda: A("NEW", zx.LayerSpec((9, 0), "new")),
    "Technology.remove_layer": lambda: A("SLAB"),
    "Technology.add_port": lambda: A("New", port_spec()),
    "Technology.remove_port": lambda: A("Rib"),
    "Technology.add_connection": lambda: A("METAL", "SLAB"),
    "Technology.remove_connection": lambda: A("METAL", "SLAB"),
    "Technology.get_background_medium": lambda: A("optical"),
    "Technology.insert_extrusion_spec": lambda: A(1, INSTANCES["ExtrusionSpec"]()),
    "TimeDomainModel.step_single": lambda: A(np.array([1, 0], complex), np.zeros(2, complex), 0, True, False),
    "TimeDomainModel.step": lambda: A(time_series(), show_progress=False),
    "TimeSeries.__add__": lambda: A(time_series()),
    "TimeSeries.__radd__": lambda: A(time_series()),
    "TimeSeries.__getitem__": lambda: A("a@0"),
    "TimeStepper.bind_native": lambda: A("filter", ["a@0", "b@0"], np.array([1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0.5, 0.1, 0])),
    "TimeStepper.setup": lambda: A(zx.Component("c", tech()), 1e-12, show_progress=False),
    "TimeStepper.step_single": lambda: A(np.array([1, 0], complex), np.zeros(2, complex), 0, True, False),
    "TimeStepper.step": lambda: A(time_series(), show_progress=False),
    "TimeStepper.write_verilog_a": lambda: A(os.path.abspath("t.va")),
    "YMatrix.__getitem__": lambda: A(("a", "b")),
    "ZMatrix.__getitem__": lambda: A(("a", "b")),
    "_CircuitKernel.step": lambda: A(np.zeros(0, complex), np.zeros(0, complex), 0, True, False),
    "_VerilogABuilder.unique": lambda: A("name"),
    "_VerilogABuilder.node": lambda: A("n"),
    "_VerilogABuilder.variable": lambda: A("v"),
    "_VerilogABuilder.declare": lambda: A("real x"),
    "_VerilogABuilder.equation": lambda: A("x = 1"),
    "_VerilogABuilder.function": lambda: A("analog function real f; input x; real x; f = x; endfunction"),
    "_VerilogABuilder.select": lambda: A("a > 0", "b", "c", "s"),
    "_VerilogABuilder.fit_frequency_range": lambda: A(1e14, 3e14),
    "_VerilogABuilder.sum_signals": lambda: A([signal("a", "b"), signal("c")]),
    "_VerilogABuilder.multiply_signal": lambda: A(0.5 + 0.5j, signal("a", "b")),
    "_VerilogABuilder.multiply_dynamic": lambda: A(signal("a", "b"), signal("c", "d")),
    "_VerilogABuilder.polar": lambda: A("a", "p"),
    "_VerilogABuilder.low_pass": lambda: A("x", 0.5, 1e-12, "f"),
    "_VerilogABuilder.delay_signal": lambda: A(signal("a", "b"), 1e-12, "d", "1e9"),
    "_VerilogABuilder.white_noise": lambda: A(1e-20, "n"),
    "_VerilogABuilder.interpolate": lambda: A(zx.Interpolator([0, 1, 2], [1, 2 + 1j, 0]), "x", "t"),
    "_VerilogABuilder.pole_residue": lambda: A([signal("a", "b"), signal("c", "d")], ["a@0", "b@0"], pole_residue(),
                                               [True, True], "pr", None),
    "_VerilogABuilder.expression": lambda: A(zx.Expression("x", "sin(x) + 1"), [signal("v")], "e"),
    "_ViewportScene.open": lambda: A(files()["gds"], cache_dir=""),
    "_ViewportScene.from_component": lambda: A(hierarchy()),
    "_ViewportScene.cell_bboxes": lambda: A(1),
    "_ViewportScene.pick": lambda: A(12, 0.5, hidden_layers=[(3, 0)]),
    "_ViewportScene.query": lambda: A(-10, -10, 30, 10, hidden_layers=[(3, 0)]),
    "_ViewportScene.raster": lambda: A(-10, -10, 30, 10, generation=0, content_width=32, content_height=16,
                                       viewport_width=32, viewport_height=16, viewport_pixel_x=0,
                                       viewport_pixel_y=0, effective_dpr=1.0, display_mode="filled", max_depth=0,
                                       hidden_layers=[(3, 0)]),

    "_assemble_component_mna": lambda: A(two_terminal_top(), FREQUENCIES, {}),
    "_assemble_mna": lambda: A([zx.MNAMatrix([1e9], {("a", "a"): [1.0], ("a", "b"): [-1.0]}),
                                zx.MNAMatrix([1e9], {("b", "b"): [2.0]})], [[(0, "b"), (1, "b")]]),
    "_auto_scale_from_refinement": lambda: A(20),
    "_connect_s_matrices": lambda: A({((0, "a@0"), (0, "b@0")): [0.5, 0.5j], ((0, "b@0"), (0, "a@0")): [0.5, 0.5j],
                                      ((1, "a@0"), (1, "b@0")): [0.5, 0.5], ((1, "b@0"), (1, "a@0")): [0.5, 0.5]},
                                     [((0, "b", 1), (1, "a", 1))], 2),
    "_content_repr": lambda: A(hierarchy(), include_config=True),
    "_dependencies": lambda: A(design()),
    "_electrical_mesh": lambda: A(design(), [((1, 0), 0.5, 0.25), ((2, 0), 0.5, 0.25)], [(1, 1)], 3),
    "_electrical_route": lambda: A(*suite("test_electrical_route").good_args()),
    "_electrical_route_trace": lambda: A(*suite("test_electrical_route").good_args(), True),
    "_export": lambda: A(design(), square()),
    "_import": lambda: A(byte_repr=zx._export(hierarchy())[1]),
    "_find_klayout": lambda: verification_tools() and A(),
    "_find_calibre": lambda: verification_tools() and A(),
    "_klayout_version": lambda: A(verification_tools()[0].KLAYOUT),
    "_layer_steps_from_refinement": lambda: A(20),
    "_make_layer_refinement_spec": lambda: A(zx.ExtrusionSpec(zx.MaskSpec((1, 0)), medium(), (0, 0.22)), 2,
                                             "optical"),
    "_manhatan_path": lambda: A((0, 0), (10, 5), -1, 0, [2, 7]),
    "_match_census_plan": lambda: A([50.0, 70.0], [0, 2], BEND, R, 1.0, 0.001),
    "_match_corners": lambda: A("trombone", (0, 0), (300, 0), 150, 60, 12.0, 0, 3, 2 * R + 5),
    "_match_geometry": lambda: match_geometry(),
    "_match_insert": lambda: A("staircase", "delta", 12.0, 2, BEND, R, 1.0),
    "_match_resolve_targets": lambda: A([10, 12, 11], 20, [1, 0, 2]),
    "_match_ride_bus": lambda: A(suite("test_match_hooks").fan([0, 10, 20], [10, 15, 20], 0, 400), 0, 5, BEND, R),
    "_mna_to_s": lambda: A(zx.MNAMatrix([1e9], {("a", "a"): [0.02], ("a", "b"): [-0.01], ("b", "a"): [-0.01],
                                                ("b", "b"): [0.03]}), {"in": ("a", 50.0), "out": ("b", 50.0)}),
    "_native_entry": lambda: A(native_model()),
    "_native_step_call": lambda: A(native_model()._native_step, 2,
                                   np.array([1, 0], complex), np.zeros(2, complex), 0, True, False),
    "_pack_rectangles": lambda: A([(1, 2), (3, 1), (2, 2), (1, 1)], "bl", (0, 0), 1.0, 1.1, False, True),
    "_prbs15": lambda: A(1),
    "_prbs31": lambda: A(1),
    "_prbs7": lambda: A(1),
    "_qlf6_from_bytes": lambda: A(qlf6_bytes()),
    "_route": lambda: A(suite("test_route").route_component((0, 0), 0, (50, 30), 270), 5, [(20, 0, -1)],
                        *suite("test_route").Factories(5).args()),
    "_route_auto": lambda: A(*routed()[0].arguments(*routed()[1:])),
    "_route_collisions": lambda: A([routed()[1]], [rectangle()], [(1, 0)], 0.5),
    "_route_length": lambda: A(suite("test_route").route_component((0, 0), 0, (20, 20), 270), None, None),
    "_set_netlist_cache_capacity": lambda: A(64),
    "_store_type": lambda: A(3),
    "_triangulate": lambda: A([(0, 0), (4, 0), (4, 4), (0, 4), (1, 1), (2, 1), (2, 2), (1, 2)], [4, 8]),
    "apodized_focused_grating": lambda: A([0.3, 0.3], [0.3, 0.35], [2.8, 2.7], 0, 10, angle=20),
    "apodized_grating": lambda: A([0.3, 0.3, 0.2], [0.3, 0.35, 0.4], 2),
    "boolean": lambda: A([square(), path()], [rectangle(), zx.Circle(1, (3, 3))], "^"),
    "cross": lambda: A(1, 0.5),
    "drc_check": lambda: A(verification_tools()[0].narrow_component(verification_tools()[1]),
                           runset("r.drc", verification_tools()[0].DRC_RUNSET), show_progress=False),
    "envelope": lambda: A([square(), zx.Circle(1, (6, 6))], 0.5),
    "find_top_level": lambda: A(design(), component()),
    "focused_grating": lambda: A(1.55, 0.6, 0.3, 10, 6, angle=30),
    "frequency_classification": lambda: A(FREQUENCIES),
    "grating": lambda: A(0.6, 5, 0.5),
    "grid_ceil": lambda: A([[0.0001, 1.2345], [2.5, 3.0]]),
    "grid_floor": lambda: A([[0.0001, 1.2345], [2.5, 3.0]]),
    "heal": lambda: A([square(), zx.Rectangle((3.9, 0), (8, 1))], 0.5),
    "intersects": lambda: A([square()], [zx.Circle(1, (5, 5))]),
    "linear_taper": lambda: A(10, (0.5, 2)),
    "load_drc_results": lambda: A(drc_results(), show_progress=False),
    "load_full_qlf": lambda: A(files()["qlf"]),
    "load_layout": lambda: A(files()["gds"], tech()),
    "load_lvs_results": lambda: A(lvs_results(), show_progress=False),
    "load_qlf": lambda: A(files()["qlf"]),
    "load_snp": lambda: A(solver_snp_file()),
    "lvs_check": lambda: A(verification_tools()[0].lvs_design(verification_tools()[1]),
                           runset("r.lvs", verification_tools()[0].LVS_RUNSET), show_progress=False),
    "mmi": lambda: A(5.5, 2.5, (1, 2), 10, 0.5, 1, (0, 1.25)),
    "offset": lambda: A([square(), path()], 0.25),
    "orthovex_structures_from_layout": lambda: A(files()["gds"], tech()),
    "pole_residue_fit": lambda: A(pole_residue_s_matrix(), max_poles=4),
    "register_model_class": lambda: A(suite("test_model").CustomModel),
    "register_time_stepper_class": lambda: A(suite("test_time_stepper").Leaky),
    "ruler": lambda: A(1, 1, 0.1),
    "s_bend_length": lambda: A(12, 5),
    "s_matrix": lambda: A(modelled(), FREQUENCIES, show_progress=False),
    "s_to_y_matrix": lambda: A(s_matrix()),
    "s_to_z_matrix": lambda: A(s_matrix()),
    "set_unique_names": lambda: A(component("a"), component("a"), component("a")),
    "snap_to_grid": lambda: A([[0.0001, 1.2345], [2.5, 3.0]]),
    "text": lambda: A("Text 1", 2),
    "vernier_scale": lambda: A(1, 1, 0.1),
    "write_layout": lambda: A(os.path.abspath("w.oas"), design()),
    "write_qlf": lambda: A(os.path.abspath("w.qlf"), design(), tech()),
    "y_to_s_matrix": lambda: A(terminal_matrix(zx.YMatrix)),
    "y_to_z_matrix": lambda: A(terminal_matrix(zx.YMatrix)),
    "z_to_s_matrix": lambda: A(terminal_matrix(zx.ZMatrix)),
    "z_to_y_matrix": lambda: A(terminal_matrix(zx.ZMatrix)),
}

def match_geometry():
    kit = suite("match_routes").Kit()
    routes = suite("test_match_geometry").bus(kit, 3)
    return A(routes, [360.0, 345.5, 331.25], [kit.radius] * 3, [0] * 3, None, [], kit.measure, kit.connector,
             kit.rebuild, kit.notify, 0.001, 1.0, 5.0, 0, 1.0, 0.0)


def electrical_port_spec():
    return tech().ports["CPW"].copy()


# Receivers of single calls, where the type's receiver does not fit.
RECEIVERS = {
    "Component.update": parametric_straight,
    "Port.to_orthovex_impedance_calculator": lambda: zx.Port((0, 0), 0, electrical_port_spec()),
    "PortSpec.to_orthovex_impedance_calculator": electrical_port_spec,
    "PortSpec.voltage_path": electrical_port_spec,
    "PortSpec.current_path": electrical_port_spec,
    "PortSpec.impedance": electrical_port_spec,
    "QlfStream.write": lambda: zx.QlfStream(os.path.abspath("stream.qlf"), "w"),
    "TimeStepper.write_verilog_a": lambda: set_up(Exporting()),
    "TimeStepper.bind_native": lambda: Stepper(),
}

# Attribute values to set where the value read back is not one the setter takes.
SETS = {
    "TimeStepper._native_step": lambda receiver: None,
}

# Calls whose representative run raises: an armed run may end in this or in
# MemoryError.
RAISES = {
    "LumpedModel.start_mna": NotImplementedError,
    "MaskSpec.__rpow__": RuntimeError,
    "Model.start": NotImplementedError,
    "Model.autograd_smatrix": NotImplementedError,
}

# ---------------------------------------------------------------------------
# The bindings.

COMPARISONS = {"__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"}
SLOT_NAMES_WITHOUT_CODE = {"__doc__", "__module__", "__text_signature__", "__hash__"}


def module_types():
    return {name: value for name, value in vars(zx).items() if isinstance(value, type)}


def bindings():
    """(group, job) pairs: a job is ("call", "name"), ("call", "Type.name"),
    ("get", "Type.name") or ("set", "Type.name")."""
    jobs = []
    for name, value in sorted(vars(zx).items()):
        if callable(value) and not isinstance(value, type):
            jobs.append(("functions", ("call", name)))
    for type_name, cls in sorted(module_types().items()):
        for name, member in cls.__dict__.items():
            if name in SLOT_NAMES_WITHOUT_CODE and not callable(member):
                continue
            key = f"{type_name}.{name}"
            if isinstance(member, types.GetSetDescriptorType):
                jobs.append((type_name, ("get", key)))
                jobs.append((type_name, ("set", key)))
            elif isinstance(member, (types.MethodDescriptorType, types.ClassMethodDescriptorType,
                                     types.WrapperDescriptorType, types.BuiltinFunctionType, staticmethod)):
                jobs.append((type_name, ("call", key)))
    return jobs


def groups():
    """Test cases: one per type, the functions in slices of a dozen."""
    found = bindings()
    names = [job for group, job in found if group == "functions"]
    result = sorted({group for group, _ in found if group != "functions"})
    return result + [f"functions-{k}" for k in range(math.ceil(len(names) / 12))]


def group_jobs(group):
    if group in EXHAUSTED:
        return [("exhausted", group)]
    if group in EVERY_ALLOCATION:
        return [("each", group)]
    if group in TEXTS:
        return [("text", group)]
    found = bindings()
    if group.startswith("functions-"):
        k = int(group.rsplit("-", 1)[1])
        return [job for g, job in found if g == "functions"][12 * k:12 * (k + 1)]
    return [job for g, job in found if g == group]


def arguments(given, receiver):
    """An argument set of `given`, which may read the receiver."""
    return given(receiver) if given.__code__.co_argcount == 1 else given()


def runner(job):
    """(make, call) of a job: make() builds the receiver and the arguments,
    call(made) is the run swept over its allocations. Members are reached
    through the type's own descriptors, so a subclass's method never stands
    in for the binding."""
    kind, key = job
    if kind in ("exhausted", "each"):
        function, given = (EXHAUSTED if kind == "exhausted" else EVERY_ALLOCATION)[key][:2]
        return given, lambda made: getattr(zx, function)(*made[0], **made[1])
    if kind == "text":
        return TEXTS[key]
    if "." not in key:
        function = getattr(zx, key)
        given = CALLS.get(key, A)
        return given, lambda made: function(*made[0], **made[1])
    type_name, name = key.split(".", 1)
    cls = module_types()[type_name]
    member = cls.__dict__[name]
    factory = RECEIVERS.get(key, INSTANCES[type_name])
    if kind == "get":
        return factory, lambda receiver: member.__get__(receiver, cls)
    if kind == "set":
        value = SETS.get(key, lambda receiver: member.__get__(receiver, cls))

        def make():
            receiver = factory()
            return receiver, value(receiver)
        return make, lambda made: member.__set__(made[0], made[1])
    if name in ("__init__", "__new__"):
        if key in CALLS:
            return CALLS[key], lambda made: cls(*made[0], **made[1])
        return (lambda: None), lambda made: factory()
    default = (lambda: A(factory())) if name in COMPARISONS else A
    given = CALLS.get(key, default)
    if isinstance(member, (types.ClassMethodDescriptorType, staticmethod, types.BuiltinFunctionType)):
        return given, lambda made: getattr(cls, name)(*made[0], **made[1])

    def make():
        receiver = factory()
        return receiver, arguments(given, receiver)
    return make, lambda made: member.__get__(made[0], cls)(*made[1][0], **made[1][1])


def schedule(total, full):
    """The N to fail at for a call of `total` allocations."""
    if full:
        picked = set(range(1, min(total, 200) + 1))
        n = 200.0
        while n < total:
            n *= 1.05
            picked.add(min(int(n), total))
    else:
        picked = {1, 2, 3} | {max(1, round(total ** (k / 4))) for k in range(1, 5)}
    return sorted(n for n in picked if n <= max(total, 1))


def exhausting_schedule(total, full, runs):
    """The N from which on every allocation fails, for a call of `total`
    allocations: every one, or the first few and about `runs` more spread
    evenly and geometrically over the call, where its trees are built,
    written and dropped."""
    if full:
        return list(range(1, max(total, 1) + 1))
    picked = set(range(1, 11)) | {1 + total * k // runs for k in range(runs)}
    picked |= {max(1, round(total ** (k / 20))) for k in range(1, 21)}
    return sorted(n for n in picked if n <= max(total, 1))


def sweep(group, skip):
    """The child: sweeps the jobs of `group` after the first `skip`, printing
    "begin LABEL", "run N" before each armed run, "bad LABEL N OUTCOME" for a
    run that ended in neither MemoryError nor a result (for a text, nor the
    whole text), "unarmed LABEL ERROR" for a call that fails even without
    failures, "done LABEL RUNS TOTAL", and last "usable True" when the module
    still answers plain calls."""
    path = fault_library()
    library = ctypes.CDLL(path) if os.environ.get("ZELK_SWEEP_ARMED") else None
    arming = {}
    if library:
        for name in ("zelk_fail_allocation", "zelk_fail_allocations_from"):
            arming[name] = getattr(library, name)
            arming[name].restype = ctypes.c_longlong
            arming[name].argtypes = [ctypes.c_longlong]
    full = os.environ.get("ZELK_FULL_SWEEP") == "1"
    large = 1 << 60
    for job in group_jobs(group)[skip:]:
        exhausting = job[0] == "exhausted"
        fail = arming.get("zelk_fail_allocations_from" if exhausting else "zelk_fail_allocation")
        label = f"{job[0]}:{job[1]}"
        print("begin", label, flush=True)
        make, call = runner(job)
        start = time.monotonic()
        expected = (RAISES[job[1]],) if job[1] in RAISES else ()
        whole = None  # a text, compared with the one built without failures
        try:
            result = call(make())
            if job[0] == "text":
                whole = result
            del result
        except expected:
            pass
        except AttributeError as error:
            if job[0] != "set" or "not writable" not in str(error):
                print("unarmed", label, repr(error).replace("\n", " ")[:300], flush=True)
            continue
        except BaseException as error:
            print("unarmed", label, repr(error).replace("\n", " ")[:300], flush=True)
            continue
        if not fail:
            print("done", label, 0, 0, f"{time.monotonic() - start:.3f}", flush=True)
            continue
        made = make()
        fail(large)
        try:
            result = call(made)
        except expected:
            result = None
        finally:
            total = large - fail(0)
        result = made = None
        runs = 0
        if exhausting:
            picked = exhausting_schedule(total, full, EXHAUSTED[job[1]][2])
        elif job[0] in ("each", "text"):
            picked = range(1, total + 1)
        else:
            picked = schedule(total, full)
        for n in picked:
            made = make()
            print("run", n, flush=True)
            runs += 1
            outcome = None
            fail(n)
            try:
                result = call(made)
                if whole is not None and result != whole:
                    outcome = f"a text unlike the one built without failures: {shortened(result, whole)}"
            except (MemoryError, *expected):
                pass
            except BaseException as error:
                outcome = repr(error).replace("\n", " ")[:300]
            finally:
                left = fail(0)
            result = made = None
            if outcome:
                print("bad", label, n, outcome, flush=True)
            if left > 0:
                break
        print("done", label, runs, total, f"{time.monotonic() - start:.3f}", flush=True)
    # The interpreter and the module carry on after all those failures.
    print("usable", zx.Polygon(SQUARE).area() == 16 and len(zx.boolean([square()], [rectangle()], "+")) == 1,
          flush=True)


def run_group(group, folder, armed=True):
    """Problems met sweeping `group`, a child started again after a crash."""
    # The child runs in `folder`: the module it imports is this one's.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(zx.__file__)))
    paths = [package_root] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, TMPDIR=str(folder), PYTHONPATH=os.pathsep.join(paths))
    if armed:
        env["LD_PRELOAD"] = (env.get("LD_PRELOAD", "") + " " + fault_library()).strip()
        env["ZELK_SWEEP_ARMED"] = "1"
    problems, skip = [], 0
    while True:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), group, str(skip)], cwd=folder, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = child.communicate(timeout=300)
            timed_out = False
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            timed_out = True
        current, n, started = None, None, skip - 1
        for line in out.splitlines():
            word, _, rest = line.partition(" ")
            if word == "begin":
                current, n, started = rest, None, started + 1
            elif word == "run":
                n = rest
            elif word in ("bad", "unarmed"):
                problems.append(line)
            elif word == "done":
                current = None
            elif word == "usable" and rest != "True":
                problems.append(f"the module answers wrongly after the sweep: {line}")
        if child.returncode == 0 and not timed_out:
            if not any(line.startswith("usable") for line in out.splitlines()):
                problems.append("the child ended without its check that the module still answers")
            return problems
        tail = " | ".join(err.strip().splitlines()[-3:])
        what = "did not finish" if timed_out else f"ended with {child.returncode}"
        problems.append(f"crash {current} N={n}: {what}: {tail}")
        if current is None or timed_out:
            return problems
        skip = started + 1


def assert_group_ends_in_memory_error(group, tmp_path):
    """Sweeps `group` in children with the failing allocator preloaded and
    fails with every problem found."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer's operator new comes first")
    if not fault_library():
        pytest.skip(f"{LIBRARY} is built with ZELK_BUILD_TESTS")
    problems = run_group(group, tmp_path)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("group", groups())
def test_failed_allocations_end_in_memory_error(group, tmp_path):
    assert_group_ends_in_memory_error(group, tmp_path)



# ---------------------------------------------------------------------------
# Store and JSON paths with memory run out: every allocation from the Nth on
# fails. The inputs nest (values within values, components within
# components, one object of every stored class), so that the trees dropped
# on the way out have levels below levels.

def nested_value():
    """A Python value of every kind the value codec stores, in containers
    within containers, holding a circuit matrix (a shared record)."""
    value = [None, True, 7, 1 << 80, 2.5, float("inf"), 1 + 2j, "text", b"\xff\x00", bytearray(b"ba"), {3, 4},
             frozenset({"f"}), np.arange(6.0).reshape(2, 3), np.float32(1.5), re.compile("a+", re.I), s_matrix()]
    for level in range(6):
        value = {"level": level, "items": [value, (level, [level] * 3)], ("key", level): {"deep": value}}
    return value


STORED_CLASSES = (
    "Circle", "Component", "Expression", "ExtrusionSpec", "FiberPort", "GaussianPort", "Interpolator", "Label",
    "LayerSpec", "LumpedModel", "MNAMatrix", "MaskSpec", "Model", "Path", "PathLengthMatching", "PoleResidueMatrix",
    "Polygon", "Port", "PortSpec", "Properties", "RandomVariable", "Rectangle", "Reference", "SMatrix",
    "Technology", "Terminal", "TimeDomainModel", "TimeSeries", "TimeStepper", "YMatrix", "ZMatrix")


def stored_objects():
    """One object of every class a store document holds, with properties,
    parametric data, update keywords and Python values that nest."""
    objects = [INSTANCES[name]() for name in STORED_CLASSES]
    for item in objects:
        if isinstance(getattr(item, "properties", None), zx.Properties):
            item.properties["values"] = [1, 2.5, "text"]
    solid_medium = orthovex.Medium(permittivity=2.25)
    vertices = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    solid = zx.Polyhedron(solid_medium, vertices, [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)])
    face = zx.Extruded(solid_medium, square(), (0, 1))
    top = design()
    top.add_reference(zx.Reference(parametric_straight(), (0, 20), model_updates={"value": nested_value()},
                                   s_matrix_kwargs={"n": [1, (2, 3)]}))
    return objects + [solid, face, zx.ConstructiveSolid(solid, face, "+"), top, nested_value()]


def registered():
    """The model and time-stepper classes of the stored objects, registered
    so that a document of them reads back."""
    zx.register_model_class(suite("test_model").CustomModel, type(lumped_model()))
    zx.register_time_stepper_class(Stepper)


def configured():
    """A configuration whose snapshot holds a technology and Python values."""
    zx.config.default_technology = tech()
    zx.config.default_kwargs = {"radius": 5.0, "Path": {"euler_fraction": 0.25, "nested": nested_value()}}
    zx.config.default_time_steppers = {"*": stepper()}


def stored_document():
    registered()
    configured()
    return cached("document", lambda: zx._export(*stored_objects())[1])


def calibre_results():
    """A Calibre results database with polygons, edges, edge pairs and cell
    placements."""
    records = ["TOP 1000", "R1", "3 3 1 date", "comment", "p 1 3", "0 0", "1000 0", "0 1000",
               "e 2 2", "0 0 1000 0", "0 100 1000 100", "e 3 3", "CN sub c 0 1 -1 0 500 0",
               "0 0 1 0", "1 1 2 2", "3 3 4 4", "R2", "1 1 0 date", "p 1 1", "CN sub2 0 1 -1 0 500 0", "5 5"]
    path = os.path.abspath("calibre.db")
    with open(path, "w") as file:
        file.write("\n".join(records) + "\n")
    return path


def with_configuration(*objects):
    configured()
    return A(*objects)


def lvs_run():
    verification, technology = verification_tools()
    return A(verification.lvs_design(technology), runset("r.lvs", verification.LVS_RUNSET), show_progress=False)


# Label: (function, argument set, runs of the default sweep). The runs that
# start the engine (a child process each) are fewer.
EXHAUSTED = {
    "_export": ("_export", lambda: A(*stored_objects()), 300),
    "_export to a file": ("_export", lambda: A(*stored_objects(), filename=os.path.abspath("store.json")), 100),
    "_export with the configuration": ("_export", lambda: with_configuration(design(), nested_value()), 200),
    "_dependencies": ("_dependencies", lambda: with_configuration(*stored_objects()), 300),
    "_import": ("_import", lambda: A(byte_repr=stored_document()), 300),
    "_import with the configuration": ("_import", lambda: A(byte_repr=stored_document(), set_config=True), 100),
    "load_drc_results": ("load_drc_results", lambda: A(drc_results(), show_progress=False), 30),
    "load_lvs_results": ("load_lvs_results", lambda: A(lvs_results(), show_progress=False), 30),
    "load_drc_results of Calibre": ("load_drc_results",
                                    lambda: A(calibre_results(), engine="calibre", show_progress=False), 200),
    "lvs_check": ("lvs_check", lvs_run, 30),
}


@pytest.mark.parametrize("label", EXHAUSTED)
def test_store_and_json_paths_with_memory_run_out_end_in_memory_error(label, tmp_path):
    assert_group_ends_in_memory_error(label, tmp_path)


# Documents written into memory, every allocation of the call failing in turn
# (alone): the buffer of the output grows at a few of them, late in the call,
# where the samples of the default schedule seldom fall.
EVERY_ALLOCATION = {
    "_export into memory": ("_export", lambda: A([(1, 0)] * 300, {"text": "t" * 2000})),
    "_content_repr": ("_content_repr", lambda: A([(1, 0)] * 300, {"text": "t" * 2000})),
}


@pytest.mark.parametrize("label", EVERY_ALLOCATION)
def test_documents_into_memory_end_in_memory_error_at_every_allocation(label, tmp_path):
    assert_group_ends_in_memory_error(label, tmp_path)


# Texts built in memory, every allocation of the call failing in turn
# (alone): a text whose buffer cannot grow ends the call in MemoryError, and
# a text that comes back is the whole one, as built without failures. The
# objects are large enough that the buffers grow several times.

def ring(count, radius, center=(0, 0)):
    return [(center[0] + radius * math.cos(2 * math.pi * k / count),
             center[1] + radius * math.sin(2 * math.pi * k / count)) for k in range(count)]


def large_polygon():
    return zx.Polygon(ring(400, 50.0), [ring(60, 10.0, (20, 0)), ring(60, 10.0, (-20, 0))])


def large_design():
    """A top cell placing a leaf of many points six times, with ports,
    labels that need escaping and a repetition."""
    leaf = component("leaf")
    leaf.add((1, 0), large_polygon(), zx.Circle(5, (60, 0)), zx.Label("leaf <&> \"1\"", (0, 60)))
    leaf.add((2, 0), zx.Path((0, 0), 0.5).segment((10, 0)).arc(0, 90, 5))
    top = zx.Component("top & co", tech())
    for k in range(6):
        top.add_reference(zx.Reference(leaf, (150 * k, 0), rotation=90 * k))
    top.add_reference(zx.Reference(leaf, (0, 200), columns=3, rows=2, spacing=(150, 150)))
    top.add_port(zx.Port((-60, 0), 0, port_spec()), "P0")
    top.add((3, 0), zx.Label("top", (0, -60)))
    return top


def large_s_matrix():
    frequencies = [1.9e14 + 1e11 * k for k in range(80)]
    values = [0.5 + 0.01j * k for k in range(80)]
    elements = {(a, b): values for a in ("a@0", "b@0", "c@1") for b in ("a@0", "b@0", "c@1")}
    ports = {"a": zx.Port((0, 0), 0, port_spec()), "b": zx.Port((5, 0), 180, port_spec()),
             "c": zx.Port((5, 5), 90, port_spec())}
    return zx.SMatrix(frequencies, elements, ports)


def large_time_series():
    return zx.TimeSeries({f"p{k}@0": [complex(t, -t) for t in range(60)] for k in range(6)}, 1e-12)


def mask_expression():
    """A mask of many operands, dilations and translations."""
    mask = zx.MaskSpec((1, 0))
    for k in range(2, 40):
        operand = zx.MaskSpec((k, k % 3), translation=(k * 0.25, -k))
        mask = (mask + operand if k % 3 else mask - operand) ** (0.01 * k)
    return mask


def mask_texts(mask):
    return str(mask), repr(mask), mask.format({(k, 0): f"L{k}" for k in range(40)})


def netlist_texts(top):
    """A netlist's text form with the texts of the warnings it gave (ports
    and terminals left unconnected), built afresh, not taken from a cache."""
    import warnings
    zx._clear_netlist_caches()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        netlist = top.get_netlist()
    return repr(netlist), [str(w.message) for w in caught]


def verilog_a_text(stepper):
    """The module written, read back: a write that failed leaves no file."""
    path = os.path.abspath("text.va")
    if os.path.exists(path):
        os.remove(path)
    try:
        stepper.write_verilog_a(path)
    except MemoryError:
        if os.path.exists(path):
            raise AssertionError("a failed write left a file") from None
        raise
    with open(path) as file:
        return file.read()


# Objects of every other kind whose text forms the module builds.
TEXT_KINDS = ("Circle", "Expression", "ExtrusionSpec", "FiberPort", "GaussianPort", "Interpolator", "Label",
              "LayerSpec", "MNAMatrix", "PathLengthMatching", "Port", "PortSpec", "Properties", "Rectangle",
              "Terminal", "TimeDomainModel", "YMatrix", "ZMatrix")


def text_forms(objects):
    return tuple(text(item) for item in objects for text in (repr, str))


def shortened(text, whole):
    """How `text` differs from `whole`."""
    if isinstance(text, tuple) and isinstance(whole, tuple) and len(text) == len(whole):
        return "; ".join(shortened(a, b) for a, b in zip(text, whole) if a != b)
    if not isinstance(text, str) or not isinstance(whole, str):
        return f"{text!r:.200} for {whole!r:.200}"
    at = next((i for i, (a, b) in enumerate(zip(text, whole)) if a != b), min(len(text), len(whole)))
    return f"{len(text)} characters for {len(whole)}, from {at} on {text[at:at + 40]!r}"


# Label: (make, text): make() builds the receiver, text(made) the texts.
TEXTS = {
    "repr of a polygon": (large_polygon, repr),
    "SVG of a polygon": (large_polygon, lambda polygon: polygon._repr_svg_()),
    "repr of a component": (large_design, repr),
    "SVG of a component": (large_design, lambda top: top._repr_svg_()),
    "SVG of a reference": (lambda: large_design().references[0], lambda reference: reference._repr_svg_()),
    "repr of a reference": (lambda: large_design().references[-1], repr),
    "repr of an S matrix": (large_s_matrix, repr),
    "repr of a time series": (large_time_series, repr),
    "repr of a pole-residue matrix": (pole_residue, repr),
    "repr of a path": (path, repr),
    "repr of a polyhedron": (polyhedron, repr),
    "repr of an extrusion": (extruded, repr),
    "reprs and str forms": (lambda: [INSTANCES[name]() for name in TEXT_KINDS], text_forms),
    "mask expression": (mask_expression, mask_texts),
    "netlist with its warnings": (design, netlist_texts),
    "Verilog-A module": (lambda: set_up(Exporting()), verilog_a_text),
}


@pytest.mark.parametrize("label", TEXTS)
def test_texts_end_in_memory_error_or_whole_at_every_allocation(label, tmp_path):
    assert_group_ends_in_memory_error(label, tmp_path)


# Calls short of memory: argument conversions that outgrow the memory left
# raise MemoryError; a raster (whose arguments are bounded) with the address
# space filled raises it or, having met its memory budget, returns a packet
# that says so. Either way the scene answers a small call afterwards.
RASTER = ("scene.raster(-10, -10, 30, 10, generation=0, content_width=512, content_height=512, "
          "viewport_width=512, viewport_height=512, viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0, "
          "display_mode='filled', max_depth=0, hidden_layers=[])")
SHORT_OF_MEMORY = {
    "query": ("scene.query(0, 0, 3, 3, hidden_layers=[(1, 0)] * 60_000_000)", {"MemoryError"}),
    "pick": ("scene.pick(0, 0, hidden_layers=[(1, 0)] * 60_000_000)", {"MemoryError"}),
    "raster": (f"fill(); {RASTER}", {"MemoryError", "result"}),
    "open top cell": ("zx._ViewportScene.open(PATH, top_cell='t' * 400_000_000, cache_dir='')", {"MemoryError"}),
    "open cache folder": ("zx._ViewportScene.open(PATH, cache_dir='c' * 400_000_000)", {"MemoryError"}),
    "open path": ("zx._ViewportScene.open('p' * 400_000_000, cache_dir='')", {"MemoryError"}),
}


@pytest.mark.parametrize("call, outcomes", SHORT_OF_MEMORY.values(), ids=SHORT_OF_MEMORY.keys())
def test_viewport_calls_short_of_memory(tmp_path, call, outcomes):
    path = str(tmp_path / "small.gds")
    zx.write_layout(path, hierarchy())
    out = run_limited(f"""
        PATH = {path!r}
        scene = zx._ViewportScene.open(PATH, cache_dir="")
        ballast = []

        def fill():
            for size in (1 << 20, 1 << 16):
                try:
                    while True:
                        ballast.append(bytearray(size))
                except MemoryError:
                    pass

        try:
            {call}
            print("result")
        except MemoryError:
            print("MemoryError")
        ballast.clear()
        print(len(scene.query(-10, -10, 30, 10)) > 0)
        """, memory=640 << 20, timeout=120)
    outcome, usable = out.split()
    assert outcome in outcomes and usable == "True"

if __name__ == "__main__":
    sweep(sys.argv[1], int(sys.argv[2]))
