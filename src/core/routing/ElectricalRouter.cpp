/*
 * Prepares an electrical router on a routing mesh and answers queries about its tracks and
 * obstacles. The constructor checks the vias first and, only if none is refused, collects the
 * channels: gaps between two obstacles that hold one track but not two. The mesh is kept by
 * pointer, so it must outlive the router. Whether a track may be used depends on current_id, so
 * the same track can get different answers as that id changes.
 */
#include "routing/ElectricalRouter.hpp"

#include <algorithm>
#include <cmath>

namespace zelk {

ElectricalRouter::ElectricalRouter(const RoutingMesh& mesh_in, std::vector<ViaSpec> vias_in, bool diagonal_in,
                                   const Settings& settings_in, ErrorHandler& error)
    : mesh(&mesh_in), vias(std::move(vias_in)), diagonal(diagonal_in), settings(settings_in) {
    if (const char* problem = via_refusal()) {
        error.error(problem);
        return;
    }
    find_channels();
}

const char* ElectricalRouter::via_refusal() const {
    for (const ViaSpec& via : vias) {
        if (via.footprint_x < 0 || via.footprint_y < 0) return "Via footprint may not be negative.";
        if ((via.joins & ~via.metal) != 0) return "A via's metal layers must include the layers it joins.";
    }
    return nullptr;
}

void ElectricalRouter::find_channels() {
    channels.clear();
    std::vector<int32_t> near;
    for (size_t i = 0; i < mesh->rules.size(); ++i) {
        const int64_t w = mesh->rules[i].width, s = mesh->rules[i].spacing;
        if (w == 0) continue;
        const int64_t p = w + s;
        const std::vector<Bounds>& grown = mesh->obstacle_boxes[i];
        // The mesh's obstacle boxes are already grown by the spacing; this takes it off again to
        // get the bare box.
        auto plain = [&](size_t k) {
            const Bounds& g = grown[k];
            return Bounds{{g.min[0] + s, g.min[1] + s}, {g.max[0] - s, g.max[1] - s}};
        };
        for (size_t j = 0; j < grown.size(); ++j) {
            const Bounds bj = plain(j);
            for (size_t d = 0; d < 2; ++d) {
                const size_t a = 1 - d;
                Bounds band;
                band.min[d] = bj.min[d];
                band.max[d] = bj.max[d];
                band.min[a] = bj.max[a];
                band.max[a] = bj.max[a] + 2 * w + 3 * s;
                // The band starts at the upper edge of box j, so a pair is met from its lower box.
                mesh->boxes_near(i, band, near);
                for (int32_t k : near) {
                    if (size_t(k) == j) continue;
                    const Bounds bk = plain(size_t(k));
                    const int64_t gap = bk.min[a] - bj.max[a];
                    // One track needs w + 2s and two need 2w + 3s: with w = 100 and s = 50, gaps
                    // from 200 up to but not including 350 are kept.
                    if (gap < w + 2 * s || gap >= 2 * w + 3 * s) continue;
                    const int64_t lo = std::max(bj.min[d], bk.min[d]);
                    const int64_t hi = std::min(bj.max[d], bk.max[d]);
                    if (!(lo < hi)) continue;
                    const double grid = double(settings.grid);
                    Channel channel;
                    channel.layer = i;
                    channel.kind = d;
                    // The centre line is rounded down to the grid, with floor so that negative
                    // coordinates go down too: a gap of 230 above 1000 on a grid of 50 gives 1100.
                    channel.line =
                        settings.grid * int64_t(std::floor(double(bj.max[a] + gap / 2) / grid));
                    channel.box.min[d] = lo - 3 * p;
                    channel.box.max[d] = hi + 3 * p;
                    channel.box.min[a] = bj.max[a];
                    channel.box.max[a] = bk.min[a];
                    channels.push_back(channel);
                }
            }
        }
    }
    // The merge compares a channel only with the last one kept, so it relies on this order to
    // bring pieces of one channel together. Pieces that merely touch are joined as well.
    sort_channels(channels);
    std::vector<Channel> merged;
    for (const Channel& c : channels) {
        if (!merged.empty()) {
            Channel& last = merged.back();
            const size_t d = c.kind ? 1 : 0, a = 1 - d;
            if (last.layer == c.layer && last.kind == c.kind && last.line == c.line &&
                last.box.min[a] == c.box.min[a] && last.box.max[a] == c.box.max[a] &&
                c.box.min[d] <= last.box.max[d]) {
                last.box.max[d] = std::max(last.box.max[d], c.box.max[d]);
                continue;
            }
        }
        merged.push_back(c);
    }
    channels = std::move(merged);
}

// An empty usable or track_owners table restricts nothing; otherwise one owner other than
// current_id is enough to refuse the track.
bool ElectricalRouter::track_usable(uint64_t track) const noexcept {
    if (!usable.empty() && !usable[track]) return false;
    if (track_owners.empty() || track_owners[track].empty()) return true;
    for (uint32_t owner : track_owners[track])
        if (uint64_t(owner) != current_id) return false;
    return true;
}

void ElectricalRouter::obstacle_candidates(uint64_t layer, const Bounds& region, std::vector<int32_t>& out) const {
    mesh->boxes_near(layer, region, out);
    const std::vector<Bounds>& boxes = mesh->obstacle_boxes[layer];
    out.erase(std::remove_if(out.begin(), out.end(), [&](int32_t i) { return !boxes_overlap(boxes[i], region); }),
              out.end());
}

std::string net_message(size_t net_count, size_t index, const std::string& text) {
    if (net_count == 1) return text;
    return "Net " + std::to_string(index) + ": " + text;
}

}  // namespace zelk
