#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component/Component.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ParametricData.hpp"
#include "object/UpdateKwargs.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"
#include "technology/Technology.hpp"

namespace zelk {

namespace {

// The copy of `source` placing `placed`, entered in the memo unless an entry
// appeared while the placed component was being copied.
std::shared_ptr<Reference> make_reference_copy(const Reference& source, std::shared_ptr<Component> placed,
                                               DeepCopyMap& memo) {
    auto made = std::make_shared<Reference>(std::move(placed), source.origin, source.rotation, source.scaling,
                                            source.x_reflection, source.repetition);
    if (!memo.find(source)) memo.enter(source, made);
    // Always deep: the dictionaries of a copy never alias the source's. Held
    // while Python code copies them.
    if (const std::shared_ptr<UpdateKwargs> kwargs = source.update_kwargs.shared()) {
        made->update_kwargs = kwargs->copy(true, memo);
        if (!made->update_kwargs) return nullptr;
    }
    made->copy_properties(source);
    return made;
}

std::shared_ptr<Reference> copied_reference(const std::shared_ptr<Reference>& source, DeepCopyMap& memo) {
    return source ? memo.find(*source) : nullptr;
}

// A component copy whose contents are still to be filled in. A placed
// source is held to the end of the operation: copies run Python code (media,
// models, dicts), during which another thread may drop its last owner.
struct CopyJob {
    const Component* source;
    std::shared_ptr<Component> copy;
    std::shared_ptr<const Component> held;  // empty for the top component
};

class ComponentCopier {
public:
    ComponentCopier(bool deep, bool copy_technology, DeepCopyMap& memo)
        : deep_(deep), copy_technology_(copy_technology), memo_(memo) {}

    std::shared_ptr<Component> run(const Component& top) {
        auto result = shell(top, nullptr);
        // Components are entered in the memo before their contents are
        // copied, so a hierarchy of any depth or with cycles is copied by
        // this loop without recursion.
        while (!pending_.empty()) {
            CopyJob job = std::move(pending_.back());
            pending_.pop_back();
            if (!fill(*job.source, *job.copy)) return nullptr;
            filled_.push_back(std::move(job));
        }
        // Connection ends and net members are redirected once every
        // reference of the operation has its copy.
        for (const CopyJob& job : filled_) redirect(*job.source, *job.copy);
        return result;
    }

private:
    std::shared_ptr<Component> shell(const Component& source, std::shared_ptr<const Component> held) {
        auto made = std::make_shared<Component>(source.name, source.technology);
        memo_.enter(source, made);
        pending_.push_back({&source, made, std::move(held)});
        return made;
    }

    std::shared_ptr<Component> placed_copy(const std::shared_ptr<Component>& placed) {
        if (!deep_) return placed;
        if (auto found = memo_.find(*placed)) return found;
        return shell(*placed, placed);
    }

    bool fill(const Component& source, Component& copy) {
        // Held: copying a technology, an update dict, a 3D port's media, a
        // model or parametric data runs Python code, during which another
        // thread may change the source.
        const std::shared_ptr<Technology> technology = source.technology;
        const std::vector<std::shared_ptr<Reference>> references = source.references;
        const std::map<std::string, std::shared_ptr<Port3D>> ports3d = source.ports3d;
        const std::map<std::string, std::shared_ptr<Model>> models = source.models;
        const std::shared_ptr<ParametricData> parametric_data = source.parametric_data;
        if (copy_technology_ && technology) {
            copy.technology = Technology::copy(technology, memo_);
            if (!copy.technology) return false;
        }

        copy.references.reserve(references.size());
        for (const auto& reference : references) {
            if (!reference || !reference->component) return false;
            std::shared_ptr<Reference> made = memo_.find(*reference);
            if (!made) made = make_reference_copy(*reference, placed_copy(reference->component), memo_);
            if (!made) return false;
            copy.references.push_back(std::move(made));
        }

        for (const auto& [layer, items] : source.structures) {
            auto& target = copy.structures[layer];
            target.reserve(items.size());
            for (const auto& item : items)
                target.push_back(memo_.copy(item, [&](const Structure& s) { return s.copy(memo_.settings); }));
        }
        for (const auto& [layer, items] : source.labels) {
            auto& target = copy.labels[layer];
            target.reserve(items.size());
            for (const auto& item : items)
                target.push_back(memo_.copy(item, [](const Label& l) { return std::make_shared<Label>(l); }));
        }

        for (const auto& [name, port] : source.ports) copy.ports.emplace(name, Port::copy(port, memo_));
        for (const auto& [name, port] : ports3d) copy.ports3d.emplace(name, Port3D::copy(port, memo_));
        for (const auto& [name, terminal] : source.terminals)
            copy.terminals.emplace(name, copy_terminal(terminal, memo_));

        for (const auto& [name, model] : models) {
            std::shared_ptr<Model> made = memo_.copy(model, [&](const Model& m) { return m.copy(true, memo_); });
            if (model && !made) return false;
            copy.models.emplace(name, std::move(made));
        }
        copy.active_optical_model_name = source.active_optical_model_name;
        copy.active_electrical_model_name = source.active_electrical_model_name;

        if (parametric_data) {
            copy.parametric_data = parametric_data->copy(deep_, memo_);
            if (!copy.parametric_data) return false;
        }
        copy.copy_properties(source);
        copy.source_library = source.source_library;
        return true;
    }

    // An end whose reference was copied nowhere in this operation is left
    // without a reference.
    void redirect(const Component& source, Component& copy) {
        copy.virtual_connections.reserve(source.virtual_connections.size());
        for (const VirtualConnection& connection : source.virtual_connections) {
            VirtualConnection made = connection;
            made.first.reference = copied_reference(connection.first.reference, memo_);
            made.second.reference = copied_reference(connection.second.reference, memo_);
            copy.virtual_connections.push_back(std::move(made));
        }
        copy.virtual_nets.reserve(source.virtual_nets.size());
        for (const auto& net : source.virtual_nets) {
            std::vector<VirtualNetMember> made = net;
            for (VirtualNetMember& member : made) member.reference = copied_reference(member.reference, memo_);
            copy.virtual_nets.push_back(std::move(made));
        }
    }

    bool deep_;
    bool copy_technology_;
    DeepCopyMap& memo_;
    std::vector<CopyJob> pending_;
    std::vector<CopyJob> filled_;
};

}  // namespace

std::shared_ptr<Model> Model::copy(bool, DeepCopyMap&) const { return nullptr; }

std::shared_ptr<Component> Component::copy(bool deep, bool copy_technology, DeepCopyMap& memo) const {
    // Possibly a copy still being filled further up the operation.
    if (auto found = memo.find(*this)) return found;
    return ComponentCopier(deep, copy_technology, memo).run(*this);
}

std::shared_ptr<Reference> Reference::copy(bool deep, bool copy_technology, DeepCopyMap& memo) const {
    if (!component) return nullptr;
    if (auto found = memo.find(*this)) return found;
    std::shared_ptr<Component> placed = deep ? component->copy(true, copy_technology, memo) : component;
    if (!placed) return nullptr;
    // When the placed component holds this reference, its copy entered one
    // already; that entry stays and this call still gives its own.
    return make_reference_copy(*this, std::move(placed), memo);
}

bool collect_export_copies(const Component* component, std::vector<std::shared_ptr<Component>>& list,
                           std::unordered_map<const Component*, std::shared_ptr<Component>>& seen,
                           DeepCopyMap& memo, const PreExportFunction& pre_export) {
    std::vector<const Component*> pending{component};
    while (!pending.empty()) {
        const Component* current = pending.back();
        pending.pop_back();
        if (!current || seen.count(current)) continue;
        std::shared_ptr<Component> copy = current->copy(false, false, memo);
        if (!copy) return false;
        if (pre_export && !pre_export(copy)) return false;
        seen.emplace(current, copy);
        list.push_back(copy);
        const auto& refs = copy->references;
        const Component* last = nullptr;
        for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
            const Component* placed = *it ? (*it)->component.get() : nullptr;
            if (!placed || placed == last) continue;
            last = placed;
            if (!seen.count(placed)) pending.push_back(placed);
        }
    }
    return true;
}

}  // namespace zelk
