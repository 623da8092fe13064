// The identifier table of a writing stream and the offset index of a reading
// one, with sizes on both sides of their small-table paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "files/QlfTables.hpp"
#include "object/Properties.hpp"

using namespace zelk;

namespace {

Uuid identifier(uint64_t high, uint64_t low) {
    Uuid id{};
    for (int i = 0; i < 8; ++i) {
        id[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
        id[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
    return id;
}

std::vector<Uuid> random_identifiers(size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<Uuid> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(identifier(random(), random()));
    return ids;
}

void list_all(QlfOffsetIndex& index, const std::vector<QlfObjectEntry>& listed) {
    index.start_listing(listed.size());
    for (const QlfObjectEntry& entry : listed) index.list(entry.offset, entry.type);
    index.finish_listing();
}

}  // namespace

TEST(QlfIdentifierTable, EnterFindRemoveAndEnterAgain) {
    QlfIdentifierTable table;
    const Uuid a = identifier(1, 2), b = identifier(1, 3), zero = identifier(0, 0);
    EXPECT_EQ(table.find(a), table.end());
    auto [pa, made_a] = table.enter(a, {100, 12});
    EXPECT_TRUE(made_a);
    auto [again, made_again] = table.enter(a, {999, 13});
    EXPECT_FALSE(made_again);
    EXPECT_EQ(again, pa);
    EXPECT_EQ(table.at(a).offset, 100u) << "entering again changes nothing";
    // The all-zero identifier is an identifier like any other.
    EXPECT_TRUE(table.enter(zero, {200, 14}).second);
    EXPECT_EQ(table.at(zero).offset, 200u);
    auto [pb, made_b] = table.enter(b, {0, 26});
    EXPECT_TRUE(made_b);
    EXPECT_EQ(table.size(), 3u);

    table.remove(pb);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.count(b), 0u);
    EXPECT_THROW(table.at(b), std::out_of_range);
    table.remove(pb);
    EXPECT_EQ(table.size(), 2u);
    // A removed entry's place is taken again; iteration shows every place.
    auto [pb2, made_b2] = table.enter(b, {300, 26});
    EXPECT_TRUE(made_b2);
    EXPECT_EQ(pb2, pb);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(std::distance(table.begin(), table.end()), 3);
    table.at_position(pa).second.offset = 150;
    EXPECT_EQ(table.find(a)->second.offset, 150u);
}

TEST(QlfIdentifierTable, SortedByUnsignedBytesLeavingOutRemovedAndUnwritten) {
    // Small and large tables take different sorting paths; a large one is
    // sorted by the first halves of random identifiers, and by whole ones
    // when some set by hand share their first halves, an offset is wider
    // than 56 bits or an entry was left without one. (At the larger size
    // more than 2^16 entries are left.)
    struct Case {
        size_t count;
        bool shared_halves;
        uint64_t first_offset;
        bool unwritten;
    };
    for (const Case& c : {Case{50, true, 1, true}, Case{5000, false, 1, false}, Case{100000, false, 1, false}, Case{100000, false, 1, true},
                          Case{100000, true, 1, false}, Case{100000, false, uint64_t{1} << 56, false},
                          Case{100000, false, (uint64_t{1} << 56) - 200000, false}}) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.shared_halves << " " << c.first_offset << " "
                                        << c.unwritten);
        QlfIdentifierTable table;
        auto ids = random_identifiers(c.count, c.count);
        // Identifiers set by hand share their first bytes and differ late.
        for (uint8_t last = 0; c.shared_halves && last < 200; last += 7) {
            Uuid id = identifier(0xFFFF000000000000ull, 0);
            id[15] = last;
            ids.push_back(id);
        }
        std::map<Uuid, uint64_t> expected;
        for (size_t i = 0; i < ids.size(); ++i) {
            const uint64_t offset = c.first_offset + i;
            const auto type = static_cast<uint8_t>(1 + i % 36);
            auto [position, made] = table.enter(ids[i], {offset, type});
            ASSERT_TRUE(made);
            if (i % 5 == 0) {
                table.remove(position);
                // Some come back in their place.
                if (i % 10 == 0) {
                    ASSERT_EQ(table.enter(ids[i], {offset, type}), std::make_pair(position, true));
                    expected[ids[i]] = i;
                }
            } else if (c.unwritten && i % 7 == 0) {
                table.at_position(position).second.offset = 0;  // still being written
            } else {
                expected[ids[i]] = i;  // std::array orders its bytes as unsigned
            }
        }
        std::vector<QlfObjectEntry> sorted;
        size_t counted = 0;
        table.take_sorted([&](size_t size) { counted = size; },
                          [&](const QlfObjectEntry* run, size_t size) { sorted.insert(sorted.end(), run, run + size); });
        EXPECT_EQ(counted, sorted.size());
        EXPECT_TRUE(table.empty());
        EXPECT_EQ(table.find(ids[1]), table.end());
        ASSERT_EQ(sorted.size(), expected.size());
        size_t k = 0;
        for (const auto& [id, i] : expected) {
            ASSERT_EQ(sorted[k].offset, c.first_offset + i) << k;
            ASSERT_EQ(sorted[k].type, 1 + i % 36) << k;
            ++k;
        }
    }
}

TEST(QlfIdentifierTable, ManyEntriesStayFindable) {
    // Grown step by step, or with room reserved ahead (all at once, in small
    // steps, after entries are in), as a component's writer does.
    for (size_t step : {size_t{0}, size_t{100000}, size_t{3}, size_t{40000}}) {
        QlfIdentifierTable table;
        const auto ids = random_identifiers(100000, 7);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (step != 0 && i % step == 0) table.reserve(step);
            const auto [position, made] = table.enter(ids[i], {i + 26, 12});
            ASSERT_TRUE(made);
            ASSERT_EQ(position, i);
        }
        EXPECT_EQ(table.size(), ids.size()) << step;
        for (size_t i = 0; i < ids.size(); i += 997) EXPECT_EQ(table.at(ids[i]).offset, i + 26) << step;
        EXPECT_EQ(table.count(identifier(12345, 678)), 0u);
        EXPECT_FALSE(table.enter(ids[5], {1, 12}).second);
    }
}

TEST(QlfOffsetIndex, LaterListingWinsZeroLeftOutEveryOffsetFound) {
    // The small size takes the comparison sort, the large one the radix sort.
    for (size_t count : {size_t{10}, size_t{20000}}) {
        std::mt19937_64 random(count);
        std::vector<std::pair<uint64_t, uint8_t>> listed;
        std::map<uint64_t, uint8_t> expected;
        for (size_t i = 0; i < count; ++i) {
            // Offsets beyond 32 bits take more digits of the radix sort;
            // those of 2^56 and more are kept apart.
            uint64_t offset = i % 3 == 0 ? (random() >> 8) : 26 + random() % (count * 4);
            if (i % 7 == 0) offset = random() | (uint64_t{1} << 63);
            listed.emplace_back(offset, static_cast<uint8_t>(2 + i % 30));
        }
        for (size_t i : {size_t{1}, size_t{7}}) listed.emplace_back(listed[i].first, 99);  // the later type holds
        listed.emplace_back(0, 26);
        QlfOffsetIndex index;
        index.start_listing(listed.size());
        for (const auto& [offset, type] : listed) {
            index.list(offset, type);
            if (offset != 0) expected[offset] = type;
        }
        index.finish_listing();
        ASSERT_EQ(index.size(), expected.size()) << count;
        EXPECT_EQ(index.find(0), nullptr);
        EXPECT_EQ(index.find(1), nullptr);
        EXPECT_EQ(index.find(~uint64_t{0}), nullptr);
        EXPECT_EQ(index.find(listed[1].first)->type, 99u);
        EXPECT_EQ(index.find(listed[7].first)->type, 99u);
        // Lookups in any order, ascending ones included, find every entry.
        for (const auto& [offset, type] : expected) {
            const auto* entry = index.find(offset);
            ASSERT_NE(entry, nullptr) << offset;
            ASSERT_EQ(entry->type, type) << offset;
            ASSERT_FALSE(entry->object);
        }
        for (auto it = expected.rbegin(); it != expected.rend(); ++it) ASSERT_NE(index.find(it->first), nullptr);
        // An entry keeps what a load leaves in it.
        auto object = std::make_shared<Properties>();
        index.find(listed[2].first)->object = object;
        index.find(listed[2].first)->type = 0;
        EXPECT_EQ(index.find(listed[2].first)->object, object);
        EXPECT_EQ(index.find(listed[2].first)->type, 0u);
        index.clear();
        EXPECT_TRUE(index.empty());
        EXPECT_EQ(object.use_count(), 1);
        EXPECT_EQ(index.find(listed[1].first), nullptr);
    }
}

// Tables whose offsets span from a few bits (digits of the sort and ranges of
// the lookup much narrower than 16 bits) to all 64, spread evenly or crowded
// into one corner, and tables of a few entries reaching near 2^64, as a
// damaged file lists: every listed offset is found with its last type, and
// offsets between, before and after the listed ones are not.
TEST(QlfOffsetIndex, LookupsAcrossOffsetWidthsAndCrowding) {
    struct Case {
        int bits;
        bool crowded;
        size_t count = 6000;
    };
    for (const Case c : {Case{13, false}, Case{17, false}, Case{18, true}, Case{32, false}, Case{33, true},
                         Case{64, false}, Case{64, true}, Case{64, false, 0}, Case{64, false, 1},
                         Case{63, false, 2}}) {
        const uint64_t limit = c.bits == 64 ? ~uint64_t{0} : (uint64_t{1} << c.bits) - 1;
        std::mt19937_64 random(static_cast<uint64_t>(c.bits) * 2 + c.crowded);
        std::vector<QlfObjectEntry> listed;
        std::map<uint64_t, uint8_t> expected;
        for (size_t i = 0; i < c.count; ++i) {
            // Crowded: most offsets in the first 1/4096 of the span, as the
            // small records of a file with one huge record at its end lie.
            const uint64_t span = c.crowded && i % 8 != 0 ? std::max<uint64_t>(limit >> 12, 64) : limit;
            const uint64_t offset = 26 + random() % (span - 26);
            const auto type = static_cast<uint8_t>(2 + random() % 30);
            listed.push_back({offset, type});
            expected[offset] = type;
        }
        listed.push_back({limit, 7});
        expected[limit] = 7;
        const QlfObjectEntry twice{listed[listed.size() / 2].offset, 98};
        listed.push_back(twice);  // listed twice: the later type holds
        expected[twice.offset] = 98;
        QlfOffsetIndex index;
        list_all(index, listed);
        ASSERT_EQ(index.size(), expected.size()) << c.bits;
        auto it = expected.begin();
        index.visit([&](uint64_t offset, const QlfOffsetIndex::Entry& entry) {
            ASSERT_EQ(offset, it->first) << c.bits;
            ASSERT_EQ(entry.type, it->second) << c.bits;
            ++it;
        });
        // In random order, so that the lookups are searches and not the
        // next entry after the last one found.
        std::vector<std::pair<uint64_t, uint8_t>> order(expected.begin(), expected.end());
        std::shuffle(order.begin(), order.end(), random);
        for (const auto& [offset, type] : order) {
            ASSERT_EQ(index.find(offset)->type, type) << c.bits << " " << offset;
            if (offset + 1 < limit && !expected.count(offset + 1)) {
                ASSERT_EQ(index.find(offset + 1), nullptr) << c.bits << " " << offset;
            }
            if (!expected.count(offset - 1)) ASSERT_EQ(index.find(offset - 1), nullptr) << c.bits;
        }
        EXPECT_EQ(index.find(0), nullptr);
        EXPECT_EQ(index.find(25), nullptr);
        if (c.bits < 64) EXPECT_EQ(index.find(limit + 1), nullptr);
        EXPECT_EQ(index.find(~uint64_t{0}) == nullptr, c.bits < 64);
    }
    // One entry near 2^64, found again once the next-entry hint is past it.
    for (uint64_t offset : {(uint64_t{1} << 63) + 1, ~uint64_t{0} - 1}) {
        QlfOffsetIndex index;
        list_all(index, {{offset, 9}});
        ASSERT_EQ(index.find(offset)->type, 9u);
        ASSERT_EQ(index.find(offset)->type, 9u);
        EXPECT_EQ(index.find(offset - 1), nullptr);
        EXPECT_EQ(index.find(26), nullptr);
    }
}
