// Constructive solids: bounds, counts, text forms, copies, the emptiness
// test, the stored forms, the refusal of cycles and trees far deeper than
// any call stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "medium_support.hpp"
#include "object/Properties.hpp"
#include "solid/ConstructiveSolid.hpp"
#include "solid/ConstructiveSolidFiles.hpp"
#include "solid/Polyhedron.hpp"
#include "solid/Structure3DDispatch.hpp"

using namespace zelk;
using namespace std::string_literals;
using json = nlohmann::json;

namespace {

using Operation = ConstructiveSolid::Operation;
using OperandSet = ConstructiveSolid::OperandSet;

constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();
// The smallest corner lies above the largest one, so the first box merged into it by minimum and
// maximum replaces it. It differs from Bounds3{}, which is a box of zero size at the origin.
const Bounds3 empty_box{{highest, highest, highest}, {lowest, lowest, lowest}};

// A leaf solid with fixed bounds that counts its copies; it has no stored
// forms (no class record answers its type id).
class Block : public Structure3D {
public:
    Block(std::string name, Bounds3 box)
        : Structure3D(TypeId::Void, Kind::Polyhedron, fake_medium("glass")), name(std::move(name)), box(box) {}

    std::string str(bool repr) const override { return repr ? "Block(" + name + ")" : name; }
    // Ignores both the deep flag and the map, so a leaf makes a new object at each call. Keeping
    // to one copy per leaf is left to the solid that copies it, and the counter shows whether it
    // did.
    std::shared_ptr<Structure3D> copy(bool, DeepCopyMap&) const override {
        ++copies;
        return std::make_shared<Block>(*this);
    }
    Bounds3 bounds(ErrorHandler&) const override { return box; }

    std::string name;
    Bounds3 box;
    // Mutable because copy is const. It is raised before the object is duplicated, so the new
    // block starts with the raised count; tests read the counter of the source block.
    mutable int copies = 0;
};

// Only the x range varies; y and z run from 0 to 10 for each block. Whether two blocks overlap,
// touch or stand apart therefore depends on x alone.
std::shared_ptr<Block> block(int64_t x0, int64_t x1, std::string name = "b") {
    return std::make_shared<Block>(std::move(name), Bounds3{{x0, 0, 0}, {x1, 10, 10}});
}

// The default medium is created anew at each call, so two solids made without one hold different
// medium objects. Passing nullptr makes a solid without a medium.
std::shared_ptr<ConstructiveSolid> solid(OperandSet a, OperandSet b, Operation operation = Operation::Union,
                                         std::shared_ptr<Medium> medium = fake_medium("m")) {
    return std::make_shared<ConstructiveSolid>(std::move(a), std::move(b), operation, std::move(medium));
}

// `depth` constructive solids, each the only member of the next one's
// operand1, with `leaf` at the bottom.
std::shared_ptr<ConstructiveSolid> chain(int depth, std::shared_ptr<Structure3D> leaf = block(0, 1)) {
    // The first solid already counts as one level, which is why the loop starts at 1. A chain of
    // depth 3 has three solids and one leaf, an expanded size of 4.
    auto top = solid({std::move(leaf)}, {});
    for (int i = 1; i < depth; ++i) top = solid({top}, {});
    return top;
}

}  // namespace

TEST(ConstructiveSolid, BoundsByOperation) {
    struct Case {
        const char* name;
        OperandSet a, b;
        Operation operation;
        Bounds3 expected;
    };
    auto a = block(0, 10), b = block(5, 20), touching = block(10, 20), far = block(100, 200);
    // Two kinds of "nothing" are told apart: a difference without operand1 gives the inverted
    // empty box, while an intersection of boxes that touch or lie apart gives the zero box. An
    // intersection without operand2 keeps the box of operand1, and an unknown operation is bounded
    // like a difference.
    const Case cases[] = {
        {"union", {a}, {far}, Operation::Union, {{0, 0, 0}, {200, 10, 10}}},
        {"symmetric difference", {a}, {far}, Operation::SymmetricDifference, {{0, 0, 0}, {200, 10, 10}}},
        {"difference keeps operand1", {a}, {far}, Operation::Difference, {{0, 0, 0}, {10, 10, 10}}},
        {"difference of nothing", {}, {far}, Operation::Difference, empty_box},
        {"intersection alone", {a, far}, {}, Operation::Intersection, {{0, 0, 0}, {200, 10, 10}}},
        {"overlap", {a}, {b}, Operation::Intersection, {{5, 0, 0}, {10, 10, 10}}},
        {"faces touching", {a}, {touching}, Operation::Intersection, {}},
        {"apart", {a}, {far}, Operation::Intersection, {}},
        {"out-of-table operation", {a}, {far}, Operation{7}, {{0, 0, 0}, {10, 10, 10}}},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(solid(c.a, c.b, c.operation)->bounds(error), c.expected) << c.name;
    }
    // A nested solid contributes its own box, computed by its operation.
    ErrorHandler error;
    // The inner intersection spans x from 5 to 10, so the union with the far block starts at 5.
    // Merging the leaves directly would start at 0.
    auto nested = solid({solid({a}, {b}, Operation::Intersection)}, {far});
    EXPECT_EQ(nested->bounds(error), (Bounds3{{5, 0, 0}, {200, 10, 10}}));
}

TEST(ConstructiveSolid, CountsLeavesPerOccurrence) {
    auto leaf = block(0, 1);
    auto inner = solid({block(0, 1), block(0, 1)}, {block(0, 1)});
    // The inner solid has three leaves and the outer adds one, which makes four leaves; with the
    // two solids themselves the expanded size is 6. The flat count sees just the two direct
    // members.
    auto outer = solid({inner}, {leaf});
    EXPECT_EQ(outer->operand_count(false), 2u);
    EXPECT_EQ(outer->operand_count(true), 4u);
    EXPECT_EQ(outer->expanded_size(), 6u);

    // A solid shared by both branches counts twice.
    auto shared = solid({inner}, {inner}, Operation::Intersection);
    // The inner solid has three leaves and a size of 4, and counts once for each branch: 2 x 3 = 6
    // leaves and 2 x 4 + 1 = 9 in all.
    EXPECT_EQ(shared->operand_count(true), 6u);
    EXPECT_EQ(shared->expanded_size(), 9u);

    // Doubling at each level saturates instead of wrapping.
    auto doubling = solid({block(0, 1)}, {});
    // After 70 rounds there would be 2^70 leaves, beyond 64 bits. Visiting each occurrence would
    // also take far too long, so counts have to be worked out once per object and reused.
    for (int i = 0; i < 70; ++i) doubling = solid({doubling}, {doubling}, Operation::Intersection);
    EXPECT_EQ(doubling->operand_count(true), UINT64_MAX);
    EXPECT_EQ(doubling->expanded_size(), UINT64_MAX);
}

TEST(ConstructiveSolid, TextForms) {
    auto a = block(0, 1, "a"), b = block(0, 1, "b");
    EXPECT_EQ(solid({a, b}, {})->str(false), "ConstructiveSolid from 2 + 0 operands");
    // An operation outside the table prints as a NUL character. The s suffix is needed because a
    // plain literal would end at that NUL when turned into a string.
    EXPECT_EQ(solid({a}, {b}, Operation{7})->str(false), "ConstructiveSolid from 1 \0 1 operands"s);
    EXPECT_EQ(solid({a}, {b}, Operation::Difference)->str(true),
              "ConstructiveSolid(operation='-', operand1=[Block(a)], operand2=[Block(b)], medium=Fake(m))");
    EXPECT_EQ(solid({solid({a}, {}, Operation::Intersection, nullptr)}, {})->str(true),
              "ConstructiveSolid(operation='+', operand1=[ConstructiveSolid(operation='*', operand1=[Block(a)], "
              "operand2=[], medium=None)], operand2=[], medium=Fake(m))");
    const std::string two = solid({a, b}, {})->str(true);
    // Operand sets have no fixed order, so either order of the two members is accepted.
    EXPECT_TRUE(two.find("[Block(a), Block(b)]") != std::string::npos ||
                two.find("[Block(b), Block(a)]") != std::string::npos)
        << two;

    // Exponential sharing is cut off rather than printed in full.
    auto doubling = solid({a}, {});
    for (int i = 0; i < 40; ++i) doubling = solid({doubling}, {doubling}, Operation::Intersection);
    const std::string text = doubling->str(true);
    // The three dots come on top of the limit, so a cut text is max_text_size + 3 characters long.
    // In full this one would spell out 2^40 leaves.
    EXPECT_EQ(text.size(), ConstructiveSolid::max_text_size + 3);
    EXPECT_EQ(text.substr(text.size() - 3), "...");
}

TEST(ConstructiveSolid, CopiesShareWhatTheSourceShares) {
    auto leaf = block(0, 1);
    auto inner = solid({leaf}, {});
    // The leaf is reachable in four ways: directly from each operand and through the inner solid
    // in each operand. A deep copy must still make a single copy of it and of the inner solid.
    auto source = solid({leaf, inner}, {leaf, inner}, Operation::Difference);
    source->properties() = std::make_shared<Properties>();
    source->properties()->entries["n"] = {PropertyValue(int64_t{1})};

    DeepCopyMap map;
    auto deep = std::dynamic_pointer_cast<ConstructiveSolid>(source->copy(true, map));
    ASSERT_TRUE(deep);
    EXPECT_EQ(leaf->copies, 1);
    EXPECT_EQ(deep->operation, Operation::Difference);
    // Even a deep copy shares the medium with its source; members and properties are duplicated.
    EXPECT_EQ(deep->medium, source->medium);
    ASSERT_EQ(deep->operand1().size(), 2u);
    // Sets compare by member identity, so equality here means that both operands of the copy hold
    // the very same two objects, as in the source.
    EXPECT_EQ(deep->operand1(), deep->operand2());
    for (const auto& member : deep->operand1()) {
        EXPECT_FALSE(source->operand1().contains(member));
        if (auto nested = std::dynamic_pointer_cast<ConstructiveSolid>(member)) {
            // The nested copy holds the one copy of the leaf as well.
            EXPECT_TRUE(deep->operand1().contains(*nested->operand1().begin()));
        }
    }
    ASSERT_TRUE(deep->properties());
    EXPECT_NE(deep->properties(), source->properties());
    EXPECT_EQ(deep->properties()->entries, source->properties()->entries);
    // A copy gets an id of its own, so the two are not taken for the same object.
    EXPECT_NE(deep->ensure_id(), source->ensure_id());
    // The same map hands back the same copy, deep or shallow.
    EXPECT_EQ(source->copy(true, map), deep);
    // An entry in the map wins over the flag: asking for a shallow copy with a map that already
    // knows the source returns the deep copy made earlier. A fresh map is needed for a real
    // shallow copy.
    EXPECT_EQ(source->copy(false, map), deep);

    DeepCopyMap other;
    auto shallow = std::dynamic_pointer_cast<ConstructiveSolid>(source->copy(false, other));
    ASSERT_TRUE(shallow);
    EXPECT_NE(shallow, source);
    EXPECT_EQ(shallow->operand1(), source->operand1());
    EXPECT_EQ(shallow->operand2(), source->operand2());
    // Still 1 from the deep copy, since a shallow copy takes over the members without copying
    // them.
    EXPECT_EQ(leaf->copies, 1);
}

TEST(ConstructiveSolid, NeverHoldsItself) {
    auto a = block(0, 1);
    auto inner = solid({a}, {});
    auto middle = solid({inner}, {});
    auto outer = solid({middle}, {a});
    EXPECT_TRUE(outer->contains(*inner));
    EXPECT_TRUE(outer->contains(*a));
    EXPECT_FALSE(inner->contains(*outer));
    // A solid does not count as contained in itself, so the operand setters have to test for the
    // solid itself in addition to calling contains.
    EXPECT_FALSE(outer->contains(*outer));

    // Directly, and through solids below.
    EXPECT_FALSE(outer->set_operand2({outer}));
    // The outer solid holds the inner one through the middle one, so this would close a cycle. The
    // whole set is refused, including the harmless block, and the old operand stays, as checked
    // below.
    EXPECT_FALSE(inner->set_operand1({a, outer}));
    // Here the middle solid, which holds the inner one, is wrapped in two new solids. The search
    // has to go all the way down instead of looking at direct members.
    EXPECT_FALSE(inner->set_operand2({solid({solid({middle}, {})}, {})}));
    EXPECT_EQ(inner->operand1(), OperandSet{a});
    EXPECT_TRUE(inner->operand2().empty());
    EXPECT_EQ(outer->operand2(), OperandSet{a});

    // A solid already below may sit below again elsewhere.
    EXPECT_TRUE(outer->set_operand2({inner, a}));
    EXPECT_EQ(outer->operand2(), (OperandSet{inner, a}));
}

TEST(ConstructiveSolid, TrivialEmptiness) {
    struct Case {
        const char* name;
        OperandSet a, b;
        Operation operation;
        bool empty;
    };
    auto a = block(0, 10), touching = block(10, 20), apart = block(11, 20);
    // Only what follows from missing operands or from boxes that lie apart counts as trivially
    // empty. Blocks that share the face at x = 10 are not empty by this test, although their
    // bounds come out as the zero box; a gap of one unit makes them empty.
    const Case cases[] = {
        {"nothing at all", {}, {}, Operation::Union, true},
        {"union of operand1", {a}, {}, Operation::Union, false},
        {"difference from operand1", {a}, {}, Operation::Difference, false},
        {"intersection with nothing", {a}, {}, Operation::Intersection, true},
        {"union of operand2", {}, {a}, Operation::Union, false},
        {"symmetric difference of operand2", {}, {a}, Operation::SymmetricDifference, false},
        {"difference from nothing", {}, {a}, Operation::Difference, true},
        {"intersection of nothing", {}, {a}, Operation::Intersection, true},
        {"faces touching", {a}, {touching}, Operation::Intersection, false},
        {"one unit apart", {a}, {apart}, Operation::Intersection, true},
        {"apart, not an intersection", {a}, {apart}, Operation::Difference, false},
        {"one member of a set overlaps", {a}, {apart, block(5, 6)}, Operation::Intersection, false},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(solid(c.a, c.b, c.operation)->is_trivially_empty(Settings{}, error), c.empty) << c.name;
        EXPECT_TRUE(error.ok());
    }
}

TEST(ConstructiveSolid, EqualityByMemberIdentity) {
    auto a = block(0, 1), b = block(0, 1), twin = block(0, 1);
    auto x = solid({a}, {b}, Operation::Difference);
    // Equality looks at the operation and the two member sets and leaves the medium out. Members
    // are matched by identity, so the twin with the same box does not count as equal to b.
    EXPECT_TRUE(*x == *solid({a}, {b}, Operation::Difference, fake_medium("other")));
    EXPECT_FALSE(*x == *solid({a}, {twin}, Operation::Difference));
    EXPECT_FALSE(*x == *solid({a}, {b}, Operation::Intersection));
    EXPECT_FALSE(*x == *solid({a, b}, {b}, Operation::Difference));
    EXPECT_FALSE(*x == *solid({b}, {a}, Operation::Difference));
}

TEST(ConstructiveSolid, DeepChainsNeedNoStack) {
    // One call per level would exhaust a usual call stack at this depth, so each operation below
    // has to keep its own list of pending solids.
    constexpr int depth = 100000;
    auto top = chain(depth);
    ErrorHandler error;
    EXPECT_EQ(top->bounds(error), (Bounds3{{0, 0, 0}, {1, 10, 10}}));
    EXPECT_EQ(top->operand_count(true), 1u);
    EXPECT_EQ(top->expanded_size(), uint64_t{depth} + 1);
    EXPECT_FALSE(top->is_trivially_empty(Settings{}, error));

    const ConstructiveSolid* bottom = top.get();
    // Walks down to the lowest solid. Its member is a Block, for which the cast gives null and
    // ends the loop.
    while (!bottom->operand1().empty()) {
        auto next = dynamic_cast<const ConstructiveSolid*>(bottom->operand1().begin()->get());
        if (!next) break;
        bottom = next;
    }
    EXPECT_TRUE(top->contains(*bottom));
    // The cycle would run through all 100000 levels, so the check behind set_operand2 has to work
    // at this depth too.
    EXPECT_FALSE(const_cast<ConstructiveSolid*>(bottom)->set_operand2({top}));

    const std::string text = top->str(true);
    // Searching backwards from position 0 can match only there, which makes this a test of the
    // beginning of the text.
    EXPECT_EQ(text.rfind("ConstructiveSolid(operation='+', operand1=[", 0), 0u);
    // The leaf comes after 100000 openings of 43 characters, about 4.3 million in all, so the text
    // limit has to lie above that for the leaf to appear.
    EXPECT_NE(text.find("Block(b)"), std::string::npos);

    DeepCopyMap map;
    auto copy = std::dynamic_pointer_cast<ConstructiveSolid>(top->copy(true, map));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->expanded_size(), uint64_t{depth} + 1);
    // Releasing the source and the copy walks the chains without recursion.
    top.reset();
    copy.reset();
}

// --- Stored forms, with polyhedra as leaves.

namespace {

std::shared_ptr<Polyhedron> tetrahedron(int64_t x, const char* material = "glass") {
    // Each face lists its vertices so that its normal points outwards. The smallest x of the solid
    // is x itself, by which leaf_positions tells the leaves apart after reading.
    return std::make_shared<Polyhedron>(
        fake_medium(material), std::vector<Point3>{{x, 0, 0}, {x + 10, 0, 0}, {x, 10, 0}, {x, 0, 10}},
        std::vector<Triangle>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
}

std::shared_ptr<ConstructiveSolid> read_json(const json& value, ErrorHandler& error) {
    Store store(error);
    // The null pointer carries only the type that selects the json_read overload; it is not an
    // object to read into.
    return json_read(store, value, error, static_cast<ConstructiveSolid*>(nullptr));
}

json write_json(const ConstructiveSolid& solid, ErrorHandler& error) {
    Store store(error);
    return json_write(store, solid, error);
}

// The leaves of a tree read back, by their smallest x.
std::vector<int64_t> leaf_positions(const ConstructiveSolid::OperandSet& set) {
    // Sorted because the operand sets come in no fixed order. A nested solid contributes the lower
    // x of its own bounds, so callers pass sets that hold only leaves.
    std::vector<int64_t> xs;
    ErrorHandler error;
    for (const auto& member : set) xs.push_back(member->bounds(error).min[0]);
    std::sort(xs.begin(), xs.end());
    return xs;
}

}  // namespace

TEST(ConstructiveSolidFiles, JsonRoundTripThroughTheStore) {
    MediumPrototypeScope media;
    auto shared = tetrahedron(0);
    // Without a medium, to check that a null medium survives the trip inside a nested solid.
    auto inner = solid({shared, tetrahedron(20)}, {tetrahedron(40)}, Operation::Intersection, nullptr);
    auto source = solid({inner, shared}, {shared}, Operation::SymmetricDifference);
    source->properties() = std::make_shared<Properties>();
    source->properties()->entries["n"] = {PropertyValue(int64_t{3})};

    ErrorHandler error;
    StoredDocument document = store_document([&](Store& store) { store.write(source, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(document.content.size(), 1u);
    auto read = std::dynamic_pointer_cast<ConstructiveSolid>(document.content[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->operation, Operation::SymmetricDifference);
    ASSERT_TRUE(read->medium);
    EXPECT_TRUE(read->medium->equals(*source->medium));
    ASSERT_TRUE(read->properties());
    EXPECT_EQ(read->properties()->entries, source->properties()->entries);
    // Members are embedded whole: a member of both operands reads as two.
    EXPECT_EQ(leaf_positions(read->operand2()), std::vector<int64_t>{0});
    ASSERT_EQ(read->operand1().size(), 2u);
    // The tetrahedron was one object in the source, but each place it is used in gets its own form
    // in JSON, so the two read back as separate objects.
    EXPECT_FALSE(read->operand1().contains(*read->operand2().begin()));
    for (const auto& member : read->operand1()) {
        auto nested = std::dynamic_pointer_cast<ConstructiveSolid>(member);
        if (!nested) continue;
        EXPECT_EQ(nested->operation, Operation::Intersection);
        EXPECT_FALSE(nested->medium);
        EXPECT_EQ(leaf_positions(nested->operand1()), (std::vector<int64_t>{0, 20}));
        EXPECT_EQ(leaf_positions(nested->operand2()), std::vector<int64_t>{40});
    }
    // Three leaves in the inner solid and the shared one in each operand: 3 + 1 + 1 = 5.
    EXPECT_EQ(read->operand_count(true), 5u);
}

TEST(ConstructiveSolidFiles, JsonReaderCases) {
    MediumPrototypeScope media;
    ErrorHandler written;
    const json base = write_json(*solid({tetrahedron(0)}, {tetrahedron(20)}, Operation::Difference), written);
    ASSERT_TRUE(written.ok()) << written.message;
    EXPECT_EQ(base.at("operation"), "-");
    EXPECT_EQ(base.at("type"), 18);
    EXPECT_EQ(base.at("operands").size(), 2u);

    // Operations outside the table read as union; a null entry holds nothing.
    for (const json& operation : {json("/"), json(2), json(nullptr), json("--")}) {
        // Each variant changes a fresh copy of the valid form, so a failure points to that one
        // change. The number, the null and the longer string must neither raise an error nor
        // throw.
        json value = base;
        value["operation"] = operation;
        ErrorHandler error;
        auto read = read_json(value, error);
        ASSERT_TRUE(read) << error.message;
        EXPECT_EQ(read->operation, Operation::Union) << operation;
    }
    json no_second = base;
    // Null in place of the second list reads as an empty operand, whereas leaving the entry out
    // altogether throws, as the broken forms below show.
    no_second["operands"][1] = nullptr;
    ErrorHandler error;
    auto read = read_json(no_second, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(read->operand2().empty());
    EXPECT_EQ(read->operand1().size(), 1u);

    // Another type, and a member of a planar type.
    json other = base;
    other["type"] = 16;
    ErrorHandler type_error;
    // A wrong type, of the solid or of a member, is reported through the handler with a null
    // result. A malformed structure leaves the reader as an exception instead, so callers have to
    // deal with both.
    EXPECT_FALSE(read_json(other, type_error));
    EXPECT_EQ(type_error.message, "Expected type 'ConstructiveSolid', found 'Polyhedron'.");
    json planar_member = base;
    // Only the type number of the first member changes. It is checked before the rest of that
    // member matters, so the message names the type and not the unsuitable fields.
    planar_member["operands"][0][0]["type"] = 14;
    ErrorHandler member_error;
    EXPECT_FALSE(read_json(planar_member, member_error));
    EXPECT_EQ(member_error.message, "Expected 3D structure type, found 'Polygon'.");

    // Broken forms throw the JSON library's errors.
    for (auto [key, broken] : {std::pair{"operands", json::array({json::array()})},
                               std::pair{"operands", json::object()}, std::pair{"operands", json("x")}}) {
        json value = base;
        value[key] = broken;
        ErrorHandler thrown;
        EXPECT_THROW(read_json(value, thrown), json::exception) << broken;
    }
    json missing = base;
    // The key has to be present even for a solid without a medium, whose form holds an explicit
    // null; leaving it out throws.
    missing.erase("medium");
    ErrorHandler thrown;
    EXPECT_THROW(read_json(missing, thrown), json::out_of_range);
}

TEST(ConstructiveSolidFiles, JsonWithoutAMedium) {
    MediumPrototypeScope media;
    ErrorHandler error;
    const json value = write_json(*solid({tetrahedron(0)}, {}, Operation::Union, nullptr), error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(value.at("medium").is_null());
    auto read = read_json(value, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_FALSE(read->medium);

    // A medium that cannot be written fails the form rather than vanish.
    auto broken = fake_medium("x");
    broken->fail_write = true;
    ErrorHandler failed;
    // One part that fails makes the whole result null, so no half-written form can pass for a
    // solid without a medium.
    EXPECT_TRUE(write_json(*solid({tetrahedron(0)}, {}, Operation::Union, broken), failed).is_null());
    EXPECT_TRUE(failed.has_error());
}

TEST(ConstructiveSolidFiles, QlfRoundTripKeepsSharing) {
    MediumPrototypeScope media;
    auto shared = tetrahedron(0);
    // The operation outside the table and the null medium sit in the nested solid, so they have to
    // survive in a record that is reached through another one.
    auto inner = solid({shared}, {tetrahedron(20)}, Operation{7}, nullptr);
    auto source = solid({inner, shared}, {shared, inner}, Operation::Difference);
    source->properties() = std::make_shared<Properties>();
    source->properties()->entries["n"] = {PropertyValue(int64_t{3})};

    ErrorHandler error;
    auto read = qlf_round_trip(source, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->operation, Operation::Difference);
    ASSERT_TRUE(read->medium);
    EXPECT_TRUE(read->medium->equals(*source->medium));
    ASSERT_TRUE(read->properties());
    EXPECT_EQ(read->properties()->entries, source->properties()->entries);
    // Each object is one record: shared members stay shared.
    EXPECT_EQ(read->operand1(), read->operand2());
    for (const auto& member : read->operand1()) {
        auto nested = std::dynamic_pointer_cast<ConstructiveSolid>(member);
        if (!nested) continue;
        EXPECT_EQ(nested->operation, Operation{7});
        EXPECT_FALSE(nested->medium);
        EXPECT_TRUE(read->operand1().contains(*nested->operand1().begin()));
        // Kept as read, printed as NUL, written to JSON as union.
        EXPECT_EQ(nested->str(false), "ConstructiveSolid from 1 \0 1 operands"s);
        ErrorHandler json_error;
        // The JSON form has signs only for the known operations, so the value 7 is kept in qlf but
        // lost here.
        EXPECT_EQ(write_json(*nested, json_error).at("operation"), "+");
    }
}

TEST(ConstructiveSolidFiles, DamagedRecordsAreRefused) {
    MediumPrototypeScope media;
    // A record listing itself as its member: head (type 18, no properties),
    // no medium, one member at its own offset 26, no second operand, union.
    const std::string cyclic{char(18), 0, 0, 1, 0x1a, 0, 0};
    ErrorHandler cycle_error;
    // The record is placed at offset 26, the one it names as its member. Loading has to notice
    // that this object is still being read, or it would follow the reference forever.
    EXPECT_FALSE(qlf_load<ConstructiveSolid>(file_with_record(cyclic, 18), 26, cycle_error));
    EXPECT_EQ(cycle_error.message, "Structure3D at 0x1a is self-referencing. Invalid file.");

    // Cut short, the record runs into the object table that follows it.
    for (size_t size = 1; size < cyclic.size(); ++size) {
        ErrorHandler error;
        auto read = qlf_load<ConstructiveSolid>(file_with_record(cyclic.substr(0, size), 18), 26, error);
        EXPECT_FALSE(read) << size;
        EXPECT_TRUE(error.has_error()) << size;
    }

    // A count no input could hold, read before anything is allocated.
    const std::string huge{char(18), 0, 0, char(0xff), char(0xff), char(0xff), char(0xff), char(0xff),
                           char(0xff), char(0xff), char(0xff), char(0xff), 0, 0};
    ErrorHandler count_error;
    EXPECT_FALSE(qlf_load<ConstructiveSolid>(file_with_record(huge, 18), 26, count_error));
    // The message comes from the record's own check of the count; reserving memory for such a
    // count first would fail or exhaust the memory.
    EXPECT_EQ(count_error.message, "Truncated or corrupted ConstructiveSolid record in qlf stream.");

    // Any byte of a written file changed: a solid or an error, never a crash.
    auto source = solid({tetrahedron(0), solid({tetrahedron(20)}, {}, Operation::Union, nullptr)},
                        {tetrahedron(40)}, Operation::Difference);
    uint64_t offset = 0;
    ErrorHandler write_error;
    const std::string data =
        qlf_file([&](QlfStream& s) { offset = s.store_object(source, false, write_error); }, write_error);
    ASSERT_TRUE(write_error.ok()) << write_error.message;
    for (size_t at = 0; at < data.size(); ++at)
        for (int value : {0x00, 0x01, 0x10, 0x12, 0x7f, 0x80, 0xff}) {
            // Starts from the intact data each time, so exactly one byte is replaced in each
            // trial, or none where it already had the value.
            std::string corrupt = data;
            corrupt[at] = static_cast<char>(value);
            ErrorHandler error;
            auto reader = qlf_reader(corrupt, error);
            // Damage to the parts read on opening already fails here, and there is no reader to go
            // on with.
            if (error.has_error()) continue;
            // Asks for the base type, because a changed type byte may turn the record into another
            // 3D structure that still reads. Whatever comes back is accepted; a null result has to
            // come with an error.
            auto read = reader->load_object<Structure3D>(offset, true, "Structure3D", error);
            if (!read) EXPECT_TRUE(error.has_error()) << at << ' ' << value;
        }
}

TEST(ConstructiveSolidFiles, NestingBeyondTheStoredDepthIsRefused) {
    MediumPrototypeScope media;
    const std::string too_deep = "ConstructiveSolid nesting deeper than 500 levels.";
    {
        // The block limits the life of this chain, so it is released before the next one is built.
        // Both writers have to refuse it without descending level by level on the call stack.
        auto deepest = chain(100000, tetrahedron(0));
        ErrorHandler json_error;
        EXPECT_TRUE(write_json(*deepest, json_error).is_null());
        EXPECT_EQ(json_error.message, too_deep);
        ErrorHandler qlf_error;
        EXPECT_FALSE(qlf_round_trip(deepest, qlf_error));
        EXPECT_EQ(qlf_error.message, too_deep);
    }
    // At the limit both forms read back, the JSON one within the store's
    // nesting bound.
    auto limit = chain(constructive_solid_max_stored_depth, tetrahedron(0));
    ErrorHandler error;
    StoredDocument document = store_document([&](Store& store) { store.write(limit, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(document.content.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<ConstructiveSolid>(document.content[0])->expanded_size(),
              uint64_t{constructive_solid_max_stored_depth} + 1);
    auto read = qlf_round_trip(limit, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->expanded_size(), uint64_t{constructive_solid_max_stored_depth} + 1);

    // A deeper form built in memory is refused by the reader too.
    json value = json{{"medium", nullptr}, {"operands", json::array({json::array(), json::array()})},
                 {"operation", "+"}, {"properties", nullptr}, {"type", 18}};
    // The form built above is already one level, so wrapping it as many times as the limit gives
    // one level too many. It is built by hand because the writer would refuse to produce it.
    for (int i = 0; i < constructive_solid_max_stored_depth; ++i) {
        json next = {{"medium", nullptr}, {"operation", "+"}, {"properties", nullptr}, {"type", 18}};
        next["operands"] = json::array({json::array({std::move(value)}), json::array()});
        // Moving hands the nested form over; copying it would duplicate all inner levels again in
        // each round.
        value = std::move(next);
    }
    ErrorHandler read_error;
    EXPECT_FALSE(read_json(value, read_error));
    EXPECT_EQ(read_error.message, too_deep);

    // Sharing that would write out exponentially many solids is refused at once.
    auto doubling = solid({tetrahedron(0)}, {});
    // Only 31 levels deep, well under the nesting limit, but with 2^30 leaves when written out.
    // The JSON writer therefore has to work out the size before it starts.
    for (int i = 0; i < 30; ++i) doubling = solid({doubling}, {doubling}, Operation::Intersection);
    ErrorHandler size_error;
    EXPECT_TRUE(write_json(*doubling, size_error).is_null());
    EXPECT_NE(size_error.message.find("too often for a JSON form"), std::string::npos) << size_error.message;
    ErrorHandler shared_error;
    // The qlf form stores each object once, here 31 solids and one tetrahedron, so the same solid
    // that JSON refuses is written and read back with its sharing.
    auto shared = qlf_round_trip(doubling, shared_error);
    ASSERT_TRUE(shared) << shared_error.message;
    EXPECT_EQ(shared->operand_count(true), uint64_t{1} << 30);
}
