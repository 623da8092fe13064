#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/Interpolator.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// Stored forms of Interpolator (docs/stored-forms.md).

// qlf class writer and reader (type 32, class version 2).
bool qlf_write(QlfStream& stream, std::ostream& out, const Interpolator& interpolator, ErrorHandler& error);
std::shared_ptr<Interpolator> qlf_read(QlfStream& stream, ErrorHandler& error, Interpolator*);

// Full JSON form of type 32.
JsonTree json_write(Store& store, const Interpolator& interpolator, ErrorHandler& error);
std::shared_ptr<Interpolator> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error,
                                        Interpolator*);

}  // namespace zelk
