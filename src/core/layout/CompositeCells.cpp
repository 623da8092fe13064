/*
 * Turns lattices of areas into composite components: one unit of the pattern is drawn once and
 * placed by a single repeated reference. Lattices are collected by their counts and spacings, and
 * a full collection is flushed, building at least one composite placement per distinct shape.
 * Entries below the limit wait until flush_composite_lattices is called. Units with equal content
 * share one component through composite_cells, whichever cell they came from.
 */
#include <algorithm>
#include <cstdio>
#include <limits>

#include "component/Reference.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/CompactionKeys.hpp"
#include "layout/LayoutShapes.hpp"

namespace zelk::layout {

namespace {

constexpr uint64_t composite_flush_entries = 4096;

// Eight bytes, most significant first, so each offset takes the same width in the signature: 258
// becomes six zero bytes, then 1 and 2.
void put_number(std::string& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Folds the signature into 64 bits, written as 16 hex digits. Different signatures may give the
// same name, so build_composite_cell still has to look for a free one.
std::string composite_name(const std::string& signature) {
    uint64_t hash = 0x14650fb0739d0383ull;
    for (unsigned char byte : signature) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("_ZELPHANE_COMPACT_") + digits;
}

}  // namespace

bool CompactZelkBuilder::add_composite_lattice(uint64_t cell, uint64_t group, const Lattice& lattice,
                                               CompositeCollection& collection) {
    collection.entries[{lattice.columns, lattice.rows, lattice.spacing_x, lattice.spacing_y}].push_back(
        {group, lattice.x, lattice.y});
    // The count runs over all shapes together, so one flush can build several composites from
    // small batches.
    if (++collection.count < composite_flush_entries) return true;
    return flush_composite_lattices(cell, collection);
}

bool CompactZelkBuilder::flush_composite_lattices(uint64_t cell, CompositeCollection& collection) {
    for (auto& [shape, entries] : collection.entries)
        if (!build_composite_cell(cell, shape, entries)) return false;
    collection.entries.clear();
    collection.count = 0;
    return true;
}

bool CompactZelkBuilder::build_composite_cell(uint64_t cell, const CompositeCollection::Shape& shape,
                                              std::vector<CompositeCollection::Entry>& entries) {
    struct Keyed {
        std::string key;
        CompositeCollection::Entry entry;
    };
    std::vector<Keyed> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries) {
        const auto* key = std::get_if<ShapeKey>(&groups[entry.group].key);
        if (key == nullptr) {
            errors->error("invalid compact area group");
            return false;
        }
        sorted.push_back({encode_shape_key(*key), entry});
    }
    // A fixed order makes the signature independent of the order in which the lattices were found;
    // otherwise equal units would get separate components.
    std::sort(sorted.begin(), sorted.end(), [](const Keyed& p, const Keyed& q) {
        if (p.key != q.key) return p.key < q.key;
        if (p.entry.x != q.entry.x) return p.entry.x < q.entry.x;
        return p.entry.y < q.entry.y;
    });

    // The two minima may come from different entries: (10, 50) and (30, 20) give the corner (10,
    // 20) and the offsets (0, 30) and (20, 0).
    int64_t corner_x = std::numeric_limits<int64_t>::max(), corner_y = std::numeric_limits<int64_t>::max();
    for (const Keyed& k : sorted) {
        corner_x = std::min(corner_x, k.entry.x);
        corner_y = std::min(corner_y, k.entry.y);
    }
    constexpr __int128 highest = std::numeric_limits<int64_t>::max();
    bool offsets_fit = true;
    for (const Keyed& k : sorted)
        if (__int128{k.entry.x} - corner_x > highest || __int128{k.entry.y} - corner_y > highest) offsets_fit = false;
    if (!offsets_fit) {
        if (sorted.size() == 1) {
            errors->error("compact composite offset exceeds the coordinate range");
            return false;
        }
        // Entries too far apart for one unit cell each get their own.
        for (const Keyed& k : sorted) {
            // The recursion goes one level deep: a lone entry is its own corner, so its offsets
            // are zero and fit.
            std::vector<CompositeCollection::Entry> single{k.entry};
            if (!build_composite_cell(cell, shape, single)) return false;
        }
        return true;
    }

    // Counts and spacings stay out of the signature, since they belong to the reference: lattices
    // that differ only in these share one composite.
    std::string signature;
    for (const Keyed& k : sorted) {
        signature += k.key;
        put_number(signature, static_cast<uint64_t>(k.entry.x - corner_x));
        put_number(signature, static_cast<uint64_t>(k.entry.y - corner_y));
    }

    std::shared_ptr<Component> composite;
    if (auto it = composite_cells.find(signature); it != composite_cells.end()) {
        composite = it->second;
    } else {
        const std::string base = composite_name(signature);
        std::string name = base;
        for (uint64_t suffix = 1; cell_index_by_unique_name.contains(name); ++suffix)
            name = base + "_" + std::to_string(suffix);
        auto made = std::make_shared<Component>(name, technology);
        const int64_t grid = settings.grid > 0 ? settings.grid : 1;
        for (const Keyed& k : sorted) {
            const ShapeKey& key = std::get<ShapeKey>(groups[k.entry.group].key);
            std::shared_ptr<Structure> structure;
            if (!shape_to_structure(key, k.entry.x - corner_x, k.entry.y - corner_y, structure, true, grid, *errors))
                return false;
            made->structures[key.layer].push_back(std::move(structure));
        }
        // Reserves the name, so that a later composite with the same hash takes the next suffix.
        // No file cell stands behind it, which is why build_components compares the index with the
        // cell count.
        cell_index_by_unique_name.emplace(name, no_cell);
        // Registered only after every structure was made; a shape that fails leaves no partial
        // composite to be reused.
        composite_cells.emplace(std::move(signature), made);
        composite = std::move(made);
    }

    const auto& [columns, rows, spacing_x, spacing_y] = shape;
    // Placing the unit at the corner undoes the subtraction above and puts each area back at its
    // lattice origin.
    cells[cell].component->references.push_back(std::make_shared<Reference>(
        std::move(composite), Point{corner_x, corner_y}, 0.0, 1.0, false,
        Repetition{columns, rows, Point{spacing_x, spacing_y}}));
    return true;
}

}  // namespace zelk::layout
