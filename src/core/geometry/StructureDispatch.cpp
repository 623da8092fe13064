// Equality, JSON and design-file dispatch of planar structures by class record.
#include "geometry/StructureDispatch.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// The one dispatcher behind all the functions below, bound to the planar structure category.
const CategoryDispatch planar{ClassCategory::planar_structure, "structure"};

std::shared_ptr<Structure> as_structure(std::shared_ptr<BaseType> object) {
    // A read that gave nothing stays null, so the callers pass the result on without a test of
    // their own.
    if (!object) return nullptr;
    switch (object->type()) {
        // Only the structures' constructors give these identifiers: no
        // run-time type search (layouts load millions of them).
        case TypeId::Polygon:
        case TypeId::Rectangle:
        case TypeId::Circle:
        case TypeId::Path:
            return std::static_pointer_cast<Structure>(std::move(object));
        default:
            // Any other identifier is looked up at run time, and an object that is not a Structure
            // becomes null.
            return std::dynamic_pointer_cast<Structure>(std::move(object));
    }
}

}  // namespace

bool structures_equal(const Structure& a, const Structure& b) {
    // An object equals itself without a dispatch, and shapes of different kinds are told apart
    // before the class's comparison is called.
    return &a == &b || (a.kind() == b.kind() && planar.equal(a, b));
}

JsonTree json_write(Store& store, const Structure& structure, ErrorHandler& error) {
    return planar.json_write(store, structure, error);
}

// The unnamed pointer is not read; its type tells this overload apart from readers of other
// classes.
std::shared_ptr<Structure> json_read(Store& store, const json& value, ErrorHandler& error, Structure*) {
    return as_structure(planar.json_read(store, value, error));
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Structure& structure, ErrorHandler& error) {
    return planar.qlf_write(stream, out, structure, error);
}

// As with json_read, the last parameter only selects the overload.
std::shared_ptr<Structure> qlf_read(QlfStream& stream, ErrorHandler& error, Structure*) {
    return as_structure(planar.qlf_read(stream, error));
}

}  // namespace zelk
