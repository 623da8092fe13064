"""Times writing one file per cell into a folder that already holds many
files, as a design flow exports its cells: 200 writes of a small device
cell (a ring, a waveguide and pads on three layers), each to a new file name,
into a folder of 20,000 files, beside gdstk and KLayout's database module.
Each library runs in a fresh process of its own (all cores and one core,
taking turns over several rounds); the folder and the cell are made before
the timed writes. Rows: GDSII, OASIS, and our design file beside the peers'
GDSII of the same cell. Our GDSII and OASIS writers put the ring down as
triangles (a polygon's holes are never written as cut lines), which is most
of their time per write here.

    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/folder_writes.py
`--files N` sets the folder's size, `--writes N` the writes per run;
`--repeat`, `--rounds`, `--only` and `--baseline PYTHONPATH` as in
bench/component.py.
"""

import argparse
import os
import sys
import tempfile

import child_runs

FILES, WRITES = 20_000, 200


def crowded_folder(files):
    folder = tempfile.mkdtemp(prefix="folder_writes_")
    for index in range(files):
        open(os.path.join(folder, f"cell_{index:05d}.gds"), "wb").close()
    return folder


def remove_folder(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


def our_cell():
    import zelphane.extension as zx
    zx.config.default_technology = zx.basic_technology()
    cell = zx.Component("device")
    cell.add((1, 0), zx.Circle(5.0, (0, 0), inner_radius=4.5),
             zx.Path((-20, -5.5), 0.5).segment((20, -5.5)))
    cell.add((2, 0), *[zx.Rectangle((x, -30), (x + 8, -22)) for x in (-20, -8, 4)])
    cell.add((3, 0), zx.Polygon([(-20, 8), (20, 8), (22, 12), (-22, 12)]))
    return zx, cell


def gdstk_cell():
    import gdstk
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = library.new_cell("device")
    cell.add(gdstk.ellipse((0, 0), 5.0, inner_radius=4.5, tolerance=0.005, layer=1))
    cell.add(gdstk.FlexPath([(-20, -5.5), (20, -5.5)], 0.5, layer=1))
    cell.add(*[gdstk.rectangle((x, -30), (x + 8, -22), layer=2) for x in (-20, -8, 4)])
    cell.add(gdstk.Polygon([(-20, 8), (20, 8), (22, 12), (-22, 12)], layer=3))
    return library


def klayout_cell():
    import klayout.db as kdb
    layout = kdb.Layout()
    layout.dbu = 0.001
    cell = layout.create_cell("device")
    ring = kdb.DPolygon.ellipse(kdb.DBox(-5, -5, 5, 5), 2000)
    ring.insert_hole(list(kdb.DPolygon.ellipse(kdb.DBox(-4.5, -4.5, 4.5, 4.5), 2000).each_point_hull()))
    cell.shapes(layout.layer(1, 0)).insert(ring)
    cell.shapes(layout.layer(1, 0)).insert(kdb.DPath([kdb.DPoint(-20, -5.5), kdb.DPoint(20, -5.5)], 0.5))
    for x in (-20, -8, 4):
        cell.shapes(layout.layer(2, 0)).insert(kdb.DBox(x, -30, x + 8, -22))
    cell.shapes(layout.layer(3, 0)).insert(kdb.DPolygon([kdb.DPoint(-20, 8), kdb.DPoint(20, 8), kdb.DPoint(22, 12),
                                                         kdb.DPoint(-22, 12)]))
    return layout


def writes(write, suffix):
    """A case function: `WRITES` writes of new names into a fresh crowded
    folder per run."""
    def run(repeat):
        folder = None

        def prepare():
            nonlocal folder
            if folder:
                remove_folder(folder)
            folder = crowded_folder(FILES)
            return folder

        def write_all(directory):
            for index in range(WRITES):
                write(os.path.join(directory, f"export_{index:04d}{suffix}"))
            return len(os.listdir(directory))

        try:
            return child_runs.timed_runs(repeat, prepare, write_all)
        finally:
            if folder:
                remove_folder(folder)
    return run


def ours(kind):
    def run(repeat):
        zx, cell = our_cell()
        if kind == "qlf":
            return writes(lambda path: zx.write_qlf(path, cell), ".qlf")(repeat)
        suffix = ".gds" if kind == "gds" else ".oas"
        return writes(lambda path: zx.write_layout(path, cell), suffix)(repeat)
    return run


def gdstk_writer(kind):
    def run(repeat):
        library = gdstk_cell()
        if kind == "oas":
            return writes(library.write_oas, ".oas")(repeat)
        return writes(library.write_gds, ".gds")(repeat)
    return run


def klayout_writer(kind):
    def run(repeat):
        layout = klayout_cell()
        return writes(layout.write, ".oas" if kind == "oas" else ".gds")(repeat)
    return run


def all_cases():
    return {
        f"GDSII, {WRITES} writes into a folder of {FILES} files":
            {"ours": ours("gds"), "gdstk": gdstk_writer("gds"), "klayout": klayout_writer("gds")},
        f"OASIS, {WRITES} writes into a folder of {FILES} files":
            {"ours": ours("oas"), "gdstk": gdstk_writer("oas"), "klayout": klayout_writer("oas")},
        f"design file (peers: GDSII), {WRITES} writes into a folder of {FILES} files":
            {"ours": ours("qlf"), "gdstk": gdstk_writer("gds"), "klayout": klayout_writer("gds")},
    }


def main():
    global FILES, WRITES
    if sys.argv[1:2] == ["--child"]:
        FILES, WRITES = int(os.environ.get("FOLDER_WRITES_FILES", FILES)), int(os.environ.get("FOLDER_WRITES", WRITES))
        child_runs.child_main(all_cases())
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=FILES)
    parser.add_argument("--writes", type=int, default=WRITES)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--no-one-core", action="store_true")
    parser.add_argument("--baseline", help="PYTHONPATH of another build of the module, timed in turn with ours")
    args = parser.parse_args()
    FILES, WRITES = args.files, args.writes
    # The children read the sizes from the environment they inherit.
    os.environ["FOLDER_WRITES_FILES"], os.environ["FOLDER_WRITES"] = str(FILES), str(WRITES)
    child_runs.run_cases(os.path.abspath(__file__), child_runs.installed(all_cases()), args.repeat, args.rounds,
                         args.only, one_core=not args.no_one_core, baseline=args.baseline)


if __name__ == "__main__":
    main()
