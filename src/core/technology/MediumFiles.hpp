#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/Medium.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// JSON form of a medium (type 6): {"medium": <write_json_data>, "properties":
// ..., "type": 6, "type_version": "0.0"}. A medium whose data cannot be
// written gives null and "Error in object serialization.".
JsonTree json_write(Store& store, const Medium& medium, ErrorHandler& error);
// Checks "type" ("Expected type 'Medium', found '...'."), builds the medium
// from "medium" with config.medium_prototype ("Error in object
// deserialization." when it cannot) and reads "properties". Malformed forms
// throw the JSON library's exceptions.
std::shared_ptr<Medium> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error, Medium*);

// qlf record (type 6, class version 0): the object head, the byte count as a
// 32-bit varint and the bytes of write_bytes. A medium whose bytes cannot be
// made is not written ("Error in object serialization."); a count beyond the
// record's data, or bytes the prototype cannot read ("Error in object
// deserialization."), give no medium.
bool qlf_write(QlfStream& stream, std::ostream& out, const Medium& medium, ErrorHandler& error);
std::shared_ptr<Medium> qlf_read(QlfStream& stream, ErrorHandler& error, Medium*);

// A pair inside its owner's JSON form: {"electrical": <medium or null>,
// "optical": <medium or null>}.
JsonTree media_to_json(Store& store, const Media& media, ErrorHandler& error);
// Both keys are required (a missing one throws before any medium is read);
// `media` is replaced only when both slots read.
bool media_from_json(Store& store, const nlohmann::json& json, Media& media, ErrorHandler& error);

// A pair inside its owner's qlf record: a flags byte (bit 0 optical, bit 1
// electrical), then the record offset of each set medium, stored once per
// stream. The reader loads each flagged medium as required and fails on the
// first that does not load.
bool qlf_write_media(QlfStream& stream, std::ostream& out, const Media& media, ErrorHandler& error);
bool qlf_read_media(QlfStream& stream, Media& media, ErrorHandler& error);

// The medium record of older design files (after its kind code, no
// trailer): a varint byte count and the bytes, which the prototype reads in
// its byte form (versions 4 to 6) or its earlier form (versions 1 to 3).
// Bytes it cannot read give "Error in object deserialization.".
std::shared_ptr<Medium> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Medium*);
// A pair inside an older record: a presence byte (bit 0 optical, bit 1
// electrical; versions 1 and 2 have none and store the optical medium only),
// then a medium reference per medium present. False when a present medium
// does not load; `media` is then left as it was.
bool qlf6_read_media(Qlf6Stream& stream, Media& media, ErrorHandler& error);

}  // namespace zelk
