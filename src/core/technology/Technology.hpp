#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/BaseType.hpp"
#include "object/ParametricData.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/LayerSpec.hpp"
#include "technology/LayerTable.hpp"
#include "technology/Medium.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

class DeepCopyMap;

// One fabrication process (type id 11): named layer specifications, the
// extrusion specifications in order, named port specifications, the pairs of layers whose geometry connects
// electrically, the background media and, for a technology made by a
// parametric function, what it was made from. Specifications and media are
// shared with whoever else holds them.
class Technology : public BaseType {
public:
    // Names compare byte by byte; lookups take string views.
    using LayerMap = LayerSpecMap;
    using PortMap = std::map<std::string, std::shared_ptr<PortSpec>, std::less<>>;
    // Smaller layer first; never the same layer twice.
    using Connection = std::pair<Layer, Layer>;
    using ConnectionSet = std::set<Connection>;

    Technology() : BaseType(TypeId::Technology) {}
    // Shallow: the same specifications and media, the same pda_id; the
    // parametric data's own shallow copy (a new record on the same data).
    Technology(const Technology& other);
    Technology& operator=(const Technology&) = delete;
    ~Technology() override;

    // The pda_id when set, else the random identifier's text.
    std::string id_text() const override;
    // "name version" (repr false) or the constructor text (repr true).
    std::string str(bool repr) const override;
    // Content equality: properties, identifiers and the pda_id take no part,
    // nor do the properties of layer and extrusion specifications. The order
    // of the extrusion specifications counts.
    bool operator==(const Technology& other) const;

    // The copy of `source` in this deep copy (made once per memo): every
    // specification, medium and the parametric data copied. Empty when the
    // parametric data or a medium cannot be copied (a Python error may then
    // be pending); the memo then holds no entry for `source`.
    static std::shared_ptr<Technology> copy(const std::shared_ptr<Technology>& source, DeepCopyMap& memo);

    // Exchanges the contents with `other` (a regenerated technology) so that
    // each layer, port, extrusion and mask specification that has a
    // counterpart by name or position keeps its identity and takes the
    // counterpart's contents. Identifiers, pda_id and Python objects stay.
    // May throw std::bad_alloc, before anything is exchanged.
    void swap_contents(Technology& other);

    // The pair in stored order; none when both layers are the same.
    static std::optional<Connection> connection(const Layer& a, const Layer& b) noexcept;
    // Adds a connection (the caller refuses a layer connected to itself) and
    // marks the layer specifications of both layers conductive.
    void add_connection(const Connection& pair);
    // Removes the pair given in either order; absent pairs are ignored.
    void remove_connection(const Layer& a, const Layer& b);
    // The layers of the specifications that set `flag` (conductive or
    // device_marker), visited in name order.
    std::set<Layer> flagged_layers(bool LayerSpec::* flag) const;

    std::shared_ptr<Medium> background_medium(unsigned classification) const {
        return background_media.get(classification);
    }

    std::string pda_id;
    std::string name;
    std::string version;
    LayerMap layers;
    std::vector<std::shared_ptr<ExtrusionSpec>> extrusion_specs;
    PortMap ports;
    ConnectionSet connected_layers;
    Media background_media;
    std::shared_ptr<ParametricData> parametric_data;
};

// The layer names of a technology as the mask-expression parser and the
// layer converters read them; keeps the technology alive.
class TechnologyLayers : public LayerTable {
public:
    explicit TechnologyLayers(std::shared_ptr<const Technology> technology) : technology_(std::move(technology)) {}

    std::string table_name() const override { return technology_->name; }
    const Layer* find(std::string_view name) const override;
    void for_each(const std::function<void(const std::string&, const Layer&)>& visit) const override;

private:
    std::shared_ptr<const Technology> technology_;
};

}  // namespace zelk
