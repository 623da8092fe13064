// Equality, JSON and design-file dispatch of solids by class record; the
// 3D-structure record of older design files, by the kinds it knows.
#include "solid/Structure3DDispatch.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/Qlf6Stream.hpp"
#include "object/JsonTree.hpp"
#include "solid/ConstructiveSolidFiles.hpp"
#include "solid/ExtrudedFiles.hpp"
#include "solid/PolyhedronFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// The text is the noun in the dispatch's mismatch message, "Expected 3D structure type, found
// ...".
const CategoryDispatch solids{ClassCategory::solid_structure, "3D structure"};

// Gives null for an empty pointer as well as for an object that is not a solid, so the readers
// below need no test of their own.
std::shared_ptr<Structure3D> as_solid(std::shared_ptr<BaseType> object) {
    return std::dynamic_pointer_cast<Structure3D>(std::move(object));
}

}  // namespace

bool structures3d_equal(const Structure3D& a, const Structure3D& b) {
    if (&a == &b) return true;
    // The type ids have to agree before the class's comparison runs, since an operator== such as
    // Polyhedron's takes only its own class.
    return a.kind() == b.kind() && a.type_id() == b.type_id() && media_equal(a.medium, b.medium) &&
           solids.equal(a, b);
}

JsonTree json_write(Store& store, const Structure3D& structure, ErrorHandler& error) {
    return solids.json_write(store, structure, error);
}

std::shared_ptr<Structure3D> json_read(Store& store, const json& value, ErrorHandler& error, Structure3D*) {
    return as_solid(solids.json_read(store, value, error));
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Structure3D& structure, ErrorHandler& error) {
    return solids.qlf_write(stream, out, structure, error);
}

std::shared_ptr<Structure3D> qlf_read(QlfStream& stream, ErrorHandler& error, Structure3D*) {
    return as_solid(solids.qlf_read(stream, error));
}

std::shared_ptr<Structure3D> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Structure3D*) {
    const uint8_t kind = stream.read_u8();
    auto medium = stream.load_reference<Medium>(Qlf6Stream::medium_kind, error);
    // The reference lies between the kind byte and the payload, so it is read before the switch;
    // without a medium no payload is read.
    if (!medium) return nullptr;
    std::shared_ptr<Structure3D> solid;
    switch (kind) {
        case 0: solid = qlf6_read(stream, error, static_cast<Polyhedron*>(nullptr)); break;
        case 1: solid = qlf6_read(stream, error, static_cast<Extruded*>(nullptr)); break;
        case 2: solid = qlf6_read(stream, error, static_cast<ConstructiveSolid*>(nullptr)); break;
        // `solid` stays empty here, so an unknown kind leaves through the same test as a payload
        // reader that gave nothing.
        default: error.error("Unexpected structure3d type: invalid or currupted file.");
    }
    if (!solid) return nullptr;
    // Fills the medium that the polyhedron's payload reader left null.
    solid->medium = std::move(medium);
    // The trailer follows the payload directly, so it can be read only once the payload has been
    // consumed in full.
    stream.read_trailer(*solid);
    return solid;
}

namespace {
// Registers the reader above for this kind code during static initialisation.
const Qlf6KindRegistrar structure3d_kind(make_qlf6_kind_record<Structure3D>(Qlf6Stream::structure3d_kind));
}  // namespace

}  // namespace zelk
