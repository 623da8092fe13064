#include "component/Component.hpp"

namespace zelk {

void Component::replace_technology(const std::shared_ptr<Technology>& new_technology,
                                   const Technology* old_technology) {
    // Collected before any change: the walk itself does not depend on
    // technologies, but a cycle may bring this component back.
    DependencyMap placed = dependencies();
    auto give = [&](Component& component) {
        if (!old_technology || component.technology.get() == old_technology) component.technology = new_technology;
    };
    give(*this);
    for (auto& [address, component] : placed)
        if (component.get() != this) give(*component);
}

}  // namespace zelk
