#pragma once
#include <nlohmann/json.hpp>

namespace zelk {

// Empties a JSON value from its leaves up, so that destroying it allocates
// nothing. The JSON library's destructor moves the children of a non-empty
// array or object to a work list it allocates, and an allocation failing in
// a destructor ends the process. Values nest deeper than any document the
// store accepts only beyond json_release_depth; deeper levels are left to
// the library. JsonTree (object/JsonTree.hpp) runs it as it goes.
void release_json(nlohmann::json& value) noexcept;

// As deep as the store accepts a document (store_max_json_depth).
inline constexpr size_t json_release_depth = 2048;

}  // namespace zelk
