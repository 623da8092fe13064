/*
 * Places a text label by an integer origin, a rotation, a scaling and a reflection, and writes it
 * as plain text or SVG. Rotating, scaling and mirroring all go through transform: each first makes
 * the origin relative to a fixed point, then passes that point as the translation that brings it
 * back. Anchor names and their SVG attributes come from one table, searched in both directions.
 */
#include "geometry/Label.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "object/Utilities.hpp"

namespace zelk {

namespace {

// One anchor position: its short name, and the values that svg writes as the text-anchor and
// dominant-baseline attributes.
struct AnchorInfo {
    Label::Anchor value;
    const char* name;
    const char* text_anchor;
    const char* baseline;
};

constexpr AnchorInfo anchor_table[] = {
    {Label::NW, "NW", "start", "text-before-edge"},  {Label::N, "N", "middle", "text-before-edge"},
    {Label::NE, "NE", "end", "text-before-edge"},    {Label::W, "W", "start", "central"},
    {Label::O, "O", "middle", "central"},            {Label::E, "E", "end", "central"},
    {Label::SW, "SW", "start", "text-after-edge"},   {Label::S, "S", "middle", "text-after-edge"},
    {Label::SE, "SE", "end", "text-after-edge"},
};

const AnchorInfo* find_anchor(Label::Anchor anchor) {
    for (const AnchorInfo& info : anchor_table)
        if (info.value == anchor) return &info;
    // A value outside the table gives null, so callers must check; they write empty text for it.
    return nullptr;
}

// Coordinates saturate at the 64-bit range instead of wrapping.
int64_t saturate(__int128 value) {
    if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// The sum is formed in 128 bits, where two 64-bit values cannot overflow, so saturate sees the
// true result.
Point add(const Point& a, const Point& b) {
    return {saturate(__int128(a[0]) + b[0]), saturate(__int128(a[1]) + b[1])};
}

Point subtract(const Point& a, const Point& b) {
    return {saturate(__int128(a[0]) - b[0]), saturate(__int128(a[1]) - b[1])};
}

// The exact branch of the transform rule: unit scaling and a whole number of
// quarter turns.
bool is_exact(double rotation, double scaling) {
    if (scaling != 1.0) return false;
    // For 180 the quotient is 2 and 2 * 90 gives the rotation back, so it is exact; 45 gives 0.5,
    // which rounds to 1 and misses by 45. The negated range test below also turns NaN away.
    double turns = rotation / 90.0;
    // llround is undefined beyond this; such rotations are not exact anyway.
    if (!(std::fabs(turns) < 4.0e18)) return false;
    long long k = std::llround(turns);
    return std::fabs(static_cast<double>(k) * 90.0 - rotation) < 1e-16;
}

}  // namespace

std::string_view anchor_name(Label::Anchor anchor) {
    const AnchorInfo* info = find_anchor(anchor);
    return info ? info->name : "";
}

// Matches the exact spelling, case included; on an unknown name `anchor` keeps its old value.
bool anchor_from_name(std::string_view name, Label::Anchor& anchor) {
    for (const AnchorInfo& info : anchor_table) {
        if (name == info.name) {
            anchor = info.value;
            return true;
        }
    }
    return false;
}

Label::Label(std::string label_text, const Point& label_origin, Anchor label_anchor, double label_rotation,
             double label_scaling, bool label_x_reflection)
    : BaseType(TypeId::Label),
      text(std::move(label_text)),
      origin(label_origin),
      rotation(label_rotation),
      scaling(label_scaling),
      anchor(label_anchor),
      x_reflection(label_x_reflection) {}

Label::~Label() = default;

// Applies the reflection across the x axis first, then scaling and rotation by r degrees, and the
// translation last. The helpers below rely on this order.
void Label::transform(const Point& translation, double r, double s, bool m) {
    const double sigma = m ? -1.0 : 1.0;
    if (is_exact(r, s)) {
        // Scaling needs no update here, as this branch is taken only when s is 1.
        origin = transform_point(origin, translation, r, 1.0, m);
    } else {
        const double a = r / 180.0 * 3.141592653589793;
        const double c = std::cos(a), n = std::sin(a);
        const double x = static_cast<double>(origin[0]);
        const double y = static_cast<double>(origin[1]);
        // Rounded before the translation is added, so that a label lands on
        // the same point whatever the integer offset.
        origin = add(translation, Point{round_to_int64((c * x - n * (y * sigma)) * s),
                                        round_to_int64(s * (n * x + c * (y * sigma)))});
        scaling = s * scaling;
    }
    // A reflection reverses the sense of the rotation already present: 30 degrees, reflected and
    // then turned by 90, becomes -30 + 90 = 60. The angle is not reduced to one turn.
    rotation = sigma * rotation + r;
    // Two reflections cancel, hence the exclusive or.
    x_reflection = x_reflection != m;
}

void Label::translate(const Point& translation) { origin = add(origin, translation); }

void Label::rotate(double r, const Point& center) {
    origin = subtract(origin, center);
    transform(center, r, 1.0, false);
}

void Label::scale(double s, const Point& center) {
    // Scaling by 2 about (10,0) takes an origin of (13,4) to (3,4), then (6,8), and finally
    // (16,8); the label's own scaling doubles too.
    origin = subtract(origin, center);
    transform(center, 0.0, s, false);
}

void Label::mirror(const Point& axis_end, const Point& axis_origin) {
    // Two equal points give no direction for an axis, so the label stays as it is.
    if (axis_end == axis_origin) return;
    origin = subtract(origin, axis_origin);
    // A horizontal axis needs only the reflection that transform already offers, which takes the
    // exact branch and avoids trigonometric rounding.
    if (axis_end[1] == axis_origin[1]) {
        transform(axis_origin, 0.0, 1.0, true);
        return;
    }
    // Differences in double: only their direction matters, and they may exceed 64 bits.
    const double dx = static_cast<double>(axis_end[0]) - static_cast<double>(axis_origin[0]);
    const double dy = static_cast<double>(axis_end[1]) - static_cast<double>(axis_origin[1]);
    const double angle = std::atan2(dy, dx) / 3.141592653589793 * 180.0;
    // Turns the axis onto the x axis; the second call then reflects and turns back in one go. A
    // rotation of 30 mirrored in an axis at 90 degrees becomes -60, then 60 + 90 = 150.
    transform(Point{0, 0}, -angle, 1.0, false);
    transform(axis_origin, angle, 1.0, true);
}

bool Label::operator==(const Label& other) const {
    // Makes a label equal to itself even if its scaling is NaN, which the tolerance test would
    // reject.
    if (this == &other) return true;
    return origin == other.origin && anchor == other.anchor && x_reflection == other.x_reflection &&
           is_multiple_of(rotation, other.rotation, 360.0) && std::fabs(scaling - other.scaling) < 1e-16 &&
           text == other.text;
}

std::string Label::str(bool repr) const {
    TextStream out;
    const Vec2 user{to_user_units(origin[0]), to_user_units(origin[1])};
    if (!repr) {
        out << "Label \"" << text << "\" at " << user;
        return out.str();
    }
    out << "Label(text=\"" << text << "\", origin=" << user << ", anchor=" << anchor_name(anchor)
        << ", rotation=" << rotation << ", scaling=" << scaling
        << ", x_reflection=" << (x_reflection ? "True" : "False") << ')';
    return out.str();
}

std::string Label::svg(const Layer& layer, double label_scaling) const {
    TextStream out;
    // Fixed notation keeps exponents out of the attributes, whatever the size of the numbers.
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(6);
    // SVG applies the listed transforms to the text from right to left: scale, reflection,
    // rotation, translation, the same order as in transform.
    out << "<g transform=\"translate(" << to_user_units(origin[0]) << ' ' << to_user_units(origin[1]) << ')';
    if (!(rotation == 0.0)) out << " rotate(" << rotation << ')';
    if (x_reflection) out << " scale(1 -1)";
    // A positive factor multiplies the label's own scaling, while a negative one replaces it by
    // its absolute value. With scaling 2, a factor of 1.5 writes scale(3) and -1.5 writes
    // scale(1.5). Zero, or a result of 1, writes no scale.
    const double f = label_scaling;
    if (f > 0.0) {
        const double k = f * scaling;
        if (k != 1.0) out << " scale(" << k << ')';
    } else if (f < 0.0 && f != -1.0) {
        out << " scale(" << -f << ')';
    }
    const AnchorInfo* info = find_anchor(anchor);
    out << "\"><text class=\"label label_" << layer.layer << '_' << layer.datatype << "\" text-anchor=\""
        << (info ? info->text_anchor : "") << "\" dominant-baseline=\"" << (info ? info->baseline : "")
        << "\" x=\"0\" y=\"0\">";
    // Escaping keeps characters such as < and & in the text from being read as markup.
    write_xml_escaped(out, text);
    out << "</text></g>";
    return out.str();
}

}  // namespace zelk
