// Equality, JSON and design-file dispatch of solids by class record.
#include "solid/Structure3DDispatch.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

const CategoryDispatch solids{ClassCategory::solid_structure, "3D structure"};

std::shared_ptr<Structure3D> as_solid(std::shared_ptr<BaseType> object) {
    return std::dynamic_pointer_cast<Structure3D>(std::move(object));
}

}  // namespace

bool structures3d_equal(const Structure3D& a, const Structure3D& b) {
    if (&a == &b) return true;
    return a.kind() == b.kind() && a.type_id() == b.type_id() && media_equal(a.medium, b.medium) &&
           solids.equal(a, b);
}

json json_write(Store& store, const Structure3D& structure, ErrorHandler& error) {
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

}  // namespace zelk
