"""The built-in element kernels bound by name through TimeStepper.bind_native:
closed forms of the elements, the counter-based noise stream against an
independent SplitMix64/Box-Muller, failure codes for parameters that would
make a source run away, and the layout checks of the bindings."""
import math

import numpy as np
import pytest

import zelphane.extension as zx
from helpers import run_in_child

NAMES = ["differential", "integral", "expression", "cw_laser", "optical_noise", "optical_amplifier",
         "electrical_amplifier", "phase_mod", "amplitude_mod", "mzm", "terminated_mod", "photodiode",
         "avalanche_photodiode", "filter", "analytic_waveguide", "polarization_mode_dispersion", "ring",
         "semiconductor_amplifier", "electro_absorption_mod", "optical_pulse", "waveform", "dm_laser"]


class Stepper(zx.TimeStepper):
    """The plain stepper a package element writes around a kernel."""


class Element:
    """A kernel bound to its own arrays, stepped one sample at a time."""

    def __init__(self, name, keys, state, cstate=None, context=None):
        self.state = np.array(state, dtype=float)
        self.cstate = None if cstate is None else np.array(cstate, dtype=complex)
        self.stepper = Stepper()
        self.stepper.bind_native(name, list(range(keys)) if isinstance(keys, int) else keys, self.state,
                                 self.cstate, context)
        self.keys = len(self.stepper.keys)
        self.time_index = 0

    def __call__(self, *inputs, update=True):
        values = np.zeros(self.keys, complex)
        values[:len(inputs)] = inputs
        outputs = np.full(self.keys, np.nan, complex)
        zx._native_step_call(self.stepper._native_step, self.keys, values, outputs, self.time_index, update, False)
        if update:
            self.time_index += 1
        return outputs


# ---- an independent SplitMix64 / Box-Muller generator ----

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def finalise(x):
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & MASK
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


class Gaussian:
    def __init__(self, seed, counter=0):
        self.seed, self.counter = seed, counter

    def __call__(self):
        x1 = finalise((self.seed + (self.counter + 1) * GOLDEN) & MASK)
        x2 = finalise((self.seed + (self.counter + 2) * GOLDEN) & MASK)
        self.counter += 2
        u1 = (x1 >> 11) * 2.0 ** -53
        u2 = (x2 >> 11) * 2.0 ** -53
        return math.sqrt(-2 * math.log(1 - u1)) * math.cos(2 * math.pi * u2)


def generator_words(seed, counter=0):
    return list(np.array([seed, counter], dtype=np.uint64).view(np.float64))


def test_every_kernel_is_bound_by_its_exact_name():
    stepper = Stepper()
    for name in NAMES:
        with pytest.raises(ValueError, match=f"^Native step '{name}' "):
            stepper.bind_native(name, ())
        assert stepper._native_step is None
    for name in ("MZM", "Ring", "noise", ""):
        with pytest.raises(ValueError, match=f"^Unknown native step '{name}'\\.$"):
            stepper.bind_native(name, ())


# ---- signal-processing elements ----

def test_differential_with_two_sample_lag():
    element = Element("differential", 2, [1, 2, 0, 0])
    assert [element(x)[1].real for x in (0, 1, 2, 3)] == [0, 1, 2, 2]
    element = Element("differential", 2, [0.5, 1, 0, 0])
    assert [element(x)[1].real for x in (1, 4, 2)] == [0.5, 1.5, -1]


def test_integral_saturates_and_resets_on_edges():
    element = Element("integral", 2, [1, 0, -1, 1, 0, 0, 0, 0, 0])
    assert [element(0.4)[1].real for _ in range(5)] == pytest.approx([0.4, 0.8, 1, 1, 1])
    # Rising edges reset in mode 1, falling ones in mode 0.
    for mode, reset_input in ((1, [0, 0, 1, 1]), (0, [1, 1, 0, 0])):
        element = Element("integral", 3, [1, -5, -10, 10, 0.5, mode, 1, 0, reset_input[0]])
        outputs = [element(1, 0, r) for r in reset_input]
        assert [y[1].real for y in outputs] == [1, 2, -5, -4]
        assert all(y[2] == 0 and y[0] == 0 for y in outputs)


def test_integral_turns_not_a_number_into_its_lower_limit():
    element = Element("integral", 2, [1, 0, -2, 3, 0, 0, 0, 0, 0])
    assert element(math.nan)[1] == -2
    assert element(1)[1] == -1


def test_non_updating_calls_leave_the_state_alone():
    element = Element("integral", 2, [1, 0, -10, 10, 0, 0, 0, 0.5, 0])
    before = element.state.copy()
    assert element(2, update=False)[1] == 2.5
    assert element(2, update=False)[1] == 2.5
    assert np.array_equal(element.state, before)


def test_filter_low_pass_and_direct_form():
    time_step, cutoff = 0.1, 0.5
    a = math.exp(-2 * math.pi * cutoff * time_step)
    # Mode 0 with a single cutoff point ignores its control port.
    element = Element("filter", 3, [0, 2, 0, time_step, 0, 1, 0, 0, 0, 0, 123.0, cutoff])
    outputs = [element(1, 0, 50 * k)[1].real for k in range(6)]
    assert outputs == pytest.approx([2 * (1 - a ** (n + 1)) for n in range(6)], rel=1e-14)
    # Mode 1: y = 0.5 x + 0.25 x[n-1] + 0.5 y[n-1].
    element = Element("filter", 2, [1, 3, 0, 0, 0, 0, 0, 2, 1, 0, 0.5, 0.25, -0.5, 0, 0])
    x = [1, 2, -1, 0.5, 0]
    y, previous_x, previous_y = [], 0, 0
    for value in x:
        previous_y = 0.5 * value + 0.25 * previous_x + 0.5 * previous_y
        previous_x = value
        y.append(3 * previous_y)
    assert [element(value)[1].real for value in x] == pytest.approx(y, rel=1e-15)
    # A single feed-forward coefficient 1 is a plain gain.
    element = Element("filter", 2, [1, 4, 0, 0, 0, 0, 0, 1, 0, 0, 1])
    assert element(2.5)[1] == 10


def test_filter_running_a_time_domain_model():
    model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 0.25)
    reference = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 0.25)
    element = Element("filter", 2, [2, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 1], cstate=np.zeros(4), context=model)
    for k, x in enumerate([1, 0.5, -2, 0]):
        expected = np.zeros(2, complex)
        reference.step_single(np.array([x, 0j]), expected)
        got = element(x, 0)
        assert got[0] == pytest.approx(expected[0], abs=1e-15)
        assert got[1] == pytest.approx(3 * expected[1], abs=1e-15)


def test_filter_with_a_model_without_time_step_fails():
    model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 0)
    element = Element("filter", 2, [2, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 1], cstate=np.zeros(4), context=model)
    with pytest.raises(RuntimeError, match=r"^Native step failed with code 1 at time index 0\.$"):
        element(1, 0)


def test_expression_outputs_its_dependent_entries():
    expression = zx.Expression(["u", "w"], [("sum", "u + w"), ("product", "u * w * sum")])
    element = Element("expression", 2, np.zeros(2), context=expression)
    assert list(element(2, 3)) == [5, 30]
    assert list(element(-1, 0.5)) == [-0.5, 0.25]


# ---- the noise source ----

def test_noise_stream_matches_splitmix_box_muller_and_replays_after_reset():
    seed, amplitude = 0x1234_5678_9ABC_DEF0, 0.3
    element = Element("optical_noise", 1, [amplitude, 0] + generator_words(seed), [0.5, 0])
    reference = Gaussian(seed)
    expected = []
    for _ in range(200):
        real = amplitude * reference()
        expected.append(complex(real, amplitude * reference()))
    # A non-updating first call draws the first sample without advancing further.
    assert element(0, update=False)[0] == expected[0]
    first = [element(0)[0] for _ in range(200)]
    assert first == expected  # bitwise
    # Two draws (four counter steps) per field, one field ahead.
    assert np.array(element.state[2:4]).view(np.uint64)[1] == 4 * 200 + 4
    element.stepper.reset()
    assert [element(0)[0] for _ in range(200)] == expected
    element.stepper.reset()
    assert element(2.0)[0] == expected[0] + 1  # the reflection of the input
    samples = np.array([reference() for _ in range(20000)])
    assert abs(samples.mean()) < 0.05 and abs(samples.std() - 1) < 0.05


def test_noise_of_the_amplifiers_follows_the_same_stream():
    seed = 99
    element = Element("optical_amplifier", 2, [2, 0.1, 0] + generator_words(seed), [0])
    reference = Gaussian(seed)
    for x in (1, 1j, 0):
        real = 0.1 * reference()
        assert element(x)[1] == 2 * x + complex(real, 0.1 * reference())
    element = Element("optical_amplifier", 2, [3, 0, 0] + generator_words(seed), [0])
    assert list(element(1 + 1j)) == [0, 3 + 3j]


# ---- sources ----

def cw_state(power=4.0, step=0.3, depth=0.0, period=1.0, shape=0.0):
    return [power, 0, step, 0, depth, period, shape, 0, 0.1, 0, 0] + generator_words(1)


def test_cw_laser_phasor():
    element = Element("cw_laser", 1, cw_state(), [0.5, 0])
    assert element(0, update=False)[0] == pytest.approx(2 * np.exp(0.1j))
    assert element(0, update=False)[0] == pytest.approx(2 * np.exp(0.1j))
    outputs = [element(1)[0] for _ in range(5)]
    assert outputs == pytest.approx([0.5 + 2 * np.exp(1j * (0.1 + 0.3 * n)) for n in range(5)], rel=1e-14)


@pytest.mark.parametrize("shape, sweep", [(1, [-0.25, 0.25, 0.25, -0.25]), (0, [-0.375, -0.125, 0.125, 0.375])])
def test_cw_laser_sweep(shape, sweep):
    element = Element("cw_laser", 1, cw_state(power=1, step=0, depth=0.2, period=4, shape=shape), [0, 0])
    phases = np.angle([element(0)[0] for _ in range(9)])
    steps = np.diff(phases)
    assert steps == pytest.approx(0.2 * np.array(sweep * 2), abs=1e-14)


def pulse_state(period=1.0, pattern=0, register=0):
    # Time step 0.25, Gaussian pulses of unit width, 2 phases, 3 slots.
    return [0.25, period, 0.5, 1, 2, 1, 0, 0, 0, 0, 0, pattern, 2, 3, 0, np.nan, np.nan, 0, 0, register, 0, 0,
            0.0, 0.0] + [np.nan, 0] * 3


def test_optical_pulse_train():
    element = Element("optical_pulse", 1, pulse_state(), [0, 0])
    outputs = [element(0)[0] for _ in range(12)]
    # Every period of 4 samples a pulse centred 0.25 after its start.
    times = 0.25 * np.arange(12)
    expected = sum(np.where(times >= start, 2 * np.exp(-(times - start - 0.25) ** 2), 0) for start in (0, 1, 2))
    assert np.abs(outputs) == pytest.approx(expected, rel=1e-12)
    # The fourth pulse overwrites the oldest of the three slots.
    assert list(element.state[24::2]) == [3.25, 1.25, 2.25]


def test_optical_pulse_pattern_decides_the_first_pulse():
    element = Element("optical_pulse", 1, pulse_state(pattern=7, register=1), [0, 0])
    assert element(0)[0] == 0  # the first register step gives 2: no pulse
    assert element.state[19] == 2


def waveform_state(period=1.0, shape=0, duration=1.0):
    # Time step 0.125, amplitude 2, offset 0.5, one event slot.
    return [0.125, period, 2, 0.5, 1e9, shape, 0, 0, 0, 0, duration, 0, 0, 0, 0, 0, 0, 1, 0, np.nan, np.nan, 0, 0,
            0, 0, 0, 0, np.nan, 0]


def test_waveform_sine():
    element = Element("waveform", 1, waveform_state())
    outputs = [element()[0].real for _ in range(20)]
    assert outputs == pytest.approx([0.5 + 2 * math.sin(2 * math.pi * 0.125 * n) for n in range(20)], abs=1e-12)


BAD_PERIODS = [0.0, -1.0, float("nan"), float("inf")]


@pytest.mark.parametrize("period", BAD_PERIODS)
@pytest.mark.parametrize("name, state, index", [("optical_pulse", pulse_state(), 1), ("waveform", waveform_state(), 1)])
def test_sources_refuse_bad_periods(name, state, index, period):
    bad = list(state)
    bad[index] = period
    with pytest.raises(ValueError, match="positive finite period"):
        Element(name, 1, bad, [0, 0])


def test_bad_periods_written_after_binding_fail_instead_of_hanging():
    script = f"""
import sys
sys.path.insert(0, {repr(str(__import__('pathlib').Path(__file__).parent))})
import math
import numpy as np
from test_element_kernels import Element, pulse_state, waveform_state
for name, state in (("optical_pulse", pulse_state()), ("waveform", waveform_state())):
    for period in (0.0, -1.0, math.nan, math.inf):
        element = Element(name, 1, state, [0, 0])
        element(0)
        element.state[1] = period
        try:
            element(0)
        except RuntimeError as error:
            print(name, error)
# A far time index is one floor division away.
element = Element("waveform", 1, waveform_state(period=1e-300))
element.time_index = 2 ** 62
print(element()[0].real == element.state[24])
element = Element("polarization_mode_dispersion", 4, [1, 0], np.zeros(8))
element.state[0] = 0
try:
    element(1, 1, 1, 1)
except RuntimeError as error:
    print("pmd", error)
"""
    lines = run_in_child(script, timeout=60).splitlines()
    assert lines[:8] == [f"{name} Native step failed with code 3 at time index 1."
                         for name in ("optical_pulse", "waveform") for _ in BAD_PERIODS]
    assert lines[8:] == ["True", "pmd Native step failed with code 3 at time index 0."]


def test_dm_laser_fails_on_a_negative_photon_density():
    state = np.zeros(35)
    state[[0, 1, 3, 4, 7, 9, 11, 23, 24]] = [1, 1e-12, 1e-9, 0.3, 1e-12, 1e-16, 1e-12, 4, -1]
    element = Element("dm_laser", 2, state, [0])
    with pytest.raises(RuntimeError, match="code 2 at time index 0"):
        element(0, 0)


# ---- modulators ----

def test_mzm_push_pull_closed_form():
    # P(v) = v with weights 0.5: t = cos(v) for the drive v = k x.
    state = [0.5, 0, 0, 1, 0, 0, 0, 0, 0, 0.5, 0.5, 0, 0, 0]
    element = Element("mzm", 3, state)
    for x in (0, 1, math.pi, 2.5, -0.7):
        outputs = element(1 + 2j, 3j, x)
        t = math.cos(0.5 * x)
        assert outputs == pytest.approx([t * 3j, t * (1 + 2j), 0], abs=1e-15)
    element = Element("mzm", 4, state[:11] + [1, 0, 0])
    outputs = element(1, 0, 1, -1)
    assert outputs[1] == pytest.approx(0.5 * np.exp(0.5j) + 0.5 * np.exp(0.5j))
    assert outputs[3] == 0


def test_phase_mod_phase_and_delay():
    state = [2, 0, 0.1, 0.05, 0.3, 0.01, 0, 0, 0, 0, 0, 0, 0]
    element = Element("phase_mod", 3, state)
    v = 1.5
    outputs = element(1, 2, v / 2)
    t = math.exp(-0.05) * np.exp(1j * (0.1 + 0.3 * v + 0.01 * v * v))
    assert outputs == pytest.approx([2 * t, t, 0], rel=1e-14)
    # A delay of 2 samples emits darkness first.
    delayed = Element("phase_mod", 3, [1, 0] + [0] * 8 + [2, 0, 0], np.zeros(4))
    outputs = [delayed(x, 10 * x, 0) for x in (1, 2, 3, 4)]
    assert [o[1] for o in outputs] == [0, 0, 1, 2]
    assert [o[0] for o in outputs] == [0, 0, 10, 20]


def test_terminated_mod_modulates_one_direction():
    state = [1, 0.2, 0, 0.5, 0, 0, 1, 0, 0, 1, 1]
    element = Element("terminated_mod", 3, state)
    outputs = element(1, 1, 2)
    assert outputs[0] == pytest.approx(np.exp(0.2j))
    assert outputs[1] == pytest.approx(np.exp(1.2j))


def test_electro_absorption_photocurrent():
    state = [1, 0, 0, 0, 1, 1, 0, 0, 0, 1e300, -1e300, 2, 0, 1, 0.0, 2.0]
    element = Element("electro_absorption_mod", 3, state)
    outputs = element(2, 0, 0.5)
    assert outputs[1] == pytest.approx(2 * math.exp(-0.5))
    assert outputs[2] == pytest.approx(4 * (math.exp(-1) - 1))
    assert element(0, 0, 0.5)[2] == 0
    assert element.state[9] == element.state[10] == 0.5


# ---- detectors ----

def test_photodiode_without_noise():
    state = np.zeros(26)
    state[[0, 1, 2, 9]] = [4, 0.8, 3, 1]
    element = Element("photodiode", 2, state, [0.25])
    assert list(element(0, 0)) == [0, 0]
    outputs = element(1 + 1j, 0)
    assert outputs[0] == 0.25 + 0.25j
    assert outputs[1] == pytest.approx(3 * 0.8 * 2 / 4)


def test_avalanche_photodiode_without_smoothing():
    state = np.zeros(18)
    state[[0, 1, 7, 8, 10, 11]] = [1, 2, 0.5, 10, 1, 1]
    element = Element("avalanche_photodiode", 2, state, [0])
    assert element(2, 0)[1] == pytest.approx(2 * 0.5 * 4 * 10)


# ---- distributed elements ----

def waveguide_state(length=2.0, beta=(0.3, 0.05), amplitude=0.9):
    constant_zero = [1, 0, 0, 0, 0]
    return [amplitude, length, *beta, 0, 0, 1, 1, 0, 0, 0, 0, -1, 0, 0, 0] + constant_zero * 4


def test_analytic_waveguide_transmission():
    element = Element("analytic_waveguide", 2, waveguide_state(), np.zeros(2))
    factor = 0.9 * np.exp(1j * 2.0 * (0.3 + 0.05j))
    outputs = element(1 + 1j, 2)
    assert outputs == pytest.approx([2 * factor, (1 + 1j) * factor], rel=1e-14)
    assert element.state[12 + 2] == 2 and element.state[12 + 3] == 4


@pytest.mark.parametrize("tap, forward", [
    ([1, 0, 0, 1], [2, 3]),
    ([0, 1, 1, 0], [3, 2]),
])
def test_pmd_single_tap(tap, forward):
    element = Element("polarization_mode_dispersion", 4, [1, 0], tap + [0] * 4)
    outputs = element(2, 3, 5, 7)
    assert list(outputs[2:]) == forward
    assert list(outputs[:2]) == ([5, 7] if tap[0] else [7, 5])


def test_pmd_uses_transposed_taps_backwards():
    element = Element("polarization_mode_dispersion", 4, [2, 0], [1, 2, 3, 4, 0.5, 0, 0, 0.5] + [0] * 8)
    first = element(1, 0, 1, 0)
    assert list(first) == [1, 2, 1, 3]
    second = element(0, 0, 0, 0)
    assert list(second) == [0.5, 0, 0.5, 0]


def ring_state(length, bus=0, drop=0, drop_present=0, phase=0.2, loss=0.01):
    state = np.zeros(39)
    state[[4, 5, 6, 7, 8, 9]] = [drop_present, length, bus, drop, phase, loss]
    return state


def test_ring_delays_a_full_cross_by_one_round_trip():
    length = 4
    # No drop coupler: the drop coefficients must not touch the ring.
    element = Element("ring", 2, ring_state(length, drop=2), [1, 0, 0, 0.5] + [0] * (2 * length))
    factor = math.exp(-0.01) * np.exp(0.2j)
    outputs = [element(1 if n == 0 else 0, 0)[1] for n in range(2 * length)]
    expected = [0] * length + [factor ** length] + [0] * (length - 1)
    assert outputs == pytest.approx(expected, abs=1e-15)
    transparent = Element("ring", 2, ring_state(length), [0, 1, 0, 0] + [0] * (2 * length))
    assert list(transparent(2, 3j)) == [3j, 2]


def test_ring_steady_state():
    length, kappa = 5, 0.3
    cross, bar = -1j * math.sqrt(kappa), math.sqrt(1 - kappa)
    element = Element("ring", 2, ring_state(length, phase=0.7, loss=0.02), [cross, bar, 0, 0] + [0] * (2 * length))
    for _ in range(3000):
        out = element(1, 0)
    round_trip = (math.exp(-0.02) * np.exp(0.7j)) ** length
    assert out[1] == pytest.approx(bar + cross * cross * round_trip / (1 - bar * round_trip), abs=1e-12)


# ---- layouts ----

@pytest.mark.parametrize("name, keys, state, cstate, message", [
    ("mzm", 3, np.zeros(13), None, "needs a state of at least 14 values, not 13"),
    ("mzm", 3, [0] * 11 + [1, 0, 0], None, "steps 4 keys, not 3"),
    ("differential", 3, np.zeros(4), None, "steps 2 keys, not 3"),
    ("cw_laser", 1, np.zeros(13), np.zeros(1), "needs a cstate of at least 2 values, not 1"),
    ("filter", 3, [0, 1, 0, 0, 0, 3] + [0] * 9, None, "at least 16 values, not 15"),
    ("filter", 3, [0, 1, 0, 0, 0, 0] + [0] * 14, None, r"state\[5\] to be a whole count of at least 1"),
    ("filter", 2, [7] + [0] * 12, None, "mode of 0, 1 or 2"),
    ("filter", 2, [2] + [0] * 8 + [2, 0, 1, 0, 1], np.zeros(4), "needs a TimeDomainModel as context"),
    ("expression", 2, np.zeros(2), None, "needs an Expression as context"),
    ("phase_mod", 3, [0] * 10 + [3, 0, 0], np.zeros(4), "cstate of at least 6 values, not 4"),
    ("phase_mod", 3, [0] * 10 + [3, 0, 3], np.zeros(6), r"state\[12\] a position below it"),
    ("polarization_mode_dispersion", 4, [0, 0], None, r"state\[0\] to be a whole count of at least 1"),
    ("polarization_mode_dispersion", 4, [2, 0], np.zeros(15), "cstate of at least 16 values"),
    ("polarization_mode_dispersion", 4, [1e300, 0], None, r"state\[0\]"),
    ("ring", 2, ring_state(3), np.zeros(9), "cstate of at least 10 values, not 9"),
    ("ring", 2, ring_state(3, bus=3), np.zeros(10), r"state\[6\] to be a ring position"),
    ("ring", 4, ring_state(3), np.zeros(10), "steps 2 keys, not 4"),
    ("analytic_waveguide", 2, waveguide_state()[:-1], np.zeros(2), "needs a state of at least 36 values"),
    ("optical_pulse", 1, pulse_state()[:-1], np.zeros(2), "needs a state of at least 30 values, not 29"),
    ("waveform", 1, waveform_state()[:-2] , None, "at least 29 values, not 27"),
    ("electro_absorption_mod", 3, [0] * 11 + [2, 0, 1, 0], None, "at least 16 values, not 15"),
])
def test_bad_layouts_are_refused(name, keys, state, cstate, message):
    stepper = Stepper()
    with pytest.raises(ValueError, match=message):
        stepper.bind_native(name, list(range(keys)), np.array(state, dtype=float),
                            None if cstate is None else np.array(cstate, dtype=complex))
    assert stepper._native_step is None


# ---- further closed forms ----

def test_amplitude_mod_chirp_and_negative_amplitude():
    # a = 0.5 + v with limits [-1, 1] and chirp 0.3.
    state = [1, 0, 0.5, 1, 0, 0, 0, 0, 0, 1, -1, 0.3, 0]
    element = Element("amplitude_mod", 3, state)
    outputs = element(1, 2, 0.2)
    t = 0.7 * np.exp(-0.3j * math.log(0.7))
    assert outputs == pytest.approx([2 * t, t, 0], rel=1e-14)
    assert list(element(1, 0, -1.0)) == [0, -0.5, 0]
    assert list(element(1, 0, 5.0)) == [0, 1, 0]


def test_semiconductor_amplifier_small_signal_gain():
    h0, alpha = 0.8, 3.0
    state = [h0, alpha, 1.0, 4, 0.1, 0.9, 0, 0, h0, 0, 0, 0]
    element = Element("semiconductor_amplifier", 2, state, [0])
    assert element(0, 0)[1] == 0
    assert element.state[8] == pytest.approx(h0, rel=1e-15)
    assert element(1e-3, 0)[1] == pytest.approx(1e-3 * np.exp((1 - 1j * alpha) * h0 / 2), rel=1e-6)
    # Without saturation energy h relaxes toward h0 by r squared per sub-step.
    element = Element("semiconductor_amplifier", 2, [h0, 0, 0, 2, 0.1, 0.5, 0, 0, 0.0, 0, 0, 0], [0])
    element(5, 0)
    assert element.state[8] == pytest.approx(h0 * (1 - 0.5 ** 8))


def test_electrical_amplifier_memoryless_gain():
    state = np.zeros(13)
    state[[0, 1, 3]] = [0.1, 0.2, 4]
    element = Element("electrical_amplifier", 2, state)
    assert list(element(1.5, 2)) == [0.15000000000000002, 6.4]
    state[[4, 6]] = [1, 0.5]
    element = Element("electrical_amplifier", 2, state)
    e = 4 * 1.5
    assert element(1.5, 0)[1] == pytest.approx(0.5 * math.tanh(e / math.sqrt(1 + e * e) / 0.5))


def test_waveform_user_bits_and_trapezoid():
    # Trapezoid: rise 0.25, top until 0.5, fall 0.25 within one period; bits 1, 0.
    state = waveform_state(shape=2, duration=0.75)
    state[7:11] = [0.25, 0.25, 0.5, 0.75]
    state[16] = 2
    state = state[:27] + [1, 0] + state[27:]
    element = Element("waveform", 1, state)
    outputs = [element()[0].real for _ in range(16)]
    shape = [0, 0.5, 1, 1, 1, 0.5, 0, 0]
    assert outputs == pytest.approx([0.5 + 2 * v for v in shape] + [0.5] * 8, abs=1e-12)


def test_ring_drive_is_stored_only_when_updating():
    state = ring_state(2)
    state[[0, 1, 3]] = [2, 0.5, 1]
    element = Element("ring", 3, state, [0, 1, 0, 0, 0, 0, 0, 0])
    assert element(1, 0, 3, update=False)[2] == 0
    assert element.state[2] == 0
    element(1, 0, 3)
    assert element.state[2] == 3  # (1 - 0.5) 2 x


def test_analytic_waveguide_single_dispersion_tap():
    state = waveguide_state(length=0, beta=(0, 0), amplitude=1)
    state[8] = 1  # one tap
    state[12] = 0  # bank 0
    element = Element("analytic_waveguide", 2, state, [0, 0, 0.5, 0, 0])
    assert element(2, 4, update=False) == pytest.approx([2, 1])
    assert list(element.cstate[3:]) == [0, 0]
    element(2, 4)
    assert list(element.cstate[3:]) == [4, 2]


def test_dm_laser_settles_below_threshold():
    # Below threshold the photon density settles where dS/dt = 0 and dN/dt = 0.
    state = np.zeros(35)
    tau_n, tau_p, gamma, beta, volume, n0, g0, unit = 1e-9, 2e-12, 0.3, 1e-4, 1e-16, 1e24, 1e-12, 1.0
    state[[0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 23]] = [unit, 1e-11, 1, tau_n, gamma, 3, tau_p, beta, volume, n0,
                                                       g0, 10]
    current = 1e-3
    element = Element("dm_laser", 2, state, [0])
    for _ in range(3000):
        element(0, current)
    S, N = element.state[24], element.state[25]
    gain = gamma * g0 * (N - n0)
    assert (gain - 1 / tau_p) * S + beta * gamma * N / tau_n == pytest.approx(0, abs=1e-6 * beta * gamma * N / tau_n)
    assert current / volume - g0 * (N - n0) * S - N / tau_n == pytest.approx(0, abs=1e-6 * current / volume)
    assert abs(element(0, current)[0]) ** 2 == pytest.approx(S, rel=1e-6)


def test_ring_drop_port_receives_the_bus_field_after_the_coupler_distance():
    length = 4
    element = Element("ring", 4, ring_state(length, bus=0, drop=2, drop_present=1),
                      [1, 0, 1, 0] + [0] * (2 * length))
    factor = math.exp(-0.01) * np.exp(0.2j)
    outputs = [element(1 if n == 0 else 0, 0, 0, 0) for n in range(2 * length)]
    assert [o[2] for o in outputs] == pytest.approx([0, 0, factor ** 2] + [0] * 5, abs=1e-15)
    assert [o[1] for o in outputs] == [0] * 8  # the drop coupler took it all
    # Without a drop coupler its position is not read.
    state = ring_state(length, bus=0)
    state[7] = 99
    Element("ring", 2, state, [1, 0, 0, 0] + [0] * (2 * length))(1, 0)


def noisy(state, indices, values):
    state = np.array(state, dtype=float)
    state[indices] = values
    return state


def sample_elements():
    """One bound element of every kernel (except "expression", whose state is
    scratch), noise switched on where it has any."""
    words = generator_words(7)
    photodiode = noisy(np.zeros(29), [0, 1, 2, 9, 10, 11, 12, 22, 26, 27, 24, 25], [1, 1, 1, 1, 0.1, 2, 0.3, 2,
                                                                                       0.5, 0.25] + words)
    avalanche = noisy(np.zeros(18), [0, 1, 7, 8, 9, 10, 11, 12, 16, 17], [1, 1, 1, 3, 2, 0.5, 1, 0.1] + words)
    dm_laser = noisy(np.zeros(35), [0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20, 21, 22, 23, 33, 34],
                     [1, 1e-11, 1, 1e-9, 0.3, 3, 2e-12, 1e-4, 1e-16, 1e24, 1e-12, 10, 1, 1, 0.5, 1, 1e9, 0.01,
                      0.01, 4] + words)
    pulse = pulse_state(pattern=7, register=5)
    pulse[8:11] = [0.1, 0.1, 0.01]
    pulse[20:22] = words
    wave = waveform_state(shape=4)
    wave[11:16] = [2, 1, 0.1, 0.01, 15]
    wave[23] = 1
    wave[25:27] = words
    cw = cw_state(depth=0.1, period=5, shape=1)
    cw[1], cw[7] = 0.1, 0.05
    return [
        ("differential", 2, [1, 2, 0.5, 0.25], None),
        ("integral", 3, [1, 0, -5, 5, 0.1, 2, 1, 0.5, 0.2], None),
        ("filter", 3, [0, 1, 2, 0.1, 0.3, 2, 1, 0, 0, 0, 0, 1, 0.5, 2], None),
        ("filter", 2, [1, 1, 0, 0, 0, 0, 0, 2, 2, 0, 0.5, 0.5, 0.1, 0.2, 0.3, 0.4, 0.5], None),
        ("cw_laser", 1, cw, [0.1, 0]),
        ("optical_noise", 1, [0.2, 0] + words, [0.1, 0]),
        ("optical_amplifier", 2, [2, 0.1, 0] + words, [0]),
        ("electrical_amplifier", 2, [0.1, 0.2, 0.5, 2, 0.1, 0.1, 1, 0.1, 0.3, 0, 0] + words, None),
        ("phase_mod", 3, [1, 0.5, 0.1, 0.1, 1, 0.1, 0.01, -0.1, 0.1, 0.01, 2, 0.2, 1], np.arange(4)),
        ("amplitude_mod", 3, [1, 0.5, 0.5, 1, 0.1, 0, -0.1, 0.1, 0, 1, 0, 0.3, 0.1], None),
        ("mzm", 4, [1, 0.3, 0.2, 1, 0.1, 0.01, -0.1, 0.1, 0, 0.5, 0.5, 1, 0.1, -0.1], None),
        ("terminated_mod", 3, [1, 0.2, 0.1, 0.5, 0.1, 0.01, 1, 2, 1, 3, 0.5, 0.3, 0.2, 0.1, 0.2], np.arange(4)),
        ("photodiode", 2, photodiode, [0.1]),
        ("avalanche_photodiode", 2, avalanche, [0.1]),
        ("analytic_waveguide", 2, noisy(waveguide_state(), [4, 5, 8, 12], [0.1, 0.1, 2, 0]), np.arange(8) * 0.1),
        ("polarization_mode_dispersion", 4, [2, 1], np.arange(16) * 0.1),
        ("ring", 5, noisy(np.append(ring_state(3, 0, 1, 1), [0, 0]),
                          [0, 1, 3, 17, 19, 20, 27, 28, 29, 30, 31, 36, 37, 38, 39, 40],
                          [1, 0.5, 1, 1, 1, 0.1, 0.1, 0.1, 1, 1e-9, 1, 1e-6, 1, 1, 0, 1e-9]),
         [0.5j, 0.8, 0.5j, 0.8, 1, 0.5, 0.2, 0.1, 0.3, 0.4]),
        ("semiconductor_amplifier", 2, [1, 3, 1, 2, 0.1, 0.9, 0.5, 0.1, 0.5, 0] + words, [0]),
        ("electro_absorption_mod", 3, [1, 0.5, 0, 0.5, 1, 1, 2, 1, 0, 1e300, -1e300, 2, 0, 1, 0, 2],
         np.arange(4)),
        ("optical_pulse", 1, pulse, [0.1, 0]),
        ("waveform", 1, wave, None),
        ("dm_laser", 2, dm_laser, [0.1]),
    ]


@pytest.mark.parametrize("name, keys, state, cstate", sample_elements(), ids=lambda value: str(value)[:24])
def test_repeated_non_updating_calls_agree_and_change_no_state(name, keys, state, cstate):
    element = Element(name, keys, state, cstate)
    rng = np.random.default_rng(3)
    for _ in range(6):
        inputs = rng.normal(size=keys) + 1j * rng.normal(size=keys)
        if name == "dm_laser":
            inputs[1] = 2e-3
        element(*inputs, update=False)  # sets up the first draws
        state_before = element.state.copy()
        cstate_before = None if element.cstate is None else element.cstate.copy()
        first = element(*inputs, update=False)
        second = element(*inputs, update=False)
        assert np.array_equal(first, second, equal_nan=True)
        assert np.isfinite(first).all()
        assert np.array_equal(element.state, state_before, equal_nan=True)
        if cstate_before is not None:
            assert np.array_equal(element.cstate, cstate_before)
        assert np.array_equal(element(*inputs), first, equal_nan=True)


def test_counts_grown_after_binding_are_refused_before_stepping():
    # The kernels' counts live in the state array, which stays writeable: a
    # count grown past the arrays must be caught before the kernel reads it.
    script = f"""
import sys
sys.path.insert(0, {repr(str(__import__('pathlib').Path(__file__).parent))})
import numpy as np
from test_element_kernels import Element
element = Element("filter", 3, [0, 2, 0, 0.1, 0, 1, 0, 0, 0, 0, 123.0, 0.5])
element.state[5] = 10 ** 6
inputs, outputs = np.zeros(3, complex), np.zeros(3, complex)
for call in (lambda: element.stepper.step_single(inputs, outputs, 0, True, False),
             lambda: element.stepper.step(None, 4, 0.1, False)):
    try:
        call()
    except ValueError as error:
        print("refused")
element.state[5] = 1
element.stepper.step_single(inputs, outputs, 0, True, False)
element.stepper.keys = (0, 1)
try:
    element.stepper.step_single(np.zeros(2, complex), np.zeros(2, complex), 0, True, False)
except ValueError as error:
    print("refused")
"""
    assert run_in_child(script, timeout=60).split() == ["refused"] * 3
