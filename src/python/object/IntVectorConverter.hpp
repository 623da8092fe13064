#pragma once
#include <cstdint>
#include <vector>

#include "object/PyRef.hpp"

namespace zelk::python {

// A 1-D NumPy array that converts safely to 64-bit integers, or a sequence of
// integers, as signed 64-bit values. None or null: an empty vector, or
// TypeError "'<name>' cannot be 'None'." when `required`. An item that does
// not convert raises RuntimeError "Error parsing item '<name>[i]'." (an array
// item "Cannot convert array '<name>[i]' to number."); anything but a
// sequence TypeError "'<name>' must be a sequence of numbers.". On error the
// vector holds the items read so far and the Python error is set.
std::vector<int64_t> parse_int_vector(PyObject* object, const char* name, bool required);

}  // namespace zelk::python
