#pragma once
// The outcome of routing one net: the route as grid states and placed
// sections, the nets it met, the counters and timings of its search, or why
// it failed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "component/Reference.hpp"
#include "port/Port.hpp"
#include "routing/ComponentStamp.hpp"
#include "routing/RoutingGrid.hpp"

namespace zelk {

// An optional port that can be assigned: ports themselves cannot, so an
// assignment puts a new copy in place.
class OptionalPort {
public:
    OptionalPort() = default;
    OptionalPort(const Port& port) : value_(std::make_unique<Port>(port)) {}
    OptionalPort(const OptionalPort& other) : value_(other.value_ ? std::make_unique<Port>(*other.value_) : nullptr) {}
    OptionalPort(OptionalPort&& other) noexcept = default;
    OptionalPort& operator=(const OptionalPort& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<Port>(*other.value_) : nullptr;
        return *this;
    }
    OptionalPort& operator=(OptionalPort&& other) noexcept = default;
    OptionalPort& operator=(const Port& port) {
        value_ = std::make_unique<Port>(port);
        return *this;
    }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    void reset() noexcept { value_.reset(); }
    Port& operator*() noexcept { return *value_; }
    const Port& operator*() const noexcept { return *value_; }
    Port* operator->() noexcept { return value_.get(); }
    const Port* operator->() const noexcept { return value_.get(); }

private:
    std::unique_ptr<Port> value_;
};

// A routing state of a route: the cell and the direction after a move.
struct PathEntry {
    Cell cell{};
    int32_t direction = 0;

    bool operator==(const PathEntry&) const = default;
};

// One placed piece of a route. The start and end markers (kind straight)
// hold a reference without a component whose origin and rotation give the
// route's first and last grid state.
struct RouteSection {
    std::shared_ptr<Reference> reference;
    PathEventKind kind = PathEventKind::straight;
    // Crossings: the net crossed (-1 when none); bends and S bends: -1;
    // markers: 0.
    int64_t value = 0;
};

// Copies share the sections' references.
struct OpticalRouterResult {
    bool success = false;
    uint64_t net_key = 0;
    OptionalPort source_port;
    OptionalPort target_port;
    std::vector<RouteSection> sections;
    std::vector<PathEntry> path;
    // Sorted ascending.
    std::vector<uint64_t> blocking_nets;
    // Sorted ascending, without duplicates.
    std::vector<uint64_t> violating_nets;
    int32_t iterations = 0;
    int32_t num_crossings = 0;
    int32_t num_bends_90 = 0;
    int32_t num_bends_45 = 0;
    double total_cost = 0;
    int64_t route_time_us = 0;
    int64_t setup_time_us = 0;
    int64_t search_time_us = 0;
    int64_t reconstruct_time_us = 0;
    int64_t graph_nodes = 0;
    int64_t queue_pushes = 0;
    int64_t max_queue_size = 0;
    int64_t stale_queue_pops = 0;
    int64_t dominated_candidates = 0;
    int64_t crossing_limit_candidates = 0;
    int64_t candidate_straight = 0;
    int64_t candidate_long_straight = 0;
    int64_t candidate_bend90 = 0;
    int64_t candidate_bend45 = 0;
    int64_t candidate_crossing = 0;
    int64_t candidate_s_bend = 0;
    int64_t accepted_straight = 0;
    int64_t accepted_long_straight = 0;
    int64_t accepted_bend90 = 0;
    int64_t accepted_bend45 = 0;
    int64_t accepted_crossing = 0;
    int64_t accepted_s_bend = 0;
    std::string failure_message;
};

}  // namespace zelk
