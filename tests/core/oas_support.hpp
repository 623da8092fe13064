#pragma once
// Byte fixtures and stand-ins for exercising the OASIS codec pieces alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "layout/EventSink.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasReaderState.hpp"
#include "layout_support.hpp"
#include "object/Settings.hpp"

namespace zelk::layout {

inline std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A prefix followed by `filler_count` copies of one byte, produced on demand
// so that bound tests need no large buffers.
class PatternSource : public InputStream {
public:
    PatternSource(std::vector<uint8_t> prefix_, uint64_t filler_count_, uint8_t filler_ = 'A')
        : prefix(std::move(prefix_)), filler_count(filler_count_), filler(filler_) {}

    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler&) override {
        auto* out = static_cast<uint8_t*>(buffer);
        count = 0;
        while (count < size && offset < prefix.size()) out[count++] = prefix[offset++];
        const uint64_t total = prefix.size() + filler_count;
        const uint64_t rest = std::min<uint64_t>(size - count, total - offset);
        std::memset(out + count, filler, rest);
        count += rest;
        offset += rest;
        return true;
    }

    std::vector<uint8_t> prefix;
    uint64_t filler_count;
    uint8_t filler;
    uint64_t offset = 0;
};

// A sink that accepts everything and keeps nothing; the state tests only need
// a reader to exist.
class IdleSink : public detail::EventSink {
public:
    bool set_units(const Rational&) override { return true; }
    uint64_t begin_cell(const std::string&) override { return 0; }
    bool add_area(uint64_t, bool, Layer, std::vector<Point>&, const detail::LayoutRepetition&,
                  const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_circle(uint64_t, Layer, Point, int64_t, const detail::LayoutRepetition&,
                    const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_path(uint64_t, Layer, const std::vector<Point>&, int64_t, bool, uint32_t, int64_t, int64_t,
                  const detail::LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_label(uint64_t, Layer, const std::vector<Point>&, const std::string&, uint32_t, double, double, bool,
                   const detail::LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_placement(detail::PlacementEvent&) override { return true; }
    void set_cell_properties(uint64_t, std::shared_ptr<Properties>&) override {}
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    bool has_reference_cycle() override { return false; }
};

// A reader over fixed bytes, for the operations that use its state.
struct ReaderFixture {
    explicit ReaderFixture(std::vector<uint8_t> data = {}, std::string source = "chip.oas")
        : file(std::move(data)), reader(file, std::move(source), library, sink, error, Settings{}.grid) {}

    ByteSource file;
    std::shared_ptr<Properties> library;
    IdleSink sink;
    ErrorHandler error;
    OasReader reader;
};

}  // namespace zelk::layout
