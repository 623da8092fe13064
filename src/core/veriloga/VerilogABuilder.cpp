#include "veriloga/VerilogABuilder.hpp"

#include <cmath>

#include "veriloga/VerilogASignal.hpp"
#include "veriloga/VerilogAText.hpp"

namespace zelk {

namespace {

std::string without_trailing_semicolons(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == ';') --end;
    return std::string(text.substr(0, end));
}

bool is_function_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (static_cast<unsigned char>(c) >= 0x1C && static_cast<unsigned char>(c) <= 0x1F);
}

}  // namespace

VerilogABuilder::VerilogABuilder(std::string index, std::string count)
    : index_name(std::move(index)), count_name(std::move(count)) {
    identifiers.insert(index_name);
    declarations.push_back("genvar " + index_name);
}

std::string VerilogABuilder::unique(std::string_view name) {
    const std::string base = sanitize_verilog_a_identifier(name);
    if (identifiers.insert(base).second) return base;
    // Names are never released, so the search for a base resumes where its
    // last one stopped: many requests for one name stay linear.
    uint64_t& n = next_suffix.try_emplace(base, 2).first->second;
    std::string candidate = base + "_" + std::to_string(n);
    while (!identifiers.insert(candidate).second) candidate = base + "_" + std::to_string(++n);
    ++n;
    return candidate;
}

std::string VerilogABuilder::node(std::string_view name) {
    std::string n = unique(name);
    if (channel_mode()) {
        declarations.push_back("electrical [0:" + count_name + "-1] " + n);
        return n + "[" + index_name + "]";
    }
    declarations.push_back("electrical " + n);
    return n;
}

std::string VerilogABuilder::variable(std::string_view name) {
    std::string v = unique(name);
    if (channel_mode()) {
        declarations.push_back("real " + v + "[0:" + count_name + "-1]");
        return v + "[" + index_name + "]";
    }
    declarations.push_back("real " + v);
    return v;
}

void VerilogABuilder::declare(std::string_view text) { declarations.push_back(without_trailing_semicolons(text)); }

void VerilogABuilder::initial_statement(std::string_view text) {
    initial_statements.push_back(without_trailing_semicolons(text));
}

void VerilogABuilder::equation(std::string_view text) { equations.push_back(without_trailing_semicolons(text)); }

void VerilogABuilder::function(std::string_view text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && is_function_space(text[first])) ++first;
    while (last > first && is_function_space(text[last - 1])) --last;
    functions.emplace_back(text.substr(first, last - first));
}

std::string VerilogABuilder::select(std::string_view condition, std::string_view when_true,
                                    std::string_view when_false, std::string_view name) {
    std::string v = variable(name);
    std::string statement;
    statement.reserve(condition.size() + when_true.size() + when_false.size() + 2 * v.size() + 24);
    statement.append("if (").append(condition).append(") ").append(v).append(" = (").append(when_true);
    statement.append("); else ").append(v).append(" = (").append(when_false).append(")");
    equations.push_back(std::move(statement));
    return v;
}

std::string VerilogABuilder::low_pass(std::string_view input, std::string_view name, ErrorHandler& error,
                                      double coefficient, double time_step) {
    if (!std::isfinite(coefficient) || coefficient < 0 || coefficient > 1) {
        error.error("Low-pass coefficient must be finite and between zero and one.");
        return std::string();
    }
    if (coefficient == 0) return std::string(input);
    const std::string zero = verilog_a_number(0.0, error);
    if (coefficient == 1) return zero;
    std::string n = node(name);
    std::string k = verilog_a_number(-std::log(coefficient) / time_step, error);
    std::string init = select(verilog_a_transient, zero, input, std::string(name) + "_initial");
    equation("V(" + n + ") <+ idt((" + k + ")*((" + std::string(input) + ") - V(" + n + ")), " + init + ")");
    return "V(" + n + ")";
}

VerilogASignal VerilogABuilder::delay_signal(const VerilogASignal& signal, std::string_view name,
                                             const std::string* carrier, ErrorHandler& error, double delay) {
    if (!std::isfinite(delay) || delay < 0) {
        error.error("Delay must be finite and non-negative.");
        return signal;
    }
    if (delay == 0) return signal;
    VerilogASignal source = signal;
    if (carrier) {
        std::string w = "(" + verilog_a_number(6.283185307179586 * delay, error) + ")*(" + *carrier + ")";
        source = multiply_dynamic(polar_signal("1.0", w), signal);
    }
    const std::string d = verilog_a_number(delay, error);
    const std::string base(name);
    auto delay_part = [&](const std::string& expression, const char* part) {
        std::string v = variable(base + "_" + part);
        equation(v + " = absdelay(" + expression + ", " + d + ", " + d + ")");
        return select(std::string(verilog_a_transient) + " && $abstime < (" + d + ")", "0.0", v,
                      base + "_" + part + "_initialized");
    };
    VerilogASignal result;
    result.real = delay_part(source.real, "re");
    if (source.is_complex()) result.imag = delay_part(source.imag, "im");
    return result;
}

std::string VerilogABuilder::white_noise(std::string_view power, std::string_view name) {
    return "white_noise(" + std::string(power) + ", \"" + unique(name) + "\")";
}

}  // namespace zelk
