#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zelk {

// XML text escaping; drops control bytes that XML 1.0 cannot hold.
void write_xml_escaped(std::ostream& out, std::string_view text);
// C-style escaping used by text forms: \\ and \" escaped, bytes outside
// 0x20..0x7E written as \xNN (lower-case hex).
void write_c_escaped(std::string_view text, std::ostream& out);

std::string base64_encode(std::string_view bytes);
// Decodes standard base64; trailing '=' ignored. Returns false on a character
// outside the alphabet or a dangling single character.
bool base64_decode(std::string_view text, std::string& bytes);

// With probe false: by file-name suffix; with probe true: by the file's magic.
bool is_oasis_file(const std::string& path, bool probe);

// fopen on the path's native string; null with errno set on failure.
FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace zelk
