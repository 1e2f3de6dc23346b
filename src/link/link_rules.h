// The link's rules that need no device: the caller's road, the data-bit
// count, the rate table, the carrier watch mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <termios.h>

#include "link/serial_link.h"

namespace lorvane {

/// Where the caller is: nowhere (the door runs on the local side alone), on
/// the door's own standard input and output, or on a terminal device.
struct CallerRoad {
  enum class Kind { None, Stdio, Device };
  Kind kind = Kind::None;
  std::string device;  ///< the device's path, for Device

  bool onStdio() const { return kind == Kind::Stdio; }
};

/// The road for `port` (drop-file line 1), given what LORVANE_COM1 and
/// LORVANE_COM2 hold ("" when unset): port 1 or 2 takes its own variable's
/// value, a device's path, or standard input and output when that is empty
/// or "stdio"; any other port is no caller's line.
CallerRoad callerRoadFor(PortNumber port, std::string_view com1, std::string_view com2);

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

/// The settings the caller's line runs with, from the settings `found` on it:
/// raw (no echo, no line editing, no CR/LF translation, no signals, no output
/// processing, no software or hardware flow control), receiver on, modem
/// lines ignored (CLOCAL), no hang-up on close, reads returning at once; with
/// `rate` > 0 also `dataBits` (modulo rule), no parity, one stop bit and the
/// standard speed nearest to `rate`. Rate 0 leaves rate and format as found.
struct LineSettings {
  struct termios settings;
  /// The rate to set exactly where the driver allows it (not one of the
  /// standard speeds), or 0.
  std::uint32_t exactRate;
};
LineSettings lineSettingsFor(const struct termios& found, std::int32_t rate, int dataBits);

/// The carrier watch mode that holds for `mode`: CARRIER_WATCH_WAIT and
/// CARRIER_WATCH_NOTICE as they are, any other value acts as
/// CARRIER_WATCH_DROP.
int carrierWatchMode(int mode);

}  // namespace lorvane
