"""pole_residue_fit: exact rational data recovered in the complex and the real
form, the search over pole counts, stable poles, delays, every argument check
and warning, and the accuracy of real-valued fits against scikit-rf's."""

import re
import sys
import warnings

import numpy
import pytest

from zelphane.extension import SMatrix, pole_residue_fit
from helpers import interrupt_child

TWO_PI = 2 * numpy.pi
LARGEST = sys.float_info.max


def exact(message):
    return "^" + re.escape(message) + "$"


def rational(frequencies, poles, residues, constants):
    """S matrix of sum_n r_n / (s - p_n) + d at s = -i 2 pi f (poles in rad/s)."""
    s = -1j * TWO_PI * numpy.asarray(frequencies)
    elements = {}
    for key, r, d in zip((("P0@0", "P0@0"), ("P0@0", "P1@0"), ("P1@0", "P1@0")), residues, constants):
        elements[key] = sum(rn / (s - pn) for rn, pn in zip(r, poles)) + d
    return SMatrix(frequencies, elements)


def rad_per_second(matrix):
    return matrix.poles * (TWO_PI / matrix.frequency_scaling)


def assert_same_poles(fitted, expected, rtol):
    fitted = list(fitted)
    assert len(fitted) == len(expected)
    for p in expected:
        nearest = min(fitted, key=lambda q: abs(q - p))
        assert abs(nearest - p) <= rtol * abs(p), (p, nearest)
        fitted.remove(nearest)


GHZ = 1e9
FREQUENCIES = numpy.linspace(1 * GHZ, 10 * GHZ, 120)
# Complex-valued baseband model: free poles and residues.
COMPLEX_POLES = TWO_PI * GHZ * numpy.array([-0.05 - 2j, -0.2 - 5.5j, -0.1 - 8j, -0.3 - 4j])
COMPLEX_RESIDUES = [
    TWO_PI * GHZ * numpy.array([0.02 + 0.01j, -0.03j, 0.05, 0.01 - 0.02j]),
    TWO_PI * GHZ * numpy.array([0.01, 0.02 + 0.02j, -0.01j, 0.03]),
    TWO_PI * GHZ * numpy.array([-0.02j, 0.01, 0.02 - 0.01j, 0.04j]),
]
# Real-valued system: conjugate pairs with conjugate residues, one real pole.
PAIRS = TWO_PI * GHZ * numpy.array([-0.1 + 3j, -0.25 + 7j])
REAL_POLES = numpy.concatenate([PAIRS, PAIRS.conj(), [TWO_PI * GHZ * -4.0]])
PAIR_RESIDUES = [
    TWO_PI * GHZ * numpy.array([0.05 + 0.02j, -0.03 + 0.01j]),
    TWO_PI * GHZ * numpy.array([0.01 - 0.04j, 0.06 + 0.0j]),
    TWO_PI * GHZ * numpy.array([-0.02 + 0.03j, 0.02 - 0.02j]),
]
REAL_RESIDUES = [numpy.concatenate([r, r.conj(), [TWO_PI * GHZ * (0.1 + 0.05 * k)]]) for k, r in enumerate(PAIR_RESIDUES)]


@pytest.mark.parametrize("feedthrough", [False, True])
@pytest.mark.parametrize("real", [False, True])
def test_exact_rational_data_recovered(real, feedthrough):
    poles, residues = (REAL_POLES, REAL_RESIDUES) if real else (COMPLEX_POLES, COMPLEX_RESIDUES)
    constants = [0.1, -0.2, 0.3] if feedthrough else [0, 0, 0]
    if feedthrough and not real:
        constants = [0.1 + 0.1j, -0.2, 0.3j]
    data = rational(FREQUENCIES, poles, residues, constants)
    result, error = pole_residue_fit(
        data, min_poles=len(poles), max_poles=len(poles), real=real, feedthrough=feedthrough, passive=False,
        rms_error_tolerance=1e-12,
    )
    assert error < 1e-10
    assert result.frequency_scaling == pytest.approx(1 / FREQUENCIES[0])
    assert_same_poles(rad_per_second(result), poles, 1e-7)
    assert result.ports == {}
    assert result.delays == {}
    assert sorted(result.residues) == sorted(data.elements)
    for key, values in result.residues.items():
        assert len(values) == len(poles) + 1
        if not feedthrough:
            assert values[-1] == 0
        elif real:
            assert values[-1].imag == 0
    if real:
        # Pairs listed positive member first, their residues conjugate.
        for n, p in enumerate(result.poles):
            if p.imag > 0:
                assert result.poles[n + 1] == p.conjugate()
                for values in result.residues.values():
                    assert values[n + 1] == values[n].conjugate()
    model = result(FREQUENCIES)
    for key, values in data.elements.items():
        numpy.testing.assert_allclose(model.elements[key], values, atol=1e-9)
    assert result.get_rms_error(data) == pytest.approx(error, abs=1e-12)


def test_initial_poles_single_fit():
    data = rational(FREQUENCIES, REAL_POLES, REAL_RESIDUES, [0, 0, 0])
    start = TWO_PI * GHZ * numpy.array([-0.01 + 2j, -0.01 + 8j, -5.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.warns(RuntimeWarning, match=exact(
            "If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of provided ones."
        )):
            result, error = pole_residue_fit(data, start, real=True, passive=False, rms_error_tolerance=1e-12)
    assert error < 1e-10
    assert_same_poles(rad_per_second(result), REAL_POLES, 1e-7)

    # min_poles and max_poles take no part with starting poles; their count
    # is checked by the fit.
    with pytest.raises(RuntimeError, match=exact("The number of poles (6) must be at most 4 for 6 frequencies.")):
        pole_residue_fit(SMatrix(FREQUENCIES[:6], data.elements and {k: v[:6] for k, v in data.elements.items()}),
                         list(start) + list(start.conj()), real=True, max_poles=0, passive=False)


def test_complete_pairs_reflect_and_silence():
    data = rational(FREQUENCIES, REAL_POLES, REAL_RESIDUES, [0, 0, 0])
    paired = list(PAIRS) + list(PAIRS.conj()) + [REAL_POLES[-1]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result, _ = pole_residue_fit(data, paired, real=True, passive=False, max_iterations=0,
                                     rms_error_tolerance=1)
    assert_same_poles(rad_per_second(result), REAL_POLES, 1e-12)

    unstable = [complex(-p.real, p.imag) for p in COMPLEX_POLES]
    reflection = (
        "Initial poles with positive real part are anti-causal in the 's = -i h f' convention (see "
        "'PoleResidueMatrix') and were reflected onto the stable half-plane. If they come from the "
        "'exp(+i omega t)' convention, negate the poles and conjugate the S matrix data."
    )
    data = rational(FREQUENCIES, COMPLEX_POLES, COMPLEX_RESIDUES, [0, 0, 0])
    with pytest.warns(RuntimeWarning, match=exact(reflection)) as record:
        result, _ = pole_residue_fit(data, unstable, passive=False, max_iterations=0, rms_error_tolerance=1)
    assert len(record) == 1
    assert_same_poles(rad_per_second(result), COMPLEX_POLES, 1e-12)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kept, _ = pole_residue_fit(data, unstable, stable=False, passive=False, max_iterations=0,
                                   rms_error_tolerance=1)
        assert_same_poles(rad_per_second(kept), unstable, 1e-12)
        pole_residue_fit(data, unstable, passive=False, max_iterations=0, silence_warnings=True)
        # A warning turned into an error ends the call without a result.
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            pole_residue_fit(data, unstable, passive=False, max_iterations=0, rms_error_tolerance=1)


def test_pole_count_search():
    data = rational(FREQUENCIES, REAL_POLES, REAL_RESIDUES, [0, 0, 0])
    result, error = pole_residue_fit(data, real=True, passive=False, rms_error_tolerance=1e-9)
    assert len(result.poles) == 5  # the first count that reaches the tolerance
    assert error < 1e-9

    # Never reached: every count up to the bound is fitted and the best kept.
    few = SMatrix(FREQUENCIES[:10], {k: v[:10] + 0.01 * numpy.arange(10) ** 2 for k, v in data.elements.items()})
    with pytest.warns(RuntimeWarning) as record:
        result, error = pole_residue_fit(few, passive=False, rms_error_tolerance=0)
    messages = [str(w.message) for w in record]
    assert messages[0] == "'max_poles' can be at most 5 due to the number of frequencies (10)."
    assert messages[-1] == f"Desired RMS error tolerance not reached: {error}."
    assert len(result.poles) <= 5
    with pytest.warns(RuntimeWarning, match=exact("'max_poles' can be at most 8 due to the number of frequencies (10).")):
        pole_residue_fit(few, real=True, passive=False, min_poles=9, max_poles=12, rms_error_tolerance=1)

    # A tolerance no error can exceed fits nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        empty, error = pole_residue_fit(data, passive=False, rms_error_tolerance=float("inf"))
    assert error == LARGEST
    assert len(empty.poles) == 0 and empty.residues == {}


@pytest.mark.parametrize("real", [False, True])
def test_fits_are_stable_for_anticausal_data(real):
    # Data of a response in the exp(+i omega t) convention: its poles lie on
    # the right half-plane here, and the stable fit keeps every pole left.
    data = rational(FREQUENCIES, REAL_POLES, REAL_RESIDUES, [0, 0, 0])
    flipped = SMatrix(FREQUENCIES, {k: v.conj() for k, v in data.elements.items()})
    result, _ = pole_residue_fit(flipped, real=real, passive=False, min_poles=6, max_poles=6, silence_warnings=True)
    assert len(result.poles) == 6
    assert numpy.all(result.poles.real < 0)
    free, error = pole_residue_fit(flipped, real=real, stable=False, passive=False, min_poles=5, max_poles=5,
                                   rms_error_tolerance=1e-9)
    assert error < 1e-9
    assert numpy.all(free.poles.real > 0)


def test_delays():
    data = rational(FREQUENCIES, REAL_POLES, REAL_RESIDUES, [0, 0, 0])
    delay = 3e-10
    delayed = SMatrix(
        FREQUENCIES, {k: v * numpy.exp(1j * TWO_PI * FREQUENCIES * delay) for k, v in data.elements.items()}
    )
    result, error = pole_residue_fit(delayed, real=True, passive=False, delays=delay, rms_error_tolerance=1e-9)
    assert error < 1e-9
    assert result.delays == {k: delay for k in data.elements}
    assert result.get_rms_error(delayed) == pytest.approx(error, abs=1e-12)

    mapping = {("P0@0", "P1@0"): delay, ("X", "Y"): 1.0, ("P0@0", "P0@0"): 0}
    result, _ = pole_residue_fit(data, passive=False, delays=mapping, max_poles=2, silence_warnings=True)
    assert result.delays == mapping

    estimated = delayed.estimate_delays(lossless=True)
    result, _ = pole_residue_fit(delayed, passive=False, delays="auto", max_poles=2, silence_warnings=True)
    assert result.delays == pytest.approx(estimated)
    for none in ({}, {"delays": 0}):
        result, _ = pole_residue_fit(delayed, passive=False, max_poles=2, silence_warnings=True, **none)
        assert result.delays == {}


def data_two():
    return SMatrix([1e9, 2e9, 3e9, 4e9], {("A", "B"): [1, 0.5, 0.25, 0.125]})


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"s_matrix": [1, 2]}, TypeError, "Argument 's_matrix' must be an SMatrix instance."),
        ({"initial_poles": None}, TypeError, "'initial_poles' cannot be 'None'."),
        ({"initial_poles": 5}, TypeError, "'initial_poles' must be a sequence of numbers."),
        ({"min_poles": -1}, ValueError,
         "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be negative."),
        ({"max_poles": -1}, ValueError,
         "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be negative."),
        ({"max_iterations": -1}, ValueError,
         "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be negative."),
        ({"max_stale_iterations": -1}, ValueError,
         "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be negative."),
        ({"min_poles": 5, "max_poles": 3}, TypeError, "'min_poles' cannot be greater than 'max_poles'."),
        ({"delays": "manual"}, TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'."),
        ({"delays": object()}, TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'."),
        ({"delays": -1e-9}, ValueError, "Delays cannot be negative."),
        ({"delays": {("A", "B"): -1}}, ValueError, "Delays cannot be negative (negative value in 'delays['A', 'B']')."),
        ({"delays": {("A", "B"): "x"}}, RuntimeError, "Error parsing item 'delays['A', 'B']'."),
        ({"delays": {5: 1.0}}, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ({"delays": {("A", "B"): float("inf")}}, RuntimeError, "Delay of S[('A', 'B')] must be finite."),
        ({"initial_poles": [-1e9 - 1e10j] * 3}, RuntimeError,
         "The number of poles (3) must be at most 2 for 4 frequencies."),
        ({"initial_poles": [float("nan")]}, RuntimeError, "Initial poles of a pole-residue fit must be finite."),
        ({"s_matrix": SMatrix([1e9], {("A", "B"): [1]})}, ValueError, "At least 2 frequencies are required."),
        ({"s_matrix": SMatrix([1e9], {("A", "B"): [1]}), "initial_poles": [-1 - 1j]}, RuntimeError,
         "The number of poles (1) must be at most 0 for 1 frequencies."),
        ({"s_matrix": SMatrix([1e9, 2e9, 3e9], {("A", "B"): [1, float("nan"), 2]})}, RuntimeError,
         "Values of S[('A', 'B')] must be finite."),
        ({"s_matrix": SMatrix([1e9, 2e9, 3e9], {("A", "B"): [1, 1e400, 2]})}, RuntimeError,
         "Values of S[('A', 'B')] must be finite."),
        ({"s_matrix": SMatrix([1e9, float("inf"), 3e9], {("A", "B"): [1, 2, 3]})}, RuntimeError,
         "Frequencies of a pole-residue fit must be finite."),
        ({"s_matrix": SMatrix([1e9, 2e9, 3e9], {})}, RuntimeError, "Vector fit failed."),
        # Finite data whose squares overflow: no silent empty result.
        ({"s_matrix": SMatrix([1e9, 2e9, 3e9, 4e9], {("A", "B"): [1e300, -1e300, 2e300, 1e300]})}, RuntimeError,
         "Vector fit failed."),
    ],
)
def test_argument_errors(kwargs, error, message):
    kwargs = {"s_matrix": data_two(), "passive": False, "silence_warnings": True, **kwargs}
    with pytest.raises(error, match=exact(message)):
        pole_residue_fit(**kwargs)


def test_degenerate_data():
    # All samples zero: an exact fit of zeros, no division by the zero norm.
    zero = SMatrix(FREQUENCIES[:20], {("A", "B"): numpy.zeros(20)})
    result, error = pole_residue_fit(zero, min_poles=4, max_poles=4, real=True, passive=False)
    assert error == 0
    assert numpy.all(numpy.isfinite(result.poles))
    # Two frequencies admit only constant terms.
    two = SMatrix([1e9, 2e9], {("A", "B"): [1 + 1j, 3 - 1j]})
    result, error = pole_residue_fit(two, feedthrough=True, passive=False, silence_warnings=True)
    assert len(result.poles) == 0
    assert result.residues[("A", "B")][0] == pytest.approx(2)


@pytest.fixture(scope="module")
def ring_slot():
    skrf = pytest.importorskip("skrf")
    network = skrf.data.ring_slot
    # Sampled in the exp(+i omega t) convention: conjugated for s = -i h f.
    data = SMatrix(network.f, {(f"P{j}@0", f"P{i}@0"): network.s[:, i, j].conj() for i in range(2) for j in range(2)})
    return network, data


@pytest.mark.parametrize("poles", range(4, 17))
def test_ring_slot_accuracy_against_scikit_rf(ring_slot, poles):
    from skrf.vectorFitting import VectorFitting

    network, data = ring_slot
    peer = VectorFitting(network)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer.vector_fit(n_poles_real=poles % 2, n_poles_cmplx=poles // 2)
    model = numpy.stack(
        [numpy.stack([peer.get_model_response(i, j, network.f) for j in range(2)], -1) for i in range(2)], -2
    )
    peer_error = numpy.sqrt(numpy.mean(numpy.abs(model - network.s) ** 2))

    settings = dict(min_poles=poles, max_poles=poles, feedthrough=True, passive=False, rms_error_tolerance=0,
                    silence_warnings=True)
    real, real_error = pole_residue_fit(data, real=True, **settings)
    complex_, complex_error = pole_residue_fit(data, **settings)
    for result in (real, complex_):
        assert len(result.poles) == poles
        assert numpy.all(result.poles.real < 0)
    # The same model class as the peer's, but not the same iteration (the
    # peer starts from linearly spaced poles and runs until its poles
    # settle; this fit starts on a logarithmic grid and keeps its best pass).
    # Near 1e-7 the two land on different local optima: a few percent above
    # the peer at 9, 10, 13 and 15 poles, down to a third of it at 12.
    # Neither the peer's starting poles nor more stale passes close the gap
    # at every count. The complex form, free of the pairing, stays below.
    assert real_error <= 1.05 * peer_error
    assert complex_error <= peer_error
    assert real.get_rms_error(data) == pytest.approx(real_error, rel=1e-9)


def test_real_fit_keeps_its_best_pass(ring_slot):
    # At 13 poles the fourth pass is slightly worse than the third: the fit
    # must return the third, and one stale pass must end the loop there.
    _, data = ring_slot
    settings = dict(min_poles=13, max_poles=13, real=True, feedthrough=True, passive=False, rms_error_tolerance=0,
                    silence_warnings=True)
    fits = [pole_residue_fit(data, max_iterations=n, max_stale_iterations=100, **settings) for n in range(1, 7)]
    errors = [error for _, error in fits]
    assert all(later <= earlier for earlier, later in zip(errors, errors[1:]))
    assert errors[0] > errors[-1]
    stale, stale_error = pole_residue_fit(data, max_stale_iterations=1, **settings)
    assert stale_error == errors[2]
    assert numpy.array_equal(stale.poles, fits[2][0].poles)


def largest_singular_value(matrix, frequencies):
    model = matrix(frequencies)
    ports = sorted({key[0] for key in model.elements} | {key[1] for key in model.elements})
    s = numpy.zeros((len(frequencies), len(ports), len(ports)), complex)
    for (a, b), values in model.elements.items():
        s[:, ports.index(b), ports.index(a)] = values
    return numpy.linalg.svd(s, compute_uv=False).max()


def test_passive_fit(ring_slot):
    network, data = ring_slot
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result, error = pole_residue_fit(data, real=True, feedthrough=True, min_poles=8, max_poles=8,
                                         rms_error_tolerance=1e-3)
    assert result.is_passive()
    f = numpy.linspace(-5, 5, 20001) * network.f.max()
    assert largest_singular_value(result, f) <= 1
    assert error == pytest.approx(result.get_rms_error(data), rel=1e-12)
    assert error < 1e-4


@pytest.mark.parametrize("real", [False, True])
def test_passivity_verdict_is_reported(ring_slot, real):
    # The warning comes exactly when the returned matrix fails the test.
    _, data = ring_slot
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result, _ = pole_residue_fit(data, real=real, feedthrough=True, min_poles=8, max_poles=8,
                                     rms_error_tolerance=1)
    messages = [str(w.message) for w in record]
    assert ("Passivity enforcement failed: result is not passive." in messages) == (not result.is_passive())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pole_residue_fit(data, real=real, feedthrough=True, min_poles=8, max_poles=8, silence_warnings=True)


@pytest.mark.parametrize("real", [False, True])
@pytest.mark.parametrize("feedthrough", [False, True])
def test_passive_fit_is_the_fit_then_the_enforcement_method(ring_slot, real, feedthrough):
    # Both ways to a passive model take the constant term as the fit's flag
    # says: adjusted with feedthrough, otherwise fixed at 0.
    network, data = ring_slot
    settings = dict(real=real, feedthrough=feedthrough, min_poles=6, max_poles=6, rms_error_tolerance=0,
                    silence_warnings=True)
    fitted, _ = pole_residue_fit(data, passive=False, **settings)
    passive = fitted.enforce_passivity(network.f, real=real, feedthrough=feedthrough)
    result, error = pole_residue_fit(data, **settings)
    assert result == fitted
    assert result.is_passive() is passive
    assert error == fitted.get_rms_error(data)
    if passive:
        f = numpy.linspace(-5, 5, 20001) * network.f.max()
        assert largest_singular_value(result, f) < 1


def test_passive_fit_adjusts_a_constant_above_one():
    two = SMatrix(FREQUENCIES, {("A", "B"): numpy.full(len(FREQUENCIES), 2.0 + 0j)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result, error = pole_residue_fit(two, feedthrough=True, max_poles=0)
        fixed, _ = pole_residue_fit(two, feedthrough=True, max_poles=0, passive=False)
    assert fixed.residues[("A", "B")][-1] == pytest.approx(2)
    assert result.is_passive()
    assert result.residues[("A", "B")][-1] == pytest.approx(1 - 1e-6, abs=1e-9)
    assert error == pytest.approx(1 + 1e-6, abs=1e-9)


# Ctrl-C ends a fit within its passes and a passivity enforcement between its
# steps, where the fit used to hear it only between pole counts (each tens of
# seconds on data of this size): 4 ports, 2000 frequencies, 60 resonances and
# noise, so that no pole count reaches the tolerance. The data stay as given.
LARGE_FIT = """
import numpy as np
import zelphane.extension as zx
rng = np.random.default_rng(1)
f = np.linspace(1e9, 50e9, 2000)
s = -2j * np.pi * f
sigma = 2 * np.pi * rng.uniform(0.2e9, 1e9, 60)
poles = -sigma - 2j * np.pi * rng.uniform(2e9, 48e9, 60)
ports = [f"P{k}@0" for k in range(4)]
elements = {}
for a in ports:
    for b in ports:
        r = (rng.normal(size=60) + 1j * rng.normal(size=60)) * sigma * 0.16
        elements[a, b] = (r / (s[:, None] - poles)).sum(1) + 1e-3 * rng.normal(size=2000)
data = zx.SMatrix(f, elements)
kept = {key: value.copy() for key, value in data.elements.items()}
"""


@pytest.mark.parametrize("setup, call, delay", [
    ("", "zx.pole_residue_fit(data, min_poles=40, max_poles=50, max_iterations=100, max_stale_iterations=100)", 0.5),
    # Not passive: the enforcement takes several steps of tests and programs
    # (half a second in all).
    ("model, _ = zx.pole_residue_fit(data, min_poles=50, max_poles=50, max_iterations=2, passive=False)\n"
     "assert not model.is_passive()", "model.enforce_passivity(f)", 0.15),
    # The passive fit: a second of fitting, then half a second of enforcement,
    # where the signal falls on a loaded machine; an idle one may have ended
    # the first fit by then, so the signal falls in a later one.
    ("", "for _ in range(4): zx.pole_residue_fit(data, min_poles=50, max_poles=50, max_iterations=2)", 1.3),
], ids=["fit", "enforcement", "passive-fit"])
def test_ctrl_c_ends_a_long_fit(setup, call, delay):
    out, err, code = interrupt_child(LARGE_FIT + setup + f"""
print("fitting", flush=True)
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print(all(np.array_equal(data.elements[key], value) for key, value in kept.items()))
""", delay=delay, timeout=15)
    assert (out, code) == ("interrupted\nTrue\n", 0), err
