#include "verification/ToolDiscovery.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zelk {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
    std::error_code code;
    return fs::is_regular_file(fs::status(path, code)) && !code;
}

bool is_executable(const fs::path& path) {
    std::error_code code;
    const fs::file_status status = fs::status(path, code);
    if (code || !fs::is_regular_file(status)) return false;
    return (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
           fs::perms::none;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::vector<fs::path> path_directories() {
    std::vector<fs::path> directories;
    const std::string path = environment("PATH");
    size_t start = 0;
    while (start <= path.size() && !path.empty()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) directories.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return directories;
}

std::vector<fs::path> klayout_fallback_paths() {
    std::vector<fs::path> paths{"/usr/bin/klayout", "/usr/local/bin/klayout", "/snap/bin/klayout",
                                "/opt/klayout/klayout"};
    const std::string home = environment("HOME");
    if (!home.empty()) paths.push_back(fs::path(home) / ".local/bin/klayout");
    return paths;
}

std::string find_klayout(const std::string& setting, ErrorHandler& error) {
    if (!setting.empty()) {
        if (is_regular(setting)) return setting;
        error.error("KLayout executable '" + setting + "' (the 'klayout_executable' setting) does not exist.");
        return {};
    }
    const std::vector<fs::path> directories = path_directories();
    for (const std::string& name : klayout_executable_names)
        for (const fs::path& directory : directories) {
            const fs::path candidate = directory / name;
            if (is_executable(candidate)) return candidate.string();
        }
    for (const fs::path& candidate : klayout_fallback_paths())
        if (is_regular(candidate)) return candidate.string();
    error.error("KLayout not found. Install it, add it to PATH, or set 'klayout_executable' in zelphane's "
                "configuration.");
    return {};
}

std::string find_calibre(const std::string& setting, ErrorHandler& error) {
    if (!setting.empty()) {
        if (is_regular(setting)) return setting;
        error.error("Calibre executable '" + setting + "' (the 'calibre_executable' setting) does not exist.");
        return {};
    }
    std::vector<fs::path> directories = path_directories();
    for (const char* variable : {"CALIBRE_HOME", "MGC_HOME"}) {
        const std::string value = environment(variable);
        if (!value.empty()) directories.push_back(fs::path(value) / "bin");
    }
    for (const fs::path& directory : directories) {
        const fs::path candidate = directory / "calibre";
        if (is_executable(candidate)) return candidate.string();
    }
    error.error("Calibre not found. Source the installation's environment script (for example 'source "
                "/opt/siemens/calibre/calibre_env.sh') so that 'calibre' is on PATH, or set 'calibre_executable' "
                "in zelphane's configuration.");
    return {};
}

bool check_klayout_version(const std::string& executable, const ProcessRunner& runner, std::string& version,
                           ErrorHandler& error, double timeout) {
    ProcessOutput output;
    if (!runner({executable, "-b", "-v"}, "KLayout version", "", timeout, output, error)) return false;
    const size_t at = output.output.size() > 7 ? output.output.find("KLayout ") : std::string::npos;
    if (at != std::string::npos && output.exit_code == 0) {
        int numbers[3] = {0, 0, 0};
        const int read = std::sscanf(output.output.c_str() + at, "KLayout %d.%d.%d", &numbers[0], &numbers[1], &numbers[2]);
        if (read >= 2) {
            version = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
            const bool new_enough = numbers[0] > 0 || (numbers[0] == 0 && numbers[1] > 29) ||
                                    (numbers[0] == 0 && numbers[1] == 29 && numbers[2] >= 12);
            if (new_enough) return true;
            error.error("KLayout " + version + " at '" + executable +
                        "' is older than 0.29.12, the oldest version Zelphane supports. Install a newer KLayout or "
                        "point 'klayout_executable' at one.");
            return false;
        }
    }
    error.error("Unable to read the KLayout version from '" + executable + " -b -v'.\n" +
                output_tail(output.output, "KLayout"));
    return false;
}

}  // namespace zelk
