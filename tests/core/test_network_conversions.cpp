// Refusals of the S/Y/Z conversions that no Python constructor can reach:
// null inputs and matrices that break the element invariants.
#include <gtest/gtest.h>

#include "circuit/NetworkConversions.hpp"
#include "port/PortMode.hpp"

using namespace zelk;

TEST(NetworkConversions, NullInputs) {
    const ImpedanceMap impedances{{"a", 50}};
    struct Case {
        // Lambdas without captures convert to this pointer type. The negation inside them turns
        // the results of four different conversions into one bool, where true means refused.
        bool (*run)(const ImpedanceMap&, ErrorHandler&);
        const char* message;
    } cases[] = {
        {[](const ImpedanceMap& z, ErrorHandler& e) { return !z_to_s_matrix(nullptr, z, e); }, "Z matrix is null."},
        {[](const ImpedanceMap& z, ErrorHandler& e) { return !y_to_s_matrix(nullptr, z, e); }, "Y matrix is null."},
        {[](const ImpedanceMap& z, ErrorHandler& e) { return !s_to_y_matrix(nullptr, z, e); }, "S matrix is null."},
        {[](const ImpedanceMap& z, ErrorHandler& e) { return !s_to_z_matrix(nullptr, z, e); }, "S matrix is null."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_TRUE(c.run(impedances, error));
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(NetworkConversions, ValueCountMustMatchFrequencies) {
    const ImpedanceMap impedances{{"a", 50}, {"b", 50}};

    auto z = std::make_shared<TerminalMatrix<ZMatrixTag>>();
    z->frequencies = {1, 2, 3};
    z->terminals = {{"a", nullptr}, {"b", nullptr}};
    z->elements[{"a", "a"}] = {50, 50, 50};
    // The first element has the right length, so the message has to come from this one, with one
    // value against three frequencies.
    z->elements[{"b", "a"}] = {1};
    ErrorHandler error;
    EXPECT_FALSE(z_to_s_matrix(z, impedances, error));
    EXPECT_EQ(error.message, "ZMatrix element ('b', 'a') has 1 values, but there are 3 frequencies.");

    auto s = std::make_shared<SMatrix>();
    s->frequencies = {1};
    s->ports = {{"a", nullptr}, {"b", nullptr}};
    // Here there are too many values rather than too few. The S matrix keys its elements by port
    // and mode, and the message quotes those labels as they stand.
    s->elements[{"a@0", "b@0"}] = {0.5, 0.5};
    ErrorHandler s_error;
    EXPECT_FALSE(s_to_y_matrix(s, impedances, s_error));
    EXPECT_EQ(s_error.message, "SMatrix element ('a@0', 'b@0') has 2 values, but there are 1 frequencies.");
}

TEST(NetworkConversions, ElementsMustNameKnownTerminals) {
    auto y = std::make_shared<TerminalMatrix<YMatrixTag>>();
    y->frequencies = {1};
    y->terminals = {{"a", nullptr}};
    y->elements[{"a", "a"}] = {0.02};
    // Both elements hold one value for the one frequency, so the length rule is met and the
    // unknown second name is what fails.
    y->elements[{"a", "x"}] = {1};
    ErrorHandler error;
    EXPECT_FALSE(y_to_s_matrix(y, {{"a", 50}}, error));
    EXPECT_EQ(error.message, "YMatrix element ('a', 'x') names terminal 'x', which is not among its terminals.");
}

TEST(NetworkConversions, MultiModePortsAreFoundWithoutListingModes) {
    auto spec = std::make_shared<PortSpec>();
    spec->num_modes = 2;
    auto two_modes = std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100);
    auto huge_index = std::make_shared<SMatrix>();
    huge_index->frequencies = {1};
    // The port is null, so the mode count can be told from the element labels alone.
    huge_index->ports = {{"a", nullptr}};
    // Listing its labels would take billions of strings.
    huge_index->elements[{"a@0", "a@4000000000"}] = {0};
    auto with_spec = std::make_shared<SMatrix>();
    // The opposite case: there are no elements and no frequencies, so the second mode is known
    // from the port's spec alone.
    with_spec->ports = {{"a", two_modes}};
    for (const auto& matrix : {huge_index, with_spec}) {
        // Separate handlers, so that each message is known to come from its own conversion.
        ErrorHandler y_error, z_error;
        EXPECT_FALSE(s_to_y_matrix(matrix, {{"a", 50}}, y_error));
        EXPECT_EQ(y_error.message, "S matrix has multi-mode ports; cannot convert to Y matrix.");
        EXPECT_FALSE(s_to_z_matrix(matrix, {{"a", 50}}, z_error));
        EXPECT_EQ(z_error.message, "S matrix has multi-mode ports; cannot convert to Z matrix.");
    }
}
