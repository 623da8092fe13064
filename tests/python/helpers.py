"""Helpers shared by the test modules."""
import contextlib
import json
import os
import resource
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zelphane.extension as zx


def run_in_child(script, timeout=60, memory=None):
    """The standard output of `script` run by a fresh interpreter; a child
    that fails or does not finish within `timeout` seconds fails the test.
    With `memory`, the child's address space may grow by at most that many
    bytes, so that a hostile case can take down neither this process nor the
    machine."""
    if memory is not None:
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the address sanitizer reserves more address space than a limit allows")
        # Measured once the module (and NumPy with its thread pools) is in.
        script = textwrap.dedent(f"""
            import resource
            import zelphane.extension
            with open("/proc/self/status") as status:
                size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (size + {memory}, size + {memory}))
            """) + textwrap.dedent(script)
    try:
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"The child process did not finish within {timeout} seconds.")
    assert result.returncode == 0, result.stderr
    return result.stdout


def interrupt_child(script, delay=1.0, timeout=30, memory=None):
    """Runs `script` in a fresh interpreter, sends it SIGINT `delay` seconds
    after it prints its first line (which it must do right before the long
    call), and returns (standard output after that line, standard error,
    return code). A child that does not end within `timeout` seconds of the
    signal fails the test; with `memory`, its address space may grow by at
    most that many bytes (as in run_in_child)."""
    prologue = """
        import signal
        # A child started in the background inherits an ignored SIGINT.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        """
    if memory is not None:
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the address sanitizer reserves more address space than a limit allows")
        prologue += f"""
        import resource
        import zelphane.extension
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + {memory}, size + {memory}))
        """
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(prologue) + textwrap.dedent(script)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline()
        if not first:
            _, err = child.communicate(timeout=timeout)
            pytest.fail(f"The child process ended before its long call: {err}")
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"The child process did not end within {timeout} seconds of SIGINT.")
    return out, err, child.returncode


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


def run_isolated(script, timeout=600, memory=4 << 30):
    """`script` run by `run_in_child` with a memory limit."""
    return run_in_child(script, timeout, memory)


def reference_positions(reference):
    """Every instance origin of a placed reference in database units, as an
    array of (x, y) rows."""
    import numpy

    ox, oy = (round(v * 1e5) for v in reference.origin)
    sx, sy = (round(v * 1e5) for v in reference.spacing)
    c, r = numpy.meshgrid(numpy.arange(reference.columns, dtype=numpy.int64),
                          numpy.arange(reference.rows, dtype=numpy.int64), indexing="ij")
    return numpy.stack([ox + c.ravel() * sx, oy + r.ravel() * sy], axis=1)


def assert_lattice_instances(positions, origin, spacing, counts, tolerance):
    """`positions` (arrays of (x, y) rows in database units) hold every
    instance of the lattice of counts = (columns, rows) at origin + (c sx, r sy)
    database units exactly once, each within `tolerance` database units of
    its place on both axes. The spacings exceed twice the tolerance, so each
    position names its instance."""
    import numpy

    seen = numpy.zeros(counts, dtype=bool)
    total = 0
    for block in positions:
        block = numpy.asarray(block, dtype=numpy.int64).reshape(-1, 2)
        index = []
        for axis in range(2):
            offset = block[:, axis] - origin[axis]
            k = numpy.rint(offset / spacing[axis]).astype(numpy.int64) if spacing[axis] else numpy.zeros_like(offset)
            assert ((k >= 0) & (k < counts[axis])).all(), "a position outside the lattice"
            error = numpy.abs(offset - k * spacing[axis])
            assert error.max() <= tolerance, f"an instance {error.max()} database units from its place"
            index.append(k)
        assert not seen[index[0], index[1]].any(), "an instance written twice"
        seen[index[0], index[1]] = True
        total += len(block)
    assert total == counts[0] * counts[1] and seen.all()


def run_limited(code, memory=1 << 30, timeout=300):
    """`code` run by `run_in_child` with `zx` imported and a memory limit."""
    return run_in_child("import zelphane.extension as zx\n" + textwrap.dedent(code), timeout, memory)


# A writer process for a named pipe: the text, then, when a filler is given,
# the filler a thousand times over until the reader stops reading.
PIPE_WRITER = """
import sys
pipe, text, filler = sys.argv[1:]
try:
    with open(pipe, "w") as out:
        out.write(text)
        while filler:
            out.write(filler * 1000)
except BrokenPipeError:
    pass
"""


def pipe_feeder(suffix):
    """Source of `feed(text, filler="")` for a child script that sets
    FOLDER: a new named pipe in FOLDER ("pipe0<suffix>", "pipe1<suffix>",
    ...) and the writer process feeding it."""
    return f"""
import itertools, os, subprocess, sys
_pipe_names = itertools.count()

def feed(text, filler=""):
    pipe = os.path.join(FOLDER, "pipe%d{suffix}" % next(_pipe_names))
    os.mkfifo(pipe)
    return pipe, subprocess.Popen([sys.executable, "-c", {PIPE_WRITER!r}, pipe, text, filler])
"""


def thread_fed_pipe(suffix):
    """Source for a child script that sets FOLDER: `feed_in_thread(text,
    chunks=1, hold=False)` makes a new named pipe in FOLDER ("thread0<suffix>",
    ...) and a thread of the same process that writes `text` into it in
    `chunks` pieces, 50 ms apart, then (with `hold`) keeps it open without
    writing more; `silent_pipe()` makes one that no one opens for writing;
    `read_in_thread(received, hold=False)` makes one that a thread of the
    same process opens for reading and reads to its end, appending the bytes
    to the list `received` (with `hold`, it reads nothing and keeps the pipe
    open), and returns (pipe, thread)."""
    return f"""
import itertools, os, threading, time
_thread_pipe_names = itertools.count()

def silent_pipe():
    pipe = os.path.join(FOLDER, "thread%d{suffix}" % next(_thread_pipe_names))
    os.mkfifo(pipe)
    return pipe

def feed_in_thread(text, chunks=1, hold=False):
    pipe = silent_pipe()
    def write():
        with open(pipe, "w") as out:
            step = -(-len(text) // chunks)
            for start in range(0, len(text), step):
                out.write(text[start:start + step])
                out.flush()
                time.sleep(0.05)
            while hold:
                time.sleep(1)
    threading.Thread(target=write, daemon=True).start()
    return pipe

def read_in_thread(received, hold=False):
    pipe = silent_pipe()
    def read():
        with open(pipe, "rb") as source:
            while hold:
                time.sleep(1)
            received.append(source.read())
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return pipe, thread
"""


def thread_pipe_script(folder, suffix, body):
    """A child script: FOLDER set to `folder`, `zx` imported, the functions of
    thread_fed_pipe(suffix), then `body` (dedented)."""
    return (f"FOLDER = {str(folder)!r}\nimport zelphane.extension as zx\n" + thread_fed_pipe(suffix) +
            textwrap.dedent(body))


# Address space of a child interpreter: several times what one with NumPy and
# the module needs, far below what a runaway allocation would take.
CHILD_ADDRESS_SPACE = 4 << 30


def start_python(script, address_space=CHILD_ADDRESS_SPACE, **kwargs):
    """A fresh interpreter running `script` with this one's environment and
    its address space limited from the start (text pipes for its output), so
    that hostile input fails there and never takes the test process down.
    Under the address or thread sanitizer, which reserve terabytes of address
    space up front, the child runs without the limit."""

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    sanitized = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))
    return subprocess.Popen([sys.executable, "-c", script], preexec_fn=None if sanitized else limit, stdout=subprocess.PIPE,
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


def two_arm_design(technology, second_origin=(20, 0), second_rotation=0):
    """A top cell placing one two-port arm twice, the first arm's P1
    connected to the second's P0: (top, first reference, second reference)."""
    arm = zx.Component("arm", technology=technology)
    arm.add("WG_CORE", zx.Rectangle((0, -0.25), (10, 0.25)))
    arm.add_port(zx.Port((0, 0), 0, "Strip"))
    arm.add_port(zx.Port((10, 0), 180, "Strip"))
    top = zx.Component("top", technology=technology)
    first = top.add_reference(zx.Reference(arm))
    second = top.add_reference(zx.Reference(arm, second_origin, rotation=second_rotation))
    top.add_virtual_connection(first, "P1", second, "P0")
    return top, first, second


def gdstk_repetitions():
    """A gdstk library whose shapes, labels and references repeat on
    lattices and explicit offset lists."""
    import gdstk

    lib = gdstk.Library()
    cell = lib.new_cell("REP")
    square = gdstk.rectangle((0, 0), (1, 1), layer=1)
    square.repetition = gdstk.Repetition(columns=4, rows=3, spacing=(2, 3))
    cell.add(square)
    dot = gdstk.ellipse((0, 0), 0.5, layer=2)
    dot.repetition = gdstk.Repetition(offsets=[(1, 0), (10, 1), (13, -4)])
    cell.add(dot)
    text = gdstk.Label("R", (0, 0), layer=4)
    text.repetition = gdstk.Repetition(x_offsets=[1, 5, 9])
    cell.add(text)
    top = lib.new_cell("TOP")
    ref = gdstk.Reference(cell, (100, 0))
    # Explicit offsets that do not start at the origin: the first element of
    # such a list sits at the origin.
    ref.repetition = gdstk.Repetition(offsets=[(0, 10), (0, 50)])
    top.add(ref)
    return lib


def klayout_design():
    """A KLayout layout: boxes, a triangle, a path and a text in a child
    placed as an array and once, and scattered boxes that KLayout's OASIS
    writer folds into repetitions."""
    import klayout.db as kdb

    layout = kdb.Layout()
    layout.dbu = 0.001
    child = layout.create_cell("CHILD")
    l1, l7 = layout.layer(1, 0), layout.layer(7, 3)
    child.shapes(l1).insert(kdb.Box(0, 0, 1000, 500))
    child.shapes(l7).insert(kdb.Polygon([kdb.Point(0, 0), kdb.Point(300, 0), kdb.Point(0, 300)]))
    child.shapes(l7).insert(kdb.Text("hello", kdb.Trans(kdb.Vector(5, 5))))
    top = layout.create_cell("TOP")
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Trans.R90, kdb.Vector(5000, 0)),
                                 kdb.Vector(2000, 0), kdb.Vector(0, 3000), 3, 4))
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Vector(-4000, 100))))
    top.shapes(l1).insert(kdb.Path([kdb.Point(0, 0), kdb.Point(4000, 0)], 200))
    # Scattered copies that the OASIS writer folds into repetitions.
    for k in range(40):
        top.shapes(l7).insert(kdb.Box(0, 0, 100, 100).moved(k * 370 % 2900, k * k % 1300))
    return layout


def gdstk_lines(points=True):
    """A gdstk library of paths without width on three layers: open
    polylines, two-point lines and (with `points`) paths of no length, in a
    cell placed once turned and as an array, and a line repeated on a
    lattice. gdstk writes a path of no length as a GDSII element of one
    point and an OASIS record of no point."""
    import gdstk
    import numpy as np

    lib = gdstk.Library()
    marks = lib.new_cell("MARKS")
    marks.add(gdstk.FlexPath([(0, 0), (3, 0), (3, 2), (5, 4)], 0, layer=1, simple_path=True))
    marks.add(gdstk.FlexPath([(0, 5), (4, 5)], 0, layer=2, datatype=3, simple_path=True))
    if points:
        marks.add(gdstk.FlexPath([(1, 1), (1, 1)], 0, layer=3, simple_path=True))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(marks, (10, 0), columns=2, rows=3, spacing=(20, 10)))
    top.add(gdstk.Reference(marks, (-30, 0), rotation=np.pi / 2))
    line = gdstk.FlexPath([(0, -5), (10, -5), (10, -10)], 0, layer=1, simple_path=True)
    line.repetition = gdstk.Repetition(columns=3, rows=2, spacing=(15, 20))
    top.add(line)
    top.add(gdstk.rectangle((-40, -40), (-39, -39), layer=4))
    return lib


def klayout_lines():
    """A KLayout layout of paths without width: an open polyline and a path
    of no length (its point twice) in a child placed as a turned array and
    once, and copies that KLayout's OASIS writer folds into repetitions, on
    a lattice and scattered."""
    import klayout.db as kdb

    layout = kdb.Layout()
    layout.dbu = 0.001
    child = layout.create_cell("MARKS")
    l1, l2 = layout.layer(1, 0), layout.layer(2, 5)
    child.shapes(l1).insert(kdb.Path([kdb.Point(0, 0), kdb.Point(3000, 0), kdb.Point(3000, 2000)], 0))
    child.shapes(l2).insert(kdb.Path([kdb.Point(500, 500), kdb.Point(500, 500)], 0))
    top = layout.create_cell("TOP")
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Trans.R90, kdb.Vector(5000, 0)),
                                 kdb.Vector(8000, 0), kdb.Vector(0, 9000), 2, 3))
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Vector(-4000, 100))))
    hook = kdb.Path([kdb.Point(0, 0), kdb.Point(100, 50), kdb.Point(100, 300)], 0)
    for i in range(4):
        for j in range(3):
            top.shapes(l1).insert(hook.moved(i * 700, j * 900 - 5000))
    for k in range(6):
        top.shapes(l2).insert(kdb.Path([kdb.Point(-100, -100)] * 2, 0).moved(k * 370 % 2900, k * k % 1300))
    top.shapes(l2).insert(kdb.Path([kdb.Point(-300, 0), kdb.Point(-300, 700)], 0))
    return layout


def write_lines(kind, path):
    """Paths without width written by gdstk or KLayout (`kind`), in the
    format the suffix of `path` names."""
    path = str(path)
    if kind == "gdstk":
        lib = gdstk_lines(points=path.endswith(".gds"))
        lib.write_gds(path) if path.endswith(".gds") else lib.write_oas(path)
    else:
        import klayout.db as kdb

        options = kdb.SaveLayoutOptions()
        options.oasis_compression_level = 10
        klayout_lines().write(path, options)


def write_deep_chain(path, depth=100000, layer=0):
    """Writes a GDSII file of `depth` cells C0, C1, ... each placing the next
    one unit to the right, the last holding a unit square; returns its path
    as a string."""
    import gdstk

    lib = gdstk.Library()
    cells = [lib.new_cell(f"C{k}") for k in range(depth)]
    cells[-1].add(gdstk.rectangle((0, 0), (1, 1), layer=layer))
    for parent, child in zip(cells, cells[1:]):
        parent.add(gdstk.Reference(child, (1, 0)))
    lib.write_gds(str(path))
    return str(path)


# A child that reads one layout file until SIGINT: with `head` given, the
# file is a new named pipe that a thread of the child feeds with `head` and
# then copies of `filler` without end (or, without a filler, nothing more
# while it keeps the pipe open).
READ_UNTIL_INTERRUPTED = """
import os, threading, time, warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
path, head, filler, reader = {path!r}, {head!r}, {filler!r} * (1 << 16), {reader!r}
if head is not None:
    os.mkfifo(path)
    def feed():
        try:
            with open(path, "wb") as out:
                out.write(head)
                out.flush()
                while True:
                    if filler:
                        out.write(filler)
                    else:
                        time.sleep(0.1)
        except BrokenPipeError:
            pass
    threading.Thread(target=feed, daemon=True).start()
technology = zx.basic_technology()
print("ready", flush=True)
try:
    if reader == "load_layout":
        zx.load_layout(path, technology=technology)
    else:
        zx._ViewportScene.open(path, technology=technology, cache_dir="")
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


def assert_layout_read_interrupted(reader, path, head=None, filler=b""):
    """`reader` ("load_layout" or "scene") of `path` (a named pipe fed as
    READ_UNTIL_INTERRUPTED feeds it when `head` is given) ends with
    KeyboardInterrupt once the child is sent SIGINT, a second after it
    began."""
    script = READ_UNTIL_INTERRUPTED.format(path=str(path), head=head, filler=filler, reader=reader)
    out, err, code = interrupt_child(script, delay=1.0, timeout=10, memory=1 << 30)
    assert code == 0 and out == "interrupted\n", err
