#pragma once
#include <memory>
#include <vector>

#include "component/QueryTypes.hpp"
#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Polygon;
class Reference;

// The reference half of the tree queries: items collected from the placed
// component, in its frame, carried to every instance of the reference and
// appended to `out`, grouped by item. Collected items nobody else holds are
// moved into place for the last instance instead of being copied once more.
// Every instance is listed: std::bad_alloc for arrays too large to list.
void place_instances(const Reference& reference, std::vector<std::shared_ptr<Structure>>&& collected,
                     std::vector<std::shared_ptr<Structure>>& out, const Settings& settings, ErrorHandler& error);
void place_instances(const Reference& reference, StructureMap&& collected, StructureMap& out,
                     const Settings& settings, ErrorHandler& error);
// As place_instances, for items the placed component keeps: each instance
// is a copy, and no collection of them is made first.
void place_borrowed_instances(const Reference& reference, const std::vector<std::shared_ptr<Structure>>& items,
                              std::vector<std::shared_ptr<Structure>>& out, const Settings& settings,
                              ErrorHandler& error);
void place_instances(const Reference& reference, std::vector<std::shared_ptr<Label>>&& collected,
                     std::vector<std::shared_ptr<Label>>& out, const Settings& settings, ErrorHandler& error);
void place_instances(const Reference& reference, LabelMap&& collected, LabelMap& out, const Settings& settings,
                     ErrorHandler& error);
void place_instances(const Reference& reference, std::vector<Polygon>&& collected, std::vector<Polygon>& out,
                     const Settings& settings, ErrorHandler& error);

// origin + offset; saturated with an error beyond the 64-bit range.
Point instance_translation(const Point& origin, const Point& offset, ErrorHandler& error);

}  // namespace zelk
