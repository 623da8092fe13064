// ExtrusionSpec::extrude: vertical walls become extruded faces; sloped walls
// are sampled at a few heights (slices) whose cross-sections are joined into
// closed polyhedra, with more slices where the topology changes or a joined
// wall does not have the slope it should.
#include "solid/MaskExtrusion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <forward_list>
#include <iterator>
#include <locale>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Offset.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/PolygonTree.hpp"
#include "geometry/Triangulation.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "solid/Extruded.hpp"
#include "solid/ExtrusionStack.hpp"
#include "solid/PolygonTreeSolids.hpp"
#include "technology/ExtrusionSpec.hpp"

namespace zelk {

namespace {

using TriangulationList = std::vector<Triangulation>;

constexpr int z_axis = 2;

bool within_range(int64_t value) noexcept {
    return value >= -ExtrusionSpec::max_length && value <= ExtrusionSpec::max_length;
}

std::string micrometres(int64_t value) {
    TextStream out;
    out.imbue(std::locale::classic());
    out << to_user_units(value);
    return out.str();
}

// One sampled height. Cross-sections are immutable once built and shared
// between the slices a topology search inserts; triangulations are made on
// the first join and shared with the stack.
struct ExtrusionSlice {
    // z and offset can disagree with the profile: split_topology moves z but keeps the offset and
    // cross-section of the sample.
    int64_t z;
    int64_t offset;
    std::shared_ptr<const PolygonTree> cross_section;
    std::shared_ptr<const TriangulationList> triangulations;
};

// Works upwards through a chain of slices. run looks at the two lowest and either deals with the
// interval between them and drops the lower slice, or inserts slices between them and looks again.
// Joined intervals wait in stack_ to be merged; whatever interrupts a column flushes it first, so
// solids come out from the bottom up. Polygons, profile, settings, error handler and output are
// held by reference and must outlive the object.
class MaskExtruder {
public:
    MaskExtruder(const std::vector<Polygon>& polygons, const SidewallProfile& profile, int64_t tolerance,
                 std::shared_ptr<Medium> medium, const Settings& settings, ErrorHandler& error, Solids& output)
        : polygons_(polygons),
          profile_(profile),
          tolerance_(tolerance),
          medium_(std::move(medium)),
          settings_(settings),
          error_(error),
          output_(output) {}

    void run(int64_t lower, int64_t upper);

private:
    using Chain = std::forward_list<ExtrusionSlice>;

    // Offsets from the original polygons each time, so rounding does not build up from slice to
    // slice.
    std::shared_ptr<const PolygonTree> cross_section(int64_t offset) const {
        return std::make_shared<const PolygonTree>(
            build_polygon_tree(offset_polygons(polygons_, offset, false, settings_)));
    }
    ExtrusionSlice slice_at(int64_t z) const {
        const int64_t offset = profile_.offset(z);
        return {z, offset, cross_section(offset), nullptr};
    }
    // Keeps an existing list, because accept recognises a continued column by the identity of this
    // pointer.
    void triangulate(ExtrusionSlice& slice) const {
        if (!slice.triangulations) slice.triangulations = make_triangulations(*slice.cross_section, settings_.grid);
    }
    void extrude_straight(const PolygonTree& tree, int64_t z0, int64_t z1, int64_t top_dilation) {
        make_extruded_solids(tree, {z0, z1}, {0, top_dilation}, z_axis, medium_, settings_.grid, output_);
    }

    void split_topology(Chain& chain);
    void fall_back(const ExtrusionSlice& a, const ExtrusionSlice& b);
    bool slopes_match(const Solids& joined, const ExtrusionSlice& a, const ExtrusionSlice& b) const;
    void accept(Solids& joined, const ExtrusionSlice& a, const ExtrusionSlice& b);

    const std::vector<Polygon>& polygons_;
    const SidewallProfile& profile_;
    const int64_t tolerance_;
    const std::shared_ptr<Medium> medium_;
    const Settings& settings_;
    ErrorHandler& error_;
    Solids& output_;
    ExtrusionStack stack_;
};

void MaskExtruder::run(int64_t lower, int64_t upper) {
    Chain chain;
    chain.push_front(slice_at(upper));
    chain.push_front(slice_at(lower));

    // Invariant: everything below the front slice is already dealt with, in the output or in
    // stack_, and z does not decrease along the chain.
    for (;;) {
        const auto a = chain.begin();
        const auto b = std::next(a);
        if (b == chain.end()) break;

        // Such pairs come from split_topology. z has to be tested before the signatures, as the
        // two slices can have different ones and would otherwise be split again without end.
        if (a->z == b->z) {
            // A topology step: no solid spans it.
            stack_.flush(output_);
            chain.pop_front();
            continue;
        }
        if (a->cross_section->signature != b->cross_section->signature) {
            split_topology(chain);
            continue;
        }
        if (a->cross_section->children.empty()) {
            stack_.flush(output_);
            chain.pop_front();
            continue;
        }
        const int64_t d_offset = b->offset - a->offset;
        if (std::llabs(d_offset) < settings_.grid) {
            stack_.flush(output_);
            extrude_straight(*a->cross_section, a->z, b->z, d_offset);
            chain.pop_front();
            continue;
        }

        triangulate(*a);
        triangulate(*b);
        Solids joined = extrude_polygon_trees(*a->cross_section, *b->cross_section, *a->triangulations,
                                              *b->triangulations, a->z, b->z, d_offset, medium_, settings_.grid);
        const int64_t height = std::llabs(b->z - a->z);
        // From z 10 to 11 the middle is 10, equal to the lower end, so the interval cannot be
        // split; from 10 to 12 it is 11.
        const int64_t z_mid = a->z + (b->z - a->z) / 2;
        const bool splittable = z_mid != a->z && z_mid != b->z;

        bool refine = false;
        // An empty join is retried on smaller intervals until the height is within the tolerance
        // or cannot be halved, and then takes the straight fallback. A successful join has its
        // slope checked only above twice the tolerance, written as a subtraction so that no
        // doubling can overflow: with tolerance 5, height 10 is accepted unchecked and 11 is
        // checked.
        if (joined.empty()) {
            if (!(splittable && height > tolerance_)) {
                fall_back(*a, *b);
                chain.pop_front();
                continue;
            }
            refine = true;
        } else if (height > tolerance_ && height - tolerance_ > tolerance_) {
            // A wall that misses its slope is accepted where no split is left.
            refine = splittable && !slopes_match(joined, *a, *b);
        }
        if (refine) {
            // The joined solids are dropped and the lower half is tried next. The new slice may
            // have another topology, which the signature test then handles.
            chain.insert_after(a, slice_at(z_mid));
            continue;
        }
        // accept reads both slices, so it must come before pop_front destroys the lower one.
        accept(joined, *a, *b);
        chain.pop_front();
    }
    stack_.flush(output_);
}

// Bisects between the first two slices, whose topologies differ, for a
// height within the tolerance of the change, and inserts there two slices:
// the last sample of the lower topology and the first of the other one.
void MaskExtruder::split_topology(Chain& chain) {
    const ExtrusionSlice& a = chain.front();
    const ExtrusionSlice& b = *std::next(chain.begin());
    // Invariant of the search: lo has the topology of a, hi has one that differs from it, and d is
    // hi.z - lo.z.
    ExtrusionSlice lo{a.z, a.offset, a.cross_section, nullptr};
    ExtrusionSlice hi{b.z, b.offset, b.cross_section, nullptr};
    int64_t d = b.z - a.z;
    int64_t z_split = a.z + d / 2;
    // With tolerance 2, heights 0 to 10 and a change at 7, the sample at 5 matches a and leaves d
    // = 5, then the sample at 7 differs and leaves d = 2, so the split is at 7. An interval
    // already within the tolerance is split at its middle without sampling.
    while (std::llabs(d) > tolerance_) {
        const int64_t half = d / 2;
        const int64_t z = lo.z + half;
        z_split = z;
        // With a tolerance of 0 and d = 1 the half is 0 and d would not shrink any more; this ends
        // the loop.
        if (z == lo.z || z == hi.z) break;
        ExtrusionSlice sample = slice_at(z);
        if (sample.cross_section->signature == a.cross_section->signature) {
            lo = std::move(sample);
            d = hi.z - z;
        } else {
            // The sample may show a third topology, different from b as well; run then meets hi
            // and b and splits again.
            hi = std::move(sample);
            d = half;
        }
    }
    // The chain becomes a, lo, hi, b. Giving lo and hi one height closes the gap left by the
    // bisection, so the solids below and above meet at z_split.
    lo.z = z_split;
    hi.z = z_split;
    const auto lower_side = chain.insert_after(chain.begin(), std::move(lo));
    chain.insert_after(lower_side, std::move(hi));
}

// Last resort for an interval that cannot be joined: vertical walls at the mean offset, so offsets
// 0 and -10 use the section at -5.
void MaskExtruder::fall_back(const ExtrusionSlice& a, const ExtrusionSlice& b) {
    error_.warning("Unable to generate angled extrusion between " + micrometres(a.z) + " and " + micrometres(b.z) +
                   " \u03bcm. Using an orthogonal profile.");
    stack_.flush(output_);
    const std::shared_ptr<const PolygonTree> tree = cross_section(a.offset + (b.offset - a.offset) / 2);
    extrude_straight(*tree, a.z, b.z, 0);
}

// run is the lateral change per unit of height, so the height must not be 0. The allowed deviation
// falls with the height and grows with the slope: tolerance 1 and height 1000 allow 0.004 for
// vertical walls and 0.008 for a run of 1.
bool MaskExtruder::slopes_match(const Solids& joined, const ExtrusionSlice& a, const ExtrusionSlice& b) const {
    const double height = std::fabs(static_cast<double>(b.z) - static_cast<double>(a.z));
    const double run = static_cast<double>(b.offset - a.offset) / height;
    const double threshold = ((static_cast<double>(settings_.tolerance) * 4.0) / height) * (run * run + 1.0);
    for (const auto& solid : joined)
        if (!walls_follow_run(static_cast<const Polyhedron&>(*solid), run, threshold)) return false;
    return true;
}

void MaskExtruder::accept(Solids& joined, const ExtrusionSlice& a, const ExtrusionSlice& b) {
    if (!stack_.levels.empty() && stack_.top_triangulations != a.triangulations) stack_.flush(output_);
    std::vector<ExtrusionLevelItem> level;
    level.reserve(joined.size());
    const TriangulationList& bottom = *a.triangulations;
    const TriangulationList& top = *b.triangulations;
    // Entry i of the joined solids, the lower list and the upper list must describe the same
    // region. A square gives 4 bottom vertices, 2 bottom triangles and 2 + 2 = 4 cap triangles.
    for (size_t i = 0; i < joined.size(); ++i) {
        const auto bottom_triangles = static_cast<int64_t>(bottom[i].triangles.size());
        level.push_back({std::static_pointer_cast<Polyhedron>(std::move(joined[i])),
                         static_cast<int64_t>(bottom[i].vertices.size()), bottom_triangles,
                         bottom_triangles + static_cast<int64_t>(top[i].triangles.size())});
    }
    stack_.levels.push_back(std::move(level));
    stack_.top_triangulations = b.triangulations;
}

}  // namespace

// On failure the profile keeps its former values, as the members are assigned after the last
// check.
bool SidewallProfile::set(double angle_degrees, int64_t reference, int64_t lower, int64_t upper,
                          ErrorHandler& error) {
    if (!ExtrusionSpec::valid_sidewall_angle(angle_degrees)) {
        error.error("Extrusion sidewall angle must be finite and strictly between -90 and 90 degrees.");
        return false;
    }
    if (!within_range(reference) || !within_range(lower) || !within_range(upper)) {
        error.error("Extrusion limits and reference must lie within the coordinate range.");
        return false;
    }
    const double slope = std::tan(angle_degrees / 180.0 * std::numbers::pi);
    // The offset is monotonic in the height, so the limits bound every one.
    for (int64_t z : {lower, upper}) {
        // With reference 0 and 45 degrees, z = 100 gives -100: a positive angle narrows the
        // section with height.
        const double offset = static_cast<double>(reference - z) * slope;
        // The negated comparison also refuses NaN, which a plain greater-than test would let
        // through.
        if (!(std::fabs(offset) <= static_cast<double>(ExtrusionSpec::max_length))) {
            TextStream text;
            text.imbue(std::locale::classic());
            text << "Sidewall angle of " << angle_degrees
                 << " degrees gives lateral offsets beyond the coordinate range between the extrusion limits.";
            error.error(text.str());
            return false;
        }
    }
    slope_ = slope;
    reference_ = reference;
    return true;
}

// Halves round away from zero, 2.5 to 3 and -2.5 to -3. For heights between the limits given to
// set, the result stays within the coordinate range.
int64_t SidewallProfile::offset(int64_t z) const noexcept {
    return static_cast<int64_t>(std::llround(static_cast<double>(reference_ - z) * slope_));
}

// Measures each non-horizontal triangle through its normal n = e1 x e2: the run is -nz / hypot(nx,
// ny). Points (0, 0, 0), (0, 10, 0), (5, 0, 10) give n = (100, 0, -50) and a run of 0.5, 5
// sideways over 10 up. The sign depends on the winding, so the normals have to point outwards.
bool walls_follow_run(const Polyhedron& solid, double run, double threshold) noexcept {
    const size_t count = solid.vertices.size();
    for (const Triangle& t : solid.triangles) {
        if (t[0] >= count || t[1] >= count || t[2] >= count) return false;
        const Point3& p0 = solid.vertices[t[0]];
        const Point3& p1 = solid.vertices[t[1]];
        const Point3& p2 = solid.vertices[t[2]];
        if (p0[2] == p1[2] && p0[2] == p2[2]) continue;
        const double e1[3] = {static_cast<double>(p1[0]) - static_cast<double>(p0[0]),
                              static_cast<double>(p1[1]) - static_cast<double>(p0[1]),
                              static_cast<double>(p1[2]) - static_cast<double>(p0[2])};
        const double e2[3] = {static_cast<double>(p2[0]) - static_cast<double>(p0[0]),
                              static_cast<double>(p2[1]) - static_cast<double>(p0[1]),
                              static_cast<double>(p2[2]) - static_cast<double>(p0[2])};
        const double nx = e1[1] * e2[2] - e1[2] * e2[1];
        const double ny = e1[2] * e2[0] - e1[0] * e2[2];
        const double nz = e1[0] * e2[1] - e1[1] * e2[0];
        const double measured = -nz / std::hypot(nx, ny);
        // NaN (a degenerate triangle) passes.
        if (std::fabs(measured - run) > threshold) return false;
    }
    return true;
}

std::vector<std::shared_ptr<Structure3D>> ExtrusionSpec::extrude(const std::vector<Polygon>& polygons,
                                                                 int64_t extrusion_tolerance, int classification,
                                                                 Settings settings, ErrorHandler& error) const {
    Solids output;
    std::shared_ptr<Medium> medium = classification < 0 ? nullptr : media.get(static_cast<unsigned>(classification));
    if (!medium) return output;

    // Reversed limits give the same solids as ordered ones.
    const int64_t lower = std::min(limits[0], limits[1]);
    const int64_t upper = std::max(limits[0], limits[1]);
    SidewallProfile profile;
    if (!profile.set(sidewall_angle, reference, lower, upper, error)) return output;
    const int64_t tolerance = extrusion_tolerance > 0 ? extrusion_tolerance : settings.tolerance;

    const int64_t offset_lower = profile.offset(lower);
    const int64_t offset_upper = profile.offset(upper);
    // Walls whose offset changes by less than a grid step need no slices. The offset at half
    // height serves for the whole solid (limits 0 and 101 use height 50), and each resulting
    // polygon becomes a solid of its own.
    if (std::llabs(offset_upper - offset_lower) < settings.grid) {
        const int64_t middle = lower + (upper - lower) / 2;
        std::vector<Polygon> faces = offset_polygons(polygons, profile.offset(middle), false, settings);
        output.reserve(faces.size());
        for (Polygon& face : faces)
            output.push_back(std::make_shared<Extruded>(medium, std::make_shared<Polygon>(std::move(face)),
                                                        std::array<int64_t, 2>{lower, upper},
                                                        std::array<int64_t, 2>{0, 0}, z_axis));
        return output;
    }

    // The extruder is a temporary that fills output through a reference, so the locals it refers
    // to outlive it. medium is moved from and not used again.
    MaskExtruder(polygons, profile, tolerance, std::move(medium), settings, error, output).run(lower, upper);
    return output;
}

}  // namespace zelk
