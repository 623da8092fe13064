#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Text annotation on a layer: a string drawn at `origin` with its own
// orientation. Not a structure (no polygon form, area or bounds), but it moves
// with the same transform rule.
class Label : public BaseType {
public:
    // 4 * row + column of a 3 x 3 grid (row 0 top, column 0 left); 3 and 7
    // are unused.
    enum Anchor : int32_t { NW = 0, N = 1, NE = 2, W = 4, O = 5, E = 6, SW = 8, S = 9, SE = 10 };

    Label() noexcept : BaseType(TypeId::Label) {}
    Label(std::string text, const Point& origin, Anchor anchor = NW, double rotation = 0.0, double scaling = 1.0,
          bool x_reflection = false);
    // A copy deep-copies the properties and gets its own identifier.
    Label(const Label&) = default;
    Label& operator=(const Label&) = default;
    ~Label() override;

    std::string str(bool repr) const override;

    // translate(rotate(mirror(scale(label)))) in place. The sign of the
    // rotation follows the reflection alone: a negative scaling stays in
    // `scaling` (a half turn of the text), it is not folded into the rotation.
    void transform(const Point& translation, double rotation, double scaling, bool x_reflection);
    void translate(const Point& translation);
    void rotate(double rotation, const Point& center);
    void scale(double scaling, const Point& center);
    // Reflects across the line through the two points.
    void mirror(const Point& axis_end, const Point& axis_origin);

    // Properties and identifiers are not compared.
    bool operator==(const Label& other) const;

    // The <g><text> element, for a picture whose outer group flips the y axis.
    // Positive `label_scaling` factors follow the label's own scaling;
    // negative ones are absolute sizes; -1, 0 and NaN leave the text as drawn.
    std::string svg(const Layer& layer, double label_scaling) const;

    std::string text;
    Point origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    Anchor anchor = NW;
    bool x_reflection = false;
};

// Name of an anchor ("NW", "N", ...); empty for a value outside the table.
std::string_view anchor_name(Label::Anchor anchor);
// False, leaving `anchor` untouched, for a text that names no anchor.
bool anchor_from_name(std::string_view name, Label::Anchor& anchor);

// qlf record (type 19, class version 0): the object header, a flags byte
// (bit 0 origin set, bit 1 rotation set, bit 2 scaling set, bit 3
// x_reflection), the text, the flagged fields and the anchor byte.
bool qlf_write(QlfStream& stream, std::ostream& out, const Label& label, ErrorHandler& error);
std::shared_ptr<Label> qlf_read(QlfStream& stream, ErrorHandler& error, Label*);
// The label record of older design files (after its kind code).
std::shared_ptr<Label> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Label*);

// JSON form (type 19). The reader gives null with an error for another type
// id; malformed members throw the JSON library's errors, a bad
// "x_reflection" std::runtime_error.
JsonTree json_write(Store& store, const Label& label, ErrorHandler& error);
std::shared_ptr<Label> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error, Label*);

}  // namespace zelk
