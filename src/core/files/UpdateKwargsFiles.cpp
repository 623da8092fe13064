#include "files/UpdateKwargsFiles.hpp"

#include "files/Qlf6Stream.hpp"
#include "object/Config.hpp"

namespace zelk {

namespace {

const UpdateKwargs* prototype(ErrorHandler& error) {
    const UpdateKwargs* found = config.update_kwargs_prototype.get();
    if (!found) error.error("Unable to read update kwargs: no update kwargs prototype is set.");
    return found;
}

std::shared_ptr<UpdateKwargs> checked(std::shared_ptr<UpdateKwargs> kwargs, ErrorHandler& error,
                                      const char* failure) {
    if (!kwargs) error.error(failure);
    return kwargs;
}

}  // namespace

std::shared_ptr<UpdateKwargs> read_update_kwargs_json(Store& store, const nlohmann::json& json, ErrorHandler& error,
                                                      const char* failure) {
    const UpdateKwargs* reader = prototype(error);
    return reader ? checked(reader->read_json(json, store, error), error, failure) : nullptr;
}

std::shared_ptr<UpdateKwargs> read_update_kwargs_qlf(QlfStream& stream, ErrorHandler& error, const char* failure) {
    const UpdateKwargs* reader = prototype(error);
    return reader ? checked(reader->read_qlf(stream, error), error, failure) : nullptr;
}

std::shared_ptr<UpdateKwargs> read_update_kwargs_qlf6(Qlf6Stream& stream, ErrorHandler& error,
                                                      const char* failure) {
    // An input that ends before or inside them is the record's failure, which
    // the stream reports.
    if (!stream.good()) return nullptr;
    const UpdateKwargs* reader = prototype(error);
    if (!reader) return nullptr;
    auto kwargs = reader->read_qlf6(stream, error);
    return stream.good() ? checked(std::move(kwargs), error, failure) : nullptr;
}

}  // namespace zelk
