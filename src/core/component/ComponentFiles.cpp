// JSON form and design-file record of zelk::Component.
#include "component/ComponentFiles.hpp"

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/HeldLevel.hpp"
#include "component/ReferenceFiles.hpp"
#include "files/ClassRecord.hpp"
#include "files/MemoryInput.hpp"
#include "files/ParametricDataFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredBytes.hpp"
#include "geometry/Label.hpp"
#include "geometry/OutlinePrefetch.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "geometry/StructureDispatch.hpp"
#include "object/HeldList.hpp"
#include "object/JsonTree.hpp"
#include "port/Port3DFiles.hpp"
#include "port/PortFiles.hpp"
#include "port/TerminalFiles.hpp"
#include "technology/PortSpecFiles.hpp"
#include "technology/TechnologyFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Goes into the record header in qlf_write and is the version given to the header check in
// qlf_read. Records of version 0 have no net list, so qlf_read asks for the stored version before
// it reads one.
constexpr uint8_t component_class_version = 1;
// Bits of the byte that follows the nets in a qlf record: parametric data alone gives 1, a source
// library alone 2, both 3. qlf_read refuses a larger value, so a new bit has to be added to its
// check as well.
constexpr uint8_t has_parametric_flag = 1;
constexpr uint8_t has_source_library_flag = 2;
constexpr uint8_t component_type = static_cast<uint8_t>(TypeId::Component);
constexpr uint8_t model_type = static_cast<uint8_t>(TypeId::Model);
// Both readers compare a 64-bit number with this bound before narrowing it to the 32 bits of a
// Layer. Without the check 4294967296 would wrap to layer 0 and merge with the shapes there.
constexpr int64_t max_layer_number = std::numeric_limits<uint32_t>::max();
// Smallest encodings: a named entry is a name and an offset; a layer entry
// two numbers and a count; a connection two ends of an offset, a name and a
// number; a net member a flag, two names and a number.
constexpr uint64_t min_named_bytes = 2;
constexpr uint64_t min_layer_bytes = 3;
constexpr uint64_t min_connection_bytes = 6;
// One byte each for the flag, the two empty names and the repetition index. The reference offset
// is not counted, because a member whose flag is 0 has none.
constexpr uint64_t min_member_bytes = 4;

constexpr const char* parametric_write_failure = "Error serializing component parametric data.";
constexpr const char* parametric_read_failure = "Error parsing component parametric data.";
constexpr const char* invalid_port_message =
    "Port center and bend radius must be within the coordinate range and its direction finite.";

std::string missing_technology_message(const Component& component) {
    return "Component '" + component.name + "' has no technology.";
}

// ---------------------------------------------------------------------------
// Placed components first

// Writes every component placed below `component` that the output does not
// hold yet, children before parents, with an explicit stack. `state` tells
// whether a component is new (0), written (1) or still being written (2,
// an outer writer's path); `write` stores one. A component met again while
// on the path is a cycle.
template <typename State, typename Write>
bool write_placed_first(const Component& component, State&& state, Write&& write, ErrorHandler& error) {
    // Writing a component runs Python code, during which another thread may
    // change the references walked here: every component on the path and
    // every one finished is held, and a list is read again at every step.
    struct Frame {
        // Stays valid through `held` for placed components; for the root the caller's reference
        // has to outlive the walk.
        const Component* component;
        std::shared_ptr<Component> held;  // empty for the one being written
        // A position and not an iterator, since the reference list may be changed by other code
        // between two steps and an iterator could then dangle.
        size_t next = 0;
    };
    // The root frame has no owner. That empty pointer later marks it as the component that is not
    // written here, because its own writer is the one running this walk.
    std::vector<Frame> path{{&component, nullptr}};
    std::unordered_set<const Component*> on_path{&component};
    // Spares a second descent into a component placed from several parents. If A places B and C,
    // and B places C, the writes are C, then B; A's own reference to C is skipped here.
    std::unordered_set<const Component*> done;
    // `done` compares bare addresses. Keeping the finished components alive stops a new component
    // from being allocated at an old address and being taken for one already written.
    std::vector<std::shared_ptr<Component>> finished_held;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.component->references.size()) {
            // The position moves on before anything else happens, so that coming back to this
            // frame after the child is finished continues with the following reference.
            const auto& reference = frame.component->references[frame.next++];
            const Component* child = reference ? reference->component.get() : nullptr;
            if (!child || done.count(child)) continue;
            // The local path is asked first: a child on it is a cycle whatever the output says
            // about it. A reference from below back to the root is caught this way too, since the
            // root is on the path from the start.
            const int child_state = on_path.count(child) ? 2 : state(*child);
            if (child_state == 2) {
                error.error(placement_cycle_message(*child));
                return false;
            }
            if (child_state == 1) continue;
            on_path.insert(child);
            // May reallocate `path` and leave `frame` dangling, so nothing may use `frame` after
            // this line. The loop fetches it again.
            path.push_back({child, reference->component});
            continue;
        }
        // Takes the owner out before pop_back destroys the frame. All references of this component
        // have been walked by now, so its children are already in the output.
        std::shared_ptr<Component> finished = std::move(frame.held);
        on_path.erase(frame.component);
        done.insert(frame.component);
        path.pop_back();
        if (finished) {
            if (!write(finished)) return false;
            finished_held.push_back(std::move(finished));
        }
    }
    return true;
}

// What the writers walk while Python code can run: one level's contents,
// and the virtual connections and nets, which name references that may be
// written there. The structures, labels, planar ports and terminals are
// written without Python code.
struct HeldContents : HeldLevel {
    // Copies the lists instead of referring to them. The copied shared pointers keep the
    // references alive, and the counts written ahead of each list stay true while Python code
    // changes the component.
    explicit HeldContents(const Component& component)
        : HeldLevel(component),
          virtual_connections(component.virtual_connections),
          virtual_nets(component.virtual_nets) {}

    const std::vector<VirtualConnection> virtual_connections;
    const std::vector<std::vector<VirtualNetMember>> virtual_nets;
};

// ---------------------------------------------------------------------------
// JSON helpers

const json& array_at(const json& value, const char* key) {
    // A missing key makes at() throw just as a wrong type throws below, so callers get either an
    // array they can iterate or an exception.
    const json& member = value.at(key);
    if (!member.is_array()) throw std::runtime_error(std::string("Component member '") + key + "' must be an array.");
    return member;
}

// The JSON library keeps parsed non-negative integers as unsigned, and those use the full 64-bit
// range: 18446744073709551615 passes here. Other values go through the signed helper with bounds
// from 0 to the largest int64.
uint64_t unsigned_from_json(const json& value, const char* what) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    return static_cast<uint64_t>(json_int64_within(value, 0, std::numeric_limits<int64_t>::max(), what));
}

// A position in the reference list: an integer below `count`; anything
// else records `message` followed by the number.
bool reference_index(const json& value, size_t count, const char* message, uint64_t& index, ErrorHandler& error) {
    // With a count of 3, index 2 is accepted, while 3 records the message ending in 3 and returns
    // false. `index` is set even when it is out of range, so callers may use it only after a true
    // result.
    if (value.is_number_unsigned()) {
        index = value.get<uint64_t>();
        if (index < count) return true;
        error.error(message + std::to_string(index));
        return false;
    }
    // Unsigned values have left already, so this is where a number such as -1 ends up. A fraction
    // or a string goes on to the throw below instead of being reported through `error`.
    if (value.is_number_integer()) {
        error.error(message + std::to_string(value.get<int64_t>()));
        return false;
    }
    throw std::runtime_error("Reference index must be an integer.");
}

// Takes the first two items of the array and ignores later ones; a shorter array makes at() throw.
// The range is checked before the casts, which would otherwise cut off the high bits.
Layer layer_from_json(const json& key) {
    if (!key.is_array()) throw std::runtime_error("Component layer key must be an array.");
    return Layer{static_cast<uint32_t>(json_int64_within(key.at(0), 0, max_layer_number, "Layer number")),
                 static_cast<uint32_t>(json_int64_within(key.at(1), 0, max_layer_number, "Layer number"))};
}

// Writes one [[layer, datatype], items] entry per layer, in the sorted order of the map, so equal
// contents give the same order of entries. Errors of the items are left in `error` for json_write
// to check at its end.
template <typename Item>
JsonTree layer_map_json(Store& store, const std::map<Layer, std::vector<std::shared_ptr<Item>>>& map,
                        ErrorHandler& error) {
    JsonTree out = json::array();
    for (const auto& [layer, items] : map) {
        // A layer with an empty list is stored as null, and layer_map_from_json turns that back
        // into an empty list. The layer key therefore survives a JSON round trip, which it does
        // not in the qlf form.
        JsonTree list = nullptr;
        if (!items.empty()) {
            list = json::array();
            for (const auto& item : items)
                json_append(list, item ? json_write(store, *item, error) : JsonTree(nullptr));
        }
        json_append(out, json_array(json::array({layer.layer, layer.datatype}), std::move(list)));
    }
    return out;
}

// Adds the entries to `map`. Malformed shapes throw, while an item that does not load returns
// false, and the lists read up to then stay in the map; json_read then drops the whole component.
template <typename Item>
bool layer_map_from_json(Store& store, const json& value, std::map<Layer, std::vector<std::shared_ptr<Item>>>& map,
                         ErrorHandler& error) {
    for (const json& entry : value) {
        if (!entry.is_array()) throw std::runtime_error("Component layer entry must be an array.");
        // Creates the layer's list before the null check, which is what keeps empty layers. When a
        // layer occurs in two entries, the items of the second are appended to those of the first.
        auto& list = map[layer_from_json(entry.at(0))];
        const json& items = entry.at(1);
        if (items.is_null()) continue;
        if (!items.is_array()) throw std::runtime_error("Component layer entry must hold an array or null.");
        for (const json& item : items) {
            // The null pointer carries no data: its type alone selects the json_read overload for
            // Item. The same device picks the class in the other readers here.
            auto read = json_read(store, item, error, static_cast<Item*>(nullptr));
            if (!read || error.has_error()) return false;
            list.push_back(std::move(read));
        }
    }
    return true;
}

// Callers ask for index 0, the name, or 1, the value. An entry with fewer items makes at() throw,
// and items after the second are ignored.
const json& pair_item(const json& entry, size_t index) {
    if (!entry.is_array()) throw std::runtime_error("Component entry must be a [name, value] array.");
    return entry.at(index);
}

// Names pass through the stored-bytes conversion here and through its counterpart in json_read, so
// both sides have to change together.
JsonTree named_pair(const std::string& name, JsonTree&& value) {
    return json_array(stored_bytes_to_json(name), std::move(value));
}

// Models are written and read through the record registered for their type, not by a direct call.
// Without one the error names the direction that failed and null is returned, which callers must
// test before use.
const ClassRecord* model_record(ErrorHandler& error, bool writing) {
    const ClassRecord* record = find_class_record(model_type);
    if (!record)
        error.error(writing ? "Writing 'Model' objects is not supported."
                            : "Reading 'Model' objects is not supported.");
    return record;
}

// Without a record this gives a JSON null with the error set. json_write goes on building its tree
// and discards it at its final error check.
JsonTree model_json(Store& store, const Model& model, ErrorHandler& error) {
    const ClassRecord* record = model_record(error, true);
    return record ? record->json_write(store, model, error) : JsonTree(nullptr);
}

std::shared_ptr<Model> model_from_json(Store& store, const json& value, ErrorHandler& error) {
    const ClassRecord* record = model_record(error, false);
    if (!record) return nullptr;
    // The record hands back a general object, so the cast also turns an object of another class
    // into null. The message below is added only when the reader has not reported a cause of its
    // own.
    auto model = std::dynamic_pointer_cast<Model>(record->json_read(store, value, error));
    if (!model && error.ok()) error.error("Unable to read model.");
    return model;
}

// Reads the not yet read components placed below the document's one, children
// first and without recursion, so that reading the references later finds
// them cached. Only entries of type Component are followed; anything else is
// left to the reference reader's checks.
bool read_placed_first(Store& store, const json& value, ErrorHandler& error) {
    // Collects the ids of component entries that `form` places and that are not read yet. `out`
    // gets pointers to strings inside the JSON forms, so those forms have to stay in place while
    // the walk runs.
    auto children = [&](const json& form, std::vector<const std::string*>& out) {
        out.clear();
        auto found = form.find("references");
        if (found == form.end() || !found->is_array()) return;
        for (const json& reference : *found) {
            if (!reference.is_object()) continue;
            auto id = reference.find("component");
            if (id == reference.end() || !id->is_string()) continue;
            const std::string& text = id->get_ref<const std::string&>();
            // Entries already turned into objects need no visit. Together with the checks below
            // this means that every collected id has an object form in store.data, so later
            // lookups can dereference the result of find directly.
            if (store.objects.count(text)) continue;
            auto stored = store.data.find(text);
            if (stored == store.data.end() || !stored->second.is_object()) continue;
            auto type = stored->second.find("type");
            if (type == stored->second.end() || !type->is_number_integer() ||
                type->get<int64_t>() != component_type)
                continue;
            out.push_back(&text);
        }
    };
    struct Frame {
        std::vector<const std::string*> children;
        size_t next = 0;
        // Null for the document's own form, which the caller is reading and which must not be read
        // again from here.
        const std::string* id = nullptr;
    };
    std::vector<Frame> path(1);
    children(value, path[0].children);
    // Views into the same id strings the frames point to, not copies.
    std::unordered_set<std::string_view> on_path;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.children.size()) {
            const std::string* id = frame.children[frame.next++];
            // Checked again because the list was collected earlier: with children B and C where B
            // also places C, C has been read by the time its turn comes here.
            if (store.objects.count(*id)) continue;
            // The document's own form has no id on the path, so a cycle through it shows one round
            // later. If A places B and B places A, with neither read yet, the walk goes root, B, A
            // and then meets B again, which is reported here.
            if (on_path.count(*id)) {
                const json& form = store.data.find(*id)->second;
                auto name = form.find("name");
                std::string shown = name != form.end() && name->is_string() ? name->get<std::string>() : *id;
                error.error("Dependency cycle found: component '" + shown + "' places itself.");
                return false;
            }
            // The new frame is completed before push_back, which may move the frames and
            // invalidate `frame`.
            Frame next;
            next.id = id;
            children(store.data.find(*id)->second, next.children);
            on_path.insert(*id);
            path.push_back(std::move(next));
            continue;
        }
        // Copied out before pop_back destroys the frame. Only the pointer is needed, as the string
        // itself belongs to the JSON form.
        const std::string* id = frame.id;
        path.pop_back();
        if (!id) continue;
        on_path.erase(*id);
        // A null result without an error does not stop the walk. The reference reader looks the
        // entry up again and can report it in its own terms.
        if (!store.read<Component>(*id, true, "Component", error) && error.has_error()) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// qlf helpers

// Record walks that only look: they read at `offset` and put the input back
// as it was. False when the bytes do not parse; the loader's own reading then
// reports what is wrong.
class RecordPeek {
public:
    RecordPeek(QlfStream& stream, uint64_t offset) : stream_(stream), in_(*stream.stream) {
        // The state is saved and then cleared, because a stream in a failed or end-of-file state
        // refuses to tell or change its position.
        state_ = in_.rdstate();
        in_.clear();
        position_ = stream.cleared_input_position();
        // With no usable position or an offset past the input, nothing is moved and head() returns
        // false. Callers must therefore begin with head(), as the other steps do not test `ok_`.
        ok_ = position_ >= 0 && offset < stream.input_size;
        if (ok_) stream.seek_cleared_input(static_cast<std::streamoff>(offset));
    }
    ~RecordPeek() {
        // Clearing comes first, since a peek that ran off the end leaves failure bits that would
        // make the seek do nothing. The saved bits are put back last, so the caller sees its
        // stream as it was.
        in_.clear();
        if (position_ >= 0) stream_.seek_cleared_input(position_);
        in_.setstate(state_);
    }
    // A copy would put the input back a second time, at a moment when the stream may already be in
    // use elsewhere.
    RecordPeek(const RecordPeek&) = delete;
    RecordPeek& operator=(const RecordPeek&) = delete;

    // The head of a record of `type`.
    bool head(uint8_t type) {
        // The order of the tests matters: when the constructor did not seek, the input still
        // stands at the caller's position and no byte may be taken from it.
        if (!ok_ || stream_.read_u8() != type) return false;
        if (stream_.include_index) read_varint(stream_);
        return stream_.good();
    }
    bool skip_string() {
        // Only the low 32 bits count as the length, so a stored 0x100000005 skips 5 bytes.
        const uint64_t count = read_varint(stream_) & 0xFFFFFFFFull;
        // The length is checked against the input before seeking, because moving past the end of a
        // stream is not reported as a failure by every stream buffer.
        if (!stream_.good() || !stream_.can_hold(count)) return false;
        in_.seekg(static_cast<std::streamoff>(count), std::ios::cur);
        return stream_.good();
    }
    bool skip_varints(uint64_t count) {
        // Stops at the first failed read, so a corrupt count of billions ends with the input and
        // not with the count.
        for (uint64_t i = 0; i < count && stream_.good(); ++i) read_varint(stream_);
        return stream_.good();
    }
    // Reads a number of entries and accepts it only if the input can hold that many of `min_bytes`
    // each. This comes before a list is resized to it or a loop runs over it.
    bool count(uint64_t min_bytes, uint64_t& value) {
        value = read_varint(stream_);
        return stream_.good() && stream_.can_hold(value, min_bytes);
    }

private:
    QlfStream& stream_;
    std::istream& in_;
    std::ios::iostate state_;
    std::streampos position_;
    bool ok_ = false;
};

// The Reference offsets a Component record lists.
bool peek_references(QlfStream& stream, uint64_t offset, std::vector<uint64_t>& out) {
    // Steps over the fields in the order in which qlf_write puts them, so a change to that layout
    // needs the same change here. `peek` has to live to the end of the function: its destructor
    // moves the input back.
    RecordPeek peek(stream, offset);
    uint64_t n = 0;
    // The skipped string is the component's name and the single number its technology offset.
    if (!peek.head(component_type) || !peek.skip_string() || !peek.skip_varints(1)) return false;
    // Ports, 3D ports, terminals and models share one layout, a count followed by name and offset
    // pairs, so a single loop passes all four lists.
    for (int list = 0; list < 4; ++list) {
        if (!peek.count(min_named_bytes, n)) return false;
        for (uint64_t i = 0; i < n; ++i)
            if (!peek.skip_string() || !peek.skip_varints(1)) return false;
    }
    // The active optical and electrical model names.
    if (!peek.skip_string() || !peek.skip_string()) return false;
    for (int map = 0; map < 2; ++map) {
        if (!peek.count(min_layer_bytes, n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t items = 0;
            // Per layer: the layer and datatype numbers, the item count, then one offset per item.
            // A layer with no items is just three numbers.
            if (!peek.skip_varints(2) || !peek.count(1, items) || !peek.skip_varints(items)) return false;
        }
    }
    if (!peek.count(1, n)) return false;
    // Overwrites what the vector held, so a caller can reuse one buffer. When this function
    // returns false the contents may be old or partly read and must not be used.
    out.resize(n);
    for (uint64_t& reference : out) reference = read_varint(stream);
    return stream.good();
}

// The Component offset a Reference record names.
bool peek_component(QlfStream& stream, uint64_t offset, uint64_t& out) {
    // Every reference is peeked before it loads: straight from a file in
    // memory when the head (type, properties, flags, component: at most 20
    // bytes) lies whole in it, so that no read can run short.
    if (const MemoryInputBuffer* memory = stream.memory_input(); memory && offset < memory->size() &&
                                                                 memory->size() - offset >= 20) {
        // This path reads through a pointer and leaves the stream's position alone, so there is
        // nothing to put back.
        const unsigned char* in = memory->data() + offset;
        if (*in++ != static_cast<uint8_t>(TypeId::Reference)) return false;
        // The properties number is decoded only to step over it.
        if (stream.include_index) qlf_encoding::decode_varint(in);
        ++in;  // flags
        out = qlf_encoding::decode_varint(in);
        return true;
    }
    // Used for input that is not in memory and for records within the last 20 bytes, where each
    // read has to be checked.
    RecordPeek peek(stream, offset);
    if (!peek.head(static_cast<uint8_t>(TypeId::Reference))) return false;
    stream.read_u8();
    out = read_varint(stream);
    return stream.good();
}

// The listed, not yet loaded Component records placed by `references`.
std::vector<uint64_t> unloaded_components(QlfStream& stream, const std::vector<uint64_t>& references) {
    // Two references that place the same component put its offset into the result twice.
    // load_placed_first copes with that by testing for a loaded object before it loads.
    std::vector<uint64_t> result;
    for (uint64_t reference : references) {
        uint64_t offset = 0;
        // A reference that cannot be peeked is passed over without an error; its regular load
        // later in qlf_read reports it.
        if (!peek_component(stream, reference, offset)) continue;
        const auto* found = stream.loaded_objects.find(offset);
        if (found && !found->object && found->type == component_type)
            result.push_back(offset);
    }
    return result;
}

// Loads the components placed below a record (its reference offsets given)
// children first with an explicit stack, so that reading the references
// later finds them loaded and no load nests deeper than a level or two.
// Anything that does not parse, or a cycle, is left to the regular loads.
bool load_placed_first(QlfStream& stream, const std::vector<uint64_t>& references, ErrorHandler& error) {
    struct Frame {
        std::vector<uint64_t> children;
        size_t next = 0;
        // Zero marks the bottom frame, which stands for the record being read by the caller and is
        // not loaded here.
        uint64_t offset = 0;
    };
    std::vector<Frame> path(1);
    path[0].children = unloaded_components(stream, references);
    std::unordered_set<uint64_t> on_path;
    // One buffer for all peeks. unloaded_components copies the offsets it wants out of it, so the
    // next peek may overwrite it.
    std::vector<uint64_t> listed;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.children.size()) {
            const uint64_t child = frame.children[frame.next++];
            // A child already on the path would close a cycle. It is skipped and not followed,
            // which keeps the walk finite.
            if (on_path.count(child) || !peek_references(stream, child, listed)) continue;
            on_path.insert(child);
            Frame next;
            next.offset = child;
            next.children = unloaded_components(stream, listed);
            path.push_back(std::move(next));
            continue;
        }
        // Saved before the frame is destroyed; the children of this record have been dealt with at
        // this point.
        const uint64_t offset = frame.offset;
        path.pop_back();
        if (offset == 0) continue;
        on_path.erase(offset);
        const auto* found = stream.loaded_objects.find(offset);
        // The entry is looked up afresh, as loading the children may have changed the table. An
        // offset listed twice is found loaded the second time and is left alone.
        if (!found || found->object || found->type != component_type)
            continue;
        stream.load_object<Component>(offset, true, "Component", error);
        // Only a recorded error ends the walk. A load that gave nothing without one is met again
        // by the reference loads in qlf_read, which treat it as a corrupt record.
        if (error.has_error()) return false;
    }
    return true;
}

// Writes the count, then each name with the offset that `write` returns. The count goes out first,
// so the map must not change during the loop; lists whose items can run Python code are therefore
// passed in from HeldContents.
template <typename Map, typename Write>
void named_offsets(std::ostream& out, const Map& map, Write&& write) {
    write_varint(out, map.size());
    for (const auto& [name, item] : map) {
        write_string(out, name);
        write_varint(out, write(item));
    }
}

// Writes the number of layers, then for each its two numbers, its item count and the item offsets.
// Empty layers are written with a count of 0, and qlf_read drops them again.
template <typename Item>
void layer_offsets(QlfStream& stream, std::ostream& out, const std::map<Layer, std::vector<std::shared_ptr<Item>>>& map,
                   ErrorHandler& error) {
    write_varint(out, map.size());
    for (const auto& [layer, items] : map) {
        write_varint32(out, layer.layer);
        write_varint32(out, layer.datatype);
        write_varint(out, items.size());
        // Each item's record goes to a buffer of its own, so its offset can
        // wait here for the few hundred bytes that are written at once.
        // Structures and labels are written without Python code: nothing
        // else runs meanwhile, and the items need no owners of their own.
        VarintWriter offsets(out);
        for (size_t i = 0; i < items.size(); ++i) {
            stream.prefetch_ahead(items, i);
            // Compiled only for structures; the label instantiation does not contain this call.
            if constexpr (std::is_same_v<Item, Structure>) prefetch_outlines_ahead(items, i);
            offsets.put(stream.store_held(items[i], false, error));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

JsonTree json_write(Store& store, const Component& component, ErrorHandler& error) {
    // Taken before anything that can run Python code, and used below for everything whose writing
    // may do so. The structures, labels, planar ports and terminals are read from the component
    // itself.
    const HeldContents held(component);
    if (!held.technology) {
        error.error(missing_technology_message(component));
        return nullptr;
    }
    // Has to come before the references are written. With the placed components already in the
    // store, writing a reference does not descend through the whole hierarchy by recursion.
    const bool placed_written = write_placed_first(
        component,
        [&](const Component& child) {
            const std::string id = child.id_text();
            // An id enters `serialized` when its writing begins and `objects` when it is done.
            // Being in the first but not in the second therefore means that an outer call is still
            // writing it, which is a cycle.
            if (!store.serialized.count(id)) return 0;
            return store.objects.count(id) ? 1 : 2;
        },
        [&](const std::shared_ptr<Component>& child) { return !store.write(child, false, error).empty(); }, error);
    if (!placed_written) return nullptr;

    // A null reference is written as null and not left out. Connections and nets name references
    // by position in this list, and dropping one would shift all that follow.
    JsonTree references = json::array();
    for (const auto& reference : held.references)
        json_append(references, reference ? json_write(store, *reference, error) : JsonTree(nullptr));

    JsonTree structures = layer_map_json(store, component.structures, error);
    JsonTree labels = layer_map_json(store, component.labels, error);

    // Names of the technology's specifications by object; a specification
    // held under several names takes the greatest.
    std::unordered_map<const PortSpec*, const std::string*> spec_names;
    // Points to the name strings inside the technology, which `held` keeps alive for the whole
    // call.
    for (const auto& [name, spec] : held.technology->ports) spec_names[spec.get()] = &name;

    JsonTree ports = json::array();
    for (const auto& [name, port] : component.ports) {
        if (!port) continue;
        JsonTree form = json_write(store, *port, error);
        auto found = spec_names.find(port->spec.get());
        // The port's pointer is tested as well as the lookup: a null specification in the
        // technology would be entered under the null key and would match a port without one.
        if (port->spec && found != spec_names.end()) {
            // The port profile is stored by its name, not in its own form.
            json_set(form, "spec", stored_bytes_to_json(*found->second));
        }
        json_append(ports, named_pair(name, std::move(form)));
    }
    // 3D ports go into the same list as the planar ones. json_read tells them apart by the type
    // number in each form.
    for (const auto& [name, port] : held.ports3d)
        if (port) json_append(ports, named_pair(name, json_write(store, *port, error)));

    JsonTree terminals = json::array();
    for (const auto& [name, terminal] : component.terminals)
        if (terminal) json_append(terminals, named_pair(name, json_write(store, *terminal, error)));
    JsonTree models = json::array();
    for (const auto& [name, model] : held.models)
        if (model) json_append(models, named_pair(name, model_json(store, *model, error)));

    // A reference held twice gets its last position in the list written.
    std::unordered_map<const Reference*, uint64_t> positions;
    // For the references r, s, r this gives r position 2 and s position 1. Positions are found by
    // object identity, so an equal but separate reference does not match.
    for (size_t i = 0; i < held.references.size(); ++i) positions[held.references[i].get()] = i;
    auto position = [&](const std::shared_ptr<Reference>& reference) {
        // A null reference is turned away before the lookup, because a null entry of the list has
        // put a null key into the map. The result -1 means that the reference is not in the list.
        auto found = reference ? positions.find(reference.get()) : positions.end();
        return found == positions.end() ? -1 : static_cast<int64_t>(found->second);
    };

    JsonTree connections = json::array();
    for (const auto& connection : held.virtual_connections) {
        const int64_t first = position(connection.first.reference);
        const int64_t second = position(connection.second.reference);
        // A connection to a reference outside the list is not part of the design.
        if (first < 0 || second < 0) continue;
        auto end = [](int64_t index, const ReferencePort& port) {
            JsonTree item = json::object();
            json_set(item, "port_name", stored_bytes_to_json(port.port_name));
            json_set(item, "reference", static_cast<uint64_t>(index));
            json_set(item, "repetition_index", port.repetition_index);
            return item;
        };
        json_append(connections, json_array(end(first, connection.first), end(second, connection.second)));
    }

    JsonTree nets = json::array();
    for (const auto& net : held.virtual_nets) {
        JsonTree members = json::array();
        for (const auto& member : net) {
            // A member without a reference is written with its terminal name, plus a port name if
            // it has one. Its repetition index is left out, and json_read then keeps the default
            // of VirtualNetMember.
            JsonTree item = json::object();
            if (member.reference) {
                // Differs from the connections above: a net member whose reference is outside the
                // list fails the whole write and is not dropped.
                const int64_t index = position(member.reference);
                if (index < 0) {
                    error.error("A net references a Reference that is not present in component '" + component.name +
                                "'.");
                    return nullptr;
                }
                json_set(item, "reference", static_cast<uint64_t>(index));
                json_set(item, "repetition_index", member.repetition_index);
            }
            json_set(item, "terminal_name", stored_bytes_to_json(member.terminal_name));
            if (!member.port_name.empty()) json_set(item, "port_name", stored_bytes_to_json(member.port_name));
            json_append(members, std::move(item));
        }
        json_append(nets, std::move(members));
    }

    // Remains null when the component has no parametric data. json_read needs the key to be
    // present and takes null as none.
    JsonTree parametric = nullptr;
    if (held.parametric_data && !held.parametric_data->write_json(parametric, store, error)) {
        error.error(parametric_write_failure);
        return nullptr;
    }

    // The store returns an id, and only that id goes into the form, so components of one
    // technology can share a single entry.
    const std::string technology = store.write(held.technology, false, error);

    JsonTree out = json::object();
    json_set(out, "active_electrical_model_name", stored_bytes_to_json(component.active_electrical_model_name));
    json_set(out, "active_optical_model_name", stored_bytes_to_json(component.active_optical_model_name));
    json_set(out, "labels", std::move(labels));
    json_set(out, "models", std::move(models));
    json_set(out, "name", stored_bytes_to_json(component.name));
    json_set(out, "parametric_data", std::move(parametric));
    json_set(out, "ports", std::move(ports));
    json_set(out, "properties", json_properties(store, component, error));
    json_set(out, "references", std::move(references));
    json_set(out, "structures", std::move(structures));
    json_set(out, "technology", technology);
    json_set(out, "terminals", std::move(terminals));
    json_set(out, "type", component.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "virtual_connections", std::move(connections));
    json_set(out, "virtual_nets", std::move(nets));
    // Shared, like the technology: one entry for every component of a load.
    if (component.source_library && !component.source_library->entries.empty())
        json_set(out, "source_library", store.write(component.source_library, false, error));
    // Most of the nested writers above report through `error` and leave a null in the tree. This
    // check keeps such an incomplete form from being returned.
    if (error.has_error()) return nullptr;
    return out;
}

namespace {

// A planar port of a component form: its specification by the technology's
// name or inline, the rest as the port's own form has it, the direction kept
// in double precision.
std::shared_ptr<Port> port_from_json(Store& store, const json& form, const Technology& technology,
                                     ErrorHandler& error) {
    std::shared_ptr<PortSpec> spec;
    const json& spec_value = form.at("spec");
    // A text names a specification of the technology, and the port then shares that object. Any
    // other value is read as a specification of its own. An unknown name, or a name that holds
    // null, is an error.
    if (spec_value.is_string()) {
        const std::string& name = spec_value.get_ref<const std::string&>();
        auto found = technology.ports.find(name);
        if (found == technology.ports.end() || !found->second) {
            error.error("Port spec '" + name + "' not found in technology.");
            return nullptr;
        }
        spec = found->second;
    } else {
        spec = json_read(store, spec_value, error, static_cast<PortSpec*>(nullptr));
        if (!spec) return nullptr;
    }
    const bool inverted = json_get_bool(form.at("inverted"));
    const bool extended = json_get_bool(form.at("extended"));
    const int64_t bend_radius = json_int64(form.at("bend_radius"));
    const double direction = form.at("input_direction").get<double>();
    const json& center_value = form.at("center");
    if (!center_value.is_array()) throw std::runtime_error("Port member 'center' must be an array.");
    const Point center{json_int64(center_value.at(0)), json_int64(center_value.at(1))};
    // Checked on the raw 64-bit values, both limits included, before the port is built from them.
    // The bend radius has to pass the same symmetric range as the two coordinates, so a negative
    // one within it is accepted.
    auto in_range = [](int64_t v) { return v >= -PortSpec::max_length && v <= PortSpec::max_length; };
    if (!in_range(center[0]) || !in_range(center[1]) || !in_range(bend_radius) || !std::isfinite(direction)) {
        error.error(invalid_port_message);
        return nullptr;
    }
    auto port = std::make_shared<Port>(center, direction, bend_radius, std::move(spec), extended, inverted,
                                       store.settings.grid);
    if (!read_json_properties(store, form, *port, error)) return nullptr;
    return port;
}

}  // namespace

std::shared_ptr<Component> json_read(Store& store, const json& value, ErrorHandler& error, Component*) {
    // The type is checked before any other member is read, so a form of another class is reported
    // as a mismatch and not as a missing key.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != component_type) {
        error.error(type_mismatch_message("Component", type));
        return nullptr;
    }
    const std::string& technology_id = value.at("technology").get_ref<const std::string&>();
    auto technology = store.read<Technology>(technology_id, true, "Technology", error);
    // A null result without an error means that the entry has another class. The stored type is
    // then looked up for the message.
    if (!technology) {
        if (error.ok()) error.error(type_mismatch_message("Technology", store.stored_type(technology_id, error)));
        return nullptr;
    }
    auto component = std::make_shared<Component>(stored_bytes_from_json(value.at("name")), technology);
    component->active_optical_model_name = stored_bytes_from_json(value.at("active_optical_model_name"));
    component->active_electrical_model_name = stored_bytes_from_json(value.at("active_electrical_model_name"));

    const json& references = array_at(value, "references");
    // Must run before the loop below. Placed components are then in the store when the references
    // ask for them, and a deep hierarchy does not become deep recursion.
    if (!read_placed_first(store, value, error)) return nullptr;
    component->references.reserve(references.size());
    for (const json& item : references) {
        auto reference = json_read(store, item, error, static_cast<Reference*>(nullptr));
        if (!reference || error.has_error()) return nullptr;
        // The file's order is kept and an unreadable item fails the load, since connections and
        // nets index into this list.
        component->references.push_back(std::move(reference));
    }

    if (!layer_map_from_json(store, array_at(value, "structures"), component->structures, error)) return nullptr;
    if (!layer_map_from_json(store, array_at(value, "labels"), component->labels, error)) return nullptr;

    for (const json& entry : array_at(value, "ports")) {
        std::string name = stored_bytes_from_json(pair_item(entry, 0));
        const json& form = pair_item(entry, 1);
        // The list mixes both kinds of port, and whatever is not a planar port is read as a 3D
        // port.
        if (json_type_id(form.at("type")) == static_cast<uint8_t>(TypeId::Port)) {
            auto port = port_from_json(store, form, *technology, error);
            if (!port || error.has_error()) return nullptr;
            component->set_port(std::move(port), name);
        } else {
            auto port = json_read(store, form, error, static_cast<Port3D*>(nullptr));
            if (!port || error.has_error()) return nullptr;
            component->set_port3d(std::move(port), name);
        }
    }

    for (const json& entry : array_at(value, "terminals")) {
        std::string name = stored_bytes_from_json(pair_item(entry, 0));
        auto terminal = json_read(store, pair_item(entry, 1), error, static_cast<Terminal*>(nullptr));
        if (!terminal || error.has_error()) return nullptr;
        // If a name occurs twice, the later entry replaces the earlier one. The same holds for the
        // models below.
        component->terminals.insert_or_assign(std::move(name), std::move(terminal));
    }
    for (const json& entry : array_at(value, "models")) {
        std::string name = stored_bytes_from_json(pair_item(entry, 0));
        auto model = model_from_json(store, pair_item(entry, 1), error);
        if (!model || error.has_error()) return nullptr;
        component->models.insert_or_assign(std::move(name), std::move(model));
    }

    // The reference list is complete by now and does not grow further, so this count bounds the
    // indices of both the connections and the nets.
    const size_t reference_count = component->references.size();
    for (const json& item : array_at(value, "virtual_connections")) {
        if (!item.is_array()) throw std::runtime_error("Virtual connection must be an array of two ends.");
        VirtualConnection connection;
        for (int i = 0; i < 2; ++i) {
            // An entry with fewer than two ends makes at() throw; ends after the second are
            // ignored.
            const json& end = item.at(i);
            ReferencePort& port = i == 0 ? connection.first : connection.second;
            uint64_t index = 0;
            if (!reference_index(end.at("reference"), reference_count,
                                 "Virtual connection reference index out of range: ", index, error))
                return nullptr;
            // Shares the object in the list instead of making a copy. json_write finds positions
            // by identity, so a copy would make it drop the connection.
            port.reference = component->references[index];
            port.port_name = stored_bytes_from_json(end.at("port_name"));
            port.repetition_index = unsigned_from_json(end.at("repetition_index"), "Repetition index");
        }
        component->virtual_connections.push_back(std::move(connection));
    }

    // Optional, so a form without the key gives a component without nets. When present it must be
    // an array.
    if (auto nets = value.find("virtual_nets"); nets != value.end()) {
        if (!nets->is_array()) throw std::runtime_error("Component member 'virtual_nets' must be an array.");
        for (const json& net : *nets) {
            if (!net.is_array()) throw std::runtime_error("Virtual net must be an array of members.");
            std::vector<VirtualNetMember> members;
            members.reserve(net.size());
            for (const json& item : net) {
                VirtualNetMember member;
                if (!item.is_object()) throw std::runtime_error("Virtual net member must be an object.");
                if (auto reference = item.find("reference"); reference != item.end()) {
                    uint64_t index = 0;
                    if (!reference_index(*reference, reference_count, "Net reference index out of range: ", index,
                                         error))
                        return nullptr;
                    member.reference = component->references[index];
                }
                member.terminal_name = stored_bytes_from_json(item.at("terminal_name"));
                if (auto index = item.find("repetition_index"); index != item.end())
                    member.repetition_index = unsigned_from_json(*index, "Repetition index");
                if (auto port = item.find("port_name"); port != item.end())
                    member.port_name = stored_bytes_from_json(*port);
                members.push_back(std::move(member));
            }
            component->virtual_nets.push_back(std::move(members));
        }
    }

    // Unlike the nets and the source library, this key is required, and at() throws without it. A
    // null value means no parametric data.
    const json& parametric = value.at("parametric_data");
    if (!parametric.is_null()) {
        component->parametric_data = read_parametric_data_json(store, parametric, error, parametric_read_failure);
        if (!component->parametric_data) return nullptr;
    }
    if (!read_json_properties(store, value, *component, error)) return nullptr;
    if (auto library = value.find("source_library"); library != value.end()) {
        // Throws if the member is not a string. The entry it names is read through the store, so
        // components that carry the same id can end up with the same object.
        const std::string& id = library->get_ref<const std::string&>();
        component->source_library = store.read<Properties>(id, true, "Properties", error);
        if (!component->source_library) {
            if (error.ok()) error.error(type_mismatch_message("Properties", store.stored_type(id, error)));
            return nullptr;
        }
    }
    // Catches errors that were recorded by a step which still returned something.
    if (error.has_error()) return nullptr;
    return component;
}

// ---------------------------------------------------------------------------
// qlf

bool qlf_write(QlfStream& stream, std::ostream& out, const Component& component, ErrorHandler& error) {
    const HeldContents held(component);
    if (!held.technology) {
        error.error(missing_technology_message(component));
        return false;
    }
    // As in json_write, this comes before the component's own record, so that storing the
    // references finds their components written.
    const bool placed_written = write_placed_first(
        component,
        [&](const Component& child) {
            // An entry with offset 0 has been started but has no place in the file yet, so the
            // component is still being written further out. Any other offset means that it is
            // finished.
            auto found = stream.written_objects.find(child.ensure_id());
            if (found == stream.written_objects.end()) return 0;
            return found->second.offset != 0 ? 1 : 2;
        },
        [&](const std::shared_ptr<Component>& child) { return stream.store_object(child, false, error) != 0; },
        error);
    if (!placed_written) return false;

    // From here on the order of the fields is the file format. qlf_read and peek_references walk
    // the same sequence and have to change with it.
    stream.write_object_header(out, component, component_class_version, error);
    write_string(out, component.name);
    write_varint(out, stream.store_object(held.technology, false, error));
    named_offsets(out, component.ports, [&](const auto& port) { return stream.store_object(port, false, error); });
    named_offsets(out, held.ports3d, [&](const auto& port) { return stream.store_object(port, false, error); });
    named_offsets(out, component.terminals,
                  [&](const auto& terminal) { return stream.store_object(terminal, false, error); });
    // The return type is spelled out because the two branches of the conditional need not have the
    // same type. An offset of 0 is written when no record exists, and the recorded error makes the
    // function return false at the end.
    named_offsets(out, held.models, [&](const std::shared_ptr<Model>& model) -> uint64_t {
        const ClassRecord* record = model_record(error, true);
        return record ? record->store(stream, model, false, error) : 0;
    });
    write_string(out, component.active_optical_model_name);
    write_string(out, component.active_electrical_model_name);
    // Adds up the listed references, structures and labels, repeats included, so that the table of
    // written objects can be given room before the long loops fill it.
    size_t parts = held.references.size();
    for (const auto& [layer, items] : component.structures) parts += items.size();
    for (const auto& [layer, items] : component.labels) parts += items.size();
    stream.written_objects.reserve(parts);
    layer_offsets(stream, out, component.structures, error);
    layer_offsets(stream, out, component.labels, error);
    write_varint(out, held.references.size());
    {
        // The block ends the writer's life before the next count is written to `out`. Offsets it
        // still holds back would otherwise land after that count.
        VarintWriter offsets(out);
        for (size_t i = 0; i < held.references.size(); ++i) {
            stream.prefetch_ahead(held.references, i);
            offsets.put(stream.store_held(held.references[i], false, error));
        }
    }
    write_varint(out, held.virtual_connections.size());
    for (const auto& connection : held.virtual_connections) {
        for (const ReferencePort* end : {&connection.first, &connection.second}) {
            // Each end names its reference by offset and not by list position as in JSON. A
            // connection to a reference outside the list is therefore written here and not
            // dropped.
            write_varint(out, stream.store_object(end->reference, false, error));
            write_string(out, end->port_name);
            write_varint(out, end->repetition_index);
        }
    }
    write_varint(out, held.virtual_nets.size());
    for (const auto& net : held.virtual_nets) {
        write_varint(out, net.size());
        for (const auto& member : net) {
            // The offset follows only when this byte is 1. Unlike in JSON, the repetition index
            // and the port name are written for each member, even if unused or empty.
            write_u8(out, member.reference ? 1 : 0);
            if (member.reference) write_varint(out, stream.store_object(member.reference, false, error));
            write_string(out, member.terminal_name);
            write_varint(out, member.repetition_index);
            write_string(out, member.port_name);
        }
    }
    // Flags: parametric data follows (1), then the source library's offset
    // (2). A record without a source library is as records always were.
    // Taken with the flags that announce it: the parametric data between
    // them is written by Python code.
    const std::shared_ptr<Properties> source_library = component.source_library;
    const bool linked = source_library && !source_library->entries.empty();
    // With parametric data and a non-empty library the byte is 3, with neither it is 0. An empty
    // library counts as none, and no offset follows for it.
    write_u8(out, (held.parametric_data ? has_parametric_flag : 0) | (linked ? has_source_library_flag : 0));
    if (held.parametric_data && !held.parametric_data->write_qlf(out, stream, error)) {
        error.error(parametric_write_failure);
        return false;
    }
    if (linked) write_varint(out, stream.store_object(source_library, false, error));
    return !error.has_error();
}

std::shared_ptr<Component> qlf_read(QlfStream& stream, ErrorHandler& error, Component*) {
    // Filled from the record header but given to the component only at the very end, once
    // everything else has loaded.
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(component_type, component_class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<Component> {
        error.error(qlf_record_error_message(component_type));
        return nullptr;
    };
    // Loads the object at `offset` as a required T; a record of another class
    // loads as nothing without a report, which is a corrupt record here.
    auto load = [&]<typename T>(uint64_t offset, const char* name, T*) -> std::shared_ptr<T> {
        auto object = stream.load_object<T>(offset, true, name, error);
        if (!object && error.ok()) error.error(qlf_record_error_message(component_type));
        return error.has_error() ? nullptr : object;
    };
    // Shared check for all counts below: the number must have been read whole and its entries must
    // fit the input, otherwise the record counts as corrupt and nothing is reserved for it.
    auto count = [&](uint64_t min_bytes, uint64_t& value) {
        value = read_varint(stream);
        return stream.good() && stream.can_hold(value, min_bytes);
    };

    std::string name = stream.read_string();
    const uint64_t technology_offset = read_varint(stream);
    // Strings and numbers are read without individual checks, so the stream is tested here, before
    // an offset from it is used to load something.
    if (!stream.good()) return fail();
    auto technology = load(technology_offset, "Technology", static_cast<Technology*>(nullptr));
    if (!technology) return nullptr;
    auto component = std::make_shared<Component>(std::move(name), std::move(technology));

    // Ports, 3D ports, terminals and models: a later name replaces an earlier one.
    uint64_t n = 0;
    if (!count(min_named_bytes, n)) return fail();
    for (uint64_t i = 0; i < n; ++i) {
        std::string item = stream.read_string();
        const uint64_t offset = read_varint(stream);
        if (!stream.good()) return fail();
        auto port = load(offset, "Port", static_cast<Port*>(nullptr));
        if (!port) return nullptr;
        component->set_port(std::move(port), item);
    }
    if (!count(min_named_bytes, n)) return fail();
    for (uint64_t i = 0; i < n; ++i) {
        std::string item = stream.read_string();
        const uint64_t offset = read_varint(stream);
        if (!stream.good()) return fail();
        auto port = load(offset, "Port3D", static_cast<Port3D*>(nullptr));
        if (!port) return nullptr;
        component->set_port3d(std::move(port), item);
    }
    if (!count(min_named_bytes, n)) return fail();
    for (uint64_t i = 0; i < n; ++i) {
        std::string item = stream.read_string();
        const uint64_t offset = read_varint(stream);
        if (!stream.good()) return fail();
        auto terminal = load(offset, "Terminal", static_cast<Terminal*>(nullptr));
        if (!terminal) return nullptr;
        component->terminals.insert_or_assign(std::move(item), std::move(terminal));
    }
    if (!count(min_named_bytes, n)) return fail();
    for (uint64_t i = 0; i < n; ++i) {
        std::string item = stream.read_string();
        const uint64_t offset = read_varint(stream);
        if (!stream.good()) return fail();
        // Looked up inside the loop, so a component without models loads even if no Model class is
        // registered.
        const ClassRecord* record = model_record(error, false);
        if (!record) return nullptr;
        auto model = std::dynamic_pointer_cast<Model>(record->load(stream, offset, true, error));
        // A null model without an error is an object of another class or none at all, which is a
        // corrupt record. An error already recorded is left as it stands.
        if (!model) return error.has_error() ? nullptr : fail();
        component->models.insert_or_assign(std::move(item), std::move(model));
    }
    component->active_optical_model_name = stream.read_string();
    component->active_electrical_model_name = stream.read_string();
    if (!stream.good()) return fail();

    auto read_layers = [&]<typename Item>(std::map<Layer, std::vector<std::shared_ptr<Item>>>& map,
                                          const char* kind) -> bool {
        uint64_t layers = 0;
        // The comma expression records the error and then yields false, since fail() itself
        // returns a component pointer.
        if (!count(min_layer_bytes, layers)) return fail(), false;
        for (uint64_t i = 0; i < layers; ++i) {
            // Kept in 64 bits until the range check has passed; narrowing at once would turn
            // 4294967296 into layer 0 unnoticed.
            const uint64_t layer = read_varint(stream);
            const uint64_t datatype = read_varint(stream);
            uint64_t items = 0;
            if (!count(1, items) || layer > static_cast<uint64_t>(max_layer_number) ||
                datatype > static_cast<uint64_t>(max_layer_number))
                return fail(), false;
            // A layer written without items gets no entry, so empty layers disappear in a qlf
            // round trip.
            if (items == 0) continue;
            auto& list = map[Layer{static_cast<uint32_t>(layer), static_cast<uint32_t>(datatype)}];
            // Allows for items already there: when a layer occurs twice in the record, the second
            // group is appended to the first.
            list.reserve(list.size() + items);
            for (uint64_t j = 0; j < items; ++j) {
                const uint64_t offset = read_varint(stream);
                if (!stream.good()) return fail(), false;
                auto item = load(offset, kind, static_cast<Item*>(nullptr));
                if (!item) return false;
                list.push_back(std::move(item));
            }
        }
        return true;
    };
    if (!read_layers(component->structures, "Structure")) return nullptr;
    if (!read_layers(component->labels, "Label")) return nullptr;

    if (!count(1, n)) return fail();
    // The offsets are all read before the first reference is loaded, because load_placed_first
    // needs the whole list to bring in the placed components children first.
    std::vector<uint64_t> reference_offsets(n);
    for (uint64_t& offset : reference_offsets) offset = read_varint(stream);
    if (!stream.good()) return fail();
    if (!load_placed_first(stream, reference_offsets, error)) return nullptr;
    component->references.reserve(n);
    for (uint64_t offset : reference_offsets) {
        auto reference = load(offset, "Reference", static_cast<Reference*>(nullptr));
        if (!reference) return nullptr;
        component->references.push_back(std::move(reference));
    }

    if (!count(min_connection_bytes, n)) return fail();
    for (uint64_t i = 0; i < n; ++i) {
        VirtualConnection connection;
        for (ReferencePort* end : {&connection.first, &connection.second}) {
            const uint64_t offset = read_varint(stream);
            end->port_name = stream.read_string();
            end->repetition_index = read_varint(stream);
            // Tested after all three fields of the end, so that a truncated record is reported
            // before its offset is used.
            if (!stream.good()) return fail();
            // Kept out of the component when its reference does not load: the
            // loader's error fails the whole load.
            end->reference = load(offset, "Reference", static_cast<Reference*>(nullptr));
            if (!end->reference) return nullptr;
        }
        component->virtual_connections.push_back(std::move(connection));
    }

    // In a version 0 record the flags byte comes right after the connections. Reading a net count
    // there would take that byte and shift everything behind it.
    if (stream.type_versions[component_type] != 0) {
        if (!count(1, n)) return fail();
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t members = 0;
            if (!count(min_member_bytes, members)) return fail();
            std::vector<VirtualNetMember> net;
            net.reserve(members);
            for (uint64_t j = 0; j < members; ++j) {
                VirtualNetMember member;
                const uint8_t has_reference = stream.read_u8();
                // Only 0 and 1 are valid. Another value means that the reader is out of step with
                // the record, so it stops instead of taking the byte as true.
                if (!stream.good() || has_reference > 1) return fail();
                if (has_reference) {
                    const uint64_t offset = read_varint(stream);
                    if (!stream.good()) return fail();
                    member.reference = load(offset, "Reference", static_cast<Reference*>(nullptr));
                    if (!member.reference) return nullptr;
                }
                member.terminal_name = stream.read_string();
                member.repetition_index = read_varint(stream);
                member.port_name = stream.read_string();
                if (!stream.good()) return fail();
                net.push_back(std::move(member));
            }
            component->virtual_nets.push_back(std::move(net));
        }
    }

    const uint8_t flags = stream.read_u8();
    // The two known bits add up to 3, so 4 or more is refused. An unknown bit could announce data
    // that this reader would not know how to pass over.
    if (!stream.good() || flags > (has_parametric_flag | has_source_library_flag)) return fail();
    if (flags & has_parametric_flag) {
        component->parametric_data = read_parametric_data_qlf(stream, error, parametric_read_failure);
        if (!component->parametric_data) return nullptr;
    }
    // Comes after the parametric data, in the order in which qlf_write puts the two parts; when
    // both bits are set they must be read in this order.
    if (flags & has_source_library_flag) {
        const uint64_t offset = read_varint(stream);
        if (!stream.good()) return fail();
        component->source_library = load(offset, "Properties", static_cast<Properties*>(nullptr));
        if (!component->source_library) return nullptr;
    }
    component->set_properties(std::move(properties));
    return component;
}

namespace {

// Reads `count` (name, object reference) items of an older component record
// and hands each object to `put`; false when one does not load.
template <typename T, typename Put>
bool read_qlf6_named(Qlf6Stream& stream, uint8_t kind, ErrorHandler& error, Put&& put) {
    const uint64_t count = stream.read_varint();
    // An item is at least its name's length byte and a reference byte.
    if (!stream.check_count(count, 2)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        auto object = stream.load_reference<T>(kind, error);
        if (!object) return false;
        // The name is handed over for the callback to file the object under. What happens to a
        // repeated name depends on the setter the callback uses.
        put(std::move(object), name);
    }
    return true;
}

// Structure or label groups: per group a layer, a count and that many
// references, appended to the layer's list (a group of none adds no entry).
template <typename T>
bool read_qlf6_groups(Qlf6Stream& stream, uint8_t kind, std::map<Layer, std::vector<std::shared_ptr<T>>>& groups,
                      ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    // A group is at least its layer pair and its count.
    if (!stream.check_count(count, 3)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        // The layer is read even for an empty group, since its bytes have to be passed to reach
        // the next one.
        const Layer layer = read_qlf6_layer(stream);
        const uint64_t n = stream.read_varint();
        if (!stream.check_count(n, 1)) return false;
        if (n == 0) continue;
        auto& list = groups[layer];
        list.reserve(list.size() + n);
        for (uint64_t j = 0; j < n; ++j) {
            auto object = stream.load_reference<T>(kind, error);
            if (!object) return false;
            list.push_back(std::move(object));
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<Component> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Component*) {
    std::string name = stream.read_string();
    auto technology = stream.load_reference<Technology>(Qlf6Stream::technology_kind, error);
    if (!technology) return nullptr;
    auto component = std::make_shared<Component>(std::move(name), std::move(technology));
    Component& c = *component;
    // The || operators run from left to right, so the lists are read in file order: ports, 3D
    // ports, terminals. The first one that fails ends the chain, and later lists are not read from
    // a wrong position.
    if (!read_qlf6_named<Port>(stream, Qlf6Stream::port_kind, error,
                               [&](std::shared_ptr<Port> port, const std::string& key) {
                                   c.set_port(std::move(port), key);
                               }) ||
        !read_qlf6_named<Port3D>(stream, Qlf6Stream::port3d_kind, error,
                                 [&](std::shared_ptr<Port3D> port, const std::string& key) {
                                     c.set_port3d(std::move(port), key);
                                 }) ||
        !read_qlf6_named<Terminal>(stream, Qlf6Stream::terminal_kind, error,
                                   [&](std::shared_ptr<Terminal> terminal, const std::string& key) {
                                       c.add_terminal(std::move(terminal), key, false, Layer{});
                                   }))
        return nullptr;
    stream.read_varint();  // a count these versions wrote and never used
    if (!read_qlf6_named<Model>(stream, Qlf6Stream::model_kind, error,
                                [&](std::shared_ptr<Model> model, const std::string& key) {
                                    c.set_model(std::move(model), key, false, false);
                                }))
        return nullptr;
    c.active_optical_model_name = stream.read_string();
    // Formats before 3 hold just the optical name. Reading a second string from them would consume
    // the start of the structure groups, so the electrical name is left as the constructor set it.
    if (stream.format_version >= 3) c.active_electrical_model_name = stream.read_string();
    if (!read_qlf6_groups(stream, Qlf6Stream::structure_kind, c.structures, error) ||
        !read_qlf6_groups(stream, Qlf6Stream::label_kind, c.labels, error))
        return nullptr;

    const uint64_t count = stream.read_varint();
    if (!stream.check_count(count, 1)) return nullptr;
    c.references.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        // These records carry a reference together with its virtual connections. The connections
        // are gathered into the component's single list, in the order of the references.
        auto record = stream.load_reference<Qlf6Reference>(Qlf6Stream::reference_kind, error);
        if (!record) return nullptr;
        c.references.push_back(record->reference);
        c.virtual_connections.insert(c.virtual_connections.end(), record->connections.begin(),
                                     record->connections.end());
    }
    // There is no flag for this part as in the qlf record: it is read each time, and a null result
    // fails the load.
    c.parametric_data = read_parametric_data_qlf6(stream, error, parametric_read_failure);
    if (!c.parametric_data) return nullptr;
    // Comes last, after all the fields of the component itself, and works on the finished
    // component.
    stream.read_trailer(c);
    return component;
}

namespace {
// Both objects are built during static initialization, and their constructors take the records
// that tie the functions above to the class. They may not rely on objects of other source files,
// whose order of construction is not fixed.
const ClassRegistrar component_record(make_class_record<Component>(TypeId::Component));
const Qlf6KindRegistrar component_kind(make_qlf6_kind_record<Component>(Qlf6Stream::component_kind));
}  // namespace

}  // namespace zelk
