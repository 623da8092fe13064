// The operations of the current design-file stream that list and load its
// components and technologies. They live here rather than beside the stream,
// which lies below the classes they name.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentFiles.hpp"
#include "files/QlfStream.hpp"
#include "technology/Technology.hpp"
#include "technology/TechnologyFiles.hpp"

namespace zelk {

namespace {

// Offsets of the records of one type: the explicit list in its order, or
// every record of the object table in file order.
std::vector<uint64_t> offsets_of(const QlfStream& stream, TypeId type, bool only_explicit) {
    const auto id = static_cast<uint8_t>(type);
    std::vector<uint64_t> offsets;
    if (only_explicit) {
        for (const auto& entry : stream.explicit_entries)
            if (entry.type == id) offsets.push_back(entry.offset);
        return offsets;
    }
    stream.loaded_objects.visit([&](uint64_t offset, const QlfOffsetIndex::Entry& entry) {
        if (entry.type == id) offsets.push_back(offset);
    });
    return offsets;
}

// Every object of the type, or nothing when one of them does not load.
template <typename T>
std::vector<std::shared_ptr<T>> load_all(QlfStream& stream, TypeId type, bool only_explicit, ErrorHandler& error) {
    const std::string name = type_name(type);
    std::vector<std::shared_ptr<T>> objects;
    for (uint64_t offset : offsets_of(stream, type, only_explicit)) {
        auto object = stream.load_object<T>(offset, true, name.c_str(), error);
        if (!object || error.has_error()) {
            // Loaded before as another class: the listing named it wrongly.
            if (error.ok()) error.error(qlf_record_error_message(static_cast<uint8_t>(type)));
            return {};
        }
        objects.push_back(std::move(object));
    }
    return objects;
}

}  // namespace

std::vector<std::shared_ptr<Component>> QlfStream::load_components(bool only_explicit, ErrorHandler& error) {
    return load_all<Component>(*this, TypeId::Component, only_explicit, error);
}

std::vector<std::shared_ptr<Technology>> QlfStream::load_technologies(bool only_explicit, ErrorHandler& error) {
    return load_all<Technology>(*this, TypeId::Technology, only_explicit, error);
}

std::vector<std::shared_ptr<Component>> QlfStream::load_components_named(const std::string& name,
                                                                         ErrorHandler& error) {
    auto components = load_components(false, error);
    std::erase_if(components, [&](const auto& component) { return component->name != name; });
    return components;
}

std::vector<std::shared_ptr<Technology>> QlfStream::load_technologies_named(const std::string& name,
                                                                           const std::string& version,
                                                                           ErrorHandler& error) {
    auto technologies = load_technologies(false, error);
    std::erase_if(technologies, [&](const auto& technology) {
        return technology->name != name || technology->version != version;
    });
    return technologies;
}

std::unordered_set<std::string> QlfStream::component_names(bool only_explicit, ErrorHandler& error) {
    std::unordered_set<std::string> names;
    for (const auto& component : load_components(only_explicit, error)) names.insert(component->name);
    return names;
}

TechnologyNames QlfStream::technology_names(bool only_explicit, ErrorHandler& error) {
    TechnologyNames names;
    for (const auto& technology : load_technologies(only_explicit, error))
        names.emplace(technology->name, technology->version);
    return names;
}

}  // namespace zelk
