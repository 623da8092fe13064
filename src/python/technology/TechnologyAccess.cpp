/*
 * Turns a technology argument into the core technology behind it and looks after the configured
 * default that None and null stand for. The snapshot, the layer table and the port media all start
 * from technology_from_object, which checks the type and falls back to default_technology_object.
 * The shared state is zelk::config.default_technology: the first request that needs it may build
 * and store it, and set_default_technology_object replaces or clears it. Failure is a null, false
 * or -1 result with a Python error set, so callers only have to return.
 */
#include "technology/TechnologyAccess.hpp"

#include <algorithm>

#include "object/Config.hpp"
#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/ErrorConversion.hpp"
#include "technology/BasicTechnologyFunction.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

namespace {

constexpr const char* technology_access_argument_message =
    "Argument 'technology' must be a Technology instance or None.";

}  // namespace

bool check_technology_argument(PyObject* technology) {
    if (!technology || technology == Py_None || is_technology(technology)) return true;
    PyErr_SetString(PyExc_TypeError, technology_access_argument_message);
    return false;
}

std::shared_ptr<zelk::Technology> technology_from_object(PyObject* technology) {
    if (!check_technology_argument(technology)) return nullptr;
    // The default comes as a new reference and is taken over, while a caller's object is only
    // borrowed. Looking up the default may build it and issue a warning, so it happens only when
    // no technology was given.
    PyRef object = technology && technology != Py_None ? PyRef::borrow(technology)
                                                       : PyRef::steal(default_technology_object());
    if (!object || !core_of<zelk::Technology>(object.get())) return nullptr;
    // The shared pointer keeps the core alive after `object` lets go of the Python wrapper.
    return as_core_object<zelk::Technology>(object.get())->core;
}

std::shared_ptr<zelk::Technology> technology_layers_snapshot(PyObject* technology) {
    std::shared_ptr<zelk::Technology> live = technology_from_object(technology);
    if (!live) return nullptr;
    std::shared_ptr<zelk::Technology> snapshot;
    if (!guarded([&] {
            snapshot = std::make_shared<zelk::Technology>();
            snapshot->name = live->name;
            for (const auto& [name, spec] : live->layers) {
                std::shared_ptr<LayerSpec> copy;
                // A name without a specification stays in the snapshot with a null entry, so
                // readers must test for it as they do with the live table.
                if (spec)
                    copy = std::make_shared<LayerSpec>(spec->layer, spec->description, spec->color, spec->pattern,
                                                       spec->conductive, spec->device_marker, spec->min_width,
                                                       spec->min_spacing);
                // Entries arrive in the order of a map of the same type, so the end is the right
                // hint and spares a search.
                snapshot->layers.emplace_hint(snapshot->layers.end(), name, std::move(copy));
            }
        }))
        return nullptr;
    return snapshot;
}

std::shared_ptr<const LayerTable> technology_layer_table(PyObject* technology) {
    std::shared_ptr<zelk::Technology> found = technology_from_object(technology);
    if (!found) return nullptr;
    std::shared_ptr<const LayerTable> table;
    if (!guarded([&] { table = std::make_shared<TechnologyLayers>(std::move(found)); })) return nullptr;
    return table;
}

bool technology_port_media(PyObject* technology, bool electrical, const std::array<int64_t, 2>& limits,
                           std::vector<PyRef>& media) {
    std::shared_ptr<zelk::Technology> found = technology_from_object(technology);
    if (!found) return false;
    const unsigned classification = electrical ? 1 : 0;
    // A missing medium counts as success and adds nothing; only a failed conversion to a Python
    // object gives false. Media added before a failure stay in `media`, so callers must not use it
    // then.
    auto add = [&](const std::shared_ptr<zelk::Medium>& medium) {
        if (!medium) return true;
        PyObject* model = OrthovexBaseModel::get_object(medium.get(), true);
        if (!model) return false;
        media.push_back(PyRef::steal(model));
        return true;
    };
    if (!add(found->background_medium(classification))) return false;
    // The specifications as they are now: a medium's Python object may be
    // made, which runs Python code.
    const auto specs = copied_items(found->extrusion_specs);
    if (!specs) return false;
    for (const auto& spec : *specs) {
        if (!spec) continue;
        // A specification's two limits may come in either order, hence minmax; the port's must
        // already be ascending. Limits (500, 0) become 0 to 500 and meet a port from -200 to 0,
        // since 0 <= 0 and 500 >= -200.
        const auto [lower, upper] = std::minmax(spec->limits[0], spec->limits[1]);
        if (lower <= limits[1] && upper >= limits[0] && !add(spec->media.get(classification))) return false;
    }
    return true;
}

PyObject* configured_default_technology() {
    auto configured = std::dynamic_pointer_cast<zelk::Technology>(zelk::config.default_technology);
    return configured ? technology_to_python(configured) : Py_NewRef(Py_None);
}

PyObject* default_technology_object() {
    if (auto configured = std::dynamic_pointer_cast<zelk::Technology>(zelk::config.default_technology))
        return technology_to_python(configured);
    PyRef built = PyRef::steal(basic_technology_with_defaults());
    if (!built) return nullptr;
    // The warning comes before the store. If a filter turns it into an exception, the built
    // technology is dropped, and the next request builds and warns again.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "Setting default technology to a basic default. Set 'zelphane.config.default_technology' to "
                     "the desired technology.",
                     1) < 0)
        return nullptr;
    // Later requests find this core in the first branch, so building and warning happen once until
    // the default is cleared.
    zelk::config.default_technology = as_core_object<zelk::Technology>(built.get())->core;
    return built.release();
}

int set_default_technology_object(PyObject* value) {
    // Deleting an attribute reaches a setter as a null value, so this has to be ruled out before
    // `value` is used.
    if (reject_delete(value, "default_technology")) return -1;
    if (value == Py_None) {
        zelk::config.default_technology.reset();
        return 0;
    }
    if (!is_technology(value)) {
        PyErr_SetString(PyExc_TypeError, "Value assigned to 'default_technology' must be a Technology instance or None.");
        return -1;
    }
    if (!core_of<zelk::Technology>(value)) return -1;
    zelk::config.default_technology = as_core_object<zelk::Technology>(value)->core;
    return 0;
}

}  // namespace zelk::python
