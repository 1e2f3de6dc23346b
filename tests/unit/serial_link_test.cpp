// The caller's line on real ptys and pipes: the door's side is the pty slave
// (named as the device), the test holds the master and a second descriptor on
// the slave through which it watches the settings.
#include "link/posix_serial_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "runtime/emergency.h"
#include "runtime/tty_exact_rate.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fd_io.h"
#include "support/terminal_settings.h"

namespace lorvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::writeAll;
constexpr auto PATIENCE = std::chrono::seconds(5);

// Calls `done` until it holds or PATIENCE runs out.
bool waitFor(const std::function<bool()>& done) {
  return testing::eventually(done, PATIENCE, std::chrono::milliseconds(2));
}

// Reads until `n` bytes came or PATIENCE runs out.
std::string readBytes(int fd, std::size_t n) {
  std::string got;
  auto until = Clock::now() + PATIENCE;
  while (got.size() < n && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Runs `call` on a link: true when it threw the carrier-loss notice
// (CarrierLost), false when it came back.
template <typename Call>
bool raisesNotice(Call&& call) {
  try {
    call();
  } catch (const CarrierLost&) {
    return true;
  }
  return false;
}

// What a look for input gives: 0, 1, or NOTICE when it threw the
// carrier-loss notice instead.
constexpr int NOTICE = -1;
int look(SerialLink& link) {
  int waiting = NOTICE;
  raisesNotice([&] { waiting = link.linkInputWaiting(); });
  return waiting;
}

// Takes `n` bytes from the link, asking it until they come.
std::string takeFromLink(SerialLink& link, std::size_t n) {
  std::string got;
  waitFor([&] {
    while (got.size() < n && link.linkInputWaiting() == 1) {
      got.push_back(static_cast<char>(link.linkReadByte()));
    }
    return got.size() >= n;
  });
  return got;
}

std::string allBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

using Env = std::map<std::string, std::string>;

// The link made as main makes it: the road that `env` gives drop-file port
// `roadPort`.
LinkEnvironment environment(const Env& env, int in = -1, int out = -1, int err = -1,
                            PortNumber roadPort = 1) {
  auto value = [&env](const char* name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  LinkEnvironment e;
  e.road = callerRoadFor(roadPort, value("LORVANE_COM1"), value("LORVANE_COM2"));
  e.inputFd = in;
  e.outputFd = out;
  e.errorFd = err;
  return e;
}

// Settings a board leaves on a line: cooked, echoing, flow control, hang-up
// on close, no CLOCAL, at 14400 bit/s set exactly.
void cook(int fd) {
  struct termios t {};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  t.c_iflag = ICRNL | IXON | IXOFF | BRKINT | ISTRIP;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ECHO | ECHOE | ICANON | ISIG | IEXTEN;
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | CLOCAL)) | CS8 | CREAD | HUPCL | CRTSCTS;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  t.c_cc[VINTR] = 7;
  cfsetspeed(&t, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_EQ(ttySetExactRate(fd, 14400), 14400u);
}

struct termios settingsOf(int fd) {
  struct termios t {};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

std::uint32_t speedOf(int fd) {
  std::uint32_t out = 0, in = 0;
  EXPECT_TRUE(ttyReadSpeeds(fd, out, in));
  EXPECT_EQ(out, in);
  return out;
}

void expectRaw(int fd) {
  struct termios t = settingsOf(fd);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | BRKINT | ISTRIP | INLCR | IGNCR), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  EXPECT_EQ(t.c_cflag & (HUPCL | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Everything as `found`, except that HUPCL is off where the door closed the
// line itself (`hupclOff`).
void expectPutBack(int fd, const struct termios& found, std::uint32_t foundSpeed,
                   bool hupclOff = true) {
  struct termios now = settingsOf(fd);
  EXPECT_EQ(now.c_iflag, found.c_iflag);
  EXPECT_EQ(now.c_oflag, found.c_oflag);
  EXPECT_EQ(now.c_lflag, found.c_lflag);
  EXPECT_EQ(now.c_cflag, hupclOff ? found.c_cflag & ~tcflag_t{HUPCL} : found.c_cflag);
  EXPECT_EQ(std::memcmp(now.c_cc, found.c_cc, sizeof now.c_cc), 0);
  EXPECT_EQ(speedOf(fd), foundSpeed);
}

// A pty pair with its master raw: the slave's path is the door's device; the
// test writes and reads the master and watches the settings through its own
// slave descriptor.
testing::Pty rawPty() {
  testing::Pty pty = testing::Pty::open();
  struct termios raw {};
  tcgetattr(pty.master, &raw);
  cfmakeraw(&raw);
  tcsetattr(pty.master, TCSANOW, &raw);
  return pty;
}

// The link with `pty` as LORVANE_COM1, opened at `rate`.
std::unique_ptr<PosixSerialLink> openOn(const testing::Pty& pty, std::int32_t rate = 19200) {
  auto link = std::make_unique<PosixSerialLink>(environment({{"LORVANE_COM1", pty.slaveName}}));
  link->linkOpen({1, 8, rate});
  EXPECT_TRUE(link->isOpen());
  return link;
}

class PtyLine : public ::testing::Test {
 protected:
  void TearDown() override { link_.reset(); }
  PosixSerialLink& open(std::int32_t rate = 19200) {
    link_ = openOn(pty_, rate);
    return *link_;
  }
  void hangUp() { pty_.closeMaster(); }

  testing::Pty pty_ = rawPty();
  const int& master_ = pty_.master;
  const int& watch_ = pty_.slave;
  const std::string& path_ = pty_.slaveName;
  std::unique_ptr<PosixSerialLink> link_;
};

TEST_F(PtyLine, OpenSetsTheLineUpAndClosePutsItBack) {
  if (std::string why = testing::whyNoExactRates(); !why.empty()) GTEST_SKIP() << why;  // cook() sets one
  struct Case {
    std::int32_t rate;
    std::uint32_t speedWhileOpen;
  };
  // 0 leaves the rate as found (14400, set exactly by cook).
  const Case cases[] = {{28800, 28800}, {14400, 14400}, {19200, 19200}, {0, 14400}, {33600, 33600}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    cook(watch_);
    struct termios found = settingsOf(watch_);
    PosixSerialLink& link = open(c.rate);
    expectRaw(watch_);
    EXPECT_EQ(speedOf(watch_), c.speedWhileOpen);
    link.linkClose();
    EXPECT_FALSE(link.isOpen());
    expectPutBack(watch_, found, 14400);
    EXPECT_EQ(settingsOf(watch_).c_cflag & HUPCL, 0u);
  }
}

TEST_F(PtyLine, AnEmergencyEndPutsTheLineBackToo) {
  if (std::string why = testing::whyNoExactRates(); !why.empty()) GTEST_SKIP() << why;  // cook() sets one
  cook(watch_);
  struct termios found = settingsOf(watch_);
  open(28800);
  expectRaw(watch_);
  emergencyRestoreAll();  // what a signal handler does before the process dies
  expectPutBack(watch_, found, 14400);
}

TEST_F(PtyLine, SendsEveryByteInOrderAsItIs) {
  if (std::string why = testing::whyNoExactRates(); !why.empty()) GTEST_SKIP() << why;  // cook() sets one
  cook(watch_);  // ONLCR and friends must not touch the bytes
  PosixSerialLink& link = open();
  link.linkEnableCarrierNotice(true);
  const std::string all = allBytes();
  link.linkSend(all);
  link.linkSend("\r\nsecond\n");
  link.linkSend("");
  // Far more than a pty holds: the send waits for room and writes in parts,
  // while the far side reads.
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string want = all + "\r\nsecond\n" + big;
  std::string got;
  std::thread reader([&] { got = readBytes(master_, want.size()); });
  const bool notice = raisesNotice([&] { link.linkSend(big); });
  reader.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bytes differ";
  EXPECT_FALSE(notice);  // mode 2 by default, carrier present
}

TEST_F(PtyLine, ReceivesBytesAsTheyAre) {
  if (std::string why = testing::whyNoExactRates(); !why.empty()) GTEST_SKIP() << why;  // cook() sets one
  cook(watch_);  // ICRNL, ISIG, IXON must not touch them either
  PosixSerialLink& link = open();
  EXPECT_EQ(link.linkInputWaiting(), 0);
  EXPECT_EQ(link.linkReadByte(), 0);
  const std::string all = allBytes();
  writeAll(master_, all);
  EXPECT_EQ(takeFromLink(link, all.size()), all);
  EXPECT_EQ(link.linkInputWaiting(), 0);
  EXPECT_EQ(link.linkReadByte(), 0);
  WaitSource source = link.waitSource();
  EXPECT_GE(source.fd, 0);
  EXPECT_EQ(source.timeoutMs, -1);  // a pty has no DCD to look at
}

TEST_F(PtyLine, TheBufferHoldsAtMost2048AndTheRestWaitsInOrder) {
  PosixSerialLink& link = open();
  std::string sent(3000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
  writeAll(master_, sent);
  ASSERT_TRUE(waitFor([&] {
    link.linkInputWaiting();
    return link.bufferedBytes() == LINK_BUFFER_BYTES;
  })) << "buffered " << link.bufferedBytes();
  link.linkInputWaiting();
  EXPECT_EQ(link.bufferedBytes(), LINK_BUFFER_BYTES);
  // Bytes that did not fit were left queued, and follow in order.
  EXPECT_EQ(takeFromLink(link, sent.size()), sent);
  EXPECT_EQ(link.linkInputWaiting(), 0);
}

TEST_F(PtyLine, FlushDiscardsBufferedAndQueuedInput) {
  PosixSerialLink& link = open();
  writeAll(master_, "abc");
  ASSERT_TRUE(waitFor([&] { return link.linkInputWaiting() == 1; }));
  writeAll(master_, "def");  // left in the kernel: the link is not asked
  pollfd p{watch_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  link.linkFlushInput();
  EXPECT_EQ(link.linkInputWaiting(), 0);
  EXPECT_EQ(link.linkReadByte(), 0);
  writeAll(master_, "g");
  EXPECT_EQ(takeFromLink(link, 1), "g");
}

TEST(PtyHangUp, WatchModesAfterAHangUp) {
  struct Case {
    const char* name;
    bool setMode;
    std::int16_t mode;
    bool notice;
  };
  const Case cases[] = {{"never set", false, 0, true}, {"0", true, 0, false},
                        {"1", true, 1, false},         {"2", true, 2, true},
                        {"7 acts as 1", true, 7, false}, {"-1 acts as 1", true, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Pty pty = rawPty();
    auto link = openOn(pty);
    if (c.setMode) link->linkSetCarrierWatch(c.mode);
    link->linkEnableCarrierNotice(true);
    ASSERT_TRUE(link->carrierPresent());
    EXPECT_FALSE(raisesNotice([&] { link->linkSend(""); }));
    pty.closeMaster();
    // an empty text raises nothing, carrier or not
    EXPECT_FALSE(raisesNotice([&] { link->linkSend(""); }));
    // returns (or throws the notice): nothing can be handed over
    EXPECT_EQ(raisesNotice([&] { link->linkSend("hello, anyone?"); }), c.notice);
    EXPECT_FALSE(raisesNotice([&] { EXPECT_FALSE(link->carrierPresent()); })) << "told once";
    EXPECT_EQ(raisesNotice([&] { link->linkSend("again"); }), c.notice) << "raised at each send";
  }
}

TEST_F(PtyLine, NoticeRaisedWhileDisabledIsLost) {
  PosixSerialLink& link = open();
  hangUp();
  link.linkSend("x");
  EXPECT_EQ(link.linkInputWaiting(), 0);
  // Nothing raised before is told once the notice is on.
  EXPECT_FALSE(raisesNotice([&] { link.linkEnableCarrierNotice(true); }));
  EXPECT_TRUE(raisesNotice([&] { link.linkSend("x"); }));
  link.linkEnableCarrierNotice(false);
  EXPECT_FALSE(raisesNotice([&] { link.linkSend("x"); }));
  EXPECT_FALSE(raisesNotice([&] { link.linkEnableCarrierNotice(true); }));
}

// Bytes read before the hang-up are given out first, as if the door had
// looked a moment earlier; the notice comes at the first look that finds
// none of them left and comes after none was taken.
TEST_F(PtyLine, InputWaitingInModeTwoGivesTheBytesReadBeforeTheHangUpFirst) {
  PosixSerialLink& link = open();
  link.linkSetCarrierWatch(1);
  link.linkEnableCarrierNotice(true);
  writeAll(master_, "typed");
  ASSERT_TRUE(waitFor([&] { return link.linkInputWaiting() == 1; }));
  EXPECT_GE(link.waitSource().fd, 0);
  hangUp();
  link.linkSetCarrierWatch(2);
  EXPECT_EQ(link.linkInputWaiting(), 1);
  EXPECT_EQ(takeFromLink(link, 5), "typed");
  EXPECT_EQ(look(link), 0) << "the end of the chunk";
  // the echo: the caller is gone, and nothing is said of it yet
  EXPECT_FALSE(raisesNotice([&] { link.linkSend("TYPED"); }));
  EXPECT_EQ(look(link), NOTICE);
  EXPECT_EQ(link.waitSource().fd, -1) << "a hung-up line is not polled";
  EXPECT_EQ(look(link), NOTICE) << "raised at each look from now on";
  link.linkClose();  // on a hung-up line: returns, puts back what it can
  EXPECT_FALSE(link.isOpen());
}

// With the watch in mode 1 bytes are given whatever the carrier, and no
// notice is raised.
TEST_F(PtyLine, InputWaitingInModeOneIgnoresTheHangUp) {
  PosixSerialLink& link = open();
  link.linkSetCarrierWatch(1);
  link.linkEnableCarrierNotice(true);
  writeAll(master_, "typed");
  ASSERT_TRUE(waitFor([&] { return link.linkInputWaiting() == 1; }));
  hangUp();
  EXPECT_EQ(link.linkInputWaiting(), 1);
  EXPECT_EQ(takeFromLink(link, 5), "typed");
  EXPECT_EQ(look(link), 0);
  EXPECT_EQ(look(link), 0);
  link.linkClose();
  EXPECT_FALSE(link.isOpen());
}

TEST_F(PtyLine, StdioOnAPtyIsSetUpAndPutBack) {
  if (std::string why = testing::whyNoExactRates(); !why.empty()) GTEST_SKIP() << why;  // cook() sets one
  cook(watch_);
  struct termios found = settingsOf(watch_);
  int door = ::open(path_.c_str(), O_RDWR | O_NOCTTY);  // the door's fd 0 and 1
  ASSERT_GE(door, 0);
  int flags = fcntl(door, F_GETFL);
  {
    PosixSerialLink link(environment({{"LORVANE_COM1", "stdio"}}, door, door));
    link.linkOpen({1, 8, 28800});
    expectRaw(watch_);
    EXPECT_EQ(speedOf(watch_), 28800u);
    link.linkSend("out\n");
    EXPECT_EQ(readBytes(master_, 4), "out\n");
    writeAll(master_, "in\r");
    EXPECT_EQ(takeFromLink(link, 3), "in\r");
    link.linkClose();
    // The door never closes its own standard descriptors: HUPCL as found too.
    ASSERT_NE(found.c_cflag & HUPCL, 0u);
    expectPutBack(watch_, found, 14400, false);
  }
  EXPECT_EQ(fcntl(door, F_GETFL), flags) << "the shared descriptor is left as it was";
  EXPECT_EQ(close(door), 0) << "the link does not close the door's descriptors";
}

TEST_F(PtyLine, PortsAreChosenByTheirOwnVariable) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_NONBLOCK), 0);
  PosixSerialLink link(environment({{"LORVANE_COM1", "/nonexistent/ttyX"}, {"LORVANE_COM2", path_}},
                                   -1, -1, err[1], 2));
  link.linkOpen({2, 8, 9600});
  EXPECT_TRUE(link.isOpen());
  link.linkSend("two");
  EXPECT_EQ(readBytes(master_, 3), "two");
  char buf[256];
  EXPECT_EQ(read(err[0], buf, sizeof buf), -1) << "nothing said for a port that opened";
  close(err[0]);
  close(err[1]);
}

// Two pipes standing for the door's standard input and output.
struct Pipes {
  Pipes() {
    if (pipe(toDoor) != 0 || pipe(fromDoor) != 0) ADD_FAILURE() << std::strerror(errno);
  }
  ~Pipes() {
    for (int fd : {toDoor[0], toDoor[1], fromDoor[0], fromDoor[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  static void end(int& fd) {
    close(fd);
    fd = -1;
  }
  int toDoor[2] = {-1, -1};
  int fromDoor[2] = {-1, -1};
};

class PipeLine : public ::testing::Test {
 protected:
  void SetUp() override { oldPipe_ = signal(SIGPIPE, SIG_IGN); }  // as the door's start sets it
  void TearDown() override { signal(SIGPIPE, oldPipe_); }
  Pipes pipes_;
  int (&toDoor_)[2] = pipes_.toDoor;
  int (&fromDoor_)[2] = pipes_.fromDoor;
  void (*oldPipe_)(int) = nullptr;
};

TEST_F(PipeLine, StdioPassesBytesAsTheyAre) {
  const Env settings[] = {{}, {{"LORVANE_COM1", ""}}, {{"LORVANE_COM1", "stdio"}}};
  for (const Env& env : settings) {
    SCOPED_TRACE(env.empty() ? "unset" : "'" + env.begin()->second + "'");
    int flags = fcntl(toDoor_[0], F_GETFL);
    PosixSerialLink link(environment(env, toDoor_[0], fromDoor_[1]));
    link.linkOpen({1, 7, 2400});
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(link.linkInputWaiting(), 0) << "a blocking pipe is not waited on";
    const std::string all = allBytes();
    link.linkSend(all);
    EXPECT_EQ(readBytes(fromDoor_[0], all.size()), all);
    writeAll(toDoor_[1], all);
    EXPECT_EQ(takeFromLink(link, all.size()), all);
    EXPECT_EQ(link.waitSource().fd, toDoor_[0]);
    EXPECT_EQ(link.waitSource().timeoutMs, -1);
    writeAll(toDoor_[1], "xyz");
    link.linkFlushInput();
    EXPECT_EQ(link.linkInputWaiting(), 0);
    link.linkClose();
    EXPECT_EQ(fcntl(toDoor_[0], F_GETFL), flags);
    EXPECT_NE(fcntl(fromDoor_[1], F_GETFD), -1) << "still open";
  }
}

TEST_F(PipeLine, EndOfInputIsAHangUpAfterTheLastBytes) {
  PosixSerialLink link(environment({}, toDoor_[0], fromDoor_[1]));
  link.linkOpen({1, 8, 0});
  link.linkSetCarrierWatch(1);
  writeAll(toDoor_[1], "last");
  Pipes::end(toDoor_[1]);
  EXPECT_EQ(takeFromLink(link, 4), "last");
  EXPECT_FALSE(link.carrierPresent());
  EXPECT_EQ(link.linkInputWaiting(), 0);
  EXPECT_EQ(link.waitSource().fd, -1) << "a pipe at its end is not polled";
}

TEST_F(PipeLine, WithCarrierGoneModeTwoSendsOneByteAndStops) {
  struct Case {
    std::int16_t mode;
    const char* sent;
    bool notice;
  };
  // The output still takes bytes; only the caller's input has ended.
  const Case cases[] = {{0, "hello", false}, {1, "hello", false}, {2, "h", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    Pipes pipes;
    PosixSerialLink link(environment({}, pipes.toDoor[0], pipes.fromDoor[1]));
    link.linkOpen({1, 8, 0});
    link.linkSetCarrierWatch(c.mode);
    link.linkEnableCarrierNotice(true);
    Pipes::end(pipes.toDoor[1]);
    const bool notice = raisesNotice([&] { link.linkSend("hello"); });
    link.linkClose();
    Pipes::end(pipes.fromDoor[1]);
    EXPECT_EQ(readBytes(pipes.fromDoor[0], 10), c.sent);
    EXPECT_EQ(notice, c.notice);
  }
}

// The caller's output takes nothing more, its reader (a board's bridge)
// still there but not reading; the descriptor as the board gave it, blocking
// or not.
void fillUp(int fd, bool blocking) {
  ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  while (write(fd, filler.data(), filler.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  if (blocking) {
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  }
}

// Watch mode 1 after a hang-up (the end of a run): a byte that cannot be
// handed over is dropped, not tried again for ever, nor waited for.
TEST_F(PipeLine, ModeOneAfterAHangUpDropsWhatTheOutputWillNotTake) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    Pipes pipes;
    fillUp(pipes.fromDoor[1], blocking);
    Pipes::end(pipes.toDoor[1]);  // the hang-up
    const pid_t child = testing::startChild([&] {
      PosixSerialLink link(environment({}, pipes.toDoor[0], pipes.fromDoor[1]));
      link.linkOpen({1, 8, 0});
      link.linkSetCarrierWatch(1);
      while (link.carrierPresent()) link.linkInputWaiting();
      link.linkSend("goodbye");
      link.linkClose();
    });
    EXPECT_TRUE(testing::exitedWith(testing::waitChild(child, 10), 0)) << "the send never came back";
    EXPECT_EQ(fcntl(pipes.fromDoor[1], F_GETFL) & O_NONBLOCK, blocking ? 0 : O_NONBLOCK)
        << "the board's descriptor was changed";
  }
}

// A send waiting for an output that takes nothing, while the caller is
// still there, ends once the caller's input ends: in mode 2 with the notice.
TEST_F(PipeLine, ASendWaitingOnTheOutputEndsAtTheHangUp) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    Pipes pipes;
    fillUp(pipes.fromDoor[1], blocking);
    const pid_t child = testing::startChild([&] {
      close(pipes.toDoor[1]);  // the caller's end is the test's alone
      PosixSerialLink link(environment({}, pipes.toDoor[0], pipes.fromDoor[1]));
      link.linkOpen({1, 8, 0});
      link.linkEnableCarrierNotice(true);
      link.linkSetCarrierWatch(2);
      _exit(raisesNotice([&] { link.linkSend("the menu"); }) ? 0 : 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Pipes::end(pipes.toDoor[1]);  // the hang-up, the bridge still holding the output
    EXPECT_TRUE(testing::exitedWith(testing::waitChild(child, 10), 0)) << "the send never came back";
  }
}

TEST_F(PipeLine, AClosedReaderStopsTheSendInModeTwo) {
  PosixSerialLink link(environment({}, toDoor_[0], fromDoor_[1]));
  link.linkOpen({1, 8, 0});
  link.linkEnableCarrierNotice(true);
  Pipes::end(fromDoor_[0]);
  EXPECT_TRUE(raisesNotice([&] { link.linkSend("nobody reads this"); }));
  EXPECT_FALSE(link.carrierPresent());
}

TEST_F(PipeLine, NoPortAndAnUnusableDeviceDoNothing) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_NONBLOCK), 0);
  char dirTemplate[] = "/tmp/lorvane-link-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  // A stale file where the device was, as after unplugging a USB adapter.
  const std::string stale = dir + "/ttyUSB0";
  const std::string staleText = "a file that was here before\r";
  {
    int fd = ::open(stale.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    writeAll(fd, staleText);
    close(fd);
  }
  const std::string fifo = dir + "/ttyS9";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open both ways: what the door would write stays readable here, and
  // what is written here would be the caller's typing.
  int fifoReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifoReader, 0);
  int fifoWriter = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fifoWriter, 0);
  struct Case {
    const char* name;
    PortNumber port;
    std::string device;  // LORVANE_COM2
    std::string reason;  // in the one line said on the error descriptor; empty: nothing said
  };
  // The link is made for COM2's road (COM1 left unset, which would mean
  // stdio): a port other than 1 or 2 must not use it, nor say anything.
  const Case cases[] = {{"port 0", 0, "/nonexistent/ttyX", ""},
                        {"port 3", 3, "/nonexistent/ttyX", ""},
                        {"port -1", -1, "/nonexistent/ttyX", ""},
                        {"device that cannot be opened", 2, "/nonexistent/ttyX", std::strerror(ENOENT)},
                        {"regular file", 2, stale, "not a terminal"},
                        {"FIFO", 2, fifo, "not a terminal"},
                        {"character device that is no terminal", 2, "/dev/null", "not a terminal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(fifoWriter, "typed");
    PosixSerialLink link(
        environment({{"LORVANE_COM2", c.device}}, toDoor_[0], fromDoor_[1], err[1], 2));
    link.linkEnableCarrierNotice(true);
    link.linkOpen({c.port, 8, 9600});
    writeAll(toDoor_[1], "ignored");
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(raisesNotice([&] {
      link.linkSend("nothing goes out");
      link.linkSetCarrierWatch(2);
      link.linkSend("nor this");
      link.linkFlushInput();
    }));
    EXPECT_EQ(look(link), 0);
    EXPECT_EQ(link.linkReadByte(), 0);
    EXPECT_TRUE(link.carrierPresent());
    EXPECT_EQ(link.waitSource().fd, -1);
    EXPECT_EQ(link.waitSource().timeoutMs, -1);
    link.linkClose();
    char buf[512];
    ssize_t n = read(err[0], buf, sizeof buf);
    if (!c.reason.empty()) {
      ASSERT_GT(n, 0);
      std::string said(buf, static_cast<std::size_t>(n));
      EXPECT_NE(said.find(c.device), std::string::npos) << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    } else {
      EXPECT_EQ(n, -1) << "nothing said";
    }
    pollfd p{fromDoor_[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing sent";
    // What the link did not read is still in the pipe and the FIFO.
    char in[8];
    EXPECT_EQ(read(toDoor_[0], in, sizeof in), 7);
    EXPECT_EQ(read(fifoReader, in, sizeof in), 5) << "the FIFO neither read nor written";
    int fd = ::open(stale.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readBytes(fd, 100), staleText) << "the stale file is left as it was";
    close(fd);
  }
  close(fifoReader);
  close(fifoWriter);
  unlink(stale.c_str());
  unlink(fifo.c_str());
  rmdir(dir.c_str());
  close(err[0]);
  close(err[1]);
}

// ---- Type-ahead on a pipe or socket ----------------------------------------

// A stream socket pair: the door's end (its fd 0 and 1) and the caller's.
struct SocketPair {
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << std::strerror(errno);
  }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int& door() { return fds[0]; }
  int& caller() { return fds[1]; }
  int fds[2] = {-1, -1};
};

// The caller's side of a stdio link: where the test writes the caller's
// bytes, ends them, and the link's descriptors.
struct StdioRoad {
  const char* name;
  bool socket;
};
const StdioRoad STDIO_ROADS[] = {{"pipes", false}, {"socket", true}};

class StdioLine : public ::testing::Test {
 protected:
  void SetUp() override { oldPipe_ = signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, oldPipe_); }
  void (*oldPipe_)(int) = nullptr;
};

// A caller on `road`: `in` is where the caller writes, the link reads the
// other end. The link is opened with notices on, watch mode 2.
struct StdioCall {
  explicit StdioCall(bool socket) {
    if (socket) {
      in = out = sockets.caller();
      link = std::make_unique<PosixSerialLink>(environment({}, sockets.door(), sockets.door()));
    } else {
      in = pipes.toDoor[1];
      out = pipes.fromDoor[0];
      link = std::make_unique<PosixSerialLink>(environment({}, pipes.toDoor[0], pipes.fromDoor[1]));
    }
    link->linkOpen({1, 8, 0});
    link->linkEnableCarrierNotice(true);
  }
  // The caller is gone: the end of its input (and, on a socket, of the
  // door's output too).
  void hangUp() {
    if (in == sockets.caller()) {
      Pipes::end(sockets.caller());
    } else {
      Pipes::end(pipes.toDoor[1]);
    }
    in = -1;
  }
  SocketPair sockets;
  Pipes pipes;
  int in = -1;
  int out = -1;
  std::unique_ptr<PosixSerialLink> link;
};

TEST_F(StdioLine, FlushThrowsAwayEverythingWaiting) {
  struct Amount {
    const char* name;
    std::string ahead;
  };
  std::string answers;
  while (answers.size() < 60 * 1024) answers += "2\r";
  const Amount amounts[] = {{"a buffer's worth and a byte", std::string(LINK_BUFFER_BYTES, 'x') + "2"},
                            {"60 KB of answers", answers},
                            {"2100 digits", std::string(2100, '7')},
                            {"one byte", "2"}};
  for (const StdioRoad& road : STDIO_ROADS) {
    for (const Amount& a : amounts) {
      SCOPED_TRACE(std::string(road.name) + ", " + a.name);
      StdioCall call(road.socket);
      writeAll(call.in, a.ahead);
      call.link->linkFlushInput();
      EXPECT_EQ(call.link->linkInputWaiting(), 0);
      EXPECT_EQ(call.link->bufferedBytes(), 0u);
      writeAll(call.in, "\r");
      EXPECT_EQ(takeFromLink(*call.link, 1), "\r");
      EXPECT_EQ(look(*call.link), 0) << "type-ahead left behind the flush";
    }
  }
}

// A sender that never stops cannot hold the flush: it ends although bytes
// still come.
TEST_F(StdioLine, FlushEndsWhileTheSenderGoesOn) {
  for (const StdioRoad& road : STDIO_ROADS) {
    SCOPED_TRACE(road.name);
    StdioCall call(road.socket);
    std::atomic<bool> stop{false};
    const int in = call.in;
    // As fast as the line takes them: the line is never empty for long.
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    auto send = [&stop, in] {
      const std::string block(64 * 1024, '7');
      while (!stop) {
        if (write(in, block.data(), block.size()) < 0 && errno != EAGAIN) break;
      }
    };
    std::thread senders[] = {std::thread(send), std::thread(send), std::thread(send)};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the line fills up
    auto flushed = std::async(std::launch::async, [&] { call.link->linkFlushInput(); });
    EXPECT_EQ(flushed.wait_for(PATIENCE), std::future_status::ready) << "the flush did not end";
    stop = true;
    for (std::thread& sender : senders) sender.join();
    flushed.wait();
  }
}

// ---- Bytes that came before a hang-up ---------------------------------------

// The caller's Enter, then the caller is gone: the Enter is given out (and
// the chunk ends) before the notice, the door's sends meanwhile raise
// nothing, and the notice comes at the next look for input.
TEST_F(StdioLine, TheLastBytesBeforeTheHangUpComeFirst) {
  for (const StdioRoad& road : STDIO_ROADS) {
    SCOPED_TRACE(road.name);
    StdioCall call(road.socket);
    writeAll(call.in, "\r");
    call.hangUp();
    ASSERT_TRUE(waitFor([&] { return call.link->linkInputWaiting() == 1; }));
    EXPECT_EQ(call.link->linkReadByte(), '\r');
    EXPECT_EQ(look(*call.link), 0) << "the end of the chunk; the chunk was not dropped";
    // the answer's line end
    EXPECT_FALSE(raisesNotice([&] { call.link->linkSend("\r\n"); })) << "the answer is applied first";
    EXPECT_FALSE(raisesNotice([&] { call.link->linkSend("\r\n"); }));
    EXPECT_EQ(look(*call.link), NOTICE) << "the door looks for more";
    EXPECT_EQ(call.link->waitSource().fd, -1);
  }
}

// At the normal end the door sets the watch back to mode 1: a notice held
// for bytes before the hang-up is raised then, so the door still ends as
// after a hang-up.
TEST_F(StdioLine, LeavingModeTwoRaisesAHeldNotice) {
  for (const StdioRoad& road : STDIO_ROADS) {
    SCOPED_TRACE(road.name);
    StdioCall call(road.socket);
    writeAll(call.in, "\r");
    call.hangUp();
    ASSERT_TRUE(waitFor([&] { return call.link->linkInputWaiting() == 1; }));
    EXPECT_EQ(call.link->linkReadByte(), '\r');
    EXPECT_EQ(call.link->linkInputWaiting(), 0);
    EXPECT_FALSE(raisesNotice([&] { call.link->linkSend("\r\n"); }));
    // staying in mode 2 changes nothing
    EXPECT_FALSE(raisesNotice([&] { call.link->linkSetCarrierWatch(2); }));
    EXPECT_TRUE(raisesNotice([&] { call.link->linkSetCarrierWatch(1); }));
    EXPECT_FALSE(raisesNotice([&] { call.link->linkSend("\r\n"); })) << "mode 1 raises nothing";
  }
}

// Several chunks' worth before the hang-up: each chunk is given whole, in
// order; bytes that come after the link learnt of the hang-up are not taken.
TEST_F(StdioLine, EveryByteBeforeTheHangUpIsGivenInOrder) {
  for (const StdioRoad& road : STDIO_ROADS) {
    SCOPED_TRACE(road.name);
    StdioCall call(road.socket);
    const std::string sent = std::string(3000, 'a') + "2\r";
    writeAll(call.in, sent);
    call.hangUp();
    EXPECT_EQ(takeFromLink(*call.link, sent.size()), sent);
    EXPECT_EQ(look(*call.link), 0);
    EXPECT_EQ(look(*call.link), NOTICE);
  }
}

// Whatever order the door asks in, every byte that came before the hang-up
// is given, in order, before the notice. A step is L (a look: 1 while bytes
// are left, 0 for the first look that finds none), R (a byte taken) or S (a
// send, which raises nothing meanwhile); after the steps the notice comes,
// with nothing more given, and no sleep may come before it. The link has the bytes in its buffer before the
// hang-up, or learns of the hang-up before it has read them.
TEST_F(StdioLine, TheBytesBeforeTheHangUpComeFirstInAnyOrderOfCalls) {
  struct Order {
    const char* name;
    const char* steps;
    const char* looks;  // what each L gives
  };
  const Order orders[] = {
      {"all at once, then the echo", "RRRSL", "0"},
      {"one look between each two", "RLRLRSL", "110"},
      {"an echo after each byte", "RSRSRSL", "0"},
      {"as the answer reader asks", "LLRLRLRLS", "11110"},
  };
  const std::string sent = "12\r";
  for (const StdioRoad& road : STDIO_ROADS) {
    for (bool bufferedFirst : {true, false}) {
      for (const Order& order : orders) {
        SCOPED_TRACE(std::string(road.name) + (bufferedFirst ? ", buffered first, " : ", hung up first, ") +
                     order.name);
        StdioCall call(road.socket);
        writeAll(call.in, sent);
        if (bufferedFirst) {
          ASSERT_TRUE(waitFor([&] { return look(*call.link) == 1 && call.link->bufferedBytes() == sent.size(); }));
        }
        call.hangUp();
        std::string taken;
        std::string looks;
        for (const char* step = order.steps; *step != 0; ++step) {
          if (*step == 'R') {
            taken.push_back(static_cast<char>(call.link->linkReadByte()));
          } else if (*step == 'S') {
            EXPECT_FALSE(raisesNotice([&] { call.link->linkSend("x"); })) << "a send raised the notice";
          } else {
            const int waiting = look(*call.link);
            looks += waiting == NOTICE ? 'N' : static_cast<char>('0' + waiting);
          }
        }
        EXPECT_EQ(taken, sent);
        EXPECT_EQ(looks, order.looks);
        if (!bufferedFirst) {
          // The notice is held: a sleep now must not wait for the line.
          EXPECT_EQ(call.link->waitSource().timeoutMs, 0);
        }
        bool more = false;
        EXPECT_TRUE(waitFor([&] {
          const int waiting = look(*call.link);
          more = more || waiting == 1;
          return waiting == NOTICE;
        })) << "no notice";
        EXPECT_FALSE(more) << "a byte after the hang-up was given";
      }
    }
  }
}

// With nothing of the caller's left, a hang-up is told at once, as before.
TEST_F(StdioLine, AHangUpWithNothingBeforeItIsToldAtOnce) {
  for (const StdioRoad& road : STDIO_ROADS) {
    SCOPED_TRACE(road.name);
    StdioCall call(road.socket);
    writeAll(call.in, "2");
    EXPECT_EQ(takeFromLink(*call.link, 1), "2");
    EXPECT_EQ(call.link->linkInputWaiting(), 0);
    call.link->linkSend("2");
    EXPECT_EQ(call.link->linkInputWaiting(), 0);  // the door waits again
    call.hangUp();
    EXPECT_TRUE(waitFor([&] { return look(*call.link) == NOTICE; }));
  }
}

// ---- A pty master is no caller's line ---------------------------------------

TEST(PtyMaster, IsRefusedAsNoTerminalDevice) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_NONBLOCK), 0);
  int tried = 0;
  for (const char* device : {"/dev/ptmx", "/dev/pts/ptmx"}) {
    SCOPED_TRACE(device);
    struct stat st {};
    if (stat(device, &st) != 0) continue;
    const bool openable = access(device, R_OK | W_OK) == 0;
    ++tried;
    PosixSerialLink link(environment({{"LORVANE_COM1", device}}, -1, -1, err[1]));
    link.linkOpen({1, 8, 9600});
    EXPECT_FALSE(link.isOpen());
    char buf[512];
    ssize_t n = read(err[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string said(buf, static_cast<std::size_t>(n));
    EXPECT_NE(said.find(device), std::string::npos) << said;
    if (openable) {
      EXPECT_NE(said.find("pty master, not a terminal device"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
  }
  close(err[0]);
  close(err[1]);
  if (tried == 0) GTEST_SKIP() << "no /dev/ptmx here";
}

// A master reached by another name (a link a sysop made to it) is told by
// what it is, not by its path.
TEST(PtyMaster, IsRefusedByWhatItIsNotByItsName) {
  if (access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/ptmx here";
  char dirTemplate[] = "/tmp/lorvane-ptmx-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string modem = std::string(dirTemplate) + "/modem";
  ASSERT_EQ(symlink("/dev/ptmx", modem.c_str()), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_NONBLOCK), 0);
  PosixSerialLink link(environment({{"LORVANE_COM1", modem}}, -1, -1, err[1]));
  link.linkOpen({1, 8, 9600});
  EXPECT_FALSE(link.isOpen());
  char buf[512];
  ssize_t n = read(err[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string said(buf, static_cast<std::size_t>(n));
  EXPECT_NE(said.find(modem + ": a pty master, not a terminal device"), std::string::npos) << said;
  close(err[0]);
  close(err[1]);
  unlink(modem.c_str());
  rmdir(dirTemplate);
}

}  // namespace
}  // namespace lorvane
