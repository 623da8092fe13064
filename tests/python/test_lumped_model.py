"""Lumped models: the MNA assembly of a component's references and, through
the Python type, S parameters from stamps."""

import re

import pytest

import zelphane.extension as zx

GS = "\x1d"


def exact(message):
    return "^" + re.escape(message) + "$"


def pad():
    return zx.Terminal((1, 0), zx.Rectangle((0, 0), (1, 1)))


def two_terminal_cell(name="cell"):
    cell = zx.Component(name)
    cell.add_terminal(pad(), "a")
    cell.add_terminal(pad(), "b")
    return cell


class Mapping(dict):
    pass


@pytest.mark.parametrize("args, error, message", [
    ((None, [1e9]), TypeError, "Argument 'component' must be a 'Component' instance."),
    ((zx.Component("c"), [1e9], Mapping()), TypeError, "Argument 'kwargs' must be a dict or None."),
    ((zx.Component("c"), [1e9], []), TypeError, "Argument 'kwargs' must be a dict or None."),
])
def test_component_assembly_argument_errors(args, error, message):
    with pytest.raises(error, match=exact(message)):
        zx._assemble_component_mna(*args)


def test_component_assembly_needs_frequencies():
    with pytest.raises(TypeError, match="cannot be 'None'"):
        zx._assemble_component_mna(zx.Component("c"), None)
    with pytest.raises(TypeError):
        zx._assemble_component_mna(zx.Component("c"), [1e9], None, None)


def test_component_assembly_without_models_has_no_stamps():
    top = zx.Component("top")
    ref = top.add_reference(two_terminal_cell())
    top.add_virtual_net([(ref, "a"), "in"])
    mna = zx._assemble_component_mna(top, [1e9, 2e9], {})
    assert isinstance(mna, zx.MNAMatrix)
    assert list(mna.frequencies) == [1e9, 2e9]
    assert mna.elements == {}


# --- The Python type

from test_mna import FREQUENCIES, add, capacitor, mna, reference_s, resistor, s_of  # noqa: E402

import copy  # noqa: E402
import gc  # noqa: E402
import weakref  # noqa: E402

import numpy  # noqa: E402


class RCFilter(zx.LumpedModel):
    """Series resistor from "in" to "out", capacitor from "out" to ground."""

    def __init__(self, *, resistance, capacitance, **kwargs):
        super().__init__(resistance=resistance, capacitance=capacitance, **kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        self.calls = getattr(self, "calls", []) + [(component, list(frequencies), kwargs)]
        elements = add(resistor("in", "out", self.parametric_kwargs["resistance"]),
                       capacitor("out", None, self.parametric_kwargs["capacitance"], frequencies))
        return mna(frequencies, elements)


RC_PORTS = {"in": ("in", 50.0), "out": ("out", 50.0)}


def rc_filter(**kwargs):
    return RCFilter(resistance=50.0, capacitance=1e-12, **kwargs)


class Runner:
    """Reports the given statuses in turn, then stays at the last one."""

    def __init__(self, statuses, matrix=None):
        self.statuses = list(statuses)
        self.mna_matrix = matrix

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class Scripted(zx.LumpedModel):
    """start_mna answers with what the test put in `answer` (raised when it
    is an exception)."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        answer = type(self).answer
        if isinstance(answer, Exception):
            raise answer
        return answer() if callable(answer) else answer


class Skipped(zx.LumpedModel):
    def __init__(self):
        pass


def scripted(answer):
    Scripted.answer = answer
    return Scripted(port_map={"P": ("a", 50)})


def grounded_resistor(r=50.0):
    return mna([1e9], resistor("a", None, r), {"a": None})


def test_documented_example():
    model = rc_filter(port_map=RC_PORTS)
    assert repr(model) == ("RCFilter(resistance=50.0, capacitance=1e-12, "
                           "port_map={'in': ('in', 50.0), 'out': ('out', 50.0)})")
    assert str(model) == "RCFilter"
    assert isinstance(model, zx.Model)
    assert model.parametric_function == "__init__"
    assert model.parametric_kwargs == {"resistance": 50.0, "capacitance": 1e-12}
    assert model.port_map == RC_PORTS
    assert repr(rc_filter()) == "RCFilter(resistance=50.0, capacitance=1e-12)"
    with pytest.raises(TypeError):
        hash(model)


def test_init_takes_keywords_only_and_keeps_the_old_map_on_errors():
    with pytest.raises(RuntimeError, match=exact(
            "'LumpedModel.__init__()' takes no positional arguments. Use keyword arguments only in "
            "'super().__init__(...)'.")):
        zx.LumpedModel.__init__(rc_filter(), 1)
    model = rc_filter(port_map=RC_PORTS)
    with pytest.raises(TypeError, match=exact("'port_map' must be a dict.")):
        model.__init__(resistance=1.0, capacitance=2.0, port_map=[])
    assert model.port_map == RC_PORTS
    # Initialised again without a map (or with None) it keeps its map.
    model.__init__(resistance=1.0, capacitance=2.0, port_map=None)
    assert model.port_map == RC_PORTS
    assert model.parametric_kwargs == {"resistance": 1.0, "capacitance": 2.0}


@pytest.mark.parametrize("value, expected", [
    ({}, None),
    (None, None),
    ({"P1": ("in", 50)}, {"P1": ("in", 50.0)}),
    ({"P1": ("in", 50 + 0j)}, {"P1": ("in", 50.0)}),
    ({"P1": ("in", 50 + 1j)}, {"P1": ("in", 50 + 1j)}),
    ({"P1": ("sig", "", 50.0)}, {"P1": ("sig", "", 50.0)}),
    ({"B": ("x", 50.0), "A": ("y", "z", 25)}, {"A": ("y", "z", 25.0), "B": ("x", 50.0)}),
])
def test_port_map_round_trip(value, expected):
    model = rc_filter(port_map=RC_PORTS)
    model.port_map = value
    result = model.port_map
    assert result == expected
    if expected:
        assert list(result) == sorted(expected)
        assert all(type(a) is type(b) for k in expected for a, b in zip(result[k], expected[k]))


@pytest.mark.parametrize("value, error, message", [
    ({"P1": ("sig", None, 50.0)}, TypeError, "Differential port_map entries must use a non-empty reference terminal string."),
    ({"P1": ("a", "a", 50.0)}, ValueError, "A differential port_map entry must use distinct signal and reference terminals."),
    ({"P1": ["in", 50.0]}, TypeError, "'port_map' values must be tuples of (signal_terminal, impedance) or "
                                      "(signal_terminal, reference_terminal, impedance)."),
    ({1: ("in", 50.0)}, TypeError, "'port_map' keys must be strings (port names)."),
])
def test_failed_port_map_assignment_keeps_the_map(value, error, message):
    model = rc_filter(port_map=RC_PORTS)
    with pytest.raises(error, match=exact(message)):
        model.port_map = value
    assert model.port_map == RC_PORTS
    del model.port_map
    assert model.port_map is None


def uninitialized_message(member):
    return (f"LumpedModel instance is not initialized in '{member}'. "
            "Ensure derived __init__ calls super().__init__(...).")


@pytest.mark.parametrize("member, use", [
    ("port_map", lambda m: m.port_map),
    ("port_map", lambda m: setattr(m, "port_map", None)),
    ("properties", lambda m: m.properties),
    ("_id", lambda m: m._id),
    ("s_matrix", lambda m: m.s_matrix(zx.Component("c"), [1e9])),
    ("start", lambda m: m.start(zx.Component("c"), [1e9])),
    ("update", lambda m: m.update()),
    ("__copy__", copy.copy),
    ("__deepcopy__", copy.deepcopy),
])
def test_uninitialized_instance(member, use):
    model = Skipped()
    with pytest.raises(RuntimeError, match=exact(uninitialized_message(member))):
        use(model)


def test_plain_model_bridge_in_a_lumped_instance_is_refused():
    model = Skipped()
    zx.Model.__init__(model)
    with pytest.raises(TypeError, match=exact("LumpedModel instance holds a model that is not a lumped model.")):
        zx.LumpedModel.__init__(model, port_map=RC_PORTS)
    with pytest.raises(RuntimeError, match=exact(uninitialized_message("port_map"))):
        model.port_map


def test_uninitialized_instance_text_and_comparison():
    model = Skipped()
    assert repr(model) == "Skipped(<uninitialized>)"
    other = rc_filter()
    assert (model == other) is False and (model != other) is True
    assert (model == model) is False


def test_comparison_and_copies():
    model = rc_filter(port_map=RC_PORTS)
    model.properties["note"] = "mine"
    for made in (copy.copy(model), copy.deepcopy(model)):
        assert type(made) is RCFilter
        assert made is not model and made._id != model._id
        assert made.port_map == RC_PORTS
        assert made == model and not (made != model)
    assert model != rc_filter(port_map={"in": ("in", 25.0)})
    assert model != RCFilter(resistance=5.0, capacitance=1e-12, port_map=RC_PORTS)
    assert model.__eq__(zx.Model()) is NotImplemented
    assert (model == 3) is False
    with pytest.raises(TypeError):
        model < model


class NamedByNumber(type):
    @property
    def __name__(cls):
        return 5


class NumberNamed(RCFilter, metaclass=NamedByNumber):
    pass


class ReprNotText:
    def __repr__(self):
        return 5


class SkipsWhenAsked(RCFilter):
    def __init__(self, skip=False, **kwargs):
        if not skip:
            super().__init__(**kwargs)


def with_kwargs(kwargs, cls=RCFilter):
    model = cls(resistance=1.0, capacitance=0.0)
    model.parametric_kwargs = kwargs
    return model


@pytest.mark.parametrize("use, error, message", [
    (lambda: repr(NumberNamed(resistance=1.0, capacitance=0.0)), RuntimeError, "Invalid lumped model class name."),
    (lambda: repr(with_kwargs(None)), RuntimeError, "Invalid 'parametric_kwargs' in lumped model."),
    (lambda: repr(with_kwargs({1: 2})), RuntimeError, "Invalid 'parametric_kwargs' key in lumped model."),
    (lambda: repr(RCFilter(resistance=ReprNotText(), capacitance=0.0)), RuntimeError, "Invalid value repr."),
    (lambda: copy.copy(with_kwargs(None)), RuntimeError, "Missing parametric data in lumped model."),
    (lambda: copy.deepcopy(with_kwargs(None)), RuntimeError, "Missing parametric data in lumped model."),
    (lambda: copy.copy(with_kwargs({"skip": True}, SkipsWhenAsked)), TypeError, "Model copy did not return a model."),
    (lambda: copy.deepcopy(with_kwargs({"skip": True}, SkipsWhenAsked)), TypeError,
     "Model copy did not return a model."),
    (lambda: rc_filter().__deepcopy__(5), TypeError, "Deepcopy memo must be a dictionary."),
    (lambda: setattr(rc_filter(), "properties", 5), TypeError, "Value must be an instance of 'Properties'."),
    (lambda: setattr(rc_filter(), "_id", "01234567-89abcdef0123456789abcdef"), RuntimeError, "invalid uuid string"),
    (lambda: rc_filter().setup_time_stepper(5, 1e-12), TypeError, "'component' must be a Component instance."),
    (lambda: rc_filter(port_map={"in": ("in", 50.0)}).start(5, [1e9]), TypeError,
     "'component' must be a Component instance."),
])
def test_member_errors(use, error, message):
    with pytest.raises(error, match=exact(message)):
        use()


def test_identifier_text_forms():
    model = rc_filter()
    model._id = "{" + "0123456789ABCDEF" * 2 + "}"
    assert model._id == "01234567-89ab-cdef-0123-456789abcdef"


def test_update_keeps_the_instance():
    model = rc_filter(port_map=RC_PORTS)
    model.properties["note"] = "kept"
    identifier = model._id
    assert model.update(resistance=10.0) is model
    assert model.parametric_kwargs == {"resistance": 10.0, "capacitance": 1e-12}
    assert model._id == identifier and model.properties["note"] == [b"kept"]
    assert model.port_map == RC_PORTS
    model.update(port_map={"x": ("in", 75.0)})
    assert model.port_map == {"x": ("in", 75.0)}
    assert "port_map" not in model.parametric_kwargs


def test_abstract_start_mna():
    with pytest.raises(NotImplementedError, match=exact(
            "Classes derived from LumpedModel must implement a 'start_mna' method.")):
        zx.LumpedModel(port_map={"P": ("a", 50)}).s_matrix(zx.Component("c"), [1e9], show_progress=False)


# --- S parameters of lumped models


def test_rc_filter_against_nodal_reference(capfd):
    component = zx.Component("c")
    model = rc_filter(port_map={"in": ("in", 50.0), "out": ("out", 30 + 5j)})
    result = model.s_matrix(component, FREQUENCIES, model_kwargs={"extra": 1})
    assert capfd.readouterr().out == "Starting...\rProgress: 100% \n"
    assert model.calls[0][0] is component and model.calls[0][2] == {"extra": 1}
    elements = add(resistor("in", "out", 50.0), capacitor("out", None, 1e-12, FREQUENCIES))
    elements = {key: numpy.broadcast_to(value, (len(FREQUENCIES),)) for key, value in elements.items()}
    ports, expected = reference_s(elements, ["in", "out"], model.port_map, len(FREQUENCIES))
    numpy.testing.assert_allclose(s_of(result, ports), expected, rtol=1e-10, atol=1e-12)


def test_component_ports_are_attached():
    component = zx.Component("c")
    component.add_port(zx.Port((0, 0), 0, zx.PortSpec("Strip", 1.5, (-0.5, 0.75))), "in")
    result = rc_filter(port_map=RC_PORTS).s_matrix(component, [1e9], show_progress=False)
    assert result.ports["in"] is component.ports["in"]
    assert result.ports["out"] is None


class Reinitializing(zx.LumpedModel):
    """start_mna re-initializes its component, which frees the component's
    old core unless the run holds it."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        component.__init__("other")
        gc.collect()
        # Reuse the freed memory.
        for i in range(200):
            zx.Component(f"filler{i}").add_port(zx.Port((i, 0), 0, zx.PortSpec("Strip", 1.5, (-0.5, 0.75))), "Q")
        return grounded_resistor(50.0)


@pytest.mark.parametrize("run", [
    lambda model, component: model.s_matrix(component, [1e9], show_progress=False),
    lambda model, component: model.start(component, [1e9]).s_matrix,
])
def test_component_reinitialized_by_its_model_keeps_the_run_sound(run):
    component = zx.Component("c")
    component.add_port(zx.Port((0, 0), 0, zx.PortSpec("Strip", 1.5, (-0.5, 0.75))), "P")
    port = component.ports["P"]
    result = run(Reinitializing(port_map={"P": ("a", 50.0)}), component)
    assert component.name == "other"
    assert result.ports["P"] is port
    numpy.testing.assert_allclose(result.elements[("P@0", "P@0")], [0], atol=1e-12)


def test_empty_port_map_is_refused_before_running(capfd):
    model = rc_filter()
    with pytest.raises(RuntimeError, match=exact(
            "LumpedModel port_map is empty. Must specify terminal-to-port mapping.")):
        model.s_matrix(zx.Component("c"), [1e9])
    assert not hasattr(model, "calls")
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, error, message", [
    ((zx.Component("c"), []), RuntimeError, "Argument 'frequencies' cannot be empty."),
    ((None, [1e9]), TypeError, "'component' must be a Component instance."),
])
def test_run_argument_errors(args, error, message):
    model = rc_filter(port_map=RC_PORTS)
    with pytest.raises(error, match=exact(message)):
        model.s_matrix(*args)
    with pytest.raises(error, match=exact(message)):
        model.start(*args)


def test_model_kwargs_must_be_a_dict():
    with pytest.raises(TypeError, match=exact("Extra arguments must be passed as a keyword arguments dict.")):
        rc_filter(port_map=RC_PORTS).s_matrix(zx.Component("c"), [1e9], model_kwargs=[("a", 1)])


def test_model_exceptions_reach_the_caller(capfd):
    model = scripted(ValueError("boom"))
    with pytest.raises(ValueError, match="^boom$"):
        model.s_matrix(zx.Component("c"), [1e9])
    assert capfd.readouterr().out == "Starting...\r"
    component = zx.Component("c")
    component.add_model(model, "M")
    with pytest.raises(ValueError, match="^boom$"):
        component.s_matrix([1e9], show_progress=False)


def test_runner_progress_lines(capfd):
    statuses = [{"message": "running", "progress": p} for p in (12.7, 150, -3)]
    statuses.append({"message": "success", "progress": 100})
    model = scripted(lambda: Runner(statuses, grounded_resistor(150.0)))
    result = model.s_matrix(zx.Component("c"), [1e9])
    assert capfd.readouterr().out == ("Starting...\rProgress: 12% \\\rProgress: 100% |\rProgress: 0% /\r"
                                      "Progress: 100% \n")
    numpy.testing.assert_allclose(result.elements[("P@0", "P@0")], [0.5])


@pytest.mark.parametrize("status, error, message, printed", [
    ([], TypeError, "LumpedModel status must be a dictionary.", ""),
    ({"message": "success"}, RuntimeError,
     "LumpedModel status dictionary must contain keys 'message' and 'progress'.", ""),
    ({"message": "running", "progress": "half"}, TypeError,
     "LumpedModel status 'progress' must be a number in the range 0-100.", ""),
    ({"message": 1, "progress": 0}, RuntimeError,
     "LumpedModel status 'message' must be one of 'success', 'error', or 'running'.", ""),
    ({"message": "done", "progress": 0}, RuntimeError,
     "LumpedModel status 'message' must be one of 'success', 'error', or 'running' (found 'done').",
     "Progress: error\n"),
    ({"message": "error", "progress": 0, "error": "boom"}, RuntimeError,
     "LumpedModel run resulted in error: boom", "Progress: error\n"),
    ({"message": "error", "progress": 0}, RuntimeError, "LumpedModel run resulted in error.", "Progress: error\n"),
    ({"message": "success", "progress": 100}, RuntimeError,
     "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute.", "Progress: 100% \n"),
])
def test_runner_status_errors(capfd, status, error, message, printed):
    model = scripted(lambda: Runner([status]))
    with pytest.raises(error, match=exact(message)):
        model.s_matrix(zx.Component("c"), [1e9])
    assert capfd.readouterr().out == "Starting...\r" + printed


@pytest.mark.parametrize("answer, name", [(5, "int"), (None, "NoneType"), (object(), "object")])
def test_start_mna_answering_neither_matrix_nor_runner(answer, name):
    model = scripted(lambda: answer)
    message = f"start_mna() must return an MNAMatrix or a runner with a 'status' attribute, not '{name}'."
    component = zx.Component("c")
    component.add_model(model, "M")
    for run in (lambda: model.s_matrix(component, [1e9], show_progress=False),
                lambda: component.s_matrix([1e9], show_progress=False),
                lambda: model.start(component, [1e9]).status):
        with pytest.raises(TypeError, match=exact(message)) as info:
            run()
        assert isinstance(info.value.__cause__, AttributeError)


def test_start_and_its_runner():
    component = zx.Component("c")
    model = rc_filter(port_map=RC_PORTS)
    runner = model.start(component, FREQUENCIES, extra=2)
    assert model.calls[0][2] == {"extra": 2}
    assert type(runner).__name__ == "LumpedModelRunner"
    assert runner.status == {"message": "success", "progress": 100.0}
    assert isinstance(runner.mna_matrix, zx.MNAMatrix)
    first = runner.s_matrix
    assert first is runner.s_matrix
    numpy.testing.assert_allclose(first.frequencies, FREQUENCIES)
    with pytest.raises(TypeError):
        type(runner)()


def test_runner_follows_its_computation():
    status = {"message": "running", "progress": 40}
    runner_object = Runner([status])
    runner = scripted(lambda: runner_object).start(zx.Component("c"), [1e9])
    assert runner.status is status
    assert runner.mna_matrix is None and runner.s_matrix is None
    runner_object.mna_matrix = grounded_resistor(50.0)
    numpy.testing.assert_allclose(runner.s_matrix.elements[("P@0", "P@0")], [0], atol=1e-12)
    # The S matrix in hand, the runner reports success whatever it says.
    assert runner.status == {"message": "success", "progress": 100.0}


def test_cost_estimate_runs_start_mna():
    model = rc_filter(port_map=RC_PORTS)
    assert model.estimate_cost(zx.Component("c"), [1e9]) == 0.0
    assert model.calls[0][2] == {"cost_estimation": True}


def test_start_refuses_an_empty_port_map_before_running():
    model = rc_filter()
    with pytest.raises(RuntimeError, match=exact("LumpedModel.start() requires a non-empty port_map.")):
        model.start(zx.Component("c"), [1e9])
    assert not hasattr(model, "calls")


def test_dropped_models_are_freed():
    component = zx.Component("c")
    refs = []
    for _ in range(200):
        model = rc_filter(port_map=RC_PORTS)
        model.s_matrix(component, [1e9], show_progress=False)
        model.start(component, [1e9]).s_matrix
        refs.append(weakref.ref(model))
        del model
    gc.collect()
    assert all(ref() is None for ref in refs)

    # Held by a component, a model outlives every Python name for it.
    component.add_model(rc_filter(port_map=RC_PORTS), "RC")
    held = weakref.ref(component.models["RC"])
    gc.collect()
    assert held() is not None and held().port_map == RC_PORTS
    del component
    gc.collect()
    assert held() is None


# --- Assembly of a component's references


class Resistor(zx.LumpedModel):
    def __init__(self, *, resistance, **kwargs):
        super().__init__(resistance=resistance, **kwargs)

    def start_mna(self, component, frequencies, scale=1.0, **kwargs):
        return mna(frequencies, resistor("a", "b", self.parametric_kwargs["resistance"] * scale),
                   {"a": None, "b": None})


def resistor_cell(name, resistance):
    cell = two_terminal_cell(name)
    cell.add_model(Resistor(resistance=resistance), "R")
    return cell


def test_component_assembly_of_lumped_references():
    top = zx.Component("top")
    first = top.add_reference(resistor_cell("r1", 50.0))
    second = top.add_reference(resistor_cell("r2", 25.0))
    top.add_virtual_net([(first, "b"), (second, "a")])
    top.add_virtual_net([(first, "a"), "in"])
    top.add_virtual_net([(second, "b"), "out"])
    mna_matrix = zx._assemble_component_mna(top, FREQUENCIES, {"scale": 2.0})
    middle = "0" + GS + "b"
    assert sorted(mna_matrix.terminals) == sorted(["in", "out", middle])
    result = zx._mna_to_s(mna_matrix, {"in": ("in", 50.0), "out": ("out", 50.0)})
    # 150 ohm in series between two 50 ohm ports.
    numpy.testing.assert_allclose(result.elements[("in@0", "in@0")], [0.6] * 3, atol=1e-12)
    numpy.testing.assert_allclose(result.elements[("in@0", "out@0")], [0.4] * 3, atol=1e-12)


def test_component_assembly_survives_a_model_reinitializing_the_component():
    class Reinitializing(Resistor):
        def start_mna(self, component, frequencies, top=None, **kwargs):
            if top.name == "top":
                top.__init__("other")
                gc.collect()
                for i in range(200):
                    filler = zx.Component(f"filler{i}")
                    filler.add_reference(two_terminal_cell())
            return super().start_mna(component, frequencies, **kwargs)

    top = zx.Component("top")
    cells = []
    for name in ("r1", "r2"):
        cells.append(two_terminal_cell(name))
        cells[-1].add_model(Reinitializing(resistance=50.0), "R")
    first, second = (top.add_reference(cell) for cell in cells)
    top.add_virtual_net([(first, "b"), (second, "a")])
    top.add_virtual_net([(first, "a"), "in"])
    top.add_virtual_net([(second, "b"), "out"])
    mna_matrix = zx._assemble_component_mna(top, [1e9], {"top": top})
    assert top.name == "other"
    result = zx._mna_to_s(mna_matrix, {"in": ("in", 50.0), "out": ("out", 50.0)})
    numpy.testing.assert_allclose(result.elements[("in@0", "out@0")], [0.5], atol=1e-12)


def test_component_assembly_refuses_wave_port_connections():
    spec = zx.PortSpec("Strip", 1.5, (-0.5, 0.75))
    cell = zx.Component("cell")
    cell.add_port(zx.Port((0, 0), 0, spec), "P0")
    cell.add_port(zx.Port((10, 0), 180, spec), "P1")
    top = zx.Component("top")
    top.add_reference(cell)
    top.add_reference(zx.Reference(cell, (10, 0)))
    with pytest.raises(RuntimeError, match=exact(
            "Component 'top' contains physical, butt-coupled, or virtual wave port connections that cannot be "
            "assembled into one MNA block.")):
        zx._assemble_component_mna(top, [1e9])


def test_component_assembly_errors_from_models():
    class Failing(Resistor):
        def start_mna(self, component, frequencies, **kwargs):
            raise KeyError("boom")

    top = zx.Component("top")
    cell = two_terminal_cell()
    cell.add_model(Failing(resistance=1.0), "R")
    top.add_reference(cell)
    with pytest.raises(KeyError, match="boom"):
        zx._assemble_component_mna(top, [1e9])
    plain = two_terminal_cell("plain")
    plain.add_model(zx.Model(), "M")
    top = zx.Component("top")
    top.add_reference(plain)
    with pytest.raises(RuntimeError, match=exact("Reference 0 has no active lumped model for the frequency sweep.")):
        zx._assemble_component_mna(top, [1e9])


# --- Lumped models held by components and stored

from helpers import store_round_trip  # noqa: E402


class RCFilterLumpedModel(RCFilter):
    pass


class LumpedModel(RCFilter):
    pass


def test_component_s_matrix_through_the_active_lumped_model():
    component = zx.Component("c")
    names = [component.add_model(cls(resistance=50.0, capacitance=0.0), set_active="electrical")
             for cls in (RCFilterLumpedModel, LumpedModel, RCFilter)]
    assert names == ["RCFilter", "LumpedModel", "RCFilter1"]
    component.models["RCFilter1"].port_map = RC_PORTS
    result = component.s_matrix([1e9, 2e9], show_progress=False)
    # 50 ohm in series between two 50 ohm ports, the capacitance 0.
    numpy.testing.assert_allclose(result.elements[("in@0", "in@0")], [1 / 3] * 2, atol=1e-12)
    numpy.testing.assert_allclose(result.elements[("in@0", "out@0")], [2 / 3] * 2, atol=1e-12)


@pytest.fixture
def registered():
    saved = dict(zx._model_registry)
    zx.register_model_class(RCFilter)
    yield
    zx._model_registry.clear()
    zx._model_registry.update(saved)


def test_stored_lumped_model_round_trip(registered):
    ports = {"a": ("x", 50.0), "b": ("y", "", 25 + 5j), "c": ("z", "y", 1e-3)}
    model = RCFilter(resistance=10.0, capacitance=2e-12, port_map=ports)
    model.properties["tag"] = 5
    (loaded,) = store_round_trip(model)
    assert type(loaded) is RCFilter and loaded is not model
    assert loaded.port_map == ports
    assert loaded.parametric_kwargs == {"resistance": 10.0, "capacitance": 2e-12}
    assert loaded.properties["tag"] == [5]
    assert loaded == model

    component = zx.Component("c")
    component.add_model(rc_filter(port_map=RC_PORTS), "RC", set_active="electrical")
    (stored,) = store_round_trip(component)
    assert stored.models["RC"].port_map == RC_PORTS
    expected = component.s_matrix(FREQUENCIES, show_progress=False).elements
    numpy.testing.assert_allclose(stored.s_matrix(FREQUENCIES, show_progress=False).elements[("in@0", "out@0")],
                                  expected[("in@0", "out@0")], rtol=1e-12)


class WrongCopy(RCFilter):
    def __deepcopy__(self, memo):
        return zx.Model()


class HollowCopy(RCFilter):
    def __deepcopy__(self, memo):
        return Skipped()


@pytest.mark.parametrize("make", [lambda c: c.copy(deep=True), copy.copy, copy.deepcopy])
def test_component_copies_carry_lumped_models(make):
    component = zx.Component("c")
    model = rc_filter(port_map=RC_PORTS)
    component.add_model(model, "RC")
    made = make(component)
    copied = made.models["RC"]
    assert isinstance(copied, RCFilter)
    assert copied.port_map == RC_PORTS and copied == model


@pytest.mark.parametrize("cls, message", [
    (WrongCopy, "Method '__deepcopy__' from lumped model did not return a 'LumpedModel' subclass."),
    (HollowCopy, "Method '__deepcopy__' from lumped model returned an uninitialized 'LumpedModel'."),
])
def test_component_copy_refuses_an_unusable_model_copy(cls, message):
    component = zx.Component("c")
    component.add_model(cls(resistance=1.0, capacitance=0.0), "RC")
    with pytest.raises(TypeError, match=exact(message)):
        component.copy(deep=True)
