#include "files/Store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <istream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "files/ClassRecord.hpp"
#include "files/ConfigFiles.hpp"
#include "files/MemoryOutput.hpp"
#include "files/PropertiesFiles.hpp"
#include "object/Config.hpp"
#include "object/InterruptCheck.hpp"
#include "object/JsonTree.hpp"
#include "object/Properties.hpp"
#include "object/ReplacingFile.hpp"
#include "object/TypeId.hpp"

namespace zelk {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// JSON helpers

std::string store_dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::ignore);
}

namespace {

// The library's DOM builder with a limit on the nesting depth. The parser
// itself is iterative, but copying, comparing and dumping a parsed value
// recurse once per level, so a document such as 100000 '[' ... ']' would
// overflow the stack later on.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    explicit BoundedDomParser(json& result) : nlohmann::detail::json_sax_dom_parser<json>(result, true) {}

    bool start_object(std::size_t size) {
        enter();
        return nlohmann::detail::json_sax_dom_parser<json>::start_object(size);
    }
    bool end_object() {
        --depth_;
        return nlohmann::detail::json_sax_dom_parser<json>::end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        return nlohmann::detail::json_sax_dom_parser<json>::start_array(size);
    }
    bool end_array() {
        --depth_;
        return nlohmann::detail::json_sax_dom_parser<json>::end_array();
    }

private:
    void enter() {
        if (++depth_ > store_max_json_depth)
            throw std::runtime_error("Invalid JSON document: nesting deeper than " +
                                     std::to_string(store_max_json_depth) + " levels.");
    }
    size_t depth_ = 0;
};

// A step that threw: running out of memory is recorded as such, so that it is
// raised as MemoryError and not with the library's bare "std::bad_alloc".
void record_exception(const std::exception& e, const char* doing, ErrorHandler& error) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        error.memory_error(std::string("Not enough memory to ") + doing + " the store document.");
    else
        error.error(e.what());
}

}  // namespace

JsonTree parse_json_bounded(std::istream& in, bool strict) {
    JsonTree result;
    BoundedDomParser sax(result);
    json::sax_parse(in, &sax, nlohmann::detail::input_format_t::json, strict, false);
    return result;
}

JsonTree parse_cbor_bounded(std::string_view bytes) {
    JsonTree result;
    BoundedDomParser sax(result);
    json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::cbor, true);
    return result;
}

int64_t json_int64(const json& value) {
    if (value.is_number_float()) {
        double v = value.get<double>();
        if (std::isnan(v)) return 0;
        v = std::trunc(v);
        // 2^63 is exactly representable; anything at or above it saturates.
        if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(v);
    }
    // Integers (signed or unsigned) as the library converts them; every other
    // kind, booleans included, throws type error 302.
    return value.get<int64_t>();
}

int64_t json_int64_within(const json& value, int64_t low, int64_t high, const char* what) {
    auto out_of_range = [&]() { return std::out_of_range(std::string(what) + " out of range."); };
    if (value.is_number_float()) {
        double v = std::trunc(value.get<double>());
        if (!(v >= static_cast<double>(low) && v <= static_cast<double>(high))) throw out_of_range();
        // The bounds may round up to 2^63 as doubles; compare again as integers.
        if (v >= 9223372036854775808.0) throw out_of_range();
        int64_t result = static_cast<int64_t>(v);
        if (result < low || result > high) throw out_of_range();
        return result;
    }
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        if (high < 0 || v > static_cast<uint64_t>(high) || static_cast<int64_t>(v) < low) throw out_of_range();
        return static_cast<int64_t>(v);
    }
    int64_t v = value.get<int64_t>();  // throws for every kind but a number
    if (v < low || v > high) throw out_of_range();
    return v;
}

bool json_get_bool(const json& value) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= 1) return value.get<uint64_t>() == 1;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        int64_t v = value.get<int64_t>();
        if (v == 0 || v == 1) return v == 1;
    }
    throw std::runtime_error("Expected integer 0 or 1.");
}

uint8_t json_type_id(const json& value) {
    if (value.is_number_float()) {
        double v = std::trunc(value.get<double>());
        if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
        return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
    }
    return static_cast<uint8_t>(static_cast<uint64_t>(value.get<int64_t>()));
}

bool json_equals_text(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::string type_mismatch_message(const char* expected, uint8_t found) {
    return std::string("Expected type '") + expected + "', found '" + type_name(found) + "'.";
}

// ---------------------------------------------------------------------------
// Construction and loading

Store::Store(std::shared_ptr<std::iostream> stream_, int mode_, ErrorHandler& error)
    : BaseType(TypeId::Store), stream(std::move(stream_)), mode(mode_) {
    load(error);
}

Store::Store(const std::string& path, int mode_, ErrorHandler& error) : BaseType(TypeId::Store), mode(mode_) {
    if (mode == 1) {
        auto file = std::make_shared<ReplacingFile>(path);
        if (!file->is_open()) {
            error.error("Unable to open '" + path + "'.");
            return;
        }
        // The stream shares the file's lifetime.
        stream = std::shared_ptr<std::iostream>(file, &file->stream());
        output_file_ = std::move(file);
        output_path_ = path;
        return;
    }
    auto file = std::make_shared<std::fstream>();
    file->open(path, std::ios::in | std::ios::binary);
    stream = file;
    if (!file->is_open() || file->fail()) {
        error.error("Unable to open '" + path + "'.");
        return;
    }
    load(error);
}

Store::Store(ErrorHandler& error) : BaseType(TypeId::Store), mode(1), dependencies_only(true) { load(error); }

Store::~Store() {
    // A file document not written by the time the store goes could only be
    // an unfinished one, and nobody is left to hear of its failures.
    if (output_file_ && !written) {
        stream.reset();
        output_file_.reset();
    }
    try {
        ErrorHandler ignored;
        write_document(ignored, nullptr);
    } catch (...) {
        // The destructor never throws; the export has reported its outcome.
    }
}

void Store::load(ErrorHandler& error) {
    if (mode != 0) return;
    try {
        if (!stream) throw std::runtime_error("No input stream.");
        JsonTree document = parse_json_bounded(*stream, false);
        stream.reset();

        const uint8_t type = json_type_id(document.at("type"));
        if (type != static_cast<uint8_t>(TypeId::Store)) {
            error.error(std::string("Expected type 'ZelphaneStore', found '") + type_name(type) + "'.");
            return;
        }

        // Values are moved out of the parsed document: no deep copies.
        for (auto item : document.at("data").items()) data[item.key()] = std::move(item.value());

        for (const json& element : document.at("top_content")) {
            const uint8_t id_type = json_type_id(element.at(1));
            std::string id = element.at(0).get<std::string>();
            top_content.emplace_back(std::move(id), id_type);
        }

        config = std::move(document.at("config"));

        const json& props = document.at("properties");
        if (!props.is_null()) set_properties(json_read(*this, props, error, static_cast<Properties*>(nullptr)));
    } catch (const std::exception& e) {
        stream.reset();
        record_exception(e, "read", error);
    }
}

// ---------------------------------------------------------------------------
// Writing the document

void Store::write_document(ErrorHandler& error, ObjectMap* objects_out, InterruptCheck* interrupt) {
    if (written) return;
    written = true;

    auto clear_working_maps = [this]() {
        data.clear();
        serialized.clear();
        objects.clear();
        top_content.clear();
    };
    auto hand_over = [&]() {
        if (objects_out) {
            objects_out->clear();
            objects_out->swap(objects);
        }
    };

    if (dependencies_only) {
        JsonTree snapshot;
        if (!config_to_json(snapshot, *this, zelk::config, error)) return;
        config = std::move(snapshot);
        try {
            if (properties()) (void)json_write(*this, *properties(), error);
        } catch (const std::exception& e) {
            record_exception(e, "write", error);
        }
        hand_over();
        clear_working_maps();
        return;
    }

    if (mode != 1 || !stream || stream->fail() || stream->bad()) {
        clear_working_maps();
        return;
    }

    try {
        JsonTree snapshot;
        if (!config_to_json(snapshot, *this, zelk::config, error)) return;
        config = std::move(snapshot);

        JsonTree props = properties() ? json_write(*this, *properties(), error) : JsonTree(nullptr);

        JsonTree top = json::array();
        for (const auto& [id, type] : top_content) json_append(top, json::array({json(id), json(type)}));

        std::vector<const std::string*> ids;
        ids.reserve(serialized.size());
        for (const auto& entry : serialized) ids.push_back(&entry.first);
        // std::string compares through char_traits<char>, which orders bytes
        // as unsigned characters, a prefix first.
        std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

        std::ostream& out = *stream;
        out << "{\"config\":" << store_dump(config) << ",\"data\":{";
        bool first = true;
        for (const std::string* id : ids) {
            if (!first) out << ',';
            first = false;
            // An entry without text (an object whose writer never
            // returned) is written as null to keep the document valid JSON.
            const std::string& text = serialized.find(*id)->second;
            out << store_dump(json(*id)) << ':' << (text.empty() ? std::string_view("null") : std::string_view(text));
        }
        out << "},\"properties\":" << store_dump(props) << ",\"top_content\":" << store_dump(top)
            << ",\"type\":1,\"type_version\":\"0.0\"}";
    } catch (const std::exception& e) {
        record_exception(e, "write", error);
        return;
    }

    stream->flush();
    const bool stream_failed = stream->fail() || stream->bad();
    if (output_file_) {
        stream.reset();
        // The file takes the place of the old one only whole and without a
        // failure on record; its commit sees the stream's failures too.
        if (error.ok() && !output_file_->commit(interrupt) &&
            !(output_file_->interrupted() && interrupt->report(error, "Writing '" + output_path_ + "'")))
            error.system_error(output_file_->error_code, "Error writing '" + output_path_ +
                                                             "': " + std::strerror(output_file_->error_code) + ".");
        output_file_.reset();
    } else if (stream_failed) {
        if (ran_out_of_memory(*stream))
            error.memory_error("Not enough memory to write the store document.");
        else
            error.error("File I/O error.");
    }
    stream.reset();
    hand_over();
    clear_working_maps();
}

// ---------------------------------------------------------------------------
// Object writers and readers (type-independent parts)

std::string Store::write_entry(const std::shared_ptr<BaseType>& object, bool top,
                               const std::function<JsonTree()>& writer, ErrorHandler& error) {
    if (!object) return {};
    std::string id;
    try {
        id = object->id_text();
    } catch (const std::exception& e) {
        record_exception(e, "write", error);
        return {};
    }
    if (serialized.count(id)) {
        if (top) top_content.emplace_back(id, object->type_id());
        return id;
    }
    serialized.emplace(id, std::string());
    JsonTree value;
    try {
        value = writer();
    } catch (const std::exception& e) {
        record_exception(e, "write", error);
        value = nullptr;
    }
    if (value.is_null()) {
        // A failed object leaves no entry and no reference to one: the
        // document holds only what was written.
        if (error.ok()) error.error("Unable to write " + type_name(object->type_id()) + " to store.");
        serialized.erase(id);
        return {};
    }
    // The writer may have stored further objects: look the entry up again.
    if (!dependencies_only) serialized[id] = store_dump(value);
    objects[id] = object;
    if (top) top_content.emplace_back(id, object->type_id());
    return id;
}

std::shared_ptr<BaseType> Store::read_entry(const std::string& id, bool required, const char* what,
                                            const std::function<std::shared_ptr<BaseType>(const json&)>& reader,
                                            const std::function<bool(const BaseType&)>& is_class,
                                            ErrorHandler& error) {
    const std::string description = what ? what : "Object";
    if (id.empty()) {
        if (required) error.error(description + " required, but missing in stored data.");
        return nullptr;
    }
    auto stored = data.find(id);
    if (stored == data.end()) {
        error.error(description + " not found in data: " + id);
        return nullptr;
    }
    auto cached = objects.find(id);
    if (cached != objects.end()) {
        if (!cached->second || !is_class(*cached->second)) return nullptr;
        return cached->second;
    }
    if (read_depth_ >= max_read_depth) {
        error.error(description + " '" + id + "' is nested too deeply. Invalid data.");
        return nullptr;
    }
    // A read of this id from inside its own reader (a cycle) finds the
    // placeholder and gets nothing.
    objects.emplace(id, nullptr);
    struct DepthScope {
        int& depth;
        explicit DepthScope(int& d) : depth(++d) {}
        ~DepthScope() { --depth; }
    } depth_scope(read_depth_);
    std::shared_ptr<BaseType> object;
    try {
        object = reader(stored->second);
    } catch (const std::exception& e) {
        record_exception(e, "read", error);
        return nullptr;
    }
    if (!object) return nullptr;
    // The reader may have read further ids: look the entry up again.
    objects[id] = object;
    return object;
}

std::vector<std::shared_ptr<BaseType>> Store::read_top_content(ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    try {
        for (const auto& [id, type] : top_content) {
            if (type == static_cast<uint8_t>(TypeId::Void) || type == static_cast<uint8_t>(TypeId::Store) ||
                type >= type_id_count) {
                if (error.has_error()) return {};
                continue;
            }
            std::shared_ptr<BaseType> object;
            if (const ClassRecord* record = find_class_record(type)) {
                // Copy the id: reading never changes top_content, but keep the
                // reader independent of it.
                object = record->read(*this, std::string(id), true, error);
            } else {
                // A type id of the table without a record (a build that leaves one
                // out): never drop data silently.
                error.error("Reading '" + type_name(type) + "' objects from a store is not supported.");
            }
            if (error.has_error()) return {};
            if (object) result.push_back(std::move(object));
        }
    } catch (const std::exception& e) {
        record_exception(e, "read", error);
    }
    return result;
}

uint8_t Store::stored_type(const std::string& id, ErrorHandler& error) {
    auto stored = data.find(id);
    if (stored == data.end()) return 0;
    try {
        return json_type_id(stored->second.at("type"));
    } catch (const std::exception& e) {
        record_exception(e, "read", error);
        return 0;
    }
}

}  // namespace zelk
