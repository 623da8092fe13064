// Stored forms of zelk::Expression: the qlf record (type 4, class version 0)
// and its head-less content, the JSON members and the JSON form.
// The layouts are described in docs/stored-forms.md.
#include "files/ExpressionFiles.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t expression_class_version = 0;
constexpr uint8_t expression_type = static_cast<uint8_t>(TypeId::Expression);

// Smallest encodings, used to check counts read from a file against the
// input left: a name is at least its length byte; a dependent entry is at
// least two length bytes and an 8-byte value.
constexpr uint64_t min_name_bytes = 1;
constexpr uint64_t min_entry_bytes = 10;

// Reads the content into `table`; false on a truncated or inconsistent input.
bool read_content(AbstractQlfStream& stream, Expression& table) {
    // Layout read here: a name count, the names, an entry count, then name, text and value per
    // entry. For two parameters and one entry that is 2, two names, 1, one triple.
    uint64_t k = read_varint(stream);
    // The count is checked against the input left before reserve, so a corrupt huge count returns
    // false instead of asking for that much memory.
    if (!stream.good() || !stream.can_hold(k, min_name_bytes)) return false;
    std::vector<std::string> names;
    names.reserve(k);
    for (uint64_t i = 0; i < k; ++i) {
        names.push_back(stream.read_string());
        if (!stream.good()) return false;
    }
    uint64_t count = read_varint(stream);
    if (!stream.good() || !stream.can_hold(count, min_entry_bytes)) return false;
    // Entries are gathered in a local table, so a failure part way through leaves the caller's
    // table as it was.
    Expression result(names);
    result.entries.reserve(k + count);
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        std::string text = stream.read_string();
        double value = stream.read_f64();
        if (!stream.good()) return false;
        result.add_expression(std::move(name), std::move(text), value);
    }
    // Reached only once every entry has been read; entries and parameter_count move together
    // because the count marks where parameters end in the entry list.
    table.entries = std::move(result.entries);
    table.parameter_count = result.parameter_count;
    // The replaced entries have not been compiled yet, so the caller must call compile() before
    // relying on compiled state.
    table.compiled = false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// qlf

void write_expression_content(std::ostream& out, const Expression& expression) {
    // Parameters occupy the first p entries. The clamp keeps the loops inside the list if
    // parameter_count exceeds it: a count of 5 with 3 entries writes three names and then an entry
    // count of 0.
    const size_t p = static_cast<size_t>(std::min<uint64_t>(expression.parameter_count, expression.entries.size()));
    write_varint(out, p);
    for (size_t i = 0; i < p; ++i) write_string(out, expression.entries[i].name);
    write_varint(out, expression.entries.size() - p);
    for (size_t i = p; i < expression.entries.size(); ++i) {
        const ExpressionEntry& e = expression.entries[i];
        write_string(out, e.name);
        write_string(out, e.text);
        write_f64(out, e.value);
    }
}

// Failures are reported in two ways: a bad layout gets the general record message here, while a
// compile failure is left to compile(), which receives the same error handler.
std::shared_ptr<Expression> read_expression_content(AbstractQlfStream& stream, ErrorHandler& error) {
    auto expression = std::make_shared<Expression>();
    if (!read_content(stream, *expression)) {
        error.error(qlf_record_error_message(expression_type));
        return nullptr;
    }
    if (!expression->compile(error)) return nullptr;
    return expression;
}

// The header goes first because qlf_read takes it off the stream before the content. The return
// value is true in every case, so it tells nothing about errors the header call may have recorded.
bool qlf_write(QlfStream& stream, std::ostream& out, const Expression& expression, ErrorHandler& error) {
    stream.write_object_header(out, expression, expression_class_version, error);
    write_expression_content(out, expression);
    return true;
}

// The unnamed Expression pointer is never read; it only lets overload resolution choose this
// reader by type. Properties come with the header but are attached last, when the content has been
// read and compiled.
std::shared_ptr<Expression> qlf_read(QlfStream& stream, ErrorHandler& error, Expression*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(expression_type, expression_class_version, properties, error)) return nullptr;
    auto expression = read_expression_content(stream, error);
    if (!expression) return nullptr;
    expression->set_properties(std::move(properties));
    return expression;
}

// Shares the names-then-entries layout of read_content but differs in its error handling: nothing
// is reported here for a bad layout, and a failed compile does not discard the expression.
std::shared_ptr<Expression> read_qlf6_expression(Qlf6Stream& stream, ErrorHandler& error) {
    const uint64_t n = stream.read_varint();
    if (!stream.check_count(n, min_name_bytes)) return nullptr;
    std::vector<std::string> names;
    names.reserve(n);
    // No state check is made inside the loops. Both counts are bounded by the input, so the loops
    // end, and the single good() test after them catches a truncated read.
    for (uint64_t i = 0; i < n; ++i) names.push_back(stream.read_string());
    const uint64_t m = stream.read_varint();
    if (!stream.check_count(m, min_entry_bytes)) return nullptr;
    auto expression = std::make_shared<Expression>(names);
    expression->entries.reserve(n + m);
    for (uint64_t i = 0; i < m; ++i) {
        std::string name = stream.read_string();
        std::string text = stream.read_string();
        const double value = stream.read_f64();
        expression->add_expression(std::move(name), std::move(text), value);
    }
    if (!stream.good()) return nullptr;
    // The result is ignored on purpose: the caller still gets the names, texts and values when a
    // text does not compile.
    expression->compile(error);
    return expression;
}

// ---------------------------------------------------------------------------
// JSON

void write_json_members(json& out, const Expression& expression) {
    // Same clamp as in write_expression_content, so both forms split parameters from dependent
    // entries at the same index.
    const size_t p = static_cast<size_t>(std::min<uint64_t>(expression.parameter_count, expression.entries.size()));
    JsonTree parameters = json::array();
    for (size_t i = 0; i < p; ++i) json_append(parameters, expression.entries[i].name);
    JsonTree expressions = json::array();
    for (size_t i = p; i < expression.entries.size(); ++i) {
        const ExpressionEntry& e = expression.entries[i];
        JsonTree item = json::object();
        json_set(item, "name", e.name);
        // An empty text marks a constant, which stores its number. An entry with text stores only
        // the text; its numeric value is left out, unlike in the qlf content, which writes both.
        if (e.text.empty()) {
            json_set(item, "variant", "constant");
            json_set(item, "value", stored_number_to_json(e.value));
        } else {
            json_set(item, "variant", "expression");
            json_set(item, "value", e.text);
        }
        json_append(expressions, std::move(item));
    }
    // Assigning a fresh object drops whatever the target held, so a caller must add its own
    // members after this call, as json_write does.
    out = json::object();
    json_set(out, "parameters", std::move(parameters));
    json_set(out, "expressions", std::move(expressions));
}

// Each at() or get() throws on a missing or mistyped member. Parsing fills a local table, so an
// exception leaves the caller's expression unchanged.
void read_json_members(const json& in, Expression& expression) {
    std::vector<std::string> names;
    const json& parameters = in.at("parameters");
    if (!parameters.is_array()) throw std::runtime_error("Expression 'parameters' must be an array.");
    names.reserve(parameters.size());
    for (const json& name : parameters) names.push_back(name.get<std::string>());
    const json& expressions = in.at("expressions");
    if (!expressions.is_array()) throw std::runtime_error("Expression 'expressions' must be an array.");
    Expression result(names);
    result.entries.reserve(names.size() + expressions.size());
    for (const json& item : expressions) {
        std::string name = item.at("name").get<std::string>();
        const std::string variant = item.at("variant").get<std::string>();
        if (variant == "expression") {
            // The JSON form holds no value for a text entry, so it starts at 0.0.
            result.add_expression(std::move(name), item.at("value").get<std::string>(), 0.0);
        } else if (variant == "constant") {
            // The empty text is what makes the entry a constant again when it is next written.
            result.add_expression(std::move(name), std::string(), stored_number_from_json(item.at("value")));
        } else {
            throw std::runtime_error("Invalid expression variant: " + variant);
        }
    }
    // From here on nothing can fail on malformed input, so the table is replaced as a whole; it
    // still has to be compiled.
    expression.entries = std::move(result.entries);
    expression.parameter_count = result.parameter_count;
    expression.compiled = false;
}

JsonTree json_write(Store& store, const Expression& expression, ErrorHandler& error) {
    JsonTree out;
    write_json_members(out, expression);
    json_set(out, "type", expression.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "properties", json_properties(store, expression, error));
    return out;
}

// The type is compared first, so JSON of another class gets a mismatch message rather than an
// exception about absent members.
std::shared_ptr<Expression> json_read(Store& store, const json& value, ErrorHandler& error, Expression*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != expression_type) {
        error.error(type_mismatch_message("Expression", type));
        return nullptr;
    }
    auto expression = std::make_shared<Expression>();
    read_json_members(value, *expression);
    if (!expression->compile(error)) return nullptr;
    if (!read_json_properties(store, value, *expression, error)) return nullptr;
    return expression;
}

namespace {
// Built during static initialization, so registering the class needs no explicit call.
const ClassRegistrar expression_record(make_class_record<Expression>(TypeId::Expression));
}  // namespace

}  // namespace zelk
