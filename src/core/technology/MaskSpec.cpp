/*
 * Builds, normalises and compares mask trees, in which an operation node has two operand lists and
 * each list stands for the union of its elements. The factories dilated(), translated(),
 * combined() and inverted() call simplify() on the operation nodes they create, which drops equal
 * elements and folds a lone operand into its parent where possible. Equality treats the lists as
 * sets, so order and repeats do not matter; Comparer decides it with caches that live for one
 * operation. Queries over a whole tree go through walk(), which keeps its own stack.
 */
#include "technology/MaskSpec.hpp"

#include <algorithm>
#include <utility>

#include "object/DeepCopyMap.hpp"

namespace zelk {

namespace {

// Indexed by the numeric value of MaskOperation in both conversions below, so the order here has
// to follow the enum.
constexpr std::string_view operation_symbols[] = {"+", "*", "-", "^"};

// a + b when it stays within the length bound.
bool add_length(int64_t a, int64_t b, int64_t& sum) {
    int64_t result;
    if (__builtin_add_overflow(a, b, &result) || result > MaskSpec::max_length || result < -MaskSpec::max_length)
        return false;
    // Written only on success: callers depend on the old value surviving a refused addition.
    sum = result;
    return true;
}

// Both coordinates are worked out before sum is written, so sum may be the same object as a, as in
// translated(), and is never left half updated.
bool add_offset(const Point& a, const Point& b, Point& sum) {
    Point result;
    if (!add_length(a[0], b[0], result[0]) || !add_length(a[1], b[1], result[1])) return false;
    sum = result;
    return true;
}

// Node values that equality compares before the operand lists.
bool same_values(const MaskSpec& a, const MaskSpec& b) {
    // Compared ahead of the special cases because the translation counts for every kind of node,
    // the bounds included.
    if (a.translation != b.translation) return false;
    if (a.is_layer() || b.is_layer())
        return a.is_layer() && b.is_layer() && a.layer == b.layer && a.dilation == b.dilation;
    // The bounds ignore their dilation and operation.
    if (a.is_bounds() || b.is_bounds()) return a.is_bounds() && b.is_bounds();
    return a.operation == b.operation && a.dilation == b.dilation;
}

// Equality when both trees list their operands in the same order: linear.
bool equal_in_order(const MaskSpec& a, const MaskSpec& b) {
    if (&a == &b) return true;
    if (!same_values(a, b)) return false;
    if (a.is_layer() || a.is_bounds()) return true;
    auto same_list = [](const std::vector<MaskSpec>& x, const std::vector<MaskSpec>& y) {
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!equal_in_order(x[i], y[i])) return false;
        return true;
    };
    return same_list(a.operand1, b.operand1) && same_list(a.operand2, b.operand2);
}

// Set equality of operand lists, hashes and distinct-element lists for the
// trees of one operation. Every node's hash and every compared pair are
// remembered, so no subtree is compared twice with the same partner and the
// work stays polynomial however the lists are ordered.
class Comparer {
public:
    static constexpr size_t small_list = 8;

    uint64_t hash(const MaskSpec& m) {
        uint64_t h = static_cast<uint64_t>(m.mask_type);
        // Follows the same sequence as an operation node, with zeros for the dilation, operation
        // and both lists. Values that equality ignores for the bounds must stay out of the hash,
        // or equal masks would hash differently.
        if (m.is_bounds()) {
            h = hash_combine(h, 0);
            h = hash_combine(h, static_cast<uint64_t>(m.translation[0]));
            h = hash_combine(h, static_cast<uint64_t>(m.translation[1]));
            return hash_combine(hash_combine(hash_combine(h, 0), 0), 0);
        }
        h = hash_combine(h, static_cast<uint64_t>(m.dilation));
        h = hash_combine(h, static_cast<uint64_t>(m.translation[0]));
        h = hash_combine(h, static_cast<uint64_t>(m.translation[1]));
        if (m.is_layer()) return hash_combine(h, hash_combine(m.layer.layer, m.layer.datatype));
        if (auto found = hashes_.find(&m); found != hashes_.end()) return found->second;
        h = hash_combine(h, static_cast<uint64_t>(m.operation));
        for (const auto* list : {&m.operand1, &m.operand2}) {
            // A sum does not depend on the order of its terms, and repeats are dropped first, so
            // [a, b, a] and [b, a] hash alike, as their equality requires.
            uint64_t sum = 0;
            for (const MaskSpec* element : distinct(*list)) sum += hash(*element);
            h = hash_combine(h, sum);
        }
        hashes_.emplace(&m, h);
        return h;
    }

    bool equal(const MaskSpec& a, const MaskSpec& b) {
        if (&a == &b) return true;
        if (!same_values(a, b)) return false;
        if (a.is_layer() || a.is_bounds()) return true;
        const std::pair<const MaskSpec*, const MaskSpec*> key{&a, &b};
        if (auto found = results_.find(key); found != results_.end()) return found->second;
        bool result = same_set(a.operand1, b.operand1) && same_set(a.operand2, b.operand2);
        results_.emplace(key, result);
        return result;
    }

    // The first of each group of equal elements, in order.
    template <typename Element>
    std::vector<Element*> distinct_of(const std::vector<Element*>& elements) {
        std::vector<Element*> kept;
        // Few elements: compared directly, which usually stops at their roots
        // and spares hashing whole subtrees.
        if (elements.size() <= small_list) {
            for (Element* element : elements)
                if (std::none_of(kept.begin(), kept.end(), [&](Element* k) { return equal(*element, *k); }))
                    kept.push_back(element);
            return kept;
        }
        // Unequal elements may share a hash, so a match only picks the candidates and equal()
        // decides.
        std::unordered_multimap<uint64_t, Element*> seen;
        for (Element* element : elements) {
            const uint64_t h = hash(*element);
            auto [first, last] = seen.equal_range(h);
            if (std::any_of(first, last, [&](const auto& entry) { return equal(*element, *entry.second); }))
                continue;
            kept.push_back(element);
            seen.emplace(h, element);
        }
        return kept;
    }

    // The reference stays valid while further lists are added, since unordered_map does not move
    // its elements on insertion. hash() needs this: it recurses, and so adds lists, while
    // iterating over the result.
    const std::vector<const MaskSpec*>& distinct(const std::vector<MaskSpec>& list) {
        if (auto found = distinct_.find(&list); found != distinct_.end()) return found->second;
        std::vector<const MaskSpec*> elements;
        elements.reserve(list.size());
        for (const MaskSpec& element : list) elements.push_back(&element);
        return distinct_.emplace(&list, distinct_of(elements)).first->second;
    }

private:
    // Tries the lists position by position first, then compares their distinct elements. For [a,
    // b, a] and [b, a] both reduce to two elements. Checking one direction is enough: with no
    // repeats and equal counts, a partner for each element on the left leaves none over on the
    // right.
    bool same_set(const std::vector<MaskSpec>& x, const std::vector<MaskSpec>& y) {
        if (x.size() == y.size()) {
            size_t i = 0;
            while (i < x.size() && equal(x[i], y[i])) ++i;
            if (i == x.size()) return true;
        }
        const std::vector<const MaskSpec*> dx = distinct(x);
        const std::vector<const MaskSpec*>& dy = distinct(y);
        if (dx.size() != dy.size()) return false;
        if (dx.size() <= small_list) {
            return std::all_of(dx.begin(), dx.end(), [&](const MaskSpec* a) {
                return std::any_of(dy.begin(), dy.end(), [&](const MaskSpec* b) { return equal(*a, *b); });
            });
        }
        std::unordered_multimap<uint64_t, const MaskSpec*> by_hash;
        for (const MaskSpec* element : dy) by_hash.emplace(hash(*element), element);
        for (const MaskSpec* element : dx) {
            auto [first, last] = by_hash.equal_range(hash(*element));
            if (!std::any_of(first, last, [&](const auto& entry) { return equal(*element, *entry.second); }))
                return false;
        }
        return true;
    }

    struct PairHash {
        size_t operator()(const std::pair<const MaskSpec*, const MaskSpec*>& p) const noexcept {
            return static_cast<size_t>(
                hash_combine(reinterpret_cast<uintptr_t>(p.first), reinterpret_cast<uintptr_t>(p.second)));
        }
    };

    // All three caches are keyed by address, so the compared trees must stay in place and
    // unchanged while a Comparer is in use.
    std::unordered_map<const MaskSpec*, uint64_t> hashes_;
    std::unordered_map<std::pair<const MaskSpec*, const MaskSpec*>, bool, PairHash> results_;
    std::unordered_map<const std::vector<MaskSpec>*, std::vector<const MaskSpec*>> distinct_;
};

// Replaces a list by its distinct elements when it holds equal ones.
// The distinct elements of the lists, in order, moved out of them.
std::vector<MaskSpec> distinct_elements(std::initializer_list<std::vector<MaskSpec>*> lists) {
    std::vector<MaskSpec*> elements;
    for (auto* list : lists)
        for (MaskSpec& element : *list) elements.push_back(&element);
    Comparer comparer;
    const std::vector<MaskSpec*> kept = comparer.distinct_of(elements);
    std::vector<MaskSpec> result;
    result.reserve(kept.size());
    // Moving starts only after the last comparison, because it empties the nodes that the comparer
    // looked at. The source lists keep moved-from elements, which the callers overwrite or clear.
    for (MaskSpec* element : kept) result.push_back(std::move(*element));
    return result;
}

// Replaces a list by its distinct elements.
void remove_duplicates(std::vector<MaskSpec>& list) {
    if (list.size() > 1) list = distinct_elements({&list});
}

// Visits the nodes of a tree, each before its elements, without recursion;
// `visit` returns false to stop. Elements that a layer node may carry are
// visited only with `into_layers`.
template <typename Visit>
void walk(const MaskSpec& root, bool into_layers, Visit&& visit) {
    std::vector<std::pair<const MaskSpec*, size_t>> stack{{&root, 1}};
    while (!stack.empty()) {
        auto [node, level] = stack.back();
        stack.pop_back();
        if (!visit(*node, level)) return;
        if (node->is_layer() && !into_layers) continue;
        // Pushed back to front, so that the stack yields operand1 before operand2 and each list in
        // its own order.
        for (const auto* list : {&node->operand2, &node->operand1})
            for (auto it = list->rbegin(); it != list->rend(); ++it) stack.emplace_back(&*it, level + 1);
    }
}

}  // namespace

std::string_view mask_operation_symbol(MaskOperation operation) {
    const auto index = static_cast<uint32_t>(operation);
    return index < 4 ? operation_symbols[index] : std::string_view();
}

std::optional<MaskOperation> mask_operation_from_symbol(std::string_view symbol) {
    for (uint32_t i = 0; i < 4; ++i)
        if (operation_symbols[i] == symbol) return static_cast<MaskOperation>(i);
    return std::nullopt;
}

// Stores the values as given, without simplifying or checking them; the factories below therefore
// call simplify() on what they build with it.
MaskSpec::MaskSpec(MaskOperation operation_, std::vector<MaskSpec> operand1_, std::vector<MaskSpec> operand2_,
                   int64_t dilation_, const Point& translation_)
    : BaseType(TypeId::MaskSpec),
      operation(operation_),
      operand1(std::move(operand1_)),
      operand2(std::move(operand2_)),
      dilation(dilation_),
      translation(translation_) {}

MaskSpec::~MaskSpec() = default;

bool MaskSpec::is_void() const noexcept {
    // The bounds are ruled out first because their operation carries no meaning and must not make
    // them count as empty.
    if (is_layer() || is_bounds()) return false;
    return (operation == MaskOperation::Intersection && (operand1.empty() || operand2.empty())) ||
           (operation == MaskOperation::Difference && operand1.empty());
}

// Works on this node alone and does not descend into the operands. For example, a union with
// dilation 2 and translation (0, 5) around one layer with dilation 3 and translation (1, 0)
// becomes that layer with dilation 5 and translation (1, 5).
void MaskSpec::simplify() {
    if (is_layer()) return;
    if (is_bounds()) {
        operation = MaskOperation::Union;
        dilation = 0;
        return;
    }
    if (operand1.empty()) {
        // Nothing intersected with, or nothing to subtract from: empty, and
        // kept as it is written.
        if (operation == MaskOperation::Intersection || operation == MaskOperation::Difference) {
            remove_duplicates(operand2);
            return;
        }
        // Only a union or a symmetric difference gets here, and with an empty left side both
        // amount to the union of the right-hand list.
        operand1 = std::move(operand2);
        operand2.clear();
        operation = MaskOperation::Union;
    }
    if (operation != MaskOperation::Union) {
        remove_duplicates(operand1);
        remove_duplicates(operand2);
        if (operand1.size() != 1) return;
    } else if (operand1.size() + operand2.size() > 1) {
        // A union: one list of the distinct elements of both.
        operand1 = distinct_elements({&operand1, &operand2});
        operand2.clear();
        if (operand1.size() != 1) return;
    }

    // One operand left: absorb it when that keeps the meaning.
    if (!operand2.empty() || operation == MaskOperation::Intersection) return;
    operation = MaskOperation::Union;
    const MaskSpec& element = operand1.front();
    const int64_t d = dilation, e = element.dilation;
    // Growing and then shrinking is not the same as applying the sum: +2 followed by -2 can close
    // a narrow gap, which a dilation of 0 would leave open.
    if ((d < 0 && e > 0) || (e < 0 && d > 0)) return;
    // The bounds drop a dilation that the union around them would apply.
    if (element.is_bounds() && d != 0) return;
    int64_t new_dilation;
    Point new_translation;
    // When a sum would exceed the length bound, the nesting stays and each level keeps its own
    // value.
    if (!add_length(d, e, new_dilation) || !add_offset(translation, element.translation, new_translation)) return;
    // The operand is moved out first, since it lives inside operand1: clearing or assigning that
    // list directly would destroy the element whose lists are still needed.
    MaskSpec taken = std::move(operand1.front());
    operand1.clear();
    dilation = new_dilation;
    translation = new_translation;
    if (taken.is_layer()) {
        mask_type = MaskType::Layer;
        layer = taken.layer;
    } else {
        operation = taken.operation;
        operand1 = std::move(taken.operand1);
        operand2 = std::move(taken.operand2);
    }
}

bool MaskSpec::operator==(const MaskSpec& other) const {
    // The linear check settles trees listed in the same order without any cache. Its false result
    // is not final, as the operands may only be ordered or repeated differently.
    return equal_in_order(*this, other) || Comparer().equal(*this, other);
}

uint64_t MaskSpec::hash() const { return Comparer().hash(*this); }

size_t MaskSpec::depth() const {
    size_t deepest = 0;
    // Levels start at 1, so a single node has depth 1 and a - (b ^ c) has depth 3. Operands
    // carried by a layer node count as well.
    walk(*this, true, [&](const MaskSpec&, size_t level) {
        deepest = std::max(deepest, level);
        return true;
    });
    return deepest;
}

bool MaskSpec::check_depth(ErrorHandler& error) const {
    if (depth() <= max_depth) return true;
    error.error("MaskSpec nesting deeper than " + std::to_string(max_depth) + " levels.");
    return false;
}

void MaskSpec::collect_layers(std::unordered_set<Layer>& layers) const {
    walk(*this, false, [&](const MaskSpec& node, size_t) {
        if (node.is_layer()) layers.insert(node.layer);
        return true;
    });
}

bool MaskSpec::uses_translation() const {
    bool found = false;
    walk(*this, false, [&](const MaskSpec& node, size_t) {
        // The walk ends at the first hit, so the last value assigned is the answer for the whole
        // tree.
        found = node.translation != Point{0, 0};
        return !found;
    });
    return found;
}

bool MaskSpec::has_operation_dilation() const {
    bool found = false;
    walk(*this, false, [&](const MaskSpec& node, size_t) {
        found = !node.is_layer() && node.dilation != 0;
        return !found;
    });
    return found;
}

namespace {

// Whether m's union terms are its own operands.
bool spreads_into_union(const MaskSpec& m) {
    if (m.has_offset() || m.is_layer() || m.is_bounds() || m.is_void()) return false;
    // With one operand in total, a node that is not void is simply that operand. The void test
    // above has already excluded an intersection with one side empty and a difference with nothing
    // to subtract from.
    return m.operation == MaskOperation::Union || m.operand1.size() + m.operand2.size() == 1;
}

}  // namespace

void MaskSpec::append_union_terms(const MaskSpec& m, std::vector<MaskSpec>& list) {
    if (m.has_offset()) {
        // An offset applies to the mask as a whole, so such a node goes in as one term; spreading
        // its operands would lose the dilation or translation.
        list.push_back(m);
    } else if (m.is_layer()) {
        list.emplace_back(m.layer);
    } else if (m.is_bounds()) {
        list.emplace_back();
    } else if (spreads_into_union(m)) {
        list.insert(list.end(), m.operand1.begin(), m.operand1.end());
        list.insert(list.end(), m.operand2.begin(), m.operand2.end());
    } else {
        list.push_back(m);
    }
}

// Same terms as the copying overload, but m is left moved-from. The list must not belong to m,
// since it grows while m's operands are being read.
void MaskSpec::append_union_terms(MaskSpec&& m, std::vector<MaskSpec>& list) {
    if (m.has_offset() || !(m.is_layer() || m.is_bounds() || spreads_into_union(m))) {
        list.push_back(std::move(m));
    } else if (m.is_layer()) {
        list.emplace_back(m.layer);
    } else if (m.is_bounds()) {
        list.emplace_back();
    } else {
        for (auto* source : {&m.operand1, &m.operand2})
            for (MaskSpec& element : *source) list.push_back(std::move(element));
    }
}

MaskSpec MaskSpec::dilated(MaskSpec m, int64_t amount) {
    const int64_t d = m.dilation;
    int64_t sum;
    // Amounts of the same sign add up, so 2 and then 3 gives 5. Opposite signs or a sum beyond the
    // bound need an outer union carrying the new amount, which simplify() leaves in place for the
    // same reasons.
    if ((amount < 0 && d > 0) || (d < 0 && amount > 0) || !add_length(d, amount, sum)) {
        std::vector<MaskSpec> inner;
        inner.push_back(std::move(m));
        MaskSpec result(MaskOperation::Union, std::move(inner), {}, amount);
        result.simplify();
        return result;
    }
    m.dilation = sum;
    return m;
}

MaskSpec MaskSpec::translated(MaskSpec m, const Point& offset) {
    // Translations add up whatever their sign, so an extra level is needed only when the sum
    // exceeds the bound; m.translation is then still the old one for the inner node.
    if (add_offset(m.translation, offset, m.translation)) return m;
    std::vector<MaskSpec> inner;
    inner.push_back(std::move(m));
    MaskSpec result(MaskOperation::Union, std::move(inner), {}, 0, offset);
    result.simplify();
    return result;
}

MaskSpec MaskSpec::combined(MaskOperation operation, MaskSpec a, MaskSpec b) {
    // Makes a - b - c into a - (b + c) by extending the second list, which keeps long chains flat.
    // With an offset on a this would be wrong, as c would be dilated or moved along with it.
    if (operation == MaskOperation::Difference && !a.is_layer() && !a.is_bounds() &&
        a.operation == MaskOperation::Difference && !a.has_offset()) {
        append_union_terms(std::move(b), a.operand2);
        return a;
    }
    MaskSpec result;
    result.operation = operation;
    append_union_terms(std::move(a), result.operand1);
    append_union_terms(std::move(b), operation == MaskOperation::Union ? result.operand1 : result.operand2);
    result.simplify();
    return result;
}

MaskSpec MaskSpec::inverted(const MaskSpec& m) {
    std::vector<MaskSpec> bounds(1);
    if (m.is_layer()) {
        // Rebuilt from the layer, dilation and translation alone, so operands that the layer node
        // may carry are not taken over.
        MaskSpec node(m.layer);
        node.dilation = m.dilation;
        node.translation = m.translation;
        std::vector<MaskSpec> subtracted;
        subtracted.push_back(std::move(node));
        MaskSpec result(MaskOperation::Difference, std::move(bounds), std::move(subtracted));
        result.simplify();
        return result;
    }
    // Inverting "bounds minus X" gives X back. Growing the complement shrinks X, so the dilation
    // changes sign while the translation stays: () - a with dilation 3 inverts to layer a with
    // dilation -3.
    if (m.operation == MaskOperation::Difference && !m.operand2.empty() && m.operand1.size() == 1 &&
        m.operand1.front() == MaskSpec()) {
        MaskSpec result(MaskOperation::Union, m.operand2, {}, -m.dilation, m.translation);
        result.simplify();
        return result;
    }
    std::vector<MaskSpec> subtracted;
    append_union_terms(m, subtracted);
    MaskSpec result(MaskOperation::Difference, std::move(bounds), std::move(subtracted));
    result.simplify();
    return result;
}

std::shared_ptr<MaskSpec> copy_mask_spec(const std::shared_ptr<MaskSpec>& source, DeepCopyMap& memo) {
    // Operands are held by value, so the copy has its own whole tree and shares no operand with
    // the source.
    return memo.copy(source, [](const MaskSpec& mask) { return std::make_shared<MaskSpec>(mask); });
}

}  // namespace zelk
