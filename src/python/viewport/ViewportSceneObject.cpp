// _ViewportScene: its two class methods, the record getters and the object's
// life.
#include "viewport/ViewportSceneObject.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "component/ComponentObject.hpp"
#include "object/ConfigObject.hpp"
#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "object/NumpyApi.hpp"
#include "object/Units.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/StructureBinding.hpp"
#include "technology/TechnologyAccess.hpp"
#include "technology/TechnologyObject.hpp"
#include "viewport/ViewportDirectField.hpp"

namespace zelk::python {

namespace {

// Database units to user units. The value passes through double, which holds integers exactly up
// to 2^53; beyond that the last digits may round.
double user(int64_t value) { return to_user_units(static_cast<double>(value)); }

// Returns a borrowed reference, so callers pair it with the "O" code of Py_BuildValue, which takes
// its own reference. With "N" each call would give away a reference that nobody took.
PyObject* truth(bool value) { return value ? Py_True : Py_False; }

// ((min x, min y), (max x, max y)) in user units.
PyObject* bounds_tuple(const std::array<int64_t, 4>& b) {
    // The four values are stored in the order min x, min y, max x, max y. The result is a new
    // reference, which callers hand over with "N".
    return Py_BuildValue("((dd)(dd))", user(b[0]), user(b[1]), user(b[2]), user(b[3]));
}

// The pair goes out as stored, in database order and without scaling, since it holds positions and
// not lengths. The casts match "K", which reads exactly an unsigned long long from the variadic
// arguments.
PyObject* range_tuple(const ViewportRange& range) {
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(range.first),
                         static_cast<unsigned long long>(range.second));
}

// Decoding with "replace" cannot fail on bytes that are not UTF-8: the byte 0xFF in a name becomes
// U+FFFD instead of raising. Such a name therefore does not turn back into its original bytes. The
// explicit size keeps embedded null characters.
PyObject* string_object(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A list of `count` items made by `make` (new references).
template <typename Make>
PyObject* list_of(uint64_t count, Make&& make) {
    // Py_ssize_t is signed, so a larger count would turn negative in the cast below.
    if (count > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (uint64_t k = 0; k < count; ++k) {
        // `make` is called in index order and must leave a Python exception set when it returns
        // null, because that null is passed straight on to the interpreter.
        PyObject* item = make(k);
        // The slots not yet filled are null, which the list's deallocator accepts, so dropping a
        // half-filled list releases just the items made so far.
        if (!item) return nullptr;
        // Takes over the reference to `item`; a further decref here would free an object the list
        // still points to.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list.release();
}

// An array of `rows` × `columns` (columns 0: one dimension) filled by `fill`.
template <typename T, typename Fill>
PyObject* array_of(int type, uint64_t rows, npy_intp columns, Fill&& fill) {
    // With columns 0 only the first entry is read, as the dimension count below is then 1. Five
    // rows with 3 columns give shape (5, 3) and 15 elements; five rows with 0 columns give shape
    // (5,).
    npy_intp shape[2] = {static_cast<npy_intp>(rows), columns};
    // The memory is not initialised, so `fill` must write every element. `type` and `T` are given
    // separately and have to name the same element type, or the data is written with the wrong
    // size.
    PyRef array = PyRef::steal(PyArray_SimpleNew(columns ? 2 : 1, shape, type));
    if (!array) return nullptr;
    // Runs for zero rows as well, so `fill` has to cope with an empty source. The elements lie row
    // after row without gaps, which is what lets the callers write them with one running pointer
    // or one memcpy.
    fill(static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))));
    return array.release();
}

ViewportSceneObject* as_scene_object(PyObject* self) { return reinterpret_cast<ViewportSceneObject*>(self); }

// Class method: `cls` is the type itself. Arguments are checked first, then the scene is built
// from the component's core, and wrap_viewport_scene makes the Python object only once a complete
// scene exists.
PyObject* viewport_scene_from_component(PyObject* cls, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component", "technology", nullptr};
    PyObject* component_object = nullptr;
    PyObject* technology_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:from_component", const_cast<char**>(keywords),
                                     &component_object, &technology_object))
        return nullptr;
    if (!is_component(component_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (technology_object != Py_None && !is_technology(technology_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return nullptr;
    }
    const auto component = core_of<Component>(component_object);
    if (!component) return nullptr;
    // A share of its own, so the component's core outlives the build whatever happens to the
    // Python object's reference to it.
    std::shared_ptr<Component> held = as_core_object<Component>(component_object)->core;
    // Without an explicit technology the component's own one is used. That one may be null and is
    // passed on as it is; a null is an error only when the caller gave a technology and its
    // conversion failed.
    std::shared_ptr<Technology> technology =
        technology_object == Py_None ? held->technology : technology_from_object(technology_object);
    if (technology_object != Py_None && !technology) return nullptr;
    const Settings settings = current_settings();
    ErrorHandler error;
    std::shared_ptr<ViewportScene> scene;
    // Ctrl-C ends a large build; the lock is held throughout.
    InterruptCheck interrupt = signal_interrupt_check(16);
    // Failure can show in three ways: an exception inside the call, an error recorded in `error`,
    // or a null scene. They are checked in that order, so the general message is raised only when
    // nothing more precise is known.
    if (!guarded([&] { scene = ViewportScene::from_component(held, technology, settings, error, interrupt); },
                 "Unable to build viewport scene.")) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    if (!scene) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport scene.");
        return nullptr;
    }
    return wrap_viewport_scene(reinterpret_cast<PyTypeObject*>(cls), std::move(scene));
}

// A path-like argument as bytes (the file-system converter), or null with
// its error.
bool path_bytes(PyObject* object, std::string& out) {
    PyObject* converted = nullptr;
    // Accepts str, bytes and os.PathLike, and raises for a path with an embedded null character.
    // On success it hands over a new bytes object, which the PyRef below releases after the copy.
    if (!PyUnicode_FSConverter(object, &converted)) return false;
    PyRef bytes = PyRef::steal(converted);
    out.assign(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));
    return true;
}

// Class method. Every argument is turned into a C++ value while the interpreter lock is held,
// because the open itself runs without it and must not touch Python objects.
PyObject* viewport_scene_open(PyObject* cls, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "technology", "top_cell", "cache_dir", nullptr};
    PyObject *path_object = nullptr, *technology_object = Py_None, *top_object = Py_None, *cache_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:open", const_cast<char**>(keywords), &path_object,
                                     &technology_object, &top_object, &cache_object))
        return nullptr;
    std::string path;
    if (!path_bytes(path_object, path)) return nullptr;
    // The open runs without the interpreter lock: it reads a copy of the
    // layer styles, which other threads may change meanwhile.
    std::shared_ptr<Technology> technology = technology_layers_snapshot(technology_object);
    if (!technology) return nullptr;
    // Stays without a value for None, so that the core can tell "no cell named" from any given
    // name.
    std::optional<std::string> top_cell;
    if (top_object != Py_None) {
        if (!PyUnicode_Check(top_object)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'top_cell' must be a string or None.");
            return nullptr;
        }
        Py_ssize_t size = 0;
        // The returned text belongs to the str object and is copied below. Null means the string
        // has no UTF-8 form, for example because of a lone surrogate, and the exception is already
        // set.
        const char* text = PyUnicode_AsUTF8AndSize(top_object, &size);
        if (!text) return nullptr;
        top_cell.emplace(text, static_cast<size_t>(size));
    }
    std::optional<std::string> cache_dir;
    // No value means that the argument was left out or None. A given path is converted even if an
    // explicit technology then overrides it, so a bad type still raises instead of being ignored.
    if (cache_object != Py_None) {
        cache_dir.emplace();
        if (!path_bytes(cache_object, *cache_dir)) return nullptr;
    }
    // An explicit technology styles the layers; such scenes are not cached.
    if (technology_object != Py_None) cache_dir = std::string();
    // Read before the lock is released, so the whole open works with one set of values.
    const Settings settings = current_settings();
    ErrorHandler error;
    std::shared_ptr<ViewportScene> scene;
    // Ctrl-C ends the open, which runs without the lock.
    InterruptCheck interrupt = throttled_signal_interrupt_check();
    // The lambda uses only the C++ copies made above. The Python error, if there is one, is raised
    // after the lock has been taken back.
    if (!without_interpreter([&] {
            scene = ViewportScene::open(path, technology, top_cell, cache_dir, settings, error, interrupt);
        },
                             "Unable to open viewport scene."))
        return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    if (!scene) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to open viewport scene.");
        return nullptr;
    }
    return wrap_viewport_scene(reinterpret_cast<PyTypeObject*>(cls), std::move(scene));
}

// Mixes two sources: name, bounds, bounds_valid and effective_geometry_count describe the top
// cell, while the remaining entries come from the scene as a whole or from its direct field.
PyObject* viewport_scene_metadata(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    const ViewportCell& top = scene->cells[scene->top_cell];
    // May be null for a scene without a direct field; the width, height, plane count and byte
    // counts are then reported as 0, so the dictionary has the same keys either way.
    const ViewportDirectField* field = scene->direct_field.get();
    // Codes and values are matched by position and the compiler does not check them: the first
    // three codes N, N, O belong to name, bounds and bounds_valid. A new entry needs its code at
    // the same place as its value. "N" hands over the new strings and tuples, "O" goes with the
    // borrowed truth values. A null from string_object or bounds_tuple makes the whole call return
    // null with the exception already set.
    PyRef dict = PyRef::steal(Py_BuildValue(
        "{s:N,s:N,s:O,s:O,s:O,s:N,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:N,s:O,s:K,"
        "s:K,s:K,s:K,s:K,s:K,s:K,s:K}",
        "name", string_object(top.name), "bounds", bounds_tuple(top.bounds), "bounds_valid",
        truth(top.bounds_valid), "file_backed", truth(scene->file_backed), "cache_hit", truth(scene->cache_hit),
        "sidecar_path", string_object(scene->sidecar_path), "top_cell",
        static_cast<unsigned long long>(scene->top_cell), "cell_count",
        static_cast<unsigned long long>(scene->cell_count()), "hierarchy_depth",
        static_cast<unsigned long long>(scene->hierarchy_depth), "layer_count",
        static_cast<unsigned long long>(scene->layer_count()), "geometry_count",
        static_cast<unsigned long long>(scene->geometry_count()), "placement_count",
        static_cast<unsigned long long>(scene->placement_count()), "instance_count",
        static_cast<unsigned long long>(scene->instance_count), "effective_geometry_count",
        static_cast<unsigned long long>(top.effective_geometry_count), "coordinate_count",
        static_cast<unsigned long long>(scene->coordinate_count()), "mesh_vertex_count",
        static_cast<unsigned long long>(scene->mesh_vertex_count()), "triangle_count",
        static_cast<unsigned long long>(scene->triangle_count()), "edge_count",
        static_cast<unsigned long long>(scene->edge_count()), "mapped_geometry_bytes",
        static_cast<unsigned long long>(scene->mapped_geometry_bytes()), "retained_geometry_bytes",
        static_cast<unsigned long long>(scene->retained_geometry_bytes()), "mapped_placement_bytes",
        static_cast<unsigned long long>(scene->mapped_placement_bytes()), "retained_placement_bytes",
        static_cast<unsigned long long>(scene->retained_placement_bytes()), "direct_field_path",
        string_object(scene->direct_field_path), "direct_field_cache_hit", truth(scene->direct_field_cache_hit),
        "direct_field_width", static_cast<unsigned long long>(field ? field->width : 0), "direct_field_height",
        static_cast<unsigned long long>(field ? field->height : 0), "direct_field_plane_count",
        static_cast<unsigned long long>(field ? field->plane_layers.size() : 0), "mapped_direct_field_bytes",
        static_cast<unsigned long long>(field ? field->mapped_bytes() : 0), "retained_direct_field_bytes",
        static_cast<unsigned long long>(field ? field->retained_bytes() : 0),
        "label_count", static_cast<unsigned long long>(scene->label_count()), "port_count",
        static_cast<unsigned long long>(scene->port_count()), "connection_count",
        static_cast<unsigned long long>(scene->connection_count())));
    return dict.release();
}

// The id is the position in scene->cells, the same numbering as top_cell in metadata(), so the
// list can be indexed directly with such an id.
PyObject* viewport_scene_cells(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    return list_of(scene->cell_count(), [&](uint64_t k) {
        const ViewportCell& cell = scene->cells[k];
        // geometry_slot goes through the signed code "L", unlike the ids and counts, so a negative
        // slot reaches Python as a negative number and not as a huge one.
        return Py_BuildValue("{s:K,s:N,s:N,s:O,s:L,s:N,s:N,s:N,s:N,s:N,s:K,s:K}", "id",
                             static_cast<unsigned long long>(k), "name", string_object(cell.name), "bounds",
                             bounds_tuple(cell.bounds), "bounds_valid", truth(cell.bounds_valid), "geometry_slot",
                             static_cast<long long>(cell.geometry_slot), "geometry_range",
                             range_tuple(cell.geometry_range), "placement_range", range_tuple(cell.placement_range),
                             "label_range", range_tuple(cell.label_range), "port_range",
                             range_tuple(cell.port_range), "connection_range", range_tuple(cell.connection_range),
                             "effective_geometry_count",
                             static_cast<unsigned long long>(cell.effective_geometry_count),
                             "effective_instance_count",
                             static_cast<unsigned long long>(cell.effective_instance_count));
    });
}

// The id is the scene's own layer index; the "layer" entry is the (layer, datatype) pair of the
// layout. Two layers with the same number but different datatypes therefore have different ids.
PyObject* viewport_scene_layers(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    return list_of(scene->layer_count(), [&](uint64_t k) {
        const ViewportLayer& layer = scene->layers[k];
        return Py_BuildValue("{s:K,s:(kk),s:N,s:N,s:(iiii),s:s}", "id", static_cast<unsigned long long>(k),
                             "layer", static_cast<unsigned long>(layer.layer),
                             static_cast<unsigned long>(layer.datatype), "name", string_object(layer.name),
                             "description", string_object(layer.description), "color", int(layer.color[0]),
                             int(layer.color[1]), int(layer.color[2]), int(layer.color[3]), "pattern",
                             viewport_pattern_name(layer.pattern));
    });
}

// Returns one dictionary with the records and five flat arrays. The arrays are copies, so writing
// to them in Python leaves the immutable scene unchanged, at the price of duplicating the whole
// geometry on each call.
PyObject* viewport_scene_geometry(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    PyRef records = PyRef::steal(list_of(scene->geometry_count(), [&](uint64_t k) {
        // A record by value, fetched through geometry_record and not from a plain vector as the
        // cells and layers are. Bounds are converted to user units; ranges are positions and stay
        // unscaled.
        const ViewportGeometry g = scene->geometry_record(k);
        return Py_BuildValue("{s:K,s:K,s:K,s:s,s:N,s:N,s:N,s:N,s:N,s:N}", "id", static_cast<unsigned long long>(k),
                             "cell", static_cast<unsigned long long>(g.cell), "layer",
                             static_cast<unsigned long long>(g.layer), "source_type",
                             viewport_source_type_name(g.source_type), "bounds", bounds_tuple(g.bounds),
                             "coordinate_range", range_tuple(g.coordinate_range), "ring_range",
                             range_tuple(g.ring_range), "mesh_vertex_range", range_tuple(g.mesh_vertex_range),
                             "triangle_range", range_tuple(g.triangle_range), "edge_range",
                             range_tuple(g.edge_range));
    }));
    if (!records) return nullptr;
    // Bound once, so the array is sized from the same container that the loop walks. The same
    // holds for the buffers below.
    const auto& coordinates = scene->coordinates();
    // One row per coordinate: 100 coordinates give shape (100, 2), and the loop writes 200
    // doubles, exactly the size allocated.
    PyRef coordinate_array = PyRef::steal(array_of<double>(NPY_FLOAT64, coordinates.size(), 2, [&](double* out) {
        for (const ViewportCoordinate& c : coordinates) {
            *out++ = user(c[0]);
            *out++ = user(c[1]);
        }
    }));
    if (!coordinate_array) return nullptr;
    const auto& ring_ends = scene->ring_ends();
    // Columns 0 makes this array one-dimensional. The empty check keeps memcpy from getting the
    // null pointer that an empty vector may return from data(), which is undefined even for zero
    // bytes.
    PyRef ring_array = PyRef::steal(array_of<uint64_t>(NPY_UINT64, ring_ends.size(), 0, [&](uint64_t* out) {
        if (!ring_ends.empty()) std::memcpy(out, ring_ends.data(), ring_ends.size() * sizeof(uint64_t));
    }));
    if (!ring_array) return nullptr;
    const auto& vertices = scene->mesh_vertices();
    // Mesh vertices are divided by user_to_database directly, not passed through user(), whose
    // int64_t parameter would cut off a fractional position.
    PyRef vertex_array = PyRef::steal(array_of<double>(NPY_FLOAT64, vertices.size(), 2, [&](double* out) {
        for (const ViewportMeshVertex& v : vertices) {
            *out++ = v[0] / user_to_database;
            *out++ = v[1] / user_to_database;
        }
    }));
    if (!vertex_array) return nullptr;
    const auto& triangles = scene->triangles();
    // Copies whole structs, so ViewportTriangle must be exactly three uint64_t without padding: 10
    // triangles are 240 bytes, the size of a (10, 3) array. A further member would make the memcpy
    // write past the end of the array.
    PyRef triangle_array = PyRef::steal(array_of<uint64_t>(NPY_UINT64, triangles.size(), 3, [&](uint64_t* out) {
        if (!triangles.empty()) std::memcpy(out, triangles.data(), triangles.size() * sizeof(ViewportTriangle));
    }));
    if (!triangle_array) return nullptr;
    const auto& edges = scene->edges();
    // The same layout rule with two indices: ViewportEdge must be 16 bytes, so 10 edges fill the
    // 160 bytes of a (10, 2) array.
    PyRef edge_array = PyRef::steal(array_of<uint64_t>(NPY_UINT64, edges.size(), 2, [&](uint64_t* out) {
        if (!edges.empty()) std::memcpy(out, edges.data(), edges.size() * sizeof(ViewportEdge));
    }));
    if (!edge_array) return nullptr;
    // Materialising may have found a bad record.
    if (!checked_scene(self)) return nullptr;
    // "O" and not "N": the PyRefs keep their references and release them on return, while the
    // dictionary takes its own. With "N" each object would be released twice.
    return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:O}", "records", records.get(), "coordinates",
                         coordinate_array.get(), "ring_ends", ring_array.get(), "mesh_vertices", vertex_array.get(),
                         "triangles", triangle_array.get(), "edges", edge_array.get());
}

// One dictionary per stored placement, also for a repeated one: an array of 10 columns and 5 rows
// is a single record with those two numbers and its spacing, not 50 records.
PyObject* viewport_scene_placements(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    const auto& placements = scene->placements();
    PyRef list = PyRef::steal(list_of(placements.size(), [&](uint64_t k) {
        const ViewportPlacement& p = placements[k];
        // Origin and spacing are lengths and are converted to user units; rotation and
        // magnification are passed on unchanged.
        return Py_BuildValue("{s:K,s:K,s:K,s:(dd),s:d,s:d,s:O,s:k,s:k,s:(dd)}", "id",
                             static_cast<unsigned long long>(k), "parent_cell",
                             static_cast<unsigned long long>(p.parent), "child_cell",
                             static_cast<unsigned long long>(p.child), "origin", user(p.origin[0]),
                             user(p.origin[1]), "rotation", p.rotation, "scaling", p.magnification, "x_reflection",
                             truth(p.x_reflection), "columns", static_cast<unsigned long>(p.columns), "rows",
                             static_cast<unsigned long>(p.rows), "spacing", user(p.spacing[0]), user(p.spacing[1]));
    }));
    // The status is asked again after the list is built, as in geometry(), so a scene that failed
    // while its placements were read raises instead of returning them.
    if (!list || !checked_scene(self)) return nullptr;
    return list.release();
}

// Origins are converted to user units. The cell and layer entries are ids and not names; the text
// is decoded like the names, with bad bytes replaced.
PyObject* viewport_scene_labels(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    return list_of(scene->label_count(), [&](uint64_t k) {
        const ViewportLabel& l = scene->labels[k];
        return Py_BuildValue("{s:K,s:K,s:K,s:N,s:(dd),s:d,s:d,s:s,s:O}", "id", static_cast<unsigned long long>(k),
                             "cell", static_cast<unsigned long long>(l.cell), "layer",
                             static_cast<unsigned long long>(l.layer), "text", string_object(l.text), "origin",
                             user(l.origin[0]), user(l.origin[1]), "rotation", l.rotation, "scaling",
                             l.magnification, "anchor", viewport_anchor_name(l.anchor), "x_reflection",
                             truth(l.x_reflection));
    });
}

PyObject* viewport_scene_ports(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    return list_of(scene->port_count(), [&](uint64_t k) {
        const ViewportPort& p = scene->ports[k];
        // Angle of the vector in the xy plane, in degrees from -180 to 180: (0, 1) gives 90, (0,
        // -1) gives -90 and (-1, 0) gives 180. The z part is ignored, and a vector with zero x and
        // y gives 0 without an error.
        const double direction = std::atan2(p.input_vector[1], p.input_vector[0]) * 180 / 3.141592653589793;
        // Center, bend radius and width are lengths and are converted. The input vector is a
        // direction, so it is passed on unscaled.
        return Py_BuildValue("{s:K,s:K,s:N,s:s,s:(ddd),s:(ddd),s:d,s:d,s:d,s:O,s:O,s:O}", "id",
                             static_cast<unsigned long long>(k), "cell", static_cast<unsigned long long>(p.cell),
                             "name", string_object(p.name), "kind", viewport_port_kind_name(p.kind), "center",
                             user(p.center[0]), user(p.center[1]), user(p.center[2]), "input_vector",
                             p.input_vector[0], p.input_vector[1], p.input_vector[2], "input_direction", direction,
                             "bend_radius", user(p.bend_radius), "width", user(p.width), "electrical",
                             truth(p.electrical), "extended", truth(p.extended), "inverted", truth(p.inverted));
    });
}

PyObject* viewport_scene_connections(PyObject* self, PyObject*) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    return list_of(scene->connection_count(), [&](uint64_t k) {
        const ViewportConnection& c = scene->connections[k];
        // Names, centers and normals all list endpoint 0 first, then endpoint 1. Centers go to
        // to_user_units as they are, since user() would cut them to whole database units; normals
        // are directions and are not scaled.
        return Py_BuildValue("{s:K,s:K,s:K,s:(NN),s:((dd)(dd)),s:((dd)(dd))}", "id",
                             static_cast<unsigned long long>(k), "cell", static_cast<unsigned long long>(c.cell),
                             "definition_id", static_cast<unsigned long long>(c.definition_id), "endpoint_names",
                             string_object(c.endpoint_names[0]), string_object(c.endpoint_names[1]), "centers",
                             to_user_units(c.centers[0][0]), to_user_units(c.centers[0][1]),
                             to_user_units(c.centers[1][0]), to_user_units(c.centers[1][1]), "normals",
                             c.normals[0][0], c.normals[0][1], c.normals[1][0], c.normals[1][1]);
    });
}

// Reads the scene without checked_scene, so a scene that has failed can still be printed, for
// instance in an error message or a debugger.
PyObject* viewport_scene_repr(PyObject* self) {
    const ViewportScene* scene = as_scene_object(self)->scene.get();
    // Must come before the lookup of the top cell, which would read out of range in an empty cell
    // list.
    if (!scene || scene->cells.empty()) return PyUnicode_FromString("_ViewportScene()");
    const std::string& name = scene->cells[scene->top_cell].name;
    PyRef text = PyRef::steal(string_object(name));
    if (!text) return nullptr;
    // "%U" takes a str object, hence the decoded copy of the name, and "%zu" needs a size_t. A top
    // cell TOP in a scene of 3 cells prints as _ViewportScene(name='TOP', cells=3).
    return PyUnicode_FromFormat("_ViewportScene(name='%U', cells=%zu)", text.get(),
                                static_cast<size_t>(scene->cell_count()));
}

void viewport_scene_dealloc(PyObject* self) {
    // tp_free returns raw memory and runs no C++ destructor, so the shared_ptr made by
    // wrap_viewport_scene is ended by hand. Without this the scene would leak. The scene itself
    // goes only when its last share does.
    as_scene_object(self)->scene.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// Brings functions with a keyword argument to the type the method table stores. The step through
// void (*)() avoids the compiler's warning about incompatible function types. The interpreter
// casts back according to the flags, so METH_KEYWORDS must be set exactly for the functions with
// three parameters.
template <typename F>
PyCFunction cfunction(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// METH_CLASS entries receive the type as first argument, the others the object. The part of each
// text before "--" is read by Python as the signature, so it has to be kept in step with the
// keywords the function parses. The null entry ends the table.
PyMethodDef viewport_scene_methods[] = {
    {"open", cfunction(viewport_scene_open), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "open(path, technology=None, top_cell=None, cache_dir=None)\n--\n\nOpen a GDSII or OASIS layout as an "
     "immutable native viewport snapshot.\n\nThe default cache directory follows XDG_CACHE_HOME or HOME. Pass "
     "an empty\ncache_dir to disable caching. An explicit Technology also disables caching."},
    {"from_component", cfunction(viewport_scene_from_component), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_component(component, technology=None)\n--\n\nBuild an immutable native viewport snapshot from a "
     "Component."},
    {"tree", cfunction(viewport_scene_tree), METH_VARARGS | METH_KEYWORDS,
     "tree(self, by_reference=False, path=None, max_nodes=20000, offset=0, max_depth=None)\n--\n\n"
     "Return immutable hierarchy records, optionally cut at max_depth."},
    {"cell_bboxes", viewport_scene_cell_bboxes, METH_VARARGS,
     "cell_bboxes(self, cell_id, /)\n--\n\nReturn composed world-space occurrence bounds for one cell."},
    {"metadata", viewport_scene_metadata, METH_NOARGS, "metadata(self)\n--\n\nReturn scene bounds and record counts."},
    {"cells", viewport_scene_cells, METH_NOARGS, "cells(self)\n--\n\nReturn cell records."},
    {"layers", viewport_scene_layers, METH_NOARGS, "layers(self)\n--\n\nReturn layer records."},
    {"geometry", viewport_scene_geometry, METH_NOARGS,
     "geometry(self)\n--\n\nReturn indexed geometry buffers and records."},
    {"placements", viewport_scene_placements, METH_NOARGS,
     "placements(self)\n--\n\nReturn compact placement records."},
    {"labels", viewport_scene_labels, METH_NOARGS, "labels(self)\n--\n\nReturn label records."},
    {"ports", viewport_scene_ports, METH_NOARGS, "ports(self)\n--\n\nReturn cell-local port records."},
    {"connections", viewport_scene_connections, METH_NOARGS,
     "connections(self)\n--\n\nReturn resolved virtual connection records."},
    {"pick", cfunction(viewport_scene_pick), METH_VARARGS | METH_KEYWORDS,
     "pick(x, y, *, max_depth=0, hidden_layers=None, hidden_cells=None, hidden_references=None)\n--\n\nPick "
     "indexed geometry at a world position."},
    {"assets", cfunction(viewport_scene_assets), METH_VARARGS | METH_KEYWORDS,
     "assets(generation=0)\n--\n\nReturn the versioned resident-cell asset packet."},
    {"query", cfunction(viewport_scene_query), METH_VARARGS | METH_KEYWORDS,
     "query(x0, y0, x1, y1, *, generation=0, max_instances=200000, max_depth=0, viewport_width=0.0, "
     "viewport_height=0.0, min_cell_pixels=0.0, hidden_layers=None, hidden_cells=None, hidden_references=None)\n--"
     "\n\nReturn a versioned hierarchical viewport packet."},
    {"raster", cfunction(viewport_scene_raster), METH_VARARGS | METH_KEYWORDS,
     "raster(viewport_world_x0, viewport_world_y0, viewport_world_x1, viewport_world_y1, *, generation, "
     "content_width, content_height, viewport_width, viewport_height, viewport_pixel_x, viewport_pixel_y, "
     "effective_dpr, display_mode, max_depth, hidden_layers, hidden_cells=None, hidden_references=None)\n--\n\n"
     "Return a versioned viewport raster packet."},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the slots that the definition of viewport_scene_type leaves at zero. It has to run before
// PyType_Ready, which builds the type's attributes from tp_methods and inherits the slots still
// empty, tp_alloc and tp_free among them.
int prepare_viewport_scene() {
    viewport_scene_type.tp_name = "zelphane._ViewportScene";
    viewport_scene_type.tp_basicsize = sizeof(ViewportSceneObject);
    // Calling the type from Python raises TypeError, so objects come from wrap_viewport_scene,
    // where the shared_ptr is properly constructed. Py_TPFLAGS_BASETYPE is absent, so the type
    // cannot be subclassed either.
    viewport_scene_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    viewport_scene_type.tp_doc = "_ViewportScene()\n--\n\nImmutable native viewport scene.";
    viewport_scene_type.tp_dealloc = viewport_scene_dealloc;
    viewport_scene_type.tp_repr = viewport_scene_repr;
    viewport_scene_type.tp_str = viewport_scene_repr;
    viewport_scene_type.tp_methods = viewport_scene_methods;
    return 0;
}

// Constructing this object while the module is loaded does the registration; nothing else refers
// to it by name. The type's address can be taken here because the header declares it ahead of its
// definition below.
RegisterType register_viewport_scene({.type = &viewport_scene_type, .name = "_ViewportScene",
                                      .prepare = prepare_viewport_scene});

}  // namespace

// The pointer is borrowed and valid only as long as `self` holds the scene. A caller that releases
// the interpreter lock should copy the shared_ptr first, as pick does.
const zelk::ViewportScene* checked_scene(PyObject* self) {
    const ViewportScene* scene = as_scene_object(self)->scene.get();
    if (!scene) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to open viewport scene.");
        return nullptr;
    }
    ErrorHandler error;
    // A scene can fail after it was opened, so the status is asked on each call and not just once.
    // The recorded error becomes the Python exception.
    if (!scene->status(error)) {
        error_handler_to_python(error);
        return nullptr;
    }
    return scene;
}

PyObject* wrap_viewport_scene(PyTypeObject* type, std::shared_ptr<const zelk::ViewportScene> scene) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc gives zeroed memory in which no C++ object lives yet, so the shared_ptr is
    // constructed in place; assigning to it would use an object that was never built. If the
    // allocation fails, the parameter `scene` gives its share back on return.
    new (&as_scene_object(self)->scene) std::shared_ptr<const zelk::ViewportScene>(std::move(scene));
    return self;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject viewport_scene_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace zelk::python
