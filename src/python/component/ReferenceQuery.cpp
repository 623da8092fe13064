// query: the component query run inside the placed component, every match
// carried to each instance of the reference.
#include "object/CoreCall.hpp"

#include <memory>

#include "component/Component.hpp"
#include "component/QueryArguments.hpp"
#include "component/ReferenceObject.hpp"

namespace zelk::python {

using zelk::Reference;

namespace {

// Takes positional arguments only, which is why it has no kwargs parameter and is registered with
// METH_VARARGS alone. Arguments are turned into tokens before the settings are read, so a
// malformed path fails without running a query.
PyObject* reference_query(PyObject* self, PyObject* args) {
    if (!core_of<Reference>(self)) return nullptr;
    // The test above has already established that `self` has a core reference. This copy of the
    // shared pointer keeps that reference alive until the return, even if Python code run
    // meanwhile gives `self` another one.
    std::shared_ptr<Reference> reference = as_core_object<Reference>(self)->core;
    QueryTokens tokens;
    if (!query_tokens_from_python(args, tokens)) return nullptr;
    const Settings settings = current_settings();
    QueryResults results;
    if (!run_core([&](ErrorHandler& error) { query_reference(*reference, tokens, results, settings, error); }))
        return nullptr;
    return query_results_to_python(results);
}

}  // namespace

std::vector<PyMethodDef> reference_query_methods() {
    return {
        {"query", reference_query, METH_VARARGS,
         "query(self, *args)\n--\n\n"
         "Ports, 3D ports and terminals of the placed component or of the\n"
         "components it places, selected by a path of names as in\n"
         "Component.query, once per instance of this reference, in the\n"
         "coordinates of the reference's parent. The first string matches\n"
         "inside the placed component, never its own name.\n\n"
         "Returns:\n"
         "    The single match itself, or a list of new ports, 3D ports and\n"
         "    terminals (empty when nothing matches)."},
    };
}

}  // namespace zelk::python
