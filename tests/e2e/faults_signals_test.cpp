// Signals at each phase of a run: a board stopping its node (SIGTERM), the
// line hanging up (SIGHUP), a crash (SIGSEGV, SIGABRT sent with kill). The
// port's settings and the terminal's come back exactly as they were, no
// temporary file stays, and the drop file is the old one or the new one whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "door/door_driver.h"
#include "e2e/fault_tools.h"
#include "e2e/harness.h"
#include "e2e/tmux.h"
#include "runtime/posix_program_ends.h"

namespace lorvane::e2e {
namespace {

enum class Phase {
  SendingMenu,      // the caller's line takes nothing: the door sleeps in its first send
  AtPrompt,         // the door waits for the answer
  RewriteWritten,   // the answer 2 given; the new file written, about to be flushed
  RewriteRenaming,  // ... about to be renamed over the old one
};

const char* phaseName(Phase p) {
  switch (p) {
    case Phase::SendingMenu: return "sending_menu";
    case Phase::AtPrompt: return "at_prompt";
    case Phase::RewriteWritten: return "rewrite_written";
    case Phase::RewriteRenaming: return "rewrite_renaming";
  }
  return "?";
}

void PrintTo(Phase p, std::ostream* os) { *os << phaseName(p); }

const std::vector<long> FLUSH_CALLS = {SYS_fsync, SYS_fdatasync};
const std::vector<long> RENAME_CALLS = {
#ifdef SYS_rename
    SYS_rename,
#endif
    SYS_renameat, SYS_renameat2};

// The drop file expected after `sig` in `phase`: the signals from outside
// are held off while the rewrite runs, so it finishes; a crash before the
// rename leaves the old file (and removes the temporary one).
bool rewriteExpected(Phase phase, int sig) {
  if (phase == Phase::RewriteRenaming) return true;
  if (phase == Phase::RewriteWritten) return sig != SIGSEGV && sig != SIGABRT;
  return false;
}

// A real-time signal, which ends a process by default as SIGTERM does.
const int SIGRT_SOME = SIGRTMIN + 1;

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

using SignalCase = std::tuple<bool, Phase, int>;  // caller on stdio, phase, signal

class SignalsAtEachPhase : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalsAtEachPhase, PutSettingsBackAndKeepTheDropFileWhole) {
  const auto [stdio, phase, sig] = GetParam();
  const auto settings = unusualSettingsAsAPtyKeepsThem();
  ASSERT_TRUE(settings.has_value());
  const struct termios given = settings->given;
  const struct termios before = settings->kept;

  NodeDir node;
  const auto lines = sampleLines("COM1:");
  const std::string oldFile = joinCrLf(lines);
  const std::string newFile = afterAnswer(lines, 2);
  node.write("DOOR.SYS", oldFile);

  Pty device = Pty::open();
  const bool stopOutput = phase == Phase::SendingMenu;
  if (!stdio) {
    ASSERT_EQ(::tcsetattr(device.slave, TCSANOW, &given), 0);
    if (stopOutput) {
      ASSERT_EQ(::tcflow(device.slave, TCOOFF), 0);
    }
  }
  DoorOptions o;
  o.road = stdio ? Road::PtyStdio : Road::Pipes;
  if (!stdio) o.env["LORVANE_COM1"] = device.slaveName;
  o.beforeExec = [given, onStdio = stdio, stopOutput] {
    noCoreFiles();
    if (onStdio && ::tcsetattr(0, TCSANOW, &given) != 0) ::_exit(125);
    if (onStdio && stopOutput && ::tcflow(1, TCOOFF) != 0) ::_exit(125);
  };
  Door door(node, o);
  const int line = stdio ? door.input() : device.master;
  std::string seen;

  if (phase == Phase::SendingMenu) {
    // The door's first send waits for the stopped line: in poll on COM1's
    // device, in its write on stdio (the first time the door sleeps there).
    const pid_t pid = door.pid();
    const bool held = stdio ? waitUntilAsleep(pid)
                            : eventually([&] { return holdsOpen(pid, device.slaveName); }) && waitUntilPolling(pid);
    ASSERT_TRUE(held) << "the door does not wait in its first send";
    pollfd p{line, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0) << "the menu went out although the line was stopped";
    ::kill(door.pid(), sig);
  } else {
    ASSERT_TRUE(readUntil(line, seen, MENU_PROMPT)) << seen;
    ASSERT_TRUE(waitUntilAsleep(door.pid()));
    if (phase == Phase::AtPrompt) {
      ::kill(door.pid(), sig);
    } else {
      writeAll(line, "2");
      ASSERT_TRUE(readUntil(line, seen, std::string(MENU_PROMPT) + "2"));
      HeldAtSyscall held(door.pid());
      if (!held.ok()) GTEST_SKIP() << held.why();
      writeAll(line, "\r");
      ASSERT_TRUE(held.runUntil(phase == Phase::RewriteWritten ? FLUSH_CALLS : RENAME_CALLS))
          << "the door did not reach its rewrite";
      // Mid-rewrite: the new content stands in a temporary file beside the old.
      auto names = node.entries();
      ASSERT_EQ(names.size(), 2u);
      const std::string temp = names[0] == "DOOR.SYS" ? names[1] : names[0];
      EXPECT_EQ(node.read(temp), newFile);
      ::kill(door.pid(), sig);
      held.release();
    }
  }

  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door did not end after signal " << sig;
  if (sig == SIGHUP) {
    EXPECT_TRUE(exitedZero(*status)) << describe(*status) << "\n" << door.drainStderr();
  } else {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig)
        << describe(*status) << "\n" << door.drainStderr();
  }
  struct termios after {};
  ASSERT_EQ(::tcgetattr(stdio ? door.input() : device.slave, &after), 0);
  EXPECT_EQ(termiosDifference(before, after), "") << "the port's settings were not put back";
  EXPECT_EQ(node.read("DOOR.SYS"), rewriteExpected(phase, sig) ? newFile : oldFile);
  EXPECT_EQ(node.entries(), std::vector<std::string>{"DOOR.SYS"}) << "a temporary file was left behind";
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "sigterm";
    case SIGHUP: return "sighup";
    case SIGSEGV: return "sigsegv";
    case SIGABRT: return "sigabrt";
    case SIGALRM: return "sigalrm";
    case SIGUSR1: return "sigusr1";
    case SIGXCPU: return "sigxcpu";
  }
  if (sig == SIGRT_SOME) return "sigrtmin_plus_1";
  return std::to_string(sig);
}

INSTANTIATE_TEST_SUITE_P(
    Door, SignalsAtEachPhase,
    ::testing::Combine(::testing::Values(false, true),
                       ::testing::Values(Phase::SendingMenu, Phase::AtPrompt, Phase::RewriteWritten,
                                         Phase::RewriteRenaming),
                       ::testing::Values(SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGALRM, SIGRT_SOME)),
    [](const auto& row) {
      return std::string(std::get<0>(row.param) ? "stdio_" : "device_") +
             phaseName(std::get<1>(row.param)) + "_" + signalName(std::get<2>(row.param));
    });

// A hang-up that comes while the door is still looking for its drop file, as
// the first thing it does, is a hang-up as at any other time: the door ends
// with exit code 0, not killed by SIGHUP. The door is let go from a gate (a
// FIFO its process opens just before exec) once it is held, so that it is
// caught at the look, its first listing of the node directory.
TEST(SignalsAtStart, AHangUpWhileTheDropFileIsLookedForEndsTheDoorAsAHangUp) {
  NodeDir node;
  const std::string oldFile = sampleFile("COM1:");
  node.write("DOOR.SYS", oldFile);
  Gate gate(node);
  DoorOptions o;
  o.road = Road::PtyStdio;
  gate.holdAt(o);
  Door door(node, o);
  ASSERT_TRUE(waitUntilAsleep(door.pid()));
  HeldAtSyscall held(door.pid());
  if (!held.ok()) GTEST_SKIP() << held.why();
  gate.open();
  ASSERT_TRUE(held.runUntil({SYS_getdents64})) << "the door did not look for its drop file";
  ASSERT_EQ(::kill(door.pid(), SIGHUP), 0);
  held.release();

  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "the door did not end after the hang-up";
  EXPECT_TRUE(exitedZero(*status)) << describe(*status) << "\n" << door.drainStderr();
  EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
}

// Stops the door (SIGSTOP), puts `shells` on its terminal as a shell does for
// the commands typed meanwhile, and continues it (SIGCONT).
void stopAndContinue(Door& door, const struct termios& shells) {
  ASSERT_EQ(::kill(door.pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return processState(door.pid()) == 'T'; }, LONG_WAIT,
                         std::chrono::milliseconds(10)));
  ASSERT_EQ(::tcsetattr(door.input(), TCSANOW, &shells), 0);
  ASSERT_EQ(::kill(door.pid(), SIGCONT), 0);
}

// Stopped (SIGSTOP, as from a sysop's `kill -STOP` or a job-control shell)
// and continued: meanwhile a shell puts its own settings on the terminal, as
// bash does for the commands typed while the door is stopped. Once continued
// the door takes the terminal again, so Enter still answers, and the sysop's
// screen, which the shell wrote over, is drawn again whole.
class StoppedAndContinued : public ::testing::TestWithParam<bool> {};  // caller on stdio

TEST_P(StoppedAndContinued, TakesTheTerminalAgainAndRedrawsTheScreen) {
  const bool stdio = GetParam();
  const auto settings = unusualSettingsAsAPtyKeepsThem();
  ASSERT_TRUE(settings.has_value());
  const struct termios given = settings->given;
  const struct termios before = settings->kept;

  NodeDir node;
  const auto lines = sampleLines(stdio ? "COM1:" : "COM0:");
  node.write("DOOR.SYS", joinCrLf(lines));
  Door door(node, onAPtySetTo(given));
  // On the screen the prompt's trailing blank is no drawn cell.
  ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT).substr(0, 19))) << door.stdoutSeen;
  ASSERT_TRUE(waitUntilAsleep(door.pid()));

  stopAndContinue(door, given);
  if (HasFatalFailure()) return;

  if (!stdio) {
    // The whole picture again: the screen erased, the banner and the prompt.
    std::string redrawn;
    EXPECT_TRUE(readUntil(door.output(), redrawn, std::string(MENU_PROMPT).substr(0, 19)) &&
                redrawn.find("\x1b[2J") != std::string::npos &&
                redrawn.find(BANNER_TITLE) != std::string::npos)
        << "the screen was not drawn again: " << redrawn;
  }
  ASSERT_TRUE(waitUntilAsleep(door.pid()));
  door.send("2");
  // The caller's echo comes back on the line; on the screen it is drawn.
  if (stdio) {
    ASSERT_TRUE(door.waitFor(std::string(MENU_PROMPT) + "2")) << door.stdoutSeen;
  }
  ASSERT_TRUE(waitUntilAsleep(door.pid()));
  door.send("\r");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "Enter did not answer once the door was continued";
  EXPECT_TRUE(exitedZero(*status)) << describe(*status);
  EXPECT_EQ(node.read("DOOR.SYS"), afterAnswer(lines, 2));
  struct termios after {};
  ASSERT_EQ(::tcgetattr(door.input(), &after), 0);
  EXPECT_EQ(termiosDifference(before, after), "") << "the terminal was not put back";
}

INSTANTIATE_TEST_SUITE_P(Door, StoppedAndContinued, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "caller_on_stdio" : "local_run"; });

// The failure report waits for a key on the console; a resize of the
// sysop's window or a continue comes meanwhile. The wait goes on asleep,
// doing no work, and one key still ends it.
class AtTheKeyWaitOfAFailure : public ::testing::TestWithParam<int> {};

TEST_P(AtTheKeyWaitOfAFailure, ASignalThatWakesTheDoorLeavesItAsleep) {
  NodeDir node;  // no drop file
  DoorOptions o;
  o.road = Road::PtyStdio;
  o.beforeExec = noCoreFiles;
  Door door(node, o);
  ASSERT_TRUE(door.waitFor(HIT_ANY_KEY)) << door.stdoutSeen;
  // Past the pause, which throws keys away: the door sleeps in its wait.
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  const std::int64_t wakeups = testing::sampleProcess(door.pid()).wakeups;
  ASSERT_EQ(::kill(door.pid(), GetParam()), 0);
  // Woken by the signal, and back asleep in the wait.
  ASSERT_TRUE(eventually([&] { return testing::sampleProcess(door.pid()).wakeups > wakeups; }, LONG_WAIT, 10ms));
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  const auto before = cpuTicks(door.pid());
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(1s);  // a window to measure the CPU time the wait takes
  const auto after = cpuTicks(door.pid());
  ASSERT_TRUE(after.has_value()) << "the door ended without a key";
  EXPECT_LE(*after - *before, 10) << "the door works while it waits for a key";
  door.send("x");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "a key did not end the wait";
  EXPECT_TRUE(exitedZero(*status)) << describe(*status);
}

INSTANTIATE_TEST_SUITE_P(Door, AtTheKeyWaitOfAFailure, ::testing::Values(SIGWINCH, SIGCONT),
                         [](const auto& row) { return row.param == SIGWINCH ? "sigwinch" : "sigcont"; });

// Stopped while the failure report waits for a key, the terminal meanwhile
// set back by a shell, and continued: one key, with no Enter, still ends it.
TEST(StoppedAtTheKeyWaitOfAFailure, AKeyStillEndsItOnceContinued) {
  const auto settings = unusualSettingsAsAPtyKeepsThem();
  ASSERT_TRUE(settings.has_value());
  const struct termios given = settings->given;
  const struct termios before = settings->kept;
  NodeDir node;  // no drop file
  Door door(node, onAPtySetTo(given));
  ASSERT_TRUE(door.waitFor(HIT_ANY_KEY)) << door.stdoutSeen;
  // Past the pause, which throws keys away: the door sleeps in its wait.
  ASSERT_TRUE(waitUntilPolling(door.pid()));
  stopAndContinue(door, given);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntilAsleep(door.pid()));
  door.send("x");
  auto status = door.wait();
  ASSERT_TRUE(status.has_value()) << "a key did not end the wait once the door was continued";
  EXPECT_TRUE(exitedZero(*status)) << describe(*status);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(door.input(), &after), 0);
  EXPECT_EQ(termiosDifference(before, after), "") << "the terminal was not put back";
}

// A local run on the sysop's terminal: `stty -g` before and after, and the
// exit status as the shell saw it.
class SignalsInTmux : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  }
};

bool waitForFile(const NodeDir& node, const char* name) {
  return eventually([&] { return node.exists(name); });
}

TEST_P(SignalsInTmux, LocalRunAtThePromptPutsTheTerminalBack) {
  const int sig = GetParam();
  NodeDir node;
  const std::string oldFile = sampleFile("COM0:");
  node.write("DOOR.SYS", oldFile);
  Tmux tmux("cd '" + node.path() + "' && ulimit -c 0 && stty -g > stty.before && " +
            "sh -c 'echo $$ > door.pid; exec \"$0\" \"$@\"' " + testing::targetShellCommand(LORVANE_BINARY) + "; " +
            "echo \"exit=$?\" > exit.code; stty -g > stty.tmp; mv stty.tmp stty.after; sleep 60");
  ASSERT_TRUE(tmux.waitForText(std::string(MENU_PROMPT).substr(0, 19))) << tmux.screen();
  const pid_t pid = static_cast<pid_t>(std::stol(node.read("door.pid")));
  ASSERT_EQ(::kill(pid, sig), 0);
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
  // qemu-user carries the target's real-time signals on other host signals,
  // so there the shell sees the host's number.
  const bool hostNumbered = sig >= SIGRTMIN && testing::underEmulation();
  const int code = sig == SIGHUP ? 0 : 128 + sig;
  if (!hostNumbered) {
    EXPECT_EQ(node.read("exit.code"), "exit=" + std::to_string(code) + "\n");
  }
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before")) << "the terminal was left changed";
  EXPECT_EQ(node.read("DOOR.SYS"), oldFile);
  EXPECT_EQ(node.entries(),
            (std::vector<std::string>{"DOOR.SYS", "door.pid", "exit.code", "stty.after", "stty.before"}));
  if (hostNumbered) GTEST_SKIP() << "exit status: qemu-user ends on another host signal than " << sig;
}

INSTANTIATE_TEST_SUITE_P(Door, SignalsInTmux,
                         ::testing::Values(SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGALRM, SIGUSR1, SIGXCPU,
                                           SIGRT_SOME),
                         [](const auto& row) { return signalName(row.param); });

// A failure report waiting for a key on the sysop's terminal, which by then
// holds several of the door's settings at once (the keyboard's, the report's
// exact output, the key wait's, and with COM1 on that same terminal the
// line's): a signal that ends the door there leaves the terminal as the shell
// had it.
struct KeyWaitCase {
  int sig;
  bool lineOnTheSysopsTerminal;
};

class SignalsAtTheKeyWaitInTmux : public ::testing::TestWithParam<KeyWaitCase> {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_P(SignalsAtTheKeyWaitInTmux, PutTheTerminalBack) {
  const KeyWaitCase c = GetParam();
  NodeDir node;
  if (c.lineOnTheSysopsTerminal) node.write("DOOR.SYS", sampleFile("COM1:"));
  const std::string line = c.lineOnTheSysopsTerminal ? "LORVANE_COM1=$(tty) " : "";
  Tmux tmux("cd '" + node.path() + "' && ulimit -c 0 && stty -g > stty.before && " + line +
            "sh -c 'echo $$ > door.pid; exec \"$0\" \"$@\"' " + testing::targetShellCommand(LORVANE_BINARY) + "; " +
            "echo \"exit=$?\" > exit.code; stty -g > stty.tmp; mv stty.tmp stty.after; sleep 60");
  if (c.lineOnTheSysopsTerminal) {
    ASSERT_TRUE(tmux.waitForText(std::string(MENU_PROMPT).substr(0, 19))) << tmux.screen();
    tmux.sendKeys({"32768"});  // read as a number, it overflows
    // Echoed once: the line is this terminal, the one screen.
    ASSERT_TRUE(tmux.waitForText("68")) << tmux.screen();
    tmux.sendKeys({"Enter"});
  }
  ASSERT_TRUE(tmux.waitForText(std::string(HIT_ANY_KEY))) << tmux.screen();
  const pid_t pid = static_cast<pid_t>(std::stol(node.read("door.pid")));
  // Past the pause: the door sleeps in its wait for a key.
  ASSERT_TRUE(waitUntilPolling(pid)) << tmux.screen();
  ASSERT_EQ(::kill(pid, c.sig), 0);
  ASSERT_TRUE(waitForFile(node, "stty.after")) << tmux.screen();
  const int code = c.sig == SIGHUP ? 0 : 128 + c.sig;
  EXPECT_EQ(node.read("exit.code"), "exit=" + std::to_string(code) + "\n");
  EXPECT_EQ(node.read("stty.after"), node.read("stty.before")) << "the terminal was left changed";
}

INSTANTIATE_TEST_SUITE_P(Door, SignalsAtTheKeyWaitInTmux,
                         ::testing::Values(KeyWaitCase{SIGTERM, false}, KeyWaitCase{SIGHUP, false},
                                           KeyWaitCase{SIGSEGV, false}, KeyWaitCase{SIGTERM, true},
                                           KeyWaitCase{SIGHUP, true}, KeyWaitCase{SIGSEGV, true}),
                         [](const auto& row) {
                           return signalName(row.param.sig) +
                                  (row.param.lineOnTheSysopsTerminal ? "_com1_on_it" : "_local");
                         });

}  // namespace
}  // namespace lorvane::e2e
