// ExtrusionSpec (type 9): reference roles, text forms, equality, copies and
// exchange of contents, and its two stored forms (record layout, round trips,
// damaged records, media that cannot be written).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "mask_support.hpp"
#include "medium_support.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "technology/ExtrusionSpecFiles.hpp"

using namespace zelk;
using json = nlohmann::json;
using Role = ExtrusionSpec::ReferenceRole;

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The default mask is made anew on each call, since default arguments are evaluated at the call.
// Two specifications from here thus have equal masks that are separate objects, unless a test
// passes one in to be shared. The optical medium is "si", the electrical one "metal".
std::shared_ptr<ExtrusionSpec> spec_of(int64_t lower, int64_t upper, int64_t reference, double angle = 0.0,
                                       std::shared_ptr<MaskSpec> mask = std::make_shared<MaskSpec>(Layer{1, 0})) {
    return std::make_shared<ExtrusionSpec>(Media{fake_medium("si"), fake_medium("metal")},
                                           std::array<int64_t, 2>{lower, upper}, angle, reference, std::move(mask));
}

std::shared_ptr<Properties> tagged(const char* name) {
    auto p = std::make_shared<Properties>();
    p->entries[name] = {PropertyValue(int64_t{1})};
    return p;
}

// The bytes of `spec`'s record in a file that holds it with its parts, and
// the offsets of those parts.
struct Record {
    std::string body;  // after the type byte and the properties reference
    uint64_t optical = 0, electrical = 0, mask = 0;
};

// Stores the specification in a new file and cuts its record out again. The specification must
// have no properties: then the reference after the type byte is a single zero, and the body starts
// at offset + 2.
Record record_of(const std::shared_ptr<ExtrusionSpec>& spec) {
    ErrorHandler error;
    Record record;
    uint64_t offset = 0;
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            offset = s.store_object(spec, true, error);
            auto at = [&](const std::shared_ptr<BaseType>& part) {
                return part ? s.written_objects.at(part->ensure_id()).offset : 0;
            };
            record.optical = at(spec->media.optical);
            record.electrical = at(spec->media.electrical);
            record.mask = at(spec->mask_spec);
        },
        error);
    EXPECT_TRUE(error.ok()) << error.message;
    // The specification is written after its parts, just before the table.
    uint64_t table = 0;
    // Bytes 18 to 25 hold the position of the table, lowest byte first, so the loop starts at the
    // highest. Bytes 2C 01 followed by zeros give 0x12C, or 300. The record ends where the table
    // begins.
    for (int i = 7; i >= 0; --i) table = table << 8 | static_cast<uint8_t>(file[18 + i]);
    EXPECT_EQ(file[offset], 9);
    EXPECT_EQ(file[offset + 1], 0) << "no properties";
    record.body = file.substr(offset + 2, table - offset - 2);
    return record;
}

// A design file holding a specification without media, its mask and its
// properties, opened for reading; `load` reads the specification's record
// with its body replaced (the input ending after it).
class DamagedRecords {
public:
    // The media are cleared so that a replaced body needs just one real offset, that of the mask.
    DamagedRecords() {
        auto spec = spec_of(0, 1, 0);
        spec->media = {};
        spec->set_properties(tagged("p"));
        ErrorHandler error;
        file_ = qlf_file(
            [&](QlfStream& s) {
                offset_ = s.store_object(spec, true, error);
                mask_offset = s.written_objects.at(spec->mask_spec->ensure_id()).offset;
            },
            error);
        EXPECT_TRUE(error.ok()) << error.message;
    }

    // Uses a new reader for each call, so nothing loaded through one damaged record is left over
    // for the next. It opens the intact file, then gets the file cut at the specification with a
    // new record behind it: type byte 9, a zero for no properties, and the body. The mask lies
    // before the cut and stays readable. input_size must change along with the bytes, as it marks
    // the end of the input.
    std::shared_ptr<ExtrusionSpec> load(const std::string& body, ErrorHandler& error) const {
        auto reader = qlf_reader(file_, error);
        if (error.has_error()) return nullptr;
        std::string bytes = file_.substr(0, offset_) + std::string("\x09\x00", 2) + body;
        reader->stream = byte_stream(bytes);
        reader->input_size = bytes.size();
        return reader->load_object<ExtrusionSpec>(offset_, true, "ExtrusionSpec", error);
    }

    uint64_t mask_offset = 0;

private:
    std::string file_;
    uint64_t offset_ = 0;
};

}  // namespace

TEST(ExtrusionSpec, ReferenceRolesAndTextForms) {
    MediumPrototypeScope media;
    struct Case {
        int64_t lower, upper, reference;
        Role role;
        const char* reference_text;
    };
    // The middle of 0 and 3 is 3 / 2, cut to 1. Among the heights, 50000 prints as 0.5 and
    // -1234.56789 as -1234.57, with six significant digits.
    const Case cases[] = {
        {0, 300000, 300000, Role::top, "\"top\")"},
        {0, 3, 1, Role::middle, "\"middle\")"},
        {-3, 0, -1, Role::middle, "\"middle\")"},  // -3 / 2 truncates to -1
        {7, 7, 7, Role::bottom, "\"bottom\")"},     // bottom is tested first
        {0, 25000, 50000, Role::height, "0.5)"},
        {0, 25000, -123456789, Role::height, "-1234.57)"},
    };
    for (const Case& c : cases) {
        auto spec = spec_of(c.lower, c.upper, c.reference);
        EXPECT_EQ(spec->reference_role(), c.role) << c.reference;
        const std::string repr = spec->str(true);
        EXPECT_EQ(repr.substr(repr.rfind("reference=") + 10), c.reference_text);
    }
    auto spec = spec_of(0, 25000, 0, 8.0);
    EXPECT_EQ(spec->str(false), "ExtrusionSpec for range 0 to 0.25");
    EXPECT_EQ(spec->str(true),
              "ExtrusionSpec(mask_spec=MaskSpec((1, 0)), medium={\"optical\": Fake(si), \"electrical\": "
              "Fake(metal)}, limits=(0, 0.25), sidewall_angle=8, reference=\"bottom\")");
    spec->media.electrical = nullptr;
    spec->mask_spec = nullptr;
    spec->sidewall_angle = 1.0 / 3;
    EXPECT_EQ(spec->str(true),
              "ExtrusionSpec(mask_spec=None, medium=Fake(si), limits=(0, 0.25), sidewall_angle=0.333333, "
              "reference=\"bottom\")");
}

TEST(ExtrusionSpec, ReferenceFollowsTheLimitsOnlyAtARole) {
    struct Case {
        int64_t reference;
        int64_t moved;
    };
    // Limits (0, 100) become (-50, 300): bottom, top and middle move.
    for (const auto& [reference, moved] : {Case{0, -50}, Case{100, 300}, Case{50, 125}, Case{10, 10}}) {
        auto spec = spec_of(0, 100, reference);
        spec->set_limits(-50, 300);
        EXPECT_EQ(spec->reference, moved) << reference;
        EXPECT_EQ(spec->limits, (std::array<int64_t, 2>{-50, 300}));
    }
    // The order given is kept; a reference at both ends counts as the bottom.
    auto spec = spec_of(5, 5, 5);
    // Bottom means the first limit, not the smaller one: with (20, 10) the reference moves to 20.
    // Had 5 been taken as the top, it would have gone to 10.
    spec->set_limits(20, 10);
    EXPECT_EQ(spec->reference, 20);
}

TEST(ExtrusionSpec, Equality) {
    MediumPrototypeScope media;
    auto a = spec_of(0, 100, 100, 5.0);
    auto b = spec_of(0, 100, 100, 5.0 + 1e-17);
    b->set_properties(tagged("only b"));
    EXPECT_TRUE(*a == *b) << "properties and angle differences below 1e-16 do not count";
    // Masks by content, never by identity.
    b->mask_spec = std::make_shared<MaskSpec>(*a->mask_spec);
    EXPECT_TRUE(*a == *b);

    // Builds a fresh equal of a, applies one change and compares both ways round. A member left
    // out of the comparison fails the line that changes it.
    auto differs = [&](auto change) {
        auto c = spec_of(0, 100, 100, 5.0);
        change(*c);
        return !(*a == *c) && !(*c == *a);
    };
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.limits[0] = -1; }));
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.limits[1] = 101; }));
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.reference = 99; }));
    // Doubles near 5 lie about 9e-16 apart, so adding 2e-15 gives a number two steps above 5.0 and
    // not 5.0 again.
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.sidewall_angle = 5.0 + 2e-15; }));
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.mask_spec = std::make_shared<MaskSpec>(Layer{1, 1}); }));
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.mask_spec = nullptr; }));
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.media.electrical = nullptr; }));
    EXPECT_TRUE(differs([](ExtrusionSpec& s) { s.media.optical = fake_medium("sin"); }));

    auto odd = spec_of(0, 100, 100, not_a_number);
    // NaN is unequal to itself, so this holds only if an object counts as equal to itself before
    // its values are compared. The copy in the next line shares the media and the mask, which
    // leaves the NaN as the one reason to differ.
    EXPECT_TRUE(*odd == *odd) << "the same object";
    EXPECT_FALSE(*odd == *std::make_shared<ExtrusionSpec>(*odd));
    // The two zeros compare equal as numbers though their sign bits differ; the qlf record goes by
    // that too and leaves out an angle of -0.0.
    EXPECT_TRUE(*spec_of(0, 1, 0, 0.0) == *spec_of(0, 1, 0, -0.0));
}

TEST(ExtrusionSpec, CopiesShareMediaAndCopyMasksOnce) {
    auto mask = std::make_shared<MaskSpec>(masks::node(masks::Difference, {masks::layer(1)}, {masks::layer(2)}));
    auto first = spec_of(0, 100, 50, 3.0, mask);
    auto second = spec_of(-10, 0, -10, 0.0, mask);
    first->set_properties(tagged("p"));

    // The copy constructor is shallow: mask and media pointers are taken over, properties are
    // cloned and the new object gets its own id. ExtrusionSpec::copy below copies the mask as
    // well.
    ExtrusionSpec shallow(*first);
    EXPECT_EQ(shallow.mask_spec, mask);
    EXPECT_EQ(shallow.media.optical, first->media.optical);
    EXPECT_NE(shallow.properties(), first->properties()) << "properties are cloned";
    EXPECT_EQ(*shallow.properties(), *first->properties());
    EXPECT_NE(shallow.ensure_id(), first->ensure_id());

    // One memo spans both copies. The mask met through first is found again through second, so the
    // copies share one new mask just as the originals share the old one.
    DeepCopyMap memo;
    auto copy1 = ExtrusionSpec::copy(first, memo);
    auto copy2 = ExtrusionSpec::copy(second, memo);
    EXPECT_EQ(ExtrusionSpec::copy(first, memo), copy1) << "one copy per memo";
    EXPECT_TRUE(*copy1 == *first && *copy2 == *second);
    EXPECT_NE(copy1->mask_spec, mask);
    EXPECT_EQ(copy1->mask_spec, copy2->mask_spec) << "a shared mask stays shared";
    EXPECT_EQ(copy1->media.optical, first->media.optical) << "media are never copied";
    EXPECT_EQ(copy1->media.electrical, first->media.electrical);
    ASSERT_TRUE(copy1->properties());
    EXPECT_NE(copy1->properties(), first->properties());
    EXPECT_FALSE(copy2->properties());

    auto alone = first->copy();
    EXPECT_TRUE(*alone == *first);
    EXPECT_NE(alone->mask_spec, mask);
    mask->dilation = 7;
    EXPECT_FALSE(*alone == *first) << "the copied mask is independent";
}

TEST(ExtrusionSpec, SwapContentsKeepsObjectsAndMasks) {
    auto a = spec_of(0, 100, 100, 3.0, std::make_shared<MaskSpec>(Layer{1, 0}));
    auto b = spec_of(-5, 5, 0, 0.0, std::make_shared<MaskSpec>(masks::node(masks::Union, {masks::layer(2), masks::layer(3)})));
    b->media.electrical = nullptr;
    b->set_properties(tagged("b"));
    b->mask_spec->set_properties(tagged("mask b"));
    const auto a_id = a->ensure_id(), a_mask_id = a->mask_spec->ensure_id();
    // Deep copies: the masks' contents change places too.
    const auto a_before = a->copy(), b_before = b->copy();
    const MaskSpec a_mask_before(*a->mask_spec), b_mask_before(*b->mask_spec);
    const auto a_mask = a->mask_spec, b_mask = b->mask_spec;

    // The swap exchanges limits, media, angle, reference, properties and the contents of the
    // masks, but neither the ids nor the mask pointers. Whoever else holds one of these masks
    // therefore sees it change.
    a->swap_contents(*b);
    EXPECT_EQ(a->ensure_id(), a_id);
    EXPECT_EQ(a->mask_spec, a_mask) << "masks keep their identities";
    EXPECT_EQ(a->mask_spec->ensure_id(), a_mask_id);
    EXPECT_EQ(b->mask_spec, b_mask);
    EXPECT_TRUE(*a == *b_before && *b == *a_before);
    EXPECT_TRUE(*a->mask_spec == b_mask_before && *b->mask_spec == a_mask_before);
    ASSERT_TRUE(a->properties() && a->mask_spec->properties());
    EXPECT_EQ(*a->properties(), *tagged("b"));
    EXPECT_EQ(*a->mask_spec->properties(), *tagged("mask b"));
    EXPECT_FALSE(b->properties() || b->mask_spec->properties());

    // A shared mask stays where it is; a missing one changes places.
    b->mask_spec = a->mask_spec;
    // Both now point to one mask, so there is nothing to exchange between two masks; it keeps the
    // contents it got from b in the first swap.
    a->swap_contents(*b);
    EXPECT_EQ(a->mask_spec, b->mask_spec);
    EXPECT_TRUE(*a->mask_spec == b_mask_before);
    b->mask_spec = nullptr;
    // With one side null there is no second mask to trade contents with, so here the pointer
    // itself moves from a to b.
    a->swap_contents(*b);
    EXPECT_FALSE(a->mask_spec);
    EXPECT_EQ(b->mask_spec, a_mask);
    a->swap_contents(*a);
    EXPECT_FALSE(a->mask_spec);
}

TEST(ExtrusionSpecQlf, RecordLayout) {
    MediumPrototypeScope media;
    struct Case {
        int64_t lower, upper, reference;
        double angle;
        uint8_t flags;
    };
    // The low two bits of the flags name the role: 1 bottom, 2 top, 3 middle, 0 a plain height.
    // Bit 2 says that an angle follows. So 0x05 is bottom with an angle, and 0x04 a height with
    // one.
    const Case cases[] = {
        {0, 300000, 300000, 0.0, 0x02},  // top: no reference field
        {0, 3, 1, -0.0, 0x03},           // middle; -0.0 is no angle
        {-3, 0, -3, 12.5, 0x05},         // bottom with an angle
        {0, 25000, 50000, -8.0, 0x04},   // a plain height
        {0, 25000, 7, not_a_number, 0x04},        // NaN is not 0.0 and is written
    };
    for (const Case& c : cases) {
        auto spec = spec_of(c.lower, c.upper, c.reference, c.angle);
        const Record record = record_of(spec);
        std::ostringstream expected;
        write_u8(expected, c.flags);
        write_u8(expected, 0x03);  // both media
        write_varint(expected, record.optical);
        write_varint(expected, record.electrical);
        write_signed_varint(expected, c.lower);
        write_signed_varint(expected, c.upper);
        // Optional fields are left out entirely, not written as zero, so the flags alone tell what
        // comes next. The reference is written for a plain height only; for a role it follows from
        // the limits.
        if (c.flags & 4) write_f64(expected, c.angle);
        if ((c.flags & 3) == 0) write_signed_varint(expected, c.reference);
        write_varint(expected, record.mask);
        EXPECT_EQ(record.body, expected.str()) << c.reference;
    }
}

TEST(ExtrusionSpecQlf, RoundTrips) {
    MediumPrototypeScope media;
    // The list covers each role, middles that do not divide evenly, angles close to -90 and close
    // to 0, and limits given upper first. Those keep their order: (10, -10) has its middle at 0,
    // so 3 is a plain height.
    for (const auto& spec : {spec_of(0, 300000, 300000), spec_of(0, 3, 1, -0.0), spec_of(-3, 0, -1, 45.0),
                             spec_of(7, 7, 7, -89.5), spec_of(-100, 25000, 50000, 1e-9), spec_of(10, -10, 3)}) {
        spec->set_properties(tagged("p"));
        ErrorHandler error;
        auto back = qlf_round_trip(spec, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(*back == *spec) << spec->str(true);
        EXPECT_EQ(back->reference_role(), spec->reference_role());
        // An angle equal to 0.0 is not written, and the sign of -0.0 is lost with it. The equality
        // check above cannot see this, so the sign bit is tested.
        EXPECT_FALSE(std::signbit(back->sidewall_angle) && back->sidewall_angle == 0.0) << "-0.0 reads as 0.0";
        ASSERT_TRUE(back->properties());
        EXPECT_EQ(*back->properties(), *spec->properties());
    }

    // Parts shared by two specifications are written once and loaded once.
    auto mask = std::make_shared<MaskSpec>(masks::node(masks::Intersection, {masks::layer(1)}, {masks::layer(2)}));
    auto first = spec_of(0, 10, 10, 0.0, mask);
    auto second = spec_of(10, 20, 10, 0.0, mask);
    second->media = first->media;
    second->media.electrical = nullptr;
    ErrorHandler error;
    uint64_t offsets[2] = {};
    const std::string file = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(first, true, error);
            offsets[1] = s.store_object(second, true, error);
            EXPECT_EQ(s.written_objects.size(), 5u) << "two media, one mask, two specifications";
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = qlf_reader(file, error);
    auto a = reader->load_object<ExtrusionSpec>(offsets[0], true, "ExtrusionSpec", error);
    auto b = reader->load_object<ExtrusionSpec>(offsets[1], true, "ExtrusionSpec", error);
    ASSERT_TRUE(a && b) << error.message;
    EXPECT_TRUE(*a == *first && *b == *second);
    EXPECT_EQ(a->mask_spec, b->mask_spec);
    EXPECT_EQ(a->media.optical, b->media.optical);
    EXPECT_FALSE(b->media.electrical);
}

TEST(ExtrusionSpecQlf, DamagedRecords) {
    const DamagedRecords file;
    // Writes the fields in record order: flags, media, limits, angle, reference, mask. The
    // arguments for angle and reference count only if the flags call for them. The default media
    // string is one zero byte, meaning none; it is built with a length because a bare literal
    // would come out empty.
    auto body = [&](uint8_t flags, int64_t lower, int64_t upper, double angle, int64_t reference,
                    uint64_t mask, const std::string& media = std::string(1, '\0')) {
        std::ostringstream out;
        write_u8(out, flags);
        out << media;
        write_signed_varint(out, lower);
        write_signed_varint(out, upper);
        if (flags & 4) write_f64(out, angle);
        if ((flags & 3) == 0) write_signed_varint(out, reference);
        write_varint(out, mask);
        return out.str();
    };
    const std::string corrupted = "Truncated or corrupted ExtrusionSpec record in qlf stream.";
    auto load_error = [&](const std::string& record) {
        ErrorHandler error;
        auto spec = file.load(record, error);
        EXPECT_FALSE(spec) << "loaded " << spec->str(true);
        return error.message;
    };

    const int64_t far = ExtrusionSpec::max_length;
    // Flags 0x04 bring in both optional fields, an angle and a plain reference, so cutting this
    // record at each length reaches each kind of field. The limits sit exactly at the allowed
    // extremes.
    const std::string good = body(0x04, -far, far, 10.0, 5, file.mask_offset);
    {
        ErrorHandler error;
        auto spec = file.load(good, error);
        ASSERT_TRUE(spec) << error.message;
        EXPECT_EQ(spec->limits, (std::array<int64_t, 2>{-far, far}));
        EXPECT_EQ(spec->reference, 5);
        EXPECT_EQ(spec->sidewall_angle, 10.0);
        EXPECT_EQ(spec->mask_spec->layer, (Layer{1, 0}));
        EXPECT_EQ(spec->media.count(), 0);
    }
    for (size_t size = 0; size < good.size(); ++size) EXPECT_EQ(load_error(good.substr(0, size)), corrupted) << size;

    // Flag bits 3 to 7 carry nothing.
    ErrorHandler error;
    // 0xF9 is 1111 1001 in binary: bits 3 to 7 are set, bit 2 is clear and the low two bits say
    // bottom. The reference is thus the lower limit, 4.
    auto spec = file.load(body(0xF9, 4, 8, 0.0, 0, file.mask_offset), error);
    ASSERT_TRUE(spec) << error.message;
    EXPECT_EQ(spec->reference, 4);
    EXPECT_EQ(spec->sidewall_angle, 0.0);

    // Each record breaks one range: a limit or the reference one step past the maximum, or an
    // angle that is not finite or not strictly between -90 and 90. Comparisons with NaN are false,
    // so testing for angles of 90 and more would not catch it.
    for (const std::string& record : std::vector<std::string>{
             body(0, far + 1, 0, 0, 0, file.mask_offset), body(0, 0, -far - 1, 0, 0, file.mask_offset),
          body(0, 0, 1, 0, far + 1, file.mask_offset), body(4, 0, 1, not_a_number, 0, file.mask_offset),
          body(4, 0, 1, std::numeric_limits<double>::infinity(), 0, file.mask_offset),
          body(4, 0, 1, 90.0, 0, file.mask_offset), body(4, 0, 1, -90.0, 0, file.mask_offset)})
        EXPECT_EQ(load_error(record), corrupted);
    // The byte 0x01 announces one medium, and the offset after it is that of the mask. Writing it
    // as one char works for offsets below 128, which take a single varint byte.
    const std::string medium_at_mask = std::string("\x01", 1) + std::string(1, char(file.mask_offset));
    EXPECT_EQ(load_error(body(1, 0, 1, 0, 0, file.mask_offset, medium_at_mask)),
              "Expected type 'Medium <= 0' , found 'MaskSpec == 0'.");
    EXPECT_EQ(load_error(body(1, 0, 1, 0, 0, 0)), "MaskSpec required, but no location provided. Invalid qlf file.");
    EXPECT_EQ(load_error(body(1, 0, 1, 0, 0, 100000)), "MaskSpec not found in data: unknown location 0x186a0");
    // 0x7f is 127, the largest offset that fits in one byte, and no record is known there. The
    // media come before the mask in the record, so the message is about the medium and not about
    // mask offset 1.
    EXPECT_EQ(load_error(body(1, 0, 1, 0, 0, 1, std::string("\x02\x7f", 2))),
              "Medium not found in data: unknown location 0x7f");
}

TEST(ExtrusionSpecQlf, MaskReferenceOfAnotherClass) {
    // The mask reference points at the properties record of the file.
    MediumPrototypeScope media;
    auto spec = spec_of(0, 1, 0);
    spec->set_properties(tagged("p"));
    ErrorHandler error;
    uint64_t offset = 0, properties = 0;
    std::string bytes = qlf_file(
        [&](QlfStream& s) {
            offset = s.store_object(spec, true, error);
            properties = s.written_objects.at(spec->properties()->ensure_id()).offset;
            // Both offsets must fit in a single varint byte, because one is written over the other
            // in place and a change of length would shift the table. A failed ASSERT leaves only
            // this lambda, not the test.
            ASSERT_LT(properties, 128u);
            ASSERT_LT(s.written_objects.at(spec->mask_spec->ensure_id()).offset, 128u);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The record ends with the one-byte mask offset, just before the table.
    uint64_t table = 0;
    for (int i = 7; i >= 0; --i) table = table << 8 | static_cast<uint8_t>(bytes[18 + i]);
    bytes[table - 1] = static_cast<char>(properties);
    auto back = qlf_load<ExtrusionSpec>(bytes, offset, error);
    EXPECT_FALSE(back);
    EXPECT_EQ(error.message, "Truncated or corrupted ExtrusionSpec record in qlf stream.");
}

TEST(ExtrusionSpecFiles, UnwritableMediaAndMissingMasks) {
    MediumPrototypeScope media;
    auto mute = fake_medium("m");
    mute->fail_write = true;
    auto spec = spec_of(0, 1, 1);
    spec->media.electrical = mute;

    ErrorHandler qlf_error;
    qlf_file(
        [&](QlfStream& s) {
            // Checked inside the lambda, while the stream is still open. Offset 0 means nothing
            // was stored, and neither object may be listed in written_objects, or a later
            // reference would point to a record that is not there.
            EXPECT_EQ(s.store_object(spec, true, qlf_error), 0u);
            EXPECT_EQ(qlf_error.message, "Error in object serialization.");
            EXPECT_EQ(s.written_objects.count(spec->ensure_id()), 0u);
            EXPECT_EQ(s.written_objects.count(mute->ensure_id()), 0u);
        },
        qlf_error);

    auto stream = byte_stream();
    ErrorHandler json_error;
    {
        // The store is destroyed at the end of this block, before its text is parsed. The failed
        // write must leave no entry in top_content.
        Store store(stream, 1, json_error);
        EXPECT_EQ(store.write(spec, true, json_error), "");
        EXPECT_EQ(json_error.message, "Error in object serialization.");
    }
    EXPECT_TRUE(json::parse(stream->str())["top_content"].empty());

    // With the failing medium gone, the missing mask is the sole obstacle. The two passes cover
    // JSON and qlf and expect one message from both.
    spec->media.electrical = nullptr;
    spec->mask_spec = nullptr;
    for (int form = 0; form < 2; ++form) {
        ErrorHandler error;
        if (form == 0) {
            Store store(error);
            EXPECT_TRUE(json_write(store, *spec, error).is_null());
        } else {
            qlf_file([&](QlfStream& s) { EXPECT_EQ(s.store_object(spec, true, error), 0u); }, error);
        }
        EXPECT_EQ(error.message, "Extrusion specification without a mask specification.");
    }
}

TEST(ExtrusionSpecJson, FormAndRoundTrip) {
    MediumPrototypeScope media;
    auto spec = spec_of(-20000, 30000, 5000, 2.5);
    spec->set_properties(tagged("p"));
    ErrorHandler error;
    Store store(error);
    // Dumped to text and parsed again, so the checks see what the written text holds. The keys
    // come out in alphabetical order because the library keeps objects sorted.
    const json form = json::parse(store_dump(json_write(store, *spec, error)));
    ASSERT_TRUE(error.ok()) << error.message;
    std::vector<std::string> keys;
    for (const auto& item : form.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"limits", "mask_spec", "media", "properties", "reference",
                                              "sidewall_angle", "type", "type_version"}));
    EXPECT_EQ(form["limits"], json::parse("[-20000, 30000]"));
    EXPECT_EQ(form["reference"], 5000);
    EXPECT_EQ(form["sidewall_angle"], 2.5);
    EXPECT_EQ(form["type"], 9);
    EXPECT_EQ(form["type_version"], "0.0");
    EXPECT_EQ(form["mask_spec"]["type"], 8);
    EXPECT_EQ(form["media"]["optical"]["medium"], "c2k=");  // "si"
    EXPECT_EQ(form["media"]["electrical"]["type"], 6);

    auto back = json_read(store, form, error, static_cast<ExtrusionSpec*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *spec);
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *spec->properties());

    // A role is kept as a height and recognised again; null properties and
    // media read as none; floating lengths are cut toward zero.
    json other = form;
    other["properties"] = nullptr;
    other["media"] = json::parse(R"({"optical": null, "electrical": null})");
    // Cutting toward zero makes (-1.9, 2.9) into (-1, 2), where rounding down would give -2. The
    // reference 2.5 becomes 2, which equals the upper limit and so reads as top.
    other["limits"] = json::parse("[-1.9, 2.9]");
    other["reference"] = 2.5;
    other["sidewall_angle"] = 0;
    back = json_read(store, other, error, static_cast<ExtrusionSpec*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_FALSE(back->properties());
    EXPECT_EQ(back->media.count(), 0);
    EXPECT_EQ(back->limits, (std::array<int64_t, 2>{-1, 2}));
    EXPECT_EQ(back->reference_role(), Role::top);
}

TEST(ExtrusionSpecJson, MalformedForms) {
    MediumPrototypeScope media;
    ErrorHandler store_error;
    Store store(store_error);
    const json good = json_write(store, *spec_of(0, 10, 10), store_error);
    ASSERT_TRUE(store_error.ok()) << store_error.message;
    // The reader's own message, or the text of what it threw (which the
    // store records as the error).
    auto message = [&](const json& form) -> std::string {
        ErrorHandler error;
        try {
            EXPECT_FALSE(json_read(store, form, error, static_cast<ExtrusionSpec*>(nullptr))) << form.dump();
        } catch (const std::exception& e) {
            return e.what();
        }
        return error.message;
    };
    auto with = [&](const char* key, const json& value) {
        json form = good;
        form[key] = value;
        return form;
    };

    EXPECT_EQ(message(with("type", 8)), "Expected type 'ExtrusionSpec', found 'MaskSpec'.");
    EXPECT_EQ(message(with("type", 264)), "Expected type 'ExtrusionSpec', found 'MaskSpec'.") << "the low 8 bits";
    for (const char* key : {"type", "limits", "sidewall_angle", "reference", "media", "mask_spec", "properties"}) {
        json form = good;
        form.erase(key);
        EXPECT_NE(message(form).find("key '" + std::string(key) + "' not found"), std::string::npos) << key;
    }
    // Both media keys have to be present, even for a medium that is not set; a null value is the
    // way to say none.
    json half = good;
    half["media"].erase("electrical");
    EXPECT_NE(message(half).find("key 'electrical' not found"), std::string::npos);
    const std::pair<const char*, json> wrong_kinds[] = {
        {"limits", json::parse("[1]")},        {"limits", "0, 1"},      {"limits", json::parse(R"({"0": 1})")},
        {"limits", json::parse("[true, 1]")},  {"reference", "top"},    {"reference", nullptr},
        {"sidewall_angle", "8"},               {"sidewall_angle", true}, {"media", json::array()},
        {"media", nullptr},                    {"mask_spec", 8},        {"properties", 3},
    };
    for (const auto& [key, value] : wrong_kinds) EXPECT_FALSE(message(with(key, value)).empty()) << key << value;
    const std::pair<const char*, json> out_of_range[] = {
        {"limits", json::parse("[0, 2305843009213693953]")},
        {"limits", json::parse("[-1e300, 0]")},
        {"limits", json::parse("[0, 18446744073709551615]")},
        {"reference", json::parse("-2305843009213693953")},
    };
    for (const auto& [key, value] : out_of_range)
        EXPECT_NE(message(with(key, value)).find("out of range."), std::string::npos) << value;
    for (double angle : {90.0, -90.0, 1e308})
        EXPECT_EQ(message(with("sidewall_angle", angle)), "Sidewall angle out of range.");

    // Through a store the thrown text is the error of the import.
    ErrorHandler error;
    // The document is written correctly first and then damaged in one place, the limits of the
    // entry stored under the id of the specification. The handler holds no error up to there, so
    // the message checked at the end comes from the import.
    auto spec = spec_of(0, 10, 10);
    auto document = store_document([&](Store& s) { s.write(spec, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    json doc = json::parse(document.text);
    doc["data"][spec->id_text()]["limits"] = json::parse("[0, 1e30]");
    Store broken(byte_stream(doc.dump()), 0, error);
    EXPECT_TRUE(broken.read_top_content(error).empty());
    EXPECT_EQ(error.message, "Extrusion limit out of range.");
}
