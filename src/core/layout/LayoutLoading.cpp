#include "layout/LayoutLoading.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "layout/CompactZelkBuilder.hpp"
#include "layout/EventSink.hpp"
#include "layout/GdsReader.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasReaderDriver.hpp"

namespace zelk::layout {

namespace {

constexpr char format_context[] = "layout format";
constexpr std::string_view oasis_magic("%SEMI-OASIS\r\n", 13);
constexpr unsigned char gdsii_header[] = {0x00, 0x06, 0x00, 0x02};

bool refuse(const InputStream& input, ErrorHandler& error, const char* detail) {
    report_error(error, input.position, format_context, detail);
    return false;
}

}  // namespace

bool detect_format(InputStream& input, uint32_t& format, ErrorHandler& error) {
    format = unknown_format;
    unsigned char bytes[oasis_magic.size()];
    uint64_t count = 0;
    if (!input.peek(bytes, sizeof(bytes), count, error)) return false;
    const std::string_view start(reinterpret_cast<const char*>(bytes), count);
    const bool starts_like_oasis = oasis_magic.starts_with(start);
    if (count == 0) return refuse(input, error, "unrecognized content signature");
    if (count >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B)
        return refuse(input, error, "gzip input is not supported yet");
    if (count < 4)
        return refuse(input, error, starts_like_oasis ? "truncated OASIS magic" : "unrecognized content signature");
    if (std::memcmp(bytes, gdsii_header, sizeof(gdsii_header)) == 0) {
        format = gdsii_format;
        return true;
    }
    if (starts_like_oasis) {
        if (count < oasis_magic.size()) return refuse(input, error, "truncated OASIS magic");
        format = oasis_format;
        return true;
    }
    return refuse(input, error, "unrecognized content signature");
}

ComponentMap load_gdsii(InputStream& input, const std::filesystem::path& path,
                        std::shared_ptr<Properties>& library_properties, std::shared_ptr<Technology> technology,
                        const std::unordered_set<Layer>* layers, const std::vector<std::string>* cell_names,
                        bool compact, const std::string& temp_dir, const Settings& settings, ErrorHandler& error) {
    // The builder tests the placements for cycles itself: the GDSII reader
    // never asks.
    CompactZelkBuilder builder(std::move(technology), layers, cell_names, compact, true, &error, temp_dir, settings);
    if (!read_gdsii(input, path.string(), library_properties, builder, error, settings.grid)) return {};
    ComponentMap components = build_components(builder);
    builder.flush_notes(error);
    if (error.has_error()) return {};
    return components;
}

ComponentMap load_oasis(InputStream& input, const std::filesystem::path& path,
                        std::shared_ptr<Properties>& library_properties, std::shared_ptr<Technology> technology,
                        const std::unordered_set<Layer>* layers, const std::vector<std::string>* cell_names,
                        bool compact, const std::string& temp_dir, const Settings& settings, ErrorHandler& error) {
    CompactZelkBuilder builder(std::move(technology), layers, cell_names, compact, true, &error, temp_dir, settings);
    if (!read_oasis(input, path.string(), library_properties, builder, error, settings.grid)) return {};
    // The reader has asked has_reference_cycle already and refused a cycle.
    builder.detect_cycles = false;
    ComponentMap components = build_components(builder);
    builder.flush_notes(error);
    if (error.has_error()) return {};
    return components;
}

bool read_layout(const std::filesystem::path& path, detail::EventSink& sink,
                 std::shared_ptr<Properties>& library_properties, const Settings& settings, ErrorHandler& error) {
    FileInputStream input(path, error);
    if (!input.is_open()) return false;
    uint32_t format = unknown_format;
    if (!detect_format(input, format, error)) return false;
    if (format == oasis_format)
        return read_oasis(input, path.string(), library_properties, sink, error, settings.grid) && error.ok();
    return read_gdsii(input, path.string(), library_properties, sink, error, settings.grid) && error.ok();
}

}  // namespace zelk::layout

namespace zelk {

layout::ComponentMap load_layout(const std::filesystem::path& filename, LayoutImportOptions& options,
                                 ErrorHandler& error) {
    layout::FileInputStream input(filename, error);
    if (!input.is_open()) return {};
    uint32_t format = layout::unknown_format;
    if (!layout::detect_format(input, format, error)) return {};
    if (format == layout::oasis_format)
        return layout::load_oasis(input, filename, options.library_properties, options.technology, &options.layers,
                                  &options.cell_names, options.compact, options.temp_dir, options.settings, error);
    return layout::load_gdsii(input, filename, options.library_properties, options.technology, &options.layers,
                              &options.cell_names, options.compact, options.temp_dir, options.settings, error);
}

}  // namespace zelk
