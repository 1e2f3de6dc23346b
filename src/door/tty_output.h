// Output to the local side's descriptor: whole writes in spite of signals and
// short writes, the terminal's size, whether it is a terminal at all.
#pragma once

#include <optional>
#include <string_view>

namespace lorvane {

/// How a writeFully ended.
enum class WriteOutcome {
  Written,  // every byte was handed over
  Dropped,  // this time not (the descriptor stayed blocked, the disk is full)
  Closed,   // the far side is gone (EIO, EPIPE, EBADF and the like): give up
};

/// Writes all of `bytes` to `fd`, again after EINTR and after short writes;
/// waits in poll() up to `blockedMs` each time a non-blocking descriptor is
/// full. A closed pipe shows as Closed once SIGPIPE is ignored, as the
/// program does from its start.
WriteOutcome writeFully(int fd, std::string_view bytes, int blockedMs);

struct TerminalSize {
  int width;
  int rows;
};

/// The size of the terminal on `fd` (TIOCGWINSZ); nullopt when it cannot be
/// read or reads as zero.
std::optional<TerminalSize> terminalSize(int fd);

/// True when `fd` is a terminal.
bool isTerminal(int fd);

}  // namespace lorvane
