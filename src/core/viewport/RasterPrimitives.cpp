#include "viewport/RasterPrimitives.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace zelk {

uint64_t TripleKeyTable::start_hash(uint64_t a, uint64_t b, uint64_t c) noexcept {
    uint64_t h = a * 0x9e3779b185ebca87ULL;
    h ^= b + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= c + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

bool TripleKeyTable::find(PacketWorkBudget& budget, uint64_t a, uint64_t b, uint64_t c, Slot*& out) {
    out = nullptr;
    if (slots.empty()) return true;
    const uint64_t mask = slots.size() - 1;
    uint64_t i = start_hash(a, b, c) & mask;
    while (budget.probe_count < PacketWorkBudget::probe_limit) {
        ++budget.probe_count;
        budget.count_work();
        Slot& slot = slots[i];
        if (slot.a == ~uint64_t{0}) return true;
        if (slot.a == a && slot.b == b && slot.c == c) {
            out = &slot;
            return true;
        }
        i = (i + 1) & mask;
    }
    budget.flags |= PacketWorkBudget::probes_exhausted;
    return false;
}

bool reserve_within_budget(PacketWorkBudget& budget, std::vector<BudgetRecord48>& records, uint64_t n) {
    constexpr uint64_t record = sizeof(BudgetRecord48);
    constexpr uint64_t largest = 0x2AAAAAAAAAAAAAAULL;
    const uint64_t capacity = records.capacity();
    if (capacity >= n) return true;
    const uint64_t growth = capacity <= 1 ? 1 : capacity / 2;
    if (n > largest || capacity > largest - growth) {
        budget.flags |= PacketWorkBudget::resource_failure;
        return false;
    }
    const uint64_t wanted = std::max(n, capacity + growth);
    if (budget.bytes_reserved > PacketWorkBudget::byte_limit ||
        PacketWorkBudget::byte_limit - budget.bytes_reserved < wanted * record) {
        budget.flags |= PacketWorkBudget::resource_failure;
        return false;
    }
    try {
        records.reserve(wanted);
    } catch (const std::exception&) {
        budget.flags |= PacketWorkBudget::resource_failure;
        return false;
    }
    budget.bytes_reserved += records.capacity() * record - capacity * record;
    return true;
}

bool pixel_span(uint64_t n, uint64_t& first, uint64_t& last, double lo, double hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi || n == 0) return false;
    const double top = std::floor(hi - 0.5);
    if (top < 0) return false;
    const double bottom = std::ceil(lo - 0.5);
    if (bottom >= static_cast<double>(n)) return false;
    const double limit = static_cast<double>(n - 1);
    first = static_cast<uint64_t>(std::min(std::max(bottom, 0.0), limit));
    last = static_cast<uint64_t>(std::min(top, limit));
    return last >= first;
}

uint32_t grid_bin(uint32_t n, double value, double lo, double hi) {
    const double t = (value - lo) / (hi - lo);
    if (t <= 0) return 0;
    if (t >= 1) return n - 1;
    const double bin = std::floor(t * n);
    return bin >= n - 1 ? n - 1 : static_cast<uint32_t>(bin);
}

bool RasterImage::prepare_density() {
    if (!pixels.empty()) return true;
    if (disabled || !(view[2] - view[0] > 0) || !(view[3] - view[1] > 0) || !(requested_width > 0) ||
        !(requested_height > 0))
        return false;
    double w = requested_width, h = requested_height;
    const double larger = std::max(w, h);
    if (larger > max_side) {
        w *= max_side / larger;
        h *= max_side / larger;
    }
    auto side = [](double v) {
        const double up = std::ceil(v);
        return static_cast<uint32_t>(std::clamp(up, 1.0, static_cast<double>(max_side)));
    };
    width = side(w);
    height = side(h);
    pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    return true;
}

void RasterImage::blend_pixel(uint32_t x, uint32_t y, uint32_t color, double coverage) {
    double alpha = std::clamp(static_cast<double>(color >> 24) * coverage / 255, 0.0, 1.0);
    if (!(alpha > 0)) return;
    alpha = std::max(alpha, 0.00392156862745098);
    uint8_t* p = pixels.data() + 4 * (static_cast<size_t>(width) * y + x);
    for (int k = 0; k < 3; ++k) {
        const double c = static_cast<double>((color >> (8 * k)) & 0xff);
        const long v = std::lround((c / 255 * alpha + p[k] / 255.0 * (1 - alpha)) * 255);
        p[k] = static_cast<uint8_t>(std::clamp(v, 0L, 255L));
    }
    const long a = std::lround((p[3] / 255.0 * (1 - alpha) + alpha) * 255);
    p[3] = static_cast<uint8_t>(std::clamp(a, 0L, 255L));
    changed = true;
}

void AtlasCellAdmission::operator()(uint64_t cell) const {
    if (cell >= scene.cells.size() || cell >= states.size()) return;
    const uint64_t n = scene.cells[cell].placement_range.second;
    if (n > placement_budget || n > recipe_budget) {
        states[cell] = 3;
        return;
    }
    states[cell] = 1;
    work.push_back({cell, 0, ~uint64_t{0}});
}

}  // namespace zelk
