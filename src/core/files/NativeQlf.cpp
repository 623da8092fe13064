// qlf record of zelk::Native (the record around the Python-defined body).
#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/Native.hpp"
#include "port/Properties.hpp"

namespace zelk {

namespace {

constexpr uint8_t native_class_version = 0;
const char native_error[] = "Error in native object serialization.";

}  // namespace

bool qlf_write(QlfStream& stream, std::ostream& out, const Native& native, ErrorHandler& error) {
    stream.write_object_header(out, native, native_class_version, error);
    // The body follows the header directly, in the order in which qlf_read takes them back.
    if (!native.write_qlf_body(out, stream, error)) {
        error.error(native_error);
        return false;
    }
    return true;
}

// The final pointer parameter is unused and only picks the overload. Each failure returns empty,
// and nothing read up to then is handed out.
std::shared_ptr<Native> qlf_read(QlfStream& stream, ErrorHandler& error, Native*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(static_cast<uint8_t>(TypeId::Native), native_class_version, properties,
                                   error))
        return nullptr;
    if (!config.native_prototype) {
        error.error("Unable to read native object: no native value prototype is set.");
        return nullptr;
    }
    auto native = config.native_prototype->read_qlf_body(stream, error);
    // Both tests are needed: an empty result is the body's own refusal, a bad stream means that
    // the data ended early or was malformed.
    if (!native || !stream.good()) {
        error.error(native_error);
        return nullptr;
    }
    // Set last because the object does not exist while the header is being read.
    native->set_properties(std::move(properties));
    return native;
}

}  // namespace zelk
