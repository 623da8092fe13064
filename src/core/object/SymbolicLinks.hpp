#pragma once
#include <filesystem>

struct stat;

namespace zelk {

// Symbolic links followed by the code itself rather than by the kernel, under
// the kernel's rule for links in shared folders (protected_symlinks, which
// never sees a link the code reads itself): a link found in a sticky
// world-writable folder (/tmp) is followed only when it belongs to this
// process's effective user or to the folder's owner. Anyone may plant a link
// there; following a stranger's link would let them steer a write to any file
// of ours.

// 0 when the link at `link` (its lstat in `info`) may be followed, EACCES
// when the rule refuses it, or the errno value of a failed look at its
// folder.
int may_follow_link(const std::filesystem::path& link, const struct stat& info);

// Follows the chain of symbolic links that the last component of `path`
// names, as open would, so that `path` names the file at its end (which may
// not exist). 0 or an errno value: ELOOP for a chain too long; EACCES for a
// link the rule refuses, with `refused` naming that link.
int follow_links(std::filesystem::path& path, std::filesystem::path& refused);

// The absolute path of the existing file `path` names, with every link on
// the way (in any component) followed under the rule and no "." or ".."
// left. Empty with `code` set (ENOENT, ENOTDIR, ELOOP, EACCES with `refused`
// naming the link, ...) when that fails.
std::filesystem::path resolve_links(const std::filesystem::path& path, int& code, std::filesystem::path& refused);

}  // namespace zelk
