// Running the real lorvane binary for end-to-end tests: a node directory, the
// door's standard descriptors on ptys or pipes, and reading what it sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/sample_drop_file.h"

namespace lorvane::e2e {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds LONG_WAIT = 10s;

/// A temporary node directory, removed with everything in it.
class NodeDir {
 public:
  NodeDir();
  ~NodeDir();
  NodeDir(const NodeDir&) = delete;
  NodeDir& operator=(const NodeDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void write(std::string_view name, std::string_view bytes) const;
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;
  /// Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

/// One end of a pty pair that the test holds; the other end is given to the door.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slaveName;
  static Pty open(int columns = 80, int rows = 25);
  void closeSlave();
  ~Pty();
};

/// Reads from `fd` into `into` until `needle` appears in it, the fd ends, or
/// `timeout` runs out. True when the needle was seen.
bool readUntil(int fd, std::string& into, std::string_view needle,
               std::chrono::milliseconds timeout = LONG_WAIT);
/// Reads whatever arrives on `fd` until it ends or `quiet` passes with nothing.
void readFor(int fd, std::string& into, std::chrono::milliseconds quiet);
void writeAll(int fd, std::string_view bytes);

/// How the door's fd 0, 1 and 2 are connected.
enum class Road {
  PtyStdio,   // fd 0 and 1 on a pty (the door's controlling terminal), fd 2 a pipe
  Pipes,      // fd 0, 1 and 2 on pipes
};

struct DoorOptions {
  Road road = Road::Pipes;
  std::map<std::string, std::string> env;  // added to a clean environment
  int columns = 80;
  int rows = 25;
  bool closeStdin = false;  // Pipes: close the write end of fd 0 at once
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
  /// The test's end of the door's fd 0 (a pty master for PtyStdio).
  int input() const { return in_; }
  /// The test's end of the door's fd 1 (the same pty master for PtyStdio).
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
  /// Closes the test's end of the caller's line (a hang-up on a pty).
  void hangUp();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

/// The state letter /proc gives `pid` ('R', 'S', 'Z' ...), or 0 when there is
/// no such process.
char processState(pid_t pid);
/// Running, not gone and not a zombie that nobody has reaped yet.
bool processRunning(pid_t pid);

/// Waits until `pid` sleeps in poll(), as the door does while it waits for an
/// answer. False on timeout.
bool waitUntilPolling(pid_t pid, std::chrono::milliseconds timeout = LONG_WAIT);

/// Exit code 0 from a normal exit.
bool exitedZero(int status);

}  // namespace lorvane::e2e
