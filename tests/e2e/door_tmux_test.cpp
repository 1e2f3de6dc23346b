// The door on a real terminal (tmux): what the sysop sees, the keys, and the
// terminal as it was found afterwards.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "door/door_driver.h"
#include "e2e/harness.h"
#include "e2e/tmux.h"

namespace lorvane::e2e {
namespace {

// Runs the door in `node` under sh, noting the terminal settings before and
// after and the exit code, then waiting so the screen can still be read.
// `setUp` runs first (stty settings a board leaves on the line).
std::string doorCommand(const NodeDir& node, const std::string& setUp = "true") {
  return "cd '" + node.path() + "' && " + setUp + " && stty -g > stty.before && '" + LORVANE_BINARY +
         "'; echo \"exit=$?\" > exit.tmp; stty -g > stty.tmp; mv exit.tmp exit.code; "
         "mv stty.tmp stty.after; sleep 60";
}

bool waitForFile(const NodeDir& node, const char* name) {
  for (int i = 0; i < 200 && !node.exists(name); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return node.exists(name);
}

bool waitForRow(Tmux& tmux, size_t index, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    auto rows = tmux.rows();
    if (rows.size() > index && rows[index] == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class DoorInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(DoorInTmux, FirstPassRowsKeysAndTerminalAsFound) {
  NodeDir node;
  node.write("DOOR.SYS", joinCrLf(sampleLines("COM0:")));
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

TEST_F(DoorInTmux, FailureWaitsForAKeyOnTheConsole) {
  NodeDir node;  // no drop file
  Tmux tmux(doorCommand(node));
  ASSERT_TRUE(tmux.waitForText("Hit any key to return to system")) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_NE(screen.find("File not found in module LORVN02  at address "), std::string::npos)
      << screen;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(node.exists("exit.code")) << "did not wait for a key";
  tmux.sendKeys({"x"});
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
  EXPECT_EQ(node.read("exit.code"), "exit=0\n");
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before"));
}

}  // namespace
}  // namespace lorvane::e2e
