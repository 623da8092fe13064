#pragma once
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "object/FileDescriptor.hpp"

namespace zelk {

class InterruptCheck;
struct PathEnd;

// Output to a file that takes the place of its target only when all of it was
// written: the bytes go to a new file in the target's directory, and commit()
// puts that over the target after checking every write, the flush and the
// close. A failed commit, discard() or destruction before commit leaves the
// target as it was. Symbolic links are followed (the file they lead to is
// replaced, the links stay), in every component of the path, under the
// kernel's rules for shared folders (see SymbolicLinks.hpp): another user's
// link in a sticky world-writable folder is refused. The folder found is
// held open, and the output is made, named and renamed in it, so a folder
// swapped for a link meanwhile changes nothing. A target that exists and is
// no regular file (a device, a FIFO) cannot be replaced: the output is made
// aside, in an unnamed temporary file (so writers may seek in it as in any
// other), and commit() copies it to the target whole, so that a FIFO's
// reader gets all of the file or nothing. The target is opened then, without
// following a link, and must be the very file that was looked at; another
// user's FIFO in a sticky world-writable folder is refused at once. A new
// file gets the permissions fopen would give it; a replaced one keeps its
// own.
//
// The new file has no name while it is written (O_TMPFILE), so a process
// killed meanwhile leaves nothing behind; commit() links it under a hidden
// name and renames that over the target. Where the file system refuses
// unnamed files, the new file is hidden under such a name from the start.
// A write to a target first removes the hidden files that earlier writes to
// it left behind when their process was killed, as far as the process's
// listing of the directory saw them: a directory is listed once per process
// and minute, not at every write, since a listing costs in proportion to all
// its entries.
//
// Failures set `error_code` to the errno value of the first one, and
// `error_offset` to where the output stood then.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::filesystem::path& target);
    // A private file (caches): the new file is made 0600 without following
    // links, and the target name itself is replaced, never followed or
    // written in place, whatever it names now.
    struct Private {};
    ReplacingFile(const std::filesystem::path& target, Private);
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    bool is_open() const noexcept { return file_ != nullptr; }
    // Binary stdio output; null when the open failed.
    FILE* file() const noexcept { return file_; }
    // All `size` bytes through file(), or false with error_code set.
    bool write(const void* data, size_t size) noexcept;
    // A buffered, seekable C++ stream over the same output (nothing can be
    // read back). A writer uses either this or file(), not both.
    std::iostream& stream();

    // Puts the output in place of the target; false when anything written
    // failed or the rename did. A target written in place is opened and
    // copied to here, through `interrupt`'s release (run_released): waiting
    // for a FIFO's reader and for a slow reader to take the bytes, the caller
    // is let go, and a signal ends the wait once `interrupt` asks to stop
    // (interrupted(); the reader then has nothing, or what it took before).
    // Without `interrupt` a signal ends the wait.
    bool commit(InterruptCheck* interrupt = nullptr) noexcept;
    void discard() noexcept;
    // Whether the commit ended because its caller asked it to stop.
    bool interrupted() const noexcept { return interrupted_; }

    // The system's text for error_code; for a refusal it also says what was
    // refused and why.
    std::string error_text() const;

    int error_code = 0;
    // Bytes from the start of the output to the position of the first
    // failure (0 when the file could not be opened).
    uint64_t error_offset = 0;
    // What made the open fail, beyond the system's own refusals: a link the
    // rule does not follow, a FIFO it does not write (both EACCES), or a
    // target that changed between the look and the open (EAGAIN); `refused`
    // names the link or file.
    enum class Refusal { none, link, fifo, changed };
    Refusal refusal = Refusal::none;
    std::filesystem::path refused;

private:
    class Stream;
    enum class Output { none, aside, unnamed, named };

    void fail(int code) noexcept;

    std::filesystem::path target_;  // where the links led
    FileDescriptor folder_;         // the target's folder, as the walk found it
    std::string name_;              // the target's name in it
    std::string temporary_;         // the hidden name in it while it holds the output
    Output output_ = Output::none;
    FILE* file_ = nullptr;
    uint64_t closed_at_ = 0;  // the output's position when commit closed it
    std::unique_ptr<Stream> stream_;
    // A target written in place, as the walk looked at it.
    FileDescriptor looked_at_;
    struct stat looked_info_ {};
    bool interrupted_ = false;

    bool take_folder(PathEnd& end);
    void open_aside(PathEnd& end);
    void open_temporary(int flags, int mode);
    int link_unnamed() noexcept;
    void deliver(InterruptCheck* interrupt) noexcept;
    // Opens the target written in place and copies the output to it; 0 or
    // an errno value, with `copied` the bytes the target took. A signal ends
    // a wait when `interrupt` is null or asks to stop.
    int copy_to_target(InterruptCheck* interrupt, uint64_t& copied) noexcept;
    int open_target(InterruptCheck* interrupt, FileDescriptor& target) noexcept;
    bool signal_ends_wait(InterruptCheck* interrupt) noexcept;
};

}  // namespace zelk
