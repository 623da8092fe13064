// Terminal matrices: terminal order, dense form, the consistency check and
// the design-file records (the binding covers the rest).
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "circuit/TerminalDenseForm.hpp"
#include "circuit/TerminalMatrix.hpp"
#include "circuit/TerminalMatrixFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Rectangle.hpp"
#include "object/Properties.hpp"
#include "port/TerminalFiles.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Each call builds a new Terminal, so a test that needs two matrices to hold the same one must
// create it once and pass the pointer on.
std::shared_ptr<Terminal> terminal(int64_t x) {
    return std::make_shared<Terminal>(Layer{1, 2}, std::make_shared<Rectangle>(Point{x, 0}, Point{2000, 1000}, 0.0));
}

template <typename Matrix>
std::shared_ptr<Matrix> sample(const std::shared_ptr<Terminal>& shared) {
    // The filling works for each matrix kind because they share these three members. Both elements
    // carry two values, one per frequency, as the consistency check demands. The null "out" and
    // the unreferenced "lonely" are both legal, and 1e-300 would turn into zero if a value were
    // ever narrowed to float.
    auto matrix = std::make_shared<Matrix>();
    matrix->frequencies = {1e9, 2e9};
    matrix->elements[{"in", "out"}] = {{0.5, -0.25}, {1e-300, 3}};
    matrix->elements[{"out", "out"}] = {{-0.0, 1}, {2, 0}};
    matrix->terminals["in"] = shared;
    matrix->terminals["out"] = nullptr;
    matrix->terminals["lonely"] = terminal(5000);
    return matrix;
}

// Record bytes of a Y matrix body after the head (type 34, no properties).
std::string record(uint64_t frequencies, uint64_t elements, const std::string& rest = {}) {
    std::ostringstream out;
    write_u8(out, 34);
    write_varint(out, 0);
    write_varint(out, frequencies);
    // At most two values are written whatever count was announced, so a record can claim 2^60
    // frequencies and still be a few bytes long.
    for (uint64_t i = 0; i < std::min<uint64_t>(frequencies, 2); ++i) write_f64(out, 1.0 + i);
    // This count is only a claim as well: the caller supplies the matching element bytes, or too
    // few of them, through rest.
    write_varint(out, elements);
    out << rest;
    return out.str();
}

}  // namespace

TEST(TerminalMatrix, NamesSortByteWise) {
    YMatrix matrix;
    // Digits are not read as numbers, so T10 precedes T2, and capitals come before small letters.
    // The name starting with byte 0xc3 must come last, which holds only if bytes compare as
    // unsigned; as signed chars it would come first.
    for (const char* name : {"t1", "T2", "T10", "ab", "a b", "a", "\xc3\xa9", "z"}) matrix.terminals[name] = nullptr;
    EXPECT_EQ(matrix.sorted_terminal_names(),
              (std::vector<std::string>{"T10", "T2", "a", "a b", "ab", "t1", "z", "\xc3\xa9"}));
    EXPECT_TRUE(YMatrix().sorted_terminal_names().empty());
}

TEST(TerminalMatrix, DenseFormPlacesRowsAndColumnsByName) {
    MNAMatrix matrix;
    matrix.frequencies = {1, 2};
    matrix.elements[{"in", "out"}] = {{1, 2}, {3, 4}};
    matrix.elements[{"out", "out"}] = {5.0, 6.0};
    // Outside the terminal map: takes no part.
    matrix.elements[{"ghost", "in"}] = {7.0, 8.0};
    // No element mentions "idle", yet it takes index 0 in the sorted order, so its row and column
    // must stay zero and "in" and "out" move to 1 and 2.
    for (const char* name : {"in", "out", "idle"}) matrix.terminals[name] = nullptr;
    const auto names = matrix.sorted_terminal_names();
    ASSERT_EQ(names, (std::vector<std::string>{"idle", "in", "out"}));
    const auto table = matrix.dense_elements(names);
    Eigen::MatrixXcd dense;
    // The arguments 3 and 1 are the number of terminals and the frequency index. Index 1 picks the
    // second value of each element, so ("in", "out") puts 3+4i at row 1, column 2. The matrix
    // starts without a size, so the fill has to give it one.
    fill_dense_form(table, 3, 1, dense);
    Eigen::MatrixXcd expected = Eigen::MatrixXcd::Zero(3, 3);
    expected(1, 2) = {3, 4};
    expected(2, 2) = 6.0;
    EXPECT_EQ(dense, expected);
    // Reusing the buffer overwrites every entry.
    fill_dense_form(table, 3, 0, dense);
    expected(1, 2) = {1, 2};
    expected(2, 2) = 5.0;
    EXPECT_EQ(dense, expected);
}

TEST(TerminalMatrix, CheckNamesTheBrokenElement) {
    struct Case {
        TerminalValues values;
        std::vector<std::string> terminals;
        const char* message;
    } cases[] = {
        {{1.0}, {"a", "b"}, "ZMatrix element ('a', 'b') has 1 values, but there are 2 frequencies."},
        {{1.0, 2.0}, {"a"}, "ZMatrix element ('a', 'b') names terminal 'b', which is not among its terminals."},
        {{1.0, 2.0}, {"b"}, "ZMatrix element ('a', 'b') names terminal 'a', which is not among its terminals."},
        {{1.0, 2.0}, {"a", "b"}, ""},
    };
    for (const Case& c : cases) {
        ZMatrix matrix;
        matrix.frequencies = {1, 2};
        // The element key stays ('a', 'b') in every case; only the number of values or the set of
        // terminals changes, so each message has a single cause.
        matrix.elements[{"a", "b"}] = c.values;
        for (const std::string& name : c.terminals) matrix.terminals[name] = nullptr;
        ErrorHandler error;
        // check must return true exactly for the case that expects no message.
        EXPECT_EQ(matrix.check(error), *c.message == 0);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(TerminalMatrix, InversionRefusesABrokenMatrixInsteadOfReadingPastIt) {
    YMatrix matrix;
    matrix.frequencies = {1, 2, 3};
    // One value stands against three frequencies, so a loop over the frequencies would index
    // entries 1 and 2 beyond the end of the vector. The conversion has to report the check's
    // message before it gets that far.
    matrix.elements[{"a", "a"}] = {1.0};
    matrix.terminals["a"] = nullptr;
    ErrorHandler error;
    EXPECT_FALSE(y_to_z_matrix(matrix, error));
    EXPECT_EQ(error.message, "YMatrix element ('a', 'a') has 1 values, but there are 3 frequencies.");
}

TEST(TerminalMatrixFiles, RecordsRoundTripAndShareWrittenTerminals) {
    ErrorHandler error;
    auto shared = terminal(0);
    auto first = sample<ZMatrix>(shared);
    auto second = sample<MNAMatrix>(shared);
    second->set_properties(std::make_shared<Properties>());
    second->properties()->entries["note"] = {PropertyValue(std::string("x"))};
    auto empty = std::make_shared<YMatrix>();
    // The store calls fill these offsets inside the lambda, and the reader needs them afterwards
    // to find each record.
    uint64_t offsets[3] = {};
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            offsets[0] = s.store_object(first, true, error);
            // The second matrix holds the same Terminal pointer as the first, so this store meets
            // a terminal that the stream has already written.
            offsets[1] = s.store_object(second, true, error);
            offsets[2] = s.store_object(empty, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // One reader serves all three loads. The pointer comparison below depends on that, since it
    // asks for the very same Terminal object in both loaded matrices and not just an equal one.
    auto reader = qlf_reader(bytes, error);
    auto a = reader->load_object<ZMatrix>(offsets[0], true, "ZMatrix", error);
    auto b = reader->load_object<MNAMatrix>(offsets[1], true, "MNAMatrix", error);
    auto c = reader->load_object<YMatrix>(offsets[2], true, "YMatrix", error);
    ASSERT_TRUE(a && b && c && error.ok()) << error.message;
    EXPECT_TRUE(*a == *first);
    EXPECT_TRUE(*b == *second);
    EXPECT_EQ(a->str(true), first->str(true));
    EXPECT_EQ(c->str(true), "YMatrix(frequencies=[], elements={}, terminals={})");
    // One record for the terminal both matrices hold; none for an empty one.
    EXPECT_EQ(a->terminals.at("in"), b->terminals.at("in"));
    EXPECT_FALSE(a->terminals.at("out"));
    ASSERT_TRUE(b->properties());
    EXPECT_EQ(b->properties()->str(true), second->properties()->str(true));
    // A record of one kind is refused as another.
    ErrorHandler wrong;
    // A new reader and a separate handler keep this expected failure away from the results above.
    // The offset is that of the ZMatrix record.
    EXPECT_FALSE(qlf_reader(bytes, wrong)->load_object<YMatrix>(offsets[0], true, "YMatrix", wrong));
    EXPECT_TRUE(wrong.has_error());
}

TEST(TerminalMatrixFiles, WriterRefusesMatricesItCouldNotReadBack) {
    ErrorHandler error;
    auto matrix = std::make_shared<YMatrix>();
    matrix->frequencies = {1, 2};
    matrix->elements[{"a", "b"}] = {1.0};
    // Both names are registered, so the value count is the only thing wrong and the message cannot
    // come from a missing terminal.
    matrix->terminals["a"] = matrix->terminals["b"] = nullptr;
    qlf_file([&](QlfStream& s) { s.store_object(matrix, true, error); }, error);
    EXPECT_EQ(error.message, "YMatrix element ('a', 'b') has 1 values, but there are 2 frequencies.");
}

TEST(TerminalMatrixFiles, DamagedRecordsAreRefusedWithoutHugeAllocations) {
    // Only the two names are written here, with no values, so the record ends inside the first of
    // its four announced elements.
    std::ostringstream one_element;
    write_string(one_element, "a");
    write_string(one_element, "b");
    std::ostringstream no_terminals;
    write_string(no_terminals, "a");
    write_string(no_terminals, "b");
    // Four doubles make two complex values, which matches the two frequencies of the record. With
    // the zero terminal count after them the bytes are complete, so this case is refused by the
    // consistency check and not as a truncated record.
    for (int i = 0; i < 4; ++i) write_f64(no_terminals, 0.5);
    write_varint(no_terminals, 0);
    struct Case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {record(uint64_t{1} << 60, 0), "Truncated or corrupted YMatrix record in qlf stream."},
        {record(2, uint64_t{1} << 60), "Truncated or corrupted YMatrix record in qlf stream."},
        {record(2, 4, one_element.str()), "Truncated or corrupted YMatrix record in qlf stream."},
        {record(0, 0) + std::string(1, '\x7f'), "Truncated or corrupted YMatrix record in qlf stream."},
        {record(2, 1, no_terminals.str()),
         "YMatrix element ('a', 'b') names terminal 'a', which is not among its terminals."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        auto matrix = qlf_load<YMatrix>(file_with_record(c.bytes, 34), 26, error);
        // c refers into the array itself, so the pointer difference prints the index of the
        // failing case.
        EXPECT_FALSE(matrix) << &c - cases;
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(TerminalMatrixFiles, JsonReaderTakesOnlyItsOwnKind) {
    ErrorHandler error;
    Store store(error);
    YMatrix empty;
    EXPECT_EQ(json_write(store, empty, error).dump(),
              R"({"elements":[],"frequencies":[],"properties":null,"terminals":[],"type":34,"type_version":"0.0"})");
    const struct {
        int type;
        const char* message;
    } cases[] = {{33, "Expected type 'YMatrix', found 'ZMatrix'."}, {99, "Expected type 'YMatrix', found ''."}};
    for (const auto& c : cases) {
        ErrorHandler fresh;
        // The form is complete apart from its type, so the type alone can cause the refusal. Type
        // 33 belongs to a known kind and is named in the message, while 99 matches none and leaves
        // the found name blank.
        json form = json::parse(R"({"frequencies": [], "elements": [], "terminals": [], "properties": null})");
        form["type"] = c.type;
        // The null pointer selects the YMatrix overload through its type.
        EXPECT_FALSE(json_read(store, form, fresh, static_cast<YMatrix*>(nullptr)));
        EXPECT_EQ(fresh.message, c.message);
    }
}

TEST(TerminalMatrixFiles, JsonRepeatedItems) {
    ErrorHandler error;
    Store store(error);
    // The pair ("a", "b") appears twice with one value each against two frequencies. Overwriting
    // would leave a single value; appending in order gives 1 and 2, the count that the frequencies
    // require.
    json twice = json::parse(R"({"type": 35, "frequencies": [1, 2], "properties": null,
        "elements": [[["a", "b"], [[1, 0]]], [["a", "b"], [[2, 0]]], [["a", "a"], [[3, 0], [4, 0]]]],
        "terminals": [["a", null], ["b", null], ["a", null]]})");
    // Only the first "a" and the "b" receive a real terminal. The later "a" stays null, so a null
    // result for "a" shows that the last entry won.
    twice["terminals"][0][1] = json_write(store, *terminal(0), error);
    twice["terminals"][1][1] = json_write(store, *terminal(0), error);
    auto back = json_read(store, twice, error, static_cast<MNAMatrix*>(nullptr));
    ASSERT_TRUE(back && error.ok()) << error.message;
    // Repeated element items append; a repeated terminal keeps the last entry.
    EXPECT_EQ(back->elements.at({"a", "b"}), (TerminalValues{1.0, 2.0}));
    EXPECT_FALSE(back->terminals.at("a"));
    EXPECT_TRUE(back->terminals.at("b"));
}
