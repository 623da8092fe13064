#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "files/Qlf6ObjectCache.hpp"
#include "files/QlfStream.hpp"
#include "object/BaseType.hpp"
#include "object/Config.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class Qlf6Stream;

// How the records of one older kind are decoded: registered from the codec
// file of the kind's class, found by kind code.
struct Qlf6KindRecord {
    uint8_t kind = 0;
    // The class of the decoded object; typed loads must ask for exactly it.
    const std::type_info* type = nullptr;
    // Reads the record after its kind code; empty on failure (the reason in
    // `error`, or none for a record that stores no object).
    std::shared_ptr<void> (*read)(Qlf6Stream& stream, ErrorHandler& error) = nullptr;
    // The decoded object as a core object; null for a kind that has none.
    std::shared_ptr<BaseType> (*as_base)(const std::shared_ptr<void>& object) = nullptr;
};

// A static object of each codec file registers its kinds at start-up. A
// second record for one kind is a build fault and stops the program.
struct Qlf6KindRegistrar {
    explicit Qlf6KindRegistrar(Qlf6KindRecord record);
};

// Reader of design files of format versions 1 to 6 (read only). Objects are
// records that refer to each other by absolute offset; each is decoded on
// first request and shared by every later one.
class Qlf6Stream : public AbstractQlfStream {
public:
    // Older kind codes: the byte that begins every record.
    enum Kind : uint8_t {
        model_kind = 1,
        medium_kind = 2,
        technology_kind = 3,
        layer_spec_kind = 4,
        extrusion_spec_kind = 5,
        mask_spec_kind = 6,
        port_spec_kind = 7,
        structure_kind = 8,
        structure3d_kind = 9,
        port_kind = 10,
        port3d_kind = 11,
        label_kind = 12,
        component_kind = 13,
        reference_kind = 14,
        smatrix_kind = 15,
        pole_residue_matrix_kind = 16,
        electrical_spec_kind = 17,
        terminal_kind = 18,
        time_domain_model_kind = 19,
    };
    static constexpr uint8_t kind_count = 20;

    // Deepest nesting of records a load follows (a component hierarchy takes
    // two per level), and of the values nested inside them (mask
    // specs, profile slices, tagged values). Deeper input can only
    // come from a damaged file and would exhaust the call stack (a record
    // level takes about a kilobyte of it).
    static constexpr int max_record_depth = 1000;
    static constexpr int max_value_depth = 1000;
    static constexpr const char* nesting_message = "Nesting too deep: invalid or corrupted file.";
    static constexpr const char* input_error_message = "File input error.";

    // One per record met (names and versions stay in the tables).
    using CacheEntry = Qlf6ObjectCache::Entry;
    struct TableEntry {
        std::string name;
        std::string version;  // technologies only
        uint64_t offset = 0;
    };

    Qlf6Stream(std::shared_ptr<std::iostream> stream, int mode, ErrorHandler& error);
    Qlf6Stream(const std::string& path, int mode, ErrorHandler& error);
    ~Qlf6Stream() override;

    std::string str(bool repr) const override;
    // The file's grid and tolerance, its whole configuration.
    bool stored_grid_and_tolerance(int64_t& grid, int64_t& tolerance) const override;
    void close(ErrorHandler& error) override;

    // Listing reads the tables only; loading decodes (once) what they name.
    std::unordered_set<std::string> component_names(bool only_explicit, ErrorHandler& error) override;
    TechnologyNames technology_names(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_components(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_components_named(const std::string& name,
                                                                  ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technologies_named(const std::string& name,
                                                                     const std::string& version,
                                                                     ErrorHandler& error) override;

    // Encodings of these versions. A read on a failed or ended input gives
    // 0 or empty and leaves the input failed; callers check good().
    // Varint: base-128 groups, least significant first, high bit = more
    // follow; the accumulated number shifted right by one.
    uint64_t read_varint();
    // The same groups; bit 0 of the accumulated number is the sign.
    int64_t read_signed_varint();
    // Varint length (low 32 bits), then the bytes; a length beyond the input
    // fails it without allocating.
    std::string read_string();
    uint8_t read_u8();
    double read_f64();
    // True when `count` items of at least `min_bytes` each can still follow;
    // a count that cannot also fails the input, so a decoder that checks
    // every count before it reserves or loops simply stops.
    bool check_count(uint64_t count, uint64_t min_bytes);

    // Reads the object trailer of the stored version and gives `object` its
    // properties (none when the trailer holds none).
    void read_trailer(BaseType& object);

    // The object of the record at `offset` (0: read the offset here, as an
    // object reference), which must have the older kind `kind`; decoded once,
    // then shared. Empty on failure, with the reason in `error` where there
    // is one (a record that stores no object gives none).
    std::shared_ptr<BaseType> load_object(uint8_t kind, uint64_t offset, ErrorHandler& error);
    // The same, typed: T must be the class registered for the kind.
    template <typename T>
    std::shared_ptr<T> load(uint8_t kind, uint64_t offset, ErrorHandler& error) {
        if (offset == 0) offset = read_varint();
        return std::static_pointer_cast<T>(load_record(kind, offset, &typeid(T), error));
    }
    // An object reference read here.
    template <typename T>
    std::shared_ptr<T> load_reference(uint8_t kind, ErrorHandler& error) {
        return load<T>(kind, 0, error);
    }

    // Bounds the nesting of inline values (one level per scope); false, with
    // the nesting message recorded, beyond max_value_depth.
    class ValueDepth {
    public:
        ValueDepth(Qlf6Stream& stream, ErrorHandler& error);
        ~ValueDepth();
        ValueDepth(const ValueDepth&) = delete;
        ValueDepth& operator=(const ValueDepth&) = delete;
        bool ok() const noexcept { return ok_; }

    private:
        Qlf6Stream& stream_;
        bool ok_;
    };

    // The file's configuration: its grid (at least the configuration's
    // minimum) and tolerance; everything else keeps its defaults.
    Config config;
    Qlf6ObjectCache object_cache;
    // In file order; names may repeat.
    std::vector<TableEntry> component_table;
    std::vector<TableEntry> technology_table;

private:
    void read_header(ErrorHandler& error);
    // `type`, when given, must be the kind's class. Offset 0 names no record.
    std::shared_ptr<void> load_record(uint8_t kind, uint64_t offset, const std::type_info* type,
                                      ErrorHandler& error);
    template <typename T>
    std::vector<std::shared_ptr<T>> load_table(const std::vector<TableEntry>& table, uint8_t kind,
                                               bool only_explicit, const std::string* name,
                                               const std::string* version, ErrorHandler& error);

    int record_depth_ = 0;
    int value_depth_ = 0;
};

// The record of class T for an older kind, from T's overload
//   std::shared_ptr<T> qlf6_read(Qlf6Stream&, ErrorHandler&, T*);
// which must be declared before the call. A class that is a core object is
// its own core view; any other kind passes how to reach one (or none).
template <typename T>
Qlf6KindRecord make_qlf6_kind_record(uint8_t kind,
                                     std::shared_ptr<BaseType> (*as_base)(const std::shared_ptr<void>&) = nullptr) {
    Qlf6KindRecord record;
    record.kind = kind;
    record.type = &typeid(T);
    record.read = [](Qlf6Stream& stream, ErrorHandler& error) -> std::shared_ptr<void> {
        return qlf6_read(stream, error, static_cast<T*>(nullptr));
    };
    if (as_base) {
        record.as_base = as_base;
    } else if constexpr (std::is_base_of_v<BaseType, T>) {
        record.as_base = [](const std::shared_ptr<void>& object) -> std::shared_ptr<BaseType> {
            return std::static_pointer_cast<T>(object);
        };
    }
    return record;
}

}  // namespace zelk
