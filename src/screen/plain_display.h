// The local side as a plain byte stream, for standard output that is a file
// or a pipe: logs and tests read it.
#pragma once

#include <string_view>

#include "runtime/posix_fd.h"
#include "screen/local_display.h"

namespace lorvane {

/// How long a write to the local side waits for a stream that takes nothing
/// before the output of that operation is dropped.
inline constexpr int LOCAL_WRITE_WAIT_MS = 5000;

/// The local side as a byte stream (standard output is a file or a pipe):
/// each text exactly as given, CR LF for each line end the door writes, and
/// nothing else: no fit rule, no wrapping, nothing for a clear. A pipe is
/// written through a description of its own that never blocks (or, where it
/// cannot be opened again, only when it takes output), so a reader
/// that takes nothing more holds the door LOCAL_WRITE_WAIT_MS at most; once
/// it has, later writes do not wait for it until it takes output again.
class PlainDisplay final : public LocalDisplay {
 public:
  explicit PlainDisplay(int fd);

  void screenClear() override {}
  void screenWrite(std::string_view text) override;
  void screenWriteLine(std::string_view text) override;

 private:
  void send(std::string_view bytes);
  int out() const { return own_.get() >= 0 ? own_.get() : fd_; }

  int fd_;
  Descriptor own_;
  WriteWay way_;
  bool gone_ = false;
  bool stalled_ = false;  // the last write was dropped after its whole wait
};

}  // namespace lorvane
