/*
 * Turns an ASCII results database into the JSON document of a verification result. The file is
 * read whole and split into lines, and a LineCursor then hands them out in order: a head line,
 * then for each check its name, counts, comment lines and records. Every parsing step shares the
 * cursor, whose position also supplies the line number in error messages, so lines must be taken
 * strictly in file order. Records become markers, while cell lines among them set the transform
 * that brings coordinates back into the cell. The document reaches the result only when the whole
 * file has been read.
 */
#include "verification/CalibreResults.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "object/InterruptCheck.hpp"
#include "object/JsonTree.hpp"
#include "verification/RuleDeck.hpp"

namespace zelk {

namespace {

// The fixed set keeps the answer independent of the locale, and takes negative char values, which
// std::isspace does not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Reading stops after `count` tokens and whatever follows is ignored: "3 3 2 Jan 5" with a count
// of 3 gives 3, 3, 2 and true. On false, `values` may hold the numbers read before the failure.
bool parse_integers(const std::string& text, size_t count, std::vector<long>& values) {
    values.clear();
    const char* p = text.c_str();
    const char* const end_of_text = p + text.size();
    char token[64];
    while (values.size() < count) {
        while (p < end_of_text && is_space(*p)) ++p;
        if (p >= end_of_text) break;
        const char* start = p;
        while (p < end_of_text && !is_space(*p)) ++p;
        const size_t length = static_cast<size_t>(p - start);
        // No whole integer is this long, even with leading zeros, that strtoll
        // would read differently: a longer token is read from a copy too.
        std::string long_token;
        const char* begin = token;
        if (length < sizeof token) {
            std::memcpy(token, start, length);
            token[length] = '\0';
        } else {
            long_token.assign(start, length);
            begin = long_token.c_str();
        }
        char* end = nullptr;
        const long long value = std::strtoll(begin, &end, 10);
        // The token has to be used up entirely, so "12x" and "1.5" fail instead of passing as 12
        // and 1.
        if (end == begin || *end != '\0') return false;
        values.push_back(static_cast<long>(value));
    }
    return values.size() == count;
}

namespace {

bool is_slash_line(const std::string& line) { return line.size() >= 2 && line[0] == '/' && line[1] == '/'; }

// Empty once trimmed of space, tab, carriage return, form feed and vertical tab.
bool is_blank_line(const std::string& line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace

// With skip_blank false a blank line stays as the next line, so it can count as an empty comment
// line or be refused where numbers are due.
void LineCursor::skip_ignored(bool skip_blank) {
    while (next < lines.size() &&
           (is_slash_line(lines[next]) || (skip_blank && is_blank_line(lines[next]))))
        ++next;
}

bool LineCursor::take_line(std::string& line, const std::string& what, bool skip_blank) {
    skip_ignored(skip_blank);
    if (next >= lines.size()) {
        fail("ended where " + what + " was expected.");
        return false;
    }
    // After the increment `next` is the one-based number of the line just taken, which is the
    // number fail() reports.
    line = lines[next++];
    return true;
}

bool LineCursor::take_integers(size_t count, const std::string& what, std::vector<long>& values) {
    std::string line;
    // Blank lines are not skipped here: one in the middle of the coordinates yields no integers
    // and is an error.
    if (!take_line(line, what, false)) return false;
    if (!parse_integers(line, count, values)) {
        fail("expected " + std::to_string(count) + " integers (" + what + ").");
        return false;
    }
    return true;
}

void LineCursor::fail(const std::string& detail) {
    // The first error wins; later ones would tend to be consequences of it.
    if (error->has_error()) return;
    error->error("Calibre results database '" + file_name + "', line " + std::to_string(next) + ": " + detail);
}

namespace {

// Accepts what strtod accepts, including "nan", "inf" and overflowing numbers, so callers must
// test for finite values themselves. An empty token fails.
bool parse_double(const std::string& token, double& value) {
    const char* begin = token.c_str();
    char* end = nullptr;
    value = std::strtod(begin, &end);
    return end != begin && *end == '\0';
}

// Tells property lines from coordinate lines, which start with a digit or a sign. The letter must
// be in the first column.
bool starts_with_letter(const std::string& line) {
    return !line.empty() && ((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z'));
}

}  // namespace

namespace {

// The database in `content` read through `cursor` into the document of
// `result`; false after the cursor recorded the error.
bool read_database(std::string& content, LineCursor& cursor, uint64_t max_results, VerificationResult& result) {
    // The texts of split_lines, made directly.
    for (size_t p = 0; p < content.size();) {
        size_t q = content.find('\n', p);
        if (q == std::string::npos) {
            cursor.lines.emplace_back(content, p);
            break;
        }
        // Drops the carriage return of a "\r\n" ending, so "a\r\nb" becomes "a" and "b". The test
        // q > p keeps an empty line from looking at the character before its own start.
        cursor.lines.emplace_back(content, p, (q > p && content[q - 1] == '\r') ? q - 1 - p : q - p);
        p = q + 1;
    }
    // The lines now hold a second copy of the text, so the first is given back before the document
    // starts to grow.
    content.clear();
    content.shrink_to_fit();

    std::string line;
    if (!cursor.take_line(line, "'<primary cell> <precision>'", true)) return false;
    std::vector<std::string> tokens = split_words(line);
    if (tokens.size() < 2) {
        cursor.fail("expected '<primary cell> <precision>'.");
        return false;
    }
    std::vector<long> values;
    if (!parse_integers(tokens[1], 1, values)) {
        cursor.fail("precision must be an integer.");
        return false;
    }
    if (values[0] < 1) {
        cursor.fail("precision must be positive.");
        return false;
    }
    const std::string top_cell = tokens[0];
    // Coordinates are integers in units of 1/p: with precision 1000, a written 1500 becomes 1.5.
    const double p = static_cast<double>(values[0]);

    using json = nlohmann::json;
    JsonTree categories = json::array();
    JsonTree markers = json::array();
    uint64_t total = 0;
    // The map finds a placement by cell name but sorts by name, so cell_order keeps the order in
    // which the cells first appeared.
    std::map<std::string, JsonTree> placements;
    std::vector<std::string> cell_order;

    for (;;) {
        cursor.skip_ignored(true);
        // Between two checks is the one place where the lines may run out without an error.
        if (cursor.next >= cursor.lines.size()) break;
        std::string name = trim_whitespace(cursor.lines[cursor.next++]);
        // One closing dot is cut off, so "M1.S.1." is recorded as "M1.S.1". A name with a space or
        // tab inside is refused, which stops a leftover coordinate line such as "0 100" from
        // passing as a check.
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
            cursor.fail("expected a check name.");
            return false;
        }
        // The second number, the original result count, is parsed but not used, and the date after
        // the third is left unread.
        if (!cursor.take_integers(3, "'<results> <original results> <comment lines> <date>'", values)) return false;
        const long record_count = values[0];
        const long comment_count = values[2];
        std::string description;
        for (long k = 0; k < comment_count; ++k) {
            if (!cursor.take_line(line, "a comment line", false)) return false;
            // This line uses up one of the announced comment lines but stays out of the
            // description.
            if (line.size() >= 19 && line.compare(0, 19, "Rule File Pathname:") == 0) continue;
            if (!description.empty()) description += '\n';
            description += trim_whitespace(line);
        }
        JsonTree category = json::object();
        json_set(category, "name", name);
        json_set(category, "description", description);
        json_append(categories, std::move(category));

        // Cell and transform live as long as the check: a record without a CN line inherits those
        // of the record before it, and the next check starts again in the top cell with the
        // identity.
        std::string cell = top_cell;
        double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
        bool to_cell = false;
        for (long r = 0; r < record_count; ++r) {
            if (!cursor.take_line(line, "a 'p' or 'e' record", true)) return false;
            tokens = split_words(line);
            if (tokens.empty() || (tokens[0] != "p" && tokens[0] != "e")) {
                cursor.fail("expected a 'p' or 'e' record.");
                return false;
            }
            const bool polygon = tokens[0] == "p";
            // Cutting off the first character leaves the numbers: "p 1 4" becomes " 1 4", index 1
            // and count 4. The letter must therefore stand in the first column.
            if (!parse_integers(line.substr(1), 2, values)) {
                cursor.fail("expected '<index> <count>' after '" + tokens[0] + "'.");
                return false;
            }
            // For 'p' the count is the number of vertices, one per line; for 'e' it is the number
            // of edges, each with four numbers on a line.
            const long count = values[1];
            for (;;) {
                cursor.skip_ignored(false);
                if (cursor.next >= cursor.lines.size() || !starts_with_letter(cursor.lines[cursor.next])) break;
                const std::vector<std::string> property = split_words(cursor.lines[cursor.next++]);
                // Property lines other than a CN line with a cell name are consumed and ignored.
                if (property.empty() || property[0] != "CN" || property.size() < 2) continue;
                cell = property[1];
                // A "c" after the cell name means the coordinates are already in the cell's own
                // space, so the transform serves only the placement. Without it the coordinates
                // are mapped back through the transform further down.
                const bool has_c = property.size() > 2 && property[2] == "c";
                const size_t first = has_c ? 3 : 2;
                double numbers[6];
                bool parsed = property.size() >= first + 6;
                for (size_t k = 0; parsed && k < 6; ++k) parsed = parse_double(property[first + k], numbers[k]);
                // The document holds finite numbers only: "nan", "inf" or an
                // overflowing "1e400" would reach it through the placement
                // or the mapped coordinates.
                if (parsed && !std::all_of(numbers, numbers + 6, [](double v) { return std::isfinite(v); })) {
                    cursor.fail("cell transform numbers must be finite.");
                    return false;
                }
                if (parsed) {
                    a = numbers[0], b = numbers[1], c = numbers[2], d = numbers[3], tx = numbers[4], ty = numbers[5];
                    to_cell = !has_c;
                } else {
                    // A CN line without six readable numbers still changes the cell, but the
                    // previous cell's transform must not be applied to it.
                    a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
                    to_cell = false;
                }
                // The first CN line that names a cell decides its placement; later ones change
                // only the transform of the records. The top cell gets none, being the parent of
                // the others.
                if (cell != top_cell && !placements.count(cell)) {
                    // Adding 360 before the remainder brings the angle into the range from 0 up to
                    // 360: a = 0, b = -1 gives -90 and ends as 270.
                    double rotation = std::fmod(std::atan2(b, a) * 180.0 / 3.141592653589793 + 360.0, 360.0);
                    const double x = round9(tx / p), y = round9(ty / p), scale = round9(std::hypot(a, b));
                    // Offsets near the largest doubles overflow the rounding.
                    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(scale)) {
                        cursor.fail("cell placement out of range.");
                        return false;
                    }
                    JsonTree placement = json::object();
                    json_set(placement, "parent", top_cell);
                    json_set(placement, "x", x);
                    json_set(placement, "y", y);
                    json_set(placement, "rotation", round9(rotation));
                    // A negative determinant means the transform flips orientation: a = 1, b = 0,
                    // c = 0, d = -1 gives -1, a mirrored placement.
                    json_set(placement, "mirror", a * d - b * c < 0);
                    json_set(placement, "scale", scale);
                    placements[cell] = std::move(placement);
                    cell_order.push_back(cell);
                }
            }
            // Past the limit the coordinates are still checked, not kept.
            const bool full = max_results != 0 && markers.size() >= max_results;
            JsonTree points = json::array();
            const double det = a * d - c * b;
            // A singular transform maps nothing back: the coordinates stay as written.
            const bool map_back = to_cell && det != 0 && std::isfinite(det);
            for (long k = 0; k < count; ++k) {
                if (!cursor.take_integers(polygon ? 2 : 4, polygon ? "'x y'" : "'x1 y1 x2 y2'", values))
                    return false;
                for (size_t v = 0; v < values.size(); v += 2) {
                    double x = static_cast<double>(values[v]);
                    double y = static_cast<double>(values[v + 1]);
                    // Inverts x' = a*x + c*y + tx, y' = b*x + d*y + ty. With a = 0, b = 1, c = -1,
                    // d = 0, tx = 100, ty = 0 the determinant is 1 and the written point (100, 50)
                    // goes back to (50, 0). This must come before the division by p, since tx and
                    // ty are in the same units as the written numbers.
                    if (map_back) {
                        const double mx = (d * (x - tx) - c * (y - ty)) / det;
                        const double my = (a * (y - ty) - b * (x - tx)) / det;
                        // A nearly singular transform keeps the written point too.
                        if (std::isfinite(mx) && std::isfinite(my)) x = mx, y = my;
                    }
                    x = round9(x / p), y = round9(y / p);
                    // Checked past the limit too: a file reads alike whatever it keeps.
                    if (!std::isfinite(x) || !std::isfinite(y)) {
                        cursor.fail("coordinates out of range.");
                        return false;
                    }
                    if (!full) json_append(points, json::array({x, y}));
                }
            }
            if (full) {
                // Must count as add() does below: one for a polygon or an edge pair, otherwise one
                // per edge. The lower bound of 0 keeps a negative count from wrapping to a huge
                // unsigned number.
                total += polygon || count == 2 ? 1 : static_cast<uint64_t>(std::max(count, 0L));
                continue;
            }
            auto marker = [](const char* kind) {
                JsonTree made = json::object();
                json_set(made, "kind", kind);
                return made;
            };
            // `total` goes up before the limit is tested, so it counts markers that are not kept.
            // The limit can fall inside one record: three edges with room for one keep one marker
            // and add 3 to the total.
            auto add = [&](JsonTree&& made) {
                ++total;
                if (max_results != 0 && markers.size() >= max_results) return;
                json_set(made, "category", name);
                json_set(made, "cell", cell);
                json_append(markers, std::move(made));
            };
            // Moves the point out of the array, so an index may be asked for once.
            auto point = [&](size_t index) -> JsonTree { return std::move(points.at(index)); };
            if (polygon) {
                JsonTree made = marker("polygon");
                json_set(made, "hull", std::move(points));
                json_set(made, "holes", json::array());
                add(std::move(made));
            } else if (count == 2) {
                JsonTree made = marker("edge_pair");
                // Each edge line left two entries in `points`: 0 and 1 are the first edge, 2 and 3
                // the second.
                json_set(made, "edges", json_array(json_array(point(0), point(1)), json_array(point(2), point(3))));
                json_set(made, "symmetric", nullptr);
                add(std::move(made));
            } else {
                for (long k = 0; k < count; ++k) {
                    JsonTree made = marker("edge");
                    json_set(made, "edge", json_array(point(2 * k), point(2 * k + 1)));
                    add(std::move(made));
                }
            }
        }
    }

    auto cell_entry = [](const std::string& name, JsonTree&& references) {
        JsonTree entry = json::object();
        json_set(entry, "name", name);
        json_set(entry, "variant", "");
        json_set(entry, "references", std::move(references));
        return entry;
    };
    JsonTree cells = json::array();
    // The top cell comes first and has no references, even when no marker lies in it.
    json_append(cells, cell_entry(top_cell, json::array()));
    for (const std::string& cell : cell_order) {
        JsonTree references = json::array();
        // Moving is fine because a name enters cell_order once, together with its placement.
        json_append(references, std::move(placements[cell]));
        json_append(cells, cell_entry(cell, std::move(references)));
    }
    JsonTree document = json::object();
    json_set(document, "description", "");
    json_set(document, "generator", "Calibre");
    json_set(document, "top_cell", top_cell);
    json_set(document, "categories", std::move(categories));
    json_set(document, "cells", std::move(cells));
    json_set(document, "total", total);
    json_set(document, "markers", std::move(markers));
    // Assigned last, so a read that fails leaves the previous document of `result` as it was.
    result.document = std::move(document);
    return true;
}

}  // namespace

bool read_calibre_results(const std::string& path, uint64_t max_results, VerificationResult& result,
                          ErrorHandler& error, InterruptCheck* interrupt) {
    std::string content;
    const TextRead read = read_whole_text(path, content, true, interrupt);
    const std::string prefix = "Calibre results database '" + path + "'";
    if (read == TextRead::interrupted) {
        interrupt->report(error, "Reading the " + prefix);
        return false;
    }
    if (read == TextRead::unopened) {
        if (!error.has_error()) error.error(prefix + " not found.");
        return false;
    }
    if (read == TextRead::too_large) {
        error.memory_error(prefix + " is more than the memory can hold.");
        return false;
    }
    if (read == TextRead::binary || read == TextRead::endless) {
        // The line of the NUL byte, or of the last byte read.
        const size_t line = static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
        const std::string detail =
            read == TextRead::binary
                ? "binary data, a NUL byte at position " + std::to_string(content.size()) +
                      " bytes; a results database is text."
                : "more than " + std::to_string(max_streamed_text) +
                      " bytes from a pipe or device; save it to a file to read it.";
        if (!error.has_error()) error.error(prefix + ", line " + std::to_string(line) + ": " + detail);
        return false;
    }
    LineCursor cursor;
    cursor.file_name = path;
    cursor.error = &error;
    // Any allocation in the parse may throw. Unwinding has already destroyed the half-built
    // document when the handler runs.
    try {
        return read_database(content, cursor, max_results, result);
    } catch (const std::bad_alloc&) {
        // What was read is let go before the message is made. Until the
        // first line is taken the lines are being split: the place is the
        // line that did not fit.
        const size_t line = cursor.next > 0 ? cursor.next : cursor.lines.size() + 1;
        cursor.lines = {};
        content = {};
        error.memory_error(prefix + ", line " + std::to_string(line) + ": not enough memory for the results.");
        return false;
    }
}

bool VerificationRequest::load_calibre_results(VerificationResult& result, ErrorHandler& error,
                                               InterruptCheck* interrupt) const {
    // Loading runs no process, so the log and exit code of an earlier run must not stay in
    // `result`.
    result.log.clear();
    result.exit_code = 0;
    // 0 keeps every marker. It holds when the option is absent, and strtoull also gives 0 for text
    // that does not start with a number.
    uint64_t limit = 0;
    for (const auto& [name, value] : options)
        if (name == "max_results") {
            limit = std::strtoull(value.c_str(), nullptr, 10);
            break;
        }
    return read_calibre_results(results_file, limit, result, error, interrupt);
}

}  // namespace zelk
