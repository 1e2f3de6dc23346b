#include "runtime/program_ends.h"

#include <unistd.h>

#include "runtime/posix_fd.h"
#include "runtime/signals.h"

namespace lorvane {
namespace {

// How long the line waits for a full non-blocking standard error (a
// terminal nobody reads) before it is given up.
constexpr int LINE_WRITE_WAIT_MS = 5000;

}  // namespace

void endAsNothingCanAnswer() {
  // Nowhere is left to report a failed write to: the end goes on regardless.
  if (!hangupSignalled()) writeFully(STDERR_FILENO, NOTHING_CAN_ANSWER, LINE_WRITE_WAIT_MS);
  throw ProgramEnd{};
}

}  // namespace lorvane
