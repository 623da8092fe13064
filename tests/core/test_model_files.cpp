// Stored forms of models: the envelope (properties, lumped flag, port map)
// around a body written by the model kind itself.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "component/Model.hpp"
#include "time/ModelFiles.hpp"
#include "files_support.hpp"
#include "object/Config.hpp"
#include "object/Properties.hpp"
#include "time/TimeStepper.hpp"
#include "time/TimeStepperFiles.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// A body of one text; the text "lumped" makes the reader build a model with
// a port map, "plain" one without, whatever the envelope says.
struct TextModel : Model {
    std::string text;
    explicit TextModel(std::string t = {}) : text(std::move(t)) {}
    // The storage tests need no computed result, so this override just satisfies the interface.
    std::shared_ptr<SMatrix> s_matrix(const Component&, const std::vector<double>&, bool, ModelKwargs,
                                      ErrorHandler&) const override {
        return nullptr;
    }
    // Writes the text and nothing else; properties, lumped flag and port map belong to the
    // envelope. read_qlf_body must consume exactly this one string.
    bool write_qlf_body(std::ostream& out, QlfStream&, ErrorHandler&) const override {
        write_string(out, text);
        return true;
    }
    // Does not fill in the object it is called on. The new model comes from make, so the text read
    // decides its class.
    std::shared_ptr<Model> read_qlf_body(QlfStream& stream, ErrorHandler&) const override {
        return make(stream.read_string());
    }
    // Returns false for the text "unwritable" without reporting an error, which leaves the message
    // to the caller. JsonReaderFailures checks that message at its end.
    bool write_json_body(json& value, Store&, ErrorHandler&) const override {
        value = {{"text", text}};
        return text != "unwritable";
    }
    std::shared_ptr<Model> read_json_body(const json& value, Store&, ErrorHandler&) const override {
        return make(value.at("text").get<std::string>());
    }
    // Defined after PortedModel, because it creates one and needs the complete type.
    static std::shared_ptr<Model> make(const std::string& text);
};

// Returning a non-null map from lumped_port_map is what sets this model apart as lumped; a
// TextModel gives null there.
struct PortedModel : TextModel {
    using TextModel::TextModel;
    LumpedPortMap ports;
    // The pointer leads into this object, so it is valid only as long as the model lives.
    const LumpedPortMap* lumped_port_map() const override { return &ports; }
};

std::shared_ptr<Model> TextModel::make(const std::string& text) {
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test:
    // "lumped" and "lumped2" pass, "unlumped" does not.
    if (text.rfind("lumped", 0) == 0) {
        auto model = std::make_shared<PortedModel>(text);
        // The extra entry "kept" shows what a reader does with a map that is already filled: after
        // a QLF read it must be gone, after a JSON read it must still be there.
        model->ports["kept"] = {"k", no_reference_terminal, 1.0};
        return model;
    }
    return std::make_shared<TextModel>(text);
}

// A stepper whose payload is one byte (qlf) or the member "gain" (JSON).
struct GainStepper : TimeStepper {
    uint8_t gain = 0;
    explicit GainStepper(uint8_t g = 0) : gain(g) {}
    // The gain is the whole state, so deep and shallow copies come out the same and both arguments
    // can be ignored.
    std::shared_ptr<TimeStepper> copy(bool, DeepCopyMap&) const override {
        return std::make_shared<GainStepper>(gain);
    }
    bool setup(const Component*, bool, void*, double, double) override { return true; }
    bool equals(const std::shared_ptr<TimeStepper>& other, ErrorHandler&) const override {
        // The cast yields null for a null pointer as well as for a stepper of another class, and
        // both then compare as unequal.
        auto same = std::dynamic_pointer_cast<GainStepper>(other);
        return same && same->gain == gain;
    }
    bool write_qlf(std::ostream& out, QlfStream&, ErrorHandler&) const override {
        write_u8(out, gain);
        return true;
    }
    std::shared_ptr<TimeStepper> read_qlf(QlfStream& stream, ErrorHandler&) const override {
        return std::make_shared<GainStepper>(stream.read_u8());
    }
    // Sets one member instead of assigning the whole value, so members that are already in the
    // object stay.
    bool to_json(json& value, Store&, ErrorHandler&) const override {
        value["gain"] = gain;
        return true;
    }
    std::shared_ptr<TimeStepper> from_json(const json& value, Store&, ErrorHandler&) const override {
        return std::make_shared<GainStepper>(value.at("gain").get<uint8_t>());
    }
};

// Swaps the two prototypes in the shared config for the test kinds while a test runs, so that
// stored models and steppers are read back as TextModel, PortedModel and GainStepper.
class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        config.model_prototype = std::make_shared<TextModel>();
        config.time_stepper_prototype = std::make_shared<GainStepper>();
    }
    // The config outlives the test. Without this step, later tests in the same program would read
    // models through the test kinds.
    void TearDown() override {
        config.model_prototype = saved_;
        config.time_stepper_prototype = saved_stepper_;
    }

private:
    // Member initializers run when the fixture is constructed, before SetUp, so both fields hold
    // the prototypes that were in place before the swap.
    std::shared_ptr<Model> saved_ = config.model_prototype;
    std::shared_ptr<TimeStepper> saved_stepper_ = config.time_stepper_prototype;
};

// The text chooses what the reader will build, while the written object is always a PortedModel.
// ported("plain") therefore gives an envelope and a body that disagree. The three ports cover a
// ground reference, the empty name and a named reference.
std::shared_ptr<PortedModel> ported(const std::string& text) {
    auto model = std::make_shared<PortedModel>(text);
    model->ports["a"] = {"t1", no_reference_terminal, {50.0, -2.5}};
    model->ports["b"] = {"t2", "", {75.0, 0.0}};  // the terminal with the empty name, not ground
    model->ports["c"] = {"t3", "t4", {1e-3, 1e3}};
    return model;
}

// Each call has its own stream and store, so a read cannot lean on anything an earlier write left
// in its store.
std::shared_ptr<Model> read_json(const json& value, ErrorHandler& error) {
    auto stream = byte_stream();
    Store store(stream, 1, error);
    // The null pointer carries only its static type, which selects the json_read overload for
    // models.
    return json_read(store, value, error, static_cast<Model*>(nullptr));
}

json write_json(const Model& model, ErrorHandler& error) {
    auto stream = byte_stream();
    Store store(stream, 1, error);
    return json_write(store, model, error);
}

}  // namespace

TEST_F(ModelFiles, QlfRoundTripKeepsBodyPropertiesAndPortMap) {
    auto plain = std::make_shared<TextModel>("plain");
    auto props = std::make_shared<Properties>();
    props->entries["k"] = {PropertyValue(2.5)};
    plain->set_properties(props);
    ErrorHandler error;
    auto back = std::dynamic_pointer_cast<TextModel>(qlf_round_trip<Model>(plain, error));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->text, "plain");
    // The cast above would also accept a PortedModel, as it derives from TextModel. The missing
    // port map shows that the plain kind came back.
    EXPECT_FALSE(back->lumped_port_map());
    ASSERT_TRUE(back->properties());
    EXPECT_TRUE(*back->properties() == *props);

    auto lumped = ported("lumped");
    auto read = std::dynamic_pointer_cast<PortedModel>(qlf_round_trip<Model>(lumped, error));
    ASSERT_TRUE(read) << error.message;
    // The stored map replaces the one the body reader made.
    EXPECT_EQ(read->ports, lumped->ports);
    // Port "b" refers to the terminal with the empty name. If the stored form mixed that up with
    // the ground marker, this port would come back grounded.
    EXPECT_FALSE(read->ports.at("b").ground_referenced());
    // A model written without properties reads back with a null pointer, not with an empty set.
    EXPECT_FALSE(read->properties());
}

TEST_F(ModelFiles, TheTimeStepperIsStoredByReference) {
    auto model = std::make_shared<TextModel>("plain");
    model->time_stepper = std::make_shared<GainStepper>(9);
    ErrorHandler error;
    // Both positions are filled in by the callback while the file is being written, so they are
    // meaningful only after qlf_file has returned.
    uint64_t offset = 0, stepper = 0;
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            offset = s.store_object(model, true, error);
            stepper = s.store_object(model->time_stepper, false, error);  // already written: its offset
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_NE(stepper, 0u);
    // Rebuilds the expected start of the envelope by hand: the stepper's offset as a varint, then
    // the lumped flag as one byte.
    std::ostringstream envelope;
    write_varint(envelope, stepper);
    write_u8(envelope, 0);  // not lumped
    // The envelope starts two bytes into the model's record. The length to compare comes from the
    // rebuilt text, because a varint grows with the offset it holds.
    EXPECT_EQ(bytes.substr(offset + 2, envelope.str().size()), envelope.str());
    EXPECT_LT(stepper, offset);  // the stepper's record comes first

    // Loading is given the model's offset alone, so the stepper has to be found through the
    // reference stored in the envelope.
    auto back = qlf_load<Model>(bytes, offset, error);
    ASSERT_TRUE(back && error.ok()) << error.message;
    auto gain = std::dynamic_pointer_cast<GainStepper>(back->time_stepper);
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->gain, 9);

    json form = write_json(*model, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Unlike the QLF form, which holds an offset, the JSON form holds the stepper as a nested
    // object.
    EXPECT_EQ(form.at("time_stepper").at("gain"), 9);
    EXPECT_EQ(form.at("time_stepper").at("type"), 31);
    auto from_json = read_json(form, error);
    ASSERT_TRUE(from_json && error.ok()) << error.message;
    EXPECT_EQ(std::dynamic_pointer_cast<GainStepper>(from_json->time_stepper)->gain, 9);
    // A stepper of another type id is refused through the handler.
    form["time_stepper"]["type"] = 29;
    // The returned model is ignored here; what counts is that the wrong type ends in a message on
    // the handler and not in an exception.
    ErrorHandler refused;
    read_json(form, refused);
    EXPECT_EQ(refused.message, "Expected type 'TimeStepper', found 'TimeDomainModel'.");
}

TEST_F(ModelFiles, QlfLumpedFlagNeedsALumpedModel) {
    ErrorHandler error;
    // Lumped in the envelope, but the body names a plain model.
    EXPECT_FALSE(qlf_round_trip<Model>(ported("plain"), error));
    EXPECT_EQ(error.message,
              "Invalid QLF stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
}

TEST_F(ModelFiles, TruncatedQlfRecordsFailCleanly) {
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string bytes =
        qlf_file([&](QlfStream& s) { offset = s.store_object<Model>(ported("lumped"), true, error); }, error);
    ASSERT_TRUE(error.ok());
    // The record overwritten from every position on: a failure or a lumped
    // model, never a crash.
    const size_t table = static_cast<size_t>(decode_u64(bytes.data() + 18));
    // Starting one past the offset leaves the record's first byte as written.
    for (size_t cut = offset + 1; cut < table; ++cut) {
        std::string damaged = bytes;
        // The replaced stretch and its replacement are equally long, so the file keeps its size
        // and every offset outside the damage stays right.
        damaged.replace(cut, table - cut, table - cut, '\xff');
        ErrorHandler e;
        auto model = qlf_load<Model>(damaged, offset, e);
        if (model) {
            auto lumped = std::dynamic_pointer_cast<PortedModel>(model);
            // Overwritten bytes can still decode to values, so a model may come back. It must then
            // be the kind that the body and the lumped flag asked for.
            ASSERT_TRUE(lumped);
        } else {
            // A null result without an error would give the caller no reason for the failure.
            EXPECT_TRUE(e.has_error()) << cut;
        }
    }
}

TEST_F(ModelFiles, JsonFormAndRoundTrip) {
    ErrorHandler error;
    json form = write_json(*ported("lumped"), error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The library keeps object members sorted by name, so the whole text can be compared. The
    // ground reference of "a" is written as null and the empty name of "b" as "", which keeps the
    // two apart.
    EXPECT_EQ(form.dump(),
              R"({"base_class":"LumpedModel","port_map":{"a":{"impedance":[50.0,-2.5],"reference_terminal":null,)"
              R"("signal_terminal":"t1"},"b":{"impedance":[75.0,0.0],"reference_terminal":"","signal_terminal":"t2"},)"
              R"("c":{"impedance":[0.001,1000.0],"reference_terminal":"t4","signal_terminal":"t3"}},)"
              R"("properties":null,"text":"lumped","time_stepper":null,"type":24,"type_version":"0.0"})");
    auto back = std::dynamic_pointer_cast<PortedModel>(read_json(form, error));
    ASSERT_TRUE(back) << error.message;
    // Entries named in the form are set; the body reader's others stay.
    LumpedPortMap expected = ported("lumped")->ports;
    // The expected map has four entries: "a", "b" and "c" from the form, and "kept" from the body
    // reader. In QLF the stored map replaces the reader's instead.
    expected["kept"] = {"k", no_reference_terminal, 1.0};
    EXPECT_EQ(back->ports, expected);

    json plain = write_json(TextModel("plain"), error);
    EXPECT_EQ(plain.dump(),
              R"({"base_class":"Model","properties":null,"text":"plain","time_stepper":null,"type":24,)"
              R"("type_version":"0.0"})");
    plain.erase("base_class");  // absent reads as "Model"
    EXPECT_TRUE(std::dynamic_pointer_cast<TextModel>(read_json(plain, error)));
    EXPECT_TRUE(error.ok());
}

TEST_F(ModelFiles, JsonImpedanceAsOneNumber) {
    ErrorHandler error;
    json form = write_json(*ported("lumped"), error);
    // A bare number stands for a real impedance, so 25 must read as 25+0j, the same as the pair
    // [25, 0].
    form["port_map"]["a"]["impedance"] = 25;
    auto back = std::dynamic_pointer_cast<PortedModel>(read_json(form, error));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->ports.at("a").impedance, std::complex<double>(25, 0));
}

TEST_F(ModelFiles, JsonReaderFailures) {
    ErrorHandler writing;
    // Both forms are valid as written. Each case below changes one member of a copy, so the
    // expected message can be traced to that change.
    const json lumped = write_json(*ported("lumped"), writing);
    const json plain = write_json(TextModel("plain"), writing);
    struct Case {
        json form;
        const char* message;
    };
    json wrong_type = plain, bad_base = plain, not_lumped = lumped, no_map = lumped, map_array = lumped;
    wrong_type["type"] = 13;
    bad_base["base_class"] = "Other";
    // Only the body text changes: base_class still says LumpedModel while the reader now builds a
    // model without a port map.
    not_lumped["text"] = "plain";
    no_map.erase("port_map");
    // An array is present but has no port names, so it gets the same message as a missing map.
    map_array["port_map"] = json::array();
    const Case cases[] = {
        {wrong_type, "Expected type 'Model', found 'Circle'."},
        {bad_base, "Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'."},
        {not_lumped, "Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel."},
        {no_map, "Invalid model JSON: lumped model must contain an object-valued 'port_map'."},
        {map_array, "Invalid model JSON: lumped model must contain an object-valued 'port_map'."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(read_json(c.form, error)) << c.message;
        EXPECT_EQ(error.message, c.message);
    }

    ErrorHandler error;
    // The body writer returned false without a message of its own, so the caller supplies a
    // general one and gives back a null value in place of a half-written form.
    EXPECT_TRUE(write_json(TextModel("unwritable"), error).is_null());
    EXPECT_EQ(error.message, "Error in Model serialization.");
}
