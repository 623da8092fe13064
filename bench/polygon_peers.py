"""Booleans and offsets on data shaped like real designs, beside gdstk,
KLayout's database module, pyclipper and shapely, each library in a fresh
process of its own, on all cores and on one core (processor 0, or
`--core N`), with the peak resident memory of each process.

Cases (the easy ones of bench/peers.py are kept and marked "easy"):
- the union of two lattices of 10^4 rectangles each, the second shifted by
  half a pitch so that every rectangle overlaps four of the other lattice:
  one region with thousands of holes;
- 333 routed waveguides (meanders of 20 bends, about 1000 vertices each)
  against a 300-vertex mask whose zigzag edges cross every waveguide,
  against a rectangle whose sides cross 200 of them, and, as the easy form,
  against a band holding 200 of them whole, whose edges reach 2;
- offsets of 1024 overlapping stars, of 10^4 scattered rectangles and of a
  polygon of 100,000 vertices;
- the four booleans of two 100,000-vertex polygons overlapping widely, and
  of two meeting in a small lens (easy).

Every library builds its operands from the same points before the timed
call, anew for each run, so no run reads what an earlier one cached; shapely
gets each operand joined beforehand (its booleans need valid geometry). The
table prints our seconds, each peer's, and the ratio ours / peer, on all
cores and on one core; `MiB` is the peak resident memory of the process.

    bash scripts/dev-pytest.sh build/dev --co -q >/dev/null
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/polygon_peers.py [--only TEXT] [--repeat N]

`--rounds N` measures every case N times, rotating the order of the
libraries, and prints the fastest and the median of each column.
`--baseline FOLDER` adds another build of our module (e.g. a frozen one of an
earlier commit) as the column "before", measured alternately with the rest.
"""

import argparse
import math
import os
import pickle
import statistics
import sys
import tempfile
import textwrap

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout_designs  # noqa: E402
import peers  # noqa: E402

LIBRARIES = ["ours", "gdstk", "klayout", "pyclipper", "shapely"]
SCALE = peers.SCALE


# --- Data, as point lists (user units)


def rectangle_corners(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def lattice(count_x, count_y, pitch, size, shift):
    return [rectangle_corners(shift + pitch * i, shift + pitch * j, shift + pitch * i + size, shift + pitch * j + size)
            for i in range(count_x) for j in range(count_y)]


def meander_outlines(count=333, periods=5, pitch=20.0, width=0.5, radius=5.0):
    """Outlines of `count` waveguides routed side by side, each a meander of
    4 * periods bends, built with our paths at the configured tolerance."""
    import zelphane.extension as zx

    outlines = []
    for k in range(count):
        path = zx.Path((0.0, pitch * k), width)
        for _ in range(periods):
            path.segment((20, 0), relative=True)
            path.turn(90, radius)
            path.segment((0, 5), relative=True)
            path.turn(-90, radius)
            path.segment((20, 0), relative=True)
            path.turn(-90, radius)
            path.segment((0, -5), relative=True)
            path.turn(90, radius)
        path.segment((20, 0), relative=True)
        outlines.append(np.asarray(path.to_polygon().vertices))
    return outlines


def zigzag_mask(bottom, top, left=(80.0, 100.0), right=(200.0, 225.0), vertices=300):
    """A band bounded left and right by zigzags from below `bottom` to above
    `top`: every edge of the zigzags crosses a few waveguides."""
    side = vertices // 2
    ys = np.linspace(bottom, top, side)
    left_side = [(left[i % 2], y) for i, y in enumerate(ys)]
    right_side = [(right[i % 2], y) for i, y in enumerate(ys)][::-1]
    return [(round(x, 3), round(y, 3)) for x, y in left_side + right_side]


def case_data():
    """name -> (kind, operation, first operand, second operand or distance)."""
    star_grid = [peers.star(3 * i, 3 * j, 2.0) for i in range(32) for j in range(32)]
    star_shift = [peers.star(3 * i + 1, 3 * j + 0.5, 2.0) for i in range(32) for j in range(32)]
    rng = np.random.default_rng(1)
    scattered = [rectangle_corners(*r) for r in peers.rectangles(rng, 10_000, 400)]
    scattered_b = [rectangle_corners(*r) for r in peers.rectangles(rng, 10_000, 400)]
    lattice_a = lattice(100, 100, 3.0, 2.0, 0.0)
    lattice_b = lattice(100, 100, 3.0, 2.0, 1.5)
    guides = meander_outlines()
    top = float(max(g[:, 1].max() for g in guides))
    mask = zigzag_mask(-10.0, top + 10.0)
    crossing_box = [rectangle_corners(40.0, 1000.0, 260.0, 5000.0)]
    band = [rectangle_corners(-10.0, 1001.0, 400.0, 5001.0)]
    wide = peers.wavy_circle(100_000)
    wide_b = peers.wavy_circle(100_000, 7.3, 4.1)
    lens_b = peers.wavy_circle(100_000, 195.0, 0.0)
    cases = {
        "union, two lattices of 10^4 rectangles": ("boolean", "+", lattice_a, lattice_b),
        "union, 2 x 10^4 scattered rectangles (easy)": ("boolean", "+", scattered, scattered_b),
        "333 waveguides * zigzag mask": ("boolean", "*", guides, [mask]),
        "333 waveguides - zigzag mask": ("boolean", "-", guides, [mask]),
        "333 waveguides * rectangle crossing 200": ("boolean", "*", guides, crossing_box),
        "333 waveguides - rectangle crossing 200": ("boolean", "-", guides, crossing_box),
        "333 waveguides * band over 200 (easy)": ("boolean", "*", guides, band),
        "333 waveguides - band over 200 (easy)": ("boolean", "-", guides, band),
        "offset 0.2, 1024 stars": ("offset", None, star_grid, 0.2),
        "offset 0.2, 10^4 rectangles": ("offset", None, scattered, 0.2),
        "offset 0.5, 100,000 vertices": ("offset", None, [wide], 0.5),
    }
    for op in "+*-^":
        cases[f"2 polygons of 100,000 vertices {op}"] = ("boolean", op, [wide], [wide_b])
    cases["2 polygons of 100,000 vertices, small lens * (easy)"] = ("boolean", "*", [wide], [lens_b])
    cases["2 x 1024 stars + (easy)"] = ("boolean", "+", star_grid, star_shift)
    return {name: (kind, op, [np.asarray(p, dtype=float) for p in a],
                   b if kind == "offset" else [np.asarray(p, dtype=float) for p in b])
            for name, (kind, op, a, b) in cases.items()}


def is_rectangle_list(points):
    return all(len(p) == 4 and p[0][1] == p[1][1] and p[1][0] == p[2][0] and p[2][1] == p[3][1]
               and p[3][0] == p[0][0] for p in points)


# --- One library, one case, in a process of its own

SETUP = {
    "ours": """
        import zelphane.extension as zx
        def build(points):
            if RECTANGLES:
                return [zx.Rectangle(tuple(p[0]), tuple(p[2])) for p in points]
            return [zx.Polygon(p) for p in points]
        def boolean(a, b):
            return zx.boolean(a, b, OP)
        def offset(a):
            return zx.offset(a, DISTANCE)
        """,
    "gdstk": """
        import gdstk
        def build(points):
            return [gdstk.Polygon(p) for p in points]
        NAMES = {"+": "or", "*": "and", "-": "not", "^": "xor"}
        def boolean(a, b):
            return gdstk.boolean(a, b, NAMES[OP], precision=1e-3)
        def offset(a):
            return gdstk.offset(a, DISTANCE, join="miter", tolerance=5, precision=1e-3)
        """,
    "klayout": """
        import klayout.db as kdb
        def build(points):
            region = kdb.Region()
            for p in points:
                region.insert(kdb.Polygon([kdb.Point(round(x * SCALE), round(y * SCALE)) for x, y in p]))
            return region
        def boolean(a, b):
            return {"+": a.__or__, "*": a.__and__, "-": a.__sub__, "^": a.__xor__}[OP](b)
        def offset(a):
            # Mode 2: mitred corners, as near as its sizing comes to a miter limit.
            return a.sized(round(DISTANCE * SCALE), round(DISTANCE * SCALE), 2)
        """,
    "pyclipper": """
        import pyclipper
        def build(points):
            return [[(round(x * SCALE), round(y * SCALE)) for x, y in p] for p in points]
        KINDS = {"+": pyclipper.CT_UNION, "*": pyclipper.CT_INTERSECTION, "-": pyclipper.CT_DIFFERENCE,
                 "^": pyclipper.CT_XOR}
        def boolean(a, b):
            c = pyclipper.Pyclipper()
            c.AddPaths(a, pyclipper.PT_SUBJECT, True)
            c.AddPaths(b, pyclipper.PT_CLIP, True)
            return c.Execute(KINDS[OP], pyclipper.PFT_NONZERO, pyclipper.PFT_NONZERO)
        def offset(a):
            o = pyclipper.PyclipperOffset(5.0)
            o.AddPaths(a, pyclipper.JT_MITER, pyclipper.ET_CLOSEDPOLYGON)
            return o.Execute(DISTANCE * SCALE)
        """,
    "shapely": """
        import shapely
        def build(points):
            # Joined before the timed call: its operations need valid operands.
            return shapely.union_all([shapely.Polygon(p) for p in points])
        def boolean(a, b):
            return {"+": a.union, "*": a.intersection, "-": a.difference, "^": a.symmetric_difference}[OP](b)
        def offset(a):
            return a.buffer(DISTANCE, join_style="mitre", mitre_limit=5)
        """,
}

BODY = """
    import pickle, time, textwrap
    with open(DATA, "rb") as handle:
        kind, OP, first, second = pickle.load(handle)
    DISTANCE = second if kind == "offset" else None
    RECTANGLES = {rectangles}
    exec(textwrap.dedent(SETUP_TEXT))
    def resident():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    seconds, base = float("inf"), None
    for run in range({repeat}):
        a = build(first)
        b = build(second) if kind == "boolean" else None
        if base is None:
            base = resident()
        start = time.perf_counter()
        out = boolean(a, b) if kind == "boolean" else offset(a)
        seconds = min(seconds, time.perf_counter() - start)
        del out, a, b
        if seconds > 3.0:
            break
    result = ""
    """


def case_code(library, name, data_path, repeat, rectangles, baseline=None):
    body = textwrap.dedent(BODY).replace("{repeat}", str(repeat)).replace("{rectangles}", repr(rectangles))
    # "before": our module from another build, found first on the path.
    prefix = f"import sys\nsys.path.insert(0, {baseline!r})\n" if library == "before" else ""
    setup = SETUP["ours" if library == "before" else library]
    return (prefix + f"DATA = {data_path!r}\nNAME = {name!r}\nSCALE = {SCALE}\nSETUP_TEXT = {setup!r}\n" + body)


def available(library):
    if library in ("ours", "before"):
        return True
    module = {"klayout": "klayout.db"}.get(library, library)
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="run only the cases whose name holds this text")
    parser.add_argument("--repeat", type=int, default=3, help="runs per process (one when a run passes 3 s)")
    parser.add_argument("--rounds", type=int, default=1, help="measurements per case, libraries rotated")
    parser.add_argument("--libraries", default=",".join(LIBRARIES))
    parser.add_argument("--no-one-core", action="store_true", help="leave out the runs on one core")
    parser.add_argument("--baseline", help="folder of another build of our module, measured as 'before'")
    parser.add_argument("--core", type=int, default=0, help="the processor of the one-core runs")
    args = parser.parse_args()
    libraries = [name for name in args.libraries.split(",") if available(name)]
    if args.baseline:
        libraries.insert(1, "before")
    one_core = not args.no_one_core

    data = case_data()
    names = [name for name in data if args.only in name]
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}, {len(os.sched_getaffinity(0))} cores")
    header = f"{'case':<52}{'verts':>9}"
    for library in libraries:
        header += f" | {library[:9]:>9}{'MiB':>5}{'1 core':>8}"
        if library != "ours":
            header += f"{'ratio':>6}{'1c':>6}"
    print(header, flush=True)
    with tempfile.TemporaryDirectory() as directory:
        for index, name in enumerate(names):
            # One file per case: each process loads its own data only.
            data_path = os.path.join(directory, f"case{index}.pickle")
            with open(data_path, "wb") as handle:
                pickle.dump(data[name], handle)
            kind, op, first, second = data[name]
            vertices = sum(len(p) for p in first) + (sum(len(p) for p in second) if kind == "boolean" else 0)
            rectangles = is_rectangle_list(first) and (kind == "offset" or is_rectangle_list(second))
            samples = {library: [] for library in libraries}
            for round_index in range(args.rounds):
                order = libraries[round_index % len(libraries):] + libraries[:round_index % len(libraries)]
                for library in order:
                    code = case_code(library, name, data_path, args.repeat, rectangles, args.baseline)
                    many = layout_designs.run_measured(code, timeout=900)
                    # Pinned before anything is imported: our module counts its threads then.
                    pinned = f"import os\nos.sched_setaffinity(0, {{{args.core}}})\n" + code
                    one = layout_designs.run_measured(pinned, timeout=900) if one_core else (math.nan,) * 4
                    samples[library].append((many[0], many[1], one[0]))
            line = f"{name:<52}{vertices:>9}"
            fastest = {lib: (min(s[0] for s in samples[lib]), max(s[1] for s in samples[lib]),
                             min(s[2] for s in samples[lib])) for lib in libraries}
            ours = fastest.get("ours")
            for library in libraries:
                seconds, peak, single = fastest[library]
                line += f" | {seconds:>9.4f}{peak:>5.0f}{single:>8.4f}"
                if library != "ours":
                    line += f"{ours[0] / seconds:>6.2f}{ours[2] / single:>6.2f}"
            print(line, flush=True)
            if args.rounds > 1:
                medians = {lib: (statistics.median(s[0] for s in samples[lib]),
                                 statistics.median(s[2] for s in samples[lib])) for lib in libraries}
                line = f"{'  median':<52}{'':>9}"
                for library in libraries:
                    seconds, single = medians[library]
                    line += f" | {seconds:>9.4f}{'':>5}{single:>8.4f}"
                    if library != "ours":
                        line += f"{medians['ours'][0] / seconds:>6.2f}{medians['ours'][1] / single:>6.2f}"
                print(line, flush=True)
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
