#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "solid/Structure3D.hpp"

namespace zelk {

// A boolean combination of two groups of solids, each group standing for the
// union of its members. The combined geometry is never computed here: the
// simulation package evaluates the tree after conversion.
//
// The tree never holds a solid inside itself: the operand setters refuse a
// set that would close a cycle, and a new solid cannot be reached by anything
// yet. Every walk over the tree (bounds, counts, text, copies, release) runs
// on an explicit stack, so nesting depth is bounded by memory only.
class ConstructiveSolid : public Structure3D {
public:
    // Values outside the four come only from design files and are kept as read.
    enum class Operation : int32_t { Union = 0, Intersection = 1, Difference = 2, SymmetricDifference = 3 };

    // Members by identity: a set holds an object at most once, while two
    // distinct objects of equal geometry are two members.
    using OperandSet = std::unordered_set<std::shared_ptr<Structure3D>>;

    // The text forms end in "..." beyond this many characters: a tree that
    // shares members between branches prints them once per occurrence, which
    // grows exponentially with depth.
    static constexpr size_t max_text_size = size_t{1} << 24;

    ConstructiveSolid(OperandSet operand1, OperandSet operand2, Operation operation,
                      std::shared_ptr<Medium> medium);
    // A shallow copy: the same members, properties cloned, a fresh identity.
    ConstructiveSolid(const ConstructiveSolid& other) = default;
    // Assignment could put a solid inside itself.
    ConstructiveSolid& operator=(const ConstructiveSolid&) = delete;
    // Releases nested solids without recursing through the tree.
    ~ConstructiveSolid() override;

    const OperandSet& operand1() const noexcept { return operand1_; }
    const OperandSet& operand2() const noexcept { return operand2_; }
    // Replace one operand; refused (false, nothing changed) when a member is
    // this solid or holds it somewhere below.
    bool set_operand1(OperandSet operand);
    bool set_operand2(OperandSet operand);

    // True when `candidate` is a member of an operand here or of any
    // constructive solid below.
    bool contains(const Structure3D& candidate) const;

    // Members of both operands; recursively, the leaves (solids that are not
    // constructive) counted once per occurrence, saturating at UINT64_MAX.
    uint64_t operand_count(bool recursive) const;
    // Solids in the tree written out in full (this one, every nested solid
    // and every leaf, once per occurrence), saturating at UINT64_MAX.
    uint64_t expanded_size() const;

    // True only when the result is certainly empty from the operand counts
    // and, for an intersection, disjoint operand bounds (touching boxes are
    // not disjoint). False does not mean the solid has volume.
    bool is_trivially_empty(const Settings& settings, ErrorHandler& error) const;

    // "+*-^" by operation value; '\0' for a value outside them.
    static char operation_symbol(Operation operation) noexcept;

    std::string str(bool repr) const override;
    std::shared_ptr<Structure3D> copy(bool deep, DeepCopyMap& map) const override;
    Bounds3 bounds(ErrorHandler& error) const override { return bounds_with(Settings{}, error); }
    // Members' bounds on the settings given (faces of extruded members are sampled with them).
    Bounds3 bounds_with(const Settings& settings, ErrorHandler& error) const override;

    Operation operation;

private:
    bool set_operand(OperandSet& target, OperandSet operand);

    OperandSet operand1_;
    OperandSet operand2_;
};

// Same operation and operands holding the very same member objects; the media
// are compared by the solid dispatch.
bool operator==(const ConstructiveSolid& a, const ConstructiveSolid& b);

}  // namespace zelk
