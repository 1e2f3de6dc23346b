// The receive side of the caller's line on Linux: reading the line into the
// buffer a chunk at a time, the flush, the look for input with the carrier
// watch, and the hang-up that holds its notice for the bytes before it.
#include "link/posix_serial_link.h"

#include <algorithm>

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "link/link_rules.h"

namespace lorvane {
namespace {

// One ask of the link reads at most this many chunks, so a sender that never
// stops cannot hold the door inside it.
constexpr int FILL_ROUNDS = 16;
constexpr std::size_t FILL_CHUNK = 4096;
// While received bytes wait, carrier is looked at no more often than this.
constexpr std::int64_t CARRIER_LOOK_NS = 10'000'000;

// A flush on a pipe or socket reads and drops what waits. A sender that never
// stops cannot hold it there: it drops no more than was waiting when it
// began, and this much besides.
constexpr std::size_t FLUSH_MORE_BYTES = 64 * 1024;

}  // namespace

void PosixSerialLink::fill() {
  if (!open_ || inputEnded_) return;
  unsigned char chunk[FILL_CHUNK];
  for (int round = 0; round < FILL_ROUNDS; ++round) {
    // Only as much as the buffer has room for: the rest stays queued in the
    // kernel, in order, as the port's own buffer and flow control hold it,
    // so a caller's paste or burst is neither cut nor torn.
    const std::size_t room = std::min({buffer_.room(), sizeof chunk, readBudget_});
    if (room == 0) return;
    // What is there: as the last sleep (or read) saw it, or else asked with
    // a poll first, so that a blocking descriptor shared with others (stdio)
    // can be read without making it non-blocking.
    short revents = 0;
    if (seen_.holds(reportClockNs())) {
      revents = seen_.events();
    } else {
      pollfd p{in_, POLLIN | POLLRDHUP, 0};
      int r = poll(&p, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      revents = p.revents;
      seen_.note(revents, reportClockNs());
    }
    if (revents == 0) return;
    if ((revents & HANG_UP_EVENTS) != 0) farEndHungUp_ = true;
    if ((revents & POLLIN) == 0) {
      if ((revents & HANG_UP_EVENTS) != 0) inputEnded_ = true;
      return;
    }
    ssize_t n = read(in_, chunk, room);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (readBudget_ != NO_BUDGET) {
        readBudget_ -= static_cast<std::size_t>(n);
        if (readBudget_ == 0) {
          inputEnded_ = true;  // all that waited when the hang-up was seen
          return;
        }
      }
      carrierLookedAtNs_ = reportClockNs();  // the line answered just now
      if (static_cast<std::size_t>(n) < room) {
        // Fewer bytes than asked for: that was everything waiting. The line
        // counts as empty until the next sleep, which what comes meanwhile
        // wakes at once. After a hang-up, that was the last of the input.
        seen_.note(0, carrierLookedAtNs_);
        if ((revents & HANG_UP_EVENTS) != 0) inputEnded_ = true;
        return;
      }
      seen_.forget();  // more may wait: asked again
      continue;
    }
    seen_.forget();
    if (n == 0) {
      // A raw terminal reads 0 bytes when nothing waits; only a hung-up one
      // is at its end. Elsewhere 0 bytes is the end of file.
      if (!isTty_ || farEndHungUp_) inputEnded_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    inputEnded_ = true;  // EIO: the far end is gone
    return;
  }
}

void PosixSerialLink::linkFlushInput() {
  if (!open_) return;
  if (isTty_) tcflush(in_, TCIFLUSH);
  // What a pipe or socket holds is read and dropped, a buffer at a time,
  // until a look finds nothing more waiting (on a terminal, what came in
  // since the flush).
  buffer_.clear();
  takenInHand_ = 0;  // the door goes on from here with nothing of them
  seen_.forget();
  fill();
  if (buffer_.room() == 0) {
    // More may wait. What waits now is dropped, and what keeps coming
    // meanwhile up to a bound.
    int queued = 0;
    std::size_t left = FLUSH_MORE_BYTES;
    if (ioctl(in_, FIONREAD, &queued) == 0 && queued > 0) left += static_cast<std::size_t>(queued);
    while (buffer_.room() == 0 && left > 0) {
      left -= std::min(left, buffer_.size());
      buffer_.clear();
      fill();
    }
  }
  buffer_.clear();
}

std::int16_t PosixSerialLink::linkInputWaiting() {
  if (!open_) return 0;
  followContinue();
  // Back to look after being told that none wait: the door is done with the
  // bytes it took.
  if (toldNoneWaiting_) takenInHand_ = 0;
  toldNoneWaiting_ = false;
  // The line is read only once the buffer is empty: bytes that come while a
  // chunk is gathered still join it, without system calls for every byte.
  if (buffer_.empty()) fill();
  if (carrierWatchMode(watchMode_) == CARRIER_WATCH_NOTICE) {
    if (noticeHeld_) {
      // Every byte from before the hang-up taken and dealt with: the
      // hang-up is told now.
      if (buffer_.empty() && takenInHand_ == 0) {
        noticeHeld_ = false;
        raiseNotice();
        return 0;
      }
    } else if (!carrierForInput()) {
      carrierLost();
    }
  }
  if (!buffer_.empty()) return 1;
  toldNoneWaiting_ = true;
  return 0;
}

std::int16_t PosixSerialLink::linkReadByte() {
  if (!open_) return 0;
  if (buffer_.empty()) fill();
  int b = buffer_.take();
  if (b < 0) return 0;
  ++takenInHand_;
  return static_cast<std::int16_t>(b);
}

bool PosixSerialLink::holdNoticeForEarlierBytes() {
  if (noticeHeld_) return true;
  // What the line holds now came before the hang-up was seen, and is all
  // read in turn; nothing that comes after it is (a line that lives on after
  // a SIGHUP, or a DCD drop).
  if (!inputEnded_ && readBudget_ == NO_BUDGET) {
    if (isTty_) takeWhatTheTerminalPasses();
    fill();
    int queued = 0;
    const bool some = ioctl(in_, FIONREAD, &queued) == 0 && queued > 0;
    readBudget_ = some ? static_cast<std::size_t>(queued) : 0;
    if (readBudget_ == 0) inputEnded_ = true;
  }
  noticeHeld_ = !buffer_.empty() || takenInHand_ > 0;
  return noticeHeld_;
}

void PosixSerialLink::takeWhatTheTerminalPasses() {
  // Bytes the far end wrote a moment ago may still be on their way into the
  // terminal's input queue, where neither poll nor FIONREAD sees them; a
  // read waits for that hand-over, and for nothing else where the read
  // cannot wait for new bytes: a descriptor the door opened non-blocking, or
  // a raw terminal with VMIN and VTIME 0 (as set up, unless a shell changed
  // it while the door was stopped).
  if (!ownsFd_) {
    struct termios now {};
    if (tcgetattr(in_, &now) != 0 || (now.c_lflag & ICANON) != 0 || now.c_cc[VMIN] != 0 ||
        now.c_cc[VTIME] != 0) {
      return;
    }
  }
  unsigned char chunk[FILL_CHUNK];
  const std::size_t room = std::min(buffer_.room(), sizeof chunk);
  if (room == 0) return;
  ssize_t n = read(in_, chunk, room);
  if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
  seen_.forget();
}

bool PosixSerialLink::carrierForInput() {
  // While bytes wait in the buffer the door takes them one call at a time;
  // the line itself is looked at again only every CARRIER_LOOK_NS meanwhile,
  // and the hang-ups already seen count in between.
  if (!buffer_.empty() && carrierLookedAtNs_ != 0 &&
      reportClockNs() - carrierLookedAtNs_ < CARRIER_LOOK_NS) {
    return !hangUpKnown();
  }
  // The first ask since the watch was set, or bytes waited a whole period:
  // the line itself is asked again.
  if (carrierLookedAtNs_ == 0 || !buffer_.empty()) seen_.forget();
  carrierLookedAtNs_ = reportClockNs();
  return carrierPresent();
}

}  // namespace lorvane
