/*
 * Checks, prints, compares and copies the settings of a length match. Zero stands for "not set" in
 * the tolerance, frequency and minimum gap, as an empty list does for targets and offsets, and the
 * methods treat these values accordingly. Validation stops at the first broken rule and leaves its
 * message in the error handler.
 */
#include "matching/PathLengthMatching.hpp"

#include <set>

#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"

namespace zelk {

PathLengthMatching::~PathLengthMatching() = default;

// A value outside the enumeration gives an empty name instead of an error; matching_bends_name
// does the same.
std::string_view matching_objective_name(uint8_t objective) {
    switch (objective) {
        case PathLengthMatching::length: return "length";
        case PathLengthMatching::phase: return "phase";
        case PathLengthMatching::group_delay: return "group_delay";
        default: return {};
    }
}

std::string_view matching_bends_name(uint8_t bends) {
    switch (bends) {
        case PathLengthMatching::free: return "free";
        case PathLengthMatching::equal_added: return "equal_added";
        case PathLengthMatching::equal: return "equal";
        default: return {};
    }
}

double PathLengthMatching::effective_tolerance() const {
    // Zero selects the objective's default, so a tolerance of exactly 0 cannot be requested.
    if (tolerance > 0) return tolerance;
    if (objective == phase) return 0.005;
    if (objective == group_delay) return 0.01;
    return 0.001;
}

bool PathLengthMatching::validate(ErrorHandler& error) const {
    // Records the message and returns false, so that each rule can be left in a single return
    // statement.
    auto fail = [&](const std::string& message) {
        error.error(message);
        return false;
    };
    std::set<int64_t> seen;
    for (int64_t net : nets) {
        if (net < 0) return fail("Net indices in 'nets' must be non-negative.");
        // The insertion reports whether the index was new: for nets 3, 5, 3 the second 3 fails.
        if (!seen.insert(net).second) return fail("Net index " + std::to_string(net) + " repeated in 'nets'.");
    }
    if (frequency < 0) return fail("'frequency' cannot be negative.");
    // The length objective refuses both optical settings, while the other objectives need at least
    // one of them and accept both together.
    if (objective == length) {
        if (index) return fail("'index' is only used by the optical objectives.");
        if (frequency != 0) return fail("'frequency' is only used by the optical objectives.");
    } else if (!index && !(frequency > 0)) {
        return fail("Objective '" + std::string(matching_objective_name(objective)) +
                    "' requires 'index' -- an interpolator over curvature holding " +
                    (objective == phase ? "n_eff" : "n_group") +
                    " values -- or 'frequency', to mode-solve one from the route's own cross-section.");
    }
    if (tolerance < 0) return fail("'tolerance' cannot be negative.");
    if (min_gap < 0) return fail("'min_gap' cannot be negative.");
    // Without nets there is no count to compare with, so targets and offsets are accepted at any
    // size. The value checks above have already run.
    if (nets.empty()) return true;
    // A single target is shared by all nets and an empty list is accepted. Offsets have no shared
    // form: one offset for three nets is refused.
    if (target.size() >= 2 && target.size() != nets.size())
        return fail("'target' must be a single value or one value per net (" + std::to_string(nets.size()) +
                    "), not " + std::to_string(target.size()) + ".");
    if (!offsets.empty() && offsets.size() != nets.size())
        return fail("'offsets' must have one value per net (" + std::to_string(nets.size()) + "), not " +
                    std::to_string(offsets.size()) + ".");
    return true;
}

std::ostream& print_tuple(std::ostream& out, const std::vector<double>& values) {
    out << '(';
    for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    // A Python tuple of one value needs the trailing comma: (5,) is a tuple and (5) is a number.
    if (values.size() == 1) out << ',';
    return out << ')';
}

std::string PathLengthMatching::str(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "PathLengthMatching " << nets.size() << " net(s), " << matching_objective_name(objective);
        return out.str();
    }
    out << "PathLengthMatching(nets=(";
    for (size_t i = 0; i < nets.size(); ++i) out << (i ? ", " : "") << nets[i];
    if (nets.size() == 1) out << ',';
    out << "), target=";
    // Mirrors the forms a target can take: None when unset, a bare number when shared, a tuple
    // with one value per net otherwise.
    if (target.empty())
        out << "None";
    else if (target.size() == 1)
        out << target[0];
    else
        print_tuple(out, target);
    if (!offsets.empty()) print_tuple(out << ", offsets=", offsets);
    out << ", objective=\"" << matching_objective_name(objective) << '"';
    if (frequency > 0) out << ", frequency=" << frequency;
    // Prints the tolerance in effect, so an unset one shows as 0.001 for the length objective and
    // not as 0.
    out << ", tolerance=" << effective_tolerance();
    out << ", bends=\"" << matching_bends_name(bends) << '"';
    if (min_gap > 0) out << ", min_gap=" << min_gap;
    if (strict) out << ", strict=True";
    out << ')';
    return out.str();
}

namespace {

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace

bool PathLengthMatching::operator==(const PathLengthMatching& other) const {
    // Besides saving work, this makes an object equal to itself even when it holds a NaN.
    if (this == &other) return true;
    // Compares the stored settings, not their effect: an unset tolerance differs from an explicit
    // 0.001, although both give the same effective value for the length objective.
    if (nets != other.nets || !same_values(target, other.target) || !same_values(offsets, other.offsets) ||
        objective != other.objective || !(frequency == other.frequency) || !(tolerance == other.tolerance) ||
        !(min_gap == other.min_gap) || bends != other.bends || strict != other.strict)
        return false;
    // Covers a shared interpolator and the case where both are absent. If only one side has an
    // index, the last line gives false; if both do, their contents decide.
    if (index == other.index) return true;
    return index && other.index && *index == *other.index;
}

std::shared_ptr<PathLengthMatching> copy_path_length_matching(const std::shared_ptr<PathLengthMatching>& source,
                                                              DeepCopyMap& memo) {
    return memo.copy(source, [&memo](const PathLengthMatching& spec) {
        // The base copy deep-copies the properties and leaves the identifier
        // and the Python link fresh.
        auto copy = std::make_shared<PathLengthMatching>(spec);
        // The copy constructor has only copied the pointer, so until this line both objects share
        // one interpolator, and a change made through one would show in the other. The same memo
        // is passed on for the nested copy.
        if (spec.index)
            copy->index = memo.copy(spec.index, [](const Interpolator& index) { return index.copy(); });
        return copy;
    });
}

}  // namespace zelk
