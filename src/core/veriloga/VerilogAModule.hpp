#pragma once
// The export options of a time stepper's Verilog-A module and the writer
// that lays the whole module out.
#include <optional>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "veriloga/VerilogABuilder.hpp"
#include "veriloga/VerilogAPorts.hpp"

namespace zelk {

struct VerilogAOptions {
    std::string backend = "openvaf";
    std::string port_convention = "travelling_wave";
    std::optional<std::string> module_name;
    std::string path_stem;
    std::string path_suffix;
    double z0 = 50.0;
    std::optional<double> field_impedance;
};

extern const std::vector<std::string> gf_channel_comments;
extern const std::vector<std::string> verilog_a_preamble;

// Checks the options in a fixed order (the first failure is recorded) and
// completes them: the module name from the path stem, a field impedance of
// 1 for "gf_45spclo_npe".
bool check_verilog_a_options(VerilogAOptions& options, ErrorHandler& error);

// Runs the emission on the layout's inputs into `outputs`: the callback's
// status, or 2 with an error when it gives one signal per port no more.
int run_verilog_a_emission(std::vector<VerilogASignal>& outputs, const VerilogAEmitFunction& emit,
                           const std::shared_ptr<VerilogABuilder>& builder, const VerilogAPortLayout& layout,
                           const std::vector<VerilogAPort>& ports, ErrorHandler& error, const std::string* carrier);

}  // namespace zelk
