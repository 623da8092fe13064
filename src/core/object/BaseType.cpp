/*
 * Implements the identity, properties and default virtual methods of the root object. Identifiers
 * are made lazily: ensure_id draws bytes from a process-wide pool that is refilled from the
 * system, and one mutex guards both the pool and the setting of identifiers. Copying and assigning
 * deliberately treat identity differently from properties, while moving and swapping carry
 * identity along where a whole object changes hands.
 */
#include "object/BaseType.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "object/Properties.hpp"

namespace zelk {

namespace {
std::mutex& id_mutex() {
    static std::mutex m;
    return m;
}

// Random bytes for identifiers, drawn from the system 4 KiB at a time: a
// design of a million objects then costs 4,000 system calls rather than a
// million. A forked child drops what its parent had drawn, so the two never
// hand out the same bytes. Used under id_mutex().
struct RandomPool {
    std::array<uint8_t, 4096> bytes{};
    // Starting at the end marks the pool as empty, so the first request fills it.
    size_t used = bytes.size();
};

void drop_random_pool();

RandomPool& random_pool() {
    // The initialiser runs once per process, so the fork handler is registered once; the third
    // argument is the one run in the child.
    static RandomPool pool = [] {
        pthread_atfork(nullptr, nullptr, drop_random_pool);
        return RandomPool{};
    }();
    return pool;
}

void drop_random_pool() { random_pool().used = random_pool().bytes.size(); }

// `count` must not exceed the pool's 4096 bytes. ensure_id takes 16 at a time, so one fill serves
// 256 identifiers.
void random_bytes(uint8_t* out, size_t count) {
    RandomPool& pool = random_pool();
    if (pool.bytes.size() - pool.used < count) {
        size_t filled = 0;
        while (filled < pool.bytes.size()) {
            // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the
            // loop carries on from `filled`. On a throw `used` is unchanged, and the next call
            // tries to refill again.
            ssize_t n = getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "getrandom");
            }
            filled += static_cast<size_t>(n);
        }
        pool.used = 0;
    }
    std::memcpy(out, pool.bytes.data() + pool.used, count);
    // Bytes handed out are not kept.
    std::memset(pool.bytes.data() + pool.used, 0, count);
    pool.used += count;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string uuid_to_string(const Uuid& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // A dash goes before bytes 4, 6, 8 and 10, which makes 32 digits and 4 dashes.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id[i] >> 4]);
        out.push_back(digits[id[i] & 15]);
    }
    return out;
}

bool uuid_from_string(const std::string& text, Uuid& out) {
    size_t pos = 0, end = text.size();
    if (end > 0 && text[0] == '{') {
        // A lone "{" fails here too, as its last character is the brace itself.
        if (text[end - 1] != '}') return false;
        pos = 1;
        --end;
    }
    Uuid result{};
    bool dashes = false;
    for (size_t i = 0; i < 16; ++i) {
        // The character before byte 4 settles the form: a dash there makes the other three
        // compulsory, and without it a later dash fails as a hex digit.
        if (i == 4 && pos < end && text[pos] == '-') dashes = true;
        if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (pos >= end || text[pos] != '-') return false;
            ++pos;
        }
        if (pos + 2 > end) return false;
        int hi = hex_value(text[pos]), lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        result[i] = static_cast<uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    // Rejects trailing text; `out` is written only after this last check.
    if (pos != end) return false;
    out = result;
    return true;
}

// The identifier and the Python link are left at their defaults, so the copy starts with neither.
BaseType::BaseType(const BaseType& other)
    : properties_(other.properties_ ? Properties::clone(*other.properties_) : nullptr), type_id_(other.type_id_) {}

// Identity and the Python link move to the new object. The source ends with no identifier and
// would draw a new one if asked.
BaseType::BaseType(BaseType&& other) noexcept
    : properties_(std::move(other.properties_)),
      python_object_(std::exchange(other.python_object_, nullptr)),
      id_(other.id_),
      type_id_(other.type_id_),
      id_set_(std::exchange(other.id_set_, false)) {
    other.id_ = {};
}

BaseType& BaseType::operator=(const BaseType& other) {
    if (this != &other) copy_properties(other);
    return *this;
}

// The source loses its properties but keeps its own identifier, type and Python link.
BaseType& BaseType::operator=(BaseType&& other) noexcept {
    if (this != &other) properties_ = std::move(other.properties_);
    return *this;
}

BaseType::~BaseType() = default;

bool BaseType::append_content_key(std::string&, ContentKeyTable&) const { return false; }

std::string BaseType::id_text() const { return uuid_to_string(ensure_id()); }

std::string BaseType::str(bool) const { return type_name(type_id_); }

void BaseType::copy_properties(const BaseType& other) {
    if (&other == this) return;
    properties_ = other.properties_ ? Properties::clone(*other.properties_) : nullptr;
}

const Uuid& BaseType::ensure_id() const {
    // Held over both the test and the draw, so two threads asking first at the same time get the
    // same identifier.
    std::lock_guard<std::mutex> lock(id_mutex());
    if (id_set_) return id_;
    Uuid bytes;
    random_bytes(bytes.data(), bytes.size());
    // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    id_ = bytes;
    id_set_ = true;
    return id_;
}

void BaseType::set_id(const Uuid& id) noexcept {
    std::lock_guard<std::mutex> lock(id_mutex());
    id_ = id;
    id_set_ = true;
}

// Unlike assignment, this exchanges type, identifier and Python link as well as the properties.
void BaseType::swap(BaseType& other) noexcept {
    std::swap(type_id_, other.type_id_);
    properties_.swap(other.properties_);
    std::swap(python_object_, other.python_object_);
    std::swap(id_, other.id_);
    std::swap(id_set_, other.id_set_);
}

}  // namespace zelk
