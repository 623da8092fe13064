#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "object/Properties.hpp"

namespace zelk::layout {

class OasReader;
class OasWriter;
class OutputStream;

// Which standard property names an object's set may not carry into the file.
enum class OasPropertyContext : uint8_t { library = 0, cell = 1, element = 2 };

// End of a read, after the name-table checks: checks the PROPSTRING uses,
// puts the final names and strings into every property set read, merges
// CELLNAME properties into their cells, then hands the sink every cell's
// properties, `finish` and the note on dropped name-record properties.
// Failures are reported with the END record's context.
bool finish_oasis_properties(OasReader& reader);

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
