// One door (or a baseline program) started on one of the roads a board uses,
// with the probe holding the caller's end and the sysop's terminal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe_support.h"

namespace probe {

using namespace std::chrono_literals;

enum class Road {
  CallerPty,    // "COM1:", no LORVANE_COM1: the caller on fd 0 and 1, a pty (its terminal)
  CallerPipes,  // "COM1:", no LORVANE_COM1: the caller on fd 0 and 1, pipes
  Local,        // "COM0:": fd 0 and 1 on a pty, the sysop's terminal
  Device,       // "COM1:", LORVANE_COM1 a pty slave; fd 0 and 1 the sysop's terminal (a pty)
  DevicePipes,  // as Device, with fd 0 and 1 pipes (the plain local stream)
};

const char* roadName(Road road);

/// The text after which the door waits for the answer.
std::string_view promptText();

class DoorRun {
 public:
  /// Starts `binary` on `road` in `node` (a fresh node directory when null),
  /// behind `wrapper` (a tracer) when that is not empty.
  DoorRun(const std::string& binary, Road road, const NodeDir* node = nullptr,
          const std::vector<std::string>& wrapper = {});
  ~DoorRun();
  DoorRun(const DoorRun&) = delete;
  DoorRun& operator=(const DoorRun&) = delete;

  pid_t pid() const { return pid_; }
  std::int64_t execNs() const { return execNs_; }
  Road road() const { return road_; }
  const NodeDir& node() const { return *node_; }

  Stream caller;  ///< what the caller receives (fd -1 on Local)
  Stream local;   ///< what the local side shows (fd -1 on the caller roads)
  Stream errors;  ///< fd 2
  /// Where the caller's typing goes (Local: the sysop's keyboard).
  int callerInput() const { return callerIn_; }
  /// Where the sysop's keys go (-1 on the caller roads).
  int localInput() const { return localIn_; }
  std::vector<Stream*> streams() { return {&caller, &local, &errors}; }

  /// True once the prompt is the last thing the caller (or, on Local, the
  /// sysop's terminal, then quiet for 100 ms) got.
  bool promptShown() const;
  /// Waits for the prompt; false when it does not come within `timeout`, or
  /// the program's output ends first.
  bool waitPrompt(std::chrono::milliseconds timeout = 10s);
  /// The program's standard output or error has ended: it is gone.
  bool outputEnded() const;
  /// Waits for the end; nullopt on timeout.
  std::optional<Ended> finish(std::chrono::milliseconds timeout = 10s);
  bool running() const { return pid_ > 0 && !reaped_; }
  /// The caller hangs up: the probe closes its end of the caller's pty.
  void hangUp();

 private:
  Road road_;
  std::unique_ptr<NodeDir> ownNode_;
  const NodeDir* node_ = nullptr;
  Pty callerPty_;
  Pty localPty_;
  Pipe in_, out_, err_;
  int callerIn_ = -1;
  int localIn_ = -1;
  pid_t pid_ = -1;
  std::int64_t execNs_ = 0;
  bool reaped_ = false;
};

/// Sends `bytes` to `fd` as fast as it takes them while pumping `streams`,
/// until `stop()` holds or all is sent; the number of bytes sent.
std::size_t sendWhilePumping(int fd, std::string_view bytes, const std::vector<Stream*>& streams,
                             const std::function<bool()>& stop);

}  // namespace probe
