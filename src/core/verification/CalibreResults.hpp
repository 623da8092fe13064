#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "verification/Verification.hpp"

namespace zelk {

// Whitespace-separated whole integers; true when exactly `count` were read.
bool parse_integers(const std::string& text, size_t count, std::vector<long>& values);

// Reads a Calibre ASCII DRC results database into the DRC results document;
// max_results 0 keeps every marker. With `interrupt` the read may run without
// its caller's attention (see InterruptibleInput).
bool read_calibre_results(const std::string& path, uint64_t max_results, VerificationResult& result,
                          ErrorHandler& error, InterruptCheck* interrupt = nullptr);

// Lines of a results database and the position of the next one to take.
struct LineCursor {
    std::vector<std::string> lines;
    size_t next = 0;
    std::string file_name;
    ErrorHandler* error = nullptr;

    void skip_ignored(bool skip_blank);
    bool take_line(std::string& line, const std::string& what, bool skip_blank);
    bool take_integers(size_t count, const std::string& what, std::vector<long>& values);
    void fail(const std::string& detail);
};

}  // namespace zelk
