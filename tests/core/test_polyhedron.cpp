// Polyhedron (type 16): closedness, bounds, copies, text forms, PLY text, its
// two stored forms and the dispatch of solids by class.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Polygon.hpp"
#include "medium_support.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "solid/PolyhedronFiles.hpp"
#include "solid/Structure3DDispatch.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

using Triangles = std::vector<Triangle>;

// Each triangle winds counter-clockwise seen from outside for the corners that tetrahedron()
// places. Each of the six edges is therefore run through once in each direction, making 12
// directed edges.
const Triangles tetrahedron_faces{{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};

// The default medium is evaluated anew at each call, so a test that needs two solids to share one
// medium passes it explicitly.
std::shared_ptr<Polyhedron> polyhedron_of(std::vector<Point3> vertices, Triangles triangles,
                                          std::shared_ptr<Medium> medium = fake_medium("si")) {
    return std::make_shared<Polyhedron>(std::move(medium), std::move(vertices), std::move(triangles));
}

std::shared_ptr<Polyhedron> tetrahedron(int64_t size = 100000, std::shared_ptr<Medium> medium = fake_medium("si")) {
    return polyhedron_of({{0, 0, 0}, {size, 0, 0}, {0, size, 0}, {0, 0, size}}, tetrahedron_faces,
                         std::move(medium));
}

// Moves a mesh to other vertex numbers without changing how its triangles meet. The addition is
// unsigned, and shifting the tetrahedron by 2^64 - 4 just fits: its indices become the last four
// values of the type.
Triangles shifted(Triangles triangles, uint64_t by) {
    for (Triangle& t : triangles)
        for (size_t i = 0; i < 3; ++i) t[i] += by;
    return triangles;
}

// Indices are not renumbered, so parts that use the same index meet at that vertex.
Triangles joined(Triangles a, const Triangles& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two cones over an n-gon: the apexes 0 and 1 meet n edges each.
Triangles bipyramid(uint64_t n) {
    Triangles faces;
    for (uint64_t i = 0; i < n; ++i) {
        // The ring takes the indices 2 to n + 1 and closes on itself: for n = 40 the last step has
        // a = 41 and b = 2.
        const uint64_t a = 2 + i, b = 2 + (i + 1) % n;
        faces.push_back({0, a, b});
        // Winding the lower face the other way makes the ring edge run b to a here and a to b
        // above, so the two cancel.
        faces.push_back({1, b, a});
    }
    return faces;
}

// The closedness rule as counters of ordered pairs, kept here as plainly as
// it reads.
bool counter_rule(const Triangles& triangles) {
    // In a closed mesh each edge belongs to two triangles, so three times the triangle count is
    // even and so is the count itself.
    if (triangles.size() % 2) return false;
    std::map<std::pair<uint64_t, uint64_t>, int32_t> counters;
    for (const Triangle& t : triangles) {
        for (size_t i = 0; i < 3; ++i) {
            const uint64_t u = t[i], v = t[(i + 1) % 3];
            // An edge adds one for its own direction and takes one from the opposite, so a
            // neighbour running the other way brings both counters back to zero. For a loop (u, u)
            // both steps hit the same counter.
            counters[{u, v}] += 1;
            counters[{v, u}] -= 1;
        }
    }
    // Zero counters alone would accept a mesh laid over itself. With no directed edge repeated and
    // each one matched there are exactly three entries per triangle: 12 for a tetrahedron, but
    // still 12 instead of 24 for two identical ones. An empty mesh passes with 0 on both sides.
    if (counters.size() != 3 * triangles.size()) return false;
    for (const auto& entry : counters)
        if (entry.second != 0) return false;
    return true;
}

// Neither vertices nor a medium are given, because closedness is a matter of the indices alone.
bool closed(const Triangles& triangles) { return Polyhedron(nullptr, {}, triangles).is_closed(); }

std::shared_ptr<Properties> tagged(const char* name) {
    auto p = std::make_shared<Properties>();
    p->entries[name] = {PropertyValue(int64_t{1})};
    return p;
}

// What the reader recorded or threw.
template <typename Read>
std::string failure_of(Read&& read) {
    // Each call gets its own handler, so a message recorded by an earlier read cannot pass for the
    // result of this one.
    ErrorHandler error;
    try {
        // The read sits inside the try block because failures arrive in two ways, as exceptions or
        // in the handler. A read that returns an object fails the test.
        EXPECT_FALSE(read(error));
    } catch (const std::exception& e) {
        return e.what();
    }
    return error.message;
}

}  // namespace

TEST(Polyhedron, Closedness) {
    Triangles flipped = tetrahedron_faces;
    // Turns {1, 2, 3} into {2, 1, 3}. It now runs 2 to 1 just as {0, 2, 1} does, so that direction
    // occurs twice and its opposite is missing.
    std::swap(flipped[2][0], flipped[2][1]);
    // Drops two faces and not one, so the count stays even and the edges themselves must reveal
    // the gap.
    const Triangles open(tetrahedron_faces.begin(), tetrahedron_faces.end() - 2);
    const uint64_t far = uint64_t{1} << 40;  // beyond the packed edge keys
    // In the last two cases a pair of back-to-back triangles is added to the bipyramid, whose ring
    // ends at index 41. The pair on 0, 2 and 3 repeats edges already there and opens the mesh. The
    // pair on 7, 50 and 51 touches it in one vertex only, repeats nothing and leaves it closed.
    const std::pair<Triangles, bool> cases[] = {
        {{}, true},
        {tetrahedron_faces, true},
        {{tetrahedron_faces.begin(), tetrahedron_faces.end() - 1}, false},  // odd
        {open, false},
        {flipped, false},
        {joined(tetrahedron_faces, shifted(tetrahedron_faces, 4)), true},  // two apart
        {joined(tetrahedron_faces, tetrahedron_faces), false},             // every counter 0, 12 entries
        {shifted(tetrahedron_faces, far), true},
        {shifted(flipped, far), false},
        {joined(tetrahedron_faces, shifted(tetrahedron_faces, ~uint64_t{0} - 3)), true},
        // A loop (u, u) cancels itself: degenerate triangles pass while no
        // directed edge repeats.
        {{{0, 0, 1}, {2, 2, 3}}, true},
        {{{0, 0, 1}, {0, 0, 1}}, false},
        {{{0, 0, 0}, {1, 1, 1}}, false},
        {{{0, 0, 1}, {far, far, 1}}, true},
        {bipyramid(40), true},
        {joined(bipyramid(40), {{0, 2, 3}, {0, 3, 2}}), false},
        {joined(bipyramid(40), {{7, 50, 51}, {7, 51, 50}}), true},
    };
    for (const auto& [triangles, expected] : cases) {
        EXPECT_EQ(closed(triangles), expected) << ::testing::PrintToString(triangles.size());
        // The plain rule is held to the same table, which justifies its use as the reference in
        // the random test.
        EXPECT_EQ(counter_rule(triangles), expected);
    }
}

TEST(Polyhedron, ClosednessFollowsTheCounterRuleOnDamagedMeshes) {
    // Closed meshes (tetrahedra and octahedra) with faces flipped, repeated,
    // dropped or swapped for random ones, on small and on wide indices.
    const Triangles octahedron{{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                               {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    // The fixed seed gives the same draws on each run, so a round reported as failing can be
    // reached again with the same build.
    std::mt19937_64 random(7);
    int closed_count = 0;
    for (int round = 0; round < 3000; ++round) {
        Triangles mesh;
        const int parts = 1 + static_cast<int>(random() % 3);
        // Shifts are 0, 6 or 12, and neither shape uses an index above 5. Two parts are therefore
        // either fully apart or placed on the same index range, where they may share edges and be
        // open before any damage.
        for (int p = 0; p < parts; ++p)
            mesh = joined(mesh, shifted(random() % 2 ? tetrahedron_faces : octahedron, (random() % 3) * 6));
        // Both shapes have an even number of faces, so repeating or dropping one always leaves an
        // odd count. The other two kinds of damage keep the count even and so exercise the edge
        // matching.
        switch (random() % 5) {
            // The two corners may come from different triangles, from the same one, or be the same
            // corner, in which case nothing changes.
            case 0: std::swap(mesh[random() % mesh.size()][0], mesh[random() % mesh.size()][1]); break;
            case 1: mesh.push_back(mesh[random() % mesh.size()]); break;
            case 2: mesh.erase(mesh.begin() + static_cast<long>(random() % mesh.size())); break;
            // The corners are drawn independently, so the new triangle may be degenerate.
            case 3: mesh[random() % mesh.size()] = {random() % 8, random() % 8, random() % 8}; break;
            default: break;
        }
        // One round in four moves to indices from 2^50 up, which must not alter the answer.
        if (random() % 4 == 0) mesh = shifted(mesh, uint64_t{1} << 50);
        const bool expected = counter_rule(mesh);
        closed_count += expected;
        ASSERT_EQ(closed(mesh), expected) << "round " << round;
    }
    // Guards the test itself: if nearly all meshes came out closed, or nearly all open, agreement
    // with the rule would prove little.
    EXPECT_GT(closed_count, 300);
    EXPECT_LT(closed_count, 2700);
}

TEST(Polyhedron, Bounds) {
    ErrorHandler error;
    // Without vertices the bounds are a box of zeros, and no error is recorded.
    EXPECT_EQ(polyhedron_of({}, {})->bounds(error), (Bounds3{{0, 0, 0}, {0, 0, 0}}));
    // A vertex no triangle uses still counts.
    auto p = polyhedron_of({{5, -2, 7}, {-3, 4, 7}, {1, 1, -9}}, {{0, 1, 0}});
    EXPECT_EQ(p->bounds(error), (Bounds3{{-3, -2, -9}, {5, 4, 7}}));
    EXPECT_TRUE(error.ok());
}

TEST(Polyhedron, TextForms) {
    EXPECT_EQ(polyhedron_of({}, {})->str(true), "Polyhedron(vertices=[], triangles=[], medium=Fake(si))");
    auto p = polyhedron_of({{0, 100000, 150000}, {-5, 123456789, 1}}, {{0, 1, 0}, {1, 0, ~uint64_t{0}}});
    // Coordinates are printed divided by 100000 with six significant digits: 150000 becomes 1.5,
    // and 123456789 becomes 1234.57. Indices print as unsigned numbers and need not name a vertex.
    EXPECT_EQ(p->str(true),
              "Polyhedron(vertices=[(0, 1, 1.5), (-5e-05, 1234.57, 1e-05)], triangles=[(0, 1, 0), (1, 0, "
              "18446744073709551615)], medium=Fake(si))");
    EXPECT_EQ(p->str(false), "Polyhedron with 2 vertices and 2 triangles");
}

TEST(Polyhedron, CopiesThroughOneMapAreShared) {
    auto source = tetrahedron();
    source->set_properties(tagged("p"));
    DeepCopyMap map;
    auto copy = source->copy(true, map);
    // The flag differs from the first call, yet the map already knows the source and hands back
    // the copy made before.
    EXPECT_EQ(source->copy(false, map), copy);
    DeepCopyMap other;
    auto second = source->copy(false, other);
    ASSERT_NE(second, copy);
    for (const auto& made : {copy, second}) {
        auto p = std::dynamic_pointer_cast<Polyhedron>(made);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->medium, source->medium) << "media are shared";
        EXPECT_TRUE(*p == *source);
        ASSERT_TRUE(p->properties());
        // The properties are copied as objects of their own with equal content, unlike the medium.
        EXPECT_NE(p->properties(), source->properties());
        EXPECT_EQ(*p->properties(), *source->properties());
        EXPECT_EQ(p->python_object(), nullptr);
    }
    // Writing to the copy must leave the source alone, which shows that the vertex lists are
    // separate.
    std::dynamic_pointer_cast<Polyhedron>(copy)->vertices[0][0] = 7;
    EXPECT_EQ(source->vertices[0][0], 0);
}

TEST(Polyhedron, PlyText) {
    std::vector<Point3> cube;
    // The three bits of i choose x, y and z. For i = 7 this gives (100000, 150000, -5), the row "1
    // 1.5 -5e-05" below.
    for (int64_t i = 0; i < 8; ++i) cube.push_back({(i & 1) * 100000, (i >> 1 & 1) * 150000, (i >> 2) * -5});
    // Printing does not ask for a sensible mesh, so equal faces will do. Only the last one
    // differs, to show that the rows keep their order.
    Triangles faces(12, Triangle{0, 1, 2});
    faces[11] = {7, 6, 5};
    std::ostringstream out;
    ASSERT_TRUE(polyhedron_of(cube, faces)->print_ply(out));
    const std::string text = out.str();
    const std::string header =
        "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float z\n"
        "element face 12\nproperty list uchar int vertex_indices\nend_header\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    std::istringstream lines(text.substr(header.size()));
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    // Eight vertex rows come first and twelve face rows after them, so face 11 is row 19. Each
    // face row starts with its corner count of 3.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0], "0 0 0");
    EXPECT_EQ(rows[3], "1 1.5 0");
    EXPECT_EQ(rows[7], "1 1.5 -5e-05");
    EXPECT_EQ(rows[8], "3 0 1 2");
    EXPECT_EQ(rows[19], "3 7 6 5");
    EXPECT_EQ(text.back(), '\n');

    std::ostringstream failed;
    // A stream that is already bad stands for a failing write, which print_ply has to report
    // through its return value.
    failed.setstate(std::ios::badbit);
    EXPECT_FALSE(tetrahedron()->print_ply(failed));
}

TEST(Polyhedron, PlyFile) {
    const auto directory = std::filesystem::temp_directory_path() / "zelk_polyhedron_ply";
    std::filesystem::create_directories(directory);
    const auto previous = std::filesystem::current_path();
    // An empty name makes write_ply choose one relative to the working directory, so the test
    // moves there first. It moves back before the ASSERT, which could otherwise leave later tests
    // in the wrong directory.
    std::filesystem::current_path(directory);
    auto p = tetrahedron();
    std::string name;
    const bool written = p->write_ply(name);
    std::filesystem::current_path(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(name.rfind("polyhedron_0x", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".ply");
    // The prefix "polyhedron_0x" is 13 characters long. From there on only lower-case hexadecimal
    // digits may follow until the four characters of ".ply".
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 13), name.size() - 4) << name;
    std::ifstream file(directory / name);
    std::ostringstream expected, read;
    p->print_ply(expected);
    read << file.rdbuf();
    EXPECT_EQ(read.str(), expected.str());

    // The directory "no" does not exist, so the file cannot be opened and the call returns false.
    std::string missing = (directory / "no" / "such.ply").string();
    EXPECT_FALSE(p->write_ply(missing));
    std::filesystem::remove_all(directory);
}

TEST(PolyhedronJson, FormAndTripleLists) {
    MediumPrototypeScope media;
    auto p = polyhedron_of({{1, -2, 3}, {4, 5, -6}}, {{0, 1, 0}, {1, 0, 1}});
    p->set_properties(tagged("p"));
    ErrorHandler error;
    Store store(error);
    // The form is dumped to text and parsed again, so the checks below see what a file would hold.
    const json form = json::parse(store_dump(json_write(store, *p, error)));
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(form["type"], 16);
    EXPECT_EQ(form["type_version"], "0.0");
    EXPECT_EQ(form["vertices"], json::parse("[1, -2, 3, 4, 5, -6]"));
    EXPECT_EQ(form["triangles"], json::parse("[0, 1, 0, 1, 0, 1]"));
    EXPECT_EQ(form["medium"]["type"], 6);
    // The null pointer is never read; its type selects which json_read is called.
    auto back = json_read(store, form, error, static_cast<Polyhedron*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *p);
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *p->properties());

    // Reads the form with other vertices put in. The triangles are emptied as well, because their
    // indices would no longer name a vertex when the list turns out shorter.
    auto vertices_of = [&](const char* text) {
        json other = form;
        other["vertices"] = json::parse(text);
        other["triangles"] = json::array();
        auto read = json_read(store, other, error, static_cast<Polyhedron*>(nullptr));
        EXPECT_TRUE(read) << error.message;
        return read ? read->vertices : std::vector<Point3>{};
    };
    const std::vector<Point3> two{{0, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(vertices_of("[[0, 0, 0], [1, 0, 0]]"), two);
    EXPECT_EQ(vertices_of("[0, 0, 0, 1, 0, 0]"), two);
    EXPECT_EQ(vertices_of("[[0, 0, 0, 9], [1.9, 0, -0.9]]"), two) << "extra entries ignored, floats cut";
    // Numbers are taken three at a time and an incomplete triple at the end is dropped, so the
    // lone 1 disappears.
    EXPECT_EQ(vertices_of("[0, 0, 0, 1]"), (std::vector<Point3>{{0, 0, 0}}));
    EXPECT_TRUE(vertices_of(R"({"x": 1})").empty());
    EXPECT_TRUE(vertices_of("[]").empty());
    EXPECT_TRUE(vertices_of("7").empty());

    json nested = form;
    // Four vertices are needed here, as the triangles below go up to index 3 and the form had only
    // two.
    nested["vertices"] = json::parse("[0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]");
    // The second triangle reads as {3, 0, 2}: 2.7 is cut to 2 and the fourth entry is ignored.
    nested["triangles"] = json::parse("[[1, 2, 3], [3, 0, 2.7, 9]]");
    back = json_read(store, nested, error, static_cast<Polyhedron*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->triangles, (Triangles{{1, 2, 3}, {3, 0, 2}}));
}

TEST(PolyhedronJson, MalformedForms) {
    MediumPrototypeScope media;
    ErrorHandler store_error;
    Store store(store_error);
    const json good = json_write(store, *tetrahedron(), store_error);
    auto message = [&](const json& form) {
        return failure_of([&](ErrorHandler& error) { return json_read(store, form, error, (Polyhedron*)nullptr); });
    };
    // Works on a copy, so each case differs from the good form in a single key.
    auto with = [&](const char* key, const json& value) {
        json form = good;
        form[key] = value;
        return form;
    };
    EXPECT_EQ(message(with("type", 17)), "Expected type 'Polyhedron', found 'Extruded'.");
    for (const char* key : {"type", "medium", "vertices", "triangles", "properties"}) {
        json form = good;
        form.erase(key);
        // Only this part of the message is compared, since the text around it belongs to the JSON
        // library.
        EXPECT_NE(message(form).find("key '" + std::string(key) + "' not found"), std::string::npos) << key;
    }
    const std::pair<const char*, json> wrong[] = {
        {"vertices", json::parse("[[0, 0, 0], [1, 0]]")},  // short triple: 401
        {"vertices", json::parse("[[0, 0, 0], 5]")},       // not an array: 304
        {"vertices", json::parse(R"([0, 0, "1"])")},      // not a number: 302
        {"triangles", json::parse("[[0, 1, true]]")},
        {"vertices", json::parse("[0, 0, 2305843009213693953]")},
        {"vertices", json::parse("[0, -1e300, 0]")},
        {"medium", nullptr},
        {"medium", json::parse(R"({"type": 6, "medium": "corrupt!", "properties": null})")},
        {"properties", 3},
    };
    // Some of these failures are worded by the JSON library, so the test only asks that there is a
    // message.
    for (const auto& [key, value] : wrong) EXPECT_FALSE(message(with(key, value)).empty()) << key << value;
    // 1e19 is above the largest int64_t, about 9.22e18, so the range has to be checked before the
    // number is converted.
    EXPECT_EQ(message(with("vertices", json::parse("[0, 0, 1e19]"))), "Polyhedron coordinate out of range.");
    // An index keeps the bit pattern of a JSON integer, and must name a vertex.
    EXPECT_EQ(message(with("triangles", json::parse("[0, 1, 18446744073709551615]"))),
              "Polyhedron index 18446744073709551615 in triangle 0 is beyond the 4 vertices.");
    // Triangles are counted from 0, so the second one is reported as triangle 1.
    EXPECT_EQ(message(with("triangles", json::parse("[[0, 2, 1], [0, 1, 4]]"))),
              "Polyhedron index 4 in triangle 1 is beyond the 4 vertices.");
    EXPECT_EQ(message(with("vertices", json::parse("[0, 0, 0]"))), "Polyhedron index 2 in triangle 0 is beyond the 1 vertices.");
}

TEST(PolyhedronQlf, RoundTripKeepsEveryValue) {
    MediumPrototypeScope media;
    // Negative coordinates, the extremes of the range and decreasing indices
    // (whose differences wrap).
    const int64_t far = Structure3D::max_coordinate;
    // The step from far to -far is twice the largest coordinate, the widest difference the stored
    // form has to carry. From {3, 2, 1} to {0, 0, 0} the index differences are negative and wrap
    // modulo 2^64.
    auto p = polyhedron_of({{-5, 7, -1}, {far, -far, 0}, {-far, far, 123456789}, {0, 0, 0}},
                           {{3, 2, 1}, {0, 0, 0}, {3, 1, 3}, {2, 0, 0}});
    p->set_properties(tagged("p"));
    ErrorHandler error;
    auto back = qlf_round_trip(p, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->vertices, p->vertices);
    EXPECT_EQ(back->triangles, p->triangles);
    // The medium read back is another object, so it is compared by content.
    EXPECT_TRUE(media_equal(back->medium, p->medium));
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *p->properties());

    // Two polyhedra of one medium store it once; read back they share it.
    auto q = tetrahedron(5, p->medium);
    uint64_t offsets[2] = {};
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(p, true, error);
            offsets[1] = s.store_object(q, true, error);
            EXPECT_EQ(s.written_objects.size(), 4u) << "one medium, one properties set, two polyhedra";
        },
        error);
    // Both records are loaded through one reader; the medium they have in common can then come
    // back as one object.
    auto reader = qlf_reader(file, error);
    auto a = reader->load_object<Polyhedron>(offsets[0], true, "Polyhedron", error);
    auto b = reader->load_object<Polyhedron>(offsets[1], true, "Polyhedron", error);
    ASSERT_TRUE(a && b) << error.message;
    EXPECT_EQ(a->medium, b->medium);
    EXPECT_TRUE(*b == *q);
}

TEST(PolyhedronQlf, DamagedRecords) {
    MediumPrototypeScope media;
    auto p = polyhedron_of({{-5, 7, -1}, {300, 0, 2}}, {{1, 0, 1}, {0, 1, 1}});
    ErrorHandler error;
    uint64_t offset = 0, medium = 0;
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            offset = s.store_object(p, true, error);
            // The place of the medium is looked up by its id, so that handmade records can refer
            // to it.
            medium = s.written_objects.at(p->medium->ensure_id()).offset;
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The records below replace everything from offset on. The medium must lie before that point
    // to survive the cut.
    ASSERT_LT(medium, offset);
    // The record with its body replaced, the input ending after it.
    auto load = [&](const std::string& body, ErrorHandler& load_error) {
        auto reader = qlf_reader(file, load_error);
        // The first byte, 0x10, is type 16. The length is given explicitly because the literal
        // contains a zero byte, which would otherwise end it early.
        const std::string bytes = file.substr(0, offset) + std::string("\x10\x00", 2) + body;
        // The reader was opened on the intact file and only then gets the altered bytes. Its input
        // size has to follow, since counts are judged against the bytes left.
        reader->stream = byte_stream(bytes);
        reader->input_size = bytes.size();
        return reader->load_object<Polyhedron>(offset, true, "Polyhedron", load_error);
    };
    // Writes the fields in stored order: medium offset, vertex count, coordinates, triangle count,
    // indices. The counts are separate arguments and need not match the lists, which lets a case
    // claim more than it holds.
    auto body = [&](uint64_t medium_offset, uint64_t vertex_count, uint64_t triangle_count,
                    const std::vector<int64_t>& coordinates = {}, const std::vector<uint64_t>& indices = {}) {
        std::ostringstream out;
        write_varint(out, medium_offset);
        write_varint(out, vertex_count);
        for (int64_t c : coordinates) write_signed_varint(out, c);
        write_varint(out, triangle_count);
        for (uint64_t i : indices) write_varint(out, i);
        return out.str();
    };
    auto message = [&](const std::string& record) {
        return failure_of([&](ErrorHandler& e) { return load(record, e); });
    };

    // Each triple holds differences from the one before. The second vertex is (-5 + 305, 7 - 7, -1
    // + 3) = (300, 0, 2). The second triangle is {0 + 1, 1 - 1, 1 + 0} = {1, 0, 1}, with ~0
    // standing for -1 modulo 2^64.
    const std::string good = body(medium, 2, 2, {-5, 7, -1, 305, -7, 3}, {0, 1, 1, 1, ~uint64_t{0}, 0});
    {
        ErrorHandler load_error;
        auto read = load(good, load_error);
        ASSERT_TRUE(read) << load_error.message;
        EXPECT_EQ(read->vertices, p->vertices);
        EXPECT_EQ(read->triangles, (Triangles{{0, 1, 1}, {1, 0, 1}}));
        EXPECT_FALSE(read->is_closed()) << "the reader checks nothing of the mesh but its indices";
    }
    const std::string corrupted = "Truncated or corrupted Polyhedron record in qlf stream.";
    // Every proper prefix of the record, the empty one included, must end in the same message.
    for (size_t size = 0; size < good.size(); ++size) EXPECT_EQ(message(good.substr(0, size)), corrupted) << size;
    // Counts far beyond the bytes left fail before anything is allocated.
    for (uint64_t count : {uint64_t{1} << 40, ~uint64_t{0}, uint64_t{3}}) {
        EXPECT_EQ(message(body(medium, count, 0, {1, 2, 3})), corrupted) << count;
        EXPECT_EQ(message(body(medium, 0, count)), corrupted) << count;
    }
    const int64_t beyond = Structure3D::max_coordinate + 1;
    EXPECT_EQ(message(body(medium, 1, 0, {0, beyond, 0})), corrupted);
    // Each stored number is within the range, but the second z adds 1 to the largest coordinate.
    // The limit therefore has to be tested on the sum and not on the difference.
    EXPECT_EQ(message(body(medium, 2, 0, {0, 0, Structure3D::max_coordinate, 0, 0, 1})), corrupted);
    // Indices must name vertices, also when their differences wrap.
    EXPECT_EQ(message(body(medium, 2, 2, {-5, 7, -1, 305, -7, 3}, {0, 1, 1, 2, 0, 0})),
              "Polyhedron index 2 in triangle 1 is beyond the 2 vertices.");
    // The first triangle has none before it, so ~0 is taken as the index itself.
    EXPECT_EQ(message(body(medium, 2, 1, {-5, 7, -1, 305, -7, 3}, {~uint64_t{0}, 0, 0})),
              "Polyhedron index 18446744073709551615 in triangle 0 is beyond the 2 vertices.");
    EXPECT_EQ(message(body(medium, 0, 1, {}, {0, 0, 0})), "Polyhedron index 0 in triangle 0 is beyond the 0 vertices.");
    // A medium offset of 0 means that none was stored.
    EXPECT_EQ(message(body(0, 0, 0)), "Medium required, but no location provided. Invalid qlf file.");
    // Here the medium offset is that of the polyhedron's own record, which must be refused instead
    // of being followed.
    EXPECT_EQ(message(body(offset, 0, 0)), "Medium at 0x" + (std::ostringstream() << std::hex << offset).str() +
                                               " is self-referencing. Invalid file.");
}

TEST(PolyhedronFiles, MediumIsRequired) {
    MediumPrototypeScope media;
    auto p = tetrahedron(1, nullptr);
    ErrorHandler error;
    // A failed store returns offset 0 and leaves the reason in the handler.
    qlf_file([&](QlfStream& s) { EXPECT_EQ(s.store_object(p, true, error), 0u); }, error);
    EXPECT_EQ(error.message, "A polyhedron cannot be written without a medium.");

    auto unwritable = fake_medium("x");
    unwritable->fail_write = true;
    ErrorHandler json_error;
    Store store(json_error);
    // The form is still returned with a null medium, so a caller learns of the failure only from
    // the handler.
    EXPECT_TRUE(json_write(store, *tetrahedron(1, unwritable), json_error).at("medium").is_null());
    EXPECT_EQ(json_error.message, "Error in object serialization.");
}

TEST(Structure3DDispatch, Equality) {
    auto a = tetrahedron();
    EXPECT_TRUE(structures3d_equal(*a, *a));
    // The two solids are built separately, so equality has to come from their content and not from
    // shared objects.
    EXPECT_TRUE(structures3d_equal(*a, *tetrahedron()));
    EXPECT_TRUE(structures3d_equal(*a, *tetrahedron(100000, a->medium)));
    EXPECT_FALSE(structures3d_equal(*a, *tetrahedron(100000, fake_medium("sin")))) << "media differ";
    EXPECT_FALSE(structures3d_equal(*a, *tetrahedron(100000, nullptr)));
    EXPECT_FALSE(structures3d_equal(*a, *tetrahedron(100001)));
    auto reordered = tetrahedron();
    std::swap(reordered->triangles[0], reordered->triangles[1]);
    EXPECT_FALSE(structures3d_equal(*a, *reordered)) << "order counts";
    a->set_properties(tagged("p"));
    EXPECT_TRUE(structures3d_equal(*a, *tetrahedron())) << "properties do not count";
}

TEST(Structure3DDispatch, StoredFormsByClass) {
    MediumPrototypeScope media;
    // Held through the base class, so the calls below must find the Polyhedron forms at run time.
    const std::shared_ptr<Structure3D> solid = tetrahedron();
    ErrorHandler error;
    Store store(error);
    const json form = json_write(store, *solid, error);
    EXPECT_EQ(form["type"], 16);
    // With the base class as the type asked for, the reader goes by the type number in the form.
    auto back = json_read(store, form, error, static_cast<Structure3D*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(structures3d_equal(*back, *solid));

    json polygon = form;
    // The rest remains a valid polyhedron form, so the type number alone causes the refusal.
    polygon["type"] = 14;
    EXPECT_EQ(failure_of([&](ErrorHandler& e) { return json_read(store, polygon, e, (Structure3D*)nullptr); }),
              "Expected 3D structure type, found 'Polygon'.");
    // The text comes from an exception of the JSON library: at() needs an object, and an array was
    // given.
    EXPECT_NE(failure_of([&](ErrorHandler& e) {
                  return json_read(store, json::array(), e, (Structure3D*)nullptr);
              }).find("cannot use at()"),
              std::string::npos);

    // A design file: a solid read back through the dispatch, and a planar
    // record refused by it.
    auto square = std::make_shared<Polygon>(Contour{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, std::vector<Contour>{},
                                            Settings{}.grid);
    uint64_t offsets[2] = {};
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(solid, true, error);
            // The square is stored properly, so loading it as a solid can fail only because of its
            // class.
            offsets[1] = s.store_object(square, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto read = qlf_load<Structure3D>(file, offsets[0], error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(structures3d_equal(*read, *solid));
    EXPECT_EQ(failure_of([&](ErrorHandler& e) { return qlf_load<Structure3D>(file, offsets[1], e); }),
              "Expected 3D structure type, found 'Polygon'.");
}
