#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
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
    fs::create_symlink("to_b/up/relative", dir / "chain");
    fs::create_symlink("loop", dir / "loop");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir / "a");
    for (const fs::path& path :
         {dir / "chain", dir / "to_b" / ".." / "b" / "file", dir / "to_b" / "up" / "b" / "." / "file",
          dir / "a" / "b" / "up" / ".." / "to_b", fs::path("relative"), fs::path("../chain"),
          fs::path(dir.string() + "//a///b/")}) {
        int code = -1;
        fs::path refused;
        EXPECT_EQ(resolve_links(path, code, refused), fs::canonical(path)) << path;
        EXPECT_EQ(code, 0) << path;
        EXPECT_TRUE(refused.empty());
    }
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

}  // namespace
}  // namespace zelk
