#include "files/QlfStream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <istream>
#include <ostream>
#include <string_view>

#include "files/ConfigFiles.hpp"
#include "files/MemoryInput.hpp"
#include "files/MemoryOutput.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "object/Config.hpp"
#include "object/InterruptCheck.hpp"
#include "object/Properties.hpp"
#include "object/ReplacingFile.hpp"
#include "object/TextStream.hpp"

namespace zelk {

namespace {

constexpr char qlf_identifier[8] = {'T', 'R', 'U', 'V', 'Q', 'L', 'F', '\0'};
constexpr uint16_t qlf_current_version = 7;
constexpr uint64_t qlf_header_size = 26;
constexpr uint8_t qlf_version_table_size = 36;  // type ids 1 to 36

const char msg_read_header[] = "Unable to read header from qlf stream.";
const char msg_out_of_memory[] = "Not enough memory to write the qlf stream.";

std::string hex(uint64_t value) {
    TextStream out;
    out << std::hex << value;
    return out.str();
}

// A failure of the file a stream writes, in the form of the layout files'
// messages: the file, where in it, and the system's cause.
std::string output_failure_message(const std::string& path, const ReplacingFile& file) {
    return "qlf file " + path + " at byte " + std::to_string(file.error_offset) + ": " + file.error_text();
}

uint16_t decode_u16(const char* bytes) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                 (static_cast<unsigned char>(bytes[1]) << 8));
}

}  // namespace

std::string qlf_record_error_message(uint8_t type) {
    return "Truncated or corrupted " + type_name(type) + " record in qlf stream.";
}

// Output that appends to a string kept from one record to the next, so a
// record costs neither a new stream nor a new allocation. Finished records
// stay in it, ahead of the one being written, until they are handed to the
// stream many at once, or before a record of another level is.
struct QlfStream::RecordBuffer : std::streambuf {
    std::string bytes;
    std::ostream out{this};
    size_t start = 0;     // of the record being written
    size_t finished = 0;  // bytes of finished records, at the front
    // A write of the record being written found no memory: the writers see
    // a short write (and a bad stream), the report says why.
    bool short_of_memory = false;

    void begin_record() {
        start = bytes.size();
        short_of_memory = false;
        out.clear();
    }
    // Hands the finished records to `stream`; the record being written moves
    // to the front.
    void hand_over(std::ostream& stream) {
        write_to_buffer(stream, bytes.data(), finished);
        bytes.erase(0, finished);
        start -= finished;  // the record being written lies after the finished ones
        finished = 0;
    }

protected:
    // Writers put bytes straight into the buffer (write_to_buffer), past
    // the stream's own handler: nothing may be thrown from here.
    int_type overflow(int_type c) override {
        try {
            if (!traits_type::eq_int_type(c, traits_type::eof())) bytes.push_back(traits_type::to_char_type(c));
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
            return traits_type::eof();
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        try {
            bytes.append(data, static_cast<size_t>(count));
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
            return 0;
        }
        return count;
    }
};

// ---------------------------------------------------------------------------
// AbstractQlfStream

AbstractQlfStream::AbstractQlfStream(std::shared_ptr<std::iostream> byte_stream, int stream_mode)
    : BaseType(TypeId::Store), stream(std::move(byte_stream)), mode(stream_mode) {}

AbstractQlfStream::AbstractQlfStream(const std::string& path, int stream_mode, ErrorHandler& error)
    : BaseType(TypeId::Store), mode(stream_mode) {
    if (mode == write_mode) {
        auto output = std::make_shared<ReplacingFile>(path);
        if (!output->is_open()) {
            error.system_error(output->error_code, output_failure_message(path, *output));
            auto failed = std::make_shared<std::fstream>();
            failed->setstate(std::ios::failbit);
            stream = std::move(failed);
            return;
        }
        // The stream shares the file's lifetime.
        stream = std::shared_ptr<std::iostream>(output, &output->stream());
        output_file = std::move(output);
        output_path = path;
        return;
    }
    auto file = std::make_shared<std::fstream>();
    file->open(path, std::ios::in | std::ios::binary);
    if (!file->good()) {
        error.error("Unable to open '" + path + "'.");
        stream = std::move(file);
        return;
    }
    // Loading jumps between records; a file of moderate size is read into
    // memory once so that those jumps cost no system calls (and later
    // changes to the file cannot reach the stream).
    file->seekg(0, std::ios::end);
    auto size = file->tellg();
    file->seekg(0);
    if (size >= 0 && static_cast<uint64_t>(size) <= in_memory_limit && file->good()) {
        auto bytes = make_large_page_array<char>(static_cast<size_t>(size));
        if (file->read(bytes.get(), size)) {
            auto memory = std::make_shared<MemoryInputStream>(std::move(bytes), static_cast<size_t>(size));
            memory_owner_ = memory.get();
            memory_buffer_ = &memory->buffer();
            stream = std::move(memory);
            return;
        }
        file->clear();
        file->seekg(0);
    }
    stream = std::move(file);
}

AbstractQlfStream::~AbstractQlfStream() = default;

void AbstractQlfStream::report_output_failure(ErrorHandler& error) const {
    if (output_file)
        error.system_error(output_file->error_code, output_failure_message(output_path, *output_file));
    else if (stream && ran_out_of_memory(*stream))
        error.memory_error(msg_out_of_memory);
    else
        error.error("File I/O error.");
}

size_t NamePairHash::operator()(const std::pair<std::string, std::string>& pair) const noexcept {
    const size_t h = std::hash<std::string>{}(pair.first);
    return h ^ (std::hash<std::string>{}(pair.second) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

namespace {
const char msg_unsupported[] = "This qlf file does not support this function.";
}  // namespace

std::unordered_set<std::string> AbstractQlfStream::component_names(bool, ErrorHandler& error) {
    error.error(msg_unsupported);
    return {};
}

TechnologyNames AbstractQlfStream::technology_names(bool, ErrorHandler& error) {
    error.error(msg_unsupported);
    return {};
}

std::vector<std::shared_ptr<Component>> AbstractQlfStream::load_components(bool, ErrorHandler& error) {
    error.error(msg_unsupported);
    return {};
}

std::vector<std::shared_ptr<Component>> AbstractQlfStream::load_components_named(const std::string&,
                                                                                 ErrorHandler& error) {
    error.error(msg_unsupported);
    return {};
}

std::vector<std::shared_ptr<Technology>> AbstractQlfStream::load_technologies(bool, ErrorHandler& error) {
    error.error(msg_unsupported);
    return {};
}

std::vector<std::shared_ptr<Technology>> AbstractQlfStream::load_technologies_named(const std::string&,
                                                                                    const std::string&,
                                                                                    ErrorHandler& error) {
    error.error(msg_unsupported);
    return {};
}

bool AbstractQlfStream::good() const { return stream && !stream->fail(); }

bool AbstractQlfStream::stored_grid_and_tolerance(int64_t&, int64_t&) const { return false; }

bool AbstractQlfStream::read_bytes(char* data, uint64_t count) {
    if (!stream) return false;
    if (count == 0) return !stream->fail();
    if (MemoryInputBuffer* memory = memory_input(); memory && !stream->fail() && count <= memory->available()) {
        std::memcpy(data, memory->next(), count);
        memory->skip(count);
        return true;
    }
    // From the buffer itself: records are read a few bytes at a time, and an
    // unformatted read of the stream would build a sentry for each.
    std::streambuf* buffer = stream->fail() ? nullptr : stream->rdbuf();
    if (!buffer || count > static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max()) ||
        static_cast<uint64_t>(buffer->sgetn(data, static_cast<std::streamsize>(count))) != count) {
        std::memset(data, 0, count);
        stream->setstate(std::ios::failbit | std::ios::eofbit);
        return false;
    }
    return true;
}

uint8_t AbstractQlfStream::read_u8() {
    if (MemoryInputBuffer* memory = memory_input(); memory && memory->available() > 0 && !stream->fail()) {
        const uint8_t value = *memory->next();
        memory->skip(1);
        return value;
    }
    char c = 0;
    return read_bytes(&c, 1) ? static_cast<uint8_t>(c) : 0;
}

double AbstractQlfStream::read_f64() {
    char bytes[8];
    if (!read_bytes(bytes, 8)) return 0.0;
    return std::bit_cast<double>(decode_u64(bytes));
}

std::string AbstractQlfStream::read_string() {
    uint64_t count = read_varint(*this) & 0xFFFFFFFFull;
    if (count == 0 || !good()) return {};
    if (!can_hold(count)) {
        stream->setstate(std::ios::failbit);
        return {};
    }
    std::string bytes(count, '\0');
    if (!read_bytes(bytes.data(), count)) return {};
    return bytes;
}

std::streamoff AbstractQlfStream::cleared_input_position() const {
    if (const MemoryInputBuffer* memory = memory_input()) return static_cast<std::streamoff>(memory->position());
    return static_cast<std::streamoff>(stream->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in));
}

void AbstractQlfStream::seek_cleared_input(std::streamoff position) {
    // Loads come back here after every record: no virtual call for a file in memory.
    if (MemoryInputBuffer* memory = memory_input()) {
        if (position < 0 || !memory->move_to(static_cast<uint64_t>(position))) stream->setstate(std::ios::failbit);
        return;
    }
    if (stream->rdbuf()->pubseekpos(position, std::ios::in) == std::streampos(std::streamoff(-1)))
        stream->setstate(std::ios::failbit);
}

uint64_t AbstractQlfStream::remaining() const {
    if (!stream || stream->fail()) return 0;
    // tellg fails on an input that has only reached its end; nothing remains.
    if (stream->eof()) return 0;
    const std::streamoff position = cleared_input_position();
    if (position < 0) return 0;
    auto at = static_cast<uint64_t>(position);
    return at < input_size ? input_size - at : 0;
}

bool AbstractQlfStream::can_hold(uint64_t count, uint64_t min_bytes) const {
    if (count == 0) return true;
    if (min_bytes == 0) min_bytes = 1;
    return count <= remaining() / min_bytes;
}

// ---------------------------------------------------------------------------
// QlfStream: construction and header

QlfStream::QlfStream(std::shared_ptr<std::iostream> byte_stream, int stream_mode, ErrorHandler& error)
    : AbstractQlfStream(std::move(byte_stream), stream_mode) {
    read_header(error);
}

QlfStream::QlfStream(const std::string& path, int stream_mode, ErrorHandler& error)
    : AbstractQlfStream(path, stream_mode, error) {
    read_header(error);
}

QlfStream::~QlfStream() {
    ErrorHandler discarded;
    try {
        close(discarded);
    } catch (...) {
        // A destructor must not throw; the file stays unfinished.
    }
}

std::string QlfStream::str(bool repr) const {
    if (repr) return mode == write_mode ? "QlfStream(..., 'w')" : "QlfStream(..., 'r')";
    return mode == write_mode ? "QlfStream in write mode" : "QlfStream in read mode";
}

uint64_t QlfStream::end_offset() const { return write_end_; }

void QlfStream::read_header(ErrorHandler& error) {
    type_versions.fill(0);
    if (!stream) return;

    if (mode == write_mode) {
        std::ostream& out = *stream;
        out.write(qlf_identifier, sizeof qlf_identifier);
        write_u16(out, format_version);
        write_u64(out, 0);
        write_u64(out, 0);
        if (!out.good()) {
            if (ran_out_of_memory(out))
                error.memory_error(msg_out_of_memory);
            else
                error.error("Unable to write header to qlf stream.");
            return;
        }
        auto position = out.tellp();
        write_end_ = position < 0 ? 0 : static_cast<uint64_t>(position);
        return;
    }

    std::istream& in = *stream;
    if (in.fail()) {
        error.error("Invalid header size for qlf stream.");
        return;
    }
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    in.seekg(0);
    uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
    input_size = size;
    if (size < qlf_header_size || in.fail()) {
        error.error("Invalid header size for qlf stream.");
        return;
    }

    char header[qlf_header_size];
    if (!read_bytes(header, qlf_header_size)) {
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
    if (format_version < qlf_current_version) {
        error.error("This qlf file does not support this function.");
        return;
    }
    if (format_version > qlf_current_version) {
        error.error(
            "This qlf file was created with a more recent version of zelphane and cannot be loaded in this "
            "version.");
        return;
    }
    if (decode_u64(header + 10) != size) {
        error.error("Invalid qlf stream size.");
        return;
    }
    uint64_t table_offset = decode_u64(header + 18);
    if (table_offset < qlf_header_size || table_offset >= size) {
        error.error(msg_read_header);
        return;
    }
    in.seekg(static_cast<std::streamoff>(table_offset));

    uint64_t properties_offset = read_varint(*this);

    uint8_t count = read_u8();
    if (!good()) {
        error.error(msg_read_header);
        return;
    }
    if (count > qlf_version_table_size) {
        error.error("Invalid type version table size: corrupted or invalid file.");
        return;
    }
    if (!read_bytes(reinterpret_cast<char*>(type_versions.data() + 1), count)) {
        type_versions.fill(0);
        error.error(msg_read_header);
        return;
    }

    // Object table: each entry is at least an offset byte and a type byte.
    uint64_t objects = read_varint(*this);
    if (!good() || !can_hold(objects, 2)) {
        error.error(msg_read_header);
        return;
    }
    loaded_objects.start_listing(objects);
    for (uint64_t i = 0; i < objects; ++i) {
        uint64_t offset = read_varint(*this);
        uint8_t type = read_u8();
        if (!good()) break;
        loaded_objects.list(offset, type);
    }
    loaded_objects.finish_listing();

    uint64_t explicit_count = good() ? read_varint(*this) : 0;
    if (!good() || !can_hold(explicit_count, 2)) {
        error.error(msg_read_header);
        return;
    }
    explicit_entries.reserve(explicit_count);
    for (uint64_t i = 0; i < explicit_count; ++i) {
        uint64_t offset = read_varint(*this);
        uint8_t type = read_u8();
        if (!good()) break;
        explicit_entries.push_back(ObjectEntry{offset, type});
    }

    uint64_t config_size = good() ? (read_varint(*this) & 0xFFFFFFFFull) : 0;
    if (!good() || !can_hold(config_size)) {
        error.error(msg_read_header);
        return;
    }
    config_bytes.assign(config_size, '\0');
    if (!read_bytes(config_bytes.data(), config_size)) config_bytes.clear();

    if (good()) set_properties(load_object<Properties>(properties_offset, false, nullptr, error));
    if (!good()) error.error(msg_read_header);
}

// ---------------------------------------------------------------------------
// Record heads

void QlfStream::write_object_header(std::ostream& out, const BaseType& object, uint8_t class_version,
                                    ErrorHandler& error) {
    VarintWriter writer(out);
    write_object_header(writer, object, class_version, error);
}

void QlfStream::write_object_header(VarintWriter& out, const BaseType& object, uint8_t class_version,
                                    ErrorHandler& error) {
    uint8_t type = object.type_id();
    if (type < type_id_count) type_versions[type] = class_version;
    out.put_u8(type);
    if (!include_index) return;
    uint64_t offset = 0;
    const auto& properties = object.properties();
    if (properties && !properties->entries.empty() && type != static_cast<uint8_t>(TypeId::Properties))
        offset = store_object(properties, false, error);
    out.put(offset);
}

bool QlfStream::read_object_header(uint8_t type, uint8_t max_version, std::shared_ptr<Properties>& properties,
                                   ErrorHandler& error) {
    uint8_t found = read_u8();
    if (!good()) {
        error.error(qlf_record_error_message(type));
        return false;
    }
    uint8_t found_version = found < type_id_count ? type_versions[found] : 0;
    if (found != type || found_version > max_version) {
        error.error("Expected type '" + type_name(type) + " <= " + std::to_string(max_version) + "' , found '" +
                    type_name(found) + " == " + std::to_string(found_version) + "'.");
        return false;
    }
    if (include_index) {
        uint64_t offset = read_varint(*this);
        if (!good()) {
            error.error(qlf_record_error_message(type));
            return false;
        }
        properties = load_object<Properties>(offset, false, nullptr, error);
        if (!properties && offset != 0) {
            // A reference that did not load (unknown, self-referencing or
            // unreadable) makes the record unusable. A set without entries,
            // or a cached object of another class, gives no set and no error.
            const auto* entry = loaded_objects.find(offset);
            if (!entry || (!entry->object && entry->type == 0)) return false;
        }
    }
    return true;
}

uint8_t QlfStream::peek_byte() {
    if (!good()) return 0;
    // The stream's peek would build a sentry; it reads a byte only from an
    // input in no state at all.
    if (MemoryInputBuffer* memory = memory_input(); memory && memory->available() > 0 && stream->rdstate() == 0)
        return *memory->next();
    int c = stream->peek();
    if (c == std::char_traits<char>::eof()) {
        stream->setstate(std::ios::failbit);
        return 0;
    }
    return static_cast<uint8_t>(c);
}

std::string QlfStream::required_location_message(const std::string& name) {
    return name + " required, but no location provided. Invalid qlf file.";
}

// ---------------------------------------------------------------------------
// Storing and loading

uint64_t QlfStream::store_record(const BaseType& object, bool explicit_write, CallRef<bool(std::ostream&)> writer,
                                 ErrorHandler& error) {
    if (closed || mode != write_mode || !stream) {
        error.error("Unable to write to a closed or read-only qlf stream.");
        return 0;
    }
    if (!stream->good()) {
        report_output_failure(error);
        return 0;
    }
    if (object.type_id() == 0 || object.type_id() >= type_id_count) {
        error.error("Unable to write " + type_name(object.type_id()) + " to qlf stream.");
        return 0;
    }

    const Uuid& id = object.ensure_id();
    const auto [position, entered] = written_objects.enter(id, ObjectEntry{0, object.type_id()});
    if (!entered) {
        // Offset 0: the object is still being written (a reference cycle),
        // which is cut here.
        const ObjectEntry found = written_objects.at_position(position).second;
        if (explicit_write && found.offset != 0 && explicit_offsets_.insert(found.offset).second)
            explicit_entries.push_back(found);
        return found.offset;
    }

    if (record_buffers_.size() <= record_depth_) record_buffers_.push_back(std::make_unique<RecordBuffer>());
    RecordBuffer& buffer = *record_buffers_[record_depth_];
    buffer.begin_record();
    bool written = false;
    {
        // The records this one refers to are written meanwhile, each into
        // the buffer of the next level.
        struct Level {
            size_t& depth;
            explicit Level(size_t& d) : depth(d) { ++depth; }
            ~Level() { --depth; }
        } level(record_depth_);
        written = writer(buffer.out);
    }
    const size_t size = buffer.bytes.size() - buffer.start;
    if (!written || size == 0 || !buffer.out.good()) {
        if (error.ok() && buffer.short_of_memory)
            error.memory_error("Not enough memory to write " + type_name(object.type_id()) + " to qlf stream.");
        else if (error.ok())
            error.error("Unable to write " + type_name(object.type_id()) + " to qlf stream.");
        buffer.bytes.resize(buffer.start);
        written_objects.remove(position);
        return 0;
    }

    // Records reach the stream in the order they are finished.
    const uint64_t offset = end_offset();
    if (finished_ != &buffer) hand_over_finished();
    if (!stream->good() || offset < qlf_header_size) {
        report_output_failure(error);
        buffer.bytes.resize(buffer.start);
        written_objects.remove(position);
        return 0;
    }
    const ObjectEntry entry{offset, static_cast<uint8_t>(buffer.bytes[buffer.start])};
    buffer.finished = buffer.bytes.size();
    finished_ = &buffer;
    write_end_ += size;
    // Blocks this large go past the stream's own buffer, one system call each.
    if (buffer.finished >= hand_over_size) {
        hand_over_finished();
        if (!stream->good()) {
            report_output_failure(error);
            written_objects.remove(position);
            return 0;
        }
    }
    written_objects.at_position(position).second = entry;
    if (explicit_write && explicit_offsets_.insert(offset).second) explicit_entries.push_back(entry);
    return offset;
}

void QlfStream::hand_over_finished() {
    if (!finished_) return;
    RecordBuffer& buffer = *std::exchange(finished_, nullptr);
    buffer.hand_over(*stream);
}

std::shared_ptr<BaseType> QlfStream::load_record(uint64_t offset, bool required, const char* name,
                                                 CallRef<std::shared_ptr<BaseType>()> reader,
                                                 CallRef<bool(const BaseType&)> is_class, ErrorHandler& error) {
    // Named in messages only, so built only for one.
    const std::string_view what = name && *name ? name : "Object";
    if (offset == 0) {
        if (required) error.error(required_location_message(std::string(what)));
        return nullptr;
    }
    LoadedEntry* found = loaded_objects.find(offset);
    if (!found) {
        error.error(std::string(what) + " not found in data: unknown location 0x" + hex(offset));
        return nullptr;
    }
    LoadedEntry& entry = *found;
    if (entry.object) return is_class(*entry.object) ? entry.object : nullptr;
    if (entry.type == 0) {
        error.error(std::string(what) + " at 0x" + hex(offset) + " is self-referencing. Invalid file.");
        return nullptr;
    }
    if (!stream) {
        error.error(std::string(what) + " not found in data: unknown location 0x" + hex(offset));
        return nullptr;
    }
    if (load_depth_ == 0) {
        // A load asked for from outside starts on a clean input.
        stream->clear();
    } else if (stream->fail()) {
        // The record that refers to this one has already run off its data.
        error.error(qlf_record_error_message(entry.type));
        return nullptr;
    }
    if (load_depth_ >= max_load_depth) {
        error.error(std::string(what) + " at 0x" + hex(offset) + " is nested too deeply. Invalid file.");
        return nullptr;
    }

    const uint8_t listed_type = entry.type;
    const bool had_error = error.has_error();
    entry.type = 0;  // being loaded

    std::istream& in = *stream;
    const auto saved_state = in.rdstate();  // at most eofbit here, restored after the load
    in.clear();
    const std::streamoff position = cleared_input_position();
    std::shared_ptr<BaseType> object;
    bool input_failed = true;
    if (position >= 0 && offset < input_size) {
        seek_cleared_input(static_cast<std::streamoff>(offset));
        ++load_depth_;
        try {
            object = reader();
        } catch (...) {
            --load_depth_;
            entry.type = listed_type;
            in.clear();
            seek_cleared_input(position);
            in.setstate(saved_state);
            throw;
        }
        --load_depth_;
        input_failed = in.fail();
        in.clear();
        seek_cleared_input(position);
        in.setstate(saved_state);
    }

    if (object && input_failed) {
        // The reader did not notice that it ran off the data.
        error.error(qlf_record_error_message(listed_type));
        object.reset();
    } else if (!object && input_failed) {
        error.error(qlf_record_error_message(listed_type));
    }
    if (object) {
        entry.object = object;
        entry.type = object->type_id();
    } else if (!had_error && !error.has_error()) {
        // An empty result that is not a failure (a Properties record without
        // entries): nothing to cache, and a later load reads it again.
        entry.type = listed_type;
    }
    if (object && !is_class(*object)) return nullptr;
    return object;
}

// ---------------------------------------------------------------------------
// Closing

void QlfStream::close(ErrorHandler& error, InterruptCheck* interrupt) {
    if (closed) return;

    // The stream is marked closed only after the configuration objects and
    // its own properties have been stored.
    if (mode == write_mode && stream) {
        if (stream->good()) {
            std::ostream& out = *stream;
            if (include_config) {
                MemoryOutputStream block;
                if (write_config_block(block, *this, config, error) && !block.good())
                    error.memory_error(msg_out_of_memory);
                config_bytes = block.take();
            }
            uint64_t table_offset = 0;
            if (include_index) {
                const auto& own = properties();
                uint64_t properties_offset =
                    own && !own->entries.empty() ? store_object(own, false, error) : 0;
                hand_over_finished();
                table_offset = end_offset();
                // The tables go out as they come out of the sort, a few
                // hundred bytes a write.
                VarintWriter tables(out);
                tables.put(properties_offset);
                tables.put_u8(qlf_version_table_size);
                for (size_t type = 1; type <= qlf_version_table_size; ++type) tables.put_u8(type_versions[type]);
                written_objects.take_sorted([&](size_t count) { tables.put(count); },
                                            [&](const ObjectEntry* run, size_t count) {
                                                for (size_t i = 0; i < count; ++i) {
                                                    tables.put(run[i].offset);
                                                    tables.put_u8(run[i].type);
                                                }
                                            });
                tables.put(explicit_entries.size());
                for (const auto& entry : explicit_entries) {
                    tables.put(entry.offset);
                    tables.put_u8(entry.type);
                }
            }
            hand_over_finished();
            if (include_config) {
                uint64_t count = config_bytes.size() > 0xFFFFFFFFull ? 0xFFFFFFFFull : config_bytes.size();
                write_varint32(out, static_cast<uint32_t>(count));
                out.write(config_bytes.data(), static_cast<std::streamsize>(count));
            }
            auto end = out.tellp();
            uint64_t file_size = end < 0 ? 0 : static_cast<uint64_t>(end);
            out.seekp(10);
            write_u64(out, file_size);
            write_u64(out, table_offset);
            out.seekp(static_cast<std::streamoff>(file_size));
            out.flush();
        }
        const bool failed = !stream->good();
        // The file takes the place of the old one only whole and without a
        // failure on record (a record refused on the way leaves no file);
        // its commit sees the stream's failures too. An output in memory
        // stays for the report to tell why it failed.
        if (output_file) stream.reset();
        if (output_file && error.ok()) {
            if (!output_file->commit(interrupt) &&
                !(output_file->interrupted() && interrupt->report(error, "Writing '" + output_path + "'")))
                report_output_failure(error);
        } else if (failed) {
            report_output_failure(error);
        }
        output_file.reset();
    }

    closed = true;
    written_objects.clear();
    loaded_objects.clear();
    explicit_entries.clear();
    explicit_offsets_.clear();
    finished_ = nullptr;
    record_buffers_.clear();
    stream.reset();
}

void QlfStream::abandon() noexcept {
    if (closed) return;
    // The stream shares the file: it goes first, then the file is removed.
    stream.reset();
    if (output_file) output_file->discard();
    output_file.reset();
    closed = true;
    written_objects.clear();
    loaded_objects.clear();
    explicit_entries.clear();
    explicit_offsets_.clear();
    finished_ = nullptr;
    record_buffers_.clear();
}

// ---------------------------------------------------------------------------
// Content bytes and opening

std::string qlf_content_bytes_with(bool include_index, bool include_config, ErrorHandler& error,
                                   const std::function<void(QlfStream&)>& store) {
    auto bytes = std::make_shared<MemoryOutputStream>();
    {
        QlfStream stream(bytes, AbstractQlfStream::write_mode, error);
        stream.include_index = include_index;
        stream.include_config = include_config;
        store(stream);
        stream.close(error);
    }
    return bytes->take();
}

std::shared_ptr<AbstractQlfStream> open_qlf_for_reading(const std::string& path, ErrorHandler& error) {
    uint16_t version = qlf_current_version;
    {
        std::ifstream probe(path, std::ios::in | std::ios::binary);
        if (!probe.good()) {
            error.error("Unable to open '" + path + "'.");
            return nullptr;
        }
        char head[10];
        probe.read(head, sizeof head);
        if (probe.gcount() == sizeof head) version = decode_u16(head + 8);
    }
    // Versions 0 to 6 belong to the older-version reader (which refuses 0).
    if (version < qlf_current_version)
        return std::make_shared<Qlf6Stream>(path, AbstractQlfStream::read_mode, error);
    return std::make_shared<QlfStream>(path, AbstractQlfStream::read_mode, error);
}

}  // namespace zelk
