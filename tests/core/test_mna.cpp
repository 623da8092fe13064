// Checks of MNA stamps and of the stacking of stamps that the Python
// constructors never let through: element names outside the terminal map,
// value counts that differ from the frequencies, absent stamps and members.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "circuit/MnaAssembly.hpp"
#include "circuit/MnaConversion.hpp"

using namespace zelk;

namespace {

using Stamp = TerminalMatrix<MNAMatrixTag>;

// Builds a matrix without checking that its parts agree: element keys may name terminals that are
// not registered, and a count may differ from the number of frequencies. The failing cases below
// depend on that.
std::shared_ptr<Stamp> stamp(std::vector<double> frequencies, std::vector<std::string> terminals,
                             std::vector<std::pair<std::pair<std::string, std::string>, size_t>> elements) {
    auto result = std::make_shared<Stamp>();
    result->frequencies = std::move(frequencies);
    // Names are registered with a null terminal, since the checks under test compare names.
    for (auto& name : terminals) result->terminals.emplace(name, nullptr);
    // Writes count copies of 1+0j under the key, whatever the length of the frequency list.
    for (auto& [key, count] : elements) result->elements[key].assign(count, {1.0, 0.0});
    return result;
}

}  // namespace

TEST(MnaStamps, ElementsMustNameTerminalsAndMatchFrequencies) {
    struct Case {
        std::vector<std::string> terminals;
        std::pair<std::string, std::string> key;
        size_t values;
        const char* message;  // null: passes
    } cases[] = {
        {{"a", "b"}, {"a", "b"}, 3, nullptr},
        {{"a", "b"}, {"a", "b"}, 4, "MNA matrix MNA element ('a', 'b') has 4 values for 3 frequencies."},
        {{"a", "b"}, {"a", "b"}, 2, "MNA matrix MNA element ('a', 'b') has 2 values for 3 frequencies."},
        {{"a"}, {"a", "gnd"}, 3, "MNA matrix has a stamp on an unregistered terminal ('a', 'gnd')."},
        {{"b"}, {"a", "b"}, 3, "MNA matrix has a stamp on an unregistered terminal ('a', 'b')."},
    };
    for (const Case& c : cases) {
        // The three frequencies are fixed, so 3 is the one count that fits; the cases with 4 and 2
        // miss it from above and from below.
        const auto matrix = stamp({1, 2, 3}, c.terminals, {{c.key, c.values}});
        ErrorHandler error;
        EXPECT_EQ(validate_mna_stamps(*matrix, "MNA matrix", error), c.message == nullptr) << c.message;
        // A passing case is compared with the empty text, which also shows that the check left no
        // message behind.
        EXPECT_EQ(error.message, c.message ? c.message : "");
    }
    ErrorHandler error;
    // A matrix with no elements has nothing to contradict its terminals or grid, so it passes.
    EXPECT_TRUE(validate_mna_stamps(*stamp({1, 2}, {"a", "b"}, {}), "MNA matrix", error));
}

TEST(MnaStamps, ConversionRefusesBrokenStamps) {
    ErrorHandler error;
    // One port on terminal "a", referenced to ground, with an impedance of 50+0j.
    const LumpedPortMap ports{{"P", {"a", no_reference_terminal, {50, 0}}}};
    EXPECT_EQ(mna_to_s_matrix(nullptr, ports, error), nullptr);
    EXPECT_EQ(error.message, "MNA matrix is null.");

    // A separate handler, so the message compared below can come only from the second call.
    ErrorHandler counts;
    // Terminal "a" exists and is the port's signal, which leaves the count as the one defect: one
    // value against two frequencies.
    EXPECT_EQ(mna_to_s_matrix(stamp({1, 2}, {"a"}, {{{"a", "a"}, 1}}), ports, counts), nullptr);
    EXPECT_EQ(counts.message, "MNA matrix MNA element ('a', 'a') has 1 values for 2 frequencies.");
}

TEST(MnaStamps, GroundMarkerIsNeverLookedUp) {
    // A terminal spelled like the marker does not stand in for ground, and
    // ground needs no terminal.
    ErrorHandler error;
    const std::vector<std::string> terminals{"a"};
    EXPECT_TRUE(validate_port_map({{"P", {"a", no_reference_terminal, {50, 0}}}}, terminals, error));
    // An empty reference name is an ordinary name. It is searched for among the terminals and
    // refused, where the marker in the call above passed although the list does not hold it.
    EXPECT_FALSE(validate_port_map({{"P", {"a", "", {50, 0}}}}, terminals, error));
    EXPECT_EQ(error.message,
              "Port 'P' references reference terminal '' which does not exist in the MNA matrix. "
              "Available terminals: 'a'");
    // The marker is the single byte 0xff, which never occurs in UTF-8 text, so no name in that
    // encoding can equal it.
    EXPECT_EQ(no_reference_terminal, std::string(1, '\xff'));
}

TEST(MnaAssembly, RefusesAbsentStampsAndMembers) {
    const auto good = stamp({1}, {"a"}, {{{"a", "a"}, 1}});
    // Keys pair an instance index with a terminal name. Both instances map their "a" onto the one
    // node "n", so two good matrices would be joined there.
    MnaNodeMap nodes{{{0, "a"}, "n"}, {{1, "a"}, "n"}};
    const MnaAliasMap aliases;
    struct Case {
        std::vector<std::shared_ptr<Stamp>> matrices;
        MnaNodeMap nodes;
        const char* message;
    } cases[] = {
        {{}, nodes, "Cannot assemble an MNA matrix from zero instances."},
        {{nullptr, good}, nodes, "Null MNA matrix for instance 0."},
        {{good, nullptr}, nodes, "Null MNA matrix for instance 1."},
        {{good, good}, {{{0, "a"}, "n"}}, "Terminal 'a' of instance 1 is missing from the node map."},
        {{good, stamp({1}, {"a"}, {{{"a", "b"}, 1}})}, nodes, "Instance 1 has a stamp on an unregistered terminal."},
        {{good, stamp({1}, {"a"}, {{{"a", "a"}, 2}})}, nodes,
         "Instance 1 MNA element ('a', 'a') has 2 values for 1 frequencies."},
        {{good, stamp({2}, {"a"}, {})}, nodes, "Instance 1 frequencies differ from instance 0; all instances must share a grid."},
        {{stamp({std::nan("")}, {"a"}, {})}, nodes,
         "Instance 0 frequencies differ from instance 0; all instances must share a grid."},
    };
    // The last case needs a single instance: its frequency is NaN, which is unequal to itself, so
    // instance 0 fails the comparison with its own grid. The case before it has a valid stamp and
    // differs in the grid value alone, 2 against 1.
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(assemble_mna(c.matrices, c.nodes, aliases, error), nullptr);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(MnaAssembly, InstanceIndexBeyondTheListsIsRefused) {
    // Members name instances by unsigned index; only the all-ones value is
    // a boundary node.
    MnaNodeMap nodes;
    MnaAliasMap aliases;
    ErrorHandler error;
    // There is one terminal list, so index 0 is valid. The index boundary_instance - 1 is the
    // largest value that is not the boundary marker, and it must be refused instead of being used
    // to index the lists.
    EXPECT_FALSE(resolve_mna_nodes({{{0, "a"}, {boundary_instance - 1, "a"}}}, {{"a"}}, nodes, aliases, error));
    EXPECT_EQ(error.message, "A net refers to an invalid instance.");
}
