"""Polyhedron: construction from sequences and arrays, the closedness check
(against trimesh's verdict on damaged meshes), the mesh attributes and their
setters, the medium, equality, copies, PLY files, the simulation structure of
a mesh (with the retry without degenerate faces) and the stored JSON form."""
import copy
import json
import os
import re

import numpy
import orthovex
import pytest
import trimesh

import zelphane.extension as zx
from zelphane.extension import Polyhedron
from helpers import store_round_trip, store_round_trip_changed

MEDIUM = orthovex.Medium(permittivity=2.25)
OTHER = orthovex.Medium(permittivity=4.0)
TETRA_VERTICES = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TETRA_TRIANGLES = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]
CREATED_INVALID = "Created polyhedron is invalid. Make sure the mesh is closed and non-overlapping."
INVALID = "Polyhedron is invalid. Make sure the mesh is closed and non-overlapping."


def exact(message):
    return "^" + re.escape(message) + "$"


def tetrahedron(medium=MEDIUM):
    return Polyhedron(medium, TETRA_VERTICES, TETRA_TRIANGLES)


def sphere(subdivisions=2, radius=3.0):
    mesh = trimesh.creation.icosphere(subdivisions=subdivisions, radius=radius)
    return numpy.array(mesh.vertices), numpy.array(mesh.faces)


def test_construction_and_attributes():
    p = tetrahedron()
    assert p.vertices.dtype == numpy.float64 and p.vertices.shape == (4, 3)
    assert p.vertices.tolist() == [list(v) for v in TETRA_VERTICES]
    assert p.triangles.dtype == numpy.uint64 and p.triangles.tolist() == [list(t) for t in TETRA_TRIANGLES]
    assert p.medium is MEDIUM
    # The getters give new arrays.
    p.vertices[0, 0] = 7
    assert p.vertices[0, 0] == 0
    assert repr(p) == ("Polyhedron(vertices=[(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], triangles=[(0, 2, 1), "
                       "(0, 1, 3), (1, 2, 3), (0, 3, 2)], medium=Medium(permittivity=2.25))")
    assert str(p) == "Polyhedron with 4 vertices and 4 triangles"
    assert Polyhedron.__text_signature__ == "(medium, vertices, triangles)"
    assert Polyhedron.__doc__.splitlines()[0] == "Triangulated volumetric object."
    empty = Polyhedron(MEDIUM, [], [])
    assert empty.vertices.shape == (0, 3) and empty.triangles.shape == (0, 3)
    assert Polyhedron(medium=MEDIUM, triangles=numpy.zeros((0, 3), int), vertices=numpy.zeros((0, 3))) == empty


@pytest.mark.parametrize(
    "vertices, triangles",
    [
        (numpy.array(TETRA_VERTICES, dtype=numpy.float64), numpy.array(TETRA_TRIANGLES, dtype=numpy.int64)),
        (numpy.array(TETRA_VERTICES, dtype=numpy.int32), numpy.array(TETRA_TRIANGLES, dtype=numpy.uint8)),
        (numpy.array(TETRA_VERTICES, dtype=numpy.float32).T.copy().T, numpy.array(TETRA_TRIANGLES, numpy.uint64)),
        (numpy.asfortranarray(numpy.array(TETRA_VERTICES, float)), numpy.array(TETRA_TRIANGLES)[:, :]),
        (tuple(numpy.array(v) for v in TETRA_VERTICES), [numpy.array(t, numpy.int16) for t in TETRA_TRIANGLES]),
        ([[True, False, False] if v == (1, 0, 0) else v for v in TETRA_VERTICES], [list(t) for t in TETRA_TRIANGLES]),
    ],
    ids=["float64-int64", "int32-uint8", "float32", "fortran", "rows", "bool-lists"],
)
def test_array_and_sequence_forms_agree(vertices, triangles):
    assert Polyhedron(MEDIUM, vertices, triangles) == tetrahedron()


def test_coordinates_are_rounded_to_database_units():
    p = Polyhedron(MEDIUM, [(1.000004, -2.000006, 0.5)], [])
    assert p.vertices.tolist() == [[1.0, -2.00001, 0.5]]


def test_closedness():
    with pytest.raises(RuntimeError, match=exact(CREATED_INVALID)):
        Polyhedron(MEDIUM, TETRA_VERTICES, TETRA_TRIANGLES[:-1])
    flipped = [TETRA_TRIANGLES[0][::-1]] + TETRA_TRIANGLES[1:]
    with pytest.raises(RuntimeError, match=exact(CREATED_INVALID)):
        Polyhedron(MEDIUM, TETRA_VERTICES, flipped)
    with pytest.raises(RuntimeError, match=exact(CREATED_INVALID)):
        Polyhedron(MEDIUM, TETRA_VERTICES, TETRA_TRIANGLES * 2)
    two = Polyhedron(MEDIUM, TETRA_VERTICES * 2, TETRA_TRIANGLES + [tuple(i + 4 for i in t) for t in TETRA_TRIANGLES])
    assert len(two.triangles) == 8


def test_setters_keep_new_values_of_invalid_meshes():
    p = tetrahedron()
    p.properties["a"] = 1
    ident = p._id
    with pytest.raises(RuntimeError, match=exact(INVALID)):
        p.triangles = TETRA_TRIANGLES[:3]
    assert p.triangles.tolist() == [list(t) for t in TETRA_TRIANGLES[:3]]
    # The check concerns the triangles, so new vertices fail too, and stay.
    with pytest.raises(RuntimeError, match=exact(INVALID)):
        p.vertices = [(0, 0, 0), (2, 0, 0), (0, 2, 0), (0, 0, 2)]
    assert p.vertices[1, 0] == 2
    p.triangles = numpy.array(TETRA_TRIANGLES)
    assert p == Polyhedron(MEDIUM, [(0, 0, 0), (2, 0, 0), (0, 2, 0), (0, 0, 2)], TETRA_TRIANGLES)
    assert p._id == ident and p.properties["a"] == [1]


@pytest.mark.parametrize(
    "vertices, triangles, error, message",
    [
        ([(0, 0, float("nan"))], [], ValueError, "Argument 'vertices' must be finite and within the coordinate range."),
        (numpy.array([(0, 0, numpy.inf)]), [], ValueError,
         "Argument 'vertices' must be finite and within the coordinate range."),
        ([(0, 0, 1e14)], [], ValueError, "Argument 'vertices' must be finite and within the coordinate range."),
        (numpy.full((2, 3), -1e14), [], ValueError,
         "Argument 'vertices' must be finite and within the coordinate range."),
        (TETRA_VERTICES[:3], TETRA_TRIANGLES, ValueError, "Index 3 in 'triangles[1]' is beyond the 3 vertices."),
        ([], [(0, 1, 2), (2, 1, 0)], ValueError, "Index 0 in 'triangles[0]' is beyond the 0 vertices."),
        (numpy.zeros((2, 4)), [], RuntimeError, "Error parsing item 'vertices[0]'."),
        (numpy.zeros((2, 2)), [], RuntimeError, "Error parsing item 'vertices[0]'."),
        ("abc", [], RuntimeError, "Error parsing item 'vertices[0]'."),
        ([(0, 0, 0), (0, "1", 0)], [], RuntimeError, "Error parsing item 'vertices[1]'."),
        (5, [], TypeError, "'vertices' must be a sequence."),
        (None, [], TypeError, "'vertices' cannot be 'None'."),
        (TETRA_VERTICES, numpy.array([(0, 1, 2), (-1, 0, 1)]), RuntimeError, "Error parsing item 'triangles[1]'."),
        (TETRA_VERTICES, [(0, 1, 2), (2, 1, -1)], RuntimeError, "Error parsing item 'triangles[1]'."),
        (TETRA_VERTICES, [(0, 1, 2), (2, 1, 2**64)], RuntimeError, "Error parsing item 'triangles[1]'."),
        (TETRA_VERTICES, numpy.array(TETRA_TRIANGLES, float), RuntimeError, "Error parsing item 'triangles[0]'."),
        (TETRA_VERTICES, [(0, 1.0, 2)], RuntimeError, "Error parsing item 'triangles[0]'."),
        (TETRA_VERTICES, numpy.zeros((2, 4), int), RuntimeError, "Error parsing item 'triangles[0]'."),
        (TETRA_VERTICES, [(0, 1)], RuntimeError, "Error parsing item 'triangles[0]'."),
        (TETRA_VERTICES, "012", RuntimeError, "Error parsing item 'triangles[0]'."),
        (TETRA_VERTICES, None, TypeError, "'triangles' cannot be 'None'."),
    ],
)
def test_bad_meshes(vertices, triangles, error, message):
    with pytest.raises(error, match=exact(message)):
        Polyhedron(MEDIUM, vertices, triangles)
    p = tetrahedron()
    with pytest.raises(error, match=exact(message)):
        if "'vertices" in message or message.startswith("Index"):
            p.vertices = vertices
        else:
            p.triangles = triangles
    assert p == tetrahedron(), "a failed conversion leaves the mesh as it was"


def test_deleting_mesh_attributes_is_refused():
    p = tetrahedron()
    with pytest.raises(TypeError, match=exact("'vertices' cannot be 'None'.")):
        del p.vertices
    with pytest.raises(TypeError, match=exact("'triangles' cannot be 'None'.")):
        del p.triangles
    assert p == tetrahedron()


def test_medium():
    p = tetrahedron()
    c = p.copy()
    p.medium = OTHER
    assert p.medium is OTHER and c.medium is MEDIUM
    assert p != c and p == tetrahedron(OTHER)
    with pytest.raises(TypeError, match=exact("'medium' cannot be 'None'.")):
        p.medium = None
    with pytest.raises(TypeError, match=exact("Cannot delete the 'medium' attribute.")):
        del p.medium
    with pytest.raises(TypeError, match=exact("'medium' cannot be 'None'.")):
        Polyhedron(None, TETRA_VERTICES, TETRA_TRIANGLES)
    assert p.medium is OTHER


def test_equality():
    p = tetrahedron()
    assert p == tetrahedron() and not (p != tetrahedron())
    assert p == tetrahedron(orthovex.Medium(permittivity=2.25)), "media compare by content"
    assert p != tetrahedron(OTHER)
    reordered = Polyhedron(MEDIUM, TETRA_VERTICES, TETRA_TRIANGLES[1:] + TETRA_TRIANGLES[:1])
    assert p != reordered, "order matters"
    assert p != Polyhedron(MEDIUM, [(x + 1e-5, y, z) for x, y, z in TETRA_VERTICES], TETRA_TRIANGLES)
    assert (p == 5) is False and (p == zx.Rectangle((0, 0), (1, 1))) is False
    with pytest.raises(TypeError):
        p < p


@pytest.mark.parametrize(
    "copier", [lambda o: o.copy(), copy.copy, copy.deepcopy, lambda o: o.__deepcopy__([], 1, x=2)],
    ids=["copy", "copy.copy", "deepcopy", "any-arguments"],
)
def test_copies(copier):
    p = tetrahedron()
    p.properties["k"] = 1
    c = copier(p)
    assert type(c) is Polyhedron and c is not p and c == p and c._id != p._id
    assert c.medium is MEDIUM and c.properties["k"] == [1]
    c.vertices = c.vertices * 2
    c.properties["k"] = 2
    assert p == tetrahedron() and p.properties["k"] == [1]


def test_deep_copies_of_python_values_keep_sharing():
    p = tetrahedron()
    first, second = copy.deepcopy([p, {"again": p}])
    assert first is second["again"] and first is not p and first == p


def test_uninitialised_object_raises():
    p = Polyhedron.__new__(Polyhedron)
    for read in (lambda: p.vertices, lambda: p.triangles, lambda: p.medium, p.copy, p.to_orthovex, lambda: repr(p)):
        with pytest.raises(RuntimeError):
            read()
    with pytest.raises(RuntimeError):
        p.medium = MEDIUM
    p.__init__(MEDIUM, TETRA_VERTICES, TETRA_TRIANGLES)
    assert p == tetrahedron()


def test_write_ply(tmp_path, monkeypatch):
    p = Polyhedron(MEDIUM, [(0, 0, 0), (1.5, 0, 0), (0, 1, 0), (0, 0, -0.00001)], TETRA_TRIANGLES)
    target = tmp_path / "mesh.ply"
    assert p.write_ply(target) is p
    assert target.read_text() == (
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "element face 4\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1.5 0 0\n0 1 0\n0 0 -1e-05\n3 0 2 1\n3 0 1 3\n3 1 2 3\n3 0 3 2\n")
    # The mesh library reads it back as the same mesh.
    loaded = trimesh.load(str(target), process=False)
    assert numpy.allclose(loaded.vertices, p.vertices) and (loaded.faces == p.triangles).all()

    monkeypatch.chdir(tmp_path)
    assert p.write_ply(filename="") is p
    (generated,) = [name for name in os.listdir(tmp_path) if name != "mesh.ply"]
    assert re.fullmatch(r"polyhedron_0x[0-9a-f]+\.ply", generated)
    missing = str(tmp_path / "no" / "such.ply")
    with pytest.raises(RuntimeError, match=exact(f"Error writing '{missing}'.")):
        p.write_ply(missing)
    with pytest.raises(TypeError):
        p.write_ply(5)
    with pytest.raises(ValueError):
        p.write_ply("a\0b")


def test_to_orthovex():
    vertices, faces = sphere(1)
    p = Polyhedron(MEDIUM, vertices, faces)
    structure = p.to_orthovex()
    assert type(structure) is orthovex.Structure and structure.args == ()
    assert set(structure.kwargs) == {"geometry", "medium"} and structure.medium is MEDIUM
    mesh = structure.geometry
    assert type(mesh) is orthovex.TriangleMesh
    assert numpy.allclose(mesh.triangles, p.vertices[p.triangles.astype(int)])


def test_to_orthovex_drops_degenerate_faces_once_refused():
    # Two faces without area (loops (4, 4) and (6, 6) cancel themselves) keep
    # the mesh closed but are refused by the package at first.
    vertices = TETRA_VERTICES + [(2, 0, 0), (3, 0, 0), (4, 0, 0), (5, 0, 0)]
    triangles = TETRA_TRIANGLES + [(4, 4, 5), (6, 6, 7)]
    structure = Polyhedron(MEDIUM, vertices, triangles).to_orthovex()
    assert structure.geometry.triangles.shape == (4, 3, 3)


def test_to_orthovex_passes_package_errors_on(monkeypatch):
    def refuse(cls, triangles):
        raise ValueError("refused")

    monkeypatch.setattr(orthovex.TriangleMesh, "from_triangles", classmethod(refuse))
    with pytest.raises(ValueError, match="refused"):
        tetrahedron().to_orthovex()


def test_json_form():
    p = tetrahedron()
    p.properties["name"] = "t"
    (loaded,) = store_round_trip(p)
    assert loaded == p and loaded.medium == MEDIUM and loaded.properties["name"] == [b"t"]
    _, data = zx._export(p)
    form = json.loads(data)["data"][p._id]
    assert form["type"] == 16 and form["type_version"] == "0.0"
    assert form["vertices"] == [0, 0, 0, 100000, 0, 0, 0, 100000, 0, 0, 0, 100000]
    assert form["triangles"] == [i for t in TETRA_TRIANGLES for i in t]

    def nest(form):
        form["vertices"] = [form["vertices"][i:i + 3] for i in range(0, 12, 3)]

    assert store_round_trip_changed(p, nest) == p

    def drop(form):
        del form["triangles"]

    with pytest.raises(RuntimeError, match="key 'triangles' not found"):
        store_round_trip_changed(p, drop)

    def far(form):
        form["vertices"][0] = 10**19

    with pytest.raises(RuntimeError, match="Polyhedron coordinate out of range."):
        store_round_trip_changed(p, far)


@pytest.mark.parametrize(
    "change, index, triangle, count",
    [
        (lambda form: form["triangles"].__setitem__(5, 4), 4, 1, 4),
        (lambda form: form["triangles"].__setitem__(0, 7), 7, 0, 4),
        (lambda form: form["triangles"].__setitem__(11, -1), 2**64 - 1, 3, 4),
        (lambda form: form["triangles"].__setitem__(5, 2**64 - 1), 2**64 - 1, 1, 4),
        (lambda form: form["triangles"].__setitem__(5, 1.5e19), 2**63 - 1, 1, 4),
        (lambda form: form.__setitem__("triangles", [[0, 2, 1], [0, 1, 9, 5]]), 9, 1, 4),
        (lambda form: form.__setitem__("vertices", form["vertices"][:9]), 3, 1, 3),
        (lambda form: form.__setitem__("vertices", []), 0, 0, 0),
    ],
    ids=["count", "beyond", "negative", "largest", "float", "nested", "fewer-vertices", "no-vertices"],
)
def test_stored_form_refuses_indices_beyond_the_vertices(change, index, triangle, count):
    # Such an index would make the simulation mesh read past the vertex
    # array (or, wrapped to -1, silently take the last vertex).
    with pytest.raises(RuntimeError,
                       match=exact(f"Polyhedron index {index} in triangle {triangle} is beyond the {count} vertices.")):
        store_round_trip_changed(tetrahedron(), change)


def _damaged(rng, faces):
    faces = faces.copy()
    kind = rng.integers(5)
    if kind == 0:  # flip some faces
        chosen = rng.choice(len(faces), rng.integers(1, 4), replace=False)
        faces[chosen] = faces[chosen][:, ::-1]
    elif kind == 1:  # repeat some faces
        faces = numpy.concatenate([faces, faces[rng.choice(len(faces), rng.integers(1, 3))]])
    elif kind == 2:  # drop a pair
        faces = numpy.delete(faces, rng.choice(len(faces), 2, replace=False), axis=0)
    elif kind == 3:  # rotate the corners of a face: the same face, still closed
        i = rng.integers(len(faces))
        faces[i] = numpy.roll(faces[i], 1)
    return faces


def test_closedness_agrees_with_trimesh():
    rng = numpy.random.default_rng(11)
    vertices, faces = sphere(1)
    both = numpy.concatenate([vertices, vertices + 10]), numpy.concatenate([faces, faces + len(vertices)])
    verdicts = []
    for round_ in range(120):
        points, mesh_faces = both if round_ % 3 == 0 else (vertices, faces)
        damaged = _damaged(rng, mesh_faces)
        peer = trimesh.Trimesh(points, damaged, process=False)
        expected = bool(peer.is_watertight and peer.is_winding_consistent)
        try:
            Polyhedron(MEDIUM, points, damaged)
            closed = True
        except RuntimeError as error:
            assert str(error) == CREATED_INVALID
            closed = False
        assert closed == expected, round_
        verdicts.append(closed)
    assert 10 < sum(verdicts) < 110


@pytest.mark.parametrize("subdivisions", [0, 3])
def test_meshes_keep_trimesh_volume(subdivisions):
    vertices, faces = sphere(subdivisions)
    vertices = numpy.round(vertices, 5)  # on the database grid already
    source = trimesh.Trimesh(vertices, faces, process=False)
    p = Polyhedron(MEDIUM, vertices, faces)
    (loaded,) = store_round_trip(p)
    for mesh in (p, loaded, p.copy()):
        peer = trimesh.Trimesh(mesh.vertices, mesh.triangles, process=False)
        assert peer.is_watertight and peer.is_winding_consistent
        assert peer.volume > 0 and peer.volume == pytest.approx(source.volume, rel=1e-9)
    tetra = trimesh.Trimesh(tetrahedron().vertices, tetrahedron().triangles, process=False)
    assert tetra.volume == pytest.approx(1 / 6)


def test_large_mesh_round_trip():
    vertices, faces = sphere(5)
    p = Polyhedron(MEDIUM, vertices, faces)
    assert numpy.array_equal(p.triangles, faces) and numpy.allclose(p.vertices, vertices, atol=5e-6)
    p.triangles = p.triangles
    p.vertices = p.vertices
    assert Polyhedron(MEDIUM, p.vertices, p.triangles) == p
