// The door with the programs a sysop has on the other end of the line:
// picocom on a pty pair that socat links (the door opens one end as COM1),
// driven in tmux as a person would type; and a TCP caller reaching the door
// that socat runs as a stdio door on a loopback port.
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "door/door_driver.h"
#include "e2e/harness.h"
#include "e2e/outside_programs.h"
#include "e2e/tmux.h"

namespace lorvane::e2e {
namespace {

/// Everything the caller must receive for one pass and the answer `key`: the
/// start's blank line, the banner, the menu, the prompt, the echo, the mode
/// choice's line end and the last one. The credit and home-board lines are
/// the door's own texts; the rest is spelled out here.
std::string wholeRunFor(char key) {
  std::string bytes = "\r\n\r\nLorvane v1.02 (Lorvn02)\r\n";
  bytes += std::string(BANNER_CREDIT) + "\r\n\r\n";
  bytes += std::string(BANNER_HOME_BOARD) + "\r\n\r\n";
  bytes +=
      "Choose Display Mode\r\n"
      ".\r\n"
      "1 - Color Graphics \r\n"
      "2 - Mono Text \r\n"
      "Enter - No Change\r\n"
      ".\r\n"
      "Mode 1,2 or Enter > ";
  bytes += key;
  bytes += "\r\n\r\n";
  return bytes;
}

/// Bytes made readable in failure messages: control bytes as escapes, a line
/// break after each LF.
std::string visible(std::string_view bytes) {
  std::string out;
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n\n";
    else if (c < 32 || c >= 127) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                                        std::string(1, "0123456789abcdef"[c & 15]);
    else out += static_cast<char>(c);
  }
  return out;
}

/// A board's drop file with `port` in line 1, bytes that must pass untouched
/// (a Latin-1 letter, a tab, blanks at both ends), and lines 20 and 39 as given.
std::vector<std::string> boardLines(std::string_view port, std::string line20, std::string line39) {
  std::vector<std::string> lines = sampleLines(port);
  lines[9] = "Caf\xe9 Caller\t";
  lines[19] = std::move(line20);
  lines[38] = std::move(line39);
  return lines;
}

/// The node holds DOOR.SYS alone (no temporary file left, the name kept), and
/// it is `lines`, each ending in CR LF, nothing else.
void expectDropFile(const NodeDir& node, const std::vector<std::string>& lines) {
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
  std::string bytes = node.read("DOOR.SYS");
  std::vector<std::string> found;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find("\r\n", at);
    found.push_back(bytes.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? bytes.size() : end + 2;
  }
  EXPECT_EQ(found, lines);
  EXPECT_TRUE(bytes == joinCrLf(lines)) << "not 52 lines each ending in CR LF:\n" << visible(bytes);
}

class TerminalProgramsTest : public ::testing::Test {
 protected:
  void requirePrograms(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      std::string path = findProgram(name);
      if (path.empty()) {
        missing_ = std::string(name) + " is not installed (scripts/install-deps installs it)";
        return;
      }
      paths_[name] = path;
    }
  }
  std::string path(const char* name) { return paths_[name]; }

  std::string missing_;
  std::map<std::string, std::string> paths_;
  NodeDir node_;     // the node directory: DOOR.SYS and nothing else
  NodeDir scratch_;  // ptys, sockets and logs of the helpers
};

// picocom as the caller on the other end of a pty pair: the door opens its end
// as COM1, the person at picocom sees the menu and answers 2 and Enter.
TEST_F(TerminalProgramsTest, PicocomOnALinkedPtyPairAnswersMonoText) {
  requirePrograms({"socat", "picocom", "tmux"});
  if (!missing_.empty()) GTEST_SKIP() << missing_;

  std::vector<std::string> lines = boardLines("COM1:", "GR", "N");
  node_.write("DOOR.SYS", joinCrLf(lines));
  std::string doorEnd = scratch_.file("door");
  std::string callerEnd = scratch_.file("caller");
  std::string callerLog = scratch_.file("picocom.log");

  Helper socat({path("socat"), "-d", "-d", "pty,raw,echo=0,link=" + doorEnd,
                "pty,raw,echo=0,link=" + callerEnd},
               scratch_.path(), scratch_.file("socat.log"));
  ASSERT_TRUE(waitForPath(doorEnd, socat) && waitForPath(callerEnd, socat))
      << "socat made no pty pair:\n" << socat.log();

  Tmux tmux(std::vector<std::string>{path("picocom"), "-q", "-b", "38400", "--logfile", callerLog,
                                     callerEnd},
            100, 30);
  ASSERT_TRUE(tmux.started()) << tmux.startLog();

  DoorOptions options;
  options.road = Road::Pipes;
  options.env = {{"LORVANE_COM1", doorEnd}};
  Door door(node_, options);

  ASSERT_TRUE(tmux.waitForText("Mode 1,2 or Enter >", LONG_WAIT))
      << "the caller never saw the prompt:\n" << tmux.screen();
  // A person reads the menu before typing; the test waits until the door waits.
  ASSERT_TRUE(waitUntilPolling(door.pid())) << "the door never waited for its answer";
  tmux.sendKeys({"2"});
  ASSERT_TRUE(tmux.waitForText("Mode 1,2 or Enter > 2", LONG_WAIT))
      << "no echo of 2 at the caller:\n" << tmux.screen();

  std::string seen = tmux.screen();
  EXPECT_NE(seen.find("Lorvane v1.02 (Lorvn02)\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Choose Display Mode\n.\n1 - Color Graphics\n2 - Mono Text\n"
                      "Enter - No Change\n.\nMode 1,2 or Enter > 2\n"),
            std::string::npos)
      << seen;

  tmux.sendKeys({"Enter"});
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door did not end after Enter";
  EXPECT_TRUE(exitedZero(*status));

  // Byte for byte what reached picocom, and where its cursor stands: two rows
  // below the echo, at the start of the row.
  std::string received;
  EXPECT_TRUE(waitForFileEnding(callerLog, "Mode 1,2 or Enter > 2\r\n\r\n", received))
      << visible(received);
  EXPECT_EQ(visible(received), visible(wholeRunFor('2')));
  seen = tmux.screen();
  std::vector<std::string> rows = tmux.rows();
  int echoRow = -1;  // counted from 1, as the cursor is
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == "Mode 1,2 or Enter > 2") echoRow = static_cast<int>(i) + 1;
  }
  EXPECT_EQ(std::make_pair(tmux.cursorColumn(), tmux.cursorRow()), std::make_pair(1, echoRow + 2))
      << seen;

  std::vector<std::string> expected = lines;
  expected[19] = "NG";
  expected[38] = "Y";
  expectDropFile(node_, expected);
}

// The door as a stdio door behind socat on a loopback port, a network caller
// whose terminal sends Enter as CR LF.
TEST_F(TerminalProgramsTest, TcpCallerBehindSocatAnswersColourWithCrLf) {
  requirePrograms({"socat"});
  if (!missing_.empty()) GTEST_SKIP() << missing_;
  // socat splits its command at spaces itself.
  std::string binary;
  for (const std::string& word : testing::targetCommand(LORVANE_BINARY)) {
    ASSERT_EQ(word.find_first_of(" ,:!\\'\""), std::string::npos)
        << "socat cannot run a door whose path holds these characters: " << word;
    binary += (binary.empty() ? "" : " ") + word;
  }

  std::vector<std::string> lines = boardLines("COM1:", "NG", "Y");
  node_.write("DOOR.SYS", joinCrLf(lines));

  // A port that was free may be taken before socat binds it: then try another.
  std::unique_ptr<Helper> socat;
  int caller = -1;
  for (int attempt = 0; attempt < 3 && caller < 0; ++attempt) {
    int port = freeLoopbackPort();
    ASSERT_GT(port, 0) << "no free loopback port";
    socat = std::make_unique<Helper>(
        std::vector<std::string>{path("socat"),
                                 "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                 "EXEC:" + binary + ",pty,raw,echo=0"},
        node_.path(), scratch_.file("socat.log"));
    caller = connectWhenListening(port, *socat);
  }
  ASSERT_GE(caller, 0) << "socat never listened:\n" << socat->log();

  std::string received;
  ASSERT_TRUE(readUntil(caller, received, "Mode 1,2 or Enter > "))
      << "the caller never saw the prompt: " << visible(received) << "\n" << socat->log();
  pid_t door = childOf(socat->pid());
  ASSERT_GT(door, 0) << "socat runs no door";
  ASSERT_TRUE(waitUntilPolling(door)) << "the door never waited for its answer";
  writeAll(caller, "1");
  ASSERT_TRUE(readUntil(caller, received, "Mode 1,2 or Enter > 1")) << visible(received);
  writeAll(caller, "\r\n");
  EXPECT_TRUE(readToEnd(caller, received, LONG_WAIT))
      << "the door did not end after CR LF: " << visible(received);
  ::close(caller);
  EXPECT_TRUE(socat->waitExit(LONG_WAIT));

  EXPECT_EQ(visible(received), visible(wholeRunFor('1')));
  EXPECT_EQ(socat->log().find(" in module LORVN02"), std::string::npos) << socat->log();
  std::vector<std::string> expected = lines;
  expected[19] = "GR";
  expected[38] = "N";
  expectDropFile(node_, expected);
}

}  // namespace
}  // namespace lorvane::e2e
