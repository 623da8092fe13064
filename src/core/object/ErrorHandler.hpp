#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

// Report of one core call: core operations record expected failures here and
// return an empty value or false instead of throwing. The bindings turn it into
// a Python exception or warnings.
struct ErrorHandler {
    enum Level : int32_t { none = 0, warning_level = 1, error_level = 2 };

    int32_t level = none;
    std::string message;
    std::vector<std::string> warnings;
    // Set by memory_error: the bindings raise the error as running out of
    // memory.
    bool out_of_memory = false;
    // Set by raised_error: the error is an exception the calling language has
    // raised already (in a bridge the core called) and still holds; the
    // bindings let that exception through instead of raising the report.
    bool raised = false;

    // The first error wins; a later one is dropped.
    void error(std::string text);
    // An error for a request whose result could not be held, refused before
    // any of it is made.
    void memory_error(std::string text);
    // An error whose cause is the system error `code` (an errno value): a
    // system out of memory (ENOMEM), an allocation of our own included, is
    // recorded as memory_error.
    void system_error(int code, std::string text);
    // An error that a bridge has raised in the calling language, with its
    // text as the message (used should the exception be gone).
    void raised_error(std::string text);
    // Ignored once an error is recorded; repeated texts are listed once.
    void warning(std::string text);
    void add_warning(std::string text) { warning(std::move(text)); }

    bool has_error() const { return level >= error_level; }
    bool ok() const { return level < error_level; }
};

}  // namespace zelk
