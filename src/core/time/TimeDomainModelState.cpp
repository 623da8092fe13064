// Running-state views, restoring, text forms, equality and copies of
// zelk::TimeDomainModel.
#include <algorithm>
#include <cmath>
#include <locale>

#include "object/Properties.hpp"
#include "object/TextStream.hpp"
#include "time/TimeDomainModel.hpp"

namespace zelk {

// state_ is one flat array with a block of num_poles_ + 1 values per key, in the order of keys_.
// With 3 poles a block has 4 values, so key 2 owns elements 8 to 11. Inputs not marked in
// input_seen_ are left out, so a missing key means "not seen", and restore() marks just the keys
// it finds.
TimeDomainModel::SavedState TimeDomainModel::state_by_key() const {
    SavedState out;
    const size_t block = num_poles_ + 1;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (!input_seen_[i]) continue;
        auto first = state_.begin() + static_cast<ptrdiff_t>(i * block);
        out.emplace(keys_[i], std::vector<Complex>(first, first + static_cast<ptrdiff_t>(block)));
    }
    return out;
}

// Unlike state_by_key(), this lists paths whether or not their input has been seen.
TimeDomainModel::OutputHistory TimeDomainModel::output_history() const {
    OutputHistory out;
    for (size_t j = 0; j < paths_.size(); ++j)
        out.emplace(SMatrixKey{paths_[j].input_key, paths_[j].output_key}, path_line(j));
    return out;
}

// Starts from reset(), so inputs and paths absent from the arguments keep what reset() leaves.
// Keys and pairs unknown to this model are ignored, and lists are cut to the room available, so
// saved data of another shape cannot write outside its own block or line.
void TimeDomainModel::restore(const SavedState& state, const OutputHistory& history) {
    reset();
    const size_t block = num_poles_ + 1;
    for (const auto& [key, values] : state) {
        auto found = key_index_.find(key);
        if (found == key_index_.end()) continue;
        const size_t i = found->second;
        std::copy_n(values.begin(), std::min(block, values.size()), state_.begin() + static_cast<ptrdiff_t>(i * block));
        input_seen_[i] = 1;
    }
    for (size_t j = 0; j < paths_.size(); ++j) {
        const uint64_t m = paths_[j].line_length();
        // A path without delay has no line to fill, and the modulo below would divide by zero.
        if (m == 0) continue;
        auto found = history.find({paths_[j].input_key, paths_[j].output_key});
        if (found == history.end()) continue;
        const uint64_t n = std::min<uint64_t>(m, found->second.size());
        std::copy_n(found->second.begin(), n, path_lines_.begin() + static_cast<ptrdiff_t>(path_line_offsets_[j]));
        // The head is where reading in time order begins. With a line of 4 and 3 saved values a,
        // b, c, the line holds a, b, c, 0 and the head is 3, so it reads 0, a, b, c: the gap
        // counts as the oldest sample. A full line gives 4 % 4 = 0.
        path_line_heads_[j] = n % m;
    }
}

std::string TimeDomainModel::str(bool full) const {
    TextStream out;
    // The classic locale keeps the decimal point and digit grouping independent of the program's
    // global locale.
    out.imbue(std::locale::classic());
    if (!full) {
        out << "Time-domain model with " << matrix_->poles.size() << " poles and "
            << matrix_->ports.size() + matrix_->ports_3d.size() << " ports";
        return out.str();
    }
    out << "TimeDomainModel(pole_residue_matrix=" << matrix_->str(true) << ", state={";
    bool first = true;
    for (const auto& [key, values] : state_by_key()) {
        if (!first) out << ", ";
        first = false;
        out << key << ": ";
        write_complex_list(out, values);
    }
    out << "}, output={";
    first = true;
    for (const auto& [pair, values] : output_history()) {
        if (!first) out << ", ";
        first = false;
        out << "('" << pair.first << "', '" << pair.second << "'): ";
        write_complex_list(out, values);
    }
    out << "}, time_step=" << time_step_ << ')';
    return out.str();
}

namespace {

// An absolute limit, not a relative one. The doubles next to 1 are about 1.1e-16 and 2.2e-16 away,
// so from 1 upwards only identical parts pass. NaN fails the comparison, and so do two equal
// infinities, whose difference is NaN.
bool close(std::complex<double> a, std::complex<double> b) { return std::abs(a - b) <= 1e-16; }

}  // namespace

bool TimeDomainModel::operator==(const TimeDomainModel& other) const {
    if (this == &other) return true;
    if (matrix_ != other.matrix_ && !(matrix_ && other.matrix_ && *matrix_ == *other.matrix_)) return false;
    // The sizes are compared first because the loops below index both models with the bounds of
    // this one.
    if (coefficients_.size() != other.coefficients_.size() || state_.size() != other.state_.size() ||
        path_lines_.size() != other.path_lines_.size() || keys_.size() != other.keys_.size() ||
        paths_.size() != other.paths_.size())
        return false;
    // Written as a negated <= so that a NaN time step makes the models unequal; a plain > would
    // let it through.
    if (!(std::fabs(time_step_ - other.time_step_) <= 1e-16)) return false;
    for (size_t i = 0; i < coefficients_.size(); ++i)
        if (!close(coefficients_[i], other.coefficients_[i])) return false;
    for (size_t i = 0; i < state_.size(); ++i)
        if (!close(state_[i], other.state_[i])) return false;
    // Lines are compared in time order from each model's own head, since equal histories can be
    // stored at different rotations: a, b, c with head 0 equals c, a, b with head 1. Lengths are
    // checked per path because equal totals can be split differently, such as 2 + 3 and 3 + 2.
    for (size_t j = 0; j < paths_.size(); ++j) {
        const uint64_t m = paths_[j].line_length();
        if (m != other.paths_[j].line_length()) return false;
        const Complex* a = path_lines_.data() + path_line_offsets_[j];
        const Complex* b = other.path_lines_.data() + other.path_line_offsets_[j];
        for (uint64_t k = 0; k < m; ++k)
            if (!close(a[(path_line_heads_[j] + k) % m], b[(other.path_line_heads_[j] + k) % m])) return false;
    }
    return true;
}

// Takes a copy of the matrix, the time step and the properties. The running state is not handed
// over, so the copy of a model that has already been stepped can compare unequal to it.
std::shared_ptr<TimeDomainModel> TimeDomainModel::copy() const {
    auto model = std::make_shared<TimeDomainModel>(matrix_->copy(), time_step_);
    model->copy_properties(*this);
    return model;
}

}  // namespace zelk
