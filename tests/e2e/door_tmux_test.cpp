// The door on a real terminal (tmux): what the sysop sees, the keys, and the
// terminal as it was found afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "door/door_driver.h"
#include "e2e/harness.h"
#include "e2e/tmux.h"
#include "runtime/posix_program_ends.h"
#include "support/case_name.h"

namespace lorvane::e2e {
namespace {

// Runs the door in `node` under sh, noting the terminal settings before and
// after, the door's pid (door.pid) and the exit code, then waiting so the
// screen can still be read. `setUp` runs first (stty settings a board leaves
// on the line); `env` (assignments, each followed by a blank) goes before the
// door's command.
std::string doorCommand(const NodeDir& node, const std::string& setUp = "true", const std::string& env = "") {
  return "cd '" + node.path() + "' && " + setUp + " && stty -g > stty.before && " + env +
         "sh -c 'echo $$ > door.pid; exec \"$0\" \"$@\"' " + testing::targetShellCommand(LORVANE_BINARY) +
         "; echo \"exit=$?\" > exit.tmp; stty -g > stty.tmp; mv exit.tmp exit.code; "
         "mv stty.tmp stty.after; sleep 60";
}

bool waitForFile(const NodeDir& node, const char* name) {
  return eventually([&] { return node.exists(name); });
}

// The shell's command line that starts the door in the background and puts
// its pid in door.pid, whole once it is there.
std::string inTheBackground(const std::string& environment = "") {
  return environment + testing::targetShellCommand(LORVANE_BINARY) + " & echo $! > pid.tmp; mv pid.tmp door.pid";
}

// The door's pid, once the shell has put it in door.pid; -1 if it never does.
pid_t doorPid(const NodeDir& node) {
  if (!waitForFile(node, "door.pid")) return -1;
  return static_cast<pid_t>(std::stol(node.read("door.pid")));
}

bool waitForRow(Tmux& tmux, size_t index, const std::string& text) {
  return eventually([&] {
    auto rows = tmux.rows();
    return rows.size() > index && rows[index] == text;
  });
}

// Waits until the visible rows from `first` on are `want`.
bool waitForRows(Tmux& tmux, size_t first, const std::vector<std::string>& want) {
  return eventually([&] {
    auto rows = tmux.rows();
    return rows.size() >= first + want.size() &&
           std::equal(want.begin(), want.end(), rows.begin() + static_cast<long>(first));
  });
}

// Waits until the pane's terminal is raw (no line editing): the door in the
// foreground has taken it.
bool waitUntilTaken(Tmux& tmux) {
  const std::string paneTty = tmux.query("#{pane_tty}");
  const int terminal = ::open(paneTty.substr(0, paneTty.size() - 1).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  const bool taken = eventually(
      [&] {
        struct termios now {};
        return ::tcgetattr(terminal, &now) == 0 && (now.c_lflag & ICANON) == 0;
      },
      LONG_WAIT);
  ::close(terminal);
  return taken;
}

class DoorInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(DoorInTmux, FirstPassRowsKeysAndTerminalAsFound) {
  NodeDir node;
  node.write("DOOR.SYS", sampleFile("COM0:"));
  Tmux tmux(doorCommand(node));
  ASSERT_TRUE(tmux.waitForText(std::string(MENU_PROMPT).substr(0, 19))) << tmux.screen();

  auto rows = tmux.rows();
  ASSERT_GE(rows.size(), 15u);
  EXPECT_EQ(rows[0], "");
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(rows[2], BANNER_TITLE);
  EXPECT_EQ(rows[3], BANNER_CREDIT);
  EXPECT_EQ(rows[4], "");
  EXPECT_EQ(rows[5], BANNER_HOME_BOARD);
  EXPECT_EQ(rows[6], "");
  EXPECT_EQ(rows[7], "Choose Display Mode");
  EXPECT_EQ(rows[8], ".");
  EXPECT_EQ(rows[9], "1 - Color Graphics");
  EXPECT_EQ(rows[10], "2 - Mono Text");
  EXPECT_EQ(rows[11], "Enter - No Change");
  EXPECT_EQ(rows[12], ".");
  EXPECT_EQ(rows[13], "Mode 1,2 or Enter >");
  EXPECT_EQ(tmux.cursorRow(), 15);
  EXPECT_EQ(tmux.cursorColumn(), 1);

  // Ctrl-C, Ctrl-\ and Ctrl-Z reach the door as keys and are dropped.
  tmux.sendKeys({"C-c", "C-\\", "C-z"});
  tmux.sendKeys({"1"});
  ASSERT_TRUE(waitForRow(tmux, 14, "1")) << tmux.screen();
  // The Backspace key erases: a blank where the 1 was, echo on the next row.
  tmux.sendKeys({"BSpace"});
  EXPECT_TRUE(waitForRow(tmux, 14, "")) << tmux.screen();
  EXPECT_EQ(tmux.cursorRow(), 16);
  EXPECT_FALSE(node.exists("exit.code")) << "a signal key stopped the door";
  tmux.sendKeys({"2"});
  ASSERT_TRUE(waitForRow(tmux, 15, "2")) << tmux.screen();
  tmux.sendKeys({"Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();

  EXPECT_EQ(node.read("exit.code"), "exit=0\n");
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before"));
  auto lines = node.read("DOOR.SYS");
  EXPECT_NE(lines.find("\r\nNG\r\n"), std::string::npos);
}

// The screen keeps the size it was found at. In a smaller window it shows
// the rows that end at the cursor's, cut at the window's right edge; in a
// larger one it stands in the top left corner. Either way it is drawn whole.
TEST_F(DoorInTmux, ResizedWindowIsRedrawnWhole) {
  NodeDir node;
  node.write("DOOR.SYS", joinCrLf(sampleLines("COM0:")));
  Tmux tmux(doorCommand(node));
  ASSERT_TRUE(tmux.waitForText(std::string(MENU_PROMPT).substr(0, 19))) << tmux.screen();
  // What 30 columns show of a text, read back with trailing blanks trimmed.
  auto cut = [](std::string_view text) {
    std::string shown(text.substr(0, 30));
    return shown.erase(shown.find_last_not_of(' ') + 1);
  };
  // The twelve rows from the credit line down to the cursor's row.
  const std::vector<std::string> lastTwelve = {
      cut(BANNER_CREDIT),
      "",
      cut(BANNER_HOME_BOARD),
      "",
      "Choose Display Mode",
      ".",
      "1 - Color Graphics",
      "2 - Mono Text",
      "Enter - No Change",
      ".",
      "Mode 1,2 or Enter >",
      "",
  };

  ASSERT_TRUE(tmux.resize(30, 12));
  EXPECT_TRUE(waitForRows(tmux, 0, lastTwelve)) << tmux.screen();
  EXPECT_EQ(tmux.cursorRow(), 12);
  EXPECT_EQ(tmux.cursorColumn(), 1);

  // Out of range: the menu again, drawn as the window allows.
  tmux.sendKeys({"3"});
  tmux.sendKeys({"Enter"});
  ASSERT_TRUE(waitForRows(tmux, 0, lastTwelve)) << tmux.screen();
  EXPECT_EQ(tmux.cursorRow(), 12);

  ASSERT_TRUE(tmux.resize(100, 30));
  std::vector<std::string> grown = lastTwelve;
  grown[0] = BANNER_CREDIT;
  grown[2] = BANNER_HOME_BOARD;
  grown.insert(grown.end(), 6, "");  // the screen's bottom row, then the window's own
  EXPECT_TRUE(waitForRows(tmux, 12, grown)) << tmux.screen();
  EXPECT_EQ(tmux.rows()[2], "Choose Display Mode") << tmux.screen();  // the first pass, scrolled
  EXPECT_EQ(tmux.cursorRow(), 24);
  EXPECT_EQ(tmux.cursorColumn(), 1);

  tmux.sendKeys({"2"});
  ASSERT_TRUE(waitForRow(tmux, 23, "2")) << tmux.screen();
  tmux.sendKeys({"Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
  EXPECT_EQ(node.read("exit.code"), "exit=0\n");
  EXPECT_NE(node.read("DOOR.SYS").find("\r\nNG\r\n"), std::string::npos);
}

// The caller on the door's own terminal (a board's pty): every setting comes
// back exactly as found, hang-up on close included, since the door never
// closes that line itself.
TEST_F(DoorInTmux, CallerOnStdioGetsTheTerminalBackExactlyAsFound) {
  for (const char* hangUpOnClose : {"hupcl", "-hupcl"}) {
    SCOPED_TRACE(hangUpOnClose);
    NodeDir node;
    node.write("DOOR.SYS", joinCrLf(sampleLines("COM1:")));
    Tmux tmux(doorCommand(node, std::string("stty ") + hangUpOnClose));
    ASSERT_TRUE(tmux.waitForText(std::string(MENU_PROMPT).substr(0, 19))) << tmux.screen();
    tmux.sendKeys({"Enter"});
    ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
    EXPECT_EQ(node.read("exit.code"), "exit=0\n");
    EXPECT_EQ(node.read("stty.after"), node.read("stty.before"));
  }
}

// A door in the background of a job-control shell must not set the shell's
// terminal its own way, since the shell's fg keeps the settings it finds and
// puts them back once the door has ended; brought to the foreground (fg), it
// takes its terminal and answers as ever. Two ways into the background:
// started with `&`, or stopped in the foreground and sent on with `bg`.
struct BackgroundCase {
  const char* name;
  // Puts the door in the background, its pid in door.pid.
  void (*toBackground)(Tmux& tmux, const NodeDir& node);
  const char* fg;  // the shell's command that brings it to the foreground
};

void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }

void startedWithAmpersand(Tmux& tmux, const NodeDir&) { tmux.sendKeys({inTheBackground(), "Enter"}); }

void stoppedAndSentOnWithBg(Tmux& tmux, const NodeDir& node) {
  tmux.sendKeys({"sh -c 'echo $$ > door.pid; exec \"$0\" \"$@\"' " + testing::targetShellCommand(LORVANE_BINARY),
                 "Enter"});
  ASSERT_TRUE(tmux.waitForText(std::string(MENU_PROMPT).substr(0, 19))) << tmux.screen();
  const pid_t pid = static_cast<pid_t>(std::stol(node.read("door.pid")));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(tmux.waitForText("Stopped")) << tmux.screen();
  tmux.sendKeys({"bg", "Enter"});
}

class InTheBackground : public DoorInTmux, public ::testing::WithParamInterface<BackgroundCase> {};

TEST_P(InTheBackground, LeavesTheShellsTerminalAsFound) {
  const BackgroundCase& c = GetParam();
  NodeDir node;
  node.write("DOOR.SYS", sampleFile("COM0:"));
  Tmux tmux(std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"}, 80, 25);
  ASSERT_TRUE(tmux.started()) << tmux.startLog();
  tmux.sendKeys({"cd '" + node.path() + "' && stty -g > stty.before && clear", "Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.before")) << tmux.screen();
  c.toBackground(tmux, node);
  if (HasFatalFailure()) return;
  const pid_t pid = doorPid(node);
  ASSERT_GT(pid, 0) << tmux.screen();
  // Running behind the shell (continued, after bg), it waits for the answer.
  ASSERT_TRUE(waitUntilPolling(pid)) << tmux.screen();
  tmux.sendKeys({"stty -g > stty.tmp; mv stty.tmp stty.during", "Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.during")) << tmux.screen();
  EXPECT_EQ(node.read("stty.during"), node.read("stty.before"))
      << "the door in the background changed the shell's terminal";

  tmux.sendKeys({c.fg, "Enter"});
  ASSERT_TRUE(waitUntilTaken(tmux)) << "the door in the foreground did not take its terminal\n" << tmux.screen();
  // Taken, then waiting for the answer in front: a key typed now is its.
  ASSERT_TRUE(waitUntilPolling(pid)) << tmux.screen();
  tmux.sendKeys({"2"});
  tmux.sendKeys({"Enter"});
  tmux.sendKeys({"stty -g > stty.tmp; mv stty.tmp stty.after", "Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before")) << "the terminal was left changed";
  EXPECT_NE(node.read("DOOR.SYS").find("\r\nNG\r\n"), std::string::npos) << "the answer 2 was not taken";
}

INSTANTIATE_TEST_SUITE_P(Door, InTheBackground,
                         ::testing::Values(BackgroundCase{"started_with_ampersand", startedWithAmpersand, "fg"},
                                           BackgroundCase{"stopped_then_bg", stoppedAndSentOnWithBg,
                                                          "clear; fg"}),
                         testing::CaseName());

// The failure report's wait for a key, in the background of a job-control
// shell (started with `&`, no drop file): it leaves the shell's terminal as
// the shell has it and is not stopped for reading from behind. Brought to
// the foreground it takes the terminal and one key ends it; left behind, it
// ends by itself at the inactivity limit.
struct KeyWaitBehindCase {
  const char* name;
  const char* idleSeconds;  // LORVANE_IDLE_SECONDS for the door
  bool broughtToForeground;
};

void PrintTo(const KeyWaitBehindCase& c, std::ostream* os) { *os << c.name; }

class KeyWaitInTheBackground : public DoorInTmux, public ::testing::WithParamInterface<KeyWaitBehindCase> {};

TEST_P(KeyWaitInTheBackground, LeavesTheShellsTerminalAsFound) {
  const KeyWaitBehindCase& c = GetParam();
  NodeDir node;  // no drop file
  Tmux tmux(std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"}, 80, 25);
  ASSERT_TRUE(tmux.started()) << tmux.startLog();
  tmux.sendKeys({"cd '" + node.path() + "' && stty -g > stty.before && clear", "Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.before")) << tmux.screen();
  tmux.sendKeys({inTheBackground("LORVANE_IDLE_SECONDS=" + std::string(c.idleSeconds) + " "), "Enter"});
  const pid_t pid = doorPid(node);
  ASSERT_GT(pid, 0) << tmux.screen();
  ASSERT_TRUE(tmux.waitForText(std::string(HIT_ANY_KEY))) << tmux.screen();
  // Past the pause it waits for a key behind the shell; at a short limit it
  // may have come to its end already on a busy machine.
  ASSERT_TRUE(waitUntilPolling(pid) || (!c.broughtToForeground && !processRunning(pid))) << tmux.screen();
  tmux.sendKeys({"stty -g > stty.tmp; mv stty.tmp stty.during", "Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.during")) << tmux.screen();
  EXPECT_EQ(node.read("stty.during"), node.read("stty.before"))
      << "the key wait in the background changed the shell's terminal";
  EXPECT_NE(processState(pid), 'T') << "the key wait was stopped for reading from behind";

  if (c.broughtToForeground) {
    tmux.sendKeys({"fg; echo \"exit=$?\" > exit.tmp; mv exit.tmp exit.code", "Enter"});
    ASSERT_TRUE(waitUntilTaken(tmux)) << "the key wait in the foreground did not take its terminal\n"
                                      << tmux.screen();
    // Taken, the keys typed until then are thrown away: a key counts once
    // the door waits for it in front.
    ASSERT_TRUE(waitUntilPolling(pid)) << tmux.screen();
    tmux.sendKeys({"x"});
    ASSERT_TRUE(waitForFile(node, "exit.code")) << tmux.screen();
    EXPECT_EQ(node.read("exit.code"), "exit=0\n");
  } else {
    EXPECT_TRUE(eventually([&] { return !processRunning(pid); }, 30s)) << "the key wait did not end at its limit";
  }
  tmux.sendKeys({"stty -g > stty.tmp; mv stty.tmp stty.after", "Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before")) << "the terminal was left changed";
}

INSTANTIATE_TEST_SUITE_P(Door, KeyWaitInTheBackground,
                         ::testing::Values(KeyWaitBehindCase{"brought_to_the_foreground", "", true},
                                           KeyWaitBehindCase{"ends_at_its_limit_behind_the_shell", "3", false}),
                         testing::CaseName());

// LORVANE_COM1 naming the door's own terminal, as a sysop tries the serial
// road alone: that terminal is the caller's line and the one screen. The
// banner comes once, a key is echoed once, the answer is recorded, and the
// terminal is put back as found. However the terminal is named.
struct OwnTerminalCase {
  const char* name;
  const char* com1;  // as the shell expands it
};

void PrintTo(const OwnTerminalCase& c, std::ostream* os) { *os << c.name; }

class OwnTerminalAsCom1 : public DoorInTmux, public ::testing::WithParamInterface<OwnTerminalCase> {};

// What shows after the first row with `prompt`, blanks left out; "(twice)"
// when a later row has the prompt too.
std::string shownAfter(const std::vector<std::string>& rows, const std::string& prompt) {
  const auto has = [&](const std::string& row) { return row.find(prompt) != std::string::npos; };
  auto row = std::find_if(rows.begin(), rows.end(), has);
  if (row == rows.end()) return "(no prompt)";
  if (std::any_of(row + 1, rows.end(), has)) return "(twice)";
  std::string shown = row->substr(row->find(prompt) + prompt.size());
  while (++row != rows.end()) shown += *row;
  shown.erase(std::remove(shown.begin(), shown.end(), ' '), shown.end());
  return shown;
}

TEST_P(OwnTerminalAsCom1, OneScreenOneEchoAndTheAnswerRecorded) {
  NodeDir node;
  node.write("DOOR.SYS", sampleFile("COM1:"));
  Tmux tmux(doorCommand(node, "true", "LORVANE_COM1=" + std::string(GetParam().com1) + " "));
  const std::string prompt = std::string(MENU_PROMPT).substr(0, 19);
  ASSERT_TRUE(tmux.waitForText(prompt)) << tmux.screen();
  ASSERT_TRUE(waitUntilTaken(tmux)) << tmux.screen();
  tmux.sendKeys({"1"});
  EXPECT_TRUE(eventually([&] { return shownAfter(tmux.rows(), prompt) == "1"; }))
      << "not one echo of the key\n" << tmux.screen();
  tmux.sendKeys({"Enter"});
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();

  const std::vector<std::string> rows = tmux.rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::string(BANNER_TITLE)), 1) << tmux.screen();
  EXPECT_EQ(shownAfter(rows, prompt), "1") << tmux.screen();
  EXPECT_EQ(node.read("exit.code"), "exit=0\n");
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before"));
  EXPECT_EQ(node.read("DOOR.SYS"), afterAnswer(sampleLines("COM1:"), 1));
}

INSTANTIATE_TEST_SUITE_P(Door, OwnTerminalAsCom1,
                         ::testing::Values(OwnTerminalCase{"by_its_name", "$(tty)"},
                                           OwnTerminalCase{"as_the_controlling_terminal", "/dev/tty"},
                                           OwnTerminalCase{"through_a_descriptor", "/proc/self/fd/0"}),
                         testing::CaseName());

TEST_F(DoorInTmux, FailureWaitsForAKeyOnTheConsole) {
  NodeDir node;  // no drop file
  Tmux tmux(doorCommand(node));
  ASSERT_TRUE(tmux.waitForText("Hit any key to return to system")) << tmux.screen();
  const std::string screen = tmux.screen();
  // The screen shows the report's line ends as rows: the text after the first.
  EXPECT_NE(screen.find(reportOf("File not found").substr(2)), std::string::npos)
      << screen;
  // Past the pause the door sleeps in its wait for a key, not ended.
  ASSERT_TRUE(waitUntilPolling(doorPid(node))) << "the door does not wait for a key\n" << tmux.screen();
  EXPECT_FALSE(node.exists("exit.code")) << "did not wait for a key";
  tmux.sendKeys({"x"});
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
  EXPECT_EQ(node.read("exit.code"), "exit=0\n");
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before"));
}

}  // namespace
}  // namespace lorvane::e2e
