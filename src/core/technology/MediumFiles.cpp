// Stored forms of zelk::Medium and of media pairs.
#include "technology/MediumFiles.hpp"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/Config.hpp"
#include "object/JsonTree.hpp"
#include "object/Properties.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t medium_class_version = 0;
constexpr uint8_t optical_flag = 0x01;
constexpr uint8_t electrical_flag = 0x02;
constexpr const char* serialization_error = "Error in object serialization.";
constexpr const char* deserialization_error = "Error in object deserialization.";

// Media are read through the configured prototype. A missing one is recorded here, so callers just
// return null.
const Medium* prototype(ErrorHandler& error) {
    const Medium* found = config.medium_prototype.get();
    if (!found) error.error("Unable to read medium: no medium prototype is set.");
    return found;
}

// `medium` is held for its write: Python code writes it, and meanwhile
// another thread may replace the member it was read from.
JsonTree medium_or_null(Store& store, std::shared_ptr<Medium> medium, ErrorHandler& error) {
    return medium ? json_write(store, *medium, error) : JsonTree(nullptr);
}

// True with an empty slot means the JSON held null; false means a medium was given and did not
// read. Callers need the result to tell the two apart, since both leave `slot` empty.
bool read_slot(Store& store, const json& value, std::shared_ptr<Medium>& slot, ErrorHandler& error) {
    if (value.is_null()) {
        slot.reset();
        return true;
    }
    slot = json_read(store, value, error, static_cast<Medium*>(nullptr));
    return slot != nullptr;
}

}  // namespace

JsonTree json_write(Store& store, const Medium& medium, ErrorHandler& error) {
    JsonTree data;
    // The data comes first: when it fails, null is returned and the properties are not visited.
    if (!medium.write_json_data(data)) {
        error.error(serialization_error);
        return nullptr;
    }
    JsonTree out = json::object();
    json_set(out, "medium", std::move(data));
    json_set(out, "properties", json_properties(store, medium, error));
    json_set(out, "type", medium.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

// The unnamed last parameter carries no data. Its type picks the overload, as in read_slot, which
// passes a null Medium pointer.
std::shared_ptr<Medium> json_read(Store& store, const json& value, ErrorHandler& error, Medium*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != static_cast<uint8_t>(TypeId::Medium)) {
        error.error(type_mismatch_message("Medium", type));
        return nullptr;
    }
    // Both keys are looked up before the prototype is used, so a form lacking one throws before a
    // medium is built.
    const json& data = value.at("medium");
    const json& properties = value.at("properties");
    const Medium* reader = prototype(error);
    if (!reader) return nullptr;
    auto medium = reader->read_json_data(data);
    if (!medium) {
        error.error(deserialization_error);
        return nullptr;
    }
    if (!properties.is_null()) {
        medium->set_properties(json_read(store, properties, error, static_cast<Properties*>(nullptr)));
        // Properties that fail to read are noticed through `error`, and the medium is then dropped
        // rather than returned without them.
        if (error.has_error()) return nullptr;
    }
    return medium;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Medium& medium, ErrorHandler& error) {
    std::string bytes;
    // The bytes are made and measured before the header goes out, so either failure leaves `out`
    // untouched.
    if (!medium.write_bytes(bytes)) {
        error.error(serialization_error);
        return false;
    }
    // The count is stored in 32 bits. A size of 4294967296 would be cast to 0, and a reader would
    // take the medium's bytes for the data that follows.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        error.error("Medium data too large for a qlf stream.");
        return false;
    }
    stream.write_object_header(out, medium, medium_class_version, error);
    write_varint32(out, static_cast<uint32_t>(bytes.size()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return true;
}

std::shared_ptr<Medium> qlf_read(QlfStream& stream, ErrorHandler& error, Medium*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(static_cast<uint8_t>(TypeId::Medium), medium_class_version, properties, error))
        return nullptr;
    const auto count = static_cast<uint32_t>(read_varint(stream));
    // Tested before the buffer is allocated, so a damaged count does not lead to a huge
    // allocation.
    if (!stream.good() || !stream.can_hold(count)) {
        error.error(qlf_record_error_message(static_cast<uint8_t>(TypeId::Medium)));
        return nullptr;
    }
    std::string bytes(count, '\0');
    if (!stream.read_bytes(bytes.data(), count)) {
        error.error(qlf_record_error_message(static_cast<uint8_t>(TypeId::Medium)));
        return nullptr;
    }
    const Medium* reader = prototype(error);
    if (!reader) return nullptr;
    auto medium = reader->read_bytes(bytes);
    if (!medium) {
        error.error(deserialization_error);
        return nullptr;
    }
    // The properties arrive with the header, before there is a medium to hold them, and are
    // attached once it exists.
    medium->set_properties(std::move(properties));
    return medium;
}

JsonTree media_to_json(Store& store, const Media& media, ErrorHandler& error) {
    // Both taken at once: writing the first runs Python code, during which
    // another thread may set the pair.
    const Media held = media;
    JsonTree out = json::object();
    json_set(out, "optical", medium_or_null(store, held.optical, error));
    json_set(out, "electrical", medium_or_null(store, held.electrical, error));
    return out;
}

bool media_from_json(Store& store, const json& value, Media& media, ErrorHandler& error) {
    const json& optical = value.at("optical");
    const json& electrical = value.at("electrical");
    // Read into a local pair, so a failure in either slot leaves `media` unchanged. The electrical
    // slot is not tried after the optical one fails.
    Media read;
    if (!read_slot(store, optical, read.optical, error) || !read_slot(store, electrical, read.electrical, error))
        return false;
    media = std::move(read);
    return true;
}

bool qlf_write_media(QlfStream& stream, std::ostream& out, const Media& media, ErrorHandler& error) {
    // Both taken at once, as media_to_json takes them: the flags must name
    // what follows.
    const Media held = media;
    // Optical alone gives 1, electrical alone 2, both 3, and an empty pair 0 with no offset after
    // it.
    const uint8_t flags = (held.optical ? optical_flag : 0) | (held.electrical ? electrical_flag : 0);
    write_u8(out, flags);
    for (const auto* slot : {&held.optical, &held.electrical}) {
        if (!*slot) continue;
        // An offset of 0 is taken as failure, so it cannot stand for a stored medium.
        const uint64_t offset = stream.store_object(*slot, false, error);
        if (offset == 0) return false;
        write_varint(out, offset);
    }
    return true;
}

bool qlf_read_media(QlfStream& stream, Media& media, ErrorHandler& error) {
    const uint8_t flags = stream.read_u8();
    if (!stream.good()) return false;
    // The table fixes the order in which offsets are read and must follow the writer's: optical,
    // then electrical. Loading goes straight into `media`, so when the second medium fails the
    // first slot has already changed.
    const std::pair<uint8_t, std::shared_ptr<Medium>*> slots[] = {{optical_flag, &media.optical},
                                                                 {electrical_flag, &media.electrical}};
    for (const auto& [flag, slot] : slots) {
        if (!(flags & flag)) {
            // Clears what the pair held before; a bit of 0 means there is no offset to read for
            // this slot.
            slot->reset();
            continue;
        }
        const uint64_t offset = read_varint(stream);
        *slot = stream.load_object<Medium>(offset, true, "Medium", error);
        if (!*slot) return false;
    }
    return true;
}

std::shared_ptr<Medium> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Medium*) {
    const uint64_t count = stream.read_varint();
    // The count is checked against the stream before it sizes the string.
    if (!stream.check_count(count, 1)) return nullptr;
    std::string bytes(count, '\0');
    if (!stream.read_bytes(bytes.data(), count)) return nullptr;
    const Medium* reader = prototype(error);
    if (!reader) return nullptr;
    // The count and bytes are stored alike in both cases; the format version just picks the
    // decoder.
    auto medium = stream.format_version >= 4 ? reader->read_bytes(bytes) : reader->read_legacy_bytes(bytes);
    if (!medium) error.error(deserialization_error);
    return medium;
}

bool qlf6_read_media(Qlf6Stream& stream, Media& media, ErrorHandler& error) {
    // Below version 3 there is no byte to read; the value 1 makes the code load the optical medium
    // and leave the electrical one empty.
    const uint8_t presence = stream.format_version >= 3 ? stream.read_u8() : 1;
    Media read;
    if (presence & 1) {
        read.optical = stream.load_reference<Medium>(Qlf6Stream::medium_kind, error);
        if (!read.optical) return false;
    }
    if (presence & 2) {
        read.electrical = stream.load_reference<Medium>(Qlf6Stream::medium_kind, error);
        if (!read.electrical) return false;
    }
    media = std::move(read);
    return true;
}

namespace {
// Namespace-scope objects, constructed during static initialization: one for the class record, one
// for the kind record of the older format.
const ClassRegistrar medium_record(make_class_record<Medium>(TypeId::Medium));
const Qlf6KindRegistrar medium_kind(make_qlf6_kind_record<Medium>(Qlf6Stream::medium_kind));
}  // namespace

}  // namespace zelk
