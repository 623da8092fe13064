// Allocations that fail on the threads of parallel work (made to fail by the
// test program's replacement of operator new): the failure reaches the
// caller as std::bad_alloc, and a memo that cannot be made changes no result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "allocation_meter.hpp"
#include "geometry/Polygon.hpp"
#include "geometry_support.hpp"
#include "object/ErrorHandler.hpp"
#include "object/ParallelWork.hpp"
#include "path/EvaluationMemo.hpp"
#include "path/Path.hpp"

using namespace zelk;

namespace {

constexpr Settings settings = default_settings;

// Quarter turns of `radius` joined by straight runs: 2 * `turns` sections.
std::shared_ptr<Path> winding(int turns, int64_t radius = 500000) {
    auto path = std::make_shared<Path>(Point{0, 0}, 200000, 0, Vec2{0.0, 0.0}, std::array<bool, 2>{false, false},
                                       true, settings.grid);
    for (int k = 0; k < turns; ++k) {
        ErrorHandler error;
        path->segment({k % 2 ? Point{0, 1000000} : Point{1000000, 0}}, true, false, 0, 10000, -1.0, nullptr, nullptr,
                      error);
        if (k % 2)
            path->arc(radius, radius, 0, 10000, 180, 90, 0.0, nullptr, nullptr, settings, error);
        else
            path->arc(radius, radius, 0, 10000, -90, 0, 0.0, nullptr, nullptr, settings, error);
        EXPECT_TRUE(error.ok()) << error.message;
    }
    return path;
}

TEST(WorkerFailures, AFailureSamplingARunOnAnotherThreadReachesTheCaller) {
    if (!can_fail_allocations()) GTEST_SKIP() << "allocations cannot be made to fail here";
    // Long enough for its outline to be sampled in runs on several threads,
    // with wide turns whose points outgrow the room the runs are given.
    if (worker_threads() < 2) GTEST_SKIP() << "one processor: the outline is sampled on this thread";
    const int turns = static_cast<int>(parallel_outline_sections / 2);
    const int64_t radius = 20000000;
    auto path = winding(turns, radius);
    ASSERT_GT(threads_with_room(1), 0u);
    {
        const FailingAllocations failing_elsewhere;
        ErrorHandler error;
        EXPECT_THROW(path->to_polygon(settings, error), std::bad_alloc);
    }
    // Nothing half made stays behind.
    ErrorHandler error, fresh_error;
    EXPECT_EQ(path->to_polygon(settings, error).vertices(),
              winding(turns, radius)->to_polygon(settings, fresh_error).vertices());
    EXPECT_TRUE(error.ok() && fresh_error.ok());
}

TEST(WorkerFailures, ThreadsWithoutAMemoSampleTheSamePoints) {
    if (!can_fail_allocations()) GTEST_SKIP() << "allocations cannot be made to fail here";
    ErrorHandler error;
    const Polygon expected = winding(20)->to_polygon(settings, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // On a thread of its own (this one may have its memo already).
    bool without_memo = false;
    Polygon sampled;
    {
        const FailingAllocations no_memo(sizeof(EvaluationMemo));
        std::thread([&] {
            without_memo = EvaluationMemo::local() == nullptr;
            sampled = winding(20)->to_polygon(settings, error);
        }).join();
    }
    EXPECT_TRUE(without_memo);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(sampled.vertices(), expected.vertices());
}

}  // namespace
