// Private entry points that let the test suite drive boundary code that has
// no public caller yet.
#include "ErrorConversion.hpp"
#include "Registry.hpp"

namespace zelk::python {

namespace {

// _test_report(level, messages): records each message (a str or a list of
// str) as an error (level 2) or a warning (level 1) and converts the report.
PyObject* test_report(PyObject*, PyObject* args) {
    int level;
    PyObject* messages;
    if (!PyArg_ParseTuple(args, "iO:_test_report", &level, &messages)) return nullptr;
    PyRef list = PyUnicode_Check(messages) ? PyRef::steal(PyTuple_Pack(1, messages))
                                           : PyRef::steal(PySequence_Tuple(messages));
    if (!list) return nullptr;
    ErrorHandler error;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(list.get()); ++i) {
        const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(list.get(), i));
        if (!text) return nullptr;
        if (level >= ErrorHandler::error_level)
            error.error(text);
        else if (level == ErrorHandler::warning_level)
            error.warning(text);
    }
    if (error_handler_to_python(error)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef test_hook_methods[] = {
    {"_test_report", test_report, METH_VARARGS, "_test_report(level, messages)\n--\n\nTest hook."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions register_test_hooks(test_hook_methods);

}  // namespace
}  // namespace zelk::python
