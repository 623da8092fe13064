#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "matching/PathLengthMatching.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// JSON form (type 36): bends, frequency, index, min_gap, nets, objective,
// offsets, properties, strict, target, tolerance, type, type_version. The
// enumerations are written by name; an unknown name reads as the first one.
// Numbers are stored as given (0 for "not given"). Missing or ill-typed
// members throw the JSON library's errors; a net that is not an integer in the
// signed 64-bit range throws std::out_of_range.
JsonTree json_write(Store& store, const PathLengthMatching& spec, ErrorHandler& error);
std::shared_ptr<PathLengthMatching> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error,
                                              PathLengthMatching*);

// qlf record, class version 0: nets (count, signed varints), target and
// offsets (count, doubles), objective byte, index flag and location,
// frequency, tolerance, bends byte, min_gap, strict byte. The index is stored
// once per stream.
bool qlf_write(QlfStream& stream, std::ostream& out, const PathLengthMatching& spec, ErrorHandler& error);
std::shared_ptr<PathLengthMatching> qlf_read(QlfStream& stream, ErrorHandler& error, PathLengthMatching*);

}  // namespace zelk
