/*
 * Keeps an ordered table of parameters, constants and expressions and evaluates it in one pass
 * from front to back. Entries are added first; compile() then turns each text into a program that
 * reads earlier entries through the addresses of their values. From then on the entries' buffer
 * must stay where it is, which shapes how tables are copied, moved and extended. The evaluate
 * methods write the parameters, recompute the rest in place and leave the results in the table.
 */
#include "object/Expression.hpp"
#include "object/TextStream.hpp"

#include <algorithm>
#include <utility>

namespace zelk {

Expression::Expression() : BaseType(TypeId::Expression) {}

Expression::Expression(const std::vector<std::string>& parameter_names)
    : BaseType(TypeId::Expression), parameter_count(parameter_names.size()) {
    entries.reserve(parameter_names.size());
    for (const auto& name : parameter_names) entries.emplace_back(name, std::string(), 0.0);
}

Expression::Expression(const Expression& other) : BaseType(other), parameter_count(other.parameter_count) {
    entries.reserve(other.entries.size());
    // Evaluators are left out: their programs hold addresses of the source's values, so a copied
    // one would read the other table.
    for (const auto& e : other.entries) entries.emplace_back(e.name, e.text, e.value);
    if (other.compiled) {
        // A failure is dropped, as a constructor has no report to put it in; compile() sets the
        // flag either way.
        ErrorHandler ignored;
        compile(ignored);
    }
}

Expression& Expression::operator=(const Expression& other) {
    if (this == &other) return *this;
    // Built aside, so a throw while copying the entries leaves this table as it was. Moving the
    // vector below keeps the buffer into which the new programs point.
    Expression copy(other);
    BaseType::operator=(other);
    entries = std::move(copy.entries);
    parameter_count = copy.parameter_count;
    compiled = copy.compiled;
    return *this;
}

// A moved vector keeps its buffer, so the compiled programs stay valid.
Expression::Expression(Expression&& other) noexcept
    : BaseType(std::move(other)),
      entries(std::move(other.entries)),
      parameter_count(std::exchange(other.parameter_count, 0)),
      compiled(std::exchange(other.compiled, false)) {}

Expression& Expression::operator=(Expression&& other) noexcept {
    if (this == &other) return *this;
    BaseType::operator=(std::move(other));
    entries = std::move(other.entries);
    // A vector that was assigned from is valid but unspecified; clearing it makes the table empty,
    // in step with the zero parameter count.
    other.entries.clear();
    parameter_count = std::exchange(other.parameter_count, 0);
    compiled = std::exchange(other.compiled, false);
    return *this;
}

Expression::~Expression() = default;

void Expression::add_expression(std::string name, std::string text, double value) {
    // Growing the vector could move the entries and leave compiled programs with dangling
    // addresses.
    if (compiled) return;
    entries.emplace_back(std::move(name), std::move(text), value);
}

std::string expression_compile_message(size_t position, const std::string& text) {
    return "Compilation error near position " + std::to_string(position) + " in expression \"" + text + "\".";
}

bool Expression::compile(ErrorHandler& error) {
    // Set before any work, so the table is frozen even when an entry fails to compile.
    compiled = true;
    std::vector<CompilerVariable> variables;
    variables.reserve(entries.size());
    for (auto& entry : entries) {
        if (!entry.text.empty() && !entry.has_evaluator()) {
            CompileError failure;
            if (!compile_expression(entry.text, variables, entry.evaluator, failure)) {
                error.error(expression_compile_message(failure.position, entry.text));
                return false;
            }
        }
        // Added after the entry's own text is compiled, so an expression can't refer to itself or
        // to a later entry. Parameters and constants are added too, though they have no program.
        variables.push_back(CompilerVariable{entry.name, &entry.value});
    }
    return true;
}

void Expression::recompute() noexcept {
    const size_t n = entries.size();
    // Table order matters: each program reads the values that earlier entries received in this
    // same pass. Constants have no evaluator and keep their value.
    for (size_t i = static_cast<size_t>(parameter_count); i < n; ++i) {
        ExpressionEntry& e = entries[i];
        if (e.has_evaluator()) e.value = e.evaluator.evaluate();
    }
}

bool Expression::evaluate(double x) {
    if (parameter_count != 1 || entries.empty()) return false;
    entries[0].value = x;
    recompute();
    return true;
}

bool Expression::evaluate_at(const std::vector<double>& values) {
    return evaluate_values(values.data(), values.size());
}

bool Expression::evaluate_values(const double* values, size_t count) {
    // The entries are public and may be fewer than the parameter count, so the size is checked
    // before writing.
    if (count != parameter_count || entries.size() < count) return false;
    for (size_t i = 0; i < count; ++i) entries[i].value = values[i];
    recompute();
    return true;
}

std::vector<double> Expression::expression_values() const {
    std::vector<double> result;
    if (entries.size() > parameter_count) {
        result.reserve(entries.size() - parameter_count);
        for (size_t i = static_cast<size_t>(parameter_count); i < entries.size(); ++i)
            result.push_back(entries[i].value);
    }
    return result;
}

const double* Expression::value_at(int64_t i) const {
    if (entries.empty()) return nullptr;
    const int64_t n = static_cast<int64_t>(entries.size());
    // The remainder takes the sign of i, hence the correction: with 3 entries, -1 gives -1 and
    // then 2, the last entry, while 4 gives 1.
    int64_t k = i % n;
    if (k < 0) k += n;
    return &entries[static_cast<size_t>(k)].value;
}

double* Expression::value_at(int64_t i) {
    return const_cast<double*>(static_cast<const Expression&>(*this).value_at(i));
}

std::string Expression::str(bool repr) const {
    TextStream out;
    const size_t p = static_cast<size_t>(std::min<uint64_t>(parameter_count, entries.size()));
    const size_t dependent = entries.size() - p;
    if (repr) {
        out << "Expression(parameter=";
        if (p > 1) out << '[';
        for (size_t i = 0; i < p; ++i) out << (i ? ", " : "") << entries[i].name;
        if (p > 1) out << ']';
        out << ", expression=";
        if (dependent > 1) out << '[';
        for (size_t i = p; i < entries.size(); ++i) {
            const auto& e = entries[i];
            out << (i > p ? ", " : "") << "(\"" << e.name << "\", ";
            if (e.text.empty())
                out << e.value;
            else
                out << '"' << e.text << '"';
            out << ')';
        }
        if (dependent > 1) out << ']';
        out << ')';
    } else {
        for (size_t i = p; i < entries.size(); ++i) {
            const auto& e = entries[i];
            if (i > p) out << '\n';
            out << e.name << " = ";
            if (e.text.empty())
                out << e.value;
            else
                out << e.text;
        }
    }
    return out.str();
}

bool Expression::operator==(const Expression& other) const {
    if (this == &other) return true;
    if (parameter_count != other.parameter_count || entries.size() != other.entries.size()) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& a = entries[i];
        const auto& b = other.entries[i];
        if (a.name != b.name) return false;
        // Parameters match by name alone; their values are merely the latest inputs.
        if (i < parameter_count) continue;
        if (a.text.empty() != b.text.empty()) return false;
        // Constants compare by value, so a NaN constant makes two distinct tables unequal.
        if (a.text.empty() ? !(a.value == b.value) : a.text != b.text) return false;
    }
    return true;
}

}  // namespace zelk
