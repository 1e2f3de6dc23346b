// The local side's terminal: its size, and whether it is a terminal at all.
#pragma once

#include <optional>

namespace lorvane {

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
