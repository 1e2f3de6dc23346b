#include "link/send_policy.h"

#include <cerrno>

#include "link/link_rules.h"

namespace lorvane {

WriteResult writeResultOf(ssize_t n, int error) {
  if (n > 0) return WriteResult::Took;
  if (n == 0) return WriteResult::Refused;
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return WriteResult::WouldBlock;
    case EINTR: return WriteResult::Interrupted;
    case EIO:
    case EPIPE:
    case ECONNRESET: return WriteResult::Broken;
    default: return WriteResult::Refused;
  }
}

int sendMode(int watchMode, bool noticeHeld) {
  return noticeHeld ? CARRIER_WATCH_DROP : carrierWatchMode(watchMode);
}

bool sendLooksAtCarrierFirst(int watchMode, bool noticeHeld) {
  return !noticeHeld && carrierWatchMode(watchMode) == CARRIER_WATCH_NOTICE;
}

bool stepLooksAtCarrier(int mode, WriteResult result) {
  mode = carrierWatchMode(mode);
  switch (result) {
    case WriteResult::Took: return mode == CARRIER_WATCH_NOTICE;
    case WriteResult::WouldBlock:
    case WriteResult::Interrupted: return mode != CARRIER_WATCH_WAIT;
    default: return false;
  }
}

SendStep stepAfter(int mode, WriteResult result, bool carrier) {
  mode = carrierWatchMode(mode);
  const bool lookedGone = stepLooksAtCarrier(mode, result) && !carrier;
  switch (result) {
    case WriteResult::Took:
      // Mode 2 stops at the first write after which carrier is gone.
      return lookedGone ? SendStep::CarrierLost : SendStep::Write;
    case WriteResult::Interrupted:
      // With carrier there (or ignored) the write is only begun again; with
      // carrier gone the byte counts as one the transmitter would not take.
      if (!lookedGone) return SendStep::Write;
      [[fallthrough]];
    case WriteResult::WouldBlock:
      if (!lookedGone) return SendStep::WaitWritable;
      return mode == CARRIER_WATCH_DROP ? SendStep::DropByte : SendStep::CarrierLost;
    case WriteResult::Broken:
    case WriteResult::Refused: break;
  }
  // The line takes no more bytes: they are all dropped, whatever the mode
  // (waiting would be for good); mode 2 tells it as a hang-up.
  return mode == CARRIER_WATCH_NOTICE ? SendStep::CarrierLost : SendStep::GiveUp;
}

}  // namespace lorvane
