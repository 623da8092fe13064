// Mask specifications: normal form, equality and hash, the builders the
// language and the bindings share, the text forms and the stored forms.
#include <gtest/gtest.h>

#include <locale>

#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "mask_support.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "technology/MaskSpecFiles.hpp"
#include "technology_support.hpp"

using namespace zelk;
using namespace zelk::masks;
using json = nlohmann::json;

namespace {

// The shared leaf masks of these tests, printed as (1, 0), (2, 0) and (3, 0).
const MaskSpec A = layer(1), B = layer(2), C = layer(3);

// The constructor form shows the operand lists, the operation and any dilation or translation, so
// it tells apart trees that compare equal.
std::string repr(const MaskSpec& m) { return m.str(true); }

// The null pointer carries no object; its type alone tells json_read that a MaskSpec is wanted.
std::shared_ptr<MaskSpec> read_json(const json& value, ErrorHandler& error) {
    Store store(error);
    return json_read(store, value, error, static_cast<MaskSpec*>(nullptr));
}

json write_json(const MaskSpec& m) {
    ErrorHandler error;
    Store store(error);
    return json_write(store, m, error);
}

// A tree `levels` deep: each level the symmetric difference of the next
// level and a layer.
MaskSpec nested(size_t levels) {
    // The innermost layer counts as a level, so nested(1) is a plain layer and the loop adds
    // levels - 1 nodes around it.
    MaskSpec m = layer(0);
    for (size_t i = 1; i < levels; ++i) {
        // The vector is filled by moving. A braced list would copy the whole tree built so far at
        // each step, which matters for trees a thousand levels deep.
        std::vector<MaskSpec> inner;
        inner.push_back(std::move(m));
        m = node(Xor, std::move(inner), {layer(static_cast<uint32_t>(i))});
    }
    return m;
}

}  // namespace

TEST(MaskSpec, Simplify) {
    // A default mask has no operands and stands for the bounds.
    const MaskSpec bounds;
    const int64_t big = MaskSpec::max_length;
    struct Case {
        MaskSpec before;
        std::string after;
    };
    // Lengths are stored in units of 1/100000 and printed in micrometres, so 10000 reads 0.1. Two
    // growths add up, 10000 + 20000 giving 0.3, but growing by 20000 and then shrinking by 10000
    // stays nested, since that is not the same as growing by 10000. Duplicates go within one
    // operand list; across the two lists they go only for a union.
    const Case cases[] = {
        {node(Union, {}, {}, 10000, {100000, 200000}),
         "MaskSpec(operand1=[], operand2=[], operation='+', translation=(1, 2))"},
        {node(Intersection, {}, {}, 5), "MaskSpec(operand1=[], operand2=[], operation='+')"},
        {node(Union, {A, B, A}), "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+')"},
        {node(Union, {A}, {B, A}),
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+')"},
        {node(Union, {layer(1, 0, 20000)}, {}, -10000),
         "MaskSpec(operand1=[MaskSpec((1, 0), dilation=0.2)], operand2=[], operation='+', dilation=-0.1)"},
        {node(Union, {layer(1, 0, 10000, {100000, 0})}, {}, 20000, {0, 100000}),
         "MaskSpec((1, 0), dilation=0.3, translation=(1, 1))"},
        {node(Union, {node(Difference, {A}, {B})}),
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='-')"},
        {node(Union, {bounds, bounds}), "MaskSpec(operand1=[], operand2=[], operation='+')"},
        {node(Intersection, {A, A}, {B}),
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='*')"},
        {node(Xor, {A, A}, {B, B}),
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='^')"},
        {node(Xor, {}, {A}), "MaskSpec((1, 0))"},
        {node(Difference, {A, B}, {C, A}),
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[MaskSpec((3, 0)), MaskSpec((1, 0))], "
         "operation='-')"},
        {node(Difference, {A}, {}, 0, {5, 0}), "MaskSpec((1, 0), translation=(5e-05, 0))"},
        // Empty whatever their operands: kept as written (duplicates aside).
        {node(Difference, {}, {A, A}), "MaskSpec(operand1=[], operand2=[MaskSpec((1, 0))], operation='-')"},
        {node(Intersection, {}, {A}), "MaskSpec(operand1=[], operand2=[MaskSpec((1, 0))], operation='*')"},
        {node(Intersection, {A}, {}), "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[], operation='*')"},
        // A dilated union of the bounds is a grown box, unlike the bounds.
        {node(Union, {bounds}, {}, 500), "MaskSpec(operand1=[MaskSpec(operand1=[], operand2=[], operation='+')], "
                                         "operand2=[], operation='+', dilation=0.005)"},
        {node(Union, {bounds}, {}, 0, {1, 0}),
         "MaskSpec(operand1=[], operand2=[], operation='+', translation=(1e-05, 0))"},
        // Sums beyond the length bound stay nested.
        {node(Union, {layer(1, 0, big)}, {}, 1),
         "MaskSpec(operand1=[MaskSpec((1, 0), dilation=2.30584e+13)], operand2=[], operation='+', dilation=1e-05)"},
    };
    // The input is printed on failure, because the expected text alone doesn't tell which case
    // broke.
    for (const Case& c : cases) EXPECT_EQ(repr(simplified(c.before)), c.after) << repr(c.before);
    // A layer node keeps whatever else it holds.
    MaskSpec odd = layer(1);
    odd.operation = Intersection;
    odd.operand1 = {B};
    EXPECT_EQ(simplified(odd).operand1.size(), 1u);
}

TEST(MaskSpec, EqualityAndHash) {
    // Equality must hold in both directions, and equal masks must have equal hashes or hash
    // containers would miss them. std::hash has to agree with the method.
    auto same = [](const MaskSpec& a, const MaskSpec& b) {
        EXPECT_TRUE(a == b) << repr(a) << " vs " << repr(b);
        EXPECT_TRUE(b == a);
        EXPECT_EQ(a.hash(), b.hash()) << repr(a);
        EXPECT_EQ(std::hash<MaskSpec>()(a), a.hash());
    };
    // Hashes aren't compared here, because unequal masks are allowed to collide.
    auto differ = [](const MaskSpec& a, const MaskSpec& b) {
        EXPECT_FALSE(a == b) << repr(a) << " vs " << repr(b);
        EXPECT_FALSE(b == a);
    };
    // Within an operand list neither order nor repetition counts, and the next line asks the same
    // of nested nodes.
    same(node(Union, {A, B}), node(Union, {B, A, B}));
    same(node(Intersection, {node(Union, {A, B}), C}, {A}), node(Intersection, {C, node(Union, {B, A})}, {A, A}));
    // The operation and operands of a layer node take no part in equality or in the hash.
    MaskSpec other_operation = A;
    other_operation.operation = Xor;
    other_operation.operand1 = {B};
    same(A, other_operation);
    same(MaskSpec(), node(Intersection, {}, {}, 700));  // the bounds ignore dilation and operation
    differ(MaskSpec(), node(Union, {}, {}, 0, {1, 0}));
    differ(A, layer(1, 0, 1));
    differ(A, layer(1, 1));
    // Equality looks at the structure and doesn't simplify first. A union of A alone therefore
    // differs from A, and moving B to the second list makes a difference too, although the masks
    // describe the same area.
    differ(A, node(Union, {A}));
    differ(node(Union, {A, B}), node(Union, {A, C}));
    differ(node(Union, {A, B}), node(Union, {A}, {B}));
    differ(node(Intersection, {A}, {B}), node(Intersection, {B}, {A}));
    differ(node(Union, {A, B}), node(Union, {A, B, C}));

    // Lists that agree element by element only after reordering, at every
    // level: compared once per pair, not once per path.
    MaskSpec x = A, y = A;
    // With B and C swapped, the lists match only after a search at each of the 60 levels. A
    // comparison that went through the nested pair twice per level would need about 2^60 steps and
    // never finish.
    for (int i = 0; i < 60; ++i) {
        x = node(Xor, {x, B, C});
        y = node(Xor, {y, C, B});
    }
    same(x, y);
    // The change sits two levels down, so it has to carry up through the operand lists to the
    // root.
    y.operand1.front().operand1.front().dilation = 1;
    differ(x, y);
}

TEST(MaskSpec, Builders) {
    // Union terms: flattened where that keeps the meaning.
    std::vector<MaskSpec> terms;
    // Properties belong to the mask as a whole, so they must not travel with a term; the check on
    // terms[0] confirms it.
    MaskSpec with_properties = A;
    with_properties.set_properties(std::make_shared<Properties>());
    MaskSpec::append_union_terms(with_properties, terms);
    MaskSpec::append_union_terms(MaskSpec(), terms);
    // A plain union is replaced by its two operands, so the seven calls give eight terms.
    MaskSpec::append_union_terms(node(Union, {B, C}), terms);
    // Subtracting nothing leaves A, so this adds A itself. The intersection on the next line has
    // an empty second list and is an empty mask, which is kept as a term and printed as () - ().
    MaskSpec::append_union_terms(node(Difference, {A}, {}), terms);
    MaskSpec::append_union_terms(node(Intersection, {A}, {}), terms);
    MaskSpec::append_union_terms(node(Intersection, {A}, {B}), terms);
    MaskSpec::append_union_terms(layer(1, 0, 5), terms);
    // Stops the test on a wrong count, because the checks below index the terms and the expected
    // texts in step.
    ASSERT_EQ(terms.size(), 8u);
    EXPECT_FALSE(terms[0].properties());
    const char* expected[] = {"(1, 0)", "()", "(2, 0)", "(3, 0)", "(1, 0)", "() - ()", "(1, 0) * (2, 0)",
                              "(1, 0)**5e-05"};
    for (size_t i = 0; i < terms.size(); ++i) EXPECT_EQ(terms[i].str(false), expected[i]) << i;

    EXPECT_EQ(repr(MaskSpec::dilated(layer(1, 0, 10000), 5000)), "MaskSpec((1, 0), dilation=0.15)");
    // The signs differ, so the shrink wraps the mask in a new node instead of being added. Adding
    // would give 0.05, which loses the gaps that the first growth closed.
    EXPECT_EQ(repr(MaskSpec::dilated(layer(1, 0, 10000), -5000)),
              "MaskSpec(operand1=[MaskSpec((1, 0), dilation=0.1)], operand2=[], operation='+', dilation=-0.05)");
    EXPECT_EQ(repr(MaskSpec::dilated(MaskSpec(), 5000)),
              "MaskSpec(operand1=[], operand2=[], operation='+', dilation=0.05)");
    // One more unit in x would pass max_length, so the second translation goes on an outer node
    // rather than being summed.
    EXPECT_EQ(repr(MaskSpec::translated(layer(1, 0, 0, {MaskSpec::max_length, 0}), {1, 2})),
              "MaskSpec(operand1=[MaskSpec((1, 0), translation=(2.30584e+13, 0))], operand2=[], operation='+', "
              "translation=(1e-05, 2e-05))");

    auto combined = [](MaskOperation op, const MaskSpec& a, const MaskSpec& b) {
        return MaskSpec::combined(op, a, b).str(false);
    };
    EXPECT_EQ(combined(Union, A, B), "(1, 0) + (2, 0)");
    // A repeated union term is dropped, which leaves one operand, and the result is that operand
    // without a union around it.
    EXPECT_EQ(combined(Union, A, A), "(1, 0)");
    // Subtracting again extends the list of what is taken away, as (A - B) - C equals A - (B + C).
    // The next line shows that repeats stay in that list, unlike in a union.
    EXPECT_EQ(combined(Difference, MaskSpec::combined(Difference, A, B), C), "(1, 0) - ((2, 0) + (3, 0))");
    EXPECT_EQ(combined(Difference, MaskSpec::combined(Difference, A, B), B), "(1, 0) - ((2, 0) + (2, 0))");
    EXPECT_EQ(combined(Intersection, MaskSpec::combined(Union, A, B), C), "((1, 0) + (2, 0)) * (3, 0)");
    // Intersections nest instead of being flattened, even when both use the same operation.
    EXPECT_EQ(combined(Intersection, MaskSpec::combined(Intersection, A, B), C), "((1, 0) * (2, 0)) * (3, 0)");
    // A node with two empty operand lists is the bounds whatever its operation, so the result is
    // the bounds minus A and not an empty mask.
    EXPECT_EQ(combined(Difference, node(Difference, {}, {}), A), "() - (1, 0)");

    const MaskSpec inverse = MaskSpec::inverted(A);
    EXPECT_EQ(inverse.str(false), "() - (1, 0)");
    // Inverting twice gives back the original mask, not a difference of a difference.
    EXPECT_TRUE(MaskSpec::inverted(inverse) == A);
    // Growing the outside of A by 1000 is the same as shrinking A by 1000, so the inverse becomes
    // a dilation of -0.01.
    EXPECT_EQ(MaskSpec::inverted(MaskSpec::dilated(inverse, 1000)).str(false), "(1, 0)**(-0.01)");
    EXPECT_EQ(MaskSpec::inverted(MaskSpec::combined(Union, A, B)).str(false), "() - ((1, 0) + (2, 0))");
}

TEST(MaskSpec, WalksAndDepth) {
    EXPECT_EQ(A.depth(), 1u);
    EXPECT_EQ(nested(7).depth(), 7u);
    ErrorHandler error;
    // The limit itself is allowed; one level more is refused and reported.
    EXPECT_TRUE(nested(MaskSpec::max_depth).check_depth(error));
    EXPECT_FALSE(nested(MaskSpec::max_depth + 1).check_depth(error));
    EXPECT_EQ(error.message, "MaskSpec nesting deeper than 1000 levels.");

    std::unordered_set<Layer> layers;
    MaskSpec odd = A;
    odd.operand1 = {layer(9)};  // not part of a layer node's mask
    // Layer 1 occurs in both operands and is collected once. Layer 9 must not turn up, as it hangs
    // from a node that is itself a layer.
    MaskSpec::combined(Intersection, MaskSpec::combined(Union, odd, B), A).collect_layers(layers);
    EXPECT_EQ(layers, (std::unordered_set<Layer>{{1, 0}, {2, 0}}));

    EXPECT_FALSE(node(Union, {A, node(Xor, {B}, {C})}).uses_translation());
    // The translation sits on a leaf two levels down, in a second operand list, so the search has
    // to go through both lists of each node.
    EXPECT_TRUE(node(Union, {A, node(Xor, {B}, {layer(3, 0, 0, {0, 1})})}).uses_translation());
    EXPECT_FALSE(odd.uses_translation());
}

TEST(MaskSpec, DeepCopiesShareWithinOneCopy) {
    auto source = std::make_shared<MaskSpec>(node(Intersection, {A}, {B}, 5));
    source->set_properties(std::make_shared<Properties>());
    source->properties()->entries["k"] = {PropertyValue(int64_t{3})};
    // The memo remembers what has been copied during one deep copy. Asking again with the same
    // memo returns the same object, so sharing between owners survives, while a fresh memo gives a
    // new copy.
    DeepCopyMap memo;
    auto copy = copy_mask_spec(source, memo);
    EXPECT_EQ(copy_mask_spec(source, memo), copy);
    EXPECT_TRUE(*copy == *source);
    ASSERT_TRUE(copy->properties());
    // The properties must be a separate object too, or editing the copy would change the source.
    EXPECT_NE(copy->properties(), source->properties());
    DeepCopyMap other;
    EXPECT_NE(copy_mask_spec(source, other), copy);
}

TEST(MaskSpec, TextForms) {
    // The names already include their quotes, and formatting puts them in as they are.
    const LayerNames names{{{0, 0}, "'A'"}, {{1, 0}, "'B'"}};
    struct Case {
        MaskSpec mask;
        std::string expression;
        std::string repr;
    };
    // Operands that are operations themselves are put in brackets, as are negative dilations. The
    // bounds print their translation but not their dilation, numbers keep six significant digits
    // (12.34567 becomes 12.3457), and a mask that is empty by its structure prints as () - ()
    // whatever it holds.
    const Case cases[] = {
        {MaskSpec(), "()", "MaskSpec(operand1=[], operand2=[], operation='+')"},
        {node(Union, {A, B}, {}, 10000), "((1, 0) + (2, 0))**0.1",
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+', dilation=0.1)"},
        {node(Intersection, {layer(0)}, {A}), "(0, 0) * (1, 0)", ""},
        {node(Difference, {A, B}, {C}), "((1, 0) + (2, 0)) - (3, 0)", ""},
        {node(Union, {A, B}, {}, -10000), "((1, 0) + (2, 0))**(-0.1)", ""},
        {layer(1, 0, 20000, {100000, 200000}), "(1, 0)**0.2@(1, 2)",
         "MaskSpec((1, 0), dilation=0.2, translation=(1, 2))"},
        {layer(1, 0, -5000), "(1, 0)**(-0.05)", "MaskSpec((1, 0), dilation=-0.05)"},
        {node(Union, {}, {}, 3, {100000, 200000}), "()@(1, 2)", ""},
        {node(Union, {layer(1, 0, 20000)}, {}, -10000), "((1, 0)**0.2)**(-0.1)", ""},
        {layer(1, 0, 1234567), "(1, 0)**12.3457", ""},
        {node(Union, {node(Intersection, {A}, {})}, {B}), "(() - ()) + (2, 0)", ""},
        {node(Xor, {node(Difference, {}, {A})}, {B}), "(() - ()) ^ (2, 0)", ""},
        {node(Union, {node(Union, {A, B}), C}), "((1, 0) + (2, 0)) + (3, 0)", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.mask.str(false), c.expression);
        if (!c.repr.empty()) EXPECT_EQ(c.mask.str(true), c.repr);
    }
    // The first flag chooses the constructor form and the second puts brackets around an
    // expression. Without names, the layer numbers are printed.
    EXPECT_EQ(node(Intersection, {layer(0)}, {A}).format(names, false, false), "'A' * 'B'");
    EXPECT_EQ(node(Intersection, {layer(0)}, {A}).format(names, true, false),
              "MaskSpec(operand1=[MaskSpec('A')], operand2=[MaskSpec('B')], operation='*')");
    EXPECT_EQ(node(Union, {A, B}).format({}, false, true), "((1, 0) + (2, 0))");

    // Numbers do not follow the global locale.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale takes ownership of the facet, so it is not deleted here. Changing the global
    // locale affects the whole process, which is why the old one is kept.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    EXPECT_EQ(layer(1, 0, -5000).str(false), "(1, 0)**(-0.05)");
    // Restored before the test ends, as later tests would otherwise run with a decimal comma. The
    // check above doesn't end the test when it fails, so this line is still reached.
    std::locale::global(previous);
}

TEST(MaskSpec, JsonForm) {
    MaskSpec m = layer(1, 0, 10000);
    // The whole text is compared, so a renamed, added or missing key shows up. Lengths are stored
    // as whole units, 10000 here, where the printed form says 0.1.
    EXPECT_EQ(store_dump(write_json(m)),
              R"({"dilation":10000,"layer":[1,0],"mask_type":"layer","operands0":[],"operands1":[],)"
              R"("operation":"+","properties":null,"translation":[0,0],"type":8,"type_version":"0.0"})");

    // Read back as written: unsimplified and empty-operand nodes included.
    auto tree = std::make_shared<MaskSpec>(
        node(Difference, {node(Intersection, {A}, {}), node(Union, {B, B}, {}, 0, {-3, 4})}, {node(Xor, {}, {C})},
             -20));
    tree->set_properties(std::make_shared<Properties>());
    tree->properties()->entries["n"] = {PropertyValue(std::string("x"))};
    ErrorHandler error;
    // Going through text and parsing it again tests what a file would hold, not just the value in
    // memory.
    auto read = read_json(json::parse(store_dump(write_json(*tree))), error);
    ASSERT_TRUE(read) << error.message;
    // The printed form is the stricter check: the comparison on the next line would still pass if
    // the repeated B were lost.
    EXPECT_EQ(repr(*read), repr(*tree));
    EXPECT_TRUE(*read == *tree);
    ASSERT_TRUE(read->properties());
    EXPECT_TRUE(*read->properties() == *tree->properties());
}

TEST(MaskSpec, JsonReading) {
    const json good = write_json(node(Union, {A, B}));
    ErrorHandler error;
    json lenient = good;
    // An unknown operation reads as a union, and a mask_type that isn't a string reads as a mask
    // that is not a layer. Neither is treated as an error.
    lenient["operation"] = "%";
    lenient["mask_type"] = 5;
    auto read = read_json(lenient, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->operation, Union);
    EXPECT_FALSE(read->is_layer());

    json other = good;
    other["type"] = 7;
    // A wrong object type is reported through the handler with a null result, while the bad values
    // below throw.
    EXPECT_FALSE(read_json(other, error));
    EXPECT_EQ(error.message, "Expected type 'MaskSpec', found 'LayerSpec'.");

    struct Bad {
        const char* key;
        json value;
        const char* message;
    };
    // The values sit at different edges: 2^62 fits int64_t but passes max_length, 2^64 - 1 fits
    // only an unsigned integer, and 2^32 is one more than a 32-bit layer number can hold. The last
    // case has no fixed message, so it just has to throw.
    const Bad cases[] = {
        {"dilation", 1e300, "MaskSpec length out of range."},
        {"dilation", 4611686018427387904ll, "MaskSpec length out of range."},
        {"translation", json::array({0, 18446744073709551615ull}), "MaskSpec length out of range."},
        {"layer", json::array({4294967296ll, 0}), "Layer number out of range."},
        {"layer", json::array({0, -1}), "Layer number out of range."},
        {"operands0", json::object(), "type must be array, but is object"},
        {"operands1", json::array({json::object({{"mask_type", "layer"}})}), nullptr},
    };
    for (const Bad& c : cases) {
        json value = good;
        value[c.key] = c.value;
        ErrorHandler e;
        // A plain try block is used because the message is compared as well. The failure after the
        // read is reached only when nothing was thrown.
        try {
            read_json(value, e);
            ADD_FAILURE() << c.key;
        } catch (const std::exception& ex) {
            if (c.message) EXPECT_STREQ(ex.what(), c.message) << c.key;
        }
    }
    // A key may hold an odd value and still be accepted, but it may not be absent.
    // json::out_of_range is what the JSON library throws for a missing key.
    for (const char* key : {"mask_type", "layer", "operation", "operands0", "operands1", "dilation", "translation",
                            "properties", "type"}) {
        json value = good;
        value.erase(key);
        ErrorHandler e;
        EXPECT_THROW(read_json(value, e), json::out_of_range) << key;
    }

    // Nesting: the deepest allowed tree reads; one level more is refused
    // before it is built.
    auto deep_json = [&](size_t levels) {
        // Starts from a single layer and wraps it levels - 1 times. The moves avoid copying the
        // growing document at each step.
        json value = write_json(A);
        for (size_t i = 1; i < levels; ++i) {
            json outer = good;
            outer["operands1"].push_back(std::move(value));
            value = std::move(outer);
        }
        return value;
    };
    ErrorHandler e;
    read = read_json(deep_json(MaskSpec::max_depth), e);
    ASSERT_TRUE(read) << e.message;
    EXPECT_EQ(read->depth(), MaskSpec::max_depth);
    try {
        read_json(deep_json(MaskSpec::max_depth + 1), e);
        ADD_FAILURE();
    } catch (const std::runtime_error& ex) {
        // The JSON library's own exceptions don't derive from std::runtime_error, so reaching this
        // handler shows that the depth check refused the tree and not a parsing problem.
        EXPECT_STREQ(ex.what(), "MaskSpec nesting deeper than 1000 levels.");
    }
}

TEST(MaskSpec, QlfRecord) {
    // The bytes are compared exactly, as files already written must stay readable. A round trip
    // alone would not notice a change made to the writer and the reader together.
    EXPECT_EQ(qlf_record_bytes(std::make_shared<MaskSpec>(A)), bytes_of({8, 0, 1, 1, 0}));
    EXPECT_EQ(qlf_record_bytes(std::make_shared<MaskSpec>()), bytes_of({8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(qlf_record_bytes(std::make_shared<MaskSpec>(node(Xor, {layer(300, 2, -1, {0, 1})}, {}, 2))),
              bytes_of({8, 1, 0, 4, 3, 1, 3, 1, 3, 0, 2, 0xac, 2, 2, 0}));

    // Read back as written, not simplified.
    auto tree = std::make_shared<MaskSpec>(node(
        Difference, {node(Intersection, {A}, {}), node(Union, {B, B}, {}, 0, {-3, 4})}, {node(Xor, {}, {C})}, -20));
    tree->set_properties(std::make_shared<Properties>());
    tree->properties()->entries["n"] = {PropertyValue(2.5)};
    ErrorHandler error;
    auto read = qlf_round_trip(tree, error);
    ASSERT_TRUE(read) << error.message;
    // Equality ignores order and duplicates, so the printed form is compared to show that the tree
    // came back node for node.
    EXPECT_EQ(repr(*read), repr(*tree));
    ASSERT_TRUE(read->properties());
    EXPECT_TRUE(*read->properties() == *tree->properties());
}

TEST(MaskSpec, CorruptQlfRecords) {
    const MaskSpec head;
    struct Case {
        std::string body;
        const char* message;
    };
    const std::string too_long = bytes_of({0xff, 0, 0, 0, 0, 0, 0, 0, 0x40});
    const Case cases[] = {
        {bytes_of({0, 2, 0, 0, 0}), "Unexpected MaskSpec type: invalid or corrupted file."},
        {bytes_of({0, 0, 4, 0, 0}), "Unexpected MaskSpec operation: invalid or corrupted file."},
        {bytes_of({0, 0, 0}) + too_long, "Truncated or corrupted MaskSpec record in qlf stream."},
        {bytes_of({0, 0, 0, 0}) + too_long, "Truncated or corrupted MaskSpec record in qlf stream."},
        {bytes_of({0, 1, 0xff, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "Truncated or corrupted MaskSpec record in qlf stream."},
        {bytes_of({1, 1, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0}),
         "Truncated or corrupted MaskSpec record in qlf stream."},
    };
    // A damaged record must give a null result and the exact message.
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(qlf_load<MaskSpec>(qlf_record_file(head, 0, c.body), first_record, error));
        EXPECT_EQ(error.message, c.message);
    }
    // Nesting as deep as allowed, and one level deeper.
    auto nested_body = [](size_t levels) {
        std::string body;
        for (size_t i = 1; i < levels; ++i) body += bytes_of({0, 0, 0, 1});
        body += bytes_of({0, 1, 1, 0});
        for (size_t i = 1; i < levels; ++i) body += bytes_of({0});
        return body;
    };
    ErrorHandler error;
    auto read = qlf_load<MaskSpec>(qlf_record_file(head, 0, nested_body(MaskSpec::max_depth)), first_record, error);
    ASSERT_TRUE(read) << error.message;
    // The exact depth is checked, so a reader that silently dropped levels would fail here.
    EXPECT_EQ(read->depth(), MaskSpec::max_depth);
    EXPECT_FALSE(qlf_load<MaskSpec>(qlf_record_file(head, 0, nested_body(MaskSpec::max_depth + 1)), first_record,
                                    error));
    EXPECT_EQ(error.message, "MaskSpec nesting deeper than 1000 levels.");

    // Any byte of a file changed: a mask read back or an error, never a crash.
    auto tree = std::make_shared<MaskSpec>(node(Difference, {node(Union, {A, layer(7, 1, 30)})}, {B}, 0, {5, -5}));
    // Set inside the lambda when the object is stored. It tells the loader where to begin and is
    // also the first position that the loop below changes, so bytes ahead of the object stay
    // intact.
    uint64_t offset = 0;
    ErrorHandler written;
    const std::string file = qlf_file([&](QlfStream& s) { offset = s.store_object(tree, true, written); }, written);
    // Stops here if writing failed, since the loop would otherwise run on an incomplete file.
    ASSERT_TRUE(written.ok()) << written.message;
    for (size_t at = offset; at < file.size(); ++at) {
        for (int value : {0x00, 0x01, 0x04, 0x7f, 0xfe, 0xff}) {
            // Starts from the intact file each time, so a single byte differs at most; where the
            // value equals the original byte, the file is unchanged.
            std::string corrupt = file;
            corrupt[at] = static_cast<char>(value);
            ErrorHandler e;
            // A changed byte can still describe a valid mask, so a successful load is accepted
            // without comparing it. What must not happen is a null result with no error recorded.
            if (!qlf_load<MaskSpec>(corrupt, offset, e)) EXPECT_TRUE(e.has_error()) << at;
        }
    }
}
