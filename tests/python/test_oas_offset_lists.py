"""OASIS repetitions, above all those with explicit offset lists (types 4 to 7,
10 and 11): every element kind placed by every repetition type comes back at
the positions KLayout and gdstk read from the same file, in every load mode
and in the viewport scene.

In these lists the first element sits at the placement point and the list
holds the displacements of the following ones. A list whose first
displacement is zero therefore places two coincident copies at the
placement point. gdstk writes such a list for every offset list that starts
at the origin (its repetitions place the element itself and then each
offset) and reads both copies back; KLayout keeps one copy wherever a
displacement is zero."""

import collections

import pytest

import zelphane.extension as zx
from test_oas_load import gdelta, oasis_bytes, signed, string, uint
from test_viewport_open import flat_counts

gdstk = pytest.importorskip("gdstk")
kdb = pytest.importorskip("klayout.db")


@pytest.fixture(scope="module", autouse=True)
def default_technology():
    zx.config.default_technology = zx.basic_technology()
    yield
    zx.config.default_technology = None


LOAD_MODES = [{"compact": False}, {"compact": True}, {}]


def key(layer, kind, x, y):
    # Centres to 0.1 nm: polygonal circles and path outlines share them.
    return (layer, kind, round(x, 4), round(y, 4))


def box_key(layer, low, high):
    return key(layer, "area", (low[0] + high[0]) / 2, (low[1] + high[1]) / 2)


def our_elements(path, **kwargs):
    """Per element of the flattened top cell: (layer, kind, centre x, centre y),
    counted."""
    top = zx.load_layout(str(path), **kwargs)["TOP"]
    found = collections.Counter()
    for layer, structures in top.get_structures().items():
        for structure in structures:
            found[box_key(layer[0], *structure.bounds())] += 1
    for layer, labels in top.get_labels().items():
        for label in labels:
            found[key(layer[0], "text", *label.origin)] += 1
    return found


def klayout_elements(path):
    layout = kdb.Layout()
    layout.read(str(path))
    dbu = layout.dbu
    top = layout.cell("TOP")
    found = collections.Counter()
    for index in layout.layer_indexes():
        layer = layout.get_info(index).layer
        shapes = top.begin_shapes_rec(index)
        while not shapes.at_end():
            shape = shapes.shape()
            if shape.is_text():
                text = shape.text.transformed(shapes.trans())
                found[key(layer, "text", text.x * dbu, text.y * dbu)] += 1
            else:
                box = shape.bbox().transformed(shapes.trans())
                found[box_key(layer, (box.left * dbu, box.bottom * dbu), (box.right * dbu, box.top * dbu))] += 1
            shapes.next()
    return found


def gdstk_elements(path):
    (top,) = [cell for cell in gdstk.read_oas(str(path)).cells if cell.name == "TOP"]
    found = collections.Counter()
    for polygon in top.get_polygons():  # paths included
        found[box_key(polygon.layer, *polygon.bounding_box())] += 1
    for label in top.get_labels():
        found[key(label.layer, "text", *label.origin)] += 1
    return found


def viewport_counts(path):
    scene = zx._ViewportScene.open(path, top_cell="TOP", cache_dir="")
    return {(kind, layer[0]): n for (kind, layer), n in flat_counts(scene)[0].items()}


def counts_by_layer(elements):
    counts = collections.Counter()
    for (layer, kind, _, _), n in elements.items():
        counts[("text" if kind == "text" else "shape", layer)] += n
    return dict(counts)


def assert_every_path_loads(path, expected):
    for mode in LOAD_MODES:
        assert our_elements(path, **mode) == expected, mode
    assert viewport_counts(path) == counts_by_layer(expected)


# --- Hand-made records: every element kind under every repetition type


def repetition(kind, *fields):
    return uint(kind) + b"".join(fields)


# Repetition bytes and the offsets they place, in grid units (nanometres).
REPETITIONS = {
    "1 matrix": (repetition(1, uint(1), uint(0), uint(30), uint(40)),
                 [(30 * i, 40 * j) for i in range(3) for j in range(2)]),
    "2 row": (repetition(2, uint(1), uint(30)), [(0, 0), (30, 0), (60, 0)]),
    "3 column": (repetition(3, uint(1), uint(30)), [(0, 0), (0, 30), (0, 60)]),
    "4 x spaces": (repetition(4, uint(1), uint(50), uint(40)), [(0, 0), (50, 0), (90, 0)]),
    "5 x spaces on a grid": (repetition(5, uint(2), uint(10), uint(5), uint(4), uint(1)),
                             [(0, 0), (50, 0), (90, 0), (100, 0)]),
    "6 y spaces": (repetition(6, uint(1), uint(50), uint(40)), [(0, 0), (0, 50), (0, 90)]),
    "7 y spaces on a grid": (repetition(7, uint(1), uint(10), uint(5), uint(4)), [(0, 0), (0, 50), (0, 90)]),
    "8 lattice": (repetition(8, uint(1), uint(0), gdelta(30, 7), gdelta(-5, 40)),
                  [(30 * i - 5 * j, 7 * i + 40 * j) for i in range(3) for j in range(2)]),
    "9 diagonal": (repetition(9, uint(1), gdelta(30, -7)), [(0, 0), (30, -7), (60, -14)]),
    "10 displacements": (repetition(10, uint(2), gdelta(50, 0), gdelta(40, 30), gdelta(-120, -7)),
                         [(0, 0), (50, 0), (90, 30), (-30, 23)]),
    "11 displacements on a grid": (repetition(11, uint(1), uint(10), gdelta(5, 0), gdelta(4, -3)),
                                   [(0, 0), (50, 0), (90, -30)]),
}

R = 0x04  # the repetition bit of an element's info byte


def placed_elements(rep):
    """A rectangle, polygon, path, trapezoid, compact trapezoid, circle, text
    and placement of LEAF, each on its own layer and each repeated by `rep`,
    then a rectangle that repeats the last repetition (type 0)."""
    return [
        bytes([20, 0x7B | R]) + uint(1) + uint(0) + uint(10) + uint(20) + signed(3) + signed(4) + rep,
        bytes([21, 0x3B | R]) + uint(2) + uint(0) + uint(0) + uint(2) + signed(10) + signed(8) + signed(1) +
        signed(2) + rep,
        bytes([22, 0xFB | R]) + uint(3) + uint(0) + uint(2) + uint(5) + uint(0) + uint(1) + signed(12) + signed(0) +
        signed(2) + rep,
        bytes([23, 0x7B | R]) + uint(4) + uint(0) + uint(10) + uint(6) + signed(2) + signed(-1) + signed(0) +
        signed(0) + rep,
        bytes([26, 0xFB | R]) + uint(5) + uint(0) + uint(0) + uint(10) + uint(6) + signed(1) + signed(1) + rep,
        bytes([27, 0x3B | R]) + uint(6) + uint(0) + uint(5) + signed(20) + signed(20) + rep,
        bytes([19, 0x5B | R]) + string(b"T") + uint(8) + uint(0) + signed(1) + signed(1) + rep,
        bytes([17, 0xB8]) + string(b"LEAF") + signed(-7) + signed(3) + rep,
        bytes([20, 0x7B | R]) + uint(10) + uint(0) + uint(10) + uint(20) + signed(300) + signed(4) + uint(0),
    ]


LEAF = bytes([14]) + string(b"LEAF") + bytes([20, 0x7B]) + uint(9) + uint(0) + uint(2) + uint(2) + signed(0) + \
    signed(0)


@pytest.mark.parametrize("name", list(REPETITIONS))
def test_every_repetition_type_places_as_the_peers_read(name, tmp_path):
    rep, offsets = REPETITIONS[name]
    path = tmp_path / "types.oas"
    path.write_bytes(oasis_bytes(LEAF, bytes([14]) + string(b"TOP") + b"".join(placed_elements(rep))))
    expected = klayout_elements(path)
    assert expected == gdstk_elements(path)
    # The table's own offsets, independently of both peers: the rectangle
    # (centre (8, 14)) and the one repeating the repetition (centre (305, 14)).
    for layer, x, y in [(1, 8, 14), (10, 305, 14)]:
        assert sorted(k for k in expected.elements() if k[0] == layer) == sorted(
            key(layer, "area", (x + dx) * 1e-3, (y + dy) * 1e-3) for dx, dy in offsets)
    assert sum(expected.values()) == 9 * len(offsets)
    assert_every_path_loads(path, expected)


# --- Files written by the peers


def gdstk_file(path, rep, compression_level=6):
    """A polygon, a label and a reference, each with the gdstk repetition
    `rep`, in a top cell."""
    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = library.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (0.5, 0.25), layer=7))
    top = library.new_cell("TOP")
    for element in [gdstk.Polygon([(0, 0), (1, 0), (0.25, 1)], layer=1), gdstk.Label("A", (0.5, -0.5), layer=2),
                    gdstk.Reference(leaf, (-3, 1))]:
        element.repetition = rep
        top.add(element)
    library.write_oas(str(path), compression_level=compression_level)
    return path


def klayout_file(path, positions):
    """The same three elements as single shapes and instances at each of
    `positions` (nanometres); KLayout's writer gathers them into offset lists."""
    layout = kdb.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    leaf.shapes(layout.layer(7, 0)).insert(kdb.Box(0, 0, 500, 250))
    top = layout.create_cell("TOP")
    for x, y in positions:
        top.shapes(layout.layer(1, 0)).insert(kdb.Polygon([kdb.Point(x, y), kdb.Point(x + 1000, y),
                                                           kdb.Point(x + 250, y + 1000)]))
        top.shapes(layout.layer(2, 0)).insert(kdb.Text("A", kdb.Trans(kdb.Vector(x + 500, y - 500))))
        top.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(kdb.Vector(x - 3000, y + 1000))))
    layout.write(str(path))
    return path


# Each with the repetition type its writer uses for it.
PEER_FILES = {
    "gdstk x offsets (4)": lambda p: gdstk_file(p, gdstk.Repetition(x_offsets=[2, 5, 9.5])),
    "gdstk y offsets (6)": lambda p: gdstk_file(p, gdstk.Repetition(y_offsets=[1, 5, 9])),
    "gdstk offsets (10)": lambda p: gdstk_file(p, gdstk.Repetition(offsets=[(1, 0), (5, 2), (-9, 3)])),
    "gdstk long offsets, uncompressed (10)": lambda p: gdstk_file(
        p, gdstk.Repetition(offsets=[(3 * i, 0) for i in range(1, 9)] + [(40, 7)]), compression_level=0),
    "gdstk lattice (8)": lambda p: gdstk_file(p, gdstk.Repetition(3, 2, v1=(1, 1), v2=(0, 2))),
    "gdstk diagonal (9)": lambda p: gdstk_file(p, gdstk.Repetition(4, 1, v1=(1, -1), v2=(0, 2))),
    "klayout offsets (10)": lambda p: klayout_file(p, [(0, 0), (5001, 0), (9003, 7), (20011, -5)]),
    "klayout offsets on a grid (11)": lambda p: klayout_file(
        p, [(0, 0), (5000, 0), (9000, 3000), (20000, 7000), (21000, 7000)]),
}


@pytest.mark.parametrize("name", list(PEER_FILES))
def test_peer_written_repetitions_place_as_the_peers_read(name, tmp_path):
    path = PEER_FILES[name](tmp_path / "peer.oas")
    expected = klayout_elements(path)
    assert expected == gdstk_elements(path)
    assert min(counts_by_layer(expected).values()) >= 3
    assert_every_path_loads(path, expected)


@pytest.mark.parametrize("rep", [
    gdstk.Repetition(offsets=[(0, 0), (5, 0), (9, 3)]),
    gdstk.Repetition(x_offsets=[0, 5, 9]),
    gdstk.Repetition(y_offsets=[0, 2.5, 6]),
], ids=["offsets (10)", "x offsets (4)", "y offsets (6)"])
def test_a_list_starting_at_the_origin_places_the_element_there_twice(rep, tmp_path):
    path = gdstk_file(tmp_path / "origin.oas", rep)
    assert rep.size == 4  # gdstk's own count: the element, then each offset
    ours = our_elements(path)
    assert ours == gdstk_elements(path)
    assert sum(ours.values()) == 3 * 4
    # KLayout drops the copy at zero displacement: one fewer per element, at
    # the same places.
    theirs = klayout_elements(path)
    assert set(theirs) == set(ours) and sum(theirs.values()) == 3 * 3
    assert_every_path_loads(path, ours)


def test_a_gdstk_axis_list_that_steps_back_is_refused(tmp_path):
    """Types 4 to 7 hold unsigned spaces: gdstk writes a step back as a huge
    space, which leaves the coordinate range; KLayout refuses it too."""
    path = gdstk_file(tmp_path / "back.oas", gdstk.Repetition(y_offsets=[-4, 5, 9]), compression_level=0)
    with pytest.raises(RuntimeError, match=r"^.*: POLYGON record 21 at byte \d+: OASIS repetition offset exceeds "
                                           r"the supported coordinate range$"):
        zx.load_layout(str(path))
    with pytest.raises(RuntimeError, match="OASIS repetition offset exceeds the supported coordinate range"):
        zx._ViewportScene.open(path, cache_dir="")
    with pytest.raises(RuntimeError, match="overflow"):
        kdb.Layout().read(str(path))
