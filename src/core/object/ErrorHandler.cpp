/*
 * Keeps the gravest report of one call: the level rises from none to warning to error, and once an
 * error is recorded every later report is dropped.
 */
#include "object/ErrorHandler.hpp"

#include <algorithm>
#include <cerrno>

namespace zelk {

void ErrorHandler::error(std::string text) {
    if (level >= error_level) return;
    level = error_level;
    message = std::move(text);
}

void ErrorHandler::memory_error(std::string text) {
    // Checked before error() as well, so that a dropped report can't flag an earlier error as out
    // of memory.
    if (level >= error_level) return;
    error(std::move(text));
    out_of_memory = true;
}

void ErrorHandler::system_error(int code, std::string text) {
    if (code == ENOMEM)
        memory_error(std::move(text));
    else
        error(std::move(text));
}

void ErrorHandler::raised_error(std::string text) {
    if (level >= error_level) return;
    error(std::move(text));
    raised = true;
}

void ErrorHandler::warning(std::string text) {
    if (level >= error_level) return;
    if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
    // The message holds the first warning until an error replaces it.
    if (warnings.empty()) message = text;
    warnings.push_back(std::move(text));
    level = warning_level;
}

}  // namespace zelk
