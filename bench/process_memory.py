"""Resident and peak memory of this process from /proc, for the benchmarks
that print the memory a case adds: reset the peak, run, compare."""

import multiprocessing
import queue
import resource


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Restarts the kernel's peak-resident count at the current size; false
    where that is not possible (then the peak may include earlier work)."""
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def in_fork_child(target, *args):
    """Runs `target(*args, results)` in a forked child, so that each case
    starts from the same memory, and returns what it put on `results`."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    child = context.Process(target=target, args=(*args, results))
    child.start()
    while True:
        try:
            outcome = results.get(timeout=1)
            break
        except queue.Empty:
            # A child that died without an answer would leave us waiting.
            if not child.is_alive() and results.empty():
                raise RuntimeError(f"The forked case ended with exit code {child.exitcode} and no result.")
    child.join()
    return outcome
