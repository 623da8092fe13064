#pragma once
// Layout files in: recognising the format by content, reading a GDSII or
// OASIS file into components, and reading any layout file into a caller's sink.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"
#include "object/Settings.hpp"

namespace zelk {
class Component;
class InterruptCheck;
class Technology;
}  // namespace zelk

namespace zelk::layout {

class InputStream;
namespace detail {
class EventSink;
}

// Components of one loaded file by unique cell name.
using ComponentMap = std::unordered_map<std::string, std::shared_ptr<Component>>;

// Format codes of detect_format.
inline constexpr uint32_t unknown_format = 0;
inline constexpr uint32_t gdsii_format = 1;
inline constexpr uint32_t oasis_format = 2;

// Peeks at the first bytes of `input` (the reader that follows still sees the
// whole file) and sets `format`; false, with the refusal reported at the
// stream's position under "layout format", for anything unrecognised.
bool detect_format(InputStream& input, uint32_t& format, ErrorHandler& error);

// Reads a GDSII stream from its first byte into components. The filters are
// only read: an empty layer set keeps every layer, an empty name list every
// cell. The reader's and the builder's notes become one warning. Empty on
// failure, with the reason in `error`.
ComponentMap load_gdsii(InputStream& input, const std::filesystem::path& path,
                        std::shared_ptr<Properties>& library_properties, std::shared_ptr<Technology> technology,
                        const std::unordered_set<Layer>* layers, const std::vector<std::string>* cell_names,
                        bool compact, const std::string& temp_dir, const Settings& settings, ErrorHandler& error);

// Reads an OASIS file from its first byte into components, with the same
// arguments and results as load_gdsii. Placement cycles are refused by the
// reader, with the END record's place.
ComponentMap load_oasis(InputStream& input, const std::filesystem::path& path,
                        std::shared_ptr<Properties>& library_properties, std::shared_ptr<Technology> technology,
                        const std::unordered_set<Layer>* layers, const std::vector<std::string>* cell_names,
                        bool compact, const std::string& temp_dir, const Settings& settings, ErrorHandler& error);

// Opens, recognises and reads a layout file into `sink`; builds nothing and
// leaves the sink's notes to the caller. True when the file was read to its
// end without an error. With `interrupt` the read asks it while it reads or
// waits for input (FileInputStream, read_oasis) and, once it stops the work,
// fails with the interruption recorded.
bool read_layout(const std::filesystem::path& path, detail::EventSink& sink,
                 std::shared_ptr<Properties>& library_properties, const Settings& settings, ErrorHandler& error,
                 InterruptCheck* interrupt = nullptr);

}  // namespace zelk::layout

namespace zelk {

// What load_layout is asked to read, gathered by the caller beforehand so
// that the read itself needs nothing else (it runs without the interpreter).
struct LayoutImportOptions {
    std::shared_ptr<Technology> technology;
    // Empty: every layer.
    std::unordered_set<Layer> layers;
    // Cells to return with what they place; empty: every cell.
    std::vector<std::string> cell_names;
    bool compact = false;
    // Without `compact`: a file whose element repetitions expand to this many
    // shapes or more is read again with compaction (0: never).
    uint64_t compact_above_expanded = 0;
    // Spill files go here; empty: anonymous temporary files.
    std::string temp_dir;
    // The grid the file's unit is checked against.
    Settings settings;
    // Out: the library's properties when the reader found any.
    std::shared_ptr<Properties> library_properties;
    // Asked while the file is read (as read_layout asks it); null: never.
    InterruptCheck* interrupt = nullptr;
};

// Opens a layout file, recognises its format and reads it into components.
// Never throws for an unreadable or unknown file: empty, with the reason in
// `error` (an interruption recorded as InterruptCheck::report records it).
layout::ComponentMap load_layout(const std::filesystem::path& filename, LayoutImportOptions& options,
                                 ErrorHandler& error);

}  // namespace zelk
