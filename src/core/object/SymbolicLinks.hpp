#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "object/FileDescriptor.hpp"

namespace zelk {

// Paths walked by the code itself rather than by the kernel, under the
// kernel's rules for shared folders (protected_symlinks and protected_fifos,
// which never see a link the code reads itself and which a system may turn
// off): in a sticky world-writable folder (/tmp) a symbolic link is followed,
// and a FIFO written, only when it belongs to this process's effective user
// or to the folder's owner. Anyone may plant an entry there; following a
// stranger's link would let them steer a write to any file of ours, and a
// stranger's FIFO would hold the write for as long as they like.
//
// The rule holds for every component of a path, links inside links
// included. The walk holds a descriptor of each folder it passes and looks
// at each name once, through a descriptor that does not follow it: an entry
// swapped for a link after it was looked at is not followed.

// Whether the entry (its lstat in `entry`) of the folder whose stat is
// `folder` is one the rule trusts: this user's, the folder's owner's, or in
// a folder that is not both sticky and world-writable.
bool trusted_in_folder(const struct stat& entry, const struct stat& folder);

// Where a path leads.
struct PathEnd {
    // Absolute, with no link, "." or ".." left. When a folder on the way is
    // missing (ENOENT), the path that was meant, as far as it was known.
    std::filesystem::path path;
    // The folder holding the end (an O_PATH descriptor) and its stat; none
    // when the path ends at a folder of its own ("/", "x/..", "dir/").
    FileDescriptor folder;
    struct stat folder_info {};
    // The end's name in that folder.
    std::string name;
    // The end itself (an O_PATH descriptor that follows nothing) and its
    // stat; none when nothing of that name is there.
    FileDescriptor file;
    struct stat info {};
};

// Whether the walk follows a link that the last component names.
enum class LastLink { follow, keep };

// Walks `path` as open would, every link on the way followed under the
// rule. A missing last component is no failure: `end` then has the folder
// and the name but no file. 0 or an errno value: ENOENT for a missing
// folder, ENOTDIR, ELOOP for more than 40 links, EACCES for a link the rule
// refuses, with `refused` naming that link.
int find_path_end(const std::filesystem::path& path, LastLink last, PathEnd& end, std::filesystem::path& refused);

// The absolute path of the existing file `path` names, with every link on
// the way followed under the rule and no "." or ".." left. Empty with `code`
// set (ENOENT, ENOTDIR, ELOOP, EACCES with `refused` naming the link, ...)
// when that fails.
std::filesystem::path resolve_links(const std::filesystem::path& path, int& code, std::filesystem::path& refused);

// Makes the missing folders of `directory`, outermost first, with `mode`
// (less the umask), each where the walk under the rule leads: nothing is
// made through a link the rule refuses. 0 or an errno value.
int make_directories(const std::filesystem::path& directory, mode_t mode, std::filesystem::path& refused);

}  // namespace zelk
