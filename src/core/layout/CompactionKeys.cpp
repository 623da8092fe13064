/*
 * Flattens shapes, placements and properties into byte strings by appending one field after
 * another to a single buffer. Small writers handle numbers, texts and property values, and the
 * encode functions chain them in a fixed order. Parts of varying length are preceded by their
 * count or length, so different contents cannot run together into equal bytes. Changing a field's
 * order or width changes how groups sort.
 */
#include "layout/CompactionKeys.hpp"

#include <algorithm>
#include <bit>
#include <vector>

namespace zelk::layout {

namespace {

// The shift falls from 56 to 0, so 258 becomes six zero bytes, then 1 and 2. Comparing such bytes
// orders unsigned values numerically.
void put_number(std::string& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The cast keeps the two's complement bits: -1 becomes eight 0xff bytes and sorts after every
// non-negative value.
void put_signed(std::string& out, int64_t value) { put_number(out, static_cast<uint64_t>(value)); }

void put_double(std::string& out, double value) { put_number(out, std::bit_cast<uint64_t>(value)); }

// The leading length keeps neighbours apart: "ab" then "c" differs from "a" then "bc". It also
// makes shorter texts sort first.
void put_text(std::string& out, const std::string& text) {
    put_number(out, text.size());
    out += text;
}

// The index byte separates an integer from a double that happens to have the same 8 bytes.
void put_scalar(std::string& out, const PropertyScalar& value) {
    out.push_back(static_cast<char>(value.index()));
    switch (value.index()) {
        case 0: put_signed(out, std::get<int64_t>(value)); break;
        case 1: put_double(out, std::get<double>(value)); break;
        default: put_text(out, std::get<std::string>(value)); break;
    }
}

void put_value(std::string& out, const PropertyValue& value) {
    const auto& v = value.value();
    if (const auto* list = std::get_if<PropertyValue::List>(&v)) {
        // Scalars use tags 0 to 2, so 3 keeps a list holding just 5 distinct from a plain 5.
        out.push_back(3);
        put_number(out, list->size());
        for (const PropertyScalar& element : *list) put_scalar(out, element);
        return;
    }
    std::visit(
        [&](const auto& scalar) {
            // The visitor is instantiated for the list alternative too, although lists have
            // returned above; the check keeps that conversion from being compiled.
            if constexpr (!std::is_same_v<std::decay_t<decltype(scalar)>, PropertyValue::List>)
                put_scalar(out, PropertyScalar(scalar));
        },
        v);
}

void put_properties(std::string& out, const std::shared_ptr<Properties>& properties) {
    if (!properties || properties->entries.empty()) {
        put_number(out, 0);
        return;
    }
    // Sorting pointers leaves the entries uncopied and makes the key independent of the map's
    // iteration order.
    std::vector<const Properties::Map::value_type*> names;
    names.reserve(properties->entries.size());
    for (const auto& entry : properties->entries) names.push_back(&entry);
    // std::string compares as unsigned bytes (char_traits<char>::lt).
    std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    put_number(out, names.size());
    for (const auto* entry : names) {
        put_text(out, entry->first);
        put_number(out, entry->second.size());
        for (const PropertyValue& value : entry->second) put_value(out, value);
    }
}

}  // namespace

std::string encode_properties_key(const std::shared_ptr<Properties>& properties) {
    std::string out;
    put_properties(out, properties);
    return out;
}

std::string encode_shape_key(bool is_rectangle, bool is_circle, Layer layer, const Contour& contour,
                             const std::shared_ptr<Properties>& properties) {
    std::string out;
    // Two flag bytes and three numbers make 26, each point adds 16, and the last 8 hold the
    // property count. Properties themselves may still grow the buffer.
    out.reserve(26 + 16 * contour.size() + 8);
    out.push_back(is_rectangle ? 1 : 0);
    out.push_back(is_circle ? 1 : 0);
    put_number(out, layer.layer);
    put_number(out, layer.datatype);
    put_number(out, contour.size());
    for (const Point& p : contour) {
        put_signed(out, p[0]);
        put_signed(out, p[1]);
    }
    put_properties(out, properties);
    return out;
}

std::string encode_shape_key(const ShapeKey& key) {
    std::string out = encode_shape_key(key.is_rectangle, key.is_circle, key.layer, key.contour, key.properties);
    if (!key.path) return out;
    // Replaces the rectangle flag, so a path cannot match a plain shape with the same contour. The
    // circle flag stays in the second byte.
    out[0] = 3;
    put_signed(out, key.path->width);
    out.push_back(key.path->width_scales ? 1 : 0);
    put_number(out, key.path->path_type);
    put_signed(out, key.path->begin_extension);
    put_signed(out, key.path->end_extension);
    return out;
}

std::string encode_placement_key(const std::string& name, double rotation, double magnification, bool x_reflection,
                                 const std::shared_ptr<Properties>& properties) {
    std::string out;
    out.push_back(2);
    put_text(out, name);
    put_double(out, rotation);
    put_double(out, magnification);
    out.push_back(x_reflection ? 1 : 0);
    put_properties(out, properties);
    return out;
}

std::string encode_group_key(const CompactionGroup& group) {
    if (const auto* shape = std::get_if<ShapeKey>(&group.key)) return encode_shape_key(*shape);
    if (const auto* placement = std::get_if<PlacementKey>(&group.key)) return encode_placement_key(*placement);
    return {};
}

}  // namespace zelk::layout
