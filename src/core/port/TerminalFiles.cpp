// JSON form and design-file record of zelk::Terminal.
#include "port/TerminalFiles.hpp"

#include <cstdint>
#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "geometry/StructureDispatch.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Passed to both the header writer and the header reader below, so the two sides agree on one
// version.
constexpr uint8_t terminal_class_version = 0;
constexpr uint8_t terminal_type = static_cast<uint8_t>(TypeId::Terminal);
// Layer and datatype are held in 32 bits. The readers check against this limit before narrowing,
// as 4294967296 would otherwise wrap to layer 0.
constexpr uint64_t max_layer_number = std::numeric_limits<uint32_t>::max();
constexpr const char* missing_structure_message = "Terminal without a structure.";

}  // namespace

// A terminal without a structure is refused before anything is built, which matches json_read,
// where a null structure is an error.
JsonTree json_write(Store& store, const Terminal& terminal, ErrorHandler& error) {
    if (!terminal.structure) {
        error.error(missing_structure_message);
        return nullptr;
    }
    JsonTree out = json::object();
    json_set(out, "properties", json_properties(store, terminal, error));
    json_set(out, "routing_layer", json::array({terminal.routing_layer.layer, terminal.routing_layer.datatype}));
    json_set(out, "structure", json_write(store, *terminal.structure, error));
    json_set(out, "type", terminal.type_id());
    json_set(out, "type_version", "0.0");
    // One check after all fields covers the properties and the structure together, and a partly
    // built object is dropped.
    if (error.has_error()) return nullptr;
    return out;
}

// The type is verified before other fields are read. Problems reach the caller in two ways:
// missing keys throw from at(), and the cases tested here set error and give null. The unnamed
// pointer only selects the overload.
std::shared_ptr<Terminal> json_read(Store& store, const json& value, ErrorHandler& error, Terminal*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != terminal_type) {
        error.error(type_mismatch_message("Terminal", type));
        return nullptr;
    }
    auto terminal = std::make_shared<Terminal>();
    const json& layer = value.at("routing_layer");
    terminal->routing_layer = {
        static_cast<uint32_t>(json_int64_within(layer.at(0), 0, max_layer_number, "Terminal routing layer")),
        static_cast<uint32_t>(json_int64_within(layer.at(1), 0, max_layer_number, "Terminal routing layer"))};
    const json& structure = value.at("structure");
    if (structure.is_null()) {
        error.error("Terminal record without a structure.");
        return nullptr;
    }
    terminal->structure = json_read(store, structure, error, static_cast<Structure*>(nullptr));
    if (!terminal->structure) return nullptr;
    if (!read_json_properties(store, value, *terminal, error)) return nullptr;
    // The handler should hold no error on entry, since an earlier one would discard a terminal
    // that was read correctly.
    if (error.has_error()) return nullptr;
    return terminal;
}

// The record is the object header, then layer, datatype and structure reference as varints.
// qlf_read takes them in this order, so a change to either function needs the same change in the
// other.
bool qlf_write(QlfStream& stream, std::ostream& out, const Terminal& terminal, ErrorHandler& error) {
    if (!terminal.structure) {
        error.error(missing_structure_message);
        return false;
    }
    stream.write_object_header(out, terminal, terminal_class_version, error);
    // Zero means the structure was not stored, so it is never written as a reference. The header
    // is already in out at that point, and a caller that gets false is left with an incomplete
    // record there.
    const uint64_t structure = stream.store_object(terminal.structure, false, error);
    if (structure == 0) return false;
    write_varint32(out, terminal.routing_layer.layer);
    write_varint32(out, terminal.routing_layer.datatype);
    write_varint(out, structure);
    return !error.has_error();
}

std::shared_ptr<Terminal> qlf_read(QlfStream& stream, ErrorHandler& error, Terminal*) {
    // The header is read before the terminal exists, so the properties wait here until
    // set_properties hands them over at the end.
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(terminal_type, terminal_class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<Terminal> {
        error.error(qlf_record_error_message(terminal_type));
        return nullptr;
    };
    const uint64_t layer = read_varint(stream);
    const uint64_t datatype = read_varint(stream);
    const uint64_t offset = read_varint(stream);
    // The three numbers are read first and tested together, before the offset is used to load
    // anything.
    if (!stream.good() || layer > max_layer_number || datatype > max_layer_number) return fail();
    auto structure = stream.load_object<Structure>(offset, true, "Structure", error);
    // A failure that loading has already reported returns directly, so fail() does not add a
    // second message to it.
    if (error.has_error()) return nullptr;
    // A reference to an object of another class loads nothing and reports nothing.
    if (!structure) return fail();
    auto terminal = std::make_shared<Terminal>(Layer{static_cast<uint32_t>(layer), static_cast<uint32_t>(datatype)},
                                               std::move(structure));
    terminal->set_properties(std::move(properties));
    return terminal;
}

std::shared_ptr<Terminal> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Terminal*) {
    // The byte is read to move the stream on to the layer, and its value is not used. The reads
    // must stay in this order: byte, layer, structure reference, trailer.
    stream.read_u8();
    const Layer layer = read_qlf6_layer(stream);
    auto structure = stream.load_reference<Structure>(Qlf6Stream::structure_kind, error);
    // Returns null without adding a message of its own; any report is left to load_reference.
    if (!structure) return nullptr;
    auto terminal = std::make_shared<Terminal>(layer, std::move(structure));
    // The trailer is read into the terminal, so it has to wait until the terminal has been made.
    stream.read_trailer(*terminal);
    return terminal;
}

namespace {
// These two objects exist for the effect of their constructors, which run during static
// initialization. Nothing else here refers to them, but removing them would leave the terminal
// records unregistered.
const ClassRegistrar terminal_record(make_class_record<Terminal>(TypeId::Terminal));
const Qlf6KindRegistrar terminal_kind(make_qlf6_kind_record<Terminal>(Qlf6Stream::terminal_kind));
}  // namespace

}  // namespace zelk
