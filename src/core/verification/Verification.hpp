#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "object/ErrorHandler.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

class InterruptCheck;

enum class VerificationCheck : int { drc = 0, lvs = 1 };
enum class VerificationEngine : int { klayout = 0, calibre = 1 };

// Outcome of one outside-tool run.
struct ProcessOutput {
    int exit_code = 0;
    std::string output;
};

// The only way the core starts an outside program: (argument list with the
// executable first, label, working directory or empty, timeout in seconds or
// <= 0 for none, output, handler). True when the tool ran to its end, whatever
// its exit code; false after recording "'<program>' could not be run.".
using ProcessRunner = std::function<bool(const std::vector<std::string>& args, const std::string& label,
                                         const std::string& cwd, double timeout, ProcessOutput& output,
                                         ErrorHandler& error)>;

// The per-run working directory, mode 0700 (it holds the macros an outside
// program executes); its destructor removes the whole tree.
class WorkDir {
public:
    static WorkDir create(ErrorHandler& error);

    WorkDir() = default;
    WorkDir(WorkDir&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
    WorkDir& operator=(WorkDir&& other) noexcept;
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir();

    std::filesystem::path path;

private:
    void remove() noexcept;
};

// What a run or load produces: the results document, the engine's output and
// its exit code.
struct VerificationResult {
    JsonTree document;
    std::string log;
    int exit_code = 0;
};

// One verification run or results load.
struct VerificationRequest {
    VerificationCheck check = VerificationCheck::drc;
    std::string executable;
    std::string layout;
    std::string schematic;
    std::string rules;
    std::string results_file;
    std::string top_cell;
    JsonTree schematic_info;
    std::map<std::string, std::string> variable_names;
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> options;
    double timeout = 0;
    // Hands the results file to a FIFO's reader, as keep_results_file takes
    // it; null: with the caller held.
    InterruptCheck* interrupt = nullptr;

    // KLayout (KlayoutRun.cpp).
    bool run_klayout(const WorkDir& work_dir, const ProcessRunner& run, VerificationResult& result,
                     ErrorHandler& error) const;
    bool dump_klayout_results(const std::filesystem::path& database, const std::filesystem::path& work_dir,
                              const ProcessRunner& run, VerificationResult& result, ErrorHandler& error) const;
    bool load_klayout_results(const WorkDir& work_dir, const ProcessRunner& run, VerificationResult& result,
                              ErrorHandler& error) const;
    // Calibre (CalibreRun.cpp, CalibreResults.cpp).
    bool run_calibre_drc(const WorkDir& work_dir, const ProcessRunner& run, VerificationResult& result,
                         ErrorHandler& error) const;
    // `interrupt` as read_calibre_results takes it.
    bool load_calibre_results(VerificationResult& result, ErrorHandler& error,
                              InterruptCheck* interrupt = nullptr) const;
};

extern const std::vector<std::string> klayout_executable_names;
extern const std::vector<std::string> calibre_deck_statements;

bool parse_verification_engine(const std::string& name, VerificationEngine& engine, ErrorHandler& error);
bool check_input_file(const std::filesystem::path& path, const char* what, ErrorHandler& error);
bool check_results_file(const std::string& results_file, const std::vector<std::filesystem::path>& inputs,
                        std::filesystem::path& resolved, ErrorHandler& error);
// Copies the results file an engine produced to the caller's destination
// (none when empty), which takes it whole (see ReplacingFile); a FIFO or
// device is handed the file with `interrupt` (as ReplacingFile::commit takes
// it), an interruption recorded as InterruptCheck::report records it.
bool keep_results_file(const std::filesystem::path& produced, const std::filesystem::path& destination,
                       ErrorHandler& error, InterruptCheck* interrupt = nullptr);
// The last 50 lines of a tool's output, after "<name>'s output:".
std::string output_tail(const std::string& output, const std::string& name);
// ASCII letters only; no locale.
std::string to_upper(std::string text);
// Rounds to 9 decimal places, halves away from zero.
double round9(double value);
// The absolute form of a path, unchanged when that fails.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace zelk

namespace zelk {

// Writes `text` as the whole file at `path` (replacing it only when every
// byte was written); false when that failed, with the failure's errno value
// in `failure` when given.
bool write_text_file(const std::filesystem::path& path, const std::string& text, int* failure = nullptr);

}  // namespace zelk

namespace zelk {

// A double quote or a line break in a path or name written into the prepared
// Calibre deck would end its quoted text and let the rest stand as
// statements: refused, naming `what`.
bool check_deck_text(const std::string& what, const std::string& text, ErrorHandler& error);

// A cell name goes into the deck in double quotes, which hold spaces,
// backslashes and single slashes. Refused, naming `what` and the cell: a
// double quote, a line break or any other control character, and "//" or
// "/*", which a deck reader may take for the start of a comment even inside
// quotes (so the rest of the name would be lost), since no quoting holds
// them; and a space, which the results database cannot hold.
bool check_deck_cell_name(const std::string& what, const std::string& name, ErrorHandler& error);

// Judges a Calibre run's output: licence refusals, "ERROR:" lines and the
// exit code; true when the run is clean.
bool check_calibre_exit(const ProcessOutput& output, bool has_encrypted_blocks, size_t added_lines,
                        ErrorHandler& error);

}  // namespace zelk
