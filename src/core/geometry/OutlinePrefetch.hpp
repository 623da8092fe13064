#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Polygon.hpp"
#include "object/Prefetch.hpp"

namespace zelk {

// How far ahead a writer's pass over one layer asks for outlines, and twice
// that for the objects holding them: each shape costs the writer little, so
// one main-memory fetch spans several shapes.
inline constexpr size_t outline_prefetch_distance = 8;

// For a writer's pass over a layer: asks for the object 2 × distance ahead
// and the first vertices of the polygon at distance ahead, whose object was
// asked for earlier. Shapes added to mixed layers lie far apart in memory, so
// the pass would otherwise wait on each object and each outline in turn.
// Always inlined: out of line, the compiler takes a function that only
// prefetches for one without effects and drops the calls.
[[gnu::always_inline]] inline void prefetch_outlines_ahead(const std::vector<std::shared_ptr<Structure>>& items,
                                                           size_t i) noexcept {
    if (i + 2 * outline_prefetch_distance < items.size())
        prefetch_object(items[i + 2 * outline_prefetch_distance].get());
    const size_t ahead = i + outline_prefetch_distance;
    if (ahead >= items.size()) return;
    const Structure* item = items[ahead].get();
    if (!item || item->kind() != Structure::Kind::Polygon) return;
    const auto address = reinterpret_cast<std::uintptr_t>(static_cast<const Polygon*>(item)->vertices().data());
    __builtin_prefetch(reinterpret_cast<const void*>(address));
    __builtin_prefetch(reinterpret_cast<const void*>(address + 64));
}

}  // namespace zelk
