/*
 * Checks the qlf format from both ends: bytes the writers produce are compared with hand-computed
 * values, and the readers are run over sound, hand-built, truncated and corrupted input. A file is
 * a 26-byte header (identifier, u16 version at 8, u64 file size at 10, u64 table offset at 18),
 * then records, then the tables with the configuration block. Most tests store objects through a
 * QlfStream, look at the resulting string by offset, and load the objects again through a second
 * stream. Records are told apart by their offset, with 0 meaning no object, and the first record
 * starts at 26. The global configuration feeds both directions, so tests that write or load
 * objects run in a fixture that resets it before the test and restores it after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "config_guard.hpp"
#include "files/NativeFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "file_size_support.hpp"
#include "files_support.hpp"
#include "object/Config.hpp"
#include "object/Native.hpp"
#include "object/Properties.hpp"

using namespace zelk;

namespace {

// ---------------------------------------------------------------------------
// Helpers

std::string bytes_of(std::initializer_list<int> values) {
    // Taking ints lets callers write 0x80 to 0xFF without a narrowing error where char is signed;
    // the cast then keeps the low eight bits.
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        // Going through unsigned char matters for bytes from 0x80 up: as a negative char, the
        // shift below would give a negative index into digits.
        auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string varint_bytes(uint64_t value) {
    std::ostringstream out;
    write_varint(out, value);
    return out.str();
}

std::string signed_varint_bytes(int64_t value) {
    std::ostringstream out;
    write_signed_varint(out, value);
    return out.str();
}

// Reads eight bytes in little-endian order without a bounds check, so the caller must make sure
// that at + 8 lies within the string. The offsets used here are 10 (file size) and 18 (table
// offset), both inside the header.
uint64_t u64_at(const std::string& bytes, size_t at) { return decode_u64(bytes.data() + at); }

// A bare input over given bytes, for the primitive readers.
class RawStream : public AbstractQlfStream {
public:
    // Goes past the header handling of QlfStream, so the bytes may be a lone varint or a whole
    // file into which the test seeks by itself.
    explicit RawStream(const std::string& bytes)
        : AbstractQlfStream(std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::binary), read_mode) {
        input_size = bytes.size();
    }
    // These inputs write nothing, so there are no tables or header fields to finish.
    void close(ErrorHandler&) override {}
};

// The same over a file's bytes held in memory, as files are read.
class RawFile : public AbstractQlfStream {
public:
    // The helper runs while the base constructor's arguments are evaluated, so the file already
    // holds the bytes when the base class opens the path.
    RawFile(const std::string& path, const std::string& bytes, ErrorHandler& error)
        : AbstractQlfStream(written(path, bytes), read_mode, error) {
        input_size = bytes.size();
    }
    void close(ErrorHandler&) override {}

private:
    static const std::string& written(const std::string& path, const std::string& bytes) {
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before the path is returned for opening. Truncation lets one path serve
        // many byte strings in turn.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
};

// A minimal value for the Native record: an integer, a text and a reference
// to another native value.
class TestNative : public Native {
public:
    int64_t value = 0;
    std::string text;
    std::shared_ptr<Native> child;
    // Makes write_qlf_body refuse, to see how the stream handles a record whose writer gives up.
    bool fail_write = false;

    TestNative() = default;
    TestNative(int64_t v, std::string t, std::shared_ptr<Native> c = nullptr)
        : value(v), text(std::move(t)), child(std::move(c)) {}

    // Writes the body that follows the record's type byte and properties reference: value, text,
    // then the child's offset. Storing the child from in here nests one record in the writing of
    // another; the child's record is finished first and so gets the lower offset. It is stored as
    // a dependency (false), which keeps it out of the explicit list, and a null child gives
    // reference 0.
    bool write_qlf_body(std::ostream& out, QlfStream& stream, ErrorHandler& error) const override {
        if (fail_write) return false;
        write_signed_varint(out, value);
        write_string(out, text);
        write_varint(out, stream.store_object(child, false, error));
        return true;
    }
    // Mirrors write_qlf_body field by field. The object's own fields are read before the child is
    // loaded, because that load moves the same input to another record.
    std::shared_ptr<Native> read_qlf_body(QlfStream& stream, ErrorHandler& error) const override {
        auto native = std::make_shared<TestNative>();
        native->value = read_signed_varint(stream);
        native->text = stream.read_string();
        uint64_t child = read_varint(stream);
        // Failed reads give zeros, so a cut record would otherwise look like a valid value with
        // reference 0 and no child.
        if (!stream.good()) return nullptr;
        native->child = stream.load_object<Native>(child, false, "Native", error);
        // Reference 0 means there was no child and is fine. A nonzero reference that yields
        // nothing is a broken child, and the parent fails with it instead of losing the link
        // silently.
        if (child != 0 && !native->child) return nullptr;
        return native;
    }
    // JSON is refused in both directions, since these tests go through the binary form.
    bool write_json_body(nlohmann::json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Native> read_json_body(const nlohmann::json&, Store&, ErrorHandler&) const override {
        return nullptr;
    }
};

// Covers the kinds of value a set can hold: an integer, a double, a text, a list of mixed scalars
// and a name with no values. Each call builds a new object, so two results compare equal by
// content but are stored as separate records.
std::shared_ptr<Properties> sample_properties() {
    auto p = std::make_shared<Properties>();
    p->entries["a"].push_back(PropertyValue(int64_t{1}));
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the text would
    // end after "x".
    p->entries["b"] = {PropertyValue(2.5), PropertyValue(std::string("x\0y", 3)),
                       PropertyValue(PropertyValue::List{PropertyScalar{int64_t{-1}}, PropertyScalar{2.0},
                                                         PropertyScalar{std::string("z")}})};
    // The subscript alone creates the entry, with an empty list of values.
    p->entries["empty"];
    return p;
}

// The configuration block is written from the global record: each test starts
// from the defaults and leaves the record as it found it.
class QlfTest : public ::testing::Test {
protected:
    // Loading a Native goes through native_prototype, so it must be set before any reader is used.
    // The other fields are fixed because they end up in the configuration block, whose bytes the
    // tests compare with expected_default_config.
    void SetUp() override {
        config.native_prototype = std::make_shared<TestNative>();
        config.default_time_steppers.reset();
        config.default_kwargs.reset();
        config.grid = 100;
        config.tolerance = 500;
        config.default_mesh_refinement = 20.0;
    }

private:
    // As a member it is constructed before SetUp changes the record and destroyed after the test
    // body has run, so it sees the values from before the test and can put them back.
    ConfigGuard guard_;
};

// The trailing tables of a file, parsed independently of the stream.
struct Tables {
    uint64_t properties = 0;
    // Indexed from 0 while type ids start at 1: the version of type id 2 is versions[1].
    // QlfStream::type_versions is indexed by the id itself.
    std::vector<uint8_t> versions;
    std::vector<QlfStream::ObjectEntry> objects;
    std::vector<QlfStream::ObjectEntry> explicit_list;
    std::string config;
    // Position just after the configuration block, which in a complete file equals the file size.
    uint64_t end = 0;
};

// Follows the table offset from the header and reads the sections in file order: stream properties
// reference, version count and versions, object table, explicit list, configuration block. None of
// them carries a position of its own, so a change in one section's layout shifts what is read from
// the ones after it.
Tables parse_tables(const std::string& file) {
    RawStream in(file);
    in.stream->seekg(static_cast<std::streamoff>(u64_at(file, 18)));
    Tables t;
    t.properties = read_varint(in);
    uint8_t count = in.read_u8();
    for (int i = 0; i < count; ++i) t.versions.push_back(in.read_u8());
    uint64_t n = read_varint(in);
    for (uint64_t i = 0; i < n; ++i) {
        // The offset is read in its own statement because the type byte must come after it in the
        // input.
        uint64_t offset = read_varint(in);
        t.objects.push_back({offset, in.read_u8()});
    }
    uint64_t m = read_varint(in);
    for (uint64_t i = 0; i < m; ++i) {
        uint64_t offset = read_varint(in);
        t.explicit_list.push_back({offset, in.read_u8()});
    }
    t.config = in.read_string();
    t.end = static_cast<uint64_t>(in.stream->tellg());
    // A table that ended early would have left zeros in the fields above; this makes the test fail
    // instead of comparing them.
    EXPECT_TRUE(in.good());
    return t;
}

// The result is 15 bytes long: 2 for code 200, 2 for code 1000, 8 for the double and 3 for the
// references. Other tests use that 15 in their sizes and length prefixes.
std::string expected_default_config() {
    // grid 100 and tolerance 500 as signed varints (codes 200 and 1000), the
    // mesh refinement 20.0, then three references 0.
    std::ostringstream out;
    write_varint(out, 200);
    write_varint(out, 1000);
    write_f64(out, 20.0);
    out << std::string(3, '\0');
    return out.str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Primitives

TEST(QlfPrimitives, VarintEdgeValues) {
    // Pairs the last value of one length with the first of the next. A form with n bytes, up to 8,
    // holds 7n bits and starts counting where the shorter forms stop: two bytes begin at 128 and
    // cover 16384 values, so they end at 128 + 16384 - 1 = 16511 and three bytes begin at 16512.
    const std::pair<uint64_t, size_t> table[] = {
        {0, 1},
        {127, 1},
        {128, 2},
        {16511, 2},
        {16512, 3},
        {2113663, 3},
        {2113664, 4},
        {270549119, 4},
        {270549120, 5},
        {34630287487ull, 5},
        {34630287488ull, 6},
        {4432676798591ull, 6},
        {4432676798592ull, 7},
        {567382630219903ull, 7},
        {567382630219904ull, 8},
        {72624976668147839ull, 8},
        {72624976668147840ull, 9},
        {std::numeric_limits<uint64_t>::max(), 9},
    };
    // Near the end of the input and with more bytes after it (ones, which a
    // decode that took more than the form's bytes would add in), from a
    // stream and from a file in memory: the reader takes them one way or the
    // other.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qlf_varint_" + std::to_string(::getpid()))).string();
    for (const std::string& after : {std::string(), std::string(9, '\xff')})
        for (const auto& [value, length] : table) {
            std::string bytes = varint_bytes(value);
            EXPECT_EQ(bytes.size(), length) << value;
            ErrorHandler error;
            // The 0x7F after the varint is a marker: reading it next shows that the decoder
            // stopped at the right byte, neither short nor past the end.
            RawStream stream(bytes + "\x7f" + after);
            RawFile file(path, bytes + "\x7f" + after, error);
            // Without memory_input the file case would go through the file stream and no longer
            // test the second way of reading.
            ASSERT_TRUE(error.ok() && file.memory_input());
            AbstractQlfStream* inputs[] = {&stream, &file};
            for (AbstractQlfStream* in : inputs) {
                EXPECT_EQ(read_varint(*in), value);
                EXPECT_EQ(in->read_u8(), 0x7f) << "reader consumed exactly the form of " << value;
                EXPECT_TRUE(in->good());
            }
        }
    std::filesystem::remove(path);
}

TEST(QlfPrimitives, VarintExamples) {
    EXPECT_EQ(hex_of(varint_bytes(127)), "7F");
    EXPECT_EQ(hex_of(varint_bytes(128)), "80 00");
    // 300 - 128 = 172. The first byte takes the prefix bits 10 and the low six bits of 172, which
    // are 44, giving 0x80 + 0x2C = AC; the remaining bits, 172 >> 6 = 2, follow as 02.
    EXPECT_EQ(hex_of(varint_bytes(300)), "AC 02");
    EXPECT_EQ(hex_of(varint_bytes(16511)), "BF FF");
    EXPECT_EQ(hex_of(varint_bytes(16512)), "C0 00 00");
    EXPECT_EQ(hex_of(varint_bytes(72624976668147839ull)), "FE FF FF FF FF FF FF FF");
    // The nine-byte form is FF and then the value itself in little-endian order, with no offset
    // subtracted: 72624976668147840 is 0x0102040810204080.
    EXPECT_EQ(hex_of(varint_bytes(72624976668147840ull)), "FF 80 40 20 10 08 04 02 01");

    std::ostringstream out32;
    write_varint32(out32, 0xFFFFFFFFu);
    EXPECT_EQ(out32.str().size(), 5u);
    // The 32-bit writer must give the same bytes as the 64-bit one, because a reader cannot tell
    // which of them was used. 0xFFFFFFFF lies between 270549120 and 34630287487, hence five bytes.
    EXPECT_EQ(out32.str(), varint_bytes(0xFFFFFFFFull));
}

// The writer would encode 5 in one byte, but the reader also accepts the long form. Its eight
// payload bytes are taken as they stand, so no offset may be added when decoding.
TEST(QlfPrimitives, NineByteFormOfSmallValue) {
    for (const std::string& after : {std::string(), std::string(9, '\x7f')}) {
        RawStream in(bytes_of({0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0}) + after);
        EXPECT_EQ(read_varint(in), 5u);
        EXPECT_TRUE(in.good());
    }
}

TEST(QlfPrimitives, SignedVarints) {
    // The code is twice the magnitude, plus one for negative values: 63 gives 126 (7E), -63 gives
    // 127 (7F), and 64 gives 128, which already needs the two-byte form 80 00. The largest int64
    // gives 2^64 - 2, the last even code.
    const std::pair<int64_t, const char*> examples[] = {
        {0, "00"},
        {1, "02"},
        {-1, "03"},
        {63, "7E"},
        {-63, "7F"},
        {64, "80 00"},
        {-64, "81 00"},
        {std::numeric_limits<int64_t>::max(), "FF FE FF FF FF FF FF FF FF"},
        {std::numeric_limits<int64_t>::min() + 1, "FF FF FF FF FF FF FF FF FF"},
    };
    for (const auto& [value, hex] : examples) {
        std::string bytes = signed_varint_bytes(value);
        EXPECT_EQ(hex_of(bytes), hex) << value;
        RawStream in(bytes);
        EXPECT_EQ(read_signed_varint(in), value);
    }
    // INT64_MIN is written as the code of INT64_MIN + 1 and reads back as it.
    std::string min_bytes = signed_varint_bytes(std::numeric_limits<int64_t>::min());
    // The magnitude 2^63 doubled does not fit in 64 bits, so the lowest value has no code of its
    // own.
    EXPECT_EQ(min_bytes, signed_varint_bytes(std::numeric_limits<int64_t>::min() + 1));
    RawStream min_in(min_bytes);
    EXPECT_EQ(read_signed_varint(min_in), std::numeric_limits<int64_t>::min() + 1);

    // Code 1 is a negative zero, which the writer does not produce for 0; the reader takes it as
    // plain 0 and does not fail.
    RawStream one(bytes_of({0x01}));
    EXPECT_EQ(read_signed_varint(one), 0);
    EXPECT_TRUE(one.good());
}

// A string is its length as a varint followed by the raw bytes, with no terminator, so a NUL
// inside is ordinary data.
TEST(QlfPrimitives, Strings) {
    std::ostringstream empty;
    write_string(empty, "");
    EXPECT_EQ(hex_of(empty.str()), "00");

    std::ostringstream abc;
    write_string(abc, std::string("a\0c", 3));
    EXPECT_EQ(hex_of(abc.str()), "03 61 00 63");

    std::string long_text(200, 'q');
    std::ostringstream long_out;
    write_string(long_out, long_text);
    // A length of 200 is above 127 and takes two bytes: 2 + 200 = 202.
    EXPECT_EQ(long_out.str().size(), 202u);

    // Putting the three strings end to end means that a read taking one byte too many or too few
    // spoils the string after it.
    RawStream in(empty.str() + abc.str() + long_out.str());
    EXPECT_EQ(in.read_string(), "");
    EXPECT_EQ(in.read_string(), std::string("a\0c", 3));
    EXPECT_EQ(in.read_string(), long_text);
    EXPECT_TRUE(in.good());
}

TEST(QlfPrimitives, FloatsAndFixedWidth) {
    std::ostringstream out;
    write_f64(out, 20.0);
    write_u16(out, 0x0107);
    write_u64(out, 0x0102030405060708ull);
    // Fixed-width numbers are little-endian: 20.0 is 0x4034000000000000, so its two nonzero bytes,
    // 34 and 40, come last.
    EXPECT_EQ(hex_of(out.str()), "00 00 00 00 00 00 34 40 07 01 08 07 06 05 04 03 02 01");
    RawStream in(out.str());
    EXPECT_EQ(in.read_f64(), 20.0);
}

// Pins the contract record readers rely on: a read that runs out of input returns zero or an empty
// string and leaves the stream not good. A caller can therefore read several fields in a row and
// check good() once at the end.
TEST(QlfPrimitives, FailedReadsGiveZero) {
    RawStream empty("");
    EXPECT_EQ(read_varint(empty), 0u);
    EXPECT_FALSE(empty.good());
    // The stream has already failed here, and further reads still give zeros.
    EXPECT_EQ(empty.read_u8(), 0);
    EXPECT_EQ(empty.read_f64(), 0.0);

    // C0 announces three bytes and two are there. The partial value must not leak out.
    RawStream short_varint(bytes_of({0xC0, 0x05}));
    EXPECT_EQ(read_varint(short_varint), 0u);
    EXPECT_FALSE(short_varint.good());

    RawStream short_nine(bytes_of({0xFF, 1, 2, 3}));
    EXPECT_EQ(read_signed_varint(short_nine), 0);
    EXPECT_FALSE(short_nine.good());

    // The length says ten bytes and three follow; the result is empty, not "abc".
    RawStream short_string(bytes_of({0x0A, 'a', 'b', 'c'}));
    EXPECT_EQ(short_string.read_string(), "");
    EXPECT_FALSE(short_string.good());

    // A length of 0xFFFFFFFF over three bytes fails without allocating it.
    RawStream huge_string(varint_bytes(0xFFFFFFFFull) + "abc");
    EXPECT_EQ(huge_string.read_string(), "");
    EXPECT_FALSE(huge_string.good());

    RawStream short_double(bytes_of({1, 2, 3}));
    EXPECT_EQ(short_double.read_f64(), 0.0);
    EXPECT_FALSE(short_double.good());
}

// ---------------------------------------------------------------------------
// Writing and reading files

TEST_F(QlfTest, WrittenStreamLayoutAndReadBack) {
    // Both natives point to the same set and the same leaf, so the file must hold one record for
    // each of these and repeat their offsets. The explicit properties are a separate set with an
    // entry more.
    auto shared = sample_properties();
    auto leaf = std::make_shared<TestNative>(3, "leaf");
    auto first = std::make_shared<TestNative>(5, "one", leaf);
    auto second = std::make_shared<TestNative>(-7, "two", leaf);
    first->set_properties(shared);
    second->set_properties(shared);
    auto explicit_props = sample_properties();
    explicit_props->entries["extra"].push_back(PropertyValue(std::string("e")));

    ErrorHandler error;
    uint64_t off_first = 0, off_props = 0, off_leaf = 0, off_second = 0;
    std::string file = qlf_file(
        [&](QlfStream& s) {
            // This one call writes three records: the shared properties and the leaf are finished
            // before the object that refers to them, which is why the first object is not at 26.
            off_first = s.store_object(first, true, error);
            off_props = s.store_object(explicit_props, true, error);
            EXPECT_EQ(s.store_object(first, true, error), off_first);  // deduplicated
            // The leaf's record exists already, so this adds it to the explicit list and returns
            // the old offset without writing it again.
            off_leaf = s.store_object(leaf, true, error);              // dependency, then explicit
            off_second = s.store_object(second, true, error);
            EXPECT_EQ(s.store_object(std::shared_ptr<Native>(), true, error), 0u);
            EXPECT_EQ(s.str(true), "QlfStream(..., 'w')");
            EXPECT_EQ(s.str(false), "QlfStream in write mode");
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;

    // Records: the shared properties first, then the leaf, the first object,
    // the explicit properties and the second object.
    EXPECT_EQ(file.substr(0, 8), std::string("TRUVQLF\0", 8));
    EXPECT_EQ(file[8], 7);
    EXPECT_EQ(file[9], 0);
    // The size and the table offset in the header are filled in when the stream is closed; the
    // file made by qlf_file is complete, so both can be used here.
    EXPECT_EQ(u64_at(file, 10), file.size());
    uint64_t table = u64_at(file, 18);
    EXPECT_EQ(file[26], 2) << "the shared properties record comes first";
    EXPECT_EQ(file[27], 0) << "a set has no properties of its own";
    EXPECT_LT(26u, off_leaf);
    EXPECT_LT(off_leaf, off_first);
    EXPECT_LT(off_first, off_props);
    EXPECT_LT(off_props, off_second);
    EXPECT_LT(off_second, table);
    EXPECT_EQ(file[off_leaf], 5);
    EXPECT_EQ(file[off_leaf + 1], 0) << "properties reference 0 for none";
    // The byte after the type byte is the properties reference. It can be compared as a single
    // byte because 26 is below 128 and its varint is one byte long.
    EXPECT_EQ(file[off_first + 1], 26) << "properties reference of the shared set";
    EXPECT_EQ(file[off_second + 1], 26) << "shared set written once";

    Tables t = parse_tables(file);
    EXPECT_EQ(t.properties, 0u);
    ASSERT_EQ(t.versions.size(), 36u);
    // Index i holds type id i + 1, so only the Properties entry (id 2) has version 1; the other 35
    // are 0.
    for (size_t i = 0; i < t.versions.size(); ++i) EXPECT_EQ(t.versions[i], i + 1 == 2 ? 1 : 0) << i + 1;

    // Object table: every record once, in ascending identifier order.
    std::vector<std::pair<Uuid, uint64_t>> by_id = {{shared->ensure_id(), 26},
                                                    {leaf->ensure_id(), off_leaf},
                                                    {first->ensure_id(), off_first},
                                                    {explicit_props->ensure_id(), off_props},
                                                    {second->ensure_id(), off_second}};
    // Pairs compare by their first member, so this sorts by identifier. The table order is thus
    // unrelated to the order of the offsets, and the expected order has to be worked out from the
    // identifiers of this run.
    std::sort(by_id.begin(), by_id.end());
    ASSERT_EQ(t.objects.size(), by_id.size());
    for (size_t i = 0; i < by_id.size(); ++i) {
        EXPECT_EQ(t.objects[i].offset, by_id[i].second);
        EXPECT_EQ(t.objects[i].type, by_id[i].second == 26 || by_id[i].second == off_props ? 2 : 5);
    }

    // Explicit list: in the order of the first explicit write, each once.
    ASSERT_EQ(t.explicit_list.size(), 4u);
    EXPECT_EQ(t.explicit_list[0].offset, off_first);
    EXPECT_EQ(t.explicit_list[1].offset, off_props);
    EXPECT_EQ(t.explicit_list[1].type, 2);
    EXPECT_EQ(t.explicit_list[2].offset, off_leaf);
    EXPECT_EQ(t.explicit_list[3].offset, off_second);

    EXPECT_EQ(t.config, expected_default_config());
    EXPECT_EQ(t.end, file.size());

    // Reading back.
    ErrorHandler read_error;
    auto in = qlf_reader(file, read_error);
    ASSERT_TRUE(read_error.ok()) << read_error.message;
    EXPECT_EQ(in->str(true), "QlfStream(..., 'r')");
    EXPECT_EQ(in->str(false), "QlfStream in read mode");
    EXPECT_EQ(in->format_version, 7);
    EXPECT_EQ(in->loaded_objects.size(), 5u);
    ASSERT_EQ(in->explicit_entries.size(), 4u);
    EXPECT_EQ(in->explicit_entries[0].offset, off_first);
    EXPECT_EQ(in->config_bytes, expected_default_config());
    EXPECT_EQ(in->type_versions[2], 1);
    EXPECT_FALSE(in->properties());

    // Loading the first object also loads its leaf and properties through their references. The
    // later loads of these offsets must hand back the same pointers.
    auto r_first = std::dynamic_pointer_cast<TestNative>(in->load_object<Native>(off_first, true, "Native", read_error));
    auto r_second = std::dynamic_pointer_cast<TestNative>(in->load_object<Native>(off_second, true, "Native", read_error));
    auto r_leaf = in->load_object<Native>(off_leaf, true, "Native", read_error);
    auto r_props = in->load_object<Properties>(off_props, true, "Properties", read_error);
    ASSERT_TRUE(read_error.ok()) << read_error.message;
    ASSERT_TRUE(r_first && r_second && r_leaf && r_props);
    EXPECT_EQ(r_first->value, 5);
    EXPECT_EQ(r_first->text, "one");
    EXPECT_EQ(r_second->value, -7);
    EXPECT_EQ(r_first->child, r_leaf) << "shared object loaded once";
    EXPECT_EQ(r_second->child, r_leaf);
    EXPECT_EQ(std::static_pointer_cast<TestNative>(r_leaf)->text, "leaf");
    ASSERT_TRUE(r_first->properties());
    EXPECT_EQ(r_first->properties(), r_second->properties()) << "shared properties loaded once";
    // Compares contents, not pointers: the loaded set is a new object.
    EXPECT_EQ(*r_first->properties(), *shared);
    EXPECT_FALSE(r_leaf->properties());
    EXPECT_EQ(*r_props, *explicit_props);
    EXPECT_EQ(in->load_object<Native>(off_first, true, "Native", read_error), r_first);
    // A cached object of another class gives an empty pointer and no report.
    EXPECT_FALSE(in->load_object<Properties>(off_first, true, "Properties", read_error));
    EXPECT_TRUE(read_error.ok());
    // The failed request for Properties above must leave the cached entry as it was, still a
    // Native (type 5).
    EXPECT_EQ(in->loaded_objects.find(off_first)->type, 5u);

    in->close(read_error);
    // Closing drops the index of offsets, so the same offset that worked before is now reported as
    // an unknown location.
    EXPECT_TRUE(in->loaded_objects.empty());
    EXPECT_FALSE(in->load_object<Native>(off_first, true, "Native", read_error));
    // The message gives the offset in hexadecimal, and since it depends on the record sizes, the
    // expected text is put together at run time.
    EXPECT_EQ(read_error.message, "Native not found in data: unknown location 0x" + [&] {
        std::ostringstream h;
        h << std::hex << off_first;
        return h.str();
    }());
}

TEST_F(QlfTest, PropertiesValuesRoundTrip) {
    auto props = std::make_shared<Properties>();
    props->entries["max"].push_back(PropertyValue(std::numeric_limits<int64_t>::max()));
    // The one value here that does not survive: as a signed varint it comes back one higher.
    props->entries["min"].push_back(PropertyValue(std::numeric_limits<int64_t>::min()));
    props->entries["neg"].push_back(PropertyValue(-std::numeric_limits<int64_t>::max()));
    props->entries["dbl"].push_back(PropertyValue(-0.125));
    // 0xE9 followed by a newline is not valid UTF-8, so this shows that texts are carried as plain
    // bytes.
    props->entries["bytes"].push_back(PropertyValue(std::string("\xe9\n\"", 3)));
    // A value that is an empty list differs from "none" below, which has no value at all; the
    // comparison at the end covers both.
    props->entries["list"].push_back(PropertyValue(PropertyValue::List{}));
    props->entries["none"];
    ErrorHandler error;
    auto back = qlf_round_trip(props, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<int64_t>(back->entries["max"][0].value()), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(std::get<int64_t>(back->entries["min"][0].value()), std::numeric_limits<int64_t>::min() + 1);
    // The original is moved to what the file can hold, so that one comparison can cover the
    // remaining entries.
    props->entries["min"][0] = PropertyValue(std::numeric_limits<int64_t>::min() + 1);
    EXPECT_EQ(*back, *props);
}

namespace {

// The head of a Properties record (type 2, properties reference 0) and its
// entry count.
std::ostringstream properties_record(uint64_t entries) {
    std::ostringstream record;
    write_u8(record, 2);
    write_varint(record, 0);
    write_varint(record, entries);
    return record;
}

std::string properties_load_error(const std::string& record) {
    ErrorHandler error;
    auto in = qlf_reader(file_with_record(record, 2), error);
    // Opening must succeed: the damage sits inside the record and shows up when the record is
    // loaded. Otherwise the message returned could come from the header checks.
    EXPECT_TRUE(error.ok()) << error.message;
    auto p = in->load_object<Properties>(26, true, "Properties", error);
    EXPECT_FALSE(p);
    return error.message;
}

}  // namespace

// The reader gives an unknown tag the value 0 and goes on with the next byte. Had it skipped or
// consumed a payload, the list after tag 9 would be misread.
TEST_F(QlfTest, PropertyValueUnknownTags) {
    // Tag 9 is the integer 0 with no payload; inside a list tag 4 too.
    std::ostringstream record = properties_record(1);
    write_string(record, "n");
    write_varint(record, 2);
    write_u8(record, 9);
    write_u8(record, 4);
    write_varint(record, 2);
    // Tag 4 opens a list at the top level, but lists do not nest, so within a list it counts as
    // unknown and takes one byte. The -5 after it proves that.
    write_u8(record, 4);
    write_u8(record, 1);
    write_signed_varint(record, -5);

    ErrorHandler error;
    auto in = qlf_reader(file_with_record(record.str(), 2), error);
    auto p = in->load_object<Properties>(26, true, nullptr, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(p);
    const auto& values = p->entries.at("n");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], PropertyValue(int64_t{0}));
    EXPECT_EQ(values[1], PropertyValue(PropertyValue::List{PropertyScalar{int64_t{0}}, PropertyScalar{int64_t{-5}}}));
}

// Counts and lengths beyond the end of the input are refused before anything
// is allocated or looped over. (Records carry no length, so a short record in
// the middle of a file reads on into what follows; the truncation loop below
// covers records cut by the end of the file.)
TEST_F(QlfTest, PropertiesRecordErrors) {
    const std::string truncated = "Truncated or corrupted Properties record in qlf stream.";
    EXPECT_EQ(properties_load_error(properties_record(1ull << 40).str()), truncated);

    std::ostringstream values = properties_record(1);
    write_string(values, "n");
    write_varint(values, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(properties_load_error(values.str()), truncated);

    std::ostringstream list = properties_record(1);
    write_string(list, "n");
    write_varint(list, 1);
    write_u8(list, 4);
    write_varint(list, 1ull << 50);
    write_u8(list, 1);
    EXPECT_EQ(properties_load_error(list.str()), truncated);

    std::ostringstream name = properties_record(1);
    // A name is written as a length and bytes, so giving the length alone claims 100000 bytes
    // where three follow.
    write_varint(name, 100000);
    name << "abc";
    EXPECT_EQ(properties_load_error(name.str()), truncated);

    std::ostringstream text = properties_record(1);
    write_string(text, "n");
    write_varint(text, 1);
    write_u8(text, 3);
    write_varint(text, 0xFFFFFFFFull);
    EXPECT_EQ(properties_load_error(text.str()), truncated);
}

TEST_F(QlfTest, PeekByte) {
    std::ostringstream record = properties_record(1);
    write_string(record, "n");
    write_varint(record, 0);
    ErrorHandler error;
    auto in = qlf_reader(file_with_record(record.str(), 2), error);
    ASSERT_TRUE(error.ok()) << error.message;
    // 26 is where the record starts, so the byte there is its type, 2. Peeking twice and then
    // reading shows that a peek does not move the input.
    in->stream->seekg(26);
    EXPECT_EQ(in->peek_byte(), 2);
    EXPECT_EQ(in->peek_byte(), 2);
    EXPECT_EQ(in->read_u8(), 2);
    in->stream->seekg(0, std::ios::end);
    // The 0 returned at the end looks like a zero byte; good() has to be asked to tell the two
    // apart.
    EXPECT_EQ(in->peek_byte(), 0);
    EXPECT_FALSE(in->good());
    // A load asked for from outside starts on a clean input.
    auto p = in->load_object<Properties>(26, true, "Properties", error);
    EXPECT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(p);
    // A name without values still counts as an entry, so this set is loaded as an object, unlike a
    // set with no entries.
    EXPECT_EQ(p->entries.count("n"), 1u);
}

// A set without entries has two fates when written: stored directly it gets a record, and as the
// properties of an object it is replaced by reference 0. Both read back as an empty pointer
// without an error.
TEST_F(QlfTest, EmptyPropertiesReadBackAsNoSet) {
    auto empty = std::make_shared<Properties>();
    auto holder = std::make_shared<TestNative>(1, "h");
    holder->set_properties(std::make_shared<Properties>());
    ErrorHandler error;
    uint64_t off_empty = 0, off_holder = 0;
    std::string file = qlf_file(
        [&](QlfStream& s) {
            off_empty = s.store_object(empty, true, error);
            off_holder = s.store_object(holder, true, error);
        },
        error);
    ASSERT_NE(off_empty, 0u);
    EXPECT_EQ(file[off_holder + 1], 0) << "a set without entries is written as reference 0";
    auto in = qlf_reader(file, error);
    EXPECT_FALSE(in->load_object<Properties>(off_empty, true, "Properties", error));
    // The second load must give the same quiet result as the first and not turn into a report.
    EXPECT_FALSE(in->load_object<Properties>(off_empty, true, "Properties", error));
    auto h = in->load_object<Native>(off_holder, true, "Native", error);
    EXPECT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->properties());
}

TEST_F(QlfTest, StreamPropertiesAndEmptyFile) {
    ErrorHandler error;
    auto bytes = byte_stream();
    {
        // The string stream is shared with the test, so its contents can still be read once the
        // QlfStream is gone.
        QlfStream s(bytes, AbstractQlfStream::write_mode, error);
        s.set_properties(sample_properties());
        s.close(error);
    }
    std::string file = bytes->str();
    ASSERT_TRUE(error.ok()) << error.message;
    Tables t = parse_tables(file);
    EXPECT_EQ(t.properties, 26u);
    EXPECT_EQ(t.objects.size(), 1u);
    // Properties of the stream itself are found through the reference at the start of the tables,
    // not through the explicit list.
    EXPECT_TRUE(t.explicit_list.empty());
    auto in = qlf_reader(file, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(in->properties());
    EXPECT_EQ(*in->properties(), *sample_properties());
    EXPECT_TRUE(in->explicit_entries.empty());

    // No objects, no properties: header, tables and configuration block.
    std::string bare = qlf_file([](QlfStream&) {}, error);
    Tables b = parse_tables(bare);
    EXPECT_EQ(u64_at(bare, 18), 26u);
    EXPECT_EQ(b.properties, 0u);
    EXPECT_TRUE(b.objects.empty());
    EXPECT_EQ(b.config, expected_default_config());
    // Header 26, stream properties reference 1, version count and 36 versions 37, object count 1,
    // explicit count 1, configuration length 1, configuration block 15: 82 bytes in total.
    EXPECT_EQ(bare.size(), 26u + 1 + 37 + 1 + 1 + 1 + 15);
}

TEST_F(QlfTest, ConfigurationBlockStoresNativeValues) {
    auto steppers = std::make_shared<TestNative>(11, "steppers");
    auto kwargs = std::make_shared<TestNative>(12, "kwargs");
    config.default_time_steppers = steppers;
    config.default_kwargs = kwargs;
    config.grid = 5;
    config.tolerance = -3;
    config.default_mesh_refinement = 1.5;
    ErrorHandler error;
    uint64_t off_kwargs = 0;
    // Only kwargs is stored by hand. The configuration block then refers to that record again,
    // while steppers gets its record when the stream is closed.
    std::string file = qlf_file([&](QlfStream& s) { off_kwargs = s.store_object(kwargs, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    Tables t = parse_tables(file);
    EXPECT_EQ(t.objects.size(), 2u);
    ASSERT_EQ(t.explicit_list.size(), 1u) << "configuration objects are not explicit";

    std::ostringstream expected;
    // The block holds grid, tolerance and mesh refinement, then three references. The first is 0
    // here, the second belongs to the time steppers and the third to the kwargs, so the order of
    // the last two writes matters.
    write_signed_varint(expected, 5);
    write_signed_varint(expected, -3);
    write_f64(expected, 1.5);
    write_varint(expected, 0);
    uint64_t off_steppers = 0;
    // With two objects in the file, the offset that is not the one of kwargs must be that of
    // steppers.
    for (const auto& e : t.objects)
        if (e.offset != off_kwargs) off_steppers = e.offset;
    write_varint(expected, off_steppers);
    write_varint(expected, off_kwargs);
    EXPECT_EQ(t.config, expected.str());
    EXPECT_GT(off_steppers, off_kwargs) << "stored at close, after the explicit objects";

    auto in = qlf_reader(file, error);
    auto back = std::dynamic_pointer_cast<TestNative>(in->load_object<Native>(off_steppers, true, "Native", error));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, "steppers");
}

// Writing a stores b, and writing b asks for a again while a is still unfinished and has no offset
// yet. That inner request gives reference 0 without an error, so after loading, a leads to b and b
// leads nowhere.
TEST_F(QlfTest, ReferenceCycleIsCut) {
    auto a = std::make_shared<TestNative>(1, "a");
    auto b = std::make_shared<TestNative>(2, "b", a);
    a->child = b;
    ErrorHandler error;
    uint64_t off_a = 0;
    std::string file = qlf_file([&](QlfStream& s) { off_a = s.store_object(a, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto in = qlf_reader(file, error);
    auto ra = std::dynamic_pointer_cast<TestNative>(in->load_object<Native>(off_a, true, "Native", error));
    ASSERT_TRUE(ra);
    auto rb = std::dynamic_pointer_cast<TestNative>(ra->child);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->text, "b");
    EXPECT_FALSE(rb->child);
    a->child.reset();  // break the cycle for the leak checker
}

// A refused record must not spoil the stream for later ones: it returns 0 and leaves no entry in
// the tables, and the next object is stored as usual. The first error stays in the handler
// although the later store succeeds.
TEST_F(QlfTest, FailedWriterStoresNothing) {
    auto bad = std::make_shared<TestNative>(1, "bad");
    bad->fail_write = true;
    auto good = std::make_shared<TestNative>(2, "good");
    ErrorHandler error;
    std::string file = qlf_file(
        [&](QlfStream& s) {
            EXPECT_EQ(s.store_object(bad, true, error), 0u);
            EXPECT_NE(s.store_object(good, true, error), 0u);
        },
        error);
    EXPECT_EQ(error.message, "Error in native object serialization.");
    Tables t = parse_tables(file);
    EXPECT_EQ(t.objects.size(), 1u);
    EXPECT_EQ(t.explicit_list.size(), 1u);
}

TEST_F(QlfTest, RecordsReachTheFileInTheOrderFinished) {
    // Records inside a record that is being written come first; a refused
    // one leaves nothing; the ones after it follow on. Large records carry
    // the writer past the blocks it hands to the file at once, also while
    // the outer record is half written.
    for (const size_t size : {size_t{3}, size_t{40000}}) {
        SCOPED_TRACE(size);
        ErrorHandler error;
        auto bytes = byte_stream();
        std::map<char, uint64_t> offsets;
        std::string expected;
        {
            QlfStream s(bytes, AbstractQlfStream::write_mode, error);
            // Without the index and the configuration block, the output is the header and the
            // records, so the whole remainder of the file can be compared with one expected
            // string.
            s.include_index = false;
            s.include_config = false;
            std::vector<std::shared_ptr<BaseType>> objects;
            // A record of `size` bytes of its letter; `inner` runs in the middle.
            auto store = [&](char letter, const std::function<void()>& inner, bool refused, ErrorHandler& handler) {
                // Nested calls push into this vector while an outer record is being written and
                // may move its elements. The stream is given a reference to the object on the
                // heap, which stays in place.
                objects.push_back(std::make_shared<BaseType>(TypeId::Polygon));
                offsets[letter] = s.store_record(
                    *objects.back(), false,
                    [&](std::ostream& out) {
                        out.put(static_cast<char>(TypeId::Polygon));
                        // Half the letters go out before the nested records and half after them.
                        // If nested output got into the outer record, its letters would be mixed;
                        // for size 3 the halves are 1 and 2.
                        out << std::string(size / 2, letter);
                        inner();
                        out << std::string(size - size / 2, letter);
                        return !refused;
                    },
                    handler);
            };
            auto none = [] {};
            ErrorHandler refusal;
            store('x', none, false, error);
            store('a',
                  [&] {
                      store('b', none, false, error);
                      // The refusal goes to a handler of its own, so that error can show that the
                      // other stores succeeded.
                      store('c', none, true, refusal);
                      store('d', none, false, error);
                  },
                  false, error);
            store('e', none, false, error);
            EXPECT_EQ(refusal.message, "Unable to write Polygon to qlf stream.");
            s.close(error);
        }
        ASSERT_TRUE(error.ok()) << error.message;
        const std::string file = bytes->str();
        uint64_t at = 26;
        // This is the order of completion: a is started before b and d but finished after them,
        // and c left nothing. For size 3 the records are 4 bytes long, which puts x at 26, b at
        // 30, d at 34, a at 38 and e at 42.
        for (char letter : {'x', 'b', 'd', 'a', 'e'}) {
            EXPECT_EQ(offsets[letter], at) << letter;
            expected += static_cast<char>(TypeId::Polygon) + std::string(size, letter);
            at += size + 1;
        }
        EXPECT_EQ(offsets['c'], 0u);
        ASSERT_EQ(file.size(), 26 + expected.size());
        EXPECT_TRUE(file.compare(26, expected.size(), expected) == 0);
        EXPECT_EQ(u64_at(file, 10), file.size());
    }
}

TEST_F(QlfTest, NativeReaderNeedsPrototype) {
    auto value = std::make_shared<TestNative>(1, "x");
    ErrorHandler error;
    uint64_t offset = 0;
    std::string file = qlf_file([&](QlfStream& s) { offset = s.store_object(value, true, error); }, error);
    // The file is written with the prototype in place; removing it now shows that it is needed
    // when the object is loaded.
    config.native_prototype.reset();
    auto in = qlf_reader(file, error);
    EXPECT_FALSE(in->load_object<Native>(offset, true, "Native", error));
    EXPECT_EQ(error.message, "Unable to read native object: no native value prototype is set.");
}

TEST_F(QlfTest, CloseTwiceAndWriteAfterClose) {
    ErrorHandler error;
    auto bytes = byte_stream();
    QlfStream s(bytes, AbstractQlfStream::write_mode, error);
    s.store_object(std::make_shared<TestNative>(1, "x"), true, error);
    s.close(error);
    // Keeps the finished bytes, so that the second close and the refused store below can be shown
    // to add nothing.
    std::string once = bytes->str();
    s.close(error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(bytes->str(), once);
    EXPECT_TRUE(s.closed);
    // Closing releases the output, yet config_bytes stays available on the closed stream.
    EXPECT_FALSE(s.stream);
    EXPECT_EQ(s.config_bytes, expected_default_config());
    EXPECT_EQ(s.store_object(std::make_shared<TestNative>(2, "y"), true, error), 0u);
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(bytes->str(), once);
}

TEST_F(QlfTest, FailedOutput) {
    ErrorHandler error;
    auto bytes = byte_stream();
    QlfStream s(bytes, AbstractQlfStream::write_mode, error);
    EXPECT_NE(s.store_object(std::make_shared<TestNative>(1, "x"), true, error), 0u);
    std::string before = bytes->str();
    // Simulates a failing device between two stores. The first record has been accepted, the
    // second must give 0 and report the failure.
    bytes->setstate(std::ios::badbit);
    EXPECT_EQ(s.store_object(std::make_shared<TestNative>(2, "y"), true, error), 0u);
    EXPECT_EQ(error.message, "File I/O error.");
    ErrorHandler close_error;
    s.close(close_error);
    EXPECT_EQ(close_error.message, "File I/O error.");
    EXPECT_EQ(bytes->str(), before) << "neither tables nor a patched header";
    // The size in the header stays 0 until a close succeeds, which marks the file as unfinished;
    // the reader refuses such a size.
    EXPECT_EQ(u64_at(before, 10), 0u);
}

// Content bytes depend on what an object holds, not on which object it is: a and b have different
// identities, different children of equal content, and only a has properties, yet their bytes
// agree. Any identity leaking into these bytes would make equal objects look different.
TEST_F(QlfTest, ContentBytes) {
    auto a = std::make_shared<TestNative>(4, "same", std::make_shared<TestNative>(1, "c"));
    auto b = std::make_shared<TestNative>(4, "same", std::make_shared<TestNative>(1, "c"));
    a->set_properties(sample_properties());
    auto c = std::make_shared<TestNative>(5, "same");
    ErrorHandler error;
    std::string ka = qlf_content_bytes(a, false, false, error);
    std::string kb = qlf_content_bytes(b, false, false, error);
    std::string kc = qlf_content_bytes(c, false, false, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(ka, kb) << "no identifiers, no properties references";
    EXPECT_NE(ka, kc);

    // Header with size patched and table offset 0, then the records.
    EXPECT_EQ(u64_at(kc, 10), kc.size());
    EXPECT_EQ(u64_at(kc, 18), 0u);
    // Spells out the record of c: type 5, value, text and child reference 0. The properties
    // reference that follows the type byte in ordinary files is left out.
    std::ostringstream record;
    write_u8(record, 5);
    write_signed_varint(record, 5);
    write_string(record, "same");
    write_varint(record, 0);
    EXPECT_EQ(kc.substr(26), record.str());

    std::string with_config = qlf_content_bytes(c, false, true, error);
    // The configuration block comes straight after the records with its length, 15, in front, and
    // the table offset stays 0 even then.
    EXPECT_EQ(with_config.substr(26), record.str() + varint_bytes(15) + expected_default_config());
    EXPECT_EQ(u64_at(with_config, 10), with_config.size());
    EXPECT_EQ(u64_at(with_config, 18), 0u);
}

// ---------------------------------------------------------------------------
// Read-side errors

namespace {

struct SampleFile {
    std::string bytes;
    uint64_t off_props = 0;   // explicit Properties record
    uint64_t off_native = 0;  // explicit Native record (with the shared properties)
    uint64_t table = 0;
};

// Gives the read-side tests a file with known positions: the explicit properties come first, at
// 26, then the native values. The stream's own properties are a separate set, so damage to the
// record at 26 does not stop the file from opening.
SampleFile sample_file() {
    SampleFile f;
    ErrorHandler error;
    auto props = sample_properties();
    auto native = std::make_shared<TestNative>(9, "native", std::make_shared<TestNative>(8, "child"));
    native->set_properties(props);
    f.bytes = qlf_file(
        [&](QlfStream& s) {
            f.off_props = s.store_object(props, true, error);
            f.off_native = s.store_object(native, true, error);
            s.set_properties(sample_properties());
        },
        error);
    EXPECT_TRUE(error.ok()) << error.message;
    f.table = u64_at(f.bytes, 18);
    return f;
}

// An empty result means that the file opened without an error.
std::string open_error(const std::string& bytes) {
    ErrorHandler error;
    qlf_reader(bytes, error);
    return error.message;
}

}  // namespace

TEST_F(QlfTest, HeaderErrors) {
    SampleFile f = sample_file();
    ASSERT_EQ(open_error(f.bytes), "");

    // 25 bytes is one short of a header.
    EXPECT_EQ(open_error(f.bytes.substr(0, 25)), "Invalid header size for qlf stream.");
    EXPECT_EQ(open_error(""), "Invalid header size for qlf stream.");

    std::string bad_id = f.bytes;
    bad_id[3] = 'X';
    EXPECT_EQ(open_error(bad_id), "Invalid identifier in qlf stream header.");

    // Writes the version in little-endian order. 0x0107 becomes 07 01, which a check of the low
    // byte alone would take for version 7.
    auto with_version = [&](uint16_t v) {
        std::string b = f.bytes;
        b[8] = static_cast<char>(v & 0xFF);
        b[9] = static_cast<char>(v >> 8);
        return b;
    };
    EXPECT_EQ(open_error(with_version(0)),
              "This qlf file was created with a beta version of zelphane and it is not supported by this release.");
    EXPECT_EQ(open_error(with_version(6)), "This qlf file does not support this function.");
    EXPECT_EQ(open_error(with_version(8)),
              "This qlf file was created with a more recent version of zelphane and cannot be loaded in this "
              "version.");
    EXPECT_EQ(open_error(with_version(0x0107)),
              "This qlf file was created with a more recent version of zelphane and cannot be loaded in this "
              "version.");

    // The size in the header has to match exactly, so one byte too many is refused just like one
    // too few.
    EXPECT_EQ(open_error(f.bytes + "x"), "Invalid qlf stream size.");
    EXPECT_EQ(open_error(f.bytes.substr(0, f.bytes.size() - 1)), "Invalid qlf stream size.");
    std::string unfinished = f.bytes;
    // Reproduces what a writer leaves when it stops before closing: both header fields still 0.
    put_u64(unfinished, 10, 0);
    put_u64(unfinished, 18, 0);
    EXPECT_EQ(open_error(unfinished), "Invalid qlf stream size.");

    // The stream properties reference is one byte, then the count byte.
    std::string count37 = f.bytes;
    // Confirms that the stream properties reference takes one byte here; with a longer one, the
    // change below would hit some other field.
    ASSERT_EQ(count37[f.table + 1], 36);
    count37[f.table + 1] = 37;
    EXPECT_EQ(open_error(count37), "Invalid type version table size: corrupted or invalid file.");

    std::string bad_table = f.bytes;
    // The first offset points just behind the last byte, where nothing can be read; the second, 3,
    // points into the header itself.
    put_u64(bad_table, 18, bad_table.size());
    EXPECT_EQ(open_error(bad_table), "Unable to read header from qlf stream.");
    put_u64(bad_table, 18, 3);
    EXPECT_EQ(open_error(bad_table), "Unable to read header from qlf stream.");
}

TEST_F(QlfTest, HugeCountsAreRefused) {
    // A file of header and tables only, with each count in turn made huge.
    auto build = [](uint64_t objects, uint64_t explicit_count, uint64_t config_size) {
        std::ostringstream out;
        // The length is given because the identifier ends with a NUL, which streaming the literal
        // would drop.
        out.write("TRUVQLF\0", 8);
        write_u16(out, 7);
        write_u64(out, 0);
        write_u64(out, 26);
        write_varint(out, 0);
        write_u8(out, 36);
        out << std::string(36, '\0');
        write_varint(out, objects);
        write_varint(out, explicit_count);
        write_varint(out, config_size);
        std::string bytes = out.str();
        // The size can be filled in only once the varints have been written, since their lengths
        // vary with the counts.
        put_u64(bytes, 10, bytes.size());
        return bytes;
    };
    EXPECT_EQ(open_error(build(0, 0, 0)), "");
    EXPECT_EQ(open_error(build(1ull << 60, 0, 0)), "Unable to read header from qlf stream.");
    EXPECT_EQ(open_error(build(0, std::numeric_limits<uint64_t>::max(), 0)), "Unable to read header from qlf stream.");
    EXPECT_EQ(open_error(build(0, 0, 0xFFFFFFFFull)), "Unable to read header from qlf stream.");
    // Only the low 32 bits of the configuration length count.
    EXPECT_EQ(open_error(build(0, 0, 1ull << 32)), "");

    // A type-version count of 10 leaves ids 11 to 36 at version 0.
    std::ostringstream out;
    out.write("TRUVQLF\0", 8);
    write_u16(out, 7);
    write_u64(out, 0);
    write_u64(out, 26);
    write_varint(out, 0);
    write_u8(out, 10);
    out << std::string(10, '\3');
    write_varint(out, 0);
    write_varint(out, 0);
    write_varint(out, 0);
    std::string bytes = out.str();
    put_u64(bytes, 10, bytes.size());
    ErrorHandler error;
    auto in = qlf_reader(bytes, error);
    EXPECT_TRUE(error.ok()) << error.message;
    // The array is indexed by type id: the ten stored versions fill ids 1 to 10, so id 10 is the
    // last with a 3.
    EXPECT_EQ(in->type_versions[10], 3);
    EXPECT_EQ(in->type_versions[11], 0);
    EXPECT_EQ(in->type_versions[36], 0);
}

TEST_F(QlfTest, LoaderErrors) {
    SampleFile f = sample_file();
    {
        ErrorHandler error;
        auto in = qlf_reader(f.bytes, error);
        // The type in the object table is compared with the requested one; the class version in
        // the message comes from the file's version table, where Native has 0.
        EXPECT_FALSE(in->load_object<Properties>(f.off_native, true, "Properties", error));
        EXPECT_EQ(error.message, "Expected type 'Properties <= 1' , found 'Native == 0'.");
    }
    {
        // Properties stored with a newer class version than the reader knows.
        // The stream's own properties are loaded (and refused) when the file
        // is opened.
        std::string newer = f.bytes;
        // Skips the properties reference, the version count and the version of type id 1 to reach
        // that of type id 2.
        newer[f.table + 1 + 1 + 1] = 2;  // entry of type id 2
        ErrorHandler error;
        auto in = qlf_reader(newer, error);
        EXPECT_EQ(error.message, "Expected type 'Properties <= 1' , found 'Properties == 2'.");
        // A fresh handler shows that this load reports the version by itself, not through the
        // error left from opening.
        ErrorHandler load_error;
        EXPECT_FALSE(in->load_object<Properties>(f.off_props, true, "Properties", load_error));
        EXPECT_EQ(load_error.message, "Expected type 'Properties <= 1' , found 'Properties == 2'.");
    }
    {
        ErrorHandler error;
        auto in = qlf_reader(f.bytes, error);
        // Whether the object is required matters only for offset 0: required gives an error,
        // optional gives a quiet null. An offset that is not in the file is an error either way,
        // as the calls with 500 (0x1f4) show.
        EXPECT_FALSE(in->load_object<Native>(0, true, "Native", error));
        EXPECT_EQ(error.message, "Native required, but no location provided. Invalid qlf file.");
        ErrorHandler error2;
        EXPECT_FALSE(in->load_object<Native>(0, true, nullptr, error2));
        EXPECT_EQ(error2.message, "Object required, but no location provided. Invalid qlf file.");
        ErrorHandler error3;
        EXPECT_FALSE(in->load_object<Native>(0, false, "Native", error3));
        EXPECT_TRUE(error3.ok());
        ErrorHandler error4;
        EXPECT_FALSE(in->load_object<Native>(500, false, "Component", error4));
        EXPECT_EQ(error4.message, "Component not found in data: unknown location 0x1f4");
        ErrorHandler error5;
        EXPECT_FALSE(in->load_object<Native>(500, false, nullptr, error5));
        EXPECT_EQ(error5.message, "Object not found in data: unknown location 0x1f4");
    }
    {
        // The explicit Properties record at 26 refers to itself as its own
        // properties.
        ASSERT_EQ(f.off_props, 26u);
        std::string self = f.bytes;
        ASSERT_EQ(self[27], 0);
        // Byte 27 is the record's properties reference, and 26 fits in its one byte, so the record
        // now names itself.
        self[27] = 26;
        ErrorHandler error;
        auto in = qlf_reader(self, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_FALSE(in->load_object<Properties>(26, true, "Properties", error));
        // Reported from the nested load of the reference, which passes no type name and so says
        // Object. The second attempt is refused directly and uses the name given by the caller.
        EXPECT_EQ(error.message, "Object at 0x1a is self-referencing. Invalid file.");
        ErrorHandler again;
        EXPECT_FALSE(in->load_object<Properties>(26, true, "Properties", again));
        EXPECT_EQ(again.message, "Properties at 0x1a is self-referencing. Invalid file.");
    }
}

// Loading a child happens inside the load of its parent, so a long chain in a file could use up
// the call stack. A chain of exactly max_load_depth objects must load, and one more must be
// refused with an error.
TEST_F(QlfTest, DeepChainsLoadUpToTheLimit) {
    auto build_chain = [](int depth) {
        std::shared_ptr<Native> top;
        // Each new object takes the previous top as its child, so the result has depth objects
        // with the last one created on top.
        for (int i = 0; i < depth; ++i) top = std::make_shared<TestNative>(i, "", top);
        return top;
    };
    auto release_chain = [](std::shared_ptr<Native> top) {
        // Iteratively, so the destructors do not recurse.
        while (top) {
            // The next object is held before the link is cut; without that, resetting child would
            // free the rest of the chain recursively.
            auto next = std::static_pointer_cast<TestNative>(top)->child;
            std::static_pointer_cast<TestNative>(top)->child.reset();
            top = next;
        }
    };
    for (int depth : {QlfStream::max_load_depth, QlfStream::max_load_depth + 1}) {
        auto top = build_chain(depth);
        ErrorHandler error;
        uint64_t offset = 0;
        std::string file = qlf_file([&](QlfStream& s) { offset = s.store_object(top, true, error); }, error);
        // Writing accepts both depths; the limit applies to loading.
        ASSERT_TRUE(error.ok()) << error.message;
        release_chain(top);
        auto in = qlf_reader(file, error);
        auto back = in->load_object<Native>(offset, true, "Native", error);
        if (depth <= QlfStream::max_load_depth) {
            EXPECT_TRUE(error.ok()) << error.message;
            EXPECT_TRUE(back);
        } else {
            EXPECT_FALSE(back);
            EXPECT_NE(error.message.find("is nested too deeply. Invalid file."), std::string::npos) << error.message;
        }
        release_chain(back);
        // The stream keeps its own pointers to the loaded objects. Cutting the links here keeps
        // their destruction from running down a chain, also when the load failed and back is null.
        in->loaded_objects.visit([](uint64_t, const QlfOffsetIndex::Entry& entry) {
            if (auto t = std::dynamic_pointer_cast<TestNative>(entry.object)) t->child.reset();
        });
    }
}

namespace {

// Opens the bytes and loads every listed object; every load must end with an
// object or a reported error (or an object of another class cached under
// that offset).
void open_and_load_everything(const std::string& bytes, size_t& opened, size_t& refused) {
    ErrorHandler error;
    auto in = qlf_reader(bytes, error);
    ++opened;
    if (error.has_error()) {
        ++refused;
        return;
    }
    // The offsets are copied first because loading changes the entries of the index that visit
    // walks through.
    std::vector<std::pair<uint64_t, uint8_t>> entries;
    in->loaded_objects.visit(
        [&](uint64_t offset, const QlfOffsetIndex::Entry& entry) { entries.emplace_back(offset, entry.type); });
    for (const auto& e : in->explicit_entries) entries.emplace_back(e.offset, e.type);
    // An offset behind the end of the file, which no record can have.
    entries.emplace_back(bytes.size() + 3, 5);
    for (const auto& [offset, type] : entries) {
        ErrorHandler load_error;
        if (type == 2) {
            // An empty pointer is a reported error or a set without entries.
            in->load_object<Properties>(offset, true, "Properties", load_error);
            continue;
        }
        auto n = in->load_object<Native>(offset, true, "Native", load_error);
        // A null result without a report is allowed in one case only: the offset was loaded
        // before, as a dependency perhaps, and holds an object that is not a Native.
        if (!n && !load_error.has_error()) {
            const auto* cached = in->loaded_objects.find(offset);
            ASSERT_NE(cached, nullptr);
            EXPECT_TRUE(cached->object && !dynamic_cast<Native*>(cached->object.get()))
                << "offset " << offset << " type " << int(cached->type);
        }
        ErrorHandler other;
        // Asks for the other class without requiring an object. The result is ignored; the call
        // just has to come back.
        in->load_object<Properties>(offset, false, nullptr, other);
    }
    in->close(error);
}

struct Damage {
    size_t opened = 0, refused = 0;
};

// Truncates the file at, and corrupts it in, every `step`-th byte position;
// counts the files opened and those whose header was refused.
Damage truncate_and_corrupt(const std::string& valid, size_t step) {
    size_t opened = 0, refused = 0;
    for (size_t i = 0; i < valid.size(); i += step) {
        std::string truncated = valid.substr(0, i);
        open_and_load_everything(truncated, opened, refused);
        // From 26 on the header is complete and its size field can be patched. With a matching
        // size the file gets past the size check, so the cut reaches the table and record readers.
        if (i >= 26) {
            put_u64(truncated, 10, i);  // a consistent size: the tables or records run off the end
            open_and_load_everything(truncated, opened, refused);
        }
        const auto original = static_cast<unsigned char>(valid[i]);
        // Flips all the bits, then tries the extremes, the sign bit and a small change. A
        // replacement can equal the original byte, in which case the file is unchanged and simply
        // opens; 0xFF + 1 wraps to 0 in the cast.
        for (unsigned replacement : {original ^ 0xFFu, 0u, 0xFFu, 0x80u, original + 1u}) {
            std::string corrupt = valid;
            corrupt[i] = static_cast<char>(replacement);
            open_and_load_everything(corrupt, opened, refused);
        }
    }
    return {opened, refused};
}

}  // namespace

// Truncates and corrupts a valid file at every byte position: opening and
// loading every listed object must end with a result or a reported error,
// never a crash, a hang or a huge allocation.
TEST_F(QlfTest, TruncatedAndCorruptFilesNeverCrash) {
    // Gives the configuration block a reference that is not 0, so that damage also hits a
    // reference in use there.
    config.default_kwargs = std::make_shared<TestNative>(1, "kwargs");
    const std::string bytes = sample_file().bytes;
    const Damage damage = truncate_and_corrupt(bytes, 1);
    // Each position: one truncation, one with a consistent size past the header, five corruptions.
    EXPECT_EQ(damage.opened, bytes.size() * 7 - 26);
    // Broken headers are refused, yet most damage leaves a file that opens.
    EXPECT_GT(damage.refused, 0u);
    // Were most files refused on opening, the loops over the records would hardly run and the test
    // would say little.
    EXPECT_LT(damage.refused, damage.opened / 2);
}

// The same over a file whose counts and lengths exceed the small sizes that
// are read without a size check (every 13th position).
TEST_F(QlfTest, TruncatedAndCorruptLargeRecordsNeverCrash) {
    auto big = std::make_shared<Properties>();
    big->entries["text"].push_back(PropertyValue(std::string(5000, 'x')));
    big->entries[std::string(4200, 'k')].push_back(
        PropertyValue(PropertyValue::List{PropertyScalar{std::string(4300, 'l')}}));
    auto native = std::make_shared<TestNative>(1, std::string(4500, 'n'), std::make_shared<TestNative>(2, "c"));
    native->set_properties(big);
    ErrorHandler error;
    std::string file = qlf_file([&](QlfStream& s) { s.store_object(native, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The four long texts add up to 18000 bytes, so a smaller file would mean that one of them was
    // lost.
    ASSERT_GT(file.size(), 14000u);
    const Damage damage = truncate_and_corrupt(file, 13);
    // Seven files a position, less the sized truncations of positions 0 and 13.
    EXPECT_EQ(damage.opened, (file.size() + 12) / 13 * 7 - 2);
    EXPECT_GT(damage.refused, 0u);
    EXPECT_LT(damage.refused, damage.opened / 2);
}

// ---------------------------------------------------------------------------
// Files on disk

// The input steps the loaders take, on a file read into memory and on the
// same file read through the file stream: every value and every state agree,
// at the end of the input, before its start and after a failure. (Past the
// end the two differ: a file stream lets a seek go there.)
TEST_F(QlfTest, InputStepsAgreeInMemoryAndThroughTheFile) {
    auto dir = std::filesystem::temp_directory_path() / ("qlf_steps_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "steps.qlf").string();
    ErrorHandler error;
    {
        QlfStream out(path, AbstractQlfStream::write_mode, error);
        out.store_object(std::make_shared<TestNative>(-3, "steps"), true, error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    const auto size = static_cast<std::streamoff>(std::filesystem::file_size(path));

    enum Op { seek, read, peek, clear, varint, eof };
    // The argument counts for seek and is ignored by the other steps. The order matters, since
    // each step starts from the position and state the one before it left, including seeks made
    // straight after a read and reads on a failed stream.
    const std::pair<Op, std::streamoff> steps[] = {
        {seek, 26},       {peek, 0},        {read, 0},  {peek, 0},         {varint, 0},      {seek, size - 1},
        {peek, 0},        {read, 0},        {peek, 0},  {read, 0},         {clear, 0},       {seek, size},
        {read, 0},        {clear, 0},       {seek, 0},  {read, 0},         {seek, size},     {peek, 0},
        {read, 0},        {clear, 0},       {seek, -1}, {read, 0},         {clear, 0},       {seek, size - 2},
        {varint, 0},      {varint, 0},      {clear, 0}, {seek, size - 1},  {varint, 0},      {clear, 0},
        {seek, 0},        {peek, 0},        {read, 0},  {seek, 30},        {seek, -1},       {read, 0},
        {peek, 0},        {clear, 0},       {seek, 30}, {eof, 0},          {peek, 0},        {clear, 0},
        {eof, 0},         {read, 0},        {clear, 0}, {eof, 0},          {varint, 0},
    };
    std::vector<std::vector<int64_t>> seen(2);
    const uint64_t saved_limit = AbstractQlfStream::in_memory_limit;
    for (int through_file : {0, 1}) {
        // A limit of 0 makes the opening code use the file stream; the default reads this small
        // file into memory. The limit is static and shared by the other tests, so it is put back
        // after the loop.
        AbstractQlfStream::in_memory_limit = through_file ? 0 : saved_limit;
        auto stream = std::dynamic_pointer_cast<QlfStream>(open_qlf_for_reading(path, error));
        ASSERT_TRUE(stream && error.ok()) << error.message;
        ASSERT_EQ(stream->memory_input() == nullptr, through_file == 1);
        // Opening has read up to the end of the tables, so the state is reset to give both runs
        // the same start.
        stream->stream->clear();
        auto& out = seen[through_file];
        for (const auto& [op, argument] : steps) {
            int64_t value = 0;
            if (op == seek) stream->seek_cleared_input(argument);
            if (op == read) value = stream->read_u8();
            if (op == peek) value = stream->peek_byte();
            if (op == clear) stream->stream->clear();
            // Sets the end-of-file state without a failure, a condition in which good() is false
            // and fail() is false as well.
            if (op == eof) stream->stream->setstate(std::ios::eofbit);
            if (op == varint) value = static_cast<int64_t>(read_varint(*stream));
            out.push_back(value);
            out.push_back(stream->stream->rdstate());
            out.push_back(stream->good());
            // The position is asked for only while the stream has not failed; -2 stands for failed
            // and cannot be confused with a real position or with -1.
            out.push_back(stream->stream->fail() ? -2 : stream->cleared_input_position());
        }
    }
    AbstractQlfStream::in_memory_limit = saved_limit;
    for (size_t i = 0; i < seen[0].size(); ++i)
        ASSERT_EQ(seen[0][i], seen[1][i]) << "step " << i / 4 << ", item " << i % 4;
    std::filesystem::remove_all(dir);
}

TEST_F(QlfTest, FilesOnDisk) {
    auto dir = std::filesystem::temp_directory_path() / ("qlf_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "design.qlf").string();

    auto value = std::make_shared<TestNative>(42, "disk");
    value->set_properties(sample_properties());
    ErrorHandler error;
    uint64_t offset = 0;
    {
        // Never closed: the destructor finishes the file.
        QlfStream out(path, AbstractQlfStream::write_mode, error);
        offset = out.store_object(value, true, error);
    }
    ASSERT_TRUE(error.ok()) << error.message;

    // Read into memory, and (with the limit at 0) through the file stream.
    const uint64_t saved_limit = AbstractQlfStream::in_memory_limit;
    for (uint64_t limit : {saved_limit, uint64_t{0}}) {
        AbstractQlfStream::in_memory_limit = limit;
        auto in = open_qlf_for_reading(path, error);
        ASSERT_TRUE(error.ok()) << error.message;
        // Shows which way was taken: the input is an fstream only when the limit of 0 kept the
        // file out of memory.
        EXPECT_EQ(dynamic_cast<std::fstream*>(in->stream.get()) != nullptr, limit == 0);
        auto stream = std::dynamic_pointer_cast<QlfStream>(in);
        ASSERT_TRUE(stream);
        auto back = std::dynamic_pointer_cast<TestNative>(stream->load_object<Native>(offset, true, "Native", error));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->text, "disk");
        EXPECT_EQ(*back->properties(), *value->properties());
        ASSERT_EQ(stream->explicit_entries.size(), 1u);
        EXPECT_EQ(stream->peek_byte(), 0) << "the input is at the end of the tables";
        in->close(error);
        EXPECT_FALSE(in->stream);
    }
    AbstractQlfStream::in_memory_limit = saved_limit;

    // Writing again truncates.
    {
        QlfStream out(path, AbstractQlfStream::write_mode, error);
        out.close(error);
    }
    // The new file has no objects and comes to 82 bytes, the size of a bare file, so nothing of
    // the earlier contents is left.
    EXPECT_LT(std::filesystem::file_size(path), 100u);

    // A version-6 file.
    {
        std::string bytes;
        std::ifstream(path, std::ios::binary) >> std::noskipws;
        std::ifstream file(path, std::ios::binary);
        // The contents are read in full before the same path is opened for writing, which empties
        // it.
        bytes.assign(std::istreambuf_iterator<char>(file), {});
        bytes[8] = 6;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // The current stream refuses it; opening gives it to the reader of older
    // files, which does not find their layout in it.
    ErrorHandler old;
    QlfStream current(path, AbstractQlfStream::read_mode, old);
    EXPECT_EQ(old.message, "This qlf file does not support this function.");
    ErrorHandler older;
    auto old_stream = open_qlf_for_reading(path, older);
    EXPECT_TRUE(std::dynamic_pointer_cast<Qlf6Stream>(old_stream));
    EXPECT_EQ(older.message, "Unable to read header from qlf stream.");

    ErrorHandler missing;
    std::string missing_path = (dir / "missing.qlf").string();
    // The opening function returns null for a missing file, while the constructor below cannot and
    // reports through the handler alone.
    EXPECT_FALSE(open_qlf_for_reading(missing_path, missing));
    EXPECT_EQ(missing.message, "Unable to open '" + missing_path + "'.");
    ErrorHandler missing2;
    QlfStream direct(missing_path, AbstractQlfStream::read_mode, missing2);
    EXPECT_EQ(missing2.message, "Unable to open '" + missing_path + "'.");

    std::filesystem::remove_all(dir);
}

// A write that fails at any stage must leave the previous file as it was, with nothing else in the
// directory. The output is cut by a size limit in two places, during a store and during the close,
// and then a record is refused.
TEST_F(QlfTest, FileWriteCutShortOrRefusedKeepsTheOldFile) {
    auto dir = std::filesystem::temp_directory_path() / ("qlf_cut_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "design.qlf").string();
    std::ofstream(path, std::ios::binary) << "old";
    // One record larger than the stream's buffer, and one that only the
    // close writes out.
    for (size_t size : {size_t{200000}, size_t{2000}}) {
        ErrorHandler error;
        {
            // Declared before the stream, so it is still in force when the stream is closed and
            // destroyed.
            FileSizeLimit limit(1000);
            QlfStream out(path, AbstractQlfStream::write_mode, error);
            out.store_object(std::make_shared<TestNative>(1, std::string(size, 'x')), true, error);
            out.close(error);
        }
        // The file, where its output stopped, and why.
        EXPECT_EQ(error.message, "qlf file " + path + " at byte 1000: " + std::strerror(EFBIG)) << size;
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
        // One directory entry, the old file, means that no partial output was left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    }
    // A record refused on the way: the close leaves the old file too.
    ErrorHandler refused;
    {
        QlfStream out(path, AbstractQlfStream::write_mode, refused);
        out.store_object(std::make_shared<TestNative>(1, "kept"), true, refused);
        auto bad = std::make_shared<TestNative>(2, "bad");
        bad->fail_write = true;
        // The record before this one was stored without trouble, yet one refused record is enough
        // for the close to keep the old file.
        out.store_object(bad, true, refused);
        out.close(refused);
    }
    EXPECT_FALSE(refused.ok());
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::filesystem::remove_all(dir);
}
