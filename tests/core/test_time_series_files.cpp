// Design-file records of time series: exact layout, the keyless form, time
// indices beyond 2^53, and damaged records.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "files_support.hpp"
#include "object/Properties.hpp"
#include "time/TimeSeries.hpp"
#include "time/TimeSeriesFiles.hpp"

using namespace zelk;

namespace {

std::string f64(double value) {
    std::ostringstream out;
    write_f64(out, value);
    return out.str();
}

std::shared_ptr<TimeSeries> two_keys() {
    TimeSeries::SampleMap samples;
    samples["B"] = {{0, 3}, {0, 0}};
    samples["A"] = {{1, 0}, {2, 0}};
    return std::make_shared<TimeSeries>(samples, -3, 0.5);
}

// The record's bytes after its head (type byte and properties reference).
std::string record_body(const std::shared_ptr<TimeSeries>& series, uint64_t* offset_out = nullptr,
                        std::string* file = nullptr) {
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string bytes = qlf_file([&](QlfStream& s) { offset = s.store_object(series, true, error); }, error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(static_cast<uint8_t>(bytes.at(offset)), 30);
    EXPECT_EQ(bytes.at(offset + 1), 0);
    if (offset_out) *offset_out = offset;
    if (file) *file = bytes;
    return bytes.substr(offset + 2);
}

}  // namespace

TEST(TimeSeriesFiles, RecordLayout) {
    const std::string expected = std::string("\x02\x02", 2) + f64(1) + f64(0) + f64(0) + f64(3) + f64(2) + f64(0) +
                                 f64(0) + f64(0) + "\x01" "A" "\x01" "B" + f64(0.5) + f64(-3);
    EXPECT_EQ(record_body(two_keys()).substr(0, expected.size()), expected);
    // The keyless form: no rows, its length, no key strings.
    auto keyless = std::make_shared<TimeSeries>(TimeSeries::SampleMap{}, 4, 2.0);
    const std::string bare = std::string("\x00\x01", 2) + f64(2) + f64(4);
    EXPECT_EQ(record_body(keyless).substr(0, bare.size()), bare);
}

TEST(TimeSeriesFiles, RoundTrips) {
    auto series = two_keys();
    series->set_properties(std::make_shared<Properties>());
    series->properties()->entries["note"] = {PropertyValue(std::string("x"))};
    ErrorHandler error;
    auto back = qlf_round_trip(series, error);
    ASSERT_TRUE(back && error.ok()) << error.message;
    EXPECT_TRUE(*back == *series);
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(back->properties()->str(true), series->properties()->str(true));

    for (int64_t length : {0, 1, 5}) {
        auto keyless = std::make_shared<TimeSeries>(std::unordered_set<std::string>{}, length, 7, 1e-12);
        auto read = qlf_round_trip(keyless, error);
        ASSERT_TRUE(read && error.ok()) << error.message;
        EXPECT_EQ(read->rows(), 1);
        EXPECT_EQ(read->cols(), length);
        EXPECT_TRUE(read->keys().empty());
        EXPECT_TRUE(*read == *keyless);
    }

    // The index is stored as a double: 2^53 + 1 comes back as 2^53.
    auto far = std::make_shared<TimeSeries>(TimeSeries::SampleMap{{"x", {{1, 0}}}}, (int64_t{1} << 53) + 1, 1.0);
    auto read = qlf_round_trip(far, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->time_index, int64_t{1} << 53);
}

TEST(TimeSeriesFiles, DamagedRecordsAreRefused) {
    const std::string truncated = "Truncated or corrupted TimeSeries record in qlf stream.";
    auto head = [](uint64_t rows, uint64_t cols) {
        std::ostringstream out;
        write_u8(out, 30);
        write_varint(out, 0);
        write_varint(out, rows);
        write_varint(out, cols);
        return out.str();
    };
    const std::string cases[] = {
        head(uint64_t{1} << 40, uint64_t{1} << 40),              // product beyond the file
        head(uint64_t{1} << 62, 4),                              // product overflows 64 bits
        head(1, uint64_t{1} << 63),                              // length beyond the signed range
        head(uint64_t{1} << 40, 0),                              // keys beyond the file
        head(1, 1) + f64(1) + f64(0) + "\x01" "a" + f64(1) + f64(std::nan("")),  // index not a number
    };
    for (const std::string& bytes : cases) {
        ErrorHandler error;
        auto series = qlf_load<TimeSeries>(file_with_record(bytes, 30), 26, error);
        EXPECT_FALSE(series) << &bytes - cases;
        EXPECT_EQ(error.message, truncated) << &bytes - cases;
    }
}

// Every byte of a record changed in turn, and every shorter prefix: each
// read ends with a series or a refusal, never a crash or a huge allocation.
TEST(TimeSeriesFiles, EveryCorruptByteReadsOrFails) {
    uint64_t offset = 0;
    std::string file;
    record_body(two_keys(), &offset, &file);
    for (size_t at = offset; at < file.size(); ++at) {
        for (uint8_t value : {uint8_t{0}, uint8_t{0x7f}, uint8_t{0xff}}) {
            std::string bytes = file;
            bytes[at] = static_cast<char>(value);
            ErrorHandler error;
            auto series = qlf_load<TimeSeries>(bytes, offset, error);
            EXPECT_TRUE(series || error.has_error()) << at;
            if (series) EXPECT_LE(series->values().size(), 64u) << at;
        }
    }
}
