#pragma once

namespace zelk {

inline constexpr int glyph_count = 94;

// Constant outline texts of the printable characters; `holes` is null where
// the face with real holes draws the glyph the same way as the open face.
struct GlyphOutline {
    const char* open;
    const char* holes;
};

extern const GlyphOutline glyph_outlines[glyph_count];

}  // namespace zelk
