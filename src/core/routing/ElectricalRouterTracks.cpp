// The track graph: tracks laid cell by cell on every layer with a width,
// through the nets' end points, the pitch grid and the channels, joined
// where they cross inside a cell (junctions and vias) and where they
// continue each other across cell borders.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

int64_t ceil_to_int(double value) { return static_cast<int64_t>(std::ceil(value)); }

// The smallest multiple of `pitch` not below `lo`.
int64_t first_line(int64_t lo, int64_t pitch) {
    // The remainder in C++ takes the sign of the dividend, so negative values need their own
    // branch. With pitch 10, -25 becomes -20, 25 becomes 30, and 0 stays 0.
    if (lo < 0) return lo + ((-lo) % pitch);
    const int64_t top = lo + pitch - 1;
    return top - top % pitch;
}

// Lets the multimap of track starts order and match its keys by compare_track_keys.
struct TrackKeyLess {
    bool operator()(const TrackKey& a, const TrackKey& b) const noexcept { return compare_track_keys(a, b) < 0; }
};

// End points sorted by one value, for the range queries of each cell.
struct EndPointIndex {
    // Pairs of line value and point index, sorted by value first, so a range query is one binary
    // search and a short walk.
    std::vector<std::pair<int64_t, uint32_t>> entries;

    void build(const std::vector<int64_t>& xs, const std::vector<int64_t>& ys, uint64_t kind) {
        entries.clear();
        // Only indices present in both coordinate lists are entered; surplus values in the longer
        // one are ignored.
        for (size_t l = 0; l < std::min(xs.size(), ys.size()); ++l) entries.push_back({value(xs[l], ys[l], kind), uint32_t(l)});
        std::sort(entries.begin(), entries.end());
    }
    // Uses the same numbering as the track kinds, so a point lies on a track's line exactly when
    // this value equals the track's offset.
    static int64_t value(int64_t x, int64_t y, uint64_t kind) {
        switch (kind) {
            case 0: return y;
            case 1: return x;
            case 2: return x - y;
            default: return x + y;
        }
    }
    // Indices of the points whose value lies in [lo, hi), ascending.
    void range(int64_t lo, int64_t hi, std::vector<uint32_t>& out) const {
        out.clear();
        auto it = std::lower_bound(entries.begin(), entries.end(), std::pair<int64_t, uint32_t>{lo, 0});
        for (; it != entries.end() && it->first < hi; ++it) out.push_back(it->second);
        // Back to point order, so the order of the candidate lines, and with it the numbering of
        // the tracks, follows the input points and not their coordinates.
        std::sort(out.begin(), out.end());
    }
};

}  // namespace

// Adds one direction only; callers add the reverse step themselves. The three lists are parallel:
// position n in each describes the same step, and a via of -1 means the step stays on its layer.
void ElectricalRouter::add_step(uint64_t from, uint64_t to, int64_t via, const Point& at) {
    neighbours[from].push_back(to);
    step_vias[from].push_back(via);
    crossings[from].push_back(at);
}

// Lays the tracks cell by cell, checks that their number and the crossing tests stay within
// limits, then links them inside cells and end to end. Later stages rely on the tracks of a cell
// standing next to each other in the list. When a limit is passed, too_many_tracks is set and the
// track list is left empty.
void ElectricalRouter::build_tracks(const std::vector<int64_t>& xs, const std::vector<int64_t>& ys) {
    tracks.clear();
    neighbours.clear();
    step_vias.clear();
    crossings.clear();
    crossers.clear();
    junction_owners.clear();
    // Raised on every call, also on one that ends with too many tracks.
    ++graph_version_;
    too_many_tracks = false;
    const int64_t grid = settings.grid;
    const uint64_t kind_count = diagonal ? 4 : 2;

    EndPointIndex by_kind[4];
    for (uint64_t k = 0; k < kind_count; ++k) by_kind[k].build(xs, ys, k);
    std::vector<uint32_t> in_range, near, on_line;
    std::vector<int64_t> candidates, near_values, splits;
    std::unordered_set<int64_t> seen;

    for (size_t ci = 0; ci < mesh->cells.size(); ++ci) {
        const Bounds& c = mesh->cells[ci].bounds;
        for (uint64_t layer = 0; layer < mesh->rules.size(); ++layer) {
            const int64_t w = mesh->rules[layer].width;
            if (w == 0) continue;
            const int64_t s = mesh->rules[layer].spacing;
            // The pitch p is the smallest distance between centre lines that leaves the spacing
            // between two tracks of full width; h is the reach of a track to either side of its
            // line.
            const int64_t p = w + s, h = w / 2;
            // End points strictly inside the cell grown by the pitch.
            near.clear();
            by_kind[0].range(c.min[1] - p + 1, c.max[1] + p, in_range);
            for (uint32_t l : in_range)
                if (c.min[0] - p < xs[l] && xs[l] < c.max[0] + p) near.push_back(l);
            for (uint64_t k = 0; k < kind_count; ++k) {
                int64_t lo, hi, pitch;
                switch (k) {
                    // The range is half open, so a line on the border shared by two cells belongs
                    // to the cell above it, or to the right for kind 1, and is not laid twice.
                    case 0: lo = c.min[1], hi = c.max[1], pitch = p; break;
                    case 1: lo = c.min[0], hi = c.max[0], pitch = p; break;
                    case 2:
                        // The smallest and largest x - y occur at two opposite corners, where a
                        // diagonal has no length; the added 1 and the open upper end leave both
                        // out.
                        lo = c.min[0] - c.max[1] + 1, hi = c.max[0] - c.min[1];
                        // Offsets of diagonals differ by sqrt2 times their distance. With p = 10
                        // and grid = 1 the pitch is 2 * ceil(8.49) = 18, a distance of about 12.7,
                        // above the wanted 12. Being even, it also makes the grid lines of both
                        // diagonal kinds meet at whole coordinates.
                        pitch = 2 * ceil_to_int(double(p + 2 * grid) * sqrt2 * 0.5);
                        break;
                    default:
                        lo = c.min[0] + c.min[1] + 1, hi = c.max[0] + c.max[1];
                        pitch = 2 * ceil_to_int(double(p + 2 * grid) * sqrt2 * 0.5);
                        break;
                }
                candidates.clear();
                by_kind[k].range(lo, hi, in_range);
                for (uint32_t l : in_range) candidates.push_back(EndPointIndex::value(xs[l], ys[l], k));
                // Checked before the grid lines are generated, so a tiny pitch in a huge cell
                // cannot fill memory first. The 128-bit difference cannot overflow.
                if ((__int128(hi) - lo) / pitch + tracks.size() > max_tracks) {
                    too_many_tracks = true;
                    tracks.clear();
                    return;
                }
                for (int64_t z = first_line(lo, pitch); z < hi; z += pitch) candidates.push_back(z);
                if (k < 2) {
                    for (const Channel& channel : channels) {
                        if (channel.layer != layer || channel.kind != k || channel.line < lo || channel.line >= hi)
                            continue;
                        // Touching counts as overlap here, so a channel that ends on the cell's
                        // border still gives the cell its line.
                        if (channel.box.min[0] <= c.max[0] && c.min[0] <= channel.box.max[0] &&
                            channel.box.min[1] <= c.max[1] && c.min[1] <= channel.box.max[1])
                            candidates.push_back(channel.line);
                    }
                }
                near_values.clear();
                // These points may lie outside the cell, so a line near the border also gives way
                // to an end point in the neighbouring cell.
                for (uint32_t l : near) near_values.push_back(EndPointIndex::value(xs[l], ys[l], k));
                std::sort(near_values.begin(), near_values.end());
                std::vector<int64_t> lines;
                seen.clear();
                for (int64_t z : candidates) {
                    if (!seen.insert(z).second) continue;
                    // A line within a pitch of a near end point's line gives way to it.
                    auto it = std::lower_bound(near_values.begin(), near_values.end(), z - pitch + 1);
                    const bool close = it != near_values.end() && *it < z + pitch;
                    const bool exact = std::binary_search(near_values.begin(), near_values.end(), z);
                    if (close && !exact) continue;
                    lines.push_back(z);
                }
                for (int64_t z : lines) {
                    RoutingTrack track;
                    track.cell = int64_t(ci);
                    track.layer = layer;
                    track.offset = z;
                    track.kind = k;
                    if (k < 2) {
                        // Index of the coordinate that runs along the track, and of the one across
                        // it, so both axis kinds share the code below.
                        const size_t along = k == 0 ? 0 : 1, cross = 1 - along;
                        Bounds box;
                        box.min[along] = c.min[along];
                        box.max[along] = c.max[along];
                        box.min[cross] = z - h;
                        box.max[cross] = z + h;
                        auto place = [&](const Bounds& b) {
                            track.x0 = b.min[0], track.y0 = b.min[1], track.x1 = b.max[0], track.y1 = b.max[1];
                            tracks.push_back(track);
                        };
                        // A track clear over the full cell stays in one piece, even when end
                        // points lie on it.
                        if (box_clear(box, layer)) {
                            place(box);
                            continue;
                        }
                        splits.clear();
                        splits.push_back(c.min[along]);
                        splits.push_back(c.max[along]);
                        // The one-unit range selects exactly the end points on this line. A
                        // blocked line is cut at them, so an end point can keep the free part on
                        // one side: in a cell from 0 to 100 with a point at 40, the parts 0 to 40
                        // and 40 to 100 are tested separately.
                        by_kind[k].range(z, z + 1, on_line);
                        for (uint32_t l : on_line) {
                            const int64_t a = along == 0 ? xs[l] : ys[l];
                            if (c.min[along] < a && a < c.max[along]) splits.push_back(a);
                        }
                        // Only the two cell borders are left, so there is no end point to serve
                        // and the blocked line is dropped.
                        if (splits.size() == 2) continue;
                        std::sort(splits.begin(), splits.end());
                        for (size_t n = 0; n + 1 < splits.size(); ++n) {
                            // Two end points at the same place along the line would give a piece
                            // without length.
                            if (splits[n] == splits[n + 1]) continue;
                            Bounds piece = box;
                            piece.min[along] = splits[n];
                            piece.max[along] = splits[n + 1];
                            if (box_clear(piece, layer)) place(piece);
                        }
                        continue;
                    }
                    int64_t xa, xb;
                    if (k == 2) {
                        // Clips the line y = x - z to the cell. In a cell from 0 to 100 with z =
                        // 30, x runs from 30 to 100, so the track goes from (30,0) to (100,70).
                        xa = std::max(c.min[0], c.min[1] + z), xb = std::min(c.max[0], c.max[1] + z);
                        if (!(xa < xb)) continue;
                        track.x0 = xa, track.y0 = xa - z, track.x1 = xb, track.y1 = xb - z;
                    } else {
                        xa = std::max(c.min[0], z - c.max[1]), xb = std::min(c.max[0], z - c.min[1]);
                        if (!(xa < xb)) continue;
                        // y falls as x grows on this kind, so the lower y comes from xb. The four
                        // values stay an ordered box, which the crossing test below needs; the
                        // line itself runs from (x0, y1) to (x1, y0).
                        track.x0 = xa, track.y0 = z - xb, track.x1 = xb, track.y1 = z - xa;
                    }
                    // Diagonals are not cut at end points: one obstacle in the band drops the
                    // track for the whole cell.
                    if (diagonal_band_clear(track, 0)) tracks.push_back(track);
                }
            }
        }
    }
    // The crossings of a cell are tested pair by pair: refuse a graph whose
    // tests could not end in reasonable time, as too many tracks.
    __int128 pairs = 0;
    for (size_t begin = 0, end = 0; begin < tracks.size(); begin = end) {
        __int128 per_kind[4] = {0, 0, 0, 0};
        while (end < tracks.size() && tracks[end].cell == tracks[begin].cell) ++per_kind[tracks[end++].kind];
        const __int128 all = per_kind[0] + per_kind[1] + per_kind[2] + per_kind[3];
        // The square of the total less the squares per kind counts each pair of different kinds
        // twice, hence the halving below. Three tracks of one kind and two of another give 25 - 9
        // - 4 = 12, so 6 pairs. Layers are not separated, since tracks of different layers are
        // tested too.
        pairs += all * all - per_kind[0] * per_kind[0] - per_kind[1] * per_kind[1] - per_kind[2] * per_kind[2] -
                 per_kind[3] * per_kind[3];
    }
    if (tracks.size() > max_tracks || pairs / 2 > __int128(max_crossing_pairs)) {
        too_many_tracks = true;
        tracks.clear();
        return;
    }

    const size_t n = tracks.size();
    neighbours.assign(n, {});
    step_vias.assign(n, {});
    crossings.assign(n, {});
    crossers.assign(n, {});
    // The usage and history counters start from zero with each new graph, because track numbers of
    // an earlier graph mean nothing here.
    usage.assign(n, 0);
    usage_history.assign(n, 0);
    crossing_usage.assign(n, 0);
    crossing_history.assign(n, 0);

    // Crossings inside each cell, in doubled coordinates so that half units
    // are exact.
    auto junction_radius = [&](uint64_t layer, bool diagonal_step) {
        const int64_t half = mesh->rules[layer].width / 2;
        // A junction with a diagonal track needs more room than half the width, so the radius is
        // scaled by sqrt2 and rounded up to the grid: half = 50 and grid = 5 give 75.
        return diagonal_step ? grid * ceil_to_int(double(half) * sqrt2 / double(grid)) : half;
    };
    size_t begin = 0;
    while (begin < n) {
        size_t end = begin;
        while (end < n && tracks[end].cell == tracks[begin].cell) ++end;
        for (size_t a = begin; a < end; ++a) {
            for (size_t b = a + 1; b < end; ++b) {
                const RoutingTrack& ta = tracks[a];
                const RoutingTrack& tb = tracks[b];
                // Tracks of the same kind are parallel, so they have no crossing; pieces that
                // touch end to end are joined further down.
                if (ta.kind == tb.kind) continue;
                const RoutingTrack& high = ta.kind > tb.kind ? ta : tb;
                const RoutingTrack& low = ta.kind > tb.kind ? tb : ta;
                const __int128 ch = high.offset, cl = low.offset;
                __int128 X, Y;
                // Ordering the two by kind first leaves six combinations instead of twelve. The
                // code is low * 4 + high, so kinds 2 and 3 give 11.
                const uint64_t pair = low.kind * 4 + high.kind;
                switch (pair) {
                    case 1: X = 2 * ch, Y = 2 * cl; break;            // {0, 1}
                    // From x - y = cl and x + y = ch follow 2x = ch + cl and 2y = ch - cl. Offsets
                    // 1 and 4 give X = 5 and Y = 3, the point (2.5, 1.5).
                    case 11: X = ch + cl, Y = ch - cl; break;         // {2, 3}
                    case 2: X = 2 * (ch + cl), Y = 2 * cl; break;     // {0, 2}
                    case 6: X = 2 * cl, Y = 2 * (cl - ch); break;     // {1, 2}
                    case 3: X = 2 * (ch - cl), Y = 2 * cl; break;     // {0, 3}
                    default: X = 2 * cl, Y = 2 * (ch - cl); break;    // {1, 3}
                }
                auto inside = [&](const RoutingTrack& t) {
                    return 2 * __int128(t.x0) <= X && X <= 2 * __int128(t.x1) && 2 * __int128(t.y0) <= Y &&
                           Y <= 2 * __int128(t.y1);
                };
                if (!inside(ta) || !inside(tb)) continue;
                // Noted before the tests below, because two tracks on one layer get in each
                // other's way even where no step between them is possible.
                if (ta.layer == tb.layer) {
                    crossers[a].push_back(b);
                    crossers[b].push_back(a);
                }
                // A junction or via must sit on whole coordinates, so a crossing at a half unit
                // gives no step.
                if (X % 2 != 0 || Y % 2 != 0) continue;
                const Point q{int64_t(X / 2), int64_t(Y / 2)};
                const bool diagonal_step = ta.diagonal() || tb.diagonal();
                auto junction_clear = [&](uint64_t layer) {
                    const int64_t r = junction_radius(layer, diagonal_step);
                    return box_clear(Bounds{{q[0] - r, q[1] - r}, {q[0] + r, q[1] + r}}, layer);
                };
                const bool first = junction_clear(ta.layer);
                // On a shared layer the first test already covers both tracks; otherwise the site
                // must be clear on each of the two layers.
                const bool second = ta.layer == tb.layer || junction_clear(tb.layer);
                if (!first || !second) continue;
                if (ta.layer == tb.layer) {
                    add_step(a, b, -1, q);
                    add_step(b, a, -1, q);
                    continue;
                }
                // One bit for each of the two layers. Layers 0 and 2 give 5: a via whose joins
                // value is 7 covers both, one with 3 does not.
                const uint32_t mask = (1u << (ta.layer % 32)) | (1u << (tb.layer % 32));
                for (size_t v = 0; v < vias.size(); ++v) {
                    if ((vias[v].joins & mask) != mask || !via_site_clear(q[0], q[1], vias[v])) continue;
                    add_step(a, b, int64_t(v), q);
                    add_step(b, a, int64_t(v), q);
                    // The first via in list order that joins both layers and has a clear site is
                    // used, so the order of the list decides which one a crossing gets.
                    break;
                }
            }
        }
        begin = end;
    }

    // Continuations across cell borders: a track whose end is another's start.
    std::multimap<TrackKey, uint64_t, TrackKeyLess> starts;
    for (uint64_t i = 0; i < n; ++i) {
        const Point p = tracks[i].start();
        starts.emplace(TrackKey{p[0], p[1], tracks[i].kind, tracks[i].layer}, i);
    }
    for (const auto& [key, t] : starts) {
        const Point e = tracks[t].end();
        // Kind and layer are part of the key, so only tracks that go on straight on the same layer
        // are linked. This also rejoins two pieces of one line that were cut at an end point
        // inside a cell.
        const auto [first, last] = starts.equal_range(TrackKey{e[0], e[1], tracks[t].kind, tracks[t].layer});
        for (auto it = first; it != last; ++it) {
            // Each pair is found once, from the track that ends at the shared point, so both
            // directions are added here.
            add_step(t, it->second, -1, e);
            add_step(it->second, t, -1, e);
        }
    }
    // The lists grew step by step; the graph is kept for the whole call.
    for (uint64_t i = 0; i < n; ++i) {
        neighbours[i].shrink_to_fit();
        step_vias[i].shrink_to_fit();
        crossings[i].shrink_to_fit();
        crossers[i].shrink_to_fit();
    }
}

}  // namespace zelk
