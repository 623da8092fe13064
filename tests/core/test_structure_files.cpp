// Planar structures: equality across kinds, the JSON forms and design-file
// records of rectangles and polygons, and their dispatch by kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "files/PropertiesFiles.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/StructureDispatch.hpp"
#include "geometry_support.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// A unit grid keeps the written coordinates as they are.
class StructureFilesTest : public ::testing::Test {
protected:
    // The first value is the grid that tests pass on as settings.grid. With a coarser one,
    // coordinates such as 10 or 130 would be snapped while a polygon is read, and the exact
    // comparisons below would no longer hold.
    Settings settings{1, 500};
};

// One entry holds a string and a nested list that mixes an integer with a double, so a round trip
// has to keep nesting and both number kinds. Each call builds a new object, which is why results
// are compared by value and not by pointer.
std::shared_ptr<Properties> sample_properties() {
    auto p = std::make_shared<Properties>();
    p->entries["name"] = {PropertyValue(std::string("wg")), PropertyValue(PropertyValue::List{int64_t{1}, 2.5})};
    return p;
}

// The corners run from the origin along x first. RecordBytes and PolygonJsonForm spell out this
// order, so another start or direction would change their expected values.
std::shared_ptr<Polygon> square(int64_t side) {
    return std::make_shared<Polygon>(Contour{{0, 0}, {side, 0}, {side, side}, {0, side}}, std::vector<Contour>{}, 1);
}

// Class readers with the argument order the tests were written in.
std::shared_ptr<Rectangle> read_rectangle(Store& store, const json& value, ErrorHandler& error) {
    // The typed null pointer holds no object; its type alone selects the json_read overload for
    // rectangles.
    return json_read(store, value, error, static_cast<Rectangle*>(nullptr));
}

std::shared_ptr<Polygon> read_polygon(const json& value, Store& store, ErrorHandler& error) {
    return json_read(store, value, error, static_cast<Polygon*>(nullptr));
}

// Through the structure dispatch.
json dispatch_to_json(Store& store, const Structure& structure, ErrorHandler& error) {
    // The parameter is a Structure reference, so overload resolution sees only the base type, even
    // for a Rectangle argument. Calling json_write directly with a Rectangle picks the overload by
    // that class instead.
    return json_write(store, structure, error);
}

std::shared_ptr<Structure> dispatch_from_json(Store& store, const json& value, ErrorHandler& error) {
    // Asking for the base type leaves the reader to find the class from the "type" value in the
    // JSON, so tests cast the result back to the class they expect.
    return json_read(store, value, error, static_cast<Structure*>(nullptr));
}

// Takes ints because values above 0x7F, such as 0xC0, may not fit a signed char in a braced list.
// Appending one char at a time also keeps zero bytes, where a C string would end at the first one.
std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The record bytes of one object written without index and configuration.
std::string record_bytes(const std::shared_ptr<Structure>& structure) {
    // EXPECT is used because the ASSERT macros return without a value and so need a void function.
    // The first 26 bytes come before the record and are cut off; substr throws std::out_of_range
    // if the output is shorter than that.
    ErrorHandler error;
    std::string bytes = qlf_content_bytes(structure, false, false, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return bytes.substr(26);
}

// Presence is compared first, so the dereference below happens only when both sides have
// properties; two objects without properties count as the same. A failed ASSERT leaves this helper
// only, and the calling test goes on.
void expect_same_properties(const BaseType& a, const BaseType& b) {
    ASSERT_EQ(static_cast<bool>(a.properties()), static_cast<bool>(b.properties()));
    if (a.properties()) EXPECT_TRUE(*a.properties() == *b.properties());
}

}  // namespace

// ---------------------------------------------------------------------------
// Equality

TEST_F(StructureFilesTest, RectangleEquality) {
    struct Case {
        Rectangle a, b;
        bool equal;
    };
    // Rotations a multiple of 180 degrees apart are equal: 370 - 10 = 360 and 10 - (-170) = 180
    // both match. A quarter turn does not match even where the outline is the same, and neither
    // does a swap of width and height.
    const Case cases[] = {
        {{{0, 0}, {4, 2}, 0.0}, {{0, 0}, {4, 2}, 180.0}, true},
        {{{0, 0}, {4, 4}, 0.0}, {{0, 0}, {4, 4}, 90.0}, false},  // even a square
        {{{0, 0}, {4, 2}, 10.0}, {{0, 0}, {4, 2}, 370.0}, true},
        {{{0, 0}, {4, 2}, 10.0}, {{0, 0}, {4, 2}, -170.0}, true},
        {{{0, 0}, {4, 2}, 10.0}, {{0, 0}, {4, 2}, 10.5}, false},
        {{{0, 0}, {4, 2}, 0.0}, {{1, 0}, {4, 2}, 0.0}, false},
        {{{0, 0}, {4, 2}, 0.0}, {{0, 0}, {2, 4}, 0.0}, false},
        {{{0, 0}, {4, 2}, 0.0}, {{0, 0}, {-4, 2}, 0.0}, true},  // sizes are kept non-negative
    };
    for (const Case& c : cases) {
        EXPECT_EQ(structures_equal(c.a, c.b), c.equal) << c.a.str(true) << " vs " << c.b.str(true);
        // Both orders are checked, as equality has to be symmetric.
        EXPECT_EQ(structures_equal(c.b, c.a), c.equal);
    }
    // NaN compares unequal to itself, so a comparison of the rotations alone would give false
    // here; the result has to come from the two arguments being one object.
    Rectangle nan({0, 0}, {4, 2}, std::nan(""));
    EXPECT_TRUE(structures_equal(nan, nan));  // the same object
}

TEST_F(StructureFilesTest, PolygonEquality) {
    const Contour outer{{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    // The corners of outer in the same direction, starting one corner later. The comparison goes
    // corner by corner and does not look for a matching start.
    const Contour turned{{100, 0}, {100, 100}, {0, 100}, {0, 0}};
    const Contour hole{{10, 10}, {10, 20}, {20, 20}, {20, 10}};
    const Contour other_hole{{30, 30}, {30, 40}, {40, 40}, {40, 30}};
    struct Case {
        Polygon a, b;
        bool equal;
    };
    const int64_t g = settings.grid;
    // Holes are compared in order as well, so the last case differs although both polygons have
    // the same two holes.
    const Case cases[] = {
        {{outer, {}, g}, {outer, {}, g}, true},
        {{outer, {}, g}, {turned, {}, g}, false},  // same shape, other start
        {{outer, {hole}, g}, {outer, {hole}, g}, true},
        {{outer, {hole}, g}, {outer, {}, g}, false},
        {{outer, {hole}, g}, {outer, {other_hole}, g}, false},
        {{outer, {hole, other_hole}, g}, {outer, {other_hole, hole}, g}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(structures_equal(c.a, c.b), c.equal);

    // Kinds differ even where the corners agree.
    Rectangle r({50, 50}, {100, 100}, 0.0);
    ErrorHandler error;
    // Centre (50, 50) with size (100, 100) reaches from 0 to 100 on both axes, so only the kind
    // tells the two shapes apart.
    Polygon same_corners = r.to_polygon(settings, error);
    EXPECT_FALSE(structures_equal(r, same_corners));
    EXPECT_FALSE(structures_equal(same_corners, r));
}

// ---------------------------------------------------------------------------
// JSON forms

TEST_F(StructureFilesTest, RectangleJsonForm) {
    ErrorHandler error;
    Store store(error);
    // Settings are assigned after the store is built and before anything is read, since polygon
    // reading takes its grid from them.
    store.settings = settings;
    Rectangle r({1, -2}, {3, 4}, 30.0);
    // The expected text is parsed first, so key order and white space play no part in the
    // comparison.
    EXPECT_EQ(json_write(store, r, error),
              json::parse(R"({"center":[1,-2],"properties":null,"rotation":30.0,"size":[3,4],"type":12,
                              "type_version":"0.0"})"));
    r.set_properties(sample_properties());
    json written = dispatch_to_json(store, r, error);
    // The nested value has to be the same JSON that the properties give when written on their own.
    EXPECT_EQ(written["properties"], json_write(store, *r.properties(), error));

    // The cast yields null if the dispatch built another kind, and the assertion below then stops
    // the test before the pointer is used.
    auto read = std::dynamic_pointer_cast<Rectangle>(dispatch_from_json(store, written, error));
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == r);
    // Checked apart from equality, which would also accept 210 degrees for 30.
    EXPECT_EQ(read->rotation(), 30.0);
    expect_same_properties(*read, r);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST_F(StructureFilesTest, RectangleJsonReading) {
    ErrorHandler error;
    Store store(error);
    store.settings = settings;
    // Number kinds may differ from the written form: the type given as 12.0 still counts as 12,
    // and the integer -5 becomes a double rotation.
    auto read = read_rectangle(
        store, json::parse(R"({"center":[1.9,-1.9],"properties":null,"rotation":-5,"size":[-4,2],"type":12.0})"),
        error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->center(), (Point{1, -1}));  // fractions cut toward zero
    EXPECT_EQ(read->size(), (Point{-4, 2}));     // kept as stored
    EXPECT_EQ(read->rotation(), -5.0);
    EXPECT_TRUE(error.ok());

    // The object has no other keys, yet the result is null and not an exception, so the type is
    // checked before the remaining values are fetched.
    EXPECT_FALSE(read_rectangle(store, json::parse(R"({"type":13})"), error));
    EXPECT_EQ(error.message, "Expected type 'Rectangle', found 'Circle'.");

    // A properties value of another type yields no rectangle.
    ErrorHandler wrong;
    // A wrong type inside the nested value is reported through the handler as well, and the whole
    // rectangle is given up.
    EXPECT_FALSE(read_rectangle(
        store,
        json::parse(R"({"center":[0,0],"properties":{"data":[],"type":5},"rotation":0,"size":[1,1],"type":12})"),
        wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Properties', found 'Native'.");

    const json good = json::parse(R"({"center":[0,0],"properties":null,"rotation":0,"size":[1,1],"type":12})");
    struct Case {
        const char* key;
        json value;
        bool out_of_range;
    };
    // In nlohmann::json an index past the end of an array raises out_of_range: [1] has no second
    // element and [] has no first. Indexing a string or converting an array or text to a number
    // raises type_error instead.
    const Case cases[] = {
        {"center", json::array({1}), true},  {"size", json::array(), true},
        {"center", "x", false},              {"rotation", json::array(), false},
        {"size", json::array({1, "x"}), false},
    };
    for (const Case& c : cases) {
        json value = good;
        value[c.key] = c.value;
        ErrorHandler e;
        if (c.out_of_range)
            EXPECT_THROW(read_rectangle(store, value, e), json::out_of_range) << c.key;
        else
            EXPECT_THROW(read_rectangle(store, value, e), json::type_error) << c.key;
    }
    // A key has to be present even when its value may be null, as with "properties"; leaving it
    // out throws and does not select a default.
    for (const char* key : {"center", "size", "rotation", "properties", "type"}) {
        json value = good;
        value.erase(key);
        ErrorHandler e;
        EXPECT_THROW(read_rectangle(store, value, e), json::out_of_range) << key;
    }
    // Text stands only for the numbers JSON cannot hold.
    json text = good;
    text["rotation"] = "x";
    ErrorHandler e;
    // This is a different failure from those above: the exceptions of nlohmann::json derive from
    // std::exception directly, so std::runtime_error would not match them.
    EXPECT_THROW(read_rectangle(store, text, e), std::runtime_error);
    text["rotation"] = "-inf";
    EXPECT_EQ(read_rectangle(store, text, e)->rotation(), -std::numeric_limits<double>::infinity());
}

TEST_F(StructureFilesTest, PolygonJsonForm) {
    ErrorHandler error;
    Store store(error);
    store.settings = settings;
    auto p = square(100000);
    // Corners are written as one flat list, x before y, so four corners give eight numbers.
    EXPECT_EQ(json_write(store, *p, error), json::parse(R"({"holes":[],"properties":null,"type":14,"type_version":"0.0",
                                                 "vertices":[0,0,100000,0,100000,100000,0,100000]})"));

    Polygon holed({{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {{{10, 10}, {10, 20}, {20, 20}}}, settings.grid);
    holed.set_properties(sample_properties());
    json written = dispatch_to_json(store, holed, error);
    // Each hole is a flat list of its own inside the outer list; this keeps the holes apart, as
    // three corners give six numbers with no count.
    EXPECT_EQ(written["holes"], json::parse("[[10,10,10,20,20,20]]"));
    auto read = std::dynamic_pointer_cast<Polygon>(dispatch_from_json(store, written, error));
    ASSERT_TRUE(read);
    EXPECT_TRUE(structures_equal(*read, holed));
    expect_same_properties(*read, holed);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST_F(StructureFilesTest, PolygonJsonReading) {
    ErrorHandler error;
    Store store(error);
    store.settings = settings;
    struct Case {
        const char* vertices;
        const char* holes;
        Contour outer;
        std::vector<Contour> expected_holes;
    };
    // Corners may come flat or as pairs. A third number in a pair and an odd number at the end,
    // here 99 and 7, are ignored. A last corner equal to the first is dropped, so [0,0,10,0,0,0]
    // leaves two corners. Holes given as null mean none, while a list entry that is no array still
    // counts as a hole.
    const Case cases[] = {
        {"[0,0,10,0,10,10]", "[]", {{0, 0}, {10, 0}, {10, 10}}, {}},
        {"[[0,0],[10,0],[10,10,99]]", "null", {{0, 0}, {10, 0}, {10, 10}}, {}},
        {"[0,0,10,0,10,10,7]", "[[1,1,2,2,1,2]]", {{0, 0}, {10, 0}, {10, 10}}, {{{1, 1}, {2, 2}, {1, 2}}}},
        {"[0,0,10,0,0,0]", "[3, {}]", {{0, 0}, {10, 0}}, {{}, {}}},  // cleaned; non-arrays give empty holes
        {"\"x\"", "[]", {}, {}},
        {"[]", "[]", {}, {}},
    };
    for (const Case& c : cases) {
        // The JSON is put together as text so that one table can hold arrays, null and plain
        // strings for the same key.
        json value = json::parse(std::string(R"({"properties":null,"type":14,"vertices":)") + c.vertices +
                                 R"(,"holes":)" + c.holes + "}");
        auto read = read_polygon(value, store, error);
        ASSERT_TRUE(read) << c.vertices;
        EXPECT_EQ(read->vertices(), c.outer) << c.vertices;
        EXPECT_EQ(read->holes(), c.expected_holes) << c.holes;
    }
    EXPECT_TRUE(error.ok());

    // Read against the grid of the store.
    store.settings.grid = 100;
    // With a grid of 100 the coordinate 130 becomes 100 and 1049 becomes 1000. The store keeps
    // this grid until the end of the test; the inputs that follow produce no corners, so it does
    // not affect them.
    auto snapped = read_polygon(
        json::parse(R"({"properties":null,"type":14,"vertices":[130,0,1000,0,1000,1049],"holes":[]})"), store,
        error);
    ASSERT_TRUE(snapped);
    EXPECT_EQ(snapped->vertices(), (Contour{{100, 0}, {1000, 0}, {1000, 1000}}));

    EXPECT_FALSE(read_polygon(json::parse(R"({"type":13})"), store, error));
    EXPECT_EQ(error.message, "Expected type 'Polygon', found 'Circle'.");

    // Empty lists are enough here, because the loop tests the presence of keys and not their
    // contents.
    const json good = json::parse(R"({"properties":null,"type":14,"vertices":[],"holes":[]})");
    for (const char* key : {"vertices", "holes", "properties", "type"}) {
        json value = good;
        value.erase(key);
        ErrorHandler e;
        EXPECT_THROW(read_polygon(value, store, e), json::out_of_range) << key;
    }
    ErrorHandler e;
    // Text inside the list throws, whereas text in place of the whole list was accepted above as
    // an empty contour.
    EXPECT_THROW(read_polygon(json::parse(R"({"properties":null,"type":14,"vertices":[0,"x"],"holes":[]})"),
                                    store, e),
                 json::type_error);
}

TEST_F(StructureFilesTest, JsonDispatchByType) {
    ErrorHandler error;
    Store store(error);
    store.settings = settings;
    struct Case {
        const char* value;
        const char* message;
    };
    // Type 19 is known but is no structure, so its name appears in the message. For 200 there is
    // no name, and the quotes stay empty. Both end in a null result and an error, not in an
    // exception.
    const Case cases[] = {
        {R"({"type":19})", "Expected structure type, found 'Label'."},
        {R"({"type":200})", "Expected structure type, found ''."},
    };
    for (const Case& c : cases) {
        ErrorHandler e;
        EXPECT_FALSE(dispatch_from_json(store, json::parse(c.value), e));
        EXPECT_EQ(e.message, c.message);
    }

    struct Throwing {
        const char* value;
        int id;
    };
    // The ids separate cases that share a class. 304 means a key lookup on something that is not
    // an object, 403 a missing key and 302 a value of the wrong type; 302 and 304 are both
    // type_error.
    const Throwing throwing[] = {{"[1, 2]", 304}, {"{}", 403}, {R"({"type":"x"})", 302}};
    for (const Throwing& t : throwing) {
        ErrorHandler e;
        try {
            dispatch_from_json(store, json::parse(t.value), e);
            // Reached only if the call returned normally; without this, input that raises nothing
            // would pass unnoticed.
            ADD_FAILURE() << t.value;
        } catch (const json::exception& ex) {
            EXPECT_EQ(ex.id, t.id) << t.value;
        }
    }
}

TEST_F(StructureFilesTest, StoreRoundTrip) {
    auto rectangle = std::make_shared<Rectangle>(Point{-5, 7}, Point{30, 40}, 12.5);
    rectangle->set_properties(sample_properties());
    auto polygon = std::make_shared<Polygon>(Contour{{0, 0}, {100, 0}, {100, 100}, {0, 100}},
                                             std::vector<Contour>{{{10, 10}, {10, 20}, {20, 20}}}, settings.grid);
    polygon->set_properties(sample_properties());

    ErrorHandler error;
    std::string rectangle_id;
    StoredDocument document = store_document(
        [&](Store& store) {
            // The rectangle is written through a base pointer and the polygon through its own
            // class, so both ways in are covered. The id is kept for the second read at the end of
            // the test.
            rectangle_id = store.write(std::shared_ptr<Structure>(rectangle), true, error);
            store.write(polygon, true, error);
        },
        error, settings);
    ASSERT_TRUE(error.ok()) << error.message;
    const auto& objects = document.content;
    // Only the two shapes appear as content, not their properties. The size is asserted before
    // indexing, and the order is that of the writes.
    ASSERT_EQ(objects.size(), 2u);
    auto r = std::dynamic_pointer_cast<Rectangle>(objects[0]);
    auto p = std::dynamic_pointer_cast<Polygon>(objects[1]);
    ASSERT_TRUE(r && p);
    EXPECT_TRUE(structures_equal(*r, *rectangle));
    EXPECT_TRUE(structures_equal(*p, *polygon));
    expect_same_properties(*r, *rectangle);
    expect_same_properties(*p, *polygon);
    // The same stored object through the planar-structure reader.
    EXPECT_EQ(document.loaded->read<Structure>(rectangle_id, true, "Structure", error), objects[0]);
}

// ---------------------------------------------------------------------------
// Design-file records

TEST_F(StructureFilesTest, RecordBytes) {
    struct Case {
        std::shared_ptr<Structure> structure;
        std::string expected;
    };
    std::string rotated = bytes_of({0x0C, 0x02, 0x03, 0x08, 0x04, 0x01});
    double ninety = 90.0;
    char raw[8];
    std::memcpy(raw, &ninety, 8);  // the format is little-endian, as is every supported machine
    // The length is given because the bytes of 90.0 include zeros, at which an append of a C
    // string would stop.
    rotated.append(raw, 8);
    // A rotation of -0.0 has to give the same bytes as 0.0, while 90.0 adds the eight bytes of the
    // double to the end of the record.
    const Case cases[] = {
        {square(100000), bytes_of({0x0E, 0x04, 0x00, 0x00, 0xC0, 0x66, 0x16, 0x00, 0x00, 0xC0, 0x66, 0x16, 0xC1,
                                   0x66, 0x16, 0x00, 0x00})},
        {square(10), bytes_of({0x0E, 0x04, 0x00, 0x00, 0x14, 0x00, 0x00, 0x14, 0x15, 0x00, 0x00})},
        {std::make_shared<Rectangle>(Point{1, -1}, Point{4, 2}, 0.0), bytes_of({0x0C, 0x02, 0x03, 0x08, 0x04, 0x00})},
        {std::make_shared<Rectangle>(Point{1, -1}, Point{4, 2}, -0.0), bytes_of({0x0C, 0x02, 0x03, 0x08, 0x04, 0x00})},
        {std::make_shared<Rectangle>(Point{1, -1}, Point{4, 2}, 90.0), rotated},
    };
    for (const Case& c : cases) EXPECT_EQ(record_bytes(c.structure), c.expected) << c.structure->str(true);
}

TEST_F(StructureFilesTest, QlfRoundTrip) {
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    ErrorHandler json_error;
    Store scratch(json_error);
    scratch.settings = settings;
    // A negative size has to come from JSON, whose reader keeps the sign; the constructor turns
    // sizes into magnitudes.
    auto negative_size = read_rectangle(
        scratch, json::parse(R"({"center":[3,4],"properties":null,"rotation":0,"size":[-6,-8],"type":12})"),
        json_error);
    ASSERT_TRUE(negative_size);

    // Later checks use positions in this list: 0 and 3 get properties, 1 has the negative zero,
    // and the last has the negative size. New entries must keep those places. The step from -big
    // to big is 2^64 - 2, which does not fit int64_t, so the large polygon tests coordinates whose
    // differences overflow.
    std::vector<std::shared_ptr<Structure>> structures = {
        std::make_shared<Rectangle>(Point{-5, 7}, Point{30, 40}, 12.5),
        std::make_shared<Rectangle>(Point{1, 2}, Point{3, 4}, -0.0),
        std::make_shared<Rectangle>(Point{-big, big}, Point{big, 0}, -1e300),
        square(100000),
        std::make_shared<Polygon>(Contour{{-big, -big}, {big, -big}, {big, big}, {-big + 1, big}},
                                  std::vector<Contour>{{{10, 10}, {10, 20}, {20, 20}}, {{-5, -5}, {-9, -1}, {-1, 0}}},
                                          settings.grid),
        std::make_shared<Polygon>(),
        negative_size,
    };
    // The other entries stay without properties, so the loop below also checks that a missing
    // value comes back as missing.
    structures[0]->set_properties(sample_properties());
    structures[3]->set_properties(sample_properties());

    ErrorHandler error;
    std::vector<uint64_t> offsets;
    std::string data = qlf_file(
        [&](QlfStream& stream) {
            // Offsets are collected in the order of structures, which lets one index serve both
            // lists below.
            for (const auto& s : structures) offsets.push_back(stream.store_object(s, false, error));
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;

    auto reader = qlf_reader(data, error, settings);
    ASSERT_TRUE(error.ok()) << error.message;
    for (size_t i = 0; i < structures.size(); ++i) {
        auto read = reader->load_object<Structure>(offsets[i], true, "Structure", error);
        ASSERT_TRUE(read) << i << ' ' << error.message;
        EXPECT_EQ(read->kind(), structures[i]->kind());
        expect_same_properties(*read, *structures[i]);
        // The last entry has its own check after the loop, because it does not come back with the
        // size it was written with.
        if (i + 1 == structures.size()) continue;
        EXPECT_TRUE(structures_equal(*read, *structures[i])) << read->str(true) << " vs " << structures[i]->str(true);
    }
    // The negative stored size reads back as its magnitude.
    auto sized = reader->load_object<Rectangle>(offsets.back(), true, "Rectangle", error);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->size(), (Point{6, 8}));
    auto unrotated = reader->load_object<Rectangle>(offsets[1], true, "Rectangle", error);
    ASSERT_TRUE(unrotated);
    // Zero and negative zero compare equal, so only the sign bit shows that the sign was dropped.
    EXPECT_FALSE(std::signbit(unrotated->rotation()));
    // Every load of an offset gives the same object.
    EXPECT_EQ(reader->load_object<Structure>(offsets[0], true, "Structure", error),
              reader->load_object<Rectangle>(offsets[0], true, "Rectangle", error));
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST_F(StructureFilesTest, QlfPolygonIsSnappedToTheGridOfTheStream) {
    // Built on a grid of 1, so 130 and 1049 are still in place when the polygon is written.
    // Loading with a grid of 100 turns them into 100 and 1000, the same results as in
    // PolygonJsonReading.
    auto polygon = std::make_shared<Polygon>(Contour{{130, 0}, {1000, 0}, {1000, 1049}}, std::vector<Contour>{},
                                             settings.grid);
    ErrorHandler error;
    uint64_t offset = 0;
    std::string data = qlf_file([&](QlfStream& s) { offset = s.store_object(polygon, false, error); }, error);
    auto read = qlf_load<Polygon>(data, offset, error, Settings{100, 500});
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->vertices(), (Contour{{100, 0}, {1000, 0}, {1000, 1000}}));
}

TEST_F(StructureFilesTest, QlfWrongTypes) {
    auto rectangle = std::make_shared<Rectangle>(Point{0, 0}, Point{4, 2}, 0.0);
    rectangle->set_properties(sample_properties());
    ErrorHandler write_error;
    uint64_t rectangle_offset = 0, polygon_offset = 0, properties_offset = 0;
    std::string data = qlf_file(
        [&](QlfStream& s) {
            // All three records share one file, so each wrong load below starts at an intact
            // record of another type.
            rectangle_offset = s.store_object(std::shared_ptr<Structure>(rectangle), false, write_error);
            polygon_offset = s.store_object(square(10), false, write_error);
            properties_offset = s.store_object(rectangle->properties(), false, write_error);
        },
        write_error);
    ASSERT_TRUE(write_error.ok()) << write_error.message;

    struct Case {
        uint64_t offset;
        const char* message;
    };
    const Case cases[] = {
        {properties_offset, "Expected structure type, found 'Properties'."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(qlf_load<Structure>(data, c.offset, error, settings));
        EXPECT_EQ(error.message, c.message);
    }
    ErrorHandler error;
    // For these mismatches the test fixes only a null result and a reported error, not the text of
    // the message.
    EXPECT_FALSE(qlf_load<Rectangle>(data, polygon_offset, error, settings));
    EXPECT_TRUE(error.has_error());
    ErrorHandler other;
    EXPECT_FALSE(qlf_load<Polygon>(data, rectangle_offset, other, settings));
    EXPECT_TRUE(other.has_error());
}

TEST_F(StructureFilesTest, QlfHugeCountsFailWithoutAllocating) {
    ErrorHandler write_error;
    uint64_t offset = 0;
    std::string data = qlf_file([&](QlfStream& s) { offset = s.store_object(square(10), false, write_error); }, write_error);
    ASSERT_TRUE(write_error.ok()) << write_error.message;
    // Head: type byte and a zero properties reference; then the vertex count.
    ASSERT_EQ(data[offset], 0x0E);
    ASSERT_EQ(data[offset + 2], 0x04);
    // In square(10) each of the eight coordinates takes one byte, so the hole count lies at 2 + 1
    // + 8 = 11. A larger side, such as 100000, needs longer coordinates and would move it.
    for (size_t at : {offset + 2, offset + 11}) {  // the vertex count, then the hole count
        std::string corrupt = data;
        corrupt[at] = static_cast<char>(0xFF);  // a nine-byte varint taking the bytes after it
        ErrorHandler error;
        auto reader = qlf_reader(corrupt, error, settings);
        // The damage lies inside the record, so opening the file has to succeed and the failure
        // has to come from the load.
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_FALSE(reader->load_object<Structure>(offset, true, "Structure", error));
        EXPECT_EQ(error.message, "Truncated or corrupted Polygon record in qlf stream.");
    }
}

TEST_F(StructureFilesTest, QlfCorruptBytesNeverCrash) {
    auto rectangle = std::make_shared<Rectangle>(Point{-5, 7}, Point{30, 40}, 12.5);
    rectangle->set_properties(sample_properties());
    auto polygon = std::make_shared<Polygon>(Contour{{0, 0}, {100, 0}, {100, 100}, {0, 100}},
                                             std::vector<Contour>{{{10, 10}, {10, 20}, {20, 20}}}, settings.grid);
    ErrorHandler write_error;
    uint64_t offsets[2] = {};
    std::string data = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(std::shared_ptr<Structure>(rectangle), false, write_error);
            offsets[1] = s.store_object(std::shared_ptr<Structure>(polygon), false, write_error);
        },
        write_error);
    ASSERT_TRUE(write_error.ok());

    // Every byte of the file is replaced in turn, one at a time, each in a fresh copy. 0x0C and
    // 0x0E are the type bytes of the two shapes, so a record may also turn into one of the other
    // kind.
    for (size_t at = 0; at < data.size(); ++at) {
        for (int value : {0x00, 0x0C, 0x0E, 0x7F, 0x80, 0xFF}) {
            std::string corrupt = data;
            corrupt[at] = static_cast<char>(value);
            ErrorHandler error;
            auto reader = qlf_reader(corrupt, error, settings);
            for (uint64_t offset : offsets) {
                auto read = reader->load_object<Structure>(offset, true, "Structure", error);
                // A load may still succeed, since a replacement can equal the old byte or give
                // another readable value. What is ruled out is a null result without an error.
                if (!read) EXPECT_TRUE(error.has_error()) << at << ' ' << value;
            }
        }
    }
}

TEST(StructureDispatchCircle, EqualityAndRoundTrips) {
    // Only rotation and sector vary; the rest is fixed so that each comparison depends on these
    // two.
    auto make = [](double rotation, Vec2 sector) {
        return Circle(Point{0, 0}, Point{1000, 500}, Point{0, 0}, sector, rotation, 0);
    };
    // Full shapes ignore rotation; sectors compare rotations modulo 360.
    EXPECT_TRUE(structures_equal(make(0, {0, 0}), make(45, {0, 0})));
    EXPECT_FALSE(structures_equal(make(0, {0, 90}), make(45, {0, 90})));
    // The rotations differ by 370 - 10 = 360, a full turn, so the sectors cover the same part.
    EXPECT_TRUE(structures_equal(make(10, {0, 90}), make(370, {0, 90})));
    EXPECT_FALSE(structures_equal(make(0, {0, 0}), Rectangle(Point{0, 0}, Point{2000, 1000}, 0.0)));

    // A partial sector is used because rotation counts only there; with a full shape a lost
    // rotation would go unnoticed.
    auto circle = std::make_shared<Circle>(make(30, {10, 200}));
    ErrorHandler error;
    Store store(error);
    auto back = dispatch_from_json(store, dispatch_to_json(store, *circle, error), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(structures_equal(*circle, *back));

    // The base pointer sends both writing and loading through the structure dispatch, so the kind
    // is checked before the shapes are compared.
    auto loaded = qlf_round_trip(std::shared_ptr<Structure>(circle), error);
    ASSERT_TRUE(loaded) << error.message;
    EXPECT_EQ(loaded->kind(), Structure::Kind::Circle);
    EXPECT_TRUE(structures_equal(*circle, *loaded));
}
