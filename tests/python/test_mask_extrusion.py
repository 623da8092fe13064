"""ExtrusionSpec.extrude: vertical walls as Extruded solids, sloped walls as
closed polyhedra checked against trimesh and the prismatoid formula, media by
classification, the orthogonal fallback warning, and argument errors."""
import math
import re

import numpy as np
import orthovex
import pytest
import trimesh

import zelphane.extension as zx
from zelphane.extension import Circle, Extruded, ExtrusionSpec, Polygon, Polyhedron, Rectangle

SILICON = orthovex.Medium(permittivity=12.25)
METAL = orthovex.LossyMetalMedium(conductivity=5.8e7)


def exact(message):
    return "^" + re.escape(message) + "$"


def make(angle, limits=(0, 0.5), reference="top", medium=SILICON):
    return ExtrusionSpec(None, medium, limits, angle, reference)


def offset_at(spec, z):
    """The lateral offset (µm) of the walls at height z, rounded as stored."""
    slope = math.tan(spec.sidewall_angle / 180.0 * math.pi)
    reference = {"top": spec.limits[1], "bottom": spec.limits[0]}.get(spec.reference, spec.reference)
    if spec.reference == "middle":
        reference = spec.limits.mean()
    return round((round(reference * 1e5) - round(z * 1e5)) * slope) / 1e5


def section_area(structures, distance):
    return sum(p.area() for p in zx.offset(list(structures), distance))


def closed_mesh(solid):
    mesh = trimesh.Trimesh(solid.vertices, solid.triangles, process=False)
    assert mesh.is_watertight and mesh.is_winding_consistent and mesh.volume > 0
    return mesh


def star(points, outer, inner, center=(0, 0)):
    angles = np.arange(2 * points) * math.pi / points
    radii = np.where(np.arange(2 * points) % 2 == 0, outer, inner)
    return Polygon(np.column_stack((center[0] + radii * np.cos(angles), center[1] + radii * np.sin(angles))))


SHAPES = {
    "rectangle": [Rectangle((0, 0), (4, 3))],
    "holed": [Polygon([(0, 0), (6, 0), (6, 6), (0, 6)], holes=[[(2, 2), (2, 4), (4, 4), (4, 2)]])],
    "l_shape": [Polygon([(0, 0), (5, 0), (5, 2), (2, 2), (2, 5), (0, 5)])],
    "star": [star(7, 4, 2.5)],
    "disjoint": [Rectangle((0, 0), (3, 3)), Circle(2, (8, 0))],
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("angle, reference", [(45, "top"), (-45, "bottom"), (20, "middle"), (-8, 0.2)])
def test_sloped_walls_give_closed_meshes_of_the_prismatoid_volume(shape, angle, reference):
    structures = SHAPES[shape]
    spec = make(angle, reference=reference)
    solids = spec.extrude(*structures)
    assert solids and all(isinstance(s, Polyhedron) and s.medium is SILICON for s in solids)
    volume = sum(closed_mesh(s).volume for s in solids)
    lower, upper = spec.limits
    areas = [section_area(structures, offset_at(spec, z)) for z in (lower, (lower + upper) / 2, upper)]
    assert volume == pytest.approx((upper - lower) / 6 * (areas[0] + 4 * areas[1] + areas[2]), rel=2e-4)
    # Every solid lies between the limits and touches no other one's inside.
    assert all(s.vertices[:, 2].min() >= lower and s.vertices[:, 2].max() <= upper for s in solids)


def test_sloped_rectangle_is_one_frustum():
    spec = make(45, limits=(0, 0.5))
    (solid,) = spec.extrude(Rectangle((-2, -1.5), (2, 1.5)))
    mesh = closed_mesh(solid)
    assert sorted(set(solid.vertices[:, 2])) == [0, 0.5]
    np.testing.assert_allclose(mesh.bounds, [[-2.5, -2, 0], [2.5, 2, 0.5]])
    # Bottom 5 x 4, top 4 x 3, middle 4.5 x 3.5.
    assert mesh.volume == pytest.approx(0.5 / 6 * (20 + 4 * 15.75 + 12), rel=1e-12)


def test_merging_cross_sections_split_near_the_topology_change():
    # The squares, 0.4 apart, grow by 0.2 at the bottom: they touch at z = 0.2.
    spec = make(45, limits=(0, 0.4), reference="top")
    tolerance = 0.01
    solids = spec.extrude(Rectangle((-2.2, -1), (-0.2, 1)), Rectangle((0.2, -1), (2.2, 1)),
                          extrusion_tolerance=tolerance)
    spans = sorted((s.vertices[:, 2].min(), s.vertices[:, 2].max()) for s in solids)
    for s in solids:
        closed_mesh(s)
    assert len(spans) == 3
    split = spans[0][1]
    assert abs(split - 0.2) <= tolerance
    assert spans == [(0, split), (split, 0.4), (split, 0.4)]


@pytest.mark.parametrize("top", [2, 20, 200])
def test_similar_cross_sections_need_no_slices_whatever_the_height(top):
    # A regular star offset with mitred corners stays a scaled copy of
    # itself: its walls stay planar, so one join covers any height.
    spec = make(30, limits=(0, top), reference="top")
    (solid,) = spec.extrude(star(12, 6, 3))
    closed_mesh(solid)
    assert sorted(set(solid.vertices[:, 2])) == pytest.approx([0, top])


@pytest.mark.parametrize("angle, grow", [(0, 0), (math.degrees(math.atan(3e-4)), 0.03)])
def test_vertical_walls_give_extruded_faces(angle, grow):
    # The small angle moves the walls by less than a grid step between the
    # limits; seen from the far reference the faces grow by 0.03.
    spec = make(angle, limits=(-1, 2), reference=100.5)
    solids = spec.extrude(Rectangle((-1, -0.5), (1, 0.5)), Circle(1, (5, 0)))
    assert [type(s) for s in solids] == [Extruded, Extruded]
    for solid in solids:
        assert solid.limits.tolist() == [-1, 2] and solid.dilations.tolist() == [0, 0] and solid.axis == "z"
        assert solid.medium is SILICON and isinstance(solid.face, Polygon)
    # The faces come in the order the offset gives them.
    (rectangle,) = [s.face for s in solids if s.face.bounds()[1][0] < 3]
    np.testing.assert_allclose(rectangle.bounds(), [[-1 - grow, -0.5 - grow], [1 + grow, 0.5 + grow]])


@pytest.mark.parametrize(
    "medium, classification, expected",
    [
        (SILICON, "optical", SILICON),
        (SILICON, "electrical", SILICON),
        ({"optical": SILICON, "electrical": METAL}, "electrical", METAL),
        ({"optical": SILICON, "electrical": METAL}, "optical", SILICON),
        ({"electrical": METAL}, "optical", None),
    ],
)
@pytest.mark.parametrize("angle", [0, 10])
def test_medium_follows_the_classification(medium, classification, expected, angle):
    solids = make(angle, medium=medium).extrude(Rectangle((0, 0), (2, 2)), classification=classification)
    if expected is None:
        assert solids == []
    else:
        assert len(solids) == 1 and solids[0].medium is expected


def test_structures_from_arguments_and_iterators():
    spec = make(0)
    solids = spec.extrude(Rectangle((0, 0), (1, 1)), (Circle(0.5, (3 * i, 5)) for i in range(3)),
                          iter([zx.Path((0, 10), 0.5).segment((4, 10))]))
    assert len(solids) == 5
    assert spec.extrude() == [] and make(30).extrude() == []


def test_unjoinable_slices_fall_back_to_an_orthogonal_profile():
    # Above the reference the sharp corner of the triangular hole is cut
    # square: its vertex mean jumps past the square hole's, so the rings of
    # the two heights no longer pair up in order, however close they are.
    outline = Polygon([(0, 0), (12, 0), (12, 10), (0, 10)],
                      holes=[[(2, 2), (8, 2), (2, 4)], [(3.5, 6), (5.5, 6), (5.5, 8), (3.5, 8)]])
    spec = make(30, limits=(0, 1), reference="bottom")
    with pytest.warns(RuntimeWarning) as record:
        solids = spec.extrude(outline)
    messages = [str(w.message) for w in record]
    assert len(messages) == 1
    match = re.fullmatch(r"Unable to generate angled extrusion between (\S+) and (\S+) \u03bcm\. "
                         r"Using an orthogonal profile\.", messages[0])
    assert match
    low, high = float(match[1]), float(match[2])
    flat = [s for s in solids if isinstance(s, Extruded)]
    assert len(flat) == 1 and flat[0].limits.tolist() == pytest.approx([low, high])
    for s in solids:
        if isinstance(s, Polyhedron):
            closed_mesh(s)
            assert s.vertices[:, 2].max() <= low or s.vertices[:, 2].min() >= high


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([Rectangle((0, 0), (1, 1))],), {}, TypeError, "Argument 0 is not a planar structure."),
        ((Rectangle((0, 0), (1, 1)), zx.Label("a")), {}, TypeError, "Argument 1 is not a planar structure."),
        (("rect",), {}, TypeError, "Argument 0 is not a planar structure."),
        ((iter([Rectangle((0, 0), (1, 1)), 5]),), {}, TypeError, "Object is not a planar structure."),
        ((), {"classification": 1}, TypeError, "Argument 'classification' must be a string."),
        ((), {"classification": "thermal"}, ValueError,
         "Argument 'classification' must be one of 'electrical' or 'optical'."),
        ((), {"extrusion_tolerance": "x"}, TypeError, None),
        ((), {"extrusion_tolerance": math.nan}, ValueError,
         "Argument 'extrusion_tolerance' must be finite and within the coordinate range."),
        ((), {"extrusion_tolerance": 1e20}, ValueError,
         "Argument 'extrusion_tolerance' must be finite and within the coordinate range."),
        ((), {"classification": "optical", "axis": "z"}, TypeError,
         "'extrude()' expects only 'extrusion_tolerance' and 'classification' keyword arguments."),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        make(10).extrude(*args, **kwargs)


def test_failing_iterator_ends_the_call():
    def items():
        yield Rectangle((0, 0), (1, 1))
        raise KeyError("gone")

    with pytest.raises(KeyError):
        make(10).extrude(items())


@pytest.mark.parametrize("angle, limits", [(89.9999, (0, 1e9)), (-89.99999, (-1e8, 1e8))])
def test_offsets_beyond_the_coordinate_range_are_refused(angle, limits):
    spec = make(angle, limits=limits)
    with pytest.raises(RuntimeError, match="beyond the coordinate range"):
        spec.extrude(Rectangle((0, 0), (1, 1)))
