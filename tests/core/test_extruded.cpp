// Extruded solids (type 17): bounds, copies, text forms, equality through the
// class record, and both stored forms.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "medium_support.hpp"
#include "object/Properties.hpp"
#include "solid/ExtrudedFiles.hpp"
#include "solid/Structure3DDispatch.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Lengths are held as integers, 100000 to one user unit: 150000 prints as 1.5 and -50 as -0.0005.
constexpr int64_t um = 100000;
// An empty range is held inverted, with int_max as its lower end and int_min as its upper one, so
// widening it to take in a point gives just that point.
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();

// 2 by 4 centred at the origin.
std::shared_ptr<Rectangle> face_2x4() { return std::make_shared<Rectangle>(Point{0, 0}, Point{2 * um, 4 * um}, 0.0); }

// Passes its arguments on untouched, so reversed limits, an axis out of range and a null face all
// reach the constructor. Solids share a face only if the caller passes the same pointer.
std::shared_ptr<Extruded> extruded(std::shared_ptr<Structure> face, std::array<int64_t, 2> limits,
                                   std::array<int64_t, 2> dilations = {0, 0}, int axis = 2,
                                   const char* material = "si") {
    return std::make_shared<Extruded>(fake_medium(material), std::move(face), limits, dilations, axis);
}

// Makes a new object on each call: two sets tagged with one name are equal in content but differ
// as pointers, which tells a clone from a shared set.
std::shared_ptr<Properties> tagged(const char* name) {
    auto p = std::make_shared<Properties>();
    p->entries[name] = {PropertyValue(int64_t{1})};
    return p;
}

// Looks the comparison up by type number, so the entry registered for Extruded is under test as
// well. It leaves out the medium, which tests have to check apart.
bool same(const Extruded& a, const Extruded& b) {
    return find_class_record(static_cast<uint8_t>(TypeId::Extruded))->equal(a, b);
}

}  // namespace

TEST(Extruded, Bounds) {
    struct Case {
        int axis;
        double d0, d1;  // user units
        Bounds3 expected;
    };
    const int64_t h = um / 2;
    // The face has half sizes 1 and 2. Axis 2 keeps them on x and y, axis 0 moves them to y and z,
    // and axis 1 to z and x, a cyclic shift. The larger dilation sets the extent: 0 and 0.5 add
    // 0.5, -0.5 and 0 add nothing. Dilating by -5 removes the face and leaves x and y inverted,
    // while z still has the limits.
    const Case cases[] = {
        {2, 0, 0, {{-um, -2 * um, -5 * um}, {um, 2 * um, 5 * um}}},
        {0, 0, 0, {{-5 * um, -um, -2 * um}, {5 * um, um, 2 * um}}},
        {1, 0, 0, {{-2 * um, -5 * um, -um}, {2 * um, 5 * um, um}}},
        {2, 0, 0.5, {{-um - h, -2 * um - h, -5 * um}, {um + h, 2 * um + h, 5 * um}}},
        {2, -0.5, -0.5, {{-um + h, -2 * um + h, -5 * um}, {um - h, 2 * um - h, 5 * um}}},
        {2, -0.5, 0, {{-um, -2 * um, -5 * um}, {um, 2 * um, 5 * um}}},
        {2, -5, -5, {{int_max, int_max, -5 * um}, {int_min, int_min, 5 * um}}},
    };
    for (const Case& c : cases) {
        auto solid = extruded(face_2x4(), {5 * um, -5 * um},
                              {int64_t(c.d0 * um), int64_t(c.d1 * um)}, c.axis);
        ErrorHandler error;
        EXPECT_EQ(solid->bounds(error), c.expected) << solid->str(true);
        EXPECT_TRUE(error.ok()) << error.message;
    }

    // The face is discretised with the settings given.
    auto circle = std::make_shared<Circle>(Point{0, 0}, Point{um, um}, Point{0, 0}, Vec2{0, 0}, 0.0, 0);
    ErrorHandler error;
    // The radius is 100000 and the upper end is dilated by 10, so with the fine settings the box
    // reaches 100010. The coarse settings must give another box, which shows that the argument is
    // used.
    const Bounds3 coarse = extruded(circle, {0, um}, {0, 10})->bounds_with(Settings{100, 50000}, error);
    const Bounds3 fine = extruded(circle, {0, um}, {0, 10})->bounds_with(Settings{1, 5}, error);
    EXPECT_NE(coarse, fine);
    EXPECT_EQ(fine.max[0], um + 10);

    auto faceless = extruded(nullptr, {0, um});
    EXPECT_EQ(faceless->bounds(error), (Bounds3{{int_max, int_max, 0}, {int_min, int_min, um}}));
}

TEST(Extruded, LimitsStayLowerFirst) {
    // The constructor sorts (5, -5) to (-5, 5) and swaps the dilations along, (1, 2) to (2, 1), so
    // 2 still belongs to -5. Axis 7 does not exist and becomes 0.
    auto solid = extruded(face_2x4(), {5, -5}, {1, 2}, 7);
    EXPECT_EQ(solid->limits(), (std::array<int64_t, 2>{-5, 5}));
    EXPECT_EQ(solid->dilations, (std::array<int64_t, 2>{2, 1})) << "each dilation stays with its limit";
    EXPECT_EQ(solid->axis(), 0);
    // Unlike the constructor, set_limits sorts the two lengths alone: 9 and 3 become (3, 9), and
    // the dilations keep their places as lower and upper.
    solid->set_limits(9, 3);
    EXPECT_EQ(solid->limits(), (std::array<int64_t, 2>{3, 9}));
    EXPECT_EQ(solid->dilations, (std::array<int64_t, 2>{2, 1}));
    EXPECT_FALSE(solid->set_axis(3));
    EXPECT_FALSE(solid->set_axis(-1));
    EXPECT_TRUE(solid->set_axis(1));
    EXPECT_EQ(solid->axis_name(), 'y');
}

TEST(Extruded, TextForms) {
    auto solid = extruded(face_2x4(), {-50, 150000}, {0, -25000}, 0);
    EXPECT_EQ(solid->str(true),
              "Extruded(face=Rectangle(center=(0, 0), size=(2, 4), rotation=0), limits=(-0.0005, 1.5), "
              "dilations=(0, -0.25), axis=x, medium=Fake(si))");
    EXPECT_EQ(solid->str(false), "Extruded Rectangle at (0, 0), with x between -0.0005 and 1.5");
    solid->face = nullptr;
    EXPECT_EQ(solid->str(true).rfind("Extruded(face=None, limits=", 0), 0u);
    EXPECT_EQ(solid->str(false), "Extruded None, with x between -0.0005 and 1.5");
}

TEST(Extruded, EqualityThroughTheRecord) {
    auto face = face_2x4();
    auto base = extruded(face, {0, 10}, {1, 2}, 2);
    struct Case {
        std::shared_ptr<Extruded> other;
        bool equal;
    };
    // Each false row changes one argument of base, so a comparison that forgot a member fails on
    // that row. In the second row (10, 0) with (2, 1) sorts to (0, 10) with (1, 2), the values of
    // base.
    const Case cases[] = {
        {extruded(face, {0, 10}, {1, 2}, 2, "other medium"), true},  // media belong to the solid dispatch
        {extruded(face_2x4(), {10, 0}, {2, 1}, 2), true},            // an equal face, limits given reversed
        {extruded(std::make_shared<Rectangle>(Point{0, 0}, Point{2 * um, 4 * um}, 1.0), {0, 10}, {1, 2}, 2), false},
        {extruded(face, {0, 11}, {1, 2}, 2), false},
        {extruded(face, {0, 10}, {1, 3}, 2), false},
        {extruded(face, {0, 10}, {1, 2}, 1), false},
        {extruded(nullptr, {0, 10}, {1, 2}, 2), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same(*base, *c.other), c.equal) << c.other->str(true);
        EXPECT_EQ(same(*c.other, *base), c.equal) << c.other->str(true);
    }
    EXPECT_TRUE(same(*extruded(nullptr, {0, 1}), *extruded(nullptr, {0, 1})));
    // The solid dispatch compares the media first.
    EXPECT_FALSE(structures3d_equal(*base, *cases[0].other));
    EXPECT_TRUE(structures3d_equal(*base, *extruded(face, {0, 10}, {1, 2}, 2, "si")));
}

TEST(Extruded, CopiesShareOrCopyTheFace) {
    auto face = face_2x4();
    face->set_properties(tagged("face"));
    auto a = extruded(face, {0, 10}, {-1, 2}, 1);
    auto b = extruded(face, {5, 20});
    a->set_properties(tagged("solid"));

    // One map serves both deep copies, so the face reached through a is found again through b and
    // copied once. A map for each call would give two faces.
    DeepCopyMap map;
    auto deep_a = std::dynamic_pointer_cast<Extruded>(a->copy(true, map));
    auto deep_b = std::dynamic_pointer_cast<Extruded>(b->copy(true, map));
    ASSERT_TRUE(deep_a && deep_b);
    EXPECT_EQ(a->copy(true, map), deep_a) << "once per map";
    EXPECT_NE(deep_a->face, face);
    EXPECT_EQ(deep_a->face, deep_b->face) << "a shared face stays shared";
    EXPECT_TRUE(same(*deep_a, *a));
    EXPECT_EQ(deep_a->medium, a->medium);
    ASSERT_TRUE(deep_a->properties() && deep_a->face->properties());
    EXPECT_NE(deep_a->properties(), a->properties());
    EXPECT_TRUE(*deep_a->properties() == *a->properties());
    // A copy that has no id yet passes. What must not happen is a copy carrying the id of its
    // original, since written objects are looked up by id.
    EXPECT_FALSE(deep_a->has_id() && deep_a->raw_id() == a->raw_id());

    DeepCopyMap shallow_map;
    auto shallow = std::dynamic_pointer_cast<Extruded>(a->copy(false, shallow_map));
    EXPECT_EQ(shallow->face, face);
    EXPECT_TRUE(same(*shallow, *a));
    auto faceless = extruded(nullptr, {0, 1});
    EXPECT_FALSE(std::dynamic_pointer_cast<Extruded>(faceless->copy(true, map))->face);
}

TEST(ExtrudedJson, FormAndRoundTrip) {
    MediumPrototypeScope media;
    auto solid = extruded(face_2x4(), {5, -5}, {-7, 3}, 1);
    solid->set_properties(tagged("p"));
    ErrorHandler error;
    Store collect(error);
    const json form = json_write(collect, *solid, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(form["type"], 17);
    EXPECT_EQ(form["type_version"], "0.0");
    EXPECT_EQ(form["axis"], "y");
    EXPECT_EQ(form["limits"], json::parse("[-5, 5]"));
    EXPECT_EQ(form["dilations"], json::parse("[3, -7]"));
    EXPECT_EQ(form["face"]["type"], 12);
    EXPECT_EQ(form["medium"]["type"], 6);

    auto content = store_round_trip(error, solid);
    ASSERT_EQ(content.size(), 1u) << error.message;
    auto back = std::dynamic_pointer_cast<Extruded>(content[0]);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, *solid));
    EXPECT_TRUE(back->medium->equals(*solid->medium));
    ASSERT_TRUE(back->properties());
    EXPECT_TRUE(*back->properties() == *solid->properties());

    // Lenient members: unknown axes read as x, floats are truncated, extra
    // elements ignored, and limits found reversed are swapped with their dilations.
    json loose = form;
    // 0.5 becomes 0, 1.7 becomes 1 and the 9 is dropped. An upper-case Z is not the letter z, so
    // it reads as x.
    loose["limits"] = json::parse("[0.5, 1.7, 9]");
    loose["axis"] = "Z";
    auto read = json_read(collect, loose, error, static_cast<Extruded*>(nullptr));
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->limits(), (std::array<int64_t, 2>{0, 1}));
    EXPECT_EQ(read->axis(), 0);
    loose["axis"] = 2;
    loose["limits"] = json::parse("[5, -5]");
    loose["dilations"] = json::parse("[1, 2]");
    read = json_read(collect, loose, error, static_cast<Extruded*>(nullptr));
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->axis(), 0);
    EXPECT_EQ(read->limits(), (std::array<int64_t, 2>{-5, 5}));
    EXPECT_EQ(read->dilations, (std::array<int64_t, 2>{2, 1}));
}

TEST(ExtrudedJson, MalformedFormsAndIncompleteSolids) {
    MediumPrototypeScope media;
    ErrorHandler store_error;
    Store store(store_error);
    const json good = json_write(store, *extruded(face_2x4(), {0, 10}), store_error);
    ASSERT_TRUE(store_error.ok()) << store_error.message;
    // A bad form fails in one of two ways: an error is recorded, or something throws, as the JSON
    // library does on a missing key. Both become one text here, with a fresh handler for each
    // form.
    auto message = [&](const json& form) -> std::string {
        ErrorHandler error;
        try {
            EXPECT_FALSE(json_read(store, form, error, static_cast<Extruded*>(nullptr))) << form.dump();
        } catch (const std::exception& e) {
            return e.what();
        }
        return error.message;
    };
    auto with = [&](const char* key, const json& value) {
        json form = good;
        form[key] = value;
        return form;
    };

    EXPECT_EQ(message(with("type", 16)), "Expected type 'Extruded', found 'Polyhedron'.");
    // All seven members have to be present, even properties, which this solid has not set; absence
    // is an error and not a default.
    for (const char* key : {"type", "face", "medium", "axis", "dilations", "limits", "properties"}) {
        json form = good;
        form.erase(key);
        EXPECT_NE(message(form).find("key '" + std::string(key) + "' not found"), std::string::npos) << key;
    }
    const std::pair<const char*, const char*> cases[] = {
        {"limits", "[3]"},          // index 1 out of range
        {"limits", "{\"a\": 1}"},   // at() on an object
        {"dilations", "\"0, 1\""},
        {"limits", "[true, 1]"},
        {"face", "null"},
        {"face", "{\"type\": 6}"},  // not a planar structure
        {"medium", "null"},
        {"properties", "3"},
    };
    for (const auto& [key, value] : cases) EXPECT_FALSE(message(with(key, json::parse(value))).empty()) << key << value;
    EXPECT_NE(message(with("limits", json::parse("[3]"))).find("array index 1 is out of range"), std::string::npos);
    // The first value holds 2^61 + 1. The second is a double far outside int64_t, whose conversion
    // would be undefined, so the range has to be checked before the cast. The third holds 2^64 -
    // 1, which would turn into -1 and pass if it were cast first.
    for (const char* value : {"[0, 2305843009213693953]", "[-1e300, 0]", "[0, 18446744073709551615]"})
        EXPECT_EQ(message(with("limits", json::parse(value))), "Extrusion limit out of range.") << value;
    EXPECT_EQ(message(with("dilations", json::parse("[1e19, 0]"))), "Extrusion dilation out of range.");

    // Solids a reader could not read back are not written.
    for (auto solid : {extruded(nullptr, {0, 1}), std::make_shared<Extruded>(nullptr, face_2x4(),
                                                                                std::array<int64_t, 2>{0, 1},
                                                                                std::array<int64_t, 2>{0, 0}, 2)}) {
        // One solid lacks its face, the other its medium. Both forms must refuse with the same
        // message; failure shows as null in JSON and as offset 0 in the qlf stream.
        ErrorHandler error;
        EXPECT_TRUE(json_write(store, *solid, error).is_null());
        EXPECT_TRUE(error.has_error());
        ErrorHandler qlf_error;
        qlf_file([&](QlfStream& s) { EXPECT_EQ(s.store_object(solid, true, qlf_error), 0u); }, qlf_error);
        EXPECT_EQ(qlf_error.message, error.message);
    }
}

TEST(ExtrudedQlf, RoundTripAndSharedParts) {
    MediumPrototypeScope media;
    auto face = std::make_shared<Polygon>(Contour{{0, 0}, {9, 0}, {0, 9}}, std::vector<Contour>{}, 1);
    auto a = extruded(face, {-3, 4000000000}, {-7, -1}, 0);
    auto b = extruded(face, {0, 1}, {0, 0}, 1);
    b->medium = a->medium;
    a->set_properties(tagged("p"));
    ErrorHandler error;
    uint64_t offsets[2] = {};
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(a, true, error);
            offsets[1] = s.store_object(b, true, error);
            EXPECT_EQ(s.written_objects.size(), 5u) << "one medium, one face, one properties set, two solids";
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = qlf_reader(file, error, Settings{1, 500});
    // Both solids are loaded through one reader, which hands out the same object when an offset
    // comes up again. That keeps the face and the medium shared, as they were before writing.
    auto back_a = reader->load_object<Extruded>(offsets[0], true, "Extruded", error);
    auto back_b = reader->load_object<Extruded>(offsets[1], true, "Extruded", error);
    ASSERT_TRUE(back_a && back_b) << error.message;
    EXPECT_TRUE(same(*back_a, *a) && same(*back_b, *b));
    EXPECT_EQ(back_a->face, back_b->face);
    EXPECT_EQ(back_a->medium, back_b->medium);
    ASSERT_TRUE(back_a->properties());
    EXPECT_TRUE(*back_a->properties() == *a->properties());
}

TEST(ExtrudedQlf, DamagedRecords) {
    MediumPrototypeScope media;
    auto solid = extruded(face_2x4(), {0, 1});
    ErrorHandler error;
    uint64_t offset = 0, medium = 0, face = 0;
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            // Storing the solid writes its medium and face too, and written_objects then gives
            // their offsets by id. They lie before the solid, so they survive a cut at its offset.
            offset = s.store_object(solid, true, error);
            medium = s.written_objects.at(solid->medium->ensure_id()).offset;
            face = s.written_objects.at(solid->face->ensure_id()).offset;
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The record in order: medium offset, face offset, four signed varints for the limits and
    // dilations, and one byte for the axis.
    auto body = [&](uint64_t m, uint64_t f, std::array<int64_t, 4> values, int axis) {
        std::ostringstream out;
        write_varint(out, m);
        write_varint(out, f);
        for (int64_t v : values) write_signed_varint(out, v);
        write_u8(out, static_cast<uint8_t>(axis));
        return out.str();
    };
    // The solid's record replaced by `record` (the input ending after it).
    auto load_error = [&](const std::string& record) {
        ErrorHandler e;
        // The reader opens the intact file and only then gets the damaged bytes, so what fails is
        // the record and not the opening. 0x11 is type 17 and the zero byte means no properties;
        // the explicit length 2 keeps that zero, where a plain literal would end. input_size has
        // to follow the new bytes, as it tells the reader where the input ends.
        auto reader = qlf_reader(file, e);
        std::string bytes = file.substr(0, offset) + std::string("\x11\x00", 2) + record;
        reader->stream = byte_stream(bytes);
        reader->input_size = bytes.size();
        auto loaded = reader->load_object<Extruded>(offset, true, "Extruded", e);
        // The text after << is evaluated only if the check fails, so a null pointer is not
        // dereferenced here.
        EXPECT_FALSE(loaded) << loaded->str(true);
        return e.message;
    };
    const std::string corrupted = "Truncated or corrupted Extruded record in qlf stream.";
    const int64_t far = Extruded::max_length;
    const std::string good = body(medium, face, {-far, far, -far, far}, 2);
    // Tries each proper prefix, from the empty record to one lacking just the axis byte. A cut
    // inside a varint must be noticed like a cut between fields.
    for (size_t size = 0; size < good.size(); ++size) EXPECT_EQ(load_error(good.substr(0, size)), corrupted) << size;
    for (const std::string& record :
         {body(medium, face, {0, 1, 0, 0}, 3), body(medium, face, {far + 1, 0, 0, 0}, 0),
          body(medium, face, {0, 0, 0, -far - 1}, 0), body(face, face, {0, 1, 0, 0}, 0)})
        EXPECT_NE(load_error(record), "");
    EXPECT_EQ(load_error(body(medium, face, {0, 1, 0, 0}, 3)), corrupted);
    EXPECT_EQ(load_error(body(medium, 0, {0, 1, 0, 0}, 2)),
              "Structure required, but no location provided. Invalid qlf file.");
    // The medium, already loaded, is not a face.
    EXPECT_EQ(load_error(body(medium, medium, {0, 1, 0, 0}, 2)), corrupted);
}
