#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Contour.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Structure.hpp"
#include "path/PathInterpolator.hpp"
#include "path/PathSection.hpp"
#include "path/SectionPool.hpp"

namespace zelk {

// A lateral line of at least twice this many sections that read only
// themselves is sampled in runs of this many sections (Path::side_vertices).
inline constexpr size_t side_run_sections = 64;
// Paths of at least this many such sections sample their runs on several
// threads; shorter ones on the calling thread. On a busy machine a started
// thread waits milliseconds for a processor, longer than sampling such a
// path takes.
inline constexpr size_t parallel_outline_sections = 2048;


class Expression;
class JsonTree;
class Qlf6Stream;
class QlfStream;
class SegmentPathSection;
class Store;

// One point of `Path::integration_points`.
struct PathIntegrationPoint {
    Point position;       // snapped to half the grid
    Vec2 direction;       // unit length
    double arc_length;    // from the start of the path
    double width;
    double offset;
    double curvature;     // 1 per database unit, positive turning counter-clockwise
};

// Waveguide structure (type 15, structure kind 3): a centre line built section
// by section, each section with its own width and offset profile, and end
// caps. It has no origin member: the origin is the position at path parameter
// 0. The path parameter runs from 0 to size(), the sum of the section sizes.
//
// The outline, the spine and the centre-line samples are cached; queries that
// look read-only fill them, so a path is used by one thread at a time. Every
// builder, transform and cap or profile-flag change empties the caches, and so
// does a query under other settings than the ones the caches were built with.
//
// Where the members are defined:
//   Path.cpp          construction, copy, equality, size, caches, layout-writer queries
//   PathBuilders.cpp  the builders
//   PathOutline.cpp   side_vertices, to_polygon and the measures of the outline
//   PathSampling.cpp  section sampling and the meeting points of sections
//   PathTransforms.cpp, PathMeasures.cpp, PathText.cpp, PathFiles.cpp
class Path : public Structure {
public:
    using Profile = std::shared_ptr<PathInterpolator>;

    // The origin is snapped to half the grid.
    Path(const Point& origin, int64_t width, int64_t offset, const Vec2& cap_extensions,
         const std::array<bool, 2>& round_caps, bool scale_profile, int64_t grid);
    // Clones every section (natural points within the tolerance) and snaps
    // the end to half the grid; the caches start empty.
    Path(const Path& other, const Settings& settings);
    Path(Path&&) = default;
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    ~Path() override;

    // Geometry and profiles; properties and identifiers are not compared.
    bool operator==(const Path& other) const;
    bool operator!=(const Path& other) const { return !(*this == other); }

    const Point& end_position() const noexcept { return end_position_; }
    int64_t end_width() const noexcept { return end_width_; }
    int64_t end_offset() const noexcept { return end_offset_; }
    const Vec2& cap_extensions() const noexcept { return cap_extensions_; }
    const std::array<bool, 2>& round_caps() const noexcept { return round_caps_; }
    bool scale_profile() const noexcept { return scale_profile_; }
    const std::vector<std::shared_ptr<PathSection>>& sections() const noexcept { return path_sections_; }

    // Setters for the readers and transforms; every one empties the caches.
    void set_end_position(const Point& position) noexcept;
    void set_end_width(int64_t width) noexcept;
    void set_end_offset(int64_t offset) noexcept;
    void set_cap_extensions(const Vec2& extensions) noexcept;
    void set_round_caps(const std::array<bool, 2>& round_caps) noexcept;
    void set_scale_profile(bool scale_profile) noexcept;
    // Appends a ready-made section as is (readers); the end state is the caller's.
    void append_section(std::shared_ptr<PathSection> section);

    // Number of parameter units.
    uint64_t size() const noexcept;
    void clear_caches() const noexcept;

    // Queries of the layout writers: whether one native path element with a
    // single width describes the path.
    bool has_constant_width() const;
    bool has_offset() const;
    bool is_plain_segment_path() const;
    // No width anywhere: the path draws no outline, only its centre line.
    bool has_zero_width() const;

    // --- Builders: each appends sections at end_position and moves the end
    // state forward. An empty profile continues the current end value. The
    // end of a curved section is snapped to half the grid.
    void segment(Contour points, bool relative, bool round_joins, uint32_t min_evals, uint32_t max_evals,
                 double join_limit, Profile width, Profile offset, ErrorHandler& error);
    void segment_to(const Point& endpoint, bool relative, bool round_joins, uint32_t min_evals, double join_limit,
                    uint32_t max_evals, Profile width, Profile offset, ErrorHandler& error);
    void arc(int64_t radius_x, int64_t radius_y, uint32_t min_evals, uint32_t max_evals, double initial_angle,
             double final_angle, double rotation, Profile width, Profile offset, const Settings& settings,
             ErrorHandler& error);
    void arc_to(const Point& endpoint, int64_t radius_x, int64_t radius_y, uint32_t min_evals, uint32_t max_evals,
                double initial_angle, double final_angle, double rotation, Profile width, Profile offset,
                const Settings& settings, ErrorHandler& error);
    void euler_arc(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
                   double initial_angle, double final_angle, double euler_fraction, const Settings& settings,
                   ErrorHandler& error);
    void euler_arc_to(const Point& endpoint, int64_t radius, uint32_t min_evals, uint32_t max_evals,
                      double initial_angle, double final_angle, double euler_fraction, Profile width,
                      Profile offset, const Settings& settings, ErrorHandler& error);
    void turn(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
              double turning_angle, double euler_fraction, const Settings& settings, ErrorHandler& error);
    void turn_to(const Point& endpoint, int64_t radius, uint32_t min_evals, uint32_t max_evals, double turning_angle,
                 double euler_fraction, Profile width, Profile offset, const Settings& settings,
                 ErrorHandler& error);
    void s_bend(const Point& endpoint, bool relative, const std::optional<Vec2>& direction, uint32_t min_evals,
                double euler_fraction, uint32_t max_evals, Profile width, Profile offset, const Settings& settings,
                ErrorHandler& error);
    void bezier(Contour controls, bool relative, uint32_t min_evals, uint32_t max_evals, Profile width,
                Profile offset, const Settings& settings, ErrorHandler& error);
    void parametric(const Expression& expression, bool relative, uint32_t min_evals, uint32_t max_evals,
                    Profile width, Profile offset, const Settings& settings, ErrorHandler& error);

    // Common first step of the builders: empties the caches and fills the
    // profiles, moving end_width and end_offset to their end values. False
    // when a given profile cannot be evaluated.
    bool prepare_section(Profile& width, Profile& offset, ErrorHandler& error);
    // Unit-less direction at the end of the path: (1, 0) without sections.
    bool current_direction(Vec2& direction, ErrorHandler& error);

    // --- Outline (PathOutline.cpp).
    // Appends the vertices of one lateral line; with add_end also the last one.
    // Lines off the centre of paths whose sections only read themselves
    // (sections_read_only) are sampled in runs of `run_sections` sections
    // when there are at least two runs, on several threads from
    // parallel_outline_sections sections on; 0 never splits. The result and
    // the report are those of sampling section after section.
    void side_vertices(Contour& contour, bool add_end, const Settings& settings, ErrorHandler& error,
                       double width_fraction, double offset_factor,
                       size_t run_sections = side_run_sections) const;
    // The left (+0.5) and right (-0.5) lines of the outline, one after the
    // other; false after an error.
    bool both_sides(Contour& left, Contour& right, const Settings& settings, ErrorHandler& error) const;
    // side_vertices' sampling in runs; false, with the
    // line untouched and nothing reported, when the path needs the
    // section-by-section loop.
    bool side_in_runs(Contour& contour, const Settings& settings, ErrorHandler& error, double width_fraction,
                      double offset_factor, size_t run_sections) const;
    // to_polygon's two lines sampled together in runs (long paths whose
    // sections only read themselves; on several threads from
    // parallel_outline_sections sections on) and put together with
    // the caps between them into `parts`, whose concatenation is the outline
    // free of repeated vertices; the outline's signed area goes to
    // `outer_area` where it was summed exactly. False, with nothing reported
    // and the parts untouched, when the path needs both_sides; true after an
    // error too.
    bool outline_in_runs(std::vector<Contour>& parts, std::optional<Int128>& outer_area, const Contour& start_cap,
                         const Contour& finish_cap, const Settings& settings, ErrorHandler& error) const;
    // Whether every section is a segment or an arc with constant, linear or
    // smooth profiles: their evaluations write nothing.
    bool sections_read_only() const;

    // --- Measures (PathMeasures.cpp). Parameters are path parameters,
    // distances database units along the spine (or the centre line with
    // include_offset).
    void at(double u, Point& position, Vec2& gradient, int64_t& width, int64_t& offset, const Settings& settings,
            ErrorHandler& error) const;
    // -1 after an error.
    double length(bool include_offset, const Settings& settings, ErrorHandler& error) const;
    void interpolate(const std::vector<double>& distances, bool include_offset, std::vector<Point>& positions,
                     std::vector<Vec2>& gradients, std::vector<int64_t>& widths, std::vector<int64_t>& offsets,
                     const Settings& settings, ErrorHandler& error) const;
    // A tolerance of 0 or less switches its test off.
    std::vector<PathIntegrationPoint> integration_points(bool include_offset, double width_rtol,
                                                         double offset_rtol, double curvature_rtol,
                                                         const Settings& settings, ErrorHandler& error) const;
    // Empty when the start of the path cannot be evaluated.
    std::shared_ptr<Path> updated_copy(int64_t width, int64_t offset, bool constant_width, bool constant_offset,
                                       bool relative, const Settings& settings, ErrorHandler& error) const;

    // The text forms start at the origin snapped to half the grid; without
    // settings, to half the default grid.
    std::string str(bool repr, const Settings& settings) const;
    std::string str(bool repr) const override;
    std::shared_ptr<Structure> copy(const Settings& settings) const override;
    Polygon to_polygon(const Settings& settings, ErrorHandler& error) const override;
    // The box of to_polygon's outline, from the cached outline without
    // building the polygon; false when the outline has no vertices (a flat
    // outline or an error).
    bool outline_bounds(Bounds& box, const Settings& settings, ErrorHandler& error) const;
    Int128 area(const Settings& settings, ErrorHandler& error) const override;
    int64_t perimeter(const Settings& settings, ErrorHandler& error) const override;
    Bounds bounds(const Settings& settings, ErrorHandler& error) const override;
    bool is_empty(const Settings& settings, ErrorHandler& error) const override;
    void transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                   const Settings& settings, ErrorHandler& error) override;
    void translate(const Point& translation, const Settings& settings, ErrorHandler& error) override;
    void rotate(double rotation, const Point& center, const Settings& settings, ErrorHandler& error) override;
    void scale(double scaling, const Point& center, const Settings& settings, ErrorHandler& error) override;
    void mirror(const Point& axis_end, const Point& axis_origin, const Settings& settings,
                ErrorHandler& error) override;
    std::vector<Interval> slice(int axis, int64_t position, const Settings& settings, ErrorHandler& error) override;
    std::string svg(const std::string& class_name, bool fragment, const Settings& settings,
                    ErrorHandler& error) const override;

private:
    // Appends a curved section and moves end_position to its spine end,
    // snapped to half the grid. A failing evaluation leaves the section
    // appended and the end where it was; an end outside the coordinate range
    // appends nothing. False in either case.
    bool append_curved(std::shared_ptr<PathSection> section, int64_t grid, ErrorHandler& error);
    // Empties the caches when they were built under other settings and
    // records the settings the next ones are built with.
    void use_settings(const Settings& settings) const;
    // std::make_shared in section_pool_.
    template <typename T, typename... Arguments>
    std::shared_ptr<T> make_pooled(Arguments&&... arguments);
    // Merge test of the segment builders.
    SegmentPathSection* mergeable_segment(bool round_joins, double join_limit, const Profile& width,
                                          const Profile& offset) const;

    // What most paths of a loaded layout never need, made on first use: the
    // caches, valid while non-empty and built under `settings`, and the
    // section pool. The outline is kept as the parts it was sampled in, which
    // to_polygon joins into the polygon it returns: a whole second copy would
    // cost a pass over fresh memory. The area is the parts' signed one.
    struct Extra {
        std::vector<Contour> outline_parts;
        std::vector<PathSamples> spine_samples;
        std::vector<PathSamples> center_samples;
        Settings settings;
        // The outline area in 8-byte words: an Int128 member would align the
        // block, and the path holding it, to 16 bytes.
        uint64_t area_low = 0;
        uint64_t area_high = 0;
        bool area_negative = false;
        // Where the builders make sections and profiles after the first section.
        std::optional<SharedSectionPool::Holder> section_pool;

        Int128 outline_area() const noexcept {
            return Int128((Int128::Magnitude{area_high} << 64) | area_low, area_negative);
        }
        void store_outline_area(const Int128& value) noexcept {
            area_low = static_cast<uint64_t>(value.magnitude());
            area_high = static_cast<uint64_t>(value.magnitude() >> 64);
            area_negative = value.negative();
        }
    };
    // The caches under `settings`, made on first use (and emptied when
    // built under other settings).
    Extra& caches(const Settings& settings) const;
    // The caches with the outline sampled; null when it has no vertices.
    const Extra* outline(const Settings& settings, ErrorHandler& error) const;

    // Kept small, as a loaded layout holds millions of paths: the one-byte
    // members right after the base's, the rest in the side block.
    std::array<bool, 2> round_caps_;
    bool scale_profile_;
    Point end_position_;
    int64_t end_width_;
    int64_t end_offset_;
    Vec2 cap_extensions_;
    std::vector<std::shared_ptr<PathSection>> path_sections_;
    mutable std::unique_ptr<Extra> extra_;
};

// The outlines (to_polygon) of many paths, built together on several
// threads: those of fewer than parallel_outline_sections sections that only
// read themselves (longer ones sample on several threads alone, others may
// call back into the caller's language), each path object once. Slot i holds
// path i's outline, report and exception where `built[i]`; the rest are the
// caller's to build in turn. The caller keeps every path unchanged meanwhile.
struct PathOutlines {
    std::vector<Polygon> polygons;
    std::vector<ErrorHandler> reports;
    std::vector<std::exception_ptr> failures;
    std::vector<char> built;
};
PathOutlines path_outlines(std::span<const Path* const> paths, const Settings& settings);

// Snaps a coordinate to half the grid (centre and spine points).
int64_t snap_to_half_grid(int64_t value, int64_t grid) noexcept;
Point snap_to_half_grid(const Point& point, int64_t grid) noexcept;

// Design-file record and JSON form (PathFiles.cpp). The JSON reader records a
// type mismatch and returns nothing; structural faults throw the JSON
// library's exceptions.
bool qlf_write(QlfStream& stream, std::ostream& out, const Path& path, ErrorHandler& error);
std::shared_ptr<Path> qlf_read(QlfStream& stream, ErrorHandler& error, Path*);
// The path form of an older planar-structure record (after its kind byte),
// trailer included. Empty when the handler holds an error once it is read
// (from this path or from anything decoded before it in the same load).
std::shared_ptr<Path> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Path*);
JsonTree json_write(Store& store, const Path& path, ErrorHandler& error);
std::shared_ptr<Path> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Path*);

}  // namespace zelk
