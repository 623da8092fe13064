#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "component/Component.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of Component: JSON type 26 ("type_version" "0.0") holding
// what the component owns inline and its technology and placed components by
// store id; the qlf record of type 26, class version 1 (version 0 has no
// virtual nets), everything that is an object by offset. A planar port whose
// specification is one of the technology's is written by that name and reads
// back sharing the technology's object. Placed components are written before
// the component that places them and read before it is read, depth first
// without recursing per level, so deep hierarchies cost no stack; a cycle of
// placements is refused with an error. Models are written through the class
// record of Model and refused while that class has none.
JsonTree json_write(Store& store, const Component& component, ErrorHandler& error);
std::shared_ptr<Component> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Component*);
bool qlf_write(QlfStream& stream, std::ostream& out, const Component& component, ErrorHandler& error);
std::shared_ptr<Component> qlf_read(QlfStream& stream, ErrorHandler& error, Component*);
// The component record of older design files (after its kind code): name,
// technology, named ports, 3D ports, terminals and models (by reference; a
// later name replaces an earlier one), the active model names, structure
// and label groups by layer, references (whose connections the component
// takes over, in order), parametric data (read by the configuration's
// prototype), trailer. Any object that does not load gives no component.
std::shared_ptr<Component> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Component*);

}  // namespace zelk
