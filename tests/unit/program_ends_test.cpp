#include "runtime/posix_program_ends.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "door/door_driver.h"
#include "keyboard/key_wait.h"
#include "keyboard/tty_keyboard.h"
#include "runtime/posix_waiter.h"
#include "runtime/signals.h"
#include "support/child_process.h"
#include "support/door_fakes.h"
#include "support/fd_io.h"
#include "support/proc.h"

namespace lorvane {
namespace {

using testing::exitedWith;
using testing::startChild;
using testing::waitChild;

// Everything a descriptor gives until its writers are gone.
std::string readAll(int fd) {
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(FailureReport, ExactBytes) {
  struct Case {
    const char* message;
    const char* place;
    std::string report;
  };
  const Case cases[] = {
      {"File not found", "loadDropFile",
       "\r\nFile not found in module LORVN02  at address loadDropFile\r\n"},
      {"Overflow", "applyChoice", "\r\nOverflow in module LORVN02  at address applyChoice\r\n"},
      {"Out of string space", "", "\r\nOut of string space in module LORVN02  at address \r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureReport(DoorFailure(c.message, c.place)), c.report);
    // The system log's line is the report's one line, without its line ends.
    EXPECT_EQ(failureReportLine(DoorFailure(c.message, c.place)),
              c.report.substr(2, c.report.size() - 4));
  }
}

// Where a report can go: standard output and error, the caller's terminal
// (the pty on standard input), and the system log.
enum class Err {
  OWN_PIPE,                      // a pipe of its own
  CALLERS_TERMINAL,              // the caller's terminal, the same descriptor
  CALLERS_TERMINAL_BY_ITS_NAME,  // the caller's terminal, opened by its name
  CALLERS_PIPE,                  // the pipe of the caller's output
};
struct ReportSeen {
  std::string out, err, terminal;
  std::vector<std::string> logged;
};

// report() of one failure with standard input on a pty, standard output a
// pipe (the caller's output when the caller is on stdio) and standard error
// as `err` says; the system log recorded.
ReportSeen reportSeen(const DoorFailure& failure, bool callerOnStdio, Err err) {
  ReportSeen seen;
  testing::Pty pty = testing::Pty::open();
  int out[2], errPipe[2];
  if (pipe(out) != 0 || pipe(errPipe) != 0) return seen;
  const int callerOut = err == Err::CALLERS_PIPE ? out[1] : pty.slave;
  int errFd = errPipe[1];
  switch (err) {
    case Err::OWN_PIPE: break;
    case Err::CALLERS_TERMINAL: errFd = pty.slave; break;
    case Err::CALLERS_TERMINAL_BY_ITS_NAME:
      errFd = open(pty.slaveName.c_str(), O_WRONLY | O_NOCTTY);
      break;
    case Err::CALLERS_PIPE: errFd = dup(out[1]); break;
  }
  EXPECT_GE(errFd, 0);
  PosixProgramEnds::Setup setup{pty.slave, callerOnStdio ? callerOut : out[1], errFd,
                                callerOnStdio};
  setup.systemLog = [&seen](std::string_view line) { seen.logged.emplace_back(line); };
  PosixProgramEnds(setup).report(failure);
  if (errFd != errPipe[1] && errFd != pty.slave && errFd >= 0) close(errFd);
  close(out[1]);
  close(errPipe[1]);
  seen.out = readAll(out[0]);
  seen.err = readAll(errPipe[0]);
  testing::readFor(pty.master, seen.terminal, std::chrono::milliseconds(100));
  close(out[0]);
  close(errPipe[0]);
  return seen;
}

// Every report also goes to the system log, as one line; where standard
// error is the caller's own line (the caller on stdio, all three descriptors
// on one terminal or pipe), to the system log alone.
TEST(PosixProgramEnds, EveryReportGoesToTheSystemLogAndNeverToTheCallersLine) {
  struct Case {
    const char* name;
    bool callerOnStdio;
    Err err;
    bool reportOnErr;
  };
  const Case cases[] = {
      {"local: standard output", false, Err::OWN_PIPE, false},
      {"stdio: standard error of its own", true, Err::OWN_PIPE, true},
      {"stdio: standard error the caller's terminal", true, Err::CALLERS_TERMINAL, false},
      {"stdio: the caller's terminal opened by its name", true,
       Err::CALLERS_TERMINAL_BY_ITS_NAME, false},
      {"stdio: standard error the caller's output pipe", true, Err::CALLERS_PIPE, false},
  };
  const DoorFailure failure("Disk full", "saveDropFile");
  const std::string report = failureReport(failure);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportSeen seen = reportSeen(failure, c.callerOnStdio, c.err);
    EXPECT_EQ(seen.logged,
              std::vector<std::string>{"Disk full in module LORVN02  at address saveDropFile"});
    EXPECT_EQ(seen.terminal, "") << "the caller's terminal";
    if (!c.callerOnStdio) {
      EXPECT_EQ(seen.out, report);
      EXPECT_EQ(seen.err, "");
    } else {
      EXPECT_EQ(seen.out, "") << "the caller's output";
      EXPECT_EQ(seen.err, c.reportOnErr ? report : "");
    }
  }
}

// The ends run in a child with standard output and error as pipes and
// standard input empty: no console, so no wait.
struct EndsRun {
  std::string out, err;
  int status = -1;
};

// `body` ends as the door ends: it throws ProgramEnd or a DoorFailure, which
// are caught as main catches them.
EndsRun runEnds(const std::function<void()>& body, bool callerOnStdio = false) {
  int out[2], err[2];
  EndsRun run;
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  pid_t child = startChild([&] {
    close(out[0]);
    close(err[0]);
    int in = open("/dev/null", O_RDONLY);
    PosixProgramEnds ends({in, out[1], err[1], callerOnStdio});
    installSignalHandlers();  // as main does, first
    ends.noteStart();
    try {
      body();
    } catch (const ProgramEnd& end) {
      ends.ended(end);  // what main does once an end has unwound to it
      _exit(EXIT_CODE);
    } catch (const DoorFailure& failure) {
      ends.report(failure);
      _exit(EXIT_CODE);
    }
    _exit(99);  // the ends never come back
  });
  close(out[1]);
  close(err[1]);
  run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  close(out[0]);
  close(err[0]);
  run.status = waitChild(child);
  return run;
}

TEST(PosixProgramEnds, TheReportGoesToStandardOutput) {
  EndsRun run = runEnds([] { throw DoorFailure("File not found", "loadDropFile"); });
  EXPECT_EQ(run.out, "\r\nFile not found in module LORVN02  at address loadDropFile\r\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(exitedWith(run.status, 0));
}

TEST(PosixProgramEnds, WithTheCallerOnStdioTheReportGoesToStandardError) {
  EndsRun run = runEnds(
      [] { throw DoorFailure("Disk full", "saveDropFile"); },
      true);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "\r\nDisk full in module LORVN02  at address saveDropFile\r\n");
  EXPECT_TRUE(exitedWith(run.status, 0));
}

TEST(PosixProgramEnds, TheNormalEndWritesNothing) {
  // The door's normal end, on its parts: it closes the link and unwinds.
  EndsRun run = runEnds([] {
    testing::FakeDoor door;
    leaveDoor(door.parts);
  });
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(exitedWith(run.status, 0));
}

// When nothing can answer the door ends with one line on standard error,
// or quietly once a hang-up has come: the caller or the sysop is gone.
TEST(NothingCanAnswer, SaysWhyOnStandardErrorUnlessAHangUpCame) {
  for (bool hungUp : {false, true}) {
    EndsRun run = runEnds([hungUp] {
      if (hungUp) raise(SIGHUP);
      endAsNothingCanAnswer();
    });
    EXPECT_EQ(run.out, "") << hungUp;
    EXPECT_EQ(run.err, hungUp ? "" : std::string(NOTHING_CAN_ANSWER)) << hungUp;
    EXPECT_TRUE(exitedWith(run.status, 0)) << hungUp;
  }
}

// Both ends unwind to the caller, so the guards on the way put back what
// they hold, newest first.
TEST(PosixProgramEnds, EitherEndUnwindsThroughTheGuardsNewestFirst) {
  struct Guard {
    int fd;
    char mark;
    ~Guard() { (void)!write(fd, &mark, 1); }
  };
  for (bool failing : {false, true}) {
    int marks[2];
    ASSERT_EQ(pipe(marks), 0);
    pid_t child = startChild([&] {
      close(marks[0]);
      int in = open("/dev/null", O_RDONLY);
      int out = open("/dev/null", O_WRONLY);
      PosixProgramEnds ends({in, out, out, false});
      // As main: the normal end unwinds as ProgramEnd, the failure end as
      // the DoorFailure, which is reported once it has unwound.
      try {
        Guard a{marks[1], 'A'};
        Guard b{marks[1], 'B'};
        if (failing) throw DoorFailure("Overflow", "x");
        throw ProgramEnd{};
      } catch (const ProgramEnd&) {
        _exit(EXIT_CODE);
      } catch (const DoorFailure& failure) {
        ends.report(failure);
        _exit(EXIT_CODE);
      }
      _exit(99);
    });
    close(marks[1]);
    EXPECT_EQ(readAll(marks[0]), "BA") << failing;
    close(marks[0]);
    EXPECT_TRUE(exitedWith(waitChild(child), 0)) << failing;
  }
}

// On the console: the report, "Hit any key", a pause during which keys are
// thrown away, then one key, not echoed; the terminal as found afterwards.
TEST(PosixProgramEnds, OnTheConsoleItWaitsForAKeyAfterThePause) {
  testing::Pty pty = testing::Pty::open();
  const int master = pty.master, slave = pty.slave;
  // The terminal as a pty comes, output processing on: the report's bytes
  // must still arrive exactly as written (no CR added before each LF).
  struct termios found {};
  tcgetattr(slave, &found);
  ASSERT_NE(found.c_oflag & ONLCR, 0u);

  constexpr int PAUSE_MS = 2000;
  pid_t child = startChild([&] {
    close(master);
    PosixProgramEnds ends({slave, slave, 2, false});
    installSignalHandlers();  // as main does, first
    ends.noteStart();
    try {
      TtyKeyboard keyboard(slave);
      PosixWaiter waiter(signalWakeFd());
      ends.report(DoorFailure("Input past end of file", "loadDropFile"), {},
                  [&] { waitForAnyKey(keyboard, waiter, -1, PAUSE_MS); });
      throw ProgramEnd{};
    } catch (const ProgramEnd&) {
      _exit(EXIT_CODE);
    }
    _exit(99);
  });

  const std::string shown =
      "\r\nInput past end of file in module LORVN02  at address loadDropFile\r\n"
      "\r\nHit any key to return to system";
  std::string got;
  testing::readUntil(master, got, shown, std::chrono::seconds(20));
  EXPECT_EQ(got, shown);

  ASSERT_EQ(write(master, "x", 1), 1);  // during the pause: thrown away
  EXPECT_TRUE(testing::stillRunningAfter(child, PAUSE_MS / 1000.0 + 1.0))
      << "a key typed during the pause ended the wait";
  ASSERT_EQ(write(master, "\x1b[A", 3), 3);
  EXPECT_TRUE(exitedWith(waitChild(child), 0));

  std::string rest;
  testing::readFor(master, rest, std::chrono::milliseconds(200));
  EXPECT_EQ(rest, "\r\n") << "the keys are not echoed";

  struct termios after {};
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  struct pollfd left {slave, POLLIN, 0};
  EXPECT_EQ(poll(&left, 1, 0), 0) << "nothing of the key is left for the shell";
}

// In a child: the start's notes, the keyboard and the waiter, and the
// failure's report with its key wait, as main makes them, then the failure
// end's exit.
[[noreturn]] void reportAsMainDoes(PosixProgramEnds::Setup setup, const DoorFailure& failure,
                                   int pauseMs, std::int64_t limitMs = -1) {
  installSignalHandlers();  // as main does, first
  PosixProgramEnds ends(setup);
  ends.noteStart();
  {
    std::unique_ptr<Keyboard> keyboard = makeKeyboard(setup.in, false);
    PosixWaiter waiter(signalWakeFd());
    ends.report(failure, {}, [&] { waitForAnyKey(*keyboard, waiter, limitMs, pauseMs); });
  }
  _exit(EXIT_CODE);
}

// No key at all: the wait ends by itself at its limit, as a key would end
// it, and the terminal is as found.
TEST(PosixProgramEnds, OnTheConsoleTheKeyWaitEndsAtItsLimit) {
  testing::Pty pty = testing::Pty::open();
  const int master = pty.master, slave = pty.slave;
  struct termios found {};
  tcgetattr(slave, &found);

  constexpr int LIMIT_MS = 1500;
  pid_t child = startChild([&] {
    close(master);
    reportAsMainDoes({slave, slave, 2, false}, DoorFailure("File not found", "loadDropFile"), 100, LIMIT_MS);
  });

  std::string got;
  testing::readUntil(master, got, std::string(HIT_ANY_KEY), std::chrono::seconds(20));
  EXPECT_TRUE(testing::stillRunningAfter(child, LIMIT_MS / 2000.0)) << "the wait ended early";
  EXPECT_TRUE(exitedWith(waitChild(child, 10), 0)) << "the wait did not end at its limit";
  std::string rest;
  testing::readFor(master, rest, std::chrono::milliseconds(200));
  EXPECT_EQ(rest, "\r\n");

  struct termios after {};
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
}

// A continue during the wait (a shell's fg, or a stop and go on from
// outside) has the keyboard set its own settings again, output processing
// on; the line end after the key still goes out exactly.
TEST(PosixProgramEnds, AContinueDuringTheKeyWaitLeavesTheLastLineEndExact) {
  testing::Pty pty = testing::Pty::open();
  const int master = pty.master, slave = pty.slave;
  pid_t child = startChild([&] {
    close(master);
    reportAsMainDoes({slave, slave, 2, false}, DoorFailure("File not found", "loadDropFile"), 100);
  });
  std::string got;
  ASSERT_TRUE(testing::readUntil(master, got, std::string(HIT_ANY_KEY), std::chrono::seconds(20)));
  ASSERT_TRUE(testing::waitUntilPolling(child));
  ASSERT_EQ(kill(child, SIGCONT), 0);
  ASSERT_EQ(write(master, "x", 1), 1);
  EXPECT_TRUE(exitedWith(waitChild(child), 0));
  std::string rest;
  testing::readFor(master, rest, std::chrono::milliseconds(200));
  EXPECT_EQ(rest, "\r\n");
}

// The keys on one terminal, the report on another: the keys' terminal is
// raw for the key (no Enter needed) and is put back as found at the end.
TEST(PosixProgramEnds, TheKeyWaitPutsBackTheKeysTerminalWhenTheReportGoesToAnother) {
  testing::Pty keys = testing::Pty::open();
  testing::Pty screen = testing::Pty::open();
  struct termios found {};
  tcgetattr(keys.slave, &found);
  ASSERT_NE(found.c_lflag & ICANON, 0u);

  pid_t child = startChild([&] {
    close(keys.master);
    close(screen.master);
    reportAsMainDoes({keys.slave, screen.slave, 2, false}, DoorFailure("File not found", "loadDropFile"), 100);
  });

  std::string got;
  ASSERT_TRUE(testing::readUntil(screen.master, got, std::string(HIT_ANY_KEY), std::chrono::seconds(20)));
  // Past the pause (a plain sleep), the wait for the key sleeps in poll():
  // the keys' terminal is raw, and one key ends the wait.
  ASSERT_TRUE(testing::waitUntilPolling(child));
  struct termios during {};
  tcgetattr(keys.slave, &during);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "the keys' terminal was not taken";
  ASSERT_EQ(write(keys.master, "x", 1), 1);
  EXPECT_TRUE(exitedWith(waitChild(child), 0));

  struct termios after {};
  tcgetattr(keys.slave, &after);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], found.c_cc[VMIN]);
}

}  // namespace
}  // namespace lorvane
