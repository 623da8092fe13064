#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class DeepCopyMap;

enum class MaskType : uint32_t { Boolean = 0, Layer = 1 };
enum class MaskOperation : uint32_t { Union = 0, Intersection = 1, Difference = 2, SymmetricDifference = 3 };

// "+", "*", "-", "^"; empty for a value outside the enumeration.
std::string_view mask_operation_symbol(MaskOperation operation);
std::optional<MaskOperation> mask_operation_from_symbol(std::string_view symbol);

// Text written for a layer in place of "(layer, datatype)".
using LayerNames = std::unordered_map<Layer, std::string>;

// A mask as a tree: the polygons of one layer (layer node), the bounding box
// of the component (boolean node without operands), or the union of the
// masks of `operand1` combined by `operation` with the union of those of
// `operand2`; then grown by `dilation` and shifted by `translation`
// (database units). Operands are held by value.
//
// A list that is empty contributes nothing: an intersection with an empty
// side and a difference with an empty first side are empty. Simplification,
// equality and the stored forms keep that reading.
class MaskSpec : public BaseType {
public:
    // Deepest nesting of a mask; every way of building one from outside
    // (readers, parser, bindings) refuses deeper trees, so the recursive
    // operations below stay within the stack.
    static constexpr size_t max_depth = 1000;
    // Bound of a node's dilation and translation components, so that sums of
    // two never overflow.
    static constexpr int64_t max_length = int64_t{1} << 61;

    // The bounds mask.
    MaskSpec() : BaseType(TypeId::MaskSpec) {}
    explicit MaskSpec(const Layer& layer_) : BaseType(TypeId::MaskSpec), mask_type(MaskType::Layer), layer(layer_) {}
    MaskSpec(MaskOperation operation_, std::vector<MaskSpec> operand1_, std::vector<MaskSpec> operand2_,
             int64_t dilation_ = 0, const Point& translation_ = {0, 0});
    MaskSpec(const MaskSpec&) = default;
    MaskSpec(MaskSpec&&) noexcept = default;
    MaskSpec& operator=(const MaskSpec&) = default;
    MaskSpec& operator=(MaskSpec&&) noexcept = default;
    ~MaskSpec() override;

    // Expression text (repr false) or constructor text (repr true), layers
    // written as "(layer, datatype)".
    std::string str(bool repr) const override;
    // The same with layer names; `parenthesize` encloses a compound
    // expression so that it can stand as an operand.
    std::string format(const LayerNames& names, bool repr, bool parenthesize) const;

    bool is_layer() const noexcept { return mask_type == MaskType::Layer; }
    // A boolean node without operands: the component bounds.
    bool is_bounds() const noexcept { return !is_layer() && operand1.empty() && operand2.empty(); }
    // A boolean node that is empty whatever its operands hold.
    bool is_void() const noexcept;
    bool has_offset() const noexcept { return dilation != 0 || translation != Point{0, 0}; }

    // Brings the node into normal form, assuming its elements are in it:
    // duplicates removed, unions merged, a single operand absorbed. Never
    // changes what the node evaluates to.
    void simplify();

    // Equal dilations and translations; layer nodes by layer, boolean nodes by
    // operation and by the sets of their operand lists (order and repetition
    // do not matter). A bounds node compares by translation alone.
    bool operator==(const MaskSpec& other) const;
    // Agrees with operator==.
    uint64_t hash() const;

    // Nesting of the tree (1 for a node without operands).
    size_t depth() const;
    // Records an error when the tree is nested deeper than max_depth.
    bool check_depth(ErrorHandler& error) const;
    void collect_layers(std::unordered_set<Layer>& layers) const;
    // A non-zero translation anywhere in the tree.
    bool uses_translation() const;
    // A non-zero dilation on this boolean node or on a boolean node below it;
    // dilations of layer nodes do not count.
    bool has_operation_dilation() const;

    // Appends `m` to a union's operand list, flattening where that keeps the
    // meaning.
    static void append_union_terms(const MaskSpec& m, std::vector<MaskSpec>& list);
    static void append_union_terms(MaskSpec&& m, std::vector<MaskSpec>& list);
    // `m` grown by `amount` more: dilations of one sign add up; a dilation
    // after an erosion (or the reverse) stays a node of its own.
    static MaskSpec dilated(MaskSpec m, int64_t amount);
    // `m` shifted by `offset` more.
    static MaskSpec translated(MaskSpec m, const Point& offset);
    // a op b as the expression language and the bindings build it; a
    // difference chain (a - b) - c becomes a - (b + c).
    static MaskSpec combined(MaskOperation operation, MaskSpec a, MaskSpec b);
    // The bounds minus `m`; inverting an inversion gives the mask back.
    static MaskSpec inverted(const MaskSpec& m);

    MaskType mask_type = MaskType::Boolean;
    MaskOperation operation = MaskOperation::Union;
    std::vector<MaskSpec> operand1;
    std::vector<MaskSpec> operand2;
    Layer layer;
    int64_t dilation = 0;
    Point translation{0, 0};
};

// The copy of `source` within one deep copy: made once, then shared.
std::shared_ptr<MaskSpec> copy_mask_spec(const std::shared_ptr<MaskSpec>& source, DeepCopyMap& memo);

}  // namespace zelk

template <>
struct std::hash<zelk::MaskSpec> {
    size_t operator()(const zelk::MaskSpec& mask) const { return static_cast<size_t>(mask.hash()); }
};
