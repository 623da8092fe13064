// Stored forms of zelk::Interpolator: the qlf record (type 32, class version
// 2) and the JSON form (type 32, "type_version" "0.0"). The layouts are
// described in docs/stored-forms.md.
#include "files/InterpolatorFiles.hpp"

#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t interpolator_class_version = 2;
constexpr uint8_t interpolator_type = static_cast<uint8_t>(TypeId::Interpolator);
constexpr uint8_t flag_scalar_value = 1;

// Returns the empty pointer so that a reader can report and leave in one return statement. Without
// a detail it uses the general record message for this type.
std::shared_ptr<Interpolator> qlf_fail(ErrorHandler& error, const std::string& detail = {}) {
    error.error(detail.empty() ? qlf_record_error_message(interpolator_type) : detail);
    return nullptr;
}

std::shared_ptr<Interpolator> json_fail(ErrorHandler& error, const std::string& detail) {
    error.error(detail);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// qlf

bool qlf_write(QlfStream& stream, std::ostream& out, const Interpolator& f, ErrorHandler& error) {
    // The order of the writes below is the order qlf_read takes them: header, three mode bytes,
    // flags, p and n, coordinates, variables, parameter names.
    stream.write_object_header(out, f, interpolator_class_version, error);
    const size_t p = f.parameter_count(), n = f.sample_count();
    write_u8(out, f.method);
    write_u8(out, f.coords);
    write_u8(out, f.extrapolation);
    // Only the lowest bit carries meaning; the reader masks it out and ignores the others.
    write_u8(out, f.scalar_value ? flag_scalar_value : 0);
    write_varint(out, p);
    write_varint(out, n);
    const double* x = f.x.data();
    // Coordinates go out in the matrix's own storage order without row or column markers. The
    // reader fills a matrix of the same shape in the same order, so the two loops must stay alike.
    for (size_t i = 0; i < p * n; ++i) write_f64(out, x[i]);
    write_varint(out, f.y.size());
    for (const InterpolatorValues& v : f.y) {
        write_u8(out, v.real ? 1 : 0);
        // Exactly N samples, so that the record always reads back.
        for (size_t i = 0; i < n; ++i) {
            // A variable with fewer than n values is padded with NaN, and surplus values are
            // dropped. With n = 4 and three values, the fourth sample is written as NaN.
            std::complex<double> c =
                i < v.values.size() ? v.values[i] : std::complex<double>(std::numeric_limits<double>::quiet_NaN(), 0);
            write_f64(out, c.real());
            // A real variable takes 8 bytes per sample and a complex one 16; the flag byte before
            // the samples tells the reader which. The imaginary part of a real variable is not
            // stored.
            if (!v.real) write_f64(out, c.imag());
        }
    }
    write_varint(out, f.parameter_names.size());
    for (const std::string& name : f.parameter_names) write_string(out, name);
    return true;
}

// Every count is checked before it sizes an allocation or a loop, and the object is returned only
// after its whole shape has been verified. The unnamed pointer merely selects this overload.
std::shared_ptr<Interpolator> qlf_read(QlfStream& stream, ErrorHandler& error, Interpolator*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(interpolator_type, interpolator_class_version, properties, error)) return nullptr;
    auto f = std::make_shared<Interpolator>();
    f->method = stream.read_u8();
    f->coords = stream.read_u8();
    f->extrapolation = stream.read_u8();
    const uint8_t flags = stream.read_u8();
    f->scalar_value = (flags & flag_scalar_value) != 0;
    const uint64_t p = read_varint(stream);
    const uint64_t n = read_varint(stream);
    if (!stream.good()) return qlf_fail(error);
    // Must come before the size check, which divides by p.
    if (n > 0 && p == 0) return qlf_fail(error, "Interpolator samples must have at least 1 dimension.");
    // Never trust the counts: the P·N coordinates must fit in the input left.
    if (n > 0) {
        const uint64_t left = stream.remaining();
        // Dividing instead of multiplying avoids overflow in p * n * 8. With 80 bytes left, left /
        // 8 is 10; for p = 3 that allows n up to 3, which needs 72 bytes, while n = 4 would need
        // 96 and is refused.
        if (p > left / 8 || n > left / 8 / p) return qlf_fail(error);
    }
    // With n = 0 the check above is skipped and p is still unbounded, so it is compared with
    // Eigen's signed index type before the casts.
    if (p > static_cast<uint64_t>(std::numeric_limits<Eigen::Index>::max()) ||
        n > static_cast<uint64_t>(std::numeric_limits<Eigen::Index>::max()))
        return qlf_fail(error);
    f->x.resize(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(n));
    double* x = f->x.data();
    // A failed read is not noticed inside the loop; the good() test after the variable count
    // covers all the coordinates as well.
    for (uint64_t i = 0; i < p * n; ++i) x[i] = stream.read_f64();
    const uint64_t d = read_varint(stream);
    // Each variable takes its flag byte and at least 8 bytes per sample.
    if (!stream.good() || !stream.can_hold(d, 1 + 8 * n))
        return qlf_fail(error);
    f->y.resize(d);
    for (InterpolatorValues& v : f->y) {
        const uint8_t real = stream.read_u8();
        // Any flag other than 0 or 1 is rejected, as the sample width depends on it.
        if (!stream.good() || real > 1) return qlf_fail(error);
        v.real = real == 1;
        // The earlier check assumed 8 bytes per sample. A complex variable needs twice that, so it
        // is checked again before its values are allocated.
        if (!v.real && !stream.can_hold(n, 16)) return qlf_fail(error);
        v.values.resize(n);
        for (auto& c : v.values) {
            double re = stream.read_f64();
            // The imaginary part is read only for complex variables; reading it for a real one
            // would consume the next sample.
            double im = v.real ? 0.0 : stream.read_f64();
            c = {re, im};
        }
        if (!stream.good()) return qlf_fail(error);
    }
    const uint64_t names = read_varint(stream);
    if (!stream.good() || !stream.can_hold(names)) return qlf_fail(error);
    // Names are optional, but they come for all parameters or for none: with p = 3, a count of 2
    // is an error.
    if (names != 0 && names != p)
        return qlf_fail(error, "Interpolator has " + std::to_string(names) + " parameter names for " +
                                   std::to_string(p) + " parameters.");
    f->parameter_names.reserve(names);
    for (uint64_t i = 0; i < names; ++i) {
        f->parameter_names.push_back(stream.read_string());
        if (!stream.good()) return qlf_fail(error);
    }
    // A final check of the assembled object; an empty string means that its parts agree. json_read
    // ends with the same check, so both forms apply the same rule.
    std::string shape = f->shape_error();
    if (!shape.empty()) return qlf_fail(error, shape);
    f->set_properties(std::move(properties));
    return f;
}

// ---------------------------------------------------------------------------
// JSON

JsonTree json_write(Store& store, const Interpolator& f, ErrorHandler& error) {
    // Modes are stored by name here, whereas the qlf record stores their numeric codes.
    const size_t p = f.parameter_count(), n = f.sample_count();
    JsonTree out = json::object();
    json_set(out, "type", f.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "properties", json_properties(store, f, error));
    json_set(out, "method", std::string(interpolator_method_name(f.method)));
    json_set(out, "coords", std::string(interpolator_coords_name(f.coords)));
    json_set(out, "extrapolation", std::string(interpolator_extrapolation_name(f.extrapolation)));
    json_set(out, "scalar_value", f.scalar_value);
    // The coordinates are written as one flat array, so this count is what lets the reader divide
    // them into points. It also keeps p when there are no samples.
    json_set(out, "parameter_count", p);
    JsonTree x = json::array();
    const double* xs = f.x.data();
    for (size_t i = 0; i < p * n; ++i) json_append(x, stored_number_to_json(xs[i]));
    json_set(out, "x", std::move(x));
    JsonTree y = json::array();
    for (const InterpolatorValues& v : f.y) {
        JsonTree values = json::array();
        for (const auto& c : v.values) {
            // Real samples are plain numbers and complex ones [real, imag] pairs; the "real"
            // member tells the reader which to expect.
            if (v.real)
                json_append(values, stored_number_to_json(c.real()));
            else
                json_append(values, json::array({stored_number_to_json(c.real()), stored_number_to_json(c.imag())}));
        }
        JsonTree item = json::object();
        json_set(item, "real", v.real);
        json_set(item, "values", std::move(values));
        json_append(y, std::move(item));
    }
    json_set(out, "y", std::move(y));
    JsonTree names = json::array();
    for (const std::string& name : f.parameter_names) json_append(names, name);
    json_set(out, "parameter_names", std::move(names));
    return out;
}

// Problems found by the checks are reported and give an empty pointer. A missing member or a wrong
// JSON type makes at() or get() throw instead, and that exception passes to the caller.
std::shared_ptr<Interpolator> json_read(Store& store, const json& value, ErrorHandler& error, Interpolator*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != interpolator_type) return json_fail(error, type_mismatch_message("Interpolator", type));
    auto f = std::make_shared<Interpolator>();

    const std::string method = value.at("method").get<std::string>();
    const std::string coords = value.at("coords").get<std::string>();
    const std::string extrapolation = value.at("extrapolation").get<std::string>();
    // The codes stay int until they are checked, because a negative value marks an unknown name.
    // Cast to uint8_t first, -1 would become 255 and pass unnoticed.
    const int method_code = interpolator_method_code(method);
    const int coords_code = interpolator_coords_code(coords);
    const int extrapolation_code = interpolator_extrapolation_code(extrapolation);
    if (method_code < 0) return json_fail(error, "Invalid interpolator method '" + method + "'.");
    if (coords_code < 0) return json_fail(error, "Invalid interpolator coords '" + coords + "'.");
    if (extrapolation_code < 0)
        return json_fail(error, "Invalid interpolator extrapolation '" + extrapolation + "'.");
    f->method = static_cast<uint8_t>(method_code);
    f->coords = static_cast<uint8_t>(coords_code);
    f->extrapolation = static_cast<uint8_t>(extrapolation_code);
    f->scalar_value = value.at("scalar_value").get<bool>();

    // Read as a signed number so that a negative count can be reported rather than wrapping to a
    // huge one.
    const int64_t p = json_int64(value.at("parameter_count"));
    const json& x = value.at("x");
    if (!x.is_array()) return json_fail(error, "Interpolator 'x' must be an array of numbers.");
    if (p < 0) return json_fail(error, "Interpolator 'parameter_count' must not be negative.");
    if (p == 0 && !x.empty())
        return json_fail(error, "Interpolator samples must have at least 1 dimension.");
    const size_t count = x.size();
    // For example, 7 values with 3 parameters leave a remainder of 1 and are refused.
    if (p > 0 && count % static_cast<size_t>(p) != 0)
        return json_fail(error, "Interpolator 'x' holds " + std::to_string(count) +
                                    " values, which is not a whole number of points of " + std::to_string(p) +
                                    " parameters.");
    // Six values with 2 parameters give 3 points. With no parameters the array is known to be
    // empty, and n is set to 0 without dividing by zero.
    const size_t n = p > 0 ? count / static_cast<size_t>(p) : 0;
    f->x.resize(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(n));
    // Fills the matrix in storage order, matching the flat loop in json_write.
    for (size_t i = 0; i < count; ++i) f->x.data()[i] = stored_number_from_json(x[i]);

    const json& y = value.at("y");
    if (!y.is_array()) return json_fail(error, "Interpolator 'y' must be an array of value sequences.");
    f->y.resize(y.size());
    for (size_t k = 0; k < y.size(); ++k) {
        const json& item = y[k];
        InterpolatorValues& v = f->y[k];
        v.real = item.at("real").get<bool>();
        const json& values = item.at("values");
        // Each variable must have exactly one sample per point, so the loop below can index up to
        // n without further checks.
        if (!values.is_array() || values.size() != n)
            return json_fail(error, "Interpolator 'y' item " + std::to_string(k) + " must hold " + std::to_string(n) +
                                        " samples, like 'x'.");
        v.values.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const json& sample = values[i];
            if (v.real) {
                v.values[i] = {stored_number_from_json(sample), 0.0};
            } else {
                // The pair is checked before its two elements are indexed.
                if (!sample.is_array() || sample.size() != 2)
                    return json_fail(error, "Interpolator 'y' item " + std::to_string(k) +
                                                " is complex: each sample must be a pair [real, imag].");
                v.values[i] = {stored_number_from_json(sample[0]), stored_number_from_json(sample[1])};
            }
        }
    }

    const json& names = value.at("parameter_names");
    if (!names.is_array()) return json_fail(error, "Interpolator 'parameter_names' must be an array of strings.");
    for (const json& name : names) f->parameter_names.push_back(name.get<std::string>());

    // The number of names is not compared here, so inconsistencies between the parts are left to
    // this check.
    std::string shape = f->shape_error();
    if (!shape.empty()) return json_fail(error, shape);

    // Properties are read into the finished object; if that fails, the whole interpolator is
    // discarded.
    if (!read_json_properties(store, value, *f, error)) return nullptr;
    return f;
}

namespace {
// As a namespace-scope constant it is built during static initialization, with no call from
// elsewhere.
const ClassRegistrar interpolator_record(make_class_record<Interpolator>(TypeId::Interpolator));
}  // namespace

}  // namespace zelk
