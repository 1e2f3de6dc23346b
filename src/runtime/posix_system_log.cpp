#include "runtime/posix_system_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/posix_fd.h"
#include "runtime/wait.h"

namespace lorvane {
namespace {

// Facility user (1) times 8, plus priority error (3).
constexpr int PRIORITY = 1 * 8 + 3;
constexpr const char* IDENT = "lorvane";
constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Waits until `fd` takes output or the time to `endsAtMs` is gone; false
// when it is gone, or a signal came (a hang-up or a stop is then acted on
// at once, not after the wait).
bool waitToSend(int fd, std::int64_t endsAtMs) {
  const std::int64_t left = endsAtMs - monotonicMs();
  if (left <= 0) return false;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & POLLOUT) != 0;
}

// Sends all of `bytes` on the connected socket `fd` without ever blocking.
bool sendAll(int fd, std::string_view bytes, std::int64_t endsAtMs) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      if (!waitToSend(fd, endsAtMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A socket of `type` connected to `address`, or -1 (errno set). A stream
// socket's connect does not wait: on a local socket it is done at once or
// refused (EAGAIN when the listening queue is full).
int connectedSocket(int type, const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

Text systemLogLine(std::string_view line, long pid, std::time_t when) {
  std::tm local{};
  char stamp[32] = "Jan  1 00:00:00";
  if (::localtime_r(&when, &local) != nullptr) {
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", MONTHS[local.tm_mon % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  char head[80];
  std::snprintf(head, sizeof head, "<%d>%s %s[%ld]: ", PRIORITY, stamp, IDENT, pid);
  Text out = head;
  const std::size_t start = out.size();
  out += line;
  // One line in the log, whatever the text holds.
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

bool sendToSystemLog(std::string_view line, const char* socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socketPath) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socketPath);
  const Text message = systemLogLine(line, static_cast<long>(::getpid()), std::time(nullptr));
  const std::int64_t endsAtMs = monotonicMs() + SYSTEM_LOG_WAIT_MS;

  Descriptor datagram(connectedSocket(SOCK_DGRAM, address));
  if (datagram.get() >= 0) return sendAll(datagram.get(), message, endsAtMs);
  // Only a log socket of the other kind is tried again as a stream; no log
  // there, or nobody listening, drops the line.
  if (errno != EPROTOTYPE) return false;
  Descriptor stream(connectedSocket(SOCK_STREAM, address));
  if (stream.get() < 0) return false;
  // A stream carries lines one after the other: each ends with a NUL.
  return sendAll(stream.get(), Text(message) + '\0', endsAtMs);
}

}  // namespace lorvane
