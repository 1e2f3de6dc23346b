// The one guard for a terminal's settings, on a pty: what it saves, sets,
// sets again after a continue and puts back, by itself and at an emergency
// end; and a door behind the shell that leaves the terminal alone.
#include "runtime/tty_settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/emergency.h"
#include "runtime/signals.h"
#include "runtime/tty_exact_rate.h"
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/terminal_settings.h"

namespace lorvane {
namespace {

using testing::exitedWith;
using testing::startChild;
using testing::termiosDifference;
using testing::waitChild;

struct termios settingsOf(int fd) {
  struct termios t {};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

void setOn(int fd, const struct termios& t) { ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0); }

// No echo, no line editing: the change each test makes.
void quiet(struct termios& t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

struct termios quietOf(struct termios t) {
  quiet(t);
  return t;
}

// Some other settings a shell might leave on the terminal.
struct termios otherThan(struct termios t) {
  t.c_lflag ^= static_cast<tcflag_t>(ECHOE | ECHOK);
  t.c_cc[VMIN] = 7;
  return t;
}

TEST(TtySettings, PutsBackWhatItFoundOnceEndedOrAsked) {
  testing::Pty pty = testing::Pty::open();
  const struct termios found = settingsOf(pty.slave);
  {
    TtySettings settings(pty.slave);
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(termiosDifference(settings.found(), found), "");
    ASSERT_TRUE(settings.apply(quietOf(found)));
    EXPECT_EQ(termiosDifference(settingsOf(pty.slave), quietOf(found)), "");
  }
  EXPECT_EQ(termiosDifference(settingsOf(pty.slave), found), "") << "the destructor puts back";

  TtySettings settings(pty.slave);
  ASSERT_TRUE(settings.save());
  ASSERT_TRUE(settings.take(quiet));
  EXPECT_EQ(termiosDifference(settingsOf(pty.slave), quietOf(found)), "");
  settings.restore();
  EXPECT_EQ(termiosDifference(settingsOf(pty.slave), found), "") << "restore puts back";
  setOn(pty.slave, otherThan(found));
  settings.restore();
  EXPECT_EQ(termiosDifference(settingsOf(pty.slave), otherThan(found)), "") << "only once";
}

TEST(TtySettings, NothingChangedNothingPutBack) {
  testing::Pty pty = testing::Pty::open();
  const struct termios found = settingsOf(pty.slave);
  {
    TtySettings settings(pty.slave);
    ASSERT_TRUE(settings.save());
    setOn(pty.slave, otherThan(found));  // someone else's change
  }
  EXPECT_EQ(termiosDifference(settingsOf(pty.slave), otherThan(found)), "");

  const int notATerminal = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(notATerminal, 0);
  TtySettings settings(notATerminal);
  EXPECT_FALSE(settings.save());
  EXPECT_FALSE(settings.apply(found));
  close(notATerminal);
}

// The one slot holds the settings found while the change is in force; once
// they are put back it is forgotten, so that a later emergency end does not
// set them again over what came after.
TEST(TtySettings, TheEmergencySlotHoldsOnlyWhileChanged) {
  testing::Pty pty = testing::Pty::open();
  const struct termios found = settingsOf(pty.slave);
  {
    TtySettings settings(pty.slave);
    ASSERT_TRUE(settings.save());
    ASSERT_TRUE(settings.apply(quietOf(found)));
    emergencyRestoreAll();  // what a signal handler does before the process dies
    EXPECT_EQ(termiosDifference(settingsOf(pty.slave), found), "");
  }
  TtySettings settings(pty.slave);
  ASSERT_TRUE(settings.save());
  ASSERT_TRUE(settings.apply(quietOf(found)));
  settings.restore();
  setOn(pty.slave, otherThan(found));
  emergencyRestoreAll();
  EXPECT_EQ(termiosDifference(settingsOf(pty.slave), otherThan(found)), "")
      << "the slot was forgotten at restore";
}

// A line found at a rate outside the C library's table, with HUPCL on: put
// back at that rate exactly, HUPCL off, by restore and by an emergency end.
TEST(TtySettings, ExactSpeedsComeBackAsFound) {
  if (std::string why = testing::whyNoExactRates(); !why.empty()) GTEST_SKIP() << why;
  for (bool emergency : {false, true}) {
    SCOPED_TRACE(emergency ? "emergency end" : "restore");
    testing::Pty pty = testing::Pty::open();
    struct termios t = settingsOf(pty.slave);
    t.c_cflag |= HUPCL;
    setOn(pty.slave, t);
    ASSERT_EQ(ttySetExactRate(pty.slave, 14400), 14400u);
    const struct termios found = settingsOf(pty.slave);

    TtySettings settings(pty.slave, TtyGuarding{.exactSpeeds = true});
    ASSERT_TRUE(settings.save());
    settings.putBackWithoutHangupOnClose();
    struct termios want = found;
    cfsetspeed(&want, B9600);
    ASSERT_TRUE(settings.apply(want));
    std::uint32_t out = 0, in = 0;
    ASSERT_TRUE(ttyReadSpeeds(pty.slave, out, in));
    ASSERT_EQ(out, 9600u);
    if (emergency) {
      emergencyRestoreAll();
    } else {
      settings.restore();
    }
    ASSERT_TRUE(ttyReadSpeeds(pty.slave, out, in));
    EXPECT_EQ(out, 14400u);
    EXPECT_EQ(in, 14400u);
    struct termios now = settingsOf(pty.slave);
    EXPECT_EQ(now.c_cflag & HUPCL, 0u);
    now.c_cflag |= HUPCL;
    EXPECT_EQ(now.c_cflag, found.c_cflag);
    EXPECT_EQ(now.c_lflag, found.c_lflag);
  }
}

// A shell puts its own settings on the terminal while the door is stopped:
// after the continue, and only then, the ones in force are set again (with
// exact speeds, the speed read back as in force too).
TEST(TtySettings, SetsTheSettingsInForceAgainAfterAContinue) {
  // Both cases read the speed back through the same ioctl.
  if (std::string why = testing::whyNoExactRates(); !why.empty()) GTEST_SKIP() << why;
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact speeds" : "termios");
    testing::Pty pty = testing::Pty::open();
    const int slave = pty.slave;
    pid_t child = startChild([&] {
      installSignalHandlers();
      struct termios found {};
      if (tcgetattr(slave, &found) != 0) _exit(2);
      TtySettings settings(slave, TtyGuarding{.exactSpeeds = exact});
      if (!settings.save() || !settings.take(quiet)) _exit(3);
      if (exact) {
        if (ttySetExactRate(slave, 14400) != 14400u) _exit(4);
        settings.noteInForce();
      }
      struct termios inForce {};
      tcgetattr(slave, &inForce);
      std::uint32_t speed = 0, in = 0;
      if (!ttyReadSpeeds(slave, speed, in)) _exit(5);
      struct termios shells = otherThan(found);
      cfsetspeed(&shells, B2400);
      tcsetattr(slave, TCSANOW, &shells);
      settings.followContinue();  // no continue yet: left alone
      struct termios now {};
      tcgetattr(slave, &now);
      if (now.c_cc[VMIN] != 7 || cfgetospeed(&now) != B2400) _exit(6);
      raise(SIGCONT);
      settings.followContinue();
      tcgetattr(slave, &now);
      if (now.c_lflag != inForce.c_lflag || now.c_cc[VMIN] != inForce.c_cc[VMIN]) _exit(7);
      std::uint32_t again = 0;
      if (!ttyReadSpeeds(slave, again, in) || again != speed) _exit(8);
      settings.restore();
      tcgetattr(slave, &now);
      if (now.c_lflag != found.c_lflag || cfgetospeed(&now) != cfgetospeed(&found)) _exit(9);
      _exit(0);
    });
    EXPECT_TRUE(exitedWith(waitChild(child), 0));
  }
}

// A door in a background process group of its terminal leaves it alone;
// once brought to the front it takes the settings it finds then (the
// shell's, changed meanwhile) and puts those back.
TEST(TtySettings, BehindTheShellNothingIsTouchedUntilInFront) {
  testing::Pty pty = testing::Pty::open();
  const std::string name = pty.slaveName;
  testing::Pipe toDoor = testing::Pipe::open();
  testing::Pipe fromDoor = testing::Pipe::open();
  // The child plays the shell: its session has the pty as controlling
  // terminal; the grandchild is the door in a group of its own, behind it.
  pid_t shell = startChild([&] {
    if (setsid() < 0) _exit(2);
    const int tty = open(name.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(3);
    signal(SIGTTOU, SIG_IGN);
    const struct termios found = [&] {
      struct termios t {};
      tcgetattr(tty, &t);
      return t;
    }();
    pid_t door = fork();
    if (door == 0) {
      toDoor.closeWrite();  // so that a read ends when the shell is gone
      fromDoor.closeRead();
      setpgid(0, 0);
      TtySettings settings(tty, TtyGuarding{.leaveToShellBehind = true});
      char go = 0;
      if (read(toDoor.read, &go, 1) != 1) _exit(10);  // in its own group by now
      if (!settings.save()) _exit(11);
      if (settings.take(quiet) || !settings.behind()) _exit(12);
      struct termios now {};
      tcgetattr(tty, &now);
      if ((now.c_lflag & ICANON) == 0) _exit(13);  // touched from behind
      if (write(fromDoor.write, "b", 1) != 1) _exit(14);
      if (read(toDoor.read, &go, 1) != 1) _exit(15);  // in front now
      if (!settings.take(quiet) || settings.behind()) _exit(16);
      tcgetattr(tty, &now);
      if ((now.c_lflag & (ICANON | ECHO)) != 0 || now.c_cc[VMIN] != 1) _exit(17);
      settings.restore();
      tcgetattr(tty, &now);
      if (now.c_cc[VMIN] != 7) _exit(18);  // the shell's, as found once in front
      _exit(0);
    }
    toDoor.closeRead();  // so that a read ends when the door is gone
    fromDoor.closeWrite();
    setpgid(door, door);
    if (write(toDoor.write, "g", 1) != 1) _exit(4);
    char seen = 0;
    if (read(fromDoor.read, &seen, 1) != 1) _exit(5);
    const struct termios shells = otherThan(found);
    tcsetattr(tty, TCSANOW, &shells);
    if (tcsetpgrp(tty, door) != 0) _exit(6);
    if (write(toDoor.write, "f", 1) != 1) _exit(7);
    int status = 0;
    waitpid(door, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  });
  toDoor.closeRead();
  toDoor.closeWrite();
  fromDoor.closeRead();
  fromDoor.closeWrite();
  EXPECT_TRUE(exitedWith(waitChild(shell), 0));
}

}  // namespace
}  // namespace lorvane
