#include "layout/CompactZelkBuilder.hpp"

#include <algorithm>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

#include "component/Reference.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"
#include "layout/CompactionKeys.hpp"
#include "layout/CoordinateScaling.hpp"
#include "technology/Technology.hpp"

namespace zelk::layout {

using boost::multiprecision::cpp_int;

CompactZelkBuilder::CompactZelkBuilder(std::shared_ptr<Technology> technology,
                                       const std::unordered_set<Layer>* layer_filter,
                                       const std::vector<std::string>* cell_name_filter, bool compact,
                                       bool detect_cycles, ErrorHandler* errors, std::string temp_dir,
                                       const Settings& settings)
    : technology(std::move(technology)),
      layer_filter(layer_filter),
      cell_name_filter(cell_name_filter),
      compaction_enabled(compact),
      detect_cycles(detect_cycles),
      errors(errors),
      temp_dir(std::move(temp_dir)),
      settings(settings) {}

CompactZelkBuilder::~CompactZelkBuilder() {
    // References made on arrival may close a cycle (one a failed read refused,
    // or among cells a filter left out): cells nobody received let go of them.
    for (size_t i = 0; i < cells.size(); ++i)
        if (!received.contains(i) && cells[i].component) cells[i].component->references.clear();
}

bool CompactZelkBuilder::set_units(const Rational& scale) {
    exact_scale = scale;
    const IntegerScale fast = integer_scale_of(scale);
    integer_scale = fast.factor;
    integer_scale_limit = fast.limit;
    return true;
}

bool CompactZelkBuilder::scale_coordinate(int64_t value, int64_t& out, std::string_view context) {
    if (integer_scale != 0 && -__int128{integer_scale_limit} <= value && value <= integer_scale_limit) {
        // An overflow test rather than two divisions: this runs per vertex.
        int64_t product;
        if (__builtin_mul_overflow(value, integer_scale, &product)) {
            errors->error(std::string(context) + ": scaled value is outside the coordinate range");
            return false;
        }
        out = product;
        return true;
    }
    return scale_integer(value, exact_scale, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), out, *errors, context);
}

void CompactZelkBuilder::set_cell_properties(uint64_t cell, std::shared_ptr<Properties>& properties) {
    if (cell >= cells.size() || !properties) return;
    std::shared_ptr<Properties>& held = cells[cell].component->properties();
    if (!held || held->entries.empty()) {
        held = std::move(properties);
        return;
    }
    // A cell given properties more than once keeps them all, earlier first.
    for (auto& [name, values] : properties->entries) {
        std::vector<PropertyValue>& into = held->entries[name];
        into.insert(into.end(), values.begin(), values.end());
    }
}

void CompactZelkBuilder::finish(const std::unordered_map<std::string, std::string>& renames) {
    for (CellRecord& record : cells) {
        if (auto it = renames.find(record.name); it != renames.end()) {
            record.name = it->second;
            record.unique_name = it->second;
            record.component->name = it->second;
        }
        for (auto& [layer, labels] : record.component->labels)
            for (const std::shared_ptr<Label>& label : labels)
                if (auto it = renames.find(label->text); it != renames.end()) label->text = it->second;
    }
    for (std::string& name : placement_names)
        if (auto it = renames.find(name); it != renames.end()) name = it->second;
    for (CompactionGroup& group : groups)
        if (auto* key = std::get_if<PlacementKey>(&group.key))
            if (auto it = renames.find(key->name); it != renames.end()) key->name = it->second;

    // Name every cell again, as begin_cell would have with the final names.
    cell_index_by_name.clear();
    last_found_cell = SIZE_MAX;
    cell_index_by_unique_name.clear();
    duplicate_counts.clear();
    bool names_distinct = true;
    for (size_t i = 0; i < cells.size(); ++i) {
        CellRecord& record = cells[i];
        record.unique_name = make_unique_name(record.name, i);
        record.component->name = record.unique_name;
        names_distinct = cell_index_by_name.try_emplace(record.name, i).second && names_distinct;
    }
    // References made on arrival went to the first cell of the name as read;
    // the build would place the first cell of the final name. With distinct
    // final names every cell is the first of its name: nothing moves.
    for (CellRecord& record : cells) {
        if (names_distinct) break;
        for (size_t target : record.placed_cells) {
            const size_t first = cell_index_by_name.at(cells[target].name);
            if (first == target) continue;
            for (const std::shared_ptr<Reference>& reference : record.component->references)
                if (reference->component == cells[target].component) reference->component = cells[first].component;
        }
    }

    // Readers share one property set among several items; give each its own.
    auto own = [](BaseType& object) {
        if (object.properties()) object.set_properties(Properties::clone(*object.properties()));
    };
    for (CellRecord& record : cells) {
        own(*record.component);
        // Without properties on any item, a walk over every item finds none.
        if (!items_have_properties) continue;
        for (auto& [layer, structures] : record.component->structures)
            for (const std::shared_ptr<Structure>& structure : structures) own(*structure);
        for (auto& [layer, labels] : record.component->labels)
            for (const std::shared_ptr<Label>& label : labels) own(*label);
    }
    merge_renamed_groups();
}

void CompactZelkBuilder::merge_renamed_groups() {
    // Groups whose keys became equal through the final names are one group.
    group_representative.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) group_representative[g] = g;
    for (CellRecord& record : cells) {
        std::map<std::string, size_t> kept;
        std::vector<size_t> indices;
        for (size_t g : record.group_indices) {
            auto [it, first] = kept.try_emplace(encode_group_key(groups[g]), g);
            if (first) {
                indices.push_back(g);
                continue;
            }
            const size_t f = it->second;
            group_representative[g] = f;
            group_origin_counts[f] += group_origin_counts[g];
            group_origin_counts[g] = 0;
            if (!spill_file) {
                std::vector<Point>& into = groups[f].origins;
                into.insert(into.end(), groups[g].origins.begin(), groups[g].origins.end());
                std::vector<Point>().swap(groups[g].origins);
            }
        }
        record.group_indices = std::move(indices);
        record.group_index_by_key.clear();
        record.last_group = SIZE_MAX;
    }
}

bool CompactZelkBuilder::placements_form_cycle(const CellSelection* selected) const {
    const size_t n = cells.size();
    auto included = [&](size_t i) { return selected == nullptr || selected->contains(i); };
    // Each name is looked up once: by its index among the placed names, or by
    // the cell a reference was made to.
    constexpr size_t unknown = SIZE_MAX - 1, outside = SIZE_MAX;
    std::vector<size_t> by_name(placement_names.size(), unknown), by_cell(n, unknown);
    auto resolve = [&](const std::string& name) {
        auto it = cell_index_by_name.find(name);
        return it == cell_index_by_name.end() || !included(it->second) ? outside : it->second;
    };
    // The edges of cell i are targets[first_edge[i]] up to first_edge[i + 1].
    std::vector<size_t> first_edge(n + 1, 0), targets, in_degree(n, 0);
    size_t node_count = 0;
    bool downward = true;
    for (size_t i = 0; i < n; ++i) {
        first_edge[i] = targets.size();
        if (!included(i)) continue;
        ++node_count;
        auto edge = [&](size_t target) {
            if (target == outside) return;
            targets.push_back(target);
            ++in_degree[target];
            downward = downward && target < i;
        };
        for (size_t index : cells[i].placement_indices) {
            const PlacementRecord& p = placements[index];
            size_t& slot = by_name[p.name];
            if (slot == unknown) slot = resolve(name_of(p));
            edge(slot);
        }
        for (size_t target : cells[i].placed_cells) {
            size_t& slot = by_cell[target];
            if (slot == unknown) slot = resolve(cells[target].name);
            edge(slot);
        }
        for (uint32_t name : cells[i].forward_names) {
            size_t& slot = by_name[name];
            if (slot == unknown) slot = resolve(placement_names[name]);
            edge(slot);
        }
        for (size_t g : cells[i].group_indices)
            if (const auto* key = std::get_if<PlacementKey>(&groups[g].key)) edge(resolve(key->name));
    }
    first_edge[n] = targets.size();
    // Placements that all go to cells read before their own close no cycle:
    // the usual order of layout files, decided without the walk.
    if (downward) return false;
    std::vector<size_t> ready;
    for (size_t i = 0; i < n; ++i)
        if (included(i) && in_degree[i] == 0) ready.push_back(i);
    size_t taken = 0;
    while (!ready.empty()) {
        const size_t i = ready.back();
        ready.pop_back();
        ++taken;
        for (size_t e = first_edge[i]; e < first_edge[i + 1]; ++e)
            if (--in_degree[targets[e]] == 0) ready.push_back(targets[e]);
    }
    return taken < node_count;
}

bool CompactZelkBuilder::has_reference_cycle() { return placements_form_cycle(nullptr); }

bool CompactZelkBuilder::expansion_allowed(const detail::LayoutRepetition& repetition) {
    if (compaction_enabled || compaction_expansion_limit == 0) return true;
    const uint64_t copies = repetition.kind == detail::LayoutRepetition::explicit_offsets
                                ? repetition.offsets.size()
                                : uint64_t{repetition.columns} * repetition.rows;
    repetition_expansions += std::min(copies, compaction_expansion_limit);
    if (repetition_expansions < compaction_expansion_limit) return true;
    compaction_wanted = true;
    return false;
}

bool CompactZelkBuilder::cell_exists(uint64_t cell) {
    if (cell < cells.size()) return true;
    errors->error("layout element outside any cell");
    return false;
}

}  // namespace zelk::layout
