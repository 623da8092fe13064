// JSON object store, the Native JSON record and the
// configuration snapshot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "config_guard.hpp"
#include "files/NativeFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "object/Config.hpp"
#include "object/Native.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// A native value holding a JSON value; a body equal to "fail" fails both ways.
class TestNative : public Native {
public:
    // Parentheses matter here: initialising a json member with braces can wrap the value in a
    // one-element array, and the comparisons with value would then fail. The default is JSON null,
    // which the prototypes in the reading tests hold.
    explicit TestNative(json v = nullptr) : value(std::move(v)) {}
    json value;

    // The QLF pair reports failure without setting a message; the tests below go through the JSON
    // pair.
    bool write_qlf_body(std::ostream&, QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Native> read_qlf_body(QlfStream&, ErrorHandler&) const override { return nullptr; }
    // On false, data is left untouched. The JSON writer for Native then gives null with "Error in
    // native object serialization.", while the configuration writer names the member that failed.
    bool write_json_body(json& data, Store&, ErrorHandler&) const override {
        if (value == "fail") return false;
        data = value;
        return true;
    }
    // Called on config.native_prototype, so it has to build a new object and leave the prototype
    // as it is. A null result makes the caller record "Error in native object deserialization."
    std::shared_ptr<Native> read_json_body(const json& data, Store&, ErrorHandler&) const override {
        if (data == "fail") return nullptr;
        return std::make_shared<TestNative>(data);
    }
};

// A test class (type id 25) that refers to another one by id, as components
// and references do; "fail" makes its writer throw.
class Node : public BaseType {
public:
    // TypeId::Reference is the number 25 that json_read compares with and that the test documents
    // write out.
    Node() : BaseType(TypeId::Reference) {}
    std::shared_ptr<Node> next;
    bool fail = false;
};

// Store::write reaches this overload for a Node. The throw comes before anything nested is
// written, so a failing node cannot leave its successor in the store.
json json_write(Store& store, const Node& node, ErrorHandler& error) {
    if (node.fail) throw std::runtime_error("boom");
    json out = json::object();
    // Passing false stores the next node in data without listing it as top content. What is kept
    // is the returned id, or an empty string when next is null.
    out["next"] = store.write(node.next, false, error);
    out["type"] = node.type_id();
    return out;
}

// The unnamed Node* carries no value; its type picks this overload among the json_read functions.
std::shared_ptr<Node> json_read(Store& store, const json& value, ErrorHandler& error, Node*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != 25) {
        error.error(type_mismatch_message("Reference", type));
        return nullptr;
    }
    auto node = std::make_shared<Node>();
    // Because required is false, an empty "next" gives a null pointer without an error, which is
    // how a chain ends. A non-empty id recurses through Store::read into this function again.
    node->next = store.read<Node>(value.at("next").get<std::string>(), false, "Node", error);
    return node;
}

// Fixed ids make the order of the "data" keys predictable in byte comparisons. The check is an
// EXPECT because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<Properties> props_with_id(const std::string& id) {
    auto p = std::make_shared<Properties>();
    Uuid u;
    EXPECT_TRUE(uuid_from_string(id, u));
    p->set_id(u);
    return p;
}

// The configuration exactly as it is written, with keys sorted and no spaces. Tests that compare
// with it first reset default_kwargs and default_time_steppers, since a set value would take the
// place of its null.
const char* const empty_config =
    R"({"default_kwargs":null,"default_technology":null,"default_time_steppers":null,)"
    R"("grid":100,"mesh_refinement":20.0,"tolerance":500})";

std::string empty_document() {
    return std::string("{\"config\":") + empty_config +
           R"(,"data":{},"properties":null,"top_content":[],"type":1,"type_version":"0.0"})";
}

// A read store over the given document text.
struct Loaded {
    // Mode 0 reads, and the whole document is parsed inside the Store constructor. Load errors can
    // therefore be checked right after construction, before any object is read.
    explicit Loaded(const std::string& text)
        : store(std::make_shared<std::stringstream>(text), 0, error) {}
    // Must stay declared before store: members are initialised in declaration order and the Store
    // constructor already reports to this handler. It is also destroyed after store.
    ErrorHandler error;
    Store store;
};

// Both arguments are raw JSON text pasted in unquoted, so "null", "7" or a malformed list work as
// well. The result has no "type_version", which loading does not ask for.
std::string document(const std::string& data, const std::string& top) {
    return R"({"config":null,"data":)" + data + R"(,"properties":null,"top_content":)" + top + R"(,"type":1})";
}

// Fails every write, as a full disk would.
struct FailingBuf : std::streambuf {
    // No put area is set up, so each character written ends up here and is refused.
    int overflow(int) override { return traits_type::eof(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Writing

TEST(StoreWrite, EmptyExportBytes) {
    ConfigGuard guard;
    config.default_kwargs.reset();
    config.default_time_steppers.reset();
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    {
        Store store(stream, 1, error);
        // The map handed to write_document is replaced, not added to: the "stale" entry has to be
        // gone although nothing was written to the store.
        Store::ObjectMap objects{{"stale", nullptr}};
        store.write_document(error, &objects);
        EXPECT_TRUE(objects.empty());
        // The store lets go of its stream once the document is out. The destructor at the end of
        // this block must then add nothing, which the byte comparison after it confirms.
        EXPECT_FALSE(store.stream);
    }
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(stream->str(), empty_document());

    // With configured native values: their JSON forms, members sorted.
    config.default_kwargs = std::make_shared<TestNative>(json{{"b", 1}, {"a", "\xc3\xa9"}});
    config.default_time_steppers = std::make_shared<TestNative>(json::object());
    // write_document is not called for this stream; the store's destructor, at the end of the
    // braces below, writes the document.
    auto stream2 = std::make_shared<std::stringstream>();
    { Store store(stream2, 1, error); }
    EXPECT_EQ(stream2->str(),
              "{\"config\":{\"default_kwargs\":{\"data\":{\"a\":\"\xc3\xa9\",\"b\":1},\"type\":5,\"type_version\":"
              "\"0.0\"},\"default_technology\":null,\"default_time_steppers\":{\"data\":{},\"type\":5,"
              "\"type_version\":\"0.0\"},\"grid\":100,\"mesh_refinement\":20.0,\"tolerance\":500},\"data\":{},"
              "\"properties\":null,\"top_content\":[],\"type\":1,\"type_version\":\"0.0\"}");

    // A refinement that no JSON number can hold.
    const double refinement = config.default_mesh_refinement;
    // nlohmann::json dumps an infinite number as null, which would lose the value. The store is
    // expected to write the string "inf" instead.
    config.default_mesh_refinement = std::numeric_limits<double>::infinity();
    auto stream3 = std::make_shared<std::stringstream>();
    { Store store(stream3, 1, error); }
    config.default_mesh_refinement = refinement;
    EXPECT_NE(stream3->str().find("\"mesh_refinement\":\"inf\","), std::string::npos) << stream3->str();
}

TEST(StoreWrite, ConfigurationFailures) {
    ConfigGuard guard;
    struct Case {
        const char* kwargs;
        const char* steppers;
        const char* message;
    };
    // Each row makes one or both values fail. The last row fixes which message is left when both
    // fail: the one for default_time_steppers.
    const Case cases[] = {
        {"fail", "ok", "Error converting 'default_kwargs'"},
        {"ok", "fail", "Error converting 'default_time_steppers'"},
        {"fail", "fail", "Error converting 'default_time_steppers'"},
    };
    for (const auto& c : cases) {
        config.default_kwargs = std::make_shared<TestNative>(c.kwargs);
        config.default_time_steppers = std::make_shared<TestNative>(c.steppers);
        auto stream = std::make_shared<std::stringstream>();
        ErrorHandler error;
        Store store(stream, 1, error);
        // Gives the store real content, so an empty stream afterwards shows that a failed
        // configuration keeps the whole document back and not just its "config" member.
        store.write(std::make_shared<Properties>(), true, error);
        store.write_document(error);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(stream->str(), "");
        // A fresh handler is needed because the first one still holds the conversion error and
        // could not show that the second call stays silent.
        ErrorHandler second;
        store.write_document(second);  // written is set: nothing happens
        EXPECT_TRUE(second.ok());
        EXPECT_EQ(stream->str(), "");
    }
}

TEST(StoreWrite, SortedDataAndRepeatedTopEntries) {
    ConfigGuard guard;
    config.default_kwargs.reset();
    config.default_time_steppers.reset();
    // The ids sort as a, b, c but are written as c, a, b. The output can then tell the two orders
    // apart: "data" is sorted by id, while "top_content" keeps the order of the calls.
    const std::string a = "0a000000-0000-4000-8000-000000000000", b = "0b000000-0000-4000-8000-000000000000",
                      c = "f0000000-0000-4000-8000-000000000000";
    auto pa = props_with_id(a), pb = props_with_id(b), pc = props_with_id(c);
    // This entry tells pc from the impostor below, which shares its id but holds other content.
    pc->entries["k"].push_back(PropertyValue(int64_t{7}));
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    Store store(stream, 1, error);
    EXPECT_EQ(store.write(pc, true, error), c);
    EXPECT_EQ(store.write(pa, true, error), a);
    // With false, b gets an entry in "data" but none in "top_content".
    EXPECT_EQ(store.write(pb, false, error), b);
    // A repeated write adds a second top-level reference to the same id but no second record in
    // "data".
    EXPECT_EQ(store.write(pa, true, error), a);
    // A null pointer gives an empty id and adds no top-level entry, even with true.
    EXPECT_EQ(store.write(std::shared_ptr<Properties>(), true, error), "");
    // Another object under a taken id is not stored.
    auto impostor = props_with_id(c);
    impostor->entries["other"] = {};
    // The id comes back as if the write had worked, but the first object under it stays:
    // objects.at(c) is still pc, and the output holds "k" and not "other".
    EXPECT_EQ(store.write(impostor, false, error), c);
    // The three entries are c, a and a again; b, the null pointer and the impostor add none.
    EXPECT_EQ(store.top_content.size(), 3u);
    Store::ObjectMap objects;
    store.write_document(error, &objects);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects.at(c), pc);
    const std::string empty_props = R"({"data":[],"type":2,"type_version":"0.0"})";
    EXPECT_EQ(stream->str(), std::string("{\"config\":") + empty_config + ",\"data\":{\"" + a + "\":" + empty_props +
                                 ",\"" + b + "\":" + empty_props + ",\"" + c +
                                 R"(":{"data":[{"name":"k","values":[{"value":7,"variant":"int64"}]}],"type":2,)"
                                 R"("type_version":"0.0"}},"properties":null,"top_content":[[")" +
                                 c + "\",2],[\"" + a + "\",2],[\"" + a +
                                 R"(",2]],"type":1,"type_version":"0.0"})");
}

TEST(StoreWrite, StorePropertiesAndThrowingWriter) {
    ConfigGuard guard;
    config.default_kwargs.reset();
    config.default_time_steppers.reset();
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    Store store(stream, 1, error);
    // These properties belong to the store itself. They are written in full under "properties" and
    // get no entry in "data".
    store.set_properties(std::make_shared<Properties>());
    auto node = std::make_shared<Node>();
    node->fail = true;
    // Store::write catches the exception, records its text and returns an empty id. A node that
    // refers to the failed object would thus hold an empty reference.
    EXPECT_EQ(store.write(node, true, error), "");
    EXPECT_EQ(error.message, "boom");
    const std::string id = node->id_text();
    // An object has to be known to the store before its writer finishes, or a cycle would recurse
    // without end. When the writer throws, that early entry must be taken out again.
    EXPECT_EQ(store.serialized.count(id), 0u);
    EXPECT_EQ(store.objects.count(id), 0u);
    EXPECT_TRUE(store.top_content.empty());
    // The handler still holds "boom" at this point; an error from an earlier object does not stop
    // the document from being written.
    store.write_document(error);
    // The failed object leaves no entry and no reference: nothing dangles.
    json doc = json::parse(stream->str());
    EXPECT_EQ(doc["data"], json::object());
    EXPECT_EQ(doc["top_content"], json::array());
    EXPECT_EQ(doc["properties"], json::parse(R"({"data":[],"type":2,"type_version":"0.0"})"));
}

TEST(StoreWrite, NestedWritesAndCycles) {
    ConfigGuard guard;
    config.default_kwargs.reset();
    config.default_time_steppers.reset();
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    // Three nodes cover two kinds of cycle: a and b refer to each other, and self refers to
    // itself. Writing must end in both cases, with one record for each node.
    auto a = std::make_shared<Node>(), b = std::make_shared<Node>(), self = std::make_shared<Node>();
    a->next = b;
    b->next = a;  // cycle a -> b -> a
    self->next = self;
    {
        Store store(stream, 1, error);
        store.write(a, true, error);
        store.write(self, true, error);
        // Only a and self are top-level; b is stored because a refers to it.
        EXPECT_EQ(store.top_content.size(), 2u);
        EXPECT_EQ(store.serialized.size(), 3u);
    }  // the destructor writes the document
    ASSERT_TRUE(error.ok()) << error.message;

    Loaded loaded(stream->str());
    ASSERT_TRUE(loaded.error.ok()) << loaded.error.message;
    // Reading a starts building it, which reads b, which asks for a again. That inner request
    // meets an unfinished object and gets null without an error, so the loop is cut at b.
    auto ra = loaded.store.read<Node>(a->id_text(), true, "Node", loaded.error);
    ASSERT_TRUE(ra);
    ASSERT_TRUE(ra->next);
    EXPECT_FALSE(ra->next->next);  // a was being built when b asked for it
    auto rself = loaded.store.read<Node>(self->id_text(), true, "Node", loaded.error);
    ASSERT_TRUE(rself);
    EXPECT_FALSE(rself->next);
    // b was built while a was being read. Asking for it by id now must return that same object,
    // not a second copy.
    EXPECT_EQ(loaded.store.read<Node>(b->id_text(), true, "Node", loaded.error), ra->next);
    EXPECT_TRUE(loaded.error.ok()) << loaded.error.message;
    // One link is enough for the pair: once b no longer holds a, releasing a also releases b.
    // Without the resets, the shared pointers would keep the nodes alive for good.
    b->next.reset();  // break the test's own cycles
    self->next.reset();
}

TEST(StoreWrite, DependencyCollectingStore) {
    ConfigGuard guard;
    config.default_kwargs = std::make_shared<TestNative>(json::array());
    config.default_time_steppers.reset();
    ErrorHandler error;
    // Built without a stream or path, the store still follows references and gathers the objects,
    // but has nowhere to put a document.
    Store store(error);
    auto a = std::make_shared<Node>(), b = std::make_shared<Node>();
    a->next = b;
    auto p = std::make_shared<Properties>();
    store.write(a, true, error);
    store.write(p, true, error);
    // The ids are recorded as keys while the texts stay empty, so no JSON is kept for the objects.
    for (const auto& [id, text] : store.serialized) EXPECT_EQ(text, "") << id;
    Store::ObjectMap objects;
    store.write_document(error, &objects);
    EXPECT_TRUE(error.ok()) << error.message;
    // The three are a, p and also b, which is found through a->next and was never passed to write
    // by the test itself.
    EXPECT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects.at(b->id_text()), b);
    EXPECT_TRUE(store.serialized.empty());
    // The configuration is still converted to JSON, even though there is no stream to receive it.
    EXPECT_TRUE(store.config.is_object());
}

TEST(StoreWrite, WriteDocumentOnceAndStreamStates) {
    ConfigGuard guard;
    config.default_kwargs.reset();
    config.default_time_steppers.reset();
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    Store store(stream, 1, error);
    store.write_document(error);
    // The second call must append nothing; a second document in the stream would break the
    // comparison below.
    store.write_document(error);
    EXPECT_EQ(stream->str(), empty_document());

    // A stream that fails on output: "File I/O error.", maps still emptied.
    FailingBuf buf;
    // A std::iostream does not own its buffer, so buf has to outlive both this stream and the
    // store that shares it. Being declared first, it is destroyed last.
    auto failing = std::make_shared<std::iostream>(&buf);
    ErrorHandler io_error;
    Store bad(failing, 1, io_error);
    bad.write(std::make_shared<Properties>(), true, io_error);
    Store::ObjectMap objects;
    bad.write_document(io_error, &objects);
    EXPECT_EQ(io_error.message, "File I/O error.");
    // The caller still receives the object it wrote, although the output failed.
    EXPECT_EQ(objects.size(), 1u);
    EXPECT_TRUE(bad.serialized.empty());

    // A read store's document writer emits nothing and only empties the maps.
    Loaded loaded(document(R"({"p":{"type":2,"data":[]}})", R"([["p",2]])"));
    ASSERT_TRUE(loaded.error.ok()) << loaded.error.message;
    EXPECT_EQ(loaded.store.data.size(), 1u);
    loaded.store.write_document(loaded.error);
    EXPECT_TRUE(loaded.store.data.empty());
    EXPECT_TRUE(loaded.store.top_content.empty());
    EXPECT_TRUE(loaded.error.ok());
}

TEST(StoreFile, RoundTripAndOpenFailures) {
    ConfigGuard guard;
    config.default_kwargs.reset();
    config.default_time_steppers.reset();
    // The process id in the name keeps test processes that run at the same time from using the
    // same file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zelk_store_test_" + std::to_string(getpid()) + ".json")).string();
    auto p = std::make_shared<Properties>();
    p->entries["x"].push_back(PropertyValue(1.5));
    ErrorHandler error;
    {
        Store store(path, 1, error);
        store.write(p, true, error);
        // Writing explicitly puts any output error into the handler before the block closes; the
        // destructor then has nothing left to write.
        store.write_document(error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    {
        Store store(path, 0, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_FALSE(store.stream);
        // Returns the objects named in top_content as base pointers, hence the cast below. The
        // comparison there is by content, since the object read is a new one.
        auto objects = store.read_top_content(error);
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_TRUE(*std::dynamic_pointer_cast<Properties>(objects[0]) == *p);
        EXPECT_EQ(store.config.at("grid"), 100);
    }
    std::remove(path.c_str());

    // Reading and writing give the same message when the path cannot be opened.
    for (int mode : {0, 1}) {
        const std::string missing = "/nonexistent-zelk-dir/store.json";
        ErrorHandler e;
        Store store(missing, mode, e);
        EXPECT_EQ(e.message, "Unable to open '" + missing + "'.");
        ErrorHandler later;
        // A store that failed to open has nothing to write, and says so silently: the first
        // handler already holds the error, so the new one must stay clean.
        store.write_document(later);
        EXPECT_TRUE(later.ok());
    }
}

// ---------------------------------------------------------------------------
// Loading

TEST(StoreLoad, DocumentCases) {
    // "data" and "top_content" must be present but may be null, which counts as empty.
    const std::string valid = document("null", "null");
    const std::string deep(100000, '[');
    // The brackets sit inside the "data" object, which sits inside the root object, so the depth
    // is levels + 2. With 2046 it is 2048, which loads; with 2047 it is 2049, one over the limit.
    auto nested = [](size_t levels) {
        return document("{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}", "[]");
    };
    struct Case {
        std::string text;
        std::string message;  // empty: loads; otherwise a part of the recorded error
    };
    // The rows with missing members show the order in which they are read: type, data,
    // top_content, config, properties. Types are cut to one byte, so 257 counts as 1 and passes
    // the type check. Text after the first complete value is ignored. A long run of "{" fails as a
    // syntax error, since a key has to follow the first brace and the depth limit is never
    // reached.
    const Case cases[] = {
        {valid, ""},
        {valid + "garbage", ""},
        {valid + "{", ""},
        {"  \n" + valid, ""},
        {R"({"type":1,"properties":null,"config":[1],"top_content":{},"data":[]})", ""},
        {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"   ", "unexpected end of input"},
        {"/* comment */" + valid, "parse_error"},
        {"{\"type\":1, // c\n}", "parse_error"},
        {"{\"type\":", "parse_error"},
        {R"({"type":26})", "Expected type 'ZelphaneStore', found 'Component'."},
        {R"({"type":-1})", "Expected type 'ZelphaneStore', found ''."},
        {R"({"type":0.5})", "Expected type 'ZelphaneStore', found 'Void'."},
        {R"({"type":1e400})", "number overflow parsing '1e400'"},
        {R"({"type":1e300})", "Expected type 'ZelphaneStore', found 'Void'."},
        {R"({"type":257})", "key 'data' not found"},  // low 8 bits: 1
        {R"({"type":"1"})", "type must be number, but is string"},
        {R"([1])", "cannot use at() with array"},
        {R"("text")", "cannot use at() with string"},
        {R"({"type":1})", "key 'data' not found"},
        {R"({"type":1,"data":{}})", "key 'top_content' not found"},
        {R"({"type":1,"data":{},"top_content":[]})", "key 'config' not found"},
        {R"({"type":1,"data":{},"top_content":[],"config":null})", "key 'properties' not found"},
        {document("{}", R"([[5,2]])"), "type must be string, but is number"},
        {document("{}", R"([["a"]])"), "array index 1 is out of range"},
        {document("{}", R"(["a"])"), "cannot use at() with string"},
        {document("{}", R"([["a","2"]])"), "type must be number, but is string"},
        {R"({"type":1,"data":{},"top_content":[],"config":null,"properties":{"type":7,"data":[]}})",
         "Expected type 'Properties', found 'LayerSpec'."},
        {R"({"type":1,"data":{},"top_content":[],"config":null,"properties":{"type":2}})", "key 'data' not found"},
        {deep, "nesting deeper than 2048 levels"},
        {deep + std::string(100000, ']'), "nesting deeper than 2048 levels"},
        {std::string(100000, '{'), "parse_error"},
        {nested(2046), ""},
        {nested(2047), "nesting deeper than 2048 levels"},
    };
    for (const auto& c : cases) {
        Loaded loaded(c.text);
        // Some texts have 100000 characters or more, so failure messages show just the start.
        const std::string shown = c.text.substr(0, 80);
        if (c.message.empty()) {
            EXPECT_TRUE(loaded.error.ok()) << shown << ": " << loaded.error.message;
        } else {
            EXPECT_TRUE(loaded.error.has_error()) << shown;
            EXPECT_NE(loaded.error.message.find(c.message), std::string::npos) << shown << ": " << loaded.error.message;
        }
        // The stream is let go both after a successful load and after a failed one.
        EXPECT_FALSE(loaded.store.stream) << shown;
    }
}

TEST(StoreLoad, BoundedParser) {
    std::istringstream lenient("[1] trailing");
    EXPECT_EQ(parse_json_bounded(lenient), json::parse("[1]"));
    // The same text as above, but with true as the second argument the input must end after the
    // first value.
    std::istringstream strict("[1] trailing");
    EXPECT_THROW(parse_json_bounded(strict, true), json::parse_error);
    std::istringstream at_limit(std::string(store_max_json_depth, '[') + std::string(store_max_json_depth, ']'));
    EXPECT_TRUE(parse_json_bounded(at_limit).is_array());
    std::istringstream deep_objects(std::string(3000, '{'));
    EXPECT_THROW(parse_json_bounded(deep_objects), json::parse_error);  // a key is expected first
    std::string nested_objects;
    // The loop runs with <=, so it opens one object more than the limit. The text is otherwise
    // complete, with a value and matching braces, so depth is the only thing left to fail.
    for (size_t i = 0; i <= store_max_json_depth; ++i) nested_objects += "{\"a\":";
    std::istringstream too_deep(nested_objects + "1" + std::string(store_max_json_depth + 1, '}'));
    // nlohmann's exceptions do not derive from std::runtime_error, so this check tells the depth
    // error apart from a syntax error.
    EXPECT_THROW(parse_json_bounded(too_deep), std::runtime_error);
}

TEST(StoreLoad, MemberKinds) {
    // Containers of the other kind are accepted. An object as "top_content" gives its values and
    // drops its keys, and an array as "data" uses the index as id, so the number 5 is found under
    // "1".
    Loaded a(R"({"type":1,"properties":{"type":2,"data":[{"name":"n","values":[]}]},"config":[1,2],)"
             R"("top_content":{"k":["id",2]},"data":[{"type":2,"data":[]},5]})");
    ASSERT_TRUE(a.error.ok()) << a.error.message;
    EXPECT_EQ(a.store.config, json::parse("[1,2]"));
    ASSERT_TRUE(a.store.properties());
    EXPECT_EQ(a.store.properties()->entries.count("n"), 1u);
    ASSERT_EQ(a.store.top_content.size(), 1u);
    EXPECT_EQ(a.store.top_content[0], std::make_pair(std::string("id"), uint8_t{2}));
    EXPECT_EQ(a.store.data.size(), 2u);
    EXPECT_EQ(a.store.data.at("1"), 5);

    // Iterating over a plain JSON value yields that value once with an empty key, so 7 lands under
    // "". Iterating over null yields nothing, so "top_content" is empty.
    Loaded b(document("7", "null"));
    ASSERT_TRUE(b.error.ok()) << b.error.message;
    EXPECT_EQ(b.store.data.at(""), 7);
    EXPECT_TRUE(b.store.top_content.empty());
    EXPECT_FALSE(b.store.properties());
}

// ---------------------------------------------------------------------------
// Reading objects

TEST(StoreRead, ReaderRules) {
    ConfigGuard guard;
    config.native_prototype = std::make_shared<TestNative>();
    // Reads leave their mark on an id for the life of the store, so each situation has its own.
    // "np" is a valid Properties record kept for a first read as the wrong class.
    Loaded l(document(R"({"p":{"type":2,"data":[]},"n":{"type":5,"data":[1]},"bad":{"type":7,"data":[]},)"
                      R"("num":5,"nf":{"type":5,"data":"fail"},"np":{"type":2,"data":[]}})",
                      "[]"));
    ASSERT_TRUE(l.error.ok()) << l.error.message;
    Store& s = l.store;
    struct Case {
        std::string id;
        bool required;
        const char* what;
        const char* message;  // expected error ("" none)
    };
    // An empty id is an error only when the object is required. A non-empty id that is not in the
    // data is an error even when it is not. Without a name in what, the message says "Object".
    const Case failing[] = {
        {"", true, nullptr, "Object required, but missing in stored data."},
        {"", true, "Technology", "Technology required, but missing in stored data."},
        {"", false, "Technology", ""},
        {"missing", false, nullptr, "Object not found in data: missing"},
        {"missing", true, "Component", "Component not found in data: missing"},
        {"bad", true, "Properties", "Expected type 'Properties', found 'LayerSpec'."},
        {"num", true, "Properties", "cannot use at() with number"},
    };
    for (const auto& c : failing) {
        ErrorHandler e;
        EXPECT_FALSE(s.read<Properties>(c.id, c.required, c.what, e)) << c.id;
        // Searching for an empty string succeeds on any text, so for the row without a message it
        // is the has_error check below that decides.
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.id << ": " << e.message;
        EXPECT_EQ(e.has_error(), *c.message != 0) << c.id;
    }
    // A failed id stays failed, silently.
    ErrorHandler again;
    EXPECT_FALSE(s.read<Properties>("bad", true, "Properties", again));
    EXPECT_TRUE(again.ok());

    ErrorHandler e;
    auto p1 = s.read<Properties>("p", true, "Properties", e);
    // The first read builds the object and the second returns the same pointer, so objects that
    // refer to one id share one instance.
    auto p2 = s.read<Properties>("p", true, "Properties", e);
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1, p2);
    EXPECT_FALSE(s.read<Native>("p", true, "Native", e));  // built as another class: silent
    auto n = s.read<Native>("n", true, "Native", e);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::dynamic_pointer_cast<TestNative>(n)->value, json::parse("[1]"));
    EXPECT_TRUE(e.ok()) << e.message;

    ErrorHandler wrong;
    // The first request for an id settles its fate. After this mismatch "np" stays failed, so even
    // the correct request for Properties below returns null, without repeating the error.
    EXPECT_FALSE(s.read<Native>("np", true, "Native", wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Native', found 'Properties'.");
    ErrorHandler silent;
    EXPECT_FALSE(s.read<Native>("np", true, "Native", silent));  // failed before: silent
    EXPECT_FALSE(s.read<Properties>("np", true, "Properties", silent));
    EXPECT_TRUE(silent.ok());
    ErrorHandler body;
    EXPECT_FALSE(s.read<Native>("nf", true, "Native", body));
    EXPECT_EQ(body.message, "Error in native object deserialization.");
}

TEST(StoreRead, NativeRecord) {
    ConfigGuard guard;
    ErrorHandler error;
    Store store(error);  // any store: the native record does not use it
    auto value = std::make_shared<TestNative>(json{{"k", {1, 2}}});
    EXPECT_EQ(store_dump(json_write(store, *value, error)), R"({"data":{"k":[1,2]},"type":5,"type_version":"0.0"})");
    // A failed body gives JSON null in place of the record, not a record with empty data.
    EXPECT_TRUE(json_write(store, TestNative("fail"), error).is_null());
    EXPECT_EQ(error.message, "Error in native object serialization.");

    struct Case {
        const char* text;
        bool prototype;
        const char* message;
    };
    const Case cases[] = {
        {R"({"type":5,"data":3})", true, ""},
        {R"({"type":2,"data":3})", true, "Expected type 'Native', found 'Properties'."},
        {R"({"type":5,"data":"fail"})", true, "Error in native object deserialization."},
        {R"({"type":5,"data":3})", false, "Error in native object deserialization."},
        {R"({"type":5})", true, "key 'data' not found"},
        {R"({"data":3})", true, "key 'type' not found"},
    };
    for (const auto& c : cases) {
        // Set anew for each row, so no prototype is left over from the one before. Without one
        // there is nothing to build the value, and the message is the same as for a body that
        // fails.
        config.native_prototype = c.prototype ? std::make_shared<TestNative>() : nullptr;
        ErrorHandler e;
        std::shared_ptr<Native> result;
        // json_read is called directly here. Store::read would turn an exception from a missing
        // key into a recorded error, so the test has to do that itself.
        try {
            result = json_read(store, json::parse(c.text), e, static_cast<Native*>(nullptr));
        } catch (const std::exception& ex) {
            e.error(ex.what());
        }
        EXPECT_EQ(bool(result), *c.message == 0) << c.text;
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.text << ": " << e.message;
    }
}

TEST(StoreRead, NestedReadsAreCapped) {
    // A chain of ids, each read from inside the reader of the one before.
    auto chain = [](int length) {
        // For length 2 this gives {"n0":{"type":25,"next":"n1"},"n1":{"type":25,"next":""}}. The
        // last "next" is empty, which the Node reader takes as a null pointer.
        std::string data = "{";
        for (int i = 0; i < length; ++i) {
            if (i) data += ",";
            data += "\"n" + std::to_string(i) + "\":{\"type\":25,\"next\":\"" +
                    (i + 1 < length ? "n" + std::to_string(i + 1) : std::string()) + "\"}";
        }
        return data + "}";
    };
    // Exactly as many nested reads as allowed. Each one adds the frames of Store::read and
    // json_read to the stack, so without a cap the document would decide how much stack is used.
    Loaded shallow(document(chain(Store::max_read_depth), "[]"));
    EXPECT_TRUE(shallow.store.read<Node>("n0", true, "Node", shallow.error)) << shallow.error.message;
    Loaded deep(document(chain(Store::max_read_depth + 1), "[]"));
    deep.store.read<Node>("n0", true, "Node", deep.error);
    // Numbering starts at n0, so the first id beyond the limit carries the limit itself: if it
    // were 3, n0 to n2 would be read and n3 refused.
    EXPECT_EQ(deep.error.message, "Node 'n" + std::to_string(Store::max_read_depth) +
                                      "' is nested too deeply. Invalid data.");
}

TEST(StoreRead, StoredType) {
    Loaded l(document(R"({"c":{"type":26},"f":{"type":2.7},"s":{"type":"x"},"a":[1],"o":{}})", "[]"));
    ASSERT_TRUE(l.error.ok()) << l.error.message;
    struct Case {
        const char* id;
        uint8_t type;
        const char* message;
    };
    // Looks up the type number without building the object. Fractions are cut off, so 2.7 gives 2.
    // Both an unknown id and a malformed record give 0, and only the latter records an error.
    const Case cases[] = {
        {"missing", 0, ""},
        {"c", 26, ""},
        {"f", 2, ""},
        {"s", 0, "type must be number, but is string"},
        {"a", 0, "cannot use at() with array"},
        {"o", 0, "key 'type' not found"},
    };
    for (const auto& c : cases) {
        ErrorHandler e;
        EXPECT_EQ(l.store.stored_type(c.id, e), c.type) << c.id;
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.id << ": " << e.message;
        EXPECT_EQ(e.has_error(), *c.message != 0) << c.id;
    }
}

TEST(StoreRead, TopContentWalk) {
    ConfigGuard guard;
    config.native_prototype = std::make_shared<TestNative>();
    const std::string data =
        R"({"p":{"type":2,"data":[]},"q":{"type":2,"data":[]},"n":{"type":5,"data":null},)"
        R"("bad":{"type":7,"data":[]},"t":{"type":11},"c":{"type":26},"m":{"type":24}})";
    struct Case {
        std::string top;
        size_t count;         // objects returned
        const char* message;  // recorded error ("" none)
    };
    // The number beside each id picks the reader, so ["p",5] fails as a Native although the record
    // itself is valid. Entries with 0, 1, 37 or 255 are skipped before their ids are looked up, as
    // none of x, y, z and w is in the data. One failure empties the whole result, including
    // objects already read.
    const Case cases[] = {
        {R"([["p",2],["x",0],["y",1],["z",37],["w",255],["n",5],["p",2]])", 3, ""},
        {R"([["p",2],["q",2],["bad",2],["n",5]])", 0, "Expected type 'Properties', found 'LayerSpec'."},
        {R"([["p",2],["",2]])", 0, "Properties required, but missing in stored data."},
        {R"([["p",2],["",5]])", 0, "Native required, but missing in stored data."},
        {R"([["missing",2]])", 0, "Properties not found in data: missing"},
        {R"([["t",11]])", 0, "[json.exception.out_of_range.403] key 'name' not found"},
        {R"([["p",2],["c",26]])", 0, "[json.exception.out_of_range.403] key 'technology' not found"},
        {R"([["p",2],["m",24]])", 0, "Unable to read model: no model prototype is set."},
        {R"([["p",5]])", 0, "Expected type 'Native', found 'Properties'."},
        {"[]", 0, ""},
    };
    for (const auto& c : cases) {
        // Each row needs its own store, because ids that were built or failed in one row would
        // change the outcome of the next.
        Loaded l(document(data, c.top));
        ASSERT_TRUE(l.error.ok()) << l.error.message;
        auto objects = l.store.read_top_content(l.error);
        EXPECT_EQ(objects.size(), c.count) << c.top;
        EXPECT_EQ(l.error.message, c.message) << c.top;
        if (c.count == 3) {
            // "p" is listed twice and appears twice in the result, both times as the same object.
            EXPECT_EQ(objects[0], objects[2]);
            EXPECT_TRUE(std::dynamic_pointer_cast<TestNative>(objects[1]));
        }
    }
    // A handler that already holds an error gives an empty result.
    Loaded l(document(data, R"([["p",2],["x",0]])"));
    l.error.error("earlier");
    EXPECT_TRUE(l.store.read_top_content(l.error).empty());
    EXPECT_EQ(l.error.message, "earlier");
}

TEST(StoreRoundTrip, PropertiesAndNatives) {
    ConfigGuard guard;
    config.native_prototype = std::make_shared<TestNative>();
    config.default_kwargs = std::make_shared<TestNative>(json{{"radius", 5}});
    config.default_time_steppers.reset();
    auto p = std::make_shared<Properties>();
    p->entries["name"] = {PropertyValue(std::string("x")), PropertyValue(PropertyValue::List{int64_t{1}, 2.5})};
    auto n = std::make_shared<TestNative>(json{1, "two", nullptr});
    ErrorHandler error;
    // The callback fills a store that writes. The result then gives access to the objects written,
    // to the store loaded from that output, and to the top-level objects read back.
    StoredDocument document = store_document(
        [&](Store& store) {
            store.write(p, true, error);
            // Converted to the base class, so that write works on a Native and not on the test's
            // own subclass.
            store.write(std::shared_ptr<Native>(n), true, error);
            store.write(p, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Two distinct objects were written, while the top-level content below has three entries
    // because p is listed twice.
    EXPECT_EQ(document.written.size(), 2u);
    // The loaded store keeps the configuration as JSON, with each native value wrapped in a
    // record, hence the step through "data".
    EXPECT_EQ(document.loaded->config.at("default_kwargs")["data"]["radius"], 5);
    const auto& objects = document.content;
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0], objects[2]);
    auto rp = std::dynamic_pointer_cast<Properties>(objects[0]);
    ASSERT_TRUE(rp);
    EXPECT_TRUE(*rp == *p);
}
