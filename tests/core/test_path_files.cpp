// JSON forms and design-file records of paths.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/StructureDispatch.hpp"
#include "geometry_support.hpp"
#include "object/Expression.hpp"
#include "object/Properties.hpp"
#include "path/Path.hpp"
#include "path/PathFiles.hpp"
#include "path/PathInterpolator.hpp"
#include "path/SegmentSection.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Grid 100, tolerance 500; the streams and stores read with the same.
constexpr Settings settings = default_settings;

Expression compiled(std::vector<std::string> texts) {
    Expression e({"u"});
    for (size_t i = 0; i < texts.size(); ++i) e.add_expression("e" + std::to_string(i), texts[i]);
    ErrorHandler error;
    EXPECT_TRUE(e.compile(error)) << error.message;
    return e;
}

// A path with every section kind and every profile kind, and properties.
std::shared_ptr<Path> full_path() {
    auto path = std::make_shared<Path>(Point{0, 0}, 100000, 0, Vec2{0.5, 0.25}, std::array<bool, 2>{true, false},
                                       true, settings.grid);
    ErrorHandler error;
    path->segment({{1000000, 0}, {1000000, 500000}}, false, true, 0, 10000, 0.5,
                  std::make_shared<LinearPathInterpolator>(100000, 200000), nullptr, error);
    path->arc(300000, 400000, 0, 10000, -90, 0, 15.0, std::make_shared<SmoothPathInterpolator>(200000, 150000),
              std::make_shared<ConstantPathInterpolator>(1000), settings, error);
    path->turn(500000, 0, 10000, nullptr, nullptr, 60.0, 0.4, settings, error);
    LinearPathInterpolator base(175000, 75000);  // continuous widths: 150000 to 100000
    path->bezier({{300000, 0}, {300000, 300000}, {600000, 300000}}, true, 0, 10000,
                 std::make_shared<SlicePathInterpolator>(base, 0.25, 0.75), nullptr, settings, error);
    path->parametric(compiled({"1 * u", "0.5 * u * u", "1", "u"}), true, 0, 10000,
                     std::make_shared<ParametricPathInterpolator>(compiled({"1 + u", "1"}), 1.0, 0.0), nullptr,
                             settings,
                     error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(path->sections().size(), 5u);
    auto props = std::make_shared<Properties>();
    props->entries["name"] = {PropertyValue(std::string("wg"))};
    path->set_properties(props);
    return path;
}

json path_json(const std::shared_ptr<Path>& path) {
    ErrorHandler error;
    Store store(error);
    return json_write(store, *path, error);
}

std::shared_ptr<Path> from_json(const json& value, ErrorHandler& error) {
    Store store(error);
    return json_read(store, value, error, static_cast<Path*>(nullptr));
}

json minimal_json() {
    return json::parse(R"({"type": 15, "scale_profile": 0, "round_caps": [0, 0], "cap_extensions": [0, 0],
        "end_position": [0, 0], "end_width": 1000, "end_offset": 0, "path_sections": [], "properties": null})");
}

json segment_json(json vertices, const char* variant = "segment") {
    json s = json::object();
    s["variant"] = variant;
    s["min_evals"] = 0;
    s["max_evals"] = 100;
    s["width"] = json::parse(R"({"variant": "constant", "value": 1000})");
    s["offset"] = json::parse(R"({"variant": "constant", "value": 0})");
    s["vertices"] = std::move(vertices);
    s["bevel_join_limit"] = -1.0;
    s["round_joins"] = 0;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

TEST(PathFiles, JsonRoundTripKeepsEverything) {
    auto path = full_path();
    json value = path_json(path);
    ErrorHandler error;
    auto read = from_json(json::parse(store_dump(value)), error);
    ASSERT_TRUE(read) << error.message;
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(*read == *path);
    ASSERT_TRUE(read->properties());
    EXPECT_TRUE(*read->properties() == *path->properties());
    // Also through the structure dispatch, and the outline is the same.
    Store store(error);
    json form = json_write(store, static_cast<const Structure&>(*path), error);
    auto dispatched = json_read(store, form, error, static_cast<Structure*>(nullptr));
    ASSERT_TRUE(dispatched);
    EXPECT_TRUE(structures_equal(*dispatched, *path));
    EXPECT_EQ(read->to_polygon(settings, error).vertices(), path->to_polygon(settings, error).vertices());
    EXPECT_TRUE(error.ok()) << error.level << "[" << error.message << "]";
}

TEST(PathFiles, JsonDocumentShape) {
    auto path = std::make_shared<Path>(Point{100, 200}, 5000, -300, Vec2{0, 0}, std::array<bool, 2>{false, true},
                                       false, settings.grid);
    EXPECT_EQ(store_dump(path_json(path)),
              R"({"cap_extensions":[0.0,0.0],"end_offset":-300,"end_position":[100,200],"end_width":5000,)"
              R"("path_sections":[],"properties":null,"round_caps":[0,1],"scale_profile":0,"type":15,)"
              R"("type_version":"0.0"})");
    ErrorHandler error;
    json value = path_json(path);
    value.erase("type_version");
    auto read = from_json(value, error);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == *path);
}

TEST(PathFiles, JsonWrongTypesAndStructuralFaults) {
    struct Case {
        json type;
        const char* message;
    };
    for (const Case& c : {Case{14, "Expected type 'Path', found 'Polygon'."}, Case{200, "Expected type 'Path', found ''."}}) {
        json value = minimal_json();
        value["type"] = c.type;
        ErrorHandler error;
        EXPECT_FALSE(from_json(value, error));
        EXPECT_EQ(error.message, c.message);
    }
    // Faults that end the read by an exception.
    const char* faulty[][2] = {
        {"type", R"("Path")"}, {"scale_profile", "true"}, {"scale_profile", "1.0"}, {"round_caps", "[0]"},
        {"end_width", R"("x")"}, {"path_sections", "3"},
    };
    for (const auto& f : faulty) {
        json value = minimal_json();
        value[f[0]] = json::parse(f[1]);
        ErrorHandler error;
        EXPECT_ANY_THROW(from_json(value, error)) << f[0] << " = " << f[1];
    }
    json missing = minimal_json();
    missing.erase("properties");
    ErrorHandler error;
    EXPECT_ANY_THROW(from_json(missing, error));
    try {
        json value = minimal_json();
        value["scale_profile"] = true;
        from_json(value, error);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
    }
}

TEST(PathFiles, JsonSectionsAreReadLeniently) {
    struct Case {
        json sections;
        size_t count;
        const char* message;
    };
    json bad_profile = segment_json(json::parse("[0, 0, 1000, 0]"));
    bad_profile["width"]["variant"] = "cubic";
    json bad_slice = segment_json(json::parse("[0, 0, 1000, 0]"));
    bad_slice["offset"] = json::parse(R"({"variant": "slice", "limits": [0, 1], "base": {"variant": "none"}})");
    json bezier = segment_json(json::parse("[0, 0, 1000, 0]"), "bezier");
    bezier["controls"] = json::parse("[0, 0, 1000, 0, 1000, 0]");
    const Case cases[] = {
        {json::array({segment_json(json::parse("[0, 0, 1000, 0]"))}), 1, ""},
        {json::array({segment_json(json::parse("[[0, 0], [1000, 0]]"))}), 1, ""},
        {json::array({segment_json(json::parse("[0, 0, 1000, 0, 7]"))}), 1, ""},
        {json::array({segment_json(json::parse("[0, 0, 0, 0]")), segment_json(json::parse("[0, 0, 5, 5]"))}), 1,
         ""},
        {json::array({segment_json(json::parse("[0, 0, 1000, 0]"), "Segment")}), 0,
         "Invalid section variant: Segment"},
        {json::array({bad_profile}), 0, "Invalid interpolator type: cubic"},
        {json::array({bad_slice}), 0, "Invalid interpolator type: none"},
        {json::array({bezier}), 0, ""},
    };
    for (const Case& c : cases) {
        json value = minimal_json();
        value["path_sections"] = c.sections;
        ErrorHandler error;
        auto path = from_json(value, error);
        ASSERT_TRUE(path) << c.sections.dump();
        EXPECT_EQ(path->sections().size(), c.count) << c.sections.dump();
        EXPECT_EQ(error.message, c.message);
    }
    // Repeated points become one, but [0, 0, 1000, 0, 0, 0] turns back to
    // its start: the last piece stays.
    json value = minimal_json();
    value["path_sections"] =
        json::array({segment_json(json::parse("[0, 0, 0, 0, 1000, 0, 1000, 0, 0, 0]"))});
    ErrorHandler error;
    auto path = from_json(value, error);
    const auto& s = static_cast<const SegmentPathSection&>(*path->sections()[0]);
    EXPECT_EQ(s.vertices, (Contour{{0, 0}, {1000, 0}, {0, 0}}));
    EXPECT_EQ(s.size, 2.0);

    // Values: truncated constants, counts as the library converts them.
    json section = segment_json(json::parse("[0, 0, 1000, 0]"));
    section["width"]["value"] = 7.9;
    section["offset"]["value"] = -0.5;
    section["min_evals"] = 2.9;
    section["max_evals"] = 5;
    value["path_sections"] = json::array({section});
    path = from_json(value, error);
    double w, o;
    ASSERT_TRUE(path->sections()[0]->width->constant_value(w));
    ASSERT_TRUE(path->sections()[0]->offset->constant_value(o));
    EXPECT_EQ(w, 7.0);
    EXPECT_EQ(o, 0.0);
    EXPECT_EQ(path->sections()[0]->max_evals, 5u);
    EXPECT_EQ(path->sections()[0]->min_evals, 2u);
}

// Spines that close on themselves or turn straight back, built as the layout
// readers build them: segment_to draws the piece back to the start, which
// both stored forms keep.
TEST(PathFiles, ReturningSpinesKeepTheirLastPiece) {
    const Contour spines[] = {
        {{0, 0}, {100000, 0}, {100000, 100000}, {0, 100000}, {0, 0}},
        {{0, 0}, {100000, 0}, {0, 0}},
    };
    for (const Contour& spine : spines) {
        auto path = std::make_shared<Path>(spine[0], 10000, 0, Vec2{0, 0}, std::array<bool, 2>{false, false}, true,
                                           settings.grid);
        ErrorHandler error;
        path->segment(Contour(spine.begin() + 1, spine.end() - 1), false, false, 0, 10000, 1.0, nullptr, nullptr,
                      error);
        path->segment_to(spine.back(), false, false, 0, 1.0, 10000, nullptr, nullptr, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(static_cast<const SegmentPathSection&>(*path->sections()[0]).vertices, spine);
        const Int128 area = path->area(settings, error);
        auto from_store = from_json(json::parse(store_dump(path_json(path))), error);
        auto from_file = qlf_round_trip(path, error);
        ASSERT_TRUE(from_store && from_file) << error.message;
        for (const auto& read : {from_store, from_file}) {
            EXPECT_TRUE(*read == *path) << spine.size();
            EXPECT_EQ(read->area(settings, error), area) << spine.size();
        }
        EXPECT_TRUE(error.ok()) << error.message;
    }
}

// A segment section with the corners of layout path elements, as the layout
// readers make it: both forms keep the corner kind, stored as joins 2.
TEST(PathFiles, LayoutElementCornersAreKept) {
    auto path = std::make_shared<Path>(Point{0, 0}, 10000, 0, Vec2{0.5, 0.5}, std::array<bool, 2>{false, false},
                                       true, settings.grid);
    ErrorHandler error;
    path->segment({{100000, 0}, {40000, 10000}, {100000, 20000}}, false, false, 0, 10000, 1.0, nullptr, nullptr,
                  error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto& section = static_cast<SegmentPathSection&>(*path->sections()[0]);
    auto bevelled = std::static_pointer_cast<Path>(path->copy(settings));
    section.element_joins = true;
    path->clear_caches();
    EXPECT_FALSE(*bevelled == *path);
    const Contour outline = path->to_polygon(settings, error).vertices();
    EXPECT_NE(outline, bevelled->to_polygon(settings, error).vertices());

    json value = path_json(path);
    EXPECT_EQ(value["path_sections"][0]["round_joins"], 2);
    auto from_store = from_json(json::parse(store_dump(value)), error);
    auto from_file = qlf_round_trip(path, error);
    ASSERT_TRUE(from_store && from_file) << error.message;
    for (const auto& read : {from_store, from_file}) {
        EXPECT_TRUE(*read == *path);
        EXPECT_TRUE(static_cast<const SegmentPathSection&>(*read->sections()[0]).element_joins);
        EXPECT_FALSE(static_cast<const SegmentPathSection&>(*read->sections()[0]).round_joins);
        EXPECT_EQ(read->to_polygon(settings, error).vertices(), outline);
    }
    EXPECT_TRUE(error.ok()) << error.message;
    std::ostringstream bytes;
    write_path_section(bytes, section);
    EXPECT_EQ(bytes.str().back(), 2);

    // Stored joins: 0 none, 1 round, 2 the element's; nothing else.
    for (int joins : {0, 1, 2}) {
        json stored = minimal_json();
        json segment = segment_json(json::parse("[0, 0, 1000, 0, 1000, 1000]"));
        segment["round_joins"] = joins;
        stored["path_sections"] = json::array({segment});
        auto read = from_json(stored, error);
        ASSERT_TRUE(read) << joins;
        const auto& s = static_cast<const SegmentPathSection&>(*read->sections()[0]);
        EXPECT_EQ(s.round_joins, joins == 1);
        EXPECT_EQ(s.element_joins, joins == 2);
    }
    for (const char* joins : {"3", "-1", "2.0", "true"}) {
        json stored = minimal_json();
        json segment = segment_json(json::parse("[0, 0, 1000, 0]"));
        segment["round_joins"] = json::parse(joins);
        stored["path_sections"] = json::array({segment});
        try {
            from_json(stored, error);
            ADD_FAILURE() << joins;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Expected integer 0, 1 or 2.") << joins;
        }
    }
}

// ---------------------------------------------------------------------------
// Design files

TEST(PathFiles, QlfRoundTrip) {
    auto path = full_path();
    ErrorHandler error;
    auto read = qlf_round_trip(path, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(*read == *path);
    ASSERT_TRUE(read->properties());
    EXPECT_TRUE(*read->properties() == *path->properties());
    EXPECT_EQ(read->cap_extensions(), path->cap_extensions());

    auto plain = std::make_shared<Path>(Point{-500, 700}, 3000, -200, Vec2{0, 0}, std::array<bool, 2>{false, true},
                                        true, settings.grid);
    auto back = qlf_round_trip(plain, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *plain);
}

TEST(PathFiles, QlfPartsLayout) {
    std::ostringstream points;
    SegmentPathSection segment({{100, 0}, {100, 100}, {-50, 100}}, -1.0, false, 0, 7,
                               std::make_shared<ConstantPathInterpolator>(4), std::make_shared<ConstantPathInterpolator>(0));
    write_path_section(points, segment);
    const std::string bytes = points.str();
    // kind, min_evals 3, max_evals 7, two constant profiles, then the point list.
    ASSERT_GT(bytes.size(), 21u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 3);
    EXPECT_EQ(bytes[2], 7);
    std::ostringstream expected;
    write_varint(expected, 3);
    for (int64_t v : {100, 0, 0, 100, -150, 0}) write_signed_varint(expected, v);
    EXPECT_EQ(bytes.substr(3 + 9 + 9, expected.str().size()), expected.str());

    LinearPathInterpolator base(1, 3);
    std::ostringstream slice;
    write_path_interpolator(slice, SlicePathInterpolator(base, 0.25, 0.75));
    EXPECT_EQ(slice.str().size(), 1u + 1u + 16u + 16u);
    EXPECT_EQ(slice.str()[0], 4);
    EXPECT_EQ(slice.str()[1], 1);
}

TEST(PathFiles, QlfCorruptInputNeverCrashes) {
    uint64_t offset = 0;
    ErrorHandler write_error;
    const std::string good =
        qlf_file([&](QlfStream& s) { offset = s.store_object(full_path(), false, write_error); }, write_error);
    ASSERT_TRUE(write_error.ok()) << write_error.message;
    // Every truncation and a sweep of byte changes: either a path or an error.
    for (size_t n = 0; n < good.size(); n += 3) {
        ErrorHandler error;
        auto read = qlf_load<Path>(good.substr(0, n), offset, error);
        EXPECT_TRUE(read || error.has_error());
    }
    for (size_t i = 0; i < good.size(); ++i)
        for (int delta : {1, 0x80, 0xFF}) {
            std::string data = good;
            data[i] = static_cast<char>(data[i] + delta);
            ErrorHandler error;
            auto read = qlf_load<Path>(data, offset, error);
            if (read) {
                ErrorHandler outline;
                read->to_polygon(settings, outline);  // must return, whatever it reports
            }
        }
}

TEST(PathFiles, QlfUnknownKinds) {
    struct Case {
        std::string bytes;
        const char* message;
    };
    std::string constant_profile("\x00\x00\x00\x00\x00\x00\x00\x00\x00", 9);
    const Case cases[] = {
        {std::string("\x05\x01\x01", 3) + constant_profile + constant_profile,
         "Unexpected PathSection type: invalid or corrupted file."},
        {std::string("\x00\x01\x01\x09", 4), "Unexpected PathInterpolator type: invalid or corrupted file."},
        {std::string("\x00\x01\x01", 3) + std::string(70, '\x04'), "Path profiles are nested too deeply."},
    };
    for (const Case& c : cases) {
        auto stream = byte_stream(c.bytes);
        ErrorHandler error;
        struct Reader : AbstractQlfStream {
            using AbstractQlfStream::AbstractQlfStream;
            void close(ErrorHandler&) override {}
            std::string str(bool) const override { return {}; }
        } reader(stream, AbstractQlfStream::read_mode);
        EXPECT_FALSE(read_path_section(reader, error));
        EXPECT_EQ(error.message, c.message);
    }
}
