"""Design-rule checks and layout-versus-schematic comparisons: engine choice,
tool discovery, KLayout runs through the stand-in program with the results
documents of its two dump macros, SPICE schematics with their placements,
and Calibre decks, runs and results databases."""

import errno
import gzip
import os
import re
import shutil
import stat
import sys
import textwrap

import orthovex
import pytest

import zelphane._config as config
import zelphane.extension as zx
from zelphane.extension import Component, LayerSpec, Port, PortSpec, Rectangle, Reference, Technology, Terminal
from helpers import interrupt_child, pipe_feeder, run_in_child, run_limited, thread_pipe_script

klayout_db = pytest.importorskip("klayout.db")
klayout_rdb = pytest.importorskip("klayout.rdb")

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "standins", "tools")
KLAYOUT = os.path.join(TOOLS, "klayout")
CALIBRE = os.path.join(TOOLS, "calibre")


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture(autouse=True)
def settings(tmp_path, monkeypatch):
    """Every test starts with no engine settings and its own temporary
    directory, so that the work directories left behind can be counted."""
    saved = dict(config._settings)
    for name in ("klayout_executable", "calibre_executable", "default_drc_lvs_engine"):
        config._settings.pop(name, None)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setenv("TMPDIR", str(temporary))
    yield temporary
    config._settings.clear()
    config._settings.update(saved)


@pytest.fixture
def klayout():
    config.set_setting("klayout_executable", KLAYOUT)
    return KLAYOUT


@pytest.fixture
def calibre():
    config.set_setting("calibre_executable", CALIBRE)
    return CALIBRE


def assert_no_work_dirs(temporary):
    assert [p.name for p in temporary.iterdir() if p.name.startswith("zelphane_verify_")] == []


def script(path, text, mode=0o755):
    path.write_text(textwrap.dedent(text))
    path.chmod(mode)
    return str(path)


@pytest.fixture
def tech():
    return Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))


def strip():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})


# A DRC runset written in Python, which the KLayout stand-in runs like a
# macro: width and space of layer 1/0 below 'limit' (0.5 by default).
DRC_RUNSET = """# python runset
import pya
layout = pya.Layout()
layout.read(gdsfile)
top = layout.top_cell()
region = pya.Region(top.begin_shapes_rec(layout.layer(1, 0)))
region.merge()
limit = float(globals().get("limit", "0.5"))
report = pya.ReportDatabase("DRC")
report.top_cell_name = top.name
report.generator = "runset"
cell = report.create_cell(top.name)
for name, pairs in (("width", region.width_check(round(limit / layout.dbu))),
                    ("space", region.space_check(round(limit / layout.dbu)))):
    category = report.create_category(name)
    for pair in pairs.each():
        report.create_item(cell.rdb_id(), category.rdb_id()).add_value(pair.to_dtype(layout.dbu))
report.save(resultsfile)
"""

# An LVS flow with KLayout's module: layer 1/0 conducts; 'short' writes the
# short database form, 'keep' copies the schematic there.
LVS_RUNSET = """# python runset
import shutil
import pya
if globals().get("keep"):
    shutil.copyfile(schematicfile, keep)
layout = pya.Layout()
layout.read(gdsfile)
lvs = pya.LayoutVsSchematic(pya.RecursiveShapeIterator(layout, layout.top_cell(), []))
metal = lvs.make_layer(layout.layer(1, 0), "metal")
lvs.connect(metal)
lvs.extract_netlist()
reference = pya.Netlist()
reference.read(schematicfile, pya.NetlistSpiceReader())
lvs.reference = reference
matched = lvs.compare(pya.NetlistComparer())
lvs.write(resultsfile, globals().get("short") == "1")
raise SystemExit(0 if matched or globals().get("strict") != "1" else 1)
"""


PY = "# python runset\n"


def narrow_component(tech, name="top"):
    c = Component(name, tech)
    c.add("WG", Rectangle((0, 0), (10, 0.3)))
    c.add("WG", Rectangle((0, 0.6), (10, 2)))
    return c


def expected_drc_pairs(gds, limit=0.5):
    layout = klayout_db.Layout()
    layout.read(gds)
    region = klayout_db.Region(layout.top_cell().begin_shapes_rec(layout.layer(1, 0)))
    region.merge()
    d = round(limit / layout.dbu)
    return {"width": region.width_check(d).count(), "space": region.space_check(d).count()}


# --- Engine choice and arguments -------------------------------------------


def test_engine_names_and_argument_errors(tmp_path, tech, klayout, settings):
    c = narrow_component(tech)
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET)
    for engine in ("KLayout", "Calibre", "klayout "):
        with pytest.raises(ValueError, match=exact(f"Unknown verification engine '{engine}'. Expected 'klayout' or "
                                                   "'calibre'.")):
            zx.drc_check(c, rules, engine=engine)
    with pytest.raises(TypeError, match=exact("'engine' must be a str or None.")):
        zx.drc_check(c, rules, engine=5)
    for value in (0, -3):
        with pytest.raises(ValueError, match=exact("'max_results' must be a positive integer.")):
            zx.drc_check(c, rules, max_results=value)
    with pytest.raises(TypeError):
        zx.drc_check(c, rules, max_results=2.5)
    with pytest.raises(OverflowError):
        zx.drc_check(c, rules, max_results=10**30)
    with pytest.raises(ValueError, match=exact("'timeout' must be positive.")):
        zx.drc_check(c, rules, timeout=0)
    with pytest.raises(TypeError):
        zx.drc_check(c, rules, timeout="1")
    with pytest.raises(TypeError, match=exact("'args' must be a dict with str keys.")):
        zx.drc_check(c, rules, args=["a"])
    with pytest.raises(TypeError, match=exact("'variable_names' must be a dict with str keys.")):
        zx.drc_check(c, rules, variable_names={1: "x"})
    with pytest.raises(TypeError, match=exact("'top_level' must be a str or None.")):
        zx.drc_check(c, rules, top_level=b"top")
    with pytest.raises(ValueError, match="^'top_level' sets Calibre's LAYOUT PRIMARY."):
        zx.drc_check(c, rules, top_level="top")
    with pytest.raises(TypeError, match=exact("'schematic' is required when 'source' is a file.")):
        zx.lvs_check(str(tmp_path / "a.gds"), tmp_path / "rules.lvs")
    with pytest.raises(ValueError, match=exact("Calibre runs DRC only; use engine='klayout' for lvs_check.")):
        zx.lvs_check(c, tmp_path / "rules.lvs", engine="calibre")
    with pytest.raises(ValueError, match=exact("Calibre runs DRC only; use engine='klayout' for lvs_check.")):
        zx.load_lvs_results(tmp_path / "x.lvsdb", engine="calibre")
    assert_no_work_dirs(settings)


def test_pre_export_function_checked_before_the_engine_search(tmp_path, tech, monkeypatch):
    monkeypatch.setenv("PATH", "")
    monkeypatch.setenv("HOME", "")
    with pytest.raises(TypeError, match=exact("'pre_export_function' must be callable.")):
        zx.drc_check(narrow_component(tech), tmp_path / "r.drc", pre_export_function=3)


def test_engine_choice_from_settings_and_search(tmp_path, tech, monkeypatch):
    if any(os.path.exists(p) for p in ("/usr/bin/klayout", "/usr/local/bin/klayout", "/snap/bin/klayout",
                                       "/opt/klayout/klayout")):
        pytest.skip("a KLayout program is installed in a fallback location")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy(CALIBRE, bin_dir / "calibre")
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.setenv("HOME", "")
    monkeypatch.delenv("CALIBRE_HOME", raising=False)
    monkeypatch.delenv("MGC_HOME", raising=False)
    c = narrow_component(tech)
    with pytest.raises(RuntimeError, match="^No LVS engine found."):
        zx.lvs_check(c, tmp_path / "r.lvs")
    # Only Calibre on the search path: a DRC chooses it (and fails on the missing deck).
    with pytest.raises(RuntimeError, match=r"^Rules file '.*r\.svrf' not found\.$"):
        zx.drc_check(c, tmp_path / "r.svrf", show_progress=False)
    # A Calibre default is skipped for LVS: KLayout alone is searched.
    config.set_setting("default_drc_lvs_engine", "calibre")
    with pytest.raises(RuntimeError, match="^No LVS engine found."):
        zx.lvs_check(c, tmp_path / "r.lvs")
    config.set_setting("default_drc_lvs_engine", "klayout")
    with pytest.raises(RuntimeError, match="^KLayout not found."):
        zx.drc_check(c, tmp_path / "r.drc")
    config.set_setting("default_drc_lvs_engine", None)
    config.set_setting("klayout_executable", str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match=exact(f"KLayout executable '{tmp_path / 'missing'}' (the "
                                                 "'klayout_executable' setting) does not exist.")):
        zx.drc_check(c, tmp_path / "r.drc")
    config.set_setting("klayout_executable", None)
    monkeypatch.setenv("PATH", "")
    with pytest.raises(RuntimeError, match="^No DRC engine found."):
        zx.drc_check(c, tmp_path / "r.drc")
    with pytest.raises(RuntimeError, match="^No DRC engine found."):
        zx.load_drc_results(tmp_path / "r.db")
    with pytest.raises(RuntimeError, match="^Calibre not found."):
        zx._find_calibre()


# --- Tool discovery ---------------------------------------------------------


def test_find_tools_on_path_and_settings(tmp_path, monkeypatch):
    first, second, home = tmp_path / "first", tmp_path / "second", tmp_path / "home"
    for d in (first, second, home / "bin"):
        d.mkdir(parents=True)
    script(first / "klayout", "#!/bin/sh\n", mode=0o644)  # no execute bit: skipped
    target = script(tmp_path / "real_klayout", "#!/bin/sh\n")
    os.symlink(target, second / "klayout")
    monkeypatch.setenv("PATH", f"::{first}::{second}:")
    assert zx._find_klayout() == str(second / "klayout")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", "second")
    assert zx._find_klayout() == "second/klayout"
    plain = script(tmp_path / "plain", "x", mode=0o644)
    config.set_setting("klayout_executable", plain)
    assert zx._find_klayout() == plain
    config.set_setting("klayout_executable", str(tmp_path))
    with pytest.raises(RuntimeError, match="the 'klayout_executable' setting\\) does not exist.$"):
        zx._find_klayout()

    script(home / "bin" / "calibre", "#!/bin/sh\n")
    mgc = tmp_path / "mgc"
    (mgc / "bin").mkdir(parents=True)
    script(mgc / "bin" / "calibre", "#!/bin/sh\n")
    monkeypatch.setenv("PATH", "")
    monkeypatch.setenv("CALIBRE_HOME", "")
    monkeypatch.setenv("MGC_HOME", str(mgc))
    assert zx._find_calibre() == str(mgc / "bin" / "calibre")
    monkeypatch.setenv("CALIBRE_HOME", str(home))
    assert zx._find_calibre() == str(home / "bin" / "calibre")


@pytest.mark.parametrize("line, code, expected", [
    ("KLayout 0.29.12", 0, "0.29.12"),
    ("KLayout 0.30", 0, "0.30.0"),
    ("KLayout 1.0.0", 0, "1.0.0"),
    ("KLayout 0.29.11", 0, "older"),
    ("KLayout 0.28.5", 0, "older"),  # Debian's version line
    ("klayout 0.30.1", 0, "unreadable"),
    ("KLayout version 0.30.1", 0, "unreadable"),
    ("KLayout 1", 0, "unreadable"),
    ("KLayout 0.30.1", 1, "unreadable"),
    ("", 0, "unreadable"),
])
def test_klayout_version(tmp_path, line, code, expected):
    tool = script(tmp_path / "kl", f"#!/bin/sh\nprintf '%s\\n' '{line}'\nexit {code}\n" if line else
                  f"#!/bin/sh\nexit {code}\n")
    if expected == "older":
        version = line.split()[1]
        with pytest.raises(RuntimeError, match=exact(
                f"KLayout {version} at '{tool}' is older than 0.29.12, the oldest version Zelphane supports. "
                "Install a newer KLayout or point 'klayout_executable' at one.")):
            zx._klayout_version(tool)
    elif expected == "unreadable":
        tail = f"KLayout's output:\n{line}" if line else "KLayout's output: (none)"
        with pytest.raises(RuntimeError, match=exact(f"Unable to read the KLayout version from '{tool} -b -v'.\n"
                                                     + tail)):
            zx._klayout_version(tool)
    else:
        assert zx._klayout_version(tool) == expected


def test_klayout_version_of_the_stand_in_and_a_missing_program(tmp_path):
    import klayout
    assert zx._klayout_version(KLAYOUT) == klayout.__version__
    with pytest.raises(FileNotFoundError):
        zx._klayout_version(tmp_path / "missing")
    with pytest.raises(TypeError):
        zx._klayout_version(3)


# --- KLayout DRC runs ---------------------------------------------------------


def test_drc_run_matches_the_module_checks(tmp_path, tech, klayout, settings, capsys):
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET)
    c = narrow_component(tech)
    kept = tmp_path / "out" / "run1.lyrdb"
    kept.parent.mkdir()
    kept.write_text("old")
    results = zx.drc_check(c, rules, results_file=kept)
    out = capsys.readouterr().out
    assert out.startswith("Starting\u2026\r") and re.search(r"\rKLayout DRC finished in \d+ s\n$", out)
    document = results.document
    assert results.exit_code == 0
    gds = tmp_path / "copy.gds"
    c.write_gds(gds)
    counts = expected_drc_pairs(str(gds))
    assert document["total"] == counts["width"] + counts["space"] > 0
    assert [m["category"] for m in document["markers"]].count("width") == counts["width"]
    assert {m["kind"] for m in document["markers"]} == {"edge_pair"}
    assert document["top_cell"] == "top" and document["generator"] == "runset"
    assert [c["name"] for c in document["categories"]] == ["width", "space"]
    assert kept.read_bytes().startswith(b"<?xml")
    again = zx.load_drc_results(kept, show_progress=False)
    assert again.document == document and again.log == "" and again.exit_code == 0
    limited = zx.load_drc_results(kept, max_results=1, show_progress=False)
    assert limited.document["total"] == document["total"] and len(limited.document["markers"]) == 1
    assert_no_work_dirs(settings)


def test_drc_run_variables_and_renamed_files(tmp_path, tech, klayout, settings):
    rules = tmp_path / "rules.lydrc"
    rules.write_text(DRC_RUNSET.replace("gdsfile", "in_gds").replace("resultsfile", "out_db"))
    c = narrow_component(tech)
    results = zx.drc_check(c, rules, variable_names={"gdsfile": "$in_gds", "resultsfile": "out_db"},
                           args={"limit": 0.1}, show_progress=False)
    assert results.document["total"] == 0
    results = zx.drc_check(c, rules, variable_names={"gdsfile": "$in_gds", "resultsfile": "out_db"},
                           args={"limit": 2}, show_progress=False)
    assert results.document["total"] > 0
    assert_no_work_dirs(settings)


@pytest.mark.parametrize("rules_name, kwargs, message", [
    ("rules.DRC", {}, "KLayout DRC rules must be a '.drc' or '.lydrc' file, not 'rules.DRC'."),
    ("rules.drc", {"variable_names": {"schematicfile": "s"}},
     "Unknown runset variable 'schematicfile' in 'variable_names'. Expected 'gdsfile' or 'resultsfile'."),
    ("rules.drc", {"variable_names": {"gdsfile": "1st"}},
     "Runset variable name '1st' for 'gdsfile' is not a valid identifier."),
    ("rules.drc", {"variable_names": {"gdsfile": "a-b"}},
     "Runset variable name 'a-b' for 'gdsfile' is not a valid identifier."),
    ("rules.drc", {"variable_names": {"gdsfile": "$"}},
     "Runset variable name '$' for 'gdsfile' is not a valid identifier."),
    ("rules.drc", {"variable_names": {"gdsfile": "resultsfile"}},
     "Runset variable name 'resultsfile' is used for more than one file."),
    ("rules.drc", {"variable_names": {"gdsfile": "x", "resultsfile": "$x"}},
     "Runset variable name 'x' is used for more than one file."),
    ("rules.drc", {"args": {"gdsfile": 1}}, "Argument 'gdsfile' names a file variable of the runset."),
    ("rules.drc", {"args": {"a b": 1}}, "Argument name 'a b' is not a valid runset variable."),
    ("rules.drc", {"args": {"layout_in": 1}, "variable_names": {"gdsfile": "layout_in"}},
     "Argument 'layout_in' names a file variable of the runset."),
])
def test_drc_runset_argument_messages(tmp_path, tech, klayout, settings, rules_name, kwargs, message):
    rules = tmp_path / rules_name
    rules.write_text(DRC_RUNSET)
    with pytest.raises(RuntimeError, match=exact(message)):
        zx.drc_check(narrow_component(tech), rules, show_progress=False, **kwargs)
    assert_no_work_dirs(settings)


def test_drc_renamed_variable_passes_when_free(tmp_path, tech, klayout):
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET.replace("gdsfile", "layout_in") + "\nassert gdsfile == 'free'\n")
    results = zx.drc_check(narrow_component(tech), rules, variable_names={"gdsfile": "layout_in"},
                           args={"gdsfile": "free"}, show_progress=False)
    assert results.document["total"] > 0


def test_drc_run_failures(tmp_path, tech, klayout, settings):
    c = narrow_component(tech)
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET + "\nraise SystemExit(3)\n")
    with pytest.raises(RuntimeError, match="^KLayout DRC exited with code 3: the runset ended in an error before its "
                                           "end, so its results are incomplete.\nKLayout's output:"):
        zx.drc_check(c, rules, show_progress=False)
    rules.write_text(PY + "raise SystemExit(2)\n")
    with pytest.raises(RuntimeError, match=exact("KLayout DRC exited with code 2: the runset ended in an error and "
                                                 "wrote no results.\nKLayout's output: (none)")):
        zx.drc_check(c, rules, show_progress=False)
    rules.write_text(PY + "print('checked')\n")
    with pytest.raises(RuntimeError, match=exact(
            "KLayout DRC wrote no results file. KLayout writes it only when the runset calls report(...) with "
            "$resultsfile; if the runset uses another variable name, set it with 'variable_names'.\n"
            "KLayout's output:\nchecked")):
        zx.drc_check(c, rules, show_progress=False)
    rules.write_text(PY + "open(resultsfile, 'w').write('not a database')\n")
    with pytest.raises(RuntimeError, match=r"^Reading the KLayout DRC results failed \(exit code 1\).\n"):
        zx.drc_check(c, rules, show_progress=False)
    rules.write_text(PY + "import time\ntime.sleep(30)\n")
    with pytest.raises(TimeoutError):
        zx.drc_check(c, rules, timeout=1.5, show_progress=False)
    assert_no_work_dirs(settings)


def test_results_file_checks(tmp_path, tech, klayout, settings):
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET)
    layout = tmp_path / "chip.gds"
    narrow_component(tech).write_gds(layout)
    os.link(layout, tmp_path / "link.gds")
    for target in (layout, tmp_path / "link.gds", rules):
        with pytest.raises(RuntimeError, match=exact(f"Results file '{target}' is an input.")):
            zx.drc_check(layout, rules, results_file=target, show_progress=False)
    for target in (tmp_path / "missing" / "r.lyrdb", tmp_path):
        with pytest.raises(RuntimeError, match=exact(f"Results file '{target}' is a directory or its directory "
                                                     "does not exist.")):
            zx.drc_check(layout, rules, results_file=target, show_progress=False)
    with pytest.raises(RuntimeError, match=exact(f"Layout '{tmp_path / 'none.gds'}' not found.")):
        zx.drc_check(tmp_path / "none.gds", rules, show_progress=False)
    (tmp_path / "dir.drc").mkdir()
    with pytest.raises(RuntimeError, match=exact(f"Rules file '{tmp_path / 'dir.drc'}' not found.")):
        zx.drc_check(layout, tmp_path / "dir.drc", show_progress=False)
    assert layout.stat().st_size > 0
    assert_no_work_dirs(settings)


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user takes the superuser")
def test_results_file_through_links_in_shared_folders(tmp_path, tech, klayout, settings):
    # Another user's link to a folder of ours, in a folder anyone may add
    # to, steers no results file there; our own link there is followed.
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET)
    layout = tmp_path / "chip.gds"
    narrow_component(tech).write_gds(layout)
    private = tmp_path / "private"
    private.mkdir()
    (private / "kept.lyrdb").write_text("old")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    for link, owner in ((shared / "planted", 54321), (shared / "own", os.geteuid())):
        link.symlink_to(private)
        os.lchown(link, owner, owner)
    target = shared / "planted" / "kept.lyrdb"
    with pytest.raises(RuntimeError, match=exact(
            f"Unable to write results file '{target}': {os.strerror(errno.EACCES)} (symbolic link "
            f"'{os.path.realpath(shared)}/planted' in a sticky world-writable folder, owned by neither this user nor "
            "the folder's owner)")):
        zx.drc_check(layout, rules, results_file=target, show_progress=False)
    assert os.listdir(private) == ["kept.lyrdb"] and (private / "kept.lyrdb").read_text() == "old"
    zx.drc_check(layout, rules, results_file=shared / "own" / "kept.lyrdb", show_progress=False)
    assert os.listdir(private) == ["kept.lyrdb"] and (private / "kept.lyrdb").read_bytes().startswith(b"<?xml")
    assert_no_work_dirs(settings)


# A results file that is a FIFO gets the whole database once the run is
# done: a thread of this process can read it (the writer lets go of the
# interpreter while it waits for the reader), and Ctrl-C ends the wait for a
# reader that does not come. The run takes under a second; the signal comes
# after it.
@pytest.mark.parametrize("reader", ["thread", "none"])
def test_results_file_that_is_a_fifo(tmp_path, tech, settings, reader):
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET)
    layout = tmp_path / "chip.gds"
    narrow_component(tech).write_gds(layout)
    pipes = tmp_path / "pipes"
    pipes.mkdir()
    check = f"zx.drc_check({str(layout)!r}, {str(rules)!r}, results_file=pipe, show_progress=False)"
    setup = f"import zelphane._config as config\nconfig.set_setting('klayout_executable', {KLAYOUT!r})\n"
    if reader == "thread":
        out = run_in_child(thread_pipe_script(pipes, ".lyrdb", setup + textwrap.dedent(f"""
            received = []
            pipe, thread = read_in_thread(received)
            {check}
            thread.join()
            open(os.path.join(FOLDER, "received"), "wb").write(received[0])
            """)), timeout=120)
        assert out == ""
        config.set_setting("klayout_executable", KLAYOUT)
        zx.drc_check(layout, rules, results_file=tmp_path / "kept.lyrdb", show_progress=False)
        assert (pipes / "received").read_bytes() == (tmp_path / "kept.lyrdb").read_bytes()
    else:
        out, err, code = interrupt_child(thread_pipe_script(pipes, ".lyrdb", setup + textwrap.dedent(f"""
            pipe = silent_pipe()
            print("checking", flush=True)
            try:
                {check}
                print("checked")
            except KeyboardInterrupt:
                print("interrupted")
            """)), delay=3)
        assert (out, code) == ("interrupted\n", 0), err
    assert sorted(os.listdir(pipes)) == (["received"] if reader == "thread" else []) + ["thread0.lyrdb"]
    assert_no_work_dirs(settings)


@pytest.mark.parametrize("name", ["with space", "quote'\"", "semi;colon", "$(touch pwned)", "line\nbreak"])
def test_hostile_paths_pass_as_single_arguments(tmp_path, tech, klayout, settings, name):
    directory = tmp_path / name
    directory.mkdir()
    rules = directory / "rules.drc"
    rules.write_text(DRC_RUNSET)
    layout = directory / "chip.gds"
    narrow_component(tech).write_gds(layout)
    kept = directory / "kept.lyrdb"
    results = zx.drc_check(layout, rules, results_file=kept, show_progress=False)
    assert results.document["total"] > 0 and kept.exists()
    assert not (tmp_path / "pwned").exists() and not os.path.exists("pwned")
    assert_no_work_dirs(settings)


def test_work_directory_is_private_and_numbered(tmp_path, tech, klayout, settings):
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RUNSET + textwrap.dedent("""
        import os
        work = os.path.dirname(resultsfile)
        with open(report_to, "a") as out:
            out.write(f"{os.path.basename(work)} {os.stat(work).st_mode & 0o777:o}\\n")
    """))
    report = tmp_path / "report.txt"
    for _ in range(2):
        zx.drc_check(narrow_component(tech), rules, args={"report_to": report}, show_progress=False)
    (first, mode1), (second, mode2) = [line.split() for line in report.read_text().splitlines()]
    assert mode1 == mode2 == "700"
    c1, c2 = (int(re.fullmatch(r"zelphane_verify_(\d+)_\d+", n).group(1)) for n in (first, second))
    assert c2 > c1
    assert_no_work_dirs(settings)


def test_missing_temporary_directory(tmp_path, tech, klayout, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "nowhere"))
    with pytest.raises(RuntimeError, match="^Unable to find the temporary directory: "):
        zx.drc_check(narrow_component(tech), tmp_path / "rules.drc")
    assert not (tmp_path / "nowhere").exists()


def test_unwritable_temporary_directory(tmp_path, tech, klayout, monkeypatch):
    if os.geteuid() == 0:
        pytest.skip("root writes anywhere")
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    monkeypatch.setenv("TMPDIR", str(locked))
    with pytest.raises(RuntimeError, match=exact(f"Unable to create a working directory in '{locked}'.")):
        zx.drc_check(narrow_component(tech), tmp_path / "rules.drc")


def test_runner_replies_of_the_wrong_shape(tmp_path, tech, klayout, monkeypatch, settings):
    import zelphane.verification as verification
    monkeypatch.setattr(verification, "_run_process", lambda *a: [0, ""])
    with pytest.raises(TypeError):
        zx._klayout_version(KLAYOUT)
    monkeypatch.setattr(verification, "_run_process", lambda *a: (0, b"KLayout 0.30.0"))
    with pytest.raises(TypeError):
        zx._klayout_version(KLAYOUT)
    calls = []
    monkeypatch.setattr(verification, "_run_process", lambda *a: calls.append(a) or (0, "KLayout 0.30.0"))
    assert zx._klayout_version(KLAYOUT) == "0.30.0"
    assert calls == [([KLAYOUT, "-b", "-v"], "KLayout version", None, 10.0, False)]


def test_progress_line_ends_after_a_failure(tmp_path, tech, klayout, capsys):
    rules = tmp_path / "rules.drc"
    rules.write_text(PY + "import time\ntime.sleep(30)\n")
    with pytest.raises(TimeoutError):
        zx.drc_check(narrow_component(tech), rules, timeout=1)
    assert capsys.readouterr().out == "Starting\u2026\r\n"


# --- DRC dump macro against an independent dump -------------------------------


def independent_drc_dump(path, limit=None):
    """The DRC document written with KLayout's module, independently of the
    macro (recursive category walk, explicit per-kind conversion)."""
    db = klayout_rdb.ReportDatabase("")
    db.load(path)
    r = lambda v: round(v, 9)  # noqa: E731
    point = lambda p: [r(p.x), r(p.y)]  # noqa: E731
    categories, paths = [], {}

    def walk(category, prefix):
        name = f"{prefix}.{category.name()}" if prefix else category.name()
        categories.append({"name": name, "description": category.description})
        paths[category.rdb_id()] = name
        for sub in category.each_sub_category():
            walk(sub, name)

    for category in db.each_category():
        walk(category, "")
    names = {cell.rdb_id(): cell.qname() for cell in db.each_cell()}
    cells = [{"name": cell.name(), "variant": cell.variant(),
              "references": [{"parent": names[ref.parent_cell_id], "x": r(ref.trans.disp.x), "y": r(ref.trans.disp.y),
                              "rotation": r(ref.trans.angle), "mirror": ref.trans.is_mirror(),
                              "scale": r(ref.trans.mag)} for ref in cell.each_reference()]}
             for cell in db.each_cell()]

    def poly(p):
        return {"kind": "polygon", "hull": [point(q) for q in p.each_point_hull()],
                "holes": [[point(q) for q in p.each_point_hole(h)] for h in range(p.holes())]}

    markers = []
    for item in db.each_item():
        if limit is not None and len(markers) == limit:
            break
        values = list(item.each_value())
        if not values:
            marker = {"kind": "value", "value": ""}
        else:
            v = values[0]
            if v.is_edge_pair():
                e = v.edge_pair()
                marker = {"kind": "edge_pair", "edges": [[point(e.first.p1), point(e.first.p2)],
                                                         [point(e.second.p1), point(e.second.p2)]],
                          "symmetric": e.symmetric}
            elif v.is_edge():
                marker = {"kind": "edge", "edge": [point(v.edge().p1), point(v.edge().p2)]}
            elif v.is_polygon():
                marker = poly(v.polygon())
            elif v.is_box():
                marker = poly(klayout_db.DPolygon(v.box()))
            elif v.is_path():
                marker = poly(v.path().polygon())
            elif v.is_text():
                marker = {"kind": "text", "text": v.text().string, "position": [r(v.text().x), r(v.text().y)]}
            else:
                marker = {"kind": "value", "value": v.to_s()}
        marker.update(category=paths[item.category_id()], cell=names[item.cell_id()])
        markers.append(marker)
    return {"description": db.description, "generator": db.generator, "top_cell": db.top_cell_name,
            "categories": categories, "cells": cells, "total": db.num_items(), "markers": markers}


def build_report(path, extra_items=0):
    db = klayout_rdb.ReportDatabase("checks")
    db.description = "all value kinds"
    db.generator = "test"
    db.top_cell_name = "TOP"
    metal = db.create_category("metal1")
    width = db.create_category(metal, "width")
    width.description = "Width below 0.2"
    db.create_category(width, "deep")
    db.create_category("other")
    top = db.create_cell("TOP")
    sub = db.create_cell("SUB", "v1")
    sub.add_reference(klayout_rdb.RdbReference(klayout_db.DCplxTrans(2.5, 270, True, 1.25, -3.5), top.rdb_id()))
    D = klayout_db
    values = [D.DEdgePair(D.DEdge(0, 0, 1, 0), D.DEdge(0, 0.1, 1, 0.1)), D.DEdge(0, 0, 0.3, 0.4),
              D.DPolygon([D.DPoint(0, 0), D.DPoint(0, 2), D.DPoint(2, 2), D.DPoint(2, 0)]).insert_hole(
                  [D.DPoint(0.5, 0.5), D.DPoint(0.5, 1), D.DPoint(1, 1), D.DPoint(1, 0.5)]) or None,
              D.DBox(0, 0, 1, 0.5), D.DPath([D.DPoint(0, 0), D.DPoint(3, 0)], 0.2),
              D.DText("label", D.DTrans(D.DVector(1.5, 2.5))), "a string", 1.5]
    holed = D.DPolygon([D.DPoint(0, 0), D.DPoint(0, 2), D.DPoint(2, 2), D.DPoint(2, 0)])
    holed.insert_hole([D.DPoint(0.5, 0.5), D.DPoint(0.5, 1), D.DPoint(1, 1), D.DPoint(1, 0.5)])
    values[2] = holed
    categories = [metal, width, db.category_by_path("metal1.width.deep"), db.category_by_path("other")]
    for i, value in enumerate(values):
        item = db.create_item(top if i % 2 else sub, categories[i % 4])
        if isinstance(value, str):
            item.add_value(value)
        elif isinstance(value, float):
            item.add_value(value)
        else:
            item.add_value(value)
    db.create_item(top, metal)  # no values
    edge = D.DEdgePair(D.DEdge(0, 0, 1e-10, 0), D.DEdge(0.1234567891234, 1, 2, 3), True)
    for i in range(extra_items):
        db.create_item(top, width).add_value(edge.transformed(D.DTrans(D.DVector(i * 0.001, 0))))
    db.save(str(path))
    return path


def test_drc_dump_equals_an_independent_dump(tmp_path, klayout):
    path = build_report(tmp_path / "report.lyrdb", extra_items=100_000)
    document = zx.load_drc_results(path, show_progress=False).document
    expected = independent_drc_dump(str(path))
    assert document == expected
    assert [c["name"] for c in document["categories"]] == ["metal1", "metal1.width", "metal1.width.deep", "other"]
    kinds = [m["kind"] for m in document["markers"][:9]]
    assert kinds == ["edge_pair", "edge", "polygon", "polygon", "polygon", "text", "value", "value", "value"]
    assert document["markers"][3]["hull"] == [[0, 0], [0, 0.5], [1, 0.5], [1, 0]]
    assert document["markers"][8]["value"] == ""
    limited = zx.load_drc_results(path, max_results=10, show_progress=False).document
    assert limited["total"] == document["total"] == 100_009
    assert limited["markers"] == expected["markers"][:10]


def test_load_missing_database_fails_before_klayout_runs(tmp_path, klayout, monkeypatch, settings):
    import zelphane.verification as verification
    monkeypatch.setattr(verification, "_run_process", lambda *a: pytest.fail("ran a program"))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=exact(f"Results database '{tmp_path / 'none.lyrdb'}' not found.")):
        zx.load_drc_results("none.lyrdb", show_progress=False)
    assert_no_work_dirs(settings)


# --- LVS ------------------------------------------------------------------------


def lvs_design(tech):
    cell = Component("cell", tech)
    cell.add("WG", Rectangle((0, 0), (10, 0.5)))
    cell.add_port(Port((0, 0.25), 0, strip()), "a")
    cell.add_port(Port((10, 0.25), 180, strip()), "b")
    top = Component("top", tech)
    first = top.add_reference(Reference(cell, (0, 0)))
    top.add_reference(Reference(cell, (25, 0), rotation=-90, x_reflection=True))
    top.add_reference(Reference(cell, (10.0025, 0)))
    top.add_port(first["a"], "in")
    return top


def xref_document_view(lvs_path):
    """Statuses and net numbering straight from the module's cross reference."""
    lvs = klayout_db.LayoutVsSchematic()
    lvs.read(str(lvs_path))
    names = {"Match": "match", "NoMatch": "nomatch", "Mismatch": "mismatch", "MatchWithWarning": "warning",
             "Skipped": "skipped"}
    status = {getattr(klayout_db.NetlistCrossReference, k): v for k, v in names.items()}
    pairs = []
    for pair in lvs.xref().each_circuit_pair():
        a, b = pair.first(), pair.second()
        nets = [[n.first().cluster_id if n.first() else None, status.get(n.status())]
                for n in lvs.xref().each_net_pair(pair)]
        pairs.append({"layout": a.name if a else None, "schematic": b.name if b else None,
                      "status": status.get(pair.status()), "nets": nets})
    return pairs


def test_lvs_run_documents_and_placements(tmp_path, tech, klayout, settings):
    rules = tmp_path / "rules.lvs"
    rules.write_text(LVS_RUNSET)
    top = lvs_design(tech)
    schematic = tmp_path / "schematic.cir"
    kept = tmp_path / "kept.lvsdb"
    results = zx.lvs_check(top, rules, results_file=kept, args={"keep": schematic}, show_progress=False)
    document = results.document
    assert set(document) == {"unit", "layout", "schematic", "comparisons", "messages", "extraction_messages"}
    gds = tmp_path / "top.gds"
    top.write_gds(gds)
    layout = klayout_db.Layout()
    layout.read(str(gds))
    assert document["unit"] == pytest.approx(layout.dbu)
    # The schematic as written from the component hierarchy.
    text = schematic.read_text()
    assert text.startswith(".SUBCKT cell a b\n.ENDS\n.SUBCKT top in\n")
    assert re.search(r"^X0 in N\d+ cell$", text, re.M) and text.endswith(".ENDS\n")
    # Placements merged into the schematic's instances by index.
    circuits = {c["name"].upper(): c for c in document["schematic"]["circuits"]}
    placements = {s["name"]: s["placement"] for s in circuits["TOP"]["subcircuits"]}
    assert placements["0"] == {"x": 0.0, "y": 0.0, "rotation": 0.0, "mirror": False, "scale": 1.0}
    assert placements["1"] == {"x": 25.0, "y": 0.0, "rotation": 270.0, "mirror": True, "scale": 1.0}
    assert placements["2"]["x"] == 10.0025
    assert document["schematic"]["top_circuit"] is None and document["schematic"]["layers"] == []
    # Statuses and numbering match the module's cross reference.
    view = [{"layout": c["layout"], "schematic": c["schematic"], "status": c["status"],
             "nets": [[n[0], n[2]] for n in c["nets"]]} for c in document["comparisons"]]
    assert view == xref_document_view(kept)
    # Reloads of the long, short and compressed forms give one document
    # (without placements: a load has no schematic information).
    loaded = zx.load_lvs_results(kept, show_progress=False).document
    short = tmp_path / "short.lvsdb"
    zx.lvs_check(top, rules, results_file=short, args={"short": 1}, show_progress=False)
    packed = tmp_path / "packed.lvsdb"
    packed.write_bytes(gzip.compress(kept.read_bytes()))
    for other in (short, packed):
        assert zx.load_lvs_results(other, show_progress=False).document == loaded
    no_shapes = zx.load_lvs_results(kept, load_shapes=False, show_progress=False).document
    assert all(n["shapes"] == {} for c in no_shapes["layout"]["circuits"] for n in c["nets"])
    assert any(n["shapes"] for c in loaded["layout"]["circuits"] for n in c["nets"])
    assert_no_work_dirs(settings)


def test_schematic_is_read_by_the_module_spice_reader(tmp_path, tech, klayout):
    rules = tmp_path / "rules.lvs"
    rules.write_text(LVS_RUNSET)
    schematic = tmp_path / "schematic.cir"
    zx.lvs_check(lvs_design(tech), rules, args={"keep": schematic}, show_progress=False)
    netlist = klayout_db.Netlist()
    netlist.read(str(schematic), klayout_db.NetlistSpiceReader())
    circuits = {c.name: c for c in netlist.each_circuit()}
    assert set(circuits) == {"CELL", "TOP"}
    assert [p.name() for p in circuits["CELL"].each_pin()] == ["A", "B"]
    assert [p.name() for p in circuits["TOP"].each_pin()] == ["IN"]
    subcircuits = list(circuits["TOP"].each_subcircuit())
    assert [s.name for s in subcircuits] == ["0", "1", "2"]
    assert all(s.circuit_ref().name == "CELL" for s in subcircuits)
    assert circuits["TOP"].net_for_pin(0).name == "IN"


def test_lvs_exit_codes(tmp_path, tech, klayout, settings):
    rules = tmp_path / "rules.lvs"
    rules.write_text(LVS_RUNSET)
    top = lvs_design(tech)
    results = zx.lvs_check(top, rules, args={"strict": 1}, show_progress=False)
    assert results.exit_code == 1 and results.document["comparisons"]
    rules.write_text(PY + "raise SystemExit(1)\n")
    with pytest.raises(RuntimeError, match="^KLayout LVS exited with code 1: the runset ended in an error before "
                                           "compare, and wrote no results.\n"):
        zx.lvs_check(top, rules, show_progress=False)
    rules.write_text(PY + "pass\n")
    with pytest.raises(RuntimeError, match=r"calls report_lvs\(\.\.\.\) with \$resultsfile;"):
        zx.lvs_check(top, rules, show_progress=False)
    assert_no_work_dirs(settings)


def spice_of(tmp_path, component, schematic=None):
    rules = tmp_path / "keep.lvs"
    rules.write_text(PY + "import shutil\nshutil.copyfile(schematicfile, keep)\nraise SystemExit(1)\n")
    target = tmp_path / "written.cir"
    with pytest.raises(RuntimeError, match="before compare"):
        zx.lvs_check(component, rules, schematic=schematic, args={"keep": target}, show_progress=False)
    return target.read_text()


def test_spice_names_nets_and_quoting(tmp_path, tech, klayout):
    leaf = Component("mmi-1x2", tech)
    leaf.add_port(Port((0, 0), 0, strip()), "n1")
    leaf.add_port(Port((5, 0), 180, strip()), "o")
    leaf.add_terminal(Terminal((1, 0), Rectangle((0, 1), (1, 2))), "e")
    empty = Component("empty", tech)
    top = Component("top", tech)
    top.add_reference(Reference(empty))
    a = top.add_reference(Reference(leaf, (0, 0)))
    top.add_reference(Reference(leaf, (5, 0), rotation=180))
    top.add_port(a["n1"], "N1")
    text = spice_of(tmp_path, top)
    lines = text.splitlines()
    assert lines[0] == '.SUBCKT "mmi-1x2" n1 o e'
    assert lines[2] == ".SUBCKT top N1"
    # The empty cell has no block and no instance line; the X numbers keep
    # the netlist's indices; the pin N1 makes the first automatic name N2.
    instance_lines = [line for line in lines if line.startswith("X")]
    assert [line.split()[0] for line in instance_lines] == ["X1", "X2"]
    assert instance_lines[0].startswith("X1 N1 ") and instance_lines[0].endswith(" mmi-1x2")
    assert "N2" in text and "empty" not in text


@pytest.mark.parametrize("case, message", [
    ("pin case", "Component 'leaf' has ports or terminals named 'A' that differ only in case."),
    ("pin blank", "Port or terminal 'a b' of component 'leaf' cannot be written to a SPICE schematic: names must be "
                  "non-empty, without whitespace, '=', '\"' or \"'\", and must not start with '*' or ';'."),
    ("cell case", "Components 'leaf' and 'Leaf' differ only in case, which SPICE schematics do not distinguish."),
    ("cell star", "Component name '*top' cannot be written to a SPICE schematic: names must be non-empty, without "
                  "whitespace, '=', '\"' or \"'\", and must not start with '*' or ';'."),
])
def test_spice_name_refusals(tmp_path, tech, klayout, settings, case, message):
    leaf = Component("leaf", tech)
    leaf.add_port(Port((0, 0), 0, strip()), "a")
    if case == "pin case":
        leaf.add_terminal(Terminal((1, 0), Rectangle((0, 1), (1, 2))), "A")
    if case == "pin blank":
        leaf.add_port(Port((5, 0), 0, strip()), "a b")
    top = Component("*top" if case == "cell star" else "top", tech)
    top.add_reference(Reference(leaf))
    if case == "cell case":
        other = Component("Leaf", tech)
        other.add_port(Port((0, 0), 0, strip()), "x")
        top.add_reference(Reference(other, (20, 0)))
    rules = tmp_path / "rules.lvs"
    rules.write_text(LVS_RUNSET)
    with pytest.raises(RuntimeError, match=exact(message)):
        zx.lvs_check(top, rules, show_progress=False)
    assert_no_work_dirs(settings)


def test_lvs_schematic_from_another_component_or_file(tmp_path, tech, klayout):
    top = lvs_design(tech)
    calls = []
    rules = tmp_path / "rules.lvs"
    rules.write_text(LVS_RUNSET)
    zx.lvs_check(top, rules, pre_export_function=lambda c: calls.append(c.name), show_progress=False)
    assert sorted(calls) == ["cell", "top"]
    other = Component("other", tech)
    other.add_port(Port((0, 0), 0, strip()), "p")
    calls.clear()
    text = spice_of(tmp_path, top, schematic=other)
    assert text == ".SUBCKT other p\n.ENDS\n"
    layout = tmp_path / "top.gds"
    top.write_gds(layout)
    cir = tmp_path / "given.cir"
    cir.write_text(".SUBCKT top in\n.ENDS\n")
    results = zx.lvs_check(layout, rules, schematic=cir, show_progress=False)
    assert [c["name"] for c in results.document["schematic"]["circuits"]] == ["TOP"]


def test_pre_export_exception_reaches_the_caller(tmp_path, tech, klayout, settings):
    def fail(component):
        raise KeyError("from pre-export")
    with pytest.raises(KeyError, match="from pre-export"):
        zx.drc_check(narrow_component(tech), tmp_path / "rules.drc", pre_export_function=fail)
    assert_no_work_dirs(settings)


# --- Hostile LVS database text ------------------------------------------------


def test_deeply_nested_lvs_database_text_is_refused(tmp_path, klayout, settings):
    path = tmp_path / "deep.lvsdb"
    text = "#%lvsdb-klayout\nlayout(\n top(T)\n unit(0.001)\n)\nreference(\n)\nxref(\n" + "(" * 100000 + "\n"
    path.write_text(text)
    with pytest.raises(RuntimeError, match="^Reading the KLayout LVS results failed"):
        zx.load_lvs_results(path, show_progress=False, timeout=60)
    assert_no_work_dirs(settings)


# --- Calibre results databases ------------------------------------------------


def calibre_db(tmp_path, text, name="results.db"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text).lstrip("\n"))
    return str(path)


@pytest.mark.parametrize("text, line, detail", [
    ("", 0, "ended where '<primary cell> <precision>' was expected."),
    ("TOP\n", 1, "expected '<primary cell> <precision>'."),
    ("TOP 2.5\n", 1, "precision must be an integer."),
    ("TOP 0\n", 1, "precision must be positive."),
    ("TOP 1000\n.\n", 2, "expected a check name."),
    ("TOP 1000\nA B\n", 2, "expected a check name."),
    ("TOP 1000\nR1\n1 1\n", 3, "expected 3 integers ('<results> <original results> <comment lines> <date>')."),
    ("TOP 1000\nR1\n1 1 0 date\nq 1 1\n", 4, "expected a 'p' or 'e' record."),
    ("TOP 1000\nR1\n1 1 0 date\np x\n", 4, "expected '<index> <count>' after 'p'."),
    ("TOP 1000\nR1\n1 1 0 date\ne 1\n", 4, "expected '<index> <count>' after 'e'."),
    ("TOP 1000\nR1\n1 1 0 date\np 1 2\n0 0\n\n", 6, "expected 2 integers ('x y')."),
    ("TOP 1000\nR1\n1 1 0 date\np 1 2\n0 0\n", 5, "ended where 'x y' was expected."),
    ("TOP 1000\nR1\n1 1 0 date\ne 1 1\n0 0 1\n", 5, "expected 4 integers ('x1 y1 x2 y2')."),
    ("TOP 1000\nR1\n1 1 2 date\nonly one\n", 4, "ended where a comment line was expected."),
    ("TOP 1000\nR1\n5 5 0 date\np 1 1\n0 0\n", 5, "ended where a 'p' or 'e' record was expected."),
    ("TOP 1000\nR1\n1 1 0 date\np 1 99999999999999\n0 0\n", 5, "ended where 'x y' was expected."),
    # The document holds finite numbers only.
    ("TOP 1\nR1\n1 1 0 date\np 1 1\nCN sub nan 0 0 1 0 0\n5 5\n", 5, "cell transform numbers must be finite."),
    ("TOP 1\nR1\n1 1 0 date\np 1 1\nCN sub c 1 0 0 1 -inf 0\n5 5\n", 5, "cell transform numbers must be finite."),
    ("TOP 1\nR1\n1 1 0 date\np 1 1\nCN sub 1 0 0 1 0 1e400\n5 5\n", 5, "cell transform numbers must be finite."),
    ("TOP 1\nR1\n1 1 0 date\np 1 1\nCN sub 1 0 0 1 1e300 0\n5 5\n", 5, "cell placement out of range."),
    ("TOP 1\nR1\n1 1 0 date\np 1 1\nCN sub c 1e308 1e308 0 1 0 0\n5 5\n", 5, "cell placement out of range."),
    ("TOP 1\nR1\n1 1 0 date\ne 1 1\nCN sub 0.5 0 0 1 1e299 0\n5 5 0 0\n", 6, "coordinates out of range."),
])
def test_calibre_database_refusals(tmp_path, text, line, detail):
    path = calibre_db(tmp_path, text)
    with pytest.raises(RuntimeError, match=exact(f"Calibre results database '{path}', line {line}: {detail}")):
        zx.load_drc_results(path, engine="calibre", show_progress=False)


def test_calibre_database_refuses_coordinates_out_of_range_past_the_limit(tmp_path):
    path = calibre_db(tmp_path, "TOP 1\nR1\n2 2 0 date\np 1 1\n5 5\np 2 1\nCN sub 0.5 0 0 1 1e299 0\n7 7\n")
    with pytest.raises(RuntimeError, match=exact(f"Calibre results database '{path}', line 8: coordinates out of range.")):
        zx.load_drc_results(path, engine="calibre", max_results=1, show_progress=False)
    # The largest offsets that stay finite once rounded are read as written.
    path = calibre_db(tmp_path, "TOP 1\nR1\n1 1 0 date\np 1 1\nCN sub c 1 0 0 1 1e299 -1e299\n7 7\n", "edge.db")
    document = zx.load_drc_results(path, engine="calibre", show_progress=False).document
    assert document["cells"][1]["references"][0]["x"] == 1e299 and document["markers"][0]["hull"] == [[7.0, 7.0]]


def test_calibre_database_reads_every_row(tmp_path, capsys):
    path = calibre_db(tmp_path, """
        // a slash line before the header
        TOP 1000
        RULE_1.
        2 2 3 Jan 1 2026 at noon
          first
        Rule File Pathname: /decks/rules.svrf

        p 1 2
        // slash lines are invisible
        1500 -250
        0 0
        e 2 2
        0 0 1000 0
        // here too
        0 100 1000 100
        R2
        4 4 1
        second
        e 1 3
        CN sub c 0 1 -1 0 500 0
        0 0 1 0
        1 1 2 2
        3 3 4 4
        p 3 1
        CN sub2 0 1 -1 0 500 0
        500 1000
        p 4 1
        CN mirrored 1 0 0 -1 0 0
        10 10
        e 2 0
    """)
    results = zx.load_drc_results(path, engine="calibre")
    assert capsys.readouterr().out.endswith("\rCalibre DRC results finished in 0 s\n")
    document = results.document
    assert results.log == "" and results.exit_code == 0
    assert document["description"] == "" and document["generator"] == "Calibre" and document["top_cell"] == "TOP"
    assert document["categories"] == [{"name": "RULE_1", "description": "first\n"},
                                      {"name": "R2", "description": "second"}]
    markers = document["markers"]
    assert document["total"] == len(markers) == 7
    assert markers[0] == {"kind": "polygon", "hull": [[1.5, -0.25], [0.0, 0.0]], "holes": [], "category": "RULE_1",
                          "cell": "TOP"}
    assert markers[1] == {"kind": "edge_pair", "edges": [[[0, 0], [1, 0]], [[0, 0.1], [1, 0.1]]], "symmetric": None,
                          "category": "RULE_1", "cell": "TOP"}
    assert [m["kind"] for m in markers[2:5]] == ["edge"] * 3 and markers[2]["cell"] == "sub"
    assert markers[2]["edge"] == [[0, 0], [0.001, 0]]  # "c": coordinates not mapped
    assert markers[5]["hull"] == [[1.0, 0.0]]  # mapped back into the cell
    assert markers[6]["hull"] == [[0.01, -0.01]]
    cells = {c["name"]: c["references"] for c in document["cells"]}
    assert cells["TOP"] == []
    assert cells["sub"] == [{"parent": "TOP", "x": 0.5, "y": 0.0, "rotation": 90.0, "mirror": False, "scale": 1.0}]
    assert cells["mirrored"][0]["mirror"] is True and cells["mirrored"][0]["rotation"] == 0.0
    limited = zx.load_drc_results(path, engine="calibre", max_results=1, show_progress=False).document
    assert limited["total"] == 7 and len(limited["markers"]) == 1


def test_calibre_database_singular_and_bad_transforms(tmp_path):
    path = calibre_db(tmp_path, """
        TOP 1
        R
        3 3 0
        p 1 1
        CN flat 0 0 0 0 5 5
        7 8
        p 2 1
        CN bad 1 0 0 1 x 0
        3 4
        p 3 1
        CN only
        1 2
    """)
    document = zx.load_drc_results(path, engine="calibre", show_progress=False).document
    assert [m["hull"] for m in document["markers"]] == [[[7.0, 8.0]], [[3.0, 4.0]], [[1.0, 2.0]]]
    references = {c["name"]: c["references"] for c in document["cells"]}
    assert references["flat"][0]["scale"] == 0.0 and references["flat"][0]["x"] == 5.0
    identity = {"parent": "TOP", "x": 0.0, "y": 0.0, "rotation": 0.0, "mirror": False, "scale": 1.0}
    assert references["bad"] == [identity] and references["only"] == [identity]


def test_calibre_database_header_only_and_missing(tmp_path):
    document = zx.load_drc_results(calibre_db(tmp_path, "TOP 1000\n"), engine="calibre",
                                   show_progress=False).document
    assert document["cells"] == [{"name": "TOP", "variant": "", "references": []}]
    assert document["total"] == 0 and document["markers"] == [] and document["categories"] == []
    with pytest.raises(RuntimeError, match=exact(f"Calibre results database '{tmp_path / 'none.db'}' not found.")):
        zx.load_drc_results(tmp_path / "none.db", engine="calibre", show_progress=False)


def test_calibre_hostile_database_in_a_child(tmp_path):
    path = tmp_path / "hostile.db"
    with open(path, "w") as out:
        out.write("TOP 1\n")
        for i in range(2000):
            out.write(f"C{i}\n{10**12} 0 {10**15}\n")
    out = run_limited(f"""
        try:
            zx.load_drc_results({str(path)!r}, engine="calibre", show_progress=False)
        except RuntimeError as error:
            print(str(error).split(":")[-1].strip())
    """, memory=1 << 30, timeout=120)
    assert out.strip() == "ended where a comment line was expected."


# A results database is text: a NUL byte refuses it where it stands, before
# any of it is parsed.
@pytest.mark.parametrize("content, line, position", [
    (b"TOP 1000\nR1\n1 1 0 d\np 1 1\n0\x00 0\n", 5, 27),
    (b"\x00", 1, 0),
    ("TOP 1000\n".encode("utf-16-le"), 1, 1),
    # Past the first read block.
    (b"// padding\n" * 10000 + b"TOP 1000\n\x00", 10002, 110009),
])
def test_calibre_database_binary_data_is_refused(tmp_path, content, line, position):
    path = tmp_path / "binary.db"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match=exact(
            f"Calibre results database '{path}', line {line}: binary data, a NUL byte at position {position} bytes; "
            "a results database is text.")):
        zx.load_drc_results(path, engine="calibre", show_progress=False)


# Devices and pipes may never end: each load ends within seconds and a memory
# limit; a pipe of a small database still reads, one that goes on past the
# bound is refused, and so is a file that memory cannot hold. A writer
# process feeds each pipe.
ENDLESS_DATABASES = pipe_feeder(".db") + """
import time

def attempt(path):
    start = time.monotonic()
    try:
        print("read", zx.load_drc_results(path, engine="calibre", show_progress=False).document["top_cell"])
    except (RuntimeError, MemoryError) as error:
        print(type(error).__name__, error)
    assert time.monotonic() - start < 10

attempt("/dev/zero")
attempt("/dev/urandom")
pipe, writer = feed("TOP 1000\\n")
attempt(pipe)
writer.wait()
pipe, writer = feed("TOP 1000\\n", "// endless\\n")
attempt(pipe)
writer.wait()
huge = os.path.join(FOLDER, "huge.db")
with open(huge, "w") as out:
    out.truncate(1 << 34)
attempt(huge)
"""


def test_calibre_database_endless_and_huge_sources(tmp_path):
    lines = run_limited(f"FOLDER = {str(tmp_path)!r}\n" + ENDLESS_DATABASES, memory=512 << 20,
                        timeout=120).splitlines()
    assert lines[0] == ("RuntimeError Calibre results database '/dev/zero', line 1: binary data, a NUL byte at "
                        "position 0 bytes; a results database is text.")
    assert re.match(r"^RuntimeError Calibre results database '/dev/urandom', line \d+: binary data, a NUL byte at "
                    r"position \d+ bytes; a results database is text\.$", lines[1])
    assert lines[2] == "read TOP"
    # The header, then lines of 11 bytes: the bound of 64 MiB falls in line 6100807.
    assert lines[3] == (f"RuntimeError Calibre results database '{tmp_path / 'pipe1.db'}', line 6100807: more than "
                        "67108864 bytes from a pipe or device; save it to a file to read it.")
    assert lines[4] == f"MemoryError Calibre results database '{tmp_path / 'huge.db'}' is more than the memory can hold."
    assert len(lines) == 5


# The database is read without the interpreter lock: a thread of the same
# process can feed the pipe it waits on, and Ctrl-C ends a read that waits.
def test_calibre_database_from_a_pipe_fed_by_a_thread_of_this_process(tmp_path):
    out = run_in_child(thread_pipe_script(tmp_path, ".db", """
        pipe = feed_in_thread("TOP 1000\\n" + "// a comment line\\n" * 2000, chunks=20)
        print(zx.load_drc_results(pipe, engine="calibre", show_progress=False).document["top_cell"])
        """), timeout=60)
    assert out == "TOP\n"


@pytest.mark.parametrize("pipe", ['feed_in_thread("TOP 1000\\n", hold=True)', "silent_pipe()"],
                         ids=["silent writer", "no writer"])
def test_ctrl_c_ends_a_calibre_database_read_that_waits(tmp_path, pipe):
    out, err, code = interrupt_child(thread_pipe_script(tmp_path, ".db", f"""
        pipe = {pipe}
        print("reading", flush=True)
        try:
            zx.load_drc_results(pipe, engine="calibre", show_progress=False)
            print("read")
        except KeyboardInterrupt:
            print("interrupted")
        """), delay=0.5)
    assert (out, code) == ("interrupted\n", 0), err


# --- Calibre runs ---------------------------------------------------------------


@pytest.fixture
def chip(tmp_path, tech):
    path = tmp_path / "chip.gds"
    narrow_component(tech, "chip").write_gds(path)
    return path


def calibre_run(tmp_path, monkeypatch, deck_text, layout, **kwargs):
    deck = tmp_path / "rules.svrf"
    deck.write_bytes(deck_text.encode() if isinstance(deck_text, str) else deck_text)
    keep = tmp_path / "prepared.svrf"
    monkeypatch.setenv("CALIBRE_STANDIN_KEEP_DECK", str(keep))
    kwargs.setdefault("show_progress", False)
    kwargs.setdefault("timeout", 120)
    try:
        results = zx.drc_check(layout, deck, engine="calibre", **kwargs)
    finally:
        prepared = keep.read_bytes().decode() if keep.exists() else None
    return results, prepared


RULES = "LAYER M1 1\nW1 { INT M1 < 0.5 }\nS1 { EXT M1 < 0.5 }\n"


def test_calibre_run_matches_the_module_checks(tmp_path, calibre, monkeypatch, chip, settings):
    kept = tmp_path / "kept.db"
    results, prepared = calibre_run(tmp_path, monkeypatch, RULES, chip, results_file=kept, args=("-hier", 4))
    document = results.document
    counts = expected_drc_pairs(str(chip))
    assert [m["category"] for m in document["markers"]].count("W1") == counts["width"]
    assert [m["category"] for m in document["markers"]].count("S1") == counts["space"]
    assert document["top_cell"] == "chip" and kept.exists()
    lines = prepared.splitlines()
    work = re.search(r'DRC RESULTS DATABASE "(.*)/results\.db" ASCII', prepared).group(1)
    assert lines[:6] == [f"// Prepared by Zelphane from '{tmp_path / 'rules.svrf'}'.", f'LAYOUT PATH "{chip}"',
                         "LAYOUT SYSTEM GDSII", 'LAYOUT PRIMARY "*"',
                         f'DRC RESULTS DATABASE "{work}/results.db" ASCII', "DRC CELL NAME YES CELL SPACE XFORM"]
    assert lines[6:] == RULES.splitlines()
    arguments = (tmp_path / "prepared.svrf.args").read_text().split()
    assert arguments[:3] == ["-drc", "-hier", "4"]
    reloaded = zx.load_drc_results(kept, engine="calibre", show_progress=False)
    assert reloaded.document == document
    assert_no_work_dirs(settings)


def test_calibre_deck_rewrites(tmp_path, calibre, monkeypatch, chip, settings):
    (tmp_path / "inc").mkdir()
    (tmp_path / "inc" / "layers.svrf").write_text("LAYER M1 1\n")
    deck = (
        "  LAYOUT PATH \"old.gds\"  // the old layout\r\n"
        "VARIABLE db_name ENVIRONMENT\r\n"
        "DRC RESULTS DATABASE db_name ASCII\r\n"
        "DRC CELL NAME NO\r\n"
        "LAYOUT PRIMARY chip\r\n"
        "DRC SUMMARY REPORT \"sum.txt\" HIER\r\n"
        "INCLUDE inc/../inc/layers.svrf\r\n"
        "INCLUDE $DECKS/extra.svrf\r\n"
        "W1 { INT M1 < 0.5 }"
    )
    monkeypatch.setenv("DECKS", str(tmp_path))
    (tmp_path / "extra.svrf").write_text("// nothing\n")
    results, prepared = calibre_run(tmp_path, monkeypatch, deck, chip)
    lines = prepared.split("\n")
    assert lines[0] == f"// Prepared by Zelphane from '{tmp_path / 'rules.svrf'}'.\r" or \
        lines[0].startswith("// Prepared")
    assert lines[1] == "LAYOUT SYSTEM GDSII"
    assert lines[2] == f'  LAYOUT PATH "{chip}"  // the old layout\r'
    work = re.search(r'"(.*)/results\.db"', prepared).group(1)
    assert lines[3] == f'VARIABLE db_name "{work}/results.db"\r'
    assert lines[4] == f'DRC RESULTS DATABASE "{work}/results.db" ASCII\r'
    assert lines[5] == "DRC CELL NAME NO\r"
    assert lines[6] == "LAYOUT PRIMARY chip\r"
    assert lines[7] == f'DRC SUMMARY REPORT "{work}/summary.rep"\r'
    assert lines[8] == f'INCLUDE "{tmp_path / "inc" / "layers.svrf"}"\r'
    assert lines[9] == "INCLUDE $DECKS/extra.svrf\r" and lines[10] == "W1 { INT M1 < 0.5 }"
    assert results.document["categories"] == [{"name": "W1", "description": "W1 INT M1 < 0.5"}]
    # With a top cell, LAYOUT PRIMARY is rewritten.
    _, prepared = calibre_run(tmp_path, monkeypatch, deck.replace("LAYOUT PRIMARY chip", "LAYOUT PRIMARY other"),
                              chip, top_level="chip")
    assert 'LAYOUT PRIMARY "chip"\r' in prepared.split("\n")
    assert_no_work_dirs(settings)


def test_calibre_statement_in_an_included_file(tmp_path, calibre, monkeypatch, chip, settings):
    (tmp_path / "setup.svrf").write_text("LAYER M1 1\n\nLAYOUT PATH \"x.gds\"\n")
    with pytest.raises(RuntimeError, match=exact(
            f"The rule deck sets LAYOUT PATH in '{tmp_path / 'setup.svrf'}' (line 3), an included file Zelphane "
            "cannot change in its copy of 'rules.svrf'. Declare the statement in the deck itself.")):
        calibre_run(tmp_path, monkeypatch, "INCLUDE setup.svrf\n", chip)
    assert not (tmp_path / "prepared.svrf").exists()
    assert_no_work_dirs(settings)


def test_calibre_argument_refusals(tmp_path, calibre, monkeypatch, chip, settings):
    with pytest.raises(RuntimeError, match=exact("Calibre's 'args' must not contain '-drc': Zelphane passes it.")):
        calibre_run(tmp_path, monkeypatch, RULES, chip, args=["-hier", "-drc"])
    for args in ("-hier", {"a": 1}, 5):
        with pytest.raises(TypeError, match="^Calibre's 'args' must be a sequence of command-line arguments"):
            calibre_run(tmp_path, monkeypatch, RULES, chip, args=args)
    with pytest.raises(ValueError, match="^'variable_names' applies to KLayout runsets."):
        calibre_run(tmp_path, monkeypatch, RULES, chip, variable_names={"gdsfile": "x"})
    calibre_run(tmp_path, monkeypatch, RULES, chip, variable_names={})
    other = tmp_path / "chip.gds.gz"
    other.write_bytes(b"x")
    with pytest.raises(RuntimeError, match=exact("Calibre reads GDSII (.gds, .gdsii) or OASIS (.oas, .oasis) layouts, "
                                                 "not 'chip.gds.gz'.")):
        calibre_run(tmp_path, monkeypatch, RULES, other)
    upper = tmp_path / "chip.GdS"
    shutil.copy(chip, upper)
    calibre_run(tmp_path, monkeypatch, RULES, upper)
    assert_no_work_dirs(settings)


def prepared_statement(prepared, keyword):
    (line,) = [line for line in prepared.splitlines() if line.startswith(keyword)]
    return line


# Paths go into the prepared deck without repeated separators ("//" starts a
# comment there) and "." components; ".." goes only after a directory that is
# no symbolic link, as the parent of a link's target is elsewhere.
@pytest.mark.parametrize("given, written", [
    ("{}/sub/" + "/chip.gds", "{}/sub/chip.gds"),
    ("{}//sub/./chip.gds", "{}/sub/chip.gds"),
    ("sub//chip.gds", "{}/sub/chip.gds"),
    ("{}/sub/../sub/./chip.gds", "{}/sub/chip.gds"),
    ("{}/link/../chip.gds", "{}/link/../chip.gds"),
])
def test_calibre_layout_paths_are_written_tidy(tmp_path, calibre, monkeypatch, chip, settings, given, written):
    (tmp_path / "sub").mkdir()
    shutil.copy(chip, tmp_path / "sub" / "chip.gds")
    # link/.. is real/, whose chip.gds has the narrow shapes; the chip.gds
    # beside link/ gets one wide box.
    (tmp_path / "real" / "inner").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real" / "inner")
    shutil.copy(chip, tmp_path / "real" / "chip.gds")
    expected = sum(expected_drc_pairs(str(chip)).values())
    wide = klayout_db.Layout()
    wide.create_cell("chip").shapes(wide.layer(1, 0)).insert(klayout_db.Box(0, 0, 10000, 10000))
    wide.write(str(chip))
    monkeypatch.chdir(tmp_path)
    results, prepared = calibre_run(tmp_path, monkeypatch, RULES, given.format(tmp_path))
    assert prepared_statement(prepared, "LAYOUT PATH") == f'LAYOUT PATH "{written.format(tmp_path)}"'
    assert results.document["total"] == expected > 0
    assert_no_work_dirs(settings)


def test_calibre_work_paths_are_written_tidy(tmp_path, calibre, monkeypatch, chip, settings):
    monkeypatch.setenv("TMPDIR", f"{settings}//")
    results, prepared = calibre_run(tmp_path, monkeypatch, RULES + "DRC SUMMARY REPORT old.rep\n", chip)
    database = re.fullmatch(r'DRC RESULTS DATABASE "(.*)" ASCII', prepared_statement(prepared, "DRC RESULTS DATABASE"))
    assert re.fullmatch(re.escape(str(settings)) + r"/zelphane_verify_\d+_\d+/results\.db", database.group(1))
    summary = prepared_statement(prepared, "DRC SUMMARY REPORT")
    assert summary == f'DRC SUMMARY REPORT "{os.path.dirname(database.group(1))}/summary.rep"'
    assert results.document["total"] == sum(expected_drc_pairs(str(chip)).values())
    assert_no_work_dirs(settings)


# A relative INCLUDE is written as the file the system reaches: through a
# symbolic link, link/../layers.svrf is beside the link's target.
def test_calibre_include_through_a_link_keeps_its_file(tmp_path, calibre, monkeypatch, chip, settings):
    (tmp_path / "real" / "inner").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real" / "inner")
    (tmp_path / "real" / "layers.svrf").write_text("LAYER M1 1\n")
    (tmp_path / "layers.svrf").write_text("LAYER M1 7\n")
    deck = "INCLUDE link/../layers.svrf\nINCLUDE real/./inner/../layers.svrf\n" + RULES.split("\n", 1)[1]
    results, prepared = calibre_run(tmp_path, monkeypatch, deck, chip)
    assert prepared.splitlines()[6:8] == [f'INCLUDE "{tmp_path}/link/../layers.svrf"',
                                          f'INCLUDE "{tmp_path}/real/layers.svrf"']
    assert results.document["total"] == sum(expected_drc_pairs(str(chip)).values()) > 0
    assert_no_work_dirs(settings)


# "/*" in a path (a folder whose name starts with "*") would open a comment;
# as a cell name, "*star" is held.
@pytest.mark.parametrize("name, cell_refused", [('quo"te', True), ("line\nbreak", True), ("*star", False)])
def test_calibre_paths_that_cannot_be_written_into_a_deck(tmp_path, calibre, monkeypatch, chip, settings, name,
                                                          cell_refused):
    directory = tmp_path / name
    directory.mkdir()
    layout = directory / "chip.gds"
    shutil.copy(chip, layout)
    with pytest.raises(ValueError, match=exact(f"'source' cannot be written into a Calibre rule deck: '{layout}'.")):
        calibre_run(tmp_path, monkeypatch, RULES, layout)
    if not cell_refused:
        return
    with pytest.raises(ValueError, match=exact(f"'top_level' cannot be written into a Calibre rule deck: "
                                               f"'{name}'.")):
        calibre_run(tmp_path, monkeypatch, RULES, chip, top_level=name)
    assert not (tmp_path / "prepared.svrf").exists()
    assert_no_work_dirs(settings)


# The top cell goes into the deck in double quotes, which hold backslashes
# and single slashes. What no quoting holds is refused, naming the cell: a
# double quote, a line break or other control character, and "//" or "/*",
# which a deck reader may take for a comment inside quotes too. A space fits
# in the deck, but the results database states the top cell before its
# precision, separated by spaces: it is refused before the run.
DECK_REFUSAL = "'top_level' cannot be written into a Calibre rule deck: '{}'."
SPACE_REFUSAL = "'top_level' cannot be read back from a Calibre results database: '{}' holds a space."


@pytest.mark.parametrize("name, refusal", [
    ("back\\slash", None),
    ("a/b*/c/", None),
    ("chip x", SPACE_REFUSAL),
    (" lead", SPACE_REFUSAL),
    ("chip//x", DECK_REFUSAL),
    ("chip/*x", DECK_REFUSAL),
    ("//chip", DECK_REFUSAL),
    ('quo"te', DECK_REFUSAL),
    ("line\nbreak", DECK_REFUSAL),
    ("return\rx", DECK_REFUSAL),
    ("tab\tx", DECK_REFUSAL),
    ("nul\x00x", DECK_REFUSAL),
])
def test_calibre_top_cell_names(tmp_path, tech, calibre, monkeypatch, chip, settings, name, refusal):
    if refusal is None:
        layout = tmp_path / "named.gds"
        narrow_component(tech, name).write_gds(layout)
        results, prepared = calibre_run(tmp_path, monkeypatch, RULES, layout, top_level=name)
        assert results.document["total"] == sum(expected_drc_pairs(str(layout)).values()) > 0
        assert prepared_statement(prepared, "LAYOUT PRIMARY") == f'LAYOUT PRIMARY "{name}"'
    else:
        with pytest.raises(ValueError, match=exact(refusal.format(name))):
            calibre_run(tmp_path, monkeypatch, RULES, chip, top_level=name)
        assert not (tmp_path / "prepared.svrf").exists()
    assert_no_work_dirs(settings)


def test_calibre_exit_judgement(tmp_path, calibre, monkeypatch, chip, settings):
    with pytest.raises(RuntimeError, match=r"^Calibre refused the rule deck:\n  Superfluous LAYOUT PATH statement "
                                           r"\(SPC1\) in .*\nLine numbers count the 6 lines Zelphane added at the "
                                           r"top of its copy. A statement inside an encrypted block cannot be "
                                           r"inspected, so a deck that declares one there is reported as "
                                           r"superfluous \(SPC1\).\nCalibre's output:"):
        calibre_run(tmp_path, monkeypatch, RULES + "#DECRYPT\nLAYOUT PATH \"x.gds\"\n#ENDCRYPT\n", chip)
    monkeypatch.setenv("CALIBRE_STANDIN_PRINT", "//  LICENSE FEATURE calibredrc UNAVAILABLE  ")
    with pytest.raises(RuntimeError, match=r"^Calibre could not obtain a licence:\n  //  LICENSE FEATURE calibredrc "
                                           r"UNAVAILABLE\n.*two licence features"):
        calibre_run(tmp_path, monkeypatch, RULES, chip)
    monkeypatch.setenv("CALIBRE_STANDIN_PRINT", "error: lower case is no error line\n  ERROR:  indented one \t")
    with pytest.raises(RuntimeError, match=r"^Calibre refused the rule deck:\n  indented one\n"
                                           r"Line numbers count the 6 lines"):
        calibre_run(tmp_path, monkeypatch, RULES, chip)
    monkeypatch.delenv("CALIBRE_STANDIN_PRINT")
    monkeypatch.setenv("CALIBRE_STANDIN_EXIT", "3")
    with pytest.raises(RuntimeError, match=r"^Calibre DRC exited with code 3.\nCalibre's output:"):
        calibre_run(tmp_path, monkeypatch, RULES, chip)
    monkeypatch.setenv("CALIBRE_STANDIN_EXIT", "0")
    monkeypatch.setenv("CALIBRE_STANDIN_NO_DATABASE", "1")
    with pytest.raises(RuntimeError, match="^Calibre wrote no results database, so there is nothing to read back: "
                                           "this is not a clean layout.\n"):
        calibre_run(tmp_path, monkeypatch, RULES, chip)
    monkeypatch.delenv("CALIBRE_STANDIN_NO_DATABASE")
    monkeypatch.setenv("CALIBRE_STANDIN_SLEEP", "30")
    with pytest.raises(TimeoutError):
        calibre_run(tmp_path, monkeypatch, RULES, chip, timeout=1)
    assert_no_work_dirs(settings)


def test_calibre_include_cycles_and_deep_chains(tmp_path, calibre, monkeypatch, chip, settings):
    (tmp_path / "a.svrf").write_text("INCLUDE b.svrf\nINCLUDE rules.svrf\n")
    (tmp_path / "b.svrf").write_text("INCLUDE a.svrf\nLAYER M1 1\n")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        results, _ = calibre_run(tmp_path, monkeypatch, "INCLUDE a.svrf\nINCLUDE a.svrf\n" + RULES, chip)
    assert results.document["total"] > 0
    chain = tmp_path / "chain"
    chain.mkdir()
    for i in range(1100):
        (chain / f"{i}.svrf").write_text(f"INCLUDE {i + 1}.svrf\n")
    (chain / "1100.svrf").write_text("LAYER M1 1\n")
    with pytest.warns(RuntimeWarning, match=r"^Unable to read '.*/1000\.svrf' while inspecting the rule deck\.$"):
        results, _ = calibre_run(tmp_path, monkeypatch, "INCLUDE chain/0.svrf\n" + RULES, chip)
    assert results.document["total"] > 0
    with pytest.raises(RuntimeError, match="Cannot open INCLUDE file"):
        calibre_run(tmp_path, monkeypatch, "INCLUDE missing.svrf\n" + RULES, chip)
    assert_no_work_dirs(settings)


# --- Debian's KLayout program (0.28.5), where installed ----------------------

REAL_KLAYOUT = "/usr/bin/klayout"
needs_real_klayout = pytest.mark.skipif(not os.access(REAL_KLAYOUT, os.X_OK), reason="no KLayout program installed")

RUBY_DRC = """
source($gdsfile)
report("DRC", $resultsfile)
l1 = input(1, 0)
l1.width(0.5).output("width", "width below 0.5 um")
l1.space(0.5).output("space", "space below 0.5 um")
"""

RUBY_LVS = """
source($gdsfile)
report_lvs($resultsfile)
schematic($schematicfile)
metal = input(1, 0)
connect(metal, metal)
netlist
compare
"""


def edge_pair_set(pairs, dbu):
    def edge(e):
        return (round(e.p1.x * dbu, 6), round(e.p1.y * dbu, 6), round(e.p2.x * dbu, 6), round(e.p2.y * dbu, 6))
    return sorted(tuple(sorted((edge(p.first), edge(p.second)))) for p in pairs.each())


@needs_real_klayout
def test_real_klayout_version_is_refused():
    version = os.popen(f"{REAL_KLAYOUT} -b -v").read().split()[1]
    if tuple(int(v) for v in version.split(".")) >= (0, 29, 12):
        pytest.skip("the installed KLayout is new enough")
    with pytest.raises(RuntimeError, match=exact(
            f"KLayout {version} at '{REAL_KLAYOUT}' is older than 0.29.12, the oldest version Zelphane supports. "
            "Install a newer KLayout or point 'klayout_executable' at one.")):
        zx._klayout_version(REAL_KLAYOUT)


@needs_real_klayout
def test_real_ruby_drc_runset_matches_the_module_checks(tmp_path, tech, klayout, settings, monkeypatch):
    monkeypatch.setenv("KLAYOUT_PROGRAM", REAL_KLAYOUT)
    rules = tmp_path / "rules.drc"
    rules.write_text(RUBY_DRC)
    c = narrow_component(tech)
    results = zx.drc_check(c, rules, timeout=120, show_progress=False)
    gds = tmp_path / "copy.gds"
    c.write_gds(gds)
    layout = klayout_db.Layout()
    layout.read(str(gds))
    region = klayout_db.Region(layout.top_cell().begin_shapes_rec(layout.layer(1, 0)))
    d = round(0.5 / layout.dbu)
    for name, pairs in (("width", region.width_check(d)), ("space", region.space_check(d))):
        ours = sorted(tuple(sorted(tuple(v for point in e for v in point) for e in m["edges"]))
                      for m in results.document["markers"] if m["category"] == name)
        expected = edge_pair_set(pairs, layout.dbu)
        assert len(ours) == len(expected) > 0
        assert [[pytest.approx(v) for e in pair for v in e] for pair in ours] == \
            [[v for e in pair for v in e] for pair in expected]
    assert results.document["generator"].startswith("drc: script=")
    assert_no_work_dirs(settings)


@needs_real_klayout
def test_real_lvs_short_database_reads(tmp_path, tech, klayout, settings, monkeypatch):
    monkeypatch.setenv("KLAYOUT_PROGRAM", REAL_KLAYOUT)
    rules = tmp_path / "rules.lvs"
    rules.write_text(RUBY_LVS)
    kept = tmp_path / "real.lvsdb"
    results = zx.lvs_check(lvs_design(tech), rules, results_file=kept, timeout=120, show_progress=False)
    assert kept.read_text().startswith("#%lvsdb-klayout\nJ(")
    document = results.document
    assert [c["status"] for c in document["comparisons"]] == [c["status"] for c in xref_document_view(kept)]
    circuits = {c["name"].upper(): c for c in document["schematic"]["circuits"]}
    assert {s["name"]: s["placement"]["rotation"] for s in circuits["TOP"]["subcircuits"]} == \
        {"0": 0.0, "1": 270.0, "2": 0.0}
    assert [layer["name"] for layer in document["layout"]["layers"]]
    assert_no_work_dirs(settings)


def test_calibre_deck_refusal_with_bytes_that_are_not_utf8(tmp_path, calibre, monkeypatch, chip, settings):
    directory = tmp_path / os.fsdecode(b'q\xff"')
    directory.mkdir()
    layout = directory / "chip.gds"
    shutil.copy(chip, layout)
    with pytest.raises(ValueError, match="^'source' cannot be written into a Calibre rule deck: '.*q\ufffd\""):
        calibre_run(tmp_path, monkeypatch, RULES, os.fsencode(layout))
    assert_no_work_dirs(settings)


def test_spice_routes_are_wires(tmp_path, tech, klayout):
    def two_port(name, length):
        c = Component(name, tech)
        c.add("WG", Rectangle((0, -0.25), (length, 0.25)))
        c.add_port(Port((0, 0), 0, strip()), "P0")
        c.add_port(Port((length, 0), 180, strip()), "P1")
        return c

    leaf = two_port("leaf", 10)
    route = two_port("route", 5)
    route.parametric_function = "zelphane.parametric.route"
    top = Component("top", tech)
    top.add_reference(Reference(leaf, (0, 0)))
    top.add_reference(Reference(route, (10, 0)))
    top.add_reference(Reference(leaf, (15, 0)))
    lines = spice_of(tmp_path, top).splitlines()
    assert lines[:2] == [".SUBCKT leaf P0 P1", ".ENDS"]
    assert "route" not in "\n".join(lines)
    x0, x2 = [line.split() for line in lines if line.startswith("X")]
    assert x0[0] == "X0" and x2[0] == "X2"
    assert x0[2] == x2[1]  # the route joins P1 of the first leaf and P0 of the second
    assert len({x0[1], x0[2], x2[2]}) == 3


@pytest.mark.parametrize("written, message", [
    ("{", exact("The KLayout DRC results could not be decoded.")),
    (None, "^Reading the KLayout DRC results failed \\(exit code 0\\).\nKLayout's output:\nno json$"),
])
def test_broken_dump_output(tmp_path, settings, written, message):
    # A KLayout whose macro run writes broken JSON, or none.
    tool = script(tmp_path / "fake_klayout", f"""\
        #!{sys.executable}
        import sys
        args = sys.argv[1:]
        if "-v" in args:
            print("KLayout 0.30.0")
            raise SystemExit(0)
        output = next(a.split("=", 1)[1] for a in args if a.startswith("output="))
        written = {written!r}
        if written is None:
            print("no json")
        else:
            open(output, "w").write(written)
    """)
    config.set_setting("klayout_executable", tool)
    database = tmp_path / "r.lyrdb"
    database.write_text("x")
    with pytest.raises(RuntimeError, match=message):
        zx.load_drc_results(database, show_progress=False)
    assert_no_work_dirs(settings)


@needs_real_klayout
def test_fallback_location_found_without_path(tmp_path, tech, monkeypatch):
    monkeypatch.setenv("PATH", "")
    assert zx._find_klayout() == REAL_KLAYOUT
    # With no engine asked for, a DRC chooses the KLayout found there (and
    # fails on the missing runset, after the choice).
    with pytest.raises(RuntimeError, match=exact(f"Rules file '{tmp_path / 'r.drc'}' not found.")):
        zx.drc_check(narrow_component(tech), tmp_path / "r.drc", show_progress=False)
