// Read-only file mappings for viewport caches.
#include "viewport/ViewportSidecarMapping.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

bool trusted_cache_entry(const struct stat& info) noexcept {
    if (info.st_uid != ::geteuid()) return false;
    if (S_ISDIR(info.st_mode)) return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // The mask keeps the set-id and sticky bits in the comparison, so 04600 is refused just as
    // 0640 is.
    return S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600;
}

bool usable_cache_file(const std::string& path) noexcept {
    struct stat info {};
    // Only a missing file counts as usable here; a failure such as denied access does not.
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    // A folder can pass trusted_cache_entry, so the regular-file test is needed as well. lstat
    // reports a link itself, which fails it.
    return S_ISREG(info.st_mode) && trusted_cache_entry(info);
}

std::shared_ptr<ViewportSidecarMapping> ViewportSidecarMapping::open(const std::string& path) {
    // Not blocking: a pipe under the name must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat info {};
    // These checks use the open descriptor, so they describe the very file that gets mapped even
    // if the name is replaced meanwhile. An empty file is refused because mmap rejects a length of
    // zero.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !trusted_cache_entry(info) || info.st_size < 1) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    // Until the object exists nothing else owns the mapping and descriptor, so a failed allocation
    // must release both here.
    try {
        return std::make_shared<ViewportSidecarMapping>(Key{}, static_cast<const uint8_t*>(base), size, base, fd);
    } catch (...) {
        ::munmap(base, static_cast<size_t>(size));
        ::close(fd);
        throw;
    }
}

ViewportSidecarMapping::~ViewportSidecarMapping() {
    if (base_ && base_ != MAP_FAILED) ::munmap(base_, static_cast<size_t>(size_));
    if (fd_ >= 0) ::close(fd_);
}

bool ViewportSidecarMapping::unchanged() const noexcept {
    struct stat info {};
    return ::fstat(fd_, &info) == 0 && static_cast<uint64_t>(info.st_size) == size_;
}

void ViewportSidecarMapping::advise_unused() const noexcept {
    if (base_ && base_ != MAP_FAILED) ::madvise(base_, static_cast<size_t>(size_), MADV_DONTNEED);
}

}  // namespace zelk
