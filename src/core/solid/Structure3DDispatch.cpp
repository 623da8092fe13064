// Equality, JSON and design-file dispatch of solids by class record.
#include "solid/Structure3DDispatch.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// The record of a solid class; null for any other type id.
const ClassRecord* solid_record(uint8_t type) {
    const ClassRecord* record = find_class_record(type);
    return record && record->category == ClassCategory::solid_structure ? record : nullptr;
}

std::string unexpected_type_message(uint8_t type) {
    return "Expected 3D structure type, found '" + type_name(type) + "'.";
}

std::shared_ptr<Structure3D> as_solid(std::shared_ptr<BaseType> object) {
    return std::dynamic_pointer_cast<Structure3D>(std::move(object));
}

}  // namespace

bool structures3d_equal(const Structure3D& a, const Structure3D& b) {
    if (&a == &b) return true;
    if (a.kind() != b.kind() || a.type_id() != b.type_id()) return false;
    if (!media_equal(a.medium, b.medium)) return false;
    const ClassRecord* record = solid_record(a.type_id());
    return record && record->equal(a, b);
}

json json_write(Store& store, const Structure3D& structure, ErrorHandler& error) {
    const ClassRecord* record = solid_record(structure.type_id());
    return record ? record->json_write(store, structure, error) : json(nullptr);
}

std::shared_ptr<Structure3D> json_read(Store& store, const json& value, ErrorHandler& error, Structure3D*) {
    const uint8_t type = json_type_id(value.at("type"));
    const ClassRecord* record = solid_record(type);
    if (!record) {
        error.error(unexpected_type_message(type));
        return nullptr;
    }
    return as_solid(record->json_read(store, value, error));
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Structure3D& structure, ErrorHandler& error) {
    const ClassRecord* record = solid_record(structure.type_id());
    return record && record->qlf_write(stream, out, structure, error);
}

std::shared_ptr<Structure3D> qlf_read(QlfStream& stream, ErrorHandler& error, Structure3D*) {
    const uint8_t type = stream.peek_byte();
    if (!stream.good()) {
        error.error("Truncated or corrupted 3D structure record in qlf stream.");
        return nullptr;
    }
    const ClassRecord* record = solid_record(type);
    if (!record) {
        error.error(unexpected_type_message(type));
        return nullptr;
    }
    return as_solid(record->qlf_read(stream, error));
}

}  // namespace zelk
