// The text tools of verification: output tails, upper-casing, line and word
// splitting, keyword matching, rule-deck inspection, the Calibre exit check,
// integer parsing, net naming of SPICE schematics and the placement merge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "verification/CalibreResults.hpp"
#include "verification/RuleDeck.hpp"
#include "verification/SpiceSchematicWriter.hpp"
#include "verification/Verification.hpp"

namespace fs = std::filesystem;
using zelk::DeckLine;
using zelk::ErrorHandler;

namespace {

// Joins "l1", "l2" and so on with newlines, and ends the last line with one on request: a count of
// 2 gives "l1\nl2" or "l1\nl2\n". The tail test needs both forms, because its input ends in a
// newline and the expected output does not.
std::string numbered_lines(int count, bool final_newline) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "l" + std::to_string(i);
        if (i < count || final_newline) text += '\n';
    }
    return text;
}

// A directory that lives as long as the object. Create it inside a running test:
// current_test_info() is null outside one, and the test's name is part of the path, which keeps
// tests of different names apart.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("zelk_deck_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left under the same name, so that the test
        // starts with an empty directory.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // A failed ASSERT merely returns from the test body, so the files are removed then too.
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string& name, const std::string& text) const {
        const fs::path file = path / name;
        fs::create_directories(file.parent_path());
        // Binary mode keeps "\r\n" and NUL bytes as given. The temporary stream closes at the end
        // of this statement, so the content is written out before the path is returned.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

}  // namespace

// One closing newline is dropped, while blank lines and carriage returns inside the text stay. An
// output of a single newline therefore counts as one empty line, which differs from "(none)" for
// no output.
TEST(VerificationText, OutputTail) {
    EXPECT_EQ(zelk::output_tail("", "KLayout"), "KLayout's output: (none)");
    EXPECT_EQ(zelk::output_tail("a\nb\n", "KLayout"), "KLayout's output:\na\nb");
    EXPECT_EQ(zelk::output_tail("\n", "KLayout"), "KLayout's output:\n");
    EXPECT_EQ(zelk::output_tail("a\r\n\nb", "X"), "X's output:\na\r\n\nb");
    EXPECT_EQ(zelk::output_tail(numbered_lines(50, true), "K"), "K's output:\n" + numbered_lines(50, false));
    std::string tail = numbered_lines(51, false);
    // Cuts "l1\n" off, which leaves l2 to l51: the 50 lines that must survive when 51 are given.
    // Exactly 50 lines are shown whole and without the "last 50" wording.
    tail = tail.substr(tail.find('\n') + 1);
    EXPECT_EQ(zelk::output_tail(numbered_lines(51, true), "K"), "K's output, last 50 of 51 lines:\n" + tail);
}

TEST(VerificationText, UpperCaseOnlyAsciiLetters) {
    // The backquote and the brace are the direct neighbours of 'a' and 'z' in ASCII, so an
    // off-by-one range would change them. The two bytes above 127 must pass through untouched.
    EXPECT_EQ(zelk::to_upper("az_09AZ\xc3\xa9{`"), "AZ_09AZ\xc3\xa9{`");
}

TEST(VerificationText, EngineNames) {
    zelk::VerificationEngine engine = zelk::VerificationEngine::klayout;
    ErrorHandler error;
    EXPECT_TRUE(zelk::parse_verification_engine("calibre", engine, error));
    EXPECT_EQ(engine, zelk::VerificationEngine::calibre);
    // Names are case-sensitive, and a refused name leaves the engine at its earlier value, here
    // the one set by the successful call above.
    EXPECT_FALSE(zelk::parse_verification_engine("KLayout", engine, error));
    EXPECT_EQ(engine, zelk::VerificationEngine::calibre);
    EXPECT_EQ(error.message, "Unknown verification engine 'KLayout'. Expected 'klayout' or 'calibre'.");
}

TEST(VerificationText, SplitLinesKeepsEveryByte) {
    // Joining text and ending of the lines must rebuild the input, whatever mix of "\n", "\r\n"
    // and lone "\r" it holds. Code that rewrites a deck line by line depends on that.
    const std::vector<std::string> texts{"", "\n", "a\r\nb", "a\rb\n\n", "x\r", "\r\n\r\n"};
    for (const std::string& text : texts) {
        std::string joined;
        for (const DeckLine& line : zelk::split_lines(text)) joined += line.text + line.ending;
        EXPECT_EQ(joined, text);
    }
    auto lines = zelk::split_lines("a\r\nb");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].ending, "\r\n");
    EXPECT_EQ(lines[1].ending, "");
    EXPECT_EQ(zelk::split_lines("\n").size(), 1u);
    EXPECT_TRUE(zelk::split_lines("").empty());
    // A carriage return without a newline after it ends no line and stays in the text.
    EXPECT_EQ(zelk::split_lines("a\rb")[0].text, "a\rb");
}

TEST(VerificationText, SplitWords) {
    // A quote opens a quoted word at the start of a word, and its closing quote ends that word, so
    // the b behind it is a word of its own. A quote left open runs to the end of the text.
    EXPECT_EQ(zelk::split_words("word \"a pair\"b \"c"), (std::vector<std::string>{"word", "a pair", "b", "c"}));
    EXPECT_EQ(zelk::split_words("\"\""), (std::vector<std::string>{""}));
    // Inside a word that has already begun, quotes are ordinary characters and are kept.
    EXPECT_EQ(zelk::split_words(" \t x\"y\" "), (std::vector<std::string>{"x\"y\""}));
    EXPECT_EQ(zelk::split_words("a \""), (std::vector<std::string>{"a", ""}));
}

TEST(VerificationText, KeywordMatching) {
    std::string rest = "unchanged";
    // Leading blanks, letter case and the kind of blank between keywords do not matter. The rest
    // begins right behind the last keyword, with its own leading blank kept.
    EXPECT_TRUE(zelk::starts_with_keywords("  layout\tPath \"x\"", "LAYOUT PATH", rest));
    EXPECT_EQ(rest, " \"x\"");
    rest = "unchanged";
    // A keyword has to end where the word ends, so PATH2 is no PATH. A failed match leaves rest
    // alone, which is why it is reset to a known value before these calls.
    EXPECT_FALSE(zelk::starts_with_keywords("LAYOUT PATH2 x", "LAYOUT PATH", rest));
    EXPECT_FALSE(zelk::starts_with_keywords("LAYOUT", "LAYOUT PATH", rest));
    EXPECT_EQ(rest, "unchanged");
    EXPECT_TRUE(zelk::starts_with_keywords("ERROR:", "ERROR:", rest));
    EXPECT_EQ(rest, "");
    EXPECT_EQ(zelk::trim_whitespace(" \t\r\f\va b\v"), "a b");
    // A newline is not trimmed, unlike the other blanks in the line above.
    EXPECT_EQ(zelk::trim_whitespace("\n"), "\n");
}

TEST(VerificationText, DeckInspection) {
    TempDir dir;
    // This file includes the deck that includes it, and the deck names it twice. The inspection
    // has to end all the same and must find DRC CELL NAME once, which is what the visited set is
    // for.
    dir.write("inc/sub.svrf", "DRC CELL NAME YES\nINCLUDE ../deck.svrf\n");
    const fs::path deck = dir.write(
        "deck.svrf",
        "/* a block */ LAYOUT PATH \"a.gds\" // trailing\n"
        "// LAYOUT PATH \"hidden.gds\"\n"
        "   layout    path  other\n"
        "/* open\n"
        "LAYOUT SYSTEM GDSII\n"
        "*/ LAYOUT SYSTEM OASIS\n"
        "VARIABLE db ENVIRONMENT\n"
        "variable DB environment\n"
        "VARIABLE x 3\n"
        "INCLUDE \"inc/sub.svrf\" // with a comment\n"
        "INCLUDE \"inc/sub.svrf\"\n"
        "INCLUDE $HOME/x.svrf\n"
        "#DECRYPT\n"
        "INCLUDE never.svrf\n"
        "LAYOUT PRIMARY hidden\n"
        "#ENDCRYPT\n"
        "S = \"// not a comment\" LAYOUT PATH\n");
    zelk::RuleDeckInspection inspection;
    std::set<fs::path> visited;
    ErrorHandler error;
    zelk::inspect_rule_deck(deck, deck, inspection, visited, error);
    // The file never.svrf does not exist, so reading an INCLUDE inside the encrypted block would
    // raise a warning here. The INCLUDE with $HOME must raise none either.
    EXPECT_EQ(error.level, ErrorHandler::none) << error.message;
    const auto& paths = inspection.statements["LAYOUT PATH"];
    ASSERT_EQ(paths.size(), 2u);
    // The text around a statement is kept with its blanks, so that comments beside it are not
    // lost, while the words come without their quotes.
    EXPECT_EQ(paths[0].before, "/* a block */ ");
    EXPECT_EQ(paths[0].after, " // trailing");
    EXPECT_EQ(paths[0].words, (std::vector<std::string>{"a.gds"}));
    EXPECT_EQ(paths[1].line, 2u);
    EXPECT_EQ(paths[1].words, (std::vector<std::string>{"other"}));
    const auto& systems = inspection.statements["LAYOUT SYSTEM"];
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].words, (std::vector<std::string>{"OASIS"}));
    EXPECT_EQ(systems[0].before, "*/ ");
    ASSERT_EQ(inspection.environment_variables.size(), 1u);
    EXPECT_EQ(inspection.environment_variables["DB"].line, 6u);
    // Both INCLUDE lines of the same file are listed although its content is taken once. The path
    // with $HOME is not among them.
    ASSERT_EQ(inspection.relative_includes.size(), 2u);
    EXPECT_EQ(inspection.relative_includes[0].words, (std::vector<std::string>{"inc/sub.svrf"}));
    EXPECT_EQ(inspection.relative_includes[0].after, " // with a comment");
    const auto& cells = inspection.statements["DRC CELL NAME"];
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].file, deck.parent_path() / "inc/sub.svrf");
    EXPECT_EQ(cells[0].line, 0u);
    EXPECT_TRUE(inspection.has_encrypted_blocks);
    // Uses count() because operator[] would insert an empty entry for a missing key.
    EXPECT_EQ(inspection.statements.count("LAYOUT PRIMARY"), 0u);
}

TEST(VerificationText, DeckIncludeOfAMissingFileIsAWarning) {
    TempDir dir;
    const fs::path deck = dir.write("deck.svrf", "INCLUDE missing.svrf\n");
    zelk::RuleDeckInspection inspection;
    std::set<fs::path> visited;
    ErrorHandler error;
    zelk::inspect_rule_deck(deck, deck, inspection, visited, error);
    EXPECT_EQ(error.level, ErrorHandler::warning_level);
    // The message names the path as resolved against the deck's directory, not as written in the
    // INCLUDE.
    EXPECT_EQ(error.message, "Unable to read '" + (deck.parent_path() / "missing.svrf").string() +
                                 "' while inspecting the rule deck.");
}

// An INCLUDE of a device that never ends is read up to the bound and is no
// deck: a warning, not a read without end.
TEST(VerificationText, DeckIncludeOfAnEndlessDeviceIsAWarning) {
    TempDir dir;
    const fs::path deck = dir.write("deck.svrf", "INCLUDE /dev/zero\nLAYOUT PATH \"a.gds\"\n");
    zelk::RuleDeckInspection inspection;
    std::set<fs::path> visited;
    ErrorHandler error;
    zelk::inspect_rule_deck(deck, deck, inspection, visited, error);
    EXPECT_EQ(error.level, ErrorHandler::warning_level);
    EXPECT_EQ(error.message, "Unable to read '/dev/zero' while inspecting the rule deck.");
    // The warning does not stop the inspection: the statement after the refused INCLUDE is still
    // found.
    EXPECT_EQ(inspection.statements["LAYOUT PATH"].size(), 1u);
}

TEST(VerificationText, WholeTextReads) {
    TempDir dir;
    std::string text = "unchanged";
    EXPECT_EQ(zelk::read_whole_text(dir.path / "missing", text, true), zelk::TextRead::unopened);
    EXPECT_FALSE(zelk::read_text_file(dir.path / "missing", text));
    EXPECT_EQ(text, "unchanged");
    // Bytes come back unchanged, NUL bytes too unless they are refused.
    const std::string bytes("a\r\nb\0c", 7);
    // The length of 7 is given because the string would otherwise stop at its first NUL. It also
    // takes in the literal's own closing NUL, so the data holds two of them.
    const fs::path file = dir.write("bytes", bytes);
    EXPECT_EQ(zelk::read_whole_text(file, text, false), zelk::TextRead::complete);
    EXPECT_EQ(text, bytes);
    EXPECT_EQ(zelk::read_whole_text(file, text, true), zelk::TextRead::binary);
    // A refusing read still hands over what came before the first NUL byte.
    EXPECT_EQ(text, "a\r\nb");
    // A device is read up to the bound; the first NUL byte ends a refusing read.
    EXPECT_EQ(zelk::read_whole_text("/dev/zero", text, false), zelk::TextRead::endless);
    EXPECT_EQ(text.size(), zelk::max_streamed_text);
    EXPECT_EQ(zelk::read_whole_text("/dev/zero", text, true), zelk::TextRead::binary);
    EXPECT_EQ(text, "");
    text = "unchanged";
    EXPECT_FALSE(zelk::read_text_file("/dev/zero", text));
    // Unlike read_whole_text, which emptied the string above, read_text_file changes it only on
    // success.
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(zelk::read_whole_text("/dev/null", text, true), zelk::TextRead::complete);
    EXPECT_EQ(text, "");
}

TEST(VerificationText, CalibreExitJudgement) {
    // One run with its output, its exit code and whether the deck has encrypted blocks. An empty
    // start stands for a run that must be accepted; otherwise it is how the message has to begin.
    struct Case {
        std::string output;
        int code;
        bool encrypted;
        std::string start;
    };
    // The second run has an SPC1 line without further text and so gets no hint on encrypted
    // blocks. In the third, neither "error:" nor "ERROR:x" counts as an error line, which leaves
    // the exit code to report. In the fourth, the licence denial goes before the ERROR line.
    const std::vector<Case> cases{
        {"ERROR: SPC1 superfluous LAYOUT PATH\nERROR:  second \n", 0, true,
         "Calibre refused the rule deck:\n  SPC1 superfluous LAYOUT PATH\n  second\nLine numbers count the 6 lines "
         "Zelphane added at the top of its copy. A statement inside an encrypted block cannot be inspected, so a deck "
         "that declares one there is reported as superfluous (SPC1).\nCalibre's output:\n"},
        {"ERROR: other\nERROR: SPC1\n", 0, true,
         "Calibre refused the rule deck:\n  other\n  SPC1\nLine numbers count the 6 lines Zelphane added at the top "
         "of its copy.\nCalibre's output:"},
        {"error: lower case\nERROR:x\n", 2, false, "Calibre DRC exited with code 2.\n"},
        {"LICENSE calibredrc DENIED\nERROR: x\n", 0, false, "Calibre could not obtain a licence:\n  LICENSE calibredrc DENIED"},
        {"license request failed\n", 0, false, "Calibre could not obtain a licence:"},
        {"LICENSE granted\n", 0, false, ""},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        const bool clean = zelk::check_calibre_exit({c.code, c.output}, c.encrypted, 6, error);
        EXPECT_EQ(clean, c.start.empty()) << c.output;
        EXPECT_EQ(error.message.substr(0, c.start.size()), c.start) << error.message;
    }
}

TEST(VerificationText, ParseIntegers) {
    std::vector<long> values;
    // Reading stops after the requested count, so text behind the third number does no harm. A
    // fraction or too few numbers make the call fail.
    EXPECT_TRUE(zelk::parse_integers(" 1 -2\t+3 junk", 3, values));
    EXPECT_EQ(values, (std::vector<long>{1, -2, 3}));
    EXPECT_FALSE(zelk::parse_integers("1 2.5", 2, values));
    EXPECT_FALSE(zelk::parse_integers("1", 2, values));
    // A number too large for long is no failure but is held at LONG_MAX, as strtol does.
    EXPECT_TRUE(zelk::parse_integers("99999999999999999999999", 1, values));
    EXPECT_EQ(values[0], LONG_MAX);
}

TEST(VerificationText, NetNamesAvoidPins) {
    zelk::NetUnion nets;
    // Generated names have to avoid these: N1 is taken, so counting goes on to N2.
    nets.used = {"N1", "A"};
    nets.unite({-1, "a"}, {0, "x"});
    nets.unite({0, "y"}, {1, "z"});
    // A member whose first number is -1 gives its name to the whole net, so {0, "x"} is called "a"
    // as well. The other nets are numbered when first asked for: {1, "z"} gets N2, {0, "y"} shares
    // it, and {2, "w"}, which was never united, gets N3.
    EXPECT_EQ(nets.net_name({-1, "a"}), "a");
    EXPECT_EQ(nets.net_name({0, "x"}), "a");
    EXPECT_EQ(nets.net_name({1, "z"}), "N2");
    EXPECT_EQ(nets.net_name({0, "y"}), "N2");
    EXPECT_EQ(nets.net_name({2, "w"}), "N3");
}

TEST(VerificationText, SchematicPlacementsMerge) {
    const nlohmann::json placement = {{"x", 1.5}, {"y", 0}, {"rotation", 90}, {"mirror", false}, {"scale", 1}};
    // "TOP" comes first in key order, so "top" is never looked at.
    nlohmann::json info = {{"top", nlohmann::json::array({placement})}, {"TOP", nlohmann::json::array()}};
    // Entries 1 and 7 hold a placement and the other six are null.
    for (int i = 0; i < 8; ++i) info["TOP"].push_back(i == 7 || i == 1 ? placement : nlohmann::json(nullptr));
    nlohmann::json document = {{"schematic", {{"circuits", nlohmann::json::array()}}}};
    nlohmann::json circuit = {{"name", "Top"}, {"subcircuits", nlohmann::json::array()}};
    // An instance name is an index into that list: "007" is 7 and "1" is 1, the instances at
    // positions 0 and 7. "2" meets a null entry, "99" lies past the end, and the rest are no
    // usable index, so these keep their null.
    for (const nlohmann::json& name : std::vector<nlohmann::json>{"007", "1a", "-1", "", nullptr, "2", "99", "1",
                                                                  "99999999999999999999999"})
        circuit["subcircuits"].push_back({{"name", name}, {"placement", nullptr}});
    document["schematic"]["circuits"].push_back(circuit);
    document["schematic"]["circuits"].push_back({{"name", "other"}, {"subcircuits", {{{"name", "1"}}}}});
    const nlohmann::json before = document;
    zelk::add_schematic_placements(document, info);
    const auto& instances = document["schematic"]["circuits"][0]["subcircuits"];
    for (size_t i = 0; i < instances.size(); ++i)
        EXPECT_EQ(instances[i]["placement"], (i == 0 || i == 7) ? placement : nlohmann::json(nullptr)) << i;
    // A circuit without an entry in info is left as it was, without even a "placement" key being
    // added.
    EXPECT_EQ(document["schematic"]["circuits"][1], before["schematic"]["circuits"][1]);
    nlohmann::json unchanged = before;
    zelk::add_schematic_placements(unchanged, nlohmann::json::object());
    EXPECT_EQ(unchanged, before);
    nlohmann::json no_schematic = {{"layout", 1}};
    zelk::add_schematic_placements(no_schematic, info);
    EXPECT_EQ(no_schematic, (nlohmann::json{{"layout", 1}}));
}

TEST(VerificationText, ResultsFileChecks) {
    TempDir dir;
    const fs::path input = dir.write("in.gds", "x");
    // The link is a second name for the same file, so comparing path texts would not show that it
    // is an input.
    fs::create_hard_link(input, dir.path / "link.gds");
    fs::path resolved = "kept";
    ErrorHandler error;
    // An empty name means that no results file is wanted: the check succeeds and leaves resolved
    // alone.
    EXPECT_TRUE(zelk::check_results_file("", {input}, resolved, error));
    EXPECT_EQ(resolved, "kept");
    EXPECT_FALSE(zelk::check_results_file((dir.path / "link.gds").string(), {fs::path(), input}, resolved, error));
    EXPECT_EQ(error.message, "Results file '" + (dir.path / "link.gds").string() + "' is an input.");
    ErrorHandler second;
    EXPECT_TRUE(zelk::check_results_file((dir.path / "new.db").string(), {input}, resolved, second));
    EXPECT_FALSE(zelk::check_results_file((dir.path / "no/new.db").string(), {input}, resolved, second));
    EXPECT_EQ(second.message, "Results file '" + (dir.path / "no/new.db").string() +
                                  "' is a directory or its directory does not exist.");
    ErrorHandler third;
    const fs::path produced = dir.write("produced", "new content");
    // An existing target is overwritten. An empty target, as in the later call, is a success with
    // nothing to write.
    EXPECT_TRUE(zelk::keep_results_file(produced, input, third));
    std::ifstream in(input);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new content");
    EXPECT_TRUE(zelk::keep_results_file(produced, fs::path(), third));
    EXPECT_FALSE(zelk::keep_results_file(produced, dir.path / "no" / "x", third));
    // Only the beginning is compared, since the reason after the colon comes from the system and
    // may differ.
    EXPECT_EQ(third.message.rfind("Unable to write results file '" + (dir.path / "no" / "x").string() + "': ", 0), 0u);
}
