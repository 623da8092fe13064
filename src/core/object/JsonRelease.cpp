/*
 * Clears each array or object after its children, recursing at most json_release_depth levels,
 * which also bounds the stack used.
 */
#include "object/JsonRelease.hpp"

namespace zelk {

namespace {

void release_from(nlohmann::json& value, size_t depth) noexcept {
    if (depth == 0) return;
    if (auto* array = value.get_ptr<nlohmann::json::array_t*>()) {
        for (nlohmann::json& item : *array) release_from(item, depth - 1);
        // The items are empty containers or leaves by now, unless the depth ran out below them.
        array->clear();
    } else if (auto* object = value.get_ptr<nlohmann::json::object_t*>()) {
        for (auto& [key, item] : *object) release_from(item, depth - 1);
        object->clear();
    }
}

}  // namespace

void release_json(nlohmann::json& value) noexcept { release_from(value, json_release_depth); }

}  // namespace zelk
