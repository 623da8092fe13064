// S-matrix port-mode labels, moves and the Touchstone writer's checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "circuit/SMatrix.hpp"
#include "port/PortMode.hpp"

using namespace zelk;

namespace {

std::shared_ptr<Port> planar_port(uint32_t modes) {
    auto spec = std::make_shared<PortSpec>();
    spec->num_modes = modes;
    return std::make_shared<Port>(Point{0, 0}, 0.0, 0, spec, false, false, 100);
}

}  // namespace

// The label is cut at its last @, so a@b@12 has the name a@b. The cut counts only if the name is
// not empty and the rest is all digits that fit in uint64_t; otherwise the whole label is the name
// and there is no mode. Leading zeros are accepted, so 007 reads as 7, but 2^64 is one too large
// and stays part of the name.
TEST(SMatrix, LabelSplit) {
    struct Case {
        const char* label;
        const char* name;
        std::optional<uint64_t> mode;
    } cases[] = {
        {"P0@0", "P0", 0},
        {"P0@007", "P0", 7},
        {"a@b@12", "a@b", 12},
        {"P@18446744073709551615", "P", UINT64_MAX},
        {"P@18446744073709551616", "P@18446744073709551616", std::nullopt},
        {"P@x1", "P@x1", std::nullopt},
        {"P@1x", "P@1x", std::nullopt},
        {"@0", "@0", std::nullopt},
        {"a@0@", "a@0@", std::nullopt},
        {"a@", "a@", std::nullopt},
        {"ab", "ab", std::nullopt},
        {"x@-1", "x@-1", std::nullopt},
    };
    for (const Case& c : cases) {
        const PortModeLabel split = split_port_mode(c.label);
        EXPECT_EQ(split.name, c.name) << c.label;
        EXPECT_EQ(split.mode, c.mode) << c.label;
    }
}

TEST(SMatrix, PortModes) {
    using Labels = std::vector<std::string>;
    SMatrix empty;
    EXPECT_TRUE(empty.port_modes().empty());

    SMatrix bare;
    bare.ports["A"] = nullptr;
    bare.ports_3d["B"] = nullptr;
    bare.elements[{"A", "B"}] = {};
    // No element key here carries a mode number, so the ports are listed by their bare names.
    EXPECT_EQ(bare.port_modes(), (Labels{"A", "B"}));

    SMatrix named;
    named.ports_3d["P"] = nullptr;  // named by no element: one mode
    named.ports["Q"] = nullptr;
    named.elements[{"Q@0", "Q@3"}] = {};
    named.elements[{"X@5", "Q@1"}] = {};  // X has no entry: no labels
    // Without a port object the highest mode named in the elements sets the count. Q@3 gives Q
    // four labels, including Q@2, which no element mentions.
    EXPECT_EQ(named.port_modes(), (Labels{"P@0", "Q@0", "Q@1", "Q@2", "Q@3"}));

    SMatrix objects;
    objects.ports["P"] = planar_port(2);
    objects.ports["Z"] = planar_port(0);
    objects.ports["M"] = planar_port(12);
    objects.ports["P0-x"] = nullptr;
    objects.elements[{"P@7", "P@9"}] = {};  // the port objects decide the modes, not the keys
    const Labels labels = objects.port_modes();
    // Whole labels are sorted as text, so M@10 comes before M@2. For the same reason P0-x@0
    // precedes P@0 below, as the character 0 sorts before @. A port object with zero modes is
    // listed by its bare name, Z.
    EXPECT_EQ(Labels(labels.begin(), labels.begin() + 6), (Labels{"M@0", "M@1", "M@10", "M@11", "M@2", "M@3"}));
    EXPECT_EQ(Labels(labels.end() - 4, labels.end()), (Labels{"P0-x@0", "P@0", "P@1", "Z"}));
}

TEST(SMatrix, MoveAndCopy) {
    auto port = planar_port(1);
    SMatrix source;
    source.frequencies = {1, 2};
    source.elements[{"P@0", "P@0"}] = {1.0, 2.0};
    source.ports["P"] = port;
    source.ensure_id();
    const Uuid id = source.raw_id();

    SMatrix copy(source);
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(copy.ports.at("P"), port);
    // A copy shares the port objects but gets an identity of its own, while the move below carries
    // the identity along. Equality ignores it, as copy and target compare equal with different
    // ids.
    EXPECT_NE(copy.ensure_id(), id);

    SMatrix target;
    target = std::move(source);
    EXPECT_EQ(target.raw_id(), id);
    EXPECT_TRUE(target == copy);
    EXPECT_TRUE(source.elements.empty() && source.ports.empty() && source.frequencies.empty());
}

TEST(SMatrix, WriterRefusesShortElementsBeforeOpening) {
    const auto path = std::filesystem::temp_directory_path() / "s_matrix_writer_check.s1p";
    { std::ofstream(path) << "old"; }
    SMatrix matrix;
    matrix.frequencies = {1, 2};
    matrix.ports["P"] = nullptr;
    matrix.elements[{"P@0", "P@0"}] = {1.0};
    ErrorHandler error;
    matrix.write_snp(path.c_str(), error);
    EXPECT_EQ(error.message, "Number of frequencies does not match the number of elements in ('P@0', 'P@0').");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Opening the file for writing would have emptied it, so the surviving text proves that the
    // lengths are checked first.
    EXPECT_EQ(text, "old");
    std::filesystem::remove(path);
}

TEST(SMatrix, SymmetrisationReadsMissingValuesAsZero) {
    SMatrix matrix;
    matrix.frequencies = {1, 2};
    matrix.elements[{"a", "b"}] = {2.0};
    matrix.elements[{"b", "a"}] = {4.0, 6.0, 8.0};
    matrix.force_symmetric();
    const ComplexVector expected{3.0, 3.0};
    // Both directions become their average over the two frequencies. The short element counts as
    // {2, 0} and the long one as {4, 6}, giving (2 + 4) / 2 = 3 and (0 + 6) / 2 = 3. The extra 8
    // is dropped.
    EXPECT_EQ(matrix.elements.at({"a", "b"}), expected);
    EXPECT_EQ(matrix.elements.at({"b", "a"}), expected);
}
