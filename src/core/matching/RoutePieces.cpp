/*
 * Takes a route component apart into its two-port pieces and puts them in travel order from port
 * P0 to port P1. The radius estimate and the search for the longest straight both build this chain
 * first, then judge each piece by the displacement and the directions of its two ports. If the
 * references do not form one complete chain, the radius falls back to a default and the search
 * returns an empty pick. Positions are compared in user units with a small tolerance, so ends that
 * differ only by rounding still join.
 */
#include "matching/RoutePieces.hpp"

#include <algorithm>
#include <cmath>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

double um(int64_t value) { return to_user_units(static_cast<double>(value)); }

double direction_remainder(double entry, double exit) {
    // The result of `fmod` takes the sign of its first argument, so negative differences are
    // shifted up by a full turn: entry 90 and exit 270 give -180, which becomes 180.
    double r = std::fmod(entry - exit, 360.0);
    if (r < 0) r += 360.0;
    return r;
}

}  // namespace

// Both ports of the piece must be set, as they are dereferenced without a test. Members are
// initialised in declaration order, so the four coordinates have to be declared ahead of `dx` and
// `dy`, which are computed from them.
PieceGeometry::PieceGeometry(const RoutePiece& piece)
    : x1(um(piece.entry->center[0])),
      y1(um(piece.entry->center[1])),
      x2(um(piece.exit->center[0])),
      y2(um(piece.exit->center[1])),
      dx(std::fabs(x2 - x1)),
      dy(std::fabs(y2 - y1)),
      remainder(direction_remainder(piece.entry->input_direction, piece.exit->input_direction)) {}

// A remainder of 180 means that the two ports face each other, as on a straight or an s-bend; any
// other value means that the piece changes direction. A piece that is not displaced is neither
// opposed nor turning.
bool PieceGeometry::opposed() const noexcept { return displaced() && std::fabs(remainder - 180) < 1e-6; }

bool PieceGeometry::turning() const noexcept { return displaced() && std::fabs(remainder - 180) > 1e-6; }

bool reference_port(const Reference& reference, const std::string& name, std::optional<Port>& port,
                    const Settings& settings) {
    if (!reference.component || reference.instance_count() == 0) return false;
    // Lookup errors end in this local handler, so a port that cannot be found shows up only as a
    // false result, with `port` left as it was.
    ErrorHandler error;
    // Only the first instance counts: an array is not listed whole.
    std::vector<std::shared_ptr<Port>> ports;
    if (reference.instance_count() == 1)
        ports = reference.get_ports(name, settings, error);
    else
        ports = reference.get_repetition(0, error)->get_ports(name, settings, error);
    if (ports.empty() || !ports.front()) return false;
    port.reset();
    port.emplace(*ports.front());
    return true;
}

// Succeeds only if every reference is used exactly once in a chain that starts at P0 and ends at
// P1. After a failure `pieces` may hold the part of the chain found so far.
bool route_pieces(const Component& route, std::vector<RoutePiece>& pieces, const Settings& settings) {
    auto start = route.ports.find("P0");
    auto end = route.ports.find("P1");
    if (start == route.ports.end() || end == route.ports.end() || !start->second || !end->second) return false;
    std::vector<RoutePiece> unused;
    unused.reserve(route.references.size());
    for (const auto& reference : route.references) {
        if (!reference || !reference->component) return false;
        const Component& placed = *reference->component;
        if (placed.ports.size() != 2 || !placed.ports3d.empty()) return false;
        RoutePiece piece;
        piece.reference = reference;
        // Which port is the entry is provisional at this point; the walk below exchanges the two
        // when it reaches a piece from its other end.
        auto names = placed.ports.begin();
        const std::string& first = names->first;
        const std::string& second = std::next(names)->first;
        if (!reference_port(*reference, first, piece.entry, settings) ||
            !reference_port(*reference, second, piece.exit, settings))
            return false;
        unused.push_back(std::move(piece));
    }
    // The pieces' ends sorted by x: each step looks only at the ends near the
    // current point, and takes the first piece in reference order that
    // matches there (through its entry before its exit), as a scan would.
    struct End {
        double x, y;
        uint32_t piece;
        bool exit;
    };
    std::vector<End> ends;
    ends.reserve(2 * unused.size());
    for (size_t i = 0; i < unused.size(); ++i) {
        ends.push_back({um(unused[i].entry->center[0]), um(unused[i].entry->center[1]), static_cast<uint32_t>(i), false});
        ends.push_back({um(unused[i].exit->center[0]), um(unused[i].exit->center[1]), static_cast<uint32_t>(i), true});
    }
    std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.x < b.x; });
    pieces.clear();
    pieces.reserve(unused.size());
    std::vector<char> used(unused.size(), 0);
    double x = um(start->second->center[0]), y = um(start->second->center[1]);
    for (size_t step = 0; step < unused.size(); ++step) {
        // The tolerance grows with the coordinate: at x = 1000 it is 0.010001, while near zero the
        // fixed part of 1e-6 remains.
        const double tx = 1e-5 * std::fabs(x) + 1e-6, ty = 1e-5 * std::fabs(y) + 1e-6;
        auto it = std::lower_bound(ends.begin(), ends.end(), x - tx, [](const End& e, double v) { return e.x < v; });
        const End* best = nullptr;
        for (; it != ends.end() && it->x <= x + tx; ++it) {
            // The sorted order narrows the search in x only, so y has to be tested for each
            // candidate, and pieces already in the chain are skipped.
            if (used[it->piece] || !(std::fabs(it->x - x) <= tx && std::fabs(it->y - y) <= ty)) continue;
            if (!best || it->piece < best->piece || (it->piece == best->piece && !it->exit)) best = &*it;
        }
        // No free piece touches the current point, so the chain has a gap.
        if (!best) return false;
        RoutePiece& piece = unused[best->piece];
        if (best->exit) {
            // Ports are not assignable: exchange them by construction.
            Port entry(std::move(*piece.entry));
            piece.entry.reset();
            piece.entry.emplace(std::move(*piece.exit));
            piece.exit.reset();
            piece.exit.emplace(std::move(entry));
        }
        used[best->piece] = 1;
        // The new position is read after a possible exchange of the ports and before the piece is
        // moved into the result.
        x = um(piece.exit->center[0]);
        y = um(piece.exit->center[1]);
        pieces.push_back(std::move(piece));
    }
    const Port& last = *end->second;
    const double lx = um(last.center[0]), ly = um(last.center[1]);
    // Using up all the pieces is not enough: the last exit must also meet P1.
    return std::fabs(x - lx) <= 1e-5 * std::fabs(lx) + 1e-6 && std::fabs(y - ly) <= 1e-5 * std::fabs(ly) + 1e-6;
}

double route_bend_radius(const Component& route, double given, const Settings& settings) {
    if (given > 0) return given;
    std::vector<RoutePiece> pieces;
    if (!route_pieces(route, pieces, settings) || pieces.empty()) return 10.0;
    double radius = 0;
    for (const RoutePiece& piece : pieces) {
        const PieceGeometry g(piece);
        // The smaller extent of each turning piece is taken and the largest of these wins, so
        // quarter bends of 5 by 5 and 12 by 10 give 10. S-bends do not turn and are ignored.
        if (g.turning()) radius = std::max(radius, std::min(g.dx, g.dy));
    }
    return radius > 0 ? radius : 10.0;
}

// Copies field by field because the optional ports can only be rebuilt, not assigned. A field
// added to the type must be added here too, or it is lost. The two arguments must be different
// objects, since clearing the ports of `to` would also empty the source.
void assign_straight_pick(StraightPick& to, const StraightPick& from) {
    to.has_straight = from.has_straight;
    to.straight_section = from.straight_section;
    to.straight_axis = from.straight_axis;
    to.straight_cross = from.straight_cross;
    to.straight_low = from.straight_low;
    to.straight_high = from.straight_high;
    to.straight_length = from.straight_length;
    to.cross_at_low = from.cross_at_low;
    to.cross_at_high = from.cross_at_high;
    to.start_port.reset();
    to.end_port.reset();
    if (from.start_port) to.start_port.emplace(*from.start_port);
    if (from.end_port) to.end_port.emplace(*from.end_port);
    to.straight_reference = from.straight_reference;
}

StraightPick longest_straight_piece(const Component& route, double room, double margin, const Settings& settings) {
    StraightPick pick;
    std::vector<RoutePiece> pieces;
    if (!route_pieces(route, pieces, settings)) return pick;
    // The second pass, with a margin of 2, runs only if the requested margin finds nothing. With
    // room 20 and margin 10 a piece needs 40, so one of length 30 fails at first but passes the
    // second time, where 24 is enough.
    for (double m : {margin, 2.0}) {
        const RoutePiece* chosen = nullptr;
        size_t chosen_index = 0;
        double chosen_length = 0;
        int32_t chosen_axis = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const PieceGeometry g(pieces[i]);
            int32_t axis;
            // A piece counts as straight along an axis if it shifts sideways by at most a third of
            // its length: 30 by 10 qualifies, 30 by 11 does not.
            if (g.dx > 1e-6 && g.dy <= g.dx / 3)
                axis = 0;
            else if (g.dy > 1e-6 && g.dx <= g.dy / 3)
                axis = 1;
            else
                continue;
            const double length = axis == 0 ? g.dx : g.dy;
            // The strict comparison keeps the earliest piece along the route when lengths are
            // equal.
            if (length >= 2 * m + room && (!chosen || length > chosen_length)) {
                chosen = &pieces[i], chosen_index = i, chosen_length = length, chosen_axis = axis;
            }
        }
        if (!chosen) continue;
        const PieceGeometry g(*chosen);
        const double a1 = chosen_axis == 0 ? g.x1 : g.y1, a2 = chosen_axis == 0 ? g.x2 : g.y2;
        const double c1 = chosen_axis == 0 ? g.y1 : g.x1, c2 = chosen_axis == 0 ? g.y2 : g.x2;
        pick.has_straight = true;
        pick.straight_section = chosen_index;
        pick.straight_axis = chosen_axis;
        pick.straight_low = std::min(a1, a2);
        pick.straight_high = std::max(a1, a2);
        pick.straight_length = pick.straight_high - pick.straight_low;
        // Low and high follow the coordinate, not the direction of travel. An entry at (50,3) and
        // an exit at (10,1) give low 10, high 50, cross 1 at low, 3 at high and a mean of 2. The
        // two ports below stay in travel order.
        pick.cross_at_low = a1 <= a2 ? c1 : c2;
        pick.cross_at_high = a1 <= a2 ? c2 : c1;
        pick.straight_cross = (c1 + c2) / 2;
        pick.start_port.emplace(*chosen->entry);
        pick.end_port.emplace(*chosen->exit);
        pick.straight_reference = chosen->reference;
        return pick;
    }
    return pick;
}

}  // namespace zelk
