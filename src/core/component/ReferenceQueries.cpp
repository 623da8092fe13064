/*
 * Expands a reference, which is one component placed once or in a rows × columns array, into the
 * items its instances contribute. The getters for structures, labels and polygons gather the
 * component's items in its own frame, then hand the list to a place_instances overload, which
 * appends one placed item per instance to the caller's output, item by item. Ports and terminals
 * go through per_instance instead, giving one list per name. A translation beyond 64 bits is
 * reported but clamped, and the work goes on, so a full result does not mean that no error was
 * raised.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "component/Component.hpp"
#include "component/InstancePlacement.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Structure.hpp"
#include "geometry/Transform.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"

namespace zelk {

// Sums in 128 bits, because overflow of a signed 64-bit sum is undefined. Each coordinate is
// handled on its own: origin 2^63 - 1 with offset 1 gives 2^63, which is reported and clamped back
// to 2^63 - 1, so the final cast always fits.
Point instance_translation(const Point& origin, const Point& offset, ErrorHandler& error) {
    constexpr __int128 low = std::numeric_limits<int64_t>::min();
    constexpr __int128 high = std::numeric_limits<int64_t>::max();
    Point result;
    for (size_t i = 0; i < 2; ++i) {
        __int128 value = static_cast<__int128>(origin[i]) + offset[i];
        if (value < low || value > high) {
            error.error("Reference origin out of range.");
            value = value < low ? low : high;
        }
        result[i] = static_cast<int64_t>(value);
    }
    return result;
}

namespace {

// The translation of every instance, in instance order.
std::vector<Point> instance_translations(const Reference& reference, ErrorHandler& error) {
    std::vector<Point> result = reference.repetition.offsets();
    // Each offset is overwritten by its translation, so entry k still belongs to instance k.
    for (Point& offset : result) offset = instance_translation(reference.origin, offset, error);
    return result;
}

// Grows geometrically: a cell of many references appends to one list once
// per reference, and exact reservations would copy it every time.
template <typename T>
void reserve_more(std::vector<T>& out, size_t items, size_t instances) {
    // Written as a division because items * instances could itself wrap around. Once this passes,
    // the sum on the next line stays within max_size().
    if (instances != 0 && items > (out.max_size() - out.size()) / instances) throw std::bad_alloc();
    const size_t needed = out.size() + items * instances;
    // Doubling wins for small additions and the exact need for large ones: with capacity 100, a
    // need of 101 reserves 200, while a need of 300 reserves 300.
    if (needed > out.capacity()) out.reserve(std::max(needed, std::min(out.max_size(), 2 * out.capacity())));
}

// count × step saturated to 64 bits, as the array's offsets are.
int64_t saturated_step(uint32_t count, int64_t step) {
    constexpr __int128 low = std::numeric_limits<int64_t>::min();
    constexpr __int128 high = std::numeric_limits<int64_t>::max();
    // A 32-bit count times a 64-bit step fits in 96 bits, so the product is exact before it is
    // clamped. Count 3 with step 2^62 exceeds 2^63 - 1 and becomes 2^63 - 1.
    const __int128 value = static_cast<__int128>(count) * step;
    return static_cast<int64_t>(value < low ? low : value > high ? high : value);
}

// A translation leaves the 64-bit range at some instance exactly when it does
// at a corner instance: the error of the whole array, reported once.
void report_translation_range(const Reference& reference, ErrorHandler& error) {
    std::array<Point, 4> corners;
    const size_t count = reference.repetition.corner_offsets(corners);
    // Called for its error alone; the translations are dropped.
    for (size_t i = 0; i < count; ++i) instance_translation(reference.origin, corners[i], error);
}

// Calls `visit(k, translation)` for every instance k in instance order, the
// translations computed on the way rather than listed first; their range
// error is report_translation_range's.
template <typename Visit>
void for_each_translation(const Reference& reference, Visit visit) {
    const Repetition& repetition = reference.repetition;
    // Takes the range errors of single instances and is then discarded, so the caller has to run
    // report_translation_range first or the error is lost.
    ErrorHandler reported;
    uint64_t k = 0;
    for (uint32_t row = 0; row < repetition.rows; ++row) {
        // Rows are the outer loop, so k = row × columns + column: with 3 columns, row 1 and column
        // 2 give k = 5. Since y depends on the row alone, it is computed once per row.
        const int64_t y = saturated_step(row, repetition.spacing[1]);
        for (uint32_t column = 0; column < repetition.columns; ++column, ++k)
            visit(k, instance_translation(reference.origin, {saturated_step(column, repetition.spacing[0]), y},
                                          reported));
    }
}

// `place_all(item)` may place every instance of an item itself (true) in a
// cheaper way that gives the same items; the others are copied and moved one
// instance at a time. A const `collected` is borrowed: every instance is a
// copy, even where nobody else holds the item.
template <typename T, typename Items, typename Copy, typename Move, typename PlaceAll>
void place_items(const Reference& reference, Items& collected, std::vector<std::shared_ptr<T>>& out,
                 ErrorHandler& error, Copy copy, Move move, PlaceAll place_all) {
    // Returns before the range check, so a reference with nothing to place reports no error even
    // when its translations are out of range.
    if (collected.empty()) return;
    const uint64_t count = reference.repetition.size();
    // Also keeps the cast to size_t on the next line from dropping bits where size_t is narrower
    // than 64 bits.
    if (count > std::vector<Point>().max_size()) throw std::bad_alloc();
    reserve_more(out, collected.size(), static_cast<size_t>(count));
    report_translation_range(reference, error);
    for (auto& item : collected) {
        // Null items are skipped and leave no gap in the output. When place_all returns true it
        // has already appended every instance of the item, so going on would place them twice.
        if (!item || place_all(*item)) continue;
        for_each_translation(reference, [&](uint64_t k, const Point& translation) {
            // A copy shared within the collection is copied for every
            // instance, or one move would show in its other places.
            std::shared_ptr<T> placed;
            // Moving from a const shared_ptr only copies the pointer, and the transform below
            // would then shift the owner's item, so borrowed lists always copy. In an owned list
            // the last instance may take the original and save a copy. It has to be the last,
            // since earlier ones copy from it: with 3 instances, k = 0 and 1 copy and k = 2 takes
            // the item.
            if constexpr (std::is_const_v<Items>)
                placed = copy(*item);
            else
                placed = k + 1 == count && item.use_count() == 1 ? std::move(item) : copy(*item);
            // Each copy is made from the unmoved item, so translations do not add up from one
            // instance to the next.
            move(*placed, translation);
            out.push_back(std::move(placed));
        });
    }
}

// Calls `place` once per layer and appends to whatever `out` already holds there. A layer missing
// from `out` is created, even if its collected list is empty.
template <typename T, typename Place>
void place_by_layer(std::map<Layer, std::vector<std::shared_ptr<T>>>&& collected,
                    std::map<Layer, std::vector<std::shared_ptr<T>>>& out, Place place) {
    for (auto& [layer, items] : collected) place(std::move(items), out[layer]);
}

// Calls `make` once per translation, in instance order. An array without instances gives an empty
// list.
template <typename T, typename Make>
std::vector<std::shared_ptr<T>> per_instance(const Reference& reference, ErrorHandler& error, Make make) {
    std::vector<std::shared_ptr<T>> result;
    const std::vector<Point> translations = instance_translations(reference, error);
    result.reserve(translations.size());
    for (const Point& translation : translations) {
        auto made = make(translation);
        // A null result is left out, so the list can be shorter than the array and an index into
        // it need not be an instance index.
        if (made) result.push_back(std::move(made));
    }
    return result;
}

// Vertices and translations below this size cannot leave the 64-bit range
// when added, whichever quarter turn or reflection the vertices take.
constexpr __int128 safe_reach = __int128(1) << 62;

// The bounds are strict: two values of at most 2^62 - 1 add up to at most 2^63 - 2, which still
// fits in 64 bits. The parameters are 128 bits wide so that unclamped sums can be tested as well.
bool within_safe_reach(__int128 x, __int128 y) {
    return x > -safe_reach && x < safe_reach && y > -safe_reach && y < safe_reach;
}

// Every instance translation a whole number of `grid` steps and within the
// safe reach: the corner instances bound the others, and nothing saturates.
bool grid_step_translations(const Reference& reference, int64_t grid) {
    const Repetition& repetition = reference.repetition;
    // Guards the code below: a zero grid would divide by zero in the remainders, and in an empty
    // array `columns - 1` would wrap around to 2^32 - 1.
    if (grid <= 0 || repetition.size() == 0) return false;
    const Point& origin = reference.origin;
    // Every translation is the origin plus a whole number of spacings, so four remainders settle
    // the whole array. With grid 5, origin 10 and spacing 15 the translations 10, 25 and 40 all
    // lie on the grid.
    if (origin[0] % grid != 0 || origin[1] % grid != 0 || repetition.spacing[0] % grid != 0 ||
        repetition.spacing[1] % grid != 0)
        return false;
    // Widened before multiplying, so the far corner is exact however large the spacing is.
    // Coordinates change linearly along a row or column, so the first and last positions bound all
    // those between.
    const __int128 last_x = __int128(origin[0]) + __int128(repetition.columns - 1) * repetition.spacing[0];
    const __int128 last_y = __int128(origin[1]) + __int128(repetition.rows - 1) * repetition.spacing[1];
    return within_safe_reach(origin[0], origin[1]) && within_safe_reach(last_x, last_y);
}

// Holes are checked as well as the outline, since both move with the polygon.
bool polygon_within_safe_reach(const Polygon& polygon) {
    for (const Point& p : polygon.vertices())
        if (!within_safe_reach(p[0], p[1])) return false;
    for (const Contour& hole : polygon.holes())
        for (const Point& p : hole)
            if (!within_safe_reach(p[0], p[1])) return false;
    return true;
}

}  // namespace

namespace {

// Serves owned and borrowed lists alike: the constness of `Items` tells place_items whether it may
// take originals out of the list.
template <typename Items>
void place_structures(const Reference& reference, Items& collected, std::vector<std::shared_ptr<Structure>>& out,
                      const Settings& settings, ErrorHandler& error) {
    // A polygon on the grid under a unit-scale quarter turn and grid-step
    // translations stays on the grid with nothing to snap: transform leaves
    // each instance as the turned polygon moved by its translation. It is
    // turned once, and each instance is a copy of that moved.
    // A single instance is one copy either way: the general path makes it,
    // and a cell of many single placements skips the test.
    const bool grid_steps = reference.repetition.size() >= 2 &&
                            transform_is_exact(reference.rotation, reference.scaling) &&
                            grid_step_translations(reference, settings.grid);
    // The short path for one item. It returns false before anything is appended, so place_items
    // can then start the general path with no instance placed yet.
    auto place_all = [&](const Structure& item) {
        // The exact type is required, not just a base: the instances are built as plain Polygon
        // objects, and a derived class would lose its own part.
        if (!grid_steps || typeid(item) != typeid(Polygon)) return false;
        // A component's own polygon may be off the grid: its copy is what
        // every instance starts from.
        std::shared_ptr<Structure> snapped;
        const auto* polygon = static_cast<const Polygon*>(&item);
        if (!polygon->on_grid(settings.grid)) {
            // `polygon` points into this copy from here on, so `snapped` has to live until the
            // polygon has been read.
            snapped = item.copy(settings);
            polygon = static_cast<const Polygon*>(snapped.get());
        }
        // The grid test is repeated because `polygon` may now be the copy. A polygon that is still
        // off the grid, or that reaches too far, goes through the general path.
        if (!polygon->on_grid(settings.grid) || !polygon_within_safe_reach(*polygon)) return false;
        Polygon turned(*polygon);
        // Works on a separate copy, since the item may be borrowed or shared. The zero translation
        // leaves only the turn, scale and reflection, which are the same for all instances.
        turned.transform({0, 0}, reference.rotation, reference.scaling, reference.x_reflection, settings, error);
        // Within the safe reach the translations need no saturation.
        const Repetition& repetition = reference.repetition;
        // Rows outside and columns inside, as in for_each_translation, so both paths give the same
        // instance order.
        for (uint32_t row = 0; row < repetition.rows; ++row) {
            // The product cannot overflow: it is at most the distance between the origin and the
            // last corner, both of which grid_step_translations held below 2^62 in magnitude. With
            // origin 10 and spacing 15, row 2 gives 40.
            const int64_t y = reference.origin[1] + int64_t(row) * repetition.spacing[1];
            for (uint32_t column = 0; column < repetition.columns; ++column) {
                auto placed = std::make_shared<Polygon>(turned);
                // Moves the fresh copy only; `turned` has to stay at the zero translation for the
                // next instance.
                placed->translate({reference.origin[0] + int64_t(column) * repetition.spacing[0], y}, settings,
                                  error);
                out.push_back(std::move(placed));
            }
        }
        return true;
    };
    place_items<Structure>(
        reference, collected, out, error, [&](const Structure& s) { return s.copy(settings); },
        [&](Structure& s, const Point& translation) {
            // Structures and labels take rotation, scaling and then x_reflection, while the port
            // transforms take x_reflection first. Arithmetic arguments convert silently, so a
            // swapped order could compile.
            s.transform(translation, reference.rotation, reference.scaling, reference.x_reflection, settings, error);
        },
        place_all);
}

}  // namespace

// Consumes `collected`: entries handed to their last instance are left null, so the list should
// not be read afterwards.
void place_instances(const Reference& reference, std::vector<std::shared_ptr<Structure>>&& collected,
                     std::vector<std::shared_ptr<Structure>>& out, const Settings& settings, ErrorHandler& error) {
    place_structures(reference, collected, out, settings, error);
}

// The const list makes place_items copy for every instance, so neither the list nor its items
// change.
void place_borrowed_instances(const Reference& reference, const std::vector<std::shared_ptr<Structure>>& items,
                              std::vector<std::shared_ptr<Structure>>& out, const Settings& settings,
                              ErrorHandler& error) {
    place_structures(reference, items, out, settings, error);
}

// Each layer goes through the overload for one list, so the range error may be raised once per
// layer.
void place_instances(const Reference& reference, StructureMap&& collected, StructureMap& out,
                     const Settings& settings, ErrorHandler& error) {
    place_by_layer(std::move(collected), out, [&](auto&& items, auto& target) {
        place_instances(reference, std::move(items), target, settings, error);
    });
}

// Labels have no short path: the last callback always declines, and each instance is copied and
// transformed. The settings go unused and are there to match the other overloads.
void place_instances(const Reference& reference, std::vector<std::shared_ptr<Label>>&& collected,
                     std::vector<std::shared_ptr<Label>>& out, const Settings&, ErrorHandler& error) {
    place_items<Label>(
        reference, collected, out, error, [](const Label& l) { return std::make_shared<Label>(l); },
        [&](Label& l, const Point& translation) {
            l.transform(translation, reference.rotation, reference.scaling, reference.x_reflection);
        },
        [](const Label&) { return false; });
}

void place_instances(const Reference& reference, LabelMap&& collected, LabelMap& out, const Settings& settings,
                     ErrorHandler& error) {
    place_by_layer(std::move(collected), out, [&](auto&& items, auto& target) {
        place_instances(reference, std::move(items), target, settings, error);
    });
}

// Polygons are held by value here, so no sharing has to be tested. The translations are listed
// once and reused for every polygon.
void place_instances(const Reference& reference, std::vector<Polygon>&& collected, std::vector<Polygon>& out,
                     const Settings& settings, ErrorHandler& error) {
    if (collected.empty()) return;
    const std::vector<Point> translations = instance_translations(reference, error);
    reserve_more(out, collected.size(), translations.size());
    for (Polygon& polygon : collected) {
        for (size_t k = 0; k < translations.size(); ++k) {
            // The last instance takes the polygon itself and the earlier ones copy it. It is not
            // read again after that, since k ends there.
            Polygon placed = k + 1 == translations.size() ? std::move(polygon) : Polygon(polygon);
            placed.transform(translations[k], reference.rotation, reference.scaling, reference.x_reflection,
                             settings, error);
            out.push_back(std::move(placed));
        }
    }
}

// A missing component, an unknown name and a null port all give an empty list without an error, so
// a caller cannot tell them apart from the result.
std::vector<std::shared_ptr<Port>> Reference::get_ports(const std::string& name, const Settings& settings,
                                                        ErrorHandler& error) const {
    if (!component) return {};
    auto found = component->ports.find(name);
    if (found == component->ports.end() || !found->second) return {};
    const Port& port = *found->second;
    return per_instance<Port>(*this, error, [&](const Point& translation) {
        return std::make_shared<Port>(port.transformed(translation, x_reflection, rotation, scaling, settings.grid));
    });
}

std::vector<std::shared_ptr<Port3D>> Reference::get_ports_3d(const std::string& name, ErrorHandler& error) const {
    if (!component) return {};
    auto found = component->ports3d.find(name);
    if (found == component->ports3d.end() || !found->second) return {};
    const Port3D& port = *found->second;
    return per_instance<Port3D>(*this, error, [&](const Point& translation) {
        // The reference is placed in the plane, so the translation has only x and y to pass on.
        return Port3D::transformed(port, {translation[0], translation[1]}, x_reflection, rotation, scaling);
    });
}

std::vector<std::shared_ptr<Terminal>> Reference::get_terminals(const std::string& name, const Settings& settings,
                                                                ErrorHandler& error) const {
    if (!component) return {};
    auto found = component->terminals.find(name);
    if (found == component->terminals.end() || !found->second) return {};
    const Terminal& terminal = *found->second;
    return per_instance<Terminal>(*this, error, [&](const Point& translation) {
        // Unlike the port getters, this also passes `error` into the transform, so one terminal
        // can raise errors beyond the translation range.
        return terminal.transformed_copy(translation, x_reflection, rotation, scaling, settings, error);
    });
}

std::map<std::string, std::vector<std::shared_ptr<Port>>> Reference::get_all_ports(const Settings& settings,
                                                                                   ErrorHandler& error) const {
    std::map<std::string, std::vector<std::shared_ptr<Port>>> result;
    // An array without instances gives an empty map, not a map of names with empty lists. In a
    // non-empty array, a name whose port is null does stay, with an empty list.
    if (!component || repetition.size() == 0) return result;
    // Every call works out the translations anew, so an out-of-range array is reported again for
    // each non-null port.
    for (const auto& [name, port] : component->ports) result.emplace(name, get_ports(name, settings, error));
    return result;
}

std::map<std::string, std::vector<std::shared_ptr<Port3D>>> Reference::get_all_ports_3d(ErrorHandler& error) const {
    std::map<std::string, std::vector<std::shared_ptr<Port3D>>> result;
    if (!component || repetition.size() == 0) return result;
    for (const auto& [name, port] : component->ports3d) result.emplace(name, get_ports_3d(name, error));
    return result;
}

std::map<std::string, std::vector<std::shared_ptr<Terminal>>> Reference::get_all_terminals(
    const Settings& settings, ErrorHandler& error) const {
    std::map<std::string, std::vector<std::shared_ptr<Terminal>>> result;
    if (!component || repetition.size() == 0) return result;
    for (const auto& [name, terminal] : component->terminals)
        result.emplace(name, get_terminals(name, settings, error));
    return result;
}

// Appends to `out`. The items are collected in a separate list first, because placing transforms
// all it is given and must not touch what `out` already holds. Depth is passed on unchanged, so
// this step does not count as a level.
void Reference::get_structures(std::vector<std::shared_ptr<Structure>>& out, const Layer& layer, int32_t depth,
                               const ComponentNameSet& skip, const Settings& settings, ErrorHandler& error) const {
    if (!component || repetition.size() == 0) return;
    std::vector<std::shared_ptr<Structure>> collected;
    component->get_structures(collected, layer, depth, skip, settings, error);
    place_instances(*this, std::move(collected), out, settings, error);
}

void Reference::get_all_structures(StructureMap& out, int32_t depth, const ComponentNameSet& skip,
                                   const Settings& settings, ErrorHandler& error) const {
    if (!component || repetition.size() == 0) return;
    StructureMap collected;
    component->get_structures_by_layer(collected, depth, skip, settings, error);
    // Layers present in both maps are merged: the placed items follow those already in `out`.
    place_instances(*this, std::move(collected), out, settings, error);
}

void Reference::get_labels(std::vector<std::shared_ptr<Label>>& out, const Layer& layer, int32_t depth,
                           const ComponentNameSet& skip, ErrorHandler& error) const {
    if (!component || repetition.size() == 0) return;
    std::vector<std::shared_ptr<Label>> collected;
    component->get_labels(collected, layer, depth, skip, error);
    // Default settings will do, since the label overload ignores them.
    place_instances(*this, std::move(collected), out, Settings{}, error);
}

void Reference::get_all_labels(LabelMap& out, int32_t depth, const ComponentNameSet& skip,
                               ErrorHandler& error) const {
    if (!component || repetition.size() == 0) return;
    LabelMap collected;
    component->get_labels_by_layer(collected, depth, skip, error);
    place_instances(*this, std::move(collected), out, Settings{}, error);
}

std::vector<Polygon> Reference::get_polygons(bool single_layer, const Layer& layer, int32_t depth,
                                             const ComponentNameSet& skip, const Settings& settings,
                                             ErrorHandler& error) const {
    std::vector<Polygon> result;
    if (!component || repetition.size() == 0) return result;
    // The returned list is a temporary, so place_instances may move polygons out of it.
    place_instances(*this, component->get_polygons(single_layer, layer, depth, skip, settings, error), result,
                    settings, error);
    return result;
}

}  // namespace zelk
