// Media: the pair's lookup, equality, copies and text, the byte-form
// conventions, and the stored forms of media and pairs (through a fake
// medium; the Python bridge is tested from Python).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "medium_support.hpp"
#include "object/Properties.hpp"
#include "technology/MediumFiles.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// An owner of a pair, as extrusion specifications and technologies are.
class PairOwner : public BaseType {
public:
    // The owner borrows the Terminal type id, so qlf_read has to ask for that same id when it
    // reads the head.
    PairOwner() : BaseType(TypeId::Terminal) {}
    Media media;
};

// The head goes out first and the media follow, and qlf_read takes them back in that order. The
// result of the media write is passed on, so a medium that fails makes its owner fail too.
bool qlf_write(QlfStream& stream, std::ostream& out, const PairOwner& owner, ErrorHandler& error) {
    stream.write_object_header(out, owner, 0, error);
    return qlf_write_media(stream, out, owner.media, error);
}

// The unnamed pointer carries no data; its type selects this overload. A wrong head or a failed
// pair gives null, so a half-read owner is not handed out.
std::shared_ptr<PairOwner> qlf_read(QlfStream& stream, ErrorHandler& error, PairOwner*) {
    auto owner = std::make_shared<PairOwner>();
    if (!stream.read_object_header(static_cast<uint8_t>(TypeId::Terminal), 0, owner->properties(), error))
        return nullptr;
    return qlf_read_media(stream, owner->media, error) ? owner : nullptr;
}

// Builds a medium record by hand: type 6, a zero, the stated byte count and then the data, which
// need not agree with that count. The load is expected to fail, and its message is the result.
std::string medium_load_error(uint64_t count, const std::string& data) {
    std::ostringstream record;
    write_u8(record, 6);
    write_varint(record, 0);
    write_varint(record, count);
    record << data;
    ErrorHandler error;
    auto stream = qlf_reader(file_with_record(record.str(), 6, 0), error);
    // Opening the file has to succeed, or the message returned below could come from the reader
    // and not from the medium.
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_FALSE(stream->load_object<Medium>(26, true, "Medium", error));
    return error.message;
}

std::shared_ptr<Properties> tagged(const std::string& text) {
    auto p = std::make_shared<Properties>();
    p->entries["tag"] = {PropertyValue(text)};
    return p;
}

// Never equal, not even to itself.
struct Incomparable : FakeMedium {
    bool equals(const Medium&) const override { return false; }
};

}  // namespace

TEST(Media, LookupCountAndText) {
    auto a = fake_medium("a"), b = fake_medium("b");
    struct Case {
        Media media;
        int count;
        std::shared_ptr<Medium> optical_lookup, electrical_lookup;
        std::string repr, text;
    };
    // An optical medium alone prints bare, while an electrical one alone keeps its key, so the two
    // texts differ. One medium in both slots counts as 2.
    const Case cases[] = {
        {{a, nullptr}, 1, a, a, "Fake(a)", "fake a"},
        {{nullptr, b}, 1, nullptr, b, R"({"electrical": Fake(b)})", R"({"electrical": fake b})"},
        {{a, b}, 2, a, b, R"({"optical": Fake(a), "electrical": Fake(b)})", R"({"optical": fake a, "electrical": fake b})"},
        {{a, a}, 2, a, a, R"({"optical": Fake(a), "electrical": Fake(a)})", R"({"optical": fake a, "electrical": fake a})"},
        {{}, 0, nullptr, nullptr, "{}", "{}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.media.count(), c.count) << c.repr;
        EXPECT_EQ(c.media.get(0), c.optical_lookup) << c.repr;
        EXPECT_EQ(c.media.get(1), c.electrical_lookup) << c.repr;
        EXPECT_EQ(c.media.get(2), nullptr) << c.repr;
        EXPECT_EQ(c.media.str(true), c.repr);
        EXPECT_EQ(c.media.str(false), c.text);
    }
}

TEST(Media, EqualityGoesThroughTheMedia) {
    auto a = fake_medium("a");
    EXPECT_TRUE((Media{a, nullptr} == Media{fake_medium("a"), nullptr}));
    EXPECT_FALSE((Media{a, nullptr} == Media{}));
    EXPECT_FALSE((Media{} == Media{a, nullptr}));
    // The slot is part of the value: the same medium as optical and as electrical makes two
    // different pairs.
    EXPECT_FALSE((Media{a, nullptr} == Media{nullptr, a}));
    EXPECT_FALSE((Media{a, fake_medium("b")} == Media{a, fake_medium("c")}));
    EXPECT_TRUE((Media{} == Media{}));
    // Never by address alone.
    auto never = std::make_shared<Incomparable>();
    EXPECT_FALSE((Media{never, nullptr} == Media{never, nullptr}));
}

TEST(Media, CopiesShareNothing) {
    auto a = fake_medium("a");
    ErrorHandler error;
    Media copy = Media{a, a}.copy(error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(copy.optical && copy.electrical);
    EXPECT_NE(copy.optical, a);
    EXPECT_NE(copy.electrical, a);
    EXPECT_TRUE((copy == Media{a, a}));
    EXPECT_FALSE(Media{}.copy(error).count());

    auto stuck = fake_medium("s");
    stuck->fail_copy = true;
    // The failed slot stays empty while the optical copy remains in the result. A partial pair can
    // come back, so the error has to be checked, not just the slots.
    Media partial = Media{a, stuck}.copy(error);
    EXPECT_EQ(error.message, "Unable to copy medium.");
    EXPECT_TRUE(partial.optical);
    EXPECT_FALSE(partial.electrical);
}

TEST(MediumBytes, HashFoldsEveryByte) {
    uint64_t h = 0;
    // Folds the bytes of "abc" in order, each mixed with shifts of the hash so far, starting from
    // 0. Unsigned arithmetic wraps, so overflow is well defined. With no bytes the starting 0 is
    // the result.
    for (uint64_t b : {0x61u, 0x62u, 0x63u}) h ^= (h >> 2) + (h << 6) + b + 0x517CC1B727220A95ull;
    EXPECT_EQ(medium_bytes_hash("abc"), h);
    EXPECT_EQ(medium_bytes_hash(""), 0u);
    EXPECT_NE(medium_bytes_hash("abd"), h);
}

TEST(MediumBytes, JsonFormsOfByteForms) {
    using namespace std::string_literals;
    // Two zero bytes carry a JSON text; anything else is base64 of all bytes.
    EXPECT_EQ(medium_bytes_to_json("\0\0{\"b\": [1, 2.5], \"a\": \"\xc3\xa9\"}"s),
              json::parse("{\"a\": \"\xc3\xa9\", \"b\": [1, 2.5]}"));
    EXPECT_EQ(medium_bytes_to_json("\x01\x02"s), json("AQI="));
    // One zero byte is too short for the marker, and a zero followed by 1 does not match it, so
    // both become base64. The s suffix keeps the zero bytes; a plain literal would be cut at the
    // first one.
    EXPECT_EQ(medium_bytes_to_json("\0"s), json("AA=="));
    EXPECT_EQ(medium_bytes_to_json("\0\x01z"s), json("AAF6"));
    // Once the marker is there, the whole rest has to parse. An unfinished text or trailing
    // characters throw and do not fall back to base64.
    EXPECT_THROW(medium_bytes_to_json("\0\0{\"a\":"s), json::parse_error);
    EXPECT_THROW(medium_bytes_to_json("\0\0[1] x"s), json::parse_error);
    // nlohmann's parse_error does not derive from std::runtime_error, so 100000 nested brackets
    // are refused with a different exception than a syntax error.
    EXPECT_THROW(medium_bytes_to_json("\0\0"s + std::string(100000, '[')), std::runtime_error);

    std::string bytes;
    bool keep = false;
    ASSERT_TRUE(medium_json_to_bytes(json("AAF6"), bytes, keep));
    EXPECT_EQ(bytes, "\0\x01z"s);
    EXPECT_TRUE(keep);
    // The bytes come out compact and with sorted keys, since nlohmann's default object is an
    // ordered map. keep turns false for an object, where the base64 string above had set it to
    // true.
    ASSERT_TRUE(medium_json_to_bytes(json::parse(R"({"b": [1], "a": null})"), bytes, keep));
    EXPECT_EQ(bytes, "\0\0{\"a\":null,\"b\":[1]}"s);
    EXPECT_FALSE(keep);
    EXPECT_EQ(medium_bytes_to_json(bytes), json::parse(R"({"a": null, "b": [1]})"));
    EXPECT_FALSE(medium_json_to_bytes(json("not base64!"), bytes, keep));
}

TEST(MediumFiles, JsonForm) {
    // The scope has to exist before a medium is read, because reading goes through its prototype,
    // which also counts the reads.
    MediumPrototypeScope scope;
    ErrorHandler error;
    Store store(error);
    auto medium = fake_medium("\x01\x02");
    medium->set_properties(tagged("core"));
    json form = json_write(store, *medium, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(form["medium"], "AQI=");
    EXPECT_EQ(form["type"], 6);
    EXPECT_EQ(form["type_version"], "0.0");
    // The null Medium pointer selects the overload. The cast back to FakeMedium shows that the
    // prototype's own kind was created.
    auto back = std::dynamic_pointer_cast<FakeMedium>(json_read(store, form, error, static_cast<Medium*>(nullptr)));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->material, "\x01\x02");
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *medium->properties());

    medium->set_properties(nullptr);
    form = json_write(store, *medium, error);
    EXPECT_TRUE(form["properties"].is_null());
    back = std::dynamic_pointer_cast<FakeMedium>(json_read(store, form, error, static_cast<Medium*>(nullptr)));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->properties());
}

TEST(MediumFiles, JsonFailures) {
    MediumPrototypeScope scope;
    ErrorHandler store_error;
    Store store(store_error);
    auto read = [&](const json& form, std::string& message) {
        // A fresh handler for each call keeps an earlier failure out of the next message.
        ErrorHandler error;
        auto medium = json_read(store, form, error, static_cast<Medium*>(nullptr));
        message = error.message;
        return medium;
    };
    std::string message;
    const json good = json::parse(R"({"medium": "YQ==", "properties": null, "type": 6, "type_version": "0.0"})");
    json other = good;
    other["type"] = 7;
    EXPECT_FALSE(read(other, message));
    EXPECT_EQ(message, "Expected type 'Medium', found 'LayerSpec'.");
    other["type"] = 99;
    EXPECT_FALSE(read(other, message));
    EXPECT_EQ(message, "Expected type 'Medium', found ''.");
    EXPECT_EQ(scope.prototype->reads, 0) << "another type never reaches the prototype";

    json corrupt = good;
    corrupt["medium"] = "Y29ycnVwdA==";  // "corrupt"
    EXPECT_FALSE(read(corrupt, message));
    EXPECT_EQ(message, "Error in object deserialization.");
    // Text that is not base64 ends in the same message as bytes the medium refuses, so the message
    // does not tell the two apart.
    corrupt["medium"] = "@@@";
    EXPECT_FALSE(read(corrupt, message));
    EXPECT_EQ(message, "Error in object deserialization.");

    // A missing key is thrown as an nlohmann exception and not put into the ErrorHandler, so
    // callers of json_read face two ways of failing.
    for (const char* key : {"medium", "properties", "type"}) {
        json missing = good;
        missing.erase(key);
        EXPECT_THROW(read(missing, message), json::out_of_range) << key;
    }
    EXPECT_THROW(read(json::array(), message), json::type_error);

    ErrorHandler error;
    auto mute = fake_medium("m");
    mute->fail_write = true;
    EXPECT_TRUE(json_write(store, *mute, error).is_null());
    EXPECT_EQ(error.message, "Error in object serialization.");
}

TEST(MediumFiles, PairJsonForm) {
    MediumPrototypeScope scope;
    ErrorHandler error;
    Store store(error);
    // The empty slot is written as null and not left out, because reading demands both keys.
    // "bw==" is base64 of the single byte "o".
    json pair = media_to_json(store, Media{fake_medium("o"), nullptr}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(pair["electrical"].is_null());
    EXPECT_EQ(pair["optical"]["medium"], "bw==");
    EXPECT_EQ(pair.size(), 2u);

    // The pair starts out filled to show that reading replaces both slots: "y" has to give way to
    // null.
    Media media{fake_medium("x"), fake_medium("y")};
    ASSERT_TRUE(media_from_json(store, pair, media, error)) << error.message;
    EXPECT_TRUE((media == Media{fake_medium("o"), nullptr}));
    ASSERT_TRUE(media_from_json(store, json::parse(R"({"optical": null, "electrical": null})"), media, error));
    EXPECT_EQ(media.count(), 0);

    // Both keys are required, even when the other one is there; nothing is
    // read before that is known.
    media = Media{fake_medium("x"), nullptr};
    const int reads = scope.prototype->reads;
    json half = pair;
    half.erase("electrical");
    EXPECT_THROW(media_from_json(store, half, media, error), json::out_of_range);
    EXPECT_EQ(scope.prototype->reads, reads);
    EXPECT_TRUE((media == Media{fake_medium("x"), nullptr})) << "left as it was";

    // The optical half is valid and the electrical one holds the bytes "corrupt". Neither slot may
    // change unless both can be read.
    json broken = pair;
    broken["electrical"] = pair["optical"];
    broken["electrical"]["medium"] = "Y29ycnVwdA==";
    EXPECT_FALSE(media_from_json(store, broken, media, error));
    EXPECT_EQ(error.message, "Error in object deserialization.");
    EXPECT_TRUE((media == Media{fake_medium("x"), nullptr}));
}

TEST(MediumFiles, PairRecordsStoreEachMediumOnce) {
    MediumPrototypeScope scope;
    auto shared = fake_medium("shared");
    shared->set_properties(tagged("p"));
    auto owner = std::make_shared<PairOwner>();
    owner->media = {shared, shared};
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string file = qlf_file(
        [&](QlfStream& stream) {
            offset = stream.store_object(owner, true, error);
            int media_records = 0;
            // Type 6 is the medium's. Both slots point to one object, and storing it a second time
            // would make this count 2.
            for (const auto& entry : stream.written_objects) media_records += entry.second.type == 6;
            EXPECT_EQ(media_records, 1);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;

    auto back = qlf_load<PairOwner>(file, offset, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->media.optical, back->media.electrical) << "one medium, loaded once";
    EXPECT_TRUE(back->media == owner->media);
    ASSERT_TRUE(back->media.optical->properties());
    EXPECT_EQ(*back->media.optical->properties(), *shared->properties());

    // The flags byte follows the owner's head: 0x03 here; with only an
    // electrical medium 0x02, and the optical slot reads back empty.
    owner->media = {nullptr, fake_medium("e")};
    const std::string electrical = qlf_file([&](QlfStream& s) { offset = s.store_object(owner, true, error); }, error);
    // The owner's head takes two bytes here, so the flags stand at offset + 2. Bit 0 marks the
    // optical medium and bit 1 the electrical one, so both together give 1 + 2 = 3.
    EXPECT_EQ(static_cast<uint8_t>(electrical[offset + 2]), 0x02);
    back = qlf_load<PairOwner>(electrical, offset, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_FALSE(back->media.optical);
    EXPECT_TRUE(back->media == owner->media);
}

TEST(MediumFiles, FailedWriteLeavesNoRecord) {
    MediumPrototypeScope scope;
    auto mute = fake_medium("m");
    mute->fail_write = true;
    auto owner = std::make_shared<PairOwner>();
    owner->media = {fake_medium("fine"), mute};
    ErrorHandler error;
    const std::string file = qlf_file(
        [&](QlfStream& stream) {
            // A failed store answers 0 in place of an offset. The optical medium is already
            // written when the electrical one fails, which is why one complete record remains.
            EXPECT_EQ(stream.store_object(owner, true, error), 0u);
            EXPECT_EQ(error.message, "Error in object serialization.");
            // Neither the medium nor its owner is in the object table; the
            // medium written before them stays a complete record.
            EXPECT_EQ(stream.written_objects.count(mute->ensure_id()), 0u);
            EXPECT_EQ(stream.written_objects.count(owner->ensure_id()), 0u);
            EXPECT_EQ(stream.written_objects.size(), 1u);
        },
        error);
    // The first handler still holds the write failure, so reading back needs its own.
    ErrorHandler read_error;
    auto in = qlf_reader(file, read_error);
    ASSERT_TRUE(read_error.ok()) << read_error.message;
    ASSERT_EQ(in->loaded_objects.size(), 1u);
    uint64_t listed = 0;
    // One record is listed, so the offset left here after the visit is that of "fine".
    in->loaded_objects.visit([&](uint64_t offset, const QlfOffsetIndex::Entry&) { listed = offset; });
    auto fine = in->load_object<Medium>(listed, true, "Medium", read_error);
    ASSERT_TRUE(fine) << read_error.message;
    EXPECT_TRUE(fine->equals(FakeMedium("fine")));
}

TEST(MediumFiles, FailedWriteLeavesNoStoreEntry) {
    MediumPrototypeScope scope;
    auto mute = fake_medium("m");
    mute->fail_write = true;
    auto stream = byte_stream();
    ErrorHandler error;
    {
        Store store(stream, 1, error);
        // A successful write returns the object's id as a text of 36 characters, and a failed one
        // returns an empty text.
        EXPECT_EQ(store.write(std::shared_ptr<Medium>(fake_medium("ok")), true, error).size(), 36u);
        EXPECT_EQ(store.write(std::shared_ptr<Medium>(mute), true, error), "");
        EXPECT_EQ(error.message, "Error in object serialization.");
    }  // finished by the destructor, as after a failed export to a file
    json doc = json::parse(stream->str());
    ASSERT_EQ(doc["data"].size(), 1u);
    ASSERT_EQ(doc["top_content"].size(), 1u);
    // The document is still whole JSON after the failure, and its top-level entry refers to the
    // one medium that was stored.
    EXPECT_EQ(doc["top_content"][0][0], doc["data"].begin().key());
    EXPECT_FALSE(doc["data"].contains(mute->id_text()));
}

TEST(MediumFiles, CorruptRecords) {
    MediumPrototypeScope scope;
    const std::string truncated = "Truncated or corrupted Medium record in qlf stream.";
    // Three bytes of data are present, so both of these counts, up to the largest 32-bit one, ask
    // for more than there is.
    EXPECT_EQ(medium_load_error(0xFFFFFFFF, "abc"), truncated);
    EXPECT_EQ(medium_load_error(1000, "abc"), truncated);
    // All seven bytes of "corrupt" are there, so this refusal comes from the prototype and not
    // from the length check.
    EXPECT_EQ(medium_load_error(7, "corrupt"), "Error in object deserialization.");
    // Only the low 32 bits of the count are read: 2^32 + 3 is 3.
    EXPECT_EQ(medium_load_error((uint64_t{1} << 32) + 7, "corrupt"), "Error in object deserialization.");
    EXPECT_EQ(scope.prototype->reads, 2) << "the bytes reach the prototype only when they are all there";
}
