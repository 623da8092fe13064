/*
 * Decodes the repetition field of an OASIS record into either a lattice with column and row steps
 * or an explicit list of offsets, and counts the instances of a result. read_repetition reads the
 * type, then the dimensions, checks them against the bounds, and only then reads spaces, grids or
 * deltas through the helpers. Sums are formed in 128 bits and must fit 64 bits when stored. A
 * successful result also becomes the modal repetition, which type 0 reuses. Failures leave their
 * text in the ErrorHandler without a record context, which is for the caller to add.
 */
#include "layout/OasRepetitions.hpp"

#include <limits>

#include "layout/OasDeltaWindow.hpp"
#include "layout/OasDeltas.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasReaderState.hpp"

namespace zelk::layout {

namespace {

// Both limits are 128 bits wide, so a wide value is compared with them before it is narrowed.
constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
constexpr __int128 highest = std::numeric_limits<int64_t>::max();

[[gnu::cold, gnu::noinline]] bool out_of_range(ErrorHandler& error, __int128 value, int64_t& out,
                                              std::string_view context) {
    return checked_coordinate(error, cpp_int(value), out, context);
}

// The common case stays in 128 bits; cpp_int only builds the message.
inline bool to_coordinate(ErrorHandler& error, __int128 value, int64_t& out, std::string_view context) {
    if (value >= lowest && value <= highest) {
        out = static_cast<int64_t>(value);
        return true;
    }
    return out_of_range(error, value, out, context);
}

// The file stores the number of instances minus 2: a field of 0 means 2 instances, and the largest
// accepted field, 16777214, means 16777216. The bound is tested before the addition, so the
// addition cannot wrap, and a count is at least 2.
bool read_dimension(InputStream& stream, uint64_t& count, ErrorHandler& error) {
    uint64_t dimension = 0;
    if (!read_unsigned(stream, dimension, error, "OASIS repetition dimension")) return false;
    if (dimension > oas_max_repetition_dimension) {
        error.error("OASIS repetition dimension exceeds the configured bound");
        return false;
    }
    count = dimension + 2;
    return true;
}

// Offsets along one axis (types 4 to 7): running sums of spaces times grid.
// Every partial sum is non-negative and below 2^63 once checked, and a space
// times a grid stays below 2^128 - 2^65, so the sum fits 128 unsigned bits.
bool read_axis_offsets(InputStream& stream, uint64_t count, uint64_t grid, bool along_y,
                       detail::LayoutRepetition& out, ErrorHandler& error) {
    out.offsets.reserve(count);
    out.offsets.push_back(Point{{0, 0}});
    unsigned __int128 sum = 0;
    // The first instance sits at the origin and has no space in the file, so count - 1 spaces are
    // read. With count 3, grid 10 and spaces 2 and 5, the offsets are 0, 20 and 70.
    for (uint64_t i = 1; i < count; ++i) {
        uint64_t space = 0;
        if (!read_unsigned(stream, space, error, "OASIS repetition space")) return false;
        sum += static_cast<unsigned __int128>(space) * grid;
        int64_t offset = 0;
        // The test runs on every step, because the next addition relies on the sum so far being
        // below 2^63.
        if (sum > static_cast<unsigned __int128>(highest)) {
            return checked_coordinate(error, cpp_int(sum), offset, "OASIS repetition offset");
        }
        offset = static_cast<int64_t>(sum);
        out.offsets.push_back(along_y ? Point{{0, offset}} : Point{{offset, 0}});
    }
    return true;
}

// Repeats the calculation with unbounded integers so that the error can show the true value. A
// product beyond 128 bits cannot be brought back into the 64-bit range by a 64-bit offset, so this
// path is always a range error.
[[gnu::cold, gnu::noinline]] bool beyond_128_bits(ErrorHandler& error, int64_t& offset, __int128 delta,
                                                 uint64_t grid, std::string_view context) {
    return checked_coordinate(error, cpp_int(delta) * grid + offset, offset, context);
}

// offset + delta * grid into offset. A partial sum outside 64 bits is an
// error, so the running sum stays in 64 bits and each step in 128.
inline bool add_scaled(ErrorHandler& error, int64_t& offset, __int128 delta, uint64_t grid,
                       std::string_view context) {
    __int128 product = delta;
    __int128 sum = 0;
    // With grid 1 the multiplication is skipped and product keeps the delta it was initialised
    // with. Otherwise either overflow leads to the exact calculation, which still sees the old
    // offset.
    if ((grid != 1 && __builtin_mul_overflow(delta, static_cast<__int128>(grid), &product)) ||
        __builtin_add_overflow(product, static_cast<__int128>(offset), &sum))
        return beyond_128_bits(error, offset, delta, grid, context);
    return to_coordinate(error, sum, offset, context);
}

// Offsets from g-deltas (types 10 and 11), each the sum of all displacements
// so far.
bool read_delta_offsets(InputStream& stream, uint64_t count, uint64_t grid, detail::LayoutRepetition& out,
                        ErrorHandler& error) {
    out.offsets.reserve(count);
    out.offsets.push_back(Point{{0, 0}});
    Point offset{{0, 0}};
    OasBufferedInput* const window = oas_buffered(stream);
    for (uint64_t i = 1; i < count; ++i) {
        __int128 dx = 0, dy = 0;
        int64_t short_x = 0, short_y = 0;
        // The short path serves deltas that can be taken directly from the buffered window. When
        // it returns false, read_gdelta reads the delta from the stream instead, so the failed
        // attempt must not have consumed any of it.
        if (window != nullptr && window->direct() && gdelta_from_window(*window, short_x, short_y)) {
            dx = short_x;
            dy = short_y;
        } else if (!read_gdelta(stream, dx, dy, error)) {
            return false;
        }
        // With grid 10, deltas (1, 2) and (3, -1) give the offsets (10, 20) and (40, 10), after
        // the origin.
        if (!add_scaled(error, offset[0], dx, grid, "OASIS repetition x offset") ||
            !add_scaled(error, offset[1], dy, grid, "OASIS repetition y offset"))
            return false;
        out.offsets.push_back(offset);
    }
    return true;
}

// Reads one g-delta as a lattice step; either part may be negative, and each must fit 64 bits.
bool read_step(InputStream& stream, Point& step, ErrorHandler& error) {
    __int128 dx = 0, dy = 0;
    return read_gdelta(stream, dx, dy, error) && to_coordinate(error, dx, step[0], "OASIS repetition x offset") &&
           to_coordinate(error, dy, step[1], "OASIS repetition y offset");
}

}  // namespace

uint64_t repetition_instance_count(const detail::LayoutRepetition& repetition) {
    if (repetition.kind == detail::LayoutRepetition::explicit_offsets) return repetition.offsets.size();
    // Widening one factor first makes the product 64-bit: 65536 columns by 65536 rows would wrap
    // to 0 in 32 bits.
    return uint64_t{repetition.columns} * repetition.rows;
}

bool OasReader::read_repetition(InputStream& stream, detail::LayoutRepetition& out) {
    ErrorHandler& err = *error;
    uint64_t type = 0;
    if (!read_unsigned(stream, type, err, "OASIS repetition type")) return false;
    if (type > 11) {
        err.error("OASIS repetition type exceeds 11");
        return false;
    }
    if (type == 0) {
        // Only a defined value counts here; one that a reset left in place is refused, unlike in
        // require_modal.
        if (!repetition.defined) {
            report_undefined_modal(err, "repetition");
            return false;
        }
        out = repetition.value;
        return true;
    }

    out = detail::LayoutRepetition{};
    // Both dimension bounds and the expansion bound come before any other
    // field, so no count can make the offsets below reserve more than 2^24.
    uint64_t n = 0;
    // Types without a second dimension keep m at 1, which gives the one-dimensional lattices a
    // single row.
    uint64_t m = 1;
    if (!read_dimension(stream, n, err)) return false;
    if (type == 1 || type == 8) {
        if (!read_dimension(stream, m, err)) return false;
        // Dividing instead of multiplying tests n * m against the bound without forming the
        // product. With m = 4096 the quotient is 4096, so n = 4096 passes and 4097 is refused.
        if (oas_max_repetition_instances / m < n) {
            err.error("OASIS repetition expansion exceeds the configured bound");
            return false;
        }
    }

    const bool lattice = type <= 3 || type == 8 || type == 9;
    if (lattice) {
        out.kind = detail::LayoutRepetition::lattice;
        out.columns = static_cast<uint32_t>(n);
        out.rows = static_cast<uint32_t>(m);
    } else {
        out.kind = detail::LayoutRepetition::explicit_offsets;
    }

    bool ok = true;
    switch (type) {
        case 1: {
            uint64_t s = 0;
            uint64_t t = 0;
            // Unlike the other lattices, the farthest copy is checked here too.
            int64_t farthest = 0;
            // The last column lies n - 1 steps from the first: 3 columns spaced 100 apart reach
            // 200. farthest only receives the checked result and is not used afterwards.
            ok = read_unsigned(stream, s, err, "OASIS repetition x-space") &&
                 to_coordinate(err, s, out.column_step[0], "OASIS repetition x offset") &&
                 read_unsigned(stream, t, err, "OASIS repetition y-space") &&
                 to_coordinate(err, t, out.row_step[1], "OASIS repetition y offset") &&
                 to_coordinate(err, static_cast<__int128>(n - 1) * s, farthest, "OASIS repetition x offset") &&
                 to_coordinate(err, static_cast<__int128>(m - 1) * t, farthest, "OASIS repetition y offset");
            break;
        }
        case 2:
        case 3: {
            uint64_t s = 0;
            // Type 3 runs along y but still uses column_step, because its n instances are counted
            // as columns.
            ok = read_unsigned(stream, s, err, "OASIS repetition space") &&
                 to_coordinate(err, s, out.column_step[type == 2 ? 0 : 1], "OASIS repetition offset");
            break;
        }
        case 4:
        case 6:
            // Types 4 and 6 have no grid field, so a grid of 1 takes the spaces as they are.
            ok = read_axis_offsets(stream, n, 1, type == 6, out, err);
            break;
        case 5:
        case 7: {
            uint64_t grid = 0;
            ok = read_unsigned(stream, grid, err, "OASIS repetition grid") &&
                 read_axis_offsets(stream, n, grid, type == 7, out, err);
            break;
        }
        case 8:
            ok = read_step(stream, out.column_step, err) && read_step(stream, out.row_step, err);
            break;
        case 9:
            ok = read_step(stream, out.column_step, err);
            break;
        case 10:
            ok = read_delta_offsets(stream, n, 1, out, err);
            break;
        case 11: {
            uint64_t grid = 0;
            ok = read_unsigned(stream, grid, err, "OASIS repetition grid") &&
                 read_delta_offsets(stream, n, grid, out, err);
            break;
        }
    }
    if (!ok) return false;
    // The modal value changes only after the whole field was read, so a failed read leaves the
    // earlier repetition in place.
    repetition.set(out);
    return true;
}

}  // namespace zelk::layout
