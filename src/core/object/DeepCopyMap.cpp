/*
 * Makes at most one copy of each structure, label or interpolator per map, keyed by the source's
 * address, so owners that shared an object share its copy too. A null source gives null and leaves
 * no entry. The three methods differ only in how the copy is made.
 */
#include "object/DeepCopyMap.hpp"

#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"
#include "object/Interpolator.hpp"

namespace zelk {

std::shared_ptr<Structure> DeepCopyMap::copy_structure(const std::shared_ptr<Structure>& source,
                                                       const Settings& settings) {
    if (!source) return nullptr;
    auto [it, inserted] = structures_.try_emplace(source.get());
    if (inserted) {
        try {
            // The copy is made without this map, so `it` still points at the slot to fill.
            it->second = source->copy(settings);
        } catch (...) {
            // Left in place, the null entry would be returned by later calls as the finished copy.
            structures_.erase(it);
            throw;
        }
    }
    return it->second;
}

std::shared_ptr<Label> DeepCopyMap::copy_label(const std::shared_ptr<Label>& source) {
    if (!source) return nullptr;
    auto [it, inserted] = labels_.try_emplace(source.get());
    if (inserted) {
        try {
            it->second = std::make_shared<Label>(*source);
        } catch (...) {
            labels_.erase(it);
            throw;
        }
    }
    return it->second;
}

std::shared_ptr<Interpolator> DeepCopyMap::copy_interpolator(const std::shared_ptr<Interpolator>& source) {
    if (!source) return nullptr;
    auto [it, inserted] = interpolators_.try_emplace(source.get());
    if (inserted) {
        try {
            it->second = source->copy();
        } catch (...) {
            interpolators_.erase(it);
            throw;
        }
    }
    return it->second;
}

}  // namespace zelk
