"""Times reading Touchstone files with load_snp beside scikit-rf's Network,
each library in a fresh process of its own (all cores and one core, taking
turns over several rounds), with the peak memory of each process and the
ratio ours / scikit-rf (median times):

- files at 50 ohms, real and imaginary parts, one matrix row per line: 4 ports
  at 10^4 and 10^5 frequencies, 24 ports at 10^4;
- a 4-port file of 10^5 frequencies as a field solver exports it without
  renormalising: magnitude and angle, and after each frequency's data
  "! Gamma" and "! Port Impedance" comments (complex impedances near 50 ohms),
  read and taken to 50 ohms (scikit-rf: Network, then renormalize(50));
- write_snp of the 4-port S matrix of 10^5 frequencies (ours alone).

Before timing, the parent checks that both libraries read the same numbers.
The files are written once into a folder of the temporary directory and kept.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/touchstone.py
`--repeat`, `--rounds`, `--only` and `--baseline PYTHONPATH` as in
bench/component.py; with a baseline (an earlier build) each case prints the
ratio ours / baseline too. scikit-rf is left out when it is not installed.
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

FOLDER = os.path.join(tempfile.gettempdir(), f"touchstone-bench-{os.getuid()}")
# Plain files at 50 ohms: (ports, frequencies).
PLAIN_SIZES = [(4, 10_000), (4, 100_000), (24, 10_000)]
SOLVER_SIZE = (4, 100_000)


def plain_path(ports, frequencies):
    return os.path.join(FOLDER, f"plain-{frequencies}.s{ports}p")


SOLVER = os.path.join(FOLDER, f"solver-{SOLVER_SIZE[1]}.s{SOLVER_SIZE[0]}p")


def network(ports, frequencies):
    rng = numpy.random.default_rng(1)
    f = numpy.linspace(1e9, 1e11, frequencies)
    s = rng.normal(size=(frequencies, ports, ports)) + 1j * rng.normal(size=(frequencies, ports, ports))
    z0 = 50 + rng.uniform(-10, 10, (frequencies, ports)) + 1j * rng.uniform(-5, 5, (frequencies, ports))
    return f, 0.2 * s, z0


def write_plain(path, ports, frequencies):
    f, s, _ = network(ports, frequencies)
    with open(path + ".part", "w") as out:
        out.write("! benchmark data\n# GHz S RI R 50\n")
        for k in range(frequencies):
            out.write(f"{f[k] / 1e9:.12g}")
            for r in range(ports):
                cells = " ".join(f"{v.real:.12g} {v.imag:.12g}" for v in s[k, r])
                out.write(f" {cells}\n" if r == 0 else f"   {cells}\n")
    os.replace(path + ".part", path)


def write_solver(path, ports, frequencies):
    f, s, z0 = network(ports, frequencies)
    with open(path + ".part", "w") as out:
        out.write("! benchmark data\n!Data is not renormalized\n# GHZ S MA\n! Modal data exported\n")
        for k in range(frequencies):
            out.write(f"{f[k] / 1e9:<16.15g}")
            for r in range(ports):
                cells = " ".join(f"{abs(v):<16.15g} {numpy.angle(v, deg=True):<16.15g}" for v in s[k, r])
                out.write(f" {cells}\n" if r == 0 else f"                 {cells}\n")
            gamma = " ".join(f"{0.1 * k / frequencies:<16.15g} {40 + p:<16.15g}" for p in range(ports))
            impedances = " ".join(f"{z.real:<16.15g} {z.imag:<16.15g}" for z in z0[k])
            out.write(f"! Gamma         !               {gamma}\n! Port Impedance{impedances}\n\n")
    os.replace(path + ".part", path)


def write_files():
    os.makedirs(FOLDER, exist_ok=True)
    for ports, frequencies in PLAIN_SIZES:
        if not os.path.exists(plain_path(ports, frequencies)):
            write_plain(plain_path(ports, frequencies), ports, frequencies)
    if not os.path.exists(SOLVER):
        write_solver(SOLVER, *SOLVER_SIZE)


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

    cases = {f"load, {ports} ports, {frequencies} frequencies at 50 ohms": read(plain_path(ports, frequencies))
             for ports, frequencies in PLAIN_SIZES}
    ports, frequencies = SOLVER_SIZE
    cases[f"load, {ports} ports, {frequencies} frequencies with port impedance comments"] = read(SOLVER)
    source = plain_path(ports, frequencies)
    cases[f"write_snp, {ports} ports, {frequencies} frequencies"] = {
        "ours": lambda repeat: child_runs.timed_runs(
            repeat, lambda: zx.SMatrix.load_snp(source),
            lambda matrix: matrix.write_snp(os.path.join(FOLDER, f"out.s{ports}p")))}
    return cases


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
        for path in [plain_path(*size) for size in PLAIN_SIZES] + [SOLVER]:
            s, f = zx.load_snp(path)
            expected = peer_at_50(path)
            numpy.testing.assert_allclose(f, expected.f, rtol=1e-15)
            numpy.testing.assert_allclose(s, expected.s, rtol=1e-11, atol=1e-12)
    child_runs.run_cases(os.path.abspath(__file__), child_runs.installed(all_cases()), args.repeat, args.rounds,
                         args.only, one_core=not args.no_one_core, baseline=args.baseline)


if __name__ == "__main__":
    main()
