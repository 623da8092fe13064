"""A flat top cell too heavy to send inline: the query sends it whole when the
window holds little of it, else the composite image of the scene's direct
field (section 9), checked pixel by pixel against NumPy."""
import math

import gdstk
import numpy as np
import pytest

import zelphane.extension as zx
from viewport_packets import composite_image, inline_geometry, overlay_result, query_result, query_sections

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

COLUMNS, ROWS = 600, 250
UNIT = 100000  # database units per user unit


def grid_rectangles():
    """(layer, x0, y0, x1, y1) in database units: 5 × 3 rectangles on a
    10-unit pitch, layers 1 and 2 alternating, every seventh one doubled on
    layer 2 with an offset so that samples above 1 occur."""
    i, j = np.meshgrid(np.arange(COLUMNS), np.arange(ROWS), indexing="ij")
    i, j = i.ravel(), j.ravel()
    x0, y0 = i * 10 * UNIT, j * 10 * UNIT
    base = np.stack([1 + (i + j) % 2, x0, y0, x0 + 5 * UNIT, y0 + 3 * UNIT], axis=1)
    extra = base[::7].copy()
    extra[:, 0] = 2
    extra[:, 1:] += [2 * UNIT, 1 * UNIT, 2 * UNIT, 1 * UNIT]
    return np.concatenate([base, extra]).astype(np.int64)


@pytest.fixture(scope="module")
def flat(tmp_path_factory):
    rectangles = grid_rectangles()
    library = gdstk.Library()
    cell = library.new_cell("FLAT")
    cell.add(*[gdstk.rectangle((x0 / UNIT, y0 / UNIT), (x1 / UNIT, y1 / UNIT), layer=int(layer))
               for layer, x0, y0, x1, y1 in rectangles.tolist()])
    cell.add(gdstk.Label("here", (100, 100), layer=1))
    path = tmp_path_factory.mktemp("flat") / "flat.gds"
    library.write_gds(str(path))
    scene = zx._ViewportScene.open(str(path), cache_dir="")
    return scene, rectangles


def cell_range(lo, hi, low, high, n):
    """Grid cells [first, end) that [lo, hi] covers when [low, high] is cut
    into n cells, in exact integers."""
    d = high - low
    first = np.minimum((lo - low) * n // d, n - 1)
    end = np.minimum(-(-(hi - low) * n // d), n)
    end = np.where((lo < hi) & (first >= end), first + 1, end)
    return first, end


def field_samples(scene, rectangles):
    """Samples of the direct field: per plane, the number of rectangles whose
    cell range covers each grid cell, built as a difference array."""
    meta = scene.metadata()
    fw, fh = meta["direct_field_width"], meta["direct_field_height"]
    bounds = (rectangles[:, 1].min(), rectangles[:, 2].min(), rectangles[:, 3].max(), rectangles[:, 4].max())
    layer_index = {layer["layer"]: layer["id"] for layer in scene.layers()}
    planes = sorted(layer_index[(int(l), 0)] for l in np.unique(rectangles[:, 0]))
    assert meta["direct_field_plane_count"] == len(planes)
    samples = np.zeros((len(planes), fh + 1, fw + 1), np.int64)
    for p, plane in enumerate(planes):
        rows = rectangles[[layer_index[(int(l), 0)] == plane for l in rectangles[:, 0]]]
        c0, c1 = cell_range(rows[:, 1], rows[:, 3], bounds[0], bounds[2], fw)
        r0, r1 = cell_range(rows[:, 2], rows[:, 4], bounds[1], bounds[3], fh)
        for r, c, v in ((r0, c0, 1), (r0, c1, -1), (r1, c0, -1), (r1, c1, 1)):
            np.add.at(samples[p], (r, c), v)
    samples = samples.cumsum(axis=1).cumsum(axis=2)[:, :fh, :fw]
    return samples.astype(np.float32), np.array(bounds), planes


def round_half_away(x):
    return np.floor(np.abs(x) + 0.5) * np.sign(x)


def expected_composite(scene, rectangles, window, width, height, hidden=()):
    """Covered box and RGBA bytes of the composite image, from the samples."""
    samples, f, planes = field_samples(scene, rectangles)
    _, fh, fw = samples.shape
    fb = f * 1e-5
    qx0, qy0, qx1, qy1 = window
    c = (max(fb[0], qx0), max(fb[1], qy0), min(fb[2], qx1), min(fb[3], qy1))
    qw, qh, cw, ch = qx1 - qx0, qy1 - qy0, c[2] - c[0], c[3] - c[1]

    def source(qlo, qhi, flo_user, fhi_user, flo, fhi, clo, chi, n):
        def at(v):
            t = (np.longdouble(v) * 100000 - np.longdouble(flo)) * n / np.longdouble(fhi - flo)
            return float(min(max(t, 0), n))

        return (0.0 if flo_user >= qlo else at(clo)), (float(n) if qhi >= fhi_user else at(chi))

    px0, px1 = source(qx0, qx1, fb[0], fb[2], f[0], f[2], c[0], c[2], fw)
    py0, py1 = source(qy0, qy1, fb[1], fb[3], f[1], f[3], c[1], c[3], fh)
    s = min(1, 1024 / width, 768 / height)
    ow, oh = int(round_half_away(width * s)) or 1, int(round_half_away(height * s)) or 1
    w = min(int(round_half_away(ow * cw / qw)) or 1, int(max(math.ceil(px1) - math.floor(px0), 1)))
    h = min(int(round_half_away(oh * ch / qh)) or 1, int(max(math.ceil(py1) - math.floor(py0), 1)))

    colors = {layer["id"]: layer["color"] for layer in scene.layers()}
    rgba = np.zeros((fh, fw, 4))
    for p, plane in enumerate(planes):
        if plane in hidden:
            continue
        red, green, blue, alpha = colors[plane]
        a = alpha / 255
        sample = samples[p].astype(np.float64)
        o = np.where(sample > 0, -np.expm1(sample * np.log1p(-a)), 0.0) if a < 1 else (sample > 0) * 1.0
        for k, channel in enumerate((red, green, blue)):
            rgba[..., k] = channel / 255 * o + rgba[..., k] * (1 - o)
        rgba[..., 3] = o + (1 - o) * rgba[..., 3]

    def weights(first, last, n, count):
        """Overlap of source pixel m with image pixel i along one axis."""
        step = (last - first) / count
        m = np.arange(n)
        i = np.arange(count)[:, None]
        lo = np.maximum(np.maximum(m, first), first + i * step)
        hi = np.minimum(np.minimum(m + 1, last), first + (i + 1) * step)
        return np.maximum(hi - lo, 0), step

    ax, dx = weights(px0, px1, fw, w)
    ay, dy = weights(py0, py1, fh, h)
    sums = np.stack([ay @ rgba[..., k] @ ax.T for k in range(4)], axis=-1)
    pixels = np.clip(round_half_away(sums / (dx * dy) * 255), 0, 255).astype(np.uint8)
    return c, pixels


def assert_image(actual, expected):
    (box, pixels), (expected_box, expected_pixels) = actual, expected
    assert box == pytest.approx(expected_box, abs=0, rel=0)
    assert pixels.shape == expected_pixels.shape
    assert np.array_equal(pixels, expected_pixels)
    assert pixels[..., 3].max() > 0


def test_scene_has_a_field(flat):
    scene, rectangles = flat
    meta = scene.metadata()
    assert meta["direct_field_plane_count"] == 2 and meta["direct_field_width"] > 1000


@pytest.mark.parametrize(
    "window, viewport",
    [
        ((-100, -50, 6100, 2550), (800, 400)),  # the whole field and more
        ((100.3, 20.7, 5900.9, 2450.25), (640, 480)),  # inside the field: fractional source range
        ((-1000, 100.5, 4500.5, 3000), (2048, 1536)),  # scaled down to 1024 × 768 at most
        ((1000, -3000, 5990, 6000), (300, 900)),
    ],
)
def test_composite_image_follows_from_the_samples(flat, window, viewport):
    scene, rectangles = flat
    flags, parts = query_sections(scene.query(*window, viewport_width=viewport[0], viewport_height=viewport[1],
                                              min_cell_pixels=1))
    assert flags & 8
    image = composite_image(parts[9])
    assert_image(image, expected_composite(scene, rectangles, window, *viewport))
    assert image[1].shape[1] <= 1024 and image[1].shape[0] <= 768
    # Nothing of the flat cell inline; no density box in its place.
    inline = inline_geometry(parts[3])
    assert inline["items"] == [] and len(inline["fill"]) == 0
    result = query_result(parts[2])
    assert result["proxies"] == [] and flags & 1 == 0
    # Visible rectangles are counted up to the first one beyond the inline
    # budget of 10^6 vertices, 14 a rectangle.
    x0, y0, x1, y1 = window
    r = rectangles
    visible = (r[:, 3] >= x0 * UNIT) & (r[:, 1] <= x1 * UNIT) & (r[:, 4] >= y0 * UNIT) & (r[:, 2] <= y1 * UNIT)
    assert visible.sum() > 1_000_000 // 14 + 1
    assert result["tally"] == 1_000_000 // 14 + 1


def test_hidden_layer_leaves_its_plane_out(flat):
    scene, rectangles = flat
    window, viewport = (-100, -50, 6100, 2550), (512, 256)
    # Layer 1 alone holds 75000 rectangles: still too many to send inline.
    hidden = next(layer["id"] for layer in scene.layers() if layer["layer"] == (2, 0))
    flags, parts = query_sections(scene.query(*window, viewport_width=viewport[0], viewport_height=viewport[1],
                                              min_cell_pixels=1, hidden_layers=[(2, 0)]))
    assert flags & 8
    image = composite_image(parts[9])
    assert_image(image, expected_composite(scene, rectangles, window, *viewport, hidden=(hidden,)))
    shown = expected_composite(scene, rectangles, window, *viewport)[1]
    assert not np.array_equal(image[1], shown)


def test_small_window_sends_the_flat_cell_inline_by_layer(flat):
    scene, rectangles = flat
    window = (1000.5, 500.5, 1600.5, 900.5)
    flags, parts = query_sections(scene.query(*window, viewport_width=300, viewport_height=200, min_cell_pixels=1))
    assert flags & 8 == 0 and parts[9] == b""
    r = rectangles
    x0, y0, x1, y1 = (v * UNIT for v in window)
    visible = r[(r[:, 3] >= x0) & (r[:, 1] <= x1) & (r[:, 4] >= y0) & (r[:, 2] <= y1)]
    inline = inline_geometry(parts[3])
    # Sorted by layer, one item a layer: 2 triangles and 4 edges a rectangle.
    layers = [item["layer"] for item in inline["items"]]
    assert layers == [(1, 0), (2, 0)]
    for item in inline["items"]:
        n = np.sum(visible[:, 0] == item["layer"][0])
        assert (item["fill"], item["line"]) == (6 * n, 8 * n)
    assert query_result(parts[2])["tally"] == len(visible)
    # The vertices are the visible rectangles' corners.
    corners = np.unique(np.round(inline["line"].astype(np.float64) + window[:2], 3), axis=0)
    expected = np.unique(np.concatenate([visible[:, [1, 2]], visible[:, [3, 4]], visible[:, [1, 4]],
                                         visible[:, [3, 2]]]) / UNIT, axis=0)
    assert np.array_equal(corners, expected)


@pytest.mark.parametrize(
    "window, kwargs",
    [
        ((7000, 7000, 7100, 7100), {"viewport_width": 400, "viewport_height": 400, "min_cell_pixels": 1}),
        ((-100, -50, 6100, 2550), {"viewport_width": 400, "viewport_height": 400, "min_cell_pixels": 0}),
        ((-100, -50, 6100, 2550), {"viewport_width": 0, "viewport_height": 400, "min_cell_pixels": 1}),
    ],
    ids=["window misses the field", "no minimum cell size", "no viewport width"],
)
def test_no_image(flat, window, kwargs):
    scene, _ = flat
    flags, parts = query_sections(scene.query(*window, **kwargs))
    assert flags & 8 == 0 and parts[9] == b""


def test_filters_disable_the_field(flat):
    scene, _ = flat
    # A hidden path of the flat cell's (absent) placements still makes the
    # request filtered: the field no longer stands for what is shown.
    flags, parts = query_sections(scene.query(-100, -50, 5100, 2050, viewport_width=400, viewport_height=400,
                                              min_cell_pixels=1, hidden_cells=[0]))
    assert flags & 8 == 0 and parts[9] == b""


def test_overlays_of_the_flat_cell(flat):
    scene, _ = flat
    flags, parts = query_sections(scene.query(-100, -50, 5100, 2050, viewport_width=400, viewport_height=400,
                                              min_cell_pixels=1))
    assert list(overlay_result(parts[5])["cells"]) == [0]


def test_edge_touching_window_takes_the_fallback(tmp_path):
    # 75000 thin rectangles stacked in one column, all ending at x = 1: a
    # window from x = 1 meets every one but covers none of the field.
    library = gdstk.Library()
    cell = library.new_cell("COLUMN")
    cell.add(*[gdstk.rectangle((0, k * 0.02), (1, k * 0.02 + 0.01)) for k in range(75000)])
    path = tmp_path / "column.gds"
    library.write_gds(str(path))
    scene = zx._ViewportScene.open(str(path), cache_dir="")
    assert scene.metadata()["direct_field_plane_count"] == 1
    flags, parts = query_sections(scene.query(1, 0, 2, 1500, viewport_width=400, viewport_height=400,
                                              min_cell_pixels=1))
    assert flags & 8 == 0 and parts[9] == b""
    assert inline_geometry(parts[3])["items"] == []
    # The density box of the fallback is clipped away with the window.
    assert query_result(parts[2])["proxies"] == []
    # Counted up to the first rectangle beyond the inline budget.
    assert query_result(parts[2])["tally"] == 1_000_000 // 14 + 1
