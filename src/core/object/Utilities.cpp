/*
 * Holds stateless helpers for text escaping, base64 and file access. The escapers write straight
 * to the caller's stream, while the base64 pair builds strings; the decoder hands over its result
 * only once the whole text has proved valid. File checks answer with a plain bool, so a file that
 * can't be opened looks the same as one of another format.
 */
#include "object/Utilities.hpp"

#include <cstring>
#include <ios>
#include <ostream>

namespace zelk {

void write_xml_escaped(std::ostream& out, std::string_view text) {
    // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative, fall under
    // the control-byte test and vanish.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out << "&quot;"; break;
            case '&': out << "&amp;"; break;
            case '\'': out << "&apos;"; break;
            case '<': out << "&lt;"; break;
            case '>': out << "&gt;"; break;
            default:
                if (c < 32 && c != '\t' && c != '\n' && c != '\r') break;
                out.put(static_cast<char>(c));
        }
    }
}

void write_c_escaped(std::string_view text, std::ostream& out) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '\\') {
            out << "\\\\";
        } else if (c == '"') {
            out << "\\\"";
        } else if (c < 0x20 || c > 0x7E) {
            // Not null-terminated, hence the write with an explicit length. Byte 0x0A becomes the
            // four characters \x0a.
            char buf[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
            out.write(buf, 4);
        } else {
            out.put(static_cast<char>(c));
        }
    }
}

std::string base64_encode(std::string_view bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                     uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        // Missing bytes count as zero bits and '=' fills the group to four characters: "Ma" gives
        // "TWE=".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64_decode(std::string_view text, std::string& bytes) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else return false;
        // Old bits shifted out at the top are already written; at most 12 pending bits matter
        // here. For "TWE" the count runs 6, 12 (a byte out, 4 left), 10 (a byte out, 2 left).
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (bits >= 6) return false;  // a lone trailing character carries no whole byte
    bytes = std::move(out);
    return true;
}

bool is_oasis_file(const std::string& path, bool probe) {
    if (!probe) {
        // Only these four spellings count; a mixed-case ".Oas" is not recognised.
        for (const char* suffix : {".oas", ".OAS", ".oasis", ".OASIS"}) {
            size_t n = std::strlen(suffix);
            if (path.size() >= n && path.compare(path.size() - n, n, suffix) == 0) return true;
        }
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char magic[13];
    size_t n = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    // The length test comes first, so that a file shorter than 13 bytes never has unread parts of
    // the buffer compared.
    return n == sizeof magic && std::memcmp(magic, "%SEMI-OASIS\r\n", 13) == 0;
}

FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.native().c_str(), mode);
}

}  // namespace zelk
