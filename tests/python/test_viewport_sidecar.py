"""The sidecar cache of viewport scenes: cached and uncached opens agree, a
sidecar is reused only while nothing it was made from changed, its bytes
follow the file layout, and damaged sidecars or hostile cache folders give a
rebuilt cache or a clear error, never a crash."""

import os
import shutil
import struct
import textwrap

import gdstk
import numpy as np
import pytest

import zelphane.extension as zx
from helpers import gdstk_repetitions, klayout_design, run_in_child, write_deep_chain, write_lines

kdb = pytest.importorskip("klayout.db")

FNV_BASIS = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK = (1 << 64) - 1
RECORD_SIZES = {(5, 0): 144, (6, 0): 160, (9, 0): 16, (10, 0): 8, (11, 0): 16, (12, 0): 24, (13, 0): 16,
                (14, 0): 16, (15, 1): 8, (15, 2): 16}
FAILED = "Viewport scene sidecar validation failed."


def fnv(data, value=FNV_BASIS):
    for byte in data:
        value = ((value ^ byte) * FNV_PRIME) & MASK
    return value


def key_text(text):
    return text + b"\xff"


def key_number(value):
    return struct.pack("<Q", value & MASK)


def parse_sidecar(data):
    """Header, directory and manifest of a sidecar, with every checksum and
    every chunk hash checked against the bytes."""
    magic, version, second, bom, count, header_size, file_size, checksum = struct.unpack_from("<4sHHIIQQQ", data)
    assert (magic, version, second, bom, count, header_size) == (b"QLVS", 1, 4, 0x01020304, 16, 40)
    assert data[8:12] == bytes([4, 3, 2, 1])
    assert file_size == len(data)
    sections = {}
    offset = 424
    for i in range(16):
        kind, reserved, start, length = struct.unpack_from("<IIQQ", data, 40 + 24 * i)
        assert (kind, reserved, start) == (i + 1, 0, offset)
        sections[kind] = data[start : start + length]
        offset += length
    assert offset == len(data)
    value = fnv(data[40:424])
    for kind in (1, 2, 3, 4, 7, 8, 16):
        value = fnv(sections[kind], value)
    assert value == checksum

    identity = sections[1]
    n = struct.unpack_from("<Q", identity)[0]
    path = identity[8 : 8 + n]
    size, mtime, flag = struct.unpack_from("<QqQ", identity, 8 + n)
    at = 8 + n + 24
    n2 = struct.unpack_from("<Q", identity, at)[0]
    requested = identity[at + 8 : at + 8 + n2]
    at += 8 + n2
    n3 = struct.unpack_from("<Q", identity, at)[0]
    top_name = identity[at + 8 : at + 8 + n3]
    at += 8 + n3
    (digest,) = struct.unpack_from("<Q", identity, at)
    assert at + 8 == len(identity)

    manifest = sections[16]
    assert manifest[:4] == b"QLVM"
    assert struct.unpack_from("<HHIIII", manifest, 4) == (1, 1, 0, 176, 136, 144)
    counts = struct.unpack_from("<19Q", manifest, 24)
    chunks, cells, list_total, geometry, placements = counts[:5]
    totals = counts[5:15:2]
    stored = counts[6:15:2]
    offsets, heads, entries, rectangles = counts[15:]
    assert len(manifest) == 176 + 136 * cells + 8 * list_total + 144 * chunks
    for k, total in zip((4, 1, 4, 2, 4), totals):
        assert k * rectangles <= total
    assert list(stored) == [t - k * rectangles for k, t in zip((4, 1, 4, 2, 4), totals)]
    at = 176 + 136 * cells + 8 * list_total
    descriptors = [struct.unpack_from("<IIQQQQ6Q6QQ", manifest, at + 144 * k) for k in range(chunks)]
    expected_records = {5: geometry, 6: placements, 9: stored[0], 10: stored[1], 11: stored[2], 12: stored[3],
                        13: stored[4], 14: offsets, 15: heads + entries}
    covered = {}
    previous_geometry_end = (0,) * 6
    for kind, part, start, length, first, records, *rest in descriptors:
        chunk_hash = rest[-1]
        starts, ends = tuple(rest[:6]), tuple(rest[6:12])
        record = RECORD_SIZES[(kind, part)]
        assert records >= 1 and length == record * records <= 4194304
        assert records <= 4194304 // record
        byte_total, record_total = covered.get(kind, (0, 0))
        assert (start, first) == (byte_total, record_total)
        covered[kind] = (byte_total + length, record_total + records)
        assert fnv(sections[kind][start : start + length]) == chunk_hash
        if kind == 5:
            assert starts == previous_geometry_end
            previous_geometry_end = ends
        elif kind != 6:
            assert starts == ends == (0,) * 6
    for kind, records in expected_records.items():
        assert covered.get(kind, (0, 0)) == (len(sections[kind]), records)
    assert previous_geometry_end == (rectangles, *totals)
    return {"sections": sections, "path": path, "size": size, "mtime": mtime, "flag": flag,
            "requested": requested, "top_name": top_name, "digest": digest, "chunks": chunks, "cells": cells,
            "geometry": geometry, "placements": placements, "totals": totals, "descriptors": descriptors}


def equal(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(equal(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


CACHE_FIELDS = {"file_backed", "cache_hit", "sidecar_path", "mapped_geometry_bytes", "retained_geometry_bytes",
                "mapped_placement_bytes", "retained_placement_bytes"}


def assert_same_scene(plain, cached):
    for getter in ("cells", "layers", "geometry", "placements", "labels", "ports", "connections", "tree"):
        assert equal(getattr(plain, getter)(), getattr(cached, getter)()), getter
    for cell in range(len(plain.cells())):
        assert equal(plain.cell_bboxes(cell), cached.cell_bboxes(cell))
    a, b = plain.metadata(), cached.metadata()
    assert {k: a[k] for k in a if k not in CACHE_FIELDS} == {k: b[k] for k in b if k not in CACHE_FIELDS}


def sidecars(folder):
    return sorted(p for p in os.listdir(folder) if p.endswith(".qlvs"))


def gdstk_design():
    lib = gdstk.Library()
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (1, 2), layer=1))
    leaf.add(gdstk.Label("L", (0.5, 3), layer=5, texttype=2))
    mid = lib.new_cell("MID")
    mid.add(gdstk.Reference(leaf, (3, 0), rotation=np.pi / 3, magnification=2))
    mid.add(gdstk.Polygon([(0, 0), (4, 0), (4, 4), (2, 1), (0, 4)], layer=2))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (10, 0), columns=3, rows=2, spacing=(5, 7)))
    top.add(gdstk.Reference(mid, (-20, 5), x_reflection=True))
    top.add(gdstk.FlexPath([(0, 0), (10, 0), (10, 5)], 1, layer=2, ends="extended"))
    top.add(gdstk.ellipse((0, 20), 3, layer=3))
    top.add(gdstk.Label("T", (1, 1), layer=5))
    lone = lib.new_cell("LONE")
    lone.add(gdstk.rectangle((0, 0), (1, 1), layer=9))
    return lib


def write_layout(kind, path):
    if kind == "gdstk-gds":
        gdstk_design().write_gds(str(path))
    elif kind == "gdstk-oas":
        gdstk_repetitions().write_oas(str(path))
    elif kind == "gdstk-oas-circles":
        gdstk_repetitions().write_oas(str(path), circle_tolerance=0.01)
    elif kind.endswith("-lines"):
        write_lines(kind.split("-")[0], path)
    else:
        options = kdb.SaveLayoutOptions()
        options.oasis_compression_level = 10
        klayout_design().write(str(path), options)


LAYOUTS = [("gdstk-gds", "a.gds"), ("gdstk-oas", "b.oas"), ("gdstk-oas-circles", "c.oas"), ("klayout-oas", "d.oas"),
           ("klayout-gds", "e.gds"), ("gdstk-lines", "f.gds"), ("klayout-lines", "g.oas")]


@pytest.mark.parametrize("kind, name", LAYOUTS)
def test_cached_and_uncached_opens_agree(kind, name, tmp_path):
    path = tmp_path / name
    write_layout(kind, path)
    cache = tmp_path / "cache"
    plain = zx._ViewportScene.open(path, cache_dir="")
    published = zx._ViewportScene.open(path, cache_dir=cache)
    reused = zx._ViewportScene.open(path, cache_dir=cache)
    (sidecar,) = sidecars(cache)
    assert plain.metadata()["file_backed"] is False
    assert (published.metadata()["file_backed"], published.metadata()["cache_hit"]) == (True, False)
    assert (reused.metadata()["file_backed"], reused.metadata()["cache_hit"]) == (True, True)
    assert reused.metadata()["sidecar_path"] == str(cache / sidecar)
    assert reused.metadata()["mapped_geometry_bytes"] > 0
    assert_same_scene(plain, published)
    assert_same_scene(plain, reused)

    parsed = parse_sidecar((cache / sidecar).read_bytes())
    meta = plain.metadata()
    assert parsed["path"] == os.path.realpath(path).encode()
    # The time counts from the file clock's epoch, which need not be 1970.
    assert parsed["size"] == os.path.getsize(path) and parsed["mtime"] % 1000 == os.stat(path).st_mtime_ns % 1000
    assert (parsed["flag"], parsed["requested"], parsed["top_name"]) == (0, b"", meta["name"].encode())
    assert (parsed["cells"], parsed["geometry"], parsed["placements"]) == (
        meta["cell_count"], meta["geometry_count"], meta["placement_count"])
    assert parsed["totals"][0] == meta["coordinate_count"] and parsed["totals"][2] == meta["mesh_vertex_count"]
    # The name is the key of the canonical path, the request and the style key.
    key = fnv(key_text(parsed["path"]) + key_number(0) + key_number(parsed["digest"]))
    assert sidecar == f"{key:x}.qlvs"


@pytest.mark.parametrize("earlier", [1, 2, 3])
def test_sidecar_of_an_earlier_scene_revision_is_built_again(earlier, tmp_path):
    # Scenes of earlier revisions fitted circles to outlines, opened the
    # context information of GDSII files as a cell or left paths without
    # width out: such a sidecar must not be served for the file again.
    path = tmp_path / "a.gds"
    write_layout("gdstk-gds", path)
    cache = tmp_path / "cache"
    zx._ViewportScene.open(path, cache_dir=cache)
    (sidecar,) = sidecars(cache)
    data = bytearray((cache / sidecar).read_bytes())
    assert struct.unpack_from("<H", data, 6) == (4,)
    data[6:8] = struct.pack("<H", earlier)
    (cache / sidecar).write_bytes(bytes(data))
    rebuilt = zx._ViewportScene.open(path, cache_dir=cache)
    assert rebuilt.metadata()["cache_hit"] is False
    assert struct.unpack_from("<H", (cache / sidecar).read_bytes(), 6) == (4,)
    assert zx._ViewportScene.open(path, cache_dir=cache).metadata()["cache_hit"] is True


def write_square_grid(path, count, layer=1, side=1, triangles=False):
    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    for k in range(count):
        x, y = k % 300 * 2, k // 300 * 2
        if triangles:
            cell.add(gdstk.Polygon([(x, y), (x + side, y), (x, y + 1)], layer=layer))
        else:
            cell.add(gdstk.rectangle((x, y), (x + side, y + 1), layer=layer))
    lib.write_gds(str(path))


def test_many_chunks_read_back_equal(tmp_path):
    """Enough records for several chunks of geometry, coordinates, mesh
    vertices and pick-grid entries (triangles: rectangles store no mesh)."""
    path = tmp_path / "grid.gds"
    write_square_grid(path, 90000, triangles=True)
    cache = tmp_path / "cache"
    plain = zx._ViewportScene.open(path, cache_dir="")
    zx._ViewportScene.open(path, cache_dir=cache)
    reused = zx._ViewportScene.open(path, cache_dir=cache)
    assert reused.metadata()["cache_hit"]
    parsed = parse_sidecar((cache / sidecars(cache)[0]).read_bytes())
    kinds = [d[0] for d in parsed["descriptors"]]
    assert kinds.count(5) == 4 and kinds.count(9) == 2 and kinds.count(13) == 2
    assert_same_scene(plain, reused)


def decode_corner(bounds, code, at):
    x0, y0, x1, y1 = bounds
    corner = (code >> at) & 3
    return (x1 if corner in (1, 2) else x0, y1 if corner >= 2 else y0)


@pytest.mark.parametrize("kind", ["gds", "oas"])
def test_rectangles_are_stored_as_implicit_rectangles(kind, tmp_path):
    """Every axis-aligned rectangle, whichever way its corners run, is a
    geometry record with a corner code and nothing in the mesh sections; the
    code gives back its outline and mesh."""
    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    cell.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
    cell.add(gdstk.Polygon([(5, 1), (5, 0), (3, 0), (3, 1)], layer=1))
    cell.add(gdstk.Polygon([(6, 0), (8, 0), (8, 3), (6, 3)], layer=2))
    cell.add(gdstk.Polygon([(0, 5), (3, 5), (0, 7)], layer=1))
    cell.add(gdstk.FlexPath([(0, 10), (10, 10)], 1, layer=3, simple_path=True))
    cell.add(gdstk.FlexPath([(0, 12), (10, 12), (10, 15)], 1, layer=3, simple_path=True))
    square = gdstk.rectangle((20, 0), (21, 1), layer=4)
    square.repetition = gdstk.Repetition(3, 2, spacing=(2, 2))
    cell.add(square)
    path = tmp_path / f"r.{kind}"
    getattr(lib, f"write_{kind}")(str(path))
    cache = tmp_path / "cache"
    plain = zx._ViewportScene.open(path, cache_dir="")
    published = zx._ViewportScene.open(path, cache_dir=cache)
    assert_same_scene(plain, published)
    parsed = parse_sidecar((cache / sidecars(cache)[0]).read_bytes())
    geometry = plain.geometry()
    records = parsed["sections"][5]
    rectangles = 0
    for g, record in enumerate(geometry["records"]):
        _, _, source_type, flags = struct.unpack_from("<QQII", records, 144 * g)
        bounds = struct.unpack_from("<4q", records, 144 * g + 24)
        (code,) = struct.unpack_from("<Q", records, 144 * g + 64)
        outline = geometry["coordinates"][slice(record["coordinate_range"][0], sum(record["coordinate_range"]))]
        xs, ys = outline[:, 0], outline[:, 1]
        is_rectangle = len(outline) == 4 and len(set(xs)) == 2 and len(set(ys)) == 2 and all(
            (xs[k] == xs[k - 1]) != (ys[k] == ys[k - 1]) for k in range(4))
        assert bool(flags & 1) == is_rectangle, g
        assert flags >> 1 == rectangles, g
        if not is_rectangle:
            continue
        rectangles += 1
        corners = np.array([decode_corner(bounds, code, 2 * k) for k in range(4)]) / 1e5
        assert np.array_equal(corners, outline)
        mesh = geometry["mesh_vertices"][slice(record["mesh_vertex_range"][0], sum(record["mesh_vertex_range"]))]
        assert np.array_equal(np.array([decode_corner(bounds, code, 8 + 2 * k) for k in range(4)]) / 1e5, mesh)
        first = record["mesh_vertex_range"][0]
        triangles = geometry["triangles"][slice(record["triangle_range"][0], sum(record["triangle_range"]))]
        assert triangles.tolist() == [[first + ((code >> (16 + 6 * t + 2 * v)) & 3) for v in range(3)]
                                      for t in range(2)]
    # Three rectangles, the straight path and the repeated square: staged once
    # from a repetition, six times where GDSII spells the copies out.
    assert rectangles == (10 if kind == "gds" else 5)
    assert parsed["totals"][0] - 4 * rectangles == len(parsed["sections"][9]) // 16


class TestReuse:
    def test_reuse_leaves_the_sidecar_alone(self, tmp_path):
        path = tmp_path / "a.gds"
        write_layout("gdstk-gds", path)
        cache = tmp_path / "cache"
        zx._ViewportScene.open(path, cache_dir=cache)
        (name,) = sidecars(cache)
        before = (cache / name).read_bytes(), os.stat(cache / name).st_mtime_ns, os.stat(cache / name).st_ino
        for _ in range(2):
            assert zx._ViewportScene.open(path, cache_dir=cache).metadata()["cache_hit"]
        assert ((cache / name).read_bytes(), os.stat(cache / name).st_mtime_ns, os.stat(cache / name).st_ino) == before
        assert os.listdir(cache) == [name]
        # A relative path names the same sidecar.
        os.chdir(tmp_path)
        assert zx._ViewportScene.open("a.gds", cache_dir=cache).metadata()["cache_hit"]

    @pytest.mark.parametrize("change", ["content", "touch", "same-size-content"])
    def test_changed_layout_is_rebuilt_under_the_same_name(self, change, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 10)
        cache = tmp_path / "cache"
        zx._ViewportScene.open(path, cache_dir=cache)
        (name,) = sidecars(cache)
        stat = os.stat(path)
        if change == "content":
            write_square_grid(path, 12)
        elif change == "touch":
            os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
        else:
            write_square_grid(path, 10, layer=2)
            os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
        scene = zx._ViewportScene.open(path, cache_dir=cache)
        assert (scene.metadata()["file_backed"], scene.metadata()["cache_hit"]) == (True, False)
        assert sidecars(cache) == [name]
        assert_same_scene(zx._ViewportScene.open(path, cache_dir=""), scene)
        assert zx._ViewportScene.open(path, cache_dir=cache).metadata()["cache_hit"]

    def test_top_cell_requests_use_their_own_sidecars(self, tmp_path):
        path = tmp_path / "a.gds"
        write_layout("gdstk-gds", path)
        cache = tmp_path / "cache"
        names = []
        for top in (None, "TOP", "LONE"):
            scene = zx._ViewportScene.open(path, top_cell=top, cache_dir=cache)
            assert not scene.metadata()["cache_hit"]
            (new,) = set(sidecars(cache)) - set(names)
            names.append(new)
            parsed = parse_sidecar((cache / new).read_bytes())
            assert (parsed["flag"], parsed["requested"]) == ((0, b"") if top is None else (1, top.encode()))
            key = fnv(key_text(parsed["path"]) + key_number(top is not None) +
                      (key_text(top.encode()) if top else b"") + key_number(parsed["digest"]))
            assert new == f"{key:x}.qlvs"
        for top in (None, "TOP", "LONE"):
            scene = zx._ViewportScene.open(path, top_cell=top, cache_dir=cache)
            assert scene.metadata()["cache_hit"] and scene.metadata()["name"] == (top or "LONE")

    def test_layer_styles_are_part_of_the_key(self, tmp_path):
        path = tmp_path / "a.gds"
        write_layout("gdstk-gds", path)
        cache = tmp_path / "cache"
        technology = zx.basic_technology()
        zx.config.default_technology = technology
        first = zx._ViewportScene.open(path, cache_dir=cache)
        assert zx._ViewportScene.open(path, cache_dir=cache).metadata()["cache_hit"]
        name = next(iter(technology.layers))
        style = technology.layers[name]
        style.color = (1, 2, 3, 4) if tuple(style.color) != (1, 2, 3, 4) else (5, 6, 7, 8)
        technology.layers[name] = style
        second = zx._ViewportScene.open(path, cache_dir=cache)
        assert not second.metadata()["cache_hit"] and len(sidecars(cache)) == 2
        assert first.metadata()["sidecar_path"] != second.metadata()["sidecar_path"]

    def test_style_key_of_an_empty_layer_table(self, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 3)
        technology = zx.basic_technology()
        zx.config.default_technology = zx.Technology("empty", "1", {}, [], {}, technology.background_medium)
        zx._ViewportScene.open(path, cache_dir=tmp_path / "cache")
        parsed = parse_sidecar((tmp_path / "cache" / sidecars(tmp_path / "cache")[0]).read_bytes())
        assert parsed["digest"] == 0x89CD31291D2AEFA4

    @pytest.mark.parametrize("explicit_technology", [False, True])
    def test_caching_off(self, explicit_technology, tmp_path, monkeypatch):
        path = tmp_path / "a.gds"
        write_square_grid(path, 3)
        monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
        if explicit_technology:
            scene = zx._ViewportScene.open(path, technology=zx.basic_technology())
        else:
            scene = zx._ViewportScene.open(path, cache_dir="")
        assert (scene.metadata()["file_backed"], scene.metadata()["sidecar_path"]) == (False, "")
        assert not (tmp_path / "xdg").exists()


@pytest.mark.parametrize("xdg, home, expected", [
    ("{tmp}/xdg", "{tmp}/home", "{tmp}/xdg/zelphane/live-viewer"),
    ("", "{tmp}/home", "{tmp}/home/.cache/zelphane/live-viewer"),
    (None, None, "{tmp}/tmp/zelphane-{uid}/live-viewer"),
    ("", "", "{tmp}/tmp/zelphane-{uid}/live-viewer"),
])
def test_default_cache_directory(xdg, home, expected, tmp_path):
    path = tmp_path / "a.gds"
    write_square_grid(path, 3)
    (tmp_path / "tmp").mkdir()
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"))
    for name, value in (("XDG_CACHE_HOME", xdg), ("HOME", home)):
        env.pop(name, None)
        if value is not None:
            env[name] = value.format(tmp=tmp_path)
    out = run_in_child(textwrap.dedent(f"""
        import os, warnings
        os.environ.clear()
        os.environ.update({env!r})
        warnings.simplefilter("ignore")
        import zelphane.extension as zx
        print(zx._ViewportScene.open({str(path)!r}).metadata()["sidecar_path"])
    """))
    folder = expected.format(tmp=tmp_path, uid=os.geteuid())
    assert os.path.dirname(out.strip()) == folder
    if xdg is None or xdg == "":
        if home is None or home == "":
            assert os.stat(os.path.dirname(folder)).st_mode & 0o777 == 0o700
    assert os.stat(out.strip()).st_mode & 0o077 == 0


def hostile_child(script, tmp_path, timeout=120):
    return run_in_child("import warnings\nwarnings.simplefilter('ignore')\nimport numpy as np\nimport zelphane.extension as zx\n" +
                        textwrap.dedent(script), timeout=timeout, memory=2 << 30)


class TestDamagedSidecars:
    def prepare(self, tmp_path, count=2000):
        path = tmp_path / "a.gds"
        lib = gdstk.Library()
        leaf = lib.new_cell("LEAF")
        for k in range(count):
            leaf.add(gdstk.regular_polygon((k % 50 * 3, k // 50 * 3), 1, 3 + k % 5, layer=k % 3))
        top = lib.new_cell("TOP")
        top.add(gdstk.Reference(leaf, (0, 0), columns=2, rows=2, spacing=(200, 200)))
        top.add(gdstk.Label("X", (1, 1), layer=4))
        lib.write_gds(str(path))
        cache = tmp_path / "cache"
        zx._ViewportScene.open(path, cache_dir=cache)
        (name,) = sidecars(cache)
        return path, cache, cache / name

    def test_byte_flips(self, tmp_path):
        """Flipped bytes across every section: the open rebuilds the cache
        (header, directory, small sections, manifest) or the scene reports
        the failed check once the damaged chunk is read; never a crash."""
        path, cache, sidecar = self.prepare(tmp_path)
        data = sidecar.read_bytes()
        parsed = parse_sidecar(data)
        positions = set(range(0, 424, 7))
        offset = 424
        for kind in range(1, 17):
            size = len(parsed["sections"][kind])
            positions.update(offset + k for k in np.linspace(0, max(size - 1, 0), 12).astype(int) if size)
            if kind == 15:
                # No getter reads the pick grids.
                unread = range(offset, offset + size)
            offset += size
        out = hostile_child(f"""
            import shutil
            sidecar, path, cache = {str(sidecar)!r}, {str(path)!r}, {str(cache)!r}
            good = open(sidecar, "rb").read()
            plain = zx._ViewportScene.open(path, cache_dir="")
            reference = (plain.geometry()["records"], plain.placements(), plain.cells())
            outcomes = set()
            for position in {sorted(positions)!r}:
                damaged = bytearray(good)
                damaged[position] ^= 0x5A
                with open(sidecar, "wb") as f:
                    f.write(damaged)
                scene = zx._ViewportScene.open(path, cache_dir=cache)
                if not scene.metadata()["cache_hit"]:
                    assert open(sidecar, "rb").read() == good, position
                    outcomes.add("rebuilt")
                    continue
                try:
                    got = (scene.geometry()["records"], scene.placements(), scene.cells())
                    scene.tree()
                    assert str(got) == str(reference), position
                    assert position in {unread!r}, position
                    outcomes.add("same")
                except RuntimeError as error:
                    assert str(error) == {FAILED!r}, (position, str(error))
                    outcomes.add("failed")
                    # A failed scene stays failed.
                    try:
                        scene.metadata()
                        raise AssertionError("metadata after failure")
                    except RuntimeError:
                        pass
            print(sorted(outcomes))
        """, tmp_path, timeout=600)
        assert out.strip() == "['failed', 'rebuilt', 'same']"

    @pytest.mark.parametrize("damage", ["truncated", "extended", "foreign", "empty", "stale-path"])
    def test_unusable_sidecar_is_replaced(self, damage, tmp_path):
        path, cache, sidecar = self.prepare(tmp_path, count=20)
        good = sidecar.read_bytes()
        if damage == "truncated":
            sidecar.write_bytes(good[:-1])
        elif damage == "extended":
            sidecar.write_bytes(good + b"\0")
        elif damage == "foreign":
            sidecar.write_bytes(os.urandom(len(good)))
        elif damage == "empty":
            sidecar.write_bytes(b"")
        elif damage == "directory":
            sidecar.unlink()
            sidecar.mkdir()
        elif damage == "stale-path":
            # The sidecar of another layout file under this one's name.
            other = tmp_path / "b.gds"
            shutil.copy(path, other)
            shutil.copystat(path, other)
            zx._ViewportScene.open(other, cache_dir=tmp_path / "other")
            (name,) = sidecars(tmp_path / "other")
            shutil.copy(tmp_path / "other" / name, sidecar)
        scene = zx._ViewportScene.open(path, cache_dir=cache)
        assert (scene.metadata()["file_backed"], scene.metadata()["cache_hit"]) == (True, False)
        assert sidecar.read_bytes() == good and os.stat(sidecar).st_mode & 0o7777 == 0o600
        assert sidecars(cache) == [sidecar.name]

    # A file shrunk under an open scene: reading its pages past the new end
    # would end the process (SIGBUS); the scene fails instead, before a
    # first read of a part and before each getter.
    @pytest.mark.parametrize("read_first", [False, True], ids=["fresh", "read before"])
    @pytest.mark.parametrize("which", ["sidecar", "direct field"])
    def test_file_shrunk_under_an_open_scene(self, which, read_first, tmp_path):
        path = tmp_path / "grid.gds"
        write_square_grid(path, 80000)
        cache = tmp_path / "cache"
        zx._ViewportScene.open(path, cache_dir=cache)
        out = hostile_child(f"""
            import os
            scene = zx._ViewportScene.open({str(path)!r}, cache_dir={str(cache)!r})
            m = scene.metadata()
            assert m["cache_hit"] and m["direct_field_cache_hit"]
            if {read_first!r}:
                scene.geometry()
                scene.placements()
            shrunk = m["sidecar_path"] if {which!r} == "sidecar" else m["direct_field_path"]
            os.truncate(shrunk, os.path.getsize(shrunk) // 3)
            for getter in ("cells", "geometry", "placements", "tree", "metadata"):
                try:
                    getattr(scene, getter)()
                    print(getter, "read")
                except RuntimeError as error:
                    print(getter, error)
        """, tmp_path)
        assert out.splitlines() == [f"{getter} {FAILED}" for getter in ("cells", "geometry", "placements", "tree",
                                                                        "metadata")]
        # The next open publishes whole files again.
        scene = zx._ViewportScene.open(path, cache_dir=cache)
        assert scene.metadata()["file_backed"] and len(scene.geometry()["records"]) == 80000

    def test_chunk_damage_fails_only_when_read(self, tmp_path):
        path, cache, sidecar = self.prepare(tmp_path)
        parsed = parse_sidecar(sidecar.read_bytes())
        # The last byte of the last coordinate chunk.
        (section_start,) = struct.unpack_from("<Q", sidecar.read_bytes(), 40 + 24 * 8 + 8)
        kind, part, start, size = parsed["descriptors"][[d[0] for d in parsed["descriptors"]].index(9)][:4]
        data = bytearray(sidecar.read_bytes())
        data[section_start + start + size - 1] ^= 1
        sidecar.write_bytes(bytes(data))
        scene = zx._ViewportScene.open(path, cache_dir=cache)
        assert scene.metadata()["cache_hit"]
        # Records, cells and placements do not touch the coordinates.
        scene.cells()
        scene.placements()
        scene.tree()
        with pytest.raises(RuntimeError, match=FAILED):
            scene.geometry()
        with pytest.raises(RuntimeError, match=FAILED):
            scene.cells()


class TestHostileCacheFolders:
    # Only a regular file of this user with mode 0600 is read or replaced:
    # whoever else put something under the name, the open goes uncached and
    # leaves it there.
    @pytest.mark.parametrize("kind", ["symlink", "symlink-loop", "directory", "pipe", "mode-0644", "mode-0400",
                                      "other-owner"])
    def test_untrusted_sidecar_names_are_neither_read_nor_replaced(self, kind, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        cache = tmp_path / "cache"
        zx._ViewportScene.open(path, cache_dir=cache)
        (name,) = sidecars(cache)
        sidecar = cache / name
        good = sidecar.read_bytes()
        victim = tmp_path / "victim"
        victim.write_bytes(good)
        victim.chmod(0o600)
        if kind.startswith("mode-"):
            sidecar.chmod(int(kind[5:], 8))
        elif kind == "other-owner":
            if os.geteuid() != 0:
                pytest.skip("only the superuser can give a file away")
            os.chown(sidecar, 54321, 54321)
        else:
            sidecar.unlink()
            if kind == "symlink":
                sidecar.symlink_to(victim)
            elif kind == "symlink-loop":
                sidecar.symlink_to(sidecar)
            elif kind == "directory":
                sidecar.mkdir()
            else:
                os.mkfifo(sidecar)
        before = os.lstat(sidecar)
        # A pipe opened for reading would wait for a writer: in a child.
        out = run_in_child(textwrap.dedent(f"""
            import warnings
            warnings.simplefilter("ignore")
            import zelphane.extension as zx
            scene = zx._ViewportScene.open({str(path)!r}, cache_dir={str(cache)!r})
            m = scene.metadata()
            print(m["file_backed"], m["cache_hit"], repr(m["sidecar_path"]), len(scene.geometry()["records"]))
        """), timeout=60)
        assert out.split() == ["False", "False", "''", "5"]
        after = os.lstat(sidecar)
        assert (after.st_mode, after.st_uid, after.st_ino, after.st_mtime_ns) == \
            (before.st_mode, before.st_uid, before.st_ino, before.st_mtime_ns)
        if kind.startswith("mode-") or kind == "other-owner":
            assert sidecar.read_bytes() == good
        assert victim.read_bytes() == good and sorted(os.listdir(cache)) == [name]

    # A cache folder is used only when it is this user's and nobody else may
    # write it, be it given, the XDG or HOME default, or the temporary one.
    @pytest.mark.parametrize("where", ["given", "xdg"])
    @pytest.mark.parametrize("state", ["group-writable", "others-writable", "other-owner", "sticky-shared"])
    def test_cache_folder_must_be_private(self, where, state, tmp_path, monkeypatch):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
        folder = tmp_path / "cache" if where == "given" else tmp_path / "xdg" / "zelphane" / "live-viewer"
        folder.mkdir(parents=True)
        if state == "other-owner":
            if os.geteuid() != 0:
                pytest.skip("only the superuser can give a folder away")
            os.chown(folder, 54321, 54321)
            folder.chmod(0o755)
        else:
            folder.chmod({"group-writable": 0o770, "others-writable": 0o757, "sticky-shared": 0o1777}[state])
        scene = zx._ViewportScene.open(path, cache_dir=folder if where == "given" else None)
        assert (scene.metadata()["file_backed"], scene.metadata()["sidecar_path"]) == (False, "")
        assert os.listdir(folder) == []
        # Made private, the folder holds the cache again.
        os.chown(folder, os.geteuid(), os.getegid())
        folder.chmod(0o700)
        scene = zx._ViewportScene.open(path, cache_dir=folder if where == "given" else None)
        assert scene.metadata()["file_backed"] and len(sidecars(folder)) == 1

    def test_missing_cache_folders_are_made_private(self, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        mask = os.umask(0o002)
        try:
            scene = zx._ViewportScene.open(path, cache_dir=tmp_path / "a" / "b" / "c")
        finally:
            os.umask(mask)
        assert scene.metadata()["file_backed"]
        for folder in ("a", "a/b", "a/b/c"):
            assert os.stat(tmp_path / folder).st_mode & 0o777 == 0o700, folder
        (name,) = sidecars(tmp_path / "a" / "b" / "c")
        assert os.stat(tmp_path / "a" / "b" / "c" / name).st_mode & 0o777 == 0o600

    def test_cache_files_are_0600_whatever_the_umask(self, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        mask = os.umask(0o277)
        try:
            scene = zx._ViewportScene.open(path, cache_dir=tmp_path / "cache")
        finally:
            os.umask(mask)
        assert scene.metadata()["file_backed"]
        (name,) = sidecars(tmp_path / "cache")
        assert os.stat(tmp_path / "cache" / name).st_mode & 0o7777 == 0o600
        assert zx._ViewportScene.open(path, cache_dir=tmp_path / "cache").metadata()["cache_hit"]

    def test_linked_cache_folder_is_checked_and_used_where_it_leads(self, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        real = tmp_path / "real"
        real.mkdir(mode=0o700)
        (tmp_path / "link").symlink_to(real)
        scene = zx._ViewportScene.open(path, cache_dir=tmp_path / "link")
        (name,) = sidecars(real)
        assert scene.metadata()["sidecar_path"] == str(real / name)
        real.chmod(0o777)
        assert not zx._ViewportScene.open(path, cache_dir=tmp_path / "link").metadata()["file_backed"]

    @pytest.mark.parametrize("kind", ["file", "under-file"])
    def test_unusable_cache_dir_turns_caching_off(self, kind, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        blocker = tmp_path / "blocker"
        blocker.write_bytes(b"x")
        cache = blocker if kind == "file" else blocker / "cache"
        scene = zx._ViewportScene.open(path, cache_dir=cache)
        assert (scene.metadata()["file_backed"], scene.metadata()["sidecar_path"]) == (False, "")
        assert blocker.read_bytes() == b"x"

    def test_unwritable_cache_dir_turns_caching_off(self, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        cache = tmp_path / "cache"
        cache.mkdir()
        cache.chmod(0o500)
        try:
            if os.access(cache, os.W_OK):
                pytest.skip("the superuser writes any folder")
            scene = zx._ViewportScene.open(path, cache_dir=cache)
            assert scene.metadata()["file_backed"] is False
        finally:
            cache.chmod(0o700)

    @pytest.mark.parametrize("state", ["writable-by-others", "other-owner", "symlink"])
    def test_shared_temporary_folder_must_be_private(self, state, tmp_path):
        path = tmp_path / "a.gds"
        write_square_grid(path, 5)
        temporary = tmp_path / "tmp"
        temporary.mkdir()
        folder = temporary / f"zelphane-{os.geteuid()}"
        if state == "symlink":
            target = tmp_path / "elsewhere"
            target.mkdir(mode=0o700)
            folder.symlink_to(target)
        else:
            folder.mkdir()
            if state == "writable-by-others":
                folder.chmod(0o777)
            else:
                if os.geteuid() != 0:
                    pytest.skip("only the superuser can give a folder away")
                os.chown(folder, 65534, 65534)
                folder.chmod(0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "HOME")}
        env["TMPDIR"] = str(temporary)
        out = run_in_child(textwrap.dedent(f"""
            import os, warnings
            os.environ.clear()
            os.environ.update({env!r})
            warnings.simplefilter("ignore")
            import zelphane.extension as zx
            m = zx._ViewportScene.open({str(path)!r}).metadata()
            print(m["file_backed"], repr(m["sidecar_path"]))
        """))
        assert out.strip() == "False ''"
        assert not any(p.endswith(".qlvs") for _, _, files in os.walk(temporary, followlinks=True) for p in files)


def test_threads_read_one_sidecar_scene(tmp_path):
    """Several scenes over one sidecar, read from several threads, give the
    same records."""
    path = tmp_path / "grid.gds"
    write_square_grid(path, 40000)
    cache = tmp_path / "cache"
    plain = zx._ViewportScene.open(path, cache_dir="")
    zx._ViewportScene.open(path, cache_dir=cache)
    out = run_in_child(textwrap.dedent(f"""
        import threading, warnings
        warnings.simplefilter("ignore")
        import zelphane.extension as zx
        scenes = [zx._ViewportScene.open({str(path)!r}, cache_dir={str(cache)!r}) for _ in range(4)]
        results = []
        def read(scene):
            results.append(len(scene.cell_bboxes(0)) + len(scene.geometry()["records"]))
        threads = [threading.Thread(target=read, args=(s,)) for s in scenes for _ in range(3)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(sorted(set(results)), all(s.metadata()["cache_hit"] for s in scenes))
    """), timeout=300)
    assert out.strip() == f"[{1 + len(plain.geometry()['records'])}] True"


def test_deep_chain_through_the_cache(tmp_path):
    """A chain of 10^5 nested cells is written, checked and read back without
    recursion; its placements span several chunks."""
    path = tmp_path / "deep.gds"
    write_deep_chain(path)
    cache = tmp_path / "cache"
    out = run_in_child(textwrap.dedent(f"""
        import warnings
        warnings.simplefilter("ignore")
        import zelphane.extension as zx
        for _ in range(2):
            scene = zx._ViewportScene.open({str(path)!r}, top_cell="C0", cache_dir={str(cache)!r})
            m = scene.metadata()
            placements = scene.placements()
            print(m["cache_hit"], m["cell_count"], m["hierarchy_depth"], m["bounds"], placements[-1]["child_cell"])
    """), timeout=300, memory=2 << 30)
    first, second = out.strip().splitlines()
    assert first.split()[1:3] == ["100000", "99999"]
    assert first.split()[0] == "False" and second.split()[0] == "True"
    assert first.split()[1:] == second.split()[1:]


def test_direct_field_layout_from_the_manifest(tmp_path):
    """A cached scene sizes its direct field from the manifest's sums, not
    by reading every record, and gets the field of the uncached scene."""
    path = tmp_path / "flat.gds"
    lib = gdstk.Library()
    cell = lib.new_cell("TOP")
    rng = np.random.default_rng(3)
    for x, y in rng.uniform(0, 3000, (120000, 2)):
        cell.add(gdstk.Polygon([(x, y), (x + 2, y + 0.5), (x + 1.5, y + 2), (x - 0.3, y + 1)], layer=int(x) % 3))
    lib.write_gds(str(path))
    cache = tmp_path / "cache"
    plain = zx._ViewportScene.open(path, cache_dir="").metadata()
    zx._ViewportScene.open(path, cache_dir=cache)
    reused = zx._ViewportScene.open(path, cache_dir=cache).metadata()
    assert reused["cache_hit"] and reused["direct_field_cache_hit"]
    keys = ("direct_field_width", "direct_field_height", "direct_field_plane_count")
    assert plain["direct_field_plane_count"] == 3
    assert [reused[k] for k in keys] == [plain[k] for k in keys]


@pytest.mark.parametrize("kind", ["mode-0644", "other-owner", "symlink"])
def test_untrusted_direct_field_file_is_neither_read_nor_replaced(kind, tmp_path):
    """The field is then made in memory for each open; the file stays as it is."""
    path = tmp_path / "grid.gds"
    write_square_grid(path, 80000)
    cache = tmp_path / "cache"
    published = zx._ViewportScene.open(path, cache_dir=cache).metadata()
    field = cache / os.path.basename(published["direct_field_path"])
    assert field.suffix == ".qlvl" and os.stat(field).st_mode & 0o7777 == 0o600
    if kind == "mode-0644":
        field.chmod(0o644)
    elif kind == "other-owner":
        if os.geteuid() != 0:
            pytest.skip("only the superuser can give a file away")
        os.chown(field, 54321, 54321)
    else:
        (tmp_path / "elsewhere.qlvl").write_bytes(field.read_bytes())
        (tmp_path / "elsewhere.qlvl").chmod(0o600)
        field.unlink()
        field.symlink_to(tmp_path / "elsewhere.qlvl")
    before = os.lstat(field)
    reused = zx._ViewportScene.open(path, cache_dir=cache).metadata()
    assert reused["cache_hit"] and not reused["direct_field_cache_hit"] and reused["direct_field_path"] == ""
    keys = ("direct_field_width", "direct_field_height", "direct_field_plane_count")
    assert [reused[k] for k in keys] == [published[k] for k in keys] and reused["mapped_direct_field_bytes"] == 0
    after = os.lstat(field)
    assert (after.st_mode, after.st_uid, after.st_ino, after.st_mtime_ns) == \
        (before.st_mode, before.st_uid, before.st_ino, before.st_mtime_ns)
