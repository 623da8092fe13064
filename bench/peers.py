"""Times the geometry hot spots beside gdstk, KLayout's database module,
pyclipper and shapely on the same data, best of N runs each, and prints one
table: case, our time, each peer's time and the ratio ours / peer.

Against a development build (no install):
    scripts/dev-pytest.sh build/dev --co -q >/dev/null   # lays out build/dev/pkg once
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/peers.py
or simply `python3 bench/peers.py` against the installed module. Peers that
are not installed are left out. After the table come the rows of the
hierarchical design and the repetition-heavy OASIS file (bench/layout_designs.py:
reads, writes, bounds, get_structures and flatten), each library in a process
of its own, with its peak memory and the same on one core (taskset -c 0);
`--no-designs` leaves them out. `--repeat N` sets the number of runs (a run
longer than 3 s is not repeated). Set OPENBLAS_NUM_THREADS=1: idle BLAS
threads of the peers' numpy otherwise spin beside the timed calls.

The boolean and offset rows here run every library in this one process on
the benchmark's own data; bench/polygon_peers.py measures the same operations
on data shaped like real designs (lattices, waveguide bundles crossed by
masks), each library in a process of its own, with peak memory and one-core
times.

`--series` instead times the union of 10^5 to 3*10^6 small rectangles and
circles scattered over a square, a wide strip and a tall strip of the same
area, with the local slope of log time over log size between neighbouring
sizes (1 is linear; n log n stays below about 1.1 here), of wall time and
of processor time, and the memory the union adds; every size runs
`--repeat` times and the peers run up to `--peer-limit` shapes. `--sizes` and
`--regions` narrow it. For one core: `taskset -c 0 python3 bench/peers.py --series`.
"""

import argparse
import ctypes
import math
import os
import tempfile
import time

import numpy as np

import zelphane.extension as zx

import layout_designs
from process_memory import peak_kib, resident_kib

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None
try:
    import pyclipper
except ImportError:
    pyclipper = None
try:
    import shapely
    import shapely.affinity
except ImportError:
    shapely = None

# Database unit of the module: 1e-5 user units; peers that work in integers
# get the same scale.
SCALE = 100_000
PEERS = ["gdstk", "klayout", "pyclipper", "shapely"]


def best_of(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
        # Runs of seconds vary little against their length; one is enough.
        if best > 3.0:
            break
    return best


def wavy_circle(n, cx=0.0, cy=0.0):
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    r = 100 + 10 * np.sin(37 * t)
    return np.column_stack((cx + r * np.cos(t), cy + r * np.sin(t)))


def rectangles(rng, count, extent):
    # Corners on the grid, sides of 1 to 4: dense enough that most overlap.
    corner = np.round(rng.uniform(0, extent, (count, 2)), 3)
    size = np.round(rng.uniform(1, 4, (count, 2)), 3)
    return [(x, y, x + w, y + h) for (x, y), (w, h) in zip(corner.tolist(), size.tolist())]


def star(cx, cy, r, n=64):
    return [
        (cx + (r if i % 2 else 0.6 * r) * math.cos(math.pi * i / n),
         cy + (r if i % 2 else 0.6 * r) * math.sin(math.pi * i / n))
        for i in range(2 * n)
    ]


def to_ints(points):
    return [(round(x * SCALE), round(y * SCALE)) for x, y in points]


def klayout_polygon(points):
    return kdb.Polygon([kdb.Point(x, y) for x, y in to_ints(points)])


def klayout_region(polygon_list):
    region = kdb.Region()
    for p in polygon_list:
        region.insert(klayout_polygon(p))
    return region


def clipper_paths(polygon_list):
    return [to_ints(p) for p in polygon_list]


def clipper_boolean(a, b, kind):
    c = pyclipper.Pyclipper()
    c.AddPaths(a, pyclipper.PT_SUBJECT, True)
    if b:
        c.AddPaths(b, pyclipper.PT_CLIP, True)
    return c.Execute(kind, pyclipper.PFT_NONZERO, pyclipper.PFT_NONZERO)


def boolean_case(name, a_points, b_points, ops, make_ours):
    """Rows for booleans of two polygon lists; ops: (our op, gdstk, klayout, pyclipper, shapely)."""
    za, zb = make_ours(a_points), make_ours(b_points)
    rows = []
    ga = [gdstk.Polygon(p) for p in a_points] if gdstk else None
    gb = [gdstk.Polygon(p) for p in b_points] if gdstk else None
    ka = klayout_region(a_points) if kdb else None
    kb = klayout_region(b_points) if kdb else None
    ca = clipper_paths(a_points) if pyclipper else None
    cb = clipper_paths(b_points) if pyclipper else None
    if shapely:
        sa = shapely.union_all([shapely.Polygon(p) for p in a_points])
        sb = shapely.union_all([shapely.Polygon(p) for p in b_points])
    for ours_op, gdstk_op, klayout_op, clipper_op, shapely_op in ops:
        peers = {}
        if gdstk:
            # Our results lie on the 0.001 grid; gdstk rounds to its precision.
            peers["gdstk"] = lambda o=gdstk_op: gdstk.boolean(ga, gb, o, precision=1e-3)
        if kdb:
            peers["klayout"] = lambda o=klayout_op: o(ka, kb)
        if pyclipper:
            peers["pyclipper"] = lambda o=clipper_op: clipper_boolean(ca, cb, o)
        if shapely:
            peers["shapely"] = lambda o=shapely_op: o(sa, sb)
        rows.append((f"{name} {ours_op}", lambda o=ours_op: zx.boolean(za, zb, o), peers))
    return rows


def union_large_rows():
    n = 100_000
    a, b = wavy_circle(n), wavy_circle(n, 7.3, 4.1)
    ops = [("+", "or", lambda x, y: x | y, pyclipper.CT_UNION if pyclipper else None,
            lambda x, y: x.union(y))]
    rows = boolean_case("2 polygons of 100,000 vertices", [a], [b], ops, lambda ps: [zx.Polygon(p) for p in ps])
    return rows


def all_ops():
    return [
        ("+", "or", lambda x, y: x | y, pyclipper.CT_UNION if pyclipper else None, lambda x, y: x.union(y)),
        ("*", "and", lambda x, y: x & y, pyclipper.CT_INTERSECTION if pyclipper else None,
         lambda x, y: x.intersection(y)),
        ("-", "not", lambda x, y: x - y, pyclipper.CT_DIFFERENCE if pyclipper else None,
         lambda x, y: x.difference(y)),
        ("^", "xor", lambda x, y: x ^ y, pyclipper.CT_XOR if pyclipper else None,
         lambda x, y: x.symmetric_difference(y)),
    ]


def small_overlap_rows():
    # Radii 90 to 110, centres 195 apart: the polygons meet in a lens of
    # about 25 x 60 holding a few hundred of their 200,000 vertices.
    n = 100_000
    a, b = wavy_circle(n), wavy_circle(n, 195.0, 0.0)
    return boolean_case("2 polygons of 100,000 vertices, small overlap", [a], [b], all_ops(),
                        lambda ps: [zx.Polygon(p) for p in ps])


def rectangle_rows():
    rng = np.random.default_rng(1)
    a = rectangles(rng, 10_000, 400)
    b = rectangles(rng, 10_000, 400)
    corners = lambda r: [(r[0], r[1]), (r[2], r[1]), (r[2], r[3]), (r[0], r[3])]
    a_points = [corners(r) for r in a]
    b_points = [corners(r) for r in b]
    ops = [
        ("+", "or", lambda x, y: x | y, pyclipper.CT_UNION if pyclipper else None, lambda x, y: x.union(y)),
        ("-", "not", lambda x, y: x - y, pyclipper.CT_DIFFERENCE if pyclipper else None,
         lambda x, y: x.difference(y)),
    ]
    make = lambda ps: [zx.Rectangle((p[0][0], p[0][1]), (p[2][0], p[2][1])) for p in ps]
    return boolean_case("2x10,000 rectangles", a_points, b_points, ops, make)


def star_rows():
    grid = 32
    a = [star(3 * i, 3 * j, 2.0) for i in range(grid) for j in range(grid)]
    b = [star(3 * i + 1, 3 * j + 0.5, 2.0) for i in range(grid) for j in range(grid)]
    return boolean_case("2x1024 stars", a, b, all_ops(), lambda ps: [zx.Polygon(p) for p in ps])


def staircase_corners(count):
    # Corner points of a staircase of straight runs joined by 90 degree turns
    # of radius 5: runs of 10 between the arcs.
    corners = [(0.0, 0.0)]
    x, y = 15.0, 0.0
    corners.append((x, y))
    for k in range(1, count):
        if k % 2:
            y += 20.0
        else:
            x += 20.0
        corners.append((x, y))
    return corners


def waveguide_rows():
    turns = 5000
    width, radius = 0.5, 5.0
    tolerance = zx.config.tolerance

    def ours():
        path = zx.Path((0, 0), width)
        for k in range(turns):
            path.segment((10, 0) if k % 2 == 0 else (0, 10), relative=True)
            path.turn(90 if k % 2 == 0 else -90, radius)
        path.segment((10, 0) if turns % 2 == 0 else (0, 10), relative=True)
        return path.to_polygon()

    corners = staircase_corners(turns + 1)
    peers = {}
    if gdstk:
        def gdstk_path():
            path = gdstk.FlexPath(corners[0], width, bend_radius=radius, tolerance=tolerance)
            path.segment(corners[1:])
            return path.to_polygons()
        peers["gdstk"] = gdstk_path
    if kdb:
        # Points per full circle for the same chord deviation.
        per_circle = max(4, math.ceil(math.pi / math.acos(1 - tolerance / radius)))
        def klayout_path():
            spine = kdb.DPath([kdb.DPoint(x, y) for x, y in corners], width)
            return spine.round_corners(radius, per_circle, 1e-5).polygon()
        peers["klayout"] = klayout_path
    return [("waveguide of 10,000 sections: build + outline", ours, peers)]


def mask_outline_rows():
    # A bundle of routed waveguides (each with four bends) against a mask:
    # the outlines of the paths cut by a rectangle, and cut out of a polygon.
    count = 2000
    width, radius = 0.5, 5.0
    tolerance = zx.config.tolerance
    # 50 columns of 40; neighbours' bends do not touch and KLayout's integer
    # coordinates stay in range.
    rows_per_column, pitch, column_pitch = 40, 25.0, 100.0
    origins = [(column_pitch * (i // rows_per_column), pitch * (i % rows_per_column)) for i in range(count)]
    corner_lists = [[(x0 + x, y0 + y) for x, y in ((0, 0), (25, 0), (25, 20), (55, 20), (55, 0), (80, 0))]
                    for x0, y0 in origins]

    # Every library builds its paths inside the timed call: our paths keep
    # their outlines once built.
    def ours_paths():
        paths = []
        for origin in origins:
            path = zx.Path(origin, width)
            path.segment((20, 0), relative=True)
            path.turn(90, radius)
            path.segment((0, 10), relative=True)
            path.turn(-90, radius)
            path.segment((20, 0), relative=True)
            path.turn(-90, radius)
            path.segment((0, -10), relative=True)
            path.turn(90, radius)
            path.segment((20, 0), relative=True)
            paths.append(path)
        return paths

    # The masks cross many outlines, through straight runs and bends.
    box = (15.0, -10.0, 2540.0, 517.0)
    polygon_mask = [(10.0, -20.0), (3000.0, 300.0), (4200.0, 1000.0), (1500.0, 760.0), (-5.0, 500.0)]
    ours_box = zx.Rectangle(box[:2], box[2:])
    ours_polygon = zx.Polygon(polygon_mask)
    rows = []
    for label, ours_mask, op, gdstk_op in (("rectangle", ours_box, "*", "and"), ("polygon", ours_polygon, "-", "not")):
        peers = {}
        if gdstk:
            mask = gdstk.rectangle(box[:2], box[2:]) if label == "rectangle" else gdstk.Polygon(polygon_mask)

            def gdstk_case(mask=mask, gdstk_op=gdstk_op):
                paths = [gdstk.FlexPath(c[0], width, bend_radius=radius, tolerance=tolerance) for c in corner_lists]
                for path, c in zip(paths, corner_lists):
                    path.segment(c[1:])
                return gdstk.boolean(paths, mask, gdstk_op, precision=1e-3)
            peers["gdstk"] = gdstk_case
        if kdb:
            per_circle = max(4, math.ceil(math.pi / math.acos(1 - tolerance / radius)))
            kmask = klayout_region([[(box[0], box[1]), (box[2], box[1]), (box[2], box[3]), (box[0], box[3])]]
                                   if label == "rectangle" else [polygon_mask])

            def klayout_case(kmask=kmask, op=op):
                region = kdb.Region()
                for c in corner_lists:
                    spine = kdb.DPath([kdb.DPoint(x, y) for x, y in c], width)
                    region.insert(spine.round_corners(radius, per_circle, 1e-5).polygon().to_itype(1e-5))
                return region & kmask if op == "*" else region - kmask
            peers["klayout"] = klayout_case

        def ours_case(ours_mask=ours_mask, op=op):
            return zx.boolean(ours_paths(), ours_mask, op)
        rows.append((f"outlines of {count} waveguides {op} {label} mask", ours_case, peers))
    return rows


def transform_rows():
    points = wavy_circle(100_000)
    ours = zx.Polygon(points)
    peers = {}
    if gdstk:
        g = gdstk.Polygon(points)
        peers["gdstk"] = lambda: g.copy().translate(3.5, -2.25).rotate(math.radians(30))
    if kdb:
        k = klayout_polygon(points)
        trans = kdb.ICplxTrans(1.0, 30.0, False, kdb.Vector(350_000, -225_000))
        peers["klayout"] = lambda: k.transformed(trans)
    if shapely:
        s = shapely.Polygon(points)
        peers["shapely"] = lambda: shapely.affinity.rotate(shapely.affinity.translate(s, 3.5, -2.25), 30,
                                                           origin=(0, 0))
    return [("copy + translate + rotate, 100,000 vertices", lambda: ours.copy().translate((3.5, -2.25)).rotate(30),
             peers)]


def offset_rows():
    points = wavy_circle(100_000)
    ours = [zx.Polygon(points)]
    distance = 0.5
    peers = {}
    if gdstk:
        g = [gdstk.Polygon(points)]
        peers["gdstk"] = lambda: gdstk.offset(g, distance, join="miter", tolerance=5, precision=1e-3)
    if kdb:
        k = klayout_region([points])
        # Mode 2: mitred corners, as close as KLayout's sizing gets to a miter limit.
        peers["klayout"] = lambda: k.sized(round(distance * SCALE), round(distance * SCALE), 2)
    if pyclipper:
        c = clipper_paths([points])
        def clipper_offset():
            o = pyclipper.PyclipperOffset(5.0)
            o.AddPaths(c, pyclipper.JT_MITER, pyclipper.ET_CLOSEDPOLYGON)
            return o.Execute(distance * SCALE)
        peers["pyclipper"] = clipper_offset
    if shapely:
        s = shapely.Polygon(points)
        peers["shapely"] = lambda: s.buffer(distance, join_style="mitre", mitre_limit=5)
    return [("offset of 100,000 vertices", lambda: zx.offset(ours, distance), peers)]


# Regions of 10^7 square units each: width, height.
SERIES_REGIONS = {"square": (3162.0, 3162.0), "wide": (10_000.0, 1000.0), "tall": (1000.0, 10_000.0)}
SERIES_SIZES = [100_000, 300_000, 550_000, 1_000_000, 3_000_000]


def scattered_shapes(count, width, height, seed=7):
    """Half rectangles of sides 0.5 to 2, half circles of radius 0.25 to 1, on
    the grid, scattered uniformly: many small groups that touch each other."""
    rng = np.random.default_rng(seed)
    x = np.round(rng.uniform(0, width, count), 3).tolist()
    y = np.round(rng.uniform(0, height, count), 3).tolist()
    size = np.round(rng.uniform(0.5, 2.0, (count, 2)), 3).tolist()
    radius = np.round(rng.uniform(0.25, 1.0, count), 3).tolist()
    shapes = []
    for i in range(count):
        if i % 2:
            shapes.append(zx.Circle(radius[i], (x[i], y[i])))
        else:
            w, h = size[i]
            shapes.append(zx.Rectangle((x[i], y[i]), (round(x[i] + w, 3), round(y[i] + h, 3))))
    return shapes


def series_peers(shapes):
    """The peers' unions of the same polygons (circles as our vertices)."""
    points = [(s if isinstance(s, zx.Polygon) else s.to_polygon()).vertices for s in shapes]
    peers = {}
    if gdstk:
        g = [gdstk.Polygon(p) for p in points]
        peers["gdstk"] = lambda: gdstk.boolean(g, [], "or", precision=1e-3)
    if kdb:
        # A region keeps its merged form once made: each run starts a new one.
        k = [klayout_polygon(p) for p in points]
        peers["klayout"] = lambda: kdb.Region(k).merged()
    if pyclipper:
        c = clipper_paths(points)
        peers["pyclipper"] = lambda: clipper_boolean(c, [], pyclipper.CT_UNION)
    if shapely:
        s = [shapely.Polygon(p) for p in points]
        peers["shapely"] = lambda: shapely.union_all(s)
    return peers


def release_free_memory():
    """Hands memory freed by earlier cases back, so that the resident size
    before a run holds live data only."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def timed_with_memory(function, repeat):
    """Best time of `repeat` runs, long ones too (the time of one run of
    seconds on many threads varies by a quarter), the processor time of that
    run (all threads), the most resident memory one run added, in KiB, and
    the length of the result."""
    best, cpu, growth, length = float("inf"), 0.0, 0, 0
    for _ in range(repeat):
        release_free_memory()
        before = resident_kib()
        try:
            with open("/proc/self/clear_refs", "w") as handle:
                handle.write("5")  # restarts the peak count at the current size
        except OSError:
            pass
        start, start_cpu = time.perf_counter(), time.process_time()
        result = function()
        seconds, seconds_cpu = time.perf_counter() - start, time.process_time() - start_cpu
        growth = max(growth, peak_kib() - before)
        length = len(result)
        if seconds < best:
            best, cpu = seconds, seconds_cpu
        del result
    return best, cpu, growth, length


def slope(previous, count, seconds):
    return "" if previous is None else f"{math.log(seconds / previous[1]) / math.log(count / previous[0]):.2f}"


def run_series(sizes, regions, repeat, peer_limit):
    present = [p for p in PEERS if globals()[p if p != "klayout" else "kdb"]] if min(sizes) <= peer_limit else []
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}, {len(os.sched_getaffinity(0))} cores")
    header = f"{'region':<8}{'shapes':>9}{'polygons':>10}{'ours [s]':>10}{'slope':>7}{'cpu [s]':>9}{'slope':>7}{'MiB':>7}"
    header += "".join(f"{p + ' [s]':>15}{'ratio':>7}" for p in present)
    print(header, flush=True)
    for region in regions:
        width, height = SERIES_REGIONS[region]
        previous = previous_cpu = None
        for count in sizes:
            shapes = scattered_shapes(count, width, height)
            seconds, cpu, growth, polygons = timed_with_memory(lambda: zx.boolean(shapes, [], "+"), repeat)
            line = (f"{region:<8}{count:>9}{polygons:>10}{seconds:>10.3f}{slope(previous, count, seconds):>7}"
                    f"{cpu:>9.3f}{slope(previous_cpu, count, cpu):>7}{growth / 1024:>7.0f}")
            peers = series_peers(shapes) if count <= peer_limit else {}
            for p in present:
                if p in peers:
                    t = best_of(peers[p], repeat)
                    line += f"{t:>15.3f}{seconds / t:>7.2f}"
                else:
                    line += f"{'-':>15}{'':>7}"
            print(line, flush=True)
            previous, previous_cpu = (count, seconds), (count, cpu)
            del shapes, peers
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="", help="run only the cases whose name holds this text")
    parser.add_argument("--no-designs", action="store_true", help="leave out the design file rows")
    parser.add_argument("--series", action="store_true", help="time the union series over three regions instead")
    parser.add_argument("--sizes", default=",".join(map(str, SERIES_SIZES)), help="shape counts of the series")
    parser.add_argument("--regions", default=",".join(SERIES_REGIONS), help="regions of the series")
    parser.add_argument("--peer-limit", type=int, default=300_000, help="largest series size the peers run")
    args = parser.parse_args()
    if args.series:
        run_series([int(v) for v in args.sizes.split(",")], args.regions.split(","), args.repeat, args.peer_limit)
        return

    rows = []
    for make in (union_large_rows, small_overlap_rows, rectangle_rows, waveguide_rows, mask_outline_rows,
                 transform_rows, offset_rows, star_rows):
        rows.extend(make())
    present = [p for p in PEERS if globals()[p if p != "klayout" else "kdb"]]
    header = f"{'case':<56}{'ours [s]':>10}" + "".join(f"{p + ' [s]':>15}{'ratio':>7}" for p in present)
    print(header)
    for name, ours, peers in rows:
        if args.only and args.only not in name:
            continue
        ours_time = best_of(ours, args.repeat)
        line = f"{name:<56}{ours_time:>10.4f}"
        for p in present:
            if p in peers:
                t = best_of(peers[p], args.repeat)
                line += f"{t:>15.4f}{ours_time / t:>7.2f}"
            else:
                line += f"{'-':>15}{'':>7}"
        print(line, flush=True)

    if not args.no_designs:
        with tempfile.TemporaryDirectory() as directory:
            layout_designs.design_rows(directory, args.repeat, cases=[args.only] if args.only else None)


if __name__ == "__main__":
    main()
