/*
 * Exercises ReplacingFile against the real file system: output goes in through write() or
 * stream(), and the tests check what the target holds before and after commit(), discard() or
 * plain destruction. Each test that needs files builds them in a Scratch folder and then compares
 * the folder's listing with the expected names, so a forgotten temporary file fails the test just
 * as wrong content does. Refused paths are judged by error_code, and refused links also by the
 * refusal and refused fields. The shared-folder tests need the superuser, while the permission
 * cases run only for other users, so covering everything takes two runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_size_support.hpp"
#include "object/InterruptCheck.hpp"
#include "object/ReplacingFile.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The folder name depends only on the process id, so two Scratch objects alive at once in one
// process would share a folder, and the second constructor would wipe the first one's files. One
// after another is fine, since whatever an earlier run left under the same name is removed first.
struct Scratch {
    Scratch() : path(fs::temp_directory_path() / ("replacing_file_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        // A test may have taken away the owner's rights on the folder, which would keep remove_all
        // from emptying it. Both calls use the error_code overloads, so a failed cleanup does not
        // throw out of the destructor.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path, ignored);
    }
    // Lists one level only, hidden names included. The sort is needed because directory_iterator
    // promises no order and callers compare against a sorted vector.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path path;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the bytes can be read back by the
// very next line.
void write_all(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Follows links and strips the file type: a regular file with st_mode 0100640 gives 0640. The mask
// keeps the set-id and sticky bits, so a stray one would show up in a comparison.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// umask() can only be read by setting it, hence the second call to put the old value back. In
// between the whole process runs with a mask of 0, so no other thread should be creating files at
// that moment.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST(ReplacingFile, CommitPutsTheWholeFileInPlace) {
    Scratch dir;
    const fs::path target = dir.path / "new.bin";
    {
        ReplacingFile file(target);
        ASSERT_TRUE(file.is_open());
        ASSERT_TRUE(file.write("abc", 3));
        EXPECT_FALSE(fs::exists(target)) << "nothing is in place before the commit";
        ASSERT_TRUE(file.commit()) << std::strerror(file.error_code);
    }
    EXPECT_EQ(read_all(target), "abc");
    // A new file gets the mode an ordinary creation would give: with a umask of 022 that is 0644,
    // not the tighter mode temporary files often have.
    EXPECT_EQ(mode_of(target), 0666 & ~current_umask());

    // An existing file keeps its content until the commit, and its mode after.
    ::chmod(target.c_str(), 0640);
    {
        ReplacingFile file(target);
        ASSERT_TRUE(file.write("defg", 4));
        EXPECT_EQ(read_all(target), "abc");
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(read_all(target), "defg");
    // With a umask of 022 a fresh file would be 0644, so finding 0640 shows that the mode was
    // carried over from the replaced file.
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"new.bin"});
}

TEST(ReplacingFile, DiscardedOutputLeavesTheTargetAsItWas) {
    Scratch dir;
    const fs::path old_file = dir.path / "old.bin", missing = dir.path / "missing.bin";
    write_all(old_file, "old");
    for (const fs::path& target : {old_file, missing}) {
        {
            ReplacingFile file(target);
            file.stream() << "new";
            // The flush makes the stream hand on its bytes before the object dies, so the
            // destructor has real output to drop and not just an unused buffer.
            ASSERT_TRUE(file.stream().flush());
        }  // destroyed without a commit
        ReplacingFile file(target);
        ASSERT_TRUE(file.write("new", 3));
        file.discard();
        // After a discard there is nothing left to put in place, and commit() has to say so by
        // returning false.
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(read_all(old_file), "old");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.bin"});
}

TEST(ReplacingFile, LinksAreFollowed) {
    Scratch dir;
    write_all(dir.path / "real.bin", "old");
    fs::create_directory(dir.path / "sub");
    // Link texts are relative to the folder that holds the link: chain.bin leads to sub/link.bin,
    // whose "../real.bin" starts from sub and so ends at real.bin in the scratch folder. Resolving
    // it from the scratch folder itself would look one level too high.
    fs::create_symlink("../real.bin", dir.path / "sub" / "link.bin");
    fs::create_symlink("sub/link.bin", dir.path / "chain.bin");
    fs::create_symlink("absent.bin", dir.path / "dangling.bin");
    for (const char* name : {"chain.bin", "dangling.bin"}) {
        // Each round writes the link's own name, so the content found in real.bin and absent.bin
        // tells which link led there. The dangling link must create the file it names.
        ReplacingFile file(dir.path / name);
        ASSERT_TRUE(file.write(name, std::strlen(name)));
        ASSERT_TRUE(file.commit()) << std::strerror(file.error_code);
    }
    EXPECT_EQ(read_all(dir.path / "real.bin"), "chain.bin");
    EXPECT_EQ(read_all(dir.path / "absent.bin"), "dangling.bin");
    EXPECT_TRUE(fs::is_symlink(dir.path / "chain.bin") && fs::is_symlink(dir.path / "sub" / "link.bin") &&
                fs::is_symlink(dir.path / "dangling.bin"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"absent.bin", "chain.bin", "dangling.bin", "real.bin", "sub"}));

    fs::create_symlink("loop.bin", dir.path / "loop.bin");
    ReplacingFile loop(dir.path / "loop.bin");
    EXPECT_FALSE(loop.is_open());
    EXPECT_EQ(loop.error_code, ELOOP);
}

// Links in a folder anyone may add to (sticky and world-writable, as /tmp)
// are followed only when they belong to this user or to the folder's owner,
// at every link of a chain. The rest is refused, naming the link, and the
// file it names stays as it was.
TEST(ReplacingFile, LinksInSharedFoldersFollowTheKernelsRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user takes the superuser";
    Scratch dir;
    // The two foreign ids are plain numbers and need no matching accounts, since chown accepts any
    // id from the superuser.
    const uid_t me = ::geteuid(), stranger = 54321, keeper = 54322;
    const struct {
        const char* name;
        mode_t folder_mode;
        uid_t folder_owner, link_owner;
        bool followed;
    } cases[] = {
        {"stranger's link", 01777, me, stranger, false},
        {"own link", 01777, me, me, true},
        {"folder owner's link", 01777, keeper, keeper, true},
        {"stranger's link, not sticky", 0777, me, stranger, true},
        {"stranger's link, not world-writable", 01775, me, stranger, true},
    };
    const fs::path victim = dir.path / "victim.bin";
    for (const auto& c : cases) {
        write_all(victim, "precious");
        const fs::path folder = dir.path / "shared";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
        // Set explicitly because the umask would strip bits from the mode given at creation.
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        const fs::path link = folder / "report.bin";
        fs::create_symlink(victim, link);
        // lchown changes the owner of the link; chown would follow it and give away the victim
        // instead.
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
        ReplacingFile file(link);
        if (c.followed) {
            ASSERT_TRUE(file.write("new", 3)) << c.name;
            EXPECT_TRUE(file.commit()) << c.name << ": " << std::strerror(file.error_code);
            EXPECT_EQ(read_all(victim), "new") << c.name;
        } else {
            EXPECT_FALSE(file.is_open()) << c.name;
            EXPECT_EQ(file.error_code, EACCES) << c.name;
            EXPECT_EQ(file.refusal, ReplacingFile::Refusal::link) << c.name;
            EXPECT_EQ(file.refused, link) << c.name;
            EXPECT_NE(file.error_text().find(std::string(std::strerror(EACCES)) + " (symbolic link '" +
                                             link.string() + "'"),
                      std::string::npos)
                << file.error_text();
            EXPECT_FALSE(file.commit());
            EXPECT_EQ(read_all(victim), "precious") << c.name;
        }
        EXPECT_TRUE(fs::is_symlink(link)) << c.name;
        // The next case creates the folder again with its own mode and owner. remove_all deletes
        // the link, not the victim it points to.
        fs::remove_all(folder);
    }

    // A chain through our own link to a stranger's names the stranger's.
    write_all(victim, "precious");
    const fs::path shared = dir.path / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    fs::create_symlink(victim, shared / "planted.bin");
    ASSERT_EQ(::lchown((shared / "planted.bin").c_str(), stranger, 0), 0);
    fs::create_symlink("shared/planted.bin", dir.path / "mine.bin");
    ReplacingFile chain(dir.path / "mine.bin");
    EXPECT_EQ(chain.error_code, EACCES);
    // The link named is the one that broke the rule, the second in the chain, and not mine.bin,
    // which the caller passed in.
    EXPECT_EQ(chain.refused, shared / "planted.bin");
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"mine.bin", "shared", "victim.bin"}));
}

// The rule holds for the folders on the way too, links inside links
// included, for shared and private targets alike: another user's link to a
// folder of ours steers no write there.
TEST(ReplacingFile, LinksToFoldersInSharedFoldersFollowTheRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user takes the superuser";
    Scratch dir;
    const fs::path mine = dir.path / "private", shared = dir.path / "shared", planted = shared / "planted";
    fs::create_directory(mine);
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directory_symlink(mine, planted);
    ASSERT_EQ(::lchown(planted.c_str(), 54321, 54321), 0);
    fs::create_directory_symlink(mine, shared / "own");
    // Our own links, outside the shared folder, that lead through the
    // planted one: as a whole and inside their text.
    fs::create_directory_symlink(planted, dir.path / "to_planted");
    fs::create_symlink("shared/planted/report.bin", dir.path / "report_link.bin");
    // The kernel applies ".." after following planted, so this leads to private and from there up
    // to the scratch folder. up/private/report.bin therefore is the same file as
    // private/report.bin, reached through the stranger's link. Shortening "planted/.." as text
    // would give shared and hide that link.
    fs::create_directory_symlink("shared/planted/..", dir.path / "up");
    const struct {
        fs::path path;
        bool private_refused;  // a private target's own link is replaced, not followed
    } refused[] = {
        {planted / "report.bin", true},
        {planted / ".." / "private" / "report.bin", true},
        {dir.path / "to_planted" / "report.bin", true},
        {dir.path / "up" / "private" / "report.bin", true},
        {dir.path / "report_link.bin", false},
    };
    for (const auto& [path, private_refused] : refused) {
        for (const bool private_target : {false, true}) {
            if (private_target && !private_refused) continue;
            write_all(mine / "report.bin", "precious");
            // The two kinds of target use different constructors, so the object is built in place
            // by whichever branch applies.
            std::optional<ReplacingFile> file;
            if (private_target)
                file.emplace(path, ReplacingFile::Private{});
            else
                file.emplace(path);
            EXPECT_FALSE(file->is_open()) << path;
            EXPECT_EQ(file->error_code, EACCES) << path;
            EXPECT_EQ(file->refusal, ReplacingFile::Refusal::link) << path;
            EXPECT_EQ(file->refused, planted) << path;
            EXPECT_FALSE(file->commit());
            EXPECT_EQ(read_all(mine / "report.bin"), "precious") << path;
            EXPECT_EQ(fs::directory_iterator(mine)->path().filename(), "report.bin");
            // Counted while the refused object still exists: not even a temporary file may have
            // been created in the folder behind the link.
            EXPECT_EQ(std::distance(fs::directory_iterator(mine), fs::directory_iterator()), 1) << path;
        }
    }
    // Our own link in the shared folder leads where it points.
    for (const bool private_target : {false, true}) {
        std::optional<ReplacingFile> file;
        if (private_target)
            file.emplace(shared / "own" / "report.bin", ReplacingFile::Private{});
        else
            file.emplace(shared / "own" / "report.bin");
        ASSERT_TRUE(file->write("new", 3));
        ASSERT_TRUE(file->commit()) << file->error_text();
        EXPECT_EQ(read_all(mine / "report.bin"), "new");
        // Puts the old content back, so that the second round cannot pass on the "new" left by the
        // first.
        write_all(mine / "report.bin", "precious");
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"private", "report_link.bin", "shared", "to_planted", "up"}));
}

TEST(ReplacingFile, PathsThatCannotBeWritten) {
    Scratch dir;
    // In order: the target is a folder, its parent is missing, its parent is a regular file, and
    // the path is empty.
    const struct {
        fs::path path;
        int code;
    } cases[] = {
        {dir.path, EISDIR},
        {dir.path / "missing" / "x.bin", ENOENT},
        {dir.path / "plain" / "x.bin", ENOTDIR},
        {"", ENOENT},
    };
    write_all(dir.path / "plain", "file");
    for (const auto& [path, code] : cases) {
        ReplacingFile file(path);
        EXPECT_FALSE(file.is_open()) << path;
        EXPECT_EQ(file.error_code, code) << path << ": " << std::strerror(file.error_code);
        // A refused object stays usable: write() and commit() return false, so a caller that
        // skipped is_open() still learns of the failure.
        EXPECT_FALSE(file.write("x", 1));
        EXPECT_FALSE(file.commit());
    }
    std::vector<std::string> expected{"plain"};
    if (::geteuid() != 0) {  // permissions do not bind the superuser
        expected = {"locked", "plain", "read_only.bin"};
        write_all(dir.path / "read_only.bin", "kept");
        ::chmod((dir.path / "read_only.bin").c_str(), 0444);
        // Renaming over a file needs write access to its folder only, and this folder is writable.
        // The refusal must therefore come from the file's own mode, or a read-only file would be
        // replaced.
        ReplacingFile read_only(dir.path / "read_only.bin");
        EXPECT_EQ(read_only.error_code, EACCES);
        fs::create_directory(dir.path / "locked");
        ::chmod((dir.path / "locked").c_str(), 0555);
        ReplacingFile locked(dir.path / "locked" / "x.bin");
        EXPECT_EQ(locked.error_code, EACCES);
        EXPECT_EQ(read_all(dir.path / "read_only.bin"), "kept");
    }
    EXPECT_EQ(dir.entries(), expected);
}

TEST(ReplacingFile, DevicesAreWrittenInPlace) {
    {
        ReplacingFile null_device("/dev/null");
        ASSERT_TRUE(null_device.is_open());
        null_device.stream() << "ignored";
        EXPECT_TRUE(null_device.commit());
    }
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Small enough to stay in the buffers until the commit.
    ReplacingFile through_file("/dev/full");
    ASSERT_TRUE(through_file.write("x", 1));
    EXPECT_FALSE(through_file.commit());
    EXPECT_EQ(through_file.error_code, ENOSPC);
    ReplacingFile through_stream("/dev/full");
    through_stream.stream() << "x";
    EXPECT_FALSE(through_stream.commit());
    EXPECT_EQ(through_stream.error_code, ENOSPC);
    // Moving a finished regular file over the path would have turned the device into an ordinary
    // file.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Whether a writer has opened the FIFO since `reader` (opened without
// blocking) was: the reader then sees a hang-up once that writer closed.
bool writer_came(int reader) {
    // poll() reports POLLHUP whether asked for or not, and the timeout of 0 makes this a look at
    // the present state without waiting.
    pollfd entry{reader, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP);
}

TEST(ReplacingFile, FifosGetTheWholeOutputOrNothing) {
    Scratch dir;
    const fs::path fifo = dir.path / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, which comes only with the commit
    // further down in this same thread.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Written aside: the output seeks as in a file; the FIFO is opened only
    // by the commit, and gets every byte.
    {
        ReplacingFile file(fifo);
        ASSERT_TRUE(file.is_open());
        std::iostream& out = file.stream();
        out << "0123456789";
        out.seekp(2);
        out << "ab";
        out.seekp(0, std::ios::end);
        const std::string large(200000, 'z');
        out.write(large.data(), static_cast<std::streamsize>(large.size()));
        EXPECT_FALSE(writer_came(reader));
        // More than the pipe holds: the bytes are taken while the commit runs.
        std::string received;
        // Must be running before the commit: with nobody reading, a full pipe would block the
        // writer for good. The loop ends when read() returns 0 after the writer has closed, or
        // after ten seconds without any event, so a commit that never opens the FIFO does not hang
        // the test.
        std::thread drain([&] {
            char block[4096];
            pollfd entry{reader, POLLIN, 0};
            while (::poll(&entry, 1, 10000) > 0) {
                const ssize_t got = ::read(reader, block, sizeof block);
                if (got <= 0) break;
                received.append(block, static_cast<size_t>(got));
            }
        });
        EXPECT_TRUE(file.commit()) << std::strerror(file.error_code);
        // The join comes before `received` is read, as the string has no lock of its own.
        drain.join();
        EXPECT_EQ(received, "01ab456789" + large);
    }
    // A new descriptor is needed because the first reader has already seen a writer come and go
    // and would keep reporting the hang-up.
    const int next_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(next_reader, 0);
    // A write given up, failed or stopped before its hand-over never opens
    // the FIFO: its reader goes on waiting instead of getting part of a file.
    {
        ReplacingFile discarded(fifo);
        discarded.stream() << "part";
        discarded.discard();
        ReplacingFile failed(fifo);
        failed.stream() << "part";
        // Stands in for a failed write: the commit has to look at the stream's state and not only
        // at its own errors.
        failed.stream().setstate(std::ios::badbit);
        EXPECT_FALSE(failed.commit());
        ReplacingFile stopped(fifo);
        stopped.stream() << "part";
        InterruptCheck interrupt([] { return true; }, 1);
        int released = 0;
        // The hook counts its calls and runs the wait it is handed. The commit is expected to go
        // through it exactly once, even though the interrupt condition is true from the start.
        interrupt.set_release([&](const InterruptCheck::Wait& wait) {
            ++released;
            wait(interrupt);
        });
        EXPECT_FALSE(stopped.commit(&interrupt));
        EXPECT_TRUE(stopped.interrupted() && interrupt.stopped());
        EXPECT_EQ(stopped.error_code, EINTR);
        EXPECT_EQ(released, 1);
    }
    // Checked after the block has closed, so the destructors of all three objects are covered as
    // well.
    EXPECT_FALSE(writer_came(next_reader));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.fifo"});
    ::close(next_reader);
    ::close(reader);
}

TEST(ReplacingFile, WritesCutShortFailTheCommit) {
    Scratch dir;
    const fs::path target = dir.path / "old.bin";
    write_all(target, "old");
    const std::string block(1 << 15, 'x');
    for (int use_stream : {0, 1}) {
        ReplacingFile file(target);
        {
            // The commit stays inside this block so that it runs under the limit too. The results
            // of the writes are ignored on purpose, as buffering decides whether a write or only
            // the commit notices the failure.
            FileSizeLimit limit(5000);
            for (int i = 0; i < 4; ++i) {
                if (use_stream)
                    file.stream() << block;
                else
                    file.write(block.data(), block.size());
            }
            EXPECT_FALSE(file.commit());
        }
        EXPECT_EQ(file.error_code, EFBIG) << std::strerror(file.error_code);
        // Where the output stopped.
        EXPECT_EQ(file.error_offset, 5000u) << use_stream;
        EXPECT_EQ(read_all(target), "old");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.bin"});
    }
}

TEST(ReplacingFile, StreamSeeksWithinTheOutput) {
    Scratch dir;
    const fs::path target = dir.path / "seek.bin";
    ReplacingFile file(target);
    std::iostream& out = file.stream();
    out << "0123456789";
    EXPECT_EQ(out.tellp(), std::streampos(10));
    out.seekp(2);
    out << "ab";
    // Writing after a seek overwrites and does not insert: two bytes from position 2 end at 4, and
    // the output is still 10 bytes long.
    EXPECT_EQ(out.tellp(), std::streampos(4));
    // Without this seek the large block would start at 4 and overwrite "456789". From the end the
    // position comes to 10 + 100000 + 3 = 100013.
    out.seekp(0, std::ios::end);
    const std::string large(100000, 'z');
    out.write(large.data(), static_cast<std::streamsize>(large.size()));
    out << "end";
    EXPECT_EQ(out.tellp(), std::streampos(100013));
    ASSERT_TRUE(out.good());
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(read_all(target), "01ab456789" + large + "end");
}

}  // namespace
}  // namespace zelk
