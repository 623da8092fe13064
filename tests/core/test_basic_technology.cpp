// The basic technology in design files (its contents are tested from Python,
// where the builder has its binding).
#include <gtest/gtest.h>

#include <memory>

#include "files_support.hpp"
#include "medium_support.hpp"
#include "technology/BasicTechnology.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/TechnologyFiles.hpp"

using namespace zelk;

namespace {

BasicTechnologyParameters parameters(bool core_fill) {
    BasicTechnologyParameters p;
    auto silicon = std::make_shared<FakeMedium>("Si");
    auto oxide = std::make_shared<FakeMedium>("SiO2");
    auto air = std::make_shared<FakeMedium>("air");
    p.core_medium = p.substrate_medium = {silicon, std::make_shared<FakeMedium>("eps 12.3")};
    p.clad_medium = {oxide, std::make_shared<FakeMedium>("eps 4.2")};
    p.metal_medium = {std::make_shared<FakeMedium>("Cu"), std::make_shared<FakeMedium>("PEC")};
    p.trench_medium = p.top_medium = {air, air};
    p.mask_dilation = 1000;
    p.sidewall_angle = 8;
    p.core_fill = core_fill;
    return p;
}

}  // namespace

// Every part survives a design file, and a medium shared by several
// extrusions (and the background) is one object again after reading.
TEST(BasicTechnology, DesignFileRoundTrip) {
    MediumPrototypeScope media;
    for (bool core_fill : {false, true}) {
        ErrorHandler error;
        auto source = make_basic_technology(parameters(core_fill), Settings{}, error);
        ASSERT_TRUE(source) << error.message;
        ASSERT_EQ(source->extrusion_specs.size(), core_fill ? 7u : 6u);
        auto back = qlf_round_trip(source, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(*back == *source) << "core_fill " << core_fill;
        const auto& specs = back->extrusion_specs;
        EXPECT_EQ(specs[0]->media.optical, specs[2]->media.optical);
        EXPECT_EQ(specs.back()->media.optical, specs.back()->media.electrical);
        EXPECT_EQ(back->background_media.optical, specs.back()->media.optical);
        EXPECT_NE(specs[0]->mask_spec, specs[1]->mask_spec) << "each extrusion has a mask of its own";
    }
}
