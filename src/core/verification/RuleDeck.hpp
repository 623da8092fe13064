#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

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

std::vector<DeckLine> split_lines(const std::string& text);
std::vector<std::string> split_words(const std::string& line);
bool starts_with_keywords(const std::string& line, const std::string& phrase, std::string& rest);
bool read_text_file(const std::filesystem::path& path, std::string& text);
std::string trim_whitespace(const std::string& s);

// Scans a Calibre rule deck and the files it includes for the statements a
// prepared copy sets. Never fails: an unreadable file is a warning.
void inspect_rule_deck(const std::filesystem::path& file, const std::filesystem::path& deck,
                       RuleDeckInspection& result, std::set<std::filesystem::path>& visited, ErrorHandler& error,
                       size_t depth = 0);

}  // namespace zelk
