#pragma once
// The sample loop of a Monte Carlo S-matrix run: sets the variables of each
// sample, re-creates the objects, starts the active model and collects the
// S matrices with a bounded number of runs in flight.
#include <cstdint>
#include <vector>

#include "circuit/MonteCarloUpdates.hpp"
#include "circuit/MonteCarloVariables.hpp"
#include "object/PyRef.hpp"

namespace zelk::python {

struct SampleRunSettings {
    bool show_progress = true;
    int64_t parallel_jobs = 0;
    PyObject* model_kwargs = nullptr;  // dict or null
    PyObject* callback = nullptr;      // callable or null
};

// Runs every point of `plan` (coordinates in sampling order) and returns the
// tuple (variables, results); null with a Python error. The objects stay in
// the state of the last sample prepared.
PyRef run_samples(const std::vector<std::vector<double>>& plan, const std::vector<VariablePtr>& sampled,
                  const CallVariables& variables, const std::vector<ComponentUpdate>& order,
                  const std::vector<VariablePtr>& update_variables, MainComponentState& state,
                  const std::vector<double>& frequencies, const SampleRunSettings& settings);

// One progress line on the process's standard output, flushed.
void write_progress_line(const char* text);

}  // namespace zelk::python
