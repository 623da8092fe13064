"""Every file writer puts its file in place only once all of it is written: a
write cut short (a full disk; here the file-size limit of a child process) or
an input refused part way raises and leaves an existing file byte for byte as
it was (and no file where there was none), with no temporary file beside it.
A writer killed part way leaves the old file whole, and nothing of its own
beside it once the next write to that file has started."""
import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zelphane.extension as zx
from helpers import interrupt_child, run_in_child, thread_pipe_script

SETUP = """
import numpy
import orthovex
import zelphane.extension as zx
from zelphane.extension import Component, LayerSpec, Polyhedron, Properties, Rectangle, Reference, SMatrix, Technology
tech = Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
"""

# Each writer: code that defines `write(path)`, for an output of some 20 kB or
# more when `big` is true and of a few hundred bytes otherwise, and the suffix
# of its files.
WRITERS = {
    "gds": ("""
top = Component("top", tech)
for i in range(2000 if big else 1):
    top.add((1, 0), Rectangle((i, i % 7), (i + 0.5, 8 + i % 3)))
def write(path):
    top.write_gds(path)
""", ".gds"),
    "oas": ("""
top = Component("top", tech)
for i in range(2000 if big else 1):
    top.add((1, 0), Rectangle((i * 1.5, i % 7), (i * 1.5 + 0.5 + i % 5, 8 + i % 3)))
def write(path):
    top.write_oas(path, compression_level=0)
""", ".oas"),
    "snp": ("""
frequencies = numpy.linspace(1e9, 2e9, 3000 if big else 2)
matrix = SMatrix(frequencies, {("P@0", "P@0"): numpy.exp(1j * frequencies / 1e8)})
def write(path):
    matrix.write_snp(path)
""", ".s1p"),
    "ply": ("""
mesh = __import__("trimesh").creation.icosphere(subdivisions=3 if big else 0, radius=3.0)
solid = Polyhedron(orthovex.Medium(permittivity=2.25), numpy.array(mesh.vertices), numpy.array(mesh.faces))
def write(path):
    solid.write_ply(path)
""", ".ply"),
    "store": ("""
values = Properties()
values["x"] = [i / 7 for i in range(3000 if big else 3)]
def write(path):
    zx._export(values, filename=path)
""", ".json"),
    "qlf": ("""
design = Component("top", tech)
for i in range(3000 if big else 1):
    design.add((1, 0), Rectangle((i, 0), (i + 0.5, 1)))
def write(path):
    zx.write_qlf(path, design)
""", ".qlf"),
    "qlf stream": ("""
design = Component("top", tech)
for i in range(3000 if big else 1):
    design.add((1, 0), Rectangle((i, 0), (i + 0.5, 1)))
def write(path):
    zx.QlfStream(path, "w").write(design).close()
""", ".qlf"),
}


def writer(name, big=True):
    namespace = {"big": big}
    exec(SETUP + WRITERS[name][0], namespace)
    return namespace["write"]


OLD = bytes(range(256)) * 8


def entries(directory):
    return sorted(os.listdir(directory))


# The child writes the whole file once to learn its size, then writes it
# again under a file-size limit of half that size.
CUT_SHORT = """
import os, resource, signal, sys
target, probe = sys.argv[1], sys.argv[2]
write(probe)
limit = os.path.getsize(probe) // 2
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    write(target)
    print("written")
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
"""


@pytest.mark.parametrize("existing", [True, False], ids=["old file", "no file"])
@pytest.mark.parametrize("name", WRITERS)
def test_write_cut_short_keeps_the_old_file(tmp_path, name, existing):
    code, suffix = WRITERS[name]
    directory = tmp_path / "out"
    directory.mkdir()
    target = directory / ("target" + suffix)
    if existing:
        target.write_bytes(OLD)
    probe = tmp_path / ("probe" + suffix)
    result = subprocess.run([sys.executable, "-c", "big = True\n" + SETUP + code + CUT_SHORT, str(target), str(probe)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    outcome = result.stdout.strip()
    assert outcome.startswith("RuntimeError: ") and str(target) in outcome, outcome
    if name != "ply":  # its message names the file only
        assert os.strerror(errno.EFBIG) in outcome, outcome
    assert entries(directory) == ([target.name] if existing else [])
    if existing:
        assert target.read_bytes() == OLD


# Inputs refused after the file was begun.
REFUSALS = {
    "gds": ("Component('far', tech).add((1, 0), Rectangle((0, 0), (3e6, 1))).write_gds(path)",
            "GDSII coordinate exceeds the 32-bit coordinate range"),
    "oas": ("Component('top', tech).add(Reference(Component('leaf', tech).add((1, 0), Rectangle((0, 0), (1, 1))), "
            "columns=4096, rows=4097)).write_oas(path)", "OASIS repetition exceeds the configured instance bound"),
    "store": ("zx._export(1, object(), filename=path)", "Unable to serialize object of type 'object'."),
}


@pytest.mark.parametrize("existing", [True, False], ids=["old file", "no file"])
@pytest.mark.parametrize("name", REFUSALS)
def test_refused_input_keeps_the_old_file(tmp_path, name, existing):
    code, message = REFUSALS[name]
    target = tmp_path / ("target" + WRITERS[name][1])
    if existing:
        target.write_bytes(OLD)
    namespace = {"path": target}
    exec(SETUP, namespace)
    with pytest.raises(RuntimeError, match="^" + message):
        exec(code, namespace)
    assert entries(tmp_path) == ([target.name] if existing else [])
    if existing:
        assert target.read_bytes() == OLD


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("name", WRITERS)
def test_full_device_is_reported(name):
    # A device is written in place: there is nothing to rename over it. The
    # small outputs fit in the buffers: the failure comes with the last flush.
    with pytest.raises(RuntimeError, match="/dev/full"):
        writer(name, big=False)("/dev/full")
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)


@pytest.mark.parametrize("name", WRITERS)
def test_written_file_takes_the_place_of_the_old_one(tmp_path, name):
    write = writer(name)
    suffix = WRITERS[name][1]
    mask = os.umask(0)
    os.umask(mask)
    new = tmp_path / ("new" + suffix)
    write(new)
    assert stat.S_IMODE(os.stat(new).st_mode) == 0o666 & ~mask
    size = new.stat().st_size
    # An existing file keeps its permissions; a link keeps pointing at it.
    old = tmp_path / ("old" + suffix)
    old.write_bytes(OLD)
    os.chmod(old, 0o640)
    link = tmp_path / ("link" + suffix)
    link.symlink_to(old.name)
    for path in (old, link):
        old.write_bytes(OLD)
        write(path)
        assert old.stat().st_size == size and old.read_bytes() != OLD
        assert stat.S_IMODE(os.stat(old).st_mode) == 0o640
    assert link.is_symlink() and os.readlink(link) == old.name
    assert entries(tmp_path) == sorted([new.name, old.name, link.name])


@pytest.mark.parametrize("name", WRITERS)
def test_unwritable_paths_are_reported(tmp_path, name):
    write = writer(name)
    suffix = WRITERS[name][1]
    (tmp_path / ("dir" + suffix)).mkdir()
    for path in (tmp_path / ("dir" + suffix), tmp_path / "missing" / ("x" + suffix)):
        with pytest.raises(RuntimeError, match=re.escape(str(path))):
            write(path)
    if os.geteuid() != 0:  # permissions do not bind the superuser
        locked = tmp_path / "locked"
        locked.mkdir()
        os.chmod(locked, 0o555)
        with pytest.raises(RuntimeError):
            write(locked / ("x" + suffix))
        assert entries(locked) == []
    assert entries(tmp_path) == ["dir" + suffix] + (["locked"] if os.geteuid() != 0 else [])


# Writers whose message for a file that cannot be opened gives no cause.
NO_CAUSE_AT_OPEN = {"snp", "ply", "store"}


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user takes the superuser")
@pytest.mark.parametrize("name", WRITERS)
def test_links_in_shared_folders(tmp_path, name):
    # In a folder anyone may add to (sticky and world-writable, as /tmp), a
    # link is followed only when it belongs to the writer or to the folder's
    # owner: another user's link there must not steer a write to our file.
    write = writer(name, big=False)
    suffix = WRITERS[name][1]
    victim = tmp_path / ("victim" + suffix)
    shared = tmp_path / "shared"
    link = shared / ("report" + suffix)
    me, stranger, keeper = os.geteuid(), 54321, 54322
    for folder_owner, link_owner, followed in [(me, stranger, False), (me, me, True), (keeper, keeper, True)]:
        victim.write_bytes(OLD)
        shared.mkdir()
        os.chown(shared, folder_owner, folder_owner)
        os.chmod(shared, 0o1777)
        link.symlink_to(victim)
        os.lchown(link, link_owner, link_owner)
        if followed:
            write(link)
            assert victim.read_bytes() != OLD
        else:
            with pytest.raises(RuntimeError, match=re.escape(str(link))) as raised:
                write(link)
            if name not in NO_CAUSE_AT_OPEN:
                assert f"{os.strerror(errno.EACCES)} (symbolic link '{link}' in a sticky world-writable folder" \
                    in str(raised.value)
            assert victim.read_bytes() == OLD
        assert link.is_symlink() and entries(shared) == [link.name]
        assert entries(tmp_path) == ["shared", victim.name]
        shutil.rmtree(shared)


# --- Writers killed part way

# A library refusing unnamed files (O_TMPFILE), as some file systems do, so
# that the writers fall back to hidden names.
REFUSE_UNNAMED = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

#define FORWARD(name, ...)                                                         \
    mode_t mode = 0;                                                              \
    if (flags & (O_CREAT | __O_TMPFILE)) {                                        \
        va_list args;                                                             \
        va_start(args, flags);                                                    \
        mode = va_arg(args, mode_t);                                              \
        va_end(args);                                                             \
    }                                                                             \
    if ((flags & O_TMPFILE) == O_TMPFILE) {                                       \
        errno = EOPNOTSUPP;                                                       \
        return -1;                                                                \
    }                                                                             \
    static int (*real)();                                                         \
    if (!real) real = (int (*)())dlsym(RTLD_NEXT, name);                          \
    return real(__VA_ARGS__, mode);

int open(const char* path, int flags, ...) { FORWARD("open", path, flags) }
int open64(const char* path, int flags, ...) { FORWARD("open64", path, flags) }
int openat(int dir, const char* path, int flags, ...) { FORWARD("openat", dir, path, flags) }
int openat64(int dir, const char* path, int flags, ...) { FORWARD("openat64", dir, path, flags) }
"""


@pytest.fixture(scope="module")
def refuse_unnamed(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler for the library that refuses unnamed files")
    folder = tmp_path_factory.mktemp("refuse_unnamed")
    (folder / "refuse.c").write_text(REFUSE_UNNAMED)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "refuse.so"), str(folder / "refuse.c"), "-ldl"],
                   check=True, capture_output=True)
    return str(folder / "refuse.so")


def writer_environment(mode, refuse_unnamed_library):
    env = dict(os.environ)
    if mode == "named":
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), refuse_unnamed_library]))
    return env


# A time stepper whose Verilog-A module its write_verilog_a writes.
VERILOG_A = """
class Filter(zx.TimeStepper):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.keys = ("P1@0", "P2@0")
        self.model = zx.PoleResidueMatrix([-0.5 + 2j * k for k in range(1, 41)], {("P1@0", "P2@0"): [0.3] * 41})
    def _emit_verilog_a(self, builder, inputs, prefix, carrier):
        return builder.pole_residue(inputs, list(self.keys), self.model, [True, True], prefix, None)
stepper = Filter().setup(Component("filter", tech), 1e-12)
"""

# Each writer: code that defines write_in(directory), which writes the file
# "target<suffix>" there (the viewport: the sidecar of a layout in a cache
# folder, after touching the layout so that the sidecar is published again).
KILLED_WRITERS = {
    **{name: (code + f"""
def write_in(directory):
    write(os.path.join(directory, "target{suffix}"))
""") for name, (code, suffix) in WRITERS.items()},
    "verilog-a": VERILOG_A + """
def write_in(directory):
    stepper.write_verilog_a(os.path.join(directory, "target.va"))
""",
    "viewport": """
layout = os.path.join(os.path.dirname(sys.argv[1]), "layout.gds")
if not os.path.exists(layout):
    top = Component("top", tech)
    for i in range(20000):
        top.add((1, 0), Rectangle((i % 200, i // 200), (i % 200 + 0.5, i // 200 + 0.5)))
    top.write_gds(layout)
def write_in(directory):
    stamp = int(open(layout + ".stamp").read()) + 1 if os.path.exists(layout + ".stamp") else 1
    open(layout + ".stamp", "w").write(str(stamp))
    os.utime(layout, ns=(stamp * 10**9, stamp * 10**9))
    zx._ViewportScene.open(layout, cache_dir=directory)
""",
}

# The child: the writer killed by the file-size signal (its default action
# ends the process at once, as SIGKILL would) once the output nears the size
# of the largest file a whole write gives (the layout's staging files, written
# before the sidecar, stay below that); or a whole write.
KILL_CHILD = """
import os, resource, signal, sys
directory, limit = sys.argv[1], int(sys.argv[2])
if limit:
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
write_in(directory)
"""


def folder_state(folder):
    return {name: (folder / name).read_bytes() for name in entries(folder)}


@pytest.mark.parametrize("mode", ["unnamed", "named"])
@pytest.mark.parametrize("name", KILLED_WRITERS)
def test_killed_writer_leaves_no_temporary_after_the_next_write(tmp_path, refuse_unnamed, name, mode):
    folder = tmp_path / "out"
    folder.mkdir()
    script = "import os, sys\nbig = True\n" + SETUP + KILLED_WRITERS[name] + KILL_CHILD
    env = writer_environment(mode, refuse_unnamed)

    def run(limit):
        return subprocess.run([sys.executable, "-c", script, str(folder), str(limit)], capture_output=True, text=True,
                              timeout=300, env=env)

    first = run(0)
    assert first.returncode == 0, first.stderr
    whole = folder_state(folder)
    largest = max(len(data) for data in whole.values())
    killed = run(largest - largest // 20)
    assert killed.returncode == -signal.SIGXFSZ, (killed.returncode, killed.stderr)
    left = folder_state(folder)
    stale = sorted(set(left) - set(whole))
    # The old files stay whole; an unnamed output dies with its writer.
    assert {n: left[n] for n in whole} == whole
    assert all(n.startswith(".") and n.endswith(".tmp") for n in stale), stale
    assert len(stale) == (1 if mode == "named" else 0), stale
    following = run(0)
    assert following.returncode == 0, following.stderr
    after = folder_state(folder)
    assert sorted(after) == sorted(whole)
    assert {n: len(data) for n, data in after.items()} == {n: len(data) for n, data in whole.items()}


# A design-file stream holds its output open between calls: one is killed
# (SIGKILL) while it is open.
OPEN_STREAM = """
import sys, time, warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
stream = zx.QlfStream(sys.argv[1], "w")
stream.write(zx.Component("cell"))
print("open", flush=True)
time.sleep(600)
"""

WRITE_DESIGN = """
import sys
import warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
zx.write_qlf(sys.argv[1], zx.Component("next"))
"""


def open_stream(target, env):
    child = subprocess.Popen([sys.executable, "-c", OPEN_STREAM, str(target)], stdout=subprocess.PIPE, text=True,
                             env=env)
    assert child.stdout.readline().strip() == "open"
    return child


def stream_outputs(child, folder):
    """The files in `folder` the child holds open for writing."""
    fds = f"/proc/{child.pid}/fd"
    return [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)
            if os.readlink(os.path.join(fds, fd)).startswith(str(folder) + "/")]


@pytest.mark.parametrize("mode", ["unnamed", "named"])
def test_design_stream_killed_while_open(tmp_path, refuse_unnamed, mode):
    env = writer_environment(mode, refuse_unnamed)
    target = tmp_path / "design.qlf"
    target.write_bytes(OLD)
    child = open_stream(target, env)
    try:
        (output,) = stream_outputs(child, tmp_path)
    finally:
        child.kill()
        child.wait()
    if mode == "unnamed":
        assert output.endswith(" (deleted)") and entries(tmp_path) == [target.name]
    else:
        assert entries(tmp_path) == sorted([target.name, os.path.basename(output)])
    assert target.read_bytes() == OLD
    result = subprocess.run([sys.executable, "-c", WRITE_DESIGN, str(target)], capture_output=True, text=True,
                            timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert entries(tmp_path) == [target.name]
    assert [c.name for c in zx.load_qlf(target)["components"]] == ["next"]


def test_only_temporaries_of_ended_writers_are_removed(tmp_path, refuse_unnamed):
    target = tmp_path / "design.qlf"
    live_writer = open_stream(target, writer_environment("named", refuse_unnamed))
    try:
        (live,) = [name for name in entries(tmp_path) if name.endswith(".tmp")]
        pid, origin, _ = live[len(".design.qlf."):-len(".tmp")].split("-")
        assert int(pid) == live_writer.pid
        finished = subprocess.Popen([sys.executable, "-c", ""])
        finished.wait()
        other = "%08x" % (int(origin, 16) ^ 1)

        def name(pid, origin, target="design.qlf", random="0123456789abcdef"):
            return f".{target}.{pid}-{origin}-{random}.tmp"

        made = {
            name(finished.pid, origin): "removed",                   # its writer has ended
            name(finished.pid, other, random="1" * 16): "kept",      # another host's or namespace's
            name(finished.pid, other, random="2" * 16): "old",       # the same, written over a week ago
            name(live_writer.pid, origin, random="3" * 16): "old",   # a live writer's, over a week ago
            name(finished.pid, origin, target="other.qlf"): "kept",  # another target's
            ".design.qlf.12-ab-cd.tmp": "kept",                      # not of our naming
            name(finished.pid, origin, random="4" * 16): "link",     # no regular file
        }
        if os.geteuid() == 0:
            made[name(finished.pid, origin, random="5" * 16)] = "foreign"  # another user's
        week_ago = time.time() - 8 * 24 * 3600
        for entry, kind in made.items():
            path = tmp_path / entry
            if kind == "link":
                path.symlink_to("design.qlf")
                continue
            path.write_bytes(b"x")
            if kind == "old":
                os.utime(path, (week_ago, week_ago))
            elif kind == "foreign":
                os.chown(path, 54321, 54321)
        result = subprocess.run([sys.executable, "-c", WRITE_DESIGN, str(target)], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stderr
        kept = [entry for entry, kind in made.items() if kind in ("kept", "link", "foreign")]
        assert entries(tmp_path) == sorted([target.name, live] + kept)
    finally:
        live_writer.kill()
        live_writer.wait()
    # Once its writer is gone, the next write removes the live one's too.
    result = subprocess.run([sys.executable, "-c", WRITE_DESIGN, str(target)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert entries(tmp_path) == sorted([target.name] + kept)


# One process writes two designs into a folder: the folder is listed at the
# first write, and the second write still removes what that listing saw.
WRITE_TWO_DESIGNS = """
import os, sys
import warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
folder = sys.argv[1]
for name in ("a.qlf", "b.qlf"):
    zx.write_qlf(os.path.join(folder, name), zx.Component(name[0]))
    print(" ".join(sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))), flush=True)
"""


def test_temporaries_seen_by_one_listing_are_removed_at_each_targets_write(tmp_path, refuse_unnamed):
    folder = tmp_path / "out"
    folder.mkdir()
    live_writer = open_stream(tmp_path / "probe.qlf", writer_environment("named", refuse_unnamed))
    try:
        (live,) = [name for name in entries(tmp_path) if name.endswith(".tmp")]
        origin = live[len(".probe.qlf."):-len(".tmp")].split("-")[1]
    finally:
        live_writer.kill()
        live_writer.wait()
    finished = subprocess.Popen([sys.executable, "-c", ""])
    finished.wait()
    # Many other entries, as a design folder holds them.
    for index in range(300):
        (folder / f"cell_{index}.gds").write_bytes(b"")
    left = {target: f".{target}.{finished.pid}-{origin}-0123456789abcdef.tmp" for target in ("a.qlf", "b.qlf")}
    for name in left.values():
        (folder / name).write_bytes(b"x")
    result = subprocess.run([sys.executable, "-c", WRITE_TWO_DESIGNS, str(folder)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [left["b.qlf"], ""]
    assert [c.name for c in zx.load_qlf(folder / "b.qlf")["components"]] == ["b"]


# --- Shared folders on the way, and targets that are no file

# The child: write_in(directory) for each directory it is given, and what
# came of it, one line each.
WRITE_EACH = """
for directory in sys.argv[1:]:
    try:
        write_in(directory)
        print("written")
    except Exception as error:
        print(type(error).__name__ + ": " + str(error).replace("\\n", " "))
"""

# Writers whose refusal of a link does not say so.
NO_CAUSE = NO_CAUSE_AT_OPEN | {"viewport"}


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user takes the superuser")
@pytest.mark.parametrize("name", KILLED_WRITERS)
def test_links_to_folders_in_shared_folders(tmp_path, name):
    # Another user's link to a folder of ours, in a folder anyone may add to,
    # steers no write there: not when the path names it, nor when our own
    # link leads through it. Our own link there is followed.
    suffix = WRITERS[name][1] if name in WRITERS else ".va"
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    folders = []
    for case, owner in (("planted", 54321), ("planted_further", 54321), ("own", os.geteuid())):
        folder = tmp_path / ("victim_" + case)
        folder.mkdir(mode=0o700)
        (folder / ("target" + suffix)).write_bytes(OLD)
        (shared / case).symlink_to(folder)
        os.lchown(shared / case, owner, owner)
        folders.append(folder)
    (tmp_path / "mine").symlink_to("shared/planted_further")
    given = [shared / "planted", tmp_path / "mine", shared / "own"]
    before = [folder_state(folder) for folder in folders]
    script = "import os, sys\nbig = False\n" + SETUP + KILLED_WRITERS[name] + WRITE_EACH
    result = subprocess.run([sys.executable, "-c", script, *map(str, given)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    outcomes = result.stdout.splitlines()
    assert len(outcomes) == 3, result.stdout
    for outcome, folder, old, link in zip(outcomes[:2], folders, before, ("planted", "planted_further")):
        assert folder_state(folder) == old, outcome
        if name not in NO_CAUSE:
            assert f"{os.strerror(errno.EACCES)} (symbolic link '{os.path.realpath(shared)}/{link}' in a sticky " \
                "world-writable folder" in outcome
    assert outcomes[2] == "written" and folder_state(folders[2]) != before[2]


FIFO_CHILD = """
import sys
write(sys.argv[1])
print(os.path.getsize(sys.argv[1]))
try:
    write(sys.argv[2])
    print("written")
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
"""


def run_fifo_writer(name, regular, fifo, reader):
    """Runs the writer `name` on a regular file and then on the FIFO, with a
    thread reading the FIFO when `reader` is set; its two lines of outcome
    and what the reader got."""
    received = []
    thread = threading.Thread(target=lambda: received.append(open(fifo, "rb").read())) if reader else None
    script = "import os\nbig = False\n" + SETUP + WRITERS[name][0] + FIFO_CHILD
    child = subprocess.Popen([sys.executable, "-c", script, str(regular), str(fifo)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    if thread:
        thread.start()
    try:
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the writer was held by the FIFO")
    finally:
        if thread:
            if thread.is_alive():  # no writer came: let the reader go
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            thread.join()
    assert child.returncode == 0, err
    size, outcome = out.splitlines()
    return int(size), outcome, received[0] if received else None


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a FIFO to another user takes the superuser")
@pytest.mark.parametrize("name", ["gds", "oas"])
@pytest.mark.parametrize("case, owner, mode", [
    ("own", "me", 0o1777),
    ("the folder owner's", "keeper", 0o1777),
    ("a stranger's, in a folder that is not sticky", "stranger", 0o777),
    ("a stranger's", "stranger", 0o1777),
])
def test_fifos_in_shared_folders(tmp_path, name, case, owner, mode):
    # A FIFO is written in place, as the kernel's protected_fifos would allow
    # it: another user's FIFO in a folder anyone may add to is refused at
    # once (no reader comes, so a writer that waited would time out).
    uids = {"me": os.geteuid(), "keeper": 54322, "stranger": 54321}
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chown(shared, uids["keeper"] if owner == "keeper" else os.geteuid(), 0)
    shared.chmod(mode)
    fifo = shared / ("out" + WRITERS[name][1])
    os.mkfifo(fifo)
    os.chown(fifo, uids[owner], uids[owner])
    refused = case == "a stranger's"
    size, outcome, received = run_fifo_writer(name, tmp_path / ("regular" + WRITERS[name][1]), fifo, not refused)
    if refused:
        assert outcome.startswith("RuntimeError: ") and f"{os.strerror(errno.EACCES)} (FIFO '{fifo}' in a sticky " \
            "world-writable folder, owned by neither this user nor the folder's owner)" in outcome, outcome
    else:
        assert outcome == "written" and len(received) == size > 0
    info = os.lstat(fifo)
    assert stat.S_ISFIFO(info.st_mode) and info.st_uid == uids[owner] and entries(shared) == [fifo.name]


# A library that swaps the target between the writer's look at it and its
# opening: just before the open (without following links) of the name
# SWAP_NAME, SWAP_FROM is renamed over SWAP_TO, once.
SWAP_BEFORE_OPEN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int swapped;

static void swap(const char* path, int flags) {
    const char* name = getenv("SWAP_NAME");
    if (swapped || !name || !(flags & O_NOFOLLOW) || (flags & O_ACCMODE) != O_WRONLY || strcmp(path, name) != 0)
        return;
    swapped = 1;
    rename(getenv("SWAP_FROM"), getenv("SWAP_TO"));
}

#define FORWARD(symbol)                                                           \
    int symbol(int dir, const char* path, int flags, ...) {                       \
        mode_t mode = 0;                                                          \
        if (flags & (O_CREAT | __O_TMPFILE)) {                                    \
            va_list args;                                                         \
            va_start(args, flags);                                                \
            mode = va_arg(args, mode_t);                                          \
            va_end(args);                                                         \
        }                                                                         \
        swap(path, flags);                                                        \
        static int (*real)(int, const char*, int, ...);                           \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #symbol); \
        return real(dir, path, flags, mode);                                      \
    }

FORWARD(openat)
FORWARD(openat64)
"""


@pytest.fixture(scope="module")
def swap_before_open(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler for the library that swaps the target")
    folder = tmp_path_factory.mktemp("swap_before_open")
    (folder / "swap.c").write_text(SWAP_BEFORE_OPEN)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "swap.so"), str(folder / "swap.c"), "-ldl"],
                   check=True, capture_output=True)
    return str(folder / "swap.so")


@pytest.mark.parametrize("swapped_in, message", [
    ("link", os.strerror(errno.ELOOP)),
    ("other file", "was replaced between its check and its opening"),
])
def test_target_swapped_before_its_opening(tmp_path, swap_before_open, swapped_in, message):
    # A FIFO of ours is looked at, then swapped for a link to a private file
    # of ours, or for that file itself (a second name), before the open: the
    # file is neither followed nor written.
    victim = tmp_path / "private.bin"
    victim.write_bytes(OLD)
    victim.chmod(0o600)
    target = tmp_path / "out.gds"
    os.mkfifo(target)
    replacement = tmp_path / "replacement"
    if swapped_in == "link":
        replacement.symlink_to(victim)
    else:
        os.link(victim, replacement)
    env = dict(os.environ, SWAP_NAME=target.name, SWAP_FROM=str(replacement), SWAP_TO=str(target))
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), swap_before_open]))
    script = "import os\nbig = False\n" + SETUP + WRITERS["gds"][0] + FIFO_CHILD
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "regular.gds"), str(target)],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    outcome = result.stdout.splitlines()[1]
    assert outcome.startswith("RuntimeError: ") and str(target) in outcome and message in outcome, outcome
    assert victim.read_bytes() == OLD
    assert (target.is_symlink() if swapped_in == "link" else os.path.samefile(target, victim))
    assert entries(tmp_path) == ["out.gds", "private.bin", "regular.gds"]


# --- Targets that are no regular file: the whole file, handed over without
# holding the interpreter

# Every writer that can meet a FIFO or a device: those above, write_layout in
# both formats and the Verilog-A writer; each as code defining `write(path)`,
# and the suffix of its files.
TARGET_WRITERS = {
    **WRITERS,
    "write_layout gds": (WRITERS["gds"][0] + """
def write(path):
    zx.write_layout(path, top)
""", ".gds"),
    "write_layout oas": (WRITERS["oas"][0] + """
def write(path):
    zx.write_layout(path, top)
""", ".oas"),
    "verilog-a": (VERILOG_A + """
def write(path):
    stepper.write_verilog_a(path)
""", ".va"),
    # A stream dropped without its close finishes the file all the same.
    "qlf stream dropped": (WRITERS["qlf stream"][0] + """
def write(path):
    stream = zx.QlfStream(path, "w")
    stream.write(design)
    del stream
""", ".qlf"),
}


def target_script(folder, name, body, big=True):
    """A child script with the writer `name` (`write(path)`) and the pipe
    helpers of thread_pipe_script, then `body`."""
    return thread_pipe_script(folder, TARGET_WRITERS[name][1],
                              f"big = {big}\n" + SETUP + TARGET_WRITERS[name][0] + textwrap.dedent(body))


def without_dates(data):
    """GDSII bytes with the dates of the library and its cells zeroed: two
    writes a second apart differ there only."""
    out = bytearray(data)
    at = 0
    while at + 4 <= len(out):
        length = int.from_bytes(out[at:at + 2], "big")
        if length < 4:
            break
        if out[at + 2] in (0x01, 0x05):  # BGNLIB, BGNSTR
            out[at + 4:at + length] = bytes(length - 4)
        at += length
    return bytes(out)


def null_device_node(path):
    """A character device like /dev/null made at `path`, or None where this
    process may not make or write one."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
        os.close(os.open(path, os.O_WRONLY))
    except OSError:
        return None
    return path


@pytest.mark.parametrize("name", TARGET_WRITERS)
def test_devices_and_fifos_read_by_this_process_get_the_whole_file(tmp_path, name):
    # The file is made aside and handed over whole: writers that seek (design
    # files) write to a pipe too. A FIFO whose reader is a thread of this
    # process gets every byte: the writer lets go of the interpreter while it
    # waits for the reader and while the reader takes the bytes (the lock
    # held, the write never returned).
    suffix = TARGET_WRITERS[name][1]
    node = null_device_node(tmp_path / ("node" + suffix))
    # The Verilog-A writer takes only names ending in its suffix.
    devices = [device for device in ("/dev/null" if suffix != ".va" else None, node) if device]
    # Of the pipe's name (the Verilog-A module is named after its file).
    regular = tmp_path / "regular" / ("thread0" + suffix)
    regular.parent.mkdir()
    out = run_in_child(target_script(tmp_path, name, f"""
        write({str(regular)!r})
        for device in {list(map(str, devices))!r}:
            write(device)
            print("written", device)
        received = []
        pipe, thread = read_in_thread(received)
        write(pipe)
        thread.join()
        open(os.path.join(FOLDER, "received"), "wb").write(received[0])
        print(sorted(os.listdir(FOLDER)))
        """), timeout=120)
    folder = sorted(["regular", "received", "thread0" + suffix] + ([node.name] if node else []))
    assert out.splitlines() == [f"written {device}" for device in devices] + [str(folder)]
    expected, received = regular.read_bytes(), (tmp_path / "received").read_bytes()
    if suffix == ".gds":
        expected, received = without_dates(expected), without_dates(received)
    assert len(received) == len(expected) > 0 and received == expected
    if node:
        assert stat.S_ISCHR(os.stat(node).st_mode)


# Writers whose large output is more than a pipe holds (64 KiB), so that a
# reader that takes nothing keeps the writer waiting.
LARGE_OUTPUT = ["gds", "snp", "store", "qlf", "qlf stream", "write_layout gds", "qlf stream dropped"]


@pytest.mark.parametrize("name, pipe", [(name, "silent_pipe()") for name in TARGET_WRITERS] +
                         [(name, "read_in_thread([], hold=True)[0]") for name in LARGE_OUTPUT],
                         ids=[f"{name}, no reader" for name in TARGET_WRITERS] +
                             [f"{name}, reader that takes nothing" for name in LARGE_OUTPUT])
def test_ctrl_c_ends_the_wait_for_a_fifos_reader(tmp_path, name, pipe):
    # Ctrl-C ends a write that waits for the FIFO's reader to come, or to take
    # the bytes, as KeyboardInterrupt (it was "Interrupted system call", or no
    # end at all), with nothing left beside the FIFO; a reader that never came
    # got nothing.
    suffix = TARGET_WRITERS[name][1]
    out, err, code = interrupt_child(target_script(tmp_path, name, f"""
        pipe = {pipe}
        print("writing", flush=True)
        try:
            write(pipe)
            print("written")
        except KeyboardInterrupt:
            print("interrupted")
        import stat
        print(sorted(os.listdir(FOLDER)), stat.S_ISFIFO(os.stat(pipe).st_mode))
        """), delay=0.5)
    assert (out, code) == (f"interrupted\n{['thread0' + suffix]} True\n", 0), err
