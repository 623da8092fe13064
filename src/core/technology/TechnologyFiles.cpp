// JSON form and design-file record of zelk::Technology.
#include "technology/TechnologyFiles.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/ParametricDataFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredBytes.hpp"
#include "object/JsonTree.hpp"
#include "technology/ExtrusionSpecFiles.hpp"
#include "technology/LayerSpecFiles.hpp"
#include "technology/MediumFiles.hpp"
#include "technology/PortSpecFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Turns a Technology into JSON and into a qlf record, and rebuilds it from either form or from the
// older record behind a Qlf6Stream. Each reader fills a fresh Technology member by member and
// hands it out after the last one has loaded, so a caller gets a whole object or null. The binary
// forms carry no member names, so a reader must take the members in exactly the order they were
// written. Problems go to the shared ErrorHandler, while JSON of the wrong shape throws. The
// registrars at the end make the type known by its class id and its older kind code.
constexpr uint8_t technology_class_version = 0;
constexpr uint8_t technology_type = static_cast<uint8_t>(TypeId::Technology);
constexpr const char* same_layer_message = "A layer connection cannot name the same layer twice.";
// A named entry is a name and a reference, a byte each at least; a connection
// four numbers.
constexpr uint64_t min_entry_bytes = 2;
constexpr uint64_t min_connection_bytes = 4;

// What is walked while Python code runs (the media of the extrusion
// specifications, the parametric data), held for the whole write: meanwhile
// another thread may change the list or replace the data. The layer and port
// specifications are written without Python code; the background media hold
// themselves (media_to_json).
struct HeldMembers {
    // Copying the vector copies its shared pointers, so the loops walk a private list: a change to
    // the technology's own list neither invalidates their iterators nor frees a specification
    // still being written.
    explicit HeldMembers(const Technology& technology)
        : extrusion_specs(technology.extrusion_specs), parametric_data(technology.parametric_data) {}

    const std::vector<std::shared_ptr<ExtrusionSpec>> extrusion_specs;
    const std::shared_ptr<ParametricData> parametric_data;
};

// A layer is the two-element array [layer, datatype]; layer_from_json takes the same two
// positions.
JsonTree layer_json(const Layer& layer) { return json::array({layer.layer, layer.datatype}); }

// The bounds given to json_int64_within are what make the narrowing casts lossless. A missing
// element throws from at().
Layer layer_from_json(const json& value) {
    return Layer{static_cast<uint32_t>(json_int64_within(value.at(0), 0, UINT32_MAX, "Layer number")),
                 static_cast<uint32_t>(json_int64_within(value.at(1), 0, UINT32_MAX, "Layer number"))};
}

// The entries become an array of [name, specification] pairs in the map's byte order of names, so
// equal maps list their entries in the same sequence. Errors of single specifications are not
// tested here; json_write looks at the handler once at its end.
template <typename Map>
JsonTree named_json(Store& store, const Map& entries, ErrorHandler& error) {
    JsonTree out = json::array();
    for (const auto& [name, spec] : entries)
        json_append(out, json_array(stored_bytes_to_json(name), json_write(store, *spec, error)));
    return out;
}

// [name, specification] pairs; the first entry of a name stays.
template <typename Map>
bool named_from_json(Store& store, const json& value, Map& entries, ErrorHandler& error) {
    using Spec = typename Map::mapped_type::element_type;
    for (const json& item : value) {
        // The null pointer carries no data: its type picks the json_read overload for the map's
        // kind of specification.
        auto spec = json_read(store, item.at(1), error, static_cast<Spec*>(nullptr));
        if (!spec || error.has_error()) return false;
        // emplace leaves an existing key alone. With two entries named "core", the second is still
        // parsed and can still fail the whole read, but its specification is then dropped.
        entries.emplace(stored_bytes_from_json(item.at(0)), std::move(spec));
    }
    return true;
}

// Reads a count of named references and loads each as a required `kind`.
template <typename Map>
bool named_from_qlf(QlfStream& stream, Map& entries, const char* kind, ErrorHandler& error) {
    using Spec = typename Map::mapped_type::element_type;
    const uint64_t count = read_varint(stream);
    // The count comes from the file, so it is held against what the stream can contain before the
    // loop trusts it: 1000 entries would need at least 2000 bytes.
    if (!stream.good() || !stream.can_hold(count, min_entry_bytes)) {
        error.error(qlf_record_error_message(technology_type));
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        const uint64_t offset = read_varint(stream);
        // Tested before the offset is used, so that a number from a failed read is never followed
        // to another record.
        if (!stream.good()) {
            error.error(qlf_record_error_message(technology_type));
            return false;
        }
        auto spec = stream.load_object<Spec>(offset, true, kind, error);
        // A specification that did load still counts as failed when the handler holds an error.
        if (!spec || error.has_error()) {
            // A record of another class loads as nothing, without a report.
            error.error(qlf_record_error_message(technology_type));
            return false;
        }
        entries.emplace(std::move(name), std::move(spec));
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

JsonTree json_write(Store& store, const Technology& technology, ErrorHandler& error) {
    // Taken before the first member is written, so that the extrusion specifications and the
    // parametric data both come from the same moment.
    const HeldMembers held(technology);
    JsonTree out = json::object();
    json_set(out, "layers", named_json(store, technology.layers, error));
    JsonTree extrusion_specs = json::array();
    for (const auto& spec : held.extrusion_specs) json_append(extrusion_specs, json_write(store, *spec, error));
    json_set(out, "extrusion_specs", std::move(extrusion_specs));
    json_set(out, "ports", named_json(store, technology.ports, error));
    // The key is present even when there is no parametric data, because json_read fetches it with
    // at(), which throws on a missing key. Real data takes the place of the null below.
    json_set(out, "parametric_data", nullptr);
    if (held.parametric_data) {
        JsonTree data;
        if (!held.parametric_data->write_json(data, store, error)) {
            error.error("Error serializing technology parametric data.");
            return nullptr;
        }
        json_set(out, "parametric_data", std::move(data));
    }
    JsonTree connections = json::array();
    // The set yields every pair once with its smaller layer first, so a connection between 2/0 and
    // 1/0 appears as [[1, 0], [2, 0]].
    for (const auto& [a, b] : technology.connected_layers)
        json_append(connections, json_array(layer_json(a), layer_json(b)));
    json_set(out, "connected_layers", std::move(connections));
    json_set(out, "background_media", media_to_json(store, technology.background_media, error));
    json_set(out, "name", stored_bytes_to_json(technology.name));
    json_set(out, "version", stored_bytes_to_json(technology.version));
    json_set(out, "properties", json_properties(store, technology, error));
    json_set(out, "type", technology.type_id());
    json_set(out, "type_version", "0.0");
    // Catches whatever the nested writers reported along the way, so a tree with a failed part is
    // dropped instead of returned.
    if (error.has_error()) return nullptr;
    return out;
}

// The unnamed last parameter only selects this overload. Members are fetched with at(), so a
// missing one throws, whereas content that is refused is reported to the handler and gives null.
std::shared_ptr<Technology> json_read(Store& store, const json& value, ErrorHandler& error, Technology*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != technology_type) {
        error.error(type_mismatch_message("Technology", type));
        return nullptr;
    }
    auto technology = std::make_shared<Technology>();
    technology->name = stored_bytes_from_json(value.at("name"));
    technology->version = stored_bytes_from_json(value.at("version"));

    // Older documents call the connections "connections".
    auto found = value.find("connected_layers");
    // With neither name present, at() throws: the list of connections is required, though it may
    // be empty.
    const json& connections = found != value.end() ? *found : value.at("connections");
    if (!connections.is_array()) throw std::runtime_error("Technology member 'connected_layers' must be an array.");
    // A first pass over the raw JSON values, so that one pair naming a layer twice refuses the
    // document before any connection is stored. [[1, 0], [1, 0]] stops here; [[1, 0], [1.5, 0]]
    // passes, becomes equal once converted, and is skipped by the second pass.
    for (const json& pair : connections) {
        if (pair.at(0) == pair.at(1)) {
            error.error(same_layer_message);
            return nullptr;
        }
    }
    for (const json& pair : connections) {
        // Fractional numbers are cut toward zero, which may make the two equal.
        if (auto connection = Technology::connection(layer_from_json(pair.at(0)), layer_from_json(pair.at(1))))
            technology->connected_layers.insert(*connection);
    }

    if (!media_from_json(store, value.at("background_media"), technology->background_media, error) ||
        error.has_error())
        return nullptr;
    const json& layers = value.at("layers");
    const json& extrusion_specs = value.at("extrusion_specs");
    const json& ports = value.at("ports");
    // The array test matters because nlohmann::json also iterates over other values: an object
    // would yield its member values and a plain number itself, and the loops would take those for
    // entries.
    if (!layers.is_array() || !extrusion_specs.is_array() || !ports.is_array())
        throw std::runtime_error("Technology members 'layers', 'extrusion_specs' and 'ports' must be arrays.");
    if (!named_from_json(store, layers, technology->layers, error)) return nullptr;
    technology->extrusion_specs.reserve(extrusion_specs.size());
    for (const json& item : extrusion_specs) {
        auto spec = json_read(store, item, error, static_cast<ExtrusionSpec*>(nullptr));
        if (!spec || error.has_error()) return nullptr;
        // Appending keeps the document's order, which is part of a technology's equality.
        technology->extrusion_specs.push_back(std::move(spec));
    }
    if (!named_from_json(store, ports, technology->ports, error)) return nullptr;

    const json& parametric = value.at("parametric_data");
    // Null stands for a technology without parametric data. Anything else has to load, or the
    // whole read fails.
    if (!parametric.is_null()) {
        technology->parametric_data =
            read_parametric_data_json(store, parametric, error, "Error parsing technology parametric data.");
        if (!technology->parametric_data) return nullptr;
    }
    if (!read_json_properties(store, value, *technology, error)) return nullptr;
    if (error.has_error()) return nullptr;
    return technology;
}

// ---------------------------------------------------------------------------
// qlf

bool qlf_write(QlfStream& stream, std::ostream& out, const Technology& technology, ErrorHandler& error) {
    // From here on the sequence of writes is the format. Moving, adding or dropping one needs the
    // same change in qlf_read.
    stream.write_object_header(out, technology, technology_class_version, error);
    write_string(out, technology.name);
    write_string(out, technology.version);
    write_varint(out, technology.layers.size());
    for (const auto& [name, spec] : technology.layers) {
        write_string(out, name);
        // The specification itself is not embedded: store_object yields the number that qlf_read
        // later passes to load_object as the offset.
        write_varint(out, stream.store_object(spec, false, error));
    }
    // Must come before the count is written: count and loop then use the same list. Were a
    // specification added to the technology's list meanwhile, a count of 3 followed by 4
    // references would shift everything after it.
    const HeldMembers held(technology);
    write_varint(out, held.extrusion_specs.size());
    for (const auto& spec : held.extrusion_specs) write_varint(out, stream.store_object(spec, false, error));
    write_varint(out, technology.ports.size());
    for (const auto& [name, spec] : technology.ports) {
        write_string(out, name);
        write_varint(out, stream.store_object(spec, false, error));
    }
    write_varint(out, technology.connected_layers.size());
    for (const auto& [a, b] : technology.connected_layers) {
        write_varint32(out, a.layer);
        write_varint32(out, a.datatype);
        write_varint32(out, b.layer);
        write_varint32(out, b.datatype);
    }
    if (!qlf_write_media(stream, out, technology.background_media, error)) return false;
    // One byte tells the reader whether parametric data follows, since the record has no other
    // sign of it.
    write_u8(out, held.parametric_data ? 1 : 0);
    if (held.parametric_data && !held.parametric_data->write_qlf(out, stream, error)) return false;
    return !error.has_error();
}

std::shared_ptr<Technology> qlf_read(QlfStream& stream, ErrorHandler& error, Technology*) {
    // The header delivers the properties first, but they are attached as the last step, once all
    // the other members have loaded.
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(technology_type, technology_class_version, properties, error)) return nullptr;
    // For places where the stream broke or a load may have failed without a report. Where the
    // callee has already reported its reason, the code returns null directly.
    auto fail = [&]() -> std::shared_ptr<Technology> {
        error.error(qlf_record_error_message(technology_type));
        return nullptr;
    };
    auto technology = std::make_shared<Technology>();
    technology->name = stream.read_string();
    technology->version = stream.read_string();
    if (!stream.good()) return fail();
    if (!named_from_qlf(stream, technology->layers, "LayerSpec", error)) return nullptr;
    const uint64_t extrusion_count = read_varint(stream);
    // The test has to precede reserve: otherwise a damaged count could request an enormous
    // allocation before a single reference is read.
    if (!stream.good() || !stream.can_hold(extrusion_count)) return fail();
    technology->extrusion_specs.reserve(extrusion_count);
    for (uint64_t i = 0; i < extrusion_count; ++i) {
        const uint64_t offset = read_varint(stream);
        if (!stream.good()) return fail();
        auto spec = stream.load_object<ExtrusionSpec>(offset, true, "ExtrusionSpec", error);
        if (!spec || error.has_error()) return fail();
        technology->extrusion_specs.push_back(std::move(spec));
    }
    if (!named_from_qlf(stream, technology->ports, "PortSpec", error)) return nullptr;

    const uint64_t connection_count = read_varint(stream);
    if (!stream.good() || !stream.can_hold(connection_count, min_connection_bytes)) return fail();
    for (uint64_t i = 0; i < connection_count; ++i) {
        // Read at 64 bits so that an oversized number can be seen and refused. Cast at once,
        // 4294967296 would turn into layer 0.
        uint64_t numbers[4];
        for (uint64_t& number : numbers) number = read_varint(stream);
        if (!stream.good()) return fail();
        for (uint64_t number : numbers)
            if (number > UINT32_MAX) return fail();
        const Layer a{static_cast<uint32_t>(numbers[0]), static_cast<uint32_t>(numbers[1])};
        const Layer b{static_cast<uint32_t>(numbers[2]), static_cast<uint32_t>(numbers[3])};
        // connection() puts the smaller layer first, so a record holding both 2/0 with 1/0 and 1/0
        // with 2/0 ends up with one entry. A pair of equal layers refuses the whole record here,
        // unlike in qlf6_read.
        auto connection = Technology::connection(a, b);
        if (!connection) {
            error.error(same_layer_message);
            return nullptr;
        }
        technology->connected_layers.insert(*connection);
    }

    // A false result without a reported error gets the general record message from fail(); an
    // error already reported is left as it is.
    if (!qlf_read_media(stream, technology->background_media, error)) return error.has_error() ? nullptr : fail();
    const uint8_t has_parametric_data = stream.read_u8();
    if (!stream.good()) return fail();
    // Any nonzero byte means that parametric data follows; qlf_write itself writes 1.
    if (has_parametric_data) {
        technology->parametric_data = read_parametric_data_qlf(stream, error);
        if (!technology->parametric_data) return nullptr;
    }
    if (!stream.good()) return fail();
    if (error.has_error()) return nullptr;
    technology->set_properties(std::move(properties));
    return technology;
}

std::shared_ptr<Technology> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Technology*) {
    auto technology = std::make_shared<Technology>();
    technology->name = stream.read_string();
    technology->version = stream.read_string();

    // A named entry is at least its name's length byte and a reference.
    uint64_t count = stream.read_varint();
    if (!stream.check_count(count, 2)) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        auto spec = stream.load_reference<LayerSpec>(Qlf6Stream::layer_spec_kind, error);
        if (!spec) return nullptr;
        technology->layers.emplace(std::move(name), std::move(spec));
    }
    count = stream.read_varint();
    // An extrusion specification has no name, so an entry is just a reference of at least one
    // byte.
    if (!stream.check_count(count, 1)) return nullptr;
    technology->extrusion_specs.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        auto spec = stream.load_reference<ExtrusionSpec>(Qlf6Stream::extrusion_spec_kind, error);
        if (!spec) return nullptr;
        technology->extrusion_specs.push_back(std::move(spec));
    }
    count = stream.read_varint();
    if (!stream.check_count(count, 2)) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        auto spec = stream.load_reference<PortSpec>(Qlf6Stream::port_spec_kind, error);
        if (!spec) return nullptr;
        technology->ports.emplace(std::move(name), std::move(spec));
    }
    // Records before version 3 have no connections, so connected_layers stays empty. Reading a
    // count there would swallow the first bytes of the background media.
    if (stream.format_version >= 3) {
        count = stream.read_varint();
        if (!stream.check_count(count, 4)) return nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            // The braces matter: a braced list is evaluated left to right, so layer is read before
            // datatype. Function arguments in parentheses would carry no such guarantee.
            const Layer a{static_cast<uint32_t>(stream.read_varint()), static_cast<uint32_t>(stream.read_varint())};
            const Layer b{static_cast<uint32_t>(stream.read_varint()), static_cast<uint32_t>(stream.read_varint())};
            // Smaller layer first; a pair naming one layer twice is dropped.
            if (auto pair = Technology::connection(a, b)) technology->connected_layers.insert(*pair);
        }
    }
    if (!qlf6_read_media(stream, technology->background_media, error)) return nullptr;
    technology->parametric_data = read_parametric_data_qlf6(stream, error);
    // No flag byte precedes the parametric data in this form, so a null result is a failure and
    // not an absence.
    if (!technology->parametric_data) return nullptr;
    stream.read_trailer(*technology);
    return technology;
}

namespace {
// Nothing uses these constants by name; their constructors do the registering during static
// initialization.
const ClassRegistrar technology_record(make_class_record<Technology>(TypeId::Technology));
const Qlf6KindRegistrar technology_kind(make_qlf6_kind_record<Technology>(Qlf6Stream::technology_kind));
}  // namespace

}  // namespace zelk
