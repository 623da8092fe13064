#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentExport.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "object/Settings.hpp"

namespace zelk::layout {

// Prepares the trees of `components` for export (unique names, copies for
// the pre-export function) and writes them as one GDSII library.
bool write_gdsii_file(const std::string& path, const std::vector<const Component*>& components,
                      bool paths_to_polygons, int64_t fracture_limit, const std::string& library_name,
                      const PreExportFunction& pre_export, const Settings& settings, ErrorHandler& error,
                      InterruptCheck* interrupt = nullptr);

// Writes a prepared export list, one cell per entry; references find their
// cells through `seen`. Refuses a grid below 1, a placement cycle, names too
// long for a record and references to unlisted cells before the file is
// created. `interrupt` is polled at every element checked or written and
// lets the caller go while the file is handed to a FIFO's reader (see
// ReplacingFile::commit); once the caller asks to stop, the export ends as
// InterruptCheck::report records it and the target is left as it was.
// Without `with_context` the components' context information (whose
// libraries may disagree) is left out: a checker's copy of a design needs
// none.
bool write_gdsii(const std::string& path, const std::vector<std::shared_ptr<Component>>& list,
                 const ExportSeenMap& seen, bool paths_to_polygons, int64_t fracture_limit,
                 const std::string& library_name, const Settings& settings, ErrorHandler& error,
                 InterruptCheck* interrupt = nullptr, bool with_context = true);

}  // namespace zelk::layout
