"""Every file writer puts its file in place only once all of it is written: a
write cut short (a full disk; here the file-size limit of a child process) or
an input refused part way raises and leaves an existing file byte for byte as
it was (and no file where there was none), with no temporary file beside it."""
import errno
import os
import re
import stat
import subprocess
import sys

import pytest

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
