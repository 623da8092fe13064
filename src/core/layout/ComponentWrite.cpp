/*
 * Exports one component as a GDSII or OASIS file by handing it to the file writer as the only top
 * cell. Both functions settle the file name first, storing a default in the caller's string when
 * it is empty, and make sure that a failed write leaves an error in the handler, without replacing
 * one already there.
 */
#include "layout/ComponentWrite.hpp"

#include <vector>

#include "component/ComponentExport.hpp"
#include "layout/GdsFileWriter.hpp"
#include "layout/OasWriter.hpp"

namespace zelk {

void write_gds(const Component& component, std::string& filename, bool paths_to_polygons, int64_t fracture_limit,
               const PreExportFunction& pre_export, const Settings& settings, ErrorHandler& error,
               InterruptCheck* interrupt) {
    if (filename.empty()) filename = export_file_name(component.name);
    const std::vector<const Component*> tops{&component};
    // A copy can fail without a message of its own; the export still says so.
    if (!layout::write_gdsii_file(filename, tops, paths_to_polygons, fracture_limit, component.name, pre_export,
                                  settings, error, interrupt) &&
        !error.has_error())
        error.error("Unable to prepare components for GDSII export.");
}

void write_oas(const Component& component, std::string& filename, bool paths_to_polygons, uint8_t compression_level,
               std::shared_ptr<Properties> library_properties, const PreExportFunction& pre_export,
               const Settings& settings, ErrorHandler& error, InterruptCheck* interrupt) {
    if (filename.empty()) {
        filename = export_file_name(component.name);
        // Counts on the default name ending in a four-character extension: "top.gds" becomes
        // "top.oas". With fewer than four characters the position would wrap around and replace
        // would throw.
        filename.replace(filename.size() - 4, 4, ".oas");
    }
    const std::vector<const Component*> tops{&component};
    if (!layout::write_oasis_file(filename, tops, paths_to_polygons, compression_level, std::move(library_properties),
                                  pre_export, settings, error, interrupt) &&
        !error.has_error())
        error.error("Unable to prepare components for OASIS export.");
}

}  // namespace zelk
