#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

struct ExtractionResult;
struct PortConnectivitySummary;

// Binary content key of a component hierarchy; not usable when it cannot be
// built (a reference cycle), and then the cache is bypassed.
struct NetlistCacheKey {
    std::string bytes;
    bool usable = false;
};

// Least-recently-used cache of immutable analysis results. The lock is held
// only around lookups and insertions, never while a result is computed, and
// values are released only after it is given up.
template <typename T>
class NetlistCache {
public:
    using Value = std::shared_ptr<const T>;

    uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    int64_t capacity() const {
        std::lock_guard lock(mutex_);
        return capacity_;
    }

    // A hit becomes the most recently used entry.
    Value find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return {};
        use_order_.splice(use_order_.end(), use_order_, found->second.position);
        return found->second.value;
    }

    // The value the cache holds for `key` afterwards: `value` when inserted,
    // the earlier one when another caller inserted first, `value` uncached
    // when the cache was cleared since `generation` was read.
    Value insert(const std::string& key, Value value, uint64_t generation) {
        std::vector<Value> evicted;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return value;
            auto found = entries_.find(key);
            if (found != entries_.end()) {
                use_order_.splice(use_order_.end(), use_order_, found->second.position);
                evicted.push_back(std::move(value));
                return found->second.value;
            }
            use_order_.push_back(key);
            entries_.emplace(key, Entry{value, std::prev(use_order_.end())});
            evict(evicted);
        }
        return value;
    }

    // Zero or less: no limit, and nothing is evicted now.
    void set_capacity(int64_t capacity) {
        std::vector<Value> evicted;
        std::lock_guard lock(mutex_);
        capacity_ = capacity;
        evict(evicted);
        // `evicted` is declared before the lock, so it is released after it.
    }

    void clear() {
        std::unordered_map<std::string, Entry> old;
        std::list<std::string> old_order;
        std::lock_guard lock(mutex_);
        old.swap(entries_);
        old_order.swap(use_order_);
        ++generation_;
    }

private:
    struct Entry {
        Value value;
        std::list<std::string>::iterator position;
    };

    void evict(std::vector<Value>& evicted) {
        while (capacity_ > 0 && entries_.size() > static_cast<uint64_t>(capacity_)) {
            auto found = entries_.find(use_order_.front());
            evicted.push_back(std::move(found->second.value));
            entries_.erase(found);
            use_order_.pop_front();
        }
    }

    mutable std::mutex mutex_;
    std::list<std::string> use_order_;
    std::unordered_map<std::string, Entry> entries_;
    int64_t capacity_ = 64;
    uint64_t generation_ = 0;
};

extern NetlistCache<ExtractionResult> extraction_cache;
extern NetlistCache<PortConnectivitySummary> port_connectivity_cache;

// (extraction cache entries, port-connectivity cache entries).
std::pair<uint64_t, uint64_t> netlist_cache_sizes();
void set_netlist_cache_capacity(int64_t capacity);
// Empties both caches; a result computed across a clear is not cached.
void clear_netlist_caches();

// Looks `key` up in `cache`, else runs `compute(local_handler)` (returning a
// std::shared_ptr<T>) without any lock and caches its result. A failed
// computation caches nothing: its error goes to `error` and the result is
// empty. An unusable key computes uncached and sets `*bypassed`.
template <typename T, typename Compute>
std::shared_ptr<const T> cached_compute(NetlistCache<T>& cache, const NetlistCacheKey& key, bool* bypassed,
                                        ErrorHandler& error, Compute&& compute) {
    const uint64_t generation = cache.generation();
    if (!key.usable) {
        if (bypassed) *bypassed = true;
    } else if (auto hit = cache.find(key.bytes)) {
        return hit;
    }
    ErrorHandler local;
    std::shared_ptr<const T> value = compute(local);
    if (local.has_error() || !value) {
        if (error.ok()) error.error(local.has_error() ? local.message : std::string("Analysis produced no result."));
        return {};
    }
    if (!key.usable) return value;
    return cache.insert(key.bytes, std::move(value), generation);
}

}  // namespace zelk
