#pragma once
// The items of a core container copied out before a binding makes Python
// objects from them: making one can start the collector, whose finalisers run
// Python code, and that code (or another thread while a finaliser lets the
// interpreter go) may change the container or drop what it holds. Shared
// items are copied as their owners, plain ones as values.
#include <optional>
#include <vector>

#include "object/ErrorConversion.hpp"

namespace zelk::python {

// Empty with MemoryError when the copy cannot be made.
template <typename Container>
std::optional<std::vector<typename Container::value_type>> copied_items(const Container& source) {
    std::optional<std::vector<typename Container::value_type>> items;
    if (!guarded([&] { items.emplace(source.begin(), source.end()); })) items.reset();
    return items;
}

}  // namespace zelk::python
