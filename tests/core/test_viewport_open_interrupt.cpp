// Opens of layout files that the caller stops at each step it polls (the
// reading, the build, the sidecar writer, the direct field): no scene, the
// interruption as the caller's raised error, no file in the cache folder but
// a complete sidecar, and a later open as usual.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "geometry/Polygon.hpp"
#include "layout/GdsFileWriter.hpp"
#include "layout_support.hpp"
#include "viewport/ViewportScene.hpp"

using namespace zelk;

namespace {

constexpr int64_t shape_count = 24000;

// A flat top cell of 12-gons, heavy enough for a direct field.
void write_layout(const std::filesystem::path& path) {
    auto top = std::make_shared<Component>("TOP", nullptr);
    auto& shapes = top->structures[Layer{1, 0}];
    const int64_t corners[12][2] = {{1000, 0},   {866, 500},   {500, 866},   {0, 1000},  {-500, 866}, {-866, 500},
                                    {-1000, 0},  {-866, -500}, {-500, -866}, {0, -1000}, {500, -866}, {866, -500}};
    for (int64_t k = 0; k < shape_count; ++k) {
        const int64_t x = k % 200 * 300000, y = k / 200 * 300000;
        Contour outline;
        for (const auto& c : corners) outline.push_back({x + 100 * c[0], y + 100 * c[1]});
        shapes.push_back(std::make_shared<Polygon>(std::move(outline), std::vector<Contour>{}, 100));
    }
    ErrorHandler error;
    ASSERT_TRUE(layout::write_gdsii_file(path.string(), {top.get()}, true, 0, "LIB", {}, Settings{}, error))
        << error.message;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    if (std::filesystem::exists(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
    return names;
}

struct Counted {
    uint64_t queries = 0;
    uint64_t stop_at = ~uint64_t{0};
    // Asked on every poll.
    InterruptCheck check() {
        return InterruptCheck([this] { return ++queries >= stop_at; }, 1);
    }
};

}  // namespace

TEST(ViewportOpenInterrupt, EveryStepStopsWithoutLeavingAPartialFile) {
    layout::ScratchDirectory directory("viewport_open_interrupt");
    const std::filesystem::path layout_path = directory.path / "flat.gds";
    write_layout(layout_path);

    for (const bool cached : {false, true}) {
        // How often a whole open asks.
        const std::filesystem::path counted_cache = directory.path / ("counted" + std::to_string(cached));
        Counted whole;
        ErrorHandler whole_error;
        const auto reference = ViewportScene::open(layout_path.string(), nullptr, std::nullopt,
                                                   cached ? counted_cache.string() : std::string(), Settings{},
                                                   whole_error, whole.check());
        ASSERT_TRUE(reference) << whole_error.message;
        ASSERT_TRUE(reference->direct_field);
        // Reading, building and the density field; writing twice besides.
        ASSERT_GT(whole.queries, uint64_t{shape_count} * (cached ? 4 : 2));

        std::vector<uint64_t> stops{1, whole.queries - 1, whole.queries};
        for (uint64_t k = 1; k < 12; ++k) stops.push_back(whole.queries * k / 12);
        for (const uint64_t stop : stops) {
            const std::filesystem::path cache = directory.path / ("cache" + std::to_string(cached) + "-" +
                                                                  std::to_string(stop));
            const std::string cache_dir = cached ? cache.string() : std::string();
            Counted counted;
            counted.stop_at = stop;
            ErrorHandler error;
            const auto scene = ViewportScene::open(layout_path.string(), nullptr, std::nullopt, cache_dir,
                                                   Settings{}, error, counted.check());
            EXPECT_FALSE(scene) << stop;
            EXPECT_TRUE(error.has_error() && error.raised) << stop << ": " << error.message;
            EXPECT_EQ(counted.queries, stop);
            if (!cached) continue;

            // At most the sidecar, whole: the next open serves it.
            const std::set<std::string> left = names_in(cache);
            EXPECT_EQ(layout::files_held_in(cache), 0u) << stop;
            EXPECT_LE(left.size(), 1u) << stop;
            ErrorHandler again_error;
            const auto again = ViewportScene::open(layout_path.string(), nullptr, std::nullopt, cache_dir,
                                                   Settings{}, again_error);
            ASSERT_TRUE(again) << stop << ": " << again_error.message;
            EXPECT_FALSE(again_error.has_error());
            EXPECT_EQ(again->cache_hit, !left.empty()) << stop;
            EXPECT_EQ(again->geometry_count(), reference->geometry_count());
            EXPECT_TRUE(again->direct_field);
            const std::set<std::string> after = names_in(cache);
            EXPECT_TRUE(std::includes(after.begin(), after.end(), left.begin(), left.end())) << stop;
            EXPECT_EQ(after.size(), 2u) << stop;  // the sidecar and its direct field
        }
    }
}
