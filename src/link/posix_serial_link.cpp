// The caller's line on Linux: opening it on its road, the carrier watch,
// sends (the writes, following the send rule), closing. The receive side is
// in posix_line_input.cpp.
#include "link/posix_serial_link.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>

#include "link/link_rules.h"
#include "link/posix_line_device.h"
#include "link/send_policy.h"
#include "runtime/posix_fd.h"
#include "runtime/program_ends.h"
#include "runtime/signals.h"

namespace lorvane {
namespace {

// Where carrier is DCD nothing wakes a poll when it drops: the door looks
// again this often, so a hang-up is seen within half a second.
constexpr int DCD_POLL_MS = 250;

}  // namespace

PosixSerialLink::PosixSerialLink(LinkEnvironment environment)
    : environment_(std::move(environment)) {}

PosixSerialLink::~PosixSerialLink() { linkClose(); }

void PosixSerialLink::linkOpen(const LinkSettings& settings) {
  linkClose();
  const CallerRoad& road = environment_.road;
  if ((settings.port != 1 && settings.port != 2) || road.kind == CallerRoad::Kind::None) return;

  if (road.onStdio()) {
    in_ = environment_.inputFd;
    out_ = environment_.outputFd;
    // Sends never block, the board's descriptor left as it is: a bridge
    // that stops reading must not hold the door in a write once the caller
    // is gone. A pipe or a terminal is opened again for the door's own use;
    // where it cannot be (no /proc), a pipe is written only when it takes
    // output, and a socket is sent to with MSG_DONTWAIT.
    struct stat st {};
    if (fstat(out_, &st) == 0 && S_ISFIFO(st.st_mode)) ownOut_ = openPipeForWriting(out_);
  } else {
    const int fd = openCallerDevice(road.device, environment_.errorFd);
    if (fd < 0) return;
    in_ = out_ = fd;
    ownsFd_ = true;
  }
  isTty_ = tty_.setUp(in_, settings.rate, settings.dataBits, ownsFd_);
  if (road.onStdio()) {
    // A terminal is opened again only once its settings and modem lines have
    // been taken as found: an open of a serial device raises DTR and RTS,
    // and the line must get them back as the board left them.
    if (ownOut_ < 0 && isatty(out_) == 1) ownOut_ = openTerminalForWriting(out_);
    if (ownOut_ >= 0) {
      out_ = ownOut_;
    } else {
      outWay_ = writeWayFor(out_);
    }
  }
  carrierIsDcd_ = isTty_ && tty_.modemLinesReadable();
  inputEnded_ = outputBroken_ = farEndHungUp_ = false;
  noticeHeld_ = toldNoneWaiting_ = false;
  takenInHand_ = 0;
  readBudget_ = NO_BUDGET;
  seen_.forget();
  buffer_.clear();
  open_ = true;
}

void PosixSerialLink::linkSetCarrierWatch(std::int16_t mode) {
  // Leaving mode 2 (the door's normal end): a hang-up that waited for the
  // bytes before it to be dealt with is told now, so the door still ends as
  // after a hang-up.
  const bool tellHeld = noticeHeld_ && carrierWatchMode(mode) != CARRIER_WATCH_NOTICE;
  watchMode_ = mode;
  carrierLookedAtNs_ = 0;  // the next ask for input looks at the line
  if (tellHeld) {
    noticeHeld_ = false;
    raiseNotice();
  }
}

void PosixSerialLink::followContinue() {
  if (isTty_) tty_.followContinue();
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
    if (n > 0) {
      pos += static_cast<std::size_t>(n);
      stalledSinceMs_ = -1;  // the output moves
    }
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
  return writeSome(out_, outWay_, bytes, count);
}

void PosixSerialLink::linkLimitSendWaits(std::int64_t idleMs, std::int64_t leftMs) {
  sendIdleMs_ = idleMs;
  sendEndsAtMs_ = leftMs == NO_SEND_LIMIT ? NO_SEND_LIMIT : monotonicMs() + leftMs;
}

void PosixSerialLink::waitWritable() {
  // How long the output may stand still: the inactivity limit from when it
  // stopped, and the end of the call's time.
  const std::int64_t now = monotonicMs();
  if (stalledSinceMs_ < 0) stalledSinceMs_ = now;
  std::int64_t endsAt = sendEndsAtMs_;
  if (sendIdleMs_ != NO_SEND_LIMIT && (endsAt == NO_SEND_LIMIT || stalledSinceMs_ + sendIdleMs_ < endsAt)) {
    endsAt = stalledSinceMs_ + sendIdleMs_;
  }
  if (endsAt != NO_SEND_LIMIT && now >= endsAt) throw ProgramEnd{};
  int timeout = carrierIsDcd_ ? DCD_POLL_MS : -1;
  if (endsAt != NO_SEND_LIMIT) {
    const int left = static_cast<int>(std::min<std::int64_t>(endsAt - now, INT_MAX));
    if (timeout < 0 || left < timeout) timeout = left;
  }
  // The caller's input is watched too, where it is a descriptor of its own:
  // its end (a hang-up) must end the wait as a signal would.
  pollfd p[2] = {{out_, POLLOUT, 0}, {in_, 0, 0}};
  const nfds_t count = (in_ != out_ && !inputEnded_) ? 2 : 1;
  int r = poll(p, count, timeout);
  // A wait the system refuses would come back at once every time.
  if (r < 0 && errno != EINTR) endAsNothingCanAnswer();
  // A timeout or a signal: the caller looks at carrier again.
  if (r <= 0) return;
  if ((p[0].revents & POLLOUT) == 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    outputBroken_ = true;
  }
  if (count == 2 && (p[1].revents & HANG_UP_EVENTS) != 0) farEndHungUp_ = true;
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
  outWay_ = WriteWay::Plain;
  stalledSinceMs_ = -1;
  open_ = false;
  ownsFd_ = false;
  noticeHeld_ = false;
  isTty_ = false;
  carrierIsDcd_ = false;
  in_ = out_ = -1;
  buffer_.clear();
}

void PosixSerialLink::linkEnableCarrierNotice(bool enabled) { noticeEnabled_ = enabled; }

void PosixSerialLink::raiseNotice() {
  if (noticeEnabled_) throw CarrierLost{};
}

void PosixSerialLink::carrierLost() {
  if (!holdNoticeForEarlierBytes()) raiseNotice();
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

WaitSource PosixSerialLink::waitSource() {
  if (!open_) return {};
  WaitSource source;
  source.fd = inputEnded_ ? -1 : in_;
  source.timeoutMs = noticeHeld_ ? 0 : carrierIsDcd_ ? DCD_POLL_MS : -1;
  source.seen = &seen_;
  return source;
}

std::unique_ptr<SerialLink> makeSerialLink(CallerRoad road) {
  LinkEnvironment environment;
  environment.road = std::move(road);
  return std::make_unique<PosixSerialLink>(std::move(environment));
}

}  // namespace lorvane
