// The glyph the PC character set (code page 437) shows for each byte value,
// as UTF-8, for drawing the local screen on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace lorvane {

/// The glyph shown for `byte` as UTF-8 (one to three bytes): the CP437
/// graphic for every value, with 0 and 32 as a plain blank (U+0020) and 255
/// as a no-break space (U+00A0).
std::string_view cp437Utf8(unsigned char byte);

}  // namespace lorvane
