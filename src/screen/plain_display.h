// The local side as a plain byte stream, for standard output that is a file
// or a pipe: logs and tests read it.
#pragma once

#include <string_view>

#include "screen/local_display.h"

namespace lorvane {

/// How long a write to the local side waits for a full non-blocking
/// descriptor before the output of that operation is dropped.
inline constexpr int LOCAL_WRITE_WAIT_MS = 5000;

/// The local side as a byte stream (standard output is a file or a pipe):
/// each text exactly as given, CR LF for each line end the door writes, and
/// nothing else: no fit rule, no wrapping, nothing for a clear.
class PlainDisplay final : public LocalDisplay {
 public:
  explicit PlainDisplay(int fd) : fd_(fd) {}

  void screenClear() override {}
  void screenWrite(std::string_view text) override;
  void screenWriteLine(std::string_view text) override;

 private:
  void send(std::string_view bytes);

  int fd_;
  bool gone_ = false;
};

}  // namespace lorvane
