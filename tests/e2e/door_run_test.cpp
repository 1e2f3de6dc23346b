// The whole door, end to end: the real binary with the caller on a pty and the
// local side on pipes, byte for byte at both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include <string>
#include <vector>

#include "door/answer_limits.h"
#include "door/door_driver.h"
#include "e2e/harness.h"
#include "runtime/command_line.h"
#include "runtime/posix_program_ends.h"
#include "support/case_name.h"
#include "support/small_disk.h"

namespace lorvane::e2e {
namespace {

std::vector<std::string> withLine(int number, std::string text) {
  return sampleWithLine("COM1:", number, std::move(text));
}

// The menu pass on the plain local stream: the prompt gets a line end there.
std::string localPass() { return callerMenuPass() + CR_LF; }

std::vector<std::string> splitCrLf(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = s.find(CR_LF, start)) != std::string::npos; start = at + 2) {
    lines.push_back(s.substr(start, at - start));
  }
  return lines;
}

TEST(DoorRun, WholeRunByteForByteAtBothEnds) {
  Call run(false);
  const std::string prompt(MENU_PROMPT);
  ASSERT_TRUE(run.waitForPrompt(prompt)) << run.seen;
  // Each piece of typing waits for its echo, so the door judges it as one chunk.
  run.type("1");
  ASSERT_TRUE(run.waitFor(prompt + "1"));
  run.type("x");
  ASSERT_TRUE(run.waitFor(prompt + "1X"));
  run.type("\b");
  ASSERT_TRUE(run.waitFor(prompt + "1X\b"));
  run.type("\b");
  ASSERT_TRUE(run.waitFor(prompt + "1X\b\b"));
  // A cursor key from the caller's terminal: dropped whole, once the door
  // has taken it as one chunk before the next key.
  const std::int64_t before = testing::bytesRead(run.door->pid());
  run.type("\x1b[A");
  ASSERT_TRUE(waitUntilTaken(run.door->pid(), before, 3));
  run.type("2");
  ASSERT_TRUE(run.waitFor(prompt + "1X\b\b2"));
  run.type("\r");
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  readFor(run.device.master, run.seen, 200ms);

  EXPECT_EQ(run.seen, CR_LF + callerMenuPass() + "1X\b\b2" + CR_LF + CR_LF);
  const std::string localErase = std::string("\x1d\x20\x1d") + CR_LF;
  EXPECT_EQ(run.door->drainStdout(),
            CR_LF + localPass() + "1X" + localErase + localErase + "2" + CR_LF + CR_LF);

  EXPECT_EQ(run.node.read("DOOR.SYS"), afterAnswer(sampleLines("COM1:"), 2));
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
  Call run(false, false, lines);
  std::string expectedCaller = CR_LF;
  int menusSeen = 0;
  for (const auto& piece : c.typed) {
    ++menusSeen;
    expectedCaller += callerMenuPass();
    ASSERT_TRUE(run.waitForPrompt(expectedCaller)) << run.seen;
    run.type(piece);
    if (piece != "\r" && piece != "\r\n" && piece != std::string("\r\0", 2)) {
      // The piece's echo and its answer's line end come before the next menu.
      std::string echo;
      for (char ch : piece) {
        if (ch != '\r') echo += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      expectedCaller += echo;
      ASSERT_TRUE(run.waitFor(expectedCaller)) << run.seen;
      run.type("\r");
    }
    expectedCaller += CR_LF;
  }
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  readFor(run.device.master, run.seen, 200ms);
  EXPECT_EQ(run.seen, expectedCaller + CR_LF);
  EXPECT_EQ(menusSeen, c.menus);

  const std::string now = run.node.read("DOOR.SYS");
  if (!c.written) {
    EXPECT_EQ(now, run.oldFile);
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
    testing::CaseName());

TEST(DoorRun, TelnetEnterEndsAnAnswer) {
  Call run(false);
  ASSERT_TRUE(run.waitForPrompt(std::string(MENU_PROMPT)));
  run.type("2");
  ASSERT_TRUE(run.waitFor(std::string(MENU_PROMPT) + "2"));
  run.type("\r\n");
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value()) << "a CR LF from the caller did not end the answer";
  EXPECT_EQ(splitCrLf(run.node.read("DOOR.SYS"))[19], "NG");
}

TEST(DoorRun, CallerHangingUpWhileWaitingFreesTheNode) {
  Call run(false);
  ASSERT_TRUE(run.waitFor(std::string(MENU_PROMPT)));
  run.hangUp();
  auto status = run.door->wait();
  ASSERT_TRUE(status.has_value()) << "the door kept the node after the caller hung up";
  EXPECT_TRUE(exitedZero(*status));
  std::string local = run.door->drainStdout();
  EXPECT_EQ(local.substr(local.size() - 36), "Loss of Carrier has been detected.\r\n");
  EXPECT_EQ(run.node.read("DOOR.SYS"), run.oldFile);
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
  const std::string original = sampleFile("COM1:");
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
  EXPECT_EQ(door.drainStdout(), CR_LF + callerMenuPass() + "1" + CR_LF + CR_LF);
  EXPECT_EQ(node.read("door.sys"), afterAnswer(sampleLines("COM1:"), 1));
  EXPECT_EQ(node.entries(), std::vector<std::string>{"door.sys"});
}

// A board that starts the door in the node's directory under a pty it
// relays, having written door.sys in lower case with LF line ends and line 1
// COM1 without a colon, and that passes Enter on as CR NUL in one piece.
TEST(DoorRun, LowerCaseLfOnlyDropFileOnStdioWithEnterAsCrNul) {
  NodeDir node;
  auto lines = sampleLines("COM1");
  std::string lfOnly;
  for (const auto& line : lines) lfOnly += line + "\n";
  node.write("door.sys", lfOnly);
  DoorOptions o;
  o.road = Road::PtyStdio;
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT))) << door.stdoutSeen;
  door.send("2");
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT) + "2"));
  door.send(std::string("\r\0", 2));
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "CR NUL did not end the answer";
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_EQ(door.drainStdout(), CR_LF + callerMenuPass() + "2" + CR_LF + CR_LF);
  lines[19] = "NG";
  lines[38] = "Y";
  EXPECT_EQ(node.read("door.sys"), joinCrLf(lines));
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
  EXPECT_EQ(door.drainStderr().find(reportOf("Overflow")), 0u);
  EXPECT_EQ(node.read("DOOR.SYS"), original);
}

// A board that puts the caller's pty on fds 0, 1 and 2: standard error is
// the caller's own line, so a report there would reach the caller. It goes
// to the system log alone; the door ends as after any failure.
TEST(DoorRun, CallerOnAllThreeDescriptorsNeverSeesAFailureReport) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* answer;  // typed after the prompt; nullptr: the load fails first
  };
  const Case cases[] = {
      {"line 3 overflows", withLine(3, "32768"), nullptr},
      {"the answer overflows", sampleLines("COM1:"), "32768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir node;
    const std::string original = joinCrLf(c.lines);
    node.write("DOOR.SYS", original);
    DoorOptions o;
    o.road = Road::PtyStdio;
    o.errorsOnPty = true;
    Door door(node, o);
    if (c.answer != nullptr) {
      ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT))) << door.stdoutSeen;
      ASSERT_TRUE(waitUntilPolling(door.pid()));
      door.send(c.answer);
      ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT) + c.answer));
      door.send("\r");
    }
    auto status = door.wait();
    ASSERT_TRUE(status.has_value()) << "waited for a key on the caller's line";
    EXPECT_TRUE(exitedZero(*status));
    const std::string seen = door.drainStdout();
    EXPECT_EQ(seen.find("Overflow"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(" in module "), std::string::npos) << seen;
    EXPECT_EQ(node.read("DOOR.SYS"), original);
  }
}

// The report as the system log receives it: the door runs in a mount
// namespace of its own whose /dev holds only "log", a datagram socket the
// test reads, so the real syslog(3) of the static door is what is seen.
TEST(DoorRun, EveryFailureReportReachesTheSystemLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the door's own needs root";
  struct Case {
    const char* name;
    bool dropFile;      // DOOR.SYS on the stdio road with line 3 overflowing
    std::string logged;  // the message's text, after "lorvane[pid]: "
    bool onStdout;       // the report also on standard output
  };
  const Case cases[] = {
      {"a local run, no drop file: also on standard output", false,
       "File not found in module LORVN02  at address loadDropFile", true},
      {"the caller on fds 0, 1 and 2: in the log alone", true,
       "Overflow in module LORVN02  at address ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir node;
    NodeDir logDir;
    const std::string socketPath = logDir.file("log");
    const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(log, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(log, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    if (c.dropFile) node.write("DOOR.SYS", joinCrLf(withLine(3, "32768")));
    DoorOptions o;
    o.road = c.dropFile ? Road::PtyStdio : Road::Pipes;
    o.errorsOnPty = c.dropFile;
    o.beforeExec = [path = socketPath.c_str()] {
      // The exit code 125 tells that no namespace could be had here, 124
      // that / is no mount point to make private.
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(125);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(errno == EINVAL ? 124 : 125);
      if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) ::_exit(125);
      const int mountPoint = ::open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (mountPoint < 0 || ::close(mountPoint) != 0 ||
          ::mount(path, "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(125);
      }
    };
    Door door(node, o);
    auto status = door.wait();
    ASSERT_TRUE(status.has_value());
    if (WIFEXITED(*status) && (WEXITSTATUS(*status) == 125 || WEXITSTATUS(*status) == 124)) {
      ::close(log);
      GTEST_SKIP() << "no mount namespace can be made here"
                   << (WEXITSTATUS(*status) == 124 ? ": " + testing::whyNoPrivateMount(EINVAL) : "");
    }
    EXPECT_TRUE(exitedZero(*status));
    std::string got;
    readFor(log, got, 200ms);  // the door has ended: its line waits already
    ::close(log);
    // <11>: facility user (8), priority error (3); then the time and the tag.
    EXPECT_EQ(got.rfind("<11>", 0), 0u) << got;
    const std::string tag = "lorvane[" + std::to_string(door.pid()) + "]: ";
    const size_t at = got.find(tag);
    ASSERT_NE(at, std::string::npos) << got;
    const std::string text = got.substr(at + tag.size());
    EXPECT_EQ(text.rfind(c.logged, 0), 0u) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "one line, no line ends";
    const std::string out = door.drainStdout();
    EXPECT_EQ(out.find(c.logged) != std::string::npos, c.onStdout) << out;
  }
}

// No drop file to tell the road by: the report goes to standard output, here
// a terminal with output processing on, and must arrive byte for byte
// (CR LF, not CR CR LF), as the wait for a key and its line end do.
TEST(DoorRun, ReportOnATerminalIsExactBytes) {
  NodeDir node;
  DoorOptions o;
  o.road = Road::PtyStdio;
  Door door(node, o);
  const std::string shown = std::string("\r\nFile not found in module LORVN02  at address ");
  ASSERT_TRUE(door.waitFor(HIT_ANY_KEY)) << door.stdoutSeen;
  const size_t at = door.stdoutSeen.find(shown);
  ASSERT_NE(at, std::string::npos) << door.stdoutSeen;
  const std::string report = door.stdoutSeen.substr(at);
  EXPECT_EQ(report.find("\r\r"), std::string::npos) << report;
  const size_t end = report.find(CR_LF, shown.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(report.substr(end), CR_LF + CR_LF + std::string(HIT_ANY_KEY));
  const std::string before = door.stdoutSeen;
  // Past the pause, in which keys are thrown away: the door sleeps in its wait.
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  door.send("x");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_EQ(door.drainStdout(), before + CR_LF) << "the key was echoed, or a line end changed";
  EXPECT_TRUE(node.entries().empty());
}

TEST(DoorRun, LocalRunOnPipesIsThePlainStream) {
  NodeDir node;
  node.write("DOOR.SYS", sampleFile("COM0:"));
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

// How often DOOR.SYS in `watch`'s directory was opened, by the events queued.
int opensOfTheDropFile(int watch) {
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      // Each event starts aligned for inotify_event; copied out all the same,
      // so that no cast raises the alignment the compiler knows of.
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      const char* name = events + at + sizeof event;
      const bool named = event.len > 0 && std::string(name) == "DOOR.SYS";
      if (named && (event.mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  return opens;
}

// The drop file is read once in a run, on every road: the one load gives
// both the caller's road and the file the door runs with (Enter alone writes
// nothing, so nothing else opens it).
TEST(DoorRun, TheDropFileIsOpenedOnceInARun) {
  struct Case {
    const char* name;
    const char* port;
    Road road;
  };
  const Case cases[] = {{"local", "COM0:", Road::Pipes}, {"stdio", "COM1:", Road::PtyStdio}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir node;
    node.write("DOOR.SYS", sampleFile(c.port));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, node.path().c_str(), IN_OPEN), 0) << std::strerror(errno);
    DoorOptions o;
    o.road = c.road;
    Door door(node, o);
    ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT))) << door.stdoutSeen;
    ASSERT_TRUE(waitUntilPolling(door.pid()));
    door.send("\r");
    auto status = door.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exitedZero(*status));
    EXPECT_EQ(opensOfTheDropFile(watch), 1);
    ::close(watch);
  }
}

// A local run whose keyboard passes the sysop's line with LF for Enter (a
// board's line-mode console, a pipe; a terminal typing Ctrl-J): the answer
// counts.
TEST(DoorRun, LocalEnterAsLineFeedAnswers) {
  for (Road road : {Road::Pipes, Road::PtyStdio}) {
    SCOPED_TRACE(road == Road::Pipes ? "keyboard on a pipe" : "keyboard on a terminal");
    NodeDir node;
    node.write("DOOR.SYS", sampleFile("COM0:"));
    DoorOptions o;
    o.road = road;
    Door door(node, o);
    // The terminal's screen draws no trailing blank.
    ASSERT_TRUE(door.waitFor("Mode 1,2 or Enter >")) << door.stdoutSeen;
    ASSERT_TRUE(waitUntilPolling(door.pid()));
    door.send("2\n");
    auto status = door.wait();
    EXPECT_TRUE(status.has_value()) << "LF did not end the answer";
    if (status) {
      EXPECT_TRUE(exitedZero(*status));
    }
    EXPECT_EQ(node.read("DOOR.SYS"), afterAnswer(sampleLines("COM0:"), 2));
  }
}

// Nothing can ever answer: no usable caller's line (a local run, a device
// that cannot be opened) and a keyboard at its end or closed. The door ends
// as after Enter alone: nothing written, exit code 0, and one line on
// standard error saying why.
struct NothingCase {
  const char* name;
  const char* port;    // drop-file line 1
  const char* device;  // LORVANE_COM1, or nullptr
  bool closeStdin;     // fd 0 a pipe whose writer has gone
  void (*beforeExec)();
};

void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

class NothingCanAnswer : public ::testing::TestWithParam<NothingCase> {};

TEST_P(NothingCanAnswer, EndsAsAfterEnterAloneAndSaysWhy) {
  const NothingCase& c = GetParam();
  NodeDir node;
  const std::string original = joinCrLf(sampleLines(c.port));
  node.write("DOOR.SYS", original);
  DoorOptions o;
  if (c.device != nullptr) o.env["LORVANE_COM1"] = c.device;
  o.closeStdin = c.closeStdin;
  if (c.beforeExec != nullptr) o.beforeExec = c.beforeExec;
  Door door(node, o);
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door waits for an answer that cannot come";
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_EQ(door.drainStdout(), CR_LF + localPass());
  const std::string errors = door.drainStderr();
  const std::string why(NOTHING_CAN_ANSWER);
  const size_t at = errors.find(why);
  ASSERT_NE(at, std::string::npos) << errors;
  EXPECT_EQ(errors.find(why, at + 1), std::string::npos) << "said more than once";
  if (c.device == nullptr) {
    EXPECT_EQ(errors, why);
  }
  EXPECT_EQ(node.read("DOOR.SYS"), original);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(
    Door, NothingCanAnswer,
    ::testing::Values(
        NothingCase{"local_stdin_at_end", "COM0:", nullptr, true, nullptr},
        NothingCase{"local_stdin_dev_null", "COM0:", nullptr, false,
                    [] {
                      int fd = ::open("/dev/null", O_RDONLY);
                      if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(125);
                      ::close(fd);
                    }},
        NothingCase{"local_stdin_closed", "COM0:", nullptr, false, [] { ::close(0); }},
        NothingCase{"device_cannot_be_opened", "COM1:", "/nonexistent/ttyS9", true, nullptr}),
    testing::CaseName());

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

  const std::string report = reportOf(c.message);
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
    testing::CaseName());

// The console is standard input and standard output, both terminals. With
// the keys on a terminal but standard output elsewhere (a pipe, a file) the
// report goes there and the door ends at once: no "Hit any key", and no wait
// for a key, here with no limit on that wait.
struct ReportOffTheConsoleCase {
  const char* name;
  bool toFile;  // standard output a file; otherwise the pipe of standard error
};

void PrintTo(const ReportOffTheConsoleCase& c, std::ostream* os) { *os << c.name; }

class ReportOffTheConsole : public ::testing::TestWithParam<ReportOffTheConsoleCase> {};

TEST_P(ReportOffTheConsole, EndsWithoutWaitingForAKey) {
  const ReportOffTheConsoleCase& c = GetParam();
  NodeDir node;  // no drop file
  NodeDir elsewhere;
  const std::string file = elsewhere.file("report");
  DoorOptions o;
  o.road = Road::PtyStdio;
  o.env["LORVANE_IDLE_SECONDS"] = "0";
  o.beforeExec = [toFile = c.toFile, file] {
    noCoreFiles();
    const int out = toFile ? ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : 2;
    if (out < 0 || ::dup2(out, 1) < 0) ::_exit(125);
  };
  Door door(node, o);
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door waits for a key with its report off the console";
  EXPECT_TRUE(exitedZero(*status));
  const std::string report = c.toFile ? elsewhere.read("report") : door.drainStderr();
  EXPECT_NE(report.find(reportOf("File not found") + "loadDropFile" + CR_LF), std::string::npos) << report;
  EXPECT_EQ(report.find(HIT_ANY_KEY), std::string::npos) << report;
  const std::string onTheTerminal = door.drainStdout();
  EXPECT_EQ(onTheTerminal.find("File not found"), std::string::npos) << onTheTerminal;
  EXPECT_EQ(onTheTerminal.find(HIT_ANY_KEY), std::string::npos) << onTheTerminal;
}

INSTANTIATE_TEST_SUITE_P(Door, ReportOffTheConsole,
                         ::testing::Values(ReportOffTheConsoleCase{"to_a_pipe", false},
                                           ReportOffTheConsoleCase{"to_a_file", true}),
                         testing::CaseName());

// ---- The command line ---------------------------------------------------------

// --help, --version and a --drop-file without a path: the door does not run.
// The node's drop file would fail to load (51 lines), so a run would show.
struct NotRunCase {
  const char* name;
  std::vector<std::string> args;
  Road road;
  std::string_view out;  // standard output, exactly (on a pty: as the pty gives it)
  const char* err;       // the start of standard error
  int exitCode;
};

void PrintTo(const NotRunCase& c, std::ostream* os) { *os << c.name; }

class CommandLineNotRun : public ::testing::TestWithParam<NotRunCase> {};

TEST_P(CommandLineNotRun, TouchesNoDropFileAndNoTerminal) {
  const NotRunCase& c = GetParam();
  NodeDir node;
  const std::string original = joinCrLf(firstLines(51));
  node.write("DOOR.SYS", original);
  DoorOptions o;
  o.road = c.road;
  o.args = c.args;
  Door door(node, o);
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), c.exitCode);
  std::string out = door.drainStdout();
  if (c.road == Road::PtyStdio) {
    // The pty turns each LF into CR LF; a door that ran would have drawn
    // its clear there first.
    std::string asWritten;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) asWritten += out[i];
    }
    out = asWritten;
  }
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(door.drainStderr().rfind(c.err, 0), 0u);
  EXPECT_EQ(node.read("DOOR.SYS"), original);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(
    Door, CommandLineNotRun,
    ::testing::Values(
        NotRunCase{"help", {"--help"}, Road::Pipes, usageText(), "", 0},
        NotRunCase{"version", {"--version"}, Road::Pipes, versionText(), "", 0},
        NotRunCase{"version_among_a_boards_arguments", {"3", "--version", "--drop-file=/x"},
                   Road::Pipes, versionText(), "", 0},
        NotRunCase{"help_on_a_terminal", {"--help"}, Road::PtyStdio, usageText(), "", 0},
        NotRunCase{"drop_file_without_a_path", {"--drop-file"}, Road::Pipes, "",
                   "lorvane: --drop-file needs a path", 2}),
    testing::CaseName());

// The door runs with arguments: a board's own are ignored, --drop-file names
// the node directory or the drop file itself, also when the door starts
// elsewhere.
// A case's arguments with "{node}" replaced by the node directory's path.
std::vector<std::string> withNodePath(std::vector<std::string> args, const NodeDir& node) {
  for (std::string& a : args) {
    if (auto at = a.find("{node}"); at != std::string::npos) a.replace(at, 6, node.path());
  }
  return args;
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;  // "{node}" stands for the node directory's path
  bool fromElsewhere;             // started in another, empty directory
  const char* fileName;           // the drop file in the node directory; nullptr: none
  bool besideAnother;             // a "door.sys" of other bytes beside it, left alone
  const char* failure;            // the report expected, or nullptr: answer 2 recorded
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRuns : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLineRuns, TheDropFileItNames) {
  const ArgsCase& c = GetParam();
  NodeDir node, elsewhere;
  const auto lines = sampleLines("COM0:");
  const std::string original = joinCrLf(lines);
  if (c.fileName != nullptr) node.write(c.fileName, original);
  const std::string other = joinCrLf(sampleLines("COM1:"));
  if (c.besideAnother) node.write("door.sys", other);
  DoorOptions o;
  o.args = withNodePath(c.args, node);
  if (c.fromElsewhere) o.workingDirectory = elsewhere.path();
  Door door(node, o);
  if (c.failure == nullptr) {
    ASSERT_TRUE(door.waitFor(localPass())) << door.stdoutSeen;
    door.send("2\r");
  }
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  const std::string local = door.drainStdout();
  if (c.failure != nullptr) {
    EXPECT_NE(local.find(std::string("\r\n") + c.failure + " in module LORVN02  at address "),
              std::string::npos)
        << local;
    EXPECT_TRUE(node.entries().empty());
  } else {
    ASSERT_NE(c.fileName, nullptr);
    EXPECT_EQ(local, CR_LF + localPass() + "2" + CR_LF + CR_LF);
    auto want = lines;
    want[19] = "NG";
    want[38] = "Y";
    EXPECT_EQ(node.read(c.fileName), joinCrLf(want));
    std::vector<std::string> names = {c.fileName};
    if (c.besideAnother) {
      EXPECT_EQ(node.read("door.sys"), other);
      names.push_back("door.sys");
      std::sort(names.begin(), names.end());
    }
    EXPECT_EQ(node.entries(), names);
  }
  EXPECT_TRUE(elsewhere.entries().empty()) << "the door wrote where it was started";
}

INSTANTIATE_TEST_SUITE_P(
    Door, CommandLineRuns,
    ::testing::Values(
        ArgsCase{"a_boards_arguments_are_ignored", {"1", "-N", "/bbs/node1", "--node=1"}, false,
                 "DOOR.SYS", false, nullptr},
        ArgsCase{"drop_file_directory_from_elsewhere", {"--drop-file", "{node}"}, true,
                 "DOOR.SYS", false, nullptr},
        ArgsCase{"drop_file_directory_with_equals", {"7", "--drop-file={node}"}, true, "DOOR.SYS",
                 false, nullptr},
        ArgsCase{"drop_file_itself_with_an_odd_case_name", {"--drop-file", "{node}/dOoR.sYs"},
                 true, "dOoR.sYs", true, nullptr},
        ArgsCase{"drop_file_itself_named_as_a_board_names_it", {"--drop-file={node}/node1.dat"},
                 true, "node1.dat", false, nullptr},
        ArgsCase{"drop_file_path_that_does_not_exist", {"--drop-file", "{node}/missing"}, true,
                 nullptr, false, "File not found"}),
    testing::CaseName());

// A node directory with no drop file: after the report, which keeps its
// bytes, standard error gets one line naming the directory searched (the
// whole path, also when it was the working directory) and the option that
// names the file. A path of the file's own, or a file that is there but
// fails, gets no such line.
struct WhereCase {
  const char* name;
  std::vector<std::string> args;  // "{node}" stands for the node directory's path
  bool fromElsewhere;             // started in another, empty directory
  bool shortFile;                 // DOOR.SYS of 51 lines in the node directory
  bool said;                      // the line about the directory expected
};

void PrintTo(const WhereCase& c, std::ostream* os) { *os << c.name; }

class NoDropFile : public ::testing::TestWithParam<WhereCase> {};

TEST_P(NoDropFile, StandardErrorNamesTheDirectorySearched) {
  const WhereCase& c = GetParam();
  NodeDir node, elsewhere;
  if (c.shortFile) node.write("DOOR.SYS", joinCrLf(firstLines(51)));
  DoorOptions o;
  o.args = withNodePath(c.args, node);
  if (c.fromElsewhere) o.workingDirectory = elsewhere.path();
  Door door(node, o);
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
  const char* message = c.shortFile ? "Input past end of file" : "File not found";
  EXPECT_EQ(door.drainStdout(), reportOf(message) + "loadDropFile" + CR_LF);
  const std::string errors = door.drainStderr();
  if (!c.said) {
    EXPECT_EQ(errors, "");
    return;
  }
  char* real = ::realpath(node.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string directory = real;
  std::free(real);
  EXPECT_EQ(errors.rfind("lorvane: ", 0), 0u) << errors;
  EXPECT_NE(errors.find(" " + directory + " "), std::string::npos) << errors;
  EXPECT_NE(errors.find("DOOR.SYS"), std::string::npos) << errors;
  EXPECT_NE(errors.find("--drop-file"), std::string::npos) << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "not one line: " << errors;
  EXPECT_EQ(errors.find('\r'), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Door, NoDropFile,
    ::testing::Values(
        WhereCase{"in_the_working_directory", {}, false, false, true},
        WhereCase{"in_the_directory_named", {"--drop-file", "{node}"}, true, false, true},
        WhereCase{"in_the_directory_named_relatively", {"--drop-file", "."}, false, false, true},
        WhereCase{"at_the_path_named", {"--drop-file", "{node}/DOOR.SYS"}, true, false, false},
        WhereCase{"a_drop_file_that_fails_to_load", {}, false, true, false}),
    testing::CaseName());

// On the sysop's terminal (fds 0, 1 and 2 on one pty) the line comes after
// the report and before the wait for a key, its line end as the terminal
// gives it (CR LF), the report's own bytes as before.
TEST(DoorRun, WhereNoDropFileWasShowsBetweenTheReportAndTheKeyWait) {
  NodeDir node;
  DoorOptions o;
  o.road = Road::PtyStdio;
  o.errorsOnPty = true;
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(HIT_ANY_KEY)) << door.stdoutSeen;
  const std::string report = reportOf("File not found") + "loadDropFile" + CR_LF;
  const size_t at = door.stdoutSeen.find(report);
  ASSERT_NE(at, std::string::npos) << door.stdoutSeen;
  const std::string after = door.stdoutSeen.substr(at + report.size());
  EXPECT_EQ(after.rfind("lorvane: ", 0), 0u) << after;
  const size_t lineEnd = after.find(CR_LF);
  ASSERT_NE(lineEnd, std::string::npos) << after;
  EXPECT_NE(after.substr(0, lineEnd).find("--drop-file"), std::string::npos) << after;
  EXPECT_EQ(after.substr(lineEnd), CR_LF + CR_LF + std::string(HIT_ANY_KEY)) << after;
  // Past the pause, in which keys are thrown away: the door sleeps in its wait.
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  door.send("x");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedZero(*status));
}

// ---- Limits on waiting ---------------------------------------------------------

// A caller on COM1's device who types part of an answer and then nothing:
// 10 s before the inactivity limit both ends get the warning on a line of
// its own, then the prompt and the answer so far; at the limit the door
// ends as after Enter alone.
TEST(DoorRun, ACallerWhoStopsTypingIsWarnedThenReturnedToTheBoard) {
  NodeDir node;
  const std::string oldFile = sampleFile("COM1:");
  node.write("DOOR.SYS", oldFile);
  Pty device = Pty::open();
  DoorOptions o;
  o.env = {{"LORVANE_COM1", device.slaveName}, {"LORVANE_IDLE_SECONDS", "11"}};
  o.beforeExec = noCoreFiles;
  Door door(node, o);
  const std::string prompt(MENU_PROMPT);
  const std::string warning(RETURN_WARNING);
  std::string seen;
  ASSERT_TRUE(readUntil(device.master, seen, prompt) && waitUntilPolling(door.pid())) << seen;
  writeAll(device.master, "1");
  ASSERT_TRUE(readUntil(device.master, seen, warning + CR_LF + prompt + "1", 10s)) << seen;
  EXPECT_TRUE(processRunning(door.pid())) << "the door ended with its warning";
  auto status = door.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the door did not end at the inactivity limit";
  EXPECT_TRUE(exitedZero(*status));
  readFor(device.master, seen, 200ms);

  EXPECT_EQ(seen, CR_LF + callerMenuPass() + "1" + CR_LF + warning + CR_LF + prompt + "1" + CR_LF + CR_LF);
  EXPECT_EQ(door.drainStdout(),
            CR_LF + localPass() + "1" + CR_LF + warning + CR_LF + prompt + CR_LF + "1" + CR_LF + CR_LF);
  EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
  EXPECT_EQ(door.drainStderr(), "");
}

// DOOR.SYS line 18, the seconds left in the call: the door ends 5 s before
// they are up (a board that counts from the connection runs a little
// ahead), its warning 10 s before that. 20 s left: the warning at 5 s, the
// end at 15 s of the door's own clock, so never before 15 s of the test's,
// and the door is gone before the board would hang up at 20 s.
TEST(DoorRun, TheCallsTimeLeftReturnsTheCallerToTheBoard) {
  const auto started = std::chrono::steady_clock::now();
  Call run(false, false, withLine(18, "20"));
  const std::string prompt(MENU_PROMPT);
  const std::string warning(RETURN_WARNING);
  ASSERT_TRUE(run.waitForPrompt(prompt)) << run.seen;
  ASSERT_TRUE(run.waitFor(warning + CR_LF + prompt, 30s)) << run.seen;
  auto status = run.door->wait(30s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status.has_value()) << "the door did not end when the call's time was up";
  EXPECT_TRUE(exitedZero(*status));
  EXPECT_GE(took, 14s) << "the door ended before line 18's time less 5 s";
  EXPECT_LT(took, 20s) << "the door was still there when line 18's time ran out";
  readFor(run.device.master, run.seen, 200ms);
  EXPECT_EQ(run.seen, CR_LF + callerMenuPass() + CR_LF + warning + CR_LF + prompt + CR_LF + CR_LF);
  EXPECT_EQ(run.node.read("DOOR.SYS"), run.oldFile);
  EXPECT_EQ(run.door->drainStderr(), "");
}

}  // namespace
}  // namespace lorvane::e2e
