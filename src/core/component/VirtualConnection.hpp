#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace zelk {

class Reference;

// One end of a declared connection: a port of one instance of a reference.
// An end without a reference is never an instance and never resolves.
struct ReferencePort {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    uint64_t repetition_index = 0;
};

// A declared port-to-port connection between two placed instances.
struct VirtualConnection {
    ReferencePort first;
    ReferencePort second;
};

// A member of a declared net. Without a reference it names a terminal of the
// component itself; with a port name it names the terminal of that port.
struct VirtualNetMember {
    std::shared_ptr<Reference> reference;
    std::string terminal_name;
    uint64_t repetition_index = 0;
    std::string port_name;
};

}  // namespace zelk
