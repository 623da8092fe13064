/*
 * Runs a pole-residue matrix as a discrete-time recursion, one sample per call. Construction first
 * derives keys, poles and signal paths from the matrix, then the time step fixes the recursion
 * coefficients, the delay splits and one ring buffer per delayed path. Both stages end by
 * flattening their results into tables, which the stepping loop reads in place of the matrix. A
 * step first advances the pole states of the inputs, then forms each path's sample from those
 * states and passes it through the path's ring. The ring heads, pole states and seen flags are the
 * running state that resetting clears.
 */
#include "time/TimeDomainModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "time/CheckedSize.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;

// The step multiplies with the plain formulas; the library's product would
// recover NaN operands at a cost the recursion cannot afford.
inline Complex mul(Complex a, Complex b) noexcept {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// NaN counts as nonzero here, because NaN != 0 is true, while negative zero counts as zero.
inline bool nonzero(Complex v) noexcept { return v.real() != 0 || v.imag() != 0; }

// The discretised delay of one path at one time step.
struct DelaySplit {
    uint64_t steps = 0;
    double fraction = 0.0;
    std::array<double, 4> weights{1.0, 0.0, 0.0, 0.0};
};

// Whole samples held as a count; a delay longer than any line could be
// cannot be stepped.
uint64_t whole_samples(double value) {
    // The negated comparison also rejects NaN, and infinity fails it too, so the cast below only
    // receives values that fit in 64 bits.
    if (!(value < 9.2e18)) throw std::bad_alloc();
    return static_cast<uint64_t>(value);
}

DelaySplit split_delay(double delay, double step) {
    DelaySplit split;
    const double m = delay / step;
    const double r = std::round(m);
    // A ratio within a relative 1e-9 of a whole number is taken as whole, so rounding in the
    // division, such as 2.9999999999 for 3, does not bring in a four-tap interpolation.
    if (std::max(r, 1.0) * 1e-9 >= std::fabs(m - r)) {
        if (r > 0) split.steps = whole_samples(r);
    } else if (m > 0) {
        const double whole = std::floor(m);
        split.steps = whole_samples(whole);
        const double f = m - whole;
        split.fraction = f;
        if (split.steps >= 1) {
            // The four taps sit at positions 0 to 3 counted from the newest one, which is steps -
            // 1 samples old. The wanted point is therefore at 1 + f, between the two middle taps.
            const double e = 1 + f;
            split.weights = {-(e - 1) * (e - 2) * (e - 3) / 6, e * (e - 2) * (e - 3) / 2,
                             -e * (e - 1) * (e - 3) / 2, e * (e - 1) * (e - 2) / 6};
        } else {
            split.weights = {1 - f, f, 0.0, 0.0};
        }
    }
    return split;
}

// With a fraction and at least one whole step, the oldest tap is steps + 2 samples old, so the
// ring needs that many slots. Must agree with SignalPath::line_length, which the tables use later.
uint64_t line_length_of(const DelaySplit& split) {
    if (split.fraction == 0) return split.steps;
    return split.steps == 0 ? 1 : checked_sum(split.steps, 2);
}

}  // namespace

// The order matters: set_time_step sizes its work by the poles and paths that initialize fills in.
// With a time step of 0 it returns at once, leaving the zero coefficients that initialize put in
// the tables.
TimeDomainModel::TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double time_step)
    : BaseType(TypeId::TimeDomainModel), matrix_(std::move(matrix)) {
    initialize();
    set_time_step(time_step);
}

TimeDomainModel::TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, const SavedState& state,
                                 const OutputHistory& history, double time_step)
    : TimeDomainModel(std::move(matrix), time_step) {
    // Restoring comes last because the line lengths that a history has to fit are known only once
    // the time step is set.
    restore(state, history);
}

const char* TimeDomainModel::time_step_problem(double time_step) noexcept {
    if (std::isnan(time_step)) return "Cannot have NaN 'time_step'.";
    if (time_step < 0) return "Cannot have negative 'time_step'.";
    return nullptr;
}

int64_t TimeDomainModel::key_position(const std::string& key) const {
    auto it = key_index_.find(key);
    return it == key_index_.end() ? -1 : static_cast<int64_t>(it->second);
}

void TimeDomainModel::initialize() {
    const PoleResidueMatrix& matrix = *matrix_;
    // The set removes duplicates and sorts, so key positions, and with them the order of inputs
    // and outputs, follow string order.
    std::set<std::string> names;
    for (const auto& [key, values] : matrix.residues) {
        names.insert(key.first);
        names.insert(key.second);
    }
    keys_.assign(names.begin(), names.end());
    key_index_.clear();
    for (size_t i = 0; i < keys_.size(); ++i) key_index_.emplace(keys_[i], i);

    // The model keeps the poles it was built with: a matrix changed in place
    // afterwards cannot resize what the step tables index.
    poles_ = matrix.poles;
    const size_t poles = poles_.size();
    // One block per key: P pole states, then the last input. With 2 keys and 3 poles the state
    // holds 8 values, and the last input of the second key is at index 7.
    const size_t block = checked_count(checked_sum(poles, 1), sizeof(Complex));
    const size_t states = checked_count(checked_product(keys_.size(), block), sizeof(Complex));
    state_.assign(states, Complex());
    input_seen_.assign(keys_.size(), 0);
    scratch_state_.assign(states, Complex());
    scratch_input_seen_.assign(keys_.size(), 0);

    paths_.clear();
    for (const auto& [key, values] : matrix.residues) {
        // An element with only zero residues gets no path, so its delay takes no line either.
        if (std::none_of(values.begin(), values.end(), nonzero)) continue;
        SignalPath path;
        path.input = static_cast<int64_t>(key_index_.at(key.first));
        path.output = static_cast<int64_t>(key_index_.at(key.second));
        path.residues = values;
        path.input_key = key.first;
        path.output_key = key.second;
        paths_.push_back(std::move(path));
    }
    // Paths of one input side by side: an input that has always been zero
    // skips them all at once.
    std::stable_sort(paths_.begin(), paths_.end(),
                     [](const SignalPath& a, const SignalPath& b) { return a.input < b.input; });
    path_lines_.clear();
    path_line_offsets_.assign(paths_.size(), 0);
    path_line_heads_.assign(paths_.size(), 0);
    build_step_tables();
}

void TimeDomainModel::set_time_step(double x) {
    // Also the guard that keeps the lines and their heads untouched when the same step is set
    // again.
    if (x == time_step_) return;
    const double x_old = time_step_;
    const size_t poles = poles_.size();
    std::vector<Complex> coefficients(3 * poles);
    // Only the coefficients are zeroed here; delay splits and lines stay. Since the old step is
    // then 0, the next positive step starts with zeroed lines instead of resampled ones.
    if (x == 0) {
        time_step_ = x;
        coefficients_ = std::move(coefficients);
        build_step_tables();
        return;
    }
    const double d = x * 6.283185307179586 / matrix_->frequency_scaling;
    for (size_t n = 0; n < poles; ++n) {
        const Complex p = poles_[n];
        const Complex z = p * d;
        const Complex e = std::exp(z);
        // These are the exact integrals of the pole's exponential against a straight line from the
        // previous input to the current one. For p = -1 and d = 1 they give a = 0.368, b = 0.368
        // and c = 0.264; a constant input of 1 then settles at (b + c) / (1 - a) = 1, which is -1
        // / p.
        coefficients[n] = e;
        coefficients[poles + n] = (e - z - 1.0) / (z * p);
        coefficients[2 * poles + n] = ((z - 1.0) * e + 1.0) / (z * p);
    }

    // Everything is computed aside first, so that a delay too long to hold
    // leaves the model as it was.
    std::vector<DelaySplit> splits(paths_.size());
    std::vector<uint64_t> offsets(paths_.size(), 0);
    uint64_t total = 0;
    for (size_t j = 0; j < paths_.size(); ++j) {
        const SignalPath& path = paths_[j];
        auto delay = matrix_->delays.find({path.input_key, path.output_key});
        splits[j] = split_delay(delay == matrix_->delays.end() ? 0.0 : delay->second, x);
        // Lines are packed end to end: lengths 0, 3 and 4 give offsets 0, 0 and 3 and a total of
        // 7.
        offsets[j] = total;
        total = checked_sum(total, line_length_of(splits[j]));
    }
    std::vector<Complex> lines(checked_count(total, sizeof(Complex)));
    if (x_old > 0) {
        std::vector<Complex> old;
        for (size_t j = 0; j < paths_.size(); ++j) {
            const uint64_t old_length = paths_[j].line_length();
            const uint64_t new_length = line_length_of(splits[j]);
            if (old_length == 0 || new_length == 0) continue;
            old.resize(old_length);
            const uint64_t head = path_line_heads_[j];
            const Complex* ring = path_lines_.data() + path_line_offsets_[j];
            // Unrolls the ring so that old[0] is the oldest sample, whatever slot the head is at.
            for (uint64_t i = 0; i < old_length; ++i) old[i] = ring[(head + i) % old_length];
            // Oldest ends aligned; the old samples resampled by the ratio of
            // the steps.
            Complex* line = lines.data() + offsets[j];
            for (uint64_t k = 0; k < new_length; ++k) {
                // Position of new slot k counted in old samples. Halving the step on a line of 2
                // gives g = 0, 0.5, 1, 1.5, so the new line holds old[0], the midpoint, old[1] and
                // old[1] again: past the newest sample its value is held.
                const double g = static_cast<double>(k) * x / x_old;
                if (!(g < static_cast<double>(old_length))) {
                    line[k] = old[old_length - 1];
                    continue;
                }
                const uint64_t i = static_cast<uint64_t>(g);
                if (i >= old_length)
                    line[k] = old[old_length - 1];
                else if (i + 1 < old_length)
                    line[k] = (g - static_cast<double>(i)) * old[i + 1] +
                              (1 - (g - static_cast<double>(i))) * old[i];
                else
                    line[k] = old[i];
            }
        }
    }

    time_step_ = x;
    coefficients_ = std::move(coefficients);
    for (size_t j = 0; j < paths_.size(); ++j) {
        paths_[j].delay_steps = splits[j].steps;
        paths_[j].delay_fraction = splits[j].fraction;
        paths_[j].weights = splits[j].weights;
    }
    path_lines_ = std::move(lines);
    path_line_offsets_ = std::move(offsets);
    // The new lines were written oldest first, so each head has to return to slot 0.
    std::fill(path_line_heads_.begin(), path_line_heads_.end(), 0);
    // Must follow the assignments above, since the rows copy the new line lengths, offsets and
    // weights.
    build_step_tables();
}

void TimeDomainModel::build_step_tables() {
    const size_t poles = poles_.size();
    num_poles_ = poles;
    step_coefficients_.assign(3 * poles, Complex());
    // Regroups the coefficients from three blocks to a, b, c side by side per pole, the order the
    // step reads. When no coefficients have been computed yet the sizes differ and the table stays
    // zero.
    if (coefficients_.size() == 3 * poles && poles > 0) {
        for (size_t n = 0; n < poles; ++n) {
            step_coefficients_[3 * n] = coefficients_[n];
            step_coefficients_[3 * n + 1] = coefficients_[poles + n];
            step_coefficients_[3 * n + 2] = coefficients_[2 * poles + n];
        }
    }
    step_paths_.resize(paths_.size());
    step_residues_.assign(checked_count(checked_product(paths_.size(), poles + 1), sizeof(Complex)), Complex());
    for (size_t j = 0; j < paths_.size(); ++j) {
        const SignalPath& path = paths_[j];
        StepPath& row = step_paths_[j];
        row.input = static_cast<uint64_t>(path.input);
        row.output = static_cast<uint64_t>(path.output);
        row.line_length = path.line_length();
        row.line_offset = path_line_offsets_[j];
        row.residue_offset = j * (poles + 1);
        row.taps = path.delay_fraction == 0 ? 0 : (path.delay_steps == 0 ? 2 : 4);
        row.weights = path.weights;
        // Each row has exactly P + 1 residues: a shorter list is padded with zeros and a longer
        // one is cut, so the step can read a full block without checking.
        const size_t count = std::min(poles + 1, path.residues.size());
        std::copy_n(path.residues.begin(), count, step_residues_.begin() + row.residue_offset);
    }
}

void TimeDomainModel::step(const Complex* inputs, Complex* outputs, bool update_state) noexcept {
    const size_t keys = keys_.size();
    const size_t poles = num_poles_;
    const size_t block = poles + 1;
    // Outputs are cleared before any input is read, so the two buffers must not overlap.
    std::fill_n(outputs, keys, Complex());
    Complex* state = state_.data();
    uint8_t* seen = input_seen_.data();
    // A trial step works on copies of the states and flags. The lines need no copy, because they
    // and their heads are written only when update_state is set.
    if (!update_state) {
        std::copy(state_.begin(), state_.end(), scratch_state_.begin());
        std::copy(input_seen_.begin(), input_seen_.end(), scratch_input_seen_.begin());
        state = scratch_state_.data();
        seen = scratch_input_seen_.data();
    }
    const Complex* coefficients = step_coefficients_.data();
    for (size_t i = 0; i < keys; ++i) {
        const Complex u = inputs[i];
        Complex* x = state + i * block;
        // An unseen input has zero states and a zero previous input, so zero samples can be
        // skipped and the first nonzero one needs only the b term. Once set, the flag stays set
        // through later zeros, as the poles still ring.
        if (!seen[i]) {
            if (!nonzero(u)) continue;
            for (size_t n = 0; n < poles; ++n) x[n] = mul(coefficients[3 * n + 1], u);
            seen[i] = 1;
        } else {
            const Complex u_prev = x[poles];
            for (size_t n = 0; n < poles; ++n) {
                const Complex* abc = coefficients + 3 * n;
                x[n] = mul(abc[0], x[n]) + mul(abc[1], u) + mul(abc[2], u_prev);
            }
        }
        // Stored after the recursion has used the previous value; it also serves as the last
        // factor of the residue sum below, where it meets the direct term.
        x[poles] = u;
    }

    const size_t count = step_paths_.size();
    const StepPath* paths = step_paths_.data();
    const Complex* residues = step_residues_.data();
    Complex* lines = path_lines_.data();
    size_t j = 0;
    while (j < count) {
        const StepPath& path = paths[j];
        // Skipping the whole run relies on the paths being sorted by input.
        if (!seen[path.input]) {
            const uint64_t input = path.input;
            while (j < count && paths[j].input == input) ++j;
            continue;
        }
        const Complex* x = state + path.input * block;
        const Complex* r = residues + path.residue_offset;
        double re = 0, im = 0;
        for (size_t n = 0; n < block; ++n) {
            re += x[n].real() * r[n].real() - x[n].imag() * r[n].imag();
            im += x[n].real() * r[n].imag() + x[n].imag() * r[n].real();
        }
        const Complex y(re, im);
        const uint64_t m = path.line_length;
        if (m == 0) {
            outputs[path.output] += y;
        } else {
            Complex* line = lines + path.line_offset;
            const uint64_t t = path_line_heads_[j];
            // Copied out before the slot is overwritten further down. In a ring of m slots this
            // sample was written m steps ago.
            const Complex oldest = line[t];
            const std::array<double, 4>& w = path.weights;
            if (path.taps == 0) {
                outputs[path.output] += oldest;
            } else if (path.taps == 2) {
                // With a fraction of 0.25 this is 0.75 of the current sample plus 0.25 of the
                // previous one.
                outputs[path.output] += w[0] * y + w[1] * oldest;
            } else {
                // With one whole step the ring has 3 slots and the newest tap is the current
                // sample, not stored yet; (t + 3) % 3 would wrap round to the oldest.
                const Complex newest = m == 3 ? y : line[(t + 3) % m];
                outputs[path.output] += w[0] * newest + w[1] * line[(t + 2) % m] + w[2] * line[(t + 1) % m] +
                                        w[3] * oldest;
            }
            if (update_state) {
                line[t] = y;
                path_line_heads_[j] = t + 1 == m ? 0 : t + 1;
            }
        }
        ++j;
    }
}

bool TimeDomainModel::step_single(const Complex* inputs, Complex* outputs, bool update_state,
                                  ErrorHandler& error) noexcept {
    if (time_step_ == 0) {
        error.error(zero_step_message);
        return false;
    }
    step(inputs, outputs, update_state);
    return true;
}

int64_t TimeDomainModel::native_step(const Complex* inputs, Complex* outputs, int64_t, bool update_state, bool,
                                     void* context, double*, Complex*) {
    // The context must point to a live TimeDomainModel; it is cast without a check.
    auto* model = static_cast<TimeDomainModel*>(context);
    if (model->time_step_ == 0) {
        model->native_error_ = zero_step_message;
        return 1;
    }
    model->step(inputs, outputs, update_state);
    return 0;
}

// Coefficients, delay splits and tables are kept, so stepping can go on at the same time step.
void TimeDomainModel::reset() noexcept {
    std::fill(state_.begin(), state_.end(), Complex());
    std::fill(path_lines_.begin(), path_lines_.end(), Complex());
    std::fill(path_line_heads_.begin(), path_line_heads_.end(), 0);
    std::fill(input_seen_.begin(), input_seen_.end(), 0);
}

std::vector<std::pair<SMatrixKey, uint64_t>> TimeDomainModel::path_delays() const {
    std::vector<std::pair<SMatrixKey, uint64_t>> out;
    out.reserve(paths_.size());
    for (const SignalPath& path : paths_) {
        // Cubic interpolation reaches one sample ahead of the whole part: a delay of 2.5 steps
        // reports 1, and one of 0.4 steps reports 0.
        const uint64_t delay =
            path.delay_fraction > 0 && path.delay_steps > 0 ? path.delay_steps - 1 : path.delay_steps;
        out.push_back({{path.input_key, path.output_key}, delay});
    }
    return out;
}

std::vector<std::pair<SMatrixKey, std::pair<uint64_t, double>>> TimeDomainModel::delay_split() const {
    std::vector<std::pair<SMatrixKey, std::pair<uint64_t, double>>> out;
    out.reserve(paths_.size());
    for (const SignalPath& path : paths_)
        out.push_back({{path.input_key, path.output_key}, {path.delay_steps, path.delay_fraction}});
    return out;
}

std::vector<Complex> TimeDomainModel::direct_matrix() const {
    const size_t keys = keys_.size();
    if (time_step_ == 0 || keys == 0) return {};
    std::vector<Complex> out(checked_count(checked_product(keys, keys), sizeof(Complex)));
    const size_t poles = num_poles_;
    for (size_t j = 0; j < paths_.size(); ++j) {
        const SignalPath& path = paths_[j];
        const Complex* r = step_residues_.data() + step_paths_[j].residue_offset;
        // The current input enters a path through the direct residue and through each pole's b
        // coefficient; a and c act only on earlier values.
        Complex gain = r[poles];
        if (coefficients_.size() == 3 * poles)
            for (size_t n = 0; n < poles; ++n) gain += r[n] * coefficients_[poles + n];
        Complex& entry = out[static_cast<size_t>(path.output) * keys + static_cast<size_t>(path.input)];
        // The current sample is a tap only when there is a fraction and at most one whole step,
        // and its weight is then the first one. A whole delay of one step or more contributes
        // nothing.
        if (path.delay_fraction > 0 && path.delay_steps <= 1)
            entry += path.weights[0] * gain;
        else if (path.delay_fraction == 0 && path.delay_steps == 0)
            entry += gain;
    }
    return out;
}

bool TimeDomainModel::is_stateless() const noexcept {
    // Without a time step the answer is false even for a matrix that has neither poles nor delays.
    if (time_step_ == 0 || num_poles_ != 0) return false;
    return std::all_of(paths_.begin(), paths_.end(),
                       [](const SignalPath& p) { return p.delay_steps == 0 && p.delay_fraction == 0; });
}

std::vector<Complex> TimeDomainModel::path_line(size_t j) const {
    // A path without delay gives an empty vector, and the loop then never reaches the modulo by
    // zero.
    const uint64_t m = paths_[j].line_length();
    std::vector<Complex> out(m);
    const Complex* line = path_lines_.data() + path_line_offsets_[j];
    for (uint64_t k = 0; k < m; ++k) out[k] = line[(path_line_heads_[j] + k) % m];
    return out;
}

}  // namespace zelk
