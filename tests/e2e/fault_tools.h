// Tools for the fault tests: what the door reports, what it costs while it
// waits, the port's settings before and after, and a door held at one of its
// own system calls.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace lorvane::e2e {

/// The failure report's fixed part up to the place: "\r\n<message> in module
/// LORVN02  at address ".
std::string reportOf(std::string_view message);

/// The drop file as the door writes it after the answer 1 or 2 (lines 20 and
/// 39 set, everything else of `lines` as it was).
std::string afterAnswer(std::vector<std::string> lines, int answer);

/// One pass of the menu as the caller receives it: a blank line, the banner,
/// the menu and the prompt (no line end after it).
std::string callerMenuPass();

/// CPU time used so far (user and system, in clock ticks), from /proc.
std::optional<long> cpuTicks(pid_t pid);
/// Resident memory in KiB, from /proc.
std::optional<long> residentKiB(pid_t pid);
/// The process sleeps (state S) in the kernel.
bool sleeping(pid_t pid);
/// Waits until the process sleeps at two looks 10 ms apart. Once the prompt
/// has come, that is the door waiting in its reader.
bool waitUntilAsleep(pid_t pid, std::chrono::milliseconds timeout = LONG_WAIT);
/// The process has `path` open.
bool holdsOpen(pid_t pid, const std::string& path);

/// Each field of two terminal settings that differs ("c_lflag 0x8a3b != 0xa30"),
/// or "" when they are the same in every field, each c_cc entry and the rates.
std::string termiosDifference(const struct termios& before, const struct termios& after);

/// Settings unlike both a pty's defaults and raw mode, so that anything the
/// door fails to put back shows: 1200 bit/s, cooked, echo, signals, XON/XOFF,
/// odd VMIN and VTIME; HUPCL and CLOCAL off (the door leaves HUPCL off).
struct termios unusualSettings(struct termios from);

/// For DoorOptions::beforeExec: no core files in the node directory.
void noCoreFiles();

/// What one run of the door left behind.
struct Ended {
  bool ended = false;  // false: it was still running when the wait ran out
  int status = 0;
  std::string local;   // fd 1: the plain local stream
  std::string errors;  // fd 2
};

/// Ended by itself with exit code 0, not by a signal.
::testing::AssertionResult endedCleanly(const Ended& e);

/// Keys typed ahead at the local keyboard (the door's fd 0 on a pipe); a door
/// that has already ended does not get them.
void typeAhead(const Door& door, std::string_view bytes);

/// Waits for the door's end and collects what it wrote.
Ended finish(Door& door, std::chrono::milliseconds timeout = LONG_WAIT);

/// A local run on pipes with `typed` at the keyboard, to its end.
Ended runLocal(const NodeDir& node, std::string_view typed, DoorOptions options = {});

/// Bytes waiting in a pty's input for the door to read them.
int unread(int slave);

/// How far the door's resident memory may grow under a flood.
inline constexpr long MEMORY_GROWTH_BOUND_KIB = 48 * 1024;

struct Flood {
  std::string echoed;       // what the caller got meanwhile
  long rssAtStartKiB = 0;
  long rssPeakKiB = 0;
  bool doorEnded = false;
};

/// Writes bytes from `next` into `master` in bursts of 1 to 256 bytes, a
/// millisecond apart, reading the echo meanwhile and noting the door's
/// memory, until `duration` passes or the door (a child) ends.
Flood flood(int master, pid_t door, std::chrono::milliseconds duration, std::mt19937& rng,
            unsigned char (*next)(std::mt19937&));

/// A caller on a pty, given to the door as COM1's device (the door's own fd 0
/// and 1 the local side on pipes) or as the door's fd 0 and 1; the drop file
/// the sample with "COM1:". No core files. `lineStopped`: the line takes no
/// output from the start (tcflow TCOOFF), so the door's first send waits.
struct Call {
  explicit Call(bool onStdio, bool lineStopped = false);
  /// The test's end of the caller's line.
  int line() const { return stdio ? door->input() : device.master; }
  /// Reads what the caller receives into `seen` until `needle` is in it.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = LONG_WAIT);
  /// The prompt has come and the door waits for the answer.
  bool waitForPrompt();
  void type(std::string_view bytes) const { writeAll(line(), bytes); }
  /// Closes the caller's end of the line.
  void hangUp();
  /// The drop file after the answer 2.
  std::string newFile() const { return afterAnswer(sampleLines("COM1:"), 2); }

  NodeDir node;
  Pty device = Pty::open();
  bool stdio;
  std::string oldFile;
  std::unique_ptr<Door> door;
  std::string seen;
};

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

}  // namespace lorvane::e2e
