/*
 * Turns containers of shared core elements into Python lists and dicts whose entries refer to the
 * same elements. Constant input is copied first, so the source keeps its owners, while rvalue
 * input is consumed as its objects are made. The public functions mostly just pair an element type
 * with its converter and pass both to the templates as compile-time arguments. Maps of either kind
 * end in the same consuming template, which builds one list per layer. Each container under
 * construction is held by a PyRef, so an early return releases whatever was built so far.
 */
#include "component/ElementConverters.hpp"

#include "component/ReferenceObject.hpp"
#include "geometry/LabelObject.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/CopiedItems.hpp"
#include "port/Port3DObject.hpp"

namespace zelk::python {

namespace {

// The items are copied first: making their Python objects can start the
// collector, whose finalisers may change the container they come from.
template <typename T, PyObject* (*to_python)(const std::shared_ptr<T>&)>
PyObject* shared_list(const std::vector<std::shared_ptr<T>>& source) {
    // Copies the pointers, not the elements, so the Python objects still refer to the source's own
    // items. The size and indices below stay valid whatever happens to the source.
    const auto items = copied_items(source);
    if (!items) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < items->size(); ++i) {
        PyObject* item = to_python((*items)[i]);
        if (!item) return nullptr;
        // The list takes over the item's reference. The macro does not release an old value, which
        // suits a new list whose slots are still null.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// How many items ahead a conversion asks for the objects it will read.
constexpr size_t fetch_ahead = 8;

// As shared_list, moving each owner into the conversion. Items of a large
// result lie far apart in memory: each is fetched a few conversions early.
template <typename T, PyObject* (*to_python)(std::shared_ptr<T>&&)>
PyObject* taken_list(std::vector<std::shared_ptr<T>>& items) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        // With 10 items, turn 0 fetches item 8, turn 1 fetches item 9 and later turns fetch
        // nothing; lists of up to 8 items never prefetch. The item ahead still has its owner,
        // since owners are moved out from the front.
        if (i + fetch_ahead < items.size())
            if (const T* ahead = items[i + fetch_ahead].get()) {
                // With 64-byte cache lines, the first 64 bytes of an object that starts inside a
                // line span two lines, and these two addresses request both. A prefetch is only a
                // hint and does not change the result.
                __builtin_prefetch(ahead);
                __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 63);
            }
        PyObject* item = to_python(std::move(items[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

template <typename T, PyObject* (*to_python)(std::shared_ptr<T>&&)>
PyObject* taken_layer_map(std::map<Layer, std::vector<std::shared_ptr<T>>>& layers) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // The map is walked in ascending layer order and a dict keeps insertion order, so the keys
    // come out sorted. Swapping with a temporary also frees each vector's buffer, which clear()
    // would keep.
    for (auto& [layer, items] : layers) {
        PyRef key = PyRef::steal(layer_to_tuple(layer));
        PyRef value = PyRef::steal(taken_list<T, to_python>(items));
        // The emptied owners go before the next layer's objects are made.
        std::vector<std::shared_ptr<T>>().swap(items);
        // Unlike PyList_SET_ITEM, PyDict_SetItem takes its own references, so key and value are
        // still released by their PyRefs.
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// A copy of the map, whose owners then move into the Python objects.
template <typename T, PyObject* (*to_python)(std::shared_ptr<T>&&)>
PyObject* copied_layer_map(const std::map<Layer, std::vector<std::shared_ptr<T>>>& source) {
    std::map<Layer, std::vector<std::shared_ptr<T>>> layers;
    // The assignment allocates and can throw, so it runs inside guarded.
    if (!guarded([&] { layers = source; })) return nullptr;
    return taken_layer_map<T, to_python>(layers);
}

// Gives the label converter the rvalue signature that taken_list requires as its template
// argument.
PyObject* take_label(std::shared_ptr<Label>&& label) { return label_to_python(label); }

}  // namespace

PyObject* name_to_python(const std::string& name) {
    // Passing the length keeps embedded null characters. A stray byte 0xFF becomes the code point
    // U+DCFF, and encoding with the same error handler restores the byte.
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape");
}

PyObject* structure_list_to_python(const std::vector<std::shared_ptr<Structure>>& structures) {
    return shared_list<Structure, structure_to_python>(structures);
}

PyObject* structure_map_to_python(const std::map<Layer, std::vector<std::shared_ptr<Structure>>>& structures) {
    return copied_layer_map<Structure, structure_to_python>(structures);
}

PyObject* structure_list_to_python(std::vector<std::shared_ptr<Structure>>&& structures) {
    // The named parameter is an lvalue here, so it binds to the non-const reference through which
    // taken_list empties the caller's vector.
    return taken_list<Structure, structure_to_python>(structures);
}

PyObject* structure_map_to_python(std::map<Layer, std::vector<std::shared_ptr<Structure>>>&& structures) {
    return taken_layer_map<Structure, structure_to_python>(structures);
}

PyObject* label_list_to_python(const std::vector<std::shared_ptr<Label>>& labels) {
    return shared_list<Label, label_to_python>(labels);
}

PyObject* label_map_to_python(const std::map<Layer, std::vector<std::shared_ptr<Label>>>& labels) {
    return copied_layer_map<Label, take_label>(labels);
}

PyObject* label_list_to_python(std::vector<std::shared_ptr<Label>>&& labels) {
    return taken_list<Label, take_label>(labels);
}

PyObject* label_map_to_python(std::map<Layer, std::vector<std::shared_ptr<Label>>>&& labels) {
    return taken_layer_map<Label, take_label>(labels);
}

PyObject* port3d_map_to_python(const Port3DItems& ports, PyObject* dict) {
    // The PyRef owns the dict from the first line, whether passed in or new, so each failure below
    // releases it. A name already present is overwritten.
    PyRef result = PyRef::steal(dict ? dict : PyDict_New());
    if (!result) return nullptr;
    for (const auto& [name, port] : ports) {
        PyRef key = PyRef::steal(name_to_python(name));
        PyRef value = PyRef::steal(port3d_to_python(port));
        if (!key || !value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* shared_reference_list_to_python(const std::vector<std::shared_ptr<Reference>>& references) {
    return shared_list<Reference, reference_to_python>(references);
}

}  // namespace zelk::python
