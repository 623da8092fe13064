// JSON form and design-file record of zelk::Rectangle.
#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/Rectangle.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {
// Passed to both write_object_header and read_object_header. The JSON form carries its own version
// text instead.
constexpr uint8_t rectangle_class_version = 0;
constexpr uint8_t rectangle_type = static_cast<uint8_t>(TypeId::Rectangle);
}  // namespace

JsonTree json_write(Store& store, const Rectangle& rectangle, ErrorHandler& error) {
    JsonTree out = json::object();
    // x comes before y here and in "size", because json_read picks the components by position.
    json_set(out, "center", json::array({rectangle.center()[0], rectangle.center()[1]}));
    json_set(out, "properties", json_properties(store, rectangle, error));
    // json_read undoes this with stored_number_from_json, so the two conversions must change
    // together.
    json_set(out, "rotation", stored_number_to_json(rectangle.rotation()));
    json_set(out, "size", json::array({rectangle.size()[0], rectangle.size()[1]}));
    json_set(out, "type", rectangle.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

std::shared_ptr<Rectangle> json_read(Store& store, const json& value, ErrorHandler& error, Rectangle*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != rectangle_type) {
        error.error(type_mismatch_message("Rectangle", type));
        return nullptr;
    }
    // Starts from placeholder values and fills the fields directly. Passing a stored size of {-4,
    // 2} to the constructor would turn it into {4, 2}.
    auto result = std::make_shared<Rectangle>(Point{0, 0}, Point{0, 0}, 0.0);
    const json& center = value.at("center");
    const json& size = value.at("size");
    result->center_ = {json_int64(center.at(0)), json_int64(center.at(1))};
    result->size_ = {json_int64(size.at(0)), json_int64(size.at(1))};
    result->rotation_ = stored_number_from_json(value.at("rotation"));
    // The properties go into the rectangle already built; if they cannot be read, that rectangle
    // is dropped and the caller gets null.
    if (!read_json_properties(store, value, *result, error)) return nullptr;
    return result;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Rectangle& rectangle, ErrorHandler& error) {
    // Gathered and written at once: layouts hold many rectangles.
    VarintWriter writer(out);
    stream.write_object_header(writer, rectangle, rectangle_class_version, error);
    // The record has no field names, so this order of center, size and rotation is the format
    // itself and must match qlf_read.
    writer.put_signed(rectangle.center()[0]);
    writer.put_signed(rectangle.center()[1]);
    writer.put_signed(rectangle.size()[0]);
    writer.put_signed(rectangle.size()[1]);
    // The common unrotated case costs one byte (-0.0 included).
    if (rectangle.rotation() == 0.0) {
        writer.put_u8(0);
    } else {
        writer.put_u8(1);
        // The double bypasses the writer and goes straight to the stream. Without this flush it
        // would land ahead of the fields still gathered in the writer.
        writer.flush();
        write_f64(out, rectangle.rotation());
    }
    return true;
}

std::shared_ptr<Rectangle> qlf_read(QlfStream& stream, ErrorHandler& error, Rectangle*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(rectangle_type, rectangle_class_version, properties, error)) return nullptr;
    Point center, size;
    center[0] = read_signed_varint(stream);
    center[1] = read_signed_varint(stream);
    size[0] = read_signed_varint(stream);
    size[1] = read_signed_varint(stream);
    // Any nonzero flag announces a double. The conditional reads it only then, so an unrotated
    // record leaves the stream right after the flag.
    double rotation = stream.read_u8() != 0 ? stream.read_f64() : 0.0;
    // One check covers all the reads above: values from a failed stream are dropped before a
    // rectangle is made from them.
    if (!stream.good()) {
        error.error(qlf_record_error_message(rectangle_type));
        return nullptr;
    }
    auto result = std::make_shared<Rectangle>(center, size, rotation);
    result->set_properties(std::move(properties));
    return result;
}

std::shared_ptr<Rectangle> qlf6_read(Qlf6Stream& stream, ErrorHandler&, Rectangle*) {
    const uint8_t flags = stream.read_u8();
    // Braces make the two reads run left to right, x before y; as ordinary call arguments their
    // order would be unspecified.
    Point center{stream.read_signed_varint(), stream.read_signed_varint()};
    Point size{stream.read_signed_varint(), stream.read_signed_varint()};
    // Only the lowest flag bit decides whether a rotation follows.
    const double rotation = (flags & 1) ? stream.read_f64() : 0.0;
    // The constructor keeps the magnitudes of the size.
    auto result = std::make_shared<Rectangle>(center, size, rotation);
    // The trailer comes after the rotation in the stream, so it can only be read once the fields
    // above are consumed.
    stream.read_trailer(*result);
    return result;
}

namespace {
const ClassRegistrar rectangle_record(
    make_class_record<Rectangle>(TypeId::Rectangle, ClassCategory::planar_structure));
}  // namespace

}  // namespace zelk
