// The GDSII library writer driven directly: exact UNITS reals for several
// grids, and the refusals that leave no file behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentExport.hpp"
#include "geometry/Rectangle.hpp"
#include "layout/GdsFileWriter.hpp"
#include "layout_support.hpp"

using namespace zelk;

namespace {

// A file that cannot be opened reads as an empty vector, so the size check in the first test
// reports it instead of a crash.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The caller must keep begin + count within bytes, since nothing here checks it.
std::string hex(const std::vector<uint8_t>& bytes, size_t begin, size_t count) {
    std::string text;
    char digits[3];
    for (size_t i = begin; i < begin + count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

// Payload of the first record of a type.
size_t record_payload(const std::vector<uint8_t>& bytes, uint8_t type) {
    // A record starts with a four-byte header: a 16-bit big-endian length that counts the header
    // too, then a type byte. The loop needs a whole header in view before it reads one.
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const size_t length = bytes[at] << 8 | bytes[at + 1];
        if (bytes[at + 2] == type) return at + 4;
        // A length below 4 cannot step past its own header, and a length of 0 would stay on the
        // same spot for ever.
        if (length < 4) break;
        at += length;
    }
    // Not found is the size of the data, which the caller's bounds check then turns into a
    // failure.
    return bytes.size();
}

}  // namespace

TEST(GdsLibraryWriter, UnitsAreTheExactGridRatios) {
    layout::ScratchDirectory directory("gds_units");
    const std::pair<int64_t, std::string> cases[] = {
        {100, "3E4189374BC6A7F03944B82FA09B5A53"},
        {5, "3D346DC5D63886593836F9BFB3AF7B75"},
        {1, "3CA7C5AC471B478437AFEBFF0BCB24AB"},
        {7, "3D49667B5F1BEF4A384CF73F9528E00B"},
    };
    for (const auto& [grid, expected] : cases) {
        const auto path = directory.path / ("units" + std::to_string(grid) + ".gds");
        Settings settings;
        settings.grid = grid;
        ErrorHandler error;
        ASSERT_TRUE(layout::write_gdsii_file(path.string(), {}, true, 0, "LIB", {}, settings, error))
            << error.message;
        const auto bytes = file_bytes(path);
        const size_t units = record_payload(bytes, 0x03);
        // The payload is two eight-byte reals back to back, and hex reads them without a check of
        // its own.
        ASSERT_LE(units + 16, bytes.size());
        EXPECT_EQ(hex(bytes, units, 16), expected) << grid;
    }
}

TEST(GdsLibraryWriter, RefusalsCreateNoFile) {
    layout::ScratchDirectory directory("gds_refusals");
    const auto path = directory.path / "refused.gds";
    auto leaf = std::make_shared<Component>("leaf", nullptr);
    auto top = std::make_shared<Component>("top", nullptr);
    top->references.push_back(std::make_shared<Reference>(leaf));

    // A placed component missing from the name map.
    std::vector<std::shared_ptr<Component>> list{top};
    // Only top is listed, so leaf, which top places, is the entry the writer cannot find.
    ExportSeenMap seen{{top.get(), top}};
    ErrorHandler missing;
    EXPECT_FALSE(layout::write_gdsii(path.string(), list, seen, true, 0, "LIB", Settings{}, missing));
    EXPECT_EQ(missing.message, "GDSII reference target was not prepared for export");
    EXPECT_FALSE(std::filesystem::exists(path));

    // A grid below one database unit.
    Settings settings;
    settings.grid = 0;
    ErrorHandler no_grid;
    EXPECT_FALSE(layout::write_gdsii_file(path.string(), {top.get()}, true, 0, "LIB", {}, settings, no_grid));
    EXPECT_EQ(no_grid.message, "GDSII export requires a positive grid");
    EXPECT_FALSE(std::filesystem::exists(path));

    // A cycle through copies made for the pre-export function.
    leaf->references.push_back(std::make_shared<Reference>(top));
    int calls = 0;
    PreExportFunction count = [&](const std::shared_ptr<Component>&) { return ++calls > 0; };
    ErrorHandler cyclic;
    EXPECT_FALSE(layout::write_gdsii_file(path.string(), {top.get()}, true, 0, "LIB", count, Settings{}, cyclic));
    // Two components, two calls: coming back to top through leaf does not call the function again.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(cyclic.message, "Dependency cycle found: component 'top' places itself.");
    EXPECT_FALSE(std::filesystem::exists(path));
    // Undoes the back reference, so that top and leaf no longer place each other when their shared
    // pointers go out of scope.
    leaf->references.clear();
}
