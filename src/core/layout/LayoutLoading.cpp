/*
 * Turns a layout file, recognised by its first bytes, into components or into events for a
 * caller's sink. Control runs from the opened stream through detect_format to the reader of that
 * format, which feeds either the sink or a CompactZelkBuilder whose components are built once the
 * read has succeeded. On top of this, load_layout may give up a read whose repetitions expand too
 * far and start over from the first byte with compaction. Its attempts share the library
 * properties in the options, so these are reset before the file is read into components again.
 */
#include "layout/LayoutLoading.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "layout/CompactZelkBuilder.hpp"
#include "layout/EventSink.hpp"
#include "layout/ExpansionCount.hpp"
#include "layout/GdsReader.hpp"
#include "layout/LayoutContext.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasReaderDriver.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk::layout {

namespace {

constexpr char format_context[] = "layout format";
// All 13 bytes, line end included; the size of this view is also the number of bytes detect_format
// peeks at.
constexpr std::string_view oasis_magic("%SEMI-OASIS\r\n", 13);
constexpr unsigned char gdsii_header[] = {0x00, 0x06, 0x00, 0x02};

bool refuse(const InputStream& input, ErrorHandler& error, const char* detail) {
    report_error(error, input.position, format_context, detail);
    return false;
}

}  // namespace

// The order of the tests matters: each one relies on the byte count that the tests before it have
// established, and `format` stays unknown_format on every refusal.
bool detect_format(InputStream& input, uint32_t& format, ErrorHandler& error) {
    format = unknown_format;
    unsigned char bytes[oasis_magic.size()];
    uint64_t count = 0;
    if (!input.peek(bytes, sizeof(bytes), count, error)) return false;
    const std::string_view start(reinterpret_cast<const char*>(bytes), count);
    // Asks whether the magic begins with what was read, not the reverse, so a cut-off file still
    // matches: the five bytes "%SEMI" give true and are reported as truncated below. An empty view
    // is a prefix of anything, so a count of 0 must be refused before this result is used.
    const bool starts_like_oasis = oasis_magic.starts_with(start);
    if (count == 0) return refuse(input, error, "unrecognized content signature");
    // Tested before the four-byte minimum, so that even a two-byte file with this signature gets
    // the gzip message.
    if (count >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B)
        return refuse(input, error, "gzip input is not supported yet");
    // From here on at least four bytes are known to be read, which the memcmp below needs.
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

namespace {

// Reads a GDSII or OASIS file into components. With `expansion_limit`
// (without compaction only) a file whose element repetitions expand to that
// many shapes is given up: `compaction_wanted` is set and the result is empty.
ComponentMap load_file(uint32_t format, InputStream& input, const std::filesystem::path& path,
                       std::shared_ptr<Properties>& library_properties, std::shared_ptr<Technology> technology,
                       const std::unordered_set<Layer>* layers, const std::vector<std::string>* cell_names,
                       bool compact, uint64_t expansion_limit, bool& compaction_wanted, const std::string& temp_dir,
                       const Settings& settings, ErrorHandler& error, InterruptCheck* interrupt = nullptr) {
    CompactZelkBuilder builder(std::move(technology), layers, cell_names, compact, true, &error, temp_dir, settings);
    builder.compaction_expansion_limit = expansion_limit;
    builder.names_final = format == gdsii_format;
    // Only read_oasis takes the interrupt itself; a GDSII read can be stopped only through a
    // stream that was opened with one.
    const bool read = format == oasis_format
                          ? read_oasis(input, path.string(), library_properties, builder, error, settings.grid,
                                       interrupt)
                          : read_gdsii(input, path.string(), library_properties, builder, error, settings.grid);
    // Handed out before the outcome is judged, because a read given up for compaction also ends
    // with an empty map, and this flag is what lets load_layout tell it from a failure.
    compaction_wanted = builder.compaction_wanted;
    ComponentMap components;
    if (read && !compaction_wanted) {
        // The OASIS reader has asked has_reference_cycle already and refused
        // a cycle; the GDSII reader never asks, so the builder tests for one.
        if (format == oasis_format) builder.detect_cycles = false;
        components = build_components(builder);
        builder.flush_notes(error);
        // Building and flushing the notes can record errors after a good read, so success is
        // tested again here. Whatever was built is dropped, which keeps the rule that a failed
        // load gives an empty map.
        if (error.has_error()) {
            components.clear();
            builder.received = {};
        } else {
            link_source_library(components, library_properties);
        }
    }
    return components;
}

}  // namespace

ComponentMap load_gdsii(InputStream& input, const std::filesystem::path& path,
                        std::shared_ptr<Properties>& library_properties, std::shared_ptr<Technology> technology,
                        const std::unordered_set<Layer>* layers, const std::vector<std::string>* cell_names,
                        bool compact, const std::string& temp_dir, const Settings& settings, ErrorHandler& error) {
    // With limit 0 the read is never given up for compaction, so the flag is required by load_file
    // but not looked at.
    bool compaction_wanted = false;
    return load_file(gdsii_format, input, path, library_properties, std::move(technology), layers, cell_names,
                     compact, 0, compaction_wanted, temp_dir, settings, error);
}

ComponentMap load_oasis(InputStream& input, const std::filesystem::path& path,
                        std::shared_ptr<Properties>& library_properties, std::shared_ptr<Technology> technology,
                        const std::unordered_set<Layer>* layers, const std::vector<std::string>* cell_names,
                        bool compact, const std::string& temp_dir, const Settings& settings, ErrorHandler& error) {
    bool compaction_wanted = false;
    return load_file(oasis_format, input, path, library_properties, std::move(technology), layers, cell_names,
                     compact, 0, compaction_wanted, temp_dir, settings, error);
}

bool read_layout(const std::filesystem::path& path, detail::EventSink& sink,
                 std::shared_ptr<Properties>& library_properties, const Settings& settings, ErrorHandler& error,
                 InterruptCheck* interrupt) {
    FileInputStream input(path, error, interrupt);
    if (!input.is_open()) return false;
    uint32_t format = unknown_format;
    if (!detect_format(input, format, error)) return false;
    // The reader's own true is not enough: the handler must be free of errors as well.
    if (format == oasis_format)
        return read_oasis(input, path.string(), library_properties, sink, error, settings.grid, interrupt) &&
               error.ok();
    return read_gdsii(input, path.string(), library_properties, sink, error, settings.grid) && error.ok();
}

}  // namespace zelk::layout

namespace zelk {

layout::ComponentMap load_layout(const std::filesystem::path& filename, LayoutImportOptions& options,
                                 ErrorHandler& error) {
    InterruptCheck* interrupt = options.interrupt;
    // Every call opens the file anew and recognises it again, so each attempt starts at the first
    // byte. Errors go to the handler passed in rather than to the captured `error`, which is what
    // allows an attempt to be discarded.
    auto load = [&](bool compact, uint64_t expansion_limit, bool& compaction_wanted, ErrorHandler& handler) {
        layout::FileInputStream input(filename, handler, interrupt);
        if (!input.is_open()) return layout::ComponentMap{};
        uint32_t format = layout::unknown_format;
        if (!layout::detect_format(input, format, handler)) return layout::ComponentMap{};
        return layout::load_file(format, input, filename, options.library_properties, options.technology,
                                 &options.layers, &options.cell_names, compact, expansion_limit, compaction_wanted,
                                 options.temp_dir, options.settings, handler, interrupt);
    };
    // Once the caller has stopped the read, nothing is read again and the
    // interruption is what the load reports, whatever a reader recorded on
    // its way out.
    auto stopped = [&] {
        if (!interrupt || !interrupt->stopped()) return false;
        interrupt->report(error, "Loading '" + filename.string() + "'");
        error.raised = true;
        return true;
    };
    bool compaction_wanted = false;
    // A caller that asks for compaction outright gets no limit, as there is nothing to fall back
    // to.
    const uint64_t limit = options.compact ? 0 : options.compact_above_expanded;
    // A read given up for compaction leaves nothing behind: its handler
    // (with the refusal the reader made of it) is dropped.
    auto attempt_with = [&](uint64_t expansion_limit) {
        // Working on a copy keeps what `error` held before the attempt, whether or not the attempt
        // replaces it. An interrupted attempt is kept even when it wanted compaction, since no
        // later read follows it.
        ErrorHandler attempt = error;
        layout::ComponentMap components = load(options.compact, expansion_limit, compaction_wanted, attempt);
        if (!compaction_wanted || (interrupt && interrupt->stopped())) error = std::move(attempt);
        return components;
    };
    // A read that expands repetitions holds every shape made until it gives
    // up: up to the limit, hundreds of MiB from a small file. It gives up
    // early instead, and a pass that keeps nothing counts the rest.
    constexpr uint64_t probe_limit = uint64_t{1} << 12;
    bool reached = false;
    // With a limit of 1,000,000, a file expanding to 3,000 shapes is returned by the probe. One
    // expanding to 500,000 fails the probe, is counted, and is read again under the full limit.
    // One expanding to 2,000,000 is counted as reached and goes straight to compaction. A limit of
    // 4,096 or less skips the probe.
    if (limit > probe_limit) {
        layout::ComponentMap components = attempt_with(probe_limit);
        if (stopped()) return {};
        if (!compaction_wanted) return components;
        components.clear();
        options.library_properties.reset();
        // A count that fails decides nothing: the full read below then runs and reports any error
        // itself.
        if (!layout::count_repetition_expansions(filename, options.layers, limit, options.settings, reached,
                                                 interrupt))
            reached = false;
        if (stopped()) return {};
    }
    if (!reached) {
        layout::ComponentMap components = attempt_with(limit);
        if (stopped()) return {};
        if (!compaction_wanted) return components;
    }
    // Last resort, so it writes straight into `error`. The reset removes properties left by the
    // attempt that was given up.
    options.library_properties.reset();
    layout::ComponentMap components = load(true, 0, compaction_wanted, error);
    if (stopped()) return {};
    return components;
}

}  // namespace zelk
