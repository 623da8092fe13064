"""orthovex_structures_from_layout on small GDSII files written by gdstk: the
choice of the top-level cell and its warning, agreement with loading,
extruding and converting by hand, media by classification, warnings of the
load and the argument rules."""
import re
import warnings

import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import ExtrusionSpec, LayerSpec, MaskSpec, Technology

gdstk = pytest.importorskip("gdstk")

CORE = (1, 0)
SLAB = (2, 0)
SILICON = orthovex.Medium(permittivity=12.25)
OXIDE = orthovex.Medium(permittivity=2.1)
GOLD = orthovex.LossyMetalMedium(conductivity=4e7)
GRID_NOTE = ("current config.grid does not exactly support the GDSII database unit; "
             "polygon vertices are snapped to config.grid")


def multiple_top_level(name):
    return (f"Multiple top-level cells found. Loading '{name}'. "
            "Specify 'cell_name' to select a specific cell.")


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def tech():
    layers = {"CORE": LayerSpec(CORE, "Core"), "SLAB": LayerSpec(SLAB, "Slab")}
    extrusions = [
        ExtrusionSpec(MaskSpec(CORE), {"optical": SILICON, "electrical": GOLD}, (0, 0.22)),
        ExtrusionSpec(MaskSpec(SLAB), OXIDE, (0, 0.1)),
    ]
    return Technology("T", "1.0", layers, extrusions, {}, orthovex.Medium(permittivity=1.0))


@pytest.fixture
def write(tmp_path):
    def write(*cells, precision=1e-9):
        library = gdstk.Library(unit=1e-6, precision=precision)
        for c in cells:
            library.add(c)
        path = tmp_path / f"layout{len(list(tmp_path.iterdir()))}.gds"
        library.write_gds(path)
        return path
    return write


def cell(name, *shapes):
    c = gdstk.Cell(name)
    for layer, origin, size in shapes:
        c.add(gdstk.rectangle(origin, (origin[0] + size[0], origin[1] + size[1]), *layer))
    return c


def structures(path, tech, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = zx.orthovex_structures_from_layout(path, tech, **kwargs)
    return result, [str(w.message) for w in caught]


def by_hand(path, tech, name, classification="optical"):
    (component,) = [c for n, c in zx.load_layout(path, tech, compact=True).items() if n == name]
    return [s.to_orthovex() for s in component.extrude(classification=classification)]


def test_result_is_the_cell_extruded_and_converted(tech, write):
    leaf = cell("LEAF", (CORE, (0, 0), (2, 0.5)), (SLAB, (-1, -1), (4, 2.5)))
    top = cell("TOP", (CORE, (10, 0), (1, 1)))
    top.add(gdstk.Reference(leaf, (0, 5)))
    # A regular array of one shape: compaction gathers it into a composite
    # cell, which must not count as a top-level cell.
    for i in range(4):
        for j in range(3):
            top.add(gdstk.rectangle((20 + 3 * i, 3 * j), (21 + 3 * i, 1 + 3 * j), *CORE))
    path = write(leaf, top)
    result, caught = structures(path, tech)
    assert caught == []
    assert all(isinstance(s, orthovex.Structure) and list(s.kwargs) == ["geometry", "medium"] for s in result)
    assert [repr(s) for s in result] == [repr(s) for s in by_hand(path, tech, "TOP")]
    assert sum(s.medium is SILICON for s in result) == 2 + 12
    assert sum(s.medium is OXIDE for s in result) == 1


def test_electrical_classification_uses_the_electrical_media(tech, write):
    path = write(cell("TOP", (CORE, (0, 0), (1, 1)), (SLAB, (0, 0), (2, 2))))
    result = zx.orthovex_structures_from_layout(path, tech, classification="electrical")
    assert [s.medium for s in result] == [GOLD, OXIDE]
    assert [repr(s) for s in result] == [repr(s) for s in by_hand(path, tech, "TOP", "electrical")]


@pytest.mark.parametrize(
    "names, chosen, warned",
    [
        (["_HELPER", "TOP"], "TOP", True),
        ([".A", "$B", "MAIN"], "MAIN", True),
        (["$TOP"], "$TOP", False),
        (["TOP"], "TOP", False),
    ],
)
def test_top_level_guess(tech, write, names, chosen, warned):
    cells = [cell(name, (CORE, (i, 0), (0.5, 0.5 + i))) for i, name in enumerate(names)]
    path = write(*cells)
    result, caught = structures(path, tech)
    assert caught == ([multiple_top_level(chosen)] if warned else [])
    assert [repr(s) for s in result] == [repr(s) for s in by_hand(path, tech, chosen)]


def test_single_top_level_cell_over_many_referenced_ones(tech, write):
    leaves = [cell(f"L{i}", (CORE, (0, 0), (1, 1 + i))) for i in range(5)]
    top = cell("_TOP")
    for i, leaf in enumerate(leaves):
        top.add(gdstk.Reference(leaf, (5 * i, 0)))
    result, caught = structures(write(*leaves, top), tech)
    assert caught == [] and len(result) == 5


def test_named_cell_needs_no_guess(tech, write):
    a = cell("A", (CORE, (0, 0), (1, 1)))
    b = cell("B", (CORE, (0, 0), (2, 2)), (SLAB, (0, 0), (3, 3)))
    path = write(a, b)
    result, caught = structures(path, tech, cell_name="B")
    assert caught == [] and len(result) == 2
    result, caught = structures(path, tech, cell_name="MISSING")
    assert result == [] and caught == []


def test_empty_file_gives_an_empty_list(tech, write):
    assert structures(write(), tech) == ([], [])


def test_load_warnings_come_after_the_load_and_again_after_the_extrusion(tech, write):
    path = write(cell("TOP", (CORE, (0, 0), (1, 1))), precision=5e-10)
    result, caught = structures(path, tech)
    assert len(result) == 1
    assert caught == [GRID_NOTE, GRID_NOTE]


def test_warning_turned_into_an_error_ends_the_call(tech, write):
    path = write(cell("_A", (CORE, (0, 0), (1, 1))), cell("B", (CORE, (0, 0), (1, 1))))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=exact(multiple_top_level("B"))):
            zx.orthovex_structures_from_layout(path, tech)


def test_default_technology_is_used(tech, write):
    zx.config.default_technology = tech
    path = write(cell("TOP", (CORE, (0, 0), (1, 1))))
    assert [s.medium for s in zx.orthovex_structures_from_layout(path)] == [SILICON]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"classification": "Optical"}, ValueError,
         "Argument 'classification' must be one of 'electrical' or 'optical'."),
        ({"classification": ""}, ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."),
        ({"technology": "T"}, TypeError, "Argument 'technology' must be a Technology instance or None."),
        ({"cell_name": 3}, TypeError, None),
    ],
)
def test_argument_errors_come_before_the_file_is_read(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        zx.orthovex_structures_from_layout(tmp_path / "missing.gds", **kwargs)


def test_unreadable_files_raise(tech, tmp_path):
    with pytest.raises(RuntimeError):
        zx.orthovex_structures_from_layout(tmp_path / "missing.gds", tech)
    bad = tmp_path / "bad.gds"
    bad.write_bytes(b"not a layout")
    with pytest.raises(RuntimeError):
        zx.orthovex_structures_from_layout(bad, tech)
    with pytest.raises(TypeError):
        zx.orthovex_structures_from_layout(None, tech)
