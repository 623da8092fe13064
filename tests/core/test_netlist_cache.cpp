// The netlist caches: least-recently-used eviction, capacity, clearing, the
// generation guard, failures and bypass; the hierarchy key; clearing while
// netlists are built on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "component/Component.hpp"
#include "component/HierarchyKey.hpp"
#include "component/NetlistBuild.hpp"
#include "component/NetlistCache.hpp"
#include "geometry/Rectangle.hpp"
#include "port/Port.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

// A key pairs the bytes to compare with a flag that says whether they may be used at all; most
// tests want the usable kind.
NetlistCacheKey key(const std::string& bytes, bool usable = true) { return {bytes, usable}; }

// Counts its runs; gives the key's bytes back as the value.
struct Counter {
    int runs = 0;
    // A fresh ErrorHandler is made per call, so an error from one call cannot reach the next. The
    // lambda runs on a miss or a bypass but not on a hit, which is how runs tells a recomputation
    // from a cached answer.
    std::shared_ptr<const std::string> get(NetlistCache<std::string>& cache, const NetlistCacheKey& k,
                                           bool* bypassed = nullptr) {
        ErrorHandler error;
        return cached_compute(cache, k, bypassed, error, [&](ErrorHandler&) {
            ++runs;
            return std::make_shared<const std::string>(k.bytes);
        });
    }
};

TEST(NetlistCache, LeastRecentlyUsedEntryLeavesFirst) {
    NetlistCache<std::string> cache;
    cache.set_capacity(2);
    Counter counter;
    counter.get(cache, key("A"));
    counter.get(cache, key("B"));
    EXPECT_EQ(*counter.get(cache, key("A")), "A");  // a hit moves A to the back
    EXPECT_EQ(counter.runs, 2);
    // After A, B, A the order from oldest to newest is B, A, so C pushes B out of the two slots.
    // Without the second lookup of A, A would be the one to go.
    counter.get(cache, key("C"));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find("A") && cache.find("C"));
    EXPECT_FALSE(cache.find("B"));
}

TEST(NetlistCache, CapacityZeroOrLessKeepsEverythingUntilShrunk) {
    for (int64_t unlimited : {0, -5}) {
        NetlistCache<std::string> cache;
        cache.set_capacity(1);
        Counter counter;
        counter.get(cache, key("A"));
        counter.get(cache, key("B"));
        EXPECT_EQ(cache.size(), 1u);
        counter.get(cache, key("A"));  // evicted before: computed again
        // The three runs are A, B and A again. The single slot now holds A.
        EXPECT_EQ(counter.runs, 3);
        cache.set_capacity(unlimited);
        for (const char* k : {"B", "C", "D"}) counter.get(cache, key(k));
        // A was still held and B, C and D are added, so four entries live side by side under a
        // capacity of 0 or -5.
        EXPECT_EQ(cache.size(), 4u);
        counter.get(cache, key("B"));  // most recently used
        // Shrinking evicts at once, without waiting for another insertion. B survives although D
        // was computed last, since the hit above made B the newest.
        cache.set_capacity(1);
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_TRUE(cache.find("B"));
    }
}

TEST(NetlistCache, ClearDuringComputationKeepsResultOutOfCache) {
    NetlistCache<std::string> cache;
    ErrorHandler error;
    // The computation calls back into the cache, so cached_compute() must not hold a lock that
    // clear() also takes while it runs. The caller still gets the value, but it is not stored,
    // because clear() has moved the generation on since the run began.
    auto value = cached_compute(cache, key("A"), nullptr, error, [&](ErrorHandler&) {
        cache.clear();
        return std::make_shared<const std::string>("computed");
    });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "computed");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.generation(), 1u);
}

TEST(NetlistCache, FirstInsertionWins) {
    NetlistCache<std::string> cache;
    ErrorHandler error;
    auto value = cached_compute(cache, key("A"), nullptr, error, [&](ErrorHandler&) {
        // Another caller finishes the same key meanwhile.
        cache.insert("A", std::make_shared<const std::string>("first"), cache.generation());
        return std::make_shared<const std::string>("second");
    });
    // The value handed back is the one already in the cache, not the one just computed, so callers
    // racing on one key end up with the same value.
    EXPECT_EQ(*value, "first");
    EXPECT_EQ(*cache.find("A"), "first");
}

TEST(NetlistCache, FailureIsPassedOnAndNotCached) {
    NetlistCache<std::string> cache;
    ErrorHandler error;
    error.warning("earlier");
    int runs = 0;
    // Reports into a handler that is separate from the caller's. cached_compute() hands on the
    // error but not the warning, so the caller's list still holds just "earlier".
    auto fail = [&](ErrorHandler& local) {
        ++runs;
        local.warning("dropped");
        local.error("broken");
        return std::shared_ptr<const std::string>();
    };
    EXPECT_FALSE(cached_compute(cache, key("A"), nullptr, error, fail));
    EXPECT_EQ(error.message, "broken");
    EXPECT_EQ(error.warnings, std::vector<std::string>{"earlier"});
    EXPECT_EQ(cache.size(), 0u);
    // A caller that already holds an error keeps it; the analysis runs again.
    ErrorHandler second;
    second.error("first");
    EXPECT_FALSE(cached_compute(cache, key("A"), nullptr, second, fail));
    EXPECT_EQ(second.message, "first");
    // A second run also shows that the null result of the first was not stored as an answer for A.
    EXPECT_EQ(runs, 2);
}

TEST(NetlistCache, UnusableKeyBypassesTheCache) {
    NetlistCache<std::string> cache;
    Counter counter;
    bool bypassed = false;
    EXPECT_EQ(*counter.get(cache, key("A", false), &bypassed), "A");
    EXPECT_TRUE(bypassed);
    // Same bytes as before, yet computed again: an unusable key is neither answered from the cache
    // nor stored in it.
    counter.get(cache, key("A", false));
    EXPECT_EQ(counter.runs, 2);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(NetlistCache, ThreadsComputeAndClearTogether) {
    NetlistCache<std::string> cache;
    cache.set_capacity(3);
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop) cache.clear();
    });
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t)
        users.emplace_back([&, t] {
            // Each thread has its own counter, since runs is a plain int and would race if shared.
            Counter counter;
            for (int i = 0; i < 2000; ++i) {
                // Five keys compete for three slots, and t shifts the threads against each other,
                // so evictions and clears mix with lookups. For i = 4 and t = 2 the key is 6 % 5,
                // or "1".
                const std::string k = std::to_string((i + t) % 5);
                auto value = counter.get(cache, key(k));
                // A failed ASSERT leaves just this lambda, so the joins below still happen. The
                // shared_ptr keeps the value alive even if its entry is evicted or cleared before
                // the comparison.
                ASSERT_TRUE(value);
                ASSERT_EQ(*value, k);
            }
        });
    for (auto& user : users) user.join();
    // Set after the users are joined, so that clearing goes on for as long as they compute.
    stop = true;
    clearer.join();
    EXPECT_LE(cache.size(), 3u);
}

// --- Hierarchy keys

std::shared_ptr<PortSpec> strip() {
    auto spec = std::make_shared<PortSpec>();
    spec->width = 100000;
    spec->path_profiles.emplace("core", PathProfile{50000, 0, {1, 0}});
    return spec;
}

// The two ports sit 1000000 apart on the x axis with angles 0 and 180, so copies placed at that
// pitch meet port to port. ClearingWhileNetlistsAreBuilt relies on this distance.
std::shared_ptr<Component> cell(const std::string& name, const std::shared_ptr<Technology>& technology) {
    auto c = std::make_shared<Component>(name, technology);
    c->set_port(std::make_shared<Port>(Point{0, 0}, 0.0, 0, strip(), false, false, 100), "P0");
    c->set_port(std::make_shared<Port>(Point{1000000, 0}, 180.0, 0, strip(), false, false, 100), "P1");
    return c;
}

std::string key_of(const Component& c, bool structures = false) {
    std::string bytes;
    EXPECT_TRUE(connectivity_cache_key(c, bytes, structures, Settings{}));
    return bytes;
}

TEST(HierarchyKey, FollowsIdentityAndContent) {
    auto technology = std::make_shared<Technology>();
    auto a = cell("c", technology), b = cell("c", technology);
    EXPECT_NE(key_of(*a), key_of(*b));  // same content, different objects

    auto top = std::make_shared<Component>("top", technology);
    auto middle = std::make_shared<Component>("middle", technology);
    middle->references.push_back(std::make_shared<Reference>(a));
    top->references.push_back(std::make_shared<Reference>(middle));
    top->references.push_back(std::make_shared<Reference>(middle, Point{0, 500000}));
    const std::string before = key_of(*top);
    EXPECT_EQ(before, key_of(*top));
    // The moved port lies two levels below top, behind middle. The key has to reflect the current
    // content down there, or a netlist from before the move would pass for a current one.
    a->ports["P1"]->center = Point{1000100, 0};
    EXPECT_NE(before, key_of(*top));

    // Structures count only when asked for.
    const std::string without = key_of(*top), with = key_of(*top, true);
    a->structures[{1, 0}].push_back(std::make_shared<Rectangle>(Point{0, 0}, Point{100, 100}, 0.0));
    EXPECT_EQ(without, key_of(*top));
    EXPECT_NE(with, key_of(*top, true));

    Settings coarse;
    coarse.grid = 200;
    std::string other;
    ASSERT_TRUE(connectivity_cache_key(*top, other, false, coarse));
    // The rectangle added since does not spoil this comparison, as the key without structures was
    // just shown to ignore it. The difference comes from the grid.
    EXPECT_NE(without, other);
}

TEST(HierarchyKey, CycleGivesNoKeyAndNetlistBypassesCaches) {
    auto technology = std::make_shared<Technology>();
    auto top = cell("top", technology), child = cell("child", technology);
    top->references.push_back(std::make_shared<Reference>(child));
    child->references.push_back(std::make_shared<Reference>(top));
    std::string bytes;
    EXPECT_FALSE(connectivity_cache_key(*top, bytes, false, Settings{}));
    EXPECT_FALSE(hierarchy_cache_key(*top, true, Settings{}).usable);

    // These caches are shared by the whole process, so entries left by other tests must go before
    // the sizes are compared with zero.
    clear_netlist_caches();
    ErrorHandler error;
    bool bypassed = false;
    const Netlist netlist = get_netlist(*top, error, false, true, {}, &bypassed, Settings{});
    EXPECT_TRUE(bypassed);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(netlist.instances.size(), 1u);
    EXPECT_EQ(netlist_cache_sizes(), std::make_pair(uint64_t{0}, uint64_t{0}));
    top->references.clear();  // break the cycle so both are released
}

TEST(NetlistCaches, ClearingWhileNetlistsAreBuilt) {
    auto technology = std::make_shared<Technology>();
    auto waveguide = cell("wg", technology);
    auto top = std::make_shared<Component>("top", technology);
    // P1 of copy i lands on P0 of copy i + 1, so twenty copies in a row make the 19 connections
    // expected below.
    for (int i = 0; i < 20; ++i)
        top->references.push_back(std::make_shared<Reference>(waveguide, Point{int64_t{1000000} * i, 0}));
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop) clear_netlist_caches();
    });
    std::vector<std::thread> builders;
    for (int t = 0; t < 2; ++t)
        builders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ErrorHandler error;
                const Netlist netlist = get_netlist(*top, error, false, true, {}, nullptr, Settings{});
                ASSERT_TRUE(error.ok());
                ASSERT_EQ(netlist.connections.size(), 19u);
            }
        });
    for (auto& builder : builders) builder.join();
    stop = true;
    clearer.join();
    // A builder may have stored a netlist after the clearer's last pass, so the caches are emptied
    // once more now that both kinds of thread have ended.
    clear_netlist_caches();
    EXPECT_EQ(netlist_cache_sizes(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

}  // namespace
