// Constructive solids: bounds, counts, text forms, copies, the emptiness
// test, the refusal of cycles and trees far deeper than any call stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "medium_support.hpp"
#include "object/Properties.hpp"
#include "solid/ConstructiveSolid.hpp"

using namespace zelk;
using namespace std::string_literals;

namespace {

using Operation = ConstructiveSolid::Operation;
using OperandSet = ConstructiveSolid::OperandSet;

constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();
const Bounds3 empty_box{{highest, highest, highest}, {lowest, lowest, lowest}};

// A leaf solid with fixed bounds that counts its copies.
class Block : public Structure3D {
public:
    Block(std::string name, Bounds3 box)
        : Structure3D(TypeId::Polyhedron, Kind::Polyhedron, fake_medium("glass")), name(std::move(name)), box(box) {}

    std::string str(bool repr) const override { return repr ? "Block(" + name + ")" : name; }
    std::shared_ptr<Structure3D> copy(bool, DeepCopyMap&) const override {
        ++copies;
        return std::make_shared<Block>(*this);
    }
    Bounds3 bounds(ErrorHandler&) const override { return box; }

    std::string name;
    Bounds3 box;
    mutable int copies = 0;
};

std::shared_ptr<Block> block(int64_t x0, int64_t x1, std::string name = "b") {
    return std::make_shared<Block>(std::move(name), Bounds3{{x0, 0, 0}, {x1, 10, 10}});
}

std::shared_ptr<ConstructiveSolid> solid(OperandSet a, OperandSet b, Operation operation = Operation::Union,
                                         std::shared_ptr<Medium> medium = fake_medium("m")) {
    return std::make_shared<ConstructiveSolid>(std::move(a), std::move(b), operation, std::move(medium));
}

// operand1 holding `depth` constructive solids nested one inside the next, a
// block at the bottom.
std::shared_ptr<ConstructiveSolid> chain(int depth) {
    auto top = solid({block(0, 1)}, {});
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
    auto nested = solid({solid({a}, {b}, Operation::Intersection)}, {far});
    EXPECT_EQ(nested->bounds(error), (Bounds3{{5, 0, 0}, {200, 10, 10}}));
}

TEST(ConstructiveSolid, CountsLeavesPerOccurrence) {
    auto leaf = block(0, 1);
    auto inner = solid({block(0, 1), block(0, 1)}, {block(0, 1)});
    auto outer = solid({inner}, {leaf});
    EXPECT_EQ(outer->operand_count(false), 2u);
    EXPECT_EQ(outer->operand_count(true), 4u);
    EXPECT_EQ(outer->expanded_size(), 6u);

    // A solid shared by both branches counts twice.
    auto shared = solid({inner}, {inner}, Operation::Intersection);
    EXPECT_EQ(shared->operand_count(true), 6u);
    EXPECT_EQ(shared->expanded_size(), 9u);

    // Doubling at each level saturates instead of wrapping.
    auto doubling = solid({block(0, 1)}, {});
    for (int i = 0; i < 70; ++i) doubling = solid({doubling}, {doubling}, Operation::Intersection);
    EXPECT_EQ(doubling->operand_count(true), UINT64_MAX);
    EXPECT_EQ(doubling->expanded_size(), UINT64_MAX);
}

TEST(ConstructiveSolid, TextForms) {
    auto a = block(0, 1, "a"), b = block(0, 1, "b");
    EXPECT_EQ(solid({a, b}, {})->str(false), "ConstructiveSolid from 2 + 0 operands");
    EXPECT_EQ(solid({a}, {b}, Operation{7})->str(false), "ConstructiveSolid from 1 \0 1 operands"s);
    EXPECT_EQ(solid({a}, {b}, Operation::Difference)->str(true),
              "ConstructiveSolid(operation='-', operand1=[Block(a)], operand2=[Block(b)], medium=Fake(m))");
    EXPECT_EQ(solid({solid({a}, {}, Operation::Intersection, nullptr)}, {})->str(true),
              "ConstructiveSolid(operation='+', operand1=[ConstructiveSolid(operation='*', operand1=[Block(a)], "
              "operand2=[], medium=None)], operand2=[], medium=Fake(m))");
    const std::string two = solid({a, b}, {})->str(true);
    EXPECT_TRUE(two.find("[Block(a), Block(b)]") != std::string::npos ||
                two.find("[Block(b), Block(a)]") != std::string::npos)
        << two;

    // Exponential sharing is cut off rather than printed in full.
    auto doubling = solid({a}, {});
    for (int i = 0; i < 40; ++i) doubling = solid({doubling}, {doubling}, Operation::Intersection);
    const std::string text = doubling->str(true);
    EXPECT_EQ(text.size(), ConstructiveSolid::max_text_size + 3);
    EXPECT_EQ(text.substr(text.size() - 3), "...");
}

TEST(ConstructiveSolid, CopiesShareWhatTheSourceShares) {
    auto leaf = block(0, 1);
    auto inner = solid({leaf}, {});
    auto source = solid({leaf, inner}, {leaf, inner}, Operation::Difference);
    source->properties() = std::make_shared<Properties>();
    source->properties()->entries["n"] = {PropertyValue(int64_t{1})};

    DeepCopyMap map;
    auto deep = std::dynamic_pointer_cast<ConstructiveSolid>(source->copy(true, map));
    ASSERT_TRUE(deep);
    EXPECT_EQ(leaf->copies, 1);
    EXPECT_EQ(deep->operation, Operation::Difference);
    EXPECT_EQ(deep->medium, source->medium);
    ASSERT_EQ(deep->operand1().size(), 2u);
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
    EXPECT_NE(deep->ensure_id(), source->ensure_id());
    // The same map hands back the same copy, deep or shallow.
    EXPECT_EQ(source->copy(true, map), deep);
    EXPECT_EQ(source->copy(false, map), deep);

    DeepCopyMap other;
    auto shallow = std::dynamic_pointer_cast<ConstructiveSolid>(source->copy(false, other));
    ASSERT_TRUE(shallow);
    EXPECT_NE(shallow, source);
    EXPECT_EQ(shallow->operand1(), source->operand1());
    EXPECT_EQ(shallow->operand2(), source->operand2());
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
    EXPECT_FALSE(outer->contains(*outer));

    // Directly, and through solids below.
    EXPECT_FALSE(outer->set_operand2({outer}));
    EXPECT_FALSE(inner->set_operand1({a, outer}));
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
        EXPECT_EQ(solid(c.a, c.b, c.operation)->is_trivially_empty(error), c.empty) << c.name;
        EXPECT_TRUE(error.ok());
    }
}

TEST(ConstructiveSolid, EqualityByMemberIdentity) {
    auto a = block(0, 1), b = block(0, 1), twin = block(0, 1);
    auto x = solid({a}, {b}, Operation::Difference);
    EXPECT_TRUE(*x == *solid({a}, {b}, Operation::Difference, fake_medium("other")));
    EXPECT_FALSE(*x == *solid({a}, {twin}, Operation::Difference));
    EXPECT_FALSE(*x == *solid({a}, {b}, Operation::Intersection));
    EXPECT_FALSE(*x == *solid({a, b}, {b}, Operation::Difference));
    EXPECT_FALSE(*x == *solid({b}, {a}, Operation::Difference));
}

TEST(ConstructiveSolid, DeepChainsNeedNoStack) {
    constexpr int depth = 100000;
    auto top = chain(depth);
    ErrorHandler error;
    EXPECT_EQ(top->bounds(error), (Bounds3{{0, 0, 0}, {1, 10, 10}}));
    EXPECT_EQ(top->operand_count(true), 1u);
    EXPECT_EQ(top->expanded_size(), uint64_t{depth} + 1);
    EXPECT_FALSE(top->is_trivially_empty(error));

    const ConstructiveSolid* bottom = top.get();
    while (!bottom->operand1().empty()) {
        auto next = dynamic_cast<const ConstructiveSolid*>(bottom->operand1().begin()->get());
        if (!next) break;
        bottom = next;
    }
    EXPECT_TRUE(top->contains(*bottom));
    EXPECT_FALSE(const_cast<ConstructiveSolid*>(bottom)->set_operand2({top}));

    const std::string text = top->str(true);
    EXPECT_EQ(text.rfind("ConstructiveSolid(operation='+', operand1=[", 0), 0u);
    EXPECT_NE(text.find("Block(b)"), std::string::npos);

    DeepCopyMap map;
    auto copy = std::dynamic_pointer_cast<ConstructiveSolid>(top->copy(true, map));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->expanded_size(), uint64_t{depth} + 1);
    // Releasing the source and the copy walks the chains without recursion.
    top.reset();
    copy.reset();
}
