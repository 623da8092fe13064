/*
 * Binds triangulated solids to Python: construction from sequences, mesh properties, PLY output
 * and conversion to the simulation package's geometry. Input is first converted into local
 * vectors, then its indices are checked against the vertex count, and only then does it reach the
 * shared core object. An open mesh is reported as an error but kept, whereas indices out of range
 * are refused and leave the object as it was. The static registration objects hand the type setup
 * and the geometry conversion to the registries at load time.
 */
#include "solid/PolyhedronObject.hpp"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "object/CoreCall.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/Units.hpp"
#include "solid/SolidConverters.hpp"
#include "solid/Structure3DBinding.hpp"
#include "solid/Structure3DDispatch.hpp"
#include "technology/OrthovexBaseModel.hpp"

namespace zelk::python {

using zelk::Polyhedron;

namespace {

constexpr const char* created_invalid_message =
    "Created polyhedron is invalid. Make sure the mesh is closed and non-overlapping.";
constexpr const char* invalid_message = "Polyhedron is invalid. Make sure the mesh is closed and non-overlapping.";

// A named function, because core_type_spec takes the comparison as a template argument.
bool polyhedron_equal(const Polyhedron& a, const Polyhedron& b) { return structures3d_equal(a, b); }

// The closedness of a mesh no other thread can reach yet, with the
// interpreter released: large meshes take a while.
bool closed_unshared(const Polyhedron& polyhedron, bool& closed) {
    // The return value tells whether the check ran, not whether the mesh is closed; that answer is
    // in closed, and is meaningful only after true.
    return without_interpreter([&] { closed = polyhedron.is_closed(); });
}

int polyhedron_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"medium", "vertices", "triangles", nullptr};
    PyObject* medium_arg = nullptr;
    PyObject* vertices_arg = nullptr;
    PyObject* triangles_arg = nullptr;
    // The "O" format gives borrowed references, so the early returns have nothing to release.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:Polyhedron", const_cast<char**>(keywords), &medium_arg,
                                     &vertices_arg, &triangles_arg))
        return -1;
    std::vector<Point3> vertices;
    std::vector<Triangle> triangles;
    if (!vertex3_list_from_python(vertices_arg, "vertices", true, vertices)) return -1;
    if (!index3_list_from_python(triangles_arg, "triangles", true, triangles)) return -1;
    // Must precede anything that looks vertices up by index. With 4 vertices the highest usable
    // index is 3.
    if (!indices_within(triangles, vertices.size(), "triangles")) return -1;
    if (medium_arg == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'medium' cannot be 'None'.");
        return -1;
    }
    std::shared_ptr<Polyhedron> polyhedron;
    // Allocation can throw, and a C++ exception must not travel through the interpreter's C
    // frames.
    if (!guarded([&] {
            polyhedron =
                std::make_shared<Polyhedron>(make_orthovex_base_model(medium_arg), std::move(vertices), std::move(triangles));
        }))
        return -1;
    bool closed = false;
    // Runs before install_core: until then only this call holds the mesh, which is what allows
    // releasing the interpreter.
    if (!closed_unshared(*polyhedron, closed)) return -1;
    // An invalid mesh stays installed, so it can be inspected.
    install_core<Polyhedron>(self, polyhedron);
    // Returning -1 makes a plain Polyhedron(...) call raise without yielding the object. The
    // installed mesh is visible only where the caller already holds the object, as when calling
    // __init__ on it directly.
    if (!closed) {
        PyErr_SetString(PyExc_RuntimeError, created_invalid_message);
        return -1;
    }
    return 0;
}

PyObject* polyhedron_get_vertices(PyObject* self, void*) {
    const auto polyhedron = core_of<Polyhedron>(self);
    return polyhedron ? points3_to_numpy(polyhedron->vertices) : nullptr;
}

// New vertices stay in place even when the mesh is invalid; vertices that
// the triangles' indices reach beyond are refused first.
int polyhedron_set_vertices(PyObject* self, PyObject* value, void*) {
    std::vector<Point3> vertices;
    if (!vertex3_list_from_python(value, "vertices", true, vertices)) return -1;
    // Fetched after the conversion, so the triangles compared below are the ones the object has
    // now.
    const auto polyhedron = core_of<Polyhedron>(self);
    if (!polyhedron) return -1;
    // A mesh with the triangle (1, 2, 3) needs at least 4 vertices; assigning 3 returns here with
    // the old vertices still in place.
    if (!indices_within(polyhedron->triangles, vertices.size(), "triangles")) return -1;
    polyhedron->vertices = std::move(vertices);
    bool closed = false;
    // Unlike in the constructor, the interpreter is not released: the mesh already belongs to a
    // Python object, and another thread could change it during the check.
    if (!guarded([&] { closed = polyhedron->is_closed(); })) return -1;
    if (!closed) {
        PyErr_SetString(PyExc_RuntimeError, invalid_message);
        return -1;
    }
    return 0;
}

PyObject* polyhedron_get_triangles(PyObject* self, void*) {
    const auto polyhedron = core_of<Polyhedron>(self);
    return polyhedron ? triangles_to_numpy(polyhedron->triangles) : nullptr;
}

int polyhedron_set_triangles(PyObject* self, PyObject* value, void*) {
    std::vector<Triangle> triangles;
    if (!index3_list_from_python(value, "triangles", true, triangles)) return -1;
    // Only tests that there is a core; the owning pointer taken next is the one used.
    if (!core_of<Polyhedron>(self)) return -1;
    // Held: other threads run while the new triangles are checked, still
    // private to this call.
    const std::shared_ptr<Polyhedron> polyhedron = as_core_object<Polyhedron>(self)->core;
    // Has neither medium nor vertices and merely carries the new triangles, so the object keeps
    // its old ones until the range check has passed.
    Polyhedron candidate(nullptr, {}, std::move(triangles));
    bool closed = false;
    if (!closed_unshared(candidate, closed)) return -1;
    // Comes after the closedness check on purpose: another thread may have assigned fewer vertices
    // while the interpreter was released, and a size compared earlier would be out of date.
    if (!indices_within(candidate.triangles, polyhedron->vertices.size(), "triangles")) return -1;
    // Stored even when open. Leaving one face out of a tetrahedron, for example, replaces the
    // triangles and then raises RuntimeError.
    polyhedron->triangles = std::move(candidate.triangles);
    if (!closed) {
        PyErr_SetString(PyExc_RuntimeError, invalid_message);
        return -1;
    }
    return 0;
}

PyObject* polyhedron_write_ply(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", nullptr};
    PyObject* path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:write_ply", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path))
        return nullptr;
    // PyUnicode_FSConverter produces a new bytes object, which this call now owns.
    PyRef held = PyRef::steal(path);
    const auto polyhedron = core_of<Polyhedron>(self);
    if (!polyhedron) return nullptr;
    // Points into the bytes object, so held must outlive its last use in the error message below.
    const char* given = PyBytes_AS_STRING(held.get());
    bool written = false;
    int failure = 0;
    InterruptCheck interrupt = signal_interrupt_check();
    if (!guarded([&] {
            // Built inside the guard because copying the name can throw.
            std::string name(given, static_cast<size_t>(PyBytes_GET_SIZE(held.get())));
            written = polyhedron->write_ply(name, &failure, &interrupt);
        }))
        return nullptr;
    // Ctrl-C while the file was handed to a FIFO's reader.
    if (interrupt.stopped() && PyErr_Occurred()) return nullptr;
    // Tested after the interrupt, so an exception from a signal handler is not replaced by a write
    // error. Lack of memory keeps its own exception type; other failures become RuntimeError.
    if (!written && failure == ENOMEM) return PyErr_NoMemory();
    if (!written) {
        PyErr_Format(PyExc_RuntimeError, "Error writing '%s'.", given);
        return nullptr;
    }
    return Py_NewRef(self);
}

// Python reads the part before "--" as the call signature. In the example, the first triangle runs
// the edge between vertices 0 and 1 from 1 to 0 and the second from 0 to 1, as a closed mesh
// requires.
constexpr const char* polyhedron_doc =
    "Polyhedron(medium, vertices, triangles)\n--\n\n"
    "Triangulated volumetric object.\n\n"
    "Args:\n"
    "    medium (Medium): Medium of the polyhedron.\n"
    "    vertices (Sequence[Sequence[float]]): Vertex coordinates (x, y, z).\n"
    "    triangles (Sequence[Sequence[int]]): Indices of the vertices of each\n"
    "      triangle of the surface.\n\n"
    "The order of the indices of each triangle gives its outward normal by\n"
    "the counter-clockwise rule; all normals must be set correctly. The mesh\n"
    "must be closed: every edge is used once in each direction.\n\n"
    "Example:\n"
    "    >>> vertices = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]\n"
    "    >>> triangles = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]\n"
    "    >>> tetrahedron = Polyhedron(medium, vertices, triangles)";

int prepare_polyhedron() {
    CoreTypeSpec spec =
        core_type_spec<Polyhedron, polyhedron_equal>("zelphane.Polyhedron", polyhedron_doc, polyhedron_init);
    spec.methods = {
        {"write_ply", method_cast(polyhedron_write_ply), METH_VARARGS | METH_KEYWORDS,
         "write_ply(self, filename)\n--\n\nWrite this polyhedron to an ASCII PLY file.\n\n"
         "Args:\n    filename (str | PathLike): Output file name; an empty name is replaced by a\n"
         "      generated one.\n\nReturns:\n    This polyhedron."},
    };
    for (const PyMethodDef& method :
         structure3d_methods(false, "to_orthovex(self)\n--\n\nCreate a Orthovex structure from this polyhedron.\n\n"
                                    "Returns:\n    orthovex.Structure"))
        spec.methods.push_back(method);
    spec.getset = {
        {"vertices", polyhedron_get_vertices, polyhedron_set_vertices, "ndarray: Vertices of the polyhedron.",
         nullptr},
        {"triangles", polyhedron_get_triangles, polyhedron_set_triangles,
         "ndarray: Indices of vertices for each triangle in the polyhedron surface.", nullptr},
        structure3d_medium_getset(),
        properties_getset<Polyhedron>(),
        id_getset<Polyhedron>(),
    };
    fill_structure3d_type(polyhedron_type, std::move(spec));
    return 0;
}

// Only addresses are passed here, so polyhedron_type may be defined further down.
RegisterType register_polyhedron(core_binding<Polyhedron, polyhedron_to_python>(&polyhedron_type, "Polyhedron",
                                                                                prepare_polyhedron,
                                                                                TypeId::Polyhedron));

// The cast is unchecked and relies on this function being called only for solids whose type id is
// Polyhedron.
RegisterSolidGeometry polyhedron_geometry(TypeId::Polyhedron, [](const std::shared_ptr<Structure3D>& solid) {
    return polyhedron_to_orthovex_geometry(static_cast<const Polyhedron&>(*solid));
});

// TriangleMesh.from_triangles(mesh.triangles); null with the error.
PyObject* triangle_mesh_of(PyObject* mesh) {
    // In trimesh this attribute holds the corner coordinates of each face, not vertex indices.
    PyRef corners = PyRef::steal(PyObject_GetAttrString(mesh, "triangles"));
    if (!corners) return nullptr;
    PyRef geometry =
        PyRef::steal(PyObject_CallMethod(orthovex_classes().triangle_mesh.get(), "from_triangles", "O", corners.get()));
    if (!geometry || PyErr_Occurred()) return nullptr;
    return geometry.release();
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Zero apart from its header until prepare_polyhedron has filled it in.
PyTypeObject polyhedron_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* polyhedron_to_python(const std::shared_ptr<Polyhedron>& polyhedron) {
    return core_to_python<Polyhedron>(&polyhedron_type, polyhedron);
}

PyObject* polyhedron_to_orthovex_geometry(const Polyhedron& polyhedron) {
    // The mesh library would read past the vertices, or wrap a huge index
    // round to the last vertex.
    if (!indices_within(polyhedron.triangles, polyhedron.vertices.size(), "triangles")) return nullptr;
    PyRef vertices = PyRef::steal(points3_to_numpy(polyhedron.vertices));
    if (!vertices) {
        // Replaces whatever error the conversion had set.
        PyErr_SetString(PyExc_RuntimeError, "Unable to get polyhedron vertices.");
        return nullptr;
    }
    PyRef triangles = PyRef::steal(triangles_to_numpy(polyhedron.triangles));
    if (!triangles) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to get polyhedron triangles.");
        return nullptr;
    }
    PyRef mesh_class = PyRef::steal(PyObject_GetAttrString(orthovex_classes().trimesh.get(), "Trimesh"));
    if (!mesh_class) return nullptr;
    PyRef mesh = PyRef::steal(PyObject_CallFunctionObjArgs(mesh_class.get(), vertices.get(), triangles.get(), nullptr));
    vertices.reset();
    triangles.reset();
    if (!mesh || PyErr_Occurred()) return nullptr;
    // Any failure of this first attempt, whatever its exception, leads to the second one.
    if (PyObject* geometry = triangle_mesh_of(mesh.get())) return geometry;

    // Once more without the faces the mesh library finds degenerate within
    // the configured tolerance.
    PyErr_Clear();
    const double tolerance = to_user_units(current_settings().tolerance);
    // Yields a mask over the faces, true for those to keep.
    PyRef keep = PyRef::steal(PyObject_CallMethod(mesh.get(), "nondegenerate_faces", "d", tolerance));
    if (!keep) return nullptr;
    // Changes the mesh in place, so the same object is converted again below.
    PyRef updated = PyRef::steal(PyObject_CallMethod(mesh.get(), "update_faces", "O", keep.get()));
    if (!updated || PyErr_Occurred()) return nullptr;
    // There is no third attempt; an error raised here goes to the caller.
    return triangle_mesh_of(mesh.get());
}

}  // namespace zelk::python
