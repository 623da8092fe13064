#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "verification/Verification.hpp"

namespace zelk {

// The non-empty entries of PATH, in order.
std::vector<std::filesystem::path> path_directories();
// Common install locations of KLayout, tried after PATH.
std::vector<std::filesystem::path> klayout_fallback_paths();
// Path text of the executable, or empty with an error recorded.
std::string find_klayout(const std::string& setting, ErrorHandler& error);
std::string find_calibre(const std::string& setting, ErrorHandler& error);
// Runs "<executable> -b -v"; true when its version is at least 0.29.12.
bool check_klayout_version(const std::string& executable, const ProcessRunner& runner, std::string& version,
                           ErrorHandler& error, double timeout);

}  // namespace zelk
