// Equality, JSON and design-file dispatch of planar structures by class record.
#include "geometry/StructureDispatch.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// The record of a planar structure class; null for any other type id.
const ClassRecord* planar_record(uint8_t type) {
    const ClassRecord* record = find_class_record(type);
    return record && record->category == ClassCategory::planar_structure ? record : nullptr;
}

std::string unexpected_type_message(uint8_t type) { return "Expected structure type, found '" + type_name(type) + "'."; }

std::shared_ptr<Structure> as_structure(std::shared_ptr<BaseType> object) {
    return std::dynamic_pointer_cast<Structure>(std::move(object));
}

}  // namespace

bool structures_equal(const Structure& a, const Structure& b) {
    if (&a == &b) return true;
    if (a.kind() != b.kind() || a.type_id() != b.type_id()) return false;
    const ClassRecord* record = planar_record(a.type_id());
    return record && record->equal(a, b);
}

json json_write(Store& store, const Structure& structure, ErrorHandler& error) {
    const ClassRecord* record = planar_record(structure.type_id());
    return record ? record->json_write(store, structure, error) : json(nullptr);
}

std::shared_ptr<Structure> json_read(Store& store, const json& value, ErrorHandler& error, Structure*) {
    const uint8_t type = json_type_id(value.at("type"));
    const ClassRecord* record = planar_record(type);
    if (!record) {
        error.error(unexpected_type_message(type));
        return nullptr;
    }
    return as_structure(record->json_read(store, value, error));
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Structure& structure, ErrorHandler& error) {
    const ClassRecord* record = planar_record(structure.type_id());
    return record && record->qlf_write(stream, out, structure, error);
}

std::shared_ptr<Structure> qlf_read(QlfStream& stream, ErrorHandler& error, Structure*) {
    const uint8_t type = stream.peek_byte();
    if (!stream.good()) {
        error.error("Truncated or corrupted structure record in qlf stream.");
        return nullptr;
    }
    const ClassRecord* record = planar_record(type);
    if (!record) {
        error.error(unexpected_type_message(type));
        return nullptr;
    }
    return as_structure(record->qlf_read(stream, error));
}

}  // namespace zelk
