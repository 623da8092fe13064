#pragma once

namespace zelk {

// Makes the calling thread's exception state, once per thread. The C++
// runtime library is loaded with the module, so the C library allocates its
// data for a thread (the exception state) on the thread's first throw, and
// ends the process when that fails; a first throw is most likely
// std::bad_alloc, when memory is short. Every thread that runs our code calls
// this on entry, before it can be short of memory: the module as it starts,
// each binding call, each worker thread. Later calls cost one lookup.
void prepare_exception_state() noexcept;

}  // namespace zelk
