#pragma once
#include "object/PyRef.hpp"

namespace zelk::python {

// Attributes of the package's Python side (`zelphane`) that the module calls:
// views and printers of technologies and components, and the byte form of
// simulation-package models.
struct PackageHelpers {
    PyRef tree;                 // _Tree
    PyRef layer_table;          // LayerTable
    PyRef extrusion_table;      // ExtrusionTable
    PyRef port_spec_table;      // PortSpecTable
    PyRef technology_html;      // _technology_html
    PyRef orthovex_from_bytes;  // _orthovex_from_bytes
    PyRef orthovex_to_bytes;    // _orthovex_to_bytes
    PyRef orthovex_to_str;      // _orthovex_to_str
};

// Imports `zelphane` and looks the attributes up; once that has succeeded
// later calls return at once. Null with the Python error of the failed
// import or lookup (the next call tries again).
const PackageHelpers* load_package_helpers();

}  // namespace zelk::python
