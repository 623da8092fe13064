#include "object/JsonTree.hpp"

#include <string>

namespace zelk {

namespace {

JsonTree copy_from(const nlohmann::json& value, size_t depth) {
    if (depth == 0) return nlohmann::json(value);
    if (const auto* array = value.get_ptr<const nlohmann::json::array_t*>()) {
        JsonTree out = nlohmann::json::array();
        out.get_ref<nlohmann::json::array_t&>().reserve(array->size());
        for (const nlohmann::json& item : *array) json_append(out, copy_from(item, depth - 1));
        return out;
    }
    if (const auto* object = value.get_ptr<const nlohmann::json::object_t*>()) {
        JsonTree out = nlohmann::json::object();
        for (const auto& [key, item] : *object) json_set(out, key, copy_from(item, depth - 1));
        return out;
    }
    return nlohmann::json(value);
}

}  // namespace

void json_set(nlohmann::json& object, std::string_view key, JsonTree&& value) {
    // The library turns null into an object by typing it first and
    // allocating after: a failure there would leave an object without its
    // map.
    if (object.is_null()) object = nlohmann::json::object();
    nlohmann::json& member = object[std::string(key)];
    release_json(member);
    member.swap(value);
}

void json_append(nlohmann::json& array, JsonTree&& value) {
    if (array.is_null()) array = nlohmann::json::array();
    // The library's push_back leaves the value as it was when the array
    // cannot grow.
    array.push_back(std::move(static_cast<nlohmann::json&>(value)));
}

JsonTree json_array(JsonTree&& first, JsonTree&& second) {
    JsonTree out = nlohmann::json::array();
    out.get_ref<nlohmann::json::array_t&>().reserve(2);
    json_append(out, std::move(first));
    json_append(out, std::move(second));
    return out;
}

JsonTree json_array(JsonTree&& first, JsonTree&& second, JsonTree&& third) {
    JsonTree out = nlohmann::json::array();
    out.get_ref<nlohmann::json::array_t&>().reserve(3);
    json_append(out, std::move(first));
    json_append(out, std::move(second));
    json_append(out, std::move(third));
    return out;
}

JsonTree json_copy(const nlohmann::json& value) { return copy_from(value, json_release_depth); }

}  // namespace zelk
