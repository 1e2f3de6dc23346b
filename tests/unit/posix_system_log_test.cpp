// The system log's line and its sending, against log sockets of the test's
// own: one that reads, one whose queue is full, a stream one that listens,
// one whose queue of connections is full, none at all.
#include "runtime/posix_system_log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/node_dir.h"

namespace lorvane {
namespace {

// The local time as UTC while it lives.
class TimeInUtc {
 public:
  TimeInUtc() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    // The old value is copied before setenv runs, since the pointer from getenv may no longer hold
    // once the environment changes.
    if (had_) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~TimeInUtc() {
    // A TZ that was not set is removed again rather than set to "", because the C library tells an
    // empty TZ from a missing one, which stands for the system's own zone.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(SystemLogLine, IsTheLocalSocketsForm) {
  const TimeInUtc utc;
  struct Case {
    const char* name;
    std::time_t when;
    std::string line;
    std::string expected;
  };
  // The leading <11> is syslog's priority: facility 1 (user) times 8 plus severity 3 (error). The
  // two times lie 1'288'800 s apart, 14 days and 22 hours, which takes Dec 21 00:00:00 to Jan 4
  // 22:00:00. Each CR and each LF gives a blank of its own, so "\r\n" leaves two.
  const Case cases[] = {
      {"a day of one digit is padded with a blank", 1'799'100'000, "Overflow in module X",
       "<11>Jan  4 22:00:00 lorvane[42]: Overflow in module X"},
      {"two digits", 1'797'811'200, "x", "<11>Dec 21 00:00:00 lorvane[42]: x"},
      {"line ends become blanks", 1'799'100'000, "a\r\nb\nc\r", "<11>Jan  4 22:00:00 lorvane[42]: a  b c "},
      {"an empty line", 1'799'100'000, "", "<11>Jan  4 22:00:00 lorvane[42]: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemLogLine(c.line, 42, c.when), c.expected) << c.name;
  }
}

// The address starts as zeros and at most one character less than sun_path holds is copied in, so
// a NUL is left after the path; string::copy adds none itself. A longer path is cut short.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// Gives a descriptor the caller must close, or -1 when either the socket or the bind fails.
int bound(int type, const std::string& path) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectedTo(int type, const std::string& path) {
  // Non-blocking, so that a full queue shows as a failed send or connect; the loops that fill the
  // queues end on that failure.
  const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives "" when nothing is waiting, so a line that did not come fails a comparison instead of
// hanging the test.
std::string received(int fd) {
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

enum class Log { None, Reads, Full, StreamReads, StreamBacklogFull, StreamNobodyListens };

TEST(SendToSystemLog, TakesTheLineOrDropsItWithoutWaitingLong) {
  struct Case {
    const char* name;
    Log log;
    bool sent;
  };
  const Case cases[] = {
      {"no log socket", Log::None, false},
      {"a datagram socket that reads", Log::Reads, true},
      {"a datagram socket whose queue is full", Log::Full, false},
      {"a stream socket that listens", Log::StreamReads, true},
      {"a stream socket whose queue of connections is full", Log::StreamBacklogFull, false},
      {"a stream socket bound but not listening", Log::StreamNobodyListens, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::NodeDir dir;
    const std::string path = dir.file("log");
    const bool stream = c.log == Log::StreamReads || c.log == Log::StreamBacklogFull ||
                        c.log == Log::StreamNobodyListens;
    const int log = c.log == Log::None ? -1 : bound(stream ? SOCK_STREAM : SOCK_DGRAM, path);
    ASSERT_TRUE(c.log == Log::None || log >= 0);
    std::vector<int> held;
    if (c.log == Log::StreamReads || c.log == Log::StreamBacklogFull) {
      // Linux still queues one connection with a backlog of 0: enough for the single send of
      // StreamReads, and quickly full for StreamBacklogFull.
      ASSERT_EQ(::listen(log, 0), 0);
    }
    if (c.log == Log::Full) {
      const int sender = connectedTo(SOCK_DGRAM, path);
      ASSERT_GE(sender, 0);
      while (::send(sender, "filler", 6, 0) > 0) {
      }
      held.push_back(sender);
    }
    if (c.log == Log::StreamBacklogFull) {
      // Connections are made until one is refused and stay open in `held` until the end of the
      // case; at least one must have got in, or the refusal would not come from a full queue.
      for (int fd; (fd = connectedTo(SOCK_STREAM, path)) >= 0;) held.push_back(fd);
      ASSERT_FALSE(held.empty());
    }

    // A send that waited for the log for good would never come back here.
    EXPECT_EQ(sendToSystemLog("Disk full in module LORVN02  at address saveDropFile", path.c_str()), c.sent);

    std::string got;
    if (c.log == Log::Reads) got = received(log);
    if (c.log == Log::StreamReads) {
      const int connection = ::accept4(log, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(connection, 0);
      got = received(connection);
      ::close(connection);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), '\0') << "a line on a stream ends with a NUL";
      got.pop_back();
    }
    if (c.sent) {
      const std::string tag = "lorvane[" + std::to_string(::getpid()) + "]: ";
      EXPECT_EQ(got.rfind("<11>", 0), 0u) << got;
      // The time between priority and tag is not known here, so only the two ends of the line are
      // compared.
      EXPECT_EQ(got.substr(got.find(tag) + tag.size()), "Disk full in module LORVN02  at address saveDropFile");
    }
    for (int fd : held) ::close(fd);
    if (log >= 0) ::close(log);
  }
}

}  // namespace
}  // namespace lorvane
