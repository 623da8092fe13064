/*
 * Builds small trees of real folders, files and symbolic links in the temporary folder and runs
 * resolve_links and make_directories on them. Resolution is compared with
 * std::filesystem::canonical, or with an errno value where a path leads nowhere. Folder making is
 * judged by the returned code and by what then exists on disk. Both tests use the same folder
 * name, so each clears it before building and removes it at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "object/SymbolicLinks.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Paths without a refused link resolve as std::filesystem::canonical
// resolves them: every link, ".", ".." and repeated separator on the way.
TEST(SymbolicLinks, ResolvedAsCanonicalWhereTheRuleAllows) {
    const fs::path dir = fs::temp_directory_path() / ("symbolic_links_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
    fs::create_directory_symlink("a/b", dir / "to_b");
    fs::create_directory_symlink(dir / "a", dir / "a" / "b" / "up");
    fs::create_symlink("../to_b/file", dir / "a" / "relative");
    // Resolves in several hops: to_b leads to a/b, up back to a, and relative through ../to_b/file
    // to a/b/file.
    fs::create_symlink("to_b/up/relative", dir / "chain");
    fs::create_symlink("loop", dir / "loop");
    const fs::path cwd = fs::current_path();
    // The relative paths below start from this folder. The old one is restored before the tree is
    // deleted.
    fs::current_path(dir / "a");
    // ".." applies after a link is followed: to_b/.. is a, not the folder holding to_b, so
    // to_b/../b/file exists.
    for (const fs::path& path :
         {dir / "chain", dir / "to_b" / ".." / "b" / "file", dir / "to_b" / "up" / "b" / "." / "file",
          dir / "a" / "b" / "up" / ".." / "to_b", fs::path("relative"), fs::path("../chain"),
          fs::path(dir.string() + "//a///b/")}) {
        // Starting at -1 shows that success writes 0 itself.
        int code = -1;
        fs::path refused;
        EXPECT_EQ(resolve_links(path, code, refused), fs::canonical(path)) << path;
        EXPECT_EQ(code, 0) << path;
        EXPECT_TRUE(refused.empty());
    }
    // The trailing separator after chain asks for a folder, but the chain ends at a file, hence
    // ENOTDIR.
    const struct {
        fs::path path;
        int code;
    } failures[] = {
        {dir / "missing" / "x", ENOENT},
        {dir / "a" / "b" / "file" / "x", ENOTDIR},
        {dir / "chain" / "", ENOTDIR},
        {dir / "loop", ELOOP},
    };
    for (const auto& [path, expected] : failures) {
        int code = 0;
        fs::path refused;
        EXPECT_TRUE(resolve_links(path, code, refused).empty()) << path;
        EXPECT_EQ(code, expected) << path;
    }
    fs::current_path(cwd);
    fs::remove_all(dir);
}

// Missing folders are made where the links lead, outermost first; a link
// the rule refuses, or a file on the way, makes nothing.
TEST(SymbolicLinks, FoldersAreMadeWhereTheRuleLeads) {
    const fs::path dir = fs::temp_directory_path() / ("symbolic_links_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    fs::create_directory_symlink("real", dir / "link");
    // The target does not exist yet, so making this path must create real/deep/er and not fail on
    // the link itself.
    fs::create_symlink("real/deep/er", dir / "dangling");
    std::ofstream(dir / "file") << "x";
    const struct {
        fs::path path, made;
        int code;
    } cases[] = {
        {dir / "link" / "a" / "b", dir / "real" / "a" / "b", 0},
        {dir / "dangling", dir / "real" / "deep" / "er", 0},
        {dir / "link" / "a" / "b" / "", dir / "real" / "a" / "b", 0},
        {dir / "file" / "a", {}, ENOTDIR},
        {dir / "file", {}, ENOTDIR},
    };
    for (const auto& [path, made, expected] : cases) {
        fs::path refused;
        EXPECT_EQ(make_directories(path, 0700, refused), expected) << path;
        if (!made.empty()) EXPECT_TRUE(fs::is_directory(made)) << path;
    }
    // Giving the link to another owner needs root, so other users skip this part.
    if (::geteuid() == 0) {
        fs::create_directory(dir / "shared");
        fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
        fs::create_directory_symlink(dir / "real", dir / "shared" / "planted");
        // lchown changes the link and not the folder it points to. A link owned by a user other
        // than the sticky, world-writable folder's owner is the refused case.
        ASSERT_EQ(::lchown((dir / "shared" / "planted").c_str(), 54321, 54321), 0);
        fs::path refused;
        EXPECT_EQ(make_directories(dir / "shared" / "planted" / "new" / "x", 0700, refused), EACCES);
        EXPECT_EQ(refused, dir / "shared" / "planted");
        EXPECT_FALSE(fs::exists(dir / "real" / "new"));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk
