// A child process held by ptrace at the entry of a chosen system call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fd_io.h"

namespace lorvane::testing {

/// The door's process, stopped by ptrace just before it makes one of
/// `syscalls`, with everything it did before that done. Detaches (the door
/// runs on) when it goes.
class HeldAtSyscall {
 public:
  /// Takes hold of `pid` (which must be this process's child, or root may
  /// trace it); ok() is false with why() when the system refuses.
  explicit HeldAtSyscall(pid_t pid);
  ~HeldAtSyscall();
  HeldAtSyscall(const HeldAtSyscall&) = delete;
  HeldAtSyscall& operator=(const HeldAtSyscall&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  /// Lets the door run until it enters one of `syscalls` (numbers from
  /// <sys/syscall.h>); false if it ended or `timeout` passed first.
  bool runUntil(const std::vector<long>& syscalls, std::chrono::milliseconds timeout = LONG_WAIT);
  /// Lets go: the door goes on from where it was held.
  void release();

 private:
  pid_t pid_;
  bool attached_ = false;
  std::string why_;
};

}  // namespace lorvane::testing
