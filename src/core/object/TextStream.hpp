#pragma once
#include <ios>
#include <sstream>

namespace zelk {

// A string stream that builds a text. A standard one catches the
// std::bad_alloc of a buffer that cannot grow and only turns bad, so the
// text comes back cut short as if it were whole. This one hands the failure
// on, as any other failed allocation: with badbit among its exceptions, the
// stream rethrows what it caught.
class TextStream final : public std::ostringstream {
public:
    TextStream() { exceptions(std::ios::badbit); }
};

}  // namespace zelk
