"""Extruded: construction and attributes, bad input, equality, copies, the
stored JSON form, and the simulation geometry of each kind of face (boxes,
cylinders, sloped slabs, meshes), whose meshes trimesh checks closed,
consistently wound and of the prismatoid volume."""
import copy
import json
import math
import re

import numpy
import orthovex
import pytest
import trimesh

import zelphane.extension as zx
from zelphane.extension import Circle, Extruded, Path, Polygon, Polyhedron, Rectangle
from helpers import store_round_trip, store_round_trip_changed

MEDIUM = orthovex.Medium(permittivity=2.25)
OTHER = orthovex.Medium(permittivity=4.0)
AXIS_MESSAGE = "Argument 'axis' must be one of 'x', 'y', or 'z'."
FACE_MESSAGE = "Argument 'face' must be a Rectangle, Circle, Polygon or Path."
RANGE_MESSAGE = "Argument '{}' must be finite and within the coordinate range."
CONVERSION_MESSAGE = (
    "Error converting extruded structure to Orthovex geometry. You may try changing the default tolerance."
)
SLAB_CLASS = orthovex.components.geometry.ComplexPolySlabBase


def exact(message):
    return "^" + re.escape(message) + "$"


def square(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def holed(count, width=0.3):
    """A strip with `count` square holes in a row."""
    holes = [square(x + 0.2, 0.2, x + 0.2 + width, 0.2 + width) for x in range(count)]
    return Polygon(square(0, 0, count + 1, 1), holes)


def kwargs(geometry):
    return dict(geometry.kwargs)


def meshes(geometry):
    """The TriangleMesh geometries of a conversion, as trimesh meshes."""
    parts = geometry.geometries if isinstance(geometry, orthovex.GeometryGroup) else [geometry]
    assert all(isinstance(p, orthovex.TriangleMesh) for p in parts)
    return [trimesh.Trimesh(**trimesh.triangles.to_kwargs(p.triangles)) for p in parts]


def offset_area(polygon, distance):
    if distance == 0:
        return polygon.area()
    return sum(p.area() for p in zx.offset(polygon, distance))


def prismatoid(polygon, limits, dilations):
    (lower, upper), (d0, d1) = limits, dilations
    areas = offset_area(polygon, d0) + 4 * offset_area(polygon, (d0 + d1) / 2) + offset_area(polygon, d1)
    return (upper - lower) / 6 * areas


def check_meshes(geometry, expected_volume):
    total = 0
    for mesh in meshes(geometry):
        assert mesh.is_watertight and mesh.is_winding_consistent
        assert mesh.volume > 0, "faces point out"
        total += mesh.volume
    assert total == pytest.approx(expected_volume, rel=1e-9)


@pytest.fixture
def no_slabs(monkeypatch):
    """The package refuses every sloped slab, so conversions fall back to meshes."""
    def refuse(self, *args, **kwargs):
        raise ValueError("slab refused")
    monkeypatch.setattr(SLAB_CLASS, "__init__", refuse)


def test_construction_and_attributes():
    face = Rectangle(center=(1, 2), size=(4, 2))
    e = Extruded(MEDIUM, face, (1, 0), dilations=(0.5, -0.25), axis="Z")
    assert e.face is face and e.medium is MEDIUM
    assert e.limits.dtype == numpy.float64 and e.limits.tolist() == [0, 1]
    assert e.dilations.tolist() == [0.5, -0.25], "kept in the given order: at the lower, then the upper limit"
    assert e.axis == "z"
    e.limits[0] = 7
    assert e.limits[0] == 0, "getters give new arrays"
    d = Extruded(medium=MEDIUM, face=face, limits=(0, 1))
    assert d.dilations.tolist() == [0, 0] and d.axis == "z"
    assert Extruded(MEDIUM, face, (0, 1), None).dilations.tolist() == [0, 0]
    assert repr(e) == ("Extruded(face=Rectangle(center=(1, 2), size=(4, 2), rotation=0), limits=(0, 1), "
                       "dilations=(0.5, -0.25), axis=z, medium=Medium(permittivity=2.25))")
    assert str(e) == "Extruded Rectangle at (1, 2), with z between 0 and 1"
    assert Extruded.__doc__.splitlines()[0] == "Extruded volumetric object."
    assert Extruded.__text_signature__ == '(medium, face, limits, dilations=(0, 0), axis="z")'

    # The face is shared: moving it moves the solid.
    face.translate((1, 0))
    assert kwargs(d.to_orthovex().geometry)["center"] == (2.0, 2.0, 0.5)


def test_setters():
    e = Extruded(MEDIUM, Rectangle((0, 0), (1, 1)), (0, 1), (0.1, 0.2))
    circle = Circle(1)
    e.face = circle
    assert e.face is circle
    e.limits = numpy.array([3, -2])
    assert e.limits.tolist() == pytest.approx([-2, 3])
    assert e.dilations.tolist() == [0.1, 0.2], "dilations stay with the lower and upper limit"
    e.dilations = (-0.3, 0.000004)
    assert e.dilations.tolist() == pytest.approx([-0.3, 0])
    for letter, expected in [("X", "x"), ("y", "y"), ("z", "z")]:
        e.axis = letter
        assert e.axis == expected
    e.medium = OTHER
    assert e.medium is OTHER


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"axis": "w"}, ValueError, AXIS_MESSAGE),
        ({"axis": "xy"}, ValueError, AXIS_MESSAGE),
        ({"axis": ""}, ValueError, AXIS_MESSAGE),
        ({"axis": 2}, TypeError, None),
        ({"limits": None}, TypeError, "'limits' cannot be 'None'."),
        ({"limits": (1,)}, TypeError, "'limits' must be a sequence of 2 numbers."),
        ({"limits": "ab"}, RuntimeError, "Error parsing item 'limits[0]'."),
        ({"limits": (0, float("nan"))}, ValueError, RANGE_MESSAGE.format("limits")),
        ({"limits": (-math.inf, 0)}, ValueError, RANGE_MESSAGE.format("limits")),
        ({"limits": (0, 3e13)}, ValueError, RANGE_MESSAGE.format("limits")),
        ({"dilations": (0, 1, 2)}, TypeError, "'dilations' must be a sequence of 2 numbers."),
        ({"dilations": (float("nan"), 0)}, ValueError, RANGE_MESSAGE.format("dilations")),
        ({"dilations": (0, -1e300)}, ValueError, RANGE_MESSAGE.format("dilations")),
        ({"face": 5}, TypeError, FACE_MESSAGE),
        ({"face": None}, TypeError, FACE_MESSAGE),
        ({"face": Polyhedron(MEDIUM, [], [])}, TypeError, FACE_MESSAGE),
        ({"medium": None}, TypeError, "'medium' cannot be 'None'."),
    ],
)
def test_bad_input(change, error, message):
    arguments = {"medium": MEDIUM, "face": Rectangle((0, 0), (1, 1)), "limits": (0, 1), **change}
    with pytest.raises(error, match=exact(message) if message else None):
        Extruded(**arguments)
    # The setters refuse the same values and leave the solid as it was.
    e = Extruded(MEDIUM, Rectangle((0, 0), (1, 1)), (0, 1))
    before = repr(e)
    with pytest.raises(error, match=exact(message) if message else None):
        (name, value), = change.items()
        setattr(e, name, value)
    assert repr(e) == before


def test_attributes_cannot_be_deleted():
    e = Extruded(MEDIUM, Rectangle((0, 0), (1, 1)), (0, 1), (0.1, 0))
    for name in ["face", "limits", "dilations", "axis", "medium"]:
        with pytest.raises(TypeError):
            delattr(e, name)
    assert repr(e) == repr(Extruded(MEDIUM, Rectangle((0, 0), (1, 1)), (0, 1), (0.1, 0)))


def test_uninitialised_object_raises():
    e = Extruded.__new__(Extruded)
    reads = (lambda: e.face, lambda: e.limits, lambda: e.dilations, lambda: e.axis, lambda: e.medium, e.copy,
             e.to_orthovex, lambda: repr(e))
    for read in reads:
        with pytest.raises(RuntimeError):
            read()
    for name, value in [("face", Circle(1)), ("limits", (0, 1)), ("dilations", (0, 0)), ("axis", "x")]:
        with pytest.raises(RuntimeError):
            setattr(e, name, value)
    e.__init__(MEDIUM, Circle(1), (0, 1))
    assert e == Extruded(MEDIUM, Circle(1), (0, 1))


def test_equality():
    face = Rectangle((0, 0), (1, 1))
    e = Extruded(MEDIUM, face, (0, 1), (0.1, 0), "x")
    assert e == Extruded(orthovex.Medium(permittivity=2.25), Rectangle((0, 0), (1, 1)), (1, 0), (0.1, 0), "x")
    for other in [
        Extruded(OTHER, face, (0, 1), (0.1, 0), "x"),
        Extruded(MEDIUM, Rectangle((0, 0), (1, 2)), (0, 1), (0.1, 0), "x"),
        Extruded(MEDIUM, face, (0, 2), (0.1, 0), "x"),
        Extruded(MEDIUM, face, (0, 1), (0, 0.1), "x"),
        Extruded(MEDIUM, face, (0, 1), (0.1, 0), "y"),
    ]:
        assert e != other and not (e == other)
    assert (e == face) is False and (e == 1) is False
    with pytest.raises(TypeError):
        e < e


@pytest.mark.parametrize("deep", [False, True])
def test_copies(deep):
    e = Extruded(MEDIUM, Path((0, 0), 0.5).segment((3, 1)), (0, 1), (0, 0.1))
    e.properties["k"] = 1
    c = e.copy(deep=deep)
    assert type(c) is Extruded and c == e and c._id != e._id
    assert c.medium is MEDIUM and c.properties["k"] == [1]
    assert (c.face is e.face) is not deep
    c.limits = (5, 6)
    assert e.limits.tolist() == [0, 1]
    assert (copy.deepcopy(e).face is e.face) is False and copy.copy(e).face is e.face


def test_deep_copies_copy_the_face_on_the_configured_grid():
    zx.config.grid = 0.0005
    try:
        # An end on this grid, off the default one.
        e = Extruded(MEDIUM, Path((0, 0), 0.5).segment((3, 0.00025)), (0, 1))
        assert e.copy(deep=True) == e
    finally:
        zx.config.grid = 0.001
    assert e.copy(deep=True) != e


def test_json_form():
    e = Extruded(MEDIUM, Circle(1, center=(2, 3)), (-1, 2), (0.25, -0.5), "y")
    e.properties["a"] = 1
    ids, data = zx._export(e)
    form = json.loads(data)["data"][e._id]
    assert form["type"] == 17 and form["axis"] == "y"
    assert form["limits"] == [-100000, 200000] and form["dilations"] == [25000, -50000]
    assert form["face"]["type"] == 13 and form["medium"]["type"] == 6
    (back,) = store_round_trip(e)
    assert back == e and back.properties["a"] == [1] and repr(back) == repr(e)

    def reversed_limits(value):
        value["limits"] = [5, -5, 9]
        value["dilations"] = [1, 2]
        value["axis"] = "Z"
    back = store_round_trip_changed(e, reversed_limits)
    assert back.limits.tolist() == [-5e-5, 5e-5] and back.dilations.tolist() == [2e-5, 1e-5]
    assert back.axis == "x", "an unknown axis reads as x"
    for member in ["face", "limits", "medium"]:
        with pytest.raises(RuntimeError, match=f"key '{member}' not found"):
            store_round_trip_changed(e, lambda value: value.pop(member))
    with pytest.raises(RuntimeError, match=exact("Extrusion limit out of range.")):
        store_round_trip_changed(e, lambda value: value.update(limits=[0, 1e300]))


@pytest.mark.parametrize(
    "axis, center, size",
    [("z", (1, 2, 0.5), (4, 2, 1)), ("x", (0.5, 1, 2), (1, 4, 2)), ("y", (2, 0.5, 1), (2, 1, 4))],
)
def test_boxes(axis, center, size):
    e = Extruded(MEDIUM, Rectangle(center=(1, 2), size=(4, 2)), (1, 0), axis=axis)
    structure = e.to_orthovex()
    assert isinstance(structure, orthovex.Structure) and structure.medium is MEDIUM
    assert isinstance(structure.geometry, orthovex.Box)
    assert kwargs(structure.geometry) == {"center": center, "size": size}
    e.dilations = (0.1, 0.1)
    grown = e.to_orthovex().geometry.kwargs["size"]
    assert [round(g - s, 9) for g, s in zip(grown, size)] == [0 if c == axis else 0.2 for c in "xyz"]


def test_rotated_box():
    e = Extruded(MEDIUM, Rectangle(center=(1, 2), size=(4, 2), rotation=30), (0, 1), axis="x")
    moved = e.to_orthovex().geometry
    assert kwargs(moved)["translation"] == (0.5, 1, 2)
    rotated = moved.geometry
    assert rotated.kwargs["rotation"] == (pytest.approx(math.pi / 6), 0)
    assert kwargs(rotated.geometry) == {"center": (0, 0, 0), "size": (1, 4, 2)}


def test_cylinders():
    ring = Extruded(MEDIUM, Circle(2, inner_radius=1), (0, 1)).to_orthovex().geometry
    assert isinstance(ring, orthovex.ClipOperation) and ring.kwargs["operation"] == "difference"
    cylinder = {"center": (0.0, 0.0, 0.5), "length": 1.0, "sidewall_angle": 0.0, "axis": 2, "reference_plane": "top"}
    assert kwargs(ring.geometry_a) == {**cylinder, "radius": 2.0}
    assert kwargs(ring.geometry_b) == {**cylinder, "radius": 1.0}
    # The hole closes at the top: one cylinder.
    solid = Extruded(MEDIUM, Circle(2, inner_radius=1), (0, 1), (1, 1)).to_orthovex().geometry
    assert isinstance(solid, orthovex.Cylinder) and solid.kwargs["radius"] == pytest.approx(3)
    # A sloped round cylinder, on axis y.
    cone = Extruded(MEDIUM, Circle(2, center=(1, 3)), (0, 2), (0, -0.5), "y").to_orthovex().geometry
    assert kwargs(cone) == {"center": pytest.approx((3, 1, 1)), "radius": pytest.approx(1.5), "length": 2.0,
                            "sidewall_angle": pytest.approx(math.atan(0.25)), "axis": 1, "reference_plane": "top"}
    # An ellipse: a cylinder scaled along the face's second coordinate.
    ellipse = Extruded(MEDIUM, Circle((2, 1)), (0, 1), axis="x").to_orthovex().geometry
    assert ellipse.kwargs["scale"] == (1, 1, 0.5) and ellipse.geometry.kwargs["radius"] == 2.0
    # With a dilation it takes the slabs.
    assert isinstance(Extruded(MEDIUM, Circle((2, 1)), (0, 1), (0, 0.1)).to_orthovex().geometry, SLAB_CLASS)


def test_slabs(monkeypatch):
    levels = []
    original = SLAB_CLASS.__init__

    def record(self, *args, **kwargs):
        levels.append(orthovex.config.logging.level)
        original(self, *args, **kwargs)
    monkeypatch.setattr(SLAB_CLASS, "__init__", record)

    slab = Extruded(MEDIUM, Rectangle(center=(0, 0), size=(2, 2)), (0, 2), (0, 0.1), "y").to_orthovex().geometry
    vertices = slab.kwargs.pop("vertices")
    assert kwargs(slab) == {"axis": 1, "sidewall_angle": pytest.approx(math.atan(-0.05)), "reference_plane": "top",
                            "slab_bounds": (0.0, 2.0), "dilation": pytest.approx(0.1)}
    assert vertices.dtype == numpy.float64 and vertices.shape == (4, 2)
    # Axis y takes the face's coordinates the other way round.
    assert sorted(map(tuple, vertices.tolist())) == [(-1, -1), (-1, 1), (1, -1), (1, 1)]
    shifted = Extruded(MEDIUM, Rectangle(center=(3, 0), size=(2, 2)), (0, 2), (0, 0.1), "y").to_orthovex().geometry
    assert sorted(set(shifted.kwargs["vertices"][:, 1])) == pytest.approx([2, 4])

    one = Extruded(MEDIUM, holed(1), (0, 1), (0.2, 0.1)).to_orthovex().geometry
    assert isinstance(one, orthovex.ClipOperation) and one.kwargs["operation"] == "difference"
    theta = math.atan(0.1)
    assert one.geometry_a.kwargs["sidewall_angle"] == pytest.approx(theta)
    assert one.geometry_b.kwargs["sidewall_angle"] == pytest.approx(-theta)
    assert one.geometry_b.kwargs["dilation"] == pytest.approx(-0.1)

    many = Extruded(MEDIUM, holed(99), (0, 1), (0, 0.05)).to_orthovex().geometry
    assert isinstance(many.geometry_b, orthovex.GeometryGroup) and len(many.geometry_b.geometries) == 99
    assert set(levels) == {"CRITICAL"} and orthovex.config.logging.level == "WARNING"

    path = Path((0, 0), 1).segment((5, 0))
    assert isinstance(Extruded(MEDIUM, path, (0, 1), (0, 0.1)).to_orthovex().geometry, SLAB_CLASS)

    # A face whose contour joins two squares by a bridge of no width is two
    # polygons: a group of two slabs.
    two = Polygon([(1, 0), (1, 1), (0, 1), (0, 0), (1, 0), (2, 0), (3, 0), (3, 1), (2, 1), (2, 0)])
    group = Extruded(MEDIUM, two, (0, 1), (0, 0.1)).to_orthovex().geometry
    assert isinstance(group, orthovex.GeometryGroup) and [type(g) for g in group.geometries] == [SLAB_CLASS] * 2


@pytest.mark.parametrize("face", [Path((1, 2), 0.01, caps="round"), Path((1, 2), 0.033, caps=0.5)],
                         ids=["round", "extended"])
def test_paths_of_no_length_extrude_what_their_ends_cover(face):
    slab = Extruded(MEDIUM, face, (0, 1)).to_orthovex().geometry
    assert isinstance(slab, SLAB_CLASS)
    vertices = sorted(map(tuple, face.to_polygon().vertices))
    assert len(vertices) >= 3 and sorted(map(tuple, slab.kwargs["vertices"])) == vertices


@pytest.mark.parametrize("dilations", [(0, 0.05), (0.05, -0.05)])
def test_very_many_holes_are_meshed(dilations):
    face = holed(100)
    geometry = Extruded(MEDIUM, face, (0, 1), dilations).to_orthovex().geometry
    check_meshes(geometry, prismatoid(face, (0, 1), dilations))
    # Flat: nothing to mesh.
    flat = Extruded(MEDIUM, face, (1, 1), dilations).to_orthovex().geometry
    assert isinstance(flat, orthovex.GeometryGroup) and flat.geometries == []


def test_meshes_that_cannot_be_made():
    # The holes close at the top, so neither the slabs' meshes nor the
    # fallback can join the two levels.
    e = Extruded(MEDIUM, holed(100, width=0.2), (0, 1), (0, 0.15))
    with pytest.raises(RuntimeError, match=exact(CONVERSION_MESSAGE)) as raised:
        e.to_orthovex()
    assert str(raised.value.__cause__) == "Error extruding structure with holes."
    assert orthovex.config.logging.level == "WARNING"


@pytest.mark.parametrize("axis", ["x", "y", "z"])
@pytest.mark.parametrize("dilations", [(0, -0.2), (0, 0.2), (0.1, -0.1), (0, 0)])
def test_fallback_meshes(no_slabs, axis, dilations):
    ell = Polygon([(0, 0), (6, 0), (6, 2), (2, 2), (2, 5), (0, 5)], [square(0.5, 0.5, 1.5, 1.5)])
    e = Extruded(MEDIUM, ell, (-1, 2), dilations, axis)
    geometry = e.to_orthovex().geometry
    check_meshes(geometry, prismatoid(ell, (-1, 2), dilations))
    (mesh,) = meshes(geometry)
    bounds = mesh.bounds
    grow = max(dilations)
    along = "xyz".index(axis)
    assert bounds[:, along].tolist() == [-1, 2]
    assert bounds[:, (along + 1) % 3].tolist() == pytest.approx([-grow, 6 + grow])
    assert bounds[:, (along + 2) % 3].tolist() == pytest.approx([-grow, 5 + grow])
    assert orthovex.config.logging.level == "WARNING"


@pytest.mark.parametrize("seed", range(4))
def test_fallback_meshes_of_random_holes(no_slabs, seed):
    rng = numpy.random.default_rng(seed)
    holes = []
    for i in range(4):
        for j in range(4):
            if rng.random() < 0.7:
                x, y = 10 * i + rng.integers(1, 4), 10 * j + rng.integers(1, 4)
                w, h = rng.integers(2, 6, size=2)
                holes.append(square(x, y, x + w, y + h))
    face = Polygon(square(0, 0, 40, 40), holes)
    dilations = tuple(float(d) for d in rng.choice([-0.4, -0.2, 0, 0.2, 0.4], size=2))
    geometry = Extruded(MEDIUM, face, (0, 3), dilations).to_orthovex().geometry
    check_meshes(geometry, prismatoid(face, (0, 3), dilations))
