#include "component/SvgPicture.hpp"

#include <charconv>
#include <cstdio>

namespace zelk {

const std::string& SvgPicture::id(const Component* component, int64_t depth) {
    const Key key{component, depth};
    auto [it, added] = ids_.try_emplace(key);
    if (added) {
        it->second = "C" + std::to_string(keys_.size());
        keys_.push_back(key);
    }
    return it->second;
}

void SvgPicture::insert(const Component* component, int64_t depth, const std::string& text) {
    const Key key{component, depth};
    if (ids_.try_emplace(key, text).second) keys_.push_back(key);
}

void append_svg_number(std::string& out, double value) {
    char buffer[352];  // the longest fixed form of a finite double and its sign
    auto [end, failed] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (failed != std::errc()) end = buffer + std::snprintf(buffer, sizeof buffer, "%.6f", value);
    out.append(buffer, end);
}

}  // namespace zelk
