"""Helpers shared by the test modules."""
import contextlib
import json
import resource
import subprocess
import sys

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


# Address space of a child interpreter: several times what one with NumPy and
# the module needs, far below what a runaway allocation would take.
CHILD_ADDRESS_SPACE = 4 << 30


def start_python(script, address_space=CHILD_ADDRESS_SPACE, **kwargs):
    """A fresh interpreter running `script` with this one's environment and
    its address space limited from the start (text pipes for its output), so
    that hostile input fails there and never takes the test process down."""

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    return subprocess.Popen([sys.executable, "-c", script], preexec_fn=limit, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def run_python(script, timeout=120, address_space=CHILD_ADDRESS_SPACE, **kwargs):
    """`script` run to its end by start_python, killed after `timeout` seconds:
    its CompletedProcess."""
    with start_python(script, address_space, **kwargs) as child:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)
