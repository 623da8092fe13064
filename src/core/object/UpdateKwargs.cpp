/*
 * Supplies refusing defaults for the stored forms, so that a kind of kwargs without them needs to
 * override only the pure virtual operations. Each reports through the error handler and returns
 * false or null.
 */
#include "object/UpdateKwargs.hpp"

namespace zelk {

namespace {
constexpr const char* not_storable = "Update kwargs of this kind cannot be stored.";
}  // namespace

UpdateKwargs::~UpdateKwargs() = default;

bool UpdateKwargs::write_json(nlohmann::json&, Store&, ErrorHandler& error) const {
    error.error(not_storable);
    return false;
}

std::shared_ptr<UpdateKwargs> UpdateKwargs::read_json(const nlohmann::json&, Store&, ErrorHandler& error) const {
    error.error(not_storable);
    return nullptr;
}

// Consumes nothing from the stream, so its position stays at the dictionaries.
std::shared_ptr<UpdateKwargs> UpdateKwargs::read_qlf6(Qlf6Stream&, ErrorHandler& error) const {
    error.error("Update kwargs of this kind cannot be read from older qlf files.");
    return nullptr;
}

bool UpdateKwargs::write_qlf(std::ostream&, QlfStream&, ErrorHandler& error) const {
    error.error(not_storable);
    return false;
}

std::shared_ptr<UpdateKwargs> UpdateKwargs::read_qlf(QlfStream&, ErrorHandler& error) const {
    error.error(not_storable);
    return nullptr;
}

}  // namespace zelk
