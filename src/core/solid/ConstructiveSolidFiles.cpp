// JSON form and design-file record of zelk::ConstructiveSolid.
#include "solid/ConstructiveSolidFiles.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "solid/Structure3DDispatch.hpp"
#include "technology/MediumFiles.hpp"

namespace zelk {

using json = nlohmann::json;
using Operation = ConstructiveSolid::Operation;
using OperandSet = ConstructiveSolid::OperandSet;

namespace {

constexpr uint8_t constructive_solid_class_version = 0;
constexpr uint8_t constructive_solid_type = static_cast<uint8_t>(TypeId::ConstructiveSolid);

// One level of constructive solids being written or read, counted in the
// store or stream they go through: the codecs reach nested solids through
// the solid dispatch, which calls back in.
class NestingGuard {
public:
    // The increment happens while the level is stored, so the first guard on a store or stream
    // sees 1 and each nested one sees one more.
    explicit NestingGuard(int& nesting) : nesting_(nesting), level_(++nesting) {}
    // Runs on every way out, including exceptions from the JSON library, so the counter returns to
    // its value before the call. A copied guard would count down twice, hence the deleted copies.
    ~NestingGuard() { --nesting_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    bool outermost() const { return level_ == 1; }
    // False, with the error recorded, beyond the stored depth.
    bool within_depth(ErrorHandler& error) const {
        // Level 500 still passes and 501 is refused. Callers must return on false before going
        // into members.
        if (level_ <= constructive_solid_max_stored_depth) return true;
        error.error("ConstructiveSolid nesting deeper than " + std::to_string(constructive_solid_max_stored_depth) +
                    " levels.");
        return false;
    }

private:
    int& nesting_;
    int level_;
};

// The members, in the order the sets give them, and the medium, held for
// the whole write: media are written by Python code, during which another
// thread may set the operands or the medium.
struct HeldOperands {
    // Copies the shared pointers, not the solids, so what a write iterates over stays the same
    // even if the solid's sets are replaced meanwhile.
    explicit HeldOperands(const ConstructiveSolid& solid)
        : operand1(solid.operand1().begin(), solid.operand1().end()),
          operand2(solid.operand2().begin(), solid.operand2().end()),
          medium(solid.medium) {}

    const std::vector<std::shared_ptr<Structure3D>> operand1, operand2;
    const std::shared_ptr<Medium> medium;
};

// A one-character string is tried against the four symbols, so "-" matches at 2 and gives a
// difference. An empty or longer string, or a value that is no string, falls through to union.
Operation operation_from_json(const json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.size() == 1)
            for (int i = 0; i < 4; ++i)
                if (ConstructiveSolid::operation_symbol(Operation{i}) == text[0]) return Operation{i};
    }
    return Operation::Union;
}

}  // namespace

JsonTree json_write(Store& store, const ConstructiveSolid& solid, ErrorHandler& error) {
    NestingGuard guard(store.codec_nesting);
    if (!guard.within_depth(error)) return nullptr;
    // Checked only at the outermost level, because the count already covers the whole tree and
    // repeating it in nested calls would walk the lower parts again for each level. It comes
    // before any output is built, and a saturated count still compares as too large.
    if (guard.outermost() && solid.expanded_size() > constructive_solid_max_json_solids) {
        error.error("ConstructiveSolid shares its members too often for a JSON form: more than " +
                    std::to_string(constructive_solid_max_json_solids) + " solids would be written.");
        return nullptr;
    }
    const HeldOperands held(solid);
    JsonTree operands = json::array();
    for (const auto* set : {&held.operand1, &held.operand2}) {
        JsonTree items = json::array();
        for (const auto& member : *set) {
            // Goes through the dispatch, which comes back to this function for a nested
            // constructive solid and raises the nesting level by one.
            JsonTree item = json_write(store, *member, error);
            if (error.has_error()) return nullptr;
            // A null form without a recorded error would otherwise be stored as a member, so it is
            // turned into an error naming the member's type.
            if (item.is_null()) {
                error.error("Unable to write " + type_name(member->type_id()) + " as a member of a ConstructiveSolid.");
                return nullptr;
            }
            json_append(items, std::move(item));
        }
        json_append(operands, std::move(items));
    }
    const char symbol = ConstructiveSolid::operation_symbol(solid.operation);
    JsonTree out = json::object();
    // A medium that cannot be written would read back as none: the whole
    // form fails instead (its writer has recorded why).
    json_set(out, "medium", held.medium ? json_write(store, *held.medium, error) : JsonTree(nullptr));
    json_set(out, "operands", std::move(operands));
    json_set(out, "operation", std::string(1, symbol ? symbol : '+'));
    json_set(out, "properties", json_properties(store, solid, error));
    json_set(out, "type", solid.type_id());
    json_set(out, "type_version", "0.0");
    // The medium and properties writers report through the error handler, so one check here covers
    // both before the form is handed out.
    if (error.has_error()) return nullptr;
    return out;
}

std::shared_ptr<ConstructiveSolid> json_read(Store& store, const json& value, ErrorHandler& error,
                                             ConstructiveSolid*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != constructive_solid_type) {
        error.error(type_mismatch_message("ConstructiveSolid", type));
        return nullptr;
    }
    NestingGuard guard(store.codec_nesting);
    if (!guard.within_depth(error)) return nullptr;
    const json& operands = value.at("operands");
    OperandSet sets[2];
    // Exactly two entries are read: a shorter array makes the access throw, and entries after the
    // second are ignored.
    for (size_t i = 0; i < 2; ++i)
        // The library's iteration: null holds nothing, a lone value itself.
        for (const json& item : operands.at(i)) {
            auto member = json_read(store, item, error, static_cast<Structure3D*>(nullptr));
            // One unreadable member fails the whole solid, since dropping it would silently change
            // the geometry.
            if (!member) return nullptr;
            sets[i].insert(std::move(member));
        }
    std::shared_ptr<Medium> medium;
    if (const json& form = value.at("medium"); !form.is_null()) {
        medium = json_read(store, form, error, static_cast<Medium*>(nullptr));
        if (!medium) return nullptr;
    }
    const Operation operation = operation_from_json(value.at("operation"));
    auto solid = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), operation,
                                                     std::move(medium));
    // Properties are read into the finished solid, so this step has to follow its construction.
    if (!read_json_properties(store, value, *solid, error)) return nullptr;
    return solid;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const ConstructiveSolid& solid, ErrorHandler& error) {
    NestingGuard guard(stream.codec_nesting);
    if (!guard.within_depth(error)) return false;
    stream.write_object_header(out, solid, constructive_solid_class_version, error);
    // The medium and the members go to the stream as records of their own
    // (once each); this record holds their offsets.
    const HeldOperands held(solid);
    uint64_t medium = 0;
    // Offset 0 stands for no medium in the record. A held medium that comes back as 0 must
    // therefore fail the write, or it would be read back as absent.
    if (held.medium && (medium = stream.store_object(held.medium, false, error)) == 0) return false;
    write_varint(out, medium);
    for (const auto* set : {&held.operand1, &held.operand2}) {
        // The count comes from the held list that is iterated below, so it matches the number of
        // offsets even if the solid's operands are replaced during the write.
        write_varint(out, set->size());
        for (const auto& member : *set) {
            const uint64_t offset = stream.store_object(member, false, error);
            if (offset == 0) return false;
            write_varint(out, offset);
        }
    }
    // A value that came in through qlf_read was a single byte, so it goes out unchanged even when
    // it is none of the four operations.
    write_u8(out, static_cast<uint8_t>(solid.operation));
    return !error.has_error();
}

std::shared_ptr<ConstructiveSolid> qlf_read(QlfStream& stream, ErrorHandler& error, ConstructiveSolid*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(constructive_solid_type, constructive_solid_class_version, properties, error))
        return nullptr;
    NestingGuard guard(stream.codec_nesting);
    if (!guard.within_depth(error)) return nullptr;
    // For damaged data on which nothing has been reported yet. Where the loader has already
    // recorded an error, the code returns null directly and leaves that message alone.
    auto fail = [&]() -> std::shared_ptr<ConstructiveSolid> {
        error.error(qlf_record_error_message(constructive_solid_type));
        return nullptr;
    };
    const uint64_t medium_offset = read_varint(stream);
    if (!stream.good()) return fail();
    std::shared_ptr<Medium> medium;
    if (medium_offset != 0) {
        medium = stream.load_object<Medium>(medium_offset, true, "Medium", error);
        if (error.has_error()) return nullptr;
        // A reference to an object of another class loads nothing and reports nothing.
        if (!medium) return fail();
    }
    OperandSet sets[2];
    for (OperandSet& set : sets) {
        // The count is compared with what the stream can hold before the loop starts, so a damaged
        // count cannot drive a long run of failing reads.
        const uint64_t count = read_varint(stream);
        // Each offset takes at least one byte.
        if (!stream.good() || !stream.can_hold(count)) return fail();
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t offset = read_varint(stream);
            if (!stream.good()) return fail();
            auto member = stream.load_object<Structure3D>(offset, true, "Structure3D", error);
            // The recorded error is looked at first; a null member without one is a reference to
            // the wrong class and gets the record's own error.
            if (error.has_error()) return nullptr;
            if (!member) return fail();
            set.insert(std::move(member));
        }
    }
    const uint8_t operation = stream.read_u8();
    if (!stream.good()) return fail();
    // Any byte is accepted, since it fits the enum's 32-bit base. A 9, for instance, stays 9, has
    // '\0' as its symbol and takes its bounds from the first operand.
    auto solid = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), Operation{operation},
                                                     std::move(medium));
    solid->set_properties(std::move(properties));
    return solid;
}

std::shared_ptr<ConstructiveSolid> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, ConstructiveSolid*) {
    if (stream.read_u8() != 0) return nullptr;
    OperandSet sets[2];
    for (OperandSet& set : sets) {
        const uint64_t count = stream.read_varint();
        // Each reference takes at least one byte.
        if (!stream.check_count(count, 1)) return nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            auto member = stream.load_reference<Structure3D>(Qlf6Stream::structure3d_kind, error);
            // A reference that gives no solid abandons the whole payload, so no solid with a
            // partial operand is returned.
            if (!member) return nullptr;
            set.insert(std::move(member));
        }
    }
    const uint8_t operation = stream.read_u8();
    return std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), Operation{operation}, nullptr);
}

namespace {
// Being a namespace-scope object, it is constructed during static initialization and not by a
// call; no code here refers to it by name.
const ClassRegistrar constructive_solid_record(
    make_class_record<ConstructiveSolid>(TypeId::ConstructiveSolid, ClassCategory::solid_structure));
}  // namespace

}  // namespace zelk
