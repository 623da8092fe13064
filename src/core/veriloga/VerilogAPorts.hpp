#pragma once
// Module ports of an exported time stepper and the equations that drive
// them: electrical power-wave ports ("travelling_wave") and optical E-field
// arrays ("gf_45spclo_npe", single carrier or one entry pair per channel).
// Incoming waves are handed to the emission conjugated; emitted outgoing
// waves are conjugated back before they are written.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "veriloga/VerilogABuilder.hpp"

namespace zelk {

// One port of the stepper, in the order the package lists them.
struct VerilogAPort {
    std::string key;
    std::string name;
    int64_t mode = 0;
    bool optical = false;
    std::optional<double> impedance;
};

// The optical ports of one component port name, modes ascending.
struct VerilogAPhysicalPort {
    std::string name;
    std::vector<int64_t> modes;
};

struct VerilogAPortLayout {
    std::vector<std::string> terminals;
    std::vector<std::string> port_declarations;
    // One conjugated incoming wave per port record.
    std::vector<VerilogASignal> inputs;
    std::vector<VerilogAPhysicalPort> physical_ports;
    std::map<std::string, std::string> physical_identifiers;
};

extern const std::vector<std::string> gf_channel_parameters;
extern const std::vector<std::string> gf_channel_reserved_names;

bool is_all_digits(const std::string& text);
// The key's own identifier when it names this port and mode ("P1@0#2"),
// else one made from the port's name and mode.
std::string verilog_a_port_identifier(const VerilogAPort& port);
std::vector<VerilogAPhysicalPort> group_optical_ports(const std::vector<VerilogAPort>& ports);

bool write_travelling_wave_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder,
                                 VerilogAPortLayout& layout, ErrorHandler& error, double z0);
bool write_travelling_wave_outputs(const std::vector<VerilogAPort>& ports, const std::vector<VerilogASignal>& outputs,
                                   VerilogABuilder& builder, ErrorHandler& error, double z0);

bool check_gf_physical_port(const VerilogAPhysicalPort& port, std::set<std::string>& taken,
                            std::string& identifier, ErrorHandler& error);
bool write_gf_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder, VerilogAPortLayout& layout,
                    ErrorHandler& error, double field_impedance);
bool write_gf_outputs(const std::vector<VerilogAPort>& ports, const std::vector<VerilogASignal>& outputs,
                      VerilogABuilder& builder, const std::vector<VerilogAPhysicalPort>& physical_ports,
                      ErrorHandler& error, double field_impedance);
// 0 done, 1 not applicable (an electrical port; nothing changed), 2 failed.
int write_gf_channel_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder,
                           VerilogAPortLayout& layout, ErrorHandler& error, double field_impedance);
bool write_gf_channel_outputs(const std::vector<VerilogAPort>& ports, const std::vector<VerilogASignal>& outputs,
                              VerilogABuilder& builder, const VerilogAPortLayout& layout, ErrorHandler& error,
                              double field_impedance);

}  // namespace zelk
