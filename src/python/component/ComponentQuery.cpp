// query: ports and terminals picked out of the component tree by a path of
// name expressions, instance indices and any-depth steps.
#include "object/CoreCall.hpp"

#include <memory>

#include "component/ComponentObject.hpp"
#include "component/QueryArguments.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Runs in three steps: the Python arguments become tokens, the core query fills the results, and
// only then are Python objects made from them. A failure in either of the first two steps returns
// null before the next one starts.
PyObject* component_query(PyObject* self, PyObject* args) {
    if (!core_of<Component>(self)) return nullptr;
    // A shared owner is taken, not a plain pointer, so the component outlives the whole call even
    // if converting the arguments or results runs Python code that drops other owners.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    QueryTokens tokens;
    if (!query_tokens_from_python(args, tokens)) return nullptr;
    // A local copy taken once, so the whole query works with the same settings.
    const Settings settings = current_settings();
    QueryResults results;
    if (!run_core([&](ErrorHandler& error) { query_component(*component, tokens, results, settings, error); }))
        return nullptr;
    return query_results_to_python(results);
}

}  // namespace

std::vector<PyMethodDef> component_query_methods() {
    // METH_VARARGS alone makes Python refuse keyword arguments before component_query is entered,
    // and its two-parameter signature fits the table without method_cast.
    return {
        {"query", component_query, METH_VARARGS,
         "query(self, *args)\n--\n\n"
         "Ports, 3D ports and terminals of this component or of the\n"
         "components it places, selected by a path of names.\n\n"
         "Every string is a regular expression that must match a whole name:\n"
         "the last one matches port and terminal names, the earlier ones the\n"
         "names of placed components. An integer after a string selects only\n"
         "that match (for components, the instance number among all placements\n"
         "of that name, array elements included). None lets the rest of the\n"
         "path start at any depth.\n\n"
         "Examples:\n"
         "    component.query(\"P1\")\n"
         "    component.query(\"SUBCOMPONENT\", \"T.*\")\n"
         "    component.query(\"PREFIX.*\", \"P0\")\n"
         "    component.query(None, \"ARRAY\", 2, \"GND\")\n"
         "    component.query(\"SUBCOMPONENT\", None, \".*\")\n\n"
         "Returns:\n"
         "    The single match itself, or a list of new ports, 3D ports and\n"
         "    terminals in this component's coordinates (empty when nothing\n"
         "    matches)."},
    };
}

}  // namespace zelk::python
