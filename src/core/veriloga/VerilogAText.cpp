/*
 * Holds the text rules that generated Verilog-A relies on: which names are legal, how a double is
 * spelled, and how user text is shown in messages. The functions keep no state; the reserved-word
 * table serves the identifier check, and a number that cannot be written is reported through the
 * caller's error handler while a placeholder text is returned.
 */
#include "veriloga/VerilogAText.hpp"

#include <charconv>
#include <cmath>

namespace zelk {

// Every continued literal starts with a blank and the last one ends with one. A word added without
// its blanks would merge with its neighbour and no longer be found.
const std::string verilog_a_reserved_words =
    " abstol access alias aliasparam always analog analysis and assign automatic begin branch buf bufif0 bufif1"
    " case casex casez cell cmos config connect connectmodule connectrules continuous ddt_nature default"
    " defparam derivative design discipline discrete domain edge else end endcase endconfig endconnectrules"
    " enddiscipline endfunction endgenerate endmodule endnature endparamset endprimitive endspecify endtable"
    " endtask event exclude final_step flow for force forever fork from function generate genvar ground highz0"
    " highz1 if ifnone idt_nature incdir include inf initial initial_step inout input instance integer join"
    " large liblist library localparam macromodule medium module nand nature negedge nmos nor noshowcancelled"
    " not notif0 notif1 or output parameter paramset pmos posedge potential primitive pull0 pull1 pulldown"
    " pullup pulsestyle_ondetect pulsestyle_onevent rcmos real realtime reg release repeat resolveto rnmos root"
    " rpmos rtran rtranif0 rtranif1 scalared showcancelled signed small specify specparam strong0 strong1"
    " string supply0 supply1 table task time tran tranif0 tranif1 transition tri tri0 tri1 triand trior trireg"
    " units unsigned use vectored wait wand weak0 weak1 while wire wor xnor xor ";

const std::unordered_map<std::string, int> verilog_a_function_arity = {
    {"abs", 1},  {"acos", 1}, {"asin", 1},  {"atan", 1},  {"ceil", 1},  {"cos", 1},   {"cosh", 1}, {"exp", 1},
    {"floor", 1}, {"ln", 1},  {"log", 1},   {"log10", 1}, {"sin", 1},   {"sinh", 1},  {"sqrt", 1}, {"tan", 1},
    {"tanh", 1}, {"and", 2},  {"atan2", 2}, {"max", 2},   {"min", 2},   {"or", 2},    {"pow", 2},  {"if", 3},
};

// The discipline lies inside the same guard as the nature, so the header can appear repeatedly in
// one compilation, but a source that has already defined EFIELD must also provide the optical
// discipline. Defining EFIELD_ABSTOL beforehand replaces the 1e-6 tolerance.
const std::vector<std::string> verilog_a_efield_header = {
    "`ifndef EFIELD",
    "`define EFIELD",
    "nature Efield",
    "    units = \"V/m\";",
    "    access = E;",
    "    sigtype = \"optical\";",
    "`ifdef EFIELD_ABSTOL",
    "    abstol = `EFIELD_ABSTOL;",
    "`else",
    "    abstol = 1e-6;",
    "`endif",
    "endnature",
    "",
    "discipline optical",
    "    potential Efield;",
    "enddiscipline",
    "`endif",
};

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Different names can give the same result, as "a b" and "a-b" both become "a_b", so uniqueness
// has to be ensured by the caller.
std::string sanitize_verilog_a_identifier(std::string_view name) {
    std::string candidate;
    candidate.reserve(name.size());
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        // UTF-8 continuation bytes have the form 10xxxxxx; skipping them leaves only the lead byte
        // to turn into an underscore, so a two-byte letter yields one underscore, not two.
        if ((byte & 0xC0) == 0x80) continue;
        candidate.push_back(is_ascii_digit(c) || is_ascii_letter(c) ? c : '_');
    }
    size_t first = candidate.find_first_not_of('_');
    if (first == std::string::npos) return "model";
    size_t last = candidate.find_last_not_of('_');
    candidate = candidate.substr(first, last - first + 1);
    if (is_ascii_digit(candidate[0])) return "m_" + candidate;
    // The blanks around the candidate make the search match whole words: "in" is not found inside
    // "initial", while "input" is found and becomes "m_input". The comparison is case-sensitive,
    // so "Input" passes unchanged.
    std::string probe;
    probe.reserve(candidate.size() + 2);
    probe.push_back(' ');
    probe += candidate;
    probe.push_back(' ');
    if (verilog_a_reserved_words.find(probe) != std::string::npos) return "m_" + candidate;
    return candidate;
}

std::string verilog_a_number(double value, ErrorHandler& error) {
    if (!std::isfinite(value)) {
        const char* text = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
        error.error(std::string("Cannot emit non-finite numeric value ") + text + ".");
        return "0.0";
    }
    // The longest result, such as a negative number with a three-digit exponent, takes 25
    // characters, so the conversion cannot run out of room. It writes no terminating zero, hence
    // the length taken from result.ptr.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, 17);
    return std::string(buffer, result.ptr);
}

std::string join_strings(const std::vector<std::string>& items, std::string_view separator) {
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        result += items[i];
        // Only leading empty items lose their separator: "", "a", "", "b" joined by "," gives
        // "a,,b".
        if (i + 1 < items.size() && !result.empty()) result += separator;
    }
    return result;
}

std::string quote_for_message(std::string_view text) {
    bool apostrophe = text.find('\'') != std::string_view::npos;
    bool double_quote = text.find('"') != std::string_view::npos;
    // With both kinds of quote in the text the apostrophe is chosen, and the apostrophes inside
    // are escaped.
    char quote = apostrophe && !double_quote ? '"' : '\'';
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size() + 2);
    result.push_back(quote);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            result.push_back('\\');
            result.push_back(c);
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            result += "\\x";
            result.push_back(hex[byte >> 4]);
            result.push_back(hex[byte & 15]);
        } else {
            result.push_back(c);
        }
    }
    result.push_back(quote);
    return result;
}

}  // namespace zelk
