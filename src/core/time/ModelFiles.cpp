// Stored forms of zelk::Model: the envelope around the bridge-defined body.
#include "time/ModelFiles.hpp"

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/ParametricDataFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/Config.hpp"
#include "object/JsonTree.hpp"
#include "object/Properties.hpp"
#include "time/TimeStepperFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t model_class_version = 1;
constexpr uint8_t model_type = static_cast<uint8_t>(TypeId::Model);
// Four strings of at least one length byte and two doubles.
constexpr uint64_t min_port_bytes = 4 + 16;

const char no_prototype[] = "Unable to read model: no model prototype is set.";

}  // namespace

// The record has no field tags, so the order of writes here must stay in step with the order of
// reads in qlf_read.
bool qlf_write(QlfStream& stream, std::ostream& out, const Model& model, ErrorHandler& error) {
    // Records referred to are written first: the stepper before the head.
    const uint64_t stepper = stream.store_object(model.time_stepper, false, error);
    // Stops before the first byte of this record goes out, as the reference would be unusable.
    if (error.has_error()) return false;
    stream.write_object_header(out, model, model_class_version, error);
    write_varint(out, stepper);
    const LumpedPortMap* ports = model.lumped_port_map();
    // What marks a model as lumped is that it has a port map, not that the map has entries: an
    // empty map still writes flag 1 and count 0.
    write_u8(out, ports ? 1 : 0);
    if (ports) {
        write_varint(out, ports->size());
        for (const auto& [name, port] : *ports) {
            write_string(out, name);
            write_string(out, port.signal_terminal);
            write_string(out, port.reference_terminal);
            write_f64(out, port.impedance.real());
            write_f64(out, port.impedance.imag());
        }
    }
    return model.write_qlf_body(out, stream, error);
}

// Keeps the stepper, properties and ports in locals, because they precede the body in the stream
// and the model exists only once the prototype has read that body. The unnamed Model* carries no
// data; its type tells this overload apart from readers of other types.
std::shared_ptr<Model> qlf_read(QlfStream& stream, ErrorHandler& error, Model*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(model_type, model_class_version, properties, error)) return nullptr;
    const uint64_t stepper_offset = read_varint(stream);
    // Tested before the offset is used, so that a value from a failed read is not followed as a
    // reference.
    if (!stream.good()) {
        error.error(qlf_record_error_message(model_type));
        return nullptr;
    }
    std::shared_ptr<TimeStepper> stepper =
        stepper_offset == 0 ? nullptr : stream.load_object<TimeStepper>(stepper_offset, false, "TimeStepper", error);
    bool lumped = false;
    LumpedPortMap ports;
    // Records of class version 0 have no flag byte; reading one there would take the first byte of
    // the body. Such a record is treated as not lumped.
    if (stream.type_versions[model_type] != 0) lumped = stream.read_u8() != 0;
    if (lumped) {
        const uint64_t count = read_varint(stream);
        // The count comes from the stream, so it is held against what the stream can supply before
        // it drives the loop.
        if (!stream.can_hold(count, min_port_bytes)) {
            error.error(qlf_record_error_message(model_type));
            return nullptr;
        }
        for (uint64_t i = 0; i < count; ++i) {
            std::string name = stream.read_string();
            LumpedPort port;
            port.signal_terminal = stream.read_string();
            port.reference_terminal = stream.read_string();
            double re = stream.read_f64();
            double im = stream.read_f64();
            port.impedance = {re, im};
            // If a name occurs twice, the later port wins.
            ports.insert_or_assign(std::move(name), std::move(port));
        }
    }
    // One test covers the flag and every port read above; it has to come before the prototype
    // continues on the same stream.
    if (!stream.good()) {
        error.error(qlf_record_error_message(model_type));
        return nullptr;
    }
    if (!config.model_prototype) {
        error.error(no_prototype);
        return nullptr;
    }
    // The body starts exactly where the envelope ends, so all envelope fields must have been
    // consumed by now.
    std::shared_ptr<Model> model = config.model_prototype->read_qlf_body(stream, error);
    if (!model) return nullptr;
    model->time_stepper = std::move(stepper);
    model->set_properties(std::move(properties));
    if (lumped) {
        // The flag and the object that the prototype built must agree, since the ports need a map
        // to go into. The assignment replaces the whole map, including entries the body reader may
        // have put there. Without the flag the model's own map is left alone.
        LumpedPortMap* target = model->lumped_port_map();
        if (!target) {
            error.error("Invalid QLF stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
            return nullptr;
        }
        *target = std::move(ports);
    }
    return model;
}

JsonTree json_write(Store& store, const Model& model, ErrorHandler& error) {
    JsonTree out;
    if (!model.write_json_body(out, store, error)) {
        error.error("Error in Model serialization.");
        return nullptr;
    }
    // A body writer may leave something other than an object; it is replaced by an empty one so
    // that the named members below have a place.
    if (!out.is_object()) out = json::object();
    json_set(out, "type", model.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "time_stepper",
             model.time_stepper ? time_stepper_to_json(model.time_stepper, store, error) : JsonTree(nullptr));
    json_set(out, "properties", json_properties(store, model, error));
    const LumpedPortMap* ports = model.lumped_port_map();
    json_set(out, "base_class", ports ? "LumpedModel" : "Model");
    if (ports) {
        JsonTree map = json::object();
        for (const auto& [name, port] : *ports) {
            JsonTree entry = json::object();
            json_set(entry, "signal_terminal", port.signal_terminal);
            // Ground becomes null, which json_read turns back into no_reference_terminal, so the
            // internal marker does not appear in the JSON.
            json_set(entry, "reference_terminal",
                     port.ground_referenced() ? JsonTree(nullptr) : JsonTree(port.reference_terminal));
            json_set(entry, "impedance", json::array({port.impedance.real(), port.impedance.imag()}));
            json_set(map, name, std::move(entry));
        }
        json_set(out, "port_map", std::move(map));
    }
    return out;
}

// Unlike qlf_read, this builds the model first, as the prototype gets the whole JSON value and
// picks out its own members; the envelope is then applied on top. Wrong types and forms are
// reported through the error handler, while a missing "type" or "time_stepper" throws from at().
std::shared_ptr<Model> json_read(Store& store, const json& value, ErrorHandler& error, Model*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != model_type) {
        error.error(type_mismatch_message("Model", type));
        return nullptr;
    }
    if (!config.model_prototype) {
        error.error(no_prototype);
        return nullptr;
    }
    std::shared_ptr<Model> model = config.model_prototype->read_json_body(value, store, error);
    if (!model) return nullptr;
    // A null member leaves the model's stepper as the prototype's reader set it.
    if (const json& stepper = value.at("time_stepper"); !stepper.is_null())
        model->time_stepper = time_stepper_from_json(stepper, store, error);
    if (!read_json_properties(store, value, *model, error)) return nullptr;
    // A missing "base_class" counts as "Model". In that case the function returns before looking
    // at "port_map", even if there is one.
    auto base = value.find("base_class");
    const std::string base_class = base == value.end() ? std::string("Model") : base->get<std::string>();
    if (base_class == "Model") return model;
    if (base_class != "LumpedModel") {
        error.error("Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'.");
        return nullptr;
    }
    LumpedPortMap* ports = model->lumped_port_map();
    if (!ports) {
        error.error("Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel.");
        return nullptr;
    }
    auto map = value.find("port_map");
    if (map == value.end() || !map->is_object()) {
        error.error("Invalid model JSON: lumped model must contain an object-valued 'port_map'.");
        return nullptr;
    }
    // Ports are merged into the map the model already has: equal names are overwritten and other
    // entries stay, whereas qlf_read replaces the map.
    for (const auto& [name, entry] : map->items()) {
        LumpedPort port;
        port.signal_terminal = entry.at("signal_terminal").get<std::string>();
        const json& reference = entry.at("reference_terminal");
        port.reference_terminal = reference.is_null() ? no_reference_terminal : reference.get<std::string>();
        const json& impedance = entry.at("impedance");
        // A plain number is accepted as a real impedance, so 50 and [50, 0] both give 50 + 0i;
        // json_write uses the pair form only.
        if (impedance.is_array())
            port.impedance = {impedance.at(0).get<double>(), impedance.at(1).get<double>()};
        else
            port.impedance = {impedance.get<double>(), 0.0};
        (*ports)[name] = std::move(port);
    }
    return model;
}

std::shared_ptr<Model> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Model*) {
    // The stream is tested after the byte is read, so a failed read also ends here with null and
    // no report.
    if (stream.read_u8() != 0 || !stream.good()) return nullptr;
    if (!config.model_prototype) {
        error.error(no_prototype);
        return nullptr;
    }
    std::shared_ptr<Model> model = config.model_prototype->read_qlf6(stream, error);
    if (!model) return nullptr;
    // Must follow the model and precede the trailer, as all three are read in sequence from one
    // stream. Without parametric data the model just read is dropped.
    model->parametric_data = read_parametric_data_qlf6(stream, error);
    if (!model->parametric_data) return nullptr;
    stream.read_trailer(*model);
    return model;
}

namespace {
const ClassRegistrar model_record(make_class_record<Model>(TypeId::Model));
const Qlf6KindRegistrar model_kind(make_qlf6_kind_record<Model>(Qlf6Stream::model_kind));
}  // namespace

}  // namespace zelk
