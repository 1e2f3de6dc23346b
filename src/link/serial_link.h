// The door's interface to the caller's line: opening with the drop file's
// settings, sending, the receive buffer, the carrier watch, closing.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/wait.h"

namespace lorvane {

/// 0: no serial port (local only); 1: COM1; 2: COM2.
using PortNumber = std::int16_t;

inline constexpr std::size_t LINK_BUFFER_BYTES = 2048;

/// What the line is opened with: the drop file's port, data bits and rate.
struct LinkSettings {
  PortNumber port = 0;
  std::int16_t dataBits = 0;
  std::int32_t rate = 0;
};

/// The carrier watch modes, by what a send does while carrier is absent:
/// waits as long as it takes (carrier ignored); drops each byte it would
/// wait for and raises nothing; raises the carrier-loss notice and sends no
/// more (a look for input raises it too). Any other mode acts as
/// CARRIER_WATCH_DROP.
inline constexpr std::int16_t CARRIER_WATCH_WAIT = 0;
inline constexpr std::int16_t CARRIER_WATCH_DROP = 1;
inline constexpr std::int16_t CARRIER_WATCH_NOTICE = 2;

/// The carrier-loss notice: while the notice is enabled, the link throws
/// this from the call that raises it (a send or a look for input in
/// CARRIER_WATCH_NOTICE, or leaving that mode with a hang-up still held).
/// The door catches it once and ends as after a hang-up.
struct CarrierLost {};

/// The link reports no errors: every operation returns normally, or throws
/// CarrierLost where it raises the notice.
class SerialLink {
 public:
  virtual ~SerialLink() = default;

  /// Opens the settings' port at their rate with their data bits (taken
  /// modulo 4 into 5..8), no parity, one stop bit, no flow control, DTR and
  /// RTS on, receiving begun. Port 0 opens nothing: every later operation
  /// then does nothing.
  virtual void linkOpen(const LinkSettings& settings) = 0;
  /// Mode 0, 1 or 2 holds from now on (CARRIER_WATCH_NOTICE before any
  /// call; others act as CARRIER_WATCH_DROP). Leaving mode 2 may raise the
  /// notice (a link that holds one back).
  virtual void linkSetCarrierWatch(std::int16_t mode) = 0;
  /// Sends the bytes in order; returns once the last is handed to the
  /// transmitter, or the carrier watch stops it (in mode 2: raises the
  /// notice).
  virtual void linkSend(std::string_view text) = 0;
  /// Discards unread received bytes, all of them.
  virtual void linkFlushInput() = 0;
  /// 1 if a received byte waits, else 0 (in mode 2 with carrier gone: raises
  /// the notice and gives 0, once the bytes that came before the hang-up
  /// have been given and dealt with).
  virtual std::int16_t linkInputWaiting() = 0;
  /// The oldest waiting byte, taken out; 0 when none waits.
  virtual std::int16_t linkReadByte() = 0;
  /// Stops receiving and puts back all that linkOpen changed; never hangs up.
  virtual void linkClose() = 0;

  /// Enables or disables the carrier-loss notice. Raised while enabled, it
  /// is thrown as CarrierLost; raised while disabled, it is lost.
  virtual void linkEnableCarrierNotice(bool enabled) = 0;
  /// Whether carrier is present now (always true with no port).
  virtual bool carrierPresent() = 0;
  /// True when a port is open.
  virtual bool isOpen() const = 0;
  /// What the door polls while it waits for this link, and where the
  /// waiter tells the link what it saw.
  virtual WaitSource waitSource() = 0;
  /// The limits on a send that waits for the line to take output, as on the
  /// wait for an answer: `idleMs` with no byte taken, and the time left in
  /// the call from now, `leftMs` (NO_SEND_LIMIT: none). A send that reaches
  /// either ends the door as a silent caller does: it throws ProgramEnd.
  /// A link that never waits ignores them.
  static constexpr std::int64_t NO_SEND_LIMIT = -1;
  virtual void linkLimitSendWaits(std::int64_t idleMs, std::int64_t leftMs) {
    (void)idleMs;
    (void)leftMs;
  }
};

}  // namespace lorvane
