/*
 * Draws a reference as SVG, either as a fragment for a larger picture or as a whole document. At a
 * nonzero depth each instance becomes a `use` element that points to a definition entered in the
 * picture; at depth zero it becomes a box, with the component's name if configured. The body has
 * to be built first, because it enters the definitions that a whole document then draws. Errors
 * along the way give an empty string.
 */
#include <cmath>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "component/SvgPicture.hpp"
#include "geometry/SvgDocument.hpp"
#include "object/Config.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "object/Utilities.hpp"
#include "technology/SvgLayerStyles.hpp"

namespace zelk {

namespace {

Box<double, 2> user_box(const Bounds& box) {
    return {{to_user_units(box.min[0]), to_user_units(box.min[1])},
            {to_user_units(box.max[0]), to_user_units(box.max[1])}};
}

// Halves truncate toward zero, without overflowing the sum.
double half_sum(int64_t a, int64_t b) { return static_cast<double>((static_cast<__int128>(a) + b) / 2); }

void append_box(std::string& out, const Bounds& box, const std::string& name) {
    out += "<rect class=\"reference\" x=\"";
    append_svg_number(out, to_user_units(box.min[0]));
    out += "\" y=\"";
    append_svg_number(out, to_user_units(box.min[1]));
    out += "\" width=\"";
    // Converted to double before subtracting, because the 64-bit difference can overflow, as with
    // min -2^63 and max 1.
    append_svg_number(out, to_user_units(static_cast<double>(box.max[0]) - static_cast<double>(box.min[0])));
    out += "\" height=\"";
    append_svg_number(out, to_user_units(static_cast<double>(box.max[1]) - static_cast<double>(box.min[1])));
    out += "\" />";
    if (!config.svg_reference_names) return;
    const double s = std::fabs(config.svg_label_scaling);
    const bool scaled = s != 1.0;
    if (scaled) {
        out += "<g transform=\"scale(";
        append_svg_number(out, s);
        out += ")\">";
    }
    out += "<text class=\"label\" text-anchor=\"middle\" dominant-baseline=\"central\" x=\"";
    append_svg_number(out, to_user_units(half_sum(box.min[0], box.max[0])));
    out += "\" y=\"";
    // Negated, unlike the y of the rect: a box from 2 to 6 in user units has its text at -4.
    append_svg_number(out, -to_user_units(half_sum(box.min[1], box.max[1])));
    out += "\">";
    TextStream escaped;
    // A name may hold characters such as < or &, which would break the markup if written as they
    // are.
    write_xml_escaped(escaped, name);
    out += escaped.str();
    out += "</text>";
    if (scaled) out += "</g>";
}

}  // namespace

std::string Reference::write_svg(SvgPicture& picture, bool fragment, int64_t depth, const Settings& settings,
                                 ErrorHandler& error) const {
    const uint64_t count = repetition.size();
    // Nothing to draw is not an error: the result is just empty.
    if (!component || count == 0) return {};
    // Tested before any text is built, as the output grows with the number of instances.
    if (count > svg_instance_limit) {
        error.error("Reference to '" + component->name + "' has too many instances (" + std::to_string(count) +
                    ") to draw.");
        return {};
    }
    if (!fragment && !component->require_acyclic(error)) return {};

    std::string body;
    if (depth != 0) {
        // Each level uses up one step of depth, so 3 becomes 2, while any negative depth stays at
        // -1 and never runs down to boxes.
        const std::string id = picture.id(component.get(), depth > 0 ? depth - 1 : -1);
        // The tail shared by all instances, built once. SVG applies a transform list from right to
        // left, so the content is scaled, reflected, rotated and finally moved by the translate
        // written in the loop. The tail also closes the attribute opened there.
        std::string suffix;
        if (rotation != 0) {
            suffix += " rotate(";
            append_svg_number(suffix, rotation);
            suffix += ")";
        }
        if (x_reflection) suffix += " scale(1 -1)";
        if (scaling != 1) {
            suffix += " scale(";
            append_svg_number(suffix, scaling);
            suffix += ")";
        }
        suffix += "\" href=\"#";
        suffix += id;
        suffix += "\" />";
        body.reserve(count * (suffix.size() + 48));
        // Added as doubles, so origin plus offset cannot overflow, at the price of rounding for
        // very large coordinates.
        const double x0 = static_cast<double>(origin[0]), y0 = static_cast<double>(origin[1]);
        for (uint64_t i = 0; i < count; ++i) {
            const Point offset = repetition.offset(i, error);
            if (error.has_error()) return {};
            body += "<use transform=\"translate(";
            append_svg_number(body, to_user_units(x0 + static_cast<double>(offset[0])));
            body += ' ';
            append_svg_number(body, to_user_units(y0 + static_cast<double>(offset[1])));
            body += ')';
            body += suffix;
        }
    } else {
        // One pair of memos serves all instances, so they stay outside the loop.
        BoundsMemo memo;
        HullMemo hull_memo;
        for (uint64_t i = 0; i < count; ++i) {
            const Bounds box = bounds(true, nullptr, static_cast<int64_t>(i), memo, hull_memo, settings, error);
            if (error.has_error()) return {};
            append_box(body, box, component->name);
        }
    }
    if (fragment) return body;

    std::string defs;
    // Drawing a definition may enter new keys; they are drawn in turn.
    for (size_t i = 0; i < picture.size(); ++i) {
        // The key is copied, not held by reference, because drawing it can add keys to the
        // picture.
        const auto [placed, level] = picture.key(i);
        defs += placed->to_svg(picture, false, true, false, config.svg_reference_labels, level, false, settings,
                               error);
        if (error.has_error()) return {};
    }
    BoundsMemo memo;
    HullMemo hull_memo;
    // Index -1 stands for the whole array, where the loop above asks for single instances.
    const Box<double, 2> box = user_box(bounds(true, nullptr, -1, memo, hull_memo, settings, error));
    if (error.has_error()) return {};
    std::string style;
    if (component->technology) {
        style = write_svg_layer_styles(*component->technology, false);
        // The patterns need the box, so the bounds are computed first. Without a technology the
        // style stays empty.
        defs += write_svg_layer_patterns(*component->technology, box, false, 1.0);
    }
    return svg_document(body, box, style, defs, 1.0);
}

}  // namespace zelk
