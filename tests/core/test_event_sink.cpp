/*
 * Checks how an event sink collects text notes and passes them to an error handler as a single
 * warning, and which values a default repetition and placement start with. A stub sink fills in
 * the overrides needed to create an object, so add_note and flush_notes run as the base class
 * defines them. Notes wait in the sink's list until flush_notes is called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout/EventSink.hpp"

using namespace zelk;
using namespace zelk::layout;
using namespace zelk::layout::detail;

namespace {

// A sink that accepts everything and keeps nothing; only the notes matter.
class NullSink : public EventSink {
public:
    bool set_units(const Rational&) override { return true; }
    // The constant handle 0 is enough, because no test here adds geometry to a cell.
    uint64_t begin_cell(const std::string&) override { return 0; }
    bool add_area(uint64_t, bool, Layer, std::vector<Point>&, const LayoutRepetition&,
                  const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_circle(uint64_t, Layer, Point, int64_t, const LayoutRepetition&, const std::shared_ptr<Properties>&,
                    uint64_t) override {
        return true;
    }
    bool add_path(uint64_t, Layer, const std::vector<Point>&, int64_t, bool, uint32_t, int64_t, int64_t,
                  const LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_label(uint64_t, Layer, const std::vector<Point>&, const std::string&, uint32_t, double, double, bool,
                   const LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_placement(PlacementEvent&) override { return true; }
    void set_cell_properties(uint64_t, std::shared_ptr<Properties>&) override {}
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    bool has_reference_cycle() override { return false; }
};

TEST(EventSinkNotes, DistinctNotesBecomeOneWarningInInsertionOrder) {
    NullSink sink;
    sink.add_note("second-sorted text");
    sink.add_note("a note");
    sink.add_note("second-sorted text");
    sink.add_note("");
    sink.add_note("a note");
    // Five calls leave three entries: a repeat is dropped wherever it comes, and the empty string
    // counts as a note of its own.
    EXPECT_EQ(sink.notes, (std::vector<std::string>{"second-sorted text", "a note", ""}));

    ErrorHandler error;
    sink.flush_notes(error);
    // The separator stands between notes, so the trailing "; " comes from the empty third note.
    const std::string joined = "second-sorted text; a note; ";
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.message, joined);
    EXPECT_EQ(error.warnings, std::vector<std::string>{joined});
    EXPECT_EQ(sink.notes.size(), 3u);  // kept

    // Flushing again adds no second copy of the same warning.
    sink.flush_notes(error);
    EXPECT_EQ(error.warnings.size(), 1u);
}

TEST(EventSinkNotes, NothingIsAddedWithoutNotesOrAfterAnError) {
    NullSink sink;
    ErrorHandler quiet;
    // With no notes the handler must stay untouched, rather than receive a warning with an empty
    // text.
    sink.flush_notes(quiet);
    EXPECT_EQ(quiet.level, 0);
    EXPECT_TRUE(quiet.warnings.empty());

    sink.add_note("tolerated");
    ErrorHandler failed;
    // An error already in the handler makes the flush leave both the message and the list of
    // warnings alone.
    failed.error("read failed");
    sink.flush_notes(failed);
    EXPECT_EQ(failed.message, "read failed");
    EXPECT_TRUE(failed.warnings.empty());

    // An earlier warning keeps its place as the message.
    ErrorHandler warned;
    warned.warning("renamed components");
    sink.flush_notes(warned);
    EXPECT_EQ(warned.message, "renamed components");
    EXPECT_EQ(warned.warnings, (std::vector<std::string>{"renamed components", "tolerated"}));
}

// Counts and divisors start at 1, not 0, so columns times rows gives one instance and dividing by
// a divisor is defined.
TEST(LayoutRepetition, DefaultsDescribeASingleInstance) {
    const LayoutRepetition single;
    EXPECT_EQ(single.kind, 0u);
    EXPECT_EQ(single.columns, 1u);
    EXPECT_EQ(single.rows, 1u);
    EXPECT_EQ(single.column_divisor, 1u);
    EXPECT_EQ(single.row_divisor, 1u);
    EXPECT_TRUE(single.exact_lattice);
    EXPECT_EQ(single.column_step, (Point{{0, 0}}));
    EXPECT_TRUE(single.offsets.empty());

    const PlacementEvent placement;
    EXPECT_EQ(placement.magnification, 1.0);
    EXPECT_EQ(placement.rotation, 0.0);
    EXPECT_FALSE(placement.x_reflection);
    EXPECT_FALSE(placement.properties);
}

}  // namespace
