#include "e2e/fault_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  while (!bytes.empty()) {
    ssize_t n = ::write(door.input(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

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

}  // namespace lorvane::e2e
