#pragma once
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "object/BaseType.hpp"
#include "object/Settings.hpp"

namespace zelk {

// Memo of one deep copy: an object shared by several owners in the source is
// copied once, and the copies share it too.
class DeepCopyMap {
public:
    // The Python side of a copy started by a Python deepcopy: it holds that
    // call's memo dict, with which the bindings deep-copy the Python values
    // met during the copy, and it enters each copy of an object that has a
    // Python object into that dict, so those values see the copies already
    // made. The core never looks inside; it only passes the map on.
    class ForeignMemo {
    public:
        virtual ~ForeignMemo() = default;
        // `source` was copied to `copy` in this map and has a Python object.
        // Must not throw; a failure is left for the caller of the copy to find.
        virtual void copied(const BaseType& source, const std::shared_ptr<BaseType>& copy) noexcept = 0;
    };

    DeepCopyMap() = default;
    explicit DeepCopyMap(std::shared_ptr<ForeignMemo> foreign) : foreign_(std::move(foreign)) {}
    // One map per copy operation, passed by reference.
    DeepCopyMap(const DeepCopyMap&) = delete;
    DeepCopyMap& operator=(const DeepCopyMap&) = delete;

    // What copies that snap or resample (paths, polygons off the grid) use;
    // whoever starts the copy sets them.
    Settings settings;

    ForeignMemo* foreign_memo() const noexcept { return foreign_.get(); }
    void set_foreign_memo(std::shared_ptr<ForeignMemo> foreign) noexcept { foreign_ = std::move(foreign); }

    // The copy of `source` made earlier in this deep copy, or `make_copy(*source)`
    // (a std::shared_ptr to T or to a class derived from it), remembered.
    // `make_copy` may copy the object's parts through this map; an object that
    // is reached again while its own copy is being made gives null (unless
    // `make_copy` entered its copy first). A null result leaves no entry.
    template <typename T, typename Copy>
    std::shared_ptr<T> copy(const std::shared_ptr<T>& source, Copy&& make_copy) {
        static_assert(std::is_base_of_v<BaseType, T>);
        if (!source) return nullptr;
        const void* key = source.get();
        if (auto found = copies_.find(key); found != copies_.end()) return std::static_pointer_cast<T>(found->second);
        copies_.emplace(key, nullptr);
        std::shared_ptr<T> made;
        try {
            made = make_copy(*source);
        } catch (...) {
            copies_.erase(key);
            throw;
        }
        if (!made) {
            copies_.erase(key);
            return nullptr;
        }
        // Looked up again: copying the parts may have grown the map.
        copies_[key] = made;
        if (foreign_ && made && source->python_object()) foreign_->copied(*source, made);
        return made;
    }

    // The copy of `source` entered or made earlier in this map; null when
    // there is none (or it is still being made).
    template <typename T>
    std::shared_ptr<T> find(const T& source) const {
        static_assert(std::is_base_of_v<BaseType, T>);
        auto found = copies_.find(static_cast<const void*>(&source));
        return found == copies_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

    // Inside the `make_copy` of `source`: enters its copy before the parts
    // are copied, so that parts leading back to `source` (the core's or the
    // Python values') reach this copy.
    template <typename T>
    void enter(const T& source, const std::shared_ptr<T>& copy) {
        copies_[static_cast<const void*>(&source)] = copy;
        if (foreign_ && source.python_object()) foreign_->copied(source, copy);
    }

private:
    std::unordered_map<const void*, std::shared_ptr<BaseType>> copies_;
    std::shared_ptr<ForeignMemo> foreign_;
};

}  // namespace zelk
