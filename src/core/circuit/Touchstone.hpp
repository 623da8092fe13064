#pragma once
#include <complex>
#include <cstddef>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

class InterruptCheck;

// Reads the S parameters of a Touchstone file (version 1, or 2 with
// keywords): `frequencies` in hertz in file order and `s_values` as one
// row-major n by n matrix per frequency (row: receiving port), referred to
// 50 ohms at every port whatever reference impedances the file names (the
// option line's R, or [Reference] per port). Port impedances given per
// frequency in comments ("! Port Impedance" after each frequency's data,
// continued over comment lines of numbers: one complex value per port or a
// full matrix whose diagonal gives them), as field solvers write them, are
// the references of the data and override the others; the waves are
// travelling waves unless a comment "! S-parameter uses the power (or
// pseudo) definition" says otherwise; they stand in for a complex reference
// of the option line, which refuses a file without them. References that
// cannot be applied (zero, not finite, a negative real part, a block of the
// wrong count or out of place, or far enough from 50 ohms beside a port near
// it that the renormalisation would magnify rounding errors beyond a
// millionth of the values) refuse the file. A UTF-8 byte-order mark at the
// start is skipped. Irregular but readable input adds warnings; a format
// error stops the read with the results incomplete, and its message names
// the file and the line (counted in line feeds). A NUL byte refuses the file
// as binary data; a pipe or device is read up to 64 MiB, since it may never
// end. Data beyond memory are a memory error. Numbers are read
// independently of the locale, and every count in the file is weighed
// against the bytes left before room is made for it. The port count and the
// references are fixed before the first data line: an option line, a number
// of ports or a [Reference] after it, or a number of ports that changes the
// count, refuses the file. A single [Reference] value given before the number
// of ports is the reference of every port. A file that gives no port count
// (neither network data nor [Number of Ports]) has the count its name ends
// with (".s3p": 3, any other name 0), up to 1024 ports; [Number of Ports] 0
// is an S matrix without ports.
// With `interrupt`, the read may run without its caller's attention: a pipe
// that keeps it waiting, or a long read, ends once the caller asks to stop
// (recorded as InterruptCheck::report records it).
void parse_touchstone(const char* filename, std::vector<std::complex<double>>& s_values,
                      std::vector<double>& frequencies, size_t& port_count, ErrorHandler& error,
                      InterruptCheck* interrupt = nullptr);

// Writes `values` (frequency, row, column) as a Touchstone 2.0 file, real and
// imaginary parts, frequencies in hertz in ascending order, every number in
// the shortest text that reads back as the same double. The file takes the
// place of an existing one only when all of it was written (see
// ReplacingFile); a failed write leaves the old file. A file written in
// place of a FIFO or device is handed over with `interrupt` (as
// ReplacingFile::commit takes it), an interruption recorded as
// InterruptCheck::report records it.
void write_touchstone(const char* filename, const std::vector<std::complex<double>>& values,
                      const std::vector<double>& frequencies, size_t port_count, ErrorHandler& error,
                      InterruptCheck* interrupt = nullptr);

}  // namespace zelk
