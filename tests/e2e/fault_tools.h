// Tools for the fault tests: a run of the door to its end and what it left
// behind. The process, terminal and flood helpers the fault tests use come
// with it from the test support library.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "support/flood.h"
#include "support/held_at_syscall.h"
#include "support/small_disk.h"
#include "support/terminal_settings.h"

namespace lorvane::e2e {

using testing::Flood;
using testing::flood;
using testing::HeldAtSyscall;
using testing::MEMORY_GROWTH_BOUND_KIB;
using testing::SmallDisk;
using testing::termiosDifference;
using testing::unusualSettingsAsAPtyKeepsThem;

/// The fixture of the fault tests: a write to a pipe the door has closed
/// fails instead of killing the test; the local sample drop file ("COM0:")
/// and the file the door makes of it with the answer 2.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  const std::vector<std::string> lines = sampleLines("COM0:");
  const std::string oldFile = joinCrLf(lines);
  const std::string newFile = afterAnswer(lines, 2);
};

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

/// A gate the door's process waits at just before exec: a FIFO in the node
/// directory that it opens for reading, so that a tracer (HeldAtSyscall) can
/// take hold of it before it has done anything of its own.
class Gate {
 public:
  /// Makes the FIFO ("gate"); throws when it cannot.
  explicit Gate(const NodeDir& node);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  /// Adds the wait at the gate to `options`, after what they run before exec
  /// already; no core files.
  void holdAt(DoorOptions& options) const;
  /// Lets the door through: the gate's other end is opened, and kept open
  /// until the Gate goes.
  void open();

 private:
  std::string path_;
  int opener_ = -1;
};

/// Options for a door whose standard input and output are a pty
/// (Road::PtyStdio) that holds `settings` when it starts; no core files.
DoorOptions onAPtySetTo(const struct termios& settings);

}  // namespace lorvane::e2e
