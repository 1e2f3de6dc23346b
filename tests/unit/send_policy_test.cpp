// The carrier watch's rule for a send, as a table: each mode, what the write
// gave, carrier there or gone, and the step that follows.
#include "link/send_policy.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "link/link_rules.h"

namespace lorvane {
namespace {

// Checks the decisions taken around one write of a send, without any descriptor or real line.
// writeResultOf sorts a write's return value and errno into a WriteResult, sendMode settles which
// mode applies, and stepAfter combines mode, result and carrier into the next step.
// stepLooksAtCarrier tells whether the carrier matters to that step, and the last test holds the
// two functions to agreement on it.
constexpr int WAIT = CARRIER_WATCH_WAIT;
constexpr int DROP = CARRIER_WATCH_DROP;
constexpr int NOTICE = CARRIER_WATCH_NOTICE;

// Used in failure messages; the final return is reached only by a value outside the enumerators.
const char* nameOf(WriteResult r) {
  switch (r) {
    case WriteResult::Took: return "took";
    case WriteResult::WouldBlock: return "would block";
    case WriteResult::Interrupted: return "interrupted";
    case WriteResult::Broken: return "broken";
    case WriteResult::Refused: return "refused";
  }
  return "?";
}

TEST(SendPolicy, WhatAWriteGave) {
  struct Case {
    ssize_t n;
    int error;
    WriteResult result;
  };
  // The error counts only when the write returned -1: 4096 with a leftover EAGAIN is still Took. A
  // return of 0 is Refused, not success, and errors that mean a dead line (EIO, EPIPE, ECONNRESET)
  // are kept apart from others such as EBADF.
  const Case cases[] = {
      {1, 0, WriteResult::Took},           {4096, EAGAIN, WriteResult::Took},
      {-1, EAGAIN, WriteResult::WouldBlock}, {-1, EWOULDBLOCK, WriteResult::WouldBlock},
      {-1, EINTR, WriteResult::Interrupted}, {-1, EIO, WriteResult::Broken},
      {-1, EPIPE, WriteResult::Broken},      {-1, ECONNRESET, WriteResult::Broken},
      {0, 0, WriteResult::Refused},          {-1, EBADF, WriteResult::Refused},
      {-1, ENOSPC, WriteResult::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeResultOf(c.n, c.error), c.result) << "n " << c.n << " errno " << c.error;
  }
}

TEST(SendPolicy, AHeldNoticeMakesASendActAsModeOne) {
  struct Case {
    int watchMode;
    bool held;
    int mode;
    bool looksFirst;
  };
  // A held notice turns each of the three modes into DROP and stops the early carrier look, so
  // NOTICE looks first only while nothing is held. Unknown values such as 7 and -1 also become
  // DROP.
  const Case cases[] = {
      {WAIT, false, WAIT, false},   {DROP, false, DROP, false}, {NOTICE, false, NOTICE, true},
      {7, false, DROP, false},      {-1, false, DROP, false},   {WAIT, true, DROP, false},
      {DROP, true, DROP, false},    {NOTICE, true, DROP, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sendMode(c.watchMode, c.held), c.mode) << c.watchMode << " held " << c.held;
    EXPECT_EQ(sendLooksAtCarrierFirst(c.watchMode, c.held), c.looksFirst)
        << c.watchMode << " held " << c.held;
  }
}

TEST(SendPolicy, TheStepAfterEachWrite) {
  using R = WriteResult;
  using S = SendStep;
  struct Case {
    int mode;
    R result;
    bool carrier;
    bool looks;  // whether the step asks for carrier at all
    S step;
  };
  // Where looks is false, the carrier value in the row is one arbitrary choice; the next test
  // covers the other. In NOTICE a Broken or Refused write gives CarrierLost even with carrier
  // true, since the write itself settles it.
  const Case cases[] = {
      // Mode 0: carrier ignored; a busy transmitter is waited for, always.
      {WAIT, R::Took, false, false, S::Write},
      {WAIT, R::WouldBlock, false, false, S::WaitWritable},
      {WAIT, R::Interrupted, false, false, S::Write},
      {WAIT, R::Broken, true, false, S::GiveUp},
      {WAIT, R::Refused, true, false, S::GiveUp},
      // Mode 1: a byte the transmitter will not take with carrier gone is
      // dropped, not waited for for ever.
      {DROP, R::Took, false, false, S::Write},
      {DROP, R::WouldBlock, true, true, S::WaitWritable},
      {DROP, R::WouldBlock, false, true, S::DropByte},
      {DROP, R::Interrupted, true, true, S::Write},
      {DROP, R::Interrupted, false, true, S::DropByte},
      {DROP, R::Broken, true, false, S::GiveUp},
      {DROP, R::Refused, false, false, S::GiveUp},
      // Mode 2: carrier gone during the send stops it with the notice.
      {NOTICE, R::Took, true, true, S::Write},
      {NOTICE, R::Took, false, true, S::CarrierLost},
      {NOTICE, R::WouldBlock, true, true, S::WaitWritable},
      {NOTICE, R::WouldBlock, false, true, S::CarrierLost},
      {NOTICE, R::Interrupted, true, true, S::Write},
      {NOTICE, R::Interrupted, false, true, S::CarrierLost},
      {NOTICE, R::Broken, true, false, S::CarrierLost},
      {NOTICE, R::Refused, true, false, S::CarrierLost},
      // Any other mode acts as mode 1.
      {5, R::WouldBlock, false, true, S::DropByte},
      {5, R::Broken, true, false, S::GiveUp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stepLooksAtCarrier(c.mode, c.result), c.looks)
        << "mode " << c.mode << ", " << nameOf(c.result);
    EXPECT_EQ(stepAfter(c.mode, c.result, c.carrier), c.step)
        << "mode " << c.mode << ", " << nameOf(c.result) << ", carrier " << c.carrier;
  }
}

// This is what lets a sender skip asking for carrier: when stepLooksAtCarrier says no, either
// value passed to stepAfter must give the same step.
TEST(SendPolicy, WhereCarrierIsNotLookedAtItChangesNothing) {
  for (int mode : {WAIT, DROP, NOTICE}) {
    for (WriteResult r : {WriteResult::Took, WriteResult::WouldBlock, WriteResult::Interrupted,
                          WriteResult::Broken, WriteResult::Refused}) {
      // By the table above, 5 of the 15 pairs are skipped here: WouldBlock and Interrupted in
      // DROP, and those two plus Took in NOTICE. The other 10 are compared.
      if (stepLooksAtCarrier(mode, r)) continue;
      EXPECT_EQ(stepAfter(mode, r, true), stepAfter(mode, r, false))
          << "mode " << mode << ", " << nameOf(r);
    }
  }
}

}  // namespace
}  // namespace lorvane
