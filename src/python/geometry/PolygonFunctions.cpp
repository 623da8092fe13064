// Module functions over polygon sets: boolean, intersects, offset, heal and
// envelope.
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "geometry/Boolean.hpp"
#include "geometry/CircleObject.hpp"
#include "geometry/Envelope.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/Intersects.hpp"
#include "geometry/Offset.hpp"
#include "geometry/PolygonObject.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/RectangleObject.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "path/PathObject.hpp"

namespace zelk::python {

using zelk::Polygon;

namespace {

using PolygonSet = std::vector<std::shared_ptr<Polygon>>;

// A format with exactly one %s, filled with the argument name at each use; adding or removing a
// placeholder would break those calls.
constexpr const char* operand_type_message =
    "'%s' must be an instance of Polygon, Path, Reference, Component, or an iterable of those.";

// Paths gathered so far whose outlines are still to be built, with the
// slots of `out` they fill: built together once no Python code can run in
// between (it could change a path gathered before).
struct PendingOutlines {
    // Shared ownership keeps a path alive until its outline is built, even if its Python object
    // goes away first. The outline of paths[i] goes to out[slots[i]], so both vectors must keep
    // the same length.
    std::vector<std::shared_ptr<Path>> paths;
    std::vector<size_t> slots;
};

// Builds the pending outlines into their slots, reporting in their order as
// building them one by one would.
bool build_outlines(PendingOutlines& pending, const Settings& settings, PolygonSet& out) {
    if (pending.paths.empty()) return true;
    std::vector<const Path*> paths;
    PathOutlines outlines;
    // The raw pointers borrow from pending.paths, which is why pending is cleared only after the
    // loop.
    bool ok = guarded([&] {
        paths.reserve(pending.paths.size());
        for (const auto& path : pending.paths) paths.push_back(path.get());
        outlines = path_outlines(paths, settings);
    });
    // Each path ends in one of four ways: not built by the batch, so built here on its own; an
    // exception stored by the batch, rethrown inside guarded to become a Python error; a report
    // that turns into a Python error; or a finished polygon that is moved out. The first failure
    // ends the loop, so the earliest failing path is the one reported.
    for (size_t i = 0; ok && i < paths.size(); ++i) {
        Polygon polygon;
        if (!outlines.built[i])
            ok = run_core([&](ErrorHandler& error) { polygon = paths[i]->to_polygon(settings, error); });
        else if (outlines.failures[i])
            ok = guarded([&] { std::rethrow_exception(outlines.failures[i]); });
        else if (error_handler_to_python(outlines.reports[i]))
            ok = false;
        else
            polygon = std::move(outlines.polygons[i]);
        // The slot was reserved as a null pointer when the path was gathered, so polygons keep the
        // order of the operand even though paths are built late.
        ok = ok && guarded([&] { out[pending.slots[i]] = std::make_shared<Polygon>(std::move(polygon)); });
    }
    // Cleared after a failure too, so a second call finds nothing to do and cannot replace the
    // error. Slots may then still be null, which is why a failed gathering must not be followed by
    // any use of out.
    pending = {};
    return ok;
}

// Makes sure one more item fits without a reallocation (growing as
// push_back would).
template <typename T>
void room_for_one(std::vector<T>& items) {
    // Doubling keeps the cost of repeated calls low, where reserving just size + 1 could
    // reallocate on each of them. Capacities requested from an empty vector run 4, 8, 16 and so
    // on.
    if (items.size() == items.capacity()) items.reserve(items.empty() ? 4 : 2 * items.size());
}

// The polygon of a planar structure: the shared core itself for a Polygon,
// a conversion for the other types; a path's slot is filled later.
template <typename Core>
bool gather_structure(PyObject* object, const Settings& settings, PolygonSet& out, PendingOutlines& pending) {
    const auto core = core_of<Core>(object);
    if (!core) return false;
    if constexpr (std::is_same_v<Core, Polygon>) {
        // The set holds the user's own polygon here, not a copy, so the operations must treat the
        // gathered polygons as read-only.
        return guarded([&] { out.push_back(as_core_object<Polygon>(object)->core); });
    } else if constexpr (std::is_same_v<Core, Path>) {
        // Room first: the three grow together or not at all, so that the
        // pending paths always match their slots.
        return guarded([&] {
            room_for_one(pending.paths);
            room_for_one(pending.slots);
            room_for_one(out);
            // With room reserved, none of these three appends can throw. The slot number is read
            // before the placeholder is added: with two polygons already in out, slots gets 2 and
            // the null pointer becomes out[2].
            pending.paths.push_back(as_core_object<Path>(object)->core);
            pending.slots.push_back(out.size());
            out.emplace_back();
        });
    } else {
        // These types are converted at once and wrapped in a new polygon, so later changes to the
        // Python object do not reach the set.
        Polygon polygon;
        if (!run_core([&](ErrorHandler& error) { polygon = core->to_polygon(settings, error); })) return false;
        return guarded([&] { out.push_back(std::make_shared<Polygon>(std::move(polygon))); });
    }
}

// Gathers polygons from a structure or an iterable of gatherable items.
// Strings are rejected outright: iterating one yields strings forever.
// Iterating anything but a list or a tuple may run Python code, so the
// pending outlines are built first.
bool gather(PyObject* object, const char* name, const Settings& settings, PolygonSet& out,
            PendingOutlines& pending) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // PyObject_TypeCheck also accepts subclasses, so an instance of a Python subclass is taken as
    // a structure even if it is iterable.
    if (PyObject_TypeCheck(object, &polygon_type)) return gather_structure<Polygon>(object, settings, out, pending);
    if (PyObject_TypeCheck(object, &rectangle_type))
        return gather_structure<Rectangle>(object, settings, out, pending);
    if (PyObject_TypeCheck(object, &circle_type)) return gather_structure<Circle>(object, settings, out, pending);
    if (PyObject_TypeCheck(object, &path_type)) return gather_structure<Path>(object, settings, out, pending);
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        PyErr_Format(PyExc_TypeError, operand_type_message, name);
        return false;
    }
    // The exact checks matter: a subclass of list or tuple can define its own __iter__, which
    // would run Python code during the loop.
    const bool plain = PyList_CheckExact(object) || PyTuple_CheckExact(object);
    if (!plain && !build_outlines(pending, settings, out)) return false;
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, operand_type_message, name);
        return false;
    }
    for (;;) {
        // The item gathered in the previous pass may have queued a path, and the next step of a
        // generator can change that path, so the queue is emptied before each step and not just
        // before the loop.
        if (!plain && !build_outlines(pending, settings, out)) return false;
        PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) break;
        // A list that contains itself would recurse without end; the interpreter's depth limit
        // turns that into RecursionError. A refused entry must not be matched by
        // Py_LeaveRecursiveCall, hence the direct return.
        if (Py_EnterRecursiveCall(" while gathering polygons")) return false;
        bool ok = gather(item.get(), name, settings, out, pending);
        Py_LeaveRecursiveCall();
        if (!ok) return false;
    }
    // PyIter_Next returns null both at the end and on an error, and only the pending error tells
    // them apart.
    return !PyErr_Occurred();
}

bool gather_operand(PyObject* object, const char* name, const Settings& settings, PolygonSet& out) {
    if (object == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // The queue lives for one operand only, so its slots always refer to this call's out, and it
    // is emptied before a successful return.
    PendingOutlines pending;
    if (gather(object, name, settings, out, pending)) return build_outlines(pending, settings, out);
    // What stopped the gathering came after the pending paths: a failure of
    // theirs is reported instead, as building them one by one would.
    PyObject *type, *value, *traceback;
    // The pending error is set aside because building the outlines may raise its own. For [path,
    // None], None fails while path is still queued; if path cannot be built, its error wins,
    // otherwise the one about None is restored. If the failure came from the queue itself, the
    // queue is already empty and that error is restored.
    PyErr_Fetch(&type, &value, &traceback);
    if (!build_outlines(pending, settings, out)) {
        // PyErr_Fetch handed over these references, so they are released when the error is
        // dropped; PyErr_Restore takes them back in the other case.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return false;
    }
    PyErr_Restore(type, value, traceback);
    return false;
}

// Taken by value so that callers can move their result in; the contours are then moved on into the
// shared polygon.
PyObject* single_polygon_to_python(Polygon polygon) {
    std::shared_ptr<Polygon> shared;
    if (!guarded([&] { shared = std::make_shared<Polygon>(std::move(polygon)); })) return nullptr;
    return polygon_to_python(shared);
}

Bounds set_bounds(const PolygonSet& polygons) {
    // The set must not be empty. Starting from the first polygon's box, not from zeros, keeps a
    // set that lies away from the origin from being stretched to include it.
    Bounds box = polygons.front()->bounds();
    for (const auto& p : polygons) {
        Bounds b = p->bounds();
        for (int i = 0; i < 2; ++i) {
            box.min[i] = std::min(box.min[i], b.min[i]);
            box.max[i] = std::max(box.max[i], b.max[i]);
        }
    }
    return box;
}

Bounds set_bounds(const std::vector<Polygon>& polygons) {
    // As above for polygons held by value, with the same need for at least one element.
    Bounds box = polygons.front().bounds();
    for (const auto& p : polygons) {
        Bounds b = p.bounds();
        for (int i = 0; i < 2; ++i) {
            box.min[i] = std::min(box.min[i], b.min[i]);
            box.max[i] = std::max(box.max[i], b.max[i]);
        }
    }
    return box;
}

struct Trims {
    // These are int and not bool because the p format of PyArg_ParseTupleAndKeywords stores an int
    // through each pointer.
    int x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    bool any() const { return x_min || x_max || y_min || y_max; }
};

// Sides with a trim flag move inward by d, cutting a dilation's margin away.
Bounds trimmed(Bounds box, int64_t d, const Trims& t) {
    // For example, x from -2 to 12 with d = 2 and only x_min set becomes 0 to 12. The callers pass
    // a positive d; a negative one would move the flagged sides outward.
    if (t.x_min) box.min[0] += d;
    if (t.x_max) box.max[0] -= d;
    if (t.y_min) box.min[1] += d;
    if (t.y_max) box.max[1] -= d;
    return box;
}

// Distances reach far less than the coordinate range, so d stays additive.
bool distance_from_python(double value, const char* name, int64_t& out) {
    return to_database_units(value, name, out);
}

PyObject* boolean_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", "operation", nullptr};
    PyObject* a = nullptr;
    PyObject* b = nullptr;
    const char* operation = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOs:boolean", const_cast<char**>(keywords), &a, &b, &operation))
        return nullptr;
    int code = -1;
    // Only a one-character string is accepted, so '+-' leaves code at -1. Testing the first
    // character first keeps an empty string from being read past its terminator.
    if (operation[0] != 0 && operation[1] == 0) {
        switch (operation[0]) {
            case '+': code = boolean_union; break;
            case '*': code = boolean_intersection; break;
            case '-': code = boolean_difference; break;
            case '^': code = boolean_xor; break;
        }
    }
    if (code < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'.");
        return nullptr;
    }
    // One copy of the settings serves both operands and the operation, so Python code run while
    // iterating an operand cannot make them use different grids.
    const Settings settings = current_settings();
    PolygonSet first, second;
    // The first operand is gathered completely before the second is touched, so its errors are
    // reported first.
    if (!gather_operand(a, "operand1", settings, first) || !gather_operand(b, "operand2", settings, second))
        return nullptr;
    // The operands are copied while the interpreter is held; the boolean
    // itself touches no Python object and runs without it.
    std::unique_ptr<BooleanOperands> operands;
    // The gathered sets can point at polygons that Python still owns. Once the interpreter is
    // released, another thread may change those, so the run must work only on this copy.
    if (!guarded([&] { operands = std::make_unique<BooleanOperands>(first, second); })) return nullptr;
    std::vector<Polygon> result;
    if (!without_interpreter([&] { result = operands->run(code, settings.grid); })) return nullptr;
    // Back under the interpreter here, which building Python objects requires.
    return polygon_list_to_python(result);
}

PyObject* intersects_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", nullptr};
    PyObject* a = nullptr;
    PyObject* b = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:intersects", const_cast<char**>(keywords), &a, &b))
        return nullptr;
    const Settings settings = current_settings();
    PolygonSet first, second;
    if (!gather_operand(a, "operand1", settings, first) || !gather_operand(b, "operand2", settings, second))
        return nullptr;
    // Stays false when either set is empty, since no pair is then compared.
    bool hit = false;
    if (!guarded([&] {
            for (const auto& p : first) {
                Bounds pb = p->bounds();
                for (const auto& q : second) {
                    Bounds qb = q->bounds();
                    // Strict comparisons skip only boxes that are apart. With x ranges 0 to 4 and
                    // 4 to 8 neither x test holds, so polygons whose boxes just touch still reach
                    // the exact test.
                    if (qb.max[0] < pb.min[0] || qb.min[0] > pb.max[0] || qb.max[1] < pb.min[1] ||
                        qb.min[1] > pb.max[1])
                        continue;
                    if (polygons_intersect(*p, *q)) {
                        hit = true;
                        // Leaves the lambda and thereby both loops at the first hit; the answer
                        // travels out through hit.
                        return;
                    }
                }
            }
        }))
        return nullptr;
    return PyBool_FromLong(hit);
}

PyObject* offset_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand",   "distance",   "round_joins", "trim_x_min",
                                     "trim_x_max", "trim_y_min", "trim_y_max",  nullptr};
    PyObject* operand = nullptr;
    double distance = 0;
    int round_joins = 0;
    Trims trims;
    // The output pointers follow the order of keywords, and the four trim flags all have the same
    // type, so a mix-up would compile and trim the wrong side.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|ppppp:offset", const_cast<char**>(keywords), &operand,
                                     &distance, &round_joins, &trims.x_min, &trims.x_max, &trims.y_min,
                                     &trims.y_max))
        return nullptr;
    int64_t d = 0;
    // Checked before gathering, so a bad distance is reported without iterating over the operand.
    if (!distance_from_python(distance, "distance", d)) return nullptr;
    const Settings settings = current_settings();
    PolygonSet polygons;
    if (!gather_operand(operand, "operand", settings, polygons)) return nullptr;
    std::vector<Polygon> result;
    if (!guarded([&] { result = offset_polygon_ranges(polygons, d, round_joins != 0, settings); })) return nullptr;
    // Only a dilation adds a margin to cut, so trims are ignored for zero or negative distances.
    // The test for an empty result protects set_bounds.
    if (d > 0 && trims.any() && !result.empty()) {
        Polygon box;
        if (!run_core([&](ErrorHandler& error) {
                // The box comes from the bounds of the whole result, so a trim cuts only at the
                // outer edge of the set. If the result spans x from -1 to 11 with d = 1,
                // trim_x_min keeps 0 to 11, and a polygon that starts at x = 5 keeps its full
                // growth on that side.
                box = Rectangle(trimmed(set_bounds(result), d, trims), 0).to_polygon(settings, error);
            }))
            return nullptr;
        if (!guarded([&] { result = boolean_polygons(result, {box}, boolean_intersection, settings.grid); }))
            return nullptr;
    }
    return polygon_list_to_python(result);
}

PyObject* heal_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand", "feature_size", nullptr};
    PyObject* operand = nullptr;
    double size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od:heal", const_cast<char**>(keywords), &operand, &size))
        return nullptr;
    int64_t d = 0;
    if (!distance_from_python(size, "feature_size", d)) return nullptr;
    const Settings settings = current_settings();
    PolygonSet polygons;
    if (!gather_operand(operand, "operand", settings, polygons)) return nullptr;
    std::vector<Polygon> result;
    if (!guarded([&] {
            // With a size that rounds to zero there is nothing to heal by, and the operand is just
            // merged through a union with an empty set.
            result = d != 0 ? heal_polygon_ranges(polygons, d, settings.grid)
                            : boolean_polygon_ranges(polygons, {}, boolean_union, settings.grid);
        }))
        return nullptr;
    return polygon_list_to_python(result);
}

PyObject* envelope_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand",    "offset",      "trim_x_min", "trim_x_max", "trim_y_min",
                                     "trim_y_max", "round_joins", "use_box",    nullptr};
    PyObject* operand = nullptr;
    double offset = 0;
    Trims trims;
    int round_joins = 0, use_box = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|dpppppp:envelope", const_cast<char**>(keywords), &operand,
                                     &offset, &trims.x_min, &trims.x_max, &trims.y_min, &trims.y_max, &round_joins,
                                     &use_box))
        return nullptr;
    // The sign is tested on the user's value, before rounding, so a tiny negative offset is
    // refused too and not rounded to zero.
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "The envelope 'offset' cannot be negative.");
        return nullptr;
    }
    int64_t d = 0;
    if (!distance_from_python(offset, "offset", d)) return nullptr;
    const Settings settings = current_settings();
    PolygonSet polygons;
    if (!gather_operand(operand, "operand", settings, polygons)) return nullptr;
    // An empty iterable gathers without an error, but set_bounds below needs at least one polygon.
    if (polygons.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "No valid operands found.");
        return nullptr;
    }

    Polygon start;
    if (!use_box) {
        if (!guarded([&] { start = envelope(polygons, settings.grid); })) return nullptr;
    } else {
        Bounds box = set_bounds(polygons);
        // A box grown with square corners is still a box, so this branch returns a Rectangle
        // without any offsetting. All other branches return a Polygon.
        if (!round_joins) {
            // The trim flags only keep their side from growing here.
            if (d != 0) {
                // A box with x from 0 to 10, d = 2 and trim_x_min set becomes 0 to 12. The
                // round_joins branch reaches the same extent by growing first and cutting
                // afterwards.
                if (!trims.x_min) box.min[0] -= d;
                if (!trims.y_min) box.min[1] -= d;
                if (!trims.x_max) box.max[0] += d;
                if (!trims.y_max) box.max[1] += d;
            }
            std::shared_ptr<Rectangle> rectangle;
            if (!guarded([&] { rectangle = std::make_shared<Rectangle>(box, 0); })) return nullptr;
            return rectangle_to_python(rectangle);
        }
        if (!run_core([&](ErrorHandler& error) { start = Rectangle(box, 0).to_polygon(settings, error); }))
            return nullptr;
    }
    // Also taken when a positive offset rounds to zero database units; trims have no effect then.
    if (d <= 0) return single_polygon_to_python(std::move(start));

    std::vector<Polygon> grown;
    if (!guarded([&] { grown = offset_polygons({start}, d, round_joins != 0, settings); })) return nullptr;
    // Growing one polygon is expected to give one polygon, and the code below reads grown.front(),
    // so any other count is an error.
    if (grown.size() != 1) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid envelope offset result.");
        return nullptr;
    }
    if (!trims.any()) return single_polygon_to_python(std::move(grown.front()));

    std::vector<Polygon> cut;
    if (!run_core([&](ErrorHandler& error) {
            // The box is the grown polygon's own bounds with the flagged sides moved in by d,
            // which puts them back where they were before growing.
            Polygon box = Rectangle(trimmed(grown.front().bounds(), d, trims), 0).to_polygon(settings, error);
            // The intersection is skipped if the box could not be made; the handler then carries
            // that error out through run_core.
            if (error.ok()) cut = boolean_structures(grown.front(), box, boolean_intersection, settings.grid);
        }))
        return nullptr;
    // Guards cut.front() and keeps the promise of a single polygon as the result.
    if (cut.size() != 1) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid boolean result.");
        return nullptr;
    }
    return single_polygon_to_python(std::move(cut.front()));
}

// Functions that take keywords have three parameters, unlike PyCFunction, so they are cast through
// a plain function pointer, which avoids a compiler warning about the mismatch. METH_KEYWORDS must
// stay set for them to be called with the right arguments. The null entry ends the table.
PyMethodDef polygon_function_methods[] = {
    {"boolean", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(boolean_function)),
     METH_VARARGS | METH_KEYWORDS,
     "boolean(operand1, operand2, operation)\n--\n\nBoolean operation between two polygon sets."},
    {"intersects", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(intersects_function)),
     METH_VARARGS | METH_KEYWORDS,
     "intersects(operand1, operand2)\n--\n\nWhether two polygon sets share a point."},
    {"offset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(offset_function)),
     METH_VARARGS | METH_KEYWORDS,
     "offset(operand, distance, round_joins=False, trim_x_min=False, trim_x_max=False, trim_y_min=False, "
     "trim_y_max=False)\n--\n\nDilate or erode a polygon set."},
    {"heal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(heal_function)),
     METH_VARARGS | METH_KEYWORDS,
     "heal(operand, feature_size)\n--\n\nRemove features smaller than a size from a polygon set."},
    {"envelope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(envelope_function)),
     METH_VARARGS | METH_KEYWORDS,
     "envelope(operand, offset=0, trim_x_min=False, trim_x_max=False, trim_y_min=False, trim_y_max=False, "
     "round_joins=False, use_box=False)\n--\n\nConvex hull or bounding box of a polygon set, optionally grown."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialisation, so no code here calls it. It receives the table
// itself, which has static storage and stays valid afterwards.
RegisterFunctions polygon_function_registration(polygon_function_methods);

}  // namespace

}  // namespace zelk::python
