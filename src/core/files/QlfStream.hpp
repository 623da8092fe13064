#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/QlfPrimitives.hpp"
#include "files/QlfTables.hpp"
#include "object/BaseType.hpp"
#include "object/CallRef.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class InterruptCheck;
class MemoryInputBuffer;
class Properties;
class ReplacingFile;
class Technology;

struct NamePairHash {
    size_t operator()(const std::pair<std::string, std::string>& pair) const noexcept;
};
// (name, version) pairs of the technologies of a file.
using TechnologyNames = std::unordered_set<std::pair<std::string, std::string>, NamePairHash>;

// Base of the design-file streams (current format and the reader of older
// versions).
class AbstractQlfStream : public BaseType {
public:
    enum Mode : int { read_mode = 0, write_mode = 1 };

    AbstractQlfStream(std::shared_ptr<std::iostream> stream, int mode);
    // Opens the file in binary mode; reports "Unable to open '<path>'." when
    // that fails for reading, report_output_failure's message for writing.
    // Write mode writes a file that takes the place of `path` when a close
    // finishes it with no failure in its handler (see ReplacingFile); until
    // then, and after a failure, `path` stays as it was.
    AbstractQlfStream(const std::string& path, int mode, ErrorHandler& error);
    ~AbstractQlfStream() override;

    virtual void close(ErrorHandler& error) = 0;
    // close, with a file written in place of a FIFO or device handed over
    // with `interrupt` (as ReplacingFile::commit takes it), an interruption
    // recorded as InterruptCheck::report records it.
    virtual void close(ErrorHandler& error, InterruptCheck*) { close(error); }

    // What a file holds: its components and technologies, all of them or
    // only those written explicitly, listed by name or loaded. A stream
    // class that cannot do so reports "This qlf file does not support this
    // function." and gives nothing.
    virtual std::unordered_set<std::string> component_names(bool only_explicit, ErrorHandler& error);
    virtual TechnologyNames technology_names(bool only_explicit, ErrorHandler& error);
    virtual std::vector<std::shared_ptr<Component>> load_components(bool only_explicit, ErrorHandler& error);
    // Every component of the name, explicit or not.
    virtual std::vector<std::shared_ptr<Component>> load_components_named(const std::string& name,
                                                                          ErrorHandler& error);
    virtual std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit, ErrorHandler& error);
    virtual std::vector<std::shared_ptr<Technology>> load_technologies_named(const std::string& name,
                                                                             const std::string& version,
                                                                             ErrorHandler& error);

    // Input primitives; each returns 0 / empty on a failed or short read
    // (leaving the input failed) and never reads past the end of the input.
    uint8_t read_u8();
    double read_f64();
    // A qlf string: varint length (low 32 bits), then the bytes. A length
    // beyond the end of the input fails without allocating it.
    std::string read_string();
    bool read_bytes(char* data, uint64_t count);
    // Bytes left after the input position (0 when unknown or failed).
    uint64_t remaining() const;
    // True when `count` items of at least `min_bytes` bytes each can still
    // follow in the input; a count read from a file is checked with it before
    // it is used to allocate or to loop. (Cheap on the in-memory input that
    // files up to `in_memory_limit` are read into; one position query of the
    // file otherwise.)
    bool can_hold(uint64_t count, uint64_t min_bytes = 1) const;
    // The input has not failed (end of input alone is not a failure).
    bool good() const;
    // tellg and seekg of a cleared input, without the sentry each builds:
    // the position (-1 when the buffer cannot tell), and a move to an
    // absolute position that fails the input when the buffer refuses it.
    std::streamoff cleared_input_position() const;
    void seek_cleared_input(std::streamoff position);
    // The file's bytes behind `stream` when it was read into memory (null for
    // any other input, and once the stream is gone).
    MemoryInputBuffer* memory_input() const noexcept { return stream.get() == memory_owner_ ? memory_buffer_ : nullptr; }

    // The grid and tolerance (database units) of a file whose configuration
    // holds only those (the older versions); false for a stream whose file
    // stores a configuration block (read by the bindings from its bytes).
    virtual bool stored_grid_and_tolerance(int64_t& grid, int64_t& tolerance) const;

    std::shared_ptr<std::iostream> stream;
    // Readers that snap or discretise use these, set by whoever opens the stream.
    Settings settings;
    uint16_t format_version = 7;
    int mode;
    bool closed = false;
    uint64_t input_size = 0;  // size of the input, known after the header step
    // Write mode on a path: the file behind `stream`, and the path.
    std::shared_ptr<ReplacingFile> output_file;
    std::string output_path;
    // Records that the output failed: the file, where in it and the
    // system's cause; for an output that is no file, a memory error when it
    // is in memory and could not grow, else "File I/O error.".
    void report_output_failure(ErrorHandler& error) const;

    // A file opened for reading by path is read into memory when it is not
    // larger than this; a larger one is read through the file stream.
    static inline uint64_t in_memory_limit = uint64_t{512} << 20;

private:
    const std::iostream* memory_owner_ = nullptr;
    MemoryInputBuffer* memory_buffer_ = nullptr;
};

// Message of a record whose payload could not be read: "Truncated or
// corrupted <type name> record in qlf stream."
std::string qlf_record_error_message(uint8_t type);

// Stream of the current design-file format (version 7).
class QlfStream : public AbstractQlfStream {
public:
    using ObjectEntry = QlfObjectEntry;
    using LoadedEntry = QlfOffsetIndex::Entry;

    QlfStream(std::shared_ptr<std::iostream> stream, int mode, ErrorHandler& error);
    QlfStream(const std::string& path, int mode, ErrorHandler& error);
    ~QlfStream() override;

    std::string str(bool repr) const override;
    void close(ErrorHandler& error) override { close(error, nullptr); }
    void close(ErrorHandler& error, InterruptCheck* interrupt) override;
    // Closes a writing stream without finishing its file: a file written
    // beside its target is removed and the target stays as it was.
    void abandon() noexcept;

    // Components and technologies by their records (the object table, in
    // file order, or the explicit list, in list order). The named loads
    // decode every component or technology of the file to learn its name.
    std::unordered_set<std::string> component_names(bool only_explicit, ErrorHandler& error) override;
    TechnologyNames technology_names(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_components(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_components_named(const std::string& name,
                                                                  ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technologies_named(const std::string& name,
                                                                     const std::string& version,
                                                                     ErrorHandler& error) override;

    // Record head: type byte, then (with the index flag) the properties
    // reference. The writer stores the properties first; a set without
    // entries is written as reference 0, like no set.
    void write_object_header(std::ostream& out, const BaseType& object, uint8_t class_version,
                             ErrorHandler& error);
    // The same into a writer that gathers the record's first bytes (the
    // properties go to a record of their own meanwhile).
    void write_object_header(VarintWriter& out, const BaseType& object, uint8_t class_version,
                             ErrorHandler& error);
    bool read_object_header(uint8_t type, uint8_t max_version, std::shared_ptr<Properties>& properties,
                            ErrorHandler& error);
    uint8_t peek_byte();

    // Writes the object's record once per stream (keyed by its identifier) and
    // returns its offset; 0 for an empty pointer. The class writer is the
    // overload `qlf_write(QlfStream&, std::ostream&, const T&, ErrorHandler&)`.
    template <typename T>
    uint64_t store_object(const std::shared_ptr<T>& object, bool explicit_write, ErrorHandler& error);
    // The same for an object the caller keeps alive through the call (an item
    // of a held copy, or one of a pass that runs no Python code): it takes no
    // owner of its own, which long lists would pay for at every item.
    template <typename T>
    uint64_t store_held(const std::shared_ptr<T>& object, bool explicit_write, ErrorHandler& error);

    // The object of the record at `offset`, read once and cached. The class
    // reader is the overload `qlf_read(QlfStream&, ErrorHandler&, T*)`.
    template <typename T>
    std::shared_ptr<T> load_object(uint64_t offset, bool required, const char* name, ErrorHandler& error);

    static std::string required_location_message(const std::string& name);

    // For writers that store many objects in a row: called for an object
    // some places ahead of the one being stored, it has the processor fetch
    // what storing it will look at, so that long lists do not wait on memory
    // at every object. Objects without an identifier yet are left alone.
    template <typename T>
    void prefetch_ahead(const std::vector<std::shared_ptr<T>>& objects, size_t next) const noexcept {
        constexpr size_t ahead = 8;
        if (next + 2 * ahead < objects.size() && objects[next + 2 * ahead])
            __builtin_prefetch(&objects[next + 2 * ahead]->raw_id());
        if (next + ahead < objects.size() && objects[next + ahead] && objects[next + ahead]->has_id())
            written_objects.prefetch(objects[next + ahead]->raw_id());
    }

    // Type-independent parts of the two templates.
    uint64_t store_record(const BaseType& object, bool explicit_write, CallRef<bool(std::ostream&)> writer,
                          ErrorHandler& error);
    std::shared_ptr<BaseType> load_record(uint64_t offset, bool required, const char* name,
                                          CallRef<std::shared_ptr<BaseType>()> reader,
                                          CallRef<bool(const BaseType&)> is_class, ErrorHandler& error);

    std::array<uint8_t, type_id_count> type_versions{};
    // Writing: every object entered so far, by identifier. The object table
    // lists them at close in ascending order of the identifier bytes compared
    // as unsigned (sorted then, rather than kept in an ordered map, so that
    // storing an object costs a hash lookup).
    QlfIdentifierTable written_objects;
    // Reading: the offset index of the object table, with the objects loaded.
    QlfOffsetIndex loaded_objects;
    std::vector<ObjectEntry> explicit_entries;
    std::string config_bytes;
    bool include_index = true;
    bool include_config = true;
    // Levels of nesting that a class's codec counts itself, where it reaches
    // nested objects of its class through a dispatch that calls back in.
    int codec_nesting = 0;

    // Deepest nesting of references that a load follows; a deeper chain is
    // refused (it can only come from a corrupt file, and would exhaust the
    // call stack).
    static constexpr int max_load_depth = 2000;

private:
    struct RecordBuffer;

    void read_header(ErrorHandler& error);
    uint64_t end_offset() const;
    // Writes the finished records held back in a record buffer.
    void hand_over_finished();

    std::unordered_set<uint64_t> explicit_offsets_;  // offsets in explicit_entries (writing)
    uint64_t write_end_ = 0;                         // end of the output (writing)
    int load_depth_ = 0;
    // One buffer per level of records being written inside one another,
    // kept for the next record of that level.
    std::vector<std::unique_ptr<RecordBuffer>> record_buffers_;
    size_t record_depth_ = 0;
    // The buffer holding finished records not yet written (at most one does).
    RecordBuffer* finished_ = nullptr;
    static constexpr size_t hand_over_size = size_t{1} << 16;
};

// Serialises the object and everything it references into an in-memory
// stream and returns the bytes (header included), for content comparison.
template <typename T>
std::string qlf_content_bytes(const std::shared_ptr<T>& object, bool include_index, bool include_config,
                              ErrorHandler& error);
std::string qlf_content_bytes_with(bool include_index, bool include_config, ErrorHandler& error,
                                   const std::function<void(QlfStream&)>& store);

// Opens a file for reading with the stream class that fits its version.
std::shared_ptr<AbstractQlfStream> open_qlf_for_reading(const std::string& path, ErrorHandler& error);

template <typename T>
uint64_t QlfStream::store_object(const std::shared_ptr<T>& object, bool explicit_write, ErrorHandler& error) {
    if (!object) return 0;
    // Held for the whole write: `object` may be a member that Python code
    // run by the writer lets another thread replace.
    const std::shared_ptr<T> held = object;
    return store_held(held, explicit_write, error);
}

template <typename T>
uint64_t QlfStream::store_held(const std::shared_ptr<T>& object, bool explicit_write, ErrorHandler& error) {
    if (!object) return 0;
    const T& held = *object;
    auto writer = [&](std::ostream& out) { return qlf_write(*this, out, held, error); };
    return store_record(held, explicit_write, writer, error);
}

template <typename T>
std::shared_ptr<T> QlfStream::load_object(uint64_t offset, bool required, const char* name,
                                          ErrorHandler& error) {
    // The reader's result is a T by its type: only an object found cached
    // needs the test at run time.
    std::shared_ptr<T> fresh;
    auto reader = [&]() -> std::shared_ptr<BaseType> {
        fresh = qlf_read(*this, error, static_cast<T*>(nullptr));
        return fresh;
    };
    auto is_class = [&](const BaseType& object) {
        return &object == static_cast<const BaseType*>(fresh.get()) || dynamic_cast<const T*>(&object) != nullptr;
    };
    // What load_record hands back has passed that test.
    return std::static_pointer_cast<T>(load_record(offset, required, name, reader, is_class, error));
}

template <typename T>
std::string qlf_content_bytes(const std::shared_ptr<T>& object, bool include_index, bool include_config,
                              ErrorHandler& error) {
    return qlf_content_bytes_with(include_index, include_config, error,
                                  [&](QlfStream& s) { s.store_object(object, false, error); });
}

}  // namespace zelk
