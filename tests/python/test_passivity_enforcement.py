"""Passivity enforcement of pole-residue models, checked by the model's own
test, by sampling at positive and negative frequencies and against
scikit-rf's enforcement of the same model."""

import copy
import math
import warnings

import numpy
import pytest

import zelphane.extension as zx
from helpers import interrupt_child

# skrf's model of the ring-slot network is in rad/s; ours uses frequencies
# scaled by 1 / F0, as a fit would.
F0 = 1e11
PORTS = ("P0@0", "P1@0")


def gain(matrix, frequencies):
    """Largest singular value of the model at each frequency, from its poles
    and residues alone."""
    poles = matrix.poles
    h = matrix.frequency_scaling
    s = -1j * h * numpy.asarray(frequencies, dtype=float)
    inputs = sorted({key[0] for key in matrix.residues})
    outputs = sorted({key[1] for key in matrix.residues})
    H = numpy.zeros((len(s), len(outputs), len(inputs)), dtype=complex)
    for (i, o), values in matrix.residues.items():
        terms = values[:-1][None, :] / (s[:, None] - poles[None, :])
        H[:, outputs.index(o), inputs.index(i)] = values[-1] + terms.sum(axis=1)
    return numpy.linalg.svd(H, compute_uv=False)[:, 0]


def from_skrf(vf):
    """Our model of a real skrf model: skrf evaluates at s = +j w, we at
    s = -j h f, so each pole and residue is conjugated (the model's response
    is conjugated, its singular values stay)."""
    poles, columns = [], []
    for k, q in enumerate(vf.poles):
        q = complex(q)
        poles.append(q.conjugate() / F0)
        columns.append((k, False))
        if q.imag != 0:
            poles.append(q / F0)
            columns.append((k, True))
    residues = {}
    for out in range(2):
        for inp in range(2):
            response = out * 2 + inp
            values = []
            for k, same in columns:
                r = complex(vf.residues[response, k])
                values.append((r if same else r.conjugate()) / F0)
            values.append(complex(vf.constant_coeff[response]))
            residues[(PORTS[inp], PORTS[out])] = values
    return zx.PoleResidueMatrix(poles, residues, 2 * math.pi / F0)


def to_skrf(matrix, vf):
    """The inverse of from_skrf for a real model with the poles of vf."""
    result = copy.deepcopy(vf)
    pole_index = {}
    for index, p in enumerate(matrix.poles):
        pole_index.setdefault(complex(p), index)
    for out in range(2):
        for inp in range(2):
            values = matrix.residues[(PORTS[inp], PORTS[out])]
            response = out * 2 + inp
            for k, q in enumerate(vf.poles):
                ours = values[pole_index[complex(q).conjugate() / F0]]
                result.residues[response, k] = ours.conjugate() * F0
            result.constant_coeff[response] = values[-1].real
    return result


@pytest.fixture(scope="module")
def ring_slot_fit():
    skrf = pytest.importorskip("skrf")
    from skrf.vectorFitting import VectorFitting

    network = skrf.data.ring_slot
    vf = VectorFitting(network)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # Three real poles leave the model non-passive in two bands.
        vf.vector_fit(n_poles_real=3, n_poles_cmplx=0)
    assert not vf.is_passive()
    return network, vf


@pytest.mark.parametrize("real", [False, True])
@pytest.mark.parametrize("feedthrough", [False, True])
def test_ring_slot_model_made_passive_where_scikit_rf_makes_it_passive(ring_slot_fit, real, feedthrough):
    network, vf = ring_slot_fit
    theirs = copy.deepcopy(vf)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs.passivity_enforce()
    assert theirs.is_passive()

    matrix = from_skrf(vf)
    before = matrix.copy()
    assert not matrix.is_passive()
    assert matrix.enforce_passivity(network.f, real=real, feedthrough=feedthrough) is True
    assert matrix.is_passive()
    for sign in (1, -1):
        f = sign * numpy.linspace(0, 4 * network.f[-1], 20001)
        assert gain(matrix, f).max() < 1
    numpy.testing.assert_array_equal(matrix.poles, before.poles)
    # A correction, not a new model: within a few thousandths of the fit.
    change = numpy.abs(matrix(network.f).elements[(PORTS[0], PORTS[1])] - before(network.f).elements[(PORTS[0], PORTS[1])])
    assert change.max() < 0.02
    if real:
        # Still a real model, which scikit-rf's own test then also finds passive.
        assert to_skrf(matrix, vf).is_passive()
    if not feedthrough:
        for key, values in matrix.residues.items():
            assert values[-1] == before.residues[key][-1]


def test_enforcement_keeps_a_passive_model_and_repairs_unstable_poles():
    matrix = zx.PoleResidueMatrix([0.5 + 2j, -1], {("a", "b"): [0.1, 0.2, 0.3]}, 1.0)
    residues = matrix.residues
    assert matrix.enforce_passivity([0.5, 1.0]) is True
    numpy.testing.assert_array_equal(matrix.poles, [-0.5 + 2j, -1])
    numpy.testing.assert_array_equal(matrix.residues[("a", "b")], residues[("a", "b")])


def test_complex_model_passive_at_positive_and_negative_frequencies():
    # Poles without conjugate partners: the response at -f differs from the
    # one at f, so both halves of the axis are checked.
    rng = numpy.random.default_rng(3)
    poles = numpy.array([-0.2 + 1j, -0.3 - 2.5j, -1 + 0.5j])
    keys = [("a", "a"), ("a", "b"), ("b", "a"), ("b", "b")]
    residues = {k: numpy.append(rng.normal(size=3) + 1j * rng.normal(size=3), 0.05 * rng.normal()) for k in keys}
    f = numpy.linspace(-8, 8, 40001)
    for _ in range(4):  # the constant term stays, so scale towards a 5 % excess
        peak = gain(zx.PoleResidueMatrix(poles, residues, 1.0), f).max()
        for k in keys:
            residues[k][:-1] *= 1.05 / peak
    matrix = zx.PoleResidueMatrix(poles, residues, 1.0)
    assert not matrix.is_passive()
    assert matrix.enforce_passivity(numpy.linspace(-3, 3, 121)) is True
    assert gain(matrix, f).max() < 1
    assert gain(matrix, numpy.linspace(-300, 300, 20001)).max() < 1


# A constant term with singular values 2 and 0.5 (a rotation on each side).
_C, _S = math.cos(0.4), math.sin(0.4)
LARGE_CONSTANT = numpy.array([[_C, -_S], [_S, _C]]) @ numpy.diag([2.0, 0.5]) @ numpy.array([[_C, _S], [-_S, _C]]).T


def constant_model(poles, residue):
    keys = [(i, o) for o in "ab" for i in "ab"]
    residues = {(i, o): [residue] * len(poles) + [LARGE_CONSTANT["ab".index(o), "ab".index(i)]] for i, o in keys}
    return zx.PoleResidueMatrix(poles, residues, 1.0)


@pytest.mark.parametrize("real", [False, True])
def test_constant_term_above_one_is_corrected_only_when_it_may_change(real):
    # Fixed constant term: nothing can make the model passive, so nothing
    # but the poles changes and the verdict says so.
    matrix = constant_model([0.5 + 2j, 0.5 - 2j], 0.1)
    before = matrix.residues
    assert matrix.enforce_passivity([0.5, 1.0], real=real) is False
    assert matrix.residues.keys() == before.keys()
    for key, values in matrix.residues.items():
        numpy.testing.assert_array_equal(values, before[key])
    numpy.testing.assert_array_equal(matrix.poles, [-0.5 + 2j, -0.5 - 2j])

    # Adjustable: the smallest change brings the large singular value just
    # under 1 along its own singular vectors and leaves the other alone.
    matrix = constant_model([], 0.0)
    assert matrix.enforce_passivity([0.5, 1.0], real=real, feedthrough=True) is True
    D = numpy.array([[matrix.residues[(i, o)][-1] for i in "ab"] for o in "ab"])
    numpy.testing.assert_allclose(numpy.linalg.svd(D, compute_uv=False), [1 - 1e-6, 0.5], atol=1e-8)
    u, sigma, vh = numpy.linalg.svd(LARGE_CONSTANT)
    expected = LARGE_CONSTANT - (sigma[0] - (1 - 1e-6)) * numpy.outer(u[:, 0], vh[0])
    numpy.testing.assert_allclose(D, expected, atol=1e-8)


# Twelve ports, 60 poles (30 conjugate pairs at -0.01 k +- 0.5 k j) with
# random complex residues and constant terms: a test of 720 states, whose
# Hamiltonian eigenvalue solve takes over ten seconds, and an enforcement of
# seconds when the residues are large. Ctrl-C ends either within a step of
# the solve, the sampling or a program, where it was heard only once the
# call ended (a minute later), and leaves the model consistent.
TWELVE_PORTS = """
import numpy as np
import zelphane.extension as zx
rng = np.random.default_rng(0)
poles = [p for k in range(1, 31) for p in (-0.01 * k + 0.5j * k, -0.01 * k - 0.5j * k)]
names = [f"P{{k}}" for k in range(12)]
residues = {{(i, o): np.append({scale} * (rng.normal(size=60) + 1j * rng.normal(size=60)),
                              0.05 * (rng.normal() + 1j * rng.normal())) for i in names for o in names}}
model = zx.PoleResidueMatrix(poles, residues, 1.0)
before = model.copy()
f = np.linspace(0.01, 2, 200)
"""


@pytest.mark.parametrize("scale, call, delay", [
    (4e-4, "model.is_passive()", 2.0),
    (2e-2, "model.enforce_passivity(f, feedthrough=True)", 0.2),
    (2e-2, "model.enforce_passivity(f, feedthrough=True)", 1.5),
], ids=["test", "enforcement-start", "enforcement"])
def test_ctrl_c_ends_the_test_and_the_enforcement_of_a_large_model(scale, call, delay):
    out, err, code = interrupt_child(TWELVE_PORTS.format(scale=scale) + f"""
print("started", flush=True)
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print(np.array_equal(model.poles, before.poles),
      sorted(model.residues) == sorted(before.residues),
      all(len(v) == 61 and np.isfinite(v).all() for v in model.residues.values()))
""", delay=delay, timeout=10)
    assert (out, code) == ("interrupted\nTrue True True\n", 0), err


def test_ctrl_c_ends_the_enforcement_of_a_model_of_hundreds_of_poles():
    # The program's objective of 700 poles takes seconds to build; it is
    # interrupted between its reductions.
    out, err, code = interrupt_child("""
import numpy as np
import zelphane.extension as zx
rng = np.random.default_rng(0)
poles = [p for k in range(1, 351) for p in (-0.001 * k + 0.01j * k, -0.001 * k - 0.01j * k)]
residues = {("P0", "P0"): np.append(1e-3 * (rng.normal(size=700) + 1j * rng.normal(size=700)), 0.1)}
model = zx.PoleResidueMatrix(poles, residues, 1.0)
f = np.linspace(0.001, 4.2, 2000)
print("started", flush=True)
try:
    model.enforce_passivity(f, real=True, feedthrough=True)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
""", delay=0.5, timeout=5)
    assert (out, code) == ("interrupted\n", 0), err
