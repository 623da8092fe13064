"""Helpers shared by the test modules."""
import contextlib
import json
import subprocess
import sys

import pytest

import zelphane.extension as zx


def run_in_child(script, timeout=60):
    """The standard output of `script` run by a fresh interpreter; a child
    that fails or does not finish within `timeout` seconds fails the test."""
    try:
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"The child process did not finish within {timeout} seconds.")
    assert result.returncode == 0, result.stderr
    return result.stdout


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
