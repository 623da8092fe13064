/*
 * Walks a path one component at a time through held folder descriptors, following symbolic links
 * itself so that each link's owner can be checked before its text is used. The walk keeps a
 * descriptor of the current folder, the link-free path that leads to it and a stack of names still
 * to visit; a link pushes its own names onto that stack. Its result is either an existing file, or
 * a folder plus a name that does not exist in it yet. Directory creation and plain link resolution
 * are both built on that result. Errors come back as errno values.
 */
#include "object/SymbolicLinks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace zelk {

namespace {

// As many links as the kernel follows in one path.
constexpr int max_links = 40;

// O_PATH with O_NOFOLLOW yields a descriptor of the entry itself, even for a link, and does not
// wait on a FIFO.
constexpr int look_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The text of the link `link` (an O_PATH descriptor of it); false with errno
// set when it cannot be read.
bool read_link(int link, size_t size_hint, std::string& text) {
    // readlinkat cuts long text silently, so only a count below the buffer size proves the text is
    // whole; the extra byte lets a correct hint succeed at once.
    text.resize(std::max<size_t>(size_hint + 1, 256));
    for (;;) {
        const ssize_t count = ::readlinkat(link, "", text.data(), text.size());
        if (count < 0) return false;
        if (static_cast<size_t>(count) < text.size()) {
            text.resize(static_cast<size_t>(count));
            return true;
        }
        if (text.size() >= (size_t{1} << 20)) {
            errno = ENAMETOOLONG;
            return false;
        }
        text.resize(text.size() * 2);
    }
}

// With only /a present, /a/b/c stops at b with ENOENT; the call for /a/b makes b, and the second
// walk then finds c as a missing last name to create.
int make_directories(const std::filesystem::path& directory, mode_t mode, std::filesystem::path& refused,
                     int depth) {
    if (depth > 4096) return ELOOP;
    PathEnd end;
    int code = find_path_end(directory, LastLink::follow, end, refused);
    // A folder on the way is missing: the ones before the end come first.
    if (code == ENOENT && end.path.has_relative_path()) {
        code = make_directories(end.path.parent_path(), mode, refused, depth + 1);
        if (code == 0) code = find_path_end(directory, LastLink::follow, end, refused);
    }
    if (code != 0) return code;
    if (end.file) return S_ISDIR(end.info.st_mode) ? 0 : ENOTDIR;
    // EEXIST counts as success, since the entry may have appeared after the walk.
    return ::mkdirat(end.folder.get(), end.name.c_str(), mode) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

// In a folder of mode 1777 owned by root, user 1001 may follow links of root and of 1001, but not
// those of user 1000.
bool trusted_in_folder(const struct stat& entry, const struct stat& folder) {
    if (entry.st_uid == ::geteuid()) return true;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return entry.st_uid == folder.st_uid;
}

int find_path_end(const std::filesystem::path& path, LastLink last, PathEnd& end, std::filesystem::path& refused) {
    end = PathEnd{};
    if (path.empty()) return ENOENT;
    std::error_code error;
    std::filesystem::path resolved = path.is_absolute() ? path.root_path() : std::filesystem::current_path(error);
    if (error) return error.value();
    FileDescriptor folder(::open(path.is_absolute() ? "/" : ".", folder_flags));
    if (!folder) return errno;
    // The components still to walk, the next one last.
    std::vector<std::filesystem::path> pending;
    // Names go on in reverse, so the next one is at the back. With a/b pending as b, a and a
    // linking to x/y, the stack becomes b, y, x: the link's names come before the rest.
    auto walk = [&pending](const std::filesystem::path& part) {
        const size_t start = pending.size();
        for (const auto& name : part.relative_path()) pending.push_back(name);
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(start), pending.end());
    };
    walk(path);
    int links = 0;
    std::string target;
    while (!pending.empty()) {
        const std::filesystem::path name = std::move(pending.back());
        pending.pop_back();
        // A trailing slash leaves an empty name here, which keeps the name before it from being
        // the last: "file/" therefore ends in ENOTDIR.
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            FileDescriptor parent(::openat(folder.get(), "..", folder_flags));
            if (!parent) return errno;
            folder = std::move(parent);
            // Dropping the last name is right only because `resolved` never contains a link.
            resolved = resolved.parent_path();
            continue;
        }
        FileDescriptor next(::openat(folder.get(), name.c_str(), look_flags));
        struct stat info {};
        if (!next || ::fstat(next.get(), &info) != 0) {
            const int code = errno;
            if (code == ENOENT) {
                end.path = resolved / name;
                for (auto rest = pending.rbegin(); rest != pending.rend(); ++rest) end.path /= *rest;
                // A missing last name is a success without `end.file`; a name missing earlier
                // returns ENOENT, with `end.path` still filled in for make_directories.
                if (pending.empty() && ::fstat(folder.get(), &end.folder_info) == 0) {
                    end.folder = std::move(folder);
                    end.name = name.native();
                    return 0;
                }
            }
            return code;
        }
        const bool at_end = pending.empty();
        if (S_ISLNK(info.st_mode) && !(at_end && last == LastLink::keep)) {
            if (++links > max_links) return ELOOP;
            struct stat shared {};
            if (::fstat(folder.get(), &shared) != 0) return errno;
            if (!trusted_in_folder(info, shared)) {
                refused = resolved / name;
                return EACCES;
            }
            // Read through the descriptor whose owner was just checked, so a link swapped in under
            // the same name is not the one followed.
            if (!read_link(next.get(), static_cast<size_t>(info.st_size), target)) return errno;
            if (target.empty()) return ENOENT;
            const std::filesystem::path link_text(target);
            if (link_text.is_absolute()) {
                FileDescriptor root(::open("/", folder_flags));
                if (!root) return errno;
                // An absolute link restarts at the root; a relative one goes on from the folder
                // that holds it.
                folder = std::move(root);
                resolved = link_text.root_path();
            }
            walk(link_text);
            continue;
        }
        if (at_end) {
            if (::fstat(folder.get(), &end.folder_info) != 0) return errno;
            end.path = resolved / name;
            end.folder = std::move(folder);
            end.name = name.native();
            end.file = std::move(next);
            end.info = info;
            return 0;
        }
        // "file/" or "file/x": as the kernel, refuse to walk on from a file.
        if (!S_ISDIR(info.st_mode)) return ENOTDIR;
        folder = std::move(next);
        resolved /= name;
    }
    // The path ends at a folder it walked into.
    if (::fstat(folder.get(), &end.info) != 0) return errno;
    // Reached for paths such as "/", "dir/" or "..": `end.folder` and `end.name` stay empty here.
    end.path = std::move(resolved);
    end.file = std::move(folder);
    return 0;
}

std::filesystem::path resolve_links(const std::filesystem::path& path, int& code, std::filesystem::path& refused) {
    PathEnd end;
    code = find_path_end(path, LastLink::follow, end, refused);
    // Unlike find_path_end, a missing last name is an error here.
    if (code == 0 && !end.file) code = ENOENT;
    return code == 0 ? std::move(end.path) : std::filesystem::path{};
}

int make_directories(const std::filesystem::path& directory, mode_t mode, std::filesystem::path& refused) {
    return make_directories(directory, mode, refused, 0);
}

}  // namespace zelk
