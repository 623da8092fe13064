#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Interpolator.hpp"

namespace zelk {

class DeepCopyMap;

// One path-length matching group of a routing call: which nets are matched
// (empty: every net), against which targets, in which quantity, with which
// tolerance, bend contract and spacing floor, and whether a refusal raises.
// Numbers of 0 or less stand for "not given".
class PathLengthMatching : public BaseType {
public:
    enum Objective : uint8_t { length = 0, phase = 1, group_delay = 2 };
    enum Bends : uint8_t { free = 0, equal_added = 1, equal = 2 };

    PathLengthMatching() : BaseType(TypeId::PathLengthMatching) {}
    PathLengthMatching(const PathLengthMatching&) = default;
    ~PathLengthMatching() override;

    // Records the first rule the fields break (level 2) and returns false.
    bool validate(ErrorHandler& error) const;
    std::string str(bool repr) const override;
    // Fields only; properties and identity take no part. A NaN never matches.
    bool operator==(const PathLengthMatching& other) const;

    // The tolerance when given; else the objective's default (µm).
    double effective_tolerance() const;

    std::vector<int64_t> nets;
    std::vector<double> target;
    std::vector<double> offsets;
    std::shared_ptr<Interpolator> index;
    double frequency = 0;
    double tolerance = 0;
    double min_gap = 0;
    uint8_t objective = length;
    uint8_t bends = free;
    bool strict = false;
};

// Names of the enumerations; empty for a byte outside the table.
std::string_view matching_objective_name(uint8_t objective);
std::string_view matching_bends_name(uint8_t bends);

// The copy of `source` within one deep copy: new identifier, deep-copied
// properties, the index copied through `memo` (shared copies stay shared).
std::shared_ptr<PathLengthMatching> copy_path_length_matching(const std::shared_ptr<PathLengthMatching>& source,
                                                              DeepCopyMap& memo);

// Writes `values` as a Python tuple literal with the stream's formatting.
std::ostream& print_tuple(std::ostream& out, const std::vector<double>& values);

}  // namespace zelk
