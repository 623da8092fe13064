"""Helpers shared by the test modules."""
import contextlib
import json
import os
import subprocess
import sys
import textwrap

import zelphane.extension as zx


def store_round_trip(*objects):
    """The objects exported to one store document and imported back, in order."""
    _, data = zx._export(*objects)
    loaded, _ = zx._import(byte_repr=data)
    assert len(loaded) == len(objects)
    return loaded


def store_round_trip_changed(obj, change):
    """`obj` exported alone, its stored JSON form passed to `change` (which
    edits it in place) and the document imported back."""
    ids, data = zx._export(obj)
    document = json.loads(data)
    change(document["data"][obj._id])
    (loaded,), _ = zx._import(byte_repr=json.dumps(document).encode())
    return loaded


@contextlib.contextmanager
def default_technology(technology):
    """`technology` configured as the default for the block; none afterwards."""
    zx.config.default_technology = technology
    try:
        yield technology
    finally:
        zx.config.default_technology = None


LIMITED_PREFIX = """
import resource
import zelphane.extension as zx

def _address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

_limit = _address_space() + {memory}
resource.setrlimit(resource.RLIMIT_AS, (_limit, _limit))
"""


def run_limited(code, memory=1 << 30, timeout=300):
    """Runs `code` in a child Python process (with `zx` imported) whose
    address space may grow by `memory` bytes at most; returns its standard
    output once it has ended normally. A crash, a failed allocation that is
    not caught or a run past `timeout` seconds fails the calling test."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        import pytest
        pytest.skip("the address sanitizer reserves more address space than a limit allows")
    script = LIMITED_PREFIX.format(memory=memory) + textwrap.dedent(code)
    try:
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the child did not end within {timeout} s") from None
    assert result.returncode == 0, f"the child ended with {result.returncode}: {result.stderr[-2000:]}"
    return result.stdout
