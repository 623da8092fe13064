#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentExport.hpp"
#include "layout/OasWriterState.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"
#include "object/Settings.hpp"

namespace zelk::layout {

// Prepares the trees of `components` for export (unique names, copies for the
// pre-export function) and writes them as one OASIS file. Cycles, names and
// texts that OASIS cannot hold and a compression level above 9 are refused
// before the file is created. `interrupt` is polled at every record checked
// or written, asked while compression is waited for and lets the caller go
// while the file is handed to a FIFO's reader (see ReplacingFile::commit);
// once the caller asks to stop, the export ends as InterruptCheck::report
// records it and the target is left as it was.
bool write_oasis_file(const std::string& path, const std::vector<const Component*>& components,
                      bool paths_to_polygons, uint8_t compression_level,
                      std::shared_ptr<Properties> library_properties, const PreExportFunction& pre_export,
                      const Settings& settings, ErrorHandler& error, InterruptCheck* interrupt = nullptr);

// Writes the whole file for a writer whose checks and numbering are done:
// magic, START, cells, name tables and the 256-byte END record.
bool write_oasis(OasWriter& writer, OutputStream& output, const Settings& settings);

// A name OASIS can hold as an n-string: non-empty, bytes 0x21 to 0x7E.
bool check_oasis_name(ErrorHandler& error, std::string_view name, std::string_view context);

// Checks every property name of `properties` (may be null) and collects the
// names and byte-string values (also those directly inside lists).
bool check_oasis_properties(OasWriter& writer, const Properties* properties, OasNumberMap& names,
                            OasNumberMap& strings);

// Colours of the cycle search, per component.
enum class OasVisit : uint8_t { unvisited, in_progress, done };
using OasVisitMap = std::unordered_map<const Component*, OasVisit>;

// Called with every placement of each component the cycle search enters, so
// that a pass over placements can share its walk.
struct OasPlacementVisitor {
    void (*visit)(void* context, const Reference& reference) = nullptr;
    void* context = nullptr;
};

// Whether a placement cycle is reachable from `component`; `closing` is then
// the component at which it closes. Placements of no instance are not
// followed.
bool find_reference_cycle(const Component* component, const ExportSeenMap& prepared, OasVisitMap& visits,
                          const Component*& closing, OasPlacementVisitor visitor = {});

}  // namespace zelk::layout
