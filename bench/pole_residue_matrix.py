"""Times a pole-residue model of 4 ports (16 elements) with 10 conjugate pole
pairs and 2 real poles beside scikit-rf's VectorFitting on the same model,
best of N runs, and prints ours, the peer and the ratio peer / ours:

- evaluation at 10^4 frequencies (scikit-rf: get_model_response for every
  element);
- the passivity test (scikit-rf: passivity_test), on a passive and on an
  active variant of the model; the verdicts are checked to agree.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/pole_residue_matrix.py
scikit-rf is left out when it is not installed. `--repeat N` sets the number
of runs.
"""

import argparse
import math
import time
import warnings

import numpy

import zelphane.extension as zx

try:
    import skrf
    from skrf.vectorFitting import VectorFitting
except ImportError:
    skrf = None

PORTS = 4
PAIRS = 10
REAL = 2
FREQUENCIES = 10_000


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def model(scale):
    """Upper poles, residues (ports, ports, upper poles) and a symmetric
    constant term of a real, reciprocal model; complex poles never get a
    real residue (scikit-rf tells the kind of a pole by its residue)."""
    rng = numpy.random.default_rng(3)
    w = 2 * math.pi * 1e9
    upper = [complex(-rng.uniform(0.02, 0.1), rng.uniform(0.5, 10)) * w for _ in range(PAIRS)]
    upper += [-rng.uniform(0.5, 5) * w for _ in range(REAL)]
    residues = numpy.zeros((PORTS, PORTS, len(upper)), dtype=complex)
    for a in range(PORTS):
        for b in range(a, PORTS):
            for k, p in enumerate(upper):
                value = rng.normal() * abs(p.real) * scale
                if k < PAIRS:
                    value += 1j * rng.normal() * abs(p.real) * scale
                residues[a, b, k] = residues[b, a, k] = value
    constant = rng.uniform(-0.05, 0.05, (PORTS, PORTS))
    return upper, residues, (constant + constant.T) / 2


def ours(upper, residues, constant):
    poles = []
    for p in upper:
        poles += [p, p.conjugate()] if p.imag != 0 else [p]
    elements = {}
    for a in range(PORTS):
        for b in range(PORTS):
            values = []
            for k, p in enumerate(upper):
                values += [residues[a, b, k], residues[a, b, k].conjugate()] if p.imag != 0 else [residues[a, b, k]]
            elements[f"P{b}@0", f"P{a}@0"] = values + [constant[a, b]]
    return zx.PoleResidueMatrix(poles, elements)


def peer(upper, residues, constant):
    network = skrf.Network(frequency=skrf.Frequency(1, 2, 2, unit="hz"), s=numpy.zeros((2, PORTS, PORTS)))
    fit = VectorFitting(network)
    fit.poles = numpy.array(upper)
    fit.residues = residues.reshape(PORTS * PORTS, -1)
    fit.constant_coeff = constant.reshape(-1)
    fit.proportional_coeff = numpy.zeros(PORTS * PORTS)
    return fit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    frequencies = numpy.linspace(1e8, 1.2e10, FREQUENCIES)
    warnings.simplefilter("ignore")
    for label, scale in (("passive", 0.02), ("active", 0.5)):
        parameters = model(scale)
        matrix = ours(*parameters)
        verdict = matrix.is_passive()
        test = best_of(repeat, matrix.is_passive)
        print(f"is_passive ({label} model, {len(matrix.poles)} poles, {PORTS} ports): {test * 1e3:.2f} ms -> {verdict}")
        if skrf:
            fit = peer(*parameters)
            assert verdict == (len(fit.passivity_test()) == 0)
            other = best_of(repeat, fit.passivity_test)
            print(f"  skrf passivity_test: {other * 1e3:.2f} ms, peer / ours = {other / test:.1f}")
        if label == "active":
            continue
        evaluation = best_of(repeat, lambda: matrix(frequencies))
        print(f"evaluation at {FREQUENCIES} frequencies, {PORTS * PORTS} elements: {evaluation * 1e3:.2f} ms")
        if skrf:
            fit = peer(*parameters)
            s = matrix(frequencies)
            for a in range(PORTS):
                for b in range(PORTS):
                    # Our time dependence is exp(-i 2 pi f t): the conjugate response.
                    numpy.testing.assert_allclose(
                        s[f"P{b}@0", f"P{a}@0"], fit.get_model_response(a, b, frequencies).conj(), rtol=1e-9,
                        atol=1e-12)

            def respond():
                for a in range(PORTS):
                    for b in range(PORTS):
                        fit.get_model_response(a, b, frequencies)

            other = best_of(repeat, respond)
            print(f"  skrf get_model_response: {other * 1e3:.2f} ms, peer / ours = {other / evaluation:.1f}")


if __name__ == "__main__":
    main()
