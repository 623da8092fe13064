// Configuration block of qlf design files.
#include <ostream>

#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/Native.hpp"

namespace zelk {

bool Config::write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const {
    write_signed_varint(out, grid);
    write_signed_varint(out, tolerance);
    write_f64(out, default_mesh_refinement);
    // Default technology: stored with store_object<Technology> (not explicit)
    // once the Technology class and its qlf writer exist; until then no
    // technology can be set, and the reference is 0.
    write_varint(out, 0);
    write_varint(out, stream.store_object(default_time_steppers, false, error));
    write_varint(out, stream.store_object(default_kwargs, false, error));
    return true;
}

}  // namespace zelk
