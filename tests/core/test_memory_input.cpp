#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "files/MemoryInput.hpp"
#include "files/QlfPrimitives.hpp"
#include "files_support.hpp"
#include "geometry/ContourFiles.hpp"
#include "geometry/Polygon.hpp"

using namespace zelk;

namespace {

const std::string file_bytes("\x00\x01\x7f qlf bytes \xff\x80", 16);

struct Step {
    const char* name;
    std::function<long long(std::iostream&)> run;
};

long long position(std::streampos p) { return static_cast<long long>(std::streamoff(p)); }

// Point lists decode the portable way while it lives, the fastest way after.
struct PortableDecoding {
    explicit PortableDecoding(bool portable) { use_portable_point_decoder(portable); }
    ~PortableDecoding() { use_portable_point_decoder(false); }
};

// A polygon record of `bytes` loaded from a file on disk, which decodes in
// place from memory, and from a stream of the same bytes.
struct LoadedBothWays {
    std::shared_ptr<Polygon> from_memory, from_stream;
};

LoadedBothWays load_both_ways(const std::string& bytes, uint64_t offset, const Settings& settings,
                              ErrorHandler& error) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("zelk_memory_polygon_" + std::to_string(reinterpret_cast<uintptr_t>(&error)) + ".qlf");
    std::ofstream(path, std::ios::binary) << bytes;
    QlfStream from_file(path.string(), AbstractQlfStream::read_mode, error);
    std::filesystem::remove(path);
    EXPECT_NE(from_file.memory_input(), nullptr);
    from_file.settings = settings;
    LoadedBothWays loaded;
    loaded.from_memory = from_file.load_object<Polygon>(offset, true, "Polygon", error);
    loaded.from_stream = qlf_load<Polygon>(bytes, offset, error, settings);
    return loaded;
}

}  // namespace

// Every step gives what a string stream opened for input gives, value and
// state alike: the readers rely on those states to find truncated records.
TEST(MemoryInput, BehavesAsAnInputStringStream) {
    const Step steps[] = {
        {"tellg at start", [](std::iostream& s) { return position(s.tellg()); }},
        {"read 4", [](std::iostream& s) { char b[4] = {}; s.read(b, 4); return s.gcount() * 1000 + b[3]; }},
        {"tellg", [](std::iostream& s) { return position(s.tellg()); }},
        {"seekg back one", [](std::iostream& s) { s.seekg(-1, std::ios::cur); return position(s.tellg()); }},
        {"get", [](std::iostream& s) { return static_cast<long long>(s.get()); }},
        {"unget", [](std::iostream& s) { s.unget(); return static_cast<long long>(s.peek()); }},
        {"seekg to the end", [](std::iostream& s) { s.seekg(0, std::ios::end); return position(s.tellg()); }},
        {"peek at the end", [](std::iostream& s) { return static_cast<long long>(s.peek()); }},
        {"get past the end", [](std::iostream& s) { return static_cast<long long>(s.get()); }},
        {"tellg after the end", [](std::iostream& s) { return position(s.tellg()); }},
        {"clear", [](std::iostream& s) { s.clear(); return 0LL; }},
        {"seekg beyond the end", [](std::iostream& s) { s.seekg(17); return position(s.tellg()); }},
        {"clear again", [](std::iostream& s) { s.clear(); return 0LL; }},
        {"seekg before the start", [](std::iostream& s) { s.seekg(-1, std::ios::beg); return 0LL; }},
        {"clear a third time", [](std::iostream& s) { s.clear(); return 0LL; }},
        {"seekg 5", [](std::iostream& s) { s.seekg(5); return position(s.tellg()); }},
        {"buffer seek, default modes",
         [](std::iostream& s) { return position(s.rdbuf()->pubseekoff(2, std::ios::cur)); }},
        {"buffer seek, output only",
         [](std::iostream& s) { return position(s.rdbuf()->pubseekoff(0, std::ios::beg, std::ios::out)); }},
        {"in_avail", [](std::iostream& s) { return static_cast<long long>(s.rdbuf()->in_avail()); }},
        {"read more than is left", [](std::iostream& s) { char b[32] = {}; s.read(b, 32); return s.gcount(); }},
        {"clear before writing", [](std::iostream& s) { s.clear(); return 0LL; }},
        {"write", [](std::iostream& s) { s.write("x", 1); return 0LL; }},
        {"tellp", [](std::iostream& s) { s.clear(); return position(s.tellp()); }},
    };
    MemoryInputStream ours(file_bytes);
    std::stringstream peer(file_bytes, std::ios::in | std::ios::binary);
    for (const Step& step : steps) {
        EXPECT_EQ(step.run(ours), step.run(peer)) << step.name;
        EXPECT_EQ(ours.rdstate(), peer.rdstate()) << step.name;
    }
}

TEST(MemoryInput, DirectAccessFollowsTheStream) {
    MemoryInputStream stream(file_bytes);
    MemoryInputBuffer& buffer = stream.buffer();
    EXPECT_EQ(buffer.available(), file_bytes.size());
    stream.seekg(3);
    EXPECT_EQ(buffer.position(), 3u);
    EXPECT_EQ(buffer.next()[0], 0x20);
    buffer.skip(file_bytes.size() - 4);
    EXPECT_EQ(position(stream.tellg()), static_cast<long long>(file_bytes.size() - 1));
    EXPECT_EQ(stream.get(), 0x80);
    EXPECT_EQ(buffer.available(), 0u);
    // An empty file is an input at its end.
    MemoryInputStream empty{std::string()};
    EXPECT_EQ(empty.buffer().available(), 0u);
    EXPECT_EQ(empty.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(empty.eof());
}

// A design file read from disk is decoded in place from memory, a stream's
// bytes one varint at a time: both give the same points, for coordinate
// steps of every encoded width, up to the last point before the file's
// tables, where fewer bytes remain than a point can take.
TEST(MemoryInput, PointListsReadFromAFileAsFromAStream) {
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable decoding" : "fastest decoding");
        const PortableDecoding decoding(portable);
        Contour outer;
        int64_t x = 0;
        for (int bits = 0; bits <= 61; ++bits) {
            const int64_t step = (int64_t{1} << bits) + bits;
            outer.push_back({x, bits % 2 ? -step : step});
            x += bits % 3 == 0 ? 1 : step;
            if (x > (int64_t{1} << 61)) x = -x;
        }
        auto polygon = std::make_shared<Polygon>(outer, 1, Polygon::OnGrid{});
        ErrorHandler error;
        uint64_t offset = 0;
        const std::string bytes = qlf_file([&](QlfStream& s) { offset = s.store_object(polygon, true, error); }, error);
        ASSERT_TRUE(error.ok()) << error.message;

        const auto path = std::filesystem::temp_directory_path() /
                          ("zelk_memory_points_" + std::to_string(reinterpret_cast<uintptr_t>(&error)) + ".qlf");
        // Read on the finest grid, so that no point moves.
        Settings finest;
        finest.grid = 1;
        const auto load_from_file = [&](const std::string& file_bytes, ErrorHandler& load_error) {
            std::ofstream(path, std::ios::binary) << file_bytes;
            QlfStream from_file(path.string(), AbstractQlfStream::read_mode, load_error);
            std::filesystem::remove(path);
            EXPECT_NE(from_file.memory_input(), nullptr);
            from_file.settings = finest;
            return from_file.load_object<Polygon>(offset, true, "Polygon", load_error);
        };
        auto from_memory = load_from_file(bytes, error);
        auto from_stream = qlf_load<Polygon>(bytes, offset, error, finest);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_TRUE(from_memory && from_stream);
        EXPECT_EQ(from_stream->vertices(), from_memory->vertices());
        EXPECT_EQ(from_memory->vertices(), polygon->vertices());

        // A count of points beyond the record runs through the file's tables
        // and off its end: the in-place loop hands over to the checked one near
        // the end, and both paths refuse the record alike.
        const size_t count_at = bytes.find(std::string("\x3e\x00\x02", 3), offset);
        ASSERT_NE(count_at, std::string::npos);
        std::string inflated = bytes;
        inflated[count_at] = '\x7f';
        ErrorHandler memory_error, stream_error;
        EXPECT_FALSE(load_from_file(inflated, memory_error));
        EXPECT_FALSE(qlf_load<Polygon>(inflated, offset, stream_error, finest));
        EXPECT_TRUE(memory_error.has_error());
        EXPECT_EQ(memory_error.message, stream_error.message);
    }
}

// Polygons snap to the reader's grid as their points are decoded: what loads,
// from memory or from a stream, is what the snapping constructor makes of the
// stored points.
TEST(MemoryInput, PolygonsLoadSnappedToTheReadersGrid) {
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable decoding" : "fastest decoding");
        const PortableDecoding decoding(portable);
        std::vector<Contour> contours;
        // Long runs of steps of one byte length, broken now and then by a longer
        // or shorter one, across many blocks of decoded points.
        Contour spiral;
        int64_t x = 0, y = 0;
        for (int i = 0; i < 1000; ++i) {
            const int64_t step = i % 97 == 0 ? int64_t{1} << (i % 45) : 300 + i % 7 * 40;
            x += i % 2 ? step : -step / 3;
            y += i % 3 ? step / 2 : -step;
            spiral.push_back({x, y});
        }
        contours.push_back(spiral);
        // Off-grid points, neighbours that snap together, and a last point that
        // snaps onto the first.
        contours.push_back({{0, 0}, {149, 0}, {151, 0}, {1000, 49}, {1000, 1000}, {51, 1049}, {-49, 30}});
        // Far out, where the wide snapping path takes over.
        const int64_t big = int64_t{1} << 61;
        contours.push_back({{-big, -big}, {big, -big + 1}, {big + 12345, big}, {-big - 7, big + 99}});
        // The same far out, long enough to decode by runs.
        Contour far;
        for (int64_t i = 0; i < 40; ++i) far.push_back({big - i * 1001, (i % 2 ? big : -big) + i * 77});
        contours.push_back(far);
        // Runs of every shape that decodes by runs (x and y varints of 1 to
        // 7 bytes, 2 to 8 together), each cut by a point of another shape
        // after 8 to 17 points.
        const auto step_of = [](int extra, int64_t i) -> int64_t {
            if (extra == 0) return i % 5 == 0 ? 0 : (i % 2 ? 3 : -7);
            const auto magnitude = static_cast<int64_t>(qlf_encoding::varint_bias[extra - 1] / 2) + 11 + i % 13;
            return i % 2 ? magnitude : -magnitude;
        };
        Contour runs;
        x = 0;
        y = 0;
        for (int extra_x = 0; extra_x <= 6; ++extra_x)
            for (int extra_y = 0; extra_x + extra_y <= 6; ++extra_y)
                for (int64_t cut = 8; cut < 18; ++cut) {
                    for (int64_t i = 0; i < cut; ++i) {
                        x += step_of(extra_x, i);
                        y += step_of(extra_y, i + 1);
                        runs.push_back({x, y});
                    }
                    x += step_of(extra_x == 0 ? 1 : 0, cut);
                    y += step_of(extra_y, cut);
                    runs.push_back({x, y});
                }
        contours.push_back(runs);

        for (int64_t grid : {int64_t{1}, int64_t{2}, int64_t{100}, int64_t{7}, int64_t{1} << 40})
            for (size_t c = 0; c < contours.size(); ++c) {
                auto stored = std::make_shared<Polygon>(contours[c], 1, Polygon::OnGrid{});
                ErrorHandler error;
                uint64_t offset = 0;
                const std::string bytes =
                    qlf_file([&](QlfStream& s) { offset = s.store_object(stored, true, error); }, error);
                ASSERT_TRUE(error.ok()) << error.message;
                Settings settings;
                settings.grid = grid;
                const Polygon expected(contours[c], {}, grid);
                const auto [from_memory, from_stream] = load_both_ways(bytes, offset, settings, error);
                ASSERT_TRUE(error.ok()) << error.message;
                ASSERT_TRUE(from_memory && from_stream);
                EXPECT_EQ(from_memory->vertices(), expected.vertices()) << grid << " " << c;
                EXPECT_EQ(from_stream->vertices(), expected.vertices()) << grid << " " << c;
                EXPECT_EQ(from_memory->on_grid(grid), expected.on_grid(grid)) << grid << " " << c;
            }
    }
}

// A long point list decoded in place skips the search for repeated points
// only when none can be there. Files from elsewhere may hold a step of zero,
// written as +0 or as -0, or a last point equal to the first: those points
// are dropped as the cleaning constructor drops them.
TEST(MemoryInput, RepeatedPointsOfAStoredListAreDropped) {
    const int64_t marked_step = 1234500;
    // A step of zero after the marked step, or the first point again at the end.
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closing repeat" : "step of zero");
        // Off the origin, whose first step of zero would call for the search anyway.
        Contour stored{{100, 200}};
        for (int64_t i = 1; i < 40; ++i) {
            const Point last = stored.back();
            if (i == 20 && !closing) {
                stored.push_back({last[0] + marked_step, last[1]});
                stored.push_back(stored.back());
            } else {
                stored.push_back({last[0] + (i % 2 ? 300 : 0), last[1] + (i % 2 ? 0 : 500)});
            }
        }
        if (closing) stored.push_back(stored.front());
        // Taken as it is, repeats and all, so that the file holds them.
        auto polygon = std::make_shared<Polygon>(stored, 1, Polygon::Cleaned{});
        ErrorHandler error;
        uint64_t offset = 0;
        const std::string bytes = qlf_file([&](QlfStream& s) { offset = s.store_object(polygon, true, error); }, error);
        ASSERT_TRUE(error.ok()) << error.message;
        std::vector<std::string> variants{bytes};
        if (!closing) {
            // The zero step after the marked one, rewritten as two negative zeros.
            char code[9];
            std::string marked(code, qlf_encoding::encode_varint(qlf_encoding::signed_varint_code(marked_step), code));
            marked += std::string("\x00\x00\x00", 3);
            const size_t at = bytes.find(marked, offset);
            ASSERT_NE(at, std::string::npos);
            variants.push_back(bytes);
            variants.back().replace(at + marked.size() - 2, 2, "\x01\x01");
        }
        const Polygon expected(stored, {}, 1);
        ASSERT_EQ(expected.vertices().size(), stored.size() - 1);

        for (bool portable : {false, true}) {
            SCOPED_TRACE(portable ? "portable decoding" : "fastest decoding");
            const PortableDecoding decoding(portable);
            for (const std::string& file_bytes : variants)
                for (int64_t grid : {int64_t{1}, int64_t{100}}) {
                    Settings settings;
                    settings.grid = grid;
                    const auto [from_memory, from_stream] = load_both_ways(file_bytes, offset, settings, error);
                    ASSERT_TRUE(error.ok()) << error.message;
                    ASSERT_TRUE(from_memory && from_stream);
                    EXPECT_EQ(from_memory->vertices(), expected.vertices()) << grid;
                    EXPECT_EQ(from_stream->vertices(), expected.vertices()) << grid;
                }
        }
    }
}
