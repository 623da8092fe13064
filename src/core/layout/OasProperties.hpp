#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "object/Properties.hpp"

namespace zelk::layout {

class OasWriter;
class OutputStream;

// Which standard property names an object's set may not carry into the file.
enum class OasPropertyContext : uint8_t { library = 0, cell = 1, element = 2 };

// PROPERTY records for every value of `properties` (may be null), names in
// ascending byte order, each value one record; the reserved standard names of
// the context are left out. Every name and string value must already be
// numbered in the writer's PROPNAME and PROPSTRING tables.
bool write_oasis_properties(OasWriter& writer, OutputStream& output, const Properties* properties,
                            OasPropertyContext context);

// One PROPERTY record: the name by PROPNAME reference, then the values.
bool write_oasis_property(OasWriter& writer, OutputStream& output, const std::string& name,
                          const std::vector<PropertyScalar>& values);

}  // namespace zelk::layout
