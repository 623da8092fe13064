/*
 * Holds complex samples for a set of named keys in one flat block and builds, reads, compares,
 * prints and joins such series. Two constructors sort the keys and allocate zeros through a shared
 * helper, while the third takes keys and data as given, which is how concatenation hands over its
 * result. Element (k, t) lies at k + t * rows throughout, so the row count must stay in step with
 * the block. A series without keys still has one row, which keeps its length meaningful. Lookups
 * by name go through key_row, which copes with keys in any order.
 */
#include "time/TimeSeries.hpp"

#include <algorithm>
#include <cmath>
#include <locale>

#include "circuit/PoleResidueMatrix.hpp"
#include "object/TextStream.hpp"
#include "time/CheckedSize.hpp"

namespace zelk {

namespace {

// std::unique only drops neighbours that are equal, so the sort has to come first: B, A, B becomes
// A, B, B and then A, B.
std::vector<std::string> sorted_keys(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// The arguments are unsigned, so a negative count would turn into a huge one; the constructors
// clamp theirs to 0 or more before calling. The vector constructor sets the elements to zero, and
// the padding of short rows relies on that.
std::vector<std::complex<double>> zeros(uint64_t rows, uint64_t cols) {
    return std::vector<std::complex<double>>(
        checked_count(checked_product(rows, cols), sizeof(std::complex<double>)));
}

}  // namespace

TimeSeries::TimeSeries(const SampleMap& samples, int64_t index, double step)
    : BaseType(TypeId::TimeSeries), time_step(step), time_index(index) {
    std::vector<std::string> names;
    names.reserve(samples.size());
    size_t longest = 0;
    // The map has no useful order, so this pass only gathers names and the longest length; rows
    // are numbered after sorting.
    for (const auto& [key, values] : samples) {
        names.push_back(key);
        longest = std::max(longest, values.size());
    }
    keys_ = sorted_keys(std::move(names));
    rows_ = keys_.empty() ? 1 : static_cast<int64_t>(keys_.size());
    cols_ = longest == 0 ? 1 : static_cast<int64_t>(longest);
    values_ = zeros(rows_, cols_);
    for (int64_t k = 0; k < static_cast<int64_t>(keys_.size()); ++k) {
        // The find cannot miss, because keys_ was built from this same map. For B = [5] and A =
        // [1, 2] the rows are A, B and the block becomes 1, 5, 2, 0, with the last 0 left over
        // from zeros() as padding for B.
        const std::vector<Complex>& row = samples.find(keys_[k])->second;
        for (size_t t = 0; t < row.size(); ++t) values_[k + t * rows_] = row[t];
    }
}

TimeSeries::TimeSeries(const std::unordered_set<std::string>& keys, int64_t samples, int64_t index, double step)
    : BaseType(TypeId::TimeSeries), time_step(step), time_index(index) {
    keys_ = sorted_keys(std::vector<std::string>(keys.begin(), keys.end()));
    rows_ = keys_.empty() ? 1 : static_cast<int64_t>(keys_.size());
    cols_ = std::max<int64_t>(samples, 0);
    values_ = zeros(rows_, cols_);
}

TimeSeries::TimeSeries(std::vector<std::string> keys, int64_t cols, std::vector<Complex> data, int64_t index,
                       double step)
    : BaseType(TypeId::TimeSeries), time_step(step), time_index(index), keys_(std::move(keys)) {
    // Neither sorts the keys nor compares data.size() with rows * cols. The caller must get both
    // right, since at() and row() index without a bounds check. Without keys, `data` is ignored
    // and a row of zeros is made instead.
    rows_ = keys_.empty() ? 1 : static_cast<int64_t>(keys_.size());
    cols_ = std::max<int64_t>(cols, 0);
    if (keys_.empty())
        values_ = zeros(1, cols_);
    else
        values_ = std::move(data);
}

int64_t TimeSeries::key_row(std::string_view key) const noexcept {
    // The binary search is a shortcut for sorted keys, and its hit is confirmed by comparing the
    // key. For stored keys B, A it may stop at B when asked for A; the scan below then finds row
    // 1. A name that is absent costs a full scan before -1 is returned.
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it != keys_.end() && *it == key) return it - keys_.begin();
    // Keys read from a file keep their stored order, which need not be sorted.
    for (size_t k = 0; k < keys_.size(); ++k)
        if (keys_[k] == key) return static_cast<int64_t>(k);
    return -1;
}

// `r` is not checked and must lie in 0 to rows - 1; the -1 from key_row must not be passed on.
// Samples of one key are rows_ elements apart.
std::vector<TimeSeries::Complex> TimeSeries::row(int64_t r) const {
    std::vector<Complex> out(static_cast<size_t>(cols_));
    for (int64_t t = 0; t < cols_; ++t) out[t] = values_[r + t * rows_];
    return out;
}

std::string TimeSeries::str(bool repr) const {
    TextStream out;
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "Time series with " << keys_.size() << " values of length " << cols_;
        return out.str();
    }
    out << "TimeSeries(values={";
    for (size_t k = 0; k < keys_.size(); ++k) {
        if (k > 0) out << ", ";
        out << '"' << keys_[k] << "\": ";
        write_complex_list(out, row(static_cast<int64_t>(k)));
    }
    out << "}, time_step=" << time_step << ", time_index=" << time_index << ')';
    return out.str();
}

bool TimeSeries::operator==(const TimeSeries& other) const {
    if (this == &other) return true;
    if (time_index != other.time_index || rows_ != other.rows_ || cols_ != other.cols_) return false;
    if (!(std::fabs(time_step - other.time_step) <= 1e-16)) return false;
    // The order of the keys counts: the same keys stored in another order make the series unequal,
    // even if each key has the same samples.
    if (keys_ != other.keys_) return false;
    // The limit is squared so that the loop can compare squared distances without a square root.
    // The negated <= makes NaN count as different.
    constexpr double limit = 1e-16 * 1e-16;
    for (size_t i = 0; i < values_.size(); ++i) {
        const double re = values_[i].real() - other.values_[i].real();
        const double im = values_[i].imag() - other.values_[i].imag();
        if (!(re * re + im * im <= limit)) return false;
    }
    return true;
}

std::shared_ptr<TimeSeries> concatenate_time_series(const TimeSeries& first, const TimeSeries& second,
                                                    ErrorHandler& error) {
    // Exact equality, stricter than the tolerance in operator==. The negated form also refuses NaN
    // steps.
    if (!(first.time_step == second.time_step)) {
        error.error("Operation can only be performed between TimeSeries with equal 'time_step'.");
        return nullptr;
    }
    // Wrapping, not undefined, for indices at the ends of the range.
    const auto end = static_cast<int64_t>(static_cast<uint64_t>(first.time_index) + static_cast<uint64_t>(first.cols()));
    // With index 10 and 5 samples the first series ends at 15. A second index of 20 only brings
    // the warning: its samples still follow directly, with no gap inserted, and are counted from
    // the first index.
    if (end != second.time_index)
        error.warning("'time_index' of second operand (" + std::to_string(second.time_index) +
                      ") does not match the end index of the first (" + std::to_string(end) + ").");
    std::vector<std::string> keys = first.keys();
    keys.insert(keys.end(), second.keys().begin(), second.keys().end());
    keys = sorted_keys(std::move(keys));
    const int64_t rows = keys.empty() ? 1 : static_cast<int64_t>(keys.size());
    const int64_t cols = static_cast<int64_t>(checked_sum(first.cols(), second.cols()));
    std::vector<std::complex<double>> data = zeros(rows, cols);
    // A key missing from one operand keeps the zeros already there. If the first has A with 2
    // samples and the second has B with 1, there are 2 rows and 3 columns, and B's sample lands at
    // 1 + (2 + 0) * 2 = 5.
    for (int64_t k = 0; k < static_cast<int64_t>(keys.size()); ++k) {
        if (const int64_t r = first.key_row(keys[k]); r >= 0)
            for (int64_t t = 0; t < first.cols(); ++t) data[k + t * rows] = first.at(r, t);
        if (const int64_t r = second.key_row(keys[k]); r >= 0)
            for (int64_t t = 0; t < second.cols(); ++t) data[k + (first.cols() + t) * rows] = second.at(r, t);
    }
    return std::make_shared<TimeSeries>(std::move(keys), cols, std::move(data), first.time_index,
                                        first.time_step);
}

}  // namespace zelk
