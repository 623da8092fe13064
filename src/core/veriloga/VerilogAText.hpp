#pragma once
// Text primitives through which every piece of generated Verilog-A passes:
// identifiers, numbers, joining and message quoting, and the fixed tables
// (reserved words, expression function arities, the optical discipline
// header).
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

// The reserved words, each with one blank before and after it.
extern const std::string verilog_a_reserved_words;
// Argument counts of the functions of parametric expressions.
extern const std::unordered_map<std::string, int> verilog_a_function_arity;
// The 17 lines of the optical nature and discipline header.
extern const std::vector<std::string> verilog_a_efield_header;

// The simulator's transient-analysis test: analysis("tran").
inline constexpr const char* verilog_a_transient = "analysis(\"tran\")";

// A name as a Verilog-A identifier: ASCII letters, digits and inner
// underscores; each non-ASCII character becomes one underscore; "model"
// for nothing usable; "m_" ahead of a leading digit or a reserved word.
std::string sanitize_verilog_a_identifier(std::string_view name);

// %.17e with a full stop, so every constant reads back as the same double.
// A non-finite value records "Cannot emit non-finite numeric value nan."
// (or inf, -inf) and gives "0.0" so text building can go on.
std::string verilog_a_number(double value, ErrorHandler& error);

// Items joined by `separator`, none written while the result is still empty.
std::string join_strings(const std::vector<std::string>& items, std::string_view separator);

// A user text for a message: between apostrophes (double quotes when it
// holds an apostrophe and no double quote), with backslash escapes for the
// quote, the backslash and control bytes.
std::string quote_for_message(std::string_view text);

}  // namespace zelk
