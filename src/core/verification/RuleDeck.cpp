#include "verification/RuleDeck.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "object/InterruptibleInput.hpp"
#include "verification/Verification.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<DeckLine> split_lines(const std::string& text) {
    std::vector<DeckLine> lines;
    size_t p = 0;
    while (p < text.size()) {
        const size_t q = text.find('\n', p);
        if (q == std::string::npos) {
            lines.push_back({text.substr(p), ""});
            break;
        }
        if (q > p && text[q - 1] == '\r')
            lines.push_back({text.substr(p, q - 1 - p), "\r\n"});
        else
            lines.push_back({text.substr(p, q - p), "\n"});
        p = q + 1;
    }
    return lines;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && is_blank(line[i])) ++i;
        if (i >= n) break;
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                words.push_back(line.substr(i + 1));
                break;
            }
            words.push_back(line.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        const size_t start = i;
        while (i < n && !is_blank(line[i])) ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool starts_with_keywords(const std::string& line, const std::string& phrase, std::string& rest) {
    size_t i = 0;
    size_t p = 0;
    const size_t n = line.size();
    while (p < phrase.size()) {
        while (p < phrase.size() && phrase[p] == ' ') ++p;
        if (p >= phrase.size()) break;
        size_t end = phrase.find(' ', p);
        if (end == std::string::npos) end = phrase.size();
        const size_t length = end - p;
        while (i < n && is_blank(line[i])) ++i;
        if (n - i < length) return false;
        for (size_t k = 0; k < length; ++k) {
            char c = line[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != phrase[p + k]) return false;
        }
        i += length;
        if (i < n && !is_blank(line[i])) return false;
        p = end;
    }
    rest = line.substr(i);
    return true;
}

TextRead read_whole_text(const fs::path& path, std::string& text, bool refuse_nul, InterruptCheck* interrupt) {
    InterruptibleInput input(path, interrupt);
    if (input.interrupted()) return TextRead::interrupted;
    if (!input.is_open()) return TextRead::unopened;
    const bool regular = input.regular();
    std::string content;
    TextRead outcome = TextRead::complete;
    try {
        // A file that memory cannot hold is refused before any of it is read.
        if (regular && input.size() > 0) content.reserve(static_cast<size_t>(input.size()));
        char buffer[1 << 16];
        size_t count = 0;
        while (outcome == TextRead::complete && (count = input.read(buffer, sizeof buffer)) > 0) {
            if (!regular && content.size() + count > max_streamed_text) {
                count = max_streamed_text - content.size();
                outcome = TextRead::endless;
            }
            if (const void* nul = refuse_nul ? std::memchr(buffer, 0, count) : nullptr) {
                count = static_cast<size_t>(static_cast<const char*>(nul) - buffer);
                outcome = TextRead::binary;
            }
            content.append(buffer, count);
        }
    } catch (const std::bad_alloc&) {
        text.clear();
        return TextRead::too_large;
    } catch (const std::length_error&) {
        text.clear();
        return TextRead::too_large;
    }
    if (input.interrupted()) return TextRead::interrupted;
    text = std::move(content);
    return outcome;
}

bool read_text_file(const fs::path& path, std::string& text) {
    std::string content;
    if (read_whole_text(path, content, false) != TextRead::complete) return false;
    text = std::move(content);
    return true;
}

std::string trim_whitespace(const std::string& s) {
    size_t start = 0;
    size_t end = s.size();
    while (start < end && is_blank(s[start])) ++start;
    while (end > start && is_blank(s[end - 1])) --end;
    return s.substr(start, end - start);
}

void inspect_rule_deck(const fs::path& file, const fs::path& deck, RuleDeckInspection& result,
                       std::set<fs::path>& visited, ErrorHandler& error, size_t depth) {
    const std::string unreadable = "Unable to read '" + file.string() + "' while inspecting the rule deck.";
    if (depth > max_include_depth) {
        error.warning(unreadable);
        return;
    }
    std::error_code code;
    fs::path canonical = fs::weakly_canonical(file, code);
    if (code) canonical = file;
    if (!visited.insert(canonical).second) return;
    std::string content;
    // A directory opens but reads nothing; it is no deck.
    if (fs::is_directory(file, code) || !read_text_file(file, content)) {
        error.warning(unreadable);
        return;
    }
    const std::vector<DeckLine> lines = split_lines(content);
    bool encrypted = false;
    bool in_block = false;
    std::string rest;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i].text;
        if (encrypted) {
            if (starts_with_keywords(line, "#ENDCRYPT", rest)) encrypted = false;
            continue;
        }
        if (starts_with_keywords(line, "#DECRYPT", rest)) {
            result.has_encrypted_blocks = true;
            encrypted = true;
            continue;
        }
        std::string code_copy = line;
        bool in_string = false;
        for (size_t k = 0; k < code_copy.size();) {
            if (in_block) {
                if (code_copy.compare(k, 2, "*/") == 0) {
                    code_copy[k] = code_copy[k + 1] = ' ';
                    in_block = false;
                    k += 2;
                } else {
                    code_copy[k++] = ' ';
                }
                continue;
            }
            const char c = code_copy[k];
            if (c == '"') {
                in_string = !in_string;
                ++k;
            } else if (!in_string && code_copy.compare(k, 2, "//") == 0) {
                for (size_t m = k; m < code_copy.size(); ++m) code_copy[m] = ' ';
                break;
            } else if (!in_string && code_copy.compare(k, 2, "/*") == 0) {
                code_copy[k] = code_copy[k + 1] = ' ';
                in_block = true;
                k += 2;
            } else {
                ++k;
            }
        }
        size_t j = 0;
        while (j < code_copy.size() && is_blank(code_copy[j])) ++j;
        if (j == code_copy.size()) continue;
        size_t k = code_copy.size();
        while (k > j && is_blank(code_copy[k - 1])) --k;
        const std::string before = line.substr(0, j);
        const std::string after = line.substr(k);

        if (starts_with_keywords(code_copy, "INCLUDE", rest)) {
            std::vector<std::string> words = split_words(rest);
            if (words.empty() || words[0].rfind('$', 0) == 0) continue;
            const fs::path target(words[0]);
            fs::path resolved = target;
            if (target.is_relative()) {
                if (file == deck) result.relative_includes.push_back({file, i, before, after, words});
                const fs::path beside = file.parent_path() / target;
                std::error_code status_code;
                static_cast<void>(fs::status(beside, status_code));
                resolved = status_code ? deck.parent_path() / target : beside;
            }
            inspect_rule_deck(resolved, deck, result, visited, error, depth + 1);
            continue;
        }
        if (starts_with_keywords(code_copy, "VARIABLE", rest)) {
            std::vector<std::string> words = split_words(rest);
            if (words.size() >= 2 && to_upper(words[1]) == "ENVIRONMENT")
                result.environment_variables.try_emplace(to_upper(words[0]),
                                                         DeckStatement{file, i, before, after, words});
            continue;
        }
        for (const std::string& phrase : calibre_deck_statements) {
            if (starts_with_keywords(code_copy, phrase, rest)) {
                result.statements[phrase].push_back({file, i, before, after, split_words(rest)});
                break;
            }
        }
    }
}

}  // namespace zelk
