#pragma once
// The progress line of automatic routing and its report dict.
#include "object/PyRef.hpp"
#include "routing/BatchRouter.hpp"

namespace zelk::python {

// A progress sink for the batch router: a self-overwriting line on the
// process's standard output, first after one second, then at most every
// 500 ms, and a last line ending with a newline.
BatchProgressCallback route_progress_callback();

// New report dict of a batch routing run: totals, phase times and one dict
// per net; null with a Python exception.
PyObject* build_route_report(const BatchRouterResult& report);

}  // namespace zelk::python
