// The caller's line on Linux, on the road main has decided: a serial device
// (or a pty standing in for one), or the door's own standard input and
// output. The class is written in posix_serial_link.cpp (opening, the carrier
// watch, sends, closing) and posix_line_input.cpp (the receive side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "link/link_rules.h"
#include "link/receive_buffer.h"
#include "link/serial_link.h"
#include "link/tty_line.h"
#include "runtime/posix_fd.h"
#include "runtime/signals.h"

namespace lorvane {

/// The caller's road and the door's standard descriptors.
struct LinkEnvironment {
  CallerRoad road;
  int inputFd = STDIN_FILENO;    // the caller's bytes, for "stdio"
  int outputFd = STDOUT_FILENO;  // bytes to the caller, for "stdio"
  int errorFd = STDERR_FILENO;   // where a device that cannot be opened is told
};

/// SerialLink over termios, pipes and sockets. Expects SIGPIPE ignored, as
/// the door's start sets it: a write to a closed pipe is a hang-up.
class PosixSerialLink final : public SerialLink {
 public:
  explicit PosixSerialLink(LinkEnvironment environment);
  ~PosixSerialLink() override;
  PosixSerialLink(const PosixSerialLink&) = delete;
  PosixSerialLink& operator=(const PosixSerialLink&) = delete;

  /// Port 1 or 2 opens the line on the environment's road (parity and flow
  /// control are always none); any other port, or no road, opens nothing.
  /// A device that cannot be opened, or a path that is no terminal device
  /// (a regular file, a FIFO) or a pty master, is said once on the error
  /// descriptor and the link then has no port.
  void linkOpen(const LinkSettings& settings) override;
  /// Leaving mode 2 raises a notice held for bytes from before a hang-up
  /// (the new mode holds all the same).
  void linkSetCarrierWatch(std::int16_t mode) override;
  void linkSend(std::string_view text) override;
  /// On a pipe or socket reads and drops what waits, until nothing more
  /// does, or at the most what waited at the start and 64 KiB besides (a
  /// sender that never stops).
  void linkFlushInput() override;
  /// A hang-up seen while bytes that came before it are buffered or still
  /// queued, or taken and not yet dealt with (the door has not looked again
  /// since it was told that none wait), is held: those bytes are given in
  /// order first, the first look that finds none left says so (0), and sends
  /// raise nothing meanwhile. The notice comes at the next look, whatever
  /// the order of the door's calls.
  std::int16_t linkInputWaiting() override;
  std::int16_t linkReadByte() override;
  void linkClose() override;
  void linkEnableCarrierNotice(bool enabled) override;
  bool carrierPresent() override;
  bool isOpen() const override { return open_; }
  /// The input descriptor until it is at its end or hung up, then -1; a
  /// timeout where carrier is DCD, which wakes no poll, and of 0 while a
  /// notice is held (the next look tells it, and no sleep may come first).
  WaitSource waitSource() override;
  /// A send that waits for the line (a caller's pipe, socket or terminal
  /// that takes nothing more) waits no longer than these limits allow.
  void linkLimitSendWaits(std::int64_t idleMs, std::int64_t leftMs) override;

  /// Received bytes held in the link's buffer now.
  std::size_t bufferedBytes() const { return buffer_.size(); }

 private:
  void fill();
  /// Sets the line's terminal up again once a SIGCONT has come since the
  /// last look: while the door was stopped a shell may have set it its way.
  void followContinue();
  /// carrierPresent as linkInputWaiting asks it: while bytes wait in the
  /// buffer, the line itself is looked at only every few milliseconds.
  bool carrierForInput();
  /// A hang-up the kernel has already told of (no system call).
  bool hangUpKnown();
  /// Throws CarrierLost while the notice is enabled; else does nothing.
  void raiseNotice();
  /// Mode 2 found carrier gone: the notice is raised, or held while bytes
  /// from before the hang-up are still to be dealt with.
  void carrierLost();
  /// Takes in what the line still holds and reads it no more; holds the
  /// notice when bytes from before the hang-up wait in the buffer, or the
  /// door is still dealing with some it took. True while the notice is
  /// held.
  bool holdNoticeForEarlierBytes();
  /// One read of a terminal line, whatever poll says.
  void takeWhatTheTerminalPasses();
  /// Waits for the line to take output, a hang-up of its input, or DCD's
  /// next look; throws ProgramEnd once the output has not moved for the
  /// send limits.
  void waitWritable();
  ssize_t sendSome(const char* bytes, std::size_t count);

  LinkEnvironment environment_;
  bool open_ = false;
  bool ownsFd_ = false;
  int in_ = -1;
  int out_ = -1;
  int ownOut_ = -1;  // the pipe to the caller opened again, not blocking; closed at linkClose
  WriteWay outWay_ = WriteWay::Plain;  // how a send to out_ never blocks
  std::int64_t sendIdleMs_ = NO_SEND_LIMIT;    // see linkLimitSendWaits
  std::int64_t sendEndsAtMs_ = NO_SEND_LIMIT;  // on monotonicMs
  std::int64_t stalledSinceMs_ = -1;  // when a send began to wait with nothing taken since
  bool isTty_ = false;
  TtyLineGuard tty_;
  bool carrierIsDcd_ = false;
  bool inputEnded_ = false;    // end of file, EIO, or hung up with nothing left
  bool outputBroken_ = false;  // a write failed for good (EIO, EPIPE)
  bool farEndHungUp_ = false;  // POLLHUP, POLLERR or POLLRDHUP seen
  int watchMode_ = CARRIER_WATCH_NOTICE;
  std::int64_t carrierLookedAtNs_ = 0;  // when carrierForInput last looked; 0: at the next ask
  bool noticeEnabled_ = false;
  // Bytes that came before a hang-up are given out first, as if the door had
  // looked a moment earlier: the notice waits until the door has taken them
  // all and been told that none is left (or the watch leaves mode 2).
  // Meanwhile sends act as in mode 1.
  bool noticeHeld_ = false;
  // Bytes the door has taken and is still dealing with: those taken since it
  // came back to look after being told that none wait (or since the last
  // flush). A hang-up seen meanwhile, by a look or a send, counts them as
  // before it; the door is done with them at its next look after that answer.
  std::size_t takenInHand_ = 0;
  bool toldNoneWaiting_ = false;  // the last look answered 0
  // What poll tells of a line whose far end has gone.
  static constexpr short HANG_UP_EVENTS = POLLHUP | POLLERR | POLLNVAL | POLLRDHUP;
  static constexpr std::size_t NO_BUDGET = static_cast<std::size_t>(-1);
  // Once a hang-up is seen: the bytes still to be read, those the kernel held
  // then; NO_BUDGET before.
  std::size_t readBudget_ = NO_BUDGET;
  // What the kernel last told about the input: the waiter's poll, or a read
  // that took everything waiting. Valid until the next sleep.
  Readiness seen_;
  ReceiveBuffer buffer_;
};

/// The caller's line on `road`, with the door's standard descriptors.
std::unique_ptr<SerialLink> makeSerialLink(CallerRoad road);

}  // namespace lorvane
