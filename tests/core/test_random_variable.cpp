// Random variables in the core: the stored forms around the data that the
// Python side writes (through a fake variable), and the normal quantile.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/RandomVariableFiles.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "object/Config.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Each call builds a new object, so the tests compare properties by value through the dereferenced
// pointers and not by address.
std::shared_ptr<Properties> tagged(const std::string& text) {
    auto p = std::make_shared<Properties>();
    p->entries["tag"] = {PropertyValue(text)};
    return p;
}

// Its data is a name. It also writes members that the core owns, and its
// JSON reader gives the variable properties of its own.
class FakeVariable : public RandomVariable {
public:
    explicit FakeVariable(std::string name = {}) : name(std::move(name)) {}
    std::string name;
    // Makes both writers return false before they touch their output, which stands for an
    // implementation that cannot serialise itself.
    bool fail = false;
    // The readers are const, hence mutable. The count grows on the object whose reader is called,
    // which in these tests is the prototype, and not on the variable that comes back.
    mutable int reads = 0;

    bool write_qlf_data(std::ostream& out, QlfStream&, ErrorHandler&) const override {
        if (fail) return false;
        write_string(out, name);
        return true;
    }
    std::shared_ptr<RandomVariable> read_qlf_data(QlfStream& stream, ErrorHandler&) const override {
        ++reads;
        auto variable = std::make_shared<FakeVariable>(stream.read_string());
        // A null result without a message is how this reader refuses its data. The error handler
        // is left unnamed, so the text that a caller sees has to come from the core.
        return variable->name == "refused" ? nullptr : variable;
    }
    bool write_json_data(json& out, Store&, ErrorHandler&) const override {
        if (fail) return false;
        // Three of the four members collide with the core's. The values are wrong on purpose: had
        // the core kept them, the form would show 99, "9" and "mine" instead of 3, "0.0" and the
        // real properties.
        out = {{"name", name}, {"type", 99}, {"type_version", "9"}, {"properties", "mine"}};
        return true;
    }
    std::shared_ptr<RandomVariable> read_json_data(const json& in, Store&, ErrorHandler&) const override {
        ++reads;
        // A missing "name" throws out_of_range from at(), and one that is not a string throws
        // type_error from get().
        auto variable = std::make_shared<FakeVariable>(in.at("name").get<std::string>());
        if (variable->name == "refused") return nullptr;
        // This tag shows who had the last word. It survives a form whose "properties" is null and
        // is replaced when the form carries properties.
        variable->set_properties(tagged("from the implementation"));
        return variable;
    }
};

// Installs a fake prototype in the global config for the length of one test. The previous
// prototype is put back afterwards, because config outlives the test and later tests in the same
// process would otherwise read through the fake.
class RandomVariableFiles : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = config.random_variable_prototype;
        config.random_variable_prototype = prototype;
    }
    void TearDown() override { config.random_variable_prototype = saved_; }

    // GoogleTest builds a new fixture for each test, so reads starts at 0 every time and the exact
    // counts in the tests hold.
    std::shared_ptr<FakeVariable> prototype = std::make_shared<FakeVariable>();
    // Must stay declared before store: members are initialised in order of declaration, and store
    // is constructed from this handler.
    ErrorHandler store_error;
    Store store{store_error};

    // Gives null both when json_read refuses the form and when the result is not a FakeVariable.
    // The typed null pointer carries no object; it only tells json_read which type is wanted.
    std::shared_ptr<FakeVariable> read(const json& form, ErrorHandler& error) {
        return std::dynamic_pointer_cast<FakeVariable>(
            json_read(store, form, error, static_cast<RandomVariable*>(nullptr)));
    }

private:
    std::shared_ptr<RandomVariable> saved_;
};

}  // namespace

TEST_F(RandomVariableFiles, JsonFormAroundTheImplementation) {
    FakeVariable variable("width");
    variable.set_properties(tagged("core"));
    ErrorHandler error;
    json form = json_write(store, variable, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The core's members replace the implementation's.
    EXPECT_EQ(form["type"], 3);
    EXPECT_EQ(form["type_version"], "0.0");
    EXPECT_EQ(form["properties"]["data"][0]["name"], "tag");
    EXPECT_EQ(form["name"], "width");

    auto back = read(form, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->name, "width");
    // The reader had set its own tag, so equality with "core" shows that the properties in the
    // form are applied after the implementation has built the variable.
    EXPECT_EQ(*back->properties(), *tagged("core"));

    // Without properties: null, and the implementation's properties stay.
    variable.set_properties(nullptr);
    form = json_write(store, variable, error);
    EXPECT_TRUE(form["properties"].is_null());
    back = read(form, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->properties(), *tagged("from the implementation"));
}

TEST_F(RandomVariableFiles, JsonFailures) {
    const json form = {{"name", "w"}, {"properties", nullptr}, {"type", 3}, {"type_version", "0.0"}};
    ErrorHandler error;
    json other = form;
    other["type"] = 2;
    // Type 2 is turned down before the prototype is asked, which the read count of 0 confirms. A
    // wrong type is reported through the handler and does not throw.
    EXPECT_FALSE(read(other, error));
    EXPECT_EQ(error.message, "Expected type 'RandomVariable', found 'Properties'.");
    EXPECT_EQ(prototype->reads, 0);

    json refused = form;
    refused["name"] = "refused";
    ErrorHandler refused_error;
    // Here the implementation does run, so the count goes to 1, and its null result becomes the
    // core's general message.
    EXPECT_FALSE(read(refused, refused_error));
    EXPECT_EQ(refused_error.message, "Error in RandomVariable object deserialization.");

    // "properties" is required once the variable is built.
    json bare = form;
    bare.erase("properties");
    ErrorHandler bare_error;
    EXPECT_THROW(read(bare, bare_error), json::out_of_range);
    // One read for the refused name and one for the bare form. The second shows that the
    // implementation had already run when the missing member threw.
    EXPECT_EQ(prototype->reads, 2);
    EXPECT_THROW(read(json::array(), bare_error), json::type_error);
    // A type of the wrong JSON kind throws, unlike a wrong number, which gives a message and a
    // null result.
    other["type"] = "3";
    EXPECT_THROW(read(other, bare_error), json::type_error);

    FakeVariable failing("f");
    failing.fail = true;
    ErrorHandler write_error;
    EXPECT_TRUE(json_write(store, failing, write_error).is_null());
    EXPECT_EQ(write_error.message, "Error in RandomVariable object serialization.");
    ErrorHandler earlier;
    // An error recorded earlier keeps its message; the later serialisation failure still yields
    // null but does not overwrite the text.
    earlier.error("first");
    EXPECT_TRUE(json_write(store, failing, earlier).is_null());
    EXPECT_EQ(earlier.message, "first");
}

TEST_F(RandomVariableFiles, QlfRecord) {
    auto plain = std::make_shared<FakeVariable>("plain");
    auto tagged_variable = std::make_shared<FakeVariable>("tagged");
    tagged_variable->set_properties(tagged("t"));
    ErrorHandler error;
    uint64_t plain_offset = 0, tagged_offset = 0;
    const std::string file = qlf_file(
        [&](QlfStream& out) {
            // The pointer is cast to the base type so that the template stores it as a
            // RandomVariable, the same type that load_object asks for below. The offsets are
            // captured by reference and index straight into the finished file string.
            plain_offset = out.store_object(std::shared_ptr<RandomVariable>(plain), true, error);
            tagged_offset = out.store_object(std::shared_ptr<RandomVariable>(tagged_variable), true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Type byte 3, properties reference 0, then the implementation's data.
    EXPECT_EQ(file.substr(plain_offset, 3), std::string("\x03\x00\x05", 3));
    // The 5 in front is the length of "plain". The expected prefix above is built with an explicit
    // size of 3, since its zero byte would end an ordinary C string.
    EXPECT_EQ(file.substr(plain_offset + 3, 5), "plain");

    auto in = qlf_reader(file, error);
    auto back = std::dynamic_pointer_cast<FakeVariable>(in->load_object<RandomVariable>(plain_offset, true, "RV", error));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->name, "plain");
    // The zero properties reference comes back as a null pointer and not as an empty Properties
    // object.
    EXPECT_FALSE(back->properties());
    back = std::dynamic_pointer_cast<FakeVariable>(in->load_object<RandomVariable>(tagged_offset, true, "RV", error));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->name, "tagged");
    EXPECT_EQ(*back->properties(), *tagged("t"));

    ErrorHandler write_error;
    auto failing = std::make_shared<FakeVariable>("f");
    failing->fail = true;
    QlfStream out(byte_stream(), AbstractQlfStream::write_mode, write_error);
    // Offset 0 signals the failure. The object must also stay out of written_objects, so that a
    // record that was never completed is not remembered as stored.
    EXPECT_EQ(out.store_object(std::shared_ptr<RandomVariable>(failing), true, write_error), 0u);
    EXPECT_FALSE(write_error.ok());
    EXPECT_TRUE(out.written_objects.empty());
}

TEST(NormalQuantile, KnownValuesAndEnds) {
    EXPECT_EQ(normal_quantile(0.5), 0.0);
    // Doubles near 1.96 are about 2.2e-16 apart, so the tolerance allows roughly four steps. The
    // matching lower tail checks the symmetry about 0.5.
    EXPECT_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-15);
    EXPECT_NEAR(normal_quantile(0.025), -1.959963984540054, 1e-15);
    // Far in the tail the tolerance is wider: near 6.36 the spacing is about 8.9e-16, so 1e-13
    // allows about a hundred steps.
    EXPECT_NEAR(normal_quantile(1e-10), -6.361340902404056, 1e-13);
    EXPECT_EQ(normal_quantile(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(normal_quantile(1.0), std::numeric_limits<double>::infinity());
    // Probabilities outside 0 to 1 give NaN, as does NaN itself, while the two ends above give
    // infinities.
    for (double p : {-0.1, 1.5, std::nan("")}) EXPECT_TRUE(std::isnan(normal_quantile(p))) << p;
}
