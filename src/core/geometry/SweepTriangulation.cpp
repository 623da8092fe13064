/*
 * Triangulates the even-odd region of closed rings by sweeping a line upwards over their vertices.
 * run links the rings into one vertex list and calls sweep, which sorts the vertices into events
 * and hands them one by one to event. A skip list holds the edges that the line currently cuts,
 * from left to right, and each inside interval between two of them owns a region whose chains hold
 * the vertices still waiting for triangles. Edges that cross make the sweep fail, and run may then
 * bend one of them through a nearby vertex and start over. The working arrays are members reused
 * from run to run, so one triangulator can serve only one run at a time.
 */
#include "geometry/SweepTriangulation.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace zelk {

namespace {

using Wide = __int128;

// The edge coincides with another one, and as a pair they bound nothing under the even-odd rule.
// It enters neither the active list nor the mesh's edges.
constexpr uint8_t cancelled = 1;
// The region lies right of the edge's upward direction.
constexpr uint8_t region_right = 2;
// Differences below this keep every cross product inside 128 bits.
constexpr uint64_t span_limit = uint64_t(1) << 62;

// Sweep order: by y, then by x (a line tilted by an infinitesimal angle, so
// that no two vertices are met at once and horizontal edges go "up").
bool before(const Point& a, const Point& b) { return a[1] < b[1] || (a[1] == b[1] && a[0] < b[0]); }

// Twice the signed area of the triangle o, a, b, positive when b lies left of the direction from o
// to a. The coordinate differences are taken in 64 bits, so the span check in sweep must come
// before any call.
Wide cross(const Point& o, const Point& a, const Point& b) {
    return Wide(a[0] - o[0]) * Wide(b[1] - o[1]) - Wide(a[1] - o[1]) * Wide(b[0] - o[0]);
}

int orientation(const Point& o, const Point& a, const Point& b) {
    const Wide c = cross(o, a, b);
    return (c > 0) - (c < 0);
}

// For points on one line through o, positive means that a and b lie on the same side of o.
Wide dot(const Point& o, const Point& a, const Point& b) {
    return Wide(a[0] - o[0]) * Wide(b[0] - o[0]) + Wide(a[1] - o[1]) * Wide(b[1] - o[1]);
}

// A slot of `pool`: one freed before if there is one, else a new one.
template <typename T, typename Index>
Index take_slot(std::vector<T>& pool, std::vector<Index>& freed) {
    // A reused slot keeps its old contents, including the capacity of its vectors, so callers must
    // reset each field they rely on. Adding a slot can move the pool, so no reference into it may
    // be held across this call.
    if (freed.empty()) {
        pool.emplace_back();
        return static_cast<Index>(pool.size() - 1);
    }
    const Index slot = freed.back();
    freed.pop_back();
    return slot;
}

// `p`, collinear with a and b, lies on the closed segment between them.
bool within(const Point& a, const Point& b, const Point& p) {
    return std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= p[1] &&
           p[1] <= std::max(a[1], b[1]);
}

}  // namespace

// Each attempt sweeps from the beginning, with at most `snaps` vertices added over the whole run.
// An interrupt also ends in false, but it leaves no conflict behind and therefore is not retried.
bool SweepTriangulator::run(const Contour& first, std::span<const Contour> rest, Mesh& mesh, int snaps,
                            InterruptCheck* interrupt) {
    interrupt_ = interrupt;
    mesh.vertices.clear();
    mesh.triangles.clear();
    mesh.edges.clear();
    points_.clear();
    next_.clear();
    prev_.clear();
    size_t total = first.size();
    for (const Contour& ring : rest) total += ring.size();
    // Each snap adds one vertex, so room for all of them is kept free below 2^31.
    if (total >= (size_t(1) << 31) - uint32_t(snaps)) return false;
    points_.reserve(total);
    next_.reserve(total);
    prev_.reserve(total);
    if (!add_ring(first)) return false;
    for (const Contour& ring : rest)
        if (!add_ring(ring)) return false;
    for (int attempt = 0;; ++attempt) {
        conflict_edge_ = none;
        if (sweep(mesh)) return true;
        if (attempt >= snaps || conflict_edge_ == none) return false;
        // A vertex a rounding step across an edge: the edge goes through it.
        const uint32_t m = static_cast<uint32_t>(points_.size()), o = conflict_edge_;
        // With 12 points and a conflict of vertex 9 with the edge from 4 to 5, the copy gets index
        // 12 and the ring runs 4, 12, 5. next_[o] is overwritten last because the lines before it
        // still read the old successor.
        points_.push_back(points_[conflict_vertex_]);
        next_.push_back(next_[o]);
        prev_.push_back(o);
        prev_[next_[o]] = m;
        next_[o] = m;
        mesh.vertices.clear();
        mesh.triangles.clear();
        mesh.edges.clear();
    }
}

// Appends the ring to the shared list and links it in both directions. A ring of fewer than 2
// vertices bounds nothing and is skipped without failing.
bool SweepTriangulator::add_ring(const Contour& ring) {
    const uint32_t n = static_cast<uint32_t>(ring.size());
    if (n < 2) return true;
    const uint32_t base = static_cast<uint32_t>(points_.size());
    for (uint32_t k = 0; k < n; ++k) {
        // An edge of zero length has no direction to sort by.
        if (ring[k] == ring[k + 1 < n ? k + 1 : 0]) return false;
        points_.push_back(ring[k]);
        next_.push_back(k + 1 < n ? base + k + 1 : base);
        prev_.push_back(k > 0 ? base + k - 1 : base + n - 1);
    }
    return true;
}

bool SweepTriangulator::sweep(Mesh& mesh) {
    const uint32_t n = static_cast<uint32_t>(points_.size());
    // No vertices means an empty mesh, which is a valid result; the lines below need at least one
    // point.
    if (n == 0) return true;
    int64_t lo[2] = {points_[0][0], points_[0][1]}, hi[2] = {lo[0], lo[1]};
    for (const Point& p : points_)
        for (int a = 0; a < 2; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    // The subtraction is unsigned because the signed one could overflow for coordinates at
    // opposite extremes.
    for (int a = 0; a < 2; ++a)
        if (static_cast<uint64_t>(hi[a]) - static_cast<uint64_t>(lo[a]) >= span_limit) return false;

    keys_.resize(n);
    for (uint32_t v = 0; v < n; ++v) keys_[v] = {points_[v][1], points_[v][0], v};
    if (static_cast<uint64_t>(hi[0]) - static_cast<uint64_t>(lo[0]) < (uint64_t(1) << 32) &&
        static_cast<uint64_t>(hi[1]) - static_cast<uint64_t>(lo[1]) < (uint64_t(1) << 32)) {
        // Offsets of 32 bits each make one 64-bit key in the same order, and
        // sorting plain words is faster.
        packed_.resize(n);
        // An offset of x = 5, y = 3 becomes 3 * 2^32 + 5, which compares by y first and then by x.
        // The vertex index breaks ties, just as in the comparison of the other branch, so both
        // give the same order.
        for (uint32_t v = 0; v < n; ++v) {
            const uint64_t y = static_cast<uint64_t>(points_[v][1]) - static_cast<uint64_t>(lo[1]);
            const uint64_t x = static_cast<uint64_t>(points_[v][0]) - static_cast<uint64_t>(lo[0]);
            packed_[v] = {(y << 32) | x, v};
        }
        std::sort(packed_.begin(), packed_.end());
        for (uint32_t k = 0; k < n; ++k) keys_[k] = {points_[packed_[k].second][1], points_[packed_[k].second][0],
                                                     packed_[k].second};
    } else {
        std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) {
            return a.y != b.y ? a.y < b.y : a.x != b.x ? a.x < b.x : a.vertex < b.vertex;
        });
    }
    // Events are the distinct points; mesh vertices follow first appearance.
    event_starts_.clear();
    output_.resize(n);
    event_of_.resize(n);
    for (uint32_t k = 0; k < n; ++k) {
        if (k == 0 || keys_[k].y != keys_[k - 1].y || keys_[k].x != keys_[k - 1].x) event_starts_.push_back(k);
        // Vertices at the same position share one event, even when they belong to different rings.
        event_of_[keys_[k].vertex] = static_cast<uint32_t>(event_starts_.size() - 1);
    }
    const uint32_t events = static_cast<uint32_t>(event_starts_.size());
    // The extra entry lets event read the end of the last group like that of any other.
    event_starts_.push_back(n);
    constexpr uint32_t unset = ~uint32_t(0);
    std::vector<uint32_t>& first_output = event_output_;
    first_output.assign(events, unset);
    mesh.vertices.reserve(events);
    for (uint32_t v = 0; v < n; ++v) {
        // Coinciding ring vertices get a single mesh vertex, numbered when the ring order first
        // reaches it.
        uint32_t& slot = first_output[event_of_[v]];
        if (slot == unset) {
            slot = static_cast<uint32_t>(mesh.vertices.size());
            mesh.vertices.push_back(points_[v]);
        }
        output_[v] = slot;
    }

    // Edge v runs from vertex v to next_[v], so edges and vertices share their indexes. Pieces
    // made by later cuts are appended after the first n entries, and the per-edge arrays must grow
    // together.
    edge_state_.assign(n, 0);
    node_of_.assign(n, none);
    continuation_.assign(n, none);
    // Leads from a piece back to the ring edge it was cut from; each ring edge starts as its own
    // origin.
    origin_.resize(n);
    for (uint32_t v = 0; v < n; ++v) origin_[v] = v;
    ends_.resize(n);
    // Stored as lower and upper end in sweep order, whichever way the ring runs.
    for (uint32_t v = 0; v < n; ++v)
        ends_[v] = before(points_[v], points_[next_[v]]) ? std::array<uint32_t, 2>{v, next_[v]}
                                                          : std::array<uint32_t, 2>{next_[v], v};
    // Only the head remains from an earlier run. It carries no edge and stands left of all others,
    // so its active member must not be read.
    nodes_.resize(1);
    std::fill(std::begin(nodes_[head].next), std::end(nodes_[head].next), none);
    nodes_[head].level = max_level;
    free_nodes_.clear();
    top_level_ = 1;
    // The fixed seed makes the node levels, and with them the running time, repeatable for the
    // same input. The levels affect speed only.
    random_ = 0x9E3779B97F4A7C15ull;
    free_regions_.clear();
    // All region slots are free again but keep their chains' memory. Pushing them in descending
    // order means the lowest is taken first.
    for (size_t r = regions_.size(); r-- > 0;) free_regions_.push_back(static_cast<int32_t>(r));
    live_regions_ = 0;
    mesh.triangles.reserve(n);
    pending_.clear();
    extra_endings_.assign(events, 0);
    for (uint32_t e = 0; e < events; ++e)
        if (!event(e, mesh) || (interrupt_ && interrupt_->poll())) return false;
    // After the last event no edge may be active, no region open and no piece waiting; anything
    // left over means the boundary was not followed correctly.
    if (nodes_[head].next[0] != none || live_regions_ != 0 || !pending_.empty()) return false;

    // Each ring edge in ring order, its pieces in the order it runs.
    mesh.edges.reserve(n);
    for (uint32_t v = 0; v < n; ++v) {
        const size_t from = mesh.edges.size();
        // Cutting never reorders pieces, so the links run from the lower end of the ring edge to
        // the upper. Cancelled pieces are left out, and the others are directed so that the region
        // lies on their left.
        for (uint32_t piece = v; piece != none; piece = continuation_[piece]) {
            if (edge_state_[piece] & cancelled) continue;
            const auto [lower, upper] = ends_[piece];
            if (edge_state_[piece] & region_right)
                mesh.edges.push_back({output_[upper], output_[lower]});
            else
                mesh.edges.push_back({output_[lower], output_[upper]});
        }
        // A ring edge that runs downwards meets its pieces from top to bottom.
        if (!before(points_[v], points_[next_[v]])) std::reverse(mesh.edges.begin() + from, mesh.edges.end());
    }
    // The triangles must cover the area the boundary encloses: a check of
    // the whole sweep, modulo 2^128.
    using Unsigned = unsigned __int128;
    // Both sums are twice the enclosed area. A unit square has two triangles of 1 each, and its
    // four edges seen from any base point also add up to 2. Unsigned arithmetic makes wrapping
    // around well defined.
    Unsigned from_triangles = 0, from_edges = 0;
    const std::vector<Point>& at = mesh.vertices;
    for (const auto& t : mesh.triangles) from_triangles += static_cast<Unsigned>(cross(at[t[0]], at[t[1]], at[t[2]]));
    for (const auto& e : mesh.edges) from_edges += static_cast<Unsigned>(cross(at[0], at[e[0]], at[e[1]]));
    return from_triangles == from_edges;
}

// Sorts the edges leaving the event left to right, nearer ends first. Of
// edges leaving in one direction, those reaching past the nearest end are
// cut there (the rest leaves from there later), and the coinciding pieces
// cancel in pairs.
void SweepTriangulator::settle_above(const Point& at) {
    if (above_.size() < 2) return;
    // All these edges leave into the half turn above the sweep line, so the sign of the cross
    // product gives a consistent order. It is positive when a lies left of b.
    std::sort(above_.begin(), above_.end(), [&](const Incident& a, const Incident& b) {
        const Wide c = cross(at, points_[b.other], points_[a.other]);
        return c != 0 ? c > 0 : before(points_[a.other], points_[b.other]);
    });
    size_t kept = 0;
    for (size_t s = 0; s < above_.size();) {
        size_t t = s + 1;
        while (t < above_.size() && cross(at, points_[above_[s].other], points_[above_[t].other]) == 0) ++t;
        const uint32_t nearest = above_[s].other;
        for (size_t q = s + 1; q < t; ++q) {
            Incident& incident = above_[q];
            if (points_[incident.other] == points_[nearest]) continue;
            // For edges from (0,0) to (0,2) and to (0,5), the longer one is cut at (0,2). Its rest
            // waits in pending_ for that point's event, and what remains here coincides with the
            // shorter edge.
            const uint32_t piece = new_piece(incident.edge, nearest, incident.other);
            ends_[incident.edge][1] = nearest;
            pending_.push_back({event_of_[nearest], Incident{piece, nearest, incident.other, incident.cut}});
            std::push_heap(pending_.begin(), pending_.end(), later);
            incident.other = nearest;
            // Marks an end that the ring vertices at that event will not account for; event counts
            // it through extra_endings_ instead.
            incident.cut = true;
        }
        for (size_t q = s; q + 1 < t; q += 2) {
            edge_state_[above_[q].edge] |= cancelled;
            edge_state_[above_[q + 1].edge] |= cancelled;
        }
        // Of three coinciding pieces the first two cancel and the last stays; of four, none stays.
        if ((t - s) & 1) above_[kept++] = above_[t - 1];
        s = t;
    }
    above_.resize(kept);
}

// Links the new piece directly after `edge`, ahead of pieces cut from it before: if 7 is followed
// by 20, cutting 7 again gives 7, 21, 20. The caller must still move the upper end of `edge` down
// to the cut. The new piece starts with no flags and no node, as both are settled at its own
// event.
uint32_t SweepTriangulator::new_piece(uint32_t edge, uint32_t lower, uint32_t upper) {
    const uint32_t piece = static_cast<uint32_t>(ends_.size());
    ends_.push_back({lower, upper});
    continuation_.push_back(continuation_[edge]);
    continuation_[edge] = piece;
    origin_.push_back(origin_[edge]);
    edge_state_.push_back(0);
    node_of_.push_back(none);
    return piece;
}

// Cuts an active edge that passes through v. The lower part keeps its node and now ends at v,
// while the upper part joins above_ as an edge leaving v, so above_ has to be settled again
// afterwards.
uint32_t SweepTriangulator::split_edge(uint32_t node, uint32_t v) {
    Active& active = nodes_[node].active;
    const uint32_t piece = new_piece(active.edge, v, active.upper);
    ends_[active.edge][1] = v;
    // The piece leaving v counts as ending at the cut, if any, instead.
    if (active.cut) --extra_endings_[event_of_[active.upper]];
    above_.push_back({piece, v, active.upper, active.cut});
    active.upper = v;
    active.cut = false;
    return piece;
}

// The piece that reaches the upper end of the original edge; for an edge never cut, the edge
// itself.
uint32_t SweepTriangulator::last_piece(uint32_t edge) const {
    while (continuation_[edge] != none) edge = continuation_[edge];
    return edge;
}

// Handles one point in fixed steps: collect the edges meeting there, find the nodes of those that
// end, update the regions on both sides, put the leaving edges into the list, and test the new
// neighbours. False means that the edges cross or that the list contradicts the rings, and the
// sweep cannot go on.
bool SweepTriangulator::event(uint32_t index, Mesh& mesh) {
    const uint32_t first = event_starts_[index], end = event_starts_[index + 1];
    const uint32_t v = keys_[first].vertex;
    const Point at = points_[v];
    above_.clear();
    below_.clear();
    for (uint32_t k = first; k < end; ++k) {
        const uint32_t j = keys_[k].vertex;
        // Each ring vertex at the point brings the edge it starts and the edge that arrives from
        // its predecessor. Either one may lead up or down.
        for (const Incident incident : {Incident{j, j, next_[j], false}, Incident{prev_[j], j, prev_[j], false}}) {
            const bool below = before(points_[incident.other], at);
            // An edge cut before ends in its last piece.
            if (edge_state_[below ? last_piece(incident.edge) : incident.edge] & cancelled) continue;
            (below ? below_ : above_).push_back(incident);
        }
    }
    // Upper parts of edges cut at earlier events join in here, as if a ring edge started at this
    // point.
    while (!pending_.empty() && pending_.front().event == index) {
        above_.push_back(pending_.front().incident);
        std::pop_heap(pending_.begin(), pending_.end(), later);
        pending_.pop_back();
    }
    settle_above(at);
    // Edges of the rings end here, and pieces cut to end here.
    const size_t nb = below_.size() + extra_endings_[index];
    // All edges at this point cancelled each other, so the active list does not change.
    if (nb == 0 && above_.empty()) return true;

    // The edges ending here follow the last edge left of the point; edges
    // that pass through it (the point touches them) are cut there.
    uint32_t before_node = none;
    ending_.clear();
    if (nb == 1 && below_.size() == 1 && above_.size() == 1) {
        // Mostly an edge going on: its node stays where it is.
        const uint32_t node = node_of_[last_piece(below_[0].edge)];
        const uint32_t prev = nodes_[node].prev, next = nodes_[node].next[0];
        const auto side = [&](uint32_t n) {
            const Active& e = nodes_[n].active;
            return orientation(points_[e.lower], points_[e.upper], at);
        };
        // The shortcut holds only if the point lies strictly right of the edge before and not on
        // the edge after. Otherwise a neighbour touches the point and must be cut, which the full
        // search does. No node is inserted or erased on this path, so update_ need not be filled
        // by a search.
        if ((prev == head || side(prev) < 0) && (next == none || side(next) != 0)) {
            before_node = prev;
            ending_.push_back(node);
        }
    }
    if (before_node == none) {
        search(at);
        before_node = update_[0];
        size_t found = 0;
        // Edges through one point are neighbours in the list, so the walk can stop at the first
        // that misses it.
        for (uint32_t node = nodes_[before_node].next[0]; node != none; node = nodes_[node].next[0]) {
            const Active& e = nodes_[node].active;
            if (orientation(points_[e.lower], points_[e.upper], at) != 0) break;
            if (points_[e.upper] == at)
                ++found;
            else
                split_edge(node, v);
            ending_.push_back(node);
        }
        // The list must hold exactly the edges that the rings say end here. Edges cut just now are
        // not counted, since nb was taken before the cuts.
        if (found != nb) return false;
        if (ending_.size() > nb) settle_above(at);
    }
    const size_t na = above_.size();
    const size_t ends = ending_.size();

    // Intervals alternate outside and inside across the edges.
    auto inside_right = [&](uint32_t node) { return (edge_state_[nodes_[node].active.edge] & region_right) != 0; };
    // -1 stands for an interval outside the region.
    new_regions_.assign(na, -1);
    const bool left_in = before_node != head && inside_right(before_node);
    int32_t left = -1;
    if (left_in) {
        left = nodes_[before_node].active.region;
        if (left < 0) return false;
    }
    // Nothing ends here. Outside, the point opens new regions between its edges; inside, it parts
    // the interval, and the last leaving edge gets the right-hand part. With two edges leaving an
    // outside point, the first gets a new region and the second -1.
    if (ends == 0) {
        int32_t right = -1;
        if (left_in) {
            right = new_region(v);
            split(left, right, v, mesh);
        }
        for (size_t j = 0; j + 1 < na; ++j)
            if (left_in != bool(j & 1)) continue;
            else new_regions_[j] = new_region(v);
        new_regions_[na - 1] = right;
    } else {
        const bool right_in = inside_right(ending_.back());
        int32_t right = -1;
        if (right_in) {
            right = nodes_[ending_.back()].active.region;
            if (right < 0) return false;
        }
        // The inside intervals between two ending edges shrink to nothing at this point, so their
        // remaining chains are fanned to v and their regions released.
        for (size_t j = 0; j + 1 < ends; ++j)
            if (inside_right(ending_[j])) {
                const int32_t r = nodes_[ending_[j]].active.region;
                if (r < 0) return false;
                Region& closing = regions_[r];
                close(closing.left, v, mesh);
                if (closing.merged) close(closing.right, v, mesh);
                free_region(r);
            }
        // For the interval on the left, v lies on its right boundary, and the other way round for
        // the interval on the right.
        if (left_in) on_right(regions_[left], v, mesh);
        if (right_in) on_left(regions_[right], v, mesh);
        // With no edge leaving, the intervals on both sides become one, so they must both be
        // inside or both outside.
        if (na == 0) {
            if (left_in != right_in) return false;
            if (left_in) {
                Region& joined = regions_[left];
                Region& gone = regions_[right];
                // The joined region keeps its own chain as the left one and takes over the other's
                // as the right one. Both end in v by now, and neither is merged any more, because
                // on_right and on_left have just resolved that.
                std::swap(joined.right.vertices, gone.left.vertices);
                joined.right.right = gone.left.right;
                joined.merged = true;
                free_region(right);
            }
        } else {
            for (size_t j = 0; j + 1 < na; ++j)
                if (left_in == bool(j & 1)) new_regions_[j] = new_region(v);
            new_regions_[na - 1] = right;
        }
    }

    // The edges leaving take the places of those ending, in order.
    const size_t reused = std::min(na, ends);
    for (size_t j = 0; j < na; ++j) {
        const Incident& incident = above_[j];
        const Active active{incident.edge, incident.here, incident.other, new_regions_[j], incident.cut};
        // Tells the event at the cut to expect this piece in addition to the edges of its ring
        // vertices.
        if (incident.cut) ++extra_endings_[event_of_[incident.other]];
        if (j < reused) {
            Node& node = nodes_[ending_[j]];
            node.active = active;
            node_of_[active.edge] = ending_[j];
            // Moves the insertion point past this node, so that later insertions and removals act
            // directly behind it.
            for (uint32_t i = 0; i < node.level; ++i) update_[i] = ending_[j];
        } else {
            node_of_[active.edge] = insert_after_update(active);
        }
        // Right of the j-th leaving edge the parity has flipped j + 1 times.
        if (left_in != bool(j & 1)) continue;
        edge_state_[incident.edge] |= region_right;
    }
    // The surplus nodes follow the last one placed without a gap, as erase_after_update requires.
    for (size_t k = reused; k < ends; ++k) erase_after_update(ending_[k]);

    // New neighbours must not meet (the first meeting of any two edges is
    // found this way before the sweep passes it).
    const uint32_t first_new = nodes_[before_node].next[0];
    // Only pairs that have just become neighbours are tested: the outer two leaving edges against
    // the edges beside them, or, if nothing leaves, the two edges that now meet across the gap.
    if (na > 0) {
        if (before_node != head && crosses(nodes_[before_node].active, nodes_[first_new].active)) return false;
        const uint32_t last_new = update_[0];
        const uint32_t next = nodes_[last_new].next[0];
        if (next != none && crosses(nodes_[last_new].active, nodes_[next].active)) return false;
    } else if (before_node != head && first_new != none &&
               crosses(nodes_[before_node].active, nodes_[first_new].active)) {
        return false;
    }
    return true;
}

// Records for each level the last node whose edge lies strictly left of the point, which is where
// a new node would be linked. Levels not yet in use get the head, because an insertion may be the
// first to reach them.
void SweepTriangulator::search(const Point& at) {
    uint32_t x = head;
    for (uint32_t i = max_level; i-- > 0;) {
        if (i < top_level_) {
            for (uint32_t y = nodes_[x].next[i]; y != none; y = nodes_[y].next[i]) {
                const Active& e = nodes_[y].active;
                if (orientation(points_[e.lower], points_[e.upper], at) >= 0) break;
                x = y;
            }
        }
        update_[i] = x;
    }
}

uint32_t SweepTriangulator::insert_after_update(const Active& active) {
    // Levels with probability 1/4 each, from a generator of the sweep's own.
    uint32_t level = 1;
    for (random_ ^= random_ << 13, random_ ^= random_ >> 7, random_ ^= random_ << 17;
         level < max_level && ((random_ >> (2 * level)) & 3) == 0;)
        ++level;
    // The reference is taken after this call, since a new slot can move the nodes.
    const uint32_t node = take_slot(nodes_, free_nodes_);
    Node& n = nodes_[node];
    n.active = active;
    n.level = level;
    top_level_ = std::max(top_level_, level);
    n.prev = update_[0];
    // Links the node on its levels and makes it the new predecessor there, so that a series of
    // insertions ends up in left to right order.
    for (uint32_t i = 0; i < level; ++i) {
        n.next[i] = nodes_[update_[i]].next[i];
        nodes_[update_[i]].next[i] = node;
        update_[i] = node;
    }
    if (n.next[0] != none) nodes_[n.next[0]].prev = node;
    return node;
}

// update_ must hold the direct predecessor of the node on each of its levels; otherwise the links
// would skip over other nodes. The slot is free for reuse afterwards.
void SweepTriangulator::erase_after_update(uint32_t node) {
    const Node& n = nodes_[node];
    for (uint32_t i = 0; i < n.level; ++i) nodes_[update_[i]].next[i] = n.next[i];
    if (n.next[0] != none) nodes_[n.next[0]].prev = update_[0];
    free_nodes_.push_back(node);
}

// Whether two active edges conflict, by crossing or by overlapping along a line. Merely touching
// in a point is no conflict.
bool SweepTriangulator::crosses(const Active& e, const Active& f) {
    const Point &a = points_[e.lower], &b = points_[e.upper], &c = points_[f.lower], &d = points_[f.upper];
    const Point *shared = nullptr, *p = nullptr, *q = nullptr;
    // Ends are compared by position, because different ring vertices may lie on the same point.
    if (a == c) {
        shared = &a, p = &b, q = &d;
    } else if (a == d) {
        shared = &a, p = &b, q = &c;
    } else if (b == c) {
        shared = &b, p = &a, q = &d;
    } else if (b == d) {
        shared = &b, p = &a, q = &c;
    }
    // From the shared point (0,0), edges to (2,0) and (5,0) overlap with a dot product of 10,
    // while edges to (2,0) and (-5,0) only meet.
    if (shared) return *p == *q || (orientation(*shared, *p, *q) == 0 && dot(*shared, *p, *q) > 0);
    const int o1 = orientation(a, b, c), o2 = orientation(a, b, d), o3 = orientation(c, d, a),
              o4 = orientation(c, d, b);
    if (o1 * o2 < 0 && o3 * o4 < 0) {
        // Remember a crossing by an end within a unit of the other edge.
        for (const auto& [edge, s_lower, s_upper, vertex] :
             {std::tuple{e.edge, e.lower, e.upper, f.lower}, {e.edge, e.lower, e.upper, f.upper},
              {f.edge, f.lower, f.upper, e.lower}, {f.edge, f.lower, f.upper, e.upper}}) {
            const Point &sa = points_[s_lower], &sb = points_[s_upper], &p = points_[vertex];
            const Wide c = cross(sa, sb, p);
            // The cross product divided by the longer extent is the offset along the shorter axis.
            // For the edge (0,0) to (10,3) and the point (5,2) it is 5 against a reach of 10, so
            // half a unit. The dot products require the point to lie between the ends.
            const Wide reach = std::max(sb[0] > sa[0] ? sb[0] - sa[0] : sa[0] - sb[0],
                                        sb[1] > sa[1] ? sb[1] - sa[1] : sa[1] - sb[1]);
            if ((c < 0 ? -c : c) <= reach && dot(sa, sb, p) > 0 && dot(sb, sa, p) > 0) {
                // Recorded as the ring edge, because run changes the ring's links and pieces have
                // none of their own.
                conflict_edge_ = origin_[edge];
                conflict_vertex_ = vertex;
                break;
            }
        }
        return true;
    }
    // On one line, sharing more than a point.
    if (o1 == 0 && o2 == 0) return within(a, b, c) || within(a, b, d) || within(c, d, a);
    // An end of one on the other is cut there when the sweep reaches it.
    return false;
}

// Opens a region whose only pending vertex is v. An unmerged region uses just its left chain,
// whichever boundary the vertices lie on.
int32_t SweepTriangulator::new_region(uint32_t v) {
    const int32_t r = take_slot(regions_, free_regions_);
    Region& region = regions_[r];
    region.left.vertices.clear();
    region.left.vertices.push_back(v);
    region.left.right = false;
    region.right.vertices.clear();
    region.merged = false;
    ++live_regions_;
    return r;
}

void SweepTriangulator::free_region(int32_t r) {
    free_regions_.push_back(r);
    --live_regions_;
}

// Puts the corners in counter-clockwise order and drops triangles without area. The test uses ring
// vertices, the output their mesh indexes.
void SweepTriangulator::emit(uint32_t a, uint32_t b, uint32_t c, Mesh& mesh) {
    const int o = orientation(points_[a], points_[b], points_[c]);
    if (o > 0)
        mesh.triangles.push_back({output_[a], output_[b], output_[c]});
    else if (o < 0)
        mesh.triangles.push_back({output_[a], output_[c], output_[b]});
}

// Adds v to a chain and emits each triangle that is now certain. The chain keeps what cannot be
// covered yet, and its flag says on which boundary its newest vertex lies.
void SweepTriangulator::add_vertex(Chain& chain, uint32_t v, bool right, Mesh& mesh) {
    std::vector<uint32_t>& c = chain.vertices;
    if (c.size() <= 1) {
        c.push_back(v);
    } else if (right != chain.right) {
        // Opposite the chain: v sees all of it.
        for (size_t j = 0; j + 1 < c.size(); ++j) emit(c[j], c[j + 1], v, mesh);
        // A chain a, b, c seen from the other side gives the triangles a, b, v and b, c, v, and
        // only c, v stays pending.
        const uint32_t top = c.back();
        c.clear();
        c.push_back(top);
        c.push_back(v);
    } else {
        // Same side: cut off the corners that turn towards the inside.
        while (c.size() >= 2) {
            // Corners on a straight line stay in the chain, so that their vertices still become
            // corners of later triangles.
            const int turn = orientation(points_[c[c.size() - 2]], points_[c.back()], points_[v]);
            if (right ? turn <= 0 : turn >= 0) break;
            emit(c[c.size() - 2], c.back(), v, mesh);
            c.pop_back();
        }
        c.push_back(v);
    }
    chain.right = right;
}

// Fans everything still pending to v and empties the chain. A single vertex gives no triangle.
void SweepTriangulator::close(Chain& chain, uint32_t v, Mesh& mesh) {
    const std::vector<uint32_t>& c = chain.vertices;
    for (size_t j = 0; j + 1 < c.size(); ++j) emit(c[j], c[j + 1], v, mesh);
    chain.vertices.clear();
}

// v on the left boundary: after a merge, the diagonal to the merge vertex
// closes the left piece and the right piece goes on.
void SweepTriangulator::on_left(Region& region, uint32_t v, Mesh& mesh) {
    if (region.merged) {
        close(region.left, v, mesh);
        // The surviving chain must move to the left slot, the only one read while the region is
        // not merged.
        std::swap(region.left, region.right);
        region.merged = false;
    }
    add_vertex(region.left, v, false, mesh);
}

void SweepTriangulator::on_right(Region& region, uint32_t v, Mesh& mesh) {
    if (region.merged) {
        // The mirror case: the right piece is finished at v, and the surviving chain already sits
        // in the left slot.
        close(region.right, v, mesh);
        region.merged = false;
    }
    add_vertex(region.left, v, true, mesh);
}

// v inside the interval of `left`: the interval parts at v, through the
// diagonal to the newest vertex of its chain.
void SweepTriangulator::split(int32_t left, int32_t right, uint32_t v, Mesh& mesh) {
    // Both regions must exist before the call; no slot is taken while these references are in use.
    Region& l = regions_[left];
    Region& r = regions_[right];
    // The merge vertex is the newest one, and the diagonal to it separates the two chains. Each
    // region simply takes one of them.
    if (l.merged) {
        std::swap(r.left, l.right);
        l.merged = false;
        add_vertex(l.left, v, true, mesh);
        add_vertex(r.left, v, false, mesh);
        return;
    }
    Chain& chain = l.left;
    // Read before the swap below, which hands the chain to the other region.
    const uint32_t top = chain.vertices.back();
    // The pending vertices lie on the left boundary, so they all face the right-hand part, which
    // takes them over. The left-hand part starts anew from the diagonal between top and v.
    if (chain.vertices.size() == 1 || !chain.right) {
        std::swap(r.left, chain);
        chain.vertices.clear();
        chain.vertices.push_back(top);
        chain.vertices.push_back(v);
        chain.right = true;
        add_vertex(r.left, v, false, mesh);
    } else {
        // The pending vertices lie on the right boundary and stay with the left-hand part; here
        // the right-hand one starts from the diagonal.
        r.left.vertices.clear();
        r.left.vertices.push_back(top);
        r.left.vertices.push_back(v);
        r.left.right = false;
        add_vertex(chain, v, true, mesh);
    }
}

}  // namespace zelk
