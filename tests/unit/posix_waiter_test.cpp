#include "runtime/posix_waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "runtime/signals.h"
#include "support/child_process.h"

namespace lorvane {
namespace {

using Clock = std::chrono::steady_clock;

// A fallback far beyond any wake-up the tests wait for: a wait that lasted
// this long returned for the wrong reason.
constexpr int FALLBACK_MS = 20000;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) close(r);
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
  bool readable() const {
    struct pollfd p {r, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes one byte to `fd` after a short delay, from another thread.
std::thread writeLater(int fd) {
  return std::thread([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char b = 'x';
    ASSERT_EQ(write(fd, &b, 1), 1);
  });
}

TEST(PosixWaiter, WakesOnInputFromEitherSource) {
  for (bool onKeyboard : {true, false}) {
    Pipe source, wake;
    PosixWaiter waiter(wake.r);
    WaitSource input{source.r, -1};
    WaitSource fallback{-1, FALLBACK_MS};
    std::thread writer = writeLater(source.w);
    auto start = Clock::now();
    if (onKeyboard) {
      waiter.waitForInput(input, fallback, -1);
    } else {
      waiter.waitForInput(fallback, input, -1);
    }
    writer.join();
    EXPECT_LT(secondsSince(start), FALLBACK_MS / 2000.0) << "keyboard " << onKeyboard;
    EXPECT_TRUE(source.readable()) << "the input is left for the source";
  }
}

// Each source is told what poll saw on its descriptor, so that it can read at
// once (or skip it) without asking the kernel again.
TEST(PosixWaiter, TellsEachSourceWhatItsDescriptorShowed) {
  struct Case {
    const char* name;
    bool keyboardInput;
    bool linkInput;
    bool linkGone;
  };
  const Case cases[] = {{"keyboard typed", true, false, false},
                        {"caller typed", false, true, false},
                        {"both", true, true, false},
                        {"caller gone", false, false, true},
                        {"nothing, timeout", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe keys, line;
    char b = 'x';
    if (c.keyboardInput) {
      ASSERT_EQ(write(keys.w, &b, 1), 1);
    }
    if (c.linkInput) {
      ASSERT_EQ(write(line.w, &b, 1), 1);
    }
    if (c.linkGone) line.closeWrite();
    Readiness keyboardSeen, linkSeen;
    keyboardSeen.note(POLLIN, 1);  // stale reports from an earlier look
    linkSeen.note(POLLIN, 1);
    PosixWaiter waiter(-1);
    waiter.waitForInput({keys.r, 10, &keyboardSeen}, {line.r, -1, &linkSeen}, -1);
    ASSERT_TRUE(keyboardSeen.holds(2));
    ASSERT_TRUE(linkSeen.holds(2));
    EXPECT_EQ(keyboardSeen.events() & POLLIN, c.keyboardInput ? POLLIN : 0);
    EXPECT_EQ(linkSeen.events() & POLLIN, c.linkInput ? POLLIN : 0);
    EXPECT_EQ(linkSeen.events() & POLLHUP, c.linkGone ? POLLHUP : 0);
  }
}

// A report holds only briefly from its first use: a source asked in a loop
// that never sleeps must look at its descriptor again.
TEST(Readiness, HoldsForAFewMillisecondsFromItsFirstUse) {
  constexpr std::int64_t MS = 1'000'000;
  constexpr std::int64_t T = 1'000 * MS;
  struct Case {
    const char* name;
    bool byWaiter;       // told by the waiter (else noted by the source at T)
    std::int64_t firstUse;
    std::int64_t askedAt;
    bool holds;
  };
  const Case cases[] = {{"own look, at once", false, T, T, true},
                        {"own look, 9 ms on", false, T, T + 9 * MS, true},
                        {"own look, 10 ms on", false, T, T + 10 * MS, false},
                        {"waiter's, used late, asked soon after", true, T + 500 * MS,
                         T + 505 * MS, true},
                        {"waiter's, 10 ms after its first use", true, T, T + 10 * MS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Readiness r;
    EXPECT_FALSE(r.holds(T)) << "nothing told yet";
    if (c.byWaiter) {
      r.tell(POLLIN);
    } else {
      r.note(POLLIN, T);
    }
    EXPECT_TRUE(r.holds(c.firstUse));
    EXPECT_EQ(r.holds(c.askedAt), c.holds);
    if (c.holds) {
      r.forget();
      EXPECT_FALSE(r.holds(c.askedAt)) << "forgotten";
    }
  }
}

TEST(PosixWaiter, WakesOnTheSignalPipeAndEmptiesIt) {
  Pipe source, wake;
  PosixWaiter waiter(wake.r);
  std::thread writer = writeLater(wake.w);
  auto start = Clock::now();
  waiter.waitForInput({source.r, FALLBACK_MS}, {-1, -1}, -1);
  writer.join();
  EXPECT_LT(secondsSince(start), FALLBACK_MS / 2000.0);
  EXPECT_FALSE(wake.readable()) << "a woken pipe left full would wake every later wait";
}

TEST(PosixWaiter, TheSmallerTimeoutEndsTheWait) {
  PosixWaiter waiter(-1);
  auto start = Clock::now();
  waiter.waitForInput({-1, FALLBACK_MS}, {-1, 20}, -1);
  waiter.waitForInput({-1, 20}, {-1, -1}, -1);
  waiter.waitForInput({-1, 0}, {-1, FALLBACK_MS}, -1);
  EXPECT_LT(secondsSince(start), FALLBACK_MS / 2000.0);
  EXPECT_EQ(waiter.pollCount(), 3);
}

// The door's limit on waiting cuts the sleep short, but the waiter still
// sleeps until it: one poll, not a return at once.
TEST(PosixWaiter, TheLimitOnWaitingEndsTheSleepAtIt) {
  Pipe source;
  PosixWaiter waiter(-1);
  auto start = Clock::now();
  waiter.waitForInput({source.r, FALLBACK_MS}, {-1, -1}, 200);
  const double slept = secondsSince(start);
  EXPECT_GE(slept, 0.19);
  EXPECT_LT(slept, FALLBACK_MS / 2000.0);
  EXPECT_EQ(waiter.pollCount(), 1);
}

// A limit is no input that could come: with nothing to poll, the waiter
// says at once that nothing can answer, as it does without one.
TEST(PosixWaiter, ALimitIsNothingToWaitFor) {
  PosixWaiter waiter(-1);
  auto start = Clock::now();
  EXPECT_EQ(waiter.waitForInput({}, {}, FALLBACK_MS), WaitOutcome::NothingCanAnswer);
  EXPECT_EQ(waiter.waitForInput({}, {}, -1), WaitOutcome::NothingCanAnswer);
  EXPECT_LT(secondsSince(start), FALLBACK_MS / 2000.0);
  EXPECT_EQ(waiter.pollCount(), 0) << "it slept";
}

// A source that keeps reporting a descriptor whose other end has gone: poll
// shows it at once, every time. The waiter returns once for the hang-up, and
// after that must not be woken by it again and again.
TEST(PosixWaiter, DoesNotSpinOnAHungUpDescriptor) {
  Pipe gone;
  gone.closeWrite();
  PosixWaiter waiter(-1);
  long calls = 0;
  auto start = Clock::now();
  while (secondsSince(start) < 1.2) {
    waiter.waitForInput({gone.r, -1}, {-1, 100}, -1);
    ++calls;
  }
  // Honest sleeping gives about one call per 100 ms; spinning, millions.
  EXPECT_LE(calls, 40);
  EXPECT_EQ(waiter.pollCount(), calls);
}

TEST(PosixWaiter, AHungUpDescriptorWithDataStillWakes) {
  Pipe source;
  char b = 'x';
  ASSERT_EQ(write(source.w, &b, 1), 1);
  source.closeWrite();
  PosixWaiter waiter(-1);
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1);
  EXPECT_LT(secondsSince(start), FALLBACK_MS / 2000.0) << "unread input must wake at once";
}

// A source that can still answer is slept on; a SIGHUP wakes that sleep,
// and from then on nothing is worth waiting for: the waiter says so at once.
TEST(PosixWaiter, AfterAHangUpNothingCanAnswer) {
  pid_t child = testing::startChild([] {
    installSignalHandlers();
    Pipe source;
    PosixWaiter waiter(signalWakeFd());
    if (waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1) != WaitOutcome::Woken) _exit(2);
    if (!hangupSignalled()) _exit(3);  // woken by something else
    const long polls = waiter.pollCount();
    if (waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1) != WaitOutcome::NothingCanAnswer) {
      _exit(4);
    }
    _exit(waiter.pollCount() == polls ? 42 : 5);
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::stillRunningAfter(child, 0.3)) << "the waiter did not sleep";
  kill(child, SIGHUP);
  EXPECT_TRUE(testing::exitedWith(testing::waitChild(child), 42));
}

// A sleep the system refuses (here poll, given more descriptors than the
// process may hold) would come back at once every time: the waiter says
// nothing can answer instead of letting the door spin.
TEST(PosixWaiter, APollThatFailsMeansNothingCanAnswer) {
  pid_t child = testing::startChild([] {
    Pipe keyboard;
    Pipe line;
    PosixWaiter waiter(-1);
    const struct rlimit one {1, 1};
    if (setrlimit(RLIMIT_NOFILE, &one) != 0) _exit(2);
    if (waiter.waitForInput({keyboard.r, FALLBACK_MS}, {line.r, -1}, -1) != WaitOutcome::NothingCanAnswer) {
      _exit(3);
    }
    _exit(waiter.pollCount() == 1 ? 42 : 4);
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::exitedWith(testing::waitChild(child, 10), 42));
}

// A SIGHUP that comes after the sources last looked (the link may have taken
// the line for empty until its next sleep, with an Enter just arrived) is
// first left to them: the wait after it comes back at once, woken and without
// sleeping, so that they look again and take what came before it; only the
// wait after that says nothing can answer.
TEST(PosixWaiter, LeavesAHangUpToTheSourcesOnceBeforeNothingCanAnswer) {
  pid_t child = testing::startChild([] {
    installSignalHandlers();
    Pipe source;
    PosixWaiter waiter(signalWakeFd());
    raise(SIGHUP);
    if (waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1) != WaitOutcome::Woken) _exit(2);
    if (waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1) != WaitOutcome::NothingCanAnswer) {
      _exit(3);
    }
    _exit(waiter.pollCount() == 0 ? 42 : 4);
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::exitedWith(testing::waitChild(child, 10), 42));
}

// A resize of the sysop's window, or a continue after a stop, ends the wait
// and is said once, whatever number came; a wait with neither since is woken.
TEST(PosixWaiter, SaysResizedOnceAfterAResizeOrAContinue) {
  pid_t child = testing::startChild([] {
    installSignalHandlers();
    Pipe source;
    PosixWaiter waiter(signalWakeFd());
    raise(SIGWINCH);
    raise(SIGWINCH);
    if (waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1) != WaitOutcome::Resized) _exit(2);
    if (waiter.waitForInput({source.r, 10}, {}, -1) != WaitOutcome::Woken) _exit(3);
    raise(SIGCONT);
    if (waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1) != WaitOutcome::Resized) _exit(4);
    char b = 'x';
    if (write(source.w, &b, 1) != 1) _exit(5);
    if (waiter.waitForInput({source.r, FALLBACK_MS}, {}, -1) != WaitOutcome::Woken) _exit(6);
    _exit(42);
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::exitedWith(testing::waitChild(child, 10), 42));
}

}  // namespace
}  // namespace lorvane
