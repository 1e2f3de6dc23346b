// What the kernel says about a process, from /proc: its state, the system
// call it sleeps in, its CPU time, memory and open files, and waits on them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/fd_io.h"

namespace lorvane::testing {

/// The bytes of /proc/`pid`/`what`; nullopt when there is no such file.
std::optional<std::string> readProc(pid_t pid, const std::string& what);

/// The state letter ('R', 'S', 'Z' ...), or 0 when there is no such process.
char processState(pid_t pid);
/// Running, not gone and not a zombie that nobody has reaped yet.
bool processRunning(pid_t pid);
/// The process sleeps (state S) in the kernel.
bool sleeping(pid_t pid);
/// The process sleeps in poll() or ppoll() now. The door's zero-timeout looks
/// at the line are poll() calls too, but they never sleep.
bool sleepsInPoll(pid_t pid);

/// Waits until `pid` sleeps in poll(), as the door does while it waits for an
/// answer. False on timeout.
bool waitUntilPolling(pid_t pid, std::chrono::milliseconds timeout = LONG_WAIT);
/// Waits until the process sleeps, in any system call. Once the prompt has
/// come, that is the door waiting in its reader.
bool waitUntilAsleep(pid_t pid, std::chrono::milliseconds timeout = LONG_WAIT);

/// CPU time used so far (user and system, in clock ticks).
std::optional<long> cpuTicks(pid_t pid);
/// Resident memory in KiB.
std::optional<long> residentKiB(pid_t pid);
/// Whether a child of this process has made its exec (under an emulator
/// too): before it, it still holds this process's descriptors.
bool pastExec(pid_t pid);
/// The process has `path` open, once it runs a program of its own: a child
/// forked by the tests holds their descriptors until its exec closes them.
bool holdsOpen(pid_t pid, const std::string& path);
/// The first process whose parent is `parent`, or -1.
pid_t childOf(pid_t parent);

/// The kernel's account of a live process, summed over its threads.
struct ProcSample {
  bool ok = false;
  std::int64_t cpuNs = 0;    ///< time on a CPU (schedstat)
  std::int64_t wakeups = 0;  ///< voluntary + involuntary context switches
};
ProcSample sampleProcess(pid_t pid);
/// Private resident memory (Private_Clean + Private_Dirty) in KiB; -1 unknown.
std::int64_t privateKiB(pid_t pid);
/// A "Name:  N kB" field of /proc/PID/status (RssAnon, VmHWM) in KiB; -1 unknown.
std::int64_t statusKiB(pid_t pid, const std::string& name);

/// Bytes the process has read so far, by read() and its kin from any file
/// (rchar of /proc/PID/io); -1 when the kernel keeps no such count.
std::int64_t bytesRead(pid_t pid);
/// Waits until `pid`, a child of this process, has ended, and leaves it
/// unreaped so that what the kernel counted for it can still be read. False
/// on timeout.
bool waitUntilEndedUnreaped(pid_t pid, std::chrono::milliseconds timeout = LONG_WAIT);

}  // namespace lorvane::testing
