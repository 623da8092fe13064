// Listing and loading the components and technologies of a design file, and
// abandoning a file being written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentFiles.hpp"
#include "component/Reference.hpp"
#include "config_guard.hpp"
#include "files_support.hpp"
#include "geometry/Rectangle.hpp"
#include "technology/Technology.hpp"
#include "technology/TechnologyFiles.hpp"

using namespace zelk;

namespace {

// Name and version together tell technologies apart in these tests, so helpers and lookups take
// both.
std::shared_ptr<Technology> technology(const std::string& name, const std::string& version) {
    auto t = std::make_shared<Technology>();
    t->name = name;
    t->version = version;
    return t;
}

// The x position of the one rectangle makes the components differ in content, even where two of
// them share a name.
std::shared_ptr<Component> cell(const std::string& name, const std::shared_ptr<Technology>& tech, int64_t x) {
    auto c = std::make_shared<Component>(name, tech);
    c->structures[{1, 0}].push_back(std::make_shared<Rectangle>(Point{x, 0}, Point{1000, 1000}, 0));
    return c;
}

// A file whose explicit list is: the second "top", technology B, the first
// "top". The leaf and technology A are dependencies only.
struct Design {
    // Members are initialized in the order of declaration, so the technologies have to stand
    // before the components built from them, and the leaf before the constructor body places it.
    std::shared_ptr<Technology> a = technology("A", "1"), b = technology("B", "2");
    std::shared_ptr<Component> leaf = cell("leaf", a, 0);
    std::shared_ptr<Component> top1 = cell("top", a, 10);
    std::shared_ptr<Component> top2 = cell("top", b, 20);
    std::string bytes;

    Design() {
        // Two references to one and the same leaf, so that loading can be checked for giving both
        // the same object.
        top1->references.push_back(std::make_shared<Reference>(leaf, Point{0, 0}));
        top1->references.push_back(std::make_shared<Reference>(leaf, Point{5000, 0}));
        ErrorHandler error;
        bytes = qlf_file(
            [&](QlfStream& s) {
                // The flag `true` puts an object on the explicit list. Storing a component brings
                // along what it needs: B is already there as the technology of `top2` when it is
                // listed itself, while the leaf and A come in with `top1` and stay unlisted.
                s.store_object(top2, true, error);
                s.store_object(b, true, error);
                s.store_object(top1, true, error);
            },
            error);
        EXPECT_TRUE(error.ok()) << error.message;
    }
};

// Keeps order and duplicates, unlike the name sets the reader returns, so both "top" components
// show up.
std::vector<std::string> names_of(const std::vector<std::shared_ptr<Component>>& components) {
    std::vector<std::string> names;
    for (const auto& c : components) names.push_back(c->name);
    return names;
}

class QlfContents : public ::testing::Test {
protected:
    // A member of the fixture, so it is built before a test body runs and destroyed after it.
    ConfigGuard guard_;
};

}  // namespace

// The loads run on one reader in sequence, because the test is also about identity: later calls
// have to hand out the objects that earlier ones made.
TEST_F(QlfContents, ExplicitComponentsInListOrderAndAllInFileOrder) {
    Design design;
    ErrorHandler error;
    auto reader = qlf_reader(design.bytes, error);

    auto explicit_components = reader->load_components(true, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Three entries are listed, but the middle one is a technology and is passed over here.
    ASSERT_EQ(explicit_components.size(), 2u);
    // The pointers are compared, not the contents: component and technology list have to lead to
    // one object.
    EXPECT_EQ(explicit_components[0]->technology.get(), reader->load_technologies(true, error)[0].get())
        << "the second top, written first, uses technology B";
    // Only the first "top" places anything, so its two references identify it among the equal
    // names.
    EXPECT_EQ(explicit_components[1]->references.size(), 2u);

    // Every component, children before the components that place them.
    auto all = reader->load_components(false, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // `top2` was stored first. Storing `top1` then wrote its leaf ahead of it, which gives top,
    // leaf, top.
    EXPECT_EQ(names_of(all), (std::vector<std::string>{"top", "leaf", "top"}));
    // Loaded once: the placed leaf is the listed one.
    EXPECT_EQ(all[1].get(), explicit_components[1]->references[0]->component.get());
    EXPECT_EQ(all[1].get(), explicit_components[1]->references[1]->component.get());
    EXPECT_EQ(all[0].get(), explicit_components[0].get());
}

TEST_F(QlfContents, NamesAndNamedLoads) {
    Design design;
    ErrorHandler error;
    auto reader = qlf_reader(design.bytes, error);

    // Both listed components are called "top", and a set holds that name once; their number shows
    // only in the loads by name below.
    EXPECT_EQ(reader->component_names(true, error), (std::unordered_set<std::string>{"top"}));
    EXPECT_EQ(reader->component_names(false, error), (std::unordered_set<std::string>{"top", "leaf"}));
    EXPECT_EQ(reader->technology_names(true, error), (TechnologyNames{{"B", "2"}}));
    EXPECT_EQ(reader->technology_names(false, error), (TechnologyNames{{"A", "1"}, {"B", "2"}}));

    // Named loads look at every component, explicit or not.
    EXPECT_EQ(names_of(reader->load_components_named("leaf", error)), (std::vector<std::string>{"leaf"}));
    EXPECT_EQ(reader->load_components_named("top", error).size(), 2u);
    EXPECT_TRUE(reader->load_components_named("none", error).empty());
    // An empty name is looked up like another name and matches none here; it does not mean "all
    // components".
    EXPECT_TRUE(reader->load_components_named("", error).empty());

    auto a = reader->load_technologies_named("A", "1", error);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->name, "A");
    // Both parts have to match: A exists only as version 1 and B only as version 2, so these
    // crossed pairs find nothing.
    EXPECT_TRUE(reader->load_technologies_named("A", "2", error).empty());
    EXPECT_TRUE(reader->load_technologies_named("B", "1", error).empty());
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST_F(QlfContents, ExplicitTechnologiesOnlyGiveNoComponents) {
    ErrorHandler error;
    auto t = technology("T", "0");
    auto c = cell("c", t, 0);
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            // Stored without the flag: the component is in the file, but only the technology is on
            // the explicit list.
            s.store_object(c, false, error);
            s.store_object(t, true, error);
        },
        error);
    auto reader = qlf_reader(bytes, error);
    EXPECT_TRUE(reader->load_components(true, error).empty());
    EXPECT_TRUE(reader->component_names(true, error).empty());
    // The component was there all along, so the empty results above come from the list and not
    // from a failed load.
    EXPECT_EQ(reader->load_components(false, error).size(), 1u);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST_F(QlfContents, AComponentThatDoesNotLoadEmptiesTheResult) {
    Design design;
    ErrorHandler error;
    auto reader = qlf_reader(design.bytes, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The explicit entry of technology B now claims a component record,
    // read as such by the component reader.
    reader->explicit_entries[1].type = static_cast<uint8_t>(TypeId::Component);
    // Moves the altered entry to the front, so that it is read before `top2` has loaded technology
    // B. Otherwise the object would already exist and the other message, tested below, would
    // appear.
    std::swap(reader->explicit_entries[0], reader->explicit_entries[1]);
    // One failing entry empties the whole result; the two good components are not returned as a
    // partial list.
    EXPECT_TRUE(reader->load_components(true, error).empty());
    EXPECT_EQ(error.message, "Expected type 'Component <= 1' , found 'Technology == 0'.");

    // The same entry after the technology was loaded (with the component
    // that uses it) finds an object of another class.
    ErrorHandler second;
    // A new reader on the same bytes: it has loaded nothing yet, and its list is unaltered, since
    // the change was made in the first reader's memory only.
    reader = qlf_reader(design.bytes, second);
    // No swap this time. Entry 0 is `top2`, whose load brings in B, so entry 1 then meets a
    // finished technology where a component is claimed.
    reader->explicit_entries[1].type = static_cast<uint8_t>(TypeId::Component);
    EXPECT_TRUE(reader->load_components(true, second).empty());
    EXPECT_EQ(second.message, "Truncated or corrupted Component record in qlf stream.");
}

TEST_F(QlfContents, ClosedStreamListsNothing) {
    Design design;
    ErrorHandler error;
    auto reader = qlf_reader(design.bytes, error);
    reader->close(error);
    // After closing, an empty answer is not treated as an error, and the handler stays clean
    // through both calls.
    EXPECT_TRUE(reader->load_components(false, error).empty());
    EXPECT_TRUE(reader->technology_names(false, error).empty());
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST_F(QlfContents, StreamsWithoutListingReportIt) {
    // A stream class that does not override the listing operations.
    struct Bare : AbstractQlfStream {
        // The base class gets a stream and the read mode, so the answers below come from its
        // default operations and not from a missing input.
        Bare() : AbstractQlfStream(byte_stream(), read_mode) {}
        void close(ErrorHandler&) override { closed = true; }
    } bare;
    for (int operation = 0; operation < 6; ++operation) {
        // A fresh handler per round, so the message checked at the end must come from the
        // operation of that round.
        ErrorHandler error;
        switch (operation) {
            case 0: EXPECT_TRUE(bare.component_names(true, error).empty()); break;
            case 1: EXPECT_TRUE(bare.technology_names(true, error).empty()); break;
            case 2: EXPECT_TRUE(bare.load_components(false, error).empty()); break;
            case 3: EXPECT_TRUE(bare.load_components_named("x", error).empty()); break;
            case 4: EXPECT_TRUE(bare.load_technologies(false, error).empty()); break;
            case 5: EXPECT_TRUE(bare.load_technologies_named("x", "y", error).empty()); break;
        }
        EXPECT_EQ(error.message, "This qlf file does not support this function.") << operation;
    }
    int64_t grid = 1, tolerance = 2;
    // This one answers with `false` instead of a report and leaves the grid passed in at 1.
    EXPECT_FALSE(bare.stored_grid_and_tolerance(grid, tolerance));
    EXPECT_EQ(grid, 1);
}

TEST_F(QlfContents, AbandonLeavesTheOldFileAndNoOther) {
    // The process id keeps test runs at the same time from sharing a directory, which would upset
    // the file counts below.
    auto dir = std::filesystem::temp_directory_path() / ("qlf_abandon_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "design.qlf").string();
    // The temporary stream closes at the end of this statement, so "old" is on disk before the
    // writer opens the same path.
    std::ofstream(path, std::ios::binary) << "old";
    ErrorHandler error;
    {
        QlfStream out(path, AbstractQlfStream::write_mode, error);
        out.store_object(cell("c", technology("T", "0"), 0), true, error);
        // Something has been stored by now, so there is content to be discarded. Afterwards the
        // stream counts as closed and has let go of its output.
        out.abandon();
        EXPECT_TRUE(out.closed);
        EXPECT_FALSE(out.stream);
        // Abandoning again and closing afterwards have to be harmless, because the destructor
        // still runs at the end of this block.
        out.abandon();
        out.close(error);  // nothing more happens, also in the destructor
    }
    EXPECT_TRUE(error.ok()) << error.message;
    std::ifstream in(path, std::ios::binary);
    // Read after the writer is gone, so that its destructor also had the chance to replace the
    // file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    // The one entry is the old design file; a working file left beside it would make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    // A new target is not made at all.
    const std::string fresh = (dir / "fresh.qlf").string();
    {
        // Opening and abandoning without storing anything: the target must not appear, not even as
        // an empty file.
        QlfStream out(fresh, AbstractQlfStream::write_mode, error);
        out.abandon();
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // The checks above do not return on failure, so the directory is removed even when one of them
    // fails.
    std::filesystem::remove_all(dir);
}
