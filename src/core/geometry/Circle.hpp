#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Polygon.hpp"
#include "geometry/Structure.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Circle, ellipse, ring or sector of either, kept as its parameters. The
// polygon is discretised on first request and cached with the settings it was
// built under, until a parameter changes or other settings ask for it; so a
// circle is used by one thread at a time.
class Circle : public Structure {
public:
    // Stores the values as given, except that the sector is ordered
    // (min, max); a NaN final angle gives (initial, initial).
    Circle(const Point& center, const Point& radius, const Point& inner_radius, const Vec2& sector,
           double rotation, uint32_t min_evals);

    const Point& center() const noexcept { return center_; }
    const Point& radius() const noexcept { return radius_; }
    const Point& inner_radius() const noexcept { return inner_radius_; }
    const Vec2& sector() const noexcept { return sector_; }
    double rotation() const noexcept { return rotation_; }
    uint32_t min_evals() const noexcept { return min_evals_; }

    // Every setter drops the cached polygon.
    void set_center(const Point& center) noexcept;
    void set_radius(const Point& radius) noexcept;
    void set_inner_radius(const Point& inner_radius) noexcept;
    // Ordered like the constructor's sector.
    void set_sector(const Vec2& sector) noexcept;
    void set_rotation(double rotation) noexcept;
    void set_min_evals(uint32_t min_evals) noexcept;

    // Equal sector angles.
    bool is_full() const noexcept { return sector_[0] == sector_[1]; }
    // Both hole semi-axes at least 1.
    bool is_ring() const noexcept;
    // Equal semi-axes outside and in the hole.
    bool is_circular() const noexcept;

    // The same object, or equal center, semi-axes and sector angles (within
    // 1e-16) and, unless the shape is full, rotations a multiple of a turn
    // apart.
    bool operator==(const Circle& other) const;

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
    // The cached discretisation, built when missing or made under other settings.
    const Polygon& cached_polygon(const Settings& settings) const;
    void clear_cache() noexcept { polygon_ = Polygon(); }

    Point radius_;
    Point inner_radius_;
    Point center_;
    Vec2 sector_;
    double rotation_;
    uint32_t min_evals_;
    mutable Polygon polygon_;
    mutable Settings polygon_settings_;
};

// qlf record (type 13, class version 0): the object header, a flag byte (bit 0
// hole, bit 1 sector, bit 2 rotation, bit 3 min_evals), center and radius as
// signed varints, then only the flagged fields: hole semi-axes (signed
// varints), sector angles and rotation (doubles), min_evals (varint).
bool qlf_write(QlfStream& stream, std::ostream& out, const Circle& circle, ErrorHandler& error);
std::shared_ptr<Circle> qlf_read(QlfStream& stream, ErrorHandler& error, Circle*);
// The circle form of an older planar-structure record (after its kind byte),
// trailer included.
std::shared_ptr<Circle> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Circle*);

// JSON form (type 13). The reader gives nothing (with an error) when "type"
// is not a circle's; malformed forms throw the JSON library's exceptions.
JsonTree json_write(Store& store, const Circle& circle, ErrorHandler& error);
std::shared_ptr<Circle> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error, Circle*);

}  // namespace zelk
