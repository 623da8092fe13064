#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "component/Reference.hpp"
#include "component/VirtualConnection.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of Reference: JSON type 25 ("type_version" "0.0"), the placed
// component by store id; the qlf record of type 25, class version 0, the
// placed component by offset and the placement fields present by flag. The
// placed component is written once per store or stream. A component that
// places itself through this reference is refused with an error. Readers
// refuse columns and rows beyond 32 bits, negative ones and a rotation or
// scaling that is not finite.
JsonTree json_write(Store& store, const Reference& reference, ErrorHandler& error);
std::shared_ptr<Reference> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Reference*);
bool qlf_write(QlfStream& stream, std::ostream& out, const Reference& reference, ErrorHandler& error);
std::shared_ptr<Reference> qlf_read(QlfStream& stream, ErrorHandler& error, Reference*);

// A reference of an older design file and the virtual connections its
// record carries, which the components that list it take over. Held by the
// file's reader: the connections name the reference, which therefore does
// not hold them itself.
struct Qlf6Reference {
    std::shared_ptr<Reference> reference;
    std::vector<VirtualConnection> connections;
};
// The reference record of older design files (after its kind code): flags
// (bit 0 x reflection; bits 1 to 3: rotation, scaling, repetition follow),
// component reference, origin, the fields flagged, connection entries (a
// nonzero marker each, 1 when the second end lies on another reference
// whose reference follows; a zero byte ends them), update kwargs (read by
// the configuration's prototype), trailer.
std::shared_ptr<Qlf6Reference> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Qlf6Reference*);

// "Dependency cycle found: component '<name>' places itself."
std::string placement_cycle_message(const Component& component);

}  // namespace zelk
