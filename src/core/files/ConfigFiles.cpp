// Stored forms of the configuration: the design-file block and the store
// document's snapshot.
#include "files/ConfigFiles.hpp"

#include <exception>
#include <new>
#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/NativeFiles.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"
#include "object/Native.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// The native JSON form of one configured Python-backed value, null when none
// is configured; false (after recording `message`) when its body fails.
bool native_member(const std::shared_ptr<Native>& value, Store& store, ErrorHandler& error, const char* message,
                   json& out) {
    if (!value) {
        out = nullptr;
        return true;
    }
    JsonTree data;
    if (!value->write_json_body(data, store, error)) {
        error.error(message);
        return false;
    }
    out = json::object();
    json_set(out, "data", std::move(data));
    json_set(out, "type", value->type_id());
    json_set(out, "type_version", "0.0");
    return true;
}

// What a writer walks of the configuration, taken once at its start and held
// for the whole write: writing the technology or a dict runs Python code,
// during which another thread may set the configuration and drop the last
// owner of what was configured.
struct HeldConfig {
    explicit HeldConfig(const Config& config)
        : grid(config.grid),
          tolerance(config.tolerance),
          mesh_refinement(config.default_mesh_refinement),
          technology(config.default_technology),
          time_steppers(config.default_time_steppers),
          kwargs(config.default_kwargs) {}

    int64_t grid, tolerance;
    double mesh_refinement;
    std::shared_ptr<BaseType> technology;
    std::shared_ptr<Native> time_steppers, kwargs;
};

// The default technology's record, found by type id: its class lies above
// this layer.
const ClassRecord* technology_record(ErrorHandler& error) {
    const ClassRecord* record = find_class_record(static_cast<uint8_t>(TypeId::Technology));
    if (!record) error.error("Writing 'Technology' objects is not supported.");
    return record;
}

}  // namespace

bool write_config_block(std::ostream& out, QlfStream& stream, const Config& config, ErrorHandler& error) {
    const HeldConfig held(config);
    write_signed_varint(out, held.grid);
    write_signed_varint(out, held.tolerance);
    write_f64(out, held.mesh_refinement);
    uint64_t technology = 0;
    if (held.technology) {
        const ClassRecord* record = technology_record(error);
        if (!record) return false;
        technology = record->store(stream, held.technology, false, error);
        if (technology == 0) return false;
    }
    write_varint(out, technology);
    write_varint(out, stream.store_object(held.time_steppers, false, error));
    write_varint(out, stream.store_object(held.kwargs, false, error));
    return true;
}

bool config_to_json(json& out, Store& store, const Config& config, ErrorHandler& error) {
    try {
        const HeldConfig held(config);
        JsonTree technology = nullptr;
        if (held.technology) {
            const ClassRecord* record = technology_record(error);
            if (!record) return false;
            std::string id = record->write(store, held.technology, false, error);
            if (id.empty()) return false;
            technology = std::move(id);
        }
        JsonTree time_steppers, kwargs;
        if (!native_member(held.time_steppers, store, error, "Error converting 'default_time_steppers'",
                           time_steppers))
            return false;
        if (!native_member(held.kwargs, store, error, "Error converting 'default_kwargs'", kwargs))
            return false;

        JsonTree result = json::object();
        json_set(result, "default_kwargs", std::move(kwargs));
        json_set(result, "default_technology", std::move(technology));
        json_set(result, "default_time_steppers", std::move(time_steppers));
        json_set(result, "grid", held.grid);
        json_set(result, "mesh_refinement", stored_number_to_json(held.mesh_refinement));
        json_set(result, "tolerance", held.tolerance);
        out = std::move(result);
        return true;
    } catch (const std::bad_alloc&) {
        error.memory_error("Not enough memory to store the configuration.");
        return false;
    } catch (const std::exception& e) {
        error.error(e.what());
        return false;
    }
}

}  // namespace zelk
