#pragma once
#include <memory>
#include <vector>

#include "matching/PathLengthMatching.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

using PathLengthMatchingObject = CoreObject<zelk::PathLengthMatching>;

extern PyTypeObject path_length_matching_type;

// The bound Python object of the matching settings, or a new one that is then bound.
PyObject* get_path_length_matching_object(const std::shared_ptr<zelk::PathLengthMatching>& spec);

// None or null: no value; a number: that one value; anything else a sequence
// of real numbers read under `name`. The Python error is set on failure.
std::vector<double> parse_target_values(PyObject* object, const char* name);

// None or null: 0; a number: its value; anything else TypeError "Argument
// '<name>' must be a number or None.". The Python error is set on failure.
double parse_optional_double(PyObject* object, const char* name);

}  // namespace zelk::python
