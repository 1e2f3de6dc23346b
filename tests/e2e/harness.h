// Running the real lorvane binary for end-to-end tests: the door's standard
// descriptors on ptys or pipes, a caller on a pty, and reading what they get.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/door_driver.h"
#include "support/door_texts.h"
#include "support/drop_file_lines.h"
#include "support/eventually.h"
#include "support/fd_io.h"
#include "support/launcher.h"
#include "support/node_dir.h"
#include "support/proc.h"

namespace lorvane::e2e {

// The test support library's helpers, by the names the tests use here.
using namespace std::chrono_literals;
using testing::eventually;
using testing::LONG_WAIT;
using testing::NodeDir;
using testing::Pipe;
using testing::Pty;
using testing::readFor;
using testing::readUntil;
using testing::unread;
using testing::writeAll;
using testing::afterAnswer;
using testing::joinCrLf;
using testing::sampleFile;
using testing::sampleLines;
using testing::sampleWithLine;
using testing::callerMenuPass;
using testing::CR_LF;
using testing::reportOf;
using testing::exitedZero;
using testing::noCoreFiles;
using testing::cpuTicks;
using testing::holdsOpen;
using testing::processRunning;
using testing::processState;
using testing::residentKiB;
using testing::sleeping;
using testing::waitUntilAsleep;
using testing::waitUntilPolling;

/// Waits until `pid` has read `bytes` more than `before` (its count of bytes
/// read so far, testing::bytesRead) and then sleeps in poll: every byte typed
/// since has been taken and judged, so what is typed next comes as a chunk of
/// its own. False on timeout. Where the kernel keeps no such count (`before`
/// is -1) only the sleep in poll is waited for.
bool waitUntilTaken(pid_t pid, std::int64_t before, std::size_t bytes,
                    std::chrono::milliseconds timeout = LONG_WAIT);

/// How the door's fd 0, 1 and 2 are connected.
enum class Road {
  PtyStdio,   // fd 0 and 1 on a pty (the door's controlling terminal), fd 2 a pipe
  Pipes,      // fd 0, 1 and 2 on pipes
  Socket,     // fd 0 and 1 on one end of a stream socket pair, fd 2 a pipe
};

struct DoorOptions {
  Road road = Road::Pipes;
  std::map<std::string, std::string> env;  // added to a clean environment
  int columns = 80;
  int rows = 25;
  bool closeStdin = false;  // Pipes: close the write end of fd 0 at once
  bool errorsOnPty = false;  // PtyStdio: fd 2 on the pty too; errors() then gives nothing
  std::string waitingAtStart;  // Pipes, Socket: bytes already waiting on fd 0 when the door starts
  int fd1 = -1;             // Pipes: the door's fd 1 is this descriptor; output() is then -1
  std::string binary;       // default: the lorvane built with the tests
  std::vector<std::string> args;  // argv[1] on
  std::string workingDirectory;   // default: the node directory
  /// Runs in the door's process just before exec, its descriptors and working
  /// directory already set (limits, a user, a descriptor closed); plain
  /// system calls only.
  std::function<void()> beforeExec;
};

/// The running door. Its output is read through in(), out() and err().
class Door {
 public:
  Door(const NodeDir& node, DoorOptions options);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  pid_t pid() const { return pid_; }
  /// The test's end of the door's fd 0 (a pty master for PtyStdio, the
  /// other end of the socket pair for Socket).
  int input() const { return in_; }
  /// The test's end of the door's fd 1 (the same pty master or socket for
  /// PtyStdio and Socket).
  int output() const { return out_; }
  int errors() const { return err_; }

  void send(std::string_view bytes) const { writeAll(in_, bytes); }
  /// Appends what fd 1 gives until `needle` is in `stdoutSeen`.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = LONG_WAIT);
  std::string stdoutSeen;
  /// Waits for the process to end; the raw wait status, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = LONG_WAIT);
  /// After wait(): everything left on fd 1 and fd 2.
  std::string drainStdout();
  std::string drainStderr();
  /// Closes the test's end of the caller's line (a hang-up on a pty, the
  /// end of input on a pipe or socket).
  void hangUp();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

/// A caller on a pty, given to the door as COM1's device (the door's own fd 0
/// and 1 the local side on pipes) or as the door's fd 0 and 1; the drop file
/// `lines` (by default the sample with "COM1:") as DOOR.SYS. No core files.
/// `lineStopped`: the line takes no output from the start (tcflow TCOOFF),
/// so the door's first send waits. `lineEchoes` false: COM1's device is
/// found with the kernel's echo off, so that what a flood brings back once
/// the door has put the line back as found is not the kernel's echo.
struct Call {
  explicit Call(bool onStdio, bool lineStopped = false,
                std::vector<std::string> lines = sampleLines("COM1:"), bool lineEchoes = true);
  /// The test's end of the caller's line.
  int line() const { return stdio ? door->input() : device.master; }
  /// Reads what the caller receives into `seen` until `needle` is in it.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = LONG_WAIT);
  /// `upTo` (by default the prompt) has come and the door sleeps in poll,
  /// waiting for the answer: what the caller types before that is thrown
  /// away, as on a real line.
  bool waitForPrompt(std::string_view upTo = MENU_PROMPT);
  void type(std::string_view bytes) const { writeAll(line(), bytes); }
  /// Closes the caller's end of the line.
  void hangUp();
  /// The drop file after the answer 2.
  std::string newFile() const { return afterAnswer(lines, 2); }

  NodeDir node;
  Pty device = Pty::open();
  bool stdio;
  std::vector<std::string> lines;
  std::string oldFile;
  std::unique_ptr<Door> door;
  std::string seen;
};

}  // namespace lorvane::e2e
