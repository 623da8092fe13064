// The room a routed net takes on the grid: the cells of each step of its
// path, the stubs to its real ports, their marking and unmarking, history
// along replaced routes, and the S-bend stamps made once per offset.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "component/Component.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/StraightRelation.hpp"

namespace zelk {

namespace {

// (b - a) reduced into -179..180.
int32_t signed_turn(int32_t a, int32_t b) {
    // C++ remainders keep the sign of the dividend, so both ends need folding: from 270 to 0 gives
    // -270, folded to 90, and from 0 to 270 gives -90. A half turn comes out as 180, never -180.
    int32_t t = (b - a) % 360;
    if (t > 180) t -= 360;
    if (t < -179) t += 360;
    return t;
}

Cell sign_of(const Cell& d) { return {(d[0] > 0) - (d[0] < 0), (d[1] > 0) - (d[1] < 0)}; }

}  // namespace

// Gives the stamp for an offset, made on first use and kept under the offset's magnitude, so 2000
// and -2000 share one entry and step_cells picks the mirrored shape. Null means no S bend: a zero
// offset, no factory, or a bend that was refused. The router keeps ownership.
const ComponentStamp<2>* OpticalRouter::s_bend_stamp(int64_t offset) {
    if (offset == 0 || !s_bend_from_offset) return nullptr;
    // Negating as unsigned avoids overflow for INT64_MIN, whose magnitude is refused below because
    // int64_t cannot hold it.
    const uint64_t key = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    if (auto found = s_bend_stamps.find(key); found != s_bend_stamps.end()) return &found->second;
    if (failed_s_bend_offsets.count(key)) return nullptr;
    const auto fail = [&]() -> const ComponentStamp<2>* {
        // Remembers the refusal, so the factory is not asked again for this offset in either sign.
        failed_s_bend_offsets.insert(key);
        return nullptr;
    };
    if (key > static_cast<uint64_t>(INT64_MAX)) return fail();
    const std::shared_ptr<Component> component = s_bend_from_offset(static_cast<int64_t>(key));
    if (!component || component->ports.size() != 2) return fail();

    auto first = component->ports.begin();
    auto second = std::next(first);
    const bool swap = second->second->center[0] < first->second->center[0];
    const auto& left = swap ? *second : *first;
    const auto& right = swap ? *first : *second;
    port_names[4] = left.first;
    port_names[5] = right.first;
    const Port& lp = *left.second;
    const Port& rp = *right.second;
    const SnappedDirection ld = snap_direction(lp.input_direction);
    const SnappedDirection rd = snap_direction(rp.input_direction);
    // The bend must run from left to right and rise by exactly the key. For a key of 2000, ports
    // at (0, 0) and (10000, 2000) fit; a bend falling to -2000 is refused. The 128-bit difference
    // cannot overflow.
    if (!ld.exact || !rd.exact || ld.direction != 0 || rd.direction != 180 || lp.center[0] >= rp.center[0] ||
        static_cast<__int128>(rp.center[1]) - lp.center[1] != static_cast<__int128>(key))
        return fail();
    // The origin below negates these coordinates, and INT64_MIN has no positive counterpart.
    if (lp.center[0] == INT64_MIN || lp.center[1] == INT64_MIN) return fail();
    if ((static_cast<__int128>(rp.center[0]) - lp.center[0]) / grid_size > max_s_bend_cells) return fail();

    ComponentStamp<2> stamp;
    stamp.reference.component = component;
    stamp.reference.origin = {-lp.center[0], -lp.center[1]};

    // The cost of the S bend's own spine when it is drawn as a path, else of
    // its offset and length.
    ErrorHandler local;
    double cost = 0;
    if (!component->structures.empty()) {
        const auto& first_layer = component->structures.begin()->second;
        if (!first_layer.empty() && first_layer.front() && first_layer.front()->kind() == Structure::Kind::Path) {
            const double length = static_cast<const Path&>(*first_layer.front()).length(false, settings, local);
            cost = local.level != ErrorHandler::none ? 0 : length * length_cost / static_cast<double>(grid_size);
        }
    }
    // Also reached when the path's length could not be computed or is 0. With a key of 2000, a
    // length of 10000, a length_cost of 1 and a grid of 1000, the cost is 12.
    if (cost == 0)
        cost = (static_cast<double>(key) + static_cast<double>(static_cast<__int128>(rp.center[0]) - lp.center[0])) *
               length_cost / static_cast<double>(grid_size);
    stamp.cost = cost;
    if (!create_stamp(stamp, &port_names[4], PathEventKind::s_bend, local)) return fail();
    return &s_bend_stamps.emplace(key, std::move(stamp)).first->second;
}

// Fills cells with what the step from a to b covers, and leaves them empty when no shape fits the
// step.
void OpticalRouter::step_cells(const PathEntry& a, const PathEntry& b, std::vector<Cell>& cells, uint8_t& kind) {
    cells.clear();
    kind = other_occupancy_kind;
    const Cell d = b.cell - a.cell;
    if (a.direction == b.direction) {
        const int32_t direction = a.direction;
        if (is_along_direction(direction, d)) {
            const int32_t n = std::max(std::abs(d[0]), std::abs(d[1]));
            const Cell s = sign_of(d);
            cells.reserve(static_cast<size_t>(n));
            // Starts at 1, so the cell of a is left out and a chain of straight steps does not
            // mark its joints twice. From (2, 3) to (5, 3) gives (3, 3), (4, 3) and (5, 3).
            for (int32_t k = 1; k <= n; ++k) cells.push_back({a.cell[0] + k * s[0], a.cell[1] + k * s[1]});
            kind = straight_occupancy_kind(direction);
            return;
        }
        if (!is_axis_direction(direction)) return;
        const int64_t offset = cell_to_dbu(to_direction_frame(direction, d)[1]);
        const ComponentStamp<2>* stamp = s_bend_stamp(offset);
        if (!stamp) return;
        // Two shapes per direction, the odd index for a positive offset: direction 90 with a
        // positive offset gives 1 + 2 * 2 = 5.
        const size_t index = static_cast<size_t>((offset > 0 ? 1 : 0) + 2 * (direction / 45));
        translate_cells(stamp->shapes[index].cells, a.cell, cells);
        return;
    }
    const int32_t turn = signed_turn(a.direction, b.direction);
    const ComponentStamp<2>& stamp = std::abs(turn) == 90 ? bend_stamp : bend45_stamp;
    const size_t index = static_cast<size_t>((turn > 0 ? 1 : 0) + 2 * (a.direction / 45));
    if (index < stamp.shapes.size()) translate_cells(stamp.shapes[index].cells, a.cell, cells);
}

// Unmarking works the cells out again from the path, so it must get the same path and net as the
// marking did. The result counts cells per step, so one covered by two steps counts twice.
int64_t OpticalRouter::mark_route_path(const std::vector<PathEntry>& path, bool mark, NetKey net) {
    if (path.size() < 2) return 0;
    int64_t count = 0;
    std::vector<Cell> cells;
    uint8_t kind = 0;
    for (size_t i = 1; i < path.size(); ++i) {
        step_cells(path[i - 1], path[i], cells, kind);
        for (const Cell& cell : cells) {
            if (mark)
                occupancy.mark_cell(cell, kind, net);
            else
                occupancy.unmark_cell(cell, kind, net);
        }
        count += static_cast<int64_t>(cells.size());
    }
    return count;
}

int64_t OpticalRouter::mark_port_stub(const Port& p, const Port& q, bool mark, NetKey net,
                                      const SBendFactory& s_bend_factory) {
    std::vector<Cell> cells;
    cells_between_ports(p, q, s_bend_factory, cells);
    const StraightRelation relation = straight_relation(p, q);
    // A stub gets a straight kind only when its ports line up with no lateral offset; a shifted
    // one counts as other.
    const uint8_t kind = relation.valid && relation.lateral == 0 ? straight_occupancy_kind(relation.direction)
                                                                 : other_occupancy_kind;
    for (const Cell& cell : cells) {
        if (mark) {
            occupancy.mark_cell(cell, kind, net);
            occupancy.update_port_marks(cell, kind, net, true);
        } else {
            occupancy.unmark_cell(cell, kind, net);
            occupancy.update_port_marks(cell, kind, net, false);
        }
    }
    return static_cast<int64_t>(cells.size());
}

int64_t OpticalRouter::mark_route_stubs(const OpticalRouterResult& result, bool mark,
                                        const SBendFactory& s_bend_factory) {
    if (result.sections.size() < 2) return 0;
    const RouteSection& first = result.sections.front();
    const RouteSection& last = result.sections.back();
    if (first.kind != PathEventKind::straight || last.kind != PathEventKind::straight || !result.source_port ||
        !result.target_port || !first.reference || !last.reference)
        return 0;
    const Port& source = *result.source_port;
    const Port& target = *result.target_port;
    // Both marker ports take the real port's spec with the opposite inversion. The stubs are
    // handed over in travel order, source to start and then end to target, which is why the last
    // marker's rotation is turned by 180.
    const Port start(first.reference->origin, first.reference->rotation, 0, source.spec, true, !source.inverted,
                     settings.grid);
    const int64_t count = mark_port_stub(source, start, mark, result.net_key, s_bend_factory);
    const Port end(last.reference->origin, last.reference->rotation + 180, 0, target.spec, true, !target.inverted,
                   settings.grid);
    return count + mark_port_stub(end, target, mark, result.net_key, s_bend_factory);
}

void OpticalRouter::add_route_history(const OpticalRouterResult& result, uint16_t amount) {
    if (amount == 0 || result.path.size() < 2) return;
    std::vector<Cell> cells;
    uint8_t kind = 0;
    for (size_t i = 1; i < result.path.size(); ++i) {
        const PathEntry& a = result.path[i - 1];
        const PathEntry& b = result.path[i];
        const bool same = a.direction == b.direction;
        // A sideways step in a diagonal direction has no S-bend stamp, so it covers no cells and
        // adds no history.
        if (same && !is_along_direction(a.direction, b.cell - a.cell) && !is_axis_direction(a.direction)) continue;
        step_cells(a, b, cells, kind);
        // A bend's cells count in the direction the route leaves it.
        const int32_t direction = same ? a.direction : b.direction;
        for (const Cell& cell : cells) occupancy.add_history(cell, direction, amount);
    }
}

}  // namespace zelk
