/*
 * Runs a door, types at it and gathers its exit status and output into an Ended, which
 * endedCleanly turns into a test verdict. A beforeExec hook can first park the door on a Gate's
 * FIFO or set its terminal. holdAt must change the options before a door is built from them;
 * open() then lets it go.
 */
#include "e2e/fault_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace lorvane::e2e {

::testing::AssertionResult endedCleanly(const Ended& e) {
  if (!e.ended) return ::testing::AssertionFailure() << "the door did not end";
  if (WIFSIGNALED(e.status)) {
    return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(e.status) << "\n" << e.errors;
  }
  if (!exitedZero(e.status)) {
    return ::testing::AssertionFailure() << "exit code " << WEXITSTATUS(e.status) << "\n" << e.errors;
  }
  return ::testing::AssertionSuccess();
}

void typeAhead(const Door& door, std::string_view bytes) {
  try {
    writeAll(door.input(), bytes);
  } catch (const std::runtime_error&) {
    // The door has ended and closed its end: the keys are not taken.
  }
}

// On timeout the result keeps ended false and the output is left undrained, so endedCleanly tests
// ended before it looks at status.
Ended finish(Door& door, std::chrono::milliseconds timeout) {
  Ended e;
  auto status = door.wait(timeout);
  if (!status) return e;
  e.ended = true;
  e.status = *status;
  e.local = door.drainStdout();
  e.errors = door.drainStderr();
  return e;
}

Ended runLocal(const NodeDir& node, std::string_view typed, DoorOptions options) {
  Door door(node, std::move(options));
  typeAhead(door, typed);
  return finish(door);
}

Gate::Gate(const NodeDir& node) : path_(node.file("gate")) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path_ + ": " + std::strerror(errno));
  }
}

Gate::~Gate() {
  if (opener_ >= 0) ::close(opener_);
}

// Opening a FIFO for reading blocks until a writer has it open. An earlier hook still runs first.
void Gate::holdAt(DoorOptions& options) const {
  options.beforeExec = [before = options.beforeExec, gate = path_] {
    if (before) before();
    noCoreFiles();
    const int fd = ::open(gate.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(125);
    ::close(fd);
  };
}

// The descriptor stays open until the destructor, so a door that reaches the gate late passes too.
void Gate::open() {
  // Read-write: it opens at once and stands for a writer that lets the gate open.
  opener_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (opener_ < 0) throw std::runtime_error("open " + path_ + ": " + std::strerror(errno));
}

DoorOptions onAPtySetTo(const struct termios& settings) {
  DoorOptions o;
  o.road = Road::PtyStdio;
  // Copies settings, since the hook runs after this call returns.
  o.beforeExec = [settings] {
    noCoreFiles();
    if (::tcsetattr(0, TCSANOW, &settings) != 0) ::_exit(125);
  };
  return o;
}

}  // namespace lorvane::e2e
