// Dense residue arrays of pole-residue matrices.
#include <gtest/gtest.h>

#include "circuit/PoleResidueMatrix.hpp"

using namespace zelk;

TEST(PoleResidueMatrix, ResidueArrayNamesInOrderOfFirstAppearance) {
    PoleResidueMatrix matrix;
    matrix.poles = {-1.0};
    matrix.residues[{"a", "b"}] = {1.0, 2.0};
    matrix.residues[{"a", "c"}] = {3.0, 4.0};
    matrix.residues[{"b", "a"}] = {5.0, 6.0};
    std::vector<ComplexVector> array;
    std::vector<std::string> rows, columns;
    matrix.residue_array(array, rows, columns);
    EXPECT_EQ(rows, (std::vector<std::string>{"a", "b"}));
    // Not sorted: the order in which the keys name them.
    EXPECT_EQ(columns, (std::vector<std::string>{"b", "c", "a"}));
    ASSERT_EQ(array.size(), 6u);
    // Row index fastest; missing elements are zeros of the same length.
    const std::vector<ComplexVector> expected = {{1.0, 2.0}, {0.0, 0.0}, {3.0, 4.0}, {0.0, 0.0}, {0.0, 0.0}, {5.0, 6.0}};
    EXPECT_EQ(array, expected);

    array[1] = {7.0, 8.0};
    matrix.set_residue_array(array, rows, columns);
    EXPECT_EQ(matrix.residues.size(), 6u);
    EXPECT_EQ(matrix.residues.at({"b", "b"}), (ComplexVector{7.0, 8.0}));
    EXPECT_EQ(matrix.residues.at({"a", "c"}), (ComplexVector{3.0, 4.0}));
    EXPECT_EQ(matrix.residues.at({"a", "a"}), (ComplexVector{0.0, 0.0}));
}

TEST(PoleResidueMatrix, EmptyResidueArray) {
    PoleResidueMatrix matrix;
    matrix.poles = {-1.0, -2.0};
    std::vector<ComplexVector> array;
    std::vector<std::string> rows, columns;
    matrix.residue_array(array, rows, columns);
    EXPECT_TRUE(array.empty() && rows.empty() && columns.empty());
    matrix.set_residue_array(array, rows, columns);
    EXPECT_TRUE(matrix.residues.empty());
    EXPECT_TRUE(matrix.is_passive());
}
