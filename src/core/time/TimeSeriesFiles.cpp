// JSON form and design-file record of zelk::TimeSeries.
#include "time/TimeSeriesFiles.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"
#include "time/CheckedSize.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t series_type = static_cast<uint8_t>(TypeId::TimeSeries);
// Shared by qlf_write and qlf_read, so the header is written and checked against the same number.
constexpr uint8_t series_class_version = 0;
constexpr const char* invalid_data = "Invalid TimeSeries data.";

// Rows as stored: none for the keyless form.
uint64_t stored_rows(const TimeSeries& series) { return series.keys().size(); }

// The nearest index to a stored double; NaN has none.
bool index_from_double(double value, int64_t& index) {
    // Converting a double outside the range of int64_t is undefined, so such values are clamped
    // first. The upper bound is 2^63 with >=, because 2^63 - 1 has no double of its own; -2^63
    // does have one and may be cast. The cast drops a fraction, so 2.7 gives 2.
    if (std::isnan(value)) return false;
    if (value >= 9223372036854775808.0)
        index = std::numeric_limits<int64_t>::max();
    else if (value < -9223372036854775808.0)
        index = std::numeric_limits<int64_t>::min();
    else
        index = static_cast<int64_t>(value);
    return true;
}

// A series without keys stores its length alone, so its document bounds
// nothing: the row of zeros it stands for is refused up front when no memory
// of this machine could hold it (a length a concatenation can reach).
bool keyless_fits(uint64_t cols, ErrorHandler& error) {
    // Counts 16 bytes per sample, the size of one complex value in the row of zeros that the
    // constructor will make.
    if (fits_in_memory(cols, sizeof(std::complex<double>))) return true;
    error.memory_error("The stored TimeSeries without keys has " + std::to_string(cols) +
                       " samples, more than the memory of this machine holds.");
    return false;
}

}  // namespace

// Samples go out as one flat list, real and imaginary parts alternating, in the order of the
// block: all keys of the first time step, then all of the next. Two keys with 3 samples give shape
// [2, 3, 2] and 12 numbers. Without keys the list is empty and the shape is [0, cols, 2], so the
// length survives although the zeros are not written.
JsonTree json_write(Store& store, const TimeSeries& series, ErrorHandler& error) {
    const uint64_t rows = stored_rows(series);
    JsonTree values = json::array();
    if (rows > 0) {
        // Works on the array inside `values` so that room can be reserved once for two numbers per
        // sample. The reference must not be used after `values` is moved into the result.
        auto& list = values.get_ref<json::array_t&>();
        list.reserve(2 * series.values().size());
        for (const std::complex<double>& v : series.values()) {
            list.push_back(stored_number_to_json(v.real()));
            list.push_back(stored_number_to_json(v.imag()));
        }
    }
    JsonTree out = json::object();
    json_set(out, "keys", series.keys());
    json_set(out, "properties", json_properties(store, series, error));
    json_set(out, "shape", json::array({rows, series.cols(), 2}));
    json_set(out, "time_index", series.time_index);
    json_set(out, "time_step", stored_number_to_json(series.time_step));
    json_set(out, "type", series_type);
    json_set(out, "type_version", "0.0");
    json_set(out, "values", std::move(values));
    return out;
}

// Two kinds of failure leave here: a wrong type, or a keyless length too large for memory, is
// recorded and gives null, while malformed or inconsistent data throws.
std::shared_ptr<TimeSeries> json_read(Store& store, const json& value, ErrorHandler& error, TimeSeries*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != series_type) {
        error.error(type_mismatch_message("TimeSeries", type));
        return nullptr;
    }
    std::vector<std::string> keys = value.at("keys").get<std::vector<std::string>>();
    const double time_step = stored_number_from_json(value.at("time_step"));
    const int64_t time_index = json_int64(value.at("time_index"));
    const json& values = value.at("values");
    // Anything but a list fails with the library's own error for one.
    if (!values.is_array()) (void)values.get<std::vector<double>>();
    const json& shape = value.at("shape");
    const uint64_t rows = shape.at(0).get<uint64_t>();
    const uint64_t cols = shape.at(1).get<uint64_t>();
    // 2 * rows * cols, refused rather than wrapped when it overflows.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() / 2;
    // Dividing the limit avoids the overflow being tested for, and the rows == 0 test keeps that
    // division valid. The second bound is needed because cols is later cast to int64_t.
    const bool fits = (rows == 0 || cols <= limit / rows) &&
                      cols <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // !fits stands first so that the product is not evaluated once it could wrap. For shape [2, 3,
    // 2] the list must have 12 numbers and there must be 2 keys.
    if (!fits || values.size() != 2 * rows * cols || rows != keys.size() || shape.at(2) != 2)
        throw std::runtime_error(invalid_data);
    // With no rows the list must be empty whatever cols says, so the comparison above puts no
    // limit on the length.
    if (rows == 0 && !keyless_fits(cols, error)) return nullptr;
    std::vector<std::complex<double>> data(checked_count(rows * cols, sizeof(std::complex<double>)));
    for (uint64_t i = 0; i < rows * cols; ++i)
        data[i] = {stored_number_from_json(values[2 * i]), stored_number_from_json(values[2 * i + 1])};
    auto series = std::make_shared<TimeSeries>(std::move(keys), static_cast<int64_t>(cols), std::move(data),
                                               time_index, time_step);
    // Needs the finished series to write into, so it comes last; a failure discards the series.
    if (!read_json_properties(store, value, *series, error)) return nullptr;
    return series;
}

// The order is header, rows, cols, samples, keys, time step, index, and qlf_read depends on it.
// Zero rows stand for the keyless form, whose zeros are left out.
bool qlf_write(QlfStream& stream, std::ostream& out, const TimeSeries& series, ErrorHandler& error) {
    stream.write_object_header(out, series, series_class_version, error);
    const uint64_t rows = stored_rows(series);
    write_varint(out, rows);
    write_varint(out, static_cast<uint64_t>(series.cols()));
    if (rows > 0) {
        for (const std::complex<double>& v : series.values()) {
            write_f64(out, v.real());
            write_f64(out, v.imag());
        }
    }
    for (const std::string& key : series.keys()) write_string(out, key);
    write_f64(out, series.time_step);
    // The index is stored as a double, which is exact for whole numbers up to a magnitude of 2^53;
    // qlf_read converts it back with index_from_double.
    write_f64(out, static_cast<double>(series.time_index));
    return !error.has_error();
}

std::shared_ptr<TimeSeries> qlf_read(QlfStream& stream, ErrorHandler& error, TimeSeries*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(series_type, series_class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<TimeSeries> {
        error.error(qlf_record_error_message(series_type));
        return nullptr;
    };
    // Both sizes come before the data, so they can be checked against the remaining input before
    // anything is allocated. The bound on cols keeps the later cast to int64_t in range.
    const uint64_t rows = read_varint(stream);
    const uint64_t cols = read_varint(stream);
    if (!stream.good() || cols > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail();
    // The samples (16 bytes each) and one string of at least one byte per
    // key must fit in what is left.
    if (rows > 0 && (cols > std::numeric_limits<uint64_t>::max() / 16 / rows || !stream.can_hold(rows * cols, 16) ||
                     !stream.can_hold(rows * cols * 16 + rows)))
        return fail();
    if (rows == 0 && !keyless_fits(cols, error)) return nullptr;
    // Without keys the product is 0 and nothing is read; the constructor supplies the row of
    // zeros.
    std::vector<std::complex<double>> data(checked_count(rows * cols, sizeof(std::complex<double>)));
    for (std::complex<double>& v : data) {
        const double re = stream.read_f64();
        v = {re, stream.read_f64()};
    }
    // The row count is already bounded by the check above, even when cols is 0: the samples then
    // need no bytes, but the keys still need one each.
    std::vector<std::string> keys(rows);
    for (std::string& key : keys) key = stream.read_string();
    const double time_step = stream.read_f64();
    const double index = stream.read_f64();
    int64_t time_index = 0;
    // The samples, keys, time step and index are read without a test in between, so this single
    // check has to come before any of them is used.
    if (!stream.good() || !index_from_double(index, time_index)) return fail();
    auto series = std::make_shared<TimeSeries>(std::move(keys), static_cast<int64_t>(cols), std::move(data),
                                               time_index, time_step);
    // The header was read before the series existed, so its properties are attached now.
    series->set_properties(std::move(properties));
    return series;
}

// Dereferences the pointer without a test, so the series must not be null.
JsonTree time_series_to_json(Store& store, const std::shared_ptr<TimeSeries>& series, ErrorHandler& error) {
    return json_write(store, *series, error);
}

std::shared_ptr<TimeSeries> time_series_from_json(Store& store, const json& value, ErrorHandler& error) {
    return json_read(store, value, error, static_cast<TimeSeries*>(nullptr));
}

namespace {
// Registers the class under its type id from a constructor run during static initialisation; no
// function here refers to the object.
const ClassRegistrar time_series_record(make_class_record<TimeSeries>(TypeId::TimeSeries));
}  // namespace

}  // namespace zelk
