#include "door/answer_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "door/answer_limits.h"
#include "door/door_driver.h"
#include "link/posix_serial_link.h"
#include "runtime/door_failure.h"
#include "runtime/program_ends.h"
#include "runtime/wait.h"
#include "support/case_name.h"
#include "support/door_fakes.h"
#include "support/drop_file_lines.h"
#include "support/fd_io.h"

namespace lorvane {
namespace {

using namespace std::string_literals;
using testing::FakeDoor;
using testing::ProgramEnded;
using Events = std::vector<std::string>;

const std::string LOCAL_ERASE = "line \x1d \x1d";
const std::string CARRIER_LOST = "line Loss of Carrier has been detected.";

// Each chunk reaches the link in a cycle of its own; the last one must end
// the line, and nothing may be left over.
struct ChunkCase {
  const char* name;
  std::vector<Text> chunks;
  Text answer;
  Events output;
  friend void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }
};

class ChunkJudging : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkJudging, FromTheCaller) {
  const ChunkCase& c = GetParam();
  FakeDoor door;
  door.openWatchingCarrier();
  for (const Text& chunk : c.chunks) door.waiter.then([&door, chunk] { door.link.receive(chunk); });
  EXPECT_EQ(readAnswer(door.parts), c.answer);
  EXPECT_EQ(door.trace.output(), c.output);
  EXPECT_EQ(door.waiter.actionsLeft(), 0u) << "the line ended before the last chunk";
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ChunkJudging,
    ::testing::Values(
        ChunkCase{"EnterAlone", {"\r"}, "", {}},
        ChunkCase{"EraseOnEmptyDoesNothing", {"\b", "\r"}, "", {}},
        ChunkCase{"EraseTakesTheLastByte",
                  {"1", "2", "\b", "\r"},
                  "1",
                  {"send 1", "write 1", "send 2", "write 2", "send \b", LOCAL_ERASE}},
        ChunkCase{"TwoErasesApartEmptyIt",
                  {"1", "2", "\b", "\b", "\r"},
                  "",
                  {"send 1", "write 1", "send 2", "write 2", "send \b", LOCAL_ERASE, "send \b",
                   LOCAL_ERASE}},
        ChunkCase{"TwoErasesInOneChunkDropped",
                  {"1", "2", "\b\b", "\r"},
                  "12",
                  {"send 1", "write 1", "send 2", "write 2"}},
        ChunkCase{"CrLfEndsTheLine", {"1", "\r\n"}, "1", {"send 1", "write 1"}},
        ChunkCase{"CrNulEndsTheLine", {"1", "\r\0"s}, "1", {"send 1", "write 1"}},
        ChunkCase{"CrLfLfDropped", {"1", "\r\n\n", "\r"}, "1", {"send 1", "write 1"}},
        ChunkCase{"DigitAndCrInOneBurstAppended",
                  {"1\r", "\r"},
                  "1\r",
                  {"send 1\r", "write 1\r"}},
        ChunkCase{"CursorKeySequenceDropped", {"\x1b[A", "\r"}, "", {}},
        ChunkCase{"LeadingTabDropsTheWholeChunk", {"\tabc", "\r"}, "", {}},
        ChunkCase{"CtrlCDropped", {"\x03", "\r"}, "", {}},
        ChunkCase{"ExtendedKeyDropped", {"\0H"s, "\r"}, "", {}},
        ChunkCase{"LoneUnitSeparatorDropped", {"\x1f", "\r"}, "", {}},
        ChunkCase{"UnitSeparatorWithMoreAppended",
                  {"\x1fx", "\r"},
                  "\x1fX",
                  {"send \x1fX", "write \x1fX"}},
        // Today's terminals send DEL for Backspace: alone it erases as 8 does.
        ChunkCase{"DeleteAloneErasesAsBackspace",
                  {"1", "2", "\x7f", "\r"},
                  "1",
                  {"send 1", "write 1", "send 2", "write 2", "send \b", LOCAL_ERASE}},
        ChunkCase{"DeleteAloneOnEmptyDoesNothing", {"\x7f", "\r"}, "", {}},
        ChunkCase{"DeleteFirstInALongerChunkAppended",
                  {"\x7f\x7f", "\r"},
                  "\x7f\x7f",
                  {"send \x7f\x7f", "write \x7f\x7f"}},
        ChunkCase{"DeleteBehindADigitAppended",
                  {"1\x7f", "\r"},
                  "1\x7f",
                  {"send 1\x7f", "write 1\x7f"}},
        ChunkCase{"HighBytesUnchanged",
                  {"\x80\xe1\xff", "\r"},
                  "\x80\xe1\xff",
                  {"send \x80\xe1\xff", "write \x80\xe1\xff"}},
        ChunkCase{"OnlyAToZUpperCased",
                  {"`az{@", "\r"},
                  "`AZ{@",
                  {"send `AZ{@", "write `AZ{@"}}),
    testing::CaseName());

TEST(Reader, LocalKeysOnePerCycleActAsTheCallersBytes) {
  FakeDoor door;
  door.openWatchingCarrier();
  for (const char* key : {"1", "2", "\b", "a", "\r"}) door.keyboard.press(key);
  EXPECT_EQ(readAnswer(door.parts), "1A");
  EXPECT_EQ(door.trace.only({"key", "nokey", "waiting", "wait"}),
            (Events{"key 1", "key 2", "key \b", "key a", "key \r"}));
  EXPECT_EQ(door.trace.output(), (Events{"send 1", "write 1", "send 2", "write 2", "send \b",
                                         LOCAL_ERASE, "send A", "write A"}));
}

// Only a key from the local keyboard that is DEL is an ordinary byte: the
// keyboard already turns the terminal's erase key into 8.
TEST(Reader, LocalDeleteKeyIsAppended) {
  FakeDoor door;
  door.openWatchingCarrier();
  for (const char* key : {"1", "\x7f", "\r"}) door.keyboard.press(key);
  EXPECT_EQ(readAnswer(door.parts), "1\x7f");
  EXPECT_EQ(door.trace.output(), (Events{"send 1", "write 1", "send \x7f", "write \x7f"}));
}

// The reader throws nothing away: bytes already waiting on the link when it
// starts are its first chunk (what was typed ahead went before the prompt).
TEST(Reader, KeyboardFirstThenTheLinkAsOneChunkThenSleep) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.link.receive("bc");
  door.keyboard.press("a");
  door.waiter.then([&] { door.keyboard.press("\r"); });
  EXPECT_EQ(readAnswer(door.parts), "ABC");
  EXPECT_EQ(door.trace.events,
            (Events{"key a", "send A", "write A",                             //
                    "nokey", "waiting 1",                                     // a cycle with input
                    "waiting 1", "read b", "waiting 1", "read c", "waiting 0",  // gathered
                    "send BC", "write BC",                                    //
                    "nokey", "waiting 0", "wait",                             // nothing: sleep
                    "key \r"}));
}

TEST(Reader, BytesArrivingWhileGatheringJoinTheChunk) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.then([&] { door.link.trickle("12\r"); });  // one byte per look at the link
  door.waiter.then([&] { door.link.receive("\r"); });
  EXPECT_EQ(readAnswer(door.parts), "12\r");
  EXPECT_EQ(door.trace.output(), (Events{"send 12\r", "write 12\r"}));
}

TEST(Reader, AnswerFillsTheStorageForTextsExactly) {
  FakeDoor door;
  door.openWatchingCarrier();
  for (int i = 0; i < 32; ++i) door.waiter.then([&] { door.link.receive(Text(1000, 'x')); });
  door.waiter.then([&] { door.link.receive(Text(TEXT_MAX - 32000, 'y')); });
  door.waiter.then([&] { door.link.receive("\r"); });
  EXPECT_EQ(readAnswer(door.parts).size(), TEXT_MAX);
}

TEST(Reader, AnswerPastTheStorageForTextsFailsAfterItsEcho) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.then([&] { door.link.receive(Text(TEXT_MAX, 'x')); });
  door.waiter.then([&] { door.link.receive("z"); });
  try {
    readAnswer(door.parts);
    FAIL() << "an answer past TEXT_MAX was taken";
  } catch (const DoorFailure& f) {
    EXPECT_EQ(f.message(), "Out of string space");
  }
  const Events output = door.trace.output();
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[2], "send Z");
  EXPECT_EQ(output[3], "write Z");
}

TEST(Reader, FloodWhileGatheringFailsBeforeReadingPastTheStorage) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.then([&] { door.link.receive(Text(40000, '\x01')); });  // would be dropped whole
  try {
    readAnswer(door.parts);
    FAIL() << "a chunk past TEXT_MAX was gathered";
  } catch (const DoorFailure& f) {
    EXPECT_EQ(f.message(), "Out of string space");
  }
  EXPECT_EQ(door.link.unread().size(), 40000 - TEXT_MAX);
  EXPECT_EQ(door.trace.output(), Events{});
}

// The reader gives way to the carrier-loss handler right after a look at
// the link or a send, and shows nothing more of what it was doing.
struct CarrierCase {
  const char* name;
  std::function<void(FakeDoor&)> script;
  Events output;
  friend void PrintTo(const CarrierCase& c, std::ostream* os) { *os << c.name; }
};

class CarrierLossInTheReader : public ::testing::TestWithParam<CarrierCase> {};

TEST_P(CarrierLossInTheReader, EndsThroughTheHandler) {
  FakeDoor door;
  door.openWatchingCarrier();
  GetParam().script(door);
  try {
    door.endingAsTheDoor([&] { readAnswer(door.parts); });
    FAIL() << "the reader came back after the carrier was lost";
  } catch (const ProgramEnded& ended) {
    EXPECT_EQ(ended.how, "end");
  }
  EXPECT_EQ(door.trace.output(), GetParam().output);
  const Events& events = door.trace.events;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{"close", "end"}));
}

INSTANTIATE_TEST_SUITE_P(
    Reader, CarrierLossInTheReader,
    ::testing::Values(
        CarrierCase{"WhileWaiting",
                    [](FakeDoor& d) { d.waiter.then([&d] { d.link.dropCarrier(); }); },
                    {"clear", CARRIER_LOST}},
        CarrierCase{"WhileGatheringDropsTheBytes",
                    [](FakeDoor& d) {
                      d.waiter.then([&d] { d.link.trickle("12"); });
                      // looks at the link: 1 finds none, 2 and 3 bring a byte each, 4 no carrier
                      d.link.beforeWaiting[4] = [&d] { d.link.dropCarrier(); };
                    },
                    {"clear", CARRIER_LOST}},
        CarrierCase{"AfterTheEchoToTheCaller",
                    [](FakeDoor& d) {
                      d.waiter.then([&d] { d.link.receive("1"); });
                      d.link.beforeSend[1] = [&d] { d.link.dropCarrier(); };
                    },
                    {"send 1", "clear", CARRIER_LOST}},
        CarrierCase{"AfterTheEraseToTheCaller",
                    [](FakeDoor& d) {
                      d.waiter.then([&d] { d.link.receive("1"); });
                      d.waiter.then([&d] { d.link.receive("\b"); });
                      d.link.beforeSend[2] = [&d] { d.link.dropCarrier(); };
                    },
                    {"send 1", "write 1", "send \b", "clear", CARRIER_LOST}}),
    testing::CaseName());

TEST(Reader, WithTheWatchInModeOneAHangUpChangesNothing) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.link.linkSetCarrierWatch(1);
  door.waiter.then([&] {
    door.link.dropCarrier();
    door.link.receive("5");
  });
  door.waiter.then([&] { door.keyboard.press("\r"); });
  EXPECT_EQ(readAnswer(door.parts), "5");
  EXPECT_EQ(door.link.delivered(), "");
  EXPECT_EQ(door.trace.output(), (Events{"send 5", "write 5"}));
}


// The limits on waiting for an answer. The fake waiter's clock moves only as
// the reader sleeps: each sleep ends at its limit unless a delivery comes first.
// ---- What a wait saw ----------------------------------------------------------

// A wait that saw the sysop's window resized has the local screen follow at
// once, and the reading goes on; a wait that was only woken leaves it alone.
TEST(ReaderWaits, AResizeSeenWhileWaitingHasTheScreenFollow) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.thenSees(WaitOutcome::Resized);
  door.waiter.then([&] { door.link.receive("2"); });
  door.waiter.then([&] { door.link.receive("\r"); });
  EXPECT_EQ(readAnswer(door.parts), "2");
  EXPECT_EQ(door.trace.only({"wait", "follow", "send", "write"}),
            (Events{"wait", "follow", "wait", "send 2", "write 2", "wait"}));
}

// Nothing can answer: the program ends at that wait, saying why (main
// writes the line), with nothing more at either end.
TEST(ReaderWaits, NothingCanAnswerEndsTheProgramAtTheWaitAndSaysWhy) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.thenSees(WaitOutcome::NothingCanAnswer);
  door.waiter.then([&] { door.link.receive("\r"); });  // never delivered
  bool ended = false;
  try {
    door.ending([&] { readAnswer(door.parts); });
  } catch (const ProgramEnded& end) {
    ended = end.how == "end" && end.nothingCanAnswer;
  }
  EXPECT_TRUE(ended) << "the reader did not end the program as nothing can answer";
  EXPECT_EQ(door.waiter.waits(), 1);
  ASSERT_GE(door.trace.events.size(), 2u);
  EXPECT_EQ(Events(door.trace.events.end() - 2, door.trace.events.end()),
            (Events{"wait", "end"}));
  EXPECT_EQ(door.trace.output(), Events{});
}

namespace limits {

constexpr std::int64_t S = 1000;  // ms
const std::string WARNING(RETURN_WARNING);
const Events WARNED = {"send \r\n",      "line", "send " + WARNING + "\r\n", "line " + WARNING,
                       "send Mode 1,2 or Enter > ", "line Mode 1,2 or Enter > "};

AnswerLimits idle(std::int64_t ms) { return {ms, 0, NO_LIMIT}; }

TEST(ReaderLimits, ACallerWhoNeverAnswersGetsTheWarningThenEnterAlone) {
  FakeDoor door;
  door.openWatchingCarrier();
  const std::int64_t start = door.waiter.nowMs();
  EXPECT_EQ(readAnswer(door.parts, idle(200 * S)), "");
  EXPECT_EQ(door.waiter.nowMs() - start, 200 * S);
  EXPECT_EQ(door.trace.output(), WARNED);
  // It slept to the warning and then to the end: nothing in between.
  EXPECT_EQ(door.waiter.limits(), (std::vector<int>{190 * S, 10 * S}));
}

// The caller's cursor stood behind a partial answer: the warning goes on a
// line of its own, then the prompt and the answer so far come again, and
// the end drops that answer as Enter alone would find none.
TEST(ReaderLimits, APartialAnswerIsShownAgainBelowTheWarningThenDropped) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.thenAfter(3 * S, [&] { door.link.receive("1"); });
  const std::int64_t start = door.waiter.nowMs();
  EXPECT_EQ(readAnswer(door.parts, idle(200 * S)), "");
  EXPECT_EQ(door.waiter.nowMs() - start, 203 * S);
  Events expected = {"send 1", "write 1"};
  expected.insert(expected.end(), WARNED.begin(), WARNED.end());
  expected.insert(expected.end(), {"send 1", "write 1"});
  EXPECT_EQ(door.trace.output(), expected);
}

TEST(ReaderLimits, AnAnswerAfterTheWarningCountsAsEver) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.thenAfter(195 * S, [&] { door.link.receive("2"); });
  door.waiter.then([&] { door.link.receive("\r"); });
  EXPECT_EQ(readAnswer(door.parts, idle(200 * S)), "2");
  Events expected = WARNED;
  expected.insert(expected.end(), {"send 2", "write 2"});
  EXPECT_EQ(door.trace.output(), expected);
}

// Any key of the sysop's and any byte of the caller's begins the count
// again, whether or not the answer takes it.
struct ActivityCase {
  const char* name;
  bool fromCaller;
  Text bytes;
  friend void PrintTo(const ActivityCase& c, std::ostream* os) { *os << c.name; }
};

class ReaderActivity : public ::testing::TestWithParam<ActivityCase> {};

TEST_P(ReaderActivity, BeginsTheCountAgain) {
  const ActivityCase& c = GetParam();
  FakeDoor door;
  door.openWatchingCarrier();
  door.waiter.thenAfter(150 * S, [&] {
    if (c.fromCaller) {
      door.link.receive(c.bytes);
    } else {
      door.keyboard.press(c.bytes);
    }
  });
  const std::int64_t start = door.waiter.nowMs();
  EXPECT_EQ(readAnswer(door.parts, idle(200 * S)), "");
  EXPECT_EQ(door.waiter.nowMs() - start, 350 * S);
  const Events output = door.trace.output();
  EXPECT_EQ(std::count(output.begin(), output.end(), "send " + WARNING + "\r\n"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderActivity,
    ::testing::Values(ActivityCase{"CallersDigit", true, "1"},
                      ActivityCase{"CallersCursorKeyDropped", true, "\x1b[A"},
                      ActivityCase{"CallersEraseOnNothing", true, "\b"},
                      ActivityCase{"SysopsDigit", false, "1"},
                      ActivityCase{"SysopsFunctionKeyDropped", false, "\0;"s},
                      ActivityCase{"SysopsCtrlCDropped", false, "\x03"}),
    testing::CaseName());

// The time left in the call ends the wait at its moment, typing or not.
TEST(ReaderLimits, TheTimeLeftEndsTheWaitWhateverIsTyped) {
  FakeDoor door;
  door.openWatchingCarrier();
  const std::int64_t start = door.waiter.nowMs();
  for (int i = 0; i < 10; ++i) door.waiter.thenAfter(8 * S, [&] { door.keyboard.press("1"); });
  // The call began 30 s before this prompt, with 100 s left.
  EXPECT_EQ(readAnswer(door.parts, {200 * S, start - 30 * S, 100 * S}), "");
  EXPECT_EQ(door.waiter.nowMs() - start, 70 * S);
  const Events output = door.trace.output();
  EXPECT_EQ(std::count(output.begin(), output.end(), "send " + WARNING + "\r\n"), 1);
}

TEST(ReaderLimits, ALimitOfTenSecondsOrLessEndsWithoutAWarning) {
  FakeDoor door;
  door.openWatchingCarrier();
  const std::int64_t start = door.waiter.nowMs();
  EXPECT_EQ(readAnswer(door.parts, idle(4 * S)), "");
  EXPECT_EQ(door.waiter.nowMs() - start, 4 * S);
  EXPECT_EQ(door.trace.output(), Events{});
}

// A hang-up while the door sleeps towards its limit ends it as ever.
TEST(ReaderLimits, CarrierLossDuringTheWarningEndsThroughTheHandler) {
  FakeDoor door;
  door.openWatchingCarrier();
  door.link.beforeSend[2] = [&] { door.link.dropCarrier(); };  // the warning's line
  try {
    door.endingAsTheDoor([&] { readAnswer(door.parts, idle(200 * S)); });
    FAIL() << "the reader came back after the carrier was lost";
  } catch (const ProgramEnded& ended) {
    EXPECT_EQ(ended.how, "end");
  }
  EXPECT_EQ(door.trace.output(), (Events{"send \r\n", "line", "send " + WARNING + "\r\n", "clear", CARRIER_LOST}));
}

}  // namespace limits

// ---- On the real line ---------------------------------------------------------

// The caller on a socket as the door's standard input and output: it sends
// 2, sees the echo, sends Enter and is gone at once. The Enter came before
// the hang-up: the answer is read and applied, the file saved, and only then
// does the door end as after a hang-up.
TEST(ReaderOnTheLine, AnAnswerEndedRightBeforeTheHangUpIsApplied) {
  auto oldPipe = signal(SIGPIPE, SIG_IGN);  // as the door's start sets it
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int& caller = fds[1];
  LinkEnvironment environment;
  environment.road.kind = CallerRoad::Kind::Stdio;
  environment.inputFd = environment.outputFd = fds[0];
  environment.errorFd = -1;
  PosixSerialLink link(environment);
  FakeDoor door;
  DoorParts parts{link, door.screen, door.keyboard, door.waiter, door.store, door.board};
  const auto lines = testing::sampleLines("COM1:");
  door.store.content = testing::joinCrLf(lines);
  door.waiter.then([&] { testing::writeAll(caller, "2"); });
  door.waiter.then([&] {
    testing::writeAll(caller, "\r");
    close(caller);
    caller = -1;
  });
  try {
    door.ending([&] { runDoor(parts, tryLoadDropFile(door.store)); });
  } catch (const ProgramEnded& ended) {
    EXPECT_EQ(ended.how, "end");
  }
  EXPECT_EQ(door.waiter.actionsLeft(), 0u);
  EXPECT_EQ(door.store.content, testing::afterAnswer(lines, 2)) << "the answer was lost";
  const Events events = door.trace.only({"write", "save", "clear", "line", "end"});
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(Events(events.end() - 6, events.end()),
            (Events{"write 2", "line", "save", "clear", CARRIER_LOST, "end"}));
  close(fds[0]);
  if (caller >= 0) close(caller);
  signal(SIGPIPE, oldPipe);
}

}  // namespace
}  // namespace lorvane
