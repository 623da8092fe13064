/*
 * Exposes the core MaskSpec, a tree of mask nodes that hold their operands by value, to Python.
 * Operands arrive as masks or layers and are copied into new nodes, so no two trees share one. The
 * constructor, the setters and the operators convert their arguments first, then build a node and
 * check its nesting depth before Python can see it. Setters share one routine that works on a
 * candidate copy and then takes over its fields. Formatting and parsing translate between trees
 * and expression text, with layer names from a dictionary or a technology.
 */
#include "technology/MaskSpecObject.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"
#include "object/Units.hpp"
#include "technology/MaskExpressionParser.hpp"
#include "technology/TechnologyAccess.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

using zelk::MaskSpec;

namespace {

// Raised for an unknown symbol and also for a value that is not a str, so both cases give a
// ValueError.
constexpr const char* mask_spec_operation_message = "Argument 'operation' must be one of '+', '*', '-', or '^'.";
constexpr const char* mask_spec_operator_message =
    "Operation can only be performed between MaskSpec instances and layers.";
constexpr const char* mask_spec_dilation_message =
    "Dilation operation can only be performed between MaskSpec instances and a number.";

// A named function, because core_type_spec takes the comparison as a template argument.
bool mask_equal(const MaskSpec& a, const MaskSpec& b) { return a == b; }

// One operand: a copy of a MaskSpec's node, or a layer node (a layer name is
// looked up in the default technology). False with a Python error.
bool mask_spec_operand_from_python(PyObject* value, MaskSpec& out) {
    if (PyObject_TypeCheck(value, &mask_spec_type)) {
        const auto mask = core_of<MaskSpec>(value);
        // Copying a node copies its operand lists and may throw, hence guarded. Because the result
        // is a copy, later changes to the Python mask do not reach the tree built from it.
        return mask && guarded([&] { out = *mask; });
    }
    Layer layer;
    if (!layer_from_object_with_technology(value, nullptr, "", true, layer)) return false;
    out = MaskSpec(layer);
    return true;
}

// An operand list: one operand, or an iterable of operands.
bool mask_spec_operands_from_python(PyObject* value, std::vector<MaskSpec>& out) {
    // The value is tried as a single operand first, since a layer tuple or a layer name is itself
    // iterable. (1, 0) thus becomes one layer node and not a list of two items, while [(1, 0), (2,
    // 0)] fails here and is read as two operands below.
    std::vector<MaskSpec> list(1);
    if (mask_spec_operand_from_python(value, list.front())) {
        out = std::move(list);
        return true;
    }
    // Only an error that means 'not a single operand' may be dropped before the iterable is tried.
    // When this returns false the pending error stands and the call ends.
    if (!clear_conversion_failure()) return false;
    // Removes the placeholder made for the single-operand attempt, which would otherwise stay in
    // front of the converted items.
    list.clear();
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError,
                               "Operands must be either a layer, a MaskSpec, or an iterable of those.");
        return false;
    }
    // Every item first (an exception of the iterator stays), then each
    // converted: converting runs Python code that may change the source.
    PyRef items = sequence_tuple(iterator.get());
    if (!items) return false;
    const Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    // Room for the whole list is claimed before the loop, so a failed allocation is reported here
    // and push_back below has no need to grow the list.
    if (!reserve_items(list, size, "operands")) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        MaskSpec operand;
        if (!mask_spec_operand_from_python(PyTuple_GET_ITEM(items.get(), i), operand)) {
            raise_conversion_error(PyExc_TypeError, "All items in 'operands' must be MaskSpec instances or layers.");
            return false;
        }
        list.push_back(std::move(operand));
    }
    // Reached only when every item has been converted. An empty iterable also gets here and gives
    // an empty list.
    out = std::move(list);
    return true;
}

// Turns an operator symbol into a MaskOperation. The output is written only on success.
bool mask_spec_operation_from_python(PyObject* value, MaskOperation& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
    // A str with no UTF-8 form, such as one with a lone surrogate, raises a UnicodeError and is
    // treated as an unknown symbol. Another error, such as running out of memory, is passed on
    // unchanged.
    if (!text && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_UnicodeError)) return false;
    PyErr_Clear();
    auto operation = text ? mask_operation_from_symbol(std::string_view(text, static_cast<size_t>(size)))
                          : std::nullopt;
    if (!operation) {
        PyErr_SetString(PyExc_ValueError, mask_spec_operation_message);
        return false;
    }
    out = *operation;
    return true;
}

// A new Python MaskSpec for a mask built here, refused when it nests too deep.
PyObject* mask_spec_new_mask(MaskSpec&& mask) {
    std::shared_ptr<MaskSpec> result;
    if (!run_core([&](ErrorHandler& error) {
            result = std::make_shared<MaskSpec>(std::move(mask));
            // A result that is too deep is recorded in the error handler, which makes run_core
            // fail, so the new mask is dropped before it gets a Python object.
            result->check_depth(error);
        }))
        return nullptr;
    return mask_spec_to_python(result);
}

// Changes a copy of the node, normalises it unless told not to and, when it
// is not too deep, takes it over; the object keeps its identity and
// properties.
template <typename Change>
int mask_spec_update_node(PyObject* self, Change&& change, bool simplify = true) {
    const auto mask = core_of<MaskSpec>(self);
    if (!mask) return -1;
    const bool done = run_core([&](ErrorHandler& error) {
        // The constructor used here takes neither the node type nor the layer, so both are copied
        // separately. Without them a layer node would lose what it stands for.
        MaskSpec candidate(mask->operation, mask->operand1, mask->operand2, mask->dilation, mask->translation);
        candidate.mask_type = mask->mask_type;
        candidate.layer = mask->layer;
        change(candidate);
        // Normalising comes before the depth check, so the limit applies to the form that will be
        // stored.
        if (simplify) candidate.simplify();
        // Up to this point only the candidate has changed. Returning here, or an exception in the
        // change or in simplify, leaves the object's node as it was.
        if (!candidate.check_depth(error)) return;
        // The fields are taken over one at a time instead of assigning the whole object, which is
        // what keeps the identity and properties in place. A field added to the node must be added
        // to this list and to the copy above.
        mask->mask_type = candidate.mask_type;
        mask->operation = candidate.operation;
        mask->operand1 = std::move(candidate.operand1);
        mask->operand2 = std::move(candidate.operand2);
        mask->layer = candidate.layer;
        mask->dilation = candidate.dilation;
        mask->translation = candidate.translation;
    });
    return done ? 0 : -1;
}

// Builds the mask in a local and installs it in self at the end, so a failed call installs
// nothing. An operand that is omitted leaves its list empty.
int mask_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", "operation", "dilation", "translation", nullptr};
    PyObject* operand1_arg = nullptr;
    PyObject* operand2_arg = nullptr;
    PyObject* operation_arg = nullptr;
    double dilation_arg = 0.0;
    PyObject* translation_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOUdO:MaskSpec", const_cast<char**>(keywords), &operand1_arg,
                                     &operand2_arg, &operation_arg, &dilation_arg, &translation_arg))
        return -1;
    MaskOperation operation = MaskOperation::Union;
    // Checked ahead of the branch for missing operands, so an unknown symbol is refused even when
    // no operand is given.
    if (operation_arg && !mask_spec_operation_from_python(operation_arg, operation)) return -1;
    std::shared_ptr<MaskSpec> mask;
    // Omitted operands and None are treated alike. With neither operand the default node is
    // installed, which stands for the bounds of the component.
    if ((!operand1_arg || operand1_arg == Py_None) && (!operand2_arg || operand2_arg == Py_None)) {
        if (!guarded([&] { mask = std::make_shared<MaskSpec>(); })) return -1;
        install_core<MaskSpec>(self, std::move(mask));
        return 0;
    }
    std::vector<MaskSpec> operand1, operand2;
    if (operand1_arg && !mask_spec_operands_from_python(operand1_arg, operand1)) return -1;
    if (operand2_arg && !mask_spec_operands_from_python(operand2_arg, operand2)) return -1;
    int64_t dilation = 0;
    Point translation{0, 0};
    // An omitted translation arrives as a null pointer and leaves the value at (0, 0); the
    // argument false permits that, while the translation setter passes true.
    if (!to_database_units(dilation_arg, "dilation", dilation) ||
        !point_from_python(translation_arg, "translation", false, translation))
        return -1;
    if (!run_core([&](ErrorHandler& error) {
            mask = std::make_shared<MaskSpec>(operation, std::move(operand1), std::move(operand2), dilation,
                                              translation);
            // The operands are moved into the node, then the tree is normalised and its depth
            // checked, the same order as in mask_spec_update_node.
            mask->simplify();
            mask->check_depth(error);
        }))
        return -1;
    install_core<MaskSpec>(self, std::move(mask));
    return 0;
}

// Builds a Python list whose masks are copies of the operands. Changing an item or appending to
// the list does not alter the mask; the list has to be assigned back to operand1 or operand2 for
// that.
PyObject* mask_spec_list_to_python(const std::vector<MaskSpec>& list) {
    // Copied whole first: the list's allocation may run Python code that
    // gives the mask other operands.
    std::vector<std::shared_ptr<MaskSpec>> copies;
    if (!guarded([&] {
            copies.reserve(list.size());
            for (const MaskSpec& operand : list) copies.push_back(std::make_shared<MaskSpec>(operand));
        }))
        return nullptr;
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(copies.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < copies.size(); ++i) {
        PyObject* item = mask_spec_to_python(copies[i]);
        // The reference held by result releases the partly filled list. Slots not yet filled are
        // null, which list deallocation accepts.
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so it must not be released here.
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

// operand1 and operand2: the closure selects the list.
std::vector<MaskSpec>& mask_spec_operand_list(MaskSpec& mask, void* closure) {
    return closure ? mask.operand2 : mask.operand1;
}

PyObject* mask_spec_get_operands(PyObject* self, void* closure) {
    const auto mask = core_of<MaskSpec>(self);
    return mask ? mask_spec_list_to_python(mask_spec_operand_list(*mask, closure)) : nullptr;
}

// The new operands are converted before the node is touched, because the conversion may run Python
// code that uses this same mask. They are copies, so even assigning a mask to its own operand1
// nests its former value and cannot form a cycle.
int mask_spec_set_operands(PyObject* self, PyObject* value, void* closure) {
    if (reject_delete(value, closure ? "operand2" : "operand1")) return -1;
    std::vector<MaskSpec> list;
    if (!mask_spec_operands_from_python(value, list)) return -1;
    return mask_spec_update_node(self,
                                 [&](MaskSpec& mask) { mask_spec_operand_list(mask, closure) = std::move(list); });
}

PyObject* mask_spec_get_operation(PyObject* self, void*) {
    const auto mask = core_of<MaskSpec>(self);
    if (!mask) return nullptr;
    // The symbol comes as a string_view, so its size is passed instead of relying on a closing
    // null character.
    std::string_view symbol = mask_operation_symbol(mask->operation);
    return PyUnicode_FromStringAndSize(symbol.data(), static_cast<Py_ssize_t>(symbol.size()));
}

int mask_spec_set_operation(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "operation")) return -1;
    MaskOperation operation;
    if (!mask_spec_operation_from_python(value, operation)) return -1;
    // Only the operation differs in the candidate, but the whole node is normalised again, since
    // its simplified form may depend on the operation.
    return mask_spec_update_node(self, [&](MaskSpec& mask) { mask.operation = operation; });
}

PyObject* mask_spec_get_dilation(PyObject* self, void*) {
    const auto mask = core_of<MaskSpec>(self);
    return mask ? PyFloat_FromDouble(to_user_units(mask->dilation)) : nullptr;
}

int mask_spec_set_dilation(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "dilation")) return -1;
    double number = PyFloat_AsDouble(value);
    // A dilation of -1.0 is a valid erosion and also the error value of PyFloat_AsDouble, so the
    // pending exception decides which of the two it is.
    if (number == -1.0 && PyErr_Occurred()) return -1;
    int64_t dilation = 0;
    if (!to_database_units(number, "dilation", dilation)) return -1;
    return mask_spec_update_node(self, [&](MaskSpec& mask) { mask.dilation = dilation; });
}

PyObject* mask_spec_get_translation(PyObject* self, void*) {
    const auto mask = core_of<MaskSpec>(self);
    return mask ? point_to_numpy(mask->translation) : nullptr;
}

int mask_spec_set_translation(PyObject* self, PyObject* value, void*) {
    Point translation;
    if (!point_from_python(value, "translation", true, translation)) return -1;
    // The final false skips normalisation, so only the translation changes and the operand lists
    // keep their structure.
    return mask_spec_update_node(self, [&](MaskSpec& mask) { mask.translation = translation; }, false);
}

PyObject* mask_spec_get_layer(PyObject* self, void*) {
    const auto mask = core_of<MaskSpec>(self);
    if (!mask) return nullptr;
    // A node that combines operands has no layer of its own and reads as None.
    if (!mask->is_layer()) Py_RETURN_NONE;
    return layer_to_tuple(mask->layer);
}

// Python passes the operands in source order, and either one may be the MaskSpec: for (1, 0) -
// mask the tuple arrives as a. Both sides therefore go through the same conversion, and the order
// is kept because a difference is not symmetric.
PyObject* mask_spec_binary_operation(PyObject* a, PyObject* b, MaskOperation operation) {
    MaskSpec left, right;
    if (!mask_spec_operand_from_python(b, right) || !mask_spec_operand_from_python(a, left)) {
        // A side that cannot be converted ends the expression with an exception. NotImplemented is
        // not returned, so Python does not go on to try a handler of the other operand.
        raise_conversion_error(PyExc_RuntimeError, "%s", mask_spec_operator_message);
        return nullptr;
    }
    MaskSpec result;
    if (!guarded([&] { result = MaskSpec::combined(operation, std::move(left), std::move(right)); })) return nullptr;
    // The combined node may be one level deeper than its operands, so the depth check in
    // mask_spec_new_mask is applied to each operator result.
    return mask_spec_new_mask(std::move(result));
}

// Number slots have no closure argument, so each operator needs its own small function to name its
// operation.
PyObject* mask_add(PyObject* a, PyObject* b) { return mask_spec_binary_operation(a, b, MaskOperation::Union); }
PyObject* mask_subtract(PyObject* a, PyObject* b) {
    return mask_spec_binary_operation(a, b, MaskOperation::Difference);
}
PyObject* mask_multiply(PyObject* a, PyObject* b) {
    return mask_spec_binary_operation(a, b, MaskOperation::Intersection);
}
PyObject* mask_xor(PyObject* a, PyObject* b) {
    return mask_spec_binary_operation(a, b, MaskOperation::SymmetricDifference);
}

// Dilates a copy of the left operand by the number on the right. A negative number erodes: mask **
// -0.5 shrinks the mask by 0.5 in user units.
PyObject* mask_power(PyObject* a, PyObject* x, PyObject*) {
    MaskSpec base;
    double amount = 0;
    bool ok = mask_spec_operand_from_python(a, base);
    if (ok) {
        amount = PyFloat_AsDouble(x);
        // The exponent is read only after the base has been converted, and -1.0 counts as a
        // failure only when an exception is pending.
        ok = !(amount == -1.0 && PyErr_Occurred());
    }
    if (!ok) {
        raise_conversion_error(PyExc_RuntimeError, "%s", mask_spec_dilation_message);
        return nullptr;
    }
    int64_t dilation = 0;
    if (!to_database_units(amount, "dilation", dilation)) return nullptr;
    MaskSpec result;
    if (!guarded([&] { result = MaskSpec::dilated(std::move(base), dilation); })) return nullptr;
    return mask_spec_new_mask(std::move(result));
}

PyObject* mask_negative(PyObject* self) {
    const auto mask = core_of<MaskSpec>(self);
    if (!mask) return nullptr;
    MaskSpec result;
    // Works on a copy of the node, so the mask that was negated keeps its value.
    if (!guarded([&] { result = MaskSpec::inverted(*mask); })) return nullptr;
    return mask_spec_new_mask(std::move(result));
}

// Makes a separate core object and wraps it. The DeepCopyMap is new for each call, so nothing is
// carried over from an earlier copy.
PyObject* mask_spec_copy(PyObject* self, PyObject*) {
    const auto source = core_of<MaskSpec>(self);
    if (!source) return nullptr;
    std::shared_ptr<MaskSpec> copy;
    if (!guarded([&] {
            DeepCopyMap memo;
            copy = copy_mask_spec(source.owner(), memo);
        }))
        return nullptr;
    return mask_spec_to_python(copy);
}

// Shares the work of mask_spec_copy; the arguments, including Python's memo, are not read.
PyObject* mask_spec_deepcopy(PyObject* self, PyObject*, PyObject*) { return mask_spec_copy(self, nullptr); }

PyObject* mask_spec_get_layers(PyObject* self, PyObject*) {
    const auto mask = core_of<MaskSpec>(self);
    if (!mask) return nullptr;
    // Collecting into a set means that a layer used in several operands is returned once.
    std::unordered_set<Layer> layers;
    if (!guarded([&] { mask->collect_layers(layers); })) return nullptr;
    return layer_set_to_python(layers);
}

PyObject* mask_spec_uses_translation(PyObject* self, PyObject*) {
    const auto mask = core_of<MaskSpec>(self);
    return mask ? PyBool_FromLong(mask->uses_translation()) : nullptr;
}

// The Python repr of a str given as UTF-8.
bool mask_spec_quoted_name(const std::string& name, std::string& out) {
    // With the 'replace' handler, bytes that are not valid UTF-8 become replacement characters
    // instead of making the whole format call fail.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!text) return false;
    // The repr supplies the quotes and the escapes: WG_CORE becomes 'WG_CORE' with its quotes, and
    // a name that contains a quote character stays a valid literal.
    PyRef quoted = PyRef::steal(PyObject_Repr(text.get()));
    if (!quoted) return false;
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(quoted.get(), &size);
    if (!bytes) return false;
    out.assign(bytes, static_cast<size_t>(size));
    return true;
}

// Reads a dictionary such as {(1, 0): "core"} into names, storing the quoted text 'core' for layer
// 1, 0. Entries read before a failure stay in names, so the caller must not use it when this
// returns false.
bool mask_spec_names_from_dict(PyObject* layer_names, LayerNames& names) {
    if (!PyDict_Check(layer_names)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'layer_names' must be a dictionary.");
        return false;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(layer_names, &position, &key, &value)) {
        // Converting the key runs Python code, which may change the dict.
        PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
        // A key that is not a sequence, or whose length cannot be read, gets size -1 and falls
        // into the type error below.
        Py_ssize_t size = PySequence_Check(key) ? PySequence_Size(key) : -1;
        if (size != 2 || !PyUnicode_Check(value)) {
            raise_conversion_error(PyExc_TypeError,
                                   "Argument 'layer_names' must be a dictionary mapping layer tuples to strings.");
            return false;
        }
        uint32_t numbers[2];
        for (Py_ssize_t i = 0; i < 2; ++i) {
            // PySequence_GetItem returns a new reference, which the PyRef releases. Indexing may
            // also run Python code, so the result is checked for null before the conversion.
            PyRef item = PyRef::steal(PySequence_GetItem(key, i));
            if (!item || !layer_number_from_python(item.get(), numbers[i])) {
                raise_conversion_error(PyExc_RuntimeError,
                                       "Error converting item %zd from layer sequence to positive integer.", i);
                return false;
            }
        }
        PyRef quoted = PyRef::steal(PyObject_Repr(value));
        if (!quoted) return false;
        Py_ssize_t text_size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(quoted.get(), &text_size);
        if (!text) return false;
        std::string name;
        if (!guarded([&] {
                name.assign(text, static_cast<size_t>(text_size));
                names.emplace(Layer{numbers[0], numbers[1]}, std::move(name));
            }))
            return false;
    }
    return true;
}

// Writes the mask as expression text. The names are gathered first, already quoted, so the core
// formatter can insert them as they are.
PyObject* mask_spec_format(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer_names", "technology", nullptr};
    PyObject* layer_names = nullptr;
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:format", const_cast<char**>(keywords), &layer_names,
                                     &technology))
        return nullptr;
    const auto mask = core_of<MaskSpec>(self);
    if (!mask) return nullptr;
    LayerNames names;
    // A given dictionary replaces the technology's names completely. An empty one is not None, so
    // in that case no names are supplied and the technology is not consulted.
    if (layer_names && layer_names != Py_None) {
        if (!mask_spec_names_from_dict(layer_names, names)) return nullptr;
    } else {
        auto table = technology_layer_table(technology);
        if (!table) return nullptr;
        bool ok = true;
        table->for_each([&](const std::string& name, const Layer& layer) {
            // The visitor cannot stop the iteration, so after a failure the remaining calls return
            // at once and keep the first error. When several names belong to one layer, the first
            // one visited is used.
            if (!ok || names.count(layer)) return;
            std::string quoted;
            ok = mask_spec_quoted_name(name, quoted) && guarded([&] { names.emplace(layer, std::move(quoted)); });
        });
        if (!ok) return nullptr;
    }
    std::string text;
    if (!guarded([&] { text = mask->format(names, false, false); })) return nullptr;
    return utf8_to_python(text);
}

// The default technology's layers, fetched when the text first names a layer,
// so that texts of layer pairs mask_spec_parse without one. A failed fetch leaves its
// Python error set for the caller.
class mask_spec_DefaultTechnologyLayers : public LayerTable {
public:
    std::string table_name() const override { return table_ ? table_->table_name() : std::string(); }
    const Layer* find(std::string_view name) const override {
        // The fetch is attempted once. Remembering a failure keeps a later layer name in the same
        // text from starting another fetch while the first Python error is still pending.
        if (!table_ && !failed_) {
            table_ = technology_layer_table(nullptr);
            failed_ = !table_;
        }
        return table_ ? table_->find(name) : nullptr;
    }
    void for_each(const std::function<void(const std::string&, const Layer&)>& visit) const override {
        // Does not start a fetch itself, so it visits nothing until find has loaded the table.
        if (table_) table_->for_each(visit);
    }

private:
    // Mutable because the LayerTable methods are const, while find has to store the result of the
    // fetch.
    mutable std::shared_ptr<const LayerTable> table_;
    mutable bool failed_ = false;
};

// Parses expression text into a new mask. It is a static method, so the first parameter carries no
// object and is left unnamed.
PyObject* mask_spec_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"expression", "technology", nullptr};
    PyObject* expression = nullptr;
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:parse", const_cast<char**>(keywords), &expression,
                                     &technology))
        return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(expression, &size);
    if (!text) return nullptr;
    // Holds the table of an explicit technology for the whole parse, since the parser receives
    // only a raw pointer.
    std::shared_ptr<const LayerTable> given;
    mask_spec_DefaultTechnologyLayers fallback;
    if (technology && technology != Py_None) {
        // An explicit technology is resolved right away, so a wrong argument is reported even if
        // the text names no layer.
        given = technology_layer_table(technology);
        if (!given) return nullptr;
    }
    std::shared_ptr<MaskSpec> mask;
    ErrorHandler error;
    if (!guarded([&] {
            mask = parse_mask_expression(std::string_view(text, static_cast<size_t>(size)),
                                         given ? given.get() : &fallback, error);
        }))
        return nullptr;
    // The Python error is tested first: a failed fetch makes find return null, which the parser
    // can only see as an unknown name. The original exception then takes precedence over the
    // parser's own error.
    if (PyErr_Occurred() || error_handler_to_python(error)) return nullptr;
    return mask_spec_to_python(mask);
}

constexpr const char* mask_spec_doc =
    "MaskSpec(operand1=None, operand2=None, operation=\"+\", dilation=0, translation=(0, 0))\n--\n\n"
    "Mask specification.\n\n"
    "A mask combines the geometry of layers with boolean operations, grows\n"
    "or shrinks it (dilation) and moves it (translation). Without operands\n"
    "it stands for the bounds of the whole component.\n\n"
    "Args:\n"
    "    operand1 (MaskSpec | tuple[int, int] | str | Iterable): First operand list.\n"
    "    operand2 (MaskSpec | tuple[int, int] | str | Iterable): Second operand list.\n"
    "    operation (str): One of '+' (union), '*' (intersection), '-' (difference) or '^'\n"
    "      (symmetric difference).\n"
    "    dilation (float): Dilation of the result (negative values erode).\n"
    "    translation (Sequence[float]): Translation of the result.\n\n"
    "Masks are also built with the operators +, -, *, ^ between masks and\n"
    "layers, ** for dilation, unary - for the inversion within the bounds, and\n"
    "from text with MaskSpec.parse.\n\n"
    "Example:\n"
    "    >>> slab = MaskSpec.parse(\"(2, 0) - (1, 0)\")\n"
    "    >>> grown = (MaskSpec((1, 0)) + (3, 0)) ** 0.5";

// Has static storage because the type object keeps only its address and uses it for as long as the
// type exists.
PyNumberMethods mask_spec_number_methods = {};

// Fills mask_spec_type and connects the arithmetic operators. It is passed to the registry below
// as the type's prepare function.
int prepare_mask_spec() {
    CoreTypeSpec spec = core_type_spec<MaskSpec, mask_equal>("zelphane.MaskSpec", mask_spec_doc, mask_spec_init);
    spec.methods = {
        {"copy", mask_spec_copy, METH_NOARGS, "copy(self)\n--\n\nCreate a copy of this mask specification."},
        {"__copy__", mask_spec_copy, METH_NOARGS, "__copy__(self)\n--\n\nCreate a copy of this mask specification."},
        {"__deepcopy__", method_cast(mask_spec_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a copy of this mask specification."},
        {"get_layers", mask_spec_get_layers, METH_NOARGS,
         "get_layers(self)\n--\n\nLayers used in this mask.\n\nReturns:\n    set[tuple[int, int]]: Layer tuples."},
        {"uses_translation", mask_spec_uses_translation, METH_NOARGS,
         "uses_translation(self)\n--\n\nWhether this mask or any of its operands has a translation.\n\n"
         "Returns:\n    bool: True when a translation is used."},
        {"format", method_cast(mask_spec_format), METH_VARARGS | METH_KEYWORDS,
         "format(self, layer_names=None, technology=None)\n--\n\n"
         "Mask expression text with layer names.\n\n"
         "Args:\n"
         "    layer_names (dict[tuple[int, int], str] | None): Names of layers. When None, the names\n"
         "      of the layers of the technology are used.\n"
         "    technology (Technology | None): Technology whose layer names are used; None for the\n"
         "      default technology.\n\n"
         "Returns:\n    str: Expression that MaskSpec.parse reads back."},
        {"parse", method_cast(mask_spec_parse), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
         "parse(expression, technology=None)\n--\n\n"
         "Mask specification from its expression text.\n\n"
         "Layers are written as (layer, datatype) tuples or as quoted layer names of\n"
         "the technology, '()' is the component bounds. Operators, from the\n"
         "weakest: '^', then '+' and '-', then '*', then the prefix '-' (inversion),\n"
         "then the suffixes '**' (dilation) and '@' (translation by an (x, y) pair).\n\n"
         "Args:\n"
         "    expression (str): Mask expression.\n"
         "    technology (Technology | None): Technology for layer names; None for the default\n"
         "      technology.\n\n"
         "Returns:\n    MaskSpec: The mask.\n\n"
         "Example:\n    >>> MaskSpec.parse(\"('SLAB' - 'WG_CORE') * (9, 10)\")"},
    };
    // The last value of an entry is the closure for its getter and setter: null selects operand1
    // and 1 selects operand2 in mask_spec_operand_list. The layer entry has a null setter, so
    // assigning to it raises AttributeError.
    spec.getset = {
        {"operand1", mask_spec_get_operands, mask_spec_set_operands, "list[MaskSpec]: First operand for this mask.",
         nullptr},
        {"operand2", mask_spec_get_operands, mask_spec_set_operands, "list[MaskSpec]: Second operand for this mask.",
         reinterpret_cast<void*>(1)},
        {"operation", mask_spec_get_operation, mask_spec_set_operation,
         "Literal[\"+\", \"*\", \"-\", \"^\"]: Mask generation operation.", nullptr},
        {"dilation", mask_spec_get_dilation, mask_spec_set_dilation, "float: Mask dilation.", nullptr},
        {"translation", mask_spec_get_translation, mask_spec_set_translation, "ndarray: Mask translation.", nullptr},
        {"layer", mask_spec_get_layer, nullptr, "tuple[int, int] | None: Mask layer (read only).", nullptr},
        properties_getset<MaskSpec>(),
        id_getset<MaskSpec>(),
    };
    fill_core_type(mask_spec_type, std::move(spec));
    // The number slots are set directly on the type after fill_core_type, as they are not part of
    // the CoreTypeSpec filled above. Operators without a slot here, such as division, stay
    // unsupported.
    mask_spec_number_methods.nb_add = mask_add;
    mask_spec_number_methods.nb_subtract = mask_subtract;
    mask_spec_number_methods.nb_multiply = mask_multiply;
    mask_spec_number_methods.nb_xor = mask_xor;
    mask_spec_number_methods.nb_power = mask_power;
    mask_spec_number_methods.nb_negative = mask_negative;
    mask_spec_type.tp_as_number = &mask_spec_number_methods;
    return 0;
}

// Constructed during static initialisation, so the binding is registered without an explicit call.
// It takes only the address of mask_spec_type, which is defined further down.
RegisterType register_mask_spec(
    core_binding<MaskSpec, mask_spec_to_python>(&mask_spec_type, "MaskSpec", prepare_mask_spec, TypeId::MaskSpec));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here; prepare_mask_spec fills in the rest, so no mask object may
// be created before it has run.
PyTypeObject mask_spec_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The other functions here use this to return masks. It shares ownership of the core object and
// does not copy it, so callers that need an independent mask copy the node first, as
// mask_spec_list_to_python does.
PyObject* mask_spec_to_python(const std::shared_ptr<MaskSpec>& mask) {
    return core_to_python<MaskSpec>(&mask_spec_type, mask);
}

}  // namespace zelk::python
