#pragma once
// Records of route-time length matching: what the matcher reports for one
// group, the read-only services it uses while a routing call runs, and the
// measurement of one routed net.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "matching/InsertArithmetic.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/OpticalRouterResult.hpp"
#include "routing/RouteBuilder.hpp"

namespace zelk {

class Component;

// The outcome of matching one group, per member in group order.
struct RouteMatchReport {
    bool handled = false;
    std::string notes;
    std::vector<double> targets;
    std::vector<double> lengths;
    std::vector<double> residuals;
    std::vector<int32_t> added_bends;
    std::vector<std::map<std::string, int32_t>> bend_census;
};

// Measures route pieces in the group's quantity. Straights are their length
// times the index of their axis; anything else goes to `measure`, turned by
// 90 degrees when it runs along y and the two indices differ.
struct RouteMeter {
    std::function<double(const std::shared_ptr<Component>&)> measure;
    double index_x = 1;
    double index_y = 1;
    // Keyed by address: the turned copy references the original, so the
    // address cannot be reused while the entry lives.
    std::map<const Component*, std::shared_ptr<Component>> turned;

    double measure_piece(const std::shared_ptr<Component>& piece, int32_t along_y);
};

using RouteSBendFactory = SBendFactory;

// The services of one group, valid for one matching call.
struct RouteMatchContext {
    OpticalRouter* router = nullptr;
    RouteBuilder* builder = nullptr;
    // Clearance of half the group's min_gap; null without one.
    RouteBuilder* spacing_builder = nullptr;
    const RouteNames* port_names = nullptr;
    RouteMeter meter;
    SBendFactory s_bend_factory;
    BendModel bend;
    double min_gap = 5.0;
};

// One straight of a route: from ports[start_port] to ports[start_port + 1],
// ending at sections[section].
struct RouteLeg {
    double length = 0;
    uint64_t start_port = 0;
    uint64_t section = 0;
};

struct RouteMeasure {
    double length = 0;
    int32_t bends = 0;
    std::vector<Port> ports;
    std::vector<RouteLeg> legs;

    RouteMeasure() = default;
    RouteMeasure(const RouteMeasure&) = default;
    RouteMeasure(RouteMeasure&&) noexcept = default;
    RouteMeasure& operator=(RouteMeasure other) noexcept {
        length = other.length;
        bends = other.bends;
        // Ports cannot be assigned: the vectors are swapped whole.
        ports.swap(other.ports);
        legs.swap(other.legs);
        return *this;
    }
};

// The tolerance a group is matched to (µm).
double resolved_match_tolerance(double tolerance, uint8_t objective);

// The matched length between two path events; false after recording why.
bool measure_piece(const Port& from, const Port& to, RouteMeter& meter, const SBendFactory& s_bend_factory,
                   const StraightIndex& index, double& value, ErrorHandler& error);
// The radius of the router's bend, from its corner to the port `port_name`.
double bend_radius(const OpticalRouter& router, const std::string& port_name);
// Walks a route from its source port to its target port.
bool measure_route(const OpticalRouterResult& route, const RouteNames& names, RouteMeter& meter,
                   const SBendFactory& s_bend_factory, const StraightIndex& index, const Settings& settings,
                   RouteMeasure& out, ErrorHandler& error);
// How often each cell name is placed along the route's sections.
std::map<std::string, int32_t> route_census(const OpticalRouterResult& route);

}  // namespace zelk
