// Texts are strings of 8-bit bytes with a length, used as they come: no code
// page conversion, no trimming, a byte 0 is an ordinary byte.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace lorvane {

using Text = std::string;

/// The most bytes a text the door forms may hold: the reach of a 16-bit count.
inline constexpr std::size_t TEXT_MAX = 32767;

/// The line end of every full line sent to the caller.
inline constexpr std::string_view CRLF{"\r\n", 2};

/// Throws DoorFailure "Out of string space" (at `place`) when a text would
/// grow to `newLength` bytes, past TEXT_MAX.
void ensureTextRoom(std::size_t newLength, const char* place);

/// Upper-cases the bytes 'a'..'z' in place; no other byte changes.
void upperCaseAscii(Text& text);

/// The names of a path between its slashes, in order; an empty name (a
/// doubled or trailing slash) and "." are left out, ".." kept.
std::deque<std::string> pathNames(std::string_view path);

}  // namespace lorvane
