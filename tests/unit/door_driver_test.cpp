#include "door/door_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "door/answer_limits.h"
#include "runtime/door_failure.h"
#include "support/case_name.h"
#include "support/door_fakes.h"
#include "support/drop_file_lines.h"
#include "support/failure_of.h"

namespace lorvane {
namespace {

using testing::FakeDoor;
using testing::ProgramEnded;
using Events = std::vector<std::string>;

const std::string CARRIER_LOST = "line Loss of Carrier has been detected.";

// What one pass of the menu gives both ends, send by send.
const Events MENU_PASS = {
    "send \r\n",
    "line",
    "send Lorvane v1.02 (Lorvn02)\r\n",
    "line Lorvane v1.02 (Lorvn02)",
    "send " + std::string(BANNER_CREDIT) + "\r\n",
    "line " + std::string(BANNER_CREDIT),
    "send \r\n",
    "line",
    "send " + std::string(BANNER_HOME_BOARD) + "\r\n",
    "line " + std::string(BANNER_HOME_BOARD),
    "send \r\n",
    "line",
    "send Choose Display Mode\r\n",
    "line Choose Display Mode",
    "send .\r\n",
    "line .",
    "send 1 - Color Graphics \r\n",
    "line 1 - Color Graphics ",
    "send 2 - Mono Text \r\n",
    "line 2 - Mono Text ",
    "send Enter - No Change\r\n",
    "line Enter - No Change",
    "send .\r\n",
    "line .",
    "send Mode 1,2 or Enter > ",
    "line Mode 1,2 or Enter > ",
};
const Events BLANK = {"send \r\n", "line"};

Events joined(std::initializer_list<Events> parts) {
  Events all;
  for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A DOOR.SYS as a board leaves it; lines 20 and 39 as given, the rest
// placeholders apart from the three the link is opened with.
Text dropFileBytes(std::string_view port, std::string_view rate = "2400",
                   std::string_view dataBits = "8", std::string_view line20 = "GR",
                   std::string_view line39 = "N") {
  return testing::joinCrLf(testing::withLines(testing::numberedLines(), {{DROP_LINE_PORT, port},
                                                                        {DROP_LINE_RATE, rate},
                                                                        {DROP_LINE_DATA_BITS, dataBits},
                                                                        {DROP_LINE_DISPLAY_MODE, line20},
                                                                        {DROP_LINE_MONO_FLAG, line39}}));
}

class Driver : public ::testing::Test {
 protected:
  // The drop file loaded as main loads it, before the door runs.
  DropFileLoad load() { return tryLoadDropFile(door.store); }
  // Runs the door to its end; a DoorFailure propagates.
  ProgramEnded run() {
    try {
      door.ending([&] { runDoor(door.parts, load()); });
    } catch (const ProgramEnded& ended) {
      return ended;
    }
    return {};  // runDoor never comes back: no how, which no check takes
  }
  // Runs the door to a DoorFailure and gives its message; a door that ends
  // without one fails the test.
  std::string failureOfRun() {
    const std::optional<std::string> message = testing::failureOf([this] { run(); });
    if (!message) ADD_FAILURE() << "the door ended without a failure";
    return message.value_or("");
  }
  void callerTypes(std::initializer_list<const char*> chunks) {
    for (const char* chunk : chunks) door.waiter.then([this, chunk] { door.link.receive(chunk); });
  }
  Events tail(std::size_t n) const { return lastOf(door.trace.events, n); }
  static Events lastOf(const Events& all, std::size_t n) {
    return Events(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
  }

  FakeDoor door;
};

TEST_F(Driver, WholeRunForACallerWhoAnswersTwo) {
  door.store.content = dropFileBytes("COM1:");
  callerTypes({"2", "\r"});
  EXPECT_EQ(run().how, "end");
  EXPECT_EQ(door.trace.only({"clear", "load", "open", "watch", "notice", "send", "line", "write",
                             "flush", "save", "close", "end"}),
            joined({{"load", "clear", "open 1,8,2400", "watch 1", "notice on", "watch 2"},
                    BLANK,
                    Events(MENU_PASS.begin(), MENU_PASS.end() - 2),
                    {"flush"},  // type-ahead goes just before the prompt is sent
                    Events(MENU_PASS.end() - 2, MENU_PASS.end()),
                    {"send 2", "write 2"},
                    BLANK,  // the mode choice ends the answer's line
                    {"save", "watch 1"},
                    BLANK,  // the normal end's last line end
                    {"close", "end"}}));
  EXPECT_EQ(door.store.content, dropFileBytes("COM1:", "2400", "8", "NG", "Y"));
}

TEST_F(Driver, OutOfRangeThenEnterShowsTheMenuTwiceAndWritesOnce) {
  door.store.content = dropFileBytes("COM2", "38400", "8", "GR\t", " N");
  callerTypes({"3", "\r", "\r"});
  EXPECT_EQ(run().how, "end");
  EXPECT_EQ(door.trace.output(),
            joined({{"clear"}, BLANK, MENU_PASS, {"send 3", "write 3"}, BLANK, MENU_PASS,
                    BLANK, BLANK}));
  EXPECT_EQ(door.store.writes, 1);
  EXPECT_EQ(door.store.content, dropFileBytes("COM2", "38400", "8", "GR\t", " N"));
}

// What the caller typed while the banner and menu were shown is thrown away;
// what the caller sends once the prompt is on its way, and keys typed ahead
// locally, are the answer. Sends: 1 the start's blank, 2 to 13 the banner and
// menu, 14 the prompt.
struct TypeAheadCase {
  const char* name;
  int duringSend;
  const char* fromCaller;
  const char* localKey;
  bool answerTaken;  // "2" recorded as mono text
  friend void PrintTo(const TypeAheadCase& c, std::ostream* os) { *os << c.name; }
};

class TypeAhead : public Driver, public ::testing::WithParamInterface<TypeAheadCase> {};

TEST_P(TypeAhead, DiscardedBeforeThePromptOnly) {
  const TypeAheadCase& c = GetParam();
  door.store.content = dropFileBytes("COM1:");
  door.link.beforeSend[c.duringSend] = [this, &c] {
    door.link.receive(c.fromCaller);
    if (*c.localKey != '\0') door.keyboard.press(c.localKey);
  };
  callerTypes({"\r"});
  EXPECT_EQ(run().how, "end");
  EXPECT_EQ(door.link.unread(), "");
  if (c.answerTaken) {
    EXPECT_EQ(door.store.content, dropFileBytes("COM1:", "2400", "8", "NG", "Y"));
  } else {
    EXPECT_EQ(door.store.writes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, TypeAhead,
    ::testing::Values(TypeAheadCase{"CallerDuringTheMenuDiscarded", 13, "2", "", false},
                      TypeAheadCase{"CallerAtThePromptKept", 14, "2", "", true},
                      TypeAheadCase{"LocalKeyDuringTheBannerKept", 5, "9\r", "2", true}),
    testing::CaseName());

// Whether the door watches for a hang-up is decided once, at start-up.
struct WatchCase {
  const char* name;
  const char* port;
  bool carrier;
  Events linkSetup;  // open, watch and notice calls, start to end
  friend void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }
};

class CarrierWatchAtStart : public Driver, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(CarrierWatchAtStart, SetOnlyWithAPortAndCarrier) {
  door.store.content = dropFileBytes(GetParam().port);
  door.link.setCarrier(GetParam().carrier);
  door.keyboard.press("\r");
  EXPECT_EQ(run().how, "end");
  EXPECT_EQ(door.trace.only({"open", "watch", "notice", "close"}), GetParam().linkSetup);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, CarrierWatchAtStart,
    ::testing::Values(
        WatchCase{"PortWithCarrier", "COM1", true,
                  {"open 1,8,2400", "watch 1", "notice on", "watch 2", "watch 1", "close"}},
        WatchCase{"PortWithoutCarrier", "com2:", false,
                  {"open 2,8,2400", "watch 1", "watch 1", "close"}},
        WatchCase{"NoPort", "COM0:", true, {"open 0,8,2400", "watch 1", "watch 1", "close"}}),
    testing::CaseName());

TEST_F(Driver, LocalRunAnsweredFromTheKeyboard) {
  door.store.content = dropFileBytes("COM0:");
  door.keyboard.press("1");  // typed while the menu was shown
  door.keyboard.press("\r");
  EXPECT_EQ(run().how, "end");
  EXPECT_EQ(door.link.delivered(), "");
  EXPECT_EQ(door.waiter.waits(), 0);
  EXPECT_EQ(door.store.content, dropFileBytes("COM0:", "2400", "8", "GR", "N"));
  EXPECT_EQ(tail(7), (Events{"save", "record color", "watch 1", "send \r\n", "line", "close", "end"}));
}

// A hang-up frees the node: the local screen says so alone, the drop file
// stays as it was, and the normal end's last blank line is not written.
struct HangUpCase {
  const char* name;
  std::function<void(FakeDoor&)> hangUp;
  Events outputEnd;  // the last of what both ends got
  friend void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }
};

class HangUp : public Driver, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUp, EndsThroughTheHandler) {
  door.store.content = dropFileBytes("COM1:");
  const Text before = *door.store.content;
  callerTypes({"2", "\r"});
  GetParam().hangUp(door);
  EXPECT_EQ(run().how, "end");
  const Events& want = GetParam().outputEnd;
  EXPECT_EQ(lastOf(door.trace.output(), want.size()), want);
  EXPECT_EQ(tail(2), (Events{"close", "end"}));
  EXPECT_EQ(door.store.writes, 0);
  EXPECT_EQ(door.store.content, before);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, HangUp,
    ::testing::Values(
        HangUpCase{"WhileTheReaderWaits",
                   [](FakeDoor& d) { d.link.beforeWaiting[1] = [&d] { d.link.dropCarrier(); }; },
                   {"send Mode 1,2 or Enter > ", "line Mode 1,2 or Enter > ", "clear",
                    CARRIER_LOST}},
        HangUpCase{"DuringTheTitle",  // sends: 1 the start's blank, 2 the pass's, 3 the title
                   [](FakeDoor& d) { d.link.beforeSend[3] = [&d] { d.link.dropCarrier(); }; },
                   {"clear", "send \r\n", "line", "send \r\n", "line",
                    "send Lorvane v1.02 (Lorvn02)\r\n", "clear", CARRIER_LOST}},
        HangUpCase{"DuringTheChoicesBlankLine",  // sends: 15 the echo of 2, 16 its line end
                   [](FakeDoor& d) { d.link.beforeSend[16] = [&d] { d.link.dropCarrier(); }; },
                   {"send 2", "write 2", "send \r\n", "clear", CARRIER_LOST}}),
    testing::CaseName());

TEST_F(Driver, HangUpAtTheLastLineEndIsANormalEnd) {
  door.store.content = dropFileBytes("COM1:");
  callerTypes({"2", "\r"});
  door.link.beforeSend[17] = [this] { door.link.dropCarrier(); };  // the normal end's blank
  EXPECT_EQ(run().how, "end");
  EXPECT_EQ(tail(7), (Events{"save", "record mono", "watch 1", "send \r\n", "line", "close", "end"}));
}

struct StartFailureCase {
  const char* name;
  std::optional<Text> dropFile;
  const char* message;
  friend void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailureAtStart : public Driver, public ::testing::WithParamInterface<StartFailureCase> {};

// The drop file is loaded before the door runs (main needs its line 1
// first); the door clears the screen, and only then does the load's failure,
// or one of the link settings' numbers, end it.
TEST_P(FailureAtStart, PropagatesBeforeTheLinkIsOpened) {
  door.store.content = GetParam().dropFile;
  EXPECT_EQ(failureOfRun(), GetParam().message);
  EXPECT_EQ(door.trace.events, (Events{"load", "clear"}));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, FailureAtStart,
    ::testing::Values(StartFailureCase{"NoDropFile", std::nullopt, "File not found"},
                      StartFailureCase{"DataBitsTooLarge", dropFileBytes("COM1", "2400", "32768"),
                                       "Overflow"},
                      StartFailureCase{"RateTypeMismatch", dropFileBytes("COM1", "1.5&", "8"),
                                       "Type mismatch"}),
    testing::CaseName());

TEST_F(Driver, AnswerThatDoesNotFitEndsBehindItsEcho) {
  door.store.content = dropFileBytes("COM1:");
  callerTypes({"32768", "\r"});
  EXPECT_EQ(failureOfRun(), "Overflow");
  EXPECT_EQ(lastOf(door.trace.output(), 2), (Events{"send 32768", "write 32768"}));
  EXPECT_EQ(door.store.writes, 0);
}

TEST_F(Driver, SaveFailurePropagates) {
  door.store.content = dropFileBytes("COM1:");
  door.store.failWrite = std::string(failure::DISK_FULL);
  callerTypes({"1", "\r"});
  EXPECT_EQ(failureOfRun(), "Disk full");
  EXPECT_EQ(tail(1), Events{"save"});
}

// The limits on waiting: at the inactivity limit, or when the time left in
// the call (DOOR.SYS line 18, counted from the door's start) is up, the door
// ends as after Enter alone.
namespace limits {

constexpr std::int64_t S = 1000;  // ms
const std::string WARNING = "send " + std::string(RETURN_WARNING) + "\r\n";

Text withSecondsLeft(std::string_view line18) {
  return testing::joinCrLf(testing::withLines(testing::numberedLines(), {{DROP_LINE_PORT, "COM1:"},
                                                                        {DROP_LINE_RATE, "2400"},
                                                                        {DROP_LINE_DATA_BITS, "8"},
                                                                        {DROP_LINE_SECONDS_LEFT, line18}}));
}

TEST_F(Driver, AtTheInactivityLimitTheDoorEndsAsAfterEnterAlone) {
  door.store.content = dropFileBytes("COM1:");
  const Text before = *door.store.content;
  const std::int64_t start = door.waiter.nowMs();
  try {
    door.ending([&] { runDoor(door.parts, load(), 200 * S); });
  } catch (const ProgramEnded& ended) {
    EXPECT_EQ(ended.how, "end");
  }
  EXPECT_EQ(door.waiter.nowMs() - start, 200 * S);
  EXPECT_EQ(door.store.writes, 0);
  EXPECT_EQ(door.store.content, before);
  EXPECT_EQ(lastOf(door.trace.output(), 10),
            joined({{"send \r\n", "line", WARNING, "line " + std::string(RETURN_WARNING)},
                    Events(MENU_PASS.end() - 2, MENU_PASS.end()),
                    BLANK,    // the mode choice's, as after Enter alone
                    BLANK}));  // the normal end's
  EXPECT_EQ(tail(5), (Events{"watch 1", "send \r\n", "line", "close", "end"}));
}

struct SecondsLeftCase {
  const char* name;
  const char* line18;
  std::int64_t idleMs;
  std::int64_t endsAtMs;  // NO_LIMIT: the door waits for ever
  bool warned;
  friend void PrintTo(const SecondsLeftCase& c, std::ostream* os) { *os << c.name; }
};

class SecondsLeft : public Driver, public ::testing::WithParamInterface<SecondsLeftCase> {};

TEST_P(SecondsLeft, EndTheDoorOnlyBelowTheInactivityLimit) {
  const SecondsLeftCase& c = GetParam();
  door.store.content = withSecondsLeft(c.line18);
  const std::int64_t start = door.waiter.nowMs();
  try {
    door.ending([&] { runDoor(door.parts, load(), c.idleMs); });
  } catch (const ProgramEnded& ended) {
    EXPECT_EQ(ended.how, "end");
  } catch (const testing::WaitedForever&) {
    EXPECT_EQ(c.endsAtMs, NO_LIMIT) << "no limit ended the wait";
    return;
  }
  EXPECT_EQ(door.waiter.nowMs() - start, c.endsAtMs);
  const Events output = door.trace.output();
  EXPECT_EQ(std::count(output.begin(), output.end(), WARNING), c.warned ? 1 : 0);
  EXPECT_EQ(door.store.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, SecondsLeft,
    ::testing::Values(SecondsLeftCase{"FiveSecondsBeforeItsTime", "20", 200 * S, 15 * S, true},
                      SecondsLeftCase{"AMinuteLeft", "60", 200 * S, 55 * S, true},
                      SecondsLeftCase{"FifteenOrLessHasNoWarning", "15", 200 * S, 10 * S, false},
                      SecondsLeftCase{"FiveOrLessEndsAtOnce", "5", 200 * S, 0, false},
                      SecondsLeftCase{"ZeroWaitsAMinute", "0", 200 * S, 60 * S, true},
                      SecondsLeftCase{"ZeroWithoutAnInactivityLimit", "0", NO_LIMIT, 60 * S, true},
                      SecondsLeftCase{"NotBelowTheLimit", "205", 200 * S, 200 * S, true},
                      SecondsLeftCase{"AnHour", "3600", 200 * S, 200 * S, true},
                      SecondsLeftCase{"Empty", "", 200 * S, 200 * S, true},
                      SecondsLeftCase{"Negative", "-30", 200 * S, 200 * S, true},
                      SecondsLeftCase{"NoNumber", "unknown", 200 * S, 200 * S, true},
                      SecondsLeftCase{"OverflowDoesNotEndTheDoor", "1E999", 200 * S, 200 * S, true},
                      SecondsLeftCase{"TypeMismatchDoesNotEndTheDoor", "99999%", 200 * S, 200 * S, true},
                      SecondsLeftCase{"WithoutAnInactivityLimit", "30", NO_LIMIT, 25 * S, true},
                      SecondsLeftCase{"NeitherLimit", "-1", NO_LIMIT, NO_LIMIT, false}),
    testing::CaseName());

// The time left counts from the door's start, across passes of the menu.
TEST_F(Driver, TheTimeLeftCountsFromTheStartAcrossPasses) {
  door.store.content = withSecondsLeft("65");
  const std::int64_t start = door.waiter.nowMs();
  door.waiter.thenAfter(20 * S, [this] { door.link.receive("3"); });
  door.waiter.then([this] { door.link.receive("\r"); });
  EXPECT_EQ(run().how, "end");
  EXPECT_EQ(door.waiter.nowMs() - start, 60 * S);
  EXPECT_EQ(door.store.writes, 1);  // the answer 3, out of range, writes the file as it stands
}

}  // namespace limits

}  // namespace
}  // namespace lorvane
