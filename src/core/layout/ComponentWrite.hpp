#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "component/Component.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "object/Properties.hpp"
#include "object/Settings.hpp"

namespace zelk {

// Writes `component` and everything it places as a GDSII library named
// after the component. An empty `filename` becomes the component's default
// export file name, and is handed back so the caller knows what was written.
// `interrupt` as write_gdsii takes it.
void write_gds(const Component& component, std::string& filename, bool paths_to_polygons, int64_t fracture_limit,
               const PreExportFunction& pre_export, const Settings& settings, ErrorHandler& error,
               InterruptCheck* interrupt = nullptr);

// Writes `component` and everything it places as an OASIS file. An empty
// `filename` becomes the default export file name with ".oas" in place of
// ".gds", and is handed back. `interrupt` as write_oasis_file takes it.
void write_oas(const Component& component, std::string& filename, bool paths_to_polygons, uint8_t compression_level,
               std::shared_ptr<Properties> library_properties, const PreExportFunction& pre_export,
               const Settings& settings, ErrorHandler& error, InterruptCheck* interrupt = nullptr);

}  // namespace zelk
