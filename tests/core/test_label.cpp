// Labels: transforms, equality, text forms, SVG, JSON form and qlf record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Label.hpp"
#include "geometry_support.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// The two ends of the coordinate range. Tests use them where a sum, a negation or a conversion
// from double would leave int64_t and the result has to stop at the limit.
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

// Builds a fresh object on each call, with one entry that mixes an integer and a string. Tests
// that check a copy or a round trip therefore compare the contents, not the pointers.
std::shared_ptr<Properties> make_properties() {
    auto p = std::make_shared<Properties>();
    p->entries["note"] = {PropertyValue(int64_t{7}), PropertyValue(std::string("x"))};
    return p;
}

// Compares field by field because Label's own == is looser in one way and stricter in another: it
// takes 370 degrees for 10, and a NaN rotation makes a label unequal to its copy. Properties are
// left out, so callers that care compare them separately.
void expect_same(const Label& a, const Label& b) {
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.origin, b.origin);
    EXPECT_EQ(a.anchor, b.anchor);
    EXPECT_EQ(a.x_reflection, b.x_reflection);
    // NaN is unequal to itself, so a plain EXPECT_EQ would fail on a correctly kept NaN rotation.
    // Scaling has no such branch: a label with NaN scaling cannot be checked with this helper.
    if (std::isnan(a.rotation))
        EXPECT_TRUE(std::isnan(b.rotation));
    else
        EXPECT_EQ(a.rotation, b.rotation);
    EXPECT_EQ(a.scaling, b.scaling);
}

// The record as the class writer produces it (no properties).
std::string record_bytes(const Label& label) {
    ErrorHandler error;
    // The writer is opened on a stream of its own, while the record goes to `out`. The returned
    // string thus starts at the record's first byte, with no file header in front.
    QlfStream writer(byte_stream(), AbstractQlfStream::write_mode, error);
    std::ostringstream out;
    EXPECT_TRUE(qlf_write(writer, out, label, error));
    EXPECT_TRUE(error.ok()) << error.message;
    return out.str();
}

// A read stream whose input is replaced by bare record bytes after an empty
// file has given it a valid header.
struct RecordReader {
    // Declared before `stream` and so destroyed after it, which keeps the handler alive for as
    // long as the stream it was passed to.
    ErrorHandler setup;
    std::unique_ptr<QlfStream> stream;

    explicit RecordReader(const std::string& record) {
        // The writer lives only inside the inner braces, so its destructor has run before the
        // reader opens the same file. Without that scope the reader could meet a file that is not
        // finished yet.
        auto file = byte_stream();
        { QlfStream writer(file, AbstractQlfStream::write_mode, setup); }
        stream = std::make_unique<QlfStream>(file, AbstractQlfStream::read_mode, setup);
        EXPECT_TRUE(setup.ok()) << setup.message;
        // Stream and size are replaced together, since the old size describes the empty file and
        // not the record. Reading then starts at the first byte of `record`.
        stream->stream = byte_stream(record);
        stream->input_size = record.size();
    }
};

// The null Label pointer only selects the json_read overload by its type. Failure comes in two
// ways that tests must tell apart: a wrong type id gives a null result with a message in `error`,
// while a missing or malformed member throws.
std::shared_ptr<Label> read_label(Store& store, const json& value, ErrorHandler& error) {
    return json_read(store, value, error, static_cast<Label*>(nullptr));
}

}  // namespace

// ---------------------------------------------------------------------------
// Transforms

TEST(LabelTransform, Table) {
    // One row is a label, the arguments t, r, s and m of transform, and the label expected
    // afterwards. The names without a prefix belong to the starting label.
    struct Case {
        const char* name;
        Point origin;
        double rotation, scaling;
        bool reflected;
        Point t;
        double r, s;
        bool m;
        Point expected_origin;
        double expected_rotation, expected_scaling;
        bool expected_reflected;
    };
    // The point is scaled, reflected in the x axis, turned, rounded and then moved. In the third
    // row (3, 4) becomes (3, -4), then (-3, 4) after 180 degrees, then (7, 24). A reflection also
    // negates the old rotation before r is added, so 10 becomes 180 - 10 = 170, and it toggles the
    // flag, here from true to false.
    const Case cases[] = {
        {"quarter turn", {100, 0}, 30, 1, false, {0, 0}, 90, 1, false, {0, 100}, 120, 1, false},
        {"quarter turn reflected", {100, 0}, 30, 1, false, {0, 0}, 90, 1, true, {0, 100}, 60, 1, true},
        {"reflection of a reflected label", {3, 4}, 10, 1, true, {10, 20}, 180, 1, true, {7, 24}, 170, 1, false},
        {"negative scaling is not a rotation", {1, 1}, 15, 1, false, {0, 0}, 0, -2, false, {-2, -2}, 15, -2, false},
        {"scaling multiplies", {10, -4}, 0, 3, false, {5, 5}, 0, 0.5, false, {10, 3}, 0, 1.5, false},
        // Rounded before the translation: llround(0.5) = 1, then -10.
        {"rounding before translation", {1, 0}, 0, 1, false, {-10, 0}, 0, 0.5, false, {-9, 0}, 0, 0.5, false},
        {"general angle", {1000, 0}, 0, 1, false, {1, 2}, 45, 1, false, {708, 709}, 45, 1, false},
        {"general angle reflected", {0, 1000}, 5, 1, false, {0, 0}, 30, 1, true, {500, -866}, 25, 1, true},
        {"three quarter turns", {2, 3}, 0, 1, false, {0, 0}, -90, 1, false, {3, -2}, -90, 1, false},
        {"translation only", {2, 3}, 7, 2, true, {-5, 8}, 0, 1, false, {-3, 11}, 7, 2, true},
    };
    for (const auto& c : cases) {
        Label label("x", c.origin, Label::NW, c.rotation, c.scaling, c.reflected);
        label.transform(c.t, c.r, c.s, c.m);
        EXPECT_EQ(label.origin, c.expected_origin) << c.name;
        // Allows a few units in the last place for rotation and scaling, while origins are
        // integers and have to match exactly.
        EXPECT_DOUBLE_EQ(label.rotation, c.expected_rotation) << c.name;
        EXPECT_DOUBLE_EQ(label.scaling, c.expected_scaling) << c.name;
        EXPECT_EQ(label.x_reflection, c.expected_reflected) << c.name;
    }
}

// A reflection with r = 0 turns 30 into -30 and then back into 30, and y from -7 into 7 and back.
// These steps are mere sign changes, so exact comparison is right even for the doubles.
TEST(LabelTransform, TwoReflectionsRestore) {
    Label label("x", {12, -7}, Label::E, 30, 1.5, false);
    label.transform({0, 0}, 0, 1, true);
    EXPECT_EQ(label.origin, (Point{12, 7}));
    EXPECT_EQ(label.rotation, -30);
    EXPECT_TRUE(label.x_reflection);
    label.transform({0, 0}, 0, 1, true);
    EXPECT_EQ(label.origin, (Point{12, -7}));
    EXPECT_EQ(label.rotation, 30);
    EXPECT_FALSE(label.x_reflection);
    EXPECT_EQ(label.scaling, 1.5);
}

TEST(LabelTransform, AboutCentre) {
    Label rotated("x", {10, 0});
    // The centre is subtracted, the offset turned and the centre added again: (10, 0) - (5, 0) =
    // (5, 0), which turns into (0, 5) and ends at (5, 5).
    rotated.rotate(90, {5, 0});
    EXPECT_EQ(rotated.origin, (Point{5, 5}));
    EXPECT_EQ(rotated.rotation, 90);

    Label scaled("x", {10, 0});
    // The same scheme with scaling: the offset (5, 0) doubles to (10, 0), and adding the centre
    // gives (15, 0). The label's own scaling is multiplied as well, from 1 to 2.
    scaled.scale(2, {5, 0});
    EXPECT_EQ(scaled.origin, (Point{15, 0}));
    EXPECT_EQ(scaled.scaling, 2);
    EXPECT_EQ(scaled.rotation, 0);

    Label moved("x", {10, 0}, Label::NW, 20, 3, true);
    moved.translate({-4, 6});
    EXPECT_EQ(moved.origin, (Point{6, 6}));
    EXPECT_EQ(moved.rotation, 20);
    EXPECT_EQ(moved.scaling, 3);
}

TEST(LabelTransform, Mirror) {
    // The axis is given by two points, with `end` before `axis_origin` as in the call to mirror.
    // `origin` is the label's position, not a point of the axis.
    struct Case {
        const char* name;
        Point end, axis_origin, origin;
        Point expected_origin;
        double expected_rotation;
        bool expected_reflected;
    };
    // A mirrored rotation is twice the axis angle minus the old 30: 0 - 30 = -30 for a horizontal
    // axis, 180 - 30 = 150 for a vertical one, 90 - 30 = 60 for the diagonal. Swapping the
    // direction of the axis must still give -30 and not 330. When both points coincide there is no
    // axis, and the label stays as it was, its reflection flag included.
    const Case cases[] = {
        {"degenerate axis", {4, 4}, {4, 4}, {3, 7}, {3, 7}, 30, false},
        {"horizontal axis", {1, 5}, {0, 5}, {3, 7}, {3, 3}, -30, true},
        {"horizontal axis, end first", {-8, 5}, {0, 5}, {3, 7}, {3, 3}, -30, true},
        {"vertical axis", {2, 10}, {2, 0}, {5, 1}, {-1, 1}, 150, true},
        {"diagonal axis", {1, 1}, {0, 0}, {5, 2}, {2, 5}, 60, true},
    };
    for (const auto& c : cases) {
        Label label("x", c.origin, Label::NW, 30, 1, false);
        label.mirror(c.end, c.axis_origin);
        EXPECT_EQ(label.origin, c.expected_origin) << c.name;
        // The tolerance leaves room for rounding in the angle worked out from the axis; the
        // mirrored origin is rounded to integers and compared exactly.
        EXPECT_NEAR(label.rotation, c.expected_rotation, 1e-12) << c.name;
        EXPECT_EQ(label.x_reflection, c.expected_reflected) << c.name;
        EXPECT_EQ(label.scaling, 1) << c.name;
    }
}

TEST(LabelTransform, ExtremeValuesSaturate) {
    // Each coordinate starts one step inside its limit, so that moving by 10 would wrap around in
    // plain int64_t arithmetic. Both have to stop at the limit instead.
    Label label("x", {int64_max - 1, int64_min + 1});
    label.translate({10, -10});
    EXPECT_EQ(label.origin, (Point{int64_max, int64_min}));

    // A half turn negates x, and the negation of the smallest int64_t is one more than the
    // largest, so the result is held at int64_max.
    Label quarter("x", {int64_min, 0});
    quarter.transform({0, 0}, 180, 1, false);
    EXPECT_EQ(quarter.origin, (Point{int64_max, 0}));

    // Only the coordinate that overflows is held at the limit: x stays at int64_max although it is
    // multiplied by 4 and then moved further, while y is still exactly 5 * 4 = 20.
    Label scaled("x", {int64_max, 5});
    scaled.transform({int64_max, 0}, 0, 4, false);
    EXPECT_EQ(scaled.origin, (Point{int64_max, 20}));

    // No resulting value is asserted from here on; the calls only have to return. The points are
    // so far apart that their differences do not fit into int64_t, and NaN, infinity and 1e300
    // reach the angle and scale arithmetic.
    Label far("x", {1, 1});
    far.mirror({int64_max, int64_min}, {int64_min, int64_max});
    far.rotate(std::numeric_limits<double>::quiet_NaN(), {int64_min, int64_max});
    far.scale(std::numeric_limits<double>::infinity(), {0, 0});
    far.transform({0, 0}, 1e300, 1, false);
    far.transform({0, 0}, -std::numeric_limits<double>::infinity(), 1, true);
    SUCCEED();  // defined results, no wrap-around
}

// ---------------------------------------------------------------------------
// Equality and copies

TEST(LabelEquality, Table) {
    // Each field differs from its default, so a change to a single one can be told apart. The
    // rotation of 10 makes 370 and -350 the same direction, one full turn away on either side.
    const Label base("text", {10, -20}, Label::SE, 10, 2, true);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(Label&);
        bool equal;
    };
    const Case cases[] = {
        {"identical", [](Label&) {}, true},
        {"full turn", [](Label& l) { l.rotation = 370; }, true},
        {"negative turn", [](Label& l) { l.rotation = -350; }, true},
        {"other rotation", [](Label& l) { l.rotation = 11; }, false},
        {"scaling off by 1e-12", [](Label& l) { l.scaling += 1e-12; }, false},
        {"origin", [](Label& l) { l.origin[1] = -21; }, false},
        {"anchor", [](Label& l) { l.anchor = Label::S; }, false},
        {"reflection", [](Label& l) { l.x_reflection = false; }, false},
        {"text", [](Label& l) { l.text = "Text"; }, false},
        {"text with a NUL", [](Label& l) { l.text = std::string("text\0", 5); }, false},
        {"properties ignored", [](Label& l) { l.set_properties(make_properties()); }, true},
    };
    for (const auto& c : cases) {
        Label other = base;
        c.change(other);
        // Compared in both orders, as equality has to be symmetric. The text with a NUL would pass
        // for equal if the comparison stopped at the terminator instead of using the string's
        // length.
        EXPECT_EQ(other == base, c.equal) << c.name;
        EXPECT_EQ(base == other, c.equal) << c.name;
    }

    // A label is equal to itself even with a NaN rotation, but a separate copy with that NaN is
    // not. Code that looks for such a label by value will therefore not find its copies.
    Label odd("x", {0, 0}, Label::NW, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(odd == odd);
    EXPECT_FALSE(odd == Label(odd));
}

TEST(LabelCopy, MemoisedDeepCopy) {
    auto source = std::make_shared<Label>("a", Point{1, 2}, Label::O, 45, 2, true);
    source->set_properties(make_properties());
    // The id is created before copying so that there is one that a copy could wrongly inherit; the
    // check further down needs it to differ from the copy's own id.
    source->ensure_id();
    // Only the address matters: it stands in for a Python object, and the copy has to come out
    // with a null pointer instead of sharing it.
    int python_object = 0;
    source->set_python_object(&python_object);
    auto other = std::make_shared<Label>("b", Point{3, 4});

    DeepCopyMap map;
    // The memo gets the function that makes the copy, so it can skip the call for a label it has
    // seen. Here that function is Label's copy constructor, which is thus also what the checks on
    // id, properties and Python object exercise.
    auto copy_label = [](DeepCopyMap& memo, const std::shared_ptr<Label>& label) {
        return memo.copy(label, [](const Label& l) { return std::make_shared<Label>(l); });
    };
    auto copy = copy_label(map, source);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, source);
    expect_same(*copy, *source);
    ASSERT_TRUE(copy->properties());
    EXPECT_NE(copy->properties(), source->properties());
    EXPECT_EQ(*copy->properties(), *source->properties());
    EXPECT_EQ(copy->python_object(), nullptr);
    EXPECT_NE(copy->ensure_id(), source->raw_id());

    // A second request for the same source returns the very same copy, which keeps sharing between
    // owners intact. A null label gives null, and a fresh map knows nothing of earlier copies and
    // makes another.
    EXPECT_EQ(copy_label(map, source), copy);
    auto second = copy_label(map, other);
    EXPECT_NE(second, copy);
    expect_same(*second, *other);
    EXPECT_FALSE(copy_label(map, nullptr));
    DeepCopyMap fresh;
    EXPECT_NE(copy_label(fresh, source), copy);
}

// ---------------------------------------------------------------------------
// Text forms and SVG

TEST(LabelText, ReprAndStr) {
    // Empty text, the NW anchor, rotation 0, scaling 1 and no reflection are the defaults that the
    // qlf record leaves out or stores as zero bytes, so changing one here also affects the file
    // format tests.
    EXPECT_EQ(Label().str(true),
              "Label(text=\"\", origin=(0, 0), anchor=NW, rotation=0, scaling=1, x_reflection=False)");
    EXPECT_EQ(Label().str(false), "Label \"\" at (0, 0)");

    // Quotes, markup, a newline, a control character and a two-byte UTF-8 character all have to
    // come out unchanged: the text forms do not escape.
    const std::string raw = "a<\"&\n\x01\xc3\xa9";
    // Coordinates are stored as integers and printed divided by 100000, so 150000 shows as 1.5 and
    // -25 as -0.00025.
    Label label(raw, {150000, -25}, Label::SE, 45.5, 2, true);
    EXPECT_EQ(label.str(true), "Label(text=\"" + raw +
                                   "\", origin=(1.5, -0.00025), anchor=SE, rotation=45.5, scaling=2, "
                                   "x_reflection=True)");
    EXPECT_EQ(label.str(false), "Label \"" + raw + "\" at (1.5, -0.00025)");

    // 3 is not an anchor value. Its name is empty and the rest of the line is still printed.
    label.anchor = static_cast<Label::Anchor>(3);
    EXPECT_NE(label.str(true).find(", anchor=, rotation="), std::string::npos);
}

TEST(LabelText, AnchorNames) {
    const std::pair<Label::Anchor, const char*> names[] = {
        {Label::NW, "NW"}, {Label::N, "N"},   {Label::NE, "NE"}, {Label::W, "W"},  {Label::O, "O"},
        {Label::E, "E"},   {Label::SW, "SW"}, {Label::S, "S"},   {Label::SE, "SE"},
    };
    for (const auto& [value, name] : names) {
        EXPECT_EQ(anchor_name(value), name);
        // For the first pair `back` already holds the expected value, so there the return value is
        // the real check; the other pairs also show that the result is written.
        Label::Anchor back = Label::NW;
        EXPECT_TRUE(anchor_from_name(name, back));
        EXPECT_EQ(back, value);
    }
    // Values between and outside the named anchors give an empty name and no error.
    for (int value : {3, 7, 11, -1, 255}) EXPECT_EQ(anchor_name(static_cast<Label::Anchor>(value)), "");
    // Starting from E rather than the default NW shows that a failed lookup leaves the caller's
    // value alone. Names are matched exactly: lower case and a trailing space are refused.
    Label::Anchor kept = Label::E;
    for (const char* name : {"C", "nw", "", "NW "}) {
        EXPECT_FALSE(anchor_from_name(name, kept)) << name;
        EXPECT_EQ(kept, Label::E);
    }
}

TEST(LabelSvg, NewLabel) {
    // A label with default values gets neither a rotate nor a scale part in its transform. The
    // layer supplies both numbers of the second class name.
    EXPECT_EQ(Label().svg(Layer{1, 0}, -1),
              "<g transform=\"translate(0.000000 0.000000)\"><text class=\"label label_1_0\" text-anchor=\"start\" "
              "dominant-baseline=\"text-before-edge\" x=\"0\" y=\"0\"></text></g>");
}

TEST(LabelSvg, TransformAndAnchor) {
    // The scaling of 2 does not show, because the factor passed to svg is -1. The reflection comes
    // last as "scale(1 -1)", and the largest 32-bit layer number checks that it is printed as
    // unsigned.
    Label label("t", {150000, -250000}, Label::O, 30, 2, true);
    EXPECT_EQ(label.svg(Layer{4294967295u, 12}, -1),
              "<g transform=\"translate(1.500000 -2.500000) rotate(30.000000) scale(1 -1)\"><text class=\"label "
              "label_4294967295_12\" text-anchor=\"middle\" dominant-baseline=\"central\" x=\"0\" y=\"0\">t</text></g>");

    // NaN is not equal to 0, so the rotate part is still written. Only its beginning is searched
    // for, as the printed form of NaN can vary between libraries.
    label.rotation = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(label.svg(Layer{}, -1).find(" rotate("), std::string::npos);

    struct Case {
        int anchor;
        const char* words;
    };
    // The first word follows the horizontal position and the second the vertical one. The last two
    // rows are not anchor values and give empty attributes.
    const Case cases[] = {
        {Label::NW, "text-anchor=\"start\" dominant-baseline=\"text-before-edge\""},
        {Label::N, "text-anchor=\"middle\" dominant-baseline=\"text-before-edge\""},
        {Label::NE, "text-anchor=\"end\" dominant-baseline=\"text-before-edge\""},
        {Label::W, "text-anchor=\"start\" dominant-baseline=\"central\""},
        {Label::E, "text-anchor=\"end\" dominant-baseline=\"central\""},
        {Label::SW, "text-anchor=\"start\" dominant-baseline=\"text-after-edge\""},
        {Label::S, "text-anchor=\"middle\" dominant-baseline=\"text-after-edge\""},
        {Label::SE, "text-anchor=\"end\" dominant-baseline=\"text-after-edge\""},
        {7, "text-anchor=\"\" dominant-baseline=\"\""},
        {200, "text-anchor=\"\" dominant-baseline=\"\""},
    };
    for (const auto& c : cases) {
        Label l("", {0, 0}, static_cast<Label::Anchor>(c.anchor));
        EXPECT_NE(l.svg(Layer{}, -1).find(c.words), std::string::npos) << c.anchor;
    }
}

TEST(LabelSvg, LabelScaling) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double factor, scaling;
        const char* tail;  // end of the group's transform
    };
    // A factor of zero or more is multiplied by the label's scaling: 2 * 2 = 4. A negative factor
    // counts by its size alone, so -3 gives 3 for a scaling of 0.5 as well as for 7. The scale
    // part is dropped when the result is 1, as in 2 * 0.5, and also when it is 0 or NaN.
    const Case cases[] = {
        {-1, 2, "translate(0.000000 0.000000)\">"},
        {2, 0.5, "translate(0.000000 0.000000)\">"},
        {2, 2, " scale(4.000000)\">"},
        {0.5, -1, " scale(-0.500000)\">"},
        {-3, 0.5, " scale(3.000000)\">"},
        {-3, 7, " scale(3.000000)\">"},
        {0, 2, "translate(0.000000 0.000000)\">"},
        {nan, 2, "translate(0.000000 0.000000)\">"},
    };
    for (const auto& c : cases) {
        Label label("", {0, 0}, Label::NW, 0, c.scaling);
        std::string svg = label.svg(Layer{}, c.factor);
        // Cuts the text after the first '>', the end of the group's opening tag. A row whose tail
        // is the bare translate then proves that no scale part follows it.
        std::string head = svg.substr(0, svg.find('>') + 1);
        EXPECT_TRUE(head.ends_with(c.tail)) << c.factor << " " << c.scaling << ": " << head;
    }
}

TEST(LabelSvg, EscapedText) {
    // The characters 0x01 and 0x1f disappear because XML 1.0 cannot hold them, whereas tab,
    // newline and carriage return are allowed and stay. The two bytes of the UTF-8 character pass
    // through as they are.
    Label label("a<b&\"c'\x01\x1f\t\n\r>\xc3\xa9", {0, 0});
    std::string svg = label.svg(Layer{}, -1);
    EXPECT_TRUE(svg.ends_with(">a&lt;b&amp;&quot;c&apos;\t\n\r&gt;\xc3\xa9</text></g>")) << svg;
}

// ---------------------------------------------------------------------------
// JSON form

TEST(LabelJson, Form) {
    ErrorHandler error;
    Store store(error);
    // In JSON the origin keeps its stored integers, unlike the text and SVG forms, and the
    // reflection is written as 1 rather than true. The keys come out sorted because the library's
    // objects are ordered by key.
    auto label = std::make_shared<Label>("a\"b", Point{-3, 400000}, Label::SW, 90, 0.5, true);
    EXPECT_EQ(store_dump(json_write(store, *label, error)),
              R"({"anchor":"SW","origin":[-3,400000],"properties":null,"rotation":90.0,"scaling":0.5,)"
              R"("text":"a\"b","type":19,"type_version":"0.0","x_reflection":1})");

    // An anchor without a name is written as "NW" here, while the text form leaves it empty and
    // the qlf record keeps the number.
    label->anchor = static_cast<Label::Anchor>(3);
    label->x_reflection = false;
    label->set_properties(make_properties());
    json form = json_write(store, *label, error);
    EXPECT_EQ(form["anchor"], "NW");
    EXPECT_EQ(form["x_reflection"], 0);
    // The library treats 0 and 0.0 as equal, so the comparison above would also accept a float;
    // the reader, however, refuses a float for this key.
    EXPECT_TRUE(form["x_reflection"].is_number_integer());
    EXPECT_EQ(form["properties"]["type"], 2);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(LabelJson, ReadCases) {
    const json valid = json::parse(
        R"({"anchor":"SE","origin":[5,-6],"properties":null,"rotation":30.0,"scaling":2.0,)"
        R"("text":"hi","type":19,"type_version":"0.0","x_reflection":0})");
    // Each row changes or drops one key of the valid form, so a failure can be traced to that key
    // alone.
    struct Case {
        const char* name;
        const char* key;
        json value;  // null with `remove` set: the key is dropped
        bool remove;
        const char* thrown;  // part of the exception text, "" when the read returns
    };
    // Some rows only make sense beside the accepted forms: an object as text is taken for a byte
    // string and fails for want of "bytes", and a string as rotation is tried as the name of a
    // non-finite number. A missing type_version is the one gap that is tolerated.
    const Case cases[] = {
        {"valid", "text", "hi", false, ""},
        {"reflection true", "x_reflection", true, false, "Expected integer 0 or 1."},
        {"reflection 2", "x_reflection", 2, false, "Expected integer 0 or 1."},
        {"reflection -1", "x_reflection", -1, false, "Expected integer 0 or 1."},
        {"reflection 1.0", "x_reflection", 1.0, false, "Expected integer 0 or 1."},
        {"reflection text", "x_reflection", "1", false, "Expected integer 0 or 1."},
        {"missing text", "text", nullptr, true, "key 'text' not found"},
        {"text number", "text", 5, false, "type must be string"},
        {"short origin", "origin", json::array({1}), false, "array index 1 is out of range"},
        {"origin object", "origin", json::object(), false, "cannot use at()"},
        {"rotation text", "rotation", "30", false, "Invalid number '30'."},
        {"rotation array", "rotation", json::array(), false, "type must be number"},
        {"text object", "text", json::object(), false, "key 'bytes' not found"},
        {"missing scaling", "scaling", nullptr, true, "key 'scaling' not found"},
        {"missing anchor", "anchor", nullptr, true, "key 'anchor' not found"},
        {"missing properties", "properties", nullptr, true, "key 'properties' not found"},
        {"missing type", "type", nullptr, true, "key 'type' not found"},
        {"type text", "type", "19", false, "type must be number"},
        {"no type_version", "type_version", nullptr, true, ""},
    };
    for (const auto& c : cases) {
        json form = valid;
        if (c.remove)
            form.erase(c.key);
        else
            form[c.key] = c.value;
        ErrorHandler error;
        Store store(error);
        if (*c.thrown) {
            try {
                read_label(store, form, error);
                // Reached only when the read returned, which counts as a failure even if the
                // result is null: these faults have to surface as exceptions.
                ADD_FAILURE() << c.name << ": no exception";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.thrown), std::string::npos) << c.name << ": " << e.what();
            }
        } else {
            auto label = read_label(store, form, error);
            ASSERT_TRUE(label) << c.name;
            expect_same(*label, Label("hi", {5, -6}, Label::SE, 30, 2, false));
        }
    }
}

TEST(LabelJson, ReadValues) {
    // Takes a JSON merge patch over a valid form. In such a patch null removes a key instead of
    // setting it, so this helper cannot pass a null value.
    auto read = [](const std::string& changes) {
        json form = json::parse(
            R"({"anchor":"NE","origin":[0,0],"properties":null,"rotation":0,"scaling":1,)"
            R"("text":"","type":19,"type_version":"0.0","x_reflection":0})");
        form.merge_patch(json::parse(changes));
        ErrorHandler error;
        Store store(error);
        auto label = read_label(store, form, error);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would
        // not compile in a lambda that returns the label.
        EXPECT_TRUE(error.ok()) << error.message;
        return label;
    };
    // An unknown name and a value that is not a string both fall back to NW without an error, in
    // contrast to a missing anchor, which throws.
    EXPECT_EQ(read(R"({"anchor":"C"})")->anchor, Label::NW);
    EXPECT_EQ(read(R"({"anchor":5})")->anchor, Label::NW);
    EXPECT_EQ(read(R"({"anchor":"O"})")->anchor, Label::O);
    EXPECT_TRUE(read(R"({"x_reflection":1})")->x_reflection);
    // Fractions are cut towards zero, so -2.9 becomes -2 and not -3, and elements after the second
    // are ignored. Numbers beyond the range stop at its limits.
    EXPECT_EQ(read(R"({"origin":[1.9,-2.9,7]})")->origin, (Point{1, -2}));
    EXPECT_EQ(read(R"({"origin":[1e300,-1e300]})")->origin, (Point{int64_max, int64_min}));
    EXPECT_EQ(read(R"({"origin":[9223372036854775807,-9223372036854775808]})")->origin,
              (Point{int64_max, int64_min}));
    EXPECT_EQ(read(R"({"rotation":-45,"scaling":3})")->rotation, -45);
    auto non_finite = read(R"({"rotation":"-inf","scaling":"nan"})");
    EXPECT_EQ(non_finite->rotation, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(non_finite->scaling));
    // Text can also be an object with base64 under "bytes". That form is needed for a byte such as
    // 0xff, which cannot occur in valid UTF-8 and so not in a JSON string.
    EXPECT_EQ(read(R"({"text":{"bytes":"/y4="}})")->text, "\xff.");
    // A fractional type number is cut to an integer before it is checked, so 19.7 still counts as
    // a label.
    EXPECT_EQ(read(R"({"type":19.7})")->type_id(), 19);

    auto with_properties = read(R"({"properties":{"type":2,"type_version":"0.0","data":[)"
                                R"({"name":"k","values":[{"variant":"int64","value":3}]}]}})");
    ASSERT_TRUE(with_properties->properties());
    EXPECT_EQ(with_properties->properties()->entries.at("k").at(0), PropertyValue(int64_t{3}));
}

TEST(LabelJson, WrongTypes) {
    struct Case {
        json form;
        const char* message;
    };
    const Case cases[] = {
        {json{{"type", 14}}, "Expected type 'Label', found 'Polygon'."},
        {json{{"type", 2}, {"text", "x"}}, "Expected type 'Label', found 'Properties'."},
        {json{{"type", -1}}, "Expected type 'Label', found ''."},
        {json{{"type", 19 + 256}}, ""},  // the low 8 bits are the type id
    };
    // An empty message marks the row that is meant to throw. 19 + 256 = 275 has 19 in its low 8
    // bits, so it passes the type check and then fails on the members that the form lacks.
    for (const auto& c : cases) {
        ErrorHandler error;
        Store store(error);
        if (!*c.message) {
            EXPECT_THROW(read_label(store, c.form, error), std::exception);
            continue;
        }
        EXPECT_FALSE(read_label(store, c.form, error));
        EXPECT_EQ(error.message, c.message);
    }

    // A properties member of another type fails the label with its message.
    ErrorHandler error;
    Store store(error);
    json form = json_write(store, Label(), error);
    // A label sits where properties belong. The outer type is right, so the message has to come
    // from the nested read and name the nested types, and no half-read label may be returned.
    form["properties"] = json{{"type", 19}, {"data", json::array()}};
    EXPECT_FALSE(read_label(store, form, error));
    EXPECT_EQ(error.message, "Expected type 'Properties', found 'Label'.");
}

TEST(LabelJson, StoreRoundTrip) {
    auto first = std::make_shared<Label>("first \xc3\xa9<", Point{-12345, 67890}, Label::NE, -30, -1.5, true);
    first->set_properties(make_properties());
    auto second = std::make_shared<Label>();

    ErrorHandler error;
    auto content = store_document(
                       [&](Store& store) {
                           store.write(first, true, error);
                           store.write(second, true, error);
                           // The first label is written again with false as the second argument.
                           // This must not add another entry, so the content still has two
                           // objects.
                           store.write(first, false, error);
                       },
                       error)
                       .content;
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(content.size(), 2u);
    // The content holds objects of a common base type. The cast gives null for another class,
    // which the next assertion catches before the labels are used.
    auto a = std::dynamic_pointer_cast<Label>(content[0]);
    auto b = std::dynamic_pointer_cast<Label>(content[1]);
    ASSERT_TRUE(a && b);
    expect_same(*a, *first);
    expect_same(*b, *second);
    ASSERT_TRUE(a->properties());
    EXPECT_EQ(*a->properties(), *first->properties());
    EXPECT_FALSE(b->properties());
}

TEST(LabelJson, StoreRoundTripKeepsBytesAndNonFiniteNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<std::shared_ptr<Label>> labels;
    // Invalid bytes, an encoded surrogate and a sequence cut short are all refused as UTF-8 by
    // JSON; the last text is valid and covers the ordinary path beside them. NaN is used for the
    // rotation only, since expect_same could not compare it as a scaling.
    for (const std::string text : {"\xff\xfe", "\xed\xa0\x80", "cut \xe2\x82", "\xc3\xa9 fine"})
        labels.push_back(std::make_shared<Label>(text, Point{1, 2}, Label::S, nan, inf, false));
    labels.push_back(std::make_shared<Label>("", Point{0, 0}, Label::NW, -inf, -inf, true));
    ErrorHandler error;
    auto content = store_round_trip(error, labels[0], labels[1], labels[2], labels[3], labels[4]);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(content.size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        auto back = std::dynamic_pointer_cast<Label>(content[i]);
        ASSERT_TRUE(back);
        expect_same(*back, *labels[i]);
    }
}

// ---------------------------------------------------------------------------
// qlf record

TEST(LabelQlf, RecordBytes) {
    // The five bytes are the type id 19, no properties, the flags, a text length of 0 and the
    // anchor. Optional fields sit between text and anchor, so a default label has none of them.
    EXPECT_EQ(record_bytes(Label()), std::string("\x13\x00\x00\x00\x00", 5));

    // The literal is split because "\x02ab" would be read as one long hex escape. Flags 0x0f
    // announce origin, rotation, scaling and reflection. Coordinates carry their sign in the
    // lowest bit: 3 becomes 6 and -2 becomes 2 * 2 + 1 = 5.
    std::string expected("\x13\x00\x0f\x02"
                         "ab\x06\x05",
                         8);
    double rotation = 90, scaling = 2;
    char f64[8];
    std::memcpy(f64, &rotation, 8);
    expected.append(f64, 8);
    std::memcpy(f64, &scaling, 8);
    expected.append(f64, 8);
    // The anchor closes the record, here 10 for SE. The reflection has no bytes of its own; it
    // exists only as flag 0x08.
    expected.push_back('\x0a');
    EXPECT_EQ(record_bytes(Label("ab", {3, -2}, Label::SE, 90, 2, true)), expected);

    // Each field only when it differs from the default; NaN counts as set.
    EXPECT_EQ(record_bytes(Label("", {0, 1})).substr(2, 1), "\x01");
    // Position 2 is the flags byte, after the type id and the properties reference, each one byte
    // long here. A single changed field must set a single bit.
    EXPECT_EQ(record_bytes(Label("", {0, 0}, Label::NW, 1)).substr(2, 1), "\x02");
    EXPECT_EQ(record_bytes(Label("", {0, 0}, Label::NW, std::numeric_limits<double>::quiet_NaN())).substr(2, 1),
              "\x02");
    EXPECT_EQ(record_bytes(Label("", {0, 0}, Label::NW, 0, std::numeric_limits<double>::quiet_NaN())).substr(2, 1),
              "\x04");
    EXPECT_EQ(record_bytes(Label("", {0, 0}, Label::NW, 0, 1, true)).substr(2, 1), "\x08");
}

TEST(LabelQlf, FileRoundTrip) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The explicit length of 11 keeps the NUL and what follows it in the text. Anchor 3 has no
    // name, yet it must come back as 3, since the file stores the number and not the name.
    const Label cases[] = {
        Label(),
        Label("ab", {3, -2}, Label::SE, 90, 2, true),
        Label(std::string("nul\0inside\xff", 11), {int64_max, int64_min + 1}, Label::O, nan, -0.0),
        Label("", {0, 0}, static_cast<Label::Anchor>(3), 0, 1, true),
        Label(std::string(5000, 'x'), {1, 0}, Label::S, 1e-300, 1e300),
    };
    for (const Label& source : cases) {
        auto label = std::make_shared<Label>(source);
        label->set_properties(make_properties());
        ErrorHandler error;
        auto back = qlf_round_trip(label, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(error.ok()) << error.message;
        expect_same(*back, source);
        ASSERT_TRUE(back->properties());
        EXPECT_EQ(*back->properties(), *label->properties());
    }
}

TEST(LabelQlf, ReaderRules) {
    // Bits 4 to 7 of the flags are ignored; the anchor byte is taken as stored.
    RecordReader high_bits(std::string("\x13\x00\xf8\x00\x07", 5));
    ErrorHandler error;
    auto label = qlf_read(*high_bits.stream, error, static_cast<Label*>(nullptr));
    ASSERT_TRUE(label) << error.message;
    EXPECT_TRUE(label->x_reflection);
    EXPECT_EQ(label->origin, (Point{0, 0}));
    EXPECT_EQ(label->rotation, 0);
    EXPECT_EQ(label->scaling, 1);
    EXPECT_EQ(static_cast<int>(label->anchor), 7);

    struct Case {
        const char* name;
        std::string record;
        int version;  // stored class version of type 19
        const char* message;
        bool read;
    };
    // The type id and its version are checked before the rest of the record. 0x0e is 14, a
    // Polygon, and a label of version 1 is refused because the reader knows versions up to 0. In
    // the last row the properties reference 5 points to nothing in the stream.
    const Case cases[] = {
        {"other type", std::string("\x0e\x00\x00\x00\x00", 5), 0, "Expected type 'Label <= 0' , found 'Polygon == 0'.", false},
        {"newer version", std::string("\x13\x00\x00\x00\x00", 5), 1, "Expected type 'Label <= 0' , found 'Label == 1'.", false},
        {"empty", "", 0, "Truncated or corrupted Label record in qlf stream.", false},
        // A text length of 2^32 - 1 bytes with nothing behind it.
        {"impossible text length", std::string("\x13\x00\x00\xf0\xff\xff\xff\xff\x00", 9), 0,
         "Truncated or corrupted Label record in qlf stream.", false},
        {"unknown properties", std::string("\x13\x05\x00\x00\x00", 5), 0,
         "Object not found in data: unknown location 0x5", false},
    };
    for (const auto& c : cases) {
        RecordReader reader(c.record);
        // Set after the stream was opened, so it replaces whatever version the header gave for
        // labels.
        reader.stream->type_versions[19] = static_cast<uint8_t>(c.version);
        ErrorHandler e;
        // A fresh reader and error handler per row keep a failed read from affecting the next one.
        auto result = qlf_read(*reader.stream, e, static_cast<Label*>(nullptr));
        EXPECT_EQ(result != nullptr, c.read) << c.name;
        EXPECT_EQ(e.message, c.message) << c.name;
    }
}

TEST(LabelQlf, EveryTruncationFails) {
    const std::string record = record_bytes(Label("abc", {300, -7}, Label::E, 12.5, 3, true));
    // Stops one byte short of the whole record. All optional fields are present, so the cuts fall
    // inside or between each kind of field, and the longest prefix lacks just the anchor.
    for (size_t length = 0; length < record.size(); ++length) {
        RecordReader reader(record.substr(0, length));
        ErrorHandler error;
        EXPECT_FALSE(qlf_read(*reader.stream, error, static_cast<Label*>(nullptr))) << length;
        EXPECT_EQ(error.message, "Truncated or corrupted Label record in qlf stream.") << length;
    }
    // The uncut record has to read back correctly; this shows that the failures above come from
    // the cut and not from the record itself.
    RecordReader whole(record);
    ErrorHandler error;
    auto label = qlf_read(*whole.stream, error, static_cast<Label*>(nullptr));
    ASSERT_TRUE(label) << error.message;
    expect_same(*label, Label("abc", {300, -7}, Label::E, 12.5, 3, true));
}

TEST(LabelQlf, CorruptFileNeverCrashes) {
    auto label = std::make_shared<Label>("corrupt me", Point{-99999, 123456}, Label::N, 33, 0.25, true);
    label->set_properties(make_properties());
    uint64_t offset = 0;
    ErrorHandler write_error;
    const std::string bytes =
        qlf_file([&](QlfStream& s) { offset = s.store_object(label, true, write_error); }, write_error);
    ASSERT_TRUE(write_error.ok()) << write_error.message;
    ASSERT_GT(offset, 0u);
    // Every byte of the label record, replaced by a few telling values.
    const size_t record_end = std::min<size_t>(bytes.size(), offset + 40);
    for (size_t at = offset; at < record_end; ++at) {
        for (unsigned char value : {0x00, 0x01, 0x13, 0x7f, 0x80, 0xf0, 0xff}) {
            // Starts again from the intact file, so that just one byte is wrong at a time.
            std::string damaged = bytes;
            damaged[at] = static_cast<char>(value);
            ErrorHandler error;
            auto result = qlf_load<Label>(damaged, offset, error);
            // A damaged file may still load, for instance when only a letter of the text has
            // changed. The rule is that a null result comes with an error in the handler.
            if (!result) EXPECT_TRUE(error.has_error()) << at << " " << int(value);
        }
    }
}
