#include "screen/plain_display.h"

#include <string>

#include "runtime/posix_fd.h"
#include "runtime/text.h"

namespace lorvane {

PlainDisplay::PlainDisplay(int fd)
    : fd_(fd),
      own_(openPipeForWriting(fd)),
      // A pipe that could not be opened again (no /proc) is written only
      // when it takes output; a socket without waiting.
      way_(own_.get() >= 0 ? WriteWay::Plain : writeWayFor(fd)) {}

void PlainDisplay::screenWrite(std::string_view text) { send(text); }

void PlainDisplay::screenWriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append(CRLF);
  send(line);
}

void PlainDisplay::send(std::string_view bytes) {
  if (gone_ || bytes.empty()) return;
  switch (writeFully(out(), bytes, stalled_ ? 0 : LOCAL_WRITE_WAIT_MS, way_)) {
    case WriteOutcome::Written:
      stalled_ = false;
      break;
    case WriteOutcome::Dropped:
      stalled_ = true;
      break;
    case WriteOutcome::Closed:
      gone_ = true;
      break;
  }
}

}  // namespace lorvane
