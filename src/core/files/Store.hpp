#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/JsonTree.hpp"
#include "object/Settings.hpp"

namespace zelk {

class InterruptCheck;
class ReplacingFile;

// One JSON store document: the JSON forms of objects keyed by identifier
// text, the top-level list, the configuration snapshot and the store's own
// properties. One store serves one import or one export.
class Store : public BaseType {
public:
    using ObjectMap = std::unordered_map<std::string, std::shared_ptr<BaseType>>;

    Store(std::shared_ptr<std::iostream> stream, int mode, ErrorHandler& error);
    // Write mode writes a file that takes the place of `path` only when the
    // whole document was written (see ReplacingFile): a store destroyed
    // before write_document, or one whose document fails, leaves `path` as
    // it was.
    Store(const std::string& path, int mode, ErrorHandler& error);
    // Collects dependencies only: identifiers and objects, no text, no output.
    explicit Store(ErrorHandler& error);
    ~Store() override;

    // Mode 0 only: parses the document (see parse_json_bounded) and fills
    // data, top_content, config and the store's properties. Every failure is
    // recorded in `error`; nothing is thrown.
    void load(ErrorHandler& error);
    // Runs once per store. Write mode: emits the document, releases the
    // stream and hands `objects` to `objects_out`; a file written in place
    // of a FIFO or device is handed over with `interrupt` (as
    // ReplacingFile::commit takes it), an interruption recorded as
    // InterruptCheck::report records it. Every mode: empties the working
    // maps.
    void write_document(ErrorHandler& error, ObjectMap* objects_out = nullptr, InterruptCheck* interrupt = nullptr);

    // Adds one object (once per id) and returns its id; empty for an empty
    // pointer and for an object whose writer fails (throws or gives null),
    // which leaves no entry, no top-level reference and an error. The class
    // writer is the overload
    // `JsonTree json_write(Store&, const T&, ErrorHandler&)`.
    template <typename T>
    std::string write(const std::shared_ptr<T>& object, bool top, ErrorHandler& error);

    // The object stored under `id`, built once. The class reader is the
    // overload `std::shared_ptr<T> json_read(Store&, const nlohmann::json&, ErrorHandler&, T*)`.
    template <typename T>
    std::shared_ptr<T> read(const std::string& id, bool required, const char* what, ErrorHandler& error);

    // The top-level objects, each read with the class record of its listed
    // type id; a type id without a record is refused ("Reading '<name>'
    // objects from a store is not supported."). Empty after the first error.
    std::vector<std::shared_ptr<BaseType>> read_top_content(ErrorHandler& error);
    uint8_t stored_type(const std::string& id, ErrorHandler& error);

    // Type-independent parts of the two templates.
    std::string write_entry(const std::shared_ptr<BaseType>& object, bool top,
                            const std::function<JsonTree()>& writer, ErrorHandler& error);
    std::shared_ptr<BaseType> read_entry(const std::string& id, bool required, const char* what,
                                         const std::function<std::shared_ptr<BaseType>(const nlohmann::json&)>& reader,
                                         const std::function<bool(const BaseType&)>& is_class,
                                         ErrorHandler& error);

    std::shared_ptr<std::iostream> stream;
    std::unordered_map<std::string, JsonTree> data;
    std::unordered_map<std::string, std::string> serialized;
    ObjectMap objects;
    std::vector<std::pair<std::string, uint8_t>> top_content;
    JsonTree config;
    // Readers that snap or discretise use these, set by whoever opens the store.
    Settings settings;
    int mode = 0;
    bool written = false;
    bool dependencies_only = false;
    // Levels of nesting that a class's codec counts itself, where it reaches
    // nested objects of its class through a dispatch that calls back in.
    int codec_nesting = 0;

    // Deepest nesting of reads that one read follows (an object whose reader
    // reads further ids); deeper nesting can only come from a damaged
    // document and would exhaust the call stack.
    static constexpr int max_read_depth = 2000;

private:
    int read_depth_ = 0;
    // Write mode on a path: the file behind `stream`.
    std::shared_ptr<ReplacingFile> output_file_;
    std::string output_path_;
};

// Compact text of a JSON value as the store writes it: no whitespace, UTF-8
// kept, invalid UTF-8 bytes dropped.
std::string store_dump(const nlohmann::json& value);

// Deepest nesting of arrays and objects that the store accepts when it parses
// a document; deeper input is refused before it can exhaust the stack of the
// (recursive) copy, comparison and dump operations of the JSON library.
inline constexpr size_t store_max_json_depth = 2048;

// Parses one JSON value from `in` as the store loader does: comments refused,
// characters after the first complete value not examined (unless `strict`),
// nesting limited to store_max_json_depth. Throws the JSON library's
// exceptions for malformed input and std::runtime_error for too deep input.
JsonTree parse_json_bounded(std::istream& in, bool strict = false);
// One CBOR item (strict: nothing may follow; tags refused) as a JSON value,
// with the same nesting limit. Throws as parse_json_bounded does.
JsonTree parse_cbor_bounded(std::string_view bytes);

// Helpers for class readers.
// A JSON number as a type id: integers by their low 8 bits, floating-point
// numbers truncated toward zero first (non-finite or out-of-range ones give
// 0). Any other kind throws the library's type error 302 ("type must be
// number, but is ...").
uint8_t json_type_id(const nlohmann::json& value);
// A JSON number as a signed 64-bit integer: integers as the library converts
// them, floating-point numbers truncated toward zero and saturated at the
// int64 range (NaN gives 0). Any other kind throws the library's type error 302.
int64_t json_int64(const nlohmann::json& value);
// A JSON number as an integer within [low, high]: integers exactly,
// floating-point numbers truncated toward zero. A number outside the range
// (or NaN) throws std::out_of_range "<what> out of range."; any other kind,
// booleans included, throws the library's type error 302.
int64_t json_int64_within(const nlohmann::json& value, int64_t low, int64_t high, const char* what);
// A flag: the JSON integer 0 or 1; anything else, a JSON boolean included,
// throws std::runtime_error "Expected integer 0 or 1.".
bool json_get_bool(const nlohmann::json& value);
// Whether `value` is the JSON string `text`. The library's own comparison
// with a string first makes a JSON value of it inside a noexcept operator,
// which ends the process when that allocation fails.
bool json_equals_text(const nlohmann::json& value, std::string_view text);
// "Expected type '<expected>', found '<type_name(found)>'."
std::string type_mismatch_message(const char* expected, uint8_t found);

template <typename T>
std::string Store::write(const std::shared_ptr<T>& object, bool top, ErrorHandler& error) {
    if (!object) return {};
    // Held for the whole write: `object` may be a member that Python code
    // run by the writer lets another thread replace.
    const std::shared_ptr<T> held = object;
    return write_entry(held, top, [&]() { return json_write(*this, *held, error); }, error);
}

template <typename T>
std::shared_ptr<T> Store::read(const std::string& id, bool required, const char* what, ErrorHandler& error) {
    auto base = read_entry(
        id, required, what,
        [&](const nlohmann::json& json) -> std::shared_ptr<BaseType> {
            return json_read(*this, json, error, static_cast<T*>(nullptr));
        },
        [](const BaseType& object) { return dynamic_cast<const T*>(&object) != nullptr; }, error);
    return std::dynamic_pointer_cast<T>(base);
}

}  // namespace zelk
