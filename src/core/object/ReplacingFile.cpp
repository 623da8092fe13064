#include "object/ReplacingFile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <streambuf>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "object/InterruptCheck.hpp"
#include "object/SymbolicLinks.hpp"

namespace zelk {

namespace {

// What tells this process's temporaries from those of other hosts and
// process namespaces, where its process ids mean nothing: a hash of the host
// name, the boot and the process namespace.
uint32_t origin_token() {
    static const uint32_t token = [] {
        std::string origin;
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) origin = host;
        origin += '\n';
        if (FILE* boot = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
            char id[64] = {};
            if (std::fgets(id, sizeof id, boot)) origin += id;
            std::fclose(boot);
        }
        char space[64] = {};
        if (::readlink("/proc/self/ns/pid", space, sizeof space - 1) > 0) origin += space;
        uint32_t hash = 2166136261u;
        for (unsigned char c : origin) hash = (hash ^ c) * 16777619u;
        return hash;
    }();
    return token;
}

// The start of the hidden names of temporaries for the target `base`: a dot,
// the target's name (cut to leave room for the suffix within the usual
// 255-byte limit of a name) and a dot.
std::string temporary_prefix(const std::string& base) {
    std::string name(1, '.');
    name.append(base, 0, std::min<size_t>(base.size(), 200));
    name += '.';
    return name;
}

// A hidden name beside the target `base` for a new file: the prefix, then
// "<pid>-<origin>-<16 hex digits>.tmp", the last part differing between
// calls (creation or linking settles any clash).
std::string temporary_name(const std::string& base) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t mixed = (clock * 0x9E3779B97F4A7C15ull) ^ counter.fetch_add(1, std::memory_order_relaxed);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%ld-%08x-%016llx.tmp", static_cast<long>(::getpid()), origin_token(),
                  static_cast<unsigned long long>(mixed));
    return temporary_prefix(base) + suffix;
}

// The process id in a name that temporary_name made for a target with this
// prefix, and whether it was made here (same origin); false for any other
// name.
bool parse_temporary_name(std::string_view name, std::string_view prefix, long& pid, bool& here) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || name.size() != dash + 30 ||
        name[dash + 9] != '-' || name.substr(dash + 26) != ".tmp")
        return false;
    auto digits = [](std::string_view text, unsigned base, unsigned long long& value) {
        value = 0;
        for (char c : text) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * base + static_cast<unsigned>(digit);
        }
        return true;
    };
    unsigned long long id = 0, origin = 0, random = 0;
    if (!digits(name.substr(0, dash), 10, id) || !digits(name.substr(dash + 1, 8), 16, origin) ||
        !digits(name.substr(dash + 10, 16), 16, random) || id == 0 || id > 0x7fffffffu)
        return false;
    pid = static_cast<long>(id);
    here = origin == origin_token();
    return true;
}

// Whether temporary_name could have made `name` for some target. Only the
// shape is checked here; parse_temporary_name checks the fields against the
// target's own prefix.
bool shaped_like_temporary(std::string_view name) {
    // ".<target>." then "<pid>-<8 hex>-<16 hex>.tmp".
    if (name.size() < 3 + 30 || name.front() != '.' || !name.ends_with(".tmp")) return false;
    const size_t dot = name.substr(0, name.size() - 30).rfind('.');
    return dot != 0 && dot != std::string_view::npos;
}

// The hidden names of our making that one listing of a directory saw.
struct DirectoryListing {
    std::chrono::steady_clock::time_point listed;
    std::vector<std::string> names;
};

// Listing a directory costs in proportion to all its entries, and a design
// flow may write thousands of files into one directory: each is listed once
// per process, and again once its listing is a minute old, instead of at
// every write. Temporaries that other processes leave meanwhile wait for a
// later listing.
class TemporaryListings {
public:
    // A process forked while another of its threads holds the lock would
    // find it held for good: a fork waits for the lock and both sides free it.
    TemporaryListings() {
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] { instance().mutex_.unlock(); });
    }

    static TemporaryListings& instance() {
        static TemporaryListings listings;
        return listings;
    }

    // Calls `visit(directory fd, name)` for the listed names in the
    // directory `folder` (a descriptor) that start with `prefix`; `visit`
    // returns true for a name that is gone (removed now, or no longer there).
    template <typename Visit>
    void visit(int folder, std::string_view prefix, Visit&& visit) {
        struct stat info {};
        if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return;
        const std::pair<dev_t, ino_t> key{info.st_dev, info.st_ino};
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = listings_.find(key);
        const bool stale = found == listings_.end() || now - found->second.listed > std::chrono::minutes(1);
        if (!stale && std::none_of(found->second.names.begin(), found->second.names.end(),
                                   [&](const std::string& name) { return name.starts_with(prefix); }))
            return;
        const int directory = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) return;
        struct Closing {
            int fd;
            ~Closing() { ::close(fd); }
        } closing{directory};
        if (stale) {
            // A process that writes into very many directories lists them
            // again rather than keep every listing.
            if (found == listings_.end() && listings_.size() >= max_listings) listings_.clear();
            DirectoryListing& listing = listings_[key];
            listing.listed = now;
            listing.names.clear();
            // The listing reads through a descriptor of its own; this one
            // stays for the look-ups of `visit`.
            const int copy = ::dup(directory);
            if (copy < 0) return;
            const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(copy), ::closedir);
            if (!entries) {
                ::close(copy);
                return;
            }
            while (const dirent* entry = ::readdir(entries.get()))
                if (shaped_like_temporary(entry->d_name)) listing.names.emplace_back(entry->d_name);
            found = listings_.find(key);
        }
        std::erase_if(found->second.names, [&](const std::string& name) {
            return std::string_view(name).starts_with(prefix) && visit(directory, name);
        });
    }

private:
    static constexpr size_t max_listings = 4096;
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, DirectoryListing> listings_;
};

// Removes hidden files that earlier writes to the target `base` in `folder`
// left beside it: names of our own making for this target, owned by this
// user, regular files, whose writing process has ended (when it ran here:
// same host, boot and process namespace) or that were last written more than
// a week ago. A live writer (this process, or another that still runs) keeps
// its file. Best effort.
void remove_stale_temporaries(int folder, const std::string& base) noexcept {
    try {
        TemporaryListings& listings = TemporaryListings::instance();
        const std::string prefix = temporary_prefix(base);
        const uid_t user = ::geteuid();
        const time_t now = std::time(nullptr);
        constexpr time_t week = 7 * 24 * 3600;
        listings.visit(folder, prefix, [&](int directory, const std::string& name) {
            long pid = 0;
            bool here = false;
            if (!parse_temporary_name(name, prefix, pid, here)) return false;
            struct stat info {};
            if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
            if (!S_ISREG(info.st_mode) || info.st_uid != user) return false;
            const bool ended = here && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
            return (ended || now - info.st_mtime > week) && ::unlinkat(directory, name.c_str(), 0) == 0;
        });
    } catch (...) {
        // Short of memory for a name: the old files wait for the next write.
    }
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

ReplacingFile::ReplacingFile(const std::filesystem::path& path) {
    PathEnd end;
    if (const int code = find_path_end(path, LastLink::follow, end, refused)) {
        if (code == EACCES && !refused.empty()) refusal = Refusal::link;
        fail(code);
        return;
    }
    if (!take_folder(end)) return;
    const bool exists = static_cast<bool>(end.file);
    if (exists && !S_ISREG(end.info.st_mode)) {
        open_aside(end);
        return;
    }
    // The file replaced must be one this process could have overwritten.
    if (exists && ::faccessat(folder_.get(), name_.c_str(), W_OK, AT_EACCESS) != 0) {
        fail(errno);
        return;
    }
    open_temporary(0, 0666);
    if (file_ && exists) {
        const int fd = ::fileno(file_);
        // Best effort: only the superuser may give a file away.
        if (end.info.st_uid != ::geteuid() || end.info.st_gid != ::getegid())
            (void)!::fchown(fd, end.info.st_uid, end.info.st_gid);
        (void)!::fchmod(fd, end.info.st_mode & 07777);
    }
}

ReplacingFile::ReplacingFile(const std::filesystem::path& path, Private) {
    PathEnd end;
    if (const int code = find_path_end(path, LastLink::keep, end, refused)) {
        if (code == EACCES && !refused.empty()) refusal = Refusal::link;
        fail(code);
        return;
    }
    if (!take_folder(end)) return;
    open_temporary(O_NOFOLLOW, 0600);
    // Whatever the umask: readers trust a cache file only with this mode.
    if (file_ && ::fchmod(::fileno(file_), 0600) != 0) {
        fail(errno);
        discard();
    }
}

// Keeps the folder and the name the walk found; false (EISDIR) when the
// target is a folder.
bool ReplacingFile::take_folder(PathEnd& end) {
    if (!end.folder || (end.file && S_ISDIR(end.info.st_mode))) {
        fail(EISDIR);
        return false;
    }
    target_ = std::move(end.path);
    folder_ = std::move(end.folder);
    name_ = std::move(end.name);
    return true;
}

void ReplacingFile::open_aside(PathEnd& end) {
    if (S_ISFIFO(end.info.st_mode) && !trusted_in_folder(end.info, end.folder_info)) {
        refusal = Refusal::fifo;
        refused = target_;
        fail(EACCES);
        return;
    }
    // Refused before anything is written, as the open would refuse it.
    if (::faccessat(folder_.get(), name_.c_str(), W_OK, AT_EACCESS) != 0) {
        fail(errno);
        return;
    }
    // Outside the target's folder: a device's folder is no place for files.
    file_ = std::tmpfile();
    if (!file_) {
        fail(errno);
        return;
    }
    looked_at_ = std::move(end.file);
    looked_info_ = end.info;
    output_ = Output::aside;
}

bool ReplacingFile::signal_ends_wait(InterruptCheck* interrupt) noexcept {
    if (interrupt && !interrupt->check()) return false;
    interrupted_ = interrupt != nullptr;
    return true;
}

int ReplacingFile::open_target(InterruptCheck* interrupt, FileDescriptor& target) noexcept {
    // Without blocking: a FIFO with no reader fails at once (ENXIO) instead
    // of holding the open, and without truncating, since until the check
    // below the file opened may be another than the one looked at.
    target = FileDescriptor(
        ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!target && errno == ENXIO && S_ISFIFO(looked_info_.st_mode)) {
        // A FIFO of ours with no reader yet: wait for one, as a plain open
        // does, on the FIFO looked at (reopened through its descriptor), or
        // by name where /proc is missing.
        char proc_path[48];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", looked_at_.get());
        while (!target) {
            target = FileDescriptor(::open(proc_path, O_WRONLY | O_NOCTTY | O_CLOEXEC));
            if (!target && errno == ENOENT)
                target = FileDescriptor(
                    ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            if (target) break;
            const int code = errno;
            if (code != EINTR || signal_ends_wait(interrupt)) return code;
        }
    }
    if (!target) return errno;
    struct stat opened {};
    if (::fstat(target.get(), &opened) != 0 || opened.st_dev != looked_info_.st_dev ||
        opened.st_ino != looked_info_.st_ino || (opened.st_mode & S_IFMT) != (looked_info_.st_mode & S_IFMT) ||
        opened.st_uid != looked_info_.st_uid) {
        refusal = Refusal::changed;
        try {
            refused = target_;
        } catch (...) {
            return ENOMEM;
        }
        return EAGAIN;
    }
    const int flags = ::fcntl(target.get(), F_GETFL);
    if (flags < 0 || ::fcntl(target.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

int ReplacingFile::copy_to_target(InterruptCheck* interrupt, uint64_t& copied) noexcept {
    // A signal that came before the waits below could not end them.
    if (interrupt && interrupt->check()) {
        interrupted_ = true;
        return EINTR;
    }
    FileDescriptor target;
    if (const int code = open_target(interrupt, target)) return code;
    const int source = ::fileno(file_);
    char block[1 << 16];
    for (;;) {
        const ssize_t got = ::pread(source, block, sizeof block, static_cast<off_t>(copied));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        for (size_t done = 0; done < static_cast<size_t>(got);) {
            const ssize_t put = ::write(target.get(), block + done, static_cast<size_t>(got) - done);
            if (put > 0) {
                done += static_cast<size_t>(put);
                copied += static_cast<uint64_t>(put);
                // A pipe takes part of a block only when a signal came.
                if (done < static_cast<size_t>(got) && interrupt && signal_ends_wait(interrupt)) return EINTR;
            } else if (put < 0 && errno == EINTR) {
                if (signal_ends_wait(interrupt)) return EINTR;
            } else {
                return put < 0 ? errno : EIO;
            }
        }
    }
    // A device may report a failure of the writes only at the close.
    if (::close(target.release()) != 0 && errno != EINTR) return errno;
    return 0;
}

void ReplacingFile::deliver(InterruptCheck* interrupt) noexcept {
    uint64_t copied = 0;
    int code = 0;
    try {
        if (interrupt)
            interrupt->run_released([&](InterruptCheck& check) { code = copy_to_target(&check, copied); });
        else
            code = copy_to_target(nullptr, copied);
    } catch (...) {
        code = ENOMEM;
    }
    if (code != 0 && error_code == 0) {
        error_code = code;
        error_offset = copied;
    }
}

void ReplacingFile::open_temporary(int flags, int mode) {
    remove_stale_temporaries(folder_.get(), name_);
    // Linking an unnamed file takes its /proc entry (or a privilege).
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    int fd = -1;
#ifdef O_TMPFILE
    if (linkable) {
        fd = ::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Kernels and file systems without unnamed files refuse them in one
        // of these ways; any other failure is the directory's own.
        if (fd < 0 && errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
            fail(errno);
            return;
        }
    }
#endif
    if (fd >= 0) {
        output_ = Output::unnamed;
    } else {
        for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
            temporary_ = temporary_name(name_);
            fd = ::openat(folder_.get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, mode);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            fail(errno);
            temporary_.clear();
            return;
        }
        output_ = Output::named;
    }
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        fail(errno);
        ::close(fd);
        if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
        temporary_.clear();
        output_ = Output::none;
    }
}

// Gives the unnamed output a hidden name beside the target; 0 or an errno
// value.
int ReplacingFile::link_unnamed() noexcept {
    const int fd = ::fileno(file_);
    char proc_path[48];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    try {
        for (int attempt = 0; attempt < 64; ++attempt) {
            temporary_ = temporary_name(name_);
            if (::linkat(AT_FDCWD, proc_path, folder_.get(), temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
            const int code = errno;
            if (code != EEXIST && ::linkat(fd, "", folder_.get(), temporary_.c_str(), AT_EMPTY_PATH) == 0) return 0;
            if (code == EEXIST || errno == EEXIST) continue;
            temporary_.clear();
            return code;
        }
    } catch (...) {
        temporary_.clear();
        return ENOMEM;
    }
    temporary_.clear();
    return EEXIST;
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::fail(int code) noexcept {
    if (error_code != 0) return;
    error_code = code;
    const off_t position = file_ ? ::ftello(file_) : -1;
    error_offset = position >= 0 ? static_cast<uint64_t>(position) : file_ ? 0 : closed_at_;
}

std::string ReplacingFile::error_text() const {
    std::string text = std::strerror(error_code != 0 ? error_code : EIO);
    const char* const shared = "' in a sticky world-writable folder, owned by neither this user nor the folder's owner)";
    switch (refusal) {
        case Refusal::none:
            break;
        case Refusal::link:
            text += " (symbolic link '" + refused.string() + shared;
            break;
        case Refusal::fifo:
            text += " (FIFO '" + refused.string() + shared;
            break;
        case Refusal::changed:
            text += " ('" + refused.string() + "' was replaced between its check and its opening)";
            break;
    }
    return text;
}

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

bool ReplacingFile::commit(InterruptCheck* interrupt) noexcept {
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
    if (output_ == Output::aside) {
        if (error_code == 0) deliver(interrupt);
        const bool delivered = error_code == 0;
        discard();
        return delivered;
    }
    // An unnamed file needs its descriptor to be linked: a name first, then
    // the close, whose failure (a network file system's late report) still
    // keeps it from the target.
    if (error_code == 0 && output_ == Output::unnamed)
        if (const int code = link_unnamed()) fail(code);
    const off_t position = ::ftello(file_);
    closed_at_ = position < 0 ? 0 : static_cast<uint64_t>(position);
    FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) fail(errno ? errno : EIO);
    if (error_code == 0 && !temporary_.empty() &&
        ::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0)
        fail(errno);
    if (error_code != 0) {
        discard();
        return false;
    }
    temporary_.clear();
    output_ = Output::none;
    return true;
}

void ReplacingFile::discard() noexcept {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        ::unlinkat(folder_.get(), temporary_.c_str(), 0);
        temporary_.clear();
    }
    output_ = Output::none;
}

}  // namespace zelk
