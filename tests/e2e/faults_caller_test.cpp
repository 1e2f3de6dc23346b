// A caller who misbehaves, on the real binary: hangs up part-way, floods the
// line, types every byte value. Each test fails if the door kept the node,
// echoed what the reader's rules drop, grew without bound, or lost the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "door/door_driver.h"
#include "e2e/fault_tools.h"
#include "e2e/harness.h"
#include "runtime/door_failure.h"
#include "runtime/posix_program_ends.h"
#include "support/case_name.h"

namespace lorvane::e2e {
namespace {

class CallerFaults : public FaultTest {};

// ---- A caller who answers at once ------------------------------------------

// A scripted caller answers the instant the prompt's last byte arrives: the
// answer must never be thrown away with the type-ahead. Doors run in batches
// side by side; one loop serves every line so each answer goes out as soon as
// its prompt is read.
class AnswerAtThePrompt : public CallerFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(AnswerAtThePrompt, IsNeverLost) {
  constexpr int RUNS = 200;
  constexpr int BATCH = 20;
  const std::string prompt(MENU_PROMPT);
  int lost = 0;
  for (int done = 0; done < RUNS; done += BATCH) {
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < BATCH; ++i) calls.push_back(std::make_unique<Call>(GetParam()));
    std::vector<bool> answered(BATCH, false);
    int waiting = BATCH;
    const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (waiting > 0 && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds;
      for (auto& c : calls) fds.push_back({c->line(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (answered[i] || (fds[i].revents & POLLIN) == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        calls[i]->seen.append(buf, static_cast<size_t>(n));
        if (calls[i]->seen.size() >= prompt.size() &&
            calls[i]->seen.compare(calls[i]->seen.size() - prompt.size(), prompt.size(),
                                   prompt) == 0) {
          calls[i]->type("2");
          answered[i] = true;
          --waiting;
        }
      }
    }
    ASSERT_EQ(waiting, 0) << "a prompt never came";
    for (auto& c : calls) {
      const bool echoed = c->waitFor(prompt + "2");
      if (!echoed) ++lost;
      c->type("\r");
      ASSERT_TRUE(endedCleanly(finish(*c->door)));
      if (echoed) {
        EXPECT_EQ(c->node.read("DOOR.SYS"), c->newFile());
      }
    }
  }
  EXPECT_EQ(lost, 0) << "answers lost of " << RUNS;
}

INSTANTIATE_TEST_SUITE_P(Door, AnswerAtThePrompt, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "stdio" : "com1_pty"; });

// ---- A caller who types ahead ------------------------------------------------

// What a caller on a pipe or socket sent before the prompt is thrown away
// whole, however much of it waits: only the Enter sent after the prompt
// counts, so the file stays as it was. One buffer of it at the most was
// thrown away before, and the rest became the answer.
struct TypeAheadCase {
  const char* name;
  Road road;
  std::string ahead;
};

void PrintTo(const TypeAheadCase& c, std::ostream* os) { *os << c.name; }

class TypeAheadOnStdio : public CallerFaults, public ::testing::WithParamInterface<TypeAheadCase> {};

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

TEST_P(TypeAheadOnStdio, IsThrownAwayWhole) {
  const TypeAheadCase& c = GetParam();
  NodeDir node;
  const std::string before = joinCrLf(sampleLines("COM1:"));
  node.write("DOOR.SYS", before);
  DoorOptions o;
  o.road = c.road;  // no LORVANE_COM1: the caller is on standard input and output
  o.waitingAtStart = c.ahead;
  o.beforeExec = noCoreFiles;
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(MENU_PROMPT)) << door.stdoutSeen.substr(0, 200);
  door.send("\r");
  Ended e = finish(door);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(e.errors, "");
  EXPECT_EQ(e.local, CR_LF + callerMenuPass() + CR_LF + CR_LF) << "the type-ahead was echoed";
  EXPECT_EQ(node.read("DOOR.SYS"), before) << "the type-ahead became the answer";
}

INSTANTIATE_TEST_SUITE_P(
    Door, TypeAheadOnStdio,
    ::testing::Values(
        // One buffer of junk, then an answer behind it.
        TypeAheadCase{"junk_then_2_on_pipes", Road::Pipes, std::string(2048, 'x') + "2"},
        TypeAheadCase{"junk_then_2_on_a_socket", Road::Socket, std::string(2048, 'x') + "2"},
        // Answers and Enters, far past one buffer.
        TypeAheadCase{"60_KB_of_answers_on_pipes", Road::Pipes, repeated("2\r", 60 * 1024)},
        TypeAheadCase{"60_KB_of_answers_on_a_socket", Road::Socket, repeated("2\r", 60 * 1024)},
        // Digits past one buffer: as an answer, a number too large.
        TypeAheadCase{"2100_digits_on_pipes", Road::Pipes, std::string(2100, '7')},
        TypeAheadCase{"2100_digits_on_a_socket", Road::Socket, std::string(2100, '7')}),
    testing::CaseName());

// ---- An answer right before the hang-up ---------------------------------------

// The caller sends 2, sees its echo, sends Enter and is gone at once: the
// Enter came before the hang-up, so the answer counts every time.
class AnswerThenGone : public CallerFaults, public ::testing::WithParamInterface<Road> {};

TEST_P(AnswerThenGone, CountsEveryTime) {
  constexpr int RUNS = 20;
  const std::vector<std::string> com1Lines = sampleLines("COM1:");
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    NodeDir node;
    node.write("DOOR.SYS", joinCrLf(com1Lines));
    DoorOptions o;
    o.road = GetParam();
    o.beforeExec = noCoreFiles;
    Door door(node, o);
    ASSERT_TRUE(door.waitFor(MENU_PROMPT)) << door.stdoutSeen;
    door.send("2");
    ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT) + "2")) << door.stdoutSeen;
    door.send("\r");
    door.hangUp();
    Ended e = finish(door);
    ASSERT_TRUE(endedCleanly(e));
    ASSERT_EQ(node.read("DOOR.SYS"), afterAnswer(com1Lines, 2)) << "the answer before the hang-up was lost";
    EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
  }
}

INSTANTIATE_TEST_SUITE_P(Door, AnswerThenGone, ::testing::Values(Road::Socket, Road::Pipes),
                         [](const auto& row) {
                           return row.param == Road::Socket ? "stdio_socket" : "stdio_pipes";
                         });

// The board tells of the hang-up with SIGHUP while the caller's Enter still
// waits in the line's queue (the door is stopped meanwhile, so the Enter is
// unread when the signal comes): the answer counts, then the door ends as
// after a hang-up.
TEST_F(CallerFaults, AnswerQueuedWhenTheBoardSignalsTheHangUpCounts) {
  Call call(false);
  ASSERT_TRUE(call.waitForPrompt()) << call.seen;
  call.type("2");
  ASSERT_TRUE(call.waitFor(std::string(MENU_PROMPT) + "2"));
  ASSERT_TRUE(waitUntilPolling(call.door->pid()));
  ASSERT_EQ(::kill(call.door->pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return processState(call.door->pid()) == 'T'; }, LONG_WAIT, 10ms));
  call.type("\r");
  ASSERT_EQ(::kill(call.door->pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(call.door->pid(), SIGCONT), 0);
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.newFile()) << "the queued Enter was not taken";
  EXPECT_EQ(e.local.substr(e.local.size() - std::min<size_t>(e.local.size(), 36)),
            std::string(CARRIER_LOST_MESSAGE) + CR_LF);
}

// The same without stopping the door: wherever the signal meets it once the
// Enter is on its way (still passing into the terminal's queue, queued, or
// taken), the answer counts.
class AnswerBeforeTheBoardSignalsTheHangUp : public CallerFaults,
                                             public ::testing::WithParamInterface<bool> {};

TEST_P(AnswerBeforeTheBoardSignalsTheHangUp, CountsEveryTime) {
  constexpr int RUNS = 20;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Call call(GetParam());
    ASSERT_TRUE(call.waitForPrompt()) << call.seen;
    call.type("2");
    ASSERT_TRUE(call.waitFor(std::string(MENU_PROMPT) + "2"));
    call.type("\r");
    ::kill(call.door->pid(), SIGHUP);  // the door may have ended already
    Ended e = finish(*call.door);
    ASSERT_TRUE(endedCleanly(e));
    ASSERT_EQ(call.node.read("DOOR.SYS"), call.newFile()) << "the answer before the hang-up was lost";
  }
}

INSTANTIATE_TEST_SUITE_P(Door, AnswerBeforeTheBoardSignalsTheHangUp, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "caller_on_stdio" : "caller_on_device"; });

// ---- A caller who hangs up part-way ------------------------------------------

// The caller's line takes nothing, so the door sleeps in its first send; then
// the caller hangs up.
class HangUpWhileSendingMenu : public CallerFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(HangUpWhileSendingMenu, FreesTheNode) {
  const bool stdio = GetParam();
  Call call(stdio, true);
  // The door's first send waits for the stopped line: in poll on COM1's
  // device, in its write on stdio (the first time the door sleeps there).
  const pid_t pid = call.door->pid();
  const bool held = stdio ? waitUntilAsleep(pid)
                          : eventually([&] { return holdsOpen(pid, call.device.slaveName); }) && waitUntilPolling(pid);
  ASSERT_TRUE(held) << "the door does not wait in its first send with the port open";
  ASSERT_FALSE(call.door->wait(0ms).has_value()) << "the door ended before the caller left";
  pollfd p{call.line(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 0) << "the menu went out although the line was stopped";

  call.hangUp();
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e)) << "the door kept the node after the caller hung up mid-menu";
  if (!stdio) {
    EXPECT_EQ(e.local.substr(e.local.size() - std::min<size_t>(e.local.size(), 36)),
              std::string(CARRIER_LOST_MESSAGE) + CR_LF);
  }
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.oldFile);
  EXPECT_EQ(call.node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(Door, HangUpWhileSendingMenu, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "caller_on_stdio" : "caller_on_device"; });

// The sysop's terminal takes no output (a stalled session): from the start,
// so the door meets it while the banner and menu go out, or from the moment
// the door waits at the prompt, so it meets it echoing the caller's key. The
// caller then hangs up; the door must still notice and free the node.
class HangUpWhileTheSysopsTerminalIsStalled : public CallerFaults,
                                              public ::testing::WithParamInterface<bool> {};

TEST_P(HangUpWhileTheSysopsTerminalIsStalled, FreesTheNode) {
  const bool fromStart = GetParam();
  NodeDir node;
  Pty device = Pty::open();
  const std::string before = joinCrLf(sampleLines("COM1:"));
  node.write("DOOR.SYS", before);
  DoorOptions o;
  o.road = Road::PtyStdio;  // the sysop's terminal
  o.env["LORVANE_COM1"] = device.slaveName;
  o.beforeExec = [fromStart] {
    noCoreFiles();
    if (fromStart && ::tcflow(1, TCOOFF) != 0) ::_exit(125);
  };
  Door door(node, o);
  std::string seen;
  if (fromStart) {
    // The door's first line end reaches the caller: it has the line open and
    // watches it, so the caller's going is one the door must notice.
    ASSERT_TRUE(readUntil(device.master, seen, CR_LF))
        << "a terminal that takes no output kept the door from opening the line";
  } else {
    ASSERT_TRUE(readUntil(device.master, seen, MENU_PROMPT)) << seen;
    ASSERT_TRUE(waitUntilPolling(door.pid()));
    const int terminal = ::open(::ptsname(door.output()), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::tcflow(terminal, TCOOFF), 0);
    ::close(terminal);
    writeAll(device.master, "1");
    ASSERT_TRUE(readUntil(device.master, seen, std::string(MENU_PROMPT) + "1")) << seen;
  }

  device.closeMaster();
  Ended e = finish(door);
  ASSERT_TRUE(endedCleanly(e)) << "the door kept the node after the caller hung up";
  EXPECT_EQ(node.read("DOOR.SYS"), before);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(Door, HangUpWhileTheSysopsTerminalIsStalled, ::testing::Values(true, false),
                         [](const auto& row) { return row.param ? "from_the_start" : "at_the_prompt"; });

class HangUpAfterAnswer : public CallerFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(HangUpAfterAnswer, EndsCleanlyWithTheFileOldOrNewAndWhole) {
  Call call(GetParam());
  ASSERT_TRUE(call.waitForPrompt()) << call.seen;
  call.type("2");
  ASSERT_TRUE(call.waitFor(std::string(MENU_PROMPT) + "2"));
  call.type("\r");
  call.hangUp();
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  const std::string now = call.node.read("DOOR.SYS");
  EXPECT_TRUE(now == call.oldFile || now == call.newFile()) << "a drop file neither old nor new:\n"
                                                            << now;
  EXPECT_EQ(call.node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(Door, HangUpAfterAnswer, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "caller_on_stdio" : "caller_on_device"; });

// ---- A caller who floods the line --------------------------------------------

// Any byte but the carriage return, so only the storage for texts can end it.
unsigned char anyButCarriageReturn(std::mt19937& rng) {
  unsigned char b;
  do b = static_cast<unsigned char>(rng()); while (b == '\r');
  return b;
}

// A printable digit: every byte of the flood is echoed and kept.
unsigned char seven(std::mt19937&) { return '7'; }

struct FloodCase {
  const char* name;
  unsigned char (*next)(std::mt19937&);
  std::size_t maxBurst;
  std::chrono::milliseconds pause;  // between bursts; 0: as fast as the line takes them
  std::size_t echoBound;            // what the caller may see echoed at the most
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class CallerFlood : public CallerFaults, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(CallerFlood, EndsWithOutOfStringSpace) {
  const FloodCase& c = GetParam();
  // The flood goes on until the door's exit is seen, after it put the line
  // back as found: found without echo, what comes back is the door's alone.
  Call call(false, false, sampleLines("COM1:"), false);
  ASSERT_TRUE(call.waitForPrompt()) << call.seen;
  std::mt19937 rng(6);
  // The local stream is read meanwhile: the echo there can pass what a pipe holds.
  Flood f = flood(call.device.master, call.door->pid(), 30s, rng, c.next, c.maxBurst, c.pause,
                  call.door->output());
  ASSERT_TRUE(f.doorEnded) << "the door took 30 s of flood without its storage running out";
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  EXPECT_NE((f.local + e.local).find(reportOf(failure::OUT_OF_STRING_SPACE)), std::string::npos);
  EXPECT_LE(f.echoed.size(), c.echoBound) << "echoed past the storage for texts";
  EXPECT_LE(f.rssPeakKiB - f.rssAtStartKiB, MEMORY_GROWTH_BOUND_KIB);
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.oldFile);
  EXPECT_EQ(call.node.entries(), std::vector<std::string>{"DOOR.SYS"});
}

INSTANTIATE_TEST_SUITE_P(
    Door, CallerFlood,
    ::testing::Values(
        // Small bursts a millisecond apart: the door reads many chunks.
        FloodCase{"mixed_bytes_in_small_bursts", anyButCarriageReturn, 256, 1ms, TEXT_MAX + 4096},
        // Blocks as fast as the pty takes them: at most a full answer and the
        // one chunk whose append then failed.
        FloodCase{"printable_bytes_at_full_speed", seven, 4096, 0ms, 2 * 32767u}),
    testing::CaseName());

// ---- Every byte value as an answer -------------------------------------------

// "2", then every byte from 255 down to 0 but the carriage return, each its
// own chunk: 8 comes after 32 and so erases it.
std::vector<unsigned char> everyByte() {
  std::vector<unsigned char> keys = {'2'};
  for (int b = 255; b >= 0; --b) {
    if (b != '\r') keys.push_back(static_cast<unsigned char>(b));
  }
  return keys;
}

// What the reader's rules keep of one-byte chunks, and the echoes at the two
// ends (the local erase is 29, 32, 29 and a line end on the plain stream).
struct Kept {
  std::string answer, caller, local;
  // DEL alone from the caller erases as 8 does; from the keyboard it is a byte.
  void key(unsigned char b, bool fromCaller = false) {
    if (b == 8 || (fromCaller && b == 127)) {
      if (answer.empty()) return;
      answer.pop_back();
      caller += '\b';
      local += "\x1d\x20\x1d\r\n";
    } else if (b >= 32) {
      char u = static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
      answer += u;
      caller += u;
      local += u;
    }
  }
};

TEST_F(CallerFaults, EveryByteValueTypedAtTheLocalKeyboard) {
  Call call(false);
  ASSERT_TRUE(call.waitForPrompt()) << call.seen;
  Kept kept;
  std::string keys;
  for (unsigned char b : everyByte()) {
    if (b == '\n') continue;  // from the keyboard it is Enter, as the CR is
    keys += static_cast<char>(b);
    kept.key(b);
  }
  typeAhead(*call.door, keys + "\r");  // a pipe's keys come one per cycle
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  readFor(call.device.master, call.seen, 200ms);
  EXPECT_EQ(call.seen, CR_LF + callerMenuPass() + kept.caller + CR_LF + CR_LF);
  EXPECT_EQ(e.local, CR_LF + callerMenuPass() + CR_LF + kept.local + CR_LF + CR_LF);
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.newFile()) << "the answer reads as 2";
}

// The sysop's terminal answers a query (its colours, its version) or reports
// a mouse click while the door waits: each reply is one ignored key, never
// typing that reaches the caller or the answer.
TEST_F(CallerFaults, TerminalRepliesAtTheLocalKeyboardAreIgnored) {
  const char* replies[] = {
      "\x1b]11;rgb:0000/0000/0000\x1b\\",  // OSC, ended by ST
      "\x1b]10;rgb:ffff/ffff/ffff\a",       // OSC, ended by BEL
      "\x1bP>|XTERM(388)\x1b\\",           // DCS
      "\x1b[M !!",                           // X10 mouse report
  };
  const std::vector<std::string> com1Lines = sampleLines("COM1:");
  for (const char* reply : replies) {
    SCOPED_TRACE(::testing::PrintToString(std::string(reply)));
    NodeDir node;
    node.write("DOOR.SYS", joinCrLf(com1Lines));
    Pty device = Pty::open();
    DoorOptions o;
    o.road = Road::PtyStdio;  // the sysop's terminal
    o.env["LORVANE_COM1"] = device.slaveName;
    o.beforeExec = noCoreFiles;
    Door door(node, o);
    std::string seen;
    ASSERT_TRUE(readUntil(device.master, seen, MENU_PROMPT)) << seen;
    ASSERT_TRUE(waitUntilPolling(door.pid()));
    door.send(reply);
    door.send("2");
    ASSERT_TRUE(readUntil(device.master, seen, std::string(MENU_PROMPT) + "2")) << "the reply was typed: " << seen;
    door.send("\r");
    Ended e = finish(door);
    ASSERT_TRUE(endedCleanly(e));
    EXPECT_EQ(node.read("DOOR.SYS"), afterAnswer(com1Lines, 2));
  }
}

TEST_F(CallerFaults, EveryByteValueFromTheCallerEachItsOwnChunk) {
  Call call(false);
  ASSERT_TRUE(call.waitForPrompt()) << call.seen;
  Kept kept;
  std::string expected = call.seen;
  auto echoed = [&](std::chrono::milliseconds timeout) {
    readUntil(call.device.master, call.seen, expected, timeout);
    return call.seen == expected;
  };
  for (unsigned char b : everyByte()) {
    std::string before = kept.caller;
    kept.key(b, true);
    const std::int64_t readBefore = testing::bytesRead(call.door->pid());
    call.type(std::string(1, static_cast<char>(b)));
    expected += kept.caller.substr(before.size());
    if (kept.caller != before) {
      ASSERT_TRUE(echoed(LONG_WAIT)) << "byte " << int(b);
      continue;
    }
    // Nothing echoes for this byte. Show it was judged on its own: a 'Z' sent
    // once the door has taken it must echo, and is then erased.
    ASSERT_TRUE(waitUntilTaken(call.door->pid(), readBefore, 1)) << "byte " << int(b);
    expected += "Z";
    call.type("Z");
    ASSERT_TRUE(echoed(LONG_WAIT)) << "byte " << int(b) << " echoed, or the Z not: " << call.seen;
    kept.key('Z');
    kept.key(8);
    call.type("\b");
    expected += "\b";
    ASSERT_TRUE(echoed(LONG_WAIT)) << "byte " << int(b);
  }
  call.type("\r");
  Ended e = finish(*call.door);
  ASSERT_TRUE(endedCleanly(e));
  readFor(call.device.master, call.seen, 200ms);
  EXPECT_EQ(call.seen, expected + CR_LF + CR_LF);
  EXPECT_EQ(e.local, CR_LF + callerMenuPass() + CR_LF + kept.local + CR_LF + CR_LF);
  EXPECT_EQ(call.node.read("DOOR.SYS"), call.newFile()) << "the answer reads as 2";
}

// ---- Standard descriptors closed at the start --------------------------------

// The board started the door with some of fd 0, 1 and 2 closed. The door's own
// descriptors must not take their numbers: the caller's answer still counts,
// and nothing of the door's own comes back to it as typing. Each closed one is
// open again on /dev/null for its use (fd 0 for reading, 1 and 2 for writing):
// with the caller on stdio and fd 1 closed, the door's sends go nowhere and
// the answer still comes in on fd 0.
struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  bool sighupFirst;  // a SIGHUP's wake-up must not reach the caller as a key
  bool callerOnStdio = false;  // on fd 0 (a pipe), not on COM1's device
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedAtStart : public CallerFaults, public ::testing::WithParamInterface<ClosedCase> {};

// The access mode (O_RDONLY, O_WRONLY or O_RDWR; -1 unknown) of `pid`'s
// descriptor `fd`, and the file it reaches.
std::pair<int, std::string> descriptorOf(pid_t pid, int fd) {
  const std::string name = std::to_string(fd);
  std::error_code ec;
  const std::string target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + name, ec).string();
  const std::optional<std::string> info = testing::readProc(pid, "fdinfo/" + name);
  const std::size_t at = info ? info->find("flags:") : std::string::npos;
  if (at == std::string::npos) return {-1, target};
  return {static_cast<int>(std::strtol(info->c_str() + at + 6, nullptr, 8) & O_ACCMODE), target};
}

TEST_P(ClosedAtStart, TheCallersAnswerStillCounts) {
  const ClosedCase& c = GetParam();
  NodeDir node;
  const auto com1Lines = sampleLines("COM1:");
  node.write("DOOR.SYS", joinCrLf(com1Lines));
  Pty caller = Pty::open();
  DoorOptions o;
  if (!c.callerOnStdio) o.env["LORVANE_COM1"] = caller.slaveName;
  o.beforeExec = [closed = c.closed] {
    noCoreFiles();
    for (int fd : closed) ::close(fd);
  };
  Door door(node, o);
  std::string seen;
  if (!c.callerOnStdio) {
    ASSERT_TRUE(readUntil(caller.master, seen, MENU_PROMPT)) << seen;
  }
  // The door asleep in poll is the door waiting for the answer (with the
  // caller on stdio and fd 1 closed, nothing of the menu shows anywhere).
  ASSERT_TRUE(waitUntilPolling(door.pid())) << "the door did not come to wait for the answer";
  for (int fd : c.closed) {
    const auto [mode, target] = descriptorOf(door.pid(), fd);
    EXPECT_EQ(target, "/dev/null") << "fd " << fd;
    EXPECT_NE(mode, -1) << "fd " << fd;
    EXPECT_NE(mode, fd == 0 ? O_WRONLY : O_RDONLY) << "fd " << fd << " opened for the wrong use";
  }
  if (c.sighupFirst) {
    // The hang-up ends the door; what reached the caller by then is checked.
    ::kill(door.pid(), SIGHUP);
    Ended e = finish(door);
    ASSERT_TRUE(endedCleanly(e));
    readFor(caller.master, seen, 200ms);
    EXPECT_EQ(seen, CR_LF + callerMenuPass()) << "the caller got bytes of the door's own";
    EXPECT_EQ(node.read("DOOR.SYS"), joinCrLf(com1Lines));
    return;
  }
  if (c.callerOnStdio) {
    // No echo comes back: the 2 has been taken once the door has read it and
    // waits again, so that the Enter comes as a chunk of its own.
    const std::int64_t before = testing::bytesRead(door.pid());
    door.send("2");
    ASSERT_TRUE(waitUntilTaken(door.pid(), before, 1));
    door.send("\r");
  } else {
    writeAll(caller.master, "2");
    ASSERT_TRUE(readUntil(caller.master, seen, std::string(MENU_PROMPT) + "2")) << seen;
    writeAll(caller.master, "\r");
  }
  Ended e = finish(door);
  ASSERT_TRUE(endedCleanly(e));
  if (!c.callerOnStdio) {
    readFor(caller.master, seen, 200ms);
    EXPECT_EQ(seen, CR_LF + callerMenuPass() + "2" + CR_LF + CR_LF);
  }
  EXPECT_EQ(node.read("DOOR.SYS"), afterAnswer(com1Lines, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Door, ClosedAtStart,
    ::testing::Values(ClosedCase{"stdin_and_stdout", {0, 1}, false},
                      ClosedCase{"all_three", {0, 1, 2}, false},
                      ClosedCase{"stdout_alone", {1}, false},
                      ClosedCase{"stdin_then_a_hang_up", {0}, true},
                      ClosedCase{"stdout_with_the_caller_on_stdio", {1}, false, true},
                      ClosedCase{"stderr_with_the_caller_on_stdio", {2}, false, true}),
    testing::CaseName());

}  // namespace
}  // namespace lorvane::e2e

namespace lorvane::e2e {
namespace {

// ---- The caller's line named as the door's own terminal ----------------------

// A sysop tries the device road in their own terminal: COM1's device is the
// terminal the door's standard input and output are on. It is the caller's
// line alone (the answer typed as a caller types it, Enter in a burst of
// its own), and whatever way the door ends, it is put back as found.
struct OwnTerminalCase {
  const char* name;
  std::string answer;
  bool failure;  // the answer ends the door through the failure report
};

void PrintTo(const OwnTerminalCase& c, std::ostream* os) { *os << c.name; }

class LineIsTheOwnTerminal : public CallerFaults, public ::testing::WithParamInterface<OwnTerminalCase> {};

TEST_P(LineIsTheOwnTerminal, IsPutBackAsFoundAtEveryEnd) {
  const OwnTerminalCase& c = GetParam();
  const auto settings = unusualSettingsAsAPtyKeepsThem();
  ASSERT_TRUE(settings.has_value());
  const struct termios given = settings->given;
  const struct termios before = settings->kept;

  NodeDir node;
  const auto com1Lines = sampleLines("COM1:");
  node.write("DOOR.SYS", joinCrLf(com1Lines));
  DoorOptions o = onAPtySetTo(given);
  o.env["LORVANE_COM1"] = "/dev/tty";
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(MENU_PROMPT)) << door.stdoutSeen;
  ASSERT_TRUE(waitUntilAsleep(door.pid()));
  door.send(c.answer);
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT) + c.answer)) << door.stdoutSeen;
  door.send("\r");
  if (c.failure) {
    ASSERT_TRUE(door.waitFor(HIT_ANY_KEY)) << door.stdoutSeen;
    // Past the pause, which throws keys away: the door sleeps in its wait.
    ASSERT_TRUE(waitUntilPolling(door.pid()));
    door.send("x");
  }
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door did not end";
  EXPECT_TRUE(exitedZero(*status));
  struct termios after {};
  ASSERT_EQ(::tcgetattr(door.input(), &after), 0);
  EXPECT_EQ(termiosDifference(before, after), "") << "the terminal was not put back";
}

INSTANTIATE_TEST_SUITE_P(Door, LineIsTheOwnTerminal,
                         ::testing::Values(OwnTerminalCase{"normal_end", "2", false},
                                           OwnTerminalCase{"failure_end", "32768", true}),
                         testing::CaseName());

}  // namespace
}  // namespace lorvane::e2e
