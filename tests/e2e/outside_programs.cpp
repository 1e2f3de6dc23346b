/*
 * Runs helper programs for the tests and waits for what they produce. Helper starts one through
 * spawn(), with its output going to a log file, and on destruction signals its process group if it
 * has not been reaped; runProgram() wraps this for a program expected to finish by itself. The
 * other waits look for a path, a file's last bytes, a listening loopback port or the end of a
 * stream. Those for a path and a port also take the Helper, so they stop early once it no longer
 * runs.
 */
#include "e2e/outside_programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"

extern char** environ;

namespace lorvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using testing::eventually;

// The test's environment for the programs it starts: no port setting of the
// door's and no outer tmux, so neither leaks in from the shell that runs the
// tests; a usable TERM for tmux even where CI has none.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  bool haveTerm = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" belongs to each prefix: LORVANE_COM1=x is dropped, while LORVANE_COM10=x would pass.
    if (entry.starts_with("LORVANE_COM1=") || entry.starts_with("LORVANE_COM2=") ||
        entry.starts_with("TMUX=") || entry.starts_with("TMUX_PANE=")) {
      continue;
    }
    if (entry.starts_with("TERM=")) {
      // An empty or dumb TERM counts as none, so xterm replaces it below; TERM=screen is kept.
      if (entry == "TERM=" || entry == "TERM=dumb") continue;
      haveTerm = true;
    }
    env.emplace_back(entry);
  }
  if (!haveTerm) env.emplace_back("TERM=xterm");
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& logPath) {
  // O_APPEND keeps what an earlier run logged, which is why runProgram() unlinks its log first.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open " + logPath);
  testing::Launch launch;
  launch.argv = argv;
  launch.directory = cwd;
  launch.environment = childEnvironment();
  launch.fd1 = launch.fd2 = log;
  launch.newSession = false;
  pid_t pid = testing::launch(launch);
  ::close(log);
  return pid;
}

}  // namespace

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// spawn() reads log_, so log_ must be declared ahead of pid_ to be initialised first.
Helper::Helper(const std::vector<std::string>& argv, const std::string& cwd, std::string logPath)
    : log_(std::move(logPath)), pid_(spawn(argv, cwd, log_)) {}

Helper::~Helper() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // SIGTERM leaves two seconds for an orderly end; the wait after SIGKILL reaps the child.
  if (!waitExit(std::chrono::seconds(2))) {
    ::kill(-pid_, SIGKILL);
    waitExit(LONG_WAIT);
  }
}

bool Helper::waitExit(std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // Testing reaped_ first lets later calls succeed at once, where another waitpid would
        // fail.
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      timeout, 10ms);
}

bool Helper::exitedZero() const {
  return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

std::string Helper::log() const { return readFileOf(log_); }

std::pair<bool, std::string> runProgram(const std::vector<std::string>& argv,
                                        const std::string& scratchDir) {
  std::string log = scratchDir + "/run.log";
  ::unlink(log.c_str());
  Helper program(argv, scratchDir, log);
  // On timeout the result is false with the log so far; the Helper's destructor then ends the
  // program.
  bool ended = program.waitExit(LONG_WAIT);
  return {ended && program.exitedZero(), program.log()};
}

std::string readFileOf(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

bool waitForPath(const std::string& path, Helper& maker) {
  struct stat st;
  bool made = false;
  eventually(
      [&] {
        // Kept apart from eventually()'s result, which is also true when the maker has ended
        // without making the path.
        made = ::stat(path.c_str(), &st) == 0;
        return made || !maker.running();
      },
      LONG_WAIT, 20ms);
  return made;
}

bool waitForFileEnding(const std::string& path, std::string_view ending, std::string& text) {
  return eventually(
      [&] {
        text = readFileOf(path);
        return text.ends_with(ending);
      },
      LONG_WAIT);
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // sin_port is still 0 here, so the kernel picks the port and getsockname() tells which.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

int connectWhenListening(int port, Helper& server) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = -1;
  eventually(
      [&] {
        if (!server.running()) return true;  // it will never listen
        // Each try needs a fresh socket, as one whose connect failed cannot portably be reused.
        // The caller owns the connected one.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          connected = fd;
          return true;
        }
        ::close(fd);
        return false;
      },
      LONG_WAIT, 20ms);
  return connected;
}

bool readToEnd(int fd, std::string& into, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most 100 ms: with 250 ms left, about 100, 100 and 50. A timeout or
    // interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Read errors other than EINTR and EAGAIN count as the end too, such as EIO from a pty master
    // whose slave is closed.
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) return true;
  }
}

}  // namespace lorvane::e2e
