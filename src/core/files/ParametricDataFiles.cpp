/*
 * Finds the configured prototype, lets it decode the data from JSON, a qlf stream or an older
 * stream, and turns an empty result into the caller's failure message. The three readers share two
 * helpers, one that looks up the prototype and reports its absence and one that reports a failed
 * read. The reader for older streams also tests the stream before and after decoding.
 */
#include "files/ParametricDataFiles.hpp"

#include "files/Qlf6Stream.hpp"
#include "object/Config.hpp"

namespace zelk {

namespace {

// The pointer is borrowed: config keeps ownership, so it must not be held beyond a change of the
// prototype.
const ParametricData* prototype(ErrorHandler& error) {
    const ParametricData* found = config.parametric_data_prototype.get();
    if (!found) error.error("Unable to read parametric data: no parametric data prototype is set.");
    return found;
}

std::shared_ptr<ParametricData> checked(std::shared_ptr<ParametricData> data, ErrorHandler& error,
                                        const char* failure) {
    if (!data) error.error(failure);
    return data;
}

}  // namespace

std::shared_ptr<ParametricData> read_parametric_data_json(Store& store, const nlohmann::json& json,
                                                          ErrorHandler& error, const char* failure) {
    const ParametricData* reader = prototype(error);
    return reader ? checked(reader->read_json(json, store, error), error, failure) : nullptr;
}

std::shared_ptr<ParametricData> read_parametric_data_qlf(QlfStream& stream, ErrorHandler& error,
                                                         const char* failure) {
    const ParametricData* reader = prototype(error);
    return reader ? checked(reader->read_qlf(stream, error), error, failure) : nullptr;
}

std::shared_ptr<ParametricData> read_parametric_data_qlf6(Qlf6Stream& stream, ErrorHandler& error,
                                                          const char* failure) {
    // An input that ends before or inside them is the record's failure, which
    // the stream reports.
    if (!stream.good()) return nullptr;
    const ParametricData* reader = prototype(error);
    if (!reader) return nullptr;
    auto data = reader->read_qlf6(stream, error);
    // Once the stream has failed, data that did come back is dropped too, and no message is added
    // here.
    return stream.good() ? checked(std::move(data), error, failure) : nullptr;
}

}  // namespace zelk
