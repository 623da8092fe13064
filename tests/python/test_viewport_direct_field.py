import math

import gdstk
import pytest

import zelphane.extension as zx


@pytest.fixture(scope="module")
def technology():
    return zx.basic_technology()


def grid_component(technology, columns, rows, layers=("WG_CORE",)):
    component = zx.Component("flat", technology=technology)
    for i in range(columns):
        for j in range(rows):
            component.add(layers[(i + j) % len(layers)], zx.Rectangle((i * 10, j * 10), (i * 10 + 5, j * 10 + 3)))
    return component


def grid_file(path, columns, rows, placed=False):
    library = gdstk.Library()
    cell = library.new_cell("GRID")
    for i in range(columns):
        for j in range(rows):
            cell.add(gdstk.rectangle((i * 10, j * 10), (i * 10 + 5, j * 10 + 3), layer=1 + (i + j) % 2))
    if placed:
        top = library.new_cell("TOP")
        top.add(gdstk.Reference(cell))
    library.write_gds(str(path))
    return str(path)


def expected_size(geometry_count, width, height):
    """Grid of a rectangle-only top cell: 14 drawn vertices a rectangle, the
    long side ceil(sqrt(vertices)) within [1024, 2560]."""
    side = min(max(math.ceil(math.sqrt(14 * geometry_count)), 1024), 2560)
    short = max(1, math.floor(side * min(width, height) / max(width, height) + 0.5))
    return (side, short) if width >= height else (short, side)


def field_of(scene):
    metadata = scene.metadata()
    return {key: value for key, value in metadata.items() if "direct_field" in key}


def test_heavy_flat_component_gets_a_field_in_memory(technology):
    scene = zx._ViewportScene.from_component(grid_component(technology, 400, 200), technology)
    field = field_of(scene)
    width, height = expected_size(80000, 3995, 1993)
    assert (field["direct_field_width"], field["direct_field_height"]) == (width, height) == (1059, 528)
    assert field["direct_field_plane_count"] == 1
    assert field["direct_field_path"] == "" and field["direct_field_cache_hit"] is False
    assert field["mapped_direct_field_bytes"] == 0
    assert field["retained_direct_field_bytes"] >= 4 * width * height


@pytest.mark.parametrize(
    "columns, rows, placed, planes",
    [(400, 200, False, 2), (400, 200, True, 0), (300, 100, False, 0)],
    ids=["heavy flat", "placed", "light"],
)
def test_layout_files_without_cache(tmp_path, technology, columns, rows, placed, planes):
    path = grid_file(tmp_path / "grid.gds", columns, rows, placed)
    scene = zx._ViewportScene.open(path, technology, cache_dir="")
    field = field_of(scene)
    assert field["direct_field_plane_count"] == planes
    assert field["direct_field_path"] == ""
    assert list(tmp_path.iterdir()) == [tmp_path / "grid.gds"]
    if planes:
        width, height = expected_size(columns * rows, 10 * columns - 5, 10 * rows - 7)
        assert (field["direct_field_width"], field["direct_field_height"]) == (width, height)
        assert field["retained_direct_field_bytes"] >= 4 * width * height * planes
    else:
        assert field["direct_field_width"] == field["direct_field_height"] == 0
        assert field["retained_direct_field_bytes"] == 0


def test_field_bytes_count_the_samples(tmp_path, technology):
    """Mapped from the cache file, the samples are counted as mapped and none
    as held; built in memory, the other way round."""
    path = grid_file(tmp_path / "grid.gds", 400, 200)
    cache = tmp_path / "cache"
    built = field_of(zx._ViewportScene.open(path, cache_dir=""))
    zx._ViewportScene.open(path, cache_dir=cache)
    mapped = field_of(zx._ViewportScene.open(path, cache_dir=cache))
    assert mapped["direct_field_path"] and mapped["direct_field_cache_hit"]
    for field in (built, mapped):
        assert field["direct_field_plane_count"] == 2
    samples = 4 * built["direct_field_width"] * built["direct_field_height"] * built["direct_field_plane_count"]
    assert (mapped["mapped_direct_field_bytes"], mapped["retained_direct_field_bytes"]) == (samples, 0)
    assert (built["mapped_direct_field_bytes"], built["retained_direct_field_bytes"]) == (0, samples)
