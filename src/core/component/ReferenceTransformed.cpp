/*
 * Builds a new component that holds the contents of one instance of a reference, moved into the
 * frame the reference stands in. The translation is settled first; then references, structures,
 * labels and ports are copied and transformed, and virtual connections are rebuilt last, since
 * their ends must point to the new references. A bad index, a missing component or a translation
 * out of range gives null and an error.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "component/Component.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"
#include "object/DeepCopyMap.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"

namespace zelk {

std::shared_ptr<Component> Reference::transformed_component(const std::string& name, uint64_t repetition_index,
                                                            const Settings& settings, ErrorHandler& error) const {
    // A separate handler, so that an error already held by `error` is not mistaken for a bad
    // index.
    ErrorHandler index_error;
    Point offset = repetition.offset(repetition_index, index_error);
    if (index_error.has_error()) {
        error.error(index_error.message);
        return nullptr;
    }
    if (!component) {
        error.error("Reference is missing a component.");
        return nullptr;
    }
    // Unlike instance_translation, which clamps, this fails on an origin out of range: 2^63 - 1
    // plus an offset of 1 returns null.
    __int128 x = static_cast<__int128>(origin[0]) + offset[0];
    __int128 y = static_cast<__int128>(origin[1]) + offset[1];
    if (x < std::numeric_limits<int64_t>::min() || x > std::numeric_limits<int64_t>::max() ||
        y < std::numeric_limits<int64_t>::min() || y > std::numeric_limits<int64_t>::max()) {
        error.error("Reference origin out of range.");
        return nullptr;
    }
    const Point translation{static_cast<int64_t>(x), static_cast<int64_t>(y)};
    const Component& source = *component;
    auto result = std::make_shared<Component>(name, source.technology);
    // Only one level is copied: the placed components below stay shared, so
    // a hierarchy with cycles needs no special care here.
    DeepCopyMap memo;
    memo.settings = settings;

    result->references.reserve(source.references.size());
    for (const auto& reference : source.references) {
        // Nulls keep their place, so index i means the same reference in both lists. The mapping
        // of the connections below relies on that.
        if (!reference) {
            result->references.push_back(nullptr);
            continue;
        }
        auto made = std::make_shared<Reference>(*reference);
        made->transform(translation, x_reflection, rotation, scaling, error);
        // Entered under the old reference, so that later copies made with this memo can find the
        // new one.
        memo.enter(*reference, made);
        result->references.push_back(std::move(made));
    }

    // Structures bypass the memo: one stored twice becomes two separate copies, each transformed
    // once.
    for (const auto& [layer, items] : source.structures) {
        auto& target = result->structures[layer];
        target.reserve(items.size());
        for (const auto& item : items) {
            if (!item) {
                target.push_back(nullptr);
                continue;
            }
            auto made = item->copy(settings);
            made->transform(translation, rotation, scaling, x_reflection, settings, error);
            target.push_back(std::move(made));
        }
    }
    for (const auto& [layer, items] : source.labels) {
        auto& target = result->labels[layer];
        target.reserve(items.size());
        for (const auto& item : items) {
            // A label found in the memo has already been transformed, so it is reused as it is; a
            // second transform would shift it twice. This covers a label stored twice, in one
            // layer or in two.
            std::shared_ptr<Label> made = item ? memo.find(*item) : nullptr;
            if (!made && item) {
                made = memo.copy(item, [](const Label& l) { return std::make_shared<Label>(l); });
                made->transform(translation, rotation, scaling, x_reflection);
            }
            target.push_back(std::move(made));
        }
    }

    // A port stored under two names is one copy, moved once.
    for (const auto& [port_name, port] : source.ports) {
        std::shared_ptr<Port> made = port ? memo.find(*port) : nullptr;
        if (!made && port) {
            made = Port::copy(port, memo);
            made->transform(translation, x_reflection, rotation, scaling, settings.grid);
        }
        // A null port keeps its name in the result.
        result->ports.emplace(port_name, std::move(made));
    }
    for (const auto& [port_name, port] : source.ports3d) {
        std::shared_ptr<Port3D> made = port ? memo.find(*port) : nullptr;
        if (!made && port) {
            made = Port3D::copy(port, memo);
            made->transform({translation[0], translation[1]}, x_reflection, rotation, scaling);
        }
        result->ports3d.emplace(port_name, std::move(made));
    }

    // Models are carried over without any transform, and the active names along with them, so
    // those names still match the same entries.
    result->models = source.models;
    result->active_optical_model_name = source.active_optical_model_name;
    result->active_electrical_model_name = source.active_electrical_model_name;

    // Connections between instances: the new references stand where the
    // source's stood, so each end maps by position (the first when a
    // reference is stored twice). Ends that name no instance are dropped.
    std::unordered_map<const Reference*, size_t> position;
    // emplace keeps the first index for a repeated key. References without a component are left
    // out, so connections to them are dropped.
    for (size_t i = 0; i < source.references.size(); ++i)
        if (source.references[i] && source.references[i]->component) position.emplace(source.references[i].get(), i);
    auto instance_end = [&](const ReferencePort& end, ReferencePort& out) {
        if (!end.reference) return false;
        auto found = position.find(end.reference.get());
        // Valid indices run from 0 to size - 1: in a 2 × 2 array, 3 is kept and 4 is dropped.
        if (found == position.end() || end.repetition_index >= end.reference->repetition.size()) return false;
        // Written only once the end is accepted. Port name and index carry over unchanged, as the
        // copy has the same component and array size.
        out = {result->references[found->second], end.port_name, end.repetition_index};
        return true;
    };
    for (const VirtualConnection& connection : source.virtual_connections) {
        VirtualConnection made;
        // Both ends have to map; if just one does, the half-filled connection is discarded.
        if (instance_end(connection.first, made.first) && instance_end(connection.second, made.second))
            result->virtual_connections.push_back(std::move(made));
    }
    return result;
}

}  // namespace zelk
