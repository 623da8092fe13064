#pragma once
#include <nlohmann/json.hpp>

namespace zelk {

// Empties a JSON value from its leaves up, so that destroying it allocates
// nothing. The JSON library's destructor moves the children of a non-empty
// array or object to a work list it allocates, and an allocation failing in
// a destructor ends the process. Values nest deeper than any document the
// store accepts only beyond json_release_depth; deeper levels are left to
// the library.
void release_json(nlohmann::json& value) noexcept;

// As deep as the store accepts a document (store_max_json_depth).
inline constexpr size_t json_release_depth = 2048;

// Releases a JSON value (release_json) as its scope ends. Declared after the
// value, it runs before the value's destructor, on every way out.
class JsonRelease {
public:
    explicit JsonRelease(nlohmann::json& value) noexcept : value_(value) {}
    JsonRelease(const JsonRelease&) = delete;
    JsonRelease& operator=(const JsonRelease&) = delete;
    ~JsonRelease() { release_json(value_); }

private:
    nlohmann::json& value_;
};

}  // namespace zelk
