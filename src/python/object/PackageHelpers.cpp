/*
 * Looks up the Python helpers of `zelphane` on first use and keeps them for later calls.
 */
#include "object/PackageHelpers.hpp"

#include <utility>

namespace zelk::python {

const PackageHelpers* load_package_helpers() {
    static PackageHelpers helpers;
    static bool loaded = false;
    if (loaded) return &helpers;
    PyRef package = PyRef::steal(PyImport_ImportModule("zelphane"));
    if (!package) return nullptr;
    // Filled apart from `helpers`, so a lookup that fails midway drops what it found and leaves
    // the cache untouched. `loaded` is set only after the whole set has been moved over.
    PackageHelpers found;
    const std::pair<PyRef*, const char*> names[] = {
        {&found.tree, "_Tree"},
        {&found.layer_table, "LayerTable"},
        {&found.extrusion_table, "ExtrusionTable"},
        {&found.port_spec_table, "PortSpecTable"},
        {&found.technology_html, "_technology_html"},
        {&found.orthovex_from_bytes, "_orthovex_from_bytes"},
        {&found.orthovex_to_bytes, "_orthovex_to_bytes"},
        {&found.orthovex_to_str, "_orthovex_to_str"},
    };
    for (const auto& [slot, name] : names)
        if (!(*slot = PyRef::steal(PyObject_GetAttrString(package.get(), name)))) return nullptr;
    helpers = std::move(found);
    loaded = true;
    return &helpers;
}

}  // namespace zelk::python
