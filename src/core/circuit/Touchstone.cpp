// Touchstone reading and writing.
#include "circuit/Touchstone.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <new>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/SplitComplexLu.hpp"
#include "object/InterruptibleInput.hpp"
#include "object/ReplacingFile.hpp"
#include "object/TextStream.hpp"

namespace zelk {

namespace {

constexpr double pi = 3.141592653589793;
// Longer tokens can be neither numbers nor keywords; messages show the start.
constexpr size_t max_token_length = 256;

inline const char* fast_decimal(const char* p, const char* end, double& value);
uint64_t line_feeds(const char* p, const char* end);
bool to_double(std::string_view token, double& value);
std::string stream_text(double value);

// How the waves of a port are defined from its voltage, current and
// reference impedance; they agree for real references.
enum class WaveDefinition { travelling, power, pseudo };

// Reference impedances written as comments after each frequency's data: a
// comment line "! Port Impedance" and the comment lines of numbers only that
// continue it, holding real and imaginary parts of one impedance per port or
// of a full matrix of them (whose diagonal gives the ports). Field solvers
// write them for data referred to their ports' impedances, frequency by
// frequency. Gathered in the same pass as the data: each block belongs to the
// frequency before it, and every frequency has one once any has. Checks
// return the message of a refusal, or nothing.
class PortImpedanceComments {
public:
    using Complex = std::complex<double>;

    explicit PortImpedanceComments(const std::string& name) : name_(name) {}

    bool any() const { return !lines_.empty(); }
    size_t ports() const { return n_; }
    WaveDefinition definition() const { return definition_; }
    // Impedances of frequency k, one per port, and the line of their comment.
    const Complex* impedances(size_t k) const { return impedances_.data() + k * n_; }
    uint64_t line(size_t k) const { return lines_[k]; }

    // Whether the frequency about to start has its line kept for a message.
    bool wants_line() const { return frames_ == blocks_; }
    void frame_started(uint64_t line) {
        if (frames_ == blocks_) uncovered_line_ = line;
        ++frames_;
    }
    // The lines of a version 1 file's first frequency are told apart from
    // that of the second only once each is read whole: blocks met meanwhile
    // are placed by where they stand once the second is known.
    void defer() { deferring_ = true; }
    // With `second`, the second frequency starts at `position`, on `line`.
    std::string place_deferred(bool second, uint64_t position, uint64_t line) {
        deferring_ = false;
        for (const auto& [at, block_line] : deferred_) {
            if (second && at > position && frames_ == 1) frame_started(line);
            if (std::string message = check(block_line); !message.empty()) return message;
        }
        deferred_.clear();
        if (second && frames_ == 1) frame_started(line);
        return {};
    }

    // A block at `line`, `position` bytes into the input.
    std::string open(uint64_t line, uint64_t position) {
        lines_.push_back(line);
        pending_.push_back(raw_.size());
        if (!deferring_) return check(line);
        deferred_.emplace_back(position, line);
        return {};
    }
    std::string add(double value) {
        raw_.push_back(value);
        // Beyond a full matrix no count can fit.
        if (n_known_ && raw_.size() - pending_.back() > 2 * n_ * n_) return count_error(pending_.size() - 1);
        return {};
    }
    std::string close() { return n_known_ ? settle() : std::string(); }
    std::string set_ports(uint64_t n) {
        n_ = n;
        n_known_ = true;
        return settle();
    }
    std::string state(WaveDefinition definition, uint64_t line) {
        if (definition_line_ && definition != definition_)
            return "S-parameter definition in file " + place(line) + " differs from the one of line " +
                   std::to_string(definition_line_) + ".";
        if (!definition_line_) definition_line_ = line;
        definition_ = definition;
        return {};
    }
    // After the data, with their number of frequencies.
    std::string finish(size_t frequencies) const {
        if (blocks_ > 0 && blocks_ < frequencies) return missing();
        return {};
    }

private:
    std::string place(uint64_t line) const { return "'" + name_ + "', line " + std::to_string(line); }
    // A block belongs to the frequency before it, one to each.
    std::string check(uint64_t line) {
        if (frames_ == 0) return "Port impedance comment before the network data in file " + place(line) + ".";
        if (frames_ == blocks_)
            return "Port impedance comment in file " + place(line) + " follows another for the same frequency.";
        if (frames_ > blocks_ + 1) return missing();
        ++blocks_;
        return {};
    }
    std::string missing() const {
        return "No port impedance comment for the frequency in file " + place(uncovered_line_) +
               ", where other frequencies have one.";
    }
    // pending block `i` (of those not yet settled)
    std::string count_error(size_t i) const {
        const size_t end = i + 1 < pending_.size() ? pending_[i + 1] : raw_.size();
        const std::string expected =
            n_ > 1 ? std::to_string(2 * n_) + " or " + std::to_string(2 * n_ * n_) : std::to_string(2 * n_);
        return "Invalid number of port impedance values in file " + place(lines_[settled_ + i]) + ": expected " +
               expected + ", but found " + std::to_string(end - pending_[i]) + ".";
    }
    // Takes the blocks read so far to one impedance per port.
    std::string settle() {
        for (size_t i = 0; i < pending_.size(); ++i) {
            const size_t begin = pending_[i];
            const size_t count = (i + 1 < pending_.size() ? pending_[i + 1] : raw_.size()) - begin;
            const double* v = raw_.data() + begin;
            if (count == 2 * n_) {
                for (size_t p = 0; p < n_; ++p) impedances_.emplace_back(v[2 * p], v[2 * p + 1]);
            } else if (n_ > 1 && count == 2 * n_ * n_) {
                for (size_t r = 0; r < n_; ++r)
                    for (size_t c = 0; c < n_; ++c)
                        if (r != c && (v[2 * (r * n_ + c)] != 0 || v[2 * (r * n_ + c) + 1] != 0))
                            return "Port impedance matrix in file " + place(lines_[settled_ + i]) +
                                   " couples ports " + std::to_string(std::min(r, c) + 1) + " and " +
                                   std::to_string(std::max(r, c) + 1) + ": only one impedance per port applies.";
                for (size_t p = 0; p < n_; ++p) impedances_.emplace_back(v[2 * (p * n_ + p)], v[2 * (p * n_ + p) + 1]);
            } else {
                return count_error(i);
            }
        }
        settled_ += pending_.size();
        pending_.clear();
        raw_.clear();
        return {};
    }

    const std::string& name_;
    // Numbers of the blocks not yet taken to their ports (the port count
    // comes after the first block of a version 1 file), and where each starts.
    std::vector<double> raw_;
    std::vector<size_t> pending_;
    std::vector<Complex> impedances_;
    std::vector<uint64_t> lines_;
    // Blocks of the first lines of a version 1 file: where and on which line.
    std::vector<std::pair<uint64_t, uint64_t>> deferred_;
    size_t n_ = 0, settled_ = 0;
    bool n_known_ = false, deferring_ = false;
    uint64_t frames_ = 0, blocks_ = 0, uncovered_line_ = 0, definition_line_ = 0;
    WaveDefinition definition_ = WaveDefinition::travelling;
};

// Ports a file may take from its name alone: an S matrix of that many ports
// without data still holds n * n (empty) elements.
constexpr uint64_t max_named_ports = 1024;

// Bytes read at most from a pipe or device, which may never end; a file of
// more is read from disk.
constexpr uint64_t max_streamed_bytes = uint64_t{1} << 26;

// Tokens of a Touchstone file, read in blocks: separators are blanks and line
// ends, a token starting with "!" drops the rest of its line (a comment at
// the start of a line may give port impedances, which go to `comments`),
// letters are lower-cased. Input that is no text (a NUL byte reached before [End]) or a
// pipe or device that goes on past max_streamed_bytes is refused: the error
// goes to `error` and the input ends there.
class TokenReader {
public:
    TokenReader(InterruptibleInput& input, const std::string& name, ErrorHandler& error,
                PortImpedanceComments& comments)
        : input_(input), name_(name), error_(error), comments_(comments), buffer_(1 << 16) {
        if (input.regular()) {
            regular_ = true;
            size_ = input.size();
        }
    }

    // The next token; new_line tells whether a line ended before it. Tokens
    // are cut from the block in place; only one that spans two blocks is
    // gathered in pieces.
    bool next(std::string& token, bool& new_line) {
        token.clear();
        new_line = false;
        // Line breaks since the last token or comment, "\r\n" counting once.
        unsigned breaks = 0;
        bool after_cr = false;
        for (;;) {
            for (;;) {
                if (pos_ == end_ && !refill()) {
                    end_block();
                    return false;
                }
                const char c = buffer_[pos_];
                if (c == ' ' || c == '\t') {
                    after_cr = false;
                    ++pos_;
                } else if (c == '\n' || c == '\r') {
                    new_line = true;
                    if (c == '\r' || !after_cr) ++breaks;
                    after_cr = c == '\r';
                    ++pos_;
                } else {
                    break;
                }
            }
            if (buffer_[pos_] != '!') break;
            const bool line_start = breaks > 0 || !started_;
            started_ = true;
            ++pos_;
            if (!comment(line_start, breaks) || !skip_line()) {
                end_block();
                return false;
            }
            breaks = 0;
            after_cr = false;
        }
        started_ = true;
        if (!end_block()) return false;
        bool long_token = false;
        for (;;) {
            const size_t start = pos_;
            while (pos_ < end_ && !separator(buffer_[pos_])) ++pos_;
            const size_t room = max_token_length - token.size();
            const size_t count = pos_ - start;
            long_token |= count > room;
            token.append(buffer_.data() + start, std::min(count, room));
            if (pos_ < end_ || !refill()) break;
        }
        for (char& c : token)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (long_token) token += "...";
        return true;
    }

    // The next token when it lies whole in the current block and is no
    // comment: a view of it (not lower-cased), with no copy. False leaves
    // the input untouched for next().
    bool next_in_block(std::string_view& token, bool& new_line) {
        size_t at = pos_;
        bool line = false;
        for (; at < end_ && separator(buffer_[at]); ++at)
            if (buffer_[at] == '\n' || buffer_[at] == '\r') line = true;
        if (at == end_ || buffer_[at] == '!') return false;
        const size_t start = at;
        while (at < end_ && !separator(buffer_[at])) ++at;
        if (at == end_) return false;
        token = std::string_view(buffer_.data() + start, at - start);
        new_line = line;
        pos_ = at;
        return true;
    }

    // Up to `count` numbers, each a short decimal lying whole in the current
    // block, read into `out` in the pass that finds their ends; how many were
    // read. Stops before anything else (a comment, another form, the end of
    // the block), which next() and next_number() take.
    size_t numbers(double* out, size_t count) {
        const char* const start = buffer_.data();
        const char* const stop = start + end_;
        const char* p = start + pos_;
        size_t read = 0;
        for (; read < count; ++read) {
            const char* q = p;
            while (q < stop && separator(*q)) ++q;
            const char* after = q < stop ? fast_decimal(q, stop, out[read]) : nullptr;
            if (!after || after == stop || !separator(*after)) break;
            p = after;
        }
        pos_ = static_cast<size_t>(p - start);
        return read;
    }

    // The next token when it is a short decimal number lying whole in the
    // current block: read in the same pass that finds its end.
    bool next_number(double& value, bool& new_line) {
        size_t at = pos_;
        bool line = false;
        for (; at < end_ && separator(buffer_[at]); ++at)
            if (buffer_[at] == '\n' || buffer_[at] == '\r') line = true;
        const char* start = buffer_.data() + at;
        const char* stop = buffer_.data() + end_;
        const char* p = at < end_ ? fast_decimal(start, stop, value) : nullptr;
        if (!p || p == stop || !separator(*p)) return false;
        pos_ = static_cast<size_t>(p - buffer_.data());
        new_line = line;
        return true;
    }

    uint64_t position() const { return consumed_ + pos_; }
    // Line of the input position (1 for the first), in line feeds.
    uint64_t line() { return line_at(position()); }
    // A place for a message that may be made later: the offset in a regular
    // file, whose lines are counted only once a message names it, or the
    // line itself in a pipe, whose bytes cannot be read again.
    uint64_t mark() { return regular_ ? position() : line(); }
    uint64_t line_of(uint64_t mark) { return regular_ ? line_at(mark) : mark; }
    // Line of the end of the input once it is reached: the last line, which a
    // final line feed ends rather than starting another; elsewhere the line
    // of the input position.
    uint64_t end_line() {
        const uint64_t current = line();
        return eof_ && last_ == '\n' ? current - 1 : current;
    }
    // What follows [End] is only looked at: a NUL there is no refusal, and
    // comments are only comments.
    void past_end() { after_end_ = true; }
    // Size of a regular file; unlimited for other inputs.
    uint64_t size() const { return size_ ? size_ : UINT64_MAX; }
    // Bytes not yet read; unknown sizes (pipes) count as unlimited.
    uint64_t remaining() const { return size_ ? (size_ > position() ? size_ - position() : 0) : UINT64_MAX; }
    bool failed() const { return failed_; }

private:
    static bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Drops the rest of the line. False at the end of the input.
    bool skip_line() {
        for (;;) {
            while (pos_ < end_ && buffer_[pos_] != '\n' && buffer_[pos_] != '\r') ++pos_;
            if (pos_ < end_) return true;
            if (!refill()) return false;
        }
    }
    // The next blank-separated word of the current line, cut at
    // max_token_length like tokens; false at the end of the line or input.
    bool word(std::string& text) {
        text.clear();
        for (;;) {
            while (pos_ < end_ && (buffer_[pos_] == ' ' || buffer_[pos_] == '\t')) ++pos_;
            if (pos_ < end_) break;
            if (!refill()) return false;
        }
        if (buffer_[pos_] == '\n' || buffer_[pos_] == '\r') return false;
        bool long_word = false;
        for (;;) {
            const size_t start = pos_;
            while (pos_ < end_ && !separator(buffer_[pos_])) ++pos_;
            const size_t room = max_token_length - text.size();
            long_word |= pos_ - start > room;
            text.append(buffer_.data() + start, std::min(pos_ - start, room));
            if (pos_ < end_ || !refill()) break;
        }
        if (long_word) text += "...";
        return true;
    }
    static void lower(std::string& text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    enum class Field { number, other, end };
    // The next field of the current line: a number (read in place where it
    // lies whole in the block), another word (in `text`), or the end of the
    // line or input.
    Field field(double& value, std::string& text) {
        size_t at = pos_;
        while (at < end_ && (buffer_[at] == ' ' || buffer_[at] == '\t')) ++at;
        if (at < end_) {
            if (buffer_[at] == '\n' || buffer_[at] == '\r') {
                pos_ = at;
                return Field::end;
            }
            const char* stop = buffer_.data() + end_;
            const char* p = fast_decimal(buffer_.data() + at, stop, value);
            if (p && p != stop && separator(*p)) {
                pos_ = static_cast<size_t>(p - buffer_.data());
                return Field::number;
            }
        }
        if (!word(text)) return Field::end;
        return to_double(text, value) ? Field::number : Field::other;
    }
    // A comment, its "!" just passed: the port impedances it gives or
    // continues, or a statement of the wave definition, at the start of a
    // line. Stops in its line; false after a refusal.
    bool comment(bool line_start, unsigned breaks) {
        if (!line_start || after_end_) return end_block();
        std::string& w = word_;
        double value = 0;
        Field first = field(value, w);
        if (first == Field::end) return end_block();
        if (first == Field::number) {
            // A line of numbers only, right after the block, continues it;
            // any other line ends it.
            if (!block_open_ || breaks != 1) return end_block();
            line_values_.assign(1, value);
            for (Field next; (next = field(value, w)) != Field::end;) {
                if (next == Field::other) return end_block();
                line_values_.push_back(value);
            }
            for (const double v : line_values_)
                if (!report(comments_.add(v))) return false;
            return true;
        }
        if (!end_block()) return false;
        lower(w);
        if (w == "port") {
            if (!word(w)) return true;
            lower(w);
            constexpr std::string_view keyword = "impedance";
            if (w.compare(0, keyword.size(), keyword) != 0) return true;
            // The first value may follow without a blank; "Impedances" or
            // "Impedance:" start other comments.
            w.erase(0, keyword.size());
            if (!w.empty() && !(w[0] >= '0' && w[0] <= '9') && w[0] != '-' && w[0] != '+' && w[0] != '.')
                return true;
            const uint64_t at = line();
            if (!report(comments_.open(at, position()))) return false;
            block_open_ = true;
            for (Field next = w.empty() ? field(value, w) : to_double(w, value) ? Field::number : Field::other;
                 next != Field::end; next = field(value, w)) {
                if (next == Field::other) {
                    lower(w);
                    return report("Invalid floating point value in file '" + name_ + "', line " +
                                  std::to_string(at) + ": " + w);
                }
                if (!report(comments_.add(value))) return false;
            }
            return true;
        }
        // "! S-parameter uses the power definition"
        if (w == "s-parameter") {
            static constexpr std::array<std::string_view, 2> words{"uses", "the"};
            for (const std::string_view expected : words) {
                if (!word(w)) return true;
                lower(w);
                if (w != expected) return true;
            }
            if (!word(w)) return true;
            lower(w);
            WaveDefinition definition;
            if (w == "power")
                definition = WaveDefinition::power;
            else if (w == "pseudo")
                definition = WaveDefinition::pseudo;
            else if (w == "traveling" || w == "travelling")
                definition = WaveDefinition::travelling;
            else
                return true;
            const uint64_t at = line();
            if (!word(w)) return true;
            lower(w);
            if (w != "definition") return true;
            return report(comments_.state(definition, at));
        }
        return true;
    }
    // Closes the block of port impedances being read, if any; false after a
    // refusal.
    bool end_block() {
        if (!block_open_) return true;
        block_open_ = false;
        return report(comments_.close());
    }
    // False after recording a refusal, which ends the input.
    bool report(std::string message) {
        if (message.empty()) return true;
        block_open_ = false;
        return refuse(std::move(message));
    }
    // Line of input offset `at` (at most the end of the block). Line feeds
    // are counted on from the last count; a regular file's bytes that have
    // left the block are read again, and an offset before the last count is
    // counted from the start. A pipe's blocks are counted as they go.
    uint64_t line_at(uint64_t at) {
        line_asked_ = true;
        if (at < counted_at_) return regular_ ? newlines(0, at) + 1 : lines_ + 1;
        lines_ += newlines(counted_at_, at);
        counted_at_ = at;
        return lines_ + 1;
    }
    // Line feeds in [from, to) of the input: from the block where it holds
    // them, else from the file.
    uint64_t newlines(uint64_t from, uint64_t to) const {
        const uint64_t block = consumed_, block_end = consumed_ + end_;
        uint64_t count = from < block ? file_newlines(from, std::min(to, block)) : 0;
        const uint64_t first = std::max(from, block), last = std::min(to, block_end);
        if (first < last)
            count += line_feeds(buffer_.data() + (first - block), buffer_.data() + (last - block));
        if (to > block_end) count += file_newlines(std::max(from, block_end), to);
        return count;
    }
    uint64_t file_newlines(uint64_t from, uint64_t to) const {
        // On the stack: lines are asked for after memory ran out too.
        std::array<char, 8192> chunk;
        uint64_t count = 0;
        while (from < to) {
            const size_t got = input_.read_at(chunk.data(), std::min<uint64_t>(chunk.size(), to - from), from);
            if (got == 0) break;
            count += line_feeds(chunk.data(), chunk.data() + got);
            from += got;
        }
        return count;
    }
    // Records the error and ends the input before the block just read.
    bool refuse(std::string message) {
        error_.error(std::move(message));
        pos_ = end_ = 0;
        eof_ = true;
        return false;
    }
    bool refill() {
        if (binary_) {
            if (!after_end_)
                return refuse("Binary data in file '" + name_ + "', line " + std::to_string(line_at(consumed_ + end_)) +
                              ": a NUL byte at position " + std::to_string(consumed_ + end_) +
                              " bytes; a Touchstone file is text.");
            // Past [End] a NUL is only more content: the rest of the block is
            // looked at as it is.
            binary_ = false;
            pos_ = end_;
            end_ = block_end_;
            return true;
        }
        if (eof_) return false;
        // The bytes of a pipe are counted before they go; those of a file
        // only where lines are being asked for (in files of port impedance
        // comments, each frequency's), else once a message names a line.
        if ((!regular_ || line_asked_) && counted_at_ >= consumed_) {
            lines_ += newlines(counted_at_, consumed_ + end_);
            counted_at_ = consumed_ + end_;
        }
        line_asked_ = false;
        consumed_ += end_;
        if (end_ > 0) last_ = buffer_[end_ - 1];
        pos_ = end_ = 0;
        end_ = input_.read(buffer_.data(), buffer_.size());
        if (end_ == 0) {
            eof_ = true;
            // Recorded first: the parser's report of the cut input is no error.
            input_.report(error_, "Reading '" + name_ + "'");
            failed_ = input_.failed();
            return false;
        }
        if (!regular_ && consumed_ + end_ > max_streamed_bytes)
            return refuse("Too much input in file '" + name_ + "', line " +
                          std::to_string(line_at(max_streamed_bytes)) + ": more than " +
                          std::to_string(max_streamed_bytes) +
                          " bytes from a pipe or device; save it to a file to read it.");
        // The text ends at a NUL: what comes before it is read as usual, and
        // reaching the NUL before [End] refuses the input (refill above).
        if (!after_end_)
            if (const void* nul = std::memchr(buffer_.data(), 0, end_)) {
                block_end_ = end_;
                end_ = static_cast<size_t>(static_cast<const char*>(nul) - buffer_.data());
                binary_ = true;
                if (end_ == 0) return refill();
            }
        // Editors on some systems start UTF-8 text with a byte-order mark.
        if (consumed_ == 0 && end_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) {
            pos_ = 3;
            if (end_ == 3) return refill();
        }
        return true;
    }

    InterruptibleInput& input_;
    const std::string& name_;
    ErrorHandler& error_;
    PortImpedanceComments& comments_;
    std::vector<char> buffer_;
    std::string word_;
    std::vector<double> line_values_;
    bool started_ = false, block_open_ = false, line_asked_ = false;
    size_t pos_ = 0, end_ = 0;
    // Line feeds before offset counted_at_.
    uint64_t consumed_ = 0, size_ = 0, lines_ = 0, counted_at_ = 0;
    size_t block_end_ = 0;
    char last_ = 0;
    bool regular_ = false, eof_ = false, failed_ = false, binary_ = false, after_end_ = false;
};

// Eight characters as one word, the first in the lowest byte.
inline uint64_t eight_bytes(const char* p) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    return chunk;
}

// Line feeds in [p, end), eight bytes at a time: a byte of the word xor
// 0x0A.. is zero exactly where a line feed stands, and only then is its high
// bit clear after adding 0x7F to its low seven bits (no carry crosses
// bytes). Counts gather per byte for up to 255 words.
uint64_t line_feeds(const char* p, const char* end) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7F, ones = 0x0101010101010101, feeds = 0x0A0A0A0A0A0A0A0A;
    uint64_t count = 0;
    while (end - p >= 8) {
        uint64_t sums = 0;
        for (int words = 0; words < 255 && end - p >= 8; ++words, p += 8) {
            const uint64_t x = eight_bytes(p) ^ feeds;
            sums += (~(((x & low7) + low7) | x) >> 7) & ones;
        }
        // Pairs of bytes to 16-bit sums first: eight bytes of up to 255 each
        // overflow one byte.
        const uint64_t pairs = (sums & 0x00FF00FF00FF00FF) + ((sums >> 8) & 0x00FF00FF00FF00FF);
        count += (pairs * 0x0001000100010001) >> 48;
    }
    return count + static_cast<uint64_t>(std::count(p, end, '\n'));
}

// How many of the eight characters of `chunk` are digits before the first
// other one (0 to 8). A borrow or carry between bytes starts only at a
// character that is no digit, so the bytes before the first of those are
// classified exactly.
inline unsigned leading_digits(uint64_t chunk) {
    const uint64_t other =
        ((chunk + 0x4646464646464646) | (chunk - 0x3030303030303030)) & 0x8080808080808080;
    return other == 0 ? 8 : static_cast<unsigned>(std::countr_zero(other)) / 8;
}

// The value of the first `count` (1 to 8) characters of `chunk`, all digits:
// shifted up behind leading zeros, the eight are combined in pairs, fours
// and eights.
inline uint64_t digits_value(uint64_t chunk, unsigned count) {
    if (count < 8) chunk = (chunk << (8 * (8 - count))) | (0x3030303030303030 >> (8 * count));
    chunk -= 0x3030303030303030;
    chunk = chunk * 10 + (chunk >> 8);
    chunk = (((chunk & 0x000000FF000000FF) * 0x000F424000000064) +
             (((chunk >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >>
            32;
    return static_cast<uint32_t>(chunk);
}

// Decimal numbers whose digits make an integer of at most 2^53 and whose
// exponent is small are exact as m * 10^e with both factors exact doubles, so
// one multiplication or division rounds them correctly (the common case of
// measured data). Reads such a number from the start of [p, end) and returns
// where it stops; null leaves everything else to the full conversion. Runs of
// digits are read eight characters at a time where eight can be read.
inline const char* fast_decimal(const char* p, const char* end, double& value) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr uint64_t scales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    uint64_t mantissa = 0;
    int digits = 0, exponent = 0;
    // At most 19 digit characters keep the mantissa within 64 bits.
    auto run = [&](bool fraction) {
        while (end - p >= 8) {
            const uint64_t chunk = eight_bytes(p);
            const unsigned count = leading_digits(chunk);
            if (count == 0) return true;
            digits += static_cast<int>(count);
            if (digits > 19) return false;
            mantissa = mantissa * scales[count] + digits_value(chunk, count);
            p += count;
            if (fraction) exponent -= static_cast<int>(count);
            if (count < 8) return true;
        }
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            if (++digits > 19) return false;
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            if (fraction) --exponent;
        }
        return true;
    };
    if (!run(false)) return nullptr;
    if (p < end && *p == '.') {
        ++p;
        if (!run(true)) return nullptr;
    }
    if (digits == 0) return nullptr;
    if (mantissa > (uint64_t{1} << 53)) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exponent = false;
        if (p < end && (*p == '-' || *p == '+')) negative_exponent = *p++ == '-';
        int e = 0;
        const char* first = p;
        for (; p < end && *p >= '0' && *p <= '9' && e < 10000; ++p) e = e * 10 + (*p - '0');
        if (p == first) return nullptr;
        exponent += negative_exponent ? -e : e;
    }
    if (exponent < -22 || exponent > 22) {
        if (mantissa != 0) return nullptr;
        exponent = 0;
    }
    double result = static_cast<double>(mantissa);
    result = exponent < 0 ? result / powers[-exponent] : result * powers[exponent];
    value = negative ? -result : result;
    return p;
}

// A whole token as a double, without regard to the locale; hexadecimal forms
// are refused, values beyond the range of a double too, and values below it
// read as zero.
bool to_double(std::string_view token, double& value) {
    if (!token.empty() && fast_decimal(token.data(), token.data() + token.size(), value) == token.data() + token.size())
        return true;
    if (token.size() > 1 && token[0] == '+' && token[1] != '-' && token[1] != '+') token.remove_prefix(1);
    const char* end = token.data() + token.size();
    auto [stop, code] = std::from_chars(token.data(), end, value, std::chars_format::general);
    if (stop != end || token.empty()) return false;
    if (code == std::errc::result_out_of_range) {
        const size_t exponent = token.find('e');
        if (exponent == std::string_view::npos || exponent + 1 >= token.size() || token[exponent + 1] != '-')
            return false;
        value = token[0] == '-' ? -0.0 : 0.0;
        return true;
    }
    return code == std::errc();
}

// A complex number as Python writes one, "(50+50j)", "50-5j" or "5j" (the
// parentheses optional, "i" for "j").
bool to_complex(std::string_view token, std::complex<double>& value) {
    if (token.size() >= 2 && token.front() == '(' && token.back() == ')') token = token.substr(1, token.size() - 2);
    if (token.size() < 2 || (token.back() != 'j' && token.back() != 'i')) return false;
    token.remove_suffix(1);
    // The imaginary part starts at the last sign that follows a character
    // other than an exponent's "e"; without one there is no real part.
    size_t split = token.size() - 1;
    while (split > 0 && !((token[split] == '+' || token[split] == '-') && token[split - 1] != 'e')) --split;
    double real = 0, imaginary = 0;
    if (split == 0) {
        if (!to_double(token, imaginary)) return false;
    } else if (!to_double(token.substr(0, split), real) || !to_double(token.substr(split), imaginary)) {
        return false;
    }
    value = {real, imaginary};
    return true;
}

bool to_unsigned(std::string_view token, uint64_t& value) {
    if (token.size() > 1 && token[0] == '+') token.remove_prefix(1);
    const char* end = token.data() + token.size();
    auto [stop, code] = std::from_chars(token.data(), end, value);
    return !token.empty() && stop == end && code == std::errc();
}

std::string stream_text(double value) {
    TextStream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

enum class Step { next_statement, at_end, stop };

enum Mark : size_t {
    version_mark,
    ports_mark,
    order_mark,
    frequencies_mark,
    noise_frequencies_mark,
    reference_mark,
    matrix_mark,
    mixed_mode_mark,
    begin_information_mark,
    end_information_mark,
    network_mark,
    noise_mark,
    mark_count
};

struct KeywordInfo {
    std::string_view keyword;
    Mark mark;
    const char* repeat;
};

constexpr std::array<KeywordInfo, mark_count> keywords{{
    {"[version]", version_mark, " has multiple version keywords."},
    {"[numberofports]", ports_mark, " has multiple number of ports keywords."},
    {"[two-portdataorder]", order_mark, " has multiple two-port data order keywords."},
    {"[numberoffrequencies]", frequencies_mark, " has multiple number of frequencies keywords."},
    {"[numberofnoisefrequencies]", noise_frequencies_mark, " has multiple number of noise frequencies keywords."},
    {"[reference]", reference_mark, " has multiple reference keywords."},
    {"[matrixformat]", matrix_mark, " has multiple matrix format keywords."},
    {"[mixed-modeorder]", mixed_mode_mark, " has multiple mixed-mode order keywords."},
    {"[begininformation]", begin_information_mark, " has multiple begin information keywords."},
    {"[endinformation]", end_information_mark, " has multiple end information keywords."},
    {"[networkdata]", network_mark, " has multiple network data keywords."},
    {"[noisedata]", noise_mark, " has multiple noise data keywords."},
}};

enum class Format { ri, ma, db };
enum class Matrix { full, upper, lower };

class TouchstoneParser {
public:
    TouchstoneParser(const char* filename, InterruptibleInput& input, std::vector<std::complex<double>>& values,
                     std::vector<double>& frequencies, size_t& port_count, ErrorHandler& error)
        : name_(filename), comments_(name_), tokens_(input, name_, error, comments_), values_(values),
          frequencies_(frequencies), n_(port_count), error_(error) {
        token_.reserve(128);
    }

    uint64_t file_size() const { return tokens_.size(); }

    // The reference impedance of every port: the [Reference] values (one
    // value given before the number of ports stands for every port), else the
    // option line's, 50 ohms by default.
    std::vector<double> references() const {
        if (!seen_[reference_mark]) return std::vector<double>(n_, option_reference_);
        if (one_reference_for_all()) return std::vector<double>(n_, references_.front());
        return references_;
    }
    uint64_t reference_line() { return tokens_.line_of(reference_line_); }
    // A complex reference of the option line, as written (empty without
    // one), and its line.
    const std::string& complex_reference() const { return complex_reference_; }
    uint64_t complex_reference_line() { return tokens_.line_of(complex_reference_place_); }
    const PortImpedanceComments& comments() const { return comments_; }
    uint64_t ports_line() { return tokens_.line_of(ports_line_); }
    // Whether the file fixes the port count: by [Number of Ports] or by
    // network data.
    bool ports_given() const { return ports_known_ || data_seen_; }
    uint64_t input_line() { return tokens_.line(); }

    void run() {
        if (!advance()) return end_of_input(false);
        new_line_ = true;
        for (;;) {
            Step step;
            if (new_line_ && token_ == "#")
                step = option_line();
            else if (new_line_ && token_[0] == '[')
                step = keyword();
            else if (keyword_mode_) {
                error_.error("Unexpected value in " + place() + ": " + token_ + " at position " +
                             std::to_string(tokens_.position()) + " bytes.");
                return;
            } else
                step = network_data_v1();
            if (step == Step::stop) return;
            if (step == Step::at_end) return end_of_input(true);
        }
    }

private:
    bool advance() { return tokens_.next(token_, new_line_); }
    Step advance_step() { return advance() ? Step::next_statement : Step::at_end; }
    bool starts_statement() const { return new_line_ && (token_[0] == '[' || token_ == "#"); }
    std::string in_file() const { return " in file '" + name_ + "'"; }
    // The file and a line of it, as refusals name them.
    std::string place(uint64_t line) const { return "'" + name_ + "', line " + std::to_string(line); }
    std::string place() { return place(tokens_.line()); }
    std::string place_of(uint64_t mark) { return place(tokens_.line_of(mark)); }
    bool one_reference_for_all() const { return references_before_ports_ && references_.size() == 1; }

    void end_of_input(bool after_statement) {
        if (tokens_.failed())
            error_.error("Error reading '" + name_ + "'.");
        else if (after_statement && keyword_mode_)
            error_.error("Unexpected end of file " + place(tokens_.end_line()) + " reached while reading.");
    }

    bool number(double& value) {
        if (to_double(token_, value)) return true;
        error_.error("Invalid floating point value in file " + place() + ": " + token_);
        return false;
    }
    // The next token as a value of the network data, on any line.
    bool value(double& result) {
        if (tokens_.next_number(result, new_line_)) return true;
        std::string_view view;
        if (tokens_.next_in_block(view, new_line_) && to_double(view, result)) return true;
        if (!view.empty() || tokens_.next(token_, new_line_)) {
            if (!view.empty()) {
                token_.assign(view);
                for (char& c : token_)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return number(result);
        }
        return unexpected_end();
    }
    bool frequency(double& value) {
        if (!number(value)) return false;
        value *= unit_;
        if (std::isfinite(value)) return true;
        error_.error("Invalid frequency in file " + place() + ": " + token_ + ".");
        return false;
    }
    bool count(uint64_t& value) {
        if (to_unsigned(token_, value)) return true;
        error_.error("Invalid unsigned integer value in file " + place() + ": " + token_);
        return false;
    }

    Step option_line() {
        // The first data line fixes the port count; a version 1 line after
        // another option line would count them again.
        if (data_seen_) {
            error_.error("Option line after the network data in " + place() + " at position " +
                         std::to_string(tokens_.position()) + " bytes.");
            return Step::stop;
        }
        if (option_seen_) {
            while (advance())
                if (new_line_) return Step::next_statement;
            return Step::at_end;
        }
        option_seen_ = true;
        while (advance()) {
            if (new_line_) return Step::next_statement;
            const std::string& t = token_;
            if (t == "s") {
            } else if (t == "g" || t == "h" || t == "y" || t == "z") {
                error_.error("Currently, only S parameters are supported in snp files: '" + t + "' in " + place() +
                             ".");
                return Step::stop;
            } else if (t == "db") {
                format_ = Format::db;
            } else if (t == "ma") {
                format_ = Format::ma;
            } else if (t == "ri") {
                format_ = Format::ri;
            } else if (t == "hz" || t == "khz" || t == "mhz" || t == "ghz" || t == "thz" || t == "phz") {
                static constexpr std::array<std::pair<std::string_view, double>, 6> units{
                    {{"hz", 1.0}, {"khz", 1e3}, {"mhz", 1e6}, {"ghz", 1e9}, {"thz", 1e12}, {"phz", 1e15}}};
                for (const auto& [unit, factor] : units)
                    if (t == unit) unit_ = factor;
            } else if (t == "r") {
                const bool more = advance();
                if (!more || new_line_) {
                    error_.warning("Malformed option line in '" + name_ + "': missing reference resistance.");
                    return more ? Step::next_statement : Step::at_end;
                }
                if (!option_reference()) return Step::stop;
            } else {
                error_.warning("Malformed option line in '" + name_ + "': '" + t + "' is not a recognized value.");
            }
        }
        return Step::at_end;
    }

    // Drops tokens up to the next keyword or option line.
    Step skip() {
        do
            if (starts_statement()) return Step::next_statement;
        while (advance());
        return Step::at_end;
    }

    Step keyword() {
        keyword_line_ = tokens_.mark();
        std::string keyword = token_;
        while (keyword.back() != ']') {
            if (!advance()) {
                error_.error("Keyword missing closing bracket in " + place_of(keyword_line_) + ": " + keyword);
                return Step::stop;
            }
            keyword += token_;
        }
        if (keyword == "[end]") {
            tokens_.past_end();
            if (advance()) error_.warning("Contents after [end] keyword ignored in '" + name_ + "'.");
            return Step::stop;
        }
        if (!advance()) {
            error_.error("Expected value after keyword " + keyword + " in file " + place_of(keyword_line_) + ".");
            return Step::stop;
        }
        keyword_mode_ = true;
        auto info = std::find_if(keywords.begin(), keywords.end(),
                                 [&](const KeywordInfo& entry) { return entry.keyword == keyword; });
        if (info == keywords.end()) {
            error_.warning("Unrecognized keyword " + keyword + in_file() + ": skipping to next keyword.");
            return skip();
        }
        if (seen_[info->mark]) {
            if (info->mark == network_mark) {
                error_.error("File " + place_of(keyword_line_) + info->repeat);
                return Step::stop;
            }
            error_.warning("File '" + name_ + "'" + info->repeat);
        }
        seen_[info->mark] = true;
        switch (info->mark) {
        case version_mark:
            if (token_ != "2.0")
                error_.warning("File '" + name_ + "' has unexpected version " + token_ + ". Assuming version 2.0.");
            return advance_step();
        case ports_mark: {
            uint64_t value = 0;
            if (!count(value)) return Step::stop;
            if (data_seen_) {
                error_.error("Number of ports after the network data in " + place() + " at position " +
                             std::to_string(tokens_.position()) + " bytes.");
                return Step::stop;
            }
            if (ports_known_ && value != n_) {
                error_.error("Number of ports in " + place() + " changed from " + std::to_string(n_) + " to " +
                             std::to_string(value) + " at position " + std::to_string(tokens_.position()) +
                             " bytes.");
                return Step::stop;
            }
            n_ = value;
            ports_known_ = true;
            ports_line_ = keyword_line_;
            return advance_step();
        }
        case order_mark:
            if (n_ == 2) {
                if (token_ == "12_21")
                    order_12_21_ = true;
                else if (token_ == "21_12")
                    order_12_21_ = false;
                else
                    error_.warning("Invalid two-port order setting" + in_file() + ": " + token_);
            } else {
                error_.warning("Invalid two-port order setting for " + std::to_string(n_) + " ports in file '" +
                               name_ + ".'");
            }
            return advance_step();
        case frequencies_mark: {
            uint64_t value = 0;
            if (!count(value)) return Step::stop;
            expected_frequencies_ = value;
            return advance_step();
        }
        case noise_frequencies_mark:
            error_.warning("Number of noise frequencies from file '" + name_ + "' not currently supported.");
            return skip();
        case reference_mark:
            return reference();
        case matrix_mark:
            if (token_ == "upper")
                matrix_ = Matrix::upper;
            else if (token_ == "lower")
                matrix_ = Matrix::lower;
            else if (token_ != "full")
                error_.warning("Invalid matrix format" + in_file() + ": " + token_ +
                               " (expected full, upper, or lower).");
            return advance_step();
        case mixed_mode_mark:
            error_.warning("Mixed-mode order from file '" + name_ + "' not currently supported.");
            return skip();
        case noise_mark:
            error_.warning("Noise data from file '" + name_ + "' not currently supported.");
            return skip();
        case begin_information_mark:
        case end_information_mark:
            return skip();
        case network_mark:
            return network_data_v2();
        case mark_count:
            break;
        }
        return Step::stop;
    }

    // A reference impedance in ohms: finite and greater than zero.
    bool reference_value(double& value) {
        if (!number(value)) return false;
        if (value > 0 && std::isfinite(value)) return true;
        error_.error("Invalid reference value in file " + place() + ": " + token_);
        return false;
    }

    // The option line's reference. A complex one is kept as written: only
    // port impedance comments can stand in for it (see parse_touchstone); one
    // without an imaginary part is the real reference it names.
    bool option_reference() {
        std::complex<double> z;
        double ignored = 0;
        if (to_double(token_, ignored) || !to_complex(token_, z)) return reference_value(option_reference_);
        if (z.imag() != 0) {
            complex_reference_ = token_;
            complex_reference_place_ = tokens_.mark();
            return true;
        }
        if (z.real() > 0 && std::isfinite(z.real())) {
            option_reference_ = z.real();
            return true;
        }
        error_.error("Invalid reference value in file " + place() + ": " + token_);
        return false;
    }

    bool reference_count_matches(uint64_t found) {
        if (found == n_) return true;
        error_.error("Invalid number of reference values in file " + place_of(reference_line_) + ": expected " +
                     std::to_string(n_) +
                     ", but found " + std::to_string(found) + ".");
        return false;
    }

    Step reference() {
        // The data are taken to 50 ohms by the references in force when read.
        if (data_seen_) {
            error_.error("Reference after the network data in " + place() + " at position " +
                         std::to_string(tokens_.position()) + " bytes.");
            return Step::stop;
        }
        references_.clear();
        references_before_ports_ = !ports_known_;
        reference_line_ = keyword_line_;
        Step step = Step::next_statement;
        for (;;) {
            if (starts_statement()) break;
            double value = 0;
            if (!reference_value(value)) return Step::stop;
            references_.push_back(value);
            if (!advance()) {
                step = Step::at_end;
                break;
            }
        }
        if (ports_known_ && !reference_count_matches(references_.size())) return Step::stop;
        return step;
    }

    // Pairs per frequency for the matrix format; 0 when n is too large for
    // any file to hold.
    uint64_t pairs_per_frequency(bool full) const {
        if (n_ > (uint64_t{1} << 31)) return 0;
        return full ? n_ * n_ : n_ * (n_ + 1) / 2;
    }

    // Whether `pairs` more pairs can follow in the bytes left: each number
    // takes at least one character and a separator.
    bool room_for(uint64_t pairs) const {
        const uint64_t left = tokens_.remaining();
        if (left == UINT64_MAX) return pairs <= (uint64_t{1} << 24);
        return pairs <= left / 4 + 1;
    }

    bool unexpected_end() {
        error_.error("Unexpected end of file " + place(tokens_.end_line()) + ".");
        return false;
    }

    Step network_data_v2() {
        data_seen_ = true;
        if (!ports_known_) {
            error_.error("Missing number of ports in file " + place_of(keyword_line_) + ".");
            return Step::stop;
        }
        // References given before the number of ports are counted here.
        if (seen_[reference_mark] && !one_reference_for_all() && !reference_count_matches(references_.size()))
            return Step::stop;
        pairs_ = pairs_per_frequency(matrix_ == Matrix::full);
        // Zero ports (an S matrix without ports) have frequencies only.
        if (pairs_ == 0 && n_ > 0) {
            error_.error("Number of ports in file " + place_of(ports_line_) + " is too large for its data: " +
                         std::to_string(n_) + ".");
            return Step::stop;
        }
        if (!fix_port_count()) return Step::stop;
        if (expected_frequencies_ > 0) {
            const uint64_t left = tokens_.remaining();
            const uint64_t fit = left == UINT64_MAX ? 0 : left / (4 * pairs_ + 2);
            const uint64_t count = std::min<uint64_t>(expected_frequencies_, fit);
            frequencies_.reserve(count);
            values_.reserve(count * n_ * n_);
        }
        return frequency_loop();
    }

    Step frequency_loop() {
        Step step = Step::next_statement;
        for (;;) {
            if (starts_statement()) break;
            if (!new_line_) {
                error_.warning("Invalid network data format in file '" + name_ +
                               "' detected. Loaded data might be incorrect.");
                error_.error("Invalid network data format in file " + place() + ".");
                return Step::stop;
            }
            double f = 0;
            if (!frequency(f)) return Step::stop;
            // Equal frequencies are kept; only a step back ends the data.
            if (!frequencies_.empty() && f < frequencies_.back()) {
                if (keyword_mode_)
                    error_.warning("Invalid network data format in file '" + name_ +
                                   "' detected. Parsing stopped at frequency << " + stream_text(f) +
                                   " Hz (file position " + std::to_string(tokens_.position()) + " bytes).");
                else
                    error_.warning("Noise data from file '" + name_ + "' not currently supported.");
                step = skip();
                break;
            }
            if (!room_for(pairs_)) {
                unexpected_end();
                return Step::stop;
            }
            frame_started();
            const uint64_t frame_start = tokens_.position();
            frequencies_.push_back(f);
            const size_t start = values_.size();
            values_.resize(start + n_ * n_);
            std::complex<double>* matrix = values_.data() + start;
            if (matrix_ == Matrix::full) {
                // Pairs in matrix order: the numbers go straight to their
                // places, block by block.
                double* numbers = reinterpret_cast<double*>(matrix);
                const size_t count = 2 * n_ * n_;
                for (size_t read = tokens_.numbers(numbers, count); read < count;
                     read += tokens_.numbers(numbers + read, count - read))
                    if (!value(numbers[read++])) return Step::stop;
            } else {
                for (uint64_t row = 0; row < n_; ++row) {
                    const uint64_t first = matrix_ == Matrix::upper ? row : 0;
                    const uint64_t last = matrix_ == Matrix::lower ? row + 1 : n_;
                    for (uint64_t column = first; column < last; ++column) {
                        double a = 0, b = 0;
                        if (!value(a) || !value(b)) return Step::stop;
                        matrix[row * n_ + column] = matrix[column * n_ + row] = {a, b};
                    }
                }
            }
            if (!reserved_ && expected_frequencies_ == 0) reserve_like_first(frame_start);
            if (!advance()) {
                step = Step::at_end;
                break;
            }
        }
        finish_network_data();
        return step;
    }

    // A frequency of the network data starts at the current token.
    void frame_started() { comments_.frame_started(comments_.wants_line() ? tokens_.line() : 0); }
    // The port count is fixed: port impedances read before it are taken to
    // their ports.
    bool fix_port_count() {
        std::string message = comments_.set_ports(n_);
        if (message.empty()) return true;
        error_.error(std::move(message));
        return false;
    }

    // Room for as many more frequencies as the bytes left hold at the size
    // of the first one, so the lists grow once.
    void reserve_like_first(uint64_t frame_start) {
        reserved_ = true;
        const uint64_t used = tokens_.position() - frame_start;
        const uint64_t left = tokens_.remaining();
        if (used == 0 || left == UINT64_MAX) return;
        const uint64_t more = left / used + 1;
        frequencies_.reserve(frequencies_.size() + more);
        values_.reserve(values_.size() + more * n_ * n_);
    }

    Step network_data_v1() {
        data_seen_ = true;
        const uint64_t first_line = tokens_.line();
        uint64_t next_line = first_line;
        double first = 0;
        if (!frequency(first)) return Step::stop;
        comments_.frame_started(first_line);
        comments_.defer();
        uint64_t next_position = 0;
        std::vector<double> a, b;
        bool more = advance();
        while (more && !new_line_) {
            double value = 0;
            if (!number(value)) return Step::stop;
            a.push_back(value);
            more = advance();
        }
        auto format_error = [&](uint64_t line) {
            error_.error("Invalid network data format in file " + place(line) + ".");
            return Step::stop;
        };
        if (a.size() % 2) return format_error(first_line);
        while (more) {
            std::vector<double> line;
            next_line = tokens_.line();
            next_position = tokens_.position();
            do {
                double value = 0;
                if (!number(value)) return Step::stop;
                line.push_back(value);
                more = advance();
            } while (more && !new_line_);
            if (line.size() % 2) {
                b = std::move(line);
                break;
            }
            a.insert(a.end(), line.begin(), line.end());
        }
        const bool second = !b.empty() && std::isfinite(b[0] * unit_) && !(b[0] * unit_ < first);
        if (std::string message = comments_.place_deferred(second, next_position, next_line); !message.empty()) {
            error_.error(std::move(message));
            return Step::stop;
        }
        const uint64_t c = a.size() / 2;
        const uint64_t n = static_cast<uint64_t>(std::sqrt(static_cast<double>(c)) + 0.1);
        if (n * n != c) {
            error_.error("Invalid matrix size in file " + place(first_line) + ": " + std::to_string(c) +
                         " is not a perfect square.");
            return Step::stop;
        }
        n_ = n;
        pairs_ = c;
        if (!fix_port_count()) return Step::stop;
        frequencies_.push_back(first);
        for (uint64_t i = 0; i < c; ++i) values_.emplace_back(a[2 * i], a[2 * i + 1]);
        if (!b.empty()) {
            const double next = b[0] * unit_;
            if (!std::isfinite(next)) {
                error_.error("Invalid frequency in file " + place(next_line) + ": " + stream_text(b[0]) + ".");
                return Step::stop;
            }
            if (next < first) {
                error_.warning("Noise data from file '" + name_ + "' not currently supported.");
                Step step = more ? skip() : Step::at_end;
                finish_network_data();
                return step;
            }
            std::vector<double> rest(b.begin() + 1, b.end());
            while (rest.size() < 2 * c) {
                if (!more) return format_error(next_line);
                double value = 0;
                if (!number(value)) return Step::stop;
                rest.push_back(value);
                more = advance();
            }
            frequencies_.push_back(next);
            for (uint64_t i = 0; i < c; ++i) values_.emplace_back(rest[2 * i], rest[2 * i + 1]);
        }
        if (!more) {
            finish_network_data();
            return Step::at_end;
        }
        return frequency_loop();
    }

    void finish_network_data() {
        if (expected_frequencies_ > 0 && expected_frequencies_ != frequencies_.size())
            error_.warning("Expected " + std::to_string(expected_frequencies_) + " frequencies in file '" + name_ +
                           "', but " + std::to_string(frequencies_.size()) + " found.");
        for (std::complex<double>& value : values_) {
            const double a = value.real(), b = value.imag();
            if (format_ == Format::ri) continue;
            const double angle = (b * pi) / 180;
            const double magnitude = format_ == Format::ma ? a : std::pow(10.0, a / 20);
            value = {magnitude * std::cos(angle), magnitude * std::sin(angle)};
        }
        if (n_ == 2 && !order_12_21_)
            for (size_t k = 0; k + 4 <= values_.size(); k += 4) std::swap(values_[k + 1], values_[k + 2]);
    }

    std::string name_;
    PortImpedanceComments comments_;
    TokenReader tokens_;
    std::vector<std::complex<double>>& values_;
    std::vector<double>& frequencies_;
    size_t& n_;
    ErrorHandler& error_;

    std::string token_;
    bool new_line_ = false;
    double unit_ = 1e9;
    Format format_ = Format::ma;
    Matrix matrix_ = Matrix::full;
    bool order_12_21_ = false;
    double option_reference_ = 50;
    std::string complex_reference_;
    uint64_t complex_reference_place_ = 0;
    std::vector<double> references_;
    bool references_before_ports_ = false;
    // Places (TokenReader::mark) of the keyword being read, of [Reference] and
    // of [Number of Ports].
    uint64_t keyword_line_ = 0, reference_line_ = 0, ports_line_ = 0;
    uint64_t expected_frequencies_ = 0;
    uint64_t pairs_ = 0;
    bool keyword_mode_ = false;
    bool reserved_ = false;
    bool option_seen_ = false;
    bool ports_known_ = false;
    // Set by the first data line: from there on the port count is fixed.
    bool data_seen_ = false;
    std::array<bool, mark_count> seen_{};
};

// Per port, the waves at 50 ohms from those at the port's reference z:
// a' = ka (a - ga b), b' = kb (b - gb a). Travelling waves
// (a = (V + z I) / (2 sqrt(z)), b = (V - z I) / (2 sqrt(z)), the principal
// root) give
//   ka = kb = (z + 50) / (2 sqrt(50 z)),  ga = gb = (50 - z) / (50 + z);
// pseudo-waves (a and b scaled by sqrt(Re z) / |z| instead) the same g and
//   ka = kb = (z + 50) |z| / (2 sqrt(50 Re z) z);
// power waves (a = (V + z I) / (2 sqrt(Re z)), b = (V - z* I) / (2 sqrt(Re z)))
//   ka = (z* + 50) / (2 sqrt(50 Re z)),  ga = (50 - z) / (z* + 50),
//   kb = (z + 50) / (2 sqrt(50 Re z)),   gb = (50 - z*) / (z + 50).
// All three agree for real z.
struct WaveChange {
    std::complex<double> ka, ga, kb, gb;
};

// The change for reference z, or why z cannot be a reference: a zero or a
// negative real part leaves the waves undefined or ambiguous (the root
// jumps across the negative axis), and power and pseudo-waves need a
// positive real part.
const char* wave_change(std::complex<double> z, WaveDefinition definition, WaveChange& change) {
    using Complex = std::complex<double>;
    constexpr double target = 50;
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return "it is not finite";
    if (z == Complex()) return "it is zero";
    if (z.real() < 0) return "its real part is negative";
    // Square roots taken apart so that no product overflows.
    const double root_target = std::sqrt(target);
    if (definition == WaveDefinition::travelling) {
        change.ka = change.kb = (z + target) / (2 * root_target * std::sqrt(z));
        change.ga = change.gb = (target - z) / (target + z);
        return nullptr;
    }
    if (!(z.real() > 0)) return "power and pseudo-waves need a positive real part";
    const double root_real = std::sqrt(z.real());
    if (definition == WaveDefinition::pseudo) {
        // Quotients first: the product (z + 50) |z| overflows for large z.
        change.ka = change.kb = ((z + target) / z) * (std::abs(z) / (2 * root_target * root_real));
        change.ga = change.gb = (target - z) / (target + z);
        return nullptr;
    }
    const Complex conjugate = std::conj(z);
    change.ka = (conjugate + target) / (2 * root_target * root_real);
    change.ga = (target - z) / (conjugate + target);
    change.kb = (z + target) / (2 * root_target * root_real);
    change.gb = (target - conjugate) / (z + target);
    return nullptr;
}

// The renormalisation below forms (S - Gb)(I - Ga S)^-1, whose entries carry
// rounding errors of about the unit roundoff (of the data as read, of the
// reflections g of the references and of the solve), and scales entry (r, c)
// by kb_r / ka_c: a port whose reference lies far from 50 ohms (|k| near
// sqrt(|z| / 200) above 50 ohms, sqrt(12.5 / |z|) below) beside one near it
// magnifies those errors by the ratio of their factors. Measured and
// simulated S parameters hold about six digits of their largest value at
// best (a noise floor of -120 dB), so a magnification whose errors would
// reach a millionth of the values keeps no more than the data's precision
// and refuses the references; ports of equal factors (every port at one
// reference) magnify nothing.
constexpr double max_renormalisation_error = 1e-6;

// The ports whose factors magnify the most, (r, c) with the largest |kb_r|
// and the smallest |ka_c|; false when the magnification is beyond
// max_renormalisation_error (or not finite).
bool keeps_precision(const WaveChange* ports, size_t n, size_t& r, size_t& c) {
    r = c = 0;
    if (n == 0) return true;
    for (size_t p = 1; p < n; ++p) {
        if (std::norm(ports[p].kb) > std::norm(ports[r].kb)) r = p;
        if (std::norm(ports[p].ka) < std::norm(ports[c].ka)) c = p;
    }
    // Squared, without roots: the test runs for every frequency.
    constexpr double limit = max_renormalisation_error / (std::numeric_limits<double>::epsilon() / 2);
    return std::norm(ports[r].kb) <= limit * limit * std::norm(ports[c].ka);
}

// Why references whose magnification is beyond the data's precision
// (keeps_precision) cannot be applied, naming the other port (c) by `other`.
std::string magnification_reason(const WaveChange* ports, size_t r, size_t c, const std::string& other) {
    const double factor = std::abs(ports[r].kb) / std::abs(ports[c].ka);
    if (!std::isfinite(factor)) return "its renormalisation to 50 ohms beside " + other + " overflows";
    return "beside " + other + ", its renormalisation to 50 ohms would magnify rounding errors " +
           stream_text(factor) + " times, beyond the precision of the data";
}

std::string impedance_text(std::complex<double> z) {
    return stream_text(z.real()) + (z.imag() < 0 ? " - " : " + ") + stream_text(std::abs(z.imag())) + "j";
}

// Takes S matrices from their port references to 50 ohms at every port:
// with b = S a and the changes of WaveChange,
//   S' = Kb (S - Gb) (I - Ga S)^-1 Ka^-1
// (diagonal matrices of the per-port factors).
class Renormaliser {
public:
    using Complex = std::complex<double>;

    explicit Renormaliser(size_t n) : n_(n), lu_(n), m_re_(n * n), m_im_(n * n), inverse_ka_(n) {}

    // One row-major matrix in place. False when finite values turn into
    // values that are not finite (a singular system).
    bool frame(Complex* s, const WaveChange* ports) {
        const size_t n = n_;
        bool finite = true;
        // Products written out: the library's complex product checks every
        // result for NaN.
        double* a_re = lu_.re();
        double* a_im = lu_.im();
        // Column-major: entry (r, c) at c * n + r.
        for (size_t r = 0; r < n; ++r) {
            const double g_re = ports[r].ga.real(), g_im = ports[r].ga.imag();
            for (size_t c = 0; c < n; ++c) {
                const double v_re = s[r * n + c].real(), v_im = s[r * n + c].imag();
                finite = finite && std::isfinite(v_re) && std::isfinite(v_im);
                a_re[c * n + r] = (r == c ? 1.0 : 0.0) - (g_re * v_re - g_im * v_im);
                a_im[c * n + r] = -(g_re * v_im + g_im * v_re);
                m_re_[c * n + r] = r == c ? v_re - ports[r].gb.real() : v_re;
                m_im_[c * n + r] = r == c ? v_im - ports[r].gb.imag() : v_im;
            }
        }
        lu_.factor();
        lu_.solve_from_right(m_re_.data(), m_im_.data());
        for (size_t c = 0; c < n; ++c) inverse_ka_[c] = 1.0 / ports[c].ka;
        for (size_t r = 0; r < n; ++r) {
            const double k_re = ports[r].kb.real(), k_im = ports[r].kb.imag();
            for (size_t c = 0; c < n; ++c) {
                const double f_re = k_re * inverse_ka_[c].real() - k_im * inverse_ka_[c].imag();
                const double f_im = k_re * inverse_ka_[c].imag() + k_im * inverse_ka_[c].real();
                const double x_re = m_re_[c * n + r], x_im = m_im_[c * n + r];
                const double re = x_re * f_re - x_im * f_im, im = x_re * f_im + x_im * f_re;
                if (finite && !(std::isfinite(re) && std::isfinite(im))) return false;
                s[r * n + c] = Complex(re, im);
            }
        }
        return true;
    }

private:
    size_t n_;
    SplitComplexLu lu_;
    std::vector<double> m_re_, m_im_;
    std::vector<Complex> inverse_ka_;
};

// Renormalises the S values to 50 ohms from the port impedances of the
// comments, frequency by frequency.
void renormalise_from_comments(const char* filename, std::vector<std::complex<double>>& values,
                               const std::vector<double>& frequencies, const PortImpedanceComments& comments,
                               ErrorHandler& error) {
    using Complex = std::complex<double>;
    const size_t n = comments.ports();
    std::vector<WaveChange> ports(n);
    Renormaliser renormaliser(n);
    for (size_t k = 0; k < frequencies.size(); ++k) {
        const Complex* z = comments.impedances(k);
        if (std::all_of(z, z + n, [](Complex value) { return value == Complex(50); })) continue;
        const std::string place = "'" + std::string(filename) + "', line " + std::to_string(comments.line(k));
        for (size_t p = 0; p < n; ++p) {
            if (const char* reason = wave_change(z[p], comments.definition(), ports[p])) {
                error.error("Port impedance " + impedance_text(z[p]) + " ohms of port " + std::to_string(p + 1) +
                            " in file " + place + " cannot be applied: " + reason + ".");
                return;
            }
        }
        if (size_t r, c; !keeps_precision(ports.data(), n, r, c)) {
            error.error("Port impedance " + impedance_text(z[r]) + " ohms of port " + std::to_string(r + 1) +
                        " in file " + place + " cannot be applied: " +
                        magnification_reason(ports.data(), r, c,
                                             "port " + std::to_string(c + 1) + " at " + impedance_text(z[c]) +
                                                 " ohms") +
                        ".");
            return;
        }
        if (!renormaliser.frame(values.data() + k * n * n, ports.data())) {
            error.error("Network data in file " + place + " cannot be renormalised to 50 ohms at " +
                        stream_text(frequencies[k]) + " Hz.");
            return;
        }
    }
}

// The port count of a name ending in ".s<N>p" (any case); 0 for any other
// name. Counts beyond 32 bits read as UINT64_MAX.
uint64_t ports_in_name(std::string_view name) {
    if (name.size() < 4) return 0;
    const char last = name.back();
    if (last != 'p' && last != 'P') return 0;
    size_t start = name.size() - 1;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == name.size() - 1 || start < 2) return 0;
    if ((name[start - 1] != 's' && name[start - 1] != 'S') || name[start - 2] != '.') return 0;
    uint64_t count = 0;
    for (size_t i = start; i + 1 < name.size(); ++i) {
        count = count * 10 + static_cast<uint64_t>(name[i] - '0');
        if (count > UINT32_MAX) return UINT64_MAX;
    }
    return count;
}

}  // namespace

void parse_touchstone(const char* filename, std::vector<std::complex<double>>& s_values,
                      std::vector<double>& frequencies, size_t& port_count, ErrorHandler& error,
                      InterruptCheck* interrupt) {
    s_values.clear();
    frequencies.clear();
    port_count = 0;
    InterruptibleInput input(filename, interrupt);
    if (!input.is_open()) {
        if (!input.report(error, "Reading '" + std::string(filename) + "'"))
            error.error("Unable to open file '" + std::string(filename) + "' for reading.");
        return;
    }
    TouchstoneParser parser(filename, input, s_values, frequencies, port_count, error);
    try {
        parser.run();
    } catch (const std::bad_alloc&) {
        // The values read are let go before the message is made.
        const uint64_t line = parser.input_line();
        s_values = {};
        frequencies = {};
        error.memory_error("Not enough memory for the network data in file '" + std::string(filename) + "', line " +
                           std::to_string(line) + ".");
        return;
    }
    // Callers copy n * n values per frequency.
    if (error.ok() && !frequencies.empty() &&
        (port_count > (size_t{1} << 31) || s_values.size() % frequencies.size() != 0 ||
         s_values.size() / frequencies.size() != port_count * port_count))
        error.error("Network data in file '" + std::string(filename) + "' does not match its " +
                    std::to_string(port_count) + " ports.");
    // A port count without data still makes a matrix of n * n elements for
    // an S matrix: beyond what a name may give, it must be one the file
    // could have held, so that a few bytes cannot ask for billions.
    if (error.ok() && frequencies.empty() && port_count > max_named_ports &&
        (port_count > (size_t{1} << 31) || port_count * port_count > parser.file_size()))
        error.error("Number of ports in file '" + std::string(filename) + "', line " +
                    std::to_string(parser.ports_line()) + " is too large for its data: " + std::to_string(port_count) +
                    ".");
    // Only port impedance comments can give the references of data whose
    // option line names a complex one: the option line leaves the wave
    // definition open, and [Reference] holds real values alone.
    if (error.ok() && !parser.complex_reference().empty() && !parser.comments().any())
        error.error("Complex reference impedance " + parser.complex_reference() + " on the option line in file '" +
                    std::string(filename) + "', line " + std::to_string(parser.complex_reference_line()) +
                    ": complex references are taken only from \"! Port Impedance\" comments, which give each "
                    "port's at each frequency.");
    // A file without a port count of its own (comments and option line
    // only) has the ports its name gives, ".s3p" three.
    if (error.ok() && !parser.ports_given()) {
        port_count = ports_in_name(filename);
        if (port_count > max_named_ports)
            error.error("Number of ports in the name of file '" + std::string(filename) +
                        "' is too large for a file without network data: " + std::to_string(port_count) + ".");
    }
    if (!error.ok() || frequencies.empty()) return;
    // Every S matrix here is referred to 50 ohms, and so is every file the
    // writer writes (it names no reference). Port impedances given per
    // frequency are those the data are referred to, whatever else the file
    // names.
    const PortImpedanceComments& comments = parser.comments();
    if (comments.any()) {
        const std::string missing = comments.finish(frequencies.size());
        if (!missing.empty())
            error.error(missing);
        else
            renormalise_from_comments(filename, s_values, frequencies, comments, error);
        return;
    }
    const std::vector<double> references = parser.references();
    if (std::all_of(references.begin(), references.end(), [](double z) { return z == 50; })) return;
    if (references.size() != port_count) {
        error.error("Invalid number of reference values in file '" + std::string(filename) + "', line " +
                    std::to_string(parser.reference_line()) + ": expected " +
                    std::to_string(port_count) + ", but found " + std::to_string(references.size()) + ".");
        return;
    }
    std::vector<WaveChange> ports(port_count);
    for (size_t p = 0; p < port_count; ++p)
        wave_change(references[p], WaveDefinition::travelling, ports[p]);
    if (size_t r, c; !keeps_precision(ports.data(), port_count, r, c)) {
        error.error("Reference impedance " + stream_text(references[r]) + " ohms of port " + std::to_string(r + 1) +
                    " in file '" + std::string(filename) + "', line " + std::to_string(parser.reference_line()) +
                    " cannot be applied: " +
                    magnification_reason(ports.data(), r, c,
                                         "port " + std::to_string(c + 1) + " at " + stream_text(references[c]) +
                                             " ohms") +
                    ".");
        return;
    }
    Renormaliser renormaliser(port_count);
    for (size_t k = 0; k < frequencies.size(); ++k) {
        if (!renormaliser.frame(s_values.data() + k * port_count * port_count, ports.data())) {
            error.error("Network data in file '" + std::string(filename) +
                        "' cannot be renormalised to 50 ohms at " + stream_text(frequencies[k]) + " Hz.");
            return;
        }
    }
}

void write_touchstone(const char* filename, const std::vector<std::complex<double>>& values,
                      const std::vector<double>& frequencies, size_t port_count, ErrorHandler& error,
                      InterruptCheck* interrupt) {
    const size_t n = port_count, frames = frequencies.size();
    if (values.size() != frames * n * n) {
        error.error("S matrix size (" + std::to_string(values.size()) + ") does not match expected size (" +
                    std::to_string(frames) + " * " + std::to_string(n) + " * " + std::to_string(n) + ").");
        return;
    }
    std::vector<size_t> order(frames);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return frequencies[a] < frequencies[b]; });

    ReplacingFile file(filename);
    if (!file.is_open()) {
        error.error("Unable to open file '" + std::string(filename) + "' for writing.");
        return;
    }
    std::string text = "[Version] 2.0\n# Hz S RI\n[Number of Ports] " + std::to_string(n) + "\n";
    if (n == 2) text += "[Two-Port Data Order] 12_21\n";
    text += "[Number of Frequencies] " + std::to_string(frames) + "\n[Network Data]\n";
    char number[32];
    auto append = [&](double value) {
        // The shortest text that reads back as the same double.
        auto [end, code] = std::to_chars(number, number + sizeof(number), value);
        text.append(number, end);
    };
    bool written = true;
    for (size_t k : order) {
        append(frequencies[k]);
        for (size_t i = 0; i < n * n; ++i) {
            const std::complex<double> value = values[k * n * n + i];
            text.push_back(' ');
            append(value.real());
            text.push_back(' ');
            append(value.imag());
        }
        text.push_back('\n');
        if (text.size() >= (1 << 16)) {
            written = file.write(text.data(), text.size());
            if (!written) break;
            text.clear();
        }
    }
    if (written) {
        text += "[End]\n";
        written = file.write(text.data(), text.size());
    }
    // Without the commit the old file stays.
    if (written && file.commit(interrupt)) return;
    if (file.interrupted() && interrupt->report(error, "Writing '" + std::string(filename) + "'")) return;
    error.system_error(file.error_code,
                       "Error writing '" + std::string(filename) + "': " + std::strerror(file.error_code) + ".");
}

}  // namespace zelk
