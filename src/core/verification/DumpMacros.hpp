#pragma once

namespace zelk {

// Python macros for KLayout's interpreter (module pya): dump_drc.py reads the
// globals input, output and max_results; dump_lvs.py input, output and
// load_shapes.
extern const char* const klayout_drc_dump_macro;
extern const char* const klayout_lvs_dump_macro;

}  // namespace zelk
