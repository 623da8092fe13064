#pragma once
#include <memory>
#include <string>

#include "geometry/Layer.hpp"
#include "geometry/Structure.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class DeepCopyMap;

// Electrical connection point of a component (type id 23): the layer a route
// leaves on and a planar structure that is the template of that route. It
// makes no layout geometry of its own. The structure is shared: whoever
// holds it moves the terminal too.
class Terminal : public BaseType {
public:
    Terminal() noexcept : BaseType(TypeId::Terminal) {}
    Terminal(const Layer& routing_layer, std::shared_ptr<Structure> structure) noexcept
        : BaseType(TypeId::Terminal), structure(std::move(structure)), routing_layer(routing_layer) {}
    // Shallow: the same structure, a clone of the properties, a fresh
    // identifier and no Python object.
    Terminal(const Terminal&) = default;
    Terminal& operator=(const Terminal&) = delete;

    // Equal routing layers and equal structures; properties and identity take
    // no part.
    bool operator==(const Terminal& other) const;

    // Type byte, the layer as one little-endian word (layer low, datatype
    // high), a presence byte and the structure's key; false when the
    // structure has no key of its own.
    bool append_content_key(std::string& key, ContentKeyTable& table) const override;
    // The bounds of a path's outline depend on the grid and tolerance.
    std::string str(bool repr, const Settings& settings) const;
    std::string str(bool repr) const override;

    // A new terminal (no properties) on the same layer whose structure is a
    // copy of this one moved by the transform rule; null with an error for a
    // terminal without a structure.
    std::shared_ptr<Terminal> transformed_copy(const Point& translation, bool x_reflection, double rotation,
                                               double scaling, const Settings& settings, ErrorHandler& error) const;

    // An independent copy: the structure copied as well.
    std::shared_ptr<Terminal> copy(const Settings& settings) const;

    // SVG of the terminal: its name at the centre of the bounds when given and
    // the configuration shows names (of the top component's terminals when
    // `own`, else of referenced ones), then the structure drawn with class
    // "terminal" (own) or "terminal dashed". A whole document unless
    // `fragment`. Empty with an error when the bounds cannot be found.
    std::string to_svg(bool fragment, const std::string& name, bool own, const Settings& settings,
                       ErrorHandler& error) const;

    std::shared_ptr<Structure> structure;
    Layer routing_layer;
};

// The copy of `source` in this deep copy, made once per memo; the structure
// goes through the same memo, so a structure shared by several terminals
// stays shared in the copy.
std::shared_ptr<Terminal> copy_terminal(const std::shared_ptr<Terminal>& source, DeepCopyMap& memo);

}  // namespace zelk
