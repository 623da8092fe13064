#pragma once
#include <memory>
#include <type_traits>
#include <unordered_map>

#include "object/BaseType.hpp"

namespace zelk {

// Memo of one deep copy: an object shared by several owners in the source is
// copied once, and the copies share it too.
class DeepCopyMap {
public:
    // The copy of `source` made earlier in this deep copy, or `make_copy(*source)`
    // (a std::shared_ptr to T or to a class derived from it), remembered.
    // `make_copy` may copy the object's parts through this map; an object that
    // is reached again while its own copy is being made gives null.
    template <typename T, typename Copy>
    std::shared_ptr<T> copy(const std::shared_ptr<T>& source, Copy&& make_copy) {
        static_assert(std::is_base_of_v<BaseType, T>);
        if (!source) return nullptr;
        const BaseType* key = source.get();
        if (auto found = copies_.find(key); found != copies_.end()) return std::static_pointer_cast<T>(found->second);
        copies_.emplace(key, nullptr);
        std::shared_ptr<T> made;
        try {
            made = make_copy(*source);
        } catch (...) {
            copies_.erase(key);
            throw;
        }
        // Looked up again: copying the parts may have grown the map.
        copies_[key] = made;
        return made;
    }

    // Calls f(source, copy) for each object copied so far (the copy is null
    // while it is being made).
    template <typename F>
    void for_each_copy(F&& f) const {
        for (const auto& [source, made] : copies_) f(*source, made);
    }

    // The memo of the Python side's deep copies made under this operation (a
    // dict, owned through the deleter of whoever set it), so that Python
    // values copied for different parts stay shared. Opaque to the core.
    std::shared_ptr<void> python_memo;

private:
    std::unordered_map<const BaseType*, std::shared_ptr<BaseType>> copies_;
};

}  // namespace zelk
