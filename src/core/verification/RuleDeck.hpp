#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

class InterruptCheck;

// One line of a text with its own ending ("\n", "\r\n" or none).
struct DeckLine {
    std::string text;
    std::string ending;
};

// A statement of a rule deck: where it stands, what surrounds it on its line
// and its arguments.
struct DeckStatement {
    std::filesystem::path file;
    size_t line = 0;
    std::string before;
    std::string after;
    std::vector<std::string> words;
};

struct RuleDeckInspection {
    std::map<std::string, std::vector<DeckStatement>> statements;
    std::map<std::string, DeckStatement> environment_variables;
    std::vector<DeckStatement> relative_includes;
    bool has_encrypted_blocks = false;
};

// INCLUDE chains are followed this deep at most.
inline constexpr size_t max_include_depth = 1000;

// Bytes read at most from a pipe or device, which may never end; a longer
// text is read from a file.
inline constexpr size_t max_streamed_text = size_t{1} << 26;

// How a whole text file was read.
enum class TextRead {
    complete,   // every byte is in the text
    unopened,   // the file could not be opened
    binary,     // a NUL byte, which was to be refused; the text holds the bytes before it
    endless,    // a pipe or device with more than max_streamed_text bytes; the text holds that many
    too_large,  // more than memory holds; the text is empty
    interrupted,  // the caller's interrupt check asked to stop; the text is unchanged
};

std::vector<DeckLine> split_lines(const std::string& text);
std::vector<std::string> split_words(const std::string& line);
bool starts_with_keywords(const std::string& line, const std::string& phrase, std::string& rest);
// All bytes of the file, unchanged, up to the bounds above; with refuse_nul
// the read stops at the first NUL byte. With `interrupt` the read may run
// without its caller's attention (see InterruptibleInput).
TextRead read_whole_text(const std::filesystem::path& path, std::string& text, bool refuse_nul,
                         InterruptCheck* interrupt = nullptr);
// read_whole_text without refusing NUL bytes; true when every byte was read,
// else the text is unchanged.
bool read_text_file(const std::filesystem::path& path, std::string& text);
std::string trim_whitespace(const std::string& s);

// Scans a Calibre rule deck and the files it includes for the statements a
// prepared copy sets. Never fails: an unreadable file is a warning.
void inspect_rule_deck(const std::filesystem::path& file, const std::filesystem::path& deck,
                       RuleDeckInspection& result, std::set<std::filesystem::path>& visited, ErrorHandler& error,
                       size_t depth = 0);

}  // namespace zelk
