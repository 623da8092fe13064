#include "verification/Verification.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <system_error>

#include "object/InterruptCheck.hpp"
#include "object/ReplacingFile.hpp"

namespace zelk {

namespace fs = std::filesystem;

const std::vector<std::string> klayout_executable_names{"klayout"};
const std::vector<std::string> calibre_deck_statements{"LAYOUT PATH",          "LAYOUT SYSTEM", "LAYOUT PRIMARY",
                                                       "DRC RESULTS DATABASE", "DRC CELL NAME", "DRC SUMMARY REPORT"};

namespace {
std::atomic<uint64_t> work_dir_counter{0};
}

WorkDir WorkDir::create(ErrorHandler& error) {
    WorkDir result;
    std::error_code code;
    const fs::path temporary = fs::temp_directory_path(code);
    if (code) {
        error.error("Unable to find the temporary directory: " + code.message());
        return result;
    }
    uint32_t seed = 0;
    try {
        std::random_device device("default");
        seed = device();
    } catch (const std::exception&) {
        seed = static_cast<uint32_t>(std::hash<const void*>{}(&result));
    }
    std::mt19937_64 engine(seed);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint64_t counter = work_dir_counter.fetch_add(1);
        const uint64_t number = engine();
        fs::path candidate = temporary / ("zelphane_verify_" + std::to_string(counter) + "_" + std::to_string(number));
        // 0700: the directory holds the macros an outside program executes.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            result.path = std::move(candidate);
            return result;
        }
    }
    error.error("Unable to create a working directory in '" + temporary.string() + "'.");
    return result;
}

WorkDir& WorkDir::operator=(WorkDir&& other) noexcept {
    if (this != &other) {
        remove();
        path = std::move(other.path);
        other.path.clear();
    }
    return *this;
}

WorkDir::~WorkDir() { remove(); }

void WorkDir::remove() noexcept {
    if (path.empty()) return;
    try {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    } catch (...) {
        // Removal is best effort; the directory may remain.
    }
    path.clear();
}

bool parse_verification_engine(const std::string& name, VerificationEngine& engine, ErrorHandler& error) {
    if (name == "klayout") {
        engine = VerificationEngine::klayout;
        return true;
    }
    if (name == "calibre") {
        engine = VerificationEngine::calibre;
        return true;
    }
    error.error("Unknown verification engine '" + name + "'. Expected 'klayout' or 'calibre'.");
    return false;
}

bool check_input_file(const fs::path& path, const char* what, ErrorHandler& error) {
    std::error_code code;
    if (fs::is_regular_file(fs::status(path, code)) && !code) return true;
    error.error(std::string(what) + " '" + path.string() + "' not found.");
    return false;
}

fs::path absolute_path(const fs::path& path) {
    std::error_code code;
    fs::path result = fs::absolute(path, code);
    return code ? path : result;
}

bool check_results_file(const std::string& results_file, const std::vector<fs::path>& inputs, fs::path& resolved,
                        ErrorHandler& error) {
    if (results_file.empty()) return true;
    resolved = absolute_path(results_file);
    std::error_code code;
    const bool parent_ok = fs::is_directory(resolved.parent_path(), code);
    const bool is_dir = fs::is_directory(resolved, code);
    if (parent_ok && !is_dir) {
        for (const fs::path& input : inputs) {
            if (input.empty()) continue;
            std::error_code same_code;
            if (fs::equivalent(resolved, input, same_code) && !same_code) {
                error.error("Results file '" + resolved.string() + "' is an input.");
                return false;
            }
        }
        return true;
    }
    error.error("Results file '" + resolved.string() + "' is a directory or its directory does not exist.");
    return false;
}

bool keep_results_file(const fs::path& produced, const fs::path& destination, ErrorHandler& error,
                       InterruptCheck* interrupt) {
    if (destination.empty()) return true;
    FILE* in = std::fopen(produced.c_str(), "rb");
    if (!in) {
        error.error("Unable to write results file '" + destination.string() + "': " + std::strerror(errno));
        return false;
    }
    ReplacingFile out(destination);
    int code = out.is_open() ? 0 : out.error_code;
    if (out.is_open()) {
        char buffer[1 << 16];
        size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            if (!out.write(buffer, count)) break;
        if (std::ferror(in)) code = EIO;
        if (code == 0 && !out.commit(interrupt)) code = out.error_code ? out.error_code : EIO;
    }
    std::fclose(in);
    if (out.interrupted() && interrupt->report(error, "Writing '" + destination.string() + "'")) return false;
    if (code != 0) {
        out.discard();
        const std::string cause = code == out.error_code ? out.error_text() : std::string(std::strerror(code));
        error.system_error(code, "Unable to write results file '" + destination.string() + "': " + cause);
        return false;
    }
    return true;
}

bool write_text_file(const fs::path& path, const std::string& text, int* failure) {
    ReplacingFile file(path);
    const bool written = file.is_open() && file.write(text.data(), text.size()) && file.commit();
    if (!written && failure) *failure = file.error_code ? file.error_code : EIO;
    return written;
}

std::string output_tail(const std::string& output, const std::string& name) {
    if (output.empty()) return name + "'s output: (none)";
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        lines.emplace_back(start, end - start);
        start = end + 1;
    }
    const size_t count = lines.size();
    std::string text;
    size_t first = 0;
    if (count <= 50) {
        text = name + "'s output:";
    } else {
        first = count - 50;
        text = name + "'s output, last 50 of " + std::to_string(count) + " lines:";
    }
    for (size_t i = first; i < count; ++i) {
        text += '\n';
        text.append(output, lines[i].first, lines[i].second);
    }
    return text;
}

std::string to_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

double round9(double value) { return std::round(value * 1e9) / 1e9; }

}  // namespace zelk
