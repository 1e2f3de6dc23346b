// What must be put back even when the process dies of a signal: terminal and
// port settings, and a temporary file that must not be left behind. Everything
// here is safe to call from a signal handler, except where it says otherwise.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <termios.h>

namespace lorvane {

/// Remembers terminal settings to put back on `fd` at an emergency end.
/// Returns a slot for emergencyForget, or -1 when all slots are taken.
/// Not for signal handlers.
int emergencyRememberTermios(int fd, const struct termios& original);

/// Remembers an ioctl that puts a setting back on `fd` (for settings that
/// termios cannot express, such as an exact rate or the modem lines); `arg`
/// is copied (at most 64 bytes). Returns a slot or -1. Not for signal handlers.
int emergencyRememberIoctl(int fd, unsigned long request, const void* arg, std::size_t size);

/// Drops a slot once its setting has been put back in the normal way.
void emergencyForget(int slot);

/// Names a temporary file to remove at an emergency end: `path` (copied;
/// nullptr clears it), relative to the open directory `directory` when it
/// is not AT_FDCWD.
void emergencySetTempFile(const char* path, int directory = AT_FDCWD);

/// Puts back every remembered setting (newest first) and removes the
/// temporary file. Async-signal-safe.
void emergencyRestoreAll();

}  // namespace lorvane
