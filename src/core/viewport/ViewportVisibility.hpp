#pragma once
// What a viewer request hides: whole cells wherever they are placed, and
// single placements named by their path from the top cell.
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zelk {

struct ViewportVisibilityRequest {
    std::vector<uint64_t> hidden_cells;
    std::vector<std::vector<uint64_t>> hidden_references;
};

inline constexpr uint64_t viewport_visibility_max_filters = 1024;
inline constexpr uint64_t viewport_visibility_max_path_length = 1024;
inline constexpr uint64_t viewport_visibility_max_path_ids = 65536;

struct ViewportVisibility {
    struct PathNode {
        std::unordered_map<uint64_t, uint64_t> children;  // placement ID to node index
        bool hidden = false;
    };

    // A position below no node of the path trie.
    static constexpr uint64_t no_node = ~uint64_t{0};

    std::vector<bool> cell_hidden;
    // The cell is hidden or places a hidden cell, through placements with
    // at least one element.
    std::vector<bool> subtree_hidden;
    // Node 0 is the root: the top cell.
    std::vector<PathNode> path_nodes = std::vector<PathNode>(1);
    bool has_filters = false;

    // The trie position below `node` through placement `p`.
    uint64_t descend(uint64_t node, uint64_t p) const {
        if (node == no_node) return no_node;
        const auto& children = path_nodes[node].children;
        const auto it = children.find(p);
        return it == children.end() ? no_node : it->second;
    }
    bool node_hidden(uint64_t node) const { return node != no_node && path_nodes[node].hidden; }
    bool is_cell_hidden(uint64_t c) const { return c < cell_hidden.size() && cell_hidden[c]; }
};

}  // namespace zelk
