#pragma once
// Parametric expressions (TinyExpr texts) translated into Verilog-A
// expression texts over the signals of their independent variables.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"
#include "veriloga/VerilogABuilder.hpp"

namespace zelk {

// Limits that keep hostile texts from exhausting the stack or the memory:
// references insert whole texts, so chains of them double in size.
// Each level of nesting takes six frames of the recursive descent: 256
// levels stay well inside the stack of any thread, sanitizers included.
inline constexpr size_t verilog_a_expression_max_depth = 256;
inline constexpr size_t verilog_a_expression_max_bytes = 1048576;

// One real signal per dependent parameter, in table order; false with the
// first error recorded (the outputs then hold the parameters before it).
bool translate_expression(VerilogABuilder& builder, const Expression& expression,
                          const std::vector<VerilogASignal>& inputs, const std::string& name,
                          std::vector<VerilogASignal>& outputs, ErrorHandler& error);

// The tokenizer and parser of one parameter text.
class ExpressionTranslator {
public:
    ExpressionTranslator(std::string_view text, const std::map<std::string, std::string>& symbols,
                         VerilogABuilder& builder, const std::string& name, const std::string& parameter,
                         ErrorHandler& errors);

    // The text of the whole parameter (a comma list gives its last item);
    // empty once failed.
    std::string translate();

private:
    enum Kind : int { end = 0, number = 1, identifier = 2 };  // operators are their own character

    void next_token();
    void expect(char c);
    void fail(const std::string& detail);
    // Fails with the size message when a text of `size` bytes is over the
    // limit.
    bool within_limit(size_t size);
    std::string parse_list();
    std::string parse_expr();
    std::string parse_term();
    std::string parse_factor();
    std::string parse_power(bool& negative);
    std::string parse_base();
    std::string emit_call(const std::string& function, std::vector<std::string>& arguments);
    size_t scan_number(size_t start) const;

    std::string_view text_;
    const std::map<std::string, std::string>& symbols_;
    VerilogABuilder& builder_;
    const std::string& name_;
    const std::string& parameter_;
    ErrorHandler& errors_;
    size_t position_ = 0;
    size_t token_start_ = 0;
    int token_kind_ = end;
    std::string token_text_;
    bool failed_ = false;
    size_t depth_ = 0;
};

}  // namespace zelk
