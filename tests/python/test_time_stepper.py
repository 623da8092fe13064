"""TimeStepper: construction, setup with its runner protocol and progress
line, update, copies, path delays, the class registry, the objects whose
__init__ never ran, and the life of an instance and its core stepper."""
import copy
import gc
import weakref

import numpy as np
import pytest

import zelphane.extension as zx

from helpers import run_limited


class Leaky(zx.TimeStepper):
    """y[t] = k y[t-1] + x[t] from key "in" to key "out"."""

    def __init__(self, k=0.5, **kwargs):
        super().__init__(k=k, **kwargs)
        self.k = k
        self.keys = ("in", "out")
        self.y = 0

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        y = self.k * self.y + inputs[0]
        outputs[1] = y
        if update_state:
            self.y = y


class Recorder(zx.TimeStepper):
    """Keeps what setup_state received; returns the runner it is given."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []
        self.runner = None

    def setup_state(self, **kwargs):
        self.calls.append(kwargs)
        return self.runner


class Runner:
    def __init__(self, *states):
        self.states = list(states)

    @property
    def status(self):
        return self.states.pop(0) if len(self.states) > 1 else self.states[0]


class Skipped(zx.TimeStepper):
    def __init__(self):
        pass


@pytest.fixture
def component():
    return zx.Component("dut")


def test_construction_stores_the_keyword_arguments():
    s = zx.TimeStepper()
    assert s.parametric_kwargs == {} and s.parametric_function == "__init__"
    assert str(s) == "TimeStepper" and repr(s) == "TimeStepper()"
    with pytest.raises(RuntimeError, match=r"^'TimeStepper\.__init__\(\)' takes no positional arguments\. Use keyword "
                                           r"arguments only in 'super\(\)\.__init__\(\.\.\.\)'\.$"):
        zx.TimeStepper(1)
    leaky = Leaky(k=0.2)
    assert leaky.parametric_kwargs == {"k": 0.2}
    assert repr(leaky) == "Leaky(k=0.2)" and str(leaky) == "Leaky"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((0.0,), {}, ValueError, r"^'time_step' must be positive\.$"),
        ((float("nan"),), {}, ValueError, r"^'time_step' must be positive\.$"),
        ((), {}, RuntimeError, r"^Missing required argument 'time_step'\.$"),
        ((1e-12,), {"carrier_frequency": -1}, ValueError, r"^'carrier_frequency' cannot be negative\.$"),
        # The carrier is looked at before the time step.
        ((0.0,), {"carrier_frequency": -1}, ValueError, r"^'carrier_frequency' cannot be negative\.$"),
        ((1e-12,), {"carrier_frequency": "x"}, TypeError, None),
        (("x",), {}, TypeError, None),
    ],
)
def test_setup_argument_refusals(component, args, kwargs, error, message):
    s = Recorder()
    with pytest.raises(error, match=message):
        s.setup(component, *args, **kwargs)
    assert s.calls == []


def test_setup_component_refusals():
    s = Recorder()
    with pytest.raises(TypeError, match=r"^Argument 'component' must be a Component instance\.$"):
        s.setup(None, 1e-12)
    with pytest.raises(RuntimeError, match=r"^Missing required argument 'component'\.$"):
        s.setup(time_step=1e-12)
    with pytest.raises(TypeError):
        s.setup(zx.Component("c"), 1e-12, 3)


def test_setup_calls_setup_state_with_the_merged_keywords(component, capfd):
    s = Recorder()
    assert s.setup(component, 1e-12, carrier_frequency=2e14, show_progress=False, extra=3) is s
    assert s.calls == [{"component": component, "time_step": 1e-12, "carrier_frequency": 2e14,
                        "show_progress": False, "extra": 3}]
    # Keywords: a time step given twice reaches the merge, where the fixed
    # entries win.
    s.setup(component, 1e-12, time_step=5.0, component=3, show_progress=False)
    assert s.calls[-1]["time_step"] == 1e-12 and s.calls[-1]["component"] is component
    s.setup(time_step=2e-12, component=component, show_progress=False)
    assert s.calls[-1]["time_step"] == 2e-12 and s.calls[-1]["carrier_frequency"] == 0.0
    assert s.calls[-1]["show_progress"] is False
    assert (s._verilog_a_component, s._verilog_a_time_step, s._verilog_a_carrier_frequency) == (component, 2e-12, 0.0)
    assert capfd.readouterr().out == ""


def test_setup_polls_a_runner_until_it_succeeds(component, capfd):
    s = Recorder()
    s.runner = Runner({"message": "running", "progress": 42.7}, {"message": "running", "progress": 250},
                      {"message": "success", "progress": 100})
    assert s.setup(component, 1e-12) is s
    out = capfd.readouterr().out
    assert out == "Progress: 42% /\rProgress: 100% |\rProgress: 100% \n"
    s.runner = zx.SMatrix([1e14], {})  # an S matrix counts as finished
    s.setup(component, 1e-12, show_progress=False)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "runner, error, message, printed",
    [
        (Runner({"message": "error", "progress": 0, "error": "boom"}), RuntimeError,
         r"^Time stepper setup resulted in error: boom$", "Progress: error\n"),
        (Runner({"message": "weird", "progress": 0}), RuntimeError,
         r"^Time stepper status 'message' must be one of 'success', 'error', or 'running' \(found 'weird'\)\.$",
         "Progress: error\n"),
        (object(), TypeError, r"setup_state\(\) must return None or a runner with a 'status' attribute", ""),
        (Runner(["not", "a", "dict"]), TypeError, None, ""),
    ],
)
def test_setup_runner_failures(component, capfd, runner, error, message, printed):
    s = Recorder()
    s.runner = runner
    with pytest.raises(error, match=message):
        s.setup(component, 1e-12)
    assert capfd.readouterr().out == printed
    assert not hasattr(s, "_verilog_a_time_step")


def test_setup_state_errors_and_reentry(component):
    class Raising(zx.TimeStepper):
        def setup_state(self, **kwargs):
            raise KeyError("no")

    with pytest.raises(KeyError):
        Raising().setup(component, 1e-12)

    class Reentrant(zx.TimeStepper):
        def setup_state(self, **kwargs):
            self.setup(kwargs["component"], 1e-12)

    with pytest.raises(RuntimeError, match="while it is being stepped or set up"):
        Reentrant().setup(component, 1e-12, show_progress=False)
    # The default setup_state takes anything.
    assert zx.TimeStepper().setup_state(1, a=2) is None


def test_a_runner_that_never_finishes_can_be_interrupted():
    out = run_limited(
        """
        import os, signal, threading
        # A runner started in the background inherits an ignored SIGINT.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        class Stuck(zx.TimeStepper):
            def setup_state(self, **kwargs):
                return type("R", (), {"status": {"message": "running", "progress": 1}})()
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            Stuck().setup(zx.Component("c"), 1e-12, show_progress=False)
        except KeyboardInterrupt:
            print("interrupted")
        """,
        timeout=30,
    )
    assert out == "interrupted\n"


def test_update_reruns_init_with_merged_keywords():
    s = Leaky(k=0.2, extra="x")
    s.properties["note"] = 1
    ident = s._id
    assert s.update(k=0.7) is s
    assert s.k == 0.7 and s.parametric_kwargs == {"k": 0.7, "extra": "x"}
    assert s._id == ident and s.properties["note"] == [1]
    s.parametric_kwargs = None
    with pytest.raises(RuntimeError, match=r"^Missing parametric data in time stepper\.$"):
        s.update()


def test_copies_rebuild_from_the_keyword_arguments():
    value = [1, 2]
    s = Leaky(k=0.2, data=value)
    s.y = 9
    for made, shared in ((copy.copy(s), True), (copy.deepcopy(s), False), (s.__deepcopy__(None), False)):
        assert type(made) is Leaky and made is not s and made.y == 0
        assert made.parametric_kwargs == {"k": 0.2, "data": [1, 2]}
        assert (made.parametric_kwargs["data"] is value) == shared
        assert made._id != s._id
    with pytest.raises(TypeError, match=r"^Deepcopy memo must be a dictionary\.$"):
        s.__deepcopy__([])
    s.parametric_kwargs = None
    for make in (copy.copy, copy.deepcopy):
        with pytest.raises(RuntimeError, match=r"^Missing parametric data in time stepper\.$"):
            make(s)


def test_path_delays():
    s = zx.TimeStepper()
    assert s.path_delays is None
    delays = {("a", "b"): 0, ("b", "a"): 3}
    s.path_delays = delays
    assert s.path_delays is delays
    s.path_delays = None
    assert s.path_delays is None
    s.path_delays = delays
    del s.path_delays
    assert s.path_delays is None


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([(("a", "b"), 1)], TypeError, r"^'path_delays' must be None or a dict mapping \(input key, output key\) "
                                       r"tuples to delays in time steps\.$"),
        ({("a",): 1}, TypeError, r"^'path_delays' keys must be \(input key, output key\) tuples\.$"),
        ({("a", 1): 1}, TypeError, "keys must be"),
        ({"ab": 1}, TypeError, "keys must be"),
        ({("a", "b"): -1}, ValueError, r"^'path_delays' values cannot be negative\.$"),
        ({("a", "b"): 1.5}, TypeError, None),
        ({("a", "b"): 2**70}, OverflowError, None),
    ],
)
def test_path_delays_refusals(value, error, message):
    s = zx.TimeStepper()
    s.path_delays = {("x", "y"): 1}
    with pytest.raises(error, match=message):
        s.path_delays = value
    assert s.path_delays == {("x", "y"): 1}


def test_register_time_stepper_class():
    class Registered(zx.TimeStepper):
        pass

    registry = zx._time_stepper_registry
    try:
        with pytest.raises(TypeError, match=r"^Argument 1 is not a subclass of 'TimeStepper'\.$"):
            zx.register_time_stepper_class(Registered, int)
        assert registry["Registered"] is Registered
        with pytest.raises(TypeError):
            zx.register_time_stepper_class(3)
        assert zx.register_time_stepper_class() is None
    finally:
        registry.pop("Registered", None)


NOT_INITIALIZED = r"^'TimeStepper' object is not initialized\.$"


@pytest.mark.parametrize(
    "use",
    [
        lambda s: s.setup(zx.Component("c"), 1e-12),
        lambda s: s.update(),
        lambda s: copy.copy(s),
        lambda s: copy.deepcopy(s),
        lambda s: s.step(steps=1, time_step=1.0),
        lambda s: s.step_single(None, None, 0, True, False),
        lambda s: s.bind_native(1, ()),
        lambda s: s.reset(),
        lambda s: s.setup_state(),
        lambda s: s._id,
        lambda s: s.properties,
        lambda s: s.parametric_kwargs,
        lambda s: s.parametric_function,
        lambda s: s.random_variables,
        lambda s: s.path_delays,
        lambda s: s._native_step,
        lambda s: s._native_state,
        lambda s: s._native_body,
        lambda s: setattr(s, "_id", "0" * 32),
        lambda s: setattr(s, "path_delays", None),
        lambda s: setattr(s, "_native_step", None),
        repr,
        str,
        lambda s: s == zx.TimeStepper(),
        lambda s: zx.TimeStepper() != s,
    ],
)
def test_an_uninitialized_object_refuses_every_use(use):
    with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
        use(Skipped())


def test_model_of_an_uninitialized_stepper_is_refused():
    m = zx.Model()
    with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
        m.time_stepper = Skipped()


def test_a_dropped_stepper_is_freed():
    s = Leaky(k=0.1)
    s.cycle = s  # a cycle of its own as well
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None

    # While a model holds its core stepper, the instance lives on for it.
    model = zx.Model()
    s = Leaky(k=0.3)
    model.time_stepper = s
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is not None and model.time_stepper.k == 0.3
    del model
    gc.collect()  # the model and its bridge, which held the stepper's
    gc.collect()  # then the stepper's own pair
    assert gone() is None


def test_gc_of_many_steppers_does_not_leak():
    out = run_limited(
        """
        import gc
        class Big(zx.TimeStepper):
            def __init__(self, **kwargs):
                super().__init__(**kwargs)
                self.payload = bytearray(1 << 20)
        for i in range(3000):
            Big(i=i)
            if i % 100 == 0:
                gc.collect()
        print("ok")
        """,
        memory=1 << 30,
    )
    assert out == "ok\n"
