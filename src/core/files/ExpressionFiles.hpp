#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"

namespace zelk {

class AbstractQlfStream;
class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of Expression (docs/stored-forms.md).

// Head-less qlf content: k, k names, entry count, then (name,
// text, value) per dependent entry. Used inside path records.
void write_expression_content(std::ostream& out, const Expression& expression);
// Reads the content into a new, compiled Expression; empty after reporting.
std::shared_ptr<Expression> read_expression_content(AbstractQlfStream& stream, ErrorHandler& error);

// The expression of older design files: n variable names, then m entries
// (name, text, value), compiled once read. A text that does not compile
// records the compiler's message and the expression is kept uncompiled;
// empty only when the input ends or holds a count it cannot hold (the input
// is failed then).
std::shared_ptr<Expression> read_qlf6_expression(Qlf6Stream& stream, ErrorHandler& error);

// qlf class writer and reader (type 4, class version 0).
bool qlf_write(QlfStream& stream, std::ostream& out, const Expression& expression, ErrorHandler& error);
std::shared_ptr<Expression> qlf_read(QlfStream& stream, ErrorHandler& error, Expression*);

// JSON members "parameters" and "expressions" only.
void write_json_members(nlohmann::json& out, const Expression& expression);
// Reads the two members, replacing the table (not compiled). Throws the JSON
// library's exceptions or std::runtime_error on malformed input.
void read_json_members(const nlohmann::json& in, Expression& expression);

// Full JSON form of type 4.
JsonTree json_write(Store& store, const Expression& expression, ErrorHandler& error);
std::shared_ptr<Expression> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error, Expression*);

}  // namespace zelk
