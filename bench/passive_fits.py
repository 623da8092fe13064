"""Times passive pole-residue fits of measured and simulated networks beside
scikit-rf's VectorFitting (auto_fit, then passivity_enforce) on the same data,
each library in a process of its own, on all cores and pinned to one core
(taskset -c 0), and prints one row per network and core setting:

- ours: pole_residue_fit with its defaults, and with real=True,
  feedthrough=True (each with passive=False and passive=True), the ratio of
  the two and the budget ratio passive / (3 plain + 1 s), and the slowest
  single enforce_passivity among the pole counts the passive search enforces
  (the same fits and enforcements, one call each, timed alone);
- the passive result: poles, RMS error, our verdict and the largest singular
  value sampled densely up to three times the highest frequency (NumPy);
- scikit-rf: auto_fit and passivity_enforce, its RMS error and verdict;
- the ratio of our passive fit to scikit-rf's two calls, and both peaks of
  resident memory.

Networks: from the shared fixtures (`--fixtures`, by default
../shared/fixtures/touchstone beside the checkout) the 22-port HFSS export of
5 frequencies, the 4-port of 1,001 frequencies measured by a Rohde & Schwarz
ZNB8 and the 4-port CST export, an 8-port of 301 frequencies made of two
copies of the CST export behind a lossless junction (a constant real
orthogonal matrix on each side: passive and reciprocal like the original),
and scikit-rf's `ring slot measured.s1p`, `delay_short.s1p`, `ntwk1.s2p`,
`line.s2p` and `ring slot.s2p`. `--touchstone PATH ...` adds files, `--only
NAME ...` keeps the networks named. The data are sampled in the
exp(+i omega t) convention; our models use s = -i h f, so the data are
conjugated for our fits.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/passive_fits.py
`--baseline PYTHONPATH` also runs our cases against another build of the
module; `--no-one-core` leaves out the pinned runs.
"""

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
SKRF_FILES = ("ring slot measured.s1p", "delay_short.s1p", "ntwk1.s2p", "line.s2p", "ring slot.s2p")
EIGHT_PORT = "8-port: two 4-ports, junction"


def peak_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def eight_port(four_port):
    """Two copies of the network behind the same lossless junction on both
    sides, every second frequency."""
    import skrf

    s = four_port.s[::2]
    block = numpy.zeros((s.shape[0], 8, 8), complex)
    block[:, :4, :4] = s
    block[:, 4:, 4:] = s
    q, _ = numpy.linalg.qr(numpy.random.default_rng(8).normal(size=(8, 8)))
    return skrf.Network(frequency=skrf.Frequency.from_f(four_port.f[::2], unit="hz"), s=q @ block @ q.T)


def networks(fixtures, extra):
    import skrf

    table = {}
    for name in ("HFSS_2020R2_test_multiport.s22p", "RS_ZNB8.s4p"):
        path = os.path.join(fixtures, name)
        if os.path.exists(path):
            table[name] = lambda path=path: skrf.Network(path)
    cst = os.path.join(fixtures, "cst_example_4ports.s4p")
    if os.path.exists(cst):
        table["cst_example_4ports.s4p"] = lambda: skrf.Network(cst)
        table[EIGHT_PORT] = lambda: eight_port(skrf.Network(cst))
    data = os.path.join(os.path.dirname(skrf.__file__), "data")
    for name in SKRF_FILES:
        table[name] = lambda path=os.path.join(data, name): skrf.Network(path)
    for path in extra:
        table[os.path.basename(path)] = lambda path=path: skrf.Network(path)
    return table


def largest_singular_value(matrix, frequencies):
    poles = matrix.poles
    s = -1j * matrix.frequency_scaling * frequencies
    inputs = sorted({key[0] for key in matrix.residues})
    outputs = sorted({key[1] for key in matrix.residues})
    response = numpy.zeros((len(s), len(outputs), len(inputs)), complex)
    for (i, o), values in matrix.residues.items():
        response[:, outputs.index(o), inputs.index(i)] = values[-1] + (values[:-1] / (s[:, None] - poles)).sum(1)
    return float(numpy.linalg.svd(response, compute_uv=False).max())


SETTINGS = {"default": {}, "real, ft": dict(real=True, feedthrough=True)}


def run_ours(network, variant):
    import zelphane.extension as zx

    ports = network.s.shape[1]
    data = zx.SMatrix(network.f, {(f"P{j}@0", f"P{i}@0"): network.s[:, i, j].conj()
                                  for i in range(ports) for j in range(ports)})
    settings = dict(SETTINGS[variant], silence_warnings=True)
    real, feedthrough = settings.get("real", False), settings.get("feedthrough", False)
    start = time.perf_counter()
    zx.pole_residue_fit(data, passive=False, **settings)
    plain = time.perf_counter() - start
    start = time.perf_counter()
    model, error = zx.pole_residue_fit(data, **settings)
    passive = time.perf_counter() - start
    # Before the checks below, whose dense response takes more than the fits.
    memory = peak_mib()
    # A complex model answers differently at -f: both halves of the axis.
    grid = numpy.linspace(0, 3 * network.f.max(), 20001)
    if not real:
        grid = numpy.concatenate([-grid[::-1], grid])
    record = {"plain": plain, "passive": passive, "memory": memory, "poles": len(model.poles), "rms": error,
              "verdict": model.is_passive(), "peak_gain": largest_singular_value(model, grid)}

    # The search's enforcements one at a time: the pole counts whose fit
    # improves on the best kept error, as the passive search takes them,
    # until the best reaches the default tolerance.
    best, slowest = float("inf"), 0.0
    for count in range(0, 31):
        if best <= 1e-4:  # the default tolerance ends the search
            break
        try:
            candidate, fit_error = zx.pole_residue_fit(data, min_poles=count, max_poles=count, passive=False,
                                                       rms_error_tolerance=0, **settings)
        except RuntimeError:
            break
        if not fit_error < best:
            continue
        start = time.perf_counter()
        candidate.enforce_passivity(network.f, real=real, feedthrough=feedthrough)
        slowest = max(slowest, time.perf_counter() - start)
        kept = candidate.get_rms_error(data)
        if (best == float("inf") or candidate.is_passive()) and kept < best:
            best = kept
    record["slowest_enforcement"] = slowest
    return record


def run_peer(network):
    from skrf.vectorFitting import VectorFitting

    fit = VectorFitting(network)
    start = time.perf_counter()
    fit.auto_fit()
    fitted = time.perf_counter() - start
    start = time.perf_counter()
    fit.passivity_enforce()
    enforced = time.perf_counter() - start
    return {"fit": fitted, "enforce": enforced, "poles": len(fit.poles), "rms": float(fit.get_rms_error()),
            "verdict": bool(fit.is_passive())}


def child(name, library, fixtures, extra):
    warnings.simplefilter("ignore")
    network = networks(fixtures, extra)[name]()
    record = run_peer(network) if library == "peer" else run_ours(network, library.split(":", 1)[1])
    record.setdefault("memory", peak_mib())
    sys.stdout.write("\n@@" + json.dumps(record) + "\n")


def run_child(name, library, one_core, arguments, python_path):
    command = [sys.executable, os.path.abspath(__file__), "--child", name, library, "--fixtures", arguments.fixtures]
    if arguments.touchstone:
        command += ["--touchstone", *arguments.touchstone]
    if one_core:
        command = ["taskset", "-c", "0"] + command
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if python_path:
        environment["PYTHONPATH"] = python_path
    try:
        completed = subprocess.run(command, capture_output=True, text=True, timeout=3600, env=environment)
    except subprocess.TimeoutExpired:
        return None
    if completed.returncode != 0:
        lines = completed.stderr.strip().splitlines()
        print(f"  {name} {library}: {lines[-1] if lines else completed.returncode}")
        return None
    return json.loads(completed.stdout.rsplit("@@", 1)[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", default=os.path.join(HERE, "..", "..", "shared", "fixtures", "touchstone"))
    parser.add_argument("--touchstone", nargs="*", default=[])
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--baseline")
    parser.add_argument("--no-one-core", action="store_true")
    parser.add_argument("--child", nargs=2)
    arguments = parser.parse_args()
    if arguments.child:
        child(*arguments.child, arguments.fixtures, arguments.touchstone)
        return

    libraries = [("ours", None)] + ([("baseline", arguments.baseline)] if arguments.baseline else [])
    print(f"{'network':32} {'cores':5} {'build':8} {'settings':8} {'plain s':>8} {'passive s':>9} {'ratio':>6} "
          f"{'budget':>6} {'enforce s':>9} {'poles':>5} {'rms':>9} {'passive':>7} {'max sv':>8} | {'peer fit':>8} "
          f"{'enforce':>7} {'poles':>5} {'rms':>9} {'passive':>7} | {'ours/peer':>9} {'MiB':>6} {'peer MiB':>8}")
    for name in networks(arguments.fixtures, arguments.touchstone):
        if arguments.only and name not in arguments.only:
            continue
        for one_core in (False,) if arguments.no_one_core else (False, True):
            peer = run_child(name, "peer", one_core, arguments, None)
            for (library, path), variant in ((entry, variant) for entry in libraries for variant in SETTINGS):
                ours = run_child(name, f"ours:{variant}", one_core, arguments, path)
                if ours is None:
                    continue
                # The budget ratio is at most 1 when the passive fit takes at
                # most three times the plain fit and a second.
                budget = ours['passive'] / (3 * ours['plain'] + 1)
                line = (f"{name[:32]:32} {'one' if one_core else 'all':5} {library:8} {variant:8} "
                        f"{ours['plain']:8.2f} {ours['passive']:9.2f} {ours['passive'] / ours['plain']:6.2f} "
                        f"{budget:6.2f} {ours['slowest_enforcement']:9.3f} {ours['poles']:5d} {ours['rms']:9.3e} "
                        f"{ours['verdict']!s:>7} {ours['peak_gain']:8.5f} |")
                if peer:
                    total = peer["fit"] + peer["enforce"]
                    line += (f" {peer['fit']:8.2f} {peer['enforce']:7.2f} {peer['poles']:5d} {peer['rms']:9.3e} "
                             f"{peer['verdict']!s:>7} | {ours['passive'] / total:9.2f} {ours['memory']:6.0f} "
                             f"{peer['memory']:8.0f}")
                print(line, flush=True)


if __name__ == "__main__":
    main()
