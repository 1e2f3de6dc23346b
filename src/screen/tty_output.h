// The local side's terminal: its size, and whether it is a terminal at all;
// and a description of its own, that never blocks, for a terminal or a pipe.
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

/// The terminal on `fd` opened again for writing, as a description of its own
/// that never blocks (O_NONBLOCK there leaves `fd`'s own flags, which others
/// share, as they are); -1 when `fd` is no terminal or cannot be opened again.
int openTerminalForWriting(int fd);

/// The same for a pipe or FIFO on `fd`: its writing end opened again as a
/// description of its own that never blocks; -1 when `fd` is no pipe, nobody
/// reads it, or it cannot be opened again. A file is never opened again: a
/// description of its own would write at its own offset.
int openPipeForWriting(int fd);

}  // namespace lorvane
