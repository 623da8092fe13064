import math
import threading

import numpy as np
import orthovex
import pytest
import shapely

import zelphane.extension as zx
from helpers import two_arm_design


@pytest.fixture(scope="module")
def technology():
    return zx.basic_technology()


def scene_of(component, technology=None):
    return zx._ViewportScene.from_component(component, technology)


def mesh_checks(geometry, record, outline):
    """Triangles of one record cover the outline's area, lie inside it and its
    edges run along the outline."""
    first, count = record["triangle_range"]
    vertices = geometry["mesh_vertices"]
    triangles = geometry["triangles"][first : first + count]
    v0, v1 = record["mesh_vertex_range"]
    assert np.all((triangles >= v0) & (triangles < v0 + v1))
    corners = vertices[triangles]
    area = 0.5 * np.abs(
        (corners[:, 1, 0] - corners[:, 0, 0]) * (corners[:, 2, 1] - corners[:, 0, 1])
        - (corners[:, 2, 0] - corners[:, 0, 0]) * (corners[:, 1, 1] - corners[:, 0, 1])
    )
    assert area.sum() == pytest.approx(outline.area, rel=1e-9)
    grown = outline.buffer(1e-6)
    for centroid in corners.mean(axis=1):
        assert grown.contains(shapely.Point(*centroid))
    e0, e1 = record["edge_range"]
    edges = geometry["edges"][e0 : e0 + e1]
    assert np.all((edges >= v0) & (edges < v0 + v1))
    lengths = np.linalg.norm(vertices[edges[:, 0]] - vertices[edges[:, 1]], axis=1)
    assert lengths.sum() == pytest.approx(outline.length, rel=1e-9)


def outline_of(geometry, record):
    coordinates = geometry["coordinates"]
    ring_ends = geometry["ring_ends"]
    r0, rn = record["ring_range"]
    start = record["coordinate_range"][0]
    rings = []
    for end in ring_ends[r0 : r0 + rn]:
        rings.append(coordinates[start:end])
        start = end
    return shapely.Polygon(rings[0], rings[1:])


class TestFromComponent:
    def test_cells_breadth_first_and_shared(self, technology):
        leaf = zx.Component("leaf", technology=technology)
        leaf.add("WG_CORE", zx.Rectangle((0, 0), (1, 1)))
        mid = zx.Component("mid", technology=technology)
        mid.add_reference(zx.Reference(leaf, (5, 0)))
        other = zx.Component("other", technology=technology)
        other.add("WG_CLAD", zx.Rectangle((0, 0), (2, 2)))
        top = zx.Component("top", technology=technology)
        top.add_reference(zx.Reference(mid))
        top.add_reference(zx.Reference(other, (0, 10), columns=2, rows=5, spacing=(3, 4)))
        top.add_reference(zx.Reference(leaf, (-3, 0)))
        top.add_reference(zx.Reference(other, columns=0))
        scene = scene_of(top)
        cells = scene.cells()
        assert [c["name"] for c in cells] == ["top", "mid", "other", "leaf"]
        assert [c["id"] for c in cells] == [0, 1, 2, 3]
        assert list(cells[0]) == [
            "id", "name", "bounds", "bounds_valid", "geometry_slot", "geometry_range", "placement_range",
            "label_range", "port_range", "connection_range", "effective_geometry_count",
            "effective_instance_count",
        ]
        placements = scene.placements()
        assert [(p["parent_cell"], p["child_cell"]) for p in placements] == [(0, 1), (0, 2), (0, 3), (0, 2), (1, 3)]
        assert placements[1]["columns"] == 2 and placements[1]["rows"] == 5
        assert placements[1]["spacing"] == (3.0, 4.0) and placements[1]["origin"] == (0.0, 10.0)
        assert placements[3]["columns"] == 0
        metadata = scene.metadata()
        assert metadata["instance_count"] == 1 + 10 + 1 + 0 + 1
        assert metadata["hierarchy_depth"] == 2
        # mid (1 leaf) + 10 others + leaf; the empty array adds nothing.
        assert cells[0]["effective_geometry_count"] == 12
        assert cells[0]["effective_instance_count"] == 12
        assert cells[1]["effective_geometry_count"] == 1 and cells[1]["bounds_valid"]
        assert np.array(metadata["bounds"]) == pytest.approx(np.array(top.bounds()))
        assert metadata["effective_geometry_count"] == 12

    def test_single_cell(self, technology):
        cell = zx.Component("alone", technology=technology)
        cell.add("WG_CORE", zx.Rectangle((0, 0), (1, 1)))
        scene = scene_of(cell)
        metadata = scene.metadata()
        assert (metadata["cell_count"], metadata["hierarchy_depth"], metadata["instance_count"]) == (1, 0, 0)
        assert metadata["file_backed"] is False and metadata["cache_hit"] is False
        assert metadata["sidecar_path"] == ""
        assert repr(scene) == str(scene) == "_ViewportScene(name='alone', cells=1)"

    def test_metadata_keys(self, technology):
        scene = scene_of(zx.Component("empty", technology=technology))
        assert list(scene.metadata()) == [
            "name", "bounds", "bounds_valid", "file_backed", "cache_hit", "sidecar_path", "top_cell",
            "cell_count", "hierarchy_depth", "layer_count", "geometry_count", "placement_count", "instance_count",
            "effective_geometry_count", "coordinate_count", "mesh_vertex_count", "triangle_count", "edge_count",
            "mapped_geometry_bytes", "retained_geometry_bytes", "mapped_placement_bytes",
            "retained_placement_bytes", "direct_field_path", "direct_field_cache_hit", "direct_field_width",
            "direct_field_height", "direct_field_plane_count", "mapped_direct_field_bytes",
            "retained_direct_field_bytes", "label_count", "port_count", "connection_count",
        ]
        assert scene.metadata()["bounds_valid"] is False
        geometry = scene.geometry()
        assert geometry["coordinates"].shape == (0, 2) and geometry["triangles"].shape == (0, 3)
        assert geometry["ring_ends"].dtype == np.uint64 and geometry["edges"].shape == (0, 2)

    def test_layers_sorted_with_technology_styles(self, technology):
        cell = zx.Component("c", technology=technology)
        cell.add((7, 3), zx.Rectangle((0, 0), (1, 1)))
        cell.add("WG_CORE", zx.Rectangle((0, 0), (1, 1)))
        cell.add((1, 0), zx.Label("only a label", (0, 0)))
        layers = scene_of(cell).layers()
        assert [layer["layer"] for layer in layers] == [(1, 0), (2, 0), (7, 3)]
        assert list(layers[0]) == ["id", "layer", "name", "description", "color", "pattern"]
        core_layer = technology.layers["WG_CORE"]
        assert layers[1]["name"] == "WG_CORE" and layers[1]["description"] == core_layer.description
        # Unnamed layers take the hatch |layer - datatype| mod 14 + 2.
        assert layers[2]["name"] == "" and layers[2]["pattern"] == "|"
        assert all(len(layer["color"]) == 4 for layer in layers)

    def test_meshes_match_outlines(self, technology):
        cell = zx.Component("shapes", technology=technology)
        cell.add("WG_CORE", zx.Rectangle((0, 0), (3, 2)))
        cell.add("WG_CORE", zx.Polygon([(0, 0), (10, 0), (10, 10), (5, 3), (0, 10)]))
        cell.add("WG_CLAD", zx.Circle(5, center=(20, 0)))
        ring = zx.Circle(10, inner_radius=6, center=(0, 40))
        cell.add("WG_CLAD", ring)
        holed = zx.boolean([zx.Rectangle((30, 30), (40, 40))], [zx.Rectangle((33, 33), (36, 36))], "-")
        cell.add("SLAB", *holed)
        scene = scene_of(cell)
        geometry = scene.geometry()
        records = geometry["records"]
        assert list(records[0]) == [
            "id", "cell", "layer", "source_type", "bounds", "coordinate_range", "ring_range",
            "mesh_vertex_range", "triangle_range", "edge_range",
        ]
        assert sorted(r["source_type"] for r in records) == ["circle", "circle", "polygon", "polygon", "rectangle"]
        for record in records:
            outline = outline_of(geometry, record)
            if record["source_type"] == "circle":
                # Circles mesh as rings plus triangles with vertices of their own.
                first, count = record["triangle_range"]
                assert count > 0
                corners = geometry["mesh_vertices"][geometry["triangles"][first : first + count]]
                area = 0.5 * np.abs(
                    (corners[:, 1, 0] - corners[:, 0, 0]) * (corners[:, 2, 1] - corners[:, 0, 1])
                    - (corners[:, 2, 0] - corners[:, 0, 0]) * (corners[:, 1, 1] - corners[:, 0, 1])
                )
                assert area.sum() == pytest.approx(outline.area, rel=1e-9)
            else:
                mesh_checks(geometry, record, outline)
            (x0, y0), (x1, y1) = record["bounds"]
            assert outline.bounds == pytest.approx((x0, y0, x1, y1))

    def test_self_touching_outline_takes_the_repair_path(self, technology):
        cell = zx.Component("eight", technology=technology)
        figure_eight = [(0, 0), (2, 0), (2, 2), (4, 2), (4, 4), (2, 4), (2, 2), (0, 2)]
        cell.add("WG_CORE", zx.Polygon(figure_eight))
        geometry = scene_of(cell).geometry()
        (record,) = geometry["records"]
        first, count = record["triangle_range"]
        corners = geometry["mesh_vertices"][geometry["triangles"][first : first + count]]
        area = 0.5 * np.abs(
            (corners[:, 1, 0] - corners[:, 0, 0]) * (corners[:, 2, 1] - corners[:, 0, 1])
            - (corners[:, 2, 0] - corners[:, 0, 0]) * (corners[:, 1, 1] - corners[:, 0, 1])
        )
        assert area.sum() == pytest.approx(8.0, rel=1e-9)

    def test_labels_ports_and_connections(self, technology):
        top, first, second = two_arm_design(technology, second_rotation=90)
        top.add_virtual_connection(first, "P1", second, "missing")
        top.add("WG_CORE", zx.Label("text", (1, 2), anchor="SE", rotation=30, scaling=2, x_reflection=True))
        scene = scene_of(top)
        (label,) = scene.labels()
        assert label == {
            "id": 0, "cell": 0, "layer": 0, "text": "text", "origin": (1.0, 2.0), "rotation": 30.0,
            "scaling": 2.0, "anchor": "SE", "x_reflection": True,
        }
        ports = scene.ports()
        assert [(p["cell"], p["name"], p["kind"]) for p in ports] == [(1, "P0", "planar"), (1, "P1", "planar")]
        assert ports[1]["center"] == (10.0, 0.0, 0.0)
        assert ports[1]["input_direction"] == pytest.approx(180.0)
        assert ports[1]["width"] > 0 and ports[1]["electrical"] is False
        (connection,) = scene.connections()
        assert connection["endpoint_names"] == ("P1", "P0")
        assert connection["centers"][0] == pytest.approx((10.0, 0.0))
        assert connection["centers"][1] == pytest.approx((20.0, 0.0))
        assert connection["normals"][1] == pytest.approx((0.0, 1.0), abs=1e-12)
        assert scene.cells()[0]["connection_range"] == (0, 1)

    def test_bounds_and_validity_propagate(self, technology):
        leaf = zx.Component("leaf", technology=technology)
        leaf.add("WG_CORE", zx.Rectangle((0, 0), (1, 2)))
        empty = zx.Component("empty", technology=technology)
        holder = zx.Component("holder", technology=technology)
        holder.add_reference(zx.Reference(leaf, (10, 0), rotation=90))
        holder.add_reference(zx.Reference(empty))
        cells = scene_of(holder).cells()
        assert cells[0]["bounds_valid"] and not cells[2]["bounds_valid"]
        (x0, y0), (x1, y1) = cells[0]["bounds"]
        assert (x0, y0, x1, y1) == pytest.approx((8.0, 0.0, 10.0, 1.0))

    def test_argument_errors(self, technology):
        with pytest.raises(TypeError, match="Argument 'component' must be a Component instance."):
            zx._ViewportScene.from_component("top")
        with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
            zx._ViewportScene.from_component(zx.Component("c", technology=technology), 3)
        with pytest.raises(TypeError):
            zx._ViewportScene()

    def test_explicit_technology_styles_layers(self, technology):
        cell = zx.Component("c", technology=technology)
        cell.add((2, 0), zx.Rectangle((0, 0), (1, 1)))
        other = zx.Technology(
            "other", "1", {"MINE": zx.LayerSpec((2, 0), "mine", (255, 0, 0, 128), "xx")}, [], {},
            orthovex.Medium(permittivity=1.0),
        )
        (layer,) = zx._ViewportScene.from_component(cell, other).layers()
        assert (layer["name"], layer["description"], layer["color"], layer["pattern"]) == (
            "MINE", "mine", (255, 0, 0, 128), "xx"
        )

    def test_threads_share_one_scene(self, technology):
        cell = zx.Component("c", technology=technology)
        for k in range(50):
            cell.add("WG_CORE", zx.Circle(1, center=(3 * k, 0)))
        scene = scene_of(cell)
        expected = scene.geometry()["triangles"].sum()
        results = []

        def work():
            for _ in range(5):
                results.append(scene.geometry()["triangles"].sum() == expected and len(scene.cells()) == 1)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(results) == 20 and all(results)
