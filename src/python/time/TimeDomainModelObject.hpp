#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "time/TimeDomainModel.hpp"

namespace zelk::python {

template <>
struct UninitializedMessage<zelk::TimeDomainModel> {
    static constexpr const char* text = "'TimeDomainModel' object is not initialized.";
};

extern PyTypeObject time_domain_model_type;

inline constexpr const char* time_domain_model_running =
    "A TimeDomainModel cannot be changed while it is being stepped.";

// The model's bound Python object, or a new one that is then bound.
PyObject* time_domain_model_to_python(const std::shared_ptr<zelk::TimeDomainModel>& model);

}  // namespace zelk::python
