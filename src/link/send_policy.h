// The carrier watch's rule for a send, with no device: which mode a send acts
// in, and after each write attempt what the link does next.
#pragma once

#include <sys/types.h>

namespace lorvane {

/// What one write to the line gave.
enum class WriteResult {
  Took,         ///< some bytes went
  WouldBlock,   ///< EAGAIN: the transmitter is not ready
  Interrupted,  ///< EINTR: a signal (a SIGHUP, say) ended a write that blocked
  Broken,       ///< EIO, EPIPE, ECONNRESET: the line takes no more bytes, ever
  Refused,      ///< no byte and no error to wait out (0 bytes, any other error)
};

/// What a send does next.
enum class SendStep {
  Write,         ///< writes what is left (again)
  DropByte,      ///< this byte will not be taken: it is dropped, the next one follows
  WaitWritable,  ///< waits for the transmitter, then writes again (Broken if the output broke)
  CarrierLost,   ///< carrier is gone: the notice is raised (or held) and the rest dropped
  GiveUp,        ///< the rest is dropped, nothing raised
};

/// The result of a write that returned `n`, `error` being its errno.
WriteResult writeResultOf(ssize_t n, int error);

/// The mode a send acts in: the watch mode as carrierWatchMode gives it, but
/// CARRIER_WATCH_DROP while a notice is held for bytes from before a hang-up
/// (those are dealt with first; the send raises nothing meanwhile).
int sendMode(int watchMode, bool noticeHeld);

/// True when a send looks at carrier before its first write: in mode 2 with
/// no notice held. Carrier already gone then lets one byte go before the
/// notice, unless the look holds the notice for earlier bytes.
bool sendLooksAtCarrierFirst(int watchMode, bool noticeHeld);

/// True when the step after `result` in `mode` depends on whether carrier is
/// present: the link looks at the line once, only then.
bool stepLooksAtCarrier(int mode, WriteResult result);

/// The step after a write gave `result` in `mode` (as sendMode gives it;
/// others act as carrierWatchMode says);
/// `carrier` counts only where stepLooksAtCarrier.
SendStep stepAfter(int mode, WriteResult result, bool carrier);

}  // namespace lorvane
