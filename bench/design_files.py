"""Times saving and loading one component of 10^5 and of 10^6 rectangles,
side by side in one run, best of N runs, with the peak memory each adds:

- design files: write_qlf, load_full_qlf;
- design files of the older versions (6): load_qlf of a file of the same
  rectangles and technology layers, written by the test-side writer of
  older files (tests/python/qlf_reader.py; its writing is not timed), with
  its read time beside the current version's;
- the JSON store: _export to a file, _import from it;
- GDSII: write_layout, load_layout (and gdstk's write_gds, read_gds when
  gdstk is installed).

Every write and every read runs in a forked child of its own, which builds
its data first (not timed), so that the memory of one case does not hide
another's. Reading reports the peak growth while the file is read and how
much of it stays (the objects read); the rest, the reader's own working
memory, is compared with the file's size. The whole table is printed twice:
on every core, then on one core (the children pinned to core 0, as
`taskset -c 0` pins them).

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co >/dev/null   # lays out build/dev/pkg
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/design_files.py
`--repeat N` sets the number of runs, `--counts 100000,1000000` the sizes,
`--one-core-only` skips the first table. `--shapes mixed` makes the
shapes quadrilaterals on five layers in random order, as users add them,
instead of rectangles on one layer (the older-version file keeps the
rectangles); `--designs` measures instead the
hierarchical and the routed designs of bench/layout_designs.py and its cell
of 20,000 polygons of 600 vertices (read from gdstk's GDSII): write_qlf and
load_full_qlf beside our and gdstk's GDSII write and read.
"""

import argparse
import ctypes
import math
import os
import random
import resource
import sys
import tempfile
import textwrap
import time
import warnings

import zelphane.extension as zx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import qlf_reader  # noqa: E402  (the test-side writer of older files)
from process_memory import in_fork_child, reset_peak

try:
    import gdstk
except ImportError:
    gdstk = None

FORMATS = ["qlf", "store", "gds", "gdstk"]


def rectangle_corners(count):
    side = max(1, int(math.sqrt(count)))
    for i in range(count):
        x, y = 3 * (i % side), 3 * (i // side)
        yield (x, y), (x + 2, y + 1)


SHAPES = "rectangles"
QUAD = [(0, 0), (2, 0), (2, 1), (0.5, 1.5)]


def mixed_places(count):
    """Quadrilateral places and their layers (1 to 5), in random order."""
    rng = random.Random(1)
    side = max(1, int(math.sqrt(count)))
    return [(3 * (i % side), 3 * (i // side), rng.randint(1, 5)) for i in range(count)]


def our_component(count):
    if SHAPES == "mixed":
        technology = zx.basic_technology()
        zx.config.default_technology = technology
        component = zx.Component("top", technology=technology)
        for x, y, layer in mixed_places(count):
            component.add((layer, 0), zx.Polygon([(x + a, y + b) for a, b in QUAD]))
        return component
    technology = zx.basic_technology()
    zx.config.default_technology = technology
    rectangles = [zx.Rectangle(a, b) for a, b in rectangle_corners(count)]
    return zx.Component("top", technology=technology).add((1, 0), *rectangles)


def older_file(count, path):
    """A version-6 file of the component our_component builds: its
    rectangles, and a technology of the basic technology's layers (no
    extrusions or port specs)."""
    file = qlf_reader.OlderFile(6)
    layers = [(name, file.layer_spec(spec.layer, spec.description, [int(c) for c in spec.color]))
              for name, spec in zx.basic_technology().layers.items()]
    technology = file.technology_record("Basic", "1.0", layers=layers)
    file.technology(technology, "Basic", "1.0", False)
    signed, unit = qlf_reader.older_signed, 100000
    tail = file.trailer()
    offsets = []
    data = file.data
    for (x0, y0), (x1, y1) in rectangle_corners(count):
        offsets.append(len(data))
        data += (b"\x08\x00\x00" + signed((x0 + x1) * unit // 2) + signed((y0 + y1) * unit // 2)
                 + signed((x1 - x0) * unit) + signed((y1 - y0) * unit) + tail)
    top = file.component_record("top", technology, structures=[((1, 0), offsets)])
    file.component(top, "top")
    with open(path, "wb") as out:
        out.write(file.bytes())


def gdstk_library(count):
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = library.new_cell("top")
    if SHAPES == "mixed":
        for x, y, layer in mixed_places(count):
            cell.add(gdstk.Polygon([(x + a, y + b) for a, b in QUAD], layer))
        return library
    cell.add(*[gdstk.rectangle(a, b, 1, 0) for a, b in rectangle_corners(count)])
    return library


def writer(kind, count):
    """A function that writes the data of `kind` to a path."""
    if kind == "gdstk":
        library = gdstk_library(count)
        return library.write_gds
    component = our_component(count)
    if kind == "qlf":
        return lambda path: zx.write_qlf(path, component)
    if kind == "store":
        return lambda path: zx._export(component, filename=path)
    return lambda path: zx.write_layout(path, component)


def reader(kind):
    """A function that reads a path of `kind` and returns what it read."""
    if kind == "qlf":
        return lambda path: zx.load_full_qlf(path)
    if kind == "qlf6":
        return lambda path: zx.load_qlf(path)
    if kind == "store":
        return lambda path: zx._import(filename=path)
    if kind == "gds":
        technology = zx.basic_technology()
        return lambda path: zx.load_layout(path, technology=technology)
    return gdstk.read_gds


# --- Measuring in a child process


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss if field == "VmHWM" else 0


def fixed_mmap_threshold():
    """Large blocks are mapped and given back to the system when freed, so
    that what a read keeps is what its result holds (glibc otherwise raises
    the threshold after the first large block is freed, and keeps later ones
    in its heap)."""
    try:
        ctypes.CDLL("libc.so.6").mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD
    except OSError:
        pass


def measure_write(kind, count, repeat, path, one_core, results):
    fixed_mmap_threshold()
    if one_core:
        os.sched_setaffinity(0, {0})
    warnings.simplefilter("ignore", RuntimeWarning)
    write = writer(kind, count)
    best, growth = math.inf, 0
    for _ in range(repeat):
        before = status_kib("VmRSS")
        reset_peak()
        start = time.perf_counter()
        write(path)
        best = min(best, time.perf_counter() - start)
        growth = max(growth, status_kib("VmHWM") - before)
    results.put((best, growth, 0, os.path.getsize(path)))


def measure_read(kind, repeat, path, one_core, results):
    fixed_mmap_threshold()
    if one_core:
        os.sched_setaffinity(0, {0})
    warnings.simplefilter("ignore", RuntimeWarning)
    read = reader(kind)
    best, growth, kept = math.inf, 0, 0
    for _ in range(repeat):
        before = status_kib("VmRSS")
        reset_peak()
        start = time.perf_counter()
        result = read(path)
        best = min(best, time.perf_counter() - start)
        growth = max(growth, status_kib("VmHWM") - before)
        kept = max(kept, status_kib("VmRSS") - before)
        del result
    results.put((best, growth, kept, os.path.getsize(path)))


def table(counts, repeat, one_core, directory):
    kinds = [k for k in FORMATS if k != "gdstk" or gdstk]
    times = {}
    print(f"\n{'one core' if one_core else 'all cores'}: best of {repeat}; memory is the peak growth while "
          "writing or reading; 'work' is the part of a read's growth not kept by its result")
    for count in counts:
        for kind in kinds:
            path = os.path.join(directory, f"{kind}-{count}.{ 'json' if kind == 'store' else kind}")
            w_time, w_memory, _, size = in_fork_child(measure_write, kind, count, repeat, path, one_core)
            r_time, r_memory, kept, _ = in_fork_child(measure_read, kind, repeat, path, one_core)
            work = max(0, r_memory - kept)
            times[kind, count] = (w_time, r_time)
            print(f"{count:>8} {kind:<6} write {w_time:7.3f} s {w_memory / 1024:7.1f} MiB | "
                  f"read {r_time:7.3f} s {r_memory / 1024:7.1f} MiB (kept {kept / 1024:6.1f}, "
                  f"work {work / 1024:6.1f} MiB = {work * 1024 / max(size, 1):4.2f} x file) | "
                  f"file {size / 2**20:6.1f} MiB")
        path = os.path.join(directory, f"qlf6-{count}.qlf")
        older_file(count, path)
        r_time, r_memory, kept, size = in_fork_child(measure_read, "qlf6", repeat, path, one_core)
        times["qlf6", count] = (math.nan, r_time)
        print(f"{count:>8} {'qlf6':<6} {'(older version, read only)':>30} | "
              f"read {r_time:7.3f} s {r_memory / 1024:7.1f} MiB (kept {kept / 1024:6.1f}, "
              f"work {max(0, r_memory - kept) / 1024:6.1f} MiB) | file {size / 2**20:6.1f} MiB")
    print("ratios (write / read):")
    for count in counts:
        q = times["qlf", count]
        g = times["gds", count]
        s = times["store", count]
        text = f"{count:>8} qlf/gds {q[0] / g[0]:5.2f} / {q[1] / g[1]:5.2f}   store/qlf {s[0] / q[0]:5.2f} / " \
               f"{s[1] / q[1]:5.2f}   older qlf/qlf read {times['qlf6', count][1] / q[1]:5.2f}"
        if gdstk:
            k = times["gdstk", count]
            text += f"   qlf/gdstk {q[0] / k[0]:5.2f} / {q[1] / k[1]:5.2f}"
        print(text)
    if len(counts) > 1:
        small, large = counts[0], counts[-1]
        for kind in kinds:
            (ws, rs), (wl, rl) = times[kind, small], times[kind, large]
            print(f"{kind:<6} {large} / {small}: write {wl / ws:5.1f} x, read {rl / rs:5.1f} x")


# gdstk's writer splits polygons of more than 199 vertices by default; ours
# keeps them whole, so gdstk is asked to keep those the format allows.
DESIGN_CODE = {
    "qlf write": ("cells = zx.load_layout(GDS, compact=False)", "zx.write_qlf(OUT + '.qlf', cells[TOP])"),
    "qlf read": ("zx.write_qlf(OUT + '.qlf', zx.load_layout(GDS, compact=False)[TOP])",
                 "zx.load_full_qlf(OUT + '.qlf')"),
    "gds write": ("cells = zx.load_layout(GDS, compact=False)", "zx.write_layout(OUT + '.gds', cells[TOP])"),
    "gds read": ("", "zx.load_layout(GDS, compact=False)"),
    "gdstk gds write": ("library = gdstk.read_gds(GDS)", "library.write_gds(OUT + '.gdstk.gds', max_points=8190)"),
    "gdstk gds read": ("", "gdstk.read_gds(GDS)"),
}


def design_rows(repeat):
    """The hierarchical and the routed designs and the cell of long
    polygons: our design-file write and
    read beside our and gdstk's GDSII write and read of the same design,
    each in an interpreter of its own, on all cores and on one core."""
    import layout_designs
    if not gdstk:
        print("the design rows need gdstk to write the designs")
        return
    with tempfile.TemporaryDirectory() as directory:
        for design, write, top in (("hierarchical", layout_designs.write_hierarchical_gds, layout_designs.HIERARCHICAL_TOP),
                                   ("routed", layout_designs.write_routed_gds, layout_designs.HIERARCHICAL_TOP),
                                   ("long polygons", layout_designs.write_long_polygons_gds, "top")):
            gds = os.path.join(directory, f"{design}.gds")
            write(gds)
            print(f"{design} design ({os.path.getsize(gds)} bytes of GDSII)")
            rows = {}
            for name, (setup, action) in DESIGN_CODE.items():
                library = "gdstk" if name.startswith("gdstk") else "ours"
                code = (textwrap.dedent(layout_designs.SETUP[library]) +
                        f"GDS = {gds!r}\nOUT = {os.path.join(directory, 'out')!r}\n"
                        f"TOP = {top!r}\n{setup}\n" +
                        textwrap.dedent(layout_designs.TIMING.replace("{repeat}", str(repeat))) +
                        f"seconds, out = best(lambda _: {action})\nresult = ''\n")
                many = layout_designs.run_measured(code)
                one = layout_designs.run_measured(code, one_core=True)
                rows[name] = (many[0], one[0], many[2])
                print(f"{name:<16} {many[0]:9.4f} s (1 core {one[0]:9.4f} s) +{many[2]:7.1f} MiB", flush=True)
            for ours, peer in (("qlf write", "gdstk gds write"), ("qlf read", "gdstk gds read"),
                               ("qlf write", "gds write"), ("qlf read", "gds read")):
                print(f"{ours} / {peer}: {rows[ours][0] / rows[peer][0]:5.2f} "
                      f"(1 core {rows[ours][1] / rows[peer][1]:5.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--counts", default="100000,1000000")
    parser.add_argument("--one-core-only", action="store_true")
    parser.add_argument("--shapes", choices=["rectangles", "mixed"], default="rectangles")
    parser.add_argument("--designs", action="store_true")
    args = parser.parse_args()
    global SHAPES
    SHAPES = args.shapes
    counts = [int(c) for c in args.counts.split(",")]
    if args.designs:
        design_rows(args.repeat)
        return
    with tempfile.TemporaryDirectory() as directory:
        if not args.one_core_only:
            table(counts, args.repeat, False, directory)
        table(counts, args.repeat, True, directory)


if __name__ == "__main__":
    main()
