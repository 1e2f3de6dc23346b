// The choice kept in WWIV's user record by the real binary: LORVANE_BOARD
// names the board; the caller's record changes after answer 1 or 2 and at
// no other end; a refusal leaves user.lst and the exit code as they were
// and is said on standard error, never on the caller's line; without the
// setting the door never opens the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/fault_tools.h"
#include "e2e/harness.h"
#include "runtime/posix_fd.h"
#include "support/case_name.h"
#include "support/wwiv_users.h"

namespace lorvane::e2e {
namespace {

using lorvane::Descriptor;

using testing::WWIV_CALLER;
using testing::wwivDropLines;
using testing::wwivUserFile;
using testing::wwivWithStatus;

// Every bit a mode changes, and neighbouring ones.
constexpr std::uint32_t CALLER_ALL = 0x1 | 0x2 | 0x100 | 0x8000 | 0x20 | 0x4 | 0x200 | 0x80000000;
constexpr std::uint32_t CALLER_NONE = 0x20 | 0x4 | 0x200 | 0x80000000;
constexpr std::string_view LEFT_AS_IT_WAS = "lorvane: the caller's WWIV record is left as it was: ";

// A node directory with DOOR.SYS naming the caller of a WWIV data directory
// of its own, which holds user.lst.
struct WwivNode {
  NodeDir node;
  NodeDir data;
  std::vector<std::string> lines;
  std::string userFile;

  explicit WwivNode(std::uint32_t callerStatus,
                    std::string_view port = "COM0:", std::string_view alias = "Caller One")
      : lines(wwivDropLines(sampleLines(port), data.path(), "2", alias)),
        userFile(wwivUserFile(callerStatus)) {
    node.write("DOOR.SYS", joinCrLf(lines));
    data.write("user.lst", userFile);
  }
};

DoorOptions withBoard(std::string_view value) {
  DoorOptions o;
  o.env["LORVANE_BOARD"] = std::string(value);
  return o;
}

struct AnswerCase {
  const char* name;
  std::uint32_t found;
  const char* typed;
  int answer;            // 0: DOOR.SYS as it was
  std::uint32_t wanted;  // the caller's sysstatus after
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class KeptInTheRecord : public FaultTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(KeptInTheRecord, OnlyTheCallersBitsChange) {
  const AnswerCase& c = GetParam();
  WwivNode wwiv(c.found);
  Ended e = runLocal(wwiv.node, c.typed, withBoard("wwiv"));
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.errors, "");
  EXPECT_EQ(wwiv.data.read("user.lst"), wwivWithStatus(wwiv.userFile, WWIV_CALLER, c.wanted));
  EXPECT_EQ(wwiv.node.read("DOOR.SYS"),
            c.answer == 0 ? joinCrLf(wwiv.lines) : afterAnswer(wwiv.lines, c.answer));
}

INSTANTIATE_TEST_SUITE_P(
    Wwiv, KeptInTheRecord,
    ::testing::Values(AnswerCase{"mono_text", CALLER_ALL, "2\r", 2,
                                 CALLER_ALL & ~std::uint32_t{0x8003}},
                      AnswerCase{"color_graphics", CALLER_NONE, "1\r", 1, CALLER_NONE | 0x103},
                      AnswerCase{"enter_alone", CALLER_ALL, "\r", 0, CALLER_ALL},
                      AnswerCase{"out_of_range_then_enter", CALLER_ALL, "3\r\r", 0, CALLER_ALL}),
    testing::CaseName());

// A caller who hangs up at the prompt: nothing recorded anywhere.
TEST(WwivRecord, AHangUpLeavesItAsItWas) {
  WwivNode wwiv(CALLER_ALL, "COM1:");
  DoorOptions o = withBoard("wwiv");
  o.road = Road::PtyStdio;
  Door door(wwiv.node, o);
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT))) << door.stdoutSeen;
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  door.hangUp();
  const auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_EQ(wwiv.data.read("user.lst"), wwiv.userFile);
  EXPECT_EQ(wwiv.node.read("DOOR.SYS"), joinCrLf(wwiv.lines));
}

// A refusal is no failure: DOOR.SYS holds the answer, the exit code is 0,
// user.lst is as it was, one line on standard error says why.
TEST(WwivRecord, ARefusalIsSaidAndChangesNothingElse) {
  struct Case {
    const char* name;
    std::string_view alias;
    bool lockHeld;
    const char* said;
  };
  const Case cases[] = {
      {"another name", "SYSOP", false, "is named 'CALLER ONE', not DOOR.SYS line 36's 'SYSOP'"},
      {"the board's lock held", "Caller One", true, "user.lst stayed locked for 1000 ms"},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WwivNode wwiv(CALLER_ALL, "COM0:", c.alias);
    Descriptor held(c.lockHeld ? ::open(wwiv.data.file("user.lst").c_str(), O_RDWR | O_CLOEXEC)
                               : -1);
    if (c.lockHeld) {
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    }
    // The wait for the lock must end by itself: finish's ceiling is many
    // times the door's one second.
    Ended e = runLocal(wwiv.node, "2\r", withBoard("wwiv"));
    ASSERT_TRUE(endedCleanly(e));
    EXPECT_EQ(wwiv.data.read("user.lst"), wwiv.userFile);
    EXPECT_EQ(wwiv.node.read("DOOR.SYS"), afterAnswer(wwiv.lines, 2));
    EXPECT_TRUE(e.errors.starts_with(LEFT_AS_IT_WAS)) << e.errors;
    EXPECT_NE(e.errors.find(c.said), std::string::npos) << e.errors;
    EXPECT_TRUE(e.errors.ends_with("\n")) << e.errors;
    EXPECT_EQ(e.local.find("WWIV"), std::string::npos) << e.local;
  }
}

// A board that puts the caller on fds 0, 1 and 2: the refusal goes to the
// system log alone, nothing of it to the caller.
TEST(WwivRecord, ARefusalNeverReachesTheCallersLine) {
  WwivNode wwiv(CALLER_ALL, "COM1:", "SYSOP");
  DoorOptions o = withBoard("wwiv");
  o.road = Road::PtyStdio;
  o.errorsOnPty = true;
  Door door(wwiv.node, o);
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT))) << door.stdoutSeen;
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  door.send("2");
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT) + "2"));
  door.send("\r");
  const auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  const std::string line = door.stdoutSeen + door.drainStdout();
  EXPECT_NE(line.find(std::string(MENU_PROMPT) + "2"), std::string::npos) << line;
  EXPECT_EQ(line.find("WWIV"), std::string::npos) << line;
  EXPECT_EQ(wwiv.data.read("user.lst"), wwiv.userFile);
  EXPECT_EQ(wwiv.node.read("DOOR.SYS"), afterAnswer(wwiv.lines, 2));
}

// The names of the entries of a directory watched by inotify that anything
// opened, read or changed, from the events waiting.
std::vector<std::string> touched(int watch) {
  std::vector<std::string> names;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return names;
    for (ssize_t at = 0; at < n;) {
      struct inotify_event event {};
      std::memcpy(&event, buffer + at, sizeof event);
      // The name (NUL-padded) follows the event's fixed part.
      const char* name = buffer + at + sizeof event;
      names.emplace_back(event.len > 0 ? std::string(name) : std::string("."));
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

// Unset, empty or unknown: user.lst is never opened (watched by inotify,
// which sees the door's own open when it is set); an unknown value is said,
// naming the values known.
TEST(WwivRecord, WithoutTheSettingUserLstIsNeverOpened) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool opened;
    const char* said;
  };
  const Case cases[] = {
      {"unset", {}, false, ""},
      {"empty", {{"LORVANE_BOARD", ""}}, false, ""},
      {"unknown",
       {{"LORVANE_BOARD", "mystic"}},
       false,
       "lorvane: LORVANE_BOARD='mystic' names no board the door knows (known: wwiv); "
       "the choice is kept in DOOR.SYS alone\n"},
      {"wwiv", {{"LORVANE_BOARD", "wwiv"}}, true, ""},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WwivNode wwiv(CALLER_ALL);
    const Descriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(watch.get(), 0);
    ASSERT_GE(::inotify_add_watch(watch.get(), wwiv.data.path().c_str(), IN_ALL_EVENTS), 0);
    DoorOptions o;
    o.env = c.env;
    Ended e = runLocal(wwiv.node, "2\r", o);
    ASSERT_TRUE(endedCleanly(e));
    EXPECT_EQ(e.errors, c.said);
    EXPECT_EQ(wwiv.node.read("DOOR.SYS"), afterAnswer(wwiv.lines, 2));
    const std::vector<std::string> names = touched(watch.get());
    if (c.opened) {
      EXPECT_NE(std::find(names.begin(), names.end(), "user.lst"), names.end());
    } else {
      EXPECT_EQ(names, std::vector<std::string>{});
      EXPECT_EQ(wwiv.data.read("user.lst"), wwiv.userFile);
    }
  }
}

}  // namespace
}  // namespace lorvane::e2e
