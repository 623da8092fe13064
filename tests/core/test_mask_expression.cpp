// The mask-expression language: grammar, evaluation, messages and limits.
#include <gtest/gtest.h>

#include <string>

#include "mask_support.hpp"
#include "technology/MaskExpressionParser.hpp"

using namespace zelk;
using namespace zelk::masks;

namespace {

// The third name holds four characters: a, a backslash, a quote and b. The quoted text in an
// expression finds it with its backslash still in place, so names are matched in their escaped
// form.
const NamedLayers technology("T", {{"A", {1, 0}}, {"B", {2, 0}}, {"a\\'b", {3, 0}}, {"WG", {4, 5}}});

struct Parsed {
    std::shared_ptr<MaskSpec> mask;
    std::string message;
};

// Checks on every call that a mask comes back exactly when no error was reported. A null table
// means that no technology is at hand.
Parsed parse(const std::string& text, const LayerTable* layers = &technology) {
    ErrorHandler error;
    auto mask = parse_mask_expression(text, layers, error);
    EXPECT_EQ(static_cast<bool>(mask), error.ok()) << text;
    return {mask, error.message};
}

// Positions count characters from 1: in "(1, 0) +" the plus sign is at 8.
std::string position_message(const std::string& text, size_t position) {
    return "Failed parsing expression <" + text + "> at position " + std::to_string(position) + ".";
}

std::string repeat(const std::string& part, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += part;
    return out;
}

}  // namespace

TEST(MaskExpression, Grammar) {
    const MaskSpec bounds, L1 = layer(1), L2 = layer(2), L3 = layer(3);
    struct Case {
        const char* text;
        MaskSpec expected;
    };
    // Lengths are stored as integers, 100000 to the unit: 0.5 becomes 50000. Growths of the same
    // sign add up (0.2 then 0.1 gives 30000), but 0.2 then -0.1 stays nested, since growing and
    // shrinking do not cancel in general. A repeated union operand is dropped, and successive
    // subtractions share one difference. A leading minus subtracts from the bounds and binds
    // tighter than the product; subtraction binds tighter than ^.
    const Case cases[] = {
        {"", bounds},
        {" \t\r\n", bounds},
        {"( )", bounds},
        {"(1, 0)", L1},
        {"( 1 ,0 )", L1},
        {"(1, 0) + (2, 0) + (1, 0)", node(Union, {L1, L2})},
        {"(1, 0) - (2, 0) - (3, 0)", node(Difference, {L1}, {L2, L3})},
        {"-(0, 0) * (10, 0)", node(Intersection, {node(Difference, {bounds}, {layer(0)})}, {layer(10)})},
        {"(1, 0)@(1, 2)**0.5", layer(1, 0, 50000, {100000, 200000})},
        {"(1, 0)**0.5@(1, 2)", layer(1, 0, 50000, {100000, 200000})},
        {"((1, 0)**0.2)**-0.1", node(Union, {layer(1, 0, 20000)}, {}, -10000)},
        {"((1, 0)**0.2)**0.1", layer(1, 0, 30000)},
        {"(1, 0) ** (0.1)", layer(1, 0, 10000)},
        {"(1, 0) * * 0.1", layer(1, 0, 10000)},
        {"(1, 0)**+1e-1@((-1), 2.5e0)", layer(1, 0, 10000, {-100000, 250000})},
        {"(1, 0)**.5", layer(1, 0, 50000)},
        {"'A' ^ \"B\" - (3, 0)", node(Xor, {L1}, {node(Difference, {L2}, {L3})})},
        {"'a\\'b'", L3},
        {"(4294967295, 4294967295)", layer(4294967295u, 4294967295u)},
        {"-(-(1, 0))", node(Difference, {bounds}, {node(Difference, {bounds}, {L1})})},
        {"() - ()", node(Difference, {bounds}, {bounds})},
        {"(1, 0) - (2, 0) + (3, 0) - (1, 0)", node(Difference, {node(Difference, {L1}, {L2}), L3}, {L1})},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        // Stops before the mask is dereferenced below.
        ASSERT_TRUE(p.mask) << c.text << ": " << p.message;
        EXPECT_TRUE(*p.mask == c.expected) << c.text << ": " << p.mask->str(true);
    }
    // A repeated subtrahend stays repeated.
    EXPECT_EQ(parse("(1, 0) - (2, 0) - (2, 0)").mask->operand2.size(), 2u);
}

TEST(MaskExpression, Errors) {
    struct Case {
        // A std::string and not a char pointer, because one case has a zero byte in the middle and
        // passes its length of 8 explicitly.
        std::string text;
        size_t position;
    };
    // Where an operator lacks a valid operand, the operator is reported: in "(1, 0)**0.2**-0.1"
    // the second ** starts at 12. An unclosed parenthesis or quote is reported where it opens.
    const Case cases[] = {
        {"(1, 0)**0.2**-0.1", 12},
        {"(1, 0) +", 8},
        {"(1, 0) ^^ (2, 0)", 8},
        {")", 1},
        {"  )", 3},
        {"(1, 0) + - - (2, 0)", 8},
        {"--(1, 0)", 1},
        {"'abc", 1},
        {"(1, 0) + 'abc\\'", 8},
        {"(1, 0)**(1, 0)", 7},
        {"(1, 0)**--1", 7},
        {"(1, 0)\f", 7},
        {std::string("(1, 0)\0 ", 8), 7},
        {"(1, 0) (2, 0)", 8},
        {"((1, 0)", 1},
        {"(-1, 0)", 1},
        // Numbers that cannot be lengths and layer numbers beyond 32 bits
        // are reported where they stand.
        {"(1, 0)**nan", 9},
        {"(1, 0)**(inf)", 10},
        {"(1, 0)**1e999", 9},
        {"(1, 0)**1e-999", 9},
        {"(1, 0)**1e14", 9},
        {"(1, 0)@(0, -1e14)", 12},
        {"(4294967296, 0)", 2},
        {"(0,  99999999999999999999999)", 6},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text).message, position_message(c.text, c.position)) << c.text;

    // An unknown name is reported by name and not by position. In the next case the valid name
    // that follows does not change the message.
    EXPECT_EQ(parse("'NOPE'").message, "LayerSpec name 'NOPE' not found in technology 'T'.");
    EXPECT_EQ(parse("(1, 0) + 'NOPE' + 'A'").message, "LayerSpec name 'NOPE' not found in technology 'T'.");
    EXPECT_EQ(parse("'WG' * 'A'", nullptr).message, "Technology must be provided to parse layer name 'WG'.");
    // Numeric layers need no technology. The length of 1e9 is stored as 1e14 and accepted, while
    // 1e14 in the list above is refused.
    EXPECT_TRUE(parse("(1, 0)**1e9", nullptr).mask);
}

TEST(MaskExpression, Limits) {
    // Parentheses nest as deep as a mask may; deeper is refused at the first
    // parenthesis too many, however deep the text goes.
    const size_t limit = MaskSpec::max_depth;
    for (size_t levels : {limit, limit + 1, size_t{10000}}) {
        const std::string text = repeat("(", levels) + "(1, 0)**0.1" + repeat(")", levels);
        Parsed p = parse(text);
        if (levels <= limit)
            EXPECT_TRUE(p.mask && *p.mask == layer(1, 0, 10000)) << p.message;
        else
            EXPECT_EQ(p.message, position_message(text, limit + 1));
    }
    // Chains of intersections nest with their length; unions and differences
    // do not.
    const std::string product = "(0, 0)" + repeat(" * (1, 0)", limit - 1);
    Parsed p = parse(product);
    ASSERT_TRUE(p.mask) << p.message;
    EXPECT_EQ(p.mask->depth(), limit);
    EXPECT_EQ(parse(product + " * (1, 0)").message, position_message(product + " * (1, 0)", product.size() + 2));

    std::string sum = "(0, 0)";
    // Multiples of 100 are subtracted, which makes 49 differences. The sum in front of a minus
    // goes straight into the first operand list of that difference, so depth grows with the minus
    // signs and not with the 5000 terms.
    for (uint32_t i = 1; i < 5000; ++i) sum += (i % 100 ? " + (" : " - (") + std::to_string(i) + ", 0)";
    p = parse(sum);
    ASSERT_TRUE(p.mask) << p.message;
    EXPECT_LE(p.mask->depth(), 60u);
    std::unordered_set<Layer> layers;
    p.mask->collect_layers(layers);
    EXPECT_EQ(layers.size(), 5000u);

    // Unions flatten however deep their parentheses nest.
    std::string unions = "(0, 0)";
    // Each round adds one pair of parentheses, which ends exactly at the nesting limit, and one
    // layer, which gives limit + 1 operands in a single union.
    for (uint32_t i = 1; i <= limit; ++i) unions = "(" + unions + " + (" + std::to_string(i) + ", 0))";
    p = parse(unions);
    ASSERT_TRUE(p.mask) << p.message;
    EXPECT_EQ(p.mask->depth(), 2u);
    EXPECT_EQ(p.mask->operand1.size(), limit + 1);

    // Inversions are not cancelled in pairs: each of the 600 adds a difference around the one
    // before, on top of the layer's own level.
    const std::string inversions = repeat("-(", 600) + "(1, 0)" + repeat(")", 600);
    p = parse(inversions);
    ASSERT_TRUE(p.mask) << p.message;
    EXPECT_EQ(p.mask->depth(), 601u);
}

TEST(MaskExpression, PrintedTextReadsBack) {
    // One name is in double quotes, so both quoting styles have to read back.
    const LayerNames names{{{1, 0}, "'A'"}, {{2, 0}, "'B'"}, {{4, 5}, "\"WG\""}};
    // The last text checks the precision of printing: 0.00001 is a stored length of 1, the
    // smallest step, and 12.3457 needs all its digits.
    for (const char* text : {
             "('A' - 'B') * (9, 10)",
             "('A' + 'WG') ** -0.1",
             "-(0, 0) * (10, 0) ^ 'B'@(1.5, -2)",
             "((1, 0)**0.2)**(-0.1) + ()@(1, 2)",
             "(('A' * 'B')**0.3 - (7, 7) - 'WG') ^ (-'A')",
             "'A' - 'B' + 'WG' - ('A' ^ 'B')**-1.25",
             "-(-(-'A'))",
             "(1, 0)**12.3457@(0.00001, 3)",
         }) {
        Parsed first = parse(text);
        ASSERT_TRUE(first.mask) << text << ": " << first.message;
        // The empty table makes the printer do without names, so both forms of a layer are read
        // back.
        for (const LayerNames& table : {names, LayerNames{}}) {
            const std::string printed = first.mask->format(table, false, false);
            Parsed again = parse(printed);
            ASSERT_TRUE(again.mask) << printed << ": " << again.message;
            // The masks are compared, not the texts, because the printer may space or bracket an
            // expression differently from the input.
            EXPECT_TRUE(*again.mask == *first.mask) << text << " -> " << printed;
        }
    }
}
