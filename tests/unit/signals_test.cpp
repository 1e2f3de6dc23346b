#include "runtime/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/emergency.h"
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/launcher.h"

namespace lorvane {
namespace {

using testing::killedBy;
using testing::exitedWith;
using testing::startChild;
using testing::waitChild;

TEST(Signals, TheStopKeysAndBrokenPipesDoNotEndTheDoor) {
  pid_t child = startChild([] {
    installSignalHandlers();
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGPIPE, SIGXFSZ}) raise(sig);
    int p[2];
    if (pipe(p) != 0) _exit(2);
    close(p[0]);
    if (write(p[1], "x", 1) != -1 || errno != EPIPE) _exit(3);
    _exit(0);
  });
  EXPECT_TRUE(exitedWith(waitChild(child), 0));
}

TEST(Signals, AHangUpSetsTheFlagAndWakesThePipe) {
  pid_t child = startChild([] {
    if (signalWakeFd() != -1) _exit(2);  // nothing before the handlers
    installSignalHandlers();
    installSignalHandlers();  // a second call changes nothing
    int fd = signalWakeFd();
    if (fd < 0 || hangupSignalled()) _exit(3);
    raise(SIGHUP);
    struct pollfd p {fd, POLLIN, 0};
    if (!hangupSignalled()) _exit(4);
    if (poll(&p, 1, 0) != 1) _exit(5);
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) _exit(6);
    _exit(0);
  });
  EXPECT_TRUE(exitedWith(waitChild(child), 0));
}

// A board may start the door with signals held off (a mask inherited from a
// thread that blocked them): those the door acts on still reach it.
TEST(Signals, TheOnesTheDoorActsOnAreLetThroughWhenStartedHeldOff) {
  pid_t child = startChild([] {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGHUP, SIGTERM, SIGWINCH, SIGCONT}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    installSignalHandlers();
    raise(SIGHUP);
    if (!hangupSignalled()) _exit(2);
    const unsigned long resizes = resizeSignals();
    const unsigned long continues = continueSignals();
    raise(SIGWINCH);
    raise(SIGCONT);
    if (resizeSignals() == resizes || continueSignals() == continues) _exit(3);
    raise(SIGTERM);
    _exit(4);
  });
  EXPECT_TRUE(killedBy(waitChild(child), SIGTERM));
}

// The deadly signals: the terminal's settings and the temporary file are
// put back before the process dies of the signal itself.
class DeadlySignal : public ::testing::Test {
 protected:
  void SetUp() override {
    pty_ = testing::Pty::open();
    master_ = pty_.master;
    slave_ = pty_.slave;
    tcgetattr(slave_, &found_);
    temp_ = ::testing::TempDir() + "lorvane_signals_" + std::to_string(getpid());
  }
  void TearDown() override {
    std::remove(temp_.c_str());
  }

  // Runs `die` in a child that has changed the terminal and named the
  // temporary file; returns the wait status.
  int runDying(const std::function<void()>& die) {
    FILE* f = std::fopen(temp_.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) std::fclose(f);
    pid_t child = startChild([&] {
      handlersInAndTerminalRaw();
      emergencySetTempFile(temp_.c_str());
      die();
      _exit(0);
    });
    return waitChild(child);
  }

  // In the child: the handlers installed, the terminal raw with its
  // settings as found remembered for them.
  void handlersInAndTerminalRaw() {
    installSignalHandlers();
    struct termios raw = found_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    emergencyRememberTermios(slave_, found_);
    tcsetattr(slave_, TCSANOW, &raw);
  }

  void expectPutBack() {
    struct termios now {};
    tcgetattr(slave_, &now);
    EXPECT_EQ(now.c_lflag, found_.c_lflag);
    EXPECT_NE(access(temp_.c_str(), F_OK), 0) << "temporary file left behind";
  }

  testing::Pty pty_;
  int master_ = -1, slave_ = -1;
  struct termios found_ {};
  std::string temp_;
};

TEST_F(DeadlySignal, RaisedSignalsPutBackThenKill) {
  struct Case {
    int sig;
    void (*die)();  // nullptr: the signal is raised
  };
  const Case cases[] = {
      {SIGTERM, nullptr},
      {SIGSEGV, nullptr},
      {SIGBUS, nullptr},
      {SIGFPE, nullptr},
      {SIGILL, nullptr},
      {SIGABRT, [] { abort(); }},
      // Every other signal whose default action ends the process.
      {SIGALRM, nullptr},
      {SIGUSR1, nullptr},
      {SIGUSR2, nullptr},
      {SIGXCPU, nullptr},
      {SIGVTALRM, nullptr},
      {SIGPROF, nullptr},
      {SIGSYS, nullptr},
      {SIGTRAP, nullptr},
      {SIGPWR, nullptr},
      {SIGIO, nullptr},
#ifdef SIGSTKFLT
      {SIGSTKFLT, nullptr},
#endif
      {SIGRTMIN, nullptr},
      {SIGRTMIN + 7, nullptr},
      {SIGRTMAX, nullptr},
  };
  bool emulatedTopSignal = false;
  for (const Case& c : cases) {
    const int sig = c.sig;
    if (sig == SIGRTMAX && testing::underEmulation()) {
      emulatedTopSignal = true;  // the others still run
      continue;
    }
    std::function<void()> die = [sig] { raise(sig); };
    if (c.die != nullptr) die = c.die;
    EXPECT_TRUE(killedBy(runDying(die), c.sig)) << strsignal(c.sig);
    expectPutBack();
  }
  if (emulatedTopSignal) {
    GTEST_SKIP() << "SIGRTMAX: qemu-user has no host signal left to carry the target's highest one";
  }
}

TEST_F(DeadlySignal, SigtermFromOutside) {
  pid_t child = startChild([&] {
    handlersInAndTerminalRaw();
    for (;;) pause();
  });
  // The child is raw once its settings show it.
  for (int i = 0; i < 1000; ++i) {
    struct termios now {};
    tcgetattr(slave_, &now);
    if ((now.c_lflag & ICANON) == 0) break;
    usleep(5000);
  }
  kill(child, SIGTERM);
  EXPECT_TRUE(killedBy(waitChild(child), SIGTERM));
  struct termios now {};
  tcgetattr(slave_, &now);
  EXPECT_EQ(now.c_lflag, found_.c_lflag);
}

// Slots are reused once forgotten; what is put back at an emergency end
// still goes newest first, so on one terminal the oldest settings (as found)
// are the ones that stay.
TEST_F(DeadlySignal, EmergencyRestoresNewestFirstAlsoInAReusedSlot) {
  struct termios first = found_, second = found_, third = found_;
  first.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  second.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  third.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  pid_t child = startChild([&] {
    const int a = emergencyRememberTermios(slave_, first);
    emergencyRememberTermios(slave_, second);
    emergencyForget(a);  // its slot is free for the next one
    emergencyRememberTermios(slave_, third);
    tcsetattr(slave_, TCSANOW, &found_);
    emergencyRestoreAll();
    _exit(0);
  });
  EXPECT_TRUE(exitedWith(waitChild(child), 0));
  struct termios now {};
  ASSERT_EQ(tcgetattr(slave_, &now), 0);
  EXPECT_EQ(now.c_lflag, second.c_lflag) << "the newer settings were put back after the older";
}

#if defined(__SANITIZE_ADDRESS__)
#define LORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LORVANE_ASAN 1
#endif
#endif

volatile int depthLimit = 1 << 30;

int deeper(int n) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  if (n > depthLimit) return 0;
  return deeper(n + 1) + frame[0];
}

TEST_F(DeadlySignal, AStackOverflowStillPutsBack) {
#ifdef LORVANE_ASAN
  GTEST_SKIP() << "the address sanitizer takes over stack overflows";
#else
  int status = runDying([] {
    struct rlimit small {1 << 20, 1 << 20};
    setrlimit(RLIMIT_STACK, &small);
    deeper(0);
  });
  EXPECT_TRUE(killedBy(status, SIGSEGV));
  expectPutBack();
#endif
}

}  // namespace
}  // namespace lorvane
