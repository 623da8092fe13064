#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelk {

class JsonTree;

// A JSON string holds only valid UTF-8 (the store's writer would drop every
// other byte), but names, property values and label texts are byte strings.
// Valid UTF-8 is written as a plain string; anything else as the object
// {"bytes": "<base64>"}, which no reader can take for text.
JsonTree stored_bytes_to_json(std::string_view bytes);

// Inverse of stored_bytes_to_json. An object without a "bytes" string, or
// any other kind but a string, throws the JSON library's errors; text that
// is not base64 throws std::runtime_error.
std::string stored_bytes_from_json(const nlohmann::json& value);

// Well-formed UTF-8: no overlong forms, surrogates, code points beyond
// U+10FFFF or cut sequences.
bool is_valid_utf8(std::string_view text);

}  // namespace zelk
