// The link's rules that need no device: the data-bit count, the rate table,
// the carrier watch mode.
#pragma once

#include <cstdint>
#include <termios.h>

namespace lorvane {

/// The data bits a count gives: 5..8 as they are, any other count taken
/// modulo 4 into 5..8 (0 and 4 give 8, 9 gives 5, -1 gives 7).
int effectiveDataBits(int count);

/// True when `rate` is one of the speeds the C library names (B50 .. B4000000).
bool isStandardRate(std::uint32_t rate);

/// The <termios.h> constant (B50 .. B4000000) for a standard rate; B0 for
/// any other rate.
speed_t standardRateConstant(std::uint32_t rate);

/// The standard speed nearest to `rate` by ratio (a serial line tolerates a
/// relative error), the higher one on a tie; 0 stays 0.
std::uint32_t nearestStandardRate(std::uint32_t rate);

/// The carrier watch mode that holds for `mode`: 0 and 2 as they are, any
/// other value acts as 1.
int carrierWatchMode(int mode);

}  // namespace lorvane
