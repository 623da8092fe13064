/*
 * Merges the terminals of several circuit blocks into shared nodes and sums the blocks' nodal
 * stamps on them. resolve_mna_nodes runs first: it checks the connections, groups their members
 * with a union-find and fills the node and alias maps. assemble_mna then looks up each terminal by
 * instance index, so the matrices must come in the same order as the terminal lists did. Aliases
 * go in last, once the nodes they are tied to exist.
 */
#include "circuit/MnaAssembly.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace zelk {

namespace {

// Union-find over members whose root is always the smallest member of its
// set; finds compress the walked path.
class MemberSets {
public:
    size_t find(const MnaMember& member) {
        // Ids count up in order of first sight, and an unseen member starts as the root of its own
        // set. Key addresses can be kept because std::map does not move its nodes on insertion.
        auto [found, added] = ids_.try_emplace(member, parents_.size());
        if (added) {
            parents_.push_back(parents_.size());
            members_.push_back(&found->first);
        }
        return root(found->second);
    }

    void join(const MnaMember& a, const MnaMember& b) {
        const size_t first = find(a);
        const size_t second = find(b);
        if (first == second) return;
        // Unnamed nodes take their name from the root, so it has to be the smallest member:
        // joining (1, "a") with (0, "b") leaves (0, "b") as root, as the index is compared first.
        if (*members_[second] < *members_[first])
            parents_[first] = second;
        else
            parents_[second] = first;
    }

    const MnaMember& member(size_t id) const { return *members_[id]; }

private:
    size_t root(size_t id) {
        size_t top = id;
        while (parents_[top] != top) top = parents_[top];
        while (parents_[id] != top) id = std::exchange(parents_[id], top);
        return top;
    }

    std::map<MnaMember, size_t> ids_;
    std::vector<size_t> parents_;
    std::vector<const MnaMember*> members_;
};

// Frequencies are compared exactly, without tolerance. A NaN equals nothing, itself included, so a
// grid holding one is refused even for instance 0.
bool same_grid(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace

bool resolve_mna_nodes(const std::vector<MnaConnection>& connections,
                       const std::vector<std::vector<std::string>>& terminals, MnaNodeMap& nodes,
                       MnaAliasMap& aliases, ErrorHandler& error) {
    // Both checking passes finish before anything is written, so a failed call leaves `nodes` and
    // `aliases` as they were.
    for (const MnaConnection& connection : connections) {
        for (const auto& [instance, name] : connection) {
            if (instance == boundary_instance) continue;
            if (instance >= terminals.size()) {
                error.error("A net refers to an invalid instance.");
                return false;
            }
            const std::vector<std::string>& names = terminals[instance];
            if (!std::binary_search(names.begin(), names.end(), name)) {
                error.error("A net references terminal '" + name + "' on reference " + std::to_string(instance) +
                            ", which has no such terminal.");
                return false;
            }
        }
    }
    for (const MnaConnection& connection : connections) {
        for (const auto& [instance, name] : connection) {
            if (instance == boundary_instance && name.find(mna_group_separator) != std::string::npos) {
                error.error(
                    "A boundary terminal name may not contain the group separator control character (\\x1d).");
                return false;
            }
        }
    }

    MemberSets sets;
    // Registering unconnected terminals too gives each of them a node of its own.
    for (size_t i = 0; i < terminals.size(); ++i)
        for (const std::string& name : terminals[i]) sets.find({i, name});
    for (const MnaConnection& connection : connections)
        for (size_t k = 1; k < connection.size(); ++k) sets.join(connection.front(), connection[k]);

    std::map<size_t, std::set<std::string>> boundary_names;
    // A boundary member that stands alone in its connection was not joined to anything, so find
    // registers it here.
    for (const MnaConnection& connection : connections)
        for (const MnaMember& member : connection)
            if (member.first == boundary_instance) boundary_names[sets.find(member)].insert(member.second);
    std::unordered_map<size_t, const std::string*> node_names;
    // Roots ordered by their members, as the map's ids are not.
    std::vector<std::pair<const MnaMember*, size_t>> roots;
    for (const auto& [root, names] : boundary_names) roots.emplace_back(&sets.member(root), root);
    std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [member, root] : roots) {
        const std::set<std::string>& names = boundary_names[root];
        // The set is sorted, so names {"a", "b", "c"} give the node "a" and the aliases b -> a and
        // c -> a. The stored pointer reads from `boundary_names`, which must outlive `node_names`.
        node_names.emplace(root, &*names.begin());
        for (auto name = std::next(names.begin()); name != names.end(); ++name)
            aliases.try_emplace(*name, *names.begin());
    }

    MnaNodeMap result;
    for (size_t i = 0; i < terminals.size(); ++i) {
        for (const std::string& name : terminals[i]) {
            const size_t root = sets.find({i, name});
            const auto named = node_names.find(root);
            std::string node;
            if (named != node_names.end()) {
                node = *named->second;
            } else {
                // No boundary member is in this set, so the root is an instance terminal: terminal
                // "p" of instance 2 yields "2\x1dp".
                const MnaMember& first = sets.member(root);
                node = std::to_string(first.first);
                node += mna_group_separator;
                node += first.second;
            }
            result.try_emplace({i, name}, std::move(node));
        }
    }
    // An alias maps to its own name here, not to the name of its node, which keeps it a separate
    // node.
    for (const MnaConnection& connection : connections)
        for (const MnaMember& member : connection)
            if (member.first == boundary_instance) result.try_emplace(member, member.second);
    nodes = std::move(result);
    return true;
}

std::shared_ptr<TerminalMatrix<MNAMatrixTag>> assemble_mna(
    const std::vector<std::shared_ptr<TerminalMatrix<MNAMatrixTag>>>& matrices, const MnaNodeMap& nodes,
    const MnaAliasMap& aliases, ErrorHandler& error) {
    if (matrices.empty()) {
        error.error("Cannot assemble an MNA matrix from zero instances.");
        return nullptr;
    }
    if (!matrices.front()) {
        error.error("Null MNA matrix for instance 0.");
        return nullptr;
    }
    auto result = std::make_shared<TerminalMatrix<MNAMatrixTag>>();
    result->frequencies = matrices.front()->frequencies;
    const size_t count = result->frequencies.size();
    std::unordered_map<std::string_view, const std::string*> node_of;
    for (size_t i = 0; i < matrices.size(); ++i) {
        const auto& matrix = matrices[i];
        const std::string instance = std::to_string(i);
        if (!matrix) {
            error.error("Null MNA matrix for instance " + instance + ".");
            return nullptr;
        }
        if (!same_grid(matrix->frequencies, result->frequencies)) {
            error.error("Instance " + instance + " frequencies differ from instance 0; all instances must share a grid.");
            return nullptr;
        }
        // The keys are views into the current matrix, and instances may share terminal names, so
        // nothing may carry over.
        node_of.clear();
        for (const auto& [name, terminal] : matrix->terminals) {
            const auto found = nodes.find(MnaMember(i, name));
            if (found == nodes.end()) {
                error.error("Terminal '" + name + "' of instance " + instance + " is missing from the node map.");
                return nullptr;
            }
            node_of.emplace(name, &found->second);
            // The first instance to reach a node supplies its terminal object; later ones leave it
            // in place.
            result->terminals.try_emplace(found->second, terminal);
        }
        for (const auto& [key, values] : matrix->elements) {
            const auto first = node_of.find(key.first);
            const auto second = node_of.find(key.second);
            if (first == node_of.end() || second == node_of.end()) {
                error.error("Instance " + instance + " has a stamp on an unregistered terminal.");
                return nullptr;
            }
            if (values.size() != count) {
                error.error("Instance " + instance + " MNA element ('" + key.first + "', '" + key.second + "') has " +
                            std::to_string(values.size()) + " values for " + std::to_string(count) + " frequencies.");
                return nullptr;
            }
            // Terminals that share a node add up in one element. An admittance y with both ends on
            // one node contributes y - y - y + y = 0, and the zero element stays.
            auto& sum = result->elements[{*first->second, *second->second}];
            if (sum.empty()) sum.assign(count, {0.0, 0.0});
            for (size_t f = 0; f < count; ++f) sum[f] += values[f];
        }
    }

    for (const auto& [alias, node] : aliases) {
        // A node made of boundary names alone has no instance terminal behind it, so its aliases
        // get no branch.
        if (!result->terminals.contains(node)) continue;
        // The leading separator keeps the branch apart from boundary names, which may not contain
        // it, and from instance nodes, which start with a digit.
        std::string branch = {mna_group_separator, 'I'};
        branch += alias;
        result->terminals.try_emplace(alias, nullptr);
        result->terminals.try_emplace(branch, nullptr);
        const std::vector<std::complex<double>> plus(count, {1.0, 0.0});
        const std::vector<std::complex<double>> minus(count, {-1.0, 0.0});
        // With the first key as row, the branch row reads v(alias) - v(node) = 0, and the branch
        // current enters the two node rows with opposite signs.
        result->elements[{alias, branch}] = plus;
        result->elements[{branch, alias}] = plus;
        result->elements[{node, branch}] = minus;
        result->elements[{branch, node}] = minus;
    }

    // A terminal without a stamp would add an all-zero row and column to a later solve. The views
    // point at the element keys, which the erasing leaves alone.
    std::unordered_set<std::string_view> used;
    for (const auto& [key, values] : result->elements) {
        used.insert(key.first);
        used.insert(key.second);
    }
    std::erase_if(result->terminals, [&](const auto& entry) { return !used.contains(entry.first); });
    return result;
}

}  // namespace zelk
