"""Times reading a 4-port Touchstone file with 10^5 frequencies with load_snp
beside scikit-rf's Network, best of N runs, checks that both read the same
numbers and prints both times and the ratio peer / ours. Writing the same
S matrix back with write_snp is timed too.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/touchstone.py
scikit-rf is left out when it is not installed. `--repeat N` sets the number of runs.
"""

import argparse
import math
import os
import tempfile
import time
import warnings

import numpy

import zelphane.extension as zx

try:
    import skrf
except ImportError:
    skrf = None

PORTS = 4
FREQUENCIES = 100_000


def best_of(repeat, run):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def write_file(path):
    rng = numpy.random.default_rng(1)
    f = numpy.linspace(1e9, 1e11, FREQUENCIES)
    s = rng.normal(size=(FREQUENCIES, PORTS, PORTS)) + 1j * rng.normal(size=(FREQUENCIES, PORTS, PORTS))
    with open(path, "w") as out:
        out.write("! benchmark data\n# GHz S RI R 50\n")
        for k in range(FREQUENCIES):
            out.write(f"{f[k] / 1e9:.12g}")
            for r in range(PORTS):
                cells = " ".join(f"{v.real:.12g} {v.imag:.12g}" for v in s[k, r])
                out.write(f" {cells}\n" if r == 0 else f"   {cells}\n")
    return f, s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    repeat = parser.parse_args().repeat
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.s4p")
        write_file(path)
        s, f = zx.load_snp(path)
        assert s.shape == (FREQUENCIES, PORTS, PORTS)
        ours = best_of(repeat, lambda: zx.load_snp(path))
        print(f"load_snp, {PORTS} ports, {FREQUENCIES} frequencies: {ours * 1e3:.1f} ms")
        if skrf:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                network = skrf.Network(path)
                numpy.testing.assert_allclose(network.f, f, rtol=1e-15)
                numpy.testing.assert_allclose(network.s, s, rtol=1e-12, atol=1e-15)
                peer = best_of(repeat, lambda: skrf.Network(path))
            print(f"skrf.Network: {peer * 1e3:.1f} ms, peer / ours = {peer / ours:.1f}")
        matrix = zx.SMatrix.load_snp(path)
        out = os.path.join(folder, "out.s4p")
        print(f"write_snp: {best_of(repeat, lambda: matrix.write_snp(out)) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
