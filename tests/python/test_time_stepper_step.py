"""TimeStepper.step: the Python, native per-sample and native block roads,
input and output delay lines kept across runs, the key and delay checks, the
warnings, the progress lines and the failure reports."""
import ctypes
import warnings

import numpy as np
import pytest

import zelphane.extension as zx

from helpers import run_limited

NATIVE_STEP = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_bool,
                               ctypes.c_bool, ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_void_p)
NATIVE_SERIES = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64,
                                 ctypes.c_bool, ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_void_p,
                                 ctypes.POINTER(ctypes.c_int64))
FAIL_AT = 1000


def values(address, count):
    return np.ctypeslib.as_array(ctypes.cast(address, ctypes.POINTER(ctypes.c_double)), (2 * count,)).view(complex)


@NATIVE_STEP
def running_sum(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
    """out = state[0] + in (the state keeps it); failure code 5 at FAIL_AT when
    state[1] is set. Keys ("in", "out")."""
    if state[1] and time_index == FAIL_AT:
        return 5
    x, y = values(inputs, 2), values(outputs, 2)
    total = state[0] + x[0].real
    y[0], y[1] = x[0], total
    if update_state:
        state[0] = total
    return 0


@NATIVE_SERIES
def running_sum_series(inputs, outputs, count, time_index, shutdown, context, state, cstate, failed):
    x, y = values(inputs, 2 * count), values(outputs, 2 * count)
    for j in range(count):
        if state[1] and time_index + j == FAIL_AT:
            failed[0] = j
            return 5
        state[0] += x[2 * j].real
        y[2 * j], y[2 * j + 1] = x[2 * j], state[0]
    state[2] += 1  # blocks
    return 0


STEP = ctypes.cast(running_sum, ctypes.c_void_p).value
SERIES = ctypes.cast(running_sum_series, ctypes.c_void_p).value


class Summer(zx.TimeStepper):
    """The running sum on the Python road."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.keys = ("in", "out")
        self.total = 0
        self.calls = []

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        self.calls.append((time_index, update_state, shutdown))
        self.total += inputs[0].real
        outputs[0] = inputs[0]
        outputs[1] = self.total


class Native(zx.TimeStepper):
    """The running sum bound natively, with an optional block entry."""

    def __init__(self, series=False, **kwargs):
        super().__init__(series=series, **kwargs)
        self.state = np.zeros(3)
        self.bind_native(STEP, ("in", "out"), self.state)
        self.hooks = 0

    @property
    def _native_series(self):
        return (SERIES, 0, self.state, None) if self.parametric_kwargs["series"] else None

    def _after_native_run(self):
        self.hooks += 1


ROADS = ["python", "native", "series"]


def make(road):
    return Summer() if road == "python" else Native(series=road == "series")


def series_of(samples, start=0, key="in"):
    return zx.TimeSeries({key: samples}, 1e-12, start)


@pytest.mark.parametrize("road", ROADS)
def test_every_road_gives_the_same_outputs(road):
    s = make(road)
    inputs = series_of([1, 2, 3, 4], start=7)
    result = s.step(inputs, show_progress=False)
    assert result.time_index == 7 and result.time_step == 1e-12
    assert result["out"].tolist() == [1, 3, 6, 10] and result["in"].tolist() == [1, 2, 3, 4]
    # A second run continues the state.
    assert s.step(series_of([1]), show_progress=False)["out"].tolist() == [11]
    if road == "python":
        assert s.calls[:4] == [(7, True, False), (8, True, False), (9, True, False), (10, True, True)]
    else:
        assert s.hooks == 2
        assert (s.state[2] == 2) == (road == "series")  # blocks seen by the series function


@pytest.mark.parametrize("road", ROADS)
def test_a_failure_names_its_time_index_and_keeps_the_completed_samples(road):
    s = make(road)
    if road == "python":
        def failing(inputs, outputs, time_index, update_state, shutdown):
            if time_index == FAIL_AT:
                raise ValueError("sample 1000")
            Summer.step_single(s, inputs, outputs, time_index, update_state, shutdown)

        s.step_single = failing
        with pytest.raises(ValueError, match="sample 1000"):
            s.step(series_of(np.ones(5000)), show_progress=False)
        assert s.total == FAIL_AT
        return
    s.state[1] = 1
    with pytest.raises(RuntimeError, match=r"^Native: native step failed with code 5 at time index 1000\.$"):
        s.step(series_of(np.ones(5000)), show_progress=False)
    assert s.state[0] == FAIL_AT and s.hooks == 0


def test_steps_without_inputs_and_argument_refusals():
    s = Summer()
    result = s.step(steps=5, time_step=1e-12, show_progress=False)
    assert result.time_index == 0 and result.time_step == 1e-12
    assert result["out"].tolist() == [0] * 5 and len(s.calls) == 5
    empty = s.step(steps=0, time_step=1.0, show_progress=False)
    assert empty["out"].tolist() == [0] and len(s.calls) == 5  # no call, one zero sample
    n = Native()
    n.step(steps=0, time_step=1.0, show_progress=False)
    assert n.hooks == 1
    with pytest.raises(ValueError, match=r"^The duration of the time step must be positive\.$"):
        s.step()
    with pytest.raises(ValueError, match=r"^The number of time steps cannot be negative\.$"):
        s.step(steps=-1, time_step=0)
    with pytest.raises(TypeError, match=r"^Argument 'inputs' must be a TimeSeries instance\.$"):
        s.step({"in": [1]})


@pytest.mark.parametrize(
    "keys, error, message",
    [
        (["in", "out"], TypeError, r"^'keys' must return a tuple\.$"),
        (("in", 3), TypeError, r"^Keys must be strings\.$"),
    ],
)
def test_key_refusals(keys, error, message):
    s = Summer()
    s.keys = keys
    with pytest.raises(error, match=message):
        s.step(series_of([1]), show_progress=False)


def test_keys_outside_the_stepper_warn_once_and_missing_keys_get_zeros():
    s = Summer()
    s.keys = ("in", "out", "out")  # a repeated key keeps its last column
    inputs = zx.TimeSeries({"z": [1, 1], "in": [1, 2], "a": [5, 5]}, 1.0)
    with pytest.warns(RuntimeWarning, match=r"^Input keys not in 'keys' are being ignored: \[a, z\]$") as caught:
        result = s.step(inputs, show_progress=False)
    assert len(caught) == 1
    assert sorted(result.values) == ["in", "out"] and result["out"].tolist() == [0, 0]
    s.keys = ("x", "out")
    with pytest.warns(RuntimeWarning, match=r"\[in\]$"):
        result = s.step(series_of([1, 2]), show_progress=False)
    assert result["out"].tolist() == [3, 3]  # "x" gets zeros
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            s.step(inputs, show_progress=False)


def test_returned_arrays_warn_once_per_run():
    class Returning(Summer):
        def step_single(self, inputs, outputs, *args):
            outputs[1] = 1
            return self.result

    s = Returning()
    s.result = np.zeros(2, complex)
    with pytest.warns(RuntimeWarning, match=r"^'step_single' returned an array, but return values are ignored\.") as caught:
        assert s.step(series_of([1, 2, 3]), show_progress=False)["out"].tolist() == [1, 1, 1]
    assert len(caught) == 1
    s.result = [1, 2]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.step(series_of([1, 2, 3]), show_progress=False)


@pytest.mark.parametrize("road", ROADS)
def test_delay_lines_continue_across_runs_and_reset(road):
    s = make(road)
    s.output_delay_steps = {"out": 2}
    s.input_delay_steps = {"in": 1, "out": 0}
    # "in" is delayed by 1 on the way in (its output echoes the delayed
    # input); "out" sums the delayed inputs and comes out 2 samples later.
    first = s.step(series_of([1, 2, 3, 4]), show_progress=False)
    assert first["in"].tolist() == [0, 1, 2, 3]
    assert first["out"].tolist() == [0, 0, 0, 1]
    second = s.step(series_of([5, 6]), show_progress=False)
    assert second["in"].tolist() == [4, 5] and second["out"].tolist() == [3, 6]
    s.reset()
    if road == "python":
        s.total = 0
    third = s.step(series_of([1, 1, 1]), show_progress=False)
    assert third["in"].tolist() == [0, 1, 1] and third["out"].tolist() == [0, 0, 0]
    if road != "python":
        assert s.state[2] == 0  # with delay lines the block road is not taken


def test_delay_lines_follow_setup_and_the_key_list():
    s = Summer()
    s.output_delay_steps = {"out": 1}
    assert s.step(series_of([1, 1]), show_progress=False)["out"].tolist() == [0, 1]
    s.output_delay_steps = {"out": 3}  # read again only after a setup
    assert s.step(series_of([1]), show_progress=False)["out"].tolist() == [2]
    s.setup(zx.Component("c"), 1e-12, show_progress=False)
    assert s.step(series_of([1, 1, 1, 1]), show_progress=False)["out"].tolist() == [0, 0, 0, 4]
    # Another key list (of the same length, then a longer one) lays the
    # lines out again for the keys now declared.
    s.keys = ("in", "sum")
    s.output_delay_steps = {"sum": 1}

    def summing(inputs, outputs, time_index, update_state, shutdown):
        outputs[1] = inputs[0]

    s.step_single = summing
    assert s.step(series_of([7, 8]), show_progress=False)["sum"].tolist() == [0, 7]
    s.keys = ("in", "sum", "c", "d", "e")
    s.output_delay_steps = {"e": 2}
    out = s.step(series_of([7, 8, 9]), show_progress=False)
    assert out["sum"].tolist() == [7, 8, 9] and out["e"].tolist() == [0, 0, 0]


@pytest.mark.parametrize(
    "declared",
    [[("out", 1)], {"nokey": 1}, {"out": -1}, {"out": 1.5}, {3: 1}, "out"],
)
def test_bad_delay_declarations(declared):
    s = Summer()
    s.input_delay_steps = declared
    with pytest.raises(ValueError, match=r"^'input_delay_steps' must map keys to non-negative delays in time "
                                         r"steps\.$"):
        s.step(series_of([1]), show_progress=False)
    s.input_delay_steps = None
    s.output_delay_steps = declared
    with pytest.raises(ValueError, match=r"^'output_delay_steps' must map keys to non-negative delays"):
        s.step(series_of([1]), show_progress=False)


def test_delays_no_memory_holds_are_memory_errors():
    out = run_limited(
        """
        class Summer(zx.TimeStepper):
            def __init__(self):
                super().__init__()
                self.keys = ("in", "out")
            def step_single(self, inputs, outputs, *args):
                outputs[1] = inputs[0]
        for delay in (2**40, 2**70, 10**9):
            s = Summer()
            s.output_delay_steps = {"out": delay}
            try:
                s.step(steps=1, time_step=1.0, show_progress=False)
            except MemoryError as error:
                print(str(error) or "MemoryError")
        s.output_delay_steps = {"out": 1}
        print(s.step(steps=2, time_step=1.0, show_progress=False)["out"].tolist())
        """,
        memory=512 << 20,
    )
    lines = out.splitlines()
    assert lines[0] == ("The declared delays need 1099511627777 samples of delay line, more than the memory of this "
                        "machine holds.")
    assert lines[1].startswith("The declared delays need 18446744073709551615 samples")
    assert len(lines) == 4 and lines[3] == "[0j, 0j]"


def test_progress_lines(capfd):
    s = Summer()
    s.step(series_of([1, 2, 3]), show_progress=True)
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 0/3\rProgress: 3/3\n"
    Native().step(series_of([1, 2, 3]), show_progress=True)
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 0/3\rProgress: 3/3\n"


def test_a_run_refuses_to_be_changed_while_it_runs():
    component = zx.Component("c")
    for action in (lambda s: s.step(series_of([1]), show_progress=False),
                   lambda s: s.setup(component, 1e-12, show_progress=False),
                   lambda s: s.bind_native(STEP, ("in", "out"), np.zeros(3)),
                   lambda s: setattr(s, "_native_step", None)):
        s = Summer()
        s.output_delay_steps = {"out": 1}

        def reentering(inputs, outputs, time_index, update_state, shutdown, s=s, action=action):
            action(s)

        s.step_single = reentering
        with pytest.raises(RuntimeError, match="while it is being stepped or set up"):
            s.step(series_of([1, 2]), show_progress=False)
        # The stepper runs again afterwards.
        s.step_single = lambda *args: None
        assert s.step(series_of([1]), show_progress=False)["out"].tolist() == [0]
