#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "time/TimeSeries.hpp"

namespace zelk::python {

template <>
struct UninitializedMessage<zelk::TimeSeries> {
    static constexpr const char* text = "'TimeSeries' object is not initialized.";
};

extern PyTypeObject time_series_type;

// The series' bound Python object, or a new one that is then bound.
PyObject* time_series_to_python(const std::shared_ptr<zelk::TimeSeries>& series);

// A new one-dimensional complex128 array of the samples of one row;
// MemoryError "Unable to create return array." when it cannot be made.
PyObject* time_series_row_to_array(const zelk::TimeSeries& series, int64_t row);

}  // namespace zelk::python
