// JSON form and design-file record of zelk::Reference.
#include "component/ReferenceFiles.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "component/Component.hpp"
#include "component/ComponentFiles.hpp"
#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/UpdateKwargsFiles.hpp"
#include "object/JsonTree.hpp"
#include "object/UpdateKwargs.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t reference_class_version = 0;
constexpr uint8_t reference_type = static_cast<uint8_t>(TypeId::Reference);
constexpr int64_t max_count = std::numeric_limits<uint32_t>::max();

// Bits of the qlf record's flags byte. All but the reflection announce fields that follow in the
// order origin, rotation, scaling, repetition, keyword arguments; the reflection bit is itself the
// value. Writer and reader must agree on bits and order, as nothing else in the record marks these
// fields.
enum Flag : uint8_t {
    flag_origin = 1,
    flag_rotation = 2,
    flag_scaling = 4,
    flag_reflection = 8,
    flag_repetition = 16,
    flag_update_kwargs = 32,
};
// The sum of the flags above, 1 + 2 + 4 + 8 + 16 + 32. A new flag must be added here as well, or
// qlf_read refuses the records that carry it.
constexpr uint8_t known_flags = 63;

constexpr const char* kwargs_write_failure = "Error serializing reference update kwargs.";
constexpr const char* kwargs_read_failure = "Error parsing reference's update kwargs.";
constexpr const char* not_finite_message = "Reference rotation and scaling must be finite.";

// Throws instead of reporting to an ErrorHandler: here for a value that is not an array, and
// through at() for fewer than two entries. Entries after the second are ignored.
Point point_from_json(const json& value) {
    if (!value.is_array()) throw std::runtime_error("Reference member must be an array of two integers.");
    return Point{json_int64(value.at(0)), json_int64(value.at(1))};
}

uint32_t count_from_json(const json& value, const char* what) {
    return static_cast<uint32_t>(json_int64_within(value, 0, max_count, what));
}

// A number, not a flag: booleans throw the library's type error.
double double_from_json(const json& value) { return value.get<double>(); }

}  // namespace

std::string placement_cycle_message(const Component& component) {
    return "Dependency cycle found: component '" + component.name + "' places itself.";
}

// Returns a null tree after an error. The placed component goes to the store first, and the
// reference keeps only the id text that store.write returns.
JsonTree json_write(Store& store, const Reference& reference, ErrorHandler& error) {
    // Held for the whole write: Python code writes the keyword arguments,
    // and meanwhile another thread may replace either.
    const std::shared_ptr<UpdateKwargs> update_kwargs = reference.update_kwargs.shared();
    const std::shared_ptr<Component> placed = reference.component;
    // Stays null when there are no keyword arguments; json_read takes that null as their absence.
    JsonTree kwargs = nullptr;
    if (update_kwargs && !update_kwargs->write_json(kwargs, store, error)) {
        error.error(kwargs_write_failure);
        return nullptr;
    }
    std::string component;
    if (placed) {
        // An entry whose text is still being made belongs to a component
        // on the path being written: this reference closes a cycle.
        const std::string id = placed->id_text();
        if (store.serialized.count(id) && !store.objects.count(id)) {
            error.error(placement_cycle_message(*placed));
            return nullptr;
        }
        component = store.write(placed, false, error);
        if (component.empty()) return nullptr;
    }
    JsonTree out = json::object();
    json_set(out, "columns", reference.repetition.columns);
    json_set(out, "component", std::move(component));
    json_set(out, "origin", json::array({reference.origin[0], reference.origin[1]}));
    json_set(out, "properties", json_properties(store, reference, error));
    json_set(out, "rotation", reference.rotation);
    json_set(out, "rows", reference.repetition.rows);
    json_set(out, "scaling", reference.scaling);
    json_set(out, "spacing", json::array({reference.repetition.spacing[0], reference.repetition.spacing[1]}));
    json_set(out, "type", reference.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "update_kwargs", std::move(kwargs));
    json_set(out, "x_reflection", reference.x_reflection ? 1 : 0);
    // json_properties reports through `error` and its result is stored unchecked, so this test
    // keeps an object with failed properties from being returned.
    if (error.has_error()) return nullptr;
    return out;
}

// Malformed JSON leaves by exception: at() throws for a missing member, and the conversions for a
// wrong kind of value. Mismatched types, non-finite numbers and component failures go to `error`
// with a null result. The unnamed last parameter carries no data; it only selects the overload.
std::shared_ptr<Reference> json_read(Store& store, const json& value, ErrorHandler& error, Reference*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != reference_type) {
        error.error(type_mismatch_message("Reference", type));
        return nullptr;
    }
    Repetition repetition;
    repetition.spacing = point_from_json(value.at("spacing"));
    repetition.rows = count_from_json(value.at("rows"), "Reference rows");
    repetition.columns = count_from_json(value.at("columns"), "Reference columns");
    const bool x_reflection = json_get_bool(value.at("x_reflection"));
    const double scaling = double_from_json(value.at("scaling"));
    const double rotation = double_from_json(value.at("rotation"));
    const Point origin = point_from_json(value.at("origin"));
    // Checked before the component is read, so a reference with such a placement fails without
    // loading what it places.
    if (!std::isfinite(scaling) || !std::isfinite(rotation)) {
        error.error(not_finite_message);
        return nullptr;
    }

    const std::string& id = value.at("component").get_ref<const std::string&>();
    auto component = store.read<Component>(id, true, "Component", error);
    if (!component) {
        // Nothing without a report: the id is being read further up (a
        // cycle) or was read as another class.
        if (error.ok()) {
            const uint8_t stored = store.stored_type(id, error);
            if (stored != static_cast<uint8_t>(TypeId::Component)) {
                error.error(type_mismatch_message("Component", stored));
            } else {
                const json& form = store.data.find(id)->second;
                // There is no Component object to ask for its name, so the name comes from the
                // stored JSON, with the id in its place when it is missing or not a string.
                auto name = form.find("name");
                error.error("Dependency cycle found: component '" +
                            (name != form.end() && name->is_string() ? name->get<std::string>() : id) +
                            "' places itself.");
            }
        }
        return nullptr;
    }
    auto reference =
        std::make_shared<Reference>(std::move(component), origin, rotation, scaling, x_reflection, repetition);

    const json& kwargs = value.at("update_kwargs");
    if (!kwargs.is_null()) {
        reference->update_kwargs = read_update_kwargs_json(store, kwargs, error, kwargs_read_failure);
        if (!reference->update_kwargs) return nullptr;
    }
    if (!read_json_properties(store, value, *reference, error)) return nullptr;
    if (error.has_error()) return nullptr;
    return reference;
}

// After the object header come the flags byte, the component offset and the flagged fields. A
// reference at origin (0, 0) with rotation 90, scaling 1, x_reflection set, one instance and no
// keyword arguments gets flags 2 + 8 = 10, and a single double, the rotation, follows the
// component offset.
bool qlf_write(QlfStream& stream, std::ostream& out, const Reference& reference, ErrorHandler& error) {
    // Held for the whole write, as the JSON form holds them; the flags must
    // name the keyword arguments that follow. The component is held by the
    // store of its record, which reads it before any Python code runs.
    const std::shared_ptr<UpdateKwargs> update_kwargs = reference.update_kwargs.shared();
    const bool placed = reference.component != nullptr;
    if (placed) {
        // Offset 0 in the table: the component's record is still being written.
        auto found = stream.written_objects.find(reference.component->ensure_id());
        if (found != stream.written_objects.end() && found->second.offset == 0) {
            error.error(placement_cycle_message(*reference.component));
            return false;
        }
    }
    // The fields are gathered and written at once; the doubles and the
    // keyword arguments go straight to the record after what is gathered.
    VarintWriter writer(out);
    stream.write_object_header(writer, reference, reference_class_version, error);
    // The component's record first: Python code may run while it is written,
    // and the flags and the placement are read together after it.
    const uint64_t component = stream.store_object(reference.component, false, error);
    // An offset of 0 counts as a failure only when there is a component to store.
    if (placed && component == 0) return false;
    uint8_t flags = 0;
    if (reference.origin[0] != 0 || reference.origin[1] != 0) flags |= flag_origin;
    // A NaN fails this comparison and the next, so it is flagged and written out rather than read
    // back as the default; qlf_read then refuses it. A rotation of -0.0 equals 0 and is left out.
    if (!(reference.rotation == 0)) flags |= flag_rotation;
    if (!(reference.scaling == 1)) flags |= flag_scaling;
    if (reference.x_reflection) flags |= flag_reflection;
    // Any size other than 1 is stored, zero included, so an empty array does not come back as the
    // default. The spacing of a single instance is not written.
    if (reference.repetition.size() != 1) flags |= flag_repetition;
    if (update_kwargs) flags |= flag_update_kwargs;
    writer.put_u8(flags);
    writer.put(component);
    if (flags & flag_origin) {
        writer.put_signed(reference.origin[0]);
        writer.put_signed(reference.origin[1]);
    }
    if (flags & (flag_rotation | flag_scaling)) {
        // write_f64 goes past the writer to `out`; without this flush the doubles would land
        // before the flags and the component offset.
        writer.flush();
        if (flags & flag_rotation) write_f64(out, reference.rotation);
        if (flags & flag_scaling) write_f64(out, reference.scaling);
    }
    if (flags & flag_repetition) {
        writer.put(reference.repetition.columns);
        writer.put(reference.repetition.rows);
        writer.put_signed(reference.repetition.spacing[0]);
        writer.put_signed(reference.repetition.spacing[1]);
    }
    writer.flush();
    if ((flags & flag_update_kwargs) && !update_kwargs->write_qlf(out, stream, error)) {
        error.error(kwargs_write_failure);
        return false;
    }
    return !error.has_error();
}

// Reads the fields in the order qlf_write puts them; a field without its flag keeps the default of
// a new Reference. Broken records end in fail(), while errors with a message of their own return
// null directly.
std::shared_ptr<Reference> qlf_read(QlfStream& stream, ErrorHandler& error, Reference*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(reference_type, reference_class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<Reference> {
        error.error(qlf_record_error_message(reference_type));
        return nullptr;
    };
    const uint8_t flags = stream.read_u8();
    const uint64_t offset = read_varint(stream);
    // An unknown bit may announce fields this reader could not step over, so the record is refused
    // before the component is loaded.
    if (!stream.good() || (flags & ~known_flags)) return fail();
    auto component = stream.load_object<Component>(offset, true, "Component", error);
    if (error.has_error()) return nullptr;
    // A record of another class loads as nothing, without a report.
    if (!component) return fail();

    auto reference = std::make_shared<Reference>(std::move(component));
    if (flags & flag_origin) {
        reference->origin[0] = read_signed_varint(stream);
        reference->origin[1] = read_signed_varint(stream);
    }
    if (flags & flag_rotation) reference->rotation = stream.read_f64();
    if (flags & flag_scaling) reference->scaling = stream.read_f64();
    reference->x_reflection = (flags & flag_reflection) != 0;
    if (flags & flag_repetition) {
        const uint64_t columns = read_varint(stream);
        const uint64_t rows = read_varint(stream);
        reference->repetition.spacing[0] = read_signed_varint(stream);
        reference->repetition.spacing[1] = read_signed_varint(stream);
        // Tested before the casts: 4294967296 columns would become 0 in 32 bits.
        if (columns > static_cast<uint64_t>(max_count) || rows > static_cast<uint64_t>(max_count)) return fail();
        reference->repetition.columns = static_cast<uint32_t>(columns);
        reference->repetition.rows = static_cast<uint32_t>(rows);
    }
    // One test covers all the placement reads above; values taken from a failed stream are dropped
    // together with the reference.
    if (!stream.good()) return fail();
    if (!std::isfinite(reference->rotation) || !std::isfinite(reference->scaling)) {
        error.error(not_finite_message);
        return nullptr;
    }
    if (flags & flag_update_kwargs) {
        reference->update_kwargs = read_update_kwargs_qlf(stream, error, kwargs_read_failure);
        if (!reference->update_kwargs) return nullptr;
    }
    // The properties came with the header but wait until the reference exists and its fields have
    // passed the checks.
    reference->set_properties(std::move(properties));
    return reference;
}

// The flag bits differ from those of the qlf record: 1 is the reflection, and 2, 4 and 8 announce
// rotation, scaling and repetition, while the origin is always present. With flags 3 the record
// holds the component reference, the origin and a rotation, then goes on with the connection
// entries.
std::shared_ptr<Qlf6Reference> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Qlf6Reference*) {
    const uint8_t flags = stream.read_u8();
    auto component = stream.load_reference<Component>(Qlf6Stream::component_kind, error);
    if (!component) return nullptr;
    auto record = std::make_shared<Qlf6Reference>();
    auto reference = std::make_shared<Reference>(std::move(component));
    record->reference = reference;
    reference->x_reflection = (flags & 1) != 0;
    // Entries in braces are evaluated left to right, so the first coordinate is read first;
    // arguments in parentheses would have no fixed order.
    reference->origin = {stream.read_signed_varint(), stream.read_signed_varint()};
    if (flags & 2) reference->rotation = stream.read_f64();
    if (flags & 4) reference->scaling = stream.read_f64();
    if (flags & 8) {
        reference->repetition.columns = static_cast<uint32_t>(stream.read_varint());
        reference->repetition.rows = static_cast<uint32_t>(stream.read_varint());
        reference->repetition.spacing = {stream.read_signed_varint(), stream.read_signed_varint()};
    }
    // Each entry takes bytes of the input, so the list cannot outgrow it.
    for (uint8_t marker = stream.read_u8(); marker != 0; marker = stream.read_u8()) {
        // The second end lies on this same reference unless the marker is 1.
        std::shared_ptr<Reference> other = reference;
        if (marker == 1) {
            auto found = stream.load_reference<Qlf6Reference>(Qlf6Stream::reference_kind, error);
            if (!found) return nullptr;
            other = found->reference;
        }
        VirtualConnection connection;
        connection.first.reference = reference;
        connection.first.port_name = stream.read_string();
        connection.first.repetition_index = stream.read_varint();
        connection.second.reference = std::move(other);
        connection.second.port_name = stream.read_string();
        connection.second.repetition_index = stream.read_varint();
        record->connections.push_back(std::move(connection));
    }
    // No flag guards the keyword arguments in this record, so a null result is a failure and not
    // their absence.
    reference->update_kwargs = read_update_kwargs_qlf6(stream, error, kwargs_read_failure);
    if (!reference->update_kwargs) return nullptr;
    stream.read_trailer(*reference);
    return record;
}

namespace {
// Both registrars do their work by being constructed during static initialisation; nothing here
// refers to them afterwards.
const ClassRegistrar reference_record(make_class_record<Reference>(TypeId::Reference));
// The objects of this kind are Qlf6Reference wrappers, which are no BaseType, so the lambda gives
// out the reference inside. The cast from void is valid only because the record is made for that
// same type.
const Qlf6KindRegistrar reference_kind(make_qlf6_kind_record<Qlf6Reference>(
    Qlf6Stream::reference_kind, [](const std::shared_ptr<void>& object) -> std::shared_ptr<BaseType> {
        return std::static_pointer_cast<Qlf6Reference>(object)->reference;
    }));
}  // namespace

}  // namespace zelk
