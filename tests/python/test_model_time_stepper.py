"""Time steppers of models and components: a model's own stepper and the
configured defaults, set-up copies, copies and stored forms of models that
hold a stepper, and Component.setup_time_stepper through the active model."""
import copy
import json

import pytest

import zelphane.extension as zx

from helpers import store_round_trip


class Recorder(zx.TimeStepper):
    def __init__(self, gain=1.0, **kwargs):
        super().__init__(gain=gain, **kwargs)
        self.setups = []

    def setup_state(self, **kwargs):
        self.setups.append(kwargs)


class CustomModel(zx.Model):
    def __init__(self, coeff=0.5, **kwargs):
        super().__init__(coeff=coeff, **kwargs)

    def start(self, component, frequencies, **kwargs):
        return zx.SMatrix(list(frequencies), {})


class Resistor(zx.LumpedModel):
    def __init__(self, *, resistance=50.0, **kwargs):
        super().__init__(resistance=resistance, **kwargs)


class Bare(zx.Model):
    def __init__(self):
        pass


class BareLumped(zx.LumpedModel):
    def __init__(self):
        pass


class Unregistered(zx.TimeStepper):
    pass


@pytest.fixture(autouse=True)
def registered():
    saved = zx.config.default_time_steppers
    zx.register_time_stepper_class(Recorder)
    zx.register_model_class(CustomModel, Resistor)
    yield
    zx.config.default_time_steppers = saved
    zx._time_stepper_registry.pop("Recorder", None)
    for name in ("CustomModel", "Resistor"):
        zx._model_registry.pop(name, None)


@pytest.fixture
def component():
    return zx.Component("cell")


MODELS = [CustomModel, Resistor]


@pytest.mark.parametrize("kind", MODELS)
def test_own_stepper_and_configured_defaults(kind):
    model = kind()
    zx.config.default_time_steppers = {}
    with pytest.raises(RuntimeError, match=r"^No default time stepper defined\.$"):
        model.time_stepper
    anything, mine = Recorder(gain=1), Recorder(gain=2)
    zx.config.default_time_steppers = {"*": anything}
    assert model.time_stepper is anything
    zx.config.default_time_steppers = {"*": anything, kind.__name__: mine, "Other": 3}
    assert model.time_stepper is mine
    zx.config.default_time_steppers = {kind.__name__: "not a stepper", "*": anything}
    assert model.time_stepper is anything
    own = Recorder(gain=3)
    model.time_stepper = own
    assert model.time_stepper is own
    model.time_stepper = None
    assert model.time_stepper is anything
    with pytest.raises(TypeError, match=r"^'time_stepper' must be an instance of the TimeStepper class or None\.$"):
        model.time_stepper = 3
    # update() re-runs __init__ and keeps the model's own stepper.
    model.time_stepper = own
    model.update()
    assert model.time_stepper is own


@pytest.mark.parametrize("kind, message", [(Bare, "Model instance"), (BareLumped, "LumpedModel instance")])
def test_uninitialized_models(kind, message, component):
    for use in (lambda m: m.time_stepper, lambda m: setattr(m, "time_stepper", None),
                lambda m: m.setup_time_stepper(component, 1e-12)):
        with pytest.raises(RuntimeError, match=rf"^{message} is not initialized in '(time_stepper|"
                                               rf"setup_time_stepper)'\. Ensure derived __init__ calls "
                                               rf"super\(\)\.__init__\(\.\.\.\)\.$"):
            use(kind())


@pytest.mark.parametrize("kind", MODELS)
def test_set_up_copies_leave_the_own_stepper_alone(kind, component):
    model = kind()
    own = Recorder(gain=2)
    model.time_stepper = own
    first = model.setup_time_stepper(component, 1e-12, carrier_frequency=2e14, show_progress=False,
                                     time_stepper_kwargs={"extra": 1})
    second = model.setup_time_stepper(component, 2e-12, show_progress=False)
    assert type(first) is Recorder and first is not own and second is not first
    assert first == own and own.setups == []
    assert first.setups == [{"component": component, "time_step": 1e-12, "carrier_frequency": 2e14,
                             "show_progress": False, "extra": 1}]
    assert second.setups[0]["time_step"] == 2e-12 and second._verilog_a_time_step == 2e-12
    model.time_stepper = None
    zx.config.default_time_steppers = {}
    with pytest.raises(RuntimeError, match=r"^No default time stepper provided\.$"):
        model.setup_time_stepper(component, 1e-12)
    zx.config.default_time_steppers = {"*": own}
    assert model.setup_time_stepper(component, 1e-12, show_progress=False).setups[0]["time_step"] == 1e-12
    assert own.setups == []


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, 1e-12), {}, TypeError, r"^'component' must be a Component instance\.$"),
        (("c", 0.0), {}, ValueError, r"^'time_step' must be positive\.$"),
        (("c", 1e-12, -1.0), {}, ValueError, r"^'carrier_frequency' cannot be negative\.$"),
        (("c", 1e-12), {"time_stepper_kwargs": [1]}, TypeError, r"^'kwargs' must be a dictionary\.$"),
        (("c",), {}, TypeError, None),
    ],
)
def test_setup_time_stepper_refusals(component, args, kwargs, error, message):
    model = CustomModel()
    model.time_stepper = Recorder()
    args = tuple(component if a == "c" else a for a in args)
    with pytest.raises(error, match=message):
        model.setup_time_stepper(*args, show_progress=False, **kwargs)


def test_a_failing_setup_keeps_its_error(component):
    class Failing(zx.TimeStepper):
        def setup_state(self, **kwargs):
            raise ZeroDivisionError("no setup")

    model = CustomModel()
    model.time_stepper = Failing()
    with pytest.raises(ZeroDivisionError, match="no setup"):
        model.setup_time_stepper(component, 1e-12, show_progress=False)


@pytest.mark.parametrize("kind", MODELS)
def test_model_copies_carry_a_copy_of_the_own_stepper(kind):
    model = kind(port_map={"P0": ("a", 50.0)}) if kind is Resistor else kind()
    own = Recorder(gain=2)
    own.note = "set later"
    model.time_stepper = own
    for made in (copy.copy(model), copy.deepcopy(model)):
        assert made.time_stepper is not own and made.time_stepper == own
        assert not hasattr(made.time_stepper, "note")
    model.time_stepper = None
    zx.config.default_time_steppers = {"*": own}
    assert copy.copy(model).time_stepper is own  # the default is never copied


@pytest.mark.parametrize("kind", MODELS)
def test_models_with_steppers_in_stores_and_design_files(kind, tmp_path):
    model = kind()
    model.time_stepper = Recorder(gain=4)
    _, data = zx._export(model)
    form = json.loads(data)["data"][model._id]
    assert form["time_stepper"]["type"] == 31 and form["time_stepper"]["name"] == "Recorder"
    (back,) = store_round_trip(model)
    path = tmp_path / "model.qlf"
    zx.write_qlf(path, model)
    (from_file,) = zx.load_full_qlf(path)
    for loaded in (back, from_file):
        assert type(loaded) is kind and type(loaded.time_stepper) is Recorder
        assert loaded.time_stepper.parametric_kwargs == {"gain": 4} and loaded == model
    # Equality takes the stepper in.
    other = kind()
    other.time_stepper = Recorder(gain=5)
    assert other != model
    other.time_stepper = Recorder(gain=4)
    assert other == model
    without = kind()
    assert without != model


def test_a_model_whose_stepper_class_is_unknown_does_not_load(tmp_path):
    model = CustomModel()
    model.time_stepper = Unregistered()
    message = r"TimeStepper class 'Unregistered' not found in register"
    with pytest.raises(RuntimeError, match=message):
        store_round_trip(model)
    path = tmp_path / "model.qlf"
    zx.write_qlf(path, model)
    with pytest.raises(RuntimeError, match=message):
        zx.load_full_qlf(path)
    # Nothing is left pending: the interpreter goes on as usual.
    assert CustomModel(coeff=1).parametric_kwargs == {"coeff": 1}


def test_component_setup_time_stepper_uses_the_active_model(component):
    optical, electrical = CustomModel(coeff=1), CustomModel(coeff=2)
    optical.time_stepper = Recorder(gain=1)
    electrical.time_stepper = Recorder(gain=2)
    with pytest.raises(RuntimeError, match=r"^No active electrical model found in component 'cell'\.$"):
        component.setup_time_stepper(1e-12)
    component.add_model(optical, "o", set_active="optical")
    with pytest.raises(RuntimeError, match=r"^No active electrical model found in component 'cell'\.$"):
        component.setup_time_stepper(1e-12, show_progress=False)  # 1 / 1e-12 = 1e12 Hz: electrical
    stepper = component.setup_time_stepper(1e-15, carrier_frequency=2e14, show_progress=False,
                                           time_stepper_kwargs={"extra": True})
    assert stepper.parametric_kwargs == {"gain": 1} and stepper.setups[0]["component"] is component
    assert stepper.setups[0]["extra"] is True
    component.add_model(electrical, "e", set_active="electrical")
    assert component.setup_time_stepper(1e-12, show_progress=False).parametric_kwargs == {"gain": 2}
    assert component.setup_time_stepper(1e-15, carrier_frequency=1e9,
                                        show_progress=False).parametric_kwargs == {"gain": 2}
    with pytest.raises(ValueError, match=r"^'time_step' must be positive\.$"):
        component.setup_time_stepper(0.0)
    with pytest.raises(TypeError):
        component.setup_time_stepper()
