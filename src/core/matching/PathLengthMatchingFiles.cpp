// JSON form and design-file record of zelk::PathLengthMatching.
#include "matching/PathLengthMatchingFiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/InterpolatorFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Shared by writer and reader: qlf_write puts it in the record header and qlf_read hands it to the
// header check. The record has no field tags, so a change of layout needs a new number here.
constexpr uint8_t matching_class_version = 0;
constexpr uint8_t matching_type = static_cast<uint8_t>(TypeId::PathLengthMatching);

// A net index: an integer, or an integral floating-point number, within the
// signed 64-bit range.
int64_t json_net(const json& value) {
    // The library can hold non-negative integers as unsigned, and its conversion to int64_t is a
    // plain cast. Without this test 9223372036854775808 would wrap to a negative net.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        throw std::out_of_range("Net index out of range.");
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The upper bound is exclusive because 2^63 is a valid double but one more than int64_t
        // can hold, and casting it would be undefined. The negated range also catches NaN, for
        // which both comparisons are false. The trunc test lets 3.0 through as net 3 and turns 2.5
        // away.
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || std::trunc(v) != v)
            throw std::out_of_range("Net index out of range.");
        return static_cast<int64_t>(v);
    }
    return value.get<int64_t>();  // other kinds throw the library's type error
}

// The library's own type error, as its conversions raise it.
const json::array_t& array_items(const json& value) {
    // Tested before get_ref, whose own mismatch error carries another number than the one
    // conversions raise. The reference returned points into `value`, which must outlive it.
    if (!value.is_array())
        throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(), &value);
    return value.get_ref<const json::array_t&>();
}

// Integers in the array convert to double; an item that is not a number throws out of the loop, so
// no partial vector is returned. An empty array gives an empty vector.
std::vector<double> json_doubles(const json& value) {
    const auto& items = array_items(value);
    std::vector<double> result;
    result.reserve(items.size());
    for (const json& item : items) result.push_back(item.get<double>());
    return result;
}

// The first name of the table is the fallback both ways.
uint8_t json_enumeration(const json& value, std::string_view (*name)(uint8_t)) {
    // The index whose name equals the text is the byte to store. The limit of 3 matches the three
    // values of both Objective and Bends, so a fourth value in either needs a higher limit. Values
    // that are not strings fall through to 0 like unknown names.
    if (value.is_string())
        for (uint8_t i = 0; i < 3; ++i)
            if (value.get_ref<const std::string&>() == name(i)) return i;
    return 0;
}

// A byte without a name, say 7, is written under the name of 0 and therefore comes back as 0 when
// the JSON is read.
std::string enumeration_text(uint8_t byte, std::string_view (*name)(uint8_t)) {
    const std::string_view text = name(byte);
    return std::string(text.empty() ? name(0) : text);
}

}  // namespace

// The keys set here are the ones json_read looks up with at(), which throws on a missing key, so a
// key renamed or dropped here has to change there too.
JsonTree json_write(Store& store, const PathLengthMatching& spec, ErrorHandler& error) {
    JsonTree out = json::object();
    json_set(out, "type", spec.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "nets", spec.nets);
    json_set(out, "target", spec.target);
    json_set(out, "offsets", spec.offsets);
    json_set(out, "objective", enumeration_text(spec.objective, matching_objective_name));
    // The interpolator is nested in full through its own json_write. An absent one is written as
    // an explicit null, because json_read requires the key and tests for null.
    json_set(out, "index", spec.index ? json_write(store, *spec.index, error) : JsonTree(nullptr));
    json_set(out, "frequency", spec.frequency);
    json_set(out, "tolerance", spec.tolerance);
    json_set(out, "bends", enumeration_text(spec.bends, matching_bends_name));
    json_set(out, "min_gap", spec.min_gap);
    json_set(out, "strict", spec.strict);
    json_set(out, "properties", json_properties(store, spec, error));
    return out;
}

// The unnamed pointer is never read. It selects this overload among the json_read functions, since
// a return type cannot take part in overload resolution.
std::shared_ptr<PathLengthMatching> json_read(Store& store, const json& value, ErrorHandler& error,
                                              PathLengthMatching*) {
    const uint8_t type = json_type_id(value.at("type"));
    // A wrong type goes to the handler with a null result, whereas missing or ill-typed members
    // throw. Callers have to deal with both ways of failing.
    if (type != matching_type) {
        error.error(type_mismatch_message("PathLengthMatching", type));
        return nullptr;
    }
    auto spec = std::make_shared<PathLengthMatching>();
    const auto& nets = array_items(value.at("nets"));
    spec->nets.reserve(nets.size());
    for (const json& net : nets) spec->nets.push_back(json_net(net));
    spec->target = json_doubles(value.at("target"));
    spec->offsets = json_doubles(value.at("offsets"));
    spec->objective = json_enumeration(value.at("objective"), matching_objective_name);
    spec->frequency = value.at("frequency").get<double>();
    spec->tolerance = value.at("tolerance").get<double>();
    spec->bends = json_enumeration(value.at("bends"), matching_bends_name);
    spec->min_gap = value.at("min_gap").get<double>();
    spec->strict = value.at("strict").get<bool>();
    const json& index = value.at("index");
    // The typed null pointer picks the Interpolator overload. For a JSON null the index stays an
    // empty pointer.
    if (!index.is_null()) spec->index = json_read(store, index, error, static_cast<Interpolator*>(nullptr));
    if (!read_json_properties(store, value, *spec, error)) return nullptr;
    return spec;
}

// Fields go out in a fixed order without names or tags, and qlf_read consumes them in the same
// order. Adding, removing or swapping one here without doing so there would shift everything after
// it.
bool qlf_write(QlfStream& stream, std::ostream& out, const PathLengthMatching& spec, ErrorHandler& error) {
    stream.write_object_header(out, spec, matching_class_version, error);
    write_varint(out, spec.nets.size());
    for (int64_t net : spec.nets) write_signed_varint(out, net);
    write_varint(out, spec.target.size());
    for (double value : spec.target) write_f64(out, value);
    write_varint(out, spec.offsets.size());
    for (double value : spec.offsets) write_f64(out, value);
    write_u8(out, spec.objective);
    write_u8(out, spec.index ? 1 : 0);
    // The record holds just the location that store_object returns, not the interpolator itself.
    // The flag byte before it tells the reader whether a location follows at all.
    if (spec.index) write_varint(out, stream.store_object(spec.index, false, error));
    write_f64(out, spec.frequency);
    write_f64(out, spec.tolerance);
    write_u8(out, spec.bends);
    write_f64(out, spec.min_gap);
    write_u8(out, spec.strict ? 1 : 0);
    return true;
}

std::shared_ptr<PathLengthMatching> qlf_read(QlfStream& stream, ErrorHandler& error, PathLengthMatching*) {
    auto spec = std::make_shared<PathLengthMatching>();
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(matching_type, matching_class_version, properties, error)) return nullptr;
    // Reports one general record error for damaged or cut-off data. Paths where the handler
    // already holds an error return null directly, so that the first message is kept.
    auto fail = [&]() -> std::shared_ptr<PathLengthMatching> {
        error.error(qlf_record_error_message(matching_type));
        return nullptr;
    };
    // Every count is checked against the bytes left before it is allocated.
    const uint64_t net_count = read_varint(stream);
    // A varint takes at least one byte, so a count above the number of bytes left cannot be
    // genuine. With 10 bytes left, a count of 1000 fails here before reserve asks for memory.
    if (!stream.good() || !stream.can_hold(net_count, 1)) return fail();
    spec->nets.reserve(net_count);
    for (uint64_t i = 0; i < net_count; ++i) spec->nets.push_back(read_signed_varint(stream));
    // The reads in the loop are not tested one by one; the count is already bounded, so a single
    // look at the stream afterwards is enough.
    if (!stream.good()) return fail();
    // Target and offsets have the same layout, and the order of this list is the order in which
    // they were written.
    for (std::vector<double>* values : {&spec->target, &spec->offsets}) {
        const uint64_t count = read_varint(stream);
        // Doubles take eight bytes each: with 20 bytes left, a count of 3 would need 24 and is
        // refused.
        if (!stream.good() || !stream.can_hold(count, 8)) return fail();
        values->reserve(count);
        for (uint64_t i = 0; i < count; ++i) values->push_back(stream.read_f64());
        if (!stream.good()) return fail();
    }
    spec->objective = stream.read_u8();
    const bool has_index = stream.read_u8() != 0;
    if (!stream.good()) return fail();
    if (has_index) {
        const uint64_t offset = read_varint(stream);
        if (!stream.good()) return fail();
        spec->index = stream.load_object<Interpolator>(offset, true, "Interpolator", error);
        // An error recorded while loading is passed on as it is; fail() would add a second
        // message.
        if (error.has_error()) return nullptr;
        // A reference to an object of another class loads nothing and reports nothing.
        if (!spec->index) return fail();
    }
    spec->frequency = stream.read_f64();
    spec->tolerance = stream.read_f64();
    spec->bends = stream.read_u8();
    spec->min_gap = stream.read_f64();
    spec->strict = stream.read_u8() != 0;
    if (!stream.good()) return fail();
    // No writer stores NaN or infinities, and the planners cannot use them.
    const auto finite = [](double value) { return std::isfinite(value); };
    if (!std::all_of(spec->target.begin(), spec->target.end(), finite) ||
        !std::all_of(spec->offsets.begin(), spec->offsets.end(), finite) ||
        !finite(spec->frequency) || !finite(spec->tolerance) || !finite(spec->min_gap))
        return fail();
    // Attached last, after the checks on the fields have passed. The move leaves `properties`
    // empty, so nothing may use it below.
    spec->set_properties(std::move(properties));
    return spec;
}

namespace {
// Nothing refers to this object by name. Its constructor runs during static initialization and
// receives the record made for this type id.
const ClassRegistrar path_length_matching_record(make_class_record<PathLengthMatching>(TypeId::PathLengthMatching));
}  // namespace

}  // namespace zelk
