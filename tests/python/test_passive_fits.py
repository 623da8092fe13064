"""Passive fits and passivity enforcement of measured and simulated networks:
every model said to be passive is checked by sampling its largest singular
value (NumPy's SVD) densely up to three times the highest frequency, and the
networks that enforcement makes passive stay passive."""

import os
import warnings

import numpy
import pytest

import zelphane.extension as zx

skrf = pytest.importorskip("skrf")

HERE = os.path.dirname(os.path.abspath(__file__))
# A CST export whose samples are slightly active (largest singular value
# 1.00015): no model can follow it and be passive, and enforcement of its
# larger fits runs out of iterations.
CST_CUT = os.path.join(HERE, "data", "cst_example_4ports_cut.s4p")
# A measured 4-port whose fits reach the tolerance at 8 poles and keep the
# error their enforcement adds, a few times the tolerance, at every count.
RS_CUT = os.path.join(HERE, "data", "rs_znb8_cut.s4p")
SKRF_FILES = ["ring slot measured.s1p", "delay_short.s1p", "ntwk1.s2p", "line.s2p", "ring slot.s2p"]
ENFORCEMENT_FAILED = "Passivity enforcement failed: result is not passive."


def network(name):
    if name == "cst":
        return skrf.Network(CST_CUT)
    if name == "rs":
        return skrf.Network(RS_CUT)
    return skrf.Network(os.path.join(os.path.dirname(skrf.__file__), "data", name))


def s_matrix(net):
    # Sampled in the exp(+i omega t) convention: conjugated for s = -i h f.
    ports = net.s.shape[1]
    return zx.SMatrix(net.f, {(f"P{j}@0", f"P{i}@0"): net.s[:, i, j].conj() for i in range(ports) for j in range(ports)})


def largest_singular_value(matrix, frequencies):
    """From the poles and residues alone, at every frequency."""
    s = -1j * matrix.frequency_scaling * numpy.asarray(frequencies, float)
    inputs = sorted({key[0] for key in matrix.residues})
    outputs = sorted({key[1] for key in matrix.residues})
    response = numpy.zeros((len(s), len(outputs), len(inputs)), complex)
    for (i, o), values in matrix.residues.items():
        terms = values[:-1][None, :] / (s[:, None] - matrix.poles[None, :])
        response[:, outputs.index(o), inputs.index(i)] = values[-1] + terms.sum(axis=1)
    return numpy.linalg.svd(response, compute_uv=False)[:, 0]


def assert_passive_when_said(matrix, net):
    # Both halves of the axis: a complex model answers differently at -f.
    top = 3 * net.f.max()
    peak = largest_singular_value(matrix, numpy.linspace(-top, top, 60001)).max()
    if matrix.is_passive():
        assert peak <= 1
    return peak


@pytest.mark.parametrize("name", SKRF_FILES + ["cst"])
@pytest.mark.parametrize("real", [True, False])
def test_passive_fit_is_passive_on_a_dense_grid(name, real):
    net = network(name)
    data = s_matrix(net)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result, error = zx.pole_residue_fit(data, real=real, feedthrough=True)
    messages = [str(w.message) for w in record]
    assert result.is_passive()
    assert ENFORCEMENT_FAILED not in messages
    assert assert_passive_when_said(result, net) <= 1
    assert error == pytest.approx(result.get_rms_error(data), rel=1e-12)
    # The passive fit keeps the best enforced candidate: never worse than
    # the first pole count's, and a few percent of the data at most.
    assert error < 0.05


# The default fit of every variant, enforced on its own: the verdict of the
# test must hold on the grid, and every one becomes passive (line.s2p's real
# fit without a constant term, whose pole pairs alone must bring it under 1
# above the band, included).
@pytest.mark.parametrize("name", SKRF_FILES)
@pytest.mark.parametrize("real, feedthrough", [(False, False), (False, True), (True, False), (True, True)])
def test_enforcement_of_the_default_fit(name, real, feedthrough):
    net = network(name)
    data = s_matrix(net)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model, error = zx.pole_residue_fit(data, passive=False, real=real, feedthrough=feedthrough)
    before = model.copy()
    passive = model.enforce_passivity(net.f, real=real, feedthrough=feedthrough)
    assert passive is model.is_passive()
    assert passive
    assert_passive_when_said(model, net)
    numpy.testing.assert_array_equal(model.poles, before.poles)
    if real:
        # A correction, not a new model (complex fits have poles at negative
        # frequencies that the data do not see, whose residues may move far;
        # line.s2p without a constant term bends its pole pairs below 1 above
        # the band, a percent of its response).
        allowed = 0.02 if name == "line.s2p" and not feedthrough else 0.01
        assert model.get_rms_error(data) < error + allowed


@pytest.mark.parametrize("real", [True, False])
def test_verdicts_of_enforcements_that_run_out_of_iterations(real):
    net = network("cst")
    data = s_matrix(net)
    outcomes = []
    for count in range(0, 31, 3):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                model, _ = zx.pole_residue_fit(data, min_poles=count, max_poles=count, passive=False,
                                               rms_error_tolerance=0, real=real, feedthrough=True)
            except RuntimeError:
                break  # more poles than the complex fit allows for the frequencies
        passive = model.enforce_passivity(net.f, real=real, feedthrough=True)
        assert passive is model.is_passive()
        peak = assert_passive_when_said(model, net)
        outcomes.append((passive, peak))
    # Both outcomes occur: the small counts become passive, the large ones
    # stay visibly active.
    assert any(passive for passive, _ in outcomes)
    assert any(not passive and peak > 1 for passive, peak in outcomes)


def resonances(seed, quality, count=200):
    """One port from 1 to 20 GHz: the sum of three resonances of the quality
    factor (random centres and complex amplitudes, each with its conjugate
    pole so that the system is real), scaled so that the largest sample is
    0.999. A resonance of a quality factor of 1e5 is a hundred thousand times
    narrower than the spacing of the samples, which barely see it."""
    rng = numpy.random.default_rng(seed)
    f = numpy.linspace(1e9, 20e9, count)
    s = -2j * numpy.pi * f
    samples = numpy.zeros(count, complex)
    for _ in range(3):
        w = 2 * numpy.pi * rng.uniform(1e9, 20e9)
        pole = -w / (2 * quality) - 1j * w
        amplitude = rng.normal() + 1j * rng.normal()
        samples += amplitude / (s - pole) + amplitude.conjugate() / (s - pole.conjugate())
    samples *= 0.999 / numpy.abs(samples).max()
    return f, zx.SMatrix(f, {("P0@0", "P0@0"): samples})


def peak_near_every_pole(matrix, top):
    """The largest singular value on a grid up to `top` and within 300 times
    |Re p| of every pole's resonance, where a sharp resonance peaks."""
    h = matrix.frequency_scaling
    grids = [numpy.linspace(-top, top, 20001)]
    for p in matrix.poles:
        grids.append((-p.imag + abs(p.real) * numpy.linspace(-300, 300, 6001)) / h)
    return largest_singular_value(matrix, numpy.concatenate(grids)).max()


# Seeds and quality factors whose default fits were said to be passive with
# peaks of 1.03 to 2,566 at their sharpest resonance, the verdict lost in the
# conditioning of models whose real poles carry residues of 1e8 that nearly
# cancel.
SHARP = [(0, 5e4), (0, 1e5), (0, 1e6), (1, 5e4), (3, 1e5), (4, 1e6), (6, 5e4), (7, 1e5), (11, 1e6), (15, 1e5)]


@pytest.mark.parametrize("seed, quality", SHARP)
def test_sharp_resonances_are_passive_when_said(seed, quality):
    f, data = resonances(seed, quality)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        model, error = zx.pole_residue_fit(data, real=True, feedthrough=True)
    assert ENFORCEMENT_FAILED not in [str(w.message) for w in record]
    assert model.is_passive()
    assert peak_near_every_pole(model, 60e9) < 1

    # The plain fit of the same data: its verdict agrees with the dense
    # evaluation, and its enforcement makes it passive there.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plain, _ = zx.pole_residue_fit(data, real=True, feedthrough=True, passive=False, rms_error_tolerance=0,
                                       min_poles=24, max_poles=24)
    peak = peak_near_every_pole(plain, 60e9)
    assert plain.is_passive() is bool(peak < 1)
    assert plain.enforce_passivity(f, real=True, feedthrough=True)
    assert plain.is_passive()
    assert peak_near_every_pole(plain, 60e9) < 1


# The passive search ends a few counts after the plain one where its
# enforced fits cannot reach the tolerance: measured data whose every fit
# from 8 poles loses a few times the tolerance to its enforcement were fitted
# and enforced at every count to 30 (the result at 24 poles); the skrf files
# keep becoming passive within a few counts of their plain fits.
@pytest.mark.parametrize("name", ["rs"] + SKRF_FILES)
@pytest.mark.parametrize("real", [False, True])
def test_passive_search_ends_near_the_plain_search(name, real):
    data = s_matrix(network(name))
    plain, plain_error = zx.pole_residue_fit(data, passive=False, real=real, silence_warnings=True)
    model, error = zx.pole_residue_fit(data, real=real, silence_warnings=True)
    assert model.is_passive()
    if plain_error <= 1e-4:
        assert len(model.poles) <= len(plain.poles) + 6
        assert error < 5e-4
