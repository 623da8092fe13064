#pragma once
// Design files and store documents written and read back in memory. Readers
// snap and discretise with the settings given, the defaults unless a test
// passes others.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/Settings.hpp"

namespace zelk {

// A binary stream over `bytes`, open for reading and writing.
inline std::shared_ptr<std::stringstream> byte_stream(const std::string& bytes = {}) {
    return std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::out | std::ios::binary);
}

// The bytes of a design file whose objects `write(stream)` stores.
template <typename Write>
std::string qlf_file(Write&& write, ErrorHandler& error) {
    auto bytes = byte_stream();
    {
        QlfStream stream(bytes, AbstractQlfStream::write_mode, error);
        write(stream);
        stream.close(error);
    }
    return bytes->str();
}

// Overwrites the 8 bytes at `at` with `value`, least significant first.
inline void put_u64(std::string& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A file holding one record at offset 26 (listed with the given type byte in
// the object table), built by hand around the record's bytes.
inline std::string file_with_record(const std::string& record, uint8_t type, uint8_t properties_version = 1) {
    std::ostringstream file;
    file.write("TRUVQLF\0", 8);
    write_u16(file, 7);
    write_u64(file, 0);
    write_u64(file, 0);
    file << record;
    uint64_t table = static_cast<uint64_t>(file.tellp());
    write_varint(file, 0);
    write_u8(file, 36);
    file << std::string(1, static_cast<char>(properties_version)) << std::string(35, '\0');
    write_varint(file, 1);
    write_varint(file, 26);
    write_u8(file, type);
    write_varint(file, 0);
    write_varint(file, 0);
    std::string bytes = file.str();
    put_u64(bytes, 10, bytes.size());
    put_u64(bytes, 18, table);
    return bytes;
}

// A read stream over design-file bytes; a header that does not read is
// recorded in `error`.
inline std::shared_ptr<QlfStream> qlf_reader(const std::string& bytes, ErrorHandler& error,
                                             const Settings& settings = {}) {
    auto reader = std::make_shared<QlfStream>(byte_stream(bytes), AbstractQlfStream::read_mode, error);
    reader->settings = settings;
    return reader;
}

// The record at `offset` of design-file bytes, loaded as T; null when the file
// or the record does not read (the reason is in `error`).
template <typename T>
std::shared_ptr<T> qlf_load(const std::string& bytes, uint64_t offset, ErrorHandler& error,
                            const Settings& settings = {}) {
    auto reader = qlf_reader(bytes, error, settings);
    if (error.has_error()) return nullptr;
    return reader->template load_object<T>(offset, true, "Object", error);
}

// `object` written alone into a design file and its record loaded back; null
// when either side fails (the reason is in `error`).
template <typename T>
std::shared_ptr<T> qlf_round_trip(const std::shared_ptr<T>& object, ErrorHandler& error,
                                  const Settings& settings = {}) {
    uint64_t offset = 0;
    const std::string bytes = qlf_file([&](QlfStream& s) { offset = s.store_object(object, true, error); }, error);
    if (error.has_error()) return nullptr;
    return qlf_load<T>(bytes, offset, error, settings);
}

// A store document written in memory and loaded back.
struct StoredDocument {
    std::string text;
    Store::ObjectMap written;                         // what the writer handed over
    std::shared_ptr<Store> loaded;                    // for further reads by id
    std::vector<std::shared_ptr<BaseType>> content;  // the top-level objects read back
};

// Writes a document whose objects `write(store)` adds, loads it and reads its
// top-level content. Stops at the first failure, which is in `error`.
template <typename Write>
StoredDocument store_document(Write&& write, ErrorHandler& error, const Settings& settings = {}) {
    StoredDocument document;
    auto stream = byte_stream();
    {
        Store store(stream, 1, error);
        store.settings = settings;
        write(store);
        store.write_document(error, &document.written);
    }
    if (error.has_error()) return document;
    document.text = stream->str();
    document.loaded = std::make_shared<Store>(byte_stream(document.text), 0, error);
    if (error.has_error()) return document;
    document.loaded->settings = settings;
    document.content = document.loaded->read_top_content(error);
    return document;
}

// The objects written as the top-level content of one store document and read
// back, in order (empty after a failure, which is in `error`).
template <typename... T>
std::vector<std::shared_ptr<BaseType>> store_round_trip(ErrorHandler& error, const std::shared_ptr<T>&... objects) {
    return store_document([&](Store& store) { (store.write(objects, true, error), ...); }, error).content;
}

}  // namespace zelk
