// Reader of design files of format versions 1 to 6: header and tables, the
// encodings of those versions, the object trailer, and the dispatcher that
// turns an object reference into a shared object. The records of each class
// are decoded beside the class's other stored forms (docs/stored-forms.md).
#include "files/Qlf6Stream.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <optional>

#include "object/Properties.hpp"

namespace zelk {

namespace {

constexpr char qlf_identifier[8] = {'T', 'R', 'U', 'V', 'Q', 'L', 'F', '\0'};
// 8 identifier bytes, 2 for the version, 8 for the file size and 8 for the table offset.
// read_header decodes them at 0, 8, 10 and 18.
constexpr uint64_t header_size = 26;
constexpr uint16_t last_older_version = 6;
constexpr int eof = std::char_traits<char>::eof();

const char msg_read_header[] = "Unable to read header from qlf stream.";
const char msg_unexpected_type[] = "Unexpected object type: invalid or corrupted file.";
const char msg_unrecognized_type[] = "Unrecognized object type: invalid or corrupted file.";
const char msg_not_in_table[] = "Object not found in file table: invalid or corrupted file.";
const char msg_self_reference[] = "Self-referencing object: invalid or corrupted file.";

// Smallest table entries: offset, flag and name length (and version length).
constexpr uint64_t min_component_entry = 3;
constexpr uint64_t min_technology_entry = 4;

// Built on first use: registrars of other files may run before this file's
// statics are initialised.
std::array<std::optional<Qlf6KindRecord>, Qlf6Stream::kind_count>& kind_table() {
    static std::array<std::optional<Qlf6KindRecord>, Qlf6Stream::kind_count> table;
    return table;
}

// Class names of the kinds, for a kind whose class cannot be read yet.
const char* kind_class_name(uint8_t kind) {
    static constexpr const char* names[Qlf6Stream::kind_count] = {
        "",          "Model",    "Medium",           "Technology",        "LayerSpec",
        "ExtrusionSpec", "MaskSpec", "PortSpec",     "Structure",         "Structure3D",
        "Port",      "Port3D",   "Label",            "Component",         "Reference",
        "SMatrix",   "PoleResidueMatrix", "ElectricalSpec", "Terminal",   "TimeDomainModel"};
    return kind < Qlf6Stream::kind_count ? names[kind] : "";
}

// Low byte first: 0x06 0x00 gives 6. The casts keep a byte above 0x7F from being sign-extended
// where char is signed.
uint16_t decode_u16(const char* bytes) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                 (static_cast<unsigned char>(bytes[1]) << 8));
}

}  // namespace

// Registrars have no ErrorHandler to report to, so a bad or repeated record prints a message and
// ends the program. Kind 0 is refused because the loaders treat it as no kind at all.
Qlf6KindRegistrar::Qlf6KindRegistrar(Qlf6KindRecord record) {
    auto& table = kind_table();
    if (record.kind == 0 || record.kind >= Qlf6Stream::kind_count || !record.read || !record.type ||
        table[record.kind]) {
        std::fprintf(stderr, "zelk: invalid or repeated older record kind %u\n", static_cast<unsigned>(record.kind));
        std::abort();
    }
    table[record.kind] = record;
}

// ---------------------------------------------------------------------------
// Construction, header and tables

Qlf6Stream::Qlf6Stream(std::shared_ptr<std::iostream> byte_stream, int stream_mode, ErrorHandler& error)
    : AbstractQlfStream(std::move(byte_stream), stream_mode) {
    // A header that cannot be read does not stop construction; the caller learns of it from
    // `error`.
    read_header(error);
}

Qlf6Stream::Qlf6Stream(const std::string& path, int stream_mode, ErrorHandler& error)
    : AbstractQlfStream(path, stream_mode, error) {
    read_header(error);
}

Qlf6Stream::~Qlf6Stream() {
    // A destructor has nobody to report to. Call close() beforehand to learn of a failed input.
    ErrorHandler discarded;
    close(discarded);
}

std::string Qlf6Stream::str(bool repr) const {
    if (repr) return mode == write_mode ? "QlfStream(..., 'w')" : "QlfStream(..., 'r')";
    return mode == write_mode ? "QlfStream in write mode" : "QlfStream in read mode";
}

// Gives the values that read_header stored in config, so they mean the file's own only after a
// header has been read.
bool Qlf6Stream::stored_grid_and_tolerance(int64_t& grid, int64_t& tolerance) const {
    grid = config.grid;
    tolerance = config.tolerance;
    return true;
}

void Qlf6Stream::close(ErrorHandler& error) {
    if (closed) return;
    // Set before the check, so the failure is reported once even though the destructor calls
    // close() again.
    closed = true;
    if (stream && stream->fail()) error.error("File I/O error.");
}

// Checks the fixed header, then reads the grid and tolerance, the component table, the technology
// table and the stream's own trailer. Each failure records an error and leaves both tables empty.
// The order of the checks decides the message: a foreign file fails on its identifier before its
// version is judged.
void Qlf6Stream::read_header(ErrorHandler& error) {
    // Write mode and a stream that is absent are passed over without an error.
    if (mode != read_mode || !stream) return;
    std::istream& in = *stream;
    if (in.fail()) {
        error.error("Invalid header size for qlf stream.");
        return;
    }
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(0);
    // tellg gives -1 on failure, which counts as size 0 and so fails the next test.
    input_size = end < 0 ? 0 : static_cast<uint64_t>(end);
    if (input_size < header_size || in.fail()) {
        error.error("Invalid header size for qlf stream.");
        return;
    }

    char header[header_size];
    if (!read_bytes(header, header_size)) {
        error.error(msg_read_header);
        return;
    }
    format_version = decode_u16(header + 8);
    if (std::memcmp(header, qlf_identifier, sizeof qlf_identifier) != 0) {
        error.error("Invalid identifier in qlf stream header.");
        return;
    }
    if (format_version == 0) {
        error.error(
            "This qlf file was created with a beta version of zelphane and it is not supported by this "
            "release.");
        return;
    }
    if (format_version > last_older_version) {
        error.error("This qlf file is not supported by the QLF6 reader.");
        return;
    }
    // The header holds the file's full length, so a file cut short or with bytes appended is
    // refused here.
    if (decode_u64(header + 10) != input_size) {
        error.error("Invalid qlf stream size.");
        return;
    }

    const auto grid = static_cast<int64_t>(read_varint());
    // Only the grid has a lower limit; the tolerance is taken as stored.
    config.grid = grid > Config::minimal_grid ? grid : Config::minimal_grid;
    config.tolerance = static_cast<int64_t>(read_varint());
    if (!good()) {
        error.error(msg_read_header);
        return;
    }

    // The tables follow the configuration and end before the file does.
    const uint64_t table_offset = decode_u64(header + 18);
    const auto after_config = in.tellg();
    if (after_config < 0 || table_offset < static_cast<uint64_t>(after_config) || table_offset >= input_size) {
        error.error(msg_read_header);
        return;
    }
    in.seekg(static_cast<std::streamoff>(table_offset));
    // Room for a record every 64 bytes of data (an eighth of the data's size
    // in buckets), so that loading a large file rehashes little.
    object_cache.reserve(table_offset / 64);

    uint64_t count = read_varint();
    // A count the input cannot hold fails the stream, so the second table is then skipped and the
    // test at the end clears everything.
    if (check_count(count, min_component_entry)) {
        component_table.reserve(count);
        for (uint64_t i = 0; i < count && good(); ++i) {
            TableEntry entry;
            entry.offset = read_varint();
            // The flag is kept in the cache and not in the table row; the only_explicit filters
            // look it up there by offset.
            const bool explicit_entry = read_u8() != 0;
            entry.name = read_string();
            // Tested before the entry is stored, so one cut off by the end of the input is not
            // recorded.
            if (!good()) break;
            // Notes the offset as a component without decoding it. load_record accepts a component
            // only if its offset was noted this way. A repeated offset keeps its first cache
            // entry, but each row still goes into the table.
            object_cache.try_emplace(entry.offset, CacheEntry{nullptr, component_kind, explicit_entry, false});
            component_table.push_back(std::move(entry));
        }
    }
    count = good() ? read_varint() : 0;
    if (check_count(count, min_technology_entry)) {
        technology_table.reserve(count);
        for (uint64_t i = 0; i < count && good(); ++i) {
            TableEntry entry;
            entry.offset = read_varint();
            const bool explicit_entry = read_u8() != 0;
            entry.name = read_string();
            entry.version = read_string();
            if (!good()) break;
            // An offset already listed as a component keeps that kind, so a later request for it
            // as a technology is refused.
            object_cache.try_emplace(entry.offset, CacheEntry{nullptr, technology_kind, explicit_entry, false});
            technology_table.push_back(std::move(entry));
        }
    }
    // The tables are followed by a trailer of the same form as an object's, whose properties
    // become those of the stream itself.
    if (good()) read_trailer(*this);
    if (!good()) {
        // Tables that ran off the file name nothing reliable.
        component_table.clear();
        technology_table.clear();
        object_cache.clear();
        set_properties(nullptr);
        error.error(msg_read_header);
    }
}

// ---------------------------------------------------------------------------
// Encodings

uint8_t Qlf6Stream::read_u8() {
    // The readers give zero or an empty value once the input has failed, so a decoder can read
    // several fields in a row and test good() once.
    if (!good()) return 0;
    const int c = stream->rdbuf()->sbumpc();
    if (c == eof) {
        // Going through the buffer bypasses the istream's own bookkeeping, so the end of the input
        // has to be flagged by hand.
        stream->setstate(std::ios::eofbit | std::ios::failbit);
        return 0;
    }
    return static_cast<uint8_t>(c);
}

double Qlf6Stream::read_f64() {
    if (!good()) return 0.0;
    char bytes[8];
    if (stream->rdbuf()->sgetn(bytes, 8) != 8) {
        stream->setstate(std::ios::eofbit | std::ios::failbit);
        return 0.0;
    }
    // The eight bytes are the double's bit pattern, taken over without any numeric conversion.
    return std::bit_cast<double>(decode_u64(bytes));
}

namespace {

// The accumulated groups of one varint; bits beyond 64 are dropped. A missing
// byte fails the input and gives 0.
inline uint64_t read_groups(AbstractQlfStream& reader) {
    if (!reader.good()) return 0;
    std::streambuf* buffer = reader.stream->rdbuf();
    uint64_t value = 0;
    unsigned shift = 0;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == eof) {
            reader.stream->setstate(std::ios::eofbit | std::ios::failbit);
            return 0;
        }
        // Each byte holds seven bits, lowest group first, and its high bit says that more follow:
        // 0x96 0x01 gives 22 + 128 = 150. Past 64 bits the bytes are still consumed but not added,
        // as a shift that large would be undefined.
        if (shift < 64) {
            value |= static_cast<uint64_t>(c & 0x7F) << shift;
            shift += 7;
        }
        if (!(c & 0x80)) return value;
    }
}

}  // namespace

// The lowest bit is the place of the sign in the signed form and is dropped here: the groups 150
// read as 75. At most 63 bits remain, so the result fits an int64_t.
uint64_t Qlf6Stream::read_varint() { return read_groups(*this) >> 1; }

int64_t Qlf6Stream::read_signed_varint() {
    const uint64_t code = read_groups(*this);
    // Sign and magnitude, not two's complement: code 10 is 5 and code 11 is -5. The magnitude has
    // at most 63 bits, so negating it cannot overflow.
    const auto magnitude = static_cast<int64_t>(code >> 1);
    return (code & 1u) ? -magnitude : magnitude;
}

std::string Qlf6Stream::read_string() {
    // Only the low 32 bits of the stored length count.
    const uint64_t count = read_varint() & 0xFFFFFFFFull;
    // An empty string and a failed read look the same to the caller; good() tells them apart.
    if (count == 0 || !check_count(count, 1)) return {};
    std::string bytes(count, '\0');
    if (!read_bytes(bytes.data(), count)) return {};
    return bytes;
}

// Called before a reserve or a loop over a stored count: 1000 items of at least 2 bytes need 2000
// bytes of input left. A refused count fails the stream, and load_record turns that into an error
// once the decoder returns.
bool Qlf6Stream::check_count(uint64_t count, uint64_t min_bytes) {
    if (!good()) return false;
    if (can_hold(count, min_bytes)) return true;
    stream->setstate(std::ios::failbit);
    return false;
}

// Reads what follows an object's own data and replaces the object's properties with the result. An
// object without stored properties, or a failed input, ends up with none.
void Qlf6Stream::read_trailer(BaseType& object) {
    // Texts the older writers kept for themselves: skipped unread.
    for (int i = format_version >= 2 ? 2 : 1; i > 0; --i) {
        // Version 1 has one such text, versions 2 and later have two.
        const uint64_t count = read_varint() & 0xFFFFFFFFull;
        if (check_count(count, 1) && count > 0) stream->seekg(static_cast<std::streamoff>(count), std::ios::cur);
    }

    Properties::Map entries;
    // Earlier versions store no properties, so `entries` stays empty and the object's are cleared
    // below.
    if (format_version >= 6) {
        // A property is at least its name length and its value count.
        const uint64_t count = read_varint();
        if (check_count(count, 2)) {
            entries.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                std::string name = read_string();
                const uint64_t value_count = read_varint();
                // Leaving the loop is enough, because the stream has failed and the test after it
                // discards the entries read so far.
                if (!check_count(value_count, 1)) break;
                std::vector<PropertyValue> values;
                values.reserve(value_count);
                for (uint64_t j = 0; j < value_count; ++j) {
                    // Tags 1 to 4 are integer, double, string and list. Any other tag gives the
                    // integer 0 and consumes no payload.
                    switch (read_u8()) {
                        case 1: values.emplace_back(read_signed_varint()); break;
                        case 2: values.emplace_back(read_f64()); break;
                        case 3: values.emplace_back(read_string()); break;
                        case 4: {
                            const uint64_t items = read_varint();
                            PropertyValue::List list;
                            // A refused count leaves an empty list and a failed stream, so the
                            // list does not reach the object.
                            if (check_count(items, 1)) {
                                list.reserve(items);
                                for (uint64_t k = 0; k < items; ++k) {
                                    switch (read_u8()) {
                                        case 1: list.emplace_back(read_signed_varint()); break;
                                        case 2: list.emplace_back(read_f64()); break;
                                        case 3: list.emplace_back(read_string()); break;
                                        // Covers a list tag as well, since a list holds scalars
                                        // only.
                                        default: list.emplace_back(int64_t{0});
                                    }
                                }
                            }
                            values.emplace_back(std::move(list));
                            break;
                        }
                        default: values.emplace_back(int64_t{0});
                    }
                }
                if (!good()) break;
                // The first occurrence of a name stays.
                entries.try_emplace(std::move(name), std::move(values));
            }
        }
    }
    if (entries.empty() || !good()) {
        object.set_properties(nullptr);
        return;
    }
    // An existing set is kept and only its contents are exchanged; the old entries go away with
    // the local map.
    if (!object.properties()) object.set_properties(std::make_shared<Properties>());
    object.properties()->entries.swap(entries);
}

// ---------------------------------------------------------------------------
// Objects

Qlf6Stream::ValueDepth::ValueDepth(Qlf6Stream& stream, ErrorHandler& error)
    : stream_(stream), ok_(++stream.value_depth_ <= max_value_depth) {
    if (!ok_) error.error(nesting_message);
}

// Takes back the constructor's increment, which happens even beyond the limit, so the depth
// balances whether or not ok_ was true.
Qlf6Stream::ValueDepth::~ValueDepth() { --stream_.value_depth_; }

std::shared_ptr<BaseType> Qlf6Stream::load_object(uint8_t kind, uint64_t offset, ErrorHandler& error) {
    // Repeats load_record's range test because `kind` indexes the table here before that call.
    if (kind == 0 || kind >= kind_count) {
        error.error(msg_unrecognized_type);
        return nullptr;
    }
    // 0 stands for a reference stored next in the input, whose offset is then read from there. It
    // cannot be a real offset, since the header lies at the start of the file.
    if (offset == 0) offset = read_varint();
    const auto& record = kind_table()[kind];
    auto object = load_record(kind, offset, nullptr, error);
    // `record` may hold nothing for this kind. load_record then returns empty, and testing
    // `object` first keeps `record` from being dereferenced.
    if (!object || !record->as_base) return nullptr;
    return record->as_base(object);
}

// Returns the shared object of the record at `offset`, decoding it on first request and putting
// the input position back afterwards. Decoders reach other records through this same path, so
// calls nest. An empty result can come without a new error, when the stream is absent or the
// referring record's input has failed already.
std::shared_ptr<void> Qlf6Stream::load_record(uint8_t kind, uint64_t offset, const std::type_info* type,
                                              ErrorHandler& error) {
    if (kind == 0 || kind >= kind_count) {
        error.error(msg_unrecognized_type);
        return nullptr;
    }
    const auto& record = kind_table()[kind];
    if (!record) {
        error.error(std::string("Reading '") + kind_class_name(kind) + "' objects from a qlf stream is not supported.");
        return nullptr;
    }
    // A null `type` skips this test; load_object and load_table pass null and rely on the kind
    // alone.
    if (type && *record->type != *type) {
        error.error(msg_unexpected_type);
        return nullptr;
    }
    if (!stream) return nullptr;
    if (record_depth_ == 0) {
        // A load asked for from outside starts on a clean input.
        stream->clear();
    } else if (stream->fail()) {
        // The referring record has run off its data already.
        return nullptr;
    }
    // No record starts inside the header or beyond the data.
    if (offset < header_size || offset >= input_size) {
        error.error(msg_unexpected_type);
        return nullptr;
    }

    // Creates the entry on the first request for an offset; components and technologies listed in
    // the tables have had theirs since the header was read.
    CacheEntry& entry = object_cache[offset];
    if (entry.object) {
        // The object is held as a void pointer, so handing it out under another kind would let the
        // caller cast it to the wrong class.
        if (entry.kind == kind) return entry.object;
        error.error(msg_unexpected_type);
        return nullptr;
    }
    // If A refers to B and B back to A, the second request for A finds its entry still loading.
    // Without this test the two would decode each other until the depth limit.
    if (entry.loading) {
        error.error(msg_self_reference);
        return nullptr;
    }
    // Each nested record uses more of the call stack, so a long chain of references is cut off
    // here.
    if (record_depth_ >= max_record_depth) {
        error.error(nesting_message);
        return nullptr;
    }

    std::istream& in = *stream;
    // The referring record continues reading from this place once the nested one is done.
    const auto position = in.tellg();
    if (position < 0) return nullptr;

    // Restores the position (and the entry's flag) however the decoder ends.
    struct Restore {
        Qlf6Stream& stream;
        CacheEntry& entry;
        std::streampos position;
        ~Restore() {
            entry.loading = false;
            --stream.record_depth_;
            // Clearing comes first, because seekg does nothing on a failed stream.
            stream.stream->clear();
            stream.stream->seekg(position);
        }
    };

    std::shared_ptr<void> object;
    // Lives outside the block because Restore wipes the stream's failure bits when the block ends.
    bool failed = false;
    {
        // Raised together with the loading flag just before Restore is created, which undoes both
        // on each way out, the early returns included.
        ++record_depth_;
        entry.loading = true;
        Restore restore{*this, entry, position};
        in.seekg(static_cast<std::streamoff>(offset));
        // A record begins with its own kind byte, which has to agree with the kind the reference
        // asked for.
        const uint8_t stored = read_u8();
        if (!good()) {
            failed = true;
        } else if (stored != kind) {
            error.error(msg_unexpected_type);
            return nullptr;
        } else if ((kind == technology_kind || kind == component_kind) && entry.kind != kind) {
            // These two kinds must be listed in the file's tables; the entry's kind was set from
            // there, not by this call.
            error.error(msg_not_in_table);
            return nullptr;
        } else {
            // For the other kinds the entry learns its kind here, and later requests for the
            // offset are compared with it.
            entry.kind = kind;
            object = record->read(*this, error);
            // Taken while the state is still the decoder's own.
            failed = in.fail();
        }
    }
    if (failed) {
        // A record that ran off the data (or held a count it cannot hold) is
        // not kept: nothing half-read is shared.
        error.error(input_error_message);
        return nullptr;
    }
    // An empty result is not kept, so a later request decodes the record again.
    if (object) entry.object = object;
    return object;
}

// Goes through the table in file order and decodes the rows that pass the filters; a null `name`
// or `version` switches that filter off. A record that cannot be loaded is left out and the rest
// still load, so a result with some objects may come along with errors.
template <typename T>
std::vector<std::shared_ptr<T>> Qlf6Stream::load_table(const std::vector<TableEntry>& table, uint8_t kind,
                                                       bool only_explicit, const std::string* name,
                                                       const std::string* version, ErrorHandler& error) {
    std::vector<std::shared_ptr<T>> result;
    if (mode != read_mode) {
        error.error(kind == component_kind ? "QlfStream in write mode: cannot load component from it."
                                           : "QlfStream in write mode: cannot load technology from it.");
        return result;
    }
    for (const TableEntry& item : table) {
        if (name && item.name != *name) continue;
        if (version && item.version != *version) continue;
        if (only_explicit) {
            auto found = object_cache.find(item.offset);
            if (found == object_cache.end() || !found->second.explicit_entry) continue;
        }
        // The kind's class is T by construction (and may be incomplete here).
        auto object = load_record(kind, item.offset, nullptr, error);
        // The cast from void relies on load_record returning only an object of the requested kind.
        if (object) result.push_back(std::static_pointer_cast<T>(std::move(object)));
    }
    return result;
}

// Answers from the table alone and decodes nothing, so a listed name does not promise that its
// record can be read. Rows that share a name appear once.
std::unordered_set<std::string> Qlf6Stream::component_names(bool only_explicit, ErrorHandler&) {
    std::unordered_set<std::string> names;
    for (const TableEntry& item : component_table) {
        if (only_explicit) {
            // The explicit flag lives in the cache entry; a row whose offset has none counts as
            // not explicit.
            auto found = object_cache.find(item.offset);
            if (found == object_cache.end() || !found->second.explicit_entry) continue;
        }
        names.insert(item.name);
    }
    return names;
}

// Works like component_names, without touching the records, and adds each name together with its
// version.
TechnologyNames Qlf6Stream::technology_names(bool only_explicit, ErrorHandler&) {
    TechnologyNames names;
    for (const TableEntry& item : technology_table) {
        if (only_explicit) {
            auto found = object_cache.find(item.offset);
            if (found == object_cache.end() || !found->second.explicit_entry) continue;
        }
        names.emplace(item.name, item.version);
    }
    return names;
}

std::vector<std::shared_ptr<Component>> Qlf6Stream::load_components(bool only_explicit, ErrorHandler& error) {
    // Passes no name and no version, so only the explicit flag can narrow the result.
    return load_table<Component>(component_table, component_kind, only_explicit, nullptr, nullptr, error);
}

std::vector<std::shared_ptr<Component>> Qlf6Stream::load_components_named(const std::string& name,
                                                                          ErrorHandler& error) {
    // Several rows may bear the name, hence a vector; an unknown name gives an empty one without
    // an error.
    return load_table<Component>(component_table, component_kind, false, &name, nullptr, error);
}

std::vector<std::shared_ptr<Technology>> Qlf6Stream::load_technologies(bool only_explicit, ErrorHandler& error) {
    return load_table<Technology>(technology_table, technology_kind, only_explicit, nullptr, nullptr, error);
}

std::vector<std::shared_ptr<Technology>> Qlf6Stream::load_technologies_named(const std::string& name,
                                                                             const std::string& version,
                                                                             ErrorHandler& error) {
    // Both name and version have to match exactly, and rows are taken whether or not they are
    // explicit.
    return load_table<Technology>(technology_table, technology_kind, false, &name, &version, error);
}

}  // namespace zelk
