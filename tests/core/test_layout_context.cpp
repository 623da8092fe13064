#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "layout/LayoutContext.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

std::shared_ptr<Component> with_library_context(const char* name, std::vector<PropertyValue> values) {
    auto component = std::make_shared<Component>(name, nullptr);
    component->set_properties(std::make_shared<Properties>());
    component->properties()->entries[library_context_property_name] = std::move(values);
    return component;
}

// Kind, sign and value of each scalar, so that the two zeros differ.
std::vector<std::string> spelled(const std::vector<PropertyScalar>& scalars) {
    std::vector<std::string> out;
    for (const PropertyScalar& scalar : scalars) {
        if (const auto* integer = std::get_if<int64_t>(&scalar))
            out.push_back("int " + std::to_string(*integer));
        else if (const auto* real = std::get_if<double>(&scalar))
            out.push_back(std::isnan(*real) ? std::string("nan")
                                            : (std::signbit(*real) ? "real -" : "real +") +
                                                  std::to_string(std::fabs(*real)));
        else
            out.push_back("text " + std::get<std::string>(scalar));
    }
    return out;
}

}  // namespace

// Numbers are kept once each as the scalars compare: an integer never equals
// a real, the zeros equal each other (the first met is kept), NaN equals
// nothing; the order is that of first meeting, over every component.
TEST(LayoutContext, NumbersAreKeptOnceByScalarEquality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::shared_ptr<Component>> list = {
        with_library_context("ONE", {PropertyValue(PropertyValue::List{-0.0, int64_t{1}, 1.0, nan, 0.0, 2.5, nan,
                                                                       int64_t{1}, std::string("s"), int64_t{-7}}),
                                     PropertyValue(int64_t{3})}),
        with_library_context("TWO", {PropertyValue(PropertyValue::List{1.0, nan, int64_t{3}, 2.5, -7.0,
                                                                       int64_t{-7}, std::string("s"), -0.0})}),
    };
    WrittenContext context;
    ErrorHandler error;
    ASSERT_TRUE(gather_written_context(list, context, error));
    EXPECT_TRUE(error.ok());
    const std::vector<std::string> expected = {"real -0.000000", "int 1",  "real +1.000000", "nan",
                                               "real +2.500000", "nan",    "text s",         "int -7",
                                               "int 3",          "nan",    "real -7.000000"};
    EXPECT_EQ(spelled(context.library), expected);
}
