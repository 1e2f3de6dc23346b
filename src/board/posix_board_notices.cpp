#include "board/posix_board_notices.h"

#include "runtime/posix_fd.h"

namespace lorvane {

void BoardNotices::say(std::string line) {
  if (setup_.systemLog) setup_.systemLog(line);
  kept_.push_back(std::move(line));
}

void BoardNotices::showOnStandardError() {
  std::vector<std::string> lines;
  lines.swap(kept_);
  if (lines.empty()) return;
  const int err = setup_.err;
  if (setup_.callerOnStdio && (sameOpenFile(err, setup_.in) || sameOpenFile(err, setup_.out))) return;
  std::string text;
  for (const std::string& line : lines) text += "lorvane: " + line + "\n";
  // A terminal or pipe of its own that never blocks: a standard error
  // nobody reads holds the end a while at most. Nothing is done about a
  // write that fails: there is nowhere else to say it.
  const Descriptor ownErr(openForWritingAlone(err));
  writeFully(ownErr.get() >= 0 ? ownErr.get() : err, text, SAID_LINE_WAIT_MS);
}

}  // namespace lorvane
