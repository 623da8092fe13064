#include "layout/LayoutContext.hpp"

#include <algorithm>
#include <unordered_set>

#include "component/Reference.hpp"

namespace zelk::layout {

namespace {

// The scalars of the entry `name`, lists flattened in order; none without it.
const std::vector<PropertyValue>* entry_of(const Properties* properties, const char* name) {
    if (!properties) return nullptr;
    auto found = properties->entries.find(name);
    return found == properties->entries.end() ? nullptr : &found->second;
}

template <typename Visit>
void for_each_scalar(const std::vector<PropertyValue>& values, Visit&& visit) {
    for (const PropertyValue& value : values) {
        if (const auto* list = std::get_if<PropertyValue::List>(&value.value())) {
            for (const PropertyScalar& item : *list) visit(item);
        } else {
            std::visit([&](const auto& scalar) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(scalar)>, PropertyValue::List>)
                    visit(PropertyScalar(scalar));
            }, value.value());
        }
    }
}

}  // namespace

PropertyValue context_value(std::vector<std::string> strings) {
    if (strings.size() == 1) return PropertyValue(std::move(strings.front()));
    PropertyValue::List list;
    list.reserve(strings.size());
    for (std::string& text : strings) list.emplace_back(std::move(text));
    return PropertyValue(std::move(list));
}

WrittenContext gather_written_context(const std::vector<std::shared_ptr<Component>>& list) {
    WrittenContext context;
    std::unordered_set<std::string> seen_strings;
    for (size_t i = 0; i < list.size(); ++i) {
        const Properties* properties = list[i]->properties().get();
        if (!properties || properties->entries.empty()) continue;
        if (const auto* values = entry_of(properties, library_context_property_name))
            for_each_scalar(*values, [&](const PropertyScalar& scalar) {
                const bool first = std::holds_alternative<std::string>(scalar)
                                       ? seen_strings.insert(std::get<std::string>(scalar)).second
                                       : std::find(context.library.begin(), context.library.end(), scalar) ==
                                             context.library.end();
                if (first) context.library.push_back(scalar);
            });
        if (const auto* values = entry_of(properties, context_property_name)) {
            std::vector<PropertyScalar> own;
            for_each_scalar(*values, [&](const PropertyScalar& scalar) { own.push_back(scalar); });
            if (!own.empty()) context.cells.emplace_back(i, std::move(own));
        }
    }
    return context;
}

void attach_library_context(const std::unordered_map<std::string, std::shared_ptr<Component>>& components,
                            const Properties* library_properties) {
    const std::vector<PropertyValue>* values = entry_of(library_properties, context_property_name);
    if (!values || values->empty()) return;
    std::unordered_set<const Component*> placed;
    for (const auto& [name, component] : components)
        for (const auto& reference : component->references)
            if (reference && reference->component) placed.insert(reference->component.get());
    for (const auto& [name, component] : components) {
        if (placed.contains(component.get())) continue;
        std::shared_ptr<Properties> properties = component->properties();
        if (!properties) {
            properties = std::make_shared<Properties>();
            component->set_properties(properties);
        }
        properties->entries[library_context_property_name] = *values;
    }
}

}  // namespace zelk::layout
