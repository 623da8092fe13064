#pragma once
#include <concepts>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "object/JsonRelease.hpp"

namespace zelk {
class JsonTree;
}  // namespace zelk

// A JsonTree becomes a JSON value only as the value it is: never through the
// library's conversions of other types, which would otherwise take it for an
// array of its elements or a string.
template <>
struct nlohmann::adl_serializer<zelk::JsonTree> {};

namespace zelk {

// A JSON value that is taken apart from its leaves up (release_json) when it
// goes, so that dropping it never allocates. The JSON library's destructor
// allocates a work list for any non-empty array or object, and a failure
// there, while an earlier failure unwinds, ends the process. So every value
// that may hold a tree is a JsonTree, never a plain JSON value: locals,
// results of functions that build, members and container elements.
//
// Building follows three rules, so that no part of a tree is ever held, even
// for a moment, by a plain value the library would destroy:
//  - members go in with json_set and array items with json_append, which
//    hold the value in a JsonTree until it has its place (`out["a"] = v`
//    moves v into a plain parameter before the member is made, and a plain
//    temporary given to push_back is dropped by the library when the
//    array cannot grow); JsonTree refuses both forms;
//  - initializer lists (json::array({...}), {{"key", value}}) hold leaves
//    only: their elements are plain values (json_array takes trees);
//  - copies of trees are made with json_copy.
class JsonTree : public nlohmann::json {
public:
    JsonTree() noexcept = default;
    JsonTree(nlohmann::json&& value) noexcept : nlohmann::json(std::move(value)) {}
    JsonTree(JsonTree&& other) noexcept : nlohmann::json(std::move(static_cast<nlohmann::json&>(other))) {}
    // A value the library makes from a C++ value: numbers, strings, null,
    // flat containers of them (the library's own conversion of nested ones
    // would leave a part made to its destructor when it fails). JSON values
    // are moved in or copied by json_copy.
    template <typename T>
        requires(!std::is_base_of_v<nlohmann::json, std::remove_cvref_t<T>> &&
                 std::is_constructible_v<nlohmann::json, T>)
    JsonTree(T&& value) : nlohmann::json(std::forward<T>(value)) {}
    JsonTree(const JsonTree&) = delete;

    JsonTree& operator=(JsonTree&& other) noexcept { return *this = static_cast<nlohmann::json&&>(other); }
    JsonTree& operator=(nlohmann::json&& other) noexcept {
        release_json(*this);
        swap(other);
        return *this;
    }
    template <typename T>
        requires(!std::is_base_of_v<nlohmann::json, std::remove_cvref_t<T>> &&
                 std::is_constructible_v<nlohmann::json, T>)
    JsonTree& operator=(T&& value) {
        return *this = nlohmann::json(std::forward<T>(value));
    }
    JsonTree& operator=(const JsonTree&) = delete;

    ~JsonTree() { release_json(*this); }

    // Reading as the library does; members and items are added with json_set
    // and json_append.
    template <typename Key>
    const nlohmann::json& operator[](Key&& key) const {
        return nlohmann::json::operator[](std::forward<Key>(key));
    }
    template <typename Key>
    nlohmann::json& operator[](Key&&) = delete;
    template <typename... Args>
    void push_back(Args&&...) = delete;
    template <typename... Args>
    void emplace_back(Args&&...) = delete;
    template <typename... Args>
    void operator+=(Args&&...) = delete;
};

// object[key] = value (object may be null, which becomes an object; a member
// already there is replaced). When the member cannot be made, `value` stays
// whole with the caller.
void json_set(nlohmann::json& object, std::string_view key, JsonTree&& value);

// array.push_back(value) (array may be null, which becomes an array). When
// the array cannot grow, `value` stays whole with the caller.
void json_append(nlohmann::json& array, JsonTree&& value);

// The array [first, second, ...] of values that may be trees: each is held
// in a JsonTree until the array holds it (unlike json::array({...}), whose
// elements are plain values).
JsonTree json_array(JsonTree&& first, JsonTree&& second);
JsonTree json_array(JsonTree&& first, JsonTree&& second, JsonTree&& third);

// A deep copy, built leaves first into a JsonTree, so that a copy that fails
// part way drops only what it made (the library's own copy would leave its
// partial subtrees to its destructor). Nesting beyond json_release_depth is
// copied by the library.
JsonTree json_copy(const nlohmann::json& value);

}  // namespace zelk
