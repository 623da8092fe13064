// The budgeted building blocks of the viewport packets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewport/RasterPrimitives.hpp"

using namespace zelk;

namespace {

TEST(RasterPrimitives, FindCountsOneProbePerSlotAndStopsAtTheCap) {
    TripleKeyTable table;
    table.slots.resize(8);
    PacketWorkBudget budget;
    TripleKeyTable::Slot* out = nullptr;
    ASSERT_TRUE(table.find(budget, 1, 2, 3, out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(budget.probe_count, 1u);

    // Stored where find starts, then found.
    TripleKeyTable::Slot& slot = table.slots[TripleKeyTable::start_hash(1, 2, 3) & 7];
    slot.a = 1, slot.b = 2, slot.c = 3, slot.value = 42;
    ASSERT_TRUE(table.find(budget, 1, 2, 3, out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->value, 42);

    // Every slot full and none matching: probes until the shared cap.
    for (auto& s : table.slots) s.a = 5;
    budget.probe_count = PacketWorkBudget::probe_limit - 20;
    budget.work_count = 0;
    EXPECT_FALSE(table.find(budget, 1, 2, 3, out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(budget.probe_count, PacketWorkBudget::probe_limit);
    EXPECT_EQ(budget.work_count, 20u);
    EXPECT_EQ(budget.flags, PacketWorkBudget::probes_exhausted);
    // Spent: the next lookup fails before probing.
    EXPECT_FALSE(table.find(budget, 9, 9, 9, out));
    EXPECT_EQ(budget.work_count, 20u);
}

TEST(RasterPrimitives, ReserveChargesCapacityAndRefusesPastTheBudget) {
    PacketWorkBudget budget;
    std::vector<BudgetRecord48> records;
    ASSERT_TRUE(reserve_within_budget(budget, records, 10));
    EXPECT_EQ(records.capacity(), 10u);
    EXPECT_EQ(budget.bytes_reserved, 480u);
    // Growth by half the capacity when that is more than asked.
    ASSERT_TRUE(reserve_within_budget(budget, records, 11));
    EXPECT_EQ(records.capacity(), 15u);
    EXPECT_EQ(budget.bytes_reserved, 720u);
    EXPECT_TRUE(reserve_within_budget(budget, records, 15));
    EXPECT_EQ(budget.bytes_reserved, 720u);

    budget.bytes_reserved = PacketWorkBudget::byte_limit - 100;
    records.push_back({});
    EXPECT_FALSE(reserve_within_budget(budget, records, 100));
    EXPECT_EQ(records.capacity(), 15u);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(budget.flags, PacketWorkBudget::resource_failure);

    PacketWorkBudget other;
    std::vector<BudgetRecord48> none;
    EXPECT_FALSE(reserve_within_budget(other, none, 0x2AAAAAAAAAAAAABULL));
    EXPECT_EQ(other.flags, PacketWorkBudget::resource_failure);
}

struct SpanCase {
    uint64_t n;
    double lo, hi;
    bool ok;
    uint64_t first, last;
};

TEST(RasterPrimitives, PixelSpanTakesCellsWithCentresInside) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SpanCase cases[] = {
        {4, 0.5, 0.5, true, 0, 0},     {4, 0.6, 1.4, false, 0, 0},  {4, -5, 100, true, 0, 3},
        {4, 1.5, 2.5, true, 1, 2},     {4, 3.6, 9, false, 0, 0},    {4, -3, 0.4, false, 0, 0},
        {4, 2, 1, false, 0, 0},        {4, nan, 1, false, 0, 0},    {1, -1e300, 1e300, true, 0, 0},
    };
    for (const SpanCase& c : cases) {
        uint64_t first = 99, last = 99;
        const bool ok = pixel_span(c.n, first, last, c.lo, c.hi);
        EXPECT_EQ(ok, c.ok) << c.lo << " " << c.hi;
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.lo;
            EXPECT_EQ(last, c.last) << c.hi;
        }
    }
}

TEST(RasterPrimitives, GridBinClampsToTheEnds) {
    EXPECT_EQ(grid_bin(4, 10, 0, 10), 3u);
    EXPECT_EQ(grid_bin(4, -1, 0, 10), 0u);
    EXPECT_EQ(grid_bin(4, 2.5, 0, 10), 1u);
    EXPECT_EQ(grid_bin(4, 9.999, 0, 10), 3u);
    EXPECT_EQ(grid_bin(1, 5, 0, 10), 0u);
}

TEST(RasterPrimitives, BlendIsStraightSourceOver) {
    RasterImage image;
    image.view = {0, 0, 1, 1};
    image.requested_width = image.requested_height = 2;
    ASSERT_TRUE(image.prepare_density());
    // Opaque: the colour replaces the pixel.
    image.blend_pixel(1, 0, 0xff203040u, 1.0);
    const uint8_t* p = image.pixels.data() + 4;
    EXPECT_EQ(p[0], 0x40);
    EXPECT_EQ(p[1], 0x30);
    EXPECT_EQ(p[2], 0x20);
    EXPECT_EQ(p[3], 255);
    EXPECT_TRUE(image.changed);
    // Alpha 1 at half coverage still blends at 1/255.
    image.blend_pixel(0, 1, 0x01ffffffu, 0.5);
    const uint8_t* q = image.pixels.data() + 8;
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[3], 1);
    // Zero coverage leaves the pixel.
    image.changed = false;
    image.blend_pixel(0, 0, 0xffffffffu, 0);
    EXPECT_FALSE(image.changed);
    EXPECT_EQ(image.pixels[0], 0);
}

TEST(RasterPrimitives, PrepareDensitySizesOnce) {
    RasterImage image;
    image.view = {0, 0, 1, 1};
    image.requested_width = 1000;
    image.requested_height = 10;
    ASSERT_TRUE(image.prepare_density());
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 3u);
    EXPECT_EQ(image.pixels.size(), 256u * 3 * 4);
    image.requested_width = 4;
    EXPECT_TRUE(image.prepare_density());
    EXPECT_EQ(image.width, 256u);

    RasterImage refused[4];
    for (auto& r : refused) r.view = {0, 0, 1, 1}, r.requested_width = r.requested_height = 5;
    refused[0].disabled = 1;
    refused[1].view = {0, 0, 0, 1};
    refused[2].requested_height = 0;
    refused[3].requested_width = std::numeric_limits<double>::quiet_NaN();
    for (auto& r : refused) EXPECT_FALSE(r.prepare_density());
}

TEST(RasterPrimitives, AtlasAdmissionComparesWithBothBudgets) {
    ViewportScene scene;
    scene.cells.resize(2);
    scene.cells[0].placement_range = {0, 5};
    scene.cells[1].placement_range = {5, 6};
    uint64_t placements = 5, recipes = 5;
    std::vector<uint8_t> states(2, 0);
    std::vector<std::array<uint64_t, 3>> work;
    AtlasCellAdmission admit{scene, placements, recipes, states, work};
    admit(0);
    EXPECT_EQ(states[0], 1);
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0], (std::array<uint64_t, 3>{0, 0, ~uint64_t{0}}));
    admit(1);
    EXPECT_EQ(states[1], 3);
    EXPECT_EQ(work.size(), 1u);
    // The budgets are read at the call.
    placements = 6, recipes = 6, states[1] = 0;
    admit(1);
    EXPECT_EQ(states[1], 1);
    EXPECT_EQ(work.size(), 2u);
}

}  // namespace
