// JSON forms and design-file records of the terminal matrices, written once
// for the three kinds.
#include "circuit/TerminalMatrixFiles.hpp"

#include <cstdint>
#include <ostream>

#include <nlohmann/json.hpp>

#include "circuit/MatrixElementFiles.hpp"
#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "port/TerminalFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Converts the matrices to and from JSON and qlf records through one reader and one writer
// template per format, with thin overloads forwarding each kind to them. Both readers fill a fresh
// matrix and pass it through check() before returning it, so a caller gets either a consistent
// matrix or null. Terminals are stored through their own readers and writers, inline in JSON and
// by record offset in qlf. The registrars at the end tie each class to its type id. The version
// constant goes to both the header writer and the header reader, so changing it affects both
// directions.
constexpr uint8_t class_version = 0;

// The kind's id narrowed to one byte, as both formats use it; a YMatrix gives 34.
template <typename Tag>
constexpr uint8_t type_of() {
    return static_cast<uint8_t>(Tag::type_id);
}

// Problems met in nested terminals or properties go to `error`; the tree is returned either way,
// so callers must look at the handler.
template <typename Tag>
JsonTree write_json(Store& store, const TerminalMatrix<Tag>& matrix, ErrorHandler& error) {
    JsonTree elements = json_elements(matrix.elements);
    JsonTree terminals = json::array();
    // A null terminal still gets its [name, null] entry. Without the name, elements that refer to
    // it would fail check() when read back.
    for (const auto& [name, terminal] : matrix.terminals)
        json_append(terminals, json_array(name, terminal ? json_write(store, *terminal, error) : JsonTree(nullptr)));
    JsonTree out = json::object();
    json_set(out, "type", type_of<Tag>());
    json_set(out, "type_version", "0.0");
    json_set(out, "frequencies", frequencies_to_json(matrix.frequencies));
    json_set(out, "elements", std::move(elements));
    json_set(out, "terminals", std::move(terminals));
    json_set(out, "properties", json_properties(store, matrix, error));
    return out;
}

// Missing keys and wrongly typed values make at() and get() throw, and nothing here catches that;
// null is returned only for the failures reported through `error`.
template <typename Tag>
std::shared_ptr<TerminalMatrix<Tag>> read_json(Store& store, const json& value, ErrorHandler& error) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != type_of<Tag>()) {
        error.error(type_mismatch_message(Tag::class_name, type));
        return nullptr;
    }
    auto matrix = std::make_shared<TerminalMatrix<Tag>>();
    matrix->frequencies = frequencies_from_json(value.at("frequencies"));
    const size_t count = matrix->frequencies.size();
    for (const json& item : value.at("elements")) {
        const json& key = item.at(0);
        TerminalKey names{key.at(0).template get<std::string>(), key.at(1).template get<std::string>()};
        // The element is created even when its list is null. It then stays empty, which check()
        // accepts only with zero frequencies, unless another entry with the same key fills it.
        TerminalValues& values = matrix->elements[names];
        const json& list = item.at(1);
        if (list.is_null()) continue;
        // A repeated key appends; stop before a list grows past the count.
        if (values.size() + list.size() > count) {
            error.error(std::string(Tag::class_name) + " element ('" + names.first + "', '" + names.second +
                        "') has " + std::to_string(values.size() + list.size()) + " values, but there are " +
                        std::to_string(count) + " frequencies.");
            return nullptr;
        }
        // With 3 frequencies, entries of 2 and 1 values under one key join into a full list, while
        // 2 and 2 were refused above. A list left short is caught by check() below.
        values.reserve(values.size() + list.size());
        for (const json& pair : list) values.push_back(complex_from_json(pair));
    }
    // A repeated name overwrites the earlier terminal, so the last entry wins.
    for (const json& item : value.at("terminals")) {
        std::string name = item.at(0).template get<std::string>();
        const json& form = item.at(1);
        matrix->terminals[std::move(name)] =
            form.is_null() ? nullptr : json_read(store, form, error, static_cast<Terminal*>(nullptr));
    }
    // Runs only once elements and terminals are both filled, since it compares one with the other.
    if (!matrix->check(error)) return nullptr;
    if (!read_json_properties(store, value, *matrix, error)) return nullptr;
    return matrix;
}

// The order written to `out` is header, samples, terminal count, then name and offset pairs;
// read_qlf() must consume exactly the same sequence.
template <typename Tag>
bool write_qlf(QlfStream& stream, std::ostream& out, const TerminalMatrix<Tag>& matrix, ErrorHandler& error) {
    // A record with a short element could not be read back.
    for (const auto& [key, values] : matrix.elements) {
        // With a count mismatch present, check() is bound to fail, so this reports the error and
        // returns false before anything goes to `out`.
        if (values.size() != matrix.frequencies.size()) return matrix.check(error);
    }
    // Terminal records first: the stream appends them as it meets them.
    std::vector<uint64_t> offsets;
    offsets.reserve(matrix.terminals.size());
    // Offsets are collected in map order, and the loop below walks the same unchanged map, so
    // position i belongs to the same terminal in both. Offset 0 marks a null terminal.
    for (const auto& [name, terminal] : matrix.terminals)
        offsets.push_back(terminal ? stream.store_object(terminal, false, error) : 0);
    stream.write_object_header(out, matrix, class_version, error);
    write_qlf_samples(out, matrix.frequencies, matrix.elements);
    write_varint(out, matrix.terminals.size());
    size_t i = 0;
    for (const auto& [name, terminal] : matrix.terminals) {
        write_string(out, name);
        write_varint(out, offsets[i++]);
    }
    // Success is judged by the handler's state at the end, so a false result can come after bytes
    // have already gone to `out`.
    return !error.has_error();
}

// Properties arrive with the header and are attached before the samples are read. A bad header
// returns null directly, while damaged contents go through fail().
template <typename Tag>
std::shared_ptr<TerminalMatrix<Tag>> read_qlf(QlfStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(type_of<Tag>(), class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<TerminalMatrix<Tag>> {
        error.error(qlf_record_error_message(type_of<Tag>()));
        return nullptr;
    };
    auto matrix = std::make_shared<TerminalMatrix<Tag>>();
    matrix->set_properties(std::move(properties));
    if (!read_qlf_samples(stream, matrix->frequencies, matrix->elements)) return fail();
    const uint64_t size = read_varint(stream);
    // The count comes from the input, so it is weighed against what is left, at 2 bytes an entry,
    // before reserve() allocates for it.
    if (!stream.good() || !stream.can_hold(size, 2)) return fail();
    std::vector<std::pair<std::string, uint64_t>> entries;
    entries.reserve(size);
    for (uint64_t t = 0; t < size; ++t) {
        // The name is read in its own statement because the evaluation order of function arguments
        // is unspecified; reading both inside emplace_back() could take the offset first.
        std::string name = stream.read_string();
        entries.emplace_back(std::move(name), read_varint(stream));
    }
    // Input that ends early is caught here, before any offset from it is followed.
    if (!stream.good()) return fail();
    // Terminals load only after the whole table is read, so visiting other offsets cannot disturb
    // the sequential reads. Offset 0 gives a null terminal, and for a repeated name the first
    // entry stays, unlike in read_json().
    for (const auto& [name, offset] : entries)
        matrix->terminals.try_emplace(name, offset ? stream.load_object<Terminal>(offset, false, "", error) : nullptr);
    if (!matrix->check(error)) return nullptr;
    return matrix;
}

}  // namespace

JsonTree json_write(Store& store, const YMatrix& matrix, ErrorHandler& error) {
    return write_json(store, matrix, error);
}
JsonTree json_write(Store& store, const ZMatrix& matrix, ErrorHandler& error) {
    return write_json(store, matrix, error);
}
JsonTree json_write(Store& store, const MNAMatrix& matrix, ErrorHandler& error) {
    return write_json(store, matrix, error);
}

// The unnamed last pointer is never read. It selects the overload by type, because functions
// cannot be overloaded on return type alone.
std::shared_ptr<YMatrix> json_read(Store& store, const json& value, ErrorHandler& error, YMatrix*) {
    return read_json<YMatrixTag>(store, value, error);
}
std::shared_ptr<ZMatrix> json_read(Store& store, const json& value, ErrorHandler& error, ZMatrix*) {
    return read_json<ZMatrixTag>(store, value, error);
}
std::shared_ptr<MNAMatrix> json_read(Store& store, const json& value, ErrorHandler& error, MNAMatrix*) {
    return read_json<MNAMatrixTag>(store, value, error);
}

bool qlf_write(QlfStream& stream, std::ostream& out, const YMatrix& matrix, ErrorHandler& error) {
    return write_qlf(stream, out, matrix, error);
}
bool qlf_write(QlfStream& stream, std::ostream& out, const ZMatrix& matrix, ErrorHandler& error) {
    return write_qlf(stream, out, matrix, error);
}
bool qlf_write(QlfStream& stream, std::ostream& out, const MNAMatrix& matrix, ErrorHandler& error) {
    return write_qlf(stream, out, matrix, error);
}

// Chosen by the same kind of type-only pointer as the JSON readers.
std::shared_ptr<YMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, YMatrix*) {
    return read_qlf<YMatrixTag>(stream, error);
}
std::shared_ptr<ZMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, ZMatrix*) {
    return read_qlf<ZMatrixTag>(stream, error);
}
std::shared_ptr<MNAMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, MNAMatrix*) {
    return read_qlf<MNAMatrixTag>(stream, error);
}

namespace {
// Namespace-scope objects whose constructors do the registering during static initialisation. Each
// type id must stay paired with its own class, and a new kind needs a line here besides its four
// overloads.
const ClassRegistrar y_matrix_record(make_class_record<YMatrix>(TypeId::YMatrix));
const ClassRegistrar z_matrix_record(make_class_record<ZMatrix>(TypeId::ZMatrix));
const ClassRegistrar mna_matrix_record(make_class_record<MNAMatrix>(TypeId::MNAMatrix));
}  // namespace

}  // namespace zelk
