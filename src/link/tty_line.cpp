#include "link/tty_line.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>

#include "link/link_rules.h"
#include "runtime/emergency.h"

namespace lorvane {
namespace {

// At close, queued output gets this long to leave before it is discarded: a
// serial close otherwise waits for it, many seconds at a low rate.
constexpr long DRAIN_LIMIT_MS = 500;
constexpr int DRAIN_STEP_MS = 10;

// A driver's rounding of an exact rate within this many per mille still
// talks to the far end; further off, the nearest standard speed is better.
constexpr std::uint64_t RATE_TOLERANCE_PERMILLE = 25;

bool closeEnough(std::uint32_t got, std::uint32_t wanted) {
  std::uint64_t diff = got > wanted ? got - wanted : wanted - got;
  return diff * 1000 <= std::uint64_t{wanted} * RATE_TOLERANCE_PERMILLE;
}

std::int64_t elapsedMs(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

}  // namespace

bool TtyLineGuard::setUp(int fd, std::int32_t rate, int dataBits, bool doorCloses) {
  restore();
  TtySettings& settings = settings_.emplace(fd, TtyGuarding{.exactSpeeds = true});
  if (!settings.save()) {
    settings_.reset();
    return false;
  }
  fd_ = fd;
  // What goes back at every end: the settings as found, but never HUPCL on
  // a line the door closes (the close would hang up the caller).
  if (doorCloses) settings.putBackWithoutHangupOnClose();

  int lines = 0;
  modemLinesReadable_ = ioctl(fd, TIOCMGET, &lines) == 0;
  int raise = TIOCM_DTR | TIOCM_RTS;
  if (modemLinesReadable_) linesToDrop_ = raise & ~lines;

  const LineSettings line = lineSettingsFor(settings.found(), rate, dataBits);
  const std::uint32_t exactRate = line.exactRate;
  settings.apply(line.settings);
  // Success means only that some part took: what holds now is read back.
  struct termios now {};
  bool readBack = tcgetattr(fd, &now) == 0;
  if (exactRate != 0) {
    std::uint32_t got = ttySetExactRate(fd, exactRate);
    // The driver refused the exact rate, or came too far from it: the
    // nearest standard speed (read back above) is put back.
    if (got != 0 && !closeEnough(got, exactRate) && readBack) settings.apply(now);
  }

  if (linesToDrop_ != 0) {
    linesSlot_ = emergencyRememberIoctl(fd, TIOCMBIC, &linesToDrop_, sizeof linesToDrop_);
  }
  if (ioctl(fd, TIOCMBIS, &raise) != 0) {
    // A pty or a pipe has no modem lines (ENOTTY, EINVAL): nothing to raise.
  }
  settings.noteInForce();
  return true;
}

void TtyLineGuard::followContinue() {
  if (fd_ >= 0) settings_->followContinue();
}

void TtyLineGuard::drainOutput(bool discardLeft) {
  if (fd_ < 0) return;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int queued = 0;
  while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 && elapsedMs(start) < DRAIN_LIMIT_MS) {
    poll(nullptr, 0, DRAIN_STEP_MS);
  }
  // Only a queue still holding bytes is flushed: on a pty a flush would also
  // throw away what the far side has not read yet.
  if (discardLeft && ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) tcflush(fd_, TCOFLUSH);
}

void TtyLineGuard::restore() {
  if (fd_ < 0) return;
  settings_->restore();
  if (linesToDrop_ != 0) ioctl(fd_, TIOCMBIC, &linesToDrop_);
  emergencyForget(linesSlot_);
  settings_.reset();
  fd_ = -1;
  linesToDrop_ = 0;
  modemLinesReadable_ = false;
  linesSlot_ = -1;
}

int ttyCarrierDetect(int fd) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) == 0) return (lines & TIOCM_CAR) != 0 ? 1 : 0;
  return (errno == ENOTTY || errno == EINVAL) ? -1 : 0;
}

}  // namespace lorvane
