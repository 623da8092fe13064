// JSON form and design-file record of zelk::Polyhedron.
#include "solid/PolyhedronFiles.hpp"

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "object/Properties.hpp"
#include "technology/MediumFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t polyhedron_class_version = 0;
constexpr uint8_t polyhedron_type = static_cast<uint8_t>(TypeId::Polyhedron);
// Used by qlf_write alone: json_write puts null in the medium's place instead of failing.
constexpr const char* missing_medium = "A polyhedron cannot be written without a medium.";

// An index keeps the bit pattern of a JSON integer; a float is truncated
// toward zero (saturating, as coordinates are).
uint64_t json_index(const json& value) {
    // Unsigned numbers are taken first so that indices above the int64_t range stay whole. A JSON
    // -1 takes the other path and becomes 2^64 - 1, which triangle_index_error then refuses, since
    // no vertex list is that long.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    return static_cast<uint64_t>(json_int64(value));
}

// Both limits count as inside, so 2^61 and -2^61 pass. qlf_read needs this test on each finished
// sum, while the JSON reader checks every number as it converts it.
bool within_range(const Point3& p) {
    for (size_t i = 0; i < 3; ++i)
        if (p[i] < -Structure3D::max_coordinate || p[i] > Structure3D::max_coordinate) return false;
    return true;
}

// Flattens the triples, the form triples_from_json reads back by position: (0, 1, 2) and (2, 1, 3)
// become [0, 1, 2, 2, 1, 3].
template <typename T>
JsonTree triples_to_json(const std::vector<Vector<T, 3>>& items) {
    JsonTree result = json::array();
    // Refers to the array inside `result`, so the numbers are appended in place and the space for
    // all of them can be reserved at once.
    auto& array = result.get_ref<json::array_t&>();
    array.reserve(3 * items.size());
    for (const auto& item : items)
        for (size_t i = 0; i < 3; ++i) array.emplace_back(item[i]);
    return result;
}

// Nested triples (further entries ignored) or a flat list (one or two
// trailing entries ignored); anything but a non-empty array gives none.
template <typename T, typename Convert>
std::vector<Vector<T, 3>> triples_from_json(const json& value, Convert convert) {
    std::vector<Vector<T, 3>> items;
    if (!value.is_array() || value.empty()) return items;
    // The first entry alone decides which form the whole list is read in.
    if (value.front().is_array()) {
        items.reserve(value.size());
        // at() checks each access, so a triple with fewer than three entries, or an entry that is
        // no array, throws instead of being read past its end.
        for (const json& triple : value)
            items.push_back({convert(triple.at(0)), convert(triple.at(1)), convert(triple.at(2))});
        return items;
    }
    // The division drops an incomplete tail: 8 numbers give 2 triples. It also keeps the unchecked
    // accesses below in range, as 3 * i + 2 stays below 3 * count.
    const size_t count = value.size() / 3;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i)
        items.push_back({convert(value[3 * i]), convert(value[3 * i + 1]), convert(value[3 * i + 2])});
    return items;
}

}  // namespace

JsonTree json_write(Store& store, const Polyhedron& polyhedron, ErrorHandler& error) {
    // Held for its write: Python code writes it, and meanwhile another
    // thread may set the solid's medium.
    const std::shared_ptr<Medium> medium = polyhedron.medium;
    JsonTree out = json::object();
    json_set(out, "medium", medium ? json_write(store, *medium, error) : JsonTree(nullptr));
    json_set(out, "properties", json_properties(store, polyhedron, error));
    json_set(out, "triangles", triples_to_json(polyhedron.triangles));
    json_set(out, "type", polyhedron.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "vertices", triples_to_json(polyhedron.vertices));
    return out;
}

std::shared_ptr<Polyhedron> json_read(Store& store, const json& value, ErrorHandler& error, Polyhedron*) {
    // The type is looked at before any other member, so a value of another class is reported as a
    // mismatch and not as a polyhedron with something missing.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != polyhedron_type) {
        error.error(type_mismatch_message("Polyhedron", type));
        return nullptr;
    }
    auto medium = json_read(store, value.at("medium"), error, static_cast<Medium*>(nullptr));
    if (!medium) return nullptr;  // the medium's reader has recorded why
    auto vertices = triples_from_json<int64_t>(value.at("vertices"), [](const json& number) {
        return json_int64_within(number, -Structure3D::max_coordinate, Structure3D::max_coordinate,
                                 "Polyhedron coordinate");
    });
    auto triangles = triples_from_json<uint64_t>(value.at("triangles"), json_index);
    // Needs both lists complete and must come before they are moved into the result. With 4
    // vertices the indices 0 to 3 pass and 4 is refused.
    if (std::string stray = triangle_index_error(triangles, vertices.size()); !stray.empty()) {
        error.error(stray);
        return nullptr;
    }
    auto result = std::make_shared<Polyhedron>(std::move(medium), std::move(vertices), std::move(triangles));
    // Properties are read into the finished solid; if that fails the solid is dropped, so the
    // caller gets a complete polyhedron or none.
    if (!read_json_properties(store, value, *result, error)) return nullptr;
    return result;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Polyhedron& polyhedron, ErrorHandler& error) {
    // Tested before the header is written, so a polyhedron without a medium adds no bytes to
    // `out`.
    if (!polyhedron.medium) {
        error.error(missing_medium);
        return false;
    }
    stream.write_object_header(out, polyhedron, polyhedron_class_version, error);
    const uint64_t medium = stream.store_object(polyhedron.medium, false, error);
    // An offset of 0 stands for failure. The header is already in `out` by now, so a false result
    // does not mean that nothing was written.
    if (medium == 0) return false;
    write_varint(out, medium);
    write_varint(out, polyhedron.vertices.size());
    // Differences wrap modulo 2^64, so any pair of coordinates round-trips.
    uint64_t previous[3] = {0, 0, 0};
    for (const Point3& p : polyhedron.vertices) {
        for (size_t i = 0; i < 3; ++i) {
            // The subtraction is done on unsigned values because signed overflow would be
            // undefined. After 100, a coordinate of 40 gives 2^64 - 60, which the cast turns into
            // -60 for the signed varint.
            const auto value = static_cast<uint64_t>(p[i]);
            write_signed_varint(out, static_cast<int64_t>(value - previous[i]));
            previous[i] = value;
        }
    }
    write_varint(out, polyhedron.triangles.size());
    uint64_t last[3] = {0, 0, 0};
    for (const Triangle& t : polyhedron.triangles) {
        for (size_t i = 0; i < 3; ++i) {
            // A falling index wraps too: from 5 to 3 the difference is 2^64 - 2, and the reader's
            // addition wraps it back to 3.
            write_varint(out, t[i] - last[i]);
            last[i] = t[i];
        }
    }
    // An error recorded on the way, as by the header writer, makes the result false even when all
    // the fields were written.
    return !error.has_error();
}

std::shared_ptr<Polyhedron> qlf_read(QlfStream& stream, ErrorHandler& error, Polyhedron*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(polyhedron_type, polyhedron_class_version, properties, error)) return nullptr;
    // For damage found here. Where a called function or the index check has its own message, the
    // code returns nullptr directly so that this general one is not recorded as well.
    auto fail = [&]() -> std::shared_ptr<Polyhedron> {
        error.error(qlf_record_error_message(polyhedron_type));
        return nullptr;
    };
    const uint64_t medium_offset = read_varint(stream);
    if (!stream.good()) return fail();
    auto medium = stream.load_object<Medium>(medium_offset, true, "Medium", error);
    // A failed load that recorded its reason keeps it; an empty result without one is reported as
    // a damaged record.
    if (!medium) return error.has_error() ? nullptr : fail();

    // Each vertex and each triangle takes at least three bytes.
    const uint64_t vertex_count = read_varint(stream);
    if (!stream.good() || !stream.can_hold(vertex_count, 3)) return fail();
    std::vector<Point3> vertices;
    vertices.reserve(vertex_count);
    uint64_t x = 0, y = 0, z = 0;
    for (uint64_t i = 0; i < vertex_count; ++i) {
        // Mirrors the writer: one running sum per axis, starting from zero and wrapping, so the
        // differences 100 and -60 give back 100 and 40.
        x += static_cast<uint64_t>(read_signed_varint(stream));
        y += static_cast<uint64_t>(read_signed_varint(stream));
        z += static_cast<uint64_t>(read_signed_varint(stream));
        const Point3 p{static_cast<int64_t>(x), static_cast<int64_t>(y), static_cast<int64_t>(z)};
        if (!within_range(p)) return fail();
        vertices.push_back(p);
    }
    // Reads inside the loop are not tested one by one. can_hold has bounded the number of rounds,
    // and a stream that failed in any of them is refused here, before its values are used.
    if (!stream.good()) return fail();

    const uint64_t triangle_count = read_varint(stream);
    if (!stream.good() || !stream.can_hold(triangle_count, 3)) return fail();
    std::vector<Triangle> triangles;
    triangles.reserve(triangle_count);
    Triangle index{0, 0, 0};
    for (uint64_t i = 0; i < triangle_count; ++i) {
        // Each corner position has its own sum, carried over from the previous triangle, so
        // `index` must stay outside the outer loop.
        for (size_t k = 0; k < 3; ++k) index[k] += read_varint(stream);
        triangles.push_back(index);
    }
    if (!stream.good()) return fail();
    if (std::string stray = triangle_index_error(triangles, vertices.size()); !stray.empty()) {
        error.error(stray);
        return nullptr;
    }

    auto result = std::make_shared<Polyhedron>(std::move(medium), std::move(vertices), std::move(triangles));
    // The properties were read with the header, before there was a polyhedron to hold them.
    result->set_properties(std::move(properties));
    return result;
}

std::shared_ptr<Polyhedron> qlf6_read(Qlf6Stream& stream, ErrorHandler&, Polyhedron*) {
    // The kind byte and the medium reference have been consumed by the Structure3D overload before
    // this byte is read.
    if (stream.read_u8() != 0) return nullptr;
    // Each vertex and each triangle takes at least three bytes.
    uint64_t count = stream.read_varint();
    if (!stream.check_count(count, 3)) return nullptr;
    std::vector<Point3> vertices;
    vertices.reserve(count);
    // Wrapping sums: a damaged file gives wrong values, never undefined ones.
    uint64_t x = 0, y = 0, z = 0;
    for (uint64_t i = 0; i < count; ++i) {
        x += static_cast<uint64_t>(stream.read_signed_varint());
        y += static_cast<uint64_t>(stream.read_signed_varint());
        z += static_cast<uint64_t>(stream.read_signed_varint());
        vertices.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y), static_cast<int64_t>(z)});
    }
    count = stream.read_varint();
    if (!stream.check_count(count, 3)) return nullptr;
    std::vector<Triangle> triangles;
    triangles.reserve(count);
    // The sums start again from zero: triangle indices do not continue from the vertex
    // coordinates.
    uint64_t a = 0, b = 0, c = 0;
    for (uint64_t i = 0; i < count; ++i) {
        a += stream.read_varint();
        b += stream.read_varint();
        c += stream.read_varint();
        triangles.push_back({a, b, c});
    }
    // The medium is left null for the Structure3D overload of qlf6_read, which sets it and then
    // reads the trailer.
    return std::make_shared<Polyhedron>(nullptr, std::move(vertices), std::move(triangles));
}

namespace {
// Constructed during static initialisation. The generic dispatch finds the functions above through
// this record, without naming the class.
const ClassRegistrar polyhedron_record(
    make_class_record<Polyhedron>(TypeId::Polyhedron, ClassCategory::solid_structure));
}  // namespace

}  // namespace zelk
