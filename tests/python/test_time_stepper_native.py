"""TimeStepper.bind_native: the three kinds of step, the context, the state
arrays and their copies, the attributes of the binding, the entry rule, the
base step_single through the binding and the failure report. The native
functions are ctypes callbacks (native code calling into Python) and the
time-domain model's own step function."""
import copy
import ctypes
import sys
import types

import numpy as np
import pytest

import zelphane.extension as zx

NATIVE_STEP = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_bool,
                               ctypes.c_bool, ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_void_p)


def complex_values(address, count):
    return np.ctypeslib.as_array(ctypes.cast(address, ctypes.POINTER(ctypes.c_double)), (2 * count,)).view(complex)


@NATIVE_STEP
def accumulate(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
    """outputs[1] = state[0] + inputs[0]; the state keeps the sum. Fails with
    code 7 at time index 12 and with the code in state[1] when it is set."""
    if time_index == 12:
        return 7
    if state[1]:
        return int(state[1])
    x = complex_values(inputs, 2)
    y = complex_values(outputs, 2)
    total = state[0] + x[0].real
    y[0] = 0
    y[1] = total
    if update_state:
        state[0] = total
    return 0


ACCUMULATE = ctypes.cast(accumulate, ctypes.c_void_p).value


class Stepper(zx.TimeStepper):
    """The plain stepper a user writes around a binding."""


class Compiled:
    """What a JIT compiler hands out: an object with the function's address."""

    def __init__(self, address):
        self.address = address


@pytest.fixture
def model():
    return zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 1.0)


def test_a_model_step_bound_to_a_stepper_steps_like_the_model(model):
    s = Stepper()
    address = model._native_step[0]
    assert s.bind_native(address, ["a", "b"], context=model) is None
    assert s.keys == ("a", "b")
    entry = s._native_step
    assert entry[0] == address and entry[1] != 0 and entry[2:] == (None, None)
    assert s._native_state == (None, None) and s._native_body is None
    assert zx._native_entry(s) == entry
    twin = model.copy()
    series = zx.TimeSeries({"a": [1, 2j, -1, 0.5]}, 1.0)
    assert s.step(series, show_progress=False) == twin.step(series, show_progress=False)
    # The model's core stays alive for the binding, whatever becomes of the
    # model's Python object.
    model.__init__(zx.PoleResidueMatrix([-2.0], {("c", "d"): [1.0, 0.0]}), 0.5)
    del model
    out = np.zeros(2, complex)
    s.step_single(np.array([1, 0], complex), out, 0, True, False)
    assert out[1] != 0


def test_state_arrays_their_copies_and_reset():
    s = Stepper()
    state = np.zeros(2)
    s.bind_native(ACCUMULATE, ("in", "out"), state=state)
    assert s._native_step == (ACCUMULATE, 0, state, None)
    assert s._native_state[0] is state and s._native_state[1] is None
    out = np.zeros(2, complex)
    s.step_single(np.array([2, 0], complex), out, 0, False, False)
    assert out[1] == 2 and state[0] == 0  # no update
    s.step_single(np.array([2, 0], complex), out, 0, True, False)
    s.step_single(np.array([3, 0], complex), out, 1, True, False)
    assert out[1] == 5 and state[0] == 5
    s.reset()
    assert state[0] == 0 and s._native_state[0] is state  # restored in place
    result = s.step(zx.TimeSeries({"in": [1, 1, 1]}, 1.0), show_progress=False)
    assert result["out"].tolist() == [1, 2, 3]
    # Copies carry no binding.
    assert copy.copy(s)._native_step is None and copy.deepcopy(s)._native_state is None


def test_base_step_single_checks_and_reports(monkeypatch):
    class Named(zx.TimeStepper):
        pass

    s = Named()
    with pytest.raises(NotImplementedError, match=r"^Classes derived from TimeStepper must implement a "
                                                  r"'step_single' method or bind a native step\.$"):
        s.step_single()
    state = np.zeros(2)
    s.bind_native(ACCUMULATE, ("in", "out"), state=state)
    good = np.zeros(2, complex)
    with pytest.raises(TypeError):
        s.step_single(good, good)
    with pytest.raises(ValueError, match=r"^Array 'inputs' size \(3\) must match the number of keys \(2\)\.$"):
        s.step_single(np.zeros(3, complex), good, 0, True, False)
    read_only = np.zeros(2, complex)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match=r"^Array 'outputs' must be writeable\.$"):
        s.step_single(good, read_only, 0, True, False)
    with pytest.raises(RuntimeError, match=r"^Named: native step failed with code 7 at time index 12\.$"):
        s.step_single(good, good, 12, True, False)
    s._native_error = "overflow in stage 2"
    with pytest.raises(RuntimeError, match=r"^Named: native step failed with code 7 at time index 12\. overflow in "
                                           r"stage 2$"):
        s.step_single(good, good, 12, True, False)
    s._native_error = None
    # Code -2 asks the package's native helpers for a note.
    helpers = types.ModuleType("zelphane.time_steppers.native")
    helpers._raised_note = lambda stepper, code: f"note for {type(stepper).__name__} ({code})"
    monkeypatch.setitem(sys.modules, "zelphane.time_steppers.native", helpers)
    state[1] = -2
    with pytest.raises(RuntimeError, match=r"code -2 at time index 3\. note for Named \(-2\)$"):
        s.step_single(good, good, 3, True, False)
    helpers._raised_note = lambda stepper, code: None
    with pytest.raises(RuntimeError, match=r"code -2 at time index 3\.$"):
        s.step_single(good, good, 3, True, False)
    # The hook after the last sample of a run.
    state[1] = 0
    calls = []
    s._after_native_run = lambda: calls.append(1)
    s.step_single(good, good, 0, True, False)
    s.step_single(good, good, 1, True, True)
    assert calls == [1]


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((0, ("a",)), ValueError, r"^Native step address cannot be null\.$"),
        (("MZM", ("a",)), ValueError, r"^Unknown native step 'MZM'\.$"),
        (("nonexistent", ("a",)), ValueError, r"^Unknown native step 'nonexistent'\.$"),
        ((1.5, ("a",)), AttributeError, None),
        ((Compiled(0), ("a",)), ValueError, r"^Native step address cannot be null\.$"),
        ((Compiled("x"), ("a",)), TypeError, None),
        ((ACCUMULATE, 3), TypeError, None),
        ((ACCUMULATE, ("a",), np.zeros(2, np.float32)), TypeError,
         r"^Native step 'state' must be None or a contiguous 1-D float64 array\.$"),
        ((ACCUMULATE, ("a",), np.zeros((2, 2))), TypeError, "'state'"),
        ((ACCUMULATE, ("a",), np.zeros(4)[::2]), TypeError, "'state'"),
        ((ACCUMULATE, ("a",), np.zeros(2, ">f8")), TypeError, "'state'"),
        ((ACCUMULATE, ("a",), [0.0]), TypeError, "'state'"),
        ((ACCUMULATE, ("a",), None, np.zeros(2)), TypeError,
         r"^Native step 'cstate' must be None or a contiguous 1-D complex128 array\.$"),
        ((ACCUMULATE, ("a",), None, None, "context"), TypeError, None),
        ((ACCUMULATE, ("a",), None, None, zx.TimeDomainModel.__new__(zx.TimeDomainModel)), RuntimeError,
         "not initialized"),
    ],
)
def test_bind_native_refusals_keep_the_earlier_binding(arguments, error, message):
    s = Stepper()
    state = np.zeros(2)
    body = Compiled(ACCUMULATE)
    s.bind_native(body, ["x", "y"], state)
    before = (s._native_step, s.keys, s._native_body)
    with pytest.raises(error, match=message):
        s.bind_native(*arguments)
    assert (s._native_step, s.keys, s._native_body) == before
    assert s._native_body is body


def test_compiled_function_objects(monkeypatch):
    s = Stepper()
    body = Compiled(ACCUMULATE)
    s.bind_native(body, ("in", "out"), np.zeros(2))
    assert s._native_body is body and s._native_step[0] == ACCUMULATE

    # Generated functions go through the package's guard, which may hand
    # back another function to call; the body stays the one given.
    generated = Compiled(12345)
    generated._pyfunc = lambda *args: 0
    guard = types.ModuleType("zelphane.time_steppers.generated")
    guard._guarded_body = lambda step: body
    monkeypatch.setitem(sys.modules, "zelphane.time_steppers.generated", guard)
    s.bind_native(generated, ("in", "out"), np.zeros(2))
    assert s._native_step[0] == ACCUMULATE and s._native_body is generated
    guard._guarded_body = lambda step: None
    s.bind_native(generated, ("in", "out"), np.zeros(2))
    assert s._native_step[0] == 12345
    monkeypatch.delitem(sys.modules, "zelphane.time_steppers.generated")
    monkeypatch.setitem(sys.modules, "zelphane.time_steppers", None)
    with pytest.raises(ImportError):
        s.bind_native(generated, ("in", "out"))
    assert s._native_step[0] == 12345


def test_unbinding():
    s = Stepper()
    s.bind_native(ACCUMULATE, ("in", "out"), np.zeros(2))
    for value in (0, (ACCUMULATE, 0, None, None)):
        with pytest.raises(AttributeError, match=r"^'_native_step' can only be cleared by assigning None; use "
                                                 r"bind_native\.$"):
            s._native_step = value
    with pytest.raises(AttributeError, match="can only be cleared"):
        del s._native_step
    s._native_step = None
    assert s._native_step is None and s._native_state is None and s._native_body is None
    assert s.keys == ("in", "out")
    s.reset()  # nothing to restore


def test_a_stepper_without_instance_attributes_cannot_take_keys():
    s = zx.TimeStepper()
    with pytest.raises(AttributeError):
        s.bind_native(ACCUMULATE, ("in", "out"))
    assert s._native_step is None


def test_entry_rule():
    class Python(zx.TimeStepper):
        def step_single(self, *args):
            pass

    class Plain(zx.TimeStepper):
        pass

    bound_python, bound_plain = Python(), Plain()
    for s in (bound_python, bound_plain):
        s.bind_native(ACCUMULATE, ("in", "out"), np.zeros(2))
    assert zx._native_entry(bound_python) is None
    assert zx._native_entry(bound_plain) == bound_plain._native_step
    assert zx._native_entry(Plain()) is None
