// The store document's configuration snapshot.
#include <exception>

#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "object/Config.hpp"
#include "object/Native.hpp"
#include "object/StoredNumbers.hpp"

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
    json data;
    if (!value->write_json_body(data, store, error)) {
        error.error(message);
        return false;
    }
    out = json::object();
    out["data"] = std::move(data);
    out["type"] = value->type_id();
    out["type_version"] = "0.0";
    return true;
}

}  // namespace

bool Config::to_json(json& out, Store& store, ErrorHandler& error) const {
    try {
        json technology = nullptr;
        if (default_technology) {
            // ---- Technology (subsystem 6) does not exist yet. When it does:
            // technology = store.write(default_technology, false, error);
            error.error("Writing 'Technology' objects to a store is not supported.");
            return false;
        }
        json time_steppers, kwargs;
        if (!native_member(default_time_steppers, store, error, "Error converting 'default_time_steppers'",
                           time_steppers))
            return false;
        if (!native_member(default_kwargs, store, error, "Error converting 'default_kwargs'", kwargs)) return false;

        json result = json::object();
        result["default_kwargs"] = std::move(kwargs);
        result["default_technology"] = std::move(technology);
        result["default_time_steppers"] = std::move(time_steppers);
        result["grid"] = grid;
        result["mesh_refinement"] = stored_number_to_json(default_mesh_refinement);
        result["tolerance"] = tolerance;
        out = std::move(result);
        return true;
    } catch (const std::exception& e) {
        error.error(e.what());
        return false;
    }
}

}  // namespace zelk
