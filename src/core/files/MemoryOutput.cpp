/*
 * Records a failed allocation while an in-memory output grows, so that code holding only a
 * std::ios can tell it from other failures.
 */
#include "files/MemoryOutput.hpp"

#include <new>

namespace zelk {

MemoryOutputBuffer::int_type MemoryOutputBuffer::overflow(int_type c) {
    try {
        return std::stringbuf::overflow(c);
    } catch (const std::bad_alloc&) {
        out_of_memory_ = true;
        return traits_type::eof();
    }
}

bool ran_out_of_memory(const std::ios& output) noexcept {
    // The cast gives null for any other kind of stream, which then reads as false.
    const auto* memory = dynamic_cast<const MemoryOutputStream*>(&output);
    return memory && memory->out_of_memory();
}

}  // namespace zelk
