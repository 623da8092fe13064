#include "files/ClassRecord.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

namespace {

// Built on first use: registrars of other files may run before this file's
// statics are initialised.
std::array<std::optional<ClassRecord>, type_id_count>& record_table() {
    static std::array<std::optional<ClassRecord>, type_id_count> table;
    return table;
}

}  // namespace

ClassRegistrar::ClassRegistrar(ClassRecord record) {
    const uint8_t id = record.type_id;
    auto& table = record_table();
    if (id == 0 || id >= type_id_count || table[id]) {
        std::fprintf(stderr, "zelk: invalid or repeated class record for type id %u\n", static_cast<unsigned>(id));
        std::abort();
    }
    table[id] = std::move(record);
}

const ClassRecord* find_class_record(uint8_t type_id) {
    if (type_id >= type_id_count) return nullptr;
    const auto& entry = record_table()[type_id];
    return entry ? &*entry : nullptr;
}

std::vector<const ClassRecord*> class_records() {
    std::vector<const ClassRecord*> records;
    for (const auto& entry : record_table())
        if (entry) records.push_back(&*entry);
    return records;
}

std::string ClassRecord::write(Store& store, const std::shared_ptr<BaseType>& object, bool top,
                               ErrorHandler& error) const {
    if (!object) return {};
    // Held for the whole write, as Store::write holds its object.
    const std::shared_ptr<BaseType> held = object;
    if (!is_instance(*held)) {
        error.error(type_mismatch_message(name.c_str(), held->type_id()));
        return {};
    }
    return store.write_entry(held, top, [&]() { return json_write(store, *held, error); }, error);
}

std::shared_ptr<BaseType> ClassRecord::read(Store& store, const std::string& id, bool required,
                                            ErrorHandler& error) const {
    return store.read_entry(
        id, required, name.c_str(), [&](const nlohmann::json& value) { return json_read(store, value, error); },
        is_instance, error);
}

uint64_t ClassRecord::store(QlfStream& stream, const std::shared_ptr<BaseType>& object, bool explicit_write,
                            ErrorHandler& error) const {
    if (!object) return 0;
    // Held for the whole write, as QlfStream::store_object holds its object.
    const std::shared_ptr<BaseType> held = object;
    if (!is_instance(*held)) {
        error.error(type_mismatch_message(name.c_str(), held->type_id()));
        return 0;
    }
    return stream.store_record(
        *held, explicit_write, [&](std::ostream& out) { return qlf_write(stream, out, *held, error); }, error);
}

std::shared_ptr<BaseType> ClassRecord::load(QlfStream& stream, uint64_t offset, bool required,
                                            ErrorHandler& error) const {
    return stream.load_record(
        offset, required, name.c_str(), [&]() { return qlf_read(stream, error); }, is_instance, error);
}

}  // namespace zelk

namespace zelk {

const ClassRecord* CategoryDispatch::record(uint8_t type_id) const {
    const ClassRecord* found = find_class_record(type_id);
    return found && found->category == category ? found : nullptr;
}

bool CategoryDispatch::equal(const BaseType& a, const BaseType& b) const {
    if (&a == &b) return true;
    if (a.type_id() != b.type_id()) return false;
    const ClassRecord* found = record(a.type_id());
    return found && found->equal(a, b);
}

JsonTree CategoryDispatch::json_write(Store& store, const BaseType& object, ErrorHandler& error) const {
    const ClassRecord* found = record(object.type_id());
    return found ? found->json_write(store, object, error) : JsonTree(nullptr);
}

std::shared_ptr<BaseType> CategoryDispatch::json_read(Store& store, const nlohmann::json& value,
                                                      ErrorHandler& error) const {
    const uint8_t type = json_type_id(value.at("type"));
    const ClassRecord* found = record(type);
    if (!found) {
        error.error(std::string("Expected ") + what + " type, found '" + type_name(type) + "'.");
        return nullptr;
    }
    return found->json_read(store, value, error);
}

bool CategoryDispatch::qlf_write(QlfStream& stream, std::ostream& out, const BaseType& object,
                                 ErrorHandler& error) const {
    const ClassRecord* found = record(object.type_id());
    return found && found->qlf_write(stream, out, object, error);
}

std::shared_ptr<BaseType> CategoryDispatch::qlf_read(QlfStream& stream, ErrorHandler& error) const {
    const uint8_t type = stream.peek_byte();
    if (!stream.good()) {
        error.error(std::string("Truncated or corrupted ") + what + " record in qlf stream.");
        return nullptr;
    }
    const ClassRecord* found = record(type);
    if (!found) {
        error.error(std::string("Expected ") + what + " type, found '" + type_name(type) + "'.");
        return nullptr;
    }
    return found->qlf_read(stream, error);
}

}  // namespace zelk
