#pragma once
#include <complex>
#include <map>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

// Reference terminal of a port taken against ground: the single byte 0xFF,
// which no UTF-8 text equals, so no terminal name can collide with it (the
// empty string is an ordinary name). Compare the whole string with it.
// Inline, so that it is initialised before any static of a file that
// includes this header.
inline const std::string no_reference_terminal(1, '\xff');

// One port of a lumped model: the terminals across which its voltage is
// taken and its reference impedance (ohms).
struct LumpedPort {
    std::string signal_terminal;
    std::string reference_terminal = no_reference_terminal;
    std::complex<double> impedance;

    bool ground_referenced() const { return reference_terminal == no_reference_terminal; }
    bool operator==(const LumpedPort&) const = default;
};

// Ports by name in byte order, the order in which ports are numbered.
using LumpedPortMap = std::map<std::string, LumpedPort>;

// Every signal terminal, and every reference terminal other than ground, is
// one of `terminals`; the first port (by name) that fails is reported.
bool validate_port_map(const LumpedPortMap& ports, const std::vector<std::string>& terminals, ErrorHandler& error);

// 'a', 'b' for the names a and b (unescaped); "(none)" for no names.
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace zelk
