"""Python models: subclassing, the runner protocol, copies, comparison, the
class registry and stored forms."""
import copy
import gc
import warnings
import weakref

import numpy as np
import pytest

import zelphane.extension as zx
from helpers import interrupt_child, store_round_trip, store_round_trip_changed


def matrix(frequencies, value=0.5):
    return zx.SMatrix(list(frequencies), {("P0@0", "P1@0"): [value] * len(frequencies)})


class CustomModel(zx.Model):
    """Answers at once; records the arguments of every start."""

    def __init__(self, coeff=1, **kwargs):
        super().__init__(coeff=coeff, **kwargs)
        self.coeff = coeff
        self.calls = []

    def start(self, component, frequencies, **kwargs):
        self.calls.append((component, np.array(frequencies), kwargs))
        return matrix(frequencies, self.coeff)


class Runner:
    """Reports the given statuses one poll after another, the last one
    repeated; its result is `s_matrix`."""

    def __init__(self, statuses, s_matrix=None):
        self.statuses = list(statuses)
        self.s_matrix = s_matrix

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class RunnerModel(zx.Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def start(self, component, frequencies, **kwargs):
        return self.runner


class Uninitialized(zx.Model):
    def __init__(self):
        pass


@pytest.fixture
def component():
    with pytest.warns(RuntimeWarning):
        return zx.Component("cell")


def run_with(statuses, s_matrix=None):
    model = RunnerModel()
    model.runner = Runner(statuses, s_matrix)
    return model


def test_subclass_text_forms_and_parametric_data(component):
    model = CustomModel(coeff=5e-15j)
    assert repr(model) == "CustomModel(coeff=5e-15j)"
    assert str(model) == "CustomModel"
    assert model.parametric_function == "__init__"
    assert model.parametric_kwargs == {"coeff": 5e-15j}
    assert len(model._id) == 36
    # The automatic name is the class name without its "Model" ending.
    assert component.add_model(model) == "Custom"
    assert component.add_model(CustomModel()) == "Custom1"

    class Model2(zx.Model):
        pass

    assert component.add_model(Model2()) == "Model2"


def test_base_methods_and_positional_init():
    model = zx.Model()
    with pytest.raises(NotImplementedError, match="must implement a 'start' method"):
        model.start(None, [1.0])
    with pytest.raises(NotImplementedError, match="'autograd_smatrix' method"):
        model.autograd_smatrix(anything=1)
    assert model.transform((1, 2), 90, x_reflection=True) is model
    with pytest.raises(RuntimeError, match=r"^'Model.__init__\(\)' takes no positional arguments"):
        zx.Model(1)


@pytest.mark.parametrize(
    "use, member",
    [
        (lambda m: m.update(), "update"),
        (lambda m: copy.copy(m), "__copy__"),
        (lambda m: copy.deepcopy(m), "__deepcopy__"),
        (lambda m: m.properties, "properties"),
        (lambda m: m._id, "_id"),
        (lambda m: m.s_matrix(None, [1.0]), "s_matrix"),
    ],
)
def test_uninitialized_instances_name_the_member(use, member):
    model = Uninitialized()
    message = f"Model instance is not initialized in '{member}'. Ensure derived __init__ calls super().__init__(...)."
    with pytest.raises(RuntimeError) as info:
        use(model)
    assert str(info.value) == message
    assert repr(model) == "Uninitialized(<uninitialized>)"
    assert model != model and not (model == CustomModel())


class UninitializedLumped(zx.LumpedModel):
    def __init__(self):
        pass


def modelled():
    component = zx.Component("c")
    component.add_model(CustomModel(), "m")
    return component


PARAMETRIC_UNINITIALIZED = "Model instance is not initialized. Ensure derived __init__ calls super().__init__(...)."


@pytest.mark.parametrize("kind", [Uninitialized, UninitializedLumped])
@pytest.mark.parametrize(
    "use",
    [
        lambda m: m.parametric_function,
        lambda m: setattr(m, "parametric_function", "f"),
        lambda m: m.parametric_kwargs,
        lambda m: setattr(m, "parametric_kwargs", {"a": 1}),
        lambda m: m.random_variables,
        lambda m: setattr(m, "random_variables", []),
        lambda m: zx.RandomVariable("x", m, value=1),
        lambda m: zx.RandomVariable("x", parent=m, value_range=(0, 1)),
        lambda m: zx.s_matrix(modelled(), [1e9], ("x", m), show_progress=False),
        lambda m: zx.s_matrix(modelled(), [1e9], ("x", m, {"value": 1}), show_progress=False),
    ],
    ids=["get-function", "set-function", "get-kwargs", "set-kwargs", "get-variables", "set-variables",
         "variable-parent", "variable-parent-keyword", "monte-carlo-variable", "monte-carlo-new-variable"],
)
def test_uninitialized_instances_as_parametric_objects(kind, use):
    """The parametric attributes, and a random variable whose parent is the
    model, tell the author of the subclass what is missing."""
    model = kind()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the default technology made for the component
        with pytest.raises(RuntimeError) as info:
            use(model)
    assert str(info.value) == PARAMETRIC_UNINITIALIZED
    assert repr(model) == f"{kind.__name__}(<uninitialized>)"


def test_identifier_and_properties_attributes():
    model = CustomModel()
    model._id = "{0123456789ABCDEF0123456789ABCDEF}"
    assert model._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(RuntimeError, match="^invalid uuid string$"):
        model._id = "0123"
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'"):
        model.properties = {"a": 1}
    source = zx.Properties()
    source["a"] = 1
    model.properties = source
    source["a"] = 2
    assert model.properties["a"] == [1]


def test_s_matrix_taken_at_once_with_progress(component, capfd):
    model = CustomModel(coeff=0.25)
    result = model.s_matrix(component, [1e14, 2e14], model_kwargs={"extra": 3})
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 100% \n"
    assert result.elements[("P0@0", "P1@0")].tolist() == [0.25, 0.25]
    (seen, frequencies, kwargs), = model.calls
    assert seen is component and frequencies.tolist() == [1e14, 2e14] and kwargs == {"extra": 3}

    model.s_matrix(component, [1e14], show_progress=False)
    assert capfd.readouterr().out == ""
    assert model.calls[-1][2] == {}


def test_runner_polled_with_progress_lines(component, capfd):
    done = matrix([1e14])
    model = run_with(
        [{"message": "running", "progress": p} for p in (12.7, 150, -3)] + [{"message": "success", "progress": 100}],
        done,
    )
    result = model.s_matrix(component, [1e14])
    out = capfd.readouterr().out
    assert out == "Starting\u2026\rProgress: 12% \\\rProgress: 100% |\rProgress: 0% /\rProgress: 100% \n"
    assert result.elements == done.elements


@pytest.mark.parametrize(
    "status, s_matrix, error, message, error_line",
    [
        ({"message": "done", "progress": 1}, None, RuntimeError,
         "Model status 'message' must be one of 'success', 'error', or 'running' (found 'done').", True),
        ({"message": "running"}, None, RuntimeError,
         "Model status dictionary must contain keys 'message' and 'progress'.", False),
        ({"message": "running", "progress": "50"}, None, TypeError,
         "Model status 'progress' must be a number in the range 0-100.", False),
        ({"message": 3, "progress": 50}, None, RuntimeError,
         "Model status 'message' must be one of 'success', 'error', or 'running'.", False),
        (["message"], None, TypeError, "Model status must be a dictionary.", False),
        ({"message": "error", "progress": 0, "error": "boom"}, None, RuntimeError,
         "Model run resulted in error: boom", True),
        ({"message": "error", "progress": 0, "tasks": {"a": {"error": "x"}, "b": {}}}, None, RuntimeError,
         "Model run resulted in error: \nError from task a: x", True),
        ({"message": "error", "progress": 0, "tasks": {"b": {}}}, None, RuntimeError,
         "Model run resulted in error.", True),
        ({"message": "success", "progress": 100}, None, TypeError,
         "Attribute 's_matrix' from model result is not an SMatrix instance.", False),
    ],
)
def test_status_errors(component, capfd, status, s_matrix, error, message, error_line):
    model = run_with([status], s_matrix)
    with pytest.raises(error) as info:
        model.s_matrix(component, [1e14])
    assert str(info.value) == message
    out = capfd.readouterr().out
    assert out.endswith("Progress: error\n") == error_line
    # Through the component the same exception arrives.
    component.add_model(model)
    with pytest.raises(error) as info:
        component.s_matrix([1e14], show_progress=False)
    assert str(info.value) == message


@pytest.mark.parametrize("call", ["model.s_matrix(component, [1e14], show_progress=False)",
                                  "model.estimate_cost(component, [1e14])",
                                  "component.s_matrix([1e14], show_progress=False)"])
def test_ctrl_c_ends_the_wait_for_a_runner_that_never_finishes(call):
    # The status is read without running Python code, which alone would
    # have run the signal handlers.
    out, err, code = interrupt_child(f"""
        import zelphane.extension as zx

        class Stuck:
            status = {{"message": "running", "progress": 5}}

        class Waiting(zx.Model):
            def start(self, component, frequencies, **kwargs):
                return Stuck()

        component = zx.Component("cell")
        model = Waiting()
        component.add_model(model)
        print("ready", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted")
        """, delay=0.5)
    assert (out, code) == ("interrupted\n", 0), err


def test_status_lookup_errors_pass_through(component):
    class Broken:
        @property
        def status(self):
            raise KeyError("gone")

    model = RunnerModel()
    model.runner = Broken()
    with pytest.raises(KeyError, match="gone"):
        model.s_matrix(component, [1e14], show_progress=False)


class Statusless:
    pass


@pytest.mark.parametrize("answer, name", [(5, "int"), (None, "NoneType"), (Statusless(), "Statusless")])
def test_start_answering_neither_result_nor_runner(component, answer, name):
    model = RunnerModel()
    model.runner = answer
    message = f"start() must return an SMatrix or a runner with a 'status' attribute, not '{name}'."
    component.add_model(model)
    for run in (lambda: model.s_matrix(component, [1e14], show_progress=False),
                lambda: component.s_matrix([1e14], show_progress=False),
                lambda: model.estimate_cost(component, [1e14])):
        with pytest.raises(TypeError) as info:
            run()
        assert str(info.value) == message
        assert isinstance(info.value.__cause__, AttributeError)


def test_s_matrix_argument_errors(component):
    model = CustomModel()
    with pytest.raises(RuntimeError, match=r"^Argument 'frequencies' cannot be empty\.$"):
        model.s_matrix("not a component", [])
    with pytest.raises(TypeError, match=r"^'component' must be a Component instance\.$"):
        model.s_matrix("not a component", [1.0])

    class Kwargs(dict):
        pass

    with pytest.raises(TypeError, match="^Extra arguments must be passed as a keyword arguments dict.$"):
        model.s_matrix(component, [1.0], model_kwargs=Kwargs())
    assert model.calls == []


def test_estimate_cost():
    class Costly(zx.Model):
        def __init__(self):
            super().__init__()

        def start(self, *args, **kwargs):
            self.seen = (args, kwargs)
            return Runner([{"message": "success", "progress": 100, "tasks": self.tasks}])

    model = Costly()
    model.tasks = {"a": {"estimated_cost": 2}, "b": {"estimated_cost": 0.5}, "c": 7}
    assert model.estimate_cost(1, cost_estimation=False, x=2) == 2.5
    assert model.seen == ((1,), {"cost_estimation": True, "x": 2})
    model.tasks = None
    assert model.estimate_cost() == 0.0
    model.tasks = {"a": {"estimated_cost": "many"}}
    with pytest.raises(TypeError):
        model.estimate_cost()
    assert CustomModel().estimate_cost(None, [1.0]) == 0.0


def test_update_reruns_init_and_keeps_identity():
    model = CustomModel(coeff=2, label="a")
    model.properties["note"] = "kept"
    ident = model._id
    assert model.update(coeff=1) is model
    assert model.coeff == 1 and model.parametric_kwargs == {"coeff": 1, "label": "a"}
    assert model._id == ident and model.properties["note"] == [b"kept"]
    with pytest.raises(TypeError):
        model.update(1, 2, 3)


def test_copies_and_equality():
    model = CustomModel(coeff=[1, 2])
    shallow, deep = copy.copy(model), copy.deepcopy(model)
    for made in (shallow, deep):
        assert type(made) is CustomModel and made is not model
        assert made._id != model._id
        assert made == model
    assert shallow.coeff is model.coeff
    assert deep.coeff == model.coeff and deep.coeff is not model.coeff
    assert CustomModel(coeff=3) != model
    assert model.__eq__(3) is NotImplemented
    assert model != 3
    with pytest.raises(TypeError):
        hash(model)


def test_dropped_models_are_freed():
    cell = zx.Component("cell", zx.basic_technology())
    refs = []
    for _ in range(50):
        model = CustomModel(coeff=1)
        model.s_matrix(cell, [1e14], show_progress=False)
        copy.deepcopy(model)
        refs.append(weakref.ref(model))
        del model
    gc.collect()
    assert all(r() is None for r in refs)


def test_component_keeps_its_model_alive():
    cell = zx.Component("cell", zx.basic_technology())
    model = CustomModel(coeff=7)
    ref = weakref.ref(model)
    cell.add_model(model, "m")
    del model
    gc.collect()
    assert ref() is cell.models["m"]
    assert cell.s_matrix([1e14], show_progress=False).elements[("P0@0", "P1@0")].tolist() == [7]
    cell.remove_model("m")
    gc.collect()
    assert ref() is None


def test_register_model_class():
    saved = dict(zx._model_registry)
    try:
        zx.register_model_class(CustomModel, RunnerModel)
        assert zx._model_registry["CustomModel"] is CustomModel
        with pytest.raises(TypeError, match=r"^Argument 0 is not a subclass of 'Model'\.$"):
            zx.register_model_class(int)

        class Late(zx.Model):
            pass

        with pytest.raises(TypeError):
            zx.register_model_class(Late, 5)
        assert zx._model_registry["Late"] is Late
        assert zx.register_model_class() is None
        assert zx.register_model_class.__text_signature__ == "(*model_classes)"
    finally:
        zx._model_registry.clear()
        zx._model_registry.update(saved)


@pytest.fixture
def registered():
    saved = dict(zx._model_registry)
    zx.register_model_class(CustomModel)
    yield
    zx._model_registry.clear()
    zx._model_registry.update(saved)


def test_stored_model_round_trip(registered):
    model = CustomModel(coeff=2 + 1j, label="x")
    variable = zx.RandomVariable("v", value=1)
    model.random_variables = [variable]
    model.properties["tag"] = 5
    (loaded,) = store_round_trip(model)
    assert type(loaded) is CustomModel and loaded is not model
    assert loaded.parametric_kwargs == {"coeff": 2 + 1j, "label": "x"}
    assert loaded.parametric_function == "__init__"
    assert [v.name for v in loaded.random_variables] == ["v"]
    assert loaded.properties["tag"] == [5]
    assert loaded == model


def test_stored_component_models_round_trip(registered):
    cell = zx.Component("cell", zx.basic_technology())
    cell.add_model(CustomModel(coeff=3), "optical", set_active="optical")
    cell.add_model(CustomModel(coeff=4), "electrical", set_active="electrical")
    (loaded,) = store_round_trip(cell)
    assert sorted(loaded.models) == ["electrical", "optical"]
    assert loaded.active_model_name == {"optical": "optical", "electrical": "electrical"}
    assert loaded.models["optical"].parametric_kwargs == {"coeff": 3}
    assert loaded == cell
    assert loaded.s_matrix([1e9], show_progress=False).elements[("P0@0", "P1@0")].tolist() == [4]


def test_stored_model_errors(registered):
    model = CustomModel(coeff=2)
    del zx._model_registry["CustomModel"]
    with pytest.raises(RuntimeError, match="Model class 'CustomModel' not found in register"):
        store_round_trip(model)
    zx._model_registry["CustomModel"] = lambda **kwargs: 3
    with pytest.raises(RuntimeError, match=r"Object created by 'CustomModel' must be an instance of 'Model'\."):
        store_round_trip(model)
    zx._model_registry["CustomModel"] = CustomModel
    # Without parametric data the class is built without arguments.
    loaded = store_round_trip_changed(model, lambda form: form.update(parametric_data=None))
    assert type(loaded) is CustomModel and loaded.parametric_kwargs == {"coeff": 1}


def test_stored_json_members(registered):
    import json

    model = CustomModel(coeff=2)
    _, data = zx._export(model)
    form = json.loads(data)["data"][model._id]
    assert form["name"] == "CustomModel" and form["type"] == 24 and form["base_class"] == "Model"
    assert form["time_stepper"] is None and "port_map" not in form
    assert set(form) == {"base_class", "name", "parametric_data", "properties", "time_stepper", "type",
                         "type_version"}


class Outer(zx.Model):
    def __init__(self, inner=None, more=()):
        super().__init__(inner=inner, more=more)


def test_models_inside_model_arguments_stay_shared(registered):
    zx.register_model_class(Outer)
    inner = CustomModel(coeff=3)
    outer = Outer(inner=inner, more=[inner, inner])
    (loaded,) = store_round_trip(outer)
    for made in (loaded, copy.deepcopy(outer)):
        kwargs = made.parametric_kwargs
        assert type(kwargs["inner"]) is CustomModel and kwargs["inner"] is not inner
        assert kwargs["inner"] is kwargs["more"][0] is kwargs["more"][1]
        assert made == outer


def test_background_runner_progresses_between_polls(component):
    import threading

    class ThreadedModel(zx.Model):
        def __init__(self):
            super().__init__()

        def start(self, component, frequencies, **kwargs):
            runner = Runner([{"message": "running", "progress": 0}])
            frequencies = list(frequencies)

            def work():
                # Needs the interpreter lock, which the polling loop lends.
                runner.s_matrix = matrix(frequencies, 2.0)
                runner.statuses = [{"message": "success", "progress": 100}]

            threading.Thread(target=work).start()
            return runner

    result = ThreadedModel().s_matrix(component, [1e14], show_progress=False)
    assert result.elements[("P0@0", "P1@0")].tolist() == [2.0]
