#pragma once
// Design files in memory for the record tests of the technology classes.
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "files/QlfStream.hpp"

namespace zelk {

// The bytes of a design file holding what `write` stores; the first record
// starts at offset 26.
inline std::string qlf_file(const std::function<void(QlfStream&, ErrorHandler&)>& write) {
    auto bytes = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    ErrorHandler error;
    {
        QlfStream out(bytes, AbstractQlfStream::write_mode, error);
        write(out, error);
        out.close(error);
    }
    EXPECT_TRUE(error.ok()) << error.message;
    return bytes->str();
}

inline constexpr uint64_t first_record = 26;

// A file whose first record has the head of `object` with class version
// `version` and then exactly `body`.
inline std::string qlf_record_file(const BaseType& object, uint8_t version, const std::string& body) {
    return qlf_file([&](QlfStream& stream, ErrorHandler& error) {
        stream.store_record(
            object, false,
            [&](std::ostream& out) {
                stream.write_object_header(out, object, version, error);
                out << body;
                return true;
            },
            error);
    });
}

// The object of class T recorded at `offset` of a design file.
template <typename T>
std::shared_ptr<T> qlf_load(const std::string& file, uint64_t offset, ErrorHandler& error) {
    auto input = std::make_shared<std::stringstream>(file, std::ios::in | std::ios::binary);
    QlfStream stream(input, AbstractQlfStream::read_mode, error);
    if (!error.ok()) return nullptr;
    return stream.load_object<T>(offset, true, "object", error);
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
