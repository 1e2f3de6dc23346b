// Text to number, and number to integer: one rule for the drop file's rate and
// data bits and for the caller's typed answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvane {

/// Reads `text` as a number (decimal or "&H"/"&O" radix form, with type marks).
/// Text that holds no number reads as 0. Pure; no locale dependence.
/// Throws DoorFailure "Overflow" for a magnitude at or beyond the largest
/// finite binary64 value, "Type mismatch" for a "%"/"&" mark the number
/// does not fit.
double readNumber(std::string_view text);

/// Reads `text` as readNumber does; nothing where that read fails, for a
/// value whose oddity must not end the door.
std::optional<double> tryReadNumber(std::string_view text);

/// Rounds to the nearest integer, halves to even; throws DoorFailure
/// "Overflow" when the rounded value lies outside -32768..32767.
std::int16_t roundToInt16(double value);

/// Rounds to the nearest integer, halves to even; throws DoorFailure
/// "Overflow" when the rounded value lies outside the signed 32-bit range.
std::int32_t roundToInt32(double value);

}  // namespace lorvane
