#pragma once
#include <vector>

#include "object/PyRef.hpp"

namespace zelk::python {

// The relative permittivity around a port at each frequency (Hz) from a
// `medium` argument: omitted, 1 each; a number, that value each; a sequence of
// one value or one per frequency; a medium of the simulation package, the
// real part of its eps_comp(0, 0, f). None or a sequence of another length
// raises RuntimeError "Arguments 'frequency' and 'medium' must have the same
// size."; values that are not finite raise ValueError.
bool permittivities_from_medium(PyObject* medium, const std::vector<double>& frequencies,
                                std::vector<double>& out);

// A required list of frequencies (a number gives a list of one); RuntimeError
// "Argument '<name>' cannot be empty." for an empty one and ValueError for
// values that are not finite.
bool frequencies_from_python(PyObject* value, const char* name, std::vector<double>& out);

}  // namespace zelk::python
