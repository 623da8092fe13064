#include "object/ReplacingFile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

namespace {

// Follows the chain of symbolic links that `path` names (as open would),
// so that the file at its end is replaced and the links stay. 0 or an errno
// value.
int follow_links(std::filesystem::path& path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return 0;
        std::error_code code;
        std::filesystem::path link = std::filesystem::read_symlink(path, code);
        if (code) return code.value();
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return ELOOP;
}

// A name beside `target` for a new file: hidden, with a suffix that differs
// between processes and calls (creation with O_EXCL settles any clash).
std::filesystem::path temporary_name(const std::filesystem::path& target) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t mixed = (static_cast<uint64_t>(::getpid()) << 40) ^ (clock * 0x9E3779B97F4A7C15ull) ^
                           counter.fetch_add(1, std::memory_order_relaxed);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(mixed));
    // Room for the suffix within the usual 255-byte limit of a name.
    const std::filesystem::path file_name = target.filename();
    const std::string& base = file_name.native();
    std::string name(1, '.');
    name.append(base, 0, std::min<size_t>(base.size(), 200));
    name.append(suffix);
    name.append(".tmp");
    return target.parent_path() / name;
}

}  // namespace

// Output buffer of stream(): collects small writes and hands them to
// ReplacingFile::write in blocks.
class ReplacingFile::Stream {
public:
    explicit Stream(ReplacingFile& owner) : buffer(owner), io(&buffer) {}

    class Buffer : public std::streambuf {
    public:
        explicit Buffer(ReplacingFile& owner) : owner_(owner) { setp(block_, block_ + sizeof block_); }

    protected:
        int_type overflow(int_type c) override {
            if (!drain()) return traits_type::eof();
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
            return traits_type::not_eof(c);
        }

        std::streamsize xsputn(const char* data, std::streamsize count) override {
            if (count <= epptr() - pptr()) {
                std::memcpy(pptr(), data, static_cast<size_t>(count));
                pbump(static_cast<int>(count));
                return count;
            }
            if (!drain()) return 0;
            if (count < epptr() - pptr()) {
                std::memcpy(pptr(), data, static_cast<size_t>(count));
                pbump(static_cast<int>(count));
                return count;
            }
            return owner_.write(data, static_cast<size_t>(count)) ? count : 0;
        }

        int sync() override { return drain() ? 0 : -1; }

        pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
            const pos_type failed(off_type(-1));
            if (!(which & std::ios_base::out) || !drain() || !owner_.file_) return failed;
            const int whence = direction == std::ios_base::beg ? SEEK_SET
                               : direction == std::ios_base::cur ? SEEK_CUR
                                                                 : SEEK_END;
            if ((offset != 0 || whence != SEEK_CUR) && ::fseeko(owner_.file_, offset, whence) != 0) {
                owner_.fail(errno);
                return failed;
            }
            const off_t position = ::ftello(owner_.file_);
            return position < 0 ? failed : pos_type(off_type(position));
        }

        pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
            return seekoff(off_type(position), std::ios_base::beg, which);
        }

    private:
        bool drain() {
            const size_t count = static_cast<size_t>(pptr() - pbase());
            if (count > 0 && !owner_.write(pbase(), count)) return false;
            setp(block_, block_ + sizeof block_);
            return true;
        }

        ReplacingFile& owner_;
        char block_[1 << 16];
    };

    Buffer buffer;
    std::iostream io;
};

ReplacingFile::ReplacingFile(const std::filesystem::path& path) : target_(path) {
    if (const int code = follow_links(target_)) {
        fail(code);
        return;
    }
    struct stat info {};
    const bool exists = ::stat(target_.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        fail(EISDIR);
        return;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        errno = 0;
        file_ = std::fopen(target_.c_str(), "wb");
        if (!file_) fail(errno ? errno : EIO);
        return;
    }
    if (target_.filename().empty()) {
        fail(ENOENT);
        return;
    }
    // The file replaced must be one this process could have overwritten.
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        fail(errno);
        return;
    }
    open_temporary(0, 0666);
    if (file_ && exists) {
        const int fd = ::fileno(file_);
        // Best effort: only the superuser may give a file away.
        if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) (void)!::fchown(fd, info.st_uid, info.st_gid);
        (void)!::fchmod(fd, info.st_mode & 07777);
    }
}

ReplacingFile::ReplacingFile(const std::filesystem::path& path, Private) : target_(path) {
    struct stat info {};
    if (target_.filename().empty()) {
        fail(ENOENT);
        return;
    }
    if (::lstat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        fail(EISDIR);
        return;
    }
    open_temporary(O_NOFOLLOW, 0600);
}

void ReplacingFile::open_temporary(int flags, int mode) {
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        temporary_ = temporary_name(target_);
        fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        fail(errno);
        temporary_.clear();
        return;
    }
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        fail(errno);
        ::close(fd);
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

ReplacingFile::~ReplacingFile() { discard(); }

bool ReplacingFile::write(const void* data, size_t size) noexcept {
    if (!file_) {
        fail(EBADF);
        return false;
    }
    if (size == 0) return true;
    errno = 0;
    if (std::fwrite(data, 1, size, file_) == size) return true;
    fail(errno ? errno : EIO);
    return false;
}

std::iostream& ReplacingFile::stream() {
    if (!stream_) {
        // The stream buffers; stdio would only copy its blocks once more.
        if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
        stream_ = std::make_unique<Stream>(*this);
    }
    return stream_->io;
}

bool ReplacingFile::commit() noexcept {
    if (!file_) {
        fail(EBADF);
        discard();
        return false;
    }
    if (stream_) {
        stream_->io.flush();
        if (!stream_->io.good()) fail(EIO);
    }
    errno = 0;
    if (std::fflush(file_) != 0) fail(errno ? errno : EIO);
    if (std::ferror(file_)) fail(EIO);
    FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) fail(errno ? errno : EIO);
    if (error_code == 0 && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0)
        fail(errno);
    if (error_code != 0) {
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void ReplacingFile::discard() noexcept {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace zelk
