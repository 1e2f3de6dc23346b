// Whole writes on a descriptor: after signals and short writes, on a full
// non-blocking pipe, and when the reader is gone.
#include "runtime/posix_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <thread>

#include "support/fd_io.h"

namespace lorvane {
namespace {

void onAlarm(int) {}

TEST(WriteFully, SurvivesSignalsAndShortWrites) {
  struct sigaction alarm {}, old {};
  alarm.sa_handler = onAlarm;  // no SA_RESTART: writes are cut short
  ASSERT_EQ(::sigaction(SIGALRM, &alarm, &old), 0);
  itimerval every{{0, 500}, {0, 500}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    char buffer[3000];  // small reads keep the pipe full and the writer waiting
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const WriteOutcome outcome = writeFully(fds[1], bytes, 1000);
  ::close(fds[1]);
  reader.join();
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ::close(fds[0]);

  EXPECT_EQ(outcome, WriteOutcome::Written);
  EXPECT_TRUE(got == bytes) << "got " << got.size() << " of " << bytes.size() << " bytes";
}

TEST(WriteFully, FullNonBlockingPipeWaitsThenDrops) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string chunk(1 << 16, 'z');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(writeFully(fds[1], "more", 50), WriteOutcome::Dropped);

  // A reader that comes along while it waits lets the write through.
  std::thread reader([&] {
    char buffer[1 << 16];
    ::usleep(100 * 1000);
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
  });
  EXPECT_EQ(writeFully(fds[1], "more", 10000), WriteOutcome::Written);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A pipe or socket that the board hands over blocking, full: the write
// waits only as long as it is told to, leaves the descriptor's own flags as
// found, and a reader that comes along lets the bytes through whole.
TEST(WriteFully, FullBlockingPipeOrSocketNeverBlocks) {
  struct Case {
    const char* name;
    bool socket;
    WriteWay way;
  };
  const Case cases[] = {
      {"pipe", false, WriteWay::PollFirst},
      {"socket", true, WriteWay::DontWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(1 << 12, 'z');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds[1], "z", 1) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
    EXPECT_EQ(writeWayFor(fds[1]), c.way);
    EXPECT_EQ(writeFully(fds[1], "more", 50), WriteOutcome::Dropped);
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0) << "the flags were changed";

    const std::string tail(3 * PIPE_BUF + 5, 't');
    std::string got;
    std::thread reader([&] {
      char buffer[1 << 12];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(writeFully(fds[1], tail, 10000), WriteOutcome::Written);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), tail.size())), tail);
  }
  EXPECT_EQ(writeWayFor(-1), WriteWay::Plain);
}

TEST(WriteFully, GoneReaderOrBadDescriptorIsClosed) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(writeFully(fds[1], "x", 1000), WriteOutcome::Closed);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(writeFully(-1, "x", 1000), WriteOutcome::Closed);
  EXPECT_EQ(writeFully(-1, "", 1000), WriteOutcome::Written);  // nothing to write
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

// Whether a device path names the terminal on a descriptor: the one test of
// "the caller's line is the door's own terminal".
TEST(NamesTerminalOf, SameDeviceByAnyNameOnly) {
  testing::Pty pty = testing::Pty::open();
  testing::Pty other = testing::Pty::open();
  testing::Pipe pipe = testing::Pipe::open();
  const std::string throughFd = "/proc/self/fd/" + std::to_string(pty.slave);
  struct Case {
    std::string path;
    int fd;
    bool same;
  };
  const Case cases[] = {
      {pty.slaveName, pty.slave, true},
      {throughFd, pty.slave, true},
      {other.slaveName, pty.slave, false},
      {pty.slaveName, other.slave, false},
      {"/dev/tty", pty.slave, false},  // not this process's controlling terminal
      {"/dev/null", pty.slave, false},
      {"/dev/ptmx", pty.master, false},
      {pty.slaveName, pipe.read, false},
      {"/nonexistent/tty", pty.slave, false},
      {"", pty.slave, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesTerminalOf(c.path.c_str(), c.fd), c.same) << c.path << " on fd " << c.fd;
  }
}

}  // namespace
}  // namespace lorvane
