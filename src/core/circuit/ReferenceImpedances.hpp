#pragma once
#include <complex>
#include <map>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

// Reference impedance by port or terminal name; names outside a conversion's
// list are never read.
using ImpedanceMap = std::map<std::string, std::complex<double>>;

// Distinct port names of port-mode labels, in the order of their first label.
// A label splits as split_port_mode splits it; a bare label is its own name.
std::vector<std::string> unique_port_names(const std::vector<std::string>& labels);

// The impedance of every name, in list order. False, with the error recorded,
// at the first name that is missing or whose real part is not positive.
bool reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                          std::vector<std::complex<double>>& result, ErrorHandler& error);

}  // namespace zelk
