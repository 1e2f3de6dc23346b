/*
 * Pins the bytes and the order in which the console functions write to the caller and the local
 * screen. One table feeds two tests: the first compares the whole trace, the second drops the
 * carrier during the send and expects the hang-up ending in place of the local write.
 */
#include "door/two_way_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/door_driver.h"
#include "support/case_name.h"
#include "support/door_fakes.h"

namespace lorvane {
namespace {

using testing::FakeDoor;
using testing::ProgramEnded;
using Events = std::vector<std::string>;

struct ConsoleCase {
  const char* name;
  std::function<void(DoorParts&)> write;
  // The send must come first: the carrier test takes output.front() as the one event before the
  // ending.
  Events output;  // each send and each local write, in order
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
  // raw bytes.
  friend void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }
};

class ConsoleWrites : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleWrites, SendFirstThenLocalExactBytes) {
  FakeDoor door;
  door.openWatchingCarrier();
  GetParam().write(door.parts);
  EXPECT_EQ(door.trace.events, GetParam().output);
}

TEST_P(ConsoleWrites, CarrierLostInTheSendShowsNothingLocally) {
  FakeDoor door;
  door.openWatchingCarrier();
  // Sends count from 1, and each case makes just one, so the carrier drops inside it.
  door.link.beforeSend[1] = [&] { door.link.dropCarrier(); };
  try {
    door.endingAsTheDoor([&] { GetParam().write(door.parts); });
    FAIL() << "the send raised the notice and the console came back";
  } catch (const ProgramEnded& ended) {
    EXPECT_EQ(ended.how, "end");
  }
  // No local write follows the send: "send 12" is followed by "notice off", never by "write 12".
  EXPECT_EQ(door.trace.events, (Events{GetParam().output.front(), "notice off", "clear",
                                       "line Loss of Carrier has been detected.", "close", "end"}));
  // The trace records the attempted send, while delivered() shows that none of its bytes reached
  // the caller.
  EXPECT_EQ(door.link.delivered(), "");
}

// The case with a NUL gives its lengths, since a plain literal would stop at that byte: "send " is
// 5, a, NUL and 0xFF are 3, CR LF is 2, which makes 10.
INSTANTIATE_TEST_SUITE_P(
    TwoWayConsole, ConsoleWrites,
    ::testing::Values(
        ConsoleCase{"LineJoinsCrlfInOneSend",
                    [](DoorParts& p) { sayLine(p, "Choose Display Mode"); },
                    {"send Choose Display Mode\r\n", "line Choose Display Mode"}},
        ConsoleCase{"BlankIsCrlfAndALineEnd", [](DoorParts& p) { sayBlank(p); },
                    {"send \r\n", "line"}},
        ConsoleCase{"EmptyLineIsABlank", [](DoorParts& p) { sayLine(p, ""); },
                    {"send \r\n", "line"}},
        ConsoleCase{"PromptHasNoLineEndForTheCaller",
                    [](DoorParts& p) { sayPrompt(p, "Mode 1,2 or Enter > "); },
                    {"send Mode 1,2 or Enter > ", "line Mode 1,2 or Enter > "}},
        ConsoleCase{"BytesGoAsTheyAre",
                    [](DoorParts& p) { sayLine(p, std::string("a\0\xff", 3)); },
                    {std::string("send a\0\xff\r\n", 10), std::string("line a\0\xff", 8)}},
        ConsoleCase{"EchoLeavesBothCursorsBehindIt", [](DoorParts& p) { sayEcho(p, "12"); },
                    {"send 12", "write 12"}},
        ConsoleCase{"BothEndsInTheirOwnBytes",
                    [](DoorParts& p) { sayBoth(p, "\b", "\x1d \x1d"); },
                    {"send \b", "line \x1d \x1d"}}),
    testing::CaseName());

}  // namespace
}  // namespace lorvane
