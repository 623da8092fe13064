#pragma once
// Every binding file includes NumPy through this header so they share one
// API table, filled once by module initialisation.
#include "object/PyRef.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL zelk_numpy_api
#ifndef ZELK_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
