"""Times reading 4-port Touchstone files of 10^5 frequencies with load_snp
beside scikit-rf's Network, each library in a fresh process of its own (all
cores and one core, taking turns over several rounds), with the peak memory
of each process and the ratio ours / scikit-rf (median times):

- a file at 50 ohms, real and imaginary parts, one matrix row per line;
- the same network as a field solver exports it without renormalising:
  magnitude and angle, and after each frequency's data "! Gamma" and
  "! Port Impedance" comments (complex impedances near 50 ohms), read and
  taken to 50 ohms (scikit-rf: Network, then renormalize(50));
- write_snp of the first file's S matrix (ours alone).

Before timing, the parent checks that both libraries read the same numbers.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/touchstone.py
`--repeat`, `--rounds`, `--only` and `--baseline PYTHONPATH` as in
bench/component.py; scikit-rf is left out when it is not installed.
"""

import argparse
import os
import sys
import tempfile
import warnings

import numpy

import child_runs
import zelphane.extension as zx

try:
    import skrf
except ImportError:
    skrf = None

PORTS = 4
FREQUENCIES = 100_000
FOLDER = os.path.join(tempfile.gettempdir(), f"touchstone-bench-{os.getuid()}")
PLAIN = os.path.join(FOLDER, "plain.s4p")
SOLVER = os.path.join(FOLDER, "solver.s4p")


def network():
    rng = numpy.random.default_rng(1)
    f = numpy.linspace(1e9, 1e11, FREQUENCIES)
    s = rng.normal(size=(FREQUENCIES, PORTS, PORTS)) + 1j * rng.normal(size=(FREQUENCIES, PORTS, PORTS))
    z0 = 50 + rng.uniform(-10, 10, (FREQUENCIES, PORTS)) + 1j * rng.uniform(-5, 5, (FREQUENCIES, PORTS))
    return f, 0.2 * s, z0


def write_files():
    os.makedirs(FOLDER, exist_ok=True)
    f, s, z0 = network()
    with open(PLAIN, "w") as out:
        out.write("! benchmark data\n# GHz S RI R 50\n")
        for k in range(FREQUENCIES):
            out.write(f"{f[k] / 1e9:.12g}")
            for r in range(PORTS):
                cells = " ".join(f"{v.real:.12g} {v.imag:.12g}" for v in s[k, r])
                out.write(f" {cells}\n" if r == 0 else f"   {cells}\n")
    with open(SOLVER, "w") as out:
        out.write("! benchmark data\n!Data is not renormalized\n# GHZ S MA\n! Modal data exported\n")
        for k in range(FREQUENCIES):
            out.write(f"{f[k] / 1e9:<16.15g}")
            for r in range(PORTS):
                cells = " ".join(f"{abs(v):<16.15g} {numpy.angle(v, deg=True):<16.15g}" for v in s[k, r])
                out.write(f" {cells}\n" if r == 0 else f"                 {cells}\n")
            gamma = " ".join(f"{0.1 * k / FREQUENCIES:<16.15g} {40 + p:<16.15g}" for p in range(PORTS))
            ports = " ".join(f"{z.real:<16.15g} {z.imag:<16.15g}" for z in z0[k])
            out.write(f"! Gamma         !               {gamma}\n! Port Impedance{ports}\n\n")


def peer_at_50(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        network = skrf.Network(path)
        if path == SOLVER:
            network.renormalize(50)
    return network


def all_cases():
    def read(path):
        return {"ours": lambda repeat: child_runs.timed_runs(repeat, lambda: None,
                                                            lambda _: zx.load_snp(path)[0].shape),
                "skrf": lambda repeat: child_runs.timed_runs(repeat, lambda: None,
                                                            lambda _: peer_at_50(path).s.shape)}

    return {
        f"load, {PORTS} ports, {FREQUENCIES} frequencies at 50 ohms": read(PLAIN),
        f"load, {PORTS} ports, {FREQUENCIES} frequencies with port impedance comments": read(SOLVER),
        f"write_snp, {PORTS} ports, {FREQUENCIES} frequencies": {
            "ours": lambda repeat: child_runs.timed_runs(
                repeat, lambda: zx.SMatrix.load_snp(PLAIN),
                lambda matrix: matrix.write_snp(os.path.join(FOLDER, "out.s4p")))},
    }


def main():
    if sys.argv[1:2] == ["--child"]:
        child_runs.child_main(all_cases())
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--no-one-core", action="store_true")
    parser.add_argument("--baseline", help="PYTHONPATH of another build of the module, timed in turn with ours")
    args = parser.parse_args()
    write_files()
    if skrf:
        for path in (PLAIN, SOLVER):
            s, f = zx.load_snp(path)
            expected = peer_at_50(path)
            numpy.testing.assert_allclose(f, expected.f, rtol=1e-15)
            numpy.testing.assert_allclose(s, expected.s, rtol=1e-11, atol=1e-12)
    child_runs.run_cases(os.path.abspath(__file__), child_runs.installed(all_cases()), args.repeat, args.rounds,
                         args.only, one_core=not args.no_one_core, baseline=args.baseline)


if __name__ == "__main__":
    main()
