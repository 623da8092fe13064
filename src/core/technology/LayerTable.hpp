#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "geometry/Layer.hpp"

namespace zelk {

// Read-only view of named layers, as the mask-expression parser and the
// bindings use a technology's layer table.
class LayerTable {
public:
    virtual ~LayerTable();
    // Name of the table's owner (a technology's name), for messages.
    virtual std::string table_name() const = 0;
    // The layer of `name`, matched byte for byte; null when there is none.
    virtual const Layer* find(std::string_view name) const = 0;
    // Every (name, layer) entry in ascending name order.
    virtual void for_each(const std::function<void(const std::string&, const Layer&)>& visit) const = 0;
};

// A layer table held as a plain map.
class NamedLayers : public LayerTable {
public:
    using Map = std::map<std::string, Layer, std::less<>>;

    NamedLayers(std::string name, Map layers) : name_(std::move(name)), layers_(std::move(layers)) {}

    std::string table_name() const override { return name_; }
    const Layer* find(std::string_view name) const override;
    void for_each(const std::function<void(const std::string&, const Layer&)>& visit) const override;

private:
    std::string name_;
    Map layers_;
};

}  // namespace zelk
