/*
 * Turns the positional arguments of a query into path tokens, and the matches of a search into
 * Python objects. The argument loop remembers only the kind of the previous argument, which
 * decides whether an integer is accepted and whether a None adds a step. Failures in either
 * direction end in a Python error with false or null returned.
 */
#include "component/QueryArguments.hpp"

#include <cstdint>

#include "object/ErrorConversion.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortObject.hpp"
#include "port/TerminalObject.hpp"

namespace zelk::python {

namespace {

enum class Previous { nothing, text, number, none };

// Built once: every any-depth step is a copy of it.
const QueryToken any_depth_token{std::regex(), QueryToken::any_depth};

template <typename T, typename Convert>
bool append_items(PyObject* list, Py_ssize_t& position, const std::vector<std::shared_ptr<T>>& items,
                  Convert convert) {
    // PyList_SET_ITEM takes over the new reference. The position carries on from one call to the
    // next, so the list must have exactly one slot per item of all the calls together.
    for (const auto& item : items) {
        PyObject* object = convert(item);
        if (!object) return false;
        PyList_SET_ITEM(list, position++, object);
    }
    return true;
}

}  // namespace

bool query_tokens_from_python(PyObject* args, QueryTokens& out) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    Previous previous = Previous::nothing;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (!text) return false;
            bool compiled = false;
            // Two failures are kept apart: an exception makes guarded return false, while a
            // rejected expression only leaves compiled false and gets its ValueError below.
            if (!guarded([&] {
                    QueryToken token;
                    compiled = compile_query_expression(text, static_cast<size_t>(size), token.expression);
                    if (compiled) out.push_back(std::move(token));
                }))
                return false;
            if (!compiled) {
                PyErr_Format(PyExc_ValueError, "'%U' is not a valid regular expression.", item);
                return false;
            }
            previous = Previous::text;
        } else if (PyLong_Check(item) && previous == Previous::text) {
            const long long value = PyLong_AsLongLong(item);
            if (value == -1 && PyErr_Occurred()) return false;
            // Every negative index becomes -1, so ("a", -5) stores -1. A bool passes PyLong_Check
            // too: ("a", True) stores 1.
            out.back().index = value < 0 ? -1 : static_cast<int64_t>(value);
            previous = Previous::number;
        } else if (item == Py_None) {
            // ("a", None, None, "b") gives three tokens, since the second None adds nothing.
            if (previous != Previous::none && !guarded([&] { out.push_back(any_depth_token); })) return false;
            previous = Previous::none;
        } else {
            PyErr_Format(PyExc_TypeError, "Argument %zd cannot be processed: expected a string%s, or 'None'.", i,
                         previous == Previous::text ? ", an integer" : "");
            return false;
        }
    }
    return true;
}

PyObject* query_results_to_python(const QueryResults& results) {
    if (results.size() == 1) {
        if (!results.ports.empty()) return port_to_python(results.ports.front());
        if (!results.ports3d.empty()) return port3d_to_python(results.ports3d.front());
        return terminal_to_python(results.terminals.front());
    }
    // No match at all gives an empty list, not None.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) return nullptr;
    Py_ssize_t position = 0;
    if (!append_items(list.get(), position, results.ports, port_to_python) ||
        !append_items(list.get(), position, results.ports3d, port3d_to_python) ||
        !append_items(list.get(), position, results.terminals, terminal_to_python))
        return nullptr;
    return list.release();
}

}  // namespace zelk::python
