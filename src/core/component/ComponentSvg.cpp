/*
 * Draws a component as an SVG group and, for the outermost call, wraps it into a complete
 * document. Component::to_svg writes the contents in painting order, with virtual connections and
 * nets last so that they lie on top. References are drawn through a shared SvgPicture, which
 * collects a key for each component and depth in use. The outermost call then draws those keys as
 * definitions by calling to_svg again in nested form. Failures in drawing the contents go to the
 * caller's error handler and yield an empty string, while connection ends that cannot be resolved
 * are left out.
 */
#include <cmath>
#include <limits>
#include <map>

#include "component/Component.hpp"
#include "component/SvgOrder.hpp"
#include "component/SvgPicture.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"
#include "geometry/SvgDocument.hpp"
#include "object/Config.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "object/Utilities.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"
#include "technology/SvgLayerStyles.hpp"
#include "technology/Technology.hpp"

namespace zelk {

namespace {

constexpr double to_radians = 3.14159265358979323846 / 180.0;

void append_pair(std::string& out, const Vec2& p, char separator) {
    append_svg_number(out, p[0]);
    out += separator;
    append_svg_number(out, p[1]);
}

Vec2 user_point(int64_t x, int64_t y) {
    return {to_user_units(x), to_user_units(y)};
}

void append_symbol(std::string& out, const Vec2& p) {
    out += "<g transform=\"translate(";
    append_pair(out, p, ' ');
    out += ")\"><use href=\"#connection-symbol\" /></g>";
}

// Where a connection end sits and the way its port faces.
struct End {
    Point center;
    // For a 3D port this is only the x and y part of its input vector. A port facing straight
    // along z gives (0, 0), which puts its curve's control point on the end itself.
    Vec2 direction;
};

// Ends that do not resolve are skipped, never reported: the picture shows
// what can be drawn.
bool resolve_end(const ReferencePort& end, End& out, const Settings& settings) {
    const Reference* reference = end.reference.get();
    if (!reference || !reference->component || end.repetition_index >= reference->instance_count()) return false;
    // A local handler keeps a failed lookup out of the caller's error state, which would otherwise
    // abandon the whole picture.
    ErrorHandler scratch;
    auto instance = reference->get_repetition(end.repetition_index, scratch);
    if (scratch.has_error() || !instance) return false;
    // Flat ports are tried first, so one of them hides a 3D port of the same name.
    auto ports = instance->get_ports(end.port_name, settings, scratch);
    if (!scratch.has_error() && !ports.empty() && ports.front()) {
        const Port& port = *ports.front();
        out = {port.center, {std::cos(port.input_direction * to_radians), std::sin(port.input_direction * to_radians)}};
        return true;
    }
    auto ports3d = instance->get_ports_3d(end.port_name, scratch);
    if (scratch.has_error() || ports3d.empty() || !ports3d.front()) return false;
    const Port3D& port = *ports3d.front();
    out = {{port.center[0], port.center[1]}, {port.input_vector[0], port.input_vector[1]}};
    return true;
}

std::shared_ptr<Terminal> member_terminal(const Component& component, const VirtualNetMember& member,
                                          const Settings& settings) {
    // A member is found in one of three ways: with a reference, in that instance; without one and
    // without a port name, among the component's own terminals; otherwise on the component's own
    // port. Null means that the caller skips it.
    if (member.reference) {
        if (!member.reference->component || member.repetition_index >= member.reference->instance_count())
            return nullptr;
        ErrorHandler scratch;
        auto terminal = net_member_terminal(*member.reference, member.port_name, member.terminal_name,
                                            member.repetition_index, settings, scratch);
        return scratch.has_error() ? nullptr : terminal;
    }
    if (member.port_name.empty()) {
        auto found = component.terminals.find(member.terminal_name);
        return found == component.terminals.end() ? nullptr : found->second;
    }
    auto found = component.ports.find(member.port_name);
    if (found == component.ports.end() || !found->second) return nullptr;
    return found->second->terminal(member.terminal_name);
}

void append_connections(std::string& out, const Component& component, const Settings& settings) {
    // A copy: an instance's keyword arguments are built in Python, whose code
    // may change the connections.
    const std::vector<VirtualConnection> connections = component.virtual_connections;
    for (const VirtualConnection& connection : connections) {
        End a, b;
        if (!resolve_end(connection.first, a, settings) || !resolve_end(connection.second, b, settings)) continue;
        const Vec2 p1 = user_point(a.center[0], a.center[1]);
        append_symbol(out, p1);
        // Ends that coincide get one symbol and no curve. The test uses grid coordinates, so no
        // rounding from the unit conversion enters it.
        if (a.center == b.center) continue;
        const Vec2 p2 = user_point(b.center[0], b.center[1]);
        out += "<g transform=\"translate(";
        append_pair(out, p2, ' ');
        out += ")\"><use href=\"#connection-symbol\" /></g><path class=\"virtual-connection\" d=\"M ";
        // Control points lie a sixth of the distance from their ends. For ends at (0, 0) and (12,
        // 0) the length is 2, and a first port facing (-1, 0) puts its control point at (2, 0).
        const double length = std::hypot(p2[0] - p1[0], p2[1] - p1[1]) / 6.0;
        // Each end of the curve leaves its port against the input direction.
        append_pair(out, p1, ',');
        out += " C ";
        append_pair(out, p1 - a.direction * length, ',');
        out += ' ';
        append_pair(out, p2 - b.direction * length, ',');
        out += ' ';
        append_pair(out, p2, ',');
        out += "\" />";
    }
}

// Links the groups of one net by a minimum spanning tree, drawn as one
// dashed path.
void append_spanning_tree(std::string& out, std::vector<std::vector<Vec2>>& groups) {
    for (auto& group : groups) std::sort(group.begin(), group.end(), vector_less);
    std::sort(groups.begin(), groups.end(), point_list_less);
    const size_t n = groups.size();
    std::vector<bool> in_tree(n, false);
    std::vector<double> best(n, std::numeric_limits<double>::infinity());
    std::vector<std::pair<Vec2, Vec2>> pairs(n);
    // Sorted, the first group holds the smallest point.
    size_t added = 0;
    in_tree[0] = true;
    out += "<path class=\"virtual-connection dashed\" d=\"";
    for (size_t step = 1; step < n; ++step) {
        // `added` is the group that joined last. The choice below relies on `best` and `pairs`
        // being up to date for the groups still outside the tree.
        update_nearest_pairs(groups, in_tree, best, pairs, added);
        // The value n stands for "none yet". Accepting the first group outside the tree whatever
        // its distance keeps `next` a valid index even when every distance is infinite, and the
        // strict comparison gives ties to the lower index.
        size_t next = n;
        for (size_t i = 0; i < n; ++i)
            if (!in_tree[i] && (next == n || best[i] < best[next])) next = i;
        in_tree[next] = true;
        added = next;
        out += step == 1 ? "M " : " M ";
        append_pair(out, pairs[next].first, ',');
        out += " L ";
        append_pair(out, pairs[next].second, ',');
    }
    out += "\" />";
}

void append_nets(std::string& out, const Component& component, const SvgPicture& picture, const Settings& settings) {
    // Without a net lookup the map is empty and each terminal forms a group of its own.
    const SvgNetMap nets = picture.nets ? picture.nets(component) : SvgNetMap{};
    for (const auto& net : component.virtual_nets) {
        std::vector<std::vector<Vec2>> groups;
        std::map<int64_t, size_t> group_of_net;
        for (const VirtualNetMember& member : net) {
            auto terminal = member_terminal(component, member, settings);
            if (!terminal || !terminal->structure) continue;
            ErrorHandler scratch;
            const Bounds box = terminal->structure->bounds(settings, scratch);
            if (scratch.has_error()) continue;
            const auto half = [](int64_t a, int64_t b) {
                // Widened to 128 bits, as the sum of two 64-bit coordinates may overflow. The
                // division truncates toward zero, so -3 and 0 give -1.
                return static_cast<int64_t>((static_cast<__int128>(a) + b) / 2);
            };
            const Vec2 point = user_point(half(box.min[0], box.max[0]), half(box.min[1], box.max[1]));
            append_symbol(out, point);
            auto found = nets.find({member.reference.get(), member.repetition_index, member.terminal_name,
                                    member.port_name});
            if (found == nets.end()) {
                groups.push_back({point});
                continue;
            }
            // Terminals on the same physical net share a group, since no dashed link is needed
            // between them. Members with nets 7, 7, none and 4 give groups 0, 0, 1 and 2. The
            // stored index is the size before the new group is appended, so the two lines must
            // stay together.
            auto [slot, added] = group_of_net.try_emplace(found->second, groups.size());
            if (added) groups.emplace_back();
            groups[slot->second].push_back(point);
        }
        // A single group is already joined physically and leaves nothing to link.
        if (groups.size() >= 2) append_spanning_tree(out, groups);
    }
}

std::string layer_class(const Layer& layer) {
    return "layer_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
}

}  // namespace

SvgNetMap svg_physical_nets(const Component& component, const Settings& settings) {
    // append_nets is not called for a component without virtual nets, so the net computation can
    // be spared.
    if (component.virtual_nets.empty()) return {};
    return component.terminal_net_indices(settings);
}

std::string Component::to_svg(SvgPicture& picture, bool partial, bool nested, bool top_level, bool show_labels,
                              int64_t depth, bool light_page, const Settings& settings, ErrorHandler& error) const {
    // Nested calls skip the check because the outermost one has already covered the hierarchy
    // below it.
    if (!nested && !require_acyclic(error)) return {};
    // Depth is part of the picture's key, so all negative values are folded into one. Otherwise -1
    // and -2 would count as two definitions of the same component.
    if (depth < 0) depth = -1;
    std::string id;
    if (partial) {
        if (pda_id.empty()) {
            // An error that is already pending is kept rather than replaced.
            if (!error.has_error()) error.error("Missing PDA id for partial SVG in " + name);
            return {};
        }
        picture.insert(this, -1, pda_id);
        id = picture.id(this, -1);
        // Entered ahead of the drawing loop, so that the given ids are in the picture by the time
        // write_svg runs for these references.
        for (const auto& reference : references)
            if (reference && reference->component && !reference->component->pda_id.empty())
                picture.insert(reference->component.get(), -1, reference->component->pda_id);
        depth = -1;
    } else {
        id = picture.id(this, depth);
    }

    std::string out = "<g id=\"" + id + "\"";
    if (!name.empty()) {
        TextStream escaped;
        write_xml_escaped(escaped, name);
        out += " data-name=\"" + escaped.str() + "\"";
    }
    out += '>';

    for (const auto& reference : references) {
        if (!reference) continue;
        out += reference->write_svg(picture, true, depth, settings, error);
        if (error.has_error()) return {};
    }
    for (const auto& [layer, list] : structures) {
        const std::string class_name = layer_class(layer);
        for (const auto& structure : list) {
            if (!structure) continue;
            out += structure->svg(class_name, true, settings, error);
            if (error.has_error()) return {};
        }
    }

    const PortSvgSettings display{config.svg_ports, config.svg_port_names, config.svg_reference_ports,
                                  config.svg_reference_port_names, config.svg_label_scaling};
    for (const auto& [port_name, port] : ports)
        if (port) out += port->to_svg(port_name, top_level, display);
    if (top_level ? display.ports : display.reference_ports) {
        // An empty name is passed on when port names are switched off.
        const bool names = top_level ? display.port_names : display.reference_port_names;
        for (const auto& [port_name, port] : ports3d)
            if (port) out += port->svg(names ? port_name : std::string(), top_level, display.label_scaling);
    }
    for (const auto& [terminal_name, terminal] : terminals) {
        // A terminal without a shape has nothing to show.
        if (!terminal || !terminal->structure) continue;
        out += terminal->to_svg(true, terminal_name, top_level, settings, error);
        if (error.has_error()) return {};
    }

    // A partial picture ignores the configuration switch, but `show_labels` still has the last
    // word.
    if (show_labels && (partial || config.svg_labels))
        for (const auto& [layer, list] : labels)
            for (const auto& label : list)
                if (label) out += label->svg(layer, config.svg_label_scaling);

    if (partial || config.svg_virtual_connections) {
        append_connections(out, *this, settings);
        if (!virtual_nets.empty()) append_nets(out, *this, picture, settings);
    }
    out += "</g>";
    // A nested call supplies only its group. Bounds, styles and definitions are left to the
    // outermost call.
    if (nested) return out;

    const Bounds grid = bounds(top_level, true, settings, error);
    if (error.has_error()) return {};
    const Box<double, 2> box{user_point(grid.min[0], grid.min[1]), user_point(grid.max[0], grid.max[1])};
    std::string style, defs;
    if (technology) {
        style = write_svg_layer_styles(*technology, light_page);
        defs = write_svg_layer_patterns(*technology, box, light_page, 2.0);
    }
    if (!partial) {
        const SvgPicture::Key top{this, depth};
        // Drawing a definition may enter new keys; they are drawn in turn.
        for (size_t i = 0; i < picture.size(); ++i) {
            // Taken as a copy, since the nested call below may add to the picture. The size is
            // read again on each turn for the same reason.
            const SvgPicture::Key key = picture.key(i);
            // The outermost group is already in `out`, and drawing it again would repeat its id.
            if (key == top) continue;
            // Keys hold bare pointers, so the components they point to must stay alive until this
            // loop has ended.
            defs += key.first->to_svg(picture, false, true, false, config.svg_reference_labels, key.second,
                                      light_page, settings, error);
            if (error.has_error()) return {};
        }
    }
    return svg_document(out, box, style, defs, 2.0);
}

}  // namespace zelk
