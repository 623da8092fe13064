// The common framing of time steppers' stored forms, around the payload of a
// small stepper kind of the test's own.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "files_support.hpp"
#include "object/Config.hpp"
#include "object/Properties.hpp"
#include "time/TimeStepper.hpp"
#include "time/TimeStepperFiles.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Its payload is one byte (qlf) or one member "gain" (JSON); a gain of 0
// refuses to be written.
class GainStepper : public TimeStepper {
public:
    // The prototype is built with the default gain 0, so a gain of 7 or 3 after reading can only
    // have come from the stored payload.
    explicit GainStepper(uint8_t value = 0) : gain(value) {}

    // Only the gain is taken over; properties set on this stepper do not reach the copy.
    std::shared_ptr<TimeStepper> copy(bool, DeepCopyMap&) const override {
        return std::make_shared<GainStepper>(gain);
    }
    bool setup(const Component*, bool, void*, double, double) override { return true; }
    // A stepper of another kind, or null, fails the cast and compares unequal. Properties are not
    // compared here.
    bool equals(const std::shared_ptr<TimeStepper>& other, ErrorHandler&) const override {
        auto same = std::dynamic_pointer_cast<GainStepper>(other);
        return same && same->gain == gain;
    }
    // Writes the payload alone. The type byte and the properties reference in front of it come
    // from the framing.
    bool write_qlf(std::ostream& out, QlfStream&, ErrorHandler&) const override {
        write_u8(out, gain);
        return true;
    }
    // Called on the prototype, which serves as a factory: it builds a new stepper from the stream
    // and stays unchanged itself.
    std::shared_ptr<TimeStepper> read_qlf(QlfStream& stream, ErrorHandler&) const override {
        auto stepper = std::make_shared<GainStepper>(stream.read_u8());
        // The framing replaces whatever properties a payload reader sets.
        stepper->set_properties(std::make_shared<Properties>());
        return stepper;
    }
    bool to_json(json& value, Store&, ErrorHandler&) const override {
        // Refuses without setting a message, so the test below sees the one that the framing
        // supplies.
        if (gain == 0) return false;
        value["gain"] = gain;
        return true;
    }
    std::shared_ptr<TimeStepper> from_json(const json& value, Store&, ErrorHandler&) const override {
        return std::make_shared<GainStepper>(value.at("gain").get<uint8_t>());
    }

    uint8_t gain;
};

// Installs a GainStepper as the global prototype for the length of one test. The member
// initialiser runs before the constructor body, so the old prototype is saved before it is
// replaced. The destructor puts it back even when a failed ASSERT leaves the test early.
struct PrototypeScope {
    std::shared_ptr<TimeStepper> saved = config.time_stepper_prototype;
    PrototypeScope() { config.time_stepper_prototype = std::make_shared<GainStepper>(); }
    ~PrototypeScope() { config.time_stepper_prototype = saved; }
};

}  // namespace

TEST(TimeStepperFiles, RecordFramesThePayload) {
    PrototypeScope scope;
    auto stepper = std::make_shared<GainStepper>(7);
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string bytes = qlf_file([&](QlfStream& s) { offset = s.store_object(stepper, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // 0x1f is the type byte 31, 0x00 stands for no properties, and 0x07 is the gain, the whole
    // payload.
    EXPECT_EQ(bytes.substr(offset, 3), std::string("\x1f\x00\x07", 3));

    auto back = qlf_load<TimeStepper>(bytes, offset, error);
    ASSERT_TRUE(back && error.ok()) << error.message;
    EXPECT_EQ(std::dynamic_pointer_cast<GainStepper>(back)->gain, 7);
    // The payload reader attached an empty Properties object, yet the record refers to none, so
    // the framing must have cleared it.
    EXPECT_FALSE(back->properties());

    stepper->set_properties(std::make_shared<Properties>());
    stepper->properties()->entries["note"] = {PropertyValue(std::string("x"))};
    back = qlf_round_trip<TimeStepper>(stepper, error);
    ASSERT_TRUE(back && back->properties()) << error.message;
    EXPECT_EQ(back->properties()->str(true), stepper->properties()->str(true));

    // Another type byte is refused by the head check.
    ErrorHandler refused;
    EXPECT_FALSE(qlf_load<TimeStepper>(file_with_record(std::string("\x1e\x00\x07", 3), 31), 26, refused));
    EXPECT_TRUE(refused.has_error());
}

TEST(TimeStepperFiles, JsonFramesThePayload) {
    PrototypeScope scope;
    ErrorHandler error;
    Store store(error);
    const json form = time_stepper_to_json(std::make_shared<GainStepper>(3), store, error);
    // The payload contributes "gain" and the framing adds the other three members. Properties
    // appear as an explicit null and are not left out.
    EXPECT_EQ(form, json::parse(R"({"gain": 3, "type": 31, "type_version": "0.0", "properties": null})"));
    auto back = time_stepper_from_json(form, store, error);
    ASSERT_TRUE(back && error.ok()) << error.message;
    EXPECT_EQ(std::dynamic_pointer_cast<GainStepper>(back)->gain, 3);

    // A refused payload turns the whole form into null, so no half-written object with only the
    // framing members comes out.
    EXPECT_TRUE(time_stepper_to_json(std::make_shared<GainStepper>(0), store, error).is_null());
    EXPECT_EQ(error.message, "Error in TimeStepper serialization.");

    // 24 is a known type of another kind and is reported by name. 200 has no name, so the message
    // shows empty quotes.
    for (auto [type, name] : {std::pair{24, "Model"}, std::pair{200, ""}}) {
        ErrorHandler wrong;
        json other = form;
        other["type"] = type;
        EXPECT_FALSE(time_stepper_from_json(other, store, wrong));
        EXPECT_EQ(wrong.message, std::string("Expected type 'TimeStepper', found '") + name + "'.");
    }
    json bare = form;
    bare.erase("properties");
    // Missing members and a form that is not an object surface as exceptions of the JSON library,
    // not through the ErrorHandler, so callers have to expect both ways of failing.
    EXPECT_THROW(time_stepper_from_json(bare, store, error), json::out_of_range);
    EXPECT_THROW(time_stepper_from_json(json::array(), store, error), json::type_error);
}

TEST(TimeStepperFiles, ReadersNeedAPrototype) {
    // Saved and restored by hand, because PrototypeScope would install a prototype. The checks in
    // between are EXPECT and not ASSERT, so a failed one still reaches the restore.
    auto saved = config.time_stepper_prototype;
    config.time_stepper_prototype = nullptr;
    ErrorHandler error;
    Store store(error);
    EXPECT_FALSE(time_stepper_from_json(json::parse(R"({"type": 31, "properties": null})"), store, error));
    EXPECT_EQ(error.message, "Unable to read time stepper: no time-stepper prototype is set.");
    config.time_stepper_prototype = saved;
}
