/*
 * Implements comparison, content keys, text, SVG drawing and the various copies of a terminal.
 * Most of the work is delegated to the structure, and the code here handles a missing structure
 * and failed bounds. Operations that need geometry report an error through the handler and return
 * an empty result, whereas the text forms put the problem into the text. The copying functions
 * differ in what they keep: transformed_copy drops the properties, copy duplicates the structure
 * on each call, and copy_terminal shares copies through a memo.
 */
#include "port/Terminal.hpp"

#include <cstdint>
#include <string>

#include "geometry/Label.hpp"
#include "geometry/StructureDispatch.hpp"
#include "geometry/SvgDocument.hpp"
#include "object/Config.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "path/Path.hpp"

namespace zelk {

namespace {

constexpr const char* missing_structure_message = "Terminal without a structure.";

// The middle of [low, high], halved toward zero without overflowing.
int64_t middle(int64_t low, int64_t high) { return static_cast<int64_t>((__int128(low) + high) / 2); }

// Odd sums round toward zero: bounds from 0 to 5 give 2, and from -5 to 0 give -2.
Point center_of(const Bounds& bounds) {
    return {middle(bounds.min[0], bounds.max[0]), middle(bounds.min[1], bounds.max[1])};
}

// Writes the low byte first whatever the byte order of the machine, so 0x0102 in two bytes gives
// 02, 01. At most 8 bytes may be asked for, since a shift by 64 or more is undefined.
void append_le(std::string& key, uint64_t word, int bytes) {
    for (int i = 0; i < bytes; ++i) key.push_back(static_cast<char>(word >> (8 * i)));
}

// A path's text shows its grid-dependent origin with the settings of the call.
std::string structure_repr(const Structure& structure, const Settings& settings) {
    if (auto path = dynamic_cast<const Path*>(&structure)) return path->str(true, settings);
    return structure.str(true);
}

}  // namespace

bool Terminal::operator==(const Terminal& other) const {
    if (this == &other) return true;
    if (routing_layer != other.routing_layer) return false;
    // Two terminals without a structure are equal on the same layer, and one without never equals
    // one with.
    if (!structure || !other.structure) return !structure && !other.structure;
    return structures_equal(*structure, *other.structure);
}

bool Terminal::append_content_key(std::string& key, ContentKeyTable& table) const {
    key.push_back(static_cast<char>(type_id()));
    append_le(key, uint64_t{routing_layer.layer} | uint64_t{routing_layer.datatype} << 32, 8);
    // Without a structure the key ends here after 10 bytes: one for the type, eight for the layer
    // and this one. When the structure has no key, false is returned but the bytes already
    // appended stay in key.
    key.push_back(structure ? 1 : 0);
    return structure ? structure->append_content_key(key, table) : true;
}

std::string Terminal::str(bool repr) const { return str(repr, Settings{}); }

std::string Terminal::str(bool repr, const Settings& settings) const {
    TextStream out;
    // This form needs no bounds, so it works for a missing structure and does not depend on the
    // bounds being computable.
    if (repr) {
        out << "Terminal(routing_layer=" << routing_layer
            << ", structure=" << (structure ? structure_repr(*structure, settings) : std::string("None")) << ')';
        return out.str();
    }
    if (!structure) return "Terminal without structure";
    // A local handler, so a failure to find the bounds shows up in the returned text and does not
    // reach the caller as an error.
    ErrorHandler error;
    const Bounds bounds = structure->bounds(settings, error);
    if (error.has_error()) return "Terminal with invalid structure:" + error.message;
    const Point c = center_of(bounds);
    out << "Terminal at (" << to_user_units(c[0]) << ", " << to_user_units(c[1]) << ')';
    return out.str();
}

std::shared_ptr<Terminal> Terminal::transformed_copy(const Point& translation, bool x_reflection, double rotation,
                                                     double scaling, const Settings& settings,
                                                     ErrorHandler& error) const {
    if (!structure) {
        error.error(missing_structure_message);
        return nullptr;
    }
    // The transform acts on a copy because the structure may be shared with other holders, which
    // would otherwise move too.
    auto moved = structure->copy(settings);
    moved->transform(translation, rotation, scaling, x_reflection, settings, error);
    // An error already in the handler before the call also leads to null here.
    if (error.has_error()) return nullptr;
    return std::make_shared<Terminal>(routing_layer, std::move(moved));
}

std::shared_ptr<Terminal> Terminal::copy(const Settings& settings) const {
    auto result = std::make_shared<Terminal>(routing_layer, structure ? structure->copy(settings) : nullptr);
    // The constructor used above starts without properties, so they have to be copied separately.
    result->copy_properties(*this);
    return result;
}

std::string Terminal::to_svg(bool fragment, const std::string& name, bool own, const Settings& settings,
                             ErrorHandler& error) const {
    if (!structure) {
        error.error(missing_structure_message);
        return {};
    }
    const Bounds bounds = structure->bounds(settings, error);
    if (error.has_error()) return {};
    std::string body;
    // The label comes first in the body. SVG paints in document order, so the structure is drawn
    // over the name.
    if (!name.empty() && (own ? config.svg_port_names : config.svg_reference_port_names))
        body = Label(name, center_of(bounds), Label::O).svg(routing_layer, config.svg_label_scaling);
    body += structure->svg(own ? "terminal" : "terminal dashed", true, settings, error);
    if (error.has_error()) return {};
    if (fragment) return body;
    const Box<double, 2> user{
        {to_user_units(bounds.min[0]), to_user_units(bounds.min[1])},
        {to_user_units(bounds.max[0]), to_user_units(bounds.max[1])}};
    return svg_document(body, user, "", "", 1.0);
}

std::shared_ptr<Terminal> copy_terminal(const std::shared_ptr<Terminal>& source, DeepCopyMap& memo) {
    return memo.copy(source, [&](const Terminal& terminal) {
        // Runs when the memo has no copy of this terminal yet. Copying the structure by way of
        // Terminal::copy would bypass the memo and split a structure shared by two terminals into
        // two.
        auto made = std::make_shared<Terminal>();
        made->structure =
            memo.copy(terminal.structure, [&](const Structure& structure) { return structure.copy(memo.settings); });
        made->routing_layer = terminal.routing_layer;
        made->copy_properties(terminal);
        return made;
    });
}

}  // namespace zelk
