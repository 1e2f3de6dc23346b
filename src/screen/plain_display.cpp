#include "screen/plain_display.h"

#include <string>

#include "runtime/posix_fd.h"
#include "runtime/text.h"

namespace lorvane {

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
  if (writeFully(fd_, bytes, LOCAL_WRITE_WAIT_MS) == WriteOutcome::Closed) gone_ = true;
}

}  // namespace lorvane
