"""Runs benchmark cases one library at a time, each in a fresh interpreter of
its own (all cores, then pinned to one core with taskset -c 0), libraries
taking turns in rotated order over several rounds, and prints for each case
our min / median time, each peer's, the peak resident memory of each process
and the ratios ours / fastest peer (and ours / baseline, all cores then one
core, when a baseline is given).

A benchmark script hands `run_cases` its table of cases: name -> {library:
function(repeat) -> (list of seconds, result text)}. The script calls
`child_main` first thing when started with `--child`; the parent starts the
same script that way for every (case, library, core setting, round). Given
`baseline` (a PYTHONPATH holding another build of the module), our cases
also run against that build, in turn with the others, as the row
"baseline".
"""

import json
import os
import statistics
import subprocess
import sys
import time
import warnings


def resident_kib(field="VmRSS:"):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def timed_runs(repeat, prepare, run):
    """Seconds of `run(state)` for `repeat` fresh states from `prepare()`."""
    warnings.simplefilter("ignore", RuntimeWarning)  # default technology notice
    times, result = [], None
    for _ in range(repeat):
        state = prepare()
        start = time.perf_counter()
        result = run(state)
        times.append(time.perf_counter() - start)
        del state
    return times, result


def child_main(cases):
    """In the child: `--child CASE LIBRARY REPEAT`; prints one line "@@" and a
    JSON record of the times, the result text and the memory in MiB."""
    name, library, repeat = sys.argv[2], sys.argv[3], int(sys.argv[4])
    base = resident_kib()
    times, result = cases[name][library](repeat)
    record = {"times": times, "result": str(result), "peak": resident_kib("VmHWM:") / 1024,
              "growth": (resident_kib("VmHWM:") - base) / 1024}
    sys.stdout.write("\n@@" + json.dumps(record) + "\n")


def run_child(script, name, library, repeat, one_core, timeout=1800, python_path=None):
    command = [sys.executable, script, "--child", name, library, str(repeat)]
    if one_core:
        command = ["taskset", "-c", "0"] + command
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if python_path:
        environment["PYTHONPATH"] = python_path
    try:
        completed = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=environment)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    if completed.returncode != 0:
        lines = completed.stderr.strip().splitlines()
        return None, lines[-1] if lines else f"exit status {completed.returncode}"
    return json.loads(completed.stdout.rsplit("@@", 1)[1]), None


def installed(cases):
    """The cases without the peers that are not installed."""
    present = {"ours"}
    for name, module in (("gdstk", "gdstk"), ("klayout", "klayout.db"), ("skrf", "skrf")):
        try:
            __import__(module)
            present.add(name)
        except ImportError:
            pass
    return {name: {lib: f for lib, f in libraries.items() if lib in present} for name, libraries in cases.items()}


def load_text():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def run_cases(script, cases, repeat, rounds, only=(), one_core=True, baseline=None):
    """Measures every case of `cases` whose name holds one of `only` (all when
    empty) and prints one block per case."""
    print(f"load average {load_text()}, {len(os.sched_getaffinity(0))} cores; "
          f"{rounds} rounds x {repeat} runs per process; times in ms")
    settings = [False, True] if one_core else [False]
    for name, libraries in cases.items():
        if only and not any(text in name for text in only):
            continue
        order = [library for library in ("ours", "gdstk", "klayout", "skrf") if library in libraries]
        if baseline and "ours" in libraries:
            order.insert(1, "baseline")
        times = {(library, core): [] for library in order for core in settings}
        memory = {library: [] for library in order}
        growth = {library: [] for library in order}
        results = {}
        failures = {}
        for round_index in range(rounds):
            shift = round_index % len(order)
            for library in order[shift:] + order[:shift]:
                for core in settings:
                    if library == "baseline":
                        record, failure = run_child(script, name, "ours", repeat, core, python_path=baseline)
                    else:
                        record, failure = run_child(script, name, library, repeat, core)
                    if record is None:
                        failures[library] = failure
                        continue
                    times[(library, core)].extend(record["times"])
                    if not core:
                        memory[library].append(record["peak"])
                        growth[library].append(record["growth"])
                    results[library] = record["result"]
        print(f"{name}  (load {load_text()})")
        fastest = {}
        for core in settings:
            peers = [statistics.median(times[(p, core)]) for p in order if p not in ("ours", "baseline") and
                     times[(p, core)]]
            fastest[core] = min(peers) if peers else None
        for library in order:
            if library in failures and not times[(library, False)]:
                print(f"  {library:<8} failed: {failures[library]}")
                continue
            line = f"  {library:<8}"
            for core in settings:
                values = times[(library, core)]
                if not values:
                    line += f" | {'1 core' if core else 'all'}: -"
                    continue
                low, middle = min(values) * 1e3, statistics.median(values) * 1e3
                line += f" | {'1 core' if core else 'all cores'} min {low:10.4f} med {middle:10.4f}"
                if library in ("ours", "baseline") and fastest[core]:
                    line += f" ratio {statistics.median(values) / fastest[core]:5.2f}"
            if library == "ours" and "baseline" in order:
                ratios = [statistics.median(times[("ours", core)]) / statistics.median(times[("baseline", core)])
                          for core in settings if times[("ours", core)] and times[("baseline", core)]]
                if ratios:
                    line += " | ours / baseline " + " ".join(f"{ratio:5.3f}" for ratio in ratios)
            if memory[library]:
                line += f" | peak {max(memory[library]):6.0f} MiB (+{max(growth[library]):.0f})"
            line += f" | {results.get(library, '')}"
            print(line, flush=True)
