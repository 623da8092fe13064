/*
 * Binds extruded solids to Python and converts them into the simulation package's geometry.
 * Lengths enter in user units, are kept as integer database units and are turned back on the way
 * out. Conversion tries the simplest form first: a box or cylinder where the face and dilations
 * allow it, then sloped slabs with their holes cut out, then closed meshes if any slab step fails.
 * These paths share one convention, that the face's two coordinates run along the axes following
 * the extrusion axis cyclically, and one slope, derived from the dilations at both limits. Logging
 * of the package is held down only during the slab attempt.
 */
#include "solid/ExtrudedObject.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Boolean.hpp"
#include "geometry/Circle.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/CoreCall.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/Registry.hpp"
#include "object/Units.hpp"
#include "solid/PolygonTreeSolids.hpp"
#include "solid/PolyhedronObject.hpp"
#include "solid/SolidConverters.hpp"
#include "solid/Structure3DBinding.hpp"
#include "solid/Structure3DDispatch.hpp"
#include "technology/OrthovexBaseModel.hpp"

namespace zelk::python {

using zelk::Extruded;

namespace {

constexpr const char* axis_message = "Argument 'axis' must be one of 'x', 'y', or 'z'.";
constexpr const char* face_message = "Argument 'face' must be a Rectangle, Circle, Polygon or Path.";
constexpr const char* conversion_message =
    "Error converting extruded structure to Orthovex geometry. You may try changing the default tolerance.";
// More holes than this are cut from a slab as meshes instead.
constexpr size_t max_slab_holes = 99;

bool extruded_equal(const Extruded& a, const Extruded& b) { return structures3d_equal(a, b); }

// Accepts exactly one character in either case and maps it to the index used for global
// coordinates: "Y" gives 1. On failure `axis` keeps its value and a ValueError is set.
bool axis_from_text(const char* text, Py_ssize_t size, int& axis) {
    if (size == 1) {
        switch (text[0]) {
            case 'x': case 'X': axis = 0; return true;
            case 'y': case 'Y': axis = 1; return true;
            case 'z': case 'Z': axis = 2; return true;
            default: break;
        }
    }
    PyErr_SetString(PyExc_ValueError, axis_message);
    return false;
}

// Two user-unit lengths of a sequence as database units; false with the
// converter's error. None is refused when `required`, else gives (0, 0).
bool pair_from_python(PyObject* value, const char* name, bool required, std::array<int64_t, 2>& out) {
    // The converter returns a plain value, so failure shows only as a pending Python error. An
    // error left over from earlier would be taken for one of this call, so none may be pending on
    // entry.
    const Vec2 pair = vector_from_python(value, name, required);
    if (PyErr_Occurred()) return false;
    Point converted;
    if (!to_database_units(pair, name, converted)) return false;
    out = {converted[0], converted[1]};
    return true;
}

// Whatever the reason the value is no planar structure, the caller sees the one TypeError that
// lists the accepted kinds.
std::shared_ptr<Structure> face_from_python(PyObject* value) {
    std::shared_ptr<Structure> face = structure_from_python(value);
    if (!face) PyErr_SetString(PyExc_TypeError, face_message);
    return face;
}

// Everything is parsed before the core object is made, so a refused argument installs nothing. The
// axis defaults to 2, which is z, and omitted dilations become (0, 0).
int extruded_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"medium", "face", "limits", "dilations", "axis", nullptr};
    PyObject* medium_arg = nullptr;
    PyObject* face_arg = nullptr;
    PyObject* limits_arg = nullptr;
    PyObject* dilations_arg = nullptr;
    const char* axis_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|Os:Extruded", const_cast<char**>(keywords), &medium_arg,
                                     &face_arg, &limits_arg, &dilations_arg, &axis_arg))
        return -1;
    int axis = 2;
    if (axis_arg && !axis_from_text(axis_arg, static_cast<Py_ssize_t>(std::strlen(axis_arg)), axis)) return -1;
    std::array<int64_t, 2> limits{}, dilations{};
    if (!pair_from_python(limits_arg, "limits", true, limits)) return -1;
    if (!pair_from_python(dilations_arg, "dilations", false, dilations)) return -1;
    std::shared_ptr<Structure> face = face_from_python(face_arg);
    if (!face) return -1;
    if (medium_arg == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'medium' cannot be 'None'.");
        return -1;
    }
    // Lower first; the dilations are given at the lower and the upper limit
    // whatever order the limits came in.
    if (limits[0] > limits[1]) std::swap(limits[0], limits[1]);
    std::shared_ptr<Extruded> extruded;
    if (!guarded([&] {
            extruded = std::make_shared<Extruded>(make_orthovex_base_model(medium_arg), std::move(face), limits,
                                                  dilations, axis);
        }))
        return -1;
    install_core<Extruded>(self, std::move(extruded));
    return 0;
}

PyObject* extruded_get_face(PyObject* self, void*) {
    const auto extruded = core_of<Extruded>(self);
    if (!extruded) return nullptr;
    if (!extruded->face) Py_RETURN_NONE;
    return structure_to_python(extruded->face);
}

// The value is converted before the solid is touched, so a refused one leaves the old face in
// place.
int extruded_set_face(PyObject* self, PyObject* value, void*) {
    std::shared_ptr<Structure> face = face_from_python(value);
    if (!face) return -1;
    const auto extruded = core_of<Extruded>(self);
    if (!extruded) return -1;
    extruded->face = std::move(face);
    return 0;
}

// The array is a fresh one in user units. Writing to its items does not reach the solid; a new
// pair has to be assigned to the attribute.
PyObject* pair_to_numpy(const std::array<int64_t, 2>& pair) {
    return double_vector_to_array({to_user_units(pair[0]), to_user_units(pair[1])});
}

PyObject* extruded_get_limits(PyObject* self, void*) {
    const auto extruded = core_of<Extruded>(self);
    return extruded ? pair_to_numpy(extruded->limits()) : nullptr;
}

int extruded_set_limits(PyObject* self, PyObject* value, void*) {
    std::array<int64_t, 2> limits{};
    if (!pair_from_python(value, "limits", true, limits)) return -1;
    const auto extruded = core_of<Extruded>(self);
    if (!extruded) return -1;
    extruded->set_limits(limits[0], limits[1]);
    return 0;
}

PyObject* extruded_get_dilations(PyObject* self, void*) {
    const auto extruded = core_of<Extruded>(self);
    return extruded ? pair_to_numpy(extruded->dilations) : nullptr;
}

int extruded_set_dilations(PyObject* self, PyObject* value, void*) {
    std::array<int64_t, 2> dilations{};
    // Here None is refused, unlike in the constructor, where leaving the dilations out means zero.
    if (!pair_from_python(value, "dilations", true, dilations)) return -1;
    const auto extruded = core_of<Extruded>(self);
    if (!extruded) return -1;
    extruded->dilations = dilations;
    return 0;
}

PyObject* extruded_get_axis(PyObject* self, void*) {
    const auto extruded = core_of<Extruded>(self);
    if (!extruded) return nullptr;
    const char name = extruded->axis_name();
    return PyUnicode_FromStringAndSize(&name, 1);
}

int extruded_set_axis(PyObject* self, PyObject* value, void*) {
    // Deleting an attribute arrives as a null value, which must not reach the string call below.
    if (reject_delete(value, "axis")) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    int axis = 0;
    // The real length is passed on, so a text with an embedded null character is not mistaken for
    // a single letter.
    if (!axis_from_text(text, size, axis)) return -1;
    const auto extruded = core_of<Extruded>(self);
    if (!extruded) return -1;
    extruded->set_axis(axis);
    return 0;
}

// --- Conversion into the simulation package's geometry.

using Triple = std::array<double, 3>;

// The value along the axis and the face's two coordinates in the plane, in
// global order.
Triple on_axis(int axis, double along, double first, double second) {
    Triple t{};
    t[axis] = along;
    t[(axis + 1) % 3] = first;
    t[(axis + 2) % 3] = second;
    return t;
}

// Takes ownership of `kwargs`, so callers can pass the result of `Py_BuildValue` directly. A null
// there means that building failed, and its error is left pending for the caller.
PyObject* call_keywords(const PyRef& callable, PyObject* kwargs) {
    if (!kwargs) return nullptr;
    PyRef held = PyRef::steal(kwargs);
    return PyObject_Call(callable.get(), orthovex_classes().empty_tuple.get(), held.get());
}

// Built at the origin, turned about the axis and moved to `center`, unless
// there is no rotation.
template <typename Build>
PyObject* placed(const Triple& center, int axis, double rotation, Build&& build) {
    // The build step is given its centre, so the plain case needs a single object. With a rotation
    // the shape has to be turned while it is still at the origin, since turning it at its final
    // place would swing it around the origin.
    if (rotation == 0) return build(center);
    PyRef geometry = PyRef::steal(build(Triple{0, 0, 0}));
    if (!geometry) return nullptr;
    PyRef rotated = PyRef::steal(orthovex_rotated(geometry.get(), axis, rotation));
    if (!rotated) return nullptr;
    return orthovex_translated(rotated.get(), center[0], center[1], center[2]);
}

PyObject* orthovex_box(const Triple& center, const Triple& size) {
    return call_keywords(orthovex_classes().box, Py_BuildValue("{s(ddd)s(ddd)}", "center", center[0], center[1],
                                                               center[2], "size", size[0], size[1], size[2]));
}

// A cylinder of radius r0 scaled along the face's second coordinate to r1.
PyObject* orthovex_cylinder(const Triple& center, double r0, double r1, int axis, double length, double theta) {
    // The "I" in the format reads an unsigned int, so the axis is cast to match: variadic
    // arguments are not converted to what the format expects. The radius belongs to the upper
    // face, as `reference_plane` says, and the sidewall angle accounts for the rest of the height.
    PyRef cylinder = PyRef::steal(call_keywords(
        orthovex_classes().cylinder,
        Py_BuildValue("{s(ddd)sdsdsdsIss}", "center", center[0], center[1], center[2], "radius", r0, "length", length,
                      "sidewall_angle", theta, "axis", static_cast<unsigned>(axis), "reference_plane", "top")));
    // A null cylinder is returned as it is with its error. Equal radii need no scaling, and a zero
    // `r0` would be a division by zero in the factor below.
    if (!cylinder || r0 == r1 || r0 == 0) return cylinder.release();
    Triple factors{1, 1, 1};
    factors[(axis + 2) % 3] = r1 / r0;
    return orthovex_scaled(cylinder.get(), factors[0], factors[1], factors[2]);
}

PyObject* clip_difference(PyObject* a, PyObject* b) {
    return call_keywords(orthovex_classes().clip_operation,
                         Py_BuildValue("{sssOsO}", "operation", "difference", "geometry_a", a, "geometry_b", b));
}

// Angle of the walls from the axis, in radians, positive when the solid narrows upwards. Limits
// (0, 0.22) with dilations (0, -0.05) give atan(0.05 / 0.22), about 0.223. The differences are
// taken on integers, so they are exact before the division. Equal limits would divide by zero and
// give 0 instead.
double sidewall_angle(const Extruded& extruded) {
    const auto& limits = extruded.limits();
    if (limits[0] == limits[1]) return 0.0;
    return std::atan(static_cast<double>(extruded.dilations[0] - extruded.dilations[1]) /
                     static_cast<double>(limits[1] - limits[0]));
}

// Valid only for equal dilations, which its caller checks, so the lower one stands for both. A
// dilation moves both opposite sides, hence the factor 2: a 4 by 2 face dilated by 0.1 gives a box
// of 4.2 by 2.2.
PyObject* rectangle_geometry(const Extruded& extruded, const Rectangle& face) {
    const int axis = extruded.axis();
    const double lower = to_user_units(extruded.limits()[0]);
    const double upper = to_user_units(extruded.limits()[1]);
    const double d = static_cast<double>(extruded.dilations[0]);
    const Triple center = on_axis(axis, (lower + upper) * 0.5, to_user_units(face.center()[0]),
                                  to_user_units(face.center()[1]));
    const Triple size = on_axis(axis, std::fabs(upper - lower), to_user_units(face.size()[0] + 2 * d),
                                to_user_units(face.size()[1] + 2 * d));
    return placed(center, axis, face.rotation(), [&](const Triple& at) { return orthovex_box(at, size); });
}

// Radii are taken at the upper limit to match the cylinder's reference plane. A positive dilation
// adds material, so it widens the outside and narrows the hole: radii 2 and 1 with an upper
// dilation of 0.1 become 2.1 and 0.9. The caller lets in only full circles that are undilated or
// round.
PyObject* circle_geometry(const Extruded& extruded, const Circle& face) {
    const int axis = extruded.axis();
    const double lower = to_user_units(extruded.limits()[0]);
    const double upper = to_user_units(extruded.limits()[1]);
    const double top = static_cast<double>(extruded.dilations[1]);
    const double theta = sidewall_angle(extruded);
    const double length = std::fabs(upper - lower);
    const Triple center = on_axis(axis, (lower + upper) * 0.5, to_user_units(face.center()[0]),
                                  to_user_units(face.center()[1]));
    const Point& outer = face.radius();
    const Point& inner = face.inner_radius();
    return placed(center, axis, face.rotation(), [&](const Triple& at) -> PyObject* {
        PyRef solid = PyRef::steal(orthovex_cylinder(at, to_user_units(outer[0] + top),
                                                     to_user_units(outer[1] + top), axis, length, theta));
        // Covers two cases: a failed cylinder passes on as null with its error, and a face without
        // an inner radius is finished here.
        if (!solid || inner[0] <= 0) return solid.release();
        const double r0 = to_user_units(inner[0] - top);
        const double r1 = to_user_units(inner[1] - top);
        if (!(r0 > 0 && r1 > 0)) return solid.release();
        // The angle is negated because a hole widens where the solid around it narrows.
        PyRef hole = PyRef::steal(orthovex_cylinder(at, r0, r1, axis, length, -theta));
        if (!hole) return nullptr;
        return call_keywords(orthovex_classes().clip_operation,
                             Py_BuildValue("{sOsOss}", "geometry_a", solid.get(), "geometry_b", hole.get(),
                                           "operation", "difference"));
    });
}

// The package's logging silenced while slabs are made: it would report every
// slab it splits. Kept level restored by restore() or at the end of scope.
class QuietLogging {
public:
    QuietLogging() {
        PyObject* logging = orthovex_classes().logging.get();
        level_ = PyRef::steal(PyObject_GetAttrString(logging, "level"));
        if (!level_) {
            // If the level cannot be read, `level_` stays empty. The conversion then goes on with
            // logging unchanged, and the restoring step does nothing.
            PyErr_Clear();
            return;
        }
        PyRef critical = PyRef::steal(PyUnicode_FromString("CRITICAL"));
        // A null value would delete the attribute.
        if (!critical || PyObject_SetAttrString(logging, "level", critical.get()) < 0) PyErr_Clear();
    }
    // A copy would hold the same level and set it a second time, possibly after other code had
    // changed it.
    QuietLogging(const QuietLogging&) = delete;
    QuietLogging& operator=(const QuietLogging&) = delete;
    ~QuietLogging() { restore(); }

    void restore() {
        if (!level_) return;
        // An error pending from the conversion survives the restoring call.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_SetAttrString(orthovex_classes().logging.get(), "level", level_.get()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        // Forgetting the level makes a second call harmless, so the destructor does nothing after
        // an explicit restore.
        level_.reset();
    }

private:
    PyRef level_;
};

// One tapered slab from a single contour. The dilation is the one at the upper limit, matching the
// "top" reference plane, and the angle shapes the rest. Outlines are passed with the angle and
// upper dilation as they are, holes with both negated.
PyObject* orthovex_slab(const Contour& contour, int axis, double theta, const std::array<int64_t, 2>& limits,
                        int64_t dilation) {
    std::vector<Vec2> points;
    if (!guarded([&] { points = points_from_grid(contour); })) return nullptr;
    PyRef vertices = PyRef::steal(vectors_to_numpy(points));
    if (!vertices) return nullptr;
    return call_keywords(orthovex_classes().complex_slab_base,
                         Py_BuildValue("{sisdsss(dd)sdsO}", "axis", axis, "sidewall_angle", theta, "reference_plane",
                                       "top", "slab_bounds", to_user_units(limits[0]),
                                       to_user_units(limits[1]), "dilation", to_user_units(dilation),
                                       "vertices", vertices.get()));
}

// The package's slabs on axis y take the plane's coordinates as (x, z), the
// face's the other way round: the mirror about x turned a quarter swaps them.
bool swap_coordinates(Polygon& polygon, const Settings& settings) {
    // The point (3, 1) is mirrored to (3, -1) and then turned by 90 degrees to (1, 3). The polygon
    // is changed in place, holes with it, so outline and holes are both read after this step.
    return run_core([&](ErrorHandler& error) { polygon.transform(Point{0, 0}, 90, 1, true, settings, error); });
}

// The simulation geometries of the meshes of `polygons`, appended to `out`;
// the core's error is left in `error` when no mesh results.
bool append_meshes(const Extruded& extruded, const std::vector<Polygon>& polygons, const Settings& settings,
                   ErrorHandler& error, std::vector<PyRef>& out) {
    // Output is appended one mesh at a time, so a later failure leaves earlier ones in `out`.
    // False with an empty `error` means that a Python error is pending instead.
    Solids solids;
    const auto limits = extruded.limits();
    const auto dilations = extruded.dilations;
    // The lambda works on core data and local copies of the limits and dilations and must stay
    // free of Python objects, since it is run through `without_interpreter`.
    if (!without_interpreter([&] {
            solids = extrude_polygons(polygons, limits[0], limits[1], dilations, nullptr, settings, error);
        }))
        return false;
    if (error.has_error()) return false;
    const int axis = extruded.axis();
    for (const auto& solid : solids) {
        // Unchecked cast: it depends on `extrude_polygons` delivering nothing but polyhedra.
        auto& mesh = static_cast<Polyhedron&>(*solid);
        // The face's coordinates (p, q) and the height s in global order: a
        // cyclic permutation, which keeps the faces pointing out.
        for (Point3& v : mesh.vertices) {
            // A vertex (p, q, s) becomes (s, p, q) for axis 0 and (q, s, p) for axis 1; axis 2 is
            // already in global order. Swapping just two coordinates would be a reflection and
            // turn the faces inside out.
            if (axis == 0) v = Point3{{v[2], v[0], v[1]}};
            else if (axis == 1) v = Point3{{v[1], v[2], v[0]}};
        }
        PyRef geometry = PyRef::steal(polyhedron_to_orthovex_geometry(mesh));
        if (!geometry) return false;
        out.push_back(std::move(geometry));
    }
    return true;
}

// The one geometry, or a group of all of them (an empty one included).
PyObject* single_or_group(std::vector<PyRef>& geometries) {
    // Ownership moves out of the vector in both branches: to the caller here, to the list below,
    // whose `PyList_SET_ITEM` takes over the reference. The vector's entries are spent afterwards.
    if (geometries.size() == 1) return geometries[0].release();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(geometries.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < geometries.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), geometries[i].release());
    return orthovex_geometry_group(list.get());
}

// Sloped slabs, one per polygon of the face (holes cut from it); false when
// any step fails, for the meshes to take over.
bool slab_geometries(const Extruded& extruded, const Settings& settings, std::vector<PyRef>& out) {
    const int axis = extruded.axis();
    const double theta = sidewall_angle(extruded);
    const auto limits = extruded.limits();
    const int64_t top = extruded.dilations[1];
    std::vector<Polygon> polygons;
    if (!run_core([&](ErrorHandler& error) {
            const Polygon face = extruded.face->to_polygon(settings, error);
            // The union with an empty polygon is what turns the face into the separate polygons
            // walked below. It is skipped when the conversion recorded an error, as the face is
            // then not usable.
            if (!error.has_error()) polygons = boolean_structures(face, Polygon(), boolean_union, settings.grid);
        }))
        return false;
    for (Polygon& polygon : polygons) {
        // With 99 holes a polygon is still cut as a slab, with 100 it becomes a mesh. This branch
        // has to come before the coordinate swap, because the mesh step puts the coordinates in
        // global order by itself.
        if (polygon.holes().size() > max_slab_holes) {
            ErrorHandler error;
            if (append_meshes(extruded, {polygon}, settings, error, out)) continue;
            // The core's reason, replaced by the fallback's if that fails too.
            if (error.has_error()) error_handler_to_python(error);
            return false;
        }
        // Axes 0 and 2 need no swap. `holes` is bound after it, so the reference sees the swapped
        // contours.
        if (axis == 1 && !swap_coordinates(polygon, settings)) return false;
        const auto& holes = polygon.holes();
        PyRef slab = PyRef::steal(orthovex_slab(polygon.vertices(), axis, theta, limits, top));
        if (!slab) return false;
        if (holes.empty()) {
            out.push_back(std::move(slab));
            continue;
        }
        PyRef cut;
        if (holes.size() == 1) {
            // Both signs change for a hole: where the outline grows by 0.1 at the top, the hole
            // has to shrink by 0.1, and its walls lean the other way.
            cut = PyRef::steal(orthovex_slab(holes[0], axis, -theta, limits, -top));
        } else {
            // Several holes are gathered into one group, so the slab is clipped once instead of
            // being nested in one clip per hole. An early return drops the partly filled list
            // together with the holes already in it.
            PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(holes.size())));
            if (!list) return false;
            for (size_t i = 0; i < holes.size(); ++i) {
                PyObject* hole = orthovex_slab(holes[i], axis, -theta, limits, -top);
                if (!hole) return false;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), hole);
            }
            cut = PyRef::steal(orthovex_geometry_group(list.get()));
        }
        if (!cut) return false;
        PyRef geometry = PyRef::steal(clip_difference(slab.get(), cut.get()));
        if (!geometry) return false;
        out.push_back(std::move(geometry));
    }
    return true;
}

// Closed meshes of the whole face between its two dilations.
PyObject* mesh_fallback(const Extruded& extruded, const Settings& settings) {
    Polygon face;
    if (!run_core([&](ErrorHandler& error) { face = extruded.face->to_polygon(settings, error); })) return nullptr;
    std::vector<PyRef> geometries;
    ErrorHandler error;
    if (!append_meshes(extruded, {face}, settings, error, geometries)) {
        // Without a core error the failure came from a Python step, whose own error is pending and
        // is passed on untouched.
        if (!error.has_error()) return nullptr;
        // The core's reason becomes the cause of ours.
        error_handler_to_python(error);
        ErrorHandler ours;
        ours.error(conversion_message);
        error_handler_to_python(ours);
        return nullptr;
    }
    // No mesh without any error would otherwise end as an empty group, so it is reported as a
    // failure.
    if (geometries.empty()) {
        PyErr_SetString(PyExc_RuntimeError, conversion_message);
        return nullptr;
    }
    return single_or_group(geometries);
}

}  // namespace

// Picks the first form that can represent the solid exactly as asked, and returns a new reference
// or null with a Python error. The shortcuts return their result directly, so a failure in a box
// or cylinder is reported and does not fall through to slabs or meshes.
PyObject* extruded_to_orthovex_geometry(const Extruded& extruded) {
    if (!extruded.face) {
        PyErr_SetString(PyExc_RuntimeError, "Extruded solid without a face.");
        return nullptr;
    }
    const auto& d = extruded.dilations;
    // Unequal dilations slope the walls, which a box cannot show; such a rectangle goes on to the
    // slabs.
    if (auto rectangle = dynamic_cast<const Rectangle*>(extruded.face.get()); rectangle && d[0] == d[1])
        return rectangle_geometry(extruded, *rectangle);
    if (auto circle = dynamic_cast<const Circle*>(extruded.face.get())) {
        const bool plain = d[0] == 0 && d[1] == 0;
        // An ellipse widened evenly on all sides is no longer an ellipse, so unequal radii are
        // accepted only without dilations. A round face stays round at any dilation. Arcs that are
        // not full go to the slabs.
        const bool round = circle->radius()[0] == circle->radius()[1] &&
                           circle->inner_radius()[0] == circle->inner_radius()[1];
        if (circle->is_full() && (plain || round)) return circle_geometry(extruded, *circle);
    }

    // One copy of the settings serves both attempts, so the slabs and the meshes work with the
    // same values.
    const Settings settings = current_settings();
    std::vector<PyRef> geometries;
    {
        // The inner scope sets the order: on failure the level is restored at its closing brace,
        // before the fallback starts. On success it is restored by hand before the group is built.
        QuietLogging quiet;
        if (slab_geometries(extruded, settings, geometries)) {
            quiet.restore();
            return single_or_group(geometries);
        }
    }
    // Slabs finished before the failing step must not be mixed with meshes of the whole face. The
    // pending error is cleared too, as the fallback calls into Python and expects none.
    geometries.clear();
    PyErr_Clear();
    return mesh_fallback(extruded, settings);
}

namespace {

constexpr const char* extruded_doc =
    "Extruded(medium, face, limits, dilations=(0, 0), axis=\"z\")\n--\n\n"
    "Extruded volumetric object.\n\n"
    "Args:\n"
    "    medium (Medium): Medium of the solid.\n"
    "    face (Rectangle | Circle | Polygon | Path): Planar structure to\n"
    "      extrude.\n"
    "    limits (Sequence[float]): Coordinates of the lower and upper limits\n"
    "      along the out-of-plane axis.\n"
    "    dilations (Sequence[float]): Dilations (erosions, if negative)\n"
    "      applied to the planar structure at the lower and upper limits.\n"
    "    axis (str): Extrusion (out-of-plane) axis.\n\n"
    "The face's first coordinate runs along the axis after the extrusion axis\n"
    "and its second along the one after that (cyclically): axis \"x\" maps the\n"
    "face to (y, z) and axis \"y\" to (z, x).\n\n"
    "Example:\n"
    "    >>> slab = Extruded(medium, Rectangle((0, 0), (4, 2)), (0, 0.22),\n"
    "    ...                 dilations=(0, -0.05))";

// Completes the blank type object with the constructor, methods and attributes. The medium,
// properties and id entries come from shared helpers; the four others are defined above.
int prepare_extruded() {
    CoreTypeSpec spec = core_type_spec<Extruded, extruded_equal>("zelphane.Extruded", extruded_doc, extruded_init);
    spec.methods = structure3d_methods(
        true, "to_orthovex(self)\n--\n\nCreate a Orthovex structure from this extruded solid.\n\n"
              "Returns:\n    orthovex.Structure");
    spec.getset = {
        {"face", extruded_get_face, extruded_set_face, "Rectangle | Circle | Polygon | Path: Extruded face.",
         nullptr},
        {"limits", extruded_get_limits, extruded_set_limits, "ndarray: Extrusion limits.", nullptr},
        {"dilations", extruded_get_dilations, extruded_set_dilations,
         "ndarray: Face dilations at the extrusion limits.", nullptr},
        {"axis", extruded_get_axis, extruded_set_axis, "str: Extrusion axis.", nullptr},
        structure3d_medium_getset(),
        properties_getset<Extruded>(),
        id_getset<Extruded>(),
    };
    fill_structure3d_type(extruded_type, std::move(spec));
    return 0;
}

RegisterType register_extruded(
    core_binding<Extruded, extruded_to_python>(&extruded_type, "Extruded", prepare_extruded, TypeId::Extruded));

// The converter is chosen by type id, and the unchecked cast depends on the id matching the
// object's real class.
RegisterSolidGeometry extruded_geometry(TypeId::Extruded, [](const std::shared_ptr<Structure3D>& solid) {
    return extruded_to_orthovex_geometry(static_cast<const Extruded&>(*solid));
});

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Left blank here and filled by `prepare_extruded`. The registration above stores its address,
// which is fixed before any code runs.
PyTypeObject extruded_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* extruded_to_python(const std::shared_ptr<Extruded>& extruded) {
    return core_to_python<Extruded>(&extruded_type, extruded);
}

}  // namespace zelk::python
