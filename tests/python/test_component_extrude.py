"""Component.extrude: the direct road (one solid per structure, constructive
solids for mask operations), the flat road (healing, sloped walls, operation
dilations, large trees), port extensions and their removal afterwards, the
technology mismatch warning, and the argument rules."""
import re
import warnings

import numpy
import orthovex
import pytest
import trimesh

import zelphane.extension as zx
from zelphane.extension import (Component, ConstructiveSolid, Extruded, ExtrusionSpec, LayerSpec, MaskSpec, Path,
                                Polygon, Polyhedron, Port, PortSpec, Rectangle, Reference, Technology)

SILICON = orthovex.Medium(permittivity=12.25)
OXIDE = orthovex.Medium(permittivity=2.1)
METAL = orthovex.LossyMetalMedium(conductivity=5.8e7)
CORE = (1, 0)
SLAB = (2, 0)


def exact(message):
    return "^" + re.escape(message) + "$"


def make_tech(*extrusions):
    layers = {"CORE": LayerSpec(CORE, "Core"), "SLAB": LayerSpec(SLAB, "Slab")}
    return Technology("T", "1.0", layers, list(extrusions), {}, orthovex.Medium(permittivity=1.0))


def core_spec(mask=MaskSpec(CORE), angle=0, medium=SILICON, limits=(0, 0.22)):
    return ExtrusionSpec(mask, medium, limits, angle, "top")


def rounded(values):
    return [round(float(v), 6) for v in numpy.ravel(values)]


def strip_port(center=(0, 0), direction=0, extended=True):
    spec = PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, CORE)})
    return Port(center, direction, spec, extended=extended)


# --- Direct road


def test_layer_mask_gives_one_solid_per_structure_of_the_tree():
    spec = core_spec()
    tech = make_tech(spec)
    sub = Component("sub", tech).add(CORE, Rectangle((0, 0), (1, 1)))
    c = Component("c", tech).add(CORE, Rectangle((0, 0), (2, 1)), Rectangle((1, 0), (3, 1)))
    c.add(Reference(sub, (10, 0)))
    used = []
    solids = c.extrude(used_extrusions=used)
    assert [type(s) for s in solids] == [Extruded] * 3
    assert [rounded(s.face.bounds()) for s in solids] == [[0, 0, 2, 1], [1, 0, 3, 1], [10, 0, 11, 1]]
    assert all(isinstance(s.face, Rectangle) for s in solids), "faces are copies, not merged polygons"
    for s in solids:
        assert rounded(s.limits) == [0, 0.22] and rounded(s.dilations) == [0, 0]
        assert s.axis == "z" and s.medium is SILICON
    assert len(used) == 1 and used[0] is tech.extrusion_specs[0]


@pytest.mark.parametrize("dilation, count, dilations", [(0.1, 2, [0.1, 0.1]), (-0.1, 1, [0, 0])])
def test_layer_dilation_is_carried_or_computed(dilation, count, dilations):
    mask = MaskSpec([CORE], [], "+", dilation)
    c = Component("c", make_tech(core_spec(mask))).add(CORE, Rectangle((0, 0), (2, 1)), Rectangle((1, 0), (3, 1)))
    solids = c.extrude()
    assert len(solids) == count and all(isinstance(s, Extruded) for s in solids)
    assert all(rounded(s.dilations) == dilations for s in solids)
    if dilation < 0:
        assert rounded(solids[0].face.bounds()) == [0.1, 0.1, 2.9, 0.9], "the union eroded with mitred joins"


def test_translated_layer_mask_moves_the_faces():
    mask = MaskSpec([CORE], [], "+", 0, (5, 0))
    c = Component("c", make_tech(core_spec(mask))).add(CORE, Rectangle((0, 0), (2, 1)))
    (solid,) = c.extrude()
    assert rounded(solid.face.bounds()) == [5, 0, 7, 1]
    assert rounded(c.structures[CORE][0].bounds()) == [0, 0, 2, 1]


def test_operation_becomes_a_constructive_solid():
    tech = make_tech(core_spec(MaskSpec(CORE) - MaskSpec(SLAB)), core_spec(MaskSpec(CORE) * MaskSpec(SLAB)))
    c = Component("c", tech).add(CORE, Rectangle((0, 0), (2, 1)))
    used = []
    (solid,) = c.extrude(used_extrusions=used)
    assert isinstance(solid, ConstructiveSolid) and solid.operation == "-"
    assert len(solid.operand1) == 1 and solid.operand2 == [], "an empty subtrahend still gives the solid"
    assert used == [tech.extrusion_specs[0]], "the intersection with nothing is certainly empty"


def test_disjoint_intersection_is_dropped_touching_is_kept():
    tech = make_tech(core_spec(MaskSpec(CORE) * MaskSpec(SLAB)))
    c = Component("c", tech).add(CORE, Rectangle((0, 0), (2, 1)))
    c.add(SLAB, Rectangle((2.001, 0), (4, 1)))
    assert c.extrude() == []
    c.add(SLAB, Rectangle((2, 1), (4, 2)))
    (solid,) = c.extrude()
    assert solid.operation == "*" and len(solid.operand1) == 1 and len(solid.operand2) == 2


def test_bounds_mask_covers_the_component_and_the_extension():
    tech = make_tech(core_spec(MaskSpec()))
    c = Component("c", tech).add(CORE, Rectangle((0, 0), (2, 1)))
    c.add_port(Port((3, 0.5), 180, PortSpec("p", 4, (0, 0.2), path_profiles={"x": (1, 0, (9, 0))}), extended=False))
    (solid,) = c.extrude()
    assert rounded(solid.face.bounds()) == [0, -1.5, 3, 2.5], "ports count, labels do not"
    (solid,) = c.extrude(port_extension=0.5)
    assert rounded(solid.face.bounds()) == [-0.5, -2, 3.5, 3]


def test_large_non_union_tree_falls_back_to_polygons():
    mask = MaskSpec(CORE) - MaskSpec(SLAB)
    c = Component("c", make_tech(core_spec(mask)))
    c.add(CORE, *[Rectangle((i, 0), (i + 0.5, 1)) for i in range(98)])
    c.add(SLAB, Rectangle((-1, 0.4), (100, 0.6)))
    (solid,) = c.extrude()
    assert isinstance(solid, ConstructiveSolid), "98 + 1 leaves: still a tree"
    c.add(CORE, Rectangle((200, 0), (201, 1)))
    solids = c.extrude()
    assert len(solids) == 197 and all(isinstance(s, Extruded) and isinstance(s.face, Polygon) for s in solids)
    assert sum(s.face.area() for s in solids) == pytest.approx(98 * 0.4 + 1)


# --- Flat road


@pytest.mark.parametrize("spec, heal, area", [
    (core_spec(), True, 3),
    (core_spec(MaskSpec([CORE, SLAB], [], "+", 0.1)), False, 3.2 * 1.2),
], ids=["healed", "operation-dilation"])
def test_flat_road_merges_the_polygons(spec, heal, area):
    c = Component("c", make_tech(spec)).add(CORE, Rectangle((0, 0), (2, 1)), Rectangle((1, 0), (3, 1)))
    (solid,) = c.extrude(heal=heal)
    assert isinstance(solid, Extruded) and isinstance(solid.face, Polygon)
    assert rounded(solid.dilations) == [0, 0] and solid.face.area() == pytest.approx(area)


@pytest.mark.parametrize("angle", [45, -20])
def test_sloped_walls_give_closed_polyhedra_of_the_prismatoid_volume(angle):
    spec = core_spec(angle=angle, limits=(0, 0.5))
    shapes = [Rectangle((0, 0), (4, 3)), Polygon([(6, 0), (11, 0), (11, 2), (8, 2), (8, 5), (6, 5)])]
    c = Component("c", make_tech(spec)).add(CORE, *shapes)
    solids = c.extrude()
    assert solids and all(isinstance(s, Polyhedron) for s in solids)
    volume = 0
    for s in solids:
        mesh = trimesh.Trimesh(s.vertices, s.triangles, process=False)
        assert mesh.is_watertight and mesh.is_winding_consistent
        volume += mesh.volume
    slope = numpy.tan(numpy.radians(angle))

    def section(z):  # the wall offset at z, seen from the top reference
        return sum(p.area() for p in zx.offset(shapes, round((0.5 - z) * slope, 5)))

    assert volume == pytest.approx(0.5 / 6 * (section(0) + 4 * section(0.25) + section(0.5)), rel=2e-4)


def test_empty_flat_mask_is_not_used():
    c = Component("c", make_tech(core_spec(MaskSpec(SLAB)))).add(CORE, Rectangle((0, 0), (1, 1)))
    used = []
    assert c.extrude(heal=True, used_extrusions=used) == [] and used == []
    assert c.extrude(used_extrusions=used) == [] and used == []


# --- Port extensions


def snapshot(component):
    return {layer: list(items) for layer, items in component.structures.items()}


def test_extension_merges_into_the_waveguide_and_is_undone():
    rib = PortSpec("Rib", 3, (-0.5, 0.75), path_profiles={"core": (0.5, 0, CORE), "slab": (2, 0, SLAB)})
    tech = make_tech(core_spec(), core_spec(MaskSpec(SLAB), medium=OXIDE, limits=(0, 0.1)))
    c = Component("c", tech).add(CORE, Rectangle((0, -0.25), (10, 0.25)))
    c.add_port(Port((0, 0), 0, rib), "in")
    c.add_port(strip_port((30, 0), 180), "far")
    c.add_port(strip_port((10, 0), 180, extended=False), "out")
    before = snapshot(c)
    solids = c.extrude(port_extension=2)
    core = [s for s in solids if s.medium is SILICON]
    assert [type(s.face) for s in core] == [Polygon, Path]
    assert rounded(core[0].face.bounds()) == [-2, -0.25, 10, 0.25], "merged; the unextended port adds nothing"
    assert rounded(core[1].face.bounds()) == [30, -0.25, 32, 0.25], "touching nothing: the bare path"
    (slab,) = [s for s in solids if s.medium is OXIDE]
    assert rounded(slab.face.bounds()) == [-2, -1, 0, 1]
    assert snapshot(c) == before and SLAB not in c.structures
    assert c.extrude() and snapshot(c) == before


# --- Technology mismatch and arguments


def test_mismatching_dependencies_warn_once():
    tech = make_tech(core_spec())
    other = make_tech(core_spec(limits=(0, 1)))
    c = Component("c", tech).add(CORE, Rectangle((0, 0), (1, 1)))
    c.add(Reference(Component("a", other).add(CORE, Rectangle((0, 0), (1, 1))), (5, 0)))
    c.add(Reference(Component("b", other), (9, 0)))
    c.add(Reference(Component("same", make_tech(core_spec())), (9, 0)))
    with pytest.warns(RuntimeWarning) as record:
        solids = c.extrude()
    assert [str(w.message) for w in record] == [
        "Technology for component a differs from this component's. Extrusion might lead to unexpected results."]
    assert len(solids) == 2


def test_matching_technology_does_not_warn():
    tech = make_tech(core_spec())
    c = Component("c", tech).add(Reference(Component("a", make_tech(core_spec())).add(CORE, Rectangle((0, 0), (1, 1)))))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(c.extrude()) == 1


def test_empty_component_gives_nothing():
    assert Component("c", make_tech(core_spec(MaskSpec()))).extrude() == []


def test_electrical_classification_picks_the_electrical_medium():
    spec = ExtrusionSpec(MaskSpec(CORE), {"optical": SILICON, "electrical": METAL}, (0, 1))
    c = Component("c", make_tech(spec)).add(CORE, Rectangle((0, 0), (1, 1)))
    assert c.extrude()[0].medium is SILICON
    assert c.extrude(classification="electrical")[0].medium is METAL


class Unjudgeable:
    def __bool__(self):
        raise ValueError("no")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"classification": "Optical"}, ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."),
    ({"classification": ""}, ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."),
    ({"heal": Unjudgeable()}, RuntimeError, "Unable to get truth value from 'heal'."),
])
def test_argument_errors(kwargs, error, message):
    c = Component("c", make_tech(core_spec())).add(CORE, Rectangle((0, 0), (1, 1)))
    with pytest.raises(error, match=exact(message)):
        c.extrude(**kwargs)


@pytest.mark.parametrize("heal, flat", [(None, False), (0, False), (2, True), (True, True), (0.0, False), (0.5, True)])
def test_heal_is_a_length_only_as_a_float(heal, flat):
    c = Component("c", make_tech(core_spec())).add(CORE, Rectangle((0, 0), (1, 1)))
    (solid,) = c.extrude(heal=heal)
    assert isinstance(solid.face, Polygon if flat else Rectangle)


def test_used_extrusions_other_than_a_list_are_ignored():
    c = Component("c", make_tech(core_spec())).add(CORE, Rectangle((0, 0), (1, 1)))
    assert len(c.extrude(used_extrusions=())) == 1
    assert len(c.extrude(extrusion_tolerance=-1)) == 1
