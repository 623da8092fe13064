// Terminals (type 23): text forms, equality, content keys, transformed and
// deep copies, SVG, and both stored forms.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/StructureDispatch.hpp"
#include "object/Config.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "path/Path.hpp"
#include "port/TerminalFiles.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// The first value is the grid step. With 1, integer coordinates stay as given, so expected numbers
// can be worked out by hand; the transform test uses 1000 instead to force snapping.
constexpr Settings unit_grid{1, 500};

// Each call makes a new object, so a test can tell equal content from the same pointer. Passing x
// = 1 gives a rectangle that differs from the default one by a single unit.
std::shared_ptr<Rectangle> rectangle(int64_t x = 0) {
    return std::make_shared<Rectangle>(Point{x, 0}, Point{2000, 1000}, 0.0);
}

// One entry, "n", holding a list with a single value. The object is new on each call, so two
// terminals never share it by accident.
std::shared_ptr<Properties> tagged(int64_t value) {
    auto p = std::make_shared<Properties>();
    p->entries["n"] = {PropertyValue(value)};
    return p;
}

// A structure whose bounds cannot be found.
struct Unbounded : Rectangle {
    // The base gets an ordinary rectangle, so the failure comes from the override of bounds alone.
    Unbounded() : Rectangle(Point{0, 0}, Point{10, 10}, 0.0) {}
    // Failure travels through the handler; the returned default bounds say nothing about it, so a
    // caller has to check the handler before using them.
    Bounds bounds(const Settings&, ErrorHandler& error) const override {
        error.error("no bounds");
        return {};
    }
};

// The SVG flags of the configuration, restored afterwards.
struct SvgFlags {
    // The initialisers read the global config at construction, so the object must be created
    // before a test changes either flag.
    bool names = config.svg_port_names, reference_names = config.svg_reference_port_names;
    // Running in the destructor, the restore also happens when a test returns early, and tests
    // that run later in the same process see the flags they expect.
    ~SvgFlags() {
        config.svg_port_names = names;
        config.svg_reference_port_names = reference_names;
    }
};

}  // namespace

TEST(Terminal, TextForms) {
    auto rect = rectangle();
    Terminal on_layer({1, 0}, rect);
    EXPECT_EQ(on_layer.str(true), "Terminal(routing_layer=(1, 0), structure=" + rect->str(true) + ")");
    // The largest 32-bit layer must print as an unsigned number, not as -1. The 40 characters end
    // just after the layer pair and its comma, before the structure's text.
    EXPECT_EQ(Terminal({4294967295u, 7}, rect).str(true).substr(0, 40), "Terminal(routing_layer=(4294967295, 7), ");

    // x spans -3 to 0: the half truncates toward zero before scaling.
    auto triangle = std::make_shared<Polygon>(Contour{{-3, 0}, {0, 0}, {0, 4}}, std::vector<Contour>{}, 1);
    // Centre x is (-3 + 0) / 2 = -1 in integer division, y is (0 + 4) / 2 = 2, and one unit prints
    // as 1e-05. Rounding down instead would give -2e-05 for x.
    EXPECT_EQ(Terminal({1, 0}, triangle).str(false, unit_grid), "Terminal at (-1e-05, 2e-05)");
    // This call passes no error handler, so the message from bounds becomes part of the text
    // itself.
    EXPECT_EQ(Terminal({1, 0}, std::make_shared<Unbounded>()).str(false), "Terminal with invalid structure:no bounds");
    EXPECT_EQ(Terminal().str(false), "Terminal without structure");
    EXPECT_EQ(Terminal().str(true), "Terminal(routing_layer=(0, 0), structure=None)");
}

TEST(Terminal, EqualityComparesLayerAndStructureOnly) {
    Terminal a({1, 2}, rectangle());
    Terminal b({1, 2}, rectangle());
    // Properties go on one side alone, so the equality below holds just because they are left out
    // of the comparison. The two rectangles are separate objects, so structures are compared by
    // content.
    b.set_properties(tagged(1));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == Terminal({1, 3}, rectangle()));
    EXPECT_FALSE(a == Terminal({1, 2}, rectangle(1)));
    EXPECT_FALSE(a == Terminal({1, 2}, nullptr));
    // Two absent structures count as equal, while an absent and a present one do not, so the
    // comparison must deal with null before it looks at content.
    EXPECT_TRUE(Terminal({1, 2}, nullptr) == Terminal({1, 2}, nullptr));
}

TEST(Terminal, ContentKey) {
    auto rect = rectangle();
    std::string rect_key;
    ContentKeyTable table;
    ASSERT_TRUE(rect->append_content_key(rect_key, table));

    std::string key;
    EXPECT_TRUE(Terminal({0x01020304, 0x0a0b0c0d}, rect).append_content_key(key, table));
    // Type byte 0x17 (23), then the two layer numbers as four bytes each, lowest byte first, then
    // 1 for "has a structure", then the structure's own key: 1 + 4 + 4 + 1 = 10 bytes before
    // rect_key.
    EXPECT_EQ(key, std::string("\x17\x04\x03\x02\x01\x0d\x0c\x0b\x0a\x01", 10) + rect_key);

    // Equal content, equal keys; another structure, another key.
    std::string same, other;
    Terminal({0x01020304, 0x0a0b0c0d}, rectangle()).append_content_key(same, table);
    Terminal({0x01020304, 0x0a0b0c0d}, rectangle(1)).append_content_key(other, table);
    EXPECT_EQ(same, key);
    EXPECT_NE(other, key);

    std::string bare;
    EXPECT_TRUE(Terminal({1, 0}, nullptr).append_content_key(bare, table));
    // The same 10-byte head with a final 0 for "no structure" and nothing after it. The length has
    // to be given, since a string built from the bare literal would stop at the first zero byte.
    EXPECT_EQ(bare, std::string("\x17\x01\0\0\0\0\0\0\0\0", 10));

    // A path has no key of its own, so neither has its terminal.
    auto path = std::make_shared<Path>(Point{0, 0}, 1000, 0, Vec2{0, 0}, std::array<bool, 2>{false, false}, false, 1);
    std::string path_key;
    EXPECT_FALSE(Terminal({1, 0}, path).append_content_key(path_key, table));
}

TEST(Terminal, TransformedCopyMovesACopyOfTheStructure) {
    // Rotated by 30 degrees, the corners leave the grid: the copy snaps with
    // the settings it is given, as the structure's own transform does.
    const Settings coarse{1000, 500};
    auto triangle = std::make_shared<Polygon>(Contour{{0, 0}, {10000, 0}, {0, 5000}}, std::vector<Contour>{}, 1);
    Terminal source({3, 4}, triangle);
    source.set_properties(tagged(1));
    const std::string before = triangle->str(true);

    ErrorHandler error;
    // Here the flag comes before the angle and the scale, but in the structure's transform below
    // it comes last. Bool and double convert into each other silently, so a mixed-up order would
    // still compile.
    auto moved = source.transformed_copy({10000, -20000}, true, 30.0, 2.0, coarse, error);
    ASSERT_TRUE(moved) << error.message;
    EXPECT_TRUE(error.ok());
    // The expected shape is built by the structure's own copy and transform with the same coarse
    // settings, so both sides snap to the same grid.
    auto expected = triangle->copy(coarse);
    expected->transform({10000, -20000}, 30.0, 2.0, true, coarse, error);
    EXPECT_TRUE(structures_equal(*moved->structure, *expected));
    EXPECT_NE(moved->structure, source.structure);
    EXPECT_EQ(moved->routing_layer, (Layer{3, 4}));
    // A transformed copy keeps the layer but drops the properties, unlike the copy constructor and
    // copy(), which carry them over.
    EXPECT_FALSE(moved->properties());
    EXPECT_EQ(triangle->str(true), before);

    ErrorHandler missing;
    EXPECT_FALSE(Terminal().transformed_copy({0, 0}, false, 0.0, 1.0, unit_grid, missing));
    EXPECT_EQ(missing.message, "Terminal without a structure.");
}

TEST(Terminal, CopiesShareOrCopyTheStructure) {
    auto shared = rectangle();
    auto first = std::make_shared<Terminal>(Layer{1, 0}, shared);
    auto second = std::make_shared<Terminal>(Layer{2, 0}, shared);
    first->set_properties(tagged(5));

    // The copy constructor keeps the structure pointer but gives the new terminal its own
    // properties object, equal in content, and its own id.
    Terminal shallow(*first);
    EXPECT_EQ(shallow.structure, shared);
    ASSERT_TRUE(shallow.properties());
    EXPECT_NE(shallow.properties(), first->properties());
    EXPECT_EQ(*shallow.properties(), *first->properties());
    EXPECT_NE(shallow.ensure_id(), first->ensure_id());

    // copy() goes one step further: the structure is duplicated too, so changing one terminal's
    // shape leaves the other alone.
    auto independent = first->copy(unit_grid);
    EXPECT_NE(independent->structure, shared);
    EXPECT_TRUE(*independent == *first);
    EXPECT_EQ(*independent->properties(), *first->properties());

    // One deep copy: a terminal met twice is copied once, and a structure
    // shared by two terminals stays shared in their copies.
    DeepCopyMap memo;
    auto a = copy_terminal(first, memo);
    auto b = copy_terminal(second, memo);
    // The memo returns the earlier result for a source it has already seen, here the very same
    // pointer. Using a new memo per call would lose this and split the shared structure in two.
    EXPECT_EQ(copy_terminal(first, memo), a);
    EXPECT_EQ(a->structure, b->structure);
    EXPECT_NE(a->structure, shared);
    EXPECT_TRUE(*a == *first && *b == *second);
    EXPECT_EQ(*a->properties(), *first->properties());
    // A source without properties yields a copy without them, not one with an empty set.
    EXPECT_FALSE(b->properties());
}

TEST(Terminal, Svg) {
    SvgFlags restore;
    // The rectangle is placed at x = 3000, which at 1e-05 per unit gives the 0.030000 in the
    // label's translate. The label's class carries the layer pair as label_1_0.
    Terminal terminal({1, 0}, std::make_shared<Rectangle>(Point{3000, 0}, Point{2000, 1000}, 0.0));
    const std::string label = "<g transform=\"translate(0.030000 0.000000)\"><text class=\"label label_1_0\"";
    // The own flag picks which setting counts: names when true, reference_names when false. The
    // two settings are opposite in each row, so reading the wrong one flips the expected label.
    // Dashing follows own alone, whether or not a label is drawn.
    struct Case {
        bool own, names, reference_names;
        bool labelled;
        const char* class_name;
    };
    const Case cases[] = {
        {true, true, false, true, "class=\"terminal\""},
        {true, false, true, false, "class=\"terminal\""},
        {false, true, false, false, "class=\"terminal dashed\""},
        {false, false, true, true, "class=\"terminal dashed\""},
    };
    for (const Case& c : cases) {
        config.svg_port_names = c.names;
        config.svg_reference_port_names = c.reference_names;
        ErrorHandler error;
        const std::string svg = terminal.to_svg(true, "a<b", c.own, Settings{}, error);
        EXPECT_TRUE(error.ok()) << error.message;
        // The label must come first in the output, ahead of the shape, which is why the start of
        // the string is checked and not just its presence.
        EXPECT_EQ(svg.starts_with(label), c.labelled) << svg;
        EXPECT_EQ(svg.find("a&lt;b") != std::string::npos, c.labelled) << svg;
        // The closing quote in class_name matters: without it, a plain "terminal" would also match
        // the dashed form.
        EXPECT_NE(svg.find(c.class_name), std::string::npos) << svg;
    }

    // The picture of the terminal alone: a document, unnamed.
    config.svg_port_names = true;
    // The last case left the names flag off. It is turned on again just above, so that the missing
    // text element below is due to the empty name and not to the flag.
    ErrorHandler error;
    const std::string document = terminal.to_svg(false, "", true, Settings{}, error);
    EXPECT_TRUE(document.starts_with("<?xml"));
    EXPECT_NE(document.find("<rect class=\"terminal\""), std::string::npos);
    EXPECT_EQ(document.find("<text"), std::string::npos);

    ErrorHandler failing;
    // When the bounds fail, the result is an empty string and the structure's message reaches the
    // caller's handler unchanged.
    EXPECT_EQ(Terminal({1, 0}, std::make_shared<Unbounded>()).to_svg(false, "x", true, Settings{}, failing), "");
    EXPECT_EQ(failing.message, "no bounds");
}

TEST(TerminalFiles, JsonForm) {
    auto terminal = std::make_shared<Terminal>(
        Layer{3, 4294967295u},
        std::make_shared<Polygon>(Contour{{0, 0}, {1000, 0}, {0, 500}}, std::vector<Contour>{}, 100));
    terminal->set_properties(tagged(7));
    ErrorHandler error;
    Store collect(error);
    const json form = json_write(collect, *terminal, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Twelve characters cover the brace, the quote and the word properties, so no other key may
    // come before it in the dumped text.
    EXPECT_EQ(store_dump(form).substr(0, 12), "{\"properties");
    EXPECT_EQ(form.at("type"), 23);
    EXPECT_EQ(form.at("type_version"), "0.0");
    EXPECT_EQ(form.at("routing_layer"), json::array({3, 4294967295u}));
    // The structure is embedded whole, in the same form it has when written by itself, not as a
    // reference.
    EXPECT_EQ(form.at("structure"), json_write(collect, *terminal->structure, error));

    // Through a whole store document, as the module writes it.
    auto read = store_round_trip(error, terminal);
    // One object goes in and one comes back: the embedded structure is not listed as an object of
    // its own.
    ASSERT_EQ(read.size(), 1u) << error.message;
    auto loaded = std::dynamic_pointer_cast<Terminal>(read[0]);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == *terminal);
    EXPECT_EQ(*loaded->properties(), *terminal->properties());

    // A terminal without a structure could not be read back: not written.
    ErrorHandler missing;
    // The refusal shows twice, as a null JSON value and as a message in the handler.
    EXPECT_TRUE(json_write(collect, Terminal(), missing).is_null());
    EXPECT_EQ(missing.message, "Terminal without a structure.");
}

TEST(TerminalFiles, JsonReaderRefusesBadForms) {
    ErrorHandler error;
    Store collect(error);
    const json good = json_write(collect, Terminal({1, 0}, rectangle()), error);
    ASSERT_TRUE(error.ok());
    // A well-formed record of the wrong kind, so the case below fails on its type and not on its
    // contents.
    const json label = json_write(collect, Label("x", Point{0, 0}), error);

    // The reader fails in two ways. A wrong type or an unusable structure gives a null result and
    // a message; a malformed layer or a missing key throws. Code that calls it has to be ready for
    // both.
    struct Case {
        const char* what;
        json form;
        const char* message;  // null: the reader throws
    };
    // Changes one key in a copy of the good form, so each case has a single defect and the failure
    // can be put down to it.
    auto with = [&](const char* key, json value) {
        json form = good;
        form[key] = std::move(value);
        return form;
    };
    json without_properties = good;
    // The key is required even for a terminal that has no properties, as this one has none.
    without_properties.erase("properties");
    const Case cases[] = {
        {"port type", with("type", 20), "Expected type 'Terminal', found 'Port'."},
        {"no structure", with("structure", nullptr), "Terminal record without a structure."},
        {"label as structure", with("structure", label), "Expected structure type, found 'Label'."},
        {"negative layer", with("routing_layer", json::array({-1, 0})), nullptr},
        {"layer beyond 32 bits", with("routing_layer", json::array({0, 4294967296})), nullptr},
        {"short layer", with("routing_layer", json::array({1})), nullptr},
        {"text layer", with("routing_layer", "a"), nullptr},
        {"missing properties", without_properties, nullptr},
        {"not an object", json::array({23}), nullptr},
    };
    for (const Case& c : cases) {
        ErrorHandler report;
        if (c.message) {
            // The null pointer carries no object; its type tells json_read which kind to read.
            EXPECT_FALSE(json_read(collect, c.form, report, static_cast<Terminal*>(nullptr))) << c.what;
            EXPECT_EQ(report.message, c.message) << c.what;
        } else {
            EXPECT_ANY_THROW(json_read(collect, c.form, report, static_cast<Terminal*>(nullptr))) << c.what;
        }
    }
}

TEST(TerminalFiles, QlfRecordsShareTheirStructure) {
    auto shared = rectangle();
    auto first = std::make_shared<Terminal>(Layer{4294967295u, 1}, shared);
    auto second = std::make_shared<Terminal>(Layer{2, 0}, shared);
    first->set_properties(tagged(3));
    ErrorHandler error;
    // store_object returns the location of the record it wrote, and the reader needs it to find
    // the terminal again. Zero means nothing was stored, as the last check of this test shows.
    uint64_t at_first = 0, at_second = 0;
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            at_first = s.store_object(first, true, error);
            at_second = s.store_object(second, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Both terminals are loaded through this one reader. That is what lets them end up with the
    // same structure object and not two equal ones.
    auto reader = qlf_reader(bytes, error);
    auto a = reader->load_object<Terminal>(at_first, true, "Terminal", error);
    auto b = reader->load_object<Terminal>(at_second, true, "Terminal", error);
    ASSERT_TRUE(a && b) << error.message;
    EXPECT_TRUE(*a == *first && *b == *second);
    EXPECT_EQ(a->structure, b->structure);
    EXPECT_EQ(*a->properties(), *first->properties());
    EXPECT_FALSE(b->properties());

    ErrorHandler missing;
    qlf_file([&](QlfStream& s) { EXPECT_EQ(s.store_object(std::make_shared<Terminal>(), true, missing), 0u); },
             missing);
    EXPECT_EQ(missing.message, "Terminal without a structure.");
}

TEST(TerminalFiles, QlfReaderRefusesBadRecords) {
    // Type byte, no properties, then the given body.
    auto record = [](auto&& body) {
        std::ostringstream out;
        write_u8(out, 23);
        write_varint(out, 0);
        body(out);
        return out.str();
    };
    const std::string truncated = "Truncated or corrupted Terminal record in qlf stream.";
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"structure offset 0",
         record([](std::ostream& o) { write_varint(o, 1); write_varint(o, 0); write_varint(o, 0); }),
         "Structure required, but no location provided. Invalid qlf file."},
        {"structure at the record itself",
         record([](std::ostream& o) { write_varint(o, 1); write_varint(o, 0); write_varint(o, 26); }),
         "Structure at 0x1a is self-referencing. Invalid file."},
        {"unknown structure offset",
         record([](std::ostream& o) { write_varint(o, 1); write_varint(o, 0); write_varint(o, 5000); }),
         "Structure not found in data: unknown location 0x1388"},
        {"layer beyond 32 bits",
         record([](std::ostream& o) { write_varint(o, uint64_t{1} << 32); write_varint(o, 0); write_varint(o, 0); }),
         truncated},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        // The record sits at location 26, which is 0x1a in the self-reference message; likewise
        // 5000 is 0x1388. In the oversized layer case the structure location is 0 as well, yet the
        // truncation message is expected, so the layer must be checked first.
        EXPECT_FALSE(qlf_load<Terminal>(file_with_record(c.bytes, 23), 26, error)) << c.what;
        EXPECT_EQ(error.message, c.message) << c.what;
    }

    // Cut anywhere, the record fails cleanly (what follows the cut is the
    // file's object table, read as the record's rest).
    const std::string whole =
        record([](std::ostream& o) { write_varint(o, 300); write_varint(o, 70000); write_varint(o, 26); });
    // Starts at 1 so that the type byte is always there, and stops short of the full record. Since
    // 300 and 70000 need more than one byte, some cuts fall inside a number.
    for (size_t size = 1; size < whole.size(); ++size) {
        ErrorHandler error;
        EXPECT_FALSE(qlf_load<Terminal>(file_with_record(whole.substr(0, size), 23), 26, error)) << size;
        // Just the presence of an error is checked, because the message depends on how the bytes
        // after the cut happen to decode.
        EXPECT_TRUE(error.has_error()) << size;
    }
}
