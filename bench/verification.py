"""Times the verification side, one run each, and prints the goals beside:

- the DRC dump macro (load_drc_results through the KLayout stand-in) on a
  report database of 10^5 edge-pair items, against loading the database with
  KLayout's module plus a plain Python dump of its items; also with
  max_results=1000;
- our Calibre ASCII reader (load_drc_results(engine="calibre"), document and
  its Python conversion included) against a naive Python parse of the same
  database, at about 9.6 MB and at ten times that;
- our own time per drc_check beyond the tool runs (the calls of the runner
  are timed and taken off), on a small component;
- lvs_check's own time beyond the tool runs for a cell placing 10^4
  instances (GDSII export and SPICE schematic writing).

Against a development build (no install):
    PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/verification.py
(after /work/tools/wt-pytest.sh or scripts/dev-pytest.sh laid out build/dev/pkg).
"""

import os
import sys
import tempfile
import time

import klayout.db as kdb
import klayout.rdb as krdb

import zelphane._config as config
import zelphane.extension as zx
import zelphane.verification as verification

HERE = os.path.dirname(os.path.abspath(__file__))
KLAYOUT = os.path.join(os.path.dirname(HERE), "standins", "tools", "klayout")


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def report_database(path, items):
    db = krdb.ReportDatabase("bench")
    cell = db.create_cell("TOP")
    category = db.create_category("width")
    for i in range(items):
        x = i * 0.001
        db.create_item(cell, category).add_value(kdb.DEdgePair(kdb.DEdge(x, 0, x + 1, 0), kdb.DEdge(x, 0.1, x + 1, 0.1)))
    db.save(path)


def plain_dump(path):
    db = krdb.ReportDatabase("")
    db.load(path)
    out = []
    for item in db.each_item():
        for value in item.each_value():
            pair = value.edge_pair()
            out.append([[pair.first.p1.x, pair.first.p1.y, pair.first.p2.x, pair.first.p2.y],
                        [pair.second.p1.x, pair.second.p1.y, pair.second.p2.x, pair.second.p2.y]])
            break
    return out


def calibre_database(path, records):
    with open(path, "w") as out:
        out.write("TOP 1000\nW1\n%d %d 1 Jan 1 2026\nwidth below 0.5\n" % (records, records))
        for i in range(records):
            out.write(f"e {i + 1} 2\n{i} 0 {i + 1000} 0\n{i} 100 {i + 1000} 100\n")


def naive_parse(path):
    with open(path) as stream:
        lines = stream.read().split("\n")
    markers = []
    i = 4
    while i < len(lines) and lines[i]:
        a = [int(v) / 1000 for v in lines[i + 1].split()]
        b = [int(v) / 1000 for v in lines[i + 2].split()]
        markers.append([[a[:2], a[2:]], [b[:2], b[2:]]])
        i += 3
    return markers


class RunnerClock:
    """Wraps _run_process and adds up the time spent in it."""

    def __init__(self):
        self.spent = 0.0
        self.original = verification._run_process

    def __call__(self, *args):
        start = time.perf_counter()
        try:
            return self.original(*args)
        finally:
            self.spent += time.perf_counter() - start


def main():
    config.set_setting("klayout_executable", KLAYOUT)
    with tempfile.TemporaryDirectory() as tmp:
        lyrdb = os.path.join(tmp, "bench.lyrdb")
        report_database(lyrdb, 100_000)
        load_and_dump, _ = timed(lambda: plain_dump(lyrdb))
        ours, full = timed(lambda: zx.load_drc_results(lyrdb, show_progress=False))
        limited, _ = timed(lambda: zx.load_drc_results(lyrdb, max_results=1000, show_progress=False))
        assert full.document["total"] == 100_000
        print(f"DRC dump of 10^5 items: {ours:.2f} s; module load + plain dump {load_and_dump:.2f} s; "
              f"ratio {ours / load_and_dump:.2f} (goal <= 1.5)")
        print(f"  with max_results=1000: {limited:.2f} s; ratio {limited / load_and_dump:.2f} (goal <= 0.3)")

        for scale in (1, 10):
            db = os.path.join(tmp, f"calibre{scale}.db")
            calibre_database(db, 210_000 * scale)
            size = os.path.getsize(db) / 1e6
            naive, markers = timed(lambda: naive_parse(db))
            reader, results = timed(lambda: zx.load_drc_results(db, engine="calibre", show_progress=False))
            assert results.document["total"] == len(markers)
            print(f"Calibre database of {size:.1f} MB: ours {reader:.2f} s, naive Python parse {naive:.2f} s, "
                  f"ratio {reader / naive:.2f} (goal <= 1)")

        clock = RunnerClock()
        verification._run_process = clock
        rules = os.path.join(tmp, "rules.drc")
        with open(rules, "w") as out:
            out.write("# python runset\nimport pya\nr = pya.ReportDatabase('x')\nr.create_cell('top')\nr.save(resultsfile)\n")
        component = zx.Component("top", technology=zx.basic_technology())
        component.add((1, 0), zx.Rectangle((0, 0), (10, 0.3)))
        runs = 5
        total, _ = timed(lambda: [zx.drc_check(component, rules, show_progress=False) for _ in range(runs)])
        print(f"drc_check beyond the tool runs: {(total - clock.spent) / runs * 1e3:.1f} ms per call (goal <= 50)")

        leaf = zx.Component("leaf", technology=component.technology)
        leaf.add((1, 0), zx.Rectangle((0, 0), (1, 0.5)))
        leaf.add_port(zx.Port((0, 0.25), 0, component.technology.ports["Strip"]), "a")
        big = zx.Component("big", technology=component.technology)
        for i in range(10_000):
            big.add_reference(zx.Reference(leaf, (3 * (i % 100), 3 * (i // 100))))
        lvs_rules = os.path.join(tmp, "rules.lvs")
        with open(lvs_rules, "w") as out:
            out.write("# python runset\nraise SystemExit(1)\n")
        clock.spent = 0.0
        start = time.perf_counter()
        try:
            zx.lvs_check(big, lvs_rules, show_progress=False)
        except RuntimeError as error:
            # The runset stops before compare: the run ends after writing both files.
            assert "before compare" in str(error), error
        own = time.perf_counter() - start - clock.spent
        print(f"lvs_check of 10^4 instances beyond the tool runs (GDSII export and SPICE schematic): {own:.2f} s "
              f"(goal for the schematic alone <= 0.2)")
        verification._run_process = clock.original


if __name__ == "__main__":
    sys.exit(main())
