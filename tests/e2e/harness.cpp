#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef LORVANE_BINARY
#define LORVANE_BINARY "lorvane"
#endif

namespace lorvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is there now; false when the fd has ended (EOF, EIO on a pty).
bool readSome(int fd, std::string& into, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

}  // namespace

NodeDir::NodeDir() {
  char tmpl[] = "/tmp/lorvane-e2e.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  path_ = tmpl;
}

NodeDir::~NodeDir() {
  std::error_code ec;
  // Make everything removable again (tests chmod files and directories).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void NodeDir::write(std::string_view name, std::string_view bytes) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + file(name));
}

std::string NodeDir::read(std::string_view name) const {
  std::ifstream f(file(name), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + file(name));
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool NodeDir::exists(std::string_view name) const {
  struct stat st;
  return ::lstat(file(name).c_str(), &st) == 0;
}

std::vector<std::string> NodeDir::entries() const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Pty Pty::open(int columns, int rows) {
  Pty p;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  char name[256];
  if (::openpty(&p.master, &p.slave, name, nullptr, &ws) != 0) die("openpty");
  p.slaveName = name;
  ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.slave, F_SETFD, FD_CLOEXEC);
  return p;
}

void Pty::closeSlave() {
  if (slave >= 0) ::close(slave);
  slave = -1;
}

Pty::~Pty() {
  closeSlave();
  if (master >= 0) ::close(master);
}

bool readUntil(int fd, std::string& into, std::string_view needle,
               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (into.find(needle) == std::string::npos) {
    int left = msLeft(deadline);
    if (left == 0) return false;
    if (!readSome(fd, into, std::min(left, 100))) return into.find(needle) != std::string::npos;
  }
  return true;
}

void readFor(int fd, std::string& into, std::chrono::milliseconds quiet) {
  for (;;) {
    size_t before = into.size();
    if (!readSome(fd, into, static_cast<int>(quiet.count()))) return;
    if (into.size() == before) return;
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      die("write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Door::Door(const NodeDir& node, DoorOptions options) {
  std::string binary = options.binary.empty() ? LORVANE_BINARY : options.binary;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int ptyMaster = -1, ptySlave = -1;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) die("pipe");
  if (options.road == Road::PtyStdio) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(options.columns);
    ws.ws_row = static_cast<unsigned short>(options.rows);
    if (::openpty(&ptyMaster, &ptySlave, nullptr, nullptr, &ws) != 0) die("openpty");
    ::fcntl(ptyMaster, F_SETFD, FD_CLOEXEC);
  } else {
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) die("pipe");
  }

  std::vector<std::string> envStrings = {"PATH=/usr/bin:/bin", "TERM=xterm"};
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string dir = options.workingDirectory.empty() ? node.path() : options.workingDirectory;
  std::vector<char*> argv = {binary.data()};
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    // The child: its own session, so a pty becomes its controlling terminal.
    ::setsid();
    if (options.road == Road::PtyStdio) {
      ::ioctl(ptySlave, TIOCSCTTY, 0);
      ::dup2(ptySlave, 0);
      ::dup2(ptySlave, 1);
    } else {
      ::dup2(inPipe[0], 0);
      ::dup2(outPipe[1], 1);
    }
    ::dup2(errPipe[1], 2);
    // Default dispositions and no blocked signals, whatever the test runner has.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTOU}) ::signal(s, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (options.beforeExec) options.beforeExec();
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  err_ = errPipe[0];
  if (options.road == Road::PtyStdio) {
    ::close(ptySlave);
    in_ = out_ = ptyMaster;
  } else {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    if (options.closeStdin) {
      ::close(in_);
      in_ = -1;
    }
  }
}

Door::~Door() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0 && out_ != in_) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool Door::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  return readUntil(out_, stdoutSeen, needle, timeout);
}

std::optional<int> Door::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (msLeft(deadline) == 0) return std::nullopt;
    // Keep the door's output moving so it never blocks on a full pipe.
    if (out_ >= 0) readSome(out_, stdoutSeen, 10);
    else std::this_thread::sleep_for(10ms);
  }
}

std::string Door::drainStdout() {
  readFor(out_, stdoutSeen, 100ms);
  return stdoutSeen;
}

std::string Door::drainStderr() {
  std::string s;
  readFor(err_, s, 100ms);
  return s;
}

void Door::hangUp() {
  if (in_ >= 0) ::close(in_);
  if (out_ == in_) out_ = -1;
  in_ = -1;
}

char processState(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The state follows the command name's closing parenthesis and a blank.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool processRunning(pid_t pid) {
  const char state = processState(pid);
  return state != '\0' && state != 'Z';
}

namespace {

// Asleep in poll() or ppoll() now: the door's zero-timeout looks at the line
// are poll() calls too, but they never sleep.
bool sleepsInPoll(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream syscallFile(proc + "/syscall");
  long number = -1;
  if (!(syscallFile >> number)) return false;
#ifdef SYS_poll
  const bool inPoll = number == SYS_poll || number == SYS_ppoll;
#else
  const bool inPoll = number == SYS_ppoll;  // some architectures have ppoll alone
#endif
  if (!inPoll) return false;
  return processState(pid) == 'S';
}

}  // namespace

bool waitUntilPolling(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (msLeft(deadline) > 0) {
    if (sleepsInPoll(pid)) {
      // Twice, a little apart, so a look that happened to catch a passing
      // call is not taken for the wait.
      std::this_thread::sleep_for(10ms);
      if (sleepsInPoll(pid)) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace lorvane::e2e
