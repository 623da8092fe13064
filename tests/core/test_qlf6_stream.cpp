// The container of older design files (format versions 1 to 6): header and
// its checks, the encodings, the tables, the object trailer, listing and the
// choice of reader when a file is opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files_support.hpp"
#include "object/Properties.hpp"
#include "qlf6_support.hpp"

using namespace zelk;

namespace {

// A reader positioned at `bytes`, stored as a record of a valid file.
std::shared_ptr<Qlf6Stream> reader_at(const std::string& bytes, uint16_t version = 6) {
    Qlf6File file(version);
    Qlf6Bytes raw;
    raw.raw(bytes);
    const uint64_t at = file.add(raw);
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    EXPECT_FALSE(error.has_error()) << error.message;
    reader->stream->seekg(static_cast<std::streamoff>(at));
    return reader;
}

std::string header_error(const std::string& bytes) {
    ErrorHandler error;
    qlf6_reader(bytes, error);
    return error.message;
}

std::string with_u16(std::string bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
    return bytes;
}

const char* const header_read = "Unable to read header from qlf stream.";

}  // namespace

TEST(Qlf6Encodings, VarintsAndStrings) {
    struct Case {
        std::string bytes;
        uint64_t unsigned_value;
        int64_t signed_value;
    };
    const Case cases[] = {
        {"\x08", 4, 4},          {std::string("\x80\x01", 2), 64, 64},
        {"\x01", 0, 0},          {"\x03", 1, -1},
        {"\x04", 2, 2},          {std::string("\xFF\x7F", 2), 8191, -8191},
        {std::string(1, '\0'), 0, 0},
    };
    for (const Case& c : cases) {
        auto u = reader_at(c.bytes);
        EXPECT_EQ(u->read_varint(), c.unsigned_value) << testing::PrintToString(c.bytes);
        auto s = reader_at(c.bytes);
        EXPECT_EQ(s->read_signed_varint(), c.signed_value) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(s->good());
    }

    // Values written by the test encoder read back, up to the widest ones.
    const int64_t signed_values[] = {0, 1, -1, 63, -64, 1 << 20, -(int64_t{1} << 40),
                                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min() + 1};
    Qlf6Bytes bytes;
    for (int64_t v : signed_values) bytes.svarint(v);
    bytes.varint(uint64_t{1} << 62).str("").str("abc").layer({7, 9}).f64(-2.5);
    auto reader = reader_at(bytes.data);
    for (int64_t v : signed_values) EXPECT_EQ(reader->read_signed_varint(), v);
    EXPECT_EQ(reader->read_varint(), uint64_t{1} << 62);
    EXPECT_EQ(reader->read_string(), "");
    EXPECT_EQ(reader->read_string(), "abc");
    EXPECT_EQ(read_qlf6_layer(*reader), (Layer{7, 9}));
    EXPECT_EQ(reader->read_f64(), -2.5);
    EXPECT_TRUE(reader->good());
}

TEST(Qlf6Encodings, LongAndEndedInput) {
    // Continuation bytes beyond 64 bits are consumed, their bits dropped.
    std::string long_varint(14, '\xFF');
    long_varint += '\x00';
    long_varint += '\x06';
    auto reader = reader_at(long_varint);
    reader->read_varint();
    EXPECT_TRUE(reader->good());
    EXPECT_EQ(reader->read_varint(), 3u);

    // At the end of the input every read gives 0 or empty and fails it.
    Qlf6File file;
    ErrorHandler error;
    auto ended = qlf6_reader(file.bytes(), error);
    ended->stream->seekg(0, std::ios::end);
    EXPECT_EQ(ended->read_varint(), 0u);
    EXPECT_FALSE(ended->good());
    EXPECT_EQ(ended->read_signed_varint(), 0);
    EXPECT_EQ(ended->read_u8(), 0);
    EXPECT_EQ(ended->read_f64(), 0.0);
    EXPECT_EQ(ended->read_string(), "");

    // A string length beyond the input fails it without allocating.
    Qlf6Bytes huge;
    huge.varint(0xFFFFFFFFull).raw("abc");
    auto short_string = reader_at(huge.data);
    EXPECT_EQ(short_string->read_string(), "");
    EXPECT_FALSE(short_string->good());
    // Only the low 32 bits of a length count.
    Qlf6Bytes wrapped;
    wrapped.varint((uint64_t{1} << 32) + 2).raw("xy");
    EXPECT_EQ(reader_at(wrapped.data)->read_string(), "xy");
}

TEST(Qlf6Encodings, PointLists) {
    Qlf6Bytes bytes;
    bytes.varint(3).svarint(100).svarint(-50).svarint(20).svarint(0).svarint(-120).svarint(50);
    auto reader = reader_at(bytes.data);
    EXPECT_EQ(read_qlf6_points(*reader), (Contour{{100, -50}, {120, -50}, {0, 0}}));
    Qlf6Bytes doubles;
    doubles.dpoint({1.5, -2.0});
    EXPECT_EQ(read_qlf6_double_point(*reader_at(doubles.data)), (Vec2{1.5, -2.0}));

    // A count the rest of the input cannot hold gives nothing.
    Qlf6Bytes many;
    many.varint(uint64_t{1} << 60).svarint(1).svarint(1);
    auto failing = reader_at(many.data);
    EXPECT_TRUE(read_qlf6_points(*failing).empty());
    EXPECT_FALSE(failing->good());
}

TEST(Qlf6Header, Refusals) {
    Qlf6File file;
    const std::string good = file.bytes();
    std::string identifier = good;
    identifier[3] = 'X';
    std::string longer = good + '\0';
    Qlf6File::patch_u64(longer, 10, good.size());
    std::string shorter = good.substr(0, good.size() - 1);
    std::string table_past_end = good;
    Qlf6File::patch_u64(table_past_end, 18, good.size());
    std::string table_in_config = good;
    Qlf6File::patch_u64(table_in_config, 18, 27);
    std::string table_zero = good;
    Qlf6File::patch_u64(table_zero, 18, 0);
    std::string bare = good.substr(0, 26);
    Qlf6File::patch_u64(bare, 10, 26);

    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"25 bytes", good.substr(0, 25), "Invalid header size for qlf stream."},
        {"identifier", identifier, "Invalid identifier in qlf stream header."},
        {"version 0", with_u16(good, 8, 0),
         "This qlf file was created with a beta version of zelphane and it is not supported by this release."},
        {"version 7", with_u16(good, 8, 7), "This qlf file is not supported by the QLF6 reader."},
        {"version 300", with_u16(good, 8, 300), "This qlf file is not supported by the QLF6 reader."},
        {"one byte longer", longer, "Invalid qlf stream size."},
        {"one byte shorter", shorter, "Invalid qlf stream size."},
        {"header only", bare, header_read},
        {"table offset at the end", table_past_end, header_read},
        {"table offset inside the configuration", table_in_config, header_read},
        {"table offset 0", table_zero, header_read},
    };
    for (const Case& c : cases) EXPECT_EQ(header_error(c.bytes), c.message) << c.what;

    // The version is kept even when a later check fails.
    ErrorHandler error;
    auto reader = qlf6_reader(with_u16(shorter, 8, 3), error);
    EXPECT_EQ(reader->format_version, 3);
    EXPECT_EQ(error.message, "Invalid qlf stream size.");
}

TEST(Qlf6Header, DamagedTables) {
    struct Case {
        const char* what;
        Qlf6Bytes table;
    };
    Qlf6Bytes huge_components, huge_technologies, huge_properties, cut_entry, cut_trailer;
    huge_components.varint(uint64_t{1} << 60);
    huge_technologies.varint(0).varint(uint64_t{1} << 60);
    huge_properties.varint(0).varint(0).str("").str("").varint(uint64_t{1} << 60);
    cut_entry.varint(1).varint(40).u8(1);
    cut_trailer.varint(0).varint(0).str("");
    const Case cases[] = {
        {"component count", huge_components},
        {"technology count", huge_technologies},
        {"property count", huge_properties},
        {"entry cut short", cut_entry},
        {"trailer cut short", cut_trailer},
    };
    for (const Case& c : cases) {
        Qlf6File file;
        const uint64_t table = file.next();
        std::string bytes = file.bytes().substr(0, table) + c.table.data;
        Qlf6File::patch_u64(bytes, 10, bytes.size());
        Qlf6File::patch_u64(bytes, 18, table);
        ErrorHandler error;
        auto reader = qlf6_reader(bytes, error);
        EXPECT_EQ(error.message, header_read) << c.what;
        EXPECT_TRUE(reader->component_table.empty() && reader->object_cache.empty()) << c.what;
    }
}

TEST(Qlf6Header, ConfigurationGrid) {
    const std::pair<uint64_t, int64_t> grids[] = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 5}, {100, 100}};
    for (auto [stored, read] : grids) {
        Qlf6File file(6, stored, 321);
        ErrorHandler error;
        auto reader = qlf6_reader(file.bytes(), error);
        ASSERT_FALSE(error.has_error()) << error.message;
        EXPECT_EQ(reader->config.grid, read);
        EXPECT_EQ(reader->config.tolerance, 321);
    }
}

TEST(Qlf6Header, TablesAndListing) {
    Qlf6File file(4);
    file.component(100, "ring");
    file.component(120, "ring", false);
    file.component(140, "bus", false);
    file.component(100, "alias", false);  // same offset: the first entry stays
    file.technology(160, "tech", "1.0");
    file.technology(180, "tech", "2.0", false);
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    ASSERT_FALSE(error.has_error()) << error.message;

    EXPECT_EQ(reader->component_table.size(), 4u);
    EXPECT_EQ(reader->component_names(false, error), (std::unordered_set<std::string>{"ring", "bus", "alias"}));
    // "alias" names offset 100, whose entry (explicit, "ring") came first.
    EXPECT_EQ(reader->component_names(true, error), (std::unordered_set<std::string>{"ring", "alias"}));
    const auto& entry = reader->object_cache.at(100);
    EXPECT_EQ(entry.kind, Qlf6Stream::component_kind);
    EXPECT_TRUE(entry.explicit_entry);
    EXPECT_EQ(reader->object_cache.at(160).kind, Qlf6Stream::technology_kind);
    EXPECT_FALSE(reader->object_cache.at(180).explicit_entry);
    EXPECT_EQ(reader->technology_table[1].version, "2.0");

    TechnologyNames all{{"tech", "1.0"}, {"tech", "2.0"}}, explicit_only{{"tech", "1.0"}};
    EXPECT_EQ(reader->technology_names(false, error), all);
    EXPECT_EQ(reader->technology_names(true, error), explicit_only);
    EXPECT_FALSE(error.has_error());
}

TEST(Qlf6Trailer, TextsAndPropertiesByVersion) {
    // Version 6: every value tag; an unknown tag is an integer 0 and the
    // byte after it is the next value's tag; an unknown list element tag the
    // same; a name given twice keeps its first values.
    Qlf6Bytes block;
    block.str("a").str("b").varint(3);
    block.str("p").varint(6).u8(1).svarint(-7).u8(2).f64(0.25).u8(3).str("txt");
    block.u8(4).varint(3).u8(1).svarint(5).u8(9).u8(3).str("x");
    block.u8(7).u8(1).svarint(11);
    block.str("q").varint(0);
    block.str("p").varint(1).u8(1).svarint(99);

    Qlf6File file;
    file.set_file_trailer(block);
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    ASSERT_FALSE(error.has_error()) << error.message;
    ASSERT_TRUE(reader->properties());
    const auto& entries = reader->properties()->entries;
    ASSERT_EQ(entries.size(), 2u);
    const std::vector<PropertyValue> p{int64_t{-7}, 0.25, std::string("txt"),
                                       PropertyValue::List{int64_t{5}, int64_t{0}, std::string("x")}, int64_t{0},
                                       int64_t{11}};
    EXPECT_EQ(entries.at("p"), p);
    EXPECT_TRUE(entries.at("q").empty());

    // Versions 1 to 5 carry no properties (one text in version 1, two
    // later); an empty block carries none either. Either clears what the
    // object had.
    for (uint16_t version : {1, 2, 5, 6}) {
        Properties had;
        had.entries["old"] = {PropertyValue(int64_t{1})};
        Qlf6Bytes t = trailer(version);
        t.u8(0x2A);
        auto at = reader_at(t.data, version);
        Label object;
        object.set_properties(std::make_shared<Properties>(had));
        at->read_trailer(object);
        EXPECT_FALSE(object.properties()) << version;
        EXPECT_EQ(at->read_u8(), 0x2A) << version;
    }
}

TEST(Qlf6Stream, DescribeCloseAndWriteMode) {
    Qlf6File file;
    ErrorHandler error;
    auto reader = qlf6_reader(file.bytes(), error);
    EXPECT_EQ(reader->str(true), "QlfStream(..., 'r')");
    EXPECT_EQ(reader->str(false), "QlfStream in read mode");
    reader->close(error);
    reader->close(error);
    EXPECT_TRUE(reader->closed);
    EXPECT_FALSE(error.has_error());

    // A stream whose input failed reports it when closed, once.
    std::string bare = file.bytes().substr(0, 26);
    Qlf6File::patch_u64(bare, 10, 26);
    ErrorHandler header_error;
    auto failed = qlf6_reader(bare, header_error);
    EXPECT_EQ(header_error.message, "Unable to read header from qlf stream.");
    ErrorHandler close_error;
    failed->close(close_error);
    EXPECT_EQ(close_error.message, "File I/O error.");

    auto bytes = std::make_shared<std::stringstream>();
    ErrorHandler write_error;
    Qlf6Stream writer(bytes, AbstractQlfStream::write_mode, write_error);
    EXPECT_FALSE(write_error.has_error());
    EXPECT_EQ(writer.str(true), "QlfStream(..., 'w')");
    EXPECT_EQ(writer.str(false), "QlfStream in write mode");
    EXPECT_TRUE(writer.load_components(false, write_error).empty());
    EXPECT_EQ(write_error.message, "QlfStream in write mode: cannot load component from it.");
    ErrorHandler technology_error;
    EXPECT_TRUE(writer.load_technologies_named("a", "b", technology_error).empty());
    EXPECT_EQ(technology_error.message, "QlfStream in write mode: cannot load technology from it.");
}

TEST(Qlf6Stream, OpeningPicksTheReaderByVersion) {
    char name[] = "/tmp/qlf6_open_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    auto write = [&](const std::string& bytes) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << bytes;
    };

    Qlf6File file(6);
    file.component(1000, "x");
    write(file.bytes());
    ErrorHandler error;
    auto older = open_qlf_for_reading(name, error);
    ASSERT_TRUE(std::dynamic_pointer_cast<Qlf6Stream>(older));
    EXPECT_FALSE(error.has_error()) << error.message;
    EXPECT_EQ(older->component_names(false, error), (std::unordered_set<std::string>{"x"}));

    // The current reader, given the same file by path, refuses it.
    ErrorHandler current_error;
    QlfStream current(name, AbstractQlfStream::read_mode, current_error);
    EXPECT_EQ(current_error.message, "This qlf file does not support this function.");

    // Version 0 goes to the older reader, which refuses it.
    write(with_u16(file.bytes(), 8, 0));
    ErrorHandler beta_error;
    EXPECT_TRUE(std::dynamic_pointer_cast<Qlf6Stream>(open_qlf_for_reading(name, beta_error)));
    EXPECT_EQ(beta_error.message,
              "This qlf file was created with a beta version of zelphane and it is not supported by this release.");

    // A file of the current version goes to the current reader.
    ErrorHandler current_file_error;
    write(qlf_file([](QlfStream&) {}, current_file_error));
    EXPECT_TRUE(std::dynamic_pointer_cast<QlfStream>(open_qlf_for_reading(name, current_file_error)));
    EXPECT_FALSE(current_file_error.has_error()) << current_file_error.message;
    std::remove(name);
}
