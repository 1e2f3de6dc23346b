// The whole door, end to end: the real binary with the caller on a pty and the
// local side on pipes, byte for byte at both ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <ostream>
#include <thread>

#include <string>
#include <vector>

#include "door/door_driver.h"
#include "e2e/harness.h"

namespace lorvane::e2e {
namespace {

const std::string CR_LF = "\r\n";

std::vector<std::string> withLine(int number, std::string text);

// One pass of the menu as the caller receives it (a blank line first, the
// prompt without a line end).
std::string menuPass() {
  std::string s = CR_LF;
  s += std::string(BANNER_TITLE) + CR_LF;
  s += std::string(BANNER_CREDIT) + CR_LF;
  s += CR_LF;
  s += std::string(BANNER_HOME_BOARD) + CR_LF;
  s += CR_LF;
  for (auto line : MENU_LINES) s += std::string(line) + CR_LF;
  s += std::string(MENU_PROMPT);
  return s;
}

// The same pass on the plain local stream: the prompt gets a line end there.
std::string localPass() { return menuPass() + CR_LF; }

std::vector<std::string> splitCrLf(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = s.find(CR_LF, start)) != std::string::npos; start = at + 2) {
    lines.push_back(s.substr(start, at - start));
  }
  return lines;
}

// A node whose caller is on a pty the test holds, given to the door as COM1's
// device, while the door's own fd 0, 1 and 2 are pipes (the plain local stream).
struct DeviceRun {
  NodeDir node;
  Pty caller = Pty::open();
  std::string original;
  std::unique_ptr<Door> door;
  std::string callerSeen;

  explicit DeviceRun(std::vector<std::string> lines = sampleLines("COM1:")) {
    original = joinCrLf(lines);
    node.write("DOOR.SYS", original);
    DoorOptions o;
    o.road = Road::Pipes;
    o.env["LORVANE_COM1"] = caller.slaveName;
    door = std::make_unique<Door>(node, o);
  }
  bool callerWaitsFor(std::string_view needle) {
    return readUntil(caller.master, callerSeen, needle);
  }
  // Waits for the prompt and then for the door to be waiting for the answer:
  // what the caller types before that is thrown away, as on a real line.
  bool callerWaitsForPrompt(std::string_view needle) {
    return callerWaitsFor(needle) && waitUntilPolling(door->pid());
  }
  void callerTypes(std::string_view bytes) { writeAll(caller.master, bytes); }
};

TEST(DoorRun, WholeRunByteForByteAtBothEnds) {
  DeviceRun run;
  const std::string prompt(MENU_PROMPT);
  ASSERT_TRUE(run.callerWaitsForPrompt(prompt)) << run.callerSeen;
  // Each piece of typing waits for its echo, so the door judges it as one chunk.
  run.callerTypes("1");
  ASSERT_TRUE(run.callerWaitsFor(prompt + "1"));
  run.callerTypes("x");
  ASSERT_TRUE(run.callerWaitsFor(prompt + "1X"));
  run.callerTypes("\b");
  ASSERT_TRUE(run.callerWaitsFor(prompt + "1X\b"));
  run.callerTypes("\b");
  ASSERT_TRUE(run.callerWaitsFor(prompt + "1X\b\b"));
  run.callerTypes("\x1b[A");  // a cursor key from the caller's terminal: dropped whole
  // Let the door take it as one chunk before the next key.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(waitUntilPolling(run.door->pid()));
  run.callerTypes("2");
  ASSERT_TRUE(run.callerWaitsFor(prompt + "1X\b\b2"));
  run.callerTypes("\r");
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  readFor(run.caller.master, run.callerSeen, 200ms);

  EXPECT_EQ(run.callerSeen, CR_LF + menuPass() + "1X\b\b2" + CR_LF + CR_LF);
  const std::string localErase = std::string("\x1d\x20\x1d") + CR_LF;
  EXPECT_EQ(run.door->drainStdout(),
            CR_LF + localPass() + "1X" + localErase + localErase + "2" + CR_LF + CR_LF);

  auto want = sampleLines("COM1:");
  want[19] = "NG";
  want[38] = "Y";
  EXPECT_EQ(run.node.read("DOOR.SYS"), joinCrLf(want));
  EXPECT_EQ(run.node.entries(), std::vector<std::string>{"DOOR.SYS"});
  EXPECT_EQ(run.door->drainStderr(), "");
}

struct AnswerCase {
  const char* name;
  std::vector<std::string> typed;  // each piece sent after the previous one's effect
  int menus;                       // passes of the menu the caller sees
  const char* line20;
  const char* line39;
  bool written;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, DecideLinesMenusAndWrites) {
  const AnswerCase& c = GetParam();
  auto lines = sampleLines("COM1:");
  lines[1] = "2400.5";       // rounds to 2400
  lines.push_back("line 53, dropped by a rewrite");
  DeviceRun run(lines);
  std::string expectedCaller = CR_LF;
  int menusSeen = 0;
  for (const auto& piece : c.typed) {
    ++menusSeen;
    expectedCaller += menuPass();
    ASSERT_TRUE(run.callerWaitsForPrompt(expectedCaller)) << run.callerSeen;
    run.callerTypes(piece);
    if (piece != "\r" && piece != "\r\n" && piece != std::string("\r\0", 2)) {
      // The piece's echo and its answer's line end come before the next menu.
      std::string echo;
      for (char ch : piece) {
        if (ch != '\r') echo += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      expectedCaller += echo;
      ASSERT_TRUE(run.callerWaitsFor(expectedCaller)) << run.callerSeen;
      run.callerTypes("\r");
    }
    expectedCaller += CR_LF;
  }
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  readFor(run.caller.master, run.callerSeen, 200ms);
  EXPECT_EQ(run.callerSeen, expectedCaller + CR_LF);
  EXPECT_EQ(menusSeen, c.menus);

  const std::string now = run.node.read("DOOR.SYS");
  if (!c.written) {
    EXPECT_EQ(now, run.original);
  } else {
    auto want = lines;
    want.pop_back();
    want[19] = c.line20;
    want[38] = c.line39;
    EXPECT_EQ(now, joinCrLf(want));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Door, Answers,
    ::testing::Values(
        AnswerCase{"one", {"1"}, 1, "GR", "N", true},
        AnswerCase{"two_after_a_blank", {" 2"}, 1, "NG", "Y", true},
        AnswerCase{"half_goes_to_even", {"1.5"}, 1, "NG", "Y", true},
        AnswerCase{"enter_alone", {"\r"}, 1, "", "", false},
        AnswerCase{"not_a_number_is_no_change", {"x"}, 1, "", "", false},
        AnswerCase{"out_of_range_then_enter", {"3", "\r"}, 2, "GR", "N", true},
        AnswerCase{"negative_then_two", {"-1", "2"}, 2, "NG", "Y", true},
        AnswerCase{"telnet_enter_cr_lf", {"\r\n"}, 1, "", "", false},
        AnswerCase{"telnet_enter_cr_nul", {std::string("\r\0", 2)}, 1, "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoorRun, TelnetEnterEndsAnAnswer) {
  DeviceRun run;
  ASSERT_TRUE(run.callerWaitsForPrompt(std::string(MENU_PROMPT)));
  run.callerTypes("2");
  ASSERT_TRUE(run.callerWaitsFor(std::string(MENU_PROMPT) + "2"));
  run.callerTypes("\r\n");
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value()) << "a CR LF from the caller did not end the answer";
  EXPECT_EQ(splitCrLf(run.node.read("DOOR.SYS"))[19], "NG");
}

TEST(DoorRun, CallerHangingUpWhileWaitingFreesTheNode) {
  DeviceRun run;
  ASSERT_TRUE(run.callerWaitsFor(std::string(MENU_PROMPT)));
  ::close(run.caller.master);
  run.caller.master = -1;
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value()) << "the door kept the node after the caller hung up";
  EXPECT_TRUE(exitedZero(*status));
  std::string local = run.door->drainStdout();
  EXPECT_EQ(local.substr(local.size() - 36), "Loss of Carrier has been detected.\r\n");
  EXPECT_EQ(run.node.read("DOOR.SYS"), run.original);
}

// A device the door opened is closed by the door: closing it with hang-up on
// close set would hang up the caller the board still serves, so it is left off.
TEST(DoorRun, DeviceIsLeftWithoutHangUpOnClose) {
  NodeDir node;
  node.write("DOOR.SYS", joinCrLf(sampleLines("COM1:")));
  Pty caller = Pty::open();
  struct termios t {};
  ASSERT_EQ(::tcgetattr(caller.slave, &t), 0);
  t.c_cflag |= HUPCL;
  ASSERT_EQ(::tcsetattr(caller.slave, TCSANOW, &t), 0);
  DoorOptions o;
  o.road = Road::Pipes;
  o.env["LORVANE_COM1"] = caller.slaveName;
  Door door(node, o);
  std::string seen;
  ASSERT_TRUE(readUntil(caller.master, seen, std::string(MENU_PROMPT))) << seen;
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  writeAll(caller.master, "\r");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  ASSERT_EQ(::tcgetattr(caller.slave, &t), 0);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);
}

TEST(DoorRun, CallerOnStandardInputAndOutput) {
  NodeDir node;
  const std::string original = joinCrLf(sampleLines("COM1:"));
  node.write("door.sys", original);
  DoorOptions o;
  o.road = Road::PtyStdio;
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT))) << door.stdoutSeen;
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  door.send("1");
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT) + "1"));
  door.send("\r");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_EQ(door.drainStdout(), CR_LF + menuPass() + "1" + CR_LF + CR_LF);
  auto want = sampleLines("COM1:");
  want[19] = "GR";
  want[38] = "N";
  EXPECT_EQ(node.read("door.sys"), joinCrLf(want));
  EXPECT_EQ(node.entries(), std::vector<std::string>{"door.sys"});
}

TEST(DoorRun, CallerOnStdioNeverSeesAFailureReport) {
  // The caller on the door's own terminal: a drop file that fails before the
  // link opens still keeps the report (and the wait for a key) off that line.
  NodeDir node;
  const std::string original = joinCrLf(withLine(3, "32768"));
  node.write("DOOR.SYS", original);
  DoorOptions o;
  o.road = Road::PtyStdio;
  Door door(node, o);
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "waited for a key on the caller's line";
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_EQ(door.drainStdout().find("Overflow"), std::string::npos);
  EXPECT_EQ(door.drainStderr().find("\r\nOverflow in module LORVN02  at address "), 0u);
  EXPECT_EQ(node.read("DOOR.SYS"), original);
}

TEST(DoorRun, LocalRunOnPipesIsThePlainStream) {
  NodeDir node;
  node.write("DOOR.SYS", joinCrLf(sampleLines("COM0:")));
  Door door(node, DoorOptions{});
  ASSERT_TRUE(door.waitFor(localPass()));
  door.send("q\b2\r");  // keys one per cycle: q, erase, 2, Enter
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_EQ(door.drainStdout(),
            CR_LF + localPass() + "Q" + "\x1d\x20\x1d" + CR_LF + "2" + CR_LF + CR_LF);
  EXPECT_EQ(splitCrLf(node.read("DOOR.SYS"))[19], "NG");
}

TEST(DoorRun, LocalRunWithStandardInputAtEndWaitsWithoutSpinning) {
  NodeDir node;
  node.write("DOOR.SYS", joinCrLf(sampleLines("COM0:")));
  DoorOptions o;
  o.closeStdin = true;
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(localPass()));
  // Still waiting, as a keyboard with no keys would; then a board stops it.
  EXPECT_FALSE(door.wait(500ms).has_value());
  ::kill(door.pid(), SIGTERM);
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// What a failure shows: the report on the local side alone, nothing written.
struct FailureCase {
  const char* name;
  const char* dropFileName;  // nullptr: no drop file at all
  std::vector<std::string> lines;
  const char* typed;  // nullptr: fails before the menu
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, ReportOnTheLocalSideAndWriteNothing) {
  const FailureCase& c = GetParam();
  NodeDir node;
  std::string original;
  if (c.dropFileName != nullptr) {
    original = joinCrLf(c.lines);
    node.write(c.dropFileName, original);
  }
  Pty caller = Pty::open();
  DoorOptions o;
  o.env["LORVANE_COM1"] = caller.slaveName;
  Door door(node, o);
  std::string callerSeen;
  if (c.typed != nullptr) {
    ASSERT_TRUE(readUntil(caller.master, callerSeen, std::string(MENU_PROMPT)));
    ASSERT_TRUE(waitUntilPolling(door.pid()));
    writeAll(caller.master, c.typed);
    ASSERT_TRUE(readUntil(caller.master, callerSeen, std::string(MENU_PROMPT) + c.typed));
    writeAll(caller.master, "\r");
  }
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));

  const std::string report = std::string("\r\n") + c.message + " in module LORVN02  at address ";
  const std::string local = door.drainStdout();
  const size_t at = local.find(report);
  ASSERT_NE(at, std::string::npos) << local;
  EXPECT_GT(local.size(), at + report.size() + 2) << "no place named";
  EXPECT_EQ(local.substr(local.size() - 2), "\r\n");
  EXPECT_EQ(local.find("Hit any key"), std::string::npos) << "waited for a key off the console";

  readFor(caller.master, callerSeen, 200ms);
  EXPECT_EQ(callerSeen.find(c.message), std::string::npos) << "the caller saw the report";
  if (c.typed != nullptr) {
    EXPECT_EQ(callerSeen.substr(callerSeen.size() - std::string(c.typed).size()), c.typed)
        << "the caller got something after the echo";
  } else {
    EXPECT_EQ(callerSeen, "") << "the link was opened before the failure";
  }
  if (c.dropFileName != nullptr) {
    EXPECT_EQ(node.read(c.dropFileName), original);
    EXPECT_EQ(node.entries(), std::vector<std::string>{c.dropFileName});
  } else {
    EXPECT_TRUE(node.entries().empty());
  }
}

std::vector<std::string> withLine(int number, std::string text) {
  auto lines = sampleLines("COM1:");
  lines[static_cast<size_t>(number - 1)] = std::move(text);
  return lines;
}

std::vector<std::string> firstLines(size_t n) {
  auto lines = sampleLines("COM1:");
  lines.resize(n);
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Door, Failures,
    ::testing::Values(
        FailureCase{"no_drop_file", nullptr, {}, nullptr, "File not found"},
        FailureCase{"fifty_one_lines", "DOOR.SYS", firstLines(51), nullptr, "Input past end of file"},
        FailureCase{"data_bits_overflow", "DOOR.SYS", withLine(3, "32768"), nullptr, "Overflow"},
        FailureCase{"rate_type_mismatch", "DOOR.SYS", withLine(2, "2400.5%"), nullptr, "Type mismatch"},
        FailureCase{"line_too_long", "DOOR.SYS", withLine(10, std::string(40000, 'x')), nullptr,
                    "Out of string space"},
        FailureCase{"answer_overflow", "DOOR.SYS", sampleLines("COM1:"), "32768", "Overflow"},
        FailureCase{"answer_type_mismatch", "DOOR.SYS", sampleLines("COM1:"), "1.5%", "Type mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends up to `total` printable bytes as fast as the pty takes them, reading
// the echo meanwhile so neither side blocks, until told to stop.
void flood(int master, const std::atomic<bool>& stop, size_t total, std::string& echoed) {
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  const std::string block(4096, '7');
  size_t sent = 0;
  while (!stop) {
    pollfd p{master, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) echoed.append(buf, static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN) return;
    }
    if ((p.revents & POLLOUT) && sent < total) {
      ssize_t n = ::write(master, block.data(), std::min(block.size(), total - sent));
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLHUP | POLLERR)) return;
  }
}

TEST(DoorRun, CallerFloodEndsWithOutOfStringSpace) {
  DeviceRun run;
  ASSERT_TRUE(run.callerWaitsForPrompt(std::string(MENU_PROMPT)));
  std::string echoed;
  std::atomic<bool> stop{false};
  std::thread sender([&] { flood(run.caller.master, stop, 1 << 20, echoed); });
  auto status = run.door->wait(60s);
  stop = true;
  sender.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_NE(run.door->drainStdout().find("\r\nOut of string space in module LORVN02  at address "),
            std::string::npos);
  // At most a full answer and the one chunk whose append then failed.
  EXPECT_LE(echoed.size(), 2 * 32767u) << "echoed past the storage for texts";
  EXPECT_EQ(run.node.read("DOOR.SYS"), run.original);
}

}  // namespace
}  // namespace lorvane::e2e
