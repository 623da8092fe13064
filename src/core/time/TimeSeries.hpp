#pragma once
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Sampled complex signals (type id 30): per key, the samples of consecutive
// time steps; sample t stands for the time (time_index + t) * time_step.
// `values` is column-major: element (k, t) of key k and sample t is
// values[k + t * rows], so one time step of every key is contiguous.
//
// Keys are in ascending byte order without repeats and rows is their number,
// except that a series without keys has one row of zeros. cols is the
// length (any number, 0 included).
class TimeSeries : public BaseType {
public:
    using Complex = std::complex<double>;
    using SampleMap = std::unordered_map<std::string, std::vector<Complex>>;

    // Keys sorted, one row each (one row of zeros without keys), as many
    // columns as the longest sequence but at least one; shorter sequences
    // are padded with zeros. Throws std::bad_alloc.
    TimeSeries(const SampleMap& samples, int64_t time_index, double time_step);
    // Every value 0; `samples` columns (0 allowed; a negative count counts
    // as 0).
    TimeSeries(const std::unordered_set<std::string>& keys, int64_t samples, int64_t time_index, double time_step);
    // The stored form: `keys` as given, rows = their number, or the keyless
    // form (one row of zeros) when there are none; `data` holds rows * cols
    // values, or nothing for the keyless form.
    TimeSeries(std::vector<std::string> keys, int64_t cols, std::vector<Complex> data, int64_t time_index,
               double time_step);
    // Samples, keys and timing copied; properties deep-copied; a new
    // identity.
    TimeSeries(const TimeSeries& other) = default;

    // repr: TimeSeries(values={"A": [1+2j, 0j]}, time_step=1e-10, time_index=0)
    // str:  Time series with 1 values of length 2
    std::string str(bool repr) const override;

    // Same object, or equal time index, rows and cols, time steps within
    // 1e-16, identical keys and every sample within 1e-16 (NaN never
    // matches). Properties and identity take no part.
    bool operator==(const TimeSeries& other) const;
    bool operator!=(const TimeSeries& other) const { return !(*this == other); }

    int64_t rows() const noexcept { return rows_; }
    int64_t cols() const noexcept { return cols_; }
    int64_t length() const noexcept { return cols_; }
    const std::vector<std::string>& keys() const noexcept { return keys_; }
    // The contiguous column-major block of rows * cols values.
    const std::vector<Complex>& values() const noexcept { return values_; }
    std::vector<Complex>& values() noexcept { return values_; }
    Complex at(int64_t row, int64_t col) const noexcept { return values_[row + col * rows_]; }
    // Row of a key; -1 when the series has none of that name.
    int64_t key_row(std::string_view key) const noexcept;
    // One key's samples as a vector of cols values.
    std::vector<Complex> row(int64_t row) const;

    double time_step = 0.0;
    int64_t time_index = 0;

private:
    std::vector<std::string> keys_;
    std::vector<Complex> values_;
    int64_t rows_ = 1;
    int64_t cols_ = 0;
};

// The first series continued by the second: sorted union of the keys, the
// time index and time step of the first, the samples of both one after the
// other (zeros where an operand lacks a key). Different time steps record
// "Operation can only be performed between TimeSeries with equal
// 'time_step'." and give null; a second time index that does not continue
// the first is a warning. Throws std::bad_alloc.
std::shared_ptr<TimeSeries> concatenate_time_series(const TimeSeries& first, const TimeSeries& second,
                                                    ErrorHandler& error);

}  // namespace zelk
