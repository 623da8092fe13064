/*
 * Walks, measures, prints and copies a tree of boolean solids whose members may be shared between
 * branches. Counts, bounds and deep copies run through one post-order walk that handles each
 * distinct solid once and keeps its result in a map, so a parent combines finished results instead
 * of descending again. Printing and release use work lists of their own, because they need every
 * occurrence or have to take ownership. All of this relies on the tree having no cycle, which the
 * operand setters check before they store anything.
 */
#include "solid/ConstructiveSolid.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk {

namespace {

using OperandSet = ConstructiveSolid::OperandSet;
using Operation = ConstructiveSolid::Operation;

// Gives null for a null pointer as well as for a solid of another class, so callers can treat null
// as a leaf.
const ConstructiveSolid* as_constructive(const Structure3D* solid) {
    return dynamic_cast<const ConstructiveSolid*>(solid);
}

// The test subtracts from the maximum because the sum itself would wrap: with b = 5, any a above
// the maximum less 5 yields the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Inverted on purpose: the first box widened into it replaces all six limits, and widening another
// box by it changes nothing.
Bounds3 empty_box() {
    constexpr int64_t low = std::numeric_limits<int64_t>::min();
    constexpr int64_t high = std::numeric_limits<int64_t>::max();
    return Bounds3{{high, high, high}, {low, low, low}};
}

void widen(Bounds3& box, const Bounds3& other) {
    for (size_t i = 0; i < 3; ++i) {
        box.min[i] = std::min(box.min[i], other.min[i]);
        box.max[i] = std::max(box.max[i], other.max[i]);
    }
}

// Calls `finish` once for every constructive solid reachable from `root`
// (root last), each after all constructive solids in its operands: a
// post-order walk on an explicit stack, visiting shared solids once.
template <typename Finish>
void for_each_nested(const ConstructiveSolid& root, Finish&& finish) {
    enum class State : uint8_t { entered, finished };
    struct Frame {
        const ConstructiveSolid* solid;
        bool expanded;
    };
    // If A holds B and C, and both hold D, then D finishes before either of them. The branch
    // expanded second finds D already recorded and does not push it, and A comes last.
    std::unordered_map<const ConstructiveSolid*, State> state;
    std::vector<Frame> stack{{&root, false}};
    while (!stack.empty()) {
        // A copy, not a reference, since pushing members below may reallocate the stack.
        const Frame frame = stack.back();
        if (frame.expanded) {
            stack.pop_back();
            state[frame.solid] = State::finished;
            finish(*frame.solid);
            continue;
        }
        // A frame for a solid already finished (reached through another
        // branch) or entered (only possible in a cycle) is dropped.
        if (!state.emplace(frame.solid, State::entered).second) {
            stack.pop_back();
            continue;
        }
        // Has to be set before members are pushed, while this frame is still on top. When the
        // frame surfaces again, everything above it is done and the solid can be finished.
        stack.back().expanded = true;
        for (const OperandSet* set : {&frame.solid->operand1(), &frame.solid->operand2()})
            for (const auto& member : *set)
                if (const ConstructiveSolid* nested = as_constructive(member.get()); nested && !state.contains(nested))
                    stack.push_back({nested, false});
    }
}

// True when `target` is a member of one of `sets` or of any constructive
// solid below them.
bool reaches(std::initializer_list<const OperandSet*> sets, const Structure3D& target) {
    std::vector<const OperandSet*> pending(sets);
    // Without this, a solid shared at many levels would be searched once per path to it, which can
    // double with each level.
    std::unordered_set<const ConstructiveSolid*> seen;
    while (!pending.empty()) {
        const OperandSet* set = pending.back();
        pending.pop_back();
        for (const auto& member : *set) {
            // Compared before the member is expanded, so a target that is itself constructive is
            // found as well as a leaf.
            if (member.get() == &target) return true;
            if (const ConstructiveSolid* nested = as_constructive(member.get()); nested && seen.insert(nested).second) {
                pending.push_back(&nested->operand1());
                pending.push_back(&nested->operand2());
            }
        }
    }
    return false;
}

}  // namespace

ConstructiveSolid::ConstructiveSolid(OperandSet operand1, OperandSet operand2, Operation operation,
                                     std::shared_ptr<Medium> medium)
    : Structure3D(TypeId::ConstructiveSolid, Kind::ConstructiveSolid, std::move(medium)),
      operation(operation),
      operand1_(std::move(operand1)),
      operand2_(std::move(operand2)) {}

ConstructiveSolid::~ConstructiveSolid() {
    // The last owner of a nested solid hands its members over before that
    // solid goes, so a deep chain is released in a loop rather than by one
    // destructor call per level.
    std::vector<std::shared_ptr<Structure3D>> pending;
    // Extracting the node allows the pointer to be moved out, as set elements are otherwise const.
    // A copy left in the set would raise the use count and defeat the sole-owner test below.
    auto take = [&pending](OperandSet& set) {
        while (!set.empty()) pending.push_back(std::move(set.extract(set.begin()).value()));
    };
    try {
        take(operand1_);
        take(operand2_);
        while (!pending.empty()) {
            std::shared_ptr<Structure3D> member = std::move(pending.back());
            pending.pop_back();
            // A count of one means this local pointer is the last owner and the member dies at the
            // end of this pass. Emptying its sets first leaves its destructor nothing to descend
            // into. A member with other owners must keep its operands.
            if (member.use_count() == 1)
                if (auto nested = dynamic_cast<ConstructiveSolid*>(member.get())) {
                    take(nested->operand1_);
                    take(nested->operand2_);
                }
        }
    } catch (const std::bad_alloc&) {
        // Without room for the work list the rest is released by the
        // destructors themselves.
    }
}

bool ConstructiveSolid::set_operand(OperandSet& target, OperandSet operand) {
    for (const auto& member : operand)
        if (member.get() == this) return false;
    // Only the incoming set is searched, since the operand that stays was checked when it was set.
    // The check precedes the move, so a refusal leaves the target as it was.
    if (reaches({&operand}, *this)) return false;
    target = std::move(operand);
    return true;
}

bool ConstructiveSolid::set_operand1(OperandSet operand) { return set_operand(operand1_, std::move(operand)); }
bool ConstructiveSolid::set_operand2(OperandSet operand) { return set_operand(operand2_, std::move(operand)); }

bool ConstructiveSolid::contains(const Structure3D& candidate) const {
    return reaches({&operand1_, &operand2_}, candidate);
}

// If this solid holds B and C, and each holds D with three leaves, D, B and C count 3 each and the
// recursive result is 6; the plain count is 2. The walk's order guarantees that the entry for a
// nested solid exists when its parent reads it.
uint64_t ConstructiveSolid::operand_count(bool recursive) const {
    if (!recursive) return operand1_.size() + operand2_.size();
    std::unordered_map<const ConstructiveSolid*, uint64_t> leaves;
    for_each_nested(*this, [&](const ConstructiveSolid& solid) {
        uint64_t count = 0;
        for (const OperandSet* set : {&solid.operand1_, &solid.operand2_})
            for (const auto& member : *set) {
                const ConstructiveSolid* nested = as_constructive(member.get());
                count = saturating_add(count, nested ? leaves[nested] : 1);
            }
        leaves[&solid] = count;
    });
    return leaves[this];
}

// Starts at one for the solid itself, so for B and C sharing a D with three leaves the sizes are 4
// for D, 5 for B and C, and 11 here. The work grows with the distinct solids, even where the
// result grows exponentially.
uint64_t ConstructiveSolid::expanded_size() const {
    std::unordered_map<const ConstructiveSolid*, uint64_t> sizes;
    for_each_nested(*this, [&](const ConstructiveSolid& solid) {
        uint64_t size = 1;
        for (const OperandSet* set : {&solid.operand1_, &solid.operand2_})
            for (const auto& member : *set) {
                const ConstructiveSolid* nested = as_constructive(member.get());
                size = saturating_add(size, nested ? sizes[nested] : 1);
            }
        sizes[&solid] = size;
    });
    return sizes[this];
}

bool ConstructiveSolid::is_trivially_empty(const Settings& settings, ErrorHandler& error) const {
    const bool has1 = !operand1_.empty();
    const bool has2 = !operand2_.empty();
    // With nothing in the first operand, a union or symmetric difference still yields the second
    // one, while an intersection or difference has nothing to keep.
    if (!has1) return !has2 || (operation != Operation::Union && operation != Operation::SymmetricDifference);
    // Past this point the first operand has members, and only an intersection can be ruled out by
    // comparing boxes.
    if (operation != Operation::Intersection) return false;
    if (!has2) return true;
    auto box_of = [&](const OperandSet& set) {
        Bounds3 box = empty_box();
        for (const auto& member : set) widen(box, member->bounds_with(settings, error));
        return box;
    };
    const Bounds3 a = box_of(operand1_);
    const Bounds3 b = box_of(operand2_);
    // One separated axis is enough. The comparison is strict: a maximum of 10 against a minimum of
    // 11 is disjoint, against a minimum of 10 it is not.
    for (size_t i = 0; i < 3; ++i)
        if (a.max[i] < b.min[i] || b.max[i] < a.min[i]) return true;
    return false;
}

char ConstructiveSolid::operation_symbol(Operation operation) noexcept {
    constexpr std::string_view symbols = "+*-^";
    // The unsigned cast turns a negative value into a very large one, so the single comparison
    // below rejects both ends: 2 gives '-', while -1 and 4 give '\0'.
    const auto value = static_cast<uint32_t>(operation);
    return value < symbols.size() ? symbols[value] : '\0';
}

std::string ConstructiveSolid::str(bool repr) const {
    if (!repr)
        return "ConstructiveSolid from " + std::to_string(operand1_.size()) + " " +
               operation_symbol(operation) + " " + std::to_string(operand2_.size()) + " operands";

    // Pieces still to print, last first: a text or a solid to expand. The
    // members are held: the media's texts come from Python code, during which
    // another thread may set the operands or a medium.
    struct Piece {
        std::string text;
        const Structure3D* solid = nullptr;
        std::shared_ptr<const Structure3D> held;
    };
    std::vector<Piece> pending;
    // The root needs no holder of its own, as the caller keeps it alive during the call.
    pending.push_back({{}, this, nullptr});
    std::string out;
    while (!pending.empty()) {
        // Tested between pieces, so the text may overrun by a whole piece before it is cut back
        // here. This also stops the expansion of a heavily shared tree early.
        if (out.size() > max_text_size) {
            out.resize(max_text_size);
            out += "...";
            break;
        }
        Piece piece = std::move(pending.back());
        pending.pop_back();
        if (!piece.solid) {
            out += piece.text;
            continue;
        }
        const ConstructiveSolid* solid = as_constructive(piece.solid);
        if (!solid) {
            out += piece.solid->str(true);
            continue;
        }
        // Gathered in reading order first, then moved to the work list in reverse.
        std::vector<Piece> pieces;
        std::string head = "ConstructiveSolid(operation='";
        head += operation_symbol(solid->operation);
        head += '\'';
        pieces.push_back({std::move(head)});
        for (int i = 1; i <= 2; ++i) {
            pieces.push_back({", operand" + std::to_string(i) + "=["});
            bool first = true;
            for (const auto& member : i == 1 ? solid->operand1_ : solid->operand2_) {
                if (!first) pieces.push_back({", "});
                first = false;
                pieces.push_back({{}, member.get(), member});
            }
            pieces.push_back({"]"});
        }
        std::string tail = ", medium=";
        const std::shared_ptr<Medium> medium_held = solid->medium;
        tail += medium_held ? medium_held->str(true) : std::string("None");
        tail += ')';
        pieces.push_back({std::move(tail)});
        // The list is taken from its end, so the head must be pushed last. A nested solid is then
        // written out completely before the comma or bracket that follows it.
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending.push_back(std::move(*it));
    }
    return out;
}

std::shared_ptr<Structure3D> ConstructiveSolid::copy(bool deep, DeepCopyMap& map) const {
    // A solid already copied in this operation gives its existing copy, which keeps sharing
    // between branches intact in the result.
    if (auto found = map.find<Structure3D>(*this)) return found;
    if (!deep) {
        // The new solid gets its own sets, but they point to the same members, and the medium is
        // shared too.
        auto result = std::make_shared<ConstructiveSolid>(operand1_, operand2_, operation, medium);
        result->copy_properties(*this);
        map.enter<Structure3D>(*this, result);
        return result;
    }
    // Nested constructive solids are copied innermost first, so each finds
    // the copies of its own constructive members already in the map; every
    // other member is copied once through the map as well. A member that
    // cannot be copied fails the whole copy.
    bool failed = false;
    for_each_nested(*this, [&map, &failed](const ConstructiveSolid& solid) {
        // The walk cannot be stopped from here, so after a failure the remaining calls return at
        // once.
        if (failed || map.find<Structure3D>(solid)) return;
        OperandSet sets[2];
        for (int i = 0; i < 2; ++i)
            for (const auto& member : i == 0 ? solid.operand1_ : solid.operand2_) {
                std::shared_ptr<Structure3D> copied = map.find<Structure3D>(*member);
                if (!copied) {
                    copied = member->copy(true, map);
                    if (!copied) {
                        failed = true;
                        return;
                    }
                    // A member found in both operands, or under several solids, resolves to this
                    // one copy later on.
                    map.enter<Structure3D>(*member, copied);
                }
                sets[i].insert(std::move(copied));
            }
        // Even a deep copy shares the medium with its source; only the members are duplicated.
        auto result = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), solid.operation,
                                                          solid.medium);
        result->copy_properties(solid);
        map.enter<Structure3D>(solid, result);
    });
    if (failed) return nullptr;
    return map.find<Structure3D>(*this);
}

Bounds3 ConstructiveSolid::bounds_with(const Settings& settings, ErrorHandler& error) const {
    std::unordered_map<const ConstructiveSolid*, Bounds3> boxes;
    for_each_nested(*this, [&](const ConstructiveSolid& solid) {
        auto widen_by = [&](Bounds3& box, const OperandSet& set) {
            for (const auto& member : set) {
                const ConstructiveSolid* nested = as_constructive(member.get());
                if (!nested) {
                    widen(box, member->bounds_with(settings, error));
                } else if (auto found = boxes.find(nested); found != boxes.end()) {
                    widen(box, found->second);
                }
            }
        };
        // If no members are widened in, the inverted box is stored as the result and has no effect
        // on a parent that widens by it.
        Bounds3 box = empty_box();
        widen_by(box, solid.operand1_);
        // A difference, like a value outside the four, keeps the box of the first operand alone:
        // subtracting can only shrink it.
        switch (solid.operation) {
            case Operation::Union:
            case Operation::SymmetricDifference:
                widen_by(box, solid.operand2_);
                break;
            case Operation::Intersection:
                // With no members in the second operand, the first operand's box stands unchanged.
                if (!solid.operand2_.empty()) {
                    Bounds3 other = empty_box();
                    widen_by(other, solid.operand2_);
                    Bounds3 overlap;
                    bool positive = true;
                    for (size_t i = 0; i < 3; ++i) {
                        overlap.min[i] = std::max(box.min[i], other.min[i]);
                        overlap.max[i] = std::min(box.max[i], other.max[i]);
                        // Each axis needs a positive length: 0 to 10 with 5 to 20 leaves 5 to 10,
                        // but 0 to 10 with 10 to 20 leaves no length and gives the default box.
                        // Touching boxes therefore count as no overlap here, unlike in
                        // is_trivially_empty.
                        positive = positive && overlap.max[i] > overlap.min[i];
                    }
                    box = positive ? overlap : Bounds3{};
                }
                break;
            default:
                break;
        }
        boxes.emplace(&solid, box);
    });
    return boxes.at(this);
}

bool operator==(const ConstructiveSolid& a, const ConstructiveSolid& b) {
    if (&a == &b) return true;
    if (a.operation != b.operation) return false;
    // Sets hold no duplicates, so with equal sizes a check in one direction proves they are equal.
    // The lookup goes by pointer, so members of equal geometry but separate identity do not match.
    auto same_members = [](const ConstructiveSolid::OperandSet& x, const ConstructiveSolid::OperandSet& y) {
        if (x.size() != y.size()) return false;
        for (const auto& member : y)
            if (!x.contains(member)) return false;
        return true;
    };
    return same_members(a.operand1(), b.operand1()) && same_members(a.operand2(), b.operand2());
}

}  // namespace zelk
