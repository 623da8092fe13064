// JSON form and design-file record of zelk::PoleResidueMatrix.
#include "circuit/PoleResidueMatrixFiles.hpp"

#include <cmath>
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

// Converts a pole-residue matrix to and from a JSON tree, writes and reads its binary record, and
// reads a second binary form through `Qlf6Stream`. Binary fields carry no names, so the order in
// which a writer puts them out is the order its reader must follow: poles, elements, delays,
// ports, scaling. Readers build a new matrix and return null when a check fails, after which the
// partly filled matrix is dropped. The checks on element lengths and delays uphold what evaluation
// relies on. The registrars at the end make the type known to the file code.
constexpr uint8_t matrix_class_version = 0;
// The id that a JSON object and a binary header must carry to be read here; it also selects the
// text of the record error.
constexpr uint8_t matrix_type = static_cast<uint8_t>(TypeId::PoleResidueMatrix);
// Format versions up to this one have no delay section.
constexpr uint16_t last_format_without_delays = 5;

// Three values with three poles, for instance, are reported with "4 values expected", the fourth
// being the constant term. The JSON reader and the binary writer share this text.
std::string length_message(const SMatrixKey& key, size_t count, size_t poles) {
    return "Element ('" + key.first + "', '" + key.second + "') has " + std::to_string(count) +
           " values, but there are " + std::to_string(poles) + " poles: " + std::to_string(poles + 1) +
           " values expected.";
}

std::string negative_delay_message(const SMatrixKey& key) {
    return "Delays cannot be negative (negative value in ('" + key.first + "', '" + key.second + "')).";
}

std::string non_finite_delay_message(const SMatrixKey& key) {
    return "Delays must be finite (non-finite value in ('" + key.first + "', '" + key.second + "')).";
}

constexpr const char* non_finite_scaling_message = "Pole-residue matrix frequency scaling must be finite.";

// A number member; null is what JSON makes of a non-finite number, so it
// reads as one (NaN).
double json_number(const json& value) {
    // Calling `get<double>` on null would throw. NaN instead reaches the callers' finiteness
    // checks, which report it with a message of their own.
    return value.is_null() ? std::nan("") : value.get<double>();
}

}  // namespace

JsonTree json_write(Store& store, const PoleResidueMatrix& matrix, ErrorHandler& error) {
    JsonTree poles = json::array();
    for (const std::complex<double>& pole : matrix.poles) json_append(poles, complex_to_json(pole));
    JsonTree residues = json_elements(matrix.residues);
    JsonTree delays = json::array();
    // Each delay becomes a pair of key and number, such as [["a", "b"], 2e-12], the shape that
    // `json_read` takes apart with `at(0)` and `at(1)`.
    for (const auto& [key, delay] : matrix.delays)
        json_append(delays, json_array(json::array({key.first, key.second}), delay));
    JsonTree ports = named_ports_to_json(store, matrix, error);
    JsonTree out = json::object();
    json_set(out, "delays", std::move(delays));
    json_set(out, "frequency_scaling", matrix.frequency_scaling);
    json_set(out, "poles", std::move(poles));
    json_set(out, "ports", std::move(ports));
    json_set(out, "properties", json_properties(store, matrix, error));
    json_set(out, "residues", std::move(residues));
    json_set(out, "type", matrix.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

// Two kinds of failure leave this function: a value that breaks a rule of the matrix is recorded
// in `error` and gives null, while a missing member or a wrong JSON type leaves as an exception of
// the JSON library. The unnamed pointer is not used in the body; its type tells this overload from
// readers of other classes.
std::shared_ptr<PoleResidueMatrix> json_read(Store& store, const json& value, ErrorHandler& error,
                                             PoleResidueMatrix*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != matrix_type) {
        error.error(type_mismatch_message("PoleResidueMatrix", type));
        return nullptr;
    }
    const double scaling = json_number(value.at("frequency_scaling"));
    if (!std::isfinite(scaling)) {
        error.error(non_finite_scaling_message);
        return nullptr;
    }
    auto matrix = std::make_shared<PoleResidueMatrix>(scaling);
    // Values of a repeated key are appended to its element.
    for (const json& item : value.at("residues")) {
        const json& key = item.at(0);
        ComplexVector& values = matrix->residues[SMatrixKey{key.at(0).get<std::string>(), key.at(1).get<std::string>()}];
        const json& list = item.at(1);
        // The element already exists at this point, but empty. Unless another item with the same
        // key supplies values, the length check below refuses it.
        if (list.is_null()) continue;
        for (const json& pair : list) values.push_back(complex_from_json(pair));
    }
    for (const json& pair : value.at("poles")) matrix->poles.push_back(complex_from_json(pair));
    // Lengths can be checked only now that the poles are read, and after all items of a repeated
    // key are joined. With two poles, one item of 1 value and another of 2 for the same key make
    // up the required 3.
    const size_t expected = matrix->poles.size() + 1;
    for (const auto& [key, values] : matrix->residues) {
        if (values.size() != expected) {
            error.error(length_message(key, values.size(), matrix->poles.size()));
            return nullptr;
        }
    }
    for (const json& item : value.at("delays")) {
        const json& key = item.at(0);
        SMatrixKey label{key.at(0).get<std::string>(), key.at(1).get<std::string>()};
        const double delay = json_number(item.at(1));
        // NaN passes this comparison and is caught by the finiteness test that follows; negative
        // infinity is reported as negative.
        if (delay < 0) {
            error.error(negative_delay_message(label));
            return nullptr;
        }
        if (!std::isfinite(delay)) {
            error.error(non_finite_delay_message(label));
            return nullptr;
        }
        // A repeated key keeps its last delay here, whereas the binary readers keep the first. The
        // label is moved from only once no message needs it any more.
        matrix->delays[std::move(label)] = delay;
    }
    named_ports_from_json(store, value.at("ports"), *matrix, error);
    if (!read_json_properties(store, value, *matrix, error)) return nullptr;
    return matrix;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const PoleResidueMatrix& matrix, ErrorHandler& error) {
    // The record holds no per-element count: a matrix that breaks the
    // invariant would write a record that does not read back.
    const size_t expected = matrix.poles.size() + 1;
    // Runs ahead of all output, so a refused matrix leaves nothing of itself in the stream.
    for (const auto& [key, values] : matrix.residues) {
        if (values.size() != expected) {
            error.error(length_message(key, values.size(), matrix.poles.size()));
            return false;
        }
    }
    // The port records are stored before this object's header is written; the port section further
    // down needs what this call returns.
    const NamedPortRecords port_records = store_named_port_records(stream, matrix, error);
    stream.write_object_header(out, matrix, matrix_class_version, error);
    // From here on each write has its counterpart in `qlf_read`. A field that is added or moved
    // has to change in both, and records in the old layout need a version test like the one for
    // delays.
    write_varint(out, matrix.poles.size());
    for (const std::complex<double>& pole : matrix.poles) {
        write_f64(out, pole.real());
        write_f64(out, pole.imag());
    }
    write_qlf_elements(out, matrix.residues);
    write_varint(out, matrix.delays.size());
    for (const auto& [key, delay] : matrix.delays) {
        write_string(out, key.first);
        write_string(out, key.second);
        write_f64(out, delay);
    }
    write_named_ports(out, matrix, port_records);
    write_f64(out, matrix.frequency_scaling);
    // Steps above report through `error` and not through a return value, so success is judged from
    // it at the end.
    return !error.has_error();
}

std::shared_ptr<PoleResidueMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, PoleResidueMatrix*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(matrix_type, matrix_class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<PoleResidueMatrix> {
        error.error(qlf_record_error_message(matrix_type));
        return nullptr;
    };
    auto matrix = std::make_shared<PoleResidueMatrix>();
    matrix->set_properties(std::move(properties));
    // The real part goes into a local first because C++ leaves the evaluation order of function
    // arguments open; two reads in one argument list could swap the parts.
    auto read_complex = [&]() {
        const double re = stream.read_f64();
        return std::complex<double>(re, stream.read_f64());
    };
    const uint64_t pole_count = read_varint(stream);
    // A pole takes two 8-byte numbers, so 1000 poles need 16000 bytes. Asking before the resize
    // keeps a damaged count from causing a huge allocation.
    if (!stream.good() || !stream.can_hold(pole_count, 16)) return fail();
    matrix->poles.resize(pole_count);
    for (std::complex<double>& pole : matrix->poles) pole = read_complex();
    // The length of each element is not in the record; it follows from the pole count, which
    // therefore has to be read first.
    if (!read_qlf_elements(stream, pole_count + 1, matrix->residues)) return fail();
    // Older records go straight from the elements to the ports. Reading a delay count there would
    // take port data for it.
    if (stream.format_version > last_format_without_delays) {
        const uint64_t count = read_varint(stream);
        // The smallest delay entry has 10 bytes: one length byte for each of two empty labels and
        // 8 for the number.
        if (!stream.good() || !stream.can_hold(count, 10)) return fail();
        for (uint64_t d = 0; d < count; ++d) {
            SMatrixKey key;
            key.first = stream.read_string();
            key.second = stream.read_string();
            const double delay = stream.read_f64();
            // Tested before the value is judged, so a record that ends early is reported as a
            // broken record and not as a bad delay.
            if (!stream.good()) return fail();
            if (delay < 0) {
                error.error(negative_delay_message(key));
                return nullptr;
            }
            if (!std::isfinite(delay)) {
                error.error(non_finite_delay_message(key));
                return nullptr;
            }
            matrix->delays.try_emplace(std::move(key), delay);
        }
    }
    // The entries are only collected here. The ports are loaded after the scaling has been read
    // and checked, so a record that fails there loads none.
    NamedPortEntries planar, spatial;
    if (!read_named_port_entries(stream, planar, spatial)) return fail();
    matrix->frequency_scaling = stream.read_f64();
    if (!stream.good()) return fail();
    if (!std::isfinite(matrix->frequency_scaling)) {
        error.error(non_finite_scaling_message);
        return nullptr;
    }
    load_named_ports(stream, planar, spatial, *matrix, error);
    return matrix;
}

// The fields come in the same order as in `qlf_read`, but no object header is read here, and a
// trailer follows the scaling instead.
std::shared_ptr<PoleResidueMatrix> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, PoleResidueMatrix*) {
    auto matrix = std::make_shared<PoleResidueMatrix>();
    const uint64_t p = stream.read_varint();
    if (!stream.check_count(p, 16)) return nullptr;
    matrix->poles.reserve(p);
    for (uint64_t i = 0; i < p; ++i) {
        const double re = stream.read_f64();
        matrix->poles.emplace_back(re, stream.read_f64());
    }
    // An element is its two key lengths and p + 1 complex values at least.
    const uint64_t count = stream.read_varint();
    // With p = 3 an element needs at least 2 + 16 * 4 = 66 bytes. For a count above zero this also
    // covers the `reserve` of p + 1 values in the loop.
    if (!stream.check_count(count, 2 + 16 * (p + 1))) return nullptr;
    // Testing the stream on every pass ends the loop soon after the data runs out, however large
    // the count is.
    for (uint64_t e = 0; e < count && stream.good(); ++e) {
        SMatrixKey key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        ComplexVector values;
        values.reserve(p + 1);
        for (uint64_t i = 0; i <= p; ++i) {
            const double re = stream.read_f64();
            values.emplace_back(re, stream.read_f64());
        }
        // A repeated element key keeps the last vector read, while a repeated delay key below
        // keeps its first value.
        matrix->residues.insert_or_assign(std::move(key), std::move(values));
    }
    // The same boundary as `last_format_without_delays`, seen from the other side: 6 is the first
    // format with delays.
    if (stream.format_version >= 6) {
        const uint64_t delays = stream.read_varint();
        if (!stream.check_count(delays, 10)) return nullptr;
        for (uint64_t d = 0; d < delays && stream.good(); ++d) {
            SMatrixKey key;
            key.first = stream.read_string();
            key.second = stream.read_string();
            const double delay = stream.read_f64();
            if (!stream.good()) return nullptr;
            // Evaluation relies on delays that are finite and not negative.
            if (delay < 0) {
                error.error(negative_delay_message(key));
                return nullptr;
            }
            if (!std::isfinite(delay)) {
                error.error(non_finite_delay_message(key));
                return nullptr;
            }
            matrix->delays.try_emplace(std::move(key), delay);
        }
    }
    if (!read_qlf6_named_ports(stream, *matrix, error)) return nullptr;
    matrix->frequency_scaling = stream.read_f64();
    // The trailer stands after the scaling in the record, so this has to remain the last read.
    stream.read_trailer(*matrix);
    return matrix;
}

namespace {
// Both objects exist for what their constructors do during static initialization; no code in this
// namespace refers to them by name.
const ClassRegistrar pole_residue_matrix_record(make_class_record<PoleResidueMatrix>(TypeId::PoleResidueMatrix));
const Qlf6KindRegistrar pole_residue_matrix_kind(
    make_qlf6_kind_record<PoleResidueMatrix>(Qlf6Stream::pole_residue_matrix_kind));
}  // namespace

}  // namespace zelk
