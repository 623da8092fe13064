#include "object/SymbolicLinks.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zelk {

namespace {

// As many links as the kernel follows in one path.
constexpr int max_links = 40;

}  // namespace

int may_follow_link(const std::filesystem::path& link, const struct stat& info) {
    if (info.st_uid == ::geteuid()) return 0;
    const std::filesystem::path folder = link.parent_path();
    struct stat shared {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &shared) != 0) return errno;
    if ((shared.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
    return info.st_uid == shared.st_uid ? 0 : EACCES;
}

int follow_links(std::filesystem::path& path, std::filesystem::path& refused) {
    for (int depth = 0; depth < max_links; ++depth) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return 0;
        if (const int code = may_follow_link(path, info)) {
            if (code == EACCES) refused = path;
            return code;
        }
        std::error_code code;
        std::filesystem::path link = std::filesystem::read_symlink(path, code);
        if (code) return code.value();
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return ELOOP;
}

std::filesystem::path resolve_links(const std::filesystem::path& path, int& code, std::filesystem::path& refused) {
    code = 0;
    std::error_code error;
    const std::filesystem::path start = std::filesystem::absolute(path, error);
    if (error) {
        code = error.value();
        return {};
    }
    // The components still to walk, the next one last.
    std::vector<std::filesystem::path> pending;
    auto walk = [&pending](const std::filesystem::path& part) {
        const size_t end = pending.size();
        for (const auto& name : part.relative_path()) pending.push_back(name);
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(end), pending.end());
    };
    walk(start);
    std::filesystem::path resolved = start.root_path();
    int links = 0;
    while (!pending.empty()) {
        const std::filesystem::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        std::filesystem::path next = resolved / name;
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0) {
            code = errno;
            return {};
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > max_links) {
                code = ELOOP;
                return {};
            }
            if ((code = may_follow_link(next, info)) != 0) {
                if (code == EACCES) refused = next;
                return {};
            }
            const std::filesystem::path target = std::filesystem::read_symlink(next, error);
            if (error) {
                code = error.value();
                return {};
            }
            if (target.is_absolute()) resolved = target.root_path();
            walk(target);
            continue;
        }
        // "file/" or "file/x": as the kernel, refuse to walk on from a file.
        if (!pending.empty() && !S_ISDIR(info.st_mode)) {
            code = ENOTDIR;
            return {};
        }
        resolved = std::move(next);
    }
    return resolved;
}

}  // namespace zelk
