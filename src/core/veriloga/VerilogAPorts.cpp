/*
 * Maps a time stepper's ports to Verilog-A terminals and back, in three layouts: electrical nodes
 * in pairs, optical arrays of eight elements, and optical arrays sized by a channel count. In a
 * layout the port writer runs first and fills the VerilogAPortLayout with terminals, declarations
 * and input-wave expressions; the matching output writer then turns output signals into
 * contributions on those terminals. Waves are conjugated on the way in and again on the way out,
 * so the model in between works with the opposite phase sign. The two writers must agree on
 * identifiers, impedances and array offsets.
 */
#include "veriloga/VerilogAPorts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "veriloga/VerilogASignal.hpp"
#include "veriloga/VerilogAText.hpp"

namespace zelk {

// The order matters, as later declarations use earlier names. With channels = 4, arr_size is 8 and
// the port arrays declared after these lines have 4*4*2 = 32 elements.
const std::vector<std::string> gf_channel_parameters = {
    "parameter integer channels=$cds_get_ch_freq_size() from [1:128]",
    "localparam integer modes=2",
    "localparam integer arr_size=channels*modes",
    "parameter real ch_freq[0:channels-1]=$cds_get_ch_freq()",
};

// The first four are declared by the parameters above. write_gf_channel_ports registers the whole
// list before it settles the port names.
const std::vector<std::string> gf_channel_reserved_names = {
    "channels", "modes", "arr_size", "ch_freq", "fitted_frequency_min", "fitted_frequency_max", "check_channel",
};

namespace {

// Declarations are emitted keyword by keyword, so the inout lines of the arrays come before their
// optical lines.
constexpr const char* array_keywords[] = {"inout", "optical"};

// Incoming power wave at an electrical terminal of reference impedance z.
std::string incoming_wave(const std::string& terminal, double z, ErrorHandler& error) {
    // The scaling makes the squared wave a power: with z = 50, V = 1 and I = 0.02 the result is
    // about 0.1414, whose square is 0.02, the same as V*I.
    return "(V(" + terminal + ", gnd) + (" + verilog_a_number(z, error) + ")*I(" + terminal + ", gnd))/(" +
           verilog_a_number(2 * std::sqrt(z), error) + ")";
}

// Solves the outgoing wave b = (V - z*I)/(2*sqrt(z)) for the current. With a zero wave this leaves
// I = V/z, so the terminal then looks like a resistor z to ground.
std::string outgoing_contribution(const std::string& terminal, double z, const std::string& wave,
                                  ErrorHandler& error) {
    return "I(" + terminal + ", gnd) <+ (V(" + terminal + ", gnd) - 2.0*(" + verilog_a_number(std::sqrt(z), error) +
           ")*(" + wave + "))/(" + verilog_a_number(z, error) + ")";
}

// The port's own impedance wins. The callers choose the fallback: z0 for travelling waves, NaN in
// the GF layout.
double port_impedance(const VerilogAPort& port, double fallback) { return port.impedance.value_or(fallback); }

// A real signal has no text for the imaginary contribution, so the output writers stop here
// instead of emitting an empty expression.
bool optical_output_is_complex(const VerilogAPort& port, const VerilogASignal& signal, ErrorHandler& error) {
    if (signal.is_complex()) return true;
    error.error("Optical output " + quote_for_message(port.key) + " must be complex.");
    return false;
}

// The reverse case: an electrical port has a single terminal, so an imaginary part would have
// nowhere to go.
bool electrical_output_is_real(const VerilogAPort& port, const VerilogASignal& signal, ErrorHandler& error) {
    if (!signal.is_complex()) return true;
    error.error("Electrical output " + quote_for_message(port.key) + " must be real.");
    return false;
}

bool has_mode_one(const VerilogAPhysicalPort& port) {
    return std::find(port.modes.begin(), port.modes.end(), 1) != port.modes.end();
}

}  // namespace

// Empty text is ruled out first because all_of is true on an empty range. A key that ends in '#'
// or '@' thus does not count as carrying a number.
bool is_all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Uses the key itself when it already reads name@mode, with or without a #digits suffix, and
// otherwise builds name@mode. For name "in" and mode 0, the key "in@0#2" is sanitized whole,
// suffix included, while the key "x" leads to "in@0".
std::string verilog_a_port_identifier(const VerilogAPort& port) {
    std::string k = port.key;
    size_t hash = k.rfind('#');
    if (hash != std::string::npos && is_all_digits(k.substr(hash + 1))) k.resize(hash);
    if (!k.empty()) {
        // Searching from the end lets the port name contain '@' itself: "a@b@1" splits into "a@b"
        // and 1.
        size_t at = k.rfind('@');
        if (at != std::string::npos) {
            std::string digits = k.substr(at + 1);
            if (is_all_digits(digits) && k.compare(0, at, port.name) == 0 && at == port.name.size()) {
                uint64_t value = 0;
                bool fits = true;
                for (char c : digits) {
                    uint64_t digit = static_cast<uint64_t>(c - '0');
                    // Tested before multiplying, so value * 10 + digit cannot wrap around. After
                    // 1844674407370955161 a digit 5 still fits and a 6 does not.
                    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                        fits = false;
                        break;
                    }
                    value = value * 10 + digit;
                }
                // The value is compared, not the spelling, so "in@01" also matches mode 1. The
                // sign test comes first because a negative mode cast to uint64_t would become a
                // huge number.
                if (fits && port.mode >= 0 && value == static_cast<uint64_t>(port.mode))
                    return sanitize_verilog_a_identifier(port.key);
            }
        }
    }
    return sanitize_verilog_a_identifier(port.name + "@" + std::to_string(port.mode));
}

// Groups appear in the order of their first optical port, which fixes the terminal order;
// electrical ports are left out. Repeated modes are kept so that check_gf_physical_port can reject
// them.
std::vector<VerilogAPhysicalPort> group_optical_ports(const std::vector<VerilogAPort>& ports) {
    std::vector<VerilogAPhysicalPort> groups;
    std::map<std::string, size_t> position;
    for (const VerilogAPort& port : ports) {
        if (!port.optical) continue;
        // For a known name emplace changes nothing and returns the stored index. Indices stay
        // right while `groups` grows, where pointers into it could dangle.
        auto [it, inserted] = position.emplace(port.name, groups.size());
        if (inserted) groups.push_back({port.name, {}});
        groups[it->second].modes.push_back(port.mode);
    }
    // check_gf_physical_port compares modes with their positions and relies on this order.
    for (VerilogAPhysicalPort& group : groups) std::sort(group.modes.begin(), group.modes.end());
    return groups;
}

// An optical port becomes two electrical terminals, _re and _im, that carry the two parts of its
// complex wave; an electrical port becomes one. `inputs` receives one signal per port, in port
// order.
bool write_travelling_wave_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder,
                                 VerilogAPortLayout& layout, ErrorHandler& error, double z0) {
    std::set<std::string> taken;
    std::vector<std::string> terminals;
    for (const VerilogAPort& port : ports) {
        const std::string base = verilog_a_port_identifier(port);
        std::vector<std::string> names;
        if (port.optical)
            names = {base + "_re", base + "_im"};
        else
            names = {base};
        // The names of a port are tested before they are inserted, so a clash is with an earlier
        // port, for instance an electrical one whose identifier equals this port's base plus
        // "_re".
        for (const std::string& name : names)
            if (taken.count(name)) {
                error.error("Time-stepper keys collide after Verilog-A sanitization.");
                return false;
            }
        double z = port_impedance(port, z0);
        VerilogASignal wave;
        for (size_t i = 0; i < names.size(); ++i) {
            taken.insert(names[i]);
            builder.identifiers.insert(names[i]);
            terminals.push_back(names[i]);
            (i == 0 ? wave.real : wave.imag) = incoming_wave(names[i], z, error);
        }
        // Conjugated here and again in write_travelling_wave_outputs, so a signal passed straight
        // through keeps its phase.
        layout.inputs.push_back(conjugate_signal(wave));
    }
    terminals.push_back("gnd");
    builder.identifiers.insert("gnd");
    layout.terminals = std::move(terminals);
    const std::string joined = join_strings(layout.terminals, ", ");
    layout.port_declarations = {"inout " + joined, "electrical " + joined};
    return error.ok();
}

// Expects one output per port, in the order of `ports`. Identifiers and impedances are worked out
// again, not read from a layout, so `ports` and z0 must be the ones given to
// write_travelling_wave_ports.
bool write_travelling_wave_outputs(const std::vector<VerilogAPort>& ports, const std::vector<VerilogASignal>& outputs,
                                   VerilogABuilder& builder, ErrorHandler& error, double z0) {
    for (size_t i = 0; i < ports.size(); ++i) {
        const VerilogAPort& port = ports[i];
        VerilogASignal s = conjugate_signal(outputs[i]);
        const std::string base = verilog_a_port_identifier(port);
        double z = port_impedance(port, z0);
        builder.equation(outgoing_contribution(port.optical ? base + "_re" : base, z, s.real, error));
        if (port.optical) {
            if (!optical_output_is_complex(port, s, error)) return false;
            builder.equation(outgoing_contribution(base + "_im", z, s.imag, error));
        } else if (!electrical_output_is_real(port, s, error)) {
            return false;
        }
    }
    return error.ok();
}

// Needs sorted modes. Comparing them with their index accepts [0] and [0, 1] and rejects [1], [0,
// 0] and, through the limit of 2, [0, 1, 2].
bool check_gf_physical_port(const VerilogAPhysicalPort& port, std::set<std::string>& taken,
                            std::string& identifier, ErrorHandler& error) {
    for (size_t i = 0; i < port.modes.size(); ++i)
        if (port.modes[i] != static_cast<int64_t>(i) || port.modes[i] >= 2) {
            error.error("GF optical port " + quote_for_message(port.name) +
                        " must contain consecutive modes starting at 0, with at most TE and TM.");
            return false;
        }
    identifier = sanitize_verilog_a_identifier(port.name);
    if (!taken.insert(identifier).second) {
        error.error("Physical port names collide after Verilog-A sanitization.");
        return false;
    }
    return true;
}

// An optical port is an array of eight elements: 0 to 3 are read as incoming fields and 4 to 7 are
// driven as outgoing ones, with real and imaginary parts side by side. Mode 1 thus reads 2 and 3
// and drives 6 and 7. Electrical ports follow as ordinary terminals.
bool write_gf_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder, VerilogAPortLayout& layout,
                    ErrorHandler& error, double field_impedance) {
    layout.physical_ports = group_optical_ports(ports);
    std::set<std::string> taken;
    std::vector<std::string> terminals;
    for (const VerilogAPhysicalPort& physical : layout.physical_ports) {
        std::string identifier;
        if (!check_gf_physical_port(physical, taken, identifier, error)) return false;
        layout.physical_identifiers[physical.name] = identifier;
        terminals.push_back(identifier);
        builder.identifiers.insert(identifier);
    }
    for (const char* keyword : array_keywords)
        for (const std::string& identifier : terminals)
            layout.port_declarations.push_back(std::string(keyword) + " [0:7] " + identifier);
    std::vector<std::string> electrical;
    // Indexed like `ports`, with empty strings at the optical entries, so the wave loop below can
    // look a terminal up by i.
    std::vector<std::string> electrical_identifier(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].optical) continue;
        std::string base = verilog_a_port_identifier(ports[i]);
        // `taken` already holds the array names, so an electrical port cannot share one with an
        // optical port.
        if (!taken.insert(base).second) {
            error.error("Port names collide after Verilog-A sanitization.");
            return false;
        }
        electrical_identifier[i] = base;
        electrical.push_back(base);
        builder.identifiers.insert(base);
    }
    if (!electrical.empty()) {
        // The ground terminal would share its name with a physical port.
        if (taken.count("gnd")) {
            error.error("Port names collide after Verilog-A sanitization.");
            return false;
        }
        // gnd joins the terminals only when an electrical port needs a reference; a purely optical
        // module goes without it.
        electrical.push_back("gnd");
        terminals.insert(terminals.end(), electrical.begin(), electrical.end());
        const std::string joined = join_strings(electrical, ", ");
        layout.port_declarations.push_back("inout " + joined);
        layout.port_declarations.push_back("electrical " + joined);
        builder.identifiers.insert("gnd");
    }
    // Fields are divided by sqrt(field_impedance) here and waves multiplied by it in
    // write_gf_outputs, so both calls need the same value. With an impedance of 1 the two scales
    // coincide.
    const std::string sf = verilog_a_number(std::sqrt(field_impedance), error);
    for (size_t i = 0; i < ports.size(); ++i) {
        const VerilogAPort& port = ports[i];
        if (port.optical) {
            const std::string& p = layout.physical_identifiers[port.name];
            VerilogASignal wave{"E(" + p + "[" + std::to_string(2 * port.mode) + "])/(" + sf + ")",
                                "E(" + p + "[" + std::to_string(2 * port.mode + 1) + "])/(" + sf + ")"};
            layout.inputs.push_back(conjugate_signal(wave));
        } else {
            // This layout has no z0, so a port without its own impedance passes NaN on to the
            // number formatting instead of an assumed default.
            double z = port_impedance(port, std::numeric_limits<double>::quiet_NaN());
            layout.inputs.push_back(conjugate_signal({incoming_wave(electrical_identifier[i], z, error), {}}));
        }
    }
    layout.terminals = std::move(terminals);
    return error.ok();
}

// Array names are found by sanitizing the port name again. That matches write_gf_ports because it
// uses the sanitized names unchanged.
bool write_gf_outputs(const std::vector<VerilogAPort>& ports, const std::vector<VerilogASignal>& outputs,
                      VerilogABuilder& builder, const std::vector<VerilogAPhysicalPort>& physical_ports,
                      ErrorHandler& error, double field_impedance) {
    const std::string sf = verilog_a_number(std::sqrt(field_impedance), error);
    for (size_t i = 0; i < ports.size(); ++i) {
        const VerilogAPort& port = ports[i];
        VerilogASignal s = conjugate_signal(outputs[i]);
        if (port.optical) {
            if (!optical_output_is_complex(port, s, error)) return false;
            const std::string p = sanitize_verilog_a_identifier(port.name);
            builder.equation("E(" + p + "[" + std::to_string(2 * port.mode + 4) + "]) <+ (" + sf + ")*(" + s.real +
                             ")");
            builder.equation("E(" + p + "[" + std::to_string(2 * port.mode + 5) + "]) <+ (" + sf + ")*(" + s.imag +
                             ")");
        } else {
            if (!electrical_output_is_real(port, s, error)) return false;
            double z = port_impedance(port, std::numeric_limits<double>::quiet_NaN());
            builder.equation(outgoing_contribution(verilog_a_port_identifier(port), z, s.real, error));
        }
    }
    // A port with mode 0 alone still has elements 6 and 7 in its array. They are driven to zero so
    // that the outgoing half is fully defined.
    for (const VerilogAPhysicalPort& physical : physical_ports) {
        if (has_mode_one(physical)) continue;
        const std::string p = sanitize_verilog_a_identifier(physical.name);
        builder.equation("E(" + p + "[6]) <+ 0.0");
        builder.equation("E(" + p + "[7]) <+ 0.0");
    }
    return error.ok();
}

// Returns 1 for a port list with an electrical port, before the builder or the layout is touched,
// so the caller can still take another route. 2 goes with a recorded error, 0 means success.
int write_gf_channel_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder,
                           VerilogAPortLayout& layout, ErrorHandler& error, double field_impedance) {
    for (const VerilogAPort& port : ports)
        if (!port.optical) return 1;
    // Must come before the builder.unique calls below, so that the module's own names are
    // registered when the port names are settled.
    for (const std::string& name : gf_channel_reserved_names) builder.identifiers.insert(name);
    layout.physical_ports = group_optical_ports(ports);
    std::set<std::string> taken;
    std::vector<std::string> terminals;
    for (const VerilogAPhysicalPort& physical : layout.physical_ports) {
        std::string identifier;
        if (!check_gf_physical_port(physical, taken, identifier, error)) return 2;
        // The name may change here, so the final one goes into the layout, where the output writer
        // looks it up. `taken` keeps the sanitized form for the collision check.
        identifier = builder.unique(identifier);
        layout.physical_identifiers[physical.name] = identifier;
        terminals.push_back(identifier);
    }
    // The parameters go first because the array ranges below refer to channels and modes.
    layout.port_declarations = gf_channel_parameters;
    for (const char* keyword : array_keywords)
        for (const std::string& identifier : terminals)
            layout.port_declarations.push_back(std::string(keyword) + " [0:4*channels*modes-1] " + identifier);
    const std::string sf = verilog_a_number(std::sqrt(field_impedance), error);
    for (const VerilogAPort& port : ports) {
        const std::string& p = layout.physical_identifiers[port.name];
        // Modes run fastest, then channels: channel 3 with mode 1 gives 1 + 2*3 = 7, so the real
        // part is element 14 and the imaginary part 15. `channel` stays a name in the emitted
        // text, so one expression serves whichever channel it stands for.
        const std::string q = std::to_string(port.mode) + " + modes*channel";
        VerilogASignal wave{"E(" + p + "[2*(" + q + ")])/(" + sf + ")", "E(" + p + "[2*(" + q + ") + 1])/(" + sf + ")"};
        layout.inputs.push_back(conjugate_signal(wave));
    }
    layout.terminals = std::move(terminals);
    // Number formatting failures do not stop the loops above; they are picked up here.
    return error.has_error() ? 2 : 0;
}

// Takes identifiers from the layout, so write_gf_channel_ports must have filled it for the same
// ports; `at` throws on a name that is not there.
bool write_gf_channel_outputs(const std::vector<VerilogAPort>& ports, const std::vector<VerilogASignal>& outputs,
                              VerilogABuilder& builder, const VerilogAPortLayout& layout, ErrorHandler& error,
                              double field_impedance) {
    const std::string sf = verilog_a_number(std::sqrt(field_impedance), error);
    for (size_t i = 0; i < ports.size(); ++i) {
        const VerilogAPort& port = ports[i];
        VerilogASignal s = conjugate_signal(outputs[i]);
        if (!optical_output_is_complex(port, s, error)) return false;
        const std::string& p = layout.physical_identifiers.at(port.name);
        // arr_size skips the incoming half. With 4 channels it is 8, so channel 3 with mode 1
        // gives 15 and drives elements 30 and 31, the last of 32.
        const std::string r = std::to_string(port.mode) + " + modes*channel + arr_size";
        builder.equation("E(" + p + "[2*(" + r + ")]) <+ (" + sf + ")*(" + s.real + ")");
        builder.equation("E(" + p + "[2*(" + r + ") + 1]) <+ (" + sf + ")*(" + s.imag + ")");
    }
    // The outgoing index of mode 1. Ports that carry mode 0 alone get zeros there, so their second
    // mode is defined in the arrays as well.
    const std::string r = "1 + modes*channel + arr_size";
    for (const VerilogAPhysicalPort& physical : layout.physical_ports) {
        if (has_mode_one(physical)) continue;
        const std::string& p = layout.physical_identifiers.at(physical.name);
        builder.equation("E(" + p + "[2*(" + r + ")]) <+ 0.0");
        builder.equation("E(" + p + "[2*(" + r + ") + 1]) <+ 0.0");
    }
    return error.ok();
}

}  // namespace zelk
