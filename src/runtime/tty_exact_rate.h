// Exact line speeds through Linux's termios2 (TCGETS2/TCSETS2 with BOTHER).
// Its header clashes with <termios.h>, so it lives behind this one, which
// names no termios type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lorvane {

/// Every setting of a terminal as termios2 holds it, speeds included; opaque
/// outside tty_exact_rate.cpp.
struct ExactTtySettings {
  alignas(8) unsigned char bytes[64] = {};
  std::size_t size = 0;  // 0: nothing saved
};

/// Reads the settings of the terminal on `fd`; false when the driver has no
/// termios2 (or fd is not a terminal).
bool ttyGetExact(int fd, ExactTtySettings& settings);

/// Sets them all at once (as TCSANOW); false when refused.
bool ttySetExact(int fd, const ExactTtySettings& settings);

/// Turns HUPCL off in saved settings.
void ttyExactClearHangupOnClose(ExactTtySettings& settings);

/// The request that ttySetExact issues, for the emergency registry.
unsigned long ttySetExactRequest();

/// Sets input and output speed to exactly `rate`, changing nothing else;
/// returns the output speed read back after, 0 when the driver refuses.
std::uint32_t ttySetExactRate(int fd, std::uint32_t rate);

/// The output and input speeds in bits per second; false when unreadable.
bool ttyReadSpeeds(int fd, std::uint32_t& output, std::uint32_t& input);

}  // namespace lorvane
