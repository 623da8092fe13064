#include "object/RetiredCores.hpp"

#include <new>
#include <unordered_map>
#include <utility>

namespace zelk::python {

namespace {

// Guarded by the interpreter lock.
std::unordered_multimap<const PyObject*, std::shared_ptr<const void>>& retired() {
    static std::unordered_multimap<const PyObject*, std::shared_ptr<const void>> cores;
    return cores;
}

}  // namespace

void retire_core(PyObject* self, std::shared_ptr<const void> core) {
    if (!core) return;
    try {
        retired().emplace(self, std::move(core));
    } catch (const std::bad_alloc&) {
        // Without room to keep it, the core goes now, as before: only a
        // method re-initialising its own object could still be using it.
    }
}

void release_retired_cores(PyObject* self) noexcept {
    auto& cores = retired();
    if (cores.empty()) return;
    // One at a time, taken out of the table before it is destroyed: its
    // destructor may release Python objects and so run code that retires or
    // releases other cores.
    for (auto found = cores.find(self); found != cores.end(); found = cores.find(self)) {
        auto leaving = cores.extract(found);
    }
}

}  // namespace zelk::python
