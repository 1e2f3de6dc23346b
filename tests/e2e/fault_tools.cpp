#include "e2e/fault_tools.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "door/door_driver.h"

namespace lorvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> readProc(pid_t pid, const char* what) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + what);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The fields of /proc/PID/stat after the command name, from the state on.
std::vector<std::string> statFields(pid_t pid) {
  std::vector<std::string> fields;
  auto stat = readProc(pid, "stat");
  if (!stat) return fields;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat->substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::string hex(unsigned long v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

}  // namespace

std::string reportOf(std::string_view message) {
  return "\r\n" + std::string(message) + " in module LORVN02  at address ";
}

std::string afterAnswer(std::vector<std::string> lines, int answer) {
  lines[19] = answer == 1 ? "GR" : "NG";
  lines[38] = answer == 1 ? "N" : "Y";
  return joinCrLf(lines);
}

std::string callerMenuPass() {
  const std::string crlf = "\r\n";
  std::string s = crlf;
  s += std::string(BANNER_TITLE) + crlf;
  s += std::string(BANNER_CREDIT) + crlf;
  s += crlf;
  s += std::string(BANNER_HOME_BOARD) + crlf;
  s += crlf;
  for (auto line : MENU_LINES) s += std::string(line) + crlf;
  s += std::string(MENU_PROMPT);
  return s;
}

std::optional<long> cpuTicks(pid_t pid) {
  auto f = statFields(pid);
  // utime and stime are fields 14 and 15 of the line; the state is field 3.
  if (f.size() < 13) return std::nullopt;
  return std::stol(f[11]) + std::stol(f[12]);
}

std::optional<long> residentKiB(pid_t pid) {
  auto status = readProc(pid, "status");
  if (!status) return std::nullopt;
  size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(status->substr(at + 6));
}

bool sleeping(pid_t pid) {
  auto f = statFields(pid);
  return !f.empty() && f[0] == "S";
}

bool waitUntilAsleep(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (sleeping(pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (sleeping(pid)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool holdsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

std::string termiosDifference(const struct termios& a, const struct termios& b) {
  std::string d;
  auto field = [&](const char* name, unsigned long x, unsigned long y) {
    if (x != y) d += std::string(name) + " " + hex(x) + " != " + hex(y) + "; ";
  };
  field("c_iflag", a.c_iflag, b.c_iflag);
  field("c_oflag", a.c_oflag, b.c_oflag);
  field("c_cflag", a.c_cflag, b.c_cflag);
  field("c_lflag", a.c_lflag, b.c_lflag);
  field("c_line", a.c_line, b.c_line);
  for (int i = 0; i < NCCS; ++i) {
    field(("c_cc[" + std::to_string(i) + "]").c_str(), a.c_cc[i], b.c_cc[i]);
  }
  field("ispeed", cfgetispeed(&a), cfgetispeed(&b));
  field("ospeed", cfgetospeed(&a), cfgetospeed(&b));
  return d;
}

struct termios unusualSettings(struct termios t) {
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CLOCAL);
  t.c_iflag |= IXON | IXOFF | ICRNL | IMAXBEL;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN | ECHOE | ECHOK;
  t.c_cc[VMIN] = 3;
  t.c_cc[VTIME] = 7;
  t.c_cc[VERASE] = 8;
  return t;
}

void noCoreFiles() {
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

::testing::AssertionResult endedCleanly(const Ended& e) {
  if (!e.ended) return ::testing::AssertionFailure() << "the door did not end";
  if (WIFSIGNALED(e.status)) {
    return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(e.status) << "\n" << e.errors;
  }
  if (!exitedZero(e.status)) {
    return ::testing::AssertionFailure() << "exit code " << WEXITSTATUS(e.status) << "\n" << e.errors;
  }
  return ::testing::AssertionSuccess();
}

void typeAhead(const Door& door, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(door.input(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Ended finish(Door& door, std::chrono::milliseconds timeout) {
  Ended e;
  auto status = door.wait(timeout);
  if (!status) return e;
  e.ended = true;
  e.status = *status;
  e.local = door.drainStdout();
  e.errors = door.drainStderr();
  return e;
}

Ended runLocal(const NodeDir& node, std::string_view typed, DoorOptions options) {
  Door door(node, std::move(options));
  typeAhead(door, typed);
  return finish(door);
}

int unread(int slave) {
  int n = 0;
  ::ioctl(slave, FIONREAD, &n);
  return n;
}

Call::Call(bool onStdio, bool lineStopped)
    : stdio(onStdio), oldFile(joinCrLf(sampleLines("COM1:"))) {
  node.write("DOOR.SYS", oldFile);
  DoorOptions o;
  o.road = stdio ? Road::PtyStdio : Road::Pipes;
  if (!stdio) {
    o.env["LORVANE_COM1"] = device.slaveName;
    if (lineStopped) ::tcflow(device.slave, TCOOFF);
  }
  o.beforeExec = [stopped = stdio && lineStopped] {
    noCoreFiles();
    if (stopped && ::tcflow(1, TCOOFF) != 0) ::_exit(125);
  };
  door = std::make_unique<Door>(node, o);
}

bool Call::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  return readUntil(line(), seen, needle, timeout);
}

bool Call::waitForPrompt() {
  return waitFor(MENU_PROMPT) && waitUntilAsleep(door->pid());
}

void Call::hangUp() {
  if (stdio) {
    door->hangUp();
  } else {
    ::close(device.master);
    device.master = -1;
  }
}

Flood flood(int master, pid_t door, std::chrono::milliseconds duration, std::mt19937& rng,
            unsigned char (*next)(std::mt19937&)) {
  Flood f;
  f.rssAtStartKiB = f.rssPeakKiB = residentKiB(door).value_or(0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  auto end = Clock::now() + duration;
  std::string burst;
  while (Clock::now() < end) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(door), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      f.doorEnded = true;
      break;
    }
    if (auto rss = residentKiB(door)) f.rssPeakKiB = std::max(f.rssPeakKiB, *rss);
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) f.echoed.append(buf, static_cast<size_t>(n));
    if (burst.empty()) {
      size_t size = 1 + rng() % 256;
      for (size_t i = 0; i < size; ++i) burst += static_cast<char>(next(rng));
    }
    ssize_t n = ::write(master, burst.data(), burst.size());
    if (n > 0) burst.erase(0, static_cast<size_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  return f;
}

HeldAtSyscall::HeldAtSyscall(pid_t pid) : pid_(pid) {
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) {
    why_ = std::string("ptrace(PTRACE_SEIZE): ") + std::strerror(errno);
    return;
  }
  attached_ = true;
  int status = 0;
  if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 ||
      ::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
    why_ = "the door could not be stopped";
    attached_ = false;
  }
}

HeldAtSyscall::~HeldAtSyscall() { release(); }

bool HeldAtSyscall::runUntil(const std::vector<long>& syscalls, std::chrono::milliseconds timeout) {
  if (!attached_) return false;
  auto deadline = Clock::now() + timeout;
  long deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(deliver)) != 0) return false;
    deliver = 0;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG | __WALL)) == 0) {
      if (Clock::now() > deadline) {
        // Stop it again so that it can be let go.
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
        ::waitpid(pid_, &status, __WALL);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (r != pid_ || WIFEXITED(status) || WIFSIGNALED(status)) {
      attached_ = false;
      return false;
    }
    int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info {};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY &&
          std::find(syscalls.begin(), syscalls.end(), static_cast<long>(info.entry.nr)) != syscalls.end()) {
        return true;
      }
    } else if ((status >> 16) != PTRACE_EVENT_STOP) {
      deliver = sig;  // a signal of the door's own: hand it on
    }
  }
}

void HeldAtSyscall::release() {
  if (!attached_) return;
  ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  attached_ = false;
}

}  // namespace lorvane::e2e
