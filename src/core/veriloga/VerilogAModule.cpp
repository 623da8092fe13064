/*
 * Checks the export options and assembles the complete text of a Verilog-A module. write_module
 * picks the port form: travelling wave, or for the GF convention a multi-channel form that can
 * give way to a single-carrier one. Each form runs the same steps on a fresh builder: write the
 * input ports, let the emit callback produce one signal per port, write the outputs. The collected
 * declarations, functions, initial statements and equations are then joined in that order behind a
 * comment header. An empty string means failure, with the reason in the error handler.
 */
#include "veriloga/VerilogAModule.hpp"

#include <cmath>
#include <limits>

#include "veriloga/VerilogAText.hpp"

namespace zelk {

// The index rule worked out for N = 2, carrier 1, mode 1: q = 3, so a_re = 6, a_im = 7, b_re =
// 2*(3 + 4) = 14 and b_im = 15, the last of the 8*2 = 16 entries.
const std::vector<std::string> gf_channel_comments = {
    "GF transient carrier channels: Spectre $cds_get_ch_freq_size()",
    "GF transient frequencies: Spectre $cds_get_ch_freq()",
    "GF packed entries per physical optical port: 8*channels",
    "GF channel order: carrier-major incident TE/TM real/imag, then carrier-major outgoing TE/TM real/imag",
    "GF indices: q=2*carrier+mode; a_re=2*q, a_im=2*q+1, b_re=2*(q+2*N), b_im=2*(q+2*N)+1",
};

const std::vector<std::string> verilog_a_preamble = {
    "`include \"disciplines.vams\"",
    "`include \"constants.vams\"",
    "",
};

namespace {

// NaN fails both comparisons and infinity the first one.
bool finite_positive(double value) {
    return std::fabs(value) <= std::numeric_limits<double>::max() && value > 0;
}

// Makes a text fit for one comment line. Line feeds become spaces, so a name cannot end the
// comment and spill into the code. Continuation bytes are skipped, so a multi-byte UTF-8 character
// leaves a single space.
std::string ascii_line(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80) continue;
        line.push_back(byte >= 0x20 && byte <= 0x7E ? c : ' ');
    }
    return line;
}

// One attempt at a port form: its builder and layout, dropped on fallback.
struct Attempt {
    // Shared ownership, because the emit callback is handed the pointer itself.
    std::shared_ptr<VerilogABuilder> builder;
    VerilogAPortLayout layout;
    std::vector<VerilogASignal> outputs;
    std::vector<std::string> comments;
};

bool write_travelling_wave(Attempt& attempt, const VerilogAOptions& options, const std::vector<VerilogAPort>& ports,
                           const VerilogAEmitFunction& emit, ErrorHandler& error) {
    attempt.builder = std::make_shared<VerilogABuilder>();
    // The ports come first since they fill layout.inputs, which the emission reads. This form has
    // nothing to fall back to, so any non-zero status is a failure.
    if (!write_travelling_wave_ports(ports, *attempt.builder, attempt.layout, error, options.z0)) return false;
    if (run_verilog_a_emission(attempt.outputs, emit, attempt.builder, attempt.layout, ports, error, nullptr) != 0)
        return false;
    return write_travelling_wave_outputs(ports, attempt.outputs, *attempt.builder, error, options.z0);
}

bool write_gf_single(Attempt& attempt, double field_impedance, const std::vector<VerilogAPort>& ports,
                     const VerilogAEmitFunction& emit, ErrorHandler& error) {
    // A channel attempt may have left its builder, layout and comments here; nothing of them may
    // leak into this form.
    attempt = Attempt();
    attempt.builder = std::make_shared<VerilogABuilder>();
    if (!write_gf_ports(ports, *attempt.builder, attempt.layout, error, field_impedance)) return false;
    if (run_verilog_a_emission(attempt.outputs, emit, attempt.builder, attempt.layout, ports, error, nullptr) != 0)
        return false;
    return write_gf_outputs(ports, attempt.outputs, *attempt.builder, attempt.layout.physical_ports, error,
                            field_impedance);
}

// 0 written, 1 give way to the single-carrier form, 2 failed.
int write_gf_channels(Attempt& attempt, double field_impedance, double f0, const std::vector<VerilogAPort>& ports,
                      const VerilogAEmitFunction& emit, ErrorHandler& error) {
    const std::string transient = verilog_a_transient;
    attempt.builder = std::make_shared<VerilogABuilder>("channel", "channels");
    VerilogABuilder& builder = *attempt.builder;
    // The parameter below is declared as raw text, so its name has to be reserved by hand before
    // other names are generated.
    builder.identifiers.insert("wavelength");
    // The default wavelength belongs to f0: 2e14 Hz gives 1.49896229e-6 m. The open range excludes
    // zero, which keeps the divisions by wavelength defined.
    builder.declare("parameter real wavelength=" + verilog_a_number(299792458.0 / f0, error) + " from (0:inf)");
    // In a transient analysis each channel brings its own frequency; otherwise the wavelength
    // parameter sets one for all.
    std::string frequency = builder.select(transient, "ch_freq[channel]", "299792458.0/wavelength", "carrier_frequency");
    std::string offset = builder.variable("carrier_frequency_offset");
    // The emission gets the distance from f0 and not the absolute frequency, so at the default
    // wavelength it is zero up to rounding.
    builder.equation(offset + " = " + frequency + " - (" + verilog_a_number(f0, error) + ")");
    int status = write_gf_channel_ports(ports, builder, attempt.layout, error, field_impedance);
    // A 1 from the ports or from the emission is passed on, and write_module then tries the
    // single-carrier form.
    if (status != 0) return status;
    status = run_verilog_a_emission(attempt.outputs, emit, attempt.builder, attempt.layout, ports, error, &offset);
    if (status != 0) return status;
    if (!write_gf_channel_outputs(ports, attempt.outputs, builder, attempt.layout, error, field_impedance)) return 2;
    if (!builder.fit_frequency_ranges.empty()) {
        // Intersects the ranges of all fits: 190 to 200 THz and 195 to 205 THz leave 195 to 200
        // THz. If they do not overlap, lo ends above hi and the checks below report every
        // frequency.
        double lo = builder.fit_frequency_ranges.front().first;
        double hi = builder.fit_frequency_ranges.front().second;
        for (const auto& [minimum, maximum] : builder.fit_frequency_ranges) {
            lo = std::max(lo, minimum);
            hi = std::min(hi, maximum);
        }
        const std::string lo_text = verilog_a_number(lo, error);
        const std::string hi_text = verilog_a_number(hi, error);
        const std::string w = "299792458.0/wavelength";
        builder.declare("localparam real fitted_frequency_min=" + lo_text);
        builder.declare("localparam real fitted_frequency_max=" + hi_text);
        builder.declare("integer check_channel");
        // The transient check visits every channel, the other one looks at the single frequency
        // given by wavelength. $strobe only prints, so the simulation goes on after the message.
        // The statements carry no closing semicolon because write_module adds it.
        builder.initial_statement(
            "if (" + transient +
            ") for (check_channel=0; check_channel<channels; check_channel=check_channel+1) if "
            "(ch_freq[check_channel] < fitted_frequency_min || ch_freq[check_channel] > fitted_frequency_max) "
            "$strobe(\"ERROR: Zelphane %m channel %0d frequency %e Hz is outside fitted range [%e, %e] Hz.\", "
            "check_channel, ch_freq[check_channel], fitted_frequency_min, fitted_frequency_max)");
        builder.initial_statement("if (!" + transient + " && ((" + w + ") < fitted_frequency_min || (" + w +
                                  ") > fitted_frequency_max)) $strobe(\"ERROR: Zelphane %m frequency %e Hz is "
                                  "outside fitted range [%e, %e] Hz.\", " +
                                  w + ", fitted_frequency_min, fitted_frequency_max)");
        attempt.comments = gf_channel_comments;
        attempt.comments.push_back("GF fitted frequency range: " + lo_text + " to " + hi_text + " Hz");
    } else {
        attempt.comments = gf_channel_comments;
    }
    return 0;
}

}  // namespace

// Besides checking, this completes the options: a missing field impedance becomes 1.0 for the GF
// convention, and a missing module name is taken from the path. write_module does not derive a
// name itself, so it relies on this having run.
bool check_verilog_a_options(VerilogAOptions& options, ErrorHandler& error) {
    auto fail = [&](const char* message) {
        error.error(message);
        return false;
    };
    if (options.backend != "openvaf" && options.backend != "spectre")
        return fail("backend must be one of ('openvaf', 'spectre').");
    if (options.port_convention == "travelling_wave") {
        if (!finite_positive(options.z0)) return fail("z0 must be a finite positive scalar.");
        // Refused rather than ignored, so that a setting without effect does not go unnoticed.
        if (options.field_impedance) return fail("field_impedance is only valid with gf_45spclo_npe.");
    } else if (options.port_convention == "gf_45spclo_npe") {
        if (options.backend == "openvaf")
            return fail("port_convention='gf_45spclo_npe' is not supported with backend='openvaf'.");
        if (!finite_positive(options.z0)) return fail("z0 must be a finite positive scalar.");
        if (options.field_impedance) {
            if (!finite_positive(*options.field_impedance))
                return fail("field_impedance must be a finite positive scalar.");
        } else {
            options.field_impedance = 1.0;
        }
    } else {
        return fail("port_convention must be one of ('travelling_wave', 'gf_45spclo_npe').");
    }
    std::string suffix = options.path_suffix;
    // Compares in lower case on a copy, so ".VA" passes and the option keeps its spelling.
    for (char& c : suffix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (suffix != ".va") return fail("Verilog-A output path must use the '.va' extension.");
    if (options.module_name) {
        // A given name is never altered silently: it must already equal its sanitised form. A name
        // derived from the path is sanitised without complaint.
        if (sanitize_verilog_a_identifier(*options.module_name) != *options.module_name)
            return fail("module_name must be a valid Verilog-A identifier.");
    } else {
        options.module_name = sanitize_verilog_a_identifier(options.path_stem);
    }
    return true;
}

int run_verilog_a_emission(std::vector<VerilogASignal>& outputs, const VerilogAEmitFunction& emit,
                           const std::shared_ptr<VerilogABuilder>& builder, const VerilogAPortLayout& layout,
                           const std::vector<VerilogAPort>& ports, ErrorHandler& error, const std::string* carrier) {
    // `carrier` is the text of the frequency offset in the channel form and null in the others.
    // The callback's own status is returned unchanged, without adding a message here.
    outputs.clear();
    int status = emit(builder, layout.inputs, carrier, outputs);
    if (status != 0) return status;
    // The output writers pair signals with ports by position, so the counts must agree before they
    // run.
    if (outputs.size() != ports.size()) {
        error.error("Time-stepper port metadata does not match its emitted outputs.");
        return 2;
    }
    return 0;
}

std::string VerilogABuilder::write_module(const VerilogAOptions& options, const std::vector<VerilogAPort>& ports,
                                          const std::string& type_name, const VerilogAEmitFunction& emit,
                                          ErrorHandler& error, double carrier_frequency) {
    // A zero impedance would be written as a division by zero.
    for (const VerilogAPort& port : ports)
        if (port.impedance && !finite_positive(*port.impedance)) {
            error.error("Port impedance of " + quote_for_message(port.key) + " must be a finite positive scalar.");
            return std::string();
        }
    const bool gf = options.port_convention == "gf_45spclo_npe";
    const double field_impedance = options.field_impedance.value_or(1.0);
    Attempt attempt;
    if (!gf) {
        if (!write_travelling_wave(attempt, options, ports, emit, error)) return std::string();
    } else {
        // Starting at 1 sends a zero, negative or non-finite carrier frequency straight to the
        // single-carrier form.
        int status = 1;
        if (std::isfinite(carrier_frequency) && carrier_frequency > 0) {
            status = write_gf_channels(attempt, field_impedance, carrier_frequency, ports, emit, error);
            // Only status 1 allows the fallback; after a 2 the error is already recorded, and a
            // second attempt could not clear it.
            if (status == 2) return std::string();
        }
        if (status == 1 && !write_gf_single(attempt, field_impedance, ports, emit, error)) return std::string();
    }
    const VerilogABuilder& builder = *attempt.builder;
    const VerilogAPortLayout& layout = attempt.layout;

    std::vector<std::string> information;
    information.push_back("Time stepper: " + type_name);
    std::vector<std::string> keys;
    keys.reserve(ports.size());
    for (const VerilogAPort& port : ports) keys.push_back(port.key);
    information.push_back("Keys: " + join_strings(keys, ", "));
    information.push_back("Terminals: " + join_strings(layout.terminals, ", "));
    information.push_back("Carrier frequency: " + verilog_a_number(carrier_frequency, error) + " Hz");
    information.push_back("Optical z0: " + verilog_a_number(options.z0, error) + " ohm");
    for (const VerilogAPort& port : ports)
        if (port.impedance)
            information.push_back("Electrical " + port.key + " z0: " + verilog_a_number(*port.impedance, error) +
                                  " ohm");
    if (options.field_impedance)
        information.push_back("Field impedance: " + verilog_a_number(*options.field_impedance, error) + " ohm");
    information.insert(information.end(), attempt.comments.begin(), attempt.comments.end());
    // Catches errors recorded by the number formatting above, before any text is built.
    if (error.has_error()) return std::string();

    // The lines are appended straight into the text, each with its line
    // feed: the module can be many megabytes.
    size_t size = 4096;
    // An estimate for the reservation only: 16 bytes cover the indent of up to 8, the semicolon
    // and the line feed. Functions of many lines can exceed it, and the text then simply grows.
    for (const auto* list : {&layout.port_declarations, &builder.declarations, &builder.functions,
                             &builder.initial_statements, &builder.equations})
        for (const std::string& item : *list) size += item.size() + 16;
    for (const std::string& item : information) size += item.size() + 4;
    std::string text;
    text.reserve(size);
    // Views are enough as parameters, since temporary strings in a call live until the text has
    // been appended.
    auto line = [&text](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        text.append(a).append(b).append(c).push_back('\n');
    };
    for (const std::string& item : verilog_a_preamble) line(item);
    if (gf) {
        for (const std::string& item : verilog_a_efield_header) line(item);
        line("");
    }
    line("// Generated by Zelphane from a configured TimeStepper.");
    line("// Backend: ", options.backend);
    line("// Port convention: ", options.port_convention);
    // Type names and port keys may hold non-ASCII characters, which the scan at the end would
    // refuse.
    for (const std::string& item : information) line("// ", ascii_line(item));
    line("module " + options.module_name.value_or(std::string()) + "(" + join_strings(layout.terminals, ", ") +
         ");");
    // Entries are stored without their semicolon, here and in the lists below; one that brought
    // its own would get two.
    for (const std::string& item : layout.port_declarations) line("    ", item, ";");
    for (const std::string& item : builder.declarations) line("    ", item, ";");
    if (!builder.functions.empty()) {
        line("");
        for (const std::string& function : builder.functions) {
            if (function.empty()) continue;
            std::string_view rest = function;
            while (true) {
                size_t end = rest.find('\n');
                std::string_view piece = rest.substr(0, end);
                // Empty lines are written without the indent, so no trailing blanks appear.
                if (piece.empty())
                    line("");
                else
                    line("    ", piece);
                // Has to come before the prefix is removed: npos + 1 wraps to 0, and the loop
                // would never advance.
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
        }
    }
    if (!builder.initial_statements.empty()) {
        line("");
        line("    analog initial begin");
        for (const std::string& item : builder.initial_statements) line("        ", item, ";");
        line("    end");
    }
    line("");
    // In channel mode the equations stand inside a loop over the channels, with the index and
    // count names the builder was created with. Otherwise they form a plain analog block.
    if (builder.channel_mode()) {
        const std::string& i = builder.index_name;
        line("    analog for (" + i + "=0; " + i + "<" + builder.count_name + "; " + i + "=" + i + "+1) begin");
    } else {
        line("    analog begin");
    }
    // Written in the order they were added, because an analog block runs its statements in
    // sequence: the frequency offset must be assigned before equations that use it.
    for (const std::string& item : builder.equations) line("        ", item, ";");
    line("    end");
    line("endmodule");
    // Covers what ascii_line does not, such as terminal names and declarations. The cast is needed
    // because char may be signed, and bytes from 0x80 up would then compare as negative.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            error.error("Generated Verilog-A source must be ASCII.");
            return std::string();
        }
    return text;
}

}  // namespace zelk
