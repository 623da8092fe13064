// Stored forms of Expression (type 4) and Interpolator (type 32): qlf records,
// the head-less expression content and the JSON forms (docs/stored-forms.md).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/ExpressionFiles.hpp"
#include "files/InterpolatorFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "object/Expression.hpp"
#include "object/Interpolator.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

using cd = std::complex<double>;

// A bare input over given bytes.
class RawStream : public AbstractQlfStream {
public:
    // Holds exactly the given bytes, with no file head or tables around them, so a content reader
    // starts at byte 0. input_size is set by hand to the byte count; ContentBytes relies on this
    // when it expects nothing to remain after a full read.
    explicit RawStream(const std::string& bytes)
        : AbstractQlfStream(std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::binary), read_mode) {
        input_size = bytes.size();
    }
    // Nothing is written or finished here; the bytes live in a memory stream that the shared
    // pointer frees.
    void close(ErrorHandler&) override {}
};

std::shared_ptr<Properties> sample_properties() {
    auto p = std::make_shared<Properties>();
    p->entries["k"].push_back(PropertyValue(int64_t{7}));
    return p;
}

// Returns a compiled and evaluated table. At x = 3, y = 4 it holds r = 5, k = 0.5 and t = 2.5. The
// entry k has an empty text, which makes it a constant that keeps its given value. The checks are
// EXPECT rather than ASSERT because ASSERT can only be used in a function returning void.
std::shared_ptr<Expression> sample_expression() {
    auto e = std::make_shared<Expression>(std::vector<std::string>{"x", "y"});
    e->add_expression("r", "sqrt(x^2 + y^2)");
    e->add_expression("k", "", 0.5);
    e->add_expression("t", "r * k");
    ErrorHandler error;
    EXPECT_TRUE(e->compile(error));
    EXPECT_TRUE(e->evaluate_at({3, 4}));
    return e;
}

// Packs samples with their real flag. With real set, the qlf and JSON forms store the real parts
// alone, so the imaginary parts passed in should be zero or a round trip loses them.
InterpolatorValues values_of(std::vector<cd> v, bool real) {
    InterpolatorValues out;
    out.values = std::move(v);
    out.real = real;
    return out;
}

// One parameter, three samples and two sequences, one real and one complex. The settings differ
// from those of sample_interpolator_2d, which keeps the defaults. The last complex sample, with an
// infinite real part and -0.0 as imaginary part, checks that special values and the sign of zero
// survive storage.
std::shared_ptr<Interpolator> sample_interpolator() {
    auto f = std::make_shared<Interpolator>();
    f->x.resize(1, 3);
    f->x << 0, 0.5, 2;
    f->y = {values_of({cd(1, 0), cd(-2, 0), cd(3.25, 0)}, true),
            values_of({cd(1, 2), cd(0, -1), cd(std::numeric_limits<double>::infinity(), -0.0)}, false)};
    f->parameter_names = {"freq"};
    f->method = Interpolator::pchip;
    f->coords = Interpolator::mag_phase;
    f->extrapolation = Interpolator::constant;
    return f;
}

// Two parameters and three samples, with one point per column of x. The comma list fills row by
// row, so the points are (0, 0), (1, -1) and (2, 0). A single sequence is what allows scalar_value
// to be set. The NaN sample is the reason for comparing with same_interpolator.
std::shared_ptr<Interpolator> sample_interpolator_2d() {
    auto f = std::make_shared<Interpolator>();
    f->x.resize(2, 3);
    f->x << 0, 1, 2, 0, -1, 0;
    f->y = {values_of({cd(10, 0), cd(20, 0), cd(std::numeric_limits<double>::quiet_NaN(), 0)}, true)};
    f->scalar_value = true;
    return f;
}

// Equality that also holds for NaN samples in the same places.
bool same_interpolator(const Interpolator& a, const Interpolator& b) {
    // NaN is unequal to itself, so a plain == would reject a correct round trip of
    // sample_interpolator_2d.
    auto same = [](double u, double v) { return u == v || (std::isnan(u) && std::isnan(v)); };
    if (a.method != b.method || a.coords != b.coords || a.extrapolation != b.extrapolation ||
        a.scalar_value != b.scalar_value || a.parameter_names != b.parameter_names || a.x.rows() != b.x.rows() ||
        a.x.cols() != b.x.cols() || a.y.size() != b.y.size())
        return false;
    // Rows and columns were found equal above, so one running index over the raw data visits the
    // same element in both matrices. The same early return makes b.y[k] valid in the next loop.
    for (Eigen::Index i = 0; i < a.x.size(); ++i)
        if (!same(a.x.data()[i], b.x.data()[i])) return false;
    for (size_t k = 0; k < a.y.size(); ++k) {
        if (a.y[k].real != b.y[k].real || a.y[k].values.size() != b.y[k].values.size()) return false;
        // -0.0 == 0.0 is true, so the sign bit of the imaginary part needs its own check; without
        // it, a lost minus sign would pass unnoticed.
        for (size_t i = 0; i < a.y[k].values.size(); ++i)
            if (!same(a.y[k].values[i].real(), b.y[k].values[i].real()) ||
                !same(a.y[k].values[i].imag(), b.y[k].values[i].imag()) ||
                std::signbit(a.y[k].values[i].imag()) != std::signbit(b.y[k].values[i].imag()))
                return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Expression: qlf

TEST(ExpressionQlf, ContentBytes) {
    // One parameter, one formula and one constant cover the kinds of entry in the content. The
    // formula is given the value 1.5 without being evaluated, which later shows whether the stored
    // value is read back or recomputed.
    Expression e({"u"});
    e.add_expression("a", "2*u", 1.5);
    e.add_expression("c", "", -0.25);
    std::ostringstream out;
    write_expression_content(out, e);
    std::ostringstream expected;
    // The layout is spelled out by hand: parameter count, parameter names, expression count, then
    // name, text and value for each expression. A constant is recognised by its empty text. A
    // round trip alone would miss a change made to both writer and reader; this comparison catches
    // it.
    write_varint(expected, 1);
    write_string(expected, "u");
    write_varint(expected, 2);
    write_string(expected, "a");
    write_string(expected, "2*u");
    write_f64(expected, 1.5);
    write_string(expected, "c");
    write_string(expected, "");
    write_f64(expected, -0.25);
    EXPECT_EQ(out.str(), expected.str());

    RawStream in(out.str());
    ErrorHandler error;
    auto back = read_expression_content(in, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, e);
    EXPECT_TRUE(back->compiled);
    // entries holds the parameters first, so index 0 is u and index 1 is the expression a. The
    // reader has already compiled the table, hence the evaluator.
    EXPECT_TRUE(back->entries[1].has_evaluator());
    EXPECT_EQ(back->entries[1].value, 1.5);  // stored values are kept until evaluated
    // Evaluating at u = 4 replaces the stored 1.5 with 2 * 4 = 8, while the constant stays at
    // -0.25. expression_values leaves the parameter out.
    EXPECT_TRUE(back->evaluate(4));
    EXPECT_EQ(back->expression_values(), std::vector<double>({8, -0.25}));
    // The reader must stop exactly at the end of the content, since it carries no length of its
    // own and other data may follow it.
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(ExpressionQlf, ContentFailures) {
    // Truncated: the second entry's value is cut.
    Expression e({"u"});
    e.add_expression("a", "2*u");
    std::ostringstream out;
    write_expression_content(out, e);
    std::string bytes = out.str();
    // Tries each proper prefix, from the empty input up to one byte short. The full length is left
    // out because it is valid. Wherever the cut falls, the reader must return null with the same
    // message, not a partly filled table.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        RawStream in(bytes.substr(0, cut));
        ErrorHandler error;
        EXPECT_FALSE(read_expression_content(in, error)) << cut;
        EXPECT_EQ(error.message, "Truncated or corrupted Expression record in qlf stream.") << cut;
    }
    // Counts are checked against the input before anything is allocated.
    for (uint64_t count : {uint64_t{1} << 40, std::numeric_limits<uint64_t>::max()}) {
        // Here the parameter count is the huge one. 2^40 is far beyond the few bytes that follow,
        // and 2^64 - 1 also covers a check that could overflow when it adds to or multiplies the
        // count.
        std::ostringstream huge;
        write_varint(huge, count);
        write_string(huge, "u");
        RawStream in(huge.str());
        ErrorHandler error;
        EXPECT_FALSE(read_expression_content(in, error));
        EXPECT_EQ(error.message, "Truncated or corrupted Expression record in qlf stream.");
        // With zero parameters the reader gets past the first count, so this input reaches the
        // check on the expression count instead.
        std::ostringstream entries;
        write_varint(entries, 0);
        write_varint(entries, count);
        RawStream in2(entries.str());
        ErrorHandler error2;
        EXPECT_FALSE(read_expression_content(in2, error2));
        EXPECT_EQ(error2.message, "Truncated or corrupted Expression record in qlf stream.");
    }
    // A stored text that does not compile.
    Expression bad({"u"});
    // Adding and writing do not compile the text, so a bad formula can be stored; the error
    // appears when the reader compiles it. Positions count from 1: "u +" has three characters, so
    // position 4 is just past the end, where the operand is missing.
    bad.add_expression("a", "u +");
    std::ostringstream bad_out;
    write_expression_content(bad_out, bad);
    RawStream in(bad_out.str());
    ErrorHandler error;
    EXPECT_FALSE(read_expression_content(in, error));
    EXPECT_EQ(error.message, "Compilation error near position 4 in expression \"u +\".");
}

TEST(ExpressionQlf, RecordRoundTrip) {
    auto e = sample_expression();
    e->set_properties(sample_properties());
    ErrorHandler error;
    auto back = qlf_round_trip(e, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *e);
    // Compared before evaluating again, so these are the values stored in the record: 5, 0.5 and
    // 2.5.
    EXPECT_EQ(back->expression_values(), e->expression_values());
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *e->properties());
    // A new point shows that the loaded table really computes: r = sqrt(36 + 64) = 10 and t = 10 *
    // 0.5 = 5.
    EXPECT_TRUE(back->evaluate_at({6, 8}));
    EXPECT_EQ(back->expression_values(), std::vector<double>({10, 0.5, 5}));

    // A record of another type is refused by the reader.
    auto f = sample_interpolator();
    ErrorHandler error2;
    uint64_t other = 0;
    // The lambda stores the record's offset in other while the file is being written, so the
    // offset can be used only after qlf_file returns.
    std::string file2 = qlf_file([&](QlfStream& s) { other = s.store_object(f, true, error2); }, error2);
    auto in2 = qlf_reader(file2, error2);
    ErrorHandler error3;
    // Goes straight to the interpolator record and calls the Expression reader on it. The null
    // pointer argument carries just a type, which selects the qlf_read overload.
    in2->stream->seekg(static_cast<std::streamoff>(other));
    EXPECT_FALSE(qlf_read(*in2, error3, static_cast<Expression*>(nullptr)));
    EXPECT_TRUE(error3.has_error());
}

// ---------------------------------------------------------------------------
// Expression: JSON

TEST(ExpressionJson, Members) {
    auto e = sample_expression();
    json members;
    write_json_members(members, *e);
    // Formulas are stored as text without their computed values, and constants as numbers;
    // "variant" tells the two apart.
    EXPECT_EQ(members, json::parse(R"js({
        "parameters": ["x", "y"],
        "expressions": [
            {"name": "r", "variant": "expression", "value": "sqrt(x^2 + y^2)"},
            {"name": "k", "variant": "constant", "value": 0.5},
            {"name": "t", "variant": "expression", "value": "r * k"}]})js"));

    Expression back;
    read_json_members(members, back);
    EXPECT_EQ(back, *e);
    // read_json_members fills the table but does not compile it, unlike json_read, which returns a
    // compiled expression. The caller must compile before evaluating.
    EXPECT_FALSE(back.compiled);
    ErrorHandler error;
    ASSERT_TRUE(back.compile(error));
    EXPECT_TRUE(back.evaluate_at({3, 4}));
    EXPECT_EQ(back.expression_values(), std::vector<double>({5, 0.5, 2.5}));

    // Non-finite constants survive as strings.
    Expression special({"u"});
    special.add_expression("n", "", std::numeric_limits<double>::quiet_NaN());
    special.add_expression("i", "", -std::numeric_limits<double>::infinity());
    // Writing into the same JSON object replaces the earlier members rather than adding to them,
    // so expressions[0] is now "n".
    write_json_members(members, special);
    EXPECT_EQ(members["expressions"][0]["value"], "nan");
    EXPECT_EQ(members["expressions"][1]["value"], "-inf");
    Expression special_back;
    // Goes through real JSON text, which has no number form for NaN or infinity. Entry 0 is the
    // parameter u, so the constants are entries 1 and 2.
    read_json_members(json::parse(members.dump()), special_back);
    EXPECT_TRUE(std::isnan(special_back.entries[1].value));
    EXPECT_EQ(special_back.entries[2].value, -std::numeric_limits<double>::infinity());
}

TEST(ExpressionJson, MemberFailures) {
    Expression target({"keep"});
    try {
        read_json_members(json::parse(R"js({"parameters": ["u"],
            "expressions": [{"name": "a", "variant": "formula", "value": "u"}]})js"),
                          target);
        // FAIL records the failure and returns from the test; it throws nothing, so the catch
        // below cannot swallow it.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid expression variant: formula");
    }
    // The table is unchanged after a failure.
    EXPECT_EQ(target.entries.size(), 1u);
    // The input had a valid parameter "u" before the bad variant. Finding "keep" still here shows
    // that the new content does not reach the target until the input has been accepted.
    EXPECT_EQ(target.entries[0].name, "keep");
    // Missing or wrongly typed members raise the library's json::exception, while a value of an
    // acceptable type but unknown content, such as "x" for a constant, raises std::runtime_error.
    // The two types are unrelated except through std::exception, so callers must be ready for
    // both.
    EXPECT_THROW(read_json_members(json::parse(R"js({"parameters": ["u"]})js"), target), json::exception);
    EXPECT_THROW(read_json_members(json::parse(R"js({"parameters": [1], "expressions": []})js"), target),
                 json::exception);
    EXPECT_THROW(read_json_members(json::parse(R"js({"parameters": [], "expressions": [{"name": "a",
                 "variant": "constant", "value": "x"}]})js"),
                                   target),
                 std::runtime_error);
}

TEST(ExpressionJson, FullFormAndStore) {
    auto e = sample_expression();
    e->set_properties(sample_properties());
    ErrorHandler error;
    Store collect(error);
    json form = json_write(collect, *e, error);
    EXPECT_EQ(form["type"], 4);
    EXPECT_EQ(form["type_version"], "0.0");
    EXPECT_EQ(form["properties"]["type"], 2);
    EXPECT_EQ(form["parameters"], json::parse(R"js(["x", "y"])js"));
    // The five members are type, type_version, properties, parameters and expressions. The count
    // catches an additional member that the checks above would not notice.
    EXPECT_EQ(form.size(), 5u);

    auto back = json_read(collect, form, error, static_cast<Expression*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *e);
    EXPECT_TRUE(back->compiled);
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *e->properties());

    // Without properties: null.
    auto plain = std::make_shared<Expression>(std::vector<std::string>{"u"});
    plain->add_expression("unnamed_0", "2 * u");
    json plain_form = json_write(collect, *plain, error);
    // The member is present with the value null, not left out.
    EXPECT_TRUE(plain_form["properties"].is_null());
    auto plain_back = json_read(collect, plain_form, error, static_cast<Expression*>(nullptr));
    ASSERT_TRUE(plain_back);
    EXPECT_FALSE(plain_back->properties());

    // Wrong type.
    json wrong = form;
    // Only the type code differs from a form that was just read successfully, so the error must
    // come from the type check.
    wrong["type"] = 32;
    ErrorHandler type_error;
    EXPECT_FALSE(json_read(collect, wrong, type_error, static_cast<Expression*>(nullptr)));
    EXPECT_EQ(type_error.message, "Expected type 'Expression', found 'Interpolator'.");

    // A text that does not compile.
    json bad = plain_form;
    // The name v is not in the table. In "2 * v" it is the fifth character, which gives position
    // 5.
    bad["expressions"][0]["value"] = "2 * v";
    ErrorHandler compile_error;
    EXPECT_FALSE(json_read(collect, bad, compile_error, static_cast<Expression*>(nullptr)));
    EXPECT_EQ(compile_error.message, "Compilation error near position 5 in expression \"2 * v\".");

    // Through a whole store document.
    ErrorHandler store_error;
    auto objects = store_round_trip(store_error, e);
    ASSERT_TRUE(store_error.ok()) << store_error.message;
    ASSERT_EQ(objects.size(), 1u);
    // The store hands objects back through a base pointer, so the cast also checks that the right
    // class was created.
    auto stored = std::dynamic_pointer_cast<Expression>(objects[0]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *e);
}

// ---------------------------------------------------------------------------
// Interpolator: qlf

TEST(InterpolatorQlf, RecordRoundTrip) {
    // The default-constructed interpolator adds the empty case: no parameters, no samples and no
    // sequences must also survive.
    for (auto f : {sample_interpolator(), sample_interpolator_2d(), std::make_shared<Interpolator>()}) {
        f->set_properties(sample_properties());
        ErrorHandler error;
        auto back = qlf_round_trip(f, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_TRUE(back);
        EXPECT_TRUE(same_interpolator(*back, *f)) << f->str(true) << "\n" << back->str(true);
        ASSERT_TRUE(back->properties());
        EXPECT_EQ(*back->properties(), *f->properties());
    }
}

// The record body of an interpolator (after the head), for corruption tests.
std::string interpolator_body(const Interpolator& f) {
    std::ostringstream out;
    write_u8(out, f.method);
    write_u8(out, f.coords);
    write_u8(out, f.extrapolation);
    write_u8(out, f.scalar_value ? 1 : 0);
    write_varint(out, f.parameter_count());
    write_varint(out, f.sample_count());
    // x is written in memory order, which is column by column, so the coordinates of one point
    // stay together. For sample_interpolator_2d that gives 0, 0, 1, -1, 2, 0.
    for (Eigen::Index i = 0; i < f.x.size(); ++i) write_f64(out, f.x.data()[i]);
    write_varint(out, f.y.size());
    for (const auto& v : f.y) {
        write_u8(out, v.real ? 1 : 0);
        for (const auto& c : v.values) {
            write_f64(out, c.real());
            // A real sequence takes 8 bytes per sample and a complex one 16. The flag written
            // before the samples tells the reader which to expect.
            if (!v.real) write_f64(out, c.imag());
        }
    }
    // The name count is stored apart from the parameter count, so a body can hold two names for
    // one parameter, which CorruptRecords uses.
    write_varint(out, f.parameter_names.size());
    for (const auto& name : f.parameter_names) write_string(out, name);
    return out.str();
}

// Replaces the body of the record at `offset` in a file written by
// write_file (the record is the last one before the tables) and reads it.
std::shared_ptr<Interpolator> read_patched(const std::string& body, ErrorHandler& error) {
    // Write a real record first to learn the file layout around it.
    auto f = sample_interpolator();
    uint64_t offset = 0;
    ErrorHandler write_error;
    std::string file = qlf_file([&](QlfStream& s) { offset = s.store_object(f, true, write_error); }, write_error);
    std::string original = interpolator_body(*f);
    // Head: type byte and the properties reference (0).
    const size_t start = static_cast<size_t>(offset) + 2;
    // Ties interpolator_body to the real writer. If the record layout changes, this fails first
    // and shows that the hand-made bodies need updating.
    EXPECT_EQ(file.substr(start, original.size()), original);
    std::string patched = file.substr(0, start) + body + file.substr(start + original.size());
    // The tables moved: fix the table offset (bytes 18..25) and the size (10..17).
    auto put = [&](size_t at, uint64_t value) {
        // Writes the 8 bytes lowest first, matching how decode_u64 reads the offset below.
        for (int i = 0; i < 8; ++i) patched[at + i] = static_cast<char>(value >> (8 * i));
    };
    // Signed because the new body may be shorter: a body that ends after its counts gives a
    // negative shift, and the table offset must then move back.
    const int64_t shift = static_cast<int64_t>(body.size()) - static_cast<int64_t>(original.size());
    put(10, static_cast<uint64_t>(static_cast<int64_t>(patched.size())));
    put(18, static_cast<uint64_t>(static_cast<int64_t>(decode_u64(file.data() + 18)) + shift));
    auto in = qlf_reader(patched, error);
    if (error.has_error()) return nullptr;
    // Only bytes after the head changed, so the record still starts at the same offset.
    return in->load_object<Interpolator>(offset, true, "Interpolator", error);
}

TEST(InterpolatorQlf, CorruptRecords) {
    const auto f = sample_interpolator();
    const std::string good = interpolator_body(*f);
    {
        // The unchanged body must load first. This shows that the patching itself does no harm, so
        // the failures below come from the altered bytes.
        ErrorHandler error;
        auto back = read_patched(good, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(same_interpolator(*back, *f));
    }
    const std::string truncated = "Truncated or corrupted Interpolator record in qlf stream.";
    auto expect_failure = [&](const std::string& body, const std::string& message) {
        ErrorHandler error;
        EXPECT_FALSE(read_patched(body, error));
        EXPECT_EQ(error.message, message);
    };
    // Huge sample and variable counts are refused before allocating.
    {
        std::ostringstream out;
        // The first four bytes are the three codes and the scalar flag, kept valid so that reading
        // reaches the counts. One parameter with 2^50 samples would need 2^53 bytes for x.
        out << good.substr(0, 4);
        write_varint(out, 1);
        write_varint(out, uint64_t{1} << 50);
        expect_failure(out.str(), truncated);
    }
    {
        std::ostringstream out;
        out << good.substr(0, 4);
        // The product of 2^64 - 1 parameters and 3 samples does not fit in 64 bits, so this covers
        // overflow in the size check.
        write_varint(out, std::numeric_limits<uint64_t>::max());
        write_varint(out, 3);
        expect_failure(out.str(), truncated);
    }
    {
        Interpolator g = *f;
        std::string body = interpolator_body(g);
        // The variable count sits after 4 code bytes, two 1-byte varints and 3 doubles.
        std::ostringstream out;
        out << body.substr(0, 4 + 2 + 24);
        write_varint(out, uint64_t{1} << 40);
        expect_failure(out.str(), truncated);
    }
    // Samples without a dimension.
    {
        std::ostringstream out;
        out << good.substr(0, 4);
        // With zero parameters x takes no bytes whatever the sample count, so a check against the
        // input size cannot refuse this; it needs its own rule. Zero parameters with zero samples
        // is valid.
        write_varint(out, 0);
        write_varint(out, 3);
        expect_failure(out.str(), "Interpolator samples must have at least 1 dimension.");
    }
    // Names that do not match the parameters.
    {
        Interpolator g = *f;
        g.parameter_names = {"a", "b"};
        expect_failure(interpolator_body(g), "Interpolator has 2 parameter names for 1 parameters.");
    }
    // Codes out of range.
    {
        Interpolator g = *f;
        g.method = 6;
        expect_failure(interpolator_body(g), "Invalid interpolator method code 6.");
    }
    // scalar_value with two variables.
    {
        Interpolator g = *f;
        // The sample has two sequences, and a scalar value requires exactly one.
        g.scalar_value = true;
        expect_failure(interpolator_body(g), "Interpolator with a scalar value must have exactly 1 value sequence.");
    }
    // A bad real flag.
    {
        std::string body = good;
        // Offset 30 is the one-byte sequence count, so offset 31 is the real flag of the first
        // sequence. A value other than 0 or 1 is treated as corruption, not as true.
        body[4 + 2 + 24 + 1] = 7;
        expect_failure(body, truncated);
    }
}

// ---------------------------------------------------------------------------
// Interpolator: JSON

TEST(InterpolatorJson, Layout) {
    auto f = sample_interpolator_2d();
    f->parameter_names = {"a", "b"};
    ErrorHandler error;
    Store collect(error);
    json form = json_write(collect, *f, error);
    // x is a flat list, point after point, so parameter_count is needed to split it: six numbers
    // and 2 parameters make three points. Real samples are plain numbers, and NaN becomes a
    // string. The comparison treats 10 and 10.0 as equal.
    EXPECT_EQ(form, json::parse(R"js({
        "type": 32, "type_version": "0.0", "properties": null,
        "method": "linear", "coords": "real_imag", "extrapolation": "extrapolate",
        "scalar_value": true, "parameter_count": 2,
        "x": [0, 0, 1, -1, 2, 0],
        "y": [{"real": true, "values": [10, 20, "nan"]}],
        "parameter_names": ["a", "b"]})js"));
    auto g = sample_interpolator();
    json complex_form = json_write(collect, *g, error);
    // Complex samples are [real, imag] pairs. Comparing JSON numbers cannot tell -0.0 from 0;
    // RoundTrip covers the sign through same_interpolator.
    EXPECT_EQ(complex_form["y"][1], json::parse(R"js({"real": false, "values": [[1, 2], [0, -1], ["inf", -0.0]]})js"));
    EXPECT_EQ(complex_form["method"], "pchip");
    EXPECT_EQ(complex_form["coords"], "mag_phase");
    EXPECT_EQ(complex_form["extrapolation"], "constant");
}

TEST(InterpolatorJson, RoundTrip) {
    for (auto f : {sample_interpolator(), sample_interpolator_2d(), std::make_shared<Interpolator>()}) {
        f->set_properties(sample_properties());
        ErrorHandler error;
        Store collect(error);
        // Turning the form into text and parsing it again makes NaN, infinity and -0.0 pass
        // through real JSON, which comparing in memory would not test.
        json form = json::parse(store_dump(json_write(collect, *f, error)));
        auto back = json_read(collect, form, error, static_cast<Interpolator*>(nullptr));
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(same_interpolator(*back, *f)) << f->str(true) << "\n" << back->str(true);
        ASSERT_TRUE(back->properties());
        EXPECT_EQ(*back->properties(), *f->properties());
    }
    // Through a whole store document.
    auto f = sample_interpolator();
    ErrorHandler store_error;
    auto objects = store_round_trip(store_error, f);
    ASSERT_TRUE(store_error.ok()) << store_error.message;
    ASSERT_EQ(objects.size(), 1u);
    auto stored = std::dynamic_pointer_cast<Interpolator>(objects[0]);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(same_interpolator(*stored, *f));
}

TEST(InterpolatorJson, Failures) {
    ErrorHandler ignored;
    Store collect(ignored);
    const json good = json_write(collect, *sample_interpolator(), ignored);
    // Each case replaces one member, addressed by a JSON pointer, and names the exact message
    // expected.
    struct Case {
        const char* pointer;
        json value;
        std::string message;
    };
    // The cases break agreement between members as well as single values. With parameter_count 2,
    // the three numbers in x leave half a point over; with x cut to two numbers, the three samples
    // of y item 0 no longer match.
    const Case cases[] = {
        {"/type", 4, "Expected type 'Interpolator', found 'Expression'."},
        {"/method", "Linear", "Invalid interpolator method 'Linear'."},
        {"/coords", "polar", "Invalid interpolator coords 'polar'."},
        {"/extrapolation", "zero", "Invalid interpolator extrapolation 'zero'."},
        {"/parameter_count", -1, "Interpolator 'parameter_count' must not be negative."},
        {"/parameter_count", 0, "Interpolator samples must have at least 1 dimension."},
        {"/parameter_count", 2,
         "Interpolator 'x' holds 3 values, which is not a whole number of points of 2 parameters."},
        {"/x", json::parse("[0, 1]"), "Interpolator 'y' item 0 must hold 2 samples, like 'x'."},
        {"/x", json::object(), "Interpolator 'x' must be an array of numbers."},
        {"/y", 3, "Interpolator 'y' must be an array of value sequences."},
        {"/y/1/values/2", json::parse("[1, 2, 3]"),
         "Interpolator 'y' item 1 is complex: each sample must be a pair [real, imag]."},
        {"/parameter_names", json::parse(R"js(["a", "b"])js"), "Interpolator has 2 parameter names for 1 parameters."},
        {"/parameter_names", "a", "Interpolator 'parameter_names' must be an array of strings."},
        {"/scalar_value", true, "Interpolator with a scalar value must have exactly 1 value sequence."},
    };
    for (const auto& c : cases) {
        // A fresh copy of the form and a new error handler keep one case from affecting the next.
        json form = good;
        form[json::json_pointer(c.pointer)] = c.value;
        ErrorHandler error;
        EXPECT_FALSE(json_read(collect, form, error, static_cast<Interpolator*>(nullptr))) << c.pointer;
        EXPECT_EQ(error.message, c.message) << c.pointer;
    }
    // Malformed members raise the JSON library's errors.
    json missing = good;
    missing.erase("x");
    ErrorHandler error;
    EXPECT_THROW(json_read(collect, missing, error, static_cast<Interpolator*>(nullptr)), json::exception);
    json bad_number = good;
    // Strings are accepted in x for values such as "nan", so "one" passes as a type and fails as a
    // number, raising std::runtime_error instead of the library's exception.
    bad_number["x"][0] = "one";
    EXPECT_THROW(json_read(collect, bad_number, error, static_cast<Interpolator*>(nullptr)), std::runtime_error);
}
