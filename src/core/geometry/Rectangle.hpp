#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Box.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Structure.hpp"

namespace zelk {

class JsonTree;
class Store;
class Qlf6Stream;
class QlfStream;

// Rectangle given by its center, its full width and height before rotation and
// a counter-clockwise rotation about the center (degrees, not reduced). Nothing
// is cached: every operation works from these three values.
class Rectangle : public Structure {
public:
    // Negative size components are taken by their magnitude.
    Rectangle(const Point& center, const Point& size, double rotation);
    // The box's center (halved toward zero) and extent.
    Rectangle(const Bounds& box, double rotation);

    const Point& center() const noexcept { return center_; }
    const Point& size() const noexcept { return size_; }
    double rotation() const noexcept { return rotation_; }
    void set_center(const Point& center) noexcept { center_ = center; }
    // Keeps the size non-negative, as the constructors do.
    void set_size(const Point& size) noexcept;
    void set_rotation(double rotation) noexcept { rotation_ = rotation; }

    // The same object, or equal center and size and rotations a multiple of
    // half a turn apart.
    bool operator==(const Rectangle& other) const;

    bool append_content_key(std::string& key, ContentKeyTable& table) const override;
    std::string str(bool repr) const override;

    std::shared_ptr<Structure> copy(const Settings& settings) const override;
    Polygon to_polygon(const Settings& settings, ErrorHandler& error) const override;
    Int128 area(const Settings& settings, ErrorHandler& error) const override;
    int64_t perimeter(const Settings& settings, ErrorHandler& error) const override;
    Bounds bounds(const Settings& settings, ErrorHandler& error) const override;
    bool is_empty(const Settings& settings, ErrorHandler& error) const override;
    void transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                   const Settings& settings, ErrorHandler& error) override;
    void translate(const Point& translation, const Settings& settings, ErrorHandler& error) override;
    std::vector<Interval> slice(int axis, int64_t position, const Settings& settings, ErrorHandler& error) override;
    std::string svg(const std::string& class_name, bool fragment, const Settings& settings,
                    ErrorHandler& error) const override;

private:
    // Keeps the stored size as it is, sign included.
    friend std::shared_ptr<Rectangle> json_read(Store&, const nlohmann::json&, ErrorHandler&, Rectangle*);

    Point center_;
    Point size_;
    double rotation_;
};

// Design-file record (type 12, class version 0): center and size as signed
// varints, then the rotation as a flag byte followed, when not zero, by the
// double.
bool qlf_write(QlfStream& stream, std::ostream& out, const Rectangle& rectangle, ErrorHandler& error);
std::shared_ptr<Rectangle> qlf_read(QlfStream& stream, ErrorHandler& error, Rectangle*);
// The rectangle form of an older planar-structure record (after its kind
// byte), trailer included.
std::shared_ptr<Rectangle> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Rectangle*);

// JSON form (type 12). The reader records a type mismatch and returns
// nothing; missing keys and values of the wrong kind throw the JSON library's
// exceptions. Sizes are kept as stored, sign included.
JsonTree json_write(Store& store, const Rectangle& rectangle, ErrorHandler& error);
std::shared_ptr<Rectangle> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Rectangle*);

}  // namespace zelk
