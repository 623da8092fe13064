// JSON form and design-file record of zelk::SMatrix.
#include "circuit/SMatrixFiles.hpp"

#include <cstdint>
#include <ostream>

#include <nlohmann/json.hpp>

#include "circuit/MatrixElementFiles.hpp"
#include "circuit/NamedPortFiles.hpp"
#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Converts an SMatrix to and from JSON, writes and reads its qlf record, and reads the qlf6
// record. The binary readers take fields in the exact order they are stored, so a change to the
// order in qlf_write needs the same change in qlf_read. The JSON reader and the qlf writer share
// one rule, that each element has exactly one value per frequency, and one message for breaking
// it. Failures give a null pointer or false, and the matrix under construction is dropped.
constexpr uint8_t s_matrix_class_version = 0;
constexpr uint8_t s_matrix_type = static_cast<uint8_t>(TypeId::SMatrix);

std::string length_mismatch_message(const SMatrixKey& key, size_t count, size_t frequencies) {
    return "Element ('" + key.first + "', '" + key.second + "') has " + std::to_string(count) +
           " values, but there are " + std::to_string(frequencies) + " frequencies.";
}

}  // namespace

JsonTree json_write(Store& store, const SMatrix& matrix, ErrorHandler& error) {
    JsonTree elements = json_elements(matrix.elements);
    JsonTree ports = named_ports_to_json(store, matrix, error);
    JsonTree out = json::object();
    json_set(out, "elements", std::move(elements));
    json_set(out, "frequencies", frequencies_to_json(matrix.frequencies));
    json_set(out, "ports", std::move(ports));
    json_set(out, "properties", json_properties(store, matrix, error));
    json_set(out, "type", matrix.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

// The unnamed SMatrix pointer is not read; it serves overload selection, as C++ cannot overload on
// return type alone. A missing key makes at() throw, and that exception passes through to the
// caller.
std::shared_ptr<SMatrix> json_read(Store& store, const json& value, ErrorHandler& error, SMatrix*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != s_matrix_type) {
        error.error(type_mismatch_message("SMatrix", type));
        return nullptr;
    }
    auto matrix = std::make_shared<SMatrix>();
    matrix->frequencies = frequencies_from_json(value.at("frequencies"));
    const size_t count = matrix->frequencies.size();
    for (const json& item : value.at("elements")) {
        const json& key = item.at(0);
        SMatrixKey label{key.at(0).get<std::string>(), key.at(1).get<std::string>()};
        // This creates the element even when its list is null, so the length check after the loop
        // sees it. A null list thus passes only when there are no frequencies or another item with
        // the same key supplies the values.
        ComplexVector& values = matrix->elements[label];
        const json& list = item.at(1);
        if (list.is_null()) continue;
        // Items with the same key append to one element. With 4 frequencies, two items of 2 values
        // each are accepted, while a second item of 4 is refused as 8 values before its pairs are
        // converted.
        if (values.size() + list.size() > count) {
            error.error(length_mismatch_message(label, values.size() + list.size(), count));
            return nullptr;
        }
        for (const json& pair : list) values.push_back(complex_from_json(pair));
    }
    // The check inside the loop only catches too many values; too few can be known only once every
    // item has been read.
    for (const auto& [key, values] : matrix->elements) {
        if (values.size() != count) {
            error.error(length_mismatch_message(key, values.size(), count));
            return nullptr;
        }
    }
    // Port problems go to `error` without ending the read here, unlike a failure to read the
    // properties.
    named_ports_from_json(store, value.at("ports"), *matrix, error);
    if (!read_json_properties(store, value, *matrix, error)) return nullptr;
    return matrix;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const SMatrix& matrix, ErrorHandler& error) {
    const size_t count = matrix.frequencies.size();
    // All elements are checked before anything is written, so a mismatch leaves `out` untouched.
    for (const auto& [key, values] : matrix.elements) {
        if (values.size() != count) {
            error.error(length_mismatch_message(key, values.size(), count));
            return false;
        }
    }
    // The port records are stored first because write_named_ports needs the result to write the
    // port entries at the end of this record.
    const NamedPortRecords port_records = store_named_port_records(stream, matrix, error);
    stream.write_object_header(out, matrix, s_matrix_class_version, error);
    write_qlf_samples(out, matrix.frequencies, matrix.elements);
    write_named_ports(out, matrix, port_records);
    return !error.has_error();
}

// Follows the order of qlf_write: header, samples, port entries. A short or malformed body is
// reported through fail(), while load_named_ports reports to `error` and the matrix is still
// returned.
std::shared_ptr<SMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, SMatrix*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(s_matrix_type, s_matrix_class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<SMatrix> {
        error.error(qlf_record_error_message(s_matrix_type));
        return nullptr;
    };
    auto matrix = std::make_shared<SMatrix>();
    matrix->set_properties(std::move(properties));
    if (!read_qlf_samples(stream, matrix->frequencies, matrix->elements)) return fail();
    NamedPortEntries planar, spatial;
    if (!read_named_port_entries(stream, planar, spatial)) return fail();
    load_named_ports(stream, planar, spatial, *matrix, error);
    return matrix;
}

std::shared_ptr<SMatrix> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, SMatrix*) {
    auto matrix = std::make_shared<SMatrix>();
    const uint64_t n = stream.read_varint();
    // The count is checked at 8 bytes per frequency before reserve(), so a corrupt count cannot
    // demand a huge allocation.
    if (!stream.check_count(n, 8)) return nullptr;
    matrix->frequencies.reserve(n);
    for (uint64_t i = 0; i < n; ++i) matrix->frequencies.push_back(stream.read_f64());
    // An element is its two key lengths and n complex values at least; n is
    // below the input's size, so the product cannot overflow.
    const uint64_t count = stream.read_varint();
    // With 3 frequencies an element takes at least 2 + 16 * 3 = 50 bytes.
    if (!stream.check_count(count, 2 + 16 * n)) return nullptr;
    // Testing the stream on each pass ends the loop early once a read has failed, instead of
    // running through the remaining count.
    for (uint64_t e = 0; e < count && stream.good(); ++e) {
        SMatrixKey key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        ComplexVector values;
        values.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            // The real part is read in its own statement because C++ leaves the evaluation order
            // of function arguments unspecified, and two reads in one call could swap the parts.
            const double re = stream.read_f64();
            values.emplace_back(re, stream.read_f64());
        }
        matrix->elements.insert_or_assign(std::move(key), std::move(values));
    }
    // The named ports lie between the elements and the trailer, so they must be consumed before
    // read_trailer.
    if (!read_qlf6_named_ports(stream, *matrix, error)) return nullptr;
    stream.read_trailer(*matrix);
    return matrix;
}

namespace {
// Neither constant is used by name; they exist for what their constructors do during static
// initialisation.
const ClassRegistrar s_matrix_record(make_class_record<SMatrix>(TypeId::SMatrix));
const Qlf6KindRegistrar s_matrix_kind(make_qlf6_kind_record<SMatrix>(Qlf6Stream::smatrix_kind));
}  // namespace

}  // namespace zelk
