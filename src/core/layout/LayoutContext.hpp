#pragma once
// Context information as KLayout keeps it: the meta information of the
// library and of cells as lists of strings. A GDSII file carries it in a cell
// of a reserved name, an OASIS file as "KLAYOUT_CONTEXT" properties of the
// file and of its cells. Loaded components hold a cell's strings under
// "KLAYOUT_CONTEXT", and each is linked to the library properties of its
// load, which hold the library's under "KLAYOUT_CONTEXT", so that writing any
// of them keeps both. Components of older loads (and any other) may hold
// library strings of their own under "KLAYOUT_LIBRARY_CONTEXT".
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
// (each once, in the order first met over the listed components, the
// library a component was loaded from before its own library entry) and, by
// index into the list, the values of each component that has its own.
struct WrittenContext {
    std::vector<PropertyScalar> library;
    std::vector<std::pair<size_t, std::vector<PropertyScalar>>> cells;

    bool empty() const noexcept { return library.empty() && cells.empty(); }
};

// False, with an error naming two of the listed components and the key, when
// two libraries (or library entries) give different meta information under
// one key: a layout file holds one value per key, and whichever a reader
// kept would be wrong for the components of the other.
bool gather_written_context(const std::vector<std::shared_ptr<Component>>& list, WrittenContext& context,
                            ErrorHandler& error);

// The key of a meta information string ("META(key)=..." or
// "META('key',description)=...", the key without its quotes); empty for any
// other string.
std::string_view meta_information_key(std::string_view text);

// Links every component of a load, and whatever they place, to the load's
// library properties when these hold library context.
void link_source_library(const std::unordered_map<std::string, std::shared_ptr<Component>>& components,
                         const std::shared_ptr<Properties>& library_properties);

}  // namespace zelk::layout
