/*
 * Turns a mask expression into polygons by walking it recursively over one component. Leaves take
 * the polygons of a layer or the bounding rectangle; inner nodes gather each operand side into one
 * list and combine the two with a boolean operation. Results go into a memo owned by the caller,
 * so a repeated sub-expression is looked up instead of computed again. The hierarchy is checked
 * for cycles before the walk starts.
 */
#include "component/ComponentMask.hpp"

#include <utility>

#include "component/Component.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Offset.hpp"
#include "geometry/Rectangle.hpp"

namespace zelk {

namespace {

// Serves a single build_mask call and carries what stays the same through the recursion, so that
// only the mask node is passed down.
class MaskBuilder {
public:
    MaskBuilder(const Component& component, int64_t heal, MaskMemo& memo, const Settings& settings,
                ErrorHandler& error)
        : component_(component), heal_(heal), memo_(memo), settings_(settings), error_(error) {}

    // Nesting is bounded by MaskSpec::max_depth, so the recursion is too.
    std::vector<Polygon> evaluate(const MaskSpec& mask) {
        // The caller gets a copy and may move from it or change it without touching the memo.
        if (auto found = memo_.find(mask); found != memo_.end()) return found->second;
        std::vector<Polygon> result;
        if (mask.is_layer())
            result = layer(mask);
        else if (mask.is_bounds())
            result = bounds(mask);
        else
            result = operation(mask);
        memo_.emplace(mask, result);
        return result;
    }

private:
    // The leaves and the combining step stay out of line so that the frames
    // of the recursion (evaluate, operation, concatenated) stay small.
    [[gnu::noinline]] std::vector<Polygon> layer(const MaskSpec& mask) {
        // Depth -1 sets no limit and the empty name set skips nothing, so the whole tree
        // contributes.
        std::vector<Polygon> result =
            component_.get_polygons(true, mask.layer, -1, ComponentNameSet{}, settings_, error_);
        if (result.empty()) return result;
        if (mask.dilation != 0) {
            result = offset_polygons(result, mask.dilation, false, settings_);
            if (result.empty()) return result;
        }
        // Healing takes the place of the union. Without healing, the union runs only for several
        // undilated polygons; a dilated list is used as the offset returned it.
        if (heal_ != 0)
            result = heal_polygons(result, heal_, settings_.grid);
        else if (result.size() > 1 && mask.dilation == 0)
            // A single polygon is handed on as collected.
            result = boolean_polygons(result, {}, boolean_union, settings_.grid);
        translate(mask, result);
        return result;
    }

    [[gnu::noinline]] std::vector<Polygon> bounds(const MaskSpec& mask) {
        // Dilation and healing leave the bounding rectangle as it is.
        const Bounds box = component_.bounds(true, false, settings_, error_);
        std::vector<Polygon> result;
        result.push_back(Rectangle(box, 0).to_polygon(settings_, error_));
        translate(mask, result);
        return result;
    }

    // Both sides are evaluated even if the first is empty, which also leaves their results in the
    // memo.
    std::vector<Polygon> operation(const MaskSpec& mask) {
        std::vector<Polygon> a = concatenated(mask.operand1);
        std::vector<Polygon> b = concatenated(mask.operand2);
        return combine(mask, std::move(a), std::move(b));
    }

    [[gnu::noinline]] std::vector<Polygon> combine(const MaskSpec& mask, std::vector<Polygon> a,
                                                   std::vector<Polygon> b) {
        // The enumerator's number is passed on as the operation code of boolean_polygons, so the
        // values of MaskOperation must stay in step with those codes.
        const int code = static_cast<int>(mask.operation);
        std::vector<Polygon> result;
        // An empty side makes the intersection empty without a boolean call.
        if (mask.operation == MaskOperation::Intersection) {
            if (!a.empty() && !b.empty()) result = boolean_polygons(a, b, code, settings_.grid);
        } else if (a.empty()) {
            // Nothing minus anything is nothing; a lone polygon needs no merge.
            if (b.empty() || mask.operation == MaskOperation::Difference)
                return result;
            else if (b.size() == 1)
                result = std::move(b);
            else
                result = boolean_polygons(a, b, code, settings_.grid);
        } else if (a.size() == 1 && b.empty()) {
            result = std::move(a);
        } else {
            // Several polygons in `a` come here even when `b` is empty, since concatenation leaves
            // overlaps between operands unmerged.
            result = boolean_polygons(a, b, code, settings_.grid);
        }
        if (result.empty()) return result;
        if (mask.dilation != 0) result = offset_polygons(result, mask.dilation, false, settings_);
        // An offset can shrink everything away, hence the second test for an empty list.
        // Translation follows last, so the memo holds polygons in their final place.
        if (heal_ != 0 && !result.empty()) result = heal_polygons(result, heal_, settings_.grid);
        translate(mask, result);
        return result;
    }

    // Appends the operands' polygons in order without merging them; no operands give an empty
    // list.
    std::vector<Polygon> concatenated(const std::vector<MaskSpec>& operands) {
        std::vector<Polygon> result;
        for (const MaskSpec& operand : operands) {
            std::vector<Polygon> part = evaluate(operand);
            if (result.empty())
                result = std::move(part);
            else
                result.insert(result.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        return result;
    }

    void translate(const MaskSpec& mask, std::vector<Polygon>& polygons) {
        if (mask.translation == Point{0, 0}) return;
        for (Polygon& polygon : polygons) polygon.translate(mask.translation, settings_, error_);
    }

    // Apart from the heal value these are references, so the builder must not outlive the
    // arguments it was made from.
    const Component& component_;
    const int64_t heal_;
    MaskMemo& memo_;
    const Settings& settings_;
    ErrorHandler& error_;
};

}  // namespace

std::vector<Polygon> build_mask(const Component& component, const MaskSpec& mask, int64_t heal, MaskMemo& memo,
                                const Settings& settings, ErrorHandler& error) {
    // Checked ahead of the evaluation, because the leaves descend without a depth limit and a
    // refused tree must leave no entry in the memo.
    if (!component.require_acyclic(error)) return {};
    return MaskBuilder(component, heal, memo, settings, error).evaluate(mask);
}

}  // namespace zelk
