#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "object/HeldList.hpp"

namespace zelk {

// What a walk of one component reaches through Python code (the
// technology, the parametric data, the references with their keyword
// arguments and components, the 3D ports with the media of their modes,
// the models), held for the whole walk: meanwhile another thread may change
// the component or swap its contents for those of an update.
struct HeldLevel {
    explicit HeldLevel(const Component& component)
        : technology(component.technology),
          parametric_data(component.parametric_data),
          held_references(component.references),
          references(held_references.items()),
          ports3d(component.ports3d),
          models(component.models) {}

    const std::shared_ptr<Technology> technology;
    const std::shared_ptr<ParametricData> parametric_data;
    const HeldList<Reference> held_references;
    const std::vector<std::shared_ptr<Reference>>& references;
    const std::map<std::string, std::shared_ptr<Port3D>> ports3d;
    const std::map<std::string, std::shared_ptr<Model>> models;
};

}  // namespace zelk
