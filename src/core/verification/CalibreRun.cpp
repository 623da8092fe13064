// DRC runs of Calibre on a prepared copy of the rule deck.
#include <cstdlib>
#include <system_error>

#include "verification/CalibreResults.hpp"
#include "verification/RuleDeck.hpp"
#include "verification/Verification.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

// A statement the run wants in its copy of the deck. The keyword is also the key under which the
// deck inspection lists existing declarations; the two flags decide what happens when there are
// none and when there are some.
struct PreparedStatement {
    std::string keyword;
    std::string value;
    std::string extra;
    bool add_when_missing = false;
    bool replace_when_present = false;

    // Keyword "DRC CELL NAME", value "YES" and extra "CELL SPACE XFORM" give "DRC CELL NAME YES
    // CELL SPACE XFORM".
    std::string text() const { return keyword + " " + value + (extra.empty() ? "" : " " + extra); }
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Keeps what stands before and after the statement on its line. `line` is a zero-based index into
// `lines`, so lines must not be added or removed while statements are still to be replaced.
void replace_statement(std::vector<DeckLine>& lines, const DeckStatement& statement, const std::string& text) {
    if (statement.line < lines.size()) lines[statement.line].text = statement.before + text + statement.after;
}

// A path as the prepared deck states it: repeated separators and "."
// components go, which never changes the file named and keeps "//" (a comment
// in a deck) out of it. A ".." takes the component before it away only when
// that component is a directory and no symbolic link, since the parent of a
// link's target need not be the directory holding the link; otherwise it
// stays for the system to resolve.
fs::path tidy_path(const fs::path& path) {
    // "/a/./b//c" becomes "/a/b/c". The result depends on the disk as well as the text, because a
    // ".." is looked up before it is folded.
    fs::path result = path.root_path();
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (result == result.root_path() && !result.empty()) continue;  // the root is its own parent
            std::error_code code;
            // A result that already ends in ".." cannot be shortened: taking that one away would
            // go down instead of up. symlink_status does not follow a link, so a link to a
            // directory is not reported as a directory here.
            if (result.has_relative_path() && result.filename() != ".." &&
                fs::is_directory(fs::symlink_status(result, code)) && !code) {
                result = result.parent_path();
                continue;
            }
        }
        result /= part;
    }
    // A path such as "." loses all its components; it is returned as given, since an empty path
    // would name nothing.
    return result.empty() ? path : result;
}

// Both parts are needed: "License not available" counts, while a line that merely mentions a
// license does not.
bool is_licence_line(const std::string& line) {
    const std::string upper = to_upper(line);
    if (upper.find("LICENSE") == std::string::npos) return false;
    for (const char* word : {"UNAVAILABLE", "NOT AVAILABLE", "FAILED", "DENIED"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// For text that goes between double quotes in the deck: a quote or a line break would end it
// early.
bool check_deck_text(const std::string& what, const std::string& text, ErrorHandler& error) {
    // "/*" would open a comment inside the quotes ("//" is folded away).
    if (text.find_first_of("\"\n\r") == std::string::npos && text.find("/*") == std::string::npos) return true;
    error.error("'" + what + "' cannot be written into a Calibre rule deck: '" + text + "'.");
    return false;
}

bool check_deck_cell_name(const std::string& what, const std::string& name, ErrorHandler& error) {
    bool held = true;
    for (size_t i = 0; i < name.size() && held; ++i) {
        // Without the unsigned type, bytes above 0x7f could be negative and fail the comparison
        // with 0x20, which would refuse names with non-ASCII letters.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // A single slash is allowed, so "a/b" passes and "a//b" does not. Cell names are written
        // as they are, without the folding that paths get from tidy_path.
        const bool comment = c == '/' && i + 1 < name.size() && (name[i + 1] == '/' || name[i + 1] == '*');
        held = c >= 0x20 && c != 0x7f && c != '"' && !comment;
    }
    if (!held) {
        error.error("'" + what + "' cannot be written into a Calibre rule deck: '" + name + "'.");
        return false;
    }
    // The results database states the top cell before its precision,
    // separated by spaces, so such a name would run and not be read back.
    if (name.find(' ') != std::string::npos) {
        error.error("'" + what + "' cannot be read back from a Calibre results database: '" + name +
                    "' holds a space.");
        return false;
    }
    return true;
}

// Judges a finished run by its output first and its exit code last: licence trouble outranks deck
// errors, and either fails the run even when the exit code is 0.
bool check_calibre_exit(const ProcessOutput& output, bool has_encrypted_blocks, size_t added_lines,
                        ErrorHandler& error) {
    std::vector<std::string> licence;
    std::vector<std::string> errors;
    bool superfluous = false;
    std::string rest;
    for (const DeckLine& line : split_lines(output.output)) {
        if (is_licence_line(line.text)) {
            licence.push_back(trim_whitespace(line.text));
            // A line counted as licence trouble is not looked at again, so an "ERROR:" line about
            // a denied license is not also listed as a deck error.
            continue;
        }
        if (line.text.find("ERROR:") != std::string::npos && starts_with_keywords(line.text, "ERROR:", rest)) {
            if (errors.empty()) {
                // Only the first error decides whether the hint about encrypted blocks is given.
                const std::string upper = to_upper(line.text);
                superfluous = upper.find("SPC1") != std::string::npos || upper.find("SUPERFLUOUS") != std::string::npos;
            }
            errors.push_back(trim_whitespace(rest));
        }
    }
    std::string message;
    if (!licence.empty()) {
        message = "Calibre could not obtain a licence:";
        for (const std::string& text : licence) message += "\n  " + text;
        message += "\nA hierarchical DRC run needs two licence features; check that both are available.\n";
    } else if (!errors.empty()) {
        message = "Calibre refused the rule deck:";
        for (const std::string& text : errors) message += "\n  " + text;
        message += "\nLine numbers count the " + std::to_string(added_lines) +
                   " lines Zelphane added at the top of its copy.";
        if (has_encrypted_blocks && superfluous)
            message += " A statement inside an encrypted block cannot be inspected, so a deck that declares one "
                       "there is reported as superfluous (SPC1).";
        message += "\n";
    } else if (output.exit_code != 0) {
        message = "Calibre DRC exited with code " + std::to_string(output.exit_code) + ".\n";
    } else {
        return true;
    }
    error.error(message + output_tail(output.output, "Calibre"));
    return false;
}

bool VerificationRequest::run_calibre_drc(const WorkDir& work_dir, const ProcessRunner& run,
                                          VerificationResult& result, ErrorHandler& error) const {
    if (check == VerificationCheck::lvs) {
        error.error("Calibre runs DRC only; use KLayout for LVS.");
        return false;
    }
    if (!variable_names.empty()) {
        error.error("'variable_names' applies to KLayout runsets. Zelphane finds the statements of a Calibre rule "
                    "deck in the deck itself.");
        return false;
    }
    for (const std::string& argument : arguments)
        if (argument == "-drc") {
            error.error("Calibre's 'args' must not contain '-drc': Zelphane passes it.");
            return false;
        }
    const fs::path deck = absolute_path(rules);
    const fs::path layout_path = absolute_path(layout);
    if (!check_input_file(deck, "Rules file", error) || !check_input_file(layout_path, "Layout", error))
        return false;
    // Upper case makes the comparison accept ".gds" and ".GDS" alike.
    const std::string extension = to_upper(layout_path.extension().string());
    const bool oasis = extension == ".OAS" || extension == ".OASIS";
    if (!oasis && extension != ".GDS" && extension != ".GDSII") {
        error.error("Calibre reads GDSII (.gds, .gdsii) or OASIS (.oas, .oasis) layouts, not '" +
                    layout_path.filename().string() + "'.");
        return false;
    }
    fs::path target;
    // Done before the process starts, so an unacceptable target does not cost a run. `target` is
    // used again at the very end to keep the database.
    if (!check_results_file(results_file, {layout_path, deck}, target, error)) return false;

    const fs::path database = work_dir.path / "results.db";
    const fs::path summary = work_dir.path / "summary.rep";
    if (!check_deck_text("source", layout_path.string(), error) ||
        !check_deck_cell_name("top_level", top_cell, error) ||
        !check_deck_text("working directory", work_dir.path.string(), error) ||
        !check_deck_text("rules", deck.string(), error))
        return false;

    RuleDeckInspection inspection;
    std::set<fs::path> visited;
    inspect_rule_deck(deck, deck, inspection, visited, error);

    // The last two values are add_when_missing and replace_when_present. Without a top cell, "*"
    // is added to a deck that names none, but a deck's own choice stays. A deck's own DRC CELL
    // NAME also stays, and a summary report is redirected into the working directory but not
    // added.
    const std::vector<PreparedStatement> prepared{
        {"LAYOUT PATH", quoted(tidy_path(layout_path).string()), "", true, true},
        {"LAYOUT SYSTEM", oasis ? "OASIS" : "GDSII", "", true, true},
        {"LAYOUT PRIMARY", quoted(top_cell.empty() ? "*" : top_cell), "", true, !top_cell.empty()},
        {"DRC RESULTS DATABASE", quoted(tidy_path(database).string()), "ASCII", true, true},
        {"DRC CELL NAME", "YES", "CELL SPACE XFORM", true, false},
        {"DRC SUMMARY REPORT", quoted(tidy_path(summary).string()), "", false, true},
    };

    std::string content;
    if (!read_text_file(deck, content)) {
        error.error("Unable to read rule deck '" + deck.string() + "'.");
        return false;
    }
    // The inspection's line indices are used on this split, so replacements happen in place and
    // new statements gather in `added` until the text is joined.
    std::vector<DeckLine> lines = split_lines(content);
    content.clear();
    std::vector<std::string> added{"// Prepared by Zelphane from '" + deck.string() + "'."};
    for (const PreparedStatement& statement : prepared) {
        const std::string text = statement.text();
        auto found = inspection.statements.find(statement.keyword);
        if (found == inspection.statements.end()) {
            if (statement.add_when_missing) added.push_back(text);
            continue;
        }
        if (!statement.replace_when_present) continue;
        // All declarations of the keyword are replaced, so none is left with the old value.
        for (const DeckStatement& declaration : found->second) {
            const DeckStatement* variable = nullptr;
            if (!declaration.words.empty()) {
                // The declaration may take its value from a variable set by the environment. That
                // VARIABLE statement is then given the value too: for LAYOUT SYSTEM, a variable X
                // becomes "VARIABLE X GDSII".
                auto environment = inspection.environment_variables.find(to_upper(declaration.words[0]));
                if (environment != inspection.environment_variables.end()) variable = &environment->second;
            }
            for (const DeckStatement* target_statement : {&declaration, variable}) {
                // Both the declaration and its variable must stand in the deck itself, because an
                // included file is read from its own place and not from the copy.
                if (!target_statement || target_statement->file == deck) continue;
                error.error("The rule deck sets " + statement.keyword + " in '" + target_statement->file.string() +
                            "' (line " + std::to_string(target_statement->line + 1) +
                            "), an included file Zelphane cannot change in its copy of '" +
                            deck.filename().string() + "'. Declare the statement in the deck itself.");
                return false;
            }
            replace_statement(lines, declaration, text);
            if (variable) replace_statement(lines, *variable, "VARIABLE " + variable->words[0] + " " + statement.value);
        }
    }
    for (const DeckStatement& include : inspection.relative_includes) {
        // The copy lies in another directory, so relative includes are resolved against the deck's
        // own: "../common/m1.rul" in /pdk/drc/main.rul becomes /pdk/common/m1.rul when drc is a
        // real directory.
        const fs::path path = tidy_path(absolute_path(deck.parent_path() / include.words[0]));
        if (!check_deck_text("INCLUDE", path.string(), error)) return false;
        replace_statement(lines, include, "INCLUDE " + quoted(path.string()));
    }

    const std::string stem = deck.stem().string();
    const std::string deck_extension = deck.extension().string();
    // "rules.svrf" is written as "rules.prepared.svrf" in the working directory; the user's deck
    // is not changed.
    const fs::path prepared_path = work_dir.path / (stem + ".prepared" + deck_extension);
    std::string text;
    for (const std::string& line : added) text += line + "\n";
    // Original lines keep their own endings, and a last line without one stays that way.
    for (const DeckLine& line : lines) text += line.text + line.ending;
    int failure = 0;
    if (!write_text_file(prepared_path, text, &failure)) {
        error.system_error(failure, "Unable to write '" + prepared_path.string() + "'.");
        return false;
    }

    std::vector<std::string> args{executable, "-drc"};
    // The caller's arguments stand between "-drc" and the deck, which comes last.
    args.insert(args.end(), arguments.begin(), arguments.end());
    args.push_back(prepared_path.string());
    ProcessOutput output;
    if (!run(args, "Calibre DRC", work_dir.path.string(), timeout, output, error)) return false;
    // Stored before the output is judged, so a refused run still hands its log and exit code to
    // the caller.
    result.log = output.output;
    result.exit_code = output.exit_code;
    if (!check_calibre_exit(output, inspection.has_encrypted_blocks, added.size(), error)) return false;
    std::error_code code;
    if (!fs::is_regular_file(fs::status(database, code)) || code) {
        error.error("Calibre wrote no results database, so there is nothing to read back: this is not a clean "
                    "layout.\n" +
                    output_tail(output.output, "Calibre"));
        return false;
    }
    uint64_t limit = 0;
    for (const auto& [name, value] : options)
        if (name == "max_results") {
            limit = std::strtoull(value.c_str(), nullptr, 10);
            break;
        }
    // Read before it is kept, so a database that cannot be parsed does not reach the target.
    if (!read_calibre_results(database.string(), limit, result, error)) return false;
    return keep_results_file(database, target, error, interrupt);
}

}  // namespace zelk
