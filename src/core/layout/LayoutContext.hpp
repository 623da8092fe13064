#pragma once
// Context information as KLayout keeps it: the meta information of the
// library and of cells as lists of strings. A GDSII file carries it in a cell
// of a reserved name, an OASIS file as "KLAYOUT_CONTEXT" properties of the
// file and of its cells. Loaded components hold a cell's strings under
// "KLAYOUT_CONTEXT" and the library's under "KLAYOUT_LIBRARY_CONTEXT" on
// every top cell of the load, so that writing the tops keeps both.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "component/Component.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"

namespace zelk::layout {

inline constexpr std::string_view context_cell_name = "$$$CONTEXT_INFO$$$";
inline constexpr const char* context_property_name = "KLAYOUT_CONTEXT";
inline constexpr const char* library_context_property_name = "KLAYOUT_LIBRARY_CONTEXT";

// The strings as the value a property holds: one string alone, several as a
// list, as the OASIS reader gives a record of one or of several values.
PropertyValue context_value(std::vector<std::string> strings);

// The context a writer writes for its export list: the library's values
// (each once, in the order first met over the listed components) and, by
// index into the list, the values of each component that has its own.
struct WrittenContext {
    std::vector<PropertyScalar> library;
    std::vector<std::pair<size_t, std::vector<PropertyScalar>>> cells;

    bool empty() const noexcept { return library.empty() && cells.empty(); }
};

WrittenContext gather_written_context(const std::vector<std::shared_ptr<Component>>& list);

// Gives every top component of a load (one no other loaded component
// places) the library's context values, when the library has any.
void attach_library_context(const std::unordered_map<std::string, std::shared_ptr<Component>>& components,
                            const Properties* library_properties);

}  // namespace zelk::layout
