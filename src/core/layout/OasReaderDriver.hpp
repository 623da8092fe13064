#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "object/ErrorHandler.hpp"

namespace zelk {
class InterruptCheck;
class Properties;
}

namespace zelk::layout {

class InputStream;
namespace detail {
class EventSink;
}

// Reads one OASIS file from its first byte into the sink: every element and
// placement event, then the cell properties, `finish` with the final names
// and the reference-cycle test. The properties that follow START replace
// `library_properties`. False after recording the first error, which names
// `source_name`, the record and its byte position. `grid` (database units
// per grid step) is only compared with the file's unit. `interrupt` is
// polled as CBLOCK payloads are inflated (the file stream asks its own);
// once it stops the work, the read fails with the interruption recorded.
bool read_oasis(InputStream& file, const std::string& source_name, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, int64_t grid, InterruptCheck* interrupt = nullptr);

}  // namespace zelk::layout
