#include "files/StoredBytes.hpp"

#include <cstdint>
#include <stdexcept>

#include "object/JsonTree.hpp"
#include "object/Utilities.hpp"

namespace zelk {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // Length of the sequence and the range of its second byte, which
        // rules out overlong forms, surrogates and values past U+10FFFF.
        size_t length;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (size_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += length;
    }
    return true;
}

JsonTree stored_bytes_to_json(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    JsonTree out = nlohmann::json::object();
    json_set(out, "bytes", base64_encode(bytes));
    return out;
}

std::string stored_bytes_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return value.get<std::string>();
    std::string bytes;
    if (!base64_decode(value.at("bytes").get_ref<const std::string&>(), bytes))
        throw std::runtime_error("Invalid base64 text in stored bytes.");
    return bytes;
}

}  // namespace zelk
