#include "link/posix_serial_link.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>

#include "link/link_rules.h"
#include "link/send_policy.h"
#include "runtime/posix_fd.h"
#include "runtime/signals.h"

namespace lorvane {
namespace {

// Where carrier is DCD nothing wakes a poll when it drops: the door looks
// again this often, so a hang-up is seen within half a second.
constexpr int DCD_POLL_MS = 250;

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

constexpr const char* NOT_A_TERMINAL = "not a terminal device";
// A pty master (/dev/ptmx, /dev/pts/ptmx, or a node of the same device) is
// a new pty's far end on every open: nobody is ever on the line behind it.
constexpr const char* PTY_MASTER = "a pty master, not a terminal device";

constexpr short HANG_UP_EVENTS = POLLHUP | POLLERR | POLLNVAL | POLLRDHUP;

void sayCannotOpen(int fd, const char* device, const char* reason) {
  std::string line = "lorvane: cannot open the caller's line ";
  line += device;
  line += ": ";
  line += reason;
  line += "\n";
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;  // nowhere left to say it
}

}  // namespace

PosixSerialLink::PosixSerialLink(LinkEnvironment environment)
    : environment_(std::move(environment)) {}

PosixSerialLink::~PosixSerialLink() { linkClose(); }

void PosixSerialLink::linkOpen(const LinkSettings& settings) {
  linkClose();
  stdio_ = false;
  const CallerRoad& road = environment_.road;
  if ((settings.port != 1 && settings.port != 2) || road.kind == CallerRoad::Kind::None) return;

  if (road.onStdio()) {
    in_ = environment_.inputFd;
    out_ = environment_.outputFd;
    stdio_ = true;
    // Sends to a pipe or a socket never block, the board's descriptor left
    // as it is: a bridge that stops reading must not hold the door in a
    // write once the caller is gone. A pipe is opened again for the door's
    // own use; a socket is sent to with MSG_DONTWAIT.
    ownOut_ = openPipeForWriting(out_);
    struct stat st {};
    if (ownOut_ >= 0) {
      out_ = ownOut_;
    } else {
      outIsSocket_ = fstat(out_, &st) == 0 && S_ISSOCK(st.st_mode);
    }
  } else {
    // Only a terminal device is the caller's line: a stale regular file or
    // a FIFO at the path must never be written over or read as typing. The
    // path is looked at first, so that nothing else is even opened.
    const char* device = road.device.c_str();
    struct stat st {};
    if (stat(device, &st) != 0) {
      sayCannotOpen(environment_.errorFd, device, std::strerror(errno));
      return;
    }
    if (!S_ISCHR(st.st_mode)) {
      sayCannotOpen(environment_.errorFd, device, NOT_A_TERMINAL);
      return;
    }
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      sayCannotOpen(environment_.errorFd, device, std::strerror(errno));
      return;
    }
    if (!isatty(fd)) {  // a character device such as /dev/null
      close(fd);
      sayCannotOpen(environment_.errorFd, device, NOT_A_TERMINAL);
      return;
    }
    unsigned int ptyNumber = 0;
    if (ioctl(fd, TIOCGPTN, &ptyNumber) == 0) {  // only a master has a pty number
      close(fd);
      sayCannotOpen(environment_.errorFd, device, PTY_MASTER);
      return;
    }
    in_ = out_ = fd;
    ownsFd_ = true;
  }
  continues_.noteNow();
  isTty_ = tty_.setUp(in_, settings.rate, settings.dataBits, ownsFd_);
  carrierIsDcd_ = isTty_ && tty_.modemLinesReadable();
  inputEnded_ = outputBroken_ = farEndHungUp_ = false;
  noticeHeld_ = tookSinceLook_ = chunkJustEnded_ = false;
  readBudget_ = NO_BUDGET;
  seen_.forget();
  buffer_.clear();
  open_ = true;
}

void PosixSerialLink::linkSetCarrierWatch(std::int16_t mode) {
  // Leaving mode 2 (the door's normal end): a hang-up that waited for the
  // bytes before it to be dealt with is told now, so the door still ends as
  // after a hang-up.
  if (noticeHeld_ && carrierWatchMode(mode) != CARRIER_WATCH_NOTICE) {
    noticeHeld_ = false;
    raiseNotice();
  }
  watchMode_ = mode;
  carrierLookedAtNs_ = 0;  // the next ask for input looks at the line
}

void PosixSerialLink::followContinue() {
  if (continues_.takeNew() && isTty_) tty_.setUpAgain();
}

void PosixSerialLink::linkSend(std::string_view text) {
  if (!open_ || text.empty()) return;
  followContinue();
  // With carrier already gone, mode 2 lets one byte go and then stops; but
  // while the door deals with bytes that came before the hang-up, a send
  // acts as in mode 1: it drops what the line cannot take and raises nothing.
  bool oneByte = false;
  if (sendLooksAtCarrierFirst(watchMode_, noticeHeld_) && !carrierPresent()) {
    oneByte = !holdNoticeForEarlierBytes();
  }
  const int mode = sendMode(watchMode_, noticeHeld_);
  std::size_t pos = 0;
  while (pos < text.size()) {
    ssize_t n = sendSome(text.data() + pos, oneByte ? 1 : text.size() - pos);
    const WriteResult result = writeResultOf(n, n < 0 ? errno : 0);
    if (n > 0) pos += static_cast<std::size_t>(n);
    if (result == WriteResult::Broken) outputBroken_ = true;
    SendStep step = stepAfter(mode, result, !stepLooksAtCarrier(mode, result) || carrierPresent());
    if (step == SendStep::WaitWritable) {
      waitWritable();
      if (!outputBroken_) continue;
      step = stepAfter(mode, WriteResult::Broken, true);
    }
    if (step == SendStep::Write) continue;
    if (step == SendStep::DropByte) {
      ++pos;
      continue;
    }
    if (step == SendStep::CarrierLost) carrierLost();
    return;
  }
}

ssize_t PosixSerialLink::sendSome(const char* bytes, std::size_t count) {
  if (outIsSocket_) return send(out_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
  return write(out_, bytes, count);
}

void PosixSerialLink::waitWritable() {
  // The caller's input is watched too, where it is a descriptor of its own:
  // its end (a hang-up) must end the wait as a signal would.
  pollfd p[2] = {{out_, POLLOUT, 0}, {in_, 0, 0}};
  const nfds_t count = (in_ != out_ && !inputEnded_) ? 2 : 1;
  int r = poll(p, count, carrierIsDcd_ ? DCD_POLL_MS : -1);
  // A timeout or a signal: the caller looks at carrier again.
  if (r <= 0) return;
  if ((p[0].revents & POLLOUT) == 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    outputBroken_ = true;
  }
  if (count == 2 && (p[1].revents & HANG_UP_EVENTS) != 0) farEndHungUp_ = true;
}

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
  // A look that comes right after a byte was taken belongs to that chunk;
  // with nothing left, the chunk has ended and the door deals with it next.
  chunkJustEnded_ = tookSinceLook_;
  tookSinceLook_ = false;
  // The line is read only once the buffer is empty: bytes that come while a
  // chunk is gathered still join it, without system calls for every byte.
  if (buffer_.empty()) fill();
  if (carrierWatchMode(watchMode_) == CARRIER_WATCH_NOTICE) {
    if (noticeHeld_) {
      // The door looks for more, with none of the bytes from before the
      // hang-up left: the hang-up is told now.
      if (buffer_.empty() && !chunkJustEnded_) {
        noticeHeld_ = false;
        raiseNotice();
        return 0;
      }
    } else if (!carrierForInput()) {
      carrierLost();
      if (!noticeHeld_) return 0;
    }
  }
  return buffer_.empty() ? 0 : 1;
}

std::int16_t PosixSerialLink::linkReadByte() {
  if (!open_) return 0;
  if (buffer_.empty()) fill();
  int b = buffer_.take();
  if (b >= 0) tookSinceLook_ = true;
  return static_cast<std::int16_t>(b < 0 ? 0 : b);
}

void PosixSerialLink::linkClose() {
  if (!open_) return;
  if (isTty_) {
    // A device of our own is closed next, which would wait for its queue.
    tty_.drainOutput(ownsFd_);
    tty_.restore();
  }
  if (ownsFd_) close(in_);
  if (ownOut_ >= 0) close(ownOut_);
  ownOut_ = -1;
  outIsSocket_ = false;
  open_ = false;
  ownsFd_ = false;
  noticeHeld_ = false;
  isTty_ = false;
  carrierIsDcd_ = false;
  in_ = out_ = -1;
  buffer_.clear();
}

void PosixSerialLink::linkEnableCarrierNotice(bool enabled) {
  noticeEnabled_ = enabled;
  if (!enabled) noticePending_ = false;
}

bool PosixSerialLink::takeCarrierNotice() {
  bool pending = noticePending_;
  noticePending_ = false;
  return pending;
}

void PosixSerialLink::raiseNotice() {
  if (noticeEnabled_) noticePending_ = true;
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
    readBudget_ = ioctl(in_, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
    if (readBudget_ == 0) inputEnded_ = true;
  }
  noticeHeld_ = !buffer_.empty() || chunkJustEnded_;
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

void PosixSerialLink::carrierLost() {
  if (!holdNoticeForEarlierBytes()) raiseNotice();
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

bool PosixSerialLink::hangUpKnown() {
  if (seen_.holds(reportClockNs()) && (seen_.events() & HANG_UP_EVENTS) != 0) farEndHungUp_ = true;
  return hangupSignalled() || inputEnded_ || outputBroken_ || farEndHungUp_;
}

bool PosixSerialLink::carrierPresent() {
  if (!open_) return true;
  if (hangUpKnown()) return false;
  if (carrierIsDcd_) return ttyCarrierDetect(in_) == 1;
  // No modem lines: carrier lasts until the far end closes, which the kernel
  // tells at every sleep (poll's hang-up events), read (0 bytes, EIO) and
  // write (EIO, EPIPE), and SIGHUP. Only when nothing has told of late is
  // the line asked, and what it says is kept as the kernel's report.
  if (!seen_.holds(reportClockNs())) {
    pollfd p[2] = {{in_, POLLIN | POLLRDHUP, 0}, {out_, 0, 0}};
    nfds_t count = in_ == out_ ? 1 : 2;
    if (poll(p, count, 0) >= 0) {
      seen_.note(p[0].revents, reportClockNs());
      for (nfds_t i = 0; i < count; ++i) {
        if ((p[i].revents & HANG_UP_EVENTS) != 0) farEndHungUp_ = true;
      }
    }
  }
  return !farEndHungUp_;
}

WaitSource PosixSerialLink::waitSource() const {
  if (!open_) return {};
  WaitSource source;
  source.fd = inputEnded_ ? -1 : in_;
  source.timeoutMs = carrierIsDcd_ ? DCD_POLL_MS : -1;
  // From here on the waiter tells what is there; a waiter that does not
  // leaves the link to ask the line itself.
  seen_.forget();
  source.seen = &seen_;
  return source;
}

std::unique_ptr<SerialLink> makeSerialLink(CallerRoad road) {
  LinkEnvironment environment;
  environment.road = std::move(road);
  return std::make_unique<PosixSerialLink>(std::move(environment));
}

}  // namespace lorvane
