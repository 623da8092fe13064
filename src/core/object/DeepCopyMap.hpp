#pragma once
#include <memory>
#include <unordered_map>

#include "object/Settings.hpp"

namespace zelk {

class Interpolator;
class Label;
class Structure;

// Memo of one deep copy: an object shared by several owners in the source is
// copied once, and the copies share it too.
class DeepCopyMap {
public:
    // The copy of `source` made earlier in this deep copy, or a new one.
    std::shared_ptr<Structure> copy_structure(const std::shared_ptr<Structure>& source, const Settings& settings);
    std::shared_ptr<Label> copy_label(const std::shared_ptr<Label>& source);
    std::shared_ptr<Interpolator> copy_interpolator(const std::shared_ptr<Interpolator>& source);

private:
    std::unordered_map<const void*, std::shared_ptr<Structure>> structures_;
    std::unordered_map<const void*, std::shared_ptr<Label>> labels_;
    std::unordered_map<const void*, std::shared_ptr<Interpolator>> interpolators_;
};

}  // namespace zelk
