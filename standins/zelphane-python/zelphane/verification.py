"""Stand-in for the package's verification module: the process runner the
native checks call, and the two results classes they return."""
import os
import signal
import subprocess
import sys
import time


def _run_process(args, label, cwd, timeout, show_progress):
    """Runs the argument list (never through a shell), standard error merged
    into the output; returns (exit code, output text). TimeoutError when the
    program runs past `timeout` seconds."""
    args = [os.fsdecode(a) for a in args]
    process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # The whole session goes: a tool may have started children that hold the pipe.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.communicate()
        raise TimeoutError(f"{label} did not finish within {timeout:g} s.") from None
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()
        raise
    return process.returncode, output.decode("utf-8", "replace")


class _Results:
    def __init__(self, document, log, exit_code):
        self.document = document
        self.log = log
        self.exit_code = exit_code

    @classmethod
    def _from_dump(cls, document, log, exit_code):
        return cls(document, log, exit_code)

    def __repr__(self):
        return f"{type(self).__name__}(exit_code={self.exit_code})"


class DRCResults(_Results):
    """Results of a design-rule check."""

    @property
    def markers(self):
        return self.document["markers"]

    @property
    def total(self):
        return self.document["total"]


class LVSResults(_Results):
    """Results of a layout-versus-schematic comparison."""

    @property
    def comparisons(self):
        return self.document["comparisons"]
