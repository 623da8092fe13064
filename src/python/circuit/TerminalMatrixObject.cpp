// YMatrix, ZMatrix and MNAMatrix: one generic binding over the matrix tag,
// instantiated three times.
#include "circuit/TerminalMatrixObject.hpp"

#include <string>
#include <vector>

#include "circuit/SMatrixObject.hpp"
#include "component/ElementConverters.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/CopiedItems.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "port/TerminalObject.hpp"

namespace zelk::python {

namespace {

// Micrometres per second, so dividing by a frequency in Hz gives a wavelength in micrometres:
// 2.99792458e14 / 1.934e14 Hz is about 1.55.
constexpr double speed_of_light_um = 2.99792458e14;
constexpr const char* key_message = "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2.";
// A named array rather than a literal, because it is passed as a template argument to core_copy
// and a string literal cannot be one.
constexpr char terminal_matrix_copy_failure[] = "Error copying terminal matrix.";

// Picks the converter for a tag at compile time, so that generic code can pass to_python<Tag> on
// as a template argument. It is declared without a body: a tag that lacks a specialisation fails
// to build instead of falling back to something generic.
template <typename Tag>
PyObject* to_python(const std::shared_ptr<TerminalMatrix<Tag>>& matrix);

template <>
PyObject* to_python<YMatrixTag>(const std::shared_ptr<YMatrix>& matrix) {
    return y_matrix_to_python(matrix);
}
template <>
PyObject* to_python<ZMatrixTag>(const std::shared_ptr<ZMatrix>& matrix) {
    return z_matrix_to_python(matrix);
}
template <>
PyObject* to_python<MNAMatrixTag>(const std::shared_ptr<MNAMatrix>& matrix) {
    return mna_matrix_to_python(matrix);
}

// Returns null so that getters can end with `array ? array : array_failure()`. The MemoryError
// replaces whatever error the failed array creation left pending.
PyObject* array_failure() {
    PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return nullptr;
}

// A sequence of exactly two str (a two-character str included).
bool element_key_from_object(PyObject* key, TerminalKey& out) {
    // PySequence_Size gives -1 when a user-defined __len__ raises, so that case takes this branch
    // too, together with lengths other than 2. The string "ab" passes and is read as the pair "a",
    // "b".
    if (!PySequence_Check(key) || PySequence_Size(key) != 2) {
        raise_conversion_error(PyExc_TypeError, "%s", key_message);
        return false;
    }
    // Pointers to both halves let one loop fill the key. When the second item is refused, `out`
    // already holds the first name, so callers must drop it on failure.
    std::string* parts[2] = {&out.first, &out.second};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(key, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.get())) {
            PyErr_SetString(PyExc_TypeError, key_message);
            return false;
        }
        Py_ssize_t size = 0;
        // The text belongs to the str object, so it is copied before `item` lets go of it. Copying
        // by size keeps embedded null characters, and a str with lone surrogates has no UTF-8 form
        // and ends here with an error.
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (!text) return false;
        parts[i]->assign(text, static_cast<size_t>(size));
    }
    return true;
}

// Fills matrix.terminals from a dict of names to Terminal objects or None. Passing None for the
// whole argument leaves the map empty; terminal_matrix_init then adds the names that the elements
// use.
template <typename Tag>
bool parse_terminals(PyObject* terminals, TerminalMatrix<Tag>& matrix) {
    if (terminals == Py_None) return true;
    if (!PyDict_Check(terminals)) {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'terminals' must be a mapping of terminal names to terminal instances.");
        return false;
    }
    PyObject *key, *value;
    Py_ssize_t position = 0;
    // PyDict_Next lends its key and value without a new reference, and the dict must keep its size
    // while the loop runs.
    while (PyDict_Next(terminals, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "Keys in 'terminals' must be strings.");
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return false;
        std::string name(text, static_cast<size_t>(size));
        if (value == Py_None) {
            matrix.terminals.try_emplace(std::move(name), nullptr);
        } else if (is_terminal(value)) {
            // Stores the Terminal object's own core pointer, so the matrix refers to the same
            // terminal as the Python object and not to a duplicate.
            matrix.terminals.try_emplace(std::move(name), as_core_object<Terminal>(value)->core);
        } else {
            PyErr_Format(PyExc_TypeError, "'terminals[%s]' must be a Terminal instance or None.", text);
            return false;
        }
    }
    return true;
}

// Builds the whole matrix in a local pointer and installs it in `self` as the last step, so a
// failure on the way leaves `self` as it was. Frequencies come first because the length of every
// value array is checked against them. Terminals come before elements because the element loop
// only adds names that are still absent.
template <typename Tag>
int terminal_matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Two required arguments and one optional. The text after the colon is the name Python shows
    // in argument errors, and being static the string is put together once per matrix type.
    static const std::string format = std::string("OO|O:") + Tag::class_name;
    static const char* keywords[] = {"frequencies", "elements", "terminals", nullptr};
    PyObject* frequencies = nullptr;
    PyObject* elements = nullptr;
    PyObject* terminals = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &frequencies,
                                     &elements, &terminals))
        return -1;
    auto matrix = std::make_shared<TerminalMatrix<Tag>>();
    matrix->frequencies = parse_double_vector(frequencies, "frequencies", true);
    // The parser returns a vector, and an empty one could be a valid result, so the pending Python
    // error is the only sign of failure. The same holds for the element values below.
    if (PyErr_Occurred()) return -1;
    if (!parse_terminals(terminals, *matrix)) return -1;
    // A dict or a subclass of it is required, because PyDict_Next reads the dict storage directly
    // and does not work on other mappings.
    if (!PyDict_Check(elements)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'elements' must be a mapping of terminal tuples to value arrays.");
        return -1;
    }
    const size_t count = matrix->frequencies.size();
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(elements, &position, &key, &value)) {
        // Reading the key and value may run Python code that changes the dict.
        PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
        TerminalKey names;
        if (!element_key_from_object(key, names)) return -1;
        // Label for the messages about this element: the key ("a", "b") gives the class name
        // followed by " elements['a', 'b']". It has to be built before `names` is moved into the
        // map.
        const std::string item =
            std::string(Tag::class_name) + " elements['" + names.first + "', '" + names.second + "']";
        TerminalValues values = complex_vector_from_object(value, item.c_str(), true);
        if (PyErr_Occurred()) return -1;
        // One value per frequency: with two frequencies, an element with a single value is
        // refused, and the message names the lengths 1 and 2.
        if (values.size() != count) {
            PyErr_Format(PyExc_ValueError, "%s has length %zu, but 'frequencies' has length %zu: same size expected.",
                         item.c_str(), values.size(), count);
            return -1;
        }
        // try_emplace leaves an existing entry alone, so a Terminal given in `terminals` stays and
        // a name used only by elements is added with a null terminal. Afterwards both names of
        // each element are in the terminal map, which is what subscript tests names against.
        matrix->terminals.try_emplace(names.first, nullptr);
        matrix->terminals.try_emplace(names.second, nullptr);
        // Different Python keys can give the same pair of names, such as ("a", "b") and "ab". The
        // first one in dict order is kept and the later values are dropped. `names` is moved here,
        // so nothing after this line may read it.
        matrix->elements.try_emplace(std::move(names), std::move(values));
    }
    install_core<TerminalMatrix<Tag>>(self, std::move(matrix));
    return 0;
}

// Wraps the core's operator== in a plain function, since core_type_spec takes the comparison as a
// template argument.
template <typename Tag>
bool matrices_equal(const TerminalMatrix<Tag>& a, const TerminalMatrix<Tag>& b) {
    return a == b;
}

// --- Attributes

template <typename Tag>
PyObject* get_frequencies(PyObject* self, void*) {
    const auto matrix = core_of<TerminalMatrix<Tag>>(self);
    if (!matrix) return nullptr;
    PyObject* array = double_vector_to_array(matrix->frequencies);
    return array ? array : array_failure();
}

// Worked out anew at each access, in the order of the frequencies, so rising frequencies give
// falling wavelengths. 1e9 Hz gives about 299792 micrometres, and a frequency of 0 gives infinity.
template <typename Tag>
PyObject* get_wavelengths(PyObject* self, void*) {
    const auto matrix = core_of<TerminalMatrix<Tag>>(self);
    if (!matrix) return nullptr;
    std::vector<double> wavelengths(matrix->frequencies.size());
    for (size_t i = 0; i < wavelengths.size(); ++i) wavelengths[i] = speed_of_light_um / matrix->frequencies[i];
    PyObject* array = double_vector_to_array(wavelengths);
    return array ? array : array_failure();
}

// Builds a new dict with new arrays at each access, so changing the result does not change the
// matrix.
template <typename Tag>
PyObject* get_elements(PyObject* self, void*) {
    const auto matrix = core_of<TerminalMatrix<Tag>>(self);
    return matrix ? element_arrays_to_python(matrix->elements) : nullptr;
}

template <typename Tag>
PyObject* get_terminals(PyObject* self, void*) {
    const auto matrix = core_of<TerminalMatrix<Tag>>(self);
    if (!matrix) return nullptr;
    // Works on a copy of the map, because making Python objects in the loop can start the garbage
    // collector, and a finaliser it runs may change the map during the iteration.
    const auto terminals = copied_items(matrix->terminals);
    if (!terminals) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, terminal] : *terminals) {
        PyRef key = PyRef::steal(name_to_python(name));
        // A null terminal becomes None. Py_NewRef gives the PyRef a reference of its own to drop,
        // as terminal_to_python does in the other case. PyDict_SetItem then takes its own
        // references to key and value.
        PyRef value = PyRef::steal(terminal ? terminal_to_python(terminal) : Py_NewRef(Py_None));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// --- Methods

template <typename Tag>
std::shared_ptr<TerminalMatrix<Tag>> copy_of(const std::shared_ptr<TerminalMatrix<Tag>>& source, DeepCopyMap&) {
    // The map parameter is unused; it is there to fit the copier signature that core_copy and
    // copy_to_python share.
    return source->copy();
}

// The memo takes no part: terminals stay shared even in a deep copy.
template <typename Tag>
PyObject* deepcopy(PyObject* self, PyObject*, PyObject*) {
    // Only fills the parameter of copy_to_python; copy_of never reads it, and the memo passed from
    // Python is ignored as well.
    DeepCopyMap memo;
    return copy_to_python<TerminalMatrix<Tag>, to_python<Tag>>(self, memo, terminal_matrix_copy_failure, copy_of<Tag>);
}

// Changes this matrix in place and returns the same object with a new reference, so calls can be
// chained. The core call runs inside guarded, because a C++ exception must not pass through the
// interpreter.
template <typename Tag>
PyObject* force_symmetric(PyObject* self, PyObject*) {
    const auto matrix = core_of<TerminalMatrix<Tag>>(self);
    if (!matrix) return nullptr;
    if (!guarded([&] { matrix->force_symmetric(); })) return nullptr;
    return Py_NewRef(self);
}

// Lets the core invert the matrix and wraps the result as a ZMatrix. The core reports through the
// ErrorHandler, and when run_core returns false `result` must not be used, so it is converted only
// after success.
PyObject* to_z_matrix(PyObject* self, PyObject*) {
    const auto matrix = core_of<YMatrix>(self);
    if (!matrix) return nullptr;
    std::shared_ptr<ZMatrix> result;
    if (!run_core([&](ErrorHandler& error) { result = y_to_z_matrix(*matrix, error); })) return nullptr;
    return z_matrix_to_python(result);
}

// The counterpart of to_z_matrix with the two types swapped. Each is bound only to its own type,
// through the extra method list given to prepare.
PyObject* to_y_matrix(PyObject* self, PyObject*) {
    const auto matrix = core_of<ZMatrix>(self);
    if (!matrix) return nullptr;
    std::shared_ptr<YMatrix> result;
    if (!run_core([&](ErrorHandler& error) { result = z_to_y_matrix(*matrix, error); })) return nullptr;
    return y_matrix_to_python(result);
}

// Implements matrix[name1, name2] with three outcomes. A stored element gives its values, a pair
// of known names without an element gives zeros, and an unknown name raises KeyError. With three
// frequencies, terminals "a" and "b" and only the element ("a", "a"), the key ("a", "b") gives
// three zeros and ("a", "c") raises for 'c'. The order of the names matters: ("b", "a") is not
// tried in place of ("a", "b").
template <typename Tag>
PyObject* subscript(PyObject* self, PyObject* key) {
    TerminalKey names;
    if (!element_key_from_object(key, names)) return nullptr;
    const auto matrix = core_of<TerminalMatrix<Tag>>(self);
    if (!matrix) return nullptr;
    auto it = matrix->elements.find(names);
    if (it != matrix->elements.end()) return complex_vector_to_array(it->second.data(), it->second.size());
    // Reached only when no element is stored. The first name is tested first, so when both are
    // unknown the message names the first.
    for (const std::string* name : {&names.first, &names.second}) {
        if (!matrix->terminals.contains(*name)) {
            PyErr_Format(PyExc_KeyError, "'%s' is not a valid terminal name.", name->c_str());
            return nullptr;
        }
    }
    // Value-initialised, hence all zero, and as long as a stored element would be.
    std::vector<std::complex<double>> zeros(matrix->frequencies.size());
    return complex_vector_to_array(zeros.data(), zeros.size());
}

// --- Per-type texts

struct TypeTexts {
    // Texts<Tag> fills these fields by position, and ZELK_MEMBER_DOCS supplies everything from
    // frequencies_doc on. All fields have the same type, so changing the order here without
    // changing the macro would compile and attach texts to the wrong members.
    const char* python_name;
    const char* doc;
    const char* frequencies_doc;
    const char* wavelengths_doc;
    const char* elements_doc;
    const char* terminals_doc;
    const char* copy_doc;
    const char* force_symmetric_doc;
};

// Has no general definition, so prepare does not compile for a tag without its own texts.
template <typename Tag>
struct Texts;

// A macro because adjacent string literals are joined at compile time, which a function taking
// pointers could not do. LABEL is the wording for prose and TYPE the Python class name. The first
// line up to "--" is the form from which CPython reads a method's signature.
#define ZELK_MEMBER_DOCS(LABEL, TYPE)                                                              \
    "ndarray: " LABEL " frequencies (read only).", "ndarray: " LABEL " wavelengths (read only).",  \
        "dict[tuple[str, str], ndarray]: " LABEL " elements (read only).",                         \
        "dict[str, Terminal | None]: " LABEL " terminals (read only).",                            \
        "copy(self)\n--\n\nCreate a copy.\n\nReturns:\n    " TYPE ": New copy.",                    \
        "force_symmetric(self)\n--\n\nForce this " LABEL                                           \
        " to be symmetric.\n\nReciprocity is ensured by averaging transposed entries (if both are\n" \
        "present) or filling in missing elements.\n\nReturns:\n    " TYPE ": This object."

template <>
struct Texts<YMatrixTag> {
    // Static storage matters: the method and property tables keep pointers to these strings and do
    // not copy them.
    static constexpr TypeTexts texts = {
        "zelphane.YMatrix",
        "YMatrix(frequencies, elements, terminals=None)\n--\n\n"
        "Nodal admittance matrix (Y matrix).\n\n"
        "Rows and columns are circuit nodes (terminals); a pair of terminals\n"
        "without an element has zero admittance.\n\n"
        "Elements are keyed (row, column), that is (output, input): element\n"
        "(r, c) is the current into terminal r per volt at terminal c. SMatrix\n"
        "keys its elements the other way round, (input, output): converted\n"
        "from an S matrix, element (r, c) goes with S[(\"c@0\", \"r@0\")].\n\n"
        "Args:\n"
        "    frequencies (Sequence[float]): Frequency samples in Hz.\n"
        "    elements (dict[tuple[str, str], Sequence[complex]]): Admittances\n"
        "      keyed by (terminal1, terminal2), one value per frequency.\n"
        "    terminals (dict[str, Terminal | None]): Terminal objects the names\n"
        "      refer to; names used only by elements are added as None.\n\n"
        "Example:\n"
        "    >>> y = YMatrix([1e9], {(\"a\", \"a\"): [0.01]})\n"
        "    >>> z = y.to_z_matrix()",
        ZELK_MEMBER_DOCS("Y matrix", "YMatrix")};
};

template <>
struct Texts<ZMatrixTag> {
    static constexpr TypeTexts texts = {
        "zelphane.ZMatrix",
        "ZMatrix(frequencies, elements, terminals=None)\n--\n\n"
        "Nodal impedance matrix (Z matrix).\n\n"
        "Rows and columns are circuit nodes (terminals); a pair of terminals\n"
        "without an element has zero impedance.\n\n"
        "Elements are keyed (row, column), that is (output, input): element\n"
        "(r, c) is the voltage at terminal r per ampere into terminal c.\n"
        "SMatrix keys its elements the other way round, (input, output):\n"
        "converted from an S matrix, element (r, c) goes with\n"
        "S[(\"c@0\", \"r@0\")].\n\n"
        "Args:\n"
        "    frequencies (Sequence[float]): Frequency samples in Hz.\n"
        "    elements (dict[tuple[str, str], Sequence[complex]]): Impedances\n"
        "      keyed by (terminal1, terminal2), one value per frequency.\n"
        "    terminals (dict[str, Terminal | None]): Terminal objects the names\n"
        "      refer to; names used only by elements are added as None.\n\n"
        "Example:\n"
        "    >>> z = ZMatrix([1e9], {(\"a\", \"a\"): [50]})\n"
        "    >>> y = z.to_y_matrix()",
        ZELK_MEMBER_DOCS("Z matrix", "ZMatrix")};
};

template <>
struct Texts<MNAMatrixTag> {
    // In the example "i" is a branch current and not a node, yet terminal_matrix_init lists it
    // among the terminals as None like any other name. Reading m["i", "i"] therefore gives zeros
    // and not a KeyError.
    static constexpr TypeTexts texts = {
        "zelphane.MNAMatrix",
        "MNAMatrix(frequencies, elements, terminals=None)\n--\n\n"
        "Modified Nodal Analysis (MNA) matrix.\n\n"
        "Rows and columns are circuit nodes or auxiliary branch-current\n"
        "variables; entries are admittances, impedances or the dimensionless\n"
        "values +1 and -1 that couple branch currents to node voltages.\n\n"
        "Args:\n"
        "    frequencies (Sequence[float]): Frequency samples in Hz.\n"
        "    elements (dict[tuple[str, str], Sequence[complex]]): Stamp values\n"
        "      keyed by (terminal1, terminal2), one value per frequency.\n"
        "    terminals (dict[str, Terminal | None]): Terminal objects the names\n"
        "      refer to; names used only by elements are added as None.\n\n"
        "Example:\n"
        "    >>> m = MNAMatrix([1e9], {(\"n\", \"n\"): [0.02], (\"n\", \"i\"): [1], (\"i\", \"n\"): [1]})",
        ZELK_MEMBER_DOCS("MNA matrix", "MNAMatrix")};
};

#undef ZELK_MEMBER_DOCS

// One static table per tag, since the type object keeps only a pointer to it. The length and
// assignment slots are null, so through this table the matrices support reading by key but neither
// len() nor item assignment.
template <typename Tag>
PyMappingMethods mapping = {nullptr, subscript<Tag>, nullptr};

// Sets up one of the three type objects from its tag. `extra` carries the methods that only one
// type has, such as to_z_matrix; everything else is shared.
template <typename Tag>
int prepare(PyTypeObject& type, std::vector<PyMethodDef> extra) {
    using Core = TerminalMatrix<Tag>;
    const TypeTexts& texts = Texts<Tag>::texts;
    CoreTypeSpec spec = core_type_spec<Core, matrices_equal<Tag>>(texts.python_name, texts.doc, terminal_matrix_init<Tag>);
    // This assignment replaces the whole list, so the extra methods have to be appended after it.
    // The getset list below is built in the same order.
    spec.methods = {
        {"copy", core_copy<Core, to_python<Tag>, copy_of<Tag>, terminal_matrix_copy_failure>, METH_NOARGS,
         texts.copy_doc},
        {"__copy__", core_copy<Core, to_python<Tag>, copy_of<Tag>, terminal_matrix_copy_failure>, METH_NOARGS, nullptr},
        {"__deepcopy__", method_cast(deepcopy<Tag>), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"force_symmetric", force_symmetric<Tag>, METH_NOARGS, texts.force_symmetric_doc},
    };
    for (PyMethodDef& method : extra) spec.methods.push_back(method);
    spec.getset = {properties_getset<Core>(), id_getset<Core>()};
    spec.getset.push_back({"frequencies", get_frequencies<Tag>, nullptr, texts.frequencies_doc, nullptr});
    spec.getset.push_back({"wavelengths", get_wavelengths<Tag>, nullptr, texts.wavelengths_doc, nullptr});
    spec.getset.push_back({"elements", get_elements<Tag>, nullptr, texts.elements_doc, nullptr});
    spec.getset.push_back({"terminals", get_terminals<Tag>, nullptr, texts.terminals_doc, nullptr});
    fill_core_type(type, std::move(spec));
    type.tp_as_mapping = &mapping<Tag>;
    return 0;
}

int prepare_y_matrix() {
    return prepare<YMatrixTag>(y_matrix_type,
                               {{"to_z_matrix", to_z_matrix, METH_NOARGS,
                                 "to_z_matrix(self)\n--\n\nConvert this Y matrix to a Z matrix by inversion.\n\n"
                                 "Z = Y^(-1)\n\nReturns:\n    ZMatrix: The inverted impedance matrix."}});
}

int prepare_z_matrix() {
    return prepare<ZMatrixTag>(z_matrix_type,
                               {{"to_y_matrix", to_y_matrix, METH_NOARGS,
                                 "to_y_matrix(self)\n--\n\nConvert this Z matrix to a Y matrix by inversion.\n\n"
                                 "Returns:\n    YMatrix: The corresponding admittance matrix."}});
}

// Has no extra methods: the conversions by inversion exist only between Y and Z matrices.
int prepare_mna_matrix() { return prepare<MNAMatrixTag>(mna_matrix_type, {}); }

// The constructor of this object runs during static initialisation and hands over the type's
// address, the converter and the prepare function. The type object is defined further down, but
// its address can already be taken here.
RegisterType register_y_matrix(shared_in_native_values(
    core_binding<YMatrix, y_matrix_to_python>(&y_matrix_type, "YMatrix", prepare_y_matrix, TypeId::YMatrix)));
RegisterType register_z_matrix(shared_in_native_values(
    core_binding<ZMatrix, z_matrix_to_python>(&z_matrix_type, "ZMatrix", prepare_z_matrix, TypeId::ZMatrix)));
RegisterType register_mna_matrix(shared_in_native_values(core_binding<MNAMatrix, mna_matrix_to_python>(
    &mna_matrix_type, "MNAMatrix", prepare_mna_matrix, TypeId::MNAMatrix)));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here and the other fields start as zero, to be filled by prepare.
// The definitions stand outside the unnamed namespace because the header declares them extern.
PyTypeObject y_matrix_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject z_matrix_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject mna_matrix_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The type object is passed along for the case in which the matrix has no Python object yet and
// one must be made.
PyObject* y_matrix_to_python(const std::shared_ptr<YMatrix>& matrix) {
    return core_to_python<YMatrix>(&y_matrix_type, matrix);
}
PyObject* z_matrix_to_python(const std::shared_ptr<ZMatrix>& matrix) {
    return core_to_python<ZMatrix>(&z_matrix_type, matrix);
}
PyObject* mna_matrix_to_python(const std::shared_ptr<MNAMatrix>& matrix) {
    return core_to_python<MNAMatrix>(&mna_matrix_type, matrix);
}

}  // namespace zelk::python
