// Programs from outside the project that end-to-end tests run beside the door
// (socat, picocom, tmux): finding them, starting and ending them, and a TCP
// caller's side of a loopback connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace lorvane::e2e {

/// The full path of `name` on PATH, or "" when it is not installed.
std::string findProgram(const std::string& name);

/// A program the test started and owns, in a process group of its own, with
/// standard input /dev/null and standard output and error appended to a log.
/// It gets the test's environment less LORVANE_COM1, LORVANE_COM2 and TMUX.
/// Ended with its group (SIGTERM, then SIGKILL) when the object goes, whether
/// the test passed or not.
class Helper {
 public:
  Helper(const std::vector<std::string>& argv, const std::string& cwd, std::string logPath);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  /// True once the program has ended (it is then reaped).
  bool waitExit(std::chrono::milliseconds timeout);
  bool running() { return !waitExit(std::chrono::milliseconds(0)); }
  /// After waitExit: whether the program exited with status 0.
  bool exitedZero() const;
  pid_t pid() const { return pid_; }
  /// What the program wrote to its standard output and error.
  std::string log() const;

 private:
  std::string log_;
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

/// Runs `argv` in `scratchDir` to its end: whether it exited 0, and its output.
std::pair<bool, std::string> runProgram(const std::vector<std::string>& argv,
                                        const std::string& scratchDir);

/// The bytes of a file; "" when it cannot be read.
std::string readFileOf(const std::string& path);

/// Waits until `path` exists (a link that `maker` makes once it is ready);
/// false when `maker` ends first or LONG_WAIT passes.
bool waitForPath(const std::string& path, Helper& maker);

/// Waits until the file at `path` ends with `ending`; `text` gets its bytes.
bool waitForFileEnding(const std::string& path, std::string_view ending, std::string& text);

/// A free TCP port on the loopback address (free a moment ago), or -1.
int freeLoopbackPort();

/// Connects to 127.0.0.1:`port` once `server` listens; -1 when it never does.
int connectWhenListening(int port, Helper& server);

/// Reads `fd` until the far end closes it; false when `timeout` runs out first.
bool readToEnd(int fd, std::string& into, std::chrono::milliseconds timeout);

using testing::childOf;

}  // namespace lorvane::e2e
