/*
 * Turns the byte form of a medium into JSON and back, and carries out lookup, comparison, copying
 * and printing for an optical and electrical pair. The two leading zero bytes decide how a byte
 * form is shown, as JSON text or as base64. The pair operations that call into media first copy
 * the pair, so both shared pointers stay owned until those calls end.
 */
#include "technology/Medium.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "object/Utilities.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

bool is_json_form(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] == '\0'; }

}  // namespace

uint64_t medium_bytes_hash(std::string_view bytes) {
    uint64_t h = 0;
    // Read as unsigned char, a byte adds 0 to 255; a signed char would turn 0x80 into -128 and
    // change the hash. The single byte 0x01 gives 0x517CC1B727220A96.
    for (unsigned char b : bytes) h ^= (h >> 2) + (h << 6) + b + 0x517CC1B727220A95ull;
    return h;
}

JsonTree medium_bytes_to_json(std::string_view bytes) {
    if (!is_json_form(bytes)) return base64_encode(bytes);
    std::istringstream text{std::string(bytes.substr(2))};
    return parse_json_bounded(text, true);
}

bool medium_json_to_bytes(const json& value, std::string& bytes, bool& keep) {
    if (value.is_string()) {
        // Decoded into a local first, so `bytes` and `keep` stay as they were when the text is not
        // base64.
        std::string decoded;
        if (!base64_decode(value.get_ref<const std::string&>(), decoded)) return false;
        bytes = std::move(decoded);
        keep = true;
        return true;
    }
    bytes.assign(2, '\0');
    bytes += store_dump(value);
    keep = false;
    return true;
}

std::shared_ptr<Medium> Media::get(unsigned classification) const {
    if (classification > 1) return nullptr;
    // With the optical medium alone, 1 gives the optical one; with the electrical alone, 0 gives
    // null.
    if (classification == 1 && electrical) return electrical;
    return optical;
}

bool Media::operator==(const Media& other) const {
    // Both pairs held: media compare themselves in Python code, during which
    // another thread may set either pair.
    const Media mine = *this, theirs = other;
    auto slot_equal = [](const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b) {
        // Past this line both pointers are set, so the dereference below has an object.
        if (!a || !b) return !a && !b;
        return b->equals(*a);
    };
    return slot_equal(mine.optical, theirs.optical) && slot_equal(mine.electrical, theirs.electrical);
}

Media Media::copy(ErrorHandler& error) const {
    // Held, as the comparison holds them: media copy themselves in Python.
    const Media held = *this;
    auto copy_one = [&](const std::shared_ptr<Medium>& medium) -> std::shared_ptr<Medium> {
        if (!medium) return nullptr;
        auto made = medium->copy(true);
        // Losing one slot does not stop the other from being copied.
        if (!made) error.error("Unable to copy medium.");
        return made;
    };
    Media result;
    result.optical = copy_one(held.optical);
    result.electrical = copy_one(held.electrical);
    return result;
}

std::string Media::str(bool repr) const {
    // Held: the texts come from Python code, as the comparison's results do.
    const Media held = *this;
    if (held.optical && !held.electrical) return held.optical->str(repr);
    std::string text = "{";
    if (held.optical) text += "\"optical\": " + held.optical->str(repr);
    if (held.optical && held.electrical) text += ", ";
    if (held.electrical) text += "\"electrical\": " + held.electrical->str(repr);
    return text + "}";
}

}  // namespace zelk
