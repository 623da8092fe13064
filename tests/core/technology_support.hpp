#pragma once
// Records of the technology classes written byte by byte, for the reader tests.
#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "files_support.hpp"

namespace zelk {

// Offset of the first record of a design file.
inline constexpr uint64_t first_record = 26;

// A design file whose first record has the head of `object` with class
// version `version` and then exactly `body`.
inline std::string qlf_record_file(const BaseType& object, uint8_t version, const std::string& body) {
    ErrorHandler error;
    std::string file = qlf_file(
        [&](QlfStream& stream) {
            stream.store_record(
                object, false,
                [&](std::ostream& out) {
                    stream.write_object_header(out, object, version, error);
                    out << body;
                    return true;
                },
                error);
        },
        error);
    EXPECT_TRUE(error.ok()) << error.message;
    return file;
}

// The record of `object` (head and body) as written without index and
// configuration.
template <typename T>
std::string qlf_record_bytes(const std::shared_ptr<T>& object) {
    ErrorHandler error;
    std::string bytes = qlf_content_bytes(object, false, false, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return bytes.substr(first_record);
}

inline std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace zelk
